/*
 * Finds the tracks that agree with one pure camera rotation by working on viewing rays instead of
 * pixels. estimate converts both pixel lists to rays, tries rotations from random pairs, refits
 * the best one on its inliers and derives the final flags from that refit; fitRotation does the
 * fitting at each stage. The ray and index lists are members reused from call to call, so one
 * object can run only one estimate at a time.
 */
#include "tracker/rot_ransac.hpp"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"

namespace tracker {
namespace {

class RotRansacImpl final : public RotRansac {
public:
    // The angle becomes a cosine once, so the inlier test needs no inverse trigonometry. A
    // threshold of 0.1 degrees gives about 0.9999985.
    explicit RotRansacImpl(const odometry::Parameters &parameters)
        : cosineThreshold(std::cos(static_cast<float>(double(parameters.tracker.rotRansacAngleThreshold) *
                                                      3.141592653589793 / 180.0))),
          iterations(parameters.tracker.rotRansacIterations) {}

    // `current` must have at least as many points as `previous`, whose size sets n. Entries of
    // `flags` beyond n are left as they were.
    void estimate(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
                  const Camera &previousCamera, const Camera &currentCamera, std::vector<std::int32_t> &flags,
                  std::size_t &inlierCount, std::mt19937 &engine) override {
        const std::size_t n = previous.size();
        if (flags.size() < n) flags.resize(n);
        previousRays.resize(n);
        currentRays.resize(n);
        usable.clear();
        for (std::size_t i = 0; i < n; ++i) {
            Eigen::Vector3d r1, r2;
            const bool ok = previousCamera.pixelToRay(Eigen::Vector2d(previous[i].x, previous[i].y), r1) &&
                            currentCamera.pixelToRay(Eigen::Vector2d(current[i].x, current[i].y), r2) &&
                            r1.allFinite() && r2.allFinite();
            if (ok) {
                previousRays[i] = r1.cast<float>();
                currentRays[i] = r2.cast<float>();
                usable.push_back(i);
            } else {
                // Zero rays keep both lists indexed by track number, so the indices in `usable`
                // can address rays and flags alike.
                previousRays[i].setZero();
                currentRays[i].setZero();
            }
        }
        inlierCount = 0;
        const std::size_t m = usable.size();
        // A single ray pair leaves the turn about that ray undetermined, so at least two are
        // needed.
        if (m < 2) {
            for (std::size_t i = 0; i < n; ++i) flags[i] = OUTLIER;
            return;
        }

        // Fallback when no iteration yields a better pair, for example when `iterations` is 0.
        bestSample[0] = usable[0];
        bestSample[1] = usable[1];
        std::size_t bestCount = 0;
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            sample[0] = usable[engine() % m];
            sample[1] = usable[engine() % m];
            // Drawing the same track twice cannot fix a rotation; the attempt still uses up an
            // iteration and two engine outputs.
            if (sample[0] == sample[1]) continue;
            const Eigen::Matrix3f R = fitRotation(previousRays, currentRays, sample, 2);
            const std::size_t count = countInliers(R, bestCount);
            if (count > bestCount) {
                bestCount = count;
                bestSample[0] = sample[0];
                bestSample[1] = sample[1];
            }
            // No other pair can beat a rotation that every usable track agrees with.
            if (count == m) break;
        }

        Eigen::Matrix3f R = fitRotation(previousRays, currentRays, bestSample, 2);
        inliers.clear();
        for (std::size_t i : usable) {
            if (isInlier(R, i)) inliers.push_back(i);
        }
        // With fewer than two inliers the rotation of the sampled pair is kept.
        if (inliers.size() >= 2) R = fitRotation(previousRays, currentRays, inliers.data(), inliers.size());

        for (std::size_t i = 0; i < n; ++i) flags[i] = OUTLIER;
        // Tested again because the refit moved R: a track may enter or leave the inlier set found
        // above.
        for (std::size_t i : usable) {
            if (isInlier(R, i)) {
                flags[i] = TRACKED;
                ++inlierCount;
            }
        }
    }

private:
    bool isInlier(const Eigen::Matrix3f &R, std::size_t i) const {
        // The dot product is the cosine of the angle only for rays of unit length. A larger cosine
        // means a smaller angle, hence >=.
        return (R * previousRays[i]).dot(currentRays[i]) >= cosineThreshold;
    }

    // The inlier count of R when it exceeds `toBeat`; otherwise some count not
    // above `toBeat` (counting stops once too many rays missed).
    std::size_t countInliers(const Eigen::Matrix3f &R, std::size_t toBeat) const {
        // At least 1, because the search stops once the best count reaches all usable tracks. With
        // 60 usable and 45 to beat, the 15th miss leaves 45 at most, which is no improvement, so
        // counting ends there.
        const std::size_t allowedMisses = usable.size() - toBeat;
        std::size_t misses = 0;
        for (std::size_t i : usable) {
            if (isInlier(R, i)) continue;
            if (++misses == allowedMisses) return 0;
        }
        return usable.size() - misses;
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    std::vector<Eigen::Vector3f> previousRays;
    std::vector<Eigen::Vector3f> currentRays;
    std::vector<std::size_t> usable;
    std::vector<std::size_t> inliers;
    std::size_t sample[2] = {0, 1};
    std::size_t bestSample[2] = {0, 1};
};

}  // namespace

// Solves the fit in closed form from the singular value decomposition of the summed outer
// products; V times U transposed is the best orthogonal matrix.
Eigen::Matrix3f RotRansac::fitRotation(const std::vector<Eigen::Vector3f> &rays1,
                                       const std::vector<Eigen::Vector3f> &rays2, const std::size_t *indices,
                                       std::size_t count) {
    Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
    for (std::size_t k = 0; k < count; ++k) H += rays1[indices[k]] * rays2[indices[k]].transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f R = svd.matrixV() * svd.matrixU().transpose();
    // A negative determinant means a reflection. Negating the direction of the smallest singular
    // value, which Eigen sorts last, restores a rotation at the least cost. Two rays give H a rank
    // of at most 2, so that direction's sign is arbitrary and this case is an ordinary one.
    if (R.determinant() < 0.0f) {
        const Eigen::Vector3f flip(1.0f, 1.0f, -1.0f);
        R = svd.matrixV() * flip.asDiagonal() * svd.matrixU().transpose();
    }
    return R;
}

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

}  // namespace tracker
