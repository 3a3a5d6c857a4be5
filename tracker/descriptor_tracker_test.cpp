/*
 * Exercises the descriptor tracker on synthetic input where the right match is known by
 * construction, so its links can be judged without real images. StereoRun moves a stereo rig past
 * landmarks, turns them into ORB features and remembers which landmark sits at which pixel; its
 * prediction function and the id checks read that same record. A step therefore renders first,
 * empties the output, then calls the tracker and compares the result with the record. Tests on
 * single rules, such as the epipolar gate or the pair order, place a few features by hand instead.
 * The remaining ones watch the debug hook, the visualization, heap allocations and the fatal path
 * for an unknown kind.
 */
#include "parameters/parameters.hpp"
#include "tracker/descriptor_tracker.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "testing/world.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/ransac_test_support.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/stereo_consistency.hpp"
#include "util/counting_new.hpp"

namespace tracker {
namespace {

using test::RigFrames;
using Output = tracker::DescriptorTrackerOutput;

// Distance in metres between neighbouring cameras. Building the rig, projecting the landmarks and
// predicting all use it; with differing values the features would no longer fit the rig's own
// camera poses and the epipolar gate would reject true pairs.
constexpr double kBaseline = 0.1;

// The rectangle lies in the image of frame `b` and marks what frame `a` sees too; here it spans
// the full 640x480 image. A track in `b` can find its second observation in `a`, and features of a
// later frame `b` inside the rectangle start no tracks of their own.
OverlapRect overlap(int a, int b) {
    OverlapRect o;
    o.frameIndex = std::uint64_t(a);
    o.otherFrameIndex = std::uint64_t(b);
    o.x1 = 640;
    o.y1 = 480;
    return o;
}

// Seeding with the id gives a landmark the same bytes in both cameras and at every step without
// storing them. The multiplier is odd, so distinct ids keep distinct seeds even when the product
// wraps. Descriptors of two landmarks differ in about 128 of 256 bits, far more than the few bits
// flipped in render().
std::array<std::uint8_t, 32> landmarkDescriptor(int id) {
    std::array<std::uint8_t, 32> d;
    std::mt19937 g(std::uint32_t(id) * 7919u + 1u);
    for (auto &b : d) b = std::uint8_t(g());
    return d;
}

/// A stereo rig moving through the synthetic room; every visible landmark is
/// an ORB feature with the landmark's descriptor and a few flipped bits. The
/// prediction knows each feature's landmark, so it is exact.
struct StereoRun {
    // Members are initialized in declaration order: the landmarks need the scene, the rig needs
    // the camera, and the frame pointers need the rig.
    const synthetic::Scene scene = synthetic::Scene::room();
    // An id doubles as the index into this vector; prediction() relies on that.
    const std::vector<synthetic::Landmark> landmarks = synthetic::sampleLandmarks(scene, 3000, 5);
    std::shared_ptr<const Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400.0), 640, 480);
    RigFrames rig = sizedRig(camera);
    // Borrowed pointers, in camera order; the rig owns the frames.
    std::vector<Frame *> frames{rig.frames[0].get(), rig.frames[1].get()};

    // Enters the image size into each frame's info. The size must agree with the camera's 640x480,
    // since features outside the image are to be dropped by the tracker.
    static RigFrames sizedRig(std::shared_ptr<const Camera> camera) {
        RigFrames rig(camera, 2, kBaseline);
        for (auto &info : rig.infos) {
            info->width = 640;
            info->height = 480;
        }
        return rig;
    }
    // The fixed seed makes a run repeatable. All renders draw from this one stream, so adding or
    // reordering draws changes the noise of everything after them.
    synthetic::Random random{3};
    /// [set: 0 previous, 1 current][camera]: landmark id by pixel.
    std::map<std::pair<float, float>, int> landmarkAt[2][2];
    // Rig poses, indexed like the sets above: 0 previous, 1 current.
    util::SE3 poses[2];

    // Each step moves the rig 1 cm and turns it by 0.004 rad, which at a focal length of 400
    // shifts the image centre by about 1.6 px. At k = 10 the eye is at x = -0.3 with a yaw of
    // 0.34.
    util::SE3 pose(int k) const {
        const Eigen::Vector3d eye(-0.4 + 0.01 * k, 0.1, 1.5);
        const double yaw = 0.3 + 0.004 * k;
        return synthetic::lookAt(eye, eye + Eigen::Vector3d(std::cos(yaw), std::sin(yaw), -0.2));
    }

    // Advances the rig to step `k` and refills both frames. The last current set becomes the
    // previous one, so call this exactly once before each tracker step: a second call would push
    // out the set the tracker saw last, and its old points would no longer be found.
    void render(int k) {
        std::swap(landmarkAt[0], landmarkAt[1]);
        poses[0] = poses[1];
        poses[1] = pose(k);
        std::vector<synthetic::LandmarkProjection> views;
        for (int c = 0; c < 2; ++c) {
            landmarkAt[1][c].clear();
            frames[std::size_t(c)]->orbFeatures.clear();
            synthetic::projectLandmarks(scene, landmarks, *camera, test::rigCameraPose(poses[1], c, kBaseline), views);
            for (const synthetic::LandmarkProjection &p : views) {
                if (!p.visible) continue;
                OrbFrameFeature f;
                f.x = float(p.pixel.x() + 0.2 * random.normal());
                f.y = float(p.pixel.y() + 0.2 * random.normal());
                // The noise can push a visible landmark over the border, for example from 639.9 to
                // 640.1, so the bounds are tested after it is added and after the rounding to
                // float.
                if (f.x < 0 || f.y < 0 || f.x >= 640 || f.y >= 480) continue;
                f.descriptor = landmarkDescriptor(p.id);
                // A bit drawn twice flips back, so a feature differs from its landmark's
                // descriptor in at most 8 bits and two observations of one landmark in at most 16.
                // Bit 13, for instance, is byte 1 with mask 1 << 5.
                for (int b = 0; b < 8; ++b) {
                    const int bit = random.index(256);
                    f.descriptor[std::size_t(bit / 8)] ^= std::uint8_t(1u << (bit % 8));
                }
                frames[std::size_t(c)]->orbFeatures.push_back(f);
                // The key is the exact float pair stored in the feature, so a lookup succeeds only
                // with a position the tracker passes on unaltered.
                landmarkAt[1][c][{f.x, f.y}] = p.id;
            }
        }
    }

    // Landmark seen at `p` by camera `c` in the previous (0) or current (1) set; -1 when no
    // feature has exactly that position.
    int landmark(int set, int c, const Feature::Point &p) const {
        auto it = landmarkAt[set][c].find({p.x, p.y});
        return it == landmarkAt[set][c].end() ? -1 : it->second;
    }

    // Searches the current set only. The pointer leads into the frame's feature list and is
    // invalid after the next render().
    const OrbFrameFeature *feature(int c, const Feature::Point &p) const {
        for (const OrbFrameFeature &f : frames[std::size_t(c)]->orbFeatures)
            if (f.x == p.x && f.y == p.y) return &f;
        return nullptr;
    }

    // The returned function captures `this` and reads poses and maps when it is called, so one
    // function serves all steps, but the run must stay alive and in place. It projects the
    // landmark's exact position, so a prediction misses the feature only by the pixel noise.
    PredictFunction prediction() {
        return [this](const std::vector<Feature::Point> &points, const std::vector<int> &, const Frame *from,
                      const Frame *to, int fromPrevious, int toPrevious, std::vector<Feature::Point> &predicted) {
            // Starting from the input keeps the result the same length and leaves a point unmoved
            // when its landmark is unknown or does not project.
            predicted = points;
            const int a = from->getCameraIndex(), b = to->getCameraIndex();
            // The flags are 1 for the previous set while the arrays hold it at index 0, hence the
            // 1 - flag. A step in time has fromPrevious = 1 and toPrevious = 0: it looks up ids in
            // set 0 and projects with poses[1]. A stereo prediction has both at 0 and uses set 1
            // twice.
            const util::SE3 toPose = test::rigCameraPose(poses[1 - toPrevious], b, kBaseline);
            for (std::size_t i = 0; i < points.size(); ++i) {
                const int id = landmark(1 - fromPrevious, a, points[i]);
                if (id < 0) continue;
                Eigen::Vector2d pixel;
                if (camera->rayToPixel(toPose.inverse() * landmarks[std::size_t(id)].position, pixel)) {
                    predicted[i] = {float(pixel.x()), float(pixel.y())};
                }
            }
        };
    }
};

// The landmark under a track's first observation becomes its truth, and every later observation is
// compared with that one. An id that slips to another landmark therefore counts as wrong in each
// following step, not just once.
TEST(DescriptorTracker, StereoSequenceKeepsIdsOnTheirLandmarks) {
    odometry::Parameters parameters;
    parameters.tracker.descriptorTrackerMaxTracks = 150;
    StereoRun run;
    // Spot check that ids equal indices, without which the prediction would project the wrong
    // landmarks.
    ASSERT_EQ(run.landmarks[10].id, 10);
    // With both directions given, frame 1 is fully covered by frame 0 and starts no tracks, while
    // frame 0's tracks can find second observations in frame 1. The check that cameraIndex[0] is 0
    // depends on this.
    auto tracker = DescriptorTracker::build(1, true, {overlap(0, 1), overlap(1, 0)}, parameters);
    const PredictFunction predict = run.prediction();
    std::map<int, int> landmarkOfTrack;
    std::size_t observations = 0, wrongIds = 0, stereo = 0, wrongStereo = 0, continued = 0;
    Output output;
    for (int k = 0; k < 40; ++k) {
        run.render(k);
        output.clear();
        tracker->track(run.frames, predict, 0.1 * k, k, output, nullptr);
        ASSERT_LE(output.features.size(), 150u);
        ASSERT_EQ(output.featureDescriptors.size(), output.features.size());
        EXPECT_EQ(output.descriptorSize, output.features.empty() ? 0u : 32u);
        ASSERT_EQ(output.descriptorBytes.size(), output.descriptorObservations.size() * 32);
        for (std::size_t i = 0; i < output.features.size(); ++i) {
            const Feature &f = output.features[i];
            // Strictly ascending ids also prove that no track is output twice in a step.
            if (i > 0) {
                EXPECT_LT(output.features[i - 1].id, f.id);
            }
            ASSERT_EQ(f.cameraIndex[0], 0);
            const int id = run.landmark(1, 0, f.point[0]);
            ASSERT_GE(id, 0);
            // emplace leaves an existing entry alone, so `it` refers to the first landmark even
            // after a wrong link.
            auto [it, inserted] = landmarkOfTrack.emplace(f.id, id);
            if (!inserted) ++continued;
            ++observations;
            wrongIds += it->second != id;
            const bool hasSecond = f.status[1] == 1;
            if (hasSecond) {
                ++stereo;
                EXPECT_EQ(f.cameraIndex[1], 1);
                wrongStereo += run.landmark(1, 1, f.point[1]) != id;
            }
            // Each present descriptor is the record's: slot 1 the second
            // observation's, slot 0 the last matched record's.
            const auto &refs = output.featureDescriptors[i];
            ASSERT_EQ(refs.slot[0].present, 1);
            ASSERT_EQ(refs.slot[1].present, hasSecond ? 1 : 0);
            for (int s = 0; s < 2; ++s) {
                if (!refs.slot[s].present) continue;
                const auto index = std::size_t(refs.slot[s].index);
                ASSERT_LT(index, output.descriptorObservations.size());
                // ORB features bring no scale, so their observations must hold these fixed values.
                EXPECT_EQ(output.descriptorObservations[index].scale, 1.0f);
                EXPECT_EQ(output.descriptorObservations[index].logScaledDistance, -1.0f);
                const OrbFrameFeature *source =
                    (s == 1 || hasSecond) ? run.feature(1, f.point[1]) : run.feature(0, f.point[0]);
                ASSERT_NE(source, nullptr);
                // The flipped bits are drawn separately for each camera, so this comparison tells
                // the two cameras' copies of one landmark apart and would expose a slot that
                // refers to the wrong one.
                EXPECT_EQ(std::memcmp(&output.descriptorBytes[index * 32], source->descriptor.data(), 32), 0);
            }
        }
    }
    const double idError = double(wrongIds) / double(observations);
    const double stereoError = double(wrongStereo) / double(stereo);
    std::printf("observations %zu (continued %zu), id errors %.4f, stereo %zu, stereo errors %.4f\n", observations,
                continued, idError, stereo, stereoError);
    // The two lower bounds keep the error rates meaningful: a tracker that restarted every track
    // or found hardly any stereo pairs would make few errors too.
    EXPECT_GT(continued, observations / 2);
    EXPECT_GT(stereo, observations / 3);
    EXPECT_LE(idError, 0.02);
    EXPECT_LT(stereoError, 0.01);
}

TEST(DescriptorTracker, FirstStepNumbersTracksAndSilentTracksAreErased) {
    odometry::Parameters parameters;
    // A negative limit switches the culling off here, so each feature of frame 0 must come out as
    // a track.
    parameters.tracker.descriptorTrackerMaxTracks = -1;
    StereoRun run;
    run.render(0);
    // Only frame 0 starts tracks: frame 1 is covered by the overlap.
    auto tracker = DescriptorTracker::build(1, true, {overlap(0, 1)}, parameters);
    Output output;
    tracker->track(run.frames, run.prediction(), 0.0, 0, output, nullptr);
    ASSERT_EQ(output.features.size(), run.frames[0]->orbFeatures.size());
    for (std::size_t i = 0; i < output.features.size(); ++i) {
        EXPECT_EQ(output.features[i].id, int(i) + 1);
        EXPECT_EQ(output.features[i].age, 1u);
        EXPECT_EQ(output.features[i].point[0].x, run.frames[0]->orbFeatures[i].x);
    }
    // Empty frame sets: nothing continues, nothing is output.
    for (auto *f : run.frames) f->orbFeatures.clear();
    // The time stays at 0.0 and only the frame number advances, so tracks have to expire by steps,
    // not by elapsed time.
    for (int k = 1; k <= 21; ++k) {
        output.clear();
        tracker->track(run.frames, run.prediction(), 0.0, k, output, nullptr);
        EXPECT_TRUE(output.features.empty());
        EXPECT_EQ(output.descriptorSize, 0u);
    }
    // The old tracks are gone (erased, not only silent); new ids go on.
    run.render(0);
    output.clear();
    tracker->track(run.frames, run.prediction(), 0.0, 22, output, nullptr);
    ASSERT_FALSE(output.features.empty());
    EXPECT_EQ(output.features[0].id, int(run.frames[0]->orbFeatures.size()) + 1);
    EXPECT_EQ(output.features[0].age, 1u);
}

TEST(DescriptorTracker, FreakObservationsCarryScaleAndOutOfImageFeaturesAreDropped) {
    odometry::Parameters parameters;
    parameters.tracker.descriptorTrackerCameraCount = 5;  // more than the frames: all of them
    StereoRun run;
    std::vector<Frame *> one{run.frames[0]};
    // Scales of zero or below must come out as 1, and 2.5 must pass unchanged. The fourth feature
    // has a valid scale, so only its position can be the reason it is missing.
    const float scales[] = {2.5f, 0.0f, -1.0f, 3.0f};
    const float xs[] = {100, 200, 300, 700};  // the last lies beyond the 640-pixel image
    for (int i = 0; i < 4; ++i) {
        odometry::FreakDescriptorFeature f;
        f.x = xs[i];
        f.y = 50;
        f.scale = scales[i];
        f.descriptor.fill(std::uint8_t(i + 1));
        one[0]->freakFeatures.push_back(f);
    }
    auto tracker = DescriptorTracker::build(2, true, {}, parameters);
    Output output;
    tracker->track(one, PredictFunction(), 0.0, 0, output, nullptr);
    ASSERT_EQ(output.features.size(), 3u);
    EXPECT_EQ(output.descriptorSize, 64u);
    ASSERT_EQ(output.descriptorObservations.size(), 3u);
    ASSERT_EQ(output.descriptorBytes.size(), 3u * 64u);
    const float expected[] = {2.5f, 1.0f, 1.0f};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(output.descriptorObservations[i].scale, expected[i]);
        // Byte 63 is the last of a FREAK descriptor, so this catches one copied only at ORB's 32
        // bytes. For i = 1 it reads byte 127 and expects 2.
        EXPECT_EQ(output.descriptorBytes[i * 64 + 63], std::uint8_t(i + 1));
    }
    // The same features again, without a prediction function: every track continues.
    output.clear();
    tracker->track(one, PredictFunction(), 0.1, 1, output, nullptr);
    ASSERT_EQ(output.features.size(), 3u);
    for (const Feature &f : output.features) EXPECT_EQ(f.age, 2u);
}

TEST(DescriptorTracker, EpipolarGateRejectionsAreShownInModeThree) {
    // One feature in frame 0 and two copies of its descriptor in frame 1: one
    // on its epipolar curve, one 15 px beside it, both near the unmoved
    // prediction. The gate keeps the first; mode 3 shows the second with its curve.
    StereoRun run;
    const Feature::Point p{320.0f, 240.0f};
    EpipolarCurve curve;
    // The last argument has to match what the tracker uses for its own curve, because the number
    // of points and point 3 are compared below.
    epipolarCurve(p, *run.camera, *run.camera, cameraToCamera(*run.frames[0], *run.frames[1]), curve, 0.25f);
    ASSERT_GE(curve.size(), 4u);
    const Feature::Point onCurve = curve[3], beside{curve[3].x, curve[3].y + 15.0f};
    OrbFrameFeature f;
    f.descriptor = landmarkDescriptor(1);
    f.x = p.x;
    f.y = p.y;
    run.frames[0]->orbFeatures = {f};
    run.frames[1]->orbFeatures.clear();
    // The descriptors are identical, so matching distance cannot separate the two candidates. The
    // wrong one comes first, so a tracker that simply took the first of equals would fail.
    for (const Feature::Point &q : {beside, onCurve}) {
        f.x = q.x;
        f.y = q.y;
        run.frames[1]->orbFeatures.push_back(f);
    }
    // A new tracker and visualization per mode make each round a first step, so the sizes below
    // count the pairs of that step alone.
    for (int mode : {0, 1, 3}) {
        odometry::Parameters parameters;
        parameters.tracker.epipolarVisualizationMode = mode;
        auto tracker = DescriptorTracker::build(1, true, {overlap(0, 1), overlap(1, 0)}, parameters);
        odometry::FrameVisualization visualization;
        Output output;
        tracker->track(run.frames, PredictFunction(), 0.0, 0, output, &visualization);
        ASSERT_EQ(output.features.size(), 1u);
        EXPECT_EQ(output.features[0].status[1], 1);
        EXPECT_EQ(output.features[0].point[1].x, onCurve.x);
        EXPECT_EQ(output.features[0].point[1].y, onCurve.y);
        // Mode 1 shows the accepted pair, mode 3 the rejected candidate.
        const Feature::Point second = mode == 3 ? beside : onCurve;
        ASSERT_EQ(visualization.epipolarFirst.size(), mode == 0 ? 0u : 1u) << mode;
        ASSERT_EQ(visualization.epipolarSecond.size(), visualization.epipolarFirst.size());
        ASSERT_EQ(visualization.epipolarCurves.size(), visualization.epipolarFirst.size());
        if (mode == 0) continue;
        EXPECT_EQ(visualization.epipolarFirst[0].x, p.x);
        EXPECT_EQ(visualization.epipolarFirst[0].y, p.y);
        EXPECT_EQ(visualization.epipolarSecond[0].x, second.x);
        EXPECT_EQ(visualization.epipolarSecond[0].y, second.y);
        ASSERT_EQ(visualization.epipolarCurves[0].size(), curve.size());
        EXPECT_EQ(visualization.epipolarCurves[0][3].x, curve[3].x);
    }
}

TEST(DescriptorTracker, SteadyStepsDoNotAllocate) {
    // The RANSAC screening is left out: its estimators are not this tracker's.
    odometry::Parameters parameters;
    parameters.tracker.useMonoRansac = false;
    parameters.tracker.useStereoPnpRansac = false;
    StereoRun run;
    auto tracker = DescriptorTracker::build(1, true, {overlap(0, 1), overlap(1, 0)}, parameters);
    const PredictFunction predict = run.prediction();
    // Kept across the loop so that clear() can leave the grown capacity in place; a new output per
    // step would allocate each time.
    Output output;
    std::size_t allocations = 0, outputs = 0;
    // Passes over one stretch of the sequence; the first two grow the storage
    // (each restart begins a new generation of tracks beside the silent ones).
    for (int k = 0; k < 100; ++k) {
        run.render(k % 40);
        output.clear();
        // The count is taken around track() alone, because render() fills maps and lists and does
        // allocate.
        const std::size_t before = util_test::allocationsOnThisThread();
        tracker->track(run.frames, predict, 0.1 * k, k, output, nullptr);
        // Steps 0 to 39 and 40 to 79 are the two warm-up passes; the 20 steps from 80 on are
        // measured.
        if (k >= 80) {
            allocations += util_test::allocationsOnThisThread() - before;
            outputs += output.features.size();
        }
    }
    // Requires more than 100 tracks per measured step on average, so that zero allocations cannot
    // come from a tracker with nothing to do.
    EXPECT_GT(outputs, 20u * 100u);
    EXPECT_EQ(allocations, 0u);
}

/// `count` frames of `camera` with a known image size, 0.1 m apart.
RigFrames sizedFrames(std::shared_ptr<const Camera> camera, int count) {
    RigFrames rig(camera, count, kBaseline);
    for (auto &info : rig.infos) {
        info->width = 640;
        info->height = 480;
    }
    return rig;
}

// Equal `descriptor` numbers give identical bytes with no flipped bits, so such features match at
// distance zero.
OrbFrameFeature orbAt(float x, float y, int descriptor) {
    OrbFrameFeature f;
    f.x = x;
    f.y = y;
    f.descriptor = landmarkDescriptor(descriptor);
    return f;
}

// Narrows the overlap to the columns from `x0` to `x1` at full image height.
OverlapRect overlapRect(int a, int b, float x0, float x1) {
    OverlapRect o = overlap(a, b);
    o.x0 = x0;
    o.x1 = x1;
    return o;
}

TEST(DescriptorTracker, ThreeFramesContestATargetInTheSeededPairOrder) {
    // Frames 0 and 1 each start a track on one descriptor; frame 2 (not a
    // primary frame) holds the same descriptor 10 px below. Pairs (2, 0) and
    // (2, 1) both want it: the one first in the shuffled overlap order wins.
    StereoRun run;
    RigFrames rig = sizedFrames(run.camera, 3);
    std::vector<Frame *> frames{rig.frames[0].get(), rig.frames[1].get(), rig.frames[2].get()};
    frames[0]->orbFeatures = {orbAt(300, 200, 1)};
    frames[1]->orbFeatures = {orbAt(300, 200, 1)};
    frames[2]->orbFeatures = {orbAt(300, 210, 1)};
    const std::vector<OverlapRect> overlaps = {overlap(1, 0), overlap(2, 0), overlap(2, 1)};
    std::set<int> winners;
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        odometry::Parameters parameters;
        parameters.odometry.randomSeed = seed;
        parameters.tracker.descriptorTrackerCameraCount = 2;
        parameters.tracker.stereoEpipolarThreshold = 0.0f;  // no gate: the target lies off every curve
        std::vector<std::size_t> order = {0, 1, 2};
        std::mt19937 generator(seed);
        // Repeats the tracker's shuffle of the overlap list and must match it draw for draw: from
        // the back, one raw generator value modulo m per swap. Draws of 4 and 6, for example, give
        // 4 % 3 = 1 and {0, 2, 1}, then 6 % 2 = 0 and {2, 0, 1}.
        for (std::size_t m = order.size(); m >= 2; --m) std::swap(order[m - 1], order[generator() % std::uint32_t(m)]);
        // Overlap 0 is the pair (1, 0), which does not involve the target in frame 2, so it is
        // skipped. In the order {2, 0, 1} the first remaining entry is 2, the pair (2, 1), and
        // track 2 is expected to win.
        std::size_t first = 0;
        while (order[first] == 0) ++first;
        const int expected = order[first] == 1 ? 1 : 2;  // track 1 started in frame 0, track 2 in frame 1

        auto tracker = DescriptorTracker::build(1, true, overlaps, parameters);
        Output output;
        tracker->track(frames, PredictFunction(), 0.0, 0, output, nullptr);
        ASSERT_EQ(output.features.size(), 2u);
        for (const Feature &f : output.features) {
            EXPECT_EQ(f.cameraIndex[0], f.id - 1);
            // The loser stays without a second observation. Track 1 in particular must not fall
            // back on frame 1's feature through the pair (1, 0), although the descriptor is the
            // same, since that feature started track 2.
            EXPECT_EQ(f.status[1], f.id == expected ? 1 : 0) << "seed " << seed;
            if (f.id == expected) {
                EXPECT_EQ(f.cameraIndex[1], 2);
            }
        }
        winners.insert(expected);
    }
    // Had one track won for all seeds, a tracker with a fixed pair order could have passed as
    // well.
    EXPECT_EQ(winners.size(), 2u);  // both orders occur

    // With the epipolar gate on, the target 10 px off the curve is no candidate.
    odometry::Parameters parameters;
    parameters.tracker.descriptorTrackerCameraCount = 2;
    // Same features and overlaps, but with the threshold left at its default.
    auto gated = DescriptorTracker::build(1, true, overlaps, parameters);
    Output output;
    gated->track(frames, PredictFunction(), 0.0, 0, output, nullptr);
    ASSERT_EQ(output.features.size(), 2u);
    for (const Feature &f : output.features) EXPECT_EQ(f.status[1], 0);
}

TEST(DescriptorTracker, CameraCountOneLeavesTheOtherFramesToSecondObservations) {
    // Frame 1 sees the left half of its image through frame 0 (overlap) and
    // holds one feature there and one in the right half, the latter with
    // frame 0's descriptor.
    StereoRun run;
    run.frames[0]->orbFeatures = {orbAt(480, 200, 1)};
    run.frames[1]->orbFeatures = {orbAt(100, 200, 2), orbAt(490, 200, 1)};
    const std::vector<OverlapRect> overlaps = {overlapRect(0, 1, 0, 320), overlap(1, 0)};
    // A count of 0 lets both frames start tracks, a count of 1 only frame 0. The feature at x =
    // 490 shows the difference: it starts its own track in the first case and is free to become
    // the second observation of frame 0's track in the other.
    for (int count : {0, 1}) {
        SCOPED_TRACE(count);
        odometry::Parameters parameters;
        parameters.tracker.descriptorTrackerCameraCount = count;
        // Gate off, because the hand-placed positions are not projections of a common point.
        parameters.tracker.stereoEpipolarThreshold = 0.0f;
        // One or two tracks are too few for the geometric screening.
        parameters.tracker.useMonoRansac = false;
        parameters.tracker.useStereoPnpRansac = false;
        auto tracker = DescriptorTracker::build(1, true, overlaps, parameters);
        Output output;
        // The second step shows that the tracks continue, hence the age of 2 below.
        for (int k = 0; k < 2; ++k) {
            output.clear();
            tracker->track(run.frames, PredictFunction(), 0.1 * k, k, output, nullptr);
        }
        if (count == 0) {
            // Frame 1's feature outside the overlap starts its own track; the
            // one inside never does.
            ASSERT_EQ(output.features.size(), 2u);
            EXPECT_EQ(output.features[1].cameraIndex[0], 1);
            EXPECT_EQ(output.features[1].point[0].x, 490.0f);
            EXPECT_EQ(output.features[0].status[1], 0);
        } else {
            ASSERT_EQ(output.features.size(), 1u);
            EXPECT_EQ(output.features[0].cameraIndex[0], 0);
            EXPECT_EQ(output.features[0].age, 2u);
            EXPECT_EQ(output.features[0].cameraIndex[1], 1);
            EXPECT_EQ(output.features[0].point[1].x, 490.0f);
        }
    }
}

// Copies each published list, so the test can count the calls and inspect the newest list after
// the step.
struct RecordingHooks : odometry::DebugHooks {
    std::vector<std::vector<Feature>> lists;
    void tracks(const std::vector<Feature> &list) override { lists.push_back(list); }
};

TEST(DescriptorTracker, CulledTracksArePublishedNotOutputAndRansacSeesOnlyContinuedTracks) {
    odometry::Parameters parameters;
    parameters.tracker.descriptorTrackerMaxTracks = 60;
    parameters.tracker.publishTracksToDebugApi = true;
    // Makes the tracker expose the tracks it hands to RANSAC, which are otherwise not visible from
    // outside.
    parameters.tracker.flowVisualizationMode = 1;
    StereoRun run;
    auto tracker = DescriptorTracker::build(1, true, {overlap(0, 1), overlap(1, 0)}, parameters);
    RecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    tracker->connectDebugAPI(&api);
    const PredictFunction predict = run.prediction();
    std::set<int> previousOutput;
    std::size_t culled = 0, screened = 0;
    for (int k = 0; k < 6; ++k) {
        run.render(k);
        Output output;
        odometry::FrameVisualization visualization;
        tracker->track(run.frames, predict, 0.1 * k, k, output, &visualization);
        // Exactly one list per step, published even when there is nothing to continue.
        ASSERT_EQ(hooks.lists.size(), std::size_t(k + 1));
        ASSERT_LE(output.features.size(), 60u);
        std::set<int> ids;
        for (const Feature &f : output.features) ids.insert(f.id);
        for (const Feature &f : hooks.lists.back()) {
            // Status 8 marks a culled track. It must be set in both slots and the id must be
            // absent from the output, whereas a published track with status 1 must be there. Other
            // states are left unchecked.
            if (f.status[0] == 8) {
                EXPECT_EQ(f.status[1], 8);
                EXPECT_EQ(ids.count(f.id), 0u);
                ++culled;
            } else if (f.status[0] == 1) {
                EXPECT_EQ(ids.count(f.id), 1u);
            }
        }
        // Only tracks output in the previous step reach RANSAC, each beside its
        // record of that step.
        ASSERT_EQ(visualization.flowFrom.size(), visualization.flowTo.size());
        // Entry i of both lists must be the same track, with flowFrom holding its record from step
        // k - 1. The look-up in previousOutput proves that a track culled in one step is not
        // screened in the next.
        for (std::size_t i = 0; i < visualization.flowTo.size(); ++i) {
            const Feature &f = visualization.flowTo[i];
            EXPECT_GE(f.age, 2u);
            EXPECT_EQ(visualization.flowFrom[i].id, f.id);
            EXPECT_EQ(visualization.flowFrom[i].frameNumber, k - 1);
            EXPECT_EQ(previousOutput.count(f.id), 1u) << f.id;
            ++screened;
        }
        if (k == 0) {
            EXPECT_TRUE(visualization.flowTo.empty());
        }
        previousOutput = ids;
    }
    // Both totals must be large, since the checks in the loops pass trivially when nothing is
    // culled or screened.
    EXPECT_GT(culled, 100u);
    EXPECT_GT(screened, 100u);
}

TEST(DescriptorTracker, PredictionsOfCamerasBeyondTheTrackerFramesAreNotRecorded) {
    // The only tracker frame is camera 1: the per-frame prediction maps have
    // one entry and camera 1's predictions have no place there.
    odometry::Parameters parameters;
    parameters.tracker.flowVisualizationMode = 1;
    StereoRun run;
    run.render(0);
    std::vector<Frame *> one{run.frames[1]};
    auto tracker = DescriptorTracker::build(1, true, {}, parameters);
    // Two steps are needed: the first only starts tracks, and a prediction over time exists from
    // the second on.
    for (int k = 0; k < 2; ++k) {
        Output output;
        odometry::FrameVisualization visualization;
        tracker->track(one, PredictFunction(), 0.1 * k, k, output, &visualization);
        EXPECT_FALSE(output.features.empty());
        ASSERT_EQ(visualization.flowPredictions.size(), 1u);
        EXPECT_TRUE(visualization.flowPredictions[0].empty());
    }
    // Camera 0 as the only frame records its temporal predictions.
    std::vector<Frame *> zero{run.frames[0]};
    // A new tracker, so that no tracks of camera 1 carry over.
    tracker = DescriptorTracker::build(1, true, {}, parameters);
    odometry::FrameVisualization visualization;
    for (int k = 0; k < 2; ++k) {
        Output output;
        tracker->track(zero, PredictFunction(), 0.1 * k, k, output, &visualization);
    }
    // Counterpart to the check above: with camera 0 the map does fill, so it stayed empty there
    // because of the camera index and not because nothing was predicted.
    EXPECT_FALSE(visualization.flowPredictions[0].empty());
}

// Tries the values directly beside the valid kinds 1 and 2. EXPECT_DEATH runs the call in a child
// process and matches the text against its error output, so the test process itself survives.
TEST(DescriptorTrackerDeathTest, UnknownKindIsFatal) {
    odometry::Parameters parameters;
    EXPECT_DEATH(DescriptorTracker::build(0, true, {}, parameters), "Unknown FrameDescriptorKind.");
    EXPECT_DEATH(DescriptorTracker::build(3, true, {}, parameters), "Unknown FrameDescriptorKind.");
}

}  // namespace
}  // namespace tracker
