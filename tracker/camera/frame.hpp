#ifndef LUMORIX_TRACKER_CAMERA_FRAME_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_HPP

// One camera's data of one time instant inside a frame set.
//
// The public members are written directly by the SDK interface, the replay,
// the frame rectifier and the depth code. The frame's own settings (size,
// IMU-to-camera transform, derived flag, ...) are set through the operations
// below; the camera-record getters read the record of the frame-set
// configuration the frame was last pointed at and require one (an internal
// consistency check fails otherwise).
//
// A frame is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "lumorix/types.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_camera_info.hpp"
#include "tracker/descriptor_feature.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "util/bitmap.hpp"

namespace tracker {

class DepthFrame;

class Frame {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// Camera model of the frame's image.
    std::shared_ptr<const Camera> camera;
    /// Colour or grey image; null when the frame has none.
    std::shared_ptr<util::Bitmap> bitmap;
    /// Depth image (16-bit values); null when none.
    std::shared_ptr<util::Bitmap> depthBitmap;
    /// Depth attached to the frame; null when none.
    std::shared_ptr<DepthFrame> depthFrame;
    /// Disparity-to-depth matrix of the rectified stereo pair whose first image
    /// this frame holds; all zero otherwise.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    /// Image pyramid of `bitmap`, built lazily (ensureBitmap); null until then.
    std::shared_ptr<ImagePyramid> pyramid;
    /// Features tracked outside the system, copied from the input.
    std::vector<lumorix::MonocularFeature> features;
    /// ORB descriptor features of the frame.
    std::vector<OrbFrameFeature> orbFeatures;
    /// FREAK descriptor features of the frame.
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;

    /// The frame's own image size (-1: not given).
    virtual void setWidth(std::int32_t width) = 0;
    virtual void setHeight(std::int32_t height) = 0;
    /// The frame's own IMU-to-camera transform (all zero: not given, the
    /// configuration then takes the calibration's).
    virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setRollingShutter(const RollingShutter &rollingShutter) = 0;
    /// Marks the frame as an undistorted or rectified copy.
    virtual void setDerived(bool derived) = 0;
    /// Position of the frame a derived frame was made from; -1 none.
    virtual void setSourceFrameIndex(std::int32_t index) = 0;
    virtual void setIndexList(const std::vector<std::size_t> &indexList) = 0;
    /// Releases every shared member, empties the feature lists, zeroes
    /// disparityToDepth and the frame's own settings, and detaches the camera
    /// record. Lists keep their storage.
    virtual void clear() = 0;
    /// Refills the frame from one camera's input: the bitmap references the
    /// caller's pixels without copying (they must stay valid while the frame
    /// refers to them), size and pre-tracked features are copied, FREAK records
    /// (extra data of type 7) converted; every other member is reset as by
    /// clear. An unknown extra-data type is warned about and ignored.
    virtual void setInput(const lumorix::InputFrame &input) = 0;
    /// Copies another frame: bitmap and depth bitmap shared, feature lists and
    /// own settings copied; camera, pyramid, depth frame and camera record are
    /// left unset (the next configuration build sets the record).
    virtual void copyFrom(const Frame &other) = 0;

    /// Camera record getters (need a record, see setCameraInfo).
    virtual std::int32_t getCameraIndex() const = 0;
    virtual std::int32_t getCameraWidth() const = 0;
    virtual std::int32_t getCameraHeight() const = 0;
    virtual std::int32_t getWidth() const = 0;
    virtual std::int32_t getHeight() const = 0;
    virtual Eigen::Matrix4d getImuToCamera() const = 0;
    virtual RollingShutter getRollingShutter() const = 0;
    virtual bool isCameraDerived() const = 0;
    virtual std::int32_t getCameraSourceFrameIndex() const = 0;

    virtual ~Frame();

    /// Points the frame at its camera record (owned by the frame-set
    /// configuration, which must outlive the use); null detaches it.
    virtual void setCameraInfo(const FrameCameraInfo *cameraInfo) = 0;
    /// The frame's own settings, as set above.
    virtual bool isDerived() const = 0;
    virtual std::int32_t getSourceFrameIndex() const = 0;
    virtual const Eigen::Matrix4d &getOwnImuToCamera() const = 0;
    virtual const RollingShutter &getOwnRollingShutter() const = 0;
    virtual const std::vector<std::size_t> &getIndexList() const = 0;
    /// The camera record; null before the first configuration build.
    virtual const FrameCameraInfo *getCameraInfo() const = 0;

    /// Builds and keeps the pyramid of `bitmap` when the frame has none yet.
    /// The frame must have a bitmap.
    void ensureBitmap(const ImagePyramid::Factory &factory);

    /// A new frame: no pointers, no record, size -1, transform zero, not derived.
    static std::unique_ptr<Frame> create();
};

}  // namespace tracker

#endif
