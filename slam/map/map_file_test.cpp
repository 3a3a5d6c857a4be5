#include "parameters/parameters.hpp"
#include "slam/map/map_file.hpp"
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/synthetic_map.hpp"
#include "slam/map/test_support.hpp"
#include "util/file.hpp"
#include "util/string.hpp"
#include "util/test_support.hpp"

namespace {

using slam::Map;

std::string save(const Map &map, bool clouds = true) {
    std::ostringstream out;
    EXPECT_TRUE(slam::writeBinaryMap(map, out, clouds));
    return out.str();
}

bool load(Map &map, const std::string &bytes) {
    std::istringstream in(bytes);
    return slam::readBinaryMap(map, in);
}

// Little-endian field access at a byte offset, independent of the writer.
std::int32_t i32At(const std::string &b, std::size_t at) {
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
        for (std::size_t s = i >= 3 ? i - 3 : 0; s <= i && s + 4 <= a.size() && !explained; ++s) {
            if (std::int64_t(i32At(b, s)) == std::int64_t(i32At(a, s)) + 1000000 && i32At(a, s) >= 0) {
                explained = true;
                ++cameraWords;
                i = s + 4;
            }
        }
        if (!explained) return ::testing::AssertionFailure() << "unexplained difference at byte " << i;
    }
    if (cameraWords == 0) return ::testing::AssertionFailure() << "no camera id was offset";
    return ::testing::AssertionSuccess();
}

// Whether two files of one size differ only in float64 values (at any byte
// offset) that are finite and within 1e-6 of each other.
::testing::AssertionResult differsOnlyInSmallDoubles(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " " << b.size();
    for (std::size_t i = 0; i < a.size();) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        bool explained = false;
        for (std::size_t s = i >= 7 ? i - 7 : 0; s <= i && s + 8 <= a.size() && !explained; ++s) {
            const double x = f64At(a, s), y = f64At(b, s);
            if (std::isfinite(x) && std::isfinite(y) && std::abs(x - y) <= 1e-6) {
                explained = true;
                i = s + 8;
            }
        }
        if (!explained) {
            std::string dump;
            char text[128];
            for (std::size_t s = i >= 7 ? i - 7 : 0; s <= i && s + 8 <= a.size(); ++s) {
                std::snprintf(text, sizeof text, " [%zu] %.17g/%.17g", s, f64At(a, s), f64At(b, s));
                dump += text;
            }
            return ::testing::AssertionFailure() << "unexplained difference at byte " << i << dump;
        }
    }
    return ::testing::AssertionSuccess();
}

void putI32(std::string &b, std::size_t at, std::int32_t value) {
    for (int i = 0; i < 4; ++i) b.at(at + std::size_t(i)) = char(std::uint32_t(value) >> (8 * i));
}
void putF64(std::string &b, std::size_t at, double value) {
    std::uint64_t v;
    std::memcpy(&v, &value, 8);
    for (int i = 0; i < 8; ++i) b.at(at + std::size_t(i)) = char(v >> (8 * i));
}
void putF32(std::string &b, std::size_t at, float value) {
    std::uint32_t v;
    std::memcpy(&v, &value, 4);
    putI32(b, at, std::int32_t(v));
}

// A stream over a text that cannot seek (a pipe, a socket): its size is
// unknown to the reader.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(const std::string &bytes) : bytes_(bytes) {
        char *begin = bytes_.data();
        setg(begin, begin, begin + bytes_.size());
    }

protected:
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }

private:
    std::string bytes_;
};

bool loadUnseekable(Map &map, const std::string &bytes) {
    UnseekableBuffer buffer(bytes);
    std::istream in(&buffer);
    return slam::readBinaryMap(map, in);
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
        map->addKeyFrame(2).time = 2.0;
        map->setPreviousKeyFrame(2, 1);
        map->odometryLink(1, 2).relativePose() =
            util::SE3(Eigen::Vector3d(0, 0, 9), Eigen::Quaterniond::Identity());
        map->addObservation(2, 7).keyPoints = {{5, Eigen::Vector2f(1, 1)}};
    }
};

TEST(MapFile, EmptyMapIs44Bytes) {
    const auto map = Map::create();
    const std::string bytes = save(*map);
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
    for (int i = 0; i < 4; ++i, at += 4) EXPECT_EQ(i32At(b, at), 0);
    EXPECT_EQ(std::uint8_t(b[at]), 0);
    EXPECT_EQ(at + 1, b.size());

    // Without clouds key frame 1 carries three zero counts instead.
    EXPECT_EQ(save(*h.map, false).size(), b.size() - 2 * 24 - 6);
}

TEST(MapFile, LoadOffsetsCameraIdsAndRestoresEveryField) {
    HandBuiltMap h;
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
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f(2.5f, 3.5f, 4.5f));  // the mean of (1, 2, 3) and (4, 5, 6)
    EXPECT_TRUE(loaded->keyFrame(1).loaded && loaded->keyFrame(2).loaded);
    EXPECT_EQ(loaded->findExternalPoseMeasurement(1, 1)->data().time, 7.0);
    EXPECT_EQ(loaded->descriptor(7, 0).descriptor()[0], 0xab);
    EXPECT_EQ(loaded->descriptorGeometry(7, 0).logScaledDistance, 0.25f);
    EXPECT_FALSE(loaded->keyFrame(2).pointCloud);
}

TEST(MapFile, SecondSaveIsAFixedPoint) {
    const auto map = slam_test::makeSyntheticMap(200, 20, 200, 3);
    // Quarter and half turns, where two quaternion components tie or one is 0.
    for (int id = 1; id <= 12; ++id) {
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
    EXPECT_TRUE(save(*third) == secondBytes) << "the third save differs from the second";
}

TEST(MapFile, DamagedFilesAreRefused) {
    HandBuiltMap h;
    const std::string good = save(*h.map);
    const std::size_t k1 = 28 + 56 + 40 + 176 + 4;  // first key frame
    const std::size_t k2 = k1 + 277 + 41 + 212 + 28 + 28 + 10 + 274;
    const std::size_t observation = k1 + 277 + 4;
    const std::size_t loop = k1 + 277 + 41 + 4;
    const std::size_t cloud = k1 + 277 + 41 + 212;
    const std::size_t prior = cloud + 4 + 24 + 4 + 24 + 4 + 6 + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
    };
    const auto i32 = [](std::size_t at, std::int32_t v) { return [=](std::string &b) { putI32(b, at, v); }; };
    const auto f64 = [](std::size_t at, double v) { return [=](std::string &b) { putF64(b, at, v); }; };
    const auto f32 = [](std::size_t at, float v) { return [=](std::string &b) { putF32(b, at, v); }; };
    const auto u8 = [](std::size_t at, std::uint8_t v) { return [=](std::string &b) { b.at(at) = char(v); }; };
    const Case cases[] = {
        {"version 1.22.0", i32(4 + 4 * 3, '2')},
        {"huge descriptor count", i32(28, 0x7fffffff)},
        {"negative descriptor count", i32(28, -1)},
        {"huge map-point count", i32(84, 100000)},
        {"huge descriptor list", i32(84 + 4 + 28, 1 << 28)},
        {"descriptor index 0", i32(84 + 4 + 32, 0)},
        {"unknown descriptor index", i32(84 + 4 + 32, 2)},
        {"non-finite descriptor direction", f32(32 + 36, float(nan))},
        {"non-finite map-point position", f64(88 + 4, inf)},
        {"huge camera count", i32(124, 1 << 20)},
        {"negative camera id", i32(128, -5)},
        {"non-finite camera pose", f64(128 + 4, nan)},
        {"parameter count above 99", i32(128 + 136, 100)},
        {"parameter count of another model", i32(128 + 136, 3)},
        {"pinhole focal length 0", f64(128 + 140, 0.0)},
        {"infinite camera parameter", f64(128 + 140 + 16, inf)},
        {"huge key-frame count", i32(300, 1 << 24)},
        {"key-frame id 0", i32(k1, 0)},
        {"key-frame time NaN", f64(k1 + 4, nan)},
        {"key-frame rotation NaN", f64(k1 + 12, nan)},
        {"key-frame translation infinite", f64(k1 + 12 + 8 * 12, inf)},
        {"rotation block scaled", f64(k1 + 12, 2.0)},
        {"rotation block mirrored", f64(k1 + 12, -1.0)},
        {"VIO pose last row NaN", f64(k1 + 140 + 8 * 3, nan)},
        {"pose last row other than 0 0 0 1", f64(k1 + 12 + 8 * 7, 0.5)},
        {"version character beyond a byte", i32(4, '1' + 0x100)},
        {"VIO-prior flag 2", u8(k1 + 268, 2)},
        {"previous key frame not read yet", i32(k1 + 269, 2)},
        {"previous key frame is itself", i32(k2 + 269, 2)},
        {"odometry link from key frame 0", i32(k2 + 269, 0)},
        {"odometry-link flag 2", i32(k2 + 273, 2)},
        {"non-finite link uncertainty", f32(k2 + 405, float(nan))},
        {"key frames out of order", i32(k2, 1)},
        {"key frame earlier than its previous one", f64(k2 + 4, 1.0)},
        {"huge observation count", i32(k1 + 277, 1 << 26)},
        {"depth NaN", f32(observation, float(nan))},
        {"stereo flag 2", u8(observation + 4, 2)},
        {"observed map point absent", i32(observation + 5, 8)},
        {"key-point camera absent", i32(observation + 13, 6)},
        {"key point NaN", f32(observation + 13 + 4, float(nan))},
        {"huge key-point count", i32(observation + 9, 1 << 27)},
        {"huge loop-closure count", i32(k1 + 277 + 41, 1 << 25)},
        {"negative loop-closure count", i32(k2 + 477 + 4 + 13 + 12, -1)},
        {"loop closure to an absent key frame", i32(loop + 4, 9)},
        {"loop closure from another key frame", i32(loop, 2)},
        {"huge cloud", i32(cloud, 1 << 29)},
        {"cut inside the cloud", i32(cloud, 1000)},
        {"bytes after the last record", [](std::string &b) { b += std::string(3, '\0'); }},
        {"cloud point NaN", f32(cloud + 4, float(nan))},
        {"normal count other than the point count", i32(cloud + 28, 1)},
        {"colour count other than the point count", i32(cloud + 56, 1)},
        {"prior flag 2", u8(prior - 1, 2)},
        {"prior position NaN", f64(prior + 8, nan)},
    };
    ASSERT_EQ(i32At(good, k2), 2);
    ASSERT_EQ(f64At(good, prior), 7.0);
    for (const Case &c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        ASSERT_NE(bytes, good) << c.name;
        auto map = Map::create();
        EXPECT_FALSE(load(*map, bytes)) << c.name;
        EXPECT_FALSE(loadUnseekable(*map, bytes)) << c.name;
    }
    for (std::size_t size : {std::size_t(0), std::size_t(20), std::size_t(44), k1 + 100, good.size() - 1}) {
        auto map = Map::create();
        EXPECT_FALSE(load(*map, good.substr(0, size))) << size;
        EXPECT_FALSE(loadUnseekable(*map, good.substr(0, size))) << size;
    }
}

// Maps the writer can be handed but a session could not use.
TEST(MapFile, MapsASessionCouldNotUseAreRefused) {
    const std::function<void(Map &)> edits[] = {
        // An observation with a depth and no key point to place it from.
        [](Map &m) { m.observation(2, 7).keyPoints.clear(); },
        // A map point listed twice by one key frame.
        [](Map &m) { m.addObservation(2, 7).keyPoints = {{5, Eigen::Vector2f(1, 1)}}; },
        // A previous key frame that is not the one just before.
        [](Map &m) {
            m.addKeyFrame(3).time = 3.0;
            m.setPreviousKeyFrame(3, 1);
            m.addObservation(3, 7).keyPoints = {{5, Eigen::Vector2f(2, 2)}};
        },
        // A map point no key frame observes.
        [](Map &m) { m.addMapPoint(8).position = Eigen::Vector3d(1, 1, 1); },
        // Key frames without map points.
        [](Map &m) {
            m.removeObservation(1, 7);
            m.removeObservation(2, 7);
        },
    };
    for (std::size_t e = 0; e < std::size(edits); ++e) {
        HandBuiltMap edited;
        edits[e](*edited.map);
        auto map = Map::create();
        EXPECT_FALSE(load(*map, save(*edited.map))) << "edit " << e;
    }
}

// A detached key frame (relocalisation makes them) is whole.
TEST(MapFile, DetachedKeyFrameLoads) {
    HandBuiltMap detached;
    detached.map->addKeyFrame(3).time = 3.0;
    detached.map->addObservation(3, 7).keyPoints = {{5, Eigen::Vector2f(2, 2)}};
    auto map = Map::create();
    ASSERT_TRUE(load(*map, save(*detached.map)));
    EXPECT_EQ(map->keyFrame(3).previous, nullptr);
    slam::MapSearch::create()->fullConsistencyCheck(*map);
}

// A stream of unknown size gets no allocation sized by a count it claims: a
// 2^31 - 1 point cloud in a small file is refused at the stream's end.
TEST(MapFile, UnseekableStreamsAllocateWhatArrives) {
    HandBuiltMap h;
    std::string bytes = save(*h.map);
    auto map = Map::create();
    ASSERT_TRUE(loadUnseekable(*map, bytes));
    EXPECT_TRUE(save(*map) == save(*map));
    const std::size_t cloud = 28 + 56 + 40 + 176 + 4 + 277 + 41 + 212;
    for (std::size_t at : {cloud, cloud + 28, cloud + 56, std::size_t(28), std::size_t(300)}) {
        std::string claimed = bytes;
        putI32(claimed, at, 0x7fffffff);
        if (at != cloud) putI32(claimed, cloud, 0x7fffffff);  // normals and colours follow the point count
        EXPECT_FALSE(loadUnseekable(*map, claimed)) << at;
    }
}

// Every read error names the file, and is UTF-8 text however the file and
// its name are damaged: the version block is quoted whole (a NUL or a bad
// byte does not end it) and short (a huge length does not fill the message).
TEST(MapFile, ErrorsNameTheFile) {
    HandBuiltMap h;
    const std::string dir = ::testing::TempDir();
    const std::string good = save(*h.map);
    // The version block of a file: its length, then one int32 per character.
    const auto withVersion = [&](std::int32_t length, const std::string &characters) {
        std::string block(4 + 4 * characters.size(), '\0');
        putI32(block, 0, length);
        for (std::size_t i = 0; i < characters.size(); ++i) {
            putI32(block, 4 + 4 * i, std::uint8_t(characters[i]));
        }
        return block + good.substr(4 + 4 * 6);
    };
    const std::string in = ") must be the same as the SDK version (1.23.0) in ";
    const struct {
        const char *name;
        std::string file;  // in `dir`
        std::string bytes;
        bool absent;
        std::string message;  // "<path>" stands for the file's path, escaped
    } cases[] = {
        {"whole", "good.map", good, false, ""},
        {"absent", "absent.map", "", true, "failed to open <path> for reading"},
        {"absent, name not UTF-8", "absent\xc3.map", "", true, "failed to open <path> for reading"},
        {"cut short", "cut.map", good.substr(0, 700), false, "failed to read map from <path>"},
        {"cut short, name not UTF-8", "cut\xff.map", good.substr(0, 700), false, "failed to read map from <path>"},
        {"older version", "old.map", withVersion(6, "1.22.0"), false, "Binary map version (1.22.0" + in + "<path>"},
        {"version not UTF-8", "version\xff.map", withVersion(6, "1.\xff\xc3.0"), false,
         "Binary map version (1.\\xff\\xc3.0" + in + "<path>"},
        {"NUL and bad bytes in the version", "nul.map", withVersion(6, std::string("ag\xfere\0", 6)), false,
         "Binary map version (ag\\xfere\\x00" + in + "<path>"},
        {"NUL first in the version", "first.map", withVersion(6, std::string("\0" "1.23.", 6)), false,
         "Binary map version (\\x001.23." + in + "<path>"},
        {"huge version length", "huge.map", withVersion(0x7fffffff, std::string(80, '\xfe')), false,
         "Binary map version (" + std::string(32 * 4, ' ') + "..." + in + "<path>"},
        {"empty file", "empty.map", "", false, "Binary map version (" + in + "<path>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.file;
        std::remove(path.c_str());
        if (!c.absent) std::ofstream(path, std::ios::binary) << c.bytes;
        std::string expected = c.message;
        const std::size_t at = expected.find("<path>");
        if (at != std::string::npos) expected.replace(at, 6, util::escapeInvalidUtf8(path));
        const std::size_t spaces = expected.find(std::string(32 * 4, ' '));
        if (spaces != std::string::npos) {
            std::string quoted;
            for (int i = 0; i < 32; ++i) quoted += "\\xfe";
            expected.replace(spaces, 32 * 4, quoted);
        }
        const std::string error = slam::mapFileError(path);
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(util::isValidUtf8(error));
        EXPECT_EQ(error.find('\0'), std::string::npos);
    }
}

TEST(MapFileDeathTest, FatalMessages) {
    HandBuiltMap h;
    std::string bytes = save(*h.map);
    putI32(bytes, 4 + 4 * 3, '2');
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/old.map", std::ios::binary) << bytes;
    auto map = Map::create();
    EXPECT_DEATH(slam::loadMap(*map, dir + "/old.map"),
                 "Lumorix ERROR: Binary map version \\(1.22.0\\) must be the same as the SDK version \\(1.23.0\\) in "
                 ".*old.map");
    const std::string path = dir + "/cut.map";
    std::ofstream(path, std::ios::binary) << save(*h.map).substr(0, 700);
    EXPECT_DEATH(slam::loadMap(*map, path), "Lumorix ERROR: failed to read map from .*cut.map");
    EXPECT_DEATH(slam::loadMap(*map, dir + "/absent.map"), "failed to open .*absent.map for reading");
    EXPECT_DEATH(slam::saveMap(*map, ""), "x:811");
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

/// An empty folder `name` in the test's temporary folder.
std::string freshFolder(const std::string &name) {
    const std::string dir = ::testing::TempDir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

/// The bytes of a file (none when it cannot be read).
std::string bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MapFile, SaveChoosesTheFormatByTheEnding) {
    const auto map = slam_test::makeSyntheticMap(3, 2, 4, 1);
    const std::string dir = freshFolder("map_file_suffixes");
    const auto read = [&](const std::string &name) { return bytesOf(dir + "/" + name); };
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
        {"e.ply.ply", "e.ply.ply", nullptr},  // binary: begins checked below
        {"f.map", "f.map", nullptr},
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

// Every file of a saved map or its exports, cut off part-way by a file-size
// limit: the file that was at the path stays byte for byte, no temporary is
// left, and the warning names the path and the system's reason.
TEST(MapFile, FailingWritesLeaveTheOldFileAndNameThePathAndTheReason) {
    const auto map = slam_test::makeSyntheticMap(3, 2, 4, 1);
    const std::string dir = ::testing::TempDir() + "/map_file_failing_writes";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Row {
        const char *name;
        const char *path;  // asked for
        const char *fails;  // the file whose write fails
        bool debugJson;
    };
    const Row rows[] = {
        {"binary map", "m.bin", "m.bin", false},   {"binary map, any ending", "m.map", "m.map", false},
        {"CSV export", "m.csv", "m.csv", false},   {"PLY export", "m.ply", "m.ply", false},
        {"PCD export", "m.pcd", "m.pcd", false},   {"sparse PLY export", "m.sparse.ply", "m.sparse.ply", false},
        {"PCD and binary pair", "p._", "p.pcd", false}, {"debug map lines", "m.jsonl", "m.jsonl", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.path, fails = dir + "/" + row.fails;
        const std::string old = std::string("the old ") + row.name + "\n";
        std::ofstream(fails, std::ios::binary) << old;
        const std::string pairBinary = dir + "/p.bin";
        std::ofstream(pairBinary, std::ios::binary) << "the old pair binary\n";
        const auto write = [&]() -> std::string {
            if (row.debugJson) {
                const std::string error =
                    slam::writeDebugMapJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path);
                return error.empty() ? "written" : error;
            }
            return slam::trySaveMap(*map, path).empty() ? "written" : "";
        };
        const std::string message = util_test::writeUnderSizeLimit(64, write);
        util_test::expectFailedWrite(fails, old, message);
        EXPECT_EQ(util::readFile(pairBinary), "the old pair binary\n");
        // Without the limit the same call writes the file.
        EXPECT_EQ(write(), "written");
        EXPECT_NE(util::readFile(fails), old);
    }
    std::filesystem::remove_all(dir);
}

// The numbered names under which a session keeps the maps of its earlier
// segments: the number goes before the ending that chooses the format, so
// each copy saves and loads as the path itself does; a copy of a saved map
// holds the same bytes, for both files of "stem._".
TEST(MapFile, SegmentNamesKeepTheFormatAndCopiesKeepTheBytes) {
    const struct {
        const char *path;
        int segment;
        const char *numbered;
    } names[] = {
        {"map.bin", 1, "map.1.bin"},          {"/a/run.map", 12, "/a/run.12.map"},
        {"map", 2, "map.2"},                  {"dir.d/map", 1, "dir.d/map.1"},
        {"p.sparse.ply", 3, "p.3.sparse.ply"}, {"c.csv", 1, "c.1.csv"},
        {"stem._", 2, "stem.2._"},            {"e.ply.ply", 1, "e.ply.1.ply"},
    };
    for (const auto &n : names) EXPECT_EQ(slam::segmentMapPath(n.path, n.segment), n.numbered) << n.path;

    const auto map = slam_test::makeSyntheticMap(3, 2, 4, 1);
    const std::string dir = freshFolder("map_file_segments");
    const auto read = [&](const std::string &name) { return bytesOf(dir + "/" + name); };
    for (const char *name : {"f.map", "g._"}) {
        slam::saveMap(*map, dir + "/" + name);
        EXPECT_EQ(slam::copySavedMap(dir + "/" + name, slam::segmentMapPath(dir + "/" + name, 1)), "") << name;
    }
    EXPECT_TRUE(read("f.1.map") == save(*map));
    EXPECT_EQ(slam::mapFileError(dir + "/f.1.map"), "");
    EXPECT_TRUE(read("g.1.bin") == save(*map, false));
    EXPECT_TRUE(read("g.1.pcd") == read("g.pcd"));
    // Nothing to copy, and a copy that cannot be written: named, and no file made.
    EXPECT_EQ(slam::copySavedMap(dir + "/absent.map", dir + "/absent.1.map").rfind("cannot read " + dir + "/absent.map", 0),
              0u);
    EXPECT_EQ(slam::copySavedMap(dir + "/f.map", "/dev/full"), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir + "/absent.1.map"));
    std::filesystem::remove_all(dir);
}

// Mutated files: each is refused or gives a map that passes the map's
// consistency checks, can be used (every observation placed from its depth,
// every map point projected into the cameras that see it) and saves to bytes
// that read back and save again to the same bytes; a stream that cannot seek
// gives the same answer. LUMORIX_MAP_FILE_MUTATIONS sets the count (100000
// for the long run).
TEST(MapFile, MutatedFilesAreRefusedOrWhole) {
    // Two sources: a synthetic map saved once (its camera ids offset, its
    // rotations in the written form) and the hand-built one with a prior.
    std::vector<std::string> sources;
    {
        auto first = Map::create();
        ASSERT_TRUE(load(*first, save(*slam_test::makeSyntheticMap(10, 4, 6, 11))));
        sources.push_back(save(*first));
        HandBuiltMap h;
        auto second = Map::create();
        ASSERT_TRUE(load(*second, save(*h.map)));
        sources.push_back(save(*second));
    }
    int runs = 2000;
    if (const char *text = std::getenv("LUMORIX_MAP_FILE_MUTATIONS")) runs = std::max(1, std::atoi(text));
    std::mt19937 rng(5);
    // Two draws in one call are made in statements of their own (the value
    // before the place, as these files have always been mutated), so that
    // every compiler makes the same files.
    const auto uniform = [&](std::size_t n) { return std::size_t(rng() % std::max<std::size_t>(n, 1)); };
    const std::int32_t words[] = {0, 1, -1, 2, 7, 1000000, 1000001, 999999, 0x7fffffff, std::int32_t(0x80000000),
                                  1 << 30, 0x7fc00000 /* NaN as a float */, 0x7f800000 /* inf */};
    const double doubles[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1.0, 1e308, 5e-324};
    auto search = slam::MapSearch::create();
    int accepted = 0, sameBytes = 0, rotationsRewritten = 0, recordsRewritten = 0;
    for (int run = 0; run < runs; ++run) {
        const std::string &source = sources[std::size_t(run) % sources.size()];
        std::string bytes = source;
        for (int k = 0, n = 1 + int(uniform(3)); k < n && !bytes.empty(); ++k) {
            switch (uniform(7)) {
            case 0:
                bytes[uniform(bytes.size())] ^= char(1 << uniform(8));
                break;
            case 1: bytes.resize(uniform(bytes.size())); break;
            case 2:
                if (bytes.size() >= 32) {
                    const std::int32_t word = words[uniform(std::size(words))];
                    putI32(bytes, 28 + uniform(bytes.size() - 31), word);
                }
                break;
            case 3:
                if (bytes.size() >= 32) {
                    const std::int32_t word = std::int32_t(rng() >> uniform(31));
                    putI32(bytes, 28 + uniform(bytes.size() - 31), word);
                }
                break;
            case 4:
                if (bytes.size() >= 36) {
                    const double value = doubles[uniform(std::size(doubles))];
                    putF64(bytes, 28 + uniform(bytes.size() - 35), value);
                }
                break;
            case 5: {
                const std::size_t at = uniform(bytes.size());
                bytes.erase(at, 1 + uniform(std::min<std::size_t>(16, bytes.size() - at)));
                break;
            }
            default: {
                const std::size_t at = uniform(bytes.size());
                const std::size_t length = 1 + uniform(16);
                bytes.insert(at, source.substr(uniform(source.size()), length));
            }
            }
        }
        auto map = Map::create();
        const bool ok = load(*map, bytes);
        if (run % 4 == 0) {
            auto other = Map::create();
            ASSERT_EQ(loadUnseekable(*other, bytes), ok) << "run " << run;
        }
        if (!ok) continue;
        ++accepted;
        ASSERT_TRUE(slam_test::checkMapInvariants(*map)) << "run " << run;
        search->fullConsistencyCheck(*map);
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            ASSERT_TRUE(keyFrame.pose.translation.allFinite() && keyFrame.pose.rotation.coeffs().allFinite());
            ASSERT_NEAR(keyFrame.pose.rotation.norm(), 1.0, 1e-9);
            for (const slam::MapPointObservation &o : map->keyFrameObservations(keyFrame.id)) {
                ASSERT_FALSE(o.keyPoints.empty());
                Eigen::Vector3d position;
                if (o.pointFromDepth(keyFrame.pose, *map, position)) {
                    ASSERT_TRUE(position.allFinite());
                }
                const slam::Camera &camera = map->camera(o.keyPoints.front().cameraId);
                Eigen::Vector2f pixel;
                camera.model->projectToPixel(
                    camera.pose * (keyFrame.pose.inverse() * map->mapPoint(o.mapPointId).position), &pixel);
            }
            if (keyFrame.pointCloud) {
                util::PointCloud copy = *keyFrame.pointCloud;
                copy.updateCentroid();
                ASSERT_EQ(copy.centroid, keyFrame.pointCloud->centroid);
            }
        }
        const std::string saved = save(*map);
        // What the format lets differ: rotation blocks within the reader's
        // tolerance of a rotation are written in the writer's form, records
        // it lets a writer add are dropped or numbered again (observations of
        // map point 0; descriptor records shared or never referenced).
        if (saved == bytes) {
            ++sameBytes;
        } else if (differsOnlyInSmallDoubles(bytes, saved)) {
            ++rotationsRewritten;
        } else {
            ++recordsRewritten;
        }
        auto again = Map::create();
        ASSERT_TRUE(load(*again, saved)) << "run " << run;
        ASSERT_TRUE(save(*again) == saved) << "run " << run << ": a second save differs";
    }
    EXPECT_GT(accepted, 0);
    std::printf("%d mutated files, %d accepted: %d saved to the same bytes, %d with rotations rewritten, %d with "
                "records dropped or numbered again\n",
                runs, accepted, sameBytes, rotationsRewritten, recordsRewritten);
}

}  // namespace
