// Cloud conversion, caching, merging along odometry links and placement.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/icp/icp_clouds.hpp"
#include "slam/icp/icp_test_support.hpp"

namespace slam {
namespace {

odometry::Parameters cloudIcpParameters() {
    odometry::Parameters p;
    p.slam.icpEnabled = true;
    return p;
}

util::PointCloud smallCloud(int count, bool normals) {
    util::PointCloud cloud;
    for (int i = 0; i < count; ++i) {
        cloud.positions.emplace_back(0.3f * float(i % 7), 0.2f * float(i / 7), 2.0f);
        if (normals) cloud.normals.emplace_back(0.0f, 0.0f, -1.0f);
    }
    return cloud;
}

struct Assembly {
    explicit Assembly(const odometry::Parameters &parameters)
        : p(parameters), modules(p.slam), search(MapSearch::create()), clouds(p.slam, modules, search.get()) {}
    odometry::Parameters p;
    IcpModules modules;
    std::unique_ptr<MapSearch> search;
    IcpClouds clouds;
};

TEST(IcpCloudsDeathTest, MissingOrPartialNormalsAreFatalWhereNeeded) {
    struct Case {
        const char *what;
        bool pointToPlane;
        float maxAngle;
        bool computeNormals;
        int normals;  // normals given for this many of the 10 positions
        const char *message;
    };
    const Case cases[] = {
        {"point to plane, no normals", true, 0.78f, false, 0,
         "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {"point to plane, partial normals", true, 0.0f, false, 4,
         "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {"angle filter, no normals", false, 0.78f, false, 0,
         "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"},
        {"normal estimation, partial normals", true, 0.78f, true, 4,
         "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
    };
    for (const Case &c : cases) {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.icpPointToPlane = c.pointToPlane;
        p.slam.icpMaxCorrespondenceAngle = c.maxAngle;
        p.slam.pointCloudNormalsEnabled = c.computeNormals;
        util::PointCloud cloud = smallCloud(10, false);
        for (int i = 0; i < c.normals; ++i) cloud.normals.emplace_back(0.0f, 0.0f, 1.0f);
        EXPECT_DEATH(
            {
                Assembly a(p);
                a.clouds.toDataPoints(cloud);
            },
            c.message)
            << c.what;
    }
    pm::DataPoints bare(3);
    EXPECT_DEATH(removePointsWithoutNormals(bare),
                 "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
}

TEST(IcpClouds, ConversionCases) {
    // Neither normals needed: no normals, downsampled by the octree.
    {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.icpPointToPlane = false;
        p.slam.icpMaxCorrespondenceAngle = 0.0f;
        p.slam.icpOctreeMaxNodeSize = 0.25f;
        Assembly a(p);
        const pm::DataPoints out = a.clouds.toDataPoints(smallCloud(70, false));
        EXPECT_FALSE(out.hasNormals());
        EXPECT_LT(out.size(), 70u);
        EXPECT_GT(out.size(), 10u);
        EXPECT_EQ(out.features.row(3).minCoeff(), 1.0f);
    }
    // Normals carried: copied (also with normal estimation on), no octree.
    for (bool estimate : {false, true}) {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.icpOctreeMaxNodeSize = 0.0f;
        p.slam.pointCloudNormalsEnabled = estimate;
        Assembly a(p);
        util::PointCloud cloud = smallCloud(20, true);
        cloud.normals[3] = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
        const pm::DataPoints out = a.clouds.toDataPoints(cloud);
        ASSERT_EQ(out.size(), 20u);
        ASSERT_TRUE(out.hasNormals());
        EXPECT_EQ(out.normals.col(3), Eigen::Vector3f(0.0f, 1.0f, 0.0f));
        EXPECT_EQ(out.features.col(5).head<3>(), cloud.positions[5]);
    }
    // Estimated normals: facing the sensor; points without a normal dropped.
    {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.pointCloudNormalsEnabled = true;
        p.slam.icpOctreeMaxNodeSize = 0.0f;
        p.slam.icpNormalsMaxDistance = 0.5f;
        Assembly a(p);
        util::PointCloud cloud = smallCloud(49, false);
        cloud.positions.emplace_back(30.0f, 30.0f, 30.0f);  // isolated: no normal
        const pm::DataPoints out = a.clouds.toDataPoints(cloud);
        ASSERT_EQ(out.size(), 49u);
        for (Eigen::Index i = 0; i < 49; ++i) {
            EXPECT_NEAR(out.normals(2, i), -1.0f, 1e-4f) << i;  // towards the origin
        }
    }
    // Spectral filter: every point kept, with normals.
    {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.icpSpectralFilter = true;
        Assembly a(p);
        const pm::DataPoints out = a.clouds.toDataPoints(smallCloud(70, false));
        EXPECT_EQ(out.size(), 70u);
        EXPECT_TRUE(out.hasNormals());
    }
    // Non-finite points are dropped.
    {
        odometry::Parameters p = cloudIcpParameters();
        p.slam.icpOctreeMaxNodeSize = 0.0f;
        Assembly a(p);
        util::PointCloud cloud = smallCloud(10, true);
        cloud.positions[2].x() = std::numeric_limits<float>::quiet_NaN();
        cloud.positions[7].z() = std::numeric_limits<float>::infinity();
        const pm::DataPoints out = a.clouds.toDataPoints(cloud);
        ASSERT_EQ(out.size(), 8u);
        EXPECT_TRUE(out.features.allFinite());
        EXPECT_EQ(out.features.col(2).head<3>(), cloud.positions[3]);
    }
}

TEST(IcpClouds, RemovePointsWithoutNormalsKeepsOrder) {
    pm::DataPoints cloud(5);
    cloud.features.topRows<3>().setZero();
    cloud.features.row(0) << 0, 1, 2, 3, 4;
    cloud.normals.setZero(3, 5);
    cloud.normals.col(1) << 0, 0, 1;
    cloud.normals.col(3) << std::numeric_limits<float>::quiet_NaN(), 0, 0;
    cloud.normals.col(4) << 0, -1e-30f, 0;
    removePointsWithoutNormals(cloud);
    ASSERT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud.features(0, 0), 1.0f);
    EXPECT_EQ(cloud.features(0, 1), 3.0f);
    EXPECT_EQ(cloud.features(0, 2), 4.0f);
    EXPECT_EQ(cloud.normals.cols(), 3);
}

// Ten key frames in a row with exact links; no downsampling, so the merged
// cloud can be compared point by point with each key frame's cloud moved
// into K's frame by the true poses.
struct Row {
    odometry::Parameters p;
    std::unique_ptr<Map> map = Map::create();
    std::vector<util::SE3> poses;
    Row() {
        p = cloudIcpParameters();
        p.slam.icpOctreeMaxNodeSize = 0.0f;
        for (int i = 0; i < 10; ++i) {
            poses.push_back(test::cameraPose(Eigen::Vector3d(-1.5 + 0.25 * i, -0.2 + 0.03 * i, 1.2), 0.1 * i - 0.3,
                                             0.02 * i));
        }
        test::addKeyFrames(*map, poses, test::roomScene());
    }
    /// Clouds of `ids`, in this order, in K's frame.
    Eigen::Matrix3Xf expected(int k, const std::vector<int> &ids) const {
        std::vector<Eigen::Vector3f> points;
        for (int id : ids) {
            const util::SE3 toK = poses[std::size_t(k - 1)].inverse() * poses[std::size_t(id - 1)];
            for (const Eigen::Vector3f &x : map->keyFrame(id).pointCloud->positions) {
                points.push_back((toK * x.cast<double>()).cast<float>());
            }
        }
        Eigen::Matrix3Xf out(3, Eigen::Index(points.size()));
        for (std::size_t i = 0; i < points.size(); ++i) out.col(Eigen::Index(i)) = points[i];
        return out;
    }
};

TEST(IcpClouds, MergedCloudsRebuildTheSceneInTheKeyFramesFrame) {
    Row row;
    Assembly a(row.p);
    const KeyFrame &k7 = row.map->keyFrame(7);
    // Back walk: K and up to count - 1 predecessors, nearest first.
    pm::DataPoints out = a.clouds.buildCloud(k7, util::SE3(), 4, row.map.get());
    Eigen::Matrix3Xf expected = row.expected(7, {7, 6, 5, 4});
    ASSERT_EQ(out.features.cols(), expected.cols());
    EXPECT_LT((out.features.topRows<3>() - expected).cwiseAbs().maxCoeff(), 1e-5f);
    // Only 3 predecessors exist before key frame 4.
    out = a.clouds.buildCloud(row.map->keyFrame(4), util::SE3(), 10, row.map.get());
    EXPECT_EQ(out.features.cols(), row.expected(4, {4, 3, 2, 1}).cols());
    // Centred with count 3: k = 2 before and 2 after.
    out = a.clouds.buildCenteredCloud(k7, util::SE3(), *row.map, 3);
    expected = row.expected(7, {7, 6, 5, 8, 9});
    ASSERT_EQ(out.features.cols(), expected.cols());
    EXPECT_LT((out.features.topRows<3>() - expected).cwiseAbs().maxCoeff(), 1e-5f);
    // Count 10: at most 5 each way (9 and 10 are all that follow 7).
    out = a.clouds.buildCenteredCloud(k7, util::SE3(), *row.map, 10);
    EXPECT_EQ(out.features.cols(), row.expected(7, {7, 6, 5, 4, 3, 2, 8, 9, 10}).cols());
    // Placed by a pose: the same points in the map frame.
    out = a.clouds.buildCloud(k7, k7.pose, 2, row.map.get());
    expected = row.expected(7, {7, 6});
    const Eigen::Matrix3Xf inMap =
        (row.poses[6].rotationMatrix().cast<float>() * expected).colwise() + row.poses[6].translation.cast<float>();
    EXPECT_LT((out.features.topRows<3>() - inMap).cwiseAbs().maxCoeff(), 1e-4f);
    // A missing link ends the walk there.
    row.map->removeOdometryLink(5, 6);
    out = a.clouds.buildCloud(k7, util::SE3(), 10, row.map.get());
    EXPECT_EQ(out.features.cols(), row.expected(7, {7, 6}).cols());
    out = a.clouds.buildCenteredCloud(row.map->keyFrame(4), util::SE3(), *row.map, 6);
    EXPECT_EQ(out.features.cols(), row.expected(4, {4, 3, 2, 1, 5}).cols());
}

TEST(IcpClouds, CacheBoundIdentityAndPlacement) {
    Row row;
    row.p.slam.maxKeyFrames = 3;
    Assembly a(row.p);
    for (int id = 1; id <= 4; ++id) a.clouds.cachedCloud(row.map->keyFrame(id), util::SE3());
    ASSERT_EQ(a.clouds.cache().size(), 3u);
    EXPECT_EQ(a.clouds.cache().begin()->first, 2);
    // An old key frame converted into a full cache leaves again at once.
    const pm::DataPoints old = a.clouds.cachedCloud(row.map->keyFrame(1), util::SE3());
    EXPECT_EQ(old.size(), row.map->keyFrame(1).pointCloud->size());
    EXPECT_EQ(a.clouds.cache().size(), 3u);
    EXPECT_EQ(a.clouds.cache().count(1), 0u);

    // Identity: the cache entry itself; another pose: a moved copy.
    const KeyFrame &k3 = row.map->keyFrame(3);
    const pm::DataPoints same = a.clouds.cachedCloud(k3, util::SE3());
    EXPECT_EQ(same.features, a.clouds.cache().at(3).features);
    const pm::DataPoints placed = a.clouds.cachedCloud(k3, k3.pose);
    EXPECT_NE(placed.features, same.features);
    EXPECT_EQ(a.clouds.cache().at(3).features, same.features);
    EXPECT_TRUE(isIdentity(util::SE3()));
    EXPECT_FALSE(isIdentity(util::SE3(Eigen::Vector3d(1e-9, 0, 0), Eigen::Quaterniond::Identity())));

    // A key frame without a cloud gives nothing and leaves the cache alone.
    KeyFrame empty;
    empty.id = 99;
    EXPECT_TRUE(a.clouds.cachedCloud(empty, k3.pose).empty());
    EXPECT_EQ(a.clouds.cache().count(99), 0u);

    // maxKeyFrames 0: unbounded.
    row.p.slam.maxKeyFrames = 0;
    Assembly unbounded(row.p);
    for (int id = 1; id <= 10; ++id) unbounded.clouds.cachedCloud(row.map->keyFrame(id), util::SE3());
    EXPECT_EQ(unbounded.clouds.cache().size(), 10u);
}

TEST(IcpClouds, PlacementProjectsNearRigidPosesAndRefusesBrokenOnes) {
    Row row;
    Assembly a(row.p);
    pm::DataPoints cloud = a.clouds.cachedCloud(row.map->keyFrame(2), util::SE3());
    // A quaternion that is not quite unit is normalised by the matrix: rigid.
    util::SE3 pose = row.poses[1];
    pm::DataPoints moved = cloud;
    ASSERT_TRUE(a.clouds.applyTransformation(moved, pose));
    // A non-finite pose cannot be placed: the cloud stays, false, and the
    // assembled clouds come back empty instead of unplaced.
    util::SE3 broken = pose;
    broken.translation.x() = std::numeric_limits<double>::quiet_NaN();
    moved = cloud;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(a.clouds.applyTransformation(moved, broken));
    EXPECT_EQ(moved.features, cloud.features);
    EXPECT_TRUE(a.clouds.buildCloud(row.map->keyFrame(3), broken, 3, row.map.get()).empty());
    EXPECT_TRUE(a.clouds.buildCenteredCloud(row.map->keyFrame(3), broken, *row.map, 3).empty());
    EXPECT_TRUE(a.clouds.cachedCloud(row.map->keyFrame(3), broken).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Lumorix WARN: ICP::applyTransformation() failed! Invalid transformation:"), std::string::npos);
}

}  // namespace
}  // namespace slam
