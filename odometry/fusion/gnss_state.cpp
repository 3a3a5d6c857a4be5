/*
 * Ties the odometry world to ENU coordinates from GNSS fixes, then uses later fixes to correct the
 * filter's position. An accepted fix is queued for takeClosest and, when a filter is given, passes
 * through a one-way sequence: store a reference pair, wait for enough motion, solve the transform,
 * then update. The solved transform is never recomputed, and computeOutput uses it to express the
 * filter state in ENU, returning null until it exists.
 */
#include "odometry/fusion/gnss_state.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/fusion/recent_samples.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

// Must run before the accuracy gate: comparisons with NaN are false, so a NaN accuracy would pass
// it.
bool isFinite(const GnssSample &s) {
    return std::isfinite(s.time) && s.position.allFinite() && s.covariance.allFinite();
}

class GnssStateImplementation final : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters &parameters)
        : parameters_(parameters),
          outputs_([] { return std::make_unique<EnuVioOutput>(); }, "GNSS output", 0, 5, 100) {}

    void addSample(const GnssSample &sample, EKF *ekf) override {
        if (!isFinite(sample)) return;
        const double h = api::horizontalAccuracy(sample.covariance);
        const double maxAccuracy = parameters_.odometry.gnssMaxHorizontalAccuracy;
        if (maxAccuracy > 0.0 && h > maxAccuracy) return;
        // Queued ahead of the filter and alignment steps, so takeClosest can also return fixes
        // that never updated the filter.
        samples_.push(sample);
        if (!ekf) return;

        const Eigen::Vector3d &antenna = parameters_.imuToGnss;
        const Eigen::Matrix4d imuToWorld = util::poseToMatrix(ekf->position(), ekf->orientation());
        // The antenna position the filter predicts, odometry world frame.
        const Eigen::Vector3d predicted = (imuToWorld * antenna.homogeneous()).head<3>();

        if (alignment_ == 0) {
            firstEnu_ = sample.position;
            firstOdometry_ = predicted;
            alignment_ = 1;
            return;
        }
        if (alignment_ == 1) {
            const double distance = parameters_.odometry.gnssAlignmentDistance;
            const Eigen::Vector3d dEnu = sample.position - firstEnu_;
            const Eigen::Vector3d dOdometry = predicted - firstOdometry_;
            // The yaw is read off the horizontal displacements: wait until
            // both are long enough to define it, whatever the vertical motion.
            const double floor = 0.5 * distance;
            // With a distance of 10 the floor is 5: an ENU displacement of (6, 0, 9) has length
            // 10.8 and horizontal length 6, so it passes if the odometry also moved more than 5
            // horizontally.
            if (dEnu.norm() > distance && dEnu.head<2>().norm() > floor && dOdometry.head<2>().norm() > floor) {
                // For displacements (0, 10) in ENU and (10, 0) in odometry, yaw is 90°, turning
                // odometry x onto ENU y. A difference beyond ±180° needs no wrapping, since it
                // gives the same rotation.
                const double yaw = std::atan2(dEnu.y(), dEnu.x()) - std::atan2(dOdometry.y(), dOdometry.x());
                const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
                enuFromOdometry_.setIdentity();
                enuFromOdometry_.topLeftCorner<3, 3>() = R;
                // Maps the current predicted antenna exactly onto this fix, so any mismatch in
                // travelled length is left at the first pair.
                enuFromOdometry_.topRightCorner<3, 1>() = sample.position - R * predicted;
                alignment_ = 2;
            }
            return;
        }
        if (!parameters_.odometry.fuseGnss) return;
        // The fix in the odometry frame, then the IMU position that puts the
        // antenna on it under the current orientation.
        const Eigen::Vector3d fix =
            (util::inverseTransform(enuFromOdometry_) * sample.position.homogeneous()).head<3>();
        const Eigen::Vector3d imuFrameFix = (util::inverseTransform(imuToWorld) * fix.homogeneous()).head<3>();
        // Amounts to the fix minus the rotated lever arm: with identity orientation, fix (10, 0,
        // 0) and antenna (0.1, 0, -0.05) give (9.9, 0, 0.05).
        const Eigen::Vector3d position = (imuToWorld * (imuFrameFix - antenna).homogeneous()).head<3>();
        // Scales a standard deviation, so the noise scale acts squared: h = 2 with scale 2 gives
        // variance 16 on every axis.
        const double sigma = h * parameters_.odometry.gnssNoiseScale;
        ekf->updatePositionIsotropic(position, sigma * sigma, -1);
    }

    std::shared_ptr<EnuVioOutput> computeOutput(const EKF &ekf) override {
        if (alignment_ != 2) return nullptr;
        const Eigen::Matrix4d imuToWorld = util::poseToMatrix(ekf.position(), ekf.orientation());
        const Eigen::Matrix4d imuToEnu = enuFromOdometry_ * imuToWorld;
        const Eigen::Matrix3d R = enuFromOdometry_.topLeftCorner<3, 3>();
        std::shared_ptr<EnuVioOutput> out = outputs_.next();
        out->position = imuToEnu.topRightCorner<3, 1>();
        // The filter's convention: R(q) maps ENU to IMU coordinates.
        out->orientation = Eigen::Quaterniond(Eigen::Matrix3d(imuToEnu.topLeftCorner<3, 3>().transpose()));
        // Velocity is a direction, so it takes the rotation without the translation.
        out->velocity = R * ekf.velocity();
        out->positionCovariance = R * ekf.positionCovariance() * R.transpose();
        out->velocityCovariance = R * ekf.velocityCovariance() * R.transpose();
        return out;
    }

    std::unique_ptr<GnssSample> takeClosest(double t) override {
        GnssSample sample;
        if (!samples_.takeClosest(t, sample)) return nullptr;
        return std::make_unique<GnssSample>(sample);
    }

    bool isAligned() const override { return alignment_ == 2; }
    Eigen::Matrix4d enuFromOdometry() const override { return enuFromOdometry_; }

private:
    const Parameters &parameters_;
    Eigen::Vector3d firstEnu_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d firstOdometry_ = Eigen::Vector3d::Zero();
    // Identity until alignment_ is 2, so check isAligned before relying on it.
    Eigen::Matrix4d enuFromOdometry_ = Eigen::Matrix4d::Identity();
    util::Allocator<EnuVioOutput> outputs_;
    RecentSamples<GnssSample> samples_;
    /// 0 no fix yet, 1 first fix stored, 2 aligned.
    int alignment_ = 0;
};

}  // namespace

std::unique_ptr<GnssState> GnssState::build(const Parameters &parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

}  // namespace odometry
