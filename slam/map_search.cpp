/*
 * Finds the key frames that observe map points in common with a given one, and the map points
 * those neighbours observe. Both searches count shared points per key frame and visit the
 * neighbours in ascending id. The working containers are members reused between calls, so a
 * callback must not search with the same object.
 */
#include "slam/map_search.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/scratch.hpp"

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
        // With includeOwn the set starts empty, so the key frame's own points are reported too,
        // but only those a visited neighbour observes.
        emptyKeepingCapacity(reported_);
        if (!includeOwn) {
            for (int m : map.keyFrameMapPointIds(keyFrame.id)) reported_.insert(m);
        }
        forEachNeighbor(map, keyFrame, minShared, [&](int neighborId) {
            if (!map.findKeyFrame(neighborId, false)) return;
            for (int m : map.keyFrameMapPointIds(neighborId)) {
                if (reported_.contains(m)) continue;
                callback(m);
                reported_.insert(m);
            }
        });
    }

private:
    template <class F>
    void forEachNeighbor(const Map &map, const KeyFrame &keyFrame, int minShared, F &&visit) {
        emptyKeepingCapacity(counts_);
        for (int m : map.keyFrameMapPointIds(keyFrame.id)) {
            for (int k : map.observingKeyFrameSet(m)) {
                if (k != keyFrame.id) ++counts_[k];
            }
        }
        // The counts are hashed; report in ascending id.
        order_.clear();
        for (const auto &[k, count] : counts_) {
            // Only key frames with a shared point have an entry, so a minShared of 0 acts like 1.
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
