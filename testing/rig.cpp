/*
 * Builds camera rigs and answers where each camera is at a given moment. The factories fill a Rig
 * with RigCamera entries that store only the IMU-to-camera matrix; the pose queries invert it and
 * chain it with the IMU pose from the trajectory. Lookups by index go through one range check,
 * while the factories reject null cameras before storing them. Image stamps are turned into IMU
 * time before the trajectory is sampled, so the rig's time shift must be set before a pose
 * function is requested.
 */
#include "testing/rig.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "util/logging.hpp"

namespace synthetic {

api::CameraIntrinsics pinholeIntrinsics(int width, int height, double focalLength) {
    api::CameraIntrinsics i;
    i.model = std::int32_t(tracker::CameraModel::PINHOLE);
    i.focalLengthX = i.focalLengthY = focalLength;
    // Integer coordinates are pixel centres, so a width of 640 gives 319.5, midway between columns
    // 319 and 320.
    i.principalPointX = 0.5 * (width - 1);
    i.principalPointY = 0.5 * (height - 1);
    return i;
}

api::CameraIntrinsics kannalaBrandtIntrinsics(int width, int height, double focalLength,
                                              const std::vector<double> &coefficients) {
    api::CameraIntrinsics i = pinholeIntrinsics(width, height, focalLength);
    i.model = std::int32_t(tracker::CameraModel::KANNALA_BRANDT);
    i.distortionCoefficients = coefficients;
    return i;
}

std::shared_ptr<const tracker::Camera> makeCamera(const api::CameraIntrinsics &intrinsics, int width, int height) {
    return std::shared_ptr<const tracker::Camera>(tracker::Camera::build(intrinsics, width, height));
}

util::SE3 lookAt(const Eigen::Vector3d &eye, const Eigen::Vector3d &target, const Eigen::Vector3d &up) {
    const Eigen::Vector3d forward = target - eye;
    const Eigen::Vector3d right = forward.cross(up);
    // The norm of `right` is |forward| |up| sin(angle), so the second test bounds the sine of the
    // angle whatever the vector lengths. A zero `up` fails too, because the comparison is strict.
    LUMORIX_CHECK(forward.norm() > 0 && right.norm() > 1e-12 * forward.norm() * up.norm(),
                  "lookAt: no viewing direction or it is parallel to up");
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld.col(2) = forward.normalized();
    cameraToWorld.col(0) = right.normalized();
    // z cross x keeps the frame right-handed, and needs no normalizing since both are orthogonal
    // unit vectors. Looking along +x with `up` +z gives right = -y and down = -z.
    cameraToWorld.col(1) = cameraToWorld.col(2).cross(cameraToWorld.col(0));
    return util::SE3(eye, Eigen::Quaterniond(cameraToWorld).normalized());
}

util::SE3 RigCamera::cameraToImu() const { return util::SE3::fromMatrix(imuToCamera).inverse(); }

namespace {

const RigCamera &rigCamera(const std::vector<RigCamera> &cameras, int index) {
    // The size is cast to int so that a negative index is compared as signed.
    LUMORIX_CHECK(index >= 0 && index < int(cameras.size()), "camera %d of a rig of %zu", index, cameras.size());
    return cameras[std::size_t(index)];
}

void checkCamera(const std::shared_ptr<const tracker::Camera> &camera) {
    LUMORIX_CHECK(camera != nullptr, "a rig camera is null");
}

}  // namespace

util::SE3 Rig::cameraToWorld(const TrajectoryState &state, int index) const {
    return state.imuToWorldTransform() * rigCamera(cameras, index).cameraToImu();
}

Renderer::PoseAt Rig::poseAt(const Trajectory &trajectory, int index, double stamp) const {
    const util::SE3 cameraToImu = rigCamera(cameras, index).cameraToImu();
    const double t = imuTime(stamp);
    // The time shift is already taken out of `t`, so later changes to the rig don't reach this
    // function. With stamp 2.015, shift 0.015 and offset 0.01 the trajectory is sampled at 2.01.
    return [&trajectory, cameraToImu, t](double offset) {
        return trajectory.at(t + offset).imuToWorldTransform() * cameraToImu;
    };
}

// `options` is a copy: the caller's other settings pass through, but any rolling-shutter timing in
// it is overwritten.
RenderOptions Rig::renderOptions(int index, RenderOptions options) const {
    const RigCamera &camera = rigCamera(cameras, index);
    options.readoutTime = camera.readoutTime;
    options.leftToRight = camera.leftToRight;
    return options;
}

std::vector<api::CameraCalibration> Rig::calibration() const {
    std::vector<api::CameraCalibration> out;
    for (const RigCamera &c : cameras) {
        api::CameraCalibration calibration;
        calibration.imuToCamera = c.imuToCamera;
        // Dereferences the camera unchecked, so a rig assembled without the factories must hold
        // non-null cameras.
        calibration.intrinsics = c.camera->getParameters();
        int width, height;
        c.camera->getImageSize(width, height);
        calibration.imageWidth = width;
        calibration.shutterRollTimeSeconds = c.readoutTime;
        calibration.rollingShutterLeftToRight = c.leftToRight;
        out.push_back(calibration);
    }
    return out;
}

Eigen::Matrix4d Rig::forwardImuToCamera(const Eigen::Vector3d &cameraInImu) {
    Eigen::Matrix3d cameraToImu;
    // Columns: the camera's x (right), y (down) and z (forward) axes in IMU coordinates.
    cameraToImu.col(0) = -Eigen::Vector3d::UnitY();
    cameraToImu.col(1) = -Eigen::Vector3d::UnitZ();
    cameraToImu.col(2) = Eigen::Vector3d::UnitX();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = cameraToImu.transpose();
    // Sends the camera centre to the origin. For a centre of (0.05, 0.01, -0.02) the translation
    // is (0.01, -0.02, -0.05).
    m.block<3, 1>(0, 3) = -cameraToImu.transpose() * cameraInImu;
    return m;
}

Rig Rig::mono(std::shared_ptr<const tracker::Camera> camera, const Eigen::Matrix4d &imuToCamera) {
    checkCamera(camera);
    Rig rig;
    rig.cameras.push_back(RigCamera{std::move(camera), imuToCamera});
    return rig;
}

Rig Rig::stereo(std::shared_ptr<const tracker::Camera> first, std::shared_ptr<const tracker::Camera> second,
                double baseline, const Eigen::Matrix3d &secondToFirst, const Eigen::Matrix4d &imuToFirst) {
    checkCamera(first);
    checkCamera(second);
    Eigen::Matrix4d secondToFirstMatrix = Eigen::Matrix4d::Identity();
    secondToFirstMatrix.topLeftCorner<3, 3>() = secondToFirst;
    secondToFirstMatrix(0, 3) = baseline;
    Rig rig;
    rig.cameras.push_back(RigCamera{std::move(first), imuToFirst});
    // IMU to first, then first to second. With no relative rotation and a baseline of 0.12, x =
    // 0.3 in the first camera becomes 0.18 in the second.
    rig.cameras.push_back(RigCamera{std::move(second), util::inverseTransform(secondToFirstMatrix) * imuToFirst});
    return rig;
}

Rig Rig::rgbd(std::shared_ptr<const tracker::Camera> camera, const Eigen::Matrix4d &imuToCamera) {
    Rig rig = mono(std::move(camera), imuToCamera);
    rig.cameras[0].depth = true;
    return rig;
}

Rig Rig::multiCamera(const std::vector<std::shared_ptr<const tracker::Camera>> &cameras, double radius) {
    LUMORIX_CHECK(!cameras.empty(), "a multi-camera rig needs cameras");
    Rig rig;
    const int n = int(cameras.size());
    for (int k = 0; k < n; ++k) {
        checkCamera(cameras[std::size_t(k)]);
        const double yaw = 2.0 * M_PI * k / n;
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // A forward camera turned about the IMU's z axis.
        Eigen::Matrix4d forward = forwardImuToCamera();
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
        // The transpose undoes the yaw before the forward camera's axes apply. With four cameras,
        // k = 1 has a yaw of 90 degrees and looks along the IMU's +y.
        imuToCamera.topLeftCorner<3, 3>() = forward.topLeftCorner<3, 3>() * turn.transpose();
        // Uses the rotation block just written, so it must come second. The turned centre for k =
        // 1 and radius 0.1 is (0, 0.1, 0).
        imuToCamera.block<3, 1>(0, 3) = -imuToCamera.topLeftCorner<3, 3>() * (turn * Eigen::Vector3d(radius, 0, 0));
        rig.cameras.push_back(RigCamera{cameras[std::size_t(k)], imuToCamera});
    }
    return rig;
}

}  // namespace synthetic
