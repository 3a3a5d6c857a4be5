/*
 * Feeds external pose samples into the filter and turns external pose or GNSS samples into priors
 * for a SLAM key frame. A sample is screened, stored, and then either used to move the filter onto
 * the external coordinates or, once that lock exists, fused as a position update. Stored samples
 * are handed out again by time. The prior builders are separate from that state: they place a
 * sample relative to a key frame's camera through the pose trail, and give back a default prior
 * when the sample cannot be placed.
 */
#include "odometry/fusion/external_pose_state.hpp"

#include <cmath>

#include "odometry/filter/ekf.hpp"
#include "odometry/fusion/recent_samples.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "util/checked.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

using PoseSample = ExternalPoseSample;

/// The orientation variance is not asked: one that is not finite carries no
/// information about the orientation, and the position stays usable.
bool isFinite(const PoseSample &s) {
    return std::isfinite(s.time) && s.position.allFinite() && s.orientation.allFinite() &&
           s.positionCovariance.allFinite();
}

/// externalPoseNoiseScale² as the single-precision product.
double externalScaleSquared(const Parameters &parameters) {
    const float s = parameters.odometry.externalPoseNoiseScale;
    return double(s * s);
}

class ExternalPoseStateImplementation final : public ExternalPoseState {
public:
    explicit ExternalPoseStateImplementation(const Parameters &parameters) : parameters_(parameters) {}

    // Each check returns before the sample is stored, so a rejected sample neither reaches the
    // filter nor can be taken later. Without a filter or a track store the pose index stays -1.
    void addSample(const PoseSample &sample, EKF *ekf, const TrackStore *store) override {
        const CoreParameters &p = parameters_.odometry;
        if (!isFinite(sample)) return;
        // In align-only mode the lock ends the intake altogether: later samples are not even
        // stored until a reset.
        if (locked_ && p.externalPoseAlignOnly) return;
        // The filter pose that matches the sample: -1 the current one.
        int poseIndex = -1;
        if (ekf && store) {
            const int frame = store->nearestFrame(sample.time);
            if (frame == ekf->poseTrailLength()) return;
            // Frame 0 is the current pose, so frame 5 means trail index 4.
            poseIndex = frame - 1;
        }
        const double maxAccuracy = p.externalPoseMaxHorizontalAccuracy;
        // A limit of zero or below switches the accuracy check off.
        if (maxAccuracy > 0.0 && api::horizontalAccuracy(sample.positionCovariance) > maxAccuracy) return;
        // Keeps the stored times in ascending order; a sample with the same time as the newest is
        // still accepted.
        if (!samples_.empty() && samples_.newest().time > sample.time) return;
        // Stored ahead of the fusion switch, so samples stay available for priors even when none
        // is fused.
        samples_.push(sample);
        if (!p.fuseExternalPose || !ekf) return;

        // With constant realignment every accepted sample takes this branch, and the position
        // update below is never reached.
        if (!locked_ || p.externalPoseAlwaysRealign) {
            // The sample carries the public orientation; the filter's is its
            // conjugate.
            const Eigen::Vector4d measured(sample.orientation[0], -sample.orientation[1], -sample.orientation[2],
                                           -sample.orientation[3]);
            const Eigen::Vector4d aligned = util::yawAlign(measured, ekf->poseTrailOrientation(poseIndex));
            ekf->transformPose(sample.position, aligned, poseIndex);
            locked_ = true;
        } else {
            // After the lock only the position is fused. The covariance grows with the square of
            // the noise scale: a scale of 2 makes it four times as large.
            ekf->updatePosition(sample.position, externalScaleSquared(parameters_) * sample.positionCovariance,
                                poseIndex);
        }
    }

    bool isLocked() const override { return locked_; }

    // Dropping the lock makes the next accepted sample align the filter again instead of
    // correcting it.
    void reset() override {
        locked_ = false;
        samples_.clear();
    }

    // The caller owns the returned copy; null means that no stored sample was found for t.
    std::unique_ptr<PoseSample> takeClosest(double t) override {
        PoseSample sample;
        if (!samples_.takeClosest(t, sample)) return nullptr;
        return std::make_unique<PoseSample>(sample);
    }

private:
    // Held by reference: the parameters must outlive this object.
    const Parameters &parameters_;
    RecentSamples<PoseSample> samples_;
    bool locked_ = false;
};

/// C · T_K⁻¹ · T_b for the key frame's trail pose K and the trail pose b
/// nearest to t; false when b lies beyond the trail.
bool sampleToKeyFrameCamera(double t, const VioAdapter &vio, const std::vector<tracker::Frame *> &frames,
                            int keyIndex, Eigen::Matrix4d &out) {
    const int b = vio.nearestTrailIndex(t);
    // `out` is left unwritten in this case, so callers must test the result first.
    if (b >= vio.trailSize()) return false;
    const Eigen::Matrix4d imuToCamera = util::at(frames, 0)->getImuToCamera();
    const Eigen::Matrix4d keyFrameToWorld =
        util::poseToMatrix(vio.trailPosition(keyIndex), vio.trailOrientation(keyIndex));
    const Eigen::Matrix4d sampleToWorld = util::poseToMatrix(vio.trailPosition(b), vio.trailOrientation(b));
    // Read from the right: sample IMU to world, world to key frame IMU, then into camera 0. When b
    // is the key frame itself, the poses cancel and the IMU-to-camera transform remains.
    out = imuToCamera * util::inverseTransform(keyFrameToWorld) * sampleToWorld;
    return true;
}

}  // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::build(const Parameters &parameters) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters);
}

SlamPosePrior buildExternalPosePrior(const ExternalPoseSample &sample, const VioAdapter &vio,
                                     const std::vector<tracker::Frame *> &frames, const Parameters &parameters,
                                     int keyFrameTrailIndex) {
    SlamPosePrior prior;
    Eigen::Matrix4d sampleToCamera;
    if (!sampleToKeyFrameCamera(sample.time, vio, frames, keyFrameTrailIndex, sampleToCamera)) return prior;
    const double s2 = externalScaleSquared(parameters);
    prior.valid = true;
    prior.time = sample.time;
    prior.position = sample.position;
    prior.positionCovariance = s2 * sample.positionCovariance;
    prior.sampleToCamera = sampleToCamera.cast<float>();
    if (parameters.slam.slamPriorOrientation) {
        // The public orientation is passed on as it is, without the conjugation that `addSample`
        // applies for the filter.
        prior.hasOrientation = true;
        prior.orientation = Eigen::Quaterniond(sample.orientation[0], sample.orientation[1], sample.orientation[2],
                                               sample.orientation[3]);
        // A variance that is not finite carries no information, as zeros do
        // (the map keeps finite records).
        if (std::isfinite(sample.orientationVariance)) {
            prior.orientationCovariance = s2 * sample.orientationVariance * Eigen::Matrix3d::Identity();
        }
    } else {
        prior.orientation = Eigen::Quaterniond::Identity();
    }
    return prior;
}

// Differs from the external pose prior in that the sample's position is the antenna's, not the
// IMU's, and that it carries no orientation.
SlamPosePrior buildGnssPosePrior(const GnssSample &sample, const VioAdapter &vio,
                                 const std::vector<tracker::Frame *> &frames, const Parameters &parameters,
                                 int keyFrameTrailIndex) {
    SlamPosePrior prior;
    Eigen::Matrix4d sampleToCamera;
    if (!sampleToKeyFrameCamera(sample.time, vio, frames, keyFrameTrailIndex, sampleToCamera)) return prior;
    // Antenna to IMU coordinates: [I a; 0 1], a the antenna in the IMU frame.
    Eigen::Matrix4d antennaToImu = Eigen::Matrix4d::Identity();
    antennaToImu.topRightCorner<3, 1>() = parameters.imuToGnss;
    const double c = parameters.odometry.gnssNoiseScale;
    prior.valid = true;
    prior.time = sample.time;
    prior.position = sample.position;
    prior.positionCovariance = c * c * sample.covariance;
    prior.orientation = Eigen::Quaterniond::Identity();
    // The antenna offset is applied first, so the antenna's origin maps to its place in the key
    // frame camera. The product is formed in double precision and rounded to float once.
    prior.sampleToCamera = (sampleToCamera * antennaToImu).cast<float>();
    return prior;
}

}  // namespace odometry
