#include "slam/icp/matcher/kd_tree.hpp"

#include <cmath>
#include <limits>

#include <nanoflann.hpp>

namespace pm {

struct KdTree::Index {
    using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KdTree>, KdTree, 3,
                                                     std::uint32_t>;
    explicit Index(const KdTree &owner) : tree(3, owner, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}
    Tree tree;
};

KdTree::KdTree() = default;
KdTree::~KdTree() = default;

void KdTree::rebuild() {
    if (!index_) {
        index_ = std::make_unique<Index>(*this);
    } else {
        index_->tree.buildIndex();
    }
}

void KdTree::knn(const Eigen::Vector3f &query, std::size_t k, std::vector<std::uint32_t> &indices,
                 std::vector<float> &squaredDistances) const {
    const std::size_t n = std::min(k, size());
    indices.resize(n);
    squaredDistances.resize(n);
    if (n == 0) return;
    nanoflann::KNNResultSet<float, std::uint32_t> result(n);
    result.init(indices.data(), squaredDistances.data());
    index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    indices.resize(result.size());
    squaredDistances.resize(result.size());
}

bool KdTree::nearest(const Eigen::Vector3f &query, std::uint32_t &index, float &squaredDistance) const {
    if (size() == 0) return false;
    nanoflann::KNNResultSet<float, std::uint32_t> result(1);
    result.init(&index, &squaredDistance);
    index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    return result.size() == 1;
}

namespace {

/// nanoflann result set of the single nearest point below a bound (the
/// tree search takes a point when its distance is below worstDist()).
struct NearestBelow {
    float best;
    std::uint32_t index = 0;
    bool found = false;
    explicit NearestBelow(float bound) : best(bound) {}
    std::size_t size() const { return found ? 1 : 0; }
    bool full() const { return found; }
    float worstDist() const { return best; }
    bool addPoint(float distance, std::uint32_t i) {
        if (distance < best) {
            best = distance;
            index = i;
            found = true;
        }
        return true;
    }
};

}  // namespace

bool KdTree::nearestWithin(const Eigen::Vector3f &query, float limit, std::int32_t hint, std::uint32_t &index,
                           float &squaredDistance) const {
    if (size() == 0 || !(limit >= 0.0f)) return false;
    // Points strictly below the bound are taken: start just above the limit
    // so that a point exactly at it counts.
    NearestBelow result(std::nextafter(limit, std::numeric_limits<float>::infinity()));
    if (hint >= 0 && std::size_t(hint) < size()) {
        // The same sum, in the same order, as the tree's own metric.
        const float dx = query(0) - points_(0, hint), dy = query(1) - points_(1, hint),
                    dz = query(2) - points_(2, hint);
        const float d = dx * dx + dy * dy + dz * dz;
        if (d <= limit) {
            result.best = d;
            result.index = std::uint32_t(hint);
            result.found = true;
        }
    }
    index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    if (!result.found) return false;
    index = result.index;
    squaredDistance = result.best;
    return true;
}

}  // namespace pm
