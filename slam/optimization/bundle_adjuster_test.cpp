#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/optimization_test_support.hpp"
#include "slam/map/test_support.hpp"
#include "util/sanitizers.hpp"

namespace {

using slam::BundleAdjuster;
using slam::Map;
using slam_test::Scene;
using slam_test::SceneOptions;
using slam_test::quietParameters;

// A corridor: key frame i (ids[i]) at x = 0.3 i looking along +z (a stereo
// pair of normalized cameras, only the first used); group i of 20 points in front of it at 2.5 to 3.5 m is
// seen, exactly, by key frames i .. i + span - 1. So the newest key frame
// shares points with the span - 1 key frames before it only.
std::unique_ptr<Map> makeCorridor(const std::vector<int> &ids, int span, std::uint64_t seed = 1) {
    auto map = Map::create();
    for (int c = 0; c < 2; ++c) {
        slam::Camera &camera = map->addCamera(c);
        camera.pose.translation = Eigen::Vector3d(-0.1 * c, 0.0, 0.0);
        camera.model = slam::Camera::Model::create(0, nullptr, 0);
    }
    synthetic::Random random(seed);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        slam::KeyFrame &k = map->addKeyFrame(ids[i]);
        k.pose.translation = Eigen::Vector3d(0.3 * double(i), 0.0, 0.0);
        k.vioPose = k.pose;
        if (i > 0) {
            map->setPreviousKeyFrame(ids[i], ids[i - 1]);
            slam::OdometryLink &link = map->odometryLink(ids[i - 1], ids[i]);
            link.type = 1;
            link.relativePose() = k.pose.inverse() * map->keyFrame(ids[i - 1]).pose;
            link.uncertainty() = slam_test::linkUncertainty(0.01, 0.01);
        }
    }
    int pointId = 1;
    for (std::size_t g = 0; g < ids.size(); ++g) {
        for (int n = 0; n < 20; ++n) {
            // Drawn z first, in separate statements, so every compiler builds the same map.
            const double z = random.uniform(2.5, 3.5), y = random.uniform(-0.5, 0.5);
            const Eigen::Vector3d x(0.3 * double(g) + random.uniform(-0.4, 0.4), y, z);
            const int id = pointId++;
            map->addMapPoint(id).position = x;
            for (std::size_t o = g; o < std::min(ids.size(), g + std::size_t(span)); ++o) {
                const Eigen::Vector3d p = map->keyFrame(ids[o]).pose.inverse() * x;
                slam::MapPointObservation &observation = map->addObservation(ids[o], id);
                observation.keyPoints.push_back({0, (p.head<2>() / p.z()).cast<float>()});
            }
        }
    }
    return map;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

std::set<int> freeKeyFrames(const BundleAdjuster &ba, const Map &map) {
    std::set<int> out;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        if (ba.sliceHasKeyFrame(k.id) && !ba.sliceHasFixedKeyFrame(k.id)) out.insert(k.id);
    }
    return out;
}

std::set<int> fixedKeyFrames(const BundleAdjuster &ba, const Map &map) {
    std::set<int> out;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        if (ba.sliceHasFixedKeyFrame(k.id)) out.insert(k.id);
    }
    return out;
}

TEST(SlamBundleAdjuster, LocalRunIsOffByDefaultAndSmallMapsGetAGlobalRun) {
    auto map = makeCorridor(range(1, 8), 3);
    map->keyFrame(8).pose.translation.x() += 0.02;
    const util::SE3 moved = map->keyFrame(8).pose;
    odometry::Parameters parameters = quietParameters();
    auto off = BundleAdjuster::create(parameters);
    EXPECT_EQ(off->localBundleAdjustment(*map, -1, {}), 1);
    EXPECT_TRUE(map->keyFrame(8).pose.translation == moved.translation);

    parameters.slam.localBundleAdjustmentEnabled = true;
    auto ba = BundleAdjuster::create(parameters);
    EXPECT_EQ(ba->localBundleAdjustment(*map, -1, {}), 0);
    EXPECT_EQ(freeKeyFrames(*ba, *map), std::set<int>({2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(fixedKeyFrames(*ba, *map), std::set<int>({1}));
    EXPECT_FALSE(ba->isSliceReference(1));
    EXPECT_LT((map->keyFrame(8).pose.translation - Eigen::Vector3d(2.1, 0, 0)).norm(), 1e-5);
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));

    // The VIO run without fixed key frames is the same global run.
    map->keyFrame(8).pose.translation.x() += 0.02;
    EXPECT_EQ(ba->vioBundleAdjustment(*map, {}, {}), 0);
    EXPECT_EQ(fixedKeyFrames(*ba, *map), std::set<int>({1}));
}

struct WindowCase {
    const char *name;
    std::vector<int> ids;
    int span;
    int firstFree;
    std::uint32_t fixedKeyFrames;
    std::set<int> free;
    std::set<int> fixed;
};

TEST(SlamBundleAdjuster, LocalWindowAndFixedNeighbours) {
    const WindowCase cases[] = {
        // No neighbours outside the window: the 8 newest free, the 9th fixed.
        {"no neighbours", range(1, 12), 3, -1, 20, {5, 6, 7, 8, 9, 10, 11, 12}, {4}},
        {"first free 100", [] { auto v = range(90, 99); v.push_back(102); v.push_back(103); return v; }(), 2, 100,
         20, {102, 103}, {99}},
        {"newest below first free", range(88, 99), 2, 100, 20, {99}, {98}},
        // Window 12, 11 (first free 11) and fixed 10; neighbours 7, 8, 9 for
        // two places: the nearest to 12 (9), then the farthest from all chosen (7).
        {"nearest then farthest", range(1, 12), 6, 11, 3, {11, 12}, {10, 9, 7}},
        // Room for all: smallest ids first, all taken.
        {"room for all", range(1, 12), 6, 11, 4, {11, 12}, {10, 9, 8, 7}},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = makeCorridor(c.ids, c.span);
        odometry::Parameters parameters = quietParameters();
        parameters.slam.localBundleAdjustmentEnabled = true;
        parameters.slam.localBundleAdjustmentFixedKeyFrames = c.fixedKeyFrames;
        parameters.slam.minOptimizationMapPoints = 5;
        auto ba = BundleAdjuster::create(parameters);
        map->keyFrame(c.ids.back()).pose.translation.y() += 0.01;
        EXPECT_NE(ba->localBundleAdjustment(*map, c.firstFree, {}), 2);
        EXPECT_EQ(freeKeyFrames(*ba, *map), c.free);
        EXPECT_EQ(fixedKeyFrames(*ba, *map), c.fixed);
        EXPECT_TRUE(slam_test::checkMapInvariants(*map));
    }
}

TEST(SlamBundleAdjuster, VioAndLoopClosureRunsChooseTheirKeyFrames) {
    auto map = makeCorridor(range(1, 10), 3);
    odometry::Parameters parameters = quietParameters();
    auto ba = BundleAdjuster::create(parameters);
    map->keyFrame(10).pose.translation.y() += 0.01;
    const util::SE3 moved = map->keyFrame(10).pose;

    // VIO run: the given key frames fixed, every other free, nothing applied
    // to points outside the slice, no reference with a fixed list.
    EXPECT_EQ(ba->vioBundleAdjustment(*map, {1, 2}, {}), 0);
    EXPECT_EQ(fixedKeyFrames(*ba, *map), std::set<int>({1, 2}));
    EXPECT_EQ(freeKeyFrames(*ba, *map), std::set<int>({3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(ba->isSliceReference(3));
    EXPECT_LT((map->keyFrame(10).pose.translation - Eigen::Vector3d(2.7, 0, 0)).norm(), 1e-5);

    // Post-loop-closure run back to key frame 6, which is fixed.
    map->keyFrame(10).pose = moved;
    const int loop = 6;
    EXPECT_EQ(ba->loopClosureBundleAdjustment(*map, loop), 0);
    EXPECT_EQ(fixedKeyFrames(*ba, *map), std::set<int>({6}));
    EXPECT_EQ(freeKeyFrames(*ba, *map), std::set<int>({7, 8, 9, 10}));
    EXPECT_TRUE(ba->sliceHasItem(map->keyFrameMapPointIds(6).back()));   // seen by 6, 7, 8
    EXPECT_FALSE(ba->sliceHasItem(map->keyFrameMapPointIds(6).front()));  // seen by 4, 5, 6: pruned
    EXPECT_FALSE(ba->sliceHasItem(map->keyFrameMapPointIds(1).front()));
    EXPECT_LT((map->keyFrame(10).pose.translation - Eigen::Vector3d(2.7, 0, 0)).norm(), 1e-5);
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

TEST(SlamBundleAdjuster, GlobalGaugeFixesTheFirstKeyFrameUnlessLandmarksOrTheCallerFixIt) {
    auto map = makeCorridor(range(1, 5), 3);
    auto ba = BundleAdjuster::create(quietParameters());
    const auto fixedFirst = [&] {
        return ba->globalBundleAdjustmentSlice(*map).isFixed(slam::MapSlice::kKeyFrame, 1);
    };
    EXPECT_TRUE(fixedFirst());
    EXPECT_EQ(ba->globalBundleAdjustmentSlice(*map).referenceKeyFrameId, -1);
    map->addLandmark(3).corners.assign(4, Eigen::Vector3d::Zero());
    EXPECT_FALSE(fixedFirst());
    map->removeLandmark(3);
    EXPECT_TRUE(fixedFirst());
    ba->setGaugeFixed();
    EXPECT_FALSE(fixedFirst());
    // Fewer points than the minimum: the previous slice stays.
    auto empty = makeCorridor(range(1, 1), 1);
    EXPECT_FALSE(ba->globalBundleAdjustmentSlice(*empty).items.empty());
    // Not solved: nothing changed.
    EXPECT_TRUE(map->keyFrame(5).pose.translation == Eigen::Vector3d(1.2, 0, 0));
}

TEST(SlamBundleAdjuster, OutliersFarAndHiddenPointsAreRemovedByTheirRules) {
    auto map = makeCorridor(range(1, 6), 4);
    const auto observe = [&](int id, const Eigen::Vector3d &x, std::initializer_list<int> keyFrames) {
        map->addMapPoint(id).position = x;
        for (int k : keyFrames) {
            const Eigen::Vector3d p = map->keyFrame(k).pose.inverse() * x;
            map->addObservation(k, id).keyPoints.push_back({0, (p.head<2>() / p.z()).cast<float>()});
        }
    };
    const auto shift = [&](int k, int id) {
        map->observation(k, id).keyPoints[0].point += Eigen::Vector2f(0.0f, 0.1f);
    };
    // One outlier of two observers: one left, kept. Key frame 2 sees the point
    // in both cameras, so the solution leaves the error on key frame 1.
    observe(1001, {0.5, 0.1, 3.0}, {1, 2});
    {
        const Eigen::Vector3d p = map->keyFrame(2).pose.inverse() * Eigen::Vector3d(0.5, 0.1, 3.0);
        const Eigen::Vector3d q = map->camera(1).pose * p;
        map->observation(2, 1001).keyPoints.push_back({1, (q.head<2>() / q.z()).cast<float>()});
    }
    shift(1, 1001);
    observe(1002, {0.6, -0.1, 3.0}, {1, 2, 3, 4});  // one outlier of four: three left, removed
    shift(4, 1002);
    observe(1003, {0.7, 0.0, 2000.0}, {1, 2});      // 2 km away
    observe(1004, {0.4, 0.0, -3.0}, {2, 3});        // behind the cameras, seen "through" them

    for (double maxDistance : {1e6, 1500.0}) {
        SCOPED_TRACE(maxDistance);
        odometry::Parameters parameters = quietParameters();
        parameters.odometry.triangulationMaxDistance = maxDistance;
        auto ba = BundleAdjuster::create(parameters);
        // Each run on a fresh copy of the test map.
        Map &m = *map;
        auto snapshot = Map::create();
        slam::MapSlice all;
        all.setFromMap(m, nullptr);
        slam::extractSlice(all, m, *snapshot);
        ASSERT_NE(ba->globalBundleAdjustment(*snapshot), 2);
        EXPECT_TRUE(snapshot->hasMapPoint(1001));
        EXPECT_EQ(snapshot->observationCount(1001), 1u);
        EXPECT_FALSE(snapshot->hasMapPoint(1002));
        EXPECT_EQ(snapshot->hasMapPoint(1003), maxDistance > 2000.0);
        EXPECT_FALSE(snapshot->hasMapPoint(1004));
        // Depths of the kept monocular observations are refreshed from the solution.
        const Eigen::Vector3d p = snapshot->keyFrame(2).pose.inverse() * snapshot->mapPoint(1001).position;
        EXPECT_FLOAT_EQ(snapshot->observation(2, 1001).depth, float(p.norm()));
        EXPECT_TRUE(slam_test::checkMapInvariants(*snapshot));
    }
}

/// RMS reprojection error per image coordinate in pixels over every key point of the map.
double reprojectionRms(const Map &map) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        const util::SE3 inverse = k.pose.inverse();
        for (int m : map.keyFrameMapPointIds(k.id)) {
            const slam::MapPointObservation &o = map.observation(k.id, m);
            for (const auto &kp : o.keyPoints) {
                const Eigen::Vector3d p = map.camera(kp.cameraId).pose * (inverse * map.mapPoint(m).position);
                sum += ((p.head<2>() / p.z()).cast<float>() - kp.point).cast<double>().squaredNorm();
                ++n;
            }
        }
    }
    return n ? std::sqrt(sum / double(2 * n)) * slam_test::kFocalLength : 0.0;
}

TEST(SlamBundleAdjuster, LocalRunsKeepAChainOfNoisyOdometryConsistent) {
    SceneOptions options;
#if LUMORIX_SANITIZED
    options.keyFrames = 40;  // sanitizer builds: a shorter chain, the same bounds
#else
    options.keyFrames = 100;
#endif
    options.landmarks = 2000;
    options.seed = 4;
    Scene truth = slam_test::makeScene(options);
    const Map &full = *truth.map;

    // Enter the key frames one by one, each placed by its noisy odometry link
    // from the previous (adjusted) pose; new points from the stereo pair.
    auto map = Map::create();
    for (const slam::Camera &c : full.cameras()) map->addCamera(c.id) = c;
    odometry::Parameters parameters = quietParameters();
    parameters.slam.localBundleAdjustmentEnabled = true;
    auto ba = BundleAdjuster::create(parameters);
    util::SE3 chained = truth.truePoses[1];
    std::map<int, util::SE3> chain;
    double worstRms = 0.0;
    for (const slam::KeyFrame &source : full.keyFrames()) {
        const int id = source.id;
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = truth.truePoses[1];
        if (id > 1) {
            const slam::OdometryLink &link = full.odometryLinkAt(id - 1, id);
            map->setPreviousKeyFrame(id, id - 1);
            map->odometryLink(id - 1, id) = link;
            k.pose = map->keyFrame(id - 1).pose * link.relativePose().inverse();
            chained = chained * link.relativePose().inverse();
        }
        chain[id] = chained;
        k.vioPose = k.pose;
        for (int m : full.keyFrameMapPointIds(id)) {
            const slam::MapPointObservation &o = full.observation(id, m);
            // Depth from the stereo disparity, as the key-frame creator records it.
            float depth = -1.0f;
            Eigen::Vector3d ray = Eigen::Vector3d::Zero();
            if (o.keyPoints.size() >= 2) {
                const double disparity = double(o.keyPoints[0].point.x() - o.keyPoints[1].point.x());
                const double z = disparity > 0.1 / 30.0 ? 0.1 / disparity : 30.0;
                const Eigen::Vector2d n = o.keyPoints[0].point.cast<double>();
                ray = Eigen::Vector3d(n.x(), n.y(), 1.0) * z;
                depth = float(ray.norm());
            }
            if (!map->hasMapPoint(m)) {
                if (depth < 0.0f) continue;
                map->addMapPoint(m).position = k.pose * ray;
            }
            slam::MapPointObservation &copy = map->addObservation(id, m);
            copy = o;
            copy.depth = depth;
        }
        ASSERT_NE(ba->localBundleAdjustment(*map, -1, {}), 2);
        worstRms = std::max(worstRms, reprojectionRms(*map));
    }
    ASSERT_TRUE(slam_test::checkMapInvariants(*map));
    const double adjusted = slam_test::poseErrors(*map, truth.truePoses).positionRms;
    double chainSum = 0.0;
    for (const auto &[id, pose] : chain) chainSum += (pose.translation - truth.truePoses[id].translation).squaredNorm();
    const double chainRms = std::sqrt(chainSum / double(chain.size()));
    RecordProperty("worstReprojectionRmsMilliPixels", int(worstRms * 1e3));
    RecordProperty("adjustedPoseRmsMicrometres", int(adjusted * 1e6));
    RecordProperty("chainPoseRmsMicrometres", int(chainRms * 1e6));
    EXPECT_LT(worstRms, 1.5 * options.pixelNoise);
    EXPECT_LT(adjusted, 0.5 * chainRms) << adjusted << " " << chainRms;
}

}  // namespace
