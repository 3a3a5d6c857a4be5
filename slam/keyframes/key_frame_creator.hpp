#ifndef LUMORIX_SLAM_KEY_FRAME_CREATOR_HPP
#define LUMORIX_SLAM_KEY_FRAME_CREATOR_HPP

// Turns one SLAM input into the pending key frame of the map: id, time, frame
// number, the VIO pose corrected into map coordinates, the odometry link to the
// newest stored key frame (relative pose and summed uncertainty from the pose
// trail), the cameras of the frame set, the map points of the odometry's stereo
// tracks (a track keeps its map point from key frame to key frame by its id)
// and, through the map-point creator, the ORB map points.
//
// It also keeps the correction from VIO to map coordinates: a rotation about
// the vertical and a translation, refreshed from each optimised key frame.
//
// Single-threaded; the per-call lists and the track tables are reused, so a
// key frame allocates only for its new map records.

#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "slam/records/slam.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/transform.hpp"

namespace slam {

class DebugPublisher;
class Map;

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator() = default;

    /// Builds the pending key frame of `input` in `map`. `detached`: the
    /// pipeline is not tracking against the map, so the key frame gets no
    /// previous key frame, no odometry link and no local-map search. Warns
    /// "missing key frame in pose trail, skipping VIO constraint" (and makes no
    /// link) when the trail lacks the previous input's frame; the first input
    /// on a map that already holds key frames (a loaded map) makes no link
    /// and no warning. The pose trail must not be empty.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool detached) = 0;
    /// Forgets the relative pose and uncertainty gathered for the input; 0.
    virtual int endFrame() = 0;
    /// The next key-frame id, after a map load: fatal x:109 for id <= 0,
    /// x:110 for an id below the current next id.
    virtual void setNextKeyFrameId(int id) = 0;
    /// Refreshes the VIO-to-map correction from the newest key frame's
    /// optimised pose: a pure yaw rotation (the VIO's roll and pitch stay) and
    /// the translation that puts that key frame at its map pose, taken whole
    /// with `referenceReset`, else blended in by referenceSmoothing.
    virtual void updateReferencePose(const util::SE3 &keyFrameMapPose, bool referenceReset) = 0;
    /// False.
    virtual bool hasDebugOutput() const = 0;
    /// The stereo track whose map point this is, -1 when none.
    virtual int trackIdForMapPoint(int mapPointId) const = 0;

    /// `nextMapPointId` (shared with the map-point creator), `parameters` and
    /// `debug` (may be null) must outlive the object.
    static std::unique_ptr<KeyFrameCreator> create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                                                   const odometry::Parameters &parameters, DebugPublisher *debug);
};

/// Re-poses the whole map about the oldest key frame's position so that the
/// newest key frame's map orientation equals its VIO orientation. False (map
/// untouched) without stored key frames or when the rotation is below
/// `minAngleDegrees`.
bool alignMapToVio(Map &map, bool useNewestKeyFrame, float minAngleDegrees);

/// T * pose for every stored key frame and T * position for every stored map point.
void transformMap(Map &map, const util::SE3 &T);

}  // namespace slam

#endif
