#include "slam/icp/matcher/kd_tree.hpp"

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

}  // namespace pm
