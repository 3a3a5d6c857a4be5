/*
 * Tests the frame tracker with scripted images, whose flow is a fixed shift with preset statuses,
 * and then with rendered stereo images. In the scripted tests a fixture owns a previous and a
 * current frame set; a test sets offsets, statuses and switches, runs `track` or `detect`, and
 * compares the returned records and the calls the images remembered. The rendered sequence takes
 * its images from the factory instead and measures against ground truth how many correct matches
 * survive the epipolar check.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "parameters/parameters.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/stereo_consistency.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

/// An image whose flow moves every point by `offset` with scripted statuses,
/// and that remembers how it was called.
struct LegacyScriptedImage : Image {
    // Remembers the existing points and returns the scripted corners without applying the spacing,
    // so a test gets exactly the corners it set.
    void detectFeatures(const std::vector<cv::Point2f> &existingPoints, int, std::vector<cv::Point2f> &out,
                        odometry::FrameVisualization *) override {
        existing = existingPoints;
        out = corners;
    }
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &outStatuses, bool useInitialGuess,
                       int) override {
        // Must come before the clear, because `points` is the seed on entry and the result on
        // exit. Without a guess an empty list is stored, as `points` may then hold leftovers of an
        // earlier call.
        calls.push_back({&source, useInitialGuess, useInitialGuess ? points : std::vector<cv::Point2f>()});
        points.clear();
        for (const cv::Point2f &p : sourcePoints) points.push_back(p + offset);
        // The script counts if it has one status per point. Otherwise, as with the empty default,
        // every point gets 1, so a script of the wrong length has no effect.
        outStatuses = statuses.size() == sourcePoints.size() ? statuses : std::vector<int>(sourcePoints.size(), 1);
    }
    float getDepth(const Eigen::Vector2f &) const override { return -1.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return preTracked; }
    bool supportsStereoCheck() const override { return stereoCheck; }
    bool differsFrom(const Image &other) const override { return &other != this; }
    const util::Bitmap *getBitmapPointer() const override { return nullptr; }
    std::shared_ptr<const Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &, int) const override {}

    struct Call {
        const Image *source;
        bool guess;
        std::vector<cv::Point2f> initial;
    };
    cv::Point2f offset{0, 0};
    std::vector<int> statuses;
    std::vector<cv::Point2f> corners;
    std::vector<cv::Point2f> existing;
    bool preTracked = false;
    // Off by default: a test that wants the epipolar check must set it on the primary image, which
    // is the one the tracker asks.
    bool stereoCheck = false;
    std::vector<Call> calls;
};

/// Two frame sets of a rectified 640 x 480 stereo rig (baseline 0.1 m) whose
/// images are scripted; the secondary image's flow moves points by -20 px in x
/// (on the epipolar line of a point 2 m away).
struct LegacyFixture {
    LegacyFixture() {
        // With a focal length of 400 px and a baseline of 0.1 m, a point 2 m away has a disparity
        // of 400 * 0.1 / 2 = 20 px, the shift given to the second image below.
        auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        rig = synthetic::Rig::stereo(camera, camera, 0.1);
        for (FrameSet *set : {previous.get(), current.get()}) {
            set->images[0] = std::make_shared<LegacyScriptedImage>();
            set->images[1] = std::make_shared<LegacyScriptedImage>();
            test::prepareRigFrames(*set, rig);
            test::configureRigSet(*set, rig, parameters);
        }
        secondary().offset = cv::Point2f(-20, 0);
        // `input` points at members of this fixture, so a copy of the fixture would still refer to
        // the original. `predict` is empty at this stage, which means no motion prediction until a
        // test assigns one.
        input.frames = current;
        input.overlaps = &noOverlaps;
        input.predict = &predict;
    }
    LegacyScriptedImage &primary() { return static_cast<LegacyScriptedImage &>(*current->images[0]); }
    LegacyScriptedImage &secondary() { return static_cast<LegacyScriptedImage &>(*current->images[1]); }
    void makeMono() {
        previous->images[1].reset();
        current->images[1].reset();
    }

    // The id sets the position: id 4 gives x = 140 in the first and 120 in the second image, 20 px
    // apart like the scripted flow. Age 3 and frame number 7 are markers that show whether `track`
    // left those fields alone.
    static Feature record(int id, int s0, int s1) {
        Feature f;
        f.id = id;
        f.cameraIndex[0] = 0;
        f.cameraIndex[1] = isGoodStatus(s1) ? 1 : -1;
        f.status[0] = s0;
        f.status[1] = s1;
        f.point[0] = {100.0f + 10 * id, 200.0f};
        f.point[1] = {80.0f + 10 * id, 200.0f};
        f.age = 3;
        f.frameNumber = 7;
        return f;
    }

    // Builds a new tracker per call, so no buffer content passes from one call to the next.
    // `tracks` starts as a copy of `before`, which gives the equal length the tracker demands and
    // lets untouched fields come through.
    std::vector<Feature> track(const std::vector<Feature> &before, odometry::FrameVisualization *v = nullptr) {
        auto tracker = TrackerLegacy::build(2, parameters);
        std::vector<Feature> tracks = before;
        tracker->track(input, previous, before, tracks, v);
        return tracks;
    }

    synthetic::Rig rig;
    odometry::Parameters parameters;
    std::shared_ptr<FrameSet> previous = std::make_shared<FrameSet>();
    std::shared_ptr<FrameSet> current = std::make_shared<FrameSet>();
    std::vector<OverlapRect> noOverlaps;
    PredictFunction predict;
    Tracker::Input input;
};

// Takes one track through the rules in their order: flow statuses, the mono rule, the epipolar
// check, then the step that fails a track when mono tracks are off. In the table 0 is none, 1
// tracked, 2 recovered, 3 lost and 7 off the curve; 5 is a failure code that must reach the
// primary unchanged.
TEST(TrackerLegacy, StereoStatusRules) {
    struct Case {
        const char *what;
        int before0, before1;       // the previous record
        int flow0, flow1;           // the current flows' statuses
        bool allowMono, mixed, recovery, offCurve;
        int status0, status1, camera1;
    } cases[] = {
        {"stereo track stays 1/1", 1, 1, 1, 1, true, false, false, false, 1, 1, 1},
        {"was mono, found again: 1/3", 1, 0, 1, 1, true, false, false, false, 1, 3, 1},
        {"was mono, lost second before", 1, 3, 1, 1, true, false, false, false, 1, 3, 1},
        {"was mono, both recovery switches: 2/2", 1, 0, 1, 1, true, true, true, false, 2, 2, 1},
        {"was mono, one recovery switch only", 1, 0, 1, 1, true, true, false, false, 1, 3, 1},
        {"was mono, mono tracks off: no recovery rule", 1, 0, 1, 1, false, false, false, false, 1, 1, 1},
        {"stereo flow lost, mono kept", 1, 1, 1, 3, true, false, false, false, 1, 3, 1},
        {"stereo flow lost, mono off: failure code moves to the primary", 1, 1, 1, 5, false, false, false, false,
         5, 0, -1},
        {"primary lost", 1, 1, 3, 1, true, false, false, false, 3, 0, -1},
        {"off the epipolar curve, mono kept", 1, 1, 1, 1, true, false, false, true, 1, 7, 1},
        {"off the epipolar curve, mono off", 1, 1, 1, 1, false, false, false, true, 7, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LegacyFixture f;
        f.parameters.tracker.allowMonoTracks = c.allowMono;
        f.parameters.tracker.mixedStereoTracks = c.mixed;
        f.parameters.tracker.stereoTrackRecovery = c.recovery;
        // Without this the off-curve cases would skip the check and end as 1/1.
        f.primary().stereoCheck = true;
        f.primary().statuses = {c.flow0};
        f.secondary().statuses = {c.flow1};
        // The rig is rectified, so the curve is an image row: 15 px in y leaves it, while -20 px
        // in x stays on it.
        if (c.offCurve) f.secondary().offset = cv::Point2f(-20, 15);
        const std::vector<Feature> out = f.track({LegacyFixture::record(1, c.before0, c.before1)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].status[0], c.status0);
        EXPECT_EQ(out[0].status[1], c.status1);
        EXPECT_EQ(out[0].cameraIndex[0], 0);
        EXPECT_EQ(out[0].cameraIndex[1], c.camera1);
        EXPECT_EQ(out[0].id, 1);
        EXPECT_EQ(out[0].age, 3u);
        EXPECT_EQ(out[0].frameNumber, 7);
        if (c.camera1 == 1) {
            // Matched from the current primary point.
            EXPECT_EQ(out[0].point[1].x, out[0].point[0].x + f.secondary().offset.x);
        }
    }
}

// Without a second image the second status is reset to 0 and its camera to -1, even for id 1,
// which came in as a stereo track.
TEST(TrackerLegacy, MonoRecordsAndCandidates) {
    LegacyFixture f;
    f.makeMono();
    f.primary().offset = cv::Point2f(2, 1);
    const std::vector<Feature> out = f.track({LegacyFixture::record(1, 1, 1), LegacyFixture::record(2, 1, 0)});
    ASSERT_EQ(out.size(), 2u);
    for (const Feature &r : out) {
        EXPECT_EQ(r.status[1], 0);
        EXPECT_EQ(r.cameraIndex[1], -1);
        EXPECT_EQ(r.point[1].x, 80.0f + 10 * r.id);  // untouched
    }
    // 100 + 10 * 2 from the record, plus the flow of 2 px.
    EXPECT_EQ(out[1].point[0].x, 122.0f);

    f.primary().corners = {{10, 20}, {30, 40}};
    auto tracker = TrackerLegacy::build(1, f.parameters);
    // Five entries go in and two corners are scripted, so `detect` has to discard the old list and
    // not append to it.
    std::vector<Feature> candidates(5);
    tracker->detect(f.input, {LegacyFixture::record(1, 1, 0), LegacyFixture::record(2, 3, 0)}, candidates, 12,
                    nullptr);
    ASSERT_EQ(candidates.size(), 2u);
    ASSERT_EQ(f.primary().existing.size(), 1u);  // only good primary points
    for (const Feature &c : candidates) {
        // A candidate has no id of its own yet: -1, like the second point and reservedValue below,
        // is the default of a new record.
        EXPECT_EQ(c.id, -1);
        EXPECT_EQ(c.status[0], 1);
        EXPECT_EQ(c.status[1], 0);
        EXPECT_EQ(c.cameraIndex[0], 0);
        EXPECT_EQ(c.cameraIndex[1], -1);
        EXPECT_EQ(c.point[1].x, -1.0f);
        EXPECT_EQ(c.reservedValue, -1.0f);
    }
    EXPECT_EQ(candidates[1].point[0].y, 40.0f);
}

// New corners follow the rules of tracks with one difference: with mono tracks off, a failed
// second match sets the primary status to 3 whatever the cause. The off-curve case therefore ends
// as 3 here and as 7 in StereoStatusRules.
TEST(TrackerLegacy, StereoCandidates) {
    struct Case {
        const char *what;
        bool allowMono;
        cv::Point2f offset;
        int flow1;
        int status0, status1, camera1;
    } cases[] = {
        {"matched", true, {-20, 0}, 1, 1, 1, 1},
        {"stereo flow failed", true, {-20, 0}, 3, 1, 3, 1},
        {"stereo flow failed, mono off: never adopted", false, {-20, 0}, 3, 3, 0, -1},
        {"off the curve", true, {-20, 15}, 1, 1, 7, 1},
        {"off the curve, mono off", false, {-20, 15}, 1, 3, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LegacyFixture f;
        f.parameters.tracker.allowMonoTracks = c.allowMono;
        f.parameters.tracker.trackSecondaryTemporally = true;  // detection checks all the same
        f.primary().stereoCheck = true;
        f.primary().corners = {{300, 200}};
        f.secondary().offset = c.offset;
        f.secondary().statuses = {c.flow1};
        auto tracker = TrackerLegacy::build(2, f.parameters);
        std::vector<Feature> candidates;
        tracker->detect(f.input, {}, candidates, 12, nullptr);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].status[0], c.status0);
        EXPECT_EQ(candidates[0].status[1], c.status1);
        EXPECT_EQ(candidates[0].cameraIndex[1], c.camera1);
        EXPECT_EQ(candidates[0].point[1].x, 300 + c.offset.x);  // whatever the status
        ASSERT_EQ(f.secondary().calls.size(), 1u);
        EXPECT_EQ(f.secondary().calls[0].source, &f.primary());
        EXPECT_FALSE(f.secondary().calls[0].guess);
    }
}

// Checks which frames, ids and points the prediction is asked for, that its answer reaches the
// images as a seed, and when no seed may be used.
TEST(TrackerLegacy, PredictionSeedsTheFlow) {
    LegacyFixture f;
    int calls = 0;
    f.predict = [&](const std::vector<Feature::Point> &points, const std::vector<int> &ids, const Frame *from,
                    const Frame *to, int fromPrevious, int toPrevious, std::vector<Feature::Point> &out) {
        // Counted first, so 1 is the primary pass, from the previous to the current pose of camera
        // 0, and 2 is the stereo pass, from camera 0 to camera 1 at the current pose.
        ++calls;
        EXPECT_EQ(ids, (std::vector<int>{4, 9}));
        EXPECT_EQ(from, f.current->frames[0].get());
        EXPECT_EQ(to, f.current->frames[calls == 1 ? 0 : 1].get());
        EXPECT_EQ(fromPrevious, calls == 1 ? 1 : 0);
        EXPECT_EQ(toPrevious, 0);
        out.clear();
        for (const auto &p : points) out.push_back({p.x + 5, p.y});
    };
    f.parameters.tracker.flowVisualizationMode = 1;
    odometry::FrameVisualization visualization;
    f.track({LegacyFixture::record(4, 1, 1), LegacyFixture::record(9, 1, 1)}, &visualization);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(f.primary().calls.size(), 1u);
    EXPECT_TRUE(f.primary().calls[0].guess);
    // The old point is 100 + 10 * 4 and the prediction adds 5.
    EXPECT_EQ(f.primary().calls[0].initial[0].x, 145.0f);
    EXPECT_EQ(f.primary().calls[0].source, f.previous->images[0].get());
    ASSERT_TRUE(f.secondary().calls[0].guess);
    ASSERT_EQ(visualization.flowPredictions.size(), 1u);  // temporal predictions of camera 0
    // 100 + 10 * 9 + 5; the map is keyed by track id, not by index.
    EXPECT_EQ(visualization.flowPredictions[0].at(9).x, 195.0f);

    // No guess without a prediction function or into a pre-tracked image.
    f.predict = [](const std::vector<Feature::Point> &points, const std::vector<int> &, const Frame *,
                   const Frame *, int, int, std::vector<Feature::Point> &out) { out = points; };
    f.primary().calls.clear();
    f.secondary().calls.clear();
    f.secondary().preTracked = true;
    f.track({LegacyFixture::record(4, 1, 1), LegacyFixture::record(9, 1, 1)});
    EXPECT_TRUE(f.primary().calls[0].guess);
    EXPECT_FALSE(f.secondary().calls[0].guess);
    // An empty function and a null pointer are tried separately, since the tracker has to rule out
    // both before it calls. back() reads the latest run, as the call list keeps growing from here.
    PredictFunction empty;
    f.input.predict = &empty;
    f.track({LegacyFixture::record(4, 1, 1), LegacyFixture::record(9, 1, 1)});
    EXPECT_FALSE(f.primary().calls.back().guess);
    f.input.predict = nullptr;
    f.track({LegacyFixture::record(4, 1, 1), LegacyFixture::record(9, 1, 1)});
    EXPECT_FALSE(f.primary().calls.back().guess);
}

// With a previous secondary image the second point follows its own camera over time; without one
// it is matched from the primary. The x of the result tells the two apart.
TEST(TrackerLegacy, TemporalSecondaryTracking) {
    LegacyFixture f;
    f.parameters.tracker.trackSecondaryTemporally = true;
    f.primary().stereoCheck = true;
    f.secondary().offset = cv::Point2f(0, 15);  // off the curve: not checked while tracking
    std::vector<Feature> out = f.track({LegacyFixture::record(1, 1, 1)});
    ASSERT_EQ(f.secondary().calls.size(), 1u);
    EXPECT_EQ(f.secondary().calls[0].source, f.previous->images[1].get());
    EXPECT_EQ(out[0].status[1], 1);
    // 80 + 10 plus an x offset of 0; a match from the primary would give 110.
    EXPECT_EQ(out[0].point[1].x, 90.0f);  // from the previous secondary point

    // The first stereo set after a mono one has no previous secondary image:
    // the match is made from the current primary (and checked).
    f.previous->images[1].reset();
    f.secondary().calls.clear();
    // The match now starts at the primary point (110, 200) and lands on (110, 215), 15 px off its
    // row.
    out = f.track({LegacyFixture::record(1, 1, 1)});
    ASSERT_EQ(f.secondary().calls.size(), 1u);
    EXPECT_EQ(f.secondary().calls[0].source, &f.primary());
    EXPECT_EQ(out[0].status[1], EPIPOLAR_FAILURE);
}

// stereoCheck stays off here, so the curves have to be recorded without the epipolar check having
// run.
TEST(TrackerLegacy, EpipolarVisualization) {
    LegacyFixture f;
    odometry::FrameVisualization visualization;
    f.parameters.tracker.epipolarVisualizationMode = 1;
    // The second track is lost in the primary image, which leaves one curve to record.
    f.primary().statuses = {1, 3};
    f.track({LegacyFixture::record(1, 1, 1), LegacyFixture::record(2, 1, 1)}, &visualization);
    ASSERT_EQ(visualization.epipolarFirst.size(), 1u);  // good primaries only
    // 110 is the first point of id 1 without a shift, and 110 - 20 = 90 is its match.
    EXPECT_EQ(visualization.epipolarFirst[0].x, 110.0f);
    EXPECT_EQ(visualization.epipolarSecond[0].x, 90.0f);
    EXPECT_GE(visualization.epipolarCurves[0].size(), 2u);
}

// A frame count or frame list that does not fit must end in std::out_of_range from the
// bounds-checked lookups.
TEST(TrackerLegacy, MalformedFrameSets) {
    {
        SCOPED_TRACE("a third tracker frame");
        LegacyFixture f;
        auto tracker = TrackerLegacy::build(3, f.parameters);
        std::vector<Feature> tracks = {LegacyFixture::record(1, 1, 1)};
        try {
            tracker->track(f.input, f.previous, tracks, tracks, nullptr);
            FAIL();
        } catch (const std::out_of_range &e) {
            // The text is compared too, so changing the message of util::at breaks this test.
            EXPECT_STREQ(e.what(), "invalid array<T, N> subscript");
        }
    }
    {
        SCOPED_TRACE("a secondary image but one frame");
        LegacyFixture f;
        // The secondary image stays, so the tracker enters its stereo part and asks for a frame 1
        // that is gone.
        f.current->resize(1);
        auto tracker = TrackerLegacy::build(2, f.parameters);
        std::vector<Feature> tracks = {LegacyFixture::record(1, 1, 1)};
        EXPECT_THROW(tracker->track(f.input, f.previous, tracks, tracks, nullptr), std::out_of_range);
        std::vector<Feature> candidates;
        f.primary().corners = {{1, 1}};
        EXPECT_THROW(tracker->detect(f.input, tracks, candidates, 10, nullptr), std::out_of_range);
    }
}

TEST(TrackerLegacy, RenderedStereoSequence) {
    // 200 frame sets at 30 fps of a handheld stereo rig in the room, with the
    // true motion as prediction. 320 x 240 keeps the test fast under the
    // sanitizers; the radius is then 240 * 5 / 720 = 1.67 px.
    constexpr int kFrames = 200;
    static const synthetic::Scene scene = synthetic::Scene::room();
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(320, 240, 200), 320, 240);
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(5);
    synthetic::Renderer renderers[2] = {{scene, camera}, {scene, camera}};
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    auto tracker = TrackerLegacy::build(2, parameters);
    const std::vector<Eigen::Matrix4d> imuToCameras = {rig.cameras[0].imuToCamera, rig.cameras[1].imuToCamera};
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();

    test::GroundTruthPrediction truth;
    truth.cameras = {camera, camera};
    truth.views[0].resize(2);
    truth.views[1].resize(2);
    const PredictFunction predict = truth.function();
    std::vector<OverlapRect> noOverlaps;
    synthetic::RenderOptions options;
    options.depth = true;
    synthetic::RenderResult result;

    std::shared_ptr<FrameSet> previous;
    std::vector<Feature> tracks, before, candidates;
    std::vector<cv::Point2f> firstPoints, truePoints;
    int nextId = 1, trueMatches = 0, passed = 0, stereoTracks = 0;
    // Counts what the epipolar check does to correct matches. A match is correct if it lies within
    // 1 px of the true place of its first point in the second image. Flow failures are left out,
    // while rejections by the check stay in: with 100 correct matches and 3 rejected, `passed` is
    // 97 and the 0.98 limit below is missed.
    const auto evaluate = [&](const std::vector<Feature> &records) {
        for (const Feature &f : records) {
            if (!isGoodStatus(f.status[0]) || f.cameraIndex[1] != 1) continue;
            stereoTracks += isGoodStatus(f.status[1]);
            if (!isGoodStatus(f.status[1]) && f.status[1] != EPIPOLAR_FAILURE) continue;
            Feature::Point q;
            if (!truth.transfer(1, 0, 1, 1, f.point[0], q)) continue;
            if (std::hypot(q.x - f.point[1].x, q.y - f.point[1].y) >= 1.0f) continue;
            ++trueMatches;
            passed += f.status[1] != EPIPOLAR_FAILURE;
            firstPoints.emplace_back(f.point[0].x, f.point[0].y);
            // The exact position is kept, not the measured one, so the shifts at the end start
            // from points without flow error.
            truePoints.emplace_back(q.x, q.y);
        }
    };
    for (int k = 0; k < kFrames; ++k) {
        const double t = k / 30.0;
        std::shared_ptr<util::Bitmap> bitmaps[2];
        for (int c = 0; c < 2; ++c) {
            renderers[c].render(rig.poseAt(motion, c, t), rig.renderOptions(c, options), result);
            // `result` is reused for the second camera, so the depth has to be copied out. Depth
            // and pose must be in place before this set is tracked and evaluated.
            result.depth.copyTo(truth.views[1][std::size_t(c)].depth);
            truth.views[1][std::size_t(c)].cameraToWorld = rig.cameraToWorld(motion.at(t), c);
            bitmaps[c] = synthetic::toBitmap(result.image);
        }
        auto set = std::make_shared<FrameSet>();
        ImagePair pair = factory->createStereo(*bitmaps[0], *bitmaps[1], camera, camera, imuToCameras);
        set->images[0] = std::move(pair.first);
        set->images[1] = std::move(pair.second);
        test::prepareRigFrames(*set, rig);
        test::configureRigSet(*set, rig, parameters, config);
        set->frameNumber = k;
        Tracker::Input input;
        input.frames = set;
        input.overlaps = &noOverlaps;
        input.predict = &predict;
        // The first set has no predecessor and goes straight to detection, which supplies the
        // tracks for the second.
        if (previous) {
            before = tracks;
            for (Feature &f : tracks) f.frameNumber = k;
            tracker->track(input, previous, before, tracks, nullptr);
            ASSERT_EQ(tracks.size(), before.size());
            for (std::size_t i = 0; i < tracks.size(); ++i) ASSERT_EQ(tracks[i].id, before[i].id);
            evaluate(tracks);
        }
        // Runs after `track`, so that the existing points are positions in this set's image.
        tracker->detect(input, tracks, candidates, 12, nullptr);
        evaluate(candidates);
        test::adoptCandidates(tracks, candidates, nextId, 200, k);
        previous = set;
        // Last in the loop, as both evaluate calls need the views of this set.
        truth.advance();
    }
    // Guards the next ratio, which 0 of 0 would satisfy.
    ASSERT_GT(trueMatches, 5000);
    EXPECT_GE(passed, 0.98 * trueMatches) << passed << " of " << trueMatches;
    EXPECT_GT(stereoTracks, 0.5 * trueMatches);

    // The rig is rectified: epipolar curves are image rows. A true match moved
    // 10 px across the row is rejected; moved 10 px along it, towards the near
    // end of the curve, it passes.
    FrameSet &set = *previous;
    // The points come from the whole sequence but are checked with the last set's frames, which
    // works because the rig stays the same throughout.
    for (const auto &[shift, expected] : {std::pair<cv::Point2f, int>{{0, 10}, EPIPOLAR_FAILURE},
                                         {{0, -10}, EPIPOLAR_FAILURE},
                                         {{-10, 0}, TRACKED}}) {
        std::vector<cv::Point2f> moved = truePoints;
        for (cv::Point2f &p : moved) p += shift;
        // Fresh lists for each shift, since the check writes its verdict into them.
        std::vector<int> first(moved.size(), TRACKED), second(moved.size(), TRACKED);
        EpipolarCurve curve;
        stereoConsistencyCheck(firstPoints, moved, *set.frames[0], *set.frames[1], first, second, curve, parameters,
                               true, nullptr);
        const auto count = std::count(second.begin(), second.end(), expected);
        // Across the row every point must be rejected; along it, 2 in 100 may be.
        EXPECT_GE(count, expected == TRACKED ? 0.98 * moved.size() : double(moved.size()))
            << shift << " " << count << " of " << moved.size();
    }
}

}  // namespace
}  // namespace tracker
