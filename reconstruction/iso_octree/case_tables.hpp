#ifndef LUMORIX_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP
#define LUMORIX_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP

// Corner, edge and face numbering of an octree cell and the tables that turn
// the signs of its eight corner values into closed loops of cube edges.
//
// Corners: k = x | (y << 1) | (z << 2). Edges: e = 4 * axis + (b0 | (b1 << 1)),
// b0 and b1 the edge's position (0 lower, 1 upper) on the lower- and the
// higher-numbered other axis. Faces: f = 2 * axis + side.
//
// A case yields loops (polygons of any length), not triangles. A second set of
// tables resolves every ambiguous face by a per-face flag (bits 8-13 of a case
// index: the face's mean value is below the iso value) so that the two cells
// sharing a face draw the same curve on it.
//
// The tables are built once per process, on first use (thread-safe), and are
// read-only afterwards.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

using Loop = std::vector<int>;
using LoopSet = std::vector<Loop>;

/// One row of a square (face) case: up to two segments, each a start and an
/// end square edge.
struct SquareRow {
    int count = 0;
    int segments[2][2] = {{0, 0}, {0, 0}};
};

struct SquareCases {
    /// Indexed by the square case (bit q set when square corner q is below).
    std::array<SquareRow, 16> plain;
    /// Indexed by square case | (face flag << 4).
    std::array<SquareRow, 32> resolved;
};

struct CubeCases {
    /// Loops of each cube case (bits 0-7 of a case index).
    std::array<LoopSet, 256> plain;
    /// Face-resolved loop sets: one per cube case and per choice of flags of
    /// that case's ambiguous faces (656 in all), in case order.
    std::vector<LoopSet> resolvedSets;
    /// Set number of every case index (face flags in bits 8-13), -1 where no
    /// case and flag mask produce the entry.
    std::vector<std::int32_t> resolvedIndex;
};

/// The tables, built on first call.
const SquareCases &squareCases();
const CubeCases &cubeCases();

/// The loops of a case index: the resolved set when face flags are in use,
/// else the plain row of bits 0-7.
const LoopSet &casePolygons(int caseIndex, bool useFaceFlags);

/// Numbering helpers.
inline int edgeAxis(int edge) { return edge >> 2; }
/// The two other axes p < q of an edge.
inline int edgeOtherAxisLow(int edge) { return edgeAxis(edge) == 0 ? 1 : 0; }
inline int edgeOtherAxisHigh(int edge) { return edgeAxis(edge) == 2 ? 1 : 2; }
inline int edgeBit0(int edge) { return edge & 1; }
inline int edgeBit1(int edge) { return (edge >> 1) & 1; }
/// First (lower) and second (upper) corner of an edge.
inline int edgeCorner(int edge, int which) {
    const int corner = (edgeBit0(edge) << edgeOtherAxisLow(edge)) | (edgeBit1(edge) << edgeOtherAxisHigh(edge));
    return which == 0 ? corner : corner | (1 << edgeAxis(edge));
}
/// First and second face of an edge.
inline int edgeFace(int edge, int which) {
    return which == 0 ? 2 * edgeOtherAxisLow(edge) + edgeBit0(edge) : 2 * edgeOtherAxisHigh(edge) + edgeBit1(edge);
}
/// The face shared by two edges, -1 when none.
int sharedFace(int edge0, int edge1);
/// The same geometric edge seen from the same-depth neighbour across face f.
int reflectEdgeAcrossFace(int edge, int face);
/// The same geometric edge seen from the diagonally opposite neighbour.
inline int reflectEdgeAcrossEdge(int edge) { return edge ^ 3; }
/// The four children of a node that touch face f, in visiting order.
std::array<int, 4> faceChildren(int face);
/// Square corner q of face f as a cube corner.
int squareCorner(int face, int q);
/// Square edge s of face f as a cube edge.
int squareEdge(int face, int s);

/// Builds loops from directed pairs of edges; consumes `pairs`.
void edgePairsToLoops(std::vector<std::array<int, 2>> &pairs, LoopSet &loops);

}  // namespace isoOctree

#endif
