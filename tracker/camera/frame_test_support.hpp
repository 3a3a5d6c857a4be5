#ifndef LUMORIX_TRACKER_CAMERA_FRAME_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_TEST_SUPPORT_HPP

// Small stand-ins for the image and pyramid types in the frame and depth tests,
// and helpers that make frames and frame sets.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/bitmap.hpp"

namespace tracker::test {

/// An image that answers every abstract operation trivially.
struct StubImage : Image {
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *) override {
        corners.clear();
    }
    void trackFeatures(const Image &, const std::vector<cv::Point2f> &source, std::vector<cv::Point2f> &points,
                       std::vector<int> &statuses, bool, int) override {
        points = source;
        statuses.assign(source.size(), 1);
    }
    float getDepth(const Eigen::Vector2f &) const override { return -1.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return true; }
    bool supportsStereoCheck() const override { return false; }
    bool differsFrom(const Image &other) const override { return &other != this; }
    const util::Bitmap *getBitmapPointer() const override { return nullptr; }
    std::shared_ptr<const Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &, int) const override {}
};

/// An image with a depth map and no pixels of its own.
struct StubDepthImage : ImageWithDepthMap {
    using ImageWithDepthMap::ImageWithDepthMap;
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *) override {
        corners.clear();
    }
    void trackFeatures(const Image &, const std::vector<cv::Point2f> &source, std::vector<cv::Point2f> &points,
                       std::vector<int> &statuses, bool, int) override {
        points = source;
        statuses.assign(source.size(), 1);
    }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool supportsStereoCheck() const override { return false; }
    bool differsFrom(const Image &) const override { return true; }
    const util::Bitmap *getBitmapPointer() const override { return nullptr; }
    void visualize(cv::Mat &, int) const override {}
    const cv::Mat &getMat() const override { return empty; }
    cv::Mat empty;
};

struct StubPyramid : ImagePyramid {
    void reservedOperation0() override {}
    void reservedOperation1() override {}
    const std::vector<cv::Mat> &levels() const override { return levelList; }
    std::vector<cv::Mat> levelList;
};

/// Counts its builds; the pyramid's only level shares the bitmap's pixels.
struct CountingPyramidFactory : ImagePyramid::Factory {
    std::shared_ptr<ImagePyramid> buildPyramid(const cv::Mat &image) const override {
        ++builds;
        auto pyramid = std::make_shared<StubPyramid>();
        pyramid->levelList.push_back(image);
        return pyramid;
    }
    std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) const override {
        return buildPyramid(bitmap.getMat());
    }
    void visualize(const ImagePyramid &, cv::Mat &) const override {}
    mutable int builds = 0;
};

/// The 4x4 transform that moves points by -centre (a camera centred at
/// `centre` in IMU coordinates, axes parallel to the IMU's).
inline Eigen::Matrix4d imuToCameraAt(const Eigen::Vector3d &centre) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.block<3, 1>(0, 3) = -centre;
    return t;
}

inline std::unique_ptr<util::Bitmap> greyBitmap(int width, int height) {
    return util::Bitmap::createZeroed(width, height, 1, util::Bitmap::UINT8);
}

inline std::unique_ptr<util::Bitmap> depthBitmap(int width, int height) {
    return util::Bitmap::createZeroed(width, height, 1, util::Bitmap::UINT16);
}

}  // namespace tracker::test

#endif
