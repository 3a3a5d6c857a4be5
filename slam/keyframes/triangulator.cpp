/*
 * Turns key points into new map points by intersecting viewing rays from two cameras or two key
 * frames, or by reading a depth image. Both triangulation methods follow the same path: pixel to
 * unit ray, then a point in camera-0 coordinates of the new key frame, then a gate, then
 * createMapPoint, which draws an id and stores position, descriptors and an observation that the
 * caller fills in. The caller's key points or matches are compacted in place as candidates are
 * accepted. The working lists are members that each call resets before use, so two calls on one
 * object must not overlap.
 */
#include "slam/keyframes/triangulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/scratch.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/records/feature.hpp"

namespace slam {

// Solves sa * a = t + sb * rb for the two depths. Crossing with rb removes sb and crossing with a
// removes sa, so each depth is a ratio of cross-product lengths. Lengths lose the sign, which is
// why the four sign choices are compared afterwards. `point` is written only on success.
bool triangulateRayPair(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
                        Eigen::Vector3d &point, double minDistance, double maxDistance) {
    const Eigen::Matrix3d R = bToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
    const Eigen::Vector3d rb = R * b;
    const double denominator = rb.cross(a).norm();
    // Parallel rays meet nowhere (or everywhere); either way there is no point.
    // The sine of the angle between the rays carries rounding of a few units
    // of the last place (R·b, then the cross product, each contracted into
    // fused multiply-adds or not by the compiler), so two parallel rays give
    // a sine of about 1e-16 rather than zero, and a point 1e15 baselines
    // away. Below 32 epsilons (7e-15 rad: a baseline of 1 m seen from
    // 1.4e14 m) the rays count as parallel.
    const double parallel = 32.0 * std::numeric_limits<double>::epsilon() * rb.norm() * a.norm();
    // The negated comparison also catches NaN: a ray with a NaN component makes the comparison
    // false and is rejected here.
    if (!(denominator > parallel)) return false;
    const double lambdaA = rb.cross(t).norm() / denominator;
    const double lambdaB = t.cross(a).norm() / denominator;
    if (!std::isfinite(lambdaA) || !std::isfinite(lambdaB)) return false;

    // Squared distance between the two ray points when each depth is given a sign.
    const auto gap = [&](double sa, double sb) {
        return (sa * lambdaA * a - (t + sb * lambdaB * rb)).squaredNorm();
    };
    const double front = gap(1.0, 1.0);
    const double other = std::min({gap(1.0, -1.0), gap(-1.0, 1.0), gap(-1.0, -1.0)});
    // The right signs bring the two points closest. For a target behind camera B, gap(1, -1) is
    // the smallest and the pair is rejected. A tie passes this test.
    if (front > other) return false;

    // With coinciding centres t is zero and so are both depths; the weight below would be 0/0.
    const double sum = lambdaA + lambdaB;
    if (!(sum > 0.0)) return false;
    // Depths 1 and 3 give w = 0.25: three quarters of the point on ray a and one quarter of the
    // point on ray b.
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

// Serves both triangulation modes. It keeps references to the parameters and the id counter and
// owns the flow tracker, the pyramid factory and the working lists.
class TriangulatorImpl final : public Triangulator {
public:
    // The rectangle is copied, so `overlap` may point to a local variable of the caller; null
    // means that no rectangle is known.
    TriangulatorImpl(int &nextMapPointId, const odometry::Parameters &parameters, const StereoOverlap *overlap)
        : parameters(parameters),
          nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(tracker::OpticalFlow::build(parameters.tracker)),
          hasOverlap(overlap != nullptr) {
        if (overlap) stereoOverlap = *overlap;
    }

    std::size_t triangulateMatches(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0,
                                   const Camera &camera1, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
                                   std::vector<MultiLevelKeyPoint> &nonStereoKeyPoints,
                                   std::vector<int> &newMapPointIds, KeyFrame &keyFrame) override {
        const Camera::Model &model0 = *camera0.model;
        const Camera::Model &model1 = *camera1.model;
        // Maps camera-0 coordinates into camera 1. Its inverse is the bToA of triangulateRayPair,
        // with camera 0 as frame A.
        const util::SE3 rel = camera1.pose * camera0.pose.inverse();
        const Eigen::Matrix4d oneToZero = rel.inverse().matrix();
        // Asking for a second key point forces the stereo path even when there is a depth image,
        // because a depth reading yields no pixel in camera 1.
        const bool depthMode = frameSetHasDepth(frameSet, frames) && !parameters.slam.stereoSecondKeyPoint;
        const double minDistance = parameters.odometry.triangulationMinDistance;
        const double maxDistance = parameters.odometry.triangulationMaxDistance;
        const double maxError2 = parameters.slam.triangulationMaxError * parameters.slam.triangulationMaxError;

        nonStereoKeyPoints.clear();
        newMapPointIds.clear();
        // points0, flowStatus and pointKeyPoint grow together, one entry per candidate. points1
        // gets an entry for each candidate when matches are predicted and otherwise stays empty
        // until the flow or the depth branch fills it.
        points0.clear();
        points1.clear();
        flowStatus.clear();
        pointKeyPoint.clear();
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            const Eigen::Vector2f &p = keyPoints[k].position;
            if (parameters.slam.matchNonStereoOverlap && !depthMode && hasOverlap && !stereoOverlap.contains(p)) {
                nonStereoKeyPoints.push_back(keyPoints[k]);
                continue;
            }
            if (!depthMode && parameters.slam.predictStereoMatch) {
                Eigen::Vector2f modelPoint, predictedModel, predicted;
                Eigen::Vector3d ray;
                // A key point whose prediction fails is skipped before anything is appended, which
                // keeps the lists aligned. It does not go to nonStereoKeyPoints either, so the
                // final resize drops it.
                if (!pixelRay(model0, p, modelPoint, ray)) continue;
                // The ray has unit length, so predictionDepth is a distance along the ray and not
                // a z coordinate.
                const Eigen::Vector3d x1 = rel * (ray * parameters.tracker.predictionDepth);
                if (!model1.projectToPixel(x1, &predictedModel) || !model1.modelToImage(predictedModel, &predicted))
                    continue;
                points1.emplace_back(predicted.x(), predicted.y());
            }
            points0.emplace_back(p.x(), p.y());
            // No flow runs in depth mode, so the status set here is the one that the loop below
            // compares with TRACKED.
            flowStatus.push_back(depthMode ? 1 : 0);
            pointKeyPoint.push_back(k);
        }

        std::shared_ptr<tracker::DepthFrame> depth;
        if (depthMode) {
            depth = frameSetDepthSource(frameSet, frames);
            points1 = points0;
        } else if (!points0.empty()) {
            // Without both images the zero statuses make the loop below skip each candidate, and
            // points1, which may still be empty, is not read.
            if (!stereoPyramids(frameSet)) {
                flowStatus.assign(points0.size(), 0);
            } else {
                // The flag tells the tracker that points1 already holds predicted start positions;
                // it is true only if the prediction above filled the list.
                opticalFlow->flow(*pyramid0, *pyramid1, points0, points1, flowStatus, !points1.empty(), 0);
            }
            // Dropping the shared pointers keeps this object from holding the image pyramids
            // between calls.
            pyramid0.reset();
            pyramid1.reset();
        }

        std::size_t accepted = 0;
        for (std::size_t i = 0; i < points0.size(); ++i) {
            if (flowStatus[i] != tracker::TRACKED) continue;
            const Eigen::Vector2f p0(points0[i].x, points0[i].y);
            Eigen::Vector2f kp0, kp1;
            Eigen::Vector3d r0, r1, x;
            if (!pixelRay(model0, p0, kp0, r0)) continue;
            if (depthMode) {
                // The depth is used as a distance along the unit ray, so d * r0 is the point
                // itself and the distance bounds apply to d directly. NaN fails the test.
                const double d = depth->getDepth(p0);
                if (!(d > minDistance && d <= maxDistance)) continue;
                x = d * r0;
            } else {
                const Eigen::Vector2f p1(points1[i].x, points1[i].y);
                if (!pixelRay(model1, p1, kp1, r1)) continue;
                if (!triangulateRayPair(r0, r1, oneToZero, x, minDistance, maxDistance)) continue;
                const Eigen::Vector3d x1 = rel * x;
                // Squared chord between the direction to the point and the observed ray. For small
                // angles it is close to the squared angle: 0.01 rad gives about 1e-4.
                const double e0 = (x / x.norm() - r0).squaredNorm();
                const double e1 = (x1 / x1.norm() - r1).squaredNorm();
                if (!(std::max(e0, e1) <= maxError2)) continue;
            }
            MultiLevelKeyPoint &keyPoint = keyPoints[pointKeyPoint[i]];
            // Has to run before the move below, because it copies the descriptors out of keyPoint.
            MapPointObservation &observation = createMapPoint(map, camera0, focalLength, x, keyPoint, keyFrame);
            observation.depth = float(x.norm());
            observation.keyPoints.push_back({camera0.id, kp0});
            const bool secondKeyPoint = !depthMode && parameters.slam.stereoSecondKeyPoint;
            observation.isStereo = !secondKeyPoint;
            if (secondKeyPoint) observation.keyPoints.push_back({camera1.id, kp1});
            newMapPointIds.push_back(observation.mapPointId);
            // Closes the gaps left by rejected key points. Survivors 0, 2 and 5 end up at 0, 1 and
            // 2. pointKeyPoint ascends, so the target is never past the source, and the test
            // avoids moving an element onto itself.
            if (pointKeyPoint[i] != accepted) keyPoints[accepted] = std::move(keyPoint);
            ++accepted;
        }
        keyPoints.resize(accepted);
        return accepted;
    }

    cv::Mat debugImage(const cv::Mat &image) const override { return image.clone(); }

    std::size_t triangulateKeyFrame(Map &map, const Camera &camera0, float focalLength,
                                    std::vector<cv::DMatch> &matches,
                                    const std::vector<MultiLevelKeyPoint> &previousKeyPoints,
                                    const std::vector<MultiLevelKeyPoint> &currentKeyPoints,
                                    const util::SE3 &relativePose, KeyFrame &keyFrame) override {
        const Camera::Model &model = *camera0.model;
        // Goes from the previous camera through both key frames' body coordinates to the current
        // camera, so the current view is frame A and the results are in its camera coordinates.
        const Eigen::Matrix4d rel = (camera0.pose * relativePose * camera0.pose.inverse()).matrix();
        const util::SE3 relInverse = util::SE3::fromMatrix(rel).inverse();
        const double maxError2 = parameters.slam.triangulationMaxError * parameters.slam.triangulationMaxError;
        std::size_t accepted = 0;
        for (const cv::DMatch &match : matches) {
            // Matches with an index outside either list are dropped rather than read.
            if (match.queryIdx < 0 || std::size_t(match.queryIdx) >= currentKeyPoints.size() ||
                match.trainIdx < 0 || std::size_t(match.trainIdx) >= previousKeyPoints.size())
                continue;
            const MultiLevelKeyPoint &kc = currentKeyPoints[std::size_t(match.queryIdx)];
            const MultiLevelKeyPoint &kp = previousKeyPoints[std::size_t(match.trainIdx)];
            Eigen::Vector2f modelC, modelP;
            Eigen::Vector3d rc, rp, x;
            if (!pixelRay(model, kc.position, modelC, rc) || !pixelRay(model, kp.position, modelP, rp)) continue;
            // The bounds are wide open here: 0 excludes only a point at the camera centre, and
            // 1e100 is no practical limit.
            if (!triangulateRayPair(rc, rp, rel, x, 0.0, 1e100)) continue;
            const Eigen::Vector3d xp = relInverse * x;
            if (!projectsToImage(model, x) || !projectsToImage(model, xp)) continue;
            // Errors are compared after division by z, not as chords between unit vectors as in
            // triangulateMatches. Directions 0.30 and 0.31 on the normalised plane give 1e-4.
            const double e = std::max((rp.head<2>() / rp.z() - xp.head<2>() / xp.z()).squaredNorm(),
                                      (rc.head<2>() / rc.z() - x.head<2>() / x.z()).squaredNorm());
            if (!(e <= maxError2)) continue;

            // Map points are created before duplicates are pruned, so a match removed further down
            // still leaves its map point in the map.
            MapPointObservation &observation = createMapPoint(map, camera0, focalLength, x, kc, keyFrame);
            observation.depth = float(x.norm());
            observation.isStereo = false;
            observation.keyPoints.push_back({camera0.id, modelC});
            cv::DMatch kept = match;
            kept.distance = float(e);
            // accepted never runs ahead of the match being read, so matches still to be visited
            // are not overwritten.
            matches[accepted++] = kept;
        }
        matches.resize(accepted);
        // Sorting first lets the greedy pass below favour low errors; the stable sort keeps the
        // input order among equal ones.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        emptyKeepingCapacity(usedCurrent);
        emptyKeepingCapacity(usedPrevious);
        std::size_t unique = 0;
        for (const cv::DMatch &match : matches) {
            // A dropped match claims nothing. With (current 5, previous 3), (6, 3), (6, 4) in
            // order of error, the second falls because 3 is taken, and the third is still kept.
            if (usedPrevious.count(match.trainIdx) || usedCurrent.count(match.queryIdx)) continue;
            usedPrevious.insert(match.trainIdx);
            usedCurrent.insert(match.queryIdx);
            matches[unique++] = match;
        }
        matches.resize(unique);
        return accepted;
    }

private:
    /// A new map point at camera-0 point `x` of the key frame with the key
    /// point's descriptors; returns the key frame's (empty) observation of it.
    MapPointObservation &createMapPoint(Map &map, const Camera &camera0, float focalLength, const Eigen::Vector3d &x,
                                        const MultiLevelKeyPoint &keyPoint, const KeyFrame &keyFrame) {
        // The id is used up at once, so call this only for points that have passed all gates.
        const int id = nextMapPointId++;
        const bool pending = map.pendingKeyFrame() == &keyFrame;
        MapPoint &point = pending ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        // camera0.pose maps body to camera and keyFrame.pose maps body to map, hence the inverse.
        const util::SE3 cameraToMap = keyFrame.pose * camera0.pose.inverse();
        point.position = cameraToMap * x;
        const Eigen::Vector3d toPoint = point.position - cameraToMap.translation;
        const double distance = toPoint.norm();
        // A point at the camera centre has no direction; the zero vector is kept instead of
        // dividing by zero.
        const Eigen::Vector3d direction = distance > 0.0 ? Eigen::Vector3d(toPoint / distance) : toPoint;
        const double depth = x.norm();
        for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
            DescriptorObservationImpl<32> descriptor;
            for (int i = 0; i < 3; ++i) descriptor.direction[i] = float(direction[i]);
            descriptor.scale = 0.0f;
            // Scale factor 1.2, level 2, depth 4 and focal length 400 give log(1.44 * 4 / 400) =
            // log(0.0144), about -4.24.
            descriptor.logScaledDistance = float(
                std::log(std::pow(double(parameters.slam.orbScaleFactor), level.level) * depth / focalLength));
            std::copy(level.descriptor.begin(), level.descriptor.end(), descriptor.bytes);
            map.addDescriptor(id, descriptor, 32);
        }
        return map.addObservation(keyFrame.id, id);
    }

    /// The pyramids of the frame set's first two images: the tracker's when
    /// it built them, else built here. False when an image is missing.
    bool stereoPyramids(const tracker::FrameSet &frameSet) {
        std::shared_ptr<const tracker::ImagePyramid> *out[2] = {&pyramid0, &pyramid1};
        for (std::size_t i = 0; i < 2; ++i) {
            *out[i] = frameSetPyramid(frameSet, i, frames);
            // A pyramid the tracker already built is reused as it is, which saves the work and
            // needs no image.
            if (*out[i]) continue;
            const cv::Mat *image = frameSetImageView(frameSet, i, frames);
            if (!image || image->empty()) return false;
            *out[i] = pyramidFactory->buildPyramid(*image);
        }
        return true;
    }

    // Read again on each call, so changed distance bounds or flags apply from the next call on.
    const odometry::Parameters &parameters;
    int &nextMapPointId;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> opticalFlow;
    std::shared_ptr<const tracker::ImagePyramid> pyramid0, pyramid1;
    // While false, matchNonStereoOverlap has no effect and stereoOverlap is not consulted.
    bool hasOverlap = false;
    StereoOverlap stereoOverlap;
    FrameList frames;
    std::vector<cv::Point2f> points0, points1;
    std::vector<int> flowStatus;
    // Index into the caller's keyPoints for each candidate, needed because skipped key points make
    // the two numberings differ.
    std::vector<std::size_t> pointKeyPoint;
    // Indices of current and previous key points already claimed by a kept match during pruning.
    absl::flat_hash_set<int> usedCurrent;
    absl::flat_hash_set<int> usedPrevious;
};

}  // namespace

std::unique_ptr<Triangulator> Triangulator::create(int &nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters, nullptr);
}

std::unique_ptr<Triangulator> Triangulator::create(const tracker::FrameSet &firstFrameSet, int &nextMapPointId,
                                                   const odometry::Parameters &parameters) {
    StereoOverlap overlap;
    const bool found = findStereoOverlap(firstFrameSet, overlap);
    // Passing the address of a local is enough, since the constructor copies the rectangle.
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters, found ? &overlap : nullptr);
}

bool Triangulator::findStereoOverlap(const tracker::FrameSet &frameSet, StereoOverlap &overlap) {
    if (!frameSet.config) return false;
    std::vector<tracker::Frame *> frames;
    if (frameSet.hasEffectiveFrames()) {
        frameSet.getEffectiveFrames(frames);
    } else {
        frameSet.getDataFrames(frames);
    }
    std::vector<tracker::FrameSet::OverlappingPair> pairs;
    tracker::FrameSet::findOverlappingPairs(frames, pairs);
    for (const tracker::FrameSet::OverlappingPair &pair : pairs) {
        // Only the pair in this order counts; a pair listed as (0, 1) is passed over.
        if (pair.index == 1 && pair.otherIndex == 0) {
            overlap = {pair.x0, pair.y0, pair.x1, pair.y1};
            return true;
        }
    }
    return false;
}

}  // namespace slam
