#ifndef LUMORIX_TRACKER_DESCRIPTOR_FEATURE_HPP
#define LUMORIX_TRACKER_DESCRIPTOR_FEATURE_HPP

// ORB descriptor features: the records a frame carries and the descriptor
// tracker's own records.

#include <array>
#include <cstdint>

namespace tracker {

/// An ORB feature as a frame carries it.
struct OrbFrameFeature {
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};
};

/// One ORB feature of one tracker frame in the descriptor tracker's lists.
/// Same layout as odometry::FreakDescriptorFeature with 32 descriptor bytes.
struct OrbDescriptorFeature {
    std::array<std::uint8_t, 32> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    /// Track this feature belongs to in its frame set; -1 none.
    std::int32_t trackId = -1;
    /// Always -1 for ORB.
    float scale = -1.0f;
    /// Non-zero when the feature may carry a track's primary observation.
    std::uint32_t primaryCandidate = 0;
};

}  // namespace tracker

#endif
