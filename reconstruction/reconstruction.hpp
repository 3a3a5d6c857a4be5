#ifndef LUMORIX_RECONSTRUCTION_RECONSTRUCTION_HPP
#define LUMORIX_RECONSTRUCTION_RECONSTRUCTION_HPP

// The dense reconstruction as SLAM feeds it: the mapper hands over the current
// key-frame set (and, for texturing, the colour image of each new key frame);
// one background thread, "dense reconstruction", rebuilds the whole mesh from
// the newest set and publishes it, and SLAM attaches the latest mesh to the
// following mapper outputs. SLAM never waits for a build, except for the final
// map, whose output carries the mesh built from it.
//
// Calling protocol of the mapper, once per mapper output: with texturing on
// and key frames in the map, addImage with the key frame of the largest id;
// if isBusy, drop the set; then addKeyFrames. The final set is never dropped:
// waitUntilIdle, addKeyFrames, waitUntilIdle, and the final output gets
// getMesh. getMesh after each input. All of these from one thread (SLAM's);
// the destructor may run on another. Key frames without a point cloud are
// left out of every set (warned once).
//
// At destruction a set still waiting is built first when `meshSavePath` is set,
// and the latest mesh is written there as OBJ with MTL and PNG; a file that
// cannot be written is a warning, and so is a folder removed since the session
// was built (it is not created again).

#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "reconstruction/key_frame_input.hpp"
#include "reconstruction/mesh.hpp"

namespace reconstruction {

class Reconstruction {
public:
    virtual ~Reconstruction() = default;
    /// Replaces the waiting key-frame set by `batch` (copied now, without
    /// images; nothing of it is read later).
    virtual void addKeyFrames(const KeyFrameBatch &batch) = 0;
    /// Keeps a private copy of the key frame's colour image until its key frame
    /// appears in a set; a second call for the same id is ignored.
    virtual void addImage(const KeyFrameInput &keyFrame) = 0;
    /// The latest published mesh, never changed afterwards; null before the first.
    virtual std::shared_ptr<const Mesh> getMesh() = 0;
    /// True from addKeyFrames until the mesh of that set is published.
    virtual bool isBusy() = 0;
    /// Returns once no set is waiting or being built (polls every 20 ms).
    virtual void waitUntilIdle() = 0;

    /// Null when `meshEnabled` is off. `parameters` must outlive the worker.
    static std::unique_ptr<Reconstruction> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif
