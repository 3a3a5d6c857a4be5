#ifndef LUMORIX_UTIL_EXT_TEST_SUPPORT_HPP
#define LUMORIX_UTIL_EXT_TEST_SUPPORT_HPP

// Scenes shared by the pose-finding tests and benchmarks (test code only).

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "theia/types.hpp"

namespace util_test {

/// A stereo camera looking at points with known truth: `R`, `t` map world to
/// camera points; `cameraPoints` are the stereo-triangulated points in the
/// camera frame; `inlier[i]` tells whether correspondence i is true.
struct StereoPoseScene {
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<bool> inlier;

    Eigen::Matrix4d pose() const {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = R;
        m.topRightCorner<3, 1>() = t;
        return m;
    }
    Eigen::Vector3d centre() const { return -R.transpose() * t; }
};

/// A stereo camera within 0.5 m of the world origin, rotated by up to
/// `maxAngle` radians, looking at `n` points 3..8 m away (about 5 m) inside a
/// normalized field of view of +-0.6 x +-0.45. Features carry `pixelNoise`
/// pixels of noise (f = 500 px), camera points `stereoNoise` metres.
/// round(outlierRatio n) outliers, interleaved with the inliers, get a feature
/// and stereo point of some other direction.
inline StereoPoseScene makeStereoPoseScene(std::mt19937 &rng, int n, double outlierRatio, double pixelNoise,
                                           double stereoNoise, double maxAngle = 0.5) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> gauss(0, 1);
    // Vector components are drawn last to first, in a fixed order, so that
    // every compiler builds the same scene from a seed.
    const auto drawVector = [&rng](auto &distribution) {
        const double z = distribution(rng), y = distribution(rng);
        return Eigen::Vector3d(distribution(rng), y, z);
    };
    StereoPoseScene s;
    const Eigen::Vector3d axis = drawVector(u);
    s.R = Eigen::AngleAxisd(maxAngle * u(rng), axis.normalized()).toRotationMatrix();
    const Eigen::Vector3d centre = 0.5 * drawVector(u);
    s.t = -s.R * centre;
    const int outliers = static_cast<int>(std::lround(outlierRatio * n));
    for (int i = 0; i < n; ++i) {
        const double z = 5.5 + 2.5 * u(rng);
        const double y = u(rng);
        Eigen::Vector3d camera(0.6 * u(rng) * z, 0.45 * y * z, z);
        theia::FeatureCorrespondence2D3D c;
        c.worldPoint = s.R.transpose() * (camera - s.t);
        const bool isOutlier = i < outliers;  // interleaved by the shuffle below
        if (isOutlier) {
            const double z2 = 5.5 + 2.5 * u(rng);
            const double y2 = u(rng);
            camera = Eigen::Vector3d(0.6 * u(rng) * z2, 0.45 * y2 * z2, z2);
        }
        const double noiseY = gauss(rng);
        c.feature = camera.hnormalized() + pixelNoise / 500.0 * Eigen::Vector2d(gauss(rng), noiseY);
        s.correspondences.push_back(c);
        s.cameraPoints.push_back(camera + stereoNoise * drawVector(gauss));
        s.inlier.push_back(!isOutlier);
    }
    // Interleave outliers and inliers (deterministic Fisher-Yates from the back).
    for (int i = n - 1; i > 0; --i) {
        const int j = static_cast<int>(rng() % static_cast<unsigned>(i + 1));
        std::swap(s.correspondences[i], s.correspondences[j]);
        std::swap(s.cameraPoints[i], s.cameraPoints[j]);
        const bool tmp = s.inlier[i];
        s.inlier[i] = s.inlier[j];
        s.inlier[j] = tmp;
    }
    return s;
}

}  // namespace util_test

#endif
