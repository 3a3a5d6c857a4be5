/*
 * Checks how many frames rectification adds, where they land and which frame receives the
 * disparity-to-depth matrix, for sets with no, one, two and three images. Each test builds a small
 * synthetic fisheye set, lets FrameRectifier::build fix the layout from it, and then calls rectify
 * on that set or on a deliberately malformed one. Uniform grey levels and cameras shifted along
 * one axis keep the expected pixels and geometry simple enough to work out by hand.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_rectifier.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::kKb4;

// Used as an IMU-to-camera transform this adds x to a point's first coordinate, so
// translation(-0.1) describes a camera sitting at +0.1 on the IMU's x axis.
Eigen::Matrix4d translation(double x) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t(0, 3) = x;
    return t;
}

const std::vector<Eigen::Matrix4d> kTransforms = {Eigen::Matrix4d::Identity(), translation(-0.1), translation(-0.2)};

// A frame set of `cameras` fisheye frames with grey bitmaps (or none).
std::unique_ptr<FrameSet> frameSet(int cameras, bool withBitmaps = true) {
    auto set = std::make_unique<FrameSet>();
    set->resize(std::size_t(cameras));
    for (int i = 0; i < cameras; ++i) {
        Frame &frame = *set->frames[std::size_t(i)];
        frame.camera = Camera::build(intrinsics(1, 100 + i, 100 + i, 80, 60, kKb4), 160, 120);
        // The layout is chosen by bitmap alone, so leaving it out gives an empty layout even
        // though the cameras are set.
        if (withBitmaps) {
            frame.bitmap = util::Bitmap::createZeroed(160, 120, 1, util::Bitmap::UINT8);
            // Levels 100, 110 and 120 let a test tell from one pixel which input a copy came from.
            frame.bitmap->getMat().setTo(100 + 10 * i);
        }
    }
    return set;
}

odometry::Parameters withSwitches(bool useRectification, bool skipImageUndistortion) {
    odometry::Parameters p;
    p.tracker.useRectification = useRectification;
    p.tracker.skipImageUndistortion = skipImageUndistortion;
    return p;
}

// Without a bitmap no pair is formed, so rectify has nothing to loop over and the matrix is not
// handed out either.
TEST(FrameRectifier, FrameSetWithoutBitmapsIsLeftAlone) {
    const odometry::Parameters p = withSwitches(true, false);
    auto set = frameSet(2, false);
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    rectifier->rectify(*set, kTransforms);
    ASSERT_EQ(set->frames.size(), 2u);
    for (const auto &frame : set->frames) {
        EXPECT_FALSE(frame->isDerived());
        EXPECT_EQ(frame->disparityToDepth, Eigen::Matrix4d::Zero());
    }
}

TEST(FrameRectifier, MonoGetsOneCentredCopy) {
    const odometry::Parameters p = withSwitches(true, false);
    auto set = frameSet(1);
    const Camera *input = set->frames[0]->camera.get();
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    // The second round meets a set that already has its copy at position 1; that frame is cleared
    // and refilled, so the count stays 2.
    for (int round = 0; round < 2; ++round) {
        rectifier->rectify(*set, kTransforms);
        ASSERT_EQ(set->frames.size(), 2u);
        const Frame &derived = *set->frames[1];
        EXPECT_TRUE(derived.isDerived());
        EXPECT_EQ(derived.getSourceFrameIndex(), 0);
        EXPECT_EQ(derived.getOwnImuToCamera(), kTransforms[0]);
        ASSERT_TRUE(derived.bitmap);
        EXPECT_EQ(derived.bitmap->getWidth(), 160);
        const api::CameraIntrinsics t = derived.camera->getParameters();
        EXPECT_EQ(t.model, 0);
        // The target is centred, so the principal point is half of 160 by 120.
        EXPECT_EQ(t.principalPointX, 80);
        EXPECT_EQ(t.principalPointY, 60);
        // The focal length is narrowed to float on its way to the undistorter, hence the float
        // comparison.
        EXPECT_FLOAT_EQ(float(t.focalLengthX), float(input->getFocalLength()));
        EXPECT_EQ(set->frames[0]->camera.get(), input);
        EXPECT_FALSE(set->frames[0]->isDerived());
    }
}

TEST(FrameRectifier, StereoGetsTwoRectifiedCopies) {
    const odometry::Parameters p = withSwitches(true, false);
    auto set = frameSet(2);
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    rectifier->rectify(*set, kTransforms);
    ASSERT_EQ(set->frames.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        const Frame &derived = *set->frames[std::size_t(2 + i)];
        EXPECT_TRUE(derived.isDerived());
        EXPECT_EQ(derived.getSourceFrameIndex(), i);
        EXPECT_EQ(derived.getOwnImuToCamera(), kTransforms[std::size_t(i)]);
        ASSERT_TRUE(derived.bitmap);
        // The remapped image of a uniform source is that grey level away from black borders.
        EXPECT_EQ(derived.bitmap->getMat().at<std::uint8_t>(60, 80), 100 + 10 * i);
        // The inputs stay zero because the matrix went to the first copy, at position 2.
        EXPECT_EQ(set->frames[std::size_t(i)]->disparityToDepth, Eigen::Matrix4d::Zero());
    }
    EXPECT_NE(set->frames[2]->disparityToDepth, Eigen::Matrix4d::Zero());
    EXPECT_EQ(set->frames[3]->disparityToDepth, Eigen::Matrix4d::Zero());
    // Rectified rows: a point seen by both rectified cameras lands on one row.
    const Eigen::Vector3d point(0.2, -0.1, 2.0);
    Eigen::Vector2d p0, p1;
    ASSERT_TRUE(set->frames[2]->camera->rayToPixel(point, p0));
    // The second camera sees the point shifted by -0.1, at (0.1, -0.1, 2.0). The ratio y / z is
    // -0.05 in both cameras, so only the column may differ.
    ASSERT_TRUE(set->frames[3]->camera->rayToPixel(point - Eigen::Vector3d(0.1, 0, 0), p1));
    EXPECT_NEAR(p0.y(), p1.y(), 1e-9);
}

// Three bitmaps still form just the pair (0, 1), so the copies follow the three inputs at
// positions 3 and 4, and frame 2 gets none.
TEST(FrameRectifier, ThirdCameraIsLeftAlone) {
    const odometry::Parameters p = withSwitches(true, false);
    auto set = frameSet(3);
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    rectifier->rectify(*set, kTransforms);
    ASSERT_EQ(set->frames.size(), 5u);
    EXPECT_EQ(set->frames[3]->getSourceFrameIndex(), 0);
    EXPECT_EQ(set->frames[4]->getSourceFrameIndex(), 1);
    EXPECT_FALSE(set->frames[2]->isDerived());
}

// Both undistorter slots are null with these switches, so the set keeps its size and the first
// input frame itself receives the matrix.
TEST(FrameRectifier, SkippedUndistortionOnlyHandsOverTheMatrix) {
    const odometry::Parameters p = withSwitches(false, true);
    auto set = frameSet(2);
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    rectifier->rectify(*set, kTransforms);
    ASSERT_EQ(set->frames.size(), 2u);
    EXPECT_NE(set->frames[0]->disparityToDepth, Eigen::Matrix4d::Zero());
    EXPECT_EQ(set->frames[1]->disparityToDepth, Eigen::Matrix4d::Zero());
    // The matrix gives a point at the baseline-implied depth: d = f * 0.1 / z.
    const Eigen::Matrix4d q = set->frames[0]->disparityToDepth;
    const double f = q(2, 3);
    // The pixel is the principal point, which cancels the x and y rows. With disparity f * 0.1 / 5
    // and baseline 0.1, w becomes f / 5 while z is f, so z / w is 5.
    const Eigen::Vector4d h = q * Eigen::Vector4d(-q(0, 3), -q(1, 3), f * 0.1 / 5.0, 1.0);
    EXPECT_NEAR(h.z() / h.w(), 5.0, 1e-6);
}

TEST(FrameRectifier, MalformedLaterSetsThrow) {
    const odometry::Parameters p = withSwitches(true, false);
    auto set = frameSet(2);
    const auto rectifier = FrameRectifier::build(*set, kTransforms, p);
    auto missingBitmap = frameSet(2);
    missingBitmap->frames[1]->bitmap.reset();
    // The second frame of the pair fails the check that runs ahead of the resize, so the set still
    // has 2 frames afterwards.
    EXPECT_THROW(rectifier->rectify(*missingBitmap, kTransforms), std::out_of_range);
    EXPECT_EQ(missingBitmap->frames.size(), 2u);
    auto tooFew = frameSet(1);
    EXPECT_THROW(rectifier->rectify(*tooFew, kTransforms), std::out_of_range);
    EXPECT_EQ(tooFew->frames.size(), 1u);
    // A single transform covers index 0 only, and the pair also needs index 1. The set itself is
    // well-formed and is not touched by the failed call, so it can be used again below.
    EXPECT_THROW(rectifier->rectify(*set, {Eigen::Matrix4d::Identity()}), std::out_of_range);
    // The rectifier still works on a well-formed set afterwards.
    rectifier->rectify(*set, kTransforms);
    EXPECT_EQ(set->frames.size(), 4u);
}

}  // namespace
}  // namespace tracker
