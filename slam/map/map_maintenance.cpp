/*
 * Trims the map and folds duplicate points together, changing the Map passed in and keeping only
 * scratch containers between calls. Both classes work in two passes: they first note the affected
 * ids while walking the map's lists, then remove those points. The position helper reads the
 * points being replaced, so it has to run before deduplicate, which deletes them.
 */
#include "slam/map/map_maintenance.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/scratch.hpp"

namespace slam {
namespace {

class MapCullingImpl final : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    std::size_t cullMapPoints(Map &map, const KeyFrame &keyFrame) override {
        emptyKeepingCapacity(collected);
        for (int id : map.keyFrameMapPointIds(keyFrame.id)) {
            if (map.observationCount(id) < 2 && !map.hasDescriptors(id)) collected.insert(id);
        }
        const std::size_t count = collected.size();
        if (count > 0) map.removeMapPoints(collected, true);
        return count;
    }

    bool cullKeyFrames(Map &map) override {
        emptyKeepingCapacity(collected);
        // A negative setting counts as 0; converted directly to an unsigned size it would protect
        // every key frame.
        const std::size_t protectedCount = std::size_t(std::max(0, parameters.protectedKeyFrames));
        // This exit also skips the maxKeyFrames check below, so a map no larger than the protected
        // count is never shortened, even when maxKeyFrames is smaller.
        if (map.keyFrameCount() <= protectedCount) return false;
        std::size_t skipped = 0;
        const KeyFrame *candidate = nullptr;
        // With key frames 1 to 4 and 3 protected, 4, 3 and 2 are skipped and 1 becomes the
        // candidate.
        for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (skipped++ < protectedCount) continue;
            candidate = &keyFrame;
            break;
        }
        if (candidate != nullptr) {
            for (int id : map.keyFrameMapPointIds(candidate->id)) {
                if (map.observationCount(id) < std::size_t(std::max(0, parameters.minMapPointObservations)) &&
                    map.hasDescriptors(id))
                    collected.insert(id);
            }
            if (!collected.empty()) map.removeMapPoints(collected, true);
        }
        if (parameters.maxKeyFrames != 0u && map.keyFrameCount() > std::size_t(parameters.maxKeyFrames)) {
            // One removal per call means that a map several key frames over the limit needs
            // several calls to get back under it.
            map.removeKeyFrame(map.keyFrames().begin()->id, false);
            return true;
        }
        return false;
    }

private:
    // Held by reference, so changed settings apply from the next call.
    const odometry::SlamParameters &parameters;
    IdSet collected;
};

class DeduplicatorImpl final : public Deduplicator {
public:
    bool deduplicate(Map &map, const std::vector<cv::DMatch> &matches) override {
        emptyKeepingCapacity(replacement);
        for (const cv::DMatch &match : matches) {
            int kept = match.queryIdx;
            const int duplicate = match.trainIdx;
            // A kept point already merged away stands for the point it went into.
            for (auto it = replacement.find(kept); it != replacement.end(); it = replacement.find(kept))
                kept = it->second;
            // Tested after the lookup: records (1, 3) then (3, 1) resolve to 1 and 1, and going on
            // would delete the survivor.
            if (kept == duplicate) continue;
            (void)map.mapPoint(kept, true);
            // Duplicates stay in the map until the final loop, so one listed twice passes its
            // observations to both kept points.
            if (!map.hasMapPoint(duplicate, true)) continue;
            replacement[duplicate] = kept;
            // Adding observations may rehash the observer sets: work on a copy.
            const IdSet &observerSet = map.observingKeyFrameSet(duplicate);
            observers.assign(observerSet.begin(), observerSet.end());
            for (int keyFrameId : observers) {
                // A key frame that saw both points keeps its own observation of the kept one.
                if (map.hasObservation(keyFrameId, kept)) continue;
                MapPointObservation copy = map.observation(keyFrameId, duplicate);
                copy.mapPointId = kept;
                map.addObservation(keyFrameId, kept) = std::move(copy);
            }
        }
        for (const auto &entry : replacement) {
            if (map.hasMapPoint(entry.first, true)) map.removeMapPoint(entry.first, true);
        }
        return true;
    }

private:
    // Duplicate id to the id that took its place.
    absl::flat_hash_map<int, int> replacement;
    std::vector<int> observers;
};

}  // namespace

void takeReplacedPositions(Map &map, const std::vector<cv::DMatch> &matches, bool onlyPending) {
    for (const cv::DMatch &match : matches) {
        if (match.queryIdx == match.trainIdx || !map.hasMapPoint(match.queryIdx, true) ||
            !map.hasMapPoint(match.trainIdx, true) || (onlyPending && map.hasMapPoint(match.queryIdx, false))) {
            continue;
        }
        // Records apply in order without following earlier merges: after (3, 4), record (1, 3)
        // gives point 1 the position that came from 4.
        map.mapPoint(match.queryIdx, true).position = map.mapPoint(match.trainIdx, true).position;
    }
}

std::unique_ptr<MapCulling> MapCulling::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

std::unique_ptr<Deduplicator> Deduplicator::create(const odometry::SlamParameters &) {
    return std::make_unique<DeduplicatorImpl>();
}

}  // namespace slam
