#ifndef LUMORIX_THEIA_THREE_POINT_POSE_HPP
#define LUMORIX_THEIA_THREE_POINT_POSE_HPP

// Minimal absolute pose of a calibrated camera from three 2-D/3-D correspondences.

#include <vector>

#include <Eigen/Core>

namespace theia {

/// Every candidate pose (R, t), camera = R * world + t, that the three
/// correspondences admit: a quartic in the cosine of the angle between the plane of
/// the first two world points through the camera centre and a reference plane.
///
/// `imagePoints` are normalized image points (the ray (x, y, 1)); image point i
/// shows world point i. On success both lists are resized to the number of
/// candidates (four in a normal configuration, some spurious; a complex root pair
/// gives two identical candidates and a root with |cos| > 1 a NaN candidate) and
/// true is returned. Returns false without touching the lists when the world
/// points are (nearly) collinear: |(W1 - W0) x (W2 - W0)|^2 < 1e-6, an absolute
/// bound in world units^4. When the quartic's coefficients are not finite (the
/// three rays in one plane through the camera centre, non-finite input), both
/// lists are emptied and false is returned. The quartic is solved in closed form
/// with Newton-polished real roots (QuarticRootsComplex): fixed size, no heap
/// allocation beyond growing the output lists. Never prints or throws; safe from
/// any number of threads.
bool ThreePointPose(const Eigen::Vector2d imagePoints[3], const Eigen::Vector3d worldPoints[3],
                    std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

}  // namespace theia

#endif
