#ifndef LUMORIX_API_FRAME_INTAKE_HPP
#define LUMORIX_API_FRAME_INTAKE_HPP

// The session's frame intake: turns every camera input that passed the
// session's prelude (recording, automatic exposure, frame counting) into one
// finished tracker::FrameSet for the odometry.
//
// Every input takes a frame set from the "FrameSet" pool and fills it once:
// - image roads (mono, stereo and RGB-D frames, tracked features with or
//   without depth) build the tracker images themselves ("direct"); with
//   `useDirectImageInput` off, mono and stereo frames instead put one pooled
//   copy of each image (a grey conversion for colour input) into the set's
//   frames and leave the images to the odometry, as frame-set inputs do;
// - frame-set roads (the caller's lumorix::InputFrameSet, a tracker frame set
//   from the replay, and the frames above) convert bitmaps to grey, give each
//   frame its camera, rectify or undistort when asked and skip sets the
//   odometry cannot use: sets without frames or descriptors, and (with a
//   rate-limited warning naming the camera) sets that leave the camera layout
//   of the earlier sets (a camera or an image missing, another image size).
// Both roads end in camera set-up: the frame-set configuration history (a new
// configuration object when the camera layout changes), the output cameras
// following undistorted images, and the frame-set callback.
//
// Cameras: one tracker camera per camera index, built on first use (and on
// every mono frame given with its own intrinsics), cached with the output
// camera and the camera-to-output matrix the session's outputs carry. A
// camera is built only for frames of the calibrated image size, when the
// calibration gives one (fatal otherwise).
//
// Threads: the frame inputs, the baseline checks, the settings and release
// run one at a time: the session calls them under its frame lock, whatever
// thread gives the frame (the wrappers of the caller's pixels, pools, image
// factories, cameras, configuration history and scratch lists are shared by
// every input and are not locked here). The frame-set callback runs under that
// lock too. outputCameras may be called from the odometry's processing thread
// (the output camera lists are guarded), visualizationHelper from any thread
// (the helper is made once, under its own lock).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "api/calibration.hpp"
#include "api/internal_api.hpp"
#include "lumorix/types.hpp"
#include "tracker/camera/frame_camera_info.hpp"
#include "tracker/image.hpp"
#include "tracker/records/feature.hpp"
#include "util/allocator.hpp"
#include "util/rate_limited_warning.hpp"

namespace lumorix {
class Camera;
class Frontend;
}  // namespace lumorix
namespace tracker {
class Camera;
class FrameRectifier;
class FrameSet;
class FrameSetConfig;
}  // namespace tracker
namespace util {
class Bitmap;
}
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

/// The checks a caller's image passes before any road wraps it (fatal, with
/// its message printed): "unsupported color format %d for image frames" when
/// `bytesPerPixel` is 0 (a format the road does not take), "invalid image
/// frame %d x %d" for a width or height that is not positive or no pixels, and
/// "invalid stride %d for image rows of %lld bytes" for a row stride (bytes;
/// 0 or less: packed rows) below a row.
void requireImageFrame(int width, int height, const void *pixels, lumorix::ColorFormat format, int bytesPerPixel,
                       int stride);
/// Bytes per pixel of a frame-set image in `format`: the 8-bit formats, 16-bit
/// grey and 32-bit float; 0 for any other code.
int framePixelBytes(lumorix::ColorFormat format);
/// A depth image: fatal for a negative size, for null pixels with a size
/// ("`depth` is null ...") and for pixels without one.
void requireDepthFrame(int width, int height, const void *pixels);
/// Fatal for a depth scale that is not finite and positive (naming
/// `depthScale`).
void requireDepthScale(double depthScale);

class FrameIntake {
public:
    using DebugParameters = InternalAPI::DebugParameters;
    using FrameSetCallback = std::function<void(std::shared_ptr<tracker::FrameSet>)>;

    /// `parameters` (settled by the calibration) and `settingsMutex` must
    /// outlive the intake; `frontend` may be null.
    FrameIntake(const DebugParameters &parameters, std::unique_ptr<Calibration> calibration,
                std::unique_ptr<lumorix::Frontend> frontend, std::mutex &settingsMutex);
    ~FrameIntake();

    // Inputs. Each returns the finished frame set for the odometry, or null
    // when the set goes no further.

    /// A mono frame (packed rows); `rebuildCamera` builds camera 0 anew from
    /// `intrinsics` (direct road; the frame-set road uses the calibrated
    /// camera).
    std::shared_ptr<tracker::FrameSet> monoFrame(double time, int width, int height, const std::uint8_t *pixels,
                                                 lumorix::ColorFormat format, const CameraParameters &intrinsics,
                                                 int frameNumber, bool rebuildCamera);
    /// A stereo pair of one size and format (packed rows).
    std::shared_ptr<tracker::FrameSet> stereoFrame(double time, int width, int height, const std::uint8_t *left,
                                                   const std::uint8_t *right, lumorix::ColorFormat format,
                                                   int frameNumber);
    /// Colour and depth pixels as given (packed rows); with `useStereo` off the
    /// depth is ignored.
    std::shared_ptr<tracker::FrameSet> rgbdFrame(double time, int width, int height, int depthWidth, int depthHeight,
                                                 const std::uint8_t *color, const std::uint8_t *depth,
                                                 lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                                                 double depthScale, int frameNumber, bool aligned);
    /// Tracked features with optional depth and images (any pointer may be
    /// null); `aligned`: the depth is registered to the image.
    std::shared_ptr<tracker::FrameSet> depthFeatures(double time, int width, int height,
                                                     const lumorix::MonocularFeature *features, std::size_t count,
                                                     int depthWidth, int depthHeight, const std::uint8_t *depth,
                                                     lumorix::ColorFormat depthFormat, const std::uint8_t *image,
                                                     const std::uint8_t *secondImage, lumorix::ColorFormat format,
                                                     double depthScale, int frameNumber, bool aligned);
    /// Tracked stereo features with optional left and right images.
    std::shared_ptr<tracker::FrameSet> stereoFeatures(double time, int width, int height,
                                                      const lumorix::StereoFeature *features, std::size_t count,
                                                      const std::uint8_t *left, const std::uint8_t *right,
                                                      lumorix::ColorFormat format, int frameNumber);
    /// The caller's frame set (no depth frames): every bitmap becomes a grey
    /// copy, so no caller pixel stays referenced.
    std::shared_ptr<tracker::FrameSet> inputFrameSet(const lumorix::InputFrameSet &input);
    /// A ready frame set: its frames are shared, multi-channel bitmaps become
    /// grey copies.
    std::shared_ptr<tracker::FrameSet> trackerFrameSet(const tracker::FrameSet &input);

    // The stereo pair's baseline, checked by the session before it takes a
    // stereo input (before recording it or doing any work on it). Each throws
    // std::invalid_argument naming the cameras when the calibration puts the
    // pair's two cameras at one position (less than kMinimumBaseline apart):
    // no point is ever triangulated from such a pair, so a session would take
    // every frame and never deliver an output. A pair found apart is
    // remembered, so later inputs cost a comparison.

    /// Cameras `first` and `second` (cameras the calibration lacks are left to
    /// the roads that read their frames).
    void requireStereoBaseline(std::size_t first = 0, std::size_t second = 1);
    /// The pair of a frame set of a stereo session (`useStereo`): its first two
    /// frames carrying an image or tracked features. Sets with a depth frame
    /// (RGB-D, whose calibration may list camera 0 twice) and sets of one
    /// such frame are not checked.
    void requireStereoBaseline(const lumorix::InputFrameSet &input);
    void requireStereoBaseline(const tracker::FrameSet &input);
    /// How far apart two cameras must stand to make a stereo pair, in metres:
    /// the two-view triangulation takes no pair closer than that.
    static constexpr double kMinimumBaseline = 1e-3;

    // Settings.
    void setFrameSetCallback(const FrameSetCallback &callback) { frameSetCallback = callback; }
    /// Frame sets carry a visualization record and images their colour copies.
    void requestVideoVisualization();
    /// Made on first use (for the first frame's size, or 320 x 200 here);
    /// from any thread.
    api_visualization_helpers::VisualizationHelper &visualizationHelper();
    /// Releases the bitmap pools, the image factory and the visualization
    /// helper (after the GL context goes); no frame input may follow.
    void release();

    // Cameras.
    const Calibration &calibration() const { return *calibration_; }
    /// The output cameras (the undistorted ones when rectification is on) and
    /// camera-to-output matrices as outputs carry them; `cameras` and
    /// `cameraToOutput` are overwritten, keeping their capacity.
    void outputCameras(std::vector<std::shared_ptr<const lumorix::Camera>> &cameras,
                       std::vector<lumorix::Matrix4d> &cameraToOutput) const;

    /// Observers for tests and benchmarks.
    std::size_t frameSetPoolSize() const;
    std::size_t bitmapPoolSizes() const;
    std::size_t cameraListSize() const;

private:
    /// Throws std::invalid_argument naming camera `index` and the number of
    /// cameras the calibration lists when it lists no camera `index`: the
    /// input needs that camera's intrinsics and pose.
    void requireCalibrated(int index) const;
    /// Camera `index` for frames of width x height (built when missing or on
    /// `rebuild`; fatal, before it is built, when the calibration gives the
    /// camera another image size).
    std::shared_ptr<const tracker::Camera> cameraFor(int index, const CameraParameters &frame, int width, int height,
                                                     bool rebuild);
    std::shared_ptr<const tracker::Camera> trackerCamera(int index, const CameraIntrinsics &intrinsics, int width,
                                                         int height, bool rebuild);
    std::shared_ptr<tracker::FrameSet> nextFrameSet(double time, int tag);
    api_visualization_helpers::VisualizationHelper &helperFor(int width, int height);
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &source, lumorix::ColorFormat format);
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &source);
    /// The one copy of a caller's image on the frame-set road: grey as the
    /// odometry takes it.
    std::shared_ptr<util::Bitmap> copyInput(const util::Bitmap &source, const char *poolName);
    std::shared_ptr<tracker::Image> monoImage(const util::Bitmap &bitmap, std::shared_ptr<const tracker::Camera> camera);
    tracker::Image::PreTrackedFactory &preTrackedFactory();

    /// Caller images into a pooled frame set's frames, then processFrameSet.
    std::shared_ptr<tracker::FrameSet> imagesAsFrameSet(double time, int frameNumber, util::Bitmap *const *images,
                                                        std::size_t count, const char *poolName);
    std::shared_ptr<tracker::FrameSet> processFrameSet(std::shared_ptr<tracker::FrameSet> frameSet, bool forceGray);
    /// Whether the odometry can use a set: it has frames, and descriptors
    /// where the odometry selects features by them.
    bool usable(const tracker::FrameSet &frameSet) const;
    /// Ends the direct roads: frames from the images, then setUpCameras with
    /// `matrices` (null: the calibration's).
    std::shared_ptr<tracker::FrameSet> finishDirect(std::shared_ptr<tracker::FrameSet> frameSet,
                                                    const std::vector<Eigen::Matrix4d> *matrices = nullptr);
    void setUpCameras(const std::shared_ptr<tracker::FrameSet> &frameSet, bool direct,
                      const std::vector<Eigen::Matrix4d> &matrices);
    void followUndistorted(std::size_t index, const std::shared_ptr<const tracker::Camera> &camera);
    /// The pair of the first two of `count` frames that carry data, unless one
    /// of them is a depth frame.
    template <class Frames, class IsDepth, class Carries>
    void requireStereoBaselineOf(const Frames &frames, std::size_t count, const IsDepth &isDepth,
                                 const Carries &carries);

    const DebugParameters &parameters;
    std::mutex &settingsMutex;
    /// Wrappers of the caller's pixels for the mono and stereo roads, reused
    /// from frame to frame (the pixels are copied before each call returns).
    std::unique_ptr<util::Bitmap> callerWraps[2];
    const std::unique_ptr<Calibration> calibration_;
    std::vector<Eigen::Matrix4d> imuToCameras;
    /// Those of aligned depth input (RGB-D and depth features): camera 1 is a
    /// second camera apart from camera 0 (see alignedDepthMatrices).
    std::vector<Eigen::Matrix4d> alignedDepthImuToCameras;
    std::vector<tracker::RollingShutter> timings;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigHistory;
    std::unique_ptr<lumorix::Frontend> frontend;
    const bool hasFrontend;
    /// The last stereo pair found apart (first * 2^32 + second + 1; 0: none).
    std::uint64_t stereoPairApart = 0;
    bool videoVisualizationRequested = false;
    bool colorCopiesRequested = false;
    FrameSetCallback frameSetCallback;

    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedImageFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdImageFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendImageFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    /// Made by helperFor under helperMutex (visualizationHelper may be called
    /// from a render thread while a frame input makes it).
    std::mutex helperMutex;
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> helper;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> inputCopyPool;
    std::vector<tracker::Feature> featureScratch;
    util::RateLimitedWarning layoutWarning;

    /// Written on the caller's thread, read by outputCameras on the processing
    /// thread: writes and outputCameras hold camerasMutex.
    mutable std::mutex camerasMutex;
    std::vector<std::shared_ptr<const lumorix::Camera>> outputCameras_;
    std::vector<std::shared_ptr<const lumorix::Camera>> undistortedOutputCameras;
    std::vector<lumorix::Matrix4d> cameraToOutput;
};

}  // namespace api

#endif
