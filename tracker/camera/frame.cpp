#include "tracker/camera/frame.hpp"

#include "tracker/camera/frame_set.hpp"
#include "util/logging.hpp"

namespace tracker {

Frame::~Frame() = default;

namespace {

class FrameImpl final : public Frame {
public:
    void setWidth(std::int32_t w) override { width = w; }
    void setHeight(std::int32_t h) override { height = h; }
    void setImuToCamera(const Eigen::Matrix4d &transform) override { imuToCamera = transform; }
    void setRollingShutter(const RollingShutter &timing) override { rollingShutter = timing; }
    void setDerived(bool value) override { derived = value; }
    void setSourceFrameIndex(std::int32_t index) override { sourceFrameIndex = index; }
    void setIndexList(const std::vector<std::size_t> &list) override { indexList = list; }

    void clear() override {
        camera.reset();
        bitmap.reset();
        depthBitmap.reset();
        depthFrame.reset();
        pyramid.reset();
        disparityToDepth.setZero();
        indexList.clear();
        cameraInfo = nullptr;
        width = -1;
        height = -1;
        imuToCamera.setZero();
        rollingShutter = RollingShutter();
        derived = false;
        sourceFrameIndex = -1;
    }

    std::int32_t getCameraIndex() const override { return std::int32_t(info().cameraIndex); }
    std::int32_t getCameraWidth() const override { return info().width; }
    std::int32_t getCameraHeight() const override { return info().height; }
    std::int32_t getWidth() const override { return width; }
    std::int32_t getHeight() const override { return height; }
    Eigen::Matrix4d getImuToCamera() const override { return info().imuToCamera; }
    RollingShutter getRollingShutter() const override { return info().rollingShutter; }
    bool isCameraDerived() const override { return info().derived; }
    std::int32_t getCameraSourceFrameIndex() const override { return info().sourceFrameIndex; }

    void setCameraInfo(const FrameCameraInfo *record) override { cameraInfo = record; }
    bool isDerived() const override { return derived; }
    std::int32_t getSourceFrameIndex() const override { return sourceFrameIndex; }
    const Eigen::Matrix4d &getOwnImuToCamera() const override { return imuToCamera; }
    const RollingShutter &getOwnRollingShutter() const override { return rollingShutter; }
    const std::vector<std::size_t> &getIndexList() const override { return indexList; }

private:
    const FrameCameraInfo &info() const {
        // The camera record exists once the frame-set configuration was built.
        LUMORIX_ASSERT(cameraInfo != nullptr, __LINE__);
        return *cameraInfo;
    }

    const FrameCameraInfo *cameraInfo = nullptr;
    std::int32_t width = -1;
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    bool derived = false;
    std::int32_t sourceFrameIndex = -1;
    std::vector<std::size_t> indexList;
};

}  // namespace

std::unique_ptr<Frame> Frame::create() { return std::make_unique<FrameImpl>(); }

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

void FrameSet::reset(double t, std::int32_t newTag, std::shared_ptr<const FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = t;
    tag = newTag;
    for (const std::unique_ptr<Frame> &frame : frames) frame->clear();
    images = {};
}

void FrameSet::resize(std::size_t n) {
    while (frames.size() > n) frames.pop_back();
    while (frames.size() < n) frames.push_back(Frame::create());
}

}  // namespace tracker
