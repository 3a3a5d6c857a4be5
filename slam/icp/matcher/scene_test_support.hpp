#ifndef LUMORIX_SLAM_ICP_MATCHER_SCENE_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_ICP_MATCHER_SCENE_TEST_SUPPORT_HPP

// Synthetic scenes for the registration tests: points sampled on planes with
// their exact normals.

#include <random>

#include <Eigen/Geometry>

#include "slam/icp/matcher/data_points.hpp"

namespace pm {
namespace test {

struct Plane {
    Eigen::Vector3f origin, u, v, normal;  // u, v span the rectangle
};

/// `count` points spread over the planes in proportion to their areas, with
/// Gaussian noise of `noise` metres along the normal.
inline DataPoints samplePlanes(const std::vector<Plane> &planes, int count, unsigned seed, float noise = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> areas;
    for (const Plane &p : planes) areas.push_back(p.u.cross(p.v).norm());
    DataPoints out(static_cast<std::size_t>(count));
    out.normals.resize(3, count);
    std::discrete_distribution<int> pick(areas.begin(), areas.end());
    for (int i = 0; i < count; ++i) {
        const Plane &p = planes[std::size_t(pick(rng))];
        // One draw per statement, in the order these samples have always been
        // drawn in, so that every compiler samples the same points.
        const float offset = noise * gauss(rng);
        const float alongV = unit(rng), alongU = unit(rng);
        const Eigen::Vector3f x = p.origin + alongU * p.u + alongV * p.v + offset * p.normal;
        out.features.col(i).head<3>() = x;
        out.normals.col(i) = p.normal;
    }
    return out;
}

/// The inside of a box room with a table-like box in it; normals face the
/// room's inside (and the box's outside).
inline std::vector<Plane> roomPlanes() {
    const Eigen::Vector3f lo(-2.0f, -1.5f, 0.0f), hi(2.5f, 2.0f, 2.6f);
    const Eigen::Vector3f ex = Eigen::Vector3f::UnitX(), ey = Eigen::Vector3f::UnitY(), ez = Eigen::Vector3f::UnitZ();
    const Eigen::Vector3f size = hi - lo;
    std::vector<Plane> planes = {
        {lo, size.x() * ex, size.y() * ey, ez},                                          // floor
        {Eigen::Vector3f(lo.x(), lo.y(), hi.z()), size.x() * ex, size.y() * ey, -ez},    // ceiling
        {lo, size.y() * ey, size.z() * ez, ex},                                          // wall x-
        {Eigen::Vector3f(hi.x(), lo.y(), lo.z()), size.y() * ey, size.z() * ez, -ex},    // wall x+
        {lo, size.x() * ex, size.z() * ez, ey},                                          // wall y-
        {Eigen::Vector3f(lo.x(), hi.y(), lo.z()), size.x() * ex, size.z() * ez, -ey},    // wall y+
    };
    // A box of 0.8 x 0.6 x 0.7 m standing off-centre.
    const Eigen::Vector3f b0(0.6f, -0.4f, 0.0f), b(0.8f, 0.6f, 0.7f);
    planes.push_back({Eigen::Vector3f(b0.x(), b0.y(), b.z()), b.x() * ex, b.y() * ey, ez});
    planes.push_back({b0, b.y() * ey, b.z() * ez, -ex});
    planes.push_back({Eigen::Vector3f(b0.x() + b.x(), b0.y(), 0.0f), b.y() * ey, b.z() * ez, ex});
    planes.push_back({b0, b.x() * ex, b.z() * ez, -ey});
    planes.push_back({Eigen::Vector3f(b0.x(), b0.y() + b.y(), 0.0f), b.x() * ex, b.z() * ez, ey});
    return planes;
}

/// Two parallel walls 2 m apart along x, 20 m long.
inline std::vector<Plane> corridorPlanes() {
    const Eigen::Vector3f ex = Eigen::Vector3f::UnitX(), ez = Eigen::Vector3f::UnitZ(),
                          ey = Eigen::Vector3f::UnitY();
    return {{Eigen::Vector3f(-10.0f, -1.0f, 0.0f), 20.0f * ex, 2.5f * ez, ey},
            {Eigen::Vector3f(-10.0f, 1.0f, 0.0f), 20.0f * ex, 2.5f * ez, -ey}};
}

inline Eigen::Matrix4f makeTransform(const Eigen::Vector3f &axisAngle, const Eigen::Vector3f &translation) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    const float angle = axisAngle.norm();
    if (angle > 0.0f) m.topLeftCorner<3, 3>() = Eigen::AngleAxisf(angle, axisAngle / angle).toRotationMatrix();
    m.block<3, 1>(0, 3) = translation;
    return m;
}

inline DataPoints moved(const DataPoints &in, const Eigen::Matrix4f &m) {
    DataPoints out = in;
    out.features.topRows<3>() = (m.topLeftCorner<3, 3>() * in.features.topRows<3>()).colwise() + m.block<3, 1>(0, 3);
    if (in.hasNormals()) out.normals = m.topLeftCorner<3, 3>() * in.normals;
    return out;
}

/// Rotation angle (radians) and translation norm of a * b^-1.
inline std::pair<double, double> difference(const Eigen::Matrix4f &a, const Eigen::Matrix4f &b) {
    const Eigen::Matrix4d d = a.cast<double>() * b.cast<double>().inverse();
    const Eigen::AngleAxisd aa(Eigen::Matrix3d(d.topLeftCorner<3, 3>()));
    return {std::abs(aa.angle()), d.block<3, 1>(0, 3).norm()};
}

}  // namespace test
}  // namespace pm

#endif
