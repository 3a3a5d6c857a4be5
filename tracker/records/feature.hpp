#ifndef LUMORIX_TRACKER_FEATURE_HPP
#define LUMORIX_TRACKER_FEATURE_HPP

// The record of one feature track in one frame set, its observation statuses
// and the motion-prediction callback the trackers are given.

#include <cstdint>
#include <functional>
#include <vector>

namespace tracker {

class Frame;

/// Status of one observation of a track. An observation is good when its
/// status is TRACKED or RECOVERED (see isGoodStatus).
enum FeatureStatus : std::int32_t {
    /// No observation in this slot.
    NONE = 0,
    /// Tracked, detected or matched.
    TRACKED = 1,
    /// A track that had only a primary observation regained a second one.
    RECOVERED = 2,
    /// Optical flow or stereo matching failed.
    LOST = 3,
    /// Rejected as an outlier.
    OUTLIER = 4,
    /// Flowed outside the image.
    OUTSIDE_IMAGE = 5,
    /// Not valid for the camera model, in the border margin or outside the overlap.
    INVALID_PIXEL = 6,
    /// Failed the epipolar consistency test.
    EPIPOLAR_FAILURE = 7,
    /// Merged into a nearby track, or dropped by a quota or by culling.
    REMOVED = 8,
    /// Inside a mask rectangle.
    MASKED = 9,
};

inline bool isGoodStatus(std::int32_t status) { return status == TRACKED || status == RECOVERED; }

/// One track in one frame set: a plain copyable record carrying up to two
/// observations (the primary one and a stereo or overlap partner).
struct Feature {
    struct Point {
        float x = -1.0f;
        float y = -1.0f;
    };

    /// Track id, unique in a session; -1 on a detection candidate.
    std::int32_t id = -1;
    /// Index of each observation's frame in the frame set's tracker-frame
    /// list; -1 none.
    std::int32_t cameraIndex[2] = {-1, -1};
    /// FeatureStatus of each observation.
    std::int32_t status[2] = {NONE, NONE};
    /// Pixel position of each observation.
    Point point[2];
    /// The track's depth in metres as the odometry knows it; -1 from the
    /// trackers, which neither read nor change it.
    float reservedValue = -1.0f;
    /// Number of frame sets the track has been output for.
    std::uint64_t age = 0;
    /// Sequence number of the frame set the record describes.
    std::int32_t frameNumber = -1;
    /// Per observation: position in its frame's descriptor list (descriptor
    /// tracker only); -1 otherwise.
    std::int32_t reservedIndex[2] = {-1, -1};
};

/// Predicts where `points` of frame `from` appear in frame `to`.
/// `fromPrevious` / `toPrevious` are 1 when that frame belongs to the previous
/// frame set and 0 for the current one. Contract: `predicted` is cleared and
/// receives exactly one point per input point, in input order; a point that
/// cannot be predicted is copied unchanged.
using PredictFunction = std::function<void(const std::vector<Feature::Point> &points,
                                           const std::vector<int> &trackIds, const Frame *from, const Frame *to,
                                           int fromPrevious, int toPrevious,
                                           std::vector<Feature::Point> &predicted)>;

}  // namespace tracker

#endif
