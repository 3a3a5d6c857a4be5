#ifndef LUMORIX_TRACKER_IMAGE_IMPLEMENTATION_HPP
#define LUMORIX_TRACKER_IMAGE_IMPLEMENTATION_HPP

// The bitmap image: processed grey pixels and everything computed from them
// with the processing objects all images of one factory share. Made by
// Image::Factory; the RGB-D and front-end images wrap one.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/feature_detector.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/stereo_disparity.hpp"
#include "tracker/subpixel_adjuster.hpp"

namespace tracker {

class ImageImplementation final : public ImageWithDepthMap {
public:
    /// Processing objects made for the processed image size.
    class SharedData : public SharedDataBase {
    public:
        /// Q: the disparity-to-depth matrix of a rectified pair (all zeros
        /// without one).
        SharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCameras,
                   int width, int height, const Eigen::Matrix4d &Q);

        std::unique_ptr<FeatureDetector> detector;
        /// Null when subPixelIterations is 0 or less.
        std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
        std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
        std::unique_ptr<OpticalFlow> opticalFlow;
        std::unique_ptr<StereoDisparity> stereoDisparity;
    };

    /// `bitmap`: the processed 8-bit grey pixels (never empty), an image of `camera`.
    ImageImplementation(std::shared_ptr<SharedData> processing, std::shared_ptr<util::Bitmap> bitmap,
                        std::shared_ptr<const Camera> camera, int cameraIndex);

    void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *visualization) override;
    /// `source` must be a bitmap image too.
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialGuess,
                       int iterations) override;
    /// Needs rectified images (useRectification or skipImageUndistortion;
    /// "x:88" otherwise); computed once.
    void computeStereoDepth(const Image &secondary) override;
    /// Fatal: a disparity map has no depth scale.
    double getDepthScale() const override;
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsStereoCheck() const override { return true; }
    /// The pyramid comparison with duplicateFrameThreshold; `other` must be a
    /// bitmap image too.
    bool differsFrom(const Image &other) const override;
    const util::Bitmap *getBitmapPointer() const override { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    void visualize(cv::Mat &out, int kind) const override;
    const cv::Mat &getMat() const override { return grey; }

    /// The image pyramid, built on first need and kept.
    const ImagePyramid &pyramid() const;
    std::shared_ptr<const ImagePyramid> builtPyramid() const override { return pyramidCache; }

private:
    SharedData &processing;
    cv::Mat grey;
    mutable std::shared_ptr<ImagePyramid> pyramidCache;
    std::shared_ptr<util::Bitmap> bitmap;
};

}  // namespace tracker

#endif
