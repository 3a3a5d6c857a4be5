#ifndef LUMORIX_TRACKER_CAMERA_FRAME_RECTIFIER_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_RECTIFIER_HPP

// Adds undistorted or stereo-rectified copies of a frame set's camera images to
// the same frame set, as derived frames after the input frames.
//
// The layout is fixed by the first frame set: the first frame with a bitmap is
// undistorted onto a centred pinhole (or cylindrical) camera; when a second one
// exists, the two are rectified as a stereo pair (further frames are left
// alone) and the first rectified frame carries the pair's disparity-to-depth
// matrix. With useRectification off and skipImageUndistortion on nothing is
// added, but the first frame of a stereo pair still receives the matrix.
//
// Used from the session's frame-processing thread, one call at a time.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/frame_set.hpp"

namespace tracker {

class FrameRectifier {
public:
    virtual ~FrameRectifier();

    /// Appends the derived frames to `frameSet` (resizing it) and writes the
    /// disparity-to-depth matrix. `imuToCameras` are the session's
    /// IMU-to-camera transforms by frame index. A set whose rectified frames lack
    /// a bitmap or a camera, or whose indices exceed the set or the transform
    /// list, throws std::out_of_range and is left without derived images.
    virtual void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;

    /// Sets the layout up from the first frame set; `parameters` are read here
    /// only.
    static std::unique_ptr<FrameRectifier> build(const FrameSet &first,
                                                 const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                 const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif
