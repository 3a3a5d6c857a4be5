#ifndef LUMORIX_ODOMETRY_TRIANGULATION_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_TRIANGULATION_TEST_SUPPORT_HPP

// Test helpers of the track triangulation (test code only): camera pose
// records built from filter poses and IMU-to-camera transforms, synthetic
// tracks over a trajectory and a rig, a recording hook fake and central
// differences.

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/records/triangulation_records.hpp"
#include "testing/world.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/transform.hpp"

namespace triangulation_test {

/// The camera pose of a filter pose (p, q) seen through `imuToCamera`:
/// A = Rc R(q), dA/dq = Rc dR/dq, c = p - Aᵀ tc. q need not be unit.
inline odometry::TrailCameraPose cameraPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                            const Eigen::Matrix4d &imuToCamera) {
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = util::quaternionToRotationWithDerivatives(q, dR);
    const Eigen::Matrix3d Rc = imuToCamera.topLeftCorner<3, 3>();
    odometry::TrailCameraPose pose;
    pose.rotation = Rc * R;
    for (int k = 0; k < 4; ++k) pose.rotationDerivatives[k] = Rc * dR[k];
    pose.cameraTranslation = imuToCamera.topRightCorner<3, 1>();
    pose.center = p - pose.rotation.transpose() * pose.cameraTranslation;
    return pose;
}

/// A camera pose from a world-to-camera rotation and a centre, with the
/// derivatives of the quaternion of that rotation (no IMU-to-camera offset).
inline odometry::TrailCameraPose cameraPose(const Eigen::Matrix3d &worldToCamera, const Eigen::Vector3d &center) {
    const Eigen::Quaterniond q(worldToCamera);
    return cameraPose(center, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()), Eigen::Matrix4d::Identity());
}

/// A track: one filter pose and IMU-to-camera transform per observation, from
/// which the pose records are rebuilt, and the observations themselves.
struct Track {
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Vector4d> orientations;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<odometry::FrameCameraPair> observations;
    std::vector<Eigen::Vector2d> rays;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<odometry::TrailCameraPose> poses;
    std::uint32_t selectionKind = 0;
    Eigen::Vector3d truth = Eigen::Vector3d::Zero();

    std::size_t size() const { return poses.size(); }

    void rebuildPoses() {
        poses.clear();
        for (std::size_t j = 0; j < positions.size(); ++j)
            poses.push_back(cameraPose(positions[j], orientations[j], imuToCamera[j]));
    }

    odometry::TriangulationInput input(bool jacobians = true, bool timeShift = true) const {
        odometry::TriangulationInput in;
        in.observations = observations;
        in.rays = &rays;
        in.velocities = &velocities;
        in.poses = &poses;
        in.selectionKind = selectionKind;
        in.computeJacobians = jacobians;
        in.computeTimeShiftJacobian = timeShift;
        return in;
    }
};

/// Normalized coordinates of world point X in a camera.
inline Eigen::Vector2d project(const odometry::TrailCameraPose &pose, const Eigen::Vector3d &X) {
    const Eigen::Vector3d x = pose.rotation * (X - pose.center);
    return x.head<2>() / x.z();
}

/// A track of `frames` frames 0.15 s apart along `motion` seen through the
/// rig: camera 0 only, or both cameras in stereo layout (view-0 observations
/// of every frame first). The point lies `depth` metres in front of camera 0
/// of frame 0, slightly off axis. Gaussian noise of `noise` normalized units
/// on every ray, random image velocities.
inline Track makeTrack(const synthetic::Trajectory &motion, const synthetic::Rig &rig, int frames, bool stereo,
                       double depth, double noise, std::uint64_t seed) {
    synthetic::Random random(seed);
    Track track;
    track.selectionKind = stereo ? odometry::kStereoSelection : 0;
    const int views = stereo ? 2 : 1;
    for (int view = 0; view < views; ++view) {
        for (int f = 0; f < frames; ++f) {
            const synthetic::TrajectoryState state = motion.at(0.3 + 0.15 * f);
            track.positions.push_back(state.position);
            track.orientations.push_back(state.orientation());
            track.imuToCamera.push_back(rig.cameras[view].imuToCamera);
            track.observations.push_back({f, std::uint64_t(view)});
        }
    }
    track.rebuildPoses();
    const odometry::TrailCameraPose &first = track.poses[0];
    // Vector components are drawn last to first, in a fixed order, so that
    // every compiler makes the same track.
    const double directionY = random.uniform(-0.2, 0.2);
    const Eigen::Vector3d direction(random.uniform(-0.2, 0.2), directionY, 1.0);
    track.truth = first.center + first.rotation.transpose() * (direction.normalized() * depth);
    for (const odometry::TrailCameraPose &pose : track.poses) {
        const double noiseY = random.normal();
        track.rays.push_back(project(pose, track.truth) + noise * Eigen::Vector2d(random.normal(), noiseY));
        const double velocityY = random.uniform(-0.1, 0.1);
        track.velocities.push_back(Eigen::Vector2d(random.uniform(-0.1, 0.1), velocityY));
    }
    return track;
}

/// A stereo rig of two 640x480 pinhole cameras 10 cm apart, the first one
/// 5 cm forward and 2 cm up from the IMU (a non-zero IMU-to-camera translation).
inline synthetic::Rig stereoRig() {
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    return synthetic::Rig::stereo(camera, camera, 0.1, Eigen::Matrix3d::Identity(),
                                  synthetic::Rig::forwardImuToCamera(Eigen::Vector3d(0.05, 0.01, 0.02)));
}

/// Derivative at 0 of a vector function of one scalar: central differences
/// with steps h and h/2, Richardson-extrapolated (error of order h⁴), so that
/// strongly curved geometry (long, narrow triangles) does not need a step
/// small enough to drown in rounding.
template <class F>
Eigen::Vector3d centralDifference(F &&f, double h) {
    const Eigen::Vector3d wide = (f(h) - f(-h)) / (2.0 * h);
    const Eigen::Vector3d narrow = (f(h / 2) - f(-h / 2)) / h;
    return (4.0 * narrow - wide) / 3.0;
}

/// Records every point the hooks receive.
class RecordingHooks : public odometry::DebugHooks {
public:
    std::vector<Eigen::Vector3f> candidates;
    std::vector<Eigen::Vector3f> finals;
    void triangulationCandidate(const Eigen::Vector3f &point) override { candidates.push_back(point); }
    void triangulatedPoint(const Eigen::Vector3f &point) override { finals.push_back(point); }
};

/// |a - b| relative to max(1, |b|).
inline double relativeError(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return (a - b).norm() / std::max(1.0, b.norm());
}

}  // namespace triangulation_test

#endif
