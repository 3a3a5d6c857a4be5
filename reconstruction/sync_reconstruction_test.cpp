/*
 * Exercises the dense reconstruction stage by stage and then as a whole, on synthetic clouds
 * simple enough for the expected results to be worked out by hand. Gathering and fusing are called
 * directly on the implementation class, whose samples and octree cells can be read back; the
 * remaining tests go through reconstruct and judge the mesh. Parameters are declared before the
 * objects built from them, because an object keeps a reference to them. The global profilers are
 * process-wide, so the test that enables them also turns them off.
 */
#include "reconstruction/sync_reconstruction_impl.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/test_support.hpp"
#include "util/profiler.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstructionImpl;
using reconstructionTest::makeKeyFrame;

// A camera at (1, 2, 3) looking along world +x (camera z = world x, camera
// x = world -y, camera y = world -z).
util::SE3 sideways() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The comma initialiser fills row by row, so a camera point (x, y, z) lands at world (1 + z, 2
    // - x, 3 - y); (0, 0, 2) becomes (3, 2, 3). Permuted axes and unequal offsets make a swapped
    // axis, a lost sign or an inverted pose visible in the results.
    m.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    m.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    return util::SE3::fromMatrix(m);
}

// Both depth limits are inclusive: 0.5 and 4.0 are kept, 0.49 and 4.01 dropped. The far limit is
// not set here, so those rows rely on the parameters' default. The camera centre is dropped even
// with a minimum depth of 0, as a point at distance 0 has no view direction. Black points are
// dropped only with the skip option on, and that option leaves a cloud without colours alone.
TEST(DenseSampling, GatheringFiltersAndDirections) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        Eigen::Vector3f point;  // camera coordinates
        bool normal, color, skipUncolored;
        std::uint8_t rgb[3];
        float minDepth;
        bool kept;
    } cases[] = {
        {"inside the depth range", {0, 0, 2}, false, false, false, {0, 0, 0}, 0.5f, true},
        {"too near", {0, 0, 0.49f}, false, false, false, {0, 0, 0}, 0.5f, false},
        {"at the nearest depth", {0, 0, 0.5f}, false, false, false, {0, 0, 0}, 0.5f, true},
        {"too far", {0, 0, 4.01f}, false, false, false, {0, 0, 0}, 0.5f, false},
        {"at the farthest depth", {0, 0, 4.0f}, false, false, false, {0, 0, 0}, 0.5f, true},
        {"not finite", {nan, 0, 2}, false, false, false, {0, 0, 0}, 0.5f, false},
        {"at the camera centre", {0, 0, 0}, false, false, false, {0, 0, 0}, 0.0f, false},
        {"with a normal", {0, 0, 2}, true, false, false, {0, 0, 0}, 0.5f, true},
        {"coloured", {0, 0, 2}, false, true, true, {255, 51, 0}, 0.5f, true},
        {"black, skipped", {0, 0, 2}, false, true, true, {0, 0, 0}, 0.5f, false},
        {"black, kept", {0, 0, 2}, false, true, false, {0, 0, 0}, 0.5f, true},
        {"no colours, skip set", {0, 0, 2}, false, false, true, {0, 0, 0}, 0.5f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::SlamParameters p;
        p.meshMinDepth = c.minDepth;
        p.meshSkipUncoloredPoints = c.skipUncolored;
        // Gathering appends to the sample list, so each row needs a new object for its count to be
        // 0 or 1.
        SyncReconstructionImpl reconstruction(p);
        auto cloud = std::make_shared<util::PointCloud>();
        cloud->positions.push_back(c.point);
        // Given in camera coordinates with unit length. The pose turns it into (-0.8, 0, -0.6),
        // whose negation is the (0.8, 0, 0.6) expected as the inward direction.
        if (c.normal) cloud->normals.push_back(Eigen::Vector3f(0, 0.6f, -0.8f));
        if (c.color) cloud->colors.addRgb(c.rgb);
        reconstruction.gather(makeKeyFrame(4, sideways(), cloud));
        // ASSERT leaves the test on a mismatch, so the access to element 0 further down cannot hit
        // an empty list.
        ASSERT_EQ(reconstruction.samples().size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        const auto &s = reconstruction.samples()[0];
        // World point: (1 + z, 2 - x, 3 - y).
        EXPECT_FLOAT_EQ(s.position[0], 1 + c.point.z());
        EXPECT_FLOAT_EQ(s.position[1], 2 - c.point.x());
        EXPECT_FLOAT_EQ(s.position[2], 3 - c.point.y());
        const float d = c.point.norm();
        EXPECT_FLOAT_EQ(s.distance, d);
        // Directions take the rotation but not the translation, hence no 1, 2, 3 offsets; dividing
        // by d gives the unit vector from the camera to the point.
        const float view[3] = {c.point.z() / d, -c.point.x() / d, -c.point.y() / d};
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(s.view[a], view[a], 1e-6f);
        // inward = -(R n) with a normal, the view direction without.
        const float inward[3] = {c.normal ? 0.8f : view[0], c.normal ? 0.0f : view[1], c.normal ? 0.6f : view[2]};
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(s.inward[a], inward[a], 1e-6f);
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(s.color[a], c.color ? c.rgb[a] / 255.0f : 0.0f);
        EXPECT_EQ(s.keyFrameId, 0);
    }
}

TEST(DenseSampling, FusionClampsToTheReceivingCell) {
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    // A single point: the octree is the root alone, and its depth-0 cell gets
    // no samples in front or behind.
    auto single = std::make_shared<util::PointCloud>();
    single->positions.push_back(Eigen::Vector3f(0, 0, 2));
    Mesh mesh;
    reconstruction.reconstruct({makeKeyFrame(1, util::SE3(), single)}, mesh);
    EXPECT_TRUE(mesh.empty());
    // Held by reference, so the checks after each fuse call see the updated cell.
    const auto &root = reconstruction.octree().nodes().at(reconstruction::OctreeKey{0, 0});
    // The cell starts with weight 1e-6 and value 1.0, and the point itself adds distance 0 with
    // weight 0.5. The mean is then about 2e-6: the starting value leaves almost no trace once a
    // sample arrives.
    EXPECT_FLOAT_EQ(root.weight, 1e-6f + 0.5f);
    EXPECT_FLOAT_EQ(root.value, 1e-6f * 1.0f / (1e-6f + 0.5f));  // a cell with samples starts at 1.0

    // Fusing far from the surface adds the truncation t = edge / 2^n * 1.3,
    // not the distance itself.
    const float before = root.value, weight = root.weight;
    const float edge = reconstruction.octree().codeCube().edge;
    const float point[3] = {0, 0, 2};
    EXPECT_EQ(reconstruction.fuse(point, 50.0f, 2.0f), 0);
    // At depth 0 the divisor 2^n is 1, so t is 1.3 edges. The distance of 50 is clamped only while
    // the edge stays below about 38.
    const float t = edge * 1.3f;
    EXPECT_FLOAT_EQ(root.value, (t * 2.0f + weight * before) / (weight + 2.0f));
    // A distance far behind the surface still counts with its full weight, giving 2 + 1 = 3 in
    // total; the value is not compared here.
    EXPECT_EQ(reconstruction.fuse(point, -50.0f, 1.0f), 0);
    EXPECT_FLOAT_EQ(root.weight, weight + 3.0f);
}

TEST(DenseSampling, EmptyInputsAndMissingCloud) {
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    // A leftover vertex shows that the mesh is cleared even when there are no key frames.
    mesh.vertices.push_back({1, 2, 3});
    reconstruction.reconstruct({}, mesh);
    EXPECT_TRUE(mesh.empty());

    // Every point out of range: no samples, no surface.
    auto far = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 100; ++i) far->positions.push_back(Eigen::Vector3f(0.01f * i, 0, 9));
    reconstruction.reconstruct({makeKeyFrame(1, util::SE3(), far)}, mesh);
    EXPECT_TRUE(reconstruction.samples().empty());
    EXPECT_TRUE(mesh.empty());
    // The root cell exists even without samples.
    EXPECT_EQ(reconstruction.octree().nodes().size(), 1u);

    // The death test runs the call in a child process and matches its stderr, so the abort does
    // not end the test run.
    EXPECT_DEATH(reconstruction.reconstruct({makeKeyFrame(2, util::SE3(), nullptr)}, mesh), "Lumorix ERROR: x:83");
}

// A wall 2 m in front of the camera.
std::vector<reconstruction::KeyFrameInput> wall() {
    std::vector<reconstruction::KeyFrameInput> keyFrames;
    for (int k = 0; k < 3; ++k) {
        auto cloud = std::make_shared<util::PointCloud>();
        for (int i = 0; i < 60; ++i)
            for (int j = 0; j < 60; ++j) {
                // The depth shrinks by as much as the camera advances: for k = 2 the camera is at
                // z = 0.2 and the depth is 1.8, so all three clouds coincide at world z = 2.
                cloud->positions.push_back(Eigen::Vector3f(-0.9f + 0.03f * i, -0.9f + 0.03f * j, 2.0f - 0.1f * k));
                cloud->normals.push_back(Eigen::Vector3f(0, 0, -1));
            }
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(2, 3) = 0.1 * k;
        keyFrames.push_back(makeKeyFrame(k + 1, util::SE3::fromMatrix(m), cloud));
    }
    return keyFrames;
}

TEST(DenseSampling, RandomSamplingIsDeterministicPerObjectAndContinuesItsStream) {
    odometry::SlamParameters p;
    p.meshRandomSampling = true;
    const auto keyFrames = wall();
    auto fusedValues = [](const SyncReconstructionImpl &r) {
        std::vector<std::pair<std::uint64_t, float>> values;
        // Packs code and depth into one number, unique while depth is below 32; the code alone
        // would not tell cells of different depths apart. Sorting then makes the comparison
        // independent of the order in which nodes are iterated.
        for (const auto &[key, node] : r.octree().nodes()) values.push_back({key.code * 32 + key.depth, node.value});
        std::sort(values.begin(), values.end());
        return values;
    };
    SyncReconstructionImpl first(p), second(p);
    Mesh a, b;
    first.reconstruct(keyFrames, a);
    second.reconstruct(keyFrames, b);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.faceVertices, b.faceVertices);
    // Taken before the first object runs again, since its next call rebuilds the octree.
    const auto firstValues = fusedValues(first);
    EXPECT_EQ(firstValues, fusedValues(second));
    // The second call draws further along the stream: other fused values.
    first.reconstruct(keyFrames, a);
    EXPECT_NE(fusedValues(first), firstValues);

    // The wall comes out as a sheet at z = 2 facing the camera (-z).
    odometry::SlamParameters even;
    SyncReconstructionImpl plain(even);
    plain.reconstruct(keyFrames, a);
    long front = 0, near = 0;
    for (std::size_t f = 0; f < a.faceCount(); ++f) {
        // The normal at a face's first corner stands for the whole face; below -0.9 means within
        // about 26 degrees of -z.
        const auto &n = a.normals[a.faceNormals[f][0]];
        if (n[2] < -0.9f) ++front;
    }
    for (const auto &v : a.vertices)
        if (std::fabs(v[2] - 2.0f) < 0.02f) ++near;
    EXPECT_GT(front, 100);
    EXPECT_GT(near, 100);
}

TEST(DenseSampling, NoSheetBehindTheObservedWall) {
    // Nothing behind the wall was observed: the band fused behind it must not
    // close into a second sheet facing away from the cameras.
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(wall(), mesh);
    // Without this stop an empty mesh would pass both checks below, as neither loop would run.
    ASSERT_FALSE(mesh.empty());
    long away = 0;
    // Zero counts as facing away too, so faces standing edge-on to the cameras, such as a rim
    // closing the sheet, also fail.
    for (std::size_t f = 0; f < mesh.faceCount(); ++f)
        if (mesh.normals[mesh.faceNormals[f][0]][2] >= 0.0f) ++away;
    float farthest = 0.0f;
    for (const auto &v : mesh.vertices) farthest = std::max(farthest, std::fabs(v[2] - 2.0f));
    EXPECT_EQ(away, 0);
    EXPECT_LE(farthest, 0.05f);
}

TEST(DenseSampling, ProfilerFrameAndTexturingWithoutColourImages) {
    util::enableGlobalProfilers(false);
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    testing::internal::CaptureStderr();
    reconstruction.reconstruct(wall(), mesh);
    reconstruction.reconstruct(wall(), mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Lumorix WARN: no color data for texturization\nLumorix WARN: no color data for texturization\n");
    // One profiler frame per reconstruct call, including calls that end without a mesh.
    EXPECT_EQ(util::globalProfiler(util::GlobalProfiler::RECONSTRUCTION)->frameCount(), 2.0);
    EXPECT_TRUE(mesh.empty()) << "without any colour image a textured mesh is not built";
    EXPECT_TRUE(mesh.textures.empty());
    util::disableGlobalProfilers();

    // Untextured, the same key frames give a mesh with colours and weights.
    p.texturizeMesh = false;
    // Built after the flag is cleared, so it starts out untextured. The earlier object refers to
    // the same parameters and is not called again.
    SyncReconstructionImpl plain(p);
    plain.reconstruct(wall(), mesh);
    EXPECT_FALSE(mesh.empty());
    // Weights and colours are stored per face, while the second colour list runs parallel to the
    // vertices.
    EXPECT_EQ(mesh.faceWeights.size(), mesh.faceCount());
    EXPECT_EQ(mesh.faceColors.size(), mesh.faceCount());
    EXPECT_EQ(mesh.colors.size(), mesh.vertices.size());
}

}  // namespace
