/*
 * Registers a reading cloud against a reference by iterated closest points. ICP::compute shifts
 * both clouds by the reference's mean, then moves, matches, weights, minimizes and composes until
 * a checker clears the loop flag, and finally undoes the shift. The estimate accumulates in double
 * and is narrowed to float for its consumers. Checkers remember earlier estimates, so init has to
 * come before the first check of a run. Failures leave as exceptions, and a scope guard still
 * reports such a run to the inspector.
 */
#include "slam/icp/matcher/icp.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pm {

namespace {

// Upper limit for settings that are read as double and then narrowed to float, since a larger
// value has no finite float.
constexpr double kFloatMax = std::numeric_limits<float>::max();

float rotationAngle(const Eigen::Matrix3f &r) {
    // Angle from the quaternion: better conditioned near 0 than acos(trace).
    const Eigen::Quaternionf q(r);
    const float v = q.vec().norm();
    // The quaternion holds the half angle: for 0.1 rad, v is about 0.04998 and w about 0.99875,
    // and twice the arctangent gives 0.1. As q and -q are the same rotation, abs(w) picks the
    // shorter turn, so the result lies in [0, pi].
    return 2.0f * std::atan2(v, std::abs(q.w()));
}

}  // namespace

// --- Rigid transformation ---------------------------------------------------

RigidTransformation::RigidTransformation(const Parameters &) {}

bool RigidTransformation::checkParameters(const Eigen::Matrix4f &m) const {
    if (!m.allFinite()) return false;
    // Exact comparison is workable because multiplying finite matrices whose last row is 0 0 0 1
    // reproduces that row without rounding.
    if (m(3, 0) != 0.0f || m(3, 1) != 0.0f || m(3, 2) != 0.0f || m(3, 3) != 1.0f) return false;
    // Computed in double so that rounding does not use up the tolerance. A uniform scale of 1.0003
    // gives about 1.0009 and passes; 1.001 gives about 1.003 and fails.
    const double det = m.topLeftCorner<3, 3>().cast<double>().determinant();
    return std::abs(1.0 - det) <= 0.001;
}

Eigen::Matrix4f RigidTransformation::correctParameters(const Eigen::Matrix4f &m) const {
    if (!m.allFinite()) throw TransformationError("the transformation is not finite");
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.topLeftCorner<3, 3>().cast<double>(),
                                          Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
    // U * V^T may be a reflection. Flipping the axis of the smallest singular value, which Eigen
    // sorts last, gives the nearest proper rotation.
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) fix(2, 2) = -1.0;
    Eigen::Matrix4f out = Eigen::Matrix4f::Identity();
    out.topLeftCorner<3, 3>() = (svd.matrixU() * fix * svd.matrixV().transpose()).cast<float>();
    // The translation is kept as it is, while the last row comes from the identity whatever m held
    // there.
    out.block<3, 1>(0, 3) = m.block<3, 1>(0, 3);
    return out;
}

DataPoints RigidTransformation::compute(const DataPoints &input, const Eigen::Matrix4f &m) const {
    DataPoints out;
    computeInto(input, m, out);
    return out;
}

void RigidTransformation::computeInto(const DataPoints &input, const Eigen::Matrix4f &m, DataPoints &out) const {
    // Checked before the first write, so a refused matrix leaves out untouched.
    if (!checkParameters(m)) throw TransformationError("not a rigid transformation");
    const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();
    const Eigen::Vector3f t = m.block<3, 1>(0, 3);
    out.features.resize(4, input.features.cols());
    moveColumns(r, t, input.features, input.features.cols(), out.features);
    if (input.hasNormals()) {
        out.normals.resize(3, input.normals.cols());
        rotateColumns(r, input.normals, input.normals.cols(), out.normals);
    } else {
        // Emptied because out is reused: normals of an earlier cloud would otherwise stay attached
        // to these points.
        out.normals.resize(3, 0);
    }
    if (input.hasObservationDirections()) {
        out.observationDirections.resize(3, input.observationDirections.cols());
        rotateColumns(r, input.observationDirections, input.observationDirections.cols(), out.observationDirections);
    } else {
        out.observationDirections.resize(3, 0);
    }
}

// --- Checkers ---------------------------------------------------------------

CounterTransformationChecker::CounterTransformationChecker(const Parameters &parameters)
    : max_(int(readInt(parameters, "maxIterationCount", 40, 0, 1 << 30))) {}

void CounterTransformationChecker::init(const Eigen::Matrix4f &) { count_ = 0; }

void CounterTransformationChecker::check(const Eigen::Matrix4f &, bool &iterate) {
    ++count_;
    // With a maximum of 3 the third call stops the loop. A maximum of 0 still lets one iteration
    // run, because the check follows the step.
    if (count_ >= max_) iterate = false;
}

DifferentialTransformationChecker::DifferentialTransformationChecker(const Parameters &parameters)
    : minRotation_(float(readDouble(parameters, "minDiffRotErr", 0.001, 0.0, kFloatMax))),
      minTranslation_(float(readDouble(parameters, "minDiffTransErr", 0.001, 0.0, kFloatMax))),
      last_(Eigen::Matrix4f::Identity()) {}

void DifferentialTransformationChecker::init(const Eigen::Matrix4f &start) {
    last_ = start;
    // Resetting the count is enough to discard the old ring, since check reads only slots written
    // after it.
    changes_ = 0;
}

void DifferentialTransformationChecker::check(const Eigen::Matrix4f &current, bool &iterate) {
    // The transpose is the inverse of a rotation, so this is the turn made since the previous
    // estimate.
    const Eigen::Matrix3f relative = last_.topLeftCorner<3, 3>().transpose() * current.topLeftCorner<3, 3>();
    const float rotation = rotationAngle(relative);
    const float translation = (current.block<3, 1>(0, 3) - last_.block<3, 1>(0, 3)).norm();
    last_ = current;
    // Comparisons with NaN are false, so without this test the limits below would never be met and
    // the loop would run on until another checker ended it.
    if (std::isnan(rotation) || std::isnan(translation)) {
        throw ConvergenceError("the estimate's change is not a number");
    }
    rotations_[changes_ % kSmoothLength] = rotation;
    translations_[changes_ % kSmoothLength] = translation;
    ++changes_;
    // The first two calls average one and two changes, so a small enough first step can already
    // stop the loop.
    const std::size_t count = std::min(changes_, kSmoothLength);
    // Summed oldest first, as a queue of the last changes would be.
    float meanRotation = 0.0f, meanTranslation = 0.0f;
    // After five changes, i runs over 2, 3, 4 and reads slots 2, 0, 1.
    for (std::size_t i = changes_ - count; i < changes_; ++i) {
        meanRotation += rotations_[i % kSmoothLength];
        meanTranslation += translations_[i % kSmoothLength];
    }
    meanRotation /= float(count);
    meanTranslation /= float(count);
    if (meanRotation < minRotation_ && meanTranslation < minTranslation_) iterate = false;
}

BoundTransformationChecker::BoundTransformationChecker(const Parameters &parameters)
    : maxRotation_(float(readDouble(parameters, "maxRotationNorm", 1.0, 0.0, kFloatMax))),
      maxTranslation_(float(readDouble(parameters, "maxTranslationNorm", 1.0, 0.0, kFloatMax))),
      start_(Eigen::Matrix4f::Identity()) {}

void BoundTransformationChecker::init(const Eigen::Matrix4f &start) { start_ = start; }

// Measures from the start of the run, not from the previous estimate, and ends a run only by
// throwing; the flag is left alone.
void BoundTransformationChecker::check(const Eigen::Matrix4f &current, bool &) {
    const Eigen::Matrix3f relative = start_.topLeftCorner<3, 3>().transpose() * current.topLeftCorner<3, 3>();
    const float rotation = rotationAngle(relative);
    const float translation = (current.block<3, 1>(0, 3) - start_.block<3, 1>(0, 3)).norm();
    // Written as a negation so that a NaN angle throws too.
    if (!(rotation <= maxRotation_)) throw ConvergenceError("the rotation exceeds its bound");
    if (!(translation <= maxTranslation_)) throw ConvergenceError("the translation exceeds its bound");
}

// --- Inspector --------------------------------------------------------------

PerformanceInspector::PerformanceInspector(const Parameters &parameters)
    : dumpStats_(readBool(parameters, "dumpStats", false)), dumpOnExit_(readBool(parameters, "dumpPerfOnExit", false)) {}

PerformanceInspector::~PerformanceInspector() {
    if (!dumpOnExit_) return;
    std::fprintf(stderr,
                 "ICP statistics: %zu runs (%zu failed), %zu iterations, %.3f ms per run (max %.3f ms), "
                 "%.2f iterations per run\n",
                 runs_, failures_, totalIterations_, runs_ ? 1e3 * totalSeconds_ / double(runs_) : 0.0,
                 1e3 * maxSeconds_, runs_ ? double(totalIterations_) / double(runs_) : 0.0);
}

// Clears the per-run counters only; the totals go on adding up over the inspector's life.
void PerformanceInspector::runStarted() {
    runIterations_ = 0;
    runPairs_ = 0;
    start_ = std::chrono::steady_clock::now();
}

void PerformanceInspector::iteration(std::size_t pairs) {
    ++runIterations_;
    runPairs_ += pairs;
}

void PerformanceInspector::runFinished(bool converged) {
    // Read first, so the time spent printing is not part of the run.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    ++runs_;
    if (!converged) ++failures_;
    totalIterations_ += runIterations_;
    totalSeconds_ += seconds;
    if (seconds > maxSeconds_) maxSeconds_ = seconds;
    if (dumpStats_) {
        std::fprintf(stderr, "ICP run %zu: %s, %zu iterations, %.1f pairs per iteration, %.3f ms\n", runs_,
                     converged ? "converged" : "failed", runIterations_,
                     runIterations_ ? double(runPairs_) / double(runIterations_) : 0.0, 1e3 * seconds);
    }
}

// --- ICP --------------------------------------------------------------------

ICP::ICP()
    : matcher(std::make_shared<KDTreeMatcher>(Parameters())),
      errorMinimizer(std::make_shared<PointToPointWithCovErrorMinimizer>(Parameters())),
      transformation(std::make_shared<RigidTransformation>()) {
    // The default chain has no outlier filter and no inspector, and ends by the iteration count
    // alone.
    transformationCheckers.push_back(std::make_shared<CounterTransformationChecker>(Parameters()));
}

namespace {

void centre(const DataPoints &input, const Eigen::Vector3f &mean, DataPoints &out) {
    out = input;
    // Only positions shift; normals and observation directions are unaffected by a translation.
    out.features.topRows<3>().colwise() -= mean;
}

}  // namespace

Eigen::Matrix4f ICP::compute(const DataPoints &reading, const DataPoints &reference, const Eigen::Matrix4f &initial) {
    // Both input checks precede the guard, so refused calls do not count as runs.
    if (reading.empty() || reference.empty()) throw ConvergenceError("an empty cloud cannot be registered");
    if (!transformation->checkParameters(initial)) throw TransformationError("the initial transformation is not rigid");
    // The destructor reports the run on each way out, exceptions included, and as failed unless
    // the flag was set at the end.
    struct RunGuard {
        PerformanceInspector *inspector;
        bool converged = false;
        ~RunGuard() {
            if (inspector) inspector->runFinished(converged);
        }
    } guard{inspector.get()};
    if (inspector) inspector->runStarted();

    // The mean in double precision, summed column by column (no temporary).
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < reference.features.cols(); ++i) sum += reference.features.col(i).head<3>().cast<double>();
    const Eigen::Vector3f mean = (sum / double(reference.features.cols())).cast<float>();
    mean_ = mean;
    // Small coordinates keep float precision: near 1000 m neighbouring floats are about 0.00006 m
    // apart.
    centre(reference, mean, centredReference_);
    centre(reading, mean, centredReading_);
    Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
    toCentre.block<3, 1>(0, 3) = mean.cast<double>();
    const Eigen::Matrix4d fromCentre = [&] {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 1>(0, 3) = -mean.cast<double>();
        return m;
    }();
    Eigen::Matrix4d t = fromCentre * initial.cast<double>() * toCentre;

    matcher->init(centredReference_);
    for (auto &checker : transformationCheckers) checker->init(t.cast<float>());
    iterations_ = 0;
    bool iterate = true;
    while (iterate) {
        transformation->computeInto(centredReading_, t.cast<float>(), moved_);
        // From the second iteration on, the last matches bound the searches.
        if (iterations_ == 0) {
            // The matches still held may belong to another cloud, so the first search of a run
            // must not start from them.
            matcher->findClosests(moved_, matches_);
        } else {
            matcher->findClosestsNear(moved_, matches_);
        }
        combineOutlierWeights(outlierFilters, moved_, centredReference_, matches_, weights_, scratch_);
        const Eigen::Matrix4f delta = errorMinimizer->compute(moved_, centredReference_, matches_, weights_);
        // The correction was computed on points already moved by t, so it multiplies from the
        // left.
        t = delta.cast<double>() * t;
        ++iterations_;
        if (inspector) inspector->iteration(errorMinimizer->pairCount());
        // Every checker runs on every iteration, the last included, so a final
        // step beyond the bounds is refused.
        const Eigen::Matrix4f current = t.cast<float>();
        for (auto &checker : transformationCheckers) checker->check(current, iterate);
    }
    // Reached whenever a checker ended the loop, including by the iteration count.
    guard.converged = true;
    return (toCentre * t * fromCentre).cast<float>();
}

}  // namespace pm
