#ifndef LUMORIX_API_VISUALIZATIONS_HPP
#define LUMORIX_API_VISUALIZATIONS_HPP

// The five views a caller can ask a session for: the camera image with the
// tracker's overlays (VIDEO), the trajectory plot (POSE), two images of the
// filter's covariance (COVARIANCE_MAGNITUDES, CORRELATION) and where tracks
// start and end (TRACK_STATISTICS).
//
// VIDEO, POSE and the covariance views hold a plain pointer to their session
// (not owned): they must not outlive it. TRACK_STATISTICS is not bound to a
// session. Views take no lock of their own: one thread at a time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "api/internal_api.hpp"
#include "api/pose_history.hpp"
#include "lumorix/visualization.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "tracker/records/track_statistics_report.hpp"

namespace api {

class VisualizationImplementationBase {};

/// The view of `type` ("VIDEO", "POSE", "COVARIANCE_MAGNITUDES", "CORRELATION",
/// "TRACK_STATISTICS", compared exactly) bound to `session`. "VIDEO" first turns
/// on the session's frame visualizations for good. Any other name is fatal:
/// "Unsupported visualization type: %s.".
std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type, InternalAPI *session);

class VisualizationVideo : public VisualizationImplementationBase, public lumorix::Visualization {
public:
    explicit VisualizationVideo(InternalAPI *session) : session_(session) {}
    /// The size and format of the helper's render-target template; fatal before
    /// the first frame visualization was prepared.
    std::unique_ptr<lumorix::Bitmap> createDefaultRenderTarget() override;
    /// Keeps the output (an empty pointer clears it).
    void update(std::shared_ptr<const lumorix::VioOutput> output) override;
    /// The output's frame visualization; the target is left alone without one.
    void render(lumorix::Bitmap &target) override;
    bool ready() override { return true; }

private:
    std::shared_ptr<const lumorix::VioOutput> lastOutput_;
    InternalAPI *session_;
};

class VisualizationPose : public VisualizationImplementationBase, public lumorix::Visualization {
public:
    explicit VisualizationPose(InternalAPI *session);
    /// A zero-filled RGB bitmap 500 wide and 1000 high.
    std::unique_ptr<lumorix::Bitmap> createDefaultRenderTarget() override;
    /// Keeps the output and adds it to the pose history; an empty pointer
    /// keeps the last output and adds nothing.
    void update(std::shared_ptr<const lumorix::VioOutput> output) override;
    /// The trajectory plot; nothing before the first output.
    void render(lumorix::Bitmap &target) override;
    bool ready() override { return true; }

    /// Reference trails (replays): each trail in ascending id (source 11 locks
    /// the alignment first when `lockAlignment`), then each GNSS track.
    void setReferencePoseTrails(const std::map<int, PoseHistoryHandler::Trail> &trails,
                                const std::map<int, std::vector<PoseHistoryHandler::GnssSample>> &gnssTracks,
                                bool lockAlignment);
    PoseHistoryHandler &history() { return *history_; }

private:
    std::shared_ptr<const lumorix::VioOutput> lastOutput_;
    InternalAPI *session_;
    std::unique_ptr<PoseHistoryHandler> history_;
};

class VisualizationTrackStatistics : public VisualizationImplementationBase, public lumorix::Visualization {
public:
    /// Fatal: the caller supplies its own target.
    std::unique_ptr<lumorix::Bitmap> createDefaultRenderTarget() override;
    /// Keeps a non-empty output; becomes ready with the first output whose
    /// frame visualization carries track statistics.
    void update(std::shared_ptr<const lumorix::VioOutput> output) override;
    /// The track statistics image of the last output; nothing before ready.
    void render(lumorix::Bitmap &target) override;
    bool ready() override { return ready_; }

private:
    std::shared_ptr<const lumorix::VioOutput> lastOutput_;
    bool ready_ = false;
};

class VisualizationCovarianceMagnitudes : public VisualizationImplementationBase, public lumorix::Visualization {
public:
    explicit VisualizationCovarianceMagnitudes(InternalAPI *session) : session_(session) {}
    /// A float bitmap drawn at once, at the size of the current covariance image.
    std::unique_ptr<lumorix::Bitmap> createDefaultRenderTarget() override;
    void update(std::shared_ptr<const lumorix::VioOutput>) override {}
    void render(lumorix::Bitmap &target) override;
    bool ready() override { return true; }

private:
    InternalAPI *session_;
};

class VisualizationCorrelation : public VisualizationImplementationBase, public lumorix::Visualization {
public:
    explicit VisualizationCorrelation(InternalAPI *session) : session_(session) {}
    /// As the magnitudes view's (drawn as magnitudes).
    std::unique_ptr<lumorix::Bitmap> createDefaultRenderTarget() override;
    void update(std::shared_ptr<const lumorix::VioOutput>) override {}
    void render(lumorix::Bitmap &target) override;
    bool ready() override { return true; }

private:
    InternalAPI *session_;
};

/// Where the filter's state blocks start, for the covariance image's block lines.
struct CovarianceLayout {
    /// POS, VEL, ORI, BGA, BAA, BAT, SFT; -1 for an absent block.
    int blockStarts[7] = {-1, -1, -1, -1, -1, -1, -1};
    /// Start of the camera-pose trail (7 states per pose).
    int trailStart = -1;
};

/// The block starts of the filter's state layout.
inline CovarianceLayout covarianceLayoutOf(const odometry::EkfStateLayout &state) {
    CovarianceLayout layout;
    for (int i = 0; i < 7; ++i) layout.blockStarts[i] = state.start[i];
    layout.trailStart = state.start[int(odometry::EkfVariable::CAM)];
    return layout;
}

/// The covariance image of `covariance` (n x n) into `target` (single-channel
/// float, 10 x 10 pixels per element, white small, black large): the first
/// min(n, 47) states, then up to three 3-state extra point blocks starting at
/// `extraIndex` when they lie beyond those, with block boundaries in black.
/// `correlation` draws 1 - |correlation coefficient| (a state of zero variance
/// counts as uncorrelated); otherwise 1 - (clamp(log10 |P|, -12, -1) + 12) / 11.
void drawCovarianceImage(const Eigen::MatrixXd &covariance, int extraIndex, const CovarianceLayout &layout,
                         bool correlation, cv::Mat &target);

/// Four bands over one another, "recent origin", "recent lost", "all origin",
/// "all lost", each normalised by its own largest count (an all-zero band
/// stays black), scaled to a fifth of the camera image per band, with white
/// separators and labels. `target` becomes a single-channel float image.
void drawTrackStatisticsImage(const tracker::TrackStatisticsReport &report, cv::Mat &target);

/// The states `drawCovarianceImage` keeps, in order.
std::vector<int> keptCovarianceStates(int stateCount, int extraIndex);

}  // namespace api

#endif
