/*
 * Checks the PLY and PCD writers from two sides. Small hand-made clouds are compared with the
 * exact text, which fixes spacing, header order and number format. A larger random cloud is
 * written with and without a rigid transform, read back by the helpers of the test support header
 * and compared with values computed here. The remaining tests cover gray colours, columns
 * announced but lacking in a cloud, and the choice of format and the failures when writing to a
 * path.
 */
#include "util/point_cloud_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "util/test_support.hpp"

namespace {

using util_test::ReadBack;
using util_test::readPcd;
using util_test::readPly;

// Builds n points from a seeded generator, x and y within 50 of zero and z within 0.5. Normals
// have unit length. With colours and at least two points, the first two colours are replaced by
// black and white.
util::PointCloud randomCloud(std::size_t n, bool colors, bool normals, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    util::PointCloud cloud;
    for (std::size_t i = 0; i < n; ++i) {
        // Components drawn last to first, in a fixed order, so that every compiler makes the same cloud.
        const float z = u(rng) * 0.01f, y = u(rng);
        // Only one draw stands among the arguments, because the order in which function arguments
        // are evaluated is not fixed.
        cloud.positions.emplace_back(u(rng), y, z);
        if (normals) {
            const float nz = u(rng), ny = u(rng), nx = u(rng);
            cloud.normals.push_back(Eigen::Vector3f(nx, ny, nz).normalized());
        }
        if (colors) {
            // Initialisers in braces are evaluated left to right, so these three draws keep their
            // order: red, green, blue.
            const std::uint8_t c[3] = {std::uint8_t(byte(rng)), std::uint8_t(byte(rng)), std::uint8_t(byte(rng))};
            cloud.colors.addRgb(c);
        }
    }
    // The extremes of the packed colour: all zero (a zero float) and all ones.
    if (colors && n >= 2) {
        const std::uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
        // ColorArray can only append, so changing the first two colours means building a new array
        // and copying the rest from index 2 on.
        util::ColorArray c;
        c.addRgb(black);
        c.addRgb(white);
        for (std::size_t i = 2; i < n; ++i) {
            std::uint8_t rgb[3];
            // getRgb returns the buffer it was given, which lets the read feed the add directly.
            c.addRgb(cloud.colors.getRgb(rgb, i));
        }
        cloud.colors = c;
    }
    return cloud;
}

TEST(PointCloudFile, HeadersAndLinesByteForByte) {
    util::PointCloud cloud;
    // 1e-5 lies below the fourth decimal and must come out as 0.0000, not in exponent form.
    cloud.positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(-0.5f, 0.25f, 1e-5f)};
    cloud.normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 0, 0)};
    const std::uint8_t red[3] = {255, 0, 0}, mix[3] = {1, 2, 3};
    cloud.colors.addRgb(red);
    cloud.colors.addRgb(mix);

    std::ostringstream ply;
    ASSERT_TRUE(util::writePly(ply, cloud));
    EXPECT_EQ(ply.str(),
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
              "property float nx\nproperty float ny\nproperty float nz\nend_header\n"
              "1.0000 2.0000 3.0000 255 0 0 0.0000 0.0000 1.0000 \n"
              "-0.5000 0.2500 0.0000 1 2 3 1.0000 0.0000 0.0000 \n");

    // 0x00FF0000 and 0x00010203 as float32, in scientific notation with 18 decimals.
    std::ostringstream pcd;
    ASSERT_TRUE(util::writePcd(pcd, cloud));
    // The two colours cover both sorts of float: 0x00FF0000 is a normal number, while 0x00010203
    // is subnormal, 66051 times the smallest float.
    EXPECT_EQ(pcd.str(),
              "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
              "TYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n"
              "1.0000 2.0000 3.0000 2.341805152028775895e-38\n"
              "-0.5000 0.2500 0.0000 9.255716486711849235e-41\n");

    // Without colours or normals.
    util::PointCloud plain;
    // With positions alone the colour and normal properties must vanish from the headers as well
    // as from the lines.
    plain.positions = {Eigen::Vector3f(1, 2, 3)};
    std::ostringstream ply2, pcd2;
    ASSERT_TRUE(util::writePly(ply2, plain));
    ASSERT_TRUE(util::writePcd(pcd2, plain));
    EXPECT_EQ(ply2.str(),
              "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
              "end_header\n1.0000 2.0000 3.0000 \n");
    EXPECT_EQ(pcd2.str(),
              "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
              "COUNT 1 1 1\nWIDTH 1\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1\nDATA ascii\n1.0000 2.0000 3.0000\n");
}

TEST(PointCloudFile, RoundTripThroughOwnReader) {
    const util::PointCloud cloud = randomCloud(500, true, true, 7);
    // A map key frame's pose: positions in double precision, normals rotated.
    const util::SE3 pose(Eigen::Vector3d(10.0, -3.0, 0.5),
                         Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())));
    // The cast gives both list elements the same pointer type; a bare nullptr would keep the
    // list's type from being deduced.
    for (const util::SE3 *transform : {static_cast<const util::SE3 *>(nullptr), &pose}) {
        std::ostringstream ply, pcd;
        ASSERT_TRUE(util::writePly(ply, cloud, transform));
        ASSERT_TRUE(util::writePcd(pcd, cloud, transform));
        const ReadBack a = readPly(ply.str());
        const ReadBack b = readPcd(pcd.str());
        for (const ReadBack *r : {&a, &b}) {
            EXPECT_EQ(r->headerCount, cloud.size());
            // These size checks must stop the test, since the loop below indexes the arrays by the
            // cloud's size.
            ASSERT_EQ(r->positions.size(), cloud.size());
            ASSERT_EQ(r->rgb.size(), cloud.size());
        }
        EXPECT_TRUE(a.normals);
        ASSERT_EQ(a.normals3.size(), cloud.size());
        EXPECT_FALSE(pcd.str().find("nx") != std::string::npos) << "PCD files carry no normals";
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            // The expected position comes from the transform's own operator, not from the writer's
            // separate rotation and translation, so the two ways check each other.
            const Eigen::Vector3d p =
                transform ? Eigen::Vector3d(*transform * cloud.positions[i].cast<double>())
                          : Eigen::Vector3d(cloud.positions[i].cast<double>());
            const Eigen::Vector3d n = transform ? Eigen::Vector3d(transform->rotationMatrix() *
                                                                  cloud.normals[i].cast<double>())
                                                : Eigen::Vector3d(cloud.normals[i].cast<double>());
            // Four decimals round by at most 5e-5; the other 1e-5 leaves room for single-precision
            // steps such as the writer's rotation of normals.
            EXPECT_LT((a.positions[i].cast<double>() - p).cwiseAbs().maxCoeff(), 6e-5) << i;
            EXPECT_LT((b.positions[i].cast<double>() - p).cwiseAbs().maxCoeff(), 6e-5) << i;
            EXPECT_LT((a.normals3[i].cast<double>() - n).cwiseAbs().maxCoeff(), 6e-5) << i;
            std::uint8_t rgb[3];
            cloud.colors.getRgb(rgb, i);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(a.rgb[i][std::size_t(c)], rgb[c]) << i;
                // Exact equality shows that the packed float survives its trip through decimal
                // text. Any red below 128 gives a subnormal or zero float, so the random colours
                // test that range too.
                EXPECT_EQ(b.rgb[i][std::size_t(c)], rgb[c]) << i;
            }
        }
    }
}

TEST(PointCloudFile, GrayColoursAndMissingFieldsWriteZeros) {
    util::PointCloud gray;
    gray.positions = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1)};
    gray.colors.addGray(9);
    gray.colors.addGray(200);
    std::ostringstream ply;
    ASSERT_TRUE(util::writePly(ply, gray));
    const ReadBack r = readPly(ply.str());
    ASSERT_EQ(r.rgb.size(), 2u);
    // The one gray byte must appear in all three columns.
    EXPECT_EQ(r.rgb[1], (std::array<std::uint8_t, 3>{200, 200, 200}));

    // A second cloud of a multi-cloud file lacking what the header announced.
    util::PointCloud bare;
    bare.positions = {Eigen::Vector3f(4, 5, 6)};
    std::ostringstream out;
    // The header announces the total over both clouds, 2 + 1 = 3. The gray cloud has no normals
    // and the bare one neither colours nor normals, yet the flags passed below stay those of the
    // header, so every line has nine values.
    util::writePlyHeader(out, 3, true, true);
    ASSERT_TRUE(util::writePlyPoints(out, gray, true, true));
    ASSERT_TRUE(util::writePlyPoints(out, bare, true, true));
    EXPECT_NE(out.str().find("4.0000 5.0000 6.0000 0 0 0 0.0000 0.0000 0.0000 \n"), std::string::npos);
    EXPECT_EQ(readPly(out.str()).positions.size(), 3u);
}

// Gives the tests that touch the disk their own fixture with the `root` folder; the others work on
// string streams.
class PointCloudFileDir : public util_test::TempDirTest {};

TEST_F(PointCloudFileDir, FormatBySuffix) {
    const util::PointCloud cloud = randomCloud(10, true, false, 3);
    ASSERT_TRUE(util::writePointCloudFile(root + "/a.ply", cloud));
    // The upper-case suffix shows that letter case does not matter when the format is chosen.
    ASSERT_TRUE(util::writePointCloudFile(root + "/b.PCD", cloud));
    auto read = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // rfind with position 0 can match only at the start, so this tests a prefix without searching
    // the whole text.
    EXPECT_EQ(read(root + "/a.ply").rfind("ply\n", 0), 0u);
    EXPECT_EQ(read(root + "/b.PCD").rfind("# .PCD v.7", 0), 0u);
    EXPECT_EQ(readPcd(read(root + "/b.PCD")).positions.size(), 10u);
    // Capturing starts after the successful writes, so the text holds just the two failures: a
    // suffix that is refused, and a folder that does not exist. Each message must name its path.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(util::writePointCloudFile(root + "/c.csv", cloud));
    EXPECT_FALSE(util::writePointCloudFile(root + "/missing/d.ply", cloud));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("c.csv"), std::string::npos);
    EXPECT_NE(err.find("missing/d.ply"), std::string::npos);
}

}  // namespace
