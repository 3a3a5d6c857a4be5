/*
 * Checks the pyramid purely through its public interface: each test creates one, and those that
 * need pixels build it from seeded noise, then compare levels with sizes worked out by hand or
 * with cv::resize. Reading levels before a build is fine for sizes, types and buffer addresses,
 * but pixel comparisons need the build first. ASSERT guards a size or count that later accesses
 * depend on, while EXPECT lets the remaining checks run.
 */
#include "parameters/parameters.hpp"
#include "slam/features/image_pyramid.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace slam {
namespace {

// The standard fixes the output sequence of std::mt19937, so a seed gives the same image on every
// platform as long as the pixels are drawn in this row-by-row order.
cv::Mat noiseImage(int width, int height, unsigned seed) {
    cv::Mat image(height, width, CV_8UC1);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.at<std::uint8_t>(y, x) = std::uint8_t(rng() & 0xff);
    return image;
}

bool identical(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first because cv::norm throws on mismatched matrices. NORM_INF is
    // the largest absolute difference, so a single differing pixel makes it non-zero.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(ImagePyramid, LevelSizesForTheDefaults) {
    const odometry::SlamParameters parameters;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(640, 480, parameters);
    // Sizes derive from the creation size, not from the rounded level before. With a ratio of 1.2,
    // level 4 is 640 / 2.0736 = 308.6, so 309, whereas dividing level 3's 370 again would give
    // 308.
    const cv::Size expected[] = {{640, 480}, {533, 400}, {444, 333}, {370, 278},
                                 {309, 231}, {257, 193}, {214, 161}, {179, 134}};
    ASSERT_EQ(pyramid->levelCount(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(pyramid->level(i).size(), expected[i]) << "level " << i;
        EXPECT_EQ(pyramid->level(i).type(), CV_8UC1);
    }
}

TEST(ImagePyramid, EachLevelIsTheBilinearResizeOfThePreviousOne) {
    const odometry::SlamParameters parameters;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(640, 480, parameters);
    const cv::Mat image = noiseImage(640, 480, 5);
    std::vector<const std::uint8_t *> buffers;
    // The addresses are taken before the first build, so the later comparison also proves that the
    // first build did not reallocate.
    for (std::size_t i = 0; i < pyramid->levelCount(); ++i) buffers.push_back(pyramid->level(i).data);
    for (int round = 0; round < 2; ++round) {
        // The second round inverts the image. No byte equals its own inverse, so level 0 content
        // left over from the first round cannot pass.
        pyramid->build(round == 0 ? image : 255 - image);
        const cv::Mat source = round == 0 ? image : cv::Mat(255 - image);
        EXPECT_TRUE(identical(pyramid->level(0), source));
        // In the first round `source` shares its buffer with `image`, so a level 0 that only
        // referred to the input would fail here.
        EXPECT_NE(pyramid->level(0).data, source.data) << "level 0 is a copy";
        for (std::size_t i = 1; i < pyramid->levelCount(); ++i) {
            cv::Mat expected;
            // The reference starts from the pyramid's own previous level, which tests each resize
            // step separately.
            cv::resize(pyramid->level(i - 1), expected, pyramid->level(i).size(), 0, 0, cv::INTER_LINEAR);
            EXPECT_TRUE(identical(pyramid->level(i), expected)) << "level " << i;
            EXPECT_EQ(pyramid->level(i).data, buffers[i]) << "level buffers are reused";
        }
    }
}

TEST(ImagePyramid, SmallerImageKeepsTheCoarserLevelSizes) {
    const odometry::SlamParameters parameters;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(640, 480, parameters);
    const cv::Mat image = noiseImage(320, 240, 9);
    pyramid->build(image);
    EXPECT_EQ(pyramid->level(0).size(), cv::Size(320, 240));
    // Level 1 is now larger than level 0, so this step enlarges the image.
    EXPECT_EQ(pyramid->level(1).size(), cv::Size(533, 400));
    cv::Mat upsampled;
    cv::resize(image, upsampled, cv::Size(533, 400), 0, 0, cv::INTER_LINEAR);
    EXPECT_TRUE(identical(pyramid->level(1), upsampled));
    // The display image keeps level 0's size; the larger level is cut to fit.
    const cv::Mat shown = pyramid->levelImage();
    EXPECT_EQ(shown.size(), cv::Size(320, 240));
}

TEST(ImagePyramid, LevelImageNestsTheLevelsInTheTopLeftCorner) {
    odometry::SlamParameters parameters;
    parameters.orbLevelCount = 3;
    // Halving gives levels of 64 x 48, 32 x 24 and 16 x 12.
    parameters.orbScaleFactor = 2.0f;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(64, 48, parameters);
    pyramid->build(noiseImage(64, 48, 3));
    const cv::Mat shown = pyramid->levelImage();
    ASSERT_EQ(shown.size(), cv::Size(64, 48));
    EXPECT_TRUE(identical(shown(cv::Rect(0, 0, 16, 12)), pyramid->level(2)));
    // Level 1 shows where level 2 does not cover it, level 0 elsewhere.
    EXPECT_EQ(shown.at<std::uint8_t>(20, 30), pyramid->level(1).at<std::uint8_t>(20, 30));
    // Row 12, column 16 lies diagonally just outside level 2's 16 x 12 corner, which catches a
    // copy that is one pixel too large.
    EXPECT_EQ(shown.at<std::uint8_t>(12, 16), pyramid->level(1).at<std::uint8_t>(12, 16));
    EXPECT_EQ(shown.at<std::uint8_t>(40, 50), pyramid->level(0).at<std::uint8_t>(40, 50));
    EXPECT_NE(shown.data, pyramid->level(0).data);

    parameters.orbLevelCount = 1;
    std::unique_ptr<ImagePyramid> single = ImagePyramid::create(64, 48, parameters);
    const cv::Mat image = noiseImage(64, 48, 4);
    single->build(image);
    ASSERT_EQ(single->levelCount(), 1u);
    EXPECT_TRUE(identical(single->level(0), image));
    EXPECT_TRUE(identical(single->levelImage(), image));
}

TEST(ImagePyramid, OutOfRangeAccessThrows) {
    const odometry::SlamParameters defaults;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(64, 48, defaults);
    try {
        // The level count is the first index past the end. A try block is used instead of
        // EXPECT_THROW because the message is checked too.
        pyramid->level(pyramid->levelCount());
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    odometry::SlamParameters none;
    none.orbLevelCount = 0;
    std::unique_ptr<ImagePyramid> empty = ImagePyramid::create(64, 48, none);
    EXPECT_EQ(empty->levelCount(), 0u);
    const cv::Mat image = noiseImage(64, 48, 1);
    for (const auto &call : std::vector<std::function<void()>>{[&] { empty->build(image); },
                                                              [&] { empty->levelImage(); },
                                                              [&] { empty->level(0); }}) {
        try {
            call();
            // ADD_FAILURE does not return from the test, so the remaining calls are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

}  // namespace
}  // namespace slam
