#ifndef LUMORIX_SLAM_APRILTAG_APRILTAG_HPP
#define LUMORIX_SLAM_APRILTAG_APRILTAG_HPP

// AprilTag landmarks: the records and geometry of the detector that
// slam::AprilTag::create (slam/loop/loop_closure.hpp) makes.
//
// For every SLAM input the detector finds the tags of one family in the
// frame set's images (camera 0; with `useStereo` both cameras of a stereo pair;
// camera 0 and the depth image of an RGB-D pair), estimates the camera pose in
// each tag, measures the corner distances from a second camera or the depth
// image, refines the pose against the tag geometry with the map optimizer and
// drops detections whose corners do not reproject within
// `aprilTagMaxReprojectionError` (normalized image units). With `useLandmarks`
// each accepted tag becomes a landmark (tag pose and world corners from its
// definition, made on first sight) and a landmark observation of the pending
// key frame.
//
// Tags come from the definition file `aprilTagPath`
// (slam/apriltag/apriltag_definition.hpp); without one, the first tag seen
// (or `aprilTagOriginId`) becomes the origin tag of size `aprilTagSize`, and
// only that tag is used.
//
// Threads: one detect call at a time, on the SLAM thread; the detector runs
// single-threaded.

#include <array>
#include <string>

#include <Eigen/Core>

#include "slam/apriltag/apriltag_definition.hpp"
#include "slam/map/camera.hpp"
#include "util/transform.hpp"

namespace odometry {
struct SlamParameters;
}

namespace slam {

/// Empty when the detector can be built from these settings, else why it
/// cannot: the definition file's errors as loadAprilTagDefinitions reports
/// them, "AprilTag: 0 markers defined in <path>!", "All AprilTags must have
/// the same family!" and "Unrecognized tag family name: <name>." (each
/// followed by the file and entry, or the key, in parentheses), and, without a
/// file, an `aprilTagSize` that is not above 0 ("Invalid aprilTagSize: %f"),
/// which would end the process at the first tag seen. Empty when
/// `aprilTagEnabled` is off. Never ends the process.
std::string aprilTagSettingsError(const odometry::SlamParameters &slam);

/// One tag seen in one image.
struct AprilTagDetection {
    int id = 0;
    /// The camera of the frame set that saw it.
    int cameraIndex = 0;
    /// Camera coordinates (the frame where the camera's pixelToRay works) to
    /// tag coordinates.
    util::SE3 pose;
    /// Corners in the model coordinates of the map camera's model, corner
    /// order of aprilTagCornerPosition.
    std::array<Eigen::Vector2f, 4> corners{};
    /// The four corner depths are valid.
    bool hasDepth = false;
    /// Distance of each corner from the camera centre, metres.
    std::array<float, 4> cornerDepths{};
    /// Passed the reprojection check.
    bool consistent = false;
};

/// Corner `corner` (0 to 3) of a tag of edge length `size` in tag coordinates:
/// (-h, h, 0), (h, h, 0), (h, -h, 0), (-h, -h, 0) with h = size / 2 in single
/// precision. Fatal "AprilTag: invalid corner id: %d" for another number.
Eigen::Vector3d aprilTagCornerPosition(float size, int corner);

/// The reprojection check: every corner of the definition's tag, moved into
/// camera coordinates by the detection's pose, lies within `maxError` (in
/// normalized image coordinates) of the unprojected detected corner. A corner
/// at or behind the camera (z <= 1e-6) and a corner the model cannot
/// unproject fail.
bool aprilTagIsConsistent(const AprilTagDefinition &definition, const AprilTagDetection &detection,
                          const Camera::Model &model, double maxError);

}  // namespace slam

#endif
