/*
 * Corrects the filter with matches between camera rays and known 3D points. The sample is tied to
 * the store frame nearest in time, and each usable match becomes a two-row measurement that is
 * first gated and then applied, so later matches see the state corrected by earlier ones. The
 * scratch buffers are refilled on the way, and an optional visualization receives the projections
 * before and after along with a status per match.
 */
#include "odometry/tracks/vps_update.hpp"

#include <cmath>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/records/sensor_samples.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

Eigen::Vector3d toEigen(const lumorix::Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); }

/// The pixel of a camera-frame ray, (-1, -1) when it does not project.
Eigen::Vector2f pixelOf(const tracker::Camera &camera, const Eigen::Vector3d &ray) {
    // Finiteness is checked first, so the camera model never receives a NaN.
    Eigen::Vector2d pixel;
    if (!ray.allFinite() || !camera.rayToPixel(ray, pixel)) return Eigen::Vector2f(-1.0f, -1.0f);
    return pixel.cast<float>();
}

/// World-to-camera matrix of camera c at store frame b.
Eigen::Matrix4d worldToCamera(const EKF &ekf, const tracker::Frame &frame, int b) {
    // Store frame 0 is the newest and corresponds to the current pose at trail index -1, hence b -
    // 1.
    return util::matrixTimesInversePose(ekf.poseTrailPosition(b - 1), ekf.poseTrailOrientation(b - 1),
                                        frame.getImuToCamera());
}

// Appends one pixel per match in sample order, (-1, -1) included, so the entries line up with
// vpsPoints and vpsFlags.
void project(const EKF &ekf, const tracker::Frame &frame, int b, const VpsSample &sample,
             std::vector<Eigen::Vector2f> &out) {
    const Eigen::Matrix4d W = worldToCamera(ekf, frame, b);
    for (const lumorix::CameraRayTo3DMatch &m : sample.matches)
        out.push_back(pixelOf(*frame.camera, (W * toEigen(m.point).homogeneous()).head<3>()));
}

}  // namespace

int vpsUpdate(EKF &ekf, const TrackStore &store, const std::vector<tracker::Frame *> &frames, const VpsSample &sample,
              FrameVisualization *visualization, const Parameters &parameters, VpsUpdateScratch &scratch) {
    const CoreParameters &p = parameters.odometry;
    const int c = p.vpsCameraIndex;
    if (c < 0 || std::size_t(c) >= frames.size()) {
        // Logged once per scratch object, while the result code is returned on every call.
        if (!scratch.warned) util::warn("-vpsCameraIndex is not valid, VPS fusion is disabled.");
        scratch.warned = true;
        return VPS_RESULT_INVALID_CAMERA;
    }
    const tracker::Frame &frame = *frames[std::size_t(c)];
    const int b = store.nearestFrame(sample.time);
    const double diff = std::abs(sample.time - store.frameTime(b));
    const double age = store.frameTime(0) - sample.time;
    if (sample.matches.empty()) {
        util::warn(
            "Discarding VPS sample that has no points (age %.2fs, diff to "
            "frame %.5fs).",
            age, diff);
        return VPS_RESULT_APPLIED;
    }
    // A non-finite time compares false and is refused here as well.
    if (!(diff <= 0.2)) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_RESULT_TOO_OLD;
    }

    // Reached only by samples that pass the checks above; a refused sample leaves the previous
    // contents in place.
    if (visualization) {
        visualization->vpsCamera = std::uint64_t(c);
        visualization->vpsFlags.clear();
        visualization->vpsPoints.clear();
        visualization->vpsProjectionsA.clear();
        visualization->vpsProjectionsB.clear();
        for (const lumorix::CameraRayTo3DMatch &m : sample.matches)
            visualization->vpsPoints.push_back(pixelOf(*frame.camera, toEigen(m.ray)));
        project(ekf, frame, b, sample, visualization->vpsProjectionsA);
    }

    const double f = util::at(frames, 0)->camera->getFocalLength();
    // Dividing pixels by the focal length gives the units of `measured`: 2 px at f = 400 is 0.005.
    // This sigma is a local that can grow, so the next sample starts from the configured value
    // again.
    double testSigma = p.vpsTestSigma / f;
    const double updateSigma = p.vpsUpdateSigma / f;
    // The point is given, not triangulated from the poses, so it has no derivatives with respect
    // to the state. They are reset here because scratch may hold values from an earlier call.
    scratch.velocities.assign(1, Eigen::Vector2d::Zero());
    scratch.result.positionJacobians.clear();
    scratch.result.orientationJacobians.clear();
    scratch.result.timeShiftJacobian.setZero();
    int applied = 0;

    const ProjectionJacobianInput input =
        knownPointInput(scratch.result, scratch.velocities, scratch.poses, scratch.pairs, ekf.stateSize());

    for (const lumorix::CameraRayTo3DMatch &m : sample.matches) {
        int status = VPS_SKIPPED;
        const Eigen::Vector3d ray = toEigen(m.ray);
        const Eigen::Vector3d point = toEigen(m.point);
        // Caller input: a non-finite ray or point would make a NaN
        // measurement, a ray at or behind the image plane has no image point.
        if (ray.allFinite() && point.allFinite() && ray.z() > 0.0) {
            scratch.pairs.assign(1, FrameCameraPair{b, std::uint64_t(c)});
            scratch.measured.resize(2);
            scratch.measured << ray.x() / ray.z(), ray.y() / ray.z();
            // Recomputed for every match, since an update by the previous match may have moved the
            // poses.
            trailCameraPoses(ekf, frames, scratch.pairs, scratch.poses);
            scratch.result.point = point;
            // A nonzero return leaves the status at VPS_SKIPPED and the gate unchanged.
            if (projectionJacobian(input, scratch.jacobian, scratch.predicted, ekf.stateLayout()) == 0) {
                if (ekf.testMeasurement(scratch.jacobian, scratch.predicted, scratch.measured, testSigma, -1.0) != 0) {
                    // Widens the gate for the remaining matches: with a growth of 1.1, 0.005
                    // becomes 0.0055 and then 0.00605. The update sigma stays the same.
                    testSigma *= p.vpsTestGrowth;
                    status = VPS_REJECTED;
                } else {
                    ekf.update(scratch.jacobian, scratch.predicted, scratch.measured, updateSigma);
                    ++applied;
                    status = VPS_APPLIED;
                }
            }
        }
        // Pushed for skipped matches too, to keep one flag per match.
        if (visualization) visualization->vpsFlags.push_back(status);
    }
    ekf.symmetrizeCovariance();
    if (visualization) project(ekf, frame, b, sample, visualization->vpsProjectionsB);
    return applied == 0 ? VPS_RESULT_NONE_APPLIED : VPS_RESULT_APPLIED;
}

}  // namespace odometry
