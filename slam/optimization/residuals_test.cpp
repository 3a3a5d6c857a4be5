// Residual kinds: Jacobians against Ridders differences on the quaternion
// manifold, and worked values of each kind.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <limits>

#include <ceres/gradient_checker.h>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_eigen.hpp"
#include "slam/optimization/cost_functions.hpp"
#include "slam/optimization/residual_fixtures.hpp"
#include "slam/optimization/rotation.hpp"

namespace slam {
namespace optimization {
namespace {

using fixtures::Instance;
using fixtures::Random;

// Outcome of one Evaluate call. jacobians holds one row-major matrix per parameter block,
// num_residuals rows by block size columns, and has an entry even for a block that was not
// requested.
struct Evaluation {
    bool ok = false;
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians;
};

/// Evaluates with the Jacobians of the blocks flagged in `want` (all when empty).
Evaluation evaluate(const ceres::CostFunction &cost, const std::vector<double *> &blocks,
                    std::vector<bool> want = {}) {
    Evaluation e;
    const int n = cost.num_residuals();
    const auto &sizes = cost.parameter_block_sizes();
    // An empty list means all blocks, so a caller who wants no Jacobian passes a list of false
    // flags, one per block.
    if (want.empty()) want.assign(sizes.size(), true);
    // Buffers start as NaN, so an entry that is still NaN after the call was not written. The
    // tests on unrequested blocks and on failed evaluations depend on this.
    e.residuals.assign(n, std::numeric_limits<double>::quiet_NaN());
    e.jacobians.resize(sizes.size());
    // A null entry is how Ceres marks a Jacobian that is not wanted. The outer array is non-null
    // here even when all its entries are null, which is a different request from passing no array.
    std::vector<double *> jacobians(sizes.size(), nullptr);
    for (size_t k = 0; k < sizes.size(); ++k) {
        e.jacobians[k].assign(size_t(n * sizes[k]), std::numeric_limits<double>::quiet_NaN());
        if (want[k]) jacobians[k] = e.jacobians[k].data();
    }
    // The block list is not compared with the cost function: it must hold one pointer per
    // parameter block, in the order the cost declares them.
    e.ok = cost.Evaluate(blocks.data(), e.residuals.data(), jacobians.data());
    return e;
}

// Returns a copy, not a view. Callers pass the residuals of a temporary Evaluation, and a returned
// map would dangle once that statement ends.
Eigen::VectorXd asVector(const std::vector<double> &v) { return Eigen::Map<const Eigen::VectorXd>(v.data(), v.size()); }

/// Entries the checker flags are accepted when they are within the precision
/// of their row: an entry that is zero in exact arithmetic (the tangent
/// Jacobian of a world-frame vector has such entries) or tiny beside its row
/// carries the round-off of the row, which no relative test on the entry
/// alone can judge. Returns the worst error in that measure.
double worstRowRelativeError(const ceres::GradientChecker::ProbeResults &results) {
    double worst = 0.0;
    // Compares in the tangent space: the local Jacobians include the manifold's plus Jacobian, so
    // a quaternion block has three columns here, not four.
    for (size_t k = 0; k < results.local_jacobians.size(); ++k) {
        const ceres_eigen::MatrixView a = ceres_eigen::view(results.local_jacobians[k]),
                                      b = ceres_eigen::view(results.local_numeric_jacobians[k]);
        for (int r = 0; r < a.rows(); ++r) {
            // The largest magnitude of the row across both matrices. With a row maximum of 100, an
            // error of 1e-6 on an entry that should be zero counts as 1e-8, whereas relative to
            // the entry itself it would be 1.
            const double scale = std::max(a.row(r).cwiseAbs().maxCoeff(), b.row(r).cwiseAbs().maxCoeff());
            for (int c = 0; c < a.cols(); ++c) {
                const double error = std::abs(a(r, c) - b(r, c));
                // Also covers a row that is zero in both matrices, where the division below would
                // be 0 / 0.
                if (error == 0.0) continue;
                worst = std::max(worst, error / std::max({std::abs(a(r, c)), std::abs(b(r, c)), scale}));
            }
        }
    }
    return worst;
}

/// One kind per instance: 1000 random configurations each.
class GradientCheck : public ::testing::TestWithParam<int> {};

TEST_P(GradientCheck, PassesOnTheQuaternionManifold) {
    const fixtures::Kind kind = fixtures::allKinds()[size_t(GetParam())];
    SCOPED_TRACE(kind.name);
    // The checkers receive only its address, so it has to outlive them. It reads the four numbers
    // as x, y, z, w, the order in which Quaternion4 is filled here.
    const ceres::EigenQuaternionManifold quaternion;
    // Ridders' first step is relative to the value: at positions of 1e3 m the
    // default 1e-2 would step 10 m, across the camera.
    ceres::NumericDiffOptions options;
    // At 1e3 m this gives a first step of 1 mm.
    options.ridders_relative_initial_step_size = 1e-6;
    // The fixed seed makes the configuration number in a failure message reproducible. A change in
    // how a kind draws its values shifts the configurations that follow.
    Random random(12340);
    int failures = 0, entryWise = 0;
    for (int n = 0; n < 1000 && failures < 3; ++n) {
        Instance i = kind.make(random);
        std::vector<const ceres::Manifold *> manifolds;
        // A null manifold tells the checker that the block is an ordinary vector space, perturbed
        // by plain addition.
        for (bool o : i.orientation) manifolds.push_back(o ? &quaternion : nullptr);
        const ceres::GradientChecker checker(i.cost.get(), &manifolds, options);
        ceres_eigen::ProbeResults results;  // filled by Ceres: see the header
        const std::vector<double *> blocks = i.pointers();
        // Probe applies the 1e-6 tolerance to each entry by itself. Configurations that pass need
        // no second look; the others go on to the row-wise measure, which decides.
        if (checker.Probe(blocks.data(), 1e-6, &results)) continue;
        ++entryWise;
        // return_value is tested first because a failed evaluation leaves no valid Jacobians to
        // compare.
        if (!results.return_value || worstRowRelativeError(results) > 1e-6) {
            ++failures;
            ADD_FAILURE() << "configuration " << n << "\n" << results.error_log;
        }
    }
    // How often the entry-wise test alone flagged round-off.
    RecordProperty("entry_wise_flags", entryWise);
}

// The parameter is an index into allKinds(). The test body and the name generator both look it up
// again, so the list must keep its order from call to call.
INSTANTIATE_TEST_SUITE_P(Residuals, GradientCheck, ::testing::Range(0, int(fixtures::allKinds().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string name = fixtures::allKinds()[size_t(info.param)].name;
                             // GoogleTest accepts only ASCII letters, digits and underscores in
                             // these names and wants them unique, so two kinds must not differ in
                             // punctuation alone. The cast matters because std::isalnum is
                             // undefined for a negative char.
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(Residuals, AJacobianRequestedAloneEqualsTheOneRequestedWithAllOthers) {
    for (const fixtures::Kind &kind : fixtures::allKinds()) {
        SCOPED_TRACE(kind.name);
        Random random(99);
        for (int n = 0; n < 50; ++n) {
            Instance i = kind.make(random);
            const std::vector<double *> blocks = i.pointers();
            const Evaluation all = evaluate(*i.cost, blocks);
            const Evaluation none = evaluate(*i.cost, blocks, std::vector<bool>(blocks.size(), false));
            ASSERT_TRUE(all.ok);
            ASSERT_TRUE(none.ok);
            // Exact equality: asking for Jacobians must not send the residuals down a different
            // arithmetic path.
            EXPECT_EQ(asVector(none.residuals), asVector(all.residuals));
            for (size_t k = 0; k < blocks.size(); ++k) {
                std::vector<bool> want(blocks.size(), false);
                want[k] = true;
                const Evaluation alone = evaluate(*i.cost, blocks, want);
                const Eigen::VectorXd a = asVector(alone.jacobians[k]), b = asVector(all.jacobians[k]);
                // Less-or-equal, so that a block whose Jacobian is exactly zero passes as 0 <= 0.
                EXPECT_LE((a - b).norm(), 1e-14 * b.norm()) << "block " << k;
                for (size_t other = 0; other < blocks.size(); ++other)
                    if (other != k) {
                        EXPECT_TRUE(std::isnan(alone.jacobians[other][0])) << "block " << other << " written";
                    }
            }
        }
    }
}

// --- pose graph and priors ------------------------------------------------------------

struct PoseGraphFixture {
    // Two poses, a and b. blocks() hands out pointers into the members, so a later change to pa or
    // qa is seen by the next evaluation, and the fixture must stay in place while the pointers are
    // in use.
    Eigen::Vector3d pa, pb;
    Quaternion4 qa, qb;
    std::vector<double *> blocks() { return {pa.data(), qa.data(), pb.data(), qb.data()}; }
};

TEST(PoseGraphResiduals, VanishAtTheMeasuredRelativePoseAndDoNotFlipHemispheres) {
    Random random(5);
    for (int n = 0; n < 20; ++n) {
        ProblemAdapter::ResidualBlock::PoseGraphConstraint r;
        r.relativeTranslation = fixtures::randomPosition(random, 10.0);
        r.relativeRotation = fixtures::toQuaternion(fixtures::randomQuaternion(random));
        r.weight = fixtures::randomWeight<6>(random);
        PoseGraphFixture f;
        f.pb = fixtures::randomPosition(random);
        f.qb = fixtures::randomQuaternion(random);
        // Builds a from b so that the measurement holds: p_a = p_b + R(q_b) t and q_a = q_b (x)
        // dq. Whatever the weight, the residual is then zero apart from rounding.
        f.pa = f.pb + rotationMatrix(f.qb) * r.relativeTranslation;
        f.qa = quaternionProduct(f.qb, r.relativeRotation.coeffs());
        const std::unique_ptr<ceres::CostFunction> cost(makePoseGraphConstraint(r));
        EXPECT_LT(asVector(evaluate(*cost, f.blocks()).residuals).norm(), 1e-9);

        // The unweighted error, to see e_t and e_r apart.
        r.weight.setIdentity();
        // Made after the weight is reset, so its rows are the bare errors, translation in the
        // first three and rotation in the last three.
        const std::unique_ptr<ceres::CostFunction> plain(makePoseGraphConstraint(r));
        f.qa = quaternionProduct(f.qa, fixtures::randomQuaternion(random));
        const Eigen::VectorXd e = asVector(evaluate(*plain, f.blocks()).residuals);
        // q and -q are the same rotation. The rotation rows are expected to change sign with the
        // quaternion, which shows that no shorter-arc choice is made inside; the translation rows
        // must not change by a single bit.
        f.qa = -f.qa;
        const Eigen::VectorXd flipped = asVector(evaluate(*plain, f.blocks()).residuals);
        EXPECT_EQ(flipped.head<3>(), e.head<3>());
        EXPECT_LT((flipped.tail<3>() + e.tail<3>()).norm(), 1e-12);
    }

    // a one metre along x of b, b turned by 90 degrees about z: seen from b the
    // offset lies along -y.
    ProblemAdapter::ResidualBlock::PoseGraphConstraint r;
    // No field of the record is set in this part, so the expected value holds only with a zero
    // relative translation and a unit weight as defaults.
    PoseGraphFixture f{Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(), Quaternion4(0, 0, 0, 1),
                       Quaternion4(0, 0, std::sin(M_PI / 4), std::cos(M_PI / 4))};
    const std::unique_ptr<ceres::CostFunction> cost(makePoseGraphConstraint(r));
    const Eigen::VectorXd e = asVector(evaluate(*cost, f.blocks()).residuals);
    EXPECT_LT((e.head<3>() - Eigen::Vector3d(0, -1, 0)).norm(), 1e-15);
}

TEST(PoseGraphResiduals, TheSwitchTradesTheConstraintAgainstItsPrior) {
    Random random(6);
    ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint r;
    r.relativeTranslation = fixtures::randomPosition(random, 10.0);
    r.relativeRotation = fixtures::toQuaternion(fixtures::randomQuaternion(random));
    r.weight = fixtures::randomWeight<6>(random);
    r.switchPriorWeight = float(1.0 / std::sqrt(0.001));
    PoseGraphFixture f{fixtures::randomPosition(random), fixtures::randomPosition(random),
                       fixtures::randomQuaternion(random), fixtures::randomQuaternion(random)};
    ProblemAdapter::ResidualBlock::PoseGraphConstraint plainRecord;
    // Copies only the base part of r, which gives both records the same measurement and weight and
    // makes rPG a valid reference for the robust cost.
    static_cast<PoseGraphConstraintData &>(plainRecord) = r;
    const std::unique_ptr<ceres::CostFunction> plain(makePoseGraphConstraint(plainRecord));
    const std::unique_ptr<ceres::CostFunction> robust(makeRobustPoseGraphConstraint(r));
    const Eigen::VectorXd rPG = asVector(evaluate(*plain, f.blocks()).residuals);

    struct Case {
        double s;
        double scale;
        double prior;
    };
    // For prior weight w the residual is (s r_PG, w (1 - s)). At s = 0.25 a quarter of the
    // constraint error remains and the prior contributes 0.75 w, about 23.7.
    for (const Case c : {Case{0.0, 0.0, double(r.switchPriorWeight)}, Case{1.0, 1.0, 0.0}, Case{0.25, 0.25, 0.75 * r.switchPriorWeight}}) {
        double s = c.s;
        std::vector<double *> blocks = f.blocks();
        // The switch is the fifth block, so its Jacobian is entry 4, with seven rows and one
        // column.
        blocks.push_back(&s);
        const Evaluation e = evaluate(*robust, blocks);
        EXPECT_LT((asVector(e.residuals).head<6>() - c.scale * rPG).norm(), 1e-12) << "s " << c.s;
        EXPECT_DOUBLE_EQ(e.residuals[6], c.prior);
        // The residual is linear in s, so its derivative is (r_PG, -w) in all three cases, even at
        // s = 0 where the constraint rows themselves vanish.
        EXPECT_LT((asVector(e.jacobians[4]).head<6>() - rPG).norm(), 1e-12);
        EXPECT_DOUBLE_EQ(e.jacobians[4][6], -double(r.switchPriorWeight));
    }
    EXPECT_NEAR(r.switchPriorWeight, 31.62, 0.01);
}

TEST(PriorResiduals, WorkedValues) {
    Random random(7);
    // Absolute position without lever arm: W (p - p_M).
    ProblemAdapter::ResidualBlock::AbsolutePositionPrior a;
    a.measuredPosition = fixtures::randomPosition(random);
    a.weight = fixtures::randomWeight<3>(random);
    Eigen::Vector3d p = fixtures::randomPosition(random);
    Quaternion4 q = fixtures::randomQuaternion(random);
    const std::unique_ptr<ceres::CostFunction> absolute(makeAbsolutePositionPrior(a));
    const Eigen::VectorXd ra = asVector(evaluate(*absolute, {p.data(), q.data()}).residuals);
    EXPECT_LT((ra - a.weight.cast<double>() * (p - a.measuredPosition)).norm(), 1e-9);

    // Pose prior: zero at the prior, 2 sin(theta/2) about the body axis for a small turn.
    ProblemAdapter::ResidualBlock::PosePrior prior;
    prior.priorPosition = p;
    prior.priorOrientation = fixtures::toQuaternion(q);
    const std::unique_ptr<ceres::CostFunction> pose(makePosePrior(prior));
    EXPECT_LT(asVector(evaluate(*pose, {p.data(), q.data()}).residuals).norm(), 1e-12);
    // The half angle is 0.05, so the turn is 0.1 rad. Multiplying on the right turns about the
    // body x axis, and the expected 2 sin(0.05), about 0.09996, appears in the first rotation row,
    // behind the three position rows.
    Quaternion4 turned = quaternionProduct(q, Quaternion4(std::sin(0.05), 0, 0, std::cos(0.05)));
    const Eigen::VectorXd rp = asVector(evaluate(*pose, {p.data(), turned.data()}).residuals);
    EXPECT_LT((rp - (Eigen::VectorXd(6) << 0, 0, 0, 2 * std::sin(0.05), 0, 0).finished()).norm(), 1e-12);

    // Gravity: zero when R(q)^T z is along the measured up direction u, which
    // the basis rows are orthogonal to; a tilt shows.
    const Eigen::Vector3d u = rotationMatrix(q).transpose() * Eigen::Vector3d::UnitZ();
    Eigen::Vector3d e = Eigen::Vector3d::UnitX();
    // u and row0 are orthogonal unit vectors, so row1 needs no normalizing. u must not be parallel
    // to x, or the first cross product would be zero.
    const Eigen::Vector3d row0 = u.cross(e).normalized(), row1 = u.cross(row0);
    ProblemAdapter::ResidualBlock::GravityPrior g;
    g.basis.row(0) = row0.cast<float>().transpose();
    g.basis.row(1) = row1.cast<float>().transpose();
    g.weight = fixtures::randomWeight<2>(random);
    const std::unique_ptr<ceres::CostFunction> gravity(makeGravityPrior(g));
    // The basis was rounded to float, hence 1e-6 here against 1e-12 for the pose prior.
    EXPECT_LT(asVector(evaluate(*gravity, {q.data()}).residuals).norm(), 1e-6);
    // A yaw multiplies on the left, about the world z axis, and leaves R(q)^T z as it was. The
    // quaternion in turned was multiplied on the right instead and tilts the body.
    const Quaternion4 yawed = quaternionProduct(Quaternion4(0, 0, std::sin(0.3), std::cos(0.3)), q);
    Quaternion4 yawedCopy = yawed;
    EXPECT_LT(asVector(evaluate(*gravity, {yawedCopy.data()}).residuals).norm(), 1e-6) << "yaw is free";
    EXPECT_GT(asVector(evaluate(*gravity, {turned.data()}).residuals).norm(), 1e-3);
}

TEST(PriorResiduals, GaugeMeasuresYawOfTheReferenceKeyFrame) {
    Random random(8);
    const NoiseParameters noise = NoiseParameters::fromParameters(odometry::Parameters());
    for (int n = 0; n < 10; ++n) {
        ProblemAdapter::ResidualBlock::GaugeFixConstraint g;
        g.reference = fixtures::toQuaternion(fixtures::randomQuaternion(random)).cast<float>();
        const std::unique_ptr<ceres::CostFunction> cost(makeGaugeFixConstraint(g, &noise));
        // Starts from the float reference widened to double, not from the random draw, so q equals
        // the stored reference.
        Quaternion4 q = g.reference.cast<double>().coeffs();
        EXPECT_LT(std::abs(evaluate(*cost, {q.data()}).residuals[0]), 1e-6);
        const double theta = random.uniform(-0.2, 0.2);
        q = quaternionProduct(Quaternion4(0, 0, std::sin(theta / 2), std::cos(theta / 2)), q);
        // For theta = 0.2 the expected residual is gaugeFixWeight times sin(0.1), about 0.0998 of
        // the weight, and its sign follows theta.
        EXPECT_NEAR(evaluate(*cost, {q.data()}).residuals[0], noise.gaugeFixWeight * std::sin(theta / 2), 1e-4);
    }
}

// --- reprojection ---------------------------------------------------------------------

TEST(ReprojectionResiduals, VanishWhenThePointProjectsOntoTheObservation) {
    Random random(20);
    for (int n = 0; n < 20; ++n) {
        // The point is drawn in camera coordinates first, so the expected observations follow from
        // c directly, without repeating the chain of poses.
        const Eigen::Vector3d c = fixtures::pointInFront(random);
        fixtures::ObservedPoint o = fixtures::observedPoint(random, c);
        std::vector<double *> blocks = {o.position.data(), o.orientation.data(), o.point.data(),
                                        o.cameraPosition.data(), o.cameraOrientation.data()};
        ProblemAdapter::ResidualBlock::ReprojectionError r;
        // This kind takes normalized image coordinates, not pixels. Rounding them to float
        // accounts for the 1e-6 bound.
        r.observation = Eigen::Vector2f(float(c.x() / c.z()), float(c.y() / c.z()));
        r.weight = fixtures::randomWeight<2>(random);
        const std::unique_ptr<ceres::CostFunction> plain(makeReprojectionError(r));
        EXPECT_LT(asVector(evaluate(*plain, blocks).residuals).norm(), 1e-6);

        double intrinsics[4] = {500, 480, 320, 240};
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera v;
        v.intrinsicCount = 4;
        v.projection = fixtures::pinhole();
        // Pixels here, with u = 500 x / z + 320. A float near 400 has a spacing of about 3e-5,
        // which calls for the looser bound of 1e-3.
        v.observation = Eigen::Vector2f(float(500 * c.x() / c.z() + 320), float(480 * c.y() / c.z() + 240));
        const std::unique_ptr<ceres::CostFunction> variable(makeReprojectionErrorWithVariableCamera(v));
        std::vector<double *> withIntrinsics = blocks;
        withIntrinsics.push_back(intrinsics);
        EXPECT_LT(asVector(evaluate(*variable, withIntrinsics).residuals).norm(), 1e-3);

        // With depth: on the observed ray and at the observed depth.
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth d;
        // toAxis turns c onto the z axis, so the rotated point is (0, 0, |c|) and the inverse
        // depth is 1 / |c|. The ray error and the depth error are then both zero.
        const Eigen::Quaterniond toAxis = Eigen::Quaterniond::FromTwoVectors(c, Eigen::Vector3d::UnitZ());
        d.rayRotation = toAxis.toRotationMatrix().cast<float>();
        d.inverseDepth = float(1.0 / (d.rayRotation.cast<double>() * c).z());
        // For this kind the camera pose belongs to the record and is not a parameter, which leaves
        // three blocks: position, orientation and point.
        d.cameraPose = util::SE3(o.cameraPosition, fixtures::toQuaternion(o.cameraOrientation));
        const std::unique_ptr<ceres::CostFunction> depth(makeReprojectionErrorWithDepth(d));
        EXPECT_LT(asVector(evaluate(*depth, {blocks[0], blocks[1], blocks[2]}).residuals).norm(), 1e-5);
    }
}

TEST(ReprojectionResiduals, APointBehindTheCameraGivesFiniteMirroredResiduals) {
    Eigen::Vector3d p = Eigen::Vector3d::Zero(), t = Eigen::Vector3d::Zero();
    Quaternion4 q(0, 0, 0, 1), qc(0, 0, 0, 1);
    // With identity poses the point is given directly in the camera frame. x / z is 0.4 / 2 = 0.2
    // in front and -0.4 / -2 = 0.2 behind.
    Eigen::Vector3d front(0.4, -0.2, 2.0), behind = -front;
    ProblemAdapter::ResidualBlock::ReprojectionError r;
    const std::unique_ptr<ceres::CostFunction> cost(makeReprojectionError(r));
    const Evaluation a = evaluate(*cost, {p.data(), q.data(), front.data(), t.data(), qc.data()});
    const Evaluation b = evaluate(*cost, {p.data(), q.data(), behind.data(), t.data(), qc.data()});
    ASSERT_TRUE(b.ok);
    // n = (x/z, y/z) is the same for -X: no special value replaces it.
    EXPECT_EQ(asVector(a.residuals), asVector(b.residuals));
    EXPECT_TRUE(asVector(b.residuals).allFinite());
    EXPECT_DOUBLE_EQ(b.residuals[0], 0.2);
}

TEST(ReprojectionResiduals, TheDepthFloorShapesTheResidualOnly) {
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    Quaternion4 q(0, 0, 0, 1);
    ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth d;
    d.inverseDepth = 0.25f;
    // The weight is not symmetric, so applying its transpose would show.
    d.weight << 2, 0.5, 0, 0, 1, 0.25, 0, 0, 3;
    const std::unique_ptr<ceres::CostFunction> cost(makeReprojectionErrorWithDepth(d));
    const Eigen::Matrix3d w = d.weight.cast<double>();
    // The value of 0.001f widened to double. The double literal 0.001 differs from it by about
    // 5e-8 in relative terms and would miss the 1e-12 bound below.
    const double floor = 0.0010000000474974513;

    Eigen::Vector3d x(0.3, -0.2, -4.8);
    const Evaluation e = evaluate(*cost, {p.data(), q.data(), x.data()});
    // z = -4.8 lies below the floor, so the residual divides by the floor instead: about 300, -200
    // and 1000 - 0.25 = 999.75 before w is applied.
    const Eigen::Vector3d expected = w * Eigen::Vector3d(0.3 / floor, -0.2 / floor, 1.0 / floor - 0.25);
    EXPECT_LT((asVector(e.residuals) - expected).norm(), 1e-12 * expected.norm());
    // The Jacobian is expected at the true depth: 1 / z is about -0.208 and -1 / z^2 about -0.043,
    // far from the 1000 that the floor would give. A Jacobian set to zero below the floor would
    // fail too.
    const double z = x.z();
    Eigen::Matrix3d projection;
    projection << 1 / z, 0, -x.x() / (z * z), 0, 1 / z, -x.y() / (z * z), 0, 0, -1 / (z * z);
    // Ceres Jacobians are row-major, while Eigen's default is column-major, so the storage order
    // has to be spelled out.
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> pointJacobian(e.jacobians[2].data());
    EXPECT_LT((pointJacobian - w * projection).norm(), 1e-15);

}

TEST(ReprojectionResiduals, TheVariableCameraAsksOnlyForWhatIsRequestedAndWritesNothingOnFailure) {
    Random random(21);
    const Eigen::Vector3d c = fixtures::pointInFront(random);
    fixtures::ObservedPoint o = fixtures::observedPoint(random, c);
    double intrinsics[3] = {400, 0.01, 0.001};
    std::vector<double *> blocks = {o.position.data(),       o.orientation.data(),       o.point.data(),
                                    o.cameraPosition.data(), o.cameraOrientation.data(), intrinsics};
    struct Asked {
        bool normalized = false, intrinsics = false;
    } asked;
    bool succeed = true;
    // Notes which derivatives are asked for, then forwards. balProjection runs before succeed is
    // looked at, so a forced failure can still leave values in the outputs, and the test can tell
    // whether they reach the caller.
    const ProjectionFunction projection = [&](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel,
                                              Eigen::Matrix2d *dN, double *dK) {
        asked.normalized = dN != nullptr;
        asked.intrinsics = dK != nullptr;
        return fixtures::balProjection(n, k, pixel, dN, dK) && succeed;
    };
    ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera v;
    v.intrinsicCount = 3;
    // The record holds the address of the function, and the function holds references to asked and
    // succeed, so all of these are declared before the cost and outlive it.
    v.projection = &projection;
    const std::unique_ptr<ceres::CostFunction> cost(makeReprojectionErrorWithVariableCamera(v));

    struct Case {
        std::vector<bool> want;
        bool normalized, intrinsics;
    };
    // The flags list the wanted blocks, followed by the expected requests. With a Jacobian array
    // present, the derivative by the normalized point is asked for even when no block is wanted;
    // the one by the intrinsics needs the sixth flag.
    const Case cases[] = {{{false, false, false, false, false, false}, true, false},
                          {{true, false, false, false, false, false}, true, false},
                          {{false, false, false, false, false, true}, true, true},
                          {{true, true, true, true, true, true}, true, true}};
    for (const Case &k : cases) {
        asked = Asked();
        ASSERT_TRUE(evaluate(*cost, blocks, k.want).ok);
        EXPECT_EQ(asked.normalized, k.normalized);
        EXPECT_EQ(asked.intrinsics, k.intrinsics);
    }
    double residuals[2] = {7, 7};
    // asked.normalized is still true from the last case, so the false expected next can only come
    // from this call.
    ASSERT_TRUE(cost->Evaluate(blocks.data(), residuals, nullptr));
    EXPECT_FALSE(asked.normalized) << "no Jacobian array, no derivative";

    succeed = false;
    const Evaluation failed = evaluate(*cost, blocks);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(std::isnan(failed.residuals[0]) && std::isnan(failed.residuals[1]));
    for (const auto &j : failed.jacobians) EXPECT_TRUE(std::isnan(j[0]));
}

TEST(ReprojectionResidualsDeathTest, OnlyThreeOrFourIntrinsicsAreSupported) {
    // This style re-executes the test binary for the child process instead of just carrying on
    // after a fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera v;
    v.intrinsicCount = 5;
    // The process must end in the factory itself, before any evaluation. The text is matched
    // against what the child writes to stderr.
    EXPECT_DEATH(makeReprojectionErrorWithVariableCamera(v), "Lumorix ERROR: unsupported number of intrinsics 5");
}

// --- inertial -------------------------------------------------------------------------

struct InertialState {
    // States of key frames i and j. The nine-vectors hold velocity in entries 0 to 2, gyroscope
    // bias in 3 to 5 and accelerometer bias in 6 to 8.
    Eigen::Vector3d pi = Eigen::Vector3d::Zero(), pj = Eigen::Vector3d::Zero();
    Quaternion4 qi{0, 0, 0, 1}, qj{0, 0, 0, 1};
    Eigen::Matrix<double, 9, 1> si = Eigen::Matrix<double, 9, 1>::Zero(), sj = Eigen::Matrix<double, 9, 1>::Zero();
    std::vector<double *> blocks() { return {pi.data(), qi.data(), si.data(), pj.data(), qj.data(), sj.data()}; }
};

// The two key frames are drawn independently, so the residual rows are generally far from zero and
// a changed weight is visible in them.
InertialState randomInertialState(Random &random) {
    InertialState s;
    s.pi = fixtures::randomPosition(random, 10.0);
    s.pj = fixtures::randomPosition(random, 10.0);
    s.qi = fixtures::randomQuaternion(random);
    s.qj = fixtures::randomQuaternion(random);
    for (int k = 0; k < 9; ++k) {
        s.si[k] = random.uniform(-1.0, 1.0);
        s.sj[k] = random.uniform(-1.0, 1.0);
    }
    return s;
}

TEST(InertialResiduals, ImuFactorIsZeroAtRest) {
    Random random(30);
    const NoiseParameters noise = NoiseParameters::fromParameters(odometry::Parameters());
    InertialState s;
    // One draw serves both key frames. Together with zero velocity and equal biases this is a body
    // that does not move.
    s.pi = s.pj = fixtures::randomPosition(random);
    s.qi = s.qj = fixtures::randomQuaternion(random);
    s.si << 0, 0, 0, 0.01, -0.02, 0.005, 0.05, 0.1, -0.03;
    s.sj = s.si;
    ProblemAdapter::ResidualBlock::ImuFactor f;
    f.deltaTime = 0.1f;
    f.angularVelocity = s.si.segment<3>(3).cast<float>();
    const Eigen::Quaterniond q = fixtures::toQuaternion(s.qi);
    // A resting accelerometer reads the reaction to gravity, (0, 0, g) turned into the body frame,
    // plus its bias. The gyroscope reads its bias alone.
    f.acceleration = (q.conjugate() * Eigen::Vector3d(0, 0, noise.gravity) + s.si.segment<3>(6)).cast<float>();
    const std::unique_ptr<ceres::CostFunction> cost(makeImuFactor(f, &noise));
    const Eigen::VectorXd r = asVector(evaluate(*cost, s.blocks()).residuals);
    // Float measurements: the velocity rows see their rounding times gyroscopeWeight.
    EXPECT_LT(r.norm(), 2e-6 * noise.gyroscopeWeight) << r.transpose();
    // These rows must be exactly zero, since they compare equal positions and equal biases and no
    // rounded measurement may enter them.
    EXPECT_EQ(r.head<3>().norm(), 0.0);
    EXPECT_EQ(r.tail<6>().norm(), 0.0);
}

TEST(InertialResiduals, EachNoiseFieldReachesOnlyItsOwnRows) {
    Random random(31);
    InertialState s = randomInertialState(random);
    ProblemAdapter::ResidualBlock::ImuFactor f;
    f.deltaTime = 0.2f;
    f.angularVelocity = Eigen::Vector3f(0.1f, -0.3f, 0.2f);
    f.acceleration = Eigen::Vector3f(0.5f, 0.2f, 9.7f);
    const NoiseParameters base = NoiseParameters::fromParameters(odometry::Parameters());

    struct Case {
        const char *field;
        float NoiseParameters::*member;
        int first, count;
        bool scales;  // the changed rows scale with the field
    };
    // The 15 rows form five groups of three, each with its own weight or walk field. Gravity
    // reaches row 5 alone, a velocity row that gyroscopeWeight also scales.
    const Case cases[] = {{"gravity", &NoiseParameters::gravity, 5, 1, false},
                          {"imuWeightLimit", &NoiseParameters::imuWeightLimit, 0, 3, true},
                          {"gyroscopeWeight", &NoiseParameters::gyroscopeWeight, 3, 3, true},
                          {"accelerometerWeight", &NoiseParameters::accelerometerWeight, 6, 3, true},
                          {"accelerometerBiasWalk", &NoiseParameters::accelerometerBiasWalk, 9, 3, false},
                          {"gyroscopeBiasWalk", &NoiseParameters::gyroscopeBiasWalk, 12, 3, false}};
    const std::unique_ptr<ceres::CostFunction> baseCost(makeImuFactor(f, &base));
    const Eigen::VectorXd r0 = asVector(evaluate(*baseCost, s.blocks()).residuals);
    for (const Case &c : cases) {
        NoiseParameters changed = base;
        // Doubling a float is exact, so rows proportional to the field must double to within
        // double rounding. Rows that depend on it in another way need only change.
        changed.*c.member *= 2.0f;
        const std::unique_ptr<ceres::CostFunction> cost(makeImuFactor(f, &changed));
        const Eigen::VectorXd r1 = asVector(evaluate(*cost, s.blocks()).residuals);
        for (int k = 0; k < 15; ++k) {
            const bool own = k >= c.first && k < c.first + c.count;
            if (!own)
                EXPECT_EQ(r1[k], r0[k]) << c.field << " row " << k;
            else if (c.scales)
                EXPECT_NEAR(r1[k], 2.0 * r0[k], 1e-12 * std::abs(r0[k])) << c.field << " row " << k;
            else
                EXPECT_NE(r1[k], r0[k]) << c.field << " row " << k;
        }
    }
}

TEST(InertialResiduals, ImuFactorRefusesANonPositiveInterval) {
    Random random(32);
    InertialState s = randomInertialState(random);
    const NoiseParameters noise = NoiseParameters::fromParameters(odometry::Parameters());
    // NaN is included because it fails ordered comparisons: a guard written as dt <= 0 would let
    // it through, one written as !(dt > 0) would not.
    for (const float dt : {0.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
        ProblemAdapter::ResidualBlock::ImuFactor f;
        f.deltaTime = dt;
        // Making the cost function must still succeed; the refusal comes from Evaluate returning
        // false.
        const std::unique_ptr<ceres::CostFunction> cost(makeImuFactor(f, &noise));
        const Evaluation e = evaluate(*cost, s.blocks());
        EXPECT_FALSE(e.ok) << dt;
        EXPECT_TRUE(std::isnan(e.residuals[0])) << "nothing written";
    }
}

/// The error coordinates written out with Eigen's quaternions.
struct Coordinates {
    Eigen::Vector2d down;
    Eigen::Vector3d position, positionWithVelocity, velocity, velocityI, rotation;
};

Coordinates coordinates(const InertialState &s, const Eigen::Quaterniond &reference,
                        const Eigen::Matrix<double, 3, 2> &basis, double dt) {
    const Eigen::Quaterniond qi = fixtures::toQuaternion(s.qi), qj = fixtures::toQuaternion(s.qj);
    // Takes world vectors into the body frame of key frame i.
    const Eigen::Matrix3d riT = qi.toRotationMatrix().transpose();
    Coordinates c;
    // The unit down direction seen from i, projected onto the two columns of the basis, which
    // leaves two coordinates.
    c.down = basis.transpose() * (riT * Eigen::Vector3d(0, 0, -1));
    c.position = riT * (s.pj - s.pi);
    // The part of the displacement that constant velocity v_i over dt does not explain. Only the
    // ImuBlock coordinates use it.
    c.positionWithVelocity = riT * (s.pj - s.pi - dt * s.si.head<3>());
    c.velocity = riT * (s.sj.head<3>() - s.si.head<3>());
    c.velocityI = riT * s.si.head<3>();
    Eigen::Quaterniond d = reference.conjugate() * qi.conjugate() * qj;
    // Picks the representative with w >= 0, so the angle lies between 0 and pi.
    if (d.w() < 0) d.coeffs() *= -1.0;
    const Eigen::AngleAxisd aa(d);
    // Half the rotation vector: an error of 0.2 rad about x gives (0.1, 0, 0).
    c.rotation = 0.5 * aa.angle() * aa.axis();
    return c;
}

TEST(InertialResiduals, StoredLinearizationsApplyToTheirErrorCoordinates) {
    Random random(33);
    for (int n = 0; n < 20; ++n) {
        InertialState s = randomInertialState(random);
        ProblemAdapter::ResidualBlock::VioFactor vio;
        fixtures::randomLinearization(random, vio);
        optimization::ImuBlock imu;
        fixtures::randomLinearization(random, imu);
        imu.deltaTime = 0.3f;
        // Both records share the reference and the basis, so one set of coordinates can serve as
        // the expected value for both.
        imu.referenceRotation = vio.referenceRotation;
        imu.gravityBasis = vio.gravityBasis;
        // Valid for s as drawn. The assignments to qj and qi further down make it stale, and the
        // checks after them do not read it.
        const Coordinates c = coordinates(s, vio.referenceRotation, vio.gravityBasis, double(imu.deltaTime));

        // Zero map: the offset alone.
        vio.linearization.setZero();
        imu.linearization.setZero();
        std::unique_ptr<ceres::CostFunction> vioCost(makeVioFactor(vio)), imuCost(makeImuBlock(imu));
        // With a zero matrix the state drops out, and the offset must come back bit for bit.
        EXPECT_EQ(asVector(evaluate(*vioCost, s.blocks()).residuals), vio.offset);
        EXPECT_EQ(asVector(evaluate(*imuCost, s.blocks()).residuals), imu.offset);

        // Identity map, no offset: the coordinates themselves.
        vio.linearization.setIdentity();
        vio.offset.setZero();
        imu.linearization.setIdentity();
        imu.offset.setZero();
        vioCost.reset(makeVioFactor(vio));
        imuCost.reset(makeImuBlock(imu));
        Eigen::Matrix<double, 26, 1> ev;
        // 26 entries: 2 + 3 + 3 + 3 + 3 + 6 + 6. The rotation starts at 2 + 3 + 3 + 3 = 11, the
        // index used in the segment check below.
        ev << c.down, c.position, c.velocity, c.velocityI, c.rotation, s.si.tail<6>(), s.sj.tail<6>();
        EXPECT_LT((asVector(evaluate(*vioCost, s.blocks()).residuals) - ev).norm(), 1e-9);
        Eigen::Matrix<double, 15, 1> ei;
        // Another order than above: rotation follows down directly and so starts at 2. The first
        // 14 entries leave one row, which takes the first component of the accelerometer bias.
        ei << c.down, c.rotation, c.positionWithVelocity, c.velocity, s.si.segment<3>(3), s.si.segment<1>(6);
        EXPECT_LT((asVector(evaluate(*imuCost, s.blocks()).residuals) - ei).norm(), 1e-9);

        // At q_j = q_i (x) reference the rotation coordinates vanish.
        s.qj = quaternionProduct(s.qi, vio.referenceRotation.coeffs());
        EXPECT_LT(asVector(evaluate(*vioCost, s.blocks()).residuals).segment<3>(11).norm(), 1e-12);
        EXPECT_LT(asVector(evaluate(*imuCost, s.blocks()).residuals).segment<3>(2).norm(), 1e-12);

        // A level key frame i sees the down direction as (0, 0, -1).
        s.qi = Quaternion4(0, 0, 0, 1);
        const Eigen::Vector2d level = vio.gravityBasis.transpose() * Eigen::Vector3d(0, 0, -1);
        EXPECT_LT((asVector(evaluate(*vioCost, s.blocks()).residuals).head<2>() - level).norm(), 1e-15);
    }
}

// --- noise record -----------------------------------------------------------------------

TEST(NoiseParameters, DefaultRecordFieldByField) {
    const NoiseParameters n = NoiseParameters::fromParameters(odometry::Parameters());
    // The defaults written out; the inertial deviations by the record's names.
    const double gyroscopeNoiseStd = 0.003, accelerometerNoiseStd = 0.00017;
    // 0.012 / (0.05 * 0.0021835) is about 109.9. The result is rounded to float before it is
    // widened again, and such roundings matter because the fields are compared exactly.
    const double s = float(double(0.012f) / (0.05 * 0.0021835300140082836));
    // In declaration order. The entry at index 4, for example, is 1 / (109.9 * 0.003), about 3.03.
    const float expected[9] = {1.5f,
                               0.012f,
                               float(9.819),
                               float(1e4 / double(float(s * 0.00017))),
                               float(1.0 / (s * gyroscopeNoiseStd)),
                               float(1.0 / (s * accelerometerNoiseStd)),
                               float(s * 0.0001),
                               float(s * 5e-7),
                               float(0.5 / (s * 0.0316227766))};
    // Walks the record as consecutive floats from huberScale, so that member must come first. A
    // tenth float fails to compile here instead of going unchecked.
    const float *actual = &n.huberScale;
    static_assert(sizeof(NoiseParameters) == 9 * sizeof(float), "nine floats");
    for (int k = 0; k < 9; ++k) EXPECT_EQ(actual[k], expected[k]) << "field " << k;
    EXPECT_NEAR(s, 109.9, 0.1);
}

}  // namespace
}  // namespace optimization
}  // namespace slam
