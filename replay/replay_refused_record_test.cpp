// Records the session refuses: the replay ends with the session's error (its
// type kept, the data.jsonl line named) instead of going on with a warning per
// record, whether runReplay() or startReplay()'s thread reads.

#include <typeinfo>

#include "replay/replay_session_test_support.hpp"

namespace {

/// A spy session that refuses the stereo frames tagged `refusedTag` by
/// throwing what `refuse` throws.
class RefusingSession : public SpySession {
public:
    RefusingSession(int refusedTag, std::function<void()> refuse) : refusedTag(refusedTag), refuse(std::move(refuse)) {}
    void addStereoFrame(double t, int w, int h, const std::uint8_t *left, const std::uint8_t *right,
                        lumorix::ColorFormat format, int tag) override {
        if (tag == refusedTag) refuse();
        SpySession::addStereoFrame(t, w, h, left, right, format, tag);
    }

private:
    const int refusedTag;
    const std::function<void()> refuse;
};

/// An exception of no standard type of its own: it reaches the caller as it is.
struct SessionFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A stereo recording of four frames (data.jsonl lines 2, 4, 6 and 7) with an
/// accelerometer sample between the first three.
std::string stereoFolder(const CleanWorkingDirectory &cwd, const std::string &name) {
    const std::string folder = cwd.folder(name);
    replay_test::writeGreyPngs(folder + "/frames1", 0, 4, 8, 6);
    replay_test::writeGreyPngs(folder + "/frames2", 1, 4, 8, 6);
    writeJsonLines(folder, {frameLine(0.01, 0, 2), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 2),
                            imuLine(0.07, true, 2.0), frameLine(0.11, 2, 2), frameLine(0.16, 3, 2)});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    return folder;
}

struct Ended {
    std::string type;
    std::string message;
};

Ended endOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return {typeid(e).name(), e.what()};
    }
    return {"", "(no error)"};
}

/// How an unpaced replay of `folder` (with `yaml`) ends: runReplay's end, or
/// startReplay's, thrown by close().
Ended endOfReplay(const std::string &folder, const char *yaml, bool threaded) {
    lumorix::Vio::Builder vio = lumorix::Vio::builder();
    if (*yaml) vio.setConfigurationYAML(yaml);
    lumorix::Replay::Builder builder = lumorix::Replay::builder(folder, vio);
    const std::unique_ptr<replay::InternalReplay> replay =
        replay::buildInternalReplay(static_cast<replay::ReplayBuilderData &>(*builder.data()));
    replay->setPlaybackSpeed(-1.0);
    if (!threaded) return endOf([&] { replay->runReplay(); });
    replay->startReplay();
    while (!replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return endOf([&] { replay->close(); });
}

TEST(ReplayLifeCycle, ARecordTheSessionRefusesEndsTheReplayWithItsError) {
    const struct {
        const char *name;
        std::function<void()> refuse;
        const std::type_info &type;
    } cases[] = {
        {"invalid_argument", [] { throw std::invalid_argument("refused"); }, typeid(std::invalid_argument)},
        {"runtime_error", [] { throw std::runtime_error("refused"); }, typeid(std::runtime_error)},
        {"out_of_range", [] { throw std::out_of_range("refused"); }, typeid(std::out_of_range)},
    };
    CleanWorkingDirectory cwd;
    const std::string folder = stereoFolder(cwd, "stereo");
    for (const auto &c : cases) {
        for (bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? " startReplay" : " runReplay"));
            // The calls as the session had them when the end of the data destroyed it.
            Lines calls;
            SpyReplay r(folder, "", [&](replay::ReplayBuilderData &data) {
                data.sessionFactory = [&](lumorix::Vio::Builder &) {
                    auto made = std::make_unique<RefusingSession>(1, c.refuse);
                    RefusingSession *session = made.get();
                    session->onDestroy = [&calls, session] { calls = session->calls(); };
                    return std::unique_ptr<lumorix::Vio>(std::move(made));
                };
            });
            r.replay->setPlaybackSpeed(-1.0);
            testing::internal::CaptureStderr();
            Ended ended;
            if (threaded) {
                r.replay->startReplay();
                while (!r.replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ended = endOf([&] { r.replay->close(); });
                // Thrown once.
                EXPECT_EQ(endOf([&] { r.replay->close(); }).message, "(no error)");
            } else {
                ended = endOf([&] { r.replay->runReplay(); });
            }
            const std::string written = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ended.type, c.type.name());
            EXPECT_EQ(ended.message, "data.jsonl line 4: refused");
            EXPECT_TRUE(r.replay->isFinished());
            EXPECT_EQ(written, "");
            // The session saw the records before the refused one, and nothing
            // after it (the reader stops, the worker feeds no more).
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[0].rfind("stereo 0.01 ", 0), 0u) << calls[0];
            EXPECT_EQ(calls[1], "acc 0.02 1");
            for (const std::string &call : calls) {
                EXPECT_EQ(call.find("tag 2"), std::string::npos) << call;
                EXPECT_EQ(call.find("tag 3"), std::string::npos) << call;
                EXPECT_EQ(call.find("acc 0.07"), std::string::npos) << call;
            }
        }
    }
    // An exception of a type of its own keeps its type and message.
    SpyReplay r(folder, "", [&](replay::ReplayBuilderData &data) {
        data.sessionFactory = [](lumorix::Vio::Builder &) {
            return std::unique_ptr<lumorix::Vio>(
                std::make_unique<RefusingSession>(0, [] { throw SessionFault("fault"); }));
        };
    });
    r.replay->setPlaybackSpeed(-1.0);
    const Ended ended = endOf([&] { r.replay->runReplay(); });
    EXPECT_EQ(ended.type, typeid(SessionFault).name());
    EXPECT_EQ(ended.message, "fault");
}

// A run left by its caller (as Ctrl+C leaves it) right after reading the
// record the session refuses: no reader is left to end the replay with the
// error, so close() raises it (once) instead of losing it.
TEST(ReplayLifeCycle, ARefusedRecordNoRunEndedWithIsRaisedByClose) {
    CleanWorkingDirectory cwd;
    const std::string folder = stereoFolder(cwd, "stereo");
    SpyReplay r(folder, "", [&](replay::ReplayBuilderData &data) {
        data.sessionFactory = [](lumorix::Vio::Builder &) {
            return std::unique_ptr<lumorix::Vio>(
                std::make_unique<RefusingSession>(1, [] { throw std::invalid_argument("refused"); }));
        };
    });
    r.replay->setPlaybackSpeed(-1.0);
    // The run stops once the reader has queued the refused frame (line 4).
    double lastRead = 0.0;
    r.replay->setLineFilter([&lastRead](const odometry::InputRecord &record) {
        lastRead = record.time;
        return true;
    });
    EXPECT_EQ(endOf([&] { r.replay->runReplayWhile([&lastRead] { return lastRead < 0.06; }); }).message,
              "(no error)");
    EXPECT_EQ(lastRead, 0.06);
    EXPECT_FALSE(r.replay->isFinished());
    const Ended ended = endOf([&] { r.replay->close(); });
    EXPECT_EQ(ended.type, typeid(std::invalid_argument).name());
    EXPECT_EQ(ended.message, "data.jsonl line 4: refused");
    EXPECT_EQ(endOf([&] { r.replay->close(); }).message, "(no error)");
}

// The real session over a stereo recording whose calibration lists camera 0
// twice: the first stereo frame is refused and the replay ends with
// std::invalid_argument naming its line and the cameras, in the default
// configuration and with rectification; the same calibration replays an
// RGB-D recording to its end.
TEST(ReplayLifeCycle, AStereoPairAtOnePositionEndsTheReplayAtItsFirstFrame) {
    const std::string camera = R"({"model": "pinhole", "focalLengthX": 8, "focalLengthY": 8, "principalPointX": 4,
        "principalPointY": 3, "imageWidth": 8, "imageHeight": 6, "imuToCamera":
        [[0.0148655429818, 0.999557249008, -0.0257744366974, 0.065222909535531],
         [-0.999880929698, 0.0149672133247, 0.00375618835797, -0.020706385492719],
         [0.00414029679422, 0.025715529948, 0.999660727178, -0.00805460246003], [0, 0, 0, 1]]})";
    const std::string listedTwice = "{\"cameras\": [" + camera + ", " + camera + "]}";
    CleanWorkingDirectory cwd;
    const std::string stereo = stereoFolder(cwd, "stereo");
    writeText(stereo + "/calibration.json", listedTwice);
    const std::string expected =
        "data.jsonl line 2: calibration.json: cameras 0 and 1 have the same position (their `imuToCamera`";
    for (const char *yaml : {"", "useRectification: true"}) {
        for (bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(yaml) + (threaded ? " startReplay" : " runReplay"));
            const Ended ended = endOfReplay(stereo, yaml, threaded);
            EXPECT_EQ(ended.type, typeid(std::invalid_argument).name());
            EXPECT_EQ(ended.message.rfind(expected, 0), 0u) << ended.message;
        }
    }
    const std::string rgbd = twoCameraFolder(cwd, "rgbd", true, {{"1", {{"depthScale", 0.001}}}});
    writeText(rgbd + "/calibration.json", listedTwice);
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(rgbd, lumorix::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    EXPECT_EQ(errorOf([&] { replay->runReplay(); }), "(no error)");
}

// A stereo recording replayed with a calibration of camera 0 alone: its
// first frame is refused with std::invalid_argument naming the line, the
// camera the frames need and the cameras the calibration has, on either
// road. The same calibration replays an aligned RGB-D recording, which needs
// camera 0's alone, to its end.
TEST(ReplayLifeCycle, FramesOfACameraTheCalibrationLacksEndTheReplayAtTheFirstFrame) {
    nlohmann::json oneCamera = nlohmann::json::parse(replay_test::stereoCalibration(8, 6));
    oneCamera["cameras"].erase(1);
    CleanWorkingDirectory cwd;
    const std::string stereo = stereoFolder(cwd, "stereo");
    writeText(stereo + "/calibration.json", oneCamera.dump());
    for (const char *yaml : {"", "useRectification: true"}) {
        for (bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(yaml) + (threaded ? " startReplay" : " runReplay"));
            const Ended ended = endOfReplay(stereo, yaml, threaded);
            EXPECT_EQ(ended.type, typeid(std::invalid_argument).name());
            EXPECT_EQ(ended.message,
                      "data.jsonl line 2: calibration.json: the input needs camera 1, but the calibration has 1 "
                      "camera (add its entry to `cameras`)");
        }
    }
    const std::string rgbd = twoCameraFolder(cwd, "rgbd", true, {{"1", {{"depthScale", 0.001}}}});
    writeText(rgbd + "/calibration.json", oneCamera.dump());
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(rgbd, lumorix::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    EXPECT_EQ(errorOf([&] { replay->runReplay(); }), "(no error)");
}

}  // namespace
