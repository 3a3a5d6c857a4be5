// Error minimizers against closed forms and independent evaluations, the
// checkers, and the ICP loop on synthetic scenes with known transforms.

#include <cmath>
#include <functional>
#include <random>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "slam/icp/matcher/icp.hpp"
#include "slam/icp/matcher/scene_test_support.hpp"

namespace pm {
namespace {

// Pairs point i of the reading with point i of the reference at distance 0, so the minimizer tests
// depend on no matcher.
Matches identityMatches(std::size_t n) {
    Matches m;
    for (std::size_t i = 0; i < n; ++i) {
        m.ids.push_back(std::int32_t(i));
        m.squaredDistances.push_back(0.0f);
    }
    return m;
}

// Exact pairs: reading = T^-1 reference, so the step that aligns them is T.
struct Pairs {
    DataPoints reading, reference;
    // Maps the reading onto the reference, the direction in which the minimizers' steps are
    // expressed.
    Eigen::Matrix4f truth;
};

// Builds the reading by moving the reference through the inverse of the truth. Noise, if asked
// for, goes on the reading's positions only, so the reference and its normals stay exact.
Pairs exactPairs(const Eigen::Matrix4f &truth, int count = 400, float noise = 0.0f, unsigned seed = 5) {
    Pairs p;
    p.reference = test::samplePlanes(test::roomPlanes(), count, seed);
    p.reading = test::moved(p.reference, truth.inverse());
    if (noise > 0.0f) {
        // A seed other than the sampler's, yet fixed by it, so each run of a test sees the same
        // noise.
        std::mt19937 rng(seed + 1);
        std::normal_distribution<float> gauss(0.0f, noise);
        for (Eigen::Index i = 0; i < p.reading.features.cols(); ++i) {
            // Drawn z first, one statement each, so that every compiler adds the same noise.
            const float z = gauss(rng), y = gauss(rng);
            // The x draw is the only generator call in this expression, so evaluation order cannot
            // change the sequence.
            p.reading.features.col(i).head<3>() += Eigen::Vector3f(gauss(rng), y, z);
        }
    }
    p.truth = truth;
    return p;
}

// Compares the step with Eigen's own closed form and with the known transform, then repeats it
// with spoiled pairs of weight 0.
TEST(PointMatcherMinimizers, PointToPointStepIsTheClosedFormAlignment) {
    const Eigen::Matrix4f truth = test::makeTransform(Eigen::Vector3f(0.1f, -0.3f, 0.2f), Eigen::Vector3f(0.4f, -0.2f, 0.3f));
    const Pairs p = exactPairs(truth);
    PointToPointWithCovErrorMinimizer minimizer(Parameters{});
    const OutlierWeights ones = OutlierWeights::Ones(Eigen::Index(p.reading.size()));
    const Eigen::Matrix4f step = minimizer.compute(p.reading, p.reference, identityMatches(p.reading.size()), ones);
    // The last argument turns scale estimation off, leaving a rotation and a translation as in the
    // minimizer.
    const Eigen::Matrix4d umeyama = Eigen::umeyama(p.reading.features.topRows<3>().cast<double>(),
                                                   p.reference.features.topRows<3>().cast<double>(), false);
    // Tighter than the next limit because both solvers see the same rounded points, whereas the
    // truth was already rounded when the reading was built.
    EXPECT_LT((step.cast<double>() - umeyama).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((step - truth).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_NEAR(double(step.topLeftCorner<3, 3>().determinant()), 1.0, 1e-5);

    // Weights: pairs of weight 0 do not count, even when they are wrong.
    DataPoints spoiled = p.reading;
    OutlierWeights some = ones;
    for (Eigen::Index i = 0; i < 50; ++i) {
        // Counted at full weight, 50 such pairs out of 400 would shift the reading's mean by an
        // eighth of this offset, about (0.125, 0.25, 0.375), far beyond the limit below.
        spoiled.features.col(i).head<3>() += Eigen::Vector3f(1.0f, 2.0f, 3.0f);
        some(i) = 0.0f;
    }
    const Eigen::Matrix4f weighted = minimizer.compute(spoiled, p.reference, identityMatches(p.reading.size()), some);
    EXPECT_LT((weighted - truth).cwiseAbs().maxCoeff(), 1e-5f);
    // The count covers pairs that carry weight, not all the matches passed in.
    EXPECT_EQ(minimizer.pairCount(), p.reading.size() - 50);
}

TEST(PointMatcherMinimizers, PointToPointNeverReflects) {
    // Planar points mirrored through their plane: the best orthogonal map is a
    // reflection; the rotation returned must still have determinant +1.
    DataPoints reading(4), reference(4);
    // The stream fills row by row, so the points are (1,0,0), (-1,0,0), (0,1,0) and (0,-1,0).
    reading.features.topRows<3>() << 1, -1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 0;
    reference.features = reading.features;
    // Negating x mirrors the points. As z is 0 throughout, a half turn about y does the same, so a
    // proper rotation can fit them too.
    reference.features.row(0) *= -1.0f;
    PointToPointWithCovErrorMinimizer minimizer(Parameters{});
    const Eigen::Matrix4f step =
        minimizer.compute(reading, reference, identityMatches(4), OutlierWeights::Ones(4));
    // A reflection would give -1 here; which rotation was chosen is left open.
    EXPECT_NEAR(double(step.topLeftCorner<3, 3>().determinant()), 1.0, 1e-5);
}

TEST(PointMatcherMinimizers, PointToPlaneStepEqualsADenseFullPivotSolve) {
    const Eigen::Matrix4f truth = test::makeTransform(Eigen::Vector3f(0.02f, -0.01f, 0.03f), Eigen::Vector3f(0.05f, -0.04f, 0.02f));
    // Noise of 2 mm leaves residuals that no step can remove, so the comparison covers a real
    // least-squares problem and not just an exact fit.
    const Pairs p = exactPairs(truth, 400, 0.002f);
    PointToPlaneWithCovErrorMinimizer minimizer(Parameters{{"force4DOF", "0"}});
    const Eigen::Matrix4f step = minimizer.compute(p.reading, p.reference, identityMatches(p.reading.size()),
                                                   OutlierWeights::Ones(Eigen::Index(p.reading.size())));
    // The normal equations written out independently, solved densely.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(6, 6);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(6);
    for (Eigen::Index i = 0; i < p.reading.features.cols(); ++i) {
        const Eigen::Vector3d x = p.reading.features.col(i).head<3>().cast<double>();
        const Eigen::Vector3d q = p.reference.features.col(i).head<3>().cast<double>();
        const Eigen::Vector3d n = p.reference.normals.col(i).cast<double>();
        Eigen::VectorXd row(6);
        // Since n.(r x p) equals r.(p x n), the rotation's coefficients are x cross n and the
        // translation's are n. This puts rotation first in the solution, whereas the covariance
        // puts translation first.
        row << x.cross(n), n;
        a += row * row.transpose();
        // The right-hand side is the signed distance from the moved point to the reference plane,
        // measured along the normal.
        b += row * n.dot(q - x);
    }
    const Eigen::VectorXd expected = a.fullPivLu().solve(b);
    // Fatal on failure, because the subtraction below needs vectors of equal size.
    ASSERT_EQ(minimizer.solution().size(), 6);
    EXPECT_LT((minimizer.solution() - expected).cwiseAbs().maxCoeff(), 1e-6);
    // The small-angle step lands close to the truth.
    const auto [angle, distance] = test::difference(step, truth);
    // Looser than the solver's limit: linearizing drops second-order terms, about 0.0007 for a
    // turn of 0.037 rad, and the noise adds its share.
    EXPECT_LT(angle, 2e-3);
    EXPECT_LT(distance, 5e-3);
}

TEST(PointMatcherMinimizers, RankDeficientPointToPlaneTakesTheMinimumNormSolution) {
    // One plane: only z, roll and pitch are observable. The unobservable
    // components of the step stay 0.
    DataPoints reference = test::samplePlanes({test::roomPlanes()[0]}, 200, 9);
    DataPoints reading = reference;
    // The reading is lowered by 0.05, so the step has to raise it by 0.05 in z.
    reading.features.row(2).array() -= 0.05f;
    PointToPlaneWithCovErrorMinimizer minimizer(Parameters{});
    const Eigen::Matrix4f step =
        minimizer.compute(reading, reference, identityMatches(200), OutlierWeights::Ones(200));
    ASSERT_TRUE(step.allFinite());
    EXPECT_NEAR(step(2, 3), 0.05f, 1e-5f);
    // Sliding along the plane costs nothing, so any x or y would fit as well; the minimum-norm
    // choice makes both 0.
    EXPECT_NEAR(step(0, 3), 0.0f, 1e-6f);
    EXPECT_NEAR(step(1, 3), 0.0f, 1e-6f);
    // A singular problem has no finite covariance.
    EXPECT_FALSE(minimizer.covariance().allFinite());
}

// Roll and pitch of 0.02 and 0.03 rad are present in the pairs but must not leak into the step,
// while the turn about z must still be found.
TEST(PointMatcherMinimizers, FourDofStepKeepsRollAndPitch) {
    // The truth has roll and pitch; the 4-DoF step may only turn about z.
    const Eigen::Matrix4f truth = test::makeTransform(Eigen::Vector3f(0.02f, 0.03f, 0.05f), Eigen::Vector3f(0.05f, 0.02f, -0.03f));
    const Pairs p = exactPairs(truth);
    PointToPlaneWithCovErrorMinimizer minimizer(Parameters{{"force4DOF", "1"}});
    const Eigen::Matrix4f step = minimizer.compute(p.reading, p.reference, identityMatches(p.reading.size()),
                                                   OutlierWeights::Ones(Eigen::Index(p.reading.size())));
    // The four unknowns are the turn about z and the three translations.
    EXPECT_EQ(minimizer.solution().size(), 4);
    // Compared exactly, here and in the lines below: the rotation's third row and column must be
    // those of the identity, not merely close to them.
    EXPECT_EQ(step(2, 0), 0.0f);
    EXPECT_EQ(step(2, 1), 0.0f);
    EXPECT_EQ(step(0, 2), 0.0f);
    EXPECT_EQ(step(1, 2), 0.0f);
    EXPECT_EQ(step(2, 2), 1.0f);
    // The true turn about z is 0.05 rad, so this rules out a step that passes the checks above by
    // not turning at all.
    EXPECT_GT(std::abs(step(1, 0)), 0.01f);
}

// The cost J(x, z) = sum w e(x, z)^2 with x = [t; r] and z the pairs, written
// directly; H and the mixed derivatives by central differences.
using Cost = std::function<double(const Eigen::Matrix<double, 6, 1> &, const Eigen::Matrix3Xd &, const Eigen::Matrix3Xd &)>;

// Noise dz in the pairs moves the minimum by about -H^-1 M dz. With independent noise of deviation
// sigma on each coordinate, the covariance becomes sigma^2 H^-1 D H^-1, where D sums M M^T over
// the pairs. Everything is evaluated at x = 0.
Matrix6d covarianceByDifferences(const Cost &cost, const Eigen::Matrix3Xd &p, const Eigen::Matrix3Xd &q, double sigma) {
    // A balance: the differences are divided by 4h^2 = 4e-8, which magnifies rounding in the cost,
    // so a much smaller step would lose digits.
    const double h = 1e-4;
    Eigen::Matrix<double, 6, 1> x0 = Eigen::Matrix<double, 6, 1>::Zero();
    auto unit = [](int k) {
        Eigen::Matrix<double, 6, 1> e = Eigen::Matrix<double, 6, 1>::Zero();
        e(k) = 1.0;
        return e;
    };
    Matrix6d hessian;
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            const Eigen::Matrix<double, 6, 1> ea = unit(a) * h, eb = unit(b) * h;
            // Four-point difference for a mixed second derivative. On the diagonal it turns into
            // (J(2h) - 2J(0) + J(-2h)) / (4h^2), so a equal to b needs no separate case.
            hessian(a, b) = (cost(x0 + ea + eb, p, q) - cost(x0 + ea - eb, p, q) - cost(x0 - ea + eb, p, q) +
                             cost(x0 - ea - eb, p, q)) /
                            (4.0 * h * h);
        }
    }
    Matrix6d d = Matrix6d::Zero();
    for (Eigen::Index i = 0; i < p.cols(); ++i) {
        Eigen::Matrix<double, 6, 6> m;  // d2J / dx dz_i, z_i = [p_i; q_i]
        // Columns 0 to 2 move the reading's point and columns 3 to 5 the reference's.
        for (int c = 0; c < 6; ++c) {
            for (int a = 0; a < 6; ++a) {
                const Eigen::Matrix<double, 6, 1> ea = unit(a) * h;
                // Copies the pairs on each call so that one perturbation never carries over into
                // the next; sz is the sign of the pair's shift, sx that of the pose's.
                auto at = [&](double sz, double sx) {
                    Eigen::Matrix3Xd pp = p, qq = q;
                    if (c < 3) {
                        pp(c, i) += sz * h;
                    } else {
                        qq(c - 3, i) += sz * h;
                    }
                    return cost(x0 + sx * ea, pp, qq);
                };
                m(a, c) = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * h * h);
            }
        }
        // Noise of different pairs is independent, so their contributions simply add up.
        d += m * m.transpose();
    }
    const Matrix6d inverse = hessian.inverse();
    return sigma * sigma * inverse * d * inverse;
}

// Checks the covariance of both minimizers against numerical derivatives of cost functions written
// out here.
TEST(PointMatcherMinimizers, CovarianceEqualsAnIndependentEvaluation) {
    const Eigen::Matrix4f truth = test::makeTransform(Eigen::Vector3f(0.01f, -0.02f, 0.01f), Eigen::Vector3f(0.02f, 0.01f, -0.01f));
    const Pairs pairs = exactPairs(truth, 60, 0.01f, 21);
    const Eigen::Matrix3Xd p = pairs.reading.features.topRows<3>().cast<double>();
    const Eigen::Matrix3Xd q = pairs.reference.features.topRows<3>().cast<double>();
    const Eigen::Matrix3Xd n = pairs.reference.normals.cast<double>();
    Eigen::VectorXd w = Eigen::VectorXd::Ones(p.cols());
    OutlierWeights weights = OutlierWeights::Ones(p.cols());
    // Uneven weights matter: H grows with w but D with w squared, so a covariance that confused
    // the two would agree only at weight 1.
    for (Eigen::Index i = 0; i < p.cols(); i += 3) {
        w(i) = 0.5;
        // 0.5 is exact in float, so both weight vectors hold the same values.
        weights(i) = 0.5f;
    }
    // Uses the small-angle motion p + t + r x p, linear in x, with the translation in the first
    // three entries.
    auto moved = [](const Eigen::Matrix<double, 6, 1> &x, const Eigen::Vector3d &point) {
        return Eigen::Vector3d(point + x.head<3>() + x.tail<3>().cross(point));
    };
    const Cost plane = [&](const auto &x, const auto &pp, const auto &qq) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < pp.cols(); ++i) {
            const double e = n.col(i).dot(moved(x, pp.col(i)) - qq.col(i));
            sum += w(i) * e * e;
        }
        return sum;
    };
    const Cost point = [&](const auto &x, const auto &pp, const auto &qq) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < pp.cols(); ++i) sum += w(i) * (moved(x, pp.col(i)) - qq.col(i)).squaredNorm();
        return sum;
    };
    const Matches matches = identityMatches(std::size_t(p.cols()));
    // The deviation must equal the sigma passed to the numerical version below, since the
    // covariance scales with its square: 0.02 in place of 0.01 makes it four times larger.
    PointToPlaneWithCovErrorMinimizer toPlane(Parameters{{"sensorStdDev", "0.02"}});
    // The step is discarded; the call is needed because it computes the covariance read
    // afterwards.
    toPlane.compute(pairs.reading, pairs.reference, matches, weights);
    const Matrix6d expectedPlane = covarianceByDifferences(plane, p, q, 0.02);
    // Relative to the expected norm, so the limit does not depend on the covariance's own size.
    EXPECT_LT((toPlane.covariance() - expectedPlane).norm(), 1e-5 * expectedPlane.norm());

    PointToPointWithCovErrorMinimizer toPoint(Parameters{});
    toPoint.compute(pairs.reading, pairs.reference, matches, weights);
    // No deviation was set on this minimizer, so 0.01 also pins down its default.
    const Matrix6d expectedPoint = covarianceByDifferences(point, p, q, 0.01);
    EXPECT_LT((toPoint.covariance() - expectedPoint).norm(), 1e-5 * expectedPoint.norm());
}

TEST(PointMatcherMinimizers, PointToPlaneWithoutReferenceNormalsIsADescriptorError) {
    DataPoints cloud = test::samplePlanes(test::roomPlanes(), 50, 1);
    DataPoints bare = cloud;
    // Only the reference loses its normals; the reading keeps them, which shows that they are no
    // substitute.
    bare.normals.resize(3, 0);
    PointToPlaneWithCovErrorMinimizer minimizer(Parameters{});
    EXPECT_THROW(minimizer.compute(cloud, bare, identityMatches(50), OutlierWeights::Ones(50)), DescriptorError);
    // No pair kept at all.
    EXPECT_THROW(minimizer.compute(cloud, cloud, identityMatches(50), OutlierWeights::Zero(50)), ConvergenceError);
}

TEST(PointMatcherCheckers, CounterDifferentialAndBound) {
    bool iterate = true;
    CounterTransformationChecker counter(Parameters{{"maxIterationCount", "3"}});
    counter.init(Eigen::Matrix4f::Identity());
    // Two checks stay below the maximum of 3; the third reaches it.
    for (int i = 0; i < 2; ++i) counter.check(Eigen::Matrix4f::Identity(), iterate);
    EXPECT_TRUE(iterate);
    counter.check(Eigen::Matrix4f::Identity(), iterate);
    EXPECT_FALSE(iterate);

    // The means of the last three changes must both fall below the limits.
    DifferentialTransformationChecker differential(Parameters{{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
    differential.init(Eigen::Matrix4f::Identity());
    iterate = true;
    // A single change of 0.01 is its own mean, ten times the limit. Rotation stays at 0
    // throughout, so translation alone decides.
    differential.check(test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0.01f, 0, 0)), iterate);
    EXPECT_TRUE(iterate);
    const Eigen::Matrix4f still = test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0.0101f, 0, 0));
    differential.check(still, iterate);  // mean of (0.01, 0.0001)
    EXPECT_TRUE(iterate);
    differential.check(still, iterate);  // mean of (0.01, 0.0001, 0)
    // The mean is still 0.0101 / 3, about 0.0034, although the two latest changes are each below
    // the limit.
    EXPECT_TRUE(iterate);
    differential.check(still, iterate);  // mean of (0.0001, 0, 0)
    // The 0.01 has left the ring, and 0.0001 / 3 is about 0.00003.
    EXPECT_FALSE(iterate);
    Eigen::Matrix4f nan = Eigen::Matrix4f::Identity();
    nan(0, 3) = std::numeric_limits<float>::quiet_NaN();
    // The NaN sits in the translation only, so one bad part is enough to throw.
    EXPECT_THROW(differential.check(nan, iterate), ConvergenceError);

    BoundTransformationChecker bound(Parameters{{"maxRotationNorm", "0.1"}, {"maxTranslationNorm", "0.35"}});
    bound.init(Eigen::Matrix4f::Identity());
    // Both values lie just inside their limits, 0.09 of 0.1 rad and 0.34 of 0.35 m.
    EXPECT_NO_THROW(bound.check(test::makeTransform(Eigen::Vector3f(0, 0, 0.09f), Eigen::Vector3f(0.34f, 0, 0)), iterate));
    // Each limit is crossed on its own, here and below, so neither test can hide behind the other.
    EXPECT_THROW(bound.check(test::makeTransform(Eigen::Vector3f(0, 0, 0.11f), Eigen::Vector3f::Zero()), iterate),
                 ConvergenceError);
    EXPECT_THROW(bound.check(test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0.36f, 0)), iterate),
                 ConvergenceError);
}

TEST(PointMatcherTransformation, RigidCheckCorrectionAndNormals) {
    RigidTransformation rigid;
    Eigen::Matrix4f m = test::makeTransform(Eigen::Vector3f(0.3f, 0.1f, -0.2f), Eigen::Vector3f(1, 2, 3));
    EXPECT_TRUE(rigid.checkParameters(m));
    Eigen::Matrix4f scaled = m;
    scaled.topLeftCorner<3, 3>() *= 1.001f;  // det 1.003
    // The determinant is off by about 0.003, three times the tolerance.
    EXPECT_FALSE(rigid.checkParameters(scaled));
    const Eigen::Matrix4f corrected = rigid.correctParameters(scaled);
    EXPECT_TRUE(rigid.checkParameters(corrected));
    // A uniformly scaled rotation has three equal singular values; replacing them by 1 restores
    // the original rotation.
    EXPECT_LT((corrected - m).cwiseAbs().maxCoeff(), 1e-5f);
    // The scaled matrix is refused here, not silently corrected: compute never calls
    // correctParameters.
    EXPECT_THROW(rigid.compute(DataPoints(1), scaled), TransformationError);
    Eigen::Matrix4f inf = m;
    inf(0, 0) = std::numeric_limits<float>::infinity();
    EXPECT_THROW(rigid.correctParameters(inf), TransformationError);

    DataPoints cloud = test::samplePlanes(test::roomPlanes(), 20, 3);
    const DataPoints out = rigid.compute(cloud, m);
    EXPECT_LT((out.features - test::moved(cloud, m).features).cwiseAbs().maxCoeff(), 1e-5f);
    // Normals take the rotation without the translation (1, 2, 3); adding it would make them far
    // from unit length.
    EXPECT_LT((out.normals - m.topLeftCorner<3, 3>() * cloud.normals).cwiseAbs().maxCoeff(), 1e-6f);
}

// A chain configured as the SLAM registration uses it.
ICP makeChain(bool pointToPlane, bool fourDof, float maxDistance = 0.15f, int maxIterations = 40) {
    ICP icp;
    icp.matcher = std::make_shared<KDTreeMatcher>(Parameters{{"maxDist", toText(double(maxDistance))}});
    icp.outlierFilters = {std::make_shared<TrimmedDistOutlierFilter>(Parameters{{"ratio", "0.85"}}),
                          std::make_shared<SurfaceNormalOutlierFilter>(Parameters{{"maxAngle", "0.78"}})};
    if (pointToPlane) {
        icp.errorMinimizer =
            std::make_shared<PointToPlaneWithCovErrorMinimizer>(Parameters{{"force4DOF", fourDof ? "1" : "0"}});
    } else {
        icp.errorMinimizer = std::make_shared<PointToPointWithCovErrorMinimizer>(Parameters{});
    }
    // Assignment replaces the default counter that the constructor installed. The counter stands
    // before the bound, which matters to the test of the last iteration.
    icp.transformationCheckers = {
        std::make_shared<CounterTransformationChecker>(Parameters{{"maxIterationCount", toText((long long)maxIterations)}}),
        std::make_shared<DifferentialTransformationChecker>(
            Parameters{{"minDiffRotErr", "0.0001"}, {"minDiffTransErr", "0.0001"}}),
        std::make_shared<BoundTransformationChecker>(
            Parameters{{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", "0.35"}})};
    return icp;
}

TEST(PointMatcherIcp, RecoversKnownTransformsOnARoom) {
    struct Case {
        const char *name;
        bool pointToPlane, fourDof;
        Eigen::Vector3f rotation, translation;
        double maxAngle, maxDistance;
    };
    // Limits are stated in degrees, while the measured angles are in radians.
    const double deg = M_PI / 180.0;
    const std::vector<Case> cases = {
        {"point to plane", true, false, Eigen::Vector3f(0.01f, -0.02f, 0.035f), Eigen::Vector3f(0.05f, -0.03f, 0.02f),
         0.02 * deg, 1e-3},
        {"point to plane, 4 DoF", true, true, Eigen::Vector3f(0.0f, 0.0f, 0.035f), Eigen::Vector3f(0.05f, -0.03f, 0.02f),
         0.02 * deg, 1e-3},
        // Nearest points of two independent samplings are not the same surface
        // points: point to point keeps a small bias of the sampling's size.
        {"point to point", false, false, Eigen::Vector3f(0.005f, -0.01f, 0.02f), Eigen::Vector3f(0.02f, -0.01f, 0.01f),
         0.3 * deg, 5e-3},
    };
    // Two scans of the same room, sampled independently.
    const DataPoints reference = test::samplePlanes(test::roomPlanes(), 8000, 31);
    // A different seed, so nearest neighbours are close but not identical points, as in two real
    // scans.
    const DataPoints scene = test::samplePlanes(test::roomPlanes(), 8000, 32);
    for (const Case &c : cases) {
        const Eigen::Matrix4f truth = test::makeTransform(c.rotation, c.translation);
        // Moving the scene by the inverse makes the truth itself the expected result.
        const DataPoints reading = test::moved(scene, truth.inverse());
        ICP icp = makeChain(c.pointToPlane, c.fourDof);
        const Eigen::Matrix4f result = icp.compute(reading, reference);
        const auto [angle, distance] = test::difference(result, truth);
        EXPECT_LT(angle, c.maxAngle) << c.name;
        EXPECT_LT(distance, c.maxDistance) << c.name;
        // More than one iteration also means that the search bounded by earlier matches took part.
        EXPECT_GT(icp.iterations(), 1) << c.name;
        if (c.fourDof) {
            // Exact equality holds through the whole loop: the start is the identity, and
            // composing turns about z with translations keeps the third row at 0 0 1.
            EXPECT_EQ(result(2, 0), 0.0f);
            EXPECT_EQ(result(2, 1), 0.0f);
            EXPECT_EQ(result(2, 2), 1.0f);
        }
    }
}

TEST(PointMatcherIcp, CorridorIsUnconstrainedAlongItsAxis) {
    const DataPoints reference = test::samplePlanes(test::corridorPlanes(), 4000, 41);
    // Here the motion is applied directly, not inverted. The recovered transform is not compared,
    // because the corridor does not fix it along its axis.
    const DataPoints reading = test::moved(test::samplePlanes(test::corridorPlanes(), 4000, 42),
                                           test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0.1f, 0.02f, 0.0f)));
    ICP icp = makeChain(true, false);
    icp.compute(reading, reference);
    // The covariance lists translation before rotation, so the lower right block belongs to the
    // rotation.
    const Eigen::Matrix3d rotation = icp.errorMinimizer->covariance().bottomRightCorner<3, 3>();
    // Rotation about the corridor's axis (x) is unobservable with two walls:
    // the block is singular or hugely elongated.
    if (rotation.allFinite()) {
        const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(rotation).eigenvalues();
        // Eigen returns the eigenvalues in increasing order, so this asks for a largest variance
        // over 100 times the smallest.
        EXPECT_LT(lambda(0) / lambda(2), 0.01);
    }
}

TEST(PointMatcherIcp, MotionBeyondTheBoundIsRefusedEvenOnTheLastIteration) {
    const DataPoints reference = test::samplePlanes(test::roomPlanes(), 4000, 51);
    // Aligning the clouds takes a shift of 0.5 m, beyond the chain's bound of 0.35 m.
    const DataPoints reading = test::moved(reference, test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(-0.5f, 0, 0)));
    // The matching distance is raised to 0.8 m so that points 0.5 m apart can still pair up,
    // leaving the bound to refuse the motion.
    ICP wide = makeChain(true, false, 0.8f);
    EXPECT_THROW(wide.compute(reading, reference), ConvergenceError);
    // One iteration only: the counter stops the loop on the very step that
    // crosses the bound, and the bound still refuses it.
    ICP once = makeChain(true, false, 0.8f, 1);
    // The counter clears the flag first, yet the remaining checkers still run on that estimate, so
    // the bound throws instead of compute returning.
    EXPECT_THROW(once.compute(reading, reference), ConvergenceError);
    // Clouds that do not overlap within the matcher's distance.
    const DataPoints far = test::moved(reference, test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 40)));
    ICP chain = makeChain(true, false);
    EXPECT_THROW(chain.compute(far, reference), ConvergenceError);
    // An empty reading is refused before the matcher is even initialised.
    EXPECT_THROW(chain.compute(DataPoints(), reference), ConvergenceError);
}

TEST(PointMatcherIcp, InspectorCountsRunsAndIterations) {
    const DataPoints reference = test::samplePlanes(test::roomPlanes(), 3000, 61);
    const DataPoints reading = test::moved(reference, test::makeTransform(Eigen::Vector3f(0, 0, 0.02f), Eigen::Vector3f(0.03f, 0, 0)));
    ICP icp = makeChain(true, false);
    // Both kinds of output are off, so only the counters are under test.
    icp.inspector = std::make_shared<PerformanceInspector>(Parameters{{"dumpPerfOnExit", "0"}, {"dumpStats", "0"}});
    icp.compute(reading, reference);
    // Saved now because the next compute starts its own iteration count.
    const int first = icp.iterations();
    // The same instance runs again and fails, which must neither lose the first run's totals nor
    // skip the count of the second.
    EXPECT_THROW(icp.compute(test::moved(reference, test::makeTransform(Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 40))),
                             reference),
                 ConvergenceError);
    // The failed run counts as well, since the scope guard in compute reports it while the
    // exception passes through.
    EXPECT_EQ(icp.inspector->runs(), 2u);
    // A lower bound, leaving room for iterations the second run may have completed before it
    // failed.
    EXPECT_GE(icp.inspector->totalIterations(), std::size_t(first));
}

}  // namespace
}  // namespace pm
