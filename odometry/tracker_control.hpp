#ifndef LUMORIX_ODOMETRY_TRACKER_CONTROL_HPP
#define LUMORIX_ODOMETRY_TRACKER_CONTROL_HPP

// The odometry's owner of the feature trackers and the record the descriptor
// tracker writes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slam/descriptor_observation.hpp"
#include "tracker/feature.hpp"

namespace odometry {

class TrackerControl {
public:
    /// One observation slot of a feature: whether it has a descriptor and the
    /// position of that descriptor in `descriptorObservations`.
    struct DescriptorRef {
        std::uint8_t present = 0;
        std::int64_t index = 0;
    };

    struct FeatureDescriptors {
        DescriptorRef slot[2];
    };

    struct Output {
        /// Tracks in ascending id order.
        std::vector<tracker::Feature> features;
        /// Bytes per descriptor; 0 while no descriptor is written.
        std::uint64_t descriptorSize = 0;
        /// Observation values, one per written descriptor.
        std::vector<slam::DescriptorObservationBase> descriptorObservations;
        /// `descriptorSize` bytes per entry of `descriptorObservations`.
        std::vector<std::uint8_t> descriptorBytes;
        /// One per entry of `features`.
        std::vector<FeatureDescriptors> featureDescriptors;

        void clear() {
            features.clear();
            descriptorSize = 0;
            descriptorObservations.clear();
            descriptorBytes.clear();
            featureDescriptors.clear();
        }
    };

    virtual ~TrackerControl() = default;
};

static_assert(sizeof(slam::DescriptorObservationBase) == 20, "five 4-byte values");

}  // namespace odometry

#endif
