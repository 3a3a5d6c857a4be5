/*
 * Projects landmarks of a synthetic room through a one- or two-camera rig at two poses, corrupts
 * chosen tracks, and checks which observations come back as OUTLIER and which method the last
 * result names. Tests build the pipeline after setting the parameters, run it on index-aligned
 * previous and current tracks, then compare the statuses with the record of what was corrupted.
 * Exact scenes check precise decisions, and noisy ones check rejection rates or clear-cut
 * outliers. The last test calls the upright check and its estimator directly, below the pipeline.
 * Random draws come from fixed seeds, so changing the order or number of draws changes the scenes.
 */
#include "tracker/ransac_pipeline.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/ransac_test_support.hpp"
#include "tracker/stereo_upright2p.hpp"

namespace {

using tracker::Feature;
using tracker::test::RigFrames;
using tracker::test::TwoViewScene;

constexpr double kDegree = 3.141592653589793 / 180.0;
// In pixels. Near the image centre one pixel spans about 1/400 rad, or 0.14 degrees, which is how
// pixel noise and displacements here relate to angle thresholds.
constexpr double kFocal = 400.0;
// In metres, and used both to project the tracks and to build the rig frames; the two must agree
// or clean stereo tracks stop fitting the rig. Disparity is 400 * 0.1 / depth pixels, so a point 2
// m away has 20 px.
constexpr double kBaseline = 0.1;

// GoogleTest constructs a new fixture for each test, so a parameter changed in one test does not
// reach the next. Within a test the change persists until it is undone.
struct RansacPipelineTest : ::testing::Test {
    const synthetic::Scene scene = synthetic::Scene::room();
    // Initialised from `scene`, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::vector<synthetic::Landmark> landmarks = synthetic::sampleLandmarks(scene, 3000, 11);
    std::shared_ptr<const tracker::Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, kFocal), 640, 480);
    odometry::Parameters parameters;
    // The smaller index comes first because the pipeline uses only such pairs. Passing `noOverlap`
    // instead leaves every track to the single-camera check.
    std::vector<tracker::OverlapRect> stereoOverlap = {overlap(0, 1)};
    std::vector<tracker::OverlapRect> noOverlap;

    static tracker::OverlapRect overlap(int a, int b) {
        tracker::OverlapRect o;
        o.frameIndex = a;
        o.otherFrameIndex = b;
        return o;
    }

    // A camera near the room's centre looking towards a wall and the boxes. The
    // components of a vector are drawn last first in these tests: one fixed order
    // for every compiler.
    static util::SE3 viewpoint(synthetic::Random &random) {
        const double yaw = random.uniform(-3.14, 3.14);
        const double z = random.uniform(1.2, 1.7), y = random.uniform(-0.4, 0.4), x = random.uniform(-0.5, 0.5);
        const Eigen::Vector3d eye(x, y, z);
        // The target is one unit away horizontally and 0.1 to 0.5 lower in z, so the view tilts
        // down by about 6 to 27 degrees.
        const Eigen::Vector3d target = eye + Eigen::Vector3d(std::cos(yaw), std::sin(yaw), random.uniform(-0.5, -0.1));
        return synthetic::lookAt(eye, target);
    }

    // Applies the motion on the right of `pose`, so translation and rotation are expressed in the
    // camera's own axes, not the world's. `rotation` is the axis scaled by the angle in radians.
    static util::SE3 moved(const util::SE3 &pose, const Eigen::Vector3d &translation, const Eigen::Vector3d &rotation) {
        const double angle = rotation.norm();
        // A zero rotation has no axis; without this case the division would give NaN.
        const Eigen::Quaterniond q(angle > 0 ? Eigen::AngleAxisd(angle, rotation / angle) : Eigen::AngleAxisd::Identity());
        return pose * util::SE3(translation, q);
    }

    // May return fewer than `count` tracks, since a landmark must be visible to every camera at
    // both poses. Callers check the size before relying on it.
    TwoViewScene makeScene(int cameras, const util::SE3 &previous, const util::SE3 &current, int count, double noise,
                           synthetic::Random &random) const {
        return tracker::test::makeTwoViewScene(scene, landmarks, *camera, cameras, kBaseline, previous, current, count,
                                               noise, random);
    }

    // Moves the current camera-0 point of `fraction` of the tracks by 10 to 40 px
    // in a random direction; returns which.
    static std::vector<bool> displaceSome(TwoViewScene &s, double fraction, synthetic::Random &random) {
        std::vector<bool> outlier(s.current.size(), false);
        const std::size_t count = std::size_t(std::lround(fraction * double(s.current.size())));
        for (std::size_t k = 0; k < count; ++k) {
            // Spreads the displaced tracks evenly: 200 tracks at fraction 0.1 give a count of 20
            // and indices 0, 10, ..., 190. The indices are distinct as long as the fraction is at
            // most 1, and a count of zero never reaches the division.
            const std::size_t i = std::size_t(k * s.current.size() / count);
            outlier[i] = true;
            // Only the pixel changes. Statuses, the previous point and the camera-1 point stay as
            // they were, and the result is not clamped to the image.
            const double angle = random.uniform(0, 6.283), distance = random.uniform(10, 40);
            s.current[i].point[0].x += float(distance * std::cos(angle));
            s.current[i].point[0].y += float(distance * std::sin(angle));
        }
        return outlier;
    }
};

TEST_F(RansacPipelineTest, PureRotationRejectsEveryOutlierAndKeepsEveryInlier) {
    // 0.5 px of noise on both views is about 0.1 degrees between rays at this
    // focal length: the angle threshold must sit above the noise.
    parameters.tracker.rotRansacAngleThreshold = 0.5f;
    synthetic::Random random(3);
    for (int trial = 0; trial < 5; ++trial) {
        const util::SE3 previous = viewpoint(random);
        // About 0.062 rad, or 3.5 degrees, with no translation, so a single rotation explains all
        // undisturbed tracks whatever their depth. The smallest displacement of 10 px is about 1.4
        // degrees near the image centre, well above the 0.5 threshold.
        const util::SE3 current = moved(previous, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.02, -0.05, 0.03));
        TwoViewScene s = makeScene(1, previous, current, 200, 0.5, random);
        ASSERT_EQ(s.current.size(), 200u);
        const std::vector<bool> outlier = displaceSome(s, 0.1, random);
        RigFrames frames(camera, 1, 0.0);
        // Building anew reseeds the generator, so each trial's sampling is independent of how many
        // samples the trials before it drew.
        auto pipeline = tracker::RansacPipeline::build(parameters);
        // The same frame list serves as previous and current set, because the rig does not change
        // between them; the motion exists only in the tracks' pixels.
        pipeline->run(s.previous, s.current, frames.pointers, frames.pointers, &noOverlap, nullptr);
        EXPECT_EQ(pipeline->lastResult().method, 1);
        for (std::size_t i = 0; i < outlier.size(); ++i) {
            EXPECT_EQ(s.current[i].status[0], outlier[i] ? tracker::OUTLIER : tracker::TRACKED) << trial << " " << i;
        }
    }
}

TEST_F(RansacPipelineTest, FivePointFindsOutliersOffTheEpipolarLines) {
    // 200 scenes of general motion; 20 % of the current points moved 12 to 40 px
    // across their epipolar line.
    synthetic::Random random(5);
    double recallSum = 0.0;
    std::size_t inliers = 0, falseRejections = 0, scenes = 0, fivePointChoices = 0;
    // Scenes that are skipped do not count, but they still consume random draws, so both limits
    // below influence every later scene.
    while (scenes < 200) {
        const util::SE3 previous = viewpoint(random);
        const double sz = random.uniform(-0.3, 0.3), sy = random.uniform(-0.1, 0.1), sx = random.uniform(-0.3, 0.3);
        const Eigen::Vector3d step(sx, sy, sz);
        // Short steps cause little parallax, and a rotation alone could then nearly explain the
        // tracks. A sideways step of 0.2 m moves a point 4 m away by 400 * 0.2 / 4 = 20 px.
        if (step.norm() < 0.2) continue;
        const double ry = random.uniform(-0.05, 0.05), rx = random.uniform(-0.05, 0.05);
        const util::SE3 current = moved(previous, step, Eigen::Vector3d(rx, ry, 0.0));
        TwoViewScene s = makeScene(1, previous, current, 150, 0.5, random);
        if (s.current.size() < 100) continue;
        // Relative pose: x_current = R x_previous + t, E = [t]x R.
        const util::SE3 relative = current.inverse() * previous;
        const Eigen::Matrix3d R = relative.rotation.toRotationMatrix();
        Eigen::Matrix3d tx;
        // The cross-product matrix of the translation: `tx * v` equals t x v. Noise-free matches
        // then satisfy x_current^T E x_previous = 0.
        tx << 0, -relative.translation.z(), relative.translation.y(), relative.translation.z(), 0,
            -relative.translation.x(), -relative.translation.y(), relative.translation.x(), 0;
        const Eigen::Matrix3d E = tx * R;
        std::vector<bool> outlier(s.current.size(), false);
        std::size_t outliers = 0;
        for (std::size_t i = 0; i < s.current.size(); i += 5) {
            Eigen::Vector2d n1;
            ASSERT_TRUE(camera->pixelToNormalized(
                Eigen::Vector2d(s.previous[i].point[0].x, s.previous[i].point[0].y), n1));
            const Eigen::Vector3d line = E * n1.homogeneous();
            // The first two coefficients of the line are its normal. They are computed in
            // normalised coordinates, but with one focal length for both axes the direction is the
            // same in pixels, so the shift below is perpendicular to the epipolar line. A shift
            // along the line would still satisfy the epipolar constraint and could not be
            // detected.
            const Eigen::Vector2d normal = line.head<2>().normalized();
            const double distance = random.uniform(12, 40) * (random.uniform() < 0.5 ? -1 : 1);
            Feature::Point &p = s.current[i].point[0];
            const float x = p.x + float(distance * normal.x()), y = p.y + float(distance * normal.y());
            // A point that would leave the 640x480 image stays where it is and counts as an
            // inlier, so the real outlier share can be below one in five.
            if (x < 0 || y < 0 || x > 639 || y > 479) continue;
            p = {x, y};
            outlier[i] = true;
            ++outliers;
        }
        // Taken before the run because `run` overwrites statuses in `s.current`; the rerun must
        // start from the same input.
        TwoViewScene copy = s;
        RigFrames frames(camera, 1, 0.0);
        auto pipeline = tracker::RansacPipeline::build(parameters);
        pipeline->run(s.previous, s.current, frames.pointers, frames.pointers, &noOverlap, nullptr);
        fivePointChoices += pipeline->lastResult().method == 3 ? 1 : 0;
        std::size_t caught = 0;
        for (std::size_t i = 0; i < outlier.size(); ++i) {
            const bool rejected = s.current[i].status[0] == tracker::OUTLIER;
            if (outlier[i]) {
                caught += rejected ? 1 : 0;
            } else {
                ++inliers;
                falseRejections += rejected ? 1 : 0;
            }
        }
        // Recall is averaged per scene, so each scene weighs the same, while false rejections are
        // pooled over the inliers of all scenes.
        recallSum += double(caught) / double(outliers);
        if (scenes == 0) {
            // A rerun from a new pipeline reproduces every decision.
            auto rerun = tracker::RansacPipeline::build(parameters);
            // `build` reseeds the thread's generator, so the samples repeat even though the first
            // run has already advanced it.
            rerun->run(copy.previous, copy.current, frames.pointers, frames.pointers, &noOverlap, nullptr);
            for (std::size_t i = 0; i < s.current.size(); ++i) EXPECT_EQ(copy.current[i].status[0], s.current[i].status[0]);
        }
        ++scenes;
    }
    const double recall = recallSum / double(scenes);
    const double falseRate = double(falseRejections) / double(inliers);
    RecordProperty("recall", std::to_string(recall));
    RecordProperty("false_rejections", std::to_string(falseRate));
    // Every scene must end with the five-point model; a single scene decided by the rotation-only
    // model fails the test.
    EXPECT_EQ(fivePointChoices, scenes);
    EXPECT_GE(recall, 0.95);
    // With 120 inliers in each of 200 scenes, 24000 in all, the limit would allow 480 false
    // rejections.
    EXPECT_LE(falseRate, 0.02);
    std::printf("five-point: mean outlier recall %.4f, false rejections %.4f over %zu scenes\n", recall, falseRate, scenes);
}

TEST_F(RansacPipelineTest, StereoPnpRejectsEveryDisplacedCurrentPoint) {
    synthetic::Random random(8);
    for (int trial = 0; trial < 5; ++trial) {
        const util::SE3 previous = viewpoint(random);
        const util::SE3 current = moved(previous, Eigen::Vector3d(0.08, -0.02, 0.1), Eigen::Vector3d(0.01, 0.03, 0.0));
        TwoViewScene s = makeScene(2, previous, current, 150, 0.5, random);
        ASSERT_GE(s.current.size(), 100u);
        const std::vector<bool> outlier = displaceSome(s, 0.3, random);
        RigFrames previousFrames(camera, 2, kBaseline), currentFrames(camera, 2, kBaseline);
        auto pipeline = tracker::RansacPipeline::build(parameters);
        pipeline->run(s.previous, s.current, previousFrames.pointers, currentFrames.pointers, &stereoOverlap, nullptr);
        EXPECT_EQ(pipeline->lastResult().method, 2);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < outlier.size(); ++i) {
            if (outlier[i]) {
                EXPECT_EQ(s.current[i].status[0], tracker::OUTLIER) << trial << " " << i;
            }
            // Only the camera-0 point was moved, yet the stereo check judges the track as a whole,
            // so both observations must share one status.
            EXPECT_EQ(s.current[i].status[0], s.current[i].status[1]);
            kept += s.current[i].status[0] == tracker::TRACKED ? 1 : 0;
        }
        // Leaves room for some noisy but correct tracks to be rejected. Of 150 tracks 45 are
        // displaced and 105 are not; at least 150 * 6 / 10 = 90 must survive, so up to 15 may be
        // lost.
        EXPECT_GE(kept, s.current.size() * 6 / 10);
    }
}

// Each block copies the same noise-free scene, alters one condition and checks which stage handled
// the tracks. Blocks that change `parameters` put them back, since the following blocks use the
// same fixture.
TEST_F(RansacPipelineTest, RoutingOfTrackSets) {
    synthetic::Random random(21);
    const util::SE3 previous = viewpoint(random);
    const util::SE3 current = moved(previous, Eigen::Vector3d(0.05, 0.0, 0.05), Eigen::Vector3d(0.0, 0.02, 0.0));
    const TwoViewScene base = makeScene(2, previous, current, 60, 0.0, random);
    ASSERT_EQ(base.current.size(), 60u);
    RigFrames previousFrames(camera, 2, kBaseline), currentFrames(camera, 2, kBaseline);

    // Builds a pipeline on each call, after the block has set its switches. The tracks are changed
    // in place, which is why every block passes its own copy of `base`.
    auto run = [&](TwoViewScene &s, const std::vector<tracker::OverlapRect> &overlaps,
                   const Eigen::Matrix4d *prediction = nullptr) {
        auto pipeline = tracker::RansacPipeline::build(parameters);
        pipeline->run(s.previous, s.current, previousFrames.pointers, currentFrames.pointers, &overlaps, prediction);
        return int(pipeline->lastResult().method);
    };
    auto moveFirst = [](TwoViewScene &s) { s.current[0].point[0].x += 30.0f; };

    {  // Every switch off: nothing changes.
        odometry::Parameters saved = parameters;
        parameters.tracker.useStereoPnpRansac = parameters.tracker.useUprightRansac =
            parameters.tracker.useMonoRansac = false;
        TwoViewScene s = base;
        moveFirst(s);
        run(s, stereoOverlap);
        for (const Feature &f : s.current) EXPECT_TRUE(f.status[0] == tracker::TRACKED && f.status[1] == tracker::TRACKED);
        parameters = saved;
    }
    {  // Stereo pass: the outlier loses both observations.
        TwoViewScene s = base;
        moveFirst(s);
        EXPECT_EQ(run(s, stereoOverlap), 2);
        EXPECT_EQ(s.current[0].status[0], tracker::OUTLIER);
        EXPECT_EQ(s.current[0].status[1], tracker::OUTLIER);
        for (std::size_t i = 1; i < s.current.size(); ++i) EXPECT_EQ(s.current[i].status[1], tracker::TRACKED);
    }
    {  // A reversed overlap record is ignored: the tracks go to the camera-0 pass.
        TwoViewScene s = base;
        moveFirst(s);
        const std::vector<tracker::OverlapRect> reversed = {overlap(1, 0)};
        EXPECT_NE(run(s, reversed), 2);
        EXPECT_EQ(s.current[0].status[0], tracker::OUTLIER);
        // The single-camera pass judges one camera's observation only, so the camera-1 status
        // survives. This tells it apart from the stereo pass, which rejects both.
        EXPECT_EQ(s.current[0].status[1], tracker::TRACKED);
    }
    {  // A bad previous stereo status sends the track to the camera-0 pass.
        TwoViewScene s = base;
        moveFirst(s);
        // The current observations are both still TRACKED; the status in the previous set alone is
        // enough to keep the track out of the stereo pass.
        s.previous[0].status[1] = tracker::LOST;
        run(s, stereoOverlap);
        EXPECT_EQ(s.current[0].status[0], tracker::OUTLIER);
        EXPECT_EQ(s.current[0].status[1], tracker::TRACKED);
    }
    {  // A stereo track that does not triangulate (rays diverge) is rejected on
       // both observations while the estimation succeeds.
        TwoViewScene s = base;
        // Camera 1 sits to the right, so a point in front has a smaller x there than in camera 0.
        // Here the disparity is -20 px, which gives a depth of 400 * 0.1 / -20 = -2 m, behind the
        // rig.
        s.previous[5].point[1].x = s.previous[5].point[0].x + 20.0f;
        EXPECT_EQ(run(s, stereoOverlap), 2);
        EXPECT_EQ(s.current[5].status[0], tracker::OUTLIER);
        EXPECT_EQ(s.current[5].status[1], tracker::OUTLIER);
    }
    {  // A camera with a single track loses it.
        TwoViewScene s = base;
        s.current.resize(1);
        // Both lists must be cut together, as `run` expects them index-aligned and of the same
        // length.
        s.previous.resize(1);
        s.current[0].cameraIndex[1] = -1;
        s.current[0].status[1] = tracker::NONE;
        // No acceptable model can be found, and the outcome is rejection rather than leaving the
        // track unchecked.
        EXPECT_EQ(run(s, noOverlap), 0);
        EXPECT_EQ(s.current[0].status[0], tracker::OUTLIER);
    }
    {  // Upright on, stereo PnP off, no prediction: camera-0 selection, and the
       // outlier still loses both observations.
        parameters.tracker.useStereoPnpRansac = false;
        parameters.tracker.useUprightRansac = true;
        TwoViewScene s = base;
        moveFirst(s);
        EXPECT_NE(run(s, stereoOverlap), 4);
        EXPECT_EQ(s.current[0].status[0], tracker::OUTLIER);
        EXPECT_EQ(s.current[0].status[1], tracker::OUTLIER);
        // With the prediction the upright check takes the set.
        TwoViewScene t = base;
        moveFirst(t);
        // The pointer handed to `run` must lead to two consecutive matrices, the previous pose
        // first and the current one second.
        const Eigen::Matrix4d prediction[2] = {previous.matrix(), current.matrix()};
        EXPECT_EQ(run(t, stereoOverlap, prediction), 4);
        EXPECT_EQ(t.current[0].status[0], tracker::OUTLIER);
        EXPECT_EQ(t.current[0].status[1], tracker::OUTLIER);
        for (std::size_t i = 1; i < t.current.size(); ++i) EXPECT_EQ(t.current[i].status[0], tracker::TRACKED) << i;
        // The blocks below expect the switches as they were before this one.
        parameters.tracker.useStereoPnpRansac = true;
        parameters.tracker.useUprightRansac = false;
    }
    {  // Without the single-camera check, mono sets are kept whole.
        parameters.tracker.useMonoRansac = false;
        TwoViewScene s = base;
        moveFirst(s);
        run(s, noOverlap);
        // This includes track 0, whose point was moved by 30 px.
        for (const Feature &f : s.current) EXPECT_EQ(f.status[0], tracker::TRACKED);
        parameters.tracker.useMonoRansac = true;
    }
    {  // A camera index beyond the frame lists is a caller error.
        TwoViewScene s = base;
        // Each frame list holds two entries, so index 2 is the first one out of range. The overlap
        // record and the tracks both name it, so the pair is looked up.
        const std::vector<tracker::OverlapRect> beyond = {overlap(0, 2)};
        for (Feature &f : s.current) f.cameraIndex[1] = 2;
        EXPECT_THROW(run(s, beyond), std::out_of_range);
    }
}

TEST_F(RansacPipelineTest, RotationExplainedSetSkipsTheFivePointCheck) {
    // 95 tracks follow one pure rotation exactly, 5 are far off.
    synthetic::Random random(2);
    const util::SE3 previous = viewpoint(random);
    const util::SE3 current = moved(previous, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.04, 0.01));
    TwoViewScene s = makeScene(1, previous, current, 100, 0.0, random);
    ASSERT_EQ(s.current.size(), 100u);
    // Moves tracks 0, 20, 40, 60 and 80, the indices the final loop expects as outliers. 25 px is
    // about 3.6 degrees near the image centre.
    for (std::size_t i = 0; i < 5; ++i) s.current[i * 20].point[0].y += 25.0f;
    RigFrames frames(camera, 1, 0.0);
    auto pipeline = tracker::RansacPipeline::build(parameters);
    pipeline->run(s.previous, s.current, frames.pointers, frames.pointers, &noOverlap, nullptr);
    EXPECT_EQ(pipeline->lastResult().method, 1);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 95u);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(s.current[i].status[0], i % 20 == 0 ? tracker::OUTLIER : tracker::TRACKED) << i;
    }
}

TEST_F(RansacPipelineTest, UprightCheckOnExactTranslation) {
    parameters.tracker.useUprightRansac = true;
    synthetic::Random random(4);
    const util::SE3 previous = viewpoint(random);
    // Without rotation both cameras share one orientation, so the identity is the exact rotation
    // the upright model has to find.
    const util::SE3 current = moved(previous, Eigen::Vector3d(0.1, 0.05, -0.1), Eigen::Vector3d::Zero());
    TwoViewScene s = makeScene(2, previous, current, 40, 0.0, random);
    ASSERT_EQ(s.current.size(), 40u);
    RigFrames previousFrames(camera, 2, kBaseline), currentFrames(camera, 2, kBaseline);
    // Order: previous and current of camera 0, then previous and current of camera 1. The pairs
    // below keep pointers to these vectors, so they must stay alive and in place through the
    // estimation.
    std::vector<Feature::Point> points[4];
    for (std::size_t i = 0; i < s.current.size(); ++i) {
        points[0].push_back(s.previous[i].point[0]);
        points[1].push_back(s.current[i].point[0]);
        points[2].push_back(s.previous[i].point[1]);
        points[3].push_back(s.current[i].point[1]);
    }
    // Track 3 triangulates behind the camera.
    points[2][3].x = points[0][3].x + 20.0f;
    const std::vector<tracker::PointListPair> pairs = {{&points[0], &points[1]}, {&points[2], &points[3]}};
    const Eigen::Matrix4d prediction[2] = {previous.matrix(), current.matrix()};
    auto upright = tracker::StereoUpright2p::build(parameters);
    tracker::RansacPipeline::Result result;
    // Filled beforehand to show that the upright check leaves `flags` alone; only the
    // single-camera selection writes them.
    result.flags = {1, 4, 1};
    std::vector<bool> mask(40, false);
    ASSERT_TRUE(upright->estimate(previousFrames.pointers, currentFrames.pointers, pairs, prediction, result, mask));
    EXPECT_EQ(result.method, 4);
    EXPECT_EQ(result.inlierCount, 39u);
    EXPECT_EQ(result.flags, (std::vector<std::int32_t>{1, 4, 1}));
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(mask[i], i != 3) << i;

    // The model of the exact data: no rotation, translation = previous - current position.
    const tracker::UprightEstimator estimator(Eigen::Vector3d::UnitZ(),
                                              current.rotation.toRotationMatrix().transpose());
    tracker::UprightCorrespondence c[2];
    for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d X = s.points[std::size_t(k)];
        // The landmark relative to the previous camera's centre, in world axes: X - p_previous.
        // Adding the model's translation p_previous - p_current gives X - p_current, which is the
        // direction of `ray`.
        c[k].point = previous.rotation * (previous.inverse() * X);
        const Eigen::Vector3d inCamera = current.inverse() * X;
        c[k].ray = current.rotation * inCamera.normalized();
        // Normalised image coordinates in the current camera's own axes, unlike `point` and `ray`,
        // which use world axes.
        c[k].feature = inCamera.head<2>() / inCamera.z();
    }
    std::vector<tracker::UprightPose> models;
    ASSERT_TRUE(estimator.EstimateModel({c[0], c[1]}, &models));
    // Two correspondences can yield more than one candidate pose, so the true one is searched for
    // among all of them instead of being expected at a fixed position.
    bool found = false;
    for (const tracker::UprightPose &m : models) {
        if (m.rotation.angularDistance(Eigen::Quaterniond::Identity()) < 1e-9 &&
            (m.translation - (previous.translation - current.translation)).norm() < 1e-9) {
            found = true;
            EXPECT_LT(estimator.Error(c[0], m), 1e-20);
        }
    }
    EXPECT_TRUE(found);
    // A point behind the current camera is never an inlier of the model.
    tracker::UprightPose identity;
    identity.translation = previous.translation - current.translation;
    tracker::UprightCorrespondence behind = c[0];
    // Mirrors the point through the current camera's centre: adding the translation t gives
    // -(point + t). It projects to the same pixel as the original because the signs cancel in x /
    // z, so the reprojection alone would look perfect and only a depth check can reject it.
    behind.point = -c[0].point - 2.0 * identity.translation;
    EXPECT_EQ(estimator.Error(behind, identity), std::numeric_limits<double>::max());

    // One usable correspondence: no estimation, nothing written.
    const std::vector<Feature::Point> one[4] = {{points[0][0]}, {points[1][0]}, {points[2][0]}, {points[3][0]}};
    const std::vector<tracker::PointListPair> onePair = {{&one[0], &one[1]}, {&one[2], &one[3]}};
    tracker::RansacPipeline::Result untouched;
    std::vector<bool> oneMask(1, false);
    // The model needs two correspondences, so the call must return false and leave both the result
    // and the mask at their initial values.
    EXPECT_FALSE(upright->estimate(previousFrames.pointers, currentFrames.pointers, onePair, prediction, untouched, oneMask));
    EXPECT_EQ(untouched.method, 0);
    EXPECT_FALSE(oneMask[0]);
}

}  // namespace
