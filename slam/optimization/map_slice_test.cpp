/*
 * Checks how slices are assembled, extracted into a scratch map and written back, using small
 * synthetic maps. makeMap turns a seed into a consistent map, so a second call with the same
 * arguments gives an untouched reference for comparison after the first map has been changed. The
 * apply tests follow the path of an optimisation: build a slice, extract it, alter the scratch map
 * where an optimiser would, then apply the same slice and compare. One builder serves several
 * scenarios in a test, and each scenario starts with reset because the id sets survive build.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam::Map;
using slam::MapSlice;
using Item = MapSlice::Item;

// The axis is normalised here because an angle-axis rotation needs a unit vector, so callers can
// pass plain directions such as {1, 2, 3}.
util::SE3 pose(double x, double y, double z, double angle, const Eigen::Vector3d &axis) {
    return util::SE3(Eigen::Vector3d(x, y, z), Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Two pinhole cameras; key frames 1..K in a chain with odometry links; points
// 1..M, each observed by three distinct key frames through camera 0 with a
// key point and depth consistent with the geometry; a landmark, loop links
// and external poses.
std::unique_ptr<Map> makeMap(int keyFrames, int points, unsigned seed) {
    // All random values come from this one generator, so adding, removing or reordering a draw
    // changes everything drawn after it, including which key frames observe which points.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto map = Map::create();
    const double pinhole[4] = {400, 400, 320, 240};
    for (int c = 0; c < 2; ++c) {
        slam::Camera &camera = map->addCamera(c);
        camera.pose = pose(0.1 * c, 0, 0, 0.01 * c, {0, 1, 0});
        camera.model = slam::Camera::Model::create(1, pinhole, 4);
    }
    for (int k = 1; k <= keyFrames; ++k) {
        slam::KeyFrame &frame = map->addKeyFrame(k);
        // Draws in separate statements, in the order this map has always been
        // drawn in, so that every compiler builds the same map.
        const double ax = u(rng), ay = u(rng);
        // At most 0.1 rad either way. The axis below has a z component of 1, so it can never be
        // the zero vector.
        const double angle = 0.1 * u(rng);
        frame.pose = pose(0.2 * k, 0.1 * std::sin(k), 0.05 * u(rng), angle, {ax, ay, 1});
        frame.vioPose = frame.pose;
        if (k > 1) {
            map->setPreviousKeyFrame(k, k - 1);
            // Key frame 1 has no predecessor, so links start at 1->2. The first uncertainty entry
            // holds the number of the later key frame, which lets a test recognise a copied link:
            // 1->2 carries 2.
            slam::OdometryLink &link = map->odometryLink(k - 1, k);
            link.type = 1;
            link.relativePose() = map->keyFrame(k - 1).pose.inverse() * frame.pose;
            link.uncertainty()[0] = float(k);
        }
    }
    std::uniform_int_distribution<int> pick(1, keyFrames);
    for (int id = 1; id <= points; ++id) {
        const int first = pick(rng);
        // Depth lies between 3 and 5 in front of the first observer, while x and y stay within 1
        // of its axis. The point is then moved into world coordinates with that key frame's pose.
        const double z = 4.0 + u(rng), y = u(rng);
        const Eigen::Vector3d local(u(rng), y, z);
        map->addMapPoint(id).position = map->keyFrame(first).pose * local;
        int observers[3] = {first, 0, 0};
        for (int n = 1; n < 3; ++n) {
            // Draws again until the observer differs from those already chosen. This needs at
            // least three key frames; with fewer the loop would not end. The n == 2 test keeps the
            // second draw from being compared with itself.
            do observers[n] = pick(rng);
            while (observers[n] == observers[0] || (n == 2 && observers[2] == observers[1]));
        }
        for (int k : observers) {
            const slam::Camera &camera = map->camera(0);
            // World to key frame through the inverse key-frame pose, then key frame to camera
            // through the camera pose.
            const Eigen::Vector3d c = camera.pose * (map->keyFrame(k).pose.inverse() * map->mapPoint(id).position);
            slam::MapPointObservation &o = map->addObservation(k, id);
            // The depth is the distance along the viewing ray, not the z coordinate. The key point
            // below uses the same focal length 400 and centre (320, 240) as the pinhole array, so
            // both describe the same point.
            o.depth = float(c.norm());
            o.keyPoints.push_back({0, Eigen::Vector2f(float(400 * c.x() / c.z() + 320), float(400 * c.y() / c.z() + 240))});
        }
    }
    map->addLandmark(7).pose = pose(1, 2, 3, 0.3, {1, 0, 0});
    map->addLandmarkObservation(2, 7).cameraId = 1;
    // Links run from key frames 5, 10, 15 and so on to key frame 1. A map with fewer than five key
    // frames therefore gets no loop links and no external poses.
    for (int k = 5; k <= keyFrames; k += 5) {
        slam::LoopClosureLink &link = map->addLoopClosureLink(k, 1);
        link.relativePose = map->keyFrame(k).pose.inverse() * map->keyFrame(1).pose;
        link.weight = 0.5;
        map->addExternalPoseMeasurement(k).setKind(1);
    }
    return map;
}

// Compares bytes rather than values, so rounding in the last digit, a changed sign of zero or a
// negated quaternion for the same rotation all count as differences.
bool sameBits(const util::SE3 &a, const util::SE3 &b) {
    return std::memcmp(a.translation.data(), b.translation.data(), 3 * sizeof(double)) == 0 &&
           std::memcmp(a.rotation.coeffs().data(), b.rotation.coeffs().data(), 4 * sizeof(double)) == 0;
}

TEST(MapSliceBuilder, KeyFrameAndMapPointOperations) {
    // Seed 1 with 12 key frames and 40 points; the expected sizes of 12, 13 and 40 below come from
    // these two counts.
    auto map = makeMap(12, 40, 1);
    auto builder = MapSlice::Builder::create();
    MapSlice slice;

    // A duplicate append is listed twice but counted once; addKeyFrame adds once.
    builder->reset(*map).appendKeyFrame(3).appendKeyFrame(3).addKeyFrame(4).addKeyFrame(4).build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{{1, 3}, {1, 3}, {1, 4}}));
    EXPECT_EQ(builder->keyFrameCount(), 2u);
    // The id sets outlive build.
    EXPECT_TRUE(builder->containsKeyFrame(3));
    EXPECT_FALSE(builder->containsKeyFrame(5));

    // The pending key frame comes last, and only when asked for.
    map->beginKeyFrame(100);
    builder->reset(*map).addAllKeyFrames(true).build(slice);
    ASSERT_EQ(slice.items.size(), 13u);
    EXPECT_EQ(slice.items.back(), (Item{1, 100}));
    builder->reset(*map).addAllKeyFrames(false).build(slice);
    EXPECT_EQ(slice.items.size(), 12u);
    EXPECT_EQ(slice.items.back(), (Item{1, 12}));
    map->discardPendingKeyFrame();

    // Fixedness comes from the fixed set alone; reset forgets everything.
    builder->reset(*map).addFixedKeyFrame(2).addKeyFrame(5).setKeyFrameFixed(5, true).setKeyFrameFixed(2, false).build(slice);
    EXPECT_FALSE(slice.isFixed(1, 2));
    EXPECT_TRUE(slice.isFixed(1, 5));
    builder->reset(*map).build(slice);
    EXPECT_TRUE(slice.items.empty());
    EXPECT_TRUE(slice.fixed.empty());
    EXPECT_EQ(builder->keyFrameCount(), 0u);

    // Cameras are items but in neither id set.
    builder->reset(*map).addFixedCameras().build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{{2, 0}, {2, 1}}));
    EXPECT_TRUE(slice.isFixed(2, 1));
    EXPECT_EQ(builder->keyFrameCount() + builder->mapPointCount(), 0u);

    // Filters: observation count and descriptors.
    map->addObservation(1, 40);  // point 40 now has four observers unless 1 already saw it
    // The count is 3 or 4 depending on whether key frame 1 was drawn as an observer, so the
    // expectation below is derived from it. The other points have three observers and cannot reach
    // the minimum of 4.
    const std::size_t withFour = map->observationCount(40);
    builder->reset(*map).addMapPoints({true, 4, 0}).build(slice);
    EXPECT_EQ(builder->containsMapPoint(40), withFour >= 4);
    for (const Item &item : slice.items) EXPECT_TRUE(slice.isFixed(item.kind, item.id));
    builder->reset(*map).addMapPoints({false, 0, 1}).build(slice);
    EXPECT_TRUE(slice.items.empty());  // no point has descriptors
    builder->reset(*map).addMapPoints({false, 0, 2}).build(slice);
    EXPECT_EQ(slice.items.size(), 40u);

    // Observed points of two key frames: each point once, in observation order.
    builder->reset(*map).addObservedMapPoints(3, {}).addKeyFrameMapPoints(3).addKeyFrameMapPoints(4).build(slice);
    // Size of the union: the points of key frame 3, plus those of key frame 4 that key frame 3
    // does not observe.
    std::size_t expected = map->keyFrameMapPointIds(3).size();
    for (int id : map->keyFrameMapPointIds(4)) {
        const auto &own = map->keyFrameMapPointIds(3);
        if (std::find(own.begin(), own.end(), id) == own.end()) ++expected;
    }
    EXPECT_EQ(slice.items.size(), expected);
    EXPECT_EQ(builder->mapPointCount(), expected);
    // Key frame 3 was asked first, so its first observed point must lead the list.
    EXPECT_EQ(slice.items.front().id, map->keyFrameMapPointIds(3).front());
}

// Uses a map without poses or geometry, since pruning and limiting depend only on who observes
// what. Points 2, 5, 7 and 9 are each seen by key frames 1 and 2, so they pass a minimum of two.
TEST(MapSliceBuilder, PruneAndLimit) {
    auto map = Map::create();
    for (int k = 1; k <= 13; ++k) map->addKeyFrame(k);
    for (int id : {2, 5, 7, 9, 20, 21}) map->addMapPoint(id);
    // 20 is fixed and seen by no slice key frame; 21 is free and seen by one
    // slice key frame and ten others.
    map->addObservation(12, 20);
    map->addObservation(1, 21);
    for (int k = 3; k <= 12; ++k) map->addObservation(k, 21);
    for (int id : {2, 5, 7, 9}) {
        map->addObservation(1, id);
        map->addObservation(2, id);
    }
    auto builder = MapSlice::Builder::create();
    MapSlice slice;

    // The map has no cameras, so addCameras contributes no items. Points are added before the key
    // frames on purpose: pruning with a minimum of 0 drops nothing but must still move them to the
    // back in their original order.
    builder->reset(*map).addMapPoints({}).addKeyFrame(1).addCameras().addKeyFrame(2);
    builder->pruneMapPoints(0).build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{{1, 1}, {1, 2}, {0, 2}, {0, 5}, {0, 7}, {0, 9}, {0, 20}, {0, 21}}));

    builder->reset(*map).addKeyFrame(1).addKeyFrame(2);
    // Key frame 1 records point 21 as free first. Key frame 12 also observes it, but the fixed
    // filter there must not turn an already recorded point into a fixed one.
    builder->addObservedMapPoints(1, {}).addObservedMapPoints(12, {true, 0, 0});
    EXPECT_TRUE(builder->containsMapPoint(20));
    // Observing a point does not record the key frame, so only 1 and 2 count. Point 21 has eleven
    // observers in the map but one in the slice and is dropped; point 20 has none in the slice and
    // stays because it is fixed.
    builder->pruneMapPoints(2).build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{{1, 1}, {1, 2}, {0, 2}, {0, 5}, {0, 7}, {0, 9}, {0, 20}}));
    EXPECT_FALSE(builder->containsMapPoint(21));
    EXPECT_EQ(builder->mapPointCount(), 5u);

    // Largest weight first, ties broken by the larger id.
    const std::map<int, float> weights = {{5, 1.0f}, {9, 1.0f}, {2, 0.5f}, {7, 2.0f}};
    builder->reset(*map).addKeyFrame(1).addKeyFrameMapPoints(1);
    // A limit of 0 means no limit, and the next call allows exactly the five points present, so
    // neither may remove a point even though all weights are equal.
    builder->limitMapPoints(0, [](int, const MapSlice::Builder &) { return 0.0f; });
    builder->limitMapPoints(5, [](int, const MapSlice::Builder &) { return 0.0f; });
    EXPECT_EQ(builder->mapPointCount(), 5u);  // 21, 2, 5, 7, 9: not over the limit
    // Key frame 2 does not observe point 21, so each remaining point has an entry in the weight
    // table and the at() lookup below cannot throw.
    builder->reset(*map).addKeyFrame(2).addKeyFrameMapPoints(2).setKeyFrameFixed(2, true);
    builder->limitMapPoints(3, [&](int id, const MapSlice::Builder &b) {
        // The weight function may query the builder while limiting is under way, so the recorded
        // key frames must still be there.
        EXPECT_TRUE(b.containsKeyFrame(2));
        return weights.at(id);
    });
    builder->build(slice);
    // Point 2 has the smallest weight, 0.5, and is the one dropped. The survivors keep the order
    // in which they were added instead of being sorted by weight.
    EXPECT_EQ(slice.items, (std::vector<Item>{{1, 2}, {0, 5}, {0, 7}, {0, 9}}));
    EXPECT_EQ(builder->mapPointCount(), 3u);
}

TEST(MapSlice, SetFromMapAndCopies) {
    auto map = makeMap(3, 4, 2);
    map->beginKeyFrame(50);
    MapSlice slice;
    // Leftover content in the destination: neither this reference nor the item below may survive
    // setFromMap.
    slice.referenceKeyFrameId = 3;
    slice.items = {{1, 9}};
    MapSlice given;
    // Without items, only the fixed set of this slice is taken over; its reference key frame is
    // ignored and the result has -1.
    given.fixed = {{1, 2}, {0, 4}};
    given.referenceKeyFrameId = 1;
    slice.setFromMap(*map, &given);
    // Two cameras, three key frames and four points, in that order. Pending key frame 50 is
    // absent.
    EXPECT_EQ(slice.items, (std::vector<Item>{{2, 0}, {2, 1}, {1, 1}, {1, 2}, {1, 3}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}));
    EXPECT_EQ(slice.fixed, given.fixed);
    EXPECT_EQ(slice.referenceKeyFrameId, -1);

    slice.setFromMap(*map, nullptr);
    EXPECT_EQ(slice.items.size(), 9u);
    EXPECT_TRUE(slice.fixed.empty());

    // One item is enough to switch to a full copy, which now brings the reference key frame along
    // as well.
    given.items = {{1, 2}};
    slice.setFromMap(*map, &given);
    EXPECT_EQ(slice.items, given.items);
    EXPECT_EQ(slice.fixed, given.fixed);
    EXPECT_EQ(slice.referenceKeyFrameId, 1);
}

TEST(MapSlice, ExtractLeavesOutFixedPairs) {
    auto map = makeMap(10, 200, 3);
    // Key frame 5 and 10 fixed, with loop links 5->1 and 10->1, 10->5.
    map->addLoopClosureLink(10, 5).weight = 0.25;
    // The first observed point will be fixed and the last one stays free, so key frame 5 offers
    // both cases to the extraction.
    const int sharedPoint = map->keyFrameMapPointIds(5).front();
    const int ownPoint = map->keyFrameMapPointIds(5).back();
    // Landmark 7 is already observed by key frame 2, which is free in this slice; this adds an
    // observation from fixed key frame 5.
    map->addLandmarkObservation(5, 7);

    auto builder = MapSlice::Builder::create();
    MapSlice slice;
    // The key frames are deliberately out of id order, with 5 listed before 4, so linking a key
    // frame to its predecessor cannot rely on the predecessor having been listed earlier.
    builder->reset(*map).addCameras().addKeyFrame(1).addFixedKeyFrame(5).addKeyFrame(2).addFixedKeyFrame(10).addKeyFrame(4);
    builder->addKeyFrameMapPoints(5).addObservedMapPoints(4, {});
    builder->build(slice);
    // Fixed directly in the finished slice, after build; the item itself is already listed through
    // key frame 5.
    slice.fixed.insert({0, sharedPoint});

    auto scratch = Map::create();
    scratch->addKeyFrame(99);  // cleared by extraction
    slam::extractSlice(slice, *map, *scratch);
    // No invariant check here: the fixed point seen only through fixed key
    // frame 5 is in the scratch map without observers, as extraction intends.
    EXPECT_EQ(scratch->observationCount(sharedPoint), 0u);
    EXPECT_EQ(scratch->keyFrameCount(), 5u);
    EXPECT_EQ(scratch->findKeyFrame(99), nullptr);
    EXPECT_EQ(scratch->cameraCount(), 2u);
    EXPECT_EQ(scratch->camera(1).model->type(), 1);

    // Fixed key frame and fixed point: no observation; free point: copied.
    EXPECT_FALSE(scratch->hasObservation(5, sharedPoint));
    // If key frame 5 observed a single point, first and last would be the same fixed point and
    // there would be no free one to check.
    if (ownPoint != sharedPoint) {
        ASSERT_TRUE(scratch->hasObservation(5, ownPoint));
        EXPECT_EQ(scratch->observation(5, ownPoint).depth, map->observation(5, ownPoint).depth);
    }
    // Observations are copied only for points of the slice.
    for (int k : {1, 2, 4, 5, 10}) {
        for (int id : scratch->keyFrameMapPointIds(k)) EXPECT_TRUE(builder->containsMapPoint(id));
    }
    // Loop links: 5->1 (1 free) kept, 10->5 (both fixed) left out, 10->1 kept.
    EXPECT_TRUE(scratch->hasLoopClosureLink(5, 1));
    EXPECT_TRUE(scratch->hasLoopClosureLink(10, 1));
    EXPECT_FALSE(scratch->hasLoopClosureLink(10, 5));
    EXPECT_EQ(scratch->loopClosureLink(5, 1).weight, 0.5);
    // Chain: 2 follows 1 with its link; 4's previous (3) is absent, 5's is 4.
    EXPECT_EQ(scratch->keyFrame(2).previous, scratch->findKeyFrame(1));
    EXPECT_TRUE(scratch->hasOdometryLink(1, 2));
    EXPECT_EQ(scratch->odometryLinkAt(1, 2).uncertainty()[0], 2.0f);
    EXPECT_EQ(scratch->keyFrame(4).previous, nullptr);
    EXPECT_EQ(scratch->keyFrame(5).previous, scratch->findKeyFrame(4));
    EXPECT_FALSE(scratch->hasOdometryLink(3, 4));
    // Landmarks only through free key frames: 5 is fixed.
    EXPECT_FALSE(scratch->hasLandmarkObservation(5, 7));
    // Being fixed does not keep a key frame's external pose measurement out of the scratch map,
    // unlike its landmark observations.
    EXPECT_EQ(scratch->externalPoseMeasurements(10).size(), 1u);
    EXPECT_TRUE(sameBits(scratch->keyFrame(10).pose, map->keyFrame(10).pose));
}

// With nothing optimised in between, a round trip must leave poses and positions unchanged to the
// last bit, both for the whole map and for a slice with only some of the key frames.
TEST(MapSlice, ExtractIdentityApplyIsBitIdentical) {
    for (bool wholeMap : {true, false}) {
        SCOPED_TRACE(wholeMap);
        auto map = makeMap(50, 3000, 4);
        const auto reference = makeMap(50, 3000, 4);
        MapSlice slice;
        if (wholeMap) {
            slice.setFromMap(*map, nullptr);
        } else {
            auto builder = MapSlice::Builder::create();
            builder->reset(*map).addCameras();
            for (int k = 1; k <= 50; k += 2) builder->addKeyFrame(k);
            builder->addFixedKeyFrame(2);
            // The step of 3 shares no factor with 50, so 1 + id % 50 reaches all 50 key frames.
            // Points observed only by unsliced key frames thus enter the slice too; repeated
            // requests add nothing.
            for (int id = 1; id <= 3000; id += 3) builder->addKeyFrameMapPoints(1 + id % 50);
            builder->build(slice);
        }
        auto scratch = Map::create();
        slam::extractSlice(slice, *map, *scratch);
        slam::SliceApplyContext context;
        context.optimizedMap = scratch.get();
        context.targetMap = map.get();
        slam::applySlice(slice, context);
        EXPECT_TRUE(slam_test::checkMapInvariants(*map));
        // Runs over the reference, so key frames outside the slice are checked as well.
        for (const slam::KeyFrame &k : reference->keyFrames()) EXPECT_TRUE(sameBits(map->keyFrame(k.id).pose, k.pose));
        int differing = 0;
        for (const slam::MapPoint &p : reference->mapPoints()) {
            differing += std::memcmp(map->mapPoint(p.id).position.data(), p.position.data(), 3 * sizeof(double)) != 0;
        }
        EXPECT_EQ(differing, 0);
        // A weight of 0.5 lies inside the range that write-back clamps to, so it has to come
        // through unchanged; links with an unsliced end keep the value they had.
        for (int k = 5; k <= 50; k += 5) EXPECT_EQ(map->loopClosureLink(k, 1).weight, 0.5);
    }
}

TEST(MapSlice, ApplyMovesUnslicedPointsWithTheirKeyFrames) {
    // One rigid motion is applied to the whole world, so a point must land at the same place
    // whichever of its observers carries it along.
    const util::SE3 motion = pose(0.3, -0.2, 0.1, 0.2, {1, 2, 3});
    for (bool rigid : {true, false}) {
        SCOPED_TRACE(rigid);
        auto map = makeMap(20, 500, 5);
        const auto reference = makeMap(20, 500, 5);
        auto builder = MapSlice::Builder::create();
        MapSlice slice;
        builder->reset(*map).addFixedCameras().addAllKeyFrames(false);
        for (int id = 1; id <= 500; id += 4) {
            builder->addKeyFrameMapPoints(map->observingKeyFrames(id).front());
        }
        // Cuts the slice to exactly 100 points. The other 400 are absent from the scratch map and
        // can only reach their new place through their key frames.
        builder->limitMapPoints(100, [](int id, const MapSlice::Builder &) { return float(id % 7); });
        builder->build(slice);
        auto scratch = Map::create();
        slam::extractSlice(slice, *map, *scratch);
        // Multiplying from the left moves the key frame in world coordinates, matching the motion
        // applied to the points on the next line.
        for (slam::KeyFrame &k : scratch->keyFrames()) k.pose = motion * k.pose;
        for (slam::MapPoint &p : scratch->mapPoints()) p.position = motion * p.position;

        slam::SliceApplyContext context;
        context.optimizedMap = scratch.get();
        context.targetMap = map.get();
        context.moveMapPointsRigidly = rigid;
        slam::applySlice(slice, context);
        EXPECT_TRUE(slam_test::checkMapInvariants(*map));
        // Both thresholds are left at 0, so all 20 key frames count as moved. The 400 unsliced
        // points are counted as moved, while the handled set also includes the 100 sliced ones.
        EXPECT_EQ(context.movedKeyFrameCount, 20);
        EXPECT_EQ(context.movedMapPointCount, 500 - 100);
        EXPECT_EQ(context.handledMapPoints.size(), 500u);
        const double tolerance = rigid ? 1e-9 : 1e-4;  // depths and key points are floats
        double worst = 0;
        for (const slam::MapPoint &p : reference->mapPoints()) {
            worst = std::max(worst, (map->mapPoint(p.id).position - motion * p.position).norm());
        }
        EXPECT_LT(worst, tolerance);
    }
}

TEST(MapSlice, ApplyThresholdsAndLinkWeights) {
    auto map = makeMap(4, 60, 6);
    const auto reference = makeMap(4, 60, 6);
    // makeMap creates no loop links for four key frames, so the ones needed for the weight checks
    // are added here.
    map->addLoopClosureLink(2, 1).weight = 0.5;
    map->addLoopClosureLink(3, 1).weight = 0.5;
    auto builder = MapSlice::Builder::create();
    MapSlice slice;
    // No map points are added, so all 60 are unsliced and can change only by following a key
    // frame.
    builder->reset(*map).addCameras().addKeyFrame(1).addKeyFrame(2).addKeyFrame(3).addFixedKeyFrame(4).build(slice);
    auto scratch = Map::create();
    slam::extractSlice(slice, *map, *scratch);
    // Key frame 1: 5 mm and 0.5 degree, below both thresholds; 2: 2 cm;
    // 3: 1.5 degrees about its own origin; 4 is fixed and moved 10 cm.
    const auto shift = [&](int k, const util::SE3 &local) { scratch->keyFrame(k).pose = scratch->keyFrame(k).pose * local; };
    shift(1, pose(0.005, 0, 0, 0.5 * M_PI / 180, {0, 0, 1}));
    shift(2, pose(0, 0.02, 0, 0, {0, 0, 1}));
    shift(3, pose(0, 0, 0, 1.5 * M_PI / 180, {0, 1, 0}));
    shift(4, pose(0.1, 0, 0, 0, {0, 0, 1}));
    scratch->loopClosureLink(2, 1).weight = 1.7;
    scratch->loopClosureLink(3, 1).weight = -0.3;
    // Exists only in the scratch map, so applying has to create it in the target.
    scratch->addLoopClosureLink(3, 2).weight = 2.5;

    slam::SliceApplyContext context;
    context.optimizedMap = scratch.get();
    context.targetMap = map.get();
    context.minTranslation = 0.01f;
    context.minRotationDegrees = 1.0f;
    slam::applySlice(slice, context);

    // Poses are written back even for key frame 1, which is below the thresholds, and for fixed
    // key frame 4.
    for (int k = 1; k <= 4; ++k) EXPECT_TRUE(sameBits(map->keyFrame(k).pose, scratch->keyFrame(k).pose)) << k;
    // Exceeding one threshold is enough: key frame 2 moves 0.02 against 0.01, and key frame 3
    // turns 1.5 degrees against 1. Neither 1 nor 4 may count or carry points.
    EXPECT_EQ(context.movedKeyFrameCount, 2);
    // Each point follows the first moved key frame that observes it.
    for (const slam::MapPoint &p : reference->mapPoints()) {
        const Eigen::Vector3d now = map->mapPoint(p.id).position;
        int mover = 0;
        // Slice order decides, so 2 wins when both observe the point. Three distinct observers out
        // of four key frames always include 2 or 3.
        for (int k : {2, 3}) {
            if (mover == 0 && map->hasObservation(k, p.id)) mover = k;
        }
        // Takes the point into the mover's old frame and out through its new pose. The old pose
        // comes from the reference, since the one in the map has been overwritten.
        const Eigen::Vector3d expected =
            mover == 0 ? p.position
                       : scratch->keyFrame(mover).pose * (reference->keyFrame(mover).pose.inverse() * p.position);
        EXPECT_LT((now - expected).norm(), 1e-12) << p.id;
    }
    // Weights of links that already exist in the target are clamped to 0..1: 1.7 becomes 1 and
    // -0.3 becomes 0.
    EXPECT_EQ(map->loopClosureLink(2, 1).weight, 1.0);
    EXPECT_EQ(map->loopClosureLink(3, 1).weight, 0.0);
    EXPECT_EQ(map->loopClosureLink(3, 2).weight, 2.5);  // new links are copied whole

    // Same map on both sides: poses stay, weights are clamped.
    map->loopClosureLink(3, 2).weight = 2.5;
    context.optimizedMap = map.get();
    slam::applySlice(slice, context);
    EXPECT_EQ(map->loopClosureLink(3, 2).weight, 1.0);
    EXPECT_TRUE(sameBits(map->keyFrame(2).pose, scratch->keyFrame(2).pose));
}

}  // namespace
