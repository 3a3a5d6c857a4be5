#ifndef LUMORIX_SLAM_ICP_MATCHER_ICP_HPP
#define LUMORIX_SLAM_ICP_MATCHER_ICP_HPP

// The iterative-closest-point loop and its helpers: the rigid
// transformation, the transformation checkers and the performance inspector.
//
// ICP::compute(reading, reference, initial) returns the 4x4 transform T that
// maps the reading onto the reference. The loop works in a frame centred on
// the reference's mean mu: T starts as Tmu^-1 * initial * Tmu; each iteration
// moves the reading by T, matches it to the reference, weights the matches
// with the outlier filters (weights multiply), asks the error minimizer for a
// correction dT on the kept pairs and sets T = dT * T; then every checker runs,
// in order, on the centred T. The loop stops when a checker says so and
// returns Tmu * T * Tmu^-1. Errors: ConvergenceError (no usable match,
// non-finite step, a bound exceeded), DescriptorError (a module's descriptor
// is missing), TransformationError (an invalid initial transform).
//
// Not thread-safe: one compute at a time per instance.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "slam/icp/matcher/data_points.hpp"
#include "slam/icp/matcher/matching.hpp"
#include "slam/icp/matcher/minimizers.hpp"
#include "slam/icp/matcher/parameters.hpp"

namespace pm {

/// Rigid transformations of clouds.
class RigidTransformation {
public:
    explicit RigidTransformation(const Parameters &parameters = Parameters());
    /// True when m is finite, its last row is 0 0 0 1 and its rotation block R
    /// has |1 - det R| <= 0.001.
    bool checkParameters(const Eigen::Matrix4f &m) const;
    /// m with its rotation block projected onto the nearest rotation (SVD).
    /// TransformationError when m is not finite.
    Eigen::Matrix4f correctParameters(const Eigen::Matrix4f &m) const;
    /// The cloud moved by m: positions, normals and observation directions.
    /// TransformationError when m fails checkParameters.
    DataPoints compute(const DataPoints &input, const Eigen::Matrix4f &m) const;
    /// The same into `out` (which may not alias input), reusing its storage.
    void computeInto(const DataPoints &input, const Eigen::Matrix4f &m, DataPoints &out) const;
};

class TransformationChecker {
public:
    virtual ~TransformationChecker() = default;
    virtual void init(const Eigen::Matrix4f &start) = 0;
    /// Sets `iterate` false to stop the loop; may throw ConvergenceError.
    virtual void check(const Eigen::Matrix4f &current, bool &iterate) = 0;
};

/// Stops after "maxIterationCount" (>= 0, default 40) iterations.
class CounterTransformationChecker : public TransformationChecker {
public:
    explicit CounterTransformationChecker(const Parameters &parameters);
    void init(const Eigen::Matrix4f &start) override;
    void check(const Eigen::Matrix4f &current, bool &iterate) override;
    int iterations() const { return count_; }

private:
    int max_;
    int count_ = 0;
};

/// Stops when the mean of the last 3 rotation changes (radians) is below
/// "minDiffRotErr" and the mean of the last 3 translation changes (metres)
/// below "minDiffTransErr" (both >= 0, default 0.001). A change that is not
/// a number is a ConvergenceError.
class DifferentialTransformationChecker : public TransformationChecker {
public:
    explicit DifferentialTransformationChecker(const Parameters &parameters);
    void init(const Eigen::Matrix4f &start) override;
    void check(const Eigen::Matrix4f &current, bool &iterate) override;

    static constexpr std::size_t kSmoothLength = 3;

private:
    float minRotation_, minTranslation_;
    Eigen::Matrix4f last_;
    // The last kSmoothLength changes, a ring (no allocation per iteration).
    std::array<float, kSmoothLength> rotations_{}, translations_{};
    std::size_t changes_ = 0;
};

/// ConvergenceError when the rotation angle or the translation norm of the
/// current estimate relative to the start exceeds "maxRotationNorm"
/// (radians, >= 0, default 1) or "maxTranslationNorm" (metres, >= 0,
/// default 1).
class BoundTransformationChecker : public TransformationChecker {
public:
    explicit BoundTransformationChecker(const Parameters &parameters);
    void init(const Eigen::Matrix4f &start) override;
    void check(const Eigen::Matrix4f &current, bool &iterate) override;

private:
    float maxRotation_, maxTranslation_;
    Eigen::Matrix4f start_;
};

/// Collects per-run statistics (iterations, pairs, duration) and, with
/// "dumpStats" = 1, prints one line per run; with "dumpPerfOnExit" = 1 prints
/// the totals when destroyed. Lines go to standard error.
class PerformanceInspector {
public:
    explicit PerformanceInspector(const Parameters &parameters);
    ~PerformanceInspector();
    void runStarted();
    void iteration(std::size_t pairs);
    void runFinished(bool converged);

    std::size_t runs() const { return runs_; }
    std::size_t totalIterations() const { return totalIterations_; }

private:
    bool dumpStats_, dumpOnExit_;
    std::size_t runs_ = 0, failures_ = 0, totalIterations_ = 0, runIterations_ = 0, runPairs_ = 0;
    double totalSeconds_ = 0.0, maxSeconds_ = 0.0;
    std::chrono::steady_clock::time_point start_;
};

class ICP {
public:
    ICP();

    std::shared_ptr<KDTreeMatcher> matcher;
    std::vector<std::shared_ptr<OutlierFilter>> outlierFilters;
    std::shared_ptr<ErrorMinimizer> errorMinimizer;
    std::vector<std::shared_ptr<TransformationChecker>> transformationCheckers;
    /// Null: no statistics.
    std::shared_ptr<PerformanceInspector> inspector;
    std::shared_ptr<RigidTransformation> transformation;

    /// T mapping reading onto reference (see the file comment).
    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference,
                            const Eigen::Matrix4f &initial = Eigen::Matrix4f::Identity());

    /// Iterations of the last compute.
    int iterations() const { return iterations_; }
    /// The matches of the last iteration of the last compute (of the reading
    /// as that iteration placed it, before its step).
    const Matches &matches() const { return matches_; }
    /// The reference's mean in the last compute: the matcher was initialised
    /// with the reference moved by minus this mean.
    const Eigen::Vector3f &referenceMean() const { return mean_; }

private:
    Eigen::Vector3f mean_ = Eigen::Vector3f::Zero();
    DataPoints centredReference_, centredReading_, moved_;
    Matches matches_;
    OutlierWeights weights_, scratch_;
    int iterations_ = 0;
};

}  // namespace pm

#endif
