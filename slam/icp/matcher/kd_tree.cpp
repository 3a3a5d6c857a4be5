#include "slam/icp/matcher/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <nanoflann.hpp>

namespace pm {

namespace {

/// A point in the tree's order with its index in the indexed set.
struct Entry {
    float x[3];
    std::uint32_t index;
};

/// nanoflann's dataset: the entries in the tree's order. The tree's index
/// array is the identity over them, so that a leaf's points are read side by
/// side; the set's own indices come from the entries.
struct TreeOrder {
    const Entry *entries = nullptr;
    std::size_t count = 0;
    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t position, std::size_t dim) const { return entries[position].x[dim]; }
    template <class Box>
    bool kdtree_get_bbox(Box &) const {
        return false;
    }
};

}  // namespace

struct KdTree::Index {
    using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, TreeOrder>, TreeOrder, 3,
                                                     std::uint32_t>;
    using Node = Tree::Node;
    using Offset = Tree::Offset;
    using BoundingBox = Tree::BoundingBox;

    Index()
        : tree(3, order,
               nanoflann::KDTreeSingleIndexAdaptorParams(
                   10, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex)) {}

    /// nanoflann's build (its splits, node for node, and the same order of
    /// the points in its index array) on copies of the points that move with
    /// their indices, with the nodes in a grow-only array in place of its
    /// pool, which frees and allocates its blocks again on every build.
    /// A bounded search (result: best, index, found) that starts from the
    /// point `hint` (an original index; ignored when out of range) when it
    /// lies within `limit`. True when a point was found.
    template <class Result>
    bool search(const Eigen::Vector3f &query, float limit, std::int32_t hint, Result &result) const {
        if (hint >= 0 && std::size_t(hint) < positions.size()) {
            // The tree's own metric, so that the hint and the search give the
            // same point the same distance to the last bit: a sum written out
            // here may be contracted into fused multiply-adds differently.
            const std::uint32_t position = positions[std::size_t(hint)];
            const float d = tree.distance.evalMetric(query.data(), position, 3);
            if (d <= limit) {
                result.best = d;
                result.index = position;
                result.found = true;
            }
        }
        tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
        return result.found;
    }

    void build(const Eigen::Block<const Eigen::Matrix3Xf, 3, Eigen::Dynamic, true> &points) {
        const Offset n = Offset(points.cols());
        if (entries.capacity() < n) entries.reserve(std::max(n, entries.capacity() + entries.capacity() / 2));
        entries.resize(n);
        for (Offset i = 0; i < n; ++i) {
            const auto p = points.col(Eigen::Index(i));
            entries[i] = Entry{{p(0), p(1), p(2)}, std::uint32_t(i)};
        }
        order.entries = entries.data();
        order.count = n;
        tree.m_size = n;
        tree.m_size_at_index_build = n;
        tree.vAcc.resize(n);
        std::iota(tree.vAcc.begin(), tree.vAcc.end(), std::uint32_t(0));
        tree.root_node = nullptr;
        nodes.clear();
        positions.resize(n);
        if (n == 0) return;
        // Leaves are never empty (a split leaves points on both sides), so a
        // tree has at most 2n - 1 nodes: pointers into the array stay valid.
        if (nodes.capacity() < 2 * n) nodes.reserve(std::max(2 * n, nodes.capacity() + nodes.capacity() / 2));
        for (int d = 0; d < 3; ++d) {
            tree.root_bbox[std::size_t(d)].low = points.row(d).minCoeff();
            tree.root_bbox[std::size_t(d)].high = points.row(d).maxCoeff();
        }
        tree.root_node = divide(0, n, tree.root_bbox);
        for (Offset k = 0; k < n; ++k) positions[entries[k].index] = std::uint32_t(k);
    }

    Node *divide(Offset left, Offset right, BoundingBox &bbox) {
        if (nodes.size() == nodes.capacity()) throw std::logic_error("KD-tree node array full");
        Node *node = &nodes.emplace_back();
        if (right - left <= tree.m_leaf_max_size) {
            node->child1 = node->child2 = nullptr;
            node->node_type.lr.left = left;
            node->node_type.lr.right = right;
            bounds(left, right - left, bbox);
            return node;
        }
        Offset index;
        int cutFeature;
        float cutValue;
        middleSplit(left, right - left, index, cutFeature, cutValue, bbox);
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

    /// The bounding box of `count` entries from `first`.
    void bounds(Offset first, Offset count, BoundingBox &bbox) const {
        // In plain locals, which stay in registers.
        const Entry *e = entries.data() + first;
        float lx = e[0].x[0], ly = e[0].x[1], lz = e[0].x[2];
        float hx = lx, hy = ly, hz = lz;
        for (Offset k = 1; k < count; ++k) {
            const float x = e[k].x[0], y = e[k].x[1], z = e[k].x[2];
            lx = x < lx ? x : lx;
            hx = x > hx ? x : hx;
            ly = y < ly ? y : ly;
            hy = y > hy ? y : hy;
            lz = z < lz ? z : lz;
            hz = z > hz ? z : hz;
        }
        bbox[0].low = lx;
        bbox[0].high = hx;
        bbox[1].low = ly;
        bbox[1].high = hy;
        bbox[2].low = lz;
        bbox[2].high = hz;
    }

    /// nanoflann's middleSplit_: the cut across the widest spread among the
    /// dimensions whose box is nearly the widest, at the box's middle
    /// clamped to the points' range. The three ranges come from one pass.
    void middleSplit(Offset first, Offset count, Offset &index, int &cutFeature, float &cutValue,
                     const BoundingBox &bbox) {
        const float eps = 0.00001f;
        float maxSpan = bbox[0].high - bbox[0].low;
        for (std::size_t d = 1; d < 3; ++d) {
            const float span = bbox[d].high - bbox[d].low;
            if (span > maxSpan) maxSpan = span;
        }
        BoundingBox range;
        bounds(first, count, range);
        float maxSpread = -1.0f;
        cutFeature = 0;
        for (std::size_t d = 0; d < 3; ++d) {
            const float span = bbox[d].high - bbox[d].low;
            if (span > (1 - eps) * maxSpan) {
                const float spread = range[d].high - range[d].low;
                if (spread > maxSpread) {
                    cutFeature = int(d);
                    maxSpread = spread;
                }
            }
        }
        const std::size_t f = std::size_t(cutFeature);
        const float split = (bbox[f].low + bbox[f].high) / 2;
        if (split < range[f].low) {
            cutValue = range[f].low;
        } else if (split > range[f].high) {
            cutValue = range[f].high;
        } else {
            cutValue = split;
        }
        Offset lim1, lim2;
        planeSplit(first, count, f, cutValue, lim1, lim2);
        if (lim1 > count / 2) {
            index = lim1;
        } else if (lim2 < count / 2) {
            index = lim2;
        } else {
            index = count / 2;
        }
    }

    /// nanoflann's planeSplit, swap for swap: entries below the cut first,
    /// then those on it, then those above; lim1 and lim2 are the bounds.
    void planeSplit(Offset first, Offset count, std::size_t f, float cutValue, Offset &lim1, Offset &lim2) {
        Entry *e = entries.data() + first;
        Offset left = 0, right = count - 1;
        for (;;) {
            while (left <= right && e[left].x[f] < cutValue) ++left;
            while (right && left <= right && e[right].x[f] >= cutValue) --right;
            if (left > right || !right) break;
            std::swap(e[left], e[right]);
            ++left;
            --right;
        }
        lim1 = left;
        right = count - 1;
        for (;;) {
            while (left <= right && e[left].x[f] <= cutValue) ++left;
            while (right && left <= right && e[right].x[f] > cutValue) --right;
            if (left > right || !right) break;
            std::swap(e[left], e[right]);
            ++left;
            --right;
        }
        lim2 = left;
    }

    /// The index in the indexed set of the entry at `position`.
    std::uint32_t original(std::uint32_t position) const { return entries[position].index; }

    // Grow-only: the entries in the tree's order and, for each index of the
    // set, its position among them.
    std::vector<Entry> entries;
    std::vector<std::uint32_t> positions;
    TreeOrder order;
    Tree tree;
    std::vector<Node> nodes;
};

KdTree::KdTree() = default;
KdTree::~KdTree() = default;

void KdTree::rebuild() {
    if (!index_) index_ = std::make_unique<Index>();
    index_->build(points());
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
    for (std::uint32_t &i : indices) i = index_->original(i);
}

bool KdTree::nearest(const Eigen::Vector3f &query, std::uint32_t &index, float &squaredDistance) const {
    if (size() == 0) return false;
    nanoflann::KNNResultSet<float, std::uint32_t> result(1);
    std::uint32_t position = 0;
    result.init(&position, &squaredDistance);
    index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    if (result.size() != 1) return false;
    index = index_->original(position);
    return true;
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

/// nanoflann result set of the nearest and the second nearest point below a
/// bound: the search takes a point below the second's distance. The nearest
/// evolves as NearestBelow's (the same points improve on it, in the same
/// order; the subtrees only this set visits hold nothing nearer).
struct TwoBelow {
    float best, second;
    std::uint32_t index = 0;
    bool found = false;
    explicit TwoBelow(float bound) : best(bound), second(bound) {}
    std::size_t size() const { return found ? 1 : 0; }
    bool full() const { return found; }
    float worstDist() const { return second; }
    bool addPoint(float distance, std::uint32_t i) {
        if (found && i == index) return true;  // the hint, met again
        if (distance < best) {
            second = best;
            best = distance;
            index = i;
            found = true;
        } else if (distance < second) {
            second = distance;
        }
        return true;
    }
};

}  // namespace

float KdTree::squaredDistance(const Eigen::Vector3f &query, std::uint32_t index) const {
    return index_->tree.distance.evalMetric(query.data(), index_->positions[index], 3);
}

bool KdTree::nearestTwoWithin(const Eigen::Vector3f &query, float limit, std::int32_t hint, std::uint32_t &index,
                              float &squaredDistance, float &secondSquaredDistance) const {
    if (size() == 0 || !(limit >= 0.0f)) return false;
    TwoBelow result(std::nextafter(limit, std::numeric_limits<float>::infinity()));
    if (!index_->search(query, limit, hint, result)) return false;
    index = index_->original(result.index);
    squaredDistance = result.best;
    secondSquaredDistance = std::min(result.second, limit);
    return true;
}

bool KdTree::nearestWithin(const Eigen::Vector3f &query, float limit, std::int32_t hint, std::uint32_t &index,
                           float &squaredDistance) const {
    if (size() == 0 || !(limit >= 0.0f)) return false;
    // Points strictly below the bound are taken: start just above the limit
    // so that a point exactly at it counts.
    NearestBelow result(std::nextafter(limit, std::numeric_limits<float>::infinity()));
    if (!index_->search(query, limit, hint, result)) return false;
    index = index_->original(result.index);
    squaredDistance = result.best;
    return true;
}

}  // namespace pm
