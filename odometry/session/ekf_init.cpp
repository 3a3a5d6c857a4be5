/*
 * Works as a two-state machine driven by step(): while collecting, each call tries to anchor the
 * newest frame; while anchored, each call matches tracks to the anchored points, solves for the
 * camera pose and updates the filter. Too few matches, or an anchor frame gone from the track
 * store, lead back to collecting; a failed pose solution does not. step() does not look at
 * isDone(), so the caller has to stop calling once that is true.
 */
#include "odometry/session/ekf_init.hpp"

#include <array>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/checked.hpp"
#include "util/ext/find_pose.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

/// Stereo points needed in one frame to anchor it.
constexpr std::size_t kMinAnchorPoints = 20;
/// Correspondences below which the anchor is given up.
constexpr std::size_t kMinCorrespondences = 3;

class EkfInitImplementation final : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : findPose_(util::FindPose::create(parameters, int(parameters.odometry.ekfInitMinInliers), false)),
          parameters_(parameters) {
        LUMORIX_CHECK(parameters.tracker.useStereo, "EkfInit requires -useStereo.");
    }

    void connectDebugAPI(DebugAPI *debugApi) override { debugApi_ = debugApi; }

    // Integer division: a trail length of 6 needs three corrections, and so does 7.
    bool isDone() const override { return done_ || updateCount_ >= parameters_.odometry.cameraTrailLength / 2; }

    // anchorFrameNumber_ keeps its old value after the anchor is dropped, so anchored_ decides
    // whether it counts.
    int anchorFrameNumber() const override { return anchored_ ? anchorFrameNumber_ : -1; }

    bool step(EKF &ekf, TrackStore &store, const tracker::Camera &camera, const std::vector<tracker::Feature> &tracks,
              const std::vector<tracker::Frame *> &frames, const tracker::FrameSet &frameSet) override;

private:
    DebugHooks *hooks() const { return debugApi_ ? debugApi_->hooks : nullptr; }

    std::unique_ptr<util::FindPose> findPose_;
    const Parameters &parameters_;
    DebugAPI *debugApi_ = nullptr;
    bool anchored_ = false;
    bool firstStep_ = true;
    bool done_ = false;
    int anchorFrameNumber_ = -1;
    /// World-from-camera transform of the anchor frame as estimated when anchoring.
    Eigen::Matrix4d anchorPose_ = Eigen::Matrix4d::Identity();
    // Survives an anchor lost from the store; restarts only when the matches run out.
    int updateCount_ = 0;
    std::vector<Eigen::Vector3f> debugPoints_;
    absl::flat_hash_map<std::int32_t, Eigen::Vector3d, TrackIdHash> anchorPoints_;
    util::FindPose::Result poseResult_;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences_;
    // Entry i is the point of correspondences_[i] as measured in camera 0 at this frame, so the
    // two lists must grow together.
    std::vector<Eigen::Vector3d> cameraPoints_;
    std::vector<tracker::FrameSet::OverlappingPair> overlaps_;
};

bool EkfInitImplementation::step(EKF &ekf, TrackStore &store, const tracker::Camera &camera,
                                 const std::vector<tracker::Feature> &tracks,
                                 const std::vector<tracker::Frame *> &frames, const tracker::FrameSet &frameSet) {
    if (firstStep_) {
        firstStep_ = false;
        tracker::FrameSet::findOverlappingPairs(frames, overlaps_);
        if (overlaps_.empty()) {
            done_ = true;
            return true;
        }
    }
    const Eigen::Matrix4d C = util::at(frames, 0)->getImuToCamera();

    if (!anchored_) {
        const Eigen::Matrix4d A = util::poseTimesInverse(ekf.position(), ekf.orientation(), C);
        anchorPose_ = A;
        debugPoints_.clear();
        anchorPoints_.clear();
        for (const tracker::Feature &track : tracks) {
            std::size_t index = 0;
            int cameraIndex = -1;
            double X[3];
            // X is in camera coordinates and A belongs to camera 0, so a point seen from another
            // camera would be placed wrongly in the world.
            if (!store.findDepthObservation(track.id, index, cameraIndex, X, 0, 1) || cameraIndex != 0) continue;
            anchorPoints_[track.id] = (A * Eigen::Vector4d(X[0], X[1], X[2], 1.0)).head<3>();
        }
        // With 19 points nothing is anchored, and the next call clears the map and takes its own
        // pose, so points of two frames do not mix.
        if (anchorPoints_.size() >= kMinAnchorPoints) {
            anchorFrameNumber_ = frameSet.frameNumber;
            anchored_ = true;
        }
        return false;
    }

    if (DebugHooks *h = hooks()) h->stereoInitializationPoints(debugPoints_);
    correspondences_.clear();
    cameraPoints_.clear();
    for (const tracker::Feature &track : tracks) {
        const auto anchor = anchorPoints_.find(track.id);
        if (anchor == anchorPoints_.end()) continue;
        const Eigen::Vector3d &w = anchor->second;
        float pixel[2];
        std::size_t index = 0;
        int cameraIndex = -1;
        // Index 0 is the newest frame; an older pixel would pair a past viewing ray with the
        // present pose.
        if (!store.latestPixel(track.id, pixel, index, cameraIndex) || index != 0 || cameraIndex != 0) continue;
        Eigen::Vector2d ray;
        if (!camera.pixelToNormalized(Eigen::Vector2d(pixel[0], pixel[1]), ray)) continue;
        double X[3];
        if (!store.findDepthObservation(track.id, index, cameraIndex, X, 0, 1) || cameraIndex != 0) continue;
        theia::FeatureCorrespondence2D3D correspondence;
        correspondence.feature = ray;
        correspondence.worldPoint = w;
        correspondences_.push_back(correspondence);
        cameraPoints_.emplace_back(X[0], X[1], X[2]);
        debugPoints_.push_back(w.cast<float>());
    }
    // Anchoring anew waits for the next call. The count restarts too, so corrections made against
    // the lost anchor no longer count towards isDone().
    if (correspondences_.size() < kMinCorrespondences) {
        anchored_ = false;
        updateCount_ = 0;
        return false;
    }

    const Eigen::Matrix4d G = util::matrixTimesInversePose(ekf.position(), ekf.orientation(), C);
    if (!findPose_->findPose(correspondences_, cameraPoints_, G, poseResult_, false)) return false;

    const int r = store.findFrame(anchorFrameNumber_);
    if (r == -1) {
        anchored_ = false;
        return false;
    }
    // The store counts the newest frame as 0, while the pose trail counts the current pose as -1
    // and the one before as 0. An anchor one frame back therefore has r = 1 and trail pose 0.
    const Eigen::Matrix4d E =
        util::matrixTimesInversePose(ekf.poseTrailPosition(r - 1), ekf.poseTrailOrientation(r - 1), C);
    // Read from the right: present world to anchor camera (E), anchor camera to the world as it
    // was at anchoring, that world to the present camera. If the filter's estimate of the anchor
    // frame has not changed since, the last two factors cancel and F is the found pose itself.
    const Eigen::Matrix4d F = poseResult_.pose * anchorPose_ * E;
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    util::relativePose(F, C, p, q);
    const double variance = parameters_.odometry.ekfInitVariance;
    ekf.updatePositionIsotropic(p, variance, -1);
    ekf.updateOrientation(q, variance);

    if (DebugHooks *h = hooks()) {
        const Eigen::Matrix4d worldFromCamera = util::inverseTransform(F);
        std::array<double, 16> rowMajor;
        // Element (i, j) goes to 4 * i + j, which puts the translation at 3, 7 and 11.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) rowMajor[std::size_t(4 * i + j)] = worldFromCamera(i, j);
        h->stereoInitializationPose(rowMajor);
    }
    updateCount_ += 1;
    return true;
}

}  // namespace

std::unique_ptr<EkfInit> EkfInit::build(const Parameters &parameters) {
    // Tested before the constructor's stereo check, so with this option off useStereo may be off
    // as well.
    if (!parameters.odometry.stereoInitialization) return nullptr;
    return std::make_unique<EkfInitImplementation>(parameters);
}

}  // namespace odometry
