/*
 * Runs the multi-camera tracker on rendered images of a rig moving through a synthetic room and
 * checks the results against ground truth. A fixture renders one frame set per step and keeps the
 * truth of the last two, so points can be carried between cameras. A long run follows three
 * trackers for accuracy and repeatability, while shorter tests use two cameras and two sets for
 * statuses, masks, partial matching and failing input. Steps must be rendered in order from 0,
 * since the overlap rectangles are estimated at step 0 and the truth advances with each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

/// Cameras on a horizontal arc, camera k looking along yaw k * step, each
/// 5 cm out along its viewing direction.
synthetic::Rig arcRig(std::shared_ptr<const Camera> camera, int n, double stepDegrees) {
    synthetic::Rig rig;
    for (int k = 0; k < n; ++k) {
        const double yaw = k * stepDegrees * M_PI / 180.0;
        Eigen::Matrix4d yawInverse = Eigen::Matrix4d::Identity();
        // For a rotation the transpose is the inverse, so this turns a direction at the camera's
        // yaw back to straight ahead, and the one forward mounting below then fits each camera.
        // With a 30 degree step camera 2 sits at 60 degrees.
        yawInverse.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix().transpose();
        synthetic::RigCamera c;
        c.camera = camera;
        c.imuToCamera = synthetic::Rig::forwardImuToCamera(Eigen::Vector3d(0.05, 0, 0)) * yawInverse;
        rig.cameras.push_back(c);
    }
    return rig;
}

/// A rendered sequence of a rig moving through the room, one frame set per
/// step with a bitmap per camera, and the ground truth of the current and the
/// previous set.
struct RenderedRig {
    RenderedRig(synthetic::Rig rigIn, std::uint64_t motionSeed)
        : rig(std::move(rigIn)), motion(synthetic::Trajectory::handheld(motionSeed)) {
        for (const synthetic::RigCamera &c : rig.cameras) {
            renderers.push_back(std::make_unique<synthetic::Renderer>(scene(), c.camera));
            truth.cameras.push_back(c.camera);
        }
        // View 1 is the current set and view 0 the previous one. Both need one entry per camera
        // before they are reached by index.
        truth.views[0].resize(rig.cameras.size());
        truth.views[1].resize(rig.cameras.size());
        // next copies the rendered depth into the truth, so the renderer has to produce it.
        options.depth = true;
        config = FrameSetConfig::create();
    }

    static const synthetic::Scene &scene() {
        static const synthetic::Scene room = synthetic::Scene::room();
        return room;
    }

    /// Renders step k (30 fps) into a new frame set and makes the previous
    /// truth the one of step k - 1.
    std::shared_ptr<FrameSet> next(int k) {
        // Has to come before the loop, which overwrites view 1; otherwise the previous step's
        // truth would be lost.
        truth.advance();
        const double t = k / 30.0;
        auto set = std::make_shared<FrameSet>();
        test::prepareRigFrames(*set, rig);
        for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
            renderers[c]->render(rig.poseAt(motion, int(c), t), rig.renderOptions(int(c), options), result);
            // result is reused for the next camera, so the depth is copied; assigning the matrix
            // would only share its pixels.
            result.depth.copyTo(truth.views[1][c].depth);
            truth.views[1][c].cameraToWorld = rig.cameraToWorld(motion.at(t), int(c));
            set->frames[c]->bitmap = synthetic::toBitmap(result.image);
        }
        test::configureRigSet(*set, rig, parameters, config);
        set->frameNumber = k;
        // Estimated once, at step 0. Trackers and inputs hold a pointer to this vector, so later
        // steps leave it as it is.
        if (overlaps.empty() && k == 0) {
            std::vector<Frame *> frames;
            set->getTrackerFrames(frames);
            std::vector<FrameSet::OverlappingPair> pairs;
            FrameSet::findOverlappingPairs(frames, pairs);
            for (const auto &p : pairs) overlaps.push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
        }
        return set;
    }

    synthetic::Rig rig;
    synthetic::Trajectory motion;
    std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
    test::GroundTruthPrediction truth;
    odometry::Parameters parameters;
    std::shared_ptr<FrameSetConfig> config;
    std::vector<OverlapRect> overlaps;
    synthetic::RenderOptions options;
    synthetic::RenderResult result;
};

// Same half-open test as the tracker's own: a point at x0 counts as inside, one at x1 does not.
bool inside(const OverlapRect &r, const Feature::Point &p) {
    return p.x >= r.x0 && p.x < r.x1 && p.y >= r.y0 && p.y < r.y1;
}

/// One tracker with its own tracks, as the frame loop would keep them.
struct Session {
    std::unique_ptr<TrackerMulti> tracker;
    std::vector<Feature> tracks, before, candidates;
    int nextId = 1;

    void step(const Tracker::Input &input, FrameSet *previous, int k) {
        if (previous) {
            // track rewrites the list in place but still needs the earlier second statuses, so it
            // gets them from this copy, which has the same order.
            before = tracks;
            for (Feature &f : tracks) f.frameNumber = k;
            tracker->track(input, *previous, before, tracks, nullptr);
        }
        tracker->detect(input, tracks, candidates, 10, nullptr);
        tracker->matchCandidates(input, candidates, 0, candidates.size());
    }
    void adopt(int k) { test::adoptCandidates(tracks, candidates, nextId, 200, k); }
};

TEST(TrackerMulti, RenderedThreeCameraRig) {
    // Three 320 x 240 cameras 30 degrees apart (67 degree field of view) over
    // 200 frame sets with the true motion as prediction. Wider lenses make the
    // views of one surface differ in scale by up to 1.9 times at the image
    // edges, which a window flow follows less precisely.
    constexpr int kFrames = 200;
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(320, 240, 240), 320, 240);
    RenderedRig world(arcRig(camera, 3, 30.0), 11);
    const PredictFunction predict = world.truth.function();
    std::vector<OverlapRect> noOverlaps;

    // Two sessions with the same seed must agree exactly; a third with
    // another seed orders its candidates differently.
    odometry::Parameters otherSeed = world.parameters;
    otherSeed.odometry.randomSeed = 77;
    // Declared after world and otherSeed, so the trackers, which refer to the parameters and
    // overlaps of those two, are destroyed first.
    Session sessions[3];
    std::shared_ptr<FrameSet> previous;
    int newCorners = 0, cornersInMask = 0, secondObservations = 0, outsideRect = 0, accurate = 0, known = 0;
    int candidateOrderDiffers = 0;
    for (int k = 0; k < kFrames; ++k) {
        std::shared_ptr<FrameSet> set = world.next(k);
        if (k == 0) {
            ASSERT_GE(world.overlaps.size(), 4u);  // 0-1 and 1-2 (and 0-2), both directions
            for (int s = 0; s < 3; ++s) {
                // Both branches are variables of the same type, so the conditional yields a
                // reference to one of them. A temporary copy would be gone after this statement
                // while the tracker still referred to it.
                sessions[s].tracker = TrackerMulti::build(*set, &world.overlaps, s == 2 ? otherSeed : world.parameters);
            }
        }
        Tracker::Input input;
        input.frames = set;
        input.overlaps = &world.overlaps;
        input.predict = &predict;
        for (Session &s : sessions) s.step(input, previous.get(), k);

        for (const Feature &c : sessions[0].candidates) {
            ++newCorners;
            for (const OverlapRect &r : world.overlaps) {
                // Overlaps with a lower-index camera are masked in the higher one.
                if (r.otherFrameIndex == std::uint64_t(c.cameraIndex[0]) && r.frameIndex < r.otherFrameIndex &&
                    inside(r, c.point[0])) {
                    ++cornersInMask;
                }
            }
        }
        for (const auto *list : {&sessions[0].tracks, &sessions[0].candidates}) {
            for (const Feature &f : *list) {
                if (!isGoodStatus(f.status[0]) || !isGoodStatus(f.status[1])) continue;
                ++secondObservations;
                // Looks for the entry whose rectangle lies in the primary camera's image: for a
                // point of camera 0 matched in camera 1 that is {1, 0, ...}.
                const auto r = std::find_if(world.overlaps.begin(), world.overlaps.end(), [&](const OverlapRect &o) {
                    return o.frameIndex == std::uint64_t(f.cameraIndex[1]) &&
                           o.otherFrameIndex == std::uint64_t(f.cameraIndex[0]);
                });
                ASSERT_NE(r, world.overlaps.end());
                outsideRect += !inside(*r, f.point[0]);
                Feature::Point q;
                // Both view numbers are 1, so the point goes across cameras within the current
                // set. Points the truth cannot carry over are left out of the accuracy share.
                if (!world.truth.transfer(1, f.cameraIndex[0], 1, f.cameraIndex[1], f.point[0], q)) continue;
                ++known;
                accurate += std::hypot(q.x - f.point[1].x, q.y - f.point[1].y) < 1.0f;
            }
        }
        // Same seed, same ids and orders.
        ASSERT_EQ(sessions[0].tracks.size(), sessions[1].tracks.size());
        for (std::size_t i = 0; i < sessions[0].tracks.size(); ++i) {
            const Feature &a = sessions[0].tracks[i], &b = sessions[1].tracks[i];
            ASSERT_EQ(a.id, b.id);
            ASSERT_EQ(a.status[1], b.status[1]);
            ASSERT_EQ(a.point[0].x, b.point[0].x);
        }
        ASSERT_EQ(sessions[0].candidates.size(), sessions[1].candidates.size());
        for (std::size_t i = 0; i < sessions[0].candidates.size(); ++i) {
            ASSERT_EQ(sessions[0].candidates[i].point[0].x, sessions[1].candidates[i].point[0].x);
        }
        // Lists of unequal length would differ for reasons other than order, so they are passed
        // over. One differing position is enough to count the set once.
        if (sessions[0].candidates.size() > 1 && sessions[0].candidates.size() == sessions[2].candidates.size()) {
            for (std::size_t i = 0; i < sessions[0].candidates.size(); ++i) {
                if (sessions[0].candidates[i].point[0].x != sessions[2].candidates[i].point[0].x) {
                    ++candidateOrderDiffers;
                    break;
                }
            }
        }
        for (Session &s : sessions) s.adopt(k);
        previous = set;
    }
    EXPECT_GT(newCorners, 1000);
    EXPECT_EQ(cornersInMask, 0);
    ASSERT_GT(secondObservations, 2000);
    EXPECT_EQ(outsideRect, 0);
    std::printf("second observations %d, known %d, within 1 px %d (%.4f)\n", secondObservations, known, accurate,
                double(accurate) / double(known));
    // The share follows which tracks the flow happens to keep (a chaotic
    // figure): OpenCV's flow gave 0.951, and with its results moved by up to
    // 1e-4 px (six ways) 0.945 to 0.950; the tracker's own flow 0.949 to
    // 0.950, moved the same six ways 0.945 to 0.950. Held just under that.
    EXPECT_GE(accurate, 0.94 * known) << accurate << " of " << known;
    // Guards the share above, which would say little if the truth were unknown for many points.
    // With 2500 second observations more than 2000 must be known.
    EXPECT_GT(known, 0.8 * secondObservations);
    EXPECT_GT(candidateOrderDiffers, 0);
}

/// Two cameras 30 degrees apart and two rendered steps, for the status rules.
struct TwoCameras {
    TwoCameras() : world(arcRig(synthetic::makeCamera(synthetic::pinholeIntrinsics(320, 240, 240), 320, 240), 2, 30.0),
                         4) {
        // The order matters: after the second call the truth's view 0 belongs to first and view 1
        // to second, which the transfer calls in the tests rely on.
        first = world.next(0);
        second = world.next(1);
        predict = world.truth.function();
        input.frames = second;
        // These point at members of this same object, so it must not be copied or moved while
        // input is in use.
        input.overlaps = &world.overlaps;
        input.predict = &predict;
        for (const OverlapRect &r : world.overlaps) {
            // This is the entry used for matching from camera 0 to camera 1; its rectangle lies in
            // camera 0's image.
            if (r.frameIndex == 1 && r.otherFrameIndex == 0) rect = r;
        }
    }

    /// A camera-0 track of the first set at a true corner position (inside or
    /// outside the overlap of camera 1), carried into the second set.
    std::vector<Feature> trackOne(bool insideOverlap, int status1Before, const odometry::Parameters &parameters) {
        auto tracker = TrackerMulti::build(*first, &world.overlaps, parameters);
        Tracker::Input firstInput = input;
        firstInput.frames = first;
        std::vector<Feature> candidates;
        tracker->detect(firstInput, {}, candidates, 10, nullptr);
        const auto pick = std::find_if(candidates.begin(), candidates.end(), [&](const Feature &c) {
            Feature::Point q;
            // Clear of the rectangle's edges by 20 px, on either side.
            const bool clear = insideOverlap ? c.point[0].x > rect.x0 + 20 && c.point[0].x < rect.x1 - 20
                                             : c.point[0].x < rect.x0 - 20 || c.point[0].x >= rect.x1 + 20;
            // Source and target view are the same and q is dropped: the call only tells whether
            // the truth knows the point.
            return c.cameraIndex[0] == 0 && inside(rect, c.point[0]) == insideOverlap && clear &&
                   world.truth.transfer(0, 0, 0, 0, c.point[0], q);
        });
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and an empty list returned, which the caller's size check then catches.
        EXPECT_NE(pick, candidates.end());
        if (pick == candidates.end()) return {};
        Feature f = *pick;
        f.id = 5;
        f.status[1] = status1Before;
        f.cameraIndex[1] = isGoodStatus(status1Before) ? 1 : -1;
        std::vector<Feature> before = {f}, tracks = before;
        tracker->track(input, *first, before, tracks, nullptr);
        return tracks;
    }

    RenderedRig world;
    std::shared_ptr<FrameSet> first, second;
    PredictFunction predict;
    Tracker::Input input;
    OverlapRect rect;
};

TEST(TrackerMulti, OverlapStatusRules) {
    // Statuses are given as plain numbers: 1 is TRACKED, 2 RECOVERED, 3 LOST and 6 INVALID_PIXEL.
    // In the second case the match succeeds, but the previous record had a good primary and no
    // good second, so 1 becomes 3, or 2 once both switches are on. Outside the rectangle the match
    // is set to 6, which that rule does not touch; with mono off the 6 is copied to the primary as
    // well. camera1 is 1 throughout because the target camera is written even when matching fails.
    struct Case {
        const char *what;
        bool insideOverlap;
        int before1;
        bool allowMono, mixed, recovery;
        int status0, status1, camera1;
    } cases[] = {
        {"stereo track stays 1/1", true, 1, true, false, false, 1, 1, 1},
        {"no good second observation before: 3", true, 0, true, false, false, 1, 3, 1},
        {"both recovery switches: 2", true, 0, true, true, true, 1, 2, 1},
        {"outside the rectangle: 6, primary kept", false, 0, true, false, false, 1, 6, 1},
        {"outside the rectangle, mono off: 6/6", false, 0, false, false, false, 6, 6, 1},
    };
    TwoCameras f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps switches from carrying over. It lives until trackOne has
        // finished with its tracker, which refers to it.
        odometry::Parameters parameters = f.world.parameters;
        parameters.tracker.allowMonoTracks = c.allowMono;
        parameters.tracker.mixedStereoTracks = c.mixed;
        parameters.tracker.stereoTrackRecovery = c.recovery;
        const std::vector<Feature> out = f.trackOne(c.insideOverlap, c.before1, parameters);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, 5);
        EXPECT_EQ(out[0].status[0], c.status0);
        EXPECT_EQ(out[0].status[1], c.status1);
        EXPECT_EQ(out[0].cameraIndex[0], 0);
        EXPECT_EQ(out[0].cameraIndex[1], c.camera1);
        // Position is checked for good matches only: the flowed point should land within 1 px, per
        // axis, of where the truth puts it in camera 1 of the same set.
        if (isGoodStatus(out[0].status[1])) {
            Feature::Point q;
            ASSERT_TRUE(f.world.truth.transfer(1, 0, 1, 1, out[0].point[0], q));
            EXPECT_NEAR(out[0].point[1].x, q.x, 1.0);
            EXPECT_NEAR(out[0].point[1].y, q.y, 1.0);
        }
    }
}

TEST(TrackerMulti, CandidatesInTheOverlapGetASecondObservation) {
    TwoCameras f;
    f.world.parameters.tracker.storeDetectionMasks = true;
    auto tracker = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
    std::vector<Feature> candidates;
    odometry::FrameVisualization visualization;
    tracker->detect(f.input, {}, candidates, 10, &visualization);
    for (const Feature &c : candidates) {
        EXPECT_EQ(c.cameraIndex[1], -1);  // unmatched until asked
        EXPECT_EQ(c.status[1], NONE);
    }
    tracker->matchCandidates(f.input, candidates, 0, candidates.size());
    int matched = 0, inRect = 0;
    std::map<int, int> statuses;
    for (const Feature &c : candidates) {
        EXPECT_EQ(c.id, -1);
        EXPECT_EQ(c.reservedIndex[0], -1);
        if (c.cameraIndex[0] == 0 && inside(f.rect, c.point[0])) ++inRect;
        // Matching runs from the lower camera index to the higher, so in this rig nothing is
        // matched out of camera 1 and its candidates keep what detect wrote.
        if (c.cameraIndex[0] == 1) {
            EXPECT_EQ(c.cameraIndex[1], -1);  // camera 1 has no lower-index target
            EXPECT_EQ(c.status[1], 0);
        }
        if (c.cameraIndex[0] == 0 && inside(f.rect, c.point[0])) ++statuses[c.status[1]];
        if (c.status[1] == TRACKED) {
            ++matched;
            EXPECT_EQ(c.cameraIndex[1], 1);
            EXPECT_TRUE(inside(f.rect, c.point[0]));
        }
    }
    EXPECT_GT(inRect, 10);
    EXPECT_GT(matched, 0.8 * inRect) << ::testing::PrintToString(statuses);
    // Camera 1's mask excludes the part camera 0 sees.
    ASSERT_EQ(visualization.detectionMasks.size(), 2u);
    ASSERT_FALSE(visualization.detectionMasks[1].empty());
    EXPECT_LT(cv::countNonZero(visualization.detectionMasks[1]), 320 * 240 / 2);
}

TEST(TrackerMulti, CandidatesMatchedInPartsEqualThemMatchedAtOnce) {
    // The tracker matches only a leading part of the drawn candidates: each
    // candidate's outcome must not depend on which others are matched with it
    // (the drawn order and the overlap order come from the same generator).
    for (const bool allowMono : {true, false}) {
        SCOPED_TRACE(allowMono ? "mono tracks allowed" : "mono tracks not allowed");
        TwoCameras f;
        f.world.parameters.tracker.allowMonoTracks = allowMono;
        // Seeds and calls are equal up to the matching, so both trackers draw the same candidate
        // order and the same overlap order.
        auto whole = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
        auto parts = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
        std::vector<Feature> a, b;
        whole->detect(f.input, {}, a, 10, nullptr);
        parts->detect(f.input, {}, b, 10, nullptr);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 40u);
        whole->matchCandidates(f.input, a, 0, a.size());
        // Gives the ranges [0, 1), [1, 4), [4, 17), [17, 18), [18, 40) and [40, size + 5).
        // Together they cover the list once without a gap and include single-candidate calls, and
        // the last one runs past the end, which matchCandidates clips. The check for more than 40
        // candidates keeps the last range from being empty.
        const std::size_t cuts[] = {0, 1, 4, 17, 18, 40, b.size() + 5};
        for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) parts->matchCandidates(f.input, b, cuts[k], cuts[k + 1]);
        int stereo = 0, failed = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(a[i].point[0].x, b[i].point[0].x);
            EXPECT_EQ(a[i].point[0].y, b[i].point[0].y);
            EXPECT_EQ(a[i].status[0], b[i].status[0]);
            EXPECT_EQ(a[i].status[1], b[i].status[1]);
            EXPECT_EQ(a[i].cameraIndex[1], b[i].cameraIndex[1]);
            EXPECT_EQ(a[i].point[1].x, b[i].point[1].x);
            EXPECT_EQ(a[i].point[1].y, b[i].point[1].y);
            stereo += isGoodStatus(a[i].status[1]) ? 1 : 0;
            // A camera written next to a status that is not good marks a match that was tried and
            // failed; -1 would mean it was not tried.
            failed += a[i].cameraIndex[1] == 1 && !isGoodStatus(a[i].status[1]) ? 1 : 0;
        }
        // Both outcomes occur, so the comparison covers them.
        EXPECT_GT(stereo, 10);
        EXPECT_GT(failed, 0);
    }
}

TEST(TrackerMulti, FailuresAndSingleCamera) {
    TwoCameras f;
    {
        SCOPED_TRACE("flow prediction on without a function: plain flow, as with prediction off");
        std::vector<Feature> tracks(1);
        tracks[0].cameraIndex[0] = 0;
        tracks[0].status[0] = 1;
        tracks[0].point[0] = {100, 100};
        // The pointer to it is not null, yet there is nothing to call, so predictedFlow has to
        // test both the pointer and the function before using them.
        PredictFunction empty;
        std::vector<Feature> withoutFunction, withPredictionOff;
        {
            auto tracker = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
            f.input.predict = &empty;
            EXPECT_NO_THROW(tracker->track(f.input, *f.first, tracks, withoutFunction, nullptr));
            f.input.predict = nullptr;
            std::vector<Feature> withNull;
            EXPECT_NO_THROW(tracker->track(f.input, *f.first, tracks, withNull, nullptr));
        }
        {
            f.world.parameters.tracker.useFlowPrediction = false;
            auto tracker = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
            EXPECT_NO_THROW(tracker->track(f.input, *f.first, tracks, withPredictionOff, nullptr));
            f.world.parameters.tracker.useFlowPrediction = true;
        }
        ASSERT_EQ(withoutFunction.size(), withPredictionOff.size());
        for (std::size_t k = 0; k < withoutFunction.size(); ++k) {
            EXPECT_EQ(withoutFunction[k].status[0], withPredictionOff[k].status[0]);
            EXPECT_EQ(withoutFunction[k].point[0].x, withPredictionOff[k].point[0].x);
            EXPECT_EQ(withoutFunction[k].point[0].y, withPredictionOff[k].point[0].y);
        }
        f.input.predict = &f.predict;
    }
    {
        SCOPED_TRACE("fewer tracker frames than the previous set");
        auto tracker = TrackerMulti::build(*f.first, &f.world.overlaps, f.world.parameters);
        auto smaller = std::make_shared<FrameSet>();
        synthetic::Rig one = f.world.rig;
        one.cameras.resize(1);
        test::prepareRigFrames(*smaller, one);
        smaller->frames[0]->bitmap = f.second->frames[0]->bitmap;
        test::configureRigSet(*smaller, one, f.world.parameters);
        Tracker::Input input = f.input;
        input.frames = smaller;
        std::vector<Feature> tracks;
        // Camera 0 goes through, then the loop asks the current set for index 1, because the
        // previous set still has two frames. The exception is caught by hand since its message is
        // compared as well as its type.
        try {
            tracker->track(input, *f.first, tracks, tracks, nullptr);
            FAIL();
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    {
        SCOPED_TRACE("one camera, no overlaps: flow only, candidates still shuffled");
        // With no entries the masks keep the whole image, the overlap shuffle draws nothing and
        // the generator's numbers go to the candidates alone.
        std::vector<OverlapRect> none;
        auto shuffled = TrackerMulti::build(*f.first, &none, f.world.parameters);
        odometry::Parameters otherSeed = f.world.parameters;
        otherSeed.odometry.randomSeed = 1234;
        auto reshuffled = TrackerMulti::build(*f.first, &none, otherSeed);
        std::vector<Feature> a, b;
        shuffled->detect(f.input, {}, a, 10, nullptr);
        reshuffled->detect(f.input, {}, b, 10, nullptr);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 10u);
        bool differs = false;
        for (std::size_t i = 0; i < a.size(); ++i) differs |= a[i].point[0].x != b[i].point[0].x;
        EXPECT_TRUE(differs);
        for (const Feature &c : a) EXPECT_EQ(c.cameraIndex[1], -1);
        // Both cameras contribute corners in shuffled order, not camera by camera.
        EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), [](const Feature &x, const Feature &y) {
                        return x.cameraIndex[0] < y.cameraIndex[0];
                    }) == false);
    }
}

TEST(TrackerMulti, MaskRectanglesReachingPastTheImageAreClipped) {
    TwoCameras f;
    // A rectangle hanging over every edge of camera 1's image.
    std::vector<OverlapRect> overlaps = {{0, 1, -50.5f, -20.0f, 400.0f, 100.0f}, {1, 0, 0, 0, 320, 240}};
    // Entry {0, 1} has its width cut from 450.5 to 450 and its left edge to -50, so it spans x
    // from -50 to 400 and y from -20 to 100. Clipped to the 320 x 240 image, it clears rows 0 to
    // 99. Entry {1, 0} leaves camera 0's mask alone, as entries with the lower index second are
    // skipped when masks are cleared.
    f.world.parameters.tracker.storeDetectionMasks = true;
    auto tracker = TrackerMulti::build(*f.first, &overlaps, f.world.parameters);
    odometry::FrameVisualization visualization;
    std::vector<Feature> candidates;
    tracker->detect(f.input, {}, candidates, 10, &visualization);
    ASSERT_EQ(visualization.detectionMasks.size(), 2u);
    const cv::Mat &mask = visualization.detectionMasks[1];
    // Looks at rows 0 to 79, well within the 100 cleared ones.
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 320, 80))), 0);
    for (const Feature &c : candidates) {
        if (c.cameraIndex[0] == 1) {
            EXPECT_GE(c.point[0].y, 80.0f);
        }
    }
}

}  // namespace
}  // namespace tracker
