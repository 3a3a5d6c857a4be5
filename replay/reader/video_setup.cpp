/*
 * Opens the camera videos of a recording and its optional colour video, and settles frame step and
 * output sizes. setupVideoInputs fills cameraIndices first, builds one VideoInput for each index,
 * then asks for the frame rate and at last for the sizes. For each camera the output size is set
 * before preload() runs. frameScale and frameStepOf hold the number rules and touch no video.
 */
#include "replay/reader/video_setup.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "parameters/command_line_parameters.hpp"
#include "util/file.hpp"

namespace replay {
namespace {

// An empty list gives -1, which frameScale takes as no width. A camera past the end gets the first
// entry: {640} gives camera 1 a width of 640, {640, 160} gives it 160.
int perCamera(const std::vector<int> &values, int camera) {
    if (values.empty()) return -1;
    return std::size_t(camera) < values.size() ? values[std::size_t(camera)] : values.front();
}

}  // namespace

double frameScale(int videoWidth, int targetWidth, int upsampleWidth) {
    if (videoWidth <= 0) return 1.0;
    // Tested before the target width and not capped, so 640 over a 320 wide video gives 2.0.
    if (upsampleWidth > 0) return double(upsampleWidth) / videoWidth;
    if (targetWidth > 0) return std::min(1.0, double(targetWidth) / videoWidth);
    return 1.0;
}

int frameStepOf(int frameStepSetting, double targetFrameRate, double frameRate) {
    // A setting of 1 falls through to the rate rule: at 60 fps with a target of 30 the step is
    // then 2.
    if (frameStepSetting > 1) return frameStepSetting;
    if (targetFrameRate > 0.0 && frameRate > 0.0) {
        // A target above the recording's rate would round to 0, as 60 / 200 does, hence the floor
        // of 1.
        return std::max(1, int(std::round(frameRate / targetFrameRate)));
    }
    return -1;
}

std::unique_ptr<ReplayVideoSetup> setupVideoInputs(const std::string &folder, bool allowFfmpeg,
                                                   const CommandLineParameters &parameters,
                                                   odometry::InputI &input, std::vector<int> &cameraIndices,
                                                   std::unique_ptr<VideoInput> &colorVideo) {
    auto setup = std::make_unique<ReplayVideoSetup>();
    const odometry::TrackerParameters &tracker = parameters.parameters.tracker;
    const int maxFrames = parameters.options.maxFrames;
    const int preloadLimit = maxFrames > 0 && tracker.frameStep > 0 ? maxFrames * tracker.frameStep : maxFrames;

    const int videoCount = input.videoCount();
    cameraIndices.clear();
    if (videoCount >= 1) {
        if (tracker.useStereo) {
            for (int i = 0; i < videoCount; ++i) cameraIndices.push_back(i);
        } else {
            cameraIndices.push_back(0);
        }
    }

    for (int camera : cameraIndices) {
        VideoInputOptions options;
        options.path = input.videoPath(camera, &options.isImageFolder);
        options.grayscale = tracker.convertVideoToGray;
        options.readAhead = tracker.videoReadAhead;
        options.filter = tracker.videoFilter;
        options.preload = tracker.videoPreload;
        options.allowFfmpeg = allowFfmpeg;
        options.preloadLimit = preloadLimit;
        setup->videos[camera] = VideoInput::build(options);
        setup->cameras.emplace(camera, CameraVideoInfo());
    }

    if (setup->videos.count(0)) {
        double fps = -1.0;
        // Camera 0's video is asked only when the lines give no rate. If both fail, fps goes back
        // to -1.0, whatever the calls wrote to it.
        if (!input.lastFrameInfo(&fps) && !setup->videos.at(0)->getFps(&fps)) fps = -1.0;
        setup->frameStep = frameStepOf(tracker.frameStep, tracker.frameRate, fps);
    }

    for (auto &[camera, info] : setup->cameras) {
        VideoInput &video = *setup->videos.at(camera);
        video.getResolution(&info.videoWidth, &info.videoHeight);
        info.outputWidth = info.videoWidth;
        info.outputHeight = info.videoHeight;
        const double scale = frameScale(info.videoWidth, perCamera(tracker.targetFrameWidth, camera),
                                        perCamera(parameters.options.targetFrameWidthUpsample, camera));
        // The exact comparison holds because equal widths divide to exactly 1.0 and the other
        // unscaled cases return the literal.
        if (scale != 1.0) {
            // The size cv::resize makes of a scale factor.
            info.outputWidth = cvRound(info.videoWidth * scale);
            info.outputHeight = cvRound(info.videoHeight * scale);
            info.scale = scale;
            video.setOutputSize(info.outputWidth, info.outputHeight);
        }
        video.preload();
    }

    const std::string colorPath = util::joinPath(folder, "rgb_video.mp4");
    if (util::fileExists(colorPath)) {
        VideoInputOptions options;
        options.path = colorPath;
        options.grayscale = false;
        options.readAhead = false;
        options.allowFfmpeg = allowFfmpeg;
        options.isImageFolder = false;
        options.preload = tracker.videoPreload;
        options.preloadLimit = maxFrames;
        colorVideo = VideoInput::build(options);
    }
    return setup;
}

}  // namespace replay
