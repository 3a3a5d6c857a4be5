#ifndef LUMORIX_SLAM_REPROJECTION_SEARCH_HPP
#define LUMORIX_SLAM_REPROJECTION_SEARCH_HPP

// Matches the key points of a key frame to candidate map points of the map by
// projecting the candidates with a known pose for the key frame.
//
// Each candidate becomes a unit bearing in the camera, placed on a grid over the
// stereographic square (u, v) = ((x / (z + 1) + 1) / 2, (y / (z + 1) + 1) / 2),
// 0 <= u, v < 1. Each key point's ray looks up the bearings in the grid cells
// around it; those within reprojectionSearchMaxAngle of the ray are compared by
// descriptor, and the smallest Hamming distance wins when it is at most
// descriptorMatchMaxDistanceRatio of the descriptor's bits.
//
// One call at a time per object: the grid, the lists and the returned matches
// are reused, so steady use does not allocate.

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "tracker/records/descriptor_observation.hpp"

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct MapPoint;

/// One descriptor of a key point, as queried against the map. Consecutive
/// entries with the same mapPointId belong to one key point (one entry per
/// descriptor) and form one query.
struct KeyPointWithDescriptorObservation {
    /// Image pixel of the key point.
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
    /// Groups the entries of one key point (any value shared by the run).
    int mapPointId = -1;
    /// The descriptor, or null (a run whose first entry has none is skipped).
    const DescriptorObservation *descriptor = nullptr;
    /// Viewing direction and log-scaled distance of the descriptor; null when
    /// unknown (the scale and direction tests then pass).
    const DescriptorObservationBase *geometry = nullptr;
};

class ReprojectionSearch {
public:
    virtual ~ReprojectionSearch() = default;

    /// The matches of `keyPoints` among `candidates` (map-point ids; pending
    /// points included) seen from `keyFrame`'s map pose through `camera`:
    /// queryIdx = index of the first entry of the key point's run, trainIdx =
    /// map-point id, imgIdx -1, distance = bits. Candidates without descriptors
    /// or rejected by `filter` are skipped; an empty filter throws
    /// std::bad_function_call. With `unique` each key point and map point
    /// appears at most once (smaller distance first, earlier match on ties);
    /// otherwise all matches, sorted by distance. Valid until the next call.
    virtual const std::vector<cv::DMatch> &searchByReprojection(
        const Map &map, const KeyFrame &keyFrame, const Camera &camera, const std::vector<int> &candidates,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        const std::function<bool(const MapPoint &)> &filter, bool unique) = 0;

    virtual bool hasDebugOutput() const = 0;
    /// The image itself (shares the pixels).
    virtual cv::Mat debugImage(const cv::Mat &image) const = 0;

    /// `parameters` is read at creation only.
    static std::unique_ptr<ReprojectionSearch> create(const odometry::Parameters &parameters);
};

}  // namespace slam

#endif
