/*
 * Turns filter poses and camera extrinsics into world camera poses, then projects one point into
 * those cameras together with its derivative against the filter state. The two steps share one
 * pair list: `poses[t]` must have been built from `observations[t]`, because the projection takes
 * its geometry from the former and its column positions from the latter. The column rule sizes H,
 * and the projection checks the same rule again before it writes. The public projection overloads
 * all end in one routine, which optionally splits H into factors as it goes.
 */
#include "odometry/filter/trail_camera_poses.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "odometry/filter/ekf.hpp"
#include "tracker/camera/frame.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

void cameraExtrinsics(const std::vector<tracker::Frame *> &frames, std::uint64_t camera, Eigen::Matrix3d &Rc,
                      Eigen::Vector3d &tc) {
    const Eigen::Matrix4d T = util::at(frames, std::size_t(camera))->getImuToCamera();
    Rc = T.topLeftCorner<3, 3>();
    tc = T.topRightCorner<3, 1>();
}

}  // namespace

void trailCameraPoses(const EKF &ekf, const std::vector<tracker::Frame *> &frames,
                      const std::vector<FrameCameraPair> &pairs, std::vector<TrailCameraPose> &out) {
    out.clear();
    for (const FrameCameraPair &pair : pairs) {
        Eigen::Matrix3d Rc;
        Eigen::Vector3d tc;
        cameraExtrinsics(frames, pair.cameraIndex, Rc, tc);
        // Observation frames count from the current pose, trail indices from -1: frame 0 reads
        // index -1, frame 20 reads index 19.
        const Eigen::Vector3d p = ekf.poseTrailPosition(pair.frameIndex - 1);
        const Eigen::Vector4d q = ekf.poseTrailOrientation(pair.frameIndex - 1);
        std::array<Eigen::Matrix3d, 4> dR;
        const Eigen::Matrix3d R = util::quaternionToRotationWithDerivatives(q, dR);
        out.emplace_back();
        TrailCameraPose &pose = out.back();
        pose.rotation = Rc * R;
        // The transpose, not an inverse, is part of the contract: the projection differentiates
        // exactly this expression by the quaternion, and for a quaternion that is not of unit
        // length the two differ.
        pose.center = p - pose.rotation.transpose() * tc;
        // The extrinsic rotation is constant, so the derivative of Rc R(q) is Rc times that of
        // R(q).
        for (int k = 0; k < 4; ++k) pose.rotationDerivatives[std::size_t(k)] = Rc * dR[std::size_t(k)];
        pose.cameraTranslation = tc;
        pose.hasStereoPoint = false;
    }
}

void trailCameraPose(const EKF &ekf, const std::vector<tracker::Frame *> &frames, const FrameCameraPair &pair,
                     Eigen::Vector3d &center, Eigen::Matrix3d &rotation) {
    Eigen::Matrix3d Rc;
    Eigen::Vector3d tc;
    cameraExtrinsics(frames, pair.cameraIndex, Rc, tc);
    const Eigen::Vector3d p = ekf.poseTrailPosition(pair.frameIndex - 1);
    rotation = Rc * util::quaternionToRotation(ekf.poseTrailOrientation(pair.frameIndex - 1));
    center = p - rotation.transpose() * tc;
}

// Depends only on the input's shape and the layout, so a caller can size its views before
// projecting. A point block in the state sets the width alone, which requires the pose blocks to
// lie before it.
int projectionJacobianColumns(const ProjectionJacobianInput &in, const EkfStateLayout &layout) {
    const std::vector<TrailCameraPose> &poses = *in.poses;
    const std::vector<FrameCameraPair> &observations = *in.observations;
    const bool chained = !in.point->positionJacobians.empty();
    const int sft = layout.index(EkfVariable::SFT);
    const bool timeShift = chained && in.useTimeShift && sft >= 0;

    int k = in.stateSize;
    if (in.truncateColumns) {
        // Index 0 counts as no point, just like -1.
        if (in.extraPointIndex > 0) {
            k = in.extraPointIndex + 3;
        } else {
            k = 0;
            // The furthest pose block decides, in whatever order the observations come. With the
            // current orientation at index 6, a track seen only from the current pose needs 6 + 4
            // = 10 columns.
            for (const FrameCameraPair &pair : observations)
                k = std::max({k, layout.trailPositionIndex(pair.frameIndex - 1) + 3,
                              layout.trailOrientationIndex(pair.frameIndex - 1) + 4});
        }
        // The time-shift column must lie inside H.
        if (timeShift && !poses.empty()) k = std::max(k, sft + 1);
    }
    return k;
}

int projectionJacobian(const ProjectionJacobianInput &in, Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
                       const EkfStateLayout &layout) {
    // Sizing has to come before the views are made, since a Ref keeps pointing at the storage it
    // was built on.
    H.resize(Eigen::Index(2 * in.poses->size()), projectionJacobianColumns(in, layout));
    predicted.resize(H.rows());
    return projectionJacobian(in, Eigen::Ref<Eigen::MatrixXd>(H), Eigen::Ref<Eigen::VectorXd>(predicted), layout);
}

namespace {

// Works through the observations in order and stops at the first unusable depth, leaving later
// rows at zero. A non-null `factors` receives the same derivatives unsummed, so that sparse + left
// * right equals H.
int projectWithJacobian(const ProjectionJacobianInput &in, Eigen::Ref<Eigen::MatrixXd> H,
                        Eigen::Ref<Eigen::VectorXd> predicted, const EkfStateLayout &layout,
                        ProjectionJacobianFactors *factors) {
    const TriangulationResult &point = *in.point;
    const std::vector<TrailCameraPose> &poses = *in.poses;
    const std::vector<FrameCameraPair> &observations = *in.observations;
    const bool chained = !point.positionJacobians.empty();
    const int sft = layout.index(EkfVariable::SFT);
    const bool timeShift = chained && in.useTimeShift && sft >= 0;

    const std::size_t m = poses.size();
    // The block writes below rely on this width; a view sized for another input would be overrun.
    LUMORIX_CHECK(H.rows() == Eigen::Index(2 * m) && predicted.size() == H.rows() &&
                      H.cols() == projectionJacobianColumns(in, layout),
                  "projection Jacobian views of %d x %d and %d rows for %d observations", int(H.rows()),
                  int(H.cols()), int(predicted.size()), int(m));
    // Caller views may hold an earlier result, and the loop writes only the touched blocks and
    // adds to some of them.
    H.setZero();
    predicted.setZero();
    // The right factor belongs to the point and not to an observation, so it is filled once, ahead
    // of the loop.
    if (factors) {
        LUMORIX_CHECK(factors->sparse.rows() == H.rows() && factors->sparse.cols() == H.cols() &&
                          factors->left.rows() == H.rows() && factors->left.cols() == 3 &&
                          factors->right.rows() == 3 && factors->right.cols() == H.cols(),
                      "projection Jacobian factors of %d x %d, %d x %d and %d x %d for H of %d x %d",
                      int(factors->sparse.rows()), int(factors->sparse.cols()), int(factors->left.rows()),
                      int(factors->left.cols()), int(factors->right.rows()), int(factors->right.cols()),
                      int(H.rows()), int(H.cols()));
        factors->sparse.setZero();
        factors->left.setZero();
        factors->right.setZero();
        Eigen::Ref<Eigen::MatrixXd> &G = factors->right;
        if (chained) {
            for (std::size_t i = 0; i < observations.size(); ++i) {
                // Added, not assigned: two cameras of one frame share the same pose columns and
                // both terms count.
                G.block<3, 3>(0, layout.trailPositionIndex(observations[i].frameIndex - 1)) +=
                    util::at(point.positionJacobians, i);
                G.block<3, 4>(0, layout.trailOrientationIndex(observations[i].frameIndex - 1)) +=
                    util::at(point.orientationJacobians, i);
            }
            if (timeShift) G.col(sft) = point.timeShiftJacobian;
        }
        if (in.extraPointIndex > 0) G.block<3, 3>(0, in.extraPointIndex).setIdentity();
    }

    for (std::size_t t = 0; t < m; ++t) {
        const TrailCameraPose &pose = poses[t];
        const FrameCameraPair &pair = util::at(observations, t);
        const Eigen::Matrix3d &A = pose.rotation;
        const Eigen::Vector3d d = point.point - pose.center;
        const Eigen::Vector3d pc = A * d;
        // A NaN depth fails every comparison, so it has to be caught here, before the sign test.
        if (pc.z() == 0.0 || !std::isfinite(pc.z())) return 1;
        if (pc.z() < 0.0) return 2;

        const double iz = 1.0 / pc.z();
        Eigen::Matrix<double, 2, 3> J2;
        // Derivative of (x/z, y/z). For pc = (1, 2, 4) the prediction is (0.25, 0.5) and the rows
        // are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
        J2 << iz, 0.0, -pc.x() * iz * iz, 0.0, iz, -pc.y() * iz * iz;
        const Eigen::Index row = Eigen::Index(2 * t);
        predicted[row] = pc.x() * iz;
        predicted[row + 1] = pc.y() * iz;

        // The camera centre moves with the quaternion too: dc/dq_k = -D_kᵀ tc.
        Eigen::Matrix<double, 3, 4> G;
        for (int j = 0; j < 4; ++j) {
            const Eigen::Matrix3d &D = pose.rotationDerivatives[std::size_t(j)];
            // Product rule on A (X - c): the first term turns the camera, the second is -A
            // dc/dq_j, whose two minus signs cancel.
            G.col(j) = D * d + A * (D.transpose() * pose.cameraTranslation);
        }
        const Eigen::Matrix<double, 2, 3> J2A = J2 * A;
        const int a = layout.trailPositionIndex(pair.frameIndex - 1);
        const int o = layout.trailOrientationIndex(pair.frameIndex - 1);
        // Moving the camera by +p shifts X - c by -p, hence the sign. These are assignments, so
        // they must precede the chained additions, which may hit the same columns.
        H.block<2, 3>(row, a) = -J2A;
        H.block<2, 4>(row, o) = J2 * G;
        if (factors) {
            factors->sparse.block<2, 3>(row, a) = -J2A;
            factors->sparse.block<2, 4>(row, o) = J2 * G;
            factors->left.block<2, 3>(row, 0) = J2A;
            if (timeShift) factors->sparse.block<2, 1>(row, sft) = -util::at(*in.velocities, t);
        }

        if (chained) {
            // A triangulated point moves with every pose that produced it, so each row collects
            // terms from all observations, not just its own.
            for (std::size_t i = 0; i < observations.size(); ++i) {
                const int ai = layout.trailPositionIndex(observations[i].frameIndex - 1);
                const int oi = layout.trailOrientationIndex(observations[i].frameIndex - 1);
                H.block<2, 3>(row, ai) += J2A * util::at(point.positionJacobians, i);
                H.block<2, 4>(row, oi) += J2A * util::at(point.orientationJacobians, i);
            }
            if (timeShift) H.block<2, 1>(row, sft) = J2A * point.timeShiftJacobian - util::at(*in.velocities, t);
        }
        if (in.extraPointIndex > 0) H.block<2, 3>(row, in.extraPointIndex) += J2A;
    }
    return 0;
}

}  // namespace

int projectionJacobian(const ProjectionJacobianInput &in, Eigen::Ref<Eigen::MatrixXd> H,
                       Eigen::Ref<Eigen::VectorXd> predicted, const EkfStateLayout &layout) {
    return projectWithJacobian(in, H, predicted, layout, nullptr);
}

int projectionJacobian(const ProjectionJacobianInput &in, Eigen::Ref<Eigen::MatrixXd> H,
                       Eigen::Ref<Eigen::VectorXd> predicted, const EkfStateLayout &layout,
                       ProjectionJacobianFactors &factors) {
    return projectWithJacobian(in, H, predicted, layout, &factors);
}

}  // namespace odometry
