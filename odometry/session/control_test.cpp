// The odometry control over scripted back ends and front ends: status, reset
// and emission rules, trigger release, altitude, the processing thread of
// tasks, and shutdown.

#include "odometry/session/control.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/session/front_end.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/test_support.hpp"

namespace {

using odometry::BackEnd;
using odometry::Control;
using odometry::Output;
using odometry::Parameters;

// IMU at 128 Hz and frames every 16 samples (8 Hz): every time is exact in
// binary, so timeout comparisons hit their edges exactly.
constexpr double kImuStep = 1.0 / 128.0;
constexpr int kFrameEvery = 16;

/// What the scripted back ends share with the test.
struct Script {
    /// Status a back end of generation g reports for its k-th frame at time t.
    std::function<int(int g, int k, double t)> status = [](int, int, double) { return 2; };
    /// Whether the back end has a time after a sample at t.
    std::function<bool(double t)> hasTime = [](double) { return true; };
    /// Whether the frame at t sees a device at rest.
    std::function<bool(double t)> still = [](double) { return false; };
    /// Whether the state of generation g has stopped being finite by time t.
    std::function<bool(int g, double t)> diverged = [](int, double) { return false; };

    struct Rebuild {
        double time = 0.0;
        bool keptPose = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };

    std::mutex mutex;
    int generations = 0;
    std::vector<Rebuild> rebuilds;
    std::vector<float> altitudes;
    std::vector<std::thread::id> taskThreads;
    std::set<std::thread::id> processThreads;
    std::atomic<int> samples{0};
    /// The largest IMU sample values the back ends were given.
    double largestAcceleration = 0.0;
    double largestRate = 0.0;
};

class FakeBackEnd : public BackEnd {
public:
    FakeBackEnd(Script &script, int generation) : script_(script), generation_(generation) {}

    void lockBiases() override { recordTask(); }
    void conditionOnLastPose() override { recordTask(); }
    void connectDebugAPI(odometry::DebugAPI &) override { recordTask(); }
    std::string statusString() const override {
        return "fake " + std::to_string(generation_) + " " + std::to_string(sampleCount_);
    }

    int process(odometry::SyncedSample &sample, Output &out) override {
        ++sampleCount_;
        ++script_.samples;
        time_ = sample.imu.gyroscopeTime;
        hasTime_ = script_.hasTime(time_);
        {
            std::lock_guard<std::mutex> lock(script_.mutex);
            script_.processThreads.insert(std::this_thread::get_id());
            if (sample.hasAltitude) script_.altitudes.push_back(sample.altitude.altitude);
            script_.largestAcceleration = std::max(script_.largestAcceleration, sample.imu.accelerometer.norm());
            script_.largestRate = std::max(script_.largestRate, sample.imu.gyroscope.norm());
        }
        if (!sample.frameSet) return 0;
        out.status = script_.status(generation_, frames_++, time_);
        out.stationaryVisual = script_.still(time_);
        out.tag = sample.frameSet->tag;
        out.setPosition(Eigen::Vector3d(time_, generation_, 0.0));
        if (script_.diverged(generation_, time_)) {
            out.setPosition(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));
        }
        return 1;
    }
    void addPoseSample(const odometry::SampleSync::PoseSample &) override {}
    void outputAt(double t, Output &out, bool interpolate) override {
        EXPECT_TRUE(interpolate);
        out.setPosition(Eigen::Vector3d(t, generation_, 1.0));
        out.status = 2;
    }
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        std::lock_guard<std::mutex> lock(script_.mutex);
        ASSERT_FALSE(script_.rebuilds.empty());
        Script::Rebuild &r = script_.rebuilds.back();
        r.keptPose = true;
        r.position = position;
        r.orientation = orientation;
    }
    bool lastTime(double *t) const override {
        if (!hasTime_) return false;
        *t = time_;
        return true;
    }
    double timeShift() const override { return 0.0; }
    Eigen::Vector3d initialPosition() const override { return Eigen::Vector3d(1.0, 2.0, 3.0 + generation_); }
    Eigen::Vector4d orientation() const override { return Eigen::Vector4d(0.0, 1.0, 0.0, 0.0); }
    Eigen::MatrixXd covariance() const override { return Eigen::MatrixXd::Identity(3, 3); }
    int extraStateIndex() const override { return 7; }
    void outputInertialState(Eigen::VectorXd *, Eigen::MatrixXd *) const override {}

private:
    void recordTask() {
        std::lock_guard<std::mutex> lock(script_.mutex);
        script_.taskThreads.push_back(std::this_thread::get_id());
    }

    Script &script_;
    const int generation_;
    int frames_ = 0;
    int sampleCount_ = 0;
    double time_ = 0.0;
    bool hasTime_ = false;
};

Control::BackEndFactory fakeFactory(Script &script) {
    return [&script](const Parameters &, odometry::OutputSink *, std::unique_ptr<BackEnd> old) {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (old) {
            Script::Rebuild r;
            EXPECT_TRUE(old->lastTime(&r.time));
            script.rebuilds.push_back(r);
        }
        return std::unique_ptr<BackEnd>(std::make_unique<FakeBackEnd>(script, script.generations++));
    };
}

struct Delivered {
    double time;
    int tag;
    int status;
    Eigen::Vector3d position;
};

/// Collects delivered outputs.
struct Sink {
    std::mutex mutex;
    std::vector<Delivered> outputs;
    Control::OutputCallback callback() {
        return [this](const Output &o) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back({o.time, o.tag, o.status, o.position()});
        };
    }
    std::vector<int> tags() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const Delivered &d : outputs) out.push_back(d.tag);
        return out;
    }
};

Parameters callerThread() {
    Parameters p;
    p.odometry.vioThread = false;
    p.odometry.frameQueueSize = 0;
    return p;
}

std::shared_ptr<tracker::FrameSet> frameAt(double t, int tag) {
    auto f = std::make_shared<tracker::FrameSet>();
    f->time = t;
    f->tag = tag;
    return f;
}

/// Feeds IMU samples from t0 (inclusive) for `count` steps, a frame every
/// kFrameEvery samples tagged with its index; returns the next frame tag.
int feed(Control &control, double t0, int count, int firstTag = 0, bool frames = true) {
    int tag = firstTag;
    for (int k = 0; k < count; ++k) {
        const double t = t0 + k * kImuStep;
        if (frames && k % kFrameEvery == 0) control.addFrames(frameAt(t, tag++));
        control.addGyro(t, Eigen::Vector3d(0.0, 0.0, 0.01));
        control.addAcc(t, Eigen::Vector3d(0.0, 0.0, 9.81));
    }
    return tag;
}

/// Records the tracking statuses the control reports.
struct StatusHooks : odometry::DebugHooks {
    std::vector<int> statuses;
    void trackingStatus(int status) override { statuses.push_back(status); }
};

TEST(ControlTest, InitializationTimeoutRebuildsWithoutThePose) {
    Parameters p = callerThread();
    Script script;
    script.status = [](int, int, double) { return 0; };
    Sink sink;
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    feed(*control, 100.0, 7 * 128 + 64);

    // The timer starts at the first frame (100.0); 103.0 is not late, the
    // next frame is. The new back end's timer counts from that reset.
    ASSERT_EQ(script.rebuilds.size(), 2u);
    EXPECT_EQ(script.rebuilds[0].time, 103.125);
    EXPECT_EQ(script.rebuilds[1].time, 106.25);
    for (const Script::Rebuild &r : script.rebuilds) EXPECT_FALSE(r.keptPose);
    EXPECT_TRUE(sink.outputs.empty());
}

// A device at rest until 102.0: the timer restarts at every still frame
// (the last at 101.875), so the first rebuild comes at 105.0, not 103.125.
TEST(ControlTest, InitializationTimeoutCountsFromTheMotion) {
    Parameters p = callerThread();
    Script script;
    script.status = [](int, int, double) { return 0; };
    script.still = [](double t) { return t < 102.0; };
    Sink sink;
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    feed(*control, 100.0, 7 * 128 + 64);
    ASSERT_EQ(script.rebuilds.size(), 1u);
    EXPECT_EQ(script.rebuilds[0].time, 105.0);
}

TEST(ControlTest, LostTrackingRebuildsKeepingThePoseAndDeliversOneLostOutput) {
    Parameters p = callerThread();
    Script script;
    script.status = [](int g, int, double t) {
        if (g > 0) return 0;
        return t < 100.5 ? 0 : t < 101.0 ? 2 : 3;
    };
    Sink sink;
    StatusHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    control->connectDebugAPI(api);
    feed(*control, 100.0, 6 * 128 + 64);

    // Tracking from 100.5, lost at 101.0: four TRACKING outputs, then exactly
    // one LOST_TRACKING output; the new back end's INIT frames stay silent.
    ASSERT_EQ(sink.outputs.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.outputs[i].time, 100.5 + 0.125 * i);
        EXPECT_EQ(sink.outputs[i].status, 2);
    }
    EXPECT_EQ(sink.outputs[4].time, 101.0);
    EXPECT_EQ(sink.outputs[4].status, 3);

    // Rebuilt keeping the pose at 101.0, and again once the new back end has
    // been late (status still 0) for more than the timeout.
    ASSERT_EQ(script.rebuilds.size(), 2u);
    EXPECT_EQ(script.rebuilds[0].time, 101.0);
    EXPECT_EQ(script.rebuilds[1].time, 104.125);
    EXPECT_TRUE(script.rebuilds[0].keptPose);
    EXPECT_TRUE(script.rebuilds[1].keptPose);
    EXPECT_EQ(script.rebuilds[0].position, Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(script.rebuilds[1].position, Eigen::Vector3d(1.0, 2.0, 4.0));
    EXPECT_EQ(script.rebuilds[0].orientation, Eigen::Vector4d(0.0, 1.0, 0.0, 0.0));

    // The reported status sticks at LOST_TRACKING after the loss.
    const int lost = int(lumorix::TrackingStatus::LOST_TRACKING);
    ASSERT_GT(hooks.statuses.size(), 10u);
    const auto firstLost = std::find(hooks.statuses.begin(), hooks.statuses.end(), lost);
    ASSERT_NE(firstLost, hooks.statuses.end());
    for (auto it = firstLost; it != hooks.statuses.end(); ++it) EXPECT_EQ(*it, lost);
}

// A gap in the input longer than the filter bridges (all input stops for 3 s,
// or the clocks jump an hour forward or 2 s back): the back end is rebuilt
// before the first sample after it, keeping the last pose, as after a lost
// track; the first frame after the break is delivered LOST_TRACKING, the new
// back end's INIT frames stay silent, and TRACKING resumes with it.
TEST(ControlTest, ABreakInTheInputRebuildsKeepingThePose) {
    const struct {
        double resume;  // the time the input resumes at, after 2 s from 100.0
        const char *warning;
    } rows[] = {
        {105.0, "the input's time jumped forward by 3."},
        {3702.0, "the input's time jumped forward by 3600."},
        {100.0, "the input's time went back by 1.9"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.warning);
        Parameters p = callerThread();
        Script script;
        script.status = [](int g, int k, double t) {
            if (g == 0) return t < 100.5 ? 0 : 2;
            return k < 4 ? 0 : 2;
        };
        Sink sink;
        auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
        testing::internal::CaptureStderr();
        const int tag = feed(*control, 100.0, 2 * 128);
        feed(*control, row.resume, 2 * 128, tag);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(util_test::countOf(err, row.warning), 1) << err;
        ASSERT_EQ(script.rebuilds.size(), 1u);
        EXPECT_TRUE(script.rebuilds[0].keptPose);
        EXPECT_LT(script.rebuilds[0].time, 102.0);
        EXPECT_EQ(script.rebuilds[0].position, Eigen::Vector3d(1.0, 2.0, 3.0));
        // Before the break TRACKING (generation 0); then one LOST output at
        // the first frame after it; then TRACKING of generation 1 from its
        // fifth frame.
        std::size_t lostAt = 0;
        while (lostAt < sink.outputs.size() && sink.outputs[lostAt].status != 3) ++lostAt;
        ASSERT_LT(lostAt, sink.outputs.size());
        EXPECT_GT(lostAt, 0u);
        EXPECT_EQ(sink.outputs[lostAt].time, row.resume);
        for (std::size_t i = 0; i < sink.outputs.size(); ++i) {
            const Delivered &d = sink.outputs[i];
            EXPECT_EQ(d.position.y(), i < lostAt ? 0.0 : 1.0) << d.time;  // the generation
            if (i != lostAt) {
                EXPECT_EQ(d.status, 2) << d.time;
            }
        }
        ASSERT_GT(sink.outputs.size(), lostAt + 1);
        EXPECT_EQ(sink.outputs[lostAt + 1].time, row.resume + 4 * kFrameEvery * kImuStep);
    }
}

// A back end whose state stops being finite is noticed on its next frame:
// the control says so once, delivers nothing from it, and starts a new back
// end from the next samples, as at the start of a run (no pose kept).
TEST(ControlTest, AStateThatStopsBeingFiniteIsDroppedAndTheOdometryStartsAgain) {
    Script script;
    script.diverged = [](int g, double t) { return g == 0 && t >= 1.0; };
    Sink sink;
    const Parameters p = callerThread();
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    testing::internal::CaptureStderr();
    feed(*control, 0.0, 3 * 128);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(util_test::countOf(err, "the odometry's state is no longer finite at t = 1.000000"), 1) << err;
    EXPECT_EQ(util_test::countOf(err, "no longer finite"), 1) << err;
    ASSERT_EQ(script.rebuilds.size(), 1u);
    EXPECT_FALSE(script.rebuilds[0].keptPose);
    ASSERT_FALSE(sink.outputs.empty());
    for (const Delivered &d : sink.outputs) {
        EXPECT_TRUE(d.position.allFinite()) << d.time;
        // Generation 0 before the divergence, the new back end after it.
        EXPECT_EQ(d.position.y(), d.time < 1.0 ? 0.0 : 1.0) << d.time;
    }
    EXPECT_GT(sink.outputs.back().time, 2.5);
    EXPECT_EQ(sink.outputs.back().status, 2);
}

// Samples no IMU measures are skipped with a warning at the intake, as the
// filter skips non-finite ones; the others go on.
TEST(ControlTest, ImuSamplesBeyondAnyImusRangeAreSkippedWithAWarning) {
    Script script;
    Sink sink;
    const Parameters p = callerThread();
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    feed(*control, 0.0, 128);
    testing::internal::CaptureStderr();
    control->addAcc(1.0, Eigen::Vector3d(1e30, 0.0, 0.0));
    control->addAcc(1.0 + kImuStep / 2, Eigen::Vector3d(0.0, 0.0, 1.1e4));
    control->addGyro(1.0 + kImuStep / 4, Eigen::Vector3d(0.0, -2e3, 0.0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(util_test::countOf(err, "accelerometer sample of 1e+30 m/s^2 at t = 1.000000 is beyond any IMU's range "
                                      "(10000 m/s^2), skipped"),
              1)
        << err;
    EXPECT_EQ(util_test::countOf(err, "gyroscope sample of 2000 rad/s at t = 1.001953 is beyond any IMU's range "
                                      "(1000 rad/s), skipped"),
              1)
        << err;
    feed(*control, 1.0 + kImuStep, 128, 100);
    EXPECT_LT(script.largestAcceleration, 10.0);
    EXPECT_LT(script.largestRate, 1.0);
    EXPECT_GT(sink.outputs.back().time, 1.85);
}

TEST(ControlTest, EmissionRules) {
    struct Case {
        const char *name;
        bool outputAlways, outputOnInit, outputOnLostTracking, outputOnFrames;
        std::vector<int> delivered;
    };
    // Back-end statuses of frames 0..6: 0, 1, 2, 2, 3, 3, 2 (resets off).
    const std::vector<Case> cases = {
        {"defaults", false, false, false, true, {2, 3, 4, 6}},
        {"no frames", false, false, false, false, {}},
        {"always", true, false, false, true, {0, 1, 2, 3, 4, 5, 6}},
        {"always, no frames", true, false, false, false, {}},
        {"on init", false, true, false, true, {0, 1, 2, 3, 4, 6}},
        {"on lost", false, false, true, true, {2, 3, 4, 5, 6}},
    };
    const std::vector<int> statuses = {0, 1, 2, 2, 3, 3, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters p = callerThread();
        p.odometry.resetOnLostTracking = false;
        p.odometry.resetOnInitializationTimeout = false;
        p.odometry.outputAlways = c.outputAlways;
        p.odometry.outputOnInit = c.outputOnInit;
        p.odometry.outputOnLostTracking = c.outputOnLostTracking;
        p.odometry.outputOnFrames = c.outputOnFrames;
        Script script;
        script.status = [&](int, int k, double) { return statuses.at(std::size_t(k)); };
        Sink sink;
        auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
        feed(*control, 0.0, 7 * kFrameEvery);
        feed(*control, 7 * kFrameEvery * kImuStep, 8, 0, false);
        EXPECT_EQ(sink.tags(), c.delivered);
        // The delivered status is the sticky one: frame 5 reports 3 as well.
        for (const Delivered &d : sink.outputs) EXPECT_EQ(d.status, std::max(statuses[std::size_t(d.tag)], 0));
    }
}

TEST(ControlTest, TriggersWaitForTheFirstProcessedFrame) {
    Parameters p = callerThread();
    Script script;
    Sink sink;
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    control->addTrigger(0.0234375, 100);
    control->addTrigger(0.046875, 101);
    // The first frame comes at 0.25 s.
    feed(*control, 0.0, 32, 0, false);
    EXPECT_TRUE(sink.outputs.empty());
    control->addFrames(frameAt(0.25, 7));
    control->addFrames(frameAt(0.5, 8));
    feed(*control, 0.25, 48, 0, false);

    ASSERT_EQ(sink.tags(), (std::vector<int>{7, 100, 101, 8}));
    EXPECT_EQ(sink.outputs[1].time, 0.0234375);
    EXPECT_EQ(sink.outputs[2].time, 0.046875);
    // Answered by the back end's interpolating output at the trigger time.
    EXPECT_EQ(sink.outputs[1].position, Eigen::Vector3d(0.0234375, 0.0, 1.0));
    EXPECT_EQ(sink.outputs[2].position, Eigen::Vector3d(0.046875, 0.0, 1.0));
}

TEST(ControlTest, WithoutVisualUpdateTriggersNeedABackEndTime) {
    Parameters p = callerThread();
    p.odometry.useVisualUpdate = false;
    p.odometry.outputOnFrames = false;
    Script script;
    script.hasTime = [](double t) { return t >= 0.05; };
    script.status = [](int, int, double) { return 0; };
    Sink sink;
    auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), {}});
    control->addTrigger(0.02, 1);
    control->addTrigger(0.2, 2);
    feed(*control, 0.0, 64, 0, false);
    // Released without any frame; the first one finds no time and is dropped.
    // Trigger outputs ignore the status and the frame switches.
    ASSERT_EQ(sink.tags(), std::vector<int>{2});
    EXPECT_EQ(sink.outputs[0].time, 0.2);
}

TEST(ControlTest, RelativeAltitude) {
    for (bool relative : {false, true}) {
        Parameters p = callerThread();
        p.odometry.relativeAltitude = relative;
        Script script;
        auto control = Control::build(p, {}, nullptr, {fakeFactory(script), {}});
        // Each altitude is taken by the first sample after it.
        control->addAltitude(0.01, 120.0f);
        const int tag = feed(*control, 0.0, 32);
        control->addAltitude(0.3, 121.5f);
        feed(*control, 32 * kImuStep, 64, tag);
        const std::vector<float> expected =
            relative ? std::vector<float>{0.0f, 1.5f} : std::vector<float>{120.0f, 121.5f};
        EXPECT_EQ(script.altitudes, expected) << relative;
    }
}

TEST(ControlTest, TasksRunOnTheProcessingThread) {
    Parameters p;
    p.odometry.vioThread = true;
    Script script;
    auto control = Control::build(p, {}, nullptr, {fakeFactory(script), {}});
    feed(*control, 0.0, 64);
    odometry::DebugAPI api;
    control->lockBiases();
    control->conditionOnLastPose();
    control->connectDebugAPI(api);
    std::thread::id helperThread;
    bool ran = false;
    int extraIndex = -1;
    control->enqueueAndWaitVisualizationHelper([&](const BackEnd &backEnd) {
        helperThread = std::this_thread::get_id();
        extraIndex = backEnd.extraStateIndex();
        ran = true;
    });
    // Returns only after the task has run (locals captured by reference).
    EXPECT_TRUE(ran);
    EXPECT_EQ(extraIndex, 7);
    EXPECT_NE(helperThread, std::this_thread::get_id());
    std::lock_guard<std::mutex> lock(script.mutex);
    ASSERT_EQ(script.taskThreads.size(), 3u);
    for (std::thread::id id : script.taskThreads) EXPECT_EQ(id, helperThread);
    for (std::thread::id id : script.processThreads) EXPECT_EQ(id, helperThread);
}

TEST(ControlTest, StatusStringDuringResetsAndDestructionWhileFeeding) {
    Parameters p;
    p.odometry.vioThread = true;
    p.odometry.frameQueueSize = 0;
    p.odometry.initializationTimeout = 0.1;
    Script script;
    script.status = [](int, int, double) { return 0; };
    auto control = Control::build(p, {}, nullptr, {fakeFactory(script), {}});
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread hammer([&] {
        while (!stop.load()) {
            const std::string s = control->statusString();
            EXPECT_EQ(s.rfind("fake ", 0), 0u) << s;
            ++reads;
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    feed(*control, 0.0, 4 * 128);
    // Wait (observably) until resets happened while the hammer reads.
    for (;;) {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.rebuilds.size() >= 3) break;
    }
    stop = true;
    hammer.join();
    // Destroyed with samples still queued: the processing thread stops, the
    // queue is dropped.
    feed(*control, 4.0, 4 * 128);
    control.reset();
    EXPECT_LE(script.samples.load(), 8 * 128);
}

TEST(ControlTest, EmptyCallbackAndMissingBackEnd) {
    {
        Parameters p = callerThread();
        p.odometry.outputAlways = true;
        Script script;
        auto control = Control::build(p, Control::OutputCallback(), nullptr, {fakeFactory(script), {}});
        control->addTrigger(0.1, 3);
        feed(*control, 0.0, 64);
        EXPECT_EQ(script.samples.load() > 0, true);
    }
    {
        Parameters p = callerThread();
        Sink sink;
        Control::BackEndFactory none = [](const Parameters &, odometry::OutputSink *, std::unique_ptr<BackEnd>) {
            return std::unique_ptr<BackEnd>();
        };
        auto control = Control::build(p, sink.callback(), nullptr, {none, {}});
        EXPECT_EQ(control->statusString(), "");
        control->addTrigger(0.1, 3);
        feed(*control, 0.0, 64);
        bool ran = false;
        control->enqueueAndWaitVisualizationHelper([&](const BackEnd &) { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_TRUE(sink.outputs.empty());
    }
}

/// A scripted low-latency front end.
class FakeFrontEnd : public odometry::FrontEnd {
public:
    struct Log {
        std::mutex mutex;
        int imu = 0;
        int timeShifts = 0;
        std::vector<std::pair<int, bool>> backEndOutputs;
        std::vector<int> triggers;
        std::vector<int> visualizations;
        std::vector<Output> ready;
    };
    explicit FakeFrontEnd(Log &log) : log_(log) {}
    void addImu(const odometry::ImuSample &) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        ++log_.imu;
    }
    void addBackEndOutput(const Output &output, bool deliverable) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.backEndOutputs.push_back({output.tag, deliverable});
    }
    void setTimeShift(double) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        ++log_.timeShifts;
    }
    void addFrameVisualization(double, int tag, std::unique_ptr<odometry::FrameVisualization> v) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        if (v) log_.visualizations.push_back(tag);
    }
    void addTrigger(double, int tag) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.triggers.push_back(tag);
    }
    bool popOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        if (log_.ready.empty()) return false;
        out = log_.ready.front();
        log_.ready.erase(log_.ready.begin());
        return true;
    }

private:
    Log &log_;
};

TEST(ControlTest, LowLatencyFrontEndWiring) {
    for (bool outputOnFrames : {true, false}) {
        SCOPED_TRACE(outputOnFrames);
        Parameters p = callerThread();
        p.odometry.lowLatencyFrontEnd = true;
        p.odometry.outputOnFrames = outputOnFrames;
        Script script;
        script.status = [](int, int k, double) { return k == 0 ? 0 : 2; };
        FakeFrontEnd::Log log;
        Control::FrontEndFactory frontEnd = [&log](const Parameters &) {
            return std::unique_ptr<odometry::FrontEnd>(std::make_unique<FakeFrontEnd>(log));
        };
        Sink sink;
        auto control = Control::build(p, sink.callback(), nullptr, {fakeFactory(script), frontEnd});
        control->addTrigger(0.05, 42);
        auto withVisualization = frameAt(0.0, 0);
        withVisualization->visualization = std::make_unique<odometry::FrameVisualization>();
        control->addFrames(withVisualization);
        control->addFrames(frameAt(0.125, 1));
        feed(*control, 0.0, 64, 0, false);

        // Nothing reaches the callback but what the front end has ready.
        EXPECT_TRUE(sink.outputs.empty());
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            EXPECT_EQ(log.triggers, std::vector<int>{42});
            EXPECT_EQ(log.visualizations, outputOnFrames ? std::vector<int>{0} : std::vector<int>{});
            EXPECT_EQ(log.backEndOutputs, (std::vector<std::pair<int, bool>>{{0, false}, {1, true}}));
            EXPECT_GE(log.imu, script.samples.load());
            EXPECT_GT(script.samples.load(), 0);
            EXPECT_EQ(log.timeShifts, script.samples.load());
            Output a, b;
            a.tag = 5;
            b.tag = 6;
            log.ready = {a, b};
        }
        // The visualization stays on the frame set unless handed over.
        EXPECT_EQ(withVisualization->visualization == nullptr, outputOnFrames);
        control->flushOutputs();
        EXPECT_EQ(sink.tags(), (std::vector<int>{5, 6}));
    }
}

TEST(ControlDeathTest, LowLatencyFrontEndFactoryMustMakeOne) {
    Parameters p = callerThread();
    p.odometry.lowLatencyFrontEnd = true;
    Script script;
    Sink sink;
    Control::FrontEndFactory none = [](const Parameters &) { return std::unique_ptr<odometry::FrontEnd>(); };
    EXPECT_DEATH(Control::build(p, sink.callback(), nullptr, {fakeFactory(script), none}),
                 "returned no front end");
}

}  // namespace
