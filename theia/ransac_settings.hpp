#ifndef LUMORIX_THEIA_RANSAC_SETTINGS_HPP
#define LUMORIX_THEIA_RANSAC_SETTINGS_HPP

// Options and result record of one sample-consensus engine.

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "theia/random.hpp"

namespace theia {

/// Selects the sample-consensus variant: kRansac (uniform random samples),
/// kProsac (progressive samples of data sorted best first), kExhaustiveRansac
/// (every index pair in turn; only for estimators whose sample size is 2).
/// Every other value, 2 included, selects kRansac.
using RansacType = std::int32_t;
constexpr RansacType kRansac = 0;
constexpr RansacType kProsac = 1;
constexpr RansacType kExhaustiveRansac = 3;

/// Options of one engine. The engine holds them by reference: they must outlive it.
///
/// Note: with the defaults (maxIterations INT_MAX and minInlierRatio 0) the first
/// iteration bound is INT_MAX until a good model shrinks it; every caller should
/// set maxIterations (or minInlierRatio) to bound the run time.
struct RansacSettings {
    /// Generator handle for the sampler. When empty, each sampler makes its own
    /// with the default constructor, which reseeds its thread's engine from the clock.
    std::shared_ptr<RandomNumberGenerator> rng;
    /// A datum is an inlier when its residual is strictly below this value. The
    /// residual is the estimator's Error (a squared error for the pose estimators).
    double errorThreshold = -1.0;
    /// Accepted probability of never drawing an all-inlier sample.
    double failureProbability = 0.01;
    /// When > 0, the inlier ratio assumed for the first iteration bound.
    double minInlierRatio = 0.0;
    /// Lower clamp of every computed iteration bound.
    int minIterations = 100;
    /// Upper clamp of every computed bound, and the bound itself while minInlierRatio is 0.
    int maxIterations = INT_MAX;
    /// Score candidates by the MLE cost (truncated residual sum) instead of the outlier count.
    bool useMle = false;
    /// Count one datum more than the sample size in the iteration bound.
    bool extraSampleInBound = false;
    /// After the loop, refine the best model on its inliers with the estimator's
    /// RefineModel (a non-linear least-squares fit for the pose estimators) and keep
    /// the refined model when it costs no more; the reported inliers are then those
    /// of the kept model. Off by default: the result is then the best minimal-sample
    /// model as it was drawn.
    bool refineFinalModel = false;
};

/// Result of one Estimate run. The caller owns it.
struct RansacSummary {
    /// Indices into the data of the final model's inliers, ascending.
    std::vector<int> inliers;
    /// Number of data given.
    int numInputDataPoints = 0;
    /// Iterations performed, counting those whose sample or estimation failed.
    int numIterations = 0;
    /// 1 - (1 - (inliers/n)^s)^numIterations, s the sample size.
    double confidence = 0.0;
    /// True when some sample yielded a model and the caller's model was written.
    /// False when no candidate was ever accepted: the model then keeps its value
    /// from before the call, it is not scored, `inliers` is empty and `confidence` 0.
    bool modelFound = false;
};

}  // namespace theia

#endif
