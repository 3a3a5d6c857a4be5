#ifndef LUMORIX_REPLAY_OUTPUT_FRAMES_HPP
#define LUMORIX_REPLAY_OUTPUT_FRAMES_HPP

// The frames the replay's extended output callback receives with each
// output: copies of the images of the processed frame set of the output's
// tag, and the colour video's frame with the colour camera's pose.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lumorix/camera.hpp"
#include "lumorix/frame.hpp"
#include "lumorix/vio_output.hpp"
#include "replay/internal_replay.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
class Undistorter;
}  // namespace tracker
namespace util {
class Bitmap;
template <class T>
class Allocator;
}  // namespace util

namespace replay {

class RecordDispatch;
class VideoInput;

class OutputFrames {
public:
    /// `dispatch` says which images of a frame set came from depth records.
    OutputFrames(const odometry::Parameters &parameters, const RecordDispatch &dispatch);
    ~OutputFrames();

    /// The colour camera of the recording's calibration, for the colour
    /// video's frames (without one they carry camera 0's pose and no camera).
    void setColorCamera(const AuxiliaryCamera &camera);

    /// Keeps copies of a processed frame set's images until the output of its
    /// tag (the session's frame-set callback).
    void collect(const tracker::FrameSet &frameSet);

    /// The frames of `output`: the colour video's frame first when there is a
    /// colour video, then those collected for its tag.
    void framesOf(const lumorix::VioOutput &output, VideoInput *colorVideo,
                  std::vector<std::shared_ptr<const lumorix::Frame>> &out);

private:
    struct CollectedFrame {
        int index;
        int poseIndex;
        std::shared_ptr<util::Bitmap> image;
    };
    struct Collected {
        int tag = 0;
        std::vector<CollectedFrame> frames;
    };

    lumorix::CameraPose cameraPoseOf(const lumorix::VioOutput &output, int index);
    std::shared_ptr<const lumorix::Frame> colorFrame(const lumorix::VioOutput &output, VideoInput &colorVideo);
    void appendFrameSetFrames(const lumorix::VioOutput &output,
                              std::vector<std::shared_ptr<const lumorix::Frame>> &out);
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &source);

    const odometry::Parameters &parameters_;
    const RecordDispatch &dispatch_;

    std::shared_ptr<const lumorix::Camera> colorCamera_;
    std::shared_ptr<const tracker::Camera> colorTrackerCamera_;
    int colorModel_ = 0;
    lumorix::Matrix4d rgbToPrimary_;
    std::unique_ptr<tracker::Undistorter> undistorter_;
    std::shared_ptr<const lumorix::Camera> undistortedCamera_;
    int colorFrameCounter_ = 1;
    bool poseFallbackWarned_ = false;

    std::mutex frameSetMutex_;
    std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> copyPools_;
    // The images of a processed frame set, copied when it was handed over
    // (the session reuses its buffers), waiting for the output of its tag.
    std::deque<Collected> frameSets_;
    bool copyPoolWarned_ = false;
    std::vector<tracker::Frame *> effectiveFrames_;
};

}  // namespace replay

#endif
