// The IMU prediction: the filter clock, the stationary state machine and the
// hand-over to the inertial model.

#include <cmath>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

void EKFImplementation::predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    gateProductsValid = false;
    // Nothing non-finite enters the state, and the clock never runs backwards:
    // such samples are dropped with the state, the covariance and the clock unchanged.
    if (!std::isfinite(t) || !gyro.allFinite() || !acc.allFinite()) {
        imuWarning.warn("predict(): non-finite IMU sample at t = %g skipped", t);
        return;
    }
    if (untimed) {
        startTime = t;
        lastTime = t;
        elapsedTime = 0.0;
        untimed = false;
        return;
    }
    if (t < lastTime) {
        imuWarning.warn("predict(): IMU sample at t = %.6f is older than the filter time %.6f, skipped", t, lastTime);
        return;
    }
    const double dt = t - lastTime;
    if (dt <= 0.0) return;
    elapsedTime = t - startTime;
    lastTime = t;

    const CoreParameters &p = parameters.odometry;
    if (stationary) {
        if (!wasStationary) {
            // The device has just stopped.
            updateZeroVelocity(p.stationaryZeroVelocityVariance);
            if (p.stationaryGyroscopeBiasVariance > 0.0) updateGyroscopeBias(gyro, p.stationaryGyroscopeBiasVariance);
            normalizeQuaternions(false);
        }
        if (p.stationaryImuAveraging) {
            // Averaging needs the frozen mean: the averaged samples are applied when the device moves again.
            LUMORIX_ASSERT(p.freezeWhileStationary, 732);
            if (!wasStationary) {
                stationaryAccSum.setZero();
                stationaryGyroSum.setZero();
                stationaryWeight = 0.0;
            }
            stationaryWeight += dt;
            stationaryGyroSum += dt * gyro;
            stationaryAccSum += dt * acc;
            const double decay = std::exp(-dt * p.gyroscopeBiasDecay);
            stationaryWeight *= decay;
            stationaryGyroSum *= decay;
            stationaryAccSum *= decay;
        }
    } else if (wasStationary && stationaryWeight > 0.0 && p.stationaryImuAveraging) {
        // The device has just started moving: apply the weighted means of the stationary period.
        updateMeanAcceleration(stationaryAccSum / stationaryWeight, p.stationaryZeroVelocityVariance);
        if (p.stationaryGyroscopeBiasVariance > 0.0)
            updateGyroscopeBias(stationaryGyroSum / stationaryWeight, p.stationaryGyroscopeBiasVariance);
        updateZeroVelocity(p.stationaryZeroVelocityVariance);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;

    inertial->propagate(dt, gyro, acc, stationary, &mean, &covariance_, &layout);
}

}  // namespace odometry
