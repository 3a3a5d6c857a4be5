#ifndef LUMORIX_SLAM_MAP_MAINTENANCE_HPP
#define LUMORIX_SLAM_MAP_MAINTENANCE_HPP

// Keeping the SLAM map small and clean: culling of useless map points and of the
// oldest key frames, and merging of map points found twice.
//
// Single-threaded; the working sets are kept between calls.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters_fwd.hpp"

namespace slam {

class Map;
struct KeyFrame;

class MapCulling {
public:
    virtual ~MapCulling() = default;

    /// Removes the map points the key frame observes (pending included) that
    /// have fewer than 2 observers and no descriptors. Returns their number.
    virtual std::size_t cullMapPoints(Map &map, const KeyFrame &keyFrame) = 0;

    /// Past the protectedKeyFrames newest stored key frames: removes the next
    /// key frame's map points that have descriptors and fewer than
    /// minMapPointObservations observers; then, when maxKeyFrames is not 0 and
    /// exceeded, removes the oldest key frame. True when a key frame was removed
    /// (at most one per call).
    virtual bool cullKeyFrames(Map &map) = 0;

    /// `parameters` must outlive the object.
    static std::unique_ptr<MapCulling> create(const odometry::SlamParameters &parameters);
};

class Deduplicator {
public:
    /// Merges each duplicate map point (trainIdx) into the point kept in its
    /// place (queryIdx): key frames that saw only the duplicate now observe the
    /// kept point with the same observation; the duplicates are removed. A
    /// record whose ids are equal or whose duplicate no longer exists is
    /// skipped; a kept point that is itself a duplicate of an earlier record is
    /// replaced by the point that finally survives. Always true.
    virtual bool deduplicate(Map &map, const std::vector<cv::DMatch> &matches) = 0;
    virtual ~Deduplicator() = default;

    static std::unique_ptr<Deduplicator> create(const odometry::SlamParameters &parameters);
};

/// For a merge that keeps each record's queryIdx point: the kept point takes
/// the position of the point it replaces (trainIdx), where the map's better
/// estimate sits. Records whose ids are equal or whose points do not both
/// exist (pending included) are skipped; with `onlyPending`, so are kept
/// points already stored in the map.
void takeReplacedPositions(Map &map, const std::vector<cv::DMatch> &matches, bool onlyPending);

}  // namespace slam

#endif
