#ifndef LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_IMPL_HPP
#define LUMORIX_RECONSTRUCTION_TEXTURE_RENDERER_IMPL_HPP

// The implementation of TextureRenderer, visible to its tests, which read the
// grid. Everyone else goes through TextureRenderer::create.
//
// Memory: the atlas of images and each texture are atlas-sized images whose
// pixels are zero until drawn, allocated zero-filled: the system commits
// their pages when they are first written, so an atlas costs the rows its
// tiles reach, not its whole size. Each keeps the row from which on every
// pixel is zero, and copies and clears stop there. A texture is handed to its
// mesh by reference (getTexture); resetTexture draws the next one into a
// buffer nobody else holds, so the mesh's stays as it was. At most two
// texture buffers are kept: while meshes hold both, a new one is made and the
// meshes keep the old ones to themselves.

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include "reconstruction/texture_renderer.hpp"

namespace reconstruction {

/// cv::getAffineTransform of three point pairs, written into `out` (2 x 3,
/// row major) instead of a new matrix: the same linear system, solved the
/// same way.
void affineTransform(const cv::Point2f from[3], const cv::Point2f to[3], double out[6]);
/// cv::warpAffine(from, to, forward, to.size(), INTER_LINEAR,
/// BORDER_REFLECT_101) for 8-bit three-channel images, in OpenCV's own
/// arithmetic (the same pixels): the inverse map in double precision, source
/// positions in 1/32 pixel from 10-bit fixed point, 15-bit bilinear weights.
/// Without OpenCV's working buffers, which it allocates per call.
void warpBilinear(const cv::Mat &from, cv::Mat &to, const double forward[6]);
/// cv::fillConvexPoly(image, corners, 3, color, LINE_8) for 8-bit images (the
/// same pixels: the outline drawn as 8-connected lines, then the scan lines
/// between the edges in 16-bit fixed point), without the copy of the corners
/// OpenCV makes on the heap per call. A corner outside the image, or another
/// pixel type, is left to OpenCV (which clips the outline).
void fillTriangle(cv::Mat &image, const cv::Point corners[3], const cv::Scalar &color);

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
    const cv::Mat &getTexture() const override;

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
    /// An atlas-sized image; its rows from `rows` on are zero.
    struct Atlas {
        cv::Mat image;
        int rows = 0;
    };

    void growAtlas(const cv::Mat &image);
    /// A texture buffer nobody else holds (made when there is none), and its index.
    int freeTexture();
    bool nextPatchOrigin(cv::Point &origin);
    cv::Point2f atlasPixel(int keyFrameId, const float uv[2]) const;

    const odometry::SlamParameters &parameters;
    int downscale = 1;
    int tilesPerSide = 0;
    int tileCount = 0;
    absl::flat_hash_map<int, int> keyFrameTiles;
    std::vector<int> freeTiles;
    cv::Mat imageAtlas;
    /// The rows of imageAtlas that may hold image pixels.
    int atlasRows = 0;
    std::vector<Atlas> textures;
    /// The texture getTexture gives; -1: none.
    int current = -1;
    int patchTile = 0;
    int patchIndex = 0;
    cv::Mat converted, patch, blendSource, blendSum, blendMask;
    /// The affine map of one blended candidate (row major).
    double affine[6] = {0, 0, 0, 0, 0, 0};
    std::vector<cv::Point2f> destination, patchTriangle, source;
    std::vector<cv::Point> maskTriangle;
};

}  // namespace reconstruction

#endif
