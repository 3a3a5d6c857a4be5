#ifndef LUMORIX_SLAM_DESCRIPTOR_OBSERVATION_HPP
#define LUMORIX_SLAM_DESCRIPTOR_OBSERVATION_HPP

// A binary descriptor together with the geometry of the observation that
// produced it.

#include <cstddef>
#include <cstdint>
#include <vector>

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

/// One observation slot of a track: whether it has a descriptor and the
/// position of that descriptor in the store's observation list.
struct DescriptorRef {
    std::uint8_t present = 0;
    std::int64_t index = 0;
};

/// The descriptor slots of one track: slot 0 its first view, slot 1 its second.
struct FeatureDescriptors {
    DescriptorRef slot[2];
};

/// Descriptors of the stereo tracks of one frame set, as the descriptor
/// tracker writes them and the SLAM input carries them.
struct StereoTrackDescriptorStore {
    /// Bytes per descriptor; 0 while no descriptor is written.
    std::uint64_t descriptorSize = 0;
    /// Observation values, one per written descriptor.
    std::vector<DescriptorObservationBase> descriptorObservations;
    /// `descriptorSize` bytes per entry of `descriptorObservations`.
    std::vector<std::uint8_t> descriptorBytes;
    /// One per track.
    std::vector<FeatureDescriptors> featureDescriptors;

    /// Empties the lists and the descriptor size, keeping storage.
    void clear() {
        descriptorSize = 0;
        descriptorObservations.clear();
        descriptorBytes.clear();
        featureDescriptors.clear();
    }
};

}  // namespace slam

#endif
