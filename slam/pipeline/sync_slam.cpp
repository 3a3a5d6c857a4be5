#include "slam/pipeline/sync_slam.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/keyframes/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_maintenance.hpp"
#include "slam/map/map_search.hpp"
#include "slam/mapping/mapper.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/multiway_registration.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/logging.hpp"
#include "util/profiler.hpp"

namespace slam {

void mergeOdometryLinks(int a, int b, int c, Map &map) {
    const OdometryLink first = map.odometryLinkAt(a, b);
    const OdometryLink second = map.odometryLinkAt(b, c);
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);
    OdometryLink &merged = map.odometryLink(a, c);
    merged.type = OdometryLink::kMeasured;
    merged.relativePose() = second.relativePose() * first.relativePose();
    for (std::size_t i = 0; i < merged.uncertainty().size(); ++i) {
        merged.uncertainty()[i] = first.uncertainty()[i] + second.uncertainty()[i];
    }
}

bool keepKeyFrame(const Map &map, const KeyFrame &candidate, bool mapLocalized,
                  const odometry::SlamParameters &parameters) {
    if (!map.loopClosureLinks(candidate.id).empty()) return true;
    if (!mapLocalized && !map.keyFrameLandmarkObservations(candidate.id).empty()) return true;
    constexpr int kPrior = ExternalPoseMeasurement::kPrior;
    if (map.findExternalPoseMeasurement(candidate.id, kPrior) &&
        !(candidate.previous && map.findExternalPoseMeasurement(candidate.previous->id, kPrior))) {
        return true;
    }
    const float cosLimit = float(std::cos(double(parameters.keyFrameRedundancyAngle) * M_PI / 180.0));
    const double maxDistance = parameters.keyFrameRedundancyDistance;
    const Eigen::Vector3d direction = candidate.pose.rotationMatrix().col(2);
    for (const KeyFrame &k : map.keyFrames()) {
        if (k.id >= candidate.id) break;
        const double c = direction.dot(k.pose.rotationMatrix().col(2));
        const double squaredDistance = (k.pose.translation - candidate.pose.translation).squaredNorm();
        if (c >= cosLimit && squaredDistance < maxDistance * maxDistance) {
            return false;
        }
    }
    return true;
}

namespace {

/// Prints "Lumorix INFO: <message>" on standard error, in one write: events a
/// user wants to hear of (a loop closed, a map relocalised against).
void sayInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void sayInfo(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "Lumorix INFO: %s\n", text);
}

/// What one `process` call found about loop closure and relocalisation. Key
/// frames are held by id: the step that removes key frames runs before the
/// record is read for publishing.
struct LoopClosureResult {
    bool closed = false;
    int targetId = 0;
    bool icpUsed = false;
    ICP::Result icpResult;
    bool icpProximityTried = false;
    bool icpProximityClosed = false;
    int icpProximityTargetId = 0;
    ICP::Result icpProximityResult;
    bool landmarkLocalized = false;
};

/// Milliseconds per pipeline stage, added to the SLAM profiler while
/// profiling is on (one value per stage and input); does nothing otherwise.
class StageClock {
public:
    explicit StageClock(util::Profiler *profiler) : profiler_(profiler) {
        if (profiler_) last_ = std::chrono::steady_clock::now();
    }

    /// Records the time since the previous lap (or the start) under `stage`.
    void lap(const char *stage) {
        if (!profiler_) return;
        const auto now = std::chrono::steady_clock::now();
        profiler_->add(stage, std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

private:
    util::Profiler *profiler_;
    std::chrono::steady_clock::time_point last_;
};

class SyncSlamImpl : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &first,
                 MapperOutputSink &outputProcessor, DebugPublisher *debug, const Components &components)
        : parameters_(parameters), p_(parameters.slam), debug_(debug) {
        if (!first.frameSet) throw std::out_of_range("the first input has no frame set");
        keyFrameCreator_ = KeyFrameCreator::create(nextMapPointId_, *first.frameSet, parameters, debug);
        poseOptimizer_ = PoseOptimizer::create(parameters);
        bundleAdjuster_ = BundleAdjuster::create(parameters);
        deduplicator_ = Deduplicator::create(p_);
        loopClosureOptimizer_ = components.loopClosureOptimizer(*deduplicator_, parameters, debug);
        reRecognition_ = components.reRecognition(parameters, debug);
        mapCulling_ = MapCulling::create(p_);
        mapSearch_ = MapSearch::create();
        reconstruction_ = components.reconstruction(p_);
        map_ = Map::create();
        icp_ = components.icp(parameters, mapSearch_.get());
        multiway_ = MultiwayRegistration::create(parameters, components.icp);
        mapper_ = buildMapper(outputProcessor, *first.frameSet);
        localizer_ = components.localizer(*reRecognition_);
        aprilTag_ = components.aprilTag(parameters, debug);
        landmarkLocalizer_ = components.landmarkLocalizer(p_, *loopClosureOptimizer_);

        useInputPointCloud_ = parameters.odometry.slamUseInputPointCloud;
        imuToOutput_ = parameters.imuToOutput;
        reRecognitionResult_.clear();

        if (!p_.mapLoadPath.empty()) {
            LUMORIX_CHECK(p_.fixedMap, "mapLoadPath requires: -fixedMap");
            loadMap(*map_, p_.mapLoadPath);
            LUMORIX_CHECK((map_->keyFrameCount() == 0) == (map_->mapPointCount() == 0), "x:842");
            if (map_->mapPointCount() > 0) nextMapPointId_ = std::prev(map_->mapPoints().end())->id + 1;
            if (map_->keyFrameCount() > 0) {
                keyFrameCreator_->setNextKeyFrameId(std::prev(map_->keyFrames().end())->id + 1);
            }
        }

        first.frameSet->getTrackerFrames(frames_);
        if (frames_.empty()) throw std::out_of_range("the first frame set has no tracker frames");
        imuToCamera_ = frames_[0]->getImuToCamera();

        mapLoaded_ = map_->keyFrameCount() > 0;
        localized_ = !mapLoaded_;
    }

    ~SyncSlamImpl() override {
        const bool wantsMap = !p_.mapSavePath.empty() || mapper_;
        const bool finalGlobal = p_.finalGlobalBa && wantsMap;
        const bool finalMultiway = multiway_ && p_.finalMultiwayRegistration && wantsMap;
        for (int round = 0; round < p_.finalOptimizationRounds; ++round) {
            if (finalMultiway) multiway_->run(*map_);
            if (finalGlobal) bundleAdjuster_->globalBundleAdjustment(*map_);
        }
        // A save that fails warns: the session's other results are kept.
        if (!p_.mapSavePath.empty()) trySaveMap(*map_, p_.mapSavePath);
        if (mapper_) {
            mapper_->updateMap(*map_);
            mapper_->triggerCallback(true);
            mapper_->waitUntilDone();
        }
        if (!p_.debugMapPath.empty() && !writeDebugMapJson(*map_, imuToOutput_, imuToCamera_, p_.debugMapPath)) {
            util::warn("the debug map was not saved to %s", p_.debugMapPath.c_str());
        }
        // Members go in reverse order of construction.
        landmarkLocalizer_.reset();
        aprilTag_.reset();
        localizer_.reset();
        mapper_.reset();
        multiway_.reset();
        icp_.reset();
        map_.reset();
        reconstruction_.reset();
        mapSearch_.reset();
        mapCulling_.reset();
        reRecognition_.reset();
        loopClosureOptimizer_.reset();
        deduplicator_.reset();
        bundleAdjuster_.reset();
        poseOptimizer_.reset();
        keyFrameCreator_.reset();
    }

    const Map &map() const override { return *map_; }

    bool process(const Slam::Input &input, Slam::Result &result) override { return processOnce(input, result, true); }

private:
    /// What one input's stages hand each other: the key frame being added and
    /// its predecessor, how its odometry link was refined, and what tracking
    /// and loop closure found.
    struct InputState {
        KeyFrame *kf = nullptr;
        KeyFrame *prev = nullptr;
        bool trailRestarted = false;
        bool icpTried = false;
        bool icpOdometryTried = false;
        ICP::Result icpOdometry;
        bool referenceReset = false;
        bool trackingOk = true;
        LoopClosureResult lcr;
    };

    /// What the tracking stage decided for the pending key frame.
    enum class Tracking { commit, discard, rerunOnClearedMap };

    bool processOnce(const Slam::Input &input, Slam::Result &result, bool mayReset) {
        util::Profiler *profiler =
            parameters_.odometry.enableProfiling ? util::globalProfiler(util::GlobalProfiler::SLAM) : nullptr;
        if (profiler) profiler->startFrame();
        StageClock clock(profiler);
        LUMORIX_CHECK(!input.poseTrail.empty(), "x:902");

        InputState s;
        addKeyFrame(input, result, s);
        clock.lap("key frame");

        const Tracking tracking = track(input, result, s, mayReset);
        if (tracking == Tracking::rerunOnClearedMap) {
            keyFrameCreator_->endFrame();
            map_->clear();
            return processOnce(input, result, false);
        }
        clock.lap("tracking");

        const bool committed = tracking == Tracking::commit;
        if (committed) {
            s.kf = &map_->commitPendingKeyFrame();
            adjustBundles(s);
            clock.lap("bundle adjustment");
            fillResult(*s.kf, result, s.trackingOk);
            cullAndAlign(input, s);
            clock.lap("result and culling");
        }
        finishInput(input, result, s, committed);
        clock.lap("mapper and debug");
        return true;
    }

    /// Stage "key frame": the pending key frame from the input, its point
    /// cloud, its tags, and its odometry link refined by ICP.
    void addKeyFrame(const Slam::Input &input, Slam::Result &result, InputState &s) {
        result.clear();
        {
            Slam::Result::KeyFrame &entry = result.keyFrames.emplace_back();
            entry.time = input.poseTrail[0].time;
            entry.frameNumber = input.frameNumber;
            entry.worldToCamera = input.poseTrail[0].worldToCamera;
        }
        if (input.externalPoseLocked) bundleAdjuster_->setGaugeFixed();

        // A trail that no longer reaches the previous input's newest pose has
        // started over (an odometry reset): its poses need not be in the frame
        // the map was tied to, so the key frame's pose is only a guess.
        s.trailRestarted = !p_.useLandmarks && localized_ && map_->keyFrameCount() > 0 && hasTrailFrame_ &&
                           !trailHolds(input, lastTrailFrame_);
        hasTrailFrame_ = true;
        lastTrailFrame_ = input.poseTrail[0].frameNumber;

        keyFrameCreator_->createKeyFrame(*map_, input, !localized_);
        s.kf = map_->pendingKeyFrame();
        s.prev = s.kf->previous;
        KeyFrame *kf = s.kf;
        KeyFrame *prev = s.prev;

        // Point cloud: always a copy, so no pooled frame data outlives the input.
        if (useInputPointCloud_) {
            if (!input.pointCloud.positions.empty()) {
                kf->pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
            }
        } else if (input.frameSet && frameSetHasDepth(*input.frameSet, frames_)) {
            std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthSource(*input.frameSet, frames_);
            if (depth) {
                std::shared_ptr<util::PointCloud> cloud = depth->getPointCloud();
                if (cloud) kf->pointCloud = std::make_shared<util::PointCloud>(*cloud);
            }
        }

        if (p_.aprilTagEnabled && input.frameSet) aprilTag_->detect(*input.frameSet, *map_);

        // ICP refinement of the odometry link.
        s.icpTried = p_.icpEnabled && kf->pointCloud;
        s.icpOdometryTried = s.icpTried && prev && prev->pointCloud && p_.icpRefineVio;
        if (s.icpOdometryTried) {
            s.icpOdometry = icp_->refineVioTransform(*map_, *prev, *kf);
            if (s.icpOdometry.success) {
                // The link is missing when the pose trail lacked the previous
                // key frame's frame: then only the pose is refined.
                if (OdometryLink *link = map_->findOdometryLink(prev->id, kf->id)) {
                    link->type = OdometryLink::kMeasured;
                    link->relativePose() = s.icpOdometry.transform.inverse();
                }
                kf->pose = prev->pose * s.icpOdometry.transform;
                result.icpRefined = true;
            }
        }
    }

    /// Stage "tracking": the pending key frame tracked in the map, relocalised,
    /// or closing a loop; says whether it joins the map.
    Tracking track(const Slam::Input &input, Slam::Result &result, InputState &s, bool mayReset) {
        KeyFrame &kf = *s.kf;
        const cv::Mat *frame0 = input.frameSet ? frameSetImageView(*input.frameSet, 0, frames_) : nullptr;
        const Camera &camera = *map_->cameras().begin();
        LoopClosureResult &lcr = s.lcr;
        const bool icpOdometryRefined = s.icpOdometryTried && s.icpOdometry.success;

        const bool needsLoc = needsLocalization();
        // `loopClosureEnabled` switches the descriptor loop closure (and the
        // landmark localizer in its place); proximity loop closure has its
        // own switch and runs under the same conditions otherwise.
        const bool loopContext = !input.externalPoseLocked && localized_ && !(mapLoaded_ && p_.fixedMap);
        const bool loopAllowed = loopContext && p_.loopClosureEnabled;

        if (s.trailRestarted && !needsLoc && p_.localMapTrackingEnabled && !icpOdometryRefined) {
            // No loop closure from a guessed pose (one that registration
            // against the previous key frame did not replace). The key frame
            // keeps the map only if it tracks from there; otherwise the map is
            // lost, and relocalisation starts with this key frame.
            s.trackingOk = localMapTracking(kf, false);
            if (s.trackingOk) {
                everTracked_ = true;
                trackingFailures_ = relocalizationFailures_ = 0;
                return Tracking::commit;
            }
            localized_ = false;
            if (!relocalize(kf, camera, s.icpTried, s.referenceReset, frame0, lcr)) {
                fillResult(kf, result, false);
                s.trackingOk = false;
                return Tracking::discard;
            }
            s.trackingOk = true;
            return Tracking::commit;
        }
        if (needsLoc) {
            if (p_.useLandmarks) {
                lcr.landmarkLocalized = landmarkLocalizer_->localize(*map_, reRecognitionResult_);
                noteRecognition();
            } else if (!relocalize(kf, camera, s.icpTried, s.referenceReset, frame0, lcr)) {
                fillResult(kf, result, false);
                return Tracking::discard;
            }
            return Tracking::commit;
        }
        if (loopAllowed) {
            if (p_.useLandmarks) {
                lcr.landmarkLocalized = landmarkLocalizer_->localize(*map_, reRecognitionResult_);
                noteRecognition();
                // Re-run the input on a cleared map, once: a localizer that
                // keeps asking must not recurse without bound.
                if (!lcr.landmarkLocalized && landmarkLocalizer_->shouldReset(*map_) && mayReset) {
                    return Tracking::rerunOnClearedMap;
                }
            } else {
                loopClosure(kf, camera, frame0, s.icpTried, s.referenceReset, lcr);
            }
        } else if (loopContext && !p_.useLandmarks) {
            proximityLoopClosure(kf, s.icpTried, s.referenceReset, lcr);
        }
        if (lcr.closed || lcr.icpProximityClosed || lcr.landmarkLocalized || !p_.localMapTrackingEnabled) {
            return Tracking::commit;
        }
        if (icpOdometryRefined) {
            s.trackingOk = poseOptimizer_->optimize(*map_, kf, true);
        } else {
            s.trackingOk = localMapTracking(kf, false);
            if (frame0 && debug_ && debug_->wants(DebugPublisher::kPoseOptimizerImage)) {
                debug_->image(DebugPublisher::kPoseOptimizerImage, poseOptimizer_->copyMatrix(*map_, *frame0, kf));
            }
        }
        if (s.trackingOk) {
            localized_ = true;
            everTracked_ = true;
            trackingFailures_ = relocalizationFailures_ = 0;
        } else if (mapLoaded_ && p_.fixedMap && ++trackingFailures_ >= int(p_.maxLocalizationFailures)) {
            localized_ = false;
            if (s.prev) {
                dropKeyFrame(kf.id, *s.prev);
                s.prev = nullptr;
            }
            fillResult(kf, result, false);
            return Tracking::discard;
        }
        return Tracking::commit;
    }

    /// Stage "bundle adjustment" of a committed key frame: multiway
    /// registration and global adjustment after a loop closed, local
    /// adjustment otherwise.
    void adjustBundles(const InputState &s) {
        KeyFrame &kf = *s.kf;
        if (p_.vioPriorNewestOnly && kf.hasVioPrior && kf.previous) kf.previous->hasVioPrior = false;
        if (p_.fixedMap) return;
        if (p_.multiwayRegistrationAfterLoopClosure && (s.lcr.closed || s.lcr.icpProximityClosed) && multiway_) {
            multiway_->run(*map_);
        }
        if (p_.globalBaAfterLoopClosure && s.lcr.closed) {
            bundleAdjuster_->globalBundleAdjustment(*map_);
        } else {
            bundleAdjuster_->localBundleAdjustment(*map_, -1, BundleAdjuster::WeightFunction());
        }
    }

    /// Stage "result and culling" (after the result is filled): culls map
    /// points and redundant key frames, aligns the map to the odometry, and
    /// moves the creator's reference pose.
    void cullAndAlign(const Slam::Input &input, InputState &s) {
        KeyFrame &kf = *s.kf;
        if (s.prev) {
            mapCulling_->cullMapPoints(*map_, *s.prev);
            if (p_.fixedMap || !keyFrameDecision(*s.prev)) {
                s.referenceReset = true;
                dropKeyFrame(kf.id, *s.prev);
                s.prev = nullptr;
            } else {
                mapCulling_->cullKeyFrames(*map_);
            }
        }
        if (!p_.fixedMap && !p_.useLandmarks && !p_.useAbsolutePosePrior) {
            if (mapAlignmentCounter_++ <= p_.mapAlignmentKeyFrames &&
                alignMapToVio(*map_, true, p_.mapAlignmentMinAngle)) {
                s.referenceReset = true;
            }
        }
        if (!input.externalPoseLocked) keyFrameCreator_->updateReferencePose(kf.pose, s.referenceReset);
    }

    /// Stage "mapper and debug": hands the key frame to the mapper, publishes
    /// the debug map, drops a key frame that was not committed, and fills the
    /// result's mesh and counts.
    void finishInput(const Slam::Input &input, Slam::Result &result, const InputState &s, bool committed) {
        if (committed && mapper_ && input.frameSet) mapper_->addKeyFrame(*s.kf, *input.frameSet);
        keyFrameCreator_->endFrame();
        publishDebugMap(*s.kf, committed, s.icpOdometryTried ? &s.icpOdometry : nullptr, s.lcr);
        if (!committed) map_->discardPendingKeyFrame();
        result.mesh = reconstruction_ ? reconstruction_->getMesh() : nullptr;
        result.loopClosures = loopClosures_;
        result.relocalizations = relocalizations_;
        if (mapper_) {
            mapper_->updateMap(*map_);
            mapper_->setMesh(result.mesh);
            mapper_->setCounts(loopClosures_, relocalizations_);
            mapper_->triggerCallback(false);
        }
    }

    static bool trailHolds(const Slam::Input &input, int frameNumber) {
        for (const Slam::TrailPose &entry : input.poseTrail) {
            if (entry.frameNumber == frameNumber) return true;
        }
        return false;
    }

    bool needsLocalization() const {
        if (p_.useLandmarks) return !landmarkLocalizer_->isLocalized();
        return !localized_;
    }

    bool localMapTracking(KeyFrame &kf, bool afterRelocalization) {
        if (!poseOptimizer_->optimize(*map_, kf, false)) return false;
        std::size_t count = 0;
        for (const MapPointObservation &observation : map_->keyFrameObservations(kf.id)) {
            MapPoint &point = map_->mapPoint(observation.mapPointId, true);
            if (map_->observationCount(point.id) == 1) {
                Eigen::Vector3d position;
                if (observation.pointFromDepth(kf.pose, *map_, position)) point.position = position;
            } else if (map_->hasDescriptors(point.id)) {
                ++count;
            }
        }
        return count >= (afterRelocalization ? p_.loopClosureMinVotes : p_.minTrackedMapPoints);
    }

    void noteRecognition() {
        recognizedKeyFrameId_ = reRecognitionResult_.keyFrame ? reRecognitionResult_.keyFrame->id : 0;
    }

    bool confirm(KeyFrame &kf, bool icpTried, LoopClosureResult &lcr, util::SE3 &icpPose) {
        if (icpTried && p_.icpRefineLoopClosure && recognizedKeyFrameId_ != 0) {
            lcr.icpUsed = true;
            return refineLoopClosureWithIcp(kf, lcr, icpPose);
        }
        lcr.icpUsed = false;
        return localMapTracking(kf, true);
    }

    bool relocalize(KeyFrame &kf, const Camera &camera, bool icpTried, bool &referenceReset, const cv::Mat *frame0,
                    LoopClosureResult &lcr) {
        const util::SE3 saved = kf.pose;
        const util::SE3 savedVio = kf.vioPose;
        const bool savedVioPrior = kf.hasVioPrior;
        util::SE3 icpPose;
        bool success = false;
        if (everTracked_) {
            reRecognition_->matchMapPointsOutsideLocalMap(*map_, kf, camera, false, true, reRecognitionResult_);
            noteRecognition();
            if (reRecognitionResult_.matches.empty()) {
                ++relocalizationFailures_;
            } else {
                relocalizationFailures_ = 0;
                if (frame0 && debug_ && debug_->wants(DebugPublisher::kPlaceRecognitionImage)) {
                    debug_->image(DebugPublisher::kPlaceRecognitionImage, reRecognition_->debugImage(*frame0));
                }
                // The key frame takes the recognised pose, and its new map
                // points are placed from it, before they merge and tracking
                // starts: its own pose may be far off (the reason it is
                // relocalised), too far for the pose optimisation to find its
                // way from there.
                kf.pose = reRecognitionResult_.pose;
                kf.vioPose = reRecognitionResult_.pose;
                if (matchesAgreeWithPose(kf)) {
                    placeNewMapPoints(kf);
                    // The key frame's new points take the map's positions:
                    // placed from depth at the recognised pose, they would
                    // reproject exactly where observed and the confirming
                    // tracking could neither correct nor refuse the pose.
                    takeReplacedPositions(*map_, reRecognitionResult_.matches, true);
                    deduplicator_->deduplicate(*map_, reRecognitionResult_.matches);
                    success = confirm(kf, icpTried, lcr, icpPose);
                }
            }
        }
        if (!success && (!everTracked_ || relocalizationFailures_ >= int(p_.maxLocalizationFailures))) {
            const bool localized = localizer_->localize(*map_, camera, reRecognitionResult_);
            noteRecognition();
            if (localized && matchesAgreeWithPose(kf)) {
                takeReplacedPositions(*map_, reRecognitionResult_.matches, true);
                deduplicator_->deduplicate(*map_, reRecognitionResult_.matches);
                if (frame0 && debug_ && debug_->wants(DebugPublisher::kLocalizationImage)) {
                    debug_->image(DebugPublisher::kLocalizationImage, localizer_->debugImage(*frame0));
                }
                success = confirm(kf, icpTried, lcr, icpPose);
            }
        }
        if (!success) {
            kf.pose = saved;
            kf.vioPose = savedVio;
            kf.hasVioPrior = savedVioPrior;
            return false;
        }
        referenceReset = true;
        localized_ = true;
        everTracked_ = true;
        trackingFailures_ = relocalizationFailures_ = 0;
        if (lcr.icpUsed) kf.pose = icpPose;
        ++relocalizations_;
        const KeyFrame *at = map_->findKeyFrame(recognizedKeyFrameId_, false);
        sayInfo("key frame %d (%.2f s) relocalized against %s at key frame %d", kf.id, kf.time,
                   at && at->loaded ? "the loaded map" : "the map", recognizedKeyFrameId_);
        return true;
    }

    /// Whether at least half of the recognition's matches reproject at the
    /// key frame's (recognised) pose: each old map point within the map
    /// optimiser's outlier threshold of the key point matched to it. The pose
    /// estimate can be wrong although its matches are right (a wrong
    /// stationary point of the pose finder's least squares); merging the
    /// matches and tracking from such a pose would tie the map to a wrong key
    /// frame, and tracking alone keeps enough points to pass.
    bool matchesAgreeWithPose(const KeyFrame &kf) const {
        const std::vector<cv::DMatch> &matches = reRecognitionResult_.matches;
        const double limit = double(p_.reprojectionOutlierThreshold) * double(p_.reprojectionOutlierThreshold);
        std::size_t agreeing = 0;
        for (const cv::DMatch &match : matches) {
            if (!map_->hasObservation(kf.id, match.queryIdx) || !map_->hasMapPoint(match.trainIdx, true)) continue;
            const MapPointObservation &observation = map_->observation(kf.id, match.queryIdx);
            if (observation.keyPoints.empty()) continue;
            const MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            const Camera &camera = map_->camera(keyPoint.cameraId);
            const Eigen::Vector3d point = camera.pose * (kf.pose.inverse() * map_->mapPoint(match.trainIdx, true).position);
            Eigen::Vector2f projected;
            if (!camera.model->projectToPixel(point, &projected)) continue;
            const Eigen::Vector2f residual =
                camera.model->pixelScale() * (projected - keyPoint.point) / p_.reprojectionNoiseStd;
            if (double(residual.squaredNorm()) <= limit) ++agreeing;
        }
        return !matches.empty() && 2 * agreeing >= matches.size();
    }

    /// Positions of the pending key frame's new map points from their depths
    /// and the key frame's pose (points without depth keep theirs).
    void placeNewMapPoints(const KeyFrame &kf) {
        for (const MapPointObservation &observation : map_->keyFrameObservations(kf.id)) {
            if (map_->hasMapPoint(observation.mapPointId, false)) continue;
            Eigen::Vector3d position;
            if (observation.pointFromDepth(kf.pose, *map_, position)) {
                map_->mapPoint(observation.mapPointId, true).position = position;
            }
        }
    }

    bool refineLoopClosureWithIcp(KeyFrame &kf, LoopClosureResult &lcr, util::SE3 &poseOut) {
        KeyFrame *target = map_->findKeyFrame(recognizedKeyFrameId_, false);
        if (!target) return false;
        lcr.targetId = target->id;
        lcr.icpResult = icp_->refineLoopClosureTransform(*map_, *target, kf, reRecognitionResult_.pose);
        if (!lcr.icpResult.success) return false;
        poseOut = target->pose * lcr.icpResult.transform;
        return true;
    }

    void detectLoopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried,
                           LoopClosureResult &lcr) {
        if (debug_) debug_->loopClosureStatus(DebugPublisher::kLoopClosureStarted);
        reRecognition_->matchMapPointsOutsideLocalMap(*map_, kf, camera, false, true, reRecognitionResult_);
        noteRecognition();
        if (reRecognitionResult_.matches.empty()) return;
        if (frame0 && debug_ && debug_->wants(DebugPublisher::kPlaceRecognitionImage)) {
            debug_->image(DebugPublisher::kPlaceRecognitionImage, reRecognition_->debugImage(*frame0));
        }
        if (!p_.loopClosureEnabled || recognizedKeyFrameId_ == 0) return;
        KeyFrame *target = map_->findKeyFrame(recognizedKeyFrameId_, false);
        if (!target) return;
        lcr.targetId = target->id;
        util::SE3 icpPose;
        if (icpTried && p_.icpRefineLoopClosure) {
            lcr.icpUsed = true;
            if (!refineLoopClosureWithIcp(kf, lcr, icpPose)) return;
        } else {
            lcr.icpUsed = false;
        }
        lcr.closed = loopClosureOptimizer_->optimizeLoopClosure(*map_, kf, *target, lcr.icpUsed ? &icpPose : nullptr,
                                                                reRecognitionResult_.matches, true,
                                                                int(p_.loopClosureMaxChainIdGap),
                                                                reRecognitionResult_.stats);
        if (debug_) {
            debug_->loopClosureStatus(lcr.closed ? DebugPublisher::kLoopClosureClosed
                                                 : DebugPublisher::kLoopClosureFailed);
        }
    }

    /// The uncertainty of a new loop-closure link: the key frame's odometry
    /// link when it has one, else the ICP registration's block when ICP gave
    /// the link; false (no link) otherwise.
    bool loopLinkUncertainty(const KeyFrame &kf, const ICP::Result *icp, Uncertainty &out) const {
        const OdometryLink *link = kf.previous ? map_->findOdometryLink(kf.previous->id, kf.id) : nullptr;
        if (link) {
            out = link->uncertainty();
        } else if (icp) {
            out = icp->uncertainty;
        } else {
            return false;
        }
        for (float &v : out) v *= p_.loopClosureLinkUncertaintyScale;
        return true;
    }

    void loopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried, bool &referenceReset,
                     LoopClosureResult &lcr) {
        detectLoopClosure(kf, camera, frame0, icpTried, lcr);
        if (lcr.closed) {
            noteLoopClosure(kf, lcr.targetId);
            referenceReset = true;
            const KeyFrame *target = map_->findKeyFrame(lcr.targetId, false);
            Uncertainty u;
            if (p_.loopClosureAddLink && target && loopLinkUncertainty(kf, lcr.icpUsed ? &lcr.icpResult : nullptr, u)) {
                LoopClosureLink &link = map_->addLoopClosureLink(kf.id, target->id);
                if (lcr.icpUsed) {
                    link.relativePose = lcr.icpResult.transform;
                } else {
                    link.relativePose = target->pose.inverse() * kf.pose;
                    link.relativePose.rotation.normalize();
                }
                link.uncertainty = u;
            }
        } else {
            proximityLoopClosure(kf, icpTried, referenceReset, lcr);
        }
    }

    void noteLoopClosure(const KeyFrame &kf, int targetId) {
        ++loopClosures_;
        sayInfo("loop closed: key frame %d (%.2f s) to key frame %d", kf.id, kf.time, targetId);
    }

    /// Loop closure by ICP proximity, when no descriptor loop closure closed.
    void proximityLoopClosure(KeyFrame &kf, bool icpTried, bool &referenceReset, LoopClosureResult &lcr) {
        if (!icpTried || !p_.icpProximityLoopClosure) {
            lcr.icpProximityTried = false;
            return;
        }
        lcr.icpProximityTried = true;
        icpLoopClosure(kf, lcr);
        const KeyFrame *target = map_->findKeyFrame(lcr.icpProximityTargetId, false);
        Uncertainty u;
        if (lcr.icpProximityClosed) {
            noteLoopClosure(kf, lcr.icpProximityTargetId);
            referenceReset = true;
            if (p_.loopClosureAddLink && target && loopLinkUncertainty(kf, &lcr.icpProximityResult, u)) {
                LoopClosureLink &link = map_->addLoopClosureLink(kf.id, target->id);
                link.relativePose = lcr.icpProximityResult.transform;
                link.uncertainty = u;
            }
        }
    }

    void icpLoopClosure(KeyFrame &kf, LoopClosureResult &lcr) {
        const KeyFrame *candidate = nullptr;
        lcr.icpProximityResult = icp_->proximityDetection(*map_, candidate, kf);
        lcr.icpProximityTargetId = candidate ? candidate->id : 0;
        KeyFrame *target = candidate ? map_->findKeyFrame(candidate->id, false) : nullptr;
        if (lcr.icpProximityResult.success && target) {
            const util::SE3 pose = target->pose * lcr.icpProximityResult.transform;
            DebugPublisher::CurrentLoopClosureStats stats;
            lcr.icpProximityClosed = loopClosureOptimizer_->optimizeLoopClosure(
                *map_, kf, *target, &pose, {}, true, int(p_.loopClosureMaxChainIdGap), stats);
        }
    }

    bool keyFrameDecision(const KeyFrame &candidate) const {
        const bool mapLocalized = p_.useLandmarks ? landmarkLocalizer_->isLocalized() : localized_;
        return keepKeyFrame(*map_, candidate, mapLocalized, p_);
    }

    void dropKeyFrame(int currentId, KeyFrame &candidate) {
        const KeyFrame *p = candidate.previous;
        if (p && map_->hasOdometryLink(p->id, candidate.id) && map_->hasOdometryLink(candidate.id, currentId)) {
            mergeOdometryLinks(p->id, candidate.id, currentId, *map_);
        } else {
            map_->removeKeyFrame(candidate.id, false);
        }
    }

    void fillResult(const KeyFrame &kf, Slam::Result &result, bool trackingOk) {
        if (p_.useLandmarks) {
            result.localized = landmarkLocalizer_->isLocalized();
        } else if (p_.useAbsolutePosePrior) {
            const ExternalPoseMeasurement *m =
                map_->findExternalPoseMeasurement(kf.id, ExternalPoseMeasurement::kPrior);
            if (m) {
                const Eigen::Vector3d &position = m->data().position;
                if (alignmentState_ == 0) {
                    alignmentReference_ = position;
                    alignmentState_ = 1;
                } else if (alignmentState_ == 1 &&
                           (position - alignmentReference_).norm() > p_.absolutePriorAlignDistance) {
                    alignmentState_ = 2;
                }
            }
            result.localized = alignmentState_ == 2;
        } else {
            // A lost map (tracking failed in a fixed map, or the trail
            // restarted) is not localized until relocalisation succeeds.
            result.localized = everTracked_ && localized_;
        }

        if (p_.outputAllMapPoints) {
            for (const MapPoint &point : map_->mapPoints()) {
                Slam::Result::MapPoint &entry = result.mapPoints.emplace_back();
                entry.id = point.id;
                entry.trackId = keyFrameCreator_->trackIdForMapPoint(point.id);
                entry.position = point.position;
                entry.observations.clear();
            }
        }
        if (!trackingOk) {
            Slam::Result::KeyFrame &entry = result.keyFrames.at(0);
            entry.time = kf.time;
            entry.frameNumber = kf.frameNumber;
            entry.worldToCamera = kf.pose.inverse().matrix();
            entry.observations.clear();
            return;
        }
        if (!p_.outputAllMapPoints) {
            for (const MapPointObservation &observation : map_->keyFrameObservations(kf.id)) {
                const int id = observation.mapPointId;
                const MapPoint &point = map_->mapPoint(id, true);
                const int trackId = keyFrameCreator_->trackIdForMapPoint(id);
                if ((map_->observationCount(id) > 1 || trackId != -1) && map_->hasDescriptors(id)) {
                    Slam::Result::MapPoint &entry = result.mapPoints.emplace_back();
                    entry.id = id;
                    entry.trackId = trackId;
                    entry.position = point.position;
                    entry.observations.clear();
                }
            }
        }
        result.keyFrames.clear();
        const KeyFrame *k = &kf;
        for (int n = 0; k && n < 5; ++n, k = k->previous) {
            const std::uint64_t keyFrameIndex = result.keyFrames.size();
            Slam::Result::KeyFrame &entry = result.keyFrames.emplace_back();
            entry.time = k->time;
            entry.frameNumber = k->frameNumber;
            entry.worldToCamera = k->pose.inverse().matrix();
            entry.observations.clear();
            for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
                Slam::Result::MapPoint &point = result.mapPoints[j];
                const MapPointObservation *observation = map_->findObservation(k->id, point.id);
                // An observation without key points has no image position to report.
                if (!observation || observation->keyPoints.empty()) continue;
                Slam::Result::KeyFrame::Observation &o = entry.observations.emplace_back();
                o.mapPointIndex = j;
                const MapPointObservation::KeyPoint &keyPoint = observation->keyPoints.front();
                Eigen::Vector2d normalized;
                if (map_->camera(keyPoint.cameraId).model->unproject(keyPoint.point, &normalized)) {
                    o.x = float(normalized.x());
                    o.y = float(normalized.y());
                    point.observations.push_back({keyFrameIndex, entry.observations.size() - 1});
                }
            }
        }
    }

    std::unique_ptr<Mapper> buildMapper(MapperOutputSink &outputProcessor, const tracker::FrameSet &frameSet) {
        if (p_.meshEnabled && reconstruction_) {
            return Mapper::create(
                outputProcessor,
                [this](std::shared_ptr<const lumorix::mapping::MapperOutput> output) { reconstructionHook(output); },
                frameSet);
        }
        if (outputProcessor.takesMapperOutputs()) {
            return Mapper::create(outputProcessor, Mapper::OutputFunction(), frameSet);
        }
        return nullptr;
    }

    void reconstructionHook(const std::shared_ptr<const lumorix::mapping::MapperOutput> &output) {
        if (p_.texturizeMesh && output->map && !output->map->keyFrames.empty()) {
            reconstruction_->addImage(*std::prev(output->map->keyFrames.end())->second);
        }
        if (output->finalMap) {
            // The final output carries the mesh of the final map, the one
            // meshSavePath receives: built here before the output is delivered
            // (the mapper reads the mesh it is given after this function).
            reconstruction_->waitUntilIdle();
            reconstruction_->addKeyFrames(output);
            reconstruction_->waitUntilIdle();
            if (mapper_) mapper_->setMesh(reconstruction_->getMesh());
            return;
        }
        if (reconstruction_->isBusy()) return;
        reconstruction_->addKeyFrames(output);
    }

    void publishDebugKeyFrame(const KeyFrame &k, const DebugPublisher::Flags &flags) {
        debug_->keyFrame(k.id, k.time, k.pose.matrix(), flags);
        if (k.previous) debug_->edge(k.id, k.previous->id, 0);
        mapSearch_->findNeighborKeyFrames(
            *map_, k,
            [&](int neighbour) {
                if (neighbour < k.id) debug_->edge(neighbour, k.id, 1);
            },
            1);
        if (k.pointCloud) debug_->pointCloud(k.id, k.pointCloud);
        for (const LoopClosureLink &link : map_->loopClosureLinks(k.id)) {
            const KeyFrame *from = map_->findKeyFrame(link.from, true);
            const KeyFrame *to = map_->findKeyFrame(link.to, true);
            if (from && to) debug_->loopClosureLink(from->pose.translation, to->pose.translation, link.weight);
        }
        for (const ExternalPoseMeasurement &m : map_->externalPoseMeasurements(k.id)) {
            if (m.kind() != ExternalPoseMeasurement::kPrior) continue;
            debug_->externalPose(m.data().position, m.data().hasOrientation, m.data().orientation,
                                 m.data().keyFrameToMeasurement, k.pose.matrix());
        }
        for (const LandmarkObservation &o : map_->keyFrameLandmarkObservations(k.id)) {
            if (map_->hasLandmark(o.landmarkId)) {
                debug_->landmarkObservation(map_->landmark(o.landmarkId).pose.matrix(), o.pose.matrix());
            }
        }
    }

    void publishIcp(void (DebugPublisher::*publish)(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                                    const Eigen::Matrix4d &, DebugPublisher::Cloud,
                                                    DebugPublisher::Cloud),
                    const ICP::Result &icp, const util::SE3 &base) {
        (debug_->*publish)(icp.success, (base * icp.initialGuess).matrix(), (base * icp.transform).matrix(),
                           base.matrix(), icp.secondCloud, icp.firstCloud);
    }

    void publishDebugMap(const KeyFrame &kf, bool committed, const ICP::Result *icpOdometry,
                         const LoopClosureResult &lcr) {
        if (!debug_) return;
        debug_->beginMap();
        localMap_.clear();
        mapSearch_->findSecondNeighborMapPoints(
            *map_, kf, [&](int id) { localMap_.insert(id); }, true, 1);
        debug_->keyFrame(-2, kf.time, kf.vioPose.matrix(), DebugPublisher::Flags().set(4));
        reRecognitionResult_.stats.closed = lcr.closed;
        debug_->reRecognition(reRecognitionResult_.stats);
        if (recognizedKeyFrameId_ != 0) {
            if (committed && map_->findKeyFrame(recognizedKeyFrameId_, false)) {
                debug_->edge(kf.id, recognizedKeyFrameId_, 2);
            }
            debug_->keyFrame(-2, kf.time, reRecognitionResult_.pose.matrix(), DebugPublisher::Flags().set());
        }
        for (const KeyFrame &k : map_->keyFrames()) {
            DebugPublisher::Flags flags;
            flags[0] = bundleAdjuster_->sliceHasKeyFrame(k.id);
            flags[1] = bundleAdjuster_->sliceHasFixedKeyFrame(k.id);
            flags[10] = bundleAdjuster_->isSliceReference(k.id);
            publishDebugKeyFrame(k, flags);
        }
        if (!committed) publishDebugKeyFrame(kf, DebugPublisher::Flags().set(2));
        for (const MapPoint &point : map_->mapPoints()) {
            DebugPublisher::Flags flags;
            flags[0] = map_->observationCount(point.id) < 2;
            flags[1] = bundleAdjuster_->sliceHasItem(point.id);
            flags[2] = bundleAdjuster_->sliceHasMapPoint(point.id);
            flags[3] = map_->hasDescriptors(point.id);
            flags[4] = map_->hasObservation(kf.id, point.id);
            flags[5] = localMap_.count(point.id) > 0;
            // Bits 6 to 8 (per-point queries of the creator, place recognition
            // and the pose optimiser) have no source: published false.
            flags[9] = poseOptimizer_->isOutlier(point.id);
            debug_->mapPoint(point.id, point.position, flags);
        }
        if (icpOdometry) {
            publishIcp(&DebugPublisher::icpOdometry, *icpOdometry, kf.pose * icpOdometry->transform.inverse());
        }
        if (lcr.icpUsed) {
            if (const KeyFrame *target = map_->findKeyFrame(lcr.targetId, false)) {
                publishIcp(&DebugPublisher::icpLoopClosure, lcr.icpResult, target->pose);
            }
        }
        if (lcr.icpProximityTargetId != 0 && lcr.icpProximityTried && lcr.icpProximityResult.firstCloud &&
            lcr.icpProximityResult.secondCloud) {
            if (const KeyFrame *target = map_->findKeyFrame(lcr.icpProximityTargetId, false)) {
                publishIcp(&DebugPublisher::icpProximity, lcr.icpProximityResult, target->pose);
            }
        }
        for (const auto &item : reRecognitionResult_.stats.items) {
            debug_->loopClosureItem(item.kind, item.from, item.to, item.value, item.count, item.flag);
        }
        for (const Landmark &landmark : map_->landmarks()) debug_->landmark(landmark.pose.matrix());
        debug_->endMap();
        reRecognitionResult_.clear();
        recognizedKeyFrameId_ = 0;
    }

    const odometry::Parameters &parameters_;
    const odometry::SlamParameters &p_;
    DebugPublisher *debug_;
    int nextMapPointId_ = 1;

    std::unique_ptr<KeyFrameCreator> keyFrameCreator_;
    std::unique_ptr<PoseOptimizer> poseOptimizer_;
    std::unique_ptr<BundleAdjuster> bundleAdjuster_;
    std::unique_ptr<Deduplicator> deduplicator_;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer_;
    std::unique_ptr<ReRecognition> reRecognition_;
    std::unique_ptr<MapCulling> mapCulling_;
    std::unique_ptr<MapSearch> mapSearch_;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction_;
    std::unique_ptr<Map> map_;
    std::unique_ptr<ICP> icp_;
    std::unique_ptr<MultiwayRegistration> multiway_;
    std::unique_ptr<Mapper> mapper_;
    std::unique_ptr<Localizer> localizer_;
    std::unique_ptr<AprilTag> aprilTag_;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer_;

    bool mapLoaded_ = false;
    bool localized_ = true;
    std::uint64_t loopClosures_ = 0;
    std::uint64_t relocalizations_ = 0;
    bool everTracked_ = false;
    int trackingFailures_ = 0;
    int relocalizationFailures_ = 0;
    /// Newest pose-trail frame of the previous input.
    bool hasTrailFrame_ = false;
    int lastTrailFrame_ = 0;

    Eigen::Vector3d alignmentReference_ = Eigen::Vector3d::Zero();
    int alignmentState_ = 0;
    std::uint64_t mapAlignmentCounter_ = 0;

    bool useInputPointCloud_ = false;
    Eigen::Matrix4d imuToOutput_ = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Identity();

    ReRecognition::Result reRecognitionResult_;
    /// The key frame the last recognition names (0: none), taken at once: the
    /// key frame may be removed before the frame ends.
    int recognizedKeyFrameId_ = 0;
    std::unordered_set<int> localMap_;
    FrameList frames_;
};

}  // namespace

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &first,
                                           MapperOutputSink &outputProcessor, DebugPublisher *debug,
                                           const Components &components) {
    return std::make_unique<SyncSlamImpl>(parameters, first, outputProcessor, debug, components);
}

}  // namespace slam
