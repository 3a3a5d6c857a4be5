/*
 * Derives the loop tables from the corner, edge and face numbering instead of listing them. Square
 * rows are built first; the rows of a cube case's six faces then give directed pairs of cube
 * edges, and linking these pairs gives the loops. Readers of the tables go through one guarded
 * build, so it does not matter which accessor is called first. The numbering helpers run during
 * that build and must therefore never read the tables themselves.
 */
#include "reconstruction/iso_octree/case_tables.hpp"

#include <mutex>

namespace isoOctree {
namespace {

// Square edge s joins these square corners (first, second): a loop around the square.
constexpr int kSquareEdgeCorners[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};

// Accepts the corners in either order, because the walk around a square meets some edges from
// their upper corner, such as 3 to 2. Returns -1 for corners that no edge joins, such as 0 and 3.
int cubeEdgeOfCorners(int a, int b) {
    for (int e = 0; e < 12; ++e) {
        const int c0 = edgeCorner(e, 0), c1 = edgeCorner(e, 1);
        if ((c0 == a && c1 == b) || (c0 == b && c1 == a)) return e;
    }
    return -1;
}

void buildSquareCases(SquareCases &t) {
    for (int c = 0; c < 16; ++c) {
        SquareRow row;
        int starts[2] = {0, 0}, ends[2] = {0, 0};
        int startCount = 0, endCount = 0;
        for (int s = 0; s < 4; ++s) {
            const bool first = (c >> kSquareEdgeCorners[s][0]) & 1;
            const bool second = (c >> kSquareEdgeCorners[s][1]) & 1;
            // Around the closed square, clear-to-set and set-to-clear changes alternate, so there
            // are as many starts as ends and at most two of each. Case 6 has corners 1 and 2 set:
            // starts 0 and 2, ends 1 and 3, hence segments 0-1 and 2-3.
            if (!first && second) starts[startCount++] = s;
        }
        for (int s = 0; s < 4; ++s) {
            const bool first = (c >> kSquareEdgeCorners[s][0]) & 1;
            const bool second = (c >> kSquareEdgeCorners[s][1]) & 1;
            if (first && !second) ends[endCount++] = s;
        }
        row.count = startCount;
        for (int k = 0; k < startCount; ++k) {
            row.segments[k][0] = starts[k];
            row.segments[k][1] = ends[k];
        }
        t.plain[c] = row;
    }
    for (int c = 0; c < 16; ++c) {
        t.resolved[c] = t.plain[c];
        t.resolved[c + 16] = t.plain[c];
        const SquareRow &row = t.plain[c];
        if (row.count != 2) continue;
        const int s0 = row.segments[0][0], e0 = row.segments[0][1];
        const int s1 = row.segments[1][0], e1 = row.segments[1][1];
        // The square corner that the first segment cuts off.
        int shared = -1;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                if (kSquareEdgeCorners[s0][a] == kSquareEdgeCorners[e0][b]) shared = kSquareEdgeCorners[s0][a];
        SquareRow swapped;
        swapped.count = 2;
        swapped.segments[0][0] = s0;
        swapped.segments[0][1] = e1;
        swapped.segments[1][0] = s1;
        swapped.segments[1][1] = e0;
        // With the flag the set corners are joined, so its row must cut off clear corners. In case
        // 6 the plain segment 0-1 cuts off set corner 1, so the swapped row 0-3, 2-1 goes to 22.
        // In case 9 corner 1 is clear, so the swapped row goes to 9.
        if ((c >> shared) & 1)
            t.resolved[c + 16] = swapped;
        else
            t.resolved[c] = swapped;
    }
}

int squareCaseOf(int cubeCase, int face) {
    int square = 0;
    for (int q = 0; q < 4; ++q)
        if ((cubeCase >> squareCorner(face, q)) & 1) square |= 1 << q;
    return square;
}

bool faceAmbiguous(const SquareCases &squares, int cubeCase, int face) {
    return squares.plain[squareCaseOf(cubeCase, face)].count == 2;
}

// The directed edge pairs of a cube case, faces 0..5 in order. `flags` selects
// the resolved rows (bit f: flag of face f); negative: plain rows.
void casePairs(const SquareCases &squares, int cubeCase, int flags, std::vector<std::array<int, 2>> &pairs) {
    pairs.clear();
    for (int f = 0; f < 6; ++f) {
        const int square = squareCaseOf(cubeCase, f);
        const SquareRow &row =
            flags < 0 ? squares.plain[square] : squares.resolved[square | (((flags >> f) & 1) << 4)];
        for (int k = 0; k < row.count; ++k) {
            const int start = squareEdge(f, row.segments[k][0]);
            const int end = squareEdge(f, row.segments[k][1]);
            // Opposite faces number their squares alike and so look mirrored from outside. Turning
            // the pairs of the lower faces round makes the end of one pair the start of another:
            // case 1 gives 4-8, 8-0 and 0-4.
            if (f & 1)
                pairs.push_back({start, end});
            else
                pairs.push_back({end, start});
        }
    }
}

struct Tables {
    SquareCases squares;
    CubeCases cubes;
};

Tables *buildTables() {
    auto *t = new Tables();
    buildSquareCases(t->squares);
    std::vector<std::array<int, 2>> pairs;
    for (int j = 0; j < 256; ++j) {
        casePairs(t->squares, j, -1, pairs);
        edgePairsToLoops(pairs, t->cubes.plain[j]);
    }
    // Covers 16 bits to match the mask in casePolygons; entries with bit 14 or 15 set stay -1.
    t->cubes.resolvedIndex.assign(1 << 16, -1);
    for (int j = 0; j < 256; ++j) {
        int ambiguous[6], other[6];
        int na = 0, nb = 0;
        for (int f = 0; f < 6; ++f) {
            if (faceAmbiguous(t->squares, j, f))
                ambiguous[na++] = f;
            else
                other[nb++] = f;
        }
        for (int m = 0; m < (1 << na); ++m) {
            int mask = 0;
            for (int k = 0; k < na; ++k)
                if ((m >> k) & 1) mask |= 1 << ambiguous[k];
            casePairs(t->squares, j, mask, pairs);
            LoopSet loops;
            edgePairsToLoops(pairs, loops);
            const auto n = static_cast<std::int32_t>(t->cubes.resolvedSets.size());
            t->cubes.resolvedSets.push_back(std::move(loops));
            // Flags of unambiguous faces select equal rows, so all their settings share set n.
            // Case 9 has one ambiguous face: two sets, each entered under 32 indices.
            for (int b = 0; b < (1 << nb); ++b) {
                int otherMask = 0;
                for (int k = 0; k < nb; ++k)
                    if ((b >> k) & 1) otherMask |= 1 << other[k];
                t->cubes.resolvedIndex[((mask | otherMask) << 8) | j] = n;
            }
        }
    }
    return t;
}

const Tables &tables() {
    static std::once_flag once;
    static Tables *built = nullptr;  // lives for the whole process
    std::call_once(once, [] { built = buildTables(); });
    return *built;
}

}  // namespace

const SquareCases &squareCases() { return tables().squares; }
const CubeCases &cubeCases() { return tables().cubes; }

const LoopSet &casePolygons(int caseIndex, bool useFaceFlags) {
    const CubeCases &cubes = cubeCases();
    if (!useFaceFlags) return cubes.plain[caseIndex & 0xff];
    const std::int32_t set = cubes.resolvedIndex[caseIndex & 0xffff];
    return set < 0 ? cubes.plain[caseIndex & 0xff] : cubes.resolvedSets[set];
}

int sharedFace(int edge0, int edge1) {
    const int a = edgeFace(edge0, 0), b = edgeFace(edge0, 1);
    const int c = edgeFace(edge1, 0), d = edgeFace(edge1, 1);
    // Two different edges share at most one face; equal edges give their first one.
    if (a == c || a == d) return a;
    if (b == c || b == d) return b;
    return -1;
}

int reflectEdgeAcrossFace(int edge, int face) {
    const int axis = face >> 1;
    if (edgeAxis(edge) == axis) return edge;
    return axis == edgeOtherAxisLow(edge) ? edge ^ 1 : edge ^ 2;
}

std::array<int, 4> faceChildren(int face) {
    const int s = face & 1;
    switch (face >> 1) {
    case 0: return {s, s | 2, s | 4, s | 6};
    case 1: return {2 * s, 2 * s + 1, 2 * s + 4, 2 * s + 5};
    default: return {4 * s, 4 * s + 1, 4 * s + 2, 4 * s + 3};
    }
}

int squareCorner(int face, int q) {
    const int side = face & 1;
    switch (face >> 1) {
    case 0: return side | ((q & 1) << 1) | (((q >> 1) & 1) << 2);
    // The z bit is flipped because x and z turn the other way about y than y and z do about x, or
    // x and y about z. casePairs relies on this when it reverses pairs by side alone.
    case 1: return (q & 1) | (side << 1) | ((1 - ((q >> 1) & 1)) << 2);
    default: return (q & 1) | (((q >> 1) & 1) << 1) | (side << 2);
    }
}

int squareEdge(int face, int s) {
    return cubeEdgeOfCorners(squareCorner(face, kSquareEdgeCorners[s][0]), squareCorner(face, kSquareEdgeCorners[s][1]));
}

// A crossed cube edge lies on two faces and so occurs in two pairs, which fixes the chain. For
// 4-8, 8-0, 0-4 the loop starts with 4, takes 8 and 0, and stops with current back at 4, which is
// not pushed again.
void edgePairsToLoops(std::vector<std::array<int, 2>> &pairs, LoopSet &loops) {
    loops.clear();
    while (!pairs.empty()) {
        const int p = pairs[0][0];
        int current = pairs[0][1];
        pairs[0] = pairs.back();
        pairs.pop_back();
        Loop loop{p};
        bool matched = true;
        while (matched) {
            matched = false;
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (pairs[i][0] != current && pairs[i][1] != current) continue;
                loop.push_back(current);
                current = pairs[i][0] == current ? pairs[i][1] : pairs[i][0];
                pairs[i] = pairs.back();
                pairs.pop_back();
                matched = true;
                break;
            }
        }
        loops.push_back(std::move(loop));
    }
}

}  // namespace isoOctree
