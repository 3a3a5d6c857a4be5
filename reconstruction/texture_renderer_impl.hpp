#ifndef LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_IMPL_HPP
#define LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_IMPL_HPP

// The implementation of TextureRenderer, visible to its tests, which read the
// grid. Everyone else goes through TextureRenderer::create.

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include "reconstruction/texture_renderer.hpp"

namespace reconstruction {

class TextureRendererImpl final : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    void addImage(int keyFrameId, const lumorix::Bitmap &image) override;
    void removeImage(int keyFrameId) override;
    Uv toAtlasUv(int keyFrameId, const float uv[2]) const override;
    void resetTexture() override;
    void reserveColorPatches(int count) override;
    void blendFace(const FaceUv &face, const std::vector<TextureCandidate> &candidates) override;
    bool paintColorPatch(const TextureCandidate &candidate, Uv out[3]) override;
    const cv::Mat &getTexture() const override { return texture; }

    /// Column and row of a tile in the current grid.
    cv::Point tileCoordinates(int tile) const;
    cv::Rect tileRect(int tile) const;
    int tiles() const { return tilesPerSide; }
    int scale() const { return downscale; }
    int tile(int keyFrameId) const { return keyFrameTiles.at(keyFrameId); }
    const cv::Mat &images() const { return imageAtlas; }
    /// Colour patches the spare tiles can still take after resetTexture.
    long long patchCapacity() const;

private:
    void growAtlas(const cv::Mat &image);
    bool nextPatchOrigin(cv::Point &origin);
    cv::Point2f atlasPixel(int keyFrameId, const float uv[2]) const;

    const odometry::SlamParameters &parameters;
    int downscale = 1;
    int tilesPerSide = 0;
    int tileCount = 0;
    absl::flat_hash_map<int, int> keyFrameTiles;
    std::vector<int> freeTiles;
    cv::Mat imageAtlas;
    cv::Mat texture;
    int patchTile = 0;
    int patchIndex = 0;
    cv::Mat converted, patch, blendSource, blendSum, blendMask;
    std::vector<cv::Point2f> destination, patchTriangle, source;
    std::vector<cv::Point> maskTriangle;
};

}  // namespace reconstruction

#endif
