#ifndef LUMORIX_UTIL_IMAGE_REMAP_HPP
#define LUMORIX_UTIL_IMAGE_REMAP_HPP

// Image warping through a precomputed table (the engine of the undistorters).
//
// The table holds, for every output pixel, the upper-left source sample and four
// 8-bit bilinear weights summing to 255. It is built once from a mapping function
// (typically a camera projection) and then applied to every frame with integer
// arithmetic only.

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
public:
    /// A position in source pixels; pixel centres lie at integer coordinates.
    struct Point {
        float x;
        float y;
    };

    /// One table entry per output pixel, in row order.
    struct Entry {
        /// Source column of the upper-left sample; kNoSource marks an output pixel
        /// with no usable source position (it is written black).
        std::uint16_t x0;
        /// Source row of the upper-left sample.
        std::uint16_t y0;
        /// Weights of (x0, y0), (x0+1, y0), (x0, y0+1), (x0+1, y0+1); they sum to 255.
        std::uint8_t w[4];
    };
    static constexpr std::uint16_t kNoSource = 0xFFFF;

    /// Largest source width and height: positions are stored in 16 bits.
    static constexpr int kMaxSourceSize = 65535;

    /// Maps an output pixel (column x, row y) to its source position.
    using MapFunction = std::function<Point(int x, int y)>;

    virtual ~ImageRemap();

    /// Warps one image. `src` holds srcWidth x srcHeight pixels and `dst` receives
    /// dstWidth x dstHeight pixels, both packed rows of channels * bytesPerChannel
    /// bytes per pixel; 1 to 4 bytes per pixel are supported. Bilinear sampling
    /// treats every byte as a channel of its own and needs bytesPerChannel == 1
    /// (else fatal "x:140"); without it the upper-left source pixel is copied as is.
    /// Output pixels without a source are zero. The last source row and column are
    /// never sampled as upper-left corner (usable positions are x < srcWidth - 1 and
    /// y < srcHeight - 1). `dst` must not overlap `src`. Const: several threads may
    /// remap through the same table at once.
    virtual void remap(const std::uint8_t *src, int channels, int bytesPerChannel, bool bilinear,
                       std::uint8_t *dst) const = 0;

    /// Builds the table, calling `map` once per output pixel in row order.
    /// Sizes must be non-negative and the source at most kMaxSourceSize pixels wide
    /// and high (fatal otherwise). An empty `map` throws std::bad_function_call
    /// when the output has at least one pixel.
    static std::unique_ptr<ImageRemap> create(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                                              const MapFunction &map);
};

}  // namespace util

#endif
