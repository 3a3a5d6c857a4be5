#ifndef LUMORIX_THEIA_UPRIGHT_TWO_POINT_HPP
#define LUMORIX_THEIA_UPRIGHT_TWO_POINT_HPP

// Minimal absolute pose of a calibrated camera whose rotation is known up to one
// angle about a known axis (typically gravity): two correspondences between world
// points and camera rays fix the angle and the translation.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

/// Poses (R, t), camera = R * X + t, with R a rotation about `axis`, that put each
/// world point on its ray at positive depth: lambda_i * ray_i = R * X_i + t.
///
/// axis: unit vector, the same in world and camera coordinates.
/// ray1, ray2: unit camera rays of worldPoint1, worldPoint2.
/// rotations, translations: room for two entries each; solutions fill entries 0, 1
///   in order, entries beyond the returned count are not written. Quaternions are
///   (sin(theta/2) axis, cos(theta/2)), stored x, y, z, w.
///
/// Returns the number of poses written, 0 to 2. When ray 1 is within 1e-9 of
/// perpendicular to the axis the two correspondences are swapped; when both are,
/// there is no solution. The depth relation of the two rays gives a quadratic; for a
/// negative discriminant its vertex is used (twice) as a noise-tolerant
/// approximation, so two identical poses can be returned. Non-finite roots (parallel
/// rays with coincident points) give nothing. Pure, allocation-free, any thread.
int UprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d &worldPoint1,
                        const Eigen::Vector3d &worldPoint2, const Eigen::Vector3d &ray1,
                        const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
                        Eigen::Vector3d translations[2]);

}  // namespace theia

#endif
