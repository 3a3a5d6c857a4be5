#ifndef LUMORIX_RECONSTRUCTION_KEY_FRAME_INPUT_HPP
#define LUMORIX_RECONSTRUCTION_KEY_FRAME_INPUT_HPP

// What the dense reconstruction reads of a key frame: its id, the primary
// camera's pose, the colour camera and image it textures from, and the point
// cloud it samples. Images and clouds are shared with whoever made the record
// (never copied here); the reconstruction copies what it keeps.

#include <cstdint>
#include <memory>
#include <vector>

#include "lumorix/bitmap.hpp"
#include "lumorix/camera.hpp"
#include "util/point_cloud.hpp"

namespace reconstruction {

struct KeyFrameInput {
    /// The key frame's id in the SLAM map.
    std::int64_t id = 0;
    /// The primary camera's camera-to-world pose and model.
    lumorix::CameraPose primaryPose;
    /// The colour camera (the primary camera's geometry); null without a
    /// colour frame.
    std::shared_ptr<const lumorix::Camera> colorCamera;
    /// The colour image; null when none is kept.
    std::shared_ptr<lumorix::Bitmap> colorImage;
    /// In the primary camera's coordinates; null when the key frame has none.
    std::shared_ptr<const util::PointCloud> pointCloud;
};

/// One key-frame set handed to the reconstruction: every key frame of the map,
/// by ascending id.
struct KeyFrameBatch {
    std::vector<KeyFrameInput> keyFrames;
};

}  // namespace reconstruction

#endif
