/*
 * Builds a nonlinear least-squares problem in Ceres directly on the caller's double arrays, solves
 * it in place and reports costs and linearisations. Parameter blocks go in first, through addPose,
 * addPoint, addCamera and addSpeedAndBiases; the factor methods then tie them together with
 * residuals, and solve or evaluateJacobian works on the result. What the add methods record on the
 * way (variable kinds, orientations, registration order) later picks the linear solver, the
 * quaternions to renormalise and the Jacobian's columns. The arrays must stay alive and in place
 * until reset, which empties the adapter for the next problem.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <limits>

#include <Eigen/SparseCore>
#include <ceres/crs_matrix.h>
#include <ceres/normal_prior.h>
#include <glog/logging.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/cost_functions.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Ownership stays outside Ceres because one loss and two manifold members serve many blocks: a
// problem that owned them would delete members of the adapter.
ceres::Problem::Options makeProblemOptions() {
    ceres::Problem::Options options;
    // The adapter keeps the cost functions (costs_); the loss and the
    // manifolds are members of the adapter, shared by all blocks.
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.enable_fast_removal = false;
    options.disable_all_safety_checks = false;
    return options;
}

// The handle is the Ceres pointer under another type, so callers need no Ceres header. It refers
// to a block inside the current problem and is stale after reset.
ProblemAdapter::ResidualBlockId toHandle(ceres::ResidualBlockId id) {
    return reinterpret_cast<ProblemAdapter::ResidualBlockId>(id);
}

ceres::ResidualBlockId fromHandle(ProblemAdapter::ResidualBlockId id) {
    return reinterpret_cast<ceres::ResidualBlockId>(const_cast<ProblemAdapter::ResidualHandle *>(id));
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// Ceres reports failed evaluations through glog whatever its logging type,
/// and glog writes to standard error until a program initialises it. Solves
/// and evaluations of the adapter stay silent: below FATAL nothing is logged
/// while one runs.
class QuietLogging {
public:
    // The flag is global to the process, so other threads' glog output is silenced too while an
    // instance lives. The destructor restores the old level on early returns as well.
    QuietLogging() : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = google::GLOG_FATAL; }
    ~QuietLogging() { FLAGS_minloglevel = saved_; }
    QuietLogging(const QuietLogging &) = delete;
    QuietLogging &operator=(const QuietLogging &) = delete;

private:
    const int saved_;
};

}  // namespace

std::unique_ptr<ProblemAdapter> ProblemAdapter::create(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapter>(parameters);
}

// huberLoss_ reads noise_ and problem_ reads problemOptions_, so the class must declare the
// members they depend on first. The planar manifold holds coordinate 2 of a 3-vector, leaving two
// degrees of freedom. planarMotion is read once, here.
CeresProblemAdapter::CeresProblemAdapter(const odometry::Parameters &parameters)
    : noise_(optimization::NoiseParameters::fromParameters(parameters)),
      problemOptions_(makeProblemOptions()),
      planarManifold_(3, {2}),
      huberLoss_(double(noise_.huberScale)),
      problem_(std::make_unique<ceres::Problem>(problemOptions_)),
      planar_(parameters.slam.planarMotion) {}

CeresProblemAdapter::~CeresProblemAdapter() = default;

// A block already in the problem keeps its first size and manifold. Ceres also adds unknown blocks
// by itself when a residual names them, without a manifold and without an entry in registered_, so
// poses and cameras have to be added before the factors that use them.
void CeresProblemAdapter::registerBlock(double *block, int size, ceres::Manifold *manifold) {
    if (problem_->HasParameterBlock(block)) return;
    problem_->AddParameterBlock(block, size, manifold);
    registered_.push_back(block);
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::add(ceres::CostFunction *cost, ceres::LossFunction *loss,
                                                         std::initializer_list<double *> blocks) {
    // Stored before Ceres sees it, as the problem only borrows the pointer. The order of the
    // blocks must match the parameter sizes the cost function declares.
    costs_.emplace_back(cost);
    return toHandle(problem_->AddResidualBlock(cost, loss, blocks.begin(), int(blocks.size())));
}

// The nine values are one block, held or freed as a whole. Only a variable block sets the flag
// that keeps solve away from the dense Schur solver.
void CeresProblemAdapter::addSpeedAndBiases(const SpeedAndBiases &block) {
    registerBlock(block.block, 9, nullptr);
    if (block.constant)
        problem_->SetParameterBlockConstant(block.block);
    else
        variableSpeedAndBiasesAdded_ = true;
}

// Constant points leave the flag alone: they give the Schur solver nothing to eliminate.
void CeresProblemAdapter::addPoint(const Point &point) {
    registerBlock(point.block, 3, nullptr);
    if (point.constant)
        problem_->SetParameterBlockConstant(point.block);
    else
        variablePointAdded_ = true;
}

// Position and orientation are separate blocks, so either can be held alone. Adding a known pose
// again can make a part constant but never frees it, since nothing here sets a block variable.
void CeresProblemAdapter::addPose(const Pose &pose) {
    registerBlock(pose.position, 3, planar_ ? &planarManifold_ : nullptr);
    registerBlock(pose.orientation, 4, &quaternionManifold_);
    orientations_.push_back(pose.orientation);
    if (pose.constantPosition) problem_->SetParameterBlockConstant(pose.position);
    if (pose.constantOrientation) problem_->SetParameterBlockConstant(pose.orientation);
}

void CeresProblemAdapter::addCamera(const Camera &camera) {
    registerBlock(camera.position, 3, nullptr);
    registerBlock(camera.orientation, 4, &quaternionManifold_);
    orientations_.push_back(camera.orientation);
    if (camera.constantPosition) problem_->SetParameterBlockConstant(camera.position);
    if (camera.constantOrientation) problem_->SetParameterBlockConstant(camera.orientation);
    // Fixed intrinsics are not registered at all, rather than registered and held constant. Free
    // ones vary in all intrinsicCount values.
    if (!camera.fixedIntrinsics) registerBlock(camera.intrinsics, camera.intrinsicCount, nullptr);
}

void CeresProblemAdapter::unsupportedOperationA() { util::fatal(true, "x:%d", 323); }

// With a zero matrix the nine residuals are zero for any value: cost and gradient do not change,
// but the block gets a residual and evaluateJacobian returns nine more rows.
void CeresProblemAdapter::addNormalPrior(double *speedAndBiases) {
    const ceres::Matrix a = ceres::Matrix::Zero(9, 9);
    const ceres::Vector b = ceres::Vector::Zero(9);
    add(new ceres::NormalPrior(a, b), nullptr, {speedAndBiases});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addVioFactor(const ResidualBlock::VioFactor &f) {
    return add(optimization::makeVioFactor(f), nullptr,
               {f.positionI, f.orientationI, f.speedAndBiasesI, f.positionJ, f.orientationJ, f.speedAndBiasesJ});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addImuBlock(const optimization::ImuBlock &f) {
    return add(optimization::makeImuBlock(f), nullptr,
               {f.positionI, f.orientationI, f.speedAndBiasesI, f.positionJ, f.orientationJ, f.speedAndBiasesJ});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addImuFactor(const ResidualBlock::ImuFactor &f) {
    return add(optimization::makeImuFactor(f, &noise_), nullptr,
               {f.positionI, f.orientationI, f.speedAndBiasesI, f.positionJ, f.orientationJ, f.speedAndBiasesJ});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addGaugeFixConstraint(
    const ResidualBlock::GaugeFixConstraint &c) {
    return add(optimization::makeGaugeFixConstraint(c, &noise_), nullptr, {c.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addGravityPrior(const ResidualBlock::GravityPrior &p) {
    return add(optimization::makeGravityPrior(p), nullptr, {p.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addAbsolutePositionPrior(
    const ResidualBlock::AbsolutePositionPrior &p) {
    return add(optimization::makeAbsolutePositionPrior(p), nullptr, {p.position, p.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addPosePrior(const ResidualBlock::PosePrior &p) {
    return add(optimization::makePosePrior(p), nullptr, {p.position, p.orientation});
}

// The residual is a (x - b), so `a` acts as a square-root information matrix and b as the expected
// value. No loss is applied.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addNormalPrior4(const NormalPrior4 &p) {
    const ceres::Matrix a = p.a.cast<double>();
    const ceres::Vector b = p.b;
    return add(new ceres::NormalPrior(a, b), nullptr, {p.block});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addNormalPriorB(const NormalPriorB &p) {
    const ceres::Matrix a = p.a.cast<double>();
    const ceres::Vector b = p.b;
    return add(new ceres::NormalPrior(a, b), nullptr, {p.block});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addRobustPoseGraphConstraint(
    const ResidualBlock::RobustPoseGraphConstraint &c) {
    // The switch is an unknown of the solve, limited to 0 to 1. It is registered first because
    // bounds can be set only on a block the problem knows. Its starting value must lie within the
    // bounds, or Ceres refuses the problem and solve returns 2.
    registerBlock(c.switchVariable, 1, nullptr);
    problem_->SetParameterLowerBound(c.switchVariable, 0, 0.0);
    problem_->SetParameterUpperBound(c.switchVariable, 0, 1.0);
    return add(optimization::makeRobustPoseGraphConstraint(c), nullptr,
               {c.positionA, c.orientationA, c.positionB, c.orientationB, c.switchVariable});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addPoseGraphConstraint(
    const ResidualBlock::PoseGraphConstraint &c) {
    return add(optimization::makePoseGraphConstraint(c), nullptr,
               {c.positionA, c.orientationA, c.positionB, c.orientationB});
}

// The reprojection residuals are the ones given the Huber loss, which limits the pull of a bad
// observation; priors and motion factors stay purely quadratic.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionErrorWithVariableCamera(
    const ResidualBlock::ReprojectionErrorWithVariableCamera &r) {
    return add(optimization::makeReprojectionErrorWithVariableCamera(r), &huberLoss_,
               {r.keyFramePosition, r.keyFrameOrientation, r.point, r.cameraPosition, r.cameraOrientation,
                r.intrinsics});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionErrorWithDepth(
    const ResidualBlock::ReprojectionErrorWithDepth &r) {
    return add(optimization::makeReprojectionErrorWithDepth(r), &huberLoss_,
               {r.keyFramePosition, r.keyFrameOrientation, r.point});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionError(const ResidualBlock::ReprojectionError &r) {
    return add(optimization::makeReprojectionError(r), &huberLoss_,
               {r.keyFramePosition, r.keyFrameOrientation, r.point, r.cameraPosition, r.cameraOrientation});
}

// Half the squared residual norm without the loss: residuals (3, 4) give 12.5 even where the solve
// would damp them. A failed evaluation gives infinity, which exceeds any finite threshold.
double CeresProblemAdapter::residualCost(ResidualBlockId id) {
    double cost = 0.0;
    const QuietLogging quiet;
    if (!problem_->EvaluateResidualBlock(fromHandle(id), false, &cost, nullptr, nullptr)) return kInfinity;
    return cost;
}

// Returns 0 if the cost fell, 1 if it did not, 2 on failure. The blocks are changed in place, and
// status 2 does not restore them.
int CeresProblemAdapter::solve(int maxIterations, double initialLambda) {
    options_ = ceres::Solver::Options();
    // Ceres' own default depends on how the library was built: state it.
    options_.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options_.num_threads = 1;
    options_.logging_type = ceres::SILENT;
    options_.minimizer_progress_to_stdout = false;
    // The bundle-adjustment shape: map points eliminate cheaply, and no
    // inertial blocks couple the poses densely.
    if (variablePointAdded_ && !variableSpeedAndBiasesAdded_) options_.linear_solver_type = ceres::DENSE_SCHUR;
    options_.max_num_iterations = maxIterations;
    // The trust-region radius is the inverse of the damping: lambda 0.01 starts at radius 100.
    // Zero takes the largest radius, so almost no damping, and a negative value keeps Ceres'
    // default.
    if (initialLambda > 0.0)
        options_.initial_trust_region_radius = 1.0 / initialLambda;
    else if (initialLambda == 0.0)
        options_.initial_trust_region_radius = options_.max_trust_region_radius;

    summary_ = ceres::Solver::Summary();
    {
        const QuietLogging quiet;
        ceres::Solve(options_, problem_.get(), &summary_);
    }

    // Removes the drift from unit length left by the updates, in the caller's arrays. The limits
    // are on the squared norm, so lengths from 0.001 to 1000 are rescaled and others count as
    // failure.
    for (double *q : orientations_) {
        Eigen::Map<Eigen::Vector4d> v(q);
        const double n = v.squaredNorm();
        // Written so that a NaN norm fails too.
        if (!(n >= 1e-6 && n <= 1e6)) return 2;
        v /= std::sqrt(n);
    }
    // Reaching the iteration limit is NO_CONVERGENCE and still a usable result.
    if (summary_.termination_type != ceres::CONVERGENCE && summary_.termination_type != ceres::NO_CONVERGENCE) return 2;
    // A NaN cost fails this test as it should.
    if (!(summary_.final_cost <= 1e10)) return 2;
    return summary_.final_cost < summary_.initial_cost ? 0 : 1;
}

void CeresProblemAdapter::unsupportedOperationB() { util::fatal(true, "x:%d", 383); }

// Linearises at the current values with the loss applied; null outputs are skipped. Columns follow
// the registration order of the variable blocks, in tangent size: a free pose and a free point
// give 3 + 3 + 3 = 9, or 8 with planar motion. On failure it returns infinity and leaves the
// outputs untouched.
double CeresProblemAdapter::evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                                             Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) {
    ceres::Problem::EvaluateOptions options;
    for (double *block : registered_)
        if (!problem_->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    options.apply_loss_function = true;
    options.num_threads = 1;
    // An empty block list would mean every block to Ceres: with nothing
    // variable, evaluate the residuals alone.
    const bool anyVariable = !options.parameter_blocks.empty();
    const bool wantJacobian = anyVariable && (jacobian || information);

    double cost = 0.0;
    std::vector<double> r, gradient;
    ceres::CRSMatrix crs;
    const QuietLogging quiet;
    if (!problem_->Evaluate(options, &cost, residuals ? &r : nullptr,
                            negativeGradient && anyVariable ? &gradient : nullptr, wantJacobian ? &crs : nullptr))
        return kInfinity;

    const int rows = problem_->NumResiduals();
    if (wantJacobian) {
        // A view on the arrays of crs, not a copy, so crs must outlive it.
        const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, int>> j(
            crs.num_rows, crs.num_cols, int(crs.values.size()), crs.rows.data(), crs.cols.data(), crs.values.data());
        if (jacobian) *jacobian = Eigen::MatrixXd(j);
        if (information) {
            const Eigen::SparseMatrix<double> jtj = Eigen::SparseMatrix<double>(j.transpose()) * j;
            *information = Eigen::MatrixXd(jtj);
        }
    } else {
        if (jacobian) jacobian->setZero(rows, 0);
        if (information) information->setZero(0, 0);
    }
    // Ceres' gradient is J^T r, so its negative is the right-hand side that goes with the
    // information matrix J^T J. With nothing variable it is an empty vector.
    if (negativeGradient) *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), Eigen::Index(gradient.size()));
    if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(r.data(), Eigen::Index(r.size()));
    return cost;
}

// The old problem goes first, while the cost functions it points to still exist. registered_ must
// be emptied with it, as evaluateJacobian asks Ceres about each entry and the new problem knows
// none of them. Noise, loss and manifolds carry over.
void CeresProblemAdapter::reset() {
    problem_ = std::make_unique<ceres::Problem>(problemOptions_);
    costs_.clear();
    variablePointAdded_ = false;
    variableSpeedAndBiasesAdded_ = false;
    orientations_.clear();
    registered_.clear();
}

}  // namespace slam
