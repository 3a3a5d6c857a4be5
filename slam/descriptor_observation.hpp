#ifndef LUMORIX_SLAM_DESCRIPTOR_OBSERVATION_HPP
#define LUMORIX_SLAM_DESCRIPTOR_OBSERVATION_HPP

// A binary descriptor together with the geometry of the observation that
// produced it.

#include <cstddef>
#include <cstdint>

namespace slam {

class DescriptorObservation {
public:
    /// First of the descriptor's bytes.
    virtual const std::uint8_t *descriptor() const = 0;
    virtual ~DescriptorObservation() = default;
};

struct DescriptorObservationBase {
    /// Unit viewing direction from the camera centre towards the point (map
    /// coordinates); zero where unknown.
    float direction[3] = {0.0f, 0.0f, 0.0f};
    /// Scale factor of the key point (0 where the producer has none).
    float scale = 0.0f;
    float logScaledDistance = 0.0f;
};

/// An observation that owns its N descriptor bytes.
template <std::size_t N>
class DescriptorObservationImpl : public DescriptorObservation, public DescriptorObservationBase {
public:
    static constexpr std::size_t kSize = N;
    std::uint8_t bytes[N] = {};

    const std::uint8_t *descriptor() const override { return bytes; }
};

}  // namespace slam

#endif
