/*
 * Turns the state of the map after an input into what others read: the caller's result, the
 * mapper's outputs with the mesh, and the debug sink's picture of the map. fillResult lists map
 * points first and key frames second, because the observations of each refer to the other by
 * index. Mapper outputs come back through reconstructionHook, which feeds the reconstruction and,
 * for the final output, hands the finished mesh to the mapper. publishDebugMap sends everything
 * between beginMap and endMap and then clears the recognition state, so it has to run after the
 * stages that read it.
 */
#include "slam/pipeline/sync_slam_impl.hpp"

#include "util/logging.hpp"

namespace slam {

void SyncSlamImpl::fillResult(const KeyFrame &kf, Slam::Result &result, bool trackingOk) {
    // Landmarks take precedence over the absolute prior, and the prior over tracking: the first
    // one configured alone decides whether the result counts as localized.
    if (p_.useLandmarks) {
        result.localized = landmarkLocalizer_->isLocalized();
    } else if (p_.useAbsolutePosePrior) {
        const ExternalPoseMeasurement *m =
            map_->findExternalPoseMeasurement(kf.id, ExternalPoseMeasurement::kPrior);
        if (m) {
            const Eigen::Vector3d &position = m->data().position;
            // The first prior becomes the reference, and the state moves on once a later prior
            // lies farther from it than the align distance. With a distance of 10, priors at x =
            // 0, 6 and 10 leave the state at 1, and one at 10.5 makes it 2. Key frames without a
            // prior change nothing.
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

    // This comes before the tracking test, so the full map is reported for a lost key frame too.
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
        // at(0) throws on an empty list, so the caller must pass a result that already holds a key
        // frame entry. That entry gets the pose but no observations, and no predecessors are
        // added.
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
            // A point seen by a single key frame is reported only while it has a track: one
            // observation with track id -1 is left out, one with track id 7 goes in. Points
            // without descriptors are left out in both cases.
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
    // Newest first: the key frame itself and up to four predecessors. A chain of three gives three
    // entries.
    for (int n = 0; k && n < 5; ++n, k = k->previous) {
        const std::uint64_t keyFrameIndex = result.keyFrames.size();
        Slam::Result::KeyFrame &entry = result.keyFrames.emplace_back();
        entry.time = k->time;
        entry.frameNumber = k->frameNumber;
        entry.worldToCamera = k->pose.inverse().matrix();
        entry.observations.clear();
        // Walks the reported points rather than the key frame's observations, so that j can serve
        // as the index of the point in the result. The point list must therefore be complete and
        // keep its order from here on.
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
                // The back reference names the key frame's place in the result and the observation
                // just appended to it: the third observation of the second key frame is stored as
                // {1, 2}.
                point.observations.push_back({keyFrameIndex, entry.observations.size() - 1});
            }
        }
    }
}

std::unique_ptr<Mapper> SyncSlamImpl::buildMapper(MapperOutputSink &outputProcessor,
                                                  const tracker::FrameSet &frameSet) {
    // The callback captures this and uses reconstruction_, so the mapper must not outlive either.
    // mapper_ is declared after reconstruction_, and members are destroyed in reverse order, so a
    // mapper held there goes first.
    if (p_.meshEnabled && reconstruction_) {
        return Mapper::create(
            outputProcessor,
            [this](std::shared_ptr<const MapperOutput> output) { reconstructionHook(*output); },
            frameSet);
    }
    // Without a mesh, a mapper is worth running only if the sink takes its outputs. The null
    // pointer returned otherwise means that users of mapper_ have to test it.
    if (outputProcessor.takesMapperOutputs()) {
        return Mapper::create(outputProcessor, Mapper::OutputFunction(), frameSet);
    }
    return nullptr;
}

namespace {

/// What the reconstruction reads of a mapper key frame: poses and clouds
/// shared, the colour image only when `withImage` (it may be dropped on the
/// delivery thread meanwhile).
reconstruction::KeyFrameInput reconstructionInput(const MapperKeyFrame &keyFrame, bool withImage) {
    reconstruction::KeyFrameInput input;
    input.id = keyFrame.id;
    input.pointCloud = keyFrame.pointCloud;
    // The frame set and its primary frame are read without a test and must be present; the colour
    // frame is optional.
    const MapperFrameSet &frames = *keyFrame.frameSet;
    input.primaryPose = frames.primaryFrame->cameraPose;
    if (frames.rgbFrame) {
        input.colorCamera = frames.rgbFrame->cameraPose.camera;
        if (withImage) {
            // The lock is held just for reading the image, the one part that another thread may
            // drop; the poses and the cloud are read without it.
            std::lock_guard<std::mutex> lock(mapperFrameMutex());
            input.colorImage = frames.rgbFrame->image;
        }
    }
    return input;
}

reconstruction::KeyFrameBatch reconstructionBatch(const MapperOutput &output) {
    reconstruction::KeyFrameBatch batch;
    batch.keyFrames.reserve(output.keyFrames.size());
    for (const MapperKeyFrame &keyFrame : output.keyFrames) {
        // Images stay out of the batch: the hook passes them one at a time through addImage, and
        // only when texturing is on.
        batch.keyFrames.push_back(reconstructionInput(keyFrame, false));
    }
    return batch;
}

}  // namespace

void SyncSlamImpl::reconstructionHook(const MapperOutput &output) {
    // The image is added before the busy test below, so a key frame's texture is kept even when
    // its geometry batch is skipped.
    if (p_.texturizeMesh && !output.keyFrames.empty()) {
        reconstruction_->addImage(reconstructionInput(output.keyFrames.back(), true));
    }
    if (output.finalMap) {
        // The final output carries the mesh of the final map, the one
        // meshSavePath receives: built here before the output is delivered
        // (the mapper reads the mesh it is given after this function).
        reconstruction_->waitUntilIdle();
        reconstruction_->addKeyFrames(reconstructionBatch(output));
        reconstruction_->waitUntilIdle();
        if (mapper_) mapper_->setMesh(reconstruction_->getMesh());
        return;
    }
    // An output that arrives while the reconstruction is working is passed over, which keeps the
    // mapper from waiting on it. The final output does not take this exit.
    if (reconstruction_->isBusy()) return;
    reconstruction_->addKeyFrames(reconstructionBatch(output));
}

// Needs a sink: debug_ is used without a test, which publishDebugMap makes beforehand. The last
// argument of edge gives its kind: 0 for the predecessor, 1 for a neighbour, and 2, used in
// publishDebugMap, for a recognised key frame.
void SyncSlamImpl::publishDebugKeyFrame(const KeyFrame &k, const DebugPublisher::Flags &flags) {
    debug_->keyFrame(k.id, k.time, k.pose.matrix(), flags);
    if (k.previous) debug_->edge(k.id, k.previous->id, 0);
    mapSearch_->findNeighborKeyFrames(
        *map_, k,
        [&](int neighbour) {
            // Keeps a pair of neighbours from being drawn twice: for 4 and 7, the edge is
            // published while visiting 7 and passed over while visiting 4.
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

// The three ICP publishers share one signature, so the caller picks one by member pointer. base is
// the world pose of the key frame registered against; multiplied by the initial guess and by the
// result, it gives the other key frame's pose before and after ICP.
void SyncSlamImpl::publishIcp(void (DebugPublisher::*publish)(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                                              const Eigen::Matrix4d &, DebugPublisher::Cloud,
                                                              DebugPublisher::Cloud),
                              const ICP::Result &icp, const util::SE3 &base) {
    (debug_->*publish)(icp.success, (base * icp.initialGuess).matrix(), (base * icp.transform).matrix(),
                       base.matrix(), icp.secondCloud, icp.firstCloud);
}

void SyncSlamImpl::publishDebugMap(const KeyFrame &kf, bool committed, const ICP::Result *icpOdometry,
                                   const LoopClosureResult &lcr) {
    if (!debug_) return;
    debug_->beginMap();
    // Collected afresh for this key frame, then read in the map point loop below to flag the
    // points of its local map.
    localMap_.clear();
    mapSearch_->findSecondNeighborMapPoints(
        *map_, kf, [&](int id) { localMap_.insert(id); }, true, 1);
    // The id -2 marks a pose that is no key frame of the map. The odometry pose here and the
    // recognised pose below share it and differ in their flags.
    debug_->keyFrame(-2, kf.time, kf.vioPose.matrix(), DebugPublisher::Flags().set(4));
    // Recognition filled the statistics before the outcome was known, so it is added now. It
    // covers the descriptor path; a loop closed by proximity does not show in it.
    reRecognitionResult_.stats.closed = lcr.closed;
    debug_->reRecognition(reRecognitionResult_.stats);
    if (recognizedKeyFrameId_ != 0) {
        // The recognised key frame may have been culled since, and an uncommitted key frame is not
        // in the map, so the edge needs both ends checked. The recognised pose is published
        // regardless.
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
    // A key frame that was not committed is missing from the loop above, so it is sent separately,
    // marked by flag 2.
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
        // The base is worked back from the current pose, so that base times the transform gives
        // that pose again: a key frame at x = 5 with a transform of x = 3 has its base at x = 2.
        publishIcp(&DebugPublisher::icpOdometry, *icpOdometry, kf.pose * icpOdometry->transform.inverse());
    }
    // Tests icpUsed and not closed, so a registration that failed or was refused is shown as well.
    if (lcr.icpUsed) {
        if (const KeyFrame *target = map_->findKeyFrame(lcr.targetId, false)) {
            publishIcp(&DebugPublisher::icpLoopClosure, lcr.icpResult, target->pose);
        }
    }
    // A target id alone does not prove that a registration ran, so both clouds must be there
    // before they are published.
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
    // Without this, a later input that runs no recognition would publish this one's pose, edge and
    // statistics again.
    reRecognitionResult_.clear();
    recognizedKeyFrameId_ = 0;
}

}  // namespace slam
