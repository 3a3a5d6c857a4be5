// Track intake: the tracker's features of the frame being processed become
// observations in the newest entry of the track store.

#include <cmath>

#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/geometry/triangulation.hpp"
#include "tracker/records/feature.hpp"
#include "util/checked.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

bool usableDepth(float depth) { return std::isfinite(depth) && depth > 0.0f; }

/// Inverse-depth form (X/Z, Y/Z, 1/Z) of a camera-frame point.
Eigen::Vector3d inverseDepth(const Eigen::Vector3d &p) {
    return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

/// Scales the standard deviation of an inverse-depth point along the viewing
/// ray u by k and leaves the spread across the ray as it is. In Cartesian
/// coordinates C becomes S C S with S = I + (k - 1) u uᵀ: the variance along u
/// is multiplied by k², the variances across it are unchanged, and the result
/// stays positive semi-definite for any k (removing a multiple of uᵀCu·uuᵀ
/// instead would not, since stereo ellipsoids are not aligned with the ray).
void scaleDepthError(const Eigen::Vector3d &point, const Eigen::Vector3d &u, double k, Eigen::Matrix3d &covariance) {
    Eigen::Matrix3d J1;
    const Eigen::Vector3d X = util::inverseDepthPoint(point, J1);
    const Eigen::Matrix3d C = J1 * covariance * J1.transpose();
    const Eigen::Matrix3d S = Eigen::Matrix3d::Identity() + (k - 1.0) * u * u.transpose();
    const Eigen::Matrix3d C2 = S * C * S;
    Eigen::Matrix3d J2;
    util::inverseDepthPoint(X, J2);
    covariance = J2 * C2 * J2.transpose();
}

}  // namespace

void TrackStore::addTracks(TrackStore &store, TrackerOutput &trackerOutput, Output &output,
                           std::vector<std::size_t> &candidates, const std::vector<tracker::Frame *> &frames,
                           const Parameters &parameters, FrameVisualization *visualization) {
    const CoreParameters &p = parameters.odometry;
    const bool useStereoPoints = p.stereoInitialization;
    const bool compensate = p.compensateRollingShutter;
    const double depthErrorScale = double(p.depthErrorScale);

    output.focalLength = float(util::at(frames, 0)->camera->getFocalLength());
    candidates.clear();
    TrackMap &stored = store.newestTracks();

    std::vector<tracker::Feature> &features = trackerOutput.features;
    for (std::size_t i = 0; i < features.size(); ++i) {
        tracker::Feature &feature = features[i];
        // A repeated id would apply one measurement twice.
        if (feature.cameraIndex[0] < 0 || stored.contains(feature.id)) continue;

        TrackObservation obs;
        obs.cameraIndex[0] = feature.cameraIndex[0];
        if (tracker::isGoodStatus(feature.status[1])) obs.cameraIndex[1] = feature.cameraIndex[1];

        bool convertible = true;
        for (int v = 0; v < 2 && convertible; ++v) {
            const int c = obs.cameraIndex[v];
            if (c < 0) continue;
            const tracker::Frame &frame = *util::at(frames, std::size_t(c));
            ObservationView &view = obs.views[v];
            view.pixel = Eigen::Vector2d(feature.point[v].x, feature.point[v].y);
            if (!frame.camera->pixelToNormalized(view.pixel, view.normalized)) {
                convertible = false;
                break;
            }
            view.rawNormalized = view.normalized;
            const tracker::RollingShutter shutter = frame.getRollingShutter();
            view.shutterFraction = shutter.rollingShutterLeftToRight ? view.pixel.x() / double(frame.getCameraWidth())
                                                                     : view.pixel.y() / double(frame.getCameraHeight());
        }
        if (!convertible) continue;

        // Maps camera-1 coordinates into camera 0.
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
        if (obs.cameraIndex[1] >= 0) {
            const Eigen::Matrix4d T0 = util::at(frames, std::size_t(obs.cameraIndex[0]))->getImuToCamera();
            const Eigen::Matrix4d T1 = util::at(frames, std::size_t(obs.cameraIndex[1]))->getImuToCamera();
            secondToFirst = T0 * util::inverseTransform(T1);
        }

        if (useStereoPoints && obs.cameraIndex[1] >= 0) {
            if (!triangulateTwoView(obs.views[0].normalized, obs.views[1].normalized, secondToFirst, obs.point,
                                    &obs.pointCovariance, &obs.pointJacobian))
                continue;
            const Eigen::Vector3d &q = obs.point;
            if (feature.reservedValue < 0.0f)
                feature.reservedValue = float(Eigen::Vector3d(q.x() / q.z(), q.y() / q.z(), 1.0 / q.z()).norm());
            obs.hasPoint = true;
            if (p.limitStereoDepth && feature.reservedValue > p.maxStereoDepth) {
                obs.hasPoint = false;
                obs.cameraIndex[1] = -1;
                feature.cameraIndex[1] = -1;
                feature.reservedValue = -1.0f;
                feature.status[1] = 0;
            }
        }

        stored.emplace(feature.id, obs);
        const int camera0 = obs.cameraIndex[0];
        store.updateVelocities(feature.id,
                               util::at(frames, std::size_t(camera0))->getRollingShutter().shutterRollTimeSeconds);
        obs = store.observation(0, feature.id);

        if (useStereoPoints && obs.cameraIndex[0] >= 0 && obs.cameraIndex[1] >= 0) {
            const Eigen::Vector3d u = obs.views[0].normalized.homogeneous().normalized();
            const float depth = feature.reservedValue;
            if (p.pointFromFeatureDepth) {
                obs.cameraIndex[1] = -1;
                if (usableDepth(depth)) obs.point = inverseDepth(double(depth) * u);
            } else if (compensate) {
                const double r0 = frames[std::size_t(obs.cameraIndex[0])]->getRollingShutter().shutterRollTimeSeconds;
                const double r1 =
                    util::at(frames, std::size_t(obs.cameraIndex[1]))->getRollingShutter().shutterRollTimeSeconds;
                if (r0 > 0.0) {
                    if (!(r1 > 0.0) && usableDepth(depth)) {
                        // The second camera exposed every row at once: its view
                        // is taken from the first view's point at mid-readout.
                        const Eigen::Vector3d P = double(depth) * u;
                        obs.point = inverseDepth(P);
                        const Eigen::Vector3d P1 =
                            util::inverseTransform(secondToFirst).topLeftCorner<3, 4>() * P.homogeneous();
                        obs.views[1].normalized = P1.hnormalized();
                    }
                    Eigen::Vector3d point;
                    Eigen::Matrix3d covariance;
                    Eigen::Matrix<double, 3, 4> jacobian;
                    if (triangulateTwoView(obs.views[0].normalized, obs.views[1].normalized, secondToFirst, point,
                                           &covariance, &jacobian)) {
                        obs.point = point;
                        obs.pointCovariance = covariance;
                        obs.pointJacobian = jacobian;
                    }
                }
            }
            if (depthErrorScale != 1.0) scaleDepthError(obs.point, u, depthErrorScale, obs.pointCovariance);
        }

        candidates.push_back(i);
        stored[feature.id] = obs;
    }

    store.pruneEndedTracks();
    if (visualization) store.trackHistories(visualization->tracks);
}

}  // namespace odometry
