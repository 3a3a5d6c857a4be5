#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace reconstruction {
namespace {

bool heavier(const TextureCandidate &a, const TextureCandidate &b) { return a.weight > b.weight; }

/// Sorts a short list by decreasing weight, keeping the order of equal
/// weights: the order std::stable_sort gives, without its buffer.
void sortByWeight(TextureCandidate *first, TextureCandidate *last) {
    for (TextureCandidate *i = first + (first != last ? 1 : 0); i < last; ++i) {
        const TextureCandidate c = *i;
        TextureCandidate *j = i;
        for (; j > first && heavier(c, *(j - 1)); --j) *j = *(j - 1);
        *j = c;
    }
}

/// Every list in flat storage: the candidates of face f are
/// lists[begin[f], end[f]); the vertex sets are stamps over vertex indices
/// (a vertex is in a set when its stamp is the set's current one). Every
/// list keeps its storage from call to call.
class UVMapperImpl final : public UVMapper {
public:
    void clear() override {
        addedFaces.clear();
        added.clear();
        lists.clear();
        begin.clear();
        end.clear();
        keyFrames.clear();
    }

    void addCandidate(int face, const TextureCandidate &candidate) override {
        if (face < 0) throw std::out_of_range("negative face index");
        addedFaces.push_back(face);
        added.push_back(candidate);
    }

    void getCandidates(int face, std::vector<TextureCandidate> &out) override {
        gather();
        out.clear();
        if (face < 0 || static_cast<std::size_t>(face) >= begin.size()) return;
        out.assign(lists.begin() + static_cast<std::ptrdiff_t>(begin[static_cast<std::size_t>(face)]),
                   lists.begin() + static_cast<std::ptrdiff_t>(end[static_cast<std::size_t>(face)]));
    }

    void updateWeights(const isoOctree::TriangleMesh &surface) override {
        const auto &triangles = surface.triangles;
        gather();
        if (begin.size() > triangles.size()) {
            for (std::size_t f = triangles.size(); f < begin.size(); ++f)
                if (end[f] != begin[f]) throw std::out_of_range("a face outside the surface has candidates");
        }
        begin.resize(triangles.size(), lists.size());
        end.resize(triangles.size(), lists.size());
        buildNeighbours(surface);
        groupByKeyFrame();

        // Coverage: vertices on the edge of a key frame's faces weigh 0, then
        // 0.2 per ring inwards up to 1.
        for (const KeyFrameFaces &k : keyFrames) {
            regionOf(triangles, k);
            seeds.clear();
            for (std::int64_t v : region) {
                for (std::uint64_t n = neighbourBegin[v]; n < neighbourBegin[v + 1]; ++n) {
                    if (regionStamp[neighbours[n]] != stamp) {
                        seeds.push_back(v);
                        break;
                    }
                }
            }
            grow(5, [](int ring) { return static_cast<float>(ring) / 5.0f; }, 1.0f);
            scale(triangles, k);
        }
        for (std::size_t f = 0; f < begin.size(); ++f) sortByWeight(lists.data() + begin[f], lists.data() + end[f]);

        // Seams: a key frame keeps its weight on the faces where it is best and
        // one ring around them (half), nothing further away.
        for (const KeyFrameFaces &k : keyFrames) {
            regionOf(triangles, k);
            seeds.clear();
            ++seedStamp;
            for (std::size_t i = k.first; i < k.last; ++i) {
                const std::size_t face = static_cast<std::size_t>(keyFrameFaces[i].second);
                if (end[face] == begin[face] || lists[begin[face]].keyFrameId != k.keyFrame) continue;
                for (std::int64_t v : triangles[face]) {
                    if (seedMark[static_cast<std::size_t>(v)] == seedStamp) continue;
                    seedMark[static_cast<std::size_t>(v)] = seedStamp;
                    seeds.push_back(v);
                }
            }
            grow(2, [](int ring) { return 1.0f - 0.5f * static_cast<float>(ring); }, 0.0f);
            scale(triangles, k);
        }
        for (std::size_t f = 0; f < begin.size(); ++f) {
            sortByWeight(lists.data() + begin[f], lists.data() + end[f]);
            while (end[f] > begin[f] && !(lists[end[f] - 1].weight > 0.0f)) --end[f];
        }
        active.assign(keyFrames.size(), 1);
    }

    void selectRedundantKeyFrames(int maxKeyFrames, std::vector<int> &removed) override {
        removed.clear();
        std::size_t remaining = 0;
        for (std::size_t k = 0; k < keyFrames.size(); ++k) remaining += active[k] ? 1 : 0;
        while (remaining > static_cast<std::size_t>(std::max(maxKeyFrames, 0))) {
            int chosen = 0;
            std::size_t chosenIndex = 0, chosenCount = 0, firstIndex = keyFrames.size(), lastIndex = 0;
            for (std::size_t k = 0; k < keyFrames.size(); ++k) {
                if (!active[k]) continue;
                if (firstIndex == keyFrames.size()) firstIndex = k;
                lastIndex = k;
                const int keyFrame = keyFrames[k].keyFrame;
                if (keyFrame == 0) continue;
                std::size_t count = 0;
                for (std::size_t i = keyFrames[k].first; i < keyFrames[k].last; ++i) {
                    const std::size_t face = static_cast<std::size_t>(keyFrameFaces[i].second);
                    if (end[face] != begin[face] && lists[begin[face]].keyFrameId == keyFrame) ++count;
                }
                if (chosen == 0 || count < chosenCount) {
                    chosen = keyFrame;
                    chosenIndex = k;
                    chosenCount = count;
                }
            }
            if (chosen == 0) return;
            if (chosenIndex == firstIndex || chosenIndex == lastIndex) return;
            for (std::size_t i = keyFrames[chosenIndex].first; i < keyFrames[chosenIndex].last; ++i) {
                const std::size_t face = static_cast<std::size_t>(keyFrameFaces[i].second);
                TextureCandidate *first = lists.data() + begin[face];
                const TextureCandidate *kept = std::remove_if(
                    first, lists.data() + end[face], [chosen](const TextureCandidate &c) { return c.keyFrameId == chosen; });
                end[face] = begin[face] + static_cast<std::size_t>(kept - first);
            }
            active[chosenIndex] = 0;
            --remaining;
            removed.push_back(chosen);
        }
    }

private:
    /// The faces of one key frame: keyFrameFaces[first, last).
    struct KeyFrameFaces {
        int keyFrame;
        std::size_t first;
        std::size_t last;
    };

    /// Moves the candidates added since the last call into the face lists,
    /// after those already there, in the order they were added.
    void gather() {
        if (addedFaces.empty()) return;
        std::size_t faces = begin.size();
        for (int f : addedFaces) faces = std::max(faces, static_cast<std::size_t>(f) + 1);
        counts.assign(faces + 1, 0);
        for (std::size_t f = 0; f < begin.size(); ++f) counts[f + 1] = end[f] - begin[f];
        for (int f : addedFaces) ++counts[static_cast<std::size_t>(f) + 1];
        for (std::size_t f = 0; f < faces; ++f) counts[f + 1] += counts[f];
        merged.resize(counts[faces]);
        for (std::size_t f = 0; f < begin.size(); ++f)
            std::copy(lists.begin() + static_cast<std::ptrdiff_t>(begin[f]),
                      lists.begin() + static_cast<std::ptrdiff_t>(end[f]),
                      merged.begin() + static_cast<std::ptrdiff_t>(counts[f]));
        cursor.assign(counts.begin(), counts.end() - 1);
        for (std::size_t f = 0; f < begin.size(); ++f) cursor[f] += end[f] - begin[f];
        for (std::size_t i = 0; i < addedFaces.size(); ++i) merged[cursor[static_cast<std::size_t>(addedFaces[i])]++] = added[i];
        lists.swap(merged);
        begin.assign(counts.begin(), counts.end() - 1);
        end.assign(cursor.begin(), cursor.end());
        addedFaces.clear();
        added.clear();
    }

    /// Neighbours of every vertex: the other corners of its triangles.
    void buildNeighbours(const isoOctree::TriangleMesh &surface) {
        std::size_t vertices = surface.vertices.size();
        for (const auto &t : surface.triangles)
            for (std::int64_t v : t) vertices = std::max(vertices, static_cast<std::size_t>(v) + 1);
        edges.clear();
        for (const auto &t : surface.triangles)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    if (t[a] != t[b]) edges.emplace_back(t[a], t[b]);
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        neighbourBegin.assign(vertices + 1, 0);
        for (const auto &e : edges) ++neighbourBegin[static_cast<std::size_t>(e.first) + 1];
        for (std::size_t v = 0; v < vertices; ++v) neighbourBegin[v + 1] += neighbourBegin[v];
        neighbours.resize(edges.size());
        for (std::size_t i = 0; i < edges.size(); ++i) neighbours[i] = edges[i].second;
        if (regionStamp.size() < vertices) {
            regionStamp.resize(vertices, 0);
            seedMark.resize(vertices, 0);
            ringMark.resize(vertices, 0);
            weighted.resize(vertices, 0);
            weight.resize(vertices, 0.0f);
        }
    }

    /// The faces of every key frame, key frames in increasing order.
    void groupByKeyFrame() {
        keyFrameFaces.clear();
        for (std::size_t f = 0; f < begin.size(); ++f)
            for (std::size_t i = begin[f]; i < end[f]; ++i)
                keyFrameFaces.emplace_back(lists[i].keyFrameId, static_cast<int>(f));
        std::sort(keyFrameFaces.begin(), keyFrameFaces.end());
        keyFrameFaces.erase(std::unique(keyFrameFaces.begin(), keyFrameFaces.end()), keyFrameFaces.end());
        keyFrames.clear();
        for (std::size_t i = 0; i < keyFrameFaces.size(); ++i) {
            if (keyFrames.empty() || keyFrames.back().keyFrame != keyFrameFaces[i].first)
                keyFrames.push_back({keyFrameFaces[i].first, i, i});
            keyFrames.back().last = i + 1;
        }
    }

    /// The vertices of a key frame's faces, marked with a new stamp.
    void regionOf(const std::vector<std::array<std::int64_t, 3>> &triangles, const KeyFrameFaces &k) {
        ++stamp;
        region.clear();
        for (std::size_t i = k.first; i < k.last; ++i)
            for (std::int64_t v : triangles[static_cast<std::size_t>(keyFrameFaces[i].second)]) {
                if (regionStamp[static_cast<std::size_t>(v)] == stamp) continue;
                regionStamp[static_cast<std::size_t>(v)] = stamp;
                region.push_back(v);
            }
    }

    /// Rings from the seeds inside the region: ring r gets weight(r), at most
    /// `rings` rings; the rest of the region gets `rest`.
    template <class Weight>
    void grow(int rings, Weight weightOf, float rest) {
        ++weightStamp;
        // Past the next-ring mark the last call may have left.
        ++ringStamp;
        for (int ring = 0; !seeds.empty() && ring < rings; ++ring) {
            ++ringStamp;
            for (std::int64_t v : seeds) ringMark[static_cast<std::size_t>(v)] = ringStamp;
            nextRing.clear();
            for (std::int64_t v : seeds) {
                weighted[static_cast<std::size_t>(v)] = weightStamp;
                weight[static_cast<std::size_t>(v)] = weightOf(ring);
                for (std::uint64_t n = neighbourBegin[v]; n < neighbourBegin[v + 1]; ++n) {
                    const std::size_t u = static_cast<std::size_t>(neighbours[n]);
                    if (weighted[u] == weightStamp || ringMark[u] == ringStamp || regionStamp[u] != stamp) continue;
                    // Marked with the next stamp: in the next ring once.
                    if (ringMark[u] == ringStamp + 1) continue;
                    ringMark[u] = ringStamp + 1;
                    nextRing.push_back(neighbours[n]);
                }
            }
            seeds.swap(nextRing);
        }
        for (std::int64_t v : region) {
            if (weighted[static_cast<std::size_t>(v)] == weightStamp) continue;
            weighted[static_cast<std::size_t>(v)] = weightStamp;
            weight[static_cast<std::size_t>(v)] = rest;
        }
    }

    /// The mean of three vertex weights, each third added in double precision
    /// and the running sum kept in float.
    float vertexMean(const std::array<std::int64_t, 3> &triangle) const {
        float sum = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const double w = static_cast<double>(weight[static_cast<std::size_t>(triangle[k])]);
            sum = static_cast<float>(static_cast<double>(sum) + w / 3.0);
        }
        return sum;
    }

    void scale(const std::vector<std::array<std::int64_t, 3>> &triangles, const KeyFrameFaces &k) {
        for (std::size_t i = k.first; i < k.last; ++i) {
            const std::size_t face = static_cast<std::size_t>(keyFrameFaces[i].second);
            const float mean = vertexMean(triangles[face]);
            for (std::size_t c = begin[face]; c < end[face]; ++c)
                if (lists[c].keyFrameId == k.keyFrame) lists[c].weight *= mean;
        }
    }

    // Candidates added since the lists were last gathered.
    std::vector<int> addedFaces;
    std::vector<TextureCandidate> added;
    // The lists, and the storage they are gathered through.
    std::vector<TextureCandidate> lists, merged;
    std::vector<std::size_t> begin, end, counts, cursor;
    // (key frame, face) of every candidate, sorted, and its runs per key frame.
    std::vector<std::pair<int, int>> keyFrameFaces;
    std::vector<KeyFrameFaces> keyFrames;
    /// Key frames not yet taken out by selectRedundantKeyFrames.
    std::vector<std::uint8_t> active;
    // The surface's neighbour lists.
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    std::vector<std::uint64_t> neighbourBegin;
    std::vector<std::int64_t> neighbours;
    // Vertex sets by stamp: the region, the seeds of the rings, the current
    // and next ring, and the vertices with a weight.
    std::vector<std::uint32_t> regionStamp, seedMark, ringMark, weighted;
    std::uint32_t stamp = 0, seedStamp = 0, ringStamp = 0, weightStamp = 0;
    std::vector<float> weight;
    std::vector<std::int64_t> region, seeds, nextRing;
};

}  // namespace

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

}  // namespace reconstruction
