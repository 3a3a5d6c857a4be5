// The replay over recording folders of PNG frames, with a spy session behind
// the session seam: construction (configuration and calibration precedence,
// errors, the auxiliary camera, the input chain), dispatch, pacing with a fake
// clock, the life cycle, and the extended output.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/reference_tracks.hpp"
#include "replay/replay_test_support_session.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "util/bitmap.hpp"
#include "util/profiler.hpp"

namespace {

using nlohmann::json;
using replay_test::CleanWorkingDirectory;
using replay_test::FakeClock;
using replay_test::frameLine;
using replay_test::imuLine;
using replay_test::SpyReplay;
using replay_test::SpySession;
using replay_test::writeJsonLines;
using replay_test::writeText;

using Lines = std::vector<std::string>;

/// A mono recording of `frames` grey 8x6 PNG frames at 20 Hz, one gyroscope
/// sample before each, and a calibration.
std::string monoFolder(const CleanWorkingDirectory &cwd, int frames, const std::string &name = "rec") {
    const std::string folder = cwd.folder(name);
    replay_test::writeGreyPngs(folder + "/frames1", 0, frames, 8, 6);
    std::vector<json> lines;
    for (int k = 0; k < frames; ++k) {
        lines.push_back(imuLine(0.05 * k, false, k));
        lines.push_back(frameLine(0.05 * k + 0.01, k, 1));
    }
    writeJsonLines(folder, lines);
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    return folder;
}

std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ReplayBuild, ConfigurationPrecedence) {
    struct Case {
        const char *name;
        std::string folderYaml, parentYaml, builderYaml, builderJson;
        std::vector<std::string> arguments;
        int maxTracks, minTrackLength;
        bool vioThread;
    } cases[] = {
        {"folder wins, builder adds",
         "maxTriangulatedTracks: 7\n",
         "",
         "maxTriangulatedTracks: 9\nminTrackLength: 6",
         "",
         {},
         7,
         6,
         false},
        {"parent folder's file", "", "maxTriangulatedTracks: 5\n", "", "", {}, 5, 4, false},
        {"builder alone", "", "", "maxTriangulatedTracks: 9", "", {}, 9, 4, false},
        {"nothing at all", "", "", "", "", {}, 10, 4, false},
        {"YAML cannot turn vioThread on", "vioThread: true\n", "", "vioThread: true", "", {}, 10, 4, false},
        {"JSON can", "", "", "", R"({"vioThread": "true"})", {}, 10, 4, true},
        {"an argument can", "", "", "", "", {"-vioThread=true"}, 10, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        const std::string folder = monoFolder(cwd, 3, "parent/rec");
        if (!c.folderYaml.empty()) writeText(folder + "/vio_config.yaml", c.folderYaml);
        if (!c.parentYaml.empty()) writeText(cwd.work + "/parent/vio_config.yaml", c.parentYaml);
        std::vector<std::string> argumentText = {"replay"};
        argumentText.insert(argumentText.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        for (std::string &a : argumentText) argv.push_back(a.data());
        lumorix::Vio::Builder vio = lumorix::Vio::builder();
        SpyReplay r(folder, c.builderYaml, [&](replay::ReplayBuilderData &data) {
            if (!c.builderJson.empty()) api::builderData(data.vioBuilder).configurationJson = c.builderJson;
            data.argc = int(argv.size());
            data.argv = argv.data();
            vio = data.vioBuilder;
        });
        const odometry::Parameters &p = r.replay->getParameters()->parameters;
        EXPECT_EQ(p.odometry.maxTriangulatedTracks, c.maxTracks);
        EXPECT_EQ(p.odometry.minTrackLength, c.minTrackLength);
        EXPECT_EQ(p.odometry.vioThread, c.vioThread);
        EXPECT_FALSE(p.odometry.outputQueueOverwrite);
        // The VIO builder keeps the combined text and the replay's record.
        const api::BuilderData &data = api::builderData(vio);
        const std::string folderText = !c.folderYaml.empty() ? c.folderYaml : c.parentYaml;
        EXPECT_EQ(data.configurationYaml, replay::combinedConfiguration(c.builderYaml, folderText));
        EXPECT_EQ(data.parameters.get(), r.replay->getParameters());
    }
}

TEST(ReplayBuild, CalibrationChoiceAndUserErrorsThrow) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    // A calibration on the builder wins over the folder's file.
    lumorix::Vio::Builder vio = lumorix::Vio::builder();
    const std::string own = replay_test::stereoCalibration(8, 6, "\"note\": 1, ");
    SpyReplay fromBuilder(folder, "", [&](replay::ReplayBuilderData &data) {
        data.vioBuilder.setCalibrationJSON(own);
        vio = data.vioBuilder;
    });
    EXPECT_EQ(api::builderData(vio).calibrationJson, own);
    EXPECT_EQ(api::builderData(vio).cameraWidths, std::vector<int>{8});

    const std::string bare = cwd.folder("bare");
    writeJsonLines(bare, {imuLine(0.0, true, 1.0)});
    const std::string broken = cwd.folder("broken");
    writeJsonLines(broken, {imuLine(0.0, true, 1.0)});
    writeText(broken + "/calibration.json", "{");
    const std::string noData = cwd.folder("nodata");
    writeText(noData + "/calibration.json", replay_test::stereoCalibration());
    struct Case {
        std::string folder;
        std::function<void(replay::ReplayBuilderData &)> adjust;
        std::string message;
    } cases[] = {
        {"", nullptr, "no dataFolder"},
        {bare, nullptr, "No calibration found. Place `calibration.json` in the data folder."},
        {broken, nullptr, "The calibration is not valid JSON."},
        {folder, [](replay::ReplayBuilderData &d) { d.customParametersPath = "/nonexistent/p.yaml"; },
         "Custom parameters not found at /nonexistent/p.yaml."},
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("noSuchKeyAnywhere: 1"); },
         "invalid parameter(s): noSuchKeyAnywhere"},
        {noData, nullptr, "Could not open " + noData + "/data.jsonl."},
        // pauseData times go through std::stod: a word or a time beyond double's
        // range is refused by name instead of escaping from the input chain.
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("pauseData: imu,soon,2"); },
         "Invalid value for pauseData: imu,soon,2 (every time must be a number within the range of double)"},
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("pauseData: imu,1,1e999"); },
         "Invalid value for pauseData: imu,1,1e999 (every time must be a number within the range of double)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(errorOf([&] {
                      lumorix::Replay::Builder builder = lumorix::Replay::builder(c.folder, lumorix::Vio::builder());
                      auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
                      data.sessionFactory = [](lumorix::Vio::Builder &) {
                          return std::unique_ptr<lumorix::Vio>(new replay_test::SpySession());
                      };
                      if (c.adjust) c.adjust(data);
                      builder.build();
                  }).rfind(c.message, 0),
                  0u)
            << c.message;
    }
    std::string calibrationPath = "-calibrationPath=/nonexistent/c.json";
    char name[] = "replay";
    char *argv[] = {name, calibrationPath.data()};
    EXPECT_EQ(errorOf([&] {
                  SpyReplay r(folder, "", [&](replay::ReplayBuilderData &d) {
                      d.argc = 2;
                      d.argv = argv;
                  });
              }),
              "Custom calibration not found at /nonexistent/c.json.");
}

TEST(ReplayBuild, AuxiliaryCamera) {
    const std::string intrinsics =
        R"("imageWidth": 320, "imageHeight": 240, "focalLengthX": 300, "focalLengthY": 301, "principalPointX": 160, "principalPointY": 120)";
    struct Case {
        std::string calibration;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3],[4,5,6],[7,8,9]], )" + intrinsics + "}]}", ""},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3,4],[5,6,7,8],[9,10,11,12],[0,0,0,1]], "distortionCoefficients": [0.1, 0.01, 0, 0, 0], )" +
             intrinsics + "}]}",
         ""},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2],[3,4]], )" + intrinsics + "}]}", "must be a 3x3 or 4x4"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3],[4,5,6],[7,8,9],[0,0,0]], )" + intrinsics + "}]}",
         "must be a 3x3 or 4x4"},
        {R"({"auxiliary": []})", "list is empty"},
        {R"({"auxiliary": {}})", "is not an array"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,0,0],[0,1,0],[0,0,1]], "imageWidth": 320}]})",
         "has no \"imageHeight\""},
        {R"({"auxiliary": [{)" + intrinsics + "}]}", "has no \"rgbToPrimary\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calibration);
        replay::AuxiliaryCamera camera;
        const json document = json::parse(c.calibration);
        if (!c.error.empty()) {
            EXPECT_NE(errorOf([&] { replay::readAuxiliaryCamera(document, camera); }).find(c.error), std::string::npos);
            continue;
        }
        ASSERT_TRUE(replay::readAuxiliaryCamera(document, camera));
        EXPECT_EQ(camera.width, 320);
        EXPECT_EQ(camera.intrinsics.focalLengthY, 301.0);
        const bool full = document["auxiliary"][0]["rgbToPrimary"].size() == 4;
        EXPECT_EQ(camera.intrinsics.model, full ? 2 : 0);
        EXPECT_EQ(camera.rgbToPrimary[0][1], 2.0);
        // A 3x3 block is completed as the identity.
        EXPECT_EQ(camera.rgbToPrimary[3][3], 1.0);
        EXPECT_EQ(camera.rgbToPrimary[0][3], full ? 4.0 : 0.0);
    }
    replay::AuxiliaryCamera none;
    EXPECT_FALSE(replay::readAuxiliaryCamera(json::parse(R"({"cameras": []})"), none));
}

TEST(ReplayBuild, SettingsBuildTheChainAndTogglesJoinItOnce) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    SpyReplay plain(folder, "useStereo: false");
    EXPECT_EQ(plain.replay->describeInputChain(), (Lines{"source", "ReadImages(decode)", "ConsecutiveCheck"}));
    plain.replay->toggleInputFilter(0);
    plain.replay->toggleInputFilter(0);
    plain.replay->toggleInputFilter(5);
    plain.replay->toggleInputFilter(1);
    EXPECT_EQ(plain.replay->describeInputChain(),
              (Lines{"source", "ReadImages(decode)", "ConsecutiveCheck", "GnssPause", "SimulatedOcclusion"}));

    char name[] = "replay";
    char frames[] = "-maxFrames=0";
    char *argv[] = {name, frames};
    SpyReplay configured(folder, "useStereo: false\nrepeatInput: 2\npauseData: imu,1,2\nimuSubsample: 3",
                         [&](replay::ReplayBuilderData &d) {
                             d.argc = 2;
                             d.argv = argv;
                         });
    EXPECT_EQ(configured.replay->describeInputChain(), (Lines{"source", "RepeatInput(2)", "ReadImages(decode)",
                                                              "ImuSub(3)", "PauseData(imu,1,2)", "MaxFrames(0)"}));
}

// ---------------------------------------------------------------------------
// Dispatch.

TEST(ReplayDispatch, OneCallPerRecordInOrderWithTheLineCallbackLast) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    replay_test::writeGreyPngs(folder + "/frames1", 0, 2, 8, 6);
    const json pose = {{"position", {{"x", 1.5}, {"y", 0}, {"z", 0}}},
                       {"orientation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
                       {"positionCovariance", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                       {"orientationVariance", 0.25}};
    writeJsonLines(folder,
                   {
                       imuLine(0.0, false, 1.0),
                       imuLine(0.001, true, 2.0),
                       {{"sensor", {{"type", "altitude"}, {"values", {12.5}}}}, {"time", 0.002}},
                       {{"vps", {{"rays", {{0, 0, 1}}}, {"points", {{1, 2, 3}}}}}, {"time", 0.003}},
                       {{"gps", {{"latitude", 60.5}, {"longitude", 24.9}, {"altitude", 12.0}, {"accuracy", 2.0}}},
                        {"time", 0.004}},
                       {{"externalPose", pose}, {"time", 0.005}},
                       {{"trigger", {{"tag", 7}}}, {"time", 0.006}},
                       frameLine(0.01, 0, 1),
                       {{"trigger", {{"tag", 0}}}, {"time", 0.011}},
                       frameLine(0.06, 1, 1),
                   });
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    r.replay->setLineCallback([&](const odometry::InputRecord &record, double wait) {
        r.spy->add("line " + replay_test::n(record.time) + " wait " + replay_test::n(wait));
    });
    SpySession *spy = r.spy;
    Lines calls;
    spy->onDestroy = [&] { calls = spy->calls(); };
    const unsigned frame0 = unsigned(cv::sum(replay_test::cameraImage(0, 0, 8, 6))[0]);
    const unsigned frame1 = unsigned(cv::sum(replay_test::cameraImage(0, 1, 8, 6))[0]);
    r.replay->runReplay();
    EXPECT_TRUE(r.replay->isFinished());
    EXPECT_EQ(r.replay->getVio(), nullptr);
    const Lines want = {
        "line 0 wait 0",  // the version line
        "gyro 0 1",
        "line 0 wait 0",
        "acc 0.001 2",
        "line 0.001 wait 0",
        "altitude 0.002 12.5",
        "line 0.002 wait 0",
        "vps 0.003 1",
        "line 0.003 wait 0",
        "gnss 0.004 60.5 " + replay_test::n(api::gnssCovarianceFromAccuracy(2.0, 2.0)[0][0]),
        "line 0.004 wait 0",
        "pose 0.005 1.5 0.25",
        "line 0.005 wait 0",
        "trigger 0.006 7",
        "line 0.006 wait 0",
        "mono 0.01 8x6 format 1 sum " + std::to_string(frame0) + " tag 0",
        "line 0.01 wait 0",
        "line 0.011 wait 0",
        "mono 0.06 8x6 format 1 sum " + std::to_string(frame1) + " tag 1",
        "line 0.06 wait 0",
    };
    EXPECT_EQ(calls, want);
}

/// A stereo or RGB-D folder: camera 0 grey PNGs, camera 1 grey or 16-bit PNGs.
std::string twoCameraFolder(const CleanWorkingDirectory &cwd, const std::string &name, bool depth,
                            const json &entryExtra, int depthChannels = 1) {
    const std::string folder = cwd.folder(name);
    replay_test::writeGreyPngs(folder + "/frames1", 0, 2, 8, 6);
    if (!depth) {
        replay_test::writeGreyPngs(folder + "/frames2", 1, 2, 8, 6);
    } else {
        std::filesystem::create_directories(folder + "/frames2");
        for (int k = 0; k < 2; ++k) {
            if (depthChannels == 1) {
                replay_test::writePngGray16(replay_test::pngName(folder + "/frames2", k),
                                            replay_test::testFrame(k, 8, 6, CV_16UC1));
            }
        }
        if (depthChannels != 1) {
            // Image folders decode to grey: a colour "depth" stream needs a video.
            std::filesystem::remove_all(folder + "/frames2");
            replay_test::cachedVideo(folder + "/data2.mkv", replay_test::testFrames(2, 8, 6, CV_8UC3), "rgb24",
                                     {"-c:v", "ffv1"});
        }
    }
    writeJsonLines(folder,
                   {frameLine(0.01, 0, 2, entryExtra), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 2, entryExtra)});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    return folder;
}

Lines feedCalls(const std::string &folder, const std::string &yaml, const std::vector<std::string> &arguments = {}) {
    std::vector<std::string> text = {"replay"};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : text) argv.push_back(a.data());
    SpyReplay r(folder, yaml, [&](replay::ReplayBuilderData &d) {
        d.argc = int(argv.size());
        d.argv = argv.data();
    });
    r.replay->setPlaybackSpeed(-1.0);
    SpySession *spy = r.spy;
    Lines calls;
    spy->onDestroy = [&] { calls = spy->calls(); };
    r.replay->runReplay();
    return calls;
}

TEST(ReplayDispatch, FrameRows) {
    CleanWorkingDirectory cwd;
    const unsigned left = unsigned(cv::sum(replay_test::cameraImage(0, 0, 8, 6))[0]);
    const unsigned right = unsigned(cv::sum(replay_test::cameraImage(1, 0, 8, 6))[0]);
    const std::string stereo = twoCameraFolder(cwd, "stereo", false, json::object());
    EXPECT_EQ(feedCalls(stereo, "").at(0),
              "stereo 0.01 8x6 format 1 sums " + std::to_string(left) + " " + std::to_string(right) + " tag 0");

    // Depth bytes summed as the session would read them.
    const cv::Mat depth0 = replay_test::testFrame(0, 8, 6, CV_16UC1);
    const std::string depthSum = replay_test::sum(depth0.data, depth0.total() * depth0.elemSize());
    const json rgbd = {{"1", {{"depthScale", 0.001}, {"colorFormat", "gray16"}}}};
    EXPECT_EQ(feedCalls(twoCameraFolder(cwd, "rgbd", true, rgbd), "").at(0),
              "rgbd 0.01 8x6 8x6 formats 1 7 scale 0.001 sums " + std::to_string(left) + " " + depthSum + " tag 0");
    const json unaligned = {{"1", {{"depthScale", 0.001}, {"colorFormat", "gray16"}, {"aligned", false}}}};
    EXPECT_EQ(
        feedCalls(twoCameraFolder(cwd, "unaligned", true, unaligned), "").at(0),
        "unalignedRgbd 0.01 8x6 8x6 formats 1 7 scale 0.001 sums " + std::to_string(left) + " " + depthSum + " tag 0");
    // Depth on camera 0 with stereo on: features with depth. Unaligned, the
    // image beside it goes with camera 1's format.
    const json depthFirst = {{"0", {{"depthScale", 0.002}, {"width", 8}, {"height", 6}}}};
    const json unalignedFirst = {{"0", {{"depthScale", 0.002}, {"width", 8}, {"height", 6}, {"aligned", false}}}};
    EXPECT_EQ(feedCalls(twoCameraFolder(cwd, "unalignedFirst", false, unalignedFirst), "").at(0),
              "unalignedDepth 0.01 8x6 0 8x6 depth yes 1 scale 0.002 image yes 1 tag 0");
    // Aligned with two entries the image beside the depth image would go to
    // the session without a format (which ended the process): refused.
    EXPECT_EQ(errorOf([&] { feedCalls(twoCameraFolder(cwd, "depthFirst", false, depthFirst), ""); }),
              "data.jsonl line 2: the images beside the depth image have no image format (camera 1 needs a colour "
              "format, and an aligned depth image needs three frame entries).");
    // With stereo off the same record is fed as features only.
    EXPECT_EQ(feedCalls(twoCameraFolder(cwd, "depthMono", false, depthFirst), "useStereo: false").at(0),
              "monoFeatures 0.01 8x6 0 tag 0");
}

TEST(ReplayDispatch, FrameSetRoadsCarryImagesFeaturesAndDescriptors) {
    CleanWorkingDirectory cwd;
    const std::string folder = twoCameraFolder(cwd, "stereo", false, {{"0", {{"width", 8}, {"height", 6}}}});
    // Legacy FREAK files: frame record k reads freak1/0000000k.bin.
    std::filesystem::create_directories(folder + "/freak1");
    std::vector<std::uint8_t> record(96, 0);
    for (int i = 0; i < 64; ++i) record[std::size_t(i)] = std::uint8_t(i * 3);
    const float x = 3.25f, y = 4.5f, third = 7.0f, scale = 12.9f;
    std::memcpy(&record[64], &x, 4);
    std::memcpy(&record[68], &y, 4);
    std::memcpy(&record[72], &third, 4);
    std::memcpy(&record[76], &scale, 4);
    for (const char *file : {"/freak1/00000000.bin", "/freak1/00000001.bin"}) {
        writeText(folder + file, std::string(record.begin(), record.end()));
    }

    std::vector<std::string> text = {"replay", "-useInputFrameSets=true"};
    std::vector<char *> argv = {text[0].data(), text[1].data()};
    SpyReplay r(folder, "useFreakInput: true", [&](replay::ReplayBuilderData &d) {
        d.argc = 2;
        d.argv = argv.data();
    });
    r.replay->setPlaybackSpeed(-1.0);
    SpySession *spy = r.spy;
    Lines calls;
    std::vector<std::uint8_t> extra;
    spy->onDestroy = [&] {
        calls = spy->calls();
        extra = spy->lastExtra;
    };
    r.replay->runReplay();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0],
              "frameSet 0.01 tag 0 frames 2 [8x6 format 1 data yes features 0 extra 1/7] [8x6 format 1 "
              "data yes features 0 extra 0/0]");
    // The public 84-byte record: descriptor, x, y, third value as they are,
    // -1 in the unused field, the scale truncated to an integer.
    ASSERT_EQ(extra.size(), 84u);
    EXPECT_EQ(std::memcmp(extra.data(), record.data(), 76), 0);
    std::int32_t unused = 0, truncated = 0;
    std::memcpy(&unused, &extra[76], 4);
    std::memcpy(&truncated, &extra[80], 4);
    EXPECT_EQ(unused, -1);
    EXPECT_EQ(truncated, 12);

    const Lines tracker = feedCalls(folder, "useFreakInput: true", {"-useFrameSets=true"});
    EXPECT_EQ(tracker.at(0),
              "trackerFrameSet 0.01 tag 0 frames 2 [image features 0 freak 1] [image features 0 freak 0]");
}

TEST(ReplayDispatch, ADepthStreamThatIsNotDepthEndsTheReplay) {
    CleanWorkingDirectory cwd;
    // A three-channel "depth" stream: the session could only end the process on it.
    const json rgbd = {{"1", {{"depthScale", 0.001}}}};
    const std::string folder = twoCameraFolder(cwd, "rgbd", true, rgbd, 3);
    EXPECT_EQ(errorOf([&] { feedCalls(folder, "convertVideoToGray: false"); }),
              "data.jsonl line 2: the depth image of camera 1 is not grey or grey16.");
}

TEST(ReplayDispatch, AFrameWhoseImagesDoNotMatchItsLineLosesOnlyItsFrames) {
    CleanWorkingDirectory cwd;
    // The unaligned depth image is 8x6, its line says 4x3: the session would
    // read past its end.
    const json unaligned = {{"0", {{"depthScale", 0.002}, {"width", 8}, {"height", 6}, {"aligned", false},
                                   {"depthWidth", 4}, {"depthHeight", 3}}}};
    const std::string folder = twoCameraFolder(cwd, "unaligned", false, unaligned);
    testing::internal::CaptureStderr();
    const Lines calls = feedCalls(folder, "");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, Lines{"acc 0.02 1"});
    EXPECT_NE(errors.find("Lumorix WARN: Replay: skipping the frames of record 0: the depth image is 8x6, its line "
                          "says 4x3."),
              std::string::npos)
        << errors;
    // Rate-limited: the second frame's skip within the same second is counted, not printed.
    EXPECT_EQ(errors.find("skipping the frames of record 1"), std::string::npos) << errors;
}

// Recordings whose frames the session cannot take end the replay with a
// std::runtime_error naming the data.jsonl line, before the record is fed.
TEST(ReplayDispatch, FramesTheSessionCannotTakeEndTheReplayNamingTheLine) {
    const json depth0 = {{"0", {{"depthScale", 0.001}}}};
    const json depth1 = {{"1", {{"depthScale", 0.001}}}};
    const json features = {{"0", {{"colorFormat", "none"}, {"features", {{{"id", 1}, {"point", {1, 2}}}}}}}};
    const struct {
        const char *name;
        json damaged;  // the third frames line of a stereo recording
        const char *yaml;
        const char *error;
    } cases[] = {
        {"depth-camera-0", frameLine(0.11, 2, 2, depth0), "",
         "data.jsonl line 6: the frames are tracked features with depth images but the recording began with stereo "
         "images."},
        {"depth-camera-1", frameLine(0.11, 2, 2, depth1), "",
         "data.jsonl line 6: the frames are colour and depth images but the recording began with stereo images."},
        // Without image reading the line's own formats decide.
        {"pre-tracked", frameLine(0.11, 2, 2, features), "readImages: false",
         "data.jsonl line 6: the frames are tracked features of one camera but the recording began with stereo "
         "images."},
        {"negative-number", frameLine(0.11, -1, 2), "", "data.jsonl line 6: `number` -1 is outside 0..2147483646"},
        {"largest-number", frameLine(0.11, 2147483647, 2), "",
         "data.jsonl line 6: `number` 2147483647 is outside 0..2147483646"},
    };
    CleanWorkingDirectory cwd;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = cwd.folder(c.name);
        replay_test::writeGreyPngs(folder + "/frames1", 0, 4, 8, 6);
        replay_test::writeGreyPngs(folder + "/frames2", 1, 4, 8, 6);
        writeJsonLines(folder, {frameLine(0.01, 0, 2), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 2),
                                imuLine(0.07, true, 1.0), c.damaged, frameLine(0.16, 3, 2)});
        writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
        SpyReplay r(folder, c.yaml);
        r.replay->setPlaybackSpeed(-1.0);
        const std::string error = errorOf([&] { r.replay->runReplay(); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(r.replay->isFinished());
    }
}

TEST(ReplayDispatch, AMonoRecordingInAStereoSessionEndsAtItsFirstFrame) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 2);
    SpyReplay r(folder);
    r.replay->setPlaybackSpeed(-1.0);
    EXPECT_EQ(errorOf([&] { r.replay->runReplay(); }),
              "data.jsonl line 3: the frames are mono images but the session is stereo (set useStereo: false for "
              "this recording).");
}

TEST(ReplayBuild, ImagePathsThatAreNotRegularFilesAreErrors) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    replay_test::writeGreyPngs(folder + "/frames1", 0, 2, 8, 6);
    std::filesystem::create_directories(folder + "/frames2/00000000.png");
    writeJsonLines(folder, {frameLine(0.01, 0, 2), frameLine(0.06, 1, 2)});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    EXPECT_EQ(errorOf([&] { SpyReplay r(folder); }), folder + "/frames2/00000000.png is not a regular file.");
}

// ---------------------------------------------------------------------------
// Pacing.

TEST(ReplayPacing, ScheduleWithAFakeClock) {
    struct Case {
        const char *name;
        double speed;
        std::vector<double> frameTimes;
        std::vector<double> waits;
        std::vector<double> sleeps;
    } cases[] = {
        {"real time", 1.0, {0.0, 0.5, 1.0}, {0.0, 0.5, 0.5}, {0.5, 0.5}},
        {"twice as fast", 2.0, {0.0, 1.0, 2.0}, {0.0, 0.5, 0.5}, {0.5, 0.5}},
        {"unlimited", -1.0, {0.0, 0.5, 1.0}, {0.0, 0.0, 0.0}, {}},
        {"a 5 s gap is skipped", 1.0, {0.0, 0.05, 5.05, 5.10}, {0.0, 0.05, 5.0, 0.05}, {0.05, 0.05}},
        // One skip, then the schedule goes on (no further skips or long sleeps).
        {"a 10 s gap at speed 2", 2.0, {0.0, 0.1, 10.1, 10.2, 10.3}, {0.0, 0.05, 5.0, 0.05, 0.05}, {0.05, 0.05, 0.05}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        const std::string folder = cwd.folder("rec");
        replay_test::writeGreyPngs(folder + "/frames1", 0, int(c.frameTimes.size()), 8, 6);
        std::vector<json> lines;
        for (std::size_t k = 0; k < c.frameTimes.size(); ++k) {
            lines.push_back(frameLine(c.frameTimes[k], int(k), 1));
            lines.push_back(imuLine(c.frameTimes[k] + 0.3, true, 1.0));  // never delayed
        }
        writeJsonLines(folder, lines);
        writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
        FakeClock clock;
        SpyReplay r(folder, "useStereo: false", [&](replay::ReplayBuilderData &d) { clock.install(d); });
        r.replay->setPlaybackSpeed(c.speed);
        std::vector<double> waits;
        r.replay->setLineCallback([&](const odometry::InputRecord &record, double wait) {
            if (record.frames) {
                waits.push_back(wait);
                // Changing the speed after the first frame changes nothing.
                r.replay->setPlaybackSpeed(100.0);
            } else {
                EXPECT_EQ(wait, 0.0);
            }
        });
        r.replay->runReplay();
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], c.waits[i], 1e-9) << i;
        ASSERT_EQ(clock.sleeps.size(), c.sleeps.size());
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_NEAR(clock.sleeps[i], c.sleeps[i], 1e-9) << i;
    }
}

// ---------------------------------------------------------------------------
// Life cycle.

TEST(ReplayLifeCycle, CloseFromAnotherThreadDuringRunReplay) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 400);
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    std::atomic<int> records{0};
    r.replay->setLineCallback([&](const odometry::InputRecord &, double) {
        ++records;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::thread closer([&] {
        while (records.load() < 10) std::this_thread::yield();
        r.replay->close();
    });
    r.replay->runReplay();
    closer.join();
    EXPECT_TRUE(r.replay->isFinished());
    EXPECT_EQ(r.replay->getVio(), nullptr);
    EXPECT_LT(records.load(), 801);
    EXPECT_FALSE(r.replay->replayOneLine());
    r.replay->close();
    r.replay->close();
}

TEST(ReplayLifeCycle, StartReplayTwiceCloseTwiceAndDestroyMidReplay) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 200);
    {
        SpyReplay r(folder, "useStereo: false");
        r.replay->setPlaybackSpeed(-1.0);
        std::atomic<int> records{0};
        r.replay->setLineCallback([&](const odometry::InputRecord &, double) { ++records; });
        r.replay->startReplay();
        r.replay->startReplay();
        while (!r.replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.replay->close();
        r.replay->close();
        EXPECT_EQ(records.load(), 401);  // every line, the version line included
    }
    {
        // Destroyed while its thread replays in real time.
        SpyReplay r(folder, "useStereo: false");
        r.replay->startReplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        // Closed before it ever ran, then started: nothing is replayed.
        SpyReplay r(folder, "useStereo: false");
        r.replay->close();
        r.replay->startReplay();
        r.replay->close();
        EXPECT_TRUE(r.replay->isFinished());
    }
}

TEST(ReplayLifeCycle, DryRunAndRejectingLineFilterFeedNothing) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 5);
    for (bool dryRun : {true, false}) {
        SpyReplay r(folder, "useStereo: false");
        r.replay->setPlaybackSpeed(-1.0);
        int lines = 0;
        r.replay->setLineCallback([&](const odometry::InputRecord &, double) { ++lines; });
        if (dryRun) {
            r.replay->setDryRun(true);
        } else {
            r.replay->setLineFilter([](const odometry::InputRecord &) { return false; });
        }
        SpySession *spy = r.spy;
        Lines calls = {"(not destroyed)"};
        spy->onDestroy = [&] { calls = spy->calls(); };
        int trueCount = 0;
        while (r.replay->replayOneLine()) ++trueCount;
        EXPECT_EQ(trueCount, 11);
        EXPECT_EQ(calls, Lines{});
        EXPECT_EQ(lines, dryRun ? 11 : 0);
        EXPECT_TRUE(r.replay->isFinished());
    }
}

TEST(ReplayLifeCycle, ARecordingErrorEndsTheReplayAndReachesTheCaller) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    {
        std::ofstream out(folder + "/data.jsonl", std::ios::app);
        out << "{\"time\": \"soon\", \"sensor\": {}}\n";
    }
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    const std::string error = errorOf([&] { r.replay->runReplay(); });
    EXPECT_NE(error.find("data.jsonl line 8"), std::string::npos) << error;
    EXPECT_TRUE(r.replay->isFinished());
    EXPECT_EQ(r.replay->getVio(), nullptr);

    SpyReplay threaded(folder, "useStereo: false");
    threaded.replay->setPlaybackSpeed(-1.0);
    testing::internal::CaptureStderr();
    threaded.replay->startReplay();
    while (!threaded.replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threaded.replay->close();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Lumorix ERROR: data.jsonl line 8"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Outputs.

/// A tracker image holding a bitmap.
struct BitmapImage : tracker::test::StubImage {
    explicit BitmapImage(std::shared_ptr<util::Bitmap> bitmap) : bitmap(std::move(bitmap)) {}
    const util::Bitmap *getBitmapPointer() const override { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> bitmap;
};

std::shared_ptr<const tracker::FrameSet> frameSetOf(int tag, int images, int seed) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->tag = tag;
    for (int i = 0; i < images; ++i) {
        cv::Mat pixels = replay_test::cameraImage(i, seed, 8, 6);
        std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
        pixels.copyTo(bitmap->getMat());
        set->images[std::size_t(i)] = std::make_shared<BitmapImage>(bitmap);
    }
    return set;
}

struct OutputFixture {
    explicit OutputFixture(const CleanWorkingDirectory &cwd, const std::string &configuration = "")
        : r(monoFolder(cwd, 2), "useStereo: false\n" + configuration) {
        r.replay->setExtendedOutputCallback([this](std::shared_ptr<const lumorix::VioOutput> output,
                                                   const std::vector<std::shared_ptr<const lumorix::Frame>> &list) {
            outputs.push_back(output);
            frames.push_back(list);
        });
    }
    void collect(int tag, int images, int seed) { r.spy->frameSetCallback(frameSetOf(tag, images, seed)); }
    void output(int tag, int cameras) {
        r.spy->outputCallback(std::make_shared<replay_test::FakeOutput>(tag, cameras, 0.1 * tag));
    }
    SpyReplay r;
    std::vector<std::shared_ptr<const lumorix::VioOutput>> outputs;
    std::vector<std::vector<std::shared_ptr<const lumorix::Frame>>> frames;
};

bool sameImage(const std::shared_ptr<const lumorix::Bitmap> &image, const cv::Mat &want) {
    if (!image || image->getWidth() != want.cols || image->getHeight() != want.rows) return false;
    return std::memcmp(image->constData(), want.data, want.total() * want.elemSize()) == 0;
}

// The collector keeps the frame sets of five outputs beyond those the
// session's output queue can hold (one here: six sets).
TEST(ReplayOutputs, FrameSetsPairWithOutputsByTag) {
    CleanWorkingDirectory cwd;
    OutputFixture f(cwd, "vioOutputQueueSize: 1\n");
    ASSERT_TRUE(f.r.spy->frameSetCallback);
    for (int tag = 1; tag <= 7; ++tag) f.collect(tag, tag == 4 ? 2 : 1, tag);
    f.output(1, 1);  // frame set 1 was dropped when the seventh arrived
    f.output(3, 1);  // drops 2, takes 3
    f.output(3, 1);  // taken already
    testing::internal::CaptureStderr();
    f.output(4, 1);  // stereo frame set, one-camera output: pose 1 falls back to pose 0
    const std::string warnings = testing::internal::GetCapturedStderr();
    f.output(9, 1);  // drops the rest
    f.collect(10, 1, 10);
    f.output(10, 2);
    ASSERT_EQ(f.frames.size(), 6u);
    EXPECT_TRUE(f.frames[0].empty());
    ASSERT_EQ(f.frames[1].size(), 1u);
    EXPECT_EQ(f.frames[1][0]->index, 0);
    EXPECT_TRUE(sameImage(f.frames[1][0]->image, replay_test::cameraImage(0, 3, 8, 6)));
    EXPECT_TRUE(f.frames[2].empty());
    ASSERT_EQ(f.frames[3].size(), 2u);
    EXPECT_EQ(f.frames[3][1]->index, 1);
    EXPECT_TRUE(sameImage(f.frames[3][1]->image, replay_test::cameraImage(1, 4, 8, 6)));
    EXPECT_EQ(f.frames[3][1]->cameraPose.pose.position.x, 0.0);
    EXPECT_NE(warnings.find("Lumorix WARN: Replay: the session has no camera 1"), std::string::npos);
    EXPECT_TRUE(f.frames[4].empty());
    ASSERT_EQ(f.frames[5].size(), 1u);
    EXPECT_EQ(f.frames[5][0]->cameraPose.pose.time, 1.0);
}

// A receiver slower than the odometry (a replay at full speed) lets outputs
// queue up to the output queue's length: each still finds its frames.
TEST(ReplayOutputs, OutputsQueuedBehindASlowReceiverKeepTheirFrames) {
    CleanWorkingDirectory cwd;
    OutputFixture f(cwd);  // the default output queue: 30 outputs
    for (int tag = 1; tag <= 35; ++tag) f.collect(tag, 1, tag);
    for (int tag = 1; tag <= 35; ++tag) f.output(tag, 1);
    ASSERT_EQ(f.frames.size(), 35u);
    for (int tag = 1; tag <= 35; ++tag) {
        ASSERT_EQ(f.frames[std::size_t(tag - 1)].size(), 1u) << tag;
        EXPECT_TRUE(sameImage(f.frames[std::size_t(tag - 1)][0]->image, replay_test::cameraImage(0, tag, 8, 6))) << tag;
    }
}

TEST(ReplayOutputs, AReceiverMayHoldMoreFramesThanThePool) {
    CleanWorkingDirectory cwd;
    OutputFixture f(cwd);
    testing::internal::CaptureStderr();
    for (int tag = 1; tag <= 150; ++tag) {
        f.collect(tag, 1, tag);
        f.output(tag, 1);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(f.frames.size(), 150u);
    for (int tag = 1; tag <= 150; ++tag) {
        ASSERT_EQ(f.frames[std::size_t(tag - 1)].size(), 1u);
        EXPECT_TRUE(sameImage(f.frames[std::size_t(tag - 1)][0]->image, replay_test::cameraImage(0, tag, 8, 6))) << tag;
    }
    EXPECT_NE(warnings.find("holds more than 100 frames"), std::string::npos) << warnings;
    // Released frames go back to the pool and are reused.
    f.frames.clear();
    f.collect(151, 1, 151);
    f.output(151, 1);
    EXPECT_TRUE(sameImage(f.frames[0][0]->image, replay_test::cameraImage(0, 151, 8, 6)));
}

TEST(ReplayReferenceTracks, SourcesAndSkippedLines) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    const json p = {{"position", {{"x", 1}, {"y", 2}, {"z", 3}}},
                    {"orientation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}}};
    writeJsonLines(
        folder, {
                    {{"groundTruth", p}, {"output", p}, {"time", 1.0}},
                    {{"ARKit", p}, {"note", "gyro"}, {"time", 1.5}},
                    {{"output", p}, {"time", 2.0}},
                    {{"sensor", {{"type", "altitude"}, {"values", {9.5}}}}, {"time", 2.5}},
                    {{"gps", {{"latitude", 60}, {"longitude", 25}, {"altitude", 3}, {"accuracy", 1}}}, {"time", 3.0}},
                    {{"sensor", {{"type", "altitude"}, {"values", {4.5}}}}, {"time", 3.5}},
                    {{"gnssEnu", {{"mean", {5, 6, 7}}}}, {"time", 4.0}},
                });
    const replay::ReferenceTracks tracks = replay::readReferenceTracks(folder + "/data.jsonl");
    ASSERT_EQ(tracks.poses.at(1).size(), 1u);
    EXPECT_EQ(tracks.poses.at(6).size(), 1u);
    EXPECT_EQ(tracks.poses.at(6)[0].time, 2.0);
    EXPECT_EQ(tracks.poses.count(5), 0u);  // the line holding "gyro" is skipped
    ASSERT_EQ(tracks.poses.at(9).size(), 2u);
    EXPECT_EQ(tracks.poses.at(9)[1].position.z, 4.5);
    EXPECT_EQ(tracks.poses.at(9)[1].position.x, 1.0);
    EXPECT_EQ(tracks.poses.at(8).at(0).position.y, 6.0);
    ASSERT_EQ(tracks.gnss.at(7).size(), 1u);
    ASSERT_EQ(tracks.gnss.at(9).size(), 1u);
    EXPECT_EQ(tracks.gnss.at(9)[0].coordinates.altitude, 4.5);
    EXPECT_EQ(tracks.gnss.at(9)[0].time, 3.5);
    EXPECT_TRUE(replay::readReferenceTracks(folder + "/missing.jsonl").poses.empty());
}

}  // namespace

namespace {

TEST(ReplayOutputs, ColourVideoFramesFollowTheFrameCounter) {
    for (bool auxiliary : {true, false}) {
        SCOPED_TRACE(auxiliary ? "with an auxiliary camera" : "without one");
        CleanWorkingDirectory cwd;
        const std::string folder = monoFolder(cwd, 3);
        replay_test::cachedVideo(folder + "/rgb_video.mp4", replay_test::testFrames(3, 16, 12, CV_8UC3), "rgb24",
                                 {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-crf", "0"});
        const std::string extra =
            auxiliary
                ? R"("auxiliary": [{"rgbToPrimary": [[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "imageWidth": 16, "imageHeight": 12, "focalLengthX": 20, "focalLengthY": 20, "principalPointX": 8, "principalPointY": 6}], )"
                : "";
        writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6, extra));
        SpyReplay r(folder, "useStereo: false");
        r.replay->setPlaybackSpeed(-1.0);
        std::vector<std::vector<std::shared_ptr<const lumorix::Frame>>> frames;
        r.replay->setExtendedOutputCallback(
            [&](std::shared_ptr<const lumorix::VioOutput>,
                const std::vector<std::shared_ptr<const lumorix::Frame>> &f) { frames.push_back(f); });
        SpySession *spy = r.spy;
        Lines calls;
        spy->onDestroy = [&] { calls = spy->calls(); };
        // Outputs before the end of the data, while the session exists.
        ASSERT_TRUE(r.replay->replayOneLine());
        spy->outputCallback(std::make_shared<replay_test::FakeOutput>(2, 1, 0.2));
        spy->outputCallback(std::make_shared<replay_test::FakeOutput>(0, 1, 0.3));
        r.replay->runReplay();
        // With a colour video the frames are tagged by the frame counter.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_NE(calls[1].find(" tag 1"), std::string::npos) << calls[1];
        EXPECT_NE(calls[3].find(" tag 2"), std::string::npos) << calls[3];
        ASSERT_EQ(frames.size(), 2u);
        ASSERT_EQ(frames[0].size(), 1u);  // the colour frame; no frame set was collected
        const lumorix::Frame &colour = *frames[0][0];
        EXPECT_EQ(colour.index, 2);
        ASSERT_TRUE(colour.image);
        EXPECT_EQ(colour.image->getWidth(), 16);
        EXPECT_EQ(colour.cameraPose.pose.time, 0.2);
        EXPECT_EQ(colour.cameraPose.pose.position.x, auxiliary ? 0.5 : 0.0);
        EXPECT_EQ(bool(colour.cameraPose.camera), auxiliary);
        EXPECT_TRUE(frames[1].empty());  // tag 0: no frames
    }
}

}  // namespace

namespace {

TEST(ReplayOutputs, TriggerLatencyFromTheLastGyroscopeSample) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    writeJsonLines(folder, {imuLine(0.0, false, 1.0),
                            {{"trigger", {{"tag", 7}}}, {"time", 0.001}},
                            {{"trigger", {{"tag", 9}}}, {"time", 0.002}}});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    SpyReplay r(folder, "enableProfiling: true\ndetailedProfiling: true");
    r.replay->setOutputCallback([](std::shared_ptr<const lumorix::VioOutput>) {});
    r.replay->setPlaybackSpeed(-1.0);
    SpySession *spy = r.spy;
    for (int line = 0; line < 4; ++line) ASSERT_TRUE(r.replay->replayOneLine());
    // Wait until the gyroscope sample and both triggers are fed.
    for (int i = 0; i < 1000 && spy->calls().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The gyroscope sample was fed before now: its output comes 40 ms or more later.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    spy->outputCallback(std::make_shared<replay_test::FakeOutput>(5, 1, 0.0));  // no trigger: nothing
    spy->outputCallback(std::make_shared<replay_test::FakeOutput>(9, 1, 0.0));  // drops 7, measures 9
    const util::Profiler *latency = r.replay->profiler("Latency");
    ASSERT_NE(latency, nullptr);
    util::Profiler::Series series;
    ASSERT_TRUE(latency->series("totalLatency", series));
    EXPECT_EQ(series.count, 1.0);
    EXPECT_GE(series.latest, 40.0);
    r.replay->runReplay();
    EXPECT_EQ(SpyReplay(folder).replay->profiler("Latency"), nullptr);
}

}  // namespace

namespace {

/// A tracker image with a colour bitmap and a depth frame with its image.
struct DepthImage : tracker::test::StubImage {
    DepthImage(std::shared_ptr<util::Bitmap> color, std::shared_ptr<util::Bitmap> depth)
        : color(std::move(color)), depth(std::move(depth)) {
        static const odometry::Parameters parameters;
        depthFrame = tracker::DepthFrame::create(parameters);
    }
    const util::Bitmap *getBitmapPointer() const override { return color.get(); }
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override { return depth; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depthFrame; }
    std::shared_ptr<util::Bitmap> color, depth;
    std::shared_ptr<tracker::DepthFrame> depthFrame;
};

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &pixels) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());
    return bitmap;
}

TEST(ReplayOutputs, DepthFramesFollowTheRoadTheRecordWasFedOn) {
    struct Case {
        const char *name;
        bool depthFirst;
        json entries;
        std::vector<int> indices;
        int depthPose;
    } cases[] = {
        {"RGB-D aligned", false, {{"1", {{"depthScale", 0.001}}}}, {0, 1}, 0},
        {"RGB-D unaligned", false, {{"1", {{"depthScale", 0.001}, {"aligned", false}}}}, {0, 1}, 1},
        // (Aligned with two entries the replay refuses the record: see FrameRows.)
        {"depth as features", true,
         {{"0", {{"depthScale", 0.002}, {"width", 8}, {"height", 6}, {"aligned", false}}}}, {1}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        const std::string folder = twoCameraFolder(cwd, "rec", !c.depthFirst, c.entries);
        SpyReplay r(folder);
        r.replay->setPlaybackSpeed(-1.0);
        std::vector<std::shared_ptr<const lumorix::Frame>> got;
        r.replay->setExtendedOutputCallback(
            [&](std::shared_ptr<const lumorix::VioOutput>,
                const std::vector<std::shared_ptr<const lumorix::Frame>> &f) { got = f; });
        // The version line and the first frame record, fed on the worker.
        ASSERT_TRUE(r.replay->replayOneLine());
        ASSERT_TRUE(r.replay->replayOneLine());
        for (int i = 0; i < 2000 && r.spy->calls().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(r.spy->calls().size(), 1u);

        const cv::Mat color = replay_test::cameraImage(0, 5, 8, 6);
        const cv::Mat depth = replay_test::testFrame(5, 8, 6, CV_16UC1);
        auto set = std::make_shared<tracker::FrameSet>();
        set->tag = 3;
        set->images[0] = std::make_shared<DepthImage>(bitmapOf(color), bitmapOf(depth));
        r.spy->frameSetCallback(set);
        r.spy->outputCallback(std::make_shared<replay_test::FakeOutput>(3, 2, 0.1));
        ASSERT_EQ(got.size(), c.indices.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->index, c.indices[i]);
        EXPECT_TRUE(sameImage(got.back()->image, depth));
        EXPECT_EQ(got.back()->cameraPose.pose.position.x, double(c.depthPose));
        if (got.size() == 2) {
            EXPECT_TRUE(sameImage(got[0]->image, color));
        }
        r.replay->runReplay();
    }
}

}  // namespace
