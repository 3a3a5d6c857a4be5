#ifndef LUMORIX_TESTING_RENDERER_HPP
#define LUMORIX_TESTING_RENDERER_HPP

// Renders a Scene through any tracker::Camera: grey or RGB images, z-depth and
// range images, and the surface point and surface index seen by every pixel.
//
// Each pixel shows the first front-facing surface along the camera's own ray
// of its centre (Camera::pixelToRay), with the texture sampled at the hit
// point: bilinearly where a pixel covers at most one texel, and from the
// texture pyramid (trilinear, by the pixel's footprint on the surface) where
// it covers more, so that distant and oblique surfaces do not alias. Only
// geometry (depth, range, points, surfaces) is exact; within a surface the
// image is what a camera with a pixel-sized blur would see, but the boundaries
// between surfaces (occlusion edges, seams) are point-sampled: hard steps, placed
// to half a pixel, that shift with the pixel grid. Pixels whose ray the
// camera cannot produce, or that hit nothing, are background: grey/RGB
// `background`, depth and range 0, point NaN, surface -1.
//
// Poses are camera-to-world transforms (camera axes x right, y down,
// z forward; world z up). With a rolling shutter, image row y (column x when
// the shutter rolls left to right) is exposed at the time offset
// (y / height - 0.5) * readoutTime from the frame time, so the frame time is
// the middle of the readout; the caller supplies the pose as a function of
// that offset.
//
// A Renderer keeps a table of the camera's rays (built once, at construction)
// and scratch buffers reused by every frame: rendering the same size again
// allocates nothing. One Renderer is used by one thread at a time; several
// may share a Scene and a Camera.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "testing/scene.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"
#include "util/transform.hpp"

namespace synthetic {

struct RenderOptions {
    /// RGB (CV_8UC3, channel order R, G, B) instead of grey (CV_8UC1).
    bool colour = false;
    /// Extra outputs, each filled only when requested.
    bool depth = false;     ///< CV_64F z-depth in metres
    bool range = false;     ///< CV_64F distance from the camera centre, metres
    bool points = false;    ///< CV_64FC3 world point of the surface hit
    bool surfaces = false;  ///< CV_32S index of the surface hit
    /// Pyramid filtering of minified textures; off: bilinear point sampling.
    bool filter = true;
    /// Brightness change: value = gain * texture + offset (grey levels),
    /// then noise, then clamping to 0..255 and rounding.
    double gain = 1.0;
    double offset = 0.0;
    /// Standard deviation of additive Gaussian sensor noise, grey levels (in
    /// RGB the same value is added to the three channels of a pixel); the noise
    /// is drawn from `noiseSeed` alone, so a seed gives the same noise image.
    double noiseStd = 0.0;
    std::uint64_t noiseSeed = 0;
    /// Rolling-shutter readout time in seconds (0: global shutter) and direction.
    double readoutTime = 0.0;
    bool leftToRight = false;
    std::uint8_t background = 0;
};

struct RenderResult {
    cv::Mat image;
    cv::Mat depth;
    cv::Mat range;
    cv::Mat points;
    cv::Mat surfaces;
};

/// A deep copy of a rendered image (or depth image) as a bitmap, for the frame
/// and image types of the tracker.
std::unique_ptr<util::Bitmap> toBitmap(const cv::Mat &image);

/// A CV_64F depth image in metres as the 16-bit depth images of RGB-D cameras:
/// round(depth * unitsPerMetre), saturated to 65535; 0 stays 0 (no depth).
cv::Mat toDepth16(const cv::Mat &depth, double unitsPerMetre = 1000.0);

class Renderer {
public:
    /// Camera-to-world pose at a time offset (seconds) from the frame time.
    using PoseAt = std::function<util::SE3(double offset)>;

    /// `scene` must outlive the renderer.
    Renderer(const Scene &scene, std::shared_ptr<const tracker::Camera> camera);
    Renderer(Scene &&, std::shared_ptr<const tracker::Camera>) = delete;  // would dangle
    ~Renderer();
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;

    const tracker::Camera &camera() const;
    const Scene &scene() const;

    /// Global-shutter render at one pose (options.readoutTime is ignored).
    void render(const util::SE3 &cameraToWorld, const RenderOptions &options, RenderResult &result);
    /// Render with the pose evaluated per image line when options.readoutTime > 0,
    /// once at offset 0 otherwise.
    void render(const PoseAt &cameraToWorld, const RenderOptions &options, RenderResult &result);

    /// Convenience: a fresh grey image at one pose.
    cv::Mat renderGrey(const util::SE3 &cameraToWorld);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace synthetic

#endif
