#include "testing/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "testing/random.hpp"
#include "testing/unchecked.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A surface in the frame of one camera pose: the plane n . X = nDotOrigin and the
// local coordinates a = u . X - uDotOrigin, b = v . X - vDotOrigin of a point X.
struct CameraSurface {
    int index;
    double nx, ny, nz, nDotOrigin;
    double ux, uy, uz, uDotOrigin;
    double vx, vy, vz, vDotOrigin;
    double width, height;
    Eigen::Vector3d origin, axisU, axisV;
};

// Sutherland-Hodgman clip of a convex polygon against the half-space h . p >= 0.
void clip(std::vector<Eigen::Vector3d> &polygon, const Eigen::Vector3d &h, std::vector<Eigen::Vector3d> &scratch) {
    scratch.clear();
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d &p = polygon[i], &q = polygon[(i + 1) % n];
        const double dp = h.dot(p), dq = h.dot(q);
        if (dp >= 0) scratch.push_back(p);
        if ((dp >= 0) != (dq >= 0)) scratch.push_back(p + (dp / (dp - dq)) * (q - p));
    }
    polygon.swap(scratch);
}

// One pyramid level of a surface texture, for the sampling loop. `data`
// points at texel (0, 0) of a copy padded by kPad replicated texels on every
// side, so that bilinear reads need no clamping.
constexpr int kPad = 2;

struct Level {
    const std::uint8_t *data;
    std::ptrdiff_t step;
    float scale;  // texels per metre
};

struct SurfaceTexture {
    std::vector<Level> levels;
    float texelsPerMetre;
};

// Bilinear read at local coordinates inside [0, width] x [0, height] (the
// texel coordinate is then at least -0.5, so truncating x + 2 floors it).
__attribute__((always_inline)) inline float bilinear(const Level &l, float a, float b) {
    const float x = a * l.scale - 0.5f, y = b * l.scale - 0.5f;
    const int xi = int(x + 2.0f) - 2, yi = int(y + 2.0f) - 2;
    const float wx = x - float(xi), wy = y - float(yi);
    const std::uint8_t *r0 = l.data + yi * l.step + xi, *r1 = r0 + l.step;
    const float top = float(r0[0]) + wx * (float(r0[1]) - float(r0[0]));
    const float bottom = float(r1[0]) + wx * (float(r1[1]) - float(r1[0]));
    return top + wy * (bottom - top);
}

// log2 to about 0.01, enough to pick and blend pyramid levels.
inline float approximateLog2(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const float exponent = float(int((bits >> 23) & 255u) - 128);
    bits = (bits & ~(255u << 23)) | (127u << 23);
    float m;
    std::memcpy(&m, &bits, sizeof m);
    return exponent + (-0.34484843f * m + 2.02466578f) * m - 0.67487759f;
}

// Trilinear sample at local (a, b) for a footprint of `texels` level-0 texels.
__attribute__((always_inline)) inline float sampleTexture(const SurfaceTexture &t, float a, float b, float texels) {
    if (!(texels > 1.0f)) return bilinear(t.levels[0], a, b);
    const float level = approximateLog2(texels);
    const int top = int(t.levels.size()) - 1;
    if (!(level > 0.0f)) return bilinear(t.levels[0], a, b);
    if (level >= float(top)) return bilinear(t.levels[std::size_t(top)], a, b);
    const int k = int(level);
    const float w = level - float(k);
    const float lower = bilinear(t.levels[std::size_t(k)], a, b);
    const float upper = bilinear(t.levels[std::size_t(k) + 1], a, b);
    return lower + w * (upper - lower);
}

}  // namespace

struct Renderer::Impl {
    const Scene &scene;
    std::shared_ptr<const tracker::Camera> camera;
    int width = 0, height = 0;
    // Unit rays of the pixel centres, structure of arrays; (0, 0, 0) where the
    // camera has no ray.
    std::vector<double> rx, ry, rz;
    // Angle between neighbouring pixels' rays (geometric mean of the two
    // directions), radians: the pixel's angular footprint for texture filtering.
    std::vector<float> pixelAngle;
    // Bounds of x/z and y/z over all rays when every ray points forward; the
    // frustum used to cull and bound surfaces.
    bool forward = true;
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    // The same bounds per image row and per column (x/z min, max, y/z min, max;
    // min > max for a line without rays), for rolling-shutter culling.
    std::vector<Eigen::Vector4d> rowFrustum, columnFrustum;

    // Per-frame scratch.
    std::vector<double> distance;
    std::vector<int> surfaceOf;
    std::vector<float> localA, localB, footprint;
    std::vector<CameraSurface> cameraSurfaces;
    std::vector<util::SE3> linePoses;
    std::vector<Eigen::Vector3d> polygon, clipScratch;

    std::vector<SurfaceTexture> textures;
    std::vector<cv::Mat> paddedLevels;

    Impl(const Scene &scene, std::shared_ptr<const tracker::Camera> cam) : scene(scene), camera(std::move(cam)) {
        LUMORIX_CHECK(camera != nullptr, "renderer needs a camera");
        UncheckedByThreadSanitizer unchecked;
        for (const Surface &s : scene.surfaces()) {
            SurfaceTexture t;
            const std::vector<cv::Mat> &levels = s.levels;  // built by the Scene, level 0 first
            for (std::size_t k = 0; k < levels.size(); ++k) {
                cv::Mat padded;
                cv::copyMakeBorder(levels[k], padded, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
                paddedLevels.push_back(padded);
                t.levels.push_back(Level{padded.ptr<std::uint8_t>(kPad) + kPad, std::ptrdiff_t(padded.step[0]),
                                         float(1.0 / (s.texelSize * double(1u << k)))});
            }
            t.texelsPerMetre = float(1.0 / s.texelSize);
            textures.push_back(std::move(t));
        }
        camera->getImageSize(width, height);
        LUMORIX_CHECK(width > 0 && height > 0, "camera image size %d x %d", width, height);
        const std::size_t n = std::size_t(width) * height;
        rx.assign(n, 0.0);
        ry.assign(n, 0.0);
        rz.assign(n, 0.0);
        xMin = yMin = kInfinity;
        xMax = yMax = -kInfinity;
        const Eigen::Vector4d empty(kInfinity, -kInfinity, kInfinity, -kInfinity);
        rowFrustum.assign(std::size_t(height), empty);
        columnFrustum.assign(std::size_t(width), empty);
        auto extend = [](Eigen::Vector4d &f, double x, double y) {
            f[0] = std::min(f[0], x);
            f[1] = std::max(f[1], x);
            f[2] = std::min(f[2], y);
            f[3] = std::max(f[3], y);
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Eigen::Vector3d ray;
                if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray) || !ray.allFinite()) continue;
                ray.normalize();
                const std::size_t i = std::size_t(y) * width + x;
                rx[i] = ray.x();
                ry[i] = ray.y();
                rz[i] = ray.z();
                if (ray.z() > 1e-9) {
                    xMin = std::min(xMin, ray.x() / ray.z());
                    xMax = std::max(xMax, ray.x() / ray.z());
                    yMin = std::min(yMin, ray.y() / ray.z());
                    yMax = std::max(yMax, ray.y() / ray.z());
                    extend(rowFrustum[std::size_t(y)], ray.x() / ray.z(), ray.y() / ray.z());
                    extend(columnFrustum[std::size_t(x)], ray.x() / ray.z(), ray.y() / ray.z());
                } else {
                    forward = false;
                }
            }
        }
        if (!(xMin < xMax && yMin < yMax)) forward = false;
        pixelAngle.assign(n, 0.0f);
        auto valid = [&](std::size_t i) { return rx[i] != 0.0 || ry[i] != 0.0 || rz[i] != 0.0; };
        auto angle = [&](std::size_t i, std::size_t j) {
            return std::sqrt((rx[i] - rx[j]) * (rx[i] - rx[j]) + (ry[i] - ry[j]) * (ry[i] - ry[j]) +
                             (rz[i] - rz[j]) * (rz[i] - rz[j]));
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t i = std::size_t(y) * width + x;
                if (!valid(i)) continue;
                const std::size_t h = x + 1 < width ? i + 1 : i - 1, v = y + 1 < height ? i + width : i - width;
                const double ah = (width > 1 && valid(h)) ? angle(i, h) : 0.0;
                const double av = (height > 1 && valid(v)) ? angle(i, v) : 0.0;
                pixelAngle[i] = float(ah > 0 && av > 0 ? std::sqrt(ah * av) : std::max(ah, av));
            }
        }
        distance.resize(n);
        footprint.resize(n);
        surfaceOf.resize(n);
        localA.resize(n);
        localB.resize(n);
    }

    // The surfaces facing a camera at this pose, in its frame.
    void transformSurfaces(const util::SE3 &cameraToWorld) {
        cameraSurfaces.clear();
        const Eigen::Matrix3d worldToCamera = cameraToWorld.rotationMatrix().transpose();
        const Eigen::Vector3d centre = cameraToWorld.translation;
        const std::vector<Surface> &surfaces = scene.surfaces();
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            const Surface &s = surfaces[i];
            const Eigen::Vector3d o = worldToCamera * (s.origin - centre);
            const Eigen::Vector3d n = worldToCamera * s.normal();
            const Eigen::Vector3d u = worldToCamera * s.axisU;
            const Eigen::Vector3d v = worldToCamera * s.axisV;
            const double nDotOrigin = n.dot(o);
            if (!(nDotOrigin < 0.0)) continue;  // the camera is behind the surface or in its plane
            cameraSurfaces.push_back(CameraSurface{int(i), n.x(), n.y(), n.z(), nDotOrigin, u.x(), u.y(), u.z(),
                                                   u.dot(o), v.x(), v.y(), v.z(), v.dot(o), s.width, s.height, o, u, v});
        }
    }

    // The surface rectangle clipped to the frustum x/z in [f0, f1], y/z in
    // [f2, f3], widened by 1e-6 against rounding (a row of a pinhole camera is
    // a slab of zero thickness): false when nothing of it is inside.
    bool clipToFrustum(const CameraSurface &s, Eigen::Vector4d f) {
        constexpr double kPadding = 1e-6;
        f += Eigen::Vector4d(-kPadding, kPadding, -kPadding, kPadding);
        const Eigen::Vector3d &o = s.origin, &u = s.axisU, &v = s.axisV;
        polygon.assign({o, o + s.width * u, o + s.width * u + s.height * v, o + s.height * v});
        clip(polygon, Eigen::Vector3d(1, 0, -f[0]), clipScratch);
        clip(polygon, Eigen::Vector3d(-1, 0, f[1]), clipScratch);
        clip(polygon, Eigen::Vector3d(0, 1, -f[2]), clipScratch);
        clip(polygon, Eigen::Vector3d(0, -1, f[3]), clipScratch);
        return !polygon.empty();
    }

    // Pixel bounds [x0, x1] x [y0, y1] that can show surface s; false when none.
    // For a forward-looking camera the rectangle is first clipped to the frustum
    // of the camera's rays; the bounds are those of the projected boundary plus a
    // margin (exact for an undistorted pinhole camera, whose edges stay straight).
    // When a boundary point does not project, the whole image is used.
    bool bounds(const CameraSurface &s, int &x0, int &x1, int &y0, int &y1) {
        x0 = 0;
        x1 = width - 1;
        y0 = 0;
        y1 = height - 1;
        if (!forward) return true;
        if (!clipToFrustum(s, Eigen::Vector4d(xMin, xMax, yMin, yMax))) return false;
        if (polygon.size() < 2) return true;  // a touching point: no bounds to sample
        constexpr int kSamples = 16;
        double bx0 = kInfinity, bx1 = -kInfinity, by0 = kInfinity, by1 = -kInfinity;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const Eigen::Vector3d &p = polygon[i], &q = polygon[(i + 1) % polygon.size()];
            for (int k = 0; k < kSamples; ++k) {
                Eigen::Vector2d pixel;
                if (!camera->rayToPixel(p + (double(k) / kSamples) * (q - p), pixel) || !pixel.allFinite()) {
                    return true;
                }
                bx0 = std::min(bx0, pixel.x());
                bx1 = std::max(bx1, pixel.x());
                by0 = std::min(by0, pixel.y());
                by1 = std::max(by1, pixel.y());
            }
        }
        constexpr double kMargin = 2.0;
        x0 = int(std::max(0.0, std::floor(bx0 - kMargin)));
        x1 = int(std::min(width - 1.0, std::ceil(bx1 + kMargin)));
        y0 = int(std::max(0.0, std::floor(by0 - kMargin)));
        y1 = int(std::min(height - 1.0, std::ceil(by1 + kMargin)));
        return x0 <= x1 && y0 <= y1;
    }

    // Ray-surface tests for `count` pixels from `start`, `stride` apart, keeping
    // the nearest hit per pixel.
    void intersect(const CameraSurface &s, std::size_t start, int count, std::size_t stride) {
        const double *RX = rx.data(), *RY = ry.data(), *RZ = rz.data();
        double *D = distance.data();
        for (int k = 0; k < count; ++k) {
            const std::size_t i = start + k * stride;
            const double nr = s.nx * RX[i] + s.ny * RY[i] + s.nz * RZ[i];
            if (!(nr < 0.0)) continue;
            const double t = s.nDotOrigin / nr;
            if (!(t < D[i])) continue;
            const double a = t * (s.ux * RX[i] + s.uy * RY[i] + s.uz * RZ[i]) - s.uDotOrigin;
            if (a < 0.0 || a > s.width) continue;
            const double b = t * (s.vx * RX[i] + s.vy * RY[i] + s.vz * RZ[i]) - s.vDotOrigin;
            if (b < 0.0 || b > s.height) continue;
            D[i] = t;
            surfaceOf[i] = s.index;
            localA[i] = float(a);
            localB[i] = float(b);
            // Footprint on the surface: the pixel's angle times the distance,
            // stretched by the obliquity (geometric mean of the two directions).
            footprint[i] = float(t * pixelAngle[i] / std::sqrt(-nr));
        }
    }

    void prepare(const RenderOptions &o, RenderResult &r) {
        std::fill(distance.begin(), distance.end(), kInfinity);
        std::fill(surfaceOf.begin(), surfaceOf.end(), -1);
        r.image.create(height, width, o.colour ? CV_8UC3 : CV_8UC1);
        if (o.depth) r.depth.create(height, width, CV_64F);
        if (o.range) r.range.create(height, width, CV_64F);
        if (o.points) r.points.create(height, width, CV_64FC3);
        if (o.surfaces) r.surfaces.create(height, width, CV_32S);
    }

    void renderGlobal(const util::SE3 &pose, const RenderOptions &o, RenderResult &r) {
        prepare(o, r);
        transformSurfaces(pose);
        for (const CameraSurface &s : cameraSurfaces) {
            int x0, x1, y0, y1;
            if (!bounds(s, x0, x1, y0, y1)) continue;
            for (int y = y0; y <= y1; ++y) intersect(s, std::size_t(y) * width + x0, x1 - x0 + 1, 1);
        }
        linePoses.assign(1, pose);
        shade(o, r, false, false);
    }

    void renderRolling(const PoseAt &poseAt, const RenderOptions &o, RenderResult &r) {
        prepare(o, r);
        const int lines = o.leftToRight ? width : height;
        linePoses.resize(lines);
        for (int line = 0; line < lines; ++line) {
            const double offset = (double(line) / lines - 0.5) * o.readoutTime;
            linePoses[line] = poseAt(offset);
            const Eigen::Vector4d &frustum = (o.leftToRight ? columnFrustum : rowFrustum)[std::size_t(line)];
            // A line whose rays all point forward sees only the surfaces that
            // reach into the frustum of its rays.
            if (forward && !(frustum[0] <= frustum[1])) continue;
            transformSurfaces(linePoses[line]);
            for (const CameraSurface &s : cameraSurfaces) {
                if (forward && !clipToFrustum(s, frustum)) continue;
                if (o.leftToRight) {
                    intersect(s, std::size_t(line), height, std::size_t(width));
                } else {
                    intersect(s, std::size_t(line) * width, width, 1);
                }
            }
        }
        shade(o, r, true, o.leftToRight);
    }

    void shade(const RenderOptions &o, RenderResult &r, bool perLine, bool byColumn) {
        const bool noise = o.noiseStd > 0.0;
        if (o.colour) {
            if (noise) shadeImage<true, true>(o, r.image);
            else shadeImage<true, false>(o, r.image);
        } else {
            if (noise) shadeImage<false, true>(o, r.image);
            else shadeImage<false, false>(o, r.image);
        }
        if (o.depth || o.range || o.points || o.surfaces) shadeGeometry(o, r, perLine, byColumn);
    }

    template <bool kColour, bool kNoise>
    void shadeImage(const RenderOptions &o, cv::Mat &image) {
        const std::vector<Surface> &surfaces = scene.surfaces();
        const float gain = float(o.gain), offset = float(o.offset), noiseStd = float(o.noiseStd);
        const bool filter = o.filter;
        Random random(o.noiseSeed);
        for (int y = 0; y < height; ++y) {
            std::uint8_t *out = image.ptr<std::uint8_t>(y);
            const std::size_t row = std::size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                const std::size_t i = row + x;
                const int s = surfaceOf[i];
                // The noise sequence advances on every pixel so that it does not
                // depend on what the pixel shows.
                const float n = kNoise ? noiseStd * random.normalFloat() : 0.0f;
                if (s < 0) {
                    if (kColour) {
                        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = o.background;
                    } else {
                        out[x] = o.background;
                    }
                    continue;
                }
                const SurfaceTexture &texture = textures[std::size_t(s)];
                const float texels = filter ? footprint[i] * texture.texelsPerMetre : 0.0f;
                const float value = gain * sampleTexture(texture, localA[i], localB[i], texels) + offset;
                if (kColour) {
                    const Eigen::Vector3f &tint = surfaces[std::size_t(s)].colour;
                    for (int c = 0; c < 3; ++c) {
                        out[3 * x + c] = std::uint8_t(std::clamp(value * tint[c] + n, 0.0f, 255.0f) + 0.5f);
                    }
                } else {
                    out[x] = std::uint8_t(std::clamp(value + n, 0.0f, 255.0f) + 0.5f);
                }
            }
        }
    }

    void shadeGeometry(const RenderOptions &o, RenderResult &r, bool perLine, bool byColumn) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t i = std::size_t(y) * width + x;
                const int s = surfaceOf[i];
                if (o.surfaces) r.surfaces.ptr<int>(y)[x] = s;
                if (s < 0) {
                    if (o.depth) r.depth.ptr<double>(y)[x] = 0.0;
                    if (o.range) r.range.ptr<double>(y)[x] = 0.0;
                    if (o.points) r.points.ptr<cv::Vec3d>(y)[x] = cv::Vec3d(nan, nan, nan);
                    continue;
                }
                const double t = distance[i];
                if (o.depth) r.depth.ptr<double>(y)[x] = t * rz[i];
                if (o.range) r.range.ptr<double>(y)[x] = t;
                if (o.points) {
                    const util::SE3 &pose = linePoses[perLine ? (byColumn ? x : y) : 0];
                    const Eigen::Vector3d p = pose * Eigen::Vector3d(t * rx[i], t * ry[i], t * rz[i]);
                    r.points.ptr<cv::Vec3d>(y)[x] = cv::Vec3d(p.x(), p.y(), p.z());
                }
            }
        }
    }
};

std::unique_ptr<util::Bitmap> toBitmap(const cv::Mat &image) {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

cv::Mat toDepth16(const cv::Mat &depth, double unitsPerMetre) {
    LUMORIX_CHECK(depth.type() == CV_64F, "depth image must be CV_64F, is type %d", depth.type());
    cv::Mat out;
    depth.convertTo(out, CV_16U, unitsPerMetre);  // rounds and saturates
    return out;
}

Renderer::Renderer(const Scene &scene, std::shared_ptr<const tracker::Camera> camera)
    : impl(std::make_unique<Impl>(scene, std::move(camera))) {}

Renderer::~Renderer() = default;

const tracker::Camera &Renderer::camera() const { return *impl->camera; }

const Scene &Renderer::scene() const { return impl->scene; }

void Renderer::render(const util::SE3 &cameraToWorld, const RenderOptions &options, RenderResult &result) {
    UncheckedByThreadSanitizer unchecked;
    impl->renderGlobal(cameraToWorld.normalized(), options, result);
}

void Renderer::render(const PoseAt &cameraToWorld, const RenderOptions &options, RenderResult &result) {
    LUMORIX_CHECK(options.readoutTime >= 0.0, "rolling-shutter readout time %g s is negative", options.readoutTime);
    UncheckedByThreadSanitizer unchecked;
    if (options.readoutTime > 0.0) {
        impl->renderRolling([&](double offset) { return cameraToWorld(offset).normalized(); }, options, result);
    } else {
        impl->renderGlobal(cameraToWorld(0.0).normalized(), options, result);
    }
}

cv::Mat Renderer::renderGrey(const util::SE3 &cameraToWorld) {
    RenderResult result;
    render(cameraToWorld, RenderOptions(), result);
    return result.image;
}

}  // namespace synthetic
