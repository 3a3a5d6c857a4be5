/*
 * Rejects stereo matches whose second pixel lies too far from the curve that the first pixel's ray
 * draws in the second camera. The check builds the relative transform and the pixel radius once
 * per frame pair, then for each match with two good statuses samples the curve, measures the
 * distance to it and rewrites the statuses on failure. The caller's curve buffer is refilled for
 * every match screened, so its content means nothing after the call. A separate entry point
 * samples the same curves for display and leaves statuses alone.
 */
#include "tracker/stereo_consistency.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/transform.hpp"

namespace tracker {

namespace {

Feature::Point toPoint(const cv::Point2f &p) {
    Feature::Point out;
    out.x = p.x;
    out.y = p.y;
    return out;
}

float nearestDistance(const odometry::Parameters &parameters) {
    return static_cast<float>(parameters.odometry.triangulationMinDistance);
}

}  // namespace

void epipolarCurve(const Feature::Point &p, const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB,
                   EpipolarCurve &curve, float nearest) {
    curve.clear();
    curve.reserve(kEpipolarCurveSamples);
    Eigen::Vector3d ray;
    if (!a.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) return;
    // The floor also keeps the doubling going, since a start of 0 would stay at 0. From 0.25 the
    // samples lie at 0.25, 0.5, 1 and so on, up to 512 for the twelfth.
    float distance = std::max(0.1f, nearest);
    Eigen::Vector2d previous = Eigen::Vector2d::Zero();
    for (int i = 0; i < kEpipolarCurveSamples; ++i) {
        const Eigen::Vector3d x = double(distance) * ray;
        const Eigen::Vector3d y = aToB.topLeftCorner<3, 3>() * x + aToB.topRightCorner<3, 1>();
        Eigen::Vector2d pixel;
        if (!b.rayToPixel(y, pixel)) break;
        Feature::Point sample;
        sample.x = static_cast<float>(pixel.x());
        sample.y = static_cast<float>(pixel.y());
        curve.push_back(sample);
        // The sample is stored before this test, so a converged curve ends with two samples less
        // than a pixel apart. The size test covers the first pass, when previous is still zero and
        // a sample near pixel (0, 0) would end the curve at once.
        if (curve.size() >= 2 && (pixel - previous).squaredNorm() < 1.0) break;
        previous = pixel;
        distance *= 2.0f;
    }
}

bool pointNearCurve(const Feature::Point &q, const EpipolarCurve &curve, float radius) {
    const float r2 = radius * radius;
    // Runs from the far end to the near one. Vertex k is tested first, then the segment from k to
    // k + 1; the last vertex starts no segment.
    for (std::size_t k = curve.size(); k-- > 0;) {
        const Feature::Point &v = curve[k];
        const float dx = q.x - v.x;
        const float dy = q.y - v.y;
        if (dx * dx + dy * dy < r2) return true;
        if (k + 1 == curve.size()) continue;
        const Feature::Point &w = curve[k + 1];
        const float sx = w.x - v.x;
        const float sy = w.y - v.y;
        const float length2 = sx * sx + sy * sy;
        // A segment of zero length would divide by zero below, and its ends are covered by the
        // vertex tests.
        if (!(length2 > 0.0f)) continue;
        // Position of the perpendicular's foot as a fraction of the segment. For (0, 0) to (10, 0)
        // and q = (5, 1.9), t = 50 / 100 = 0.5, the foot is (5, 0) and the squared distance 3.61
        // passes a radius of 2.
        const float t = (dx * sx + dy * sy) / length2;
        if (!(t > 0.0f && t < 1.0f)) continue;
        const float ex = v.x + t * sx - q.x;
        const float ey = v.y + t * sy - q.y;
        if (ex * ex + ey * ey < r2) return true;
    }
    return false;
}

Eigen::Matrix4d cameraToCamera(const Frame &a, const Frame &b) {
    // Reads right to left: camera a to IMU, then IMU to camera b. Both extrinsics must refer to
    // the same IMU frame.
    return b.getImuToCamera() * util::inverseTransform(a.getImuToCamera());
}

float epipolarRadius(const Frame &a, float threshold) {
    const float side = static_cast<float>(std::min(a.getCameraWidth(), a.getCameraHeight()));
    return static_cast<float>(double(side * threshold) / 720.0);
}

void stereoConsistencyCheck(const std::vector<cv::Point2f> &pointsA, const std::vector<cv::Point2f> &pointsB,
                            const Frame &frameA, const Frame &frameB, std::vector<int> &statusesA,
                            std::vector<int> &statusesB, EpipolarCurve &curve, const odometry::Parameters &parameters,
                            bool keepFirst, odometry::FrameVisualization *visualization) {
    const float threshold = parameters.tracker.stereoEpipolarThreshold;
    // Written as a negation so that a NaN threshold switches the check off too.
    if (!(threshold > 0.0f)) return;
    const float radius = epipolarRadius(frameA, threshold);
    const Eigen::Matrix4d aToB = cameraToCamera(frameA, frameB);
    const Camera &cameraA = *frameA.camera;
    const Camera &cameraB = *frameB.camera;
    const bool recordFailures =
        visualization && parameters.tracker.epipolarVisualizationMode == odometry::EpipolarVisualizationMode::FAILED;
    const float nearest = nearestDistance(parameters);
    const std::size_t n = std::min({pointsA.size(), pointsB.size(), statusesA.size(), statusesB.size()});
    for (std::size_t i = 0; i < n; ++i) {
        if (!isGoodStatus(statusesA[i]) || !isGoodStatus(statusesB[i])) continue;
        const Feature::Point a = toPoint(pointsA[i]);
        const Feature::Point b = toPoint(pointsB[i]);
        epipolarCurve(a, cameraA, cameraB, aToB, curve, nearest);
        // An empty curve is a failure, not a skip: without a curve nothing supports the match.
        if (!curve.empty() && pointNearCurve(b, curve, radius)) continue;
        if (recordFailures) {
            // The three lists grow together, so one index describes one failure. They are not
            // cleared here, so failures add to what the record already holds.
            visualization->epipolarFirst.push_back(a);
            visualization->epipolarSecond.push_back(b);
            visualization->epipolarCurves.push_back(curve);
        }
        statusesB[i] = EPIPOLAR_FAILURE;
        if (!keepFirst) statusesA[i] = EPIPOLAR_FAILURE;
    }
}

void recordEpipolarCurves(const std::vector<cv::Point2f> &pointsA, const std::vector<cv::Point2f> &pointsB,
                          const Frame &frameA, const Frame &frameB, const std::vector<int> &statusFilter,
                          odometry::FrameVisualization &visualization, float nearest) {
    visualization.epipolarFirst.clear();
    visualization.epipolarSecond.clear();
    visualization.epipolarCurves.clear();
    const Eigen::Matrix4d aToB = cameraToCamera(frameA, frameB);
    for (std::size_t i = 0; i < pointsA.size() && i < pointsB.size(); ++i) {
        // A non-empty filter shorter than the point lists drops the points past its end.
        if (!statusFilter.empty() && (i >= statusFilter.size() || !isGoodStatus(statusFilter[i]))) continue;
        visualization.epipolarFirst.push_back(toPoint(pointsA[i]));
        visualization.epipolarSecond.push_back(toPoint(pointsB[i]));
        // The entry is added before sampling and filled in place, which keeps the three lists
        // equally long even when the curve stays empty.
        visualization.epipolarCurves.emplace_back();
        epipolarCurve(toPoint(pointsA[i]), *frameA.camera, *frameB.camera, aToB, visualization.epipolarCurves.back(),
                      nearest);
    }
}

}  // namespace tracker
