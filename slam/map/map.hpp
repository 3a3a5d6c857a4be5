#ifndef LUMORIX_SLAM_MAP_HPP
#define LUMORIX_SLAM_MAP_HPP

// slam::Map: the in-memory store of one SLAM map, with every index that ties
// its records together (records in slam/map/map_records.hpp). The store does no
// geometry: it keeps records, keeps the indexes consistent as records come and
// go, and answers lookups.
//
// Tables:
//  - key frames, map points, pending map points, cameras, landmarks and links
//    are ordered by id (iteration in ascending id, logarithmic lookup). Key
//    frames live in a node-based std::map: `KeyFrame::previous` points into it
//    and must survive inserts, which rules out containers that move nodes
//    (absl::btree_map). References to map points, cameras, landmarks and links
//    also stay valid until that record is removed.
//  - observer sets, per-key-frame lists, observation records and descriptor
//    lists are hash tables keyed by id or (key frame, map point). The observer
//    set references returned by observingKeyFrameSet are invalidated when a
//    map point is added or removed: copy the ids before adding observations
//    while walking a set.
//
// Invariants kept by every operation:
//  - a map point is in the stored table, or in the pending table while a key
//    frame is pending; its observer set, descriptor list and observations are
//    keyed by id only and shared by both states;
//  - for every observation record (k, m): k is in m's observer set and m in k's
//    map-point list;
//  - a map point left without observers by removeObservation or
//    removeKeyFrameObservations is removed at once, with its descriptors;
//  - `previous` pointers point only at stored key frames;
//  - key frames are made in increasing id order and a new key frame's previous
//    is the newest stored key frame, so a previous is the stored key frame just
//    before it in id order.
//
// Failure: lookups that must succeed throw std::out_of_range with
// "invalid map<K, T> key" (ordered tables) or "invalid unordered_map<K, T> key"
// (hash tables); find* returns null and has* false instead. A throwing lookup
// changes nothing; a throw inside a cascade leaves the steps before it done.
//
// Threads: none. The store is used by one thread at a time, reads included
// (observingKeyFrames and the cascades use scratch buffers, which are emptied
// and reused, never freed).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map_pools.hpp"
#include "slam/map/map_records.hpp"

namespace slam {

/// A set of ids, as the store's removal operations take them.
using IdSet = absl::flat_hash_set<int>;

/// Iterator over the values of an ordered table (`it->second`).
template <class TableIterator>
class ValueIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using reference = decltype((std::declval<TableIterator>()->second));
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using pointer = std::remove_reference_t<reference> *;
    using difference_type = std::ptrdiff_t;

    ValueIterator() = default;
    explicit ValueIterator(TableIterator it) : it_(it) {}
    reference operator*() const { return it_->second; }
    pointer operator->() const { return &it_->second; }
    ValueIterator &operator++() {
        ++it_;
        return *this;
    }
    ValueIterator operator++(int) {
        ValueIterator old = *this;
        ++it_;
        return old;
    }
    ValueIterator &operator--() {
        --it_;
        return *this;
    }
    bool operator==(const ValueIterator &o) const { return it_ == o.it_; }
    bool operator!=(const ValueIterator &o) const { return it_ != o.it_; }
    /// The table iterator, whose key is the record's id.
    TableIterator base() const { return it_; }

private:
    TableIterator it_{};
};

/// A pair of iterators; valid until the underlying container changes.
template <class Iterator>
class Range {
public:
    Range(Iterator begin, Iterator end) : begin_(begin), end_(end) {}
    Iterator begin() const { return begin_; }
    Iterator end() const { return end_; }
    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return std::size_t(std::distance(begin_, end_)); }

private:
    Iterator begin_;
    Iterator end_;
};

/// Iterates a per-id list of a map by index, looking each record up anew when
/// dereferenced (`Lookup` is a functor (map, id, index) -> reference).
template <class MapType, class Lookup>
class IndexIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using reference = decltype(Lookup()(std::declval<MapType &>(), 0, std::size_t(0)));
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using pointer = std::remove_reference_t<reference> *;
    using difference_type = std::ptrdiff_t;

    IndexIterator() = default;
    IndexIterator(MapType *map, int id, std::size_t index) : map_(map), id_(id), index_(index) {}
    reference operator*() const { return Lookup()(*map_, id_, index_); }
    pointer operator->() const { return &**this; }
    IndexIterator &operator++() {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator old = *this;
        ++index_;
        return old;
    }
    bool operator==(const IndexIterator &o) const { return index_ == o.index_ && id_ == o.id_ && map_ == o.map_; }
    bool operator!=(const IndexIterator &o) const { return !(*this == o); }
    int id() const { return id_; }
    std::size_t index() const { return index_; }

private:
    MapType *map_ = nullptr;
    int id_ = 0;
    std::size_t index_ = 0;
};

class Map {
public:
    // Key frames, map points and odometry links take their nodes from pools
    // of the store (slam/map/map_pools.hpp).
    using KeyFrameTable =
        std::map<int, KeyFrame, std::less<int>, map_pools::NodeAllocator<std::pair<const int, KeyFrame>>>;
    using MapPointTable =
        std::map<int, MapPoint, std::less<int>, map_pools::NodeAllocator<std::pair<const int, MapPoint>>>;
    using CameraTable = std::map<int, Camera>;
    using LandmarkTable = std::map<int, Landmark>;
    using LoopClosureLinkTable = std::map<int, LoopClosureLink>;
    using OdometryLinkTable = std::map<std::pair<int, int>, OdometryLink, std::less<std::pair<int, int>>,
                                       map_pools::NodeAllocator<std::pair<const std::pair<int, int>, OdometryLink>>>;

    using KeyFrameRange = Range<ValueIterator<KeyFrameTable::iterator>>;
    using ConstKeyFrameRange = Range<ValueIterator<KeyFrameTable::const_iterator>>;
    using ReversedKeyFrameRange = Range<ValueIterator<KeyFrameTable::reverse_iterator>>;
    using ConstReversedKeyFrameRange = Range<ValueIterator<KeyFrameTable::const_reverse_iterator>>;
    using MapPointRange = Range<ValueIterator<MapPointTable::iterator>>;
    using ConstMapPointRange = Range<ValueIterator<MapPointTable::const_iterator>>;
    using CameraRange = Range<ValueIterator<CameraTable::iterator>>;
    using ConstCameraRange = Range<ValueIterator<CameraTable::const_iterator>>;
    using LandmarkRange = Range<ValueIterator<LandmarkTable::iterator>>;
    using ConstLandmarkRange = Range<ValueIterator<LandmarkTable::const_iterator>>;
    using LoopClosureLinkRange = Range<ValueIterator<LoopClosureLinkTable::iterator>>;
    using ConstLoopClosureLinkRange = Range<ValueIterator<LoopClosureLinkTable::const_iterator>>;
    using ConstOdometryLinkRange = Range<OdometryLinkTable::const_iterator>;
    using ExternalPoseRange = Range<std::vector<ExternalPoseMeasurement>::iterator>;
    using ConstExternalPoseRange = Range<std::vector<ExternalPoseMeasurement>::const_iterator>;

    struct ObservationLookup {
        MapPointObservation &operator()(Map &map, int keyFrameId, std::size_t index) const;
        const MapPointObservation &operator()(const Map &map, int keyFrameId, std::size_t index) const;
    };
    struct LandmarkObservationLookup {
        LandmarkObservation &operator()(Map &map, int keyFrameId, std::size_t index) const;
        const LandmarkObservation &operator()(const Map &map, int keyFrameId, std::size_t index) const;
    };
    struct DescriptorLookup {
        const DescriptorObservation &operator()(const Map &map, int mapPointId, std::size_t index) const;
    };
    using KeyFrameObservationIterator = IndexIterator<Map, ObservationLookup>;
    using ConstKeyFrameObservationIterator = IndexIterator<const Map, ObservationLookup>;
    using LandmarkObservationIterator = IndexIterator<Map, LandmarkObservationLookup>;
    using ConstLandmarkObservationIterator = IndexIterator<const Map, LandmarkObservationLookup>;
    /// Dereferences to the descriptor; geometry() of the map gives its base fields.
    using DescriptorIterator = IndexIterator<const Map, DescriptorLookup>;

    /// Sizes of the store's tables, for consistency checks and tests.
    struct TableSizes {
        std::size_t pendingMapPoints = 0;
        std::size_t observerSets = 0;
        std::size_t keyFrameMapPointLists = 0;
        std::size_t observations = 0;
        std::size_t descriptorLists32 = 0;
        std::size_t descriptorLists64 = 0;
        std::size_t landmarkObserverSets = 0;
        std::size_t keyFrameLandmarkLists = 0;
        std::size_t landmarkObservations = 0;
        std::size_t externalPoseLists = 0;
        std::size_t odometryLinks = 0;
        std::size_t loopClosureLinks = 0;
    };

    /// A new, empty map (descriptor size 0).
    static std::unique_ptr<Map> create();
    virtual ~Map();

    /// Empties every table and list, pending map points included, and ends the
    /// pending key frame. The descriptor size is kept.
    virtual void clear() = 0;

    // ---- key frames --------------------------------------------------------

    /// The pending key frame, null when none.
    virtual KeyFrame *pendingKeyFrame() = 0;
    virtual const KeyFrame *pendingKeyFrame() const = 0;
    /// Makes a new pending key frame with this id (record defaults), creating
    /// or emptying its map-point and landmark lists. Pending map points are not
    /// touched. Callers commit or discard a pending key frame before beginning
    /// the next one.
    virtual KeyFrame &beginKeyFrame(int id) = 0;
    /// Undoes the pending key frame: its observations go (points it alone
    /// observed are removed with their descriptors), as do the odometry link
    /// from its previous key frame, its landmark observations, its loop-closure
    /// links, its external poses and all pending map points. Does nothing when
    /// no key frame is pending.
    virtual void discardPendingKeyFrame() = 0;
    /// Copies the pending key frame into the key-frame table and moves the
    /// pending map points it observes into the stored table; pending points it
    /// does not observe are removed with their observations and descriptors.
    /// Returns the stored record. Committing with nothing pending is a fatal error.
    virtual KeyFrame &commitPendingKeyFrame() = 0;
    /// The pending key frame when includePending and it has this id, else the
    /// stored one. Throws "invalid map<K, T> key" when absent.
    virtual KeyFrame &keyFrame(int id, bool includePending = false) = 0;
    virtual const KeyFrame &keyFrame(int id, bool includePending = false) const = 0;
    virtual KeyFrame *findKeyFrame(int id, bool includePending = false) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includePending = false) const = 0;
    /// Removes the key frame with its observations, landmark observations,
    /// loop-closure links, external poses and the odometry links that name it,
    /// relinking its follower's `previous` to its own previous. A key frame
    /// between two odometry links is the fatal check x:347 (merge them first).
    /// With includePending and the pending key frame's id this discards it.
    /// Throws "invalid map<K, T> key" when the stored key frame is absent.
    virtual void removeKeyFrame(int id, bool includePending) = 0;
    /// Stored key frames (the pending one is not counted).
    virtual std::size_t keyFrameCount() const = 0;
    /// Creates or resets the stored key frame (record defaults), creating or
    /// emptying its lists. For the map reader and slice extraction.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    /// Points keyFrame(id, true)'s previous at the stored key frame previousId.
    /// Throws "invalid map<K, T> key" when either is absent.
    virtual KeyFrame &setPreviousKeyFrame(int id, int previousId) = 0;
    virtual KeyFrameRange keyFrames() = 0;
    virtual ConstKeyFrameRange keyFrames() const = 0;
    virtual ReversedKeyFrameRange keyFramesReversed() = 0;
    virtual ConstReversedKeyFrameRange keyFramesReversed() const = 0;

    // ---- cameras -----------------------------------------------------------

    /// Creates the camera (model null) when absent; returns it unchanged when present.
    virtual Camera &addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    /// Throws "invalid map<K, T> key" when absent.
    virtual Camera &camera(int id) = 0;
    virtual const Camera &camera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual CameraRange cameras() = 0;
    virtual ConstCameraRange cameras() const = 0;
    virtual void clearCameras() = 0;

    // ---- map points ----------------------------------------------------------

    /// The stored table; then, with includePending while a key frame is
    /// pending, the pending table.
    virtual bool hasMapPoint(int id, bool includePending = false) const = 0;
    /// Same lookup; throws "invalid map<K, T> key" when absent.
    virtual MapPoint &mapPoint(int id, bool includePending = false) = 0;
    virtual const MapPoint &mapPoint(int id, bool includePending = false) const = 0;
    /// Creates (or finds) the point in the pending table, creating or emptying
    /// its observer set and descriptor list. The position is the caller's.
    virtual MapPoint &addPendingMapPoint(int id) = 0;
    /// As addPendingMapPoint, into the stored table.
    virtual MapPoint &addMapPoint(int id) = 0;
    virtual void removeMapPoint(int id, bool includePending) = 0;
    /// Removes the points with their observations, observer sets and
    /// descriptors, and takes them off the map-point lists of their observers.
    /// Pending points go only with includePending. Throws
    /// "invalid unordered_map<K, T> key" when a point has no observer set.
    virtual void removeMapPoints(const IdSet &ids, bool includePending) = 0;
    virtual MapPointRange mapPoints() = 0;
    virtual ConstMapPointRange mapPoints() const = 0;
    /// Stored map points only.
    virtual std::size_t mapPointCount() const = 0;

    // ---- observations ----------------------------------------------------------

    /// The key frame's observations in list order. The range keeps the id and
    /// the count taken now and looks each record up when dereferenced. Throws
    /// "invalid unordered_map<K, T> key" when the key frame has no list.
    virtual Range<KeyFrameObservationIterator> keyFrameObservations(int keyFrameId) = 0;
    virtual Range<ConstKeyFrameObservationIterator> keyFrameObservations(int keyFrameId) const = 0;
    /// Erases every observation of the key frame, empties its list and removes
    /// the points left without observers.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    /// Size of the observer set; throws "invalid unordered_map<K, T> key" when absent.
    virtual std::size_t observationCount(int mapPointId) const = 0;
    /// The observers in ascending id, in a scratch list the next call overwrites.
    virtual const std::vector<int> &observingKeyFrames(int mapPointId) const = 0;
    virtual const IdSet &observingKeyFrameSet(int mapPointId) const = 0;
    /// Map points of the key frame in the order their observations were added.
    virtual const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation &observation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation &observation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation *findObservation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const = 0;
    /// Creates the record (defaults) or finds it, sets mapPointId and empties
    /// its key points; adds the key frame to the point's observer set and
    /// appends the point to the key frame's list, also when the observation
    /// existed already (the point is then listed twice: creators never do it).
    virtual MapPointObservation &addObservation(int keyFrameId, int mapPointId) = 0;
    /// Removes the observation and every listing of it; a point left without
    /// observers is removed.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    // ---- descriptors -------------------------------------------------------------
    // Lists live in the table of the current descriptor size: 64-byte when the
    // size is 64, 32-byte otherwise.

    /// Whether the point's list is not empty; throws when it has no list.
    virtual bool hasDescriptors(int mapPointId) const = 0;
    /// The point's list in insertion order; throws when it has none.
    virtual Range<DescriptorIterator> descriptors(int mapPointId) const = 0;
    /// Descriptor `index` of the point; "invalid vector subscript" past the end.
    virtual const DescriptorObservation &descriptor(int mapPointId, std::size_t index) const = 0;
    /// Geometry (direction, scale, log-scaled distance) of that descriptor.
    virtual const DescriptorObservationBase &descriptorGeometry(int mapPointId, std::size_t index) const = 0;
    /// Empties (creating) the point's list; both lists when the size is neither 32 nor 64.
    virtual void clearDescriptors(int mapPointId) = 0;
    /// Sets the descriptor size; with 32 or 64 appends a copy of the
    /// observation (base fields and descriptorBytes bytes); other sizes store nothing.
    virtual void addDescriptor(int mapPointId, const DescriptorObservation &observation,
                               std::size_t descriptorBytes) = 0;
    /// Sets target's descriptor size to this map's and replaces target's list
    /// by a copy of this map's. Throws when this map has no list.
    virtual void copyDescriptors(int mapPointId, Map &target) const = 0;

    // ---- landmarks -------------------------------------------------------------

    virtual bool hasLandmark(int id) const = 0;
    /// Throws "invalid map<K, T> key" when absent.
    virtual Landmark &landmark(int id) = 0;
    virtual const Landmark &landmark(int id) const = 0;
    /// Creates the landmark when absent and sets its id; creates or empties its
    /// observer set.
    virtual Landmark &addLandmark(int id) = 0;
    /// Takes the landmark off its observers' lists and erases it; returns 1 when
    /// the observer set was erased. Throws when it has no observer set.
    virtual std::size_t removeLandmark(int id) = 0;
    virtual LandmarkRange landmarks() = 0;
    virtual ConstLandmarkRange landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual Range<LandmarkObservationIterator> keyFrameLandmarkObservations(int keyFrameId) = 0;
    virtual Range<ConstLandmarkObservationIterator> keyFrameLandmarkObservations(int keyFrameId) const = 0;
    virtual std::size_t landmarkObservationCount(int landmarkId) const = 0;
    virtual const std::vector<int> &keyFrameLandmarkIds(int keyFrameId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId) const = 0;
    virtual LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) = 0;
    virtual const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const = 0;
    /// Creates or finds the record and sets its landmarkId; adds the key frame
    /// to the landmark's observer set and the landmark to the key frame's list.
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) = 0;
    /// Removes the pairing (and the record); a landmark left without observers is removed.
    virtual void removeLandmarkObservation(int keyFrameId, int landmarkId) = 0;

    // ---- links -------------------------------------------------------------------

    /// The link (from, to), created with type 0 when absent. Direction matters.
    virtual OdometryLink &odometryLink(int from, int to) = 0;
    /// Throws "invalid map<K, T> key" when absent.
    virtual OdometryLink &odometryLinkAt(int from, int to) = 0;
    virtual const OdometryLink &odometryLinkAt(int from, int to) const = 0;
    virtual OdometryLink *findOdometryLink(int from, int to) = 0;
    virtual const OdometryLink *findOdometryLink(int from, int to) const = 0;
    virtual bool hasOdometryLink(int from, int to) const = 0;
    /// Number of links erased, 0 or 1.
    virtual std::size_t removeOdometryLink(int from, int to) = 0;
    /// Every odometry link, ordered by (from, to).
    virtual ConstOdometryLinkRange odometryLinks() const = 0;
    /// Creates the link when absent (weight 1, all else zero); sets from and to.
    virtual LoopClosureLink &addLoopClosureLink(int from, int to) = 0;
    virtual bool hasLoopClosureLink(int from, int to) const = 0;
    /// The existing link; created as addLoopClosureLink does when absent.
    virtual LoopClosureLink &loopClosureLink(int from, int to) = 0;
    /// Links stored under this from id, ascending to id; empty when none.
    virtual LoopClosureLinkRange loopClosureLinks(int keyFrameId) = 0;
    virtual ConstLoopClosureLinkRange loopClosureLinks(int keyFrameId) const = 0;

    // ---- external poses -------------------------------------------------------------

    /// The key frame's list in insertion order; empty when none.
    virtual ExternalPoseRange externalPoseMeasurements(int keyFrameId) = 0;
    virtual ConstExternalPoseRange externalPoseMeasurements(int keyFrameId) const = 0;
    /// Appends a new record (the caller assigns a whole record to it).
    virtual ExternalPoseMeasurement &addExternalPoseMeasurement(int keyFrameId) = 0;
    virtual void removeExternalPoseMeasurements(int keyFrameId) = 0;
    /// The first record of that kind, null when none.
    virtual ExternalPoseMeasurement *findExternalPoseMeasurement(int keyFrameId, int kind) = 0;
    virtual const ExternalPoseMeasurement *findExternalPoseMeasurement(int keyFrameId, int kind) const = 0;

    // ---- whole map ----------------------------------------------------------------------

    /// True when a NaN is found in a map-point position (stored or pending) or a
    /// key-frame `pose` (stored or pending); `vioPose` is not checked.
    virtual bool hasNan() const = 0;
    /// Bytes per descriptor: 0 until the first addDescriptor, then the latest size.
    virtual std::size_t descriptorSize() const = 0;
    /// False: global bundle adjustment and the map optimizer fix the gauge themselves.
    virtual bool isGaugeFixed() const = 0;
    virtual TableSizes tableSizes() const = 0;
};

}  // namespace slam

#endif
