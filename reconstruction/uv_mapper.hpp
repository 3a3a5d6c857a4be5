#ifndef LUMORIX_RECONSTRUCTION_UV_MAPPER_HPP
#define LUMORIX_RECONSTRUCTION_UV_MAPPER_HPP

// Chooses, per face of the extracted surface, which key-frame images texture
// it and with what weight. The dense reconstruction projects each face into
// the key frames that see it and hands over one candidate per (face, key
// frame); the mapper re-weights them by how deep the face lies inside each
// key frame's coverage (five vertex rings) and by which key frame the
// neighbouring faces prefer (two rings around the faces where a key frame is
// best), orders each list best first and drops non-positive weights. It then
// names the key frames whose images the texture atlas may give up.
//
// Used from the reconstruction worker's thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/iso_octree/octree.hpp"

namespace reconstruction {

/// One texture option of one face.
struct TextureCandidate {
    /// Key frame whose image textures the face; 0 for colour-only candidates.
    std::int32_t keyFrameId = 0;
    /// Per vertex (face order), in the key frame's image: (x / width, 1 - y / height).
    float uv[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    /// Red, green, blue per vertex; read only for colour-only candidates.
    std::uint8_t color[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    /// Coloured through a 2x2 patch of `color` instead of an image.
    bool colorOnly = false;
    /// Larger is better.
    float weight = 1.0f;
};

class UVMapper {
public:
    virtual ~UVMapper() = default;
    /// Forgets every candidate.
    virtual void clear() = 0;
    virtual void addCandidate(int face, const TextureCandidate &candidate) = 0;
    /// The face's list (empty when it has none), best first after updateWeights.
    virtual void getCandidates(int face, std::vector<TextureCandidate> &out) = 0;
    /// Re-weights, sorts and trims every list over the surface's triangles.
    virtual void updateWeights(const isoOctree::TriangleMesh &surface) = 0;
    /// While more than `maxKeyFrames` key frames have candidates, takes out the
    /// one that is best on the fewest faces (never the smallest or largest id:
    /// choosing one of those stops) and appends its id to `removed`.
    virtual void selectRedundantKeyFrames(int maxKeyFrames, std::vector<int> &removed) = 0;

    static std::unique_ptr<UVMapper> create();
};

}  // namespace reconstruction

#endif
