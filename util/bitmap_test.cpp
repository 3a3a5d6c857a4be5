/*
 * Exercises bitmaps through the public and internal factories, covering formats, element types,
 * strides, 16-bit reads, copies and fatal checks. A table of format cases feeds one shape checker,
 * which is applied to the result of each factory that yields pixels. Fatal checks run in
 * death-test children, where a SIGABRT handler turns the kept message into output that the test
 * can match. Sharing is shown by equal data addresses, and copying by equal contents at different
 * addresses or by contents that survive the source.
 */
#include "util/bitmap.hpp"

#include "util/logging.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <csignal>
#include <cstring>
#include <numeric>
#include <unistd.h>
#include <vector>

namespace {

using lumorix::ColorFormat;
using util::Bitmap;

// The bitmap's fatal checks print nothing. In the death-test child, report the
// kept message on abort so that the test sees both: the message, and that
// nothing else was printed before it.
void reportFatalMessage(int) {
    // Runs inside a signal handler, so output goes through write(), which is async-signal-safe,
    // rather than through stdio.
    const char *message = util::lastFatalMessage();
    // The array has 8 bytes for 7 characters; sizeof(prefix) - 1 leaves the terminating zero out.
    const char prefix[] = "fatal: ";
    (void)!write(2, prefix, sizeof(prefix) - 1);
    (void)!write(2, message, std::strlen(message));
    (void)!write(2, "\n", 1);
    // Ends the child before abort() can continue. The status must not be 0, since EXPECT_DEATH
    // accepts only an unsuccessful exit.
    _exit(3);
}

// The statement runs in a child process, so neither the handler nor its side effects reach the
// other tests. `message` must be a string literal, because it is joined to its neighbours, and it
// is read as part of a regular expression. The anchors at both ends make any additional output
// fail the match.
#define EXPECT_SILENT_FATAL(statement, message)          \
    EXPECT_DEATH(                                       \
        {                                               \
            std::signal(SIGABRT, reportFatalMessage);   \
            statement;                                  \
        },                                              \
        "^fatal: " message "\n$")

struct FormatCase {
    // A plain integer, since codes 5, 6 and 8 have no name in lumorix::ColorFormat.
    int format;
    int channels;
    int dataType;
    int cvType;
    // The code getColorFormat reports afterwards. It differs from `format` for the blue-first
    // codes 5 and 6, which come back as 2 and 3.
    int readBack;
};

// Codes 0 and 4 are missing because the factories refuse them; RefusedFormatsAndTypes covers
// those.
const FormatCase kFormats[] = {
    {1, 1, Bitmap::UINT8, CV_8UC1, 1},   {2, 3, Bitmap::UINT8, CV_8UC3, 2},
    {3, 4, Bitmap::UINT8, CV_8UC4, 3},   {5, 3, Bitmap::UINT8, CV_8UC3, 2},
    {6, 4, Bitmap::UINT8, CV_8UC4, 3},   {7, 1, Bitmap::UINT16, CV_16UC1, 7},
    {8, 1, Bitmap::FLOAT32, CV_32FC1, 8},
};

void expectShape(const Bitmap &b, const FormatCase &c, int width, int height) {
    // Adds the format code to each failure below. Without it, a failure would not tell which table
    // row was being checked.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(b.getWidth(), width);
    EXPECT_EQ(b.getHeight(), height);
    EXPECT_EQ(b.channels(), c.channels);
    EXPECT_EQ(b.dataType(), c.dataType);
    EXPECT_EQ(b.getMat().type(), c.cvType);
    EXPECT_EQ(int(b.getColorFormat()), c.readBack);
    EXPECT_FALSE(b.empty());
}

TEST(Bitmap, EveryColorFormatThroughEveryFactory) {
    // Width and height differ, so a factory that swapped them would fail the shape check.
    const int w = 7, h = 5;
    for (const FormatCase &c : kFormats) {
        const auto format = ColorFormat(c.format);
        EXPECT_EQ(Bitmap::channelsOf(format), c.channels);
        EXPECT_EQ(Bitmap::dataTypeOf(format), c.dataType);

        auto pub = lumorix::Bitmap::create(w, h, format);
        // The cast to a reference throws if the public factory returns something other than a
        // util::Bitmap.
        expectShape(dynamic_cast<const Bitmap &>(*pub), c, w, h);
        expectShape(*Bitmap::create(w, h, format), c, w, h);
        expectShape(*Bitmap::create(w, h, c.channels, c.dataType), c, w, h);

        auto zeroed = Bitmap::createZeroed(w, h, format);
        expectShape(*zeroed, c, w, h);
        // countNonZero accepts a single channel only. reshape(1) views the 7x5 RGB image as 21
        // columns by 5 rows without copying.
        EXPECT_EQ(cv::countNonZero(zeroed->getMat().reshape(1)), 0);
        auto zeroed2 = Bitmap::createZeroed(w, h, c.channels, c.dataType);
        expectShape(*zeroed2, c, w, h);
        EXPECT_EQ(cv::countNonZero(zeroed2->getMat().reshape(1)), 0);

        const int bpp = c.channels * Bitmap::bytesPerChannel(c.dataType);
        // Exactly the packed size, for example 5 * 7 * 3 = 105 bytes for RGB.
        std::vector<uint8_t> buffer(std::size_t(h) * w * bpp);
        // Stride 0 here and -1 below are both requests for packed rows.
        auto ref = Bitmap::createReference(w, h, format, buffer.data(), 0);
        expectShape(*ref, c, w, h);
        EXPECT_EQ(ref->constData(), buffer.data());
        auto ref2 = Bitmap::createReference(w, h, c.channels, c.dataType, buffer.data(), -1);
        expectShape(*ref2, c, w, h);

        cv::Mat mat(h, w, c.cvType);
        expectShape(*Bitmap::createLike(mat), c, w, h);
        auto shared = lumorix::Bitmap::createReference(mat);
        expectShape(dynamic_cast<const Bitmap &>(*shared), c, w, h);
        EXPECT_EQ(shared->constData(), mat.data);
    }
}

TEST(Bitmap, EveryDataTypeByChannelCount) {
    // Both arrays are indexed by element type code. Codes start at 1, so entry 0 is a filler: code
    // 4, for instance, means CV_16U with 2 bytes.
    const int depths[] = {0, CV_32F, CV_8U, CV_8S, CV_16U, CV_16S, CV_32S};
    const int bytes[] = {0, 4, 1, 1, 2, 2, 4};
    for (int dataType = 1; dataType <= 6; ++dataType) {
        for (int channels : {1, 2, 3, 4}) {
            auto b = Bitmap::createZeroed(4, 3, channels, dataType);
            EXPECT_EQ(b->getMat().type(), CV_MAKETYPE(depths[dataType], channels));
            EXPECT_EQ(b->dataType(), dataType);
            EXPECT_EQ(b->bytesPerChannel(), bytes[dataType]);
            // createLike maps the depth to a code and create maps it back, so an equal type shows
            // that the two lookups agree.
            EXPECT_EQ(Bitmap::createLike(b->getMat())->getMat().type(), b->getMat().type());
        }
    }
}

TEST(Bitmap, RefusedFormatsAndTypes) {
    // 4 is a gap between valid codes, and 9 is the first value past the last one.
    for (int format : {0, 4, 9}) {
        SCOPED_TRACE(format);
        EXPECT_SILENT_FATAL(lumorix::Bitmap::create(4, 4, ColorFormat(format)), "unsupported colorFormat");
    }
    // Every factory taking a format goes through the same mapping.
    EXPECT_SILENT_FATAL(Bitmap::createZeroed(4, 4, ColorFormat(-1)), "unsupported colorFormat");
    uint8_t pixels[64] = {};
    EXPECT_SILENT_FATAL(Bitmap::createReference(4, 4, ColorFormat(100), pixels, 0), "unsupported colorFormat");
    // 7 is the first code past INT32.
    EXPECT_SILENT_FATAL(Bitmap::create(4, 4, 1, 7), "Unsupported datatype");
    EXPECT_SILENT_FATAL(Bitmap::createLike(cv::Mat(2, 2, CV_64FC1)), "Unsupported datatype");
    EXPECT_SILENT_FATAL(Bitmap::createLike(cv::Mat(2, 2, CV_16FC1)), "Unsupported datatype");
    // bytesPerChannel has its own switch and its own message, unlike the table lookups above.
    EXPECT_SILENT_FATAL(Bitmap::bytesPerChannel(7), "Invalid data type");

}

TEST(Bitmap, StorageWithoutAFormatReportsNoneAndStaysUsable) {
    // A stereo key frame's depth is a disparity map of 16-bit signed values;
    // asking any such bitmap for its format must not end the process.
    for (int type : {CV_8UC2, CV_16SC1, CV_16UC3, CV_32SC1, CV_8SC1, CV_64FC1}) {
        SCOPED_TRACE(type);
        cv::Mat pixels(3, 5, type, cv::Scalar::all(7));
        auto bitmap = lumorix::Bitmap::createReference(pixels);
        EXPECT_EQ(bitmap->getWidth(), 5);
        EXPECT_EQ(bitmap->getColorFormat(), ColorFormat::NONE);
        // asOpenCV must pass on the bitmap's own matrix here. Rebuilding a type from the format
        // would be fatal, because NONE has neither a channel count nor an element type.
        const cv::Mat shared = bitmap->asOpenCV();
        EXPECT_EQ(shared.type(), type);
        EXPECT_EQ(shared.data, pixels.data);
        EXPECT_EQ(bitmap->asOpenCV(true).data, pixels.data);  // no conversion for NONE
    }
    // 32-bit float keeps its own code, whatever the channel count.
    for (int type : {CV_32FC1, CV_32FC3}) {
        // The elements stay uninitialised, which does no harm because only the type is looked at.
        cv::Mat pixels(2, 2, type);
        EXPECT_EQ(int(lumorix::Bitmap::createReference(pixels)->getColorFormat()), 8);
    }
}

TEST(Bitmap, MisuseOfFactoriesIsFatalNotAnOpenCvException) {
    uint8_t pixels[300] = {};
    EXPECT_SILENT_FATAL(Bitmap::create(-1, 4, 1, Bitmap::UINT8), "invalid size -1x4");
    EXPECT_SILENT_FATAL(Bitmap::createZeroed(4, -2, ColorFormat::GRAY), "invalid size 4x-2");
    // A row takes 10 * 3 = 30 bytes, so 29 is the largest stride that must be refused.
    EXPECT_SILENT_FATAL(Bitmap::createReference(10, 10, ColorFormat::RGB, pixels, 29),
                        "invalid stride 29 for rows of 30 bytes");
    EXPECT_SILENT_FATAL(Bitmap::createReference(10, 10, ColorFormat::RGB, nullptr, 0),
                        "null pixel data for a 10x10 bitmap");
    // A zero size is a bitmap without pixels, not an error.
    EXPECT_TRUE(Bitmap::create(0, 0, ColorFormat::GRAY)->empty());
    // The null pointer is accepted because a zero size returns before the pointer is checked.
    EXPECT_TRUE(Bitmap::createReference(0, 10, ColorFormat::GRAY, nullptr, 0)->empty());
}

TEST(Bitmap, ReferenceStrides) {
    // Large enough for both layouts: 300 bytes packed and 320 bytes with a stride of 32.
    std::vector<uint8_t> buffer(32 * 10);
    std::iota(buffer.begin(), buffer.end(), 0);
    auto packed = Bitmap::createReference(10, 10, ColorFormat::RGB, buffer.data(), 0);
    EXPECT_EQ(packed->getMat().step[0], 30u);
    auto strided = Bitmap::createReference(10, 10, ColorFormat::RGB, buffer.data(), 32);
    EXPECT_EQ(strided->getMat().step[0], 32u);
    for (int y = 0; y < 10; ++y) {
        EXPECT_EQ(packed->getMat().ptr(y), buffer.data() + 30 * y);
        EXPECT_EQ(strided->getMat().ptr(y), buffer.data() + 32 * y);
    }
    // The last channel of the last pixel sits at 32 * 9 + 9 * 3 + 2 = 317. iota wraps at 256, so
    // the byte there is 61.
    EXPECT_EQ(strided->getMat().at<cv::Vec3b>(9, 9)[2], uint8_t(32 * 9 + 29));
}

TEST(Bitmap, StridedReferenceSurvivesAsOpenCvUnchanged) {
    // Rows of 10 RGB pixels (30 bytes) every 40 bytes; the padding holds a
    // marker that must never show up in the image.
    const int w = 10, h = 6, stride = 40;
    std::vector<uint8_t> buffer(std::size_t(stride) * h, 0xEE);
    cv::Mat expected(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) {
            // The largest value is 7 * 5 + 29 = 64, so no image byte can equal the marker 0xEE,
            // which is 238.
            buffer[std::size_t(y) * stride + x] = uint8_t(7 * y + x);
            expected.ptr(y)[x] = uint8_t(7 * y + x);
        }
    auto bitmap = Bitmap::createReference(w, h, ColorFormat::RGB, buffer.data(), stride);

    cv::Mat view = bitmap->asOpenCV(false);
    EXPECT_EQ(view.type(), CV_8UC3);
    EXPECT_EQ(view.data, buffer.data());
    EXPECT_EQ(view.step[0], std::size_t(stride));
    // NORM_INF is the largest absolute difference, so 0 means that each element matches. Reading
    // the rows as packed would bring marker bytes into the comparison.
    EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0.0);

    cv::Mat converted = bitmap->asOpenCV(true);
    cv::Mat reference;
    cv::cvtColor(expected, reference, cv::COLOR_RGB2BGR);
    EXPECT_EQ(cv::norm(converted, reference, cv::NORM_INF), 0.0);

    // A sub-matrix assigned through getMat is strided as well.
    auto whole = Bitmap::createZeroed(20, 20, ColorFormat::GRAY);
    // at() takes row before column: this is x = 6, y = 5.
    whole->getMat().at<uint8_t>(5, 6) = 42;
    auto part = Bitmap::createEmpty();
    // The assignment copies a header, so `part` shares the pixels of `whole` and keeps its 20-byte
    // step for 8-byte rows. With the corner at x = 4, y = 3, the marked pixel moves to row 5 - 3 =
    // 2, column 6 - 4 = 2.
    part->getMat() = whole->getMat()(cv::Rect(4, 3, 8, 9));
    cv::Mat partView = part->asOpenCV();
    EXPECT_EQ(partView.cols, 8);
    EXPECT_EQ(partView.rows, 9);
    EXPECT_EQ(partView.at<uint8_t>(2, 2), 42);
    // The other pixels are 0, so a sum of 42 shows that the marked pixel is seen exactly once.
    EXPECT_EQ(cv::sum(partView)[0], 42.0);
}

TEST(Bitmap, AsOpenCvConvertEqualsCvtColorAndIsACopy) {
    cv::RNG rng(3);
    struct Case {
        ColorFormat format;
        int code;
    };
    for (const Case &c : {Case{ColorFormat::RGB, cv::COLOR_RGB2BGR}, Case{ColorFormat::RGBA, cv::COLOR_RGBA2BGRA}}) {
        auto bitmap = Bitmap::create(33, 17, c.format);
        // The upper bound is exclusive for integers, so values cover 0 to 255.
        rng.fill(bitmap->getMat(), cv::RNG::UNIFORM, 0, 256);
        const cv::Mat before = bitmap->getMat().clone();
        cv::Mat expected;
        cv::cvtColor(bitmap->getMat(), expected, c.code);
        cv::Mat converted = bitmap->asOpenCV(true);
        EXPECT_EQ(converted.type(), expected.type());
        EXPECT_EQ(cv::norm(converted, expected, cv::NORM_INF), 0.0);
        EXPECT_NE(converted.data, bitmap->constData());
        // Overwriting the result and then comparing the bitmap with `before` proves that the two
        // share no memory.
        converted.setTo(cv::Scalar::all(1));
        EXPECT_EQ(cv::norm(bitmap->getMat(), before, cv::NORM_INF), 0.0);
    }
    // Other formats are shared, with or without convert.
    auto gray = Bitmap::createZeroed(8, 4, ColorFormat::GRAY);
    cv::Mat header = gray->asOpenCV(true);
    EXPECT_EQ(header.data, gray->constData());
    // A write through the returned header must show up in the bitmap, which equal addresses alone
    // would only suggest.
    header.at<uint8_t>(3, 7) = 9;
    EXPECT_EQ(gray->getMat().at<uint8_t>(3, 7), 9);

    auto depth = lumorix::Bitmap::create(640, 480, ColorFormat::GRAY16);
    EXPECT_EQ(depth->getColorFormat(), ColorFormat::GRAY16);
    cv::Mat depthView = depth->asOpenCV(true);
    EXPECT_EQ(depthView.type(), CV_16UC1);
    EXPECT_EQ(depthView.cols, 640);
    EXPECT_EQ(depthView.rows, 480);
    // 640 columns of 2 bytes make 1280 bytes, so the rows are packed.
    EXPECT_EQ(depthView.step[0], 640u * 2);
    EXPECT_EQ(depthView.data, depth->constData());
}

TEST(Bitmap, FloatImagesKeepTheirChannels) {
    cv::Mat xyz(4, 5, CV_32FC3, cv::Scalar(1.0f, 2.0f, 3.0f));
    auto bitmap = lumorix::Bitmap::createReference(xyz);
    EXPECT_EQ(int(bitmap->getColorFormat()), 8);
    // Format code 8 stands for one channel, so a matrix rebuilt from it would lose two of the
    // three. Setting convert changes nothing for this format.
    cv::Mat view = bitmap->asOpenCV(true);
    EXPECT_EQ(view.type(), CV_32FC3);
    EXPECT_EQ(view.cols, 5);
    EXPECT_EQ(view.at<cv::Vec3f>(3, 4)[2], 3.0f);
}

TEST(Bitmap, GetUint16) {
    auto depth = Bitmap::createZeroed(4, 3, ColorFormat::GRAY16);
    // at() takes row then column, while getUint16 takes x then y: at(2, 3) is read back as
    // getUint16(3, 2). 65535 is the largest element value and must survive the conversion to
    // float.
    depth->getMat().at<uint16_t>(2, 3) = 65535;
    depth->getMat().at<uint16_t>(1, 0) = 1234;
    EXPECT_EQ(depth->getUint16(3, 2, 0), 65535.0f);
    EXPECT_EQ(depth->getUint16(0, 1, 1), 1234.0f);
    // These three reads lie one step outside the image, at the left, right and bottom edges.
    // `true` converts to mode 1.
    EXPECT_EQ(depth->getUint16(-1, 0, 1), 0.0f);
    EXPECT_EQ(depth->getUint16(4, 0, true), 0.0f);
    EXPECT_EQ(depth->getUint16(0, 3, 1), 0.0f);
    EXPECT_TRUE(depth->contains(3, 2));
    EXPECT_FALSE(depth->contains(3, 3));
    EXPECT_SILENT_FATAL(depth->getUint16(4, 0, 0), "Out of bounds!");
    // Mode 2 shows that any value other than 1 is treated as strict, not just 0.
    EXPECT_SILENT_FATAL(depth->getUint16(0, -1, 2), "Out of bounds!");

    // Strided 16-bit rows are read through the row step.
    std::vector<uint16_t> buffer(3 * 8, 0);
    // Rows are 8 elements apart although the image is 4 wide, so x = 1, y = 2 is element 2 * 8 + 1
    // = 17. Packed addressing would read element 2 * 4 + 1 = 9, which is 0.
    buffer[2 * 8 + 1] = 77;
    // The stride is given in bytes: 8 elements of 2 bytes.
    auto strided = Bitmap::createReference(4, 3, ColorFormat::GRAY16, buffer.data(), 16);
    EXPECT_EQ(strided->getUint16(1, 2, 0), 77.0f);

    // An 8-bit image would be read two bytes per column past the row end.
    auto gray = Bitmap::createZeroed(4, 3, ColorFormat::GRAY);
    // The position is inside the image, so it is the type check that fires. Type 0 is CV_8UC1.
    EXPECT_SILENT_FATAL(gray->getUint16(3, 2, 0), "getUint16 needs a 16-bit single-channel bitmap, type 0");
}

TEST(Bitmap, BitmapWithoutPixels) {
    auto bitmap = Bitmap::create(4, 4, ColorFormat::RGB);
    bitmap->clear();
    EXPECT_TRUE(bitmap->empty());
    EXPECT_EQ(bitmap->getWidth(), 0);
    EXPECT_EQ(bitmap->getHeight(), 0);
    // Without the handler installed, the empty pattern checks that the abort leaves the error
    // output empty. The last check of this test looks at the kept message instead.
    EXPECT_DEATH(bitmap->mutableData(), "^$");
    EXPECT_DEATH(bitmap->constData(), "^$");
    EXPECT_DEATH(bitmap->asOpenCV(), "^$");
    auto empty = Bitmap::createEmpty();
    EXPECT_TRUE(empty->empty());
    EXPECT_SILENT_FATAL(empty->asOpenCV(), "bitmap holds no pixels");
}

TEST(Bitmap, CloneOfAReferenceOwnsItsPixels) {
    // Held by a pointer so that the memory can be freed before the clone is read.
    auto buffer = std::make_unique<std::vector<uint8_t>>(10 * 10 * 3);
    std::iota(buffer->begin(), buffer->end(), 0);
    auto reference = Bitmap::createReference(10, 10, ColorFormat::RGB, buffer->data(), 0);
    auto copy = reference->clone();
    reference.reset();
    buffer.reset();  // under ASan, a clone that still pointed here would be caught
    EXPECT_EQ(copy->getWidth(), 10);
    EXPECT_EQ(copy->getColorFormat(), ColorFormat::RGB);
    // The last of the 300 bytes was filled from 299, which wraps to 299 - 256 = 43.
    EXPECT_EQ(copy->getMat().at<cv::Vec3b>(9, 9)[2], uint8_t(299 % 256));
}

TEST(Bitmap, CopyFromResizesAndReuses) {
    auto source = Bitmap::create(6, 4, ColorFormat::RGB);
    cv::RNG(1).fill(source->getMat(), cv::RNG::UNIFORM, 0, 256);

    auto pooled = Bitmap::createEmpty();
    pooled->copyFrom(*source);
    EXPECT_EQ(pooled->getMat().type(), CV_8UC3);
    EXPECT_EQ(cv::norm(pooled->getMat(), source->getMat(), cv::NORM_INF), 0.0);
    EXPECT_NE(pooled->constData(), source->constData());

    // Same size and type: the destination's memory is reused.
    const uint8_t *address = pooled->constData();
    // A different seed gives new pixels, so the comparison below fails if the second copy does
    // nothing.
    cv::RNG(2).fill(source->getMat(), cv::RNG::UNIFORM, 0, 256);
    pooled->copyFrom(*source);
    EXPECT_EQ(pooled->constData(), address);
    EXPECT_EQ(cv::norm(pooled->getMat(), source->getMat(), cv::NORM_INF), 0.0);

    // Another size or type: resized.
    auto depth = Bitmap::createZeroed(3, 2, ColorFormat::GRAY16);
    pooled->copyFrom(*depth);
    EXPECT_EQ(pooled->getColorFormat(), ColorFormat::GRAY16);
    EXPECT_EQ(pooled->getWidth(), 3);

    // From a strided reference: packed result with the same pixels.
    std::vector<uint8_t> buffer(8 * 3, 5);
    auto strided = Bitmap::createReference(5, 3, ColorFormat::GRAY, buffer.data(), 8);
    pooled->copyFrom(*strided);
    // Rows were 8 bytes apart in the source. Size and type differ from the previous contents, so
    // the destination is newly allocated with 5-byte rows.
    EXPECT_EQ(pooled->getMat().step[0], 5u);
    // 5 * 3 = 15 pixels of value 5 add up to 75. The padding holds 5 as well, so counting it would
    // raise the sum.
    EXPECT_EQ(cv::sum(pooled->getMat())[0], 5.0 * 15);

    pooled->copyFrom(*pooled);
    EXPECT_EQ(pooled->getWidth(), 5);
    // The temporary source lives until the end of the statement, long enough for the copy.
    pooled->copyFrom(*Bitmap::createEmpty());
    EXPECT_TRUE(pooled->empty());
}

}  // namespace
