#ifndef LUMORIX_TRACKER_DESCRIPTOR_RECORDS_HPP
#define LUMORIX_TRACKER_DESCRIPTOR_RECORDS_HPP

// The descriptor tracker's records: what one frame step writes (tracks with
// their descriptors), turning a frame's descriptor features into the tracker's
// own records with the candidate grid over them, and marking the records that
// lie where a lower-indexed frame already sees the scene.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/descriptor_feature.hpp"
#include "tracker/records/descriptor_observation.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "tracker/records/overlap_rect.hpp"
#include "util/grid_index.hpp"

namespace tracker {

/// What one frame step of the descriptor tracker writes: the tracks and the
/// descriptor of each of their observations (records shared with the SLAM
/// input). The odometry's tracker output extends it with its own flags.
struct DescriptorTrackerOutput {
    using DescriptorRef = slam::DescriptorRef;
    using FeatureDescriptors = slam::FeatureDescriptors;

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

    /// Empties the lists and the descriptor size, keeping storage.
    void clear() {
        features.clear();
        descriptorSize = 0;
        descriptorObservations.clear();
        descriptorBytes.clear();
        featureDescriptors.clear();
    }
};

inline float recordScale(const OrbFrameFeature &) { return -1.0f; }
inline float recordScale(const odometry::FreakDescriptorFeature &input) { return input.scale; }

/// Replaces `records` with one fresh record (no track, primary candidate) per
/// input feature that lies inside the width x height image and that
/// `unprojects(x, y)` accepts, in input order, and rebuilds `grid` over them
/// with cells of `cellFraction` x min(width, height).
template <class Input, class Record, class Unprojects>
void extractDescriptorRecords(const std::vector<Input> &inputs, int width, int height, float cellFraction,
                              Unprojects &&unprojects, std::vector<Record> &records, util::GridIndex &grid) {
    records.clear();
    grid.reset(width, height, cellFraction);
    for (const Input &input : inputs) {
        // Points outside the image would land in a border cell they do not belong to.
        if (!(input.x >= 0.0f && input.y >= 0.0f && input.x < float(width) && input.y < float(height))) continue;
        if (!unprojects(input.x, input.y)) continue;
        grid.add(input.x, input.y, records.size());
        Record &r = records.emplace_back();
        r.descriptor = input.descriptor;
        r.x = input.x;
        r.y = input.y;
        r.trackId = -1;
        r.scale = recordScale(input);
        r.primaryCandidate = 1;
    }
    grid.build();
}

/// Clears `primaryCandidate` on the records of every overlap's higher-indexed
/// frame that lie in its rectangle: a lower-indexed frame sees them already.
/// `lists[f]` are the records of tracker frame f; overlaps naming a frame
/// beyond the lists are ignored.
template <class Record>
void markOverlapRecords(const std::vector<OverlapRect> &overlaps, std::vector<std::vector<Record>> &lists) {
    for (const OverlapRect &o : overlaps) {
        if (o.otherFrameIndex <= o.frameIndex || o.otherFrameIndex >= lists.size()) continue;
        for (Record &r : lists[o.otherFrameIndex])
            if (r.x >= o.x0 && r.x < o.x1 && r.y >= o.y0 && r.y < o.y1) r.primaryCandidate = 0;
    }
}

}  // namespace tracker

#endif
