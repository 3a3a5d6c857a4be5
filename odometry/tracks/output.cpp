/*
 * Reads and extends the pose trail of an output record and maps back-end status codes to public
 * ones. The per-field readers go through one bounds-checked lookup, while the writer quietly does
 * nothing when the record has no trail.
 */
#include "odometry/tracks/output.hpp"

#include <stdexcept>

#include "util/logging.hpp"

namespace odometry {

int Output::poseTrailSize() const { return poseTrail ? int(poseTrail->size()) : 0; }

const Output::PoseTrailPose &Output::trailEntry(int i) const {
    // A record without a trail has no entry to read: the same error as an
    // index past the end, never a null dereference.
    if (!poseTrail || i < 0 || std::size_t(i) >= poseTrail->size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return (*poseTrail)[std::size_t(i)];
}

double Output::poseTrailTime(int i) const { return trailEntry(i).time; }
Eigen::Vector3d Output::poseTrailPosition(int i) const { return trailEntry(i).position; }
Eigen::Vector4d Output::poseTrailOrientation(int i) const { return trailEntry(i).orientation; }
int Output::poseTrailFrameNumber(int i) const { return trailEntry(i).frameNumber; }

void Output::addPoseTrailPose(int index, double time, const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation) {
    if (!poseTrail) return;
    PoseTrail &trail = *poseTrail;
    // The sign is tested first because a negative index cast to size_t wraps: -2 would ask for a
    // gigantic resize. With 2 entries and index 4 the trail grows to 5, leaving entries 2 and 3
    // zero.
    if (index >= 0 && trail.size() < std::size_t(index) + 1) {
        trail.resize(std::size_t(index) + 1, PoseTrailPose{});
    }
    // Still empty only when the index was negative; back() on an empty vector is undefined.
    if (trail.empty()) return;
    PoseTrailPose &last = trail.back();
    last.time = time;
    last.position = position;
    last.orientation = orientation;
}

lumorix::TrackingStatus trackingStatusLabel(int status) {
    switch (status) {
    case BackEndStatus::INIT:
    case BackEndStatus::ALIGNING: return lumorix::TrackingStatus::INIT;
    case BackEndStatus::TRACKING: return lumorix::TrackingStatus::TRACKING;
    case BackEndStatus::LOST: return lumorix::TrackingStatus::LOST_TRACKING;
    // Must not return, as no value follows the switch.
    default: LUMORIX_FATAL("invalid label");
    }
}

}  // namespace odometry
