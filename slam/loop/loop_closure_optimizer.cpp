// Loop-closure optimization: the chain of recent key frames is optimised on a
// scratch copy against the fixed old side of the map, checked, and only then
// written back and merged. The same checked optimization aligns the whole map
// to AprilTag landmarks.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_maintenance.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace slam {
namespace {

/// The loop problem loosens the chain's links in what odometry gets wrong
/// systematically rather than at random: distance (a scale error) and heading
/// (the unobservable turn about gravity) both compound link after link, so
/// the trail's covariance, which spreads them as a random walk, makes a long
/// chain far stiffer in them than its drift is. Position: standard deviations
/// 4 times the map's links' (variance times 16); heading: 10 times (weight /
/// 10). Tilt, which the odometry observes through gravity, keeps the map's
/// weight, so a chain cannot tilt to absorb a wrong loop. Chosen on the
/// drifting figure eight (1 % of the distance, half a degree of yaw a lap).
constexpr double kLoopLinkPositionVariance = 16.0;
constexpr double kLoopLinkHeadingWeight = 0.1;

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
        keepSharedPoints_ = false;
        honestLinks_.clear();
        optimizer_->setLinkHeadingWeight(1.0);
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
        keepSharedPoints_ = true;
        optimizer_->setLinkHeadingWeight(kLoopLinkHeadingWeight);
        const util::SE3 before = current.pose;
        chainBefore_.clear();
        for (const KeyFrame *k : chain_) chainBefore_.push_back(k->pose);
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
        if (apply) followWithVioPriors();
        if (apply && !matches.empty()) {
            // The kept point takes the old point's position, which the loop
            // problem placed from the old key frames' and the chain's
            // observations together (the current one is a single view).
            if (!icpPose) takeReplacedPositions(map, matches, false);
            deduplicator_.deduplicate(map, matches);
        }
        return true;
    }

private:
    /// The loop moved the chain's key frames; their VIO poses (the absolute
    /// priors of later map optimizations) still hold the drifted trail, so a
    /// bundle adjustment after the closure would pull the chain back towards
    /// where the loop found it was not. Each chain key frame's VIO pose takes
    /// the heading change and the shift of its key frame, about the key
    /// frame's own position: the prior keeps the odometry's tilt, which is
    /// what it knows best, and stops pulling against the loop.
    void followWithVioPriors() {
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            KeyFrame &k = *chain_[i];
            const util::SE3 &before = chainBefore_[i];
            const Eigen::Matrix3d turn = (k.pose.rotation * before.rotation.conjugate()).toRotationMatrix();
            const Eigen::Matrix3d yaw = util::yawRotation(turn);
            k.vioPose.translation = k.pose.translation + yaw * (k.vioPose.translation - before.translation);
            k.vioPose.rotation = Eigen::Quaterniond(yaw * k.vioPose.rotation.toRotationMatrix()).normalized();
        }
    }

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
        honestLinks_.clear();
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

        // The pose prior of every key frame is dropped from the loop problem
        // (it would hold the chain on the drifted trail), so the chain's
        // odometry links are what keeps its shape: weighed as every other
        // problem of the map weighs them (`odometryLinkScales`), so that a
        // bundle adjustment after the closure holds the chain as stiffly as
        // the solve that moved it. The solve then loosens their position and
        // heading (see kLoopLinkHeadingWeight); the validity check reads the
        // stored covariance again. Loop-closure links are weighed as in the
        // map's other problems too, not loosened (they come from the images,
        // not from the odometry); their switch still lets a wrong one go.
        for (const KeyFrame *k : chain_) {
            if (!k->previous) continue;
            if (OdometryLink *link = scratch_->findOdometryLink(k->previous->id, k->id)) {
                honestLinks_.push_back({link, link->uncertainty()});
                for (std::size_t i = 9; i < 18; ++i) link->uncertainty()[i] *= float(kLoopLinkPositionVariance);
            }
        }

        if (!icpPose) {
            for (const cv::DMatch &match : matches) {
                const int oldId = match.trainIdx;
                const int currentId = match.queryIdx;
                if (!map.hasMapPoint(oldId, true)) continue;
                if (!scratch_->hasMapPoint(oldId)) {
                    MapPoint &point = scratch_->addMapPoint(oldId);
                    point = map.mapPoint(oldId, true);
                    slice_.items.push_back({MapSlice::kMapPoint, oldId});
                    addOldObservers(map, oldId);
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

    /// A matched old map point is free in the loop problem, held by every key
    /// frame that observes it, each added as a fixed key frame when the slice
    /// does not hold it yet (without its odometry links: a fixed pair's link
    /// would only add a constant). The stored position of an old point is
    /// often a single stereo view that nothing has refined (decimetres off
    /// at a few metres' depth); held fixed there, it would pull the current
    /// key frame off the old key frames that actually saw it.
    void addOldObservers(const Map &map, int oldId) {
        for (int observer : map.observingKeyFrameSet(oldId)) {
            if (!scratch_->findKeyFrame(observer)) {
                KeyFrame &k = scratch_->addKeyFrame(observer);
                k = map.keyFrame(observer, true);
                k.previous = nullptr;
                slice_.items.push_back({MapSlice::kKeyFrame, observer});
                slice_.fixed.insert({MapSlice::kKeyFrame, observer});
            }
            if (!scratch_->hasObservation(observer, oldId)) {
                scratch_->addObservation(observer, oldId) = map.observation(observer, oldId);
            }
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
        const auto count = [&](int, int, bool valid) { invalid += valid ? 0 : 1; };
        if (!honestLinks_.empty()) {
            // Each link is judged at the map's weight of its covariance, so that the
            // loosening of the solve does not hide a link that the loop had
            // to bend beyond what the odometry allows.
            for (auto &[link, covariance] : honestLinks_) link->uncertainty() = covariance;
            optimizer_->forEachPoseGraphResidualAtStoredWeights(*scratch_, count);
        } else {
            optimizer_->forEachPoseGraphResidual(*scratch_, count);
        }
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
            if (keepSharedPoints_) keepSharedPoints(map);
            context_.optimizedMap = scratch_.get();
            context_.targetMap = &map;
            applySlice(slice_, context_);
        }
        return true;
    }

    /// The chain's map points that a key frame outside the free chain also
    /// observes become fixed items, so that the write-back leaves them where
    /// those key frames (which do not move) see them. Only points seen by
    /// moved key frames alone follow their key frame.
    void keepSharedPoints(const Map &map) {
        freeChain_.clear();
        for (const KeyFrame *k : chain_) {
            if (!slice_.isFixed(MapSlice::kKeyFrame, k->id)) freeChain_.insert(k->id);
        }
        for (const KeyFrame *k : chain_) {
            for (int id : map.keyFrameMapPointIds(k->id)) {
                if (slice_.isFixed(MapSlice::kMapPoint, id)) continue;
                bool shared = false;
                for (int observer : map.observingKeyFrameSet(id)) {
                    if (!freeChain_.contains(observer)) {
                        shared = true;
                        break;
                    }
                }
                if (!shared) continue;
                slice_.items.push_back({MapSlice::kMapPoint, id});
                slice_.fixed.insert({MapSlice::kMapPoint, id});
            }
        }
    }

    const odometry::SlamParameters &slam_;
    /// Set for loop closure, not for the landmark optimization (whose slice
    /// holds every key frame).
    bool keepSharedPoints_ = false;
    absl::flat_hash_set<int> freeChain_;
    std::unique_ptr<MapOptimizer> optimizer_;
    Deduplicator &deduplicator_;
    DebugPublisher *debugPublisher_;
    std::vector<KeyFrame *> chain_;
    std::vector<std::pair<OdometryLink *, Uncertainty>> honestLinks_;
    /// Map poses of the chain's key frames before the loop problem.
    std::vector<util::SE3> chainBefore_;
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
