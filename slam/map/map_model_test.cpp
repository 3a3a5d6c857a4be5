// The map store against a plain reference store of std containers: seeded
// random operations, and after each one the two must answer alike and the
// store's invariants must hold.

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/test_support.hpp"

namespace {

using Pair = std::pair<int, int>;

// Applies the same seeded random operation to a slam::Map and to a Reference, then compares the
// two. ModelOperations draws its arguments from the Reference's tables, changes both stores in one
// call and reports whether it did anything. agree() then reads the map through its queries and
// names the first difference it meets. What is drawn depends on the state left by earlier steps,
// so an added, dropped or reordered draw changes the rest of the run.
void eraseAll(std::vector<int> &v, int x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }

/// What the store should hold, kept the obvious way.
struct Reference {
    // Ids grow with creation, so key order is chain order: the last key is the newest stored key
    // frame, and the next higher key is a key frame's follower.
    std::map<int, int> previous;  // stored key frame -> previous id (0 none)
    bool pending = false;
    int pendingId = 0;
    int pendingPrevious = 0;
    std::set<int> points, pendingPoints;
    // A point observed twice by one key frame stands here twice but in observations once, which is
    // why removals take out every copy.
    std::map<int, std::vector<int>> lists;  // key frame -> map points in order
    std::set<Pair> observations;            // (key frame, map point)
    std::set<Pair> odometryLinks;
    std::set<Pair> loopLinks;
    // Descriptor lists by table: point -> first bytes.
    std::map<int, std::vector<int>> table32, table64;
    std::size_t descriptorSize = 0;
    std::set<int> landmarks;
    std::set<Pair> landmarkObservations;
    std::map<int, std::vector<int>> landmarkLists;

    // Scans the whole set, so there is no second index to keep in step. The result is ascending
    // and holds a key frame once, however often its list repeats the point.
    std::set<int> observers(int m) const {
        std::set<int> out;
        for (const Pair &o : observations) {
            if (o.second == m) out.insert(o.first);
        }
        return out;
    }
    bool isKeyFrame(int k) const { return previous.count(k) || (pending && pendingId == k); }

    void createPoint(std::set<int> &table, int m) {
        // A size of 0 or 48 makes an empty list in both tables, 32 only in table32 and 64 only in
        // table64. A point made at 32 thus has no list to read once the size turns to 64, until it
        // gets a descriptor of that size.
        if (descriptorSize != 64) table32[m].clear();
        if (descriptorSize != 32) table64[m].clear();
        table.insert(m);
    }
    void observe(int k, int m) {
        observations.insert({k, m});
        lists[k].push_back(m);
    }
    // Removes the points with all that refers to them: observations, list entries of stored and
    // pending key frames, and descriptors in both tables.
    void removePoints(const std::set<int> &ids) {
        for (auto it = observations.begin(); it != observations.end();) {
            it = ids.count(it->second) ? observations.erase(it) : std::next(it);
        }
        for (auto &[k, list] : lists) {
            list.erase(std::remove_if(list.begin(), list.end(), [&](int m) { return ids.count(m) > 0; }), list.end());
        }
        for (int m : ids) {
            points.erase(m);
            pendingPoints.erase(m);
            table32.erase(m);
            table64.erase(m);
        }
    }
    void removeObservation(int k, int m) {
        observations.erase({k, m});
        eraseAll(lists[k], m);
        if (observers(m).empty()) removePoints({m});
    }
    void removeKeyFrameObservations(int k) {
        // Collected first and removed after the loop, because removePoints() edits lists[k], which
        // the loop is walking. A repeated point erases nothing the second time and is in the set
        // once.
        std::set<int> orphans;
        for (int m : lists[k]) {
            observations.erase({k, m});
            if (observers(m).empty()) orphans.insert(m);
        }
        lists[k].clear();
        removePoints(orphans);
    }
    void removeLandmark(int l) {
        for (auto it = landmarkObservations.begin(); it != landmarkObservations.end();) {
            if (it->second == l) {
                eraseAll(landmarkLists[it->first], l);
                it = landmarkObservations.erase(it);
            } else {
                ++it;
            }
        }
        landmarks.erase(l);
    }
    void removeLandmarkObservation(int k, int l) {
        landmarkObservations.erase({k, l});
        eraseAll(landmarkLists[k], l);
        bool observed = false;
        for (const Pair &o : landmarkObservations) observed |= o.second == l;
        if (!observed) removeLandmark(l);
    }
    /// Everything of key frame k but the record itself and its previous.
    void dropKeyFrame(int k) {
        // Sorted into two sets before anything is erased, since the steps below change lists[k]
        // and the observer counts. With key frames 3 and 5 seeing point 7, dropping 5 finds two
        // observers and keeps the point for 3; a point seen by 5 alone is removed.
        std::set<int> onlyHere, shared;
        for (int m : lists[k]) (observers(m).size() > 1 ? shared : onlyHere).insert(m);
        for (int m : shared) {
            observations.erase({k, m});
            eraseAll(lists[k], m);
        }
        removePoints(onlyHere);
        // Walks a copy, because both branches erase l from landmarkLists[k]. The count includes k
        // itself, so 1 means that no other key frame sees the landmark.
        for (int l : std::vector<int>(landmarkLists[k])) {
            int count = 0;
            for (const Pair &o : landmarkObservations) count += o.second == l;
            if (count > 1) {
                landmarkObservations.erase({k, l});
                eraseAll(landmarkLists[k], l);
            } else {
                removeLandmark(l);
            }
        }
        for (auto it = loopLinks.begin(); it != loopLinks.end();) {
            it = (it->first == k || it->second == k) ? loopLinks.erase(it) : std::next(it);
        }
        lists.erase(k);
        landmarkLists.erase(k);
    }
    // Removes the pending points that did not make it into points. In discard() that is all of
    // them; in commit() the ones just stored are kept.
    void dropPendingPoints() {
        std::set<int> dropped;
        for (int m : pendingPoints) {
            if (!points.count(m)) dropped.insert(m);
        }
        removePoints(dropped);
        pendingPoints.clear();
    }
    void discard() {
        // A pending point also seen by a stored key frame counts as shared here and survives;
        // dropPendingPoints() below removes it, along with the stored key frame's entry for it.
        dropKeyFrame(pendingId);
        if (pendingPrevious) odometryLinks.erase({pendingPrevious, pendingId});
        dropPendingPoints();
        pending = false;
    }
    void commit() {
        previous[pendingId] = pendingPrevious;
        // Observation by the pending key frame decides: a pending point seen by nobody, or just by
        // a stored key frame, is dropped below. This loop must come first, as dropPendingPoints()
        // reads points to know what to keep.
        for (int m : lists[pendingId]) {
            if (pendingPoints.count(m)) points.insert(m);
        }
        dropPendingPoints();
        pending = false;
    }
    // Joins the chain over the gap. With 3, 5 and 8 in a row, removing 5 finds 8 by upper_bound,
    // sets its previous to 3 and erases the links (5, 8) and (3, 5); a link (3, 8) made beforehand
    // stays. A pending follower is recognised by pendingPrevious instead, as it has no entry in
    // the table yet.
    void removeKeyFrame(int k) {
        int *followerPrevious = nullptr;
        int follower = 0;
        if (pending && pendingPrevious == k) {
            followerPrevious = &pendingPrevious;
            follower = pendingId;
        } else {
            auto next = previous.upper_bound(k);
            if (next != previous.end() && next->second) {
                followerPrevious = &next->second;
                follower = next->first;
            }
        }
        if (followerPrevious) {
            if (*followerPrevious == k) *followerPrevious = previous[k];
            odometryLinks.erase({k, follower});
        }
        if (previous[k]) odometryLinks.erase({previous[k], k});
        dropKeyFrame(k);
        // Last, because the lookups above use operator[], which would insert k again if it were
        // gone.
        previous.erase(k);
    }
    void clear() {
        // The size outlives the reset, so points made afterwards go to the same descriptor table
        // as before.
        const std::size_t size = descriptorSize;
        *this = Reference();
        descriptorSize = size;
    }
};

/// Whether f() throws std::out_of_range.
template <class F>
bool throws(F &&f) {
    try {
        f();
    } catch (const std::out_of_range &) {
        return true;
    }
    return false;
}

::testing::AssertionResult agree(const slam::Map &map, const Reference &ref) {
    using ::testing::AssertionFailure;
    std::vector<int> ids;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        ids.push_back(k.id);
        auto it = ref.previous.find(k.id);
        if (it == ref.previous.end()) return AssertionFailure() << "extra key frame " << k.id;
        if ((k.previous ? k.previous->id : 0) != it->second) {
            return AssertionFailure() << "key frame " << k.id << " previous " << (k.previous ? k.previous->id : 0)
                                      << ", expected " << it->second;
        }
    }
    if (ids.size() != ref.previous.size() || map.keyFrameCount() != ref.previous.size()) {
        return AssertionFailure() << "key frame count " << ids.size() << ", expected " << ref.previous.size();
    }
    const slam::KeyFrame *pending = map.pendingKeyFrame();
    if (bool(pending) != ref.pending) return AssertionFailure() << "pending state differs";
    if (pending && (pending->id != ref.pendingId || (pending->previous ? pending->previous->id : 0) != ref.pendingPrevious)) {
        return AssertionFailure() << "pending key frame differs";
    }
    std::vector<int> points;
    for (const slam::MapPoint &p : map.mapPoints()) points.push_back(p.id);
    if (points != std::vector<int>(ref.points.begin(), ref.points.end())) return AssertionFailure() << "stored points differ";
    for (int m : ref.pendingPoints) {
        if (!map.hasMapPoint(m, true)) return AssertionFailure() << "pending point " << m << " missing";
    }
    // Together with the per-id check above, equal sizes leave no room for an extra pending point
    // in the map.
    if (map.tableSizes().pendingMapPoints != ref.pendingPoints.size()) return AssertionFailure() << "pending points differ";
    for (const auto &[k, list] : ref.lists) {
        if (map.keyFrameMapPointIds(k) != list) return AssertionFailure() << "list of key frame " << k << " differs";
    }
    std::set<int> all = ref.points;
    all.insert(ref.pendingPoints.begin(), ref.pendingPoints.end());
    for (int m : all) {
        const std::set<int> expected = ref.observers(m);
        if (map.observingKeyFrames(m) != std::vector<int>(expected.begin(), expected.end())) {
            return AssertionFailure() << "observers of " << m << " differ";
        }
        // Descriptor reads go to the table of the current size.
        const auto &table = ref.descriptorSize == 64 ? ref.table64 : ref.table32;
        auto it = table.find(m);
        // Absence must match too: a point without a list in the table being read has to make
        // descriptors() throw, while an empty list has to be returned.
        if (throws([&] { map.descriptors(m); }) != (it == table.end())) {
            return AssertionFailure() << "descriptor list presence of " << m << " differs";
        }
        if (it != table.end()) {
            std::vector<int> firsts;
            for (const slam::DescriptorObservation &d : map.descriptors(m)) firsts.push_back(d.descriptor()[0]);
            if (firsts != it->second) return AssertionFailure() << "descriptors of " << m << " differ";
        }
    }
    if (map.descriptorSize() != ref.descriptorSize) return AssertionFailure() << "descriptor size differs";
    std::set<Pair> links;
    for (const auto &[pair, link] : map.odometryLinks()) links.insert(pair);
    if (links != ref.odometryLinks) return AssertionFailure() << "odometry links differ";
    std::size_t loops = 0;
    for (const Pair &l : ref.loopLinks) {
        if (!map.hasLoopClosureLink(l.first, l.second)) return AssertionFailure() << "loop link missing";
        ++loops;
    }
    if (map.tableSizes().loopClosureLinks != loops) return AssertionFailure() << "loop link count differs";
    std::vector<int> landmarks;
    for (const slam::Landmark &l : map.landmarks()) landmarks.push_back(l.id);
    if (landmarks != std::vector<int>(ref.landmarks.begin(), ref.landmarks.end())) {
        return AssertionFailure() << "landmarks differ";
    }
    for (const auto &[k, list] : ref.landmarkLists) {
        if (map.keyFrameLandmarkIds(k) != list) return AssertionFailure() << "landmark list of " << k << " differs";
    }
    return ::testing::AssertionSuccess();
}

/// The seeded random operations, each applied to the store and to the
/// reference alike. An operation returns false, leaving both as they were,
/// when it does not apply to the current state (or its dice say no).
class ModelOperations {
public:
    // Must match the cases in apply(): it bounds the draw and sizes the test's counters. A number
    // without a case returns false and would leave its counter at 0, failing the final check.
    static constexpr int kCount = 16;

    ModelOperations(slam::Map &map, Reference &ref) : map(map), ref(ref) {}

    int nextOperation() { return std::uniform_int_distribution<int>(0, kCount - 1)(rng); }

    bool apply(int op) {
        keyFrames.clear();
        for (const auto &kv : ref.previous) keyFrames.push_back(kv.first);
        if (ref.pending) keyFrames.push_back(ref.pendingId);
        switch (op) {
        case 0: return begin();
        case 1:
        case 2: return addPendingPoints();
        case 3: return observeStoredPoints();
        case 4: return addStoredPoint();
        case 5: return commit();
        case 6: return discard();
        case 7: return removeObservation();
        case 8: return removeMapPoints();
        case 9: return removeKeyFrameObservations();
        case 10: return removeKeyFrame();
        case 11: return addDescriptor();
        case 12: return addLandmarkObservation();
        case 13: return dropLandmarkObservation();
        case 14: return addLoopClosureLink();
        case 15: return clear();
        }
        return false;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    template <class Container>
    auto pick(const Container &container) {
        // Needs a container that is not empty: size() - 1 would wrap at 0, so callers test first.
        // Returns a copy, which stays valid when the caller erases the element.
        auto it = container.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, container.size() - 1)(rng));
        return *it;
    }

    bool begin() {
        if (ref.pending) return false;
        ref.pending = true;
        ref.pendingId = nextKeyFrame++;
        ref.pendingPrevious = ref.previous.empty() ? 0 : ref.previous.rbegin()->first;
        // operator[] makes the empty entries, so agree() also compares the lists of a key frame
        // that has seen nothing yet.
        ref.lists[ref.pendingId].clear();
        ref.landmarkLists[ref.pendingId].clear();
        map.beginKeyFrame(ref.pendingId);
        if (ref.pendingPrevious) {
            map.setPreviousKeyFrame(ref.pendingId, ref.pendingPrevious);
            if (chance(0.8)) {
                map.odometryLink(ref.pendingPrevious, ref.pendingId).type = 1;
                ref.odometryLinks.insert({ref.pendingPrevious, ref.pendingId});
            }
        }
        return true;
    }
    /// New pending points, most of them observed.
    bool addPendingPoints() {
        if (!ref.pending) return false;
        for (int i = 0; i < 3; ++i) {
            const int m = nextPoint++;
            map.addPendingMapPoint(m).position = Eigen::Vector3d(m, 0, 1);
            ref.createPoint(ref.pendingPoints, m);
            // About 15 in 100 points get no observation from the pending key frame, and a commit
            // drops those even when a stored key frame sees them.
            if (chance(0.85)) {
                map.addObservation(ref.pendingId, m);
                ref.observe(ref.pendingId, m);
            }
            if (!ref.previous.empty() && chance(0.2)) {
                // A stored key frame sees the new point too.
                const int k = pick(ref.previous).first;
                map.addObservation(k, m);
                ref.observe(k, m);
            }
        }
        return true;
    }
    /// A key frame sees a stored point (rarely a second time).
    bool observeStoredPoints() {
        if (keyFrames.empty() || ref.points.empty()) return false;
        for (int i = 0; i < 4; ++i) {
            // The two declarators are initialised left to right, which fixes the order of the
            // draws; as arguments of one call they could be drawn in either order.
            const int k = pick(keyFrames), m = pick(ref.points);
            // A repeat goes through about one time in 20. It adds a second list entry but no
            // second pair, which the map has to match.
            if (ref.observations.count({k, m}) && !chance(0.05)) continue;
            map.addObservation(k, m).depth = 1.0f;
            ref.observe(k, m);
        }
        return true;
    }
    /// A stored point seen by a stored key frame.
    bool addStoredPoint() {
        if (ref.previous.empty()) return false;
        const int m = nextPoint++, k = pick(ref.previous).first;
        map.addMapPoint(m);
        ref.createPoint(ref.points, m);
        map.addObservation(k, m);
        ref.observe(k, m);
        return true;
    }
    bool commit() {
        if (!ref.pending) return false;
        map.commitPendingKeyFrame();
        ref.commit();
        return true;
    }
    /// Discards the pending key frame, either way.
    bool discard() {
        if (!ref.pending || !chance(0.3)) return false;
        // Both calls must end in the same state, as one Reference::discard() stands for either.
        if (chance(0.5)) {
            map.discardPendingKeyFrame();
        } else {
            map.removeKeyFrame(ref.pendingId, true);
        }
        ref.discard();
        return true;
    }
    bool removeObservation() {
        if (ref.observations.empty()) return false;
        const Pair o = pick(ref.observations);
        map.removeObservation(o.first, o.second);
        ref.removeObservation(o.first, o.second);
        return true;
    }
    bool removeMapPoints() {
        if (ref.points.empty()) return false;
        slam::IdSet ids;
        std::set<int> refIds;
        for (int i = 0; i < 3; ++i) {
            const int m = pick(ref.points);
            ids.insert(m);
            refIds.insert(m);
        }
        map.removeMapPoints(ids, true);
        ref.removePoints(refIds);
        return true;
    }
    bool removeKeyFrameObservations() {
        if (keyFrames.empty() || !chance(0.3)) return false;
        const int k = pick(keyFrames);
        map.removeKeyFrameObservations(k);
        ref.removeKeyFrameObservations(k);
        return true;
    }
    /// Removes a stored key frame, merging its two links first.
    bool removeKeyFrame() {
        if (ref.previous.size() < 2 || !chance(0.5)) return false;
        const int k = pick(ref.previous).first;
        const int p = ref.previous[k];
        int f = 0;
        if (ref.pending && ref.pendingPrevious == k) {
            f = ref.pendingId;
        } else {
            auto next = ref.previous.upper_bound(k);
            if (next != ref.previous.end() && next->second) f = next->first;
        }
        // Merging needs both links: (3, 5) and (5, 8) become (3, 8) when 5 goes. With one of them
        // missing, nothing is merged and the removal drops the other.
        if (p && f && ref.odometryLinks.count({p, k}) && ref.odometryLinks.count({k, f})) {
            map.removeOdometryLink(p, k);
            map.removeOdometryLink(k, f);
            map.odometryLink(p, f).type = 1;
            ref.odometryLinks.erase({p, k});
            ref.odometryLinks.erase({k, f});
            ref.odometryLinks.insert({p, f});
        }
        // The Reference has no such flag, so either value must give the same result.
        map.removeKeyFrame(k, chance(0.5));
        ref.removeKeyFrame(k);
        return true;
    }
    /// Descriptors of 32, 64 or (not stored) 48 bytes.
    bool addDescriptor() {
        if (ref.points.empty()) return false;
        const std::size_t sizes[] = {32, 64, 48};
        // Usually the current size, or 32 while none is set. In about 2 of 100 calls one of the
        // three sizes is drawn, and it stays in force for the calls that follow.
        const std::size_t size = chance(0.02) ? sizes[std::uniform_int_distribution<int>(0, 2)(rng)]
                                              : (ref.descriptorSize ? ref.descriptorSize : 32);
        const int m = pick(ref.points);
        slam::DescriptorObservationImpl<64> d;
        d.bytes[0] = nextByte++;
        map.addDescriptor(m, d, size);
        ref.descriptorSize = size;
        // operator[] also makes the list for a point that was created under the other size. At 48
        // neither line applies, though the size was recorded above.
        if (size == 32) ref.table32[m].push_back(d.bytes[0]);
        if (size == 64) ref.table64[m].push_back(d.bytes[0]);
        return true;
    }
    /// Landmarks and their observations.
    bool addLandmarkObservation() {
        if (keyFrames.empty()) return false;
        const int l = std::uniform_int_distribution<int>(1, 6)(rng);
        if (!ref.landmarks.count(l)) {
            map.addLandmark(l);
            ref.landmarks.insert(l);
        }
        const int k = pick(keyFrames);
        // Unlike with map points, a pair already present is left out, so landmark lists hold no
        // repeats.
        if (!ref.landmarkObservations.count({k, l})) {
            map.addLandmarkObservation(k, l);
            ref.landmarkObservations.insert({k, l});
            ref.landmarkLists[k].push_back(l);
        }
        return true;
    }
    /// Drops a landmark observation or a landmark.
    bool dropLandmarkObservation() {
        if (ref.landmarkObservations.empty()) return false;
        const Pair o = pick(ref.landmarkObservations);
        if (chance(0.7)) {
            map.removeLandmarkObservation(o.first, o.second);
            ref.removeLandmarkObservation(o.first, o.second);
        } else {
            map.removeLandmark(o.second);
            ref.removeLandmark(o.second);
        }
        return true;
    }
    bool addLoopClosureLink() {
        if (keyFrames.size() < 2) return false;
        // Both draws may give one key frame, and the pair may be linked already. loopLinks keeps
        // an ordered pair once, so the map's link count must not grow on a repeat; (1, 2) and (2,
        // 1) are two links.
        const int a = pick(keyFrames), b = pick(keyFrames);
        map.addLoopClosureLink(a, b);
        ref.loopLinks.insert({a, b});
        return true;
    }
    /// Clears the store, rarely.
    bool clear() {
        // About 1250 of the 20000 steps choose this operation and about 12 of them pass the dice,
        // which meets the test's demand for more than 3.
        if (!chance(0.01)) return false;
        map.clear();
        ref.clear();
        return true;
    }

    slam::Map &map;
    Reference &ref;
    std::mt19937 rng{2024};
    int nextKeyFrame = 1, nextPoint = 1;
    std::uint8_t nextByte = 0;
    /// The stored key frames and the pending one, as the operation starts.
    std::vector<int> keyFrames;
};

TEST(SlamMapModel, RandomOperationsAgreeWithAReferenceStore) {
    auto mapOwner = slam::Map::create();
    slam::Map &map = *mapOwner;
    Reference ref;
    ModelOperations operations(map, ref);
    int counts[ModelOperations::kCount] = {};

    for (int step = 0; step < 20000; ++step) {
        const int op = operations.nextOperation();
        if (!operations.apply(op)) continue;
        ++counts[op];
        // Stops at the first difference, since later steps would start from stores that are
        // already apart.
        ASSERT_TRUE(agree(map, ref)) << "step " << step << ", operation " << op;
        ASSERT_TRUE(slam_test::checkMapInvariants(map)) << "step " << step << ", operation " << op;
    }
    // Every kind of operation ran often enough to matter.
    for (int op = 0; op < ModelOperations::kCount; ++op) EXPECT_GT(counts[op], op == 15 ? 3 : 100) << op;
}

}  // namespace
