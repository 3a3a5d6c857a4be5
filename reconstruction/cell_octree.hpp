#ifndef LUMORIX_RECONSTRUCTION_CELL_OCTREE_HPP
#define LUMORIX_RECONSTRUCTION_CELL_OCTREE_HPP

// The sparse, adaptive octree of cells that the dense reconstruction keeps its
// signed-distance samples in, and its answers to the iso-surface extraction.
//
// Cells are addressed by Morton codes on the depth-20 grid of a code cube:
// bit 3b + a of a code is bit b of the grid coordinate on axis a (x, y, z),
// 21 bits per axis, since corner coordinates reach 2^20. A cell is subdivided
// while it holds enough samples and half its edge is at least the voxel size;
// balancing then gives every refined cell all eight children and adds
// same-depth neighbours around every cell. Corner values come from plane
// estimates of the cells around a corner, or from the fused distances; a
// corner that no fusion reached, or only the far side of the band behind a
// surface, has no value, and the extraction places no face at it.
//
// Rebuilt from scratch by every reconstruction; the tables keep their
// storage (cleared, never freed), so a rebuild of a like-sized set allocates
// nothing. One thread (the reconstruction worker's) uses an object.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "reconstruction/iso_octree/flat_map.hpp"
#include "reconstruction/iso_octree/octree.hpp"

namespace reconstruction {

constexpr int kCodeDepth = 20;
/// The weight of a cell before any fusion.
constexpr float kUnfusedWeight = 1e-6f;
/// The corner value that stands for "no value" in the extraction.
constexpr float kNoCornerValue = std::numeric_limits<float>::quiet_NaN();

/// One signed-distance sample: 14 32-bit values.
struct SurfaceSample {
    float position[3];
    /// Into the surface: the point's normal rotated to the world and negated,
    /// or `view` when the cloud has no normals. Not normalised.
    float inward[3];
    /// Unit vector from the camera centre to the point.
    float view[3];
    /// Red, green, blue as byte / 255; 0 without colour.
    float color[3];
    std::int32_t keyFrameId;
    /// Camera centre to point, metres.
    float distance;
};
static_assert(sizeof(SurfaceSample) == 14 * 4, "samples are 14 packed 32-bit values");

struct OctreeKey {
    std::uint64_t code = 0;
    std::int32_t depth = 0;
    bool operator==(const OctreeKey &o) const { return code == o.code && depth == o.depth; }
    template <class H>
    friend H AbslHashValue(H h, const OctreeKey &k) {
        return H::combine(std::move(h), k.code, k.depth);
    }
};

struct OctreeKeyHash {
    std::size_t operator()(const OctreeKey &k) const {
        return isoOctree::KeyHash()(k.code ^ (static_cast<std::uint64_t>(k.depth) * 0x9E3779B97F4A7C15ull));
    }
};

struct OctreeNode {
    /// The cell's samples are order[first .. end) of the Morton index.
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool refined = false;
    /// No more than the minimum cell points and no plane estimate.
    bool sparse = true;
    float value = 1.0f;
    float weight = kUnfusedWeight;
    float normal[3] = {0, 0, 0};
    float centroid[3] = {0, 0, 0};
    std::uint8_t color[3] = {0, 0, 0};
};

struct CodeCube {
    float center[3] = {0.0f, 0.0f, 0.0f};
    float edge = 1.0f;
};

/// Code of the cell (or, with `corner`, the nearest lattice corner) of p at
/// `depth`: clamped into the cube, NaN taken as 1.
std::uint64_t pointCode(const float p[3], int depth, bool corner, const CodeCube &cube);
/// World point of a code at `depth`: fraction 0 the corner, 0.5 the centre.
void codeToPoint(std::uint64_t code, int depth, float fraction, const CodeCube &cube, float out[3]);
/// Grid coordinate (depth 20) of a code on one axis, and the code of three coordinates.
std::uint32_t codeCoordinate(std::uint64_t code, int axis);
std::uint64_t coordinatesToCode(const std::uint32_t coordinates[3]);
OctreeKey parentKey(const OctreeKey &key);
OctreeKey childKey(const OctreeKey &key, int child);

/// Samples sorted by code.
class MortonIndex {
public:
    /// Recomputes the cube from the samples (unchanged when there are none),
    /// their codes and the order.
    void build(const std::vector<SurfaceSample> &samples);
    /// [first, end) in `order` of the samples in a cell.
    std::pair<std::uint64_t, std::uint64_t> range(std::uint64_t code, int depth) const;

    CodeCube cube;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> sortedCodes;
    std::vector<std::uint64_t> codes;
};

class CellOctree : public isoOctree::Octree<float>::Traverser {
public:
    struct Settings {
        float voxelSize = 0.05f;
        std::uint32_t minCellPoints = 10;
        std::uint32_t subdivisionPoints = 50;
        /// Fused distances are clamped to this many cell edges.
        float truncationScale = 1.3f;
    };

    explicit CellOctree(const Settings &settings) : settings(settings) {}

    /// Builds the index and the cells over `samples` (kept by reference until
    /// the next build).
    void build(const std::vector<SurfaceSample> &samples);

    /// The deepest cell containing p (null when none) and its depth.
    OctreeNode *leaf(const float p[3], int &depth);
    /// Codes of the present cells of `depth` around a corner code, in the
    /// order j = 0..7 (bit a of j set: the cell above the corner on axis a).
    int cellsAroundCorner(std::uint64_t cornerCode, int depth, OctreeKey out[8]) const;
    /// The value the extraction sees at a corner: the mean plane distance of
    /// the plane-estimated cells around it when there are two or more;
    /// otherwise, from the cells' fused values (see unfusedCornerValue),
    /// kNoCornerValue when no cell around the corner was fused or every fused
    /// one lies at least half the truncation distance behind a surface (only
    /// the far side of the band reached the corner). When the value is
    /// positive only through the votes of unfused cells and the corner lies
    /// behind the fused cells' samples (their mean position and summed inward
    /// directions), the unfused cells are left out: behind an observed surface
    /// they are not free space.
    float cornerValue(std::uint64_t cornerCode, int depth) const;

    const isoOctree::RootCube &getRootCube() override { return rootCube; }
    bool shouldRefine(const isoOctree::NodeAddress &address, const float values[8]) override;
    float getValue(const float position[3]) override;

    using NodeTable = isoOctree::FlatMap<OctreeKey, OctreeNode, OctreeKeyHash>;
    /// Corner code -> the deepest depth of a cell that has the corner.
    using CornerTable = isoOctree::FlatMap<std::uint64_t, std::int32_t, isoOctree::KeyHash>;
    const NodeTable &nodes() const { return nodes_; }
    const CornerTable &cornerDepths() const { return cornerDepths_; }
    const MortonIndex &index() const { return index_; }
    const CodeCube &codeCube() const { return codeCube_; }
    int maxDepth() const { return rootCube.maxDepth; }

private:
    void addNode(const OctreeKey &key, bool recursive);
    void computeNodeStats(const OctreeKey &key, OctreeNode &node);
    bool needsSubdivision(const OctreeKey &key, const OctreeNode &node) const;
    void balance();

    Settings settings;
    const std::vector<SurfaceSample> *samples = nullptr;
    isoOctree::RootCube rootCube;
    CodeCube codeCube_;
    MortonIndex index_;
    NodeTable nodes_;
    CornerTable cornerDepths_;
    std::vector<OctreeKey> keys;
};

/// Value of a corner without two plane estimates around it: the sum of the
/// cells' fused values divided by the sum of their weights. Known issue: this
/// is not a weighted mean (the values are means already), so cells that no
/// sample reached (value e / 2, weight 1e-6) vote in the sign like fused ones;
/// cornerValue keeps that vote only where it stands for free space.
float unfusedCornerValue(float valueSum, float weightSum);

}  // namespace reconstruction

#endif
