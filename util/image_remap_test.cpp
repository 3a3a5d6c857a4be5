/*
 * Checks the image warp by building tables from small mapping functions and comparing the output
 * with values that can be worked out independently. The early tests use maps with a known answer
 * (identity, half-pixel shift, constant position), the middle ones compare pixel layouts with a
 * direct copy or with separate planes, and the last one runs a lens undistortion against a
 * double-precision interpolation and OpenCV. Each test calls create first, which evaluates the map
 * for every output pixel, and then remap on packed buffers. Random sources come from fixed seeds,
 * so a failure can be repeated.
 */
#include "util/image_remap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using util::ImageRemap;

// Returns n bytes that depend only on the seed. The distribution is over int because the standard
// does not allow 8-bit types there, so each draw is narrowed afterwards.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) b = std::uint8_t(byte(rng));
    return v;
}

// At whole-number positions both fractions are 0, so the weights are 255, 0, 0, 0 and dividing by
// 255 gives back the source byte exactly. Column 36 and row 22 fail the strict upper bound and
// must come out as 0.
TEST(ImageRemap, IdentityCopiesAllButLastRowAndColumn) {
    const int w = 37, h = 23;
    const auto remap = ImageRemap::create(w, h, w, h, [](int x, int y) {
        return ImageRemap::Point{float(x), float(y)};
    });
    // The table knows nothing about channels, so a single one serves both layouts.
    for (const int channels : {1, 3}) {
        const auto src = randomBytes(std::size_t(w * h * channels), 3);
        // The fill value 99 differs from the 0 expected at the border, which proves that remap
        // writes the black pixels itself.
        std::vector<std::uint8_t> dst(src.size(), 99);
        remap->remap(src.data(), channels, 1, true, dst.data());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < channels; ++c) {
                    const std::size_t k = std::size_t((y * w + x) * channels + c);
                    const int expected = (x == w - 1 || y == h - 1) ? 0 : src[k];
                    ASSERT_EQ(dst[k], expected) << x << "," << y << " channel " << c;
                }
            }
        }
    }
}

// Pins down how the weights are truncated and that they still sum to 255, which keeps a uniform
// image unchanged.
TEST(ImageRemap, HalfPixelShiftWeightsAndUniformImage) {
    const int w = 8, h = 4;
    const auto remap = ImageRemap::create(w, h, w, h, [](int x, int y) {
        return ImageRemap::Point{float(x) + 0.5f, float(y)};
    });
    // A source that is 255 at one sample and 0 elsewhere reads back that sample's weight.
    const int sx[4] = {2, 3, 2, 3}, sy[4] = {1, 1, 2, 2};
    // With fx = 0.5 and fy = 0, the first two weights are int(127.5) = 127 and the third is 0. The
    // fourth is the remainder 255 - 254 = 1, although its exact share would be 0.
    const int expected[4] = {127, 127, 0, 1};
    for (int s = 0; s < 4; ++s) {
        std::vector<std::uint8_t> src(w * h, 0), dst(w * h);
        src[std::size_t(sy[s] * w + sx[s])] = 255;
        remap->remap(src.data(), 1, 1, true, dst.data());
        // Output pixel (2, 1) maps to (2.5, 1), so its four samples are (2, 1), (3, 1), (2, 2) and
        // (3, 2), in the order of sx and sy. One sample of 255 gives weight * 255 / 255, the
        // weight itself.
        EXPECT_EQ(dst[1 * w + 2], expected[s]) << "sample " << s;
    }
    std::vector<std::uint8_t> src(w * h, 200), dst(w * h);
    remap->remap(src.data(), 1, 1, true, dst.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // x + 0.5 < w - 1 holds up to x = w - 2; the last row is never usable.
            const int want = (y < h - 1 && x <= w - 2) ? 200 : 0;
            EXPECT_EQ(dst[std::size_t(y * w + x)], want) << x << "," << y;
        }
    }
}

// Probes both sides of each limit of the usable range, plus NaN, infinities and values too large
// for 16 bits. Those must be rejected while still floating point, before they are narrowed to
// table entries.
TEST(ImageRemap, UnusablePositionsAreBlack) {
    const int w = 16, h = 12;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y;
        bool usable;
    };
    // The source is 16x12, so x must stay below 15 and y below 11: 14.5 and 14.9999 are usable, 15
    // is not. 65535.5 would truncate to 65535, the value of kNoSource, and 70000 would wrap to
    // 4464.
    const Case cases[] = {
        {0.0f, 0.0f, true},       {w - 1.5f, 3.0f, true},   {3.0f, h - 1.5f, true},
        {w - 1.0f, 3.0f, false},  {3.0f, h - 1.0f, false},  {-0.001f, 3.0f, false},
        {3.0f, -1.0f, false},     {nan, 3.0f, false},       {3.0f, nan, false},
        {inf, 3.0f, false},       {-inf, 3.0f, false},      {65535.5f, 3.0f, false},
        {70000.0f, 3.0f, false},  {3.0f, 1e30f, false},     {w - 1.0001f, 3.0f, true},
    };
    // On a uniform source every usable position yields 77 whatever its weights, so the result
    // shows only whether the position was accepted.
    std::vector<std::uint8_t> src(w * h, 77);
    for (const Case &c : cases) {
        // The map ignores its arguments, so all 15 table entries hold the same case.
        const auto remap = ImageRemap::create(w, h, 5, 3, [&](int, int) { return ImageRemap::Point{c.x, c.y}; });
        std::vector<std::uint8_t> dst(15, 1);
        remap->remap(src.data(), 1, 1, true, dst.data());
        for (const auto v : dst) EXPECT_EQ(v, c.usable ? 77 : 0) << c.x << "," << c.y;
        std::vector<std::uint8_t> nearest(15, 1);
        remap->remap(src.data(), 1, 1, false, nearest.data());
        for (const auto v : nearest) EXPECT_EQ(v, c.usable ? 77 : 0) << c.x << "," << c.y;
    }
}

TEST(ImageRemap, NearestCopiesUpperLeftPixelForEveryPixelSize) {
    const int sw = 41, sh = 29, dw = 50, dh = 31;
    const auto map = [](int x, int y) { return ImageRemap::Point{0.77f * float(x) + 0.3f, 0.9f * float(y) + 0.6f}; };
    const auto remap = ImageRemap::create(sw, sh, dw, dh, map);
    struct Layout {
        int channels, bytesPerChannel;
    };
    // Only the product of the two numbers selects the copy size, so 2x1 and 1x2 must behave alike,
    // as must 4x1, 2x2 and 1x4.
    for (const Layout l : {Layout{1, 1}, Layout{2, 1}, Layout{3, 1}, Layout{4, 1}, Layout{1, 2}, Layout{2, 2},
                           Layout{1, 4}}) {
        const int bpp = l.channels * l.bytesPerChannel;
        const auto src = randomBytes(std::size_t(sw * sh * bpp), unsigned(bpp));
        std::vector<std::uint8_t> dst(std::size_t(dw * dh * bpp), 5);
        remap->remap(src.data(), l.channels, l.bytesPerChannel, false, dst.data());
        for (int y = 0; y < dh; ++y) {
            for (int x = 0; x < dw; ++x) {
                const auto p = map(x, y);
                const std::uint8_t *out = &dst[std::size_t((y * dw + x) * bpp)];
                // The map never goes below zero, so testing the upper limits is enough here.
                if (p.x < float(sw - 1) && p.y < float(sh - 1)) {
                    const std::uint8_t *in = &src[std::size_t((int(p.y) * sw + int(p.x)) * bpp)];
                    ASSERT_EQ(std::memcmp(in, out, std::size_t(bpp)), 0) << x << "," << y << " bpp " << bpp;
                } else {
                    for (int b = 0; b < bpp; ++b) ASSERT_EQ(out[b], 0);
                }
            }
        }
    }
}

// Where SSE2 is available, pixels of 3 and 4 bytes mostly go through the vector code, while a gray
// plane uses the scalar loop. Byte equality therefore also proves that the two give the same
// rounding.
TEST(ImageRemap, BilinearTreatsEveryByteAsItsOwnChannel) {
    // Interleaved pixels of 2, 3 and 4 bytes give, byte for byte, what each plane
    // gives on its own as a gray image; the map reaches the last usable source pixels.
    const int sw = 53, sh = 37, dw = 60, dh = 45;
    // A rotation (0.96² + 0.28² = 1) with an offset, giving varied fractions in both directions.
    // Some positions fall outside the source, for example y = -4.1 at the origin, so black pixels
    // are compared too.
    const auto map = [](int x, int y) {
        const float c = 0.96f, s = 0.28f;
        return ImageRemap::Point{c * x - s * y + 9.3f, s * x + c * y - 4.1f};
    };
    const auto remap = ImageRemap::create(sw, sh, dw, dh, map);
    for (const int bpp : {2, 3, 4}) {
        const auto src = randomBytes(std::size_t(sw * sh * bpp), unsigned(10 + bpp));
        std::vector<std::uint8_t> dst(std::size_t(dw * dh * bpp));
        remap->remap(src.data(), bpp, 1, true, dst.data());
        std::vector<std::uint8_t> plane(std::size_t(sw * sh)), planeOut(std::size_t(dw * dh));
        for (int c = 0; c < bpp; ++c) {
            // Picks byte c of every pixel to form the gray plane.
            for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = src[k * std::size_t(bpp) + std::size_t(c)];
            remap->remap(plane.data(), 1, 1, true, planeOut.data());
            for (std::size_t k = 0; k < planeOut.size(); ++k) {
                ASSERT_EQ(dst[k * std::size_t(bpp) + std::size_t(c)], planeOut[k]) << "bpp " << bpp << " pixel " << k;
            }
        }
    }
}

// The map is called only inside the loop over output pixels, so a 0x0 output never touches the
// empty function.
TEST(ImageRemap, EmptyMapFunctionThrowsOnlyWithOutputPixels) {
    EXPECT_THROW(ImageRemap::create(4, 4, 2, 2, ImageRemap::MapFunction()), std::bad_function_call);
    EXPECT_NO_THROW(ImageRemap::create(4, 4, 0, 0, ImageRemap::MapFunction()));
}

// Each death statement runs in a child process, so the table and buffers remain usable for the
// next one.
TEST(ImageRemapDeathTest, FatalChecks) {
    const auto identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    const auto remap = ImageRemap::create(4, 4, 4, 4, identity);
    std::vector<std::uint8_t> src(4 * 4 * 8), dst(4 * 4 * 8);
    EXPECT_DEATH(remap->remap(src.data(), 1, 2, true, dst.data()), "Lumorix ERROR: x:140");
    // 3 channels of 2 bytes make 6 bytes per pixel, and 0 channels below make 0; neither has a
    // case in the switch.
    EXPECT_DEATH(remap->remap(src.data(), 3, 2, false, dst.data()), "Lumorix ERROR: unsupported bytes per pixel");
    EXPECT_DEATH(remap->remap(src.data(), 0, 1, false, dst.data()), "unsupported bytes per pixel");
    // 16-bit positions cannot address wider or taller sources.
    EXPECT_DEATH(ImageRemap::create(65536, 4, 1, 1, identity), "source 65536x4 exceeds 65535x65535");
    EXPECT_DEATH(ImageRemap::create(4, 70000, 1, 1, identity), "source 4x70000 exceeds");
    EXPECT_DEATH(ImageRemap::create(4, 4, -1, 1, identity), "negative size");
    // The limit itself is allowed: with a width of 65535 the largest stored column is 65533, which
    // cannot collide with kNoSource.
    EXPECT_NO_FATAL_FAILURE(ImageRemap::create(65535, 1, 1, 1, identity));
}

// Exact bilinear interpolation in double precision (the table truncates its weights).
double bilinear(const cv::Mat &img, double x, double y) {
    // Requires 0 <= x < cols - 1 and 0 <= y < rows - 1: truncation equals floor only for
    // non-negative values, and the samples at x0 + 1 and y0 + 1 must exist.
    const int x0 = int(x), y0 = int(y);
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int r, int c) { return double(img.at<std::uint8_t>(r, c)); };
    return (1 - fx) * (1 - fy) * at(y0, x0) + fx * (1 - fy) * at(y0, x0 + 1) + (1 - fx) * fy * at(y0 + 1, x0) +
           fx * fy * at(y0 + 1, x0 + 1);
}

// OpenCV's worker pool (TBB) is not instrumented for ThreadSanitizer; the
// reference computations run in the test's own thread.
struct SequentialOpenCv {
    // Initialised before the constructor body runs, so it captures the setting that the destructor
    // later restores.
    const int previous = cv::getNumThreads();
    SequentialOpenCv() { cv::setNumThreads(0); }
    ~SequentialOpenCv() { cv::setNumThreads(previous); }
};

TEST(ImageRemap, UndistortionMatchesExactBilinearAndOpenCv) {
    // Must be a named object that lives to the end of the test, since the blur, the map
    // computation and the reference remap all come later.
    const SequentialOpenCv sequential;
    const int w = 1280, h = 800;
    // Texture: smoothed noise on top of a few gradients and stripes.
    cv::Mat noise(h, w, CV_8UC1);
    {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) noise.at<std::uint8_t>(y, x) = std::uint8_t(byte(rng));
    }
    // Smoothing limits the difference between neighbouring pixels, so small differences in
    // sub-pixel position between the two implementations cost only a few gray levels.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
    cv::Mat src(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The wave term spans 0 to 120; with the noise and gradient the sum can reach about
            // 273, hence the saturating cast.
            const double v = 0.5 * noise.at<std::uint8_t>(y, x) + 60.0 * (1 + std::sin(x * 0.05) * std::cos(y * 0.07)) +
                             0.02 * x;
            src.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(v);
        }
    }
    const cv::Matx33d K(700, 0, 640.3, 0, 705, 399.6, 0, 0, 1);
    const cv::Vec<double, 5> dist(-0.28, 0.09, 0.0007, -0.0004, -0.012);
    cv::Mat mapX, mapY;
    // A wider output view than the source: its corners have no source (black).
    const cv::Matx33d newK(560, 0, 640.3, 0, 564, 399.6, 0, 0, 1);
    cv::initUndistortRectifyMap(K, dist, cv::noArray(), newK, cv::Size(w, h), CV_32FC1, mapX, mapY);

    // Mat::at takes row before column, so y comes first. The map is only needed during create.
    const auto remap = ImageRemap::create(w, h, w, h, [&](int x, int y) {
        return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
    });
    // A Mat allocated this way has no gaps between rows, which is the packed layout that remap
    // expects.
    cv::Mat ours(h, w, CV_8UC1), theirs;
    remap->remap(src.data, 1, 1, true, ours.data);
    cv::remap(src, theirs, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    int usable = 0, maxExact = 0, maxCv = 0, black = 0;
    double sumCv = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double px = mapX.at<float>(y, x), py = mapY.at<float>(y, x);
            const int value = ours.at<std::uint8_t>(y, x);
            // The same condition as in the table builder, negated as a whole so that NaN counts as
            // unusable. Such pixels are left out of the OpenCV comparison, because OpenCV blends
            // edge pixels with the border colour.
            if (!(px >= 0 && py >= 0 && px < w - 1 && py < h - 1)) {
                // Counts violations, that is unusable pixels that are not zero, so it has to end
                // at 0.
                black += value != 0;
                continue;
            }
            ++usable;
            maxExact = std::max(maxExact, int(std::abs(value - bilinear(src, px, py))));
            const int d = std::abs(value - int(theirs.at<std::uint8_t>(y, x)));
            maxCv = std::max(maxCv, d);
            sumCv += d;
        }
    }
    EXPECT_GT(usable, w * h * 8 / 10);  // the undistortion keeps most of the frame
    // Some pixels must be unusable, or the check for black would have nothing to test.
    EXPECT_LT(usable, w * h);
    EXPECT_EQ(black, 0);
    // Three weights each lose less than 1/255 and the fourth gains what they lose, which shifts
    // the result by less than 3 levels. The truncating division takes less than 1 more.
    EXPECT_LE(maxExact, 4);
    EXPECT_LT(sumCv / usable, 1.0);
    EXPECT_LE(maxCv, 10);
}

}  // namespace
