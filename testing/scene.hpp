#ifndef LUMORIX_TESTING_SCENE_HPP
#define LUMORIX_TESTING_SCENE_HPP

// Scenes of textured planar rectangles for rendering and ray casting.
//
// Frames: world coordinates are metres with z up (gravity along -z). A surface
// is a rectangle with a corner `origin` and orthonormal edge directions
// `axisU` and `axisV`; local coordinates (a, b) in [0, width] x [0, height]
// give the point origin + a axisU + b axisV. Its texture reads as an image
// (columns along axisU, rows along axisV) when seen from the front, whose
// normal is axisV x axisU; a surface is visible from the front only.
// Texel (i, j) covers local [i, i + 1] x [j, j + 1] times `texelSize`, its
// centre at ((i + 0.5), (j + 0.5)) texelSize.
//
// A scene is immutable after construction and may be read from any number of
// threads.

#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace synthetic {

struct Surface {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
    /// Extent along axisU and axisV, metres.
    double width = 1.0;
    double height = 1.0;
    /// Metres per texel.
    double texelSize = 0.01;
    /// CV_8UC1, at least ceil(width / texelSize) x ceil(height / texelSize) texels.
    cv::Mat texture;
    /// RGB tint in [0, 1]: a colour render is the grey value times the tint.
    Eigen::Vector3f colour = Eigen::Vector3f::Ones();
    /// Texture pyramid (filled by the Scene): level k has texels 2^k texelSize
    /// wide, each the mean of the 2 x 2 texels below it (edges repeated), so
    /// level-k texel i is centred at (i + 0.5) 2^k texelSize like level 0.
    std::vector<cv::Mat> levels;

    /// Front normal, axisV x axisU.
    Eigen::Vector3d normal() const { return axisV.cross(axisU); }
    Eigen::Vector3d pointAt(double a, double b) const { return origin + a * axisU + b * axisV; }
    /// Bilinear texture value at local coordinates (a, b), edge texels repeated
    /// outside the texture.
    float sample(double a, double b) const;

};

/// A ray hit: distance along the (unit) direction, surface index, local coordinates.
struct Hit {
    double distance = std::numeric_limits<double>::infinity();
    int surface = -1;
    double a = 0.0;
    double b = 0.0;
};

struct RoomOptions {
    /// Inner size of the room along x, y and z (metres); floor at z = 0,
    /// walls at x = +-sizeX / 2 and y = +-sizeY / 2.
    Eigen::Vector3d size = Eigen::Vector3d(8.0, 6.0, 3.0);
    /// Boxes standing on the floor, placed around the room's centre at 45 to 75
    /// per cent of the way to the walls, so a camera near the centre sees them.
    int boxes = 4;
    double texelSize = 0.01;
    std::uint64_t seed = 1;
};

class Scene {
public:
    Scene() = default;
    explicit Scene(std::vector<Surface> surfaces);

    /// The room: floor, ceiling, four walls facing inwards, and the boxes (four
    /// side faces and a top each, facing outwards). Every surface has its own
    /// texture and tint drawn from the seed.
    static Scene room(const RoomOptions &options = RoomOptions());

    /// One textured rectangle centred at `centre` with front normal `normal`,
    /// axisU horizontal where possible. Texture from `seed`.
    static Scene plane(const Eigen::Vector3d &centre, const Eigen::Vector3d &normal, double width, double height,
                       double texelSize = 0.01, std::uint64_t seed = 1);

    /// A surface with its own texture of the right size drawn from the seed.
    static Surface makeSurface(const Eigen::Vector3d &origin, const Eigen::Vector3d &axisU,
                               const Eigen::Vector3d &axisV, double width, double height, double texelSize,
                               std::uint64_t seed);

    const std::vector<Surface> &surfaces() const { return surfaces_; }

    /// First front-facing surface hit by the ray origin + t direction, t > 0
    /// (direction need not be unit; distance is then in units of its length).
    /// surface = -1 when nothing is hit.
    Hit cast(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) const;

private:
    std::vector<Surface> surfaces_;
};

}  // namespace synthetic

#endif
