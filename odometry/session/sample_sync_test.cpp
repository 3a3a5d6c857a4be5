#include "odometry/session/sample_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/session/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/test_support.hpp"

namespace {

using odometry::ImuSample;
using odometry::SampleSync;

/// What one callback saw, reduced to times and ids.
struct Released {
    double t = 0.0;
    int frameNumber = -1;
    double frameTime = 0.0;
    double gnssTime = -1.0;
    double altitudeTime = -1.0;
    double vpsTime = -1.0;
    std::size_t vpsMatches = 0;
    std::vector<double> lidar;
    std::vector<double> poses;
    std::vector<int> triggers;

    bool operator==(const Released &o) const {
        return t == o.t && frameNumber == o.frameNumber && frameTime == o.frameTime && gnssTime == o.gnssTime &&
               altitudeTime == o.altitudeTime && vpsTime == o.vpsTime && vpsMatches == o.vpsMatches &&
               lidar == o.lidar && poses == o.poses && triggers == o.triggers;
    }
};

/// Records every callback; thread-safe; lets a test wait for observable progress.
class Recorder {
public:
    /// What the callback returns (whether triggers are wanted).
    std::function<bool(const Released &)> wantTriggers = [](const Released &) { return true; };
    /// Runs inside the callback, after recording.
    std::function<void()> inCallback;

    SampleSync::Callback callback() {
        return [this](odometry::SyncedSample &s, const std::vector<SampleSync::PoseSample> &poses,
                   const std::vector<SampleSync::Trigger> &triggers) {
            Released r;
            r.t = s.imu.gyroscopeTime;
            if (s.frameSet) {
                r.frameNumber = s.frameSet->frameNumber;
                r.frameTime = s.frameSet->time;
            }
            if (s.hasGnss) r.gnssTime = s.gnss.time;
            if (s.hasAltitude) r.altitudeTime = s.altitude.time;
            if (s.hasVps) {
                r.vpsTime = s.vps.time;
                r.vpsMatches = s.vps.matches.size();
            }
            for (const auto &l : s.lidarSamples) r.lidar.push_back(l->time);
            for (const auto &p : poses) r.poses.push_back(p.time);
            for (const auto &t : triggers) r.triggers.push_back(t.tag);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                EXPECT_FALSE(inside_) << "callback entered twice at once";
                inside_ = true;
                released_.push_back(r);
                threads_.push_back(std::this_thread::get_id());
                if (r.frameNumber >= 0) lastFrameTime_ = r.frameTime;
                lastTime_ = r.t;
            }
            changed_.notify_all();
            if (inCallback) inCallback();
            const bool want = wantTriggers(r);
            std::lock_guard<std::mutex> lock(mutex_);
            inside_ = false;
            return want;
        };
    }

    std::vector<Released> released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::vector<Released> frames() {
        std::vector<Released> out;
        for (const Released &r : released()) {
            if (r.frameNumber >= 0) out.push_back(r);
        }
        return out;
    }
    /// Waits until a sample at or after t has been released.
    void waitForSample(double t) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return lastTime_ >= t; });
    }
    /// Waits until a frame set at or after f has been released.
    void waitForFrame(double f) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return lastFrameTime_ >= f; });
    }
    void waitForCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return released_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Released> released_;
    std::vector<std::thread::id> threads_;
    bool inside_ = false;
    double lastTime_ = -1e9;
    double lastFrameTime_ = -1e9;
};

std::shared_ptr<tracker::FrameSet> frameAt(double t) {
    auto f = std::make_shared<tracker::FrameSet>();
    f->time = t;
    return f;
}

ImuSample imuAt(double t) {
    ImuSample s;
    s.gyroscopeTime = t;
    s.accelerometerTime = t;
    return s;
}

odometry::Parameters syncCallerThread() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    return p;
}

std::vector<double> times(const std::vector<Released> &rs) {
    std::vector<double> out;
    for (const Released &r : rs) out.push_back(r.t);
    return out;
}

int occurrencesOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(SampleSync, EmptyCallbackIsRefused) {
    odometry::Parameters p;
    EXPECT_THROW(SampleSync::build(p, SampleSync::Callback()), std::bad_function_call);
}

// A frame set goes onto the IMU sample nearest its time; exactly halfway it
// waits for the next sample.
TEST(SampleSync, FrameAttachment) {
    const struct {
        double before, after;
        double attachedTo;
    } cases[] = {{9.75, 10.25, 10.25}, {9.875, 10.25, 9.875}, {9.9, 10.05, 10.05}};
    for (const auto &c : cases) {
        const odometry::Parameters p = syncCallerThread();
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        sync->addFrames(frameAt(10.0));
        sync->addImu(imuAt(c.before));
        sync->addImu(imuAt(c.after));
        sync->addImu(imuAt(10.75));
        const std::vector<Released> frames = rec.frames();
        ASSERT_EQ(frames.size(), 1u) << c.before;
        EXPECT_EQ(frames[0].t, c.attachedTo) << c.before;
        EXPECT_EQ(frames[0].frameNumber, 0);
    }
}

// Before the first frame set only the newest imuSamplesBeforeFirstFrame samples
// survive; the frame set then lets them through up to its time.
TEST(SampleSync, OnlyNewestSamplesBeforeTheFirstFrame) {
    const odometry::Parameters p = syncCallerThread();
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    for (int i = 0; i < 40; ++i) sync->addImu(imuAt(i * 0.01));
    EXPECT_TRUE(rec.released().empty());
    sync->addFrames(frameAt(0.392));
    sync->addImu(imuAt(0.40));
    const std::vector<Released> out = rec.released();
    ASSERT_FALSE(out.empty());
    EXPECT_DOUBLE_EQ(out.front().t, 0.25);  // 40 - 15 = sample 25
    EXPECT_DOUBLE_EQ(out.back().t, 0.39);
    EXPECT_EQ(out.back().frameNumber, 0);
}

// Frame sets older than every kept sample are not lost: each later IMU
// sample carries one, in order, and with none queued the samples wait again.
TEST(SampleSync, FrameSetsBehindTheImuLeaveOnePerSample) {
    const odometry::Parameters p = syncCallerThread();
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    for (int i = 0; i < 40; ++i) sync->addImu(imuAt(i * 0.01));  // keeps 0.25 .. 0.39
    for (int k = 0; k < 5; ++k) sync->addFrames(frameAt(0.005 + k * 0.01));
    sync->addImu(imuAt(0.40));
    const std::vector<Released> out = rec.released();
    ASSERT_EQ(out.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(out[k].t, 0.25 + k * 0.01);
        EXPECT_EQ(out[k].frameNumber, k);
    }
}

// Frame sets stop after the first: samples pile up to imuBufferSize, then each
// new sample lets the earliest through, warning on the first such release and
// every imuBufferSize-th after it.
TEST(SampleSync, ImuBufferLimitWithoutFrames) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.imuBufferSize = 20;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    sync->addFrames(frameAt(0.004));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) sync->addImu(imuAt(i * 0.01));
    EXPECT_EQ(rec.released().size(), 1u);  // the frame's sample
    for (int i = 20; i < 20 + 41; ++i) sync->addImu(imuAt(i * 0.01));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.released().size(), 1u + 41u);
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: IMU buffer max size exceeded, not waiting for more frames"), 3) << err;
}

// The eleventh frame set while ten wait: every second one goes, the earliest
// stays, then the new one joins: sets 1, 3, 5, 7, 9 and 11 remain.
TEST(SampleSync, FrameQueueOverflowKeepsEveryOtherSet) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.blockingReplay = true;  // no effect without the vio thread
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 11; ++i) sync->addFrames(frameAt(i));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: Dropping frames!\n"), 1) << err;
    EXPECT_EQ(occurrencesOf(err, "(buffer size 10)"), 1) << err;
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN:   Frames are ahead of IMU by 12.0000s"), 1) << err;
    for (int i = 0; i <= 1300; ++i) sync->addImu(imuAt(i * 0.01));
    std::vector<double> frameTimes;
    std::vector<int> numbers;
    for (const Released &r : rec.frames()) {
        frameTimes.push_back(r.frameTime);
        numbers.push_back(r.frameNumber);
    }
    EXPECT_EQ(frameTimes, (std::vector<double>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(numbers, (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

TEST(SampleSync, FrameQueueSizeZeroIsUnbounded) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.frameQueueSize = 0;
    p.odometry.blockingReplay = true;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 30; ++i) sync->addFrames(frameAt(i * 0.1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i <= 320; ++i) sync->addImu(imuAt(i * 0.01 + 0.001));
    EXPECT_EQ(rec.frames().size(), 30u);
}

// Blocking replay with the vio thread: a full frame queue with nothing
// releasable drops the earliest set instead of waiting forever.
TEST(SampleSync, BlockingReplayDropsWhenNothingIsReleasable) {
    odometry::Parameters p;
    p.odometry.blockingReplay = true;
    p.odometry.frameQueueSize = 2;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 3; ++i) sync->addFrames(frameAt(i * 0.1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: dropping frame instead of blocking to avoid deadlock"), 1) << err;
    for (int i = 0; i <= 40; ++i) sync->addImu(imuAt(i * 0.01 + 0.001));
    rec.waitForFrame(0.3);
    std::vector<double> frameTimes;
    for (const Released &r : rec.frames()) frameTimes.push_back(r.frameTime);
    EXPECT_EQ(frameTimes, (std::vector<double>{2 * 0.1, 3 * 0.1}));
}

TEST(SampleSync, DuplicateFrameTimeIsComparedUncorrected) {
    const odometry::Parameters p = syncCallerThread();
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    sync->addFrames(frameAt(1.0));
    sync->setTimeShift(0.01);
    sync->addFrames(frameAt(1.0));  // same input time: discarded
    sync->addFrames(frameAt(1.1));
    sync->addFrames(frameAt(1.0));  // a different one in between: accepted
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: Received frame with duplicate timestamp (1.000000 s), discarding it"), 1)
        << err;
    for (int i = 0; i <= 130; ++i) sync->addImu(imuAt(0.9 + i * 0.002));
    std::vector<double> frameTimes;
    std::vector<int> numbers;
    for (const Released &r : rec.frames()) {
        frameTimes.push_back(r.frameTime);
        numbers.push_back(r.frameNumber);
    }
    ASSERT_EQ(frameTimes.size(), 3u);
    EXPECT_DOUBLE_EQ(frameTimes[0], 0.99);  // 1.0 shifted, released first
    EXPECT_DOUBLE_EQ(frameTimes[1], 1.0);
    EXPECT_DOUBLE_EQ(frameTimes[2], 1.09);
    EXPECT_EQ(numbers, (std::vector<int>{2, 0, 1}));
}

// Each bounded stream drops its oldest entry over the bound, warning on the
// first drop and on every bound-th after it; a bound of 0 keeps everything.
TEST(SampleSync, BoundedStreams) {
    using Add = std::function<void(SampleSync &, int)>;
    const struct {
        const char *warning;
        Add add;
        std::uint32_t odometry::CoreParameters::*bound;
    } streams[] = {
        {"dropping gnssSamples", [](SampleSync &s, int i) { s.addGnss(i, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()); },
            &odometry::CoreParameters::sampleBufferSize},
        {"dropping altitudeSamples", [](SampleSync &s, int i) { s.addAltitude(i, 1.0f); },
            &odometry::CoreParameters::sampleBufferSize},
        {"dropping vpsSamples", [](SampleSync &s, int i) { s.addVps(i, {}); }, &odometry::CoreParameters::sampleBufferSize},
        {"dropping poseSamples",
            [](SampleSync &s, int i) {
                SampleSync::PoseSample pose;
                pose.time = i;
                s.addPose(pose);
            },
            &odometry::CoreParameters::sampleBufferSize},
        {"dropping lidarSamples",
            [](SampleSync &s, int i) {
                auto l = std::make_shared<util::LidarSample>();
                l->time = i;
                s.addLidar(l);
            },
            &odometry::CoreParameters::lidarBufferSize},
        {"dropping triggers", [](SampleSync &s, int i) { s.addTrigger(i, i); }, &odometry::CoreParameters::triggerBufferSize},
    };
    for (const auto &stream : streams) {
        for (std::uint32_t bound : {50u, 0u}) {
            odometry::Parameters p = syncCallerThread();
            p.odometry.*stream.bound = bound;
            Recorder rec;
            auto sync = SampleSync::build(p, rec.callback());
            testing::internal::CaptureStderr();
            for (int i = 0; i < 50 + 50; ++i) stream.add(*sync, i);  // drops 1 .. 50
            const std::string first = testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            stream.add(*sync, 100);  // drop 51
            const std::string second = testing::internal::GetCapturedStderr();
            const std::string line = std::string("Lumorix WARN: ") + stream.warning + "\n";
            EXPECT_EQ(occurrencesOf(first, line), bound ? 1 : 0) << stream.warning << " " << bound << first;
            EXPECT_EQ(occurrencesOf(second, line), bound ? 1 : 0) << stream.warning << " " << bound;
        }
    }
}

// Heaps drop their earliest entry: with bound 3, triggers 0..5 leave 3, 4, 5.
TEST(SampleSync, BoundedHeapsDropTheEarliest) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.useVisualUpdate = false;
    p.odometry.triggerBufferSize = 3;
    p.odometry.sampleBufferSize = 3;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    for (int i : {5, 0, 4, 1, 3, 2}) {
        sync->addTrigger(i * 0.1, i);
        SampleSync::PoseSample pose;
        pose.time = i * 0.1;
        sync->addPose(pose);
    }
    testing::internal::GetCapturedStderr();
    // The first release enables triggers, the next ones carry them.
    for (int i = 0; i < 70; ++i) sync->addImu(imuAt(i * 0.01));
    std::vector<int> triggers;
    std::vector<double> poses;
    for (const Released &r : rec.released()) {
        triggers.insert(triggers.end(), r.triggers.begin(), r.triggers.end());
        poses.insert(poses.end(), r.poses.begin(), r.poses.end());
    }
    EXPECT_EQ(triggers, (std::vector<int>{3, 4, 5}));
    ASSERT_EQ(poses.size(), 3u);
    EXPECT_DOUBLE_EQ(poses[0], 0.3);
}

TEST(SampleSync, TimeShiftAppliesToFramesAndVpsOnly) {
    const odometry::Parameters p = syncCallerThread();
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    sync->setTimeShift(0.01);
    sync->addVps(1.005, std::vector<lumorix::CameraRayTo3DMatch>(2));
    sync->addGnss(1.0, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
    sync->addFrames(frameAt(1.01));
    for (int i = 0; i <= 20; ++i) sync->addImu(imuAt(0.95 + i * 0.005));
    const std::vector<Released> out = rec.released();
    const auto gnss = std::find_if(out.begin(), out.end(), [](const Released &r) { return r.gnssTime >= 0; });
    ASSERT_NE(gnss, out.end());
    EXPECT_EQ(gnss->gnssTime, 1.0);
    const std::vector<Released> frames = rec.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_DOUBLE_EQ(frames[0].frameTime, 1.0);
    EXPECT_DOUBLE_EQ(frames[0].vpsTime, 0.995);
    EXPECT_EQ(frames[0].vpsMatches, 2u);
}

TEST(SampleSync, ImuGapWarningOnlyWithQueuedSamples) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.imuSamplesBeforeFirstFrame = -1;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    testing::internal::CaptureStderr();
    sync->addImu(imuAt(5.0));  // empty queue: no warning whatever the gap
    sync->addImu(imuAt(5.01));
    sync->addImu(imuAt(5.16));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: Large time gap between IMU samples: 0.1500s\n"), 1) << err;
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n"), 1);
    EXPECT_EQ(occurrencesOf(err, "Lumorix WARN:"), 2);
}

// GNSS and altitude by their windows; lidar and VPS travel only with frame sets.
TEST(SampleSync, ReleaseWindows) {
    {
        odometry::Parameters p = syncCallerThread();
        p.odometry.useVisualUpdate = false;
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        sync->addGnss(10.0, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
        sync->addGnss(10.05, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
        sync->addAltitude(8.5, 1.0f);  // too old for t = 10
        sync->addAltitude(9.5, 2.0f);
        sync->addAltitude(9.6, 3.0f);
        for (double t : {10.0, 10.05, 10.1, 10.2}) sync->addImu(imuAt(t));
        const std::vector<Released> out = rec.released();
        ASSERT_EQ(out.size(), 3u);
        // The fix at 10.0 goes with t = 10.0 and empties the queue: 10.05 is lost.
        EXPECT_EQ(out[0].gnssTime, 10.0);
        EXPECT_EQ(out[1].gnssTime, -1.0);
        EXPECT_EQ(out[0].altitudeTime, 9.6);
        EXPECT_EQ(out[1].altitudeTime, -1.0);
    }
    const struct {
        double frameT;
        bool attached;
    } lidarCases[] = {{8.5, false}, {7.9, true}};
    for (const auto &c : lidarCases) {
        const odometry::Parameters p = syncCallerThread();
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        auto l = std::make_shared<util::LidarSample>();
        l->time = 5.0;
        sync->addLidar(l);
        sync->addVps(c.frameT - 5.0, {});  // exactly at the edge of its window
        sync->addFrames(frameAt(c.frameT));
        testing::internal::CaptureStderr();
        for (int i = 0; i < 40; ++i) sync->addImu(imuAt(c.frameT - 0.1 + i * 0.01));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<Released> out = rec.released();
        for (const Released &r : out) {
            if (r.frameNumber < 0) {
                EXPECT_TRUE(r.lidar.empty() && r.vpsTime < 0);
            }
        }
        const std::vector<Released> frames = rec.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].lidar, c.attached ? std::vector<double>{5.0} : std::vector<double>{});
        EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: discarding lidar sample at 5.000000"), c.attached ? 0 : 1) << err;
        EXPECT_EQ(frames[0].vpsTime, c.frameT - 5.0);
    }
}

TEST(SampleSync, TasksRunWithoutReadySamples) {
    for (bool thread : {false, true}) {
        odometry::Parameters p;
        p.odometry.vioThread = thread;
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        std::atomic<int> ran{0};
        sync->runInVioThread([&] { ++ran; }, true);
        EXPECT_EQ(ran.load(), 1) << thread;
        // Without waiting: runs at once without the vio thread, eventually with it.
        sync->runInVioThread([&] { ++ran; }, false);
        sync->runInVioThread([&] { ++ran; }, true);  // waits for the slot, then for this one
        EXPECT_EQ(ran.load(), 3) << thread;
        EXPECT_TRUE(rec.released().empty());
    }
}

// A task that queues (and waits for) a task, and a callback that does, run it
// at once on the processing thread instead of deadlocking.
TEST(SampleSync, TaskQueuedFromTheProcessingThreadRunsInline) {
    for (bool thread : {false, true}) {
        odometry::Parameters p;
        p.odometry.vioThread = thread;
        p.odometry.useVisualUpdate = false;
        Recorder rec;
        std::vector<std::string> order;
        SampleSync *syncPtr = nullptr;
        bool queuedFromCallback = false;
        rec.inCallback = [&] {
            if (queuedFromCallback) return;
            queuedFromCallback = true;
            syncPtr->runInVioThread([&] { order.push_back("from callback"); }, true);
        };
        auto sync = SampleSync::build(p, rec.callback());
        syncPtr = sync.get();
        sync->runInVioThread(
            [&] {
                order.push_back("outer start");
                syncPtr->runInVioThread([&] { order.push_back("inner"); }, true);
                syncPtr->runInVioThread([&] { order.push_back("inner no wait"); }, false);
                order.push_back("outer end");
            },
            true);
        sync->addImu(imuAt(0.0));
        sync->addImu(imuAt(0.01));
        rec.waitForCount(1);
        sync->runInVioThread([] {}, true);  // orders the read below after the callback
        EXPECT_EQ(order, (std::vector<std::string>{"outer start", "inner", "inner no wait", "outer end", "from callback"}))
            << thread;
    }
}

// Destruction while a waiter is blocked on a task the busy vio thread cannot
// run yet: the waiter returns, the task is dropped, the thread is joined.
TEST(SampleSync, DestructionReleasesWaitersAndJoins) {
    odometry::Parameters p;
    p.odometry.useVisualUpdate = false;
    p.odometry.blockingReplay = true;
    p.odometry.frameQueueSize = 1;
    Recorder rec;
    util_test::Gate callbackEntered, releaseCallback;
    std::atomic<bool> first{true};
    rec.inCallback = [&] {
        if (first.exchange(false)) {
            callbackEntered.open();
            releaseCallback.wait();
        }
    };
    auto sync = SampleSync::build(p, rec.callback());
    SampleSync *raw = sync.get();
    for (int i = 0; i < 200; ++i) raw->addImu(imuAt(i * 0.005));
    callbackEntered.wait();
    std::atomic<bool> taskRan{false};
    std::thread waiter([&] { raw->runInVioThread([&] { taskRan = true; }, true); });
    // A blocked frame producer: the queue is full and samples are releasable.
    raw->addFrames(frameAt(5.0));
    std::thread producer([&] { raw->addFrames(frameAt(6.0)); });
    // The destructor sets the stop flag and then joins the vio thread, which
    // stays in the callback until the gate opens: the object lives until then,
    // so the two callers above leave (or return at once) before it goes.
    std::thread destroyer([&] { sync.reset(); });
    waiter.join();
    producer.join();
    releaseCallback.open();
    destroyer.join();
    EXPECT_FALSE(taskRan.load());
    EXPECT_EQ(rec.released().size(), 1u);
}

// Producers on three threads with the vio thread: every frame set the IMU
// stream covers comes out exactly once, in order, and the callback only ever
// runs on the vio thread.
//
// The producers are not ordered against each other, so the frame thread may
// start after the IMU threads have run far ahead. Before the first frame set
// the synchroniser keeps only the newest imuSamplesBeforeFirstFrame samples,
// and each IMU sample carries at most one frame set: frame sets that arrive
// behind the kept samples would then leave at one per later IMU sample, and a
// finite feed can end with most of them still queued. Keeping every sample
// until the first frame set (-1) makes full release a guarantee whatever the
// interleaving; the pre-first-frame limit and frame sets behind the IMU have
// their own tests above.
TEST(SampleSync, ThreeProducersWithTheVioThread) {
    odometry::Parameters p;
    p.odometry.frameQueueSize = 0;
    p.odometry.imuBufferSize = 0;
    p.odometry.imuSamplesBeforeFirstFrame = -1;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    auto imuSync = odometry::ImuSampleSync::build(p);
    const int n = 2000;
    std::thread gyro([&] {
        for (int i = 0; i < n; ++i) {
            imuSync->addLeaderSample(i * 0.005, Eigen::Vector3d::Zero());
            ImuSample s;
            while (imuSync->popSynced(s)) sync->addImu(s);
        }
    });
    std::thread acc([&] {
        for (int i = 0; i <= n; ++i) {
            imuSync->addFollowerSample(i * 0.005 + 0.001, Eigen::Vector3d::Zero());
            ImuSample s;
            while (imuSync->popSynced(s)) sync->addImu(s);
        }
    });
    // Frame times computed once: one expression inlined at two places may be
    // contracted into a fused multiply-add at one and not at the other.
    std::vector<double> frameTimes(std::size_t(n / 7));
    for (int k = 0; k < n / 7; ++k) frameTimes[std::size_t(k)] = k * 0.035 + 0.0021;
    auto frameTime = [&frameTimes](int k) { return frameTimes[std::size_t(k)]; };
    std::thread frames([&] {
        for (int k = 0; k < n / 7; ++k) {
            sync->addFrames(frameAt(frameTime(k)));
            sync->addGnss(k * 0.035, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
            sync->addTrigger(k * 0.035, k);
        }
    });
    gyro.join();
    acc.join();
    frames.join();
    // The pairing holds back the newest imuSyncDepth - 1 gyroscope samples, so
    // the synchroniser has IMU up to 9.925 s: every frame set but the last
    // (9.9421 s) is covered and must come out.
    const int covered = n / 7 - 1;
    rec.waitForFrame(frameTime(covered - 1));
    sync->runInVioThread([] {}, true);
    const std::vector<Released> fr = rec.frames();
    ASSERT_EQ(fr.size(), std::size_t(covered));
    for (std::size_t i = 0; i < fr.size(); ++i) {
        EXPECT_EQ(fr[i].frameNumber, int(i));
        EXPECT_EQ(fr[i].frameTime, frameTime(int(i)));
    }
    const std::vector<std::thread::id> threads = rec.threads();
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](std::thread::id id) { return id == threads[0]; }));
    EXPECT_NE(threads[0], std::this_thread::get_id());
    sync.reset();
}

// Without the vio thread, gyroscope and accelerometer on two threads: the
// processing runs on one of them at a time and every pair goes through. (Time
// order is not checked: taking a pair from the pairing and adding it here are
// two steps, so one thread can overtake the other between them.)
TEST(SampleSync, GyroAndAccOnTwoThreadsWithoutVioThread) {
    odometry::Parameters p = syncCallerThread();
    p.odometry.useVisualUpdate = false;
    Recorder rec;
    auto sync = SampleSync::build(p, rec.callback());
    auto imuSync = odometry::ImuSampleSync::build(p);
    const int n = 3000;
    auto drain = [&] {
        ImuSample s;
        while (imuSync->popSynced(s)) sync->addImu(s);
    };
    std::thread gyro([&] {
        for (int i = 0; i < n; ++i) {
            imuSync->addLeaderSample(i * 0.005, Eigen::Vector3d::Zero());
            drain();
        }
    });
    std::thread acc([&] {
        for (int i = 0; i <= n; ++i) {
            imuSync->addFollowerSample(i * 0.005 + 0.001, Eigen::Vector3d::Zero());
            drain();
        }
    });
    gyro.join();
    acc.join();
    // Every pair but the newest went through (the recorder fails on a
    // callback entered twice at once).
    EXPECT_EQ(rec.released().size(), std::size_t(n - 15));
}

// ---------------------------------------------------------------------------
// A 60 s run of every stream, fed in time order.

struct SyncEvent {
    enum Kind { GYRO, ACC, FRAME, GNSS, ALTITUDE, LIDAR, VPS, POSE, TRIGGER, TASK } kind;
    double time;
    int index;
};

std::vector<SyncEvent> sixtySeconds() {
    std::vector<SyncEvent> events;
    const double end = 60.0;
    // The IMU runs on a little so that it covers the last frame set after the
    // pairing's reordering delay.
    for (int i = 0; i * 0.005 < end + 0.2; ++i) {
        events.push_back({SyncEvent::GYRO, i * 0.005, i});
        events.push_back({SyncEvent::ACC, i * 0.005 + 0.0013, i});
    }
    for (int k = 0; k / 30.0 < end; ++k) events.push_back({SyncEvent::FRAME, k / 30.0 + 0.0021, k});
    for (int k = 5; k * 0.2 < end; ++k) events.push_back({SyncEvent::GNSS, k * 0.2 + 0.0007, k});
    for (int k = 2; k * 0.5 < end; ++k) events.push_back({SyncEvent::ALTITUDE, k * 0.5 + 0.0011, k});
    for (int k = 0; k * 0.1 < end; ++k) events.push_back({SyncEvent::LIDAR, k * 0.1 + 0.0003, k});
    for (int k = 1; k < end; ++k) events.push_back({SyncEvent::VPS, k + 0.0101, k});
    for (int k = 0; k * 0.1 < end; ++k) events.push_back({SyncEvent::POSE, k * 0.1 + 0.0017, k});
    for (int k = 0; k * 0.01 < end; ++k) events.push_back({SyncEvent::TRIGGER, k * 0.01 + 0.0041, k});
    for (int k = 1; k < 60; k += 3) events.push_back({SyncEvent::TASK, k + 0.5, k});
    std::stable_sort(events.begin(), events.end(), [](const SyncEvent &a, const SyncEvent &b) { return a.time < b.time; });
    return events;
}

constexpr double SHIFT = 0.005;

struct Playback {
    std::vector<Released> released;
    std::vector<std::thread::id> callbackThreads;
    std::vector<std::thread::id> taskThreads;
};

Playback play(bool vioThread) {
    odometry::Parameters p;
    p.odometry.vioThread = vioThread;
    p.odometry.frameQueueSize = 0;
    p.odometry.sampleBufferSize = 0;
    p.odometry.lidarBufferSize = 0;
    p.odometry.triggerBufferSize = 0;
    p.odometry.imuBufferSize = 0;
    p.odometry.imuSamplesBeforeFirstFrame = -1;
    Recorder rec;
    // Triggers are wanted once a frame set went through, as the control does.
    bool sawFrame = false;
    rec.wantTriggers = [&](const Released &r) { return sawFrame = sawFrame || r.frameNumber >= 0; };
    auto sync = SampleSync::build(p, rec.callback());
    auto imuSync = odometry::ImuSampleSync::build(p);
    sync->setTimeShift(SHIFT);
    std::mutex taskMutex;
    std::vector<std::thread::id> taskThreads;
    double lastGnss = -1, lastAltitude = -1, lastVps = -1;
    for (const SyncEvent &e : sixtySeconds()) {
        switch (e.kind) {
        case SyncEvent::GYRO:
        case SyncEvent::ACC: {
            if (e.kind == SyncEvent::GYRO) {
                imuSync->addLeaderSample(e.time, Eigen::Vector3d(e.time, 0, 0));
            } else {
                imuSync->addFollowerSample(e.time, Eigen::Vector3d(e.time, 0, 0));
            }
            ImuSample s;
            while (imuSync->popSynced(s)) sync->addImu(s);
            break;
        }
        case SyncEvent::FRAME: sync->addFrames(frameAt(e.time)); break;
        // A GNSS, altitude or VPS match empties its whole queue, so a fix that
        // is already queued for a later sample is lost. Feeding the next fix
        // only once the previous one has gone keeps the two modes comparable
        // when the vio thread lags behind.
        case SyncEvent::GNSS:
            if (lastGnss >= 0) rec.waitForSample(lastGnss);
            sync->addGnss(e.time, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
            lastGnss = e.time;
            break;
        case SyncEvent::ALTITUDE:
            if (lastAltitude >= 0) rec.waitForSample(lastAltitude);
            sync->addAltitude(e.time, float(e.index));
            lastAltitude = e.time;
            break;
        case SyncEvent::VPS:
            if (lastVps >= 0) rec.waitForFrame(lastVps);
            sync->addVps(e.time, std::vector<lumorix::CameraRayTo3DMatch>(std::size_t(e.index % 4 + 1)));
            lastVps = e.time - SHIFT;
            break;
        case SyncEvent::LIDAR: {
            auto l = std::make_shared<util::LidarSample>();
            l->time = e.time;
            sync->addLidar(l);
            break;
        }
        case SyncEvent::POSE: {
            SampleSync::PoseSample pose;
            pose.time = e.time;
            sync->addPose(pose);
            break;
        }
        case SyncEvent::TRIGGER: sync->addTrigger(e.time, e.index); break;
        case SyncEvent::TASK:
            sync->runInVioThread(
                [&] {
                    std::lock_guard<std::mutex> lock(taskMutex);
                    taskThreads.push_back(std::this_thread::get_id());
                },
                e.index % 2 == 1);
            break;
        }
    }
    // Everything fed: wait until the last frame set that can go has gone.
    rec.waitForFrame(59.96);
    sync->runInVioThread([] {}, true);
    Playback run;
    run.released = rec.released();
    run.callbackThreads = rec.threads();
    sync.reset();
    run.taskThreads = taskThreads;
    return run;
}

void checkSixtySeconds(const Playback &run) {
    const std::vector<Released> &out = run.released;
    ASSERT_FALSE(out.empty());
    std::vector<double> ts = times(out);
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
    // Consecutive IMU samples, nothing skipped after the first one.
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_NEAR(out[i].t - out[i - 1].t, 0.005, 1e-9) << i;

    int frames = 0;
    double lastTrigger = -1, lastPose = -1;
    int triggerCount = 0, poseCount = 0, gnss = 0, altitude = 0, vps = 0;
    std::size_t lidar = 0;
    bool triggersStarted = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Released &r = out[i];
        if (r.frameNumber >= 0) {
            // Released once, in order, onto the nearest sample (a tie waits).
            EXPECT_EQ(r.frameNumber, frames) << i;
            ++frames;
            const double f = r.frameTime;
            EXPECT_NEAR(f, (r.frameNumber / 30.0 + 0.0021) - SHIFT, 1e-12);
            if (i > 0) {
                EXPECT_LE(std::abs(f - r.t), std::abs(f - out[i - 1].t)) << i;
            }
            if (i + 1 < out.size()) {
                EXPECT_LT(std::abs(f - r.t), std::abs(f - out[i + 1].t)) << i;
            }
            for (double l : r.lidar) EXPECT_TRUE(l <= r.t && r.t <= l + 3.0) << l;
            lidar += r.lidar.size();
            if (r.vpsTime >= 0) {
                EXPECT_TRUE(r.vpsTime <= f && f <= r.vpsTime + 5.0);
                ++vps;
            }
        } else {
            EXPECT_TRUE(r.lidar.empty());
            EXPECT_LT(r.vpsTime, 0.0);
        }
        if (r.gnssTime >= 0) {
            EXPECT_TRUE(r.gnssTime <= r.t && r.t <= r.gnssTime + 0.1) << r.t;
            ++gnss;
        }
        if (r.altitudeTime >= 0) {
            EXPECT_TRUE(r.altitudeTime <= r.t && r.t <= r.altitudeTime + 1.0) << r.t;
            ++altitude;
        }
        for (double pt : r.poses) {
            EXPECT_LE(pt, r.t);
            EXPECT_GT(pt, lastPose);
            lastPose = pt;
            ++poseCount;
        }
        for (int tag : r.triggers) {
            const double rt = tag * 0.01 + 0.0041;
            EXPECT_LE(rt, r.t);
            EXPECT_GT(rt, lastTrigger);
            EXPECT_EQ(tag, triggerCount);
            lastTrigger = rt;
            ++triggerCount;
        }
        if (!r.triggers.empty() && !triggersStarted) {
            triggersStarted = true;
            // Triggers start only after a frame set went through.
            EXPECT_GE(r.t, out.front().t);
            EXPECT_TRUE(std::any_of(out.begin(), out.begin() + std::ptrdiff_t(i),
                [](const Released &x) { return x.frameNumber >= 0; }));
        }
    }
    EXPECT_GE(frames, 1795);
    EXPECT_GE(gnss, 290);   // every fix from 1 s on
    EXPECT_GE(altitude, 115);
    EXPECT_GE(vps, 58);
    EXPECT_GE(lidar, 595u);
    EXPECT_GE(poseCount, 595);
    EXPECT_GE(triggerCount, 5990);
    for (std::thread::id id : run.taskThreads) EXPECT_EQ(id, run.callbackThreads.front());
    EXPECT_EQ(run.taskThreads.size(), 20u);
}

TEST(SampleSync, SixtySecondsOfEveryStream) {
    const Playback caller = play(false);
    {
        SCOPED_TRACE("caller's thread");
        checkSixtySeconds(caller);
        EXPECT_EQ(caller.callbackThreads.front(), std::this_thread::get_id());
    }
    const Playback vio = play(true);
    {
        SCOPED_TRACE("vio thread");
        checkSixtySeconds(vio);
        EXPECT_NE(vio.callbackThreads.front(), std::this_thread::get_id());
    }
    ASSERT_EQ(caller.released.size(), vio.released.size());
    for (std::size_t i = 0; i < caller.released.size(); ++i) {
        ASSERT_TRUE(caller.released[i] == vio.released[i]) << "release " << i << " at " << caller.released[i].t;
    }
}

}  // namespace
