#ifndef LUMORIX_TRACKER_CAMERA_FRAME_SET_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_SET_HPP

// The camera input of one time instant: one frame per camera position, the
// input frames first and, after rectification, their derived copies. Frame
// sets are pooled and reused: reset clears frames instead of destroying them.
// A frame set is used by one thread at a time and treated as read-only once
// handed on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/camera/frame.hpp"

namespace tracker {

class FrameSetConfig;
class Image;

class FrameSet {
public:
    /// Roles and camera records of the frames.
    std::shared_ptr<const FrameSetConfig> config;
    /// Time in seconds.
    double time = 0.0;
    /// The caller's tag; -1 in a new frame set.
    std::int32_t tag = -1;
    /// Sequence number, written by the odometry.
    std::int32_t frameNumber = 0;
    /// The frames, by position.
    std::vector<std::unique_ptr<Frame>> frames;
    /// Data images of positions 0 and 1 made on the mono, stereo and RGB-D roads.
    std::array<std::shared_ptr<Image>, 2> images;

    FrameSet();
    ~FrameSet();

    /// Takes time, tag and configuration, clears every frame (the count stays)
    /// and drops both data images.
    void reset(double time, std::int32_t tag, std::shared_ptr<const FrameSetConfig> config);
    /// Destroys frames from the back or appends new ones until there are n.
    void resize(std::size_t n);
};

}  // namespace tracker

#endif
