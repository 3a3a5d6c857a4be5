#ifndef LUMORIX_TRACKER_CAMERA_FRAME_SET_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_SET_HPP

// The camera input of one time instant: one frame per camera position, the
// input frames first and, after rectification, their derived copies. Frame
// sets are pooled and reused: reset clears frames instead of destroying them.
// A frame set is used by one thread at a time and treated as read-only once
// handed on.
//
// The role accessors turn the lists of the frame set's configuration into
// frame pointers; positions outside the frame list throw std::out_of_range
// ("invalid vector subscript").

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumorix/types.hpp"
#include "tracker/camera/frame.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSetConfig;
struct Image;

class FrameSet {
public:
    /// Two frames of a list whose cameras overlap: the part of `otherFrame`'s
    /// image that `frame` also sees, in `otherFrame`'s pixels, and the two
    /// frames' positions in the list.
    struct OverlappingPair {
        const Frame *frame = nullptr;
        const Frame *otherFrame = nullptr;
        float x0 = 0.0f;
        float y0 = 0.0f;
        float x1 = 0.0f;
        float y1 = 0.0f;
        std::size_t index = 0;
        std::size_t otherIndex = 0;
    };

    /// Roles and camera records of the frames.
    std::shared_ptr<const FrameSetConfig> config;
    /// Time in seconds.
    double time = 0.0;
    /// The caller's tag; -1 in a new frame set.
    std::int32_t tag = -1;
    /// Sequence number, written by the odometry.
    std::int32_t frameNumber = 0;
    /// Debug and visualization record, when visualization is on.
    std::unique_ptr<odometry::FrameVisualization> visualization;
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
    /// Refills the set from the caller's frames: time, tag and configuration,
    /// `count` frames (negative: all of the input's), frame i from input frame
    /// i; drops both data images.
    void assignInput(const lumorix::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> config,
                     std::int32_t count);
    /// Refills the set from another one: its time and tag, `count` frames
    /// (negative: all of the other's) copied with Frame::copyFrom, both data
    /// images shared.
    void copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> config, std::int32_t count);

    /// Role accessors: fill `out` (emptied first) with the frames at the
    /// positions of one configuration list.
    void getEffectiveFrames(std::vector<Frame *> &out) const;
    void getDerivedFrames(std::vector<Frame *> &out) const;
    /// The depth-set frames up to, not including, the first without a bitmap.
    void getDepthSetFrames(std::vector<Frame *> &out) const;
    void getDataFrames(std::vector<Frame *> &out) const;
    void getSelectedFrames(std::vector<Frame *> &out) const;
    /// The frames the tracker, the odometry and SLAM work on: the selected
    /// frames when the set has a descriptor kind, else the effective frames
    /// when that role is set, else the data frames (empty when never set).
    void getTrackerFrames(std::vector<Frame *> &out) const;

    bool hasEffectiveFrames() const;
    bool hasDerivedFrames() const;
    bool hasDepthSetFrames() const;
    bool hasDataFrames() const;
    /// The set's descriptor kind: 0 none, 1 ORB, 2 FREAK.
    std::int32_t getSelectionMode() const;
    bool hasSelectionMode() const;

    /// For each frame of `frames` and each overlap of its camera record, the
    /// pair with the first other frame of the list showing that camera.
    /// Overlaps with cameras missing from the list are skipped.
    static void findOverlappingPairs(const std::vector<Frame *> &frames, std::vector<OverlappingPair> &out);
};

}  // namespace tracker

#endif
