// Filling an odometry output from the inertial filter.

#include <algorithm>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "util/transform.hpp"

namespace odometry {

void Output::fillFromEkf(const EKF &ekf, const TrackStore &store, std::shared_ptr<PoseTrail> trail) {
    velocity_ = ekf.velocity();
    positionCovariance_ = ekf.positionCovariance();
    velocityCovariance_ = ekf.velocityCovariance();
    gyroscopeBiasMean_ = ekf.gyroscopeBias();
    accelerometerBiasMean_ = ekf.accelerometerBias();
    accelerometerTransformMean_ = ekf.accelerometerTransform();
    gyroscopeBiasVariance_ = ekf.gyroscopeBiasVariance();
    accelerometerBiasVariance_ = ekf.accelerometerBiasVariance();
    accelerometerTransformVariance_ = ekf.accelerometerTransformVariance();
    pose_.position = ekf.position();
    pose_.orientation = ekf.orientation();

    // Trail pose k belongs to store entry k + 1 (entry 0 is the current pose).
    // Only stored trail poses are read, and only those with a store entry.
    const int storeCount = int(store.frameCount());
    const int trailPoses = ekf.poseCount() - 1;
    if (trail) {
        trail->clear();
        const int n = std::min(trailPoses, storeCount - 1);
        for (int k = 0; k < n; ++k) {
            PoseTrailPose entry;
            entry.time = store.frameTime(k + 1);
            entry.frameNumber = store.frameNumber(k + 1);
            entry.position = ekf.poseTrailPosition(k);
            entry.orientation = ekf.poseTrailOrientation(k);
            trail->push_back(entry);
        }
    }
    poseTrail = std::move(trail);

    angularVelocity.setZero();
    if (storeCount >= 2 && trailPoses >= 1) {
        const double dt = store.frameTime(0) - store.frameTime(1);
        angularVelocity = util::angularVelocity(ekf.poseTrailOrientation(0), pose_.orientation, dt).cast<float>();
    }
}

}  // namespace odometry
