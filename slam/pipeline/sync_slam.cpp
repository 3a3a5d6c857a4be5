/*
 * Runs the SLAM back end one input at a time. Each input becomes a pending key frame, tracking
 * decides whether that key frame is committed, discarded or run again on a cleared map, and a
 * committed one goes through bundle adjustment, the result, culling and alignment. An InputState
 * carries the key frame, its predecessor and the loop-closure and ICP outcomes from stage to
 * stage, while the localisation flag and failure counters persist between inputs. Finishing the
 * input comes last for committed and discarded key frames alike, because it releases the frame and
 * drops a pending key frame. The destructor optimises, saves and publishes the map before it
 * releases the components.
 */
#include "slam/pipeline/sync_slam_impl.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "util/logging.hpp"
#include "util/profiler.hpp"

namespace slam {

void mergeOdometryLinks(int a, int b, int c, Map &map) {
    // Both links are copied by value, because their entries are removed from the map before the
    // merged link is filled in.
    const OdometryLink first = map.odometryLinkAt(a, b);
    const OdometryLink second = map.odometryLinkAt(b, c);
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);
    OdometryLink &merged = map.odometryLink(a, c);
    merged.type = OdometryLink::kMeasured;
    // A relative pose takes coordinates of the older key frame into the newer one, so the first
    // link stands on the right: a to b, then b to c. With no rotation, steps of 1 and 2 along an
    // axis merge to 3.
    merged.relativePose() = second.relativePose() * first.relativePose();
    // The second link's covariance is in b's axes; the merged one is in a's.
    const Uncertainty secondInA =
        rotateUncertainty(second.uncertainty(), first.relativePose().rotation.conjugate().toRotationMatrix());
    // Adding the covariances treats the errors of the two links as independent, so a merged link
    // is less certain than either part.
    for (std::size_t i = 0; i < merged.uncertainty().size(); ++i) {
        merged.uncertainty()[i] = first.uncertainty()[i] + secondInA[i];
    }
}

bool keepKeyFrame(const Map &map, const KeyFrame &candidate, bool mapLocalized,
                  const odometry::SlamParameters &parameters) {
    // The reasons to keep a key frame are tested before the redundancy search, so a key frame that
    // has one of them stays however close an older one is.
    if (!map.loopClosureLinks(candidate.id).empty()) return true;
    if (!mapLocalized && !map.keyFrameLandmarkObservations(candidate.id).empty()) return true;
    constexpr int kPrior = ExternalPoseMeasurement::kPrior;
    // Only the start of a run of priors is protected. If key frames 5, 6 and 7 follow one another
    // and all have a prior, this keeps 5, while 6 and 7 go on to the redundancy test.
    if (map.findExternalPoseMeasurement(candidate.id, kPrior) &&
        !(candidate.previous && map.findExternalPoseMeasurement(candidate.previous->id, kPrior))) {
        return true;
    }
    // The angle is in degrees and is compared as a cosine, where a larger value means a smaller
    // angle. A limit of 10 degrees gives about 0.985, so a dot product of 0.99 (about 8 degrees)
    // is within it.
    const float cosLimit = float(std::cos(double(parameters.keyFrameRedundancyAngle) * M_PI / 180.0));
    const double maxDistance = parameters.keyFrameRedundancyDistance;
    // The third column is the camera's z axis in the world. Roll about that axis does not change
    // it, so two key frames that differ only in roll count as looking the same way.
    const Eigen::Vector3d direction = candidate.pose.rotationMatrix().col(2);
    for (const KeyFrame &k : map.keyFrames()) {
        // Relies on key frames being visited in ascending id: the loop ends at the candidate
        // itself, so it is compared neither with itself nor with anything newer.
        if (k.id >= candidate.id) break;
        const double c = direction.dot(k.pose.rotationMatrix().col(2));
        const double squaredDistance = (k.pose.translation - candidate.pose.translation).squaredNorm();
        // One older key frame that meets both limits is enough. The distance test is strict, so a
        // limit of 0 makes no key frame redundant.
        if (c >= cosLimit && squaredDistance < maxDistance * maxDistance) {
            return false;
        }
    }
    return true;
}

namespace {

/// Milliseconds per pipeline stage, added to the SLAM profiler while
/// profiling is on (one value per stage and input); does nothing otherwise.
class StageClock {
public:
    // Timing starts at construction, so the first lap covers everything since then. A null
    // profiler turns each lap into an early return.
    explicit StageClock(util::Profiler *profiler) : profiler_(profiler) {
        if (profiler_) last_ = std::chrono::steady_clock::now();
    }

    /// Records the time since the previous lap (or the start) under `stage`.
    void lap(const char *stage) {
        if (!profiler_) return;
        const auto now = std::chrono::steady_clock::now();
        profiler_->add(stage, std::chrono::duration<double, std::milli>(now - last_).count());
        // Restarts from the time read above rather than from a new reading, so the laps join
        // without gaps and the cost of recording falls into the next stage.
        last_ = now;
    }

private:
    util::Profiler *profiler_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

// The order of creation follows the wiring: the deduplicator comes before the loop-closure
// optimizer, the map search before ICP, re-recognition before the localizer, and the loop-closure
// optimizer before the landmark localizer. Each is dereferenced or passed on as soon as its user
// is built.
SyncSlamImpl::SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &first,
                           MapperOutputSink &outputProcessor, DebugPublisher *debug, const Components &components)
    : parameters_(parameters), p_(parameters.slam), debug_(debug), outputSink_(outputProcessor) {
    // Checked before anything is built, since the key frame creator and the mapper both
    // dereference the frame set.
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
        // Numbering goes on one past the last loaded element, which is taken to have the highest
        // id: a last map point 41 gives 42. Key frame ids follow the same rule below.
        if (map_->mapPointCount() > 0) nextMapPointId_ = std::prev(map_->mapPoints().end())->id + 1;
        if (map_->keyFrameCount() > 0) {
            keyFrameCreator_->setNextKeyFrameId(std::prev(map_->keyFrames().end())->id + 1);
        }
    }

    first.frameSet->getTrackerFrames(frames_);
    if (frames_.empty()) throw std::out_of_range("the first frame set has no tracker frames");
    imuToCamera_ = frames_[0]->getImuToCamera();

    // A session that loaded key frames starts out not localized and must first find itself in that
    // map. Without any, including when the loaded file was empty, it starts localized in its own
    // new map.
    mapLoaded_ = map_->keyFrameCount() > 0;
    localized_ = !mapLoaded_;
}

SyncSlamImpl::~SyncSlamImpl() {
    // The final optimisation is worth its time only if a saved map or the mapper will use it. A
    // debug map path alone does not ask for it.
    const bool wantsMap = !p_.mapSavePath.empty() || mapper_;
    const bool finalGlobal = p_.finalGlobalBa && wantsMap;
    const bool finalMultiway = multiway_ && p_.finalMultiwayRegistration && wantsMap;
    for (int round = 0; round < p_.finalOptimizationRounds; ++round) {
        // Within a round, registration moves the key frames first and the global bundle adjustment
        // then starts from those poses.
        if (finalMultiway) multiway_->run(*map_);
        if (finalGlobal) bundleAdjuster_->globalBundleAdjustment(*map_);
    }
    // A save that fails warns and is reported: the session's other results are kept.
    if (!p_.mapSavePath.empty()) saveMapSegment();
    if (mapper_) {
        mapper_->updateMap(*map_);
        mapper_->triggerCallback(true);
        // Blocks until the mapper has finished its final output, before the mapper and the map are
        // released below.
        mapper_->waitUntilDone();
    }
    if (!p_.debugMapPath.empty()) {
        const std::string error = writeDebugMapJson(*map_, imuToOutput_, imuToCamera_, p_.debugMapPath);
        if (!error.empty()) util::warn("the debug map was not saved to %s: %s", p_.debugMapPath.c_str(), error.c_str());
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

// Saves this session's map without losing one that an earlier segment left at the same path. Say
// two segments are saved and the second is at the path: this is segment 3, the file is copied to
// the numbered path of segment 2, and the new map then takes the path. If the copy fails, the path
// stays as it is and the new map goes to the numbered path of segment 3.
void SyncSlamImpl::saveMapSegment() {
    const std::string &path = p_.mapSavePath;
    const MapSegments before = outputSink_.mapSegments();
    const int segment = before.saved + 1;
    bool replacePath = true;
    if (before.atSavePath > 0) {
        // An earlier segment's map (the back end was reset since) stands at
        // the path: kept beside it under its number before this one replaces it.
        MapFileReport kept;
        kept.path = segmentMapPath(path, before.atSavePath);
        kept.segment = before.atSavePath;
        kept.atSavePath = false;
        const std::string error = copySavedMap(path, kept.path);
        if (!error.empty()) {
            kept.error = "the map of segment " + std::to_string(kept.segment) + " (at " + path +
                         ") was not kept at " + kept.path + ": " + error;
            util::warn("SLAM: %s", kept.error.c_str());
        }
        // Else the path goes on holding it, and this segment's map goes beside it.
        replacePath = error.empty();
        // Reported whether or not the copy worked; an empty error means the earlier map now has
        // its own file.
        outputSink_.mapFileWritten(kept);
    }
    MapFileReport saved;
    saved.path = replacePath ? path : segmentMapPath(path, segment);
    saved.segment = segment;
    saved.atSavePath = replacePath;
    // The save returns its failure as text instead of throwing, so the destructor can carry on and
    // the sink still gets a report.
    saved.error = trySaveMap(*map_, saved.path);
    outputSink_.mapFileWritten(saved);
    if (saved.error.empty() && segment > 1) {
        std::string earlier;
        for (int k = 1; k < segment; ++k) earlier += (k > 1 ? ", " : "") + segmentMapPath(path, k);
        util::warn("SLAM: the odometry's back end was reset during the session, which starts a new map each "
                   "time: the map of segment %d is saved to %s, those of the earlier segments are kept at %s",
                   segment, saved.path.c_str(), earlier.c_str());
    }
}

bool SyncSlamImpl::processOnce(const Slam::Input &input, Slam::Result &result, bool mayReset) {
    util::Profiler *profiler =
        parameters_.odometry.enableProfiling ? util::globalProfiler(util::GlobalProfiler::SLAM) : nullptr;
    if (profiler) profiler->startFrame();
    StageClock clock(profiler);
    LUMORIX_CHECK(!input.poseTrail.empty(), "x:902");

    InputState s;
    addKeyFrame(input, result, s);
    clock.lap("key frame");

    const Tracking tracking = track(input, result, s, mayReset);
    // This path skips finishInput, so the frame is ended here before the map is cleared. The
    // second pass clears the result and starts with a new InputState, and with mayReset false it
    // cannot ask for another run.
    if (tracking == Tracking::rerunOnClearedMap) {
        keyFrameCreator_->endFrame();
        map_->clear();
        return processOnce(input, result, false);
    }
    clock.lap("tracking");

    const bool committed = tracking == Tracking::commit;
    if (committed) {
        // From here on the key frame is the one the commit returns, so the pointer to the pending
        // one is replaced.
        s.kf = &map_->commitPendingKeyFrame();
        adjustBundles(s);
        clock.lap("bundle adjustment");
        // Filled after the bundle adjustment, so the result carries the adjusted pose, and before
        // the map alignment that may follow.
        fillResult(*s.kf, result, s.trackingOk);
        cullAndAlign(input, s);
        clock.lap("result and culling");
    }
    finishInput(input, result, s, committed);
    clock.lap("mapper and debug");
    return true;
}

void SyncSlamImpl::addKeyFrame(const Slam::Input &input, Slam::Result &result, InputState &s) {
    result.clear();
    {
        Slam::Result::KeyFrame &entry = result.keyFrames.emplace_back();
        // The first trail entry is the newest pose. It gives the result a usable pose even before
        // tracking has run.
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
    // Updated only after the restart test above, which needs the previous input's value. If that
    // was 120, a trail of frames 125 down to 118 continues it, while a trail of 3, 2, 1 has
    // started over.
    lastTrailFrame_ = input.poseTrail[0].frameNumber;

    keyFrameCreator_->createKeyFrame(*map_, input, !localized_);
    s.kf = map_->pendingKeyFrame();
    s.prev = s.kf->previous;
    KeyFrame *kf = s.kf;
    KeyFrame *prev = s.prev;

    // Point cloud: always a copy, so no pooled frame data outlives the input.
    if (useInputPointCloud_) {
        // There is no fallback to depth in this mode: an empty input cloud leaves the key frame
        // without one, and ICP is then not tried for it.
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
    // Refining the odometry needs a cloud on both key frames, so it is skipped for the first key
    // frame and after one that had no cloud.
    s.icpOdometryTried = s.icpTried && prev && prev->pointCloud && p_.icpRefineVio;
    if (s.icpOdometryTried) {
        s.icpOdometry = icp_->refineVioTransform(*map_, *prev, *kf);
        if (s.icpOdometry.success) {
            // The link is missing when the pose trail lacked the previous
            // key frame's frame: then only the pose is refined.
            if (OdometryLink *link = map_->findOdometryLink(prev->id, kf->id)) {
                link->type = OdometryLink::kMeasured;
                // The ICP transform takes the new key frame's coordinates into the previous one,
                // and the link stores the opposite direction, hence the inverse. With no rotation,
                // a transform of +1 along z is stored as -1.
                link->relativePose() = s.icpOdometry.transform.inverse();
            }
            kf->pose = prev->pose * s.icpOdometry.transform;
            result.icpRefined = true;
        }
    }
}

// Chooses one way to place the key frame: a restarted trail, then relocalisation, then loop
// closure, and local-map tracking if no loop was closed. The return value decides the key frame's
// fate, while s.trackingOk is the quality passed on to the result; a key frame can be committed
// with failed tracking.
SyncSlamImpl::Tracking SyncSlamImpl::track(const Slam::Input &input, Slam::Result &result, InputState &s,
                                           bool mayReset) {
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
        // While this stays false, needsLocalization() sends the following inputs to relocalisation
        // instead of tracking them from the guessed pose.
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
            // Unlike relocalisation by descriptors, a failed landmark localisation still commits
            // the key frame.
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
    // A pose set by a loop closure or by landmarks is kept as it is, without tracking against the
    // local map on top.
    if (lcr.closed || lcr.icpProximityClosed || lcr.landmarkLocalized || !p_.localMapTrackingEnabled) {
        return Tracking::commit;
    }
    if (icpOdometryRefined) {
        // After an ICP refinement the optimizer's own verdict decides; the minimum number of
        // tracked points in localMapTracking() is not required here.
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
        // Reached only on a loaded fixed map, once enough failures have built up with no tracked
        // input to zero the counter. With a limit of 3, the first two failures still commit their
        // key frames and the third gives up the location.
        localized_ = false;
        if (s.prev) {
            dropKeyFrame(kf.id, *s.prev);
            // The previous key frame has just been removed from the map, so the pointer must not
            // be used again.
            s.prev = nullptr;
        }
        fillResult(kf, result, false);
        return Tracking::discard;
    }
    // A tracking failure that does not end localisation still commits, with s.trackingOk false.
    return Tracking::commit;
}

void SyncSlamImpl::adjustBundles(const InputState &s) {
    KeyFrame &kf = *s.kf;
    // Moves the prior along to the newest key frame. This comes before the fixed-map return, so it
    // also holds when nothing is adjusted.
    if (p_.vioPriorNewestOnly && kf.hasVioPrior && kf.previous) kf.previous->hasVioPrior = false;
    if (p_.fixedMap) return;
    // Registration also follows a proximity closure, but the global adjustment below needs a
    // descriptor closure. After a proximity closure the map therefore gets registration and then
    // the local adjustment.
    if (p_.multiwayRegistrationAfterLoopClosure && (s.lcr.closed || s.lcr.icpProximityClosed) && multiway_) {
        multiway_->run(*map_);
    }
    if (p_.globalBaAfterLoopClosure && s.lcr.closed) {
        bundleAdjuster_->globalBundleAdjustment(*map_);
    } else {
        bundleAdjuster_->localBundleAdjustment(*map_, -1, BundleAdjuster::WeightFunction());
    }
}

void SyncSlamImpl::cullAndAlign(const Slam::Input &input, InputState &s) {
    KeyFrame &kf = *s.kf;
    if (s.prev) {
        // Culls the previous key frame's points while it is still in the map; the decision below
        // may remove it.
        mapCulling_->cullMapPoints(*map_, *s.prev);
        // A key frame is judged one input late, when its successor is committed and can take over
        // its odometry link. On a fixed map the previous key frame is dropped without asking.
        if (p_.fixedMap || !keyFrameDecision(*s.prev)) {
            s.referenceReset = true;
            dropKeyFrame(kf.id, *s.prev);
            s.prev = nullptr;
        } else {
            mapCulling_->cullKeyFrames(*map_);
        }
    }
    if (!p_.fixedMap && !p_.useLandmarks && !p_.useAbsolutePosePrior) {
        // The counter is compared before it is raised, so a setting of 10 allows attempts at
        // counts 0 to 10, eleven in all. Once it is past the limit the alignment is no longer
        // called.
        if (mapAlignmentCounter_++ <= p_.mapAlignmentKeyFrames &&
            alignMapToVio(*map_, true, p_.mapAlignmentMinAngle)) {
            s.referenceReset = true;
        }
    }
    // The reset flag gathers what happened in tracking, culling and alignment, so this has to come
    // after all of them.
    if (!input.externalPoseLocked) keyFrameCreator_->updateReferencePose(kf.pose, s.referenceReset);
}

void SyncSlamImpl::finishInput(const Slam::Input &input, Slam::Result &result, const InputState &s, bool committed) {
    if (committed && mapper_ && input.frameSet) mapper_->addKeyFrame(*s.kf, *input.frameSet);
    keyFrameCreator_->endFrame();
    // Must run before a discarded key frame is removed on the next line, because it reads that key
    // frame.
    publishDebugMap(*s.kf, committed, s.icpOdometryTried ? &s.icpOdometry : nullptr, s.lcr);
    if (!committed) map_->discardPendingKeyFrame();
    result.mesh = reconstruction_ ? reconstruction_->getMesh() : nullptr;
    result.loopClosures = loopClosures_;
    result.relocalizations = relocalizations_;
    if (mapper_) {
        // The mapper is updated after a discard too, so its output still follows the map and the
        // counts when no key frame was added.
        mapper_->updateMap(*map_);
        mapper_->setMesh(result.mesh);
        mapper_->setCounts(loopClosures_, relocalizations_);
        mapper_->triggerCallback(false);
    }
}

bool SyncSlamImpl::trailHolds(const Slam::Input &input, int frameNumber) {
    for (const Slam::TrailPose &entry : input.poseTrail) {
        if (entry.frameNumber == frameNumber) return true;
    }
    return false;
}

// Landmark mode keeps its state in the landmark localizer; otherwise the localized_ flag decides.
bool SyncSlamImpl::needsLocalization() const {
    if (p_.useLandmarks) return !landmarkLocalizer_->isLocalized();
    return !localized_;
}

// Optimises the pose, then accepts it only if enough established map points support it. A failed
// optimisation returns before any point is touched.
bool SyncSlamImpl::localMapTracking(KeyFrame &kf, bool afterRelocalization) {
    if (!poseOptimizer_->optimize(*map_, kf, false)) return false;
    std::size_t count = 0;
    for (const MapPointObservation &observation : map_->keyFrameObservations(kf.id)) {
        MapPoint &point = map_->mapPoint(observation.mapPointId, true);
        if (map_->observationCount(point.id) == 1) {
            Eigen::Vector3d position;
            // A point seen by one key frame alone depends on that key frame's pose, so it is
            // placed again from its depth now that the pose has changed. Without a usable depth it
            // keeps its position. Either way it does not count as support.
            if (observation.pointFromDepth(kf.pose, *map_, position)) point.position = position;
        } else if (map_->hasDescriptors(point.id)) {
            ++count;
        }
    }
    // The limit is inclusive: with a minimum of 20, 20 shared points with descriptors pass and 19
    // fail. After a relocalisation the loop-closure vote minimum applies instead.
    return count >= (afterRelocalization ? p_.loopClosureMinVotes : p_.minTrackedMapPoints);
}

bool SyncSlamImpl::keyFrameDecision(const KeyFrame &candidate) const {
    const bool mapLocalized = p_.useLandmarks ? landmarkLocalizer_->isLocalized() : localized_;
    return keepKeyFrame(*map_, candidate, mapLocalized, p_);
}

void SyncSlamImpl::dropKeyFrame(int currentId, KeyFrame &candidate) {
    const KeyFrame *p = candidate.previous;
    // With key frames 4, 5 and 6, dropping 5 turns the links 4 to 5 and 5 to 6 into one link 4 to
    // 6, so the odometry chain stays whole. If there is no predecessor or either link is missing,
    // nothing can be joined and the key frame is simply removed.
    if (p && map_->hasOdometryLink(p->id, candidate.id) && map_->hasOdometryLink(candidate.id, currentId)) {
        mergeOdometryLinks(p->id, candidate.id, currentId, *map_);
    } else {
        map_->removeKeyFrame(candidate.id, false);
    }
}

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &first,
                                           MapperOutputSink &outputProcessor, DebugPublisher *debug,
                                           const Components &components) {
    return std::make_unique<SyncSlamImpl>(parameters, first, outputProcessor, debug, components);
}

}  // namespace slam
