// Triangulation geometry utilities, the two-pose triangulation and the linear
// track triangulation, on computed truth.

#include <cmath>
#include <limits>

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "odometry/tracks/triangulation_test_support.hpp"
#include "odometry/tracks/two_pose_triangulation.hpp"

namespace {

using odometry::TrailCameraPose;
using odometry::TriangulationStatus;
using triangulation_test::cameraPose;
using triangulation_test::centralDifference;
using triangulation_test::project;
using triangulation_test::relativeError;
using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// The random vectors of these tests have their components drawn last to
// first, in a fixed order, so that every compiler makes the same cases.
Eigen::Vector3d normalVector3(synthetic::Random &random) {
    // Function arguments have no fixed evaluation order, so z and y are drawn in a declaration of
    // their own, which runs left to right. Only one draw is left inside the constructor call.
    const double z = random.normal(), y = random.normal();
    return Eigen::Vector3d(random.normal(), y, z);
}

Eigen::Vector4d randomQuaternion(synthetic::Random &random) {
    // Four independent normal values scaled to unit length give a uniformly distributed rotation.
    // The component order is w, x, y, z.
    const double q3 = random.normal(), q2 = random.normal(), q1 = random.normal();
    Eigen::Vector4d q(random.normal(), q1, q2, q3);
    return q.normalized();
}

// Reference built as V S+ Uᵀ, independent of the QR route that pseudoInverse3x2() takes.
Matrix23 svdPseudoInverse(const Matrix32 &M) {
    const Eigen::JacobiSVD<Matrix32> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Vector2d s = svd.singularValues();
    Eigen::Matrix2d inverse = Eigen::Matrix2d::Zero();
    // Singular values come sorted in decreasing order, so s[0] is the largest and the cutoff is
    // relative to it. For the zero matrix the test is 0 > 0, and the inverse stays zero.
    for (int i = 0; i < 2; ++i)
        if (s[i] > 1e-12 * s[0]) inverse(i, i) = 1.0 / s[i];
    // The full U is 3x3, but only its first two columns belong to a singular value.
    return svd.matrixV() * inverse * svd.matrixU().leftCols<2>().transpose();
}

// Builds matrices of known rank and keeps the worst error for each rank separately, so that a
// failure points at one branch of the rank switch.
TEST(TriangulationGeometry, PseudoInverseEqualsSvdReferenceForEveryRank) {
    synthetic::Random random(11);
    double worst[3] = {0, 0, 0};
    for (int rank = 0; rank <= 2; ++rank) {
        for (int trial = 0; trial < 1000; ++trial) {
            Matrix32 M = Matrix32::Zero();
            const Eigen::Vector3d a = normalVector3(random);
            if (rank == 2) {
                M << a, normalVector3(random);
            } else if (rank == 1) {
                // Exactly parallel columns: a power-of-two multiple, or one zero column.
                const int shape = trial % 3;
                // Multiplying by a power of two changes only the exponent, so the second column is
                // parallel to the first without rounding. A rounded factor could leave a tiny
                // independent part and blur the rank.
                const double factor = std::ldexp(trial % 2 ? 1.0 : -1.0, random.index(9) - 4);
                // Shape 2 zeroes the first column, shape 1 the second, and shape 0 keeps both.
                // This covers a pivot in either position.
                M.col(0) = shape == 2 ? Eigen::Vector3d::Zero() : a;
                M.col(1) = shape == 1 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(factor * a);
            }
            const Matrix23 reference = svdPseudoInverse(M);
            const Matrix23 P = odometry::pseudoInverse3x2(M);
            // The reference is zero for rank 0; the floor keeps the quotient defined, and the next
            // line records the plain norm of P for that rank instead.
            const double error = (P - reference).norm() / std::max(reference.norm(), 1e-300);
            worst[rank] = std::max(worst[rank], rank == 0 ? P.norm() : error);
        }
    }
    // Rank 0 returns a constant zero matrix, so the comparison can be exact, unlike those for the
    // computed ranks.
    EXPECT_EQ(worst[0], 0.0);
    EXPECT_LT(worst[1], 1e-12);
    EXPECT_LT(worst[2], 1e-12);

    Matrix32 axes = Matrix32::Zero();
    // With orthonormal columns the pseudo-inverse is the transpose, and these entries of 0 and 1
    // allow an exact comparison.
    axes(0, 0) = axes(1, 1) = 1.0;
    EXPECT_EQ(odometry::pseudoInverse3x2(axes), axes.transpose());
    Matrix32 M;
    // The values fill the matrix row by row: (1, 2), (-3, 0.5), (2, 4). The columns are
    // independent, so the closed form (MᵀM)⁻¹Mᵀ applies.
    M << 1, 2, -3, 0.5, 2, 4;
    EXPECT_LT(relativeError(odometry::pseudoInverse3x2(M), (M.transpose() * M).inverse() * M.transpose()), 1e-14);
}

// Random normal matrices have rank 2 with probability one, which keeps the check where the
// derivative formula holds: the rank must not change between M - h dM and M + h dM.
TEST(TriangulationGeometry, PseudoInverseDerivativeMatchesCentralDifferences) {
    synthetic::Random random(12);
    double worst = 0.0;
    for (int trial = 0; trial < 1000; ++trial) {
        Matrix32 M, dM;
        for (int i = 0; i < 6; ++i) M.data()[i] = random.normal(), dM.data()[i] = random.normal();
        const Matrix23 P = odometry::pseudoInverse3x2(M);
        const Matrix23 analytic = odometry::pseudoInverseDerivative(M, P, dM);
        // A compromise: the truncation error falls with h², about 1e-12 here, while rounding grows
        // as epsilon / h, about 1e-10. Both stay well below the 1e-6 bound for well-conditioned
        // matrices.
        const double h = 1e-6;
        const Matrix23 numeric =
            (odometry::pseudoInverse3x2(M + h * dM) - odometry::pseudoInverse3x2(M - h * dM)) / (2 * h);
        worst = std::max(worst, relativeError(analytic, numeric));
    }
    EXPECT_LT(worst, 1e-6);
}

TEST(TriangulationGeometry, BehindAnyCameraAndSmallHelpers) {
    std::vector<TrailCameraPose> poses;
    const Eigen::Vector3d ahead(0.1, -0.2, 3.0);
    EXPECT_FALSE(odometry::isBehindAnyCamera(ahead, poses));
    poses.push_back(cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()));
    poses.push_back(cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0)));
    EXPECT_FALSE(odometry::isBehindAnyCamera(ahead, poses));
    EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(5, 5, 0), poses));  // on the principal plane
    // The depth becomes NaN, and NaN < 0 is false, so the point does not count as behind.
    EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(0, 0, std::nan("")), poses));
    // Turned half around about y, the third camera looks along -z.
    poses.push_back(cameraPose(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                               Eigen::Vector3d(0, 0, 1)));
    // The third camera sees the point at a depth of about -(3 - 1) = -2; one such pose is enough,
    // although the first two have it in front.
    EXPECT_TRUE(odometry::isBehindAnyCamera(ahead, poses));

    std::array<Eigen::Matrix3d, 3> blocks = {Eigen::Matrix3d::Random(), Eigen::Matrix3d::Random(),
                                             Eigen::Matrix3d::Random()};
    // Starting from sevens shows that contractMatrices() clears its output before summing.
    Eigen::Matrix3d out = Eigen::Matrix3d::Constant(7.0);
    odometry::contractMatrices(out, blocks, Eigen::Vector3d::UnitX());
    EXPECT_EQ(out, blocks[0]);
    odometry::contractMatrices(out, blocks, Eigen::Vector3d(1, 2, -1));
    EXPECT_LT(relativeError(out, blocks[0] + 2 * blocks[1] - blocks[2]), 1e-15);

    Eigen::Vector3f world;
    odometry::inverseDepthToWorld(world, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d::Zero(),
                                  Eigen::Matrix3d::Identity());
    EXPECT_EQ(world, Eigen::Vector3f(0, 0, 1));
    const Eigen::Matrix3d B = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // With rho = 0.5 the camera-frame point is (0.5, -0.25, 1) / 0.5 = (1, -0.5, 2), the vector
    // used in the expectation. The tolerance allows for the rounding to float.
    odometry::inverseDepthToWorld(world, Eigen::Vector3d(0.5, -0.25, 0.5), Eigen::Vector3d(1, 2, 3), B);
    EXPECT_LT((world.cast<double>() - (Eigen::Vector3d(1, 2, 3) + B * Eigen::Vector3d(1, -0.5, 2))).norm(), 1e-6);
}

// ---- two-pose triangulation ---------------------------------------------------

struct TwoPoseCase {
    TrailCameraPose a, b;
    Eigen::Vector3d world;
    Eigen::Vector2d rayA, rayB, velocityA, velocityB;
    // Kept beside the finished poses so that a test can change one parameter and rebuild the pose
    // from it.
    Eigen::Vector4d quaternionA, quaternionB;
    Eigen::Vector3d centerA, centerB;

    // The input holds pointers into this object, which is enough because it is used only during
    // the call. A null jacobian asks for the point alone; timeShift selects whether the last
    // column is computed.
    Eigen::Vector3d solve(odometry::TwoPoseJacobian *jacobian, bool timeShift = true) const {
        odometry::TwoPoseTriangulationInput in;
        in.poseA = &a;
        in.poseB = &b;
        in.normalizedA = &rayA;
        in.normalizedB = &rayB;
        in.velocityA = &velocityA;
        in.velocityB = &velocityB;
        in.computeJacobians = jacobian != nullptr;
        in.computeTimeShiftJacobian = timeShift;
        return odometry::triangulateTwoPose(in, jacobian);
    }
};

// Random pair: baseline at least 5 cm, the point 0.3 to 50 m in front of A.
TwoPoseCase randomPair(synthetic::Random &random) {
    TwoPoseCase c;
    // Repeats until a pair passes the depth test near the end; a rejected pair is redrawn
    // completely, not patched.
    for (;;) {
        c.quaternionA = randomQuaternion(random);
        const double centerZ = random.uniform(-5, 5), centerY = random.uniform(-5, 5);
        c.centerA = Eigen::Vector3d(random.uniform(-5, 5), centerY, centerZ);
        c.a = cameraPose(c.centerA, c.quaternionA, Eigen::Matrix4d::Identity());
        // Uniform in the logarithm, so equal ratios are equally likely: 0.3 to 3 m comes up as
        // often as 3 to 30 m. The value is a distance along the ray, since the direction is
        // normalized before scaling.
        const double depth = std::exp(random.uniform(std::log(0.3), std::log(50.0)));
        const double directionY = random.uniform(-0.5, 0.5);
        const Eigen::Vector3d direction(random.uniform(-0.5, 0.5), directionY, 1.0);
        c.world = c.centerA + c.a.rotation.transpose() * (direction.normalized() * depth);
        // The baseline is 1 to 30 % of the distance, with a floor: 2 m at 1 % would give 0.02 and
        // is raised to 0.05.
        const double baseline = std::max(0.05, depth * random.uniform(0.01, 0.3));
        Eigen::Vector3d offset = normalVector3(random);
        c.centerB = c.centerA + offset.normalized() * baseline;
        // B looks at the point, with a random roll and small tilt (the tilt drawn first).
        const Eigen::Vector3d axis = (c.world - c.centerB).normalized();
        const double tilt = random.uniform(-0.3, 0.3), roll = random.uniform(-3, 3);
        // Read from right to left: tilt about x, roll about the optical axis, then swing z onto
        // the line of sight. Since the tilt acts first, the point appears off B's image centre.
        const Eigen::Matrix3d cameraToWorld =
            Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), axis).toRotationMatrix() *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
            Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX()).toRotationMatrix();
        // The product maps camera to world, whereas the pose quaternion describes world to camera,
        // hence the transpose.
        const Eigen::Quaterniond qB(Eigen::Matrix3d(cameraToWorld.transpose()));
        // Spelled out with w first, because Eigen's own coefficient storage puts w last.
        c.quaternionB = Eigen::Vector4d(qB.w(), qB.x(), qB.y(), qB.z());
        c.b = cameraPose(c.centerB, c.quaternionB, Eigen::Matrix4d::Identity());
        // Keeps the projection into B away from a division by a depth near zero.
        if ((c.b.rotation * (c.world - c.b.center)).z() < 0.1) continue;
        c.rayA = project(c.a, c.world);
        c.rayB = project(c.b, c.world);
        const double velocityAY = random.normal();
        c.velocityA = Eigen::Vector2d(random.normal(), velocityAY) * 0.1;
        const double velocityBY = random.normal();
        c.velocityB = Eigen::Vector2d(random.normal(), velocityBY) * 0.1;
        return c;
    }
}

// Compares each analytic column with a numeric derivative obtained by solving again from a
// modified copy. Only the worst errors are kept and checked after all trials.
TEST(TwoPoseTriangulation, RecoversRandomPairsAndItsJacobianMatchesFiniteDifferences) {
    synthetic::Random random(21);
    double worstPoint = 0.0, worstColumn = 0.0, worstTime = 0.0, worstSymmetry = 0.0;
    for (int trial = 0; trial < 10000; ++trial) {
        const TwoPoseCase c = randomPair(random);
        odometry::TwoPoseJacobian J;
        const Eigen::Vector3d X = c.solve(&J);
        // triangulateTwoPose() returns the point in A's camera frame, so the world point is
        // transformed before comparison.
        const Eigen::Vector3d expected = c.a.rotation * (c.world - c.centerA);
        worstPoint = std::max(worstPoint, (X - expected).norm() / expected.norm());
        // Shifting both cameras equally leaves the point unchanged in A's frame. The centre
        // columns of A (0 to 2) and of B (7 to 9) must therefore cancel.
        worstSymmetry = std::max(worstSymmetry, (J.leftCols<3>() + J.middleCols<3>(7)).norm() / J.norm());

        const TwoPoseCase &base = c;
        // The floor of 1 keeps a small Jacobian from magnifying the rounding noise of the
        // differences.
        const double scale = std::max(1.0, J.norm());
        for (int col = 0; col < 14; ++col) {
            const bool cameraB = col >= 7;
            // Each camera has seven columns, three for the centre and four for the quaternion.
            // Column 11, for example, belongs to B with q = 4, which is quaternion component 1.
            const int q = col % 7;
            const auto moved = [&](double h) {
                // Works on a copy and rebuilds only the moved camera's pose. The rays stay as they
                // were, because they are measurements and not functions of the pose here.
                TwoPoseCase m = base;
                Eigen::Vector3d center = cameraB ? m.centerB : m.centerA;
                Eigen::Vector4d quaternion = cameraB ? m.quaternionB : m.quaternionA;
                if (q < 3) {
                    center[q] += h;
                } else {
                    // The component is moved without normalizing here, so the column is a
                    // derivative by the raw quaternion component.
                    quaternion[q - 3] += h;
                }
                (cameraB ? m.b : m.a) = cameraPose(center, quaternion, Eigen::Matrix4d::Identity());
                return m.solve(nullptr);
            };
            const Eigen::Vector3d numeric = centralDifference(moved, 1e-5);
            worstColumn = std::max(worstColumn, (numeric - J.col(col)).norm() / scale);
        }
        // A time shift moves both rays at once, each along its own velocity; the poses stay fixed.
        // This is column 14.
        const auto shifted = [&](double h) {
            TwoPoseCase m = base;
            m.rayA += h * m.velocityA;
            m.rayB += h * m.velocityB;
            return m.solve(nullptr);
        };
        worstTime = std::max(worstTime, (centralDifference(shifted, 1e-5) - J.col(14)).norm() / scale);
    }
    EXPECT_LT(worstPoint, 1e-9);
    EXPECT_LT(worstColumn, 1e-6);
    EXPECT_LT(worstTime, 1e-6);
    EXPECT_LT(worstSymmetry, 1e-12);
}

TEST(TwoPoseTriangulation, FlagsAndDegenerateGeometry) {
    synthetic::Random random(22);
    TwoPoseCase c = randomPair(random);
    // Seven marks untouched entries: any write by a call that should leave the matrix alone would
    // show.
    odometry::TwoPoseJacobian J = odometry::TwoPoseJacobian::Constant(7.0);
    {
        odometry::TwoPoseTriangulationInput in;
        in.poseA = &c.a;
        in.poseB = &c.b;
        in.normalizedA = &c.rayA;
        in.normalizedB = &c.rayB;
        odometry::triangulateTwoPose(in, &J);  // no Jacobians requested
        EXPECT_TRUE((J.array() == 7.0).all());
    }
    c.solve(&J, false);
    EXPECT_TRUE(J.col(14).isZero(0.0));
    odometry::TwoPoseJacobian withTime;
    c.solve(&withTime, true);
    // Leaving out the time shift must not alter the pose columns, so they are compared exactly.
    EXPECT_EQ(J.leftCols<14>(), withTime.leftCols<14>());

    // Identical centres: zero baseline gives the origin.
    TwoPoseCase same = c;
    // B keeps its own orientation, so only the baseline vanishes.
    same.b = cameraPose(c.centerA, c.quaternionB, Eigen::Matrix4d::Identity());
    EXPECT_EQ(same.solve(nullptr), Eigen::Vector3d::Zero());

    // Same orientation, centres 1 m apart along A's x axis, identical rays.
    TwoPoseCase parallel;
    parallel.a = cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0));
    parallel.b = cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    parallel.rayA = parallel.rayB = Eigen::Vector2d(0.3, -0.1);
    // Eigen does not initialize fixed-size vectors, and solve() passes pointers to these.
    parallel.velocityA = parallel.velocityB = Eigen::Vector2d::Zero();
    const Eigen::Vector3d u1 = Eigen::Vector3d(0.3, -0.1, 1.0).normalized();
    // Parallel rays have no intersection; the expected point is half the baseline's projection
    // onto the ray. Here that is 0.3 / (2 · 1.1) · (0.3, -0.1, 1), about (0.041, -0.014, 0.136).
    const Eigen::Vector3d expected = (u1.dot(Eigen::Vector3d(1, 0, 0)) / 2) * u1;
    EXPECT_LT((parallel.solve(nullptr) - expected).norm(), 1e-15);
}

// ---- linear triangulation -----------------------------------------------------

TEST(LinearTriangulation, RecoversNoiseFreePointsAndDivergingRaysAreBehind) {
    const synthetic::Rig rig = triangulation_test::stereoRig();
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(5);
    // Two frames without stereo is the smallest track here; the longer and stereo ones must reach
    // the same accuracy.
    for (int frames : {2, 5, 21}) {
        for (bool stereo : {false, true}) {
            const auto track = triangulation_test::makeTrack(motion, rig, frames, stereo, 4.0, 0.0, frames);
            odometry::TriangulationResult result;
            ASSERT_EQ(odometry::triangulateLinear(track.input(), result), TriangulationStatus::SUCCESS);
            EXPECT_LT((result.point - track.truth).norm() / track.truth.norm(), 1e-9) << frames << " " << stereo;
        }
    }
    // Two cameras 1 m apart whose rays diverge: the nearest point lies behind.
    std::vector<TrailCameraPose> poses = {cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0)),
                                          cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0))};
    // The lines x = -0.1 z and x = 1 + 0.1 z meet at z = -5, x = 0.5, behind both cameras.
    std::vector<Eigen::Vector2d> rays = {Eigen::Vector2d(-0.1, 0), Eigen::Vector2d(0.1, 0)};
    odometry::TriangulationInput in;
    in.poses = &poses;
    in.rays = &rays;
    in.computeJacobians = false;
    odometry::TriangulationResult result;
    EXPECT_EQ(odometry::triangulateLinear(in, result), TriangulationStatus::BEHIND_CAMERA);
    // The point is written even though the status reports a failure, so callers have to look at
    // the status.
    EXPECT_LT(result.point.z(), 0.0);
}

TEST(LinearTriangulation, JacobiansMatchFiniteDifferences) {
    const synthetic::Rig rig = triangulation_test::stereoRig();
    const auto base =
        triangulation_test::makeTrack(synthetic::Trajectory::handheld(6), rig, 6, true, 3.0, 2e-3, 61);
    odometry::TriangulationResult result;
    ASSERT_EQ(odometry::triangulateLinear(base.input(), result), TriangulationStatus::SUCCESS);
    ASSERT_EQ(result.positionJacobians.size(), base.size());
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    // Moving all camera centres by the same vector moves the world point by that vector, so the
    // position Jacobians add up to the identity.
    for (const auto &J : result.positionJacobians) sum += J;
    EXPECT_LT((sum - Eigen::Matrix3d::Identity()).norm(), 1e-12);

    // Solves for the point alone, as the finite differences need nothing else from the many
    // repeated calls.
    const auto pointOf = [](const triangulation_test::Track &track) {
        odometry::TriangulationResult r;
        odometry::triangulateLinear(track.input(false, false), r);
        return r.point;
    };
    double worst = 0.0;
    for (std::size_t j = 0; j < base.size(); ++j) {
        for (int q = 0; q < 7; ++q) {
            const auto moved = [&](double h) {
                triangulation_test::Track m = base;
                // Centre and quaternion move independently: the centre held
                // fixed while the quaternion varies.
                const Eigen::Vector3d center = m.poses[j].center;
                // Starts from the stored orientation and rebuilds the pose with it; the saved
                // centre is put back afterwards, since cameraPose() sets the centre as well.
                Eigen::Vector4d quaternion = m.orientations[j];
                if (q >= 3) quaternion[q - 3] += h;
                m.poses[j] = cameraPose(m.positions[j], quaternion, m.imuToCamera[j]);
                m.poses[j].center = center;
                if (q < 3) m.poses[j].center[q] += h;
                return pointOf(m);
            };
            // Parameters 0 to 2 are columns of the position Jacobian; 3 to 6 are columns 0 to 3 of
            // the orientation Jacobian.
            const Eigen::Vector3d analytic =
                q < 3 ? Eigen::Vector3d(result.positionJacobians[j].col(q))
                      : Eigen::Vector3d(result.orientationJacobians[j].col(q - 3));
            worst = std::max(worst, relativeError(analytic, centralDifference(moved, 1e-5)));
        }
    }
    EXPECT_LT(worst, 1e-6);
    const auto shifted = [&](double h) {
        triangulation_test::Track m = base;
        // One shift applies to all observations together, which is why the time Jacobian is a
        // single vector and not one per pose.
        for (std::size_t j = 0; j < m.size(); ++j) m.rays[j] += h * m.velocities[j];
        return pointOf(m);
    };
    EXPECT_LT(relativeError(result.timeShiftJacobian, centralDifference(shifted, 1e-5)), 1e-6);

    // Without the time shift its column is zero; without Jacobians the old ones stay.
    odometry::TriangulationResult noTime;
    odometry::triangulateLinear(base.input(true, false), noTime);
    EXPECT_TRUE(noTime.timeShiftJacobian.isZero(0.0));
    EXPECT_EQ(noTime.positionJacobians[2], result.positionJacobians[2]);
    odometry::TriangulationResult kept = result;
    // The shortened list is a marker: a call that rewrote the Jacobians would bring it back to one
    // entry per pose.
    kept.positionJacobians.resize(2);
    odometry::triangulateLinear(base.input(false, false), kept);
    EXPECT_EQ(kept.positionJacobians.size(), 2u);
    EXPECT_EQ(kept.orientationJacobians.size(), base.size());
    EXPECT_EQ(kept.timeShiftJacobian, result.timeShiftJacobian);
}

// Each case leaves the position along some direction undetermined or not a number, and the status
// has to say so.
TEST(LinearTriangulation, DegenerateGeometryIsReportedNotReturnedAsAPoint) {
    const TrailCameraPose a = cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0));
    const TrailCameraPose b = cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    struct Case {
        const char *name;
        std::vector<TrailCameraPose> poses;
        std::vector<Eigen::Vector2d> rays;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The parallel case uses three poses, so a sufficient number of observations alone does not
    // pass; equal directions still leave the depth open.
    const Case cases[] = {
        {"no observations", {}, {}},
        {"one observation", {a}, {Eigen::Vector2d(0.1, 0.2)}},
        {"parallel rays", {a, b, b}, {Eigen::Vector2d(0.1, 0.2), Eigen::Vector2d(0.1, 0.2), Eigen::Vector2d(0.1, 0.2)}},
        {"NaN ray", {a, b}, {Eigen::Vector2d(nan, 0.2), Eigen::Vector2d(-0.1, 0.2)}},
    };
    for (const Case &c : cases) {
        odometry::TriangulationInput in;
        in.poses = &c.poses;
        in.rays = &c.rays;
        odometry::TriangulationResult result;
        EXPECT_EQ(odometry::triangulateLinear(in, result), TriangulationStatus::DEGENERATE) << c.name;
    }
    // Fewer rays than poses is a caller error.
    const std::vector<TrailCameraPose> poses = {a, b};
    // One ray for two poses: the mismatch surfaces as an exception, not as a DEGENERATE status.
    const std::vector<Eigen::Vector2d> rays = {Eigen::Vector2d(0.1, 0.2)};
    odometry::TriangulationInput in;
    in.poses = &poses;
    in.rays = &rays;
    odometry::TriangulationResult result;
    EXPECT_THROW(odometry::triangulateLinear(in, result), std::out_of_range);
}

}  // namespace
