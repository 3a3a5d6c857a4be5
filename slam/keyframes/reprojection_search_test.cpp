/*
 * Checks the search on a synthetic room and on small hand-built scenes. The room test stores each
 * landmark's descriptor as seen from one pose, queries with slightly altered copies from another
 * pose, and compares the result with the known pairs. The small scenes are rows of a table: a
 * build function fills a fresh fixture, the search is created afterwards, and the pairs are
 * compared in result order. Descriptors come from seeds and a chosen number of flipped bits, so
 * the expected distances are known in advance.
 */
#include "parameters/parameters.hpp"
#include "slam/keyframes/reprojection_search.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "testing/landmarks.hpp"
#include "testing/scene.hpp"
#include "util/counting_new.hpp"

namespace {

using slam::KeyPointWithDescriptorObservation;
using Descriptor = slam::DescriptorObservationImpl<32>;

// Focal length in pixels for both image axes. The room test also divides distances by it before
// taking the logarithm.
constexpr double kF = 400.0;

// Camera looking along map +x from `position`, turned by `yaw` about map z:
// camera z = forward, x = right, y = down. Returns key-frame-to-map.
util::SE3 lookingAlongX(const Eigen::Vector3d &position, double yaw) {
    // The columns are the camera's axes written in map coordinates: right is -y, down is -z,
    // forward is +x. Right cross down gives forward, so the matrix is a proper rotation and can be
    // turned into a quaternion.
    Eigen::Matrix3d cameraAxesInMap;
    cameraAxesInMap.col(0) = -Eigen::Vector3d::UnitY();
    cameraAxesInMap.col(1) = -Eigen::Vector3d::UnitZ();
    cameraAxesInMap.col(2) = Eigen::Vector3d::UnitX();
    // The yaw multiplies from the left and so turns the camera about the map's vertical axis. From
    // the right it would turn about the camera's own z, its viewing direction, and only roll the
    // image.
    const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * cameraAxesInMap;
    return util::SE3(position, Eigen::Quaterniond(r));
}

// Holds what one search needs: parameters, map, camera, key frame and the descriptors. The
// parameters may be changed until the search is created, since they are read only then.
struct Fixture {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    // Points at the camera kept by the map, so it must not be used after the map is gone.
    slam::Camera *camera = nullptr;
    slam::KeyFrame keyFrame;
    // Keeps each descriptor on the heap by itself. The references handed out by descriptor() and
    // flipped() therefore stay valid while this vector grows, and key point entries may store
    // their addresses.
    std::vector<std::unique_ptr<Descriptor>> owned;

    Fixture() {
        camera = &map->addCamera(0);
        const double pinhole[4] = {kF, kF, 320, 240};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        // A small offset and a turn of 0.02 rad, so that a search which left out the camera pose
        // would look in a slightly wrong direction. Cases that need exact bearings replace it with
        // the identity.
        camera->pose = util::SE3(Eigen::Vector3d(0.05, -0.02, 0.01),
                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY())));
    }

    /// Map-to-camera of the fixture's key frame.
    util::SE3 worldToCamera() const { return camera->pose * keyFrame.pose.inverse(); }

    // The bytes depend on the seed alone, so two calls with the same seed give equal descriptors
    // at distance 0. The default direction and scale both mean unknown, which lets the geometry
    // tests pass.
    const Descriptor &descriptor(std::uint64_t seed, Eigen::Vector3f direction = Eigen::Vector3f::Zero(),
                                 float logScale = -1.0f) {
        auto d = std::make_unique<Descriptor>();
        std::mt19937_64 random(seed);
        for (auto &byte : d->bytes) byte = std::uint8_t(random());
        for (int i = 0; i < 3; ++i) d->direction[i] = direction[i];
        d->logScaledDistance = logScale;
        owned.push_back(std::move(d));
        return *owned.back();
    }

    // Flips the first `bits` bits of a copy, so the distance to the source is exactly `bits`. Two
    // copies of one source differ by the difference of their counts: 3 and 1 flipped bits are 2
    // apart. Direction and scale are copied too, and `bits` may be at most 256.
    const Descriptor &flipped(const Descriptor &source, int bits) {
        auto d = std::make_unique<Descriptor>(source);
        for (int i = 0; i < bits; ++i) d->bytes[i / 8] ^= std::uint8_t(1u << (i % 8));
        owned.push_back(std::move(d));
        return *owned.back();
    }

    void addPoint(int id, const Eigen::Vector3d &position, const Descriptor &d) {
        // The position counts only on the first call for an id. Further calls add another
        // descriptor to the same point and ignore the position, which is how a point gets several
        // descriptors.
        if (!map->hasMapPoint(id)) map->addMapPoint(id).position = position;
        map->addDescriptor(id, d, 32);
    }

    /// Pixel of a map position seen from the key frame.
    Eigen::Vector2f pixel(const Eigen::Vector3d &position) const {
        Eigen::Vector2f out;
        EXPECT_TRUE(camera->model->projectToPixel(worldToCamera() * position, &out));
        return out;
    }
};

const std::function<bool(const slam::MapPoint &)> kAll = [](const slam::MapPoint &) { return true; };

TEST(SlamReprojectionSearch, FindsTheTrueMatchesInARoomWithinTheAngle) {
    Fixture f;
    const synthetic::Scene room = synthetic::Scene::room();
    const std::vector<synthetic::Landmark> landmarks = synthetic::sampleLandmarks(room, 3000, 7);
    const util::SE3 reference = lookingAlongX(Eigen::Vector3d(0, 0, 1.5), 0.0);
    // The query pose is 0.5 m away from the reference and turned by 15 degrees, so viewing
    // directions and distances differ from the stored ones as they would between two real views.
    f.keyFrame.pose = lookingAlongX(Eigen::Vector3d(0.3, 0.4, 1.5), 15.0 * M_PI / 180.0);

    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<int> candidates;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    std::vector<int> truth;  // by key-point index
    for (int i = 0; i < int(landmarks.size()); ++i) {
        const int id = i + 1;
        const Eigen::Vector3d x = landmarks[i].position;
        // The inverse camera pose takes the origin to the camera centre in the key frame, and the
        // reference pose takes that into the map. The direction thus starts at the camera, not at
        // the key frame origin.
        const Eigen::Vector3d fromReference = x - reference * (f.camera->pose.inverse() * Eigen::Vector3d::Zero());
        const Descriptor &stored = f.descriptor(id, fromReference.normalized().cast<float>(),
                                                float(std::log(fromReference.norm() / kF)));
        f.addPoint(id, x, stored);
        // Added before the visibility checks, so the candidates also include points behind the
        // camera or outside the image, which the search has to cope with.
        candidates.push_back(id);

        const Eigen::Vector3d inCamera = f.worldToCamera() * x;
        if (inCamera.z() < 0.1) continue;
        Eigen::Vector2f pixel;
        if (!f.camera->model->projectToPixel(inCamera, &pixel)) continue;
        if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= 640 || pixel.y() >= 480) continue;
        const Eigen::Vector3d fromCamera = x - f.keyFrame.pose * (f.camera->pose.inverse() * Eigen::Vector3d::Zero());
        // Up to 11 flipped bits stand for the change in appearance. The copy brings along the
        // stored geometry, which the next two statements replace with the view from the query
        // pose.
        const Descriptor &seen = f.flipped(stored, int(random() % 12));
        // The cast is allowed because the descriptor was created as a non-const object; only the
        // returned reference is const.
        const_cast<Descriptor &>(seen).logScaledDistance = float(std::log(fromCamera.norm() / kF));
        for (int k = 0; k < 3; ++k) const_cast<Descriptor &>(seen).direction[k] = float(fromCamera.normalized()[k]);
        KeyPointWithDescriptorObservation entry;
        // y drawn first, in a statement of its own, so that every compiler adds the same noise.
        const float dy = noise(random);
        entry.pixel = pixel + Eigen::Vector2f(noise(random), dy);
        // Gives -10, -11, -12 and so on. The values differ from entry to entry, so each entry is a
        // run of its own and queryIdx can be used directly as an index into truth.
        entry.mapPointId = -int(keyPoints.size()) - 10;
        entry.descriptor = &seen;
        entry.geometry = &seen;
        keyPoints.push_back(entry);
        truth.push_back(id);
    }
    // Guards the percentage below: with few key points in view, 98 percent would say little.
    ASSERT_GT(keyPoints.size(), 300u);

    auto search = slam::ReprojectionSearch::create(f.parameters);
    const std::vector<cv::DMatch> &matches =
        search->searchByReprojection(*f.map, f.keyFrame, *f.camera, candidates, keyPoints, kAll, true);
    const double cosLimit = std::cos(double(f.parameters.slam.reprojectionSearchMaxAngle) * M_PI / 180.0);
    std::size_t correct = 0;
    for (const cv::DMatch &m : matches) {
        ASSERT_GE(m.queryIdx, 0);
        ASSERT_LT(std::size_t(m.queryIdx), keyPoints.size());
        EXPECT_EQ(m.imgIdx, -1);
        Eigen::Vector2f model;
        Eigen::Vector3d ray;
        ASSERT_TRUE(f.camera->model->imageToModel(keyPoints[m.queryIdx].pixel, &model));
        ASSERT_TRUE(f.camera->model->pixelToRay(model, &ray));
        const Eigen::Vector3d bearing = (f.worldToCamera() * f.map->mapPoint(m.trainIdx).position).normalized();
        // The search rounds its bearings to float while this check works in double, so a pair
        // right at the limit needs a small tolerance.
        EXPECT_GE(ray.dot(bearing), cosLimit - 1e-6);
        if (m.trainIdx == truth[m.queryIdx]) ++correct;
    }
    EXPECT_GE(double(correct), 0.98 * double(keyPoints.size())) << correct << " of " << keyPoints.size();
    RecordProperty("matched", int(correct));
    RecordProperty("keyPoints", int(keyPoints.size()));
    // Together with the check above this means that no wrong pair is left: each match returned is
    // a true one.
    EXPECT_EQ(correct, matches.size());

    // The same call again reuses every list.
    const std::size_t before = util_test::allocationsOnThisThread();
    // Only the size is kept. The earlier `matches` reference is not read again, because this call
    // reuses the list behind it.
    const std::size_t again =
        search->searchByReprojection(*f.map, f.keyFrame, *f.camera, candidates, keyPoints, kAll, true).size();
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(again, correct);
}

// Everything at the image centre of an identity key frame, unless the case moves it.
struct Case {
    const char *name;
    // Fills the candidates and the key points and may change the fixture, including its camera
    // pose. It runs before the search is created.
    std::function<void(Fixture &, std::vector<int> &, std::vector<KeyPointWithDescriptorObservation> &)> build;
    bool unique;
    std::vector<std::pair<int, int>> expected;  // (queryIdx, trainIdx) in result order
};

KeyPointWithDescriptorObservation entry(const Fixture &f, const Eigen::Vector3d &at, int run,
                                        const slam::DescriptorObservation *d, const slam::DescriptorObservationBase *g) {
    KeyPointWithDescriptorObservation e;
    // Projects with the fixture's current camera pose, so a case that changes the pose has to do
    // so before calling this.
    e.pixel = f.pixel(at);
    e.mapPointId = run;
    e.descriptor = d;
    e.geometry = g;
    return e;
}

// With the fixture's camera pose this point is at about (0.13, -0.02, 4.01) in the camera and so
// at about pixel (333, 238).
const Eigen::Vector3d kAhead(0.0, 0.0, 4.0);

/// A key point at a given pixel (which may lie far outside the image).
KeyPointWithDescriptorObservation entryAt(const Eigen::Vector2f &pixel, int run, const slam::DescriptorObservation *d) {
    KeyPointWithDescriptorObservation e;
    // Set directly instead of projected, which allows rays at or near 90 degrees from the axis.
    // The geometry stays null, so scale and direction play no part.
    e.pixel = pixel;
    e.mapPointId = run;
    e.descriptor = d;
    return e;
}

/// Runs each case on a fresh fixture (matching distance limit 64 bits of 256)
/// and compares the pairs found, in result order.
void expectCases(const std::vector<Case> &cases) {
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // A new map and new descriptors for each row, so no row can see the points of another.
        Fixture f;
        f.parameters.slam.descriptorMatchMaxDistanceRatio = 0.25f;  // 64 bits of 256
        std::vector<int> candidates;
        std::vector<KeyPointWithDescriptorObservation> keyPoints;
        test.build(f, candidates, keyPoints);
        auto search = slam::ReprojectionSearch::create(f.parameters);
        const std::vector<cv::DMatch> &matches =
            search->searchByReprojection(*f.map, f.keyFrame, *f.camera, candidates, keyPoints, kAll, test.unique);
        std::vector<std::pair<int, int>> got;
        for (const cv::DMatch &m : matches) got.emplace_back(m.queryIdx, m.trainIdx);
        EXPECT_EQ(got, test.expected);
    }
}

TEST(SlamReprojectionSearch, EdgeCasesOfDistanceAndOrder) {
    expectCases({
        {"distance exactly at the limit accepted, one bit more rejected",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             const Descriptor &b = f.descriptor(2);
             f.addPoint(1, kAhead, a);
             // One millimetre at 4 m is about 0.014 degrees, so both points lie within the search
             // angle of both key points. Descriptors from different seeds differ in about half of
             // their 256 bits, far above the limit of 64, which rules out the cross pairs.
             f.addPoint(2, kAhead + Eigen::Vector3d(0.001, 0, 0), b);
             c = {1, 2};
             k.push_back(entry(f, kAhead, 5, &f.flipped(a, 64), nullptr));
             k.push_back(entry(f, kAhead, 6, &f.flipped(b, 65), nullptr));
         },
         false,
         {{0, 1}}},
        {"sorted keeps every pair, ties in insertion order",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             f.addPoint(1, kAhead, a);
             f.addPoint(2, kAhead + Eigen::Vector3d(0.001, 0, 0), f.flipped(a, 3));
             c = {1, 2};
             k.push_back(entry(f, kAhead, 5, &f.flipped(a, 3), nullptr));
             k.push_back(entry(f, kAhead, 6, &f.flipped(a, 1), nullptr));
         },
         false,
         // key point 0: 3 bits to point 1, 0 to point 2; key point 1: 1 bit to 1, 2 bits to 2
         {{0, 2}, {1, 1}, {1, 2}, {0, 1}}},
        {"unique: smaller distance wins, each side once",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             f.addPoint(1, kAhead, a);
             // The pairs have distances 0 for (0, 2), 1 for (1, 1), 2 for (1, 2) and 3 for (0, 1).
             // The first two use up both key points and both map points, so the others are
             // dropped.
             f.addPoint(2, kAhead + Eigen::Vector3d(0.001, 0, 0), f.flipped(a, 3));
             c = {1, 2};
             k.push_back(entry(f, kAhead, 5, &f.flipped(a, 3), nullptr));
             k.push_back(entry(f, kAhead, 6, &f.flipped(a, 1), nullptr));
         },
         true,
         {{0, 2}, {1, 1}}},
        {"a run starting with a null descriptor gives nothing",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             f.addPoint(1, kAhead, a);
             c = {1};
             k.push_back(entry(f, kAhead, 5, nullptr, nullptr));
             // Equal to the stored descriptor, yet not compared, because the run is judged by its
             // first entry. The next run starts at index 2, which is the queryIdx expected.
             k.push_back(entry(f, kAhead, 5, &a, nullptr));
             k.push_back(entry(f, kAhead, 7, &a, nullptr));
         },
         false,
         {{2, 1}}},
        {"the best descriptor of a run and of the point decides; query is the run's first entry",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             // This first descriptor is unrelated to the query. Only the second one, compared with
             // the second entry of the run, comes within the limit at 2 bits, and the match is
             // still reported for index 0.
             f.addPoint(1, kAhead, f.descriptor(9));
             f.addPoint(1, kAhead, a);
             c = {1};
             k.push_back(entry(f, kAhead, 5, &f.descriptor(10), nullptr));
             k.push_back(entry(f, kAhead, 5, &f.flipped(a, 2), nullptr));
         },
         false,
         {{0, 1}}},
    });
}

TEST(SlamReprojectionSearch, EdgeCasesOfViewingDirectionAndScale) {
    expectCases({
        {"viewing directions 60..90 degrees apart are not compared; opposite and unknown are",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Eigen::Vector3f x = Eigen::Vector3f::UnitX();
             const Eigen::Vector3f at70(std::cos(70 * M_PI / 180), std::sin(70 * M_PI / 180), 0);
             const Descriptor &a = f.descriptor(1, x);
             f.addPoint(1, kAhead, a);
             c = {1};
             // No bits are flipped, so the distance is 0 in all three queries and only the
             // direction test can reject one. The dot products with the stored direction are cos
             // 70 = 0.34, -1 and 0, and just the first falls between 0 and the limit.
             const Descriptor &side = f.flipped(a, 0);
             const_cast<Descriptor &>(side).direction[0] = at70.x();
             const_cast<Descriptor &>(side).direction[1] = at70.y();
             const Descriptor &opposite = f.flipped(a, 0);
             const_cast<Descriptor &>(opposite).direction[0] = -1.0f;
             const Descriptor &unknown = f.flipped(a, 0);
             const_cast<Descriptor &>(unknown).direction[0] = 0.0f;
             k.push_back(entry(f, kAhead, 5, &side, &side));
             k.push_back(entry(f, kAhead, 6, &opposite, &opposite));
             k.push_back(entry(f, kAhead, 7, &unknown, &unknown));
         },
         false,
         {{1, 1}, {2, 1}}},
        {"scales too far apart are not compared unless one is unknown",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             // The zero direction keeps the direction test out of this case. Against the stored
             // 1.0 the scales differ by 2.0 for `far` and 0.5 for `near`, so the row holds while
             // the logarithmic limit lies between those two.
             const Descriptor &a = f.descriptor(1, Eigen::Vector3f::Zero(), 1.0f);
             f.addPoint(1, kAhead, a);
             c = {1};
             const Descriptor &far = f.flipped(a, 0);
             const_cast<Descriptor &>(far).logScaledDistance = 3.0f;
             const Descriptor &near = f.flipped(a, 0);
             const_cast<Descriptor &>(near).logScaledDistance = 1.5f;
             const Descriptor &unknown = f.flipped(a, 0);
             // As a plain number -1 would also be 2.0 away from the stored scale. It passes
             // because it is recognised as unknown before the difference is taken.
             const_cast<Descriptor &>(unknown).logScaledDistance = -1.0f;
             k.push_back(entry(f, kAhead, 5, &far, &far));
             k.push_back(entry(f, kAhead, 6, &near, &near));
             k.push_back(entry(f, kAhead, 7, &unknown, &unknown));
         },
         false,
         {{1, 1}, {2, 1}}},
    });
}

TEST(SlamReprojectionSearch, EdgeCasesOfVisibility) {
    expectCases({
        {"a candidate behind the camera is never matched",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             // With the small camera offset the bearing is not exactly backwards: z + 1 is about
             // 4e-5, above the minimum. The point drops out because u comes to about -92, far
             // outside the square.
             f.addPoint(1, -kAhead, a);
             c = {1};
             k.push_back(entry(f, kAhead, 5, &a, nullptr));
         },
         false,
         {}},
        {"no candidates",
         [](Fixture &f, std::vector<int> &, std::vector<KeyPointWithDescriptorObservation> &k) {
             // The map does hold a matching point; it is left out of the candidates, and the
             // search looks only at those.
             f.addPoint(1, kAhead, f.descriptor(1));
             k.push_back(entry(f, kAhead, 5, &f.descriptor(1), nullptr));
         },
         true,
         {}},
        // The search square keeps u, v in [0, 1): with an identity camera a
        // bearing along -x or -y maps to exactly 0, one along +x or +y to exactly
        // 1. A pinhole key point at pixel -1e20 has the ray (-1, 0, ~4e-18).
        {"u or v exactly 0 is inside the search square, for candidates and key points",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             // With the identity pose the axis-aligned points keep bearings such as (-1, 0, 0)
             // without rounding. The usual offset would move them off the border this row is
             // about.
             f.camera->pose = util::SE3();
             const Descriptor &a = f.descriptor(1);
             const Descriptor &b = f.descriptor(2);
             f.addPoint(1, Eigen::Vector3d(-4, 0, 0), a);
             f.addPoint(2, Eigen::Vector3d(0, -4, 0), b);
             c = {1, 2};
             k.push_back(entryAt(Eigen::Vector2f(-1e20f, 240), 5, &a));
             k.push_back(entryAt(Eigen::Vector2f(320, -1e20f), 6, &b));
         },
         false,
         {{0, 1}, {1, 2}}},
        {"u or v exactly 1 is outside: neither a candidate nor a key point there is compared",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             f.camera->pose = util::SE3();
             // 89.9 degrees off the axis: within the angle of the border bearings, u < 1.
             const double t = std::tan(89.9 * M_PI / 180.0);
             // The tangent is about 573, so this is about 229183 pixels from the centre, and u
             // there is about 0.9991, just inside the square.
             const float nearBorder = float(kF * t);
             const Descriptor &a = f.descriptor(1);
             const Descriptor &b = f.descriptor(2);
             const Descriptor &d = f.descriptor(3);
             f.addPoint(1, Eigen::Vector3d(4, 0, 0), a);        // u == 1
             f.addPoint(2, Eigen::Vector3d(0, 4, 0), b);        // v == 1
             // In the same direction as the first key point, but their descriptors come from
             // different seeds, so that pair fails on distance.
             f.addPoint(3, Eigen::Vector3d(4 * t, 0, 4), d);    // u < 1
             c = {1, 2, 3};
             k.push_back(entryAt(Eigen::Vector2f(320 + nearBorder, 240), 5, &a));
             k.push_back(entryAt(Eigen::Vector2f(320, 240 + nearBorder), 6, &b));
             // Has the descriptor of point 3 and lies only 0.1 degrees from it, so nothing but the
             // border rule keeps the two apart.
             k.push_back(entryAt(Eigen::Vector2f(1e20f, 240), 7, &d));  // u == 1
         },
         false,
         {}},
        {"a point outside the angle is not compared",
         [](Fixture &f, std::vector<int> &c, std::vector<KeyPointWithDescriptorObservation> &k) {
             const Descriptor &a = f.descriptor(1);
             f.addPoint(1, kAhead + Eigen::Vector3d(0.2, 0, 0), a);  // 2.9 degrees off
             c = {1};
             // The same descriptor as the stored one, so only the angle can reject the pair.
             k.push_back(entry(f, kAhead, 5, &a, nullptr));
         },
         false,
         {}},
    });
}

TEST(SlamReprojectionSearch, FilterDecidesAndAnEmptyFilterThrows) {
    Fixture f;
    f.addPoint(1, kAhead, f.descriptor(1));
    // Same position and same descriptor as point 1, so the filter alone decides which of the two
    // is returned.
    f.addPoint(2, kAhead, f.descriptor(1));
    std::vector<KeyPointWithDescriptorObservation> keyPoints = {entry(f, kAhead, 5, &f.descriptor(1), nullptr)};
    auto search = slam::ReprojectionSearch::create(f.parameters);
    const std::function<bool(const slam::MapPoint &)> onlyTwo = [](const slam::MapPoint &p) { return p.id == 2; };
    const std::vector<cv::DMatch> &matches =
        search->searchByReprojection(*f.map, f.keyFrame, *f.camera, {1, 2}, keyPoints, onlyTwo, false);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 2);
    EXPECT_EQ(matches[0].distance, 0.0f);
    // The braces make an empty std::function. Candidate 1 has a descriptor and therefore reaches
    // the filter call, which throws. The earlier matches are checked before this, because the call
    // clears the matcher first.
    EXPECT_THROW(search->searchByReprojection(*f.map, f.keyFrame, *f.camera, {1}, keyPoints, {}, false),
                 std::bad_function_call);
    EXPECT_FALSE(search->hasDebugOutput());
}

}  // namespace
