#ifndef LUMORIX_ODOMETRY_EKF_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_EKF_TEST_SUPPORT_HPP

// Helpers shared by the filter's tests (test code only).

#include <random>

#include <Eigen/Core>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Reaches the filter's clock, which only the IMU prediction moves.
struct EkfTestAccess {
    static void setElapsedTime(EKFImplementation &filter, double elapsed) { filter.elapsedTime = elapsed; }
    static void updateMeanAcceleration(EKFImplementation &filter, const Eigen::Vector3d &meanAcc, double variance) {
        filter.updateMeanAcceleration(meanAcc, variance);
    }
};

}  // namespace odometry

namespace odometry_test {

/// A record with the given trail length and extra point count; BAT switched by
/// a positive transform uncertainty, SFT by `timeShift`.
inline odometry::Parameters filterParameters(int trailLength, int extraPoints, bool accelerometerTransform,
                                             bool timeShift) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = trailLength;
    p.odometry.extraPointCount = extraPoints;
    p.odometry.initialAccelerometerTransformUncertainty = accelerometerTransform ? 0.01 : 0.0;
    p.odometry.estimateTimeShift = timeShift;
    return p;
}

/// A random symmetric positive definite n x n matrix with entries of order `scale`.
inline Eigen::MatrixXd randomSpd(int n, std::mt19937 &rng, double scale = 1.0) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(n, n);
    for (int i = 0; i < a.size(); ++i) a.data()[i] = normal(rng);
    return scale * (a * a.transpose() / n + 0.1 * Eigen::MatrixXd::Identity(n, n));
}

inline Eigen::VectorXd randomVector(int n, std::mt19937 &rng, double scale = 1.0) {
    std::normal_distribution<double> normal(0.0, scale);
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) v[i] = normal(rng);
    return v;
}

/// A uniformly distributed unit quaternion (w, x, y, z).
inline Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng) {
    Eigen::Vector4d q = randomVector(4, rng);
    return q / q.norm();
}

/// A random mean with unit quaternions at the current and every trail pose.
inline Eigen::VectorXd randomState(const odometry::EKF &filter, std::mt19937 &rng) {
    Eigen::VectorXd x = randomVector(filter.stateSize(), rng, 3.0);
    const odometry::EkfStateLayout &layout = filter.stateLayout();
    for (int j = -1; j < filter.poseTrailLength(); ++j)
        x.segment<4>(layout.trailOrientationIndex(j)) = randomUnitQuaternion(rng);
    return x;
}

}  // namespace odometry_test

#endif
