/*
 * Selects part of a SLAM map for optimization, copies that part into a separate map and writes the
 * optimized result back. A slice is an ordered item list plus a set of items held fixed; the
 * builder fills both, starting with reset() and ending with build(). Its id sets mirror the listed
 * key frames and map points, so later steps can skip duplicates, prune and limit without scanning
 * the list. extractSlice() then fills the working map, and applySlice() carries poses, points and
 * loop closure weights from the optimized map to the target.
 */
#include "slam/optimization/map_slice.hpp"

#include <algorithm>
#include <cmath>

namespace slam {

void MapSlice::clear() {
    items.clear();
    fixed.clear();
    referenceKeyFrameId = -1;
}

// A given slice with items is copied whole. Otherwise the whole map is listed, and a given slice
// without items still contributes its fixed set. The given slice must not be this object, because
// clear() runs before it is read.
void MapSlice::setFromMap(const Map &map, const MapSlice *given) {
    clear();
    if (given != nullptr && !given->items.empty()) {
        *this = *given;
        return;
    }
    for (const Camera &c : map.cameras()) items.push_back({kCamera, c.id});
    for (const KeyFrame &k : map.keyFrames()) items.push_back({kKeyFrame, k.id});
    for (const MapPoint &p : map.mapPoints()) items.push_back({kMapPoint, p.id});
    if (given != nullptr) fixed = given->fixed;
}

// ---- builder -----------------------------------------------------------------

std::unique_ptr<MapSlice::Builder> MapSlice::Builder::create() { return std::unique_ptr<Builder>(new Builder()); }

// Has to precede the add calls, which read the map through this pointer. The map is not copied, so
// it must stay alive until build().
MapSlice::Builder &MapSlice::Builder::reset(const Map &map) {
    map_ = &map;
    slice_.clear();
    mapPointIds_.clear();
    keyFrameIds_.clear();
    return *this;
}

void MapSlice::Builder::addCameraItems(bool fixed) {
    for (const Camera &c : map_->cameras()) {
        slice_.items.push_back({kCamera, c.id});
        if (fixed) slice_.fixed.insert({kCamera, c.id});
    }
}

MapSlice::Builder &MapSlice::Builder::addCameras() {
    addCameraItems(false);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addFixedCameras() {
    addCameraItems(true);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addAllKeyFrames(bool includePending) {
    for (const KeyFrame &k : map_->keyFrames()) appendKeyFrame(k.id);
    if (includePending && map_->pendingKeyFrame() != nullptr) appendKeyFrame(map_->pendingKeyFrame()->id);
    return *this;
}

// Does not check for duplicates; addKeyFrame() does that. The id set must follow the list because
// pruneMapPoints() counts observers against it.
MapSlice::Builder &MapSlice::Builder::appendKeyFrame(int id) {
    slice_.items.push_back({kKeyFrame, id});
    keyFrameIds_.insert(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrame(int id) {
    if (!containsKeyFrame(id)) appendKeyFrame(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addFixedKeyFrame(int id) {
    appendKeyFrame(id);
    slice_.fixed.insert({kKeyFrame, id});
    return *this;
}

// Changes only the fixed mark and adds no item, so the key frame has to be listed separately.
MapSlice::Builder &MapSlice::Builder::setKeyFrameFixed(int id, bool fixed) {
    if (fixed) {
        slice_.fixed.insert({kKeyFrame, id});
    } else {
        slice_.fixed.erase(Item{kKeyFrame, id});
    }
    return *this;
}

// A minimum of 0 switches off the observation test. Descriptor requirement 0 accepts every point,
// 1 demands descriptors, and any other value demands that there are none.
bool MapSlice::Builder::passes(int mapPointId, const MapPointFilter &filter) const {
    if (filter.minObservations != 0 && map_->observationCount(mapPointId) < filter.minObservations) return false;
    if (filter.descriptorRequirement == 0) return true;
    const bool has = map_->hasDescriptors(mapPointId);
    return filter.descriptorRequirement == 1 ? has : !has;
}

// Appends without a membership check, so it has to come before the other point adders, which skip
// points already selected.
MapSlice::Builder &MapSlice::Builder::addMapPoints(const MapPointFilter &filter) {
    for (const MapPoint &p : map_->mapPoints()) {
        if (!passes(p.id, filter)) continue;
        mapPointIds_.insert(p.id);
        slice_.items.push_back({kMapPoint, p.id});
        if (filter.fixed) slice_.fixed.insert({kMapPoint, p.id});
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameMapPoints(int keyFrameId) {
    for (int id : map_->keyFrameMapPointIds(keyFrameId)) {
        // The insert doubles as the duplicate test: second is false when the point was already
        // selected.
        if (!mapPointIds_.insert(id).second) continue;
        slice_.items.push_back({kMapPoint, id});
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addObservedMapPoints(int keyFrameId, const MapPointFilter &filter) {
    for (const MapPointObservation &o : map_->keyFrameObservations(keyFrameId)) {
        const int id = o.mapPointId;
        // A point selected earlier is skipped entirely, so it does not become fixed here even if
        // the filter asks for it.
        if (containsMapPoint(id) || !passes(id, filter)) continue;
        mapPointIds_.insert(id);
        slice_.items.push_back({kMapPoint, id});
        if (filter.fixed) slice_.fixed.insert({kMapPoint, id});
    }
    return *this;
}

// Drops map points seen by fewer than minKeyFrames of the slice's key frames, so key frames should
// be added first. With a minimum of 2, a point seen by key frames 3, 5 and 9 goes if only 5 is in
// the slice. Fixed points stay regardless.
MapSlice::Builder &MapSlice::Builder::pruneMapPoints(int minKeyFrames) {
    std::vector<Item> &items = slice_.items;
    // Moves map points behind all other items while keeping the order within both groups. This
    // happens even with a minimum of 0, where nothing is removed.
    const auto firstPoint =
        std::stable_partition(items.begin(), items.end(), [](const Item &i) { return i.kind != kMapPoint; });
    if (minKeyFrames == 0) return *this;
    const auto kept = std::remove_if(firstPoint, items.end(), [&](const Item &item) {
        if (slice_.fixed.count(item) != 0) return false;
        int count = 0;
        for (int k : map_->observingKeyFrameSet(item.id)) count += keyFrameIds_.count(k) != 0 ? 1 : 0;
        if (count >= minKeyFrames) return false;
        // Keeps the id set in step with the list, since limitMapPoints() takes its count from the
        // set.
        mapPointIds_.erase(item.id);
        return true;
    });
    items.erase(kept, items.end());
    return *this;
}

// Keeps the maxCount points of highest weight; 0 means no limit. Fixed points compete like the
// rest. The weight function is called while the selection is still complete, and must not return
// NaN, which would break the ordering.
MapSlice::Builder &MapSlice::Builder::limitMapPoints(std::uint32_t maxCount, const WeightFunction &weight) {
    if (maxCount == 0 || mapPointIds_.size() <= maxCount) return *this;
    weights_.clear();
    for (int id : mapPointIds_) weights_.emplace_back(id, weight(id, *this));
    const auto before = [](const std::pair<int, float> &a, const std::pair<int, float> &b) {
        // Equal weights are decided by the larger id, so the result does not depend on the set's
        // iteration order. With weights 0.9 for point 5 and 0.4 for points 7 and 8, a limit of 2
        // keeps 5 and 8.
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    };
    // Only the split between kept and dropped matters, so a full sort is unnecessary. The early
    // return guarantees that maxCount is below the size here.
    std::nth_element(weights_.begin(), weights_.begin() + maxCount, weights_.end(), before);
    mapPointIds_.clear();
    for (std::uint32_t i = 0; i < maxCount; ++i) mapPointIds_.insert(weights_[i].first);
    std::vector<Item> &items = slice_.items;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Item &i) { return i.kind == kMapPoint && !containsMapPoint(i.id); }),
                items.end());
    return *this;
}

MapSlice::Builder &MapSlice::Builder::build(MapSlice &out) {
    out = slice_;
    // Further add calls need a new reset() first, as the map pointer is gone.
    map_ = nullptr;
    return *this;
}

// ---- extraction and application -------------------------------------------------

void extractSlice(const MapSlice &slice, const Map &source, Map &target, bool withDescriptors) {
    target.clear();
    for (const MapSlice::Item &item : slice.items) {
        switch (item.kind) {
            case MapSlice::kKeyFrame: {
                KeyFrame &k = target.addKeyFrame(item.id);
                k = source.keyFrame(item.id, true);
                // The copied pointer refers to a key frame of the source map. The second pass
                // links to the target's own key frame if that one was extracted.
                k.previous = nullptr;
                break;
            }
            case MapSlice::kMapPoint: {
                const MapPoint &from = source.mapPoint(item.id, true);
                MapPoint &p = target.addMapPoint(item.id);
                p.id = from.id;
                p.position = from.position;
                if (withDescriptors && source.hasDescriptors(item.id)) source.copyDescriptors(item.id, target);
                break;
            }
            case MapSlice::kCamera:
                target.addCamera(item.id) = source.camera(item.id);
                break;
            default:
                break;
        }
    }

    // Connections wait for this second pass because each test below asks whether the other end
    // exists in the target, which is known only once all items are in.
    for (KeyFrame &k : target.keyFrames()) {
        const int id = k.id;
        const KeyFrame &original = source.keyFrame(id, true);
        const bool fixed = slice.isFixed(MapSlice::kKeyFrame, id);

        if (original.previous != nullptr) {
            const int previousId = original.previous->id;
            if (target.findKeyFrame(previousId) != nullptr) {
                target.setPreviousKeyFrame(id, previousId);
                if (const OdometryLink *link = source.findOdometryLink(previousId, id)) {
                    target.odometryLink(previousId, id) = *link;
                }
            }
        }

        for (int pointId : source.keyFrameMapPointIds(id)) {
            if (!target.hasMapPoint(pointId)) continue;
            // With both ends fixed, neither the pose nor the point can change, so the observation
            // is left out.
            if (fixed && slice.isFixed(MapSlice::kMapPoint, pointId)) continue;
            target.addObservation(id, pointId) = source.observation(id, pointId);
        }

        // Landmarks are not slice items; they enter through the non-fixed key frames that observe
        // them, and the first such key frame adds the landmark.
        if (!fixed) {
            for (int landmarkId : source.keyFrameLandmarkIds(id)) {
                if (!target.hasLandmark(landmarkId)) target.addLandmark(landmarkId) = source.landmark(landmarkId);
                target.addLandmarkObservation(id, landmarkId) = source.landmarkObservation(id, landmarkId);
            }
        }

        for (const LoopClosureLink &link : source.loopClosureLinks(id)) {
            if (target.findKeyFrame(link.to) == nullptr) continue;
            if (fixed && slice.isFixed(MapSlice::kKeyFrame, link.to)) continue;
            target.addLoopClosureLink(link.from, link.to) = link;
        }

        for (const ExternalPoseMeasurement &m : source.externalPoseMeasurements(id)) {
            target.addExternalPoseMeasurement(id) = m;
        }
    }
}

namespace {

// Whether the key frame's change from `before` to `after` reaches either threshold.
bool reachesThreshold(const util::SE3 &before, const util::SE3 &after, const SliceApplyContext &context) {
    const util::SE3 change = before.inverse() * after;
    const double minTranslation = context.minTranslation;
    if (change.translation.squaredNorm() >= minTranslation * minTranslation) return true;
    // Rotation angle from the matrix trace: trace 3 gives cosine 1 and 0 degrees, trace 1 gives
    // cosine 0 and 90 degrees. The clamp keeps rounding from pushing the cosine past 1, where acos
    // returns NaN.
    const double cosine = std::clamp((change.rotationMatrix().trace() - 1.0) / 2.0, -1.0, 1.0);
    const double degrees = std::acos(cosine) * 180.0 / M_PI;
    return degrees >= double(context.minRotationDegrees);
}

}  // namespace

void applySlice(const MapSlice &slice, SliceApplyContext &context) {
    const Map &optimized = *context.optimizedMap;
    Map &target = *context.targetMap;
    context.handledMapPoints.clear();
    context.movedMapPointCount = 0;
    context.movedKeyFrameCount = 0;

    for (const MapSlice::Item &item : slice.items) {
        if (item.kind != MapSlice::kMapPoint) continue;
        // Marking the slice's own points first, fixed ones included, keeps the key frame loop from
        // shifting them again.
        context.handledMapPoints.insert(item.id);
        if (slice.fixed.count(item) != 0) continue;
        target.mapPoint(item.id, true).position = optimized.mapPoint(item.id, true).position;
    }

    // With both thresholds off, every key frame counts as moved, fixed ones too.
    const bool thresholdsOff = context.minTranslation == 0.0f && !(context.minRotationDegrees > 0.0f);
    for (const MapSlice::Item &item : slice.items) {
        if (item.kind != MapSlice::kKeyFrame) continue;
        const KeyFrame &o = optimized.keyFrame(item.id, true);
        KeyFrame &p = target.keyFrame(item.id, true);
        const bool fixed = slice.fixed.count(item) != 0;

        const bool moved = thresholdsOff || (!fixed && reachesThreshold(p.pose, o.pose, context));
        if (moved) {
            // An unchanged pose gives the exact identity, so its points keep every bit.
            const bool unchanged = o.pose.translation == p.pose.translation &&
                                   o.pose.rotation.coeffs() == p.pose.rotation.coeffs();
            // Maps old world positions to new ones so that a point keeps its place relative to the
            // key frame. If the pose only shifts by 0.5 in x, a point at x = 4 goes to 4.5.
            const util::SE3 correction = unchanged ? util::SE3() : o.pose * p.pose.inverse();
            if (!fixed) ++context.movedKeyFrameCount;
            for (const MapPointObservation &observation : target.keyFrameObservations(item.id)) {
                // The first moved key frame in item order claims a point, so a point seen by
                // several is shifted once.
                if (!context.handledMapPoints.insert(observation.mapPointId).second) continue;
                // A fixed key frame still claims its points, which then stay put even if a later
                // key frame observes them.
                if (fixed) continue;
                MapPoint &point = target.mapPoint(observation.mapPointId, true);
                if (context.moveMapPointsRigidly) {
                    point.position = correction * point.position;
                } else {
                    Eigen::Vector3d fromDepth;
                    // Without a position from depth, the point stays where it was.
                    if (observation.pointFromDepth(o.pose, optimized, fromDepth)) point.position = fromDepth;
                }
                ++context.movedMapPointCount;
            }
        }

        for (const LoopClosureLink &link : optimized.loopClosureLinks(item.id)) {
            if (target.hasLoopClosureLink(link.from, link.to)) {
                // A link already in the target takes over only the weight, limited to 0 to 1, so
                // 1.03 becomes 1.
                target.loopClosureLink(link.from, link.to).weight = std::clamp(link.weight, 0.0, 1.0);
            } else {
                target.addLoopClosureLink(link.from, link.to) = link;
            }
        }

        // Written last because the threshold test and the correction need the old pose. It is also
        // written when the change stays below the thresholds; only the points are left alone then.
        p.pose = o.pose;
    }
}

}  // namespace slam
