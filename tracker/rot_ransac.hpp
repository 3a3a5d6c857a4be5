#ifndef LUMORIX_TRACKER_ROT_RANSAC_HPP
#define LUMORIX_TRACKER_ROT_RANSAC_HPP

// Rotation-only RANSAC: are the tracks of one camera between two frame sets
// explained by a pure rotation of the camera?

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "tracker/records/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

class RotRansac {
public:
    /// Reads `rotRansacAngleThreshold` (degrees) and `rotRansacIterations`.
    static std::unique_ptr<RotRansac> build(const odometry::Parameters &parameters);

    /// Samples pairs of tracks (two consecutive outputs of `engine`, each taken
    /// modulo the number of usable tracks), keeps the rotation of the pair with
    /// the most inliers, refits it on those inliers and flags every track:
    /// 1 inlier, 4 outlier. A track is an inlier of R when the angle between R
    /// times its previous ray and its current ray is at most the threshold.
    /// Tracks whose pixel has no ray in either camera are flagged 4 and take no
    /// part in sampling or fitting; with fewer than 2 usable tracks every track
    /// is flagged 4 and the count is 0. `flags` is resized to n when shorter.
    virtual void estimate(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
                          const Camera &previousCamera, const Camera &currentCamera, std::vector<std::int32_t> &flags,
                          std::size_t &inlierCount, std::mt19937 &engine) = 0;

    /// The proper rotation R minimising the sum of |R r1 - r2|² over `indices`.
    static Eigen::Matrix3f fitRotation(const std::vector<Eigen::Vector3f> &rays1,
                                       const std::vector<Eigen::Vector3f> &rays2, const std::size_t *indices,
                                       std::size_t count);

    virtual ~RotRansac() = default;
};

}  // namespace tracker

#endif
