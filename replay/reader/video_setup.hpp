#ifndef LUMORIX_REPLAY_VIDEO_SETUP_HPP
#define LUMORIX_REPLAY_VIDEO_SETUP_HPP

// The replay's video setup: which camera videos of a recording folder are
// decoded, at which output size (and so by which factor the camera
// intrinsics scale), with which frame step, and the optional colour video
// "rgb_video.mp4".

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "replay/reader/input_filter.hpp"
#include "replay/reader/video_input.hpp"

struct CommandLineParameters;

namespace replay {

struct CameraVideoInfo {
    int outputWidth = 0;
    int outputHeight = 0;
    int videoWidth = 0;
    int videoHeight = 0;
    /// Output width over video width; 1.0 when frames are not scaled.
    double scale = 1.0;
};

struct ReplayVideoSetup {
    /// Use every n-th frame; -1 when not set.
    int frameStep = -1;
    /// By camera index.
    std::map<int, CameraVideoInfo> cameras;
    std::map<int, std::unique_ptr<VideoInput>> videos;
};

/// Opens the video inputs of the recording folder read by `input`.
///
/// The cameras are every camera with a video when `useStereo` is set, else
/// camera 0 alone (none when camera 0 has no video); they go to
/// `cameraIndices`. Frames are scaled to `targetFrameWidthUpsample` (up or
/// down) or `targetFrameWidth` (down only), per camera or one width for all.
/// The frame step is the `frameStep` setting when above 1, else the recording's
/// frame rate over the target `frameRate`, rounded. With `videoPreload`,
/// camera frames 0 up to `maxFrames` times the frame step setting are decoded
/// now. An "rgb_video.mp4" in the folder goes to `colorVideo` (preloaded up to
/// `maxFrames`).
///
/// Throws std::runtime_error when a video cannot be opened.
std::unique_ptr<ReplayVideoSetup> setupVideoInputs(const std::string &folder, bool allowFfmpeg,
                                                   const CommandLineParameters &parameters,
                                                   odometry::InputI &input, std::vector<int> &cameraIndices,
                                                   std::unique_ptr<VideoInput> &colorVideo);

/// The scale of a camera's frames: the upsampling width over the video width
/// when positive, else the target width over it but at most 1, else 1.
double frameScale(int videoWidth, int targetWidth, int upsampleWidth);

/// The frame step from the settings and the recording's frame rate (0 or
/// negative when unknown); -1 when none applies.
int frameStepOf(int frameStepSetting, double targetFrameRate, double frameRate);

}  // namespace replay

#endif
