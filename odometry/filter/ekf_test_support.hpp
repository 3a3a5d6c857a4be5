#ifndef LUMORIX_ODOMETRY_EKF_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_EKF_TEST_SUPPORT_HPP

// Helpers shared by the filter's tests (test code only).

#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Reaches the filter's clock, which only the IMU prediction moves.
struct EkfTestAccess {
    static void setElapsedTime(EKFImplementation &filter, double elapsed) { filter.elapsedTime = elapsed; }
    static void updateMeanAcceleration(EKFImplementation &filter, const Eigen::Vector3d &meanAcc, double variance) {
        filter.updateMeanAcceleration(meanAcc, variance);
    }
    static void transportUnobservable(EKFImplementation &filter, const Eigen::VectorXd &before, bool normalize) {
        filter.transportUnobservable(before, normalize);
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

/// The dense T of the covariance transport after an update that moved the
/// mean from `before` to `after` (quaternions of `after` not yet normalised),
/// written out entry by entry as ekf_gauge.cpp describes it: per pose the
/// quaternion rows through q ↦ Δ ⊗ q with Δ = q⁺ ⊗ conj(q⁻/|q⁻|), the position
/// rows (and with the current pose the velocity and extra point rows) taking
/// (z × (a⁺ - a⁻)) times the turn about the vertical read off q⁻'s error.
inline Eigen::MatrixXd unobservableTransport(const odometry::EKF &filter, const Eigen::VectorXd &before,
                                             const Eigen::VectorXd &after) {
    const odometry::EkfStateLayout &layout = filter.stateLayout();
    const int n = filter.stateSize();
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
    auto cross = [&](int start) {
        return Eigen::Vector3d(Eigen::Vector3d::UnitZ().cross(after.segment<3>(start) - before.segment<3>(start)));
    };
    for (int j = -1; j < filter.poseTrailLength(); ++j) {
        const int p = layout.trailPositionIndex(j), o = layout.trailOrientationIndex(j);
        const Eigen::Vector4d u = before.segment<4>(o).normalized();
        const Eigen::Vector4d q = after.segment<4>(o);
        // Δ = q ⊗ conj(u), and its left-product matrix.
        const Eigen::Quaterniond d = Eigen::Quaterniond(q[0], q[1], q[2], q[3]) *
                                     Eigen::Quaterniond(u[0], u[1], u[2], u[3]).conjugate();
        Eigen::Matrix4d L;
        L << d.w(), -d.x(), -d.y(), -d.z(), d.x(), d.w(), -d.z(), d.y(), d.y(), d.z(), d.w(), -d.x(), d.z(), -d.y(),
            d.x(), d.w();
        T.block<4, 4>(o, o) = L;
        // One radian about world z moves a unit q by -½ q ⊗ (0, 0, 0, 1).
        const Eigen::RowVector4d turn = Eigen::Vector4d(-u[3], u[2], -u[1], u[0]).transpose() / -0.5;
        T.block<3, 4>(p, o) = cross(p) * turn;
        if (j == -1) {
            T.block<3, 4>(layout.index(odometry::EkfVariable::VEL), o) =
                cross(layout.index(odometry::EkfVariable::VEL)) * turn;
            for (int e = filter.extraPointIndex(0); e >= 0 && e < n; e += 3) T.block<3, 4>(e, o) = cross(e) * turn;
        }
    }
    return T;
}

}  // namespace odometry_test

#endif
