#ifndef LUMORIX_UTIL_BITMAP_HPP
#define LUMORIX_UTIL_BITMAP_HPP

// The bitmap as the inside of the system sees it: lumorix::Bitmap plus channel
// count, element type, deep copy, bounds tests, 16-bit pixel reads and factories
// by channel count and element type. The one implementation holds a cv::Mat and
// nothing else.
//
// Every failure here ends the process with std::abort and prints nothing
// (the fatal message is kept in util::lastFatalMessage()):
//   "unsupported colorFormat"  format 0, 4, 9 and above, negative;
//   "Unsupported datatype"     element type code outside 1..6, or an OpenCV depth
//                              without a code (64-bit float, 16-bit float);
//   "Invalid data type"        bytesPerChannel() of a code outside 1..6;
//   "Out of bounds!"           getUint16() outside the image with mode != 1;
//   "invalid size", "invalid stride", "null pixel data", "getUint16 needs a
//   16-bit single-channel bitmap": misuse of the factories and readers.

#include "lumorix/bitmap.hpp"

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace util {

/// Every colour format code bitmaps accept, named. lumorix::ColorFormat names
/// the public codes and leaves BGR, BGRA and FLOAT32 unnamed; convert with
/// colorCodeOf and colorFormatOf (the integer values are the same).
enum class ColorCode : std::int32_t {
    NONE = 0,
    GRAY = 1,
    RGB = 2,
    RGBA = 3,
    BGR = 5,      // three 8-bit channels, blue first
    BGRA = 6,     // four 8-bit channels, blue first, alpha last
    GRAY16 = 7,
    FLOAT32 = 8,  // one 32-bit float channel
};

inline ColorCode colorCodeOf(lumorix::ColorFormat format) { return ColorCode(std::int32_t(format)); }
inline lumorix::ColorFormat colorFormatOf(ColorCode code) { return lumorix::ColorFormat(std::int32_t(code)); }

/// Channels of an 8-bit image in `format` (grey, RGB, BGR, RGBA, BGRA); 0 for
/// every other format, which image frames refuse.
inline int eightBitChannels(lumorix::ColorFormat format) {
    switch (colorCodeOf(format)) {
        case ColorCode::GRAY: return 1;
        case ColorCode::RGB:
        case ColorCode::BGR: return 3;
        case ColorCode::RGBA:
        case ColorCode::BGRA: return 4;
        default: return 0;
    }
}

class Bitmap : public lumorix::Bitmap {
public:
    /// Element type codes (plain ints in every signature that takes one).
    enum DataType : int {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    /// Releases the pixels; the matrix becomes empty.
    virtual void clear() = 0;
    /// True when the matrix holds no elements.
    virtual bool empty() const = 0;
    /// Deep copy with its own pixel memory (packed rows).
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    /// Channel count of the matrix.
    virtual int channels() const = 0;
    /// Element type as a DataType code. Fatal "Unsupported datatype" for depths
    /// without a code.
    virtual int dataType() const = 0;
    /// The matrix held. Writing into it changes the bitmap; assigning a matrix of
    /// another size or type changes the bitmap's size and format.
    virtual const cv::Mat &getMat() const = 0;
    virtual cv::Mat &getMat() = 0;
    /// 0 <= x < width and 0 <= y < height.
    virtual bool contains(int x, int y) const = 0;
    /// The 16-bit unsigned element at column x, row y, as a float. Outside the
    /// image: 0 when mode is 1 (callers pass `true` for "zero outside"), fatal
    /// "Out of bounds!" otherwise. Fatal when the bitmap is not 16-bit unsigned
    /// single-channel.
    virtual float getUint16(int x, int y, int mode) const = 0;

    /// Bytes of one channel element: 4 for FLOAT32 and INT32, 1 for UINT8 and INT8,
    /// 2 for UINT16 and INT16. Fatal "Invalid data type" otherwise.
    int bytesPerChannel() const;
    static int bytesPerChannel(int dataType);

    /// Copies the source's pixels into this bitmap. When size or type differ,
    /// this bitmap is first reallocated to the source's size and type (a
    /// reference bitmap then stops referring to its foreign memory). Copying a
    /// bitmap into itself does nothing. A source without pixels leaves this
    /// bitmap without pixels.
    void copyFrom(const Bitmap &source);

    /// Channel count and element type code of a colour format.
    /// Fatal "unsupported colorFormat" for a refused format.
    static int channelsOf(lumorix::ColorFormat colorFormat);
    static int dataTypeOf(lumorix::ColorFormat colorFormat);
    /// OpenCV depth (CV_8U, ...) of a DataType code and back; fatal
    /// "Unsupported datatype" when there is none.
    static int cvDepthOf(int dataType);
    static int dataTypeOfCvDepth(int cvDepth);

    /// Factories. Sizes must not be negative; 0 gives a bitmap without pixels.
    /// Uninitialised pixels, packed rows:
    static std::unique_ptr<Bitmap> create(int width, int height, int channels, int dataType);
    static std::unique_ptr<Bitmap> create(int width, int height, lumorix::ColorFormat colorFormat);
    /// Every element 0:
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels, int dataType);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, lumorix::ColorFormat colorFormat);
    /// A bitmap without pixels; it gets pixels when something is copied into it.
    static std::unique_ptr<Bitmap> createEmpty();
    /// Uninitialised pixels of the matrix's size, channel count and element type.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &matrix);
    /// Wraps caller-owned pixels without copying. `stride` is the distance between
    /// rows in bytes; 0 or less means packed rows. A positive stride below the
    /// packed row width is fatal ("invalid stride"). The caller keeps the memory
    /// alive and unchanged while the bitmap is used.
    static std::unique_ptr<Bitmap> createReference(int width, int height, int channels, int dataType,
                                                   void *data, int stride);
    static std::unique_ptr<Bitmap> createReference(int width, int height, lumorix::ColorFormat colorFormat,
                                                   void *data, int stride);
    /// Shares the matrix's pixels (see lumorix::Bitmap::createReference).
    static std::unique_ptr<Bitmap> createReference(cv::Mat &matrix);
};

}  // namespace util

#endif
