#ifndef LUMORIX_TRACKER_STEREO_CONSISTENCY_HPP
#define LUMORIX_TRACKER_STEREO_CONSISTENCY_HPP

// Epipolar screening of matches between two calibrated cameras.
//
// Optical flow between two cameras can lock onto a wrong but similar-looking
// corner. The ray through the first camera's pixel is sampled at distances
// doubling from a near bound, each sample is projected into the second camera,
// and the matched pixel must lie near the resulting polyline (the epipolar
// curve, which follows lens distortion). The same curves can be recorded in
// the frame set's visualization record.

#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Frame;

/// At most this many samples make an epipolar curve.
constexpr int kEpipolarCurveSamples = 12;

using EpipolarCurve = std::vector<Feature::Point>;

/// The curve of pixel `p` of camera `a` in camera `b` (`aToB` maps camera-a
/// coordinates to camera-b coordinates): samples at distances max(0.1,
/// nearest), doubling, until a projection fails, 12 samples are taken or two
/// consecutive samples are less than a pixel apart. Empty when `a` cannot
/// unproject `p` or the first sample does not project.
void epipolarCurve(const Feature::Point &p, const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB,
                   EpipolarCurve &curve, float nearest);

/// True when `q` lies strictly closer than `radius` to a vertex of the curve or
/// to the inside of one of its segments. Never true for an empty curve.
bool pointNearCurve(const Feature::Point &q, const EpipolarCurve &curve, float radius);

/// The transform from frame a's camera coordinates to frame b's.
Eigen::Matrix4d cameraToCamera(const Frame &a, const Frame &b);

/// The allowed distance in pixels for frame a's image: threshold scaled from a
/// 720-pixel short side to the frame's.
float epipolarRadius(const Frame &a, float threshold);

/// Screens every match i whose two statuses are good: when points B i is not
/// near the curve of points A i (nearest distance triangulationMinDistance),
/// status B i becomes EPIPOLAR_FAILURE, and status A i as well unless
/// `keepFirst`. Failures are recorded with epipolarVisualizationMode 3 and a
/// visualization record. Nothing happens when stereoEpipolarThreshold <= 0.
/// `curve` is scratch.
void stereoConsistencyCheck(const std::vector<cv::Point2f> &pointsA, const std::vector<cv::Point2f> &pointsB,
                            const Frame &frameA, const Frame &frameB, std::vector<int> &statusesA,
                            std::vector<int> &statusesB, EpipolarCurve &curve, const odometry::Parameters &parameters,
                            bool keepFirst, odometry::FrameVisualization *visualization);

/// Replaces the visualization record's epipolar lists with one entry per point
/// pair (the curve may be empty), skipping pair i when `statusFilter` is not
/// empty and its entry i is not good.
void recordEpipolarCurves(const std::vector<cv::Point2f> &pointsA, const std::vector<cv::Point2f> &pointsB,
                          const Frame &frameA, const Frame &frameB, const std::vector<int> &statusFilter,
                          odometry::FrameVisualization &visualization, float nearest);

}  // namespace tracker

#endif
