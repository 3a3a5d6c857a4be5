/*
 * Sorts surface samples along a Morton curve, grows a sparse octree over them and computes the
 * corner values that the iso-surface extraction asks for. CellOctree::build first lets MortonIndex
 * fix the cube and the sample order, since every cell code and sample range depends on both, then
 * adds cells from the root down and balances them. Adding a cell also records its eight corners
 * with the deepest depth that touches them. getValue goes from a position to such a corner, then
 * to the cells of that depth around it. The cells hold index ranges, not samples, so the input
 * vector has to outlive their use.
 */
#include "reconstruction/cell_octree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "reconstruction/iso_octree/morton.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace {

// Keeps every third bit, starting at bit 0, and closes the gaps step by step until 21 adjacent
// bits remain. For example 0b1001 has bits 0 and 3 set: or-ing with itself shifted by 2 gives
// 0b1011, and the mask leaves 0b11.
std::uint64_t compact(std::uint64_t v) {
    v &= 0x1249249249249249ull;
    v = (v | (v >> 2)) & 0x10c30c30c30c30c3ull;
    v = (v | (v >> 4)) & 0x100f00f00f00f00full;
    v = (v | (v >> 8)) & 0x1f0000ff0000ffull;
    v = (v | (v >> 16)) & 0x1f00000000ffffull;
    v = (v | (v >> 32)) & 0x1fffff;
    return v;
}

// Truncates instead of rounding, so 0.5 gives 127. The limits are tested on the int before the
// narrowing, which would otherwise wrap values outside 0 to 255.
std::uint8_t colorByte(float c) {
    const int v = static_cast<int>(c * 255.0f);
    if (v > 254) return 255;
    if (v < 1) return 0;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// Shifting by the axis moves that axis' bits to positions 0, 3, 6 and so on, the ones compact
// keeps.
std::uint32_t codeCoordinate(std::uint64_t code, int axis) { return static_cast<std::uint32_t>(compact(code >> axis)); }

std::uint64_t coordinatesToCode(const std::uint32_t coordinates[3]) {
    using isoOctree::spreadBits;
    return spreadBits(coordinates[0]) | (spreadBits(coordinates[1]) << 1) | (spreadBits(coordinates[2]) << 2);
}

std::uint64_t pointCode(const float p[3], int depth, bool corner, const CodeCube &cube) {
    std::uint32_t coordinates[3];
    const double cells = static_cast<double>(std::uint64_t(1) << depth);
    for (int a = 0; a < 3; ++a) {
        // Position inside the cube as a fraction of its edge, measured from the lower corner.
        float n = (p[a] - (cube.center[a] - cube.edge / 2)) / cube.edge;
        // Has to come before the clamp: std::min and std::max in this argument order would pass a
        // NaN through, and converting it to an integer is undefined.
        if (std::isnan(n)) n = 1.0f;
        n = std::max(std::min(n, 1.0f), 0.0f);
        // Cells take the floor, corners the nearest lattice point. At depth 4 a fraction of 0.5375
        // is 8.6 cells, which gives cell 8 but corner 9.
        auto t = static_cast<std::uint64_t>(cells * static_cast<double>(n) + (corner ? 0.5 : 0.0));
        // A fraction of 1 would give index 2^depth, one past the last cell. Corners keep it,
        // because the lattice has one more point than cells on each axis.
        if (!corner) t = std::min<std::uint64_t>(t, (std::uint64_t(1) << depth) - 1);
        // Scales to depth-20 units, so codes of all depths share one grid and a cell has the code
        // of its lower corner.
        coordinates[a] = static_cast<std::uint32_t>(t << (kCodeDepth - depth));
    }
    return coordinatesToCode(coordinates);
}

void codeToPoint(std::uint64_t code, int depth, float fraction, const CodeCube &cube, float out[3]) {
    const double cells = static_cast<double>(std::uint64_t(1) << depth);
    for (int a = 0; a < 3; ++a) {
        // The shift turns depth-20 units back into whole cells of this depth. At depth 1, offset 1
        // with fraction 0.5 lands at 0.75 of the edge.
        const double offset = static_cast<double>(codeCoordinate(code, a) >> (kCodeDepth - depth));
        out[a] = static_cast<float>((offset + fraction) / cells * cube.edge + (cube.center[a] - cube.edge / 2));
    }
}

// Clears the three bits that chose this child along with all lower ones. The depth must be above
// 0, as the root has no parent.
OctreeKey parentKey(const OctreeKey &key) {
    const int bits = 3 * (kCodeDepth - key.depth + 1);
    return OctreeKey{key.code & ~((std::uint64_t(1) << bits) - 1), key.depth - 1};
}

// Writes the child number into the three bits just below the parent's prefix, x in the lowest. A
// parent at depth 6 has 42 free bits, so the child goes to bits 39 to 41. The depth must be below
// kCodeDepth, or the shift would be negative.
OctreeKey childKey(const OctreeKey &key, int child) {
    const int bits = 3 * (kCodeDepth - key.depth);
    const std::uint64_t base = key.code & ~((std::uint64_t(1) << bits) - 1);
    return OctreeKey{base | (static_cast<std::uint64_t>(child) << (bits - 3)), key.depth + 1};
}

void MortonIndex::build(const std::vector<SurfaceSample> &samples) {
    if (!samples.empty()) {
        float lo[3], hi[3];
        for (int a = 0; a < 3; ++a) lo[a] = hi[a] = samples[0].position[a];
        for (const SurfaceSample &s : samples)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], s.position[a]);
                hi[a] = std::max(hi[a], s.position[a]);
            }
        float extent = 0.0f;
        for (int a = 0; a < 3; ++a) {
            cube.center[a] = (lo[a] + hi[a]) / 2;
            extent = std::max(extent, hi[a] - lo[a]);
        }
        // Keeps the edge above zero when all samples coincide, because pointCode divides by it.
        cube.edge = extent + 1e-6f;
    }
    codes.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) codes[i] = pointCode(samples[i].position, kCodeDepth, false, cube);
    order.resize(samples.size());
    std::iota(order.begin(), order.end(), std::uint64_t(0));
    // Sorts indices and leaves the samples where they are: codes stays in sample order, while
    // sortedCodes follows order. Samples with equal codes may come in any order.
    std::sort(order.begin(), order.end(), [this](std::uint64_t a, std::uint64_t b) { return codes[a] < codes[b]; });
    sortedCodes.resize(samples.size());
    for (std::size_t i = 0; i < order.size(); ++i) sortedCodes[i] = codes[order[i]];
}

// Clearing the low bits keeps the codes sorted, so two binary searches find the run that shares
// the cell's prefix. At depth 0 the mask leaves only bits from 60 up, which are zero in cell
// codes, so the root gets all samples. A cell without samples gives first == end.
std::pair<std::uint64_t, std::uint64_t> MortonIndex::range(std::uint64_t code, int depth) const {
    const int low = 3 * (kCodeDepth - depth);
    const std::uint64_t mask = low >= 64 ? 0 : ~((std::uint64_t(1) << low) - 1);
    const std::uint64_t key = code & mask;
    const auto first = std::partition_point(sortedCodes.begin(), sortedCodes.end(),
                                            [&](std::uint64_t c) { return (c & mask) < key; });
    const auto end = std::partition_point(first, sortedCodes.end(), [&](std::uint64_t c) { return (c & mask) <= key; });
    return {static_cast<std::uint64_t>(first - sortedCodes.begin()), static_cast<std::uint64_t>(end - sortedCodes.begin())};
}

void CellOctree::build(const std::vector<SurfaceSample> &input) {
    samples = &input;
    index_.build(input);
    nodes_.clear();
    cornerDepths_.clear();
    for (int a = 0; a < 3; ++a) rootCube.center[a] = index_.cube.center[a];
    rootCube.width = index_.cube.edge;
    codeCube_ = index_.cube;
    rootCube.maxDepth = 1;
    addNode(OctreeKey{0, 0}, true);
    // Starts at 1, so maxDepth is 1 even when the root stays the only cell. Measuring before
    // balance is enough: balance adds neighbours at depths already present, their ancestors, and
    // siblings of existing cells.
    int deepest = 1;
    for (const auto &entry : nodes_) deepest = std::max(deepest, entry.first.depth);
    rootCube.maxDepth = deepest;
    balance();
}

// Resets the node completely, including refined and any fused value and weight, then fills it from
// its sample range. Callers must therefore set refined afterwards.
void CellOctree::computeNodeStats(const OctreeKey &key, OctreeNode &node) {
    const int d = key.depth;
    const float edge = codeCube_.edge / static_cast<float>(std::uint64_t(1) << d);
    const auto [first, end] = index_.range(key.code, d);
    node = OctreeNode();
    node.first = first;
    node.end = end;
    codeToPoint(key.code, d, 0.5f, codeCube_, node.centroid);

    // Edge of the cell in depth-20 units. The upper corners of the root reach 2^20, which needs
    // the 21st bit of a coordinate.
    const std::uint32_t step = std::uint32_t(1) << (kCodeDepth - d);
    for (int k = 0; k < 8; ++k) {
        std::uint32_t c[3];
        for (int a = 0; a < 3; ++a) c[a] = codeCoordinate(key.code, a) + (((k >> a) & 1) ? step : 0);
        auto [depth, inserted] = cornerDepths_.emplace(coordinatesToCode(c), d);
        // A corner shared by cells of several depths keeps the deepest one, whatever the order of
        // insertion, so getValue works with the smallest cells there.
        if (!inserted) *depth = std::max(*depth, d);
    }

    // An empty cell counts as free space at half its edge. It stays sparse, with the cell centre
    // as its centroid and a zero normal.
    if (first == end) {
        node.value = edge / 2;
        return;
    }
    double position[3] = {0, 0, 0}, inward[3] = {0, 0, 0}, color[3] = {0, 0, 0};
    std::uint64_t colored = 0;
    for (std::uint64_t i = first; i < end; ++i) {
        const SurfaceSample &s = (*samples)[index_.order[i]];
        for (int a = 0; a < 3; ++a) {
            position[a] += s.position[a];
            inward[a] += s.inward[a];
        }
        // Black samples stand for missing colour and stay out of the colour mean. With one
        // coloured sample among four, the sum is divided by 1, not 4.
        if (s.color[0] * s.color[0] + s.color[1] * s.color[1] + s.color[2] * s.color[2] > 0.0f) {
            ++colored;
            for (int a = 0; a < 3; ++a) color[a] += s.color[a];
        }
    }
    const double n = static_cast<double>(end - first);
    // The bound is exclusive: with the default of 10, ten samples leave the cell sparse and eleven
    // give it a plane. A sparse cell keeps its centre as centroid.
    if (static_cast<float>(n) > static_cast<float>(settings.minCellPoints)) {
        const double length = std::sqrt(inward[0] * inward[0] + inward[1] * inward[1] + inward[2] * inward[2]);
        for (int a = 0; a < 3; ++a) {
            node.centroid[a] = static_cast<float>(position[a] / n);
            // Inward directions that cancel out leave a zero normal instead of a division by zero.
            node.normal[a] = static_cast<float>(length > 0 ? inward[a] / length : inward[a]);
        }
        node.sparse = false;
    }
    const double m = colored == 0 ? 1.0 : static_cast<double>(colored);
    for (int a = 0; a < 3; ++a) node.color[a] = colorByte(static_cast<float>(color[a] / m));
}

// With the default voxel size of 0.05 and a cube edge of 1, depth 3 may still split (half edge
// 0.0625) but depth 4 may not (0.03125). The minCellPoints test matters when subdivisionPoints is
// set at or below it: a cell too small for a plane is not split.
bool CellOctree::needsSubdivision(const OctreeKey &key, const OctreeNode &node) const {
    const double half = static_cast<double>(codeCube_.edge) / static_cast<double>(std::uint64_t(1) << key.depth) * 0.5;
    if (static_cast<double>(settings.voxelSize) > half || key.depth == kCodeDepth) return false;
    const std::uint64_t count = node.end - node.first;
    if (count <= settings.minCellPoints) return false;
    return count >= settings.subdivisionPoints;
}

void CellOctree::addNode(const OctreeKey &key, bool recursive) {
    OctreeNode &node = nodes_[key];
    // Must run before needsSubdivision, which reads the sample range. It inserts corners only, not
    // nodes, so the reference stays valid.
    computeNodeStats(key, node);
    if (!recursive || !needsSubdivision(key, node)) return;
    node.refined = true;  // the reference dies with the inserts below
    // All eight children are added, the empty ones too, so a refined cell is complete from the
    // start.
    for (int c = 0; c < 8; ++c) addNode(childKey(key, c), true);
}

void CellOctree::balance() {
    // The loops go over a copy of the keys, because addNode inserts into the table meanwhile. The
    // second pass also visits the cells that the first one added.
    keys.clear();
    for (const auto &entry : nodes_) keys.push_back(entry.first);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const OctreeKey key = keys[i];
            const std::int64_t size = std::int64_t(1) << key.depth;
            const int shift = kCodeDepth - key.depth;
            std::int64_t offset[3];
            for (int a = 0; a < 3; ++a) offset[a] = codeCoordinate(key.code, a) >> shift;
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (dx == 0 && dy == 0 && dz == 0) continue;
                        const std::int64_t o[3] = {offset[0] + dx, offset[1] + dy, offset[2] + dz};
                        // Neighbours outside the cube do not exist. For the root this rules out
                        // all 26.
                        if (o[0] < 0 || o[1] < 0 || o[2] < 0 || o[0] >= size || o[1] >= size || o[2] >= size)
                            continue;
                        std::uint32_t c[3];
                        for (int a = 0; a < 3; ++a) c[a] = static_cast<std::uint32_t>(o[a] << shift);
                        OctreeKey neighbor{coordinatesToCode(c), key.depth};
                        if (nodes_.contains(neighbor)) continue;
                        addNode(neighbor, false);
                        // A new neighbour needs a chain of refined ancestors, or a descent from
                        // the root would not reach it. The walk creates missing parents and stops
                        // at the first one present, at the latest the root, which may have been a
                        // leaf until now.
                        for (OctreeKey k = neighbor; k.depth > 0;) {
                            const OctreeKey parent = parentKey(k);
                            if (OctreeNode *found = nodes_.find(parent)) {
                                found->refined = true;
                                break;
                            }
                            addNode(parent, false);
                            // Set after addNode, which resets the node and would wipe the flag.
                            nodes_[parent].refined = true;
                            k = parent;
                        }
                    }
        }
        keys.clear();
        for (const auto &entry : nodes_) keys.push_back(entry.first);
    }
    // Completes the ancestors that were refined for a single child. The added children are leaves,
    // so one sweep over the refreshed keys suffices.
    for (const OctreeKey &key : keys) {
        if (!nodes_.at(key).refined) continue;
        for (int c = 0; c < 8; ++c) {
            const OctreeKey child = childKey(key, c);
            if (!nodes_.contains(child)) addNode(child, false);
        }
    }
}

OctreeNode *CellOctree::leaf(const float p[3], int &depth) {
    // The cell code at depth n is the finest one without its last 3 (20 - n)
    // bits: floor(2^n x) = floor(2^20 x) >> (20 - n), the clamping included.
    const std::uint64_t finest = pointCode(p, kCodeDepth, false, codeCube_);
    // Going from the deepest level up makes the first hit the deepest cell. Once build has run,
    // the root matches any point, and points outside the cube get the nearest cell on its border.
    for (int n = rootCube.maxDepth; n >= 0; --n) {
        const int low = 3 * (kCodeDepth - n);
        const std::uint64_t code = low >= 64 ? 0 : finest & ~((std::uint64_t(1) << low) - 1);
        if (OctreeNode *found = nodes_.find(OctreeKey{code, n})) {
            depth = n;
            return found;
        }
    }
    return nullptr;
}

int CellOctree::cellsAroundCorner(std::uint64_t cornerCode, int depth, OctreeKey out[8]) const {
    const int shift = kCodeDepth - depth;
    const std::int64_t size = std::int64_t(1) << depth;
    std::int64_t offset[3];
    // Corner position in cells of this depth. The corner has to lie on that depth's lattice,
    // otherwise the shift rounds it down to another corner.
    for (int a = 0; a < 3; ++a) offset[a] = codeCoordinate(cornerCode, a) >> shift;
    int count = 0;
    for (int j = 0; j < 8; ++j) {
        std::uint32_t c[3];
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            // The cell below a corner starts one cell earlier. At offset 0 that is -1, and at
            // offset size the cell above is outside, so a corner of the cube has at most one cell.
            const std::int64_t o = ((j >> a) & 1) ? offset[a] : offset[a] - 1;
            if (o < 0 || o >= size) {
                inside = false;
                break;
            }
            c[a] = static_cast<std::uint32_t>(o << shift);
        }
        if (!inside) continue;
        const OctreeKey key{coordinatesToCode(c), depth};
        if (nodes_.contains(key)) out[count++] = key;
    }
    return count;
}

float unfusedCornerValue(float valueSum, float weightSum) { return valueSum / weightSum; }

float CellOctree::cornerValue(std::uint64_t cornerCode, int depth) const {
    float p[3];
    codeToPoint(cornerCode, kCodeDepth, 0.0f, codeCube_, p);
    OctreeKey cells[8];
    const int count = cellsAroundCorner(cornerCode, depth, cells);
    float sv = 0.0f, sw = 0.0f, sn = 0.0f, sd = 0.0f;
    int planes = 0;
    for (int i = 0; i < count; ++i) {
        const OctreeNode &node = nodes_.at(cells[i]);
        sv += node.value;
        sw += node.weight;
        if (node.sparse) continue;
        const float n = static_cast<float>(node.end - node.first);
        ++planes;
        sn += n;
        float distance = 0.0f;
        for (int a = 0; a < 3; ++a) distance += (p[a] - node.centroid[a]) * node.normal[a];
        // Normals point into the surface, so the minus makes values in front of it positive. Each
        // plane is weighted by its sample count: 20 samples at 0.1 and 60 at 0.3 give 20 / 80 =
        // 0.25.
        sd -= n * distance;
    }
    if (planes >= 2) return sd / sn;
    if (count == 0) return 0.5f;

    // Only fused cells carry evidence; the others vote as free space at half
    // their edge, which holds in front of a surface and not behind it.
    const float truncation =
        codeCube_.edge / static_cast<float>(std::uint64_t(1) << depth) * settings.truncationScale;
    float fusedValues = 0.0f, fusedWeights = 0.0f;
    bool fused = false, farSide = true, freeSpace = false;
    for (int i = 0; i < count; ++i) {
        const OctreeNode &node = nodes_.at(cells[i]);
        if (!(node.weight > kUnfusedWeight)) continue;
        fused = true;
        fusedValues += node.value;
        fusedWeights += node.weight;
        // One fused cell above minus half the truncation is enough to keep the corner. With an
        // edge of 0.1 and the default scale of 1.3 that limit is -0.065.
        if (node.value > -truncation / 2) farSide = false;
        if (node.value > 0.0f) freeSpace = true;
    }
    // Nothing reached the corner, or only the far side of the band behind a
    // surface did: a sign there would close the band into a shell.
    if (!fused || farSide) return kNoCornerValue;
    // Includes the unfused cells, which can flip the sign: a fused -0.02 of weight 2 and an
    // unfused 0.05 of weight 1e-6 sum to 0.03, about 0.015 after the division.
    const float value = unfusedCornerValue(sv, sw);
    if (value <= 0.0f || freeSpace) return value;

    // Positive through the unfused cells alone: they count as free space only
    // when the corner lies in front of the fused cells' samples.
    double centroid[3] = {0, 0, 0}, inward[3] = {0, 0, 0};
    std::uint64_t points = 0;
    for (int i = 0; i < count; ++i) {
        const OctreeNode &node = nodes_.at(cells[i]);
        if (!(node.weight > kUnfusedWeight)) continue;
        for (std::uint64_t k = node.first; k < node.end; ++k) {
            const SurfaceSample &s = (*samples)[index_.order[k]];
            for (int a = 0; a < 3; ++a) {
                centroid[a] += s.position[a];
                inward[a] += s.inward[a];
            }
        }
        points += node.end - node.first;
    }
    if (points == 0) return value;
    double behind = 0.0;
    // Projects the offset from the mean sample position onto the summed inward direction. Only the
    // sign is used, so the sum needs no normalising. In the example above, a corner behind the
    // samples gets -0.02 / 2 = -0.01.
    for (int a = 0; a < 3; ++a) behind += (p[a] - centroid[a] / static_cast<double>(points)) * inward[a];
    return behind > 0.0 ? unfusedCornerValue(fusedValues, fusedWeights) : value;
}

// Turns the address into a key and reports the stored flag; the corner values play no part. Since
// balance completes refined cells, a descent from the root that follows these answers meets only
// cells that are present.
bool CellOctree::shouldRefine(const isoOctree::NodeAddress &address, const float *) {
    const int shift = kCodeDepth - address.depth;
    std::uint32_t c[3];
    for (int a = 0; a < 3; ++a) c[a] = static_cast<std::uint32_t>(address.offset[a] << shift);
    const OctreeNode *found = nodes_.find(OctreeKey{coordinatesToCode(c), address.depth});
    if (!found) {
        util::warn("should not happen\n");
        return false;
    }
    return found->refined;
}

float CellOctree::getValue(const float position[3]) {
    // Rounds to the nearest depth-20 corner, so small float errors in the position still find the
    // exact table entry.
    const std::uint64_t code = pointCode(position, kCodeDepth, true, codeCube_);
    const std::int32_t *found = cornerDepths_.find(code);
    if (!found) {
        util::warn("should not happen (vertex not found)\n");
        return 1.0f;
    }
    return cornerValue(code, *found);
}

}  // namespace reconstruction
