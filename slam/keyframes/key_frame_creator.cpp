/*
 * Builds one key frame in the map from each odometry input, and carries over between calls the raw
 * VIO pose, the input's frame number, the VIO-to-map correction and the two track tables. A caller
 * runs createKeyFrame, commits the pending key frame in the map and then calls endFrame, which
 * clears the relative motion gathered for that input. updateReferencePose works from the VIO pose
 * that the latest createKeyFrame left behind, and its result shapes the vioPose of the key frames
 * that follow. The free functions at the end re-pose a whole map and use none of this state.
 */
#include "slam/keyframes/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/keyframes/map_point_creator.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/scratch.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/records/feature.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

/// A stereo track's descriptor as the descriptor store holds it: the bytes of
/// its row and a copy of its record, whose geometry the creator rewrites.
class DescriptorObservationView final : public DescriptorObservation, public DescriptorObservationBase {
public:
    // Points into the input's descriptor store and owns nothing, so it is valid only while that
    // store lives.
    const std::uint8_t *bytes = nullptr;
    const std::uint8_t *descriptor() const override { return bytes; }
};

/// Shorter-arc spherical interpolation from a to b by w (plain linear weights
/// when the two are nearly equal).
Eigen::Quaterniond slerpShorter(const Eigen::Quaterniond &a, Eigen::Quaterniond b, double w) {
    // q and -q are the same rotation, so a negative dot product only means that b has the other
    // sign; flipping it keeps the blend on the shorter arc.
    double d = a.coeffs().dot(b.coeffs());
    if (d < 0.0) {
        b.coeffs() = -b.coeffs();
        d = -d;
    }
    double wa = 1.0 - w, wb = w;
    // Past this limit theta is about zero and dividing by its sine could give 0/0, so the linear
    // weights stand. Theta is half the angle between the rotations: for 10 degrees apart and w =
    // 0.25, theta is 5 degrees, wa = sin(3.75)/sin(5) = 0.750 and wb = sin(1.25)/sin(5) = 0.250.
    if (d < 1.0 - std::ldexp(1.0, -52)) {
        const double theta = std::acos(d);
        const double s = std::sin(theta);
        wa = std::sin((1.0 - w) * theta) / s;
        wb = std::sin(w * theta) / s;
    }
    Eigen::Quaterniond out;
    out.coeffs() = wa * a.coeffs() + wb * b.coeffs();
    return out;
}

class KeyFrameCreatorImpl final : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                        const odometry::Parameters &parameters, DebugPublisher *debug)
        : slamParameters(parameters.slam),
          nextMapPointId(nextMapPointId),
          mapPointCreator(MapPointCreator::create(nextMapPointId, firstFrameSet, parameters, debug)) {}

    // The corrected VIO pose is the default; when a link is made, the previous key frame's map
    // pose moved by the odometry's relative motion replaces it. The pose must be final before the
    // cameras' world poses are computed, because the stereo points are placed with them.
    void createKeyFrame(Map &map, const Slam::Input &input, bool detached) override {
        LUMORIX_CHECK(!input.poseTrail.empty(), "empty pose trail");
        const Slam::TrailPose &newest = input.poseTrail.front();
        const util::SE3 vio = util::SE3::fromMatrix(newest.worldToCamera).inverse();
        const int id = nextKeyFrameId++;
        KeyFrame &keyFrame = map.beginKeyFrame(id);
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.time = newest.time;
        keyFrame.previous = nullptr;
        if (slamParameters.useAbsolutePosePrior && input.hasExternalPose) {
            map.addExternalPoseMeasurement(id) = input.externalPose;
        }
        // Kept without the correction, because updateReferencePose derives the whole correction
        // anew from this raw pose and the optimised one.
        lastVioPose = vio;
        keyFrame.vioPose = referenceCorrection * vio;
        // The correction turns the pose about the vertical and shifts it; the
        // covariance, in the key frame's own axes, stays.
        keyFrame.vioPoseCovariance = input.vioPoseCovariance.cast<float>();
        keyFrame.hasVioPrior = !slamParameters.fixedMap;
        util::SE3 pose = keyFrame.vioPose;

        util::SE3 rel;
        // The pending key frame is not counted here, so the first one in an empty map keeps its
        // corrected VIO pose.
        if (map.keyFrameCount() > 0) {
            KeyFrame *previous = nullptr;
            if (!detached) {
                previous = &*map.keyFramesReversed().begin();
                map.setPreviousKeyFrame(id, previous->id);
            }
            std::size_t k = input.poseTrail.size();
            for (std::size_t i = 0; i < input.poseTrail.size(); ++i) {
                if (input.poseTrail[i].frameNumber == previousFrameNumber) {
                    k = i;
                    break;
                }
            }
            if (k == input.poseTrail.size()) {
                // The first key frame of a session on a loaded map has no
                // earlier key frame of this odometry to be linked to: the
                // stored ones came from another run.
                if (previousFrameNumber >= 0) util::warn("missing key frame in pose trail, skipping VIO constraint");
            } else {
                // Leads from the previous input's camera to the newest one. Both poses come from
                // the raw trail, so the map correction plays no part.
                rel = util::SE3::fromMatrix(newest.worldToCamera * util::inverseTransform(input.poseTrail[k].worldToCamera));
                pendingRelativePose = rel * pendingRelativePose;
                Uncertainty block{};
                // Entries 0 to k - 1 are newer than the previous input's frame: k = 3 sums entries
                // 0, 1 and 2. With k = 0, the same frame again, entry 0 is still taken, so the sum
                // is not left empty.
                const std::size_t end = std::max<std::size_t>(k, 1);
                for (std::size_t i = 0; i < end; ++i) {
                    const double *terms = input.poseTrail[i].uncertainty.data();
                    for (std::size_t j = 0; j < block.size(); ++j) block[j] += float(terms[j]);
                }
                // The trail's terms are in the odometry's world axes; the
                // link's residual is in the previous key frame's camera axes.
                block = rotateUncertainty(block, input.poseTrail[k].worldToCamera.topLeftCorner<3, 3>());
                pendingUncertainty = block;
                if (previous) {
                    // Key-frame poses are camera-to-world while the pending pose leads from the
                    // previous camera to this one, hence the inverse. Starting from the stored
                    // pose keeps whatever optimisation has done to it.
                    pose = previous->pose * pendingRelativePose.inverse();
                    OdometryLink &link = map.odometryLink(previous->id, id);
                    link.type = OdometryLink::kMeasured;
                    link.relativePose() = pendingRelativePose;
                    link.uncertainty() = block;
                }
            }
        }
        previousFrameNumber = newest.frameNumber;
        if (slamParameters.planarMotion) pose.translation.z() = 0.0;
        keyFrame.pose = pose;

        // Cameras of the frame set, registered once.
        input.frameSet->getTrackerFrames(frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (map.hasCamera(int(i))) continue;
            Camera &camera = map.addCamera(int(i));
            camera.id = int(i);
            camera.model = Camera::Model::createWrapped(slamParameters, frames[i]->camera);
            // Leads from camera 0 to camera i, since a key frame's pose is that of camera 0; for i
            // = 0 it is the identity.
            camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera() *
                                                util::inverseTransform(frames[0]->getImuToCamera()));
        }
        // This setting also skips the map-point creator and the pruning of the track tables; the
        // cameras are registered either way.
        if (!slamParameters.stereoTrackMapPoints) return;

        cameraToWorld.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            cameraToWorld.push_back(keyFrame.pose * map.camera(int(i)).pose.inverse());
        }
        // An id left over from the last key frame would make its track look like a duplicate and
        // cost it its observation.
        emptyKeepingCapacity(keyFrameMapPoints);
        addStereoTrackMapPoints(map, keyFrame, input);

        if (!frames.empty() && map.hasCamera(0)) {
            const float focalLength = float(frames[0]->camera->getFocalLength());
            const int second = map.hasCamera(1) ? 1 : 0;
            mapPointCreator->createMapPoints(map, keyFrame, *input.frameSet, &input.stereoTracks, map.camera(0),
                                             focalLength, second, trackToMapPoint, mapPointToTrack, !detached, rel,
                                             false);
        }

        // Only the tracks seen in this key frame keep their map point.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (keyFrameMapPoints.contains(it->second)) {
                ++it;
                continue;
            }
            mapPointToTrack.erase(it->second);
            // The post-increment steps on before the erase: flat_hash_map's erase returns no next
            // iterator but leaves the others valid.
            trackToMapPoint.erase(it++);
        }
    }

    // Without this reset the next createKeyFrame would multiply its motion onto the old one, and
    // its link would span two inputs.
    int endFrame() override {
        pendingRelativePose = util::SE3();
        pendingUncertainty = Uncertainty{};
        return 0;
    }

    void setNextKeyFrameId(int id) override {
        LUMORIX_ASSERT(id > 0, 109);
        LUMORIX_ASSERT(id >= nextKeyFrameId, 110);
        nextKeyFrameId = id;
    }

    // The pose passed in has to belong to the key frame of the latest createKeyFrame, because it
    // is compared with lastVioPose. The new correction moves that raw pose to the key frame's map
    // position but turns it only by the yaw part of the difference.
    void updateReferencePose(const util::SE3 &keyFrameMapPose, bool referenceReset) override {
        const Eigen::Matrix4d vioInverse = lastVioPose.inverse().matrix();
        const Eigen::Matrix4d c = keyFrameMapPose.matrix() * vioInverse;
        const Eigen::Matrix3d yaw = util::yawRotation(c.topLeftCorner<3, 3>());
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = yaw * lastVioPose.rotationMatrix();
        m.block<3, 1>(0, 3) = keyFrameMapPose.translation;
        // The translation comes to the map position minus yaw times the VIO position: without yaw,
        // VIO (1, 0, 0) and map (1.3, -0.2, 0.1) give a shift of (0.3, -0.2, 0.1).
        util::SE3 corrected = util::SE3::fromMatrix(m * vioInverse);
        if (!referenceReset) {
            const double w = double(slamParameters.referenceSmoothing);
            corrected.rotation = slerpShorter(referenceCorrection.rotation, corrected.rotation, w);
            corrected.translation = (1.0 - w) * referenceCorrection.translation + w * corrected.translation;
        }
        referenceCorrection = corrected;
    }

    bool hasDebugOutput() const override { return mapPointCreator->hasDebugOutput(); }

    int trackIdForMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:

    void addStereoTrackMapPoints(Map &map, KeyFrame &keyFrame, const Slam::Input &input) {
        const StereoTrackDescriptorStore &store = input.descriptors;
        // Descriptors belong to tracks by list position, so with differing counts none is used;
        // points and observations are still made.
        const bool withDescriptors = store.featureDescriptors.size() == input.stereoTracks.size() &&
                                     (store.descriptorSize == 32 || store.descriptorSize == 64);
        for (std::size_t t = 0; t < input.stereoTracks.size(); ++t) {
            const tracker::Feature &track = input.stereoTracks[t];
            if (!tracker::isGoodStatus(track.status[0])) continue;
            MapPointObservation &observation = scratchObservation;
            observation.keyPoints.clear();
            observation.depth = track.reservedValue;
            observation.isStereo = false;
            bool hasPosition = false;
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            for (int s = 0; s < 2; ++s) {
                if (s == 1 && !slamParameters.stereoSecondKeyPoint) break;
                if (!tracker::isGoodStatus(track.status[s])) continue;
                const int c = track.cameraIndex[s];
                if (c < 0 || std::size_t(c) >= frames.size() || !map.hasCamera(c)) continue;
                const Eigen::Vector2f pixel(track.point[s].x, track.point[s].y);
                Eigen::Vector2f modelPoint;
                if (map.camera(c).model->imageToModel(pixel, &modelPoint)) {
                    observation.keyPoints.push_back({c, modelPoint});
                } else if (s == 0) {
                    // Leaves the key-point list empty, which drops the track below without trying
                    // the second view.
                    break;
                }
                // Only view 0 places a point. Without a positive depth a track can still observe a
                // point it already has, but cannot start a new one.
                if (s == 0 && track.reservedValue > 0.0f) {
                    Eigen::Vector3d ray;
                    if (frames[std::size_t(c)]->camera->pixelToRay(pixel.cast<double>(), ray)) {
                        position = cameraToWorld[std::size_t(c)] * (ray * double(track.reservedValue));
                        hasPosition = true;
                    }
                }
            }
            // Without view 0's key point the observation could not be placed
            // again (its depth needs that key point's bearing): drop the track.
            if (observation.keyPoints.empty() || observation.keyPoints.front().cameraId != track.cameraIndex[0]) {
                continue;
            }
            if (tracker::isGoodStatus(track.status[0]) && tracker::isGoodStatus(track.status[1]) &&
                track.reservedValue > 0.0f) {
                // Marks a second view that is present only through the depth; when its key point
                // may be stored itself, the flag stays off.
                observation.isStereo = !slamParameters.stereoSecondKeyPoint;
            }

            int m = -1;
            const auto known = trackToMapPoint.find(track.id);
            if (known != trackToMapPoint.end()) {
                m = known->second;
                // The map may have removed the point since the last key frame. The stale
                // trackToMapPoint entry is overwritten if a new point is made, else pruned at the
                // end of createKeyFrame.
                if (!map.hasMapPoint(m, false)) {
                    mapPointToTrack.erase(m);
                    m = -1;
                }
            }
            // The number is spent even if the track then proves to have no position, so ids can
            // have gaps.
            if (m == -1) m = nextMapPointId++;
            if (!keyFrameMapPoints.insert(m).second) continue;
            if (!map.hasMapPoint(m, false)) {
                if (!hasPosition) continue;
                map.addPendingMapPoint(m).position = position;
                trackToMapPoint[track.id] = m;
                mapPointToTrack[m] = track.id;
            }
            MapPointObservation &stored = map.addObservation(keyFrame.id, m);
            observation.mapPointId = m;
            stored = observation;

            if (!withDescriptors) continue;
            const FeatureDescriptors &refs = store.featureDescriptors[t];
            const Eigen::Vector3d &pointPosition = map.mapPoint(m, true).position;
            for (int s = 0; s < 2; ++s) {
                if (!tracker::isGoodStatus(track.status[s]) || !refs.slot[s].present) continue;
                const std::int64_t index = refs.slot[s].index;
                const std::size_t size = std::size_t(store.descriptorSize);
                if (index < 0 || std::size_t(index) >= store.descriptorObservations.size() ||
                    (std::size_t(index) + 1) * size > store.descriptorBytes.size())
                    continue;
                // Needed again here: with stereoSecondKeyPoint off, the loop above stops before it
                // looks at the second view's camera index.
                const int c = track.cameraIndex[s];
                if (c < 0 || std::size_t(c) >= frames.size()) continue;
                DescriptorObservationView view;
                static_cast<DescriptorObservationBase &>(view) = store.descriptorObservations[std::size_t(index)];
                view.bytes = store.descriptorBytes.data() + std::size_t(index) * size;
                const Eigen::Vector3f d =
                    (pointPosition.cast<float>() - cameraToWorld[std::size_t(c)].translation.cast<float>());
                const float length = d.norm();
                const Eigen::Vector3f direction = length > 0.0f ? Eigen::Vector3f(d / length) : d;
                for (int i = 0; i < 3; ++i) view.direction[i] = direction[i];
                // At scale 1, a distance of 5 and a focal length of 500 give log(0.01), about
                // -4.6.
                view.logScaledDistance =
                    std::log(length / (float(frames[std::size_t(c)]->camera->getFocalLength()) * view.scale));
                map.addDescriptor(m, view, size);
            }
        }
    }

    const odometry::SlamParameters &slamParameters;
    int &nextMapPointId;
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    int previousFrameNumber = -1;
    util::SE3 pendingRelativePose;
    Uncertainty pendingUncertainty{};
    util::SE3 referenceCorrection;
    util::SE3 lastVioPose;
    // The two tables mirror each other: a new point is entered in both, and pruning removes it
    // from both. Change them together, or trackIdForMapPoint will name a track that has moved on
    // to another point.
    TrackMap trackToMapPoint;
    TrackMap mapPointToTrack;
    absl::flat_hash_set<int> keyFrameMapPoints;
    std::vector<tracker::Frame *> frames;
    std::vector<util::SE3> cameraToWorld;
    MapPointObservation scratchObservation;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                                                         const odometry::Parameters &parameters,
                                                         DebugPublisher *debug) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, firstFrameSet, parameters, debug);
}

void transformMap(Map &map, const util::SE3 &T) {
    for (KeyFrame &keyFrame : map.keyFrames()) keyFrame.pose = T * keyFrame.pose;
    for (MapPoint &point : map.mapPoints()) point.position = T * point.position;
}

bool alignMapToVio(Map &map, bool useNewestKeyFrame, float minAngleDegrees) {
    (void)useNewestKeyFrame;
    if (map.keyFrameCount() == 0) return false;
    const KeyFrame &newest = *map.keyFramesReversed().begin();
    const Eigen::Matrix3d R = newest.vioPose.rotationMatrix() * newest.pose.rotationMatrix().transpose();
    const Eigen::Vector3d p = map.keyFrames().begin()->pose.translation;
    // This is x -> R (x - p) + p written as one transform, so the oldest key frame's position p
    // stays put.
    const util::SE3 T(p - R * p, Eigen::Quaterniond(R).normalized());
    // Rounding can put the cosine a hair outside [-1, 1].
    const double cosine = std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0);
    // A rotation by angle a has trace 1 + 2 cos a: 10 degrees gives 2.970, hence a cosine of
    // 0.985. An angle equal to the limit still moves the map.
    const double angle = std::acos(cosine) * 180.0 / M_PI;
    if (double(minAngleDegrees) > angle) return false;
    transformMap(map, T);
    return true;
}

}  // namespace slam
