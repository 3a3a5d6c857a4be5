#ifndef LUMORIX_API_VISUALIZATION_HELPER_HPP
#define LUMORIX_API_VISUALIZATION_HELPER_HPP

// Turns camera input into the picture the video view shows, and draws the
// tracker's and the filter's debug data over it.
//
// Two stages: when a frame enters a session that has a video view, the frame
// input has the helper prepare a frame visualization record (the composed
// colour image of the frame's cameras and each camera's rectangle in it); the
// odometry stages fill the record and it comes back with the output. When the
// caller renders, `visualize` copies the composed image into the target and
// draws what the session's visualization settings ask for. All images are
// 8-bit with channels in RGB order (RGBA where four channels are used).
//
// Threads: the prepare operations run in the thread that feeds frames,
// createRenderTarget, visualize and plotPoses in the thread that renders. The
// render-target template they share is guarded by a mutex; nothing else is
// shared.

#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "api/internal_api.hpp"
#include "lumorix/bitmap.hpp"

namespace lumorix {
class VioOutput;
}
namespace odometry {
struct FrameVisualization;
}
namespace tracker {
class FrameSet;
}
namespace api {
class PoseHistoryHandler;
}

namespace api_visualization_helpers {

/// The part of the helper that only draws frame visualizations.
class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer() = default;
    /// A new bitmap (pixels not initialised) of the size, channel count and
    /// element type of the render-target template. Fatal while the template is
    /// empty, that is before the first frame visualization was prepared.
    virtual std::unique_ptr<lumorix::Bitmap> createRenderTarget() = 0;
    /// Copies the record's image into the target (which takes its size and
    /// type) and draws the overlays the settings ask for.
    virtual void visualize(const odometry::FrameVisualization &record, lumorix::Bitmap &target) = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    /// One colour frame: the record's image is a copy of it, its rectangle the
    /// helper's size.
    virtual std::unique_ptr<odometry::FrameVisualization> prepareMonoFrame(
        std::shared_ptr<lumorix::Bitmap> frame) = 0;
    /// Two colour frames composed by `stereoVisualizationLayout` (modulo 4):
    /// 0 side by side, 1 second above first, 2 second left of first, 3 first
    /// above second.
    virtual std::unique_ptr<odometry::FrameVisualization> prepareStereoFrames(
        std::shared_ptr<lumorix::Bitmap> first, std::shared_ptr<lumorix::Bitmap> second) = 0;
    /// Up to nine frames in a grid of tiles of the largest camera size; a set
    /// of more frames shows its first nine (warned once).
    virtual std::unique_ptr<odometry::FrameVisualization> prepareFrameSet(const tracker::FrameSet &frameSet) = 0;
    /// Colour beside the depth in grey (depth x scale x 63.75, so 4 m is white).
    /// With `aligned` and equal sizes the second rectangle is empty, so
    /// overlays are not drawn twice. Needs `useStereo`.
    virtual std::unique_ptr<odometry::FrameVisualization> prepareRgbdFrames(const cv::Mat &color,
                                                                           const cv::Mat &depth, double depthScale,
                                                                           bool aligned) = 0;
    /// Depth alone at the helper's size, beside a black canvas with
    /// `useStereo`, over `first` and `second` with `useSlam` as well.
    virtual std::unique_ptr<odometry::FrameVisualization> prepareDepthFrame(
        const cv::Mat &depth, double depthScale, bool aligned, std::shared_ptr<lumorix::Bitmap> first,
        std::shared_ptr<lumorix::Bitmap> second) = 0;
    /// The pose view's trajectory plot with the settings' `thickPoseTrails`.
    virtual void plotPoses(cv::Mat &target, const lumorix::VioOutput *output, api::PoseHistoryHandler *history) = 0;

    /// A helper for frames of `width` x `height`. It keeps a reference to
    /// `parameters` and reads them at every call: the record must outlive it.
    /// With `settingsMutex`, the visualization settings are read under it
    /// (the session changes them under that mutex from any thread).
    static std::unique_ptr<VisualizationHelper> create(int width, int height,
                                                       const api::InternalAPI::DebugParameters &parameters,
                                                       std::mutex *settingsMutex = nullptr);
};

}  // namespace api_visualization_helpers

#endif
