/*
 * Scores an estimated path against reference positions in three stages. Evaluation first builds
 * two lists of equal length in which index i of both refers to the same instant, interpolating the
 * reference where needed. The fit then reduces those pairs to one heading and one shift, and the
 * same pairs are passed through it again to accumulate the errors. Nothing is kept between calls.
 */
#include "tools/trajectory_error.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace trajectory_error {

void align4Dof(const std::vector<Eigen::Vector3d> &from, const std::vector<Eigen::Vector3d> &to, double &yaw,
               Eigen::Vector3d &translation) {
    const std::size_t n = std::min(from.size(), to.size());
    Eigen::Vector3d meanFrom = Eigen::Vector3d::Zero(), meanTo = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        meanFrom += from[i];
        meanTo += to[i];
    }
    if (n > 0) {
        meanFrom /= double(n);
        meanTo /= double(n);
    }
    // Minimising sum |Rz a + t - b|^2: the optimal yaw maximises
    // sum (a_x b_x + a_y b_y) cos + (a_x b_y - a_y b_x) sin over centred pairs.
    double c = 0.0, s = 0.0;
    // Example: a = (1, 0) and b = (0, 1) give c = 0 and s = 1, so the yaw is atan2(1, 0), a
    // quarter turn.
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d a = from[i] - meanFrom, b = to[i] - meanTo;
        c += a.x() * b.x() + a.y() * b.y();
        s += a.x() * b.y() - a.y() * b.x();
    }
    // With no pairs, or no horizontal spread, both sums are 0 and atan2(0, 0) yields yaw 0,
    // leaving a pure translation.
    yaw = std::atan2(s, c);
    const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    translation = meanTo - r * meanFrom;
}

Result evaluate(const std::vector<TimedPosition> &estimate, const std::vector<TimedPosition> &truth, double maxGap) {
    Result result;
    std::vector<Eigen::Vector3d> from, to;
    for (const TimedPosition &e : estimate) {
        auto after = std::lower_bound(truth.begin(), truth.end(), e.time,
                                      [](const TimedPosition &p, double t) { return p.time < t; });
        if (after == truth.end()) continue;
        Eigen::Vector3d p;
        // An exact hit needs no earlier neighbour, so the first truth sample can match and the gap
        // limit does not apply.
        if (after->time == e.time) {
            p = after->position;
        } else {
            if (after == truth.begin()) continue;
            const TimedPosition &before = *(after - 1);
            // The small margin keeps a gap nominally equal to the limit from being refused through
            // rounding.
            if (after->time - before.time > maxGap + 1e-9) continue;
            const double u = (e.time - before.time) / (after->time - before.time);
            p = (1.0 - u) * before.position + u * after->position;
        }
        from.push_back(e.position);
        to.push_back(p);
    }
    result.matched = int(from.size());
    if (from.size() < 2) return result;
    align4Dof(from, to, result.yaw, result.translation);
    const Eigen::Matrix3d r = Eigen::AngleAxisd(result.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double sum = 0.0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const double d = (r * from[i] + result.translation - to[i]).norm();
        sum += d * d;
        if (i > 0) result.pathLength += (to[i] - to[i - 1]).norm();
    }
    result.rmse = std::sqrt(sum / double(from.size()));
    result.finalError = (r * from.back() + result.translation - to.back()).norm();
    result.finalErrorPercent = result.pathLength > 0.0 ? 100.0 * result.finalError / result.pathLength : 0.0;
    return result;
}

}  // namespace trajectory_error
