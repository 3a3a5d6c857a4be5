#include "reconstruction/iso_octree/octree.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/iso_octree/case_tables.hpp"
#include "reconstruction/iso_octree/test_support.hpp"

namespace {

using isoOctree::NodeIndex;
using isoOctree::OctNode;
using isoOctree::RootCube;
using isoOctree::TriangleMesh;
using isoOctreeTest::SdfTraverser;
using isoOctreeTest::topology;
using Tree = isoOctree::Octree<float>;

RootCube makeCube(float cx, float cy, float cz, float width, int maxDepth) {
    RootCube cube;
    cube.center[0] = cx;
    cube.center[1] = cy;
    cube.center[2] = cz;
    cube.width = width;
    cube.maxDepth = maxDepth;
    return cube;
}

float sphere(float x, float y, float z) {
    return std::sqrt((x - 0.1f) * (x - 0.1f) + (y + 0.05f) * (y + 0.05f) + (z - 0.2f) * (z - 0.2f)) - 0.6f;
}

float torus(float x, float y, float z) {
    const float ring = std::sqrt(x * x + y * y) - 0.55f;
    return std::sqrt(ring * ring + z * z) - 0.2f;
}

float box(float x, float y, float z, const float c[3], const float h[3]) {
    const float q[3] = {std::fabs(x - c[0]) - h[0], std::fabs(y - c[1]) - h[1], std::fabs(z - c[2]) - h[2]};
    float outside = 0.0f;
    for (float v : q) outside += std::max(v, 0.0f) * std::max(v, 0.0f);
    return std::sqrt(outside) + std::min(std::max(q[0], std::max(q[1], q[2])), 0.0f);
}

float twoBoxes(float x, float y, float z) {
    const float c0[3] = {-0.45f, -0.1f, 0.05f}, h0[3] = {0.3f, 0.4f, 0.25f};
    const float c1[3] = {0.5f, 0.2f, -0.1f}, h1[3] = {0.25f, 0.3f, 0.45f};
    return std::min(box(x, y, z, c0, h0), box(x, y, z, c1, h1));
}

TEST(IsoOctreeRefine, GetValueOncePerLatticePointAndRefinementCalls) {
    for (int depth = 0; depth <= 4; ++depth) {
        SdfTraverser traverser(sphere, makeCube(0, 0, 0, 2, depth));
        traverser.refineAll = true;
        TriangleMesh mesh;
        Tree::extractMesh(traverser, mesh);
        const long side = (1L << depth) + 1;
        EXPECT_EQ(traverser.valueCalls, side * side * side) << depth;
        EXPECT_EQ(long(traverser.positions.size()), traverser.valueCalls) << depth;
        // One call per node above the finest depth: (8^d - 1) / 7 of them.
        EXPECT_EQ(traverser.refineCalls, ((1L << (3 * depth)) - 1) / 7) << depth;
    }

    // The root refused: one node, its eight corners.
    SdfTraverser refused([](float, float, float) { return 1.0f; }, makeCube(0, 0, 0, 2, 5), 0, 0.0f);
    Tree tree(5);
    tree.refine(tree.root(), NodeIndex(), refused);
    EXPECT_EQ(refused.valueCalls, 8);
    EXPECT_EQ(refused.refineCalls, 1);
    EXPECT_TRUE(tree.root().isLeaf());
    EXPECT_EQ(tree.cornerValues().size(), 8u);
}

TEST(IsoOctreeRefine, MixedDepthsShareCornersAndEveryCornerIsInTheTable) {
    SdfTraverser traverser(torus, makeCube(0, 0, 0, 2, 6), 1, 0.5f);
    Tree tree(6);
    tree.refine(tree.root(), NodeIndex(), traverser);
    // Each distinct point is evaluated once, whatever depths meet there.
    EXPECT_EQ(long(traverser.positions.size()), traverser.valueCalls);
    EXPECT_EQ(long(tree.cornerValues().size()), traverser.valueCalls);

    int leaves = 0, depths[7] = {0};
    NodeIndex index;
    for (const OctNode *leaf = tree.firstLeaf(index); leaf; leaf = Tree::nextLeaf(leaf, index)) {
        ++leaves;
        ++depths[index.depth];
        for (int k = 0; k < 8; ++k) EXPECT_EQ(tree.cornerValues().count(tree.cornerKey(index, k)), 1u);
    }
    EXPECT_GT(depths[6], 0);
    EXPECT_GT(depths[2] + depths[3] + depths[4], 0);
}

// Leaves with their indices, depth first, children in index order.
void collectLeaves(const OctNode &node, const NodeIndex &index, std::vector<std::pair<const OctNode *, NodeIndex>> &out) {
    if (node.isLeaf()) {
        out.push_back({&node, index});
        return;
    }
    for (int c = 0; c < 8; ++c) collectLeaves(node.children[c], index.child(c), out);
}

TEST(IsoOctreeTraversal, NextLeafIsDepthFirstAndNeighborsMatchIndices) {
    SdfTraverser traverser(sphere, makeCube(0, 0, 0, 2, 5), 1, 0.4f);
    Tree tree(5);
    tree.refine(tree.root(), NodeIndex(), traverser);
    std::vector<std::pair<const OctNode *, NodeIndex>> expected;
    collectLeaves(tree.root(), NodeIndex(), expected);
    std::size_t i = 0;
    NodeIndex index;
    for (const OctNode *leaf = tree.firstLeaf(index); leaf; leaf = Tree::nextLeaf(leaf, index), ++i) {
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(leaf, expected[i].first);
        EXPECT_EQ(index.depth, expected[i].second.depth);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(index.offset[a], expected[i].second.offset[a]);
    }
    EXPECT_EQ(i, expected.size());

    // Every same-depth node by index; neighbours found by walking the tree
    // must be the node at the neighbouring index (or a coarser ancestor of it).
    std::map<std::array<int, 4>, const OctNode *> byIndex;
    std::function<void(const OctNode &, const NodeIndex &)> all = [&](const OctNode &n, const NodeIndex &idx) {
        byIndex[{idx.depth, idx.offset[0], idx.offset[1], idx.offset[2]}] = &n;
        if (!n.isLeaf())
            for (int c = 0; c < 8; ++c) all(n.children[c], idx.child(c));
    };
    all(tree.root(), NodeIndex());
    auto expectedAt = [&](NodeIndex idx) -> const OctNode * {
        const int size = 1 << idx.depth;
        for (int a = 0; a < 3; ++a)
            if (idx.offset[a] < 0 || idx.offset[a] >= size) return nullptr;
        while (true) {
            auto found = byIndex.find({idx.depth, idx.offset[0], idx.offset[1], idx.offset[2]});
            if (found != byIndex.end()) return found->second;
            --idx.depth;
            for (int a = 0; a < 3; ++a) idx.offset[a] >>= 1;
        }
    };
    int checkedFaces = 0, checkedEdges = 0;
    for (const auto &[key, node] : byIndex) {
        NodeIndex idx;
        idx.depth = key[0];
        for (int a = 0; a < 3; ++a) idx.offset[a] = key[a + 1];
        for (int f = 0; f < 6; ++f) {
            NodeIndex n = idx;
            n.offset[f >> 1] += (f & 1) ? 1 : -1;
            EXPECT_EQ(Tree::faceNeighbor(node, f >> 1, f & 1), expectedAt(n));
            ++checkedFaces;
        }
        for (int e = 0; e < 12; ++e) {
            NodeIndex n = idx;
            n.offset[isoOctree::edgeOtherAxisLow(e)] += isoOctree::edgeBit0(e) ? 1 : -1;
            n.offset[isoOctree::edgeOtherAxisHigh(e)] += isoOctree::edgeBit1(e) ? 1 : -1;
            const OctNode *found = Tree::edgeNeighbor(node, e);
            const OctNode *truth = expectedAt(n);
            // Walking stops early when an intermediate face neighbour is a leaf:
            // then no neighbour is reported; callers use only subdivided ones.
            if (found) {
                EXPECT_EQ(found, truth);
            }
            if (truth && !truth->isLeaf()) {
                EXPECT_EQ(found, truth);
            }
            ++checkedEdges;
        }
    }
    EXPECT_GT(checkedFaces, 1000);
    EXPECT_EQ(Tree::faceNeighbor(&tree.root(), 0, 0), nullptr);
}

TEST(IsoOctreeCaseIndices, ParentBitsAreCornerSignsAtEveryDepth) {
    // Corners exactly on the iso value count as not below.
    auto plane = [](float x, float, float) { return x; };
    SdfTraverser traverser(plane, makeCube(0, 0, 0, 2, 4), 1, 0.6f);
    Tree tree(4);
    tree.refine(tree.root(), NodeIndex(), traverser);
    tree.setCaseIndices(0.0f, true);
    std::function<void(const OctNode &, const NodeIndex &)> check = [&](const OctNode &n, const NodeIndex &idx) {
        for (int k = 0; k < 8; ++k) {
            const float value = tree.cornerValues().at(tree.cornerKey(idx, k));
            EXPECT_EQ((n.caseIndex >> k) & 1, value < 0.0f ? 1 : 0);
        }
        if (n.isLeaf()) {
            const int bits = n.caseIndex & 0xff;
            if (bits == 0) {
                EXPECT_EQ(n.caseIndex, 0);
            }
            if (bits == 0xff) {
                EXPECT_EQ(n.caseIndex, 0x3fff);
            }
        } else {
            EXPECT_EQ(n.caseIndex >> 8, 0);
            for (int c = 0; c < 8; ++c) check(n.children[c], idx.child(c));
        }
    };
    check(tree.root(), NodeIndex());
}

struct ShapeCase {
    const char *name;
    float (*sdf)(float, float, float);
    int maxDepth;
    float margin;
    long euler;
};

class IsoOctreeShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(IsoOctreeShapes, ClosedOrientedManifoldNearTheSurface) {
    const ShapeCase &c = GetParam();
    const RootCube cube = makeCube(0.03f, -0.02f, 0.01f, 2.2f, c.maxDepth);
    SdfTraverser traverser(c.sdf, cube, 2, c.margin);
    TriangleMesh mesh;
    testing::internal::CaptureStderr();
    Tree::extractMesh(traverser, mesh);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("IsoOctree"), std::string::npos) << messages.substr(0, 500);

    const auto t = topology(mesh);
    EXPECT_TRUE(t.closedManifold);
    EXPECT_TRUE(t.oriented);
    EXPECT_EQ(t.degenerate, 0);
    EXPECT_EQ(t.euler(), c.euler);
    EXPECT_EQ(t.vertices, long(mesh.vertices.size()));

    const float cell = cube.width / float(1 << c.maxDepth);
    float worst = 0.0f;
    for (const auto &v : mesh.vertices) worst = std::max(worst, std::fabs(c.sdf(v[0], v[1], v[2])));
    EXPECT_LE(worst, 0.6f * cell);

    // Faces look toward positive values (outside).
    long outward = 0;
    for (const auto &tri : mesh.triangles) {
        const auto &a = mesh.vertices[tri[0]], &b = mesh.vertices[tri[1]], &d = mesh.vertices[tri[2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
        const float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const float g[3] = {(a[0] + b[0] + d[0]) / 3, (a[1] + b[1] + d[1]) / 3, (a[2] + b[2] + d[2]) / 3};
        const float h = 1e-3f / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const float s = c.sdf(g[0] + h * n[0], g[1] + h * n[1], g[2] + h * n[2]) -
                        c.sdf(g[0] - h * n[0], g[1] - h * n[1], g[2] - h * n[2]);
        if (s > 0) ++outward;
    }
    EXPECT_GE(double(outward), 0.99 * double(mesh.triangles.size()));
}

INSTANTIATE_TEST_SUITE_P(AnalyticSdfs, IsoOctreeShapes, testing::ValuesIn(std::vector<ShapeCase>{
        {"SphereDepth4", sphere, 4, 1.0f, 2},   {"SphereDepth7", sphere, 7, 1.0f, 2},
        {"SphereDepth7Tight", sphere, 7, 0.3f, 2}, {"TorusDepth7", torus, 7, 1.0f, 0},
        {"TorusDepth6Tight", torus, 6, 0.3f, 0},   {"TwoBoxesDepth6", twoBoxes, 6, 1.0f, 4},
        {"TwoBoxesDepth7Tight", twoBoxes, 7, 0.3f, 4},
    }),
                         [](const testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

TEST(IsoOctreeExtract, VertexOnAnExactIsoCornerAndWorldMapping) {
    // f = x - 0.25 with the cube [-1, 1]^3 at depth 3: lattice points at
    // x = 0.25 have value 0 exactly, which is not below; the vertices sit on them.
    SdfTraverser traverser([](float x, float, float) { return x - 0.25f; }, makeCube(0, 0, 0, 2, 3));
    traverser.refineAll = true;
    TriangleMesh mesh;
    Tree::extractMesh(traverser, mesh);
    ASSERT_FALSE(mesh.vertices.empty());
    for (const auto &v : mesh.vertices) EXPECT_EQ(v[0], 0.25f);
    EXPECT_EQ(mesh.vertices.size(), 81u);  // the 9 x 9 lattice points of the plane
    EXPECT_EQ(mesh.triangles.size(), 2u * 64u);

    // Unit-cube (0.5, 0.5, 0.5) is the centre: a plane through the centre of
    // an off-centre cube comes out at the centre's coordinate.
    SdfTraverser shifted([](float, float y, float) { return y - 3.5f; }, makeCube(-1.0f, 3.5f, 10.0f, 4.0f, 2));
    shifted.refineAll = true;
    Tree::extractMesh(shifted, mesh);
    ASSERT_FALSE(mesh.vertices.empty());
    float minX = 1e9f, maxX = -1e9f;
    for (const auto &v : mesh.vertices) {
        EXPECT_FLOAT_EQ(v[1], 3.5f);
        minX = std::min(minX, v[0]);
        maxX = std::max(maxX, v[0]);
    }
    EXPECT_FLOAT_EQ(minX, -3.0f);  // centre - width / 2
    EXPECT_FLOAT_EQ(maxX, 1.0f);
}

TEST(IsoOctreeExtract, UniformTreeGivesTheTableLoopsWithSharedVertices) {
    // A single finest cell: its polygons are the table's loops for its case.
    const float values[8] = {-1, 2, 3, -1.5f, 2, 2, 2, 2.5f};
    SdfTraverser traverser(
        [&](float x, float y, float z) {
            const int k = (x > 0 ? 1 : 0) | (y > 0 ? 2 : 0) | (z > 0 ? 4 : 0);
            return values[k];
        },
        makeCube(0, 0, 0, 2, 0));
    Tree tree(0);
    tree.refine(tree.root(), NodeIndex(), traverser);
    std::vector<std::array<float, 3>> vertices;
    isoOctree::PolygonList polygons;
    tree.extractPolygons(0.0f, vertices, polygons, true);
    // Corners 0 and 3 below, face 4 (z = 0) mean (-1 + 2 + 3 - 1.5) / 4 > 0:
    // flag clear, two separate loops (4, 8, 0) and (11, 1, 5).
    ASSERT_EQ(polygons.size(), 2u);
    EXPECT_EQ(vertices.size(), 6u);
    // Vertices are numbered by first discovery: edges 0..11 of the leaf.
    // Crossing edges: 0, 1, 4, 5, 8, 11 -> vertices 0..5.
    EXPECT_EQ(polygons.polygon(0), (std::vector<std::int32_t>{2, 4, 0}));
    EXPECT_EQ(polygons.polygon(1), (std::vector<std::int32_t>{5, 1, 3}));
}

// Refines everything that reaches into x < 0 to the finest depth and the rest
// only to depth `coarse`: the surface crosses the depth change.
class HalfRefined : public isoOctree::Octree<float>::Traverser {
public:
    HalfRefined(isoOctreeTest::Sdf sdf, int maxDepth, int coarse) : sdf(std::move(sdf)), coarse(coarse) {
        cube = makeCube(0, 0, 0, 2, maxDepth);
    }
    const RootCube &getRootCube() override { return cube; }
    bool shouldRefine(const isoOctree::NodeAddress &a, const float *) override {
        const double lowerX = double(a.offset[0]) / double(1 << a.depth) * 2.0 - 1.0;
        return a.depth < coarse || lowerX < 0.0;
    }
    float getValue(const float p[3]) override { return sdf(p[0], p[1], p[2]); }
    isoOctreeTest::Sdf sdf;
    RootCube cube;
    int coarse;
};

TEST(IsoOctreeExtract, CoarseLeavesTakeTheirFinerNeighboursCurves) {
    // Spheres straddling the depth change at x = 0.
    // The second ball crosses the coarse edge x = 0, z = 0, y in [0, 0.5]
    // twice, between two outside corners.
    const struct {
        float cx, cy, cz, r;
        int depth, coarse;
    } cases[] = {{0.0f, 0.03f, -0.02f, 0.6f, 6, 2}, {0.02f, 0.25f, 0.0f, 0.12f, 6, 2}, {0.1f, 0.03f, -0.02f, 0.3f, 6, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r);
        auto ball = [c](float x, float y, float z) {
            return std::sqrt((x - c.cx) * (x - c.cx) + (y - c.cy) * (y - c.cy) + (z - c.cz) * (z - c.cz)) - c.r;
        };
        HalfRefined traverser(ball, c.depth, c.coarse);
        TriangleMesh mesh;
        testing::internal::CaptureStderr();
        Tree::extractMesh(traverser, mesh);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto t = topology(mesh);
        EXPECT_TRUE(t.closedManifold);
        EXPECT_TRUE(t.oriented);
        EXPECT_EQ(t.euler(), 2);
        // Vertices on the coarse side sit on coarse edges: within half a coarse cell.
        for (const auto &v : mesh.vertices) EXPECT_LE(std::fabs(ball(v[0], v[1], v[2])), 1.0f / float(1 << c.coarse));
    }
}

TEST(IsoOctreeExtract, CornersWithoutAValueLeaveTheMeshOpen) {
    // A sphere whose function has no value (NaN) above a plane: the part below
    // comes out as an open, oriented surface without vertices at the missing
    // corners, on uniform and adaptive trees.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int minDepth : {6, 2}) {
        SCOPED_TRACE(minDepth);
        auto capped = [nan](float x, float y, float z) { return z > 0.25f ? nan : sphere(x, y, z); };
        const RootCube cube = makeCube(0.03f, -0.02f, 0.01f, 2.2f, 6);
        SdfTraverser traverser(capped, cube, minDepth, 1.0f);
        TriangleMesh mesh;
        testing::internal::CaptureStderr();
        Tree::extractMesh(traverser, mesh);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(mesh.triangles.empty());

        // Open but oriented: every directed edge once, every vertex used.
        const auto t = topology(mesh);
        EXPECT_FALSE(t.closedManifold);
        EXPECT_TRUE(t.oriented);
        EXPECT_EQ(t.degenerate, 0);
        EXPECT_EQ(t.vertices, long(mesh.vertices.size()));
        const float cell = cube.width / 64.0f;
        float highest = -1.0f, lowest = 1.0f;
        for (const auto &v : mesh.vertices) {
            EXPECT_LE(std::fabs(sphere(v[0], v[1], v[2])), 0.6f * cell);
            highest = std::max(highest, v[2]);
            lowest = std::min(lowest, v[2]);
        }
        // Nothing reaches past the last corners with a value; the rest of
        // the sphere down to its bottom (z = -0.4) is there.
        EXPECT_LE(highest, 0.25f + 1e-4f);
        EXPECT_GE(highest, 0.25f - 2.0f * cell);
        EXPECT_LE(lowest, -0.4f + 0.6f * cell);
    }
}

TEST(IsoOctreeExtract, DeepTreesKeepCornersDistinct) {
    // Depth 16 near one point of a sphere: with 15-bit keys corners would merge.
    auto small = [](float x, float y, float z) {
        return std::sqrt(x * x + y * y + z * z) - 0.003f;
    };
    RootCube cube = makeCube(0.0f, 0.0f, 0.0f, 128.0f, 16);
    SdfTraverser traverser(small, cube, 0, 1.0f);
    TriangleMesh mesh;
    testing::internal::CaptureStderr();
    Tree::extractMesh(traverser, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(long(traverser.positions.size()), traverser.valueCalls);
    const auto t = topology(mesh);
    EXPECT_TRUE(t.closedManifold);
    EXPECT_EQ(t.euler(), 2);
    for (const auto &v : mesh.vertices) EXPECT_LE(std::fabs(small(v[0], v[1], v[2])), 0.6f * 128.0f / 65536.0f);
}

}  // namespace
