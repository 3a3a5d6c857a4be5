/*
 * Evaluates smooth scalar curves and combines six of them into the full kinematic state of a
 * moving body at a given time. The factories fix the parameters of a curve or trajectory;
 * Trajectory::at then evaluates three position and three angle curves, optionally adds the heading
 * to the yaw, and derives the rotation and angular velocity from the same angles. The random
 * presets draw from a single generator in a fixed sequence, so reordering their draws changes the
 * motion that a seed gives.
 */
#include "testing/trajectory.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "testing/random.hpp"
#include "util/logging.hpp"

namespace synthetic {

Curve Curve::constant(double value) { return sinusoids(value, 0.0, {}); }

Curve Curve::sinusoids(double offset, double slope, std::vector<Sinusoid> terms) {
    Curve c;
    c.kind = Kind::SINUSOIDS;
    c.offset = offset;
    c.slope = slope;
    c.terms = std::move(terms);
    return c;
}

Curve Curve::spline(double start, double spacing, std::vector<double> controls) {
    // A segment blends four neighbouring control values, so n values give n - 3 segments and fewer
    // than 4 would give none. The spacing is a divisor in evaluate, hence the second check.
    LUMORIX_CHECK(controls.size() >= 4, "a cubic spline needs 4 control values, got %zu", controls.size());
    LUMORIX_CHECK(spacing > 0.0, "spline knot spacing %g must be positive", spacing);
    Curve c;
    c.kind = Kind::SPLINE;
    c.start = start;
    c.spacing = spacing;
    c.controls = std::move(controls);
    return c;
}

void Curve::evaluate(double t, double &value, double &first, double &second) const {
    if (kind == Kind::SINUSOIDS) {
        value = offset + slope * t;
        first = slope;
        second = 0.0;
        for (const Sinusoid &s : terms) {
            // Differentiating sin(w t + phase) brings out a factor w each time, so a term adds
            // amplitude w cos to the first derivative and -amplitude w^2 sin to the second.
            const double w = 2.0 * M_PI * s.frequency;
            const double sn = std::sin(w * t + s.phase), cs = std::cos(w * t + s.phase);
            value += s.amplitude * sn;
            first += s.amplitude * w * cs;
            second -= s.amplitude * w * w * sn;
        }
        return;
    }
    const int segments = int(controls.size()) - 3;
    const double x = (t - start) / spacing;
    // Clamping the segment index but not u is what continues the end polynomial outside the span.
    // With 6 controls, start 0 and spacing 0.5 there are 3 segments: t = 0.5 gives x = 1, i = 1, u
    // = 0, while t = 2 gives x = 4, i = 2, u = 2.
    const int i = std::clamp(int(std::floor(x)), 0, segments - 1);
    const double u = x - i, v = 1.0 - u;
    const double *c = controls.data() + i;
    // The four weights sum to 1 for any u; at a knot (u = 0) they are 1/6, 4/6, 1/6 and 0, so the
    // curve passes near its control values rather than through them. db and ddb are the
    // derivatives of b with respect to u, and must change with it.
    const double b[4] = {v * v * v / 6.0, (3 * u * u * u - 6 * u * u + 4) / 6.0,
                         (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6.0, u * u * u / 6.0};
    const double db[4] = {-v * v / 2.0, (3 * u * u - 4 * u) / 2.0, (-3 * u * u + 2 * u + 1) / 2.0, u * u / 2.0};
    const double ddb[4] = {v, 3 * u - 2, -3 * u + 1, u};
    value = first = second = 0.0;
    for (int k = 0; k < 4; ++k) {
        value += b[k] * c[k];
        first += db[k] * c[k];
        second += ddb[k] * c[k];
    }
    // The sums are derivatives in u, and du/dt = 1 / spacing, so the chain rule divides once for
    // the first derivative and twice for the second.
    first /= spacing;
    second /= spacing * spacing;
}

double Curve::operator()(double t) const {
    double value, first, second;
    evaluate(t, value, first, second);
    return value;
}

Eigen::Vector4d TrajectoryState::orientation() const {
    const Eigen::Quaterniond q(imuToWorld);
    // R(q) must map world to IMU: the conjugate of the IMU-to-world rotation.
    Eigen::Vector4d out(q.w(), -q.x(), -q.y(), -q.z());
    return out / out.norm();
}

util::SE3 TrajectoryState::imuToWorldTransform() const {
    return util::SE3(position, Eigen::Quaterniond(imuToWorld).normalized());
}

Eigen::Vector3d TrajectoryState::accelerometer(double gravity) const {
    // Subtracting gravity (0, 0, -g) from the acceleration adds +g in world z; the transpose then
    // turns the result into IMU axes.
    return imuToWorld.transpose() * (acceleration + Eigen::Vector3d(0.0, 0.0, gravity));
}

Trajectory::Trajectory(std::array<Curve, 3> position, std::array<Curve, 3> yawPitchRoll, const Eigen::Matrix3d &base,
                       bool followHeading)
    : position(std::move(position)), angles(std::move(yawPitchRoll)), base(base), followHeading(followHeading) {}

TrajectoryState Trajectory::at(double t) const {
    TrajectoryState s;
    s.time = t;
    for (int k = 0; k < 3; ++k) position[k].evaluate(t, s.position[k], s.velocity[k], s.acceleration[k]);
    // The state holds no angular acceleration, so the second derivatives of the angles are
    // discarded.
    double yaw, yawRate, pitch, pitchRate, roll, rollRate, unused;
    angles[0].evaluate(t, yaw, yawRate, unused);
    angles[1].evaluate(t, pitch, pitchRate, unused);
    angles[2].evaluate(t, roll, rollRate, unused);
    if (followHeading) {
        const double vx = s.velocity.x(), vy = s.velocity.y(), ax = s.acceleration.x(), ay = s.acceleration.y();
        const double speed2 = vx * vx + vy * vy;
        // Both atan2 and the division by speed2 below need a horizontal velocity. The limit of
        // 1e-18 on the squared speed corresponds to 1e-9 m/s.
        LUMORIX_CHECK(speed2 > 1e-18, "heading undefined at t = %g: no horizontal velocity", t);
        yaw += std::atan2(vy, vx);
        // This is the time derivative of atan2(vy, vx). A velocity of (1, 0) with an acceleration
        // of (0, 2) turns at (1 * 2 - 0 * 0) / 1 = 2 rad/s.
        yawRate += (vx * ay - vy * ax) / speed2;
    }
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d ry = Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The base is constant and multiplies from the left, so it cancels in R^T R' and does not
    // appear in the angular velocity below.
    s.imuToWorld = base * rz * ry * rx;
    // d/dt (Rz Ry Rx) = R [w]x with w = Rx^T Ry^T yaw' z + Rx^T pitch' y + roll' x.
    s.angularVelocity = rx.transpose() * (ry.transpose() * Eigen::Vector3d(0, 0, yawRate) +
                                          Eigen::Vector3d(0, pitchRate, 0)) +
                        Eigen::Vector3d(rollRate, 0, 0);
    return s;
}

namespace {

// Sinusoid terms: `slow` sweeps at 0.05..0.3 Hz and `tremor` terms at 0.5..1.5 Hz.
Curve sweep(Random &random, double offset, double slowAmplitude, double tremorAmplitude) {
    std::vector<Curve::Sinusoid> terms;
    for (int k = 0; k < 2; ++k) {
        // Half the amplitude per term keeps the sum of the two slow terms within slowAmplitude.
        // Braced initialisation evaluates left to right, which fixes the order of the three draws.
        terms.push_back({slowAmplitude * random.uniform(0.4, 1.0) / 2.0, random.uniform(0.05, 0.3),
                         random.uniform(0.0, 2.0 * M_PI)});
    }
    for (int k = 0; k < 2; ++k) {
        terms.push_back({tremorAmplitude * random.uniform(0.4, 1.0) / 2.0, random.uniform(0.5, 1.5),
                         random.uniform(0.0, 2.0 * M_PI)});
    }
    return Curve::sinusoids(offset, 0.0, std::move(terms));
}

}  // namespace

Trajectory Trajectory::handheld(std::uint64_t seed, const Eigen::Vector3d &centre) {
    Random random(seed * 31 + 5);
    std::array<Curve, 3> p = {sweep(random, centre.x(), 0.5, 0.03), sweep(random, centre.y(), 0.5, 0.03),
                              sweep(random, centre.z(), 0.2, 0.02)};
    // The mean yaw is drawn as an argument, before sweep makes its own draws for that curve.
    std::array<Curve, 3> a = {sweep(random, random.uniform(-M_PI, M_PI), 0.8, 0.02), sweep(random, 0.0, 0.25, 0.02),
                              sweep(random, 0.0, 0.2, 0.02)};
    return Trajectory(std::move(p), std::move(a));
}

Trajectory Trajectory::pureRotation(std::uint64_t seed, const Eigen::Vector3d &position) {
    Random random(seed * 37 + 11);
    std::array<Curve, 3> p = {Curve::constant(position.x()), Curve::constant(position.y()),
                              Curve::constant(position.z())};
    std::array<Curve, 3> a = {sweep(random, random.uniform(-M_PI, M_PI), 1.0, 0.02), sweep(random, 0.0, 0.3, 0.02),
                              sweep(random, 0.0, 0.3, 0.02)};
    return Trajectory(std::move(p), std::move(a));
}

Trajectory Trajectory::standstill(const Eigen::Vector3d &position, const Eigen::Matrix3d &imuToWorld) {
    std::array<Curve, 3> p = {Curve::constant(position.x()), Curve::constant(position.y()),
                              Curve::constant(position.z())};
    // Zero angles leave the orientation equal to the base, which is how the given rotation reaches
    // the state.
    std::array<Curve, 3> a = {Curve::constant(0.0), Curve::constant(0.0), Curve::constant(0.0)};
    return Trajectory(std::move(p), std::move(a), imuToWorld);
}

Trajectory Trajectory::figureEight(double a, double b, double period, double height) {
    // With both sizes non-zero the horizontal velocity never vanishes: where cos(wt) = 0 stops x,
    // cos(2wt) = -1 keeps y moving. The heading in Trajectory::at depends on this.
    LUMORIX_CHECK(a != 0.0 && b != 0.0 && period > 0.0, "figure eight needs non-zero sizes and a positive period");
    const double f = 1.0 / period;
    std::array<Curve, 3> p = {Curve::sinusoids(0.0, 0.0, {{a, f, 0.0}}), Curve::sinusoids(0.0, 0.0, {{b, 2 * f, 0.0}}),
                              Curve::sinusoids(height, 0.0, {{0.1, 2 * f, 0.5}})};
    // Yaw stays zero because the heading is added to it. The frequencies are whole multiples of f,
    // so the whole motion repeats after one period.
    std::array<Curve, 3> angles = {Curve::constant(0.0), Curve::sinusoids(0.0, 0.0, {{0.1, 3 * f, 0.0}}),
                                   Curve::sinusoids(0.0, 0.0, {{0.15, 2 * f, 1.0}})};
    return Trajectory(std::move(p), std::move(angles), Eigen::Matrix3d::Identity(), true);
}

Trajectory Trajectory::spline(std::uint64_t seed, double duration, double spacing, const Eigen::Vector3d &centre) {
    LUMORIX_CHECK(duration > 0.0 && spacing > 0.0, "spline duration %g and spacing %g must be positive", duration,
                  spacing);
    Random random(seed * 41 + 3);
    // Rounding up makes the segments cover the whole duration: 10 s at a spacing of 4 s gives 3
    // segments, reaching 12 s, from 6 control values.
    const int n = int(std::ceil(duration / spacing)) + 3;
    auto curve = [&](double offset, double amplitude) {
        std::vector<double> c(n);
        // Inside the span the spline weights are non-negative and sum to 1, so the curve cannot
        // leave offset +- amplitude.
        for (double &v : c) v = offset + random.uniform(-amplitude, amplitude);
        return Curve::spline(0.0, spacing, std::move(c));
    };
    std::array<Curve, 3> p = {curve(centre.x(), 0.5), curve(centre.y(), 0.5), curve(centre.z(), 0.2)};
    std::array<Curve, 3> a = {curve(random.uniform(-M_PI, M_PI), 0.5), curve(0.0, 0.3), curve(0.0, 0.3)};
    return Trajectory(std::move(p), std::move(a));
}

}  // namespace synthetic
