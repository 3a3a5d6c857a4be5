#ifndef LUMORIX_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP
#define LUMORIX_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP

// Sample consensus (hypothesise and verify): draw minimal samples, let the
// estimator compute candidate models, score every candidate against all data,
// keep the cheapest, and stop after an iteration bound that shrinks as better
// models appear. A candidate is scored stretch by stretch and, where the cost's
// terms cannot be negative (an outlier count, or the MLE cost of an estimator
// whose residuals are >= 0), dropped as soon as its running cost shows that it
// cannot beat the best so far; the models kept, the inliers and the run length
// are those of scoring every candidate whole.
//
// Use: construct a variant (or CreateRansacVariant), Initialize once, then
// Estimate as often as needed. The settings and the estimator are held by
// reference and must outlive the engine. An engine serves one thread at a time;
// engines in different threads are independent. Between runs it keeps its
// sampler, quality measurement and scratch lists, so a run on data of a size
// already seen allocates nothing of its own.
//
// Estimate neither throws nor prints.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "theia/estimator.hpp"
#include "theia/quality_measurement.hpp"
#include "theia/ransac_settings.hpp"
#include "theia/sampler.hpp"

namespace theia {

template <typename ModelEstimator>
class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    SampleConsensusEstimator(const RansacSettings &settings, const ModelEstimator &estimator)
        : settings_(settings), estimator_(estimator) {}

    /// Installs the sampler and the quality measurement. The template itself
    /// installs nothing and returns true; the variants install their sampler.
    virtual bool Initialize() { return true; }

    virtual ~SampleConsensusEstimator() = default;

    /// Runs sample consensus on `data`; writes the best model into `*best` and the
    /// run's figures into `*summary`.
    ///
    /// Returns false only when the sampler cannot start on data.size() data
    /// (fewer data than the sample size); `summary->inliers` is then empty and the
    /// rest of the summary untouched. Otherwise returns true, also when no sample
    /// yielded a model: check `summary->modelFound` (and the inlier count).
    virtual bool Estimate(const std::vector<Datum> &data, Model *best, RansacSummary *summary);

    /// Iteration bound for sample size s, inlier ratio r and ln(failure probability),
    /// clamped to [minIterations, maxIterations]; r == 1 gives minIterations.
    int ComputeMaxIterations(double sampleSize, double inlierRatio, double logFailureProbability) const;

    /// Takes ownership of `sampler` and makes a new quality measurement (MLE when
    /// `useMle`, else inlier support) with `errorThreshold`. Returns the
    /// measurement's Initialize result.
    bool SetSampler(std::unique_ptr<Sampler> sampler);

protected:
    const RansacSettings &settings_;
    const ModelEstimator &estimator_;

private:
    // Refines *best on the inliers in summary->inliers; keeps the refined model when
    // its cost is not above `cost`, and then reports its inliers.
    void refine(const std::vector<Datum> &data, double cost, Model *best, RansacSummary *summary);

    // Scores `candidate` on `data` into *cost and inliers_; false (the cost and
    // list then partial) as soon as the cost cannot fall below `bound`.
    bool score(const std::vector<Datum> &data, const Model &candidate, double bound, double *cost);

    // Data scored per stretch between two looks at the running cost.
    static constexpr std::size_t kStretch = 16;

    // Destroyed in reverse order: the scratch lists, the measurement, the sampler.
    std::unique_ptr<Sampler> sampler_;
    std::unique_ptr<QualityMeasurement> qualityMeasurement_;
    std::vector<int> sampleIndices_;
    std::vector<Model> candidates_;
    std::vector<int> inliers_;
    std::vector<int> bestInliers_;
    std::vector<Datum> sampleData_;
    std::vector<double> residuals_;
};

/// Uniform random samples (RandomSampler).
template <typename ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->SetSampler(std::make_unique<RandomSampler>(
            this->settings_, static_cast<int>(this->estimator_.SampleSize())));
    }
};

/// Progressive samples of data sorted best first (ProsacSampler).
template <typename ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->SetSampler(std::make_unique<ProsacSampler>(
            this->settings_, static_cast<int>(this->estimator_.SampleSize())));
    }
};

/// Every index pair in turn (ExhaustiveSampler); for estimators of sample size 2.
template <typename ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->SetSampler(std::make_unique<ExhaustiveSampler>(
            this->settings_, static_cast<int>(this->estimator_.SampleSize())));
    }
};

/// Makes the variant that `type` selects (kProsac, kExhaustiveRansac, else kRansac)
/// and calls its Initialize. When that fails it prints "Could not initialize ransac
/// estimator for estimating two view reconstructions" on standard output; the
/// variant is returned in either case.
template <typename ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> CreateRansacVariant(
    RansacType type, const RansacSettings &settings, const ModelEstimator &estimator) {
    std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> variant;
    switch (type) {
    case kProsac: variant = std::make_unique<Prosac<ModelEstimator>>(settings, estimator); break;
    case kExhaustiveRansac:
        variant = std::make_unique<ExhaustiveRansac<ModelEstimator>>(settings, estimator);
        break;
    default: variant = std::make_unique<Ransac<ModelEstimator>>(settings, estimator); break;
    }
    if (!variant->Initialize()) {
        std::printf("Could not initialize ransac estimator for estimating two view reconstructions\n");
        std::fflush(stdout);
    }
    return variant;
}

// ---------------------------------------------------------------------------
// Implementation.

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::SetSampler(std::unique_ptr<Sampler> sampler) {
    sampler_ = std::move(sampler);
    if (settings_.useMle) {
        qualityMeasurement_ = std::make_unique<MLEQualityMeasurement>(settings_.errorThreshold);
    } else {
        qualityMeasurement_ = std::make_unique<InlierSupport>(settings_.errorThreshold);
    }
    return qualityMeasurement_->Initialize();
}

template <typename ModelEstimator>
int SampleConsensusEstimator<ModelEstimator>::ComputeMaxIterations(
    double sampleSize, double inlierRatio, double logFailureProbability) const {
    if (inlierRatio == 1.0) return settings_.minIterations;
    if (settings_.extraSampleInBound) sampleSize += 1.0;
    double n = logFailureProbability / (std::log(1.0 - std::pow(inlierRatio, sampleSize)) - DBL_EPSILON);
    if (n > static_cast<double>(settings_.maxIterations)) n = static_cast<double>(settings_.maxIterations);
    // A NaN bound fails this comparison too and ends at minIterations.
    if (!(n >= static_cast<double>(settings_.minIterations))) n = static_cast<double>(settings_.minIterations);
    return static_cast<int>(n);
}

template <typename ModelEstimator>
void SampleConsensusEstimator<ModelEstimator>::refine(const std::vector<Datum> &data, double cost, Model *best,
                                                      RansacSummary *summary) {
    if (summary->inliers.empty()) return;
    sampleData_.resize(summary->inliers.size());
    for (std::size_t k = 0; k < summary->inliers.size(); ++k) sampleData_[k] = data[summary->inliers[k]];
    // The candidate list doubles as the slot of the refined model.
    candidates_.clear();
    candidates_.push_back(*best);
    Model &refined = candidates_.front();
    if (!estimator_.RefineModel(sampleData_, &refined)) return;
    estimator_.Residuals(data, refined, &residuals_);
    inliers_.clear();
    const double refinedCost = qualityMeasurement_->ComputeCost(residuals_, &inliers_);
    if (!(refinedCost <= cost)) return;
    *best = refined;
    // Copied, not swapped: both lists keep the capacity they grew to.
    summary->inliers.assign(inliers_.begin(), inliers_.end());
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::score(const std::vector<Datum> &data, const Model &candidate,
                                                     double bound, double *cost) {
    inliers_.clear();
    // With terms that are all >= 0 the running sum only grows: once it is not
    // below `bound` the whole cost is not either.
    const bool mayStop = qualityMeasurement_->CostNeverFalls(estimator_.NonNegativeResiduals());
    double sum = 0.0;
    double stretch[kStretch];
    for (std::size_t begin = 0; begin < data.size(); begin += kStretch) {
        const std::size_t end = std::min(data.size(), begin + kStretch);
        estimator_.ResidualsRange(data, candidate, begin, end, stretch);
        sum = qualityMeasurement_->Accumulate(stretch, end - begin, static_cast<int>(begin), sum, &inliers_);
        if (mayStop && !(bound > sum)) return false;
    }
    *cost = sum;
    return true;
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::Estimate(const std::vector<Datum> &data, Model *best,
                                                        RansacSummary *summary) {
    summary->inliers.clear();
    const int n = static_cast<int>(data.size());
    if (!sampler_ || !sampler_->Initialize(n)) return false;

    summary->numInputDataPoints = n;
    summary->modelFound = false;
    const double s = estimator_.SampleSize();
    const double logFailure = std::log(settings_.failureProbability);

    int bound = settings_.maxIterations;
    if (settings_.minInlierRatio > 0.0) {
        const int fromRatio = ComputeMaxIterations(s, settings_.minInlierRatio, logFailure);
        if (fromRatio < bound) bound = fromRatio;
    }

    summary->numIterations = 0;
    double bestCost = DBL_MAX;
    // Room for every datum in both lists (they swap): no allocation while scoring.
    for (std::vector<int> *list : {&inliers_, &bestInliers_}) reserveInliers(list, data.size());
    if (bound > 0) {
        do {
            sampleIndices_.clear();
            if (sampler_->Sample(&sampleIndices_)) {
                sampleData_.resize(sampleIndices_.size());
                for (std::size_t k = 0; k < sampleIndices_.size(); ++k) sampleData_[k] = data[sampleIndices_[k]];
                candidates_.clear();
                if (estimator_.EstimateModel(sampleData_, &candidates_)) {
                    for (const Model &candidate : candidates_) {
                        double cost = 0.0;
                        if (score(data, candidate, bestCost, &cost) && bestCost > cost) {
                            *best = candidate;
                            summary->modelFound = true;
                            const double ratio = static_cast<double>(inliers_.size()) / n;
                            if (!(ratio < s / n)) {
                                const int newBound = ComputeMaxIterations(s, ratio, logFailure);
                                if (newBound < bound) bound = newBound;
                            }
                            bestCost = cost;
                            bestInliers_.swap(inliers_);
                        }
                    }
                }
            }
            ++summary->numIterations;
        } while (summary->numIterations < bound);
    }

    if (!summary->modelFound) {
        // Never score a model that no sample produced: the caller's value may be
        // uninitialised.
        summary->confidence = 0.0;
        return true;
    }
    // The best model was scored whole when it was kept: its cost and inliers stand.
    if (summary->inliers.capacity() < bestInliers_.size()) {
        summary->inliers.reserve(std::max(data.size(), 2 * summary->inliers.capacity()));
    }
    summary->inliers.assign(bestInliers_.begin(), bestInliers_.end());
    if (settings_.refineFinalModel) refine(data, bestCost, best, summary);
    const double inlierRatio = static_cast<double>(summary->inliers.size()) / n;
    summary->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, s), summary->numIterations);
    return true;
}

}  // namespace theia

#endif
