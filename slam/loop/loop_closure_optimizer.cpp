// Loop-closure optimization: the chain of recent key frames is optimised on a
// scratch copy against the fixed old side of the map, checked, and only then
// written back and merged. The same checked optimization aligns the whole map
// to AprilTag landmarks.

#include <algorithm>
#include <cmath>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure.hpp"
#include "slam/map.hpp"
#include "slam/map_maintenance.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(Deduplicator &deduplicator, const odometry::Parameters &parameters,
                             DebugPublisher *debugPublisher)
        : slam_(parameters.slam),
          optimizer_(MapOptimizer::create(parameters, 1)),
          deduplicator_(deduplicator),
          debugPublisher_(debugPublisher),
          scratch_(Map::create()),
          builder_(MapSlice::Builder::create()) {}

    bool optimizeLandmarks(Map &map, const KeyFrame &, DebugPublisher::CurrentLoopClosureStats &stats) override {
        builder_->reset(map).addFixedCameras().addAllKeyFrames(true).build(slice_);
        extractSlice(slice_, map, *scratch_);
        return optimizeAndCheck(map, true, stats);
    }

    bool optimizeLoopClosure(Map &map, KeyFrame &current, const KeyFrame &target, const util::SE3 *icpPose,
                             const std::vector<cv::DMatch> &matches, bool apply, int maxChainIdGap,
                             DebugPublisher::CurrentLoopClosureStats &stats) override {
        const char *label = icpPose ? "ICP:    " : "Sparse: ";
        if (debugPublisher_) stats.optimizationAttempted = true;
        collectLoopKeyFrames(map, current, target, maxChainIdGap, label);
        if (debugPublisher_) stats.chainLength = chain_.size();
        if (chain_.size() < 2) return false;
        const std::size_t length = chain_.size();
        const KeyFrame *anchor = chain_.back();
        chain_.pop_back();
        if (apply && length < std::size_t(slam_.loopClosureMinChainLength)) return false;

        buildLoopSlice(map, current, target, *anchor, icpPose, matches);
        const util::SE3 before = current.pose;
        if (!optimizeAndCheck(map, apply, stats)) return false;
        if (apply && icpPose) {
            current.pose = *icpPose;
            // The current key frame is a fixed item of the slice, so the
            // write-back left its points in place: they follow its jump.
            const util::SE3 correction = current.pose * before.inverse();
            for (const MapPointObservation &observation : map.keyFrameObservations(current.id)) {
                MapPoint &point = map.mapPoint(observation.mapPointId, true);
                point.position = correction * point.position;
            }
        }
        if (apply && !matches.empty()) deduplicator_.deduplicate(map, matches);
        return true;
    }

private:
    void collectLoopKeyFrames(const Map &map, KeyFrame &current, const KeyFrame &target, int maxChainIdGap,
                              const char *label) {
        chain_.clear();
        KeyFrame *k = &current;
        while (true) {
            chain_.push_back(k);
            KeyFrame *p = k->previous;
            LUMORIX_CHECK(p, "%sdetached loop closure", label);
            if (!map.hasOdometryLink(p->id, k->id)) break;
            if (p->id == target.id || (maxChainIdGap > 0 && k->id - p->id > maxChainIdGap)) {
                chain_.push_back(p);
                break;
            }
            k = p;
        }
    }

    void buildLoopSlice(const Map &map, const KeyFrame &current, const KeyFrame &target, const KeyFrame &anchor,
                        const util::SE3 *icpPose, const std::vector<cv::DMatch> &matches) {
        builder_->reset(map).addFixedCameras();
        if (icpPose) builder_->addFixedKeyFrame(current.id);
        builder_->addFixedKeyFrame(target.id);
        if (anchor.id != target.id) builder_->addFixedKeyFrame(anchor.id);
        for (const KeyFrame *k : chain_) builder_->addKeyFrame(k->id);
        for (const KeyFrame *k : chain_) {
            for (const LoopClosureLink &link : map.loopClosureLinks(k->id)) {
                const int other = link.from == k->id ? link.to : link.from;
                if (!builder_->containsKeyFrame(other)) builder_->addFixedKeyFrame(other);
            }
        }
        builder_->build(slice_);
        extractSlice(slice_, map, *scratch_);

        if (!icpPose) {
            for (const cv::DMatch &match : matches) {
                const int oldId = match.trainIdx;
                const int currentId = match.queryIdx;
                if (!map.hasMapPoint(oldId, true)) continue;
                if (!scratch_->hasMapPoint(oldId)) {
                    MapPoint &point = scratch_->addMapPoint(oldId);
                    point = map.mapPoint(oldId, true);
                    slice_.items.push_back({MapSlice::kMapPoint, oldId});
                    slice_.fixed.insert({MapSlice::kMapPoint, oldId});
                }
                for (const KeyFrame *k : chain_) {
                    if (slice_.isFixed(MapSlice::kKeyFrame, k->id)) continue;
                    if (!map.hasObservation(k->id, currentId)) continue;
                    if (scratch_->hasObservation(k->id, oldId)) continue;
                    MapPointObservation observation = map.observation(k->id, currentId);
                    observation.mapPointId = oldId;
                    scratch_->addObservation(k->id, oldId) = observation;
                }
            }
        } else {
            scratch_->keyFrame(current.id).pose = *icpPose;
        }
    }

    bool optimizeAndCheck(Map &map, bool apply, DebugPublisher::CurrentLoopClosureStats &stats) {
        for (KeyFrame &k : scratch_->keyFrames()) k.hasVioPrior = false;
        if (optimizer_->optimize(*scratch_, &slice_) == 2) {
            if (debugPublisher_) stats.optimizerFailed = true;
            return false;
        }

        // Gravity in the optimised key frames against the VIO's.
        double c = 1.0;
        const Eigen::Vector3d down(0.0, 0.0, -1.0);
        for (const KeyFrame &k : scratch_->keyFrames()) {
            if (slice_.isFixed(MapSlice::kKeyFrame, k.id)) continue;
            const Eigen::Vector3d a = k.pose.rotation.normalized().conjugate() * down;
            const Eigen::Vector3d b = k.vioPose.rotation.normalized().conjugate() * down;
            c = std::min(c, a.dot(b));
        }
        // Rounding can take the dot product of unit vectors past -1 (or 1);
        // unclamped, acos would give NaN and a flipped key frame would pass.
        c = std::clamp(c, -1.0, 1.0);
        const double tilt = std::acos(c) * 57.29577951308232;
        stats.tiltDegrees = tilt;
        if (!(tilt <= double(slam_.loopClosureMaxTilt))) return false;

        int invalid = 0;
        optimizer_->forEachPoseGraphResidual(*scratch_, [&](int, int, bool valid) { invalid += valid ? 0 : 1; });
        if (invalid > 0) {
            if (debugPublisher_) stats.invalidOdometryLinks = true;
            return false;
        }

        if (slam_.useLandmarks) {
            std::uint32_t inliers = 0;
            optimizer_->forEachLandmarkResidual(*scratch_, [&](int, int, bool outlier) { inliers += outlier ? 0 : 1; });
            if (inliers < slam_.landmarkMinObservations) return false;
        }

        if (apply) {
            context_.optimizedMap = scratch_.get();
            context_.targetMap = &map;
            applySlice(slice_, context_);
        }
        return true;
    }

    const odometry::SlamParameters &slam_;
    std::unique_ptr<MapOptimizer> optimizer_;
    Deduplicator &deduplicator_;
    DebugPublisher *debugPublisher_;
    std::vector<KeyFrame *> chain_;
    MapSlice slice_;
    std::unique_ptr<Map> scratch_;
    SliceApplyContext context_;
    std::unique_ptr<MapSlice::Builder> builder_;
};

}  // namespace

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(Deduplicator &deduplicator,
                                                                   const odometry::Parameters &parameters,
                                                                   DebugPublisher *debug) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debug);
}

}  // namespace slam
