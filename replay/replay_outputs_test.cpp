// The replay's extended output, with a spy session behind the session seam:
// frame sets paired with outputs by tag, colour video frames, latency, depth
// frames, and the reference tracks.

#include "replay/replay_session_test_support.hpp"

namespace {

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
