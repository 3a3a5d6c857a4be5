/*
 * Checks how a configuration is derived from small made-up frame sets. Tests describe frames with
 * compact specs, fill a set from them, build a configuration with chosen parameters and compare
 * records, roles and overlaps with values worked out by hand. Most switch overlaps off so that
 * roles and sizes can be judged alone; the overlap tests turn to projection or fixed layouts
 * instead. The rest cover repeated builds, cloning, fatal checks and the report of layout changes,
 * where the same set is refilled to play the next one.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set_config.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "testing/world.hpp"
#include "tracker/camera/test_support.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_test_support.hpp"

namespace tracker {
namespace {

using Positions = std::vector<std::size_t>;

// The last two intrinsics are half the width and height, computed in integers, which is exact for
// the even sizes used in these tests.
std::shared_ptr<const Camera> pinholeCamera(int width = 640, int height = 480) {
    return Camera::build(test::intrinsics(0, 500, 500, width / 2, height / 2), width, height);
}

/// What one frame of a test set carries.
struct FrameSpec {
    bool colour = true;
    bool depth = false;
    bool derived = false;
    int source = -1;
    // A value of -1 leaves the frame without a size of its own, because build accepts that size
    // only when both numbers are positive.
    int ownWidth = -1;
    int ownHeight = -1;
    int width = 640;
    int height = 480;
    bool features = false;
};

// Can be called again on a used set: it resizes to the new specs, up or down, and clears each
// frame first so that nothing set for the previous layout shines through. The attached images of
// the set are not assigned here.
void fillFrames(FrameSet &set, const std::vector<FrameSpec> &specs) {
    set.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        Frame &frame = *set.frames[i];
        const FrameSpec &spec = specs[i];
        frame.clear();
        // The camera model is attached even to frames without images, so projection never skips a
        // frame in these tests for want of one.
        frame.camera = pinholeCamera(spec.width, spec.height);
        if (spec.colour) frame.bitmap = test::greyBitmap(spec.width, spec.height);
        if (spec.depth) frame.depthBitmap = test::depthBitmap(spec.width, spec.height);
        frame.setDerived(spec.derived);
        frame.setSourceFrameIndex(spec.source);
        frame.setWidth(spec.ownWidth);
        frame.setHeight(spec.ownHeight);
        // One feature is enough, since the secondary role only asks whether the list is empty.
        if (spec.features) frame.features.push_back({7, {1.0f, 2.0f}});
    }
}

// Gives every camera the same pose. The vector may be longer than the frame set; build reads only
// the positions it adds.
std::vector<Eigen::Matrix4d> identities(std::size_t n) {
    return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
}

// Mode 1 returns before any pair is looked at, so the tests using it do not depend on poses or
// projection.
odometry::Parameters noOverlaps() {
    odometry::Parameters p;
    p.tracker.cameraOverlapMode = 1;
    return p;
}

// Expectations for one frame layout, each role as a flag followed by its list. The cases fill it
// by position, so the order of the fields is part of the table.
struct RoleCase {
    const char *name;
    std::vector<FrameSpec> frames;
    bool hasEffective;
    Positions effective;
    bool hasDerived;
    Positions derived;
    bool hasInputs;
    Positions inputs;
    bool hasDepthSet;
    Positions depthSet;
    bool hasPair;
    /// The first frames with a colour and with a depth image (-1 none),
    /// recorded also when they do not form a pair.
    int colour;
    int depth;
};

TEST(FrameSetConfig, DerivesTheRolesOfTheInputShapes) {
    FrameSpec derivedFrom0{true, false, true, 0}, derivedFrom1{true, false, true, 1};
    // A frame marked derived but without a source: it counts as derived and effective, yet covers
    // no input, so such a set ends up with no input role at all.
    FrameSpec skipUndistortion{true, false, true, -1};
    FrameSpec depthOnly{false, true};
    // Two rows are worth tracing. With one rectified copy, frame 2 stands in for input 1 and input
    // 0 has none, hence effective {2, 0}. With colour in frame 0 and depth in frame 1, the depth
    // bitmap sends the lists to the depth-set role; only frame 0 has a colour bitmap, hence {0},
    // and the two frames form the pair (0, 1).
    const std::vector<RoleCase> cases = {
        {"mono", {FrameSpec{}}, true, {0}, false, {}, true, {0}, false, {}, false, 0, -1},
        {"stereo with rectified copies",
         {FrameSpec{}, FrameSpec{}, derivedFrom0, derivedFrom1},
         true, {2, 3}, true, {2, 3}, true, {0, 1}, false, {}, false, 0, -1},
        {"stereo without undistortion",
         {skipUndistortion, skipUndistortion},
         true, {0, 1}, true, {0, 1}, false, {}, false, {}, false, 0, -1},
        {"rgb-d", {FrameSpec{}, depthOnly}, false, {}, false, {}, false, {}, true, {0}, true, 0, 1},
        {"rectified copy of one camera only",
         {FrameSpec{}, FrameSpec{}, derivedFrom1},
         true, {2, 0}, true, {2}, true, {0, 1}, false, {}, false, 0, -1},
    };
    for (const RoleCase &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        fillFrames(set, c.frames);
        auto config = FrameSetConfig::create();
        config->build(set, identities(c.frames.size()), {}, noOverlaps());
        EXPECT_EQ(config->hasEffectiveFrames(), c.hasEffective);
        EXPECT_EQ(config->effectiveFrames(), c.effective);
        EXPECT_EQ(config->hasDerivedFrames(), c.hasDerived);
        EXPECT_EQ(config->derivedFrames(), c.derived);
        EXPECT_EQ(config->hasInputFrames(), c.hasInputs);
        EXPECT_EQ(config->inputFrames(), c.inputs);
        EXPECT_EQ(config->hasDepthSetFrames(), c.hasDepthSet);
        EXPECT_EQ(config->depthSetFrames(), c.depthSet);
        EXPECT_EQ(config->hasColorDepthPair(), c.hasPair);
        EXPECT_EQ(config->colorFrameIndex(), c.colour);
        EXPECT_EQ(config->depthFrameIndex(), c.depth);
        // No row has a frame with both images, so a primary frame must never appear.
        EXPECT_FALSE(config->hasPrimaryFrame());
        EXPECT_EQ(config->selectionMode(), NO_DESCRIPTORS);
        ASSERT_EQ(config->cameras().size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            // Read through the frame, which shows that build has tied it to the record at its own
            // position.
            EXPECT_EQ(set.frames[i]->getCameraIndex(), int(i));
            EXPECT_EQ(set.frames[i]->getCameraWidth(), 640);
            EXPECT_TRUE(config->cameras()[i].overlaps.empty());
        }
    }
}

TEST(FrameSetConfig, SizesComeFromBitmapsThenDepthThenTheFrame) {
    FrameSet set;
    // Carries no image at all, so its own 320x200 is the only size build can find.
    FrameSpec preTracked{false, false};
    preTracked.ownWidth = 320;
    preTracked.ownHeight = 200;
    FrameSpec colourAndDepth{true, true};
    colourAndDepth.features = true;
    // Has a 640x480 bitmap as well as its own 100x80, and the latter must win.
    FrameSpec colourOverridden;
    colourOverridden.ownWidth = 100;
    colourOverridden.ownHeight = 80;
    fillFrames(set, {preTracked, colourAndDepth, colourOverridden});
    // Replaces the 640x480 depth bitmap from the spec, so that the colour and depth sizes of this
    // frame differ and the result shows which one was taken.
    set.frames[1]->depthBitmap = test::depthBitmap(160, 120);
    auto config = FrameSetConfig::create();
    config->build(set, identities(3), {}, noOverlaps());
    EXPECT_EQ(config->cameras()[0].width, 320);
    EXPECT_EQ(config->cameras()[0].height, 200);
    EXPECT_EQ(config->cameras()[1].width, 160);
    EXPECT_EQ(config->cameras()[1].height, 120);
    EXPECT_EQ(config->cameras()[2].width, 100);
    EXPECT_EQ(config->cameras()[2].height, 80);
    // Frame 1 carries both the colour and the depth image: it is the primary
    // frame (not position 0, which carries neither), and with its features
    // also the secondary one.
    EXPECT_TRUE(config->hasPrimaryFrame());
    EXPECT_EQ(config->primaryFrameIndex(), 1u);
    EXPECT_FALSE(config->hasColorDepthPair());
    // Finding both images in frame 1 first records it in both indices; they are put back to -1
    // when it becomes the primary frame.
    EXPECT_EQ(config->colorFrameIndex(), -1);
    EXPECT_TRUE(config->hasSecondaryFrame());
    EXPECT_EQ(config->secondaryFrameIndex(), 1u);
    // Depth present: the frame lists go to the depth-set role.
    EXPECT_FALSE(config->hasEffectiveFrames());
    // Frames 1 and 2 are the inputs with a colour bitmap; frame 0 has none and is left out.
    EXPECT_EQ(config->depthSetFrames(), (Positions{1, 2}));
}

TEST(FrameSetConfigDeathTest, AFrameWithoutAnySizeIsFatal) {
    FrameSet set;
    fillFrames(set, {FrameSpec{false, false}});
    auto config = FrameSetConfig::create();
    // The fatal message ends the process, so the build runs in the child process of the death
    // test. The final dot is escaped because the pattern is a regular expression.
    EXPECT_DEATH(config->build(set, identities(1), {}, noOverlaps()), "Missing bitmaps and frame dimensions in Frame\\.");
}

TEST(FrameSetConfig, TransformsAndTimingsComeFromTheFrameOrTheCalibration) {
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}});
    // Set on frame 1 only, and different from the calibration entry at the same position, so the
    // check below can tell which source was used.
    const Eigen::Matrix4d own = test::imuToCameraAt(Eigen::Vector3d(0.3, 0, 0));
    set.frames[1]->setImuToCamera(own);
    const std::vector<Eigen::Matrix4d> calibration = {test::imuToCameraAt(Eigen::Vector3d(0, 0.1, 0)),
                                                      test::imuToCameraAt(Eigen::Vector3d(0, 0.2, 0))};
    RollingShutter timing;
    timing.shutterRollTimeSeconds = 0.02;
    timing.rollingShutterLeftToRight = true;
    auto config = FrameSetConfig::create();
    // One timing for two frames: frame 0 takes it and frame 1 keeps the default roll time of 0.
    config->build(set, calibration, {timing}, noOverlaps());
    EXPECT_EQ(set.frames[0]->getImuToCamera(), calibration[0]);
    EXPECT_EQ(set.frames[1]->getImuToCamera(), own);
    EXPECT_EQ(set.frames[0]->getRollingShutter().shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(set.frames[0]->getRollingShutter().rollingShutterLeftToRight);
    EXPECT_EQ(set.frames[1]->getRollingShutter().shutterRollTimeSeconds, 0.0);

    // A frame beyond the calibration without a transform of its own.
    FrameSet three;
    fillFrames(three, {FrameSpec{}, FrameSpec{}, FrameSpec{}});
    // Two calibration entries serve frames 0 and 1; the lookup for position 2 throws instead of
    // falling back to some default pose.
    EXPECT_THROW(FrameSetConfig::create()->build(three, calibration, {}, noOverlaps()), std::out_of_range);
}

TEST(FrameSetConfig, SelectsTheDescriptorKindFromTheParameters) {
    struct Case {
        bool orb, freakInput, freakDetector;
        std::int32_t kind;
    };
    // Either FREAK switch alone gives kind 2, and the last case enables ORB and FREAK together to
    // pin down that ORB wins.
    for (const Case &c : {Case{false, false, false, 0}, Case{true, false, false, 1}, Case{false, true, false, 2},
                          Case{false, false, true, 2}, Case{true, true, false, 1}}) {
        odometry::Parameters p = noOverlaps();
        p.tracker.useOrbDescriptors = c.orb;
        p.tracker.useFreakInput = c.freakInput;
        p.tracker.useFreakDetector = c.freakDetector;
        FrameSet set;
        fillFrames(set, {FrameSpec{}, FrameSpec{}});
        auto config = FrameSetConfig::create();
        config->build(set, identities(2), {}, p);
        EXPECT_EQ(config->selectionMode(), c.kind);
        // A chosen kind selects both frames, while kind 0 leaves the list empty.
        EXPECT_EQ(config->selectedFrames(), c.kind == 0 ? Positions{} : Positions({0, 1}));
    }
    // A kind set explicitly is kept.
    odometry::Parameters p = noOverlaps();
    p.tracker.useOrbDescriptors = true;
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}});
    auto config = FrameSetConfig::create();
    // Set before the build and at odds with the ORB parameter, so neither the kind nor the list
    // {1} may be overwritten.
    config->setSelectedFrames({1}, FREAK_DESCRIPTORS);
    config->build(set, identities(2), {}, p);
    EXPECT_EQ(config->selectionMode(), FREAK_DESCRIPTORS);
    EXPECT_EQ(config->selectedFrames(), Positions{1});
}

// With the default tolerance of 0 the coordinates must be exactly equal; the projected cases pass
// a small one.
void expectRect(const OverlapRect &r, std::size_t frame, std::size_t other, float x0, float y0, float x1, float y1,
                float tolerance = 0.0f) {
    EXPECT_EQ(r.frameIndex, frame);
    EXPECT_EQ(r.otherFrameIndex, other);
    EXPECT_NEAR(r.x0, x0, tolerance);
    EXPECT_NEAR(r.y0, y0, tolerance);
    EXPECT_NEAR(r.x1, x1, tolerance);
    EXPECT_NEAR(r.y1, y1, tolerance);
}

TEST(FrameSetConfig, ProjectsOverlapsOfTwoCamerasByDefault) {
    // Camera B 0.1 m to the right of camera A, overlap estimated at 50 m.
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}});
    auto config = FrameSetConfig::create();
    // Default parameters lead to the projected overlaps, the only layout here that depends on the
    // camera poses.
    config->build(set, {Eigen::Matrix4d::Identity(), test::imuToCameraAt(Eigen::Vector3d(0.1, 0, 0))}, {},
                  odometry::Parameters());
    ASSERT_EQ(config->cameras()[0].overlaps.size(), 1u);
    ASSERT_EQ(config->cameras()[1].overlaps.size(), 1u);
    // A's image in B's pixels: its left edge falls off B's image.
    expectRect(config->cameras()[0].overlaps[0], 0, 1, 0, 0, 638.81f, 480, 0.01f);
    // B's image in A's pixels: its right edge falls off A's image.
    expectRect(config->cameras()[1].overlaps[0], 1, 0, 1.19f, 0, 640, 480, 0.01f);
}

// Each camera must list its partner and nobody else, although projection tries all six pairs: the
// cameras of the other pair look the opposite way.
TEST(FrameSetConfig, TwoStereoPairsBackToBackOverlapOnlyWithinPairs) {
    auto camera = pinholeCamera();
    synthetic::Rig rig;
    // Half a turn about the y axis reverses x and z, so this pair faces backwards and its baseline
    // runs along negative x in IMU coordinates.
    const Eigen::Matrix3d backwards = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    for (int pair = 0; pair < 2; ++pair) {
        for (int side = 0; side < 2; ++side) {
            synthetic::RigCamera c;
            c.camera = camera;
            // Camera centre in IMU coordinates; the second pair looks along -z.
            const Eigen::Matrix3d rotation = pair == 0 ? Eigen::Matrix3d::Identity() : backwards;
            // The offset between the two cameras is given in camera axes and turned back into IMU
            // axes. For the second pair and side 1 that gives a centre of (-0.1, 0, -0.05).
            const Eigen::Vector3d centre = rotation.transpose() * Eigen::Vector3d(0.1 * side, 0, 0) +
                                           Eigen::Vector3d(0, 0, pair == 0 ? 0.05 : -0.05);
            // Mapping a point p to R (p - centre) needs the translation -R * centre, so the camera
            // centre itself lands on the origin.
            c.imuToCamera = test::transform(rotation, -rotation * centre);
            rig.cameras.push_back(c);
        }
    }
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}, FrameSpec{}, FrameSpec{}});
    std::vector<Eigen::Matrix4d> transforms;
    for (const synthetic::RigCamera &c : rig.cameras) transforms.push_back(c.imuToCamera);
    auto config = FrameSetConfig::create();
    config->build(set, transforms, {}, odometry::Parameters());
    // Indexed by frame: 0 and 1 belong together, as do 2 and 3.
    const std::size_t partner[] = {1, 0, 3, 2};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(config->cameras()[i].overlaps.size(), 1u);
        EXPECT_EQ(config->cameras()[i].overlaps[0].frameIndex, i);
        EXPECT_EQ(config->cameras()[i].overlaps[0].otherFrameIndex, partner[i]);
    }
}

TEST(FrameSetConfig, FixedOverlapModesGiveOneRecordPerOrderedPairInTheRightPixels) {
    // Frame 1 is half the size of frame 0: every rectangle must lie inside
    // the frame whose pixels it describes.
    FrameSpec small;
    small.width = 320;
    small.height = 240;
    struct Case {
        const char *name;
        std::int32_t mode;
        float fraction;
        OverlapRect first, second;
    };
    // The first rectangle is kept by record 0 in pixels of the 320x240 frame, the second by record
    // 1 in pixels of the 640x480 frame. A fraction of 0.25 gives a right edge of 0.25 * 320 = 80
    // and a left edge of (1 - 0.25) * 640 = 480; a fraction of 0.5 gives 160 and 320.
    const std::vector<Case> cases = {
        {"all pairs", 2, -1.0f, {0, 1, 0, 0, 320, 240}, {1, 0, 0, 0, 640, 480}},
        {"all pairs by fraction", 0, 1.0f, {0, 1, 0, 0, 320, 240}, {1, 0, 0, 0, 640, 480}},
        {"stereo pairs", 3, 0.25f, {0, 1, 0, 0, 80, 240}, {1, 0, 480, 0, 640, 480}},
        {"stereo pairs, whole image", 3, -1.0f, {0, 1, 0, 0, 320, 240}, {1, 0, 0, 0, 640, 480}},
        {"chained pairs", 0, 0.5f, {0, 1, 0, 0, 160, 240}, {1, 0, 320, 0, 640, 480}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.tracker.cameraOverlapMode = c.mode;
        p.tracker.cameraOverlapFraction = c.fraction;
        FrameSet set;
        fillFrames(set, {FrameSpec{}, small});
        auto config = FrameSetConfig::create();
        config->build(set, identities(2), {}, p);
        ASSERT_EQ(config->cameras()[0].overlaps.size(), 1u);
        ASSERT_EQ(config->cameras()[1].overlaps.size(), 1u);
        const OverlapRect &a = config->cameras()[0].overlaps[0], &b = config->cameras()[1].overlaps[0];
        // Compared without tolerance, which holds because the fractions 0.25 and 0.5 and their
        // products with these sizes are exact in float.
        expectRect(a, c.first.frameIndex, c.first.otherFrameIndex, c.first.x0, c.first.y0, c.first.x1, c.first.y1);
        expectRect(b, c.second.frameIndex, c.second.otherFrameIndex, c.second.x0, c.second.y0, c.second.x1,
                   c.second.y1);
    }
    // Two ways to switch overlaps off: mode 1 despite a usable fraction, and a fraction of 0 in
    // mode 0.
    for (const auto &[mode, fraction] : {std::pair<int, float>(1, 0.5f), std::pair<int, float>(0, 0.0f)}) {
        odometry::Parameters p;
        p.tracker.cameraOverlapMode = mode;
        p.tracker.cameraOverlapFraction = fraction;
        FrameSet set;
        fillFrames(set, {FrameSpec{}, small});
        auto config = FrameSetConfig::create();
        config->build(set, identities(2), {}, p);
        EXPECT_TRUE(config->cameras()[0].overlaps.empty() && config->cameras()[1].overlaps.empty());
    }
    // Fixed stereo pairs need an even frame count.
    odometry::Parameters p;
    p.tracker.cameraOverlapMode = 3;
    FrameSet odd;
    fillFrames(odd, {FrameSpec{}, FrameSpec{}, FrameSpec{}});
    // The pairs would be (0, 1) and (2, 3); record 3 does not exist, and the bounds check reports
    // it.
    EXPECT_THROW(FrameSetConfig::create()->build(odd, identities(3), {}, p), std::out_of_range);
}

TEST(FrameSetConfig, ASecondBuildAddsOnlyTheNewFrame) {
    odometry::Parameters p;
    p.tracker.cameraOverlapMode = 2;
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}});
    auto config = FrameSetConfig::create();
    // Three transforms for two frames are fine, the surplus entry is not read. The next build then
    // finds the one for frame 2 in place.
    config->build(set, identities(3), {}, p);
    const FrameCameraInfo *firstRecord = &config->cameras()[0];
    EXPECT_EQ(config->inputFrames(), (Positions{0, 1}));

    FrameSpec extra;
    extra.width = 320;
    extra.height = 240;
    set.resize(3);
    fillFrames(set, {FrameSpec{}, FrameSpec{}, extra});
    // Two records exist, so only frame 2 is new. It is paired with 0 and then 1 in both
    // directions, which puts one more rectangle at the end of each old record and two into the new
    // one, in that order.
    config->build(set, identities(3), {}, p);
    ASSERT_EQ(config->cameras().size(), 3u);
    // Records keep their addresses, so frames of sets built earlier stay valid.
    EXPECT_EQ(&config->cameras()[0], firstRecord);
    EXPECT_EQ(config->cameras()[0].overlaps.size(), 2u);
    EXPECT_EQ(config->cameras()[1].overlaps.size(), 2u);
    ASSERT_EQ(config->cameras()[2].overlaps.size(), 2u);
    expectRect(config->cameras()[0].overlaps[1], 0, 2, 0, 0, 320, 240);
    expectRect(config->cameras()[2].overlaps[0], 2, 0, 0, 0, 640, 480);
    expectRect(config->cameras()[2].overlaps[1], 2, 1, 0, 0, 640, 480);
    // Roles once set stay as they were.
    EXPECT_EQ(config->inputFrames(), (Positions{0, 1}));
    EXPECT_EQ(set.frames[2]->getCameraWidth(), 320);

    // A set with fewer frames than records is inconsistent.
    set.resize(2);
    // Adding records stops at once because the count of two frames does not equal the three
    // records, and the fatal check ends the child process.
    EXPECT_DEATH(config->build(set, identities(3), {}, p), "x:[0-9]+");
}

TEST(FrameSetConfig, CloneMatchesUntilARoleChanges) {
    FrameSet set;
    fillFrames(set, {FrameSpec{}, FrameSpec{}});
    auto config = FrameSetConfig::create();
    config->build(set, {Eigen::Matrix4d::Identity(), test::imuToCameraAt(Eigen::Vector3d(0.1, 0, 0))}, {},
                  odometry::Parameters());
    auto copy = FrameSetConfig::clone(*config);
    // Compared in both directions, since each call reads one side directly and the other through
    // its accessors.
    EXPECT_TRUE(copy->matchesCameras(*config));
    EXPECT_TRUE(config->matchesCameras(*copy));
    // An empty configuration differs already in its number of records.
    EXPECT_FALSE(FrameSetConfig::create()->matchesCameras(*config));

    auto derivedChanged = FrameSetConfig::clone(*config);
    derivedChanged->setDerivedFrames({1});
    EXPECT_FALSE(derivedChanged->matchesCameras(*config));
    auto secondaryChanged = FrameSetConfig::clone(*config);
    // Index 0 is also the value of an unset secondary frame, so only the flag differs; comparing
    // the index alone would miss this change.
    secondaryChanged->setSecondaryIndex(0);
    EXPECT_FALSE(secondaryChanged->matchesCameras(*config));

    // A frame set of another camera layout (one camera moved) builds records
    // that no longer match.
    FrameSet moved;
    fillFrames(moved, {FrameSpec{}, FrameSpec{}});
    auto other = FrameSetConfig::create();
    // The frames and sizes are the same as before; the second camera sits at 0.2 instead of 0.1,
    // and its transform alone is enough to break the match.
    other->build(moved, {Eigen::Matrix4d::Identity(), test::imuToCameraAt(Eigen::Vector3d(0.2, 0, 0))}, {},
                 odometry::Parameters());
    EXPECT_FALSE(other->matchesCameras(*config));
}

TEST(FrameSetConfig, DataFramesFollowTheAttachedImages) {
    FrameSet set;
    // Without bitmaps the other frame lists stay empty, which leaves the attached image as the
    // only thing to give a role.
    FrameSpec preTracked{false, false};
    preTracked.ownWidth = 640;
    preTracked.ownHeight = 480;
    fillFrames(set, {preTracked, preTracked});
    set.images[0] = std::make_shared<test::StubImage>();
    auto config = FrameSetConfig::create();
    config->build(set, identities(2), {}, noOverlaps());
    EXPECT_TRUE(config->hasDataFrames());
    EXPECT_EQ(config->dataFrames(), Positions{0});
    // Building it again on a set without that image breaks the role.
    set.images[0].reset();
    // The data frames are kept as {0} from the first build, so the check for an attached image at
    // position 0 fails.
    EXPECT_DEATH(config->build(set, identities(2), {}, noOverlaps()), "x:[0-9]+");
}

// The input frames of a set that leave the layout the configuration was built
// for are named before any build, which would fail on them: a camera
// missing, a frame without the image its roles need, an image of another
// size. Frames added beyond the known cameras, rectified copies and frames
// whose roles need no image fit; a configuration never built takes any set.
TEST(FrameSetConfig, NamesTheLayoutChangesOfASet) {
    const FrameSpec plain;
    FrameSpec small = plain;
    small.width = 320;
    small.height = 240;
    // The size of its own is needed because some cases build with this frame first, and without
    // any size that build would be fatal.
    FrameSpec imageless = plain;
    imageless.colour = false;
    imageless.ownWidth = 640;
    imageless.ownHeight = 480;
    // Its source of 0 marks the end of the input cameras when the records are counted.
    FrameSpec copy = plain;
    copy.derived = true;
    copy.source = 0;
    struct Case {
        const char *name;
        std::vector<FrameSpec> built, next;
        const char *change;  // empty: the set fits
    };
    const Case cases[] = {
        {"same layout", {plain, plain}, {plain, plain}, ""},
        {"a camera more", {plain, plain}, {plain, plain, plain}, ""},
        {"camera missing", {plain, plain}, {plain}, "camera 1 is missing (the session's frame sets have 2 cameras)"},
        {"image missing", {plain, plain}, {plain, imageless}, "camera 1 has no image (its frames so far had one)"},
        {"other size", {plain, plain}, {small, plain},
         "camera 0 has an image of 320x240 pixels, but its images so far were 640x480"},
        {"imageless from the first", {plain, imageless}, {plain, imageless}, ""},
        {"an image where none was", {plain, imageless}, {plain, plain}, ""},
        // The copies are not input cameras: a set of the inputs alone fits.
        {"rectified copies", {plain, copy}, {plain}, ""},
        {"rectified copies, input missing", {plain, plain, copy}, {plain},
         "camera 1 is missing (the session's frame sets have 2 cameras)"},
    };
    const odometry::Parameters parameters = noOverlaps();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FrameSetConfig> config = FrameSetConfig::create();
        FrameSet set;
        fillFrames(set, c.built);
        char message[160] = "";
        // Before the first build there are no records to compare with, so whatever the set holds
        // is accepted.
        EXPECT_FALSE(config->describeLayoutChange(set, message, sizeof message));
        // Three transforms cover the largest layout in the table.
        config->build(set, identities(3), {}, parameters);
        // Refilled but not built: the check has to work on a set whose frames have not yet been
        // brought into line with the configuration.
        fillFrames(set, c.next);
        EXPECT_EQ(config->describeLayoutChange(set, message, sizeof message), *c.change != 0);
        if (*c.change) {
            EXPECT_STREQ(message, c.change);
        }
    }
    // A short buffer gets the start of the message.
    std::unique_ptr<FrameSetConfig> config = FrameSetConfig::create();
    FrameSet set;
    fillFrames(set, {plain, plain});
    config->build(set, identities(2), {}, parameters);
    fillFrames(set, {plain});
    // Room for the eight characters of "camera 1" and the terminating zero, so the expected text
    // is exactly what survives the cut.
    char shortMessage[9];
    EXPECT_TRUE(config->describeLayoutChange(set, shortMessage, sizeof shortMessage));
    EXPECT_STREQ(shortMessage, "camera 1");
}

}  // namespace
}  // namespace tracker
