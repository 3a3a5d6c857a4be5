/*
 * Checks the cell codes, the subdivision rule, the balanced tree and the corner values of the cell
 * octree. The first two tests use hand-picked points and small random clusters whose results
 * follow from the default settings. The others share one octree, reconstructed once from a
 * rendered room, and compare its lookups with brute-force scans and its corner signs with the
 * known geometry. They only read that octree, so they do not depend on each other's order.
 */
#include "reconstruction/cell_octree.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"

namespace {

using reconstruction::CellOctree;
using reconstruction::CodeCube;
using reconstruction::OctreeKey;
using reconstruction::SurfaceSample;

TEST(CellCodes, PointCodeClampsAndRoundTrips) {
    // The cube spans -1 to 3 on x, -4 to 0 on y and -1.5 to 2.5 on z. An x of 1.15 is thus 2.15 /
    // 4 = 0.5375 of the edge, or 8.6 cells at depth 4.
    CodeCube cube;
    cube.center[0] = 1.0f;
    cube.center[1] = -2.0f;
    cube.center[2] = 0.5f;
    cube.edge = 4.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float p[3];
        int depth;
        bool corner;
        std::uint32_t expected[3];  // depth-20 grid coordinates
    } cases[] = {
        {{-1.0f, -4.0f, -1.5f}, 3, false, {0, 0, 0}},                            // lower corner
        {{3.0f, 0.0f, 2.5f}, 3, false, {7u << 17, 7u << 17, 7u << 17}},          // upper face: last cell
        {{3.0f, 0.0f, 2.5f}, 3, true, {1u << 20, 1u << 20, 1u << 20}},           // corner on it: bit 20
        {{-50.0f, 50.0f, nan}, 3, false, {0, 7u << 17, 7u << 17}},               // clamped, NaN -> 1
        {{1.0f, -2.0f, 0.5f}, 1, false, {1u << 19, 1u << 19, 1u << 19}},         // centre
        {{1.15f, -2.0f, 0.5f}, 4, true, {9u << 16, 8u << 16, 8u << 16}},         // nearest corner: 8.6 -> 9
        {{1.15f, -2.0f, 0.5f}, 4, false, {8u << 16, 8u << 16, 8u << 16}},        // its cell: 8.6 -> 8
    };
    for (const Case &c : cases) {
        const std::uint64_t code = reconstruction::pointCode(c.p, c.depth, c.corner, cube);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(reconstruction::codeCoordinate(code, a), c.expected[a]) << c.p[0] << " axis " << a;
    }
    // Centre of a cell and back.
    const float p[3] = {0.3f, -1.1f, 2.0f};
    const std::uint64_t code = reconstruction::pointCode(p, 6, false, cube);
    float centre[3];
    reconstruction::codeToPoint(code, 6, 0.5f, cube, centre);
    // A point is at most half a cell from the centre of its cell: the edge at depth 6 is 4 / 64,
    // half of it 4 / 128. The rest allows for float rounding.
    for (int a = 0; a < 3; ++a) EXPECT_LE(std::fabs(centre[a] - p[a]), 4.0f / 128.0f + 1e-6f);
    // The centre is half a cell away from every face, so rounding cannot push it into a
    // neighbouring cell.
    EXPECT_EQ(reconstruction::pointCode(centre, 6, false, cube), code);

    const OctreeKey key{code, 6};
    // At depth 7 a cell is 2^13 grid units wide, so each set bit of the child number moves its
    // axis by 1 << 13. parentKey has to undo every one of the eight.
    for (int c = 0; c < 8; ++c) {
        const OctreeKey child = reconstruction::childKey(key, c);
        EXPECT_EQ(child.depth, 7);
        EXPECT_EQ(reconstruction::parentKey(child), key);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(reconstruction::codeCoordinate(child.code, a),
                      reconstruction::codeCoordinate(code, a) + (((c >> a) & 1) << 13));
    }
}

// Uniform samples in a cube of the given extent, repeatable through the fixed seed. All inward
// directions are +z, so any cell with a plane estimate must have the normal (0, 0, 1).
std::vector<SurfaceSample> cluster(int n, float extent, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, extent);
    std::vector<SurfaceSample> samples(static_cast<std::size_t>(n));
    for (SurfaceSample &s : samples) {
        for (int a = 0; a < 3; ++a) {
            s.position[a] = u(rng);
            s.inward[a] = a == 2 ? 1.0f : 0.0f;
            s.view[a] = s.inward[a];
            s.color[a] = 0.0f;
        }
        s.keyFrameId = 0;
        s.distance = 1.0f;
    }
    return samples;
}

TEST(CellOctreeBuild, SubdivisionRuleWithDefaults) {
    // (points, extent) -> root sparse, root refined.
    struct Case {
        // The counts sit on both sides of the two default limits: 10 and 11 around minCellPoints,
        // 49 and 50 around subdivisionPoints. The last case has plenty of points, but its half
        // edge is at most about 0.045, below the voxel size of 0.05.
        int points;
        float extent;
        bool sparse, refined;
    } cases[] = {
        {10, 1.0f, true, false},  {11, 1.0f, false, false},  {49, 1.0f, false, false},
        {50, 1.0f, false, true},  {5000, 0.09f, false, false},  // half edge below the voxel size
    };
    for (const Case &c : cases) {
        CellOctree octree(CellOctree::Settings{});
        // Kept in a named variable because the octree stores the vector's address, not a copy.
        const auto samples = cluster(c.points, c.extent);
        octree.build(samples);
        const auto &root = octree.nodes().at(OctreeKey{0, 0});
        EXPECT_EQ(root.sparse, c.sparse) << c.points;
        EXPECT_EQ(root.refined, c.refined) << c.points;
        EXPECT_EQ(root.end - root.first, std::uint64_t(c.points));
        // An unrefined root stays alone after balancing, since all its neighbours lie outside the
        // cube. The depth is still 1, the lowest value build sets.
        if (!c.refined) {
            EXPECT_EQ(octree.nodes().size(), 1u);
            EXPECT_EQ(octree.maxDepth(), 1);
        }
        // Sparse cells keep a zero normal, so only cells with a plane are checked.
        if (!c.sparse) {
            EXPECT_NEAR(root.normal[2], 1.0f, 1e-6f);
        }
    }

    // No samples: the previous cube, root only, and no corner has a value
    // (nothing was fused).
    CellOctree octree(CellOctree::Settings{});
    const std::vector<SurfaceSample> none;
    octree.build(none);
    EXPECT_EQ(octree.codeCube().edge, 1.0f);
    EXPECT_EQ(octree.nodes().size(), 1u);
    // A corner of the default cube, which the root enters in the corner table even without
    // samples. A failed lookup would return 1, so NaN also shows that the corner was found and
    // judged to have no value.
    const float corner[3] = {0.5f, 0.5f, -0.5f};
    EXPECT_TRUE(std::isnan(octree.getValue(corner)));
}

// Holds the room, the parameters and the reconstruction in static members for the whole suite, so
// the costly setup runs once.
class RoomOctree : public testing::Test {
protected:
    static void SetUpTestSuite() {
        reconstructionTest::RoomOptions options;
        options.width = 448;
        options.height = 336;
        options.focalLength = 336;
        // The static pointer takes over ownership here, and TearDownTestSuite deletes it.
        room = reconstructionTest::renderRoom(options).release();
        parameters = new odometry::SlamParameters();
        reconstruction = new reconstruction::SyncReconstructionImpl(*parameters);
        // The mesh is dropped at the end of the setup; the tests need only the octree that
        // reconstruct leaves behind.
        reconstruction::Mesh mesh;
        reconstruction->reconstruct(room->keyFrames, mesh);
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, because the reconstruction was constructed from
        // the parameters.
        delete reconstruction;
        delete parameters;
        delete room;
    }
    static const CellOctree &octree() { return reconstruction->octree(); }

    static reconstructionTest::RoomKeyFrames *room;
    static odometry::SlamParameters *parameters;
    static reconstruction::SyncReconstructionImpl *reconstruction;
};
reconstructionTest::RoomKeyFrames *RoomOctree::room = nullptr;
odometry::SlamParameters *RoomOctree::parameters = nullptr;
reconstruction::SyncReconstructionImpl *RoomOctree::reconstruction = nullptr;

TEST_F(RoomOctree, BalancedWithLookupsEqualToBruteForce) {
    // Guards against passing on a nearly empty tree, where the loops below would check very
    // little.
    ASSERT_GT(reconstruction->samples().size(), 150000u);
    const auto &nodes = octree().nodes();
    for (const auto &[key, node] : nodes) {
        if (!node.refined) continue;
        for (int c = 0; c < 8; ++c) EXPECT_TRUE(nodes.contains(reconstruction::childKey(key, c)));
    }

    // Leaf lookup: the deepest present cell whose box holds the point.
    const CodeCube &cube = octree().codeCube();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    // leaf is not a const method, but it only looks cells up and writes the depth argument, so the
    // shared octree stays unchanged.
    auto &mutableOctree = const_cast<CellOctree &>(octree());
    for (int trial = 0; trial < 300; ++trial) {
        float p[3];
        // Offsets of up to half an edge keep the points inside the cube, where clamping plays no
        // part.
        for (int a = 0; a < 3; ++a) p[a] = cube.center[a] + u(rng) * cube.edge;
        int bestDepth = -1;
        for (const auto &[key, node] : nodes) {
            float lo[3], hi[3];
            reconstruction::codeToPoint(key.code, key.depth, 0.0f, cube, lo);
            reconstruction::codeToPoint(key.code, key.depth, 1.0f, cube, hi);
            bool inside = true;
            // The boxes are half open, as the floor in pointCode makes them: a point on a shared
            // face belongs to the upper cell only.
            for (int a = 0; a < 3; ++a) inside = inside && p[a] >= lo[a] && p[a] < hi[a];
            if (inside) bestDepth = std::max(bestDepth, key.depth);
        }
        int depth = -1;
        const reconstruction::OctreeNode *found = mutableOctree.leaf(p, depth);
        // The root covers the whole cube, so some cell must be found. The assertion also stops the
        // test before a null result counts as a match.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(depth, bestDepth);
    }

    // Sample ranges: binary search against a scan of the codes.
    const auto &index = octree().index();
    int checked = 0;
    for (const auto &[key, node] : nodes) {
        // Each check scans the codes of all samples, more than 150000 of them, so only the first
        // 400 cells in table order are tested.
        if (++checked > 400) break;
        // Dropping these bits leaves the cell's prefix. For the root the shift is 60, every cell
        // code becomes 0, and the count is the number of all samples.
        const int shift = 3 * (reconstruction::kCodeDepth - key.depth);
        std::uint64_t count = 0;
        for (std::uint64_t code : index.codes)
            if ((shift >= 64 ? 0 : code >> shift) == (shift >= 64 ? 0 : key.code >> shift)) ++count;
        EXPECT_EQ(node.end - node.first, count);
        // The count alone could match a shifted range. With every code in the range also carrying
        // the cell's prefix, the range must be exactly the cell's samples.
        for (std::uint64_t i = node.first; i < node.end; ++i)
            EXPECT_EQ(index.sortedCodes[i] >> shift, key.code >> shift);
    }
}

TEST_F(RoomOctree, CornerValuesAgainstTheRoom) {
    // Corners farther than one cell from every surface: in free space (inside
    // the room, outside the boxes) a value must be positive; on the solid side
    // (behind the walls, inside the boxes) a corner must have no value or a
    // value that is not positive, or the extraction closes the band behind
    // each surface into a second sheet.
    const auto &scene = room->scene;
    auto insideBox = [&](const Eigen::Vector3d &p) {
        // The first six surfaces are skipped; after them each box takes five, the last of which is
        // its top. The top's outline, extended down to z = 0, gives the box, and points on its
        // faces count as outside.
        for (std::size_t b = 6; b < scene.surfaces().size(); b += 5) {
            const auto &top = scene.surfaces()[b + 4];  // x along axisU, y along -axisV
            const Eigen::Vector3d lo(top.origin.x(), top.origin.y() - top.height, 0.0);
            const Eigen::Vector3d hi(top.origin.x() + top.width, top.origin.y(), top.origin.z());
            if ((p.array() > lo.array()).all() && (p.array() < hi.array()).all()) return true;
        }
        return false;
    };
    const CodeCube &cube = octree().codeCube();
    long planeCorners = 0, fusedCorners = 0, sumRatio = 0, noValue = 0;
    long freeCorners = 0, freePositive = 0, solidCorners = 0, solidPositive = 0;
    for (const auto &[code, depth] : octree().cornerDepths()) {
        float p[3];
        reconstruction::codeToPoint(code, reconstruction::kCodeDepth, 0.0f, cube, p);
        const Eigen::Vector3d x(p[0], p[1], p[2]);
        // Edge of the cells around the corner, used below as the distance within which a sign is
        // not judged.
        const double cell = cube.edge / double(1 << depth);
        const bool inRoom = std::fabs(x.x()) < 4 && std::fabs(x.y()) < 3 && x.z() > 0 && x.z() < 3;
        const float value = octree().cornerValue(code, depth);

        // Which rule gave the value.
        OctreeKey cells[8];
        // Repeats the choice between the rules of cornerValue from the outside. The sums run over
        // the same cells in the same order, so the plain ratio can be compared for exact equality.
        const int n = octree().cellsAroundCorner(code, depth, cells);
        int planes = 0;
        bool fused = false;
        float sv = 0, sw = 0;
        for (int i = 0; i < n; ++i) {
            const auto &node = octree().nodes().at(cells[i]);
            planes += node.sparse ? 0 : 1;
            fused = fused || node.weight > reconstruction::kUnfusedWeight;
            sv += node.value;
            sw += node.weight;
        }
        if (planes >= 2) {
            ++planeCorners;
            EXPECT_FALSE(std::isnan(value));
        } else if (std::isnan(value)) {
            ++noValue;
        } else {
            ++fusedCorners;
            EXPECT_TRUE(fused);
            // The sum of the values over the sum of the weights, unless that
            // is positive through unfused cells alone behind a surface.
            if (value == reconstruction::unfusedCornerValue(sv, sw)) {
                ++sumRatio;
            } else {
                // The other way to a value drops the unfused cells. cornerValue takes it only when
                // the full sum is positive and no fused value is, so the result cannot be
                // positive.
                EXPECT_GT(sv, 0.0f);
                EXPECT_LE(value, 0.0f);
            }
        }
        // Applies to plane corners as well. As those must not be NaN, each of them needs at least
        // one fused cell around it.
        if (!fused) {
            EXPECT_TRUE(std::isnan(value));
        }

        // Close to a surface the sign may fall either way within the cell size, so these corners
        // count for neither side.
        if (reconstructionTest::sceneDistance(scene, x) <= cell) continue;
        if (inRoom && !insideBox(x)) {
            // In free space a missing value is left out of the statistics. On the solid side it is
            // counted, as an accepted outcome that is not positive.
            if (std::isnan(value)) continue;
            ++freeCorners;
            if (value > 0) ++freePositive;
        } else {
            ++solidCorners;
            if (value > 0) ++solidPositive;
        }
    }
    std::printf("%ld corners: %ld from plane estimates, %ld from fused values (%ld the plain ratio), %ld without "
                "a value; %ld in free space, %.4f positive; %ld on the solid side, %.4f positive\n",
                planeCorners + fusedCorners + noValue, planeCorners, fusedCorners, sumRatio, noValue, freeCorners,
                double(freePositive) / double(freeCorners), solidCorners,
                double(solidPositive) / double(solidCorners));
    // The minimum counts make sure that every rule was exercised and that the shares below rest on
    // enough corners.
    EXPECT_GT(planeCorners, 1000);
    EXPECT_GT(fusedCorners, 1000);
    EXPECT_GT(double(sumRatio), 0.9 * double(fusedCorners));
    EXPECT_GT(noValue, 1000);
    EXPECT_GT(freeCorners, 1000);
    // The signs are judged by share, not corner by corner: up to one percent on either side may be
    // wrong.
    EXPECT_GT(double(freePositive), 0.99 * double(freeCorners));
    EXPECT_GT(solidCorners, 1000);
    EXPECT_LT(double(solidPositive), 0.01 * double(solidCorners));
}

}  // namespace
