/*
 * Checks the triangulation first as bare geometry on ray pairs, then through the Triangulator on a
 * real map. The ray tests build rays from a known point and expect that point back, or a rejection
 * that leaves the output alone. The map tests create a pending key frame, supply key points that
 * are either synthesised or detected in rendered images, and compare positions, depths,
 * descriptors and ids with the known scene. They cover two views of one camera, a stereo pair, key
 * points outside the stereo overlap and a depth image.
 */
#include "parameters/parameters.hpp"
#include "slam/keyframes/triangulator.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

// Builds the rigid 4x4 matrix that maps p to q * p + t, the form triangulateRayPair takes as bToA.
Eigen::Matrix4d pose(const Eigen::Quaterniond &q, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

// Used as the maximum distance to switch the upper bound off, as any finite distance is below it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each round places a point in frame A, derives both unit rays from it and expects the same point
// back. The tolerance is 1e-9 m up to 1 m away and grows in proportion beyond that.
TEST(SlamTriangulateRayPair, ExactOnNoiseFreeRays) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        // One draw per statement, in the order these instances have always
        // been drawn in (the axis before the angle, components last to first),
        // so that every compiler tests the same ones.
        const double az = u(random), ay = u(random), ax = u(random);
        // Rotations stay within half a radian, so the second camera still looks roughly the same
        // way.
        const double angle = 0.5 * u(random);
        const Eigen::Quaterniond q =
            Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d(ax, ay, az).normalized()));
        const double tz = 0.3 * u(random), ty = 0.3 * u(random);
        const Eigen::Vector3d t(u(random), ty, tz);
        const Eigen::Matrix4d bToA = pose(q, t);
        // A point in front of both cameras, 0.5 .. 10 m away.
        const double distance = 5.25 + 4.75 * u(random), ry = u(random);
        const Eigen::Vector3d x = Eigen::Vector3d(u(random), ry, 1.0).normalized() * distance;
        // Inverse of bToA applied to the point: subtract the translation, then rotate back.
        const Eigen::Vector3d inB = q.conjugate() * (x - t);
        // Leaves out points behind camera B, which must be rejected, and baselines under 1 mm,
        // whose rays are too close to parallel for the tolerance. The point is in front of camera
        // A by construction, since its z starts as 1.
        if (inB.z() <= 0.0 || t.norm() < 1e-3) continue;
        Eigen::Vector3d out;
        ASSERT_TRUE(slam::triangulateRayPair(x.normalized(), inB.normalized(), bToA, out, 0.0, kInf)) << i;
        EXPECT_LT((out - x).norm(), 1e-9 * std::max(1.0, x.norm())) << i;
        ++accepted;
    }
    // Guards against the skip above emptying the test: more than 9000 of the 10000 rounds have to
    // be checked.
    EXPECT_GT(accepted, 9000);
}

// One valid pair is used to probe the distance bounds, then variations of it are used to probe
// each reason for refusal.
TEST(SlamTriangulateRayPair, Rejections) {
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0));
    const Eigen::Vector3d x(0.3, -0.2, 2.0);
    const Eigen::Vector3d a = x.normalized();
    // Frame B is only shifted by 0.1 m, so its ray is the point minus the shift, without a
    // rotation.
    const Eigen::Vector3d b = (x - Eigen::Vector3d(0.1, 0, 0)).normalized();
    Eigen::Vector3d out(7, 7, 7);
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    // The bound is taken from the returned point and not from x, because rounding could make the
    // two norms differ in the last bits and the equality cases would then test nothing.
    const double distance = out.norm();
    Eigen::Vector3d again;
    EXPECT_FALSE(slam::triangulateRayPair(a, b, bToA, again, distance, kInf)) << "exactly the minimum";
    EXPECT_TRUE(slam::triangulateRayPair(a, b, bToA, again, 0.0, distance)) << "exactly the maximum";
    // The bounds only accept or reject; they do not alter the point.
    EXPECT_EQ(again, out);

    struct Case {
        const char *name;
        Eigen::Vector3d a, b;
        Eigen::Matrix4d bToA;
    };
    // The sign cases fail because another choice of signs brings the rays closer. Parallel rays
    // and rays along the baseline have a zero cross product. Identical centres give two zero
    // depths, and the NaN ray fails the parallel test.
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
        // The value 7 is a marker: finding it unchanged afterwards shows that a rejected pair does
        // not touch the output.
        Eigen::Vector3d point(7, 7, 7);
        EXPECT_FALSE(slam::triangulateRayPair(c.a, c.b, c.bToA, point, 0.0, kInf)) << c.name;
        EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.name;
    }
}

TEST(SlamTriangulateRayPair, PullsTowardsTheNearerRay) {
    // Skew rays: the result lies on the segment between the closest points,
    // nearer to the ray with the smaller depth.
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1.0, 0, 0));
    // At z = 1 ray a passes through (0.1, 0, 1) and ray b, starting at x = 1, through (0.1, 0.01,
    // 1), so they miss each other by about 1 cm. The depths are about 1.005 and 1.345, which gives
    // ray a the larger weight.
    const Eigen::Vector3d a = Eigen::Vector3d(0.1, 0.0, 1.0).normalized();
    const Eigen::Vector3d b = Eigen::Vector3d(-0.9, 0.01, 1.0).normalized();
    Eigen::Vector3d out;
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    // Distance from the result to a ray: what remains after removing the part along its unit
    // direction. For ray b the camera centre is subtracted first.
    const double offA = (out - out.dot(a) * a).norm();
    const Eigen::Vector3d fromB = out - Eigen::Vector3d(1.0, 0, 0);
    const double offB = (fromB - fromB.dot(b) * b).norm();
    // Makes sure that the rays really are skew; with two zero offsets the comparison below would
    // hold trivially.
    EXPECT_GT(offA + offB, 0.0);
    EXPECT_LE(offA, offB);
}

}  // namespace

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/test_support.hpp"

namespace {

// Two hundred exact matches, one slightly wrong rival and one false pair go through
// triangulateKeyFrame. Ids, positions, descriptors and the pruned match list are then checked
// against the points they were made from.
TEST(SlamTriangulator, TwoViewsRecoverThePointsAndKeepTheBetterMatch) {
    odometry::Parameters parameters;
    int nextId = 100;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    auto map = slam::Map::create();
    slam::Camera &camera = map->addCamera(0);
    const double pinhole[4] = {400, 400, 320, 240};
    camera.model = slam::Camera::Model::create(1, pinhole, 4);
    // The camera is offset and tilted against the body, so mixing up body and camera coordinates
    // would shift the results.
    camera.pose = util::SE3(Eigen::Vector3d(0.02, 0.01, -0.03),
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));
    const util::SE3 previousPose(Eigen::Vector3d(1, 2, 0.5),
                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    // The move between the views is given in the previous body frame, with a length of about 0.51
    // m.
    const util::SE3 currentPose = previousPose * util::SE3(Eigen::Vector3d(0.5, -0.05, 0.1),
                                                           Eigen::Quaterniond(Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY())));
    // Begins a pending key frame, so the points created for it must be pending too, as asserted
    // below.
    slam::KeyFrame &keyFrame = map->beginKeyFrame(7);
    keyFrame.pose = currentPose;

    std::mt19937 random(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<slam::MultiLevelKeyPoint> previous, current;
    std::vector<Eigen::Vector3d> truth;
    std::vector<cv::DMatch> matches;
    // Takes a map point into the camera at the given body pose and on to pixels. False when it
    // does not project or falls outside 640 x 480.
    const auto pixelOf = [&](const util::SE3 &pose, const Eigen::Vector3d &world, Eigen::Vector2f &pixel) {
        Eigen::Vector2f model;
        return camera.model->projectToPixel(camera.pose * (pose.inverse() * world), &model) &&
               camera.model->modelToImage(model, &pixel) && pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < 640 &&
               pixel.y() < 480;
    };
    while (truth.size() < 200) {
        // Drawn z first, one statement each, so that every compiler builds the same points.
        const double z = 1.5 + 0.5 * u(random), y = 0.45 * u(random);
        // The point is drawn in current camera coordinates, 1 to 2 m ahead, and then taken to the
        // map.
        const Eigen::Vector3d world = currentPose * (camera.pose.inverse() * Eigen::Vector3d(0.6 * u(random), y, z));
        slam::MultiLevelKeyPoint kp, kc;
        // A draw not visible in both views is discarded before anything is stored, so truth,
        // previous and current share one index.
        if (!pixelOf(previousPose, world, kp.position) || !pixelOf(currentPose, world, kc.position)) continue;
        // Varies the number of levels and their values. Point 5 gets two levels, numbered 2 and 3;
        // point 6 gets one, numbered 0.
        kc.levels.resize(1 + truth.size() % 2);
        for (std::size_t l = 0; l < kc.levels.size(); ++l) {
            kc.levels[l].level = int(l + truth.size() % 3);
            // The point's index serves as its descriptor mark; it stays below 200 and so fits in a
            // byte.
            kc.levels[l].descriptor[0] = std::uint8_t(truth.size());
        }
        kp.levels.resize(1);
        // The current key point is the query and the previous one the train index, as
        // triangulateKeyFrame expects.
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
    // Half a pixel at a focal length of 400 is 0.00125 on the normalised plane: small enough to
    // pass the gate, but a larger error than the true match has.
    off.position.x() += 0.5f;
    current.push_back(off);
    matches.emplace_back(int(current.size()) - 1, 0, -1, 0.0f);
    matches.emplace_back(1, 2, -1, 0.0f);

    const std::size_t created = triangulator->triangulateKeyFrame(*map, camera, 400.0f, matches, previous, current,
                                                                 currentPose.inverse() * previousPose, keyFrame);
    // 200 true matches plus the rival are created and the false pair is not. The counter therefore
    // moves from 100 to 301, while pruning brings the matches back to 200.
    EXPECT_EQ(created, 201u);
    EXPECT_EQ(nextId, 301);
    ASSERT_EQ(matches.size(), 200u);
    for (std::size_t j = 1; j < matches.size(); ++j) EXPECT_LE(matches[j - 1].distance, matches[j].distance);
    std::set<int> queries;
    for (const cv::DMatch &m : matches) {
        queries.insert(m.queryIdx);
        // True pairs were appended at equal indices, so equality identifies them. The rival would
        // show up as 200 against 0.
        EXPECT_EQ(m.queryIdx, m.trainIdx) << "the true match wins";
    }
    EXPECT_EQ(queries.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        // Ids follow the input order of the matches, not the sorted order on return, so point i
        // has id 100 + i and the rival has 300.
        const int id = 100 + i;
        ASSERT_TRUE(map->hasMapPoint(id, true));
        EXPECT_FALSE(map->hasMapPoint(id, false)) << "points of the pending key frame are pending";
        EXPECT_LT((map->mapPoint(id, true).position - truth[i]).norm(), 1e-6) << i;
        const slam::MapPointObservation &o = map->observation(7, id);
        // Depth and viewing direction are measured from the camera centre, which differs from the
        // body origin here.
        const Eigen::Vector3d centre = currentPose * (camera.pose.inverse() * Eigen::Vector3d::Zero());
        EXPECT_NEAR(o.depth, (truth[i] - centre).norm(), 1e-5);
        EXPECT_FALSE(o.isStereo);
        ASSERT_EQ(o.keyPoints.size(), 1u);
        EXPECT_EQ(o.keyPoints[0].cameraId, 0);
        ASSERT_EQ(map->descriptors(id).size(), current[std::size_t(i)].levels.size());
        for (std::size_t l = 0; l < current[std::size_t(i)].levels.size(); ++l) {
            const slam::DescriptorObservationBase &g = map->descriptorGeometry(id, l);
            EXPECT_EQ(map->descriptor(id, l).descriptor()[0], std::uint8_t(i));
            // 1.2 is the expected scale factor per level and 400 the focal length passed in.
            const double expected =
                std::log(std::pow(1.2, current[std::size_t(i)].levels[l].level) * (truth[i] - centre).norm() / 400.0);
            EXPECT_NEAR(g.logScaledDistance, expected, 1e-5);
            // Both vectors have unit length, so a dot product of 1 means the same direction, from
            // the camera to the point.
            EXPECT_NEAR(Eigen::Vector3d(g.direction[0], g.direction[1], g.direction[2]).dot((truth[i] - centre).normalized()),
                        1.0, 1e-6);
        }
    }
    // Committing first lets the invariants be checked on a map whose key frame is no longer
    // pending.
    map->commitPendingKeyFrame();
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
}

}  // namespace

#include <algorithm>

#include "slam/features/descriptors.hpp"
#include "slam/features/frame_set_access.hpp"
#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"

namespace {

/// Map cameras over the frame set's tracker frames, as the key-frame creator
/// registers them.
void addCameras(slam::Map &map, const tracker::FrameSet &frameSet, const odometry::Parameters &parameters) {
    std::vector<tracker::Frame *> frames;
    frameSet.getTrackerFrames(frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        slam::Camera &camera = map.addCamera(int(i));
        camera.id = int(i);
        camera.model = slam::Camera::Model::createWrapped(parameters.slam, frames[i]->camera);
        // Relates each camera to camera 0, which itself gets the identity. The body frame of these
        // maps is thus camera 0's frame, and a key frame pose maps camera-0 coordinates to the
        // map.
        camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera() *
                                            util::inverseTransform(frames[0]->getImuToCamera()));
    }
}

// Detects in the image of frame 0, the camera whose key points get triangulated. The image has to
// exist, as the pointer is dereferenced unchecked.
std::vector<slam::MultiLevelKeyPoint> detectOrb(const tracker::FrameSet &frameSet,
                                                const odometry::Parameters &parameters) {
    std::vector<tracker::Frame *> frames;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    const cv::Mat &image = *slam::frameSetImageView(frameSet, 0, frames);
    auto detector = descriptors->createDetector(image.cols, image.rows, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    detector->detect(image, keyPoints);
    return keyPoints;
}

// Takes a copy because nth_element reorders it. With an even count the upper middle value is
// returned: 4, 1, 3, 2 gives 3. The list must not be empty.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Runs the four combinations of stored second key point and predicted start position. Each starts
// with a new map and counter, so key frame 1 and the ids from 1 can be used again.
TEST(SlamTriangulator, StereoPairOfTheRoom) {
    for (const bool second : {false, true}) {
        for (const bool predict : {false, true}) {
            slam_test::SyntheticInputs inputs;
            inputs.render = true;
            inputs.parameters.slam.stereoSecondKeyPoint = second;
            inputs.parameters.slam.predictStereoMatch = predict;
            const std::shared_ptr<slam::Slam::Input> input = inputs.make(3);
            auto map = slam::Map::create();
            addCameras(*map, *input->frameSet, inputs.parameters);
            slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
            keyFrame.pose = inputs.pose(3);
            std::vector<slam::MultiLevelKeyPoint> keyPoints = detectOrb(*input->frameSet, inputs.parameters);
            const std::size_t detected = keyPoints.size();
            std::vector<slam::MultiLevelKeyPoint> outside;
            std::vector<int> ids;
            int nextId = 1;
            auto triangulator = slam::Triangulator::create(*input->frameSet, nextId, inputs.parameters);
            const std::size_t n = triangulator->triangulateMatches(*map, *input->frameSet, map->camera(0),
                                                                  map->camera(1), 400.0f, keyPoints, outside, ids,
                                                                  keyFrame);
            ASSERT_EQ(keyPoints.size(), n);
            ASSERT_EQ(ids.size(), n);
            EXPECT_TRUE(outside.empty());
            EXPECT_GE(n, 200u) << "of " << detected;
            EXPECT_TRUE(slam_test::checkMapInvariants(*map));

            const double maxError2 = std::pow(inputs.parameters.slam.triangulationMaxError, 2);
            const util::SE3 rel = map->camera(1).pose * map->camera(0).pose.inverse();
            std::vector<double> errors;
            for (std::size_t i = 0; i < n; ++i) {
                // ids and the compacted keyPoints run in parallel, so one index links an
                // observation, its map point and its key point.
                const slam::MapPointObservation &o = map->observation(1, ids[i]);
                ASSERT_EQ(o.keyPoints.size(), second ? 2u : 1u);
                EXPECT_EQ(o.isStereo, !second);
                EXPECT_EQ(map->descriptors(ids[i]).size(), keyPoints[i].levels.size());
                const Eigen::Vector2f &p = keyPoints[i].position;
                // The rendered range at the nearest whole pixel serves as truth, and the error is
                // stored relative to it.
                const double range = inputs.range[0].at<double>(int(std::lround(p.y())), int(std::lround(p.x())));
                errors.push_back(std::abs(double(o.depth) - range) / range);
                // The gates: distance bounds, and with the second key point stored,
                // both rays' errors.
                EXPECT_GT(o.depth, inputs.parameters.odometry.triangulationMinDistance);
                EXPECT_LE(o.depth, inputs.parameters.odometry.triangulationMaxDistance);
                // Undoes the key frame pose. As the body frame is camera 0's, the result is
                // directly in camera-0 coordinates.
                const Eigen::Vector3d x = keyFrame.pose.inverse() * map->mapPoint(ids[i], true).position;
                if (second) {
                    Eigen::Vector3d r0, r1;
                    ASSERT_TRUE(map->camera(0).model->pixelToRay(o.keyPoints[0].point, &r0));
                    ASSERT_TRUE(map->camera(1).model->pixelToRay(o.keyPoints[1].point, &r1));
                    const Eigen::Vector3d x1 = rel * x;
                    // Recomputes the gate from stored values. The small slack covers rounding, as
                    // the point has gone to the map and back since it passed the gate.
                    EXPECT_LE((x.normalized() - r0).squaredNorm(), maxError2 * (1 + 1e-6));
                    EXPECT_LE((x1.normalized() - r1).squaredNorm(), maxError2 * (1 + 1e-6));
                }
            }
            // The median tolerates some wrong flow matches. At a range of 4 m the limit of 0.005
            // means 2 cm.
            EXPECT_LT(median(errors), 0.005) << "second key point " << second << ", predicted " << predict;
        }
    }
}

// With the flag on, key points outside the overlap rectangle must come back in their own list;
// with it off, they are matched like the rest.
TEST(SlamTriangulator, KeyPointsOutsideTheOverlapWaitForTheMap) {
    slam_test::SyntheticInputs inputs;
    inputs.render = true;
    inputs.parameters.slam.matchNonStereoOverlap = true;
    inputs.parameters.tracker.cameraOverlapMode = 3;  // fixed stereo pairs, 80 % overlap
    inputs.parameters.tracker.cameraOverlapFraction = 0.8f;
    const std::shared_ptr<slam::Slam::Input> input = inputs.make(0);
    slam::StereoOverlap overlap;
    ASSERT_TRUE(slam::Triangulator::findStereoOverlap(*input->frameSet, overlap));
    // The rectangle has to be narrower than the image, otherwise no key point could lie to its
    // side.
    ASSERT_LT(overlap.x1 - overlap.x0, 640.0f);
    auto map = slam::Map::create();
    addCameras(*map, *input->frameSet, inputs.parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    keyFrame.pose = inputs.pose(0);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detectOrb(*input->frameSet, inputs.parameters);
    // Kept aside because triangulateMatches shrinks keyPoints to the triangulated ones.
    const std::vector<slam::MultiLevelKeyPoint> all = keyPoints;
    std::vector<slam::MultiLevelKeyPoint> outside;
    std::vector<int> ids;
    int nextId = 1;
    auto triangulator = slam::Triangulator::create(*input->frameSet, nextId, inputs.parameters);
    triangulator->triangulateMatches(*map, *input->frameSet, map->camera(0), map->camera(1), 400.0f, keyPoints,
                                     outside, ids, keyFrame);
    std::size_t expectedOutside = 0;
    for (const auto &k : all) expectedOutside += !overlap.contains(k.position);
    EXPECT_GT(expectedOutside, 0u);
    // An exact count is possible because key points are sorted out by position before any
    // matching. Those inside may still be lost to tracking, so for them only the position is
    // checked.
    EXPECT_EQ(outside.size(), expectedOutside);
    for (const auto &k : outside) EXPECT_FALSE(overlap.contains(k.position));
    for (const auto &k : keyPoints) EXPECT_TRUE(overlap.contains(k.position));

    // With the flag off the same key points are stereo-matched like any other.
    inputs.parameters.slam.matchNonStereoOverlap = false;
    keyPoints = all;
    // Shares nextId with the first triangulator, so the new points get fresh ids in the same map.
    auto plain = slam::Triangulator::create(*input->frameSet, nextId, inputs.parameters);
    plain->triangulateMatches(*map, *input->frameSet, map->camera(0), map->camera(1), 400.0f, keyPoints, outside,
                              ids, keyFrame);
    // The list still held the key points of the first run; the call clears it on entry.
    EXPECT_TRUE(outside.empty());
    EXPECT_TRUE(std::any_of(keyPoints.begin(), keyPoints.end(),
                            [&](const slam::MultiLevelKeyPoint &k) { return !overlap.contains(k.position); }));
}

// A rendered plane 2 m away gives a depth image with a known answer for each pixel. The test
// checks the depth path on detected key points and then the exact limits of the distance range.
TEST(SlamTriangulator, DepthImageOfAFrontoParallelPlane) {
    odometry::Parameters parameters;
    const double distance = 2.0;
    const synthetic::Scene plane =
        synthetic::Scene::plane(Eigen::Vector3d(0, 0, distance), Eigen::Vector3d(0, 0, -1), 8.0, 6.0, 0.01, 3);
    auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    synthetic::Renderer renderer(plane, camera);
    synthetic::RenderOptions options;
    options.depth = true;
    synthetic::RenderResult result;
    renderer.render(util::SE3(), options, result);

    tracker::FrameSet set;
    set.resize(1);
    tracker::Frame &frame = *set.frames[0];
    frame.clear();
    frame.camera = camera;
    frame.bitmap = synthetic::toBitmap(result.image);
    frame.setWidth(640);
    frame.setHeight(480);
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
    depth->set(640, 480, 0.001, 1, camera, camera, nullptr, nullptr);
    depth->setDepthSource(synthetic::toBitmap(synthetic::toDepth16(result.depth)), nullptr);
    frame.depthFrame = depth;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->build(set, {Eigen::Matrix4d::Identity()}, {}, parameters);
    set.config = config;

    auto map = slam::Map::create();
    addCameras(*map, set, parameters);
    // The pose is left as it was created. The position check below compares map coordinates with
    // camera coordinates and so relies on it being the identity.
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detectOrb(set, parameters);
    ASSERT_GT(keyPoints.size(), 100u);
    std::vector<slam::MultiLevelKeyPoint> outside;
    std::vector<int> ids;
    int nextId = 1;
    auto triangulator = slam::Triangulator::create(set, nextId, parameters);
    // The set has a single frame, so camera 0 stands in for camera 1 too; the depth path takes no
    // image or ray from the second camera.
    const std::size_t n = triangulator->triangulateMatches(*map, set, map->camera(0), map->camera(0), 400.0f,
                                                          keyPoints, outside, ids, keyFrame);
    EXPECT_GT(n, 100u);
    for (std::size_t i = 0; i < n; ++i) {
        const slam::MapPointObservation &o = map->observation(1, ids[i]);
        EXPECT_TRUE(o.isStereo);
        ASSERT_EQ(o.keyPoints.size(), 1u);
        // The depth image holds whole millimetres along z, read at the
        // key point's whole pixel: the point's distance is the plane's there,
        // within the quantization.
        Eigen::Vector3d ray, pixelRay;
        ASSERT_TRUE(map->camera(0).model->pixelToRay(o.keyPoints[0].point, &ray));
        const Eigen::Vector2f &p = keyPoints[i].position;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(std::floor(p.x()), std::floor(p.y())), pixelRay));
        // Turns the plane's z into a distance along the unit ray. At the principal point ray.z is
        // 1 and the range is 2 m; at pixel (0, 240) ray.z is about 0.781 and the range about 2.56
        // m.
        const double range = distance / pixelRay.z();
        // Rounding to whole millimetres shifts z by up to half a millimetre, and dividing by ray.z
        // stretches that along the ray.
        EXPECT_LT(std::abs(double(o.depth) - range), 0.5e-3 / pixelRay.z() + 1e-6) << i;
        EXPECT_LT((map->mapPoint(ids[i], true).position - ray * double(o.depth)).norm(), 1e-6) << i;
    }

    // The distance bounds: exactly the minimum is rejected, exactly the
    // maximum accepted.
    const Eigen::Vector2f centre(320.0f, 240.0f);
    // Read back from the depth image, so the bounds below can equal the measured value exactly;
    // widening a float to double loses nothing.
    const float d = depth->getDepth(centre);
    ASSERT_GT(d, 0.0f);
    struct Case {
        double min, max;
        std::size_t accepted;
    };
    // The depth as minimum is refused, as maximum it is accepted, and a maximum one double step
    // below it is refused again.
    for (const Case c : {Case{d, 1e6, 0}, Case{0.0, d, 1}, Case{0.0, std::nextafter(double(d), 0.0), 0}}) {
        // The triangulator holds a reference to these parameters, so new bounds take effect
        // without creating another one.
        parameters.odometry.triangulationMinDistance = c.min;
        parameters.odometry.triangulationMaxDistance = c.max;
        std::vector<slam::MultiLevelKeyPoint> one(1);
        one[0].position = centre;
        // One default level, so that an accepted point also gets a descriptor.
        one[0].levels.emplace_back();
        EXPECT_EQ(triangulator->triangulateMatches(*map, set, map->camera(0), map->camera(0), 400.0f, one, outside,
                                                   ids, keyFrame),
                  c.accepted)
            << c.min << " " << c.max;
    }
}

}  // namespace
