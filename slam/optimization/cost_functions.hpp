#ifndef LUMORIX_SLAM_OPTIMIZATION_COST_FUNCTIONS_HPP
#define LUMORIX_SLAM_OPTIMIZATION_COST_FUNCTIONS_HPP

// Residual records turned into Ceres cost functions. Internal to the SLAM
// optimization layer (it exposes Ceres types): the problem adapter, tests and
// benchmarks include it.
//
// A cost function holds a copy of its record's data (never the block
// pointers), so it is independent of the record it was built from. The sizes
// are fixed at compile time; evaluation allocates nothing. Factories return a
// new object that the caller (the problem) owns.

#include <memory>

#include <ceres/sized_cost_function.h>

#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/residuals.hpp"

namespace slam {
namespace optimization {

/// Kind::evaluate over a copy of its data, with the given block sizes.
template <class Kind, int... BlockSizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<Kind::kResiduals, BlockSizes...> {
public:
    explicit GenericCeresErrorTerm(const typename Kind::Data &data) : data_(data) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return Kind::evaluate(data_, parameters, residuals, jacobians);
    }
    const typename Kind::Data &data() const { return data_; }

private:
    const typename Kind::Data data_;
};

/// As GenericCeresErrorTerm, with the adapter's noise record, which must
/// outlive the cost function.
template <class Kind, int... BlockSizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<Kind::kResiduals, BlockSizes...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const typename Kind::Data &data, const NoiseParameters *noise)
        : data_(data), noise_(noise) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return Kind::evaluate(data_, *noise_, parameters, residuals, jacobians);
    }
    const typename Kind::Data &data() const { return data_; }
    const NoiseParameters &noise() const { return *noise_; }

private:
    const typename Kind::Data data_;
    const NoiseParameters *noise_;
};

/// Reprojection with the camera intrinsics (N = 3 or 4) as the sixth block.
template <int N>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    explicit ReprojectionErrorWithVariableCamera(const ReprojectionErrorWithVariableCameraData &data) : data_(data) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return ReprojectionErrorWithVariableCameraResidual<N>::evaluate(data_, parameters, residuals, jacobians);
    }
    const ReprojectionErrorWithVariableCameraData &data() const { return data_; }

private:
    const ReprojectionErrorWithVariableCameraData data_;
};

/// The stereo reprojection, evaluated from its prepared constants.
class ReprojectionErrorWithDepthCost final : public ceres::SizedCostFunction<3, 3, 4, 3> {
public:
    explicit ReprojectionErrorWithDepthCost(const ReprojectionErrorWithDepthData &data)
        : data_(data), prepared_(data) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return ReprojectionErrorWithDepthResidual::evaluate(prepared_, parameters, residuals, jacobians);
    }
    const ReprojectionErrorWithDepthData &data() const { return data_; }

private:
    const ReprojectionErrorWithDepthData data_;
    const ReprojectionErrorWithDepthResidual::Prepared prepared_;
};

using PoseGraphConstraintCost = GenericCeresErrorTerm<PoseGraphConstraintResidual, 3, 4, 3, 4>;
using RobustPoseGraphConstraintCost = GenericCeresErrorTerm<RobustPoseGraphConstraintResidual, 3, 4, 3, 4, 1>;
using PosePriorCost = GenericCeresErrorTerm<PosePriorResidual, 3, 4>;
using AbsolutePositionPriorCost = GenericCeresErrorTerm<AbsolutePositionPriorResidual, 3, 4>;
using GravityPriorCost = GenericCeresErrorTerm<GravityPriorResidual, 4>;
using GaugeFixConstraintCost = GenericCeresErrorTermWithNoiseParameters<GaugeFixConstraintResidual, 4>;
using ReprojectionErrorCost = GenericCeresErrorTerm<ReprojectionErrorResidual, 3, 4, 3, 3, 4>;
using ImuFactorCost = GenericCeresErrorTermWithNoiseParameters<ImuFactorResidual, 3, 4, 9, 3, 4, 9>;
using ImuBlockCost = GenericCeresErrorTerm<ImuBlockResidual, 3, 4, 9, 3, 4, 9>;
using VioFactorCost = GenericCeresErrorTerm<VioFactorResidual, 3, 4, 9, 3, 4, 9>;

using Records = ProblemAdapter::ResidualBlock;

ceres::CostFunction *makePoseGraphConstraint(const Records::PoseGraphConstraint &record);
ceres::CostFunction *makeRobustPoseGraphConstraint(const Records::RobustPoseGraphConstraint &record);
ceres::CostFunction *makePosePrior(const Records::PosePrior &record);
ceres::CostFunction *makeAbsolutePositionPrior(const Records::AbsolutePositionPrior &record);
ceres::CostFunction *makeGravityPrior(const Records::GravityPrior &record);
ceres::CostFunction *makeGaugeFixConstraint(const Records::GaugeFixConstraint &record, const NoiseParameters *noise);
ceres::CostFunction *makeReprojectionError(const Records::ReprojectionError &record);
ceres::CostFunction *makeReprojectionErrorWithDepth(const Records::ReprojectionErrorWithDepth &record);
/// Picks the class by record.intrinsicCount (3 or 4); any other count is fatal:
/// "unsupported number of intrinsics %d".
ceres::CostFunction *makeReprojectionErrorWithVariableCamera(const Records::ReprojectionErrorWithVariableCamera &record);
ceres::CostFunction *makeImuFactor(const Records::ImuFactor &record, const NoiseParameters *noise);
ceres::CostFunction *makeImuBlock(const ImuBlock &record);
ceres::CostFunction *makeVioFactor(const Records::VioFactor &record);

}  // namespace optimization
}  // namespace slam

#endif
