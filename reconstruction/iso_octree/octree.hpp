#ifndef LUMORIX_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP
#define LUMORIX_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP

// Adaptive octree over a cube of world space in which a scalar function (a
// truncated signed distance) is sampled at node corners, and the extraction of
// its zero level set as a closed, crack-free triangle mesh.
//
// The octree learns everything about the world through one callback interface,
// Octree::Traverser: the root cube, whether a node is subdivided, and the
// function value at a corner. A corner may have no value (NaN, e.g. nothing
// was observed there): it counts as above the level, no vertex is placed on an
// edge that has it, and the polygons that would need such a vertex are left
// out, so the mesh stays open there. With a value at every corner the mesh is
// closed. A tree serves one extraction at a time on the calling thread;
// extractMesh builds, extracts and destroys one, while an Octree kept by the
// caller and reused through extract keeps its nodes, tables and working lists
// (cleared, never freed), so that a repeated extraction allocates nothing once
// they have grown to the surface's size.
//
// Keys: a corner has one 63-bit key (21 bits per axis, interleaved) on the
// lattice of the finest depth, and an edge segment one 128-bit key, so that
// depths up to 20 keep every corner and segment distinct.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/iso_octree/flat_map.hpp"

namespace isoOctree {

/// The largest depth at which keys stay exact.
constexpr int kMaxDepth = 20;

struct RootCube {
    /// World coordinates of the cube's centre.
    float center[3] = {0.0f, 0.0f, 0.0f};
    /// Edge length in world units.
    float width = 1.0f;
    /// Depth of the finest nodes (root = 0), 0..20.
    std::int32_t maxDepth = 0;
};

/// A node's place: it covers [offset, offset + 1] * 2^-depth of the unit cube per axis.
struct NodeIndex {
    std::int32_t depth = 0;
    std::int32_t offset[3] = {0, 0, 0};

    NodeIndex child(int c) const {
        NodeIndex i;
        i.depth = depth + 1;
        for (int a = 0; a < 3; ++a) i.offset[a] = 2 * offset[a] + ((c >> a) & 1);
        return i;
    }
};

/// What the Traverser is told about a node.
struct NodeAddress {
    std::int64_t offset[3] = {0, 0, 0};
    std::int32_t depth = 0;
};

/// Output of extractMesh: triangles index `vertices`, world coordinates.
struct TriangleMesh {
    std::vector<std::array<std::int64_t, 3>> triangles;
    std::vector<std::array<float, 3>> vertices;
};

/// One node: children come in arrays of eight, created together from the
/// tree's node pool, which owns them.
struct OctNode {
    OctNode *parent = nullptr;
    /// The eight children; null for a leaf.
    OctNode *children = nullptr;
    /// Bits 0-7: corners below the iso value; bits 8-13: face flags (leaves).
    std::int32_t caseIndex = 0;

    bool isLeaf() const { return !children; }
    int childIndex() const { return static_cast<int>(this - parent->children); }
};

/// Polygons of vertex indices, stored one after another in one list.
class PolygonList {
public:
    PolygonList() = default;
    /// The given polygons, in order.
    explicit PolygonList(const std::vector<std::vector<std::int32_t>> &polygons);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    /// Forgets every polygon; the storage stays.
    void clear() {
        indices_.clear();
        ends_.clear();
    }
    /// Appends an index to the polygon under construction; close() ends the
    /// polygon, drop() discards it.
    void add(std::int32_t index) { indices_.push_back(index); }
    void close() { ends_.push_back(indices_.size()); }
    void drop() { indices_.resize(ends_.empty() ? 0 : ends_.back()); }
    /// Polygon i's indices: [first(i), last(i)).
    const std::int32_t *first(std::size_t i) const { return indices_.data() + (i == 0 ? 0 : ends_[i - 1]); }
    const std::int32_t *last(std::size_t i) const { return indices_.data() + ends_[i]; }
    std::int32_t *first(std::size_t i) { return indices_.data() + (i == 0 ? 0 : ends_[i - 1]); }
    std::int32_t *last(std::size_t i) { return indices_.data() + ends_[i]; }
    /// A copy of polygon i.
    std::vector<std::int32_t> polygon(std::size_t i) const { return {first(i), last(i)}; }

private:
    std::vector<std::int32_t> indices_;
    std::vector<std::size_t> ends_;
};

/// Edge segment key: axis, the two perpendicular lattice coordinates and the
/// segment number along the axis (which tells depths apart).
struct EdgeKey {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const EdgeKey &o) const { return low == o.low && high == o.high; }
    bool operator!=(const EdgeKey &o) const { return !(*this == o); }
    /// A key-like number for messages.
    long long printable() const { return static_cast<long long>(low ^ (high << 44)); }
};

struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey &k) const {
        return KeyHash()(k.low ^ (k.high * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull));
    }
};

/// Edge key -> vertex index.
using RootTable = FlatMap<EdgeKey, std::int32_t, EdgeKeyHash>;

/// The place of one iso-vertex: an edge of the finest node that has it.
struct EdgeRoot {
    const OctNode *node = nullptr;
    int edgeIndex = 0;
    EdgeKey key;
    NodeIndex index;
};

/// Splits polygons into triangles of minimal total size (sum of twice the
/// triangle areas): exhaustive for four points, dynamic programming over
/// chains for five or more (iterative, bottom-up; ties keep the first split).
/// Its working lists keep their storage from call to call.
class PolygonTriangulator {
public:
    /// Appends the triangles (positions 0..n-1 in the polygon) of one polygon;
    /// n - 2 of them for n >= 3, none below.
    void triangulate(const std::vector<std::array<float, 3>> &points, std::vector<std::array<int, 3>> &triangles);
    /// Replaces mesh.triangles by the triangles of every polygon, in polygon order.
    void triangulateAll(const std::vector<std::array<float, 3>> &vertices, const PolygonList &polygons,
                        TriangleMesh &mesh);

private:
    std::vector<float> area;
    std::vector<std::int32_t> split;
    std::vector<std::array<int, 2>> stack;
    std::vector<std::array<float, 3>> polygonPoints;
    std::vector<std::array<int, 3>> polygonTriangles;
};

/// Triangle size |(p - r) x (q - r)| in single precision.
float triangleSize(const std::array<float, 3> &p, const std::array<float, 3> &q, const std::array<float, 3> &r);

/// Replaces mesh.triangles by the triangles of every polygon, in polygon order.
void polygonsToTriangles(const std::vector<std::array<float, 3>> &vertices, const PolygonList &polygons,
                         TriangleMesh &mesh);

template <class Real>
class Octree {
public:
    class Traverser {
    public:
        virtual ~Traverser() = default;
        /// The cube and the finest depth; valid and unchanged for the whole extraction.
        virtual const RootCube &getRootCube() = 0;
        /// Called once per node above the finest depth, with its corner values
        /// (corner order 0..7); true subdivides it.
        virtual bool shouldRefine(const NodeAddress &address, const Real values[8]) = 0;
        /// The function at a world position, NaN where it has no value; called
        /// once per distinct corner.
        virtual Real getValue(const float position[3]) = 0;
    };

    /// Builds a tree over the traverser, extracts its zero level set and
    /// writes it, triangulated and in world coordinates, into `mesh`.
    static void extractMesh(Traverser &traverser, TriangleMesh &mesh);

    explicit Octree(int maxDepth = 0);
    Octree(const Octree &) = delete;
    Octree &operator=(const Octree &) = delete;

    /// extractMesh in this tree: starts over (reset to the traverser's depth),
    /// then builds and extracts, reusing the storage of earlier calls.
    void extract(Traverser &traverser, TriangleMesh &mesh);
    /// Back to a lone root at depth `maxDepth` with empty tables; the nodes and
    /// tables keep their storage. A depth outside 0..20 is fatal.
    void reset(int maxDepth);

    /// Builds the subtree under `node` (depth first, child 0 first).
    void refine(OctNode &node, const NodeIndex &index, Traverser &traverser);
    /// Appends the vertices (unit cube) and polygons of the level set `iso`.
    /// When polygons are left out at corners without a value, the vertices
    /// that no appended polygon uses are dropped.
    void extractPolygons(Real iso, std::vector<std::array<float, 3>> &vertices, PolygonList &polygons,
                         bool useFaceFlags);
    /// Writes the case index of every node.
    void setCaseIndices(Real iso, bool useFaceFlags);

    OctNode &root() { return root_; }
    const FlatMap<std::uint64_t, Real, KeyHash> &cornerValues() const { return cornerValues_; }

    /// Key of corner k of a node.
    std::uint64_t cornerKey(const NodeIndex &index, int corner) const;
    /// Key of edge e of a node.
    EdgeKey edgeKey(const NodeIndex &index, int edge) const;

    /// Same-depth neighbour across face (dir, side), or the coarser leaf
    /// there, or null at the boundary of the root cube.
    static OctNode *faceNeighbor(const OctNode *node, int dir, int side);
    /// Same-depth neighbour diagonally across edge e, or the coarser node
    /// there, or null.
    static OctNode *edgeNeighbor(const OctNode *node, int edge);

    /// Depth-first leaf traversal.
    const OctNode *firstLeaf(NodeIndex &index) const;
    static const OctNode *nextLeaf(const OctNode *leaf, NodeIndex &index);

private:
    /// Gives `node` eight leaves from the pool.
    void addChildren(OctNode &node);
    bool findRoot(const OctNode *node, NodeIndex index, int edge, EdgeRoot &root) const;
    bool findRootPartner(const EdgeRoot &root, EdgeRoot &partner) const;
    std::array<float, 3> computeVertex(const EdgeRoot &root, Real iso) const;
    /// Whether both corners of the root's edge have a value (are not NaN).
    bool rootHasValues(const EdgeRoot &root) const;
    void addLeafVertices(const OctNode *leaf, const NodeIndex &index, Real iso,
                         std::vector<std::array<float, 3>> &vertices);
    void leafPolygons(const OctNode *leaf, const NodeIndex &index, PolygonList &polygons);
    /// Joins the directed segments of edge keys into polygons of vertex
    /// indices; consumes `segments_`. Chains that do not close give a polygon
    /// of their keys without the last end.
    void segmentsToPolygons(PolygonList &polygons);
    void collectFaceSegments(const OctNode *node, const NodeIndex &index, int face, bool reverse,
                             std::vector<std::array<EdgeRoot, 2>> &pairs);
    Real cornerValue(const NodeIndex &index, int corner) const;

    int maxDepth_;
    bool useFaceFlags_ = true;
    /// Some crossing edge of the current extraction had a corner without a value.
    bool valuelessRoots_ = false;
    OctNode root_;
    /// The node pool: blocks of eight nodes in chunks that never move;
    /// `usedBlocks_` of them are in the tree.
    std::vector<std::unique_ptr<OctNode[]>> chunks_;
    std::size_t usedBlocks_ = 0;
    FlatMap<std::uint64_t, Real, KeyHash> cornerValues_;
    RootTable roots_;
    // Working lists of one coarse leaf.
    std::vector<std::array<EdgeRoot, 2>> facePairs_;
    std::vector<std::array<EdgeKey, 2>> segments_;
    FlatMap<EdgeKey, std::pair<EdgeRoot, int>, EdgeKeyHash> balance_;
    std::vector<EdgeKey> front_, back_;
    // Working lists of the whole extraction.
    std::vector<OctNode *> nodeStack_;
    std::vector<std::int32_t> renumber_;
    std::vector<std::array<float, 3>> unitVertices_;
    PolygonList polygons_;
    PolygonTriangulator triangulator_;
};

extern template class Octree<float>;

}  // namespace isoOctree

#endif
