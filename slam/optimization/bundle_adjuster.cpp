// Bundle adjuster: local, global, VIO and post-loop-closure runs over map
// slices, solved in place, followed by outlier removal and depth refresh.

#include "slam/optimization/bundle_adjuster.hpp"

#include <limits>
#include <set>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

// Each run follows the same path: reset the builder, choose cameras, key frames and map points,
// check the counts, build slice_, then solve it and clean up the map. Runs return 1 when they are
// skipped or the problem is too small, and otherwise the optimizer's status, where 2 means
// failure. Builder, slice and scratch containers are members reused between runs, so a later run
// overwrites what an earlier one left, and calls on one object must not overlap.
class BundleAdjusterImpl final : public BundleAdjuster {
public:
    // Only a reference to parameters.slam is kept, so the parameters object must outlive the
    // adjuster.
    explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
        : slam_(parameters.slam),
          maxDistance2_(parameters.odometry.triangulationMaxDistance * parameters.odometry.triangulationMaxDistance),
          optimizer_(MapOptimizer::create(parameters)),
          search_(MapSearch::create()),
          builder_(MapSlice::Builder::create()) {}

    Status localBundleAdjustment(Map &map, int firstFree, const WeightFunction &weight) override;
    Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedIds, const WeightFunction &weight) override;
    Status globalBundleAdjustment(Map &map) override { return global(map, false); }
    Status loopClosureBundleAdjustment(Map &map, const int &loopId) override;
    // Nothing in this class clears the flag again: from here on, global runs no longer hold the
    // first key frame fixed.
    void setGaugeFixed() override { gaugeFixed_ = true; }
    bool sliceHasItem(int id) const override { return builder_->containsMapPoint(id); }
    bool sliceHasMapPoint(int id) const override { return slice_.isFixed(MapSlice::kMapPoint, id); }
    bool sliceHasKeyFrame(int id) const override { return builder_->containsKeyFrame(id); }
    bool sliceHasFixedKeyFrame(int id) const override { return slice_.isFixed(MapSlice::kKeyFrame, id); }
    bool isSliceReference(int id) const override { return id == slice_.referenceKeyFrameId; }
    MapOptimizer &mapOptimizer() override { return *optimizer_; }
    // Builds the global slice without solving it. The returned reference is to the member that the
    // next run rebuilds, so the caller must finish with it before starting another run.
    const MapSlice &globalBundleAdjustmentSlice(Map &map) override {
        global(map, true);
        return slice_;
    }

private:
    // Cameras become variables only once the map has enough key frames to constrain them. Smaller
    // maps keep them fixed.
    void addCameras(const Map &map) {
        if (map.keyFrameCount() >= slam_.variableCamerasMinKeyFrames) {
            builder_->addCameras();
        } else {
            builder_->addFixedCameras();
        }
    }
    bool countsSuffice() const {
        return builder_->keyFrameCount() >= slam_.bundleAdjustmentMinKeyFrames &&
               builder_->mapPointCount() >= slam_.minOptimizationMapPoints;
    }
    Status global(Map &map, bool sliceOnly);
    /// Solves the built slice in place; unless it failed, applies it (when
    /// asked) and removes outliers.
    Status solve(Map &map, bool apply);
    void apply(Map &map);
    void removeOutliers(Map &map);

    const odometry::SlamParameters &slam_;
    // Squared once here so that distance checks can use squaredNorm without a square root: a limit
    // of 100 is stored as 10000.
    const double maxDistance2_;
    std::unique_ptr<MapOptimizer> optimizer_;
    std::unique_ptr<MapSearch> search_;
    bool gaugeFixed_ = false;
    MapSlice slice_;
    std::unique_ptr<MapSlice::Builder> builder_;
    absl::flat_hash_set<int> outliers_;
    absl::flat_hash_set<int> far_;
    absl::flat_hash_set<int> vioKeyFrames_;
    // Ordered, so that scans run in rising id and a tie in distance goes to the lowest id, which
    // keeps the choice repeatable.
    std::set<int> neighbors_;
    // Borrowed pointers into the map, valid only during one local run and cleared before the next
    // run fills them.
    std::vector<const KeyFrame *> window_;
    SliceApplyContext context_;
};

BundleAdjuster::Status BundleAdjusterImpl::localBundleAdjustment(Map &map, int firstFree,
                                                                const WeightFunction &weight) {
    if (!slam_.localBundleAdjustmentEnabled) return 1;
    // If the window would cover the whole map anyway, the global run does the job and also takes
    // care of fixing the gauge.
    if (slam_.alwaysGlobalBundleAdjustment || map.keyFrameCount() <= slam_.localBundleAdjustmentKeyFrames) {
        return global(map, false);
    }
    builder_->reset(map);
    addCameras(map);

    const KeyFrame &newest = *map.keyFramesReversed().begin();
    neighbors_.clear();
    window_.clear();
    search_->findNeighborKeyFrames(map, newest, [this](int id) { neighbors_.insert(id); }, 1);

    std::uint32_t fixedCount = 0;
    std::uint32_t j = 0;
    for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
        neighbors_.erase(keyFrame.id);
        window_.push_back(&keyFrame);
        // Walks from newest to oldest. The window ends at the size limit or at the first key frame
        // older than firstFree, though the j != 0 test keeps the newest from ending it on age. The
        // key frame that ends it is held fixed and counts as the first fixed one, and its map
        // points are not added.
        if (j >= slam_.localBundleAdjustmentKeyFrames || (keyFrame.id < firstFree && j != 0)) {
            builder_->addFixedKeyFrame(keyFrame.id);
            fixedCount = 1;
            break;
        }
        builder_->appendKeyFrame(keyFrame.id).addKeyFrameMapPoints(keyFrame.id);
        ++j;
    }

    const Eigen::Vector3d newestPosition = newest.pose.translation;
    while (fixedCount < slam_.localBundleAdjustmentFixedKeyFrames && !neighbors_.empty()) {
        int chosen = *neighbors_.begin();
        // Each pick moves one id from neighbors_ to the fixed count, so this sum stays constant.
        // Either all neighbours fit and are taken in id order, or the selection below decides each
        // pick. With a budget of 4, one fixed and five neighbours, the sum is 6 and three get
        // chosen.
        if (fixedCount + neighbors_.size() > slam_.localBundleAdjustmentFixedKeyFrames) {
            // Odd counts take the neighbour closest to the newest key frame, even counts the one
            // farthest from the window. Starting from one fixed key frame, the picks run near,
            // far, near.
            if (fixedCount % 2 == 1) {
                float best = std::numeric_limits<float>::infinity();
                for (int id : neighbors_) {
                    const float d = float((map.keyFrame(id).pose.translation - newestPosition).squaredNorm());
                    if (d < best) {
                        best = d;
                        chosen = id;
                    }
                }
            } else {
                float best = -std::numeric_limits<float>::infinity();
                for (int id : neighbors_) {
                    const Eigen::Vector3d position = map.keyFrame(id).pose.translation;
                    // A candidate's score is its distance to the closest window member, and the
                    // largest score wins. This spreads the fixed key frames out instead of
                    // bunching them.
                    float nearest = std::numeric_limits<float>::infinity();
                    for (const KeyFrame *w : window_) {
                        nearest = std::min(nearest, float((w->pose.translation - position).squaredNorm()));
                    }
                    if (nearest > best) {
                        best = nearest;
                        chosen = id;
                    }
                }
            }
        }
        builder_->addFixedKeyFrame(chosen);
        neighbors_.erase(chosen);
        // Added to the window so that the next far pick also keeps its distance from this one.
        window_.push_back(&map.keyFrame(chosen));
        ++fixedCount;
    }

    // An empty weight function means no cap on the number of map points.
    if (weight) builder_->limitMapPoints(slam_.bundleAdjustmentMaxMapPoints, weight);
    if (builder_->mapPointCount() < slam_.minOptimizationMapPoints) return 1;
    builder_->pruneMapPoints(int(slam_.bundleAdjustmentMinObservations));
    if (!countsSuffice()) return 1;
    builder_->build(slice_);
    return solve(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::global(Map &map, bool sliceOnly) {
    // Without a fixed gauge or landmarks the whole solution could shift freely, so the first key
    // frame is held in place as the anchor.
    const bool fixFirst = !gaugeFixed_ && !map.isGaugeFixed() && map.landmarkCount() == 0;
    builder_->reset(map);
    addCameras(map);
    builder_->addAllKeyFrames(false);
    if (fixFirst && map.keyFrameCount() > 0) builder_->setKeyFrameFixed(map.keyFrames().begin()->id, true);
    MapSlice::Builder::MapPointFilter filter;
    filter.minObservations = slam_.bundleAdjustmentMinObservations;
    builder_->addMapPoints(filter);
    if (!countsSuffice()) return 1;
    builder_->build(slice_);
    if (sliceOnly) return 0;
    return solve(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::vioBundleAdjustment(Map &map, const std::vector<int> &fixedIds,
                                                              const WeightFunction &weight) {
    // With nothing to hold fixed and no gauge in the map, the work goes to the global run, which
    // can anchor the first key frame itself.
    if (fixedIds.empty() && !map.isGaugeFixed()) return global(map, false);
    vioKeyFrames_.clear();
    builder_->reset(map).addFixedCameras();
    for (int id : fixedIds) {
        builder_->addFixedKeyFrame(id);
        vioKeyFrames_.insert(id);
    }
    int oldestFree = -1;
    for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
        // Fixed ids are already in the set, so they are skipped here and never added a second time
        // as free. Only free key frames contribute map points.
        if (vioKeyFrames_.contains(keyFrame.id)) continue;
        builder_->appendKeyFrame(keyFrame.id).addKeyFrameMapPoints(keyFrame.id);
        vioKeyFrames_.insert(keyFrame.id);
        oldestFree = keyFrame.id;
    }
    if (weight) builder_->limitMapPoints(slam_.bundleAdjustmentMaxMapPoints, weight);
    // Two observations suffice here, whatever bundleAdjustmentMinObservations asks of the other
    // runs.
    builder_->pruneMapPoints(2);
    if (!countsSuffice()) return 1;
    builder_->build(slice_);
    // The walk went from newest to oldest, so the last id stored is the oldest free key frame. It
    // becomes the reference when no key frame was fixed by the caller.
    if (fixedIds.empty()) slice_.referenceKeyFrameId = oldestFree;
    // The solved slice is not applied through applySlice here, but outlier removal still edits the
    // map.
    return solve(map, false);
}

BundleAdjuster::Status BundleAdjusterImpl::loopClosureBundleAdjustment(Map &map, const int &loopId) {
    builder_->reset(map).addFixedCameras();
    for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
        // Comes before the loop check so that the points of the loop key frame are included too.
        // That key frame ends the walk and is held fixed, so loopId has to name one in the map, or
        // the walk reaches the oldest key frame with none fixed.
        builder_->addKeyFrameMapPoints(keyFrame.id);
        if (keyFrame.id == loopId) {
            builder_->addFixedKeyFrame(keyFrame.id);
            break;
        }
        builder_->appendKeyFrame(keyFrame.id);
    }
    builder_->pruneMapPoints(int(slam_.bundleAdjustmentMinObservations));
    if (!countsSuffice()) return 1;
    builder_->build(slice_);
    return solve(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::solve(Map &map, bool applyBack) {
    const Status status = optimizer_->optimize(map, &slice_);
    // A failed solve leaves the map as it was: nothing is applied and no outliers are removed.
    if (status == 2) return 2;
    if (applyBack) apply(map);
    // Must follow apply, because the checks read positions and poses from the map and should see
    // the solved values.
    removeOutliers(map);
    return status;
}

void BundleAdjusterImpl::apply(Map &map) {
    context_.optimizedMap = &map;
    context_.targetMap = &map;
    context_.moveMapPointsRigidly = false;
    applySlice(slice_, context_);
}

void BundleAdjusterImpl::removeOutliers(Map &map) {
    outliers_.clear();
    far_.clear();
    optimizer_->forEachReprojectionResidual(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
        if (!outlier) return;
        map.removeObservation(keyFrameId, mapPointId);
        outliers_.insert(mapPointId);
    });
    for (const MapSlice::Item &item : slice_.items) {
        // Points may have left the map since the slice was built, so each id is checked before it
        // is looked up.
        if (item.kind != MapSlice::kMapPoint || !map.hasMapPoint(item.id)) continue;
        const Eigen::Vector3d position = map.mapPoint(item.id).position;
        for (int keyFrameId : map.observingKeyFrameSet(item.id)) {
            const KeyFrame *keyFrame = map.findKeyFrame(keyFrameId, true);
            MapPointObservation &observation = map.observation(keyFrameId, item.id);
            // The point goes from world to body through the inverse key frame pose, and then from
            // body to camera through the camera's own pose.
            const Eigen::Vector3d inBody = keyFrame->pose.inverse() * position;
            for (std::size_t k = 0; k < observation.keyPoints.size(); ++k) {
                const Eigen::Vector3d p = map.camera(observation.keyPoints[k].cameraId).pose * inBody;
                // Rejects points behind a camera or beyond the triangulation limit, in whichever
                // observing key frame this happens. Removal waits for the last loop, since this
                // one is still walking the point's observers.
                if (p.z() < 0.0 || p.squaredNorm() > maxDistance2_) {
                    // Entered in both sets: outliers_ is what the last loop walks, and membership
                    // in far_ has the point removed there whatever its observation count.
                    far_.insert(item.id);
                    outliers_.insert(item.id);
                } else if (k == 0 && !observation.isStereo) {
                    // Refreshes the stored depth from the first key point of non-stereo
                    // observations. It is the straight-line distance and not z: a point at (3, 0,
                    // 4) gets depth 5.
                    observation.depth = float(p.norm());
                }
            }
        }
    }
    for (int id : outliers_) {
        if (!map.hasMapPoint(id)) continue;
        if (map.observationCount(id) >= std::size_t(std::max(slam_.minMapPointObservations, 0)) || far_.contains(id)) {
            map.removeMapPoint(id, false);
        }
    }
}

}  // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

}  // namespace slam
