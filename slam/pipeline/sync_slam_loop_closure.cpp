/*
 * Uses place recognition to bring a lost key frame back into the map (relocalize) or to close a
 * loop from a tracked one (loopClosure). Both fill reRecognitionResult_ and call noteRecognition
 * straight after, so later steps find the recognised key frame by id. relocalize checks the
 * candidate pose by reprojection, merges the matches, then confirms by ICP or tracking and puts
 * the old poses back on failure. loopClosure passes the matches to loopClosureOptimizer_ and turns
 * to ICP proximity when that closes nothing. Outcomes travel in LoopClosureResult and
 * referenceReset, which the caller and the debug output read.
 */
#include "slam/pipeline/sync_slam_impl.hpp"

#include <cstdarg>
#include <cstdio>

#include "util/logging.hpp"

namespace slam {

namespace {

/// Prints "Lumorix INFO: <message>" on standard error, in one write: events a
/// user wants to hear of (a loop closed, a map relocalised against).
void sayInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void sayInfo(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // The size limit cuts a long message to 255 characters plus the terminator; the rest is
    // dropped without an error.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "Lumorix INFO: %s\n", text);
}

}  // namespace

void SyncSlamImpl::noteRecognition() {
    recognizedKeyFrameId_ = reRecognitionResult_.keyFrame ? reRecognitionResult_.keyFrame->id : 0;
}

// Last test of a recognised pose. ICP needs a target key frame, hence the check for a nonzero id;
// otherwise the key frame must track against the local map. icpUsed is written on both branches
// because relocalize may come here twice and reads it afterwards to choose the final pose. icpPose
// is filled only when ICP succeeds.
bool SyncSlamImpl::confirm(KeyFrame &kf, bool icpTried, LoopClosureResult &lcr, util::SE3 &icpPose) {
    if (icpTried && p_.icpRefineLoopClosure && recognizedKeyFrameId_ != 0) {
        lcr.icpUsed = true;
        return refineLoopClosureWithIcp(kf, lcr, icpPose);
    }
    lcr.icpUsed = false;
    return localMapTracking(kf, true);
}

bool SyncSlamImpl::relocalize(KeyFrame &kf, const Camera &camera, bool icpTried, bool &referenceReset,
                              const cv::Mat *frame0, LoopClosureResult &lcr) {
    // These four describe the key frame's pose and its prior together. The attempts below
    // overwrite them before success is known, so a failure has to restore them as a set.
    const util::SE3 saved = kf.pose;
    const util::SE3 savedVio = kf.vioPose;
    const Eigen::Matrix<float, 6, 6> savedVioCovariance = kf.vioPoseCovariance;
    const bool savedVioPrior = kf.hasVioPrior;
    util::SE3 icpPose;
    bool success = false;
    if (everTracked_) {
        reRecognition_->matchMapPointsOutsideLocalMap(*map_, kf, camera, false, true, reRecognitionResult_);
        noteRecognition();
        // The counter tracks recognitions that found no match at all. One with matches sets it
        // back to zero, even if its pose is refused afterwards.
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
            // The prior now holds the recognised pose, which the odometry's
            // covariance does not describe: the configured deviations weigh it.
            kf.vioPoseCovariance.setZero();
            // This check comes before the points are placed and merged, since merging changes the
            // map and the restore at the end of this method only brings back the key frame's own
            // fields.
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
    // The localizer runs when nothing was tracked yet, or after enough empty recognitions in a
    // row. With a limit of 3, the first two empty ones return false and the third tries the
    // localizer within the same call. Further empty ones keep trying it, as the counter stays at
    // or above the limit.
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
    // Covers both attempts: a recognised pose that was not confirmed must not stay behind as the
    // key frame's pose or as its odometry prior.
    if (!success) {
        kf.pose = saved;
        kf.vioPose = savedVio;
        kf.vioPoseCovariance = savedVioCovariance;
        kf.hasVioPrior = savedVioPrior;
        return false;
    }
    referenceReset = true;
    localized_ = true;
    everTracked_ = true;
    trackingFailures_ = relocalizationFailures_ = 0;
    // ICP hands back its pose without touching the key frame, so it is stored here. With tracking
    // as the confirmation, the key frame's pose is left as that step set it.
    if (lcr.icpUsed) kf.pose = icpPose;
    ++relocalizations_;
    // The lookup can come back empty; the message then says "the map" and still gives the id.
    const KeyFrame *at = map_->findKeyFrame(recognizedKeyFrameId_, false);
    sayInfo("key frame %d (%.2f s) relocalized against %s at key frame %d", kf.id, kf.time,
               at && at->loaded ? "the loaded map" : "the map", recognizedKeyFrameId_);
    return true;
}

bool SyncSlamImpl::matchesAgreeWithPose(const KeyFrame &kf) const {
    const std::vector<cv::DMatch> &matches = reRecognitionResult_.matches;
    // The threshold is squared once so that squared residuals can be compared without a root. With
    // a threshold of 3 the limit is 9: a scaled residual of (2, 2) gives 8 and agrees, (3, 1)
    // gives 10 and does not.
    const double limit = double(p_.reprojectionOutlierThreshold) * double(p_.reprojectionOutlierThreshold);
    std::size_t agreeing = 0;
    for (const cv::DMatch &match : matches) {
        // queryIdx is the key frame's own map point id and trainIdx the old map point's. A match
        // skipped here or further down still counts in matches.size(), so it weighs against the
        // pose.
        if (!map_->hasObservation(kf.id, match.queryIdx) || !map_->hasMapPoint(match.trainIdx, true)) continue;
        const MapPointObservation &observation = map_->observation(kf.id, match.queryIdx);
        if (observation.keyPoints.empty()) continue;
        const MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
        const Camera &camera = map_->camera(keyPoint.cameraId);
        // The old point goes from the world to the key frame by the inverse pose, then into the
        // camera by the camera's own pose. It is the old point's position that is tested, not the
        // new one's, which may have been placed from this same pose.
        const Eigen::Vector3d point = camera.pose * (kf.pose.inverse() * map_->mapPoint(match.trainIdx, true).position);
        Eigen::Vector2f projected;
        if (!camera.model->projectToPixel(point, &projected)) continue;
        const Eigen::Vector2f residual =
            camera.model->pixelScale() * (projected - keyPoint.point) / p_.reprojectionNoiseStd;
        if (double(residual.squaredNorm()) <= limit) ++agreeing;
    }
    // Doubling avoids the rounding of an integer half: of 5 matches, 2 agreeing give 4 and fail, 3
    // give 6 and pass. Without matches the pose is refused, where the comparison alone would
    // accept 0 against 0.
    return !matches.empty() && 2 * agreeing >= matches.size();
}

void SyncSlamImpl::placeNewMapPoints(const KeyFrame &kf) {
    for (const MapPointObservation &observation : map_->keyFrameObservations(kf.id)) {
        // Points found by this lookup are in the map already and keep their positions; moving them
        // would shift what other key frames observe.
        if (map_->hasMapPoint(observation.mapPointId, false)) continue;
        Eigen::Vector3d position;
        if (observation.pointFromDepth(kf.pose, *map_, position)) {
            map_->mapPoint(observation.mapPointId, true).position = position;
        }
    }
}

bool SyncSlamImpl::refineLoopClosureWithIcp(KeyFrame &kf, LoopClosureResult &lcr, util::SE3 &poseOut) {
    KeyFrame *target = map_->findKeyFrame(recognizedKeyFrameId_, false);
    if (!target) return false;
    // The target is recorded before ICP runs, so a failed registration can still be shown against
    // it in the debug map.
    lcr.targetId = target->id;
    lcr.icpResult = icp_->refineLoopClosureTransform(*map_, *target, kf, reRecognitionResult_.pose);
    if (!lcr.icpResult.success) return false;
    // The registration gives the key frame's pose relative to the target, so the target's pose in
    // front turns it into a world pose. poseOut stays untouched on failure.
    poseOut = target->pose * lcr.icpResult.transform;
    return true;
}

void SyncSlamImpl::detectLoopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried,
                                     LoopClosureResult &lcr) {
    if (debug_) debug_->loopClosureStatus(DebugPublisher::kLoopClosureStarted);
    reRecognition_->matchMapPointsOutsideLocalMap(*map_, kf, camera, false, true, reRecognitionResult_);
    noteRecognition();
    if (reRecognitionResult_.matches.empty()) return;
    if (frame0 && debug_ && debug_->wants(DebugPublisher::kPlaceRecognitionImage)) {
        debug_->image(DebugPublisher::kPlaceRecognitionImage, reRecognition_->debugImage(*frame0));
    }
    // Recognition and its debug image come before this test, so they run even when loop closure is
    // switched off.
    if (!p_.loopClosureEnabled || recognizedKeyFrameId_ == 0) return;
    KeyFrame *target = map_->findKeyFrame(recognizedKeyFrameId_, false);
    if (!target) return;
    lcr.targetId = target->id;
    util::SE3 icpPose;
    if (icpTried && p_.icpRefineLoopClosure) {
        lcr.icpUsed = true;
        // A failed ICP ends the attempt with closed still false, rather than falling back on the
        // recognised matches alone. loopClosure then tries proximity.
        if (!refineLoopClosureWithIcp(kf, lcr, icpPose)) return;
    } else {
        lcr.icpUsed = false;
    }
    // The ICP pose is passed only when ICP supplied one; a null pointer leaves the optimiser with
    // the matches.
    lcr.closed = loopClosureOptimizer_->optimizeLoopClosure(*map_, kf, *target, lcr.icpUsed ? &icpPose : nullptr,
                                                            reRecognitionResult_.matches, true,
                                                            int(p_.loopClosureMaxChainIdGap),
                                                            reRecognitionResult_.stats);
    if (debug_) {
        debug_->loopClosureStatus(lcr.closed ? DebugPublisher::kLoopClosureClosed
                                             : DebugPublisher::kLoopClosureFailed);
    }
}

// On false, out is left unset, so callers must test the return value before they use it.
bool SyncSlamImpl::loopLinkUncertainty(const KeyFrame &kf, const ICP::Result *icp, Uncertainty &out) const {
    const OdometryLink *link = kf.previous ? map_->findOdometryLink(kf.previous->id, kf.id) : nullptr;
    if (link) {
        // The link's covariance is in the previous key frame's axes; the loop
        // link's residual is in this key frame's.
        out = rotateUncertainty(link->uncertainty(), link->relativePose().rotation.toRotationMatrix());
    } else if (icp) {
        out = icp->uncertainty;
    } else {
        return false;
    }
    // The scale applies to either source, so one parameter weakens or strengthens loop links
    // relative to the odometry they are derived from.
    for (float &v : out) v *= p_.loopClosureLinkUncertaintyScale;
    return true;
}

void SyncSlamImpl::loopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried,
                               bool &referenceReset, LoopClosureResult &lcr) {
    detectLoopClosure(kf, camera, frame0, icpTried, lcr);
    if (lcr.closed) {
        noteLoopClosure(kf, lcr.targetId);
        referenceReset = true;
        // The target is looked up afresh by id, because detectLoopClosure passes back no pointer.
        // Without a target or an uncertainty the loop still counts as closed, but no link is
        // added.
        const KeyFrame *target = map_->findKeyFrame(lcr.targetId, false);
        Uncertainty u;
        if (p_.loopClosureAddLink && target && loopLinkUncertainty(kf, lcr.icpUsed ? &lcr.icpResult : nullptr, u)) {
            LoopClosureLink &link = map_->addLoopClosureLink(kf.id, target->id);
            if (lcr.icpUsed) {
                link.relativePose = lcr.icpResult.transform;
            } else {
                // Without ICP the link is read from the two poses as the optimisation left them.
                // For equal orientations, a target at x = 2 and a key frame at x = 5 give a
                // relative x of 3. Normalising removes the rounding that the quaternion product
                // gathers.
                link.relativePose = target->pose.inverse() * kf.pose;
                link.relativePose.rotation.normalize();
            }
            link.uncertainty = u;
        }
    } else {
        proximityLoopClosure(kf, icpTried, referenceReset, lcr);
    }
}

// Shared by the descriptor and the proximity path, so loopClosures_ counts both kinds.
void SyncSlamImpl::noteLoopClosure(const KeyFrame &kf, int targetId) {
    ++loopClosures_;
    sayInfo("loop closed: key frame %d (%.2f s) to key frame %d", kf.id, kf.time, targetId);
}

void SyncSlamImpl::proximityLoopClosure(KeyFrame &kf, bool icpTried, bool &referenceReset, LoopClosureResult &lcr) {
    if (!icpTried || !p_.icpProximityLoopClosure) {
        lcr.icpProximityTried = false;
        return;
    }
    lcr.icpProximityTried = true;
    icpLoopClosure(kf, lcr);
    const KeyFrame *target = map_->findKeyFrame(lcr.icpProximityTargetId, false);
    Uncertainty u;
    // A registration that succeeded is not enough: the flag is set by the optimiser's verdict, and
    // the count, the reference reset and the link all depend on it.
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

void SyncSlamImpl::icpLoopClosure(KeyFrame &kf, LoopClosureResult &lcr) {
    const KeyFrame *candidate = nullptr;
    lcr.icpProximityResult = icp_->proximityDetection(*map_, candidate, kf);
    lcr.icpProximityTargetId = candidate ? candidate->id : 0;
    // Proximity detection yields a const candidate, while the optimiser needs a key frame it may
    // change, so the same one is fetched again by id. Its id is stored even when the registration
    // failed, for the debug map.
    KeyFrame *target = candidate ? map_->findKeyFrame(candidate->id, false) : nullptr;
    if (lcr.icpProximityResult.success && target) {
        const util::SE3 pose = target->pose * lcr.icpProximityResult.transform;
        // Separate statistics keep this attempt from overwriting those of the descriptor
        // recognition, which are published later from reRecognitionResult_. The match list is
        // empty because this path knows no point pairs: the ICP pose is what ties the two key
        // frames together.
        DebugPublisher::CurrentLoopClosureStats stats;
        lcr.icpProximityClosed = loopClosureOptimizer_->optimizeLoopClosure(
            *map_, kf, *target, &pose, {}, true, int(p_.loopClosureMaxChainIdGap), stats);
    }
}

}  // namespace slam
