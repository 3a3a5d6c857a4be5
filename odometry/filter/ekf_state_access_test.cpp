// State access, whole-state transforms, clock and diagnostics of the filter.

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "util/transform.hpp"

namespace {

using odometry::EKF;
using odometry::EkfVariable;
using odometry_test::filterParameters;

double maxAbs(const Eigen::MatrixXd &m) { return m.cwiseAbs().maxCoeff(); }

// The Jacobian of the rigid transform, built from its definition: M = R(q_t)ᵀ·R(q_r)
// on positions and velocity, q ↦ q ⊗ d (columns e_k ⊗ d) on quaternions.
Eigen::MatrixXd transformJacobian(const EKF &filter, const Eigen::Vector4d &reference, const Eigen::Vector4d &target) {
    // reference is the orientation of the chosen pose before the transform, target the one after
    // it. Blocks not written below keep the identity: biases, BAT, SFT and extra points do not
    // move, though their cross-covariances with the poses and the velocity still turn through
    // J·P·Jᵀ.
    const int n = filter.stateSize();
    const odometry::EkfStateLayout &layout = filter.stateLayout();
    // R(q) maps world to IMU, so R(target)·M = R(reference): a world vector moved by M looks the
    // same from the new orientation as it did from the old one.
    const Eigen::Matrix3d M = util::quaternionToRotation(target).transpose() * util::quaternionToRotation(reference);
    // d is the conjugate of reference times target, so reference ⊗ d = target. The conjugate takes
    // the place of the inverse, which holds for unit quaternions only.
    const Eigen::Vector4d d = util::quaternionProduct(Eigen::Vector4d(reference[0], -reference[1], -reference[2],
                                                                      -reference[3]),
                                                      target);
    Eigen::Matrix4d D;
    for (int k = 0; k < 4; ++k) D.col(k) = util::quaternionProduct(Eigen::Vector4d::Unit(k), d);
    Eigen::MatrixXd J = Eigen::MatrixXd::Identity(n, n);
    J.block<3, 3>(layout.index(EkfVariable::VEL), layout.index(EkfVariable::VEL)) = M;
    for (int j = -1; j < filter.poseTrailLength(); ++j) {
        const int p = layout.trailPositionIndex(j), q = layout.trailOrientationIndex(j);
        J.block<3, 3>(p, p) = M;
        J.block<4, 4>(q, q) = D;
    }
    return J;
}

std::vector<Eigen::Vector3d> positions(const EKF &filter) {
    std::vector<Eigen::Vector3d> result;
    for (int j = -1; j < filter.poseTrailLength(); ++j) result.push_back(filter.poseTrailPosition(j));
    return result;
}

// Loads a random state and covariance, moves one randomly chosen pose onto a random target and
// compares the outcome with the dense Jacobian. The filter is left transformed; since each call
// begins by overwriting mean and covariance, it can be called repeatedly on one filter.
void checkTransform(EKF &filter, std::mt19937 &rng) {
    const int n = filter.stateSize();
    const odometry::EkfStateLayout &layout = filter.stateLayout();
    filter.setState(odometry_test::randomState(filter, rng));
    filter.setCovariance(odometry_test::randomSpd(n, rng, 5.0));
    // Copies by value: both are needed as the input of the expected result after transformPose()
    // has changed the filter.
    const Eigen::VectorXd x = filter.state();
    const Eigen::MatrixXd P = filter.covariance();
    const std::vector<Eigen::Vector3d> before = positions(filter);

    const int poseIndex = std::uniform_int_distribution<int>(-1, filter.poseTrailLength() - 1)(rng);
    const Eigen::Vector3d targetPosition = odometry_test::randomVector(3, rng, 10.0);
    const Eigen::Vector4d targetOrientation = odometry_test::randomUnitQuaternion(rng);
    // Has to be read before the transform; afterwards the same call returns the target, and d
    // would become the identity.
    const Eigen::Vector4d reference = filter.poseTrailOrientation(poseIndex);
    filter.transformPose(targetPosition, targetOrientation, poseIndex);

    EXPECT_LT((filter.poseTrailPosition(poseIndex) - targetPosition).norm(), 1e-12 * 10.0);
    EXPECT_LT((filter.poseTrailOrientation(poseIndex) - targetOrientation).norm(), 1e-12);
    const std::vector<Eigen::Vector3d> after = positions(filter);
    // A rigid motion keeps the distance between two positions. Together with the hit on the target
    // this tests the positions, whose translation the Jacobian below leaves out.
    for (std::size_t a = 0; a < before.size(); ++a)
        for (std::size_t b = 0; b < a; ++b)
            EXPECT_NEAR((after[a] - after[b]).norm(), (before[a] - before[b]).norm(), 1e-12 * 20.0);

    const Eigen::MatrixXd J = transformJacobian(filter, reference, targetOrientation);
    const Eigen::MatrixXd expectedP = J * P * J.transpose();
    EXPECT_LT(maxAbs(filter.covariance() - expectedP), 1e-12 * maxAbs(expectedP));
    // Velocity and quaternions through J; positions additionally translated.
    const Eigen::VectorXd Jx = J * x;
    Eigen::VectorXd difference = filter.state() - Jx;
    // J·x lacks the translation, so the position entries are expected to differ and are blanked
    // before the comparison.
    for (int j = -1; j < filter.poseTrailLength(); ++j) difference.segment<3>(layout.trailPositionIndex(j)).setZero();
    EXPECT_LT(maxAbs(difference), 1e-12 * maxAbs(Jx));
    // Biases, BAT, SFT and extra points are untouched.
    for (int i : {layout.index(EkfVariable::BGA), layout.index(EkfVariable::BAA), layout.index(EkfVariable::BAT)}) {
        // BAT has index -1 when the layout leaves it out, as with the default parameters;
        // segment() must not be called with that.
        if (i >= 0) {
            EXPECT_EQ(filter.state().segment<3>(i), x.segment<3>(i));
        }
    }
    if (layout.index(EkfVariable::SFT) >= 0) {
        EXPECT_EQ(filter.timeShift(), x[layout.index(EkfVariable::SFT)]);
    }
    const int extra = int(3 * layout.extraPointCount);
    EXPECT_EQ(filter.state().tail(extra), x.tail(extra));
}

TEST(EkfTransformPose, RandomStatesHitTheTarget) {
    std::mt19937 rng(2024);
    const odometry::Parameters small = filterParameters(4, 2, true, true);
    const auto filter = EKF::build(small);
    // Stops at the first failing round, so that one error is not reported up to a thousand times.
    // This layout has 20 + 28 + 6 = 54 entries, with both optional blocks present.
    for (int k = 0; k < 1000 && !testing::Test::HasFailure(); ++k) checkTransform(*filter, rng);
    const odometry::Parameters defaults;
    const auto large = EKF::build(defaults);
    for (int k = 0; k < 3; ++k) checkTransform(*large, rng);
}

TEST(EkfTransformPose, SpecialCases) {
    std::mt19937 rng(8);
    const odometry::Parameters p = filterParameters(3, 1, false, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    filter->setState(odometry_test::randomState(*filter, rng));
    filter->setCovariance(odometry_test::randomSpd(n, rng));
    const Eigen::VectorXd x = filter->state();
    const Eigen::MatrixXd P = filter->covariance();

    // Onto its own pose: nothing moves.
    filter->transformPose(filter->poseTrailPosition(1), filter->poseTrailOrientation(1), 1);
    EXPECT_LT(maxAbs(filter->state() - x), 1e-14 * maxAbs(x));
    EXPECT_LT(maxAbs(filter->covariance() - P), 1e-14 * maxAbs(P));

    // The same rotation with the opposite sign: every quaternion is negated, nothing else changes.
    filter->setState(x);
    filter->setCovariance(P);
    // Here d = conj(q) ⊗ (-q) = (-1, 0, 0, 0), so D = -I, while M stays the identity because q and
    // -q describe the same rotation.
    filter->transformPose(filter->position(), -filter->orientation(), -1);
    Eigen::VectorXd expected = x;
    for (int j = -1; j < 3; ++j) expected.segment<4>(filter->stateLayout().trailOrientationIndex(j)) *= -1.0;
    EXPECT_LT(maxAbs(filter->state() - expected), 1e-14 * maxAbs(x));
}

TEST(EkfTransformPose, TranslateToMovesEveryPosition) {
    std::mt19937 rng(9);
    const odometry::Parameters p = filterParameters(3, 1, false, true);
    const auto filter = EKF::build(p);
    filter->setState(odometry_test::randomState(*filter, rng));
    const Eigen::VectorXd x = filter->state();
    // offset is evaluated before translateTo() changes the position. It is the same for each pose,
    // so the trail keeps its shape; velocity and orientations are expected to stay as they are.
    const Eigen::Vector3d target(1, 2, 3), offset = target - filter->position();
    filter->translateTo(target);
    Eigen::VectorXd expected = x;
    for (int j = -1; j < 3; ++j) expected.segment<3>(filter->stateLayout().trailPositionIndex(j)) += offset;
    EXPECT_LT(maxAbs(filter->state() - expected), 1e-14);
    EXPECT_EQ(filter->position(), target);
}

TEST(EkfInitializeOrientation, LevelsFromGravity) {
    std::mt19937 rng(4);
    const odometry::Parameters p = filterParameters(3, 0, false, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    const odometry::EkfStateLayout &layout = filter->stateLayout();
    const Eigen::MatrixXd P = odometry_test::randomSpd(n, rng);
    // Variance 0.0316227766² ≈ 0.001 times the squared noise scale 500² = 250000, which is about
    // 250.
    const double oriVariance = 0.0316227766 * 0.0316227766 * 250000.0;

    // Upright, upside down, two tilted samples and one along a horizontal axis. With (0, 0, -9.8)
    // the sample is opposite to the z axis, where the shortest rotation has no unique axis.
    const Eigen::Vector3d cases[] = {{0, 0, 9.8}, {0, 0, -9.8}, {1, 2, 9}, {-3, 0.5, -7}, {9.8, 0, 0}};
    for (const Eigen::Vector3d &acc : cases) {
        SCOPED_TRACE(testing::Message() << acc.transpose());
        filter->setCovariance(P);
        filter->initializeOrientation(acc);
        const Eigen::Vector4d q = filter->orientation();
        EXPECT_NEAR(q.norm(), 1.0, 1e-15);
        // R(q) maps world to IMU, so the world's z axis must appear along the measured
        // acceleration. Only the direction of the sample counts, not its length.
        EXPECT_LT((util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ() - acc.normalized()).norm(), 1e-14);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(filter->poseTrailOrientation(j), q);
        // The current orientation's own block is reset, isotropic in the
        // three rotation directions; then every quaternion's rows and columns
        // lose their component along the norm.
        const int ori = layout.index(EkfVariable::ORI);
        Eigen::MatrixXd expected = P;
        // Only the 4 × 4 diagonal block is replaced; the cross-covariances of ORI from P remain
        // until the projection below.
        expected.block<4, 4>(ori, ori) = oriVariance * Eigen::Matrix4d::Identity();
        Eigen::MatrixXd J = Eigen::MatrixXd::Identity(n, n);
        for (int j = -1; j < 3; ++j) {
            const int o = layout.trailOrientationIndex(j);
            // I - q·qᵀ removes the part along q. For q = (1, 0, 0, 0) it is diag(0, 1, 1, 1),
            // which clears the row and column of w. The same q serves for the whole trail, as the
            // trail has just been set to it.
            J.block<4, 4>(o, o) -= q * q.transpose();
        }
        expected = (J * expected * J.transpose()).eval();
        EXPECT_LT(maxAbs(filter->covariance() - expected), 1e-12 * maxAbs(expected));
    }
    filter->initializeOrientation(Eigen::Vector3d(0, 0, 9.8));
    EXPECT_EQ(filter->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    filter->initializeOrientation(Eigen::Vector3d(0, 0, -9.8));
    EXPECT_NEAR(filter->orientation()[0], 0.0, 1e-15);  // a half turn ...
    EXPECT_NEAR(filter->orientation()[3], 0.0, 1e-15);  // ... about a horizontal axis

    // Unusable samples are ignored.
    const Eigen::VectorXd x = filter->state();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Eigen::Vector3d &acc : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(nan, 0, 9.8)}) {
        testing::internal::CaptureStderr();
        filter->initializeOrientation(acc);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Lumorix WARN: initializeOrientation()"),
                  std::string::npos);
        // NaN compares unequal to itself, so this equality also shows that none got into the
        // state.
        EXPECT_EQ(filter->state(), x);
    }
}

TEST(EkfInertialState, RoundTripBetweenFilters) {
    std::mt19937 rng(6);
    const odometry::Parameters p = filterParameters(3, 1, true, true);
    const auto source = EKF::build(p);
    const auto target = EKF::build(p);
    for (EKF *f : {source.get(), target.get()}) {
        f->setState(odometry_test::randomState(*f, rng));
        f->setCovariance(odometry_test::randomSpd(f->stateSize(), rng));
    }
    // augmentPoseTrail() needs the clock, because it stamps the new pose.
    target->resetTime(1.0);
    target->augmentPoseTrail(-1);
    target->augmentPoseTrail(-1);
    ASSERT_EQ(target->poseCount(), 3);
    // Taken after the augmentations, so that it holds the trail which setInertialState() has to
    // leave alone.
    const Eigen::VectorXd targetMean = target->state();
    const Eigen::MatrixXd targetCovariance = target->covariance();

    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    source->getInertialState(&mean, &covariance);
    const int cam = 20;
    ASSERT_EQ(mean.size(), cam);
    EXPECT_EQ(mean, source->state().head(cam));
    EXPECT_EQ(covariance, source->covariance().topLeftCorner(cam, cam));
    target->setInertialState(mean, covariance);
    EXPECT_EQ(target->state().head(cam), mean);
    EXPECT_EQ(target->state().tail(target->stateSize() - cam), targetMean.tail(target->stateSize() - cam));
    EXPECT_EQ(target->covariance().topLeftCorner(cam, cam), covariance);
    // These rows include the covariances between the trail and the inertial blocks, not just the
    // trail's own block.
    EXPECT_EQ(target->covariance().bottomRows(target->stateSize() - cam),
              targetCovariance.bottomRows(target->stateSize() - cam));
    // The old trail entries stay in the state, but the poses no longer count: of 3 only the
    // current one is left.
    EXPECT_EQ(target->poseCount(), 1);
}

TEST(EkfDebugString, MatchesTheDocumentedLayout) {
    odometry::Parameters p = filterParameters(2, 0, false, false);
    odometry::EKFImplementation filter(p);
    Eigen::VectorXd x = filter.state();
    x.head<3>() = Eigen::Vector3d(1.5, -2, 0.25);
    filter.setState(x);
    Eigen::VectorXd variances = Eigen::VectorXd::Constant(filter.stateSize(), 1e-12);
    // The bracket shows the square root of a block's largest variance: √0.09 = 0.3 for POS, √9e-4
    // = 0.03 for ORI and √2.5e-7 = 0.0005 for BAA. The noise scale is not divided out.
    variances.segment<3>(0) << 0.01, 0.09, 0.04;
    variances.segment<3>(3).setConstant(1e-6);
    variances.segment<4>(6) << 9e-4, 1e-4, 0, 1e-4;
    variances.segment<3>(10).setConstant(2.5e-9);
    variances.segment<3>(13) << 1e-8, 2.5e-7, 1e-8;
    filter.setCovariance(variances.asDiagonal());
    odometry::EkfTestAccess::setElapsedTime(filter, 12.345);
    EXPECT_EQ(filter.debugString(),
              "POS 1.5 -2 0.25  [0.3], VEL 0 0 0  [0.001], ORI 1 0 0 0  [0.03], \n"
              " BGA 0 0 0  [5e-05], BAA 0 0 0  [0.0005], t 12.345");
}

TEST(EkfDebugString, OptionalBlocksAndFlags) {
    odometry::Parameters p = filterParameters(1, 0, true, true);
    p.odometry.initialAccelerometerTransformUncertainty = 0.002;
    const auto filter = EKF::build(p);
    std::string text = filter->debugString();
    // BAT starts at ones with variance 0.002² · 250000 = 1, hence [1]; SFT has 1e-10 · 250000 =
    // 2.5e-5, whose root is 0.005.
    EXPECT_NE(text.find("BAT 1 1 1  [1], SFT 0  [0.005], t 0.000"), std::string::npos) << text;
    EXPECT_EQ(text.find("[stat.]"), std::string::npos);
    EXPECT_EQ(text.find("NEGATIVE"), std::string::npos);

    filter->setStationary(true);
    EXPECT_TRUE(filter->isStationary());
    Eigen::MatrixXd P = filter->covariance();
    // Entry 4 is the second velocity component. The other two keep 0.01 · 250000 = 2500, so the
    // bracket still reads 50 next to the warning.
    P(4, 4) = -1e-6;
    filter->setCovariance(P);
    text = filter->debugString();
    EXPECT_NE(text.find("VEL 0 0 0  [NEGATIVE VARIANCE]  [50], "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 15), "t 0.000 [stat.]");

    const auto plain = EKF::build(filterParameters(1, 0, false, false));
    text = plain->debugString();
    EXPECT_EQ(text.find("BAT"), std::string::npos);
    EXPECT_EQ(text.find("SFT"), std::string::npos);
}

TEST(EkfCovariance, FreezeSymmetrizeAndCheck) {
    std::mt19937 rng(12);
    const odometry::Parameters p = filterParameters(3, 1, true, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    // A clearly positive definite P: its smallest eigenvalue is at least 0.1.
    const Eigen::MatrixXd P = odometry_test::randomSpd(n, rng);
    filter->setCovariance(P);
    EXPECT_TRUE(filter->isPositiveSemiDefinite());
    const Eigen::VectorXd x = odometry_test::randomState(*filter, rng);
    filter->setState(x);

    filter->freezeBiases();
    Eigen::MatrixXd expected = P;
    // Starts of BGA, BAA and BAT in this layout. SFT at 19 keeps its covariance.
    for (int start : {10, 13, 16}) {
        expected.middleRows(start, 3).setZero();
        expected.middleCols(start, 3).setZero();
    }
    EXPECT_EQ(filter->covariance(), expected);
    EXPECT_EQ(filter->state(), x);
    EXPECT_EQ(filter->gyroscopeBiasVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->accelerometerTransformVariance(), Eigen::Vector3d::Zero());
    EXPECT_NE(filter->timeShift(), 0.0);

    // Shifting the spectrum by a margin keeps the check independent of rounding.
    filter->setCovariance(expected + 1e-6 * Eigen::MatrixXd::Identity(n, n));
    EXPECT_TRUE(filter->isPositiveSemiDefinite());
    Eigen::MatrixXd indefinite = P;
    // One negative diagonal entry is enough: the unit vector e₅ gives e₅ᵀ·P·e₅ = -1.
    indefinite(5, 5) = -1.0;
    filter->setCovariance(indefinite);
    EXPECT_FALSE(filter->isPositiveSemiDefinite());

    Eigen::MatrixXd asymmetric = P;
    // symmetrizeCovariance() averages the mirrored entries: (2, 7) exceeds (7, 2) by 0.5, so both
    // end at the old value plus 0.25.
    asymmetric(2, 7) += 0.5;
    filter->setCovariance(asymmetric);
    filter->symmetrizeCovariance();
    EXPECT_EQ(filter->covariance(), filter->covariance().transpose());
    EXPECT_DOUBLE_EQ(filter->covariance()(7, 2), P(7, 2) + 0.25);
    EXPECT_EQ(filter->covariance()(4, 9), P(4, 9));
}

TEST(EkfState, NormalizeQuaternions) {
    const odometry::Parameters p = filterParameters(2, 0, false, true);
    const auto filter = EKF::build(p);
    const odometry::EkfStateLayout &layout = filter->stateLayout();
    Eigen::VectorXd x = filter->state();
    x.segment<4>(layout.trailOrientationIndex(-1)) << 2, 0, 0, 0;
    // Norm 5, so normalizing gives (0, 0.6, 0.8, 0). The zero quaternion after it has no direction
    // and must stay zero instead of becoming 0/0.
    x.segment<4>(layout.trailOrientationIndex(0)) << 0, 3, 4, 0;
    x.segment<4>(layout.trailOrientationIndex(1)).setZero();
    filter->setState(x);
    // true restricts the work to the current orientation, false includes the trail.
    filter->normalizeQuaternions(true);
    EXPECT_EQ(filter->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(filter->poseTrailOrientation(0), Eigen::Vector4d(0, 3, 4, 0));
    filter->normalizeQuaternions(false);
    EXPECT_EQ(filter->poseTrailOrientation(0), Eigen::Vector4d(0, 0.6, 0.8, 0));
    EXPECT_EQ(filter->poseTrailOrientation(1), Eigen::Vector4d::Zero());
}

TEST(EkfState, AccessorsReadTheirBlocks) {
    std::mt19937 rng(13);
    const odometry::Parameters p = filterParameters(2, 0, true, true);
    const auto filter = EKF::build(p);
    const Eigen::VectorXd x = odometry_test::randomState(*filter, rng);
    filter->setState(x);
    EXPECT_EQ(filter->position(), x.segment<3>(0));
    EXPECT_EQ(filter->velocity(), x.segment<3>(3));
    EXPECT_EQ(filter->orientation(), x.segment<4>(6));
    EXPECT_EQ(filter->gyroscopeBias(), x.segment<3>(10));
    EXPECT_EQ(filter->accelerometerBias(), x.segment<3>(13));
    EXPECT_EQ(filter->accelerometerTransform(), x.segment<3>(16));
    EXPECT_EQ(filter->timeShift(), x[19]);
    // CAM is 20 here, so pose 1 begins at 20 + 7 = 27 and its quaternion at 30.
    EXPECT_EQ(filter->poseTrailPosition(1), x.segment<3>(27));
    EXPECT_EQ(filter->poseTrailOrientation(1), x.segment<4>(30));
    EXPECT_DOUBLE_EQ(filter->speed(), x.segment<3>(3).norm());
    EXPECT_DOUBLE_EQ(filter->horizontalSpeed(), x.segment<2>(3).norm());
}

}  // namespace
