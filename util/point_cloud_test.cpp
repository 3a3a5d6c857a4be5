/*
 * Exercises the colour array and the point cloud in memory, without files. The colour tests follow
 * the kind from unset to gray or RGB and back through clear(), and check the bytes stored and read
 * on the way. The cloud test compares the centroid with means worked out by hand.
 */
#include "util/point_cloud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

TEST(ColorArray, GrayKindReplicates) {
    util::ColorArray colors;
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.size(), 0u);
    EXPECT_EQ(colors.channels(), 0);
    colors.addGray(7);
    EXPECT_EQ(colors.channels(), 1);
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_FALSE(colors.empty());
    uint8_t rgb[3] = {0, 0, 0};
    // Compares pointers: the call must hand back the caller's own buffer.
    EXPECT_EQ(colors.getRgb(rgb, 0), rgb);
    EXPECT_EQ(rgb[0], 7);
    EXPECT_EQ(rgb[1], 7);
    EXPECT_EQ(rgb[2], 7);
    EXPECT_TRUE(colors.getRgbFloat(0).isApprox(Eigen::Vector3f::Constant(7 / 255.0f)));
}

TEST(ColorArray, FloatComponentsAreTruncatedAndClamped) {
    util::ColorArray colors;
    const float a[3] = {1.2f, -0.1f, 0.5f};
    const float b[3] = {std::numeric_limits<float>::quiet_NaN(), 200.0f, -std::numeric_limits<float>::infinity()};
    colors.addRgbFloat(a);
    colors.addRgbFloat(b);
    EXPECT_EQ(colors.channels(), 3);
    // 1.2 * 255 = 306 is clamped to 255, and 0.5 * 255 = 127.5 is cut to 127, not rounded to 128.
    // NaN and minus infinity both end at 0.
    EXPECT_EQ(colors.bytes(), (std::vector<uint8_t>{255, 0, 127, 0, 255, 0}));
}

TEST(ColorArray, RgbReadBackAndKindReset) {
    util::ColorArray colors;
    colors.addGray(1);
    colors.clear();
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.channels(), 0);
    const uint8_t rgb[3] = {255, 0, 51};
    colors.addRgb(rgb);
    EXPECT_EQ(colors.channels(), 3);
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_TRUE(colors.getRgbFloat(0).isApprox(Eigen::Vector3f(1.0f, 0.0f, 0.2f)));
    // One colour is stored, so index 1 is the first one out of range.
    EXPECT_THROW(colors.getRgbFloat(1), std::out_of_range);
    uint8_t out[3];
    EXPECT_THROW(colors.getRgb(out, 1), std::out_of_range);

    // Without a kind nothing is read and nothing throws.
    util::ColorArray unset;
    uint8_t untouched[3] = {9, 9, 9};
    unset.getRgb(untouched, 5);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(unset.getRgbFloat(5), Eigen::Vector3f::Zero());

    // Copies carry kind and bytes.
    util::ColorArray copy;
    // The target starts as gray, so the assignment has to replace an existing kind as well as the
    // bytes.
    copy.addGray(3);
    copy = colors;
    EXPECT_EQ(copy.channels(), 3);
    EXPECT_EQ(copy.bytes(), colors.bytes());
}

TEST(PointCloud, CentroidAndFields) {
    auto cloud = std::make_shared<util::PointCloud>();
    EXPECT_EQ(cloud->centroid, Eigen::Vector3f::Zero());
    // An empty cloud must give zero, not the NaN of 0 / 0.
    cloud->updateCentroid();
    EXPECT_EQ(cloud->centroid, Eigen::Vector3f::Zero());
    EXPECT_FALSE(cloud->hasNormals());
    EXPECT_FALSE(cloud->hasColors());

    // Far from the origin, where a float sum would lose the small offsets.
    for (int i = 0; i < 100000; ++i)
        cloud->positions.emplace_back(1000.0f + float(i % 3), -500.0f, 0.25f * float(i % 2));
    cloud->updateCentroid();
    // The offsets 0, 1, 2 repeat 33333 times and one 0 is left over, so they add up to 99999 and
    // average 0.99999. In z half the points have 0.25, giving 0.125.
    EXPECT_NEAR(cloud->centroid.x(), 1000.0f + 0.99999f, 1e-3);
    EXPECT_EQ(cloud->centroid.y(), -500.0f);
    EXPECT_NEAR(cloud->centroid.z(), 0.125f, 1e-6);
    EXPECT_EQ(cloud->size(), 100000u);

    util::PointCloud copy;
    copy = *cloud;
    EXPECT_EQ(copy.centroid, cloud->centroid);
    EXPECT_EQ(copy.size(), cloud->size());
}

}  // namespace
