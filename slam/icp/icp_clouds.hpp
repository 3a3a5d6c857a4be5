#ifndef LUMORIX_SLAM_ICP_ICP_CLOUDS_HPP
#define LUMORIX_SLAM_ICP_ICP_CLOUDS_HPP

// The registration's modules and its cloud assembly: key-frame clouds
// converted to the chain's point sets (with normals checked, completed or
// estimated, and downsampled), cached by key-frame id, merged along the
// odometry links and placed in the map frame.
//
// Not thread-safe: owned by one registration object.

#include <cstddef>
#include <map>
#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "slam/icp/matcher/filters.hpp"
#include "slam/icp/matcher/icp.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace slam {

/// The modules of one registration object, created from the SLAM parameters
/// in a fixed order (each number through its six-digit text). Absent
/// modules are null. Throws pm::ParameterError for a value out of range.
struct IcpModules {
    explicit IcpModules(const odometry::SlamParameters &parameters);

    std::shared_ptr<pm::OctreeGridFilter> octree;              // node size >= 0.001
    std::shared_ptr<pm::SpectralFilter> spectral;              // icpSpectralFilter
    std::shared_ptr<pm::KDTreeMatcher> matcher;
    std::shared_ptr<pm::TrimmedDistOutlierFilter> trim;
    std::shared_ptr<pm::SurfaceNormalOutlierFilter> normalAngle;  // max angle > 0
    std::shared_ptr<pm::ErrorMinimizer> minimizer4Dof;         // point to plane only
    std::shared_ptr<pm::ErrorMinimizer> minimizer6Dof;
    std::shared_ptr<pm::CounterTransformationChecker> counter;
    std::shared_ptr<pm::DifferentialTransformationChecker> differential;
    std::shared_ptr<pm::BoundTransformationChecker> bound;
    std::shared_ptr<pm::PerformanceInspector> inspector;        // icpPerformanceStats
    std::shared_ptr<pm::RigidTransformation> rigid;
    std::shared_ptr<pm::SurfaceNormalFilter> surfaceNormals;    // normal estimation
    std::shared_ptr<pm::ObservationDirectionFilter> observationDirections;
    std::shared_ptr<pm::OrientNormalsFilter> orientNormals;
};

/// Keeps the points whose normal has a component other than 0 (NaN counts as
/// other), in order. A cloud without normals is the fatal check
/// "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.".
void removePointsWithoutNormals(pm::DataPoints &cloud);

class IcpClouds {
public:
    using Cache = std::map<int, pm::DataPoints>;

    IcpClouds(const odometry::SlamParameters &parameters, const IcpModules &modules, MapSearch *mapSearch);

    /// The cloud as the chain's point set in key-frame coordinates:
    /// non-finite points dropped; normals copied, estimated or checked as
    /// configured, then downsampled. Missing or partial normals where they
    /// are needed are fatal.
    pm::DataPoints toDataPoints(const util::PointCloud &cloud);
    /// Octree subsampling when configured.
    void downsample(pm::DataPoints &cloud);
    /// Places the cloud by the pose (a non-rigid matrix is projected onto a
    /// rotation with a warning); false with a warning when that fails, the
    /// cloud unchanged.
    bool applyTransformation(pm::DataPoints &cloud, const util::SE3 &pose);
    /// The key frame's own cloud (from the cache) placed by the pose; empty
    /// without a cloud or when placing fails.
    pm::DataPoints cachedCloud(const KeyFrame &keyFrame, const util::SE3 &pose);
    /// The key frame and up to count - 1 predecessors along the odometry
    /// links, in the key frame's coordinates, downsampled and placed by the
    /// pose. Empty when placing fails. The map is read only for count > 1.
    pm::DataPoints buildCloud(const KeyFrame &keyFrame, const util::SE3 &pose, std::size_t count, const Map *map);
    /// The key frame with up to ceil(count / 2) predecessors and as many
    /// successors, placed by the pose. Empty when placing fails.
    pm::DataPoints buildCenteredCloud(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map,
                                      std::size_t count);
    /// The same three into `out`, reusing its storage.
    void cachedCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, pm::DataPoints &out);
    void buildCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, std::size_t count, const Map *map,
                        pm::DataPoints &out);
    void buildCenteredCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map, std::size_t count,
                                pm::DataPoints &out);

    const Cache &cache() const { return cache_; }

private:
    /// The placement matrix of a pose: projected onto a rotation with a
    /// warning when not rigid; false with a warning when that fails.
    bool placement(const util::SE3 &pose, Eigen::Matrix4f &m) const;
    /// The key frame's converted cloud (cached when configured); null
    /// without a point cloud. Valid until the next conversion.
    const pm::DataPoints *converted(const KeyFrame &keyFrame);
    // Merging: the key frame's own cloud, then pieces placed in its
    // coordinates, gathered in a grow-only buffer and copied out (downsampled)
    // once. A descriptor survives when every non-empty piece carries it.
    void beginMerge(const KeyFrame &keyFrame);
    void mergePiece(const pm::DataPoints &piece, const Eigen::Matrix4f &m);
    void mergePlaced(const KeyFrame &keyFrame, const util::SE3 &pose);
    void finishMerge(bool downsampled, pm::DataPoints &out);
    void walkBack(const KeyFrame &keyFrame, std::size_t count, const Map &map);

    const odometry::SlamParameters &p_;
    const IcpModules &modules_;
    MapSearch *mapSearch_;
    Cache cache_;
    pm::DataPoints uncached_;
    pm::DataPoints merged_;
    std::size_t mergedCount_ = 0;
    bool mergedStarted_ = false, mergedNormals_ = false, mergedDirections_ = false;
};

/// True when every diagonal entry a of the pose's matrix has
/// |a - 1| <= 1e-12 min(|a|, 1) and every other entry |a| <= 1e-12.
bool isIdentity(const util::SE3 &pose);

}  // namespace slam

#endif
