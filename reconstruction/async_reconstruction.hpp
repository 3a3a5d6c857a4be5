#ifndef LUMORIX_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP
#define LUMORIX_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP

// The reconstruction worker behind Reconstruction, visible to its tests, which
// read the colour images it keeps. Everyone else goes through
// Reconstruction::create.
//
// The worker's lock guards `pending` (with its generation), `images` and
// `latestMesh`; it is never held while a mesh is built or while the OBJ is
// written. The worker thread alone uses `reconstructor`, `meshes` and
// `workingMesh`.
//
// Meshes are reused once nobody else holds them (their lists keep their
// storage); a mesh let go of lets go of its texture at the next build, so
// that only meshes somebody holds keep a texture atlas.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/worker.hpp"

namespace reconstruction {

class AsyncReconstruction final : public Reconstruction {
public:
    /// Starts the thread ("dense reconstruction"); std::system_error when it cannot.
    explicit AsyncReconstruction(const odometry::SlamParameters &parameters);
    ~AsyncReconstruction() override;

    void addKeyFrames(const KeyFrameBatch &batch) override;
    void addImage(const KeyFrameInput &keyFrame) override;
    std::shared_ptr<const Mesh> getMesh() override;
    bool isBusy() override;
    void waitUntilIdle() override;

    /// Ids of the colour images waiting for their key frame.
    std::vector<std::int64_t> imageIds();

private:
    void run(util::Worker &worker);
    /// A mesh nobody else holds, cleared; clears every other such mesh too.
    std::shared_ptr<Mesh> nextMesh();

    const odometry::SlamParameters &parameters;
    /// Copies of the newest key-frame set; empty: no job.
    std::vector<KeyFrameInput> pending;
    /// Counts the sets handed over: a build empties `pending` only when no
    /// newer set arrived meanwhile.
    std::uint64_t generation = 0;
    /// Key frames without a point cloud were reported (once per worker).
    std::atomic<bool> warnedCloudless{false};
    /// A colour image kept for its key frame: the camera and a private copy.
    struct ColorImage {
        std::shared_ptr<const lumorix::Camera> camera;
        std::shared_ptr<lumorix::Bitmap> image;
    };
    std::map<std::int64_t, ColorImage> images;
    std::unique_ptr<SyncReconstruction> reconstructor;
    std::vector<std::shared_ptr<Mesh>> meshes;
    std::shared_ptr<Mesh> workingMesh;
    std::shared_ptr<Mesh> latestMesh;
    // Last: the loop uses the members above.
    util::Worker worker;
};

}  // namespace reconstruction

#endif
