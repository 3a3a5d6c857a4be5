/*
 * Runs the SLAM handler, built through its public factory, against a fake SLAM and a spying
 * point-cloud handler, and checks which frames become key-frame candidates, when they are
 * submitted and when their results are applied. A rig plays the session: it steps the filter, the
 * track store and the trail for a frame and then calls the handler. The fake and the rig share one
 * record of inputs and unreleased results, so a test decides when a result becomes ready and sees
 * the frame at which an input arrived. Further tests check the coordinate transformer, the pose
 * uncertainty functions and the lidar buffer step directly, without the rig.
 */
#include "odometry/session/slam_handler.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "testing/renderer.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace {

using odometry::Parameters;
using odometry::SlamHandler;

/// A rigid transform from a rotation vector and a translation.
Eigen::Matrix4d rigidFromRotationVector(const Eigen::Vector3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const double angle = rotation.norm();
    // A zero vector has no axis to normalise and would divide by zero, so the rotation then stays
    // the identity. The transformer test relies on this for its pure translations.
    if (angle > 0.0) m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

/// The map frame of the fake SLAM: map = mapFromOdometry · odometry, so a key
/// frame's map world-to-camera matrix is V · mapFromOdometry⁻¹ and the pose
/// correction that brings map coordinates back is its inverse.
const Eigen::Matrix4d kMapFromOdometry = rigidFromRotationVector({0.1, -0.2, 0.3}, {1.0, -2.0, 0.5});
// Initialised from the constant above it, which works because globals of one source file are
// initialised in the order they are defined.
const Eigen::Matrix4d kOdometryFromMap = util::inverseTransform(kMapFromOdometry);

/// SLAM whose results are made from the inputs: the key frame's pose in the
/// map frame, a record of a frame the odometry does not know first when
/// asked, and one map point per track. Results are handed back when the test
/// releases them (or at once with `immediate`).
class FakeSlam : public slam::Slam {
public:
    // Lives in the rig and not in the fake, because the handler owns the fake and destroys it,
    // while the tests read these records afterwards.
    struct Shared {
        bool immediate = true;
        bool unknownRecordFirst = false;
        std::vector<Input> inputs;
        std::vector<int> submittedAt;
        int currentFrame = 0;
        // Results waiting for the test, oldest first, each with the promise that will deliver it.
        std::deque<std::pair<std::shared_ptr<AsyncResult>, std::shared_ptr<Result>>> held;
        // Set by the fake's destructor when a result it handed out was still not ready at that
        // moment.
        bool destroyedWithOpenResults = false;
        /// Fulfilled on a thread of its own after this long, when positive.
        int delayMilliseconds = 0;
        std::vector<std::thread> workers;

        // Fulfils up to `count` held results in the order of submission. Asking for more than are
        // held just empties the queue.
        void release(std::size_t count) {
            while (count-- > 0 && !held.empty()) {
                held.front().first->promise.set_value(held.front().second);
                held.pop_front();
            }
        }
    };

    explicit FakeSlam(Shared &shared) : shared_(shared) {}
    ~FakeSlam() override {
        for (const auto &pending : pending_) {
            // Waiting on a future without shared state is undefined, so valid() is asked first.
            // The zero timeout turns the wait into a plain test of readiness.
            if (pending->future.valid() &&
                pending->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                shared_.destroyedWithOpenResults = true;
            }
        }
        // Joined after the check above, since joining first would make every delayed result ready
        // and hide a handler that had not waited. A thread destroyed unjoined would end the
        // program.
        for (std::thread &t : shared_.workers) t.join();
        shared_.workers.clear();
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        // Stored as a copy, so the record stays as submitted even if the handler changes its input
        // afterwards.
        shared_.inputs.push_back(*input);
        // The frame during which the input arrived, not the key frame it describes: with a delay
        // of 8, key frame 8 is recorded here as 16.
        shared_.submittedAt.push_back(shared_.currentFrame);
        auto result = std::make_shared<Result>();
        if (shared_.unknownRecordFirst) {
            Result::KeyFrame unknown;
            // A number far above what any test reaches, so no trail pose can match it. Its pose is
            // also far off, so aligning with this record by mistake would break the 1e-9
            // tolerances.
            unknown.frameNumber = 1 << 30;
            unknown.worldToCamera = rigidFromRotationVector({0.5, 0.5, 0.5}, {7.0, 7.0, 7.0});
            result->keyFrames.push_back(unknown);
        }
        Result::KeyFrame key;
        key.frameNumber = input->frameNumber;
        key.time = input->poseTrail.front().time;
        // With V the odometry world-to-camera matrix and M the map transform, this is V · M⁻¹: it
        // takes a map point back to odometry and then into the camera. The trail must not be
        // empty, as its front entry is the key frame.
        key.worldToCamera = input->poseTrail.front().worldToCamera * util::inverseTransform(kMapFromOdometry);
        result->keyFrames.push_back(key);
        result->localized = true;
        for (const tracker::Feature &track : input->stereoTracks) {
            Result::MapPoint point;
            // Offset from the track id, so that using one id in place of the other shows up in the
            // index checks.
            point.id = 100 + track.id;
            point.trackId = track.id;
            point.position = Eigen::Vector3d(track.id, 2.0, 3.0);
            result->mapPoints.push_back(point);
        }
        auto async = std::make_shared<AsyncResult>();
        // Kept so that the destructor can still look at each result after the handler has let go
        // of it.
        pending_.push_back(async);
        if (shared_.delayMilliseconds > 0) {
            // The delay grows with the number of workers, so results become ready one after
            // another: with 5 ms, the first four sleep 5, 10, 15 and 20 ms.
            const int ms = shared_.delayMilliseconds * int(shared_.workers.size() + 1);
            // The result and its promise are captured by shared pointer, so the worker needs
            // nothing of the fake while it sleeps.
            shared_.workers.emplace_back([async, result, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                async->promise.set_value(result);
            });
        } else if (shared_.immediate) {
            async->promise.set_value(result);
        } else {
            shared_.held.emplace_back(async, result);
        }
        return async;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}

private:
    Shared &shared_;
    std::vector<std::shared_ptr<AsyncResult>> pending_;
};

/// Point-cloud handler that counts what the SLAM handler asks of it.
class SpyPointCloudHandler : public odometry::PointCloudHandler {
public:
    void processLidar(const odometry::VioAdapter &, odometry::LidarBuffer &buffer, util::PointCloud &out,
                      int frameNumber, double t, const Eigen::Matrix4d &) override {
        // The buffer size is recorded before the trimming below, so it shows what the handler
        // passed in.
        lidarCalls.push_back({frameNumber, t, &out, buffer.size()});
        // Three points, a size a test can recognise when the cloud turns up in a SLAM input.
        out.positions.assign(3, Eigen::Vector3f(1.0f, 2.0f, 3.0f));
        // With a negative time the spy consumes the buffer down to its newest sample. The
        // handler's next call then arrives with that one plus the newly added samples.
        if (t < 0.0 && buffer.size() > 1) buffer.erase(buffer.begin(), buffer.end() - 1);
    }
    void colorizeDepthCloud(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &) override {
        colorized.push_back(frameSet.frameNumber);
    }
    void computeDepth(tracker::FrameSet &frameSet) override { depthComputed.push_back(frameSet.frameNumber); }
    void triangulateTrackPoints(const odometry::VioAdapter &, const odometry::TrackStore &, const tracker::Camera &,
                                const std::vector<tracker::Frame *> &, tracker::FrameSet &,
                                std::vector<odometry::PointFeature> &) override {}
    void attachTrackDepths(tracker::FrameSet &, const std::vector<tracker::Frame *> &,
                           odometry::TrackerControl::Output &) override {}
    void connectDebugAPI(odometry::DebugAPI *) override {}

    struct LidarCall {
        int frameNumber;
        double t;
        const util::PointCloud *out;
        std::size_t buffered;
    };
    std::vector<LidarCall> lidarCalls;
    std::vector<int> colorized;
    std::vector<int> depthComputed;
};

/// The members of a session the SLAM handler works with, driven frame by
/// frame as the session does: IMU prediction, the frame's store entry and
/// trail pose, then the handler.
struct HandlerRig {
    explicit HandlerRig(const Parameters &p, bool withExternalPoses = false)
        : parameters(p), rigFrames(odometry_test::stereoRig(), 2) {
        auto r = std::make_unique<odometry::SessionResources>(parameters);
        // The factory captures the rig itself, so that the fake writes into this rig's `shared`.
        // The rig therefore has to stay where it was built.
        r->slamFactory = [this](const Parameters &, slam::MapperOutputSink &) {
            return std::make_unique<FakeSlam>(shared);
        };
        resources = std::move(r);
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        // Takes raw pointers to the filter and the store, so both are built before it. They are
        // also declared before it and so destroyed after it.
        adapter = odometry::EKFVioAdapter::build(ekf.get(), store.get(), parameters);
        transformer = std::make_unique<odometry::CoordinateTransformer>(parameters);
        visualUpdate = odometry::VisualUpdate::build(parameters);
        if (withExternalPoses) externalPoses = odometry::ExternalPoseState::build(parameters);
        // Frames with images: the set is usable as a SLAM key frame.
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (tracker::Frame *frame : rigFrames.frames) {
            frame->bitmap = synthetic::toBitmap(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)));
            imuToCameras.push_back(frame->getImuToCamera());
        }
        rigFrames.config = tracker::FrameSetConfig::create();
        rigFrames.config->build(rigFrames.set, imuToCameras, {}, parameters);
        rigFrames.set.config = rigFrames.config;
        // The aliasing constructor with an empty owner gives a shared pointer that never deletes:
        // the frame set belongs to `rigFrames`, and this pointer must not be used beyond it.
        frameSet = std::shared_ptr<tracker::FrameSet>(std::shared_ptr<void>(), &rigFrames.set);
        transformer->imuToCamera = rigFrames.frames[0]->getImuToCamera();
        transformer->imuToCameraKnown = true;
        // Four tracks with ids 0 to 3, each seen by both cameras. They reach SLAM as stereo
        // tracks, and the fake makes one map point of each.
        for (int id = 0; id < 4; ++id) {
            tracker::Feature f;
            f.id = id;
            f.cameraIndex[0] = 0;
            f.cameraIndex[1] = 1;
            trackerOutput.features.push_back(f);
        }
        // Comes last because the handler keeps references to the resources, the transformer and
        // the spy, and may call the SLAM factory while it is built.
        handler = SlamHandler::build(*resources, *transformer, spy);
    }

    ~HandlerRig() {
        // The handler waits for its open results when destroyed, and nobody else would fulfil the
        // held ones, so they are released first. Without this, a test that ends with held results
        // would hang.
        shared.release(shared.held.size());
        handler.reset();
    }

    /// The time frame() gives the next frame.
    double nextFrameTime() const {
        // Repeats the additions frame() makes instead of adding 0.05 once, so that rounding is the
        // same and a sample stamped with this time falls on the frame's time.
        double next = t;
        for (int k = 0; k < 5; ++k) next += 0.01;
        return next;
    }

    /// Advances the IMU by one frame interval (rotating and accelerating, so
    /// that every trail pose differs) and processes frame `n`.
    bool frame(int trackingStatus = 2, bool permitted = true) {
        const Eigen::Vector3d gyro(0.3, -0.2, 0.4), acc(0.5, 0.2, 9.81);
        // The orientation is set once, from the first acceleration, before any prediction uses it.
        if (n == 0) ekf->initializeOrientation(acc);
        for (int k = 0; k < 5; ++k) {
            t += 0.01;
            ekf->predict(t, gyro, acc);
        }
        ekf->normalizeQuaternions(true);
        const int frameNumber = ++n;
        rigFrames.set.frameNumber = frameNumber;
        rigFrames.set.time = t;
        store->setNewestFrame(frameNumber, t);
        const int removed = store->addFrame(frameNumber, t);
        // The filter's trail step takes its index from the store's answer, less one, so the store
        // has to add the frame first. Trail indices in the filter start at -1, the current pose.
        ekf->augmentPoseTrail(removed - 1);
        frameTimes[frameNumber] = t;
        // Set before the handler runs, because the fake reads it if an input is submitted during
        // this call.
        shared.currentFrame = frameNumber;
        odometry::SyncedSample sample;
        sample.frameSet = frameSet;
        sample.lidarSamples = lidar;
        // Lidar samples are handed over once; a test pushes new ones for the following frame.
        lidar.clear();
        // Starts as true, so a false entry in `queuedAt` proves that the handler cleared the flag
        // itself.
        bool queued = true;
        const bool applied =
            handler->process(*ekf, *store, *adapter, externalPoses.get(), nullptr, *visualUpdate, trackingStatus,
                             sample, rigFrames.frames, trackerOutput, permitted, &queued);
        queuedAt.push_back(queued);
        if (applied) appliedAt.push_back(frameNumber);
        return applied;
    }

    Parameters parameters;
    FakeSlam::Shared shared;
    odometry_test::RigFrames rigFrames;
    std::unique_ptr<odometry::SessionResources> resources;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<odometry::CoordinateTransformer> transformer;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::ExternalPoseState> externalPoses;
    SpyPointCloudHandler spy;
    std::shared_ptr<tracker::FrameSet> frameSet;
    odometry::TrackerControl::Output trackerOutput;
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    std::unique_ptr<SlamHandler> handler;
    // Frame number to the time it was processed at, for comparison with the times in SLAM inputs.
    std::map<int, double> frameTimes;
    // One entry per frame, counted from zero: entry 3 belongs to frame 4. `appliedAt` below holds
    // frame numbers instead.
    std::vector<bool> queuedAt;
    std::vector<int> appliedAt;
    int n = 0;
    double t = 0.0;
};

// The default trail of 20 poses is longer than delay + wait + 1 in every test that uses it, which
// the handler demands at construction; the largest such sum is 8 + 4 + 1 = 13.
Parameters slamParameters(unsigned delay, unsigned wait, unsigned interval, int trail = 20) {
    Parameters p;
    p.slam.useSlam = true;
    p.slam.delayFrames = delay;
    p.slam.waitForResultsFrames = wait;
    p.slam.keyframeCandidateInterval = interval;
    p.odometry.cameraTrailLength = trail;
    return p;
}

TEST(SlamHandler, CandidatesAreSubmittedAfterTheDelayAndAppliedAfterTheWait) {
    // `candidates` are the frames whose queued flag was set; the two other lists give the frames
    // during which inputs arrived and results were applied.
    struct Case {
        unsigned delay, wait, interval;
        bool permitted;
        int frames;
        std::vector<int> candidates, submittedAt, appliedAt;
    };
    // In the third case frame 5 is a candidate, submitted at 5 + 3 = 8 and applied at 8 + 2 = 10.
    // Frame 25 is submitted at 28, but its result would be due at 30, after the 29 frames end, so
    // the last list is one shorter.
    const Case cases[] = {
        {8, 4, 8, false, 30, {}, {}, {}},
        {8, 4, 8, true, 35, {8, 16, 24, 32}, {16, 24, 32}, {20, 28}},
        {3, 2, 5, true, 29, {5, 10, 15, 20, 25}, {8, 13, 18, 23, 28}, {10, 15, 20, 25}},
        // No delay and every frame: no permission needed, all in one call.
        {0, 0, 1, false, 3, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        // Interval 0: every frame, but the delay needs the session's permission.
        {1, 0, 0, true, 3, {1, 2, 3}, {2, 3}, {2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "D " << c.delay << " W " << c.wait << " I " << c.interval);
        HandlerRig rig(slamParameters(c.delay, c.wait, c.interval));
        for (int i = 0; i < c.frames; ++i) rig.frame(2, c.permitted);
        std::vector<int> candidates;
        for (std::size_t i = 0; i < rig.queuedAt.size(); ++i) {
            if (rig.queuedAt[i]) candidates.push_back(int(i) + 1);
        }
        EXPECT_EQ(candidates, c.candidates);
        EXPECT_EQ(rig.shared.submittedAt, c.submittedAt);
        EXPECT_EQ(rig.appliedAt, c.appliedAt);
        // Each submitted input is its candidate's: the frame number and, as
        // the newest trail entry, the key frame's own pose and time.
        for (std::size_t i = 0; i < rig.shared.inputs.size(); ++i) {
            // Inputs arrive in candidate order, so input i belongs to candidate i. The loop runs
            // over the inputs because the last candidates may still be waiting for their delay.
            const slam::Slam::Input &input = rig.shared.inputs[i];
            EXPECT_EQ(input.frameNumber, c.candidates[i]);
            ASSERT_FALSE(input.poseTrail.empty());
            EXPECT_EQ(input.poseTrail.front().frameNumber, c.candidates[i]);
            EXPECT_DOUBLE_EQ(input.poseTrail.front().time, rig.frameTimes[c.candidates[i]]);
            for (std::size_t k = 1; k < input.poseTrail.size(); ++k) {
                EXPECT_LT(input.poseTrail[k].frameNumber, input.poseTrail[k - 1].frameNumber);
            }
            // The oldest entry must carry zero uncertainty and, given a second entry, the newest
            // must carry some. A trail of one pose is both at once, hence the size check.
            EXPECT_TRUE(input.poseTrail.back().uncertainty.isZero());
            if (input.poseTrail.size() > 1) {
                EXPECT_FALSE(input.poseTrail.front().uncertainty.isZero());
            }
            EXPECT_EQ(input.stereoTracks.size(), rig.trackerOutput.features.size());
        }
    }
}

// The status counts twice: when the frame is considered as a candidate, and again when its delay
// is over. Frame 8 passes the first check and fails the second at 8 + 4 = 12.
TEST(SlamHandler, CandidatesNeedTrackingAndTheirTrackingAtCompletion) {
    HandlerRig rig(slamParameters(4, 2, 4));
    for (int i = 0; i < 4; ++i) rig.frame(i == 3 ? 0 : 2);  // frame 4 is not tracking: no candidate
    for (int i = 0; i < 4; ++i) rig.frame(2);               // frame 8 becomes one
    for (int i = 0; i < 4; ++i) rig.frame(i == 3 ? 3 : 2);  // lost at 12, when 8 completes: dropped
    EXPECT_EQ(rig.queuedAt[3], false);
    EXPECT_EQ(rig.queuedAt[7], true);
    EXPECT_TRUE(rig.shared.inputs.empty());
}

TEST(SlamHandler, PollingAppliesTheFirstReadyResultAndDropsTheRest) {
    Parameters p = slamParameters(0, 0, 2);
    p.slam.pollSlamResults = true;
    HandlerRig rig(p);
    rig.shared.immediate = false;
    // Frames 2, 4 and 6 become candidates and are submitted at once, as there is no delay. Nothing
    // is ready yet, so polling must return without applying or blocking.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(rig.frame());
    ASSERT_EQ(rig.shared.held.size(), 3u);
    // The first two become ready: one call applies the first, drops the second.
    rig.shared.release(2);
    EXPECT_TRUE(rig.frame());
    // Nothing is ready here, but frame 8 is itself a candidate and joins the queue behind frame 6.
    // The next release therefore delivers frame 6's result.
    EXPECT_FALSE(rig.frame());
    rig.shared.release(1);
    EXPECT_TRUE(rig.frame());
    EXPECT_FALSE(rig.handler->mapPoints().empty());
}

TEST(SlamHandler, PendingResultsAreBounded) {
    {
        Parameters p = slamParameters(0, 0, 1);
        p.slam.pollSlamResults = true;
        p.slam.maxPendingSlamResults = 2;
        HandlerRig rig(p);
        rig.shared.immediate = false;
        for (int i = 0; i < 10; ++i) rig.frame();
        // A frame is a candidate while at most two results are awaited.
        EXPECT_EQ(rig.shared.inputs.size(), 3u);
    }
    {
        // Polling without a bound: 50 in flight, then candidates are skipped
        // (with a warning) so that the pools are never exhausted.
        Parameters p = slamParameters(0, 0, 1);
        p.slam.pollSlamResults = true;
        HandlerRig rig(p);
        rig.shared.immediate = false;
        // Capturing begins after the rig is built, so the text searched below holds just what the
        // frames print.
        testing::internal::CaptureStderr();
        for (int i = 0; i < 150; ++i) rig.frame();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig.shared.inputs.size(), 50u);
        EXPECT_NE(err.find("Lumorix WARN: SLAM is 50 key frames behind: skipping key-frame candidates"),
                  std::string::npos);
        // Once results come back, candidates are taken again.
        rig.shared.release(50);
        rig.frame();
        rig.frame();
        // Two frames add one input, 50 + 1 = 51: the handler's count falls only after it has
        // collected the released results, so one of the two is still skipped.
        EXPECT_EQ(rig.shared.inputs.size(), 51u);
    }
}

TEST(SlamHandlerDeathTest, TrailMustOutlastDelayAndWait) {
    // A trail of 13 equals 8 + 4 + 1 and must be refused. The expected text is matched as a
    // regular expression, so its brackets, dots and plus signs get a backslash: "(13)" becomes
    // "\(13\)".
    EXPECT_DEATH(HandlerRig rig(slamParameters(8, 4, 8, 13)),
                 std::regex_replace(std::string("Lumorix ERROR: Invalid SLAM config: odometry.cameraTrailLength (13) "
                                                "<= slam.delayFrames (8) + slam.waitForResultsFrames (4) + 1"),
                                    std::regex(R"([().+])"), R"(\$&)"));
    // 14 is the shortest trail allowed for this delay and wait, and must work.
    HandlerRig rig(slamParameters(8, 4, 8, 14));
    rig.frame();
}

TEST(SlamHandler, AppliedResultAlignsTheTransformerAndKeepsMapPointsInOdometryCoordinates) {
    for (bool unknownFirst : {false, true}) {
        SCOPED_TRACE(unknownFirst);
        HandlerRig rig(slamParameters(2, 1, 4));
        rig.shared.unknownRecordFirst = unknownFirst;
        for (int i = 0; i < 7; ++i) rig.frame();
        // Frame 4 is the one candidate: submitted at 4 + 2 = 6 and applied at 6 + 1 = 7, the last
        // frame run.
        ASSERT_EQ(rig.appliedAt, std::vector<int>{7});
        // Whichever record comes first, the alignment compares the matched
        // key frame's two poses: the correction is the fake map's transform.
        EXPECT_LT((rig.transformer->poseCorrection - kOdometryFromMap).norm(), 1e-9);
        EXPECT_LT((rig.transformer->pointTransform - kMapFromOdometry).norm(), 1e-9);
        EXPECT_TRUE(rig.handler->isAligned());
        const auto &points = rig.handler->mapPoints();
        ASSERT_EQ(points.size(), 4u);
        for (int id = 0; id < 4; ++id) {
            // The fake makes its points in track order and the ids run from 0 to 3, so a point's
            // position in the list equals its track id.
            EXPECT_EQ(rig.handler->mapPointIndex().at(id), id);
            // The fake gave the point as (id, 2, 3) in the map frame; the handler must have moved
            // it by the same correction the transformer received.
            const Eigen::Vector4d expected = kOdometryFromMap * Eigen::Vector4d(id, 2.0, 3.0, 1.0);
            EXPECT_LT((points[std::size_t(id)].position - expected.head<3>()).norm(), 1e-9);
        }
    }
}

TEST(SlamHandler, ResultsWithoutAKnownKeyFrameAreDropped) {
    Parameters p = slamParameters(0, 0, 1, 3);
    // Without sparse older poses the trail is just the newest three frames, so a late result soon
    // refers to a pose the filter has dropped.
    p.odometry.trailSparseCount = 0;
    p.slam.pollSlamResults = true;
    HandlerRig rig(p);
    rig.shared.immediate = false;
    for (int i = 0; i < 7; ++i) rig.frame();  // frames 1 to 4 leave the three-pose trail
    rig.shared.release(2);
    EXPECT_FALSE(rig.frame());
    EXPECT_TRUE(rig.handler->mapPoints().empty());
    EXPECT_FALSE(rig.handler->isAligned());
    // A dropped result must leave no trace, so the correction is compared exactly with its initial
    // identity.
    EXPECT_EQ(rig.transformer->poseCorrection, Eigen::Matrix4d::Identity());
    // All ready: the stale ones are dropped and the first still known applied.
    rig.shared.release(rig.shared.held.size());
    EXPECT_TRUE(rig.frame());
    EXPECT_FALSE(rig.handler->mapPoints().empty());
}

TEST(CoordinateTransformer, UpdateFromSlamRecoversTheMapTransformBeyondTheDistance) {
    Parameters p;
    odometry::CoordinateTransformer transformer(p);
    const Eigen::Matrix4d v = rigidFromRotationVector({0.3, 0.1, -0.2}, {0.4, 0.5, -1.0});
    // The arguments are one camera's world-to-camera matrices, odometry first and map second. The
    // correction is V⁻¹ · (V · M⁻¹) = M⁻¹, whatever V is.
    transformer.updateFromSlam(v, v * util::inverseTransform(kMapFromOdometry));
    EXPECT_LT((transformer.poseCorrection - kOdometryFromMap).norm(), 1e-9);
    EXPECT_LT((transformer.pointTransform - kMapFromOdometry).norm(), 1e-9);
    // A change that moves the camera centre by 4 cm keeps the old alignment;
    // 6 cm replaces it.
    const Eigen::Matrix4d before = transformer.poseCorrection;
    for (double shift : {0.04, 0.06}) {
        // The shift is applied on the map side, so the camera centre moves by exactly this
        // distance for any camera pose. As the 4 cm change is refused, the 6 cm one is still
        // measured from the first alignment.
        const Eigen::Matrix4d moved = rigidFromRotationVector({0, 0, 0}, {shift, 0, 0}) * kMapFromOdometry;
        transformer.updateFromSlam(v, v * util::inverseTransform(moved));
        if (shift < 0.05) {
            // Exact equality, because a refused update must not touch the matrix at all.
            EXPECT_EQ(transformer.poseCorrection, before);
        } else {
            EXPECT_LT((transformer.poseCorrection - util::inverseTransform(moved)).norm(), 1e-9);
        }
    }
}

TEST(SlamHandler, RelativePoseUncertaintyIsTheSchurComplement) {
    Parameters p = odometry_test::filterParameters(6, 0, false, 0.0);
    auto ekf = odometry::EKF::build(p);
    std::mt19937 rng(7);
    // A random symmetric positive definite matrix correlates every pair of states, so a wrong
    // index or a dropped cross term changes the result. The fixed seed makes the run repeatable.
    ekf->setCovariance(odometry_test::randomSpd(ekf->stateSize(), rng));
    const Eigen::MatrixXd sigma = ekf->covariance();
    const odometry::EkfStateLayout &layout = ekf->stateLayout();
    // The pairs cover neighbours in the trail, the current pose (-1) as reference, and two poses
    // that are not adjacent.
    for (auto [i, j] : {std::pair<int, int>{0, 1}, {-1, 0}, {2, 4}}) {
        // The state indices of pose i and pose j, three for position followed by four for the
        // quaternion. They need not be contiguous in the filter, so the blocks are gathered
        // element by element.
        std::vector<int> a, b;
        for (int k = 0; k < 3; ++k) a.push_back(layout.trailPositionIndex(i) + k), b.push_back(layout.trailPositionIndex(j) + k);
        for (int k = 0; k < 4; ++k) {
            a.push_back(layout.trailOrientationIndex(i) + k), b.push_back(layout.trailOrientationIndex(j) + k);
        }
        Eigen::MatrixXd saa(7, 7), sab(7, 7), sbb(7, 7);
        for (int r = 0; r < 7; ++r) {
            for (int c = 0; c < 7; ++c) {
                saa(r, c) = sigma(a[r], a[c]);
                sab(r, c) = sigma(a[r], b[c]);
                sbb(r, c) = sigma(b[r], b[c]);
            }
        }
        // The covariance of pose j once pose i is known: Σjj − Σji Σii⁻¹ Σij, where the transpose
        // of `sab` serves as Σji.
        const Eigen::MatrixXd conditioned = sbb - sab.transpose() * saa.inverse() * sab;
        const Eigen::Matrix<double, 3, 6> u = odometry::relativePoseUncertainty(*ekf, i, j);
        // For a matrix, Eigen's norm() is the Frobenius norm, so the whole quaternion block is
        // reduced to one scale.
        const double s = conditioned.bottomRightCorner(4, 4).norm();
        EXPECT_LT((u.leftCols<3>() - s * Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((u.rightCols<3>() - conditioned.topLeftCorner(3, 3)).cwiseAbs().maxCoeff(), 1e-12);
    }
}

// The VIO pose prior's errors (the camera's position error and rotation error
// in the camera's axes, as SLAM's pose prior residual measures them) against
// central differences of the filter's pose: position steps, and steps of the
// quaternion along its tangent (renormalised; along the quaternion itself the
// pose does not change and the filter's covariance has no variance). The
// covariance handed to SLAM is that Jacobian applied to the filter's.
TEST(SlamHandler, VioPriorJacobianAgainstFiniteDifferences) {
    // Normalises the quaternion before use and inverts the world-to-camera matrix, so that the
    // translation column is the camera's position in the world.
    const auto cameraToWorld = [](const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &m) {
        return Eigen::Matrix4d(util::matrixTimesInversePose(p, q.normalized(), m).inverse());
    };
    // The prior's errors of pose b against the prior pose a.
    const auto priorErrors = [](const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
        const Eigen::Matrix3d ra = a.topLeftCorner<3, 3>(), rb = b.topLeftCorner<3, 3>();
        const Eigen::Quaterniond e(ra.transpose() * rb);
        Eigen::Matrix<double, 6, 1> out;
        out.head<3>() = ra.transpose() * (b.topRightCorner<3, 1>() - a.topRightCorner<3, 1>());
        // Twice the vector part is about the rotation vector for small angles: 0.01 rad gives 2 ·
        // sin(0.005) ≈ 0.00999996. A quaternion and its negative are the same rotation, so the
        // sign is chosen to make w positive.
        out.tail<3>() = 2.0 * e.vec() * (e.w() < 0.0 ? -1.0 : 1.0);
        return out;
    };
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    for (int n = 0; n < 20; ++n) {
        const Eigen::Vector3d p(normal(rng), normal(rng), normal(rng));
        const Eigen::Vector4d q = Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
        const Eigen::Matrix4d imuToCamera =
            rigidFromRotationVector({normal(rng), normal(rng), normal(rng)}, {0.1 * normal(rng), 0.05, -0.02});
        const Eigen::Matrix<double, 6, 7> j = odometry::vioPriorJacobian(q, imuToCamera);
        const Eigen::Matrix4d at = cameraToWorld(p, q, imuToCamera);
        constexpr double h = 1e-6;
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(k);
            // The errors are taken on both sides of the pose and divided by the full distance 2h,
            // which cancels the second-order term and leaves an error of order h².
            const Eigen::Matrix<double, 6, 1> numeric = (priorErrors(at, cameraToWorld(p + step, q, imuToCamera)) -
                                                         priorErrors(at, cameraToWorld(p - step, q, imuToCamera))) /
                                                        (2.0 * h);
            EXPECT_LT((numeric - j.col(k)).norm(), 1e-7) << n << " position " << k;
        }
        // Tangent directions of q: unit vectors with their q component removed.
        for (int k = 0; k < 4; ++k) {
            Eigen::Vector4d t = Eigen::Vector4d::Unit(k) - q(k) * q;
            // The remaining length is sqrt(1 − q_k²), so this skips axes with |q_k| above about
            // 0.95, where the direction nearly vanishes. Two components of a unit quaternion
            // cannot both be that large, so at least three directions are tested.
            if (t.norm() < 0.3) continue;
            t.normalize();
            const Eigen::Matrix<double, 6, 1> numeric =
                (priorErrors(at, cameraToWorld(p, (q + h * t).normalized(), imuToCamera)) -
                 priorErrors(at, cameraToWorld(p, (q - h * t).normalized(), imuToCamera))) /
                (2.0 * h);
            // The Jacobian's quaternion columns times the unit tangent give the derivative along
            // that direction, which is what the steps measured.
            EXPECT_LT((numeric - j.rightCols<4>() * t).norm(), 1e-7) << n << " orientation " << k;
        }
    }

    // On a filter: the trail pose's 7x7 block through that Jacobian.
    Parameters parameters = odometry_test::filterParameters(6, 0, false, 0.0);
    auto ekf = odometry::EKF::build(parameters);
    std::mt19937 spd(11);
    ekf->setCovariance(odometry_test::randomSpd(ekf->stateSize(), spd));
    const odometry::EkfStateLayout &layout = ekf->stateLayout();
    const Eigen::Matrix4d imuToCamera = rigidFromRotationVector({0.1, -0.2, 0.3}, {0.05, 0.0, 0.01});
    for (int i : {-1, 2}) {
        std::vector<int> index;
        for (int k = 0; k < 3; ++k) index.push_back(layout.trailPositionIndex(i) + k);
        for (int k = 0; k < 4; ++k) index.push_back(layout.trailOrientationIndex(i) + k);
        Eigen::Matrix<double, 7, 7> block;
        for (int r = 0; r < 7; ++r) {
            for (int c = 0; c < 7; ++c) block(r, c) = ekf->covariance()(index[size_t(r)], index[size_t(c)]);
        }
        // Evaluated at the orientation of the pose under test, since the Jacobian depends on it.
        // The position does not enter, as the error is linear in it.
        const Eigen::Matrix<double, 6, 7> j = odometry::vioPriorJacobian(ekf->poseTrailOrientation(i), imuToCamera);
        const Eigen::Matrix<double, 6, 6> expected = j * block * j.transpose();
        EXPECT_LT((odometry::vioPoseCovariance(*ekf, i, imuToCamera) - expected).cwiseAbs().maxCoeff(), 1e-12) << i;
    }
}

TEST(SlamHandler, ExternalPoseAtTheKeyFramesTimeIsMeasuredInTheKeyFrame) {
    // The measured frame is the IMU at the key frame itself: its transform
    // into the key frame's camera is the IMU-to-camera matrix, whether the key
    // frame is completed at once or eight frames later.
    for (unsigned delay : {0u, 8u}) {
        SCOPED_TRACE(delay);
        Parameters p = slamParameters(delay, 0, 4);
        p.slam.useAbsolutePosePrior = true;
        HandlerRig rig(p, true);
        for (int i = 0; i < 3; ++i) rig.frame();
        odometry::SampleSync::PoseSample pose;
        // The sample carries the time of frame 4, the next frame and the first candidate at an
        // interval of 4. It is added before that frame runs, so the handler can find it even when
        // the key frame is completed at once.
        pose.time = rig.nextFrameTime();
        pose.position = Eigen::Vector3d(1, 2, 3);
        pose.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
        rig.externalPoses->addSample(pose, nullptr, nullptr);
        // Runs frame 4 and the frames of its delay: up to frame 4 without a delay, up to frame 12
        // with eight. Either way exactly one input is submitted.
        for (unsigned i = 0; i <= delay; ++i) rig.frame();
        EXPECT_DOUBLE_EQ(rig.frameTimes[4], pose.time);
        ASSERT_EQ(rig.shared.inputs.size(), 1u);
        const slam::Slam::Input &input = rig.shared.inputs[0];
        ASSERT_TRUE(input.hasExternalPose);
        EXPECT_EQ(input.externalPose.kind(), 1);
        EXPECT_EQ(input.externalPose.data().position, pose.position);
        const Eigen::Matrix4d measured = input.externalPose.data().keyFrameToMeasurement.cast<double>();
        EXPECT_LT((measured - rig.rigFrames.frames[0]->getImuToCamera()).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(SlamHandler, DestructionWaitsForEveryResult) {
    Parameters p = slamParameters(0, 0, 1);
    p.slam.pollSlamResults = true;
    HandlerRig rig(p);
    rig.shared.delayMilliseconds = 5;
    for (int i = 0; i < 4; ++i) rig.frame();
    EXPECT_EQ(rig.shared.inputs.size(), 4u);
    // The four results need up to 20 ms of sleep, so the reset has to block until the last is
    // ready. The flag remains readable because it lives in the rig.
    rig.handler.reset();
    EXPECT_FALSE(rig.shared.destroyedWithOpenResults);
}

TEST(SlamHandler, WithoutSlamOnlyPointCloudsAreMade) {
    Parameters p;
    p.slam.useSlam = false;
    HandlerRig rig(p);
    for (int i = 0; i < 3; ++i) {
        auto sample = std::make_shared<util::LidarSample>();
        // Stamped with the time of the frame that will carry it.
        sample->time = rig.nextFrameTime();
        rig.lidar.push_back(sample);
        EXPECT_FALSE(rig.frame());
    }
    EXPECT_EQ(rig.spy.colorized, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(rig.spy.lidarCalls.size(), 3u);
    // The first frame passes its one sample. The spy then keeps just the newest sample for
    // negative times, so later frames pass that one plus their own.
    const std::size_t buffered[] = {1, 2, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &call = rig.spy.lidarCalls[i];
        // Without SLAM there is no key frame to place the cloud at, and the handler passes -1 as
        // the time.
        EXPECT_EQ(call.t, -1.0);
        EXPECT_EQ(call.frameNumber, int(i) + 1);
        EXPECT_EQ(call.buffered, buffered[i]);
    }
    EXPECT_TRUE(rig.shared.inputs.empty());
    EXPECT_TRUE(rig.handler->mapPoints().empty());
    EXPECT_EQ(rig.handler->latestMesh(), nullptr);
    EXPECT_FALSE(rig.handler->isAligned());
    for (bool queued : rig.queuedAt) EXPECT_FALSE(queued);
}

TEST(SlamHandler, KeyFramesGetDepthWorkAndTheirLidarCloud) {
    Parameters p = slamParameters(2, 1, 4);
    p.tracker.stereoDepthOnKeyFrames = true;
    p.tracker.useRectification = true;
    HandlerRig rig(p);
    for (int i = 0; i < 7; ++i) {
        auto sample = std::make_shared<util::LidarSample>();
        sample->time = rig.nextFrameTime();
        rig.lidar.push_back(sample);
        rig.frame();
    }
    // With an interval of 4, frame 4 is the one candidate in seven frames, so depth and colouring
    // must not run for the others.
    EXPECT_EQ(rig.spy.depthComputed, (std::vector<int>{4}));
    EXPECT_EQ(rig.spy.colorized, (std::vector<int>{4}));
    // Frame 4's cloud goes into its input when it is completed, at frame 6.
    ASSERT_EQ(rig.spy.lidarCalls.size(), 1u);
    EXPECT_EQ(rig.spy.lidarCalls[0].frameNumber, 4);
    EXPECT_DOUBLE_EQ(rig.spy.lidarCalls[0].t, rig.frameTimes[4]);
    ASSERT_EQ(rig.shared.inputs.size(), 1u);
    // The three points the spy writes must arrive in the input, which shows that the handler gave
    // it the input's own cloud to fill.
    EXPECT_EQ(rig.shared.inputs[0].pointCloud.positions.size(), 3u);
}

TEST(SlamHandler, LidarBufferKeepsTheNewestFifteenInsideTheTrail) {
    // `model` is the filter, negative for all samples; `oldest` is the time of the oldest trail
    // pose; `firstTime` is the time of the first sample left.
    struct Case {
        int count;
        int model;
        double oldest;
        std::size_t kept;
        double firstTime;
    };
    // Twenty samples have times 0 to 19. The newest 15 start at 5; with an oldest time of 12, the
    // samples 12 to 19 remain, eight in all, so one exactly at the limit is kept. Model 1 leaves
    // the ten odd times, 1 to 19.
    const Case cases[] = {
        {20, -1, 0.0, 15, 5.0},   // all inside the trail: the newest 15
        {20, -1, 12.0, 8, 12.0},  // older than the oldest trail pose: dropped first
        {20, 1, 0.0, 10, 1.0},    // only model 1 (odd samples)
        {10, -1, 0.0, 10, 0.0},
    };
    for (const Case &c : cases) {
        odometry::LidarBuffer buffer;
        std::vector<std::shared_ptr<util::LidarSample>> samples;
        for (int i = 0; i < c.count; ++i) {
            auto s = std::make_shared<util::LidarSample>();
            s->time = i;
            s->model = i % 2;
            samples.push_back(s);
        }
        odometry::bufferLidarSamples(buffer, samples, c.model, true, c.oldest);
        ASSERT_EQ(buffer.size(), c.kept);
        EXPECT_EQ(buffer.front()->time, c.firstTime);
        // Trimming takes from the front, so the newest accepted sample must still be last: 19 for
        // the odd model, and otherwise the last one made, 19 or 9.
        EXPECT_EQ(buffer.back()->time, c.model == 1 ? 19.0 : double(c.count - 1));
    }
}

}  // namespace
