#ifndef LUMORIX_BITMAP_HPP
#define LUMORIX_BITMAP_HPP

// Public image type of the lumorix SDK.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace lumorix {

/// Colour format of a bitmap. Besides the named values, bitmaps accept
///   5  three 8-bit channels, blue first,
///   6  four 8-bit channels, blue first, alpha last,
///   8  one 32-bit float channel,
/// given as `ColorFormat(5)` etc. 0, 4 and every other value are refused.
/// A bitmap made with 5 or 6 reports 2 or 3: the pixel storage does not record
/// the channel order.
enum class ColorFormat : int32_t {
    NONE = 0,
    GRAY = 1,
    RGB = 2,
    RGBA = 3,
    GRAY16 = 7,
};

/// An image held in one OpenCV matrix, so it can share pixels with OpenCV code
/// without copying. Rows may be padded (a reference bitmap with a stride):
/// use asOpenCV() or the row step of the matrix, not width * bytes per pixel,
/// to walk rows.
///
/// Failures (refused formats, reading pixels of a bitmap without pixels) end the
/// process with std::abort and print nothing.
///
/// A bitmap is not locked: share it read-only between threads, or hand it over.
class Bitmap {
public:
    virtual ~Bitmap();

    /// Size in pixels; 0 for a bitmap without pixels.
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;

    /// Colour format derived from the pixel storage: 8-bit with 1, 3 or 4
    /// channels gives GRAY, RGB or RGBA; 16-bit unsigned with one channel GRAY16;
    /// 32-bit float (any channel count) gives 8. Any other storage (16-bit
    /// signed, as a stereo disparity map has; two channels; ...) gives NONE.
    virtual ColorFormat getColorFormat() const = 0;

    /// Address of the first (top-left) pixel. Fatal for a bitmap without pixels.
    virtual const uint8_t *constData() const = 0;
    virtual uint8_t *mutableData() = 0;

    /// A new bitmap of the format's channel count and element type, pixels not
    /// initialised. Fatal for a refused format or a negative size.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);

    /// A bitmap sharing the matrix's pixels (no copy). When the matrix owns its
    /// memory the bitmap holds a reference to it; when it wraps foreign memory,
    /// the caller keeps that memory alive while the bitmap is used.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &matrix);

    /// The pixels as an OpenCV matrix of the bitmap's size, element type and
    /// channel count, with the bitmap's own row step.
    /// Without `convert`, or for formats other than RGB and RGBA, the result shares
    /// the bitmap's pixels: writing through it changes the bitmap.
    /// With `convert`, RGB is returned as a new blue-first (BGR) matrix and RGBA as
    /// a new BGRA matrix, as OpenCV functions expect; those own their memory.
    /// Fatal for a bitmap without pixels or of an unsupported type.
    cv::Mat asOpenCV(bool convert = false) const;
};

}  // namespace lumorix

#endif
