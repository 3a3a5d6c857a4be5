/*
 * Turns the caller's pixels, depth maps, tracked features or whole frame sets into pooled
 * tracker::FrameSet objects with cameras and a configuration. Direct inputs wrap the caller's
 * memory, find their cameras, let an image factory build the images and end in finishDirect. The
 * other road fills frames with bitmaps and goes through processFrameSet, which may refuse a set
 * and return null. Both meet in setUpCameras, which updates the configuration history and runs the
 * callback. Cameras, factories and copy pools are made on first need and kept; the output camera
 * lists are guarded by camerasMutex and the visualization helper by helperMutex.
 */
#include "api/frame_intake.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/debug_parameters.hpp"
#include "api/feature_conversion.hpp"
#include "api/visualization_helper.hpp"
#include "lumorix/camera.hpp"
#include "lumorix/frontend.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_rectifier.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/matrix_conversion.hpp"

namespace api {

using util::toEigen;
using util::toPublic;

// Accepts a frame only with a known pixel size, positive dimensions and a non-null pointer. A
// stride of zero or less skips the row test. For example, 640 RGB pixels of 3 bytes need 1920
// bytes per row, so a stride of 1900 is refused and 2048 passes.
void requireImageFrame(int width, int height, const void *pixels, lumorix::ColorFormat format, int bytesPerPixel,
                       int stride) {
    LUMORIX_CHECK(bytesPerPixel > 0, "unsupported color format %d for image frames", int(format));
    LUMORIX_CHECK(width > 0 && height > 0 && pixels != nullptr, "invalid image frame %d x %d", width, height);
    // Widened before the multiplication, so that a huge width cannot overflow int and slip past
    // the stride test.
    const long long row = (long long)width * bytesPerPixel;
    LUMORIX_CHECK(stride <= 0 || stride >= row, "invalid stride %d for image rows of %lld bytes", stride, row);
}

// For 8-bit formats the channel count is also the byte count. Formats it does not know give 0,
// which requireImageFrame rejects as unsupported.
int framePixelBytes(lumorix::ColorFormat format) {
    if (const int channels = util::eightBitChannels(format)) return channels;
    switch (util::colorCodeOf(format)) {
    case util::ColorCode::GRAY16: return 2;
    case util::ColorCode::FLOAT32: return 4;
    default: return 0;
    }
}

// Unlike a colour image, depth may be absent: a null pointer passes when either dimension is 0.
// Negative sizes fail in every case.
void requireDepthFrame(int width, int height, const void *pixels) {
    LUMORIX_CHECK(width >= 0 && height >= 0, "invalid depth frame %d x %d", width, height);
    LUMORIX_CHECK(pixels != nullptr || width == 0 || height == 0, "`depth` is null for a depth image of %d x %d",
                  width, height);
    // The reverse case: a pointer that comes with an empty size, such as 0 x 480, is refused too.
    LUMORIX_CHECK(pixels == nullptr || (width > 0 && height > 0), "invalid depth frame %d x %d", width, height);
}

// The isfinite test is needed next to the comparison because infinity is greater than 0. With a
// scale of 0.001, a stored depth of 1500 means 1.5 metres.
void requireDepthScale(double depthScale) {
    LUMORIX_CHECK(std::isfinite(depthScale) && depthScale > 0.0,
                  "`depthScale` is %g: it must be finite and positive (metres per depth unit)", depthScale);
}

namespace {

using CameraImpl = InternalAPI::CameraImpl;

tracker::RollingShutter toRollingShutter(const Calibration::Timing &t) {
    tracker::RollingShutter out;
    out.shutterRollTimeSeconds = t.shutterRollTimeSeconds;
    out.rollingShutterLeftToRight = t.rollingShutterLeftToRight;
    return out;
}

/// A bitmap over the caller's packed pixels, without copying them.
std::unique_ptr<util::Bitmap> wrapRaw(int width, int height, const std::uint8_t *pixels,
                                      lumorix::ColorFormat format) {
    const int channels = util::eightBitChannels(format);
    // Passing the channel count as bytes per pixel refuses formats without 8-bit channels before a
    // matrix type is made from a count of 0. Stride 0 stands for packed rows.
    requireImageFrame(width, height, pixels, format, channels, 0);
    // cv::Mat takes a non-const pointer, hence the cast. The matrix does not own the pixels, so
    // the caller's buffer must stay valid for as long as the bitmap is read.
    cv::Mat wrapped(height, width, CV_8UC(channels), const_cast<std::uint8_t *>(pixels));
    return util::Bitmap::createReference(wrapped);
}

/// wrapRaw into a wrapper kept across frames: `slot` is made on its first
/// use and afterwards only pointed at the new pixels. Every road copies or
/// converts the pixels before it returns, so no wrapper outlives its call.
util::Bitmap &rewrapRaw(std::unique_ptr<util::Bitmap> &slot, int width, int height, const std::uint8_t *pixels,
                        lumorix::ColorFormat format) {
    if (!slot) {
        slot = wrapRaw(width, height, pixels, format);
        return *slot;
    }
    const int channels = util::eightBitChannels(format);
    requireImageFrame(width, height, pixels, format, channels, 0);
    // Assigning a cv::Mat replaces its header and copies no pixels, so size and channel count may
    // differ from the frame before.
    slot->getMat() = cv::Mat(height, width, CV_8UC(channels), const_cast<std::uint8_t *>(pixels));
    return *slot;
}

// Gives a matrix header over the caller's depth, 8 or 16 bits per pixel; other formats are fatal.
// An empty depth frame passes the first check and yields an empty matrix.
cv::Mat wrapDepth(int width, int height, const std::uint8_t *pixels, lumorix::ColorFormat format) {
    requireDepthFrame(width, height, pixels);
    int type = 0;
    if (format == lumorix::ColorFormat::GRAY) {
        type = CV_8UC1;
    } else if (format == lumorix::ColorFormat::GRAY16) {
        type = CV_16UC1;
    } else {
        LUMORIX_FATAL("Unsupported depth format %d", int(format));
    }
    return cv::Mat(height, width, type, const_cast<std::uint8_t *>(pixels));
}

/// How far the second camera of aligned depth input sits from camera 0.
constexpr double kAlignedDepthBaseline = 0.1;

/// The IMU-to-camera matrices of aligned depth input. Its stereo partner
/// matches each point through the depth into camera 1 and the odometry
/// triangulates the pair, so camera 1 must stand apart from camera 0: a
/// calibration with camera 0 alone (the natural one for a colour camera with
/// registered depth) would have no camera 1, and one listing camera 0 twice
/// gives matches without parallax, from which no point is ever triangulated
/// (the session then stays in INIT and delivers no output). In both cases
/// camera 1 becomes camera 0 moved kAlignedDepthBaseline along its x axis; a
/// calibration whose camera 1 stands apart keeps it.
std::vector<Eigen::Matrix4d> alignedDepthMatrices(const std::vector<Eigen::Matrix4d> &imuToCameras) {
    LUMORIX_CHECK(!imuToCameras.empty(), "calibration without cameras");
    if (imuToCameras.size() >= 2) {
        // Goes from camera 0 back to the IMU and on into camera 1, which gives the transform
        // between the two cameras.
        const Eigen::Matrix4d firstToSecond = imuToCameras[1] * imuToCameras[0].inverse();
        // The last column holds the translation, whose length is the distance between the camera
        // centres. More than 1 mm counts as standing apart, and then the calibration is returned
        // unchanged.
        if (firstToSecond.topRightCorner<3, 1>().norm() > 1e-3) return imuToCameras;
    }
    std::vector<Eigen::Matrix4d> out = imuToCameras;
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    // The sign is negative because the matrix moves points, not the camera. A point at x = 0.1 in
    // camera 0 lands at x = 0 in camera 1, so camera 1 sits 0.1 along camera 0's positive x axis.
    shift(0, 3) = -kAlignedDepthBaseline;
    const Eigen::Matrix4d second = shift * imuToCameras[0];
    // Only entry 1 is added or replaced; cameras listed after it keep their matrices and their
    // indices.
    if (out.size() < 2) out.push_back(second);
    else out[1] = second;
    return out;
}

}  // namespace

// hasFrontend records that a frontend was given, because monoImage later moves the pointer into a
// factory and leaves `frontend` null. It reads the member and not the argument, which has been
// moved from by then, so the class must declare it after `frontend`.
FrameIntake::FrameIntake(const DebugParameters &parametersArgument, std::unique_ptr<Calibration> calibration,
                         std::unique_ptr<lumorix::Frontend> frontendArgument, std::mutex &settingsMutexArgument)
    : parameters(parametersArgument),
      settingsMutex(settingsMutexArgument),
      calibration_(std::move(calibration)),
      frontend(std::move(frontendArgument)),
      hasFrontend(frontend != nullptr) {
    for (const Eigen::Matrix4d &m : calibration_->imuToCameras()) imuToCameras.push_back(m);
    // Worked out once for all aligned depth frames. This also stops a calibration that lists no
    // cameras.
    alignedDepthImuToCameras = alignedDepthMatrices(imuToCameras);
    for (const Calibration::Timing &t : calibration_->cameraTimings()) timings.push_back(toRollingShutter(t));
    imageFactory = tracker::Image::Factory::build(parameters);
    frameSetPool = std::make_unique<util::Allocator<tracker::FrameSet>>(
        [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0, 5, 100);
    // The history starts with two entries because setUpCameras works on the newest and compares it
    // with the one before, so there must be two from the first frame on.
    frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
    frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
    colorCopiesRequested = parameters.slam.keepColorImages;
}

FrameIntake::~FrameIntake() = default;

// ---------------------------------------------------------------------------
// Settings and observers

void FrameIntake::requestVideoVisualization() {
    videoVisualizationRequested = true;
    // Set as well because rgbdFrame and stereoFeatures prepare their visualization inside the
    // branch that makes colour copies; without this flag they would show nothing.
    colorCopiesRequested = true;
}

// The size counts only if no helper exists yet; after an input has made one, that one is returned.
api_visualization_helpers::VisualizationHelper &FrameIntake::visualizationHelper() { return helperFor(320, 200); }

// Creates the helper on the first call and ignores the size on later ones. The lock covers the
// creation, not the use of the returned reference, which is valid until release() destroys the
// helper.
api_visualization_helpers::VisualizationHelper &FrameIntake::helperFor(int width, int height) {
    std::lock_guard<std::mutex> lock(helperMutex);
    if (!helper) {
        helper = api_visualization_helpers::VisualizationHelper::create(width, height, parameters, &settingsMutex);
    }
    return *helper;
}

// Drops the helper, the copy pools and imageFactory. The pools would come back on their next use,
// but imageFactory is built in the constructor alone, so no input that needs it may follow.
void FrameIntake::release() {
    {
        std::lock_guard<std::mutex> lock(helperMutex);
        helper.reset();
    }
    colorCopyPool.reset();
    grayCopyPool.reset();
    inputCopyPool.reset();
    imageFactory.reset();
}

// Copies the cameras and their matrices under one lock, so that both lists describe the same
// state. Entries can be null for a camera that has not been built, or whose undistorted version is
// not known yet.
void FrameIntake::outputCameras(std::vector<std::shared_ptr<const lumorix::Camera>> &cameras,
                                std::vector<lumorix::Matrix4d> &toOutput) const {
    std::lock_guard<std::mutex> lock(camerasMutex);
    // The undistorted list gets entries only with useRectification; as soon as it has any, it
    // takes the place of the plain one.
    const auto &list = undistortedOutputCameras.empty() ? outputCameras_ : undistortedOutputCameras;
    cameras.assign(list.begin(), list.end());
    toOutput.assign(cameraToOutput.begin(), cameraToOutput.end());
}

std::size_t FrameIntake::frameSetPoolSize() const { return frameSetPool->size(); }

std::size_t FrameIntake::bitmapPoolSizes() const {
    std::size_t n = 0;
    // A pool that no frame has needed yet is null and counts as 0.
    for (const auto *pool : {&colorCopyPool, &grayCopyPool, &inputCopyPool})
        if (*pool) n += (*pool)->size();
    return n;
}

std::size_t FrameIntake::cameraListSize() const {
    std::lock_guard<std::mutex> lock(camerasMutex);
    return outputCameras_.size();
}

// ---------------------------------------------------------------------------
// Cameras, frame sets and copies

void FrameIntake::requireCalibrated(int index) const {
    const std::size_t count = calibration_->imuToCameras().size();
    if (index >= 0 && std::size_t(index) < count) return;
    throw std::invalid_argument("calibration.json: the input needs camera " + std::to_string(index) +
                                ", but the calibration has " + std::to_string(count) +
                                (count == 1 ? " camera" : " cameras") + " (add its entry to `cameras`)");
}

// Finds the camera for one input position: checks the frame size against the calibration, resolves
// the intrinsics and leaves building and storing to trackerCamera. The size is compared only when
// a camera is about to be built, that is on first use or on `rebuild`.
std::shared_ptr<const tracker::Camera> FrameIntake::cameraFor(int index, const CameraParameters &frame, int width,
                                                              int height, bool rebuild) {
    requireCalibrated(index);
    const std::size_t i = std::size_t(index);
    if (rebuild || i >= outputCameras_.size() || !outputCameras_[i]) {
        // The calibrated intrinsics are for images of the calibrated size:
        // frames of another size would be tracked with the wrong camera.
        const CameraCalibration calibrated = calibration_->getCameraCalibration(i);
        const int w = calibrated.imageWidth, h = calibrated.imageHeight;
        // A calibrated dimension of 0 means that it was not given, and it then accepts any frame.
        // With a calibration for 640x480, a 1280x720 frame is fatal; with a width of 640 alone,
        // 640x360 passes.
        if ((w > 0 && width != w) || (h > 0 && height != h)) {
            char size[48];
            // The message names just the dimensions that were calibrated. At least one of them is
            // positive here, so the last branch is the case of a height alone.
            if (w > 0 && h > 0) std::snprintf(size, sizeof size, "%dx%d images", w, h);
            else if (w > 0) std::snprintf(size, sizeof size, "images %d pixels wide", w);
            else std::snprintf(size, sizeof size, "images %d pixels high", h);
            LUMORIX_FATAL("Input image of %dx%d pixels for camera %d, but its calibration is for %s (`imageWidth`, "
                          "`imageHeight`); for images of another size, scale the calibration with "
                          "setCalibrationJSONScaled",
                          width, height, index, size);
        }
    }
    const CameraIntrinsics intrinsics = resolveIntrinsics(*calibration_, frame, width, height, i, parameters);
    return trackerCamera(index, intrinsics, width, height, rebuild);
}

// Returns the stored camera of this index, or builds and stores one when there is none or
// `rebuild` is set. When a stored camera is returned, the given intrinsics and size have no
// effect.
std::shared_ptr<const tracker::Camera> FrameIntake::trackerCamera(int index, const CameraIntrinsics &given,
                                                                  int width, int height, bool rebuild) {
    requireCalibrated(index);
    const std::size_t i = std::size_t(index);
    // The lists grow together so that one index fits them all. Asking for camera 1 first leaves
    // slot 0 empty, which is why lookups test the entry as well as the size. Growing may move the
    // elements, so it needs the lock against outputCameras().
    if (i >= outputCameras_.size()) {
        std::lock_guard<std::mutex> lock(camerasMutex);
        outputCameras_.resize(i + 1);
        cameraToOutput.resize(i + 1, lumorix::Matrix4d{});
        if (parameters.tracker.useRectification) undistortedOutputCameras.resize(i + 1);
    }
    const CameraCalibration calibrated = calibration_->getCameraCalibration(i);
    // Only this thread writes the lists: reading them needs no lock.
    if (outputCameras_[i] && !rebuild) {
        // The cast is valid because this method is the one place that fills outputCameras_, and it
        // stores CameraImpl objects.
        return static_cast<const CameraImpl &>(*outputCameras_[i]).trackerCamera();
    }
    CameraIntrinsics intrinsics = given;
    // Model and field of view are overwritten whatever the caller passed: the model comes from the
    // calibration, the field of view from the parameters.
    intrinsics.model = calibrated.intrinsics.model;
    intrinsics.fieldOfView = parameters.tracker.cameraFieldOfView;
    // Built before the lock is taken, so that readers of the camera lists do not wait for it.
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, width, height, nullptr);
    auto output = std::make_shared<CameraImpl>(camera);
    // Read from right to left: the inverse takes a point from the camera to the IMU, and
    // imuToOutput takes it on to the output frame.
    const lumorix::Matrix4d toOutput =
        toPublic(Eigen::Matrix4d(parameters.imuToOutput * calibration_->getImuToCamera(i).inverse()));
    // Camera and matrix change under the same lock; otherwise outputCameras() could pair a new
    // camera with an old matrix.
    std::lock_guard<std::mutex> lock(camerasMutex);
    outputCameras_[i] = std::move(output);
    cameraToOutput[i] = toOutput;
    return camera;
}

// Sets are reused, so reset has to run before anything is filled in. The set gets the newest
// configuration in the history, the same object that setUpCameras builds afterwards.
std::shared_ptr<tracker::FrameSet> FrameIntake::nextFrameSet(double time, int tag) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(time, tag, frameSetConfigHistory.back());
    return frameSet;
}

// Copies a bitmap into one from the pool, turning grey, BGR and BGRA input into RGB. The result
// has its own pixels and can outlive the caller's buffer.
std::shared_ptr<util::Bitmap> FrameIntake::copyAsColorFrame(const util::Bitmap &source, lumorix::ColorFormat format) {
    if (!colorCopyPool) {
        const int w = source.getWidth(), h = source.getHeight();
        // The pool makes bitmaps of the first frame's size. A later frame of another size still
        // works, because the OpenCV calls below reallocate a destination that does not fit.
        colorCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, lumorix::ColorFormat::RGB); }, "API copy as color frame");
    }
    std::shared_ptr<util::Bitmap> out = colorCopyPool->next();
    const cv::Mat &in = source.getMat();
    cv::Mat &dst = out->getMat();
    const util::ColorCode code = util::ColorCode(int(format));
    switch (source.channels()) {
        case 1: cv::cvtColor(in, dst, cv::COLOR_GRAY2RGB); break;
        case 3:
            // The channel count cannot tell BGR from RGB, so the order has to come from `format`.
            if (code == util::ColorCode::BGR) cv::cvtColor(in, dst, cv::COLOR_BGR2RGB);
            else in.copyTo(dst);
            break;
        case 4:
            if (code == util::ColorCode::BGRA) cv::cvtColor(in, dst, cv::COLOR_BGRA2RGB);
            else in.copyTo(dst);
            break;
        default: LUMORIX_FATAL("unsuppored number of channels %d", source.channels());
    }
    return out;
}

// The grey counterpart of copyAsColorFrame, with a pool of its own. A single-channel source is
// copied as it is, so the result is separate from the source in that case too.
std::shared_ptr<util::Bitmap> FrameIntake::copyAsGrayFrame(const util::Bitmap &source) {
    if (!grayCopyPool) {
        const int w = source.getWidth(), h = source.getHeight();
        grayCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, lumorix::ColorFormat::GRAY); }, "API copy as gray frame");
    }
    std::shared_ptr<util::Bitmap> out = grayCopyPool->next();
    const cv::Mat &in = source.getMat();
    cv::Mat &dst = out->getMat();
    switch (source.channels()) {
        case 1: in.copyTo(dst); break;
        case 3: cv::cvtColor(in, dst, cv::COLOR_RGB2GRAY); break;
        case 4: cv::cvtColor(in, dst, cv::COLOR_RGBA2GRAY); break;
        default: LUMORIX_FATAL("unsuppored number of channels %d", source.channels());
    }
    return out;
}

std::shared_ptr<util::Bitmap> FrameIntake::copyInput(const util::Bitmap &source, const char *poolName) {
    // Frame-set processing would replace a colour copy by its grey copy: the
    // grey conversion is the one copy.
    if (source.channels() > 1) return copyAsGrayFrame(source);
    if (!inputCopyPool) {
        const int type = source.getMat().type();
        // The pool fixes the pixel type but no size: its bitmaps start out empty and take the
        // frame's size in the first copyTo. Reused bitmaps of the same size need no new memory.
        // `poolName` matters only on the call that creates the pool.
        inputCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [type] { return util::Bitmap::createLike(cv::Mat(0, 0, type)); }, poolName);
    }
    std::shared_ptr<util::Bitmap> copy = inputCopyPool->next();
    source.getMat().copyTo(copy->getMat());
    return copy;
}

// Makes the image of camera 0, through the frontend's factory if a frontend was given and
// otherwise through imageFactory.
std::shared_ptr<tracker::Image> FrameIntake::monoImage(const util::Bitmap &bitmap,
                                                       std::shared_ptr<const tracker::Camera> camera) {
    if (hasFrontend) {
        LUMORIX_CHECK(bitmap.channels() == 1, "Frontend tracker requires single-channel images");
        // Runs once: the factory takes over the frontend here, and `frontend` is null from then
        // on. Later calls must therefore go by hasFrontend and not by the pointer.
        if (!frontendImageFactory) {
            frontendImageFactory = tracker::Image::FrontendFactory::build(std::move(frontend), parameters);
        }
        return frontendImageFactory->create(bitmap, std::move(camera), 0, imuToCameras);
    }
    return imageFactory->createMono(bitmap, std::move(camera), 0, imuToCameras);
}

tracker::Image::PreTrackedFactory &FrameIntake::preTrackedFactory() {
    if (!preTrackedImageFactory) preTrackedImageFactory = tracker::Image::PreTrackedFactory::build(parameters);
    return *preTrackedImageFactory;
}

// ---------------------------------------------------------------------------
// Image inputs

std::shared_ptr<tracker::FrameSet> FrameIntake::monoFrame(double time, int width, int height,
                                                          const std::uint8_t *pixels, lumorix::ColorFormat format,
                                                          const CameraParameters &intrinsics, int frameNumber,
                                                          bool rebuildCamera) {
    util::Bitmap *const bitmap = &rewrapRaw(callerWraps[0], width, height, pixels, format);
    // Without direct input the pixels are copied into frames and processed like a frame set, so
    // the result can be null on this road.
    if (!parameters.tracker.useDirectImageInput) {
        util::Bitmap *const images[1] = {bitmap};
        return imagesAsFrameSet(time, frameNumber, images, 1, "API copy addFrame()");
    }
    // The camera comes before the frame set, so that a size that does not match the calibration is
    // reported before a set is taken from the pool.
    std::shared_ptr<const tracker::Camera> camera = cameraFor(0, intrinsics, width, height, rebuildCamera);
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    std::shared_ptr<tracker::Image> image = monoImage(*bitmap, camera);
    if (videoVisualizationRequested) {
        // With rectification the copy is made from the bitmap the image holds, so that the picture
        // fits the image's own camera; otherwise it is made from the caller's pixels.
        const util::Bitmap *source = parameters.tracker.useRectification ? image->getBitmapPointer() : bitmap;
        std::shared_ptr<util::Bitmap> copy = copyAsColorFrame(*source, format);
        api_visualization_helpers::VisualizationHelper &visualization = helperFor(width, height);
        if (colorCopiesRequested) image->setFrameData(copy);
        frameSet->visualization = visualization.prepareMonoFrame(copy);
    }
    frameSet->images[0] = std::move(image);
    return finishDirect(std::move(frameSet));
}

std::shared_ptr<tracker::FrameSet> FrameIntake::stereoFrame(double time, int width, int height,
                                                            const std::uint8_t *leftPixels,
                                                            const std::uint8_t *rightPixels,
                                                            lumorix::ColorFormat format, int frameNumber) {
    util::Bitmap *const left = &rewrapRaw(callerWraps[0], width, height, leftPixels, format);
    // The second wrapper has its own slot because both bitmaps are in use at the same time;
    // sharing one would make left and right show the same pixels.
    util::Bitmap *const right = &rewrapRaw(callerWraps[1], width, height, rightPixels, format);
    const CameraParameters none;
    // Both cameras are resolved before the roads part, so a calibration without camera 1 throws
    // before any pixels are copied.
    std::shared_ptr<const tracker::Camera> leftCamera = cameraFor(0, none, width, height, false);
    std::shared_ptr<const tracker::Camera> rightCamera = cameraFor(1, none, width, height, false);
    if (!parameters.tracker.useDirectImageInput) {
        util::Bitmap *const images[2] = {left, right};
        return imagesAsFrameSet(time, frameNumber, images, 2, "API copy addStereoFrames()");
    }
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    tracker::ImagePair images;
    if (hasFrontend) {
        // The left image has to come first: monoImage creates frontendImageFactory on its first
        // use, and the right image calls that factory directly.
        images.first = monoImage(*left, leftCamera);
        LUMORIX_CHECK(frontendImageFactory != nullptr, "Frontend tracker requires single-channel images");
        images.second = frontendImageFactory->create(*right, rightCamera, 1, imuToCameras);
    } else {
        images = imageFactory->createStereo(*left, *right, leftCamera, rightCamera, imuToCameras);
    }
    if (videoVisualizationRequested || colorCopiesRequested) {
        const bool own = parameters.tracker.useRectification;
        // One copy per side serves both the image's frame data and the visualization.
        std::shared_ptr<util::Bitmap> leftCopy = copyAsColorFrame(own ? *images.first->getBitmapPointer() : *left, format);
        std::shared_ptr<util::Bitmap> rightCopy =
            copyAsColorFrame(own ? *images.second->getBitmapPointer() : *right, format);
        if (colorCopiesRequested) {
            images.first->setFrameData(leftCopy);
            images.second->setFrameData(rightCopy);
        }
        if (videoVisualizationRequested) {
            frameSet->visualization = helperFor(width, height).prepareStereoFrames(leftCopy, rightCopy);
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    return finishDirect(std::move(frameSet));
}

// Builds a colour image with a depth partner. `aligned` means that the depth is registered to the
// colour image: it then needs no calibrated camera 1 and uses the matrices with the shifted second
// camera.
std::shared_ptr<tracker::FrameSet> FrameIntake::rgbdFrame(double time, int width, int height, int depthWidth,
                                                          int depthHeight, const std::uint8_t *color,
                                                          const std::uint8_t *depth, lumorix::ColorFormat format,
                                                          lumorix::ColorFormat depthFormat, double depthScale,
                                                          int frameNumber, bool aligned) {
    std::unique_ptr<util::Bitmap> colorBitmap = wrapRaw(width, height, color, format);
    std::shared_ptr<const tracker::Camera> camera0 = cameraFor(0, CameraParameters{}, width, height, false);
    cv::Mat depthMat = wrapDepth(depthWidth, depthHeight, depth, depthFormat);
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    // Without stereo the depth has been checked but is not used further, and the colour image is
    // tracked as a single camera.
    if (!parameters.tracker.useStereo) {
        frameSet->images[0] = monoImage(*colorBitmap, camera0);
        return finishDirect(std::move(frameSet));
    }
    const std::vector<Eigen::Matrix4d> &matrices = aligned ? alignedDepthImuToCameras : imuToCameras;
    if (!rgbdImageFactory) rgbdImageFactory = tracker::Image::RGBDFactory::build(parameters, matrices);
    std::shared_ptr<const tracker::Camera> camera1;
    // For aligned depth camera1 stays null. Otherwise the calibration must have a camera 1, and
    // its size is compared with the depth image, not the colour image.
    if (!aligned) camera1 = cameraFor(1, CameraParameters{}, depthWidth, depthHeight, false);
    std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthMat);
    tracker::ImagePair images =
        rgbdImageFactory->create(camera0, *colorBitmap, camera1, depthBitmap.get(), depthScale, matrices);
    if (colorCopiesRequested) {
        const util::Bitmap *source =
            parameters.tracker.useRectification ? images.first->getBitmapPointer() : colorBitmap.get();
        std::shared_ptr<util::Bitmap> copy = copyAsColorFrame(*source, format);
        images.first->setFrameData(copy);
        if (videoVisualizationRequested) {
            frameSet->visualization =
                helperFor(width, height).prepareRgbdFrames(copy->getMat(), depthMat, depthScale, aligned);
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    // The configuration must be built with the matrices that the images were made with. Falling
    // back to imuToCameras would lose the shifted camera 1 of aligned input.
    return finishDirect(std::move(frameSet), &matrices);
}

// ---------------------------------------------------------------------------
// Tracked-feature inputs

std::shared_ptr<tracker::FrameSet> FrameIntake::depthFeatures(double time, int width, int height,
                                                              const lumorix::MonocularFeature *features,
                                                              std::size_t count, int depthWidth, int depthHeight,
                                                              const std::uint8_t *depth,
                                                              lumorix::ColorFormat depthFormat,
                                                              const std::uint8_t *image,
                                                              const std::uint8_t *secondImage,
                                                              lumorix::ColorFormat format, double depthScale,
                                                              int frameNumber, bool aligned) {
    // featureScratch is a member so that its memory can be reused between frames; its contents
    // belong to the current call.
    toTrackerFeatures(features, count, featureScratch);
    std::shared_ptr<const tracker::Camera> camera0 = cameraFor(0, CameraParameters{}, width, height, false);
    // Aligned depth shares the colour camera, so both sides start with camera 0 and the
    // calibration needs no second entry.
    std::shared_ptr<const tracker::Camera> camera1 = camera0;
    if (!aligned) {
        // Camera 1's intrinsics are resolved for the colour size (a missing
        // principal point becomes the colour image's centre); its model
        // describes the depth image's size.
        requireCalibrated(1);
        const CameraIntrinsics intrinsics =
            resolveIntrinsics(*calibration_, CameraParameters{}, width, height, 1, parameters);
        camera1 = trackerCamera(1, intrinsics, depthWidth, depthHeight, false);
    }
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    cv::Mat depthMat;
    std::unique_ptr<util::Bitmap> depthBitmap;
    if (depth) {
        depthMat = wrapDepth(depthWidth, depthHeight, depth, depthFormat);
        depthBitmap = util::Bitmap::createReference(depthMat);
    }
    tracker::Image::PreTrackedFactory &factory = preTrackedFactory();
    std::unique_ptr<util::Bitmap> imageBitmap, secondBitmap;
    if (image) imageBitmap = wrapRaw(width, height, image, format);
    if (secondImage) secondBitmap = wrapRaw(width, height, secondImage, format);
    // Three outcomes: depth with stereo gives an image pair, with the pixels attached when SLAM is
    // on and an image came; depth with stereo but without those gives a pair from features and
    // depth; in all other cases there is one image of features alone.
    if (depth && parameters.tracker.useStereo) {
        const std::vector<Eigen::Matrix4d> &matrices = aligned ? alignedDepthImuToCameras : imuToCameras;
        tracker::ImagePair images;
        if (parameters.slam.useSlam && imageBitmap) {
            images = factory.createDepthWithImages(width, height, featureScratch, camera0, camera1, depthBitmap.get(),
                                                   *imageBitmap, secondBitmap.get(), depthScale, aligned,
                                                   matrices);
            if (colorCopiesRequested) {
                images.first->setFrameData(copyAsColorFrame(*imageBitmap, format));
                // The second image is optional, so its colour copy is made only if the caller sent
                // one.
                if (secondBitmap) images.second->setFrameData(copyAsColorFrame(*secondBitmap, format));
            }
        } else {
            images = factory.createDepth(width, height, featureScratch, camera0, camera1, depthBitmap.get(),
                                         depthScale, aligned, matrices);
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        return finishDirect(std::move(frameSet), &matrices);
    } else {
        frameSet->images[0] = factory.createPrimary(width, height, featureScratch, camera0, imuToCameras);
    }
    return finishDirect(std::move(frameSet));
}

std::shared_ptr<tracker::FrameSet> FrameIntake::stereoFeatures(double time, int width, int height,
                                                               const lumorix::StereoFeature *features,
                                                               std::size_t count, const std::uint8_t *left,
                                                               const std::uint8_t *right, lumorix::ColorFormat format,
                                                               int frameNumber) {
    toTrackerFeatures(features, count, featureScratch);
    std::unique_ptr<util::Bitmap> leftBitmap, rightBitmap;
    // Both images are optional. A side without pixels keeps a null bitmap, which the factory
    // receives as a null pointer.
    if (left) leftBitmap = wrapRaw(width, height, left, format);
    if (right) rightBitmap = wrapRaw(width, height, right, format);
    // Makes sure that the helper exists with this frame's size even if no images came and the
    // branch below is skipped.
    if (videoVisualizationRequested) helperFor(width, height);
    tracker::Image::PreTrackedFactory &factory = preTrackedFactory();
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    std::shared_ptr<const tracker::Camera> camera0 = cameraFor(0, CameraParameters{}, width, height, false);
    std::shared_ptr<const tracker::Camera> camera1 = cameraFor(1, CameraParameters{}, width, height, false);
    tracker::ImagePair images = factory.createStereo(width, height, featureScratch, camera0, camera1,
                                                     leftBitmap.get(), rightBitmap.get(), imuToCameras);
    // Copies need both sides, since the visualization takes a pair; with one image missing neither
    // is copied.
    if (colorCopiesRequested && leftBitmap && rightBitmap) {
        std::shared_ptr<util::Bitmap> leftCopy = copyAsColorFrame(*leftBitmap, format);
        std::shared_ptr<util::Bitmap> rightCopy = copyAsColorFrame(*rightBitmap, format);
        images.first->setFrameData(leftCopy);
        images.second->setFrameData(rightCopy);
        if (videoVisualizationRequested) {
            frameSet->visualization = helperFor(width, height).prepareStereoFrames(leftCopy, rightCopy);
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    return finishDirect(std::move(frameSet));
}

// ---------------------------------------------------------------------------
// Frame sets

std::shared_ptr<tracker::FrameSet> FrameIntake::inputFrameSet(const lumorix::InputFrameSet &input) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->assignInput(input, frameSetConfigHistory.back(), parameters.tracker.useStereo ? -1 : 1);
    // forceGray makes processFrameSet copy every bitmap, single-channel ones included, so the
    // finished set holds no bitmap that assignInput put there.
    return processFrameSet(std::move(frameSet), true);
}

std::shared_ptr<tracker::FrameSet> FrameIntake::trackerFrameSet(const tracker::FrameSet &input) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->copyFrom(input, frameSetConfigHistory.back(), parameters.tracker.useStereo ? -1 : 1);
    // Here single-channel bitmaps stay as copyFrom left them, and just those with more channels
    // are replaced by a grey copy.
    return processFrameSet(std::move(frameSet), false);
}

std::shared_ptr<tracker::FrameSet> FrameIntake::imagesAsFrameSet(double time, int frameNumber,
                                                                 util::Bitmap *const *images, std::size_t count,
                                                                 const char *poolName) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    // The frames must exist before the loop below writes to them by index.
    frameSet->resize(count);
    frameSet->reset(time, frameNumber, frameSetConfigHistory.back());
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Frame &frame = *frameSet->frames[i];
        // copyInput already returns a separate single-channel bitmap. A pair of RGB images thus
        // becomes two grey copies here, and processFrameSet, called without forceGray, does not
        // copy them again.
        frame.bitmap = copyInput(*images[i], poolName);
        frame.setWidth(images[i]->getWidth());
        frame.setHeight(images[i]->getHeight());
    }
    return processFrameSet(std::move(frameSet), false);
}

// Takes a filled set through layout check, grey copies, cameras, rectification and configuration,
// in that order. Callers must expect null, which means that the set was skipped.
std::shared_ptr<tracker::FrameSet> FrameIntake::processFrameSet(std::shared_ptr<tracker::FrameSet> frameSet,
                                                                bool forceGray) {
    // A set that leaves the session's camera layout (a camera gone, an image
    // missing or of another size) is skipped before anything is copied: the
    // trackers and pools are made for that layout. Sets the odometry cannot
    // use (no frames; no descriptors where it selects by them) go no further
    // either. A skipped set decides nothing: no camera, rectifier or layout
    // comes from it, so that the sets after it are judged by the earlier ones.
    char change[160];
    const bool layoutChanged = frameSetConfigHistory.back()->describeLayoutChange(*frameSet, change, sizeof change);
    if (layoutChanged) layoutWarning.warn("the frame set at time %.6f is skipped: %s", frameSet->time, change);
    // An unchanged layout is not enough, as the set must also hold something the odometry can use.
    // Only a layout change is logged.
    if (layoutChanged || !usable(*frameSet)) {
        for (std::unique_ptr<tracker::Frame> &frame : frameSet->frames) frame->clear();
        return nullptr;
    }
    for (std::unique_ptr<tracker::Frame> &frame : frameSet->frames) {
        if (frame->bitmap && (forceGray || frame->bitmap->channels() > 1)) {
            frame->bitmap = copyAsGrayFrame(*frame->bitmap);
        }
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame &frame = *frameSet->frames[j];
        if (parameters.tracker.skipImageUndistortion) frame.setDerived(true);
        // The bitmap's own size wins over the size noted in the frame; frames that carry features
        // without pixels have just the noted one.
        const int width = frame.bitmap ? frame.bitmap->getWidth() : frame.getWidth();
        const int height = frame.bitmap ? frame.bitmap->getHeight() : frame.getHeight();
        // The position in the set is the camera index, so frames must come in the order of the
        // calibration. A third frame with two calibrated cameras throws from requireCalibrated.
        frame.camera = cameraFor(int(j), CameraParameters{}, width, height, false);
    }
    if (parameters.tracker.useRectification || parameters.tracker.skipImageUndistortion) {
        if (!frameRectifier) {
            // The rectifier pairs the first two frames with images; the
            // session refused a pair at one position before it came here, but
            // the rectifier's own test of it ends the process.
            std::size_t pair[2], found = 0;
            for (std::size_t j = 0; j < frameSet->frames.size() && found < 2; ++j)
                if (frameSet->frames[j]->bitmap) pair[found++] = j;
            if (found == 2) requireStereoBaseline(pair[0], pair[1]);
            // Built from the first set that gets this far and used for all later ones.
            frameRectifier = tracker::FrameRectifier::build(*frameSet, imuToCameras, parameters);
        }
        frameRectifier->rectify(*frameSet, imuToCameras);
    }
    // Has to follow the rectifier: it builds the configuration from the frames as they are now and
    // reads the cameras of derived frames.
    setUpCameras(frameSet, false, imuToCameras);
    if (videoVisualizationRequested) frameSet->visualization = helperFor(0, 0).prepareFrameSet(*frameSet);
    return frameSet;
}

// An empty set is unusable. Outside FREAK mode any other set passes; in FREAK mode one frame with
// descriptors is enough, even if the rest have none. When the mode comes from the parameters,
// useOrbDescriptors outweighs both FREAK switches.
bool FrameIntake::usable(const tracker::FrameSet &frameSet) const {
    if (frameSet.frames.empty()) return false;
    // The selection mode the set's configuration has, or takes when built.
    const bool freak = frameSet.config && frameSet.hasSelectionMode()
                           ? frameSet.getSelectionMode() == tracker::FREAK_DESCRIPTORS
                           : !parameters.tracker.useOrbDescriptors &&
                                 (parameters.tracker.useFreakInput || parameters.tracker.useFreakDetector);
    if (!freak) return true;
    for (const std::unique_ptr<tracker::Frame> &frame : frameSet.frames)
        if (!frame->freakFeatures.empty()) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Camera set-up

std::shared_ptr<tracker::FrameSet> FrameIntake::finishDirect(std::shared_ptr<tracker::FrameSet> frameSet,
                                                             const std::vector<Eigen::Matrix4d> *matrices) {
    // Without matrices of its own, an input uses those of the calibration; the depth inputs pass
    // theirs because aligned depth may have a shifted camera 1.
    setUpCameras(frameSet, true, matrices ? *matrices : imuToCameras);
    return frameSet;
}

// Records the undistorted camera that stands for input camera `i` and turns its output matrix to
// match. The index must exist in both lists, so trackerCamera has to have run for this camera with
// useRectification on.
void FrameIntake::followUndistorted(std::size_t i, const std::shared_ptr<const tracker::Camera> &camera) {
    std::lock_guard<std::mutex> lock(camerasMutex);
    LUMORIX_CHECK(i < outputCameras_.size() && i < undistortedOutputCameras.size(), "camera %zu has no output camera",
                  i);
    // Callers come here for every frame, but the rest may run just once per camera: a second pass
    // would multiply the rotation into the matrix again.
    if (undistortedOutputCameras[i] || !camera) return;
    undistortedOutputCameras[i] = std::make_shared<CameraImpl>(camera);
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    // The transpose of a rotation is its inverse. It leads from the rectified camera back to the
    // camera as calibrated.
    rotation.topLeftCorner<3, 3>() = camera->getRectificationRotation().transpose();
    // Multiplied on the right so that the rotation acts first and the stored camera-to-output
    // transform after it.
    cameraToOutput[i] = toPublic(Eigen::Matrix4d(toEigen(cameraToOutput[i]) * rotation));
}

void FrameIntake::requireStereoBaseline(std::size_t first, std::size_t second) {
    // Packs both indices into one key to compare with the last pair that passed. The pair (0, 1)
    // gives 2, and the + 1 keeps the pair (0, 0) from giving 0.
    const std::uint64_t pair = (std::uint64_t(first) << 32 | std::uint64_t(second)) + 1;
    if (pair == stereoPairApart) return;
    // An index outside the calibration is let through here, because cameraFor reports it with a
    // clearer message.
    if (first >= imuToCameras.size() || second >= imuToCameras.size()) return;
    // The distance of the camera centres: the translation of the transform
    // from the first camera's frame into the second's.
    const Eigen::Matrix4d firstToSecond = imuToCameras[second] * imuToCameras[first].inverse();
    if (firstToSecond.topRightCorner<3, 1>().norm() >= kMinimumBaseline) {
        // Only a pair that passes is remembered, which saves the matrix inverse on later sets. A
        // pair that fails throws again each time.
        stereoPairApart = pair;
        return;
    }
    throw std::invalid_argument("calibration.json: cameras " + std::to_string(first) + " and " +
                                std::to_string(second) +
                                " have the same position (their `imuToCamera` put them less than 1 mm apart): "
                                "stereo needs a baseline (a camera listed twice serves RGB-D input only)");
}

// Finds the first two frames that carry data and checks the baseline of their positions; the two
// callables hide how each frame type marks depth and content. If frames 0 and 2 carry data and
// frame 1 is empty, the pair is (0, 2).
template <class Frames, class IsDepth, class Carries>
void FrameIntake::requireStereoBaselineOf(const Frames &frames, std::size_t count, const IsDepth &isDepth,
                                          const Carries &carries) {
    if (!parameters.tracker.useStereo || count < 2) return;
    std::size_t pair[2], found = 0;
    for (std::size_t j = 0; j < count; ++j) {
        // One depth frame anywhere lifts the requirement for the whole set. That is why the loop
        // runs on after two frames have been found.
        if (isDepth(frames[j])) return;
        if (carries(frames[j]) && found < 2) pair[found++] = j;
    }
    if (found == 2) requireStereoBaseline(pair[0], pair[1]);
}

// Checks a public frame set before it is converted. Pixels, a non-empty feature list or extra data
// each make a frame count; a null frame array has nothing to check.
void FrameIntake::requireStereoBaseline(const lumorix::InputFrameSet &input) {
    if (!input.frames) return;
    requireStereoBaselineOf(
        input.frames, input.frameCount, [](const lumorix::InputFrame &frame) { return frame.isDepth; },
        [](const lumorix::InputFrame &frame) {
            return frame.data || (frame.features && frame.featureCount > 0) || frame.extraData;
        });
}

// The same test for the tracker's own sets, where a depth bitmap marks depth and either kind of
// feature counts as content. It dereferences the frame pointers, so none may be null.
void FrameIntake::requireStereoBaseline(const tracker::FrameSet &input) {
    requireStereoBaselineOf(
        input.frames, input.frames.size(), [](const auto &frame) { return bool(frame->depthBitmap); },
        [](const auto &frame) {
            return frame->bitmap || !frame->features.empty() || !frame->freakFeatures.empty();
        });
}

// The last step of both roads: fills the configuration from the set, extends the history when the
// cameras have changed, updates the output cameras and hands the set to the callback. `direct`
// says that the set has images whose frames still need to be filled in.
void FrameIntake::setUpCameras(const std::shared_ptr<tracker::FrameSet> &shared, bool direct,
                               const std::vector<Eigen::Matrix4d> &matrices) {
    tracker::FrameSet &frameSet = *shared;
    if (direct) {
        // A direct set has one or two images, and the frames are brought to the same number so
        // that index i means the same camera in both.
        frameSet.resize(frameSet.images[1] ? 2 : 1);
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            const tracker::Image &image = *frameSet.images[i];
            // Taken from the image and not from the camera lists, so that the frame describes the
            // camera the image really has.
            frame.camera = image.getCamera();
            frame.setWidth(image.width);
            frame.setHeight(image.height);
        }
    }
    // These refer to the configurations and not to the vector's elements, so `last` stays usable
    // when push_back below moves the elements.
    tracker::FrameSetConfig &last = *frameSetConfigHistory.back();
    const tracker::FrameSetConfig &previous = *frameSetConfigHistory[frameSetConfigHistory.size() - 2];
    last.build(frameSet, matrices, timings, parameters);
    // The newest entry is a working copy that is rebuilt for each set. From [A, B], the first set
    // fills B; if B does not match A, a clone C is added. Later sets rebuild C and compare it with
    // B, and the history grows again only when they differ.
    if (!last.matchesCameras(previous)) {
        // With two entries this is the first real configuration and there is no earlier one to
        // report a change from; from three on it is a true change.
        if (frameSetConfigHistory.size() >= 3) last.noteConfigurationChange(previous);
        frameSetConfigHistory.push_back(tracker::FrameSetConfig::clone(last));
    }
    if (parameters.tracker.useRectification) {
        if (direct) {
            // Aligned depth has two images but may have just camera 0 in the list. Without the
            // second bound, followUndistorted would fail its check for camera 1.
            for (std::size_t i = 0; i < 2 && i < cameraListSize(); ++i)
                if (frameSet.images[i]) followUndistorted(i, frameSet.images[i]->getCamera());
        } else {
            // Derived (undistorted or rectified) frames stand for the input
            // frame, and so the camera, they were made from.
            for (const std::unique_ptr<tracker::Frame> &frame : frameSet.frames) {
                if (!frame->isCameraDerived()) continue;
                const int index = frame->getCameraSourceFrameIndex();
                // A negative index means that there is no source frame, and so no input camera to
                // update.
                if (index >= 0) followUndistorted(std::size_t(index), frame->camera);
            }
        }
    }
    // Called last, when configuration and output cameras are up to date. On the processFrameSet
    // road the visualization is attached after this call, so the callback does not find it there
    // yet.
    if (frameSetCallback) frameSetCallback(shared);
}

}  // namespace api
