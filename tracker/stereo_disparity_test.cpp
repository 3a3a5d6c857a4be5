#include "tracker/stereo_disparity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "testing/world.hpp"

namespace tracker {
namespace {

/// Q of a rectified pair: principal point (cx, cy), focal length f, baseline b.
Eigen::Matrix4d reprojection(double cx, double cy, double f, double b) {
    Eigen::Matrix4d Q = Eigen::Matrix4d::Zero();
    Q(0, 0) = 1;
    Q(0, 3) = -cx;
    Q(1, 1) = 1;
    Q(1, 3) = -cy;
    Q(2, 3) = f;
    Q(3, 2) = 1.0 / b;
    return Q;
}

std::shared_ptr<util::Bitmap> disparityOf(std::int16_t value, int width = 8, int height = 4) {
    std::shared_ptr<util::Bitmap> d = util::Bitmap::create(width, height, 1, util::Bitmap::INT16);
    d->getMat().setTo(value);
    return d;
}

std::uint32_t wordAt(const util::Bitmap &canvas, int x, int y) {
    const std::uint8_t *p = canvas.getMat().ptr<std::uint8_t>(y) + 4 * x;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

TEST(StereoDisparity, SearchesATenthOfTheWidthInStepsOf32) {
    // The matcher refuses a disparity count that is not a multiple of 16, and
    // searching it takes the count columns at the left: both show in compute.
    for (const auto &[width, expected] : {std::pair<int, int>(640, 64), {321, 64}, {320, 32}, {752, 96}}) {
        SCOPED_TRACE(width);
        auto stereo = StereoDisparity::build(width, 40, reprojection(width / 2, 20, 500, 0.1));
        auto left = util::Bitmap::createZeroed(width, 40, 1, util::Bitmap::UINT8);
        cv::randu(left->getMat(), 0, 255);
        const std::shared_ptr<util::Bitmap> d = stereo->compute(*left, *left);
        ASSERT_EQ(d->getWidth(), width);
        // Columns left of the search range have no match (OpenCV marks them
        // with the minimum disparity - 1, scaled by 16).
        const std::int16_t *row = d->getMat().ptr<std::int16_t>(20);
        EXPECT_LT(row[expected - 1], 16);
        EXPECT_LT(row[expected - 2], 16);
    }
}

TEST(StereoDisparity, PointsAndDistancesFollowQ) {
    auto stereo = StereoDisparity::build(8, 4, reprojection(4, 2, 500, 0.1));
    const auto d = disparityOf(25 * 16);
    Eigen::Vector3f p;
    // Truncation toward zero: (-0.5, 1) reads column 0.
    const float r = stereo->pointAt(*d, Eigen::Vector2f(-0.5f, 1.0f), p);
    EXPECT_NEAR(p.z(), 2.0f, 1e-5f);
    EXPECT_NEAR(p.x(), -4 * 2.0f / 500, 1e-6f);
    EXPECT_NEAR(r, p.squaredNorm(), 1e-5f);
    // (3.9, 2.7) reads pixel (3, 2): x = (3 - 4) z / f, y = 0.
    EXPECT_NEAR(stereo->distanceAt(*d, Eigen::Vector2f(3.9f, 2.7f)), std::hypot(2.0f / 500, 2.0f), 1e-5f);

    // Outside the image and without a valid disparity: exactly -1, point untouched.
    const Eigen::Vector3f untouched(7, 7, 7);
    struct Case {
        const char *name;
        std::int16_t stored;
        Eigen::Vector2f pixel;
    };
    for (const Case &c : {Case{"x = -1", 400, {-1.0f, 1.0f}}, Case{"y = -1", 400, {1.0f, -1.0f}},
                          Case{"x = width", 400, {8.0f, 1.0f}}, Case{"y = height", 400, {1.0f, 4.0f}},
                          Case{"NaN", 400, {NAN, 1.0f}}, Case{"huge", 400, {1e30f, 1.0f}},
                          Case{"below one pixel", 15, {1.0f, 1.0f}}, Case{"no match", -16, {1.0f, 1.0f}},
                          Case{"zero", 0, {1.0f, 1.0f}}}) {
        SCOPED_TRACE(c.name);
        p = untouched;
        const auto bitmap = disparityOf(c.stored);
        EXPECT_EQ(stereo->pointAt(*bitmap, c.pixel, p), -1.0f);
        EXPECT_EQ(p, untouched);
        EXPECT_EQ(stereo->distanceAt(*bitmap, c.pixel), -1.0f);
    }
}

TEST(StereoDisparity, UnusablePointsAndSmallerMapsGiveNoPoint) {
    // The all-zero Q of a camera without a stereo partner divides by zero.
    auto mono = StereoDisparity::build(8, 4, Eigen::Matrix4d::Zero());
    const auto d = disparityOf(400);
    Eigen::Vector3f p;
    EXPECT_EQ(mono->pointAt(*d, Eigen::Vector2f(1, 1), p), -1.0f);
    EXPECT_EQ(mono->distanceAt(*d, Eigen::Vector2f(1, 1)), -1.0f);
    // A disparity map smaller than the configured size is not read past its end.
    auto stereo = StereoDisparity::build(8, 4, reprojection(4, 2, 500, 0.1));
    const auto small = disparityOf(400, 4, 2);
    EXPECT_GT(stereo->pointAt(*small, Eigen::Vector2f(3, 1), p), 0.0f);
    EXPECT_EQ(stereo->pointAt(*small, Eigen::Vector2f(4, 1), p), -1.0f);
    EXPECT_EQ(stereo->pointAt(*small, Eigen::Vector2f(1, 2), p), -1.0f);
}

TEST(StereoDisparity, ViewsColourDisparitiesAndDepths) {
    // Width 320: 32 disparities, so the red channel saturates at 32 / 3.
    auto stereo = StereoDisparity::build(320, 1, reprojection(160, 0, 500, 0.1));
    auto d = util::Bitmap::createZeroed(320, 1, 1, util::Bitmap::INT16);
    std::int16_t *row = d->getMat().ptr<std::int16_t>(0);
    row[0] = 15;       // below one pixel
    row[1] = -16;      // no match
    row[2] = 32 * 16;  // the full range: every channel saturates
    row[3] = 4 * 16;   // d = 4: v = 1020, channels 1020 / e with e = 32 / 3
    row[4] = 0;
    auto canvas = stereo->createBitmap();
    stereo->visualize(*d, *canvas);
    EXPECT_EQ(wordAt(*canvas, 0, 0), 0xffff0000u);
    EXPECT_EQ(wordAt(*canvas, 1, 0), 0xffaaaaaau);
    EXPECT_EQ(wordAt(*canvas, 2, 0), 0xffffffffu);
    const float e = float(32.0 / 3.0);
    const std::uint32_t c2 = std::uint32_t(1020.0f / e), c1 = std::uint32_t(1020.0f / float(2.0 * 32.0 / 3.0)),
                        c0 = std::uint32_t(1020.0f / float(3.0 * 32.0 / 3.0));
    EXPECT_EQ(wordAt(*canvas, 3, 0), 0xff000000u | c2 << 16 | c1 << 8 | c0);
    EXPECT_EQ(wordAt(*canvas, 4, 0), 0xffaaaaaau);

    // Depth view: z = f b / d = 50 / d.
    row[0] = 100 * 16;  // z = 0.5: below 1
    row[1] = 5 * 16;    // z = 10
    row[2] = 1 * 16;    // z = 50: saturates
    row[3] = -16;       // negative depth
    stereo->visualizeDepth(*d, *canvas);
    EXPECT_EQ(wordAt(*canvas, 0, 0), 0xffff0000u);
    const float v = 10.0f * 255.0f;
    EXPECT_EQ(wordAt(*canvas, 1, 0), 0xff000000u | std::uint32_t(v / 13.333333f) << 16 |
                                         std::uint32_t(v / 26.666666f) << 8 | std::uint32_t(v / 40.0f));
    EXPECT_EQ(wordAt(*canvas, 2, 0), 0xffffffffu);
    EXPECT_EQ(wordAt(*canvas, 3, 0), 0xffaaaaaau);
    EXPECT_EQ(wordAt(*canvas, 4, 0), 0xffffffffu);  // d = 0: infinitely far
}

TEST(StereoDisparity, MeasuresAFrontoParallelPlaneAtTwoMetres) {
    const int width = 640, height = 480;
    const double f = 500, baseline = 0.1, distance = 2.0;
    const auto intrinsics = synthetic::pinholeIntrinsics(width, height, f);
    auto camera = synthetic::makeCamera(intrinsics, width, height);
    const synthetic::Scene scene = synthetic::Scene::plane({distance, 0, 0}, {-1, 0, 0}, 6, 5, 0.005, 3);
    const util::SE3 leftPose = synthetic::lookAt({0, 0, 0}, {1, 0, 0});
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(0, 3) = baseline;
    const util::SE3 rightPose = util::SE3::fromMatrix(leftPose.matrix() * shift);
    synthetic::Renderer renderer(scene, camera);
    synthetic::RenderOptions options;
    options.range = true;
    synthetic::RenderResult leftRender;
    renderer.render(leftPose, options, leftRender);
    const auto left = synthetic::toBitmap(leftRender.image);
    const auto right = synthetic::toBitmap(renderer.renderGrey(rightPose));

    auto stereo = StereoDisparity::build(
        width, height, reprojection(intrinsics.principalPointX, intrinsics.principalPointY, f, baseline));
    const std::shared_ptr<util::Bitmap> disparity = stereo->compute(*left, *right);
    // Where the block matcher is defined: right of the searched disparities
    // plus half a block, half a block from the other borders.
    const int numDisparities = 64, halfBlock = 10;
    int defined = 0, good = 0, invalid = 0;
    for (int y = halfBlock; y < height - halfBlock; ++y) {
        for (int x = numDisparities + halfBlock; x < width - halfBlock; ++x) {
            ++defined;
            const float measured = stereo->distanceAt(*disparity, Eigen::Vector2f(x, y));
            const double truth = leftRender.range.at<double>(y, x);
            if (measured > 0 && std::abs(measured - truth) <= 0.02 * truth) ++good;
            else if (measured <= 0) ++invalid;
        }
    }
    // Texels of 5 mm (1.25 pixels at 2 m): the texture's flat shapes stay
    // smaller than the matching block. Pixels the matcher leaves without a
    // disparity count as misses.
    EXPECT_GE(good, 0.9 * defined) << good << " of " << defined << ", " << invalid << " without disparity";
    RecordProperty("withinTwoPercent", std::to_string(double(good) / defined));
}

TEST(StereoDisparity, ReusesReleasedDisparityMaps) {
    auto stereo = StereoDisparity::build(64, 32, reprojection(32, 16, 100, 0.1));
    auto image = util::Bitmap::createZeroed(64, 32, 1, util::Bitmap::UINT8);
    cv::randu(image->getMat(), 0, 255);
    const std::uint8_t *first;
    {
        const auto d = stereo->compute(*image, *image);
        first = d->getMat().data;
        // A held map is never handed out again.
        EXPECT_NE(stereo->compute(*image, *image)->getMat().data, first);
    }
    // Released ones come back in rotation, their buffers kept.
    std::vector<const std::uint8_t *> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(stereo->compute(*image, *image)->getMat().data);
    EXPECT_NE(std::find(seen.begin(), seen.end(), first), seen.end());
}

}  // namespace
}  // namespace tracker
