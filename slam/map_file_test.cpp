/*
 * Checks the binary map format from both sides: the exact bytes written, and what the reader makes
 * of intact, patched and cut input. Typically a test turns a map into a string with save, inspects
 * or patches it at byte offsets, and hands it to load with a fresh map. The offsets are summed by
 * hand from the record sizes of HandBuiltMap, so changing that map or the format moves them in
 * several tests at once. Synthetic maps cover repeated round trips, the choice of format by file
 * ending, and random mutations read in child processes.
 */
#include "parameters/parameters.hpp"
#include "slam/map_file.hpp"
#include "util/sanitizers.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map.hpp"
#include "slam/synthetic_map.hpp"
#include "slam/test_support.hpp"

namespace {

using slam::Map;

std::string save(const Map &map, bool clouds = true) {
    std::ostringstream out;
    EXPECT_TRUE(slam::writeBinaryMap(map, out, clouds));
    return out.str();
}

// False is the reader's answer to inconsistent input; some bad input ends the process with a fatal
// message instead, which takes a death test or a forked child to observe.
bool load(Map &map, const std::string &bytes) {
    std::istringstream in(bytes);
    return slam::readBinaryMap(map, in);
}

// Little-endian field access at a byte offset, independent of the writer.
std::int32_t i32At(const std::string &b, std::size_t at) {
    // Bytes are joined from the highest down, so 40 42 0f 00 gives 0x000f4240 = 1,000,000 on any
    // host. at() throws past the end, so a wrong offset fails the test instead of reading stray
    // memory.
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(b.at(at + std::size_t(i)));
    return std::int32_t(v);
}
double f64At(const std::string &b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | std::uint8_t(b.at(at + std::size_t(i)));
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
float f32At(const std::string &b, std::size_t at) {
    const std::uint32_t v = std::uint32_t(i32At(b, at));
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Whether two map files are equal but for camera ids offset by 1,000,000 (int32
// words that are id and id + 1,000,000).
::testing::AssertionResult differsOnlyInCameraIds(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " " << b.size();
    std::size_t cameraWords = 0;
    for (std::size_t i = 0; i < a.size();) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        bool explained = false;
        // Words have no fixed alignment, because one-byte flags precede some of them. So each
        // start from i - 3 to i that fits in the file is tried.
        for (std::size_t s = i >= 3 ? i - 3 : 0; s <= i && s + 4 <= a.size() && !explained; ++s) {
            // The sum is taken in 64 bits, so an id near the int32 limit cannot overflow. Id 5
            // against 1,000,005 matches: 0x05 becomes 0x45 in the lowest byte, 0x0f4240 being
            // added.
            if (std::int64_t(i32At(b, s)) == std::int64_t(i32At(a, s)) + 1000000 && i32At(a, s) >= 0) {
                explained = true;
                ++cameraWords;
                i = s + 4;
            }
        }
        if (!explained) return ::testing::AssertionFailure() << "unexplained difference at byte " << i;
    }
    // Without this, two identical files would pass although the reader had offset nothing.
    if (cameraWords == 0) return ::testing::AssertionFailure() << "no camera id was offset";
    return ::testing::AssertionSuccess();
}

void putI32(std::string &b, std::size_t at, std::int32_t value) {
    for (int i = 0; i < 4; ++i) b.at(at + std::size_t(i)) = char(std::uint32_t(value) >> (8 * i));
}

// One record of every kind: descriptor, map point, camera, key frame 1 with an
// observation (two key points), a loop-closure link, a cloud with normals and
// colours and a prior; key frame 2 with the odometry link from 1.
struct HandBuiltMap {
    std::unique_ptr<Map> map = Map::create();
    HandBuiltMap() {
        slam::Camera &camera = map->addCamera(5);
        camera.pose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());
        const double parameters[4] = {400, 401, 320, 240};
        camera.model = slam::Camera::Model::create(1, parameters, 4);
        slam::KeyFrame &k1 = map->addKeyFrame(1);
        k1.time = 1.5;
        k1.pose = util::SE3(Eigen::Vector3d(0.5, 0, 0), Eigen::Quaterniond::Identity());
        map->addMapPoint(7).position = Eigen::Vector3d(1, 2, 3);
        slam::DescriptorObservationImpl<32> d;
        d.bytes[0] = 0xab;
        d.direction[2] = 1.0f;
        d.logScaledDistance = 0.25f;
        map->addDescriptor(7, d, 32);
        slam::MapPointObservation &o = map->addObservation(1, 7);
        o.depth = 2.5f;
        o.isStereo = true;
        o.keyPoints = {{5, Eigen::Vector2f(10, 20)}, {5, Eigen::Vector2f(30, 40)}};
        // The link names key frame 2 before that key frame is added, and is written in the record
        // of key frame 1. Its weight keeps the default, which the load test expects to be 1.
        map->addLoopClosureLink(1, 2).relativePose = util::SE3();
        auto cloud = std::make_shared<util::PointCloud>();
        cloud->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
        cloud->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)};
        const std::uint8_t red[3] = {255, 0, 0}, grey[3] = {9, 9, 9};
        cloud->colors.addRgb(red);
        cloud->colors.addRgb(grey);
        k1.pointCloud = cloud;
        slam::ExternalPoseMeasurement::Data prior;
        prior.time = 7.0;
        prior.hasOrientation = true;
        map->addExternalPoseMeasurement(1) = slam::ExternalPoseMeasurement(1, prior);
        map->addKeyFrame(2);
        map->setPreviousKeyFrame(2, 1);
        map->odometryLink(1, 2).relativePose() =
            util::SE3(Eigen::Vector3d(0, 0, 9), Eigen::Quaterniond::Identity());
        map->addObservation(2, 7).keyPoints = {{5, Eigen::Vector2f(1, 1)}};
    }
};

TEST(MapFile, EmptyMapIs44Bytes) {
    const auto map = Map::create();
    const std::string bytes = save(*map);
    // 44 is 4 for the version's length, 6 * 4 for its characters, each stored as an int32, and 4 *
    // 4 for the counts of descriptors, map points, cameras and key frames.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(i32At(bytes, 0), 6);
    std::string version;
    for (int i = 0; i < 6; ++i) version.push_back(char(i32At(bytes, 4 + 4 * std::size_t(i))));
    EXPECT_EQ(version, "1.23.0");
    for (std::size_t at = 28; at < 44; at += 4) EXPECT_EQ(i32At(bytes, at), 0);
    auto loaded = Map::create();
    ASSERT_TRUE(load(*loaded, bytes));
    EXPECT_EQ(loaded->keyFrameCount() + loaded->mapPointCount() + loaded->cameraCount(), 0u);
}

TEST(MapFile, RecordLayoutAtItsOffsets) {
    HandBuiltMap h;
    const std::string b = save(*h.map);
    // version 28; descriptors 4 + 52; map points 4 + 36; cameras 4 + 172
    std::size_t at = 28;
    EXPECT_EQ(i32At(b, at), 1);
    EXPECT_EQ(i32At(b, at + 4), 1);
    EXPECT_EQ(std::uint8_t(b[at + 8]), 0xab);
    EXPECT_EQ(f32At(b, at + 4 + 36 + 8), 1.0f);
    EXPECT_EQ(f32At(b, at + 4 + 48), 0.25f);
    at += 4 + 52;
    EXPECT_EQ(i32At(b, at), 1);
    EXPECT_EQ(i32At(b, at + 4), 7);
    EXPECT_EQ(f64At(b, at + 4 + 4 + 16), 3.0);
    EXPECT_EQ(i32At(b, at + 4 + 28), 1);
    EXPECT_EQ(i32At(b, at + 4 + 32), 1);
    at += 4 + 36;
    EXPECT_EQ(i32At(b, at), 1);
    EXPECT_EQ(i32At(b, at + 4), 5);  // written as held, offset only when read
    EXPECT_EQ(f64At(b, at + 4 + 4 + 8 * 12), 1.0);  // pose column 3: translation x
    EXPECT_EQ(f64At(b, at + 4 + 4 + 8 * 15), 1.0);  // last row 0 0 0 1
    // The id and the pose take 4 + 128 = 132 bytes; model type, parameter count and four doubles
    // follow, up to 140 + 32 = 172.
    EXPECT_EQ(i32At(b, at + 4 + 132), 1);
    EXPECT_EQ(i32At(b, at + 4 + 136), 4);
    EXPECT_EQ(f64At(b, at + 4 + 140 + 8), 401.0);
    at += 4 + 172;
    EXPECT_EQ(i32At(b, at), 2);
    at += 4;
    // Key frame 1: head 277, observation 13 + 24, loop link 208, cloud, prior 273.
    const std::size_t k1 = at;
    EXPECT_EQ(i32At(b, k1), 1);
    EXPECT_EQ(f64At(b, k1 + 4), 1.5);
    EXPECT_EQ(f64At(b, k1 + 12 + 8 * 12), 0.5);
    // Key frame 1 has no predecessor: the id is 0 and so is the link field, and the head ends at
    // 277 without link data.
    EXPECT_EQ(i32At(b, k1 + 269), 0);
    EXPECT_EQ(i32At(b, k1 + 273), 0);
    at = k1 + 277;
    EXPECT_EQ(i32At(b, at), 1);
    EXPECT_EQ(f32At(b, at + 4), 2.5f);
    EXPECT_EQ(std::uint8_t(b[at + 4 + 4]), 1);
    EXPECT_EQ(i32At(b, at + 4 + 5), 7);
    EXPECT_EQ(i32At(b, at + 4 + 9), 2);
    EXPECT_EQ(i32At(b, at + 4 + 13 + 12), 5);
    EXPECT_EQ(f32At(b, at + 4 + 13 + 12 + 8), 40.0f);
    at += 4 + 13 + 24;
    EXPECT_EQ(i32At(b, at), 1);
    EXPECT_EQ(i32At(b, at + 4), 1);
    EXPECT_EQ(i32At(b, at + 8), 2);
    at += 4 + 208;
    EXPECT_EQ(i32At(b, at), 2);
    EXPECT_EQ(f32At(b, at + 4 + 12 + 8), 6.0f);
    at += 4 + 24;
    EXPECT_EQ(i32At(b, at), 2);
    at += 4 + 24;
    EXPECT_EQ(i32At(b, at), 2);
    EXPECT_EQ(b.substr(at + 4, 6), std::string("\xff\0\0\x09\x09\x09", 6));
    at += 4 + 6;
    EXPECT_EQ(std::uint8_t(b[at]), 1);
    EXPECT_EQ(f64At(b, at + 1), 7.0);
    EXPECT_EQ(std::uint8_t(b[at + 1 + 104]), 1);
    at += 1 + 273;
    // Key frame 2: 477-byte head with the link, one observation of one key point.
    EXPECT_EQ(i32At(b, at), 2);
    EXPECT_EQ(i32At(b, at + 269), 1);
    EXPECT_EQ(i32At(b, at + 273), 1);
    EXPECT_EQ(f64At(b, at + 277 + 8 * 14), 9.0);
    at += 477;
    EXPECT_EQ(i32At(b, at), 1);
    at += 4 + 13 + 12;
    // Four zero counts stand for loop-closure links, positions, normals and colours; the zero byte
    // after them says that there is no prior.
    for (int i = 0; i < 4; ++i, at += 4) EXPECT_EQ(i32At(b, at), 0);
    EXPECT_EQ(std::uint8_t(b[at]), 0);
    EXPECT_EQ(at + 1, b.size());

    // Without clouds key frame 1 carries three zero counts instead.
    EXPECT_EQ(save(*h.map, false).size(), b.size() - 2 * 24 - 6);
}

TEST(MapFile, LoadOffsetsCameraIdsAndRestoresEveryField) {
    HandBuiltMap h;
    // The file now holds cameras 5 and 1,000,005. Only the first is offset, so both records land
    // on one id and the second replaces the first one's model.
    h.map->addCamera(1000005).model = slam::Camera::Model::create(0, nullptr, 0);
    auto loaded = Map::create();
    ASSERT_TRUE(load(*loaded, save(*h.map)));
    EXPECT_TRUE(slam_test::checkMapInvariants(*loaded));
    EXPECT_EQ(loaded->cameraCount(), 1u);  // 5 becomes 1,000,005, which is reused
    EXPECT_EQ(loaded->camera(1000005).model->type(), 0);  // one camera: the last record wins
    const slam::MapPointObservation &o = loaded->observation(1, 7);
    EXPECT_EQ(o.keyPoints.at(1).cameraId, 1000005);
    EXPECT_EQ(o.keyPoints.at(1).point, Eigen::Vector2f(30, 40));
    EXPECT_EQ(o.depth, 2.5f);
    EXPECT_TRUE(o.isStereo);
    EXPECT_EQ(loaded->keyFrame(2).previous, &loaded->keyFrame(1));
    EXPECT_EQ(loaded->odometryLinkAt(1, 2).type, 1);
    EXPECT_EQ(loaded->odometryLinkAt(1, 2).relativePose().translation.z(), 9.0);
    EXPECT_EQ(loaded->loopClosureLink(1, 2).weight, 1.0);
    const util::PointCloud &cloud = *loaded->keyFrame(1).pointCloud;
    std::uint8_t rgb[3];
    EXPECT_EQ(cloud.normals.at(1), Eigen::Vector3f(0, 1, 0));
    EXPECT_EQ(cloud.colors.getRgb(rgb, 1)[0], 9);
    EXPECT_EQ(loaded->findExternalPoseMeasurement(1, 1)->data().time, 7.0);
    EXPECT_EQ(loaded->descriptor(7, 0).descriptor()[0], 0xab);
    EXPECT_EQ(loaded->descriptorGeometry(7, 0).logScaledDistance, 0.25f);
    EXPECT_FALSE(loaded->keyFrame(2).pointCloud);
}

TEST(MapFile, SecondSaveIsAFixedPoint) {
    const auto map = slam_test::makeSyntheticMap(200, 20, 200, 3);
    // Quarter and half turns, where two quaternion components tie or one is 0.
    for (int id = 1; id <= 12; ++id) {
        // Ids 1 to 12 pair each of the four angles with each of the three axes once: 5 is a
        // quarter turn about z, 6 a half turn about x. The file holds matrices, so loading must
        // recover the quaternion.
        map->keyFrame(id).pose.rotation =
            Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2 * (id % 4), Eigen::Vector3d::Unit(id % 3)));
    }
    const std::string first = save(*map);
    auto second = Map::create();
    ASSERT_TRUE(load(*second, first));
    ASSERT_TRUE(slam_test::checkMapInvariants(*second));
    EXPECT_EQ(second->keyFrameCount(), 200u);
    EXPECT_EQ(second->mapPointCount(), map->mapPointCount());
    const std::string secondBytes = save(*second);
    EXPECT_TRUE(differsOnlyInCameraIds(first, secondBytes));
    auto third = Map::create();
    ASSERT_TRUE(load(*third, secondBytes));
    // Ids already offset stay as they are, so the bytes repeat from the second save on. Comparing
    // with == keeps gtest from printing whole binary files.
    EXPECT_TRUE(save(*third) == secondBytes) << "the third save differs from the second";
}

TEST(MapFile, InconsistentFilesAreRejected) {
    HandBuiltMap h;
    const std::string good = save(*h.map);
    // These sums give 304 for key frame 1 and 1174 for key frame 2, using the sizes checked in the
    // layout test. The assertion after the table catches a shifted k2.
    const std::size_t k1 = 28 + 56 + 40 + 176 + 4;  // first key frame
    const std::size_t k2 = k1 + 277 + 41 + 212 + 28 + 28 + 10 + 274;
    const std::size_t observation = k1 + 277 + 4;
    struct Case {
        const char *name;
        std::size_t at;
        std::int32_t value;
    };
    // Each entry overwrites one int32 of an intact file, so a rejection is due to that field
    // alone. For example, a cloud count of 1000 announces 12,000 bytes of positions while the
    // whole file has 1697.
    const Case cases[] = {
        {"huge descriptor count", 28, 0x7fffffff},
        {"huge map-point count", 84, 100000},
        {"huge descriptor list", 84 + 4 + 28, 1 << 28},
        {"unknown descriptor index", 84 + 4 + 32, 2},
        {"huge camera count", 124, 1 << 20},
        {"parameter count of another model", 128 + 136, 3},
        {"huge key-frame count", 300, 1 << 24},
        {"previous key frame not read yet", k1 + 269, 2},
        {"previous key frame is itself", k2 + 269, 2},
        {"odometry link from key frame 0", k2 + 269, 0},
        {"key frames out of order", k2, 1},
        {"huge observation count", k1 + 277, 1 << 26},
        {"observed map point absent", observation + 5, 8},
        {"key-point camera absent", observation + 13, 6},
        {"huge key-point count", observation + 9, 1 << 27},
        {"huge loop-closure count", k1 + 277 + 41, 1 << 25},
        {"huge cloud", k1 + 277 + 41 + 212, 1 << 29},
        {"cut inside the cloud", k1 + 277 + 41 + 212, 1000},
    };
    ASSERT_EQ(i32At(good, k2), 2);
    for (const Case &c : cases) {
        std::string bytes = good;
        putI32(bytes, c.at, c.value);
        auto map = Map::create();
        EXPECT_FALSE(load(*map, bytes)) << c.name;
    }
    // 44 ends inside the first descriptor, k1 + 100 inside the pose of key frame 1, and size - 1
    // drops just the final prior flag.
    for (std::size_t size : {std::size_t(44), k1 + 100, good.size() - 1}) {
        auto map = Map::create();
        EXPECT_FALSE(load(*map, good.substr(0, size))) << size;
    }
}

TEST(MapFileDeathTest, FatalMessages) {
    HandBuiltMap h;
    std::string bytes = save(*h.map);
    putI32(bytes, 4 + 4 * 3, '2');
    auto map = Map::create();
    // EXPECT_DEATH runs its statement in a child process, so this map stays empty and can be
    // reused below.
    EXPECT_DEATH(load(*map, bytes),
                 "Lumorix ERROR: Binary map version \\(1.22.0\\) must be the same as the SDK version \\(1.23.0\\)");
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/cut.map";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Byte 700 lies in the loop-closure link of key frame 1.
    std::ofstream(path, std::ios::binary) << save(*h.map).substr(0, 700);
    EXPECT_DEATH(slam::loadMap(*map, path), "Lumorix ERROR: failed to read map from .*cut.map");
    EXPECT_DEATH(slam::loadMap(*map, dir + "/absent.map"), "failed to open .*absent.map for reading");
    EXPECT_DEATH(slam::saveMap(*map, ""), "x:811");
    bytes = save(*h.map);
    // Index 0 is fatal, whereas index 2 in the rejection test makes the reader return false.
    putI32(bytes, 84 + 4 + 32, 0);
    EXPECT_DEATH(load(*map, bytes), "x:398");
    // This camera has no model; with one, the same id is written after a warning, as the next test
    // shows.
    h.map->addCamera(600000);
    EXPECT_DEATH(save(*h.map), "x:267");
}

TEST(MapFile, LargeCameraIdWarnsAndStillWrites) {
    HandBuiltMap h;
    h.map->addCamera(600000).model = slam::Camera::Model::create(0, nullptr, 0);
    ::testing::internal::CaptureStderr();
    const std::string bytes = save(*h.map);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Lumorix WARN: Large camera ID detected. This is likely break in map load\n");
    auto map = Map::create();
    EXPECT_TRUE(load(*map, bytes));
    EXPECT_TRUE(map->hasCamera(1600000));
}

TEST(MapFile, SaveChoosesTheFormatByTheEnding) {
    const auto map = slam_test::makeSyntheticMap(3, 2, 4, 1);
    const std::string dir = ::testing::TempDir() + "/map_file_suffixes";
    // Leftovers of an earlier run could satisfy the reads below or make g._ appear to exist.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto read = [&](const std::string &name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // path is what saveMap is given, file is what it writes: g._ yields g.pcd and also g.bin,
    // which is checked at the end.
    struct Case {
        const char *path;
        const char *file;
        const char *begins;
    };
    const Case cases[] = {
        {"a.ply", "a.ply", "ply\nformat ascii 1.0\nelement vertex 12\n"},
        {"b.sparse.ply", "b.sparse.ply", "ply\nformat ascii 1.0\nelement vertex 6\n"},
        {"c.csv", "c.csv", "x,y,z,r,g,b,nx,ny,nz\n"},  // the first cloud (id 1) has none; id 2 is first with
        {"d.pcd", "d.pcd", "# .PCD v.7"},
        {"e.ply.ply", "e.ply.ply", std::string("\x06\0\0\0", 4).c_str()},
        {"f.map", "f.map", std::string("\x06\0\0\0", 4).c_str()},
        {"g._", "g.pcd", "# .PCD v.7"},
    };
    for (const Case &c : cases) {
        slam::saveMap(*map, dir + "/" + c.path);
        const std::string text = read(c.file);
        const std::string begins = c.file[0] == 'e' || c.file[0] == 'f' ? std::string("\x06\0\0\0", 4) : c.begins;
        if (c.file[0] == 'c') continue;  // checked below
        EXPECT_EQ(text.substr(0, begins.size()), begins) << c.path;
    }
    EXPECT_EQ(read("c.csv").substr(0, 6), "x,y,z\n");  // first cloud (key frame 1) has no colours or normals
    EXPECT_TRUE(read("f.map") == save(*map));
    EXPECT_TRUE(read("g.bin") == save(*map, false));
    EXPECT_FALSE(std::filesystem::exists(dir + "/g._"));
}

// Mutated files, each read in a forked child: it ends with a map, a false
// result, or one of the reader's own fatal messages, never another signal.
TEST(MapFile, MutatedFilesEndInAMapOrTheReadersMessage) {
    const auto source = slam_test::makeSyntheticMap(6, 5, 8, 11);
    const std::string good = save(*source);
    int runs = 150;  // LUMORIX_MAP_FILE_MUTATIONS=10000 for the long run
    if (const char *text = std::getenv("LUMORIX_MAP_FILE_MUTATIONS")) runs = std::max(1, std::atoi(text));
    // The seed is fixed, but the runs share one generator, so repeating a failing run needs the
    // runs before it too.
    std::mt19937 rng(5);
    const char *allowed[] = {"x:380", "x:391", "x:398", "x:419", "x:439", "x:496", "x:503", "Binary map version"};
    for (int run = 0; run < runs; ++run) {
        std::string bytes = good;
        switch (run % 3) {
        case 0:
            for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
            break;
        case 1: bytes.resize(rng() % bytes.size()); break;
        default: {
            // Inflate an aligned int32 to a large count.
            const std::size_t at = 28 + (rng() % ((bytes.size() - 32) / 4)) * 4;
            // The random shift spreads the magnitudes: a shift of 30 leaves 0 to 3, a shift of 0
            // may give a negative value.
            putI32(bytes, at, std::int32_t(rng() >> (rng() % 31)));
        }
        }
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(errPipe[1], 2);
            close(errPipe[0]);
            // The sanitizers reserve far more address space than this limit.
#if !LUMORIX_SANITIZED
            const rlimit limit{512u << 20, 512u << 20};
            setrlimit(RLIMIT_AS, &limit);
#endif
            auto map = Map::create();
            // _exit skips the exit handlers and buffered output inherited from the test process; 3
            // marks a rejected file.
            _exit(load(*map, bytes) ? 0 : 3);
        }
        // While the parent holds the write end, the read loop would never see the end of the pipe.
        close(errPipe[1]);
        std::string err;
        char buffer[512];
        // The pipe is drained before waitpid, since a child with more output than the pipe holds
        // would block forever if the parent waited first.
        for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, std::size_t(n));
        close(errPipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) continue;
        // rfind at position 0 tests for a prefix, so an abort from elsewhere, such as an uncaught
        // exception, does not count.
        bool known = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && err.rfind("Lumorix ERROR: ", 0) == 0;
        bool listed = false;
        for (const char *message : allowed) listed = listed || err.find(message) != std::string::npos;
        ASSERT_TRUE(known && listed) << "run " << run << " status " << status << ": " << err;
    }
}

}  // namespace
