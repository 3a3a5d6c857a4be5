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
    DataPoints out;
    filterInto(input, count, out);
    return out;
}

void OctreeGridFilter::filterInto(const DataPoints &input, std::size_t count, DataPoints &out) {
    order_.clear();
    kept_.clear();
    const Eigen::Index n = std::min(Eigen::Index(count), input.features.cols());
    order_.resize(std::size_t(n));
    std::size_t finite = 0;
    // The box in plain locals (kept in registers, not a stack array).
    const float inf = std::numeric_limits<float>::infinity();
    float lx = inf, ly = inf, lz = inf, hx = -inf, hy = -inf, hz = -inf;
    for (Eigen::Index i = 0; i < n; ++i) {
        const float *p = input.features.col(i).data();
        const float x = p[0], y = p[1], z = p[2];
        if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) continue;
        order_[finite++] = std::uint32_t(i);
        lx = std::min(lx, x);
        ly = std::min(ly, y);
        lz = std::min(lz, z);
        hx = std::max(hx, x);
        hy = std::max(hy, y);
        hz = std::max(hz, z);
    }
    order_.resize(finite);
    if (!order_.empty()) {
        const Eigen::Vector3f lo(lx, ly, lz), hi(hx, hy, hz);
        const Eigen::Vector3f centre = (lo + hi) * 0.5f;
        const float half = (hi - lo).maxCoeff() * 0.5f;
        // The depth at which every cell is small enough to be a leaf.
        int depth = 0;
        for (float h = half; depth <= kMaxKeyDepth && 2.0f * h > maxSizeByNode_; h *= 0.5f) ++depth;
        if (depth <= kMaxKeyDepth) {
            keepByPaths(centre, half, depth, input);
        } else {
            scratch_.resize(order_.size());
            codes_.resize(order_.size());
            split(order_.data(), order_.data() + order_.size(), centre, half, input);
        }
    }
    const std::size_t m = kept_.size();
    const bool normals = input.hasNormals(), directions = input.hasObservationDirections();
    out.features.resize(4, Eigen::Index(m));
    out.normals.resize(3, normals ? Eigen::Index(m) : 0);
    out.observationDirections.resize(3, directions ? Eigen::Index(m) : 0);
    for (std::size_t j = 0; j < m; ++j) {
        const Eigen::Index i = kept_[j], c = Eigen::Index(j);
        out.features.col(c) = input.features.col(i);
        if (normals) out.normals.col(c) = input.normals.col(i);
        if (directions) out.observationDirections.col(c) = input.observationDirections.col(i);
    }
}

// The recursion below keeps the first point of each leaf, leaves in depth-
// first order. A leaf is a cell at `depth` (where cells become small enough)
// or a cell of one point above it, which is then alone in its cell at `depth`
// too: so the kept points are the first of each occupied cell at `depth`, in
// the order of the cells' paths from the root (child codes, 3 bits a level,
// the root's first). The paths come from the same comparisons with the same
// centres as the recursion's; a stable radix sort of the paths of the points
// (in input order) puts each cell's first point first.
void OctreeGridFilter::keepByPaths(const Eigen::Vector3f &centre, float half, int depth, const DataPoints &input) {
    const std::size_t m = order_.size();
    keyed_.resize(m);
    keyedScratch_.resize(m);
    // The cells' half sizes level by level, as the recursion halves them.
    float quarters[kMaxKeyDepth];
    for (int level = 0; level < depth; ++level) quarters[level] = (level ? quarters[level - 1] : half) * 0.5f;
    // Least significant digit first over the path bits (stable, so that the
    // points of a cell stay in input order); the digits' counts are taken
    // as the paths are worked out.
    const int bits = 3 * depth;
    const int passes = (bits + 10) / 11;
    const int width = passes ? (bits + passes - 1) / passes : 0;
    const std::uint32_t mask = (std::uint32_t(1) << width) - 1;
    counts_.assign(std::size_t(3) << width, 0);
    std::uint32_t *counts0 = counts_.data(), *counts1 = counts0 + (std::size_t(1) << width),
                  *counts2 = counts1 + (std::size_t(1) << width);
    std::uint64_t *keyed = keyed_.data();
    // Blocks of points side by side, so that the levels' comparisons and
    // centre updates run as vector selects rather than branches.
    constexpr std::size_t kBlock = 8;
    for (std::size_t base = 0; base < m; base += kBlock) {
        const std::size_t count = std::min(kBlock, m - base);
        float x[kBlock], y[kBlock], z[kBlock], cx[kBlock], cy[kBlock], cz[kBlock];
        std::uint32_t path[kBlock];  // at most 3 x kMaxKeyDepth = 30 bits
        for (std::size_t j = 0; j < kBlock; ++j) {
            const auto p = input.features.col(Eigen::Index(order_[base + std::min(j, count - 1)]));
            x[j] = p(0);
            y[j] = p(1);
            z[j] = p(2);
            cx[j] = centre(0);
            cy[j] = centre(1);
            cz[j] = centre(2);
            path[j] = 0;
        }
        for (int level = 0; level < depth; ++level) {
            const float q = quarters[level];
            for (std::size_t j = 0; j < kBlock; ++j) {
                const bool bx = x[j] > cx[j], by = y[j] > cy[j], bz = z[j] > cz[j];
                path[j] = (path[j] << 3) | std::uint32_t(bx) | (std::uint32_t(by) << 1) | (std::uint32_t(bz) << 2);
                cx[j] += bx ? q : -q;
                cy[j] += by ? q : -q;
                cz[j] += bz ? q : -q;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t pj = path[j];
            keyed[base + j] = (std::uint64_t(pj) << 32) | order_[base + j];
            ++counts0[pj & mask];
            ++counts1[(pj >> width) & mask];
            ++counts2[(pj >> (2 * width)) & mask];
        }
    }
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = 32 + pass * width;
        std::uint32_t *counts = counts_.data() + (std::size_t(pass) << width);
        if (counts[(keyed_[0] >> shift) & mask] == m) continue;  // one digit for all: already in order
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d <= mask; ++d) {
            const std::uint32_t here = counts[d];
            counts[d] = sum;
            sum += here;
        }
        const std::uint64_t *from = keyed_.data();
        std::uint64_t *to = keyedScratch_.data();
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t e = from[k];
            to[counts[(e >> shift) & mask]++] = e;
        }
        keyed_.swap(keyedScratch_);
    }
    kept_.resize(m);
    const std::uint64_t *sorted = keyed_.data();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < m; ++k) {
        if (k == 0 || (sorted[k] >> 32) != (sorted[k - 1] >> 32)) kept_[kept++] = std::uint32_t(sorted[k]);
    }
    kept_.resize(kept);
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
