#ifndef LUMORIX_SLAM_MAP_SEARCH_HPP
#define LUMORIX_SLAM_MAP_SEARCH_HPP

// Neighbourhood queries over a slam::Map: which key frames share map points
// with a key frame (its covisible neighbours), which map points those
// neighbours see, which key frames follow a key frame and which key frame with
// a point cloud lies nearest; also the map's full consistency check. An
// instance keeps a workspace that each call empties and reuses, so the
// queries do not allocate once warm (findNextKeyFrames returns a new vector).
// One call at a time per instance; the map must not change during a call. The
// queries only read.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map/map.hpp"

namespace slam {

class MapSearch {
public:
    using Callback = std::function<void(int)>;

    static std::unique_ptr<MapSearch> create();
    virtual ~MapSearch();

    /// Calls callback(id) once for every other key frame (the pending one
    /// counts like any other observer) that shares at least minShared map
    /// points with keyFrame, in ascending id. Shared points are counted through
    /// keyFrame's map-point list and each point's observer set, so only key
    /// frames that share at least one point are reported, whatever minShared.
    virtual void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame, const Callback &callback,
                                       int minShared) = 0;

    /// Calls callback(id) once for each map point seen by a stored neighbour of
    /// keyFrame (neighbours as above; a neighbour that is only pending is
    /// skipped): neighbours in ascending id, each one's points in its list
    /// order. keyFrame's own points are reported only with includeOwn.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, const Callback &callback,
                                             bool includeOwn, int minShared) = 0;

    /// Verifies the links between key frames, map points and observations and
    /// ends the process ("Lumorix ERROR: x:<n>") on the first violation:
    ///  - stored key frames, ascending: table key = id (x:76); each listed map
    ///    point exists (x:78) with its observation (x:79); every map point of a
    ///    second neighbour (includeOwn, minShared 1) exists (x:83); with a
    ///    previous key frame: smaller id (x:87), time not later than its own
    ///    (x:88), it is the stored key frame of that id (x:90), this is not the
    ///    first key frame (x:92), it is the stored key frame just before (x:95);
    ///    a key frame without one starts a chain of its own (relocalisation
    ///    makes such key frames after the first, pending and then stored);
    ///  - the pending key frame: listed map points exist (x:103) with their
    ///    observations (x:104); its previous is the stored key frame of that id
    ///    (x:108) and the last one (x:109);
    ///  - stored map points, ascending: table key = id (x:116); every observer
    ///    is a stored or the pending key frame (x:120) that lists the point
    ///    exactly once (x:125 a second listing, x:130 none), and the lookup by
    ///    id gives this very record (x:127).
    virtual void fullConsistencyCheck(const Map &map) = 0;

    /// The stored key frames (never the pending one) whose id is greater than
    /// keyFrame's, in ascending id, at most maxCount of them.
    virtual std::vector<const KeyFrame *> findNextKeyFrames(const Map &map, const KeyFrame &keyFrame,
                                                            std::size_t maxCount) = 0;

    /// Among keyFrameIds (pending included; keyFrame itself and key frames
    /// without a cloud skipped), the key frame whose cloud centroid, placed by
    /// its map pose, lies nearest to keyFrame's and closer than radius (a key
    /// frame exactly at radius is not returned; ties keep the earlier id in
    /// the list). Null when none, for an empty list, a negative radius or a
    /// keyFrame without a cloud; an id that names no key frame throws
    /// std::out_of_range.
    virtual const KeyFrame *findNearestKeyFrameWithPointCloud(const Map &map, const std::vector<int> &keyFrameIds,
                                                              const KeyFrame &keyFrame, float radius) = 0;
};

}  // namespace slam

#endif
