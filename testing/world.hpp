#ifndef LUMORIX_TESTING_WORLD_HPP
#define LUMORIX_TESTING_WORLD_HPP

// The synthetic test world, for tests and benchmarks only (never linked into
// the SDK). Namespace `synthetic`:
//  - Scene (scene.hpp): textured planar rectangles; Scene::room() is a room with
//    walls, floor, ceiling and boxes, Scene::plane() a single plane.
//  - Renderer (renderer.hpp): grey/RGB images, depth, range, surface points and
//    surface indices through any tracker::Camera, with optional rolling
//    shutter, brightness change and noise.
//  - Landmarks (landmarks.hpp): points on the surfaces, their projections and
//    visibility.
//  - Trajectory (trajectory.hpp): analytic motion (handheld, pure rotation,
//    standstill, figure eight, spline) in the odometry's conventions.
//  - simulateImu (imu.hpp): ideal or noisy, biased IMU samples.
//  - Rig (rig.hpp): mono, stereo, RGB-D and multi-camera rigs, IMU-to-camera
//    transforms and the camera-IMU time shift; lookAt and standard cameras.
//  - Ground truth CSV (ground_truth.hpp).
//  - Random (random.hpp): seeded variates, the same on every platform.
//
// A typical stereo sequence:
//   const synthetic::Scene scene = synthetic::Scene::room();
//   const synthetic::Trajectory motion = synthetic::Trajectory::handheld(seed);
//   auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
//   synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
//   synthetic::Renderer left(scene, rig.cameras[0].camera), right(scene, rig.cameras[1].camera);
//   for (double stamp : synthetic::sampleTimes(0, 10, 30)) {
//       left.render(rig.poseAt(motion, 0, stamp), rig.renderOptions(0), leftResult);
//       ...
//   }
//   const auto imu = synthetic::simulateImu(motion, 0, 10, 200, noise);

#include "testing/ground_truth.hpp"
#include "testing/imu.hpp"
#include "testing/landmarks.hpp"
#include "testing/random.hpp"
#include "testing/renderer.hpp"
#include "testing/rig.hpp"
#include "testing/scene.hpp"
#include "testing/texture.hpp"
#include "testing/trajectory.hpp"

#endif
