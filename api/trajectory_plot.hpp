#ifndef LUMORIX_API_TRAJECTORY_PLOT_HPP
#define LUMORIX_API_TRAJECTORY_PLOT_HPP

// The pose view's plot: the whole trajectory from above, and two panels that
// follow the current position (from above and from the side), with every
// reference trail of the pose history turned about the vertical axis and
// shifted onto the reference trail, and a bar chart of the inertial biases.
//
// Everything works on copies of the history's trails and styles taken at the
// start of a drawing; the stored trails never change, the alignment is computed
// afresh each time. Colours are channel values in the target's order (red,
// green, blue for the targets the session makes).

#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "api/pose_history.hpp"

namespace lumorix {
class VioOutput;
}

namespace api_visualization_helpers {

using Styles = api::PoseHistoryHandler::Styles;
using Histories = api::PoseHistoryHandler::Histories;
using Trail = api::PoseHistoryHandler::Trail;

/// World box of the visible trails, padded by 1 m, and the side of the window
/// the following panels show (metres).
struct PlotBounds {
    bool valid = false;
    double minA = 0.0;
    double maxA = 0.0;
    double minB = 0.0;
    double maxB = 0.0;
    double windowSize = 0.0;
};

struct TrailAlignmentRequest {
    int reference = 0;
    std::vector<int> sources;
    /// 1: rotation about the vertical axis only (the only mode there is).
    int rotationMode = 1;
    bool reserved0 = false;
    bool reserved1 = false;
};

/// Draws the plot into `target` (any size; 3 channels). Nothing happens
/// without an output or while source 0 has no trail. Trails stored under ids
/// without a style are left out. `hasData` and `alignmentActive` are written
/// back to the history; the visibility of source 0 is kept as it was.
void plotPoses(cv::Mat &target, const lumorix::VioOutput *output, api::PoseHistoryHandler &history,
               bool thickPoseTrails);

/// Bounds over every visible source (axes 0 x, 1 y, 2 z). Invalid without a pose.
PlotBounds computePlotBounds(const Styles &styles, const Histories &trails, int axisA, int axisB);

/// Turns and shifts each listed trail onto the reference trail: the rotation
/// about z that best maps the time-paired, centred horizontal positions.
void alignTrails(Histories &trails, const TrailAlignmentRequest &request);

/// Positions of time-paired poses, source first, reference second, over the
/// open span both trails cover.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> pairByTime(const Trail &source,
                                                                                 const Trail &reference);

/// Index of the first pose at or after `time`; 0 when there is none.
std::size_t firstPoseAtOrAfter(const Trail &trail, double time);

/// The scale bar's length (metres) for a window whose larger span is `span`:
/// 1, or the smallest power of ten g >= 10 with span <= 11 g.
double scaleBarLength(double span);

/// One panel (axes a to the right, b upwards) drawn into `panel`.
void drawPosePanel(const PlotBounds &bounds, const Styles &styles, const Histories &trails, cv::Mat &panel,
                   const lumorix::VioOutput &output, int axisA, int axisB, bool follow, bool thickPoseTrails);

/// A 30-pixel line along the local z axis of `orientation`, seen on axes a, b.
/// Nothing for an all-zero quaternion.
void drawHeading(cv::Mat &image, const cv::Point2f &point, const lumorix::Quaternion &orientation,
                 const cv::Scalar &color, int axisA, int axisB, int thickness);

/// A 15 x 30 pixel rectangle turned with the pose; a radius-10 circle for an
/// all-zero quaternion.
void drawOrientationBox(cv::Mat &image, const cv::Point2f &point, const lumorix::Quaternion &orientation,
                        const cv::Scalar &color, int axisA, int axisB);

/// The one-standard-deviation ellipse of `covariance` on axes a, b at `scale`
/// pixels per metre, in grey.
void drawCovarianceEllipse(cv::Mat &image, const cv::Point2f &point, const lumorix::Matrix3d &covariance, float scale,
                           int axisA, int axisB);

}  // namespace api_visualization_helpers

#endif
