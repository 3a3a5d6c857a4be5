#include "tools/trajectory_error.hpp"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using trajectory_error::TimedPosition;

std::vector<TimedPosition> figureEight(int n, double dt) {
    std::vector<TimedPosition> out;
    for (int i = 0; i < n; ++i) {
        const double t = i * dt;
        out.push_back({t, Eigen::Vector3d(3 * std::sin(0.3 * t), 2 * std::sin(0.6 * t), 0.2 * std::cos(0.4 * t))});
    }
    return out;
}

TEST(TrajectoryError, RecoversAYawAndTranslationExactly) {
    const auto truth = figureEight(400, 0.05);
    const double yaw = 1.1;
    const Eigen::Vector3d shift(4, -2, 0.5);
    const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::vector<TimedPosition> estimate;
    for (const TimedPosition &p : truth) estimate.push_back({p.time, r.transpose() * (p.position - shift)});
    const auto result = trajectory_error::evaluate(estimate, truth);
    EXPECT_EQ(result.matched, 400);
    EXPECT_NEAR(result.yaw, yaw, 1e-12);
    EXPECT_NEAR((result.translation - shift).norm(), 0.0, 1e-12);
    EXPECT_NEAR(result.rmse, 0.0, 1e-12);
    EXPECT_GT(result.pathLength, 10.0);
}

TEST(TrajectoryError, MeasuresAKnownDrift) {
    // Truth along x at 1 m/s for 10 s; the estimate drifts linearly in z by
    // 0.1 m (z is not aligned away): final error 0.1 m of a 10 m path = 1 %.
    std::vector<TimedPosition> truth, estimate;
    for (int i = 0; i <= 100; ++i) {
        const double t = 0.1 * i;
        truth.push_back({t, Eigen::Vector3d(t, 0, 0)});
        // Estimated at other times: the truth is interpolated.
        const double te = t + 0.05;
        if (te <= 10.0) estimate.push_back({te, Eigen::Vector3d(te, 0, 0.01 * te)});
    }
    const auto result = trajectory_error::evaluate(estimate, truth);
    EXPECT_EQ(result.matched, 100);
    // The fitted translation takes the mean z offset; the end stays ~0.05 m off.
    EXPECT_NEAR(result.finalError, 0.0495, 1e-9);
    EXPECT_NEAR(result.pathLength, 9.9, 1e-9);
    EXPECT_NEAR(result.finalErrorPercent, 0.5, 1e-9);
    EXPECT_NEAR(result.rmse, 0.0495 / std::sqrt(3.0), 1e-3);
}

TEST(TrajectoryError, SkipsSamplesOutsideTheTruthAndAcrossGaps) {
    std::vector<TimedPosition> truth{{0.0, {0, 0, 0}}, {1.0, {1, 0, 0}}, {5.0, {5, 0, 0}}};
    std::vector<TimedPosition> estimate{{-1.0, {}}, {0.5, {0.5, 0, 0}}, {1.0, {1, 0, 0}}, {3.0, {3, 0, 0}}, {6.0, {}}};
    const auto result = trajectory_error::evaluate(estimate, truth, 1.5);
    EXPECT_EQ(result.matched, 2);
    EXPECT_EQ(trajectory_error::evaluate({}, truth).matched, 0);
}

}  // namespace
