/*
 * Checks the analytic trajectories against numerical differentiation, and the simulated IMU
 * readings against the motion they came from. The trajectory tests cover derivatives, frame
 * conventions and spline continuity. The IMU tests integrate readings back into a path with a
 * Runge-Kutta integrator defined here, compare interval means with closed forms, and measure noise
 * by subtracting the known signal or a second run. Many of these comparisons rely on two runs
 * sharing a seed, so that what they have in common cancels.
 */
#include "testing/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "testing/imu.hpp"
#include "util/transform.hpp"

namespace synthetic {
namespace {

// Samples simulated without an explicit gravity are compared with readings under this value, so it
// has to equal the default gravity used there.
constexpr double kGravity = 9.819;

// Holding a factory instead of a trajectory means construction happens inside the test, under the
// trace that names the preset.
struct Preset {
    const char *name;
    std::function<Trajectory()> make;
};

// The spline's 12 s extend past the latest time the derivative test evaluates, 9.9 s, so it is
// checked inside its defined span.
const Preset kPresets[] = {
    {"handheld", [] { return Trajectory::handheld(1); }},
    {"pure rotation", [] { return Trajectory::pureRotation(2); }},
    {"standstill", [] { return Trajectory::standstill(); }},
    {"figure eight", [] { return Trajectory::figureEight(); }},
    {"spline", [] { return Trajectory::spline(3, 12.0, 0.8); }},
};

// Recovers w from [w]x, where m(2, 1) = w.x and m(1, 2) = -w.x. Averaging the opposite entries
// also drops the symmetric part that a finite difference leaves in the matrix.
Eigen::Vector3d unskew(const Eigen::Matrix3d &m) {
    return 0.5 * Eigen::Vector3d(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
}

// Velocity, acceleration and angular velocity are the derivatives of position,
// velocity and orientation.
TEST(Trajectory, DerivativesMatchFiniteDifferences) {
    // A central difference has an error of order h^2, here 1e-10 times a higher derivative, while
    // rounding contributes about 1e-16 / h = 1e-11 for values near 1. A much smaller h would let
    // the rounding dominate.
    const double h = 1e-5;
    for (const Preset &preset : kPresets) {
        SCOPED_TRACE(preset.name);
        const Trajectory trajectory = preset.make();
        // The spline preset has knots at multiples of 0.8 s, where its third derivative may jump.
        // None of these times is within h of one, so both difference points lie in the same
        // segment.
        for (double t : {0.3, 1.7, 4.05, 9.9}) {
            const TrajectoryState s = trajectory.at(t), plus = trajectory.at(t + h), minus = trajectory.at(t - h);
            EXPECT_LT((s.velocity - (plus.position - minus.position) / (2 * h)).norm(), 1e-7);
            // The bound is wider than for the velocity because each further derivative of a
            // sinusoid grows by w, about 9.4 for tremor at 1.5 Hz.
            EXPECT_LT((s.acceleration - (plus.velocity - minus.velocity) / (2 * h)).norm(), 1e-6);
            // R' = R [w]x, so w = unskew(R^T R').
            const Eigen::Vector3d w = unskew(s.imuToWorld.transpose() * (plus.imuToWorld - minus.imuToWorld) / (2 * h));
            EXPECT_LT((s.angularVelocity - w).norm(), 1e-7);
            // A drift from orthonormality would make the transpose differ from the inverse, and
            // the transpose is used as the inverse throughout.
            EXPECT_LT((s.imuToWorld.transpose() * s.imuToWorld - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        }
    }
}

// The odometry's conventions: R(q) maps world to IMU, gravity (0, 0, -g), and
// an accelerometer at rest reads (0, 0, +g) when level.
TEST(Trajectory, ReadingsFollowTheFilterConventions) {
    const TrajectoryState level = Trajectory::standstill().at(2.0);
    // Exact equality is possible because zero angles and an identity base give an exact identity
    // rotation.
    EXPECT_EQ(level.accelerometer(kGravity), Eigen::Vector3d(0, 0, kGravity));
    EXPECT_EQ(level.gyroscope(), Eigen::Vector3d::Zero());

    // Two rotations about different axes give a matrix that is far from symmetric, so a transposed
    // convention would not pass unnoticed as it could with the identity.
    const Eigen::Matrix3d tilted =
        (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-1.1, Eigen::Vector3d(1, 2, 3).normalized()))
            .toRotationMatrix();
    const Trajectory moving = Trajectory::handheld(4);
    for (const TrajectoryState &s : {Trajectory::standstill(Eigen::Vector3d(1, 2, 3), tilted).at(0.0), moving.at(3.3)}) {
        const Eigen::Vector4d q = s.orientation();
        EXPECT_NEAR(q.norm(), 1.0, 1e-15);
        // Going back through the filter's own conversion checks the quaternion's component order
        // and its direction together.
        const Eigen::Matrix3d worldToImu = util::quaternionToRotation(q);
        EXPECT_LT((worldToImu - s.imuToWorld.transpose()).norm(), 1e-14);
        // The filter's velocity derivative R(q)^T a + g is the true acceleration.
        const Eigen::Vector3d a = worldToImu.transpose() * s.accelerometer(kGravity) + Eigen::Vector3d(0, 0, -kGravity);
        EXPECT_LT((a - s.acceleration).norm(), 1e-12);
        // Transforming the x unit vector gives position plus the first column of the rotation, so
        // subtracting both must leave nothing but rounding.
        EXPECT_LT((s.imuToWorldTransform() * Eigen::Vector3d(1, 0, 0) - s.position - s.imuToWorld.col(0)).norm(),
                  1e-14);
    }
    // At rest and tilted, the accelerometer sees gravity's reaction in IMU axes.
    const TrajectoryState rest = Trajectory::standstill(Eigen::Vector3d(1, 2, 3), tilted).at(5.0);
    EXPECT_LT((rest.accelerometer(kGravity) - tilted.transpose() * Eigen::Vector3d(0, 0, kGravity)).norm(), 1e-14);
}

TEST(Trajectory, FigureEightLooksWhereItGoesAndSplineIsTwiceDifferentiable) {
    const Trajectory eight = Trajectory::figureEight();
    for (double t = 0.0; t < 10.0; t += 0.37) {
        const TrajectoryState s = eight.at(t);
        // The first column is the IMU's x axis in world coordinates. Roll does not move it, and
        // pitch merely shortens its horizontal part by cos(pitch), so after normalising it must
        // point along the horizontal velocity.
        const Eigen::Vector2d heading = s.imuToWorld.col(0).head<2>().normalized();
        EXPECT_NEAR(heading.dot(s.velocity.head<2>().normalized()), 1.0, 1e-12) << t;
    }
    // Across a knot the spline's value and first two derivatives are continuous.
    const Curve c = Curve::spline(0.0, 0.5, {0.0, 1.0, -2.0, 0.5, 3.0, -1.0});
    // Six control values make three segments, whose inner boundaries are at 0.5 and 1.0. In the
    // first segment the third derivative is (0 + 3 + 6 + 0.5) / 0.5^3 = 76, so a step of 1e-9
    // changes the second derivative by 7.6e-8, well inside the bound, while a real jump would
    // exceed it.
    for (double knot : {0.5, 1.0}) {
        double v0, d0, s0, v1, d1, s1;
        c.evaluate(knot - 1e-9, v0, d0, s0);
        c.evaluate(knot + 1e-9, v1, d1, s1);
        EXPECT_NEAR(v0, v1, 1e-7);
        EXPECT_NEAR(d0, d1, 1e-6);
        EXPECT_NEAR(s0, s1, 1e-6);
    }
}

// Strapdown integration of (gyroscope, accelerometer) with classical RK4:
// q' = q (0, w) / 2, v' = R(q) f + g, p' = v, q the IMU-to-world rotation.
struct Integrated {
    Eigen::Vector3d position, velocity;
    Eigen::Quaterniond orientation;
};

// The quaternion rate is a plain vector in (w, x, y, z) order because the Runge-Kutta stages add
// and scale it, and the intermediate sums are not unit quaternions.
struct Derivative {
    Eigen::Vector4d q;
    Eigen::Vector3d v, p;
};

Derivative derivative(const Eigen::Vector4d &q, const Eigen::Vector3d &v, const Eigen::Vector3d &gyro,
                      const Eigen::Vector3d &acc) {
    const Eigen::Quaterniond quat(q[0], q[1], q[2], q[3]);
    // The gyroscope rate is expressed in the IMU frame, so it multiplies the IMU-to-world
    // quaternion from the right; on the left it would be read as a world-frame rate.
    const Eigen::Quaterniond dq = quat * Eigen::Quaterniond(0.0, gyro.x(), gyro.y(), gyro.z());
    Derivative d;
    d.q = 0.5 * Eigen::Vector4d(dq.w(), dq.x(), dq.y(), dq.z());
    // Unit quaternions within a step: rotate with the matrix of the normalised one.
    d.v = quat.normalized() * acc + Eigen::Vector3d(0, 0, -kGravity);
    // This is the velocity of the current stage, not of the step's start, which gives the position
    // the same order of accuracy as the velocity.
    d.p = v;
    return d;
}

// One RK4 step of length h with readings at its start, middle and end.
void rk4Step(Integrated &s, double h, const ImuSample &start, const ImuSample &middle, const ImuSample &end) {
    // Eigen stores coefficients as x, y, z, w but constructs from w, x, y, z. Copying by name
    // keeps the vector in the constructor's order.
    const Eigen::Vector4d q0(s.orientation.w(), s.orientation.x(), s.orientation.y(), s.orientation.z());
    const Eigen::Vector3d v0 = s.velocity;
    const Derivative k1 = derivative(q0, v0, start.gyroscope, start.accelerometer);
    // The second and third stages both lie at mid-step and share its reading, which is why a step
    // needs three readings and not four.
    const Derivative k2 = derivative(q0 + 0.5 * h * k1.q, v0 + 0.5 * h * k1.v, middle.gyroscope, middle.accelerometer);
    const Derivative k3 = derivative(q0 + 0.5 * h * k2.q, v0 + 0.5 * h * k2.v, middle.gyroscope, middle.accelerometer);
    const Derivative k4 = derivative(q0 + h * k3.q, v0 + h * k3.v, end.gyroscope, end.accelerometer);
    // The weights 1, 2, 2, 1 over 6 sum to 1, so a constant rate is integrated exactly.
    const Eigen::Vector4d q = q0 + h / 6.0 * (k1.q + 2 * k2.q + 2 * k3.q + k4.q);
    s.velocity += h / 6.0 * (k1.v + 2 * k2.v + 2 * k3.v + k4.v);
    // The k values already hold the stage velocities, so having updated s.velocity first does not
    // affect the position.
    s.position += h / 6.0 * (k1.p + 2 * k2.p + 2 * k3.p + k4.p);
    // Adding rates moves the quaternion slightly off unit length; normalising at every step stops
    // that from building up.
    s.orientation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized();
}

// Starting from the true state leaves the integration and the readings as the sources of error at
// the end.
Integrated initial(const TrajectoryState &s) {
    return Integrated{s.position, s.velocity, Eigen::Quaterniond(s.imuToWorld)};
}

// Evaluates the motion at an arbitrary time, which provides the mid-step readings that lie between
// the samples of a fixed-rate run.
ImuSample ideal(const Trajectory &trajectory, double t) {
    const TrajectoryState s = trajectory.at(t);
    ImuSample sample;
    sample.time = t;
    sample.gyroscope = s.gyroscope();
    sample.accelerometer = s.accelerometer(kGravity);
    return sample;
}

// Integrated from the samples alone: RK4 steps of two sample intervals, the
// middle sample as the mid-step reading. Position error after `duration`.
double sampleIntegrationError(const Trajectory &trajectory, double rate, double duration) {
    const std::vector<ImuSample> samples = simulateImu(trajectory, 0.0, duration, rate);
    Integrated s = initial(trajectory.at(0.0));
    std::size_t k = 0;
    // Consecutive steps share their boundary sample. At 100 Hz over 10 s there are 1001 samples,
    // so 500 steps run and k ends at 1000, the last one.
    for (; k + 2 < samples.size(); k += 2) rk4Step(s, 2.0 / rate, samples[k], samples[k + 1], samples[k + 2]);
    // Comparing at the time of sample k, not at the requested duration, stays correct if an odd
    // number of intervals leaves the last one unused.
    return (s.position - trajectory.at(samples[k].time).position).norm();
}

TEST(Imu, IdealSamplesIntegrateBackToTheTrajectory) {
    const Trajectory trajectory = Trajectory::handheld(7);
    const double rate = 200.0, duration = 10.0, h = 1.0 / rate;
    // The analytic model at the mid-steps: the integration error alone.
    Integrated s = initial(trajectory.at(0.0));
    const int steps = int(duration * rate);
    for (int k = 0; k < steps; ++k) {
        // Multiplying by k avoids the rounding that repeatedly adding h would accumulate over 2000
        // steps.
        const double t = k * h;
        rk4Step(s, h, ideal(trajectory, t), ideal(trajectory, t + 0.5 * h), ideal(trajectory, t + h));
    }
    const TrajectoryState truth = trajectory.at(duration);
    EXPECT_LT((s.position - truth.position).norm(), 1e-6);
    EXPECT_LT((s.velocity - truth.velocity).norm(), 1e-6);
    // The angular distance treats q and -q as the same rotation, so the sign that the matrix
    // conversion picks does not matter.
    EXPECT_LT(s.orientation.angularDistance(Eigen::Quaterniond(truth.imuToWorld)), 1e-8);
    // The motion is not trivial: dead reckoning with a 1 % scale error drifts.
    EXPECT_GT((truth.position - trajectory.at(0.0).position).norm() + truth.velocity.norm(), 0.05);

    // From the samples alone the method is fourth order: doubling the rate
    // divides the error by about 16.
    const double e100 = sampleIntegrationError(trajectory, 100.0, duration);
    const double e200 = sampleIntegrationError(trajectory, 200.0, duration);
    const double e400 = sampleIntegrationError(trajectory, 400.0, duration);
    // The error at the lowest rate must stand clear of rounding, otherwise the ratios below would
    // compare noise. Halving the step of a fourth-order method divides the error by 2^4 = 16, and
    // the bounds of 12 and 20 allow for higher-order terms.
    EXPECT_GT(e100, 1e-9);
    EXPECT_GT(e100 / e200, 12.0);
    EXPECT_LT(e100 / e200, 20.0);
    EXPECT_GT(e200 / e400, 12.0);
    EXPECT_LT(e200 / e400, 20.0);
}

TEST(Imu, SamplingTimesAndIdealReadings) {
    const Trajectory trajectory = Trajectory::figureEight();
    const std::vector<ImuSample> samples = simulateImu(trajectory, 1.0, 2.0, 100.0);
    // One second at 100 Hz has 100 intervals, and both ends are sampled, hence 101.
    ASSERT_EQ(samples.size(), 101u);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // The equality is exact, so stamps have to be computed from the index; summing steps of
        // 0.01 would round differently.
        EXPECT_EQ(samples[k].time, 1.0 + double(k) / 100.0);
        const TrajectoryState s = trajectory.at(samples[k].time);
        EXPECT_EQ(samples[k].gyroscope, s.gyroscope());
        EXPECT_EQ(samples[k].accelerometer, s.accelerometer(kGravity));
        EXPECT_EQ(samples[k].gyroscopeBias, Eigen::Vector3d::Zero());
    }
    // The rate need not divide the second into exactly representable steps: stamps at 0, 1/3, 2/3
    // and 1 make 4, and rounding must not lose the last.
    EXPECT_EQ(simulateImu(trajectory, 0.0, 1.0, 3.0).size(), 4u);
    // Biases and scale as the filter models them: true = scale * reading - bias.
    ImuNoise errors;
    errors.gyroscopeBias = Eigen::Vector3d(0.01, 0.02, -0.03);
    errors.accelerometerBias = Eigen::Vector3d(0.1, -0.2, 0.05);
    errors.accelerometerScale = Eigen::Vector3d(1.01, 0.98, 1.002);
    const std::vector<ImuSample> biased = simulateImu(trajectory, 1.0, 2.0, 100.0, errors);
    for (std::size_t k = 0; k < biased.size(); k += 10) {
        const TrajectoryState s = trajectory.at(biased[k].time);
        EXPECT_LT((biased[k].gyroscope - biased[k].gyroscopeBias - s.gyroscope()).norm(), 1e-14);
        // Solving the model for the reading gives (true + bias) / scale. For a true z of 9.819
        // that is (9.819 + 0.05) / 1.002, about 9.849, and scaling it then subtracting the bias
        // returns 9.819.
        EXPECT_LT((errors.accelerometerScale.cwiseProduct(biased[k].accelerometer) - biased[k].accelerometerBias -
                   s.accelerometer(kGravity)).norm(),
                  1e-13);
    }
    // Frame times at 30 Hz over 20 s: no drift from accumulated steps.
    const std::vector<double> frames = sampleTimes(0.0, 20.0, 30.0);
    // 20 s at 30 Hz gives 600 intervals and 601 stamps, with 600 / 30 landing exactly on 20.
    ASSERT_EQ(frames.size(), 601u);
    EXPECT_EQ(frames.back(), 20.0);
}

// An averaging IMU reports the mean over the interval (t - dt, t] that ends
// at each stamp. Two motions whose interval means are known in closed form:
// an accelerating turn about a tilted axis with a cubic acceleration along
// it (gravity off), and a constant-rate yaw under a constant horizontal
// acceleration and gravity, whose specific force turns in the IMU frame.
TEST(Imu, AveragingReadingsAreTheIntervalMeans) {
    const double rate = 200.0, h = 1.0 / rate;
    const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
    const double alpha = 0.7, c = 0.4;
    // Rotating about the axis leaves the axis unchanged, so an acceleration along it has the same
    // coordinates in the IMU and world frames. Its interval mean is then the mean of a scalar.
    const auto turning = [&](double t) {
        TrajectoryState s;
        s.time = t;
        s.imuToWorld = Eigen::AngleAxisd(alpha * t * t, axis).toRotationMatrix();
        s.angularVelocity = 2.0 * alpha * t * axis;
        s.acceleration = c * t * t * t * axis;
        return s;
    };
    const double w = 3.0, a = 2.0;
    // In IMU axes the specific force is (a cos(wt), -a sin(wt), g). Its antiderivatives are a
    // sin(wt) / w and a cos(wt) / w, which give the differences used in the expected mean.
    const auto yawing = [&](double t) {
        TrajectoryState s;
        s.time = t;
        s.imuToWorld = Eigen::AngleAxisd(w * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        s.angularVelocity = Eigen::Vector3d(0, 0, w);
        s.acceleration = Eigen::Vector3d(a, 0, 0);
        return s;
    };
    // The mean functions take the stamp that ends the interval. The lambdas stored here capture
    // the locals of this test by reference, so the cases must not outlive it.
    struct Case {
        const char *name;
        std::function<TrajectoryState(double)> motion;
        double gravity;
        std::function<Eigen::Vector3d(double)> meanGyroscope, meanSpecificForce;
    };
    // The turning rate 2 alpha t averages to alpha (t^2 - (t - h)^2) / h = alpha (2t - h). At t =
    // 0.5 and h = 0.005 this is 0.7 * 0.995 = 0.6965, against 0.7 at the stamp itself.
    const Case cases[] = {
        {"turning", turning, 0.0, [&](double t) { return Eigen::Vector3d(alpha * (2.0 * t - h) * axis); },
         [&](double t) {
             // Naming Eigen::Vector3d forces evaluation inside the lambda; a bare expression would
             // be returned as an Eigen template that can refer to temporaries already destroyed.
             return Eigen::Vector3d(c * (std::pow(t, 4) - std::pow(t - h, 4)) / (4.0 * h) * axis);
         }},
        {"yawing", yawing, kGravity, [&](double) { return Eigen::Vector3d(0, 0, w); },
         [&](double t) {
             return Eigen::Vector3d(a * (std::sin(w * t) - std::sin(w * (t - h))) / (w * h),
                                    a * (std::cos(w * t) - std::cos(w * (t - h))) / (w * h), kGravity);
         }},
    };
    ImuNoise averaging;
    averaging.averaging = true;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The first stamp is 0.5 and its interval starts at 0.495, so the motion must be defined
        // slightly before the requested start.
        const std::vector<ImuSample> mean = simulateImu(test.motion, 0.5, 1.5, rate, averaging, test.gravity);
        const std::vector<ImuSample> instant = simulateImu(test.motion, 0.5, 1.5, rate, ImuNoise(), test.gravity);
        ASSERT_EQ(mean.size(), instant.size());
        double lag = 0.0;
        for (std::size_t k = 0; k < mean.size(); ++k) {
            const double t = mean[k].time;
            EXPECT_LT((mean[k].gyroscope - test.meanGyroscope(t)).norm(), 1e-9);
            EXPECT_LT((mean[k].accelerometer - test.meanSpecificForce(t)).norm(), 1e-9);
            // Instantaneous readings stay the motion at the stamp.
            EXPECT_EQ(instant[k].gyroscope, test.motion(t).gyroscope());
            EXPECT_EQ(instant[k].accelerometer, test.motion(t).accelerometer(test.gravity));
            // The largest difference shows that averaging had an effect. In the yawing case the
            // force turns at 3 rad/s, so half a sample changes it by about 2 * 3 * 0.0025 = 0.015,
            // well above the 1e-3 required.
            lag = std::max(lag, (mean[k].accelerometer - instant[k].accelerometer).norm());
        }
        EXPECT_GT(lag, 1e-3) << "the two modes differ by half a sample of motion";
    }

    // Biases, their walks, noise and vibration come on top of either mode from
    // the same draws.
    ImuNoise noisy = realisticImu(4, rate).noise;
    ASSERT_TRUE(noisy.averaging) << "the realistic IMU averages";
    const std::vector<ImuSample> averagedNoisy = simulateImu(yawing, 0.5, 1.5, rate, noisy);
    // Nothing but the mode changes; the seed and noise sizes stay, so both runs can be compared
    // sample by sample.
    noisy.averaging = false;
    const std::vector<ImuSample> instantNoisy = simulateImu(yawing, 0.5, 1.5, rate, noisy);
    const std::vector<ImuSample> averagedIdeal = simulateImu(yawing, 0.5, 1.5, rate, averaging);
    const std::vector<ImuSample> instantIdeal = simulateImu(yawing, 0.5, 1.5, rate);
    for (std::size_t k = 0; k < averagedNoisy.size(); k += 7) {
        EXPECT_EQ(averagedNoisy[k].gyroscopeBias, instantNoisy[k].gyroscopeBias);
        EXPECT_EQ(averagedNoisy[k].accelerometerBias, instantNoisy[k].accelerometerBias);
        // Subtracting the ideal run of the same mode isolates the added errors. The biases above
        // compare exactly, but these differences are taken from unequal signals and so agree only
        // to rounding.
        EXPECT_LT(((averagedNoisy[k].gyroscope - averagedIdeal[k].gyroscope) -
                   (instantNoisy[k].gyroscope - instantIdeal[k].gyroscope)).norm(), 1e-12);
        EXPECT_LT(((averagedNoisy[k].accelerometer - averagedIdeal[k].accelerometer) -
                   (instantNoisy[k].accelerometer - instantIdeal[k].accelerometer)).norm(), 1e-12);
    }
}

TEST(Imu, NoiseBiasAndRandomWalkHaveTheirStatistics) {
    const Trajectory trajectory = Trajectory::standstill();
    ImuNoise noise;
    noise.gyroscopeNoise = 0.002;
    noise.accelerometerNoise = 0.03;
    noise.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.005);
    noise.accelerometerBias = Eigen::Vector3d(-0.1, 0.05, 0.2);
    noise.gyroscopeBiasRandomWalk = 1e-4;
    noise.accelerometerBiasRandomWalk = 2e-3;
    noise.seed = 17;
    const double rate = 400.0;
    const std::vector<ImuSample> samples = simulateImu(trajectory, 0.0, 100.0, rate, noise);
    const std::size_t n = samples.size();
    // The walk starts from the configured bias: the first sample must carry it unchanged, before a
    // random step is added.
    EXPECT_EQ(samples[0].gyroscopeBias, noise.gyroscopeBias);
    EXPECT_EQ(samples[0].accelerometerBias, noise.accelerometerBias);
    double gyroWhite = 0, accWhite = 0, gyroWalk = 0, accWalk = 0, gyroMean = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const ImuSample &s = samples[k];
        // The recorded bias includes the walk up to this sample, so subtracting it leaves the
        // white noise alone. At a level standstill the true rate is zero and the true force is (0,
        // 0, g).
        const Eigen::Vector3d gw = s.gyroscope - s.gyroscopeBias;
        const Eigen::Vector3d aw = s.accelerometer - s.accelerometerBias - Eigen::Vector3d(0, 0, kGravity);
        gyroWhite += gw.squaredNorm();
        accWhite += aw.squaredNorm();
        gyroMean += gw.x();
        if (k > 0) {
            gyroWalk += (s.gyroscopeBias - samples[k - 1].gyroscopeBias).squaredNorm();
            accWalk += (s.accelerometerBias - samples[k - 1].accelerometerBias).squaredNorm();
        }
    }
    // With 40001 samples on three axes there are 120003 values, which for normal noise puts the
    // relative error of the estimated deviation near 0.2 %. The 1 % bounds are therefore about
    // five standard errors wide.
    const double samples3 = 3.0 * double(n);
    EXPECT_NEAR(std::sqrt(gyroWhite / samples3), noise.gyroscopeNoise, 0.01 * noise.gyroscopeNoise);
    EXPECT_NEAR(std::sqrt(accWhite / samples3), noise.accelerometerNoise, 0.01 * noise.accelerometerNoise);
    // The mean of n values scatters by noise / sqrt(n), about 0.002 / 200 = 1e-5, and the bound is
    // five times that. A bias counted twice or left out would be far larger.
    EXPECT_NEAR(gyroMean / double(n), 0.0, 5.0 * noise.gyroscopeNoise / std::sqrt(double(n)));
    // A random walk of r per sqrt(s) takes steps of r sqrt(dt).
    const double steps3 = 3.0 * double(n - 1);
    // At 400 Hz, sqrt(dt) is 1/20, so a gyroscope walk of 1e-4 takes steps of 5e-6. There is one
    // step fewer than there are samples.
    EXPECT_NEAR(std::sqrt(gyroWalk / steps3), 1e-4 / std::sqrt(rate), 0.01 * 1e-4 / std::sqrt(rate));
    EXPECT_NEAR(std::sqrt(accWalk / steps3), 2e-3 / std::sqrt(rate), 0.01 * 2e-3 / std::sqrt(rate));
}

TEST(Imu, SameSeedGivesBitIdenticalSamples) {
    const Trajectory trajectory = Trajectory::handheld(2);
    ImuNoise noise;
    noise.gyroscopeNoise = 0.001;
    noise.accelerometerNoise = 0.02;
    noise.gyroscopeBiasRandomWalk = 1e-5;
    noise.accelerometerBiasRandomWalk = 1e-3;
    noise.seed = 99;
    const std::vector<ImuSample> a = simulateImu(trajectory, 0.0, 5.0, 200.0, noise);
    const std::vector<ImuSample> b = simulateImu(trajectory, 0.0, 5.0, 200.0, noise);
    ASSERT_EQ(a.size(), b.size());
    bool same = true;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Comparing bytes is stricter than comparing values: it tells 0.0 from -0.0, which ==
        // treats as equal.
        same = same && std::memcmp(a[k].gyroscope.data(), b[k].gyroscope.data(), sizeof(double) * 3) == 0 &&
               std::memcmp(a[k].accelerometer.data(), b[k].accelerometer.data(), sizeof(double) * 3) == 0;
    }
    EXPECT_TRUE(same);
    noise.seed = 100;
    const std::vector<ImuSample> c = simulateImu(trajectory, 0.0, 5.0, 200.0, noise);
    EXPECT_NE(a[10].gyroscope, c[10].gyroscope);
    // Switching the bias walks off leaves the white noise unchanged.
    noise.seed = 99;
    noise.gyroscopeBiasRandomWalk = noise.accelerometerBiasRandomWalk = 0.0;
    const std::vector<ImuSample> d = simulateImu(trajectory, 0.0, 5.0, 200.0, noise);
    // The walking biases differ between the runs, so each run's own bias is removed first.
    // Matching remainders at sample 500 show that the walk's draws do not shift the sequence used
    // for the white noise; the tolerance covers the rounding of the subtraction.
    EXPECT_NEAR((a[500].gyroscope - a[500].gyroscopeBias - (d[500].gyroscope - d[500].gyroscopeBias)).norm(), 0.0,
                1e-15);
}

// A vibrating mount: white vibration of its own size and draws, or the rows
// of a measured trace, looped and scaled, on top of the same noise.
TEST(Imu, VibrationAddsWhiteOrTraceRowsToTheSameSamples) {
    const Trajectory trajectory = Trajectory::handheld(2);
    ImuNoise noise;
    noise.gyroscopeNoise = 0.002;
    noise.accelerometerNoise = 0.03;
    noise.seed = 5;
    const std::vector<ImuSample> quiet = simulateImu(trajectory, 0.0, 50.0, 200.0, noise);
    ImuNoise white = noise;
    white.gyroscopeWhiteVibration = 0.03;
    white.accelerometerWhiteVibration = 0.5;
    const std::vector<ImuSample> shaken = simulateImu(trajectory, 0.0, 50.0, 200.0, white);
    ASSERT_EQ(shaken.size(), quiet.size());
    double gyroscope = 0.0, accelerometer = 0.0;
    for (std::size_t k = 0; k < quiet.size(); ++k) {
        // The noise and biases are those of the quiet run: only the vibration differs.
        EXPECT_EQ(shaken[k].gyroscopeBias, quiet[k].gyroscopeBias);
        // Motion, noise and bias are the same in both runs and cancel, so the squared difference
        // measures the vibration by itself.
        gyroscope += (shaken[k].gyroscope - quiet[k].gyroscope).squaredNorm();
        accelerometer += (shaken[k].accelerometer - quiet[k].accelerometer).squaredNorm();
    }
    const double n3 = 3.0 * double(quiet.size());
    // 10001 samples on three axes give a relative standard error of about 0.4 % for normal draws,
    // so 1 % is roughly 2.5 of them. The fixed seed makes the result repeatable; another seed may
    // need a wider bound.
    EXPECT_NEAR(std::sqrt(gyroscope / n3), 0.03, 0.01 * 0.03);
    EXPECT_NEAR(std::sqrt(accelerometer / n3), 0.5, 0.01 * 0.5);

    const std::vector<VibrationRow> &trace = realVibrationTrace();
    ASSERT_EQ(trace.size(), 800u);
    ImuNoise traced = noise;
    traced.vibrationTrace = trace;
    traced.vibrationTraceScale = 2.0;
    traced.vibrationTraceStart = 10;
    const std::vector<ImuSample> replayed = simulateImu(trajectory, 0.0, 50.0, 200.0, traced);
    // The replay starts at row 10 and wraps after 800 rows: sample 0 uses row 10, sample 789 the
    // last row 799, sample 790 row 0, and sample 9999 row 10009 mod 800 = 409, after many loops.
    for (std::size_t k : {std::size_t(0), std::size_t(789), std::size_t(790), std::size_t(9999)}) {
        const VibrationRow &row = trace[(k + 10) % trace.size()];
        const Eigen::Vector3d g = replayed[k].gyroscope - quiet[k].gyroscope;
        const Eigen::Vector3d a = replayed[k].accelerometer - quiet[k].accelerometer;
        // Columns 0 to 2 of a row are added to the gyroscope and columns 3 to 5 to the
        // accelerometer, both multiplied by the trace scale of 2.
        EXPECT_LT((g - 2.0 * Eigen::Vector3d(row[0], row[1], row[2])).norm(), 1e-12) << k;
        EXPECT_LT((a - 2.0 * Eigen::Vector3d(row[3], row[4], row[5])).norm(), 1e-12) << k;
    }
}

}  // namespace
}  // namespace synthetic
