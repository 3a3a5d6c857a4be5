// Pose optimizer: tracking of one key frame against fixed map points, or a
// pose-graph re-solve when the key frame carries an absolute pose.

#include "slam/optimization/pose_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"

namespace slam {
namespace {

// Both solve paths share slice_ and scratch_: the builder chooses what takes part, extractSlice
// fills the scratch map from the slice, and optimizer_ solves there. Poses reach the caller's map
// only after the solve, so a failed solve leaves them as they were. Each run overwrites the shared
// state, so a run must finish before the next begins.
class PoseOptimizerImpl final : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
        : slam_(parameters.slam),
          optimizer_(MapOptimizer::create(parameters)),
          scratch_(Map::create()),
          builder_(MapSlice::Builder::create()) {}

    // A prior measurement on this very key frame selects the pose graph; withoutMapPoints then has
    // no effect.
    bool optimize(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) override {
        if (map.findExternalPoseMeasurement(keyFrame.id, ExternalPoseMeasurement::kPrior)) {
            return optimizePoseGraph(map);
        }
        return track(map, keyFrame, withoutMapPoints);
    }

    cv::Mat copyMatrix(const Map &, const cv::Mat &image, const KeyFrame &) override { return image.clone(); }
    bool debugMapPointFlag(int) const override { return false; }
    bool isOutlier(int mapPointId) const override { return outliers_.contains(mapPointId); }
    MapOptimizer &mapOptimizer() override { return *optimizer_; }

private:
    bool optimizePoseGraph(Map &map) {
        builder_->reset(map).addFixedCameras().addAllKeyFrames(true).build(slice_);
        extractSlice(slice_, map, *scratch_);
        // Only result 2 counts as failure. A solve that merely did not lower the cost still goes
        // on to the write-back.
        if (optimizer_->optimize(*scratch_, &slice_) == 2) return false;
        context_.optimizedMap = scratch_.get();
        context_.targetMap = &map;
        context_.minTranslation = 0.01f;
        context_.minRotationDegrees = 1.0f;
        applySlice(slice_, context_);
        return true;
    }

    bool track(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) {
        const bool withPoints = slam_.stereoTrackMapPoints && !withoutMapPoints;
        builder_->reset(map).addFixedCameras().appendKeyFrame(keyFrame.id);
        // The fixed predecessor anchors the constraint between the two key frames. The first key
        // frame has none and is solved without it.
        if (keyFrame.previous) builder_->addFixedKeyFrame(keyFrame.previous->id);
        if (withPoints) {
            MapSlice::Builder::MapPointFilter filter;
            filter.fixed = true;
            filter.minObservations = 2;
            filter.descriptorRequirement = 1;
            builder_->addObservedMapPoints(keyFrame.id, filter);
        }
        builder_->build(slice_);
        // The map optimizer reads positions and observations, not descriptors.
        extractSlice(slice_, map, *scratch_, false);
        // This is a reference into the scratch map, so after the solve it holds the refined pose
        // that is assigned to keyFrame at the end.
        KeyFrame &copy = scratch_->keyFrame(keyFrame.id);
        copy.hasVioPrior = keyFrame.hasVioPrior && !withoutMapPoints;
        // Returning here precedes the solve, so the observations and the outlier set of an earlier
        // run stay untouched.
        if (withPoints && scratch_->mapPointCount() < slam_.minOptimizationMapPoints) return false;
        if (optimizer_->optimize(*scratch_, &slice_) == 2) return false;
        // A run without map points skips this block and therefore keeps the previous outlier set.
        if (!withoutMapPoints) {
            outliers_.clear();
            std::uint32_t inliers = 0;
            // The walk is given the live map, not the scratch copy, because outlier observations
            // must disappear from the caller's map. The count is of residuals, not of distinct
            // points.
            optimizer_->forEachReprojectionResidual(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
                if (outlier) {
                    outliers_.insert(mapPointId);
                    map.removeObservation(keyFrameId, mapPointId);
                } else {
                    ++inliers;
                }
            });
            // The removals above stand even when this check fails. With a minimum of 10, 12
            // residuals and 3 outliers leave 9 inliers, so the pose is not copied back.
            if (slam_.stereoTrackMapPoints && inliers < slam_.minPoseOptimizationInliers) return false;
        }
        keyFrame.pose = copy.pose;
        return true;
    }

    const odometry::SlamParameters &slam_;
    std::unique_ptr<MapOptimizer> optimizer_;
    absl::flat_hash_set<int> outliers_;
    std::unique_ptr<Map> scratch_;
    MapSlice slice_;
    SliceApplyContext context_;
    std::unique_ptr<MapSlice::Builder> builder_;
};

}  // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

}  // namespace slam
