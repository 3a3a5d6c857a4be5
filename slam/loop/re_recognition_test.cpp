// Place recognition on crafted maps with computed truth: old key frames that
// saw a set of landmarks (old map points at the true positions) and a pending
// key frame of a drifted map that sees them again through new map points with
// the same descriptors.

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/loop/loop_test_support.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "util/counting_new.hpp"

namespace {

constexpr int kCurrent = 100;
constexpr double kCurrentTime = 100.0;
constexpr double kFocalLength = 400.0;

using Descriptor = slam::DescriptorObservationImpl<32>;

struct StatusRecorder : slam::DebugPublisher {
    std::vector<int> codes;
    void loopClosureStatus(int code) override { codes.push_back(code); }
};

/// The map: pinhole camera 0; landmarks in front of the true current pose;
/// old key frames placed near it that see chosen landmarks through old map
/// points (ids oldBase + landmark) at the true positions; the pending key
/// frame 100 of a map drifted by `drift`, seeing chosen landmarks through new
/// map points (ids currentBase + landmark).
struct World {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::mt19937 rng;
    /// Current key frame to old-map coordinates, the truth.
    util::SE3 truePose{Eigen::Vector3d(1.0, 0.5, 0.2),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))};
    /// Old-map to current-map coordinates.
    util::SE3 drift{Eigen::Vector3d(0.2, -0.1, 0.05),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()))};
    std::vector<Eigen::Vector3d> landmarks;
    std::vector<Descriptor> descriptors;
    int oldBase = 10000;
    int currentBase = 20000;

    explicit World(int landmarkCount, unsigned seed = 3) : rng(seed) {
        slam::Camera &camera = map->addCamera(0);
        camera.id = 0;
        const double p[4] = {kFocalLength, kFocalLength, 320.0, 240.0};
        camera.model = slam::Camera::Model::create(1, p, 4);
        std::uniform_real_distribution<double> u(-1.0, 1.0), z(2.0, 6.0);
        for (int l = 0; l < landmarkCount; ++l) {
            // One draw per statement, in the order this world has always been
            // drawn in (components last to first), so that every compiler
            // builds the same world.
            const double depth = z(rng);
            const double y = 0.5 * depth * u(rng);
            landmarks.push_back(truePose * Eigen::Vector3d(0.7 * depth * u(rng), y, depth));
            Descriptor d;
            for (std::uint8_t &b : d.bytes) b = std::uint8_t(rng());
            descriptors.push_back(d);
        }
    }

    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int l = from; l < to; ++l) out.push_back(l);
        return out;
    }

    /// A descriptor of landmark l seen from `centre`, with `flips` bits changed.
    Descriptor view(int l, const Eigen::Vector3d &position, const Eigen::Vector3d &centre, int flips) {
        Descriptor d = descriptors[std::size_t(l)];
        for (int f = 0; f < flips; ++f) d.bytes[rng() % 32] ^= std::uint8_t(1u << (rng() % 8));
        const Eigen::Vector3d direction = (position - centre).normalized();
        for (int i = 0; i < 3; ++i) d.direction[i] = float(direction[i]);
        d.logScaledDistance = float(std::log((position - centre).norm()));
        return d;
    }

    Eigen::Vector2f pixel(const util::SE3 &keyFrameToWorld, const Eigen::Vector3d &world) const {
        const Eigen::Vector3d p = keyFrameToWorld.inverse() * world;
        return Eigen::Vector2f(float(kFocalLength * p.x() / p.z() + 320.0), float(kFocalLength * p.y() / p.z() + 240.0));
    }

    void observe(int keyFrameId, int pointId, const Eigen::Vector2f &at) {
        slam::MapPointObservation &o = map->addObservation(keyFrameId, pointId);
        slam::MapPointObservation::KeyPoint k;
        k.cameraId = 0;
        k.point = at;
        o.keyPoints.push_back(k);
    }

    /// A stored old key frame near the true pose that sees `seen`.
    void addOld(int id, double time, const std::vector<int> &seen) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        slam::KeyFrame &kf = map->addKeyFrame(id);
        kf.time = time;
        const double angle = 0.1 * u(rng), z = 0.1 * u(rng), y = 0.1 * u(rng);
        kf.pose = truePose * util::SE3(Eigen::Vector3d(0.1 * u(rng), y, z),
                                       Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY())));
        for (int l : seen) {
            const int m = oldBase + l;
            const Eigen::Vector3d &x = landmarks[std::size_t(l)];
            if (!map->hasMapPoint(m)) {
                map->addMapPoint(m).position = x;
            }
            map->addDescriptor(m, view(l, x, kf.pose.translation, 2), 32);
            observe(id, m, pixel(kf.pose, x));
        }
    }

    /// The pending key frame: sees `matching` with the landmarks' descriptors
    /// and `other` with unrelated ones; 0.3 px noise.
    slam::KeyFrame &addCurrent(const std::vector<int> &matching, const std::vector<int> &other = {}) {
        slam::KeyFrame &kf = map->beginKeyFrame(kCurrent);
        kf.time = kCurrentTime;
        kf.pose = drift * truePose;
        std::normal_distribution<float> noise(0.0f, 0.3f);
        for (const std::vector<int> *list : {&matching, &other}) {
            for (int l : *list) {
                const int m = currentBase + l;
                const Eigen::Vector3d &x = landmarks[std::size_t(l)];
                map->addPendingMapPoint(m).position = drift * x;
                Descriptor d = view(l, drift * x, kf.pose.translation, 3);
                if (list == &other) {
                    for (std::uint8_t &b : d.bytes) b = std::uint8_t(rng());
                }
                map->addDescriptor(m, d, 32);
                const float dy = noise(rng);
                observe(kCurrent, m, pixel(truePose, x) + Eigen::Vector2f(noise(rng), dy));
            }
        }
        return kf;
    }

    const slam::KeyFrame &current() const { return *map->pendingKeyFrame(); }
    const slam::Camera &camera() const { return map->camera(0); }

    std::string bytes() const {
        std::ostringstream out;
        writeBinaryMap(*map, out, true);
        return out.str();
    }
};

using slam_test::angleDegrees;

// A revisited place: the right key frame (ties to the lowest id), every match
// right, the pose within 2 cm and 0.3 degrees of the truth, the statistics
// filled in, and the same answer from the whole map.
TEST(ReRecognition, RecognisesARevisitedPlace) {
    World w(150);
    const std::vector<int> all = World::range(0, 150);
    w.addOld(2, 10.0, World::range(0, 75));
    w.addOld(3, 11.0, all);
    w.addOld(5, 12.0, all);
    w.addCurrent(all);
    StatusRecorder publisher;
    auto recognition = slam::ReRecognition::create(w.parameters, &publisher);
    for (bool wholeMap : {false, true}) {
        SCOPED_TRACE(wholeMap);
        slam::ReRecognition::Result result;
        if (wholeMap) {
            recognition->matchWholeMap(*w.map, w.current(), w.camera(), result);
        } else {
            recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
        }
        EXPECT_TRUE(publisher.codes.empty());
        ASSERT_EQ(result.keyFrame, &w.map->keyFrame(3));
        EXPECT_FALSE(result.reprojectionOnly);
        EXPECT_EQ(result.matches.size(), 150u);
        for (const cv::DMatch &m : result.matches) EXPECT_EQ(m.queryIdx - w.currentBase, m.trainIdx - w.oldBase);
        EXPECT_LT((result.pose.translation - w.truePose.translation).norm(), 0.02);
        EXPECT_LT(angleDegrees(result.pose, w.truePose), 0.3);
        const slam::DebugPublisher::CurrentLoopClosureStats &s = result.stats;
        EXPECT_EQ(s.keyFrameMapPointsWithDescriptors, 150u);
        EXPECT_EQ(s.candidateMapPoints, 150u);
        EXPECT_EQ(s.descriptorMatches, 150u);
        EXPECT_EQ(s.ransacInliers, 150u);
        EXPECT_EQ(s.reprojectionMatches, 300u);
        EXPECT_EQ(s.finalInliers, 150u);
        EXPECT_EQ(s.votes, 150u);
        EXPECT_TRUE(s.pnpRefined);
        EXPECT_NEAR(s.votedKeyFrameDistance,
                    (w.map->keyFrame(3).pose.translation - w.current().pose.translation).norm(), 1e-9);
        EXPECT_TRUE(result.ransac.refined);
        EXPECT_EQ(result.ransac.pose.translation, result.finalRansac.pose.translation);
    }
}

struct StatusCase {
    const char *name;
    int status;
    std::function<void(World &, odometry::Parameters &)> build;
    bool wholeMap = false;
};

// Each failure reports its code, leaves no key frame and no match, keeps the
// key frame's own pose, and leaves the map as it was, byte for byte.
TEST(ReRecognition, StatusCodes) {
    const int minInliers = int(odometry::Parameters().slam.loopClosureMinInliers);
    const std::vector<StatusCase> cases = {
        {"every key frame too recent", 1,
         [](World &w, odometry::Parameters &) {
             w.addOld(2, kCurrentTime - 4.5, World::range(0, 120));
             w.addCurrent(World::range(0, 120));
         }},
        {"the walk stops at the first recent key frame", 1,
         [](World &w, odometry::Parameters &) {
             w.addOld(2, kCurrentTime - 1.0, World::range(0, 10));
             w.addOld(3, 10.0, World::range(10, 120));  // older, but after a recent one
             w.addCurrent(World::range(10, 120));
         }},
        {"every old key frame in the local map", 1,
         [](World &w, odometry::Parameters &) {
             w.addOld(2, 10.0, World::range(0, 120));
             w.addCurrent(World::range(120, 130));
             for (int l = 0; l < 50; ++l) w.observe(kCurrent, w.oldBase + l, Eigen::Vector2f(100, 100));
         }},
        {"RANSAC inliers one short", 2,
         [minInliers](World &w, odometry::Parameters &) {
             w.addOld(2, 10.0, World::range(0, 120));
             w.addCurrent(World::range(0, minInliers - 1), World::range(minInliers - 1, 120));
         }},
        {"RANSAC inliers at the minimum, too few reprojection matches", 3,
         [minInliers](World &w, odometry::Parameters &) {
             w.addOld(2, 10.0, World::range(0, 120));
             w.addCurrent(World::range(0, minInliers), World::range(minInliers, 120));
         }},
        {"too few final inliers", 4,
         [](World &w, odometry::Parameters &p) {
             p.slam.loopClosureMinReprojectionMatches = 20;
             w.addOld(2, 10.0, World::range(0, 120));
             w.addCurrent(World::range(0, 40), World::range(40, 120));
         }},
        {"a pose that was not refined", 4,
         [](World &w, odometry::Parameters &p) {
             p.odometry.pnpDlsRefinement = false;
             p.odometry.pnpPointSetAlignment = false;
             w.addOld(2, 10.0, World::range(0, 120));
             w.addCurrent(World::range(0, 120));
         }},
        {"nine votes at most", 5,
         [](World &w, odometry::Parameters &) {
             for (int k = 0; k < 12; ++k) w.addOld(2 + k, 10.0 + k, World::range(9 * k, 9 * k + 9));
             w.addCurrent(World::range(0, 108));
         }},
        {"votes only from within the gap", 5,
         [](World &w, odometry::Parameters &) {
             w.addOld(2, kCurrentTime - 1.0, World::range(0, 120));
             w.addCurrent(World::range(0, 120));
         },
         true},
        {"a map without descriptors", 1,
         [](World &w, odometry::Parameters &) {
             w.addOld(2, 10.0, World::range(0, 120));
             for (int l = 0; l < 120; ++l) w.map->clearDescriptors(w.oldBase + l);
             w.addCurrent(World::range(0, 120));
         },
         true},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        World w(130);
        odometry::Parameters parameters;
        c.build(w, parameters);
        StatusRecorder publisher;
        auto recognition = slam::ReRecognition::create(parameters, &publisher);
        const std::string before = w.bytes();
        slam::ReRecognition::Result result;
        result.matches.emplace_back(1, 2, -1, 0.0f);
        result.keyFrame = &w.map->keyFrames().begin().operator*();
        if (c.wholeMap) {
            recognition->matchWholeMap(*w.map, w.current(), w.camera(), result);
        } else {
            recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
        }
        EXPECT_EQ(publisher.codes, std::vector<int>{c.status});
        EXPECT_EQ(result.keyFrame, nullptr);
        EXPECT_TRUE(result.matches.empty());
        EXPECT_EQ(result.pose.translation, w.current().pose.translation);
        EXPECT_EQ(result.pose.rotation.coeffs(), w.current().pose.rotation.coeffs());
        EXPECT_EQ(w.bytes(), before);
    }
    // With ten votes for one key frame the last case but one succeeds.
    World w(130);
    for (int k = 0; k < 12; ++k) w.addOld(2 + k, 10.0 + k, World::range(9 * k, 9 * k + 9));
    w.observe(7, w.oldBase + 9 * 6, Eigen::Vector2f(100, 100));  // key frame 7 sees one more
    w.addCurrent(World::range(0, 108));
    auto recognition = slam::ReRecognition::create(w.parameters, nullptr);
    slam::ReRecognition::Result result;
    recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
    EXPECT_EQ(result.keyFrame, &w.map->keyFrame(7));
}

// Key frames read from a map file carry an earlier session's times: the time
// gap, which keeps a loop from closing on the key frames just made, does not
// apply to them (before, during or after the current key frame's time).
TEST(ReRecognition, LoadedKeyFramesAreNeverTooRecent) {
    for (const double time : {kCurrentTime - 1.0, kCurrentTime, kCurrentTime + 100.0}) {
        for (const bool loaded : {false, true}) {
            SCOPED_TRACE(std::to_string(time) + (loaded ? " loaded" : " made in this session"));
            World w(130);
            w.addOld(2, time, World::range(0, 120));
            w.map->keyFrame(2).loaded = loaded;
            w.addCurrent(World::range(0, 120));
            auto recognition = slam::ReRecognition::create(w.parameters, nullptr);
            slam::ReRecognition::Result result;
            recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
            EXPECT_EQ(result.keyFrame, loaded ? &w.map->keyFrame(2) : nullptr);
            recognition->matchWholeMap(*w.map, w.current(), w.camera(), result);
            EXPECT_EQ(result.keyFrame, loaded ? &w.map->keyFrame(2) : nullptr);
        }
    }
}

// Candidates depend on the map and the key frame only: the map points that a
// previous recognition's key frame held do not stay excluded.
TEST(ReRecognition, ResultsDoNotDependOnThePreviousCall) {
    auto build = [](bool swapped) {
        auto w = std::make_unique<World>(120, 5);
        if (swapped) std::swap(w->oldBase, w->currentBase);
        w->addOld(2, 10.0, World::range(0, 120));
        w->addCurrent(World::range(0, 120));
        return w;
    };
    auto first = build(false), second = build(true);
    odometry::Parameters parameters;
    auto fresh = slam::ReRecognition::create(parameters, nullptr);
    auto used = slam::ReRecognition::create(parameters, nullptr);
    slam::ReRecognition::Result a, b;
    used->matchMapPointsOutsideLocalMap(*first->map, first->current(), first->camera(), false, true, b);
    ASSERT_FALSE(b.matches.empty());
    fresh->matchMapPointsOutsideLocalMap(*second->map, second->current(), second->camera(), false, true, a);
    used->matchMapPointsOutsideLocalMap(*second->map, second->current(), second->camera(), false, true, b);
    ASSERT_EQ(a.matches.size(), 120u);
    ASSERT_EQ(b.matches.size(), a.matches.size());
    for (std::size_t i = 0; i < a.matches.size(); ++i) {
        EXPECT_EQ(a.matches[i].queryIdx, b.matches[i].queryIdx);
        EXPECT_EQ(a.matches[i].trainIdx, b.matches[i].trainIdx);
    }
    EXPECT_EQ(a.keyFrame, b.keyFrame);
}

// The visibility filter: candidates behind the camera or seen only from more
// than 60 degrees away are dropped; a map point seen by several old key frames
// is one candidate; the key frame's own map points are never candidates.
TEST(ReRecognition, CandidateFilters) {
    World w(120);
    w.addOld(2, 10.0, World::range(0, 120));
    w.addOld(3, 11.0, World::range(0, 60));
    w.addCurrent(World::range(0, 120));
    // The current key frame also tracks ten old points.
    for (int l = 0; l < 10; ++l) w.observe(kCurrent, w.oldBase + l, Eigen::Vector2f(100, 100));
    // Behind the camera.
    w.map->mapPoint(w.oldBase + 20).position = w.truePose * Eigen::Vector3d(0, 0, -3);
    // Seen only from the side (90 degrees off the current ray).
    for (slam::DescriptorObservationBase *g : {const_cast<slam::DescriptorObservationBase *>(
                                                   &w.map->descriptorGeometry(w.oldBase + 21, 0)),
                                               const_cast<slam::DescriptorObservationBase *>(
                                                   &w.map->descriptorGeometry(w.oldBase + 21, 1))}) {
        const Eigen::Vector3d side = w.truePose.rotation * Eigen::Vector3d::UnitX();
        for (int i = 0; i < 3; ++i) g->direction[i] = float(side[i]);
    }
    StatusRecorder publisher;
    auto recognition = slam::ReRecognition::create(w.parameters, &publisher);
    slam::ReRecognition::Result result;
    recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
    EXPECT_EQ(result.stats.candidateMapPoints, 120u - 10u - 2u);
    for (const cv::DMatch &m : result.matches) {
        EXPECT_GE(m.trainIdx - w.oldBase, 10);
        EXPECT_NE(m.trainIdx - w.oldBase, 20);
        EXPECT_NE(m.trainIdx - w.oldBase, 21);
    }
}

// The whole map never matches the key frame's own map points to themselves
// (merging them would remove them); the other points are recognised as usual.
TEST(ReRecognition, WholeMapSkipsTheKeyFramesOwnPoints) {
    World w(120);
    w.addOld(2, 10.0, World::range(0, 120));
    w.addCurrent(World::range(20, 120));
    // The key frame also tracks the old points of landmarks 0 to 19, seen where they are.
    for (int l = 0; l < 20; ++l) w.observe(kCurrent, w.oldBase + l, w.pixel(w.truePose, w.landmarks[std::size_t(l)]));
    auto recognition = slam::ReRecognition::create(w.parameters, nullptr);
    slam::ReRecognition::Result result;
    recognition->matchWholeMap(*w.map, w.current(), w.camera(), result);
    ASSERT_EQ(result.keyFrame, &w.map->keyFrame(2));
    EXPECT_EQ(result.matches.size(), 100u);
    for (const cv::DMatch &m : result.matches) EXPECT_EQ(m.queryIdx - w.currentBase, m.trainIdx - w.oldBase);
}

// A key frame observation without key points is a fatal internal check, also
// when its map point matched nothing.
TEST(ReRecognitionDeathTest, ObservationWithoutKeyPoints) {
    World w(120);
    w.addOld(2, 10.0, World::range(0, 120));
    w.addCurrent(World::range(0, 100), World::range(100, 120));
    w.map->observation(kCurrent, w.currentBase + 110).keyPoints.clear();
    auto recognition = slam::ReRecognition::create(w.parameters, nullptr);
    slam::ReRecognition::Result result;
    EXPECT_DEATH(
        recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result),
        "Lumorix ERROR: x:602");
}

// Once warm, a recognition does not allocate.
TEST(ReRecognition, NoAllocationOnceWarm) {
    World w(150);
    w.addOld(2, 10.0, World::range(0, 150));
    w.addCurrent(World::range(0, 150));
    StatusRecorder publisher;
    auto recognition = slam::ReRecognition::create(w.parameters, &publisher);
    slam::ReRecognition::Result result;
    for (int i = 0; i < 3; ++i) {
        recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
    }
    ASSERT_EQ(result.matches.size(), 150u);
    const std::size_t before = util_test::allocationsOnThisThread();
    recognition->matchMapPointsOutsideLocalMap(*w.map, w.current(), w.camera(), false, true, result);
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(result.matches.size(), 150u);
}

}  // namespace
