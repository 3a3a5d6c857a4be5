/*
 * Renders a trajectory into one fixed-size picture: two equal-scale panels, a legend and, when
 * present, bar charts of the IMU biases. The estimate is copied and, if ground truth can be
 * matched to it, moved onto that truth. Both paths are then projected to 2D series and handed to
 * the panel drawing, which fits its own axes and uses the public tick helper for grid spacing. All
 * drawing goes into one shared image, so later calls paint over earlier ones.
 */
#include "tools/run_figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>

#include "tools/trajectory_error.hpp"

namespace dataset_runner {
namespace {

// Channels are in OpenCV's usual blue, green, red order, so kBar is strongest in red.
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGrid(225, 225, 225);
const cv::Scalar kAxis(90, 90, 90);
const cv::Scalar kBar(70, 110, 180);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// The point is the left end of the text baseline; centring shifts it horizontally only, by half
// the measured width.
void text(cv::Mat &image, const std::string &s, cv::Point at, double scale, const cv::Scalar &color,
          int thickness = 1, bool centred = false) {
    if (centred) {
        int baseline = 0;
        at.x -= cv::getTextSize(s, kFont, scale, thickness, &baseline).width / 2;
    }
    cv::putText(image, s, at, kFont, scale, color, thickness, cv::LINE_AA);
}

// Prints just enough decimals to tell neighbouring ticks apart: a step of 0.05 gives ceil(1.30) =
// 2. The 1e-9 keeps a rounding error in the logarithm from adding a digit at exact powers of ten.
// Values tiny against the step become plain 0, as repeated addition can leave a residue that would
// print as "-0.0".
std::string number(double v, double step) {
    char buffer[32];
    const int decimals = step >= 1.0 ? 0 : std::min(6, int(std::ceil(-std::log10(step) - 1e-9)));
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, std::abs(v) < step * 1e-6 ? 0.0 : v);
    return buffer;
}

// Points are in metres and in path order, since they are joined in sequence and the last finite
// one gets the dot.
struct Series {
    std::vector<cv::Point2d> points;
    cv::Scalar color;
};

/// One panel: the series on equal axes in metres, grid, ticks and labels.
void drawPanel(cv::Mat &image, const cv::Rect &area, const std::string &title, const std::string &xLabel,
               const std::string &yLabel, const std::vector<Series> &series) {
    // The later initialisers read minX, so it must stay first in this declaration.
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    for (const Series &s : series) {
        for (const cv::Point2d &p : s.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    // Without a finite point the bounds are still infinite and inverted; collapsing them to the
    // origin gives an empty panel half a metre wide.
    if (!(minX <= maxX)) minX = maxX = minY = maxY = 0.0;
    // At least half a metre each way, and a margin of 5 %.
    const double cx = 0.5 * (minX + maxX), cy = 0.5 * (minY + maxY);
    double spanX = std::max(0.5, (maxX - minX) * 1.1), spanY = std::max(0.5, (maxY - minY) * 1.1);
    // Equal scale on both axes: the shorter span grows to the panel's shape.
    const double scale = std::min(area.width / spanX, area.height / spanY);
    // Data of 10 m by 2 m in a 500 by 500 area asks for spans of 11 and 2.2, so the scale is 500 /
    // 11 and both spans become 11, still centred on the data.
    spanX = area.width / scale;
    spanY = area.height / scale;
    const double x0 = cx - spanX / 2, y0 = cy - spanY / 2;
    auto pixel = [&](const cv::Point2d &p) {
        // Image rows count downwards, so y is subtracted from the lower edge.
        return cv::Point(int(std::lround(area.x + (p.x - x0) * scale)),
                         int(std::lround(area.y + area.height - (p.y - y0) * scale)));
    };

    // Taking the step from the longer span gives both axes the same grid. With x0 = -5.5 and a
    // span of 11 the step is 2, and the lines fall on -4, -2, 0, 2 and 4.
    const double step = tickStep(std::max(spanX, spanY));
    for (double v = std::ceil(x0 / step) * step; v <= x0 + spanX; v += step) {
        const int x = pixel({v, y0}).x;
        cv::line(image, {x, area.y}, {x, area.y + area.height}, kGrid, 1, cv::LINE_8);
        cv::line(image, {x, area.y + area.height}, {x, area.y + area.height + 5}, kAxis, 1, cv::LINE_8);
        text(image, number(v, step), {x, area.y + area.height + 22}, 0.45, kBlack, 1, true);
    }
    for (double v = std::ceil(y0 / step) * step; v <= y0 + spanY; v += step) {
        const int y = pixel({x0, v}).y;
        cv::line(image, {area.x, y}, {area.x + area.width, y}, kGrid, 1, cv::LINE_8);
        cv::line(image, {area.x - 5, y}, {area.x, y}, kAxis, 1, cv::LINE_8);
        const std::string label = number(v, step);
        int baseline = 0;
        const int w = cv::getTextSize(label, kFont, 0.45, 1, &baseline).width;
        text(image, label, {area.x - 8 - w, y + 5}, 0.45, kBlack);
    }
    cv::rectangle(image, area, kAxis, 1, cv::LINE_8);
    text(image, title, {area.x + area.width / 2, area.y - 12}, 0.6, kBlack, 1, true);
    text(image, xLabel, {area.x + area.width / 2, area.y + area.height + 45}, 0.5, kBlack, 1, true);
    // The vertical axis label, written sideways.
    {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(yLabel, kFont, 0.5, 1, &baseline);
        // putText only writes horizontally, so the label is drawn on its own strip and turned. The
        // strip needs the image's type for copyTo to write into the image's pixels rather than
        // reallocate its target.
        cv::Mat label(size.height + baseline + 4, size.width + 4, image.type(), kWhite);
        text(label, yLabel, {2, size.height + 2}, 0.5, kBlack);
        cv::Mat turned;
        cv::rotate(label, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
        const int x = std::max(0, area.x - 62), y = area.y + area.height / 2 - turned.rows / 2;
        // A label that would not fit is left out, because a rectangle reaching outside the image
        // makes OpenCV throw.
        if (y >= 0 && x + turned.cols <= image.cols && y + turned.rows <= image.rows) {
            turned.copyTo(image(cv::Rect(x, y, turned.cols, turned.rows)));
        }
    }

    // This view shares the image's pixels and clips thick lines and dots at the panel border. Its
    // origin is the panel corner, hence the subtraction of area.tl() below.
    cv::Mat inside = image(area);
    for (const Series &s : series) {
        std::vector<cv::Point> line;
        for (const cv::Point2d &p : s.points) {
            // Skipped points leave no gap: their finite neighbours are joined directly.
            if (std::isfinite(p.x) && std::isfinite(p.y)) line.push_back(pixel(p) - area.tl());
        }
        if (line.size() >= 2) cv::polylines(inside, line, false, s.color, 2, cv::LINE_AA);
        if (!line.empty()) cv::circle(inside, line.back(), 5, s.color, -1, cv::LINE_AA);
    }
}

/// Labelled horizontal bars of one sensor's bias, x, y and z.
void drawBiasGroup(cv::Mat &image, const cv::Rect &area, const std::string &title, const Eigen::Vector3d &value,
                   double smallestRange, const char *unit) {
    text(image, title, {area.x, area.y + 14}, 0.5, kBlack);
    // The floor keeps small biases looking small, and must be positive because the bar length
    // divides by the range. With a range of 0.05 and a 500 pixel area, half is 220, so 0.02 draws
    // an 88 pixel bar.
    double range = smallestRange;
    for (int k = 0; k < 3; ++k) {
        if (std::isfinite(value[k])) range = std::max(range, std::abs(value[k]));
    }
    const int zero = area.x + 40 + (area.width - 40) / 2;
    const double half = (area.width - 40) / 2.0 - 10.0;
    const char *axes[3] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        const int y = area.y + 30 + 26 * k;
        text(image, axes[k], {area.x + 10, y + 14}, 0.5, kBlack);
        // A non-finite value gets a bar of no length, while the label still prints the raw value.
        const double v = std::isfinite(value[k]) ? value[k] : 0.0;
        const int end = zero + int(std::lround(v / range * half));
        cv::rectangle(image, cv::Point(std::min(zero, end), y), cv::Point(std::max(zero, end), y + 16), kBar, -1,
                      cv::LINE_8);
        char label[48];
        std::snprintf(label, sizeof label, "%+.4f %s", value[k], unit);
        // The number sits on the side of the zero line opposite its bar, so they do not overlap.
        text(image, label, {v >= 0 ? zero - 150 : zero + 10, y + 13}, 0.45, kBlack);
    }
    cv::line(image, {zero, area.y + 26}, {zero, area.y + 30 + 26 * 3}, kAxis, 1, cv::LINE_8);
    char scale[64];
    std::snprintf(scale, sizeof scale, "bar ends: +/- %.3g %s", range, unit);
    text(image, scale, {area.x + 40, area.y + 30 + 26 * 3 + 16}, 0.4, kAxis);
}

}  // namespace

// Returns the smallest 1, 2 or 5 times a power of ten that splits the span into at most ten steps.
// For 12 the power is 1: 12 / 1 is too many, 12 / 2 = 6 fits, so the step is 2. The larger
// multipliers cover spans above 50 times the power.
double tickStep(double span) {
    // Written as a negation so that NaN is caught too, before the logarithm.
    if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(span / 10.0)));
    for (double m : {1.0, 2.0, 5.0, 10.0, 20.0}) {
        if (span / (m * power) <= 10.0) return m * power;
    }
    return 50.0 * power;
}

cv::Mat drawTrajectoryFigure(const TrajectoryFigure &figure) {
    // The positions below are pixel constants chosen for this canvas, so resizing it means moving
    // them as well.
    cv::Mat image(900, 1200, CV_8UC3, kWhite);
    std::vector<Eigen::Vector3d> estimate = figure.estimate.positions;
    const bool truth = !figure.groundTruth.positions.empty();
    if (truth) {
        std::vector<trajectory_error::TimedPosition> a, b;
        // Times and positions are paired by index without a check, so times must be at least as
        // long as positions.
        for (std::size_t i = 0; i < estimate.size(); ++i) a.push_back({figure.estimate.times[i], estimate[i]});
        for (std::size_t i = 0; i < figure.groundTruth.positions.size(); ++i) {
            b.push_back({figure.groundTruth.times[i], figure.groundTruth.positions[i]});
        }
        const trajectory_error::Result fit = trajectory_error::evaluate(a, b);
        // With fewer than two matches the estimate stays in its own frame. Otherwise only a turn
        // about z and a shift are applied, so any tilt error remains visible in the side view.
        if (fit.matched >= 2) {
            const Eigen::Matrix3d R = Eigen::AngleAxisd(fit.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            for (Eigen::Vector3d &p : estimate) p = R * p + fit.translation;
        }
    }
    // The two integers pick the coordinates to keep: 0 and 1 for the view from above, 0 and 2 for
    // the side.
    auto project = [](const std::vector<Eigen::Vector3d> &points, int a, int b) {
        std::vector<cv::Point2d> out;
        for (const Eigen::Vector3d &p : points) out.emplace_back(p[a], p[b]);
        return out;
    };
    std::vector<Series> above, side;
    // Ground truth goes in first, so the estimate is painted over it where they coincide.
    if (truth) {
        above.push_back({project(figure.groundTruth.positions, 0, 1), kFigureGroundTruth});
        side.push_back({project(figure.groundTruth.positions, 0, 2), kFigureGroundTruth});
    }
    above.push_back({project(estimate, 0, 1), kFigureEstimate});
    side.push_back({project(estimate, 0, 2), kFigureEstimate});

    text(image, figure.title, {600, 36}, 0.8, kBlack, 2, true);
    drawPanel(image, cv::Rect(90, 90, 500, 500), "from above", "x [m]", "y [m]", above);
    drawPanel(image, cv::Rect(680, 90, 500, 500), "from the side", "x [m]", "z [m]", side);

    // Legend.
    int y = 672;
    cv::line(image, {90, y}, {130, y}, kFigureEstimate, 3, cv::LINE_AA);
    text(image, truth ? "estimate, turned about gravity and shifted onto the ground truth" : "estimate", {140, y + 6},
         0.5, kBlack);
    if (truth) {
        y += 24;
        cv::line(image, {90, y}, {130, y}, kFigureGroundTruth, 3, cv::LINE_AA);
        text(image, "ground truth", {140, y + 6}, 0.5, kBlack);
    }
    text(image, "dot: end of the run", {700, 678}, 0.5, kBlack);

    if (figure.hasBiases) {
        text(image, "IMU bias estimates at the end of the run", {90, 740}, 0.55, kBlack);
        drawBiasGroup(image, cv::Rect(90, 750, 500, 140), "accelerometer bias", figure.accelerometerBias, 0.05,
                      "m/s^2");
        drawBiasGroup(image, cv::Rect(680, 750, 500, 140), "gyroscope bias", figure.gyroscopeBias, 0.005, "rad/s");
    }
    return image;
}

}  // namespace dataset_runner
