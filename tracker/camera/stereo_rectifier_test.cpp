/*
 * Checks the rectified camera pair from outside, through build, getCameras and getTransform alone.
 * The tests go from a parallel pair with a known answer to a tilted one probed with random points,
 * then cover the principal point shift, the output width, the cylindrical variant and the fatal
 * case of no baseline. The geometric tests share one pattern: a 3-D point is written in both input
 * cameras' frames, projected through both rectified cameras, and rebuilt from its first pixel and
 * disparity.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/stereo_rectifier.hpp"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::transform;

// Inputs of StereoRectifier::build for one pair; index i means the same camera in both members.
struct Rig {
    std::array<api::CameraIntrinsics, 2> intrinsics;
    std::vector<Eigen::Matrix4d> imuToCameras;
};

// Second camera 12 cm to the right (and slightly off), turned by 3 degrees.
Rig tiltedRig() {
    // The IMU frame is kept apart from the first camera's frame, so a build that took the second
    // transform alone as the relative pose would fail these tests.
    const Eigen::Matrix3d imuToFirst =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    const Eigen::Matrix3d relative =
        Eigen::AngleAxisd(3.0 / 180 * M_PI, Eigen::Vector3d(0.2, 1, 0.3).normalized()).toRotationMatrix();
    const Eigen::Vector3d secondCentreInFirst(0.12, 0.004, -0.003);
    const Eigen::Matrix4d first = transform(imuToFirst, Eigen::Vector3d(0.01, -0.02, 0.03));
    // The translation is -R * c because the centre c of the second camera has to land on its own
    // origin: R * c - R * c = 0.
    const Eigen::Matrix4d firstToSecond = transform(relative, -relative * secondCentreInFirst);
    return {{intrinsics(0, 455.2, 456.1, 318.4, 241.7), intrinsics(0, 458.9, 457.3, 323.0, 238.2)},
            {first, firstToSecond * first}};
}

// With equal orientations and a baseline along x the pair is already rectified, so the expected
// rotation is the identity and depth follows from z = f * B / d.
TEST(StereoRectifier, ParallelRig) {
    const odometry::TrackerParameters parameters;
    // These transforms map points into the cameras, so a translation of -0.1 puts the second
    // camera's centre at x = +0.1, to the right of the first.
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(),
                                                     transform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0})};
    const auto rectifier = StereoRectifier::build(640, 480, {intrinsics(0, 500, 500, 320, 240),
                                                             intrinsics(0, 500, 500, 320, 240)},
                                                  transforms, parameters);
    const auto cameras = rectifier->getCameras();
    for (const auto &camera : cameras) {
        EXPECT_LT((camera->getRectificationRotation() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_EQ(camera->getParameters().model, 0);
    }
    const api::CameraIntrinsics a = cameras[0]->getParameters(), b = cameras[1]->getParameters();
    // Equal focal lengths and principal points make the disparity a function of depth alone, which
    // the formula further down relies on.
    EXPECT_DOUBLE_EQ(a.focalLengthX, b.focalLengthX);
    EXPECT_DOUBLE_EQ(a.principalPointX, b.principalPointX);
    EXPECT_DOUBLE_EQ(a.principalPointY, b.principalPointY);
    // A point at depth 4 m seen by both cameras.
    const Eigen::Vector3d point(0.3, -0.2, 4.0);
    Eigen::Vector2d p0, p1;
    ASSERT_TRUE(cameras[0]->rayToPixel(point, p0));
    // The same point in the second camera's frame: x = 0.3 - 0.1 = 0.2, with y and z unchanged.
    ASSERT_TRUE(cameras[1]->rayToPixel(point - Eigen::Vector3d(0.1, 0, 0), p1));
    // First minus second, the order getTransform expects. It is positive here: f * 0.3 / 4 - f *
    // 0.2 / 4 = f * 0.1 / 4.
    const double d = p0.x() - p1.x();
    const Eigen::Vector4d h = rectifier->getTransform() * Eigen::Vector4d(p0.x(), p0.y(), d, 1.0);
    EXPECT_NEAR(h.z() / h.w(), a.focalLengthX * 0.1 / d, 1e-9);
    EXPECT_NEAR(h.z() / h.w(), 4.0, 1e-9);
}

TEST(StereoRectifier, TiltedRigHasEqualRowsAndRecoversDepth) {
    const Rig rig = tiltedRig();
    const Eigen::Matrix4d firstToSecond = rig.imuToCameras[1] * rig.imuToCameras[0].inverse();
    // A non-zero x shift gives the two cameras different principal points, so the disparity gains
    // a constant offset that getTransform has to take out again. The unshifted pass cannot show
    // this.
    for (const float shift : {0.0f, 0.1f}) {
        odometry::TrackerParameters parameters;
        parameters.rectifiedPrincipalPointShiftX = shift;
        parameters.rectifiedPrincipalPointShiftY = shift / 2;
        const auto rectifier = StereoRectifier::build(640, 480, rig.intrinsics, rig.imuToCameras, parameters);
        const auto cameras = rectifier->getCameras();
        const Eigen::Matrix4d disparityToDepth = rectifier->getTransform();
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> u(-0.6, 0.6), depth(0.5, 30.0);
        double worstRow = 0, worstPoint = 0;
        for (int i = 0; i < 1000; ++i) {
            // Scaling by z keeps x / z and y / z within 0.6, about 31 degrees from the axis in
            // each direction, at any depth.
            const double z = depth(rng);
            // y before x: one fixed order of the draws for every compiler.
            const double y = u(rng) * z, x = u(rng) * z;
            const Eigen::Vector3d p(x, y, z);
            // Both points stay in the input cameras' own frames. The rectification rotation is
            // applied inside rayToPixel, so adding it here would count it twice.
            const Eigen::Vector3d q = (firstToSecond * p.homogeneous()).head<3>();
            Eigen::Vector2d p0, p1;
            ASSERT_TRUE(cameras[0]->rayToPixel(p, p0));
            ASSERT_TRUE(cameras[1]->rayToPixel(q, p1));
            worstRow = std::max(worstRow, std::abs(p0.y() - p1.y()));
            const Eigen::Vector4d h = disparityToDepth * Eigen::Vector4d(p0.x(), p0.y(), p0.x() - p1.x(), 1.0);
            // The error is taken relative to the distance because depths run from 0.5 to 30, and a
            // fixed bound would be far stricter for distant points.
            worstPoint = std::max(worstPoint, (h.head<3>() / h.w() - p).norm() / p.norm());
        }
        EXPECT_LT(worstRow, 1e-6) << "shift " << shift;
        EXPECT_LT(worstPoint, 1e-9) << "shift " << shift;
    }
}

TEST(StereoRectifier, PrincipalPointShiftAndOutputWidth) {
    const Rig rig = tiltedRig();
    const odometry::TrackerParameters plain;
    odometry::TrackerParameters shifted;
    shifted.rectifiedPrincipalPointShiftX = 0.1f;
    odometry::TrackerParameters half;
    half.undistortedFrameWidth = 320;
    // The odd height makes halving inexact, which separates values that follow the scale from
    // those that follow the rounded image size.
    const auto base = StereoRectifier::build(640, 481, rig.intrinsics, rig.imuToCameras, plain);
    const auto moved = StereoRectifier::build(640, 481, rig.intrinsics, rig.imuToCameras, shifted);
    const auto small = StereoRectifier::build(640, 481, rig.intrinsics, rig.imuToCameras, half);
    const api::CameraIntrinsics b0 = base->getCameras()[0]->getParameters();
    const api::CameraIntrinsics b1 = base->getCameras()[1]->getParameters();
    const api::CameraIntrinsics m0 = moved->getCameras()[0]->getParameters();
    const api::CameraIntrinsics m1 = moved->getCameras()[1]->getParameters();
    EXPECT_DOUBLE_EQ(b0.principalPointX, b1.principalPointX);
    // Widened to double, 0.1f is about 1.5e-9 above 0.1. Times a focal length of 455 that is 7e-7,
    // well over the 1e-9 tolerance, so the literal 0.1 would not do.
    const double h = 0.1f;  // the shift is a single-precision parameter
    // The shift is a fraction of the focal length and acts in opposite directions: right in the
    // first camera, left in the second, hence a gap of twice the shift.
    EXPECT_NEAR(m0.principalPointX - b0.principalPointX, h * b0.focalLengthX, 1e-9);
    EXPECT_NEAR(b1.principalPointX - m1.principalPointX, h * b0.focalLengthX, 1e-9);
    EXPECT_NEAR(m0.principalPointX - m1.principalPointX, 2 * h * b0.focalLengthX, 1e-9);

    for (int i = 0; i < 2; ++i) {
        const api::CameraIntrinsics full = base->getCameras()[i]->getParameters();
        const api::CameraIntrinsics halved = small->getCameras()[i]->getParameters();
        EXPECT_NEAR(halved.focalLengthX, full.focalLengthX / 2, 1e-9);
        EXPECT_NEAR(halved.focalLengthY, full.focalLengthY / 2, 1e-9);
        EXPECT_NEAR(halved.principalPointX, full.principalPointX / 2, 1e-9);
        // Exactly half, although the height is rounded up from 240.5 to 241: the principal point
        // follows the scale and not the rounded size.
        EXPECT_NEAR(halved.principalPointY, full.principalPointY / 2, 1e-9);
        int w = 0, h = 0;
        small->getCameras()[i]->getImageSize(w, h);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 241);  // 481 / 2 + 0.5, truncated
    }
    // The baseline entry does not depend on the scale.
    EXPECT_DOUBLE_EQ(small->getTransform()(3, 2), base->getTransform()(3, 2));
}

TEST(StereoRectifier, CylindricalCamerasShareThePinholeGeometry) {
    const Rig rig = tiltedRig();
    odometry::TrackerParameters cylindrical;
    cylindrical.useCylindricalRectification = true;
    const auto pinhole = StereoRectifier::build(640, 480, rig.intrinsics, rig.imuToCameras, {});
    const auto cylinder = StereoRectifier::build(640, 480, rig.intrinsics, rig.imuToCameras, cylindrical);
    for (int i = 0; i < 2; ++i) {
        const api::CameraIntrinsics a = pinhole->getCameras()[i]->getParameters();
        const api::CameraIntrinsics b = cylinder->getCameras()[i]->getParameters();
        EXPECT_EQ(b.model, 3);
        // Compared without tolerance: the cylindrical switch may change the model number but none
        // of these values, not even by rounding.
        EXPECT_EQ(a.focalLengthX, b.focalLengthX);
        EXPECT_EQ(a.principalPointX, b.principalPointX);
        EXPECT_EQ(a.principalPointY, b.principalPointY);
        EXPECT_EQ(pinhole->getCameras()[i]->getRectificationRotation(),
                  cylinder->getCameras()[i]->getRectificationRotation());
    }
}

TEST(StereoRectifier, CoincidentCentresAreFatal) {
    // Both cameras at the same place, the second turned: no baseline.
    const Eigen::Matrix4d first = transform(Eigen::Matrix3d::Identity(), {0.1, 0.2, 0.3});
    // Rotating after `first` turns the camera about its own centre. Its translation column still
    // changes, from (0.1, 0.2, 0.3) to about (0.129, 0.2, 0.289), so comparing the columns would
    // wrongly find a baseline; the centres themselves have to be compared.
    const Eigen::Matrix4d turned =
        transform(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d::Zero()) * first;
    const std::array<api::CameraIntrinsics, 2> pair = {intrinsics(0, 500, 500, 320, 240),
                                                       intrinsics(0, 500, 500, 320, 240)};
    for (const Eigen::Matrix4d &second : {first, turned}) {
        EXPECT_DEATH(StereoRectifier::build(640, 480, pair, {first, second}, {}),
                     "Lumorix ERROR: Stereo rectifier requires non-zero translation between cameras.");
    }
}

}  // namespace
}  // namespace tracker
