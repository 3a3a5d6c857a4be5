// The filter back-end session: members by switch, rebuilds over shared
// resources, debug hooks, per-sample processing and its status text.

#include "odometry/session/session.hpp"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/session/output_sink.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/transform.hpp"

namespace {

using odometry::BackEnd;
using odometry::Output;
using odometry::Parameters;
using odometry::Session;

/// Records the hook calls by name.
struct SessionRecordingHooks : odometry::DebugHooks {
    // Names in arrival order across all the samples fed, so a test can check the sequence at the
    // end or count one name. Tests that look at a single frame clear it first.
    std::vector<std::string> calls;
    // Counted apart from `calls`, so that track reports cannot break up the exact hook sequence
    // the frame test compares.
    int tracksCalls = 0;
    void imuSample(double, const Eigen::Vector3f &, const Eigen::Vector3f &) override { calls.push_back("imu"); }
    void frame(double, const odometry::VioAdapter &, const tracker::FrameSet &) override { calls.push_back("frame"); }
    void vpsSample(const odometry::VpsSample &) override { calls.push_back("vps"); }
    void fillRates(float *, float *) override { calls.push_back("fillRates"); }
    void outputPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        calls.push_back("outputPose");
    }
    void sampleDone() override { calls.push_back("sampleDone"); }
    void tracks(const std::vector<tracker::Feature> &) override { ++tracksCalls; }
};

// The cast is to a reference, so a back end that is not a Session throws std::bad_cast instead of
// yielding a null to dereference.
Session &asSession(BackEnd &backEnd) { return dynamic_cast<Session &>(backEnd); }

// Gyroscope and accelerometer share the one time `t`, and no frame set is attached. Callers that
// want a frame sample set `frameSet` on the result.
odometry::SyncedSample imuSample(const synthetic::Trajectory &motion, double t) {
    const synthetic::TrajectoryState s = motion.at(t);
    odometry::SyncedSample sample;
    sample.imu.gyroscopeTime = t;
    sample.imu.accelerometerTime = t;
    sample.imu.gyroscope = s.gyroscope();
    sample.imu.accelerometer = s.accelerometer();
    return sample;
}

/// Rendered stereo frame sets of handheld(2) at 30 fps and the samples that
/// carry them.
struct Rendered : tracker::test::RenderedStereoSequence {
    Rendered() : RenderedStereoSequence(6) {}
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(2);

    /// Feeds frame k (with five IMU-only samples before it) and returns the
    /// result of its sample.
    int feedFrame(BackEnd &backEnd, int k, Output &out) {
        const double t = k / 30.0;
        // The IMU runs at 180 Hz against 30 fps: five samples at t - 5/180 to t - 1/180, then the
        // frame's own at t. For k = 2 they start at 0.0389 s, after frame 1 at 0.0333 s, so times
        // keep rising as long as k goes up by one per call.
        for (int i = 5; i > 0; --i) {
            odometry::SyncedSample s = imuSample(motion, t - i / 180.0);
            Output unused;
            EXPECT_EQ(backEnd.process(s, unused), 0);
        }
        odometry::SyncedSample s = imuSample(motion, t);
        // The rendered sets are used in rotation and changed in place. Time, tag and number must
        // therefore all be rewritten on each feed, and a set still in use elsewhere would change
        // under its holder.
        auto &set = multiSets[std::size_t(k) % multiSets.size()];
        set->time = t;
        set->tag = 100 + k;
        // One ahead of k, so odd k gives an even frame number. The trail test's update and
        // non-update frames depend on this parity.
        set->frameNumber = k + 1;
        // A set may have been through another session already. Dropping its pyramids keeps results
        // of that earlier run out of this one.
        for (auto &frame : set->frames) frame->pyramid.reset();
        s.frameSet = set;
        return backEnd.process(s, out);
    }
};

// Built on first use and then shared by the tests of this process, which saves rendering again.
// Its sets carry whatever the previous user left in them, so each user has to restamp them.
Rendered &rendered() {
    static Rendered r;
    return r;
}

TEST(SessionTest, SwitchedOffMembersAreNull) {
    // The rows below fill this by position. The switches run duplicate check, GNSS, external pose,
    // while `expected` follows Session::Members: stereo initialisation, external pose, GNSS,
    // duplicate check. Reordering either struct silently changes what the rows mean.
    struct Case {
        const char *name;
        bool useStereo, useStereoInitialization, stereoInitialization, duplicateCheck, gnss, externalPose;
        Session::Members expected;
    };
    // `ekfInit` needs three switches at once: stereo tracking, `useStereoInitialization` and
    // `stereoInitialization`. Rows two to four each turn off one of them and expect only that
    // member to vanish; the last row turns off the other three members and leaves it alone.
    const std::vector<Case> cases = {
        {"defaults", true, true, true, true, true, true, {true, true, true, true}},
        {"mono", false, true, true, true, true, true, {false, true, true, true}},
        {"no stereo initialisation", true, false, true, true, true, true, {false, true, true, true}},
        {"initialisation's own switch off", true, true, false, true, true, true, {false, true, true, true}},
        {"everything off", true, true, true, false, false, false, {true, false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters p;
        p.tracker.useStereo = c.useStereo;
        p.odometry.useStereoInitialization = c.useStereoInitialization;
        p.odometry.stereoInitialization = c.stereoInitialization;
        p.tracker.useDuplicateFrameCheck = c.duplicateCheck;
        p.odometry.gnssStateEnabled = c.gnss;
        p.odometry.externalPoseEnabled = c.externalPose;
        auto backEnd = BackEnd::build(p, nullptr);
        const Session::Members m = asSession(*backEnd).members();
        EXPECT_EQ(m.ekfInit, c.expected.ekfInit);
        EXPECT_EQ(m.duplicateFrameCheck, c.expected.duplicateFrameCheck);
        EXPECT_EQ(m.gnssState, c.expected.gnssState);
        EXPECT_EQ(m.externalPoseState, c.expected.externalPoseState);
    }
}

TEST(SessionTest, RebuildsKeepResourcesAndHooks) {
    Parameters p;
    struct SinkStandIn : odometry::OutputSink {
        void addMapperOutput(std::shared_ptr<const slam::MapperOutput>, std::function<void()>) override {}
        bool takesMapperOutputs() override { return false; }
    } sink;
    auto backEnd = BackEnd::build(p, &sink);
    SessionRecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    // Connected once, before the first rebuild. Later sessions can learn of the hooks only through
    // the resources handed over to them.
    backEnd->connectDebugAPI(api);
    // A rebuild moves ownership of this object without copying it, so the address must stay the
    // same from session to session. The raw pointer is good only while the current session holds
    // the resources.
    const odometry::SessionResources *resources = asSession(*backEnd).resources();
    ASSERT_NE(resources, nullptr);
    const synthetic::Trajectory motion = synthetic::Trajectory::standstill();
    // Each session processes a single sample before it is replaced, so the 1000 "imu" calls
    // counted at the end need every one of the sessions to have reported.
    for (int i = 0; i < 1000; ++i) {
        odometry::SyncedSample s = imuSample(motion, 0.01 * i);
        Output out;
        EXPECT_EQ(backEnd->process(s, out), 0);
        backEnd = BackEnd::rebuild(p, std::move(backEnd));
        // Fatal on purpose: if the resources had been replaced, `resources` would dangle and the
        // reads after the loop would be invalid.
        ASSERT_EQ(asSession(*backEnd).resources(), resources);
    }
    EXPECT_EQ(resources->outputSink, &sink);
    EXPECT_EQ(resources->debugApi, &api);
    // Every session reported to the hooks without a second connect.
    EXPECT_EQ(std::count(hooks.calls.begin(), hooks.calls.end(), "imu"), 1000);
}

TEST(SessionTest, FramesHookOrderAndPointCloudPoolAcrossRebuilds) {
    Rendered &r = rendered();
    Parameters p;
    p.tracker.publishTracksToDebugApi = true;
    p.odometry.trackPointCloud = true;
    auto backEnd = BackEnd::build(p, nullptr);
    SessionRecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    backEnd->connectDebugAPI(api);

    Output out;
    std::shared_ptr<std::vector<odometry::PointFeature>> held;
    for (int k = 1; k <= 3; ++k) {
        // The frame's five leading IMU-only samples record calls too, so the list is cleared per
        // frame and only its last five names are compared.
        hooks.calls.clear();
        out = Output();
        EXPECT_EQ(r.feedFrame(*backEnd, k, out), 1);
        EXPECT_EQ(out.tag, 100 + k);
        EXPECT_NEAR(out.time, k / 30.0, 1e-12);
        ASSERT_NE(out.pointFeatures, nullptr);
        ASSERT_NE(out.poseTrail, nullptr);
        EXPECT_GT(out.focalLength, 0.0f);
        // Shares ownership of the newest cloud. After the loop this is frame 3's, and it stays
        // held through the rebuild.
        held = out.pointFeatures;
        const std::vector<std::string> frameSample = {"imu", "frame", "fillRates", "outputPose", "sampleDone"};
        const std::vector<std::string> tail(hooks.calls.end() - long(frameSample.size()), hooks.calls.end());
        EXPECT_EQ(tail, frameSample);
    }
    EXPECT_GT(hooks.tracksCalls, 0);

    // The pool lives in the resources, so its address shows that the rebuilt session draws from
    // the same pool as the old one, whose cloud is still held.
    const auto *pool = &asSession(*backEnd).resources()->pointCloudPool;
    backEnd = BackEnd::rebuild(p, std::move(backEnd));
    EXPECT_EQ(&asSession(*backEnd).resources()->pointCloudPool, pool);
    // Starts from zero again so that the final check counts only track reports made after the
    // rebuild.
    hooks.tracksCalls = 0;
    // Comparing addresses is meaningful only because `held` keeps the cloud alive; a freed cloud's
    // address could turn up again for a new one.
    const std::vector<odometry::PointFeature> *heldAddress = held.get();
    for (int k = 4; k <= 5; ++k) {
        out = Output();
        EXPECT_EQ(r.feedFrame(*backEnd, k, out), 1);
        // The held cloud is never handed out again while it is held.
        EXPECT_NE(out.pointFeatures.get(), heldAddress);
    }
    // The new tracker control reached the hooks without a second connect.
    EXPECT_GT(hooks.tracksCalls, 0);
}

/// The output trail's times, newest first.
std::vector<double> trailTimes(const Output &out) {
    std::vector<double> times;
    // Entry 0 is the pose of the latest frame kept in the trail; higher indices go back in time.
    for (int i = 0; i < out.poseTrailSize(); ++i) times.push_back(out.poseTrailTime(i));
    return times;
}

TEST(SessionTest, NonUpdateFramesReplaceThePreviousTrailPose) {
    Rendered &r = rendered();
    Parameters p;
    p.odometry.visualUpdateInterval = 2;
    // More matched rays than any frame has: the camera always counts as moving.
    p.tracker.visualStationarityMinMatchRatio = 100.0f;
    // The stereo initialisation's anchor frame is never replaced; this run is about the others.
    p.odometry.useStereoInitialization = false;
    auto backEnd = BackEnd::build(p, nullptr);
    const auto t = [](int k) { return k / 30.0; };
    // Frame k has the number k + 1: an even number is an update frame (of a
    // moving camera), which keeps the pose before it; an odd one replaces it.
    const std::vector<std::vector<double>> expected = {
        {t(1)},
        {t(2)},
        {t(3), t(2)},
        {t(4), t(2)},
        {t(5), t(4), t(2)},
    };
    // Traced: frame 1 has nothing before it. Frame 2 (number 3) replaces it, leaving t(2). Frame 3
    // (number 4) keeps t(2) and goes in front. Frame 4 (number 5) replaces t(3), and frame 5
    // (number 6) keeps t(4).
    for (int k = 1; k <= 5; ++k) {
        Output out;
        ASSERT_EQ(r.feedFrame(*backEnd, k, out), 1);
        const std::vector<double> times = trailTimes(out);
        // Fatal, because the loop below indexes the expected row with the positions of `times`.
        ASSERT_EQ(times.size(), expected[std::size_t(k - 1)].size()) << "frame " << k;
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], expected[std::size_t(k - 1)][i], 1e-12) << "frame " << k << " entry " << i;
    }

    // A trigger older than every trail pose keeps the current pose; one
    // between two trail poses lies between them.
    Output current, old, between;
    backEnd->outputAt(t(5), current, false);
    // The trigger is about -0.433 s, before the oldest trail pose at 0.067 s. The output carries
    // the trigger's time but the pose of `current`.
    backEnd->outputAt(t(2) - 0.5, old, true);
    EXPECT_EQ(old.time, t(2) - 0.5);
    EXPECT_EQ(old.position(), current.position());
    EXPECT_EQ(old.orientation(), current.orientation());
    // Halfway between 0.067 s and 0.133 s. The trail is t(5), t(4), t(2), so the neighbours are
    // entries 1 and 2, and linear interpolation at the midpoint gives the mean of their positions.
    backEnd->outputAt(0.5 * (t(2) + t(4)), between, true);
    const Eigen::Vector3d expectedBetween = 0.5 * (current.poseTrailPosition(1) + current.poseTrailPosition(2));
    EXPECT_LT((between.position() - expectedBetween).norm(), 1e-12);
}

TEST(SessionTest, AStationaryDeviceWithAFullTrailNeitherAugmentsNorReplaces) {
    Rendered &r = rendered();
    Parameters p;
    p.odometry.useImuStationarityDetector = true;
    // Short enough for frames 6 to 8 to meet a full trail.
    p.odometry.cameraTrailLength = 5;
    p.tracker.visualStationarityMinMatchRatio = 100.0f;  // the camera counts as moving
    auto backEnd = BackEnd::build(p, nullptr);
    // A device at rest: gravity and white noise of 0.01 m/s² on the accelerometer.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.01);
    const auto restingSample = [&](double t) {
        odometry::SyncedSample s;
        s.imu.gyroscopeTime = t;
        s.imu.accelerometerTime = t;
        // Drawn z, y, x in a fixed order, so that every compiler makes the same samples.
        const double z = 9.81 + noise(rng), y = noise(rng), x = noise(rng);
        s.imu.accelerometer = Eigen::Vector3d(x, y, z);
        return s;
    };
    const auto t = [](int k) { return k / 30.0; };
    std::vector<double> previous;
    for (int k = 1; k <= 8; ++k) {
        // Twenty samples per frame: the detector's 50-sample windows are full from frame 3 on.
        for (int i = 19; i > 0; --i) {
            odometry::SyncedSample s = restingSample(t(k) - i / 600.0);
            Output unused;
            ASSERT_EQ(backEnd->process(s, unused), 0);
        }
        odometry::SyncedSample s = restingSample(t(k));
        // The set is stamped here and not through feedFrame, which would send the handheld
        // motion's IMU samples along with it.
        auto &set = r.multiSets[std::size_t(k) % r.multiSets.size()];
        set->time = t(k);
        set->tag = k;
        set->frameNumber = k + 1;
        for (auto &frame : set->frames) frame->pyramid.reset();
        s.frameSet = set;
        Output out;
        ASSERT_EQ(backEnd->process(s, out), 1);
        // By frame k the detector has seen 20k samples: 40 at frame 2, too few for a window of 50,
        // and 60 at frame 3.
        EXPECT_EQ(out.stationaryImu, k >= 3) << "frame " << k;
        const std::vector<double> times = trailTimes(out);
        // Frames 3 to 5 are already stationary and are still added: standing still stops the trail
        // changing only once it is full.
        if (k <= 5) {
            // Filling the trail: every frame is kept.
            EXPECT_EQ(times.size(), std::size_t(k)) << "frame " << k;
            EXPECT_NEAR(times.at(0), t(k), 1e-12);
        } else {
            // Frames 6 to 8 still produce an output, yet the trail stays as frame 5 left it, with
            // t(5) as its newest entry.
            EXPECT_EQ(times, previous) << "frame " << k;
        }
        previous = times;
    }
}

TEST(SessionTest, ImuOnlySamplesAndEmptyFrameSets) {
    Parameters p;
    auto backEnd = BackEnd::build(p, nullptr);
    SessionRecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    backEnd->connectDebugAPI(api);
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
    double t = -1.0;
    EXPECT_FALSE(backEnd->lastTime(&t));

    // Three samples that must give no output: a plain IMU sample, one carrying a
    // visual-positioning sample, and one whose frame set is empty.
    for (int kind = 0; kind < 3; ++kind) {
        odometry::SyncedSample s = imuSample(motion, 0.005 * (kind + 1));
        if (kind == 1) {
            // A visual-positioning sample riding on an IMU-only sample.
            s.hasVps = true;
            s.vps.time = s.imu.gyroscopeTime;
            s.vps.matches.resize(3);
        }
        if (kind == 2) s.frameSet = std::make_shared<tracker::FrameSet>();  // no tracker frames
        Output out;
        // A marker value: finding it unchanged afterwards shows that a sample returning 0 leaves
        // the caller's output alone.
        out.tag = 77;
        EXPECT_EQ(backEnd->process(s, out), 0);
        EXPECT_EQ(out.tag, 77);
        EXPECT_EQ(out.time, 0.0);
        EXPECT_EQ(out.poseTrail, nullptr);
        EXPECT_EQ(out.pointFeatures, nullptr);
    }
    EXPECT_EQ(std::count(hooks.calls.begin(), hooks.calls.end(), "vps"), 0);
    EXPECT_EQ(std::count(hooks.calls.begin(), hooks.calls.end(), "imu"), 3);
    ASSERT_TRUE(backEnd->lastTime(&t));
    // The time of the third sample, 0.005 · 3. A sample with an empty frame set still advances the
    // filter's time.
    EXPECT_EQ(t, 0.015);
}

TEST(SessionTest, InitialPoseAppliesPositionAndHeading) {
    Parameters p;
    auto backEnd = BackEnd::build(p, nullptr);
    const Eigen::Vector3d position(3.0, -2.0, 1.0);
    const double yaw = 0.7;
    // Scalar first: a turn of 0.7 rad about z, hence the half angle 0.35 in the cosine and sine.
    const Eigen::Vector4d heading(std::cos(yaw / 2), 0.0, 0.0, std::sin(yaw / 2));
    backEnd->setInitialPose(position, heading);
    EXPECT_EQ(backEnd->initialPosition(), position);

    // A tilted, still device.
    odometry::SyncedSample s;
    s.imu.accelerometer = Eigen::Vector3d(0.8, -0.5, 9.75);
    Output out;
    EXPECT_EQ(backEnd->process(s, out), 0);
    // An IMU-only sample fills no output, so the pose has to be asked for separately.
    backEnd->outputAt(0.0, out, false);
    EXPECT_LT((out.position() - position).norm(), 1e-9);
    const Eigen::Vector4d q = out.orientation();
    // Heading as asked, tilt from the accelerometer: gravity along the sample.
    EXPECT_LT((util::yawAlign(heading, q) - q).norm(), 1e-9);
    // The orientation turns world vectors into the device frame, so world up must come out along
    // the measured acceleration. The sample is normalised because only its direction fixes the
    // tilt.
    const Eigen::Vector3d up = util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - s.imu.accelerometer.normalized()).norm(), 1e-9);
}

TEST(SessionTest, StatusString) {
    Parameters p;
    auto backEnd = BackEnd::build(p, nullptr);
    const std::string text = backEnd->statusString();
    const std::string tail = ", trail len (s) 0, INIT";
    // Fatal, since a shorter text would make the unsigned subtraction below wrap around.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("POS ", 0), 0u) << text;
}

TEST(SessionTest, ConditioningBeforeTheFirstSampleIsIgnored) {
    Parameters p;
    auto backEnd = BackEnd::build(p, nullptr);
    // With no sample processed there is no pose to condition on. Both calls must return normally
    // and leave the session without a last time.
    backEnd->conditionOnLastPose();
    backEnd->lockBiases();
    double t = 0.0;
    EXPECT_FALSE(backEnd->lastTime(&t));
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child process is
// started before other tests have run.
TEST(SessionDeathTest, PoseSampleBeforeTheFirstSample) {
    Parameters p;
    auto backEnd = BackEnd::build(p, nullptr);
    EXPECT_DEATH(backEnd->addPoseSample(odometry::SampleSync::PoseSample()), "x:505");
}


}  // namespace
