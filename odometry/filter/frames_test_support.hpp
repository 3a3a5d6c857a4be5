#ifndef LUMORIX_ODOMETRY_FILTER_FRAMES_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_FILTER_FRAMES_TEST_SUPPORT_HPP

// Frames of a frame set for the tests and benchmarks of the filter and the
// track store: each with a camera model, an IMU-to-camera transform, an image
// size and a rolling shutter (test code only).

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "testing/rig.hpp"
#include "tracker/camera/frame.hpp"

namespace odometry_test {

class TestFrames {
public:
    void add(std::shared_ptr<const tracker::Camera> camera, const Eigen::Matrix4d &imuToCamera, int width, int height,
             double readoutTime = 0.0, bool alongColumns = false) {
        auto info = std::make_unique<tracker::FrameCameraInfo>();
        info->cameraIndex = frames.size();
        info->width = width;
        info->height = height;
        info->imuToCamera = imuToCamera;
        info->rollingShutter.shutterRollTimeSeconds = readoutTime;
        info->rollingShutter.rollingShutterLeftToRight = alongColumns;
        std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
        frame->camera = std::move(camera);
        frame->setCameraInfo(info.get());
        frames.push_back(frame.get());
        infos_.push_back(std::move(info));
        owned_.push_back(std::move(frame));
    }

    /// One frame per rig camera, with the rig's extrinsics and shutter timing.
    static std::unique_ptr<TestFrames> fromRig(const synthetic::Rig &rig) {
        auto result = std::make_unique<TestFrames>();
        for (const synthetic::RigCamera &c : rig.cameras) {
            int width = 0, height = 0;
            c.camera->getImageSize(width, height);
            result->add(c.camera, c.imuToCamera, width, height, c.readoutTime, c.leftToRight);
        }
        return result;
    }

    /// The current frame set's frames, camera index = position.
    std::vector<tracker::Frame *> frames;

private:
    std::vector<std::unique_ptr<tracker::FrameCameraInfo>> infos_;
    std::vector<std::unique_ptr<tracker::Frame>> owned_;
};

}  // namespace odometry_test

#endif
