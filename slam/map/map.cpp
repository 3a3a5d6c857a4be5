/*
 * Stores a SLAM map in memory: key frames, map points, landmarks, cameras and the records that tie
 * them together. A map-point observation is held in three places that change together: a record
 * keyed by (key frame, map point), the point's set of observers and the key frame's list of
 * points. A new key frame is built in a pending slot and its new points in a pending table; a
 * commit copies them to the stored tables, a discard takes them out again. When a key frame is
 * removed, points and landmarks that lose their last observer go with it.
 */
#include "slam/map/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include "slam/map/map_pools.hpp"
#include "slam/map/scratch.hpp"
#include "util/checked.hpp"
#include "util/checked_absl.hpp"
#include "util/logging.hpp"

namespace slam {

// The range lookups go through the interface so that any implementation works.
MapPointObservation &Map::ObservationLookup::operator()(Map &map, int keyFrameId, std::size_t index) const {
    // The index picks an id from the key frame's list and the id picks the record, so a walk
    // follows the order in which observations were added. Adding or removing one during a walk can
    // shift what later indexes mean.
    return map.observation(keyFrameId, util::at(map.keyFrameMapPointIds(keyFrameId), index));
}
const MapPointObservation &Map::ObservationLookup::operator()(const Map &map, int keyFrameId,
                                                               std::size_t index) const {
    return map.observation(keyFrameId, util::at(map.keyFrameMapPointIds(keyFrameId), index));
}
LandmarkObservation &Map::LandmarkObservationLookup::operator()(Map &map, int keyFrameId, std::size_t index) const {
    return map.landmarkObservation(keyFrameId, util::at(map.keyFrameLandmarkIds(keyFrameId), index));
}
const LandmarkObservation &Map::LandmarkObservationLookup::operator()(const Map &map, int keyFrameId,
                                                                       std::size_t index) const {
    return map.landmarkObservation(keyFrameId, util::at(map.keyFrameLandmarkIds(keyFrameId), index));
}
const DescriptorObservation &Map::DescriptorLookup::operator()(const Map &map, int mapPointId,
                                                               std::size_t index) const {
    return map.descriptor(mapPointId, index);
}

Map::~Map() = default;

namespace {

using map_pools::DescriptorList;
using map_pools::NodePool;
using map_pools::PooledAllocator;

using IdPair = std::pair<int, int>;

/// A pair (a, b) hashes as the single id a XOR (b << 16).
struct IdPairHash {
    std::size_t operator()(const IdPair &p) const {
        // Unsigned arithmetic keeps the shift free of signed overflow. (3, 5) becomes 5 * 65536 +
        // 3 = 327683. Different pairs can share a value, such as (65536, 0) and (0, 1); the table
        // still tells them apart, since it compares the whole pair.
        const std::uint32_t mixed = std::uint32_t(p.first) ^ (std::uint32_t(p.second) << 16);
        return absl::Hash<int>()(int(mixed));
    }
};

using ObservationEntry = std::pair<const IdPair, MapPointObservation>;
using ObservationAllocator = PooledAllocator<ObservationEntry, sizeof(ObservationEntry)>;
using ObservationTable =
    absl::node_hash_map<IdPair, MapPointObservation, IdPairHash, std::equal_to<IdPair>, ObservationAllocator>;

using IdList = std::vector<int>;
using Descriptors32 = DescriptorList<DescriptorObservationImpl<32>>;
using Descriptors64 = DescriptorList<DescriptorObservationImpl<64>>;

// Erases every occurrence, because a pair added twice puts its id in the list twice. The order of
// the rest is kept.
void eraseAll(IdList &list, int id) { list.erase(std::remove(list.begin(), list.end(), id), list.end()); }

bool hasNanIn(const util::SE3 &pose) {
    return pose.translation.hasNaN() || pose.rotation.coeffs().hasNaN();
}

// Makes a fixed-size copy of a descriptor seen through its interface. The base part is copied when
// the source has one; otherwise the copy keeps its default base. The source must supply at least
// D::kSize bytes, as the length is not checked here.
template <class D>
D copyDescriptor(const DescriptorObservation &observation) {
    D out;
    if (auto *base = dynamic_cast<const DescriptorObservationBase *>(&observation)) {
        static_cast<DescriptorObservationBase &>(out) = *base;
    }
    const std::uint8_t *bytes = observation.descriptor();
    std::copy(bytes, bytes + D::kSize, out.bytes);
    return out;
}

// Rule to keep: k is in observers_[m] exactly when m is in keyFrameMapPoints_[k] and observations_
// holds (k, m). Landmarks follow the same scheme with three tables of their own. A method that
// changes one of the three must change the others, because the removal helpers find one through
// another.
class MapImpl final : public Map {
public:
    // Empties the tables but keeps the descriptor size and the spare sets and lists, so a map that
    // is filled again reuses their storage. References to records handed out earlier are invalid
    // afterwards.
    void clear() override {
        pending_ = false;
        pendingKeyFrame_ = KeyFrame();
        keyFrames_.clear();
        mapPoints_.clear();
        landmarks_.clear();
        cameras_.clear();
        loopClosureLinks_.clear();
        odometryLinks_.clear();
        externalPoses_.clear();
        pendingMapPoints_.clear();
        observers_.clear();
        keyFrameMapPoints_.clear();
        observations_.clear();
        descriptors32_.clear();
        descriptors64_.clear();
        landmarkObservers_.clear();
        keyFrameLandmarks_.clear();
        landmarkObservations_.clear();
    }

    // ---- key frames ----------------------------------------------------------

    KeyFrame *pendingKeyFrame() override { return pending_ ? &pendingKeyFrame_ : nullptr; }
    // The slot exists at all times; pending_ tells whether its contents count, since a commit
    // leaves the old values in it.
    const KeyFrame *pendingKeyFrame() const override { return pending_ ? &pendingKeyFrame_ : nullptr; }

    // Commit or discard an earlier pending key frame first: this resets the slot but leaves the
    // earlier one's observations in the tables. The two list calls create empty entries for the
    // id, which later lookups by key frame rely on.
    KeyFrame &beginKeyFrame(int id) override {
        pending_ = true;
        pendingKeyFrame_ = KeyFrame();
        pendingKeyFrame_.id = id;
        keyFrameMapPointList(id).clear();
        keyFrameLandmarks_[id].clear();
        return pendingKeyFrame_;
    }

    // Undoes what was attached to the pending key frame. The observation helpers read the key
    // frame's lists, so they run before those lists are erased, and the odometry link needs the
    // slot's previous pointer, so the slot is reset last. Does nothing when no key frame is
    // pending.
    void discardPendingKeyFrame() override {
        if (!pending_) return;
        const int id = pendingKeyFrame_.id;
        removeMapPointObservationsOf(id);
        if (pendingKeyFrame_.previous) odometryLinks_.erase({pendingKeyFrame_.previous->id, id});
        removeLandmarkObservationsOf(id);
        removeLoopClosureLinksOf(id);
        externalPoses_.erase(id);
        eraseKeyFrameMapPointList(id);
        keyFrameLandmarks_.erase(id);
        dropPendingMapPoints();
        pending_ = false;
        pendingKeyFrame_ = KeyFrame();
    }

    // With pending points 10 and 11 and a key frame that observes 10, point 10 goes to the stored
    // table and 11 is removed together with its observer set and descriptors. Observations need no
    // move, as they are keyed by id from the start. A stored key frame with the same id is
    // overwritten in place.
    KeyFrame &commitPendingKeyFrame() override {
        LUMORIX_CHECK(pending_, "no pending key frame to commit");
        const int id = pendingKeyFrame_.id;
        const IdList &ids = util::at(keyFrameMapPoints_, id);
        KeyFrame &stored = keyFrames_[id];
        stored = pendingKeyFrame_;
        for (int m : ids) {
            auto it = pendingMapPoints_.find(m);
            // The copy must be in the stored table before the pending points are dropped, because
            // that step removes those it does not find there. A repeated id is just copied again.
            if (it != pendingMapPoints_.end()) mapPoints_[m] = it->second;
        }
        dropPendingMapPoints();
        pending_ = false;
        return stored;
    }

    KeyFrame &keyFrame(int id, bool includePending) override {
        // The pending key frame hides a stored one of the same id when the caller includes it.
        if (includePending && pending_ && pendingKeyFrame_.id == id) return pendingKeyFrame_;
        return util::at(keyFrames_, id);
    }
    const KeyFrame &keyFrame(int id, bool includePending) const override {
        if (includePending && pending_ && pendingKeyFrame_.id == id) return pendingKeyFrame_;
        return util::at(keyFrames_, id);
    }
    KeyFrame *findKeyFrame(int id, bool includePending) override {
        return const_cast<KeyFrame *>(static_cast<const MapImpl *>(this)->findKeyFrame(id, includePending));
    }
    const KeyFrame *findKeyFrame(int id, bool includePending) const override {
        if (includePending && pending_ && pendingKeyFrame_.id == id) return &pendingKeyFrame_;
        auto it = keyFrames_.find(id);
        return it == keyFrames_.end() ? nullptr : &it->second;
    }

    // Takes a key frame out and closes the gap in the chain: with 1, 2 and 3 linked by previous,
    // removing 2 makes 3 follow 1. The odometry links at 2 are dropped and not joined, so at most
    // one of 1 to 2 and 2 to 3 may exist by now. An unknown id throws.
    void removeKeyFrame(int id, bool includePending) override {
        if (includePending && pending_ && pendingKeyFrame_.id == id) {
            discardPendingKeyFrame();
            return;
        }
        auto kIt = keyFrames_.find(id);
        if (kIt == keyFrames_.end()) throw std::out_of_range("invalid map<K, T> key");
        KeyFrame &k = kIt->second;

        // The follower: the pending key frame when it follows k, else the next
        // stored key frame when it has a predecessor.
        KeyFrame *follower = nullptr;
        if (pending_ && pendingKeyFrame_.previous && pendingKeyFrame_.previous->id == id) {
            follower = &pendingKeyFrame_;
        } else {
            auto next = std::next(kIt);
            if (next != keyFrames_.end() && next->second.previous) follower = &next->second;
        }
        bool followerLinked = false;
        if (follower) {
            // Relink only a follower that really points at k; any other
            // predecessor stays valid.
            if (follower->previous == &k) follower->previous = k.previous;
            followerLinked = odometryLinks_.erase({id, follower->id}) > 0;
        }
        if (k.previous) {
            auto link = odometryLinks_.find({k.previous->id, id});
            if (link != odometryLinks_.end()) {
                // A key frame between two odometry links: the caller merges them first.
                LUMORIX_ASSERT(!followerLinked, 347);
                odometryLinks_.erase(link);
            }
        }
        // The helpers read the lists, so the list entries are erased after them. The key frame
        // itself goes last, because k refers into the table.
        removeMapPointObservationsOf(id);
        removeLandmarkObservationsOf(id);
        removeLoopClosureLinksOf(id);
        externalPoses_.erase(id);
        eraseKeyFrameMapPointList(id);
        keyFrameLandmarks_.erase(id);
        keyFrames_.erase(kIt);
    }

    std::size_t keyFrameCount() const override { return keyFrames_.size(); }

    // Reusing an id resets the key frame in place; its address stays, so previous pointers to it
    // remain valid. The map-point and landmark lists start empty.
    KeyFrame &addKeyFrame(int id) override {
        KeyFrame &k = keyFrames_[id];
        k = KeyFrame();
        k.id = id;
        keyFrameMapPointList(id).clear();
        keyFrameLandmarks_[id].clear();
        return k;
    }

    KeyFrame &setPreviousKeyFrame(int id, int previousId) override {
        KeyFrame &k = keyFrame(id, true);
        // The predecessor must be a stored key frame, while the follower may be the pending one.
        // The raw pointer holds as long as the predecessor stays in the table.
        k.previous = &util::at(keyFrames_, previousId);
        return k;
    }

    // The ranges cover stored key frames; the pending one is reached through pendingKeyFrame().
    KeyFrameRange keyFrames() override { return {ValueIterator(keyFrames_.begin()), ValueIterator(keyFrames_.end())}; }
    ConstKeyFrameRange keyFrames() const override {
        return {ValueIterator(keyFrames_.cbegin()), ValueIterator(keyFrames_.cend())};
    }
    ReversedKeyFrameRange keyFramesReversed() override {
        return {ValueIterator(keyFrames_.rbegin()), ValueIterator(keyFrames_.rend())};
    }
    ConstReversedKeyFrameRange keyFramesReversed() const override {
        return {ValueIterator(keyFrames_.crbegin()), ValueIterator(keyFrames_.crend())};
    }

    // ---- cameras ---------------------------------------------------------------

    Camera &addCamera(int id) override {
        // An existing camera is returned unchanged, unlike a key frame that is added again.
        auto [it, inserted] = cameras_.try_emplace(id);
        if (inserted) it->second.id = id;
        return it->second;
    }
    bool hasCamera(int id) const override { return cameras_.count(id) > 0; }
    Camera &camera(int id) override { return util::at(cameras_, id); }
    const Camera &camera(int id) const override { return util::at(cameras_, id); }
    std::size_t cameraCount() const override { return cameras_.size(); }
    CameraRange cameras() override { return {ValueIterator(cameras_.begin()), ValueIterator(cameras_.end())}; }
    ConstCameraRange cameras() const override {
        return {ValueIterator(cameras_.cbegin()), ValueIterator(cameras_.cend())};
    }
    void clearCameras() override { cameras_.clear(); }

    // ---- map points --------------------------------------------------------------

    bool hasMapPoint(int id, bool includePending) const override {
        if (mapPoints_.count(id)) return true;
        // Pending points are visible only while a key frame is pending, even if their table holds
        // some.
        return includePending && pending_ && pendingMapPoints_.count(id);
    }
    MapPoint &mapPoint(int id, bool includePending) override {
        return const_cast<MapPoint &>(static_cast<const MapImpl *>(this)->mapPoint(id, includePending));
    }
    const MapPoint &mapPoint(int id, bool includePending) const override {
        auto it = mapPoints_.find(id);
        // A stored point wins over a pending one with the same id, the reverse of the key-frame
        // lookup.
        if (it != mapPoints_.end()) return it->second;
        if (includePending && pending_) return util::at(pendingMapPoints_, id);
        throw std::out_of_range("invalid map<K, T> key");
    }
    MapPoint &addPendingMapPoint(int id) override { return createMapPoint(pendingMapPoints_, id); }
    MapPoint &addMapPoint(int id) override { return createMapPoint(mapPoints_, id); }

    // Wraps the id in a set for the batch removal. scratch_[4] is free for this, as
    // removeMapPoints works with scratch_[0].
    void removeMapPoint(int id, bool includePending) override {
        IdSet &one = scratch_[4];
        emptyKeepingCapacity(one);
        one.insert(id);
        removeMapPoints(one, includePending);
    }

    // Works in three passes: erase the records and collect the observers, filter each affected
    // list once, then drop the points. With 10 and 11 both seen by key frame 3, its list is swept
    // once for both. Each id needs an observer set, which creating the point provides; ids must
    // not be scratch_[0], which is emptied here first.
    void removeMapPoints(const IdSet &ids, bool includePending) override {
        IdSet &observersOfIds = scratch_[0];
        emptyKeepingCapacity(observersOfIds);
        for (int m : ids) {
            // Every observer is collected, the pending key frame included, so
            // that no list keeps an id whose observation is gone.
            for (int k : util::at(observers_, m)) {
                observations_.erase(IdPair(k, m));
                observersOfIds.insert(k);
            }
        }
        for (int k : observersOfIds) {
            auto list = keyFrameMapPoints_.find(k);
            if (list == keyFrameMapPoints_.end()) continue;
            IdList &v = list->second;
            v.erase(std::remove_if(v.begin(), v.end(), [&](int m) { return ids.contains(m); }), v.end());
        }
        for (int m : ids) {
            mapPoints_.erase(m);
            // Leaves the pending table alone unless asked; the observer set and the descriptors go
            // in either case.
            if (includePending) pendingMapPoints_.erase(m);
            eraseObserverSet(m);
            eraseDescriptorLists(m);
        }
    }

    MapPointRange mapPoints() override { return {ValueIterator(mapPoints_.begin()), ValueIterator(mapPoints_.end())}; }
    ConstMapPointRange mapPoints() const override {
        return {ValueIterator(mapPoints_.cbegin()), ValueIterator(mapPoints_.cend())};
    }
    std::size_t mapPointCount() const override { return mapPoints_.size(); }

    // ---- observations ------------------------------------------------------------

    Range<KeyFrameObservationIterator> keyFrameObservations(int keyFrameId) override {
        // The end index is fixed here, so adding or removing observations of this key frame during
        // the walk makes it miss entries or run past the list.
        const std::size_t n = util::at(keyFrameMapPoints_, keyFrameId).size();
        return {KeyFrameObservationIterator(this, keyFrameId, 0), KeyFrameObservationIterator(this, keyFrameId, n)};
    }
    Range<ConstKeyFrameObservationIterator> keyFrameObservations(int keyFrameId) const override {
        const std::size_t n = util::at(keyFrameMapPoints_, keyFrameId).size();
        return {ConstKeyFrameObservationIterator(this, keyFrameId, 0),
                ConstKeyFrameObservationIterator(this, keyFrameId, n)};
    }

    // Empties the key frame's list but keeps the key frame and the list entry. Points that nobody
    // else observes are removed, pending ones included.
    void removeKeyFrameObservations(int keyFrameId) override {
        IdList &list = util::at(keyFrameMapPoints_, keyFrameId);
        IdSet &orphans = scratch_[3];
        emptyKeepingCapacity(orphans);
        for (int m : list) {
            IdSet &observers = util::at(observers_, m);
            observations_.erase(IdPair(keyFrameId, m));
            observers.erase(keyFrameId);
            // Orphans are removed after the loop, so an id that occurs twice in the list still
            // finds its observer set the second time.
            if (observers.empty()) orphans.insert(m);
        }
        list.clear();
        if (!orphans.empty()) removeMapPoints(orphans, true);
    }

    std::size_t observationCount(int mapPointId) const override { return util::at(observers_, mapPointId).size(); }

    const std::vector<int> &observingKeyFrames(int mapPointId) const override {
        const IdSet &observers = util::at(observers_, mapPointId);
        // Sorted so that the result does not depend on the set's order. It lives in one shared
        // buffer: the next call overwrites it, so copy it to keep it, and do not call this from
        // two threads at once although it is const.
        observerScratch_.assign(observers.begin(), observers.end());
        std::sort(observerScratch_.begin(), observerScratch_.end());
        return observerScratch_;
    }
    const IdSet &observingKeyFrameSet(int mapPointId) const override { return util::at(observers_, mapPointId); }
    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const override {
        // The reference points into a hash table that moves its values when it grows, so it must
        // not be held while key frames are added.
        return util::at(keyFrameMapPoints_, keyFrameId);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observations_.contains(IdPair(keyFrameId, mapPointId));
    }
    MapPointObservation &observation(int keyFrameId, int mapPointId) override {
        return util::at(observations_, IdPair(keyFrameId, mapPointId));
    }
    const MapPointObservation &observation(int keyFrameId, int mapPointId) const override {
        return util::at(observations_, IdPair(keyFrameId, mapPointId));
    }
    MapPointObservation *findObservation(int keyFrameId, int mapPointId) override {
        auto it = observations_.find(IdPair(keyFrameId, mapPointId));
        return it == observations_.end() ? nullptr : &it->second;
    }
    const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const override {
        auto it = observations_.find(IdPair(keyFrameId, mapPointId));
        return it == observations_.end() ? nullptr : &it->second;
    }

    // Updates the three places at once. A record that already exists keeps its other fields, while
    // its key points are cleared. The observer set and the list are created when missing, so the
    // call needs no earlier entry for either id.
    MapPointObservation &addObservation(int keyFrameId, int mapPointId) override {
        MapPointObservation &record = observations_[IdPair(keyFrameId, mapPointId)];
        record.mapPointId = mapPointId;
        record.keyPoints.clear();
        observerSet(mapPointId).insert(keyFrameId);
        keyFrameMapPointList(keyFrameId).push_back(mapPointId);
        return record;
    }

    void removeObservation(int keyFrameId, int mapPointId) override {
        IdSet &observers = util::at(observers_, mapPointId);
        IdList &list = util::at(keyFrameMapPoints_, keyFrameId);
        observers.erase(keyFrameId);
        eraseAll(list, mapPointId);
        observations_.erase(IdPair(keyFrameId, mapPointId));
        // The last observer takes the point with it, pending copy included. The three erasures
        // come first, so the removal finds an empty observer set and touches no lists.
        if (observers.empty()) removeMapPoint(mapPointId, true);
    }

    // ---- descriptors -------------------------------------------------------------

    bool hasDescriptors(int mapPointId) const override {
        // Size 64 selects the 64-byte table and anything else the 32-byte one, including 0, the
        // value before the first descriptor. Points created at size 0 have entries in both tables,
        // so the lookup finds an empty list.
        if (descriptorSize_ == 64) return !util::at(descriptors64_, mapPointId).empty();
        return !util::at(descriptors32_, mapPointId).empty();
    }
    Range<DescriptorIterator> descriptors(int mapPointId) const override {
        const std::size_t n = descriptorSize_ == 64 ? util::at(descriptors64_, mapPointId).size()
                                                    : util::at(descriptors32_, mapPointId).size();
        return {DescriptorIterator(this, mapPointId, 0), DescriptorIterator(this, mapPointId, n)};
    }
    const DescriptorObservation &descriptor(int mapPointId, std::size_t index) const override {
        if (descriptorSize_ == 64) return util::at(descriptors64_, mapPointId).at(index);
        return util::at(descriptors32_, mapPointId).at(index);
    }
    const DescriptorObservationBase &descriptorGeometry(int mapPointId, std::size_t index) const override {
        if (descriptorSize_ == 64) return util::at(descriptors64_, mapPointId).at(index);
        return util::at(descriptors32_, mapPointId).at(index);
    }
    void clearDescriptors(int mapPointId) override {
        // With size 0 both conditions hold and both tables get an empty list, as the size to come
        // is not known yet.
        if (descriptorSize_ != 64) descriptors32_[mapPointId].clear();
        if (descriptorSize_ != 32) descriptors64_[mapPointId].clear();
    }
    void addDescriptor(int mapPointId, const DescriptorObservation &observation, std::size_t bytes) override {
        // Sets the size for the whole map, not just this point: from here on lookups read the
        // table of the size given last. Sizes other than 32 and 64 store nothing.
        descriptorSize_ = bytes;
        if (bytes == 32) {
            descriptors32_[mapPointId].push_back(descriptorBlocks32_,
                                                 copyDescriptor<DescriptorObservationImpl<32>>(observation));
        } else if (bytes == 64) {
            descriptors64_[mapPointId].push_back(descriptorBlocks64_,
                                                 copyDescriptor<DescriptorObservationImpl<64>>(observation));
        }
    }
    void copyDescriptors(int mapPointId, Map &target) const override {
        // The target must be a map made by Map::create, as the cast is unchecked.
        auto &to = static_cast<MapImpl &>(target);
        if (descriptorSize_ == 32) {
            const Descriptors32 &list = util::at(descriptors32_, mapPointId);
            to.descriptorSize_ = descriptorSize_;
            // The pool handed over is the target's, which lives as long as the target's lists.
            // Copying a map to itself is skipped, as source and destination would be the same
            // list.
            if (&to != this) to.descriptors32_[mapPointId].assign(to.descriptorBlocks32_, list);
        } else {
            const Descriptors64 &list = util::at(descriptors64_, mapPointId);
            to.descriptorSize_ = descriptorSize_;
            if (&to != this) to.descriptors64_[mapPointId].assign(to.descriptorBlocks64_, list);
        }
    }

    // ---- landmarks -------------------------------------------------------------

    bool hasLandmark(int id) const override { return landmarks_.count(id) > 0; }
    Landmark &landmark(int id) override { return util::at(landmarks_, id); }
    const Landmark &landmark(int id) const override { return util::at(landmarks_, id); }
    Landmark &addLandmark(int id) override {
        Landmark &l = landmarks_[id];
        l.id = id;
        landmarkObservers_[id].clear();
        return l;
    }
    // Existence is decided by the observer table, which adding an observation also fills, so this
    // works for a landmark that has observations but no stored entry. The set is erased last
    // because the loop walks it. An unknown id throws; otherwise the result is 1.
    std::size_t removeLandmark(int id) override {
        auto observers = landmarkObservers_.find(id);
        if (observers == landmarkObservers_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        for (int k : observers->second) {
            auto list = keyFrameLandmarks_.find(k);
            if (list != keyFrameLandmarks_.end()) eraseAll(list->second, id);
            landmarkObservations_.erase(IdPair(k, id));
        }
        landmarks_.erase(id);
        landmarkObservers_.erase(observers);
        return 1;
    }
    LandmarkRange landmarks() override { return {ValueIterator(landmarks_.begin()), ValueIterator(landmarks_.end())}; }
    ConstLandmarkRange landmarks() const override {
        return {ValueIterator(landmarks_.cbegin()), ValueIterator(landmarks_.cend())};
    }
    std::size_t landmarkCount() const override { return landmarks_.size(); }
    Range<LandmarkObservationIterator> keyFrameLandmarkObservations(int keyFrameId) override {
        const std::size_t n = util::at(keyFrameLandmarks_, keyFrameId).size();
        return {LandmarkObservationIterator(this, keyFrameId, 0), LandmarkObservationIterator(this, keyFrameId, n)};
    }
    Range<ConstLandmarkObservationIterator> keyFrameLandmarkObservations(int keyFrameId) const override {
        const std::size_t n = util::at(keyFrameLandmarks_, keyFrameId).size();
        return {ConstLandmarkObservationIterator(this, keyFrameId, 0),
                ConstLandmarkObservationIterator(this, keyFrameId, n)};
    }
    std::size_t landmarkObservationCount(int landmarkId) const override {
        return util::at(landmarkObservers_, landmarkId).size();
    }
    const std::vector<int> &keyFrameLandmarkIds(int keyFrameId) const override {
        return util::at(keyFrameLandmarks_, keyFrameId);
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId) const override {
        return landmarkObservations_.contains(IdPair(keyFrameId, landmarkId));
    }
    LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) override {
        return util::at(landmarkObservations_, IdPair(keyFrameId, landmarkId));
    }
    const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const override {
        return util::at(landmarkObservations_, IdPair(keyFrameId, landmarkId));
    }
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) override {
        LandmarkObservation &record = landmarkObservations_[IdPair(keyFrameId, landmarkId)];
        record.landmarkId = landmarkId;
        landmarkObservers_[landmarkId].insert(keyFrameId);
        keyFrameLandmarks_[keyFrameId].push_back(landmarkId);
        return record;
    }
    void removeLandmarkObservation(int keyFrameId, int landmarkId) override {
        IdSet &observers = util::at(landmarkObservers_, landmarkId);
        observers.erase(keyFrameId);
        auto list = keyFrameLandmarks_.find(keyFrameId);
        if (list != keyFrameLandmarks_.end()) eraseAll(list->second, landmarkId);
        landmarkObservations_.erase(IdPair(keyFrameId, landmarkId));
        // removeLandmark erases the set that observers refers to, so this check has to stay last.
        if (observers.empty()) removeLandmark(landmarkId);
    }

    // ---- links -------------------------------------------------------------------

    OdometryLink &odometryLink(int from, int to) override { return odometryLinks_[IdPair(from, to)]; }
    OdometryLink &odometryLinkAt(int from, int to) override { return util::at(odometryLinks_, IdPair(from, to)); }
    const OdometryLink &odometryLinkAt(int from, int to) const override {
        return util::at(odometryLinks_, IdPair(from, to));
    }
    OdometryLink *findOdometryLink(int from, int to) override {
        auto it = odometryLinks_.find(IdPair(from, to));
        return it == odometryLinks_.end() ? nullptr : &it->second;
    }
    const OdometryLink *findOdometryLink(int from, int to) const override {
        auto it = odometryLinks_.find(IdPair(from, to));
        return it == odometryLinks_.end() ? nullptr : &it->second;
    }
    bool hasOdometryLink(int from, int to) const override { return odometryLinks_.count(IdPair(from, to)) > 0; }
    std::size_t removeOdometryLink(int from, int to) override { return odometryLinks_.erase(IdPair(from, to)); }
    ConstOdometryLinkRange odometryLinks() const override { return {odometryLinks_.cbegin(), odometryLinks_.cend()}; }

    // Links are filed under their starting key frame, so a link from 5 to 2 is found from 5 and
    // not from 2. An existing link is returned with its other contents kept.
    LoopClosureLink &addLoopClosureLink(int from, int to) override {
        LoopClosureLink &link = loopClosureLinks_[from][to];
        link.from = from;
        link.to = to;
        return link;
    }
    bool hasLoopClosureLink(int from, int to) const override {
        auto outer = loopClosureLinks_.find(from);
        return outer != loopClosureLinks_.end() && outer->second.count(to) > 0;
    }
    // Also creates a missing link, so ask hasLoopClosureLink first when that matters.
    LoopClosureLink &loopClosureLink(int from, int to) override { return addLoopClosureLink(from, to); }
    LoopClosureLinkRange loopClosureLinks(int keyFrameId) override {
        auto outer = loopClosureLinks_.find(keyFrameId);
        // A key frame without links gets the range of an empty table, which avoids creating an
        // entry for a mere lookup.
        LoopClosureLinkTable &links = outer == loopClosureLinks_.end() ? emptyLinks_ : outer->second;
        return {ValueIterator(links.begin()), ValueIterator(links.end())};
    }
    ConstLoopClosureLinkRange loopClosureLinks(int keyFrameId) const override {
        auto outer = loopClosureLinks_.find(keyFrameId);
        const LoopClosureLinkTable &links = outer == loopClosureLinks_.end() ? emptyLinks_ : outer->second;
        return {ValueIterator(links.cbegin()), ValueIterator(links.cend())};
    }

    // ---- external poses ----------------------------------------------------------

    ExternalPoseRange externalPoseMeasurements(int keyFrameId) override {
        auto it = externalPoses_.find(keyFrameId);
        auto &list = it == externalPoses_.end() ? emptyExternalPoses_ : it->second;
        return {list.begin(), list.end()};
    }
    ConstExternalPoseRange externalPoseMeasurements(int keyFrameId) const override {
        auto it = externalPoses_.find(keyFrameId);
        const auto &list = it == externalPoses_.end() ? emptyExternalPoses_ : it->second;
        return {list.cbegin(), list.cend()};
    }
    ExternalPoseMeasurement &addExternalPoseMeasurement(int keyFrameId) override {
        auto &list = externalPoses_[keyFrameId];
        // Growing the list can move its elements, so references from earlier calls for this key
        // frame may end here.
        list.emplace_back();
        return list.back();
    }
    void removeExternalPoseMeasurements(int keyFrameId) override { externalPoses_.erase(keyFrameId); }
    ExternalPoseMeasurement *findExternalPoseMeasurement(int keyFrameId, int kind) override {
        return const_cast<ExternalPoseMeasurement *>(
            static_cast<const MapImpl *>(this)->findExternalPoseMeasurement(keyFrameId, kind));
    }
    const ExternalPoseMeasurement *findExternalPoseMeasurement(int keyFrameId, int kind) const override {
        auto it = externalPoses_.find(keyFrameId);
        if (it == externalPoses_.end()) return nullptr;
        // The first match in order of addition wins; later measurements of the same kind are not
        // reached through this call.
        for (const ExternalPoseMeasurement &m : it->second) {
            if (m.kind() == kind) return &m;
        }
        return nullptr;
    }

    // ---- whole map -------------------------------------------------------------

    bool hasNan() const override {
        for (const auto &[id, p] : mapPoints_) {
            if (p.position.hasNaN()) return true;
        }
        for (const auto &[id, p] : pendingMapPoints_) {
            if (p.position.hasNaN()) return true;
        }
        for (const auto &[id, k] : keyFrames_) {
            if (hasNanIn(k.pose)) return true;
        }
        // Guarded by pending_, as the slot may hold the values of a key frame committed earlier.
        return pending_ && hasNanIn(pendingKeyFrame_.pose);
    }
    std::size_t descriptorSize() const override { return descriptorSize_; }
    bool isGaugeFixed() const override { return false; }

    TableSizes tableSizes() const override {
        TableSizes s;
        s.pendingMapPoints = pendingMapPoints_.size();
        s.observerSets = observers_.size();
        s.keyFrameMapPointLists = keyFrameMapPoints_.size();
        s.observations = observations_.size();
        s.descriptorLists32 = descriptors32_.size();
        s.descriptorLists64 = descriptors64_.size();
        s.landmarkObserverSets = landmarkObservers_.size();
        s.keyFrameLandmarkLists = keyFrameLandmarks_.size();
        s.landmarkObservations = landmarkObservations_.size();
        s.externalPoseLists = externalPoses_.size();
        s.odometryLinks = odometryLinks_.size();
        // Sums over the starting key frames: two links from 5 and one from 9 count as 3.
        for (const auto &[from, links] : loopClosureLinks_) s.loopClosureLinks += links.size();
        return s;
    }

private:
    // Gives the point the entries other methods take for granted: an observer set and a descriptor
    // list, both empty. While the descriptor size is 0 it makes a list in both tables. A point
    // already in the table keeps its fields except the id.
    MapPoint &createMapPoint(MapPointTable &table, int id) {
        observerSet(id).clear();
        if (descriptorSize_ != 64) descriptors32_[id].clear();
        if (descriptorSize_ != 32) descriptors64_[id].clear();
        MapPoint &point = table[id];
        point.id = id;
        return point;
    }

    // Observer sets and key-frame lists of removed records are kept, emptied
    // with their storage, for the records that come next: a map whose size
    // stays level then allocates none for them. The spares never outnumber the
    // records the map once held.

    /// The point's observer set, created (from a spare when there is one) when absent.
    IdSet &observerSet(int id) {
        auto [it, inserted] = observers_.try_emplace(id);
        if (!inserted) return it->second;
        if (spareObserverSets_.empty()) {
            // Room for a second observer from the start: sets that grow from
            // one slot would allocate again, and most points get a second.
            it->second.reserve(2);
        } else {
            // Spares were emptied before they were put away, so no old observers come along.
            it->second = std::move(spareObserverSets_.back());
            spareObserverSets_.pop_back();
        }
        return it->second;
    }
    void eraseObserverSet(int id) {
        auto it = observers_.find(id);
        if (it == observers_.end()) return;
        emptyKeepingCapacity(it->second);
        spareObserverSets_.push_back(std::move(it->second));
        observers_.erase(it);
    }
    /// The key frame's map-point list, created (from a spare when there is one) when absent.
    IdList &keyFrameMapPointList(int id) {
        // A list that exists already is returned with its contents; callers who want it empty
        // clear it themselves.
        auto [it, inserted] = keyFrameMapPoints_.try_emplace(id);
        if (inserted && !spareLists_.empty()) {
            it->second = std::move(spareLists_.back());
            spareLists_.pop_back();
        }
        return it->second;
    }
    void eraseKeyFrameMapPointList(int id) {
        auto it = keyFrameMapPoints_.find(id);
        if (it == keyFrameMapPoints_.end()) return;
        it->second.clear();
        spareLists_.push_back(std::move(it->second));
        keyFrameMapPoints_.erase(it);
    }

    /// Both tables: a list made under an earlier descriptor size goes too.
    void eraseDescriptorLists(int id) {
        descriptors32_.erase(id);
        descriptors64_.erase(id);
    }

    /// Takes key frame k off every map point it observes: points with other
    /// observers lose the observation, points only k observes are removed with
    /// their descriptors. Leaves k's list empty.
    void removeMapPointObservationsOf(int k) {
        IdList &list = util::at(keyFrameMapPoints_, k);
        IdSet &onlyHere = scratch_[1];
        IdSet &shared = scratch_[2];
        emptyKeepingCapacity(onlyHere);
        emptyKeepingCapacity(shared);
        // Sorts the ids before changing anything. If k lists 10, 11 and 12 and another key frame
        // sees 11, shared becomes {11} and onlyHere {10, 12}. Erasing in this loop would shrink an
        // observer set, and a repeated id would then be judged again with the wrong count.
        for (int m : list) (util::at(observers_, m).size() > 1 ? shared : onlyHere).insert(m);
        for (int m : shared) {
            observers_.find(m)->second.erase(k);
            observations_.erase(IdPair(k, m));
        }
        // Everything left in the list is removed with the points below.
        list.erase(std::remove_if(list.begin(), list.end(), [&](int m) { return shared.contains(m); }), list.end());
        if (!onlyHere.empty()) removeMapPoints(onlyHere, true);
    }

    void removeLandmarkObservationsOf(int k) {
        // Works on a copy, because the steps below erase from the key frame's own list.
        landmarkScratch_ = util::at(keyFrameLandmarks_, k);
        for (int l : landmarkScratch_) {
            IdSet &observers = util::at(landmarkObservers_, l);
            if (observers.size() > 1) {
                observers.erase(k);
                eraseAll(keyFrameLandmarks_.find(k)->second, l);
                landmarkObservations_.erase(IdPair(k, l));
            } else {
                removeLandmark(l);
            }
        }
    }

    void removeLoopClosureLinksOf(int k) {
        // Removes the links that start at k; those that end at k sit under other key frames, so
        // the loop goes through the whole table.
        loopClosureLinks_.erase(k);
        for (auto it = loopClosureLinks_.begin(); it != loopClosureLinks_.end();) {
            it->second.erase(k);
            // Drops tables that became empty, so that later walks stay short. erase returns the
            // next entry, which keeps the iteration valid.
            it = it->second.empty() ? loopClosureLinks_.erase(it) : std::next(it);
        }
    }

    /// Ends the pending map points. Points that went into the stored table stay;
    /// the others are removed with any observations and descriptors they have,
    /// so that no observation outlives its point.
    void dropPendingMapPoints() {
        IdSet &dropped = scratch_[4];
        emptyKeepingCapacity(dropped);
        for (const auto &[id, point] : pendingMapPoints_) {
            // Points without an observer set are left out, as removeMapPoints requires one. The
            // ids are collected first because the removal erases from the table this loop walks.
            if (!mapPoints_.count(id) && observers_.contains(id)) dropped.insert(id);
        }
        if (!dropped.empty()) removeMapPoints(dropped, true);
        pendingMapPoints_.clear();
    }

    // The node pools are declared first, so that they outlive their tables.
    // Stored and pending map points share one.
    NodePool keyFrameNodes_;
    NodePool mapPointNodes_;
    NodePool odometryLinkNodes_;
    // Descriptor size in bytes for the whole map, 0 until the first descriptor is added or copied
    // in.
    std::size_t descriptorSize_ = 0;
    bool pending_ = false;
    KeyFrame pendingKeyFrame_;
    // Other key frames point into this table through previous, so an entry's address must hold
    // until it is removed.
    KeyFrameTable keyFrames_{KeyFrameTable::allocator_type(&keyFrameNodes_)};
    MapPointTable mapPoints_{MapPointTable::allocator_type(&mapPointNodes_)};
    LandmarkTable landmarks_;
    CameraTable cameras_;
    std::map<int, LoopClosureLinkTable> loopClosureLinks_;
    OdometryLinkTable odometryLinks_{OdometryLinkTable::allocator_type(&odometryLinkNodes_)};
    absl::flat_hash_map<int, std::vector<ExternalPoseMeasurement>> externalPoses_;
    // Stands in for a missing table in the range getters; no method here adds to it.
    LoopClosureLinkTable emptyLinks_;
    std::vector<ExternalPoseMeasurement> emptyExternalPoses_;
    MapPointTable pendingMapPoints_{MapPointTable::allocator_type(&mapPointNodes_)};
    absl::flat_hash_map<int, IdSet> observers_;
    absl::flat_hash_map<int, IdList> keyFrameMapPoints_;
    std::vector<IdSet> spareObserverSets_;
    std::vector<IdList> spareLists_;
    // Node-based: references to records stay valid while others are added.
    // The pool is declared first, so that it outlives the table.
    NodePool observationNodes_;
    ObservationTable observations_{0, IdPairHash(), std::equal_to<IdPair>(), ObservationAllocator(&observationNodes_)};
    // The pools are declared first, so that they outlive the lists.
    NodePool descriptorBlocks32_;
    NodePool descriptorBlocks64_;
    absl::flat_hash_map<int, Descriptors32> descriptors32_;
    absl::flat_hash_map<int, Descriptors64> descriptors64_;
    absl::flat_hash_map<int, IdSet> landmarkObservers_;
    absl::flat_hash_map<int, IdList> keyFrameLandmarks_;
    absl::node_hash_map<IdPair, LandmarkObservation, IdPairHash> landmarkObservations_;
    // Working sets kept for their storage: 0 in removeMapPoints, 1 and 2 in
    // removeMapPointObservationsOf, 3 in removeKeyFrameObservations, 4 in removeMapPoint and
    // dropPendingMapPoints. Methods that call one another need different slots, since each empties
    // its own before use.
    IdSet scratch_[5];
    mutable std::vector<int> observerScratch_;
    IdList landmarkScratch_;
};

}  // namespace

std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

}  // namespace slam
