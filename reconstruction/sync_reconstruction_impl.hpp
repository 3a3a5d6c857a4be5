#ifndef LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP
#define LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP

// The implementation of SyncReconstruction, visible to its tests and
// benchmarks, which read the samples and the cell octree of the last call.
// Everyone else goes through SyncReconstruction::create.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "lumorix/camera.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/mesh_finishing.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace reconstruction {

class SyncReconstructionImpl final : public SyncReconstruction {
public:
    explicit SyncReconstructionImpl(const odometry::SlamParameters &parameters);

    void reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) override;

    /// Of the last call.
    const std::vector<SurfaceSample> &samples() const { return samples_; }
    const CellOctree &octree() const { return octree_; }
    /// Unchanged by the finishing steps: extracting again gives the raw surface.
    CellOctree &octree() { return octree_; }
    const isoOctree::TriangleMesh &surface() const { return surface_; }

    /// Adds one signed distance `value` with weight `weight` to the deepest
    /// cell containing `point`; returns that cell's depth, -1 when none.
    int fuse(const float point[3], float value, float weight);
    /// Gathers one key frame's samples (appended to the sample list).
    void gather(const KeyFrameInput &keyFrame);
    /// Fuses every sample with its samples in front and behind.
    void fuseSamples();

    /// One face's texture option, by face index.
    struct FaceTexture {
        std::uint64_t face = 0;
        TextureCandidate candidate;
    };
    const std::vector<VertexInfo> &vertexInfos() const { return vertexInfos_; }
    const std::vector<FaceTexture> &faceTextures() const { return faceTextures_; }
    /// Key frames whose colour camera (and image, in the renderer) are held.
    const std::map<std::int32_t, std::shared_ptr<const lumorix::Camera>> &cameras() const { return keyFrameCameras; }
    TextureRenderer *renderer() { return textureRenderer.get(); }
    /// For tests: another UV mapper (texturing must be on).
    void replaceUvMapper(std::unique_ptr<UVMapper> mapper) { uvMapper = std::move(mapper); }

private:
    void finish(Mesh &mesh);
    void assignTextures();
    /// Adds the key frames of the cells around the octree corner `code` at
    /// `depth` to faceKeyFrames, which stays sorted by id, each once.
    void addCornerKeyFrames(std::uint64_t code, int depth);
    void forgetKeyFrames(const std::vector<KeyFrameInput> &keyFrames);

    const odometry::SlamParameters &parameters;
    std::mt19937 random;
    std::vector<SurfaceSample> samples_;
    std::unique_ptr<TextureRenderer> textureRenderer;
    std::unique_ptr<UVMapper> uvMapper;
    std::int32_t colorWidth = -1;
    std::int32_t colorHeight = -1;
    /// Colour camera of every key frame whose image the renderer holds.
    std::map<std::int32_t, std::shared_ptr<const lumorix::Camera>> keyFrameCameras;
    /// World-to-camera transform of every current key frame.
    std::map<std::int32_t, Eigen::Matrix4f> keyFrameWorldToCamera;
    CellOctree octree_;
    /// Extracts the surface; its nodes and tables serve every call.
    isoOctree::Octree<float> extractor_;
    isoOctree::TriangleMesh surface_;

    // Working lists, kept from call to call with their storage.
    std::vector<VertexInfo> vertexInfos_;
    VertexAdjacency adjacency;
    /// The key frames of each cell's samples: cellKeyFrameIds[first, second).
    isoOctree::FlatMap<OctreeKey, std::pair<std::uint32_t, std::uint32_t>, OctreeKeyHash> cellKeyFrames;
    std::vector<std::int32_t> cellKeyFrameIds;
    /// Per sample, its key frame's slot (-1: none); per slot, the last cell
    /// that counted the key frame.
    isoOctree::FlatMap<std::int32_t, std::int32_t, isoOctree::KeyHash> keyFrameSlots;
    std::vector<std::int32_t> sampleSlots;
    std::vector<std::uint32_t> slotSeen;
    /// The key frames around a face's centre, ascending.
    std::vector<std::int32_t> faceKeyFrames;
    std::vector<FaceTexture> faceTextures_;
    std::vector<TextureCandidate> candidates;
    /// Sorted.
    std::vector<std::int32_t> currentKeyFrames;
    std::vector<int> removedIds;
};

}  // namespace reconstruction

#endif
