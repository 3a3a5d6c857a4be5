// The sample synchroniser with threads: tasks, destruction, producers on
// several threads, and sixty seconds of every stream played back.

#include "odometry/session/sample_sync_test_support.hpp"

namespace {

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
