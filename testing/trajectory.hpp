#ifndef LUMORIX_TESTING_TRAJECTORY_HPP
#define LUMORIX_TESTING_TRAJECTORY_HPP

// Smooth device trajectories with analytic derivatives.
//
// Frames and conventions (those of the odometry filter):
//  - world z is up; gravity is (0, 0, -g), g = 9.819 m/s^2 by default;
//  - the body is the IMU; `imuToWorld` maps IMU coordinates to world
//    coordinates; the filter's quaternion q (w, x, y, z) has R(q) = imuToWorld^T,
//    mapping world to IMU (util::quaternionToRotation);
//  - angular velocity is expressed in the IMU frame, so an ideal gyroscope reads
//    it directly; an ideal accelerometer reads the specific force in the IMU
//    frame, imuToWorld^T (acceleration - gravity): (0, 0, +g) at rest, level.
//
// A trajectory is position(t) given by three scalar curves and orientation
// imuToWorld(t) = base * Rz(yaw) * Ry(pitch) * Rx(roll) with three angle curves;
// with `followHeading` the yaw curve is added to the heading of the horizontal
// velocity, atan2(vy, vx). The IMU of the presets has x forward, y left, z up.
// Everything here is analytic: positions, velocities, accelerations,
// orientations and angular velocities are exact to rounding at any time.
// Trajectories are immutable values, safe to share between threads.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/transform.hpp"

namespace synthetic {

/// A scalar function of time with its first two derivatives.
class Curve {
public:
    struct Sinusoid {
        double amplitude;
        double frequency;  ///< Hz
        double phase;      ///< radians
    };

    /// f(t) = value.
    static Curve constant(double value);
    /// f(t) = offset + slope t + sum amplitude sin(2 pi frequency t + phase).
    static Curve sinusoids(double offset, double slope, std::vector<Sinusoid> terms);
    /// Uniform cubic B-spline (C2) with knots start + k spacing and control values
    /// `controls` (at least 4); defined on [start, start + (n - 3) spacing] and
    /// continued as the polynomial of the end segment outside it.
    static Curve spline(double start, double spacing, std::vector<double> controls);

    void evaluate(double t, double &value, double &first, double &second) const;
    double operator()(double t) const;

private:
    enum class Kind { SINUSOIDS, SPLINE };
    Kind kind = Kind::SINUSOIDS;
    double offset = 0.0;
    double slope = 0.0;
    std::vector<Sinusoid> terms;
    double start = 0.0;
    double spacing = 1.0;
    std::vector<double> controls;
};

struct TrajectoryState {
    double time = 0.0;
    /// The IMU's position, velocity and acceleration in world coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    /// Angular velocity of the IMU in the IMU frame, rad/s.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();

    /// The filter's orientation quaternion (w, x, y, z), R(q) = world to IMU.
    Eigen::Vector4d orientation() const;
    util::SE3 imuToWorldTransform() const;
    /// Ideal gyroscope reading (rad/s, IMU frame).
    Eigen::Vector3d gyroscope() const { return angularVelocity; }
    /// Ideal accelerometer reading (m/s^2, IMU frame) under gravity (0, 0, -gravity).
    Eigen::Vector3d accelerometer(double gravity = 9.819) const;
};

class Trajectory {
public:
    /// Position curves x, y, z (metres) and angle curves yaw, pitch, roll (radians).
    Trajectory(std::array<Curve, 3> position, std::array<Curve, 3> yawPitchRoll,
               const Eigen::Matrix3d &base = Eigen::Matrix3d::Identity(), bool followHeading = false);

    TrajectoryState at(double t) const;

    /// Handheld-like motion near `centre`: slow sweeps of up to about 0.5 m and
    /// 0.8 rad of yaw, plus hand tremor up to 1.5 Hz, drawn from the seed.
    static Trajectory handheld(std::uint64_t seed, const Eigen::Vector3d &centre = Eigen::Vector3d(0, 0, 1.5));
    /// Orientation only (the same kind of sweeps), position fixed.
    static Trajectory pureRotation(std::uint64_t seed, const Eigen::Vector3d &position = Eigen::Vector3d(0, 0, 1.5));
    /// No motion at all.
    static Trajectory standstill(const Eigen::Vector3d &position = Eigen::Vector3d(0, 0, 1.5),
                                 const Eigen::Matrix3d &imuToWorld = Eigen::Matrix3d::Identity());
    /// A horizontal figure eight (x = a sin wt, y = b sin 2wt) at height `height`,
    /// the IMU's x axis along the direction of travel, with a little roll and pitch.
    static Trajectory figureEight(double a = 1.2, double b = 0.6, double period = 10.0, double height = 1.5);
    /// Random C2 spline motion around `centre` over [0, duration] with control
    /// points every `spacing` seconds (position within about 0.5 m, angles within
    /// about 0.5 rad).
    static Trajectory spline(std::uint64_t seed, double duration, double spacing = 1.0,
                             const Eigen::Vector3d &centre = Eigen::Vector3d(0, 0, 1.5));

private:
    std::array<Curve, 3> position;
    std::array<Curve, 3> angles;
    Eigen::Matrix3d base;
    bool followHeading;
};

}  // namespace synthetic

#endif
