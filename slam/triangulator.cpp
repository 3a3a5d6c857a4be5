/*
 * Turns pairs of matching key points from two views into 3D map points. triangulateRayPair does
 * the geometry alone; TriangulatorImpl lifts pixels to rays, calls it, and gates the result by
 * projection and by error on the normalised image plane. An accepted match goes through
 * createMapPoint straight away, so the map grows before duplicates are pruned from the match list.
 * The key frame's pose must be set beforehand, because new points are placed in the map through
 * it. Ids come from a counter the caller owns.
 */
#include "slam/triangulator.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include <absl/container/flat_hash_set.h>

#include "slam/camera.hpp"
#include "slam/map.hpp"
#include "slam/map_records.hpp"
#include "slam/scratch.hpp"

namespace slam {

// Crossing lambdaA * a = t + lambdaB * rb with rb, and then with a, removes one unknown each time,
// which gives the two depths as ratios of cross-product lengths. `point` is written only on
// success, so the caller's old value survives a refusal.
bool triangulateRayPair(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
                        Eigen::Vector3d &point, double minDistance, double maxDistance) {
    const Eigen::Matrix3d R = bToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
    const Eigen::Vector3d rb = R * b;
    // For unit rays this is the sine of the angle between them. A NaN in either ray also ends at
    // the test below, because its comparison is negated.
    const double denominator = rb.cross(a).norm();
    // Parallel rays meet nowhere (or everywhere); either way there is no point.
    if (!(denominator > 0.0)) return false;
    const double lambdaA = rb.cross(t).norm() / denominator;
    const double lambdaB = t.cross(a).norm() / denominator;
    if (!std::isfinite(lambdaA) || !std::isfinite(lambdaB)) return false;

    // The depths are lengths and have lost their signs. Comparing the distance between the two ray
    // points for the four sign choices shows whether positive depths fit best; if flipping one
    // brings the points closer, that ray meets the point behind its camera.
    const auto gap = [&](double sa, double sb) {
        return (sa * lambdaA * a - (t + sb * lambdaB * rb)).squaredNorm();
    };
    const double front = gap(1.0, 1.0);
    const double other = std::min({gap(1.0, -1.0), gap(-1.0, 1.0), gap(-1.0, -1.0)});
    if (front > other) return false;

    const double sum = lambdaA + lambdaB;
    // Coinciding camera centres give t = 0 and two zero depths; stopping here avoids 0 / 0 in the
    // weight.
    if (!(sum > 0.0)) return false;
    // B's point is weighted by A's share of the depths: with depths 1 and 3, w is 0.25, so the
    // result is three quarters A's point and one quarter B's.
    const double w = lambdaA / sum;
    const Eigen::Vector3d x = (1.0 - w) * (lambdaA * a) + w * (t + lambdaB * rb);
    if (!x.allFinite()) return false;
    // Compared as distances, not squares, so a point exactly at either bound
    // is classified as the bound says.
    const double distance = x.norm();
    if (!(distance > minDistance && distance <= maxDistance)) return false;
    point = x;
    return true;
}

namespace {

/// Unit ray of an image pixel through the camera's model; false when either
/// conversion refuses.
bool pixelRay(const Camera::Model &model, const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint,
              Eigen::Vector3d &ray) {
    return model.imageToModel(pixel, &modelPoint) && model.pixelToRay(modelPoint, &ray);
}

/// Whether a camera-frame point projects to an image pixel.
bool projectsToImage(const Camera::Model &model, const Eigen::Vector3d &point) {
    Eigen::Vector2f modelPoint, pixel;
    return model.projectToPixel(point, &modelPoint) && model.modelToImage(modelPoint, &pixel);
}

class TriangulatorImpl final : public Triangulator {
public:
    TriangulatorImpl(int &nextMapPointId, const odometry::Parameters &parameters)
        : parameters(parameters), nextMapPointId(nextMapPointId) {}

    std::size_t triangulateKeyFrame(Map &map, const Camera &camera0, float focalLength,
                                    std::vector<cv::DMatch> &matches,
                                    const std::vector<MultiLevelKeyPoint> &previousKeyPoints,
                                    const std::vector<MultiLevelKeyPoint> &currentKeyPoints,
                                    const util::SE3 &relativePose, KeyFrame &keyFrame) override {
        const Camera::Model &model = *camera0.model;
        // relativePose links key frame coordinates; wrapping it in camera 0's pose makes it
        // previous camera to current camera. The current view is therefore frame A of the ray
        // solver, and x comes out in current camera coordinates.
        const Eigen::Matrix4d rel = (camera0.pose * relativePose * camera0.pose.inverse()).matrix();
        const util::SE3 relInverse = util::SE3::fromMatrix(rel).inverse();
        const double maxError2 = parameters.slam.triangulationMaxError * parameters.slam.triangulationMaxError;
        std::size_t accepted = 0;
        for (const cv::DMatch &match : matches) {
            if (match.queryIdx < 0 || std::size_t(match.queryIdx) >= currentKeyPoints.size() ||
                match.trainIdx < 0 || std::size_t(match.trainIdx) >= previousKeyPoints.size())
                continue;
            const MultiLevelKeyPoint &kc = currentKeyPoints[std::size_t(match.queryIdx)];
            const MultiLevelKeyPoint &kp = previousKeyPoints[std::size_t(match.trainIdx)];
            Eigen::Vector2f modelC, modelP;
            Eigen::Vector3d rc, rp, x;
            if (!pixelRay(model, kc.position, modelC, rc) || !pixelRay(model, kp.position, modelP, rp)) continue;
            if (!triangulateRayPair(rc, rp, rel, x, 0.0, 1e100)) continue;
            const Eigen::Vector3d xp = relInverse * x;
            if (!projectsToImage(model, x) || !projectsToImage(model, xp)) continue;
            // The worse view decides. These are squared distances after division by z, not pixels:
            // a triangulationMaxError of 0.01 lets e reach 0.0001.
            const double e = std::max((rp.head<2>() / rp.z() - xp.head<2>() / xp.z()).squaredNorm(),
                                      (rc.head<2>() / rc.z() - x.head<2>() / x.z()).squaredNorm());
            if (!(e <= maxError2)) continue;

            MapPointObservation &observation = createMapPoint(map, camera0, focalLength, x, kc, keyFrame);
            observation.depth = float(x.norm());
            observation.isStereo = false;
            observation.keyPoints.push_back({camera0.id, modelC});
            cv::DMatch kept = match;
            kept.distance = float(e);
            // Compacting in place works because `accepted` never runs ahead of the match being
            // read.
            matches[accepted++] = kept;
        }
        matches.resize(accepted);
        // Pruning below keeps the first match it meets for a key point, so the order decides the
        // winner; a stable sort lets equal errors keep their input order.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        // The sets are members, so indices left from an earlier call would wrongly reject matches
        // of this one.
        emptyKeepingCapacity(usedCurrent);
        emptyKeepingCapacity(usedPrevious);
        std::size_t unique = 0;
        for (const cv::DMatch &match : matches) {
            if (usedPrevious.count(match.trainIdx) || usedCurrent.count(match.queryIdx)) continue;
            usedPrevious.insert(match.trainIdx);
            usedCurrent.insert(match.queryIdx);
            matches[unique++] = match;
        }
        matches.resize(unique);
        // Counts the points created, which can exceed matches.size(): a match dropped as a
        // duplicate has already added its map point.
        return accepted;
    }

private:
    /// A new map point at camera-0 point `x` of the key frame with the key
    /// point's descriptors; returns the key frame's (empty) observation of it.
    MapPointObservation &createMapPoint(Map &map, const Camera &camera0, float focalLength, const Eigen::Vector3d &x,
                                        const MultiLevelKeyPoint &keyPoint, const KeyFrame &keyFrame) {
        const int id = nextMapPointId++;
        // Compared by address, so `keyFrame` must be the map's own object; a copy of the pending
        // key frame would get stored points instead of pending ones.
        const bool pending = map.pendingKeyFrame() == &keyFrame;
        MapPoint &point = pending ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        const util::SE3 cameraToMap = keyFrame.pose * camera0.pose.inverse();
        point.position = cameraToMap * x;
        const Eigen::Vector3d toPoint = point.position - cameraToMap.translation;
        const double distance = toPoint.norm();
        // A point at the camera centre keeps a zero direction instead of dividing by zero.
        const Eigen::Vector3d direction = distance > 0.0 ? Eigen::Vector3d(toPoint / distance) : toPoint;
        const double depth = x.norm();
        for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
            DescriptorObservationImpl<32> descriptor;
            for (int i = 0; i < 3; ++i) descriptor.direction[i] = float(direction[i]);
            descriptor.scale = 0.0f;
            // Distance along the ray scaled by the pyramid level and focal length: with factor
            // 1.2, level 2, depth 2 and focal length 400 it is log(1.44 * 2 / 400), about -4.93.
            descriptor.logScaledDistance = float(
                std::log(std::pow(double(parameters.slam.orbScaleFactor), level.level) * depth / focalLength));
            std::copy(level.descriptor.begin(), level.descriptor.end(), descriptor.bytes);
            map.addDescriptor(id, descriptor, 32);
        }
        return map.addObservation(keyFrame.id, id);
    }

    const odometry::Parameters &parameters;
    // A reference, so ids continue across calls and across other users of the same counter.
    int &nextMapPointId;
    absl::flat_hash_set<int> usedCurrent;
    absl::flat_hash_set<int> usedPrevious;
};

}  // namespace

std::unique_ptr<Triangulator> Triangulator::create(int &nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters);
}

}  // namespace slam
