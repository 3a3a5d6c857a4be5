#include "tracker/camera/camera_overlap.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::transform;

// A frame with a camera and its own camera record.
struct TestFrame {
    std::unique_ptr<Frame> frame = Frame::create();
    FrameCameraInfo info;

    TestFrame(std::shared_ptr<const Camera> camera, const Eigen::Matrix4d &imuToCamera) {
        camera->getImageSize(info.width, info.height);
        info.imuToCamera = imuToCamera;
        frame->camera = std::move(camera);
        frame->setCameraInfo(&info);
    }
};

std::shared_ptr<const Camera> pinhole() { return Camera::build(intrinsics(0, 500, 500, 320, 240), 640, 480); }

TEST(CameraOverlap, IdenticalCamerasGiveTheFullImage) {
    const Eigen::Matrix4d pose = transform(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix(),
                                           Eigen::Vector3d(0.1, 0.2, 0.3));
    const TestFrame a(pinhole(), pose), b(pinhole(), pose);
    for (const float distance : {50.0f, -1.0f}) {
        OverlapRect rect;
        EXPECT_TRUE(computeOverlapRect(3, 5, *a.frame, *b.frame, rect, distance));
        EXPECT_EQ(rect.frameIndex, 3u);
        EXPECT_EQ(rect.otherFrameIndex, 5u);
        EXPECT_NEAR(rect.x0, 0.0f, 1e-4);
        EXPECT_NEAR(rect.y0, 0.0f, 1e-4);
        EXPECT_EQ(rect.x1, 640.0f);
        EXPECT_EQ(rect.y1, 480.0f);
    }
}

TEST(CameraOverlap, SideBySideCameras) {
    // B 0.1 m to the right of A, both looking forward; midpoints at 50 m.
    const TestFrame a(pinhole(), Eigen::Matrix4d::Identity());
    const TestFrame b(pinhole(), transform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0}));
    Eigen::Vector2d q;
    EXPECT_FALSE(projectIntoOtherFrame({0, 240}, q, *a.frame, *b.frame, 50));
    EXPECT_NEAR(q.x(), -1.19, 0.005);
    EXPECT_TRUE(projectIntoOtherFrame({320, 0}, q, *a.frame, *b.frame, 50));
    EXPECT_NEAR(q.x(), 318.89, 0.005);
    OverlapRect rect;
    EXPECT_TRUE(computeOverlapRect(0, 1, *a.frame, *b.frame, rect, 50));
    EXPECT_EQ(rect.x0, 0.0f);
    EXPECT_NEAR(rect.x1, 638.81f, 0.005);
    EXPECT_NEAR(rect.y0, 0.0f, 1e-4);
    EXPECT_EQ(rect.y1, 480.0f);
}

TEST(CameraOverlap, CamerasFacingAwayDoNotOverlap) {
    const TestFrame a(pinhole(), Eigen::Matrix4d::Identity());
    const TestFrame b(pinhole(), transform(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                                           Eigen::Vector3d::Zero()));
    OverlapRect rect;
    EXPECT_FALSE(computeOverlapRect(0, 1, *a.frame, *b.frame, rect, -1.0f));
    EXPECT_EQ(rect.x0, 0.0f);
    EXPECT_EQ(rect.y0, 0.0f);
    EXPECT_EQ(rect.x1, 640.0f);
    EXPECT_EQ(rect.y1, 480.0f);
}

TEST(CameraOverlap, DistanceZeroPutsEveryMidpointAtTheOpticalCentre) {
    // A's optical centre lies 1 m in front of B: all four midpoints land on B's
    // principal point; only the left and top sides move.
    const TestFrame a(pinhole(), Eigen::Matrix4d::Identity());
    const TestFrame b(pinhole(), transform(Eigen::Matrix3d::Identity(), {0, 0, 1}));
    OverlapRect rect;
    EXPECT_TRUE(computeOverlapRect(0, 1, *a.frame, *b.frame, rect, 0.0f));
    EXPECT_EQ(rect.x0, 320.0f);
    EXPECT_EQ(rect.y0, 240.0f);
    EXPECT_EQ(rect.x1, 640.0f);
    EXPECT_EQ(rect.y1, 480.0f);
}

TEST(CameraOverlap, PixelsWithoutRayNeverProject) {
    // A cylindrical camera whose image edges lie beyond 90 degrees of azimuth:
    // pixelToRay fails there without writing a ray.
    const TestFrame a(Camera::build(intrinsics(3, 100, 600, 320, 240), 640, 480), Eigen::Matrix4d::Identity());
    const TestFrame b(pinhole(), Eigen::Matrix4d::Identity());
    Eigen::Vector2d q;
    EXPECT_FALSE(projectIntoOtherFrame({0, 240}, q, *a.frame, *b.frame, 10));
    EXPECT_TRUE(std::isinf(q.x()) && std::isinf(q.y()));
    OverlapRect rect;
    EXPECT_TRUE(computeOverlapRect(0, 1, *a.frame, *b.frame, rect, 10));
    EXPECT_EQ(rect.x0, 0.0f);
    EXPECT_EQ(rect.x1, 640.0f);
    EXPECT_NEAR(rect.y0, 40.0f, 1e-3);  // height -0.4 on the cylinder, row 40 in B
    EXPECT_NEAR(rect.y1, 440.0f, 1e-3);

    // A four-coefficient fisheye clamps the ray of a pixel beyond its field of
    // view, and that clamped ray is used.
    const TestFrame fisheye(Camera::build(intrinsics(1, 100, 100, 320, 240, {0.01, 0.0, 0.0, 0.0}), 640, 480),
                            Eigen::Matrix4d::Identity());
    const TestFrame side(pinhole(), transform(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                                              Eigen::Vector3d::Zero()));
    EXPECT_TRUE(projectIntoOtherFrame({0, 240}, q, *fisheye.frame, *side.frame, -1.0f));
    EXPECT_NEAR(q.x(), 320, 1e-6);
    EXPECT_NEAR(q.y(), 240, 1e-6);
}

TEST(Frame, CameraRecordIsRequired) {
    const auto frame = Frame::create();
    EXPECT_DEATH(frame->getCameraWidth(), "Lumorix ERROR: x:[0-9]+");
    FrameCameraInfo info;
    info.width = 7;
    frame->setCameraInfo(&info);
    EXPECT_EQ(frame->getCameraWidth(), 7);
    frame->clear();
    EXPECT_DEATH(frame->getCameraWidth(), "Lumorix ERROR: x:[0-9]+");
}

}  // namespace
}  // namespace tracker
