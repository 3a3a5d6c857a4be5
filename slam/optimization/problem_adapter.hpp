#ifndef LUMORIX_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP
#define LUMORIX_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP

// The narrow interface through which the map optimizer states a non-linear
// least-squares problem over map quantities and solves it.
//
// The adapter knows nothing of the map. It receives raw pointers to parameter
// values that live in the caller's records (a util::SE3 gives
// translation.data() and rotation.coeffs().data(), stored x, y, z, w), flags
// saying which are held constant, and residual records that carry a
// measurement, its weight and the pointers of the blocks it couples. Nothing is
// copied in or out: solve() writes the optimised values straight back into the
// caller's arrays and re-normalises every orientation quaternion afterwards.
// The caller keeps those arrays alive and in place until reset() or destruction.
//
// Parameter blocks:
//   position      3  map frame; in planar mode z is held by a subset manifold
//   orientation   4  unit quaternion (x, y, z, w), body to map; quaternion manifold
//   speed/biases  9  velocity, gyroscope bias, accelerometer bias
//   map point     3  map frame
//   intrinsics    3|4 the camera model's parameter vector
//   switch        1  loop-closure switch, bounded to [0, 1]
//
// Result codes of solve(): 0 the cost decreased, 1 not run or not decreased,
// 2 failure. Single-threaded: use an adapter from one thread; it holds no lock.

#include <memory>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "slam/optimization/residuals.hpp"

namespace slam {

class ProblemAdapter {
public:
    /// Opaque identifier of a residual block, valid until reset().
    struct ResidualHandle;
    using ResidualBlockId = const ResidualHandle *;

    struct SpeedAndBiases {
        double *block = nullptr;
        bool constant = false;
    };
    struct Point {
        double *block = nullptr;
        bool constant = false;
    };
    struct Pose {
        double *position = nullptr;
        double *orientation = nullptr;
        bool constantPosition = false;
        bool constantOrientation = false;
    };
    struct Camera {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        int intrinsicCount = 0;
        bool constantPosition = false;
        bool constantOrientation = false;
        bool fixedIntrinsics = true;
    };
    /// A (x - b) on a 4-block; A row by row.
    struct NormalPrior4 {
        Eigen::Vector4d b = Eigen::Vector4d::Zero();
        Eigen::Matrix<float, 4, 4, Eigen::RowMajor> a = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>::Identity();
        double *block = nullptr;
    };
    /// A (x - b) on a 3-block; A row by row.
    struct NormalPriorB {
        Eigen::Vector3d b = Eigen::Vector3d::Zero();
        Eigen::Matrix<float, 3, 3, Eigen::RowMajor> a = Eigen::Matrix<float, 3, 3, Eigen::RowMajor>::Identity();
        double *block = nullptr;
    };

    /// Residual records: the measurement data (copied into the cost function)
    /// followed by the block pointers, in the order the residual couples them.
    struct ResidualBlock {
        struct PoseGraphConstraint : optimization::PoseGraphConstraintData {
            double *positionA = nullptr;
            double *orientationA = nullptr;
            double *positionB = nullptr;
            double *orientationB = nullptr;
        };
        struct RobustPoseGraphConstraint : optimization::RobustPoseGraphConstraintData {
            double *positionA = nullptr;
            double *orientationA = nullptr;
            double *positionB = nullptr;
            double *orientationB = nullptr;
            /// Registered and bounded to [0, 1] by the adapter.
            double *switchVariable = nullptr;
        };
        struct PosePrior : optimization::PosePriorData {
            double *position = nullptr;
            double *orientation = nullptr;
        };
        struct AbsolutePositionPrior : optimization::AbsolutePositionPriorData {
            double *position = nullptr;
            double *orientation = nullptr;
        };
        struct GravityPrior : optimization::GravityPriorData {
            double *orientation = nullptr;
        };
        struct GaugeFixConstraint : optimization::GaugeFixConstraintData {
            double *orientation = nullptr;
        };
        struct ReprojectionError : optimization::ReprojectionErrorData {
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *point = nullptr;
            double *cameraPosition = nullptr;
            double *cameraOrientation = nullptr;
        };
        struct ReprojectionErrorWithVariableCamera : optimization::ReprojectionErrorWithVariableCameraData {
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *point = nullptr;
            double *cameraPosition = nullptr;
            double *cameraOrientation = nullptr;
            double *intrinsics = nullptr;
        };
        struct ReprojectionErrorWithDepth : optimization::ReprojectionErrorWithDepthData {
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *point = nullptr;
        };
        struct ImuFactor : optimization::ImuFactorData, optimization::InertialBlocks {};
        struct VioFactor : optimization::VioFactorData, optimization::InertialBlocks {};
    };

    virtual ~ProblemAdapter() = default;

    /// The only implementation: Ceres Solver.
    static std::unique_ptr<ProblemAdapter> create(const odometry::Parameters &parameters);

    virtual void addSpeedAndBiases(const SpeedAndBiases &block) = 0;
    virtual void addPoint(const Point &point) = 0;
    /// Position and orientation; in planar mode the position keeps its z.
    virtual void addPose(const Pose &pose) = 0;
    /// As addPose, never planar; the intrinsics are registered unless fixed.
    virtual void addCamera(const Camera &camera) = 0;
    /// Not supported: fatal.
    virtual void unsupportedOperationA() = 0;
    /// A zero-weight prior of dimension 9 on a speed-and-biases block (its
    /// residual is identically zero).
    virtual void addNormalPrior(double *speedAndBiases) = 0;
    virtual ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &factor) = 0;
    virtual ResidualBlockId addImuBlock(const optimization::ImuBlock &factor) = 0;
    virtual ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &factor) = 0;
    virtual ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &constraint) = 0;
    virtual ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &prior) = 0;
    virtual ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &prior) = 0;
    virtual ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &prior) = 0;
    virtual ResidualBlockId addNormalPrior4(const NormalPrior4 &prior) = 0;
    virtual ResidualBlockId addNormalPriorB(const NormalPriorB &prior) = 0;
    virtual ResidualBlockId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &constraint) = 0;
    virtual ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &constraint) = 0;
    /// Fatal "unsupported number of intrinsics %d" unless intrinsicCount is 3 or 4.
    virtual ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera &residual) = 0;
    virtual ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &residual) = 0;
    virtual ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &residual) = 0;
    /// Called at the end of problem setup; does nothing.
    virtual void emptyHookA() {}
    /// 0.5 |r|^2 of one residual block at the current values, without its loss
    /// function. Infinity when the block cannot be evaluated there.
    virtual double residualCost(ResidualBlockId id) = 0;
    /// Solves in place; 0, 1 or 2 (see above). initialLambda > 0 sets the
    /// initial trust-region radius to 1 / initialLambda, 0 to the maximum radius,
    /// a negative value keeps the solver's default.
    virtual int solve(int maxIterations, double initialLambda) = 0;
    /// Called after a successful solve; does nothing.
    virtual void emptyHookB() {}
    virtual void emptyHookC() {}
    /// Not supported: fatal.
    virtual void unsupportedOperationB() = 0;
    /// Evaluates the whole problem (loss functions applied) over the variable
    /// blocks in order of registration, in tangent coordinates (3 columns per
    /// orientation, 2 per planar position). Returns the cost; every output may be null.
    virtual double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                                    Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) = 0;
    /// Starts a new, empty problem; keeps the noise record, manifolds, loss and planar flag.
    virtual void reset() = 0;
};

}  // namespace slam

#endif
