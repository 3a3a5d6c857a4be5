// Registration of rendered room scans: the four operations, their gates and
// the proximity search's rules.

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/icp/icp_registration.hpp"
#include "slam/icp/icp_test_support.hpp"
#include "slam/map/map_search.hpp"
#include "util/sanitizers.hpp"

namespace slam {
namespace {

using util::kSanitized;

odometry::Parameters icpParameters() {
    odometry::Parameters p;
    p.slam.icpEnabled = true;
    return p;
}

/// The pose turned by `yawDegrees` about the map's vertical through its
/// position and moved by `translation` (map frame).
util::SE3 withError(const util::SE3 &pose, double yawDegrees, const Eigen::Vector3d &translation) {
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return util::SE3(pose.translation + translation, yaw * pose.rotation);
}

/// A walk through the room: key frames 0.15 m apart turning slowly.
std::vector<util::SE3> walk(int count) {
    std::vector<util::SE3> poses;
    for (int i = 0; i < count; ++i) {
        const double s = double(i) / double(std::max(count - 1, 1));
        poses.push_back(test::cameraPose(Eigen::Vector3d(-2.2 + 2.5 * s, -1.0 + 1.2 * s, 1.2 + 0.1 * std::sin(3.0 * s)),
                                         -0.5 + 1.5 * s));
    }
    return poses;
}

TEST(Icp, RefineVioTransformCorrectsEveryLink) {
    // Link errors of 5 cm and 2 degrees of yaw in the current key frame's map
    // pose; the registration against the previous key frames' merged cloud
    // gives back the true relative pose.
    const int count = kSanitized ? 6 : 30;
    const std::vector<util::SE3> truth = walk(count);
    for (double noise : {0.0, 0.01}) {
        odometry::Parameters p = icpParameters();
        auto map = Map::create();
        auto search = MapSearch::create();
        test::addKeyFrames(*map, truth, test::roomScene(), noise);
        auto icp = ICP::create(p, search.get());
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> sign(-1.0, 1.0);
        double worstAngle = 0.0, worstDistance = 0.0;
        for (int id = 2; id <= count; ++id) {
            KeyFrame &current = map->keyFrame(id);
            const KeyFrame &previous = map->keyFrame(id - 1);
            // Drawn z first, one statement each, so that every compiler draws the same offsets.
            const double z = 0.3 * sign(rng), y = sign(rng), x = sign(rng);
            const Eigen::Vector3d offset = Eigen::Vector3d(x, y, z).normalized() * 0.05;
            current.pose = withError(current.pose, sign(rng) > 0 ? 2.0 : -2.0, offset);
            const ICP::Result result = icp->refineVioTransform(*map, previous, current);
            ASSERT_TRUE(result.success) << "key frame " << id << " noise " << noise;
            EXPECT_EQ(result.uncertainty, map->odometryLinkAt(id - 1, id).uncertainty());
            EXPECT_NEAR(result.transform.rotation.norm(), 1.0, 1e-12);
            const auto [angle, distance] = test::poseError(truth[std::size_t(id - 2)].inverse() * truth[std::size_t(id - 1)],
                                                           result.transform);
            worstAngle = std::max(worstAngle, angle);
            worstDistance = std::max(worstDistance, distance);
            // The caller replaces the link and the pose.
            current.pose = previous.pose * result.transform;
        }
        EXPECT_LT(worstAngle, 0.1) << "noise " << noise;
        EXPECT_LT(worstDistance, 0.005) << "noise " << noise;
        std::printf("refineVioTransform, depth noise %.2f m: worst link error %.4f deg, %.2f mm\n", noise, worstAngle,
                    1e3 * worstDistance);
    }
}

// Registration of two rendered scans from seeded offsets of growing size.
// LUMORIX_ICP_OFFSETS sets the offsets per row (200 for the full table);
// the default run takes a few.
TEST(Icp, ConvergenceFromKnownOffsets) {
    int perRow = kSanitized ? 2 : 8;
    if (const char *text = std::getenv("LUMORIX_ICP_OFFSETS")) perRow = std::max(1, std::atoi(text));
    struct Row {
        double centimetres, degrees;
    };
    const Row rows[] = {{2, 1}, {5, 2}, {10, 5}, {20, 10}};
    const std::vector<util::SE3> truth = {test::cameraPose(Eigen::Vector3d(-1.5, -0.6, 1.2), 0.1),
                                          test::cameraPose(Eigen::Vector3d(-1.35, -0.55, 1.25), 0.2)};
    const util::SE3 relative = truth[0].inverse() * truth[1];
    for (double noise : {0.0, 0.01}) {
        for (float maxDistance : {0.15f, 0.5f}) {
            odometry::Parameters p = icpParameters();
            p.slam.icpMaxCorrespondenceDistance = maxDistance;
            auto map = Map::create();
            auto search = MapSearch::create();
            test::addKeyFrames(*map, truth, test::roomScene(), noise);
            auto icp = ICP::create(p, search.get());
            const Uncertainty u{};
            for (std::size_t r = 0; r < 4; ++r) {
                std::mt19937 rng(unsigned(100 + r));
                std::normal_distribution<double> gauss(0.0, 1.0);
                int successes = 0, off = 0;
                double worstAngle = 0.0, worstDistance = 0.0;
                for (int k = 0; k < perRow; ++k) {
                    // Components drawn last to first, one statement each, so that
                    // every compiler draws the same offsets.
                    const double dz = gauss(rng), dy = gauss(rng), dx = gauss(rng);
                    const double az = gauss(rng), ay = gauss(rng), ax = gauss(rng);
                    const Eigen::Vector3d direction = Eigen::Vector3d(dx, dy, dz).normalized();
                    const Eigen::Vector3d axis = Eigen::Vector3d(ax, ay, az).normalized();
                    KeyFrame second = map->keyFrame(2);
                    second.pose = util::SE3(second.pose.translation + 0.01 * rows[r].centimetres * direction,
                                            Eigen::Quaterniond(Eigen::AngleAxisd(rows[r].degrees * M_PI / 180.0, axis)) *
                                                second.pose.rotation);
                    const ICP::Result result = icp->compute(map->keyFrame(1), second, u, 0.3f, 0.1f, false);
                    if (!result.success) continue;
                    ++successes;
                    const auto [angle, distance] = test::poseError(relative, result.transform);
                    if (angle > 0.2 || distance > 0.01) {
                        ++off;
                        continue;
                    }
                    worstAngle = std::max(worstAngle, angle);
                    worstDistance = std::max(worstDistance, distance);
                }
                std::printf("offsets %4.0f cm / %4.1f deg, max distance %.2f m, depth noise %.2f m: %d of %d accepted, "
                            "%d of them off by more than 1 cm / 0.2 deg; the others within %.4f deg, %.2f mm\n",
                            rows[r].centimetres, rows[r].degrees, double(maxDistance), noise, successes, perRow, off,
                            worstAngle, 1e3 * worstDistance);
                // At 20 cm / 10 deg some runs settle with the second scan's
                // table top on the first's floor (0.75 m low; the walls slide
                // along each other): the directional overlap refuses them.
                EXPECT_EQ(off, 0);
                if (maxDistance == 0.15f && r < 2) {
                    // Over 200 offsets of 5 cm / 2 deg, 4 (noise free) and 3
                    // (1 cm noise) runs fail, refused by the eigen gate: the
                    // offset turns the scan about the camera, 2 deg move the
                    // far wall 16 cm, and once the first step has fixed the
                    // rotation the side walls lie 0.15-0.16 m apart, beyond
                    // the matcher's 0.15 m (the first step had trimmed them as
                    // the farthest pairs). Nothing then fixes the sideways
                    // translation: a singular estimate, not an accepted one.
                    // With 0.5 m all 200 succeed.
                    EXPECT_GE(successes, perRow - std::max(0, perRow / 40));
                    EXPECT_LT(worstAngle, noise > 0.0 ? 0.1 : 0.02);
                    EXPECT_LT(worstDistance, noise > 0.0 ? 0.005 : 0.001);
                }
            }
        }
    }
}

TEST(Icp, FourDofKeepsRollAndPitch) {
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, walk(4), test::roomScene());
    auto icp = ICP::create(p, search.get());
    KeyFrame &current = map->keyFrame(4);
    // An error with a little roll, which 4 DoF cannot and must not touch.
    const util::SE3 tilt(Eigen::Vector3d(0.03, -0.02, 0.01),
                         Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()) *
                                            Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ())));
    current.pose = tilt * current.pose;
    const util::SE3 before = current.pose;
    const ICP::Result result = icp->refineVioTransform(*map, map->keyFrame(3), current);
    ASSERT_TRUE(result.success);
    const util::SE3 after = map->keyFrame(3).pose * result.transform;
    // The map-frame correction is a turn about gravity: the camera's up
    // direction in the map does not move.
    const Eigen::Vector3d upBefore = before.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d upAfter = after.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((upBefore - upAfter).norm(), 1e-9);
}

TEST(Icp, PointToPointWithFourDofWarnsOnEveryCall) {
    odometry::Parameters p = icpParameters();
    p.slam.icpPointToPlane = false;
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, walk(3), test::roomScene());
    auto icp = ICP::create(p, search.get());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) icp->refineVioTransform(*map, map->keyFrame(2), map->keyFrame(3));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Lumorix WARN: 4 DoF is not available for point to point point ICP, using 6DoF.";
    const std::size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(err.find(warning, first + 1), std::string::npos);
}

TEST(Icp, GatesAtTheirLimits) {
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, walk(12), test::roomScene());
    IcpModules modules(p.slam);
    IcpClouds clouds(p.slam, modules, search.get());
    IcpRegistration registration(p.slam, modules, clouds);
    const KeyFrame &a = map->keyFrame(1), &b = map->keyFrame(2);
    const pm::DataPoints reference = clouds.buildCloud(a, a.pose, 0, nullptr);
    const pm::DataPoints reading = clouds.buildCloud(b, b.pose, 0, nullptr);
    util::SE3 t;
    ASSERT_TRUE(registration.run(reference, reading, t, 0.0f, 0.0f, false, "test"));
    // The overlap gate compares the minimum with both the overlap and the
    // directional overlap: the smaller is the limit.
    const float overlap = std::min(registration.lastOverlap(), registration.lastDirectionalOverlap());
    const double ratio = registration.lastEigenRatio();
    ASSERT_GT(overlap, 0.3f);
    ASSERT_GT(ratio, 0.0);
    // Exactly at the minimum passes; just above fails.
    EXPECT_TRUE(registration.run(reference, reading, t, overlap, 0.0f, false, "test"));
    EXPECT_FALSE(registration.run(reference, reading, t, std::nextafter(overlap, 2.0f), 0.0f, false, "test"));
    EXPECT_TRUE(registration.run(reference, reading, t, 0.0f, float(ratio), false, "test"));
    EXPECT_FALSE(registration.run(reference, reading, t, 0.0f, std::nextafter(float(ratio), 2.0f), false, "test"));

    // Fewer than icpMinPoints points: refused before the chain runs.
    pm::DataPoints few = reading;
    few.conservativeResize(p.slam.icpMinPoints - 1);
    EXPECT_FALSE(registration.run(reference, few, t, 0.0f, 0.0f, false, "test"));
    few = reading;
    few.conservativeResize(p.slam.icpMinPoints);
    EXPECT_NO_THROW(registration.run(reference, few, t, 0.0f, 0.0f, false, "test"));

    // 0.5 m away: refused by the bound, silently.
    pm::DataPoints far = reading;
    far.features.row(0).array() += 0.5f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registration.run(reference, far, t, 0.0f, 0.0f, false, "test"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A reading without normals under point-to-plane (a missing descriptor
    // inside the chain) fails with a warning instead of escaping.
    pm::DataPoints bare = reference;
    bare.normals.resize(3, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registration.run(bare, reading, t, 0.0f, 0.0f, false, "compute"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Lumorix WARN: ICP compute failed: "), std::string::npos);

    // Non-finite covariances and eigenvalues fail the gate.
    pm::Matrix6d covariance = pm::Matrix6d::Identity();
    EXPECT_EQ(IcpRegistration::eigenRatio(covariance), 1.0);
    covariance(4, 4) = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(IcpRegistration::eigenRatio(covariance)));
    EXPECT_TRUE(std::isnan(IcpRegistration::eigenRatio(-pm::Matrix6d::Identity())));
    // The rotation block's eigenvalues, turned into other axes: 1, 2 and 8.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
    covariance = pm::Matrix6d::Identity();
    covariance.block<3, 3>(3, 3) = turn * Eigen::Vector3d(1.0, 2.0, 8.0).asDiagonal() * turn.transpose();
    EXPECT_NEAR(IcpRegistration::eigenRatio(covariance), 0.125, 1e-12);
}

TEST(Icp, DirectionalOverlapIsTheWeakestDirectionsShare) {
    // Six points on each of three perpendicular planes (normals x, y, z);
    // `keep` says how many of each plane's points keep their match.
    auto share = [](int keepX, int keepY, int keepZ, bool normals) {
        pm::DataPoints cloud(18);
        cloud.features.topRows<3>().setZero();
        if (normals) cloud.normals.setZero(3, 18);
        pm::OutlierWeights weights = pm::OutlierWeights::Zero(18);
        const int keep[3] = {keepX, keepY, keepZ};
        for (int axis = 0; axis < 3; ++axis) {
            for (int i = 0; i < 6; ++i) {
                if (normals) cloud.normals(axis, 6 * axis + i) = axis == 1 ? -2.0f : 1.0f;  // length ignored
                if (i < keep[axis]) weights(6 * axis + i) = 0.5f;
            }
        }
        return IcpRegistration::directionalShare(cloud, weights);
    };
    struct Case {
        int x, y, z;
        bool normals;
        float expected;
    };
    const Case cases[] = {
        {6, 6, 6, true, 1.0f},         // everything kept
        {6, 6, 1, true, 1.0f / 6.0f},  // the height rests on one point of six
        {3, 6, 6, true, 0.5f},
        {6, 6, 0, true, 0.0f},         // nothing fixes the height
        {6, 6, 1, false, 13.0f / 18.0f},  // without normals: the share of kept points
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(share(c.x, c.y, c.z, c.normals), c.expected, 1e-6) << c.x << c.y << c.z << c.normals;
    }
    // A plane constrains one direction only; the others are left out.
    pm::DataPoints plane(4);
    plane.features.topRows<3>().setZero();
    plane.normals = Eigen::Matrix3Xf::Zero(3, 4);
    plane.normals.row(2).setOnes();
    EXPECT_NEAR(IcpRegistration::directionalShare(plane, (pm::OutlierWeights(4) << 1, 1, 1, 0).finished()), 0.75f,
                1e-6);
}

TEST(Icp, FloorOnTheTableTopFailsTheDirectionalOverlap) {
    // The second scan 0.75 m too low: its table top lies on the first scan's
    // floor and its walls slide along the first's, a minimum that the chain
    // keeps. Enough points match and the rotation is well fixed by the walls,
    // but of the points that fix the height (floor, ceiling, tops) only the
    // table top's keep a match: the directional overlap refuses.
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, {test::cameraPose(Eigen::Vector3d(-1.5, -0.6, 1.2), 0.1),
                              test::cameraPose(Eigen::Vector3d(-1.35, -0.55, 1.25), 0.2)},
                       test::roomScene());
    IcpModules modules(p.slam);
    IcpClouds clouds(p.slam, modules, search.get());
    IcpRegistration registration(p.slam, modules, clouds);
    const KeyFrame &a = map->keyFrame(1), &b = map->keyFrame(2);
    const pm::DataPoints reference = clouds.buildCloud(a, a.pose, 0, nullptr);
    const util::SE3 low(b.pose.translation - Eigen::Vector3d(0.0, 0.0, 0.75), b.pose.rotation);
    const pm::DataPoints reading = clouds.buildCloud(b, low, 0, nullptr);
    util::SE3 t;
    EXPECT_FALSE(registration.run(reference, reading, t, p.slam.icpVioMinOverlap, p.slam.icpVioMinEigenRatio, false,
                                  "test"));
    // It converged where it started, which the rotation block would accept.
    EXPECT_LT(t.translation.norm(), 0.05);
    EXPECT_GE(registration.lastOverlap(), p.slam.icpVioMinOverlap);
    EXPECT_LT(registration.lastDirectionalOverlap(), p.slam.icpVioMinOverlap);
    std::printf("table-top minimum: overlap %.3f, directional overlap %.4f\n", registration.lastOverlap(),
                registration.lastDirectionalOverlap());
}

TEST(Icp, CorridorFailsTheEigenGate) {
    // Two parallel walls: sliding along them and turning about their common
    // direction are unobservable.
    std::vector<test::Rectangle> corridor = {
        {Eigen::Vector3d(-10, -1, 0), Eigen::Vector3d(20, 0, 0), Eigen::Vector3d(0, 0, 2.5)},
        {Eigen::Vector3d(-10, 1, 0), Eigen::Vector3d(20, 0, 0), Eigen::Vector3d(0, 0, 2.5)}};
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, {test::cameraPose(Eigen::Vector3d(0, 0, 1.2), 0.0), test::cameraPose(Eigen::Vector3d(0.1, 0, 1.2), 0.0)},
                       corridor);
    auto icp = ICP::create(p, search.get());
    Uncertainty u{};
    u.fill(0.5f);
    const ICP::Result result = icp->compute(map->keyFrame(1), map->keyFrame(2), u, 0.1f, 0.1f, false);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.uncertainty, u);
}

TEST(Icp, ComputeAndLoopClosureReportTheirGuesses) {
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    const std::vector<util::SE3> truth = walk(12);
    test::addKeyFrames(*map, truth, test::roomScene());
    auto icp = ICP::create(p, search.get());
    Uncertainty u{};
    u[3] = 7.0f;
    KeyFrame second = map->keyFrame(5);
    second.pose = withError(second.pose, 1.0, Eigen::Vector3d(0.02, 0.01, 0.0));
    const ICP::Result computed = icp->compute(map->keyFrame(4), second, u, 0.15f, 0.25f, false);
    ASSERT_TRUE(computed.success);
    EXPECT_EQ(computed.uncertainty, u);
    EXPECT_LT(test::poseError(computed.initialGuess, map->keyFrame(4).pose.inverse() * second.pose).second, 1e-12);
    auto [angle, distance] = test::poseError(truth[3].inverse() * truth[4], computed.transform);
    EXPECT_LT(angle, 0.1);
    EXPECT_LT(distance, 0.005);

    // Loop closure: the reading is placed by G (close to the truth), while
    // the initial guess comes from the stale map pose.
    KeyFrame &current = map->keyFrame(12);
    const util::SE3 stale = withError(current.pose, 20.0, Eigen::Vector3d(1.0, -0.5, 0.0));
    current.pose = stale;
    const util::SE3 g = withError(truth[11], 1.5, Eigen::Vector3d(0.03, 0.02, 0.0));
    const KeyFrame &candidate = map->keyFrame(9);
    const ICP::Result loop = icp->refineLoopClosureTransform(*map, candidate, current, g);
    ASSERT_TRUE(loop.success);
    EXPECT_LT(test::poseError(loop.initialGuess, candidate.pose.inverse() * stale).second, 1e-12);
    std::tie(angle, distance) = test::poseError(truth[8].inverse() * truth[11], loop.transform);
    EXPECT_LT(angle, 0.1);
    EXPECT_LT(distance, 0.01);
}

TEST(Icp, ProximityDetectionRules) {
    // A loop: 40 key frames out and back along the same line, 1 s apart; the
    // returning key frame sees what the early ones saw.
    std::vector<util::SE3> truth;
    for (int i = 0; i < 40; ++i) {
        const double s = i < 20 ? double(i) / 19.0 : double(39 - i) / 19.0;
        truth.push_back(test::cameraPose(Eigen::Vector3d(-2.0 + 3.0 * s, -0.5, 1.2), i < 20 ? 0.0 : 0.05));
    }
    odometry::Parameters p = icpParameters();
    auto map = Map::create();
    auto search = MapSearch::create();
    test::addKeyFrames(*map, truth, test::roomScene(), 0.0, 1.0);
    // The newest is pending in the pipeline: here it is simply the last one,
    // with a drifted pose.
    KeyFrame &current = map->keyFrame(40);
    current.pose = withError(current.pose, 1.0, Eigen::Vector3d(0.04, -0.03, 0.0));
    auto icp = ICP::create(p, search.get());

    // Within loopClosureMinTimeGap of time 0: skipped, the out candidate kept.
    const KeyFrame sentinel;
    const KeyFrame *candidate = &sentinel;
    KeyFrame early = current;
    early.time = 4.9;
    EXPECT_FALSE(icp->proximityDetection(*map, candidate, early).success);
    EXPECT_EQ(candidate, &sentinel);

    // The 30 predecessors (10..39) are never candidates: the answer is the
    // key frame among 1..9 whose placed cloud centroid lies nearest.
    auto centroid = [&](const KeyFrame &kf) { return kf.pose * kf.pointCloud->centroid.cast<double>(); };
    int nearest = 0;
    double best = 1e9;
    for (int id = 1; id <= 9; ++id) {
        const double d = (centroid(map->keyFrame(id)) - centroid(current)).norm();
        if (d < best) {
            best = d;
            nearest = id;
        }
    }
    ASSERT_LT(best, 3.0);
    const ICP::Result found = icp->proximityDetection(*map, candidate, current);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate->id, nearest);
    ASSERT_TRUE(found.success);
    const auto [angle, distance] =
        test::poseError(truth[std::size_t(nearest - 1)].inverse() * truth[39], found.transform);
    EXPECT_LT(distance, 0.01);
    EXPECT_LT(angle, 0.2);

    // Right after a success: rate-limited, candidate untouched.
    candidate = &sentinel;
    KeyFrame soon = current;
    soon.time = current.time + 4.0;
    EXPECT_FALSE(icp->proximityDetection(*map, candidate, soon).success);
    EXPECT_EQ(candidate, &sentinel);

    // A radius that reaches no candidate: null, and a failure leaves the
    // last success time, so a later key frame is tried again.
    p.slam.icpProximityRadius = 0.01f;
    auto narrow = ICP::create(p, search.get());
    EXPECT_FALSE(narrow->proximityDetection(*map, candidate, current).success);
    EXPECT_EQ(candidate, nullptr);
    p.slam.icpProximityRadius = 3.0f;
    p.slam.icpProximitySkipKeyFrames = 39;
    auto skipAll = ICP::create(p, search.get());
    EXPECT_FALSE(skipAll->proximityDetection(*map, candidate, current).success);
    EXPECT_EQ(candidate, nullptr);
}

TEST(Icp, OutOfRangeModuleParametersThrowFromCreate) {
    struct Case {
        const char *what;
        std::function<void(odometry::SlamParameters &)> set;
    };
    const std::vector<Case> cases = {
        {"trim ratio 0", [](auto &s) { s.icpTrimRatio = 0.0f; }},
        {"trim ratio above 1", [](auto &s) { s.icpTrimRatio = 1.5f; }},
        {"angle above pi", [](auto &s) { s.icpMaxCorrespondenceAngle = 3.5f; }},
        {"negative distance", [](auto &s) { s.icpMaxCorrespondenceDistance = -0.1f; }},
        {"negative translation", [](auto &s) { s.icpMaxTranslation = -1.0f; }},
        {"knn 2", [](auto &s) {
             s.pointCloudNormalsEnabled = true;
             s.icpNormalsKnn = 2;
         }},
        {"negative iterations", [](auto &s) { s.icpMaxIterations = -1; }},
    };
    auto search = MapSearch::create();
    for (const Case &c : cases) {
        odometry::Parameters p = icpParameters();
        c.set(p.slam);
        EXPECT_THROW(ICP::create(p, search.get()), pm::ParameterError) << c.what;
    }
    odometry::Parameters p = icpParameters();
    p.slam.icpTrimRatio = 1e-7f;
    p.slam.icpMaxCorrespondenceAngle = 3.14159f;
    EXPECT_NO_THROW(ICP::create(p, search.get()));
}

}  // namespace
}  // namespace slam
