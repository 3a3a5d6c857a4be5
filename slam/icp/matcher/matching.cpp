#include "slam/icp/matcher/matching.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace pm {

KDTreeMatcher::KDTreeMatcher(const Parameters &parameters)
    : maxDist_(float(readDouble(parameters, "maxDist", std::numeric_limits<float>::max(), 0.0,
                                std::numeric_limits<float>::max()))) {}

namespace {
std::atomic<std::uint64_t> lastTreeId{0};
}  // namespace

void KDTreeMatcher::init(const DataPoints &reference) {
    tree_.build(reference.features);
    treeId_ = ++lastTreeId;
}

namespace {

/// How far a query may move with its nearest point certainly unchanged,
/// from the squared distances of the nearest and the second nearest: half
/// the gap between the distances (by the triangle inequality every other
/// point stays farther), less margins well beyond the rounding of the
/// squared distances; negative when there is no such room.
float keepRadius(float nearest, float second) {
    const double a = std::sqrt(double(nearest) * (1.0 + 1e-6)), b = std::sqrt(double(second) * (1.0 - 1e-6));
    const double r = 0.5 * (b - a) - 1e-5 * b;
    return r > 0.0 ? float(r * (1.0 - 1e-6)) : -1.0f;
}

/// Matches each reading point: kept without a search when `reuse` and it
/// moved less than its keep radius since its last search, else searched
/// (bounded by the hint).
template <class Hint>
void match(const KdTree &tree, std::uint64_t treeId, float maxDist, const DataPoints &reading, Matches &matches,
           Hint hint, bool reuse) {
    const std::size_t n = reading.size();
    matches.tree = treeId;
    matches.ids.resize(n);
    matches.squaredDistances.resize(n);
    matches.keepRadii.resize(n);
    matches.searchedIds.resize(n);
    matches.searchedAt.resize(3, Eigen::Index(n));
    const float limit = maxDist * maxDist;
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Index c = Eigen::Index(i);
        const Eigen::Vector3f q = reading.features.col(c).head<3>();
        if (q.allFinite()) {
            if (reuse && matches.keepRadii[i] > 0.0f && matches.ids[i] == matches.searchedIds[i]) {
                const double moved = (q.cast<double>() - matches.searchedAt.col(c).cast<double>()).norm();
                if (moved < double(matches.keepRadii[i])) {
                    // Still the nearest point; beyond the limit, so is every other.
                    const float d = tree.squaredDistance(q, std::uint32_t(matches.ids[i]));
                    if (d <= limit) {
                        matches.squaredDistances[i] = d;
                        continue;
                    }
                    matches.ids[i] = -1;
                    matches.squaredDistances[i] = std::numeric_limits<float>::infinity();
                    matches.keepRadii[i] = -1.0f;
                    continue;
                }
            }
            // A first search keeps no radius: the first step of a
            // registration moves the points too far for it to serve.
            std::uint32_t index = 0;
            float d2 = 0.0f, second = 0.0f;
            if (reuse ? tree.nearestTwoWithin(q, limit, hint(i), index, d2, second)
                      : tree.nearestWithin(q, limit, hint(i), index, d2)) {
                matches.ids[i] = std::int32_t(index);
                matches.squaredDistances[i] = d2;
                matches.keepRadii[i] = reuse ? keepRadius(d2, second) : -1.0f;
                matches.searchedIds[i] = std::int32_t(index);
                matches.searchedAt.col(c) = q;
                continue;
            }
        }
        matches.ids[i] = -1;
        matches.squaredDistances[i] = std::numeric_limits<float>::infinity();
        matches.keepRadii[i] = -1.0f;
    }
}

}  // namespace

void KDTreeMatcher::findClosests(const DataPoints &reading, Matches &matches) const {
    match(tree_, treeId_, maxDist_, reading, matches, [](std::size_t) { return std::int32_t(-1); }, false);
}

void KDTreeMatcher::findClosestsNear(const DataPoints &reading, Matches &matches) const {
    if (matches.tree != treeId_ || treeId_ == 0 || matches.size() != reading.size() ||
        matches.keepRadii.size() != reading.size() || matches.searchedIds.size() != reading.size() ||
        std::size_t(matches.searchedAt.cols()) != reading.size()) {
        findClosests(reading, matches);
        return;
    }
    // Each entry is read as a hint before it is overwritten.
    match(tree_, treeId_, maxDist_, reading, matches, [&](std::size_t i) { return matches.ids[i]; }, true);
}

TrimmedDistOutlierFilter::TrimmedDistOutlierFilter(const Parameters &parameters)
    : ratio_(float(readDouble(parameters, "ratio", 0.85, 1e-7, 1.0))) {}

namespace {

/// The float's bits as an unsigned number in the floats' order (negatives
/// below -0 below +0 below positives).
std::uint32_t orderedBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float fromOrderedBits(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

float TrimmedDistOutlierFilter::select(std::size_t k) {
    // Radix selection on the ordered bits, 11 + 11 + 10 bits from the top:
    // each pass counts the candidates' digits, keeps those of the digit that
    // holds the k-th and moves k into it.
    std::uint32_t prefix = 0;
    std::vector<std::uint32_t> *from = &keys_, *to = &candidates_;
    const int shifts[3] = {21, 10, 0};
    const std::uint32_t masks[3] = {0x7ffu, 0x7ffu, 0x3ffu};
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = shifts[pass];
        const std::uint32_t mask = masks[pass];
        std::uint32_t counts[2048] = {};
        for (const std::uint32_t key : *from) ++counts[(key >> shift) & mask];
        std::uint32_t digit = 0;
        while (k >= counts[digit]) k -= counts[digit++];
        prefix |= digit << shift;
        if (pass == 2) break;
        to->clear();
        for (const std::uint32_t key : *from) {
            if (((key >> shift) & mask) == digit) to->push_back(key);
        }
        std::swap(from, to);
    }
    return fromOrderedBits(prefix);
}

void TrimmedDistOutlierFilter::compute(const DataPoints &, const DataPoints &, const Matches &matches,
                                       OutlierWeights &weights) {
    keys_.clear();
    for (float d : matches.squaredDistances) {
        if (std::isfinite(d)) keys_.push_back(orderedBits(d));
    }
    if (keys_.empty()) throw ConvergenceError("no finite match distance: the clouds do not overlap");
    const std::size_t m = keys_.size();
    const std::size_t k = std::min(std::size_t(std::floor(double(m) * double(ratio_))), m - 1);
    const float limit = select(k);
    weights.resize(Eigen::Index(matches.size()));
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const float d = matches.squaredDistances[i];
        weights(Eigen::Index(i)) = (std::isfinite(d) && d <= limit) ? 1.0f : 0.0f;
    }
}

SurfaceNormalOutlierFilter::SurfaceNormalOutlierFilter(const Parameters &parameters)
    : cosLimit_(float(std::cos(readDouble(parameters, "maxAngle", 1.57, 0.0, M_PI)))),
      cosLimit2_(double(cosLimit_) * double(cosLimit_)) {}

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
        // cos = a.b / (|a| |b|) >= cosLimit, compared without the roots and
        // divisions: squared, on the side of the dot product's sign (double
        // precision, where the products of the floats are exact). A zero or
        // NaN normal is not accepted.
        const Eigen::Vector3d a = reading.normals.col(Eigen::Index(i)).cast<double>();
        const Eigen::Vector3d b = reference.normals.col(j).cast<double>();
        const double dot = a.dot(b), bound = cosLimit2_ * a.squaredNorm() * b.squaredNorm();
        bool accepted = a.squaredNorm() > 0.0 && b.squaredNorm() > 0.0;
        if (cosLimit_ >= 0.0f) {
            accepted = accepted && dot >= 0.0 && dot * dot >= bound;
        } else {
            accepted = accepted && (dot >= 0.0 || dot * dot <= bound);
        }
        weights(Eigen::Index(i)) = accepted ? 1.0f : 0.0f;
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
