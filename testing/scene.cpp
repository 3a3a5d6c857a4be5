/*
 * Builds rectangles with random grey textures and finds which one a ray meets first. Scene::plane
 * and Scene::room lay out corners and axes, buildSurface turns each into a Surface with texture
 * and tint, and the Scene constructor checks the surfaces and adds the halved copies of their
 * textures. A Surface fresh from makeSurface has no levels yet. Surfaces are numbered by their
 * place in the vector, and Hit::surface gives that index back.
 */
#include "testing/scene.hpp"

#include <algorithm>
#include <cmath>

#include "testing/random.hpp"
#include "testing/texture.hpp"
#include "testing/unchecked.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

// Takes x and y in texel units, with whole numbers at texel centres. The neighbour indices are
// clamped, the weights are not: at x = -0.3 both columns become 0, so wx = 0.7 has nothing to
// blend and the edge texel comes back.
float bilinear(const cv::Mat &texture, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const float wx = float(x - fx), wy = float(y - fy);
    const int x0 = std::clamp(int(fx), 0, texture.cols - 1), x1 = std::clamp(int(fx) + 1, 0, texture.cols - 1);
    const int y0 = std::clamp(int(fy), 0, texture.rows - 1), y1 = std::clamp(int(fy) + 1, 0, texture.rows - 1);
    const std::uint8_t *r0 = texture.ptr<std::uint8_t>(y0), *r1 = texture.ptr<std::uint8_t>(y1);
    const float top = float(r0[x0]) + wx * (float(r0[x1]) - float(r0[x0]));
    const float bottom = float(r1[x0]) + wx * (float(r1[x1]) - float(r1[x0]));
    return top + wy * (bottom - top);
}

// Rounds odd sizes up and pairs the last row or column with itself: a width of 5 gives 3 texels,
// the last reading column 4 twice. The + 2 rounds the mean to nearest, so a sum of 10 gives 3
// where plain division gives 2.
cv::Mat halve(const cv::Mat &in) {
    cv::Mat out((in.rows + 1) / 2, (in.cols + 1) / 2, CV_8U);
    for (int y = 0; y < out.rows; ++y) {
        const std::uint8_t *r0 = in.ptr<std::uint8_t>(2 * y);
        const std::uint8_t *r1 = in.ptr<std::uint8_t>(std::min(2 * y + 1, in.rows - 1));
        std::uint8_t *o = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < out.cols; ++x) {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, in.cols - 1);
            o[x] = std::uint8_t((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) / 4);
        }
    }
    return out;
}

// Scene::makeSurface, the texture's working buffers kept in textureScratch
// (see makeTexture) for making several surfaces.
Surface buildSurface(const Eigen::Vector3d &origin, const Eigen::Vector3d &axisU, const Eigen::Vector3d &axisV,
                     double width, double height, double texelSize, std::uint64_t seed, cv::Mat &textureScratch) {
    UncheckedByThreadSanitizer unchecked;
    Surface s;
    s.origin = origin;
    s.axisU = axisU.normalized();
    s.axisV = axisV.normalized();
    s.width = width;
    s.height = height;
    s.texelSize = texelSize;
    // The 1e-9 absorbs rounding in the division: a quotient of 300.0000000001 gives 300 texels,
    // not 301, while 300.25 still gives 301 so that the texture covers the whole extent.
    s.texture = makeTexture(int(std::ceil(width / texelSize - 1e-9)), int(std::ceil(height / texelSize - 1e-9)), seed,
                            textureScratch);
    // A separate generator, so the tint does not depend on how many numbers makeTexture draws for
    // a texture of this size.
    Random random(seed ^ 0xC0FFEEull);
    // Channels drawn blue first, in a fixed order, so that every compiler gives the same colour.
    const float blue = float(random.uniform(0.55, 1.0)), green = float(random.uniform(0.55, 1.0)),
                red = float(random.uniform(0.55, 1.0));
    s.colour = Eigen::Vector3f(red, green, blue);
    return s;
}

}  // namespace

float Surface::sample(double a, double b) const {
    // The half texel turns edge-based positions into centre-based ones: with 0.01 m texels, a =
    // 0.025 is the centre of texel 2 and becomes 2.5 - 0.5 = 2.
    return bilinear(texture, a / texelSize - 0.5, b / texelSize - 0.5);
}

Scene::Scene(std::vector<Surface> surfaces) : surfaces_(std::move(surfaces)) {
    UncheckedByThreadSanitizer unchecked;
    for (std::size_t i = 0; i < surfaces_.size(); ++i) {
        const Surface &s = surfaces_[i];
        LUMORIX_CHECK(s.width > 0 && s.height > 0 && s.texelSize > 0,
                      "surface %zu: size %g x %g m, texel %g m must be positive", i, s.width, s.height, s.texelSize);
        // cast reads local coordinates as dot products with the axes, which holds only for
        // perpendicular unit vectors. buildSurface sets the lengths to 1 but leaves the angle
        // between the axes to its caller.
        LUMORIX_CHECK(std::abs(s.axisU.norm() - 1) < 1e-9 && std::abs(s.axisV.norm() - 1) < 1e-9 &&
                          std::abs(s.axisU.dot(s.axisV)) < 1e-9,
                      "surface %zu: axes are not orthonormal", i);
        LUMORIX_CHECK(s.texture.type() == CV_8UC1 && !s.texture.empty(), "surface %zu: texture must be CV_8UC1", i);
        Surface &m = surfaces_[i];
        // Level 0 shares its pixels with texture, and levels passed in are dropped. Halving ends
        // at 1 x 1; a side already at 1 stays there while the other shrinks, so 5 x 3 goes to 3 x
        // 2, 2 x 1 and 1 x 1.
        m.levels.assign(1, m.texture);
        while (m.levels.back().cols > 1 || m.levels.back().rows > 1) m.levels.push_back(halve(m.levels.back()));
    }
}

Surface Scene::makeSurface(const Eigen::Vector3d &origin, const Eigen::Vector3d &axisU, const Eigen::Vector3d &axisV,
                           double width, double height, double texelSize, std::uint64_t seed) {
    cv::Mat textureScratch;
    return buildSurface(origin, axisU, axisV, width, height, texelSize, seed, textureScratch);
}

Scene Scene::plane(const Eigen::Vector3d &centre, const Eigen::Vector3d &normal, double width, double height,
                   double texelSize, std::uint64_t seed) {
    const Eigen::Vector3d n = normal.normalized();
    // Front normal = axisV x axisU; pick axisU horizontal unless the plane is.
    Eigen::Vector3d u = Eigen::Vector3d::UnitZ().cross(n);
    // The cross product's length is the sine of the angle between n and the z axis. Near zero its
    // direction is mostly rounding error, so a horizontal plane takes the x axis: n = (0, 0, 1)
    // then gives v = (0, -1, 0).
    if (u.norm() < 1e-6) u = Eigen::Vector3d::UnitX();
    u.normalize();
    const Eigen::Vector3d v = u.cross(n);  // v x u = -(u x v) = n
    // Half an extent back along each edge, so that pointAt(width / 2, height / 2) is the centre.
    const Eigen::Vector3d origin = centre - 0.5 * width * u - 0.5 * height * v;
    return Scene({makeSurface(origin, u, v, width, height, texelSize, seed)});
}

Scene Scene::room(const RoomOptions &o) {
    LUMORIX_CHECK(o.size.minCoeff() > 0 && o.boxes >= 0, "room size and box count must be positive");
    // X and Y are half sizes but Z is the full height: 8 x 6 x 3 m gives 4, 3 and 3.
    const double X = o.size.x() / 2, Y = o.size.y() / 2, Z = o.size.z();
    const Eigen::Vector3d ex = Eigen::Vector3d::UnitX(), ey = Eigen::Vector3d::UnitY(), ez = Eigen::Vector3d::UnitZ();
    std::vector<Surface> s;
    cv::Mat scratch;  // one set of texture buffers for every surface
    // Each surface takes the next seed: room seed 1 uses 1001 to 1006 for walls, floor and
    // ceiling, then five per box. Inserting a surface changes the textures of those after it.
    std::uint64_t seed = o.seed * 1000;
    // Walls: rows run downwards (axisV = -z), so textures stand upright.
    s.push_back(buildSurface({X, -Y, Z}, -ex, -ez, 2 * X, Z, o.texelSize, ++seed, scratch));   // y = -Y, faces +y
    s.push_back(buildSurface({-X, Y, Z}, ex, -ez, 2 * X, Z, o.texelSize, ++seed, scratch));    // y = +Y, faces -y
    s.push_back(buildSurface({X, Y, Z}, -ey, -ez, 2 * Y, Z, o.texelSize, ++seed, scratch));    // x = +X, faces -x
    s.push_back(buildSurface({-X, -Y, Z}, ey, -ez, 2 * Y, Z, o.texelSize, ++seed, scratch));   // x = -X, faces +x
    s.push_back(buildSurface({-X, Y, 0}, ex, -ey, 2 * X, 2 * Y, o.texelSize, ++seed, scratch)); // floor, faces +z
    s.push_back(buildSurface({-X, -Y, Z}, ex, ey, 2 * X, 2 * Y, o.texelSize, ++seed, scratch)); // ceiling, faces -z

    Random random(o.seed * 7919 + 17);
    const double phase = random.uniform(0.0, 2.0 * M_PI);
    for (int k = 0; k < o.boxes; ++k) {
        // Each box gets an equal slice of the circle and strays at most a fifth of a slice: with 4
        // boxes, 90 degree slices and 18 degrees of jitter keep neighbouring angles at least 54
        // degrees apart.
        const double angle = phase + 2.0 * M_PI * (k + random.uniform(-0.2, 0.2)) / o.boxes;
        const double reach = random.uniform(0.45, 0.75);
        const double cx = reach * X * std::cos(angle), cy = reach * Y * std::sin(angle);
        // Half extents. In the default room the farthest centre is 0.75 * 4 = 3 m out along x, so
        // a box ends by 3.4 m, short of the wall at 4 m.
        const double hx = random.uniform(0.15, 0.4), hy = random.uniform(0.15, 0.4);
        const double h = random.uniform(0.3, std::min(1.2, 0.6 * Z));
        const double x0 = cx - hx, x1 = cx + hx, y0 = cy - hy, y1 = cy + hy;
        // Side faces facing outwards (axisV = -z, so front normal = -z x axisU).
        s.push_back(buildSurface({x0, y0, h}, ex, -ez, 2 * hx, h, o.texelSize, ++seed, scratch));   // y = y0, faces -y
        s.push_back(buildSurface({x1, y1, h}, -ex, -ez, 2 * hx, h, o.texelSize, ++seed, scratch));  // y = y1, faces +y
        s.push_back(buildSurface({x0, y1, h}, -ey, -ez, 2 * hy, h, o.texelSize, ++seed, scratch));  // x = x0, faces -x
        s.push_back(buildSurface({x1, y0, h}, ey, -ez, 2 * hy, h, o.texelSize, ++seed, scratch));   // x = x1, faces +x
        s.push_back(buildSurface({x0, y1, h}, ex, -ey, 2 * hx, 2 * hy, o.texelSize, ++seed, scratch));  // top, faces +z
    }
    return Scene(std::move(s));
}

Hit Scene::cast(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) const {
    Hit best;
    for (std::size_t i = 0; i < surfaces_.size(); ++i) {
        const Surface &s = surfaces_[i];
        const Eigen::Vector3d n = s.normal();
        const double nd = n.dot(direction);
        if (!(nd < 0.0)) continue;  // parallel, or seen from behind
        // Solves n . (origin + t direction - s.origin) = 0. From 1.5 m above the floor along (0,
        // 0, -1), nd = -1 and the numerator is -1.5, so t = 1.5.
        const double t = n.dot(s.origin - origin) / nd;
        // The negated tests also drop NaN. The strict comparison with the best distance, infinite
        // at first, keeps the lower index when two surfaces are equally far.
        if (!(t > 0.0) || !(t < best.distance)) continue;
        const Eigen::Vector3d p = origin + t * direction - s.origin;
        const double a = p.dot(s.axisU), b = p.dot(s.axisV);
        if (a < 0.0 || a > s.width || b < 0.0 || b > s.height) continue;
        best = Hit{t, int(i), a, b};
    }
    return best;
}

}  // namespace synthetic
