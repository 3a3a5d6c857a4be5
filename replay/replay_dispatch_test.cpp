// The replay's dispatch over recording folders of PNG frames and videos, with
// a spy session behind the session seam: one call per record, the session
// input of each road, and the frames the session cannot take.

#include <sstream>

#include "api/calibration.hpp"
#include "replay/record_dispatch.hpp"
#include "replay/replay_session_test_support.hpp"

namespace {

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

// An external pose the session refuses (a recording of an older build may
// hold a covariance that is none) is skipped with a warning; the replay goes
// on.
TEST(ReplayDispatch, ARefusedExternalPoseIsSkipped) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    replay_test::writeGreyPngs(folder + "/frames1", 0, 1, 8, 6);
    const auto pose = [](double x, double variance) {
        return json{{"position", {{"x", x}, {"y", 0}, {"z", 0}}},
                    {"orientation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
                    {"positionCovariance", {{variance, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    };
    writeJsonLines(folder, {
                               {{"externalPose", pose(1.5, -1.0)}, {"time", 0.004}},
                               {{"externalPose", pose(2.5, 1.0)}, {"time", 0.005}},
                               frameLine(0.01, 0, 1),
                           });
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    SpySession *spy = r.spy;
    Lines calls;
    spy->onDestroy = [&] { calls = spy->calls(); };
    testing::internal::CaptureStderr();
    r.replay->runReplay();
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.replay->isFinished());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "pose 0.005 2.5 -1");  // without orientationVariance: -1
    EXPECT_EQ(calls[1].rfind("mono 0.01 ", 0), 0u) << calls[1];
    EXPECT_NE(warned.find("Replay: skipping the external pose at 0.004000 s: addAbsolutePose: positionCovariance is "
                          "negative."),
              std::string::npos)
        << warned;
}

/// The calls an unpaced replay of `folder` makes; `adjust` may change the
/// builder's record first.
Lines feedCalls(const std::string &folder, const std::string &yaml, const std::vector<std::string> &arguments = {},
                const std::function<void(replay::ReplayBuilderData &)> &adjust = nullptr) {
    std::vector<std::string> text = {"replay"};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : text) argv.push_back(a.data());
    SpyReplay r(folder, yaml, [&](replay::ReplayBuilderData &d) {
        d.argc = int(argv.size());
        d.argv = argv.data();
        if (adjust) adjust(d);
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

// The session builds each camera for the first image size it takes and ends
// the process for another size than its calibration's: a frame of another
// size is skipped with a warning naming its file (or the line that gives the
// size), and the replay goes on. Sizes come from the calibration the session
// read (its record filled as a session fills it).
TEST(ReplayDispatch, AFrameOfAnotherSizeThanTheCalibrationsIsSkippedNamingItsFile) {
    CleanWorkingDirectory cwd;
    // Every image of both cameras is 8x12 against a calibration for 8x6: the
    // width needs no scaling, the height does not fit.
    const std::string tall = cwd.folder("tall");
    replay_test::writeGreyPngs(tall + "/frames1", 0, 2, 8, 12);
    replay_test::writeGreyPngs(tall + "/frames2", 1, 2, 8, 12);
    writeJsonLines(tall, {frameLine(0.01, 0, 2), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 2)});
    // Tracked features whose lines give images 10 pixels wide.
    const std::string wide = cwd.folder("wide");
    const json features = {
        {"0", {{"colorFormat", "none"}, {"width", 10}, {"height", 6}, {"features", {{{"id", 1}, {"point", {1, 2}}}}}}}};
    writeJsonLines(wide, {frameLine(0.01, 0, 1, features), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 1, features)});
    const std::string calibration = replay_test::stereoCalibration(8, 6);
    const struct {
        std::string folder;
        const char *yaml;
        std::string warning;
    } cases[] = {
        {tall, "",
         "skipping the frames of record 0: the image of camera 0 (" + tall +
             "/frames1/00000000.png) is 8x12 pixels, but the session's camera 0 takes 8x6 images."},
        {wide, "useStereo: false",
         "skipping the frames of record 0: the line gives camera 0 images of 10x6 pixels, but the session's "
         "camera 0 takes 8x6 images."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        writeText(c.folder + "/calibration.json", calibration);
        testing::internal::CaptureStderr();
        const Lines calls = feedCalls(c.folder, c.yaml, {}, [&](replay::ReplayBuilderData &data) {
            data.parameters = std::make_shared<CommandLineParameters>();
            std::istringstream in(calibration);
            api::parseCalibrationJson(*data.parameters, in);
        });
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls, Lines{"acc 0.02 1"});
        EXPECT_NE(errors.find("Lumorix WARN: Replay: " + c.warning), std::string::npos) << errors;
    }
}

// Without a calibrated size the first frame fed decides a camera's size; a
// frame of both sizes is refused naming the file it came from.
TEST(ReplayDispatch, WithoutACalibratedSizeTheFirstFrameFedDecides) {
    CommandLineParameters parameters;
    parameters.parameters.tracker.useStereo = false;
    const std::vector<int> cameras = {0};
    replay::RecordDispatch dispatch(parameters, cameras);
    dispatch.setSessionSizes({{-1, -1}});
    SpySession spy;
    const auto record = [](int width, int height) {
        odometry::InputRecord r;
        r.time = 0.05 * height;
        r.frames.emplace(1);
        (*r.frames)[0].colorFormat = lumorix::ColorFormat::GRAY;
        (*r.frames)[0].imageSource = "frames1/" + std::to_string(width) + ".png";
        r.images.emplace();
        (*r.images)[0] = tracker::test::greyBitmap(width, height);
        return r;
    };
    dispatch.dispatch(spy, record(8, 6), 1);
    try {
        dispatch.dispatch(spy, record(10, 6), 2);
        ADD_FAILURE() << "fed";
    } catch (const replay::BadFrame &e) {
        EXPECT_EQ(std::string(e.what()), "the image of camera 0 (frames1/10.png) is 10x6 pixels, but the session's "
                                         "camera 0 takes 8x6 images");
    }
    dispatch.dispatch(spy, record(8, 6), 3);
    EXPECT_EQ(spy.calls().size(), 2u);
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

}  // namespace
