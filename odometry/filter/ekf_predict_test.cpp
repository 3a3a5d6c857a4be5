// IMU prediction: the inertial model's Jacobians, the blockwise covariance
// propagation, dead reckoning and consistency on a synthetic figure eight,
// the clock and the stationary state machine.

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <boost/math/distributions/chi_squared.hpp>
#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "testing/world.hpp"
#include "util/sanitizers.hpp"
#include "util/transform.hpp"

namespace {

using odometry::EKF;
using odometry::EkfStateLayout;
using odometry::EkfVariable;
using odometry_test::filterParameters;

// Each size is the 16 base entries (position 3, velocity 3, quaternion 4, two biases of 3), plus 3
// accelerometer scale factors with transform and 1 entry with shift: 16 + 3 + 1 = 20. The sizes
// must stay in step with the cases of jacobians().
const struct InertialCase {
    bool transform, shift;
    int size;
} kInertialCases[] = {{false, false, 16}, {false, true, 17}, {true, false, 19}, {true, true, 20}};

std::unique_ptr<odometry::EKFInertial> fixedModel(const odometry::Parameters &p, int n, int size) {
    return odometry::buildInertialModel(p, Eigen::MatrixXd::Zero(n, n), size);
}

// The cast to a reference throws std::bad_cast when the model is not the instance of size N, so a
// mismatch fails the test instead of reading matrices of the wrong shape.
template <int N>
const odometry::EKFInertialImpl<N> &as(const odometry::EKFInertial &model) {
    return dynamic_cast<const odometry::EKFInertialImpl<N> &>(model);
}

// F and G of the last propagation, whatever the instance.
void jacobians(const odometry::EKFInertial &model, int size, Eigen::MatrixXd &F, Eigen::MatrixXd &G) {
    // The Jacobians have a compile-time size, so the runtime size picks the instance and the
    // result is copied into dynamic matrices. A size outside the table lands in the default case,
    // where the cast to 20 throws.
    switch (size) {
    case 16: F = as<16>(model).transitionJacobian(), G = as<16>(model).noiseJacobian(); break;
    case 17: F = as<17>(model).transitionJacobian(), G = as<17>(model).noiseJacobian(); break;
    case 19: F = as<19>(model).transitionJacobian(), G = as<19>(model).noiseJacobian(); break;
    default: F = as<20>(model).transitionJacobian(), G = as<20>(model).noiseJacobian(); break;
    }
}

// A random inertial state: unit quaternion, small biases, scale factors near 1.
Eigen::VectorXd randomInertialState(const EkfStateLayout &layout, int n, std::mt19937 &rng) {
    // Draws every entry at random, then overwrites or shrinks the blocks that need a sensible
    // range. Position, velocity and anything behind the inertial part keep the raw random values.
    Eigen::VectorXd x = odometry_test::randomVector(n, rng);
    x.segment<4>(layout.index(EkfVariable::ORI)) = odometry_test::randomUnitQuaternion(rng);
    x.segment<3>(layout.index(EkfVariable::BGA)) *= 0.05;
    x.segment<3>(layout.index(EkfVariable::BAA)) *= 0.1;
    // The layout gives a negative index when the state has no scale factors, so the block must be
    // tested before it is written.
    if (layout.index(EkfVariable::BAT) >= 0)
        x.segment<3>(layout.index(EkfVariable::BAT)) = Eigen::Vector3d::Ones() + 0.02 * odometry_test::randomVector(3, rng);
    return x;
}

// Compares the analytic F and G of one propagation with central differences of the propagated
// mean, column by column, for each state size, at rest and at 1 rad/s.
TEST(EkfPrediction, JacobiansAgainstFiniteDifferences) {
    const double dt = 0.01, h = 1e-6;
    for (const InertialCase &c : kInertialCases) {
        for (double rate : {0.0, 1.0}) {
            SCOPED_TRACE(testing::Message() << "N = " << c.size << ", |w| = " << rate);
            odometry::Parameters p = filterParameters(0, 0, c.transform, c.shift);
            // Without random walks the biases do not decay, so F(BGA, BGA) = F(BAA, BAA) = I exactly.
            p.odometry.accelerometerBiasRandomWalk = 0.0;
            // With the walks off, the finite differences of the bias rows give exactly one, as F
            // has it. A decaying mean would give e^(-λdt) there instead.
            p.odometry.gyroscopeBiasRandomWalk = 0.0;
            const EkfStateLayout layout(p);
            const int n = c.size;
            std::mt19937 rng(c.size);
            const Eigen::VectorXd x = randomInertialState(layout, n, rng);
            const int bga = layout.index(EkfVariable::BGA);
            // Angular rate w = gyro - bias of the chosen magnitude.
            const Eigen::Vector3d gyro =
                x.segment<3>(bga) + rate * Eigen::Vector3d(0.3, -0.8, 0.52).normalized();
            const Eigen::Vector3d acc(0.4, -0.3, 9.7);

            auto model = fixedModel(p, n, n);
            // Propagates a copy of the state, so the calls do not build on each other. The
            // covariance is a zero dummy because the mean alone is compared. Each call also
            // replaces the Jacobians held in the model.
            auto step = [&](const Eigen::VectorXd &x0, const Eigen::Vector3d &g, const Eigen::Vector3d &a) {
                Eigen::VectorXd x1 = x0;
                Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
                model->propagate(dt, g, a, false, &x1, &P, &layout);
                return x1;
            };
            // The returned state is dropped: this call is made for the Jacobians it leaves in the
            // model at the unperturbed point. They have to be copied out before the differences
            // below, whose step() calls overwrite them.
            step(x, gyro, acc);
            Eigen::MatrixXd F, G;
            jacobians(*model, n, F, G);

            // First-order gyroscope columns: exact at w = 0, within about dt·|w| otherwise.
            const double firstOrder = rate == 0.0 ? 1e-7 : 2.0 * dt * rate;
            for (int col = 0; col < n; ++col) {
                const Eigen::VectorXd e = Eigen::VectorXd::Unit(n, col) * h;
                // The perturbation is added to the raw entries, quaternion included, with no
                // renormalisation. F is therefore tested as the derivative of the homogeneous
                // form, in which the quaternion need not have unit length.
                const Eigen::VectorXd fd = (step(x + e, gyro, acc) - step(x - e, gyro, acc)) / (2 * h);
                const bool gyroscopeColumn = col >= bga && col < bga + 3;
                // The gyroscope bias columns get a relative tolerance: at 1 rad/s and dt = 0.01 it
                // is 2 · 0.01 · 1 = 2 % of the column's norm. The added 1e-9 covers the rounding
                // of the differences. Other columns must agree to 1e-7 at both rates.
                const double tolerance = gyroscopeColumn ? firstOrder * fd.norm() + 1e-9 : 1e-7;
                EXPECT_LT((F.col(col) - fd).norm(), tolerance) << "column " << col;
            }
            const Eigen::Vector3d scale =
                c.transform ? Eigen::Vector3d(x.segment<3>(layout.index(EkfVariable::BAT))) : Eigen::Vector3d::Ones();
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d e = Eigen::Vector3d::Unit(k) * h;
                // The accelerometer noise enters after the scale factors.
                const Eigen::VectorXd fdAcc = (step(x, gyro, acc + e) - step(x, gyro, acc - e)) / (2 * h);
                // The differences perturb the raw sample, which is multiplied by the scale factor
                // before it acts, while G describes noise added after that. The chain rule
                // therefore puts scale[k] on the G column: with a factor of 1.02 the difference is
                // 1.02 times the column.
                EXPECT_LT((G.col(k) * scale[k] - fdAcc).norm(), 1e-7) << "accelerometer channel " << k;
                const Eigen::VectorXd fdGyro = (step(x, gyro + e, acc) - step(x, gyro - e, acc)) / (2 * h);
                EXPECT_LT((G.col(3 + k) - fdGyro).norm(), firstOrder * fdGyro.norm() + 1e-9) << "gyroscope channel " << k;
            }
            // The random-walk channels drive the bias blocks directly.
            EXPECT_EQ(Eigen::Matrix3d(G.block<3, 3>(bga, 6)), Eigen::Matrix3d::Identity());
            EXPECT_EQ(Eigen::Matrix3d(G.block<3, 3>(layout.index(EkfVariable::BAA), 9)), Eigen::Matrix3d::Identity());
            // Two 3 x 3 identities have a Frobenius norm of √6. Together with the two block checks
            // above, this shows that the random-walk channels reach no other row of the state.
            EXPECT_EQ(G.rightCols<6>().norm(), std::sqrt(6.0));
        }
    }
}

// The discrete prediction written independently of the model: dense n x n
// products, the Padé matrix exponential, and Eigen's quaternions.
struct ReferencePrediction {
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
};

// Rebuilds one moving step from the formulas: first the mean from the half-step and full-step
// rotations, then dense F, G and the noise variances, and finally P = F P Fᵀ + G Q Gᵀ over the
// whole state. It shares nothing with the model but the parameters and the layout, so an error in
// the blockwise code cannot cancel out here.
ReferencePrediction referencePrediction(const odometry::Parameters &params, const EkfStateLayout &layout,
                                        const Eigen::VectorXd &x0, const Eigen::MatrixXd &P0, double dt,
                                        const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    const odometry::CoreParameters &p = params.odometry;
    const int n = int(x0.size()), N = layout.index(EkfVariable::CAM);
    const int pos = 0, vel = 3, ori = 6, bga = 10, baa = 13, bat = layout.index(EkfVariable::BAT);
    // The noise scale multiplies standard deviations, so variances carry its square.
    const double s = p.noiseScale * p.noiseScale;
    // Matrix of the quaternion product (0, u) ⊗ q with the scalar part first. It is
    // skew-symmetric, so its exponential is orthogonal and the step keeps the quaternion's length.
    auto Omega = [](const Eigen::Vector3d &u) {
        Eigen::Matrix4d m;
        m << 0, -u.x(), -u.y(), -u.z(), u.x(), 0, -u.z(), u.y(), u.y(), u.z(), 0, -u.x(), u.z(), -u.y(), u.x(), 0;
        return m;
    };
    // R(q) through Eigen's unit quaternion, times |q|² (the homogeneous form).
    auto rotation = [](const Eigen::Vector4d &q) {
        // Eigen's constructor takes the scalar part first, which matches the state's order.
        // Multiplying by |q|² makes the result a pure quadratic in q, and the differences for
        // dMiddle below depend on that.
        const Eigen::Quaterniond e(q[0], q[1], q[2], q[3]);
        return Eigen::Matrix3d(e.normalized().toRotationMatrix() * q.squaredNorm());
    };
    // The force turns with the orientation at the step's middle, qh; the
    // position moves by dt·v + dt²/2 times the acceleration.
    const Eigen::Vector3d w = gyro - x0.segment<3>(bga);
    const Eigen::Matrix4d A = Eigen::Matrix4d(-0.5 * dt * Omega(w)).exp();
    // Half the exponent of A, so the rotation covers half the step: at 1 rad/s and dt = 0.01, A
    // turns by 0.01 rad and Ah by 0.005 rad.
    const Eigen::Matrix4d Ah = Eigen::Matrix4d(-0.25 * dt * Omega(w)).exp();
    const Eigen::Vector4d q0 = x0.segment<4>(ori), q1 = A * q0, qh = Ah * q0;
    const Eigen::Matrix3d R = rotation(qh);
    Eigen::Vector3d a = acc;
    // The scale factors are applied before the bias is subtracted. The order matters: the bias is
    // in scaled units, so its Jacobian has no scale factor, while the one for the scale factors
    // contains the raw sample.
    if (bat >= 0) a = a.cwiseProduct(x0.segment<3>(bat));
    a -= x0.segment<3>(baa);
    // R takes world vectors to the device frame, so its transpose brings the measured force into
    // the world frame, where gravity points along -z. A level device reading (0, 0, gravity) ends
    // up with zero acceleration.
    const Eigen::Vector3d acceleration = R.transpose() * a + Eigen::Vector3d(0, 0, -p.gravity);

    ReferencePrediction out{x0, P0};
    // Uses the velocity from x0, before the step. Reading out.x after the next line would count
    // the acceleration twice.
    out.x.segment<3>(pos) += dt * x0.segment<3>(vel) + 0.5 * dt * dt * acceleration;
    out.x.segment<3>(vel) += dt * acceleration;
    out.x.segment<4>(ori) = q1;
    out.x.segment<3>(baa) *= std::exp(-p.accelerometerBiasDecay * dt);
    out.x.segment<3>(bga) *= std::exp(-p.gyroscopeBiasDecay * dt);

    // The decay of the biases acts on the mean above and is not repeated in F, whose diagonal bias
    // blocks stay identity. The entries not written below also remain those of an identity, which
    // leaves the trail and extra blocks unchanged.
    Eigen::MatrixXd F = Eigen::MatrixXd::Identity(n, n), G = Eigen::MatrixXd::Zero(n, 12);
    F.block<3, 3>(pos, vel) = dt * Eigen::Matrix3d::Identity();
    // d(Rᵀa)/dqh by differences of the quadratic R(q) (exact for a quadratic up to rounding).
    Eigen::Matrix<double, 3, 4> dMiddle;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector4d e = Eigen::Vector4d::Unit(k);
        // For a quadratic f, (f(q + e) - f(q - e)) / 2 is the exact derivative even with a unit
        // step, so no small h and no cancellation error come in. The factor dt is already
        // included, and the product is the derivative of the velocity change.
        dMiddle.col(k) = dt * (rotation(qh + e).transpose() - rotation(qh - e).transpose()) * a / 2.0;
    }
    // Chain rule: the force depends on the middle orientation qh = Ah · q0, so the derivative by
    // qh is multiplied by Ah to get the one by the starting orientation.
    F.block<3, 4>(vel, ori) = dMiddle * Ah;
    F.block<4, 4>(ori, ori) = A;
    G.block<3, 3>(vel, 0) = dt * R.transpose();
    Eigen::Matrix<double, 4, 3> middleByRate;
    for (int k = 0; k < 3; ++k) {
        // Differentiates the exponential as if the rate change commuted with the rotation. That is
        // exact at zero rate and first order in dt·|w| otherwise, the same approximation the
        // Jacobian test allows for in the gyroscope columns.
        G.block<4, 1>(ori, 3 + k) = A * (-0.5 * dt * Omega(Eigen::Vector3d::Unit(k))) * q0;
        middleByRate.col(k) = Ah * (-0.25 * dt * Omega(Eigen::Vector3d::Unit(k))) * q0;
    }
    G.block<3, 3>(vel, 3) = dMiddle * middleByRate;
    // The rate is the gyroscope sample minus the bias, so a change in the bias acts like the
    // opposite change in the sample. This is why the bias columns are the negated gyroscope noise
    // columns.
    F.block<3, 3>(vel, bga) = -G.block<3, 3>(vel, 3);
    F.block<4, 3>(ori, bga) = -G.block<4, 3>(ori, 3);
    F.block<3, 3>(vel, baa) = -dt * R.transpose();
    if (bat >= 0) F.block<3, 3>(vel, bat) = dt * R.transpose() * acc.asDiagonal();
    // Every position entry but the velocity's is dt/2 times the velocity's.
    for (int c = 0; c < n; ++c)
        if (c < vel || c >= vel + 3) F.block<3, 1>(pos, c) = 0.5 * dt * F.block<3, 1>(vel, c);
    // The loop above also ran over the position columns and wrote dt/2 times a zero velocity block
    // there, wiping the identity on the diagonal. It has to be restored after the loop, not
    // before.
    F.block<3, 3>(pos, pos).setIdentity();
    G.block<3, 6>(pos, 0) = 0.5 * dt * G.block<3, 6>(vel, 0);
    G.block<3, 3>(bga, 6).setIdentity();
    G.block<3, 3>(baa, 9).setIdentity();
    Eigen::Matrix<double, 12, 1> q;
    // Without decay the walk's variance is the limit sigma² s dt.
    auto walk = [&](double sigma, double decay) {
        // The branch also avoids 0/0 when the decay is zero.
        return decay > 0.0 ? sigma * sigma * s * (1 - std::exp(-2 * decay * dt)) / (2 * decay) : sigma * sigma * s * dt;
    };
    // The order must follow the columns of G: accelerometer, gyroscope, gyroscope bias walk,
    // accelerometer bias walk. The first two are variances per sample without dt, because G
    // already contains the step; the walk variances contain it themselves, because their G blocks
    // are identities.
    q << Eigen::Vector3d::Constant(p.accelerometerNoise * p.accelerometerNoise * s),
        Eigen::Vector3d::Constant(p.gyroscopeNoise * p.gyroscopeNoise * s),
        Eigen::Vector3d::Constant(walk(p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecay)),
        Eigen::Vector3d::Constant(walk(p.accelerometerBiasRandomWalk, p.accelerometerBiasDecay));
    // Full n x n products on purpose: the cross blocks with the trail follow from the same
    // formula, with no block handling that could be wrong.
    out.P = F * P0 * F.transpose() + G * q.asDiagonal() * G.transpose();
    (void)N;
    return out;
}

// Runs a whole filter, with trail and optional extra points, through one step and compares mean
// and covariance with the reference. The covariance bound is relative to its largest entry, since
// the entries differ widely in size.
TEST(EkfPrediction, MatchesADenseReference) {
    for (const InertialCase &c : kInertialCases) {
        for (int extra : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "N = " << c.size << ", extra points " << extra);
            odometry::Parameters p = filterParameters(3, extra, c.transform, c.shift);
            p.odometry.accelerometerBiasDecay = 0.3;  // both decays visible
            p.odometry.gyroscopeBiasDecay = 0.2;
            const auto filter = EKF::build(p);
            const int n = filter->stateSize();
            std::mt19937 rng(7 + c.size + extra);
            const Eigen::VectorXd x0 = randomInertialState(filter->stateLayout(), n, rng);
            const Eigen::MatrixXd P0 = odometry_test::randomSpd(n, rng, 1e-3);
            filter->setState(x0);
            filter->setCovariance(P0);
            // A fresh filter has no time yet, so the sample's contents are ignored here. The step
            // tested below then runs from 1.0 to 1.005, which gives the 0.005 passed to the
            // reference.
            filter->predict(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
            EXPECT_EQ(filter->state(), x0);  // the first sample only starts the clock
            EXPECT_EQ(filter->covariance(), P0);

            const Eigen::Vector3d gyro(0.7, -1.1, 0.4), acc(0.5, 0.8, 9.3);
            filter->predict(1.005, gyro, acc);
            const ReferencePrediction ref = referencePrediction(p, filter->stateLayout(), x0, P0, 0.005, gyro, acc);
            EXPECT_LT((filter->state() - ref.x).cwiseAbs().maxCoeff(), 1e-9);
            EXPECT_LT((filter->covariance() - ref.P).cwiseAbs().maxCoeff(), 1e-9 * ref.P.cwiseAbs().maxCoeff());
            // The trail and extra blocks among themselves are untouched; their cross blocks move by F.
            const int N = c.size;
            EXPECT_EQ(filter->covariance().bottomRightCorner(n - N, n - N), P0.bottomRightCorner(n - N, n - N));
            const Eigen::MatrixXd F = filter->inertialTransitionMatrix();
            // The cross block between the inertial part and the rest becomes F·P0 on its inertial
            // side alone, as F is identity for the rest and no noise enters there.
            EXPECT_LT((F.topLeftCorner(N, N) * P0.topRightCorner(N, n - N) -
                       filter->covariance().topRightCorner(N, n - N))
                          .cwiseAbs()
                          .maxCoeff(),
                      1e-12);
            EXPECT_EQ(F.bottomRightCorner(n - N, n - N), Eigen::MatrixXd::Identity(n - N, n - N));
        }
    }
}

TEST(EkfPrediction, WorksWithoutTrail) {
    // n = N: no cross blocks at all.
    odometry::Parameters p = filterParameters(0, 0, false, true);
    const auto filter = EKF::build(p);
    // 16 base entries plus the shift: without a trail or extra points the state ends with the
    // inertial part.
    ASSERT_EQ(filter->stateSize(), 17);
    std::mt19937 rng(3);
    const Eigen::VectorXd x0 = randomInertialState(filter->stateLayout(), 17, rng);
    const Eigen::MatrixXd P0 = odometry_test::randomSpd(17, rng, 1e-3);
    filter->setState(x0);
    filter->setCovariance(P0);
    filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    filter->predict(0.01, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0, 0, 9.8));
    const ReferencePrediction ref = referencePrediction(p, filter->stateLayout(), x0, P0, 0.01,
                                                        Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0, 0, 9.8));
    EXPECT_LT((filter->state() - ref.x).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((filter->covariance() - ref.P).cwiseAbs().maxCoeff(), 1e-9 * ref.P.cwiseAbs().maxCoeff());
}

// One second of rest in 200 steps of 5 ms with exact comparisons. Any residue in the gravity
// balance or in the zero-rate rotation would add up over the steps and show.
TEST(EkfPrediction, RestAndZeroRate) {
    odometry::Parameters p;
    const auto filter = EKF::build(p);
    filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    for (int k = 1; k <= 200; ++k) {
        filter->predict(0.005 * k, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, p.odometry.gravity));
        filter->normalizeQuaternions(true);
    }
    // Rᵀa + g = 0 exactly, and a zero rate keeps the orientation (A = I).
    EXPECT_EQ(filter->velocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->position(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    // Row and column 6 are where the quaternion starts, after position and velocity.
    EXPECT_EQ(Eigen::Matrix4d(filter->inertialTransitionMatrix().block<4, 4>(6, 6)), Eigen::Matrix4d::Identity());
}

// Feeds samples that must be refused and checks that state, covariance and clock keep their values
// bit for bit, then that a valid sample continues from the last accepted time.
TEST(EkfPrediction, ClockAndRejectedSamples) {
    const odometry::Parameters p = filterParameters(2, 0, false, true);
    const auto filter = EKF::build(p);
    std::mt19937 rng(9);
    filter->setCovariance(odometry_test::randomSpd(filter->stateSize(), rng, 1e-3));
    const Eigen::Vector3d gyro(0.1, 0.0, 0.2), acc(0.0, 0.3, 9.8);
    filter->predict(2.0, gyro, acc);
    filter->predict(2.01, gyro, acc);
    const Eigen::VectorXd x = filter->state();
    const Eigen::MatrixXd P = filter->covariance();
    double t = 0.0;

    testing::internal::CaptureStderr();
    filter->predict(2.01, gyro, acc);  // same time: nothing at all
    // This has to be the first sample that warns. The warnings are rate-limited, so a non-finite
    // sample placed before it would take the one printed message, and the search below would fail.
    filter->predict(2.0, gyro, acc);   // older than the clock
    const double nan = std::numeric_limits<double>::quiet_NaN();
    filter->predict(2.02, Eigen::Vector3d(nan, 0, 0), acc);
    filter->predict(nan, gyro, acc);
    // Its time of 2.03 is valid and newer than the clock, yet it must not be taken over, because
    // the finiteness check comes before any change to the clock.
    filter->predict(2.03, gyro, Eigen::Vector3d(0, std::numeric_limits<double>::infinity(), 0));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Lumorix WARN: predict(): IMU sample at t = 2.000000 is older than the filter time 2.010000"),
              std::string::npos)
        << warnings;
    // Rate-limited: the non-finite samples that follow within a second are counted, not printed.
    EXPECT_EQ(warnings.find("non-finite"), std::string::npos) << warnings;
    EXPECT_EQ(filter->state(), x);
    EXPECT_EQ(filter->covariance(), P);
    ASSERT_TRUE(filter->currentTime(&t));
    EXPECT_EQ(t, 2.01);

    // The next sample's step is measured from the newest accepted time.
    const auto twin = EKF::build(p);
    twin->setState(x);
    twin->setCovariance(P);
    // The twin's first sample just sets its clock to 2.01, so both filters take the same step of
    // 0.01 next.
    twin->predict(2.01, gyro, acc);
    twin->predict(2.02, gyro, acc);
    // Had the refused sample at 2.03 moved the clock, this one would be older than the filter time
    // and be dropped, and the comparison with the twin would fail.
    filter->predict(2.02, gyro, acc);
    EXPECT_EQ(filter->state(), twin->state());
    EXPECT_EQ(filter->covariance(), twin->covariance());
}

TEST(EkfPrediction, BiasRandomWalkVariancePerSample) {
    // Decaying walks add σ²·s·(1 - e^(-2λdt))/(2λ); without decay the limit σ²·s·dt.
    for (double decay : {0.0, 0.1}) {
        for (double dt : {0.005, 0.02}) {
            SCOPED_TRACE(testing::Message() << "decay " << decay << ", dt " << dt);
            odometry::Parameters p = filterParameters(1, 0, false, true);
            p.odometry.accelerometerBiasDecay = decay;
            p.odometry.gyroscopeBiasDecay = decay;
            p.odometry.accelerometerBiasRandomWalk = 1e-3;
            p.odometry.gyroscopeBiasRandomWalk = 2e-4;
            const auto filter = EKF::build(p);
            // Starting from zero covariance, the bias variances after one step consist of the
            // walk's contribution alone.
            filter->setCovariance(Eigen::MatrixXd::Zero(filter->stateSize(), filter->stateSize()));
            Eigen::VectorXd x = filter->state();
            x.segment<3>(13) = Eigen::Vector3d(0.1, 0.2, 0.3);
            filter->setState(x);
            filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
            filter->predict(dt, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
            // Stands for noiseScale², so the expected values hold for a noise scale of 500.
            const double s = 250000.0;
            // For dt = 0.005 the factor is 0.005 without decay and (1 - e^(-0.001)) / 0.2 ≈
            // 0.0049975 with decay 0.1. The accelerometer bias variance is then 1e-6 · 250000 ·
            // 0.005 = 1.25e-3, or slightly less with decay.
            const double factor = decay > 0.0 ? (1 - std::exp(-2 * decay * dt)) / (2 * decay) : dt;
            EXPECT_NEAR(filter->accelerometerBiasVariance()[1], 1e-6 * s * factor, 1e-15 * s);
            EXPECT_NEAR(filter->gyroscopeBiasVariance()[2], 4e-8 * s * factor, 1e-15 * s);
            EXPECT_NEAR(filter->accelerometerBias()[2], 0.3 * std::exp(-decay * dt), 1e-15);
        }
    }
}

// Position and velocity after integrating a noise-free figure eight from the true start.
double deadReckoningError(double rate, double duration) {
    // Returns the position and velocity errors added as plain numbers. The samples carry no noise
    // and the filter gets no corrections, so what remains comes from the integration step.
    odometry::Parameters p = filterParameters(0, 0, false, false);
    p.odometry.accelerometerBiasRandomWalk = 0.0;
    p.odometry.gyroscopeBiasRandomWalk = 0.0;
    const auto filter = EKF::build(p);
    const synthetic::Trajectory motion = synthetic::Trajectory::figureEight();
    const auto imu = synthetic::simulateImu(motion, 0.0, duration, rate);
    const synthetic::TrajectoryState start = motion.at(0.0);
    // Starts from the built state so that the biases keep their initial values, and replaces just
    // the first ten entries. The first sample starts the clock without moving the state, so the
    // true start is not advanced twice.
    Eigen::VectorXd x = filter->state();
    x.segment<3>(0) = start.position;
    x.segment<3>(3) = start.velocity;
    x.segment<4>(6) = start.orientation();
    filter->setState(x);
    for (const synthetic::ImuSample &sample : imu) {
        filter->predict(sample.time, sample.gyroscope, sample.accelerometer);
        filter->normalizeQuaternions(true);
    }
    // The truth is taken at the time of the last sample, where the filter stands, and not at the
    // nominal duration.
    const synthetic::TrajectoryState end = motion.at(imu.back().time);
    return (filter->position() - end.position).norm() + (filter->velocity() - end.velocity).norm();
}

TEST(EkfPrediction, DeadReckoningIsFirstOrder) {
    const double e200 = deadReckoningError(200.0, 2.0);
    const double e400 = deadReckoningError(400.0, 2.0);
    const double e1000 = deadReckoningError(1000.0, 2.0);
    EXPECT_LT(e200, 0.05);
    // Halving the step halves the error; a step five times smaller, five times.
    EXPECT_NEAR(e200 / e400, 2.0, 0.2);
    // From 200 to 1000 Hz the step shrinks from 5 ms to 1 ms, so a first-order error falls by
    // five; a second-order one would fall by 25 and miss the band.
    EXPECT_NEAR(e200 / e1000, 5.0, 0.5);
    RecordProperty("errors", testing::PrintToString(std::vector<double>{e200, e400, e1000}));
}

// Time-averaged NEES of position and velocity of the filter with noisy
// samples, against the same filter fed the noise-free samples, with every
// initial uncertainty zero and no bias walks: P and the error both come from
// the sample noise alone, which the filter models exactly.
TEST(EkfPrediction, ConsistentCovarianceOnNoisyFigureEight) {
    const double rate = 200.0, duration = 10.0;
#if LUMORIX_SANITIZED
    const int runs = 10;  // sanitizer builds: fewer runs, the band below follows the count
#else
    const int runs = 50;
#endif
    odometry::Parameters p = filterParameters(0, 0, false, false);
    // With a scale of 1 the filter's noise variances equal those of the simulated samples, for
    // instance 0.02² = 4e-4 for the accelerometer. Any other scale would inflate P, and the NEES
    // would no longer average 6.
    p.odometry.noiseScale = 1.0;
    p.odometry.accelerometerNoise = 0.02;
    p.odometry.gyroscopeNoise = 0.002;
    p.odometry.accelerometerBiasRandomWalk = 0.0;
    p.odometry.gyroscopeBiasRandomWalk = 0.0;
    synthetic::ImuNoise noise;
    noise.accelerometerNoise = p.odometry.accelerometerNoise;
    noise.gyroscopeNoise = p.odometry.gyroscopeNoise;

    const synthetic::Trajectory motion = synthetic::Trajectory::figureEight();
    const synthetic::TrajectoryState start = motion.at(0.0);
    auto startFilter = [&]() {
        auto filter = EKF::build(p);
        Eigen::VectorXd x = filter->state();
        x.segment<3>(0) = start.position;
        x.segment<3>(3) = start.velocity;
        x.segment<4>(6) = start.orientation();
        filter->setState(x);
        filter->setCovariance(Eigen::MatrixXd::Zero(filter->stateSize(), filter->stateSize()));
        return filter;
    };

    const auto ideal = synthetic::simulateImu(motion, 0.0, duration, rate);
    // States of the noise-free run, one per sample, so index k belongs to the same time in every
    // noisy run. Comparing with these and not with the true trajectory removes the integration
    // error, which P does not describe.
    std::vector<Eigen::Matrix<double, 6, 1>> reference;
    {
        const auto filter = startFilter();
        for (const synthetic::ImuSample &sample : ideal) {
            filter->predict(sample.time, sample.gyroscope, sample.accelerometer);
            filter->normalizeQuaternions(true);
            reference.push_back(filter->state().head<6>());
        }
    }

    double total = 0.0;
    std::size_t count = 0;
    for (int run = 0; run < runs; ++run) {
        // A fixed, different seed per run makes the runs independent of each other and the result
        // repeatable.
        noise.seed = std::uint64_t(1000 + run);
        const auto samples = synthetic::simulateImu(motion, 0.0, duration, rate, noise);
        const auto filter = startFilter();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            filter->predict(samples[k].time, samples[k].gyroscope, samples[k].accelerometer);
            filter->normalizeQuaternions(true);
            // At k = 0 the clock starts and P is zero. After one step each position row of the
            // noise is dt/2 times the velocity row, so the 6 x 6 block has rank 3 at most and
            // cannot be inverted.
            if (k < 2) continue;  // P is still singular after the first steps
            const Eigen::Matrix<double, 6, 1> e = filter->state().head<6>() - reference[k];
            const Eigen::Matrix<double, 6, 6> P = filter->covariance().topLeftCorner<6, 6>();
            total += e.dot(P.ldlt().solve(e));
            ++count;
        }
    }
    const double samplesPerRun = double(count) / runs;
    // Works out to total / count.
    const double nees = total / samplesPerRun / runs;  // mean over runs of each run's time average
    // Two-sided 95 % band of the run average of a 6-dof chi-square.
    const boost::math::chi_squared_distribution<double> chi2(6.0 * runs);
    const double low = boost::math::quantile(chi2, 0.025) / runs;
    const double high = boost::math::quantile(chi2, 0.975) / runs;
    EXPECT_GT(nees, low);
    EXPECT_LT(nees, high);
    RecordProperty("nees", std::to_string(nees));
}

// The stationary state machine, against the same filter driven by hand.
struct StationaryFixture {
    odometry::Parameters p = filterParameters(2, 0, false, true);
    std::unique_ptr<EKF> filter, twin;
    StationaryFixture() {
        // Has to be set before either filter is built, so that both get it. The decay of 0.5 also
        // lets the test divide by it without a zero case.
        p.odometry.gyroscopeBiasDecay = 0.5;  // visible weighting
        filter = EKF::build(p);
        std::mt19937 rng(21);
        Eigen::VectorXd x = randomInertialState(filter->stateLayout(), filter->stateSize(), rng);
        x.head<6>() *= 0.1;
        filter->setState(x);
        filter->setCovariance(odometry_test::randomSpd(filter->stateSize(), rng, 1e-4));
        // Normalised before the copy to the twin, so both start from the same unit quaternions and
        // the same covariance.
        filter->normalizeQuaternions(false);
        twin = EKF::build(p);
        filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
        twin->setState(filter->state());
        twin->setCovariance(filter->covariance());
        twin->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    }
};

// The state is compared absolutely, the covariance relative to its largest entry in b. With the
// default tolerance of zero, the non-strict comparison demands exact equality.
void expectSame(const EKF &a, const EKF &b, double tolerance = 0.0) {
    EXPECT_LE((a.state() - b.state()).cwiseAbs().maxCoeff(), tolerance);
    EXPECT_LE((a.covariance() - b.covariance()).cwiseAbs().maxCoeff(),
              tolerance * b.covariance().cwiseAbs().maxCoeff());
}

// Walks through one stop: five stationary samples and one moving sample. The twin is never told
// that it is stationary; it gets the updates by explicit calls in the order predict() makes them,
// which matters because each update works on the result of the one before.
TEST(EkfStationary, EnterFreezeAverageAndLeave) {
    StationaryFixture f;
    const odometry::CoreParameters &c = f.p.odometry;
    std::mt19937 rng(4);
    std::vector<Eigen::Vector3d> gyros, accs;
    std::vector<double> times;
    for (int k = 1; k <= 6; ++k) {
        // Gives steps of 12, 8, 12, 8 ms and so on. With even steps, a mean that ignored dt in its
        // weights could go unnoticed.
        times.push_back(0.01 * k + 0.002 * (k % 2));  // uneven steps
        gyros.push_back(0.01 * odometry_test::randomVector(3, rng));
        accs.push_back(Eigen::Vector3d(0, 0, 9.8) + 0.05 * odometry_test::randomVector(3, rng));
    }

    // Entering: zero-velocity and gyroscope-bias updates with the raw sample, all
    // quaternions normalised, then a frozen step where only the bias variances grow.
    f.filter->setStationary(true);
    f.filter->predict(times[0], gyros[0], accs[0]);
    f.twin->updateZeroVelocity(c.stationaryZeroVelocityVariance);
    f.twin->updateGyroscopeBias(gyros[0], c.stationaryGyroscopeBiasVariance);
    f.twin->normalizeQuaternions(false);
    const Eigen::MatrixXd before = f.twin->covariance();
    EXPECT_EQ(f.filter->state(), f.twin->state());
    Eigen::MatrixXd growth = f.filter->covariance() - before;
    // The fixture started the clock at 0, so the first time is also the first step, 0.012.
    const double s = 250000.0, dt = times[0];
    const double qa = c.accelerometerBiasDecay > 0.0
                          ? c.accelerometerBiasRandomWalk * c.accelerometerBiasRandomWalk * s *
                                (1 - std::exp(-2 * c.accelerometerBiasDecay * dt)) / (2 * c.accelerometerBiasDecay)
                          : c.accelerometerBiasRandomWalk * c.accelerometerBiasRandomWalk * s * dt;
    const double qg = c.gyroscopeBiasRandomWalk * c.gyroscopeBiasRandomWalk * s *
                      (1 - std::exp(-2 * c.gyroscopeBiasDecay * dt)) / (2 * c.gyroscopeBiasDecay);
    Eigen::MatrixXd expectedGrowth = Eigen::MatrixXd::Zero(growth.rows(), growth.cols());
    // Rows 10 to 12 are the gyroscope bias and 13 to 15 the accelerometer bias; no other entry may
    // grow in a frozen step.
    expectedGrowth.block<3, 3>(10, 10).diagonal().setConstant(qg);
    expectedGrowth.block<3, 3>(13, 13).diagonal().setConstant(qa);
    EXPECT_LT((growth - expectedGrowth).cwiseAbs().maxCoeff(), 1e-12 * before.cwiseAbs().maxCoeff());
    EXPECT_EQ(f.filter->inertialTransitionMatrix(), Eigen::MatrixXd::Identity(growth.rows(), growth.cols()));

    // While stationary the mean stays frozen.
    const Eigen::VectorXd frozen = f.filter->state();
    // Stops before the last sample, which is kept for the moving step.
    for (std::size_t k = 1; k + 1 < times.size(); ++k) f.filter->predict(times[k], gyros[k], accs[k]);
    EXPECT_EQ(f.filter->state(), frozen);

    // Leaving: the weighted means (weight dt_k·e^(-λ(T - t_k + dt_k)), T the last
    // stationary time) update the filter, then a zero-velocity update, then
    // the normal propagation of the moving sample.
    const double lambda = c.gyroscopeBiasDecay;
    const std::size_t last = times.size() - 2;
    double weight = 0.0;
    Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero(), accSum = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k <= last; ++k) {
        const double dtk = times[k] - (k == 0 ? 0.0 : times[k - 1]);
        // predict() adds a sample and then applies the decay of the same step, so a sample is
        // already faded by its own dt. For k = 0 the exponent is 0.5 · (0.052 - 0.012 + 0.012) =
        // 0.026 and the weight 0.012 · e^(-0.026) ≈ 0.0117; the last sample gets 0.012 ·
        // e^(-0.006) ≈ 0.0119.
        const double wk = dtk * std::exp(-lambda * (times[last] - times[k] + dtk));
        weight += wk;
        gyroSum += wk * gyros[k];
        accSum += wk * accs[k];
    }
    f.twin->setState(f.filter->state());
    // The bias variances of the filter kept growing during the stop, which the twin did not go
    // through, so the covariance has to be taken over again.
    f.twin->setCovariance(f.filter->covariance());
    odometry::EkfTestAccess::updateMeanAcceleration(static_cast<odometry::EKFImplementation &>(*f.twin),
                                                    accSum / weight, c.stationaryZeroVelocityVariance);
    f.twin->updateGyroscopeBias(gyroSum / weight, c.stationaryGyroscopeBiasVariance);
    f.twin->updateZeroVelocity(c.stationaryZeroVelocityVariance);
    f.twin->normalizeQuaternions(false);
    // The twin's clock still stands at the fixture's start. Without this its step would be 0.06
    // instead of 0.06 - 0.052 = 0.008.
    f.twin->resetTime(times[last]);
    f.twin->predict(times.back(), gyros.back(), accs.back());
    f.filter->setStationary(false);
    f.filter->predict(times.back(), gyros.back(), accs.back());
    // The filter builds its means recursively and the test by a closed formula, so rounding
    // differs and exact equality cannot be asked for.
    expectSame(*f.filter, *f.twin, 1e-12);
    EXPECT_NE(f.filter->state(), frozen);
}

TEST(EkfStationary, MeanAccelerationUpdateLevelsTheFilter) {
    // With the accelerometer reading (0, 0, g) of a level device, the update
    // pulls a tilted orientation towards level and leaves the bias near zero.
    odometry::Parameters p = filterParameters(0, 0, true, false);
    const auto filter = EKF::build(p);
    Eigen::VectorXd x = filter->state();
    // Small x and y parts tilt the device by about 2 · √(0.02² + 0.03²) ≈ 0.072 rad, roughly 4
    // degrees.
    x.segment<4>(6) = Eigen::Vector4d(1.0, 0.02, -0.03, 0.0).normalized();
    filter->setState(x);
    // The x and y parts of the quaternion measure the tilt. Rotation about the vertical is left
    // out, because gravity carries no information on it.
    const double tiltBefore = filter->orientation().segment<2>(1).norm();
    odometry::EkfTestAccess::updateMeanAcceleration(static_cast<odometry::EKFImplementation &>(*filter),
                                                    Eigen::Vector3d(0, 0, p.odometry.gravity), 1e-7);
    filter->normalizeQuaternions(true);
    EXPECT_LT(filter->orientation().segment<2>(1).norm(), 0.1 * tiltBefore);
    EXPECT_LT(filter->accelerometerBias().norm(), 1e-3);
}

TEST(EkfStationaryDeathTest, AveragingNeedsTheFrozenMean) {
    odometry::Parameters p;
    p.odometry.freezeWhileStationary = false;
    const auto filter = EKF::build(p);
    // Starts the clock first: predict() returns on its first sample before it reaches the
    // stationary branch, so without this call the assertion would not be hit.
    filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    filter->setStationary(true);
    // The expected text carries 732, the code of the assertion in predict(), so dying for another
    // reason does not pass.
    EXPECT_DEATH(filter->predict(0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.8)), "Lumorix ERROR: x:732");
}

}  // namespace
