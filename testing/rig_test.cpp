#include "testing/rig.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/ground_truth.hpp"
#include "testing/imu.hpp"
#include "testing/landmarks.hpp"
#include "testing/random.hpp"
#include "testing/renderer.hpp"
#include "testing/scene.hpp"
#include "util/transform.hpp"

#include "testing/test_support.hpp"

namespace synthetic {
namespace {

using test::kHeight;
using test::kWidth;
using test::pinhole;
using test::room;

// The forward camera looks along the IMU's x axis with image rows along -z, the
// stereo pair has its baseline along the first camera's x axis, and the time
// shift is camera clock minus IMU clock.
TEST(Rig, CameraPlacementAndTimeShift) {
    const Trajectory trajectory = Trajectory::handheld(6);
    const TrajectoryState state = trajectory.at(2.0);
    const Rig mono = Rig::mono(pinhole(), Rig::forwardImuToCamera(Eigen::Vector3d(0.05, 0.01, -0.02)));
    const util::SE3 cameraToWorld = mono.cameraToWorld(state, 0);
    EXPECT_LT((cameraToWorld.translation - (state.position + state.imuToWorld * Eigen::Vector3d(0.05, 0.01, -0.02)))
                  .norm(),
              1e-12);
    EXPECT_LT((cameraToWorld.rotationMatrix().col(2) - state.imuToWorld.col(0)).norm(), 1e-12);   // forward
    EXPECT_LT((cameraToWorld.rotationMatrix().col(1) + state.imuToWorld.col(2)).norm(), 1e-12);   // down
    EXPECT_LT((cameraToWorld.rotationMatrix().col(0) + state.imuToWorld.col(1)).norm(), 1e-12);   // right

    // Stereo: a point at depth z in the first camera has disparity f b / z.
    const double baseline = 0.12;
    const Rig stereo = Rig::stereo(pinhole(), pinhole(), baseline);
    const util::SE3 first = stereo.cameraToWorld(state, 0), second = stereo.cameraToWorld(state, 1);
    const Eigen::Vector3d point = first * Eigen::Vector3d(0.3, -0.2, 2.5);
    Eigen::Vector2d p0, p1;
    ASSERT_TRUE(stereo.cameras[0].camera->rayToPixel(first.inverse() * point, p0));
    ASSERT_TRUE(stereo.cameras[1].camera->rayToPixel(second.inverse() * point, p1));
    EXPECT_NEAR(p0.x() - p1.x(), 400.0 * baseline / 2.5, 1e-9);
    EXPECT_NEAR(p0.y(), p1.y(), 1e-9);
    // A relative rotation: the second camera's axes in the first's are its columns.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Rig toeIn = Rig::stereo(pinhole(), pinhole(), baseline, turn);
    const util::SE3 secondToFirst = toeIn.cameraToWorld(state, 0).inverse() * toeIn.cameraToWorld(state, 1);
    EXPECT_LT((secondToFirst.rotationMatrix() - turn).norm(), 1e-12);
    EXPECT_LT((secondToFirst.translation - Eigen::Vector3d(baseline, 0, 0)).norm(), 1e-12);

    // An image exposed at IMU time t is stamped t + shift.
    Rig shifted = mono;
    shifted.timeShift = 0.015;
    EXPECT_DOUBLE_EQ(shifted.frameStamp(2.0), 2.015);
    const util::SE3 atStamp = shifted.poseAt(trajectory, 0, 2.015)(0.0);
    EXPECT_LT((atStamp.translation - cameraToWorld.translation).norm(), 1e-12);
    const util::SE3 later = shifted.poseAt(trajectory, 0, 2.015)(0.01);
    EXPECT_LT((later.translation - mono.cameraToWorld(trajectory.at(2.01), 0).translation).norm(), 1e-12);

    const std::vector<api::CameraCalibration> calibration = stereo.calibration();
    ASSERT_EQ(calibration.size(), 2u);
    EXPECT_EQ(calibration[1].imuToCamera, stereo.cameras[1].imuToCamera);
    EXPECT_EQ(calibration[1].imageWidth, kWidth);
    EXPECT_EQ(calibration[0].intrinsics.focalLengthX, 400.0);
}

TEST(Rig, MultiCameraAndRgbd) {
    const Rig rig = Rig::multiCamera({pinhole(), pinhole(), pinhole(), pinhole()}, 0.1);
    ASSERT_EQ(rig.cameras.size(), 4u);
    const TrajectoryState level = Trajectory::standstill(Eigen::Vector3d(0, 0, 1)).at(0.0);
    for (int k = 0; k < 4; ++k) {
        const util::SE3 pose = rig.cameraToWorld(level, k);
        const Eigen::Vector3d forward(std::cos(M_PI / 2 * k), std::sin(M_PI / 2 * k), 0.0);
        EXPECT_LT((pose.rotationMatrix().col(2) - forward).norm(), 1e-12) << k;
        EXPECT_LT((pose.rotationMatrix().col(1) - Eigen::Vector3d(0, 0, -1)).norm(), 1e-12) << k;
        EXPECT_LT((pose.translation - (Eigen::Vector3d(0, 0, 1) + 0.1 * forward)).norm(), 1e-12) << k;
    }
    const Rig rgbd = Rig::rgbd(pinhole());
    ASSERT_EQ(rgbd.cameras.size(), 1u);
    EXPECT_TRUE(rgbd.cameras[0].depth);
    RigCamera rolling = rgbd.cameras[0];
    rolling.readoutTime = 0.02;
    rolling.leftToRight = true;
    Rig rollingRig;
    rollingRig.cameras.push_back(rolling);
    const RenderOptions options = rollingRig.renderOptions(0);
    EXPECT_EQ(options.readoutTime, 0.02);
    EXPECT_TRUE(options.leftToRight);
    EXPECT_EQ(rollingRig.calibration()[0].shutterRollTimeSeconds, 0.02);
}

TEST(Scene, RoomIsClosedAndBoxesFaceOutwards) {
    // From anywhere inside, outside the boxes, every direction hits a front face.
    Random random(5);
    int cast = 0;
    for (int k = 0; k < 2000; ++k) {
        // Components drawn last to first, in a fixed order, so that every compiler casts the same rays.
        const double oz = random.uniform(0.2, 2.8), oy = random.uniform(-0.5, 0.5), ox = random.uniform(-0.5, 0.5);
        const Eigen::Vector3d origin(ox, oy, oz);
        const double dz = random.normal(), dy = random.normal(), dx = random.normal();
        const Eigen::Vector3d direction(dx, dy, dz);
        const Hit hit = room().cast(origin, direction);
        EXPECT_GE(hit.surface, 0);
        ++cast;
    }
    EXPECT_EQ(cast, 2000);
    // From above, the top of a box is seen from the front.
    const std::vector<Surface> &surfaces = room().surfaces();
    ASSERT_EQ(surfaces.size(), 6u + 5u * 4u);
    for (std::size_t b = 0; b < 4; ++b) {
        const Surface &top = surfaces[6 + 5 * b + 4];
        const Eigen::Vector3d centre = top.pointAt(0.5 * top.width, 0.5 * top.height);
        const Hit hit = room().cast(centre + Eigen::Vector3d(0.01, 0.02, 1.0), Eigen::Vector3d(-0.01, -0.02, -1.0));
        EXPECT_EQ(hit.surface, int(6 + 5 * b + 4));
        // Seen from inside the box, its faces are invisible: the ray reaches the floor.
        const Hit inside = room().cast(centre - Eigen::Vector3d(0, 0, 0.01), Eigen::Vector3d(0, 0, -1));
        EXPECT_EQ(inside.surface, 4);
    }
}

// Landmark projections agree with the renderer: a visible landmark is on the
// rendered surface at its pixel and at the rendered depth; an occluded one lies
// behind what the image shows.
TEST(Landmarks, ProjectionsAndVisibilityAgreeWithTheRender) {
    const std::vector<Landmark> landmarks = sampleLandmarks(room(), 3000, 4);
    ASSERT_EQ(landmarks.size(), 3000u);
    for (const Landmark &l : landmarks) {
        const Surface &s = room().surfaces()[std::size_t(l.surface)];
        const Eigen::Vector3d local = l.position - s.origin;
        EXPECT_NEAR(local.dot(s.normal()), 0.0, 1e-12);
        EXPECT_GE(local.dot(s.axisU), 0.02 - 1e-12);
        EXPECT_LE(local.dot(s.axisU), s.width - 0.02 + 1e-12);
    }
    EXPECT_EQ(sampleLandmarks(room(), 10, 4)[7].position, landmarks[7].position);

    auto camera = pinhole();
    Renderer renderer(room(), camera);
    RenderOptions options;
    options.depth = options.surfaces = true;
    RenderResult r;
    const Trajectory trajectory = Trajectory::handheld(5);
    const Rig rig = Rig::mono(camera);
    int visible = 0, occluded = 0;
    std::vector<LandmarkProjection> projections;
    for (double t : {0.0, 1.5, 3.0, 4.5, 6.0}) {
        // Low, so that the boxes hide part of the room.
        TrajectoryState state = trajectory.at(t);
        state.position.z() = 0.5;
        const util::SE3 pose = rig.cameraToWorld(state, 0);
        renderer.render(pose, options, r);
        projectLandmarks(room(), landmarks, *camera, pose, projections);
        ASSERT_EQ(projections.size(), landmarks.size());
        for (std::size_t i = 0; i < projections.size(); ++i) {
            const LandmarkProjection &p = projections[i];
            EXPECT_EQ(p.id, landmarks[i].id);
            if (!p.visible && !p.occluded) continue;
            const int x = int(std::lround(p.pixel.x())), y = int(std::lround(p.pixel.y()));
            const double depth = r.depth.at<double>(y, x);
            // Compare at the pixel centre: the landmark itself is up to half a pixel away.
            if (p.visible) {
                ++visible;
                if (r.surfaces.at<int>(y, x) == landmarks[i].surface) {
                    EXPECT_NEAR(depth, p.depth, 0.02 * p.depth);
                }
            } else {
                ++occluded;
                EXPECT_LT(depth, p.depth * 1.001);
            }
        }
        // Exactly at the landmark's own ray the renderer and the projection agree.
        for (const LandmarkProjection &p : projections) {
            if (!p.visible) continue;
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera->pixelToRay(p.pixel, ray));
            const Hit hit = room().cast(pose.translation, pose.rotationMatrix() * ray);
            EXPECT_NEAR(hit.distance * ray.z(), p.depth, 1e-9 * p.depth);
        }
    }
    EXPECT_GT(visible, 1000);
    EXPECT_GT(occluded, 20);
}

TEST(GroundTruth, CsvRoundTrip) {
    const Trajectory trajectory = Trajectory::handheld(3);
    const std::vector<double> times = {0.0, 0.005, 1.0 / 3.0, 7.25};
    const std::vector<GroundTruthPose> poses = imuGroundTruth(trajectory, times);
    const std::string path = ::testing::TempDir() + "lumorix_ground_truth.csv";
    writeGroundTruthCsv(path, poses);
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "time,px,py,pz,qw,qx,qy,qz");
    std::size_t k = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(k, poses.size());
        double v[8];
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                              &v[6], &v[7]),
                  8);
        EXPECT_EQ(v[0], times[k]);
        EXPECT_EQ(Eigen::Vector3d(v[1], v[2], v[3]), poses[k].position);
        EXPECT_GE(v[4], 0.0);
        const Eigen::Quaterniond q(v[4], v[5], v[6], v[7]);
        // Local to world: the quaternion rotates IMU axes into world axes.
        EXPECT_LT((q.toRotationMatrix() - trajectory.at(times[k]).imuToWorld).norm(), 1e-14);
        ++k;
    }
    EXPECT_EQ(k, poses.size());
    std::remove(path.c_str());

    // Camera poses carry the frame stamps and the camera's own pose.
    Rig rig = Rig::mono(pinhole(), Rig::forwardImuToCamera(Eigen::Vector3d(0.1, 0, 0)));
    rig.timeShift = -0.01;
    const std::vector<GroundTruthPose> cameraPoses = cameraGroundTruth(trajectory, rig, 0, {1.0});
    EXPECT_EQ(cameraPoses[0].time, 1.0);
    const util::SE3 expected = rig.cameraToWorld(trajectory.at(1.01), 0);
    EXPECT_LT((cameraPoses[0].position - expected.translation).norm(), 1e-12);

    EXPECT_DEATH(writeGroundTruthCsv("/nonexistent-directory/x.csv", poses),
                 "cannot write ground truth file /nonexistent-directory/x.csv");
}

TEST(World, MisuseIsFatal) {
    Surface skewed = Scene::makeSurface(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
                                        0.1, 0.1, 0.01, 1);
    skewed.axisV = Eigen::Vector3d(0.1, 1.0, 0.0);
    Surface untextured = skewed;
    untextured.axisV = Eigen::Vector3d::UnitY();
    untextured.texture = cv::Mat();
    EXPECT_DEATH(Scene({skewed}), "surface 0: axes are not orthonormal");
    EXPECT_DEATH(Scene({untextured}), "surface 0: texture must be CV_8UC1");
    EXPECT_DEATH(Curve::spline(0.0, 1.0, {1.0, 2.0, 3.0}), "a cubic spline needs 4 control values, got 3");
    EXPECT_DEATH(simulateImu(Trajectory::standstill(), 0.0, 1.0, 0.0), "sample rate 0 Hz");
    EXPECT_DEATH(Rig::mono(nullptr), "a rig camera is null");
    EXPECT_DEATH(Rig::mono(pinhole()).cameraToWorld(TrajectoryState(), 1), "camera 1 of a rig of 1");
    const Scene plane = Scene::plane(Eigen::Vector3d(2, 0, 1), Eigen::Vector3d(-1, 0, 0), 1.0, 1.0, 0.05);
    Renderer renderer(plane, pinhole());
    RenderOptions options;
    options.readoutTime = -0.01;
    RenderResult result;
    EXPECT_DEATH(renderer.render([](double) { return util::SE3(); }, options, result),
                 "rolling-shutter readout time -0.01 s is negative");
    EXPECT_DEATH(lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ()), "parallel to up");
}

}  // namespace
}  // namespace synthetic
