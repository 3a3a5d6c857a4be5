#ifndef LUMORIX_RECONSTRUCTION_MESH_FINISHING_HPP
#define LUMORIX_RECONSTRUCTION_MESH_FINISHING_HPP

// What turns the extracted iso-surface into the mesh users see: vertex
// relaxation held to the local planes of the cell octree, per-vertex normal,
// weight and colour from the cells around each vertex, and the face quality
// that decides which faces stay. Every question goes through the corner table
// and the up to eight cells around a corner, from the finest depth upwards.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "reconstruction/cell_octree.hpp"

namespace reconstruction {

struct VertexInfo {
    float normal[3] = {0, 0, 0};
    float weight = 0.0f;
    /// Red, green, blue.
    std::uint8_t color[3] = {0, 0, 0};
};

/// The outward normal and centroid of the planes of the non-sparse cells
/// around x, at the finest depth that has any; false (both zero) when none.
bool estimateNormal(const CellOctree &octree, const float x[3], float normal[3], float centroid[3]);

/// Normal, weight (by the cell size the colour came from) and colour of a
/// vertex: from the coloured samples near it where cells are about the voxel
/// size, else from the cells' mean colours; black and weight 0 when nothing
/// near it has a colour.
VertexInfo computeVertexInfo(const CellOctree &octree, const std::vector<SurfaceSample> &samples, float voxelSize,
                             const float x[3]);

/// Per vertex (begin, end) in a flat neighbour list; (0, 0) for a vertex in no
/// triangle. Also the working lists of smoothVertices; all keep their storage
/// from call to call.
struct VertexAdjacency {
    std::vector<std::uint64_t> neighbours;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::array<float, 3>> start, next;
    void build(const isoOctree::TriangleMesh &surface);
};

/// Five passes of neighbour averaging with a falling step, in the first four
/// pulled slightly back to the start and onto the local plane.
void smoothVertices(const CellOctree &octree, isoOctree::TriangleMesh &surface, VertexAdjacency &adjacency);

/// The largest of min(2 n.normal_k, 1) over the three vertices (at least 0),
/// times the mean vertex weight.
float faceQuality(const float faceNormal[3], const VertexInfo &a, const VertexInfo &b, const VertexInfo &c);

/// A colour in [0, 1] as a byte: the integer part of c 255, above 254 is 255, below 1 is 0.
std::uint8_t colorToByte(float c);

}  // namespace reconstruction

#endif
