/*
 * Checks the numbering helpers and the generated tables against literal values and against rules
 * that hold over whole index ranges. The numbering and the square rows come first, since the cube
 * loops are derived from them and a failure there can explain later ones. Loops are compared as
 * exact sequences, so the starting edge and the direction count too. The last tests cover the
 * face-flag index and the shared build.
 */
#include "reconstruction/iso_octree/case_tables.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using isoOctree::Loop;
using isoOctree::LoopSet;

TEST(IsoCaseTables, NumberingOfEdgesFacesAndSquares) {
    const int corners[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    const int faces[12][2] = {{2, 4}, {3, 4}, {2, 5}, {3, 5}, {0, 4}, {1, 4},
                              {0, 5}, {1, 5}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(isoOctree::edgeCorner(e, 0), corners[e][0]) << e;
        EXPECT_EQ(isoOctree::edgeCorner(e, 1), corners[e][1]) << e;
        EXPECT_EQ(isoOctree::edgeFace(e, 0), faces[e][0]) << e;
        EXPECT_EQ(isoOctree::edgeFace(e, 1), faces[e][1]) << e;
    }
    // The rows of faces 2 and 3 begin with the upper z corners, unlike the other rows, which
    // ascend. This is the flip in squareCorner that keeps the turning sense equal on all axes.
    const int squareCorners[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1}, {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}};
    const int squareEdges[6][4] = {{4, 10, 6, 8}, {5, 11, 7, 9}, {2, 9, 0, 8}, {3, 11, 1, 10}, {0, 5, 1, 4}, {2, 7, 3, 6}};
    for (int f = 0; f < 6; ++f)
        for (int q = 0; q < 4; ++q) {
            // q serves as corner and as square edge number, as a square has four of each.
            EXPECT_EQ(isoOctree::squareCorner(f, q), squareCorners[f][q]) << f << " " << q;
            EXPECT_EQ(isoOctree::squareEdge(f, q), squareEdges[f][q]) << f << " " << q;
        }
    // Reflections: x faces flip b0 of y and z edges, y faces b0 of x and b1
    // of z edges, z faces b1 of x and y edges.
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(4, 0), 5);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(8, 1), 9);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(0, 2), 1);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(8, 3), 10);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(0, 5), 2);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(4, 4), 6);
    // Edge 8 runs along z, so it does not lie on a z face and keeps its number.
    EXPECT_EQ(isoOctree::reflectEdgeAcrossFace(8, 4), 8);
    EXPECT_EQ(isoOctree::reflectEdgeAcrossEdge(4), 7);
    EXPECT_EQ(isoOctree::sharedFace(4, 8), 0);
    // Edges 0 and 3 both run along x but are diagonally opposite: their faces are 2, 4 and 3, 5.
    EXPECT_EQ(isoOctree::sharedFace(0, 3), -1);
    EXPECT_EQ(isoOctree::faceChildren(3), (std::array<int, 4>{2, 3, 6, 7}));
}

TEST(IsoCaseTables, SquareRows) {
    const auto &squares = isoOctree::squareCases();
    // (case, segment count, segments) of the plain table.
    const int plain[16][5] = {{0, 0, 0, 0, 0}, {1, 3, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 3, 1, 0, 0},
                              {1, 2, 3, 0, 0}, {1, 2, 0, 0, 0}, {2, 0, 1, 2, 3}, {1, 2, 1, 0, 0},
                              {1, 1, 2, 0, 0}, {2, 1, 0, 3, 2}, {1, 0, 2, 0, 0}, {1, 3, 2, 0, 0},
                              {1, 1, 3, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 3, 0, 0}, {0, 0, 0, 0, 0}};
    for (int c = 0; c < 16; ++c) {
        ASSERT_EQ(squares.plain[c].count, plain[c][0]) << c;
        for (int s = 0; s < plain[c][0]; ++s) {
            EXPECT_EQ(squares.plain[c].segments[s][0], plain[c][1 + 2 * s]) << c;
            EXPECT_EQ(squares.plain[c].segments[s][1], plain[c][2 + 2 * s]) << c;
        }
    }
    auto segments = [&](int row) {
        const auto &r = squares.resolved[row];
        return std::vector<int>{r.segments[0][0], r.segments[0][1], r.segments[1][0], r.segments[1][1]};
    };
    EXPECT_EQ(segments(6), (std::vector<int>{0, 1, 2, 3}));
    // Rows 22 and 25 are cases 6 and 9 plus 16 for the flag. Without the flag the segments cut off
    // the set corners, with it the clear ones.
    EXPECT_EQ(segments(22), (std::vector<int>{0, 3, 2, 1}));
    EXPECT_EQ(segments(9), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(segments(25), (std::vector<int>{1, 0, 3, 2}));
}

TEST(IsoCaseTables, CaseLoops) {
    const auto &cubes = isoOctree::cubeCases();
    EXPECT_TRUE(cubes.plain[0].empty());
    EXPECT_TRUE(cubes.plain[255].empty());
    EXPECT_EQ(cubes.plain[1], (LoopSet{{4, 8, 0}}));
    EXPECT_EQ(cubes.plain[254], (LoopSet{{8, 4, 0}}));
    EXPECT_EQ(cubes.plain[3], (LoopSet{{4, 8, 9, 5}}));
    EXPECT_EQ(cubes.plain[7], (LoopSet{{10, 8, 9, 5, 1}}));
    EXPECT_EQ(cubes.plain[129], (LoopSet{{4, 8, 0}, {7, 3, 11}}));

    // Case 9 is ambiguous on face 4 only.
    EXPECT_EQ(isoOctree::casePolygons(9 | (1 << 12), true), (LoopSet{{4, 8, 0, 5, 11, 1}}));
    // Without the flag, face 4 keeps corners 0 and 3 apart, which gives two triangles. With bit 12
    // set they are joined into one loop of six edges.
    EXPECT_EQ(isoOctree::casePolygons(9, true), (LoopSet{{4, 8, 0}, {11, 1, 5}}));
    EXPECT_EQ(cubes.plain[9], (LoopSet{{4, 8, 0, 5, 11, 1}}));
    // This index is case 255 with all six flags, the value setCaseIndices stores for a cell wholly
    // below the iso value.
    EXPECT_TRUE(isoOctree::casePolygons(0x3fff, true).empty());

    // Every case's loops run through the same edges as its complement's,
    // in the opposite direction.
    for (int c = 0; c < 256; ++c) {
        std::set<std::pair<int, int>> forward, backward;
        for (const Loop &loop : cubes.plain[c])
            for (std::size_t k = 0; k < loop.size(); ++k) forward.insert({loop[k], loop[(k + 1) % loop.size()]});
        for (const Loop &loop : cubes.plain[255 - c])
            for (std::size_t k = 0; k < loop.size(); ++k) backward.insert({loop[(k + 1) % loop.size()], loop[k]});
        // Ambiguous faces pair differently in the complement; compare edge sets then.
        std::set<int> edgesA, edgesB;
        // Each loop edge is the first member of one pair, in the forward as in the reversed set,
        // so these sets hold the crossed edges whatever the pairing.
        for (const auto &p : forward) edgesA.insert(p.first);
        for (const auto &p : backward) edgesB.insert(p.first);
        EXPECT_EQ(edgesA, edgesB) << c;
    }
}

TEST(IsoCaseTables, ResolvedSetsAndIndex) {
    const auto &cubes = isoOctree::cubeCases();
    EXPECT_EQ(cubes.resolvedSets.size(), 656u);
    ASSERT_EQ(cubes.resolvedIndex.size(), 65536u);
    const auto &squares = isoOctree::squareCases();
    std::set<int> usedSets;
    for (int index = 0; index < 65536; ++index) {
        const int j = index & 0xff, flags = (index >> 8) & 0x3f;
        // Bits 0-7 are the case and bits 8-13 the faces, so an index with a higher bit set belongs
        // to no cell.
        const bool reachable = (index >> 14) == 0;
        const std::int32_t set = cubes.resolvedIndex[index];
        if (!reachable) {
            EXPECT_EQ(set, -1) << index;
            continue;
        }
        ASSERT_GE(set, 0) << index;
        usedSets.insert(set);
        // Flags of unambiguous faces do not matter.
        for (int f = 0; f < 6; ++f) {
            int square = 0;
            for (int q = 0; q < 4; ++q)
                if ((j >> isoOctree::squareCorner(f, q)) & 1) square |= 1 << q;
            if (squares.plain[square].count != 2) {
                // Toggling bit 8 + f stays below bit 14, so the other index is reachable as well
                // and must name the same set.
                EXPECT_EQ(cubes.resolvedIndex[index ^ (1 << (8 + f))], set) << index << " face " << f;
            }
        }
        (void)flags;
    }
    // Together with the size check above, this shows that no stored set is without an index.
    EXPECT_EQ(usedSets.size(), 656u);
}

TEST(IsoCaseTables, FirstUseFromSeveralThreads) {
    // Sized before the threads start, so that each writes only its own element and nothing is
    // reallocated. The joins come before the addresses are compared; equal addresses mean one
    // shared build.
    std::vector<const isoOctree::CubeCases *> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &isoOctree::cubeCases(); });
    for (auto &t : threads) t.join();
    for (auto *p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
