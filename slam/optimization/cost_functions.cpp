/*
 * Maps a residual record to the Ceres cost function class whose fixed block sizes fit it, and
 * hands it back through the ceres::CostFunction base. The gauge and single-interval IMU factories
 * also pass on a noise pointer that is dereferenced at evaluation, so a change to those parameters
 * reaches cost functions that already exist.
 */
#include "slam/optimization/cost_functions.hpp"

#include "util/logging.hpp"

namespace slam {
namespace optimization {

ceres::CostFunction *makePoseGraphConstraint(const Records::PoseGraphConstraint &record) {
    return new PoseGraphConstraintCost(record);
}

ceres::CostFunction *makeRobustPoseGraphConstraint(const Records::RobustPoseGraphConstraint &record) {
    return new RobustPoseGraphConstraintCost(record);
}

ceres::CostFunction *makePosePrior(const Records::PosePrior &record) { return new PosePriorCost(record); }

ceres::CostFunction *makeAbsolutePositionPrior(const Records::AbsolutePositionPrior &record) {
    return new AbsolutePositionPriorCost(record);
}

ceres::CostFunction *makeGravityPrior(const Records::GravityPrior &record) { return new GravityPriorCost(record); }

ceres::CostFunction *makeGaugeFixConstraint(const Records::GaugeFixConstraint &record, const NoiseParameters *noise) {
    return new GaugeFixConstraintCost(record, noise);
}

ceres::CostFunction *makeReprojectionError(const Records::ReprojectionError &record) {
    return new ReprojectionErrorCost(record);
}

ceres::CostFunction *makeReprojectionErrorWithDepth(const Records::ReprojectionErrorWithDepth &record) {
    return new ReprojectionErrorWithDepthCost(record);
}

ceres::CostFunction *makeReprojectionErrorWithVariableCamera(
    const Records::ReprojectionErrorWithVariableCamera &record) {
    // The block size is a template argument, so the run-time count has to be matched to an
    // instantiation; a model with another number of parameters needs its own case here and support
    // in ReprojectionErrorWithVariableCameraResidual.
    switch (record.intrinsicCount) {
    case 3: return new ReprojectionErrorWithVariableCamera<3>(record);
    case 4: return new ReprojectionErrorWithVariableCamera<4>(record);
    default: break;
    }
    // No return follows, so this call must not come back.
    LUMORIX_FATAL("unsupported number of intrinsics %d", record.intrinsicCount);
}

ceres::CostFunction *makeImuFactor(const Records::ImuFactor &record, const NoiseParameters *noise) {
    return new ImuFactorCost(record, noise);
}

ceres::CostFunction *makeImuBlock(const ImuBlock &record) { return new ImuBlockCost(record); }

ceres::CostFunction *makeVioFactor(const Records::VioFactor &record) { return new VioFactorCost(record); }

}  // namespace optimization
}  // namespace slam
