#include "slam/icp/matcher/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <nanoflann.hpp>

namespace pm {

struct KdTree::Index {
    using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KdTree>, KdTree, 3,
                                                     std::uint32_t>;
    using Node = Tree::Node;
    using Offset = Tree::Offset;
    using BoundingBox = Tree::BoundingBox;

    explicit Index(const KdTree &owner)
        : tree(3, owner,
               nanoflann::KDTreeSingleIndexAdaptorParams(
                   10, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex)) {}

    /// nanoflann's build (its splits, so the same tree) with the nodes in a
    /// grow-only array in place of its pool, which frees and allocates its
    /// blocks again on every build.
    void build() {
        const Offset n = tree.dataset.kdtree_get_point_count();
        tree.m_size = n;
        tree.m_size_at_index_build = n;
        tree.vAcc.resize(n);
        std::iota(tree.vAcc.begin(), tree.vAcc.end(), std::uint32_t(0));
        tree.root_node = nullptr;
        nodes.clear();
        if (n == 0) return;
        // Leaves are never empty (a split leaves points on both sides), so a
        // tree has at most 2n - 1 nodes: pointers into the array stay valid.
        if (nodes.capacity() < 2 * n) nodes.reserve(std::max(2 * n, nodes.capacity() + nodes.capacity() / 2));
        const Eigen::Block<const Eigen::Matrix3Xf, 3, Eigen::Dynamic, true> points = tree.dataset.points();
        for (int d = 0; d < 3; ++d) {
            tree.root_bbox[std::size_t(d)].low = points.row(d).minCoeff();
            tree.root_bbox[std::size_t(d)].high = points.row(d).maxCoeff();
        }
        tree.root_node = divide(0, n, tree.root_bbox);
    }

    Node *divide(Offset left, Offset right, BoundingBox &bbox) {
        if (nodes.size() == nodes.capacity()) throw std::logic_error("KD-tree node array full");
        Node *node = &nodes.emplace_back();
        if (right - left <= tree.m_leaf_max_size) {
            node->child1 = node->child2 = nullptr;
            node->node_type.lr.left = left;
            node->node_type.lr.right = right;
            for (int d = 0; d < 3; ++d) {
                bbox[std::size_t(d)].low = bbox[std::size_t(d)].high = tree.dataset_get(tree, tree.vAcc[left], d);
            }
            for (Offset k = left + 1; k < right; ++k) {
                for (int d = 0; d < 3; ++d) {
                    const float v = tree.dataset_get(tree, tree.vAcc[k], d);
                    if (bbox[std::size_t(d)].low > v) bbox[std::size_t(d)].low = v;
                    if (bbox[std::size_t(d)].high < v) bbox[std::size_t(d)].high = v;
                }
            }
            return node;
        }
        Offset index;
        Tree::Dimension cutFeature;
        float cutValue;
        tree.middleSplit_(tree, left, right - left, index, cutFeature, cutValue, bbox);
        node->node_type.sub.divfeat = cutFeature;
        const std::size_t f = std::size_t(cutFeature);
        BoundingBox leftBox(bbox);
        leftBox[f].high = cutValue;
        node->child1 = divide(left, left + index, leftBox);
        BoundingBox rightBox(bbox);
        rightBox[f].low = cutValue;
        node->child2 = divide(left + index, right, rightBox);
        node->node_type.sub.divlow = leftBox[f].high;
        node->node_type.sub.divhigh = rightBox[f].low;
        for (std::size_t d = 0; d < 3; ++d) {
            bbox[d].low = std::min(leftBox[d].low, rightBox[d].low);
            bbox[d].high = std::max(leftBox[d].high, rightBox[d].high);
        }
        return node;
    }

    Tree tree;
    std::vector<Node> nodes;
};

KdTree::KdTree() = default;
KdTree::~KdTree() = default;

void KdTree::rebuild() {
    if (!index_) index_ = std::make_unique<Index>(*this);
    index_->build();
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
        // The tree's own metric, so that the hint and the search give the
        // same point the same distance to the last bit: a sum written out
        // here may be contracted into fused multiply-adds differently.
        const float d = index_->tree.distance.evalMetric(query.data(), std::uint32_t(hint), 3);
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
