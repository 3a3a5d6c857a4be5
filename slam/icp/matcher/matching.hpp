#ifndef LUMORIX_SLAM_ICP_MATCHER_MATCHING_HPP
#define LUMORIX_SLAM_ICP_MATCHER_MATCHING_HPP

// Correspondences between a reading cloud and a reference cloud: the
// nearest-neighbour matcher and the outlier filters that weight its matches.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/icp/matcher/data_points.hpp"
#include "slam/icp/matcher/kd_tree.hpp"
#include "slam/icp/matcher/parameters.hpp"

namespace pm {

/// For each reading point: the matched reference point's index (-1 when none)
/// and the squared distance (infinite when none). The matcher also keeps,
/// for each point, where it was when last searched, the match found then and
/// how far the point may move from there with that match certainly
/// unchanged (negative: not known).
struct Matches {
    std::vector<std::int32_t> ids;
    std::vector<float> squaredDistances;
    std::vector<float> keepRadii;
    std::vector<std::int32_t> searchedIds;
    Eigen::Matrix3Xf searchedAt;
    /// The tree searched (each KDTreeMatcher::init gives a new one; 0: none).
    std::uint64_t tree = 0;
    std::size_t size() const { return ids.size(); }
};

/// Per-match weights, one per reading point; 0 rejects the match.
using OutlierWeights = Eigen::VectorXf;

/// Exact nearest neighbour in the reference (KD-tree). A match farther than
/// "maxDist" (metres, >= 0, default infinite) is none.
class KDTreeMatcher {
public:
    explicit KDTreeMatcher(const Parameters &parameters);
    void init(const DataPoints &reference);
    void findClosests(const DataPoints &reading, Matches &matches) const;
    /// The same, where `matches` holds earlier matches of the same reading
    /// points (after a small move, say): a point that moved less than half
    /// the gap between its nearest and second nearest distances (less a
    /// margin beyond rounding) keeps its match without a search; the others'
    /// earlier matches bound their searches from the start. The result is
    /// findClosests' but for which of several equally near points is chosen.
    /// Matches from another tree (or none) are searched afresh. Only the
    /// searches here work out the keep radii (findClosests' serve as hints).
    void findClosestsNear(const DataPoints &reading, Matches &matches) const;
    float maxDist() const { return maxDist_; }

private:
    float maxDist_;
    std::uint64_t treeId_ = 0;
    KdTree tree_;
};

class OutlierFilter {
public:
    virtual ~OutlierFilter() = default;
    virtual void compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
                         OutlierWeights &weights) = 0;
};

/// Keeps the closest share "ratio" (in [1e-7, 1], default 0.85) of the
/// matches: the limit is element floor(M x ratio) (the largest at ratio 1) of
/// the M finite squared distances; a match at most at the limit weighs 1.
/// No finite distance at all is a ConvergenceError.
class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(const Parameters &parameters);
    void compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
                 OutlierWeights &weights) override;

private:
    /// The k-th smallest (from 0) of the distances in keys_.
    float select(std::size_t k);

    float ratio_;
    // The finite distances as ordered bits, and the candidates of a pass of
    // the selection.
    std::vector<std::uint32_t> keys_, candidates_;
};

/// Keeps a match when the signed cosine between the reading's and the
/// reference's normals is at least cos("maxAngle") (radians in [0, pi],
/// default 1.57); every match weighs 1 when either cloud lacks normals.
class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    explicit SurfaceNormalOutlierFilter(const Parameters &parameters);
    void compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
                 OutlierWeights &weights) override;

private:
    float cosLimit_;
    double cosLimit2_;  // its square
};

/// Runs the filters in order and multiplies their weights into `weights`.
void combineOutlierWeights(const std::vector<std::shared_ptr<OutlierFilter>> &filters, const DataPoints &reading,
                           const DataPoints &reference, const Matches &matches, OutlierWeights &weights,
                           OutlierWeights &scratch);

}  // namespace pm

#endif
