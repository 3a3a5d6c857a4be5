#ifndef LUMORIX_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP
#define LUMORIX_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP

// The Ceres Solver implementation of slam::ProblemAdapter. Internal to the SLAM
// optimization layer: callers use ProblemAdapter::create; tests and benchmarks
// include this header to inspect the last solve.
//
// The problem owns the cost functions; the adapter owns the one Huber loss,
// the one quaternion manifold and the planar subset manifold that every block
// shares. Solves run silently on one thread.

#include <initializer_list>
#include <memory>
#include <vector>

#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/problem_adapter.hpp"

namespace slam {

class CeresProblemAdapter final : public ProblemAdapter {
public:
    explicit CeresProblemAdapter(const odometry::Parameters &parameters);
    ~CeresProblemAdapter() override;

    void addSpeedAndBiases(const SpeedAndBiases &block) override;
    void addPoint(const Point &point) override;
    void addPose(const Pose &pose) override;
    void addCamera(const Camera &camera) override;
    void unsupportedOperationA() override;
    void addNormalPrior(double *speedAndBiases) override;
    ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &factor) override;
    ResidualBlockId addImuBlock(const optimization::ImuBlock &factor) override;
    ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &factor) override;
    ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &constraint) override;
    ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &prior) override;
    ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &prior) override;
    ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &prior) override;
    ResidualBlockId addNormalPrior4(const NormalPrior4 &prior) override;
    ResidualBlockId addNormalPriorB(const NormalPriorB &prior) override;
    ResidualBlockId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &constraint) override;
    ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &constraint) override;
    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera &residual) override;
    ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &residual) override;
    ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &residual) override;
    double residualCost(ResidualBlockId id) override;
    int solve(int maxIterations, double initialLambda) override;
    void unsupportedOperationB() override;
    double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *information,
                            Eigen::VectorXd *negativeGradient) override;
    void reset() override;

    const optimization::NoiseParameters &noiseParameters() const { return noise_; }
    /// The summary and the options of the last solve.
    const ceres::Solver::Summary &summary() const { return summary_; }
    const ceres::Solver::Options &lastOptions() const { return options_; }

private:
    /// Adds the block once and remembers its order of registration.
    void registerBlock(double *block, int size, ceres::Manifold *manifold);
    /// Adds the residual with its blocks in order (no list is allocated).
    ResidualBlockId add(ceres::CostFunction *cost, ceres::LossFunction *loss, std::initializer_list<double *> blocks);

    const optimization::NoiseParameters noise_;
    const ceres::Problem::Options problemOptions_;
    ceres::EigenQuaternionManifold quaternionManifold_;
    ceres::SubsetManifold planarManifold_;
    ceres::HuberLoss huberLoss_;
    /// The cost functions of the problem, owned here rather than by the
    /// problem (whose ownership bookkeeping costs a table entry per residual);
    /// declared before the problem, so that the problem goes first.
    std::vector<std::unique_ptr<ceres::CostFunction>> costs_;
    std::unique_ptr<ceres::Problem> problem_;
    ceres::Solver::Summary summary_;
    ceres::Solver::Options options_;
    bool variablePointAdded_ = false;
    bool variableSpeedAndBiasesAdded_ = false;
    const bool planar_;
    std::vector<double *> orientations_;
    std::vector<double *> registered_;
};

}  // namespace slam

#endif
