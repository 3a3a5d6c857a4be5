#ifndef LUMORIX_SLAM_ICP_MATCHER_FILTERS_HPP
#define LUMORIX_SLAM_ICP_MATCHER_FILTERS_HPP

// Point-set filters: each takes a cloud and returns the filtered cloud.
// Modules are configured once from their parameter map (parameters.hpp) and
// keep working buffers between calls; one call at a time per instance.

#include <cstdint>
#include <vector>

#include "slam/icp/matcher/data_points.hpp"
#include "slam/icp/matcher/kd_tree.hpp"
#include "slam/icp/matcher/parameters.hpp"

namespace pm {

class DataPointsFilter {
public:
    virtual ~DataPointsFilter() = default;
    virtual DataPoints filter(const DataPoints &input) = 0;
};

/// Octree subsampling. The root cell is centred on the bounding box of the
/// finite points with half the largest extent as half-size; a cell is a leaf
/// when its size (2 x half) is at most "maxSizeByNode" or it holds at most one
/// point. A point goes to child a (0..7) whose bit i is set when its
/// coordinate i is greater than the cell centre's. Leaves are visited depth
/// first, children 0..7; each keeps its first point in input order,
/// descriptors included. Non-finite points are dropped.
/// Parameters: "maxSizeByNode" (metres, >= 0, default 0.1), "buildParallel"
/// (0 or 1; the build is single-threaded either way).
class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(const Parameters &parameters);
    DataPoints filter(const DataPoints &input) override;
    /// The same on the first `count` points of input only.
    DataPoints filter(const DataPoints &input, std::size_t count);
    /// The same into `out` (which may not alias input), reusing its storage.
    void filterInto(const DataPoints &input, std::size_t count, DataPoints &out);
    float maxSizeByNode() const { return maxSizeByNode_; }

    /// Trees up to this depth (1024 leaves across) are cut by sorting the
    /// points' cell paths; deeper ones (a node size tiny beside the extent)
    /// by recursion.
    static constexpr int kMaxKeyDepth = 10;

private:
    void keepByPaths(const Eigen::Vector3f &centre, float half, int depth, const DataPoints &input);
    void split(std::uint32_t *begin, std::uint32_t *end, const Eigen::Vector3f &centre, float half,
               const DataPoints &input);

    float maxSizeByNode_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint32_t> scratch_;
    std::vector<std::uint8_t> codes_;
    std::vector<std::uint32_t> kept_;
    // Cell path (high 32 bits) and point index (low 32 bits) of each point.
    std::vector<std::uint64_t> keyed_, keyedScratch_;
    std::vector<std::uint32_t> counts_;
};

/// Surface normals by principal-component analysis of up to "knn" nearest
/// points (the point itself included) within "maxDist": the direction of the
/// smallest spread. Zero when fewer than three neighbours qualify or they
/// span less than a plane. Not oriented. Parameters: "knn" (>= 3, default 5),
/// "maxDist" (metres, >= 0, default infinite).
class SurfaceNormalFilter : public DataPointsFilter {
public:
    explicit SurfaceNormalFilter(const Parameters &parameters);
    DataPoints filter(const DataPoints &input) override;

private:
    int knn_;
    float maxDist_;
    KdTree tree_;
    std::vector<std::uint32_t> indices_;
    std::vector<float> distances_;
};

/// Adds the observation directions: from each point towards the sensor at
/// the origin.
class ObservationDirectionFilter : public DataPointsFilter {
public:
    explicit ObservationDirectionFilter(const Parameters &parameters);
    DataPoints filter(const DataPoints &input) override;
};

/// Flips each normal that points away from its observation direction, so that
/// normals face the sensor. Needs normals and observation directions
/// (DescriptorError otherwise).
class OrientNormalsFilter : public DataPointsFilter {
public:
    explicit OrientNormalsFilter(const Parameters &parameters);
    DataPoints filter(const DataPoints &input) override;
};

/// Spectral analysis of the local structure tensor: every point is kept and
/// gets the normal of its 50 nearest points within 0.4 m (as
/// SurfaceNormalFilter, oriented towards the sensor). A cloud of fewer than 50
/// points comes back unchanged and without normals. Parameters: "keepLabels",
/// "keepLambdas", "keepTensors" (0 only: nothing else is kept).
class SpectralFilter : public DataPointsFilter {
public:
    explicit SpectralFilter(const Parameters &parameters);
    DataPoints filter(const DataPoints &input) override;

    static constexpr int kNeighbours = 50;
    static constexpr float kRadius = 0.4f;

private:
    SurfaceNormalFilter normals_;
};

/// The normal of the points `indices` of `points` (see SurfaceNormalFilter).
Eigen::Vector3f pcaNormal(const Eigen::Ref<const Eigen::Matrix3Xf> &points, const std::vector<std::uint32_t> &indices);

}  // namespace pm

#endif
