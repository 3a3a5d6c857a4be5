/*
 * Checks the sweep-to-cloud conversion against computed ground truth and hand-built samples. The
 * larger tests simulate a moving lidar in front of two walls and compare the output with a
 * double-precision reimplementation of the selection and span rules, with the true world points,
 * or with the known wall normals. The smaller ones feed samples through run() with a short trail,
 * so that the expected values can be worked out by hand. Points of such samples share one time
 * unless a test changes it, which keeps the output in input order.
 */
#include "odometry/session/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/session/lidar_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/transform.hpp"

namespace {

using odometry::LidarCalibration;
using odometry::LidarScratch;
using odometry::Parameters;
using odometry_test::TrajectoryTrailAdapter;

constexpr double kDegree = M_PI / 180.0;

Eigen::Matrix4d rigid(const Eigen::Matrix3d &r, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = r;
    m.block<3, 1>(0, 3) = t;
    return m;
}

// The lidar 11 cm above and ahead of the IMU, turned about z so that the
// corner of the walls is seen mid-sweep (the walls' far ends at its start and end).
Eigen::Matrix4d imuToLidar() {
    // The mount is written as the lidar's pose in the IMU frame, which maps lidar to IMU; the
    // inverse turns it into the direction the calibration stores.
    return rigid(Eigen::AngleAxisd(-152.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                 Eigen::Vector3d(0.05, 0.0, 0.1))
        .inverse();
}

// Camera z forward along the IMU's x.
Eigen::Matrix4d imuToCamera() {
    Eigen::Matrix3d r;
    // Each row is a camera axis in IMU coordinates: camera x is minus IMU y, camera y is minus IMU
    // z and camera z is IMU x, a proper rotation with determinant 1.
    r << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    return rigid(r, Eigen::Vector3d(0.02, 0.0, -0.01));
}

// Constant world velocity and yaw rate (constant pitch and roll): linear
// position and slerp between trail poses are exact for it.
synthetic::Trajectory lineAndYaw(double speed, double yawRate) {
    using synthetic::Curve;
    // The factors 0.6 and 0.8 are the sides of a unit right triangle, so the horizontal speed
    // equals `speed`: 1.0 gives (0.6, 0.8) m/s.
    return synthetic::Trajectory({Curve::sinusoids(0.2, 0.6 * speed, {}), Curve::sinusoids(-0.1, 0.8 * speed, {}),
                                  Curve::sinusoids(1.0, 0.0, {})},
                                 {Curve::sinusoids(0.3, yawRate, {}), Curve::constant(0.05), Curve::constant(-0.03)});
}

// A simulated sweep with everything the conversion needs. Later members are built from earlier
// ones, and C++ initialises members in declaration order, so motion and scene have to stay
// declared ahead of sweep and adapter.
struct World {
    World(double speed, double yawRate)
        : motion(lineAndYaw(speed, yawRate)),
          scene(odometry_test::cornerWalls()),
          sweep(odometry_test::hesaiSweep(scene, motion, imuToLidar(), 1.0)),
          adapter(motion, {0.85, 0.9, 0.95, 1.0, 1.05}, 1.101) {
        calibration.model = int(util::LidarModel::HESAI_PANDAR_XT_32);
        calibration.imuToLidar = imuToLidar();
        const synthetic::TrajectoryState key = motion.at(1.05);
        worldToCamera = imuToCamera() * util::matrixTimesInversePose(key.position, key.orientation(),
                                                                     Eigen::Matrix4d::Identity());
        parameters.tracker.lidarMaxRange = 6.0f;
    }

    synthetic::Trajectory motion;
    synthetic::Scene scene;
    odometry_test::HesaiSweep sweep;
    TrajectoryTrailAdapter adapter;
    LidarCalibration calibration;
    Eigen::Matrix4d worldToCamera;
    Parameters parameters;
};

// The rule evaluated in double precision, written out independently: kept
// points in time order, one pose per 0.5 ms span taken 0.25 ms in.
struct ReferencePoint {
    std::size_t index;
    Eigen::Vector3d camera;
    double tau;
};

std::vector<ReferencePoint> reference(const World &w) {
    struct Kept {
        double time;
        std::size_t index;
    };
    std::vector<Kept> kept;
    const auto &points = w.sweep.sample.points;
    const double maxRange = w.parameters.tracker.lidarMaxRange, minRange = w.parameters.tracker.lidarMinRange;
    // Used as it is: a stride of 0 would loop forever here, so the World must keep it positive.
    const std::size_t stride = w.parameters.odometry.lidarPointStride;
    for (std::size_t row = 0; row < 32; ++row) {
        for (std::size_t column = 0; column < 2000; column += stride) {
            const std::size_t i = row + 32 * column;
            const util::LidarPoint &p = points[i];
            // Squared range and bounds are in float, like the code under test, so that a point
            // close to a bound is selected the same way by both.
            const float r2 = p.x * p.x + p.y * p.y + p.z * p.z;
            if (!p.valid || r2 > float(maxRange * maxRange) || r2 < float(minRange * minRange)) continue;
            kept.push_back({p.time, i});
        }
    }
    // The loops above run row by row, unlike the code under test, so the sort is what brings both
    // sides to the same order.
    std::sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) {
        return a.time < b.time || (a.time == b.time && a.index < b.index);
    });
    std::vector<ReferencePoint> out;
    const Eigen::Matrix4d lidarToImu = w.calibration.imuToLidar.inverse();
    double spanStart = -1e9, tau = 0.0;
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (const Kept &k : kept) {
        if (k.time > spanStart + 0.0005) {
            spanStart = k.time;
            tau = k.time + 0.00025;
            // Searches from the oldest pair for each span. Neither end of the trail is checked:
            // the current pose, index -1, must be no earlier than the last tau, or i would run
            // past it.
            int i = w.adapter.trailSize() - 1;
            while (w.adapter.trailTime(i - 1) < tau) --i;
            const double t0 = w.adapter.trailTime(i), t1 = w.adapter.trailTime(i - 1);
            // No guard against equal times is needed, since the World's trail times all differ.
            const double a = (tau - t0) / (t1 - t0);
            const Eigen::Vector4d q0 = w.adapter.trailOrientation(i), q1 = w.adapter.trailOrientation(i - 1);
            // Eigen's four-scalar constructor takes w first, and the trail quaternions are stored
            // in that order too.
            const Eigen::Quaterniond q =
                Eigen::Quaterniond(q0(0), q0(1), q0(2), q0(3)).slerp(a, Eigen::Quaterniond(q1(0), q1(1), q1(2), q1(3)));
            const Eigen::Vector3d p = (1.0 - a) * w.adapter.trailPosition(i) + a * w.adapter.trailPosition(i - 1);
            // R(q) maps world to IMU: the IMU-to-world pose has R(q)ᵀ.
            m = w.worldToCamera * rigid(q.toRotationMatrix().transpose(), p) * lidarToImu;
        }
        const util::LidarPoint &p = points[k.index];
        out.push_back({k.index, (m * Eigen::Vector4d(p.x, p.y, p.z, 1.0)).head<3>(), tau});
    }
    return out;
}

struct DeskewCase {
    const char *name;
    double speed;           // m/s
    double yawRateDegrees;  // deg/s
};

TEST(LidarPointCloud, DeskewedSweepMatchesTheRuleAndTheTruth) {
    const DeskewCase cases[] = {{"slow", 0.1, 3.0}, {"fast", 1.0, 30.0}};
    for (const DeskewCase &c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.speed, c.yawRateDegrees * kDegree);
        util::PointCloud cloud;
        LidarScratch scratch;
        odometry::lidarToPointCloud(w.sweep.sample, w.worldToCamera, cloud, w.calibration, w.adapter, w.parameters,
                                    scratch);
        const std::vector<ReferencePoint> ref = reference(w);
        // Below, cloud point i is paired with reference point i, so a difference in size has to
        // stop the test here.
        ASSERT_EQ(cloud.size(), ref.size());
        ASSERT_GT(cloud.size(), 5000u);
        EXPECT_FALSE(cloud.hasNormals());
        EXPECT_FALSE(cloud.hasColors());
        EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());

        const synthetic::TrajectoryState state = w.motion.at(1.05);
        // Velocity and yaw rate are constant along this motion, so their norms at one time hold
        // for the whole sweep.
        const double speed = state.velocity.norm(), rate = state.angularVelocity.norm();
        // Distance from the IMU to the lidar, about 0.112 m. Rotation moves a point by at most the
        // rate times its distance from the IMU, and range + lever bounds that distance.
        const double lever = Eigen::Vector3d(0.05, 0.0, 0.1).norm();
        double worstRule = 0.0, worstRatio = 0.0, worstTruth = 0.0, worstMid = 0.0;
        const synthetic::TrajectoryState mid = w.motion.at(1.05);
        const Eigen::Matrix4d midPose = w.worldToCamera *
                                        util::poseToMatrix(mid.position, mid.orientation()) *
                                        w.calibration.imuToLidar.inverse();
        for (std::size_t i = 0; i < ref.size(); ++i) {
            const Eigen::Vector3d out = cloud.positions[i].cast<double>();
            worstRule = std::max(worstRule, (out - ref[i].camera).norm());
            const util::LidarPoint &p = w.sweep.sample.points[ref[i].index];
            const Eigen::Vector3d truth = (w.worldToCamera * w.sweep.world[ref[i].index].homogeneous()).head<3>();
            const double range = Eigen::Vector3d(p.x, p.y, p.z).norm();
            // The pose is taken at most 0.25 ms from the point's time.
            const double bound = (speed + rate * (range + lever)) * 0.00025 + 1e-5;
            worstRatio = std::max(worstRatio, (out - truth).norm() / bound);
            worstTruth = std::max(worstTruth, (out - truth).norm());
            const Eigen::Vector3d once = (midPose * Eigen::Vector4d(p.x, p.y, p.z, 1.0)).head<3>();
            worstMid = std::max(worstMid, (once - truth).norm());
        }
        RecordProperty(std::string(c.name) + "_worst_truth_error_m", std::to_string(worstTruth));
        std::printf("%s: %zu points, rule %.2e m, truth %.2e m (%.2f of the reuse floor), one mid-sweep pose %.3f m\n",
                    c.name, cloud.size(), worstRule, worstTruth, worstRatio, worstMid);
        // Both sides follow the same rule, so what is left is mainly the float rounding of the
        // output.
        EXPECT_LT(worstRule, 1e-5);
        EXPECT_LE(worstRatio, 1.0);
        if (c.speed >= 1.0) {
            // Shows that the fast case is demanding enough: with a single pose for the whole sweep
            // some point is off by 10 cm or more, so skipping the de-skewing could not pass
            // unnoticed.
            EXPECT_GE(worstMid, 0.1);
        }
    }
}

TEST(LidarPointCloud, NormalsOfTheWallsAwayFromTheCorner) {
    World w(1.0, 30.0 * kDegree);
    w.parameters.tracker.lidarNormalsEnabled = true;
    util::PointCloud cloud;
    LidarScratch scratch;
    odometry::lidarToPointCloud(w.sweep.sample, w.worldToCamera, cloud, w.calibration, w.adapter, w.parameters,
                                scratch);
    // One normal per point: a point without a fitted plane is dropped altogether, not left without
    // a normal.
    ASSERT_EQ(cloud.normals.size(), cloud.size());
    ASSERT_GT(cloud.size(), 3000u);
    const Eigen::Matrix4d cameraToWorld = w.worldToCamera.inverse();
    const Eigen::Matrix3d worldToCameraRotation = w.worldToCamera.topLeftCorner<3, 3>();
    double worst = 0.0;
    int checked = 0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const Eigen::Vector3d world = (cameraToWorld * cloud.positions[i].cast<double>().homogeneous()).head<3>();
        // Within 0.3 m of the corner a neighbourhood can take in points of both walls, whose
        // fitted plane matches neither.
        if (std::hypot(3.0 - world.x(), 3.0 - world.y()) < 0.3) continue;
        // The walls are the planes x = 3 and y = 3, so a point belongs to the nearer one. The
        // expected normals point towards smaller x or y, the side the sensor is on.
        const Eigen::Vector3d wall = std::abs(world.x() - 3.0) < std::abs(world.y() - 3.0) ? Eigen::Vector3d(-1, 0, 0)
                                                                                           : Eigen::Vector3d(0, -1, 0);
        const Eigen::Vector3d expected = worldToCameraRotation * wall;
        // Rounding can push the cosine just above 1, where acos gives NaN; std::max(worst, NaN)
        // returns worst, so that point would go unjudged without the cap.
        const double cosine = std::min(1.0, cloud.normals[i].cast<double>().normalized().dot(expected));
        worst = std::max(worst, std::acos(cosine) / kDegree);
        ++checked;
    }
    std::printf("normals: %d checked, worst %.3f deg\n", checked, worst);
    EXPECT_GT(checked, 3000);
    EXPECT_LT(worst, 0.5);
}

// A still lidar (identity mounts) with a trail of two poses around t = 1.
TrajectoryTrailAdapter stillAdapter() {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // The list runs from new to old: the first entry is the current pose, index -1, and the others
    // are trail poses 0 and 1. Points are kept while tau lies within [0.9, 1.1].
    return TrajectoryTrailAdapter({{1.1, Eigen::Vector3d::Zero(), identity},
                                   {1.0, Eigen::Vector3d::Zero(), identity},
                                   {0.9, Eigen::Vector3d::Zero(), identity}});
}

util::LidarSample unorganised(const std::vector<Eigen::Vector3f> &points, double time = 1.0) {
    util::LidarSample s;
    s.model = int(util::LidarModel::LIVOX_MID_70);
    for (const Eigen::Vector3f &p : points) {
        util::LidarPoint q;
        q.x = p.x();
        q.y = p.y();
        q.z = p.z();
        q.time = time;
        q.intensity = 300.7f;
        q.valid = 1;
        s.points.push_back(q);
    }
    return s;
}

// Runs one conversion with the identity as world-to-camera matrix and a fresh scratch, so nothing
// carries over between calls.
util::PointCloud run(const util::LidarSample &sample, const Parameters &p, const odometry::VioAdapter &adapter) {
    LidarCalibration calibration;
    calibration.model = sample.model;
    util::PointCloud cloud;
    LidarScratch scratch;
    odometry::lidarToPointCloud(sample, Eigen::Matrix4d::Identity(), cloud, calibration, adapter, p, scratch);
    return cloud;
}

TEST(LidarPointCloud, SelectionEdges) {
    const TrajectoryTrailAdapter adapter = stillAdapter();
    Parameters p;
    p.odometry.lidarPointStride = 1;
    // The sector [350, 10] wraps through 0 degrees: azimuth 0 within 2 m is dropped, at 3 m kept.
    p.odometry.lidarExclusionSector = {350.0, 10.0, 2.0};
    // (1.5, 0.5, 0) has a range of 1.58 m, inside the radius, and is kept for its azimuth alone:
    // its cosine to the centre is 0.949, below cos(10 degrees) = 0.985.
    const std::vector<Eigen::Vector3f> sectorPoints = {{1.5f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f},
                                                       {1.5f, 0.5f, 0.0f} /* 18 degrees */, {0.0f, 0.0f, 1.0f}};
    util::PointCloud cloud = run(unorganised(sectorPoints), p, adapter);
    ASSERT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud.positions[0], Eigen::Vector3f(3.0f, 0.0f, 0.0f));
    // A point straight up has no azimuth: (x, y) = (0, 0) is outside the sector.
    EXPECT_EQ(cloud.positions[2], Eigen::Vector3f(0.0f, 0.0f, 1.0f));
    // Two values leave the sector off.
    p.odometry.lidarExclusionSector = {350.0, 10.0};
    EXPECT_EQ(run(unorganised(sectorPoints), p, adapter).size(), 4u);

    // The range window keeps its bounds.
    p.odometry.lidarExclusionSector = {0.0};
    p.tracker.lidarMaxRange = 20.0f;
    p.tracker.lidarMinRange = 0.5f;
    // Two points lie exactly on a bound and are kept; the other two lie 1 mm outside and are
    // dropped.
    cloud = run(unorganised({{20.0f, 0, 0}, {20.001f, 0, 0}, {0.5f, 0, 0}, {0.499f, 0, 0}}), p, adapter);
    ASSERT_EQ(cloud.size(), 2u);
    EXPECT_EQ(cloud.positions[0].x(), 20.0f);
    EXPECT_EQ(cloud.positions[1].x(), 0.5f);

    // Stride 0 acts as 1 (it would never advance); 3 keeps every third.
    p.odometry.lidarPointStride = 0;
    const std::vector<Eigen::Vector3f> line = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
    EXPECT_EQ(run(unorganised(line), p, adapter).size(), 5u);
    p.odometry.lidarPointStride = 3;
    // Indices 0 and 3 remain; the next would be 6, past the five points.
    EXPECT_EQ(run(unorganised(line), p, adapter).size(), 2u);

    // Intensity colours: the low byte of the truncated intensity (300 -> 44).
    p.odometry.lidarIntensityColors = true;
    cloud = run(unorganised(line), p, adapter);
    ASSERT_EQ(cloud.colors.size(), 2u);
    EXPECT_EQ(cloud.colors.bytes()[0], 44);

    // A Hesai sample longer than 32 x 2000 points: the extra columns are ignored.
    p = Parameters();
    p.odometry.lidarPointStride = 1;
    util::LidarSample hesai = unorganised(std::vector<Eigen::Vector3f>(64000 + 64, Eigen::Vector3f(2, 0, 0)));
    hesai.model = int(util::LidarModel::HESAI_PANDAR_XT_32);
    EXPECT_EQ(run(hesai, p, adapter).size(), 64000u);
}

TEST(LidarPointCloud, TransformSharedWithinHalfAMillisecond) {
    // Moving at 1 m/s along x between the trail poses.
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // The x offset is t - 0.9 throughout, so an expected position can be read off from tau.
    const TrajectoryTrailAdapter adapter({{1.1, Eigen::Vector3d(0.2, 0, 0), identity},
                                          {1.0, Eigen::Vector3d(0.1, 0, 0), identity},
                                          {0.9, Eigen::Vector3d::Zero(), identity}});
    Parameters p;
    p.odometry.lidarPointStride = 1;
    util::LidarSample s = unorganised({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    s.points[0].time = 0.95;
    // 0.4 ms after the span's start, within 0.5 ms, so it goes through the first point's matrix
    // and the results can be compared for exact equality.
    s.points[1].time = 0.9504;
    s.points[2].time = 0.9510;  // 0.6 ms after the first
    const util::PointCloud cloud = run(s, p, adapter);
    ASSERT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud.positions[0], cloud.positions[1]);
    // Taken 0.25 ms into each span: 0.95025 and 0.95125.
    EXPECT_NEAR(cloud.positions[0].x(), 1.0 + 0.05025, 1e-6);
    EXPECT_NEAR(cloud.positions[2].x(), 1.0 + 0.05125, 1e-6);
}

TEST(LidarPointCloud, TimesOutsideTheTrail) {
    const TrajectoryTrailAdapter adapter = stillAdapter();
    Parameters p;
    p.odometry.lidarPointStride = 1;
    util::LidarSample s = unorganised({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
    s.points[0].time = 0.5;   // before the oldest trail pose: dropped silently
    // tau is 1.00025, just past trail pose 0, so the walk has to step on to the interval that ends
    // at the current pose.
    s.points[1].time = 1.0;
    s.points[2].time = 1.2;   // past the current pose: the rest is dropped
    s.points[3].time = 1.3;
    testing::internal::CaptureStderr();
    util::PointCloud cloud = run(s, p, adapter);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cloud.size(), 1u);
    EXPECT_EQ(cloud.positions[0].x(), 2.0f);
    EXPECT_NE(err.find("Lumorix WARN: Lidar times past current pose time"), std::string::npos);

    // Every point after the current pose: the warning and an empty cloud.
    for (util::LidarPoint &q : s.points) q.time = 2.0;
    testing::internal::CaptureStderr();
    cloud = run(s, p, adapter);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cloud.size(), 0u);
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
    EXPECT_NE(err.find("Lidar times past current pose time"), std::string::npos);
}

TEST(LidarPointCloud, EqualTrailTimesGiveNoNaN) {
    // Right after augmentation trail pose 0 and the current pose share a time.
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const TrajectoryTrailAdapter adapter(
        {{1.0, Eigen::Vector3d(0.5, 0, 0), identity}, {1.0, Eigen::Vector3d(0.25, 0, 0), identity}});
    Parameters p;
    const double t = 1.0 - 0.00025;
    // The interval has zero length, so the point is kept only if tau is exactly 1.0. This makes
    // sure the floating-point sum is exact: a bit lower and the point would count as before the
    // trail, a bit higher as past the current pose.
    ASSERT_EQ(t + 0.00025, 1.0);
    util::LidarSample s = unorganised({{1, 0, 0}}, t);
    const util::PointCloud cloud = run(s, p, adapter);
    ASSERT_EQ(cloud.size(), 1u);
    EXPECT_TRUE(cloud.positions[0].allFinite());
    // 1 + 0.25: the older pose, at x = 0.25, is used as it is. The newer one would give 1.5.
    EXPECT_EQ(cloud.positions[0].x(), 1.25f);
}

TEST(LidarPointCloud, PlaneFit) {
    Eigen::Vector3f n;
    // Four points are not enough.
    const std::vector<Eigen::Vector3f> four = {{2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}};
    EXPECT_FALSE(odometry::fitPlaneNormal(four[0], four, n));
    // The normal of the plane x = 2 faces the origin.
    std::vector<Eigen::Vector3f> five = four;
    five.emplace_back(2.0f, 0.5f, 0.5f);
    ASSERT_TRUE(odometry::fitPlaneNormal(five[4], five, n));
    EXPECT_NEAR(n.x(), -1.0f, 1e-6f);
    EXPECT_NEAR(n.norm(), 1.0f, 1e-6f);
    // Mirrored to x = -2, the same square must give the opposite normal, towards the origin again.
    for (Eigen::Vector3f &p : five) p.x() = -2.0f;
    ASSERT_TRUE(odometry::fitPlaneNormal(five[4], five, n));
    EXPECT_NEAR(n.x(), 1.0f, 1e-6f);

    // On the Hesai grid a neighbourhood of four points drops the point.
    Parameters p;
    p.tracker.lidarNormalsEnabled = true;
    p.odometry.lidarPointStride = 1;
    util::LidarSample s;
    s.model = int(util::LidarModel::HESAI_PANDAR_XT_32);
    // Three of the 2000 columns: the grid loop skips the indices past the end of the sample.
    s.points.resize(32 * 3);
    auto set = [&](int row, int column, Eigen::Vector3f v) {
        util::LidarPoint &q = s.points[std::size_t(row + 32 * column)];
        q.x = v.x();
        q.y = v.y();
        q.z = v.z();
        q.time = 1.0;
        q.valid = 1;
    };
    // A plus of five points centred at row 1, column 1; the arms have only
    // three or four valid points in reach.
    set(1, 1, {2, 0, 0});
    set(0, 1, {2, 0, -0.05f});
    set(2, 1, {2, 0, 0.05f});
    set(1, 0, {2, -0.05f, 0});
    set(1, 2, {2, 0.05f, 0});
    const util::PointCloud cloud = run(s, p, stillAdapter());
    ASSERT_EQ(cloud.size(), 1u);
    EXPECT_EQ(cloud.positions[0], Eigen::Vector3f(2, 0, 0));
    EXPECT_NEAR(cloud.normals[0].x(), -1.0f, 1e-6f);
}

// The sample's model is not the Hesai one, so the check stops the program before a point is read.
// EXPECT_DEATH runs the call in a child process, so the test program itself goes on.
TEST(LidarPointCloudDeathTest, NormalsNeedHesai) {
    Parameters p;
    p.tracker.lidarNormalsEnabled = true;
    EXPECT_DEATH(run(unorganised({{1, 0, 0}}), p, stillAdapter()),
                 "Point cloud normal computation only supported for HESAI lidar.");
}

}  // namespace
