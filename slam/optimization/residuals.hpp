#ifndef LUMORIX_SLAM_OPTIMIZATION_RESIDUALS_HPP
#define LUMORIX_SLAM_OPTIMIZATION_RESIDUALS_HPP

// The residual kinds of the SLAM optimizer: their measurement data and their
// evaluation with analytic Jacobians.
//
// Conventions shared by every kind:
//  - Parameter blocks are double arrays owned by the caller: positions (3) in
//    the map frame, orientations (4) stored (x, y, z, w) for the rotation from
//    the body (key frame or camera) frame to the map frame, speed and biases
//    (9: velocity in the world frame, gyroscope bias, accelerometer bias),
//    intrinsics (3 or 4), loop-closure switch (1).
//  - Weights are float square-root information matrices stored column by
//    column (Eigen's default) that premultiply the error vector. Measurements
//    stored as float are widened; all arithmetic is double.
//  - evaluate(data, parameters, residuals, jacobians) writes the residuals and,
//    for every non-null entry of a non-null `jacobians`, that block's Jacobian
//    as a row-major (residuals x block size) array. An orientation block gets
//    the exact derivative with respect to its four stored coordinates; the
//    solver's quaternion manifold projects it on the tangent space. Each block's
//    Jacobian is computed the same way whether or not others are requested.
//  - Evaluation allocates nothing: every size is fixed.
//
// The records the problem adapter receives derive from these data structs and
// add the block pointers (slam/optimization/problem_adapter.hpp).

#include <functional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/optimization/noise_parameters.hpp"
#include "util/transform.hpp"

namespace nextGen {

/// Stored linearisation of an inertial interval between key frames i and j.
struct NonLinearRecoveredImuFactor {
    /// q_i^-1 (x) q_j at which the rotation error coordinates vanish.
    Eigen::Quaterniond referenceRotation = Eigen::Quaterniond::Identity();
    /// Two directions (its columns) onto which the down direction seen from
    /// key frame i is projected.
    Eigen::Matrix<double, 3, 2> gravityBasis = Eigen::Matrix<double, 3, 2>::Zero();
    /// Linear map from the 23 error coordinates to the residuals.
    Eigen::Matrix<double, 15, 23> linearization = Eigen::Matrix<double, 15, 23>::Zero();
    Eigen::Matrix<double, 15, 1> offset = Eigen::Matrix<double, 15, 1>::Zero();
    /// Seconds from key frame i to key frame j.
    float deltaTime = 0.0f;
};

}  // namespace nextGen

namespace slam {
namespace optimization {

// --- pose graph and priors --------------------------------------------------

/// Relative pose T = (relativeTranslation, relativeRotation): the pose of a
/// expressed in b, so the residual vanishes when T = T_b^-1 T_a.
/// Residual W (R(q_T)^T (R(q_b)^T (p_a - p_b) - t_T), 2 vec(q_T* (x) q_b* (x) q_a)),
/// without hemisphere correction.
struct PoseGraphConstraintData {
    Eigen::Vector3d relativeTranslation = Eigen::Vector3d::Zero();
    Eigen::Quaterniond relativeRotation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
};

/// A pose-graph constraint scaled by a switch s in [0, 1], with the switch
/// prior k (1 - s) as a seventh residual.
struct RobustPoseGraphConstraintData : PoseGraphConstraintData {
    float switchPriorWeight = 1.0f;
};

/// W (R(q_P)^T (p - p_P), 2 vec(q_P* (x) q)).
struct PosePriorData {
    Eigen::Vector3d priorPosition = Eigen::Vector3d::Zero();
    Eigen::Quaterniond priorOrientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
};

/// W (p + R(q) o - p_M): an external position measured at lever arm o.
struct AbsolutePositionPriorData {
    Eigen::Vector3d measuredPosition = Eigen::Vector3d::Zero();
    Eigen::Vector3f leverArm = Eigen::Vector3f::Zero();
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
};

/// W A R(q)^T g: the tilt of the reference direction g seen in the body frame
/// against the measured up direction, whose orthogonal complement the rows of
/// the basis A span.
struct GravityPriorData {
    /// 2x3, row by row.
    Eigen::Matrix<float, 2, 3, Eigen::RowMajor> basis = Eigen::Matrix<float, 2, 3, Eigen::RowMajor>::Zero();
    Eigen::Vector3f reference = Eigen::Vector3f::UnitZ();
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
};

/// m (q (x) q_R*).z with m = gaugeFixWeight: pins the yaw of the reference key frame.
struct GaugeFixConstraintData {
    Eigen::Quaternionf reference = Eigen::Quaternionf::Identity();
};

// --- reprojection -------------------------------------------------------------

/// Observation in normalized image coordinates.
struct ReprojectionErrorData {
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
};

/// Projects normalized image coordinates to pixels at the given intrinsics.
/// dPixelDNormalized (2x2) and dPixelDIntrinsics (2xN, column-major) are
/// written when non-null. False when the model cannot project the point.
using ProjectionFunction = std::function<bool(const Eigen::Vector2d &normalized, const double *intrinsics,
                                              Eigen::Vector2d &pixel, Eigen::Matrix2d *dPixelDNormalized,
                                              double *dPixelDIntrinsics)>;

/// Observation in pixels; the camera intrinsics are a parameter block.
struct ReprojectionErrorWithVariableCameraData {
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    /// 3 or 4.
    int intrinsicCount = 0;
    /// Not owned; must outlive the residual.
    const ProjectionFunction *projection = nullptr;
};

/// Observation with measured depth, three residuals.
struct ReprojectionErrorWithDepthData {
    /// Turns the observed ray (x, y, 1) onto the optical axis.
    Eigen::Matrix3f rayRotation = Eigen::Matrix3f::Identity();
    /// 1 / max(depth, 0.001).
    float inverseDepth = 0.0f;
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    /// Key frame to observing camera, held fixed.
    util::SE3 cameraPose;
};

// --- inertial -------------------------------------------------------------------

/// One gyroscope and accelerometer reading representative of the interval.
struct ImuFactorData {
    /// Seconds from key frame i to key frame j; must be positive.
    float deltaTime = 0.0f;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
};

/// Stored linearisation over 26 error coordinates.
struct VioFactorData {
    Eigen::Quaterniond referenceRotation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<double, 3, 2> gravityBasis = Eigen::Matrix<double, 3, 2>::Zero();
    Eigen::Matrix<double, 26, 26> linearization = Eigen::Matrix<double, 26, 26>::Zero();
    Eigen::Matrix<double, 26, 1> offset = Eigen::Matrix<double, 26, 1>::Zero();
};

/// Blocks of the three inertial kinds: key frame i, then key frame j.
struct InertialBlocks {
    double *positionI = nullptr;
    double *orientationI = nullptr;
    double *speedAndBiasesI = nullptr;
    double *positionJ = nullptr;
    double *orientationJ = nullptr;
    double *speedAndBiasesJ = nullptr;
};

/// The record of the stored 15-residual inertial linearisation.
struct ImuBlock : nextGen::NonLinearRecoveredImuFactor, InertialBlocks {};

// --- evaluation -------------------------------------------------------------------

// Each kind: the data it copies, its residual count and its evaluation. Blocks
// in the order of the records (slam/optimization/problem_adapter.hpp).

struct PoseGraphConstraintResidual {
    using Data = PoseGraphConstraintData;
    static constexpr int kResiduals = 6;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct RobustPoseGraphConstraintResidual {
    using Data = RobustPoseGraphConstraintData;
    static constexpr int kResiduals = 7;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct PosePriorResidual {
    using Data = PosePriorData;
    static constexpr int kResiduals = 6;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct AbsolutePositionPriorResidual {
    using Data = AbsolutePositionPriorData;
    static constexpr int kResiduals = 3;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct GravityPriorResidual {
    using Data = GravityPriorData;
    static constexpr int kResiduals = 2;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct GaugeFixConstraintResidual {
    using Data = GaugeFixConstraintData;
    static constexpr int kResiduals = 1;
    static bool evaluate(const Data &data, const NoiseParameters &noise, double const *const *parameters,
                         double *residuals, double **jacobians);
};

/// No test on the sign or size of the camera-frame depth.
struct ReprojectionErrorResidual {
    using Data = ReprojectionErrorData;
    static constexpr int kResiduals = 2;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

/// False, with nothing written, when the projection fails. The intrinsics
/// derivative is asked of the projection only when its Jacobian is requested.
template <int N>
struct ReprojectionErrorWithVariableCameraResidual {
    using Data = ReprojectionErrorWithVariableCameraData;
    static constexpr int kResiduals = 2;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

/// The divisor of the residual is floored at the float 0.001 (also for NaN);
/// the Jacobians are those at the actual depth.
struct ReprojectionErrorWithDepthResidual {
    using Data = ReprojectionErrorWithDepthData;
    static constexpr int kResiduals = 3;
    static constexpr double kDepthFloor = double(0.001f);
    /// The data's constants as the evaluation uses them (in double, the fixed
    /// camera rotation also as a matrix), worked out once per cost function
    /// instead of once per evaluation; the same values either way.
    struct Prepared {
        explicit Prepared(const Data &data);
        Eigen::Matrix3d rayRotation;
        Eigen::Matrix3d weight;
        Eigen::Matrix3d cameraRotationMatrix;
        Eigen::Vector4d cameraRotation;
        Eigen::Vector3d cameraTranslation;
        double inverseDepth;
    };
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
    static bool evaluate(const Prepared &prepared, double const *const *parameters, double *residuals,
                         double **jacobians);
};

/// False, with nothing written, for a non-positive (or NaN) interval.
struct ImuFactorResidual {
    using Data = ImuFactorData;
    static constexpr int kResiduals = 15;
    static bool evaluate(const Data &data, const NoiseParameters &noise, double const *const *parameters,
                         double *residuals, double **jacobians);
};

struct ImuBlockResidual {
    using Data = nextGen::NonLinearRecoveredImuFactor;
    static constexpr int kResiduals = 15;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

struct VioFactorResidual {
    using Data = VioFactorData;
    static constexpr int kResiduals = 26;
    static bool evaluate(const Data &data, double const *const *parameters, double *residuals, double **jacobians);
};

extern template struct ReprojectionErrorWithVariableCameraResidual<3>;
extern template struct ReprojectionErrorWithVariableCameraResidual<4>;

}  // namespace optimization
}  // namespace slam

#endif
