#ifndef LUMORIX_ODOMETRY_FREAK_DESCRIPTOR_FEATURE_HPP
#define LUMORIX_ODOMETRY_FREAK_DESCRIPTOR_FEATURE_HPP

#include <array>
#include <cstdint>

namespace odometry {

/// A FREAK descriptor with its keypoint: the element of a frame's FREAK list
/// and of the descriptor tracker's own lists. 84 bytes; the recorded-input
/// reader fills the same slots under other names (third, fourth and fifth
/// keypoint value for `trackId`, `scale` and `primaryCandidate`).
struct FreakDescriptorFeature {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    /// Track this feature belongs to; in a frame's list, the value given with
    /// the input.
    std::int32_t trackId = -1;
    /// Size of the feature; only values above 0 are used.
    float scale = -1.0f;
    /// Non-zero when the feature may carry a track's primary observation.
    /// Records made from caller input hold the bits of the float -1.0 here,
    /// which nothing reads.
    std::uint32_t primaryCandidate = 0;
};

static_assert(sizeof(FreakDescriptorFeature) == 84, "FREAK records are 84 bytes");

}  // namespace odometry

#endif
