#ifndef LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP
#define LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_IMPL_HPP

// The implementation of SyncReconstruction, visible to its tests and
// benchmarks, which read the samples and the cell octree of the last call.
// Everyone else goes through SyncReconstruction::create.

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/cell_octree.hpp"
#include "reconstruction/sync_reconstruction.hpp"

namespace reconstruction {

class SyncReconstructionImpl final : public SyncReconstruction {
public:
    explicit SyncReconstructionImpl(const odometry::SlamParameters &parameters);

    void reconstruct(const std::vector<lumorix::mapping::KeyFrame> &keyFrames, Mesh &mesh) override;

    /// Of the last call.
    const std::vector<SurfaceSample> &samples() const { return samples_; }
    const CellOctree &octree() const { return octree_; }
    const isoOctree::TriangleMesh &surface() const { return surface_; }

    /// Adds one signed distance `value` with weight `weight` to the deepest
    /// cell containing `point`; returns that cell's depth, -1 when none.
    int fuse(const float point[3], float value, float weight);
    /// Gathers one key frame's samples (appended to the sample list).
    void gather(const lumorix::mapping::KeyFrame &keyFrame);
    /// Fuses every sample with its samples in front and behind.
    void fuseSamples();

private:
    void fillMesh(Mesh &mesh) const;

    const odometry::SlamParameters &parameters;
    std::mt19937 random;
    std::vector<SurfaceSample> samples_;
    CellOctree octree_;
    isoOctree::TriangleMesh surface_;
    /// World-to-camera transform of every current key frame.
    std::map<std::int32_t, Eigen::Matrix4f> keyFrameWorldToCamera;
    bool texturingWarned = false;
};

}  // namespace reconstruction

#endif
