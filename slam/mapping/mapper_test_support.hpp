#ifndef LUMORIX_SLAM_MAPPER_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_MAPPER_TEST_SUPPORT_HPP

// A camera rig that makes key-frame frame sets the way the SDK's input roads
// do (mono, stereo, RGB-D data images from the SDK's image factories, whose
// bitmaps are pooled), and a first frame set with tracker frames giving the
// fixed transforms between the cameras. Test code only.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace slam_test {

struct MapperRig {
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;

    odometry::Parameters parameters;
    /// As `parameters`, for images of a rectified pair (stereo depth needs it).
    odometry::Parameters rectifiedParameters = [] {
        odometry::Parameters p;
        p.tracker.skipImageUndistortion = true;
        return p;
    }();
    std::shared_ptr<const tracker::Camera> camera0;
    std::shared_ptr<const tracker::Camera> camera1 =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 50.0), kWidth, kHeight);
    /// Camera 1 sits 10 cm to the right of camera 0 and is turned slightly.
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::unique_ptr<util::Bitmap> left, right, depth;
    std::unique_ptr<tracker::Image::Factory> monoFactory, stereoFactory, rectifiedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    tracker::FrameSet first;

    /// `centredPrimary`: camera 0 an ideal pinhole (principal point at the
    /// integer image half, equal focal lengths), which needs no undistortion;
    /// otherwise centred at ((w - 1) / 2, (h - 1) / 2).
    explicit MapperRig(bool centredPrimary = false) {
        api::CameraIntrinsics intrinsics = synthetic::pinholeIntrinsics(kWidth, kHeight, 50.0);
        if (centredPrimary) {
            intrinsics.principalPointX = kWidth / 2;
            intrinsics.principalPointY = kHeight / 2;
        }
        camera0 = synthetic::makeCamera(intrinsics, kWidth, kHeight);
        Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
        second.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
        second(0, 3) = -0.1;
        imuToCameras = {Eigen::Matrix4d::Identity(), second};
        left = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(60)));
        right = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(90)));
        depth = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1500)));
        monoFactory = tracker::Image::Factory::build(parameters);
        stereoFactory = tracker::Image::Factory::build(parameters);
        rectifiedFactory = tracker::Image::Factory::build(rectifiedParameters);
        rgbdFactory = tracker::Image::RGBDFactory::build(parameters, imuToCameras);
        first.resize(2);
        for (std::size_t i = 0; i < 2; ++i) {
            tracker::Frame &frame = *first.frames[i];
            frame.clear();
            frame.camera = i == 0 ? camera0 : camera1;
            frame.bitmap = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
            frame.setWidth(kWidth);
            frame.setHeight(kHeight);
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->build(first, imuToCameras, {}, parameters);
        first.config = config;
    }

    /// Camera 1 to camera 0 coordinates.
    Eigen::Matrix4d secondToPrimary() const { return imuToCameras[0] * imuToCameras[1].inverse(); }

    void mono(tracker::FrameSet &set) {
        set.images[1].reset();
        set.images[0] = monoFactory->createMono(*left, camera0, 0, imuToCameras);
    }

    void stereo(tracker::FrameSet &set) {
        tracker::ImagePair pair = stereoFactory->createStereo(*left, *right, camera0, camera1, imuToCameras);
        set.images[0] = std::move(pair.first);
        set.images[1] = std::move(pair.second);
    }

    /// Stereo data images whose first image carries the pair's disparity map
    /// as its depth (stereo depth on key frames), with a colour copy.
    void disparity(tracker::FrameSet &set) {
        tracker::ImagePair pair = rectifiedFactory->createStereo(*left, *right, camera0, camera1, imuToCameras);
        set.images[0] = std::move(pair.first);
        set.images[1] = std::move(pair.second);
        set.images[0]->computeStereoDepth(*set.images[1]);
        set.images[0]->setFrameData(synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(1, 2, 3))));
    }

    /// A frame set given whole (two tracker frames with bitmaps, no data
    /// images) whose frame 0 carries depth from camera 1's position.
    void unaligned(tracker::FrameSet &set) {
        set.resize(2);
        for (std::size_t i = 0; i < 2; ++i) {
            tracker::Frame &frame = *set.frames[i];
            frame.clear();
            frame.camera = i == 0 ? camera0 : camera1;
            frame.bitmap = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(40 + int(i))));
            frame.setWidth(kWidth);
            frame.setHeight(kHeight);
        }
        std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
        depthFrame->set(kWidth, kHeight, 0.001, 0, camera0, camera1, &imuToCameras[0], &imuToCameras[1]);
        depthFrame->setDepthSource(synthetic::toBitmap(depth->getMat().clone()), nullptr);
        set.frames[0]->depthFrame = depthFrame;
        set.config = first.config;
    }

    /// Depth registered to the colour camera, with a colour copy.
    void rgbd(tracker::FrameSet &set) {
        tracker::ImagePair pair = rgbdFactory->create(camera0, *left, nullptr, depth.get(), 0.001, imuToCameras);
        set.images[0] = std::move(pair.first);
        set.images[1] = std::move(pair.second);
        set.images[0]->setFrameData(synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(1, 2, 3))));
    }
};

}  // namespace slam_test

#endif
