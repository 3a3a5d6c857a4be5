#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/loop_closure.hpp"
#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "slam/map_maintenance.hpp"
#include "testing/rig.hpp"

namespace slam {
namespace {

// A loop around a cylindrical wall: key frames on a circle of radius 2 m
// looking outwards at map points on a wall of radius 6 m. The old side (the
// first 12 key frames, ids 1 to 12) has true poses; the recent chain (ids 20
// to 28, an id gap of 8 after the old side) drifts linearly up to `drift`
// metres and `yawDegrees` of yaw at the current key frame 28, which stands
// near key frame 1. Odometry links carry the true relative motion; the VIO
// poses equal the drifted map poses. Each key frame's new map points are
// placed with its own (drifted) pose; key frame 28's points duplicate world
// points of key frames 1 and 2 (`matches`).
struct LoopFixture {
    static constexpr int kOld = 12;
    static constexpr int kChain = 9;
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    std::vector<int> ids;
    std::vector<util::SE3> truth;
    std::vector<Eigen::Vector3d> worldPoints;
    std::vector<cv::DMatch> matches;

    explicit LoopFixture(double drift = 1.0, double yawDegrees = 3.0) {
        Camera &camera = map->addCamera(0);
        camera.model = Camera::Model::create(0, nullptr, 0);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const int n = kOld + kChain;
        for (int k = 0; k < n; ++k) {
            const double angle = 2.0 * M_PI * k / 20.0 + (k == n - 1 ? 0.05 : 0.0);
            const Eigen::Vector3d eye(2.0 * std::cos(angle), 2.0 * std::sin(angle), 0.05 * std::sin(3 * angle));
            truth.push_back(synthetic::lookAt(eye, eye + Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0)));
            ids.push_back(k < kOld ? k + 1 : k + 8);
        }
        int nextPoint = 1;
        std::vector<std::vector<int>> pointsOf(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const double f = k < kOld ? 0.0 : double(k - kOld + 1) / kChain;
            const util::SE3 driftTransform(f * drift * Eigen::Vector3d(0.6, 0.8, 0.0),
                                           Eigen::Quaterniond(Eigen::AngleAxisd(f * yawDegrees * M_PI / 180.0,
                                                                                Eigen::Vector3d::UnitZ())));
            KeyFrame &keyFrame = map->addKeyFrame(ids[std::size_t(k)]);
            keyFrame.time = k;
            keyFrame.pose = driftTransform * truth[std::size_t(k)];
            keyFrame.vioPose = keyFrame.pose;
            keyFrame.hasVioPrior = true;
            if (k > 0) {
                map->setPreviousKeyFrame(keyFrame.id, ids[std::size_t(k - 1)]);
                OdometryLink &link = map->odometryLink(ids[std::size_t(k - 1)], keyFrame.id);
                link.type = 1;
                link.relativePose() = truth[std::size_t(k)].inverse() * truth[std::size_t(k - 1)];
                for (int i = 0; i < 3; ++i) {
                    link.uncertainty()[std::size_t(4 * i)] = 500.0f;
                    link.uncertainty()[std::size_t(9 + 4 * i)] = 100.0f;
                }
            }
            // New points of this key frame, 25 on the wall ahead of it: true on
            // the old side, placed as the successor (their last observer) sees
            // them in the chain.
            const bool current = k == n - 1;
            const int count = current ? 0 : 25;
            for (int i = 0; i < count; ++i) {
                const util::SE3 &pose = truth[std::size_t(k)];
                const Eigen::Vector3d dir = pose.rotationMatrix() * Eigen::Vector3d(0.5 * u(rng), 0.35 * u(rng), 1.0);
                // Ray from the eye to the wall of radius 6.
                const Eigen::Vector3d e = pose.translation;
                const double a = dir.head<2>().squaredNorm(), b = 2 * e.head<2>().dot(dir.head<2>()),
                             c = e.head<2>().squaredNorm() - 36.0;
                const double s = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
                worldPoints.push_back(e + s * dir);
                const int id = nextPoint++;
                const double g = k < kOld ? 0.0 : double(std::min(k + 1, n - 2) - kOld + 1) / kChain;
                const util::SE3 later(g * drift * Eigen::Vector3d(0.6, 0.8, 0.0),
                                      Eigen::Quaterniond(Eigen::AngleAxisd(g * yawDegrees * M_PI / 180.0,
                                                                           Eigen::Vector3d::UnitZ())));
                map->addMapPoint(id).position = later * worldPoints.back();
                pointsOf[std::size_t(k)].push_back(id);
            }
        }
        // Observations: by the key frame that made the point and its successor.
        for (int k = 0; k < n - 1; ++k) {
            for (int id : pointsOf[std::size_t(k)]) {
                for (int o = k; o <= std::min(k + 1, n - 2); ++o) observe(o, id, worldPoints[std::size_t(id - 1)]);
            }
        }
        // The current key frame sees the world points of key frames 1 and 2
        // again, as new points placed in its drifted frame.
        const int current = n - 1;
        const util::SE3 currentDrift = map->keyFrame(ids.back()).pose * truth.back().inverse();
        for (int k : {0, 1}) {
            for (int oldId : pointsOf[std::size_t(k)]) {
                const Eigen::Vector3d &world = worldPoints[std::size_t(oldId - 1)];
                if (!visible(current, world)) continue;
                const int id = nextPoint++;
                worldPoints.push_back(world);
                map->addMapPoint(id).position = currentDrift * world;
                observe(current, id, world);
                if (visible(current - 1, world)) observe(current - 1, id, world);
                matches.emplace_back(id, oldId, 0.0f);
            }
        }
    }

    bool visible(int k, const Eigen::Vector3d &world) const {
        const Eigen::Vector3d p = truth[std::size_t(k)].inverse() * world;
        return p.z() > 0.1 && std::abs(p.x() / p.z()) < 0.8 && std::abs(p.y() / p.z()) < 0.6;
    }

    void observe(int k, int pointId, const Eigen::Vector3d &world) {
        const Eigen::Vector3d p = truth[std::size_t(k)].inverse() * world;
        MapPointObservation &o = map->addObservation(ids[std::size_t(k)], pointId);
        o.keyPoints.push_back({0, Eigen::Vector2f(float(p.x() / p.z()), float(p.y() / p.z()))});
    }

    KeyFrame &current() { return map->keyFrame(ids.back()); }
    const KeyFrame &keyFrame(int k) { return map->keyFrame(ids[std::size_t(k)]); }
};

struct Optimizer {
    std::unique_ptr<Deduplicator> deduplicator;
    DebugPublisher publisher;
    std::unique_ptr<LoopClosureOptimizer> optimizer;
    DebugPublisher::CurrentLoopClosureStats stats;

    explicit Optimizer(const odometry::Parameters &parameters)
        : deduplicator(Deduplicator::create(parameters.slam)),
          optimizer(LoopClosureOptimizer::create(*deduplicator, parameters, &publisher)) {}

    bool run(LoopFixture &f, KeyFrame &current, const KeyFrame &target, const util::SE3 *icpPose, bool apply,
             int gap, bool withMatches = true) {
        stats = DebugPublisher::CurrentLoopClosureStats();
        return optimizer->optimizeLoopClosure(*f.map, current, target, icpPose,
                                              withMatches ? f.matches : std::vector<cv::DMatch>(), apply, gap, stats);
    }
};

std::string serialized(const Map &map) {
    const std::string path = ::testing::TempDir() + "/loop_closure_map.bin";
    saveMap(map, path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double degrees(const util::SE3 &a, const util::SE3 &b) { return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI; }

TEST(LoopClosureOptimizer, DriftedChainReturnsToTheTruth) {
    for (const bool icp : {false, true}) {
        SCOPED_TRACE(icp ? "ICP pose" : "matches");
        LoopFixture f;
        Optimizer o(f.parameters);
        const util::SE3 before = f.current().pose;
        // 1 m of drift, plus the 3 degrees of yaw about the origin.
        EXPECT_NEAR((before.translation - f.truth.back().translation).norm(), 1.08, 0.01);
        std::vector<std::vector<int>> oldObservers;
        for (const cv::DMatch &m : f.matches) {
            const IdSet &set = f.map->observingKeyFrameSet(m.trainIdx);
            oldObservers.emplace_back(set.begin(), set.end());
        }
        const util::SE3 icpPose = f.truth.back();
        ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), icp ? &icpPose : nullptr, true, 6, !icp));
        EXPECT_TRUE(o.stats.optimizationAttempted);
        EXPECT_EQ(o.stats.chainLength, 10u);  // ids 20 to 28 and the anchor 12
        EXPECT_FALSE(o.stats.optimizerFailed);
        EXPECT_LT(o.stats.tiltDegrees, 0.1);

        const KeyFrame &current = f.current();
        if (icp) {
            EXPECT_EQ(current.pose.translation, icpPose.translation);
            EXPECT_EQ(current.pose.rotation.coeffs(), icpPose.rotation.coeffs());
        }
        EXPECT_LT((current.pose.translation - f.truth.back().translation).norm(), 0.02);
        EXPECT_LT(degrees(current.pose, f.truth.back()), 0.2);
        double worst = 0.0;
        for (std::size_t k = 0; k < f.ids.size(); ++k) {
            worst = std::max(worst, (f.keyFrame(int(k)).pose.translation - f.truth[k].translation).norm());
        }
        EXPECT_LT(worst, 0.05);
        RecordProperty(icp ? "icp_chain_worst_mm" : "matches_chain_worst_mm", std::to_string(worst * 1000));
        // The chain's points moved with it.
        for (const MapPoint &p : f.map->mapPoints()) {
            EXPECT_LT((p.position - f.worldPoints[std::size_t(p.id - 1)]).norm(), 0.05) << p.id;
        }
        if (!icp) {
            // The old points merged into the current key frame's.
            for (std::size_t i = 0; i < f.matches.size(); ++i) {
                EXPECT_FALSE(f.map->hasMapPoint(f.matches[i].trainIdx));
                for (int k : oldObservers[i]) EXPECT_TRUE(f.map->hasObservation(k, f.matches[i].queryIdx));
            }
        }
    }
}

TEST(LoopClosureOptimizer, ChainTable) {
    struct Case {
        const char *name;
        int gap;
        bool apply;
        bool dropLink;
        bool shortChain;
        bool result;
        std::uint64_t chainLength;
        bool changes;
    };
    const Case cases[] = {
        {"id gap ends the chain at the older key frame", 6, true, false, false, true, 10, true},
        {"no gap limit reaches the target", 0, true, false, false, true, 21, true},
        {"missing link gives a chain of one", 6, true, true, false, false, 1, false},
        {"chain of two is too short to apply", 6, true, false, true, false, 2, false},
        {"chain of two without apply", 6, false, false, true, true, 2, false},
        {"apply false optimises without writing", 6, false, false, false, true, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        if (c.dropLink) f.map->removeOdometryLink(f.ids[f.ids.size() - 2], f.ids.back());
        Optimizer o(f.parameters);
        const std::string before = serialized(*f.map);
        KeyFrame &current = c.shortChain ? f.map->keyFrame(f.ids[1]) : f.current();
        EXPECT_EQ(o.run(f, current, f.keyFrame(0), nullptr, c.apply, c.gap, !c.shortChain), c.result);
        EXPECT_EQ(o.stats.chainLength, c.chainLength);
        EXPECT_EQ(serialized(*f.map) != before, c.changes);
    }
}

TEST(LoopClosureOptimizer, FailedChecksLeaveTheMapUnchanged) {
    struct Case {
        const char *name;
        void (*setup)(LoopFixture &);
        bool invalidLinks;
        bool optimizerFailed;
    };
    const Case cases[] = {
        {"optimizer failure",
         [](LoopFixture &f) { f.map->mapPoint(f.matches[0].trainIdx).position.x() = std::nan(""); }, false, true},
        {"tilt above 3 degrees",
         [](LoopFixture &f) {
             KeyFrame &k = f.map->keyFrame(f.ids[15]);
             k.vioPose.rotation = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * k.vioPose.rotation;
         },
         false, false},
        {"invalid odometry link",
         [](LoopFixture &f) {
             f.map->odometryLinkAt(f.ids[14], f.ids[15]).relativePose().translation += Eigen::Vector3d(1.5, 0, 0);
         },
         true, false},
        {"fewer than 3 landmark inliers", [](LoopFixture &f) { f.parameters.slam.useLandmarks = true; }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        c.setup(f);
        Optimizer o(f.parameters);
        const std::string before = serialized(*f.map);
        EXPECT_FALSE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
        EXPECT_TRUE(serialized(*f.map) == before);
        EXPECT_EQ(o.stats.invalidOdometryLinks, c.invalidLinks);
        EXPECT_EQ(o.stats.optimizerFailed, c.optimizerFailed);
    }
}

TEST(LoopClosureOptimizer, TiltAtTheLimitPasses) {
    const auto tilted = [](LoopFixture &f) {
        KeyFrame &k = f.map->keyFrame(f.ids[15]);
        k.vioPose.rotation = Eigen::AngleAxisd(2.5 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * k.vioPose.rotation;
    };
    LoopFixture probe;
    tilted(probe);
    Optimizer measure(probe.parameters);
    ASSERT_TRUE(measure.run(probe, probe.current(), probe.keyFrame(0), nullptr, false, 6));
    // The gravity prior pulls the optimised key frame towards the tilted VIO a little.
    const double tilt = measure.stats.tiltDegrees;
    EXPECT_GT(tilt, 1.5);
    EXPECT_LT(tilt, 2.5);

    // The float limits just above and just below the measured tilt.
    float atOrAbove = float(tilt);
    if (double(atOrAbove) < tilt) atOrAbove = std::nextafter(atOrAbove, 100.0f);
    const float below = std::nextafter(atOrAbove, 0.0f);
    for (const float limit : {atOrAbove, below}) {
        LoopFixture f;
        tilted(f);
        f.parameters.slam.loopClosureMaxTilt = limit;
        Optimizer o(f.parameters);
        EXPECT_EQ(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6), limit == atOrAbove);
        EXPECT_EQ(o.stats.tiltDegrees, tilt);
    }
}

TEST(LoopClosureOptimizerDeathTest, DetachedChainIsFatal) {
    LoopFixture f;
    Optimizer o(f.parameters);
    // Key frame 1 has no previous key frame.
    KeyFrame &first = f.map->keyFrame(f.ids[0]);
    const util::SE3 pose;
    EXPECT_DEATH(o.run(f, first, f.current(), nullptr, true, 0), "Lumorix ERROR: Sparse: detached loop closure");
    EXPECT_DEATH(o.run(f, first, f.current(), &pose, true, 0), "Lumorix ERROR: ICP:    detached loop closure");
}

}  // namespace
}  // namespace slam
