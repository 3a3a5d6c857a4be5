#ifndef LUMORIX_TRACKER_CAMERA_STEREO_RECTIFIER_HPP
#define LUMORIX_TRACKER_CAMERA_STEREO_RECTIFIER_HPP

// Row-aligned rectification of a calibrated camera pair.
//
// The rectified cameras are pinhole (or cylindrical) cameras that carry a
// rectification rotation: their pixelToRay returns rays in the physical frame
// of the corresponding input camera and their rayToPixel accepts such rays, so
// features found in rectified images unproject straight into the input
// cameras' frames and the undistorter can remap a distorted input image into a
// rectified one. Lens distortion is handled by the camera models only.
//
// Built once per stereo pair during set-up, read-only afterwards; the rectified
// cameras are immutable and may be shared with any thread.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/camera_calibration.hpp"
#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"

namespace tracker {

class StereoRectifier {
public:
    virtual ~StereoRectifier();

    /// The two rectified cameras, first camera first.
    virtual std::array<std::shared_ptr<const Camera>, 2> getCameras() const = 0;

    /// Maps (u, v, d, 1), with (u, v) a pixel of the first rectified image and
    /// d = u0 - u1 its disparity, to a homogeneous 3-D point in the first input
    /// camera's frame (divide by the last component).
    virtual Eigen::Matrix4d getTransform() const = 0;

    /// `width`, `height`: input image size. Only the focal lengths and principal
    /// points of `intrinsics` are used. `imuToCameras[i]` maps IMU coordinates
    /// into camera i's frame (at least two). Reads undistortedFocalLengthScale,
    /// undistortedFrameWidth, rectifiedPrincipalPointShiftX/Y and
    /// useCylindricalRectification. Fatal "Stereo rectifier requires non-zero
    /// translation between cameras." when the two camera centres coincide:
    /// the SDK session refuses pairs less than a millimetre apart before any
    /// of its inputs gets here (api::FrameIntake::requireStereoBaseline).
    static std::unique_ptr<StereoRectifier> build(int width, int height,
                                                  const std::array<api::CameraIntrinsics, 2> &intrinsics,
                                                  const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                  const odometry::TrackerParameters &parameters);

    /// Whether cameras with these IMU-to-camera transforms stand apart, as
    /// build needs them to: exactly its own test of the pair.
    static bool hasBaseline(const Eigen::Matrix4d &imuToFirst, const Eigen::Matrix4d &imuToSecond);
};

}  // namespace tracker

#endif
