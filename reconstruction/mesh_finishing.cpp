/*
 * Smooths an extracted surface and derives normals, colours, weights and face quality from the
 * cell octree. Lookups start at the finest depth and move to coarser cells only until some cell or
 * sample contributes, so detail wins where it exists. smoothVertices moves the vertices using
 * estimateNormal, and computeVertexInfo uses the same estimate to describe a vertex at a given
 * position. faceQuality then combines three such descriptions with a face normal.
 */
#include "reconstruction/mesh_finishing.hpp"

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

// Each depth halves the edge: a root cube of edge 8 has cells of edge 1 at depth 3.
float edgeAt(const CellOctree &octree, int depth) {
    return octree.codeCube().edge / static_cast<float>(std::uint64_t(1) << depth);
}

/// The corner code of x at `depth` when the corner table knows it at that
/// depth or deeper.
bool cornerAt(const CellOctree &octree, const float x[3], int depth, std::uint64_t &code) {
    code = pointCode(x, depth, true, octree.codeCube());
    const std::int32_t *known = octree.cornerDepths().find(code);
    return known && *known >= depth;
}

// Largest difference along an axis. Weights built on it fall off in cubes, matching the shape of
// the cells.
float chebyshev(const float a[3], const float b[3]) {
    return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

}  // namespace

std::uint8_t colorToByte(float c) {
    // Truncates rather than rounds: 0.5 gives 127.5 and so 127.
    const int v = static_cast<int>(c * 255.0f);
    if (v > 254) return 255;
    if (v < 1) return 0;
    return static_cast<std::uint8_t>(v);
}

// Averages the planes of the surrounding cells, each weighted by its sample count and its
// closeness to x.
bool estimateNormal(const CellOctree &octree, const float x[3], float normal[3], float centroid[3]) {
    float n[3] = {0, 0, 0}, c[3] = {0, 0, 0}, s = 0.0f;
    for (int depth = octree.maxDepth(); depth >= 0 && !(s > 0.0f); --depth) {
        std::uint64_t code;
        if (!cornerAt(octree, x, depth, code)) continue;
        OctreeKey cells[8];
        const int count = octree.cellsAroundCorner(code, depth, cells);
        const float edge = edgeAt(octree, depth);
        for (int i = 0; i < count; ++i) {
            const OctreeNode &node = octree.nodes().at(cells[i]);
            if (node.sparse) continue;
            float centre[3];
            codeToPoint(cells[i].code, depth, 0.5f, octree.codeCube(), centre);
            // Falls from 1 at the cell centre to 0 one edge away. A point exactly on the corner is
            // half an edge from each centre, so t is 0.5 and a cell of 10 samples weighs 5.
            const float t = 1.0f - chebyshev(x, centre) / edge;
            if (!(t > 0.0f)) continue;
            const float w = static_cast<float>(node.end - node.first) * t;
            for (int a = 0; a < 3; ++a) {
                n[a] += -node.normal[a] * w;
                c[a] += node.centroid[a] * w;
            }
            s += w;
        }
    }
    if (!(s > 0.0f)) {
        for (int a = 0; a < 3; ++a) normal[a] = centroid[a] = 0.0f;
        return false;
    }
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int a = 0; a < 3; ++a) {
        centroid[a] = c[a] / s;
        // Opposing normals can cancel out; the result is then a zero normal, still with a valid
        // centroid and a true return.
        normal[a] = length > 0.0f ? n[a] / length : n[a];
    }
    return true;
}

VertexInfo computeVertexInfo(const CellOctree &octree, const std::vector<SurfaceSample> &samples, float voxelSize,
                             const float x[3]) {
    VertexInfo info;
    float centroid[3];
    // The result needs no check, since a failed estimate leaves the normal zero. Colour is
    // searched separately below and may come from another depth.
    estimateNormal(octree, x, info.normal, centroid);
    float color[3] = {0, 0, 0}, s = 0.0f, edge = 0.0f;
    const auto &order = octree.index().order;
    for (int depth = octree.maxDepth(); depth >= 0 && !(s > 0.0f); --depth) {
        std::uint64_t code;
        if (!cornerAt(octree, x, depth, code)) continue;
        edge = edgeAt(octree, depth);
        // With voxel size 0.01, an edge of 0.015 counts as fine because its half is 0.0075, while
        // an edge of 0.04 uses the cell means.
        const bool fine = voxelSize > edge / 2;
        OctreeKey cells[8];
        const int count = octree.cellsAroundCorner(code, depth, cells);
        for (int i = 0; i < count; ++i) {
            const OctreeNode &node = octree.nodes().at(cells[i]);
            if (fine) {
                for (std::uint64_t j = node.first; j < node.end; ++j) {
                    const SurfaceSample &sample = samples[order[j]];
                    const float *sc = sample.color;
                    // Pure black stands for "no colour" and must not darken the average; the cell
                    // branch applies the same rule.
                    if (!(sc[0] * sc[0] + sc[1] * sc[1] + sc[2] * sc[2] > 0.0f)) continue;
                    float t = 1.0f - chebyshev(x, sample.position) / (edge / 2);
                    if (!(t > 0.0f)) continue;
                    // Samples with a smaller `distance` count more: at equal closeness, 1 weighs
                    // twice as much as 2.
                    t = t / sample.distance;
                    for (int a = 0; a < 3; ++a) color[a] += t * sc[a];
                    s += t;
                }
            } else {
                float cellColor[3];
                for (int a = 0; a < 3; ++a) cellColor[a] = static_cast<float>(node.color[a]) / 255.0f;
                if (cellColor[0] == 0.0f && cellColor[1] == 0.0f && cellColor[2] == 0.0f) continue;
                float centre[3];
                codeToPoint(cells[i].code, depth, 0.5f, octree.codeCube(), centre);
                float t = 1.0f - chebyshev(x, centre) / edge;
                if (!(t > 0.0f)) continue;
                t = t * node.weight;
                for (int a = 0; a < 3; ++a) color[a] += t * cellColor[a];
                s += t;
            }
        }
    }
    if (!(s > 0.0f)) return info;
    for (int a = 0; a < 3; ++a) info.color[a] = colorToByte(color[a] / s);
    // `edge` still belongs to the depth that supplied the colour. Weight stays 1 up to an edge of
    // 2.5 voxels, then falls: voxel 0.01 with edge 0.05 gives 0.5.
    info.weight = std::min(1.0f, voxelSize / edge * 2.5f);
    return info;
}

void VertexAdjacency::build(const isoOctree::TriangleMesh &surface) {
    edges.clear();
    for (const auto &t : surface.triangles)
        for (int k = 0; k < 3; ++k) {
            const auto a = static_cast<std::uint64_t>(t[k]), b = static_cast<std::uint64_t>(t[(k + 1) % 3]);
            edges.emplace_back(a, b);
            edges.emplace_back(b, a);
        }
    // Sorting puts the neighbours of a vertex side by side, so one range describes them, and it
    // lets unique() drop edges shared by triangles. Triangle 0, 1, 2 yields neighbours 1, 2, 0, 2,
    // 0, 1 and ranges (0,2), (2,4), (4,6).
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    neighbours.clear();
    ranges.assign(surface.vertices.size(), {0, 0});
    for (const auto &[a, b] : edges) {
        // (0, 0) marks a vertex not met yet. It cannot recur after the first neighbour, because
        // the end is then at least 1.
        if (ranges[a] == std::pair<std::uint64_t, std::uint64_t>(0, 0)) ranges[a].first = neighbours.size();
        neighbours.push_back(b);
        ranges[a].second = neighbours.size();
    }
}

void smoothVertices(const CellOctree &octree, isoOctree::TriangleMesh &surface, VertexAdjacency &adjacency) {
    // Built once for all passes, since smoothing moves vertices but leaves the triangles alone.
    adjacency.build(surface);
    auto &positions = surface.vertices;
    std::vector<std::array<float, 3>> &start = adjacency.start, &next = adjacency.next;
    start.assign(positions.begin(), positions.end());
    next.resize(positions.size());
    for (int pass = 0; pass < 5; ++pass) {
        // The step is 0.5, 0.25, 0.167, 0.125 and 0.1 of the way to the neighbours' mean.
        const float g = 0.5f / static_cast<float>(pass + 1);
        for (std::size_t v = 0; v < positions.size(); ++v) {
            const auto [begin, end] = adjacency.ranges[v];
            const float *x = positions[v].data();
            if (begin == end) {
                // The buffers are swapped after the pass, so an unconnected vertex has to be
                // copied or it would take a stale position.
                next[v] = positions[v];
                continue;
            }
            float m[3] = {0, 0, 0};
            for (std::uint64_t i = begin; i < end; ++i)
                for (int a = 0; a < 3; ++a) m[a] += positions[adjacency.neighbours[i]][a];
            const float count = static_cast<float>(end - begin);
            float y[3];
            for (int a = 0; a < 3; ++a) y[a] = x[a] + g * (m[a] / count - x[a]);
            if (pass < 4) {
                for (int a = 0; a < 3; ++a) y[a] = 0.05f * start[v][a] + 0.95f * y[a];
                float n[3], c[3];
                if (estimateNormal(octree, x, n, c)) {
                    float s = 0.0f, step2 = 0.0f;
                    for (int a = 0; a < 3; ++a) {
                        // Signed distance of the moved point from the plane, which was estimated
                        // at the position before the move.
                        s += n[a] * (y[a] - c[a]);
                        step2 += (y[a] - x[a]) * (y[a] - x[a]);
                    }
                    float k[3];
                    for (int a = 0; a < 3; ++a) k[a] = 0.5f * s * n[a];
                    // Limits k to twice the length of the smoothing step, so a distant plane
                    // cannot throw the vertex far. A vertex that did not move gets no correction.
                    if (k[0] * k[0] + k[1] * k[1] + k[2] * k[2] > 4.0f * step2) {
                        // Length with the components scaled by the largest, so it cannot overflow.
                        const float largest = std::max({std::fabs(k[0]), std::fabs(k[1]), std::fabs(k[2])});
                        float scaled = 0.0f;
                        for (int a = 0; a < 3; ++a) scaled += (k[a] / largest) * (k[a] / largest);
                        const float length = largest * std::sqrt(scaled);
                        const float target = 2.0f * std::sqrt(step2);
                        for (int a = 0; a < 3; ++a) k[a] = k[a] / length * target;
                    }
                    // Together with the 0.5 above, this removes 0.375 of the distance when
                    // unlimited: 0.8 off the plane is reduced by 0.3.
                    for (int a = 0; a < 3; ++a) y[a] -= 0.75f * k[a];
                }
            }
            // Results go to a second buffer so that every vertex in a pass averages the old
            // positions, whatever the order of visits.
            next[v] = {y[0], y[1], y[2]};
        }
        positions.swap(next);
    }
}

float faceQuality(const float n[3], const VertexInfo &a, const VertexInfo &b, const VertexInfo &c) {
    float q = 0.0f;
    for (const VertexInfo *v : {&a, &b, &c}) {
        const float dot = n[0] * v->normal[0] + n[1] * v->normal[1] + n[2] * v->normal[2];
        // For unit normals, one vertex within 60 degrees of the face is enough for full marks; a
        // dot product of 0.25 gives 0.5, and opposing normals give 0.
        q = std::max(q, std::min(2.0f * dot, 1.0f));
    }
    // The weights of all three vertices count, so an uncoloured one pulls the result down: weights
    // 1, 0.5 and 0 average 0.5, which with q = 0.5 gives 0.25.
    return q * (a.weight / 3.0f + b.weight / 3.0f + c.weight / 3.0f);
}

}  // namespace reconstruction
