/*
 * Runs slam::Map through small scripted scenarios and checks the state each one leaves behind. A
 * table of named lambdas holds the scenarios, and one test gives each a fresh map and then calls
 * checkMapInvariants, so a scenario must leave the map consistent as well as pass its own checks.
 * Many start from the same chain of three key frames, and their expected ids and counts follow
 * from that helper. Separate tests cover a cloud shared between key frame copies, stable key frame
 * addresses, reused storage and broken preconditions that end the process.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam::Map;

/// The exception text of f(), or "" when it does not throw.
std::string thrownText(const std::function<void()> &f) {
    // Only std::out_of_range is caught; an exception of another type leaves f() and fails the
    // running test instead of being compared as text.
    try {
        f();
    } catch (const std::out_of_range &e) {
        return e.what();
    }
    return "";
}

// The two texts are not interchangeable: mapPoint(9, true) has to fail with the first and
// removeMapPoint(9, true) with the second. Changing which table a Map method looks in first can
// therefore fail a test even though the call still throws.
constexpr const char *kMapKey = "invalid map<K, T> key";
constexpr const char *kHashKey = "invalid unordered_map<K, T> key";

// The bytes count up from `first` and wrap at 256, so the last byte identifies the descriptor too:
// 7 gives 70 at index 63, and 9 gives 72.
slam::DescriptorObservationImpl<64> descriptorWithByte(std::uint8_t first) {
    slam::DescriptorObservationImpl<64> d;
    for (int i = 0; i < 64; ++i) d.bytes[i] = std::uint8_t(first + i);
    d.direction[0] = 1.0f;
    d.logScaledDistance = 0.5f;
    return d;
}

/// Key frames 1 <- 2 <- 3 chained through `previous`, each observing its own
/// point (10 + id), all of them observing point 100.
void chain(Map &map, bool link12, bool link23) {
    // After the loop the key frames list the points {11, 100}, {12, 100} and {13, 100}, and point
    // 100 is observed by {1, 2, 3}. Tests compare these lists literally, so the order of the calls
    // below matters.
    for (int id = 1; id <= 3; ++id) {
        map.beginKeyFrame(id);
        if (id > 1) map.setPreviousKeyFrame(id, id - 1);
        map.addPendingMapPoint(10 + id);
        map.addObservation(id, 10 + id);
        // Point 100 is added once, with key frame 1. The commit stores it because it is observed,
        // and key frames 2 and 3 then observe the stored point.
        if (id == 1) map.addPendingMapPoint(100);
        map.addObservation(id, 100);
        // odometryLink creates a link that does not exist yet, so it is called only when the link
        // is wanted. Type 1 differs from the 0 a new link starts with.
        if ((id == 2 && link12) || (id == 3 && link23)) map.odometryLink(id - 1, id).type = 1;
        map.commitPendingKeyFrame();
    }
}

// One scenario of the table. `run` receives an empty map, and an ASSERT that fails inside it
// leaves only that lambda, so the invariant check and the later scenarios still run.
struct EdgeCase {
    const char *name;
    std::function<void(Map &)> run;
};

const EdgeCase kEdgeCases[] = {
    {"pointFromDepth at -1, 0 and 2 m",
     [](Map &map) {
         slam::Camera &camera = map.addCamera(1);
         // With focal length 500 and centre (320, 240), the key point (370, 140) used below lies
         // on the ray (0.1, -0.2, 1).
         const double pinhole[4] = {500, 500, 320, 240};
         camera.model = slam::Camera::Model::create(1, pinhole, 4);
         camera.pose = util::SE3(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
         const util::SE3 keyFramePose(Eigen::Vector3d(1, 2, 3),
                                      Eigen::Quaterniond(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ())));
         slam::MapPointObservation o;
         o.keyPoints.push_back({1, Eigen::Vector2f(370, 140)});
         // A recognisable value, so that the check after the negative depth proves `out` was left
         // untouched.
         Eigen::Vector3d out(5, 5, 5);
         o.depth = -1.0f;
         EXPECT_FALSE(o.pointFromDepth(keyFramePose, map, out));
         EXPECT_EQ(out, Eigen::Vector3d(5, 5, 5));
         // camera.pose takes key frame coordinates to camera coordinates, so its inverse puts the
         // camera's origin into the key frame, and keyFramePose takes that on to the world. A
         // depth of 0 has to land exactly there.
         const Eigen::Vector3d centre = keyFramePose * (camera.pose.inverse() * Eigen::Vector3d::Zero());
         o.depth = 0.0f;
         ASSERT_TRUE(o.pointFromDepth(keyFramePose, map, out));
         EXPECT_LT((out - centre).norm(), 1e-12);
         o.depth = 2.0f;
         ASSERT_TRUE(o.pointFromDepth(keyFramePose, map, out));
         // Depth is the distance along the ray, not the z coordinate: for this key point a depth
         // of 2 gives a camera z of 2 / sqrt(1.05), about 1.95.
         EXPECT_NEAR((out - centre).norm(), 2.0, 1e-12);
         // Back in camera coordinates the point projects onto its key point.
         const Eigen::Vector3d inCamera = camera.pose * (keyFramePose.inverse() * out);
         Eigen::Vector2f pixel;
         ASSERT_TRUE(camera.model->projectToPixel(inCamera, &pixel));
         EXPECT_LT((pixel - Eigen::Vector2f(370, 140)).norm(), 1e-3);
         // Only camera 1 was added, so the camera lookup for this key point throws.
         o.keyPoints[0].cameraId = 2;
         EXPECT_EQ(thrownText([&] { o.pointFromDepth(keyFramePose, map, out); }), kMapKey);
     }},
    {"the pending key frame is not a stored one",
     [](Map &map) {
         map.beginKeyFrame(5);
         // The second argument decides whether the pending key frame takes part in the lookup;
         // with false an id that is only pending counts as unknown.
         EXPECT_EQ(thrownText([&] { map.keyFrame(5, false); }), kMapKey);
         EXPECT_EQ(map.findKeyFrame(5, true), map.pendingKeyFrame());
         EXPECT_EQ(&map.keyFrame(5, true), map.pendingKeyFrame());
         EXPECT_EQ(map.findKeyFrame(5, false), nullptr);
         EXPECT_EQ(map.keyFrameCount(), 0u);
     }},
    {"commit stores the observed pending point",
     [](Map &map) {
         map.beginKeyFrame(5);
         map.addPendingMapPoint(9).position = Eigen::Vector3d(1, 2, 3);
         map.addPendingMapPoint(8);
         map.addObservation(5, 9);
         EXPECT_TRUE(map.hasMapPoint(9, true));
         EXPECT_FALSE(map.hasMapPoint(9, false));
         slam::KeyFrame &stored = map.commitPendingKeyFrame();
         // Commit returns the stored record, not the pending slot, which is null afterwards. Code
         // that goes on editing the key frame must use the returned reference.
         EXPECT_EQ(&stored, &map.keyFrame(5));
         EXPECT_EQ(map.keyFrameCount(), 1u);
         EXPECT_TRUE(map.hasMapPoint(9, false));
         EXPECT_EQ(map.mapPoint(9).position, Eigen::Vector3d(1, 2, 3));
         // The point the key frame never observed is gone with its tables.
         EXPECT_FALSE(map.hasMapPoint(8, true));
         EXPECT_EQ(thrownText([&] { map.observationCount(8); }), kHashKey);
         EXPECT_EQ(map.pendingKeyFrame(), nullptr);
     }},
    {"discard takes the pending point, its observers and its record",
     [](Map &map) {
         map.beginKeyFrame(5);
         map.addPendingMapPoint(9);
         map.addObservation(5, 9);
         map.discardPendingKeyFrame();
         EXPECT_FALSE(map.hasMapPoint(9, true));
         EXPECT_FALSE(map.hasObservation(5, 9));
         // Throwing here, rather than returning 0, shows that the point's observer record itself
         // is gone and not merely empty.
         EXPECT_EQ(thrownText([&] { map.observationCount(9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.keyFrameMapPointIds(5); }), kHashKey);
         EXPECT_EQ(map.pendingKeyFrame(), nullptr);
         EXPECT_EQ(map.keyFrameCount(), 0u);
     }},
    {"discard keeps stored points that others observe and the previous key frame's link",
     [](Map &map) {
         chain(map, true, false);
         map.beginKeyFrame(4);
         map.setPreviousKeyFrame(4, 3);
         // Creates the link from the stored key frame 3 to the pending one; the discard has to
         // take it while leaving link 1 to 2 alone.
         map.odometryLink(3, 4);
         map.addObservation(4, 100);
         map.addObservation(4, 13);
         map.addLoopClosureLink(4, 1);
         map.addLoopClosureLink(2, 4);
         map.discardPendingKeyFrame();
         // Point 100 goes from four observers back to three and point 13 from two back to one.
         // Neither reaches zero, so both stay stored.
         EXPECT_EQ(map.observationCount(100), 3u);
         EXPECT_EQ(map.observationCount(13), 1u);
         EXPECT_FALSE(map.hasOdometryLink(3, 4));
         EXPECT_TRUE(map.hasOdometryLink(1, 2));
         EXPECT_TRUE(map.loopClosureLinks(4).empty());
         // The link from 2 to 4 is listed under key frame 2, so the discard must also remove links
         // that end at the pending key frame, not only those that start there.
         EXPECT_TRUE(map.loopClosureLinks(2).empty());
     }},
    {"the last observation takes the point and its descriptors",
     [](Map &map) {
         chain(map, false, false);
         const auto d = descriptorWithByte(3);
         map.addDescriptor(12, d, 64);
         EXPECT_TRUE(map.hasDescriptors(12));
         // Key frame 2 is the only observer of point 12, so this removes the point, its
         // descriptors and its record, which is why hasDescriptors throws below instead of
         // returning false.
         map.removeObservation(2, 12);
         EXPECT_FALSE(map.hasMapPoint(12, true));
         EXPECT_EQ(thrownText([&] { map.hasDescriptors(12); }), kHashKey);
         EXPECT_EQ(map.keyFrameMapPointIds(2), std::vector<int>{100});
         map.removeKeyFrameObservations(3);
         EXPECT_FALSE(map.hasMapPoint(13, true));
         EXPECT_EQ(map.observingKeyFrames(100), (std::vector<int>{1, 2}));
         // Removing a key frame's observations empties its list but keeps it, so this lookup
         // returns an empty list where an unknown key frame would throw.
         EXPECT_TRUE(map.keyFrameMapPointIds(3).empty());
     }},
    {"removing the middle key frame with one link relinks its follower",
     [](Map &map) {
         chain(map, true, false);
         // Only link 1 to 2 exists, so the removal is allowed; with links on both sides it ends
         // the process, as the death test shows. Key frame 3 inherits the removed key frame's
         // previous.
         map.removeKeyFrame(2, false);
         EXPECT_EQ(map.keyFrame(3).previous, &map.keyFrame(1));
         EXPECT_FALSE(map.hasOdometryLink(1, 2));
         EXPECT_FALSE(map.hasMapPoint(12, true));
         EXPECT_EQ(map.observingKeyFrames(100), (std::vector<int>{1, 3}));
     }},
    {"the pending key frame follows a removed newest key frame",
     [](Map &map) {
         chain(map, false, true);
         map.beginKeyFrame(4);
         map.setPreviousKeyFrame(4, 3);
         // With true the pending key frame is included, so its previous moves from 3 to 2 although
         // it is not stored yet.
         map.removeKeyFrame(3, true);
         EXPECT_EQ(map.pendingKeyFrame()->previous, &map.keyFrame(2));
         EXPECT_FALSE(map.hasOdometryLink(2, 3));
         // Here the id is the pending key frame's own, so the call drops it and the stored key
         // frames 1 and 2 remain.
         map.removeKeyFrame(4, true);
         EXPECT_EQ(map.pendingKeyFrame(), nullptr);
         EXPECT_EQ(map.keyFrameCount(), 2u);
     }},
    {"a follower that points elsewhere keeps its previous",
     [](Map &map) {
         chain(map, false, false);
         map.addKeyFrame(4);
         map.setPreviousKeyFrame(4, 1);
         // Key frame 4 comes right after 3 in id order, but its previous is 1. Relinking has to
         // test the pointer and not just take the next id.
         map.removeKeyFrame(3, false);
         EXPECT_EQ(map.keyFrame(4).previous, &map.keyFrame(1));
         map.removeKeyFrame(4, false);
         map.addKeyFrame(7);
         map.setPreviousKeyFrame(7, 2);
         map.removeKeyFrame(1, false);
         // The next key frame pointed at the removed one and takes its null.
         EXPECT_EQ(map.keyFrame(2).previous, nullptr);
         EXPECT_EQ(map.keyFrame(7).previous, &map.keyFrame(2));
     }},
    {"a repeated observation is listed twice and removed at once",
     [](Map &map) {
         chain(map, false, false);
         map.addObservation(1, 12);
         // The second call returns the record of the same pair, so there is one depth to read
         // back, but it appends the id to both lists again. The observer count of 12 therefore
         // depends on the key frame pair, not on the list entries: key frames 1 and 2 give 2.
         map.addObservation(1, 12).depth = 2.0f;
         EXPECT_EQ(map.keyFrameMapPointIds(1), (std::vector<int>{11, 100, 12, 12}));
         EXPECT_EQ(map.observation(1, 12).depth, 2.0f);
         EXPECT_EQ(map.observationCount(12), 2u);
         map.removeObservation(1, 12);
         EXPECT_EQ(map.keyFrameMapPointIds(1), (std::vector<int>{11, 100}));
         EXPECT_EQ(map.observationCount(12), 1u);
     }},
    {"descriptors of an unsupported size are not stored",
     [](Map &map) {
         chain(map, false, false);
         slam::DescriptorObservationImpl<32> d;
         d.bytes[0] = 42;
         d.scale = 1.5f;
         map.addDescriptor(11, d, 32);
         map.addDescriptor(11, descriptorWithByte(0), 48);
         // The size passed last is remembered even though that descriptor was not stored, so
         // descriptorSize can differ from the size of the entries that reads return.
         EXPECT_EQ(map.descriptorSize(), 48u);
         // Reads use the 32-byte table.
         const auto range = map.descriptors(11);
         ASSERT_EQ(range.size(), 1u);
         EXPECT_EQ(range.begin()->descriptor()[0], 42);
         EXPECT_EQ(map.descriptorGeometry(11, 0).scale, 1.5f);
         EXPECT_EQ(thrownText([&] { map.descriptor(11, 1); }), "invalid vector subscript");
         EXPECT_EQ(thrownText([&] { map.descriptors(55); }), kHashKey);
     }},
    {"64-byte descriptors copy into another map",
     [](Map &map) {
         chain(map, false, false);
         map.addDescriptor(100, descriptorWithByte(7), 64);
         map.addDescriptor(100, descriptorWithByte(9), 64);
         auto other = Map::create();
         map.copyDescriptors(100, *other);
         EXPECT_EQ(other->descriptorSize(), 64u);
         int n = 0;
         for (const slam::DescriptorObservation &d : other->descriptors(100)) {
             EXPECT_EQ(d.descriptor()[63], std::uint8_t((n == 0 ? 7 : 9) + 63));
             EXPECT_EQ(other->descriptorGeometry(100, n).direction[0], 1.0f);
             ++n;
         }
         EXPECT_EQ(n, 2);
         // Copying a map's list into the same map must leave it as it is: two entries, not four.
         map.copyDescriptors(100, map);
         EXPECT_EQ(map.descriptors(100).size(), 2u);
         EXPECT_EQ(thrownText([&] { map.copyDescriptors(77, *other); }), kHashKey);
     }},
    {"NaN checks cover stored and pending poses and positions, not VIO poses",
     [](Map &map) {
         const double nan = std::numeric_limits<double>::quiet_NaN();
         EXPECT_FALSE(map.hasNan());
         chain(map, false, false);
         map.keyFrame(2).vioPose.translation.x() = nan;
         EXPECT_FALSE(map.hasNan());
         map.keyFrame(2).pose.rotation.w() = nan;
         EXPECT_TRUE(map.hasNan());
         // Each NaN is put back to a number before the next one is set, so every check below
         // depends on a single source.
         map.keyFrame(2).pose.rotation.w() = 1.0;
         map.mapPoint(100).position.z() = nan;
         EXPECT_TRUE(map.hasNan());
         map.mapPoint(100).position.z() = 0.0;
         map.beginKeyFrame(4);
         map.addPendingMapPoint(40).position.y() = nan;
         EXPECT_TRUE(map.hasNan());
         // Takes the NaN point along with the key frame, so the last check sees only the NaN in
         // the new pending pose.
         map.discardPendingKeyFrame();
         map.beginKeyFrame(4).pose.translation.x() = nan;
         EXPECT_TRUE(map.hasNan());
     }},
    {"empty ranges and lookups that throw",
     [](Map &map) {
         chain(map, true, true);
         EXPECT_TRUE(map.loopClosureLinks(2).empty());
         EXPECT_TRUE(map.externalPoseMeasurements(2).empty());
         EXPECT_EQ(map.findExternalPoseMeasurement(2, 1), nullptr);
         EXPECT_EQ(thrownText([&] { map.keyFrame(9); }), kMapKey);
         EXPECT_EQ(thrownText([&] { map.camera(0); }), kMapKey);
         // odometryLinkAt throws for a missing link, unlike odometryLink, which would create it.
         // Links are directed, so 2 to 1 is missing although 1 to 2 exists.
         EXPECT_EQ(thrownText([&] { map.odometryLinkAt(2, 1); }), kMapKey);
         EXPECT_EQ(thrownText([&] { map.setPreviousKeyFrame(9, 1); }), kMapKey);
         EXPECT_EQ(thrownText([&] { map.setPreviousKeyFrame(2, 9); }), kMapKey);
         EXPECT_EQ(thrownText([&] { map.removeKeyFrame(9, true); }), kMapKey);
         EXPECT_EQ(thrownText([&] { map.mapPoint(9, true); }), kMapKey);
         // Key frame 1 and point 12 both exist; it is the pair that has no observation.
         EXPECT_EQ(thrownText([&] { map.observation(1, 12); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.keyFrameMapPointIds(9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.keyFrameObservations(9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.observingKeyFrames(9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.removeObservation(1, 9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.removeObservation(9, 100); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.removeMapPoint(9, true); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.landmarkObservationCount(9); }), kHashKey);
         EXPECT_EQ(thrownText([&] { map.removeLandmark(9); }), kHashKey);
         // A lookup that throws changes nothing.
         EXPECT_EQ(map.observingKeyFrames(100), (std::vector<int>{1, 2, 3}));
         EXPECT_EQ(map.keyFrameMapPointIds(1), (std::vector<int>{11, 100}));
     }},
    {"observations iterate in list order and are looked up when read",
     [](Map &map) {
         chain(map, false, false);
         map.observation(2, 12).depth = 4.0f;
         const auto range = map.keyFrameObservations(2);
         std::vector<int> ids;
         for (const slam::MapPointObservation &o : range) ids.push_back(o.mapPointId);
         EXPECT_EQ(ids, (std::vector<int>{12, 100}));
         EXPECT_EQ(range.begin()->depth, 4.0f);
         // The range was made before this write, yet reading through it gives the new depth, so it
         // holds no copy of the records.
         map.observation(2, 12).depth = 5.0f;
         EXPECT_EQ(range.begin()->depth, 5.0f);
         EXPECT_EQ(map.observingKeyFrames(100), (std::vector<int>{1, 2, 3}));
     }},
    {"new links and records start from their defaults",
     [](Map &map) {
         chain(map, false, false);
         const slam::LoopClosureLink &loop = map.addLoopClosureLink(3, 1);
         EXPECT_EQ(loop.from, 3);
         EXPECT_EQ(loop.to, 1);
         EXPECT_EQ(loop.weight, 1.0);
         EXPECT_EQ(loop.relativePose.translation, Eigen::Vector3d::Zero());
         // A new link's rotation is all zeros, not the identity, so relativePose has to be set
         // before it is used as a transform.
         EXPECT_EQ(loop.relativePose.rotation.coeffs(), Eigen::Vector4d::Zero());
         for (float u : loop.uncertainty) EXPECT_EQ(u, 0.0f);
         map.loopClosureLink(3, 1).weight = 0.5;
         // Adding a link that exists returns it with its weight of 0.5 instead of resetting it to
         // 1.
         EXPECT_EQ(map.addLoopClosureLink(3, 1).weight, 0.5);
         EXPECT_TRUE(map.hasLoopClosureLink(3, 1));
         EXPECT_FALSE(map.hasLoopClosureLink(1, 3));
         EXPECT_EQ(map.odometryLink(2, 3).type, 0);
         EXPECT_TRUE(map.hasOdometryLink(2, 3));
         EXPECT_FALSE(map.hasOdometryLink(3, 2));
         // The return value is the number of links removed: 0 for the reversed pair, 1 for the
         // real one.
         EXPECT_EQ(map.removeOdometryLink(3, 2), 0u);
         EXPECT_EQ(map.removeOdometryLink(2, 3), 1u);
         const slam::MapPointObservation &o = map.addObservation(3, 12);
         EXPECT_EQ(o.depth, -1.0f);
         EXPECT_FALSE(o.isStereo);
         EXPECT_TRUE(o.keyPoints.empty());
         map.addLandmark(5);
         EXPECT_EQ(map.addLandmarkObservation(3, 5).landmarkId, 5);
         EXPECT_FALSE(map.addExternalPoseMeasurement(3).data().hasOrientation);
     }},
    {"external poses are found by kind and go with their key frame",
     [](Map &map) {
         chain(map, false, false);
         map.addExternalPoseMeasurement(2).setKind(2);
         slam::ExternalPoseMeasurement::Data data;
         data.time = 4.5;
         // A second add for the same key frame appends a record, which is then overwritten whole.
         // The search by kind 1 must skip the first record, which has kind 2.
         map.addExternalPoseMeasurement(2) = slam::ExternalPoseMeasurement(1, data);
         ASSERT_NE(map.findExternalPoseMeasurement(2, 1), nullptr);
         EXPECT_EQ(map.findExternalPoseMeasurement(2, 1)->data().time, 4.5);
         EXPECT_EQ(map.externalPoseMeasurements(2).size(), 2u);
         map.removeKeyFrame(2, false);
         EXPECT_TRUE(map.externalPoseMeasurements(2).empty());
     }},
    {"landmarks go with their last observer",
     [](Map &map) {
         chain(map, false, false);
         map.addLandmark(5).corners.assign(4, Eigen::Vector3d::Ones());
         map.addLandmark(6);
         map.addLandmarkObservation(1, 5);
         map.addLandmarkObservation(2, 5);
         map.addLandmarkObservation(2, 6);
         EXPECT_EQ(map.landmarkObservationCount(5), 2u);
         EXPECT_EQ(map.keyFrameLandmarkIds(2), (std::vector<int>{5, 6}));
         EXPECT_EQ(map.keyFrameLandmarkObservations(2).size(), 2u);
         // Key frame 2 was the only observer of landmark 6, while landmark 5 still has key frame 1
         // and lasts until that observation is removed too.
         map.removeKeyFrame(2, false);
         EXPECT_TRUE(map.hasLandmark(5));
         EXPECT_FALSE(map.hasLandmark(6));
         EXPECT_EQ(map.landmarkObservationCount(5), 1u);
         map.removeLandmarkObservation(1, 5);
         EXPECT_FALSE(map.hasLandmark(5));
         EXPECT_EQ(map.landmarkCount(), 0u);
     }},
    {"clear keeps the descriptor size",
     [](Map &map) {
         chain(map, true, true);
         map.addDescriptor(100, descriptorWithByte(1), 64);
         map.addCamera(0);
         map.beginKeyFrame(4);
         map.addPendingMapPoint(40);
         // The pending key frame and its point 40 go as well as the stored records.
         map.clear();
         EXPECT_EQ(map.descriptorSize(), 64u);
         EXPECT_EQ(map.keyFrameCount(), 0u);
         EXPECT_EQ(map.mapPointCount(), 0u);
         EXPECT_EQ(map.cameraCount(), 0u);
         EXPECT_EQ(map.pendingKeyFrame(), nullptr);
         EXPECT_FALSE(map.hasMapPoint(40, true));
         EXPECT_FALSE(map.hasOdometryLink(1, 2));
     }},
};

TEST(SlamMap, EdgeCases) {
    for (const EdgeCase &c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        auto map = Map::create();
        c.run(*map);
        EXPECT_TRUE(slam_test::checkMapInvariants(*map));
    }
}

TEST(SlamMap, CopiedKeyFramesShareTheirCloud) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions.assign(3, Eigen::Vector3f(1, 2, 3));
    auto original = std::make_unique<slam::KeyFrame>();
    original->pointCloud = cloud;
    // Drops the local reference, so the use counts below cover only the two key frames.
    cloud.reset();
    slam::KeyFrame copy = *original;
    EXPECT_EQ(copy.pointCloud.get(), original->pointCloud.get());
    EXPECT_EQ(copy.pointCloud.use_count(), 2);
    original.reset();
    ASSERT_EQ(copy.pointCloud.use_count(), 1);
    EXPECT_EQ(copy.pointCloud->positions.size(), 3u);
}

TEST(SlamMap, KeyFramesStayPutWhileOthersComeAndGo) {
    auto map = Map::create();
    map->addKeyFrame(1);
    // Key frames point at each other through `previous`, so an address must survive later
    // insertions; a store that moved its elements would leave those pointers dangling.
    const slam::KeyFrame *first = &map->keyFrame(1);
    for (int id = 2; id < 300; ++id) {
        map->addKeyFrame(id);
        map->setPreviousKeyFrame(id, id - 1);
    }
    EXPECT_EQ(&map->keyFrame(1), first);
    EXPECT_EQ(map->keyFrame(2).previous, first);
    std::vector<int> reversed;
    // Iterates from the newest id to the oldest, here 299 down to 1.
    for (const slam::KeyFrame &k : map->keyFramesReversed()) reversed.push_back(k.id);
    ASSERT_EQ(reversed.size(), 299u);
    EXPECT_EQ(reversed.front(), 299);
    EXPECT_EQ(reversed.back(), 1);
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

// The store recycles the memory of removed observations and descriptor lists
// for later ones: lists spanning several storage blocks read back whole and in
// order, records made from recycled memory start from their defaults, and a
// list copied into another map or cleared and refilled keeps only its own
// entries.
TEST(SlamMap, RecycledRecordsReadBackAsWritten) {
    auto map = Map::create();
    // The values encode the point and the index, so an entry read from the wrong place shows up.
    // Bytes alone could collide, since point 10 at index 7 and point 11 at index 0 both start at
    // 77; scale and logScaledDistance tell them apart.
    const auto descriptor = [](int point, int index) {
        slam::DescriptorObservationImpl<32> d;
        for (int i = 0; i < 32; ++i) d.bytes[i] = std::uint8_t(point * 7 + index + i);
        d.scale = float(index);
        d.logScaledDistance = float(point);
        return d;
    };
    const auto expectDescriptors = [&](const Map &m, int point, int count) {
        ASSERT_EQ(m.descriptors(point).size(), std::size_t(count)) << point;
        for (int index = 0; index < count; ++index) {
            EXPECT_EQ(m.descriptor(point, std::size_t(index)).descriptor()[31], std::uint8_t(point * 7 + index + 31));
            EXPECT_EQ(m.descriptorGeometry(point, std::size_t(index)).scale, float(index));
            EXPECT_EQ(m.descriptorGeometry(point, std::size_t(index)).logScaledDistance, float(point));
        }
        // One past the end must throw, which also shows that no entries of an earlier list trail
        // behind this one.
        EXPECT_EQ(thrownText([&] { m.descriptor(point, std::size_t(count)); }), "invalid vector subscript");
    };
    // Two rounds: the second one's records come from the first one's memory.
    for (int round = 0; round < 2; ++round) {
        // Round 0 uses key frame 1 with points 1 to 20, round 1 key frame 2 with points 101 to
        // 120, so no id repeats and only the memory can be shared.
        const int first = 1 + 100 * round;
        map->beginKeyFrame(round + 1);
        for (int point = first; point < first + 20; ++point) {
            map->addPendingMapPoint(point);
            slam::MapPointObservation &o = map->addObservation(round + 1, point);
            // The defaults are checked before anything is written, because in round 1 leftovers of
            // a removed observation would show here.
            EXPECT_EQ(o.depth, -1.0f);
            EXPECT_FALSE(o.isStereo);
            EXPECT_TRUE(o.keyPoints.empty());
            o.depth = float(point);
            for (int c = 0; c < 3; ++c) o.keyPoints.push_back({c, Eigen::Vector2f(float(point), float(c))});
            // List lengths run from 0 to 10. Points 11 and 110 get no descriptor, and reading
            // their lists has to give an empty range rather than throw.
            for (int index = 0; index < point % 11; ++index) map->addDescriptor(point, descriptor(point, index), 32);
        }
        map->commitPendingKeyFrame();
        for (int point = first; point < first + 20; ++point) {
            expectDescriptors(*map, point, point % 11);
            const slam::MapPointObservation &o = map->observation(round + 1, point);
            EXPECT_EQ(o.depth, float(point));
            ASSERT_EQ(o.keyPoints.size(), 3u);
            EXPECT_EQ(o.keyPoints[2].cameraId, 2);
            EXPECT_EQ(o.keyPoints[2].point, Eigen::Vector2f(float(point), 2.0f));
        }
        auto other = Map::create();
        // Point 10 carries ten descriptors in round 0, but point 110 carries none in round 1, so
        // the copy of an empty list must still make the point readable in the other map.
        map->copyDescriptors(first + 9, *other);
        expectDescriptors(*other, first + 9, (first + 9) % 11);
        map->clearDescriptors(first + 9);
        map->addDescriptor(first + 9, descriptor(first + 9, 0), 32);
        expectDescriptors(*map, first + 9, 1);
        EXPECT_TRUE(slam_test::checkMapInvariants(*map));
        // Key frame 1 is the only observer of its 20 points, so they go with it and their memory
        // is free for round 1. That leaves the 20 points of round 1 at the end.
        if (round == 0) map->removeKeyFrame(1, false);
    }
    EXPECT_EQ(map->mapPointCount(), 20u);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against that process's
// error output, so a changed message fails the test even if the process still ends.
TEST(SlamMapDeathTest, BrokenInvariantsEndTheProcess) {
    // A key frame between two odometry links cannot be removed.
    EXPECT_DEATH(
        {
            auto map = Map::create();
            chain(*map, true, true);
            map->removeKeyFrame(2, false);
        },
        "Lumorix ERROR: x:347");
    // A depth without key points.
    EXPECT_DEATH(
        {
            auto map = Map::create();
            slam::MapPointObservation o;
            o.depth = 0.5f;
            Eigen::Vector3d out;
            o.pointFromDepth(util::SE3(), *map, out);
        },
        "Lumorix ERROR: x:17");
    // Unlike the failed lookups above, a commit without a pending key frame ends the process and
    // cannot be caught as an exception.
    EXPECT_DEATH(Map::create()->commitPendingKeyFrame(), "Lumorix ERROR: no pending key frame to commit");
}

}  // namespace
