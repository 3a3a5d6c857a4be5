/*
 * Key frames are linked here through shared map points: walking from one key frame's point list to
 * each point's observers gives a count per neighbour, which is filtered, sorted and handed to a
 * visitor. The neighbour query forwards those ids, the second-neighbour query expands each stored
 * one into its points, and the consistency check runs that expansion for each stored key frame.
 * These three share the instance's workspace, so a callback must not start one of them on the same
 * instance. The other two queries are plain scans without it.
 */
#include "slam/map/map_search.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map/scratch.hpp"
#include "util/logging.hpp"

namespace slam {

MapSearch::~MapSearch() = default;

namespace {

class MapSearchImpl final : public MapSearch {
public:
    void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame, const Callback &callback,
                               int minShared) override {
        forEachNeighbor(map, keyFrame, minShared, callback);
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, const Callback &callback,
                                     bool includeOwn, int minShared) override {
        // Kept apart from counts_ and order_, because forEachNeighbor empties those two while this
        // set must last across all neighbours.
        emptyKeepingCapacity(reported_);
        if (!includeOwn) {
            for (int m : map.keyFrameMapPointIds(keyFrame.id)) reported_.insert(m);
        }
        forEachNeighbor(map, keyFrame, minShared, [&](int neighborId) {
            // Observer sets also name the pending key frame, which this lookup does not find.
            if (!map.findKeyFrame(neighborId, false)) return;
            for (int m : map.keyFrameMapPointIds(neighborId)) {
                if (reported_.contains(m)) continue;
                callback(m);
                // Neighbours overlap: if 2 lists 10, 20 and 3 lists 20, 30, the callback gets 10,
                // 20, 30.
                reported_.insert(m);
            }
        });
    }

    void fullConsistencyCheck(const Map &map) override {
        const KeyFrame *first = map.keyFrames().empty() ? nullptr : &*map.keyFrames().begin();
        const KeyFrame *before = nullptr;  // the stored key frame visited last
        for (auto it = map.keyFrames().begin(); it != map.keyFrames().end(); ++it) {
            const KeyFrame &kf = *it;
            LUMORIX_ASSERT(it.base()->first == kf.id, 76);
            for (int m : map.keyFrameMapPointIds(kf.id)) {
                LUMORIX_ASSERT(map.hasMapPoint(m, true), 78);
                LUMORIX_ASSERT(map.hasObservation(kf.id, m), 79);
            }
            // Reaches points through neighbours, so a missing point in key frame 2's list fails
            // here with x:83 while key frame 1 is visited, if the two share a point, before 2's
            // own x:78 test runs.
            findSecondNeighborMapPoints(
                map, kf, [&](int m) { LUMORIX_ASSERT(map.hasMapPoint(m, true), 83); }, true, 1);
            if (const KeyFrame *previous = kf.previous) {
                LUMORIX_ASSERT(previous->id < kf.id, 87);
                LUMORIX_ASSERT(kf.time >= previous->time, 88);
                // Compares addresses, so another object carrying the same id fails.
                LUMORIX_ASSERT(map.findKeyFrame(previous->id, false) == previous, 90);
                LUMORIX_ASSERT(&kf != first, 92);
                LUMORIX_ASSERT(previous == before, 95);
            }
            // A key frame without a previous one starts a chain of its own:
            // relocalisation commits such key frames after the first.
            before = &kf;
        }
        // Must follow the loop, when before holds the last stored key frame.
        if (const KeyFrame *pending = map.pendingKeyFrame()) {
            for (int m : map.keyFrameMapPointIds(pending->id)) {
                LUMORIX_ASSERT(map.hasMapPoint(m, true), 103);
                LUMORIX_ASSERT(map.hasObservation(pending->id, m), 104);
            }
            if (const KeyFrame *previous = pending->previous) {
                LUMORIX_ASSERT(map.findKeyFrame(previous->id, false) == previous, 108);
                LUMORIX_ASSERT(previous == before, 109);
            }
        }
        for (auto it = map.mapPoints().begin(); it != map.mapPoints().end(); ++it) {
            const MapPoint &point = *it;
            LUMORIX_ASSERT(it.base()->first == point.id, 116);
            for (int k : map.observingKeyFrameSet(point.id)) {
                LUMORIX_ASSERT(map.findKeyFrame(k, true) != nullptr, 120);
                // The reverse of x:79: there each listing needs an observer entry, here each
                // observer entry needs exactly one listing.
                bool listed = false;
                for (int m : map.keyFrameMapPointIds(k)) {
                    if (m != point.id) continue;
                    LUMORIX_ASSERT(!listed, 125);
                    listed = true;
                    LUMORIX_ASSERT(&map.mapPoint(point.id, true) == &point, 127);
                }
                LUMORIX_ASSERT(listed, 130);
            }
        }
    }

    std::vector<const KeyFrame *> findNextKeyFrames(const Map &map, const KeyFrame &keyFrame,
                                                    std::size_t maxCount) override {
        std::vector<const KeyFrame *> out;
        // The size test below runs after a push, so zero would never match and every later key
        // frame would be returned.
        if (maxCount == 0) return out;
        for (const KeyFrame &kf : map.keyFrames()) {
            if (kf.id <= keyFrame.id) continue;
            out.push_back(&kf);
            // Stopping early gives the closest following ids only because the map iterates in
            // ascending id.
            if (out.size() == maxCount) break;
        }
        return out;
    }

    const KeyFrame *findNearestKeyFrameWithPointCloud(const Map &map, const std::vector<int> &keyFrameIds,
                                                      const KeyFrame &keyFrame, float radius) override {
        // Squaring would lose the sign: -0.5 would act as a radius of 0.5.
        if (radius < 0.0f || keyFrameIds.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d query = keyFrame.pose * keyFrame.pointCloud->centroid.cast<double>();
        const KeyFrame *best = nullptr;
        // Starts as the squared radius, then shrinks to the best squared distance. With radius 2
        // it is 4, and a centroid exactly 2 away fails 4 > 4; the same strict test keeps the
        // earlier id on ties.
        float limit = radius * radius;
        for (int id : keyFrameIds) {
            if (id == keyFrame.id) continue;
            const KeyFrame &kf = map.keyFrame(id, true);
            if (!kf.pointCloud) continue;
            const Eigen::Vector3d point = kf.pose * kf.pointCloud->centroid.cast<double>();
            const float distance = float((point - query).squaredNorm());
            if (limit > distance) {
                best = &kf;
                limit = distance;
            }
        }
        return best;
    }

private:
    template <class F>
    void forEachNeighbor(const Map &map, const KeyFrame &keyFrame, int minShared, F &&visit) {
        emptyKeepingCapacity(counts_);
        for (int m : map.keyFrameMapPointIds(keyFrame.id)) {
            for (int k : map.observingKeyFrameSet(m)) {
                // A new entry starts at zero. If the query lists 10 and 11, seen by {2, 3} and
                // {3}, the counts are 1 for key frame 2 and 2 for 3, so minShared 2 leaves only 3.
                if (k != keyFrame.id) ++counts_[k];
            }
        }
        // The counts are hashed; report in ascending id.
        order_.clear();
        for (const auto &[k, count] : counts_) {
            if (count >= minShared) order_.push_back(k);
        }
        std::sort(order_.begin(), order_.end());
        for (int k : order_) visit(k);
    }

    absl::flat_hash_map<int, int> counts_;
    std::vector<int> order_;
    absl::flat_hash_set<int> reported_;
};

}  // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

}  // namespace slam
