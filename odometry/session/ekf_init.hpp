#ifndef LUMORIX_ODOMETRY_EKF_INIT_HPP
#define LUMORIX_ODOMETRY_EKF_INIT_HPP

// Stereo initialisation of the filter: pins the filter's pose during the first
// frames of a stereo (or depth) session, before the visual update takes over.
//
// The stereo points of one frame are anchored in the world with the filter's
// pose of that frame. Each following frame finds its camera pose against the
// anchored points by perspective-n-point and corrects the filter's position
// and orientation with a tiny variance. The correction carries the measured
// camera motion since the anchor frame onto the filter's present estimate of
// the anchor frame's pose (F = P·A·E), so it does not depend on how far the
// filter's world frame moved since anchoring.
//
// Used by the one thread that processes the session's samples.

#include <memory>
#include <vector>

#include "tracker/records/feature.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class EKF;
class TrackStore;
struct DebugAPI;
struct Parameters;

class EkfInit {
public:
    /// Null unless `stereoInitialization` is set. Fatal "EkfInit requires
    /// -useStereo." when `useStereo` is off. `parameters` must outlive the object.
    static std::unique_ptr<EkfInit> build(const Parameters &parameters);

    virtual ~EkfInit() = default;

    /// Stores the debug object (null disconnects); its hooks receive the
    /// matched world points and the measured world-from-camera pose.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    /// True after cameraTrailLength / 2 successful corrections, or from the
    /// first step on when the rig has no overlapping camera pair.
    virtual bool isDone() const = 0;

    /// Frame number of the anchored frame, -1 while collecting.
    virtual int anchorFrameNumber() const = 0;

    /// One processed frame, after the track intake filled the store's newest
    /// frame. `camera` is frames[0]'s camera model, `tracks` the tracker's
    /// features of the frame. While collecting, anchors the newest frame's
    /// stereo points of camera 0 when there are at least 20; while anchored,
    /// corrects the filter. Returns true when the filter was corrected, or
    /// when the initialisation gives up at once for want of a stereo pair.
    virtual bool step(EKF &ekf, TrackStore &store, const tracker::Camera &camera,
                      const std::vector<tracker::Feature> &tracks, const std::vector<tracker::Frame *> &frames,
                      const tracker::FrameSet &frameSet) = 0;
};

}  // namespace odometry

#endif
