#ifndef LUMORIX_ODOMETRY_TRACK_STORE_HPP
#define LUMORIX_ODOMETRY_TRACK_STORE_HPP

// The visual update's memory of feature tracks: for the recent camera frames of
// one odometry session, every track seen in each frame with its pixel,
// normalized and rolling-shutter corrected coordinates, image velocity and an
// optional stereo (or depth) point with its uncertainty.
//
// Frames stand in a fixed relation to the filter's pose trail: while a frame is
// processed, frames[0] is that frame (the filter's current pose) and frames[i],
// i >= 1, is the frame of trail pose i - 1. addFrame decides which old entry
// goes when the store is full and returns its index r; the session then drops
// trail pose r - 1 (EKF::augmentPoseTrail). Frames that SLAM still needs are
// protected from thinning.
//
// Index arguments and results are positions in `frames`. The store is used by
// the one thread that processes the session's samples; no locks.
//
// Steady state allocates nothing: the per-frame hash maps are recycled (a map
// that leaves with a removed entry is emptied, keeping its storage, and handed
// to the next new entry) and every scratch vector keeps its capacity.

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include "odometry/records/triangulation_records.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "tracker/records/frame_visualization.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;
struct Output;

/// 64-bit FNV-1a over the four bytes of a track id, least significant byte
/// first (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
struct TrackIdHash {
    std::size_t operator()(std::int32_t id) const {
        std::uint64_t h = 0xcbf29ce484222325ull;
        const std::uint32_t u = static_cast<std::uint32_t>(id);
        for (int b = 0; b < 4; ++b) {
            h ^= (u >> (8 * b)) & 0xffu;
            h *= 0x100000001b3ull;
        }
        return static_cast<std::size_t>(h);
    }
};

/// A track's sight in one camera of one frame.
struct ObservationView {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector2d pixel{-1.0, -1.0};
    /// Normalized image coordinates (ray / z), moved to the middle of the
    /// rolling-shutter readout (see TrackStore::updateVelocities).
    Eigen::Vector2d normalized{-1.0, -1.0};
    /// Rate of change of `rawNormalized`, normalized units per second.
    Eigen::Vector2d velocity{0.0, 0.0};
    /// Normalized image coordinates before the rolling-shutter correction.
    Eigen::Vector2d rawNormalized{-1.0, -1.0};
    /// Position along the readout: row / height, or column / width for a
    /// shutter that rolls along columns.
    double shutterFraction = 0.0;
};

/// One track in one frame.
struct TrackObservation {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    /// View 0: the first camera; view 1: the other camera of a stereo pair.
    ObservationView views[2];
    /// Camera of each view; -1 when the view is absent (mono: cameraIndex[1] = -1).
    int cameraIndex[2] = {-1, -1};
    /// The point in view 0's camera, inverse-depth form (X/Z, Y/Z, 1/Z).
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    /// d point / d(view 0 x, view 0 y, view 1 x, view 1 y), normalized coordinates.
    Eigen::Matrix<double, 3, 4> pointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    /// Covariance of `point` for unit-variance normalized coordinates.
    Eigen::Matrix3d pointCovariance = Eigen::Matrix3d::Zero();
    /// A visual update consumed this observation.
    bool used = false;
    /// `point`, `pointJacobian` and `pointCovariance` hold a valid stereo or depth point.
    bool hasPoint = false;
};

using TrackMap = absl::flat_hash_map<std::int32_t, TrackObservation, TrackIdHash>;

/// The observations of one camera frame set.
struct FrameEntry {
    int frameNumber = 0;
    double time = 0.0;
    TrackMap tracks;
};

/// Pixel history of a track: pixels newest first, alive = seen in the newest frame.
using TrackHistory = FrameVisualization::TrackHistory;

class TrackStore {
public:
    /// Refuses (fatal, naming the key and its value) settings under which the
    /// trail thinning or the random selection cannot work: a negative
    /// `trailSparseCount` or `trailStrideCount`, `trailStride` < 1 while
    /// `trailStrideCount` > 0, `cameraTrailLength` - `trailStrideCount` -
    /// `trailSparseCount` < 2, a negative `extraPointCount`, and an
    /// `observationSampleFraction` outside [0, 1]. Starts with one entry,
    /// addFrame(0, 0.0). The record must outlive the store.
    explicit TrackStore(const Parameters &parameters);

    TrackStore(const TrackStore &) = delete;
    TrackStore &operator=(const TrackStore &) = delete;

    // ---- frame management ------------------------------------------------

    /// Trims when more than `cameraTrailLength` entries are stored (r = the
    /// removed index, else r = `cameraTrailLength`), then inserts a new empty
    /// entry at the front. Returns r; the session drops trail pose r - 1.
    int addFrame(int frameNumber, double time);
    /// Erases frames[0] and empties the tracks of the entry that becomes
    /// frames[0]. Needs at least two entries (std::out_of_range otherwise).
    void dropNewestFrame();
    /// Removes one entry and returns its former index: the oldest unprotected
    /// entry at or after the first empty one (unless `trailKeepEmptyFrames`),
    /// else the thinning target; when every attempt is refused, the entry at
    /// index `cameraTrailLength` - `trailStrideCount` - `trailSparseCount`.
    int trim();
    /// False, changing nothing, for a frame SLAM still needs (pending, or a key
    /// frame while key-frame protection is on); otherwise erases the entry.
    bool tryRemoveFrame(int index);

    // ---- queries -----------------------------------------------------------

    std::size_t frameCount() const { return frames_.size(); }
    const FrameEntry &frame(int index) const;
    FrameEntry &frame(int index);
    /// The newest entry's map; the track intake fills it.
    TrackMap &newestTracks();
    /// Sets the frame number and time of frames[0].
    void setNewestFrame(int frameNumber, double time);

    /// Index of the newest entry with that frame number, -1 when none.
    int findFrame(int frameNumber) const;
    /// Index of the entry nearest in time (the lower index on a tie); 0 when empty.
    int nearestFrame(double t) const;
    int frameNumber(int index) const;
    double frameTime(int index) const;
    /// The highest index holding the track; the entry count when none holds it.
    std::size_t oldestFrameWith(int trackId) const;
    /// Scans index = start .. end - 1 (end 0: the entry count) for an
    /// observation with a positive inverse depth; writes its Cartesian point in
    /// view 0's camera and that camera. A frame lacking the track ends the scan
    /// except at index 0.
    bool findDepthObservation(int trackId, std::size_t &index, int &camera, double xyz[3], std::size_t start = 0,
                              std::size_t end = 0) const;
    /// View 0's pixel of the track in frames[0], else frames[1].
    bool latestPixel(int trackId, float pixel[2], std::size_t &index, int &camera) const;
    /// The newest and oldest observations (view 0) of the track; true when they differ.
    bool trackEndpoints(int trackId, std::size_t &newest, std::size_t &oldest, int &camera, Eigen::Vector2d &newestRay,
                        Eigen::Vector2d &oldestRay) const;
    /// One pair (i, camera) per entry, in order.
    void listFrames(std::vector<FrameCameraPair> &out, std::uint64_t camera) const;
    /// 1 / rho of the track in frames[0] when rho > 0, else -1.
    float newestDepth(int trackId) const;

    // ---- visual-update support ---------------------------------------------

    /// Chooses the observations of the track an update uses (`mode` is
    /// `observationSelectionMode`: 0 unused and oldest, 1 all, 2 a random
    /// fraction of the unused ones, drawn from `rng`). Returns 0 (per-view
    /// layout of independent camera tracks), 1 (stereo layout: the first
    /// camera of each selected frame, then the second) or 2 (one camera).
    /// An empty selection throws std::out_of_range; an unknown mode is fatal.
    std::uint8_t selectFrames(int trackId, std::vector<FrameCameraPair> &out, int mode, std::mt19937 &rng, bool stereo,
                              std::size_t &count);
    /// How many of the track's stored observations from entry `first` on
    /// (as far as the track reaches without a gap) selectFrames in `mode`
    /// would choose: the length that decides whether a track may update.
    std::size_t usableObservations(int trackId, std::size_t first, int mode) const;
    /// rays, velocities and z (2 rows per pair) of the named observations.
    void collectObservations(int trackId, const std::vector<FrameCameraPair> &pairs, std::vector<Eigen::Vector2d> &rays,
                             std::vector<Eigen::Vector2d> &velocities, Eigen::VectorXd &z) const;
    /// The same without z (which stacks the rays).
    void collectObservations(int trackId, const std::vector<FrameCameraPair> &pairs, std::vector<Eigen::Vector2d> &rays,
                             std::vector<Eigen::Vector2d> &velocities) const;
    /// Copies each observation's stereo point into its pose record; true when
    /// every observation has one (also for no pairs).
    bool collectStereoPoints(int trackId, const std::vector<FrameCameraPair> &pairs,
                             std::vector<TrailCameraPose> &poses) const;
    /// Mode 0: marks every observation of the track used; 2: those of the
    /// pairs; 1: nothing.
    void setUsed(int trackId, const std::vector<FrameCameraPair> &pairs, int mode);
    /// Motion score of the track for the visual update's candidate ordering.
    float trackMotionScore(int trackId, float monoWeight, int mode) const;

    // ---- point slots ---------------------------------------------------------

    void resetSlots();
    /// The first free slot, now holding the track; -1 when none is free.
    int allocateSlot(int trackId);
    const std::vector<int> &pointSlots() const { return pointSlots_; }

    // ---- track intake ----------------------------------------------------------

    /// Velocities and rolling-shutter correction of the track's two newest
    /// observations (readoutTime <= 0: global shutter).
    void updateVelocities(int trackId, double readoutTime);
    /// Drops from the older entries (and from the point slots) every track that
    /// frames[0] does not hold; an entry left empty empties all older ones.
    void pruneEndedTracks();
    /// Pixel histories of every stored track, newest pixel first.
    void trackHistories(std::map<int, TrackHistory> &out) const;

    /// Turns the tracker's features for the frame being processed into
    /// observations in frames[0] and lists the stored features' indices in
    /// `candidates`. `frames` are the current frame set's frames (camera index
    /// c is frames[c]); the output gets the first camera's focal length. A
    /// stereo view dropped by the depth limit is written back into the
    /// feature. Features whose pixel cannot be unprojected, whose stereo pair
    /// does not triangulate or whose id was already stored in this frame are
    /// skipped.
    static void addTracks(TrackStore &store, TrackerOutput &trackerOutput, Output &output,
                          std::vector<std::size_t> &candidates, const std::vector<tracker::Frame *> &frames,
                          const Parameters &parameters, FrameVisualization *visualization);

    // ---- SLAM protection -------------------------------------------------------

    void pushSlamFrame(int frameNumber);
    void popSlamFramesBefore(int frameNumber);
    void setSlamIds(const std::vector<int> &frameNumbers);

    const Parameters &parameters() const { return parameters_; }

    /// The number of round(f * n) with halves away from zero, as a count.
    static std::size_t roundedCount(double fraction, std::size_t n);

private:
    const TrackObservation &observation(std::size_t index, int trackId) const;
    TrackObservation &observation(std::size_t index, int trackId);
    void eraseEntry(std::size_t index);
    void recycle(TrackMap &&tracks);
    static void clearTracks(TrackMap &tracks);
    bool velocityBetween(std::size_t a, std::size_t b, int view, int trackId, double readoutTime,
                         Eigen::Vector2d &velocity) const;

    const Parameters &parameters_;
    // Settings read once.
    const int trailLength_;
    const int sparseCount_;
    const int strideCount_;
    const int stride_;
    const bool keepEmptyFrames_;
    const bool compensateRollingShutter_;
    const bool independentCameraTracks_;
    const bool keyFrameProtection_;
    const double sampleFraction_;

    std::vector<FrameEntry> frames_;
    std::int64_t trimCounter_ = 0;
    std::vector<int> pointSlots_;
    std::vector<int> slamKeyFrames_;
    std::vector<int> slamPendingFrames_;
    std::vector<int> selectedFrames_;
    std::vector<int> candidateFrames_;
    /// Emptied maps of removed entries, kept for the next new entries.
    std::vector<TrackMap> spareMaps_;
};

}  // namespace odometry

#endif
