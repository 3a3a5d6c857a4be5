#ifndef LUMORIX_SLAM_ICP_MATCHER_KD_TREE_HPP
#define LUMORIX_SLAM_ICP_MATCHER_KD_TREE_HPP

// Exact nearest-neighbour search over 3-D points (nanoflann KD-tree). The tree
// keeps its own copy of the points, and a second one in the tree's order (each
// leaf's points side by side, so that a search reads memory in order);
// build() may be called again with another set, reusing the storage: once the
// copies and the node array have grown to the largest set seen, a build
// allocates nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace pm {

class KdTree {
public:
    KdTree();
    ~KdTree();
    KdTree(const KdTree &) = delete;
    KdTree &operator=(const KdTree &) = delete;

    /// Indexes the x, y, z rows of `points` (3 or more rows).
    template <class Derived>
    void build(const Eigen::MatrixBase<Derived> &points) {
        const Eigen::Index n = points.cols();
        if (points_.cols() < n) points_.resize(3, std::max(n, points_.cols() + points_.cols() / 2));
        points_.leftCols(n) = points.template topRows<3>();
        count_ = n;
        rebuild();
    }

    std::size_t size() const { return std::size_t(count_); }
    /// The indexed points (3 x size()).
    Eigen::Block<const Eigen::Matrix3Xf, 3, Eigen::Dynamic, true> points() const { return points_.leftCols(count_); }

    /// Up to k nearest points of `query` into indices/squaredDistances
    /// (ascending distance, resized to the number found). Empty tree: none.
    void knn(const Eigen::Vector3f &query, std::size_t k, std::vector<std::uint32_t> &indices,
             std::vector<float> &squaredDistances) const;
    /// The nearest point; false on an empty tree.
    bool nearest(const Eigen::Vector3f &query, std::uint32_t &index, float &squaredDistance) const;
    /// The nearest point at a squared distance of at most `limit`; false
    /// when there is none. `hint` (an index, or -1), a point likely to be
    /// near, only bounds the search from the start: the answer is the same
    /// but for which of several equally near points is returned.
    bool nearestWithin(const Eigen::Vector3f &query, float limit, std::int32_t hint, std::uint32_t &index,
                       float &squaredDistance) const;
    /// The same (the same point), and `secondSquaredDistance` receives the
    /// squared distance of the nearest other point, or the limit when none
    /// other lies within it (every other point is at least that far).
    bool nearestTwoWithin(const Eigen::Vector3f &query, float limit, std::int32_t hint, std::uint32_t &index,
                          float &squaredDistance, float &secondSquaredDistance) const;
    /// The squared distance of point `index` from the query, to the last bit
    /// as the searches work it out.
    float squaredDistance(const Eigen::Vector3f &query, std::uint32_t index) const;

private:
    void rebuild();

    struct Index;
    /// Grow-only storage: the first count_ columns are the indexed points.
    Eigen::Matrix3Xf points_;
    Eigen::Index count_ = 0;
    std::unique_ptr<Index> index_;
};

}  // namespace pm

#endif
