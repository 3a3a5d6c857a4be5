#include "parameters/parameters.hpp"
#include "slam/map/map_maintenance.hpp"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam::Map;

/// Key frame `id` (stored) observing `points`, each created when missing,
/// with one descriptor when `withDescriptor`.
void addKeyFrame(Map &map, int id, const std::vector<int> &points, bool withDescriptor = true) {
    map.beginKeyFrame(id);
    for (int p : points) {
        if (!map.hasMapPoint(p, true)) {
            map.addPendingMapPoint(p).position = Eigen::Vector3d(p, 0, 1);
            if (withDescriptor) {
                slam::DescriptorObservationImpl<32> d;
                d.bytes[0] = std::uint8_t(p);
                map.addDescriptor(p, d, 32);
            } else {
                map.clearDescriptors(p);
            }
        }
        slam::MapPointObservation &o = map.addObservation(id, p);
        o.depth = float(id);
        o.keyPoints.push_back({0, Eigen::Vector2f(float(id), float(p))});
    }
    map.commitPendingKeyFrame();
}

TEST(SlamMapCulling, MapPointsWithoutDescriptorsSeenOnce) {
    odometry::SlamParameters parameters;
    auto culling = slam::MapCulling::create(parameters);
    auto map = Map::create();
    addKeyFrame(*map, 1, {1, 2});                // with descriptors
    addKeyFrame(*map, 2, {3, 4}, false);         // without
    addKeyFrame(*map, 3, {4, 5}, false);         // 4 now seen twice
    EXPECT_EQ(culling->cullMapPoints(*map, map->keyFrame(1)), 0u);
    EXPECT_EQ(culling->cullMapPoints(*map, map->keyFrame(3)), 1u);  // 5 only
    EXPECT_FALSE(map->hasMapPoint(5, true));
    EXPECT_TRUE(map->hasMapPoint(4, true));
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
    // cullKeyFrames only takes points with descriptors: 3 survives there.
    parameters.protectedKeyFrames = 1;
    EXPECT_FALSE(culling->cullKeyFrames(*map));  // looks at key frame 2
    EXPECT_TRUE(map->hasMapPoint(3, true));
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

TEST(SlamMapCulling, ProtectedAndOldestKeyFrames) {
    odometry::SlamParameters parameters;
    parameters.protectedKeyFrames = 3;
    parameters.maxKeyFrames = 5;
    parameters.minMapPointObservations = 2;
    auto culling = slam::MapCulling::create(parameters);
    auto map = Map::create();
    for (int k = 1; k <= 3; ++k) addKeyFrame(*map, k, {100 * k, 100 * k + 1, 7});
    // Exactly protectedKeyFrames key frames: nothing happens.
    EXPECT_FALSE(culling->cullKeyFrames(*map));
    EXPECT_EQ(map->mapPointCount(), 7u);
    addKeyFrame(*map, 4, {400, 7});
    // Key frame 1 is the first unprotected one: its single-observer points go, 7 stays.
    EXPECT_FALSE(culling->cullKeyFrames(*map));
    EXPECT_FALSE(map->hasMapPoint(100));
    EXPECT_FALSE(map->hasMapPoint(101));
    EXPECT_TRUE(map->hasMapPoint(7));
    EXPECT_EQ(map->keyFrameCount(), 4u);

    // A long run: never more than maxKeyFrames after a cull, one removal per call,
    // the smallest id goes.
    for (int k = 5; k <= 40; ++k) {
        addKeyFrame(*map, k, {100 * k, 7, 100 * (k - 1)});
        const std::size_t before = map->keyFrameCount();
        const int oldest = map->keyFrames().begin()->id;
        const bool removed = culling->cullKeyFrames(*map);
        EXPECT_EQ(removed, before > 5u) << k;
        EXPECT_EQ(map->keyFrameCount(), removed ? before - 1 : before);
        if (removed) {
            EXPECT_EQ(map->findKeyFrame(oldest), nullptr);
        }
        EXPECT_LE(map->keyFrameCount(), 5u);
        ASSERT_TRUE(slam_test::checkMapInvariants(*map)) << k;
    }
    // maxKeyFrames 0 disables removal.
    parameters.maxKeyFrames = 0;
    addKeyFrame(*map, 41, {4100});
    addKeyFrame(*map, 42, {4200});
    EXPECT_FALSE(culling->cullKeyFrames(*map));
    EXPECT_EQ(map->keyFrameCount(), 7u);
}

TEST(SlamMapCulling, ThreeHundredKeyFramesStayWithinTheLimit) {
    odometry::SlamParameters parameters;  // 200 key frames, 3 protected
    auto culling = slam::MapCulling::create(parameters);
    auto map = Map::create();
    std::mt19937 random(5);
    for (int k = 1; k <= 300; ++k) {
        std::vector<int> points;
        for (int i = 0; i < 20; ++i) points.push_back(1 + int(random() % 2000));
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        addKeyFrame(*map, k, points, k % 3 != 0);
        culling->cullMapPoints(*map, map->keyFrame(k));
        culling->cullKeyFrames(*map);
        ASSERT_LE(map->keyFrameCount(), 200u);
        if (k % 25 == 0) {
            ASSERT_TRUE(slam_test::checkMapInvariants(*map)) << k;
        }
    }
    EXPECT_EQ(map->keyFrames().begin()->id, 101);
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

/// Observer -> observation depth, for comparing observation sets.
std::map<int, float> observers(const Map &map, int point) {
    std::map<int, float> out;
    for (int k : map.observingKeyFrames(point)) out[k] = map.observation(k, point).depth;
    return out;
}

TEST(SlamDeduplicator, MergesObservationsIncludingChainsAndDegenerateRecords) {
    odometry::SlamParameters parameters;
    auto dedup = slam::Deduplicator::create(parameters);
    auto map = Map::create();
    std::mt19937 random(9);
    // Points 1..200: pairs (2i-1 kept, 2i duplicate), each seen by random key frames.
    std::map<int, std::set<int>> seenBy;
    for (int k = 1; k <= 40; ++k) {
        std::vector<int> points;
        for (int p = 1; p <= 200; ++p)
            if (random() % 8 == 0 || (k == p % 40 + 1)) points.push_back(p);
        for (int p : points) seenBy[p].insert(k);
        addKeyFrame(*map, k, points);
    }
    std::vector<cv::DMatch> matches;
    std::map<int, std::set<int>> expected;  // final kept point -> union of observers
    for (int i = 1; i <= 100; ++i) {
        matches.emplace_back(2 * i - 1, 2 * i, -1, 0.0f);
    }
    // Chain: 3 is merged into 1 after 4 was merged into 3.
    matches.emplace_back(1, 3, -1, 0.0f);
    // Degenerate records: equal ids, absent duplicate, a duplicate listed twice.
    matches.emplace_back(5, 5, -1, 0.0f);
    matches.emplace_back(7, 9999, -1, 0.0f);
    matches.emplace_back(11, 8, -1, 0.0f);
    // A kept point that was merged away earlier stands for its survivor: 12 went into 11.
    matches.emplace_back(12, 15, -1, 0.0f);
    for (int i = 1; i <= 100; ++i) {
        const int kept = 2 * i - 1;
        std::set<int> all = seenBy[kept];
        all.insert(seenBy[2 * i].begin(), seenBy[2 * i].end());
        expected[kept] = all;
    }
    expected[1].insert(expected[3].begin(), expected[3].end());
    expected.erase(3);
    expected[11].insert(seenBy[8].begin(), seenBy[8].end());
    expected[11].insert(expected[15].begin(), expected[15].end());
    expected.erase(15);
    const std::map<int, float> keptBefore = observers(*map, 1);

    EXPECT_TRUE(dedup->deduplicate(*map, matches));
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
    for (const auto &[kept, keyFrames] : expected) {
        ASSERT_TRUE(map->hasMapPoint(kept)) << kept;
        const std::vector<int> &list = map->observingKeyFrames(kept);
        EXPECT_EQ(std::set<int>(list.begin(), list.end()), keyFrames) << kept;
        EXPECT_EQ(list.size(), keyFrames.size()) << kept;
        EXPECT_EQ(map->mapPoint(kept).position, Eigen::Vector3d(kept, 0, 1));
        for (int k : keyFrames) {
            const slam::MapPointObservation &o = map->observation(k, kept);
            EXPECT_EQ(o.mapPointId, kept);
            ASSERT_EQ(o.keyPoints.size(), 1u);
            // A copied observation keeps the key frame's depth and key point.
            EXPECT_EQ(o.depth, float(k));
        }
    }
    for (int i = 1; i <= 100; ++i) EXPECT_FALSE(map->hasMapPoint(2 * i, true)) << 2 * i;
    EXPECT_FALSE(map->hasMapPoint(3, true));
    EXPECT_FALSE(map->hasMapPoint(15, true));
    EXPECT_TRUE(map->hasMapPoint(5));
    // Key frames that saw the kept point keep their own observation of it.
    for (const auto &[k, depth] : keptBefore) EXPECT_EQ(map->observation(k, 1).keyPoints[0].point.y(), 1.0f);
    EXPECT_EQ(map->mapPointCount(), 98u);

    EXPECT_TRUE(dedup->deduplicate(*map, {}));
    EXPECT_EQ(map->mapPointCount(), 98u);
}

}  // namespace
