#ifndef LUMORIX_TRACKER_STEREO_DISPARITY_HPP
#define LUMORIX_TRACKER_STEREO_DISPARITY_HPP

// Dense disparity of a rectified stereo pair by block matching, and 3-D points
// and distances from it through a 4x4 reprojection matrix Q (disparity to
// homogeneous point, as stereo rectification gives it).
//
// Disparity bitmaps hold signed 16-bit values with four fractional bits: the
// disparity in pixels is the stored value / 16. Values below 16 (under one
// pixel, including the matcher's "no match") count as no disparity.
//
// View canvases are 8-bit with 4 channels; a view pixel is one 32-bit
// little-endian word, channel k being byte k.
//
// Used by one thread at a time: the matcher is made lazily and disparity
// bitmaps come from a pool ("disparity image factory", at most 100 held at once).

#include <memory>

#include <Eigen/Core>

#include "util/bitmap.hpp"

namespace tracker {

class StereoDisparity {
public:
    virtual ~StereoDisparity() = default;
    /// A canvas for the views: width x height, 4 channels of 8 bits, not initialised.
    virtual std::unique_ptr<util::Bitmap> createBitmap() const = 0;
    /// Disparities of a rectified pair of 8-bit grey images of the configured
    /// size, with `left` as the reference image. The result is pooled: it is
    /// reused once every holder released it.
    virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left, const util::Bitmap &right) = 0;
    /// Distance from the origin of the point at the pixel, or -1 when there is none.
    virtual float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;
    /// The 3-D point at the pixel (coordinates truncated toward zero) and its
    /// squared distance, or -1 (point not written) when the pixel lies outside
    /// the image, has no disparity, or the point is not finite.
    virtual float pointAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
                          Eigen::Vector3f &point) const = 0;
    /// False-colour view of the disparities: red saturates at a third of the
    /// disparity range, green at two thirds, blue at the full range; grey
    /// where the disparity is not positive, pure red below one pixel.
    virtual void visualize(const util::Bitmap &disparity, util::Bitmap &canvas) const = 0;
    /// False-colour view of the depths (units of Q): red saturates at 13.33,
    /// green at 26.67, blue at 40; grey where the depth is not positive, pure
    /// red below 1.
    virtual void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &canvas) const = 0;

    /// A block matcher for images of width x height. The number of disparities
    /// searched is 32 * ceil(width / 320) (a tenth of the width, rounded up to
    /// a multiple of 32).
    static std::unique_ptr<StereoDisparity> build(int width, int height, const Eigen::Matrix4d &Q);
};

}  // namespace tracker

#endif
