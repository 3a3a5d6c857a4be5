/*
 * Builds the picture a visualization starts from and later draws overlays on a copy of it. Each
 * prepare method returns a record with an image and, unless there are no frames, one rectangle per
 * camera; visualize copies the image into the target bitmap and uses the rectangles to place what
 * the tracker and odometry added to the record. createRenderTarget works from template_, so a
 * prepare method has to fill that first. template_ has its own mutex and the settings may have
 * another, while the scratch buffers have none, so calls that share a buffer must not overlap.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "api/debug_parameters.hpp"
#include "api/trajectory_plot.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace api_visualization_helpers {
namespace {

using odometry::FrameVisualization;
using Flow = odometry::FlowVisualizationMode;

// Colours as (red, green, blue); alpha stays opaque in four-channel images.
cv::Scalar rgb(double r, double g, double b) { return {r, g, b, 255.0}; }
const cv::Scalar kWhite = rgb(255, 255, 255);
const cv::Scalar kBlack = rgb(0, 0, 0);
const cv::Scalar kRed = rgb(255, 0, 0);
const cv::Scalar kDarkRed = rgb(170, 0, 0);
const cv::Scalar kGreen = rgb(0, 255, 0);
const cv::Scalar kBlue = rgb(0, 0, 255);
const cv::Scalar kOrange = rgb(255, 128, 0);
const cv::Scalar kMagenta = rgb(255, 0, 255);
const cv::Scalar kPurple = rgb(100, 0, 100);
const cv::Scalar kYellow = rgb(255, 255, 0);
const cv::Scalar kCyan = rgb(0, 255, 255);
const cv::Scalar kPink = rgb(255, 192, 203);
const cv::Scalar kGrey = rgb(153, 153, 153);
const cv::Scalar kDarkGrey = rgb(50, 50, 50);

// Indexed by the number of the point pair in drawEpipolar, whose limit of 20 has to match this
// size. The named colours are copied during start-up in order of definition, so this table must
// stay below them.
const cv::Scalar kEpipolarColors[20] = {
    kWhite,          kBlack,          kRed,           kGreen,          kBlue,
    kYellow,         kMagenta,        kCyan,          rgb(128, 0, 0),  rgb(0, 128, 0),
    rgb(0, 0, 128),  rgb(128, 255, 0), rgb(128, 0, 255), rgb(255, 128, 0), rgb(0, 128, 255),
    rgb(255, 0, 128), rgb(0, 255, 128), rgb(128, 255, 255), rgb(255, 128, 255), rgb(255, 255, 128),
};

// The most that gridOf can place, 3 x 3; kGridCells has one entry for each.
constexpr int kMaxGridFrames = 9;

// Nearest pixel; far-off or broken points are held to a range the drawing
// arithmetic cannot overflow (they fall outside the image either way).
int pixelCoordinate(double v) { return std::isfinite(v) ? cvRound(std::clamp(v, -1e8, 1e8)) : -100000000; }
cv::Point px(double x, double y) { return {pixelCoordinate(x), pixelCoordinate(y)}; }
cv::Point px(const tracker::Feature::Point &p) { return px(p.x, p.y); }
cv::Point px(const Eigen::Vector2f &p) { return px(p.x(), p.y()); }
cv::Point px(const Eigen::Vector2d &p) { return px(p.x(), p.y()); }

void line(cv::Mat &image, cv::Point a, cv::Point b, const cv::Scalar &color, int thickness = 1) {
    cv::line(image, a, b, color, thickness, cv::LINE_8);
}
void circle(cv::Mat &image, cv::Point c, int radius, const cv::Scalar &color, int thickness = 1) {
    cv::circle(image, c, radius, color, thickness, cv::LINE_8);
}

// The part of `view` inside `rect`, clipped to the view.
cv::Mat tile(cv::Mat &view, const cv::Rect &rect) { return view(rect & cv::Rect(0, 0, view.cols, view.rows)); }

// A three-channel picture is returned as a header on the same pixels, so callers must not draw on
// the result. Conversion keeps the element depth: a 16-bit grey picture becomes 16-bit RGB, which
// is why callers check for CV_8UC3 afterwards.
cv::Mat toRgb(const cv::Mat &picture) {
    cv::Mat out;
    if (picture.channels() == 1) {
        cv::cvtColor(picture, out, cv::COLOR_GRAY2RGB);
    } else if (picture.channels() == 4) {
        cv::cvtColor(picture, out, cv::COLOR_RGBA2RGB);
    } else {
        out = picture;
    }
    return out;
}

void toRgba(const cv::Mat &picture, cv::Mat &out) {
    if (picture.channels() == 1) {
        cv::cvtColor(picture, out, cv::COLOR_GRAY2RGBA);
    } else if (picture.channels() == 3) {
        cv::cvtColor(picture, out, cv::COLOR_RGB2RGBA);
    } else {
        // A copy rather than a shared header, so that out, a buffer kept between frames, does not
        // alias the caller's picture.
        picture.copyTo(out);
    }
}

// Grid (columns, rows) for n frames, and the cell of frame i.
cv::Size gridOf(int n) {
    // Five frames take 3 x 2 cells and leave one black.
    if (n <= 1) return {1, 1};
    if (n == 2) return {2, 1};
    if (n <= 4) return {2, 2};
    if (n <= 6) return {3, 2};
    return {3, 3};
}
// Not row by row: the first four cells fill the 2 x 2 block, the next two the third column, the
// last three the third row. Each cell therefore lies inside the grid gridOf gives for that many
// frames, and frame 2 is at (0, 1) in every grid that has it.
const cv::Point kGridCells[kMaxGridFrames] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};

class VisualizationHelperImplementation final : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height, const api::InternalAPI::DebugParameters &parameters,
                                      std::mutex *settingsMutex)
        : parameters_(parameters), settingsMutex_(settingsMutex), width_(width), height_(height) {}

    std::unique_ptr<lumorix::Bitmap> createRenderTarget() override {
        // The test and the use of template_ share one lock, so a prepare call on another thread
        // cannot replace it in between.
        std::lock_guard<std::mutex> lock(templateMutex_);
        LUMORIX_CHECK(!template_.empty(),
                      "The VIDEO visualization render target must not be created before first output from VIO API.");
        return util::Bitmap::createLike(template_);
    }

    std::unique_ptr<FrameVisualization> prepareMonoFrame(std::shared_ptr<lumorix::Bitmap> frame) override {
        const cv::Mat pixels = frame->asOpenCV();
        {
            std::lock_guard<std::mutex> lock(templateMutex_);
            // Only the first frame sets the template, four-channel whatever the type of the frame.
            // Its pixels are left unset, since it serves as a pattern for new bitmaps.
            if (template_.empty()) template_.create(pixels.rows, pixels.cols, CV_8UC4);
        }
        auto record = std::make_unique<FrameVisualization>();
        // The clone gives the record pixels of its own, so later writes to the frame cannot reach
        // it.
        record->image = pixels.clone();
        record->frameRects.emplace_back(0, 0, width_, height_);
        return record;
    }

    std::unique_ptr<FrameVisualization> prepareStereoFrames(std::shared_ptr<lumorix::Bitmap> first,
                                                             std::shared_ptr<lumorix::Bitmap> second) override {
        return composeStereo(first->asOpenCV(), second->asOpenCV());
    }

    std::unique_ptr<FrameVisualization> prepareFrameSet(const tracker::FrameSet &frameSet) override {
        std::vector<tracker::Frame *> frames;
        // The effective frames are used when the set has them, otherwise its frames as they came.
        // The pointers own nothing and are valid while the frame set is.
        if (frameSet.config && frameSet.hasEffectiveFrames()) {
            frameSet.getEffectiveFrames(frames);
        } else {
            for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
        }
        auto record = std::make_unique<FrameVisualization>();
        // No frames: the record has neither image nor rectangles, and the template stays as it
        // was.
        if (frames.empty()) return record;
        if (frames.size() > std::size_t(kMaxGridFrames)) {
            // Warned once per helper, not once per frame set.
            if (!gridWarned_) {
                util::warn("Frame visualization shows the first %d of %zu frames.", kMaxGridFrames, frames.size());
                gridWarned_ = true;
            }
            frames.resize(kMaxGridFrames);
        }

        int tw = 0, th = 0;
        for (const tracker::Frame *frame : frames) {
            // A frame with neither camera info nor bitmap keeps -1, which the maximum below
            // ignores. Width and height are maximised separately, so 640 x 480 next to 480 x 640
            // gives 640 x 640 tiles.
            int w = -1, h = -1;
            if (frame->getCameraInfo() != nullptr) {
                w = frame->getCameraWidth();
                h = frame->getCameraHeight();
            } else if (frame->bitmap) {
                w = frame->bitmap->getWidth();
                h = frame->bitmap->getHeight();
            }
            tw = std::max(tw, w);
            th = std::max(th, h);
        }
        const int n = int(frames.size());
        const cv::Size grid = gridOf(n);
        // Zeroed so that cells without a picture are black. Five frames of 640 x 480 give an image
        // of 1920 x 960.
        cv::Mat image = cv::Mat::zeros(grid.height * th, grid.width * tw, CV_8UC3);
        for (int i = 0; i < n; ++i) {
            const cv::Rect rect(kGridCells[i].x * tw, kGridCells[i].y * th, tw, th);
            // Added before either continue below, so the index of a rectangle stays equal to the
            // index of its frame even when there is no picture to show.
            record->frameRects.push_back(rect);
            const tracker::Frame *frame = frames[i];
            std::shared_ptr<util::Bitmap> picture = frame->bitmap;
            if (!picture || picture->empty()) picture = frame->depthBitmap;
            if (!picture || picture->empty()) continue;
            const cv::Mat rgbPicture = toRgb(picture->getMat());
            // Pictures are not scaled: one that does not fill its tile exactly, or is not 8-bit
            // RGB, leaves the tile black.
            if (rgbPicture.type() == CV_8UC3 && rgbPicture.cols == tw && rgbPicture.rows == th) {
                rgbPicture.copyTo(image(rect));
            }
        }
        record->image = image;
        std::lock_guard<std::mutex> lock(templateMutex_);
        // Replaced on each call, unlike in prepareMonoFrame, so new render targets follow a change
        // in the number or size of frames.
        template_ = image;
        return record;
    }

    std::unique_ptr<FrameVisualization> prepareRgbdFrames(const cv::Mat &color, const cv::Mat &depth,
                                                          double depthScale, bool aligned) override {
        LUMORIX_ASSERT(parameters_.tracker.useStereo, 498);
        LUMORIX_ASSERT(!color.empty(), 499);
        LUMORIX_ASSERT(!depth.empty(), 500);
        const bool together = aligned && color.size() == depth.size();
        if (together) {
            // 63.75 is 255 / 4: a scaled depth of 1 becomes 64, 4 becomes 255, and anything beyond
            // saturates at 255.
            depth.convertTo(depth8_, CV_8U, depthScale * 63.75);
            toRgba(color, colorAlpha_);
        } else {
            // The concatenation in composeStereo needs matching sizes, so both pictures are put in
            // the top left corner of a common black one. Colour 640 x 480 with depth 320 x 240
            // gives two pictures of 640 x 480.
            const cv::Size size(std::max(color.cols, depth.cols), std::max(color.rows, depth.rows));
            if (depth8_.size() != size || depth8_.type() != CV_8UC1) depth8_.create(size, CV_8UC1);
            // Clears what an earlier, perhaps larger, depth picture left outside the part written
            // next.
            depth8_.setTo(0);
            // The destination is a temporary header on part of depth8_. Size and type already
            // match, so convertTo writes in place; with another type it would allocate a new
            // buffer and depth8_ would stay black.
            depth.convertTo(depth8_(cv::Rect(0, 0, depth.cols, depth.rows)), CV_8U, depthScale * 63.75);
            const cv::Mat colorRgb = toRgb(color);
            if (paddedColor_.size() != size || paddedColor_.type() != colorRgb.type()) {
                paddedColor_.create(size, colorRgb.type());
            }
            paddedColor_.setTo(0);
            colorRgb.copyTo(paddedColor_(cv::Rect(0, 0, color.cols, color.rows)));
            toRgba(paddedColor_, colorAlpha_);
        }
        // Depth becomes four-channel like the colour picture, because pictures of different types
        // cannot be concatenated.
        cv::cvtColor(depth8_, depthRgba_, cv::COLOR_GRAY2RGBA);
        auto record = composeStereo(colorAlpha_, depthRgba_);
        // Depth aligned with the colour picture has no view of its own, so the second tile is made
        // empty. The entry itself stays, since visualize asks for index 1 in stereo.
        if (aligned) record->frameRects.at(1) = cv::Rect(0, 0, 0, 0);
        return record;
    }

    std::unique_ptr<FrameVisualization> prepareDepthFrame(const cv::Mat &depth, double depthScale, bool aligned,
                                                          std::shared_ptr<lumorix::Bitmap> first,
                                                          std::shared_ptr<lumorix::Bitmap> second) override {
        const cv::Size size(width_, height_);
        // A black picture made once. It stands in for missing depth and fills the right half of
        // the stereo picture; nothing writes to it afterwards.
        if (canvas_.empty()) canvas_ = cv::Mat::zeros(size, CV_8UC3);
        auto record = std::make_unique<FrameVisualization>();
        const bool stereo = parameters_.tracker.useStereo;
        const bool slam = parameters_.slam.useSlam;
        if (depth.empty()) {
            // Shares the canvas pixels with the record. That works because visualize draws on its
            // copy and not on record.image.
            record->image = canvas_;
            record->frameRects.emplace_back(0, 0, width_, height_);
            setTemplate(canvas_);
            return record;
        }
        if (aligned && depth.size() == size) {
            depth.convertTo(depth8_, CV_8U, depthScale * 63.75);
        } else {
            if (depth8_.size() != size || depth8_.type() != CV_8UC1) depth8_.create(size, CV_8UC1);
            depth8_.setTo(0);
            // The part that depth and view have in common. A depth picture 800 wide in a 640 wide
            // view loses its right 160 columns; a smaller one leaves black to the right and below.
            const cv::Rect part(0, 0, std::min(depth.cols, width_), std::min(depth.rows, height_));
            if ((depth.cols > width_ || depth.rows > height_) && !cropWarned_) {
                util::warn("NOTE: depth image is cropped in visualization");
                cropWarned_ = true;
            }
            depth(part).convertTo(depth8_(part), CV_8U, depthScale * 63.75);
        }
        cv::Mat depthColor;
        cv::cvtColor(depth8_, depthColor, cv::COLOR_GRAY2RGB);
        if (!stereo) {
            record->image = depthColor;
            record->frameRects.emplace_back(0, 0, width_, height_);
            // The canvas has the same size and type as depthColor, so it can serve as the pattern
            // without holding on to the record's image.
            setTemplate(canvas_);
            return record;
        }
        record->frameRects = {cv::Rect(0, 0, width_, height_), cv::Rect(width_, 0, width_, height_)};
        // The right half is black, so overlays of the second camera are drawn on a plain
        // background.
        cv::hconcat(depthColor, canvas_, upperRow_);
        if (!slam) {
            // upperRow_ is overwritten by the next call, so the record needs its own copy.
            record->image = upperRow_.clone();
            setTemplate(record->image);
            return record;
        }
        // With SLAM a second row follows, holding rectangles 2 and 3. A 640 x 480 view then gives
        // a picture of 1280 x 960.
        record->frameRects.emplace_back(0, height_, width_, height_);
        record->frameRects.emplace_back(width_, height_, width_, height_);
        // Kept between calls: when no new pair arrives, the last one stays visible, and before the
        // first pair the row is black.
        if (lowerRow_.empty()) lowerRow_ = cv::Mat::zeros(height_, 2 * width_, CV_8UC3);
        if (first && second) {
            const cv::Mat a = toRgb(first->asOpenCV()), b = toRgb(second->asOpenCV());
            // cv::hconcat throws on different types or row counts, so a pair that does not match
            // leaves the row as it was.
            if (a.type() == CV_8UC3 && a.type() == b.type() && a.rows == b.rows) cv::hconcat(a, b, lowerRow_);
        }
        // The lower pictures come in their own size, so the row may have another width than the
        // upper one. The upper row is then shown alone.
        if (lowerRow_.type() == upperRow_.type() && lowerRow_.cols == upperRow_.cols) {
            cv::vconcat(upperRow_, lowerRow_, record->image);
        } else {
            record->image = upperRow_.clone();
        }
        std::lock_guard<std::mutex> lock(templateMutex_);
        // Fills an empty template but does not replace one, so setTemplate would not do here.
        if (template_.empty()) template_ = record->image;
        return record;
    }

    void plotPoses(cv::Mat &target, const lumorix::VioOutput *output, api::PoseHistoryHandler *history) override {
        if (history == nullptr) return;
        // The namespace is spelled out because this member hides the free function of the same
        // name; without it the call would look up the member.
        api_visualization_helpers::plotPoses(target, output, *history, currentSettings().thickPoseTrails);
    }

    void visualize(const FrameVisualization &record, lumorix::Bitmap &targetBitmap) override;

private:
    // Joins two pictures in the configured layout. In every case rectangle 0 belongs to a and
    // rectangle 1 to b, so code that looks up a camera need not know the layout. The rectangles
    // use the configured size, so both pictures must have it for overlays to line up.
    std::unique_ptr<FrameVisualization> composeStereo(const cv::Mat &a, const cv::Mat &b) {
        // The second remainder folds negative values into 0 to 3: -1 gives (-1 + 4) % 4 = 3.
        const int layout = ((parameters_.odometry.stereoVisualizationLayout % 4) + 4) % 4;
        const int W = width_, H = height_;
        auto record = std::make_unique<FrameVisualization>();
        // Held through the concatenation, not just the assignment: out shares the template's
        // pixels, and OpenCV writes into them when size and type fit.
        std::lock_guard<std::mutex> lock(templateMutex_);
        cv::Mat out = template_;
        switch (layout) {
        case 0:
            cv::hconcat(a, b, out);
            record->frameRects = {cv::Rect(0, 0, W, H), cv::Rect(W, 0, W, H)};
            break;
        case 1:
            cv::vconcat(b, a, out);
            record->frameRects = {cv::Rect(0, H, W, H), cv::Rect(0, 0, W, H)};
            break;
        case 2:
            cv::hconcat(b, a, out);
            record->frameRects = {cv::Rect(W, 0, W, H), cv::Rect(0, 0, W, H)};
            break;
        default:
            cv::vconcat(a, b, out);
            record->frameRects = {cv::Rect(0, 0, W, H), cv::Rect(0, H, W, H)};
            break;
        }
        if (template_.empty()) template_ = out;
        // out may be the template's own buffer, which the next pair overwrites, so the record gets
        // a copy.
        record->image = out.clone();
        return record;
    }

    // Tile i of `view` for every rectangle, made once per overlay.
    std::vector<cv::Mat> &tilesOf(const FrameVisualization &record, cv::Mat &view) const {
        // The vector is shared scratch: a second call replaces the tiles the first returned. The
        // tiles are headers on the pixels of view, so drawing on them draws on view.
        tileScratch_.clear();
        for (const cv::Rect &rect : record.frameRects) tileScratch_.push_back(tile(view, rect));
        return tileScratch_;
    }

    void setTemplate(const cv::Mat &image) {
        // Takes the lock itself, so it must not be called with templateMutex_ held; std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(templateMutex_);
        template_ = image;
    }

    void drawOverlaps(const FrameVisualization &record, cv::Mat &full) const;
    void drawDetectionMasks(const FrameVisualization &record, cv::Mat &full) const;
    void drawTracks(const FrameVisualization &record, cv::Mat &primary, bool all, int tailLength) const;

    /// A copy of the visualization settings, taken under the session's mutex.
    api::VisualizationSettings currentSettings() const {
        // Without a mutex the settings are read directly. With one, it is held just for the copy,
        // so drawing does not block whoever changes the settings.
        if (settingsMutex_ == nullptr) return parameters_.visualizationSettings;
        std::lock_guard<std::mutex> lock(*settingsMutex_);
        return parameters_.visualizationSettings;
    }
    void drawFlow(const FrameVisualization &record, cv::Mat &full, bool byStatus) const;
    void drawCorners(const FrameVisualization &record, cv::Mat &full) const;
    void drawVisualUpdate(const FrameVisualization::VisualUpdateTrack &track, int observation, cv::Mat &view) const;
    void drawEpipolar(const FrameVisualization &record, cv::Mat &full) const;
    void drawVps(const FrameVisualization &record, cv::Mat &full) const;

    // A reference, so changed values take effect without a new helper. The visualization settings
    // are read under the settings mutex when there is one; the tracker, slam and odometry values
    // are read without a lock and must not change during a call.
    const api::InternalAPI::DebugParameters &parameters_;
    std::mutex *const settingsMutex_;
    const int width_;
    const int height_;
    std::mutex templateMutex_;
    // Guarded by templateMutex_. Its shape matters to createRenderTarget; its pixels may be those
    // of an earlier picture.
    cv::Mat template_;
    // Working buffers of the prepare methods, from here to upperRow_, kept so that frames of the
    // same size need no new allocation.
    cv::Mat depth8_;
    cv::Mat colorAlpha_;
    cv::Mat paddedColor_;
    cv::Mat depthRgba_;
    cv::Mat canvas_;
    cv::Mat lowerRow_;
    cv::Mat upperRow_;
    // Points of one visual-update vector, kept between calls.
    mutable std::vector<std::pair<cv::Point, cv::Scalar>> drawnScratch_;
    // Mutable because the const drawing methods fill it. Two visualize calls on one helper must
    // therefore not run at the same time.
    mutable std::vector<cv::Mat> tileScratch_;
    bool gridWarned_ = false;
    bool cropWarned_ = false;
};

void VisualizationHelperImplementation::visualize(const FrameVisualization &record, lumorix::Bitmap &targetBitmap) {
    auto *bitmap = dynamic_cast<util::Bitmap *>(&targetBitmap);
    LUMORIX_CHECK(bitmap != nullptr, "visualization target is not a session bitmap");
    cv::Mat &target = bitmap->getMat();
    record.image.copyTo(target);
    // One copy for the whole call, so a change made meanwhile cannot mix two sets of settings in
    // one picture.
    const api::VisualizationSettings settings = currentSettings();
    using Settings = api::VisualizationSettings;
    const int mode = settings.mode;
    // In any other mode the plain image is the result.
    if (mode != Settings::kOverlays && mode != Settings::kPyramid && mode != Settings::kCornerMeasure &&
        mode != Settings::kDisparity && mode != Settings::kDepth) {
        return;
    }

    // Taken after the copy above, because copyTo may give the target a new buffer when size or
    // type differ. The header shares the target's pixels, so drawing on it needs no copy back.
    cv::Mat full = target;
    cv::Mat primary = full;
    if (parameters_.tracker.useStereo) {
        (void)record.frameRects.at(1);  // a stereo view needs both rectangles
        primary = tile(full, record.frameRects.at(0));
    }

    using View = tracker::Image;
    if (mode == Settings::kPyramid || mode == Settings::kCornerMeasure) {
        if (record.trackerImage) {
            record.trackerImage->visualize(primary,
                                           mode == Settings::kPyramid ? View::kPyramidView : View::kDetectionMaskView);
        }
        return;
    }
    if (mode == Settings::kDisparity || mode == Settings::kDepth) {
        if (record.trackerImage) {
            record.trackerImage->visualize(primary,
                                           mode == Settings::kDisparity ? View::kDisparityView : View::kDepthView);
        }
        drawCorners(record, primary);
        // Observation 1 is left out, since these views fill primary and not the whole picture.
        for (const auto &track : record.visualUpdateTracks) drawVisualUpdate(track, 0, primary);
        return;
    }

    // Later overlays cover earlier ones. Overlaps and masks come first because they change the
    // colour of pixels already there and would tint lines drawn before them.
    if (settings.displayOverlap && record.overlaps) drawOverlaps(record, full);
    if (settings.displayFeatureDetectionMask) drawDetectionMasks(record, full);
    if (settings.displayTracks || settings.displayTracksAll) {
        drawTracks(record, primary, settings.displayTracksAll, settings.trackTailLength);
    }
    if (settings.displayFlow) drawFlow(record, full, false);
    if (settings.displayFlowStatus) drawFlow(record, full, true);
    if (settings.displayCorners) drawCorners(record, full);
    if (settings.displayVisualUpdates) {
        for (const auto &track : record.visualUpdateTracks) {
            // Track coordinates are relative to their own frame, so each observation is drawn on
            // the tile of its frame index. A negative second index means there is no second
            // observation.
            cv::Mat view0 = tile(full, record.frameRects.at(track.frameIndex[0]));
            drawVisualUpdate(track, 0, view0);
            if (track.frameIndex[1] >= 0) {
                cv::Mat view1 = tile(full, record.frameRects.at(track.frameIndex[1]));
                drawVisualUpdate(track, 1, view1);
            }
        }
    }
    if (settings.displayStereoEpipolarCurves) drawEpipolar(record, full);
    if (settings.displayVps) drawVps(record, full);
}

void VisualizationHelperImplementation::drawOverlaps(const FrameVisualization &record, cv::Mat &full) const {
    for (const tracker::OverlapRect &overlap : *record.overlaps) {
        // The coordinates are those of the other frame's picture, so its rectangle gives the
        // offset, while the frame that overlaps it chooses the colour: frame 1 gives green, frame
        // 3 red again.
        const cv::Point origin = record.frameRects.at(overlap.otherFrameIndex).tl();
        const int x0 = int(overlap.x0) + origin.x, y0 = int(overlap.y0) + origin.y;
        const int x1 = int(overlap.x1) + origin.x, y1 = int(overlap.y1) + origin.y;
        const cv::Rect area = cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & cv::Rect(0, 0, full.cols, full.rows);
        // cv::Rect sorts its two corners, so a reversed overlap would come out as a valid area;
        // comparing the corners themselves rejects it.
        if (area.empty() || x1 <= x0 || y1 <= y0) continue;
        const int channel = int(overlap.frameIndex % 3);
        // That channel becomes value / 2 + 128 (the halved value never has
        // its top bit set, so the addition is an or); the others stay.
        cv::Mat region = full(area);
        const int channels = region.channels();
        if (channel >= channels) continue;
        for (int y = 0; y < region.rows; ++y) {
            std::uint8_t *row = region.ptr<std::uint8_t>(y) + channel;
            // A value of 200 becomes 100 + 128 = 228, and 0 becomes 128, so the picture remains
            // visible under the tint.
            for (int x = 0; x < region.cols; ++x) row[x * channels] = std::uint8_t((row[x * channels] >> 1) | 0x80);
        }
    }
}

void VisualizationHelperImplementation::drawDetectionMasks(const FrameVisualization &record, cv::Mat &full) const {
    for (std::size_t i = 0; i < record.detectionMasks.size(); ++i) {
        const cv::Mat &mask = record.detectionMasks[i];
        if (mask.empty()) continue;
        // Mask i belongs to rectangle i; a non-empty mask without a rectangle throws.
        cv::Mat view = tile(full, record.frameRects.at(i));
        const int rows = std::min(view.rows, mask.rows), cols = std::min(view.cols, mask.cols);
        // Red gains (1 - mask) x 128, saturated: 128 where the mask is 0,
        // nothing elsewhere. Masks are mostly non-zero: eight mask bytes are
        // tested at once and skipped when none is zero.
        const int channels = view.channels();
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t *m = mask.ptr<std::uint8_t>(y);
            std::uint8_t *row = view.ptr<std::uint8_t>(y);
            int x = 0;
            // Stops while eight whole bytes remain, so nothing is read past the end of the row;
            // the loop below handles the rest.
            for (; x + 8 <= cols; x += 8) {
                std::uint64_t bytes;
                // memcpy because the mask address need not be aligned for a 64-bit read.
                std::memcpy(&bytes, m + x, sizeof(bytes));
                // Subtracting one sets the top bit of a zero byte, and ~bytes drops those that had
                // it set before, so the result is zero exactly when no byte is zero. A borrow can
                // also mark a 0x01 next to a zero byte, which is why the loop below tests each
                // byte again.
                if (((bytes - 0x0101010101010101ull) & ~bytes & 0x8080808080808080ull) == 0) continue;
                for (int k = x; k < x + 8; ++k) {
                    if (m[k] == 0) row[k * channels] = cv::saturate_cast<std::uint8_t>(row[k * channels] + 128);
                }
            }
            for (; x < cols; ++x) {
                if (m[x] == 0) row[x * channels] = cv::saturate_cast<std::uint8_t>(row[x * channels] + 128);
            }
        }
    }
}

void VisualizationHelperImplementation::drawTracks(const FrameVisualization &record, cv::Mat &primary, bool all,
                                                   int tailLength) const {
    // The radius is 3 for a long side of 1280 and 2 for 640, and never below 1.
    const int r = std::max(1, int(std::lround(3.0 * std::max(primary.cols, primary.rows) / 1280.0)));
    for (const auto &[id, track] : record.tracks) {
        // Lost tracks appear, in grey, only when all tracks are asked for.
        if (!track.active && !all) continue;
        if (track.points.empty()) continue;
        const cv::Scalar &color = track.active ? kWhite : kGrey;
        // With a tail length, only the newest points (the track's start
        // marker goes with the oldest of them).
        const std::size_t first = tailLength > 0 && track.points.size() > std::size_t(tailLength)
                                      ? track.points.size() - std::size_t(tailLength)
                                      : 0;
        // Each step draws the segment back to the point before it. With 10 points and a tail of 4,
        // first is 6 and points 6 to 9 are shown; a track of one point gets just its start marker.
        for (std::size_t j = first + 1; j < track.points.size(); ++j) {
            line(primary, px(track.points[j]), px(track.points[j - 1]), color);
            circle(primary, px(track.points[j]), r, color);
        }
        circle(primary, px(track.points[first]), 2 * r, color);
    }
}

void VisualizationHelperImplementation::drawFlow(const FrameVisualization &record, cv::Mat &full,
                                                 bool byStatus) const {
    if (record.frameRects.empty()) return;
    // A radius of 4 for a frame 480 high, and at least 1 for small frames.
    const int q = std::max(1, record.frameRects[0].height / 120);
    const int predictionMode = parameters_.tracker.flowVisualizationMode;
    std::vector<cv::Mat> &tiles = tilesOf(record, full);
    for (std::size_t b = 0; b < record.flowFrom.size(); ++b) {
        const tracker::Feature &from = record.flowFrom[b];
        // flowFrom and flowTo are parallel lists; a shorter flowTo throws.
        const tracker::Feature &to = record.flowTo.at(b);
        for (int i = 0; i < 2; ++i) {
            // The camera comes from the new feature, and both ends of the line are drawn on that
            // camera's tile. A negative index means the feature has no observation there.
            const int camera = to.cameraIndex[i];
            if (camera < 0) continue;
            const int status = to.status[i];
            if (status == 0) continue;
            cv::Mat &view = tiles.at(camera);
            if (byStatus) {
                // (-1, -1) marks a missing start point, from which no line can be drawn.
                if (from.point[i].x == -1.0f && from.point[i].y == -1.0f) continue;
                // Indexed by status. The null at 0 is not reached, because status 0 was skipped
                // above; values outside the table are drawn in black, as status 2 is.
                static const cv::Scalar *const kStatusColors[9] = {nullptr, &kWhite, &kBlack, &kCyan, &kGreen,
                                                                   &kRed,   &kDarkRed, &kMagenta, &kPink};
                const cv::Scalar &color = status > 8 || status < 0 ? kBlack : *kStatusColors[status];
                line(view, px(from.point[i]), px(to.point[i]), color);
                circle(view, px(to.point[i]), q, color);
                continue;
            }
            line(view, px(from.point[i]), px(to.point[i]), kRed);
            circle(view, px(to.point[i]), q, kRed);
            // Temporal predictions go with observation 0 and stereo ones with observation 1, so at
            // most one of the two gets a prediction.
            if ((i == 0 && predictionMode == Flow::TEMPORAL) || (i == 1 && predictionMode == Flow::STEREO)) {
                // Predictions are stored per camera and looked up by feature id. Either may be
                // missing, and then the red line stands alone.
                if (std::size_t(camera) >= record.flowPredictions.size()) continue;
                const auto &predictions = record.flowPredictions[camera];
                auto it = predictions.find(from.id);
                if (it == predictions.end()) continue;
                // Starts at the same point as the red line, so the gap between the two ends shows
                // how far the prediction was off.
                line(view, px(from.point[i]), px(it->second), kWhite);
                circle(view, px(it->second), q, kWhite);
            }
        }
    }
}

void VisualizationHelperImplementation::drawCorners(const FrameVisualization &record, cv::Mat &full) const {
    if (record.frameRects.empty()) return;
    const cv::Rect &first = record.frameRects[0];
    // Measured on the first frame and not the whole picture, so symbols keep their size when
    // frames are tiled. At 640 x 480, s is 0.5, R is 3 and dot is 2.
    const double s = std::max(first.width, first.height) / 1280.0;
    const int R = std::max(1, int(std::lround(6.0 * s)));
    const int dot = s >= 0.5 ? 2 : 1;

    for (const auto &segment : record.segments) {
        cv::Point2f shift(0.0f, 0.0f);
        if (segment.camera == 1) shift.x = float(record.frameRects.at(1).x);
        line(full, px(segment.from.x() + shift.x, segment.from.y()), px(segment.to.x() + shift.x, segment.to.y()),
             kMagenta);
    }
    const std::size_t projectedCameras = std::min<std::size_t>(2, record.frameRects.size());
    for (std::size_t camera = 0; camera < projectedCameras && camera < record.mapPointProjections.size(); ++camera) {
        cv::Mat view = tile(full, record.frameRects[camera]);
        for (const Eigen::Vector2f &p : record.mapPointProjections[camera]) circle(view, px(p), dot, kOrange, cv::FILLED);
    }
    std::vector<cv::Mat> &tiles = tilesOf(record, full);
    for (std::size_t f = 0; f < record.features.size(); ++f) {
        const tracker::Feature &feature = record.features[f];
        // Magenta when both observations are good. Green therefore means one good observation,
        // since a feature with none is not drawn.
        cv::Scalar color = tracker::isGoodStatus(feature.status[0]) && tracker::isGoodStatus(feature.status[1])
                               ? kMagenta
                               : kGreen;
        if (feature.age >= 1) {
            // Age 1 gives t = 0 and plain grey, age 6 an even mix, age 11 and more the full
            // colour. Features below age 1 skip the blend and also have the full colour.
            const double t = std::min(1.0, double(feature.age - 1) / 10.0);
            color = color * t + kGrey * (1.0 - t);
        }
        // featureMapPoint runs parallel to features but may be shorter; a feature beyond its end
        // counts as having no map point.
        const int mapPoint = f < record.featureMapPoint.size() ? record.featureMapPoint[f] : -1;
        for (int i = 0; i < 2; ++i) {
            if (!tracker::isGoodStatus(feature.status[i])) continue;
            const int camera = feature.cameraIndex[i];
            // A good status has to come with a valid camera index; a negative one turns into a
            // huge unsigned number and throws.
            cv::Mat &view = tiles.at(camera);
            const cv::Point p = px(feature.point[i]);
            // The same map point index is used in each camera's list. The unsigned comparison also
            // rejects negative indices other than -1.
            if (mapPoint != -1 && std::size_t(camera) < record.mapPointProjections.size() &&
                std::size_t(mapPoint) < record.mapPointProjections[camera].size()) {
                // (-1, -1): the map point is not visible in this camera.
                const Eigen::Vector2f &projection = record.mapPointProjections[camera][mapPoint];
                if (projection.x() != -1.0f || projection.y() != -1.0f) line(view, p, px(projection), kYellow);
            }
            // Drawn after the yellow line so that the circle stays on top.
            circle(view, p, R, color);
        }
    }
}

void VisualizationHelperImplementation::drawVisualUpdate(const FrameVisualization::VisualUpdateTrack &track,
                                                         int observation, cv::Mat &view) const {
    const double s = std::max(view.cols, view.rows) / 1280.0;
    // 10 and 4 pixels at 1280, 5 and 2 at 640. The lower limits of 2 and 1 keep the first point's
    // circle larger than the rest in small views.
    int large = int(std::lround(10.0 * s));
    if (large <= 1) large = 2;
    const int small = std::max(1, int(std::lround(4.0 * s)));
    const Eigen::VectorXd &projected = track.projected[observation];
    const Eigen::VectorXd &observed = track.observed[observation];
    // The observations of the other camera, needed below to tell tracks that only one camera saw.
    const Eigen::VectorXd &other = track.observed[1 - observation];

    auto drawVector = [&](const Eigen::VectorXd &v, auto colorOf) {
        // The vector is flat: x0, y0, x1, y1 and so on.
        const Eigen::Index count = v.size() / 2;
        if (count == 0) return;
        // (0, 0) stands for a missing point. When the first one is missing, the points are drawn
        // without connecting lines.
        const bool join = !(v(0) == 0.0 && v(1) == 0.0);
        std::vector<std::pair<cv::Point, cv::Scalar>> &drawn = drawnScratch_;
        drawn.clear();
        for (Eigen::Index k = 0; k < count; ++k) {
            const double x = v(2 * k), y = v(2 * k + 1);
            if (x == 0.0 && y == 0.0) continue;
            const cv::Point p = px(x, y);
            const cv::Scalar color = colorOf(k);
            // Joins to the last point actually drawn, so a missing point in the middle is bridged:
            // A, missing, B gives a line from A to B.
            if (join && !drawn.empty()) line(view, p, drawn.back().first, color);
            drawn.emplace_back(p, color);
        }
        // A second pass, so that the circles lie on top of all lines. The first point present gets
        // the large one.
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            circle(view, drawn[k].first, k == 0 ? large : small, drawn[k].second);
        }
    };

    // From stage 2 on, the projections alone are drawn, without the observations.
    if (track.stage >= 2) {
        drawVector(projected, [](Eigen::Index) { return kDarkRed; });
        return;
    }
    drawVector(projected, [](Eigen::Index) { return kWhite; });
    drawVector(observed, [&](Eigen::Index k) {
        // The first test that fits decides the colour, so their order matters: an excluded track
        // that was not used is dark grey, not blue.
        if (track.stage == 1) return kGreen;
        if (track.excluded != 0) return kDarkGrey;
        if (!track.used) return kBlue;
        if (track.flagged) return kPurple;
        if (track.kind == 2) return kGreen;
        // The size test comes first because the other camera may have fewer points or none. Orange
        // marks a point the other camera has as (0, 0).
        if (track.kind == 0 && 2 * k + 1 < other.size() && other(2 * k) == 0.0 && other(2 * k + 1) == 0.0) {
            return kOrange;
        }
        return kBlack;
    });
}

void VisualizationHelperImplementation::drawEpipolar(const FrameVisualization &record, cv::Mat &full) const {
    if (record.frameRects.size() < 2) return;
    // Points of the second frame are relative to that frame and are moved right by its left edge.
    // When the second rectangle is emptied, c is 0, no first point passes a.x < c, and nothing is
    // drawn.
    const int c = record.frameRects[1].x;
    // Limited to the number of colours in kEpipolarColors.
    const std::size_t count = std::min<std::size_t>(20, record.epipolarFirst.size());
    for (std::size_t i = 0; i < count; ++i) {
        const cv::Scalar &color = kEpipolarColors[i];
        const tracker::Feature::Point &a = record.epipolarFirst[i];
        const tracker::Feature::Point &b = record.epipolarSecond.at(i);
        const bool firstInside = a.x >= 0 && a.x < c && a.y >= 0 && a.y < record.frameRects[0].height;
        const bool secondInside = b.x >= 0 && b.x < full.cols && b.y >= 0 && b.y < record.frameRects[1].height;
        // Both points must be visible; otherwise the curve is left out too.
        if (!firstInside || !secondInside) continue;
        circle(full, px(a), 6, color, 2);
        circle(full, px(b.x + c, b.y), 6, color, 2);
        const auto &curve = record.epipolarCurves.at(i);
        // Each step draws one segment and puts a small square on the vertex it came from, so the
        // last vertex has none.
        for (std::size_t j = 1; j < curve.size(); ++j) {
            const cv::Point p = px(curve[j].x + c, curve[j].y);
            const cv::Point previous = px(curve[j - 1].x + c, curve[j - 1].y);
            line(full, p, previous, color);
            cv::rectangle(full, previous - cv::Point(1, 1), previous + cv::Point(1, 1), color, 1, cv::LINE_8);
        }
    }
}

void VisualizationHelperImplementation::drawVps(const FrameVisualization &record, cv::Mat &full) const {
    // Comes before the rectangle lookup, so a record without these projections does not need a
    // valid vpsCamera.
    if (record.vpsProjectionsA.empty()) return;
    cv::Mat view = tile(full, record.frameRects.at(record.vpsCamera));
    const float w = float(view.cols), h = float(view.rows);
    for (std::size_t i = 0; i < record.vpsProjectionsA.size(); ++i) {
        const Eigen::Vector2f &p = record.vpsPoints.at(i);
        const bool flagged = record.vpsFlags.at(i) != 0;
        // Written as a negated range test so that NaN, which fails every comparison, is skipped as
        // well.
        if (!(p.x() >= 0 && p.x() < w && p.y() >= 0 && p.y() < h)) continue;
        // A white ring inside a thicker black one stays visible on both light and dark ground.
        circle(view, px(p), 4, kBlack, 2);
        circle(view, px(p), 3, kWhite, 1);
        auto projection = [&](const Eigen::Vector2f &q, const cv::Scalar &color) {
            // Zero is outside the range here, so a projection at (0, 0) is skipped.
            if (!(q.x() > 0 && q.x() <= w && q.y() > 0 && q.y() <= h)) return;
            line(view, px(p), px(q), flagged ? kBlack : color);
            circle(view, px(q), 3, flagged ? kBlack : color);
        };
        projection(record.vpsProjectionsA[i], kRed);
        // The second list may be shorter than the first; points beyond its end get the red
        // projection alone.
        if (i < record.vpsProjectionsB.size()) projection(record.vpsProjectionsB[i], kGreen);
    }
}

}  // namespace

std::unique_ptr<VisualizationHelper> VisualizationHelper::create(int width, int height,
                                                                 const api::InternalAPI::DebugParameters &parameters,
                                                                 std::mutex *settingsMutex) {
    // The helper keeps the reference and the mutex pointer, so both objects must outlive it. A
    // null mutex means the settings are read without locking.
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters, settingsMutex);
}

}  // namespace api_visualization_helpers
