/*
 * Creates the view that matches a type string and draws it into the caller's bitmap. The video,
 * pose and track statistics views keep the latest output passed to update, and render draws from
 * it, so a render before any usable output leaves the target as it was. The two covariance views
 * use no stored output: their render calls straight into the session. The free functions at the
 * end turn a covariance matrix or a track statistics report into a single-channel float image,
 * replacing the target's size and type.
 */
#include "api/visualizations.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "api/vio_output_impl.hpp"
#include "api/visualization_helper.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace api {
namespace {

// Returns a reference to the bitmap's own matrix, so a drawing function that reallocates it also
// resizes the bitmap. The check fails for any other implementation of the bitmap interface.
cv::Mat &matrixOf(lumorix::Bitmap &target) {
    auto *bitmap = dynamic_cast<util::Bitmap *>(&target);
    LUMORIX_CHECK(bitmap != nullptr, "visualization target is not a session bitmap");
    return bitmap->getMat();
}

// Gives null for a null output, for an output of another class and for one without a record. The
// pointer is borrowed: it is valid only while the output is held, which is why callers pass their
// stored lastOutput_.
const odometry::FrameVisualization *frameVisualizationOf(const lumorix::VioOutput *output) {
    const auto *internal = dynamic_cast<const InternalAPI::Output *>(output);
    return internal != nullptr ? internal->frameVisualization.get() : nullptr;
}

// Lets the session draw once into an empty matrix, so the bitmap gets its size from that drawing.
// Both covariance views use this; the correlation view's target therefore holds magnitudes until
// its first render.
std::unique_ptr<lumorix::Bitmap> covarianceTarget(InternalAPI *session) {
    auto bitmap = util::Bitmap::createEmpty();
    cv::Mat &mat = bitmap->getMat();
    mat.create(0, 0, CV_32FC1);
    session->visualizeCovariance(mat, false);
    return bitmap;
}

}  // namespace

std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type, InternalAPI *session) {
    if (type == "VIDEO") {
        // Only this type has to ask the session for its data, and does so before the view exists.
        session->requestVideoVisualization();
        return std::make_shared<VisualizationVideo>(session);
    }
    if (type == "POSE") return std::make_shared<VisualizationPose>(session);
    if (type == "COVARIANCE_MAGNITUDES") return std::make_shared<VisualizationCovarianceMagnitudes>(session);
    if (type == "CORRELATION") return std::make_shared<VisualizationCorrelation>(session);
    if (type == "TRACK_STATISTICS") return std::make_shared<VisualizationTrackStatistics>();
    LUMORIX_FATAL("Unsupported visualization type: %s.", type.c_str());
}

std::unique_ptr<lumorix::Bitmap> VisualizationVideo::createDefaultRenderTarget() {
    return session_->getVisualizationHelper().createRenderTarget();
}

void VisualizationVideo::update(std::shared_ptr<const lumorix::VioOutput> output) { lastOutput_ = std::move(output); }

void VisualizationVideo::render(lumorix::Bitmap &target) {
    const odometry::FrameVisualization *record = frameVisualizationOf(lastOutput_.get());
    if (record == nullptr) return;
    session_->getVisualizationHelper().visualize(*record, target);
}

VisualizationPose::VisualizationPose(InternalAPI *session)
    : session_(session), history_(PoseHistoryHandler::create()) {}

std::unique_ptr<lumorix::Bitmap> VisualizationPose::createDefaultRenderTarget() {
    return util::Bitmap::createZeroed(500, 1000, lumorix::ColorFormat::RGB);
}

// A null output is ignored and the previous one stays current. Each other call adds to the
// history, so the trail depends on every update, not just on the last one before a render.
void VisualizationPose::update(std::shared_ptr<const lumorix::VioOutput> output) {
    if (!output) return;
    lastOutput_ = std::move(output);
    history_->addOutput(*lastOutput_, session_->getGnssConverter());
}

void VisualizationPose::render(lumorix::Bitmap &target) {
    if (!lastOutput_) return;
    session_->getVisualizationHelper().plotPoses(matrixOf(target), lastOutput_.get(), history_.get());
}

void VisualizationPose::setReferencePoseTrails(
    const std::map<int, PoseHistoryHandler::Trail> &trails,
    const std::map<int, std::vector<PoseHistoryHandler::GnssSample>> &gnssTracks, bool lockAlignment) {
    for (const auto &[id, trail] : trails) {
        // Alignment is switched on before trail 11 is handed over. The map iterates in ascending
        // id order, so trails with lower ids have been set by then.
        if (id == 11 && lockAlignment) history_->setAlignReference(true);
        history_->setHistory(id, trail);
    }
    for (const auto &[id, track] : gnssTracks) history_->setGnssHistory(id, track, session_->getGnssConverter());
}

std::unique_ptr<lumorix::Bitmap> VisualizationTrackStatistics::createDefaultRenderTarget() {
    LUMORIX_FATAL("The TRACK_STATISTICS visualization has no default render target; supply a bitmap.");
}

void VisualizationTrackStatistics::update(std::shared_ptr<const lumorix::VioOutput> output) {
    if (!output) return;
    lastOutput_ = std::move(output);
    const odometry::FrameVisualization *record = frameVisualizationOf(lastOutput_.get());
    if (record != nullptr && record->trackStatistics) ready_ = true;
}

// Needs statistics in the latest output too: ready_ stays set after the first report, but a later
// output without one leaves the target untouched.
void VisualizationTrackStatistics::render(lumorix::Bitmap &target) {
    const odometry::FrameVisualization *record = frameVisualizationOf(lastOutput_.get());
    if (!ready_ || record == nullptr || !record->trackStatistics) return;
    drawTrackStatisticsImage(*record->trackStatistics, matrixOf(target));
}

std::unique_ptr<lumorix::Bitmap> VisualizationCovarianceMagnitudes::createDefaultRenderTarget() {
    return covarianceTarget(session_);
}

void VisualizationCovarianceMagnitudes::render(lumorix::Bitmap &target) {
    session_->visualizeCovariance(matrixOf(target), false);
}

std::unique_ptr<lumorix::Bitmap> VisualizationCorrelation::createDefaultRenderTarget() {
    return covarianceTarget(session_);
}

void VisualizationCorrelation::render(lumorix::Bitmap &target) { session_->visualizeCovariance(matrixOf(target), true); }

// Picks the matrix indices to show: up to 47 leading states, then up to three whole blocks of
// three from extraIndex. With 60 states and extraIndex 54, (60 - 54) / 3 gives two blocks, so 0 to
// 46 and 54 to 59 are kept, 53 in all. The integer division drops an incomplete block, and a
// negative extraIndex adds nothing.
std::vector<int> keptCovarianceStates(int stateCount, int extraIndex) {
    const int k = std::min(stateCount, 47);
    // Extra point blocks are shown only when they lie beyond the leading
    // states: below that they are among them already.
    int e = 0;
    if (extraIndex >= k && extraIndex < stateCount) e = 3 * std::min((stateCount - extraIndex) / 3, 3);
    std::vector<int> kept;
    kept.reserve(k + e);
    for (int i = 0; i < k; ++i) kept.push_back(i);
    for (int i = 0; i < e; ++i) kept.push_back(extraIndex + i);
    return kept;
}

void drawCovarianceImage(const Eigen::MatrixXd &covariance, int extraIndex, const CovarianceLayout &layout,
                         bool correlation, cv::Mat &target) {
    const int n = int(std::min(covariance.rows(), covariance.cols()));
    const std::vector<int> kept = keptCovarianceStates(n, extraIndex);
    const int k = std::min(n, 47);
    const int m = int(kept.size());

    // Variances for the correlation; a state of zero variance has
    // no correlation with anything and is drawn white (1 keeps its raw zero).
    Eigen::VectorXd variances = Eigen::VectorXd::Ones(m);
    if (correlation) {
        for (int r = 0; r < m; ++r) {
            const double variance = covariance(kept[r], kept[r]);
            // Negative and non-finite variances also keep the 1, so the square root below never
            // sees them.
            if (variance > 0.0 && std::isfinite(variance)) variances(r) = variance;
        }
    }
    cv::Mat image(m, m, CV_32FC1, cv::Scalar(0.0f));
    for (int r = 0; r < m; ++r) {
        float *row = image.ptr<float>(r);
        for (int c = 0; c < m; ++c) {
            const double p = covariance(kept[r], kept[c]);
            double value;
            if (correlation) {
                // One square root of the product keeps the diagonal exactly 1.
                value = 1.0 - std::abs(p / std::sqrt(variances(r) * variances(c)));
            } else {
                // Maps magnitudes from 1e-12 to 0.1 onto white to black: 0.001 has logarithm -3
                // and becomes 1 - 9/11, about 0.18. A zero entry has logarithm minus infinity,
                // which the clamp turns into -12, hence white.
                const double magnitude = std::min(std::max(std::log10(std::abs(p)), -12.0), -1.0);
                value = 1.0 - (magnitude + 12.0) / 11.0;
            }
            row[c] = float(value);
        }
    }
    // cv::resize throws on an empty source, so an empty covariance yields an empty target here.
    if (m == 0) {
        target.create(0, 0, CV_32FC1);
        return;
    }
    // Each state becomes a 10 by 10 pixel square; nearest-neighbour sampling keeps the values
    // unblended.
    cv::resize(image, target, cv::Size(10 * m, 10 * m), 0, 0, cv::INTER_NEAREST);

    std::vector<int> boundaries(layout.blockStarts, layout.blockStarts + 7);
    // A negative trailStart means no trail lines. Otherwise they repeat every 7 states within the
    // leading part: a start of 20 with k = 47 gives 20, 27, 34 and 41.
    if (layout.trailStart >= 0) {
        for (int b = layout.trailStart; b < k; b += 7) boundaries.push_back(b);
    }
    for (int b = k; b < m; b += 3) boundaries.push_back(b);
    for (int b : boundaries) {
        if (b < 0) continue;
        cv::line(target, cv::Point(0, 10 * b), cv::Point(10 * m, 10 * b), cv::Scalar(0.0), 1, cv::LINE_8);
        cv::line(target, cv::Point(10 * b, 0), cv::Point(10 * b, 10 * m), cv::Scalar(0.0), 1, cv::LINE_8);
    }
}

// Stacks four grids vertically, each divided by its own maximum, so brightness cannot be compared
// between bands. The shape of originTotal sets the band size; a grid of another shape, or without
// a positive value, stays black.
void drawTrackStatisticsImage(const tracker::TrackStatisticsReport &report, cv::Mat &target) {
    const Eigen::MatrixXd *bands[4] = {&report.originRecent, &report.lostRecent, &report.originTotal,
                                       &report.lostTotal};
    const int R = int(report.originTotal.rows());
    const int C = int(report.originTotal.cols());
    cv::Mat image(4 * R, C, CV_32FC1, cv::Scalar(0.0f));
    for (int band = 0; band < 4; ++band) {
        const Eigen::MatrixXd &grid = *bands[band];
        if (grid.rows() != R || grid.cols() != C || grid.size() == 0) continue;
        const double largest = grid.maxCoeff();
        if (!(largest > 0.0)) continue;
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) image.at<float>(band * R + r, c) = float(grid(r, c) / largest);
        }
    }
    const double fx = 0.2 * report.cellWidth, fy = 0.2 * report.cellHeight;
    // When a side would round to zero pixels, the target is left unchanged: 2 columns of cellWidth
    // 1 give 0.4.
    if (image.empty() || !(std::lround(C * fx) >= 1) || !(std::lround(4 * R * fy) >= 1)) return;
    cv::resize(image, target, cv::Size(), fx, fy, cv::INTER_NEAREST);
    const int W = target.cols;
    const int q = target.rows / 4;
    for (int j = 1; j <= 3; ++j) cv::line(target, cv::Point(0, j * q), cv::Point(W, j * q), cv::Scalar(1.0), 1, cv::LINE_8);
    static const char *const kLabels[4] = {"recent origin", "recent lost", "all origin", "all lost"};
    for (int j = 0; j < 4; ++j) {
        cv::putText(target, kLabels[j], cv::Point(10, int(j * q + 20)), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(1.0), 1,
                    cv::LINE_8, false);
    }
}

}  // namespace api
