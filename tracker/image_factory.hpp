#ifndef LUMORIX_TRACKER_IMAGE_FACTORY_HPP
#define LUMORIX_TRACKER_IMAGE_FACTORY_HPP

// Factories of the four image families, and the small image functions of the
// bitmap images (duplicate test, brightness normalisation, quarter turns).
//
//   Image::Factory            bitmap images: grey conversion, undistortion or
//                             stereo rectification, then corners, optical
//                             flow, stereo depth and the duplicate test from
//                             the pixels
//   Image::PreTrackedFactory  features tracked by the caller (ids and pixel
//                             positions), with optional grey and depth images
//   Image::RGBDFactory        a colour image with its depth image; the partner
//                             image matches points through the depth
//   Image::FrontendFactory    bitmap images whose detection and tracking a
//                             caller-supplied lumorix::Frontend does
//
// Every factory checks its input against what its first call fixed (size,
// cameras) and ends the process with a message on a mismatch. Images keep
// what they need of their factory alive, so they may outlive it. A factory
// and its images are used by one thread at a time.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "lumorix/frontend.hpp"
#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image.hpp"
#include "tracker/records/feature.hpp"
#include "util/bitmap.hpp"

namespace tracker {

/// Images are shared: frame sets hold them, and the bitmap images come from
/// memory their factory keeps for reuse.
using ImagePair = std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>>;

class Image::Factory {
public:
    /// A grey bitmap image of `bitmap` (1, 3 or 4 channels of 8 bits; RGB
    /// order, a fourth channel ignored), undistorted when useRectification is
    /// on. The bitmap is read during the call only.
    virtual std::shared_ptr<Image> createMono(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                              int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    /// The images of a stereo pair (camera indices 0 and 1), rectified when
    /// useRectification is on. The first call fixes the cameras.
    virtual ImagePair createStereo(const util::Bitmap &first, const util::Bitmap &second,
                                   std::shared_ptr<const Camera> firstCamera,
                                   std::shared_ptr<const Camera> secondCamera,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    /// The processed grey bitmap of `bitmap` and the camera describing it,
    /// through undistorter `index` (0 or 1) when there is one.
    virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createFromBitmap(
        const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int index,
        const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    virtual ~Factory();

    /// Nothing is built before the first image; the first call fixes the input
    /// size and, for a stereo pair, the rectification. Later bitmaps of another
    /// size are fatal. Only the first call's transforms are used (at least one:
    /// std::out_of_range otherwise). `parameters` must outlive the factory.
    static std::unique_ptr<Factory> build(const odometry::Parameters &parameters);
};

class Image::PreTrackedFactory {
public:
    /// A primary image of the records' first points, without pixels or depth.
    virtual std::unique_ptr<Image> createPrimary(int width, int height, const std::vector<Feature> &features,
                                                 std::shared_ptr<const Camera> camera,
                                                 const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    /// The primary and its partner answering stereo matches from the records'
    /// second points; optional grey images of the two cameras.
    virtual ImagePair createStereo(int width, int height, const std::vector<Feature> &features,
                                   std::shared_ptr<const Camera> firstCamera,
                                   std::shared_ptr<const Camera> secondCamera, const util::Bitmap *firstBitmap,
                                   const util::Bitmap *secondBitmap,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    /// The primary carrying a copy of the depth image, and its partner
    /// matching through that depth.
    virtual ImagePair createDepth(int width, int height, const std::vector<Feature> &features,
                                  std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                                  const util::Bitmap *depth, double depthScale, int aligned,
                                  const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    /// As createDepth, with the grey image of `first` on the primary and of
    /// `second` (may be null) on the partner.
    virtual ImagePair createDepthWithImages(int width, int height, const std::vector<Feature> &features,
                                            std::shared_ptr<const Camera> camera,
                                            std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
                                            const util::Bitmap &first, const util::Bitmap *second, double depthScale,
                                            int aligned, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    virtual ~PreTrackedFactory();

    /// All images have the first call's width and height. New corners are
    /// offered in an order shuffled with a generator seeded by randomSeed.
    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &parameters);
};

class Image::RGBDFactory {
public:
    /// The colour image's primary (carrying a copy of the depth image) and its
    /// partner, which matches the primary's points through the depth into the
    /// depth camera (`depthCamera` empty: the depth image is aligned with the
    /// colour image).
    virtual ImagePair create(std::shared_ptr<const Camera> colourCamera, const util::Bitmap &colour,
                             std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
                             double depthScale, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    virtual ~RGBDFactory();

    static std::unique_ptr<RGBDFactory> build(const odometry::Parameters &parameters,
                                              const std::vector<Eigen::Matrix4d> &imuToCameras);
};

class Image::FrontendFactory {
public:
    /// A bitmap image whose detection and tracking go to the front end.
    virtual std::unique_ptr<Image> create(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                          int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
    virtual ~FrontendFactory();

    /// Takes over the front end; it is destroyed with the last of the factory
    /// and its images.
    static std::unique_ptr<FrontendFactory> build(std::unique_ptr<lumorix::Frontend> frontend,
                                                  const odometry::Parameters &parameters);
};

/// Whether two pyramids (level lists of ImagePyramid) show different images:
/// their coarsest derivative images differ by a mean of 2.0 or more per pixel,
/// or their full-resolution images by a mean absolute grey difference of
/// `threshold` or more (threshold <= 0: any pixel differs). Lists of other
/// sizes differ; lists sharing their pixels do not.
bool imagePyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double threshold);

/// Moves the mean and standard deviation of `image` toward those of
/// `reference` by `weight` (0: unchanged, 1: the reference's). Both 8-bit
/// single channel. A uniform image is only shifted.
void normalizeBrightness(const cv::Mat &reference, cv::Mat &image, double weight);

/// `destination` = `source` turned clockwise by `quarterTurns` (any integer,
/// taken modulo 4). `source` and `destination` may be the same matrix.
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

}  // namespace tracker

#endif
