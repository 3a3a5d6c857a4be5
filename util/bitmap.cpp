/*
 * Keeps pixels in a cv::Mat and translates between three descriptions of them: a colour format
 * code, a channel count with an element type code, and an OpenCV matrix type. Factories that take
 * a format split it into channel count and element type and end in the overload taking those two,
 * which checks the size before building the matrix type. Reading goes the other way: size, format
 * and element type are derived from the matrix at each call, so a matrix changed through getMat
 * needs no other update. The lumorix factories forward to the util ones, and asOpenCV hands the
 * matrix back out.
 */
#include "util/bitmap.hpp"

#include "util/logging.hpp"

#include <opencv2/imgproc.hpp>

namespace lumorix {

Bitmap::~Bitmap() = default;

}  // namespace lumorix

namespace util {
namespace {

// The bitmap's checks end the process without printing.
#define BITMAP_CHECK(condition, ...) LUMORIX_CHECK_SILENT(condition, __VA_ARGS__)

// Zero passes: 0x10 gives a matrix without elements, which the factories return as a bitmap
// without pixels.
void checkSize(int width, int height) {
    BITMAP_CHECK(width >= 0 && height >= 0, "invalid size %dx%d", width, height);
}

// CV_MAKETYPE packs depth and channel count into one integer without checking either, so both are
// checked first. The element type is looked up before the count and is therefore the one reported
// when both are bad.
int checkedMatType(int channels, int dataType) {
    const int depth = Bitmap::cvDepthOf(dataType);
    BITMAP_CHECK(channels >= 1 && channels <= CV_CN_MAX, "invalid channel count %d", channels);
    return CV_MAKETYPE(depth, channels);
}

class BitmapImpl final : public Bitmap {
public:
    // Moves in a matrix header, not elements: whether the pixels are shared or fresh depends on
    // the matrix the caller built.
    explicit BitmapImpl(cv::Mat m) : mat(std::move(m)) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // A matrix does not record channel order, so a bitmap created as BGR (5) reads back as RGB
    // (2), and BGRA (6) as RGBA (3).
    lumorix::ColorFormat getColorFormat() const override {
        const int channels = mat.channels();
        switch (mat.depth()) {
        case CV_8U:
            if (channels == 1) return lumorix::ColorFormat::GRAY;
            if (channels == 3) return lumorix::ColorFormat::RGB;
            if (channels == 4) return lumorix::ColorFormat::RGBA;
            break;
        case CV_16U:
            if (channels == 1) return lumorix::ColorFormat::GRAY16;
            break;
        case CV_32F:
            // Applies to any channel count. For CV_32FC3 this gives FLOAT32, whose channelsOf() is
            // 1, while channels() still says 3.
            return colorFormatOf(ColorCode::FLOAT32);
        default:
            break;
        }
        // Storage no format names (a stereo disparity map's 16-bit signed
        // values, two-channel images): a format of its own, not a failure,
        // so that every reader of a format can be handed any bitmap.
        return lumorix::ColorFormat::NONE;
    }

    // Points at the first row. Rows of a strided reference are not packed, and the distance
    // between them is found in getMat().step.
    const uint8_t *constData() const override {
        BITMAP_CHECK(!mat.empty(), "bitmap holds no pixels");
        return mat.data;
    }
    uint8_t *mutableData() override {
        BITMAP_CHECK(!mat.empty(), "bitmap holds no pixels");
        return mat.data;
    }

    // Drops this bitmap's hold on the memory. Caller-owned pixels are not freed, and other
    // matrices sharing the pixels keep them.
    void clear() override { mat.release(); }
    bool empty() const override { return mat.empty(); }

    std::unique_ptr<Bitmap> clone() const override { return std::make_unique<BitmapImpl>(mat.clone()); }

    int channels() const override { return mat.channels(); }
    // Stricter than getColorFormat: a 64-bit float matrix is fatal here but reports NONE there.
    int dataType() const override { return dataTypeOfCvDepth(mat.depth()); }

    const cv::Mat &getMat() const override { return mat; }
    cv::Mat &getMat() override { return mat; }

    bool contains(int x, int y) const override { return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows; }

    float getUint16(int x, int y, int mode) const override {
        // On narrower elements, 2*x bytes into a row would run past the row end.
        BITMAP_CHECK(mat.type() == CV_16UC1, "getUint16 needs a 16-bit single-channel bitmap, type %d",
                     mat.type());
        if (!contains(x, y)) {
            BITMAP_CHECK(mode == 1, "Out of bounds!");
            return 0.0f;
        }
        // ptr() goes through the row step, so strided rows are read correctly. A float represents
        // each value from 0 to 65535 exactly.
        return float(mat.ptr<uint16_t>(y)[x]);
    }

private:
    cv::Mat mat;
};

// Each data type with its OpenCV depth: one table for both directions.
struct DepthOfType {
    int dataType;
    int cvDepth;
};
// Each code and each depth occurs once, which makes the two lookups inverse to each other. A
// repeated entry would be shadowed by the first match.
constexpr DepthOfType kDepthOfType[] = {
    {Bitmap::FLOAT32, CV_32F}, {Bitmap::UINT8, CV_8U},  {Bitmap::INT8, CV_8S},
    {Bitmap::UINT16, CV_16U},  {Bitmap::INT16, CV_16S}, {Bitmap::INT32, CV_32S},
};

}  // namespace

int Bitmap::cvDepthOf(int dataType) {
    for (const DepthOfType &entry : kDepthOfType)
        if (entry.dataType == dataType) return entry.cvDepth;
    BITMAP_CHECK(false, "Unsupported datatype");
    return -1;
}

int Bitmap::dataTypeOfCvDepth(int cvDepth) {
    for (const DepthOfType &entry : kDepthOfType)
        if (entry.cvDepth == cvDepth) return entry.dataType;
    BITMAP_CHECK(false, "Unsupported datatype");
    return -1;
}

int Bitmap::bytesPerChannel(int dataType) {
    switch (dataType) {
    case FLOAT32:
    case INT32: return 4;
    case UINT8:
    case INT8: return 1;
    case UINT16:
    case INT16: return 2;
    default: break;
    }
    BITMAP_CHECK(false, "Invalid data type");
    return 0;
}

int Bitmap::bytesPerChannel() const { return bytesPerChannel(dataType()); }

// The integer behind a format may be one ColorCode does not name. Such a value, for example 4 or
// -1, matches no case and reaches the check below, just as NONE does.
int Bitmap::channelsOf(lumorix::ColorFormat colorFormat) {
    switch (colorCodeOf(colorFormat)) {
    case ColorCode::GRAY:
    case ColorCode::GRAY16:
    case ColorCode::FLOAT32: return 1;
    case ColorCode::RGB:
    case ColorCode::BGR: return 3;
    case ColorCode::RGBA:
    case ColorCode::BGRA: return 4;
    case ColorCode::NONE: break;
    }
    BITMAP_CHECK(false, "unsupported colorFormat");
    return 0;
}

// Must accept the same codes as channelsOf, since the format factories call both as arguments of
// one call. C++ leaves their order open, and the shared message makes the outcome the same either
// way.
int Bitmap::dataTypeOf(lumorix::ColorFormat colorFormat) {
    switch (colorCodeOf(colorFormat)) {
    case ColorCode::GRAY:
    case ColorCode::RGB:
    case ColorCode::RGBA:
    case ColorCode::BGR:
    case ColorCode::BGRA: return UINT8;
    case ColorCode::GRAY16: return UINT16;
    case ColorCode::FLOAT32: return FLOAT32;
    case ColorCode::NONE: break;
    }
    BITMAP_CHECK(false, "unsupported colorFormat");
    return 0;
}

void Bitmap::copyFrom(const Bitmap &source) {
    if (&source == this) return;
    const cv::Mat &from = source.getMat();
    if (from.empty()) {
        getMat().release();
        return;
    }
    // copyTo keeps the destination's memory when size and type already match. Copying into a
    // reference bitmap of the same shape therefore writes into the foreign memory it refers to.
    from.copyTo(getMat());
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, int dataType) {
    checkSize(width, height);
    const int type = checkedMatType(channels, dataType);
    // cv::Mat takes rows before columns, hence height before width.
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, type));
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, lumorix::ColorFormat colorFormat) {
    return create(width, height, channelsOf(colorFormat), dataTypeOf(colorFormat));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels, int dataType) {
    checkSize(width, height);
    const int type = checkedMatType(channels, dataType);
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, type, cv::Scalar::all(0.0)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, lumorix::ColorFormat colorFormat) {
    return createZeroed(width, height, channelsOf(colorFormat), dataTypeOf(colorFormat));
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(cv::Mat()); }

// Reads the matrix's shape and type but not its elements or row step, so a sub-matrix leads to
// packed rows.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &matrix) {
    const int dataType = dataTypeOfCvDepth(matrix.depth());
    return create(matrix.cols, matrix.rows, matrix.channels(), dataType);
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, int channels, int dataType, void *data,
                                                int stride) {
    checkSize(width, height);
    const int type = checkedMatType(channels, dataType);
    // Returns before the pointer and stride checks: a 0x10 bitmap may come with null data.
    if (width == 0 || height == 0) return std::make_unique<BitmapImpl>(cv::Mat(height, width, type));
    BITMAP_CHECK(data != nullptr, "null pixel data for a %dx%d bitmap", width, height);
    // Computed in 64 bits because the product can exceed int: 1,000,000,000 RGB pixels need
    // 3,000,000,000 bytes. For 10 RGB pixels it is 10 * 3 * 1 = 30, so a stride of 29 is refused
    // and 32 accepted.
    const long long packed = (long long)width * channels * bytesPerChannel(dataType);
    BITMAP_CHECK(stride <= 0 || stride >= packed, "invalid stride %d for rows of %lld bytes", stride, packed);
    // A negative stride must not reach the unsigned step, where it would become a huge row
    // distance. AUTO_STEP makes OpenCV compute the packed width.
    const std::size_t step = stride > 0 ? std::size_t(stride) : std::size_t(cv::Mat::AUTO_STEP);
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, type, data, step));
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, lumorix::ColorFormat colorFormat, void *data,
                                                int stride) {
    return createReference(width, height, channelsOf(colorFormat), dataTypeOf(colorFormat), data, stride);
}

// Copies the header. Pixels allocated by OpenCV are reference counted and outlive `matrix`;
// assigning another matrix to `matrix` later does not affect the bitmap.
std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &matrix) { return std::make_unique<BitmapImpl>(matrix); }

}  // namespace util

namespace lumorix {

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    return util::Bitmap::create(width, height, colorFormat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &matrix) { return util::Bitmap::createReference(matrix); }

// The result shares the bitmap's pixels unless `convert` is set and the format is RGB or RGBA, in
// which case it is a new matrix with blue first.
cv::Mat Bitmap::asOpenCV(bool convert) const {
    const ColorFormat format = getColorFormat();
    constData();  // fatal for a bitmap without pixels
    // Share the bitmap's own matrix: it keeps the row step of strided bitmaps and
    // the real channel count of float images. A foreign implementation of the
    // interface only tells its packed pixels and format.
    cv::Mat mat;
    if (const auto *self = dynamic_cast<const util::Bitmap *>(this)) {
        mat = self->getMat();
    } else {
        const int type = CV_MAKETYPE(util::Bitmap::cvDepthOf(util::Bitmap::dataTypeOf(format)),
                                     util::Bitmap::channelsOf(format));
        // This header does not own the pixels, so it is valid only as long as they are. The cast
        // is needed because cv::Mat takes a non-const pointer.
        mat = cv::Mat(getHeight(), getWidth(), type, const_cast<uint8_t *>(constData()));
    }
    if (convert && format == ColorFormat::RGB) {
        cv::Mat out;
        // The separate destination matters: `mat` shares the bitmap's pixels, and converting in
        // place would swap the channels inside the bitmap.
        cv::cvtColor(mat, out, cv::COLOR_RGB2BGR);
        return out;
    }
    if (convert && format == ColorFormat::RGBA) {
        cv::Mat out;
        cv::cvtColor(mat, out, cv::COLOR_RGBA2BGRA);
        return out;
    }
    return mat;
}

}  // namespace lumorix
