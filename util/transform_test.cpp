/*
 * Checks the pose, quaternion and inverse-depth functions in two ways: small cases worked out by
 * hand, and properties that must hold over many random poses. The references are Eigen's own
 * quaternion and matrix operations, or central differences where derivatives are tested.
 * Quaternions travel as Vector4d in (w, x, y, z) order, so the helpers convert them before Eigen
 * sees them. Each random test builds its own generator from the same seed, so a failing trial
 * index names the same pose on the next run, whichever tests ran before.
 */
#include "util/transform.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <random>

namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;
using Eigen::Vector4d;

constexpr int kTrials = 10000;

// (w, x, y, z) of a rotation of `angle` about `axis`.
Vector4d axisAngle(const Vector3d &axis, double angle) {
    // The axis may have any non-zero length because it is normalised here. For example, an angle
    // of 0.2 about x gives (cos 0.1, sin 0.1, 0, 0).
    const Vector3d u = axis.normalized() * std::sin(angle / 2);
    return Vector4d(std::cos(angle / 2), u.x(), u.y(), u.z());
}

// The components are passed one by one because this constructor takes w first, whereas Eigen's
// coeffs() and its constructor from a vector use (x, y, z, w).
Eigen::Quaterniond toEigen(const Vector4d &q) { return Eigen::Quaterniond(q(0), q(1), q(2), q(3)); }

// Returned by value, not as a block expression, so a caller may pass a temporary such as
// zero.matrix() and keep the result.
Matrix3d rotationBlock(const Matrix4d &m) { return m.topLeftCorner<3, 3>(); }
Vector3d translationColumn(const Matrix4d &m) { return m.block<3, 1>(0, 3); }

// Vector components are drawn last to first, in a fixed order, so that every
// compiler draws the same poses.
struct Random {
    std::mt19937 engine{7};
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
    Vector3d vector(double scale = 10.0) {
        // Declarators are evaluated left to right, while the order of constructor arguments is
        // unspecified. Only one draw may therefore stand inside the constructor call below.
        const double z = uniform(-scale, scale), y = uniform(-scale, scale);
        return Vector3d(uniform(-scale, scale), y, z);
    }
    Vector4d unitQuaternion() {
        // Four independent normal values, normalised, point in a uniformly distributed direction,
        // so no orientation is favoured. The distribution is local, so no value it may hold back
        // carries over into the next call.
        std::normal_distribution<double> n;
        const double q3 = n(engine), q2 = n(engine), q1 = n(engine);
        Vector4d q(n(engine), q1, q2, q3);
        return q.normalized();
    }
    util::SE3 se3() {
        // Drawn into a variable first: as two arguments of one call, the quaternion and the
        // translation could be drawn in either order.
        const Vector4d q = unitQuaternion();
        return util::SE3(vector(), toEigen(q));
    }
};

TEST(Transform, AngularVelocityWorkedExamples) {
    const Vector4d qB = axisAngle(Vector3d(1, 2, 3), 0.7);
    // qA is qB followed on the right by a turn of 0.2 rad about x. Over dt = 0.5 that is a rate of
    // 0.2 / 0.5 = 0.4 about x, and swapping the two orientations flips its sign.
    const Vector4d qA = util::quaternionProduct(qB, axisAngle(Vector3d::UnitX(), 0.2));
    EXPECT_TRUE(util::angularVelocity(qA, qB, 0.5).isApprox(Vector3d(0.4, 0, 0), 1e-12));
    EXPECT_TRUE(util::angularVelocity(qB, qA, 0.5).isApprox(Vector3d(-0.4, 0, 0), 1e-12));
    // -qA is the same orientation as qA, so the rate must still be that of the short turn and not
    // of the way round the other side.
    EXPECT_TRUE(util::angularVelocity(-qA, qB, 0.5).isApprox(Vector3d(0.4, 0, 0), 1e-12));
    // The same orientation twice: q_A* (x) q_A is the identity up to the
    // rounding of its products. Rounded one by one the products cancel
    // exactly; fused multiply-adds leave each one's rounding residue (about
    // 1e-17 here), so the turn over dt is zero to rounding, not exactly.
    for (double dt : {0.01, 1.0, 100.0}) EXPECT_LE(util::angularVelocity(qA, qA, dt).norm() * dt, 1e-15) << dt;
    // A zero or negative dt must give exactly the zero vector, with no division by dt showing
    // through.
    for (double dt : {0.0, -1.0}) EXPECT_EQ(util::angularVelocity(qA, qB, dt), Vector3d::Zero());
}

TEST(Transform, PoseWorkedExamples) {
    const Vector3d p(1, 2, 3);
    // A quarter turn about z. Eigen's matrix of it has the rows (0, -1, 0) and (1, 0, 0); the
    // expected block below is its transpose, which is how poseToMatrix stores a rotation.
    const Vector4d q(std::cos(M_PI / 4), 0, 0, std::sin(M_PI / 4));
    const Matrix4d pose = util::poseToMatrix(p, q);
    Matrix3d expected;
    expected << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    EXPECT_TRUE(rotationBlock(pose).isApprox(expected, 1e-15));
    EXPECT_EQ(translationColumn(pose), p);
    EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));

    Matrix4d m = Matrix4d::Random();
    // An all-zero quaternion has no inverse pose, and the result must be exactly the identity
    // whatever m holds. A random m makes an accidental identity implausible.
    EXPECT_EQ(util::matrixTimesInversePose(p, Vector4d::Zero(), m), Matrix4d::Identity());

    // The nines make sure that relativePose writes both outputs. The position is then compared by
    // its norm, since isApprox is relative and is of no use against a zero vector.
    Vector3d position(9, 9, 9);
    Vector4d orientation(9, 9, 9, 9);
    util::relativePose(pose, pose, position, orientation);
    EXPECT_LT(position.norm(), 1e-15);
    EXPECT_TRUE(orientation.isApprox(Vector4d(1, 0, 0, 0), 1e-15));

    EXPECT_EQ(util::yawRotation(Matrix3d::Identity()), Matrix3d::Identity());
    // The angles include one beyond a quarter turn and one close to pi, where a heading taken from
    // the wrong quadrant would show.
    for (double angle : {0.3, -2.0, 3.1}) {
        const Matrix3d rz = Eigen::AngleAxisd(angle, Vector3d::UnitZ()).toRotationMatrix();
        EXPECT_TRUE(util::yawRotation(rz).isApprox(rz, 1e-14));
    }
}

TEST(Transform, Se3WorkedExamples) {
    const util::SE3 identity;
    EXPECT_EQ(identity.matrix(), Matrix4d::Identity());

    // A zero quaternion cannot be normalised: normalized() must keep it at zero instead of
    // producing NaN, and matrix() must read it as no rotation.
    util::SE3 zero(Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 0));
    const util::SE3 normalized = zero.normalized();
    EXPECT_EQ(normalized.rotation.coeffs(), Vector4d::Zero());
    EXPECT_EQ(normalized.translation, zero.translation);
    EXPECT_EQ(rotationBlock(zero.matrix()), Matrix3d::Identity());

    // Stored unchanged; only normalized/matrix/fromMatrix normalise.
    util::SE3 scaled(Vector3d(1, 0, 0), Eigen::Quaterniond(2, 0, 0, 0));
    EXPECT_EQ(scaled.rotation.w(), 2.0);
    EXPECT_EQ(scaled.normalized().rotation.w(), 1.0);
    EXPECT_EQ(rotationBlock(scaled.matrix()), Matrix3d::Identity());

    const util::SE3f single(Eigen::Vector3f(1, 2, 3), Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY())));
    // Multiplying by the double identity also tests the mixed-precision product. The values 1, 2
    // and 3 are exact in float, so the translation meets the default double tolerance, while w =
    // cos(0.5 / 2) is only as good as single precision.
    const util::SE3 wide = util::SE3() * single;
    EXPECT_TRUE(wide.translation.isApprox(Vector3d(1, 2, 3)));
    EXPECT_NEAR(wide.rotation.w(), std::cos(0.25), 1e-7);
}

TEST(Transform, Se3PropertiesOverRandomPoses) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        const util::SE3 a = random.se3();
        const util::SE3 b = random.se3();
        // The 4x4 matrices are the reference: composing, inverting and applying poses must agree
        // with the same operations on them.
        const Matrix4d ma = a.matrix(), mb = b.matrix();
        ASSERT_TRUE((a * b).matrix().isApprox(ma * mb, 1e-12)) << i;
        ASSERT_TRUE(a.inverse().matrix().isApprox(ma.inverse(), 1e-12)) << i;
        ASSERT_TRUE((a.inverse() * a).matrix().isApprox(Matrix4d::Identity(), 1e-12)) << i;
        const Vector3d point = random.vector();
        ASSERT_TRUE((a * point).isApprox((ma * point.homogeneous()).head<3>(), 1e-12)) << i;
        ASSERT_TRUE(a.rotationMatrix().isApprox(rotationBlock(ma), 1e-12)) << i;

        const util::SE3 back = util::SE3::fromMatrix(ma);
        ASSERT_TRUE(back.translation.isApprox(a.translation, 1e-12)) << i;
        // q and -q are the same rotation and the conversion from a matrix may return either, so
        // the test is that the absolute dot product is 1.
        ASSERT_NEAR(std::abs(back.rotation.coeffs().dot(a.rotation.coeffs())), 1.0, 1e-12) << i;
        ASSERT_NEAR(back.rotation.norm(), 1.0, 1e-14) << i;

        // Scaled quaternions: matrix and fromMatrix normalise.
        util::SE3 scaled = a;
        // The factor is positive, so normalising restores the original coefficients including
        // their sign, and they can be compared directly.
        scaled.rotation.coeffs() *= random.uniform(0.1, 10);
        ASSERT_TRUE(scaled.matrix().isApprox(ma, 1e-12)) << i;
        ASSERT_TRUE(scaled.normalized().rotation.coeffs().isApprox(a.rotation.coeffs(), 1e-12)) << i;
    }
}

TEST(Transform, PoseFunctionsOverRandomPoses) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        const Vector3d p = random.vector();
        const Vector4d q = random.unitQuaternion();
        const Matrix4d pose = util::poseToMatrix(p, q);
        const Matrix3d r = util::quaternionToRotation(q);
        // R(q) turns world directions into body directions: it is Eigen's matrix of q.
        ASSERT_TRUE(r.isApprox(toEigen(q).toRotationMatrix(), 1e-12)) << i;
        // The pose matrix holds the transpose of R(q), that is, the rotation from body to world
        // directions.
        ASSERT_TRUE(rotationBlock(pose).isApprox(r.transpose(), 1e-15)) << i;

        // The identities below hold for any pair of rigid transforms, so m need not be related to
        // p and q.
        const Matrix4d m = random.se3().matrix();
        ASSERT_TRUE(util::poseTimesInverse(p, q, m).isApprox(pose * m.inverse(), 1e-11)) << i;
        ASSERT_TRUE(util::matrixTimesInversePose(p, q, m).isApprox(m * pose.inverse(), 1e-11)) << i;
        ASSERT_TRUE(util::inverseTransform(pose).isApprox(pose.inverse(), 1e-11)) << i;

        Vector3d position;
        Vector4d orientation;
        // The result is m⁻¹ · pose. It is turned back into a matrix before comparing, which makes
        // the sign of the returned quaternion irrelevant.
        util::relativePose(m, pose, position, orientation);
        ASSERT_TRUE(util::poseToMatrix(position, orientation).isApprox(m.inverse() * pose, 1e-11)) << i;
        ASSERT_NEAR(orientation.norm(), 1.0, 1e-12) << i;

        // A non-unit quaternion scales R(q) by |q|².
        const double s = random.uniform(0.5, 2.0);
        ASSERT_TRUE(util::quaternionToRotation(s * q).isApprox(s * s * r, 1e-12)) << i;
    }
}

TEST(Transform, YawAlignOverRandomPoses) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        const Vector4d qA = random.unitQuaternion();
        const Vector4d qB = random.unitQuaternion();
        // The result should take its heading from qA and its roll and pitch from qB; the checks
        // below test the two halves separately.
        const Vector4d aligned = util::yawAlign(qA, qB);
        ASSERT_NEAR(aligned.norm(), 1.0, 1e-12) << i;
        const Matrix3d rB = util::quaternionToRotation(qB);
        const Matrix3d rAligned = util::quaternionToRotation(aligned);
        // Roll and pitch stay: the world's vertical seen from the body is unchanged.
        ASSERT_TRUE((rAligned * Vector3d::UnitZ()).isApprox(rB * Vector3d::UnitZ(), 1e-12)) << i;
        // The remaining heading difference to qA is zero.
        const Matrix3d rest = util::yawRotation(util::quaternionToRotation(qA).transpose() * rAligned);
        ASSERT_TRUE(rest.isApprox(Matrix3d::Identity(), 1e-9)) << i;

        // Same attitude with another heading: the result is qA itself (up to sign).
        const Matrix3d turned = Eigen::AngleAxisd(random.uniform(-M_PI, M_PI), Vector3d::UnitZ()).toRotationMatrix() *
                                util::quaternionToRotation(qA).transpose();
        const Eigen::Quaterniond qTurned(Matrix3d(turned.transpose()));
        const Vector4d qC(qTurned.w(), qTurned.x(), qTurned.y(), qTurned.z());
        ASSERT_NEAR(std::abs(util::yawAlign(qA, qC).dot(qA)), 1.0, 1e-9) << i;
    }
}

TEST(Transform, AngularVelocityRecoversRandomRates) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        const Vector4d qB = random.unitQuaternion();
        const double dt = random.uniform(1e-3, 1.0);
        Vector3d omega = random.vector(1.0);
        // The turn must stay below pi. A quaternion and its negative give the same rate, so from a
        // longer turn only the shorter way round could be recovered.
        if (omega.norm() * dt > 3.0) omega *= 3.0 / (omega.norm() * dt);
        const double angle = omega.norm() * dt;
        // A zero rate has no axis to normalise, so the identity is used directly.
        const Vector4d step = angle > 0 ? axisAngle(omega, angle) : Vector4d(1, 0, 0, 0);
        // With step as the right factor, q_B* (x) q_A equals step, the turn whose rate must come
        // back as omega.
        const Vector4d qA = util::quaternionProduct(qB, step);
        ASSERT_TRUE(util::angularVelocity(qA, qB, dt).isApprox(omega, 1e-7)) << i;
        ASSERT_TRUE(util::angularVelocity(-qA, qB, dt).isApprox(omega, 1e-7)) << i;
    }
    // Tiny rotations take the small-angle factor.
    const Vector4d tiny = axisAngle(Vector3d::UnitY(), 1e-9);
    // At this size cos(angle / 2) rounds to exactly 1, so the angle can be read only from the
    // vector part, which is about 5e-10.
    EXPECT_TRUE(util::angularVelocity(tiny, Vector4d(1, 0, 0, 0), 1.0).isApprox(Vector3d(0, 1e-9, 0), 1e-6));
}

TEST(Transform, QuaternionProductMatchesEigen) {
    Random random;
    for (int i = 0; i < 1000; ++i) {
        // The factor 2 shows that the product does not normalise: the result must keep the norm 2.
        const Vector4d a = random.unitQuaternion() * 2.0, b = random.unitQuaternion();
        const Eigen::Quaterniond e = toEigen(a) * toEigen(b);
        ASSERT_TRUE(util::quaternionProduct(a, b).isApprox(Vector4d(e.w(), e.x(), e.y(), e.z()), 1e-14));
    }
}

TEST(Transform, RotationDerivativesAgainstFiniteDifferences) {
    Random random;
    const double h = 1e-6;
    for (int i = 0; i < kTrials; ++i) {
        // Non-unit quaternions: the formula's derivatives, not a manifold's.
        const double scale = random.uniform(0.5, 2.0);  // drawn before the quaternion
        const Vector4d q = random.unitQuaternion() * scale;
        std::array<Matrix3d, 4> derivatives;
        const Matrix3d r = util::quaternionToRotationWithDerivatives(q, derivatives);
        // Exact equality is intended: both functions must return the same matrix to the last bit.
        ASSERT_EQ(r, util::quaternionToRotation(q));
        for (int j = 0; j < 4; ++j) {
            // R(q) is quadratic in the components of q, so a central difference has no truncation
            // error. What remains is rounding divided by 2h, which the bound of 1e-8 allows for.
            // Index j runs over w, x, y, z.
            const Vector4d dq = Vector4d::Unit(j) * h;
            const Matrix3d numeric =
                (util::quaternionToRotation(q + dq) - util::quaternionToRotation(q - dq)) / (2 * h);
            ASSERT_LT((numeric - derivatives[j]).cwiseAbs().maxCoeff(), 1e-8) << i << " " << j;
        }
    }
}

TEST(Transform, InverseDepthPointDerivativesAgainstFiniteDifferences) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        Vector3d p = random.vector(5.0);
        // The function divides by z, so the depth is kept at least 0.5 away from zero. Odd trials
        // get a positive depth and even ones a negative depth.
        p.z() = random.uniform(0.5, 20.0) * (i % 2 ? 1 : -1);
        Matrix3d jacobian;
        std::array<Matrix3d, 3> second;
        const Vector3d out = util::inverseDepthPoint(p, jacobian, &second);
        ASSERT_TRUE(out.isApprox(Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z()), 1e-15)) << i;
        // The step grows with the depth, for example 2e-5 at z = 20, so the relative change stays
        // at 1e-6 and z cannot cross zero.
        const double h = 1e-6 * std::abs(p.z());
        for (int j = 0; j < 3; ++j) {
            const Vector3d dp = Vector3d::Unit(j) * h;
            Matrix3d jPlus, jMinus;
            const Vector3d plus = util::inverseDepthPoint(p + dp, jPlus);
            const Vector3d minus = util::inverseDepthPoint(p - dp, jMinus);
            const Vector3d column = (plus - minus) / (2 * h);
            ASSERT_LT((column - jacobian.col(j)).norm(), 1e-6 * (1 + jacobian.col(j).norm())) << i << " " << j;
            // second[j] is the derivative of the whole Jacobian along component j, so it is
            // checked by differencing the Jacobians at the two shifted points.
            const Matrix3d secondNumeric = (jPlus - jMinus) / (2 * h);
            ASSERT_LT((secondNumeric - second[j]).cwiseAbs().maxCoeff(), 1e-6 * (1 + second[j].norm()))
                << i << " " << j;
        }
        // Its own inverse.
        Matrix3d unused;
        // For example, (2, 4, 2) maps to (1, 2, 0.5), and mapping that again gives (2, 4, 2).
        ASSERT_TRUE(util::inverseDepthPoint(out, unused).isApprox(p, 1e-12)) << i;
    }
}

TEST(Transform, SlerpMatchesEigenAndTakesTheShorterArc) {
    Random random;
    for (int i = 0; i < kTrials; ++i) {
        const Vector4d q0 = random.unitQuaternion(), q1 = random.unitQuaternion();
        const double a = random.uniform(0, 1);
        const Vector4d s = util::slerp(q0, q1, a);
        // Eigen stores (x, y, z, w); slerp is the same on either order.
        const Eigen::Quaterniond e = toEigen(q0).slerp(a, toEigen(q1));
        ASSERT_TRUE(s.isApprox(Vector4d(e.w(), e.x(), e.y(), e.z()), 1e-12)) << i;
        ASSERT_NEAR(s.norm(), 1.0, 1e-12) << i;
        // Negating one end leaves its orientation unchanged, so the interpolation must follow the
        // same shorter arc and return the same signs.
        ASSERT_TRUE(util::slerp(q0, -q1, a).isApprox(s, 1e-12)) << i;
        // The angle from q0 grows linearly with a.
        const double total = 2 * std::acos(std::min(1.0, std::abs(q0.dot(q1))));
        const double part = 2 * std::acos(std::min(1.0, std::abs(q0.dot(s))));
        ASSERT_NEAR(part, a * total, 1e-6) << i;
    }
    const Vector4d q = random.unitQuaternion();
    // Equal ends are the degenerate case: the sine of the angle between them, the divisor in the
    // usual slerp weights, is zero.
    EXPECT_TRUE(util::slerp(q, q, 0.3).isApprox(q, 1e-15));
    EXPECT_TRUE(util::slerp(q, axisAngle(Vector3d::UnitX(), 1.0), 0.0).isApprox(q, 1e-15));
}

}  // namespace
