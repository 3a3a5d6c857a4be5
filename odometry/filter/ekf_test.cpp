// Construction of the filter, the pose-trail matrices and the measurement gate.

#include "odometry/filter/ekf.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/filter/chi_square_table.hpp"
#include "odometry/filter/ekf_test_support.hpp"

namespace {

using odometry::EKF;
using odometry::EkfVariable;
using odometry_test::filterParameters;

TEST(Ekf, DefaultFilter) {
    const odometry::Parameters p;
    const auto filter = EKF::build(p);
    ASSERT_EQ(filter->stateSize(), 157);
    EXPECT_EQ(filter->poseTrailLength(), 20);
    EXPECT_EQ(filter->poseCount(), 1);

    Eigen::VectorXd expectedMean = Eigen::VectorXd::Zero(157);
    // Identity quaternions have w = 1; index 6 is the current orientation and 17 + 7j + 3 that of
    // pose j.
    expectedMean[6] = 1.0;
    for (int j = 0; j < 20; ++j) expectedMean[17 + 7 * j + 3] = 1.0;
    EXPECT_EQ(filter->state(), expectedMean);

    // The bias priors admit a real MEMS part's biases (0.1 rad/s, 0.3 m/s²).
    std::vector<double> unscaled = {1e-10, 1e-10, 1e-10, 0.01, 0.01, 0.01, 1, 1, 1, 1,
                                    0.01,  0.01,  0.01,  0.01,  0.01,  0.01,  1e-10};
    for (int j = 0; j < 20; ++j) {
        for (int k = 0; k < 3; ++k) unscaled.push_back(10000.0);
        // A variance of about 10 per quaternion entry and 100² per position entry before the noise
        // scale: slots not filled yet carry almost no information.
        for (int k = 0; k < 4; ++k) unscaled.push_back(3.16227766 * 3.16227766);
    }
    const Eigen::MatrixXd &P = filter->covariance();
    for (int i = 0; i < 157; ++i)
        EXPECT_NEAR(P(i, i), 250000.0 * unscaled[std::size_t(i)], 1e-15 * 250000.0 * unscaled[std::size_t(i)])
            << "entry " << i;
    // Rebuilding P from its diagonal gives P again, so the initial blocks are uncorrelated.
    EXPECT_EQ(Eigen::MatrixXd(P.diagonal().asDiagonal()), P);
    EXPECT_EQ(filter->getCovariance(), P);
    EXPECT_EQ(filter->accelerometerTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(filter->accelerometerTransformVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->timeShift(), 0.0);
    EXPECT_NEAR(filter->gyroscopeBiasVariance()[0], 250000.0 * 0.01, 1e-12);
    EXPECT_NEAR(filter->accelerometerBiasVariance()[2], 250000.0 * 0.01, 1e-12);
    EXPECT_EQ(filter->positionCovariance(), Eigen::Matrix3d(P.topLeftCorner(3, 3)));
    EXPECT_EQ(filter->velocityCovariance(), Eigen::Matrix3d(P.block(3, 3, 3, 3)));
    EXPECT_FALSE(filter->isStationary());
    double t = 0.0;
    EXPECT_FALSE(filter->currentTime(&t));
    // A clock that has not been set returns false and still overwrites the output with -1.
    EXPECT_EQ(t, -1.0);
}

TEST(Ekf, InitialBiasListsNeedThreeValues) {
    odometry::Parameters p;
    p.odometry.initialGyroscopeBias = {0.01, -0.02, 0.03};
    // Two values instead of three: the whole list is ignored and the bias stays zero. The second
    // half swaps the roles, which shows that each list is judged by itself.
    p.odometry.initialAccelerometerBias = {0.1, 0.2};
    p.odometry.initialAccelerometerTransform = {1.01, 0.99, 1.02};  // no BAT block: ignored
    auto filter = EKF::build(p);
    EXPECT_EQ(filter->gyroscopeBias(), Eigen::Vector3d(0.01, -0.02, 0.03));
    EXPECT_EQ(filter->accelerometerBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->accelerometerTransform(), Eigen::Vector3d::Ones());

    p.odometry.initialGyroscopeBias = {0.01, -0.02};
    p.odometry.initialAccelerometerBias = {0.1, 0.2, 0.3};
    filter = EKF::build(p);
    EXPECT_EQ(filter->gyroscopeBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->accelerometerBias(), Eigen::Vector3d(0.1, 0.2, 0.3));
}

TEST(Ekf, AccelerometerTransformBlock) {
    odometry::Parameters p;
    p.odometry.initialAccelerometerTransformUncertainty = 0.01;
    auto filter = EKF::build(p);
    EXPECT_EQ(filter->stateLayout().index(EkfVariable::CAM), 20);
    EXPECT_EQ(filter->stateSize(), 160);
    EXPECT_EQ(filter->accelerometerTransform(), Eigen::Vector3d::Ones());
    EXPECT_NEAR(filter->accelerometerTransformVariance()[1], 1e-4 * 250000.0, 1e-12);
    const Eigen::MatrixXd F = filter->inertialTransitionMatrix();
    // On a freshly built filter the inertial corner is exactly zero, while the first trail entry
    // already has its 1 on the diagonal.
    EXPECT_TRUE(F.topLeftCorner(20, 20).isZero(0.0));  // the fixed-size model for 20
    EXPECT_EQ(F(20, 20), 1.0);

    p.odometry.initialAccelerometerTransform = {1.01, 0.99, 1.02};
    filter = EKF::build(p);
    EXPECT_EQ(filter->accelerometerTransform(), Eigen::Vector3d(1.01, 0.99, 1.02));
}

TEST(Ekf, ExtraPointsAndTheirIndices) {
    const odometry::Parameters p = filterParameters(3, 2, false, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    ASSERT_EQ(n, 17 + 21 + 6);
    EXPECT_EQ(filter->extraPointIndex(-1), -1);
    EXPECT_EQ(filter->extraPointIndex(0), n - 6);
    EXPECT_EQ(filter->extraPointIndex(1), n - 3);
    EXPECT_TRUE(filter->covariance().bottomRightCorner(6, 6).isZero(0.0));

    std::mt19937 rng(3);
    // Fills the cross-covariances first, so that the test can see resetExtraPoint() clear them.
    filter->setCovariance(odometry_test::randomSpd(n, rng));
    filter->resetExtraPoint(1, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(filter->extraPoint(1), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(filter->extraPoint(0), Eigen::Vector3d::Zero());
    const Eigen::MatrixXd &P = filter->covariance();
    Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, n);
    // Variance 100² · 250000 = 2.5e9 on the point itself and exact zeros towards the rest of the
    // state.
    block.block<3, 3>(0, n - 3) = 100.0 * 100.0 * 250000.0 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(Eigen::MatrixXd(P.middleRows(n - 3, 3)), block);
    EXPECT_EQ(Eigen::MatrixXd(P.middleCols(n - 3, 3)), Eigen::MatrixXd(block.transpose()));
}

// Where each entry of the state comes from after augmenting with drop index j:
// a dense re-indexing written independently of the sparse matrices.
std::vector<int> augmentationSources(const odometry::EkfStateLayout &layout, int n, int j) {
    const int cam = layout.index(EkfVariable::CAM);
    std::vector<int> source(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) source[std::size_t(i)] = i;
    // Slots 1 to j take the pose of the slot before; slots beyond j stay. With j = 2, slot 2 takes
    // pose 1, slot 1 takes pose 0, and the old pose 2 is gone.
    for (int t = j; t >= 1; --t)
        for (int r = 0; r < 7; ++r) source[std::size_t(cam + 7 * t + r)] = cam + 7 * (t - 1) + r;
    // Slot 0 becomes a copy of the current pose. Only POS and ORI are taken; the velocity between
    // them has no place in the trail.
    for (int r = 0; r < 3; ++r) source[std::size_t(cam + r)] = layout.index(EkfVariable::POS) + r;
    for (int r = 0; r < 4; ++r) source[std::size_t(cam + 3 + r)] = layout.index(EkfVariable::ORI) + r;
    return source;
}

// Conditioning on the oldest slot, written densely: every entry but the slot is
// conditioned on it (P_rr -= P_ra·P_aa⁻¹·P_raᵀ, the extra points included), then
// the slot is decoupled with the conditioned-pose variance.
void denseConditioning(Eigen::MatrixXd &P, int slot, double variance) {
    const int n = int(P.rows());
    std::vector<int> rest;
    for (int i = 0; i < n; ++i)
        if (i < slot || i >= slot + 7) rest.push_back(i);
    std::vector<int> oldest;
    for (int i = slot; i < slot + 7; ++i) oldest.push_back(i);
    // Copies, not views: P is cleared below before the results are written back.
    const Eigen::MatrixXd Pra = P(rest, oldest);
    const Eigen::MatrixXd Paa = P(oldest, oldest);
    const Eigen::MatrixXd Prr = P(rest, rest) - Pra * Paa.inverse() * Pra.transpose();
    // Clearing the whole matrix is what zeroes the cross-covariances of the slot; only the two
    // diagonal parts are filled again.
    P.setZero();
    P(rest, rest) = Prr;
    P(oldest, oldest) = variance * Eigen::MatrixXd::Identity(7, 7);
}

TEST(Ekf, PoseTrailMatchesDenseReindexing) {
    // 200 random augmentations, removals and conditionings, from an empty trail.
    const int trail = 5;
    const odometry::Parameters p = filterParameters(trail, 2, true, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    const int cam = filter->stateLayout().index(EkfVariable::CAM);
    const double s = 250000.0;
    std::mt19937 rng(11);
    // x, P and stamps form a second model of the filter. Each step applies one operation to both
    // and then compares them in full, so an error is caught at the step that made it.
    Eigen::VectorXd x = odometry_test::randomState(*filter, rng);
    Eigen::MatrixXd P = odometry_test::randomSpd(n, rng, 10.0);
    filter->setState(x);
    filter->setCovariance(P);
    std::vector<double> stamps;

    std::uniform_int_distribution<int> dropIndex(-1, trail - 1);
    std::uniform_int_distribution<int> operation(0, 9);
    int conditionings = 0;
    for (int step = 0; step < 200; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const double t = 0.1 * step;
        // A new time in each step gives each pose its own stamp, which identifies it in the
        // checks.
        filter->resetTime(t);
        const int op = operation(rng);
        // removeNewestPose() ends the process on an empty trail. In that case operations 0 and 1
        // fall through to the augmentation.
        if (op <= 1 && !stamps.empty()) {
            // Removal of the newest pose: slot k + 1 moves to slot k, the last slot becomes zero.
            filter->removeNewestPose();
            Eigen::VectorXd x2 = x;
            Eigen::MatrixXd P2 = P;
            std::vector<int> source(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                source[std::size_t(i)] = (i >= cam && i < cam + 7 * (trail - 1)) ? i + 7 : i;
            for (int r = 0; r < n; ++r) {
                // The last slot has no successor to take from, so its mean, rows and columns are
                // zero.
                const bool lastSlotRow = r >= cam + 7 * (trail - 1) && r < cam + 7 * trail;
                x2[r] = lastSlotRow ? 0.0 : x[source[std::size_t(r)]];
                for (int c = 0; c < n; ++c) {
                    const bool lastSlotColumn = c >= cam + 7 * (trail - 1) && c < cam + 7 * trail;
                    P2(r, c) = lastSlotRow || lastSlotColumn ? 0.0 : P(source[std::size_t(r)], source[std::size_t(c)]);
                }
            }
            x = x2;
            P = P2;
            stamps.erase(stamps.begin());
        } else if (op == 2 || op == 3) {
            testing::internal::CaptureStderr();
            filter->conditionOnLastPose();
            const std::string warning = testing::internal::GetCapturedStderr();
            // With fewer stamps than slots the oldest slot holds no pose; the call must warn and
            // leave mean, covariance and stamps alone.
            if (int(stamps.size()) < trail) {
                EXPECT_EQ(warning,
                          "Lumorix WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
            } else {
                EXPECT_EQ(warning, "");
                // The oldest slot starts at 20 + 7 · 4 = 48. The mean x is not touched:
                // conditioning here changes only the covariance.
                denseConditioning(P, cam + 7 * (trail - 1), 100.0 * 100.0 * s);
                stamps.pop_back();
                ++conditionings;
            }
        } else {
            const int drop = dropIndex(rng);
            const int j = drop == -1 ? trail - 1 : drop;
            filter->augmentPoseTrail(drop);
            const std::vector<int> source = augmentationSources(filter->stateLayout(), n, j);
            Eigen::VectorXd x2(n);
            Eigen::MatrixXd P2(n, n);
            for (int r = 0; r < n; ++r) {
                x2[r] = x[source[std::size_t(r)]];
                for (int c = 0; c < n; ++c) P2(r, c) = P(source[std::size_t(r)], source[std::size_t(c)]);
            }
            // The copied pose gets 1e-12 · 250000 = 2.5e-7 of extra variance, so slot 0 is not
            // perfectly correlated with the current pose.
            for (int i = cam; i < cam + 7; ++i) P2(i, i) += 1e-12 * s;
            x = x2;
            P = P2;
            // If slot j holds a pose, its stamp goes and the count stays the same; if j lies
            // beyond the filled slots, nothing is dropped and the trail grows by one.
            if (std::size_t(j) < stamps.size()) stamps.erase(stamps.begin() + j);
            stamps.insert(stamps.begin(), t);
            EXPECT_EQ(filter->poseTrailPosition(0), filter->poseTrailPosition(-1));
            EXPECT_EQ(filter->poseTrailTimestamp(0), t);
        }
        // Copies are exact; conditionings agree to rounding.
        ASSERT_EQ(filter->state(), x);
        ASSERT_LE((filter->covariance() - P).cwiseAbs().maxCoeff(), 1e-12 * P.cwiseAbs().maxCoeff());
        // Augmentation and removal copy entries, apart from the small added variance, so equality
        // is exact until the first conditioning brings in an inverse.
        if (conditionings == 0) {
            ASSERT_EQ(filter->covariance(), P);
        }
        ASSERT_EQ(filter->poseCount(), int(stamps.size()) + 1);
        for (std::size_t k = 0; k < stamps.size(); ++k) EXPECT_EQ(filter->poseTrailTimestamp(int(k)), stamps[k]);
        EXPECT_THROW(filter->poseTrailTimestamp(int(stamps.size())), std::out_of_range);
    }
    // Guards against a random sequence in which the conditioning branch was hardly reached.
    EXPECT_GT(conditionings, 3);
}

TEST(Ekf, ConditioningKeepsTheCovariancePositiveSemiDefinite) {
    // The extra points are conditioned too: with them left out, a point
    // correlated with the oldest pose would make P indefinite.
    const odometry::Parameters p = filterParameters(2, 2, false, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    std::mt19937 rng(4);
    filter->setCovariance(odometry_test::randomSpd(n, rng, 1.0));
    filter->resetTime(0.0);
    filter->augmentPoseTrail(-1);
    filter->augmentPoseTrail(-1);
    filter->resetExtraPoint(0, Eigen::Vector3d(1, 2, 3));
    // Make the extra point a copy of the oldest position, as a visual update could.
    Eigen::MatrixXd P = filter->covariance();
    // With n = 37 the oldest pose starts at 24 and extra point 0 at 31.
    const int slot = n - 6 - 7, point = n - 6;
    // Rows, columns and the point's own block are all copied, so P stays symmetric and the point
    // has the same covariance with the rest of the state as the oldest position.
    P.block(point, 0, 3, n) = P.block(slot, 0, 3, n);
    P.block(0, point, n, 3) = P.block(0, slot, n, 3);
    P.block<3, 3>(point, point) = P.block<3, 3>(slot, slot);
    filter->setCovariance(P);
    filter->conditionOnLastPose();
    const Eigen::MatrixXd &C = filter->covariance();
    // Rounding may push a zero eigenvalue slightly below zero, so the bound is relative to the
    // largest entry.
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(C).eigenvalues().minCoeff(), -1e-9 * C.cwiseAbs().maxCoeff());
    // The point equals the oldest position, so conditioning on it leaves the point certain.
    EXPECT_LT(Eigen::Matrix3d(C.block(point, point, 3, 3)).cwiseAbs().maxCoeff(), 1e-9);
    // Blanks the slot's own block in a copy; what is left must be exactly zero, meaning the slot
    // is decoupled from the rest.
    Eigen::MatrixXd slotRows = C.middleRows(slot, 7);
    slotRows.middleCols(slot, 7).setZero();
    EXPECT_TRUE(slotRows.isZero(0.0));
    EXPECT_EQ(Eigen::MatrixXd(C.block(slot, slot, 7, 7)), 1e4 * 250000.0 * Eigen::MatrixXd::Identity(7, 7));
}

TEST(Ekf, ConditioningOnASingularPoseIsSkipped) {
    const odometry::Parameters p = filterParameters(2, 0, false, true);
    const auto filter = EKF::build(p);
    filter->resetTime(0.0);
    filter->augmentPoseTrail(-1);
    filter->augmentPoseTrail(-1);
    Eigen::MatrixXd P = filter->covariance();
    const int slot = filter->stateSize() - 7;
    P.middleRows(slot, 7).setZero();
    P.middleCols(slot, 7).setZero();
    filter->setCovariance(P);
    testing::internal::CaptureStderr();
    filter->conditionOnLastPose();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("singular"), std::string::npos);
    EXPECT_EQ(filter->covariance(), P);
    // The pose is not dropped either: the current one and two in the trail still count.
    EXPECT_EQ(filter->poseCount(), 3);
}

TEST(Ekf, TrailFillsThenKeepsItsLength) {
    const auto filter = EKF::build(filterParameters(3, 0, false, true));
    filter->resetTime(1.0);
    for (int k = 1; k <= 4; ++k) {
        filter->augmentPoseTrail(-1);
        EXPECT_EQ(filter->poseCount(), std::min(k, 3) + 1);
        EXPECT_EQ(filter->poseTrailLength(), 3);
    }
    // With index 0 on a full trail only slot 0 is replaced; the stamps keep their number.
    filter->resetTime(2.0);
    filter->augmentPoseTrail(0);
    EXPECT_EQ(filter->poseCount(), 4);
    EXPECT_EQ(filter->poseTrailTimestamp(0), 2.0);
    EXPECT_EQ(filter->poseTrailTimestamp(1), 1.0);
}

TEST(Ekf, AugmentationMatrixDropsTheOldestPose) {
    const auto filter = EKF::build(filterParameters(4, 1, false, false));
    const int n = filter->stateSize();
    const Eigen::MatrixXd A = filter->poseAugmentationMatrix();
    ASSERT_EQ(A.rows(), n);
    const std::vector<int> source = augmentationSources(filter->stateLayout(), n, 3);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, n);
    // Each row of the matrix has a single 1 in the column its value comes from, so A·x performs
    // the shift and A·P·Aᵀ does the same on the covariance.
    for (int r = 0; r < n; ++r) expected(r, source[std::size_t(r)]) = 1.0;
    EXPECT_EQ(A, expected);

    const auto noTrail = EKF::build(filterParameters(0, 1, false, false));
    EXPECT_THROW(noTrail->poseAugmentationMatrix(), std::out_of_range);
    // An unset clock ends the process in augmentPoseTrail(-1), so it is set here to let the
    // missing slot be what stops the call.
    noTrail->resetTime(0.0);
    EXPECT_THROW(noTrail->augmentPoseTrail(-1), std::out_of_range);
    // Slots are 0 to 3. The clock of this filter is not set, so the index has to be refused before
    // the clock is looked at.
    EXPECT_THROW(filter->augmentPoseTrail(4), std::out_of_range);
}

TEST(Ekf, Clock) {
    const auto filter = EKF::build(odometry::Parameters());
    double t = 0.0;
    EXPECT_FALSE(filter->currentTime(&t));
    filter->resetTime(5.0);
    EXPECT_TRUE(filter->currentTime(&t));
    EXPECT_EQ(t, 5.0);
    // The time of pose -1 is the clock itself.
    EXPECT_EQ(filter->poseTrailTimestamp(-1), 5.0);
}

TEST(EkfDeathTest, ConsistencyChecks) {
    const odometry::Parameters p;
    const auto filter = EKF::build(p);
    // EXPECT_DEATH runs its statement in a child process, so the filter here is unchanged for the
    // next line. The second argument is a regular expression, hence the escaped parentheses
    // further down.
    EXPECT_DEATH(filter->poseTrailTimestamp(-1), "Lumorix ERROR: x:871");
    EXPECT_DEATH(filter->augmentPoseTrail(-1), "Lumorix ERROR: x:1275");
    EXPECT_DEATH(filter->removeNewestPose(), "the pose trail holds no pose");
    EXPECT_DEATH(filter->poseTrailPosition(20), "pose index 20 outside -1 .. 19");
    EXPECT_DEATH(filter->extraPoint(0), "extra point 0 outside");
    EXPECT_DEATH(filter->setState(Eigen::VectorXd::Zero(156)), "setState\\(\\): state of size 157 given 156");
    EXPECT_DEATH(filter->setCovariance(Eigen::MatrixXd::Zero(157, 10)), "setCovariance");
    const odometry::Parameters negative = filterParameters(-2, 0, false, true);
    EXPECT_DEATH(EKF::build(negative), "cameraTrailLength must not be negative: -2");
}

// A measurement of the first k entries with P = 0, noise scale 1 and stddev 1,
// so that S = I and the distance is |r|².
struct GateFixture {
    odometry::Parameters parameters;
    std::unique_ptr<EKF> filter;
    // The noise scale must be in the parameters before the filter is built. With the covariance
    // set to zero, only the measurement noise is left in S.
    explicit GateFixture(double noiseScale = 1.0) {
        parameters.odometry.noiseScale = noiseScale;
        filter = EKF::build(parameters);
        filter->setCovariance(Eigen::MatrixXd::Zero(filter->stateSize(), filter->stateSize()));
    }
    // r is the residual to test; a negative stddev or rmseLimit switches off that test. H has 5
    // columns by default, and its values do not matter while P is zero.
    int test(const Eigen::VectorXd &r, double stddev = 1.0, double rmseLimit = -1.0, int columns = 5) {
        const Eigen::MatrixXd H = Eigen::MatrixXd::Ones(r.size(), columns);
        const Eigen::VectorXd predicted = Eigen::VectorXd::Constant(r.size(), 0.5);
        return filter->testMeasurement(H, predicted, predicted + r, stddev, rmseLimit);
    }
};

TEST(EkfGate, ChiSquareBoundary) {
    // Default noise scale: stddev 1/500 makes S = I and d = s·r².
    GateFixture scaled(500.0);
    // d = 250000 · 3.84 / 250000 = 3.84, just below the 95 % limit of about 3.841 for one degree
    // of freedom; 3.85 lies above it. The result is 0 for accepted and 3 for refused.
    EXPECT_EQ(scaled.test(Eigen::VectorXd::Constant(1, std::sqrt(3.84 / 250000.0)), 1.0 / 500.0), 0);
    EXPECT_EQ(scaled.test(Eigen::VectorXd::Constant(1, std::sqrt(3.85 / 250000.0)), 1.0 / 500.0), 3);

    GateFixture gate;
    for (int m : {1, 2, 3, 50, 200, 201, 300}) {
        SCOPED_TRACE(m);
        const double q = odometry::chiSquare95(m);
        // A vector of length 1, so that scaling it by √(q·f) gives the distance q·f whatever the
        // dimension m.
        const Eigen::VectorXd unit = Eigen::VectorXd::Constant(m, 1.0 / std::sqrt(double(m)));
        EXPECT_EQ(gate.test(unit * std::sqrt(q * (1.0 - 1e-9))), 0);
        EXPECT_EQ(gate.test(unit * std::sqrt(q * (1.0 + 1e-9))), 3);
    }
    // An empty measurement compares 0 with 0 and passes.
    EXPECT_EQ(gate.test(Eigen::VectorXd(0)), 0);
}

TEST(EkfGate, RmsLimitAndDisabledTests) {
    GateFixture gate;
    const Eigen::VectorXd large = Eigen::VectorXd::Constant(4, 10.0);  // RMS 10, d = 400
    // The RMS test comes first: d = 400 would fail the other test too, yet the result is 2.
    EXPECT_EQ(gate.test(large, 1.0, 9.99), 2);
    EXPECT_EQ(gate.test(large, 1.0, 10.0), 3);  // RMS equal to the limit passes that test
    EXPECT_EQ(gate.test(large, -1.0, 10.0), 0);
    EXPECT_EQ(gate.test(large, -1.0, -1.0), 0);
    EXPECT_EQ(gate.test(large, 10.0, -1.0), 0);  // S = 100 I: d = 4
}

TEST(EkfGate, NonFiniteResidualIsRejected) {
    GateFixture gate;
    Eigen::VectorXd r = Eigen::VectorXd::Zero(3);
    r[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(gate.test(r), 3);
    // Rejected even with both tests disabled, so the check for finite values does not depend on
    // them.
    EXPECT_EQ(gate.test(r, -1.0, -1.0), 3);
    r[1] = std::numeric_limits<double>::infinity();
    // An infinite RMS exceeds the limit of 100, but the result is 3 and not 2, so the finite check
    // precedes the RMS test.
    EXPECT_EQ(gate.test(r, 1.0, 100.0), 3);
}

TEST(EkfGate, UsesTheCovarianceAndChangesNothing) {
    const odometry::Parameters p = filterParameters(3, 1, false, true);
    const auto filter = EKF::build(p);
    const int n = filter->stateSize();
    std::mt19937 rng(5);
    filter->setState(odometry_test::randomState(*filter, rng));
    filter->setCovariance(odometry_test::randomSpd(n, rng, 1e-4));
    const Eigen::VectorXd x = filter->state();
    const Eigen::MatrixXd P = filter->covariance();
    // A truncated Jacobian counts its missing columns as zero.
    const int m = 4, k = 9;
    // Used as an arbitrary 4 × 9 matrix; columns 9 and up of the full Jacobian are zero.
    const Eigen::MatrixXd H = odometry_test::randomSpd(m + k, rng).topLeftCorner(m, k);
    Eigen::MatrixXd full = Eigen::MatrixXd::Zero(m, n);
    full.leftCols(k) = H;
    const double stddev = 0.01, s = 250000.0;
    const Eigen::MatrixXd S = full * P * full.transpose() + stddev * stddev * s * Eigen::MatrixXd::Identity(m, m);
    const Eigen::VectorXd direction = odometry_test::randomVector(m, rng);
    // The distance grows with the square of the residual, so scaling direction by
    // √(f·q/unitDistance) gives d = f·q: 0.1 % below or above the limit.
    const double unitDistance = s * direction.dot(S.inverse() * direction);
    const double q = odometry::chiSquare95(m);
    const Eigen::VectorXd predicted = odometry_test::randomVector(m, rng);
    for (double f : {0.999, 1.001}) {
        const Eigen::VectorXd measured = predicted + direction * std::sqrt(f * q / unitDistance);
        EXPECT_EQ(filter->testMeasurement(H, predicted, measured, stddev, -1.0), f < 1.0 ? 0 : 3);
        // The zero-padded Jacobian has to lead to the same decision as the short one.
        EXPECT_EQ(filter->testMeasurement(full, predicted, measured, stddev, -1.0), f < 1.0 ? 0 : 3);
    }
    EXPECT_EQ(filter->state(), x);
    EXPECT_EQ(filter->covariance(), P);
}

}  // namespace
