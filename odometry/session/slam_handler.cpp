/*
 * Runs SLAM beside the visual-inertial filter and feeds its findings back. Selected frames become
 * candidates, wait out a configured delay, receive the filter's pose trail, lidar cloud and an
 * optional external or GNSS prior, and are then submitted; the futures queue up until process()
 * takes them back in order. An applied result updates the transforms between the odometry and map
 * worlds, the published map points and, if configured, the filter itself. The free functions
 * supply the covariance, alignment and lidar buffering steps. Without SLAM the handler just does
 * the depth and lidar cloud work.
 */
#include "odometry/session/slam_handler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <future>
#include <utility>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/gnss_state.hpp"
#include "odometry/session/output_sink.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/session.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/slam_result_fusion.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/transform.hpp"

namespace odometry {

// ---- free operations -----------------------------------------------------------

/// Samples the lidar buffer keeps.
constexpr std::size_t kLidarBufferSize = 15;

namespace {

/// The filter's state indices of trail pose i: its position (3), then its
/// orientation quaternion (4).
using PoseIndices = std::array<int, 7>;
// Fixes the order that the 7x7 blocks below rely on: entries 0 to 2 are position, 3 to 6 the
// quaternion. Callers also pass i = -1 for the current pose.
PoseIndices trailPoseIndices(const EkfStateLayout &layout, int i) {
    PoseIndices index;
    for (int k = 0; k < 3; ++k) index[std::size_t(k)] = layout.trailPositionIndex(i) + k;
    for (int k = 0; k < 4; ++k) index[std::size_t(3 + k)] = layout.trailOrientationIndex(i) + k;
    return index;
}

/// The block of `sigma` between two poses' indices.
Eigen::Matrix<double, 7, 7> poseBlock(const Eigen::MatrixXd &sigma, const PoseIndices &rows, const PoseIndices &cols) {
    Eigen::Matrix<double, 7, 7> block;
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 7; ++c) block(r, c) = sigma(rows[std::size_t(r)], cols[std::size_t(c)]);
    }
    return block;
}

}  // namespace

// Computes what stays uncertain about pose j once pose i is known, as the Schur complement of the
// joint covariance. With scalars saa = 4, sab = 2 and sbb = 3 the rest is 3 - 2 * 2 / 4 = 2. The
// left three columns hold a rotation term, the right three the position covariance.
Eigen::Matrix<double, 3, 6> relativePoseUncertainty(const EKF &ekf, int i, int j) {
    const Eigen::MatrixXd &sigma = ekf.covariance();
    const PoseIndices a = trailPoseIndices(ekf.stateLayout(), i), b = trailPoseIndices(ekf.stateLayout(), j);
    const Eigen::Matrix<double, 7, 7> saa = poseBlock(sigma, a, a), sab = poseBlock(sigma, a, b),
                                      sbb = poseBlock(sigma, b, b);
    // Pose j conditioned on pose i. A symmetric solve; LDLT copes with the
    // semi-definite blocks a quaternion's unit-norm direction leaves.
    const Eigen::Matrix<double, 7, 7> conditioned = sbb - sab.transpose() * saa.ldlt().solve(sab);
    // Collapses the 4x4 quaternion block into one number, its Frobenius norm, which is then used
    // equally for the three axes. A block diag(0.01, 0.01, 0.01, 0) gives about 0.0173. It is in
    // quaternion units, not radians.
    const double s = conditioned.bottomRightCorner<4, 4>().norm();
    Eigen::Matrix<double, 3, 6> out;
    out.leftCols<3>() = s * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = conditioned.topLeftCorner<3, 3>();
    return out;
}

// Linearises how a small change of the filter's position and quaternion (7 values) shows up as a
// camera pose error (6 values: position first, then rotation), both in the camera's axes. The
// column order must match trailPoseIndices, because vioPoseCovariance multiplies the two directly.
Eigen::Matrix<double, 6, 7> vioPriorJacobian(const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera) {
    // The rotation and the conjugate below are inverses of q only at unit length, so any drift in
    // the norm is removed first.
    const Eigen::Vector4d u = q.normalized();
    // Body (IMU) to world, and camera to world.
    const Eigen::Matrix3d bodyToWorld = util::quaternionToRotation(u).transpose();
    const Eigen::Matrix3d cameraToWorld = bodyToWorld * imuToCamera.topLeftCorner<3, 3>().transpose();
    // The camera centre in body axes is the translation of the inverse of imuToCamera, -R^T t.
    const Eigen::Vector3d cameraInBody =
        -imuToCamera.topLeftCorner<3, 3>().transpose() * imuToCamera.topRightCorner<3, 1>();
    // A turn d of the body in world axes, body-to-world R <- exp(d) R, moves q
    // (world to body) by q <- q (x) exp(-d / 2): d = -2 vec(q* (x) dq).
    const double w = u(0), x = -u(1), y = -u(2), z = -u(3);
    Eigen::Matrix<double, 3, 4> turn;
    // Writes vec(q* (x) dq) as a matrix acting on dq = (dw, dx, dy, dz). For the identity
    // quaternion, after the scaling by -2, a dq of (0, 0.01, 0, 0) gives the turn (-0.02, 0, 0).
    turn << x, w, -z, y,  //
        y, z, w, -x,      //
        z, -y, x, w;
    turn *= -2.0;
    // The camera centre p + R c moves by dp + d x (R c); the prior's errors are
    // in the camera's axes.
    const Eigen::Vector3d arm = bodyToWorld * cameraInBody;
    Eigen::Matrix3d cross;
    // Matrix form of arm x v. The motion needed is d x arm = -(arm x d), which is where the minus
    // sign in the top right block comes from.
    cross << 0.0, -arm.z(), arm.y(), arm.z(), 0.0, -arm.x(), -arm.y(), arm.x(), 0.0;
    // The bottom left block stays zero, since moving the body does not turn the camera.
    Eigen::Matrix<double, 6, 7> j = Eigen::Matrix<double, 6, 7>::Zero();
    j.topLeftCorner<3, 3>() = cameraToWorld.transpose();
    j.topRightCorner<3, 4>() = -cameraToWorld.transpose() * cross * turn;
    j.bottomRightCorner<3, 4>() = cameraToWorld.transpose() * turn;
    return j;
}

// Propagates the 7x7 covariance of one trail pose to the camera as J P J^T. The result is ordered
// like the Jacobian's rows, position before rotation.
Eigen::Matrix<double, 6, 6> vioPoseCovariance(const EKF &ekf, int i, const Eigen::Matrix4d &imuToCamera) {
    const PoseIndices index = trailPoseIndices(ekf.stateLayout(), i);
    const Eigen::Matrix<double, 7, 7> pose = poseBlock(ekf.covariance(), index, index);
    const Eigen::Matrix<double, 6, 7> j = vioPriorJacobian(ekf.poseTrailOrientation(i), imuToCamera);
    return j * pose * j.transpose();
}

// Derives both transforms from two poses of the same camera at the same moment. `a` goes map world
// to camera to odometry world, `b` the opposite way, so they are inverses of each other. Passing
// poses of different frames would mix the camera's own motion into the alignment.
void CoordinateTransformer::updateFromSlam(const Eigen::Matrix4d &odometryWorldToCamera,
                                           const Eigen::Matrix4d &mapWorldToCamera) {
    const Eigen::Matrix4d vInverse = util::inverseTransform(odometryWorldToCamera);
    const Eigen::Matrix4d a = vInverse * mapWorldToCamera;
    const Eigen::Matrix4d b = util::inverseTransform(mapWorldToCamera) * odometryWorldToCamera;
    const Eigen::Vector4d c(vInverse(0, 3), vInverse(1, 3), vInverse(2, 3), 1.0);
    const double limit = outputParameters_->odometry.slamAlignmentUpdateDistance;
    // Compares where the old and the new transform put the camera centre in the map, and keeps the
    // old pair unless they differ by more than the limit. With a limit of 0.1, a shift of 0.05
    // changes nothing (0.0025 against 0.01), while 0.3 replaces both. They are replaced together
    // so that they stay inverses.
    if ((pointTransform * c - b * c).squaredNorm() > limit * limit) {
        poseCorrection = a;
        pointTransform = b;
    }
}

// Appends the new samples, then trims from the front, so the buffer is expected to be in time
// order: the age test stops at the first sample that is new enough.
void bufferLidarSamples(LidarBuffer &buffer, const std::vector<std::shared_ptr<util::LidarSample>> &samples,
                        int modelFilter, bool hasOldest, double oldestTime) {
    for (const std::shared_ptr<util::LidarSample> &s : samples) {
        // Null samples are skipped, and a negative modelFilter accepts every model.
        if (s && (modelFilter < 0 || s->model == modelFilter)) buffer.push_back(s);
    }
    std::size_t drop = 0;
    if (hasOldest) {
        while (drop < buffer.size() && buffer[drop]->time < oldestTime) ++drop;
    }
    // The count limit applies after the age limit and keeps the newest samples. With 18 buffered
    // and 2 too old, 16 would remain, so drop rises from 2 to 3. As drop never exceeds the size,
    // the unsigned subtraction cannot wrap.
    if (buffer.size() - drop > kLidarBufferSize) drop = buffer.size() - kLidarBufferSize;
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(drop));
}

namespace {

/// SLAM's mapper output sink over the odometry's output sink. Without a sink
/// nobody takes mapper outputs and every output is completed at once.
class SinkMapperOutputs final : public slam::MapperOutputSink {
public:
    /// `segments`: the session's maps so far, kept across resets.
    SinkMapperOutputs(OutputSink *sink, slam::MapSegments &segments) : sink_(sink), segments_(segments) {}
    // With no sink, onDelivered runs right here on the caller's thread, so whoever waits for the
    // delivery is still released. An empty callback is allowed.
    void addMapperOutput(std::shared_ptr<const slam::MapperOutput> output,
                         std::function<void()> onDelivered) override {
        if (sink_) {
            sink_->addMapperOutput(std::move(output), std::move(onDelivered));
        } else if (onDelivered) {
            onDelivered();
        }
    }
    bool takesMapperOutputs() override { return sink_ && sink_->takesMapperOutputs(); }
    // The sessions' SLAM back ends end one after the other on the processing
    // thread, the last one where the control is destroyed, after that thread.
    slam::MapSegments mapSegments() override { return segments_; }
    // A failed write is passed on to the sink, if there is one, and leaves the segment records
    // untouched.
    void mapFileWritten(const slam::MapFileReport &report) override {
        if (!report.error.empty()) {
            if (sink_) sink_->mapNotSaved(report.path, report.error);
            return;
        }
        // Reports may come out of order without lowering the record: segment 3 followed by segment
        // 2 leaves `saved` at 3. atSavePath instead follows the latest report written to that
        // path.
        segments_.saved = std::max(segments_.saved, report.segment);
        if (report.atSavePath) segments_.atSavePath = report.segment;
    }

private:
    // May be null, so each use checks it.
    OutputSink *const sink_;
    slam::MapSegments &segments_;
};

/// The session's adapter remakes its camera poses for the frames; other
/// views have nothing to remake.
void refresh(VioAdapter &adapter, const std::vector<tracker::Frame *> &frames) {
    if (auto *ekfAdapter = dynamic_cast<EKFVioAdapter *>(&adapter)) ekfAdapter->refresh(frames);
}

/// Results a polling session may leave in flight when `maxPendingSlamResults`
/// sets no bound: each holds a pooled SLAM input and its frame set, whose
/// pools end the process beyond 100.
constexpr std::size_t kMaxPolledResults = 50;

// Keeps two queues, both oldest first: candidates_ holds inputs that still wait for their delay,
// pending_ holds submitted inputs whose results have not been taken back. slam_ stays null when
// SLAM is switched off, and process() then takes a separate short path.
class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(SessionResources &resources, CoordinateTransformer &transformer,
                    PointCloudHandler &pointCloudHandler)
        : parameters_(*resources.parameters), resources_(resources), transformer_(transformer),
          pointCloudHandler_(pointCloudHandler), outputProcessor_(resources.outputSink, resources.mapSegments),
          everyFrame_(parameters_.slam.keyframeCandidateInterval == 0) {
        const SlamParameters &s = parameters_.slam;
        if (!s.useSlam) return;
        // A factory in the session's resources takes precedence over the built-in SLAM.
        slam_ = resources.slamFactory ? resources.slamFactory(parameters_, outputProcessor_)
                                      : slam::Slam::create(parameters_, outputProcessor_);
        LUMORIX_CHECK(slam_ != nullptr, "x:%d", 45);
        const int trail = parameters_.odometry.cameraTrailLength;
        // A result may be applied delayFrames + waitForResultsFrames after its key frame, which
        // must still be in the trail by then. With a delay of 2 and a wait of 5, needed is 8 and
        // the trail must have at least 9 poses. The sum is taken in 64 bits so that large settings
        // cannot wrap.
        const std::uint64_t needed = std::uint64_t(s.delayFrames) + std::uint64_t(s.waitForResultsFrames) + 1u;
        LUMORIX_CHECK(std::uint64_t(std::uint32_t(trail)) > needed,
                      "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
                      "slam.waitForResultsFrames (%d) + 1",
                      trail, int(s.delayFrames), int(s.waitForResultsFrames));
    }

    ~SlamHandlerImpl() override {
        // SLAM may still be working on submitted inputs: wait for each result
        // before the worker goes, so that every input is finished.
        for (PendingResult &pending : pending_) {
            if (pending.result && pending.result->future.valid()) pending.result->future.wait();
        }
        pending_.clear();
        slam_.reset();
        // Candidates that never left this queue were not submitted, so there is no result to wait
        // for.
        candidates_.clear();
    }

    bool process(EKF &ekf, TrackStore &store, VioAdapter &adapter, ExternalPoseState *externalPoseState,
                 GnssState *gnssState, VisualUpdate &visualUpdate, int trackingStatus, SyncedSample &sample,
                 const std::vector<tracker::Frame *> &frames, const TrackerControl::Output &trackerOutput,
                 bool mayBeCandidate, bool *inputQueued) override;

    // Positions are in the odometry world, as of the last applied result.
    const std::vector<MapPoint> &mapPoints() const override { return mapPoints_; }
    // Maps a track id to a position in mapPoints(). Both are rebuilt together, so an index must
    // not be kept across calls to process().
    const MapPointIndex &mapPointIndex() const override { return trackIndex_; }
    std::shared_ptr<const reconstruction::Mesh> latestMesh() const override { return latestMesh_; }
    // Reflects the last result that shared a key frame with the track store, not the last one
    // received.
    bool isAligned() const override { return aligned_; }

    void connectDebugAPI() override {
        DebugHooks *hooks = this->hooks();
        if (slam_ && hooks) slam_->setDebugPublisher(hooks->slamDebugPublisher(1));
    }

private:
    struct Candidate {
        int frameNumber = 0;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct PendingResult {
        int frameNumber = 0;
        std::shared_ptr<slam::Slam::AsyncResult> result;
    };

    DebugHooks *hooks() const { return resources_.debugApi ? resources_.debugApi->hooks : nullptr; }

    /// The primary camera's world-to-camera matrix at trail pose i (-1: the current pose).
    Eigen::Matrix4d trailCameraPose(const EKF &ekf, int i) const {
        // The matrix below is built from imuToCamera, so no camera pose may be asked for before
        // that calibration is known.
        LUMORIX_ASSERT(transformer_.imuToCameraKnown, 44);
        return util::matrixTimesInversePose(ekf.poseTrailPosition(i), ekf.poseTrailOrientation(i),
                                            transformer_.imuToCamera);
    }

    // Lets samples go once they are older than the trail pose at poseCount - 2. With fewer than
    // two poses that index would be negative, so then just the count limit applies.
    void bufferLidar(const EKF &ekf, const SyncedSample &sample) {
        const bool hasOldest = ekf.poseCount() >= 2;
        bufferLidarSamples(lidarBuffer_, sample.lidarSamples, parameters_.odometry.lidarModelFilter, hasOldest,
                           hasOldest ? ekf.poseTrailTimestamp(ekf.poseCount() - 2) : 0.0);
    }

    // Decides whether another candidate may be queued. With neither a bound nor polling there is
    // no limit, because process() then takes results back after a fixed number of frames.
    bool hasRoom() {
        const SlamParameters &s = parameters_.slam;
        if (s.maxPendingSlamResults != 0) return pending_.size() <= std::size_t(s.maxPendingSlamResults);
        if (!s.pollSlamResults) return true;
        // Polling without a bound: SLAM slower than the frames would pile up
        // inputs until their pools end the session. Skip candidates instead.
        if (pending_.size() + candidates_.size() < kMaxPolledResults) return true;
        capWarning_.warn("SLAM is %zu key frames behind: skipping key-frame candidates",
                         pending_.size() + candidates_.size());
        return false;
    }

    void makeCandidate(VioAdapter &adapter, TrackStore &store, ExternalPoseState *externalPoseState,
                       const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
                       const TrackerControl::Output &trackerOutput, int n);
    /// Completes and submits the candidates that waited long enough.
    void completeCandidates(EKF &ekf, TrackStore &store, VioAdapter &adapter, ExternalPoseState *externalPoseState,
                            GnssState *gnssState, int trackingStatus, const std::vector<tracker::Frame *> &frames,
                            int n);
    bool applyResult(EKF &ekf, TrackStore &store, VisualUpdate &visualUpdate,
                     const std::vector<tracker::Frame *> &frames, const PendingResult &pending);

    const Parameters &parameters_;
    SessionResources &resources_;
    CoordinateTransformer &transformer_;
    PointCloudHandler &pointCloudHandler_;
    // Declared before slam_, which is created on top of it, so that it is still alive when slam_
    // is destroyed.
    SinkMapperOutputs outputProcessor_;
    std::unique_ptr<slam::Slam> slam_;
    // Once set it stays set for the life of the handler, and the key-frame interval no longer
    // matters.
    bool everyFrame_;
    std::vector<MapPoint> mapPoints_;
    std::shared_ptr<const reconstruction::Mesh> latestMesh_;
    MapPointIndex trackIndex_;
    std::deque<Candidate> candidates_;
    std::deque<PendingResult> pending_;
    bool aligned_ = false;
    // Scratch storage for applyResult, kept as a member so that its memory is reused. The contents
    // mean nothing between calls.
    std::vector<SlamKeyFrameMatch> matched_;
    std::vector<int> matchedFrameNumbers_;
    LidarBuffer lidarBuffer_;
    // Receives the lidar cloud when SLAM is off; otherwise the cloud goes into the SLAM input.
    util::PointCloud ownCloud_;
    util::RateLimitedWarning capWarning_{5.0};
};

// Handles one frame: buffers lidar, possibly creates a candidate, does the depth work, submits
// candidates that are due and takes results back. Returns true if a result was applied.
// inputQueued may be null; it reports that a candidate was created, which may be submitted some
// frames later or dropped.
bool SlamHandlerImpl::process(EKF &ekf, TrackStore &store, VioAdapter &adapter, ExternalPoseState *externalPoseState,
                              GnssState *gnssState, VisualUpdate &visualUpdate, int trackingStatus,
                              SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
                              const TrackerControl::Output &trackerOutput, bool mayBeCandidate, bool *inputQueued) {
    LUMORIX_ASSERT(sample.frameSet != nullptr && !frames.empty(), 46);
    tracker::FrameSet &frameSet = *sample.frameSet;
    const int n = frameSet.frameNumber;
    const SlamParameters &s = parameters_.slam;

    refresh(adapter, frames);
    // Done on every frame, candidate or not, because completeCandidates turns the buffer into a
    // cloud on a later frame.
    bufferLidar(ekf, sample);
    if (inputQueued) *inputQueued = false;

    if (!slam_) {
        pointCloudHandler_.colorizeDepthCloud(frameSet, frames);
        // World-to-camera matrix of the first camera from the filter's current pose, the same form
        // trailCameraPose gives the SLAM path.
        const Eigen::Matrix4d p =
            util::matrixTimesInversePose(ekf.position(), ekf.orientation(), frames[0]->getImuToCamera());
        pointCloudHandler_.processLidar(adapter, lidarBuffer_, ownCloud_, n, -1.0, p);
        return false;
    }

    // Candidate test.
    const bool usable = frameSet.hasEffectiveFrames() ||
                        (frameSet.images[0] && frameSet.images[0]->hasBitmap()) || frameSet.hasSelectionMode();
    // A single frame with no effective frames, bitmap or selection mode turns on every-frame mode
    // for good.
    if (!usable) {
        everyFrame_ = true;
    } else if (everyFrame_ && frameSet.hasSelectionMode()) {
        util::warn("Switching SLAM mode.");
    }
    const std::uint32_t interval = s.keyframeCandidateInterval;
    // With an interval of 4, frames 8 and 12 qualify. An interval of 0 is tested first, as the
    // remainder by zero would be undefined.
    const bool onInterval = everyFrame_ || (interval != 0 && std::uint32_t(n) % interval == 0);
    // When there is no delay, no wait and an interval of at most 1, the caller's mayBeCandidate is
    // overridden.
    const bool permitted = mayBeCandidate || (s.delayFrames + s.waitForResultsFrames == 0 && interval <= 1);
    // hasRoom() comes last so that its warning appears just for frames that would otherwise have
    // become candidates.
    const bool candidate = permitted && onInterval && usable && trackingStatus == 2 && hasRoom();
    if (candidate) {
        makeCandidate(adapter, store, externalPoseState, sample, frames, trackerOutput, n);
        if (inputQueued) *inputQueued = true;
    }

    // Depth work of this frame.
    if (candidate || parameters_.tracker.pointCloudOnAllFrames) {
        const bool stereoDepth = parameters_.tracker.useRectification || parameters_.tracker.skipImageUndistortion;
        if (candidate && parameters_.tracker.stereoDepthOnKeyFrames && stereoDepth) {
            pointCloudHandler_.computeDepth(frameSet);
        }
        pointCloudHandler_.colorizeDepthCloud(frameSet, frames);
    }

    completeCandidates(ekf, store, adapter, externalPoseState, gnssState, trackingStatus, frames, n);

    // Taking results back.
    bool applied = false;
    while (!pending_.empty()) {
        // The queue is in frame order, so the loop stops at the first result that is not due. When
        // polling, due means finished. Otherwise it means old enough: with a delay of 2 and a wait
        // of 3, key frame 10 is taken at frame 15, and applyResult blocks if SLAM is still working
        // on it.
        const PendingResult &front = pending_.front();
        if (s.pollSlamResults) {
            if (front.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        } else if (std::int64_t(n) - front.frameNumber <
                   std::int64_t(s.delayFrames) + std::int64_t(s.waitForResultsFrames)) {
            break;
        }
        // At most one result is applied per call. One that matches no stored frame returns false,
        // and the next due result gets its chance; after a success, further due results are
        // removed unread.
        if (!applied) applied = applyResult(ekf, store, visualUpdate, frames, front);
        pending_.pop_front();
    }
    return applied;
}

// Captures what belongs to this very frame: tracks, descriptors, frame set and point distances.
// The pose trail, covariance, cloud and prior are left to completeCandidates, which fills them
// from the filter's state at submission.
void SlamHandlerImpl::makeCandidate(VioAdapter &adapter, TrackStore &store, ExternalPoseState *externalPoseState,
                                    const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
                                    const TrackerControl::Output &trackerOutput, int n) {
    std::shared_ptr<slam::Slam::Input> input = resources_.slamInputs.next();
    // Inputs come from a pool, so whatever an earlier key frame left behind is cleared or
    // overwritten here.
    input->poseTrail.clear();
    input->stereoTracks = trackerOutput.features;
    input->descriptors.descriptorSize = trackerOutput.descriptorSize;
    input->descriptors.descriptorObservations = trackerOutput.descriptorObservations;
    input->descriptors.descriptorBytes = trackerOutput.descriptorBytes;
    input->descriptors.featureDescriptors = trackerOutput.featureDescriptors;
    input->frameSet = sample.frameSet;
    input->externalPoseLocked = externalPoseState ? externalPoseState->isLocked() : false;
    input->frameNumber = n;
    input->hasExternalPose = false;
    input->externalPose = slam::ExternalPoseMeasurement();
    input->pointCloud.positions.clear();
    input->pointCloud.normals.clear();
    input->pointCloud.colors.clear();

    for (tracker::Feature &track : input->stereoTracks) {
        Eigen::Vector3d point;
        // Distance from the camera centre to the track's triangulated point, with -1 meaning no
        // distance. It remains -1 if the camera index is out of range or the triangulation fails.
        // A point at (0, 0, 5) seen from (0, 3, 1) gives 5.
        track.reservedValue = -1.0f;
        const int camera = track.cameraIndex[0];
        if (camera < 0 || std::size_t(camera) >= frames.size()) continue;
        if (!VioAdapter::triangulateTrackDefault(adapter, track.id, parameters_, false, &point)) continue;
        const Eigen::Matrix4d cameraToWorld = adapter.cameraToWorld(frames[std::size_t(camera)]->getImuToCamera());
        track.reservedValue = float((point - cameraToWorld.topRightCorner<3, 1>()).norm());
    }
    // Counterpart of popSlamFramesBefore in completeCandidates, which is called when this
    // candidate leaves the queue.
    store.pushSlamFrame(n);
    candidates_.push_back({n, std::move(input)});
}

// Submits candidates in frame order once they are delayFrames old. The trail poses are read now
// rather than when the candidate was made, so they contain the filter's corrections since then.
void SlamHandlerImpl::completeCandidates(EKF &ekf, TrackStore &store, VioAdapter &adapter,
                                         ExternalPoseState *externalPoseState, GnssState *gnssState,
                                         int trackingStatus, const std::vector<tracker::Frame *> &frames, int n) {
    const std::uint32_t delay = parameters_.slam.delayFrames;
    // With a delay of 3, the candidate of frame 10 is handled at frame 13; with 0, in the call
    // that created it.
    while (!candidates_.empty() && std::int64_t(n) - candidates_.front().frameNumber >= std::int64_t(delay)) {
        Candidate candidate = std::move(candidates_.front());
        candidates_.pop_front();
        const int k = candidate.frameNumber;
        store.popSlamFramesBefore(k);
        // The candidate has already left the queue, so a frame with another tracking status drops
        // it without submitting.
        if (trackingStatus != 2) continue;

        slam::Slam::Input &input = *candidate.input;
        const int count = int(store.frameCount());
        // The filter's index of the key frame's own trail pose (entry 0).
        int keyTrailIndex = -1;
        for (int i = 0; i + 1 < count; ++i) {
            // Skips poses newer than the key frame, so that entry 0 is its own. Trail pose i
            // belongs to store frame i + 1: for k = 10 and stored frames 13, 12, 11, 10, 9, the
            // poses i = 0 and 1 are skipped and i = 2 comes first. Without a delay the key frame
            // is the current one, and nothing is skipped.
            if (delay != 0 && store.frameNumber(i + 1) > k) continue;
            slam::Slam::TrailPose pose;
            if (input.poseTrail.empty()) keyTrailIndex = i == 0 ? -1 : i;
            // Relates the pose to its older neighbour, trail pose i + 1, which belongs to store
            // frame i + 2. The last entry has no such neighbour and keeps the initial uncertainty.
            if (i + 2 < count) pose.uncertainty = relativePoseUncertainty(ekf, i, i + 1);
            if (i == 0) {
                pose.worldToCamera = trailCameraPose(ekf, -1);
                pose.time = ekf.poseTrailTimestamp(-1);
                pose.frameNumber = n;
            } else {
                pose.worldToCamera = trailCameraPose(ekf, i);
                pose.time = ekf.poseTrailTimestamp(i);
                pose.frameNumber = store.frameNumber(i + 1);
            }
            input.poseTrail.push_back(pose);
        }
        // Without a trail there is no key pose to submit, and the code below reads front(). This
        // candidate is dropped, and later ones stay queued for the next frame.
        if (input.poseTrail.empty()) break;
        // Must follow the loop, which finds the key frame's trail index. -1 selects the current
        // pose.
        input.vioPoseCovariance = vioPoseCovariance(ekf, keyTrailIndex, transformer_.imuToCamera);

        const slam::Slam::TrailPose &key = input.poseTrail.front();
        if (!lidarBuffer_.empty()) {
            refresh(adapter, frames);
            pointCloudHandler_.processLidar(adapter, lidarBuffer_, input.pointCloud, key.frameNumber, key.time,
                                            key.worldToCamera);
        }

        // The prior relates its sample to the key frame's own trail pose,
        // which is the newest one only without a delay.
        int keyIndex = 0;
        // The adapter's trail is searched by frame number. If the key frame is not in it, keyIndex
        // stays 0.
        for (int i = 0; i < adapter.trailSize(); ++i) {
            if (adapter.trailFrameNumber(i) == k) {
                keyIndex = i;
                break;
            }
        }
        SlamPosePrior prior;
        std::unique_ptr<SampleSync::PoseSample> pose;
        if (externalPoseState) {
            pose = externalPoseState->takeClosest(key.time);
            if (pose) prior = buildExternalPosePrior(*pose, adapter, frames, parameters_, keyIndex);
        }
        if (gnssState) {
            // The fix is taken from gnssState even when an external pose was found, but it becomes
            // the prior only if there was none. An external pose thus takes precedence over GNSS.
            std::unique_ptr<GnssSample> fix = gnssState->takeClosest(key.time);
            if (fix && !pose) prior = buildGnssPosePrior(*fix, adapter, frames, parameters_, keyIndex);
        }
        if (prior.valid) {
            slam::ExternalPoseMeasurement::Data data;
            data.time = prior.time;
            data.position = prior.position;
            data.positionCovariance = prior.positionCovariance;
            data.hasOrientation = prior.hasOrientation;
            // Eigen's coeffs() returns x, y, z, w, unlike the filter's quaternions above, which
            // have the scalar first.
            data.orientation = prior.orientation.coeffs();
            data.orientationCovariance = prior.orientationCovariance;
            data.keyFrameToMeasurement = prior.sampleToCamera;
            input.hasExternalPose = true;
            input.externalPose = slam::ExternalPoseMeasurement(slam::ExternalPoseMeasurement::kPrior, data);
        }

        // Gives the input away. `input` and `key` refer into it and must not be used after this.
        pending_.push_back({k, slam_->process(std::move(candidate.input))});
    }
}

// Applies one finished result and returns false, with the published state unchanged, if none of
// its key frames is in the track store any more.
bool SlamHandlerImpl::applyResult(EKF &ekf, TrackStore &store, VisualUpdate &visualUpdate,
                                  const std::vector<tracker::Frame *> &frames, const PendingResult &pending) {
    // Waits for SLAM if the result is not ready. `held` keeps the result alive for the reference
    // used in the rest of the method.
    const std::shared_ptr<slam::Slam::Result> held = pending.result->future.get();
    LUMORIX_ASSERT(held != nullptr, 47);
    const slam::Slam::Result &result = *held;

    matched_.clear();
    matchedFrameNumbers_.clear();
    for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
        const int frameNumber = result.keyFrames[k].frameNumber;
        // The trail moves on while SLAM works, so some key frames of the result may already have
        // left the store; they are passed over.
        const int i = store.findFrame(frameNumber);
        if (i < 0) continue;
        SlamKeyFrameMatch match;
        match.frameIndex = i;
        match.keyFrameIndex = k;
        match.frameNumber = frameNumber;
        matched_.push_back(match);
        matchedFrameNumbers_.push_back(frameNumber);
    }
    if (matched_.empty()) return false;

    const SlamParameters &s = parameters_.slam;
    aligned_ = result.localized;
    // Feeds the map back into the filter. This comes before the alignment, which therefore reads
    // the trail poses as this step leaves them.
    if ((s.fixedMap || s.slamKeyFrameFeedback) && int(s.slamVioCouplingMode) != SlamVioCouplingMode::NONE) {
        visualUpdate.updateTrackPoints(ekf, store, frames, result, matched_);
        store.setSlamIds(matchedFrameNumbers_);
    }

    // The alignment compares the two poses of one and the same key frame.
    const SlamKeyFrameMatch &first = matched_.front();
    // Store frame f corresponds to trail pose f - 1, so store frame 0 becomes -1, the current
    // pose.
    transformer_.updateFromSlam(trailCameraPose(ekf, first.frameIndex - 1),
                                result.keyFrames[std::size_t(first.keyFrameIndex)].worldToCamera);

    // A result without a mesh leaves the previous one in place.
    if (result.mesh) {
        latestMesh_ = result.mesh;
        if (DebugHooks *hooks = this->hooks()) hooks->mesh(latestMesh_);
    }

    trackIndex_.clear();
    mapPoints_.clear();
    // Read after updateFromSlam, so the points use the alignment as it now stands. The transform
    // takes them from the map world to the odometry world.
    const Eigen::Matrix4d &correction = transformer_.poseCorrection;
    for (std::size_t k = 0; k < result.mapPoints.size(); ++k) {
        const MapPoint &point = result.mapPoints[k];
        // Every point is appended, so k is also its position in mapPoints_. Points with a negative
        // track id are published but not indexed; if two points share a track, the later one wins.
        if (point.trackId >= 0) trackIndex_[point.trackId] = int(k);
        mapPoints_.push_back(point);
        mapPoints_.back().position =
            correction.topLeftCorner<3, 3>() * point.position + correction.topRightCorner<3, 1>();
    }
    return true;
}

}  // namespace

// The handler keeps references to all three arguments, so they have to outlive it.
std::unique_ptr<SlamHandler> SlamHandler::build(SessionResources &resources, CoordinateTransformer &transformer,
                                                PointCloudHandler &pointCloudHandler) {
    return std::make_unique<SlamHandlerImpl>(resources, transformer, pointCloudHandler);
}

}  // namespace odometry
