/*
 * Ties each model name to its code and checks that near misses end the process.
 */
#include "util/lidar_sample.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LidarModel, NamesAndCodes) {
    // Literal numbers, not enumerators, so renumbering the enum fails here.
    EXPECT_EQ(util::parseLidarModel("Livox MID-70"), 0);
    EXPECT_EQ(util::parseLidarModel("Ouster OS0-64"), 1);
    EXPECT_EQ(util::parseLidarModel("Hesai PandarXT-32"), 2);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1"), 3);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1 XYZIRT"), 4);
}

TEST(LidarModelDeathTest, UnknownNamesAreFatal) {
    EXPECT_DEATH(util::parseLidarModel("livox MID-70"), "Lumorix ERROR: Unknown lidar model `livox MID-70`\\.");
    // The trailing space alone makes the name unknown.
    EXPECT_DEATH(util::parseLidarModel("RoboSense M1 "), "Unknown lidar model `RoboSense M1 `\\.");
    EXPECT_DEATH(util::parseLidarModel(""), "Unknown lidar model ``\\.");
}

}  // namespace
