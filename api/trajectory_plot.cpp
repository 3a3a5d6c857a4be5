/*
 * Renders pose trails, headings, uncertainty ellipses, a point cloud and bias bars into one image.
 * plotPoses is the entry: it copies the styles and histories, makes times relative to the first
 * pose of source 0, lets alignForDrawing fit trails onto a reference trail, computes bounds and
 * has drawPosePanel fill three panels. Changes to trails stay in the copies and end with the call,
 * while the styles go back through setStyles and so carry the alignment state onward. Bounds must
 * be computed after the alignment, because they are taken from the aligned positions.
 */
#include "api/trajectory_plot.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <opencv2/imgproc.hpp>

#include "api/vio_output_impl.hpp"
#include "lumorix/vio_output.hpp"

namespace api_visualization_helpers {
namespace {

const cv::Scalar kBackground(153, 153, 153);
const cv::Scalar kSeparator(50, 50, 50);
const cv::Scalar kPlotGrey(153, 153, 153);
const cv::Scalar kPlotBlack(0, 0, 0);
const cv::Scalar kPlotWhite(255, 255, 255);
const cv::Scalar kPlotRed(255, 0, 0);

double coordinate(const lumorix::Vector3d &v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// Nearest pixel. Far-off or broken positions are held to a range the drawing
// arithmetic cannot overflow; they fall outside the panel either way.
int plotCoordinate(float v) { return std::isfinite(v) ? cvRound(std::clamp(v, -1e8f, 1e8f)) : -100000000; }
cv::Point rounded(const cv::Point2f &p) { return {plotCoordinate(p.x), plotCoordinate(p.y)}; }

cv::Scalar styleColor(const api::PoseHistoryHandler::SourceStyle &style) {
    return {style.color[0], style.color[1], style.color[2], style.color[3]};
}

// Exact comparison on purpose: four zeros mark a pose without orientation. alignTrails leaves such
// a pose unturned, drawHeading draws nothing and drawOrientationBox falls back to a circle.
bool allZero(const lumorix::Quaternion &q) { return q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 0.0; }

// Eigen's constructor takes w first, unlike the x, y, z, w order used when writing orientations
// back. The conversion formula assumes a unit quaternion, hence the normalization, which a zero
// norm must skip to avoid dividing by zero.
Eigen::Matrix3d rotationOf(const lumorix::Quaternion &q) {
    Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
    if (e.norm() > 0.0) e.normalize();
    return e.toRotationMatrix();
}

// World to panel pixels, in single precision as the plot has always drawn.
struct PanelMapping {
    // ox and oy are the pixel position of the world origin, which may lie outside the panel; h is
    // pixels per world unit, the same for both axes so that shapes are not stretched.
    float ox = 0.0f;
    float oy = 0.0f;
    float h = 0.0f;
    int axisA = 0;
    int axisB = 1;

    cv::Point2f pixel(double a, double b) const {
        const float sa = static_cast<float>(a) * h;
        const float sb = static_cast<float>(b) * h;
        // Image rows grow downward, so b is subtracted to make larger values appear higher up.
        return {ox + sa, oy - sb};
    }
    cv::Point2f pixel(const lumorix::Vector3d &p) const { return pixel(coordinate(p, axisA), coordinate(p, axisB)); }
};

// Uses find, so an id missing from either map simply counts as not drawable. Callers rely on a
// true result before they use trails.at(id) with front or back.
bool visibleNonEmpty(const Styles &styles, const Histories &trails, int id) {
    auto s = styles.styles.find(id);
    auto t = trails.find(id);
    return s != styles.styles.end() && s->second.visible && t != trails.end() && !t->second.empty();
}

// Decides whether this drawing aligns the trails and aligns them. May hide
// source 0 in `styles` (the caller restores it).
void alignForDrawing(Styles &styles, Histories &trails) {
    // Source 0 must have at least one pose here, as front and back need one; plotPoses returns
    // early otherwise.
    const Trail &own = trails.at(0);
    const lumorix::Pose &first = own.front();
    const lumorix::Pose &last = own.back();
    const double dx = last.position.x - first.position.x;
    const double dy = last.position.y - first.position.y;
    const double dz = last.position.z - first.position.z;
    // Alignment starts once source 0 ends more than 1 unit from its start (the squared distance is
    // compared, so no root is needed) or covers more than 5 time units. Once alignmentActive is
    // set, this test no longer matters, so coming back to the start does not switch alignment off.
    // alignmentLocked overrides both.
    const bool moved = dx * dx + dy * dy + dz * dz > 1.0 || last.time - first.time > 5.0;
    if (styles.alignmentLocked || (!styles.alignmentActive && !moved)) return;

    TrailAlignmentRequest request;
    bool gnss = false;
    if (visibleNonEmpty(styles, trails, 2)) {
        // With source 2 drawable, 8 is preferred over 7 as the reference. If neither is drawable,
        // the request keeps its default reference.
        for (int candidate : {8, 7}) {
            if (visibleNonEmpty(styles, trails, candidate)) {
                request.reference = candidate;
                gnss = true;
                break;
            }
        }
    }
    // Has to precede the loop below: once hidden, source 0 fails visibleNonEmpty and stays out of
    // the sources. drawPosePanel then also omits the pose trail, current pose and point cloud of
    // the output, which alignTrails does not transform.
    if (gnss) styles.styles.at(0).visible = false;
    for (const auto &[id, style] : styles.styles) {
        if (gnss && id == 2) continue;
        if (visibleNonEmpty(styles, trails, id)) request.sources.push_back(id);
    }
    styles.alignmentActive = true;
    if (!request.sources.empty()) alignTrails(trails, request);
}

// Draws nine vertical bars, three groups of x, y and z, starting at row u / 2. A positive
// deviation points down: 0.02 at scale 1000 is 20 pixels, and so is 1.001 with neutral 1 at scale
// 20000.
void drawBiasBars(cv::Mat &target, const api::InternalAPI::Output &output, int u, int thickness) {
    struct Group {
        cv::Scalar color;
        lumorix::Vector3d value;
        // The value that gives a bar of zero length; scale then turns the deviation from it into
        // pixels.
        double neutral;
        double scale;
    };
    const Group groups[3] = {
        {cv::Scalar(0, 0, 255), output.accelerometerBiasMean, 0.0, 1000.0},
        {cv::Scalar(0, 255, 0), output.accelerometerTransformMean, 1.0, 20000.0},
        {cv::Scalar(255, 0, 0), output.gyroscopeBiasMean, 0.0, 5000.0},
    };
    const int c = u / 2;
    // Bars longer than the target only reach past its edge; the limit keeps
    // huge or non-finite estimates from overflowing the pixel arithmetic.
    const double limit = target.rows;
    for (int i = 0; i < 3; ++i) {
        const double values[3] = {groups[i].value.x, groups[i].value.y, groups[i].value.z};
        for (int j = 0; j < 3; ++j) {
            double v = (values[j] - groups[i].neutral) * groups[i].scale;
            // Must come before the clamp, which would pass NaN through, and lround has no defined
            // result for NaN.
            if (std::isnan(v)) v = 0.0;
            v = std::clamp(v, -limit, limit);
            // Groups start at columns 10, 20 and 30 with bars 3 pixels apart, so even bars of
            // thickness 2 keep a gap.
            const int x = 10 + 10 * i + 3 * j;
            cv::line(target, cv::Point(x, c), cv::Point(x, c + static_cast<int>(std::lround(v))), groups[i].color,
                     thickness, cv::LINE_8);
        }
    }
}

struct PointKindStyle {
    cv::Scalar color;
    int radius;
};

PointKindStyle pointKindStyle(int kind) {
    switch (kind) {
    case 0: return {cv::Scalar(153, 153, 153), 2};
    case 2: return {cv::Scalar(0, 128, 0), 2};
    case 3: return {cv::Scalar(180, 190, 128), 2};
    case 4: return {cv::Scalar(170, 0, 0), 2};
    case 5: return {cv::Scalar(0, 0, 255), 0};
    default: return {cv::Scalar(0, 0, 0), 2};
    }
}

}  // namespace

// Returns the smallest power of ten, at least 1, for which the span is no more than 11 times as
// long. Spans of 11, 50, 110 and 111 give 1, 10, 10 and 100.
double scaleBarLength(double span) {
    double g = 1.0;
    if (span > 11.0) {
        g = 10.0;
        while (span > 11.0 * g) g *= 10.0;
    }
    return g;
}

// Index 0 is also the answer when no pose is late enough or the trail is empty, so callers must
// make sure the trail has a pose before indexing with it.
std::size_t firstPoseAtOrAfter(const Trail &trail, double time) {
    for (std::size_t i = 0; i < trail.size(); ++i) {
        if (trail[i].time >= time) return i;
    }
    return 0;
}

// Pairs each reference position with the first source position at or after its time, without
// interpolation. Both trails must be in ascending time order, since the source index only moves
// forward. For source times 0, 1, 2, 3 and reference times 0.5, 1.5, 3, only 1.5 is paired, with
// the source pose at 2.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> pairByTime(const Trail &source,
                                                                                 const Trail &reference) {
    std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> pairs;
    if (source.empty() || reference.empty()) return pairs;
    const double a = std::max(source.front().time, reference.front().time);
    const double b = std::min(source.back().time, reference.back().time);
    std::size_t i = 0;
    for (const lumorix::Pose &r : reference) {
        const double c = r.time;
        while (source[i].time < c && i + 1 < source.size()) ++i;
        // Strictly inside the common time range, so reference poses at its ends are dropped.
        // Because c is below the last source time, the search above has found a pose at or after
        // c.
        if (a < c && c < b) {
            const auto &s = source[i].position;
            pairs.first.emplace_back(s.x, s.y, s.z);
            pairs.second.emplace_back(r.position.x, r.position.y, r.position.z);
        }
    }
    return pairs;
}

// Moves each requested trail rigidly onto the reference: a rotation about the z axis plus a 3D
// shift that brings the means of the paired points together. Scale and tilt stay as they are.
// Missing or empty trails and those without time overlap are left untouched.
void alignTrails(Histories &trails, const TrailAlignmentRequest &request) {
    auto ref = trails.find(request.reference);
    if (ref == trails.end() || ref->second.empty()) return;
    std::vector<int> ids = request.sources;
    // Sorting is needed for unique to find all repeats, so that each trail is transformed only
    // once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int id : ids) {
        if (id == request.reference) continue;
        auto it = trails.find(id);
        if (it == trails.end() || it->second.empty()) continue;
        Trail &trail = it->second;
        auto [sourcePoints, referencePoints] = pairByTime(trail, ref->second);
        if (sourcePoints.empty()) continue;

        Eigen::Vector3d sMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d rMean = Eigen::Vector3d::Zero();
        for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
            sMean += sourcePoints[k];
            rMean += referencePoints[k];
        }
        sMean /= double(sourcePoints.size());
        rMean /= double(sourcePoints.size());

        double sumRe = 0.0, sumIm = 0.0;
        int counted = 0;
        for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
            const Eigen::Vector3d s = sourcePoints[k] - sMean;
            const Eigen::Vector3d r = referencePoints[k] - rMean;
            const std::complex<double> divisor(s.x(), s.y());
            std::complex<double> z(std::numeric_limits<double>::quiet_NaN(), 0.0);
            if (std::norm(divisor) > 0.0 && std::isfinite(divisor.real()) && std::isfinite(divisor.imag())) {
                // Seen as complex numbers, r / s is the turn that takes s to r. With s = (1, 0)
                // and r = (0, 2) the quotient is 2i, and dividing by its length leaves i, a turn
                // of 90 degrees. Unit length gives near and far points equal weight.
                z = std::complex<double>(r.x(), r.y()) / divisor;
                z /= std::abs(z);
            }
            // Skips points that have no direction: a source point on its mean keeps the NaN set
            // above, and a reference point on its mean gives 0 / 0.
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) continue;
            sumRe += z.real();
            sumIm += z.imag();
            ++counted;
        }
        Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
        if (counted > 0) {
            // Averages unit vectors instead of angles, which avoids the jump at 180 degrees: 179
            // and -179 average to 180, not 0. With a single pair nothing is counted, R stays the
            // identity and the trail is only shifted.
            const double theta = std::atan2(sumIm / counted, sumRe / counted);
            R = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        }
        // The transform applies to the whole trail, including poses outside the time range used
        // for the fit.
        for (lumorix::Pose &pose : trail) {
            const Eigen::Vector3d p(pose.position.x, pose.position.y, pose.position.z);
            const Eigen::Vector3d q = R * (p - sMean) + rMean;
            pose.position = {q.x(), q.y(), q.z()};
            if (allZero(pose.orientation)) continue;
            const Eigen::Quaterniond turned(Eigen::Matrix3d(R * rotationOf(pose.orientation)));
            pose.orientation = {turned.x(), turned.y(), turned.z(), turned.w()};
        }
    }
}

PlotBounds computePlotBounds(const Styles &styles, const Histories &trails, int axisA, int axisB) {
    PlotBounds bounds;
    double minA = std::numeric_limits<double>::infinity(), maxA = -minA, minB = minA, maxB = -minA;
    bool any = false;
    for (const auto &[id, style] : styles.styles) {
        if (!style.visible) continue;
        auto it = trails.find(id);
        if (it == trails.end()) continue;
        for (const lumorix::Pose &pose : it->second) {
            const double a = coordinate(pose.position, axisA);
            const double b = coordinate(pose.position, axisB);
            // The running value comes first so that a NaN coordinate is ignored: the comparison is
            // false and std::min and std::max then return their first argument.
            minA = std::min(minA, a);
            maxA = std::max(maxA, a);
            minB = std::min(minB, b);
            maxB = std::max(maxB, b);
            any = true;
        }
    }
    if (!any) return bounds;
    bounds.minA = minA - 1.0;
    bounds.maxA = maxA + 1.0;
    bounds.minB = minB - 1.0;
    bounds.maxB = maxB + 1.0;
    // Rejects the case where every coordinate on an axis was NaN, which leaves the minimum at plus
    // infinity and the maximum at minus infinity, and values so large that the margin of 1 is lost
    // in rounding.
    if (!(bounds.minA < bounds.maxA) || !(bounds.minB < bounds.maxB)) return bounds;
    bounds.valid = true;
    // Side of the square shown by the following panels: a twentieth of the larger extent, but at
    // least 3. Positions from 0 to 100 give an extent of 102 with margins and a window of 5.1.
    bounds.windowSize = std::max(3.0, std::max(bounds.maxA - bounds.minA, bounds.maxB - bounds.minB) / 20.0);
    return bounds;
}

// Projects the pose's local z axis onto the panel plane. The length is 30 pixels whatever the
// zoom, and gets shorter as the axis tilts out of the plane.
void drawHeading(cv::Mat &image, const cv::Point2f &point, const lumorix::Quaternion &orientation,
                 const cv::Scalar &color, int axisA, int axisB, int thickness) {
    if (allZero(orientation)) return;
    const Eigen::Vector3d d = rotationOf(orientation) * Eigen::Vector3d::UnitZ();
    const cv::Point2f end(point.x + float(30.0 * d(axisA)), point.y - float(30.0 * d(axisB)));
    cv::line(image, rounded(point), rounded(end), color, thickness, cv::LINE_8);
}

void drawOrientationBox(cv::Mat &image, const cv::Point2f &point, const lumorix::Quaternion &orientation,
                        const cv::Scalar &color, int axisA, int axisB) {
    if (allZero(orientation)) {
        cv::circle(image, rounded(point), 10, color, 1, cv::LINE_8);
        return;
    }
    const Eigen::Matrix3d R = rotationOf(orientation);
    // A 15 by 30 pixel rectangle in the local xy plane, independent of the zoom. Corners are
    // listed in order around the outline, so joining neighbours below draws its sides, and a
    // tilted pose shows it foreshortened.
    const Eigen::Vector3d corners[4] = {{7.5, 15, 0}, {7.5, -15, 0}, {-7.5, -15, 0}, {-7.5, 15, 0}};
    cv::Point p[4];
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector3d v = R * corners[k];
        p[k] = rounded(cv::Point2f(point.x + float(v(axisA)), point.y - float(v(axisB))));
    }
    cv::line(image, p[3], p[0], color, 1, cv::LINE_8);
    cv::line(image, p[0], p[1], color, 1, cv::LINE_8);
    cv::line(image, p[1], p[2], color, 1, cv::LINE_8);
    cv::line(image, p[2], p[3], color, 1, cv::LINE_8);
}

void drawCovarianceEllipse(cv::Mat &image, const cv::Point2f &point, const lumorix::Matrix3d &covariance, float scale,
                           int axisA, int axisB) {
    Eigen::Matrix2d m;
    m << covariance[axisA][axisA], covariance[axisA][axisB], covariance[axisB][axisA], covariance[axisB][axisB];
    if (!m.allFinite()) return;
    // For a covariance matrix the singular values are the variances along the ellipse axes,
    // largest first, and the first column of V is the direction of the longest. The root of a
    // variance times the scale is the half axis: variance 4 at 10 pixels per unit gives 20 pixels.
    const Eigen::JacobiSVD<Eigen::Matrix2d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix2d &V = svd.matrixV();
    const double theta = std::atan2(V(1, 0), V(0, 0));
    const Eigen::Vector2d s = svd.singularValues();
    // Truncated toward zero; an ellipse far larger than any panel is held at a
    // size the drawing arithmetic can take.
    const auto axis = [scale](double singular) { return static_cast<int>(std::min(std::sqrt(singular) * scale, 1e6)); };
    const cv::Size axes(axis(s(0)), axis(s(1)));
    // The angle is negated because OpenCV turns clockwise on screen, while theta is
    // counterclockwise with b pointing up.
    cv::ellipse(image, rounded(point), axes, -theta * 180.0 / M_PI, 0.0, 360.0, kPlotGrey, 1, cv::LINE_8);
}

void drawPosePanel(const PlotBounds &bounds, const Styles &styles, const Histories &trails, cv::Mat &panel,
                   const lumorix::VioOutput &output, int axisA, int axisB, bool follow, bool thickPoseTrails) {
    bool anyVisible = false;
    for (const auto &entry : styles.styles) anyVisible = anyVisible || entry.second.visible;
    if (!anyVisible) return;
    const int trailThickness = 1 + (thickPoseTrails ? 1 : 0);

    // Focus: the newest pose of the first visible non-empty trail of 0, 2, then all.
    double fa = 0.0, fb = 0.0, tf = -1.0;
    // Ids 0 and 2 turn up again when the trails are appended, which is harmless since the search
    // stops at the first match.
    std::vector<int> focusOrder = {0, 2};
    for (const auto &entry : trails) focusOrder.push_back(entry.first);
    for (int id : focusOrder) {
        if (!visibleNonEmpty(styles, trails, id)) continue;
        const lumorix::Pose &last = trails.at(id).back();
        fa = coordinate(last.position, axisA);
        fb = coordinate(last.position, axisB);
        tf = last.time;
        break;
    }

    double minA = bounds.minA, maxA = bounds.maxA, minB = bounds.minB, maxB = bounds.maxB;
    // A following panel replaces all four limits with a square around the focus and takes only
    // windowSize from the bounds.
    if (follow) {
        const double half = bounds.windowSize / 2.0;
        minA = fa - half;
        maxA = fa + half;
        minB = fb - half;
        maxB = fb + half;
    }
    const double da = maxA - minA;
    const double db = maxB - minB;
    const double g = scaleBarLength(std::max(da, db));

    const int mw = panel.cols - 40;
    const int mh = panel.rows - 40;
    PanelMapping map;
    map.axisA = axisA;
    map.axisB = axisB;
    // The smaller ratio makes both extents fit inside 20 pixel margins, and the offsets below
    // centre the rest. A 440 by 240 panel showing 0 to 10 on both axes gets h = 20, ox = 120 and
    // oy = 220, so (0, 0) lands on pixel (120, 220) and (10, 10) on (320, 20).
    map.h = static_cast<float>(std::min(mw / da, mh / db));
    const float amin = static_cast<float>(minA);
    const float bmax = static_cast<float>(maxB);
    map.ox = (float(mw) - float(da) * map.h) / 2.0f - map.h * amin + 20.0f;
    map.oy = map.h * bmax + (float(mh) - float(db) * map.h) / 2.0f + 20.0f;

    const bool ownVisible = styles.styles.at(0).visible;
    if (ownVisible) {
        const auto &trail = output.poseTrail;
        for (std::size_t k = 0; k < trail.size(); ++k) {
            const cv::Point2f p = map.pixel(trail[k].position);
            if (k + 1 < trail.size()) {
                cv::line(panel, rounded(p), rounded(map.pixel(trail[k + 1].position)), kPlotRed, 1, cv::LINE_8);
            }
            drawHeading(panel, p, trail[k].orientation, kPlotGrey, axisA, axisB, 1);
        }
    }

    // Goes backward so that lower ids are drawn later and end up on top.
    for (auto it = styles.styles.rbegin(); it != styles.styles.rend(); ++it) {
        const int id = it->first;
        if (!visibleNonEmpty(styles, trails, id)) continue;
        const Trail &trail = trails.at(id);
        const cv::Scalar color = styleColor(it->second);
        cv::Point2f lastDrawn = map.pixel(trail.front().position);
        for (std::size_t k = 1; k < trail.size(); ++k) {
            const cv::Point2f p = map.pixel(trail[k].position);
            const float ex = p.x - lastDrawn.x, ey = p.y - lastDrawn.y;
            // Draws a segment only after moving more than 4 pixels from the last drawn point,
            // which thins dense trails. With steps of 3 pixels, every second pose is joined. A
            // shorter remainder at the end is left out.
            if (ex * ex + ey * ey > 16.0f) {
                cv::line(panel, rounded(lastDrawn), rounded(p), color, trailThickness, cv::LINE_8);
                lastDrawn = p;
            }
        }
        // Source 0 gets its markers after this loop, from output.pose, so they lie above the other
        // trails.
        if (id == 0) continue;
        // Shows the other sources at the focus time instead of at their own newest pose, so the
        // markers belong to about the same moment.
        const lumorix::Pose &focusPose = trail[firstPoseAtOrAfter(trail, tf)];
        const cv::Point2f p = map.pixel(focusPose.position);
        drawHeading(panel, p, focusPose.orientation, color, axisA, axisB, trailThickness);
        drawOrientationBox(panel, p, focusPose.orientation, color, axisA, axisB);
        if (id == 2 && output.globalPose) {
            drawCovarianceEllipse(panel, p, output.globalPose->enuPositionCovariance, map.h, axisA, axisB);
        }
    }

    if (ownVisible && !trails.at(0).empty()) {
        const cv::Point2f p = map.pixel(output.pose.position);
        drawCovarianceEllipse(panel, p, output.positionCovariance, map.h, axisA, axisB);
        drawHeading(panel, p, output.pose.orientation, kPlotWhite, axisA, axisB, trailThickness);
        drawOrientationBox(panel, p, output.pose.orientation, kPlotBlack, axisA, axisB);
    }

    // Scale bar at the right margin.
    const int x = mw;
    const int c = mh / 2 + 20;
    // Half the bar in pixels: for g = 1 and h = 20 the bar reaches 10 pixels up and down from the
    // panel's middle row.
    const float half = static_cast<float>(g) * map.h / 2.0f;
    const int y0 = plotCoordinate(float(c) - half);
    const int y1 = plotCoordinate(float(c) + half);
    cv::line(panel, cv::Point(x, y0), cv::Point(x, y1), kPlotBlack, 1, cv::LINE_8);
    cv::line(panel, cv::Point(x - 10, y0), cv::Point(x + 10, y0), kPlotBlack, 1, cv::LINE_8);
    cv::line(panel, cv::Point(x - 10, y1), cv::Point(x + 10, y1), kPlotBlack, 1, cv::LINE_8);
    // A bar without a number therefore stands for 1 unit.
    if (g >= 10.0) {
        cv::putText(panel, std::to_string(static_cast<long long>(g)), cv::Point(x, c), cv::FONT_HERSHEY_PLAIN, 1.0,
                    kPlotBlack, 1, cv::LINE_8);
    }

    if (ownVisible) {
        for (const lumorix::VioOutputPoint &point : output.pointCloud) {
            const PointKindStyle style = pointKindStyle(point.kind);
            cv::circle(panel, rounded(map.pixel(point.position)), style.radius, style.color, 1, cv::LINE_8);
        }
    }
}

// Returns without touching the image or the stored styles if there is no output, no image or no
// pose for source 0. Otherwise a style for source 0 must exist, because at(0) throws without one.
void plotPoses(cv::Mat &target, const lumorix::VioOutput *output, api::PoseHistoryHandler &history,
               bool thickPoseTrails) {
    if (output == nullptr || target.empty()) return;
    Styles styles = history.getStyles();
    Histories trails = history.getHistories();
    auto own = trails.find(0);
    if (own == trails.end() || own->second.empty()) return;
    const bool ownVisible = styles.styles.at(0).visible;

    // Relative times; trails under ids without a style are not drawn.
    const double t0 = own->second.front().time;
    for (auto it = trails.begin(); it != trails.end();) {
        auto style = styles.styles.find(it->first);
        if (style == styles.styles.end()) {
            // erase returns the next entry, so the loop must not advance again after it.
            it = trails.erase(it);
            continue;
        }
        if (!it->second.empty()) {
            style->second.hasData = true;
            for (lumorix::Pose &pose : it->second) pose.time -= t0;
        }
        ++it;
    }
    // Gives every style a trail entry, possibly an empty one, so code below has to test for
    // emptiness before reading a first or last pose.
    for (const auto &entry : styles.styles) trails[entry.first];

    alignForDrawing(styles, trails);

    target.setTo(kBackground);
    const int W = target.cols;
    const int H = target.rows;
    // For H = 600 the lower panels start at row 400 and the top panel ends at row 299, which
    // leaves the rows between them as background.
    const int u = 2 * H / 3;
    const int thickness = 1 + (thickPoseTrails ? 1 : 0);
    const PlotBounds bounds = computePlotBounds(styles, trails, 0, 1);
    if (bounds.valid) {
        // These are views into target, not copies: drawing lands directly in the image and is
        // clipped at each panel's edge.
        cv::Mat top = target(cv::Rect(0, 0, W, H / 2));
        cv::Mat bottomLeft = target(cv::Rect(0, u, W / 2, H - u));
        cv::Mat bottomRight = target(cv::Rect(W / 2, u, W / 2, H - u));
        drawPosePanel(bounds, styles, trails, top, *output, 0, 1, false, thickPoseTrails);
        drawPosePanel(bounds, styles, trails, bottomLeft, *output, 0, 1, true, thickPoseTrails);
        // Bounds computed for axes 0 and 1 also serve this view of axes 0 and 2, since a following
        // panel uses only their window size.
        drawPosePanel(bounds, styles, trails, bottomRight, *output, 0, 2, true, thickPoseTrails);
    }
    cv::line(target, cv::Point(W / 2, u), cv::Point(W / 2, H), kSeparator, 1, cv::LINE_8);
    cv::line(target, cv::Point(0, u), cv::Point(W, u), kSeparator, 1, cv::LINE_8);
    // Bias estimates exist only in the internal output type; for other outputs the cast gives null
    // and the bars are left out.
    if (const auto *internal = dynamic_cast<const api::InternalAPI::Output *>(output)) {
        drawBiasBars(target, *internal, u, thickness);
    }

    // Undoes the hiding done for this drawing before the styles are stored; otherwise source 0
    // would be passed back as hidden. The hasData and alignmentActive flags set above are kept.
    styles.styles.at(0).visible = ownVisible;
    history.setStyles(styles);
}

}  // namespace api_visualization_helpers
