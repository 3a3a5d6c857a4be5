#ifndef LUMORIX_FRAME_HPP
#define LUMORIX_FRAME_HPP

// One camera image of a VIO output together with that camera's pose.

#include <cstdint>
#include <memory>

#include "lumorix/bitmap.hpp"
#include "lumorix/camera.hpp"

namespace lumorix {

/// Handed out as std::shared_ptr<const Frame> next to the output it belongs to;
/// never changed afterwards.
struct Frame {
    /// Camera index (0 primary, 1 secondary, ...).
    std::int32_t index = 0;
    CameraPose cameraPose;
    /// Empty when the frame carries no image.
    std::shared_ptr<const Bitmap> image;
};

}  // namespace lumorix

#endif
