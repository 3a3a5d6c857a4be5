#ifndef LUMORIX_SLAM_OPTIMIZATION_MAP_SLICE_HPP
#define LUMORIX_SLAM_OPTIMIZATION_MAP_SLICE_HPP

// The part of a SLAM map that one optimisation works on.
//
// A slice lists (kind, id) items — map points, key frames and cameras — and
// names the items whose parameters stay constant. `MapSlice::Builder`
// assembles a slice from a map; `extractSlice` copies the sliced records into
// a scratch map, and `applySlice` writes optimised poses, positions and
// loop-closure weights back, carrying unsliced map points along with the key
// frames that observe them.
//
// Threads: none; a builder, its slice and its apply context belong to one
// optimiser. They are reused across runs so their storage is kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map/map.hpp"

namespace slam {

class MapSlice {
public:
    enum Kind : std::int32_t { kMapPoint = 0, kKeyFrame = 1, kCamera = 2 };

    struct Item {
        std::int32_t kind = 0;
        std::int32_t id = 0;

        bool operator==(const Item &o) const { return kind == o.kind && id == o.id; }
        bool operator!=(const Item &o) const { return !(*this == o); }
        template <class H>
        friend H AbslHashValue(H h, const Item &item) {
            return H::combine(std::move(h), item.kind, item.id);
        }
    };
    using ItemSet = absl::flat_hash_set<Item>;

    class Builder;

    /// In the order they were added; extraction and application visit them so.
    std::vector<Item> items;
    /// Items whose parameters stay constant; this set alone decides fixedness.
    ItemSet fixed;
    /// A free key frame whose position (and, without a gauge-fixed map,
    /// orientation) the optimiser holds; -1 for none.
    std::int32_t referenceKeyFrameId = -1;

    bool isFixed(std::int32_t kind, std::int32_t id) const { return fixed.count(Item{kind, id}) != 0; }

    /// Empties both containers (keeping their storage) and sets the reference to -1.
    void clear();

    /// A copy of `given` when it has items; otherwise every camera, every stored
    /// key frame and every stored map point (id order, in that order), and with
    /// a non-null but empty `given`, its fixed set. The pending key frame is
    /// not included.
    void setFromMap(const Map &map, const MapSlice *given);
};

class MapSlice::Builder {
public:
    struct MapPointFilter {
        /// Accepted map points also become fixed items.
        bool fixed = false;
        /// 0: no minimum; else the least number of observing key frames.
        std::uint32_t minObservations = 0;
        /// 0: any point; 1: only points with descriptors; other: only points without.
        std::int32_t descriptorRequirement = 0;
    };
    /// Weight of a map point for limitMapPoints; a larger weight keeps it.
    using WeightFunction = std::function<float(int mapPointId, const Builder &builder)>;

    static std::unique_ptr<Builder> create();

    /// Remembers the map and empties the slice and both id sets.
    Builder &reset(const Map &map);
    Builder &addCameras();
    Builder &addFixedCameras();
    /// Every stored key frame in id order, then the pending one when asked and present.
    Builder &addAllKeyFrames(bool includePending);
    /// Appends the key frame without checking for a duplicate.
    Builder &appendKeyFrame(int id);
    /// Appends the key frame unless it was recorded already.
    Builder &addKeyFrame(int id);
    Builder &addFixedKeyFrame(int id);
    /// Changes the fixed set only.
    Builder &setKeyFrameFixed(int id, bool fixed);
    Builder &addMapPoints(const MapPointFilter &filter);
    Builder &addKeyFrameMapPoints(int keyFrameId);
    Builder &addObservedMapPoints(int keyFrameId, const MapPointFilter &filter);
    /// Moves map-point items behind all others (stable); then, with a positive
    /// minimum, drops free map points seen by fewer recorded key frames.
    Builder &pruneMapPoints(int minKeyFrames);
    /// Keeps the `maxCount` map points of largest weight (ties: larger id);
    /// does nothing when maxCount is 0 or not exceeded.
    Builder &limitMapPoints(std::uint32_t maxCount, const WeightFunction &weight);

    bool containsKeyFrame(int id) const { return keyFrameIds_.count(id) != 0; }
    bool containsMapPoint(int id) const { return mapPointIds_.count(id) != 0; }
    std::size_t keyFrameCount() const { return keyFrameIds_.size(); }
    std::size_t mapPointCount() const { return mapPointIds_.size(); }

    /// Copies the slice out and forgets the map; the id sets stay until the next reset.
    Builder &build(MapSlice &out);

private:
    Builder() = default;
    bool passes(int mapPointId, const MapPointFilter &filter) const;
    void addCameraItems(bool fixed);

    const Map *map_ = nullptr;
    MapSlice slice_;
    absl::flat_hash_set<int> mapPointIds_;
    absl::flat_hash_set<int> keyFrameIds_;
    std::vector<std::pair<int, float>> weights_;
};

/// Where applySlice reads and writes, its thresholds and what it did.
struct SliceApplyContext {
    /// New values are read here.
    const Map *optimizedMap = nullptr;
    /// And written here; may be the same map.
    Map *targetMap = nullptr;
    /// Metres; with both thresholds off every key frame counts as moved.
    float minTranslation = 0.0f;
    float minRotationDegrees = 0.0f;
    /// Unsliced points follow their key frame rigidly; otherwise they are
    /// recomputed from the observation's depth.
    bool moveMapPointsRigidly = true;
    absl::btree_set<int> handledMapPoints;
    int movedMapPointCount = 0;
    int movedKeyFrameCount = 0;
};

/// Clears `target` and copies the sliced records with the observations, odometry
/// and loop-closure links, landmarks and external poses among them.
/// Observations between a fixed key frame and a fixed map point, and loop
/// links between two fixed key frames, are left out. Without
/// `withDescriptors` the map points' descriptor lists are not copied (an
/// optimisation reads none of them).
void extractSlice(const MapSlice &slice, const Map &source, Map &target, bool withDescriptors = true);

/// Writes the optimised map-point positions (free points), key-frame poses and
/// loop-closure links into the target map and moves unsliced map points with
/// the first moved key frame in slice order that observes them. Cameras are
/// not written back.
void applySlice(const MapSlice &slice, SliceApplyContext &context);

}  // namespace slam

#endif
