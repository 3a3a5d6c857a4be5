/*
 * Samples a field at the corners of an adaptively refined octree and turns its iso-surface into
 * polygons and then triangles. The passes depend on their order: refine fills the tree and the
 * corner table, setCaseIndices derives sign bits, addLeafVertices numbers a vertex per crossed
 * finest edge, and leafPolygons links the vertices. Cells of different depth agree on a common
 * edge because findRoot moves to the finest cell around it, and coarse cells take face segments
 * from finer neighbours. Scratch members are reused between runs, so one tree can serve only one
 * extraction at a time.
 */
#include "reconstruction/iso_octree/octree.hpp"

#include <cmath>
#include <cstdio>

#include "reconstruction/iso_octree/case_tables.hpp"
#include "reconstruction/iso_octree/morton.hpp"
#include "util/logging.hpp"

namespace isoOctree {
namespace {

// Works for inner nodes too, because setCaseIndices copies corner bits from the leaves to the
// ancestors that share the corner.
bool cornerBelow(const OctNode *node, int corner) { return (node->caseIndex >> corner) & 1; }

template <class Real>
bool hasValue(Real value) {
    // NaN stands for a missing value. Comparisons with NaN are false, so setCaseIndices treats
    // such a corner as not below.
    return !std::isnan(value);
}

/// Blocks of eight nodes per chunk of the node pool.
constexpr std::size_t kChunkBlocks = 4096;

}  // namespace

PolygonList::PolygonList(const std::vector<std::vector<std::int32_t>> &polygons) {
    for (const auto &polygon : polygons) {
        for (std::int32_t index : polygon) add(index);
        close();
    }
}

template <class Real>
Octree<Real>::Octree(int maxDepth) {
    reset(maxDepth);
}

template <class Real>
void Octree<Real>::reset(int maxDepth) {
    LUMORIX_CHECK(maxDepth >= 0 && maxDepth <= kMaxDepth, "iso-surface octree depth %d outside 0..%d", maxDepth,
                  kMaxDepth);
    maxDepth_ = maxDepth;
    root_ = OctNode();
    // Only the count of used blocks returns to zero; the chunks stay allocated. Node pointers from
    // before the reset then refer to memory that addChildren hands out again.
    usedBlocks_ = 0;
    cornerValues_.clear();
    roots_.clear();
}

template <class Real>
void Octree<Real>::addChildren(OctNode &node) {
    const std::size_t chunk = usedBlocks_ / kChunkBlocks;
    // Blocks are handed out in order, so a new chunk is due exactly when the last one is full:
    // block 4096 opens chunk 1 at slot 0. Each array is allocated on its own and does not move,
    // which keeps parent and child pointers valid while the pool grows.
    if (chunk == chunks_.size()) chunks_.emplace_back(new OctNode[8 * kChunkBlocks]);
    OctNode *children = &chunks_[chunk][8 * (usedBlocks_ % kChunkBlocks)];
    ++usedBlocks_;
    for (int c = 0; c < 8; ++c) {
        // A reused block still holds nodes of an earlier tree, so their children and case bits are
        // wiped.
        children[c] = OctNode();
        children[c].parent = &node;
    }
    node.children = children;
}

template <class Real>
std::uint64_t Octree<Real>::cornerKey(const NodeIndex &index, int corner) const {
    const int shift = maxDepth_ - index.depth;
    std::uint64_t key = 0;
    for (int a = 0; a < 3; ++a) {
        // Corners are measured in cells of the finest depth, so cells of any size give a shared
        // corner one key. With maxDepth_ 3, offset 1 at depth 1 and offset 2 at depth 2 both give
        // 4. The far side of the root gives 1 << maxDepth_, which must still fit the 21 bits that
        // spreadBits keeps.
        const std::uint64_t coordinate = static_cast<std::uint64_t>(index.offset[a] + ((corner >> a) & 1)) << shift;
        key |= spreadBits(coordinate) << a;
    }
    return key;
}

template <class Real>
EdgeKey Octree<Real>::edgeKey(const NodeIndex &index, int edge) const {
    const int shift = maxDepth_ - index.depth;
    const int a = edgeAxis(edge), p = edgeOtherAxisLow(edge), q = edgeOtherAxisHigh(edge);
    const std::uint64_t pp = static_cast<std::uint64_t>(index.offset[p] + edgeBit0(edge)) << shift;
    const std::uint64_t qq = static_cast<std::uint64_t>(index.offset[q] + edgeBit1(edge)) << shift;
    EdgeKey key;
    key.low = static_cast<std::uint64_t>(a) | (pp << 2) | (qq << 23);
    // The low word fixes the line by its axis and two coordinates of up to 21 bits. The high word
    // numbers the interval along it: 0 at depth 0, 1 and 2 at depth 1, 3 to 6 at depth 2. Cells of
    // one depth around an edge thus agree on its key, while its halves have keys of their own.
    key.high = (std::uint64_t(1) << index.depth) - 1 + static_cast<std::uint64_t>(index.offset[a]);
    return key;
}

template <class Real>
void Octree<Real>::refine(OctNode &node, const NodeIndex &index, Traverser &traverser) {
    const RootCube &cube = traverser.getRootCube();
    const float w = static_cast<float>(1.0 / static_cast<double>(std::uint64_t(1) << index.depth));
    float cu[3];
    for (int a = 0; a < 3; ++a) cu[a] = static_cast<float>(index.offset[a] + 0.5) * w;
    Real values[8];
    for (int k = 0; k < 8; ++k) {
        // Values are fetched before the depth test below, so leaves have their eight corners in
        // the table too, as cornerValue expects. A corner is sampled once, and the cells around it
        // share the number.
        const std::uint64_t key = cornerKey(index, k);
        const Real *found = cornerValues_.find(key);
        if (!found) {
            float position[3];
            for (int a = 0; a < 3; ++a) {
                const float u = cu[a] + static_cast<float>(((k >> a) & 1) - 0.5) * w;
                position[a] = static_cast<float>((static_cast<double>(u) - 0.5) * static_cast<double>(cube.width) +
                                                 static_cast<double>(cube.center[a]));
            }
            found = cornerValues_.emplace(key, traverser.getValue(position)).first;
        }
        values[k] = *found;
    }
    if (index.depth >= cube.maxDepth || index.depth >= maxDepth_) return;
    NodeAddress address;
    for (int a = 0; a < 3; ++a) address.offset[a] = index.offset[a];
    address.depth = index.depth;
    if (!traverser.shouldRefine(address, values)) return;
    if (node.isLeaf()) addChildren(node);
    for (int c = 0; c < 8; ++c) refine(node.children[c], index.child(c), traverser);
}

template <class Real>
OctNode *Octree<Real>::faceNeighbor(const OctNode *node, int dir, int side) {
    if (!node->parent) return nullptr;
    const int c = node->childIndex();
    // The neighbour is a sibling unless the node already lies on that side of its parent; then the
    // search climbs and comes back down into the mirrored child. Child 1, asked for the upper x
    // side, leads to child 0 of the parent's neighbour. The result is null at the root's boundary
    // and can be a shallower leaf where the tree is less refined.
    if (((c >> dir) & 1) != side) return &node->parent->children[c ^ (1 << dir)];
    OctNode *neighbor = faceNeighbor(node->parent, dir, side);
    if (!neighbor) return nullptr;
    if (neighbor->children) return &neighbor->children[c ^ (1 << dir)];
    return neighbor;
}

template <class Real>
OctNode *Octree<Real>::edgeNeighbor(const OctNode *node, int edge) {
    if (!node->parent) return nullptr;
    const int c = node->childIndex();
    const int o = edgeAxis(edge), p = edgeOtherAxisLow(edge), q = edgeOtherAxisHigh(edge);
    const int ip = edgeBit0(edge), iq = edgeBit1(edge);
    const int target = c ^ 7 ^ (1 << o);
    const bool pSame = ((c >> p) & 1) == ip, qSame = ((c >> q) & 1) == iq;
    if (!pSame && !qSame) return &node->parent->children[target];
    // Only one of the two steps leaves the parent, so the diagonal cell lies in the parent's
    // neighbour across that face. Without children there, no diagonal cell of this depth exists.
    if (pSame != qSame) {
        const OctNode *neighbor = pSame ? faceNeighbor(node->parent, p, ip) : faceNeighbor(node->parent, q, iq);
        if (neighbor && neighbor->children) return &neighbor->children[target];
        return nullptr;
    }
    OctNode *neighbor = edgeNeighbor(node->parent, edge);
    if (!neighbor) return nullptr;
    if (neighbor->children) return &neighbor->children[target];
    return neighbor;
}

template <class Real>
const OctNode *Octree<Real>::firstLeaf(NodeIndex &index) const {
    index = NodeIndex();
    const OctNode *node = &root_;
    while (node->children) {
        node = &node->children[0];
        index = index.child(0);
    }
    return node;
}

template <class Real>
const OctNode *Octree<Real>::nextLeaf(const OctNode *leaf, NodeIndex &index) {
    const OctNode *node = leaf;
    // Climbing out of last children and stepping to the next sibling gives depth-first order
    // without a stack. On entry index must belong to leaf; it is kept in step, so going from child
    // 3 to 4 changes the low offset bits from 1, 1, 0 to 0, 0, 1. After the last leaf the climb
    // ends at the root.
    while (node->parent && node->childIndex() == 7) {
        node = node->parent;
        --index.depth;
        for (int a = 0; a < 3; ++a) index.offset[a] >>= 1;
    }
    if (!node->parent) return nullptr;
    const int next = node->childIndex() + 1;
    node = &node->parent->children[next];
    for (int a = 0; a < 3; ++a) index.offset[a] = (index.offset[a] & ~1) | ((next >> a) & 1);
    while (node->children) {
        node = &node->children[0];
        index = index.child(0);
    }
    return node;
}

template <class Real>
Real Octree<Real>::cornerValue(const NodeIndex &index, int corner) const {
    const std::uint64_t key = cornerKey(index, corner);
    if (const Real *found = cornerValues_.find(key)) return *found;
    std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
                 static_cast<long long>(key));
    return Real(1);
}

template <class Real>
void Octree<Real>::setCaseIndices(Real iso, bool useFaceFlags) {
    std::vector<OctNode *> &stack = nodeStack_;
    stack.assign(1, &root_);
    while (!stack.empty()) {
        OctNode *node = stack.back();
        stack.pop_back();
        // Inner nodes must be cleared too, since the climb at the end of this method only adds
        // bits.
        node->caseIndex = 0;
        if (node->children)
            for (int c = 0; c < 8; ++c) stack.push_back(&node->children[c]);
    }
    NodeIndex index;
    for (const OctNode *leaf = firstLeaf(index); leaf; leaf = nextLeaf(leaf, index)) {
        Real values[8];
        int bits = 0;
        for (int k = 0; k < 8; ++k) {
            values[k] = cornerValue(index, k);
            if (values[k] < iso) bits |= 1 << k;
        }
        int caseIndex = bits;
        if (useFaceFlags) {
            if (bits == 0xff) {
                caseIndex = 0x3fff;
            } else if (bits != 0) {
                for (int f = 0; f < 6; ++f) {
                    Real sum = 0;
                    for (int q = 0; q < 4; ++q) sum += values[squareCorner(f, q)];
                    // Tests whether the mean is below iso, without a division. Two equal cells
                    // sharing the face add the same four values in the same order, because
                    // opposite faces are numbered alike, and so get the same flag.
                    if (4 * iso > sum) caseIndex |= 1 << (8 + f);
                }
            }
        }
        OctNode *mutableLeaf = const_cast<OctNode *>(leaf);
        mutableLeaf->caseIndex = caseIndex;
        if (!leaf->parent) continue;
        const int c = leaf->childIndex();
        if (!((bits >> c) & 1)) continue;
        // Child c shares corner c with its parent, and with higher ancestors as long as each node
        // on the way is child c as well. A leaf reached through children 5, 3, 3 sets bit 3 in its
        // parent and grandparent and stops there, as the grandparent is child 5.
        for (OctNode *node = mutableLeaf; node->parent && node->childIndex() == c; node = node->parent)
            node->parent->caseIndex |= 1 << c;
    }
}

template <class Real>
bool Octree<Real>::findRoot(const OctNode *node, NodeIndex index, int edge, EdgeRoot &root) const {
    if (cornerBelow(node, edgeCorner(edge, 0)) == cornerBelow(node, edgeCorner(edge, 1))) return false;
    if (index.depth == maxDepth_) {
        root = EdgeRoot{node, edge, edgeKey(index, edge), index};
        return true;
    }
    if (!node->children) {
        bool moved = false;
        for (int which = 0; which < 2 && !moved; ++which) {
            // The edge may be split in a cell across one of its faces. faceNeighbor returns a node
            // with children only at equal depth, so moving one offset by one gives its index.
            const int f = edgeFace(edge, which);
            const OctNode *neighbor = faceNeighbor(node, f >> 1, f & 1);
            if (neighbor && neighbor->children) {
                node = neighbor;
                edge = reflectEdgeAcrossFace(edge, f);
                index.offset[f >> 1] += (f & 1) ? 1 : -1;
                moved = true;
            }
        }
        if (!moved) {
            const OctNode *neighbor = edgeNeighbor(node, edge);
            if (neighbor && neighbor->children) {
                // The offsets must move before edge is reflected, because the reflected edge's
                // position bits are the opposite ones.
                index.offset[edgeOtherAxisLow(edge)] += edgeBit0(edge) ? 1 : -1;
                index.offset[edgeOtherAxisHigh(edge)] += edgeBit1(edge) ? 1 : -1;
                node = neighbor;
                edge = reflectEdgeAcrossEdge(edge);
            }
        }
    }
    if (node->children) {
        const int c0 = edgeCorner(edge, 0), c1 = edgeCorner(edge, 1);
        // The ends differ in sign, so the midpoint differs from just one of them and one half
        // holds the change. The edge keeps its number in both children.
        if (findRoot(&node->children[c0], index.child(c0), edge, root)) return true;
        if (findRoot(&node->children[c1], index.child(c1), edge, root)) return true;
        std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
        return false;
    }
    root = EdgeRoot{node, edge, edgeKey(index, edge), index};
    return true;
}

template <class Real>
bool Octree<Real>::findRootPartner(const EdgeRoot &root, EdgeRoot &partner) const {
    const int edge = root.edgeIndex;
    const int c0 = edgeCorner(edge, 0), c1 = edgeCorner(edge, 1);
    const OctNode *node = root.node;
    NodeIndex index = root.index;
    while (node->parent) {
        const OctNode *parent = node->parent;
        const int c = node->childIndex();
        // Only the children at the two ends of the edge lie along the parent's edge; from any
        // other child there is no larger edge to follow.
        if (c != c0 && c != c1) return false;
        // Equal signs at the ends of the parent's edge, with a crossing in this half, mean that
        // the other half crosses too: that is the partner. With unequal signs the search goes on
        // one level up.
        if (cornerBelow(parent, c0) == cornerBelow(parent, c1)) {
            const int other = c == c0 ? c1 : c0;
            NodeIndex otherIndex = index;
            for (int a = 0; a < 3; ++a) otherIndex.offset[a] = (index.offset[a] & ~1) | ((other >> a) & 1);
            return findRoot(&parent->children[other], otherIndex, edge, partner);
        }
        node = parent;
        --index.depth;
        for (int a = 0; a < 3; ++a) index.offset[a] >>= 1;
    }
    return false;
}

template <class Real>
std::array<float, 3> Octree<Real>::computeVertex(const EdgeRoot &root, Real iso) const {
    const int c0 = edgeCorner(root.edgeIndex, 0), c1 = edgeCorner(root.edgeIndex, 1);
    const Real value0 = cornerValue(root.index, c0);
    const Real value1 = cornerValue(root.index, c1);
    const float w = static_cast<float>(1.0 / static_cast<double>(std::uint64_t(1) << root.index.depth));
    // One end is below iso and the other is not, so the denominator is not zero. Values -1 and 3
    // with iso 0 give t = 0.25, a quarter of the way from c0 to c1. rootHasValues must be checked
    // before the call, since a NaN would pass into the vertex.
    const float t = static_cast<float>((value0 - iso) / (value0 - value1));
    std::array<float, 3> vertex;
    for (int a = 0; a < 3; ++a) {
        const float centre = static_cast<float>(root.index.offset[a] + 0.5) * w;
        const float p0 = static_cast<float>((c0 >> a) & 1) * w - w / 2 + centre;
        const float p1 = static_cast<float>((c1 >> a) & 1) * w - w / 2 + centre;
        vertex[a] = p1 * t + p0 * (1 - t);
    }
    return vertex;
}

template <class Real>
bool Octree<Real>::rootHasValues(const EdgeRoot &root) const {
    return hasValue(cornerValue(root.index, edgeCorner(root.edgeIndex, 0))) &&
           hasValue(cornerValue(root.index, edgeCorner(root.edgeIndex, 1)));
}

template <class Real>
void Octree<Real>::addLeafVertices(const OctNode *leaf, const NodeIndex &index, Real iso,
                                   std::vector<std::array<float, 3>> &vertices) {
    const int bits = leaf->caseIndex & 0xff;
    if (bits == 0 || bits == 0xff) return;
    for (int e = 0; e < 12; ++e) {
        if (((bits >> edgeCorner(e, 0)) & 1) == ((bits >> edgeCorner(e, 1)) & 1)) continue;
        EdgeRoot root;
        if (!findRoot(leaf, index, e, root)) {
            std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
            continue;
        }
        // Several cells reach the same root; the first one creates the vertex and the others find
        // it here.
        if (roots_.find(root.key)) continue;
        // No vertex between a corner without a value and its neighbour.
        if (!rootHasValues(root)) {
            valuelessRoots_ = true;
            continue;
        }
        vertices.push_back(computeVertex(root, iso));
        roots_.emplace(root.key, static_cast<std::int32_t>(vertices.size() - 1));
    }
}

template <class Real>
void Octree<Real>::collectFaceSegments(const OctNode *node, const NodeIndex &index, int face, bool reverse,
                                       std::vector<std::array<EdgeRoot, 2>> &pairs) {
    if (node->children) {
        for (int c : faceChildren(face)) collectFaceSegments(&node->children[c], index.child(c), face, reverse, pairs);
        return;
    }
    for (const Loop &loop : casePolygons(node->caseIndex, useFaceFlags_)) {
        const std::size_t n = loop.size();
        for (std::size_t k = 0; k < n; ++k) {
            const int e0 = loop[k], e1 = loop[(k + 1) % n];
            // Two different edges share at most one face, so each loop step counts as a segment of
            // a single face.
            if (sharedFace(e0, e1) != face) continue;
            EdgeRoot r0, r1;
            const bool ok0 = findRoot(node, index, e0, r0);
            const bool ok1 = ok0 && findRoot(node, index, e1, r1);
            if (!ok0 || !ok1) {
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n", r0.key.printable(),
                             r1.key.printable());
                continue;
            }
            // The cells on either side of a face run along its curve in opposite directions, so
            // segments taken from across it are turned round to fit the asking leaf.
            if (reverse)
                pairs.push_back({r1, r0});
            else
                pairs.push_back({r0, r1});
        }
    }
}

template <class Real>
void Octree<Real>::leafPolygons(const OctNode *leaf, const NodeIndex &index, PolygonList &polygons) {
    // At the finest depth no neighbour can be finer, so the case loops already are the polygons.
    if (index.depth == maxDepth_) {
        for (const Loop &loop : casePolygons(leaf->caseIndex, useFaceFlags_)) {
            bool complete = true;
            EdgeRoot root;
            for (std::size_t k = 0; k < loop.size() && complete; ++k) {
                const std::int32_t *found = nullptr;
                const bool rooted = findRoot(leaf, index, loop[k], root);
                if (rooted) found = roots_.find(root.key);
                if (!found) {
                    // A root next to a corner without a value has no vertex by design and is not
                    // reported.
                    if (!rooted || rootHasValues(root))
                        std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", root.key.printable());
                    complete = false;
                } else {
                    polygons.add(*found);
                }
            }
            // A polygon with an unresolved corner would reach across the
            // mesh; one that touches a corner without a value is left out.
            if (complete) polygons.close();
            else polygons.drop();
        }
        return;
    }

    facePairs_.clear();
    for (int f = 0; f < 6; ++f) {
        const OctNode *neighbor = faceNeighbor(leaf, f >> 1, f & 1);
        // A finer neighbour divides the face more closely than this leaf's case does, so its
        // segments replace the leaf's own. f ^ 1 is the same face seen from there.
        if (neighbor && neighbor->children) {
            NodeIndex neighborIndex = index;
            neighborIndex.offset[f >> 1] += (f & 1) ? 1 : -1;
            collectFaceSegments(neighbor, neighborIndex, f ^ 1, true, facePairs_);
        } else {
            collectFaceSegments(leaf, index, f, false, facePairs_);
        }
    }
    segments_.clear();
    balance_.clear();
    for (const auto &pair : facePairs_) {
        segments_.push_back({pair[0].key, pair[1].key});
        balance_.emplace(pair[0].key, {pair[0], 0});
        balance_.emplace(pair[1].key, {pair[1], 0});
        // The count is the number of segments starting at a key minus those ending there: zero on
        // a closed outline.
        balance_.find(pair[0].key)->second += 1;
        balance_.find(pair[1].key)->second -= 1;
    }
    // The loop appends to the list it walks, so the size is read on each pass, and the keys are
    // copied because push_back may move the elements.
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const EdgeKey a = segments_[i][0], b = segments_[i][1];
        auto *foundA = balance_.find(a);
        if (!foundA) {
            std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", a.printable());
        } else if (foundA->second != 0) {
            EdgeRoot partner;
            if (!findRootPartner(foundA->first, partner)) {
                std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n", a.printable(),
                             foundA->second);
            } else {
                auto *foundR = balance_.find(partner.key);
                if (foundR) {
                    // The finer side can show two crossings on an edge whose ends have equal signs
                    // for this leaf. Joining them closes the outline: with +1 at a and -1 at the
                    // partner, both counts become 0.
                    segments_.push_back({partner.key, a});
                    foundR->second += 1;
                    foundA->second -= 1;
                } else {
                    std::fprintf(stderr, "IsoOctree ERROR: Vertex pair not in list\n");
                }
            }
        }
        auto *foundB = balance_.find(b);
        if (!foundB) {
            std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", b.printable());
        } else if (foundB->second != 0) {
            EdgeRoot partner;
            if (!findRootPartner(foundB->first, partner)) {
                std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n", b.printable(),
                             foundB->second);
            } else {
                auto *foundR = balance_.find(partner.key);
                if (foundR) {
                    // The mirror image of the case above: b has an end but no start, so the added
                    // segment leaves from b.
                    segments_.push_back({b, partner.key});
                    foundB->second += 1;
                    foundR->second -= 1;
                } else {
                    std::fprintf(stderr, "IsoOctree WARNING: Vertex pair not in list\n");
                }
            }
        }
    }
    segmentsToPolygons(polygons);
}

template <class Real>
void Octree<Real>::extractPolygons(Real iso, std::vector<std::array<float, 3>> &vertices, PolygonList &polygons,
                                   bool useFaceFlags) {
    roots_.clear();
    valuelessRoots_ = false;
    useFaceFlags_ = useFaceFlags;
    // Signs come first, then the vertices of all leaves, then polygons, because a leaf's outline
    // can pass through vertices that its finer neighbours created.
    setCaseIndices(iso, useFaceFlags);
    const std::size_t firstVertex = vertices.size(), firstPolygon = polygons.size();
    NodeIndex index;
    for (const OctNode *leaf = firstLeaf(index); leaf; leaf = nextLeaf(leaf, index))
        addLeafVertices(leaf, index, iso, vertices);
    for (const OctNode *leaf = firstLeaf(index); leaf; leaf = nextLeaf(leaf, index))
        leafPolygons(leaf, index, polygons);
    if (!valuelessRoots_) return;

    // Polygons were left out at corners without a value: drop the vertices
    // that no remaining polygon uses, keeping the order of the others.
    std::vector<std::int32_t> &renumber = renumber_;
    // -1 means unused, 0 used until the final number is known. Of four new vertices with the
    // second unused, the others become 0, 1 and 2 counted from firstVertex. Vertices and polygons
    // from before the call stay as they are.
    renumber.assign(vertices.size() - firstVertex, -1);
    for (std::size_t p = firstPolygon; p < polygons.size(); ++p)
        for (const std::int32_t *v = polygons.first(p); v != polygons.last(p); ++v)
            if (*v >= static_cast<std::int32_t>(firstVertex)) renumber[*v - firstVertex] = 0;
    std::size_t kept = firstVertex;
    for (std::size_t v = firstVertex; v < vertices.size(); ++v) {
        if (renumber[v - firstVertex] < 0) continue;
        renumber[v - firstVertex] = static_cast<std::int32_t>(kept);
        // kept never runs ahead of v, so moving in place overwrites nothing that is still to be
        // read.
        vertices[kept++] = vertices[v];
    }
    vertices.resize(kept);
    for (std::size_t p = firstPolygon; p < polygons.size(); ++p)
        for (std::int32_t *v = polygons.first(p); v != polygons.last(p); ++v)
            if (*v >= static_cast<std::int32_t>(firstVertex)) *v = renumber[*v - firstVertex];
}

template <class Real>
void Octree<Real>::extractMesh(Traverser &traverser, TriangleMesh &mesh) {
    Octree tree(traverser.getRootCube().maxDepth);
    tree.extract(traverser, mesh);
}

template <class Real>
void Octree<Real>::extract(Traverser &traverser, TriangleMesh &mesh) {
    cubeCases();  // builds the tables once per process
    reset(traverser.getRootCube().maxDepth);
    refine(root_, NodeIndex(), traverser);
    std::vector<std::array<float, 3>> &vertices = unitVertices_;
    vertices.clear();
    polygons_.clear();
    extractPolygons(Real(0), vertices, polygons_, true);
    triangulator_.triangulateAll(vertices, polygons_, mesh);
    // The world positions keep the order of the unit ones, so vertex numbers stay valid. Unit
    // coordinate 0.5 maps to the cube's centre, 0 to half a width below it.
    mesh.vertices.clear();
    const RootCube &cube = traverser.getRootCube();
    mesh.vertices.reserve(vertices.size());
    for (const auto &u : vertices) {
        std::array<float, 3> world;
        for (int a = 0; a < 3; ++a)
            world[a] = static_cast<float>((static_cast<double>(u[a]) - 0.5) * static_cast<double>(cube.width) +
                                          static_cast<double>(cube.center[a]));
        mesh.vertices.push_back(world);
    }
}

template <class Real>
void Octree<Real>::segmentsToPolygons(PolygonList &polygons) {
    std::vector<std::array<EdgeKey, 2>> &segments = segments_;
    std::vector<EdgeKey> &front = front_, &back = back_;
    while (!segments.empty()) {
        EdgeKey s = segments[0][0];
        EdgeKey e = segments[0][1];
        const EdgeKey first = s;
        segments[0] = segments.back();
        segments.pop_back();
        front.clear();
        back.clear();
        bool matched = true;
        while (matched) {
            matched = false;
            // The chain grows at both ends and accepts segments in either direction. For A-B, B-C,
            // C-A it starts with A, collects B and C in back, and stops with e at A again, which
            // is not added twice.
            for (std::size_t i = segments.size(); i-- > 0;) {
                const EdgeKey g = segments[i][0], h = segments[i][1];
                if (g == e) {
                    back.push_back(g);
                    e = h;
                } else if (h == e) {
                    back.push_back(h);
                    e = g;
                } else if (h == s) {
                    front.push_back(g);
                    s = g;
                } else if (g == s) {
                    front.push_back(h);
                    s = h;
                } else {
                    continue;
                }
                segments[i] = segments.back();
                segments.pop_back();
                matched = true;
                break;
            }
        }
        bool complete = true;
        auto add = [&](const EdgeKey &key) {
            if (const std::int32_t *found = roots_.find(key))
                polygons.add(*found);
            else
                complete = false;
        };
        // front was filled outward from first, so it is read backwards to give the order along the
        // outline.
        for (std::size_t i = front.size(); i-- > 0;) add(front[i]);
        add(first);
        for (const EdgeKey &key : back) add(key);
        // A key without a vertex comes only after a reported failed root search.
        if (complete) polygons.close();
        else polygons.drop();
    }
}

// The member templates are defined in this source file, so a further value type needs its own
// instantiation here to link.
template class Octree<float>;

}  // namespace isoOctree
