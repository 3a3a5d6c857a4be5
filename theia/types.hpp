#ifndef LUMORIX_THEIA_TYPES_HPP
#define LUMORIX_THEIA_TYPES_HPP

// Data and model records of the pose estimators.
//
// Image coordinates are normalized: the camera calibration is removed, so a
// feature (x, y) stands for the ray (x, y, 1).
//
// Absolute poses map world to camera: a world point X has camera coordinates
// rotation * (X - position), i.e. R X + t with t = -R position.
// Relative poses take camera 1 as reference: a point X1 in camera-1 coordinates
// has camera-2 coordinates X2 = rotation * X1 + t, position = -rotation^T t is the
// centre of camera 2 in camera-1 coordinates, and the essential matrix
// E = [t]x rotation satisfies (x2, y2, 1) E (x1, y1, 1)^T = 0.

#include <Eigen/Core>

namespace theia {

/// One 2-D/2-D correspondence between two calibrated images.
struct FeatureCorrespondence {
    Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();  ///< normalized point in image 1
    Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();  ///< normalized point in image 2
};

/// One 2-D/3-D correspondence: a normalized image feature and the world point it shows.
struct FeatureCorrespondence2D3D {
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

/// Calibrated absolute pose: world-to-camera rotation and the camera centre in
/// world coordinates.
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

/// Relative pose of camera 2 with respect to camera 1 (see the file comment).
/// The position has unit length when it comes from an essential matrix.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

}  // namespace theia

#endif
