#ifndef LUMORIX_RECONSTRUCTION_ISO_OCTREE_TEST_SUPPORT_HPP
#define LUMORIX_RECONSTRUCTION_ISO_OCTREE_TEST_SUPPORT_HPP

// Test helpers: a Traverser over an analytic signed distance, and topology
// checks of a triangle mesh.

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "reconstruction/iso_octree/octree.hpp"

namespace isoOctreeTest {

using Sdf = std::function<float(float, float, float)>;

/// Refines a node while the surface may pass within `margin` cell diagonals of
/// it (|value| below margin * diagonal at some corner, or a sign change), up to
/// `maxDepth`; `minDepth` levels are refined everywhere.
class SdfTraverser : public isoOctree::Octree<float>::Traverser {
public:
    SdfTraverser(Sdf sdf, const isoOctree::RootCube &cube, int minDepth = 0, float margin = 1.0f)
        : sdf(std::move(sdf)), cube(cube), minDepth(minDepth), margin(margin) {}

    const isoOctree::RootCube &getRootCube() override { return cube; }
    bool shouldRefine(const isoOctree::NodeAddress &address, const float values[8]) override {
        ++refineCalls;
        if (refineAll || address.depth < minDepth) return true;
        const float diagonal = cube.width / float(1 << address.depth) * std::sqrt(3.0f);
        bool below = false, above = false;
        for (int k = 0; k < 8; ++k) {
            if (std::fabs(values[k]) < margin * diagonal) return true;
            (values[k] < 0 ? below : above) = true;
        }
        return below && above;
    }
    float getValue(const float p[3]) override {
        ++valueCalls;
        positions.insert({p[0], p[1], p[2]});
        return sdf(p[0], p[1], p[2]);
    }

    Sdf sdf;
    isoOctree::RootCube cube;
    int minDepth;
    float margin;
    bool refineAll = false;
    long refineCalls = 0;
    long valueCalls = 0;
    std::set<std::array<float, 3>> positions;
};

struct Topology {
    bool closedManifold = true;  ///< every undirected edge in exactly two triangles
    bool oriented = true;        ///< every directed edge once
    long vertices = 0;           ///< referenced vertices
    long edges = 0;
    long faces = 0;
    long degenerate = 0;  ///< triangles repeating a vertex index
    long euler() const { return vertices - edges + faces; }
};

inline Topology topology(const isoOctree::TriangleMesh &mesh) {
    Topology t;
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    std::set<std::int64_t> used;
    for (const auto &tri : mesh.triangles) {
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) ++t.degenerate;
        for (int k = 0; k < 3; ++k) {
            used.insert(tri[k]);
            ++directed[{tri[k], tri[(k + 1) % 3]}];
        }
    }
    std::map<std::pair<std::int64_t, std::int64_t>, int> undirected;
    for (const auto &[edge, count] : directed) {
        if (count != 1) t.oriented = false;
        ++undirected[{std::min(edge.first, edge.second), std::max(edge.first, edge.second)}];
        undirected[{std::min(edge.first, edge.second), std::max(edge.first, edge.second)}] += count - 1;
    }
    for (const auto &[edge, count] : undirected)
        if (count != 2) t.closedManifold = false;
    t.vertices = static_cast<long>(used.size());
    t.edges = static_cast<long>(undirected.size());
    t.faces = static_cast<long>(mesh.triangles.size());
    return t;
}

}  // namespace isoOctreeTest

#endif
