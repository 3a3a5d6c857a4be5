#include "slam/icp/matcher/matching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pm {

KDTreeMatcher::KDTreeMatcher(const Parameters &parameters)
    : maxDist_(float(readDouble(parameters, "maxDist", std::numeric_limits<float>::max(), 0.0,
                                std::numeric_limits<float>::max()))) {}

void KDTreeMatcher::init(const DataPoints &reference) { tree_.build(reference.features); }

namespace {

template <class Hint>
void match(const KdTree &tree, float maxDist, const DataPoints &reading, Matches &matches, Hint hint) {
    const std::size_t n = reading.size();
    matches.ids.resize(n);
    matches.squaredDistances.resize(n);
    const float limit = maxDist * maxDist;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t index = 0;
        float d2 = 0.0f;
        const Eigen::Vector3f q = reading.features.col(Eigen::Index(i)).head<3>();
        if (q.allFinite() && tree.nearestWithin(q, limit, hint(i), index, d2)) {
            matches.ids[i] = std::int32_t(index);
            matches.squaredDistances[i] = d2;
        } else {
            matches.ids[i] = -1;
            matches.squaredDistances[i] = std::numeric_limits<float>::infinity();
        }
    }
}

}  // namespace

void KDTreeMatcher::findClosests(const DataPoints &reading, Matches &matches) const {
    match(tree_, maxDist_, reading, matches, [](std::size_t) { return std::int32_t(-1); });
}

void KDTreeMatcher::findClosestsNear(const DataPoints &reading, Matches &matches) const {
    if (matches.size() != reading.size()) {
        findClosests(reading, matches);
        return;
    }
    // Each entry is read as a hint before it is overwritten.
    match(tree_, maxDist_, reading, matches, [&](std::size_t i) { return matches.ids[i]; });
}

TrimmedDistOutlierFilter::TrimmedDistOutlierFilter(const Parameters &parameters)
    : ratio_(float(readDouble(parameters, "ratio", 0.85, 1e-7, 1.0))) {}

void TrimmedDistOutlierFilter::compute(const DataPoints &, const DataPoints &, const Matches &matches,
                                       OutlierWeights &weights) {
    finite_.clear();
    for (float d : matches.squaredDistances) {
        if (std::isfinite(d)) finite_.push_back(d);
    }
    if (finite_.empty()) throw ConvergenceError("no finite match distance: the clouds do not overlap");
    const std::size_t m = finite_.size();
    const std::size_t k = std::min(std::size_t(std::floor(double(m) * double(ratio_))), m - 1);
    std::nth_element(finite_.begin(), finite_.begin() + std::ptrdiff_t(k), finite_.end());
    const float limit = finite_[k];
    weights.resize(Eigen::Index(matches.size()));
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const float d = matches.squaredDistances[i];
        weights(Eigen::Index(i)) = (std::isfinite(d) && d <= limit) ? 1.0f : 0.0f;
    }
}

SurfaceNormalOutlierFilter::SurfaceNormalOutlierFilter(const Parameters &parameters)
    : cosLimit_(float(std::cos(readDouble(parameters, "maxAngle", 1.57, 0.0, M_PI)))) {}

void SurfaceNormalOutlierFilter::compute(const DataPoints &reading, const DataPoints &reference,
                                         const Matches &matches, OutlierWeights &weights) {
    weights.setOnes(Eigen::Index(matches.size()));
    if (!reading.hasNormals() || !reference.hasNormals()) return;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const std::int32_t j = matches.ids[i];
        if (j < 0) {
            weights(Eigen::Index(i)) = 0.0f;
            continue;
        }
        const Eigen::Vector3f a = reading.normals.col(Eigen::Index(i)).normalized();
        const Eigen::Vector3f b = reference.normals.col(j).normalized();
        // A zero normal normalises to NaN (or stays zero): not accepted.
        const float c = a.dot(b);
        weights(Eigen::Index(i)) = (a.squaredNorm() > 0.0f && b.squaredNorm() > 0.0f && c >= cosLimit_) ? 1.0f : 0.0f;
    }
}

void combineOutlierWeights(const std::vector<std::shared_ptr<OutlierFilter>> &filters, const DataPoints &reading,
                           const DataPoints &reference, const Matches &matches, OutlierWeights &weights,
                           OutlierWeights &scratch) {
    weights.setOnes(Eigen::Index(matches.size()));
    for (const auto &filter : filters) {
        filter->compute(reading, reference, matches, scratch);
        weights.array() *= scratch.array();
    }
}

}  // namespace pm
