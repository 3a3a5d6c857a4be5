#include <algorithm>
#include <functional>
#include <string>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/test_support.hpp"

namespace {

/// Key frames 1..n, each observing about 120 points of a window that slides
/// along a pool, so that near key frames share many points and far ones few
/// or none. With `pending` the newest key frame stays pending. A few points
/// are listed twice by one key frame.
std::unique_ptr<slam::Map> randomMap(std::mt19937 &rng, int n, bool pending) {
    auto map = slam::Map::create();
    std::uniform_real_distribution<double> u(0, 1);
    int nextPoint = 1;
    std::vector<int> pool;
    for (int k = 1; k <= n; ++k) {
        map->beginKeyFrame(k);
        if (k > 1) map->setPreviousKeyFrame(k, k - 1);
        for (int i = 0; i < 40; ++i) {
            const int m = nextPoint++;
            map->addPendingMapPoint(m);
            map->addObservation(k, m);
            pool.push_back(m);
        }
        const std::size_t window = std::min<std::size_t>(pool.size(), 300);
        for (std::size_t i = pool.size() - window; i + 40 < pool.size(); ++i) {
            if (u(rng) < 0.4) map->addObservation(k, pool[i]);
        }
        if (k == 3) map->addObservation(k, pool[pool.size() - 50]);  // a second listing
        if (k == n && pending) break;
        map->commitPendingKeyFrame();
    }
    // A key frame without points.
    if (!pending) {
        map->beginKeyFrame(n + 1);
        map->setPreviousKeyFrame(n + 1, n);
        map->commitPendingKeyFrame();
    }
    return map;
}

std::vector<const slam::KeyFrame *> allKeyFrames(const slam::Map &map) {
    std::vector<const slam::KeyFrame *> out;
    for (const slam::KeyFrame &k : map.keyFrames()) out.push_back(&k);
    if (map.pendingKeyFrame()) out.push_back(map.pendingKeyFrame());
    return out;
}

/// Brute force: every other key frame's shared count, entry by entry of the
/// query's list.
std::vector<int> neighborOracle(const slam::Map &map, const slam::KeyFrame &query, int minShared) {
    std::vector<int> out;
    for (const slam::KeyFrame *k : allKeyFrames(map)) {
        if (k->id == query.id) continue;
        int shared = 0;
        for (int m : map.keyFrameMapPointIds(query.id)) shared += map.hasObservation(k->id, m);
        if (shared > 0 && shared >= minShared) out.push_back(k->id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int> secondNeighborOracle(const slam::Map &map, const slam::KeyFrame &query, bool includeOwn,
                                      int minShared) {
    std::set<int> seen;
    if (!includeOwn) {
        for (int m : map.keyFrameMapPointIds(query.id)) seen.insert(m);
    }
    std::vector<int> out;
    for (int k : neighborOracle(map, query, minShared)) {
        if (!map.findKeyFrame(k, false)) continue;
        for (int m : map.keyFrameMapPointIds(k)) {
            if (seen.insert(m).second) out.push_back(m);
        }
    }
    return out;
}

TEST(SlamMapSearch, QueriesAgreeWithBruteForce) {
    std::mt19937 rng(17);
    auto search = slam::MapSearch::create();
    int nonEmpty[3] = {};
    for (int trial = 0; trial < 6; ++trial) {
        const bool pending = trial % 2 == 1;
        auto map = randomMap(rng, 12 + trial, pending);
        ASSERT_TRUE(slam_test::checkMapInvariants(*map));
        for (const slam::KeyFrame *query : allKeyFrames(*map)) {
            for (int s = 0; s < 3; ++s) {
                const int thresholds[3] = {0, 1, 50};
                const int minShared = thresholds[s];
                std::vector<int> neighbors;
                search->findNeighborKeyFrames(*map, *query, [&](int id) { neighbors.push_back(id); }, minShared);
                ASSERT_EQ(neighbors, neighborOracle(*map, *query, minShared)) << query->id << " " << minShared;
                nonEmpty[s] += !neighbors.empty();
                for (bool includeOwn : {false, true}) {
                    std::vector<int> points;
                    search->findSecondNeighborMapPoints(
                        *map, *query, [&](int id) { points.push_back(id); }, includeOwn, minShared);
                    ASSERT_EQ(points, secondNeighborOracle(*map, *query, includeOwn, minShared))
                        << query->id << " " << minShared << " " << includeOwn;
                    const std::set<int> distinct(points.begin(), points.end());
                    EXPECT_EQ(distinct.size(), points.size());
                }
            }
        }
    }
    // The maps exercise every threshold.
    EXPECT_GT(nonEmpty[2], 20);
    EXPECT_GT(nonEmpty[1], nonEmpty[2]);
}

TEST(SlamMapSearch, PendingNeighborsAndKeyFramesWithoutPoints) {
    auto map = slam::Map::create();
    map->beginKeyFrame(1);
    map->addPendingMapPoint(10);
    map->addObservation(1, 10);
    map->commitPendingKeyFrame();
    map->beginKeyFrame(2);
    map->addPendingMapPoint(20);
    map->addObservation(2, 10);
    map->addObservation(2, 20);
    auto search = slam::MapSearch::create();

    std::vector<int> ids;
    // The pending key frame counts as a neighbour ...
    search->findNeighborKeyFrames(*map, map->keyFrame(1), [&](int id) { ids.push_back(id); }, 0);
    EXPECT_EQ(ids, std::vector<int>{2});
    // ... but its points are not reported through it.
    ids.clear();
    search->findSecondNeighborMapPoints(*map, map->keyFrame(1), [&](int id) { ids.push_back(id); }, true, 1);
    EXPECT_TRUE(ids.empty());
    // From the pending key frame, own points come only with includeOwn.
    search->findSecondNeighborMapPoints(*map, *map->pendingKeyFrame(), [&](int id) { ids.push_back(id); }, false, 1);
    EXPECT_TRUE(ids.empty());
    search->findSecondNeighborMapPoints(*map, *map->pendingKeyFrame(), [&](int id) { ids.push_back(id); }, true, 1);
    EXPECT_EQ(ids, std::vector<int>{10});

    map->commitPendingKeyFrame();
    map->beginKeyFrame(3);
    ids.clear();
    search->findNeighborKeyFrames(*map, *map->pendingKeyFrame(), [&](int id) { ids.push_back(id); }, 0);
    search->findSecondNeighborMapPoints(*map, *map->pendingKeyFrame(), [&](int id) { ids.push_back(id); }, true, 0);
    EXPECT_TRUE(ids.empty());
}

// The two point-cloud queries against a direct evaluation over random maps:
// next key frames by id, and the nearest placed cloud centroid within a
// radius among a list of ids (own id and cloudless key frames skipped, the
// earlier id kept on ties, a key frame exactly at the radius not returned).
TEST(MapSearch, NextKeyFramesAndNearestCloudMatchADirectEvaluation) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    auto search = slam::MapSearch::create();
    for (int trial = 0; trial < 20; ++trial) {
        auto map = slam::Map::create();
        const int n = 12;
        for (int k = 1; k <= n; ++k) {
            slam::KeyFrame &kf = map->addKeyFrame(k);
            // One draw per statement, in the order these maps have always been
            // drawn in (the yaw first, components last to first), so that
            // every compiler builds the same maps.
            const double yaw = u(rng), y = u(rng);
            kf.pose = util::SE3(Eigen::Vector3d(u(rng), y, 0.0),
                                Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
            if (k % 4 != 0) {
                kf.pointCloud = std::make_shared<util::PointCloud>();
                const float cy = float(u(rng));
                kf.pointCloud->centroid = Eigen::Vector3f(float(u(rng)), cy, 1.0f);
            }
        }
        // Two key frames at the same place: the earlier id in the list wins.
        map->keyFrame(6).pose = map->keyFrame(5).pose;
        map->keyFrame(6).pointCloud = map->keyFrame(5).pointCloud;
        const slam::KeyFrame &query = map->keyFrame(1);
        for (std::size_t maxCount : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(50)}) {
            for (int from : {1, 7, 12}) {
                std::vector<const slam::KeyFrame *> expected;
                for (int k = from + 1; k <= n && expected.size() < maxCount; ++k) expected.push_back(&map->keyFrame(k));
                EXPECT_EQ(search->findNextKeyFrames(*map, map->keyFrame(from), maxCount), expected);
            }
        }
        std::vector<int> ids;
        for (int k = n; k >= 1; --k) ids.push_back(k);  // any order: the list's order decides ties
        for (float radius : {-1.0f, 0.5f, 2.0f, 100.0f}) {
            const Eigen::Vector3d q = query.pose * query.pointCloud->centroid.cast<double>();
            const slam::KeyFrame *expected = nullptr;
            float limit = radius * radius;
            for (int id : ids) {
                const slam::KeyFrame &kf = map->keyFrame(id);
                if (radius < 0.0f || id == query.id || !kf.pointCloud) continue;
                const float d = float((kf.pose * kf.pointCloud->centroid.cast<double>() - q).squaredNorm());
                if (d < limit) {
                    limit = d;
                    expected = &kf;
                }
            }
            EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, ids, query, radius), expected) << radius;
        }
        EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {}, query, 100.0f), nullptr);
    }
    // Exactly at the radius: not returned.
    auto map = slam::Map::create();
    slam::KeyFrame &a = map->addKeyFrame(1), &b = map->addKeyFrame(2);
    a.pointCloud = std::make_shared<util::PointCloud>();
    b.pointCloud = std::make_shared<util::PointCloud>();
    b.pose.translation = Eigen::Vector3d(2.0, 0.0, 0.0);
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {2}, a, 2.0f), nullptr);
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {2}, a, 2.001f), &b);
}

// Random maps of up to 300 key frames and 5,000 map points, the newest key
// frame pending, some key frames without clouds: the map is consistent, and
// neighbours (minShared 0, 1, 2, 50; with and without own points), next key
// frames and the nearest cloud equal a direct evaluation, ids and order.
std::unique_ptr<slam::Map> randomSizedMap(std::mt19937 &rng) {
    auto map = slam::Map::create();
    std::uniform_int_distribution<int> keyFrameCount(1, 300);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    const int n = keyFrameCount(rng);
    const int pointsPerKeyFrame = std::max(1, std::uniform_int_distribution<int>(1, 5000)(rng) / n);
    int nextPoint = 1;
    double time = 0.0;
    for (int k = 1, id = 1; k <= n; ++k, id += 1 + int(rng() % 3)) {
        slam::KeyFrame &kf = map->beginKeyFrame(id);
        time += 0.1 * double(rng() % 10);  // equal times happen
        kf.time = time;
        // One draw per statement, in the order these maps have always been
        // drawn in (the yaw first, components last to first), so that every
        // compiler builds the same maps.
        const double yaw = u(rng), z = u(rng), y = u(rng);
        kf.pose = util::SE3(Eigen::Vector3d(u(rng), y, z),
                            Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
        if (rng() % 5 != 0) {
            kf.pointCloud = std::make_shared<util::PointCloud>();
            const float cz = float(u(rng)), cy = float(u(rng));
            kf.pointCloud->centroid = Eigen::Vector3f(float(u(rng)), cy, cz);
        }
        if (map->keyFrameCount() > 0) map->setPreviousKeyFrame(id, std::prev(map->keyFrames().end())->id);
        for (int i = 0; i < pointsPerKeyFrame; ++i) {
            const int m = nextPoint++;
            map->addPendingMapPoint(m);
            map->addObservation(id, m);
        }
        // Some points of the last few stored key frames.
        const int newest = nextPoint - pointsPerKeyFrame;  // first point of this key frame
        const int oldest = std::max(1, newest - 4 * pointsPerKeyFrame);
        for (int i = 0; i < pointsPerKeyFrame && newest > oldest; ++i) {
            const int m = oldest + int(rng() % unsigned(newest - oldest));
            if (map->hasMapPoint(m, false) && !map->hasObservation(id, m)) map->addObservation(id, m);
        }
        if (k < n) map->commitPendingKeyFrame();
    }
    return map;
}

TEST(SlamMapSearch, RandomMapsAgreeWithADirectEvaluation) {
    std::mt19937 rng(2024);
    auto search = slam::MapSearch::create();
    int found = 0, cloudless = 0;
    for (int trial = 0; trial < 500; ++trial) {
        SCOPED_TRACE(trial);
        auto map = randomSizedMap(rng);
        ASSERT_TRUE(slam_test::checkMapInvariants(*map));
        // Returns: the map is consistent (every fourth map: the check is slow).
        if (trial % 4 == 0) search->fullConsistencyCheck(*map);
        std::vector<const slam::KeyFrame *> stored;
        for (const slam::KeyFrame &k : map->keyFrames()) stored.push_back(&k);
        const std::vector<const slam::KeyFrame *> all = allKeyFrames(*map);
        for (int q = 0; q < 4; ++q) {
            const slam::KeyFrame &query = *all[rng() % all.size()];
            const int minShared = q == 3 ? 50 : q;
            const bool includeOwn = (trial + q) % 2 == 0;
            std::vector<int> neighbors, points;
            search->findNeighborKeyFrames(*map, query, [&](int id) { neighbors.push_back(id); }, minShared);
            ASSERT_EQ(neighbors, neighborOracle(*map, query, minShared)) << query.id << " " << minShared;
            search->findSecondNeighborMapPoints(
                *map, query, [&](int id) { points.push_back(id); }, includeOwn, minShared);
            ASSERT_EQ(points, secondNeighborOracle(*map, query, includeOwn, minShared)) << query.id;
            const std::size_t maxCount = std::size_t(rng() % 4 == 0 ? 0 : rng() % 400);
            std::vector<const slam::KeyFrame *> next;
            for (const slam::KeyFrame *k : stored) {
                if (maxCount > 0 && k->id > query.id && next.size() < maxCount) next.push_back(k);
            }
            ASSERT_EQ(search->findNextKeyFrames(*map, query, maxCount), next) << query.id << " " << maxCount;

            std::vector<int> ids;
            for (const slam::KeyFrame *k : all) {
                if (rng() % 2) ids.push_back(k->id);
            }
            std::shuffle(ids.begin(), ids.end(), rng);
            if (!ids.empty() && rng() % 3 == 0) ids.push_back(ids.front());  // a repeated id
            const float radius = std::uniform_real_distribution<float>(-1.0f, 8.0f)(rng);
            const slam::KeyFrame *nearest = nullptr;
            if (query.pointCloud && radius >= 0.0f) {
                const Eigen::Vector3d at = query.pose * query.pointCloud->centroid.cast<double>();
                double best = double(radius) * double(radius);
                for (int id : ids) {
                    const slam::KeyFrame &k = map->keyFrame(id, true);
                    if (id == query.id || !k.pointCloud) continue;
                    const double d = (k.pose * k.pointCloud->centroid.cast<double>() - at).squaredNorm();
                    if (float(d) < float(best)) {
                        best = d;
                        nearest = &k;
                    }
                }
            }
            cloudless += !query.pointCloud;
            found += nearest != nullptr;
            ASSERT_EQ(search->findNearestKeyFrameWithPointCloud(*map, ids, query, radius), nearest)
                << query.id << " " << radius;
        }
    }
    // Both answers occur often.
    EXPECT_GT(found, 300);
    EXPECT_GT(cloudless, 100);
}

TEST(SlamMapSearch, NearestCloudEdgeCases) {
    auto search = slam::MapSearch::create();
    auto map = slam::Map::create();
    for (int k = 1; k <= 4; ++k) {
        slam::KeyFrame &kf = map->addKeyFrame(k);
        kf.pose.translation = Eigen::Vector3d(k, 0.0, 0.0);
        if (k != 3) kf.pointCloud = std::make_shared<util::PointCloud>();
    }
    const slam::KeyFrame &one = map->keyFrame(1);
    // Itself and cloudless key frames are skipped; 2 and 4 are 1 and 3 away.
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {1, 3, 4}, one, 10.0f), &map->keyFrame(4));
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {4, 2}, one, 10.0f), &map->keyFrame(2));
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {1, 3}, one, 10.0f), nullptr);
    // A query without a cloud has no nearest cloud; neither has a negative radius.
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {1, 2}, map->keyFrame(3), 10.0f), nullptr);
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {2}, one, -0.5f), nullptr);
    // A tie keeps the earlier id of the list.
    map->keyFrame(4).pose.translation = Eigen::Vector3d(0.0, 0.0, 0.0);
    map->keyFrame(2).pose.translation = Eigen::Vector3d(2.0, 0.0, 0.0);
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {4, 2}, one, 10.0f), &map->keyFrame(4));
    EXPECT_EQ(search->findNearestKeyFrameWithPointCloud(*map, {2, 4}, one, 10.0f), &map->keyFrame(2));
    // An unknown id is the caller's error.
    EXPECT_THROW(search->findNearestKeyFrameWithPointCloud(*map, {9}, one, 10.0f), std::out_of_range);
    // Next key frames: the newest gives none, the pending one is never returned.
    map->beginKeyFrame(5);
    EXPECT_TRUE(search->findNextKeyFrames(*map, map->keyFrame(4), 10).empty());
    EXPECT_TRUE(search->findNextKeyFrames(*map, *map->pendingKeyFrame(), 10).empty());
    EXPECT_EQ(search->findNextKeyFrames(*map, one, 2),
              (std::vector<const slam::KeyFrame *>{&map->keyFrame(2), &map->keyFrame(3)}));
}

/// Key frames 1 to 3 at times 1 to 3 in a chain, each with two own map points
/// and one shared with its predecessor; optionally pending key frame 4 after 3.
std::unique_ptr<slam::Map> consistentChain(bool pending) {
    auto map = slam::Map::create();
    for (int k = 1; k <= 3 + pending; ++k) {
        slam::KeyFrame &kf = map->beginKeyFrame(k);
        kf.time = k;
        if (k > 1) map->setPreviousKeyFrame(k, k - 1);
        for (int i = 0; i < 2; ++i) {
            map->addPendingMapPoint(10 * k + i);
            map->addObservation(k, 10 * k + i);
        }
        if (k > 1) map->addObservation(k, 10 * (k - 1));
        if (k <= 3) map->commitPendingKeyFrame();
    }
    return map;
}

std::vector<int> &listOf(slam::Map &map, int keyFrameId) {
    return const_cast<std::vector<int> &>(map.keyFrameMapPointIds(keyFrameId));
}
slam::IdSet &observersOf(slam::Map &map, int mapPointId) {
    return const_cast<slam::IdSet &>(map.observingKeyFrameSet(mapPointId));
}

TEST(SlamMapSearchDeathTest, EachBrokenLinkHasItsCode) {
    // A key frame outside the map, standing in for a dangling previous pointer.
    static slam::KeyFrame outside;
    outside.id = 1;
    struct Case {
        int code;
        bool pending;
        std::function<void(slam::Map &)> corrupt;
    };
    const Case cases[] = {
        {76, false, [](slam::Map &m) { m.keyFrame(2).id = 7; }},
        {78, false, [](slam::Map &m) { listOf(m, 1).push_back(999); }},
        {79, false, [](slam::Map &m) { listOf(m, 1).push_back(30); }},
        // Key frame 1 shares point 10 with key frame 2, whose list names a missing point.
        {83, false, [](slam::Map &m) { listOf(m, 2).push_back(999); }},
        {87, false, [](slam::Map &m) { m.setPreviousKeyFrame(2, 3); }},
        {88, false, [](slam::Map &m) { m.keyFrame(2).time = 0.5; }},
        {90, false, [](slam::Map &m) { m.keyFrame(2).previous = &outside; }},
        {95, false, [](slam::Map &m) { m.setPreviousKeyFrame(3, 1); }},
        {103, true, [](slam::Map &m) { listOf(m, 4).push_back(999); }},
        {104, true, [](slam::Map &m) { listOf(m, 4).push_back(11); }},
        {108, true, [](slam::Map &m) { m.pendingKeyFrame()->previous = &outside; }},
        {109, true, [](slam::Map &m) { m.setPreviousKeyFrame(4, 2); }},
        {116, false, [](slam::Map &m) { m.mapPoint(31).id = 32; }},
        {120, false, [](slam::Map &m) { observersOf(m, 31).insert(9); }},
        {125, false, [](slam::Map &m) { m.addObservation(3, 31); }},
        {130, false, [](slam::Map &m) { observersOf(m, 31).insert(1); }},
    };
    auto search = slam::MapSearch::create();
    for (bool pending : {false, true}) search->fullConsistencyCheck(*consistentChain(pending));
    // Relocalisation makes key frames without a previous one after the first
    // (pending, then stored): they start chains of their own.
    for (bool pending : {false, true}) {
        auto map = consistentChain(pending);
        map->keyFrame(2).previous = nullptr;
        if (pending) map->pendingKeyFrame()->previous = nullptr;
        search->fullConsistencyCheck(*map);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        auto map = consistentChain(c.pending);
        c.corrupt(*map);
        EXPECT_DEATH(search->fullConsistencyCheck(*map), "^Lumorix ERROR: x:" + std::to_string(c.code) + "\n");
    }
}

}  // namespace
