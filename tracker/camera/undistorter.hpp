#ifndef LUMORIX_TRACKER_CAMERA_UNDISTORTER_HPP
#define LUMORIX_TRACKER_CAMERA_UNDISTORTER_HPP

// Remaps the images of a distorted camera into an ideal target camera: a
// centred pinhole camera without distortion, a cylindrical camera, or one of
// the rectified cameras of a stereo pair.
//
// The pixel mapping is computed through the two camera models once, on the
// first frame, into a remap table; every later frame is only remapped, into a
// bitmap taken from the pool "Undistorter image" (no allocation in steady
// state). The first frame also fixes the accepted input: later bitmaps must
// have the same size, channel count and element type (fatal otherwise), and a
// later source camera is not followed (a warning when its focal length
// differs).
//
// An undistorter is used by one thread at a time. Result bitmaps are shared
// pointers; a pooled bitmap is reused only after every holder released it.

#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"

namespace tracker {

class Undistorter {
public:
    struct Result {
        /// The target camera (the same object on every call).
        std::shared_ptr<const Camera> camera;
        /// The undistorted image, from the pool.
        std::shared_ptr<util::Bitmap> bitmap;
    };

    virtual ~Undistorter();

    virtual std::shared_ptr<const Camera> getTargetCamera() const = 0;

    /// Remaps `bitmap`, an image of `camera`, into the target camera. Target
    /// pixels without a source (outside the source's field of view or image)
    /// are 0. Only 8-bit channels are supported (fatal "x:140" otherwise).
    virtual Result undistort(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera) = 0;

    /// An undistorter onto a centred camera for input images of width x height
    /// whose camera has focal length `focalLength` (its getFocalLength). Target:
    /// width undistortedFrameWidth (0: the input width), height scaled alike,
    /// focal length scaled by undistortedFocalLengthScale, principal point at the
    /// centre; cylindrical with useCylindricalRectification, else pinhole.
    /// Null when useRectification is off; fatal "x:115" when
    /// skipImageUndistortion is on as well.
    static std::unique_ptr<Undistorter> build(int width, int height, float focalLength,
                                              const odometry::TrackerParameters &parameters);

    /// An undistorter onto `target` (width and height are not used). Null when
    /// useRectification is off or skipImageUndistortion is on.
    static std::unique_ptr<Undistorter> buildForTarget(int width, int height, std::shared_ptr<const Camera> target,
                                                       const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif
