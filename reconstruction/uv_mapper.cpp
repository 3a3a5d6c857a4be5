#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace reconstruction {
namespace {

using IntSet = absl::flat_hash_set<int>;

/// The mean of three vertex weights, each third added in double precision and
/// the running sum kept in float.
float vertexMean(const absl::flat_hash_map<int, float> &weights, const std::array<std::int64_t, 3> &triangle) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const double w = static_cast<double>(weights.at(static_cast<int>(triangle[k])));
        sum = static_cast<float>(static_cast<double>(sum) + w / 3.0);
    }
    return sum;
}

bool heavier(const TextureCandidate &a, const TextureCandidate &b) { return a.weight > b.weight; }

class UVMapperImpl final : public UVMapper {
public:
    void clear() override {
        faceCandidates.clear();
        keyFrameFaces.clear();
    }

    void addCandidate(int face, const TextureCandidate &candidate) override { faceCandidates[face].push_back(candidate); }

    void getCandidates(int face, std::vector<TextureCandidate> &out) override {
        out.clear();
        const auto it = faceCandidates.find(face);
        if (it != faceCandidates.end()) out = it->second;
    }

    void updateWeights(const isoOctree::TriangleMesh &surface) override {
        const auto &triangles = surface.triangles;
        keyFrameFaces.clear();
        vertexNeighbours.clear();
        for (const auto &t : triangles)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) vertexNeighbours[static_cast<int>(t[a])].insert(static_cast<int>(t[b]));
        for (const auto &[face, list] : faceCandidates)
            for (const TextureCandidate &c : list) keyFrameFaces[c.keyFrameId].insert(face);

        // Coverage: vertices on the edge of a key frame's faces weigh 0, then
        // 0.2 per ring inwards up to 1.
        for (const auto &[keyFrame, faces] : keyFrameFaces) {
            regionOf(triangles, faces);
            frontier.clear();
            for (int v : region) {
                for (int n : vertexNeighbours.at(v)) {
                    if (!region.contains(n)) {
                        frontier.insert(v);
                        break;
                    }
                }
            }
            grow(frontier, 5, [](int ring) { return static_cast<float>(ring) / 5.0f; }, 1.0f);
            scale(triangles, keyFrame, faces);
        }
        for (auto &entry : faceCandidates) std::stable_sort(entry.second.begin(), entry.second.end(), heavier);

        // Seams: a key frame keeps its weight on the faces where it is best and
        // one ring around them (half), nothing further away.
        for (const auto &[keyFrame, faces] : keyFrameFaces) {
            regionOf(triangles, faces);
            frontier.clear();
            for (int face : faces) {
                const auto &list = faceCandidates.at(face);
                if (list.empty() || list.front().keyFrameId != keyFrame) continue;
                for (std::int64_t v : triangles.at(static_cast<std::size_t>(face))) frontier.insert(static_cast<int>(v));
            }
            grow(frontier, 2, [](int ring) { return 1.0f - 0.5f * static_cast<float>(ring); }, 0.0f);
            scale(triangles, keyFrame, faces);
        }
        for (auto &entry : faceCandidates) {
            auto &list = entry.second;
            std::stable_sort(list.begin(), list.end(), heavier);
            while (!list.empty() && !(list.back().weight > 0.0f)) list.pop_back();
        }
    }

    void selectRedundantKeyFrames(int maxKeyFrames, std::vector<int> &removed) override {
        removed.clear();
        while (keyFrameFaces.size() > static_cast<std::size_t>(std::max(maxKeyFrames, 0))) {
            int chosen = 0;
            std::size_t chosenCount = 0;
            for (const auto &[keyFrame, faces] : keyFrameFaces) {
                if (keyFrame == 0) continue;
                std::size_t count = 0;
                for (int face : faces) {
                    const auto it = faceCandidates.find(face);
                    if (it != faceCandidates.end() && !it->second.empty() && it->second.front().keyFrameId == keyFrame)
                        ++count;
                }
                if (chosen == 0 || count < chosenCount) {
                    chosen = keyFrame;
                    chosenCount = count;
                }
            }
            if (chosen == 0) return;
            if (chosen == keyFrameFaces.begin()->first || chosen == std::prev(keyFrameFaces.end())->first) return;
            for (int face : keyFrameFaces.at(chosen)) {
                auto &list = faceCandidates[face];
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [chosen](const TextureCandidate &c) { return c.keyFrameId == chosen; }),
                           list.end());
            }
            keyFrameFaces.erase(chosen);
            removed.push_back(chosen);
        }
    }

private:
    void regionOf(const std::vector<std::array<std::int64_t, 3>> &triangles, const IntSet &faces) {
        region.clear();
        for (int face : faces)
            for (std::int64_t v : triangles.at(static_cast<std::size_t>(face))) region.insert(static_cast<int>(v));
    }

    /// Rings from `seed` inside the region: ring r gets weight(r), at most
    /// `rings` rings; the rest of the region gets `rest`.
    template <class Weight>
    void grow(IntSet &seed, int rings, Weight weight, float rest) {
        vertexWeight.clear();
        IntSet &current = seed;
        for (int ring = 0; !current.empty() && ring < rings; ++ring) {
            next.clear();
            for (int v : current) {
                vertexWeight[v] = weight(ring);
                for (int n : vertexNeighbours.at(v))
                    if (!vertexWeight.contains(n) && !current.contains(n) && region.contains(n)) next.insert(n);
            }
            std::swap(current, next);
        }
        for (int v : region) vertexWeight.try_emplace(v, rest);
    }

    void scale(const std::vector<std::array<std::int64_t, 3>> &triangles, int keyFrame, const IntSet &faces) {
        for (int face : faces) {
            const float mean = vertexMean(vertexWeight, triangles.at(static_cast<std::size_t>(face)));
            for (TextureCandidate &c : faceCandidates.at(face))
                if (c.keyFrameId == keyFrame) c.weight *= mean;
        }
    }

    absl::flat_hash_map<int, std::vector<TextureCandidate>> faceCandidates;
    std::map<int, IntSet> keyFrameFaces;
    absl::flat_hash_map<int, IntSet> vertexNeighbours;
    IntSet region, frontier, next;
    absl::flat_hash_map<int, float> vertexWeight;
};

}  // namespace

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

}  // namespace reconstruction
