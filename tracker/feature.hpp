#ifndef LUMORIX_TRACKER_FEATURE_HPP
#define LUMORIX_TRACKER_FEATURE_HPP

// One track in one frame set.

#include <cstdint>

namespace tracker {

/// A plain copyable record of up to two observations of one track: the
/// primary one and a second one (stereo partner or overlapping camera). The
/// defaults are those of a fresh record.
struct Feature {
    struct Point {
        float x = -1.0f;
        float y = -1.0f;
    };

    /// Track id, unique within the session; -1 on an unadopted candidate.
    std::int32_t id = -1;
    /// Index of each observation's frame in the tracker-frame list; -1 none.
    std::int32_t cameraIndex[2] = {-1, -1};
    /// Status of each observation: 0 none, 1 tracked, 2 regained stereo,
    /// 3 to 9 failure kinds.
    std::int32_t status[2] = {0, 0};
    /// Pixel position of each observation.
    Point point[2];
    /// Carried, not read, by the tracker; the odometry keeps the track's depth
    /// here (-1 when unknown).
    float reservedValue = -1.0f;
    /// Frame sets for which the track has been output.
    std::uint64_t age = 0;
    /// Frame number of the frame set the record describes.
    std::int32_t frameNumber = -1;
    /// Per observation, the descriptor tracker's index into the frame's
    /// descriptor list; -1 otherwise.
    std::int32_t reservedIndex[2] = {-1, -1};
};

}  // namespace tracker

#endif
