// The replay's video setup over recording folders with PNG folders, a colour
// video and data.jsonl frame lines.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "replay/reader/replay_test_support.hpp"
#include "replay/reader/video_setup.hpp"

namespace {

using replay_test::TempFolder;

// Returns void because ASSERT_EQ needs that in a helper. A failed assertion ends this function
// only, not the test that called it.
void writePngFolder(const std::string &folder, int count, int width, int height) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const cv::Mat gray = replay_test::testFrame(i, width, height, CV_8UC1);
        ASSERT_EQ(lodepng::encode(replay_test::pngName(folder, i), gray.data, unsigned(width), unsigned(height),
                                  LCT_GREY, 8),
                  0u);
    }
}

void writeFrameLines(const std::string &folder, int count, double fps) {
    std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
    for (int i = 0; i < count; ++i) {
        // The explicit json::array keeps "frames" a list holding one object. The outer braces
        // become an object because each inner pair starts with a string.
        lines.push_back(nlohmann::json{{"frames", nlohmann::json::array({{{"cameraInd", 0}}})},
                                       {"number", i},
                                       {"time", i / fps}}
                            .dump());
    }
    replay_test::writeLines(folder, lines);
}

// Holds both the returned setup and the two output arguments, so that a test can look at all of
// them after runSetup has returned.
struct SetupResult {
    std::unique_ptr<replay::ReplayVideoSetup> setup;
    std::vector<int> cameras;
    std::unique_ptr<replay::VideoInput> colorVideo;
};

// The input goes out of scope on return, so the tests read frames from the videos without it.
// FFmpeg is allowed in every run, which the tests with encoded videos count on.
SetupResult runSetup(const std::string &folder, const CommandLineParameters &parameters) {
    SetupResult out;
    auto input = odometry::InputI::build(folder, parameters);
    out.setup = replay::setupVideoInputs(folder, true, parameters, *input, out.cameras, out.colorVideo);
    return out;
}

// The two PNG folders make cameras 0 and 1, and the ten lines give a rate of 60 fps for the step.
TEST(ReplayVideoSetup, CameraListAndFrameStep) {
    TempFolder folder;
    writePngFolder(folder.path + "/frames1", 2, 16, 8);
    writePngFolder(folder.path + "/frames2", 2, 16, 8);
    writeFrameLines(folder.path, 10, 60.0);
    // With no step setting, a target of 45 gives 60 / 45 = 1.33 and so step 1, and a target of 200
    // gives 0.3, which is raised to 1. A setting of 3 wins with or without a target rate, while a
    // setting of 1 leaves the choice to the rate: 60 / 30 = 2.
    struct Case {
        bool useStereo;
        int frameStep;
        double frameRate;
        std::vector<int> cameras;
        int wantStep;
    } cases[] = {
        {true, -1, -1.0, {0, 1}, -1},  {false, -1, -1.0, {0}, -1}, {true, -1, 30.0, {0, 1}, 2},
        {true, -1, 45.0, {0, 1}, 1},   {true, 3, 30.0, {0, 1}, 3},  {true, 3, -1.0, {0, 1}, 3},
        {true, 1, 30.0, {0, 1}, 2},    {true, -1, 200.0, {0, 1}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.useStereo << " " << c.frameStep << " " << c.frameRate);
        CommandLineParameters parameters;
        parameters.parameters.tracker.useStereo = c.useStereo;
        parameters.parameters.tracker.frameStep = c.frameStep;
        parameters.parameters.tracker.frameRate = c.frameRate;
        const SetupResult got = runSetup(folder.path, parameters);
        EXPECT_EQ(got.cameras, c.cameras);
        EXPECT_EQ(got.setup->frameStep, c.wantStep);
        // Both maps must have one entry per listed camera, since setupVideoInputs looks up the
        // video of each camera info with at().
        EXPECT_EQ(got.setup->videos.size(), c.cameras.size());
        EXPECT_EQ(got.setup->cameras.size(), c.cameras.size());
        EXPECT_EQ(got.colorVideo, nullptr);
    }
}

// Without a frame-rate estimate in data.jsonl, camera 0's video gives the rate.
TEST(ReplayVideoSetup, FrameRateFromTheVideoWhenTheLinesGiveNone) {
    TempFolder folder;
    // The video is written at 60 fps, so the expected step of 2 comes from 60 / 30.
    replay_test::cachedVideo(folder.path + "/data.mkv", replay_test::testFrames(2, 16, 8, CV_8UC1), "gray",
                             {"-c:v", "ffv1"}, 60.0);
    // Two lines only, against ten in the test above, so that the video has to supply the rate.
    writeFrameLines(folder.path, 2, 60.0);
    CommandLineParameters parameters;
    parameters.parameters.tracker.frameRate = 30.0;
    EXPECT_EQ(runSetup(folder.path, parameters).setup->frameStep, 2);
}

// Camera 0 is wide and camera 1 narrow, so one shared target width scales the first down and
// leaves the second alone.
TEST(ReplayVideoSetup, ScalesAndOutputSizes) {
    TempFolder folder;
    writePngFolder(folder.path + "/frames1", 1, 1280, 720);
    writePngFolder(folder.path + "/frames2", 1, 320, 180);
    writeFrameLines(folder.path, 1, 30.0);
    // The target {640} halves camera 0, 640 / 1280, but camera 1 would need 2.0 and stays at 1.0.
    // With {640} as upsampling width too, camera 1 does get 2.0. In the last row camera 1 takes
    // the second entry, 480 / 320 = 1.5, and its height becomes 180 * 1.5 = 270.
    struct Case {
        std::vector<int> target;
        std::vector<int> upsample;
        double scale0, scale1;
        int width0, height0, width1, height1;
    } cases[] = {
        {{-1}, {-1}, 1.0, 1.0, 1280, 720, 320, 180},
        {{640}, {-1}, 0.5, 1.0, 640, 360, 320, 180},
        {{640}, {640}, 0.5, 2.0, 640, 360, 640, 360},
        {{640, 160}, {-1}, 0.5, 0.5, 640, 360, 160, 90},
        {{}, {}, 1.0, 1.0, 1280, 720, 320, 180},
        {{-1}, {-1, 480}, 1.0, 1.5, 1280, 720, 480, 270},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width0 << " " << c.width1);
        CommandLineParameters parameters;
        parameters.parameters.tracker.targetFrameWidth = c.target;
        parameters.options.targetFrameWidthUpsample = c.upsample;
        SetupResult got = runSetup(folder.path, parameters);
        ASSERT_EQ(got.setup->cameras.size(), 2u);
        const replay::CameraVideoInfo &a = got.setup->cameras.at(0), &b = got.setup->cameras.at(1);
        EXPECT_EQ(a.videoWidth, 1280);
        EXPECT_EQ(a.videoHeight, 720);
        EXPECT_EQ(b.videoWidth, 320);
        // The scales can be compared exactly because 0.5, 1.0, 1.5 and 2.0 have exact binary
        // values.
        EXPECT_EQ(a.scale, c.scale0);
        EXPECT_EQ(b.scale, c.scale1);
        EXPECT_EQ(a.outputWidth, c.width0);
        EXPECT_EQ(a.outputHeight, c.height0);
        EXPECT_EQ(b.outputWidth, c.width1);
        EXPECT_EQ(b.outputHeight, c.height1);
        // Reads a real frame to show that the size reached the video and not just the info struct.
        const auto frame = got.setup->videos.at(1)->nextFrame(0);
        EXPECT_EQ(frame->getWidth(), c.width1);
        EXPECT_EQ(frame->getHeight(), c.height1);
    }
}

TEST(ReplayVideoSetup, PreloadLimitsAndTheColourVideo) {
    TempFolder folder;
    // Ten frames are more than either limit, so a throw below comes from the limit and not from
    // the end of the images.
    writePngFolder(folder.path + "/frames1", 10, 16, 8);
    replay_test::cachedVideo(folder.path + "/rgb_video.mp4", replay_test::testFrames(10, 16, 8, CV_8UC3), "rgb24",
                             {"-c:v", "libx264", "-crf", "15", "-pix_fmt", "yuv420p"});
    writeFrameLines(folder.path, 10, 30.0);
    CommandLineParameters parameters;
    parameters.parameters.tracker.videoPreload = true;
    // The limit for the camera is 3 * 2 = 6, and the one for the colour video stays 3.
    parameters.parameters.tracker.frameStep = 2;
    parameters.options.maxFrames = 3;
    SetupResult got = runSetup(folder.path, parameters);
    // Cameras: frames 0 up to maxFrames times the frame step.
    replay::VideoInput &camera = *got.setup->videos.at(0);
    // The limit itself is still included: frame 6 can be read and frame 7 cannot, though the
    // folder has it.
    EXPECT_EQ(camera.nextFrame(6)->getWidth(), 16);
    EXPECT_THROW(camera.nextFrame(7), std::runtime_error);
    // The colour video: frames 0 up to maxFrames.
    ASSERT_NE(got.colorVideo, nullptr);
    // setupVideoInputs builds the colour video with its limit but does not call preload() on it,
    // so the test does.
    got.colorVideo->preload();
    EXPECT_EQ(got.colorVideo->nextFrame(3)->getWidth(), 16);
    EXPECT_THROW(got.colorVideo->nextFrame(4), std::runtime_error);
}

// A target rate of 15 and lines at 30 fps would give step 2, yet the step stays -1: it is worked
// out only when camera 0 has a video.
TEST(ReplayVideoSetup, FolderWithoutCameraVideosStillOpensTheColourVideo) {
    TempFolder folder;
    replay_test::cachedVideo(folder.path + "/rgb_video.mp4", replay_test::testFrames(2, 16, 8, CV_8UC3), "rgb24",
                             {"-c:v", "libx264", "-crf", "15", "-pix_fmt", "yuv420p"});
    writeFrameLines(folder.path, 10, 30.0);
    CommandLineParameters parameters;
    parameters.parameters.tracker.frameRate = 15.0;
    SetupResult got = runSetup(folder.path, parameters);
    EXPECT_TRUE(got.cameras.empty());
    EXPECT_TRUE(got.setup->videos.empty());
    EXPECT_TRUE(got.setup->cameras.empty());
    EXPECT_EQ(got.setup->frameStep, -1);
    ASSERT_NE(got.colorVideo, nullptr);
    int format = 0;
    EXPECT_TRUE(got.colorVideo->getColorFormat(&format));
    EXPECT_EQ(format, int(lumorix::ColorFormat::RGB));
    EXPECT_EQ(got.colorVideo->nextFrame(0)->channels(), 3);
}

// Checks the two rule functions on plain numbers, with no recording. The three cases with 640 show
// the target width scaling down, being capped at 1.0, and then giving way to the upsampling width.
TEST(ReplayVideoSetup, FrameScaleAndStepRules) {
    EXPECT_EQ(replay::frameScale(1280, 640, -1), 0.5);
    EXPECT_EQ(replay::frameScale(320, 640, -1), 1.0);
    EXPECT_EQ(replay::frameScale(320, 640, 640), 2.0);
    EXPECT_EQ(replay::frameScale(320, -1, -1), 1.0);
    EXPECT_EQ(replay::frameStepOf(-1, 30.0, 60.0), 2);
    EXPECT_EQ(replay::frameStepOf(-1, 45.0, 60.0), 1);
    EXPECT_EQ(replay::frameStepOf(3, 45.0, 60.0), 3);
    EXPECT_EQ(replay::frameStepOf(-1, 40.0, 100.0), 3);  // 2.5 rounds away from zero
    EXPECT_EQ(replay::frameStepOf(-1, 30.0, -1.0), -1);
    EXPECT_EQ(replay::frameStepOf(-1, -1.0, 60.0), -1);
}

}  // namespace
