#ifndef LUMORIX_ODOMETRY_FUSION_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_FUSION_TEST_SUPPORT_HPP

// A filter, track store and stereo frame set with known true poses for the
// tests of the absolute-measurement updates (test code only).
//
// The store holds `frames` entries: index 0 the current frame (the filter's
// current pose), index k >= 1 trail pose k - 1, at times spaced 0.25 s and
// ending at `newestTime`. Every pose's truth is a small motion along the
// IMU's x axis (the cameras look along it) with a little yaw, roll and pitch.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/rig_frames_test_support.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "util/transform.hpp"

namespace fusion_test {

inline Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &worldToImu) {
    const Eigen::Quaterniond q(worldToImu);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

/// World-to-IMU rotation of yaw, pitch and roll (radians) of the IMU in the
/// world.
inline Eigen::Matrix3d worldToImu(double yaw, double pitch, double roll) {
    const Eigen::Matrix3d imuToWorld =
        (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    return imuToWorld.transpose();
}

/// Direction of world z in IMU coordinates (roll and pitch).
inline Eigen::Vector3d upInImu(const Eigen::Vector4d &q) {
    return util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ();
}

/// Heading of the IMU's x axis in the world.
inline double heading(const Eigen::Vector4d &q) {
    const Eigen::Vector3d x = util::quaternionToRotation(q).transpose() * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}

struct Fixture {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    synthetic::Rig rig = odometry_test::stereoRig();
    std::unique_ptr<odometry_test::RigFrames> rigFrames;
    /// Truth of pose index i at truthPositions[i + 1].
    std::vector<Eigen::Vector3d> truthPositions;
    std::vector<Eigen::Vector4d> truthOrientations;

    /// `configure` adjusts the parameters before anything is built.
    template <class Configure>
    Fixture(int frames, double newestTime, Configure configure) {
        parameters.odometry.cameraTrailLength = 6;
        configure(parameters);
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        rigFrames = std::make_unique<odometry_test::RigFrames>(rig, 2);
        const Eigen::Vector3d gravity(0, 0, parameters.odometry.gravity);
        ekf->initializeOrientation(gravity);
        const double start = newestTime - 0.25 * (frames - 1);
        for (int i = 0; i + 1 < frames; ++i) {
            const double t = start + 0.25 * i;
            ekf->predict(t, Eigen::Vector3d::Zero(), gravity);
            store->setNewestFrame(i, t);
            const int r = store->addFrame(i, t);
            ekf->augmentPoseTrail(r - 1);
        }
        ekf->predict(newestTime, Eigen::Vector3d::Zero(), gravity);
        store->setNewestFrame(frames - 1, newestTime);

        // Truth, oldest pose last.
        for (int i = -1; i < frames - 1; ++i) {
            const double s = -0.1 * (i + 1);
            truthPositions.push_back(Eigen::Vector3d(s, 0.03 * s, 1.5 + 0.02 * s));
            truthOrientations.push_back(quaternionOf(worldToImu(0.3 + 0.2 * s, 0.05 + 0.1 * s, -0.04)));
        }
        setPoses(Eigen::Vector3d::Zero(), 0.0);
    }

    explicit Fixture(int frames = 4, double newestTime = 0.0)
        : Fixture(frames, newestTime, [](odometry::Parameters &) {}) {}

    // The filter and the store refer to `parameters`.
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    int poseCount() const { return int(truthPositions.size()) - 1; }
    const Eigen::Vector3d &truthPosition(int i) const { return truthPositions[std::size_t(i + 1)]; }
    const Eigen::Vector4d &truthOrientation(int i) const { return truthOrientations[std::size_t(i + 1)]; }

    /// Writes every stored pose as the truth moved by `offset` and turned by
    /// `yaw` about the world z axis through the origin.
    void setPoses(const Eigen::Vector3d &offset, double yaw) {
        Eigen::VectorXd x = ekf->state();
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        for (int i = -1; i < poseCount(); ++i) {
            x.segment<3>(layout.trailPositionIndex(i)) = turn * truthPosition(i) + offset;
            const Eigen::Matrix3d R = util::quaternionToRotation(truthOrientation(i)) * turn.transpose();
            x.segment<4>(layout.trailOrientationIndex(i)) = quaternionOf(R);
        }
        ekf->setState(x);
    }

    /// Covariance of the stored poses: positions `positionStd` (m) with
    /// `correlation` between poses, quaternions `quaternionStd`; every other
    /// cross term of the poses is zero.
    void setPoseCovariance(double positionStd, double quaternionStd, double correlation = 0.0) {
        const double s = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        Eigen::MatrixXd P = ekf->covariance();
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        for (int i = -1; i < poseCount(); ++i) {
            for (int start : {layout.trailPositionIndex(i), layout.trailOrientationIndex(i)}) {
                const int size = start == layout.trailPositionIndex(i) ? 3 : 4;
                P.middleRows(start, size).setZero();
                P.middleCols(start, size).setZero();
            }
        }
        for (int i = -1; i < poseCount(); ++i) {
            P.block<4, 4>(layout.trailOrientationIndex(i), layout.trailOrientationIndex(i)) =
                quaternionStd * quaternionStd * s * Eigen::Matrix4d::Identity();
            for (int j = -1; j < poseCount(); ++j) {
                const double c = i == j ? 1.0 : correlation;
                P.block<3, 3>(layout.trailPositionIndex(i), layout.trailPositionIndex(j)) =
                    c * positionStd * positionStd * s * Eigen::Matrix3d::Identity();
            }
        }
        ekf->setCovariance(P);
    }

    const std::vector<tracker::Frame *> &frames() const { return rigFrames->frames; }
    Eigen::Matrix4d imuToCamera(int c = 0) const { return rig.cameras[std::size_t(c)].imuToCamera; }

    /// True world-to-camera matrix of pose i.
    Eigen::Matrix4d truthWorldToCamera(int i, int c = 0) const {
        return util::matrixTimesInversePose(truthPosition(i), truthOrientation(i), imuToCamera(c));
    }

    /// World points seen by camera 0 of pose i at depths 3 .. 9 m, spread over
    /// the central part of the image.
    std::vector<Eigen::Vector3d> pointsInView(int i, int count, std::uint64_t seed) const {
        synthetic::Random random(seed);
        const Eigen::Matrix4d cameraToWorld = truthWorldToCamera(i).inverse();
        std::vector<Eigen::Vector3d> points;
        for (int k = 0; k < count; ++k) {
            // y drawn before x, in a statement of its own, so that every compiler makes the same points.
            const double y = random.uniform(-0.4, 0.4);
            const Eigen::Vector3d ray(random.uniform(-0.5, 0.5), y, 1.0);
            const Eigen::Vector3d p = random.uniform(3.0, 9.0) * ray;
            points.push_back((cameraToWorld * p.homogeneous()).head<3>());
        }
        return points;
    }
};

}  // namespace fusion_test

#endif
