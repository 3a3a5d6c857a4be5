#ifndef LUMORIX_TOOLS_RUN_FIGURES_HPP
#define LUMORIX_TOOLS_RUN_FIGURES_HPP

// The runner's trajectory figure: the estimate (turned about gravity and
// shifted onto the ground truth, as the printed error is measured) beside the
// ground truth, from above and from the side, on axes in metres with a title
// and a legend, and the final IMU bias estimates as labelled bars.

#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace dataset_runner {

struct FigureTrail {
    /// Seconds on one clock shared by the trails of a figure.
    std::vector<double> times;
    std::vector<Eigen::Vector3d> positions;
};

struct TrajectoryFigure {
    std::string title;
    FigureTrail estimate;
    /// Empty when there is no ground truth.
    FigureTrail groundTruth;
    /// The last output's bias estimates; drawn when `hasBiases`.
    bool hasBiases = false;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
};

/// Colours of the figure (red, green, blue order, as api::writePng stores).
inline const cv::Scalar kFigureEstimate(0, 0, 255);
inline const cv::Scalar kFigureGroundTruth(255, 165, 0);

/// Draws the figure (RGB, 1200 x 900). With ground truth the estimate is
/// aligned to it (yaw and translation, least squares over the time-paired
/// positions) before drawing.
cv::Mat drawTrajectoryFigure(const TrajectoryFigure &figure);

/// The tick step of an axis spanning `span` metres: 1, 2 or 5 times a power of
/// ten giving 4 to 10 ticks.
double tickStep(double span);

}  // namespace dataset_runner

#endif
