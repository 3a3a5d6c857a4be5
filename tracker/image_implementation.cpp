/*
 * Turns input bitmaps into grey images and runs corner detection, optical flow, stereo depth and
 * the duplicate test on them. The factory's first call fixes the input size and builds the
 * undistorters, the processing tools in SharedData and the bitmap pool, in that order. Each bitmap
 * then passes through grey conversion and undistortion, where these apply, into a pooled image
 * object. The images of one factory share its tools, and each builds its pyramid when first asked
 * for it, so const methods can do work too. The free functions on matrices keep no state.
 */
#include "tracker/image_implementation.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image_factory.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"
#include "util/math.hpp"

namespace tracker {

// Width and height are those of the processed images, which undistortion may make different from
// the input's. The sub-pixel adjuster stays null when subPixelIterations is 0 or less, and
// detection then skips that step.
ImageImplementation::SharedData::SharedData(const odometry::Parameters &parameters,
                                            const std::vector<Eigen::Matrix4d> &imuToCameras, int width,
                                            int height, const Eigen::Matrix4d &Q)
    : SharedDataBase(parameters, imuToCameras),
      detector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
      subPixelAdjuster(parameters.tracker.subPixelIterations > 0 ? SubPixelAdjuster::build(parameters.tracker)
                                                                 : nullptr),
      pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
      opticalFlow(OpticalFlow::build(parameters.tracker)),
      stereoDisparity(StereoDisparity::build(width, height, Q)) {}

namespace {

// Runs while the base class is being constructed, so that a null or empty bitmap stops the process
// before its size is read.
const util::Bitmap &checkedBitmap(const std::shared_ptr<util::Bitmap> &bitmap) {
    LUMORIX_ASSERT(bitmap && !bitmap->empty(), __LINE__);
    return *bitmap;
}

/// Whether two matrices count as the same image (see imagePyramidsDiffer).
bool sameImage(const cv::Mat &m, const cv::Mat &n, double threshold) {
    if (m.rows != n.rows || m.cols != n.cols) return false;
    if (m.data == n.data) return true;
    // The sum below can never be less than zero, so with a zero threshold even identical images
    // would count as different; this case asks for exact equality instead.
    if (threshold <= 0.0) return cv::norm(m, n, cv::NORM_INF) == 0.0;
    // Compares the sum of absolute differences with the mean limit times the pixel count, which
    // avoids a division: at 640x480 and a threshold of 2.0 the sum must stay below 614400. A sum
    // equal to the limit counts as different. With several channels the sum runs over all of them,
    // so the mean is per pixel.
    return cv::norm(m, n, cv::NORM_L1) < double(n.cols * m.rows) * threshold;
}

}  // namespace

// The grey matrix shares the bitmap's pixels, and holding the bitmap keeps them alive. Members are
// initialised in the order the class declares them, so grey has to be declared before bitmap: the
// move empties bitmapIn.
ImageImplementation::ImageImplementation(std::shared_ptr<SharedData> processingData,
                                         std::shared_ptr<util::Bitmap> bitmapIn, std::shared_ptr<const Camera> camera,
                                         int index)
    : ImageWithDepthMap(checkedBitmap(bitmapIn).getWidth(), checkedBitmap(bitmapIn).getHeight(), index, camera, camera,
                        1.0, 1, processingData),
      processing(*processingData),
      grey(bitmapIn->getMat()),
      bitmap(std::move(bitmapIn)) {}

// Built on the first request and cached for the image's life, so an image that serves as tracking
// target and later as source pays for it once. The const method writes the cache, so two threads
// must not call it at once.
const ImagePyramid &ImageImplementation::pyramid() const {
    if (!pyramidCache) pyramidCache = processing.pyramidFactory->buildPyramid(grey);
    return *pyramidCache;
}

void ImageImplementation::detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance,
                                         std::vector<cv::Point2f> &corners,
                                         odometry::FrameVisualization *visualization) {
    processing.detector->detectInImage(*this, corners, existing, minDistance, visualization);
    if (processing.subPixelAdjuster) processing.subPixelAdjuster->adjust(grey, corners);
}

void ImageImplementation::trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                                        std::vector<cv::Point2f> &points, std::vector<int> &statuses,
                                        bool useInitialGuess, int iterations) {
    // The frame trackers pair images of one kind; a mixed pair is a caller bug.
    const auto *other = dynamic_cast<const ImageImplementation *>(&source);
    LUMORIX_ASSERT(other != nullptr, __LINE__);
    processing.opticalFlow->flow(other->pyramid(), pyramid(), sourcePoints, points, statuses, useInitialGuess,
                                 iterations);
}

void ImageImplementation::computeStereoDepth(const Image &secondary) {
    const odometry::TrackerParameters &parameters = trackerParameters();
    // Disparity is searched along image rows, so the images must have been rectified here, or
    // undistortion skipped by configuration.
    LUMORIX_ASSERT(parameters.useRectification || parameters.skipImageUndistortion, 88);
    // Depth is computed once per image; a later call keeps the first result even when given
    // another secondary image.
    if (depthFrame->getSharedDepthBitmap()) return;
    const util::Bitmap *right = secondary.getBitmapPointer();
    LUMORIX_ASSERT(right != nullptr, __LINE__);
    // The depth frame receives a plain pointer to the disparity object, which SharedData owns, so
    // the shared data must live as long as the depth frame uses it.
    depthFrame->setDepthSource(processing.stereoDisparity->compute(*bitmap, *right),
                               processing.stereoDisparity.get());
}

double ImageImplementation::getDepthScale() const { return Image::getDepthScale(); }

bool ImageImplementation::differsFrom(const Image &other) const {
    const auto *image = dynamic_cast<const ImageImplementation *>(&other);
    LUMORIX_ASSERT(image != nullptr, __LINE__);
    return imagePyramidsDiffer(image->pyramid().levels(), pyramid().levels(),
                               trackerParameters().duplicateFrameThreshold);
}

void ImageImplementation::visualize(cv::Mat &out, int kind) const {
    const std::shared_ptr<util::Bitmap> depth = depthFrame->getSharedDepthBitmap();
    switch (kind) {
    case kPyramidView:
        // Drawing never builds the pyramid.
        if (pyramidCache) processing.pyramidFactory->visualize(*pyramidCache, out);
        break;
    case kDetectionMaskView:
        processing.detector->visualize(out);
        break;
    case kDisparityView:
    case kDepthView:
        if (depth) {
            const std::unique_ptr<util::Bitmap> canvas = util::Bitmap::createReference(out);
            if (kind == kDisparityView) {
                processing.stereoDisparity->visualize(*depth, *canvas);
            } else {
                processing.stereoDisparity->visualizeDepth(*depth, *canvas);
            }
        }
        break;
    default:
        break;
    }
}

bool imagePyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double threshold) {
    LUMORIX_ASSERT(!a.empty() && !b.empty(), __LINE__);
    // The coarsest derivatives first: cheap, and enough for most frame pairs.
    if (!sameImage(a.back(), b.back(), 2.0)) return true;
    return !sameImage(a.front(), b.front(), threshold);
}

void normalizeBrightness(const cv::Mat &reference, cv::Mat &image, double weight) {
    if (image.empty()) return;
    cv::Scalar referenceMean, referenceStd, imageMean, imageStd;
    cv::meanStdDev(reference, referenceMean, referenceStd);
    cv::meanStdDev(image, imageMean, imageStd);
    const double sR = referenceStd[0], sI = imageStd[0];
    const double mI = cv::sum(image)[0] / (double(image.rows) * double(image.cols));
    // A uniform image has no spread to scale: only its mean moves.
    const double k = sI > 0.0 ? (sI + (sR - sI) * weight) / sI : 1.0;
    const double offset = (referenceMean[0] - mI * k) * weight;
    cv::Mat table(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const double value = std::round(v * k + offset);
        // Clamped before the conversion, because converting a double outside the range of an 8-bit
        // integer is undefined; 300 becomes 255.
        table.at<std::uint8_t>(v) = std::uint8_t(value < 0.0 ? 0.0 : value > 255.0 ? 255.0 : value);
    }
    cv::LUT(image, table, image);
}

void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
    // Negative turns wrap around: -1 becomes 3, a counterclockwise quarter turn, and 5 becomes 1.
    const int turns = util::positiveModulo(quarterTurns, 4);
    if (turns == 0) {
        if (&source != &destination) source.copyTo(destination);
        return;
    }
    const int code = turns == 1   ? cv::ROTATE_90_CLOCKWISE
                     : turns == 2 ? cv::ROTATE_180
                                  : cv::ROTATE_90_COUNTERCLOCKWISE;
    // Comparing the pixel memory also catches two matrix headers over one image, which comparing
    // addresses would miss. Two empty matrices are not taken for a shared one.
    if (source.data == destination.data && source.data != nullptr) {
        // OpenCV turns through a transpose, which cannot work in place on a
        // non-square image.
        const cv::Mat copy = source.clone();
        cv::rotate(copy, destination, code);
    } else {
        cv::rotate(source, destination, code);
    }
}

namespace {

class FactoryImplementation final : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(parameters) {}

    std::shared_ptr<Image> createMono(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                      int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCameras);
        return makeImage(bitmap, std::move(camera), 0, cameraIndex, imuToCameras);
    }

    ImagePair createStereo(const util::Bitmap &first, const util::Bitmap &second,
                           std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
                           const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        if (!shared) initialize(first, firstCamera, secondCamera, imuToCameras);
        std::shared_ptr<Image> secondImage = makeImage(second, std::move(secondCamera), 1, 1, imuToCameras);
        std::shared_ptr<Image> firstImage = makeImage(first, std::move(firstCamera), 0, 0, imuToCameras);
        return {std::move(firstImage), std::move(secondImage)};
    }

    std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createFromBitmap(
        const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int index,
        const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCameras);
        LUMORIX_CHECK(index == 0 || index == 1, "Image undistorter index %d (0 or 1)", index);
        LUMORIX_CHECK(bitmap.getWidth() == inputWidth && bitmap.getHeight() == inputHeight,
                      "Input image of %dx%d pixels, but the images of this session are %dx%d", bitmap.getWidth(),
                      bitmap.getHeight(), inputWidth, inputHeight);
        Undistorter *undistorter = undistorters[index].get();
        const util::Bitmap *source = &bitmap;
        // Decided per bitmap: the undistorter reads grey pixels only, and an
        // image without an undistorter must own pooled pixels.
        if (bitmap.channels() != 1 || !undistorter) {
            LUMORIX_CHECK(bitmap.getMat().depth() == CV_8U, "Input image must have 8-bit channels");
            workBitmap = bitmapPool->next();
            switch (bitmap.channels()) {
            case 1:
                bitmap.getMat().copyTo(workBitmap->getMat());
                break;
            case 3:
            case 4:
                cv::cvtColor(bitmap.getMat(), workBitmap->getMat(), cv::COLOR_RGB2GRAY);
                break;
            default:
                LUMORIX_FATAL("Input image has unsupported amount of channels");
            }
            source = workBitmap.get();
        }
        if (undistorter) {
            // source is the caller's own bitmap when that is already grey, otherwise the converted
            // copy. The returned camera describes the undistorted pixels and replaces the one
            // passed in.
            Undistorter::Result result = undistorter->undistort(*source, std::move(camera));
            return {std::move(result.bitmap), std::move(result.camera)};
        }
        // Without an undistorter the branch above has always filled workBitmap. Moving it out
        // leaves the factory without a reference, so the new image alone decides how long the
        // pixels are held.
        return {std::move(workBitmap), std::move(camera)};
    }

private:
    // Runs once, and in a fixed order: the undistorters decide the size of the processed images,
    // and the rectifier gives Q; SharedData needs both.
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &first,
                    const std::shared_ptr<const Camera> &second, const std::vector<Eigen::Matrix4d> &imuToCameras) {
        inputWidth = bitmap.getWidth();
        inputHeight = bitmap.getHeight();
        Eigen::Matrix4d Q = Eigen::Matrix4d::Zero();
        if (second) {
            const std::array<api::CameraIntrinsics, 2> intrinsics = {first->getParameters(), second->getParameters()};
            rectifier = StereoRectifier::build(inputWidth, inputHeight, intrinsics, imuToCameras, parameters.tracker);
            const std::array<std::shared_ptr<const Camera>, 2> rectified = rectifier->getCameras();
            for (int i = 0; i < 2; ++i) {
                undistorters[i] =
                    Undistorter::buildForTarget(inputWidth, inputHeight, rectified[i], parameters.tracker);
            }
            Q = rectifier->getTransform();
        } else {
            undistorters[0] = Undistorter::build(inputWidth, inputHeight, float(first->getFocalLength()),
                                                 parameters.tracker);
        }
        int width = inputWidth, height = inputHeight;
        // Without an undistorter the processed images keep the input size; with one they take the
        // size of its target camera.
        if (undistorters[0]) undistorters[0]->getTargetCamera()->getImageSize(width, height);
        shared = std::make_shared<ImageImplementation::SharedData>(parameters, imuToCameras, width, height, Q);
        // Pooled bitmaps hold copies and conversions of input images.
        const int w = inputWidth, h = inputHeight;
        // The lambda runs later, whenever the pool needs another bitmap, so it holds the size by
        // value. The input size is right here, because conversion comes before undistortion.
        bitmapPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, 1, util::Bitmap::UINT8); }, "image frame buffer");
    }

    // index selects the undistorter, cameraIndex labels the image; they differ when a mono image
    // comes from a camera other than 0.
    std::shared_ptr<Image> makeImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int index,
                                     int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCameras) {
        auto processed = createFromBitmap(bitmap, std::move(camera), index, imuToCameras);
        return images.make(shared, std::move(processed.first), std::move(processed.second), cameraIndex);
    }

    std::shared_ptr<ImageImplementation::SharedData> shared;
    // Images hold what the frame gave them (pixels, camera, depth frame,
    // pyramid) and let go of it with their last user: made afresh in pooled
    // memory, so that a steady flow of frames does not allocate. Images may be
    // released on any thread; as many may be held as the session keeps.
    util::Allocator<ImageImplementation> images{"image", util::AllocatorReport::PRINT, 0};
    const odometry::Parameters &parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> bitmapPool;
    std::shared_ptr<util::Bitmap> workBitmap;
    // Entry 1 stays null unless the first call was for a stereo pair; entry 0 may be null too.
    std::unique_ptr<Undistorter> undistorters[2];
    std::unique_ptr<StereoRectifier> rectifier;
    int inputWidth = 0;
    int inputHeight = 0;
};

}  // namespace

Image::Factory::~Factory() = default;

std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

}  // namespace tracker
