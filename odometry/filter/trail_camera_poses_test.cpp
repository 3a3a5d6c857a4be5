// Trail camera poses and the projection Jacobian, checked against central
// differences of the prediction over every entry of a random filter state.

#include "odometry/filter/trail_camera_poses.hpp"

#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/filter/frames_test_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/rig.hpp"

namespace {

using odometry::FrameCameraPair;
using odometry::ProjectionJacobianInput;
using odometry::TrailCameraPose;
using odometry::TriangulationResult;

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

// The vector's direction is the axis and its length the angle in radians, so a small scale gives a
// slight turn.
Eigen::Matrix3d smallRotation(std::mt19937 &rng, double scale) {
    const Eigen::Vector3d w = odometry_test::randomVector(3, rng, scale);
    return Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
}

/// A filter with trail length 20, two extra points and the time shift; its
/// state is random, with every pose a small perturbation of one pose that
/// looks at the point (0, 0, 0) from about 4 m, so that the point lies in
/// front of every camera.
struct JacobianFixture {
    // `parameters` is declared before `filter`, so it is constructed before the filter is built
    // from it and destroyed after it.
    JacobianFixture() : parameters(odometry_test::filterParameters(20, 2, false, true)) {
        filter = odometry::EKF::build(parameters);
        layout = &filter->stateLayout();
        // The fixed seed makes the state repeatable. All draws below share this generator, so an
        // extra draw shifts every later value.
        std::mt19937 rng(7);
        Eigen::VectorXd x = odometry_test::randomState(*filter, rng);
        // Base pose: IMU at (0, -4, 0.5), camera axis (IMU x) towards the origin.
        const Eigen::Matrix3d imuToWorld = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // Starts at -1 so that the current pose is placed like the trail poses.
        for (int i = -1; i < filter->poseTrailLength(); ++i) {
            const Eigen::Matrix3d R = (imuToWorld * smallRotation(rng, 0.05)).transpose();  // world to IMU
            const Eigen::Quaterniond q(R);  // R(q) is Eigen's rotation matrix of q
            x.segment<3>(layout->trailPositionIndex(i)) =
                Eigen::Vector3d(0.0, -4.0, 0.5) + odometry_test::randomVector(3, rng, 0.1);
            // The scale pushes the quaternion slightly off unit length, so the checks also cover
            // the derivative of the unnormalised rotation formula.
            x.segment<4>(layout->trailOrientationIndex(i)) =
                Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()) * (1.0 + 0.01 * odometry_test::randomVector(1, rng)[0]);
        }
        x[layout->index(odometry::EkfVariable::SFT)] = 0.004;
        filter->setState(x);
        // The baseline: `predict` returns the filter to it, and the central differences step away
        // from it.
        state = x;

        // Camera 0 looks along IMU x; camera 1 sits 0.12 m to its right, slightly turned.
        const Eigen::Matrix4d first = synthetic::Rig::forwardImuToCamera(Eigen::Vector3d(0.02, 0.01, -0.03));
        // The translation is camera 1's origin in camera 0 coordinates. The inverse then chains
        // IMU to camera 0 to camera 1.
        Eigen::Matrix4d secondToFirst = transform(smallRotation(rng, 0.02), Eigen::Vector3d(0.12, 0.0, 0.0));
        const Eigen::Matrix4d second = util::inverseTransform(secondToFirst) * first;
        // The order of these calls fixes the camera indices 0 and 1 used by the pairs.
        frames.add(nullptr, first, 640, 480);
        frames.add(nullptr, second, 640, 480);
    }

    /// predicted(x) with the filter at state x, the point from `pointAt`.
    Eigen::VectorXd predict(const Eigen::VectorXd &x, const std::vector<FrameCameraPair> &pairs,
                            const std::function<TriangulationResult(const Eigen::VectorXd &)> &pointAt,
                            int extraPointIndex) {
        // The state has to be set before the camera poses are taken, since they are computed from
        // the filter; the point is evaluated from the same x.
        filter->setState(x);
        std::vector<TrailCameraPose> poses;
        odometry::trailCameraPoses(*filter, frames.frames, pairs, poses);
        const TriangulationResult point = pointAt(x);
        // Velocities enter only the time-shift column of H, never the prediction, so zeros serve
        // here.
        std::vector<Eigen::Vector2d> velocities(pairs.size(), Eigen::Vector2d::Zero());
        ProjectionJacobianInput in;
        in.point = &point;
        in.velocities = &velocities;
        in.poses = &poses;
        in.observations = &pairs;
        in.stateSize = filter->stateSize();
        in.extraPointIndex = extraPointIndex;
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        // A failed projection is reported but does not stop the helper: the fatal gtest assertions
        // need a function returning void.
        EXPECT_EQ(odometry::projectionJacobian(in, H, predicted, *layout), 0);
        // Puts the baseline back, so that a later `evaluate` does not see a perturbed filter.
        filter->setState(state);
        return predicted;
    }

    /// Central differences of predicted over every state entry.
    Eigen::MatrixXd numericJacobian(const std::vector<FrameCameraPair> &pairs,
                                    const std::function<TriangulationResult(const Eigen::VectorXd &)> &pointAt,
                                    int extraPointIndex) {
        // Runs two full predictions per state entry. Untruncated width is used throughout, so
        // column i always belongs to state entry i.
        const int n = filter->stateSize();
        Eigen::MatrixXd J(Eigen::Index(2 * pairs.size()), n);
        for (int i = 0; i < n; ++i) {
            // The step grows with the entry but never drops below 1e-6: an entry of -4 moves by
            // 4e-6, the time shift of 0.004 by 1e-6.
            const double h = 1e-6 * std::max(1.0, std::abs(state[i]));
            Eigen::VectorXd plus = state, minus = state;
            plus[i] += h;
            minus[i] -= h;
            J.col(i) =
                (predict(plus, pairs, pointAt, extraPointIndex) - predict(minus, pairs, pointAt, extraPointIndex)) /
                (2 * h);
        }
        return J;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    // Points at the layout handed out by `filter`, so it must not be used after the filter is
    // gone.
    const odometry::EkfStateLayout *layout = nullptr;
    // A test that changes the filter's state must change this too, or the next `predict` undoes
    // the change.
    Eigen::VectorXd state;
    odometry_test::TestFrames frames;
};

// The fatal assertions leave only this helper at the first mismatch; the calling test carries on.
void expectClose(const Eigen::MatrixXd &H, const Eigen::MatrixXd &numeric) {
    ASSERT_EQ(H.rows(), numeric.rows());
    ASSERT_EQ(H.cols(), numeric.cols());
    // The tolerance follows the largest entry with a floor of 1: a maximum of 5 allows an error of
    // 5e-6, a maximum of 0.2 still 1e-6. Taking the maximum needs a matrix that is not empty.
    const double scale = std::max(1.0, H.cwiseAbs().maxCoeff());
    for (Eigen::Index c = 0; c < H.cols(); ++c)
        for (Eigen::Index r = 0; r < H.rows(); ++r)
            ASSERT_NEAR(H(r, c), numeric(r, c), 1e-6 * scale) << "row " << r << " column " << c;
}

// Frame 20 is trail index 19, the last pose of a trail of length 20, so the far end of the pose
// blocks is exercised. Frames 0 and 9 appear with both cameras and therefore share columns.
std::vector<FrameCameraPair> trackPairs() {
    // Two cameras of one frame included, current pose included.
    return {{0, 0}, {0, 1}, {1, 0}, {4, 1}, {9, 0}, {9, 1}, {20, 0}};
}

struct Evaluated {
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    // Not a status the projection returns, so a result that was never filled cannot pass for
    // success.
    int status = -1;
};

// Uses the filter's present state for the cameras while the point comes from the caller; the two
// agree only if the point was computed at that same state.
Evaluated evaluate(JacobianFixture &f, const std::vector<FrameCameraPair> &pairs, const TriangulationResult &point,
                   const std::vector<Eigen::Vector2d> &velocities, bool truncate, int extraPointIndex, bool timeShift) {
    std::vector<TrailCameraPose> poses;
    odometry::trailCameraPoses(*f.filter, f.frames.frames, pairs, poses);
    ProjectionJacobianInput in;
    in.point = &point;
    in.velocities = &velocities;
    in.poses = &poses;
    in.observations = &pairs;
    in.stateSize = f.filter->stateSize();
    in.truncateColumns = truncate;
    in.extraPointIndex = extraPointIndex;
    in.useTimeShift = timeShift;
    Evaluated e;
    e.status = odometry::projectionJacobian(in, e.H, e.predicted, *f.layout);
    return e;
}

// Covers the derivatives through the observing cameras alone, as the point ignores the state and
// has empty Jacobian lists.
TEST(ProjectionJacobian, FixedPointMatchesCentralDifferences) {
    JacobianFixture f;
    const auto pairs = trackPairs();
    auto pointAt = [](const Eigen::VectorXd &) {
        TriangulationResult r;
        r.point = Eigen::Vector3d(0.3, 0.2, 0.6);
        return r;
    };
    // Nonzero, so that a time-shift column written by mistake would differ from the numeric one,
    // which is zero here.
    const std::vector<Eigen::Vector2d> velocities(pairs.size(), Eigen::Vector2d(0.3, -0.1));
    // Without point Jacobians the time-shift column stays empty even when asked for.
    const Evaluated e = evaluate(f, pairs, pointAt(f.state), velocities, false, -1, true);
    ASSERT_EQ(e.status, 0);
    expectClose(e.H, f.numericJacobian(pairs, pointAt, -1));
    // Exact equality holds because neither the velocities nor the time-shift flag may influence
    // the prediction.
    EXPECT_EQ(e.predicted, f.predict(f.state, pairs, pointAt, -1));

    // Frame 0 is the current pose (POS, ORI); frame 1 is trail pose 0 (CAM, CAM + 3).
    const int cam = f.layout->index(odometry::EkfVariable::CAM);
    const Evaluated one = evaluate(f, {{1, 0}}, pointAt(f.state), velocities, false, -1, false);
    // Checks both ways: the 3 position and 4 orientation columns of the pose must be nonzero, and
    // every other column zero.
    for (int c = 0; c < one.H.cols(); ++c) EXPECT_EQ(one.H.col(c).isZero(), c < cam || c >= cam + 7) << c;
    const Evaluated current = evaluate(f, {{0, 1}}, pointAt(f.state), velocities, false, -1, false);
    // The nonzero columns are 0 to 2 and 6 to 9; columns 3 to 5 lie between position and
    // orientation and must stay zero.
    for (int c = 0; c < current.H.cols(); ++c) EXPECT_EQ(current.H.col(c).isZero(), c > 2 && (c < 6 || c > 9)) << c;
}

TEST(ProjectionJacobian, InStatePointMatchesCentralDifferences) {
    JacobianFixture f;
    const auto pairs = trackPairs();
    // The second of the two extra points, so the truncated width also has to span the first one's
    // block.
    const int extra = f.filter->extraPointIndex(1);
    Eigen::VectorXd x = f.state;
    x.segment<3>(extra) = Eigen::Vector3d(-0.2, 0.4, 0.3);
    // Both copies are updated: the filter for the analytic H, the fixture's baseline for the
    // central differences.
    f.state = x;
    f.filter->setState(x);
    // Reads the point from the perturbed state, so stepping one of its three entries moves the
    // point itself. The Jacobian lists stay empty; the derivative comes from the point's own
    // block.
    auto pointAt = [extra](const Eigen::VectorXd &s) {
        TriangulationResult r;
        r.point = s.segment<3>(extra);
        return r;
    };
    const std::vector<Eigen::Vector2d> velocities(pairs.size(), Eigen::Vector2d::Zero());
    const Evaluated e = evaluate(f, pairs, pointAt(x), velocities, false, extra, false);
    ASSERT_EQ(e.status, 0);
    expectClose(e.H, f.numericJacobian(pairs, pointAt, extra));
    // Truncated: the width reaches the point's own block.
    const Evaluated t = evaluate(f, pairs, pointAt(x), velocities, true, extra, false);
    ASSERT_EQ(t.H.cols(), extra + 3);
    EXPECT_EQ(t.H, e.H.leftCols(extra + 3));
}

TEST(ProjectionJacobian, ChainedPointJacobiansAndTimeShiftColumn) {
    JacobianFixture f;
    const auto pairs = trackPairs();
    const odometry::EkfStateLayout &layout = *f.layout;
    const int sft = layout.index(odometry::EkfVariable::SFT);
    // X(x) = X0 + sum over observations of M_i p_i + N_i q_i + v * shift: a
    // point whose derivatives are known exactly; frames seen twice collect
    // two terms in the same columns.
    std::vector<Eigen::Matrix3d> M;
    std::vector<Eigen::Matrix<double, 3, 4>> N;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Eigen's Random draws entries from [-1, 1], so each coefficient stays within 0.05. It
        // does not use the fixture's generator, and the test holds for whatever values come out.
        M.push_back(0.05 * Eigen::Matrix3d::Random());
        N.push_back(0.05 * Eigen::Matrix<double, 3, 4>::Random());
    }
    const Eigen::Vector3d v(0.4, -0.2, 0.1);
    // Linear in the state, so M, N and v are its exact derivatives. Frame 0 is seen by both
    // cameras, and its position columns therefore carry M[0] + M[1].
    auto linearPart = [&](const Eigen::VectorXd &s) {
        Eigen::Vector3d X = v * s[sft];
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            X += M[i] * s.segment<3>(layout.trailPositionIndex(pairs[i].frameIndex - 1));
            X += N[i] * s.segment<4>(layout.trailOrientationIndex(pairs[i].frameIndex - 1));
        }
        return X;
    };
    // Cancels the linear part at the baseline, which puts the point at (0.1, 0.3, 0.5), in front
    // of the cameras, whatever M and N are.
    const Eigen::Vector3d X0 = Eigen::Vector3d(0.1, 0.3, 0.5) - linearPart(f.state);
    auto pointAt = [&](const Eigen::VectorXd &s) {
        TriangulationResult r;
        r.point = X0 + linearPart(s);
        r.positionJacobians = M;
        r.orientationJacobians = N;
        r.timeShiftJacobian = v;
        return r;
    };
    std::vector<Eigen::Vector2d> velocities;
    // Each observation gets its own velocity, for example (0.2, -0.3) for the third, so mixed-up
    // rows would show.
    for (std::size_t i = 0; i < pairs.size(); ++i) velocities.push_back(Eigen::Vector2d(0.1 * double(i), -0.3));

    const Evaluated e = evaluate(f, pairs, pointAt(f.state), velocities, false, -1, true);
    ASSERT_EQ(e.status, 0);
    Eigen::MatrixXd numeric = f.numericJacobian(pairs, pointAt, -1);
    // The time-shift column also carries the observation's own image motion.
    for (std::size_t t = 0; t < pairs.size(); ++t) numeric.block<2, 1>(Eigen::Index(2 * t), sft) -= velocities[t];
    expectClose(e.H, numeric);

    // Truncated columns: the leading columns of the full H, up to the oldest pose.
    const Evaluated t = evaluate(f, pairs, pointAt(f.state), velocities, true, -1, true);
    // The oldest pair is frame 20, trail index 19. That its block alone sets the width shows that
    // the time-shift column already lies inside it.
    ASSERT_EQ(t.H.cols(), layout.trailOrientationIndex(19) + 4);
    EXPECT_EQ(t.H, e.H.leftCols(t.H.cols()));
    // Truncation may only drop columns that are zero; here the full H proves it.
    EXPECT_TRUE(e.H.rightCols(e.H.cols() - t.H.cols()).isZero());
}

// Tracks seen only from the current pose are the case where the pose blocks end before the
// time-shift column, so the width has to be extended for it.
TEST(ProjectionJacobian, TruncatedWidthOfCurrentPoseTracks) {
    JacobianFixture f;
    const std::vector<FrameCameraPair> pairs = {{0, 0}, {0, 1}};
    const int sft = f.layout->index(odometry::EkfVariable::SFT);
    TriangulationResult point;
    point.point = Eigen::Vector3d(0.1, 0.2, 0.3);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d(0.5, 0.25));
    // The current pose only needs ORI + 4 = 10 columns.
    EXPECT_EQ(evaluate(f, pairs, point, velocities, true, -1, true).H.cols(), 10);
    // With point Jacobians the time-shift column is written: the width grows to hold it.
    point.positionJacobians.assign(2, Eigen::Matrix3d::Zero());
    point.orientationJacobians.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
    point.timeShiftJacobian = Eigen::Vector3d(1.0, 0.0, 0.0);
    const Evaluated widened = evaluate(f, pairs, point, velocities, true, -1, true);
    ASSERT_EQ(widened.H.cols(), sft + 1);
    const Evaluated full = evaluate(f, pairs, point, velocities, false, -1, true);
    EXPECT_EQ(widened.H, full.H.leftCols(sft + 1));
    // Holds the point's motion through the shift minus the image velocity (0.5, 0.25).
    EXPECT_FALSE(widened.H.col(sft).isZero());
    // Zero point Jacobians without the time shift give the fixed-point H.
    const Evaluated zero = evaluate(f, pairs, point, velocities, true, -1, false);
    TriangulationResult fixed;
    fixed.point = point.point;
    EXPECT_EQ(zero.H, evaluate(f, pairs, fixed, velocities, true, -1, false).H);
}

// Builds the camera poses by hand, so the pairs serve only to choose columns and the depth is
// simply z minus the camera centre's z.
TEST(ProjectionJacobian, DepthStatusesComeFromTheFirstOffendingCamera) {
    JacobianFixture f;
    const std::vector<FrameCameraPair> pairs = {{0, 0}, {3, 0}};
    // Two cameras looking along world z, at the origin and at z = 5.
    std::vector<TrailCameraPose> poses(2);
    poses[1].center = Eigen::Vector3d(0.0, 0.0, 5.0);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d::Zero());
    // Captures `poses` by reference, so the swap further down changes what later calls see.
    auto status = [&](const Eigen::Vector3d &X) {
        TriangulationResult point;
        point.point = X;
        ProjectionJacobianInput in;
        in.point = &point;
        in.velocities = &velocities;
        in.poses = &poses;
        in.observations = &pairs;
        in.stateSize = f.filter->stateSize();
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        return odometry::projectionJacobian(in, H, predicted, *f.layout);
    };
    // Depths 7 and 2, both in front.
    EXPECT_EQ(status(Eigen::Vector3d(0.5, 0.1, 7.0)), 0);
    // Depths 2 and -3: the first camera passes and the second decides.
    EXPECT_EQ(status(Eigen::Vector3d(0.5, 0.1, 2.0)), 2);  // behind the second only
    // Depths 0 and -5: the first camera returns 1 before the second is looked at.
    EXPECT_EQ(status(Eigen::Vector3d(1.0, 2.0, 0.0)), 1);  // zero depth first, then behind
    EXPECT_EQ(status(Eigen::Vector3d(1.0, 2.0, -1.0)), 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(status(Eigen::Vector3d(0.0, 0.0, nan)), 1);
    // A NaN in x reaches the depth too, because zero times NaN in the rotation product is NaN.
    EXPECT_EQ(status(Eigen::Vector3d(nan, 0.0, 1.0)), 1);
    // With the cameras exchanged, the same point at z = 0 now has depths -5 and 0, so the answer
    // turns from 1 into 2.
    std::swap(poses[0], poses[1]);
    EXPECT_EQ(status(Eigen::Vector3d(1.0, 2.0, 0.0)), 2);
    EXPECT_EQ(status(Eigen::Vector3d(1.0, 2.0, 5.0)), 1);

    // No observations: 0 x k, nothing predicted.
    std::vector<FrameCameraPair> none;
    // An empty pair list also removes the two records set up above.
    odometry::trailCameraPoses(*f.filter, f.frames.frames, none, poses);
    EXPECT_TRUE(poses.empty());
    TriangulationResult point;
    ProjectionJacobianInput in;
    in.point = &point;
    in.poses = &poses;
    in.observations = &none;
    in.stateSize = f.filter->stateSize();
    Eigen::MatrixXd H;
    // Starts with the wrong size, so the check below shows that the projection resizes it to zero.
    Eigen::VectorXd predicted(3);
    EXPECT_EQ(odometry::projectionJacobian(in, H, predicted, *f.layout), 0);
    EXPECT_EQ(H.rows(), 0);
    EXPECT_EQ(H.cols(), f.filter->stateSize());
    EXPECT_EQ(predicted.size(), 0);
    in.truncateColumns = true;
    EXPECT_EQ(odometry::projectionJacobian(in, H, predicted, *f.layout), 0);
    // With no observation to widen it, the truncated width stays at its starting value of 0.
    EXPECT_EQ(H.cols(), 0);
}

TEST(TrailCameraPoses, IdentityQuaternionDerivativesAndCentre) {
    const odometry::Parameters p = odometry_test::filterParameters(4, 0, false, false);
    const auto filter = odometry::EKF::build(p);
    Eigen::VectorXd x = filter->state();
    x.segment<3>(0) = Eigen::Vector3d(1.0, 2.0, 3.0);
    filter->setState(x);
    odometry_test::TestFrames frames;
    const Eigen::Vector3d tc(0.1, 0.2, 0.3);
    frames.add(nullptr, transform(Eigen::Matrix3d::Identity(), tc), 10, 10);
    // Stale records, one with the stereo flag set, to show that the output is replaced and not
    // appended to.
    std::vector<TrailCameraPose> poses(2);
    poses[0].hasStereoPoint = true;
    odometry::trailCameraPoses(*filter, frames.frames, {{0, 0}}, poses);
    ASSERT_EQ(poses.size(), 1u);
    const TrailCameraPose &pose = poses[0];
    EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Identity());
    // With identity rotations the centre is p - tc = (1 - 0.1, 2 - 0.2, 3 - 0.3).
    EXPECT_TRUE(pose.center.isApprox(Eigen::Vector3d(0.9, 1.8, 2.7), 1e-15));
    EXPECT_EQ(pose.cameraTranslation, tc);
    EXPECT_FALSE(pose.hasStereoPoint);
    Eigen::Matrix3d Dx, Dy, Dz;
    // Cross-product matrices of the unit axes. At the identity quaternion the derivative by x, y
    // or z is twice the matching one, and by w it is 2w I = 2 I.
    Dx << 0, 0, 0, 0, 0, -1, 0, 1, 0;
    Dy << 0, 0, 1, 0, 0, 0, -1, 0, 0;
    Dz << 0, -1, 0, 1, 0, 0, 0, 0, 0;
    EXPECT_EQ(pose.rotationDerivatives[0], 2.0 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(pose.rotationDerivatives[1], 2.0 * Dx);
    EXPECT_EQ(pose.rotationDerivatives[2], 2.0 * Dy);
    EXPECT_EQ(pose.rotationDerivatives[3], 2.0 * Dz);

    Eigen::Vector3d center;
    Eigen::Matrix3d rotation;
    odometry::trailCameraPose(*filter, frames.frames, {0, 0}, center, rotation);
    EXPECT_EQ(center, pose.center);
    EXPECT_EQ(rotation, pose.rotation);

    // A non-unit quaternion scales the rotation by |q|^2, unnormalised.
    x.segment<4>(6) = Eigen::Vector4d(2.0, 0.0, 0.0, 0.0);
    filter->setState(x);
    odometry::trailCameraPose(*filter, frames.frames, {0, 0}, center, rotation);
    EXPECT_EQ(rotation, 4.0 * Eigen::Matrix3d::Identity());
    // Only camera 0 was added, so index 1 is out of range.
    EXPECT_THROW(odometry::trailCameraPoses(*filter, frames.frames, {{0, 1}}, poses), std::out_of_range);
    EXPECT_THROW(odometry::trailCameraPose(*filter, frames.frames, {0, 1}, center, rotation), std::out_of_range);
}

}  // namespace
