#ifndef LUMORIX_TRACKER_CAMERA_FRAME_SET_CONFIG_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_SET_CONFIG_HPP

// The shared description of a frame set's frames: one camera record per frame
// position (image size, IMU-to-camera transform, rolling shutter, overlaps with
// the other cameras) and the roles of the frames (which ones the tracker works
// on, which are derived copies, which carry depth or descriptor features).
//
// A role that was set explicitly is never derived; `build` derives the unset
// ones from the frames. The first build creates the camera records; later
// builds add records only for frames beyond the known ones, refresh the image
// sizes and re-derive roles that are still unset, so frame sets with the same
// layout end with equal configurations.
//
// Frames point to their camera records, so a configuration must outlive every
// frame set using it (frame sets hold it through `config`). Records keep their
// addresses when later builds append records. Once shared, a configuration is
// read-only except for `build` on the newest one, by one thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/frame_camera_info.hpp"

namespace tracker {

class FrameSet;

/// The descriptor features a frame set carries.
enum FrameDescriptorKind : std::int32_t {
    NO_DESCRIPTORS = 0,
    ORB_DESCRIPTORS = 1,
    FREAK_DESCRIPTORS = 2,
};

class FrameSetConfig {
public:
    virtual ~FrameSetConfig();
    virtual void setDerivedFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setInputFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setDepthSetFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setColorDepthPair(std::int32_t colorFrame, std::int32_t depthFrame) = 0;
    virtual void setPrimaryIndex(std::size_t frame) = 0;
    virtual void setSecondaryIndex(std::size_t frame) = 0;
    /// The frames carrying descriptor features of `kind`; kind 0 leaves the role unset.
    virtual void setSelectedFrames(const std::vector<std::size_t> &frames, std::int32_t kind) = 0;
    /// Completes the camera records and the unset roles from the frame set,
    /// points every frame at its record and checks the result.
    ///  - a new record takes the frame's own IMU-to-camera transform when it
    ///    has one, else `imuToCameras[i]` (std::out_of_range beyond the
    ///    calibration), and `timings[i]` when the calibration has one;
    ///  - image size: the colour bitmap's, then the depth bitmap's, then the
    ///    frame's own when set; fatal "Missing bitmaps and frame dimensions in
    ///    Frame." when none is known;
    ///  - overlaps of new records by cameraOverlapMode / cameraOverlapFraction
    ///    (none, all pairs, fixed stereo pairs, chained pairs, or projected at
    ///    cameraOverlapDistance), one record per ordered pair;
    ///  - roles: derived frames, input frames, effective frames (derived, then
    ///    inputs without a derived copy), data frames, colour/depth pair or
    ///    primary frame, secondary frame, descriptor kind; with depth bitmaps
    ///    present the depth-set role takes the frame lists instead.
    /// Frame-count changes other than growth, and role lists naming frames
    /// without the needed images, are fatal consistency checks.
    virtual void build(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
                       const std::vector<RollingShutter> &timings, const odometry::Parameters &parameters) = 0;
    /// Whether the input frames of `frameSet` (before any derived frame is
    /// added) leave the layout of the frame sets built so far: an input camera
    /// missing, a frame without the image its roles need, or an image of
    /// another size than its camera's. Such a set would break the roles and
    /// the trackers made for the layout; building on it would fail. When it
    /// does, writes what differs, naming the camera, into `message` (`size`
    /// bytes, truncated) and returns true. A configuration without records
    /// takes any layout; more frames than cameras add cameras.
    bool describeLayoutChange(const FrameSet &frameSet, char *message, std::size_t size) const;
    /// Member-by-member equality (floating point with ==).
    virtual bool matchesCameras(const FrameSetConfig &other) const = 0;
    /// Called on the newest configuration when it stops matching its predecessor.
    virtual void noteConfigurationChange(const FrameSetConfig &previous) = 0;

    /// Read access to the records and roles.
    const std::deque<FrameCameraInfo> &cameras() const { return cameras_; }
    bool hasEffectiveFrames() const { return hasEffectiveFrames_; }
    const std::vector<std::size_t> &effectiveFrames() const { return effectiveFrames_; }
    bool hasDerivedFrames() const { return hasDerivedFrames_; }
    const std::vector<std::size_t> &derivedFrames() const { return derivedFrames_; }
    bool hasInputFrames() const { return hasInputFrames_; }
    const std::vector<std::size_t> &inputFrames() const { return inputFrames_; }
    bool hasDepthSetFrames() const { return hasDepthSetFrames_; }
    const std::vector<std::size_t> &depthSetFrames() const { return depthSetFrames_; }
    bool hasColorDepthPair() const { return hasColorDepthPair_; }
    std::int32_t colorFrameIndex() const { return colorFrameIndex_; }
    std::int32_t depthFrameIndex() const { return depthFrameIndex_; }
    bool hasPrimaryFrame() const { return hasPrimaryFrame_; }
    std::size_t primaryFrameIndex() const { return primaryFrameIndex_; }
    bool hasSecondaryFrame() const { return hasSecondaryFrame_; }
    std::size_t secondaryFrameIndex() const { return secondaryFrameIndex_; }
    bool hasDataFrames() const { return hasDataFrames_; }
    const std::vector<std::size_t> &dataFrames() const { return dataFrames_; }
    std::int32_t selectionMode() const { return selectionMode_; }
    const std::vector<std::size_t> &selectedFrames() const { return selectedFrames_; }

    /// A configuration without records or roles.
    static std::unique_ptr<FrameSetConfig> create();
    /// A member-wise copy.
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &config);

protected:
    std::deque<FrameCameraInfo> cameras_;
    bool hasEffectiveFrames_ = false;
    std::vector<std::size_t> effectiveFrames_;
    bool hasDerivedFrames_ = false;
    std::vector<std::size_t> derivedFrames_;
    bool hasInputFrames_ = false;
    std::vector<std::size_t> inputFrames_;
    bool hasDepthSetFrames_ = false;
    std::vector<std::size_t> depthSetFrames_;
    bool hasColorDepthPair_ = false;
    std::int32_t colorFrameIndex_ = -1;
    std::int32_t depthFrameIndex_ = -1;
    bool hasPrimaryFrame_ = false;
    std::size_t primaryFrameIndex_ = 0;
    bool hasSecondaryFrame_ = false;
    std::size_t secondaryFrameIndex_ = 0;
    bool hasDataFrames_ = false;
    std::vector<std::size_t> dataFrames_;
    std::int32_t selectionMode_ = NO_DESCRIPTORS;
    std::vector<std::size_t> selectedFrames_;
};

}  // namespace tracker

#endif
