/*
 * Keeps a trail of recent frames, newest at index 0, each with a map from track id to that frame's
 * observation. addFrame() thins a full trail and puts an empty entry in front; once observations
 * are stored there, updateVelocities() measures image motion against the older entries and
 * pruneEndedTracks() drops tracks the newest frame no longer has. For a visual update,
 * selectFrames() picks frames of one track, the collect methods read out their data, and setUsed()
 * marks what was consumed so later selections can skip it. Frame indexes shift with each insertion
 * or removal, so lasting references go by frame number.
 */
#include "odometry/tracks/track_store.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

using Selection = ObservationSelectionMode;

/// Key frames are kept for SLAM only in the coupling modes that feed map
/// points or key-frame poses back, and only when results come back at all.
bool keyFrameProtection(const Parameters &p) {
    using Coupling = SlamVioCouplingMode;
    // Both conditions must hold: a listed coupling mode alone does not protect key frames unless
    // the map is fixed or key-frame feedback is on.
    const int mode = p.slam.slamVioCouplingMode;
    return (p.slam.fixedMap || p.slam.slamKeyFrameFeedback) &&
           (mode == Coupling::MAP_POINT_REPROJECTION || mode == Coupling::MAP_POINT_OBSERVATIONS ||
            mode == Coupling::KEYFRAME_POSES || mode == Coupling::KEYFRAME_POSES_ICP);
}

// Hands its argument back so the checks can run inside the constructor's initializer list. A
// violated check reports the values involved.
const Parameters &checkedParameters(const Parameters &p) {
    const CoreParameters &o = p.odometry;
    LUMORIX_CHECK(o.trailSparseCount >= 0, "trailSparseCount must not be negative: %d", int(o.trailSparseCount));
    LUMORIX_CHECK(o.trailStrideCount >= 0, "trailStrideCount must not be negative: %d", int(o.trailStrideCount));
    // The stride matters just when stride frames are asked for; otherwise the constructor uses 1.
    // A stride of zero would be a division by zero in trim().
    LUMORIX_CHECK(o.trailStrideCount == 0 || o.trailStride >= 1,
                  "trailStride must be at least 1 when trailStrideCount > 0: trailStride %d, trailStrideCount %d",
                  int(o.trailStride), int(o.trailStrideCount));
    // Widened before subtracting so that extreme settings cannot overflow int. A length of 20 with
    // 5 stride and 3 sparse frames leaves 12 dense ones.
    const long long dense =
        (long long)o.cameraTrailLength - (long long)o.trailStrideCount - (long long)o.trailSparseCount;
    // With at least two dense frames, trim() has no reason to remove entry 0 or 1 while thinning,
    // and the velocity of the newest observation needs both.
    LUMORIX_CHECK(dense >= 2,
                  "cameraTrailLength - trailStrideCount - trailSparseCount must be at least 2: cameraTrailLength %d, "
                  "trailStrideCount %d, trailSparseCount %d",
                  int(o.cameraTrailLength), int(o.trailStrideCount), int(o.trailSparseCount));
    LUMORIX_CHECK(o.extraPointCount >= 0, "extraPointCount must not be negative: %d", int(o.extraPointCount));
    // Written as two required comparisons, so NaN fails as well.
    LUMORIX_CHECK(o.observationSampleFraction >= 0.0 && o.observationSampleFraction <= 1.0,
                  "observationSampleFraction must lie in [0, 1]: %g", o.observationSampleFraction);
    return p;
}

// Must not return: the mode checks in the methods below rely on execution ending here.
[[noreturn]] void invalidMode(int mode) { LUMORIX_FATAL("invalid observation selection mode %d", mode); }

}  // namespace

TrackStore::TrackStore(const Parameters &parameters)
    : parameters_(checkedParameters(parameters)),
      trailLength_(parameters.odometry.cameraTrailLength),
      sparseCount_(parameters.odometry.trailSparseCount),
      strideCount_(parameters.odometry.trailStrideCount),
      stride_(parameters.odometry.trailStrideCount > 0 ? parameters.odometry.trailStride : 1),
      keepEmptyFrames_(parameters.odometry.trailKeepEmptyFrames),
      compensateRollingShutter_(parameters.odometry.compensateRollingShutter),
      independentCameraTracks_(parameters.tracker.independentCameraTracks),
      keyFrameProtection_(keyFrameProtection(parameters)),
      sampleFraction_(parameters.odometry.observationSampleFraction),
      pointSlots_(std::size_t(parameters.odometry.extraPointCount), -1) {
    // addFrame() leaves at most trailLength_ + 1 entries, so with this reserve the insertions do
    // not reallocate.
    frames_.reserve(std::size_t(trailLength_) + 2);
    selectedFrames_.reserve(std::size_t(trailLength_) + 2);
    candidateFrames_.reserve(std::size_t(trailLength_) + 2);
    // This reserve also sets the size of the pool, since recycle() stops keeping maps once the
    // capacity is reached.
    spareMaps_.reserve(4);
    // The trail starts with one placeholder entry, so there is a newest frame to stamp and fill
    // before addFrame() is first called from outside.
    addFrame(0, 0.0);
}

// A fraction of 0.5 of 5 gives 2.5 and rounds to 3. Products that round to zero or below give 0,
// which avoids converting a negative value to an unsigned one.
std::size_t TrackStore::roundedCount(double fraction, std::size_t n) {
    const double r = std::round(fraction * double(n));  // halves away from zero
    return r > 0.0 ? std::size_t(r) : 0;
}

// ---- frame management --------------------------------------------------------

void TrackStore::clearTracks(TrackMap &tracks) {
    // clear() frees a table of more than 127 slots; erasing one by one keeps it.
    if (tracks.capacity() <= 127) {
        tracks.clear();
        return;
    }
    // The iterator moves on before the erase invalidates the position it came from.
    for (auto it = tracks.begin(); it != tracks.end();) tracks.erase(it++);
}

// Empties the map before it is parked, so a frame that later picks it up starts without
// observations. When the pool is full the map is just left to its owner.
void TrackStore::recycle(TrackMap &&tracks) {
    clearTracks(tracks);
    if (spareMaps_.size() < spareMaps_.capacity()) spareMaps_.push_back(std::move(tracks));
}

// The map is moved out to the pool before the entry is erased, since erasing would destroy its
// table. Entries behind the index move up by one.
void TrackStore::eraseEntry(std::size_t index) {
    recycle(std::move(util::at(frames_, index).tracks));
    frames_.erase(frames_.begin() + std::ptrdiff_t(index));
}

// Returns the index of the entry removed to make room, or trailLength_ when the trail was not yet
// full. That index refers to the trail before the new entry is inserted in front.
int TrackStore::addFrame(int frameNumber, double time) {
    const int r = int(frames_.size()) > trailLength_ ? trim() : trailLength_;
    FrameEntry entry;
    entry.frameNumber = frameNumber;
    entry.time = time;
    // A recycled map brings its allocated table along, which saves growing a new one for each
    // frame.
    if (!spareMaps_.empty()) {
        entry.tracks = std::move(spareMaps_.back());
        spareMaps_.pop_back();
    }
    frames_.insert(frames_.begin(), std::move(entry));
    return r;
}

// Undoes the newest frame. The entry behind it becomes the newest and loses its observations too,
// so it can be filled again. It takes two entries, because the trail must not become empty.
void TrackStore::dropNewestFrame() {
    if (frames_.size() < 2) throw std::out_of_range("invalid vector subscript");
    eraseEntry(0);
    clearTracks(frames_[0].tracks);
}

// Returns false and changes nothing when the frame is protected. Frames pending for SLAM are
// protected in each mode, key frames just when keyFrameProtection_ is set.
bool TrackStore::tryRemoveFrame(int index) {
    // The SLAM lists hold frame numbers, because indexes change as frames come and go.
    const int number = util::at(frames_, std::size_t(index)).frameNumber;
    if (std::find(slamPendingFrames_.begin(), slamPendingFrames_.end(), number) != slamPendingFrames_.end())
        return false;
    if (keyFrameProtection_ && std::find(slamKeyFrames_.begin(), slamKeyFrames_.end(), number) != slamKeyFrames_.end())
        return false;
    eraseEntry(std::size_t(index));
    return true;
}

// Removes exactly one entry and returns the index it had. Empty entries are dealt with first, then
// the regular thinning, and the last resort is a removal that ignores protection.
int TrackStore::trim() {
    // The oldest index that may be looked at. Called from addFrame() the trail holds trailLength_
    // + 1 entries, so this is trailLength_.
    const int last = std::min(trailLength_, int(frames_.size()) - 1);
    const int dense = trailLength_ - strideCount_ - sparseCount_;  // at least 2 (checked at construction)

    // An entry without observations breaks every track through it: the frames
    // from there on are worth less than the others.
    if (!keepEmptyFrames_) {
        // Starts at 1 because the newest entry is not a candidate for removal.
        for (int i = 1; i <= last; ++i) {
            if (!frames_[std::size_t(i)].tracks.empty()) continue;
            // Goes from the oldest entry toward the empty one, so the frames cut off by the gap go
            // first and the empty entry last. If all of them are protected, the thinning below
            // takes over.
            for (int j = last; j >= i; --j)
                if (tryRemoveFrame(j)) return j;
            break;
        }
    }

    // Thinning: the `dense` newest entries stay consecutive; each stride
    // removes one of them, and of the sparse entries after them the one at the
    // lowest set bit of the counter, so that their spacing doubles with age.
    for (std::size_t attempt = 0; attempt < frames_.size(); ++attempt) {
        // The counter is a member and also advances on failed attempts, so a retry after a
        // protected target can land on a different one.
        const std::int64_t e = ++trimCounter_;
        if (sparseCount_ == 0 || e % stride_ != 0) {
            // Entry `dense` is the first one past the dense block; removing it keeps the older
            // entries in place. If it is protected, the search moves toward newer entries but
            // stops before 0 and 1.
            for (int j = std::min(dense, last); j >= 2; --j)
                if (tryRemoveFrame(j)) return j;
        } else {
            // Every stride-th count the entry past the dense block survives into the stride
            // section, and a sparse one goes instead. With length 20 and 3 sparse frames, q = 1
            // removes entry 17, q = 2 entry 18, q = 4 entry 19, and q = 8, with its three lowest
            // bits clear, entry 20.
            const std::int64_t q = e / stride_;
            int target = trailLength_;
            for (int k = 0; k < sparseCount_ && k < 63; ++k) {
                if ((q >> k) & 1) {
                    target = trailLength_ - sparseCount_ + k;
                    break;
                }
            }
            // A trail that is not full may not reach the target, and a protected target cannot go.
            // In both cases the next attempt raises the counter.
            if (target <= last && tryRemoveFrame(target)) return target;
        }
    }
    // Each attempt met protected frames. One entry is removed regardless, since otherwise
    // protection could make the trail grow without limit.
    eraseEntry(std::size_t(dense));
    return dense;
}

// ---- queries -----------------------------------------------------------------------

const FrameEntry &TrackStore::frame(int index) const { return util::at(frames_, std::size_t(index)); }
FrameEntry &TrackStore::frame(int index) { return util::at(frames_, std::size_t(index)); }

TrackMap &TrackStore::newestTracks() { return util::at(frames_, 0).tracks; }

// Restamps the entry in front and leaves its observations alone.
void TrackStore::setNewestFrame(int frameNumber, double time) {
    FrameEntry &entry = util::at(frames_, 0);
    entry.frameNumber = frameNumber;
    entry.time = time;
}

// A missing track throws instead of adding an empty observation, as operator[] would.
const TrackObservation &TrackStore::observation(std::size_t index, int trackId) const {
    const TrackMap &tracks = util::at(frames_, index).tracks;
    const auto it = tracks.find(trackId);
    if (it == tracks.end()) throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
    return it->second;
}

TrackObservation &TrackStore::observation(std::size_t index, int trackId) {
    TrackMap &tracks = util::at(frames_, index).tracks;
    const auto it = tracks.find(trackId);
    if (it == tracks.end()) throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
    return it->second;
}

// Returns -1 when the number is not in the trail. The scan begins at the newest entry, so that one
// wins if a number occurs twice.
int TrackStore::findFrame(int frameNumber) const {
    for (std::size_t i = 0; i < frames_.size(); ++i)
        if (frames_[i].frameNumber == frameNumber) return int(i);
    return -1;
}

int TrackStore::nearestFrame(double t) const {
    int best = 0;
    double bestDistance = 0.0;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const double d = std::abs(frames_[i].time - t);
        // The first entry seeds the search, and the strict comparison lets the newer frame win a
        // tie.
        if (i == 0 || d < bestDistance) {
            best = int(i);
            bestDistance = d;
        }
    }
    return best;
}

int TrackStore::frameNumber(int index) const { return frame(index).frameNumber; }
double TrackStore::frameTime(int index) const { return frame(index).time; }

// Scans from the oldest end. A track that is nowhere gives frames_.size(), which equals no valid
// index, so callers can compare against it without a separate test.
std::size_t TrackStore::oldestFrameWith(int trackId) const {
    for (std::size_t i = frames_.size(); i-- > 0;)
        if (frames_[i].tracks.contains(trackId)) return i;
    return frames_.size();
}

// Finds the newest observation in [start, end) that has a depth and returns it in Cartesian form:
// (0.075, 0.025, 0.25) becomes (0.3, 0.1, 4). Observations without a depth are passed over, but a
// frame lacking the track ends the search.
bool TrackStore::findDepthObservation(int trackId, std::size_t &index, int &camera, double xyz[3], std::size_t start,
                                      std::size_t end) const {
    // Zero stands for the whole trail.
    if (end == 0) end = frames_.size();
    for (index = start; index < end; ++index) {
        const TrackMap &tracks = util::at(frames_, index).tracks;
        const auto it = tracks.find(trackId);
        if (it == tracks.end()) {
            // The newest frame may not have been filled yet, so a gap there is tolerated.
            if (index == 0) continue;
            return false;
        }
        const Eigen::Vector3d &p = it->second.point;
        // Rejects zero inverse depth as well as NaN, so the divisions below are defined.
        if (p[2] > 0.0) {
            xyz[0] = p[0] / p[2];
            xyz[1] = p[1] / p[2];
            xyz[2] = 1.0 / p[2];
            camera = it->second.cameraIndex[0];
            return true;
        }
    }
    return false;
}

// Looks at the two newest frames alone, so the pixel is at most one frame old. The outputs are
// left untouched when the result is false.
bool TrackStore::latestPixel(int trackId, float pixel[2], std::size_t &index, int &camera) const {
    for (std::size_t i = 0; i < 2 && i < frames_.size(); ++i) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it == frames_[i].tracks.end() || it->second.cameraIndex[0] < 0) continue;
        pixel[0] = float(it->second.views[0].pixel.x());
        pixel[1] = float(it->second.views[0].pixel.y());
        index = i;
        camera = it->second.cameraIndex[0];
        return true;
    }
    return false;
}

// Finds the two ends of a track as seen by its first view. A track with a single such observation
// returns false, although by then the outputs have been written.
bool TrackStore::trackEndpoints(int trackId, std::size_t &newest, std::size_t &oldest, int &camera,
                                Eigen::Vector2d &newestRay, Eigen::Vector2d &oldestRay) const {
    if (frames_.size() < 2) return false;
    const TrackObservation *first = nullptr;
    for (std::size_t i = 0; i < frames_.size() && !first; ++i) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it != frames_[i].tracks.end() && it->second.cameraIndex[0] >= 0) {
            newest = i;
            first = &it->second;
        }
    }
    if (!first) return false;
    camera = first->cameraIndex[0];
    newestRay = first->views[0].normalized;
    // This scan cannot come up empty, because the first loop already found an observation that
    // qualifies; at worst it stops at the same one.
    for (std::size_t i = frames_.size(); i-- > 0;) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it != frames_[i].tracks.end() && it->second.cameraIndex[0] >= 0) {
            oldest = i;
            oldestRay = it->second.views[0].normalized;
            break;
        }
    }
    // Equal indexes mean one observation, which gives no baseline between the ends.
    return oldest != newest;
}

void TrackStore::listFrames(std::vector<FrameCameraPair> &out, std::uint64_t camera) const {
    out.clear();
    for (std::size_t i = 0; i < frames_.size(); ++i) out.push_back(FrameCameraPair{int(i), camera});
}

// Gives -1 when the track is missing or has no positive inverse depth. The comparison is negated
// so that NaN also counts as no depth.
float TrackStore::newestDepth(int trackId) const {
    const TrackMap &tracks = util::at(frames_, 0).tracks;
    const auto it = tracks.find(trackId);
    if (it == tracks.end() || !(it->second.point[2] > 0.0)) return -1.0f;
    return float(1.0 / it->second.point[2]);
}

// ---- visual-update support ------------------------------------------------------------

std::uint8_t TrackStore::selectFrames(int trackId, std::vector<FrameCameraPair> &out, int mode, std::mt19937 &rng,
                                      bool stereo, std::size_t &count) {
    if (mode < Selection::UNUSED_AND_OLDEST || mode > Selection::RANDOM_UNUSED) invalidMode(mode);
    out.clear();
    selectedFrames_.clear();
    candidateFrames_.clear();
    count = 0;
    // The largest index value matches no frame, so the other modes have no oldest frame to favour.
    const std::size_t oldest = mode == Selection::UNUSED_AND_OLDEST ? oldestFrameWith(trackId) : std::size_t(-1);

    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it == frames_[i].tracks.end()) {
            // Tracks kept independently per camera may skip frames. Otherwise a gap ends the
            // track, and older observations under the same id are not considered.
            if (independentCameraTracks_) continue;
            break;
        }
        const bool used = it->second.used;
        if (mode == Selection::UNUSED_AND_OLDEST) {
            // The oldest observation is taken even when used, since it gives the longest baseline.
            // If a gap stopped the scan earlier, it is not reached.
            if (!used || i == oldest) selectedFrames_.push_back(int(i));
        } else if (mode == Selection::ALL) {
            selectedFrames_.push_back(int(i));
        } else if (!used) {
            candidateFrames_.push_back(int(i));
        }
    }

    if (mode == Selection::RANDOM_UNUSED) {
        // Draws without replacement; never more draws than candidates.
        const std::size_t draws =
            std::min(roundedCount(sampleFraction_, candidateFrames_.size()), candidateFrames_.size());
        // Each draw fills its slot with the last candidate and shortens the list, so a frame
        // cannot be drawn twice. This disturbs the candidates' order, which the sort below makes
        // good.
        for (std::size_t d = 0; d < draws; ++d) {
            const std::uint32_t r = std::uint32_t(rng());
            const std::size_t j = r % candidateFrames_.size();
            selectedFrames_.push_back(candidateFrames_[j]);
            candidateFrames_[j] = candidateFrames_.back();
            candidateFrames_.pop_back();
        }
        // The newest frame always takes part, when it holds the track.
        if (!selectedFrames_.empty() &&
            std::find(selectedFrames_.begin(), selectedFrames_.end(), 0) == selectedFrames_.end() && !frames_.empty() &&
            frames_[0].tracks.contains(trackId))
            selectedFrames_[0] = 0;
        // Puts the frames in newest-first order again; the code below takes the camera numbers
        // from the first of them.
        std::sort(selectedFrames_.begin(), selectedFrames_.end());
    }

    // Happens when the track is absent, when each observation has been used, or when the fraction
    // rounds to nothing, as 0.1 of 4 candidates does. The code below needs at least one frame.
    if (selectedFrames_.empty()) throw std::out_of_range("invalid vector subscript");

    if (stereo && independentCameraTracks_) {
        // Lists the pairs of view 0 for the selected frames before those of view 1, leaving out
        // views that are missing. The two blocks can thus differ in length.
        for (int v = 0; v < 2; ++v) {
            for (int i : selectedFrames_) {
                const TrackObservation &obs = observation(std::size_t(i), trackId);
                if (obs.cameraIndex[v] >= 0) out.push_back(FrameCameraPair{i, std::uint64_t(v)});
                // Counts frames with both views, and does so in the first pass alone so that none
                // is counted twice.
                if (v == 0 && obs.cameraIndex[0] >= 0 && obs.cameraIndex[1] >= 0) ++count;
            }
        }
        // 0 marks this layout with possibly uneven blocks; below, 1 stands for two complete blocks
        // and 2 for a single camera.
        return 0;
    }

    count = selectedFrames_.size();
    std::uint8_t result = 2;
    if (stereo) {
        result = 1;
        // One frame without both cameras turns the whole selection into a single-camera one,
        // because the stereo layout needs equally long blocks.
        for (int i : selectedFrames_) {
            const TrackObservation &obs = observation(std::size_t(i), trackId);
            if (obs.cameraIndex[0] < 0 || obs.cameraIndex[1] < 0) {
                result = 2;
                break;
            }
        }
    }
    // The cameras of the newest selected frame are applied to all pairs, so a track is taken to
    // stay with the same cameras along the trail.
    const TrackObservation &first = observation(std::size_t(selectedFrames_[0]), trackId);
    const std::uint64_t c0 = std::uint64_t(first.cameraIndex[0]);
    const std::uint64_t c1 = std::uint64_t(first.cameraIndex[1]);
    for (int i : selectedFrames_) out.push_back(FrameCameraPair{i, c0});
    if (result == 1)
        for (int i : selectedFrames_) out.push_back(FrameCameraPair{i, c1});
    return result;
}

// Tells how many frames selectFrames() would choose, without drawing random numbers or touching
// its buffers. The gap handling and rounding have to stay in step with that method. The scan may
// begin past the newest frames through `first`.
std::size_t TrackStore::usableObservations(int trackId, std::size_t first, int mode) const {
    if (mode < Selection::UNUSED_AND_OLDEST || mode > Selection::RANDOM_UNUSED) invalidMode(mode);
    const std::size_t oldest = oldestFrameWith(trackId);
    std::size_t all = 0, unused = 0;
    bool oldestUsed = false;
    for (std::size_t i = first; i < frames_.size(); ++i) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it == frames_[i].tracks.end()) {
            if (independentCameraTracks_) continue;
            break;
        }
        ++all;
        if (!it->second.used) ++unused;
        // Noted apart from the unused count, so an unused oldest observation is not counted twice.
        if (i == oldest) oldestUsed = it->second.used;
    }
    if (mode == Selection::ALL) return all;
    if (mode == Selection::RANDOM_UNUSED) return std::min(roundedCount(sampleFraction_, unused), unused);
    // The oldest observation is chosen, used or not, when the scan reaches it.
    return unused + (oldestUsed ? 1 : 0);
}

// Also stacks the rays into one measurement vector: ray k fills elements 2k and 2k + 1, in the
// order of the pairs.
void TrackStore::collectObservations(int trackId, const std::vector<FrameCameraPair> &pairs,
                                     std::vector<Eigen::Vector2d> &rays, std::vector<Eigen::Vector2d> &velocities,
                                     Eigen::VectorXd &z) const {
    collectObservations(trackId, pairs, rays, velocities);
    z.resize(Eigen::Index(2 * rays.size()));
    for (std::size_t k = 0; k < rays.size(); ++k) z.segment<2>(Eigen::Index(2 * k)) = rays[k];
}

void TrackStore::collectObservations(int trackId, const std::vector<FrameCameraPair> &pairs,
                                     std::vector<Eigen::Vector2d> &rays,
                                     std::vector<Eigen::Vector2d> &velocities) const {
    rays.clear();
    velocities.clear();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // The pairs have to come from the current trail: an index or track that is no longer there
        // throws.
        const TrackObservation &obs = observation(std::size_t(pairs[k].frameIndex), trackId);
        // A pair whose camera is not that of the first view is read from the second one. The test
        // for a negative index comes first because the cast would turn it into a huge number.
        const bool first = obs.cameraIndex[0] >= 0 && std::uint64_t(obs.cameraIndex[0]) == pairs[k].cameraIndex;
        const ObservationView &view = obs.views[first ? 0 : 1];
        rays.push_back(view.normalized);
        velocities.push_back(view.velocity);
    }
}

// Copies stored points into the poses that stand at the same positions as the pairs, so poses
// needs at least as many elements. The result is true when each pair had a point; poses without
// one are left as they came.
bool TrackStore::collectStereoPoints(int trackId, const std::vector<FrameCameraPair> &pairs,
                                     std::vector<TrailCameraPose> &poses) const {
    bool all = true;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const TrackObservation &obs = observation(std::size_t(pairs[k].frameIndex), trackId);
        TrailCameraPose &pose = util::at(poses, k);
        if (!obs.hasPoint) {
            all = false;
            continue;
        }
        pose.hasStereoPoint = true;
        pose.stereoPoint = obs.point;
        pose.stereoPointJacobian = obs.pointJacobian;
        pose.stereoPointCovariance = obs.pointCovariance;
    }
    return all;
}

// With UNUSED_AND_OLDEST the whole track counts as consumed, whatever the pairs say. With
// RANDOM_UNUSED just the drawn frames are marked, so the rest stay available for later draws. ALL
// ignores the flags and leaves them alone.
void TrackStore::setUsed(int trackId, const std::vector<FrameCameraPair> &pairs, int mode) {
    if (mode == Selection::UNUSED_AND_OLDEST) {
        for (FrameEntry &entry : frames_) {
            const auto it = entry.tracks.find(trackId);
            if (it != entry.tracks.end()) it->second.used = true;
        }
    } else if (mode == Selection::RANDOM_UNUSED) {
        for (const FrameCameraPair &pair : pairs) observation(std::size_t(pair.frameIndex), trackId).used = true;
    }
}

// Measures how far the track moved in the image between the newest observation that counts under
// the mode and the one visited just before it. The first such pair settles the score; without one
// it is 0. RANDOM_UNUSED returns the number of observations it would draw instead of a distance.
float TrackStore::trackMotionScore(int trackId, float monoWeight, int mode) const {
    if (mode < Selection::UNUSED_AND_OLDEST || mode > Selection::RANDOM_UNUSED) invalidMode(mode);
    const std::size_t oldest = mode == Selection::UNUSED_AND_OLDEST ? oldestFrameWith(trackId) : std::size_t(-1);
    std::size_t count = 0;
    const TrackObservation *previous = nullptr;
    double result = 0.0;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const auto it = frames_[i].tracks.find(trackId);
        if (it == frames_[i].tracks.end()) {
            if (independentCameraTracks_) continue;
            break;
        }
        const TrackObservation &obs = it->second;
        bool counted;
        if (mode == Selection::UNUSED_AND_OLDEST)
            counted = !obs.used || (i == oldest && !independentCameraTracks_);
        else if (mode == Selection::ALL)
            counted = true;
        else
            counted = !obs.used;
        // An observation that does not count can still serve as the newer end of the comparison.
        if (!counted) {
            previous = &obs;
            continue;
        }
        ++count;
        // True when exactly one of the two views is present.
        const bool mono = (obs.cameraIndex[0] >= 0) != (obs.cameraIndex[1] >= 0);
        const double w = independentCameraTracks_ && mono ? double(monoWeight) : 1.0;
        // Pixels are comparable just within one camera, so a change of camera between the two
        // observations is passed over.
        if (previous && previous->cameraIndex[0] >= 0 && previous->cameraIndex[0] == obs.cameraIndex[0]) {
            const Eigen::Vector2d d = previous->views[0].pixel - obs.views[0].pixel;
            // Sum of the absolute column and row shifts: a shift of (3, -4) pixels scores 7 before
            // weighting.
            result = w * (std::abs(d.x()) + std::abs(d.y()));
            break;
        }
        previous = &obs;
    }
    if (mode == Selection::RANDOM_UNUSED) return float(roundedCount(sampleFraction_, count));
    return float(result);
}

// ---- point slots ---------------------------------------------------------------------

void TrackStore::resetSlots() { std::fill(pointSlots_.begin(), pointSlots_.end(), -1); }

// Gives the track the lowest free slot and returns its index, or -1 when none is free. Slots are
// freed by resetSlots() or once the track leaves the newest frame.
int TrackStore::allocateSlot(int trackId) {
    for (std::size_t i = 0; i < pointSlots_.size(); ++i) {
        if (pointSlots_[i] == -1) {
            pointSlots_[i] = trackId;
            return int(i);
        }
    }
    return -1;
}

// ---- track intake support ----------------------------------------------------------------

bool TrackStore::velocityBetween(std::size_t a, std::size_t b, int view, int trackId, double readoutTime,
                                 Eigen::Vector2d &velocity) const {
    const ObservationView &va = observation(a, trackId).views[view];
    const ObservationView &vb = observation(b, trackId).views[view];
    // Frame times refer to the middle of the readout, so the difference between the rows' exposure
    // times is added. Frames 0.0333 s apart with fractions 0.75 and 0.25 and a readout of 0.03 s
    // give 0.0483 s.
    double dt = frames_[a].time - frames_[b].time;
    if (compensateRollingShutter_ && readoutTime > 0.0) dt += (va.shutterFraction - vb.shutterFraction) * readoutTime;
    // Refuses zero, negative and NaN intervals, leaving the velocity as it was.
    if (!(dt > 0.0)) return false;
    // Uses the raw coordinates, so earlier corrections do not feed into the measurement.
    velocity = (va.rawNormalized - vb.rawNormalized) / dt;
    return true;
}

// Expects the track to be stored in the newest entry already. The newest observation gets the
// motion since the previous frame; the previous one is then refined with the frame before it, now
// that it has neighbours on both sides.
void TrackStore::updateVelocities(int trackId, double readoutTime) {
    // Without two frames in increasing time order there is no motion to measure, and the
    // observations keep their values.
    if (frames_.size() < 2 || frames_[1].time >= frames_[0].time) return;
    const auto it0 = frames_[0].tracks.find(trackId);
    const auto it1 = frames_[1].tracks.find(trackId);
    if (it0 == frames_[0].tracks.end() || it1 == frames_[1].tracks.end()) return;
    TrackObservation &o0 = it0->second;
    TrackObservation &o1 = it1->second;
    const TrackObservation *o2 = nullptr;
    if (frames_.size() >= 3) {
        const auto it2 = frames_[2].tracks.find(trackId);
        if (it2 != frames_[2].tracks.end()) o2 = &it2->second;
    }

    for (int k = 0; k < 2; ++k) {
        // A view missing on either side has no motion to measure (a stereo
        // partner regained or lost since the previous frame).
        if (o0.cameraIndex[k] < 0 || o1.cameraIndex[k] < 0) {
            o0.views[k].velocity.setZero();
            continue;
        }
        Eigen::Vector2d v01;
        // Leaves the method altogether, so the shift to mid-readout below is skipped for both
        // views.
        if (!velocityBetween(0, 1, k, trackId, readoutTime, v01)) return;
        o0.views[k].velocity = v01;
        // The difference between frames 0 and 2 is centred near frame 1 and follows its motion
        // better than a one-sided one. Without a third observation the one-sided value is shared.
        if (o2 && o2->cameraIndex[k] >= 0) {
            if (frames_[2].time >= frames_[0].time) return;
            Eigen::Vector2d v02;
            if (!velocityBetween(0, 2, k, trackId, readoutTime, v02)) return;
            o1.views[k].velocity = v02;
        } else {
            o1.views[k].velocity = v01;
        }
    }

    if (!compensateRollingShutter_ || !(readoutTime > 0.0)) return;
    // Moves each observation to the middle of the readout.
    for (TrackObservation *o : {&o0, &o1}) {
        for (int k = 0; k < 2; ++k) {
            if (o->cameraIndex[k] < 0) continue;
            ObservationView &v = o->views[k];
            // A fraction of 0.75 with a readout of 0.03 s means exposure 0.0075 s after the
            // middle, so that much motion is taken off. Starting from the raw value lets the
            // previous frame be corrected again with its better velocity without adding up two
            // shifts.
            v.normalized = v.rawNormalized - ((v.shutterFraction - 0.5) * readoutTime) * v.velocity;
        }
    }
}

// Run this after the newest frame has been filled: with that frame still empty, it would clear the
// whole trail and free each slot.
void TrackStore::pruneEndedTracks() {
    if (frames_.empty()) return;
    const TrackMap &newest = frames_[0].tracks;
    for (int &slot : pointSlots_)
        if (slot != -1 && !newest.contains(slot)) slot = -1;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
        TrackMap &tracks = frames_[i].tracks;
        for (auto it = tracks.begin(); it != tracks.end();) {
            if (newest.contains(it->first))
                ++it;
            else
                tracks.erase(it++);
        }
        // Once an entry is empty, no track of the newest frame reaches through it, so the older
        // entries are cleared without comparing ids.
        if (tracks.empty()) {
            for (std::size_t j = i + 1; j < frames_.size(); ++j) clearTracks(frames_[j].tracks);
            break;
        }
    }
}

// Collects first-view pixels per track, newest first because the trail is walked in that order.
// Frames that lack the track leave no mark, so positions in the list do not tell frame indexes.
void TrackStore::trackHistories(std::map<int, TrackHistory> &out) const {
    out.clear();
    if (frames_.empty()) return;
    const TrackMap &newest = frames_[0].tracks;
    for (const FrameEntry &entry : frames_) {
        for (const auto &[id, obs] : entry.tracks) {
            auto it = out.find(id);
            if (it == out.end()) {
                it = out.emplace(id, TrackHistory()).first;
                // Set once when the id first turns up; tracks missing from the newest frame are
                // still listed, but as inactive.
                it->second.active = newest.contains(id);
            }
            it->second.points.push_back(obs.views[0].pixel);
        }
    }
}

// ---- SLAM protection ------------------------------------------------------------------------

void TrackStore::pushSlamFrame(int frameNumber) { slamPendingFrames_.push_back(frameNumber); }

// Stops at the first number that is not smaller, so it relies on frames having been pushed in
// increasing order. With 5, 8 and 9 pending, a call with 8 releases 5 alone, and trim() may then
// remove that frame.
void TrackStore::popSlamFramesBefore(int frameNumber) {
    std::size_t n = 0;
    while (n < slamPendingFrames_.size() && slamPendingFrames_[n] < frameNumber) ++n;
    slamPendingFrames_.erase(slamPendingFrames_.begin(), slamPendingFrames_.begin() + std::ptrdiff_t(n));
}

// Replaces the whole list, so key frames left out lose their protection. tryRemoveFrame() consults
// the list just when keyFrameProtection_ is set.
void TrackStore::setSlamIds(const std::vector<int> &frameNumbers) {
    slamKeyFrames_.assign(frameNumbers.begin(), frameNumbers.end());
}

}  // namespace odometry
