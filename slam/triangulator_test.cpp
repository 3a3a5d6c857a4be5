/*
 * Checks two-view triangulation first as bare geometry and then through a whole map. The ray-pair
 * tests build rays from known points, so that the exact answer, the refusals and the weighting of
 * skew rays can each be compared with a value worked out independently. The last test projects
 * random points into two posed cameras, hands the pixels to Triangulator, and follows the results
 * into the pending key frame's points, observations and descriptors. It relies on ids being given
 * out in match order to pair each map point with its true position. Random numbers come from fixed
 * seeds.
 */
#include "slam/triangulator.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

Eigen::Matrix4d pose(const Eigen::Quaterniond &q, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SlamTriangulateRayPair, ExactOnNoiseFreeRays) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        // Rotations stay within half a radian, so that most points in front of A are also in front
        // of B.
        const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * u(random),
                                                                          Eigen::Vector3d(u(random), u(random), u(random)).normalized()));
        const Eigen::Vector3d t(u(random), 0.3 * u(random), 0.3 * u(random));
        const Eigen::Matrix4d bToA = pose(q, t);
        // A point in front of both cameras, 0.5 .. 10 m away.
        const Eigen::Vector3d x = Eigen::Vector3d(u(random), u(random), 1.0).normalized() * (5.25 + 4.75 * u(random));
        // For a unit quaternion the conjugate is the inverse, so this undoes bToA and gives the
        // point in frame B.
        const Eigen::Vector3d inB = q.conjugate() * (x - t);
        // Points behind B must be refused and a tiny baseline makes the depths ill-conditioned;
        // neither belongs in an accuracy test.
        if (inB.z() <= 0.0 || t.norm() < 1e-3) continue;
        Eigen::Vector3d out;
        ASSERT_TRUE(slam::triangulateRayPair(x.normalized(), inB.normalized(), bToA, out, 0.0, kInf)) << i;
        // The tolerance is absolute up to 1 m and relative beyond it: 1e-9 at 0.5 m, 1e-8 at 10 m.
        EXPECT_LT((out - x).norm(), 1e-9 * std::max(1.0, x.norm())) << i;
        ++accepted;
    }
    // Guards against the skip above quietly emptying the test.
    EXPECT_GT(accepted, 9000);
}

TEST(SlamTriangulateRayPair, Rejections) {
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0));
    const Eigen::Vector3d x(0.3, -0.2, 2.0);
    const Eigen::Vector3d a = x.normalized();
    const Eigen::Vector3d b = (x - Eigen::Vector3d(0.1, 0, 0)).normalized();
    Eigen::Vector3d out(7, 7, 7);
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    // Feeding the function's own result back as a bound hits the limit exactly, which shows that
    // the minimum is exclusive and the maximum inclusive.
    const double distance = out.norm();
    Eigen::Vector3d again;
    EXPECT_FALSE(slam::triangulateRayPair(a, b, bToA, again, distance, kInf)) << "exactly the minimum";
    EXPECT_TRUE(slam::triangulateRayPair(a, b, bToA, again, 0.0, distance)) << "exactly the maximum";
    EXPECT_EQ(again, out);

    struct Case {
        const char *name;
        Eigen::Vector3d a, b;
        Eigen::Matrix4d bToA;
    };
    // The cases stop at different tests. Reversed rays lose the sign comparison, parallel rays and
    // the NaN fail on the denominator, and identical centres give two zero depths that fail the
    // sum check.
    const Case cases[] = {
        {"behind both cameras", -a, -b, bToA},
        {"behind camera B", a, -b, bToA},
        {"behind camera A", -a, b, bToA},
        {"parallel rays", a, a, bToA},
        {"identical centres", a, b, Eigen::Matrix4d::Identity()},
        {"rays along the baseline", Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitX(), bToA},
        {"not finite", a, Eigen::Vector3d(NAN, 0, 1), bToA},
    };
    for (const Case &c : cases) {
        // The sentinel shows that a refused call leaves the output untouched.
        Eigen::Vector3d point(7, 7, 7);
        EXPECT_FALSE(slam::triangulateRayPair(c.a, c.b, c.bToA, point, 0.0, kInf)) << c.name;
        EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.name;
    }
}

TEST(SlamTriangulateRayPair, PullsTowardsTheNearerRay) {
    // Skew rays: the result lies on the segment between the closest points,
    // nearer to the ray with the smaller depth.
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1.0, 0, 0));
    // Without the 0.01 in b the rays would meet at (0.1, 0, 1). With it they miss each other by
    // about 0.01 in y, at depths of about 1.005 and 1.345, so the result lies about 43% of the way
    // from A's ray to B's.
    const Eigen::Vector3d a = Eigen::Vector3d(0.1, 0.0, 1.0).normalized();
    const Eigen::Vector3d b = Eigen::Vector3d(-0.9, 0.01, 1.0).normalized();
    Eigen::Vector3d out;
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    const double offA = (out - out.dot(a) * a).norm();
    const Eigen::Vector3d fromB = out - Eigen::Vector3d(1.0, 0, 0);
    const double offB = (fromB - fromB.dot(b) * b).norm();
    // Proves that the rays really are skew; for meeting rays both offsets would be near zero and
    // the comparison would say little.
    EXPECT_GT(offA + offB, 0.0);
    EXPECT_LE(offA, offB);
}

}  // namespace

#include "slam/camera.hpp"
#include "slam/map.hpp"
#include "slam/map_records.hpp"
#include "slam/test_support.hpp"

namespace {

// Runs the whole path with 200 true matches, one competing match and one false match. The key
// frame must be begun and given its pose before triangulation, and is committed only after its
// points have been checked as pending.
TEST(SlamTriangulator, TwoViewsRecoverThePointsAndKeepTheBetterMatch) {
    odometry::Parameters parameters;
    int nextId = 100;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    auto map = slam::Map::create();
    slam::Camera &camera = map->addCamera(0);
    const double pinhole[4] = {400, 400, 320, 240};
    camera.model = slam::Camera::Model::create(1, pinhole, 4);
    // A camera pose other than identity makes a mix-up of key frame and camera coordinates show up
    // as a position error.
    camera.pose = util::SE3(Eigen::Vector3d(0.02, 0.01, -0.03),
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));
    const util::SE3 previousPose(Eigen::Vector3d(1, 2, 0.5),
                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    const util::SE3 currentPose = previousPose * util::SE3(Eigen::Vector3d(0.5, -0.05, 0.1),
                                                           Eigen::Quaterniond(Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY())));
    slam::KeyFrame &keyFrame = map->beginKeyFrame(7);
    keyFrame.pose = currentPose;

    std::mt19937 random(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<slam::MultiLevelKeyPoint> previous, current;
    std::vector<Eigen::Vector3d> truth;
    std::vector<cv::DMatch> matches;
    // Takes a world point through key frame and camera coordinates to a pixel, and accepts it only
    // inside the 640 x 480 image.
    const auto pixelOf = [&](const util::SE3 &pose, const Eigen::Vector3d &world, Eigen::Vector2f &pixel) {
        Eigen::Vector2f model;
        return camera.model->projectToPixel(camera.pose * (pose.inverse() * world), &model) &&
               camera.model->modelToImage(model, &pixel) && pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < 640 &&
               pixel.y() < 480;
    };
    while (truth.size() < 200) {
        // Drawn in the current camera's frame, at z from 1 to 2, and then carried to the world;
        // points that either view misses are drawn again.
        const Eigen::Vector3d world =
            currentPose * (camera.pose.inverse() * Eigen::Vector3d(0.6 * u(random), 0.45 * u(random), 1.5 + 0.5 * u(random)));
        slam::MultiLevelKeyPoint kp, kc;
        if (!pixelOf(previousPose, world, kp.position) || !pixelOf(currentPose, world, kc.position)) continue;
        // Point i gets one or two levels starting at i % 3, so level counts and level numbers both
        // vary: point 5 has levels 2 and 3.
        kc.levels.resize(1 + truth.size() % 2);
        for (std::size_t l = 0; l < kc.levels.size(); ++l) {
            kc.levels[l].level = int(l + truth.size() % 3);
            // The point's index serves as a tag to recognise its descriptor later; 0 to 199 fits
            // in a byte.
            kc.levels[l].descriptor[0] = std::uint8_t(truth.size());
        }
        kp.levels.resize(1);
        matches.emplace_back(int(current.size()), int(previous.size()), -1, 0.0f);
        previous.push_back(kp);
        current.push_back(kc);
        truth.push_back(world);
    }
    // Key points are float pixels: points 1..2 m away over a 0.5 m baseline keep
    // the rounding of the pixels below 1e-6 m.
    // A second current key point half a pixel off shares previous key point 0;
    // a pair of unrelated key points fails the error gate.
    slam::MultiLevelKeyPoint off = current[0];
    // At focal length 400 half a pixel is 0.00125 on the normalised plane: small enough to pass
    // the gate, yet worse than the true match.
    off.position.x() += 0.5f;
    current.push_back(off);
    matches.emplace_back(int(current.size()) - 1, 0, -1, 0.0f);
    matches.emplace_back(1, 2, -1, 0.0f);

    // The relative pose maps previous key frame coordinates into the current ones; swapping the
    // factors would reverse the motion.
    const std::size_t created = triangulator->triangulateKeyFrame(*map, camera, 400.0f, matches, previous, current,
                                                                 currentPose.inverse() * previousPose, keyFrame);
    // The 200 true matches and the shifted one create points, the unrelated pair does not, and the
    // counter moves from 100 to 301. Pruning then drops the shifted match, because previous key
    // point 0 is already taken.
    EXPECT_EQ(created, 201u);
    EXPECT_EQ(nextId, 301);
    ASSERT_EQ(matches.size(), 200u);
    for (std::size_t j = 1; j < matches.size(); ++j) EXPECT_LE(matches[j - 1].distance, matches[j].distance);
    std::set<int> queries;
    for (const cv::DMatch &m : matches) {
        queries.insert(m.queryIdx);
        EXPECT_EQ(m.queryIdx, m.trainIdx) << "the true match wins";
    }
    EXPECT_EQ(queries.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        // The true matches come first in the list and are all accepted, so point i has id 100 + i.
        // The sorting of `matches` happens afterwards and does not change ids.
        const int id = 100 + i;
        ASSERT_TRUE(map->hasMapPoint(id, true));
        EXPECT_FALSE(map->hasMapPoint(id, false)) << "points of the pending key frame are pending";
        EXPECT_LT((map->mapPoint(id, true).position - truth[i]).norm(), 1e-6) << i;
        const slam::MapPointObservation &o = map->observation(7, id);
        // Depth and viewing direction are measured from the camera's centre, not from the key
        // frame's origin.
        const Eigen::Vector3d centre = currentPose * (camera.pose.inverse() * Eigen::Vector3d::Zero());
        EXPECT_NEAR(o.depth, (truth[i] - centre).norm(), 1e-5);
        EXPECT_FALSE(o.isStereo);
        ASSERT_EQ(o.keyPoints.size(), 1u);
        EXPECT_EQ(o.keyPoints[0].cameraId, 0);
        ASSERT_EQ(map->descriptors(id).size(), current[std::size_t(i)].levels.size());
        for (std::size_t l = 0; l < current[std::size_t(i)].levels.size(); ++l) {
            const slam::DescriptorObservationBase &g = map->descriptorGeometry(id, l);
            EXPECT_EQ(map->descriptor(id, l).descriptor()[0], std::uint8_t(i));
            // The 1.2 has to agree with the default orbScaleFactor, and 400 with the focal length
            // passed above.
            const double expected =
                std::log(std::pow(1.2, current[std::size_t(i)].levels[l].level) * (truth[i] - centre).norm() / 400.0);
            EXPECT_NEAR(g.logScaledDistance, expected, 1e-5);
            // Both vectors should have unit length, so a dot product of 1 means the directions
            // agree.
            EXPECT_NEAR(Eigen::Vector3d(g.direction[0], g.direction[1], g.direction[2]).dot((truth[i] - centre).normalized()),
                        1.0, 1e-6);
        }
    }
    map->commitPendingKeyFrame();
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

}  // namespace
