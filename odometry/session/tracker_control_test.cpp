// The tracker control against ground truth: a VIO adapter answering from the
// true poses (and, for some tracks, the true points), rendered stereo frames
// of the room.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include <opencv2/features2d.hpp>

#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "odometry/tracks/vio_adapter_test_support.hpp"
#include "parameters/parameters.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

using tracker::Feature;

using odometry_test::TruthAdapter;

// With a focal length of 400 px, a turn of 0.1 rad moves the image centre by 400 · tan(0.1), about
// 40 px.
std::shared_ptr<const tracker::Camera> vgaCamera() {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
}

/// Pixel of world point X in rig camera c at trajectory state s (double precision).
bool project(const synthetic::Rig &rig, const synthetic::TrajectoryState &s, int c, const Eigen::Vector3d &x,
             Eigen::Vector2d &pixel) {
    return rig.cameras[std::size_t(c)].camera->rayToPixel(rig.cameraToWorld(s, c).inverse() * x, pixel);
}

/// Both coordinates within the rounding of the record's floats plus `tolerance`.
void expectPoint(const Feature::Point &actual, const Eigen::Vector2d &expected, double tolerance) {
    // Slightly more than the spacing of floats relative to their value, so it covers the rounding
    // of a double to a float. At x = 600 it allows 7.2e-5 px.
    const double ulp = 1.2e-7;
    EXPECT_NEAR(actual.x, expected.x(), tolerance + ulp * std::abs(expected.x()));
    EXPECT_NEAR(actual.y, expected.y(), tolerance + ulp * std::abs(expected.y()));
}

// Checks both routes of predictPoints against true geometry: even ids go through their known world
// point, odd ids through the ray of their pixel.
TEST(TrackerControlPrediction, TriangulatedAndUntriangulatedTracks) {
    Parameters parameters;
    const auto camera = vgaCamera();
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
    tracker::FrameSet set;
    tracker::test::prepareRigFrames(set, rig);
    tracker::test::configureRigSet(set, rig, parameters);
    const tracker::Frame *frames[2] = {set.frames[0].get(), set.frames[1].get()};

    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(11);
    // Entry 0 is the previous pose and entry 1 the current one, a thirtieth of a second later; the
    // cases below pick from them by their flags.
    const synthetic::TrajectoryState states[2] = {motion.at(2.0), motion.at(2.0 + 1.0 / 30.0)};
    TruthAdapter adapter;
    adapter.setPoses(states[0], states[1]);

    // Points of camera 0 at the previous pose; even ids are triangulated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(40.0, 600.0), v(40.0, 440.0), depth(0.8, 6.0);
    std::vector<Feature::Point> points;
    std::vector<int> ids;
    std::vector<Eigen::Vector3d> world;
    for (int id = 0; id < 200; ++id) {
        // v drawn before u, in a statement of its own, so that every compiler makes the same points.
        const double pixelV = v(rng);
        const Eigen::Vector2d pixel(u(rng), pixelV);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(pixel, ray));
        // Dividing by ray.z() makes the drawn depth a z coordinate, whereas predictionDepth is
        // applied along the unit ray.
        world.push_back(rig.cameraToWorld(states[0], 0) * Eigen::Vector3d(ray * (depth(rng) / ray.z())));
        // Odd ids stay unknown to the adapter, so predictPoints cannot triangulate them and falls
        // back to the ray.
        if (id % 2 == 0) adapter.points[id] = world.back();
        points.push_back({float(pixel.x()), float(pixel.y())});
        ids.push_back(id);
    }

    struct Case {
        int from, to, fromPrevious, toPrevious;
    };
    // Covers the same camera over time, the other camera over time, the other camera at the same
    // time, and the reverse direction at the previous pose. The last case reads camera 0 pixels as
    // pixels of camera 1: even ids ignore the pixel, and odd ids take the ray that this pixel has
    // in camera 1.
    const Case cases[] = {{0, 0, 1, 0}, {0, 1, 1, 0}, {0, 1, 0, 0}, {1, 0, 1, 1}};
    const double predictionDepth = parameters.tracker.predictionDepth;
    std::vector<Feature::Point> predicted;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "camera " << c.from << (c.fromPrevious ? " previous" : " current")
                                        << " to camera " << c.to << (c.toPrevious ? " previous" : " current"));
        TrackerControl::predictPoints(adapter, parameters, points, ids, frames[c.from], frames[c.to], c.fromPrevious,
                                      c.toPrevious, predicted);
        ASSERT_EQ(predicted.size(), points.size());
        const synthetic::TrajectoryState &source = states[c.fromPrevious ? 0 : 1];
        const synthetic::TrajectoryState &target = states[c.toPrevious ? 0 : 1];
        int checked = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector3d x = world[i];
            if (ids[i] % 2 != 0) {
                // The ray through the input pixel at predictionDepth from the source camera.
                Eigen::Vector3d ray;
                ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray));
                x = rig.cameraToWorld(source, c.from) * Eigen::Vector3d(ray * predictionDepth);
            }
            Eigen::Vector2d expected;
            // A point that does not project into the target keeps its input pixel, so there is no
            // true position to compare with.
            if (!project(rig, target, c.to, x, expected)) continue;
            // For odd ids the expectation starts from the same float pixel the function received,
            // so only arithmetic rounding separates the two and the bound can be tighter.
            expectPoint(predicted[i], expected, ids[i] % 2 == 0 ? 1e-3 : 1e-6);
            ++checked;
        }
        // Keeps the case from passing with nearly all of its 200 points skipped.
        EXPECT_GT(checked, 150);
    }
}

// Each of the three points leaves predictPoints another way: a world point that does not project,
// a pixel that gives no ray, and a ray that succeeds.
TEST(TrackerControlPrediction, UnpredictablePointsKeepTheirInput) {
    Parameters parameters;
    const auto camera = vgaCamera();
    const synthetic::Rig rig = synthetic::Rig::mono(camera);
    tracker::FrameSet set;
    tracker::test::prepareRigFrames(set, rig);
    tracker::test::configureRigSet(set, rig, parameters);
    const synthetic::TrajectoryState state = synthetic::Trajectory::standstill().at(0.0);
    TruthAdapter adapter;
    // Equal previous and current poses make the successful prediction land on its own input pixel.
    adapter.setPoses(state, state);
    // Track 1: a known point behind the camera; track 2: a pixel without a ray.
    adapter.points[1] = rig.cameraToWorld(state, 0) * Eigen::Vector3d(0.0, 0.0, -2.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Feature::Point> points = {{100.0f, 200.0f}, {nan, 50.0f}, {320.0f, 240.0f}};
    const std::vector<int> ids = {1, 2, 3};
    // The stale entry shows that the output list is replaced: three points must come back, not
    // four.
    std::vector<Feature::Point> predicted = {{7.0f, 7.0f}};
    TrackerControl::predictPoints(adapter, parameters, points, ids, set.frames[0].get(), set.frames[0].get(), 1, 0,
                                  predicted);
    ASSERT_EQ(predicted.size(), 3u);
    // Track 1 has a usable pixel, but its world point is known, so the ray is not tried as a
    // second choice and the input comes back exactly.
    EXPECT_EQ(predicted[0].x, 100.0f);
    EXPECT_EQ(predicted[0].y, 200.0f);
    EXPECT_TRUE(std::isnan(predicted[1].x));
    EXPECT_EQ(predicted[1].y, 50.0f);
    // Still camera: the ray comes back to its own pixel.
    EXPECT_NEAR(predicted[2].x, 320.0f, 1e-4);
    EXPECT_NEAR(predicted[2].y, 240.0f, 1e-4);
}

TEST(TrackerControlStationarity, VisualStationarityRule) {
    const Parameters parameters;  // 0.2°, 0.15 of 200 tracks, 90 % still
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.6f, 0.6f);
    // Ids go up in steps of two, so lists starting at 0 and at 1 share no id: 40 rays give 0 to 78
    // and 1 to 79. They also ascend, as the merge in visualStationarity requires.
    auto rays = [&](int count, int firstId) {
        TrackerControl::RayList list;
        for (int i = 0; i < count; ++i) {
            // y drawn before x, in a statement of its own, so that every compiler makes the same rays.
            const float y = u(rng);
            list.push_back({firstId + 2 * i, Eigen::Vector3f(u(rng), y, 1.0f).normalized()});
        }
        return list;
    };
    // The first movedCount rays turn by 0.01 rad, about 0.57 degrees and well over the limit; the
    // others turn by the given angle. A ray near the rotation axis turns by less than the full
    // angle. With y at most 0.6 against z = 1 the factor is at least 0.857, so a turn of 0.3
    // degrees still moves each ray by about 0.257, above 0.2.
    auto turned = [](TrackerControl::RayList list, double degrees, int movedCount) {
        const Eigen::Matrix3f r =
            Eigen::AngleAxisf(float(degrees * M_PI / 180.0), Eigen::Vector3f::UnitY()).toRotationMatrix();
        const Eigen::Matrix3f far = Eigen::AngleAxisf(0.01f, Eigen::Vector3f::UnitX()).toRotationMatrix();
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i].ray = (std::int64_t(i) < movedCount ? far : r) * list[i].ray;
        }
        return list;
    };
    // The list sizes lie on both sides of the required 0.15 · 200 = 30 matches; 40 leaves room to
    // test the still share.
    const TrackerControl::RayList forty = rays(40, 0);
    const TrackerControl::RayList twentyNine = rays(29, 0);
    const TrackerControl::RayList thirtyOne = rays(31, 0);
    using Lists = std::vector<TrackerControl::RayList>;
    struct Case {
        const char *name;
        Lists reference, current;
        bool still;
    };
    // The still share needs 0.9 of the matches: 36 of 40 reaches it exactly, while 35 of 40 gives
    // 0.875. Lists are compared camera by camera, so equal ids under different cameras give no
    // match, but 29 matches in each of two cameras add up to 58 and pass. In the last case the
    // current side has one camera more than the reference, and its 100 rays are left out.
    const Case cases[] = {
        {"empty reference", {}, {forty}, false},
        {"no matched ids", {forty}, {rays(40, 1)}, false},
        {"29 matched, unmoved", {twentyNine}, {twentyNine}, false},
        {"31 matched, unmoved", {thirtyOne}, {thirtyOne}, true},
        {"40 turned by 0.1°", {forty}, {turned(forty, 0.1, 0)}, true},
        {"40 turned by 0.3°", {forty}, {turned(forty, 0.3, 0)}, false},
        {"36 of 40 unmoved", {forty}, {turned(forty, 0.0, 4)}, true},
        {"35 of 40 unmoved", {forty}, {turned(forty, 0.0, 5)}, false},
        {"ids match within their camera only", {forty, {}}, {{}, forty}, false},
        {"matches add up over cameras", {twentyNine, twentyNine}, {twentyNine, twentyNine}, true},
        {"unmatched current rays do not count", {forty}, {forty, rays(100, 1000)}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrackerControl::visualStationarity(c.reference, c.current, parameters), c.still);
    }
}

/// Renders a stereo sequence of the room along a trajectory at 30 frames per
/// second as frame sets with bitmaps on their frames.
struct RenderedRun {
    RenderedRun(const synthetic::Trajectory &motion, const Parameters &parameters, double noise)
        : motion(motion), parameters(parameters), camera(vgaCamera()), rig(synthetic::Rig::stereo(camera, camera, 0.1)),
          renderers{{scene, camera}, {scene, camera}} {
        options.noiseStd = noise;
    }

    // The time comes from the frame number rather than a running sum, so rounding does not build
    // up. Calls with the same k render the same images.
    std::shared_ptr<tracker::FrameSet> frameSet(int k) {
        const double t = k / 30.0;
        auto set = std::make_shared<tracker::FrameSet>();
        tracker::test::prepareRigFrames(*set, rig);
        for (int c = 0; c < 2; ++c) {
            // Each image gets its own seed: 1 and 2 for frame 0, 3 and 4 for frame 1. The noise
            // changes from frame to frame but repeats from run to run.
            options.noiseSeed = std::uint64_t(2 * k + c + 1);
            renderers[c].render(rig.poseAt(motion, c, t), rig.renderOptions(c, options), result);
            set->frames[std::size_t(c)]->bitmap = synthetic::toBitmap(result.image);
        }
        tracker::test::configureRigSet(*set, rig, parameters, config);
        set->time = t;
        set->frameNumber = k;
        return set;
    }

    // Both are held by reference, so the trajectory and the parameters must outlive the run.
    const synthetic::Trajectory &motion;
    const Parameters &parameters;
    // Members are initialized in the order they are declared, so the scene and the camera have to
    // stay above the rig and the renderers built from them.
    const synthetic::Scene scene = synthetic::Scene::room();
    std::shared_ptr<const tracker::Camera> camera;
    synthetic::Rig rig;
    synthetic::Renderer renderers[2];
    synthetic::RenderOptions options;
    synthetic::RenderResult result;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
};

// The twelve frames span 11/30, about 0.37 s. The test passes only if
// visualStationarityMinDuration fits between the frame with the first tracks and the last frame.
TEST(TrackerControlRendered, StillNoisyCameraBecomesStationaryLong) {
    const Parameters parameters;
    const synthetic::Trajectory still = synthetic::Trajectory::standstill();
    RenderedRun run(still, parameters, 2.0);
    auto control = TrackerControl::build(parameters);
    TruthAdapter adapter;
    // Set once, since the pose is the same for all frames.
    adapter.setPoses(still.at(0.0), still.at(0.0));
    TrackerControl::Output out;
    // Mirrors the control's own time of the last moving frame, so the expected flag can be worked
    // out independently for each frame.
    double referenceTime = 0.0;
    bool reachedLong = false;
    bool hadTracks = false;
    for (int k = 0; k < 12; ++k) {
        const auto set = run.frameSet(k);
        // apply appends to the features of the visualization, so the counts below agree only when
        // each set brings a fresh one.
        set->visualization = std::make_unique<FrameVisualization>();
        control->apply(adapter, set, out);
        ASSERT_TRUE(set->visualization->overlaps);
        EXPECT_EQ(set->visualization->features.size(), out.features.size());
        SCOPED_TRACE(testing::Message() << "frame " << k << ", " << out.features.size() << " tracks");
        if (k == 0) {
            // The tracker only keeps its first frame set: no tracks, nothing to compare.
            EXPECT_TRUE(out.moving);
            EXPECT_FALSE(out.stationaryLong);
            EXPECT_EQ(out.frameInterval, 0.0);
        } else {
            EXPECT_NEAR(out.frameInterval, 1.0 / 30.0, 1e-12);
        }
        // The first tracks meet an empty reference; from then on the camera is still.
        EXPECT_EQ(out.moving, !hadTracks);
        // Updated after the check, because the frame that brings the first tracks still meets
        // empty reference lists and counts as moving.
        hadTracks = hadTracks || !out.features.empty();
        if (out.moving) referenceTime = set->time;
        const bool expectLong = set->time - referenceTime >= double(parameters.odometry.visualStationarityMinDuration);
        EXPECT_EQ(out.stationaryLong, expectLong);
        reachedLong = reachedLong || out.stationaryLong;
    }
    EXPECT_TRUE(reachedLong);
}

// Since each frame counts as moving, its rays become the next reference, and each comparison sees
// one step of 0.3 degrees against the limit of 0.2.
TEST(TrackerControlRendered, SlowTurnOf03DegreesPerFrameStaysMoving) {
    const Parameters parameters;
    const double rate = 0.3 * M_PI / 180.0 * 30.0;  // rad/s
    const synthetic::Trajectory turn(
        {synthetic::Curve::constant(0.0), synthetic::Curve::constant(0.0), synthetic::Curve::constant(1.5)},
        {synthetic::Curve::sinusoids(0.0, rate, {}), synthetic::Curve::constant(0.0), synthetic::Curve::constant(0.0)});
    RenderedRun run(turn, parameters, 2.0);
    auto control = TrackerControl::build(parameters);
    TruthAdapter adapter;
    TrackerControl::Output out;
    std::size_t tracks = 0;
    for (int k = 0; k < 10; ++k) {
        // For frame 0 the previous pose is taken at a negative time, one frame before the start.
        adapter.setPoses(turn.at((k - 1) / 30.0), turn.at(k / 30.0));
        control->apply(adapter, run.frameSet(k), out);
        EXPECT_TRUE(out.moving) << "frame " << k;
        EXPECT_FALSE(out.stationaryLong) << "frame " << k;
        tracks = std::max(tracks, out.features.size());
    }
    // Without matches the control also reports moving, so the flags alone prove little; this shows
    // that there were tracks to compare.
    EXPECT_GT(tracks, 100u);
}

/// Share of camera-0 tracks of the previous frame, still in view, that the
/// tracker keeps within 1 px of their true position.
struct FastTurnResult {
    std::size_t inView = 0, kept = 0;
    // An empty sample gives 0 instead of a division by zero, so it fails a lower bound on the
    // share.
    double share() const { return inView ? double(kept) / double(inView) : 0.0; }
};

// Follows camera-0 tracks through a fast turn and compares each with where the pure rotation puts
// it. With prediction false the adapter gets the same pose twice, so the predicted motion is nil
// while the images still turn.
FastTurnResult runFastTurn(bool prediction) {
    const Parameters parameters;
    // About 40 px per frame at the image centre (f = 400 px).
    const double rate = 0.1 * 30.0;
    const synthetic::Trajectory turn(
        {synthetic::Curve::constant(0.0), synthetic::Curve::constant(0.0), synthetic::Curve::constant(1.5)},
        {synthetic::Curve::sinusoids(0.3, rate, {}), synthetic::Curve::constant(0.0), synthetic::Curve::constant(0.0)});
    RenderedRun run(turn, parameters, 1.0);
    auto control = TrackerControl::build(parameters);
    TruthAdapter adapter;
    TrackerControl::Output out;
    std::map<int, Feature::Point> previous;
    FastTurnResult result;
    const int margin = 12;
    for (int k = 0; k < 14; ++k) {
        const synthetic::TrajectoryState now = turn.at(k / 30.0), before = turn.at((k - 1) / 30.0);
        // Without prediction the filter seems not to move.
        adapter.setPoses(prediction ? before : now, now);
        control->apply(adapter, run.frameSet(k), out);
        std::map<int, Feature::Point> current;
        // Only good observations whose first slot belongs to camera 0 are kept, since the truth
        // below is worked out for that camera.
        for (const Feature &f : out.features) {
            if (f.cameraIndex[0] == 0 && tracker::isGoodStatus(f.status[0])) current[f.id] = f.point[0];
        }
        // Frames 0 to 2 only fill the previous map; the eleven frames 3 to 13 are measured.
        if (k >= 3) {
            // The camera turns about its own centre: the truth needs no depth.
            const Eigen::Matrix3d beforeToNow =
                (run.rig.cameraToWorld(now, 0).inverse() * run.rig.cameraToWorld(before, 0)).rotation.toRotationMatrix();
            for (const auto &[id, p] : previous) {
                Eigen::Vector3d ray;
                Eigen::Vector2d truth;
                if (!run.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray) ||
                    !run.camera->rayToPixel(beforeToNow * ray, truth)) {
                    continue;
                }
                // Leaves out tracks whose true position is within 12 px of the image border, so a
                // track that leaves the view does not count as lost.
                if (truth.x() < margin || truth.y() < margin || truth.x() > 640 - margin || truth.y() > 480 - margin) {
                    continue;
                }
                ++result.inView;
                // A lost track has already been counted in inView, so it lowers the share just as
                // a misplaced one does.
                const auto it = current.find(id);
                if (it != current.end() && std::hypot(it->second.x - truth.x(), it->second.y - truth.y()) <= 1.0) {
                    ++result.kept;
                }
            }
        }
        // Runs on the unmeasured frames too, so frame 3 compares with the tracks of frame 2.
        previous.swap(current);
    }
    return result;
}

// Only the run with prediction has to meet a bound; the other is printed for comparison.
TEST(TrackerControlRendered, FastTurnKeepsTracksWithPrediction) {
    const FastTurnResult with = runFastTurn(true);
    const FastTurnResult without = runFastTurn(false);
    std::printf("fast turn (40 px per frame): kept within 1 px %.4f of %zu with prediction, %.4f of %zu without\n",
                with.share(), with.inView, without.share(), without.inView);
    // Makes sure the share rests on a sizeable sample.
    EXPECT_GT(with.inView, 500u);
    EXPECT_GE(with.share(), 0.95);
}

/// Counts the track lists the trackers publish.
struct CountingHooks : DebugHooks {
    void tracks(const std::vector<Feature> &) override { ++published; }
    int published = 0;
};

TEST(TrackerControlRendered, OrbSetsUseOneDescriptorTracker) {
    Parameters parameters;
    parameters.tracker.useOrbDescriptors = true;
    parameters.tracker.publishTracksToDebugApi = true;
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(4);
    RenderedRun run(motion, parameters, 1.0);
    auto control = TrackerControl::build(parameters);
    control->removeTrack(3);  // before any tracker exists: nothing happens
    CountingHooks hooks;
    DebugAPI debugApi;
    debugApi.hooks = &hooks;
    // Connected before the first apply, so the control has to store the pointer and pass it on
    // when it builds the tracker. The published count at the end depends on that.
    control->connectDebugAPI(&debugApi);
    TruthAdapter adapter;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(400);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    TrackerControl::Output out;
    std::uint64_t oldest = 0;
    for (int k = 0; k < 8; ++k) {
        adapter.setPoses(motion.at((k - 1) / 30.0), motion.at(k / 30.0));
        auto set = run.frameSet(k);
        ASSERT_EQ(set->getSelectionMode(), 1);
        // The features have to be in the frames before apply, which reads them from the set. The
        // keypoint and descriptor buffers are refilled for each image.
        for (int c = 0; c < 2; ++c) {
            tracker::Frame &frame = *set->frames[std::size_t(c)];
            orb->detectAndCompute(frame.bitmap->getMat(), cv::noArray(), keypoints, descriptors);
            for (std::size_t i = 0; i < keypoints.size(); ++i) {
                tracker::OrbFrameFeature f;
                f.x = keypoints[i].pt.x;
                f.y = keypoints[i].pt.y;
                // An ORB descriptor has 256 bits, so each row of the matrix holds 32 bytes, in the
                // order of the keypoints.
                std::memcpy(f.descriptor.data(), descriptors.ptr(int(i)), 32);
                frame.orbFeatures.push_back(f);
            }
        }
        control->apply(adapter, set, out);
        // Expected from frame 0 on, unlike the optical-flow tracker, which yields no tracks for
        // its first set.
        ASSERT_FALSE(out.features.empty());
        EXPECT_EQ(out.descriptorSize, 32u);
        EXPECT_EQ(out.featureDescriptors.size(), out.features.size());
        // Keeps the greatest age over all sets. A tracker rebuilt for each set could not let
        // tracks grow old, so the bound below would fail.
        for (const Feature &f : out.features) oldest = std::max(oldest, f.age);
    }
    // Tracks carried through every frame set: one tracker served them all.
    EXPECT_GE(oldest, 6u);
    EXPECT_GE(hooks.published, 8);
}

}  // namespace
}  // namespace odometry
