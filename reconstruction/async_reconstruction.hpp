#ifndef LUMORIX_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP
#define LUMORIX_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP

// The dense reconstruction as the SLAM pipeline feeds it: mapper outputs are
// queued for a worker that keeps the latest finished mesh. The SLAM pipeline
// builds none until the worker exists (its factory seam gives null).

#include <memory>

#include "lumorix/mapping.hpp"
#include "reconstruction/mesh.hpp"

namespace reconstruction {

class AsyncReconstruction {
public:
    virtual ~AsyncReconstruction() = default;
    /// Queues the output for the worker, which keeps it.
    virtual void addKeyFrames(std::shared_ptr<const lumorix::mapping::MapperOutput> output) = 0;
    /// Texturing input: a key frame of the output map.
    virtual void addImage(const lumorix::mapping::KeyFrame &keyFrame) = 0;
    /// The latest finished mesh; null when none.
    virtual std::shared_ptr<Mesh> getMesh() = 0;
    virtual bool isBusy() const = 0;
    virtual void waitUntilIdle() = 0;
};

}  // namespace reconstruction

#endif
