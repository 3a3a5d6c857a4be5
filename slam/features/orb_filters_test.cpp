/*
 * Compares the two ORB image filters byte for byte with OpenCV's own functions on seeded random
 * images, once with the wide variants allowed and once with the baseline code. Each comparison
 * test keeps one filter object across images of changing size, so whatever it stores from one size
 * is met by the next. Results are compared by the infinity norm, the largest pixel difference, so
 * 0 means equal images. The death tests cover input that the filters refuse.
 */
#include "slam/features/orb_filters.hpp"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

#include "util/cpu_features.hpp"

namespace slam {
namespace {

/// Noise, or noise smoothed into gradients: both sides of the rounding rules.
cv::Mat filterInput(cv::Size size, unsigned seed, bool smooth) {
    cv::Mat image(size, CV_8UC1);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so the pixels span 0 to 255.
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    // With a side under 5 pixels the smooth case stays plain noise, though from another seed.
    if (smooth && size.width >= 5 && size.height >= 5) cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

/// Runs `check` with the processor's wide variants and with the baseline code.
template <class Check>
void inBothVariants(Check check) {
    for (const bool avx2 : {true, false}) {
        // The trace is added to failures inside check(), which otherwise would not tell which
        // variant failed.
        SCOPED_TRACE(avx2 ? "wide variants where the processor has them" : "baseline code");
        util::allowAvx2(avx2);
        check();
    }
    // The last round switched the wide variants off; allow them again for the tests that follow.
    util::allowAvx2(true);
}

std::string describe(cv::Size from, cv::Size to) {
    return std::to_string(from.width) + "x" + std::to_string(from.height) + " to " + std::to_string(to.width) + "x" +
           std::to_string(to.height);
}

// ORB pyramid steps (1.2 with sides rounded), widths on both sides of the
// 8-pixel vector steps, enlargements, halving, and images of one pixel.
const std::pair<cv::Size, cv::Size> kResizeCases[] = {
    {{640, 480}, {533, 400}}, {{533, 400}, {444, 333}}, {{1280, 720}, {1067, 600}}, {{214, 161}, {179, 134}},
    {{38, 38}, {32, 32}},     {{47, 31}, {39, 26}},     {{17, 9}, {15, 8}},         {{9, 17}, {7, 14}},
    {{320, 240}, {533, 400}}, {{5, 3}, {13, 11}},       {{64, 48}, {32, 24}},       {{1, 1}, {3, 2}},
    {{7, 1}, {1, 1}},         {{1, 9}, {1, 4}},         {{666, 236}, {1132, 377}},  {{125, 88}, {93, 65}},
};

TEST(OrbFilters, BilinearResizeEqualsOpenCv) {
    inBothVariants([] {
        orb::BilinearResizer resizer;  // one for all cases: its tables follow the sizes
        unsigned seed = 1;
        for (const auto &[from, to] : kResizeCases) {
            for (const bool smooth : {false, true}) {
                const cv::Mat source = filterInput(from, seed++, smooth);
                cv::Mat expected;
                cv::resize(source, expected, to, 0, 0, cv::INTER_LINEAR);
                // Prefilled with 7, so that a pixel left unwritten shows up wherever the right
                // value is not 7.
                cv::Mat ours(to, CV_8UC1, cv::Scalar(7));
                const std::uint8_t *buffer = ours.data;
                resizer.resize(source, ours);
                // An unchanged pointer shows that the result went into the caller's buffer and not
                // into a new one.
                EXPECT_EQ(ours.data, buffer);
                EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0.0)
                    << describe(from, to) << (smooth ? " smooth" : "");
            }
        }
        // A window of a larger image: source rows apart in memory.
        const cv::Mat large = filterInput({300, 200}, 99, true);
        // Its rows are 250 pixels wide but 300 bytes apart, so code that took the width for the
        // row step would read the wrong pixels.
        const cv::Mat window = large(cv::Rect(13, 7, 250, 170));
        cv::Mat expected, ours(142, 208, CV_8UC1);
        cv::resize(window, expected, ours.size(), 0, 0, cv::INTER_LINEAR);
        resizer.resize(window, ours);
        EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0.0);
    });
}

TEST(OrbFilters, DescriptorBlurEqualsOpenCv) {
    inBothVariants([] {
        orb::DescriptorBlur blur;
        unsigned seed = 1;
        // 4 is the smallest side: the kernel reaches 3 pixels out, and the reflection of index -3
        // is index 3.
        const cv::Size sizes[] = {{640, 480}, {179, 134}, {39, 39}, {4, 4}, {5, 9}, {17, 4}, {33, 21}, {1067, 600}};
        for (const cv::Size size : sizes) {
            for (const bool smooth : {false, true}) {
                const cv::Mat source = filterInput(size, seed++, smooth);
                cv::Mat expected, ours;
                cv::GaussianBlur(source, expected, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
                blur.blur(source, ours);
                EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0.0)
                    << size.width << "x" << size.height << (smooth ? " smooth" : "");
            }
        }
        // Extreme values: saturated sums at 255, and the kernel read back from a line.
        cv::Mat white(20, 24, CV_8UC1, cv::Scalar(255)), ours;
        blur.blur(white, ours);
        // The kernel sums to 256, so a white image must stay at exactly 255, at its borders too.
        EXPECT_EQ(cv::countNonZero(ours != 255), 0);
        cv::Mat line(21, 21, CV_8UC1, cv::Scalar(0));
        line.col(10).setTo(255);
        blur.blur(line, ours);
        // Pixel 7 + i lies 3 - i columns from the line and gets tap * 255 / 256, which rounds back
        // to the tap: 56 gives 55.78, hence 56.
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(ours.at<std::uint8_t>(10, 7 + i), orb::DescriptorBlur::kKernel[std::size_t(i)]);
    });
}

TEST(OrbFiltersDeathTest, RejectsWhatTheyCannotFilter) {
    orb::DescriptorBlur blur;
    cv::Mat out;
    EXPECT_DEATH(blur.blur(cv::Mat(3, 10, CV_8UC1, cv::Scalar(0)), out), "at least 4 x 4");
    orb::BilinearResizer resizer;
    cv::Mat target(4, 4, CV_8UC1);
    EXPECT_DEATH(resizer.resize(cv::Mat(8, 8, CV_16UC1, cv::Scalar(0)), target), "8-bit grey");
}

}  // namespace
}  // namespace slam
