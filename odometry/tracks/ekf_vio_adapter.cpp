/*
 * Serves camera poses, trail data and triangulated track points from one filter and one track
 * store. Pose and trail queries read both at call time, while triangulation takes its camera poses
 * from a table that `refresh` fills, indexed by camera and then by store entry. That table stays
 * as it was until the next `refresh`, so one is needed after the filter's poses or the store's
 * entries change and before points are triangulated.
 */
#include "odometry/tracks/ekf_vio_adapter.hpp"

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/two_pose_triangulation.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

class EKFVioAdapterImpl final : public EKFVioAdapter {
public:
    // Both pointers are dereferenced here, so neither may be null.
    EKFVioAdapterImpl(const EKF *ekf, const TrackStore *store) : ekf_(*ekf), store_(*store) {}

    bool isReady() const override { return true; }

    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return util::poseTimesInverse(ekf_.position(), ekf_.orientation(), imuToCamera);
    }
    Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return util::poseTimesInverse(ekf_.poseTrailPosition(0), ekf_.poseTrailOrientation(0), imuToCamera);
    }
    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::matrixTimesInversePose(ekf_.position(), ekf_.orientation(), imuToCamera);
    }
    Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::matrixTimesInversePose(ekf_.poseTrailPosition(0), ekf_.poseTrailOrientation(0), imuToCamera);
    }

    // Prefers a depth point held by the store and falls back on the track's two end rays if
    // `allowTwoPose` is set. `minDistance` applies to the fallback alone, the range limits to
    // both. `worldPoint` is written only on success.
    bool triangulateTrack(int trackId, bool allowTwoPose, double minDistance, double minRange, double maxRange,
                          Eigen::Vector3d *worldPoint) const override {
        std::size_t entry = 0;
        int camera = -1;
        Eigen::Vector3d p;
        if (!store_.findDepthObservation(trackId, entry, camera, p.data())) {
            if (!allowTwoPose) return false;
            std::size_t newest = 0, oldest = 0;
            Eigen::Vector2d newestRay, oldestRay;
            if (!store_.trackEndpoints(trackId, newest, oldest, camera, newestRay, oldestRay)) return false;
            const TrailCameraPose *older = record(camera, oldest);
            const TrailCameraPose *newer = record(camera, newest);
            if (!older || !newer) return false;
            TwoPoseTriangulationInput input;
            input.poseA = older;
            input.poseB = newer;
            input.normalizedA = &oldestRay;
            input.normalizedB = &newestRay;
            // The result is in the coordinates of pose A, the older camera, which is why `entry`
            // becomes `oldest` below; swapping A and B would need `newest` there.
            p = triangulateTwoPose(input, nullptr);
            // Written as a negated comparison so that a NaN depth is rejected too.
            if (!(p.z() > 0.0) || !p.allFinite() || p.norm() < minDistance) return false;
            entry = oldest;
        }
        const double distance = p.norm();
        // A limit of zero or less is switched off, so -1 for both accepts every distance.
        if (minRange > 0.0 && distance < minRange) return false;
        if (maxRange > 0.0 && distance > maxRange) return false;
        // The store can name a camera (or an entry) that the last refresh did not cover.
        const TrailCameraPose *pose = record(camera, entry);
        if (!pose) return false;
        *worldPoint = pose->rotation.transpose() * p + pose->center;
        return true;
    }

    int trailSize() const override { return int(store_.frameCount()) - 1; }
    Eigen::Vector3d trailPosition(int i) const override { return ekf_.poseTrailPosition(i); }
    Eigen::Vector4d trailOrientation(int i) const override { return ekf_.poseTrailOrientation(i); }
    double trailTime(int i) const override { return ekf_.poseTrailTimestamp(i); }
    int trailFrameNumber(int i) const override { return store_.frameNumber(i + 1); }
    // The current frame, store entry 0, comes out as -1, which is not a valid trail index.
    int nearestTrailIndex(double t) const override { return store_.nearestFrame(t) - 1; }

    void refresh(const std::vector<tracker::Frame *> &frames) override {
        cameraRecords_.resize(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) {
            store_.listFrames(pairs_, j);
            trailCameraPoses(ekf_, frames, pairs_, cameraRecords_[j]);
        }
    }

private:
    // Null for an unset camera (-1) or one outside the table. The pointer goes into
    // `cameraRecords_`, so it must not be kept across a `refresh`.
    const TrailCameraPose *record(int camera, std::size_t entry) const {
        if (camera < 0 || std::size_t(camera) >= cameraRecords_.size()) return nullptr;
        const std::vector<TrailCameraPose> &records = cameraRecords_[std::size_t(camera)];
        return entry < records.size() ? &records[entry] : nullptr;
    }

    const EKF &ekf_;
    const TrackStore &store_;
    // Scratch list, refilled for each camera in `refresh`.
    std::vector<FrameCameraPair> pairs_;
    /// Per camera of the last refresh, one pose per store entry.
    std::vector<std::vector<TrailCameraPose>> cameraRecords_;
};

}  // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::build(const EKF *ekf, const TrackStore *store,
                                                    const Parameters &) {
    return std::make_unique<EKFVioAdapterImpl>(ekf, store);
}

}  // namespace odometry
