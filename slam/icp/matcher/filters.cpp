#include "slam/icp/matcher/filters.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

namespace pm {

// --- Octree ---------------------------------------------------------------

OctreeGridFilter::OctreeGridFilter(const Parameters &parameters)
    : maxSizeByNode_(float(readDouble(parameters, "maxSizeByNode", 0.1, 0.0, std::numeric_limits<float>::max()))) {
    readBool(parameters, "buildParallel", false);
}

DataPoints OctreeGridFilter::filter(const DataPoints &input) { return filter(input, input.size()); }

DataPoints OctreeGridFilter::filter(const DataPoints &input, std::size_t count) {
    order_.clear();
    kept_.clear();
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
    Eigen::Vector3f hi = -lo;
    const Eigen::Index n = std::min(Eigen::Index(count), input.features.cols());
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3f p = input.features.col(i).head<3>();
        if (!p.allFinite()) continue;
        order_.push_back(std::uint32_t(i));
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
    }
    if (!order_.empty()) {
        scratch_.resize(order_.size());
        codes_.resize(order_.size());
        const Eigen::Vector3f centre = (lo + hi) * 0.5f;
        const float half = (hi - lo).maxCoeff() * 0.5f;
        split(order_.data(), order_.data() + order_.size(), centre, half, input);
    }
    DataPoints out;
    out.features.resize(4, Eigen::Index(kept_.size()));
    if (input.hasNormals()) out.normals.resize(3, Eigen::Index(kept_.size()));
    if (input.hasObservationDirections()) out.observationDirections.resize(3, Eigen::Index(kept_.size()));
    for (std::size_t j = 0; j < kept_.size(); ++j) {
        const Eigen::Index i = kept_[j], c = Eigen::Index(j);
        out.features.col(c) = input.features.col(i);
        if (input.hasNormals()) out.normals.col(c) = input.normals.col(i);
        if (input.hasObservationDirections()) out.observationDirections.col(c) = input.observationDirections.col(i);
    }
    return out;
}

// [begin, end) holds point indices in increasing order; the children's ranges
// keep that order, so a leaf's first entry is its first point.
void OctreeGridFilter::split(std::uint32_t *begin, std::uint32_t *end, const Eigen::Vector3f &centre, float half,
                             const DataPoints &input) {
    const std::size_t n = std::size_t(end - begin);
    if (n == 0) return;
    if (n <= 1 || !(2.0f * half > maxSizeByNode_)) {
        kept_.push_back(*begin);
        return;
    }
    std::size_t counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Each point's child, worked out once for the count and the scatter; the
    // node's slice of codes_ matches its slice of order_.
    std::uint8_t *code = codes_.data() + (begin - order_.data());
    for (std::size_t k = 0; k < n; ++k) {
        const auto p = input.features.col(Eigen::Index(begin[k]));
        code[k] = std::uint8_t((p(0) > centre(0) ? 1 : 0) | (p(1) > centre(1) ? 2 : 0) | (p(2) > centre(2) ? 4 : 0));
        ++counts[code[k]];
    }
    std::size_t offsets[8];
    std::size_t sum = 0;
    for (int c = 0; c < 8; ++c) {
        offsets[c] = sum;
        sum += counts[c];
    }
    // The scratch region of this node is the same slice of scratch_ as the
    // node's slice of order_.
    std::uint32_t *tmp = scratch_.data() + (begin - order_.data());
    std::size_t fill[8];
    std::copy(offsets, offsets + 8, fill);
    for (std::size_t k = 0; k < n; ++k) tmp[fill[code[k]]++] = begin[k];
    std::copy(tmp, tmp + n, begin);
    const float quarter = half * 0.5f;
    for (int c = 0; c < 8; ++c) {
        if (counts[c] == 0) continue;
        Eigen::Vector3f sub;
        sub(0) = centre(0) + ((c & 1) ? quarter : -quarter);
        sub(1) = centre(1) + ((c & 2) ? quarter : -quarter);
        sub(2) = centre(2) + ((c & 4) ? quarter : -quarter);
        split(begin + offsets[c], begin + offsets[c] + counts[c], sub, quarter, input);
    }
}

// --- Normals --------------------------------------------------------------

Eigen::Vector3f pcaNormal(const Eigen::Ref<const Eigen::Matrix3Xf> &points, const std::vector<std::uint32_t> &indices) {
    if (indices.size() < 3) return Eigen::Vector3f::Zero();
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (std::uint32_t i : indices) mean += points.col(Eigen::Index(i)).cast<double>();
    mean /= double(indices.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (std::uint32_t i : indices) {
        const Eigen::Vector3d d = points.col(Eigen::Index(i)).cast<double>() - mean;
        covariance.noalias() += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Vector3d lambda = solver.eigenvalues();  // ascending
    if (!(lambda(2) > 0.0) || !(lambda(1) > 1e-9 * lambda(2))) return Eigen::Vector3f::Zero();
    return solver.eigenvectors().col(0).cast<float>();
}

SurfaceNormalFilter::SurfaceNormalFilter(const Parameters &parameters)
    : knn_(int(readInt(parameters, "knn", 5, 3, 1 << 20))),
      maxDist_(float(readDouble(parameters, "maxDist", std::numeric_limits<float>::max(), 0.0,
                                std::numeric_limits<float>::max()))) {}

DataPoints SurfaceNormalFilter::filter(const DataPoints &input) {
    DataPoints out = input;
    out.normals.setZero(3, input.features.cols());
    tree_.build(input.features);
    const float limit = maxDist_ * maxDist_;
    for (Eigen::Index i = 0; i < input.features.cols(); ++i) {
        tree_.knn(input.features.col(i).head<3>(), std::size_t(knn_), indices_, distances_);
        std::size_t kept = 0;
        while (kept < indices_.size() && distances_[kept] <= limit) ++kept;
        indices_.resize(kept);
        out.normals.col(i) = pcaNormal(tree_.points(), indices_);
    }
    return out;
}

ObservationDirectionFilter::ObservationDirectionFilter(const Parameters &) {}

DataPoints ObservationDirectionFilter::filter(const DataPoints &input) {
    DataPoints out = input;
    out.observationDirections = -input.features.topRows<3>();
    return out;
}

OrientNormalsFilter::OrientNormalsFilter(const Parameters &) {}

DataPoints OrientNormalsFilter::filter(const DataPoints &input) {
    if (!input.hasNormals()) throw DescriptorError("OrientNormalsFilter: the cloud has no normals");
    if (!input.hasObservationDirections()) {
        throw DescriptorError("OrientNormalsFilter: the cloud has no observation directions");
    }
    DataPoints out = input;
    for (Eigen::Index i = 0; i < out.normals.cols(); ++i) {
        if (out.normals.col(i).dot(out.observationDirections.col(i)) < 0.0f) out.normals.col(i) *= -1.0f;
    }
    return out;
}

SpectralFilter::SpectralFilter(const Parameters &parameters)
    : normals_(Parameters{{"knn", toText(static_cast<long long>(kNeighbours))}, {"maxDist", toText(double(kRadius))}}) {
    for (const char *name : {"keepLabels", "keepLambdas", "keepTensors"}) {
        readInt(parameters, name, 0, 0, 0);
    }
}

DataPoints SpectralFilter::filter(const DataPoints &input) {
    if (input.size() < std::size_t(kNeighbours)) {
        DataPoints out = input;
        out.normals.resize(3, 0);
        return out;
    }
    DataPoints out = normals_.filter(input);
    for (Eigen::Index i = 0; i < out.normals.cols(); ++i) {
        if (out.normals.col(i).dot(out.features.col(i).head<3>()) > 0.0f) out.normals.col(i) *= -1.0f;
    }
    return out;
}

}  // namespace pm
