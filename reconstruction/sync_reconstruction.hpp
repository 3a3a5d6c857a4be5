#ifndef LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define LUMORIX_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

// The dense reconstruction: turns the current key frames (camera pose, point
// cloud) into a triangle mesh. Every call rebuilds the surface from scratch:
// signed-distance samples are gathered from the key frames' clouds (the point
// itself, samples in front of it towards the camera and behind it into the
// surface), the cell octree is built over them, the samples are fused into its
// cells, and the zero level set is extracted as a crack-free mesh, open where
// nothing was observed.
//
// Carried over between calls: the random generator's stream (seeded with 0 at
// construction) and the cube when a call has no samples; the working tables
// and lists keep their storage, so a call on a like-sized set (into the same
// mesh) allocates nothing but, with seam blending, OpenCV's copy of each
// blended face's corners when it draws the face's mask. The mesh takes the
// texture atlas without a copy. One object serves one call at a time, on the reconstruction worker's
// thread.

#include <memory>
#include <vector>

#include "parameters/parameters_fwd.hpp"
#include "reconstruction/key_frame_input.hpp"
#include "reconstruction/mesh.hpp"

namespace reconstruction {

class SyncReconstruction {
public:
    virtual ~SyncReconstruction() = default;
    /// Rebuilds `mesh` (cleared first) from the key frames, in list order.
    /// A key frame without a point cloud is fatal ("x:83").
    virtual void reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) = 0;

    /// `parameters` must outlive the object.
    static std::unique_ptr<SyncReconstruction> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif
