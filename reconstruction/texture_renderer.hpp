#ifndef LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The texture atlas of the dense mesh: one 8-bit blue-green-red image divided
// into a square grid of equal tiles, one tile per key-frame image. The atlas
// size is fixed by the first image (as many of its size as fit across
// `textureAtlasSize`); when the tiles run out the grid is refined: every tile
// shrinks to half size at the same column and row, and new tiles fill the
// other three quarters. Faces take their texture coordinates from their key
// frame's tile; faces no image covers get 2x2 colour patches in spare tiles;
// seams are blended from several key frames.
//
// Coordinates: u to the right and v upward, both in [0, 1].
// Used from the reconstruction worker's thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "lumorix/bitmap.hpp"
#include "parameters/parameters_fwd.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace reconstruction {

class TextureRenderer {
public:
    /// The first candidate's key frame and image coordinates of one face.
    struct FaceUv {
        std::int32_t keyFrameId = 0;
        float uv[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    };
    using Uv = std::array<float, 2>;

    virtual ~TextureRenderer() = default;
    /// Gives the key frame a tile (its own again when it has one) and draws the
    /// image there, resized when its size is not the tile's. Images with other
    /// than 1, 3 or 4 channels are fatal ("invalid channels"); so is a first
    /// image whose larger side is not below `textureAtlasSize` ("x:47").
    virtual void addImage(int keyFrameId, const lumorix::Bitmap &image) = 0;
    /// Releases the key frame's tile (pixels stay until reused).
    virtual void removeImage(int keyFrameId) = 0;
    /// Image coordinates of a key frame to atlas coordinates; (0, 0) for id 0.
    /// Throws std::out_of_range for a key frame without a tile.
    virtual Uv toAtlasUv(int keyFrameId, const float uv[2]) const = 0;
    /// Starts a new texture: a copy of the images, patches from the start. A
    /// texture somebody still holds (a mesh, through getTexture) is left as
    /// it is; the new one is drawn elsewhere.
    virtual void resetTexture() = 0;
    /// Makes room for `count` colour patches: refines the grid while the spare
    /// tiles cannot hold them and the tiles stay at least the minimum size.
    virtual void reserveColorPatches(int count) = 0;
    /// Overwrites the face's triangle with the weighted blend of the candidates.
    virtual void blendFace(const FaceUv &face, const std::vector<TextureCandidate> &candidates) = 0;
    /// Paints the candidate's colours as a 2x2 patch in a spare tile and gives
    /// the atlas coordinates of the face's three vertices. False, with nothing
    /// painted, when no spare tile is left.
    virtual bool paintColorPatch(const TextureCandidate &candidate, Uv out[3]) = 0;
    /// The current texture. Copies of the matrix header share its pixels: a
    /// mesh takes the texture this way, without copying the atlas, and keeps
    /// it unchanged after the next resetTexture.
    virtual const cv::Mat &getTexture() const = 0;

    /// `parameters` must outlive the renderer.
    static std::unique_ptr<TextureRenderer> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif
