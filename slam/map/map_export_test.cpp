/*
 * Checks the text exports against exact strings and by reading them back. A small hand-built map
 * has coordinates simple enough to work out by hand and serves the golden, sparse and failure
 * tests, while a larger synthetic map checks point order and transforms within a tolerance. The
 * debug export is written to a temporary file and compared as a whole. Fatal errors are tested as
 * process deaths, matched by their message.
 */
#include "slam/map/map_export.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map/synthetic_map.hpp"
#include "util/test_support.hpp"

namespace {

using slam::Map;

// Sets positions only; colours and normals stay empty unless the caller adds them.
std::shared_ptr<util::PointCloud> cloudOf(std::initializer_list<Eigen::Vector3f> points) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = points;
    return cloud;
}

// Key frame 1 at the identity with (1, 2, 3) and no colours; key frame 2 moved
// by (10, 0, 0) with a red point and a normal; key frame 3 without a cloud;
// two map points.
std::unique_ptr<Map> smallMap() {
    auto map = Map::create();
    map->addKeyFrame(1).pointCloud = cloudOf({Eigen::Vector3f(1, 2, 3)});
    slam::KeyFrame &k2 = map->addKeyFrame(2);
    // The pose also turns by 90 degrees about z, so a writer that skipped the rotation would give
    // (11, 0, 0) instead of (10, 1, 0).
    k2.pose = util::SE3(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    k2.pointCloud = cloudOf({Eigen::Vector3f(1, 0, 0)});
    const std::uint8_t red[3] = {255, 0, 0};
    k2.pointCloud->colors.addRgb(red);
    k2.pointCloud->normals = {Eigen::Vector3f(1, 0, 0)};
    map->addKeyFrame(3);
    map->addMapPoint(4).position = Eigen::Vector3d(0.5, -1, 2);
    // One very small and one very large coordinate make the stream's default formatting switch to
    // exponents.
    map->addMapPoint(9).position = Eigen::Vector3d(1e-7, 123456789, 3);
    return map;
}

// The three writers share one signature, so a plain function pointer selects the format. The
// stream is in memory, so a false result fails the test.
std::string written(bool (*writer)(const Map &, bool, std::ostream &), const Map &map, bool sparse) {
    std::ostringstream out;
    EXPECT_TRUE(writer(map, sparse, out));
    return out.str();
}

TEST(MapExport, GoldenDenseFiles) {
    const auto map = smallMap();
    // Key frame 2's point maps to (10, 1, 0); its normal to (0, 1, 0). Key
    // frame 1's cloud lacks the announced colour and normal: zeros.
    EXPECT_EQ(written(slam::writePly, *map, false),
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
              "property float nx\nproperty float ny\nproperty float nz\nend_header\n"
              "1.0000 2.0000 3.0000 0 0 0 0.0000 0.0000 0.0000 \n"
              "10.0000 1.0000 0.0000 255 0 0 0.0000 1.0000 0.0000 \n");
    const std::string pcd = written(slam::writePcd, *map, false);
    // Compares the header only, up to and including "DATA ascii" and its newline, which are 11
    // characters.
    EXPECT_EQ(pcd.substr(0, pcd.find("DATA ascii\n") + 11),
              "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
              "TYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n");
    // The colour is packed into the bits of a float, so it is checked by decoding the file rather
    // than by its decimal text.
    const util_test::ReadBack back = util_test::readPcd(pcd);
    ASSERT_EQ(back.rgb.size(), 2u);
    EXPECT_EQ(back.rgb[1], (std::array<std::uint8_t, 3>{255, 0, 0}));  // bits 0x00ff0000
    EXPECT_NE(pcd.find("\n10.0000 1.0000 0.0000 "), std::string::npos);
    // The last "0.0000 " is the z of the final point; the 7 skips its characters and leaves the
    // packed colour and the newline. Only the length is compared, which pins the number of digits
    // printed.
    const std::string redLine = pcd.substr(pcd.rfind("0.0000 ") + 7);
    EXPECT_EQ(redLine.size(), std::string("2.341805403828463997e-38\n").size()) << redLine;
    // CSV columns follow the first cloud (key frame 1: positions only).
    EXPECT_EQ(written(slam::writeCsv, *map, false), "x,y,z\n1,2,3\n10,1,0\n");
}

TEST(MapExport, SparseFlagAndMapsWithoutClouds) {
    const auto map = smallMap();
    // The count of 2 is the number of map points. It equals the number of cloud points in this
    // map, so the coordinates are what tell the two sets apart.
    const std::string ply = "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                            "property float z\nend_header\n0.5 -1 2\n1e-07 1.23457e+08 3\n";
    EXPECT_EQ(written(slam::writePly, *map, true), ply);
    EXPECT_EQ(written(slam::writeCsv, *map, true), "x,y,z\n0.5,-1,2\n1e-07,1.23457e+08,3\n");
    EXPECT_NE(written(slam::writePcd, *map, true).find("FIELDS x y z\n"), std::string::npos);
    // With every cloud gone, a dense request must fall back to the map points and give the same
    // text as the sparse flag.
    for (slam::KeyFrame &k : map->keyFrames()) k.pointCloud.reset();
    // This cloud is non-null but has size 0, so it tests the size condition separately from the
    // null check.
    map->keyFrame(1).pointCloud = cloudOf({});  // an empty cloud contributes nothing
    EXPECT_EQ(written(slam::writePly, *map, false), ply);
    EXPECT_NE(written(slam::writePcd, *map, false).find("POINTS 2\nDATA ascii\n0.5 -1 2\n"), std::string::npos);
}

TEST(MapExport, DenseExportReadsBackInMapCoordinates) {
    // The checks below expect 1000 cloud points from this map, and each key frame must have a
    // cloud, since the loop dereferences it unchecked.
    const auto map = slam_test::makeSyntheticMap(20, 2, 50, 7);
    const util_test::ReadBack ply = util_test::readPly(written(slam::writePly, *map, false));
    const util_test::ReadBack pcd = util_test::readPcd(written(slam::writePcd, *map, false));
    ASSERT_EQ(ply.headerCount, 1000u);
    ASSERT_EQ(ply.positions.size(), 1000u);
    ASSERT_EQ(pcd.positions.size(), 1000u);
    EXPECT_TRUE(ply.colors && ply.normals && pcd.colors);
    // Runs on across key frames while `p` restarts in each, so the comparison also pins the order
    // of key frames and of points within them.
    std::size_t i = 0;
    for (const slam::KeyFrame &k : map->keyFrames()) {
        for (std::size_t p = 0; p < k.pointCloud->size(); ++p, ++i) {
            const Eigen::Vector3f expected = (k.pose * k.pointCloud->positions[p].cast<double>()).cast<float>();
            // Four printed decimals round each axis by up to 0.00005, about 0.00009 in length over
            // three axes; the limit leaves room for float error as well.
            EXPECT_LT((ply.positions[i] - expected).norm(), 2e-4f);
            EXPECT_LT((pcd.positions[i] - expected).norm(), 2e-4f);
            if (k.pointCloud->hasColors()) {
                std::uint8_t rgb[3];
                k.pointCloud->colors.getRgb(rgb, p);
                EXPECT_EQ(ply.rgb[i], (std::array<std::uint8_t, 3>{rgb[0], rgb[1], rgb[2]}));
                EXPECT_EQ(pcd.rgb[i], ply.rgb[i]);
                // Normals are only rotated; adding the pose's translation would spoil their
                // direction.
                const Eigen::Vector3f n = k.pose.rotationMatrix().cast<float>() * k.pointCloud->normals[p];
                EXPECT_LT((ply.normals3[i] - n).norm(), 2e-4f);
            } else {
                // Other clouds in the map do have colours, so the column exists and this cloud's
                // points must fill it with zeros.
                EXPECT_EQ(ply.rgb[i], (std::array<std::uint8_t, 3>{0, 0, 0}));
            }
        }
    }
}

TEST(MapExport, DebugMapLines) {
    auto map = Map::create();
    map->addKeyFrame(1).time = 0.5;
    slam::KeyFrame &k2 = map->addKeyFrame(2);
    k2.time = 1.25;
    k2.pose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());
    // Added with target 1 before target 0, while the expected text lists 0 first: the output
    // follows the target id, not the order of insertion. No key frame 0 exists, and the id is
    // still written as stored.
    map->addLoopClosureLink(2, 1).weight = 1.0;
    map->addLoopClosureLink(2, 0).weight = 0.0;
    // The output frame is the IMU frame shifted by (0, 0, 1); the camera the IMU frame.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // The inverse shifts by -1 along z, so key frame 1 moves from z 0 to -1 and key frame 2 from 3
    // to 2.
    imuToOutput(2, 3) = 1.0;
    const std::string path = ::testing::TempDir() + "/debug_map.jsonl";
    slam::writeDebugMapJson(*map, imuToOutput, Eigen::Matrix4d::Identity(), path);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Keys come out in alphabetical order, not in the order the writer assigns them. Key frame 1
    // has no links, so both link keys are absent from its line.
    EXPECT_EQ(text,
              "{\"id\":1,\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
              "\"position\":{\"x\":0.0,\"y\":0.0,\"z\":-1.0},\"time\":0.5}\n"
              "{\"id\":2,\"loopClosureIds\":[0,1],\"loopClosureLinkColors\":[\"#ff0000\",\"#00ff00\"],"
              "\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
              "\"position\":{\"x\":1.0,\"y\":2.0,\"z\":2.0},\"time\":1.25}\n");
    // The colour of a link of weight 0.5, where both channels truncate to 127.
    EXPECT_EQ(slam::colorToHex(127, 127, 0), "#7f7f00");
}

TEST(MapExportDeathTest, TextMapFailures) {
    const auto map = smallMap();
    // 3 is one past the last format selector. The directory is writable, so only the format can
    // end the process here.
    EXPECT_DEATH(slam::writeTextMap(*map, ::testing::TempDir() + "/x.ply", 3, false), "Lumorix ERROR: Unkown text format!");
    // Format 2 is PLY, so the format check passes and the failure comes from opening the file. The
    // system's reason that follows is left out of the match, as its wording depends on the
    // platform.
    EXPECT_DEATH(slam::writeTextMap(*map, "/nonexistent-dir/x.ply", 2, false),
                 "Lumorix ERROR: failed to open /nonexistent-dir/x.ply for writing");
}

}  // namespace
