/*
 * Carries a localized SLAM result into the filter by one of three routes, chosen by the coupling
 * mode: seeding point slots, measuring map points against the trail, or constraining trail poses
 * with key-frame poses. The map-point route falls back to a rigid move of the filter when it
 * applied no update. Filter updates take effect at once, so later steps work on the state left by
 * earlier ones. The routes share one scratch object, and each refills the lists it reads, so no
 * result carries over to the next call.
 */
#include "odometry/tracks/slam_result_fusion.hpp"

#include <algorithm>
#include <array>

#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

using Result = slam::Slam::Result;

using Coupling = SlamVioCouplingMode;

// Copies in storage order. Eigen stores columns first by default, so the translation of a
// transform lands in elements 12 to 14.
std::array<float, 16> floats(const Eigen::Matrix4d &m) {
    std::array<float, 16> out{};
    for (int i = 0; i < 16; ++i) out[std::size_t(i)] = float(m.data()[i]);
    return out;
}

void seedFilterPoints(EKF &ekf, TrackStore &store, const Result &result) {
    for (const Result::MapPoint &point : result.mapPoints) {
        if (point.trackId < 0) continue;
        // The position in this list is the slot number and the value is the id of the track
        // holding it.
        const std::vector<int> &slots = store.pointSlots();
        const auto held = std::find(slots.begin(), slots.end(), point.trackId);
        const int slot = held != slots.end() ? int(held - slots.begin()) : store.allocateSlot(point.trackId);
        // A negative slot means none could be allocated, which ends the seeding; points earlier in
        // the result are served first.
        if (slot < 0) break;
        ekf.resetExtraPoint(slot, point.position);
    }
}

/// Map-point updates of modes 1 and 2; returns the number applied.
int updateMapPoints(EKF &ekf, const std::vector<tracker::Frame *> &frames, const Result &result,
                    const std::vector<SlamKeyFrameMatch> &keyFrames, const Parameters &parameters, int mode,
                    std::mt19937 &rng, SlamFusionScratch &s) {
    const SlamParameters &p = parameters.slam;
    // Measurements here are normalized image coordinates, so pixel sigmas are divided by the focal
    // length: at 400 px, 2 px becomes 0.005.
    const double f = util::at(frames, 0)->camera->getFocalLength();
    const double testSigma = double(p.slamPointTestSigma) / f;
    const double updateSigma = double(p.slamPointUpdateSigma) / f;

    // In this mode every point is measured in all listed key frames, so the pairs and the
    // measurement size are set once. The other mode rebuilds both for each point.
    if (mode == Coupling::MAP_POINT_REPROJECTION) {
        s.pairs.clear();
        for (const SlamKeyFrameMatch &k : keyFrames) s.pairs.push_back(FrameCameraPair{k.frameIndex, 0});
        s.measured.resize(Eigen::Index(2 * keyFrames.size()));
    }
    // The list position of a result key frame; a later entry wins.
    auto listPosition = [&](std::uint64_t keyFrameIndex) {
        // The test comes before the decrement, so three entries are visited as 2, 1, 0 and an
        // empty list is not entered, although `j` is unsigned.
        for (std::size_t j = keyFrames.size(); j-- > 0;)
            if (keyFrames[j].keyFrameIndex == keyFrameIndex) return int(j);
        return -1;
    };

    s.order.resize(result.mapPoints.size());
    for (std::size_t i = 0; i < s.order.size(); ++i) s.order[i] = i;
    // The loop below stops at a maximum number of updates, so the order decides which points are
    // used; shuffling avoids favouring the front of the result.
    shuffleCandidates(s.order, rng);

    // Built once, yet the loop refills the scratch objects passed here for every point. The input
    // must keep referring to them, so change their contents rather than swapping in other objects.
    const ProjectionJacobianInput input = knownPointInput(s.result, s.velocities, s.poses, s.pairs, ekf.stateSize());
    // The point's position is given by SLAM, not triangulated from the filter's poses, so it has
    // no derivatives with respect to them or to the time shift.
    s.result.positionJacobians.clear();
    s.result.orientationJacobians.clear();
    s.result.timeShiftJacobian.setZero();

    int applied = 0;
    for (std::size_t index : s.order) {
        const Result::MapPoint &point = result.mapPoints[index];
        if (mode == Coupling::MAP_POINT_OBSERVATIONS) {
            if (point.trackId >= 0) continue;
            s.pairs.clear();
            for (const Result::MapPoint::Reference &ref : point.observations) {
                const int j = listPosition(ref.keyFrameIndex);
                if (j >= 0) s.pairs.push_back(FrameCameraPair{keyFrames[std::size_t(j)].frameIndex, 0});
            }
            // Nothing seen from the listed key frames: nothing to measure.
            if (s.pairs.empty()) continue;
            s.measured.resize(Eigen::Index(2 * s.pairs.size()));
            Eigen::Index row = 0;
            // This pass must skip the same observations in the same order as the one that filled
            // `s.pairs`, or rows and poses would no longer match. With three observations and the
            // middle one unlisted, there are two pairs and four rows.
            for (const Result::MapPoint::Reference &ref : point.observations) {
                if (listPosition(ref.keyFrameIndex) < 0) continue;
                const Result::KeyFrame &keyFrame = util::at(result.keyFrames, std::size_t(ref.keyFrameIndex));
                const Result::KeyFrame::Observation &o =
                    util::at(keyFrame.observations, std::size_t(ref.observationIndex));
                s.measured[row++] = double(o.x);
                s.measured[row++] = double(o.y);
            }
        } else {
            bool inFront = true;
            for (std::size_t j = 0; j < keyFrames.size() && inFront; ++j) {
                const Eigen::Matrix4d &K =
                    util::at(result.keyFrames, std::size_t(keyFrames[j].keyFrameIndex)).worldToCamera;
                // Projects into the SLAM key frame: a camera-space point (1, 0.5, 2) gives (0.5,
                // 0.25). One non-positive depth drops the whole point, since the measurement needs
                // rows for every listed key frame.
                const Eigen::Vector3d pc = (K * point.position.homogeneous()).head<3>();
                inFront = pc.z() > 0.0;
                s.measured.segment<2>(Eigen::Index(2 * j)) = pc.head<2>() / pc.z();
            }
            if (!inFront) continue;
        }
        // Recomputed for each point because an accepted update moves the trail poses; poses kept
        // from before it would give a stale prediction.
        trailCameraPoses(ekf, frames, s.pairs, s.poses);
        s.velocities.assign(s.pairs.size(), Eigen::Vector2d::Zero());
        s.result.point = point.position;
        if (projectionJacobian(input, s.jacobian, s.predicted, ekf.stateLayout()) != 0) continue;
        if (ekf.testMeasurement(s.jacobian, s.predicted, s.measured, testSigma, -1.0) != 0) continue;
        ekf.update(s.jacobian, s.predicted, s.measured, updateSigma);
        // Only applied updates count towards the limit; points rejected by the projection or the
        // outlier test do not.
        if (++applied >= p.maxSlamPointUpdates) break;
    }
    return applied;
}

// Turns the listed key-frame poses into IMU pose measurements on the trail and applies them in a
// single filter update. The last listed key frame serves as the reference for the others.
void updatePoses(EKF &ekf, const std::vector<tracker::Frame *> &frames, const Result &result,
                 const std::vector<SlamKeyFrameMatch> &keyFrames, const Parameters &parameters, int mode,
                 DebugHooks *hooks, SlamFusionScratch &s) {
    const SlamParameters &p = parameters.slam;
    if (mode == Coupling::KEYFRAME_POSES_ICP && !(p.icpEnabled && result.icpRefined)) return;
    s.keyFrames.clear();
    s.pairs.clear();
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
        if (mode == Coupling::KEYFRAME_POSES_ICP) {
            // The ICP mode goes on only if list positions equal result indices, and then uses the
            // first two key frames.
            if (keyFrames[i].keyFrameIndex != i) return;
            if (i >= 2) break;
        }
        s.keyFrames.push_back(&util::at(result.keyFrames, std::size_t(keyFrames[i].keyFrameIndex)));
        // Here the pairs hold trail pose indices, one less than the store index; updateMapPoints
        // puts the store index itself in the same list.
        s.pairs.push_back(FrameCameraPair{keyFrames[i].frameIndex - 1, 0});
    }
    if (s.keyFrames.size() < 2) return;

    const Eigen::Matrix4d imuToCamera = util::at(frames, 0)->getImuToCamera();
    s.poseMeasurements.clear();
    if (hooks) hooks->slamPoseUpdateStart();
    const std::size_t last = s.keyFrames.size() - 1;
    const Eigen::Matrix4d &reference = s.keyFrames[last]->worldToCamera;
    // The reference's world-to-camera matrix in use, and K_R⁻¹ times it.
    Eigen::Matrix4d anchor = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d referenceToAnchor = Eigen::Matrix4d::Identity();
    // Runs backwards because the reference, which is last, must set `referenceToAnchor` before the
    // other key frames use it.
    for (std::size_t k = s.keyFrames.size(); k-- > 0;) {
        const int t = s.pairs[k].frameIndex;
        EKF::PoseMeasurement m;
        m.poseIndex = t;
        Eigen::Matrix4d worldToCamera;
        if (k == last) {
            if (p.slamPoseAnchorToFilter) {
                m.position = ekf.poseTrailPosition(t);
                m.orientation = ekf.poseTrailOrientation(t);
                anchor = util::matrixTimesInversePose(m.position, m.orientation, imuToCamera);
            } else {
                anchor = reference;
                util::relativePose(reference, imuToCamera, m.position, m.orientation);
            }
            worldToCamera = anchor;
            referenceToAnchor = util::inverseTransform(reference) * anchor;
        } else {
            // Keeps SLAM's motion relative to the reference but places it in the filter's world.
            // With pure shifts along one axis, a reference of 5, a key frame of 3 and a filter
            // anchor of 7 give 3 + (7 - 5) = 5, still 2 below the anchor.
            worldToCamera = p.slamPoseAnchorToFilter
                                ? Eigen::Matrix4d(s.keyFrames[k]->worldToCamera * referenceToAnchor)
                                : s.keyFrames[k]->worldToCamera;
            util::relativePose(worldToCamera, imuToCamera, m.position, m.orientation);
        }
        if (hooks) hooks->slamKeyFramePose(floats(util::inverseTransform(worldToCamera)));
        // Inserting at the front undoes the backward loop, so the measurements end up in list
        // order.
        s.poseMeasurements.insert(s.poseMeasurements.begin(), m);
    }
    if (p.slamAbsolutePoseUpdates)
        ekf.updatePoses(s.poseMeasurements, double(p.slamPoseVariance), p.slamPoseUseOrientation);
    else
        ekf.updateRelativePoses(s.poseMeasurements, double(p.slamPoseVariance), p.slamPoseUseOrientation);
}

/// Moves the filter rigidly so that the first listed key frame's pose takes
/// the SLAM position and heading.
void snapToSlamPose(EKF &ekf, const std::vector<tracker::Frame *> &frames, const Result &result,
                    const std::vector<SlamKeyFrameMatch> &keyFrames) {
    // Reads the first entry, so the list must not be empty.
    const SlamKeyFrameMatch &first = util::at(keyFrames, 0);
    const Eigen::Matrix4d &K = util::at(result.keyFrames, std::size_t(first.keyFrameIndex)).worldToCamera;
    const int t = first.frameIndex - 1;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    util::relativePose(K, util::at(frames, 0)->getImuToCamera(), position, orientation);
    // Only the heading is taken from SLAM; roll and pitch stay as the filter has them, for trail
    // pose `t`.
    ekf.transformPose(position, util::yawAlign(orientation, ekf.poseTrailOrientation(t)), t);
}

}  // namespace

void updateTrackPoints(EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames,
                       const slam::Slam::Result &result, const std::vector<SlamKeyFrameMatch> &keyFrames,
                       const Parameters &parameters, std::mt19937 &rng, DebugHooks *hooks, SlamFusionScratch &scratch) {
    if (!result.localized) return;
    // Checked for every mode once the result is localized, even those that apply no map points.
    LUMORIX_ASSERT(parameters.slam.maxSlamPointUpdates >= 1, 1915);
    const int mode = parameters.slam.slamVioCouplingMode;
    switch (mode) {
    case Coupling::SEED_FILTER_POINTS:
        seedFilterPoints(ekf, store, result);
        return;
    case Coupling::MAP_POINT_REPROJECTION:
    case Coupling::MAP_POINT_OBSERVATIONS:
        if (updateMapPoints(ekf, frames, result, keyFrames, parameters, mode, rng, scratch) == 0)
            snapToSlamPose(ekf, frames, result, keyFrames);
        return;
    case Coupling::KEYFRAME_POSES:
    case Coupling::KEYFRAME_POSES_ICP:
        updatePoses(ekf, frames, result, keyFrames, parameters, mode, hooks, scratch);
        return;
    // Other mode values leave the filter untouched.
    default:
        return;
    }
}

}  // namespace odometry
