#ifndef LUMORIX_SLAM_MAP_POINT_CREATOR_HPP
#define LUMORIX_SLAM_MAP_POINT_CREATOR_HPP

// ORB map points of a new key frame, made right after the key-frame creator
// has added the stereo-track points: ORB key points of the primary camera are
// triangulated across the stereo pair (or from the depth image), or, with a
// single camera, against the key points of the previous key frame. Key points
// outside the stereo overlap can be matched to nearby map points, stereo-track
// points can take the descriptors of the ORB key point at their pixel, and the
// new key frame's single-view points are re-associated with older map points
// by a reprojection search over the local map.
//
// Single-threaded; every list is a member reused from call to call.

#include <cstddef>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "util/transform.hpp"

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

using TrackMap = absl::flat_hash_map<int, int>;

class MapPointCreator {
public:
    virtual ~MapPointCreator() = default;

    /// Detects ORB key points on frame 0's image and makes map points of the
    /// new key frame from them; returns the number made by triangulation and
    /// overlap matching. `stereoTracks` (may be null) with `trackToMapPoint`
    /// names the stereo-track points that may take ORB descriptors;
    /// `relativePose` is the previous key frame's VIO pose seen from the new
    /// one (identity when unknown). With `searchLocalMap` the key frame's
    /// single-view points (those not in `mapPointToTrack`) are then
    /// re-associated with the local map (merged into the old point with
    /// `mergeOnReprojection`, else replaced by it). Nothing happens without an
    /// ORB detector (orbFeatureCount 0, or descriptor-selecting frame sets).
    virtual std::size_t createMapPoints(Map &map, KeyFrame &newKeyFrame, const tracker::FrameSet &frameSet,
                                        const std::vector<tracker::Feature> *stereoTracks,
                                        const Camera &primaryCamera, float focalLength, int secondCameraId,
                                        const TrackMap &trackToMapPoint, const TrackMap &mapPointToTrack,
                                        bool searchLocalMap, const util::SE3 &relativePose,
                                        bool mergeOnReprojection) = 0;

    /// False: no debug output of its own.
    virtual bool hasDebugOutput() const = 0;

    /// Re-associates the key frame's points seen by fewer than 2 key frames
    /// (skipping those in `excluded` when `skipExcluded`) with the map points
    /// of `reference`'s neighbourhood (`reference` null: the key frame's
    /// previous, else the key frame). A match either merges the old point into
    /// the new one (`merge`: the new point takes the old position and every
    /// observer of the old point) or moves the key frame's observation onto the
    /// old point. Returns the number of re-associations.
    virtual std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
                                                     const tracker::FrameSet &frameSet, const TrackMap &excluded,
                                                     const Camera &primaryCamera, bool skipExcluded,
                                                     bool merge) = 0;

    /// `nextMapPointId`, `parameters` and `debug` (may be null) must outlive
    /// the object. The detector and the triangulator are built here from the
    /// first frame set.
    static std::unique_ptr<MapPointCreator> create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                                                   const odometry::Parameters &parameters, DebugPublisher *debug);
};

}  // namespace slam

#endif
