// The sample synchroniser on the caller's thread: frame attachment, buffer
// and queue limits, bounded streams, the time shift, warnings and release
// windows.

#include "odometry/session/sample_sync_test_support.hpp"

#include <limits>

namespace {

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

// A frame whose time is not a number (or infinite) is skipped with a warning
// naming it, as IMU samples are; the frames after it are released as usual.
// Queued, it would stay ahead of every later frame for good.
TEST(SampleSync, FramesAtTimesThatAreNotFiniteAreSkipped) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const odometry::Parameters p = syncCallerThread();
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        testing::internal::CaptureStderr();
        sync->addFrames(frameAt(1.0));
        std::shared_ptr<tracker::FrameSet> broken = frameAt(bad);
        broken->tag = 7;
        sync->addFrames(broken);
        int imu = 0;
        for (int k = 1; k < 30; ++k) {
            sync->addFrames(frameAt(1.0 + 0.1 * k));
            for (; imu <= 10 * k + 10; ++imu) sync->addImu(imuAt(0.9 + imu * 0.01));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrencesOf(err, "Lumorix WARN: non-finite frame time " + std::string(std::isnan(bad) ? "nan" : "inf") +
                                         " (frame 7) skipped"),
                  1)
            << err;
        for (; imu <= 320; ++imu) sync->addImu(imuAt(0.9 + imu * 0.01));
        const std::vector<Released> frames = rec.frames();
        ASSERT_EQ(frames.size(), 30u);
        EXPECT_DOUBLE_EQ(frames.back().frameTime, 3.9);
    }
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

// Breaks in the input over 0-6 s (IMU at 100 Hz, frames at 20 Hz, the break
// from 2 s): an IMU gap or a step back beyond kMaxInputGap marks exactly one
// released sample as the restart, after one warning naming the break; frames
// from inside a gap are never released (one at its edge may go with the last
// sample before it), nothing from before a step back is
// released after it, and missing IMU is not reported as input coming too
// fast. A half-second gap is bridged.
TEST(SampleSync, BreaksInTheInputMarkOneRestart) {
    enum Kind { ALL_MISSING, IMU_MISSING, FRAMES_MISSING, STEP_BACK, SHORT_GAP };
    const struct {
        Kind kind;
        const char *warning;
        double restartAt;  // NaN: no restart
    } rows[] = {
        {ALL_MISSING, "Lumorix WARN: the input's time jumped forward by 2.010 s (t = 1.990000 to 4.000000)", 4.0},
        {IMU_MISSING, "Lumorix WARN: no IMU samples for 2.010 s (t = 1.990000 to 4.000000) while frames went on",
         4.0},
        // Named, not restarted: the IMU carries the pose.
        {FRAMES_MISSING, "Lumorix WARN: no frames for 2.050 s (t = 1.950000 to 4.000000)", std::nan("")},
        {STEP_BACK, "Lumorix WARN: the input's time went back by 1.990 s (an IMU sample at t = 1.000000 after "
                    "t = 2.990000)",
         1.0},
        {SHORT_GAP, "Lumorix WARN: Large time gap between IMU samples: 0.5100s", std::nan("")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.warning);
        const odometry::Parameters p = syncCallerThread();
        Recorder rec;
        auto sync = SampleSync::build(p, rec.callback());
        // The stamp of true time t; false: the sample is lost.
        const auto stamp = [&](double t, bool frame, double &stamped) {
            stamped = row.kind == STEP_BACK && t >= 3.0 - 1e-9 ? t - 2.0 : t;
            const bool inGap = t >= 2.0 - 1e-9 && t < (row.kind == SHORT_GAP ? 2.5 : 4.0) - 1e-9;
            switch (row.kind) {
            case ALL_MISSING:
            case SHORT_GAP: return !inGap;
            case IMU_MISSING: return frame || !inGap;
            case FRAMES_MISSING: return !frame || !inGap;
            case STEP_BACK: return true;
            }
            return true;
        };
        testing::internal::CaptureStderr();
        double stamped = 0.0;
        for (int i = 0; i <= 600; ++i) {
            const double t = i / 100.0;
            if (i % 5 == 0 && stamp(t, true, stamped)) sync->addFrames(frameAt(stamped));
            if (stamp(t, false, stamped)) sync->addImu(imuAt(stamped));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrencesOf(err, row.warning), 1) << err;
        EXPECT_EQ(err.find("too fast"), std::string::npos) << err;
        EXPECT_LE(occurrencesOf(err, "Dropping frames!"), 1) << err;
        if (row.kind != FRAMES_MISSING) {
            EXPECT_EQ(occurrencesOf(err, "no frames for"), 0) << err;
        }
        const std::vector<Released> out = rec.released();
        std::vector<double> restarts;
        for (const Released &r : out) {
            if (r.restart) restarts.push_back(r.t);
        }
        const std::vector<double> expected =
            std::isnan(row.restartAt) ? std::vector<double>{} : std::vector<double>{row.restartAt};
        EXPECT_EQ(restarts, expected);
        bool afterRestart = false;
        double previous = -1.0;
        for (const Released &r : out) {
            afterRestart = afterRestart || r.restart;
            if (r.frameNumber >= 0 && row.kind != STEP_BACK && row.kind != SHORT_GAP) {
                EXPECT_FALSE(r.frameTime > 2.05 - 1e-9 && r.frameTime < 3.95 + 1e-9) << "frame at " << r.frameTime;
            }
            // Within each side of a restart the samples leave in time order.
            if (!r.restart) {
                EXPECT_GT(r.t, previous) << (afterRestart ? "after" : "before") << " the restart";
            }
            previous = r.t;
        }
        // The whole run comes out but for the break.
        ASSERT_FALSE(out.empty());
        EXPECT_NEAR(out.back().t, row.kind == STEP_BACK ? 3.99 : 5.99, 0.011);
    }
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

}  // namespace
