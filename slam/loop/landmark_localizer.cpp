// Localization against AprilTag landmarks: the first time enough landmark
// observations exist the whole map moves rigidly so that the pending key frame
// agrees with its first landmark observation; every call then aligns the map
// to the landmarks with the checked landmark optimization.

#include "parameters/parameters.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

class LandmarkLocalizerImpl final : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer)
        : parameters_(parameters), optimizer_(optimizer) {}

    bool isLocalized() const override { return localized_; }

    bool localize(Map &map, ReRecognition::Result &result) override {
        result.keyFrame = nullptr;
        KeyFrame *k = map.pendingKeyFrame();
        if (!k || map.keyFrameLandmarkObservations(k->id).empty()) return false;
        if (!localized_) {
            std::size_t observations = 0;
            for (const Landmark &landmark : map.landmarks()) observations += map.landmarkObservationCount(landmark.id);
            if (observations < parameters_.landmarkMinObservations) return false;
            alignToFirstObservation(map, *k);
        }
        if (!optimizer_.optimizeLandmarks(map, *k, result.stats)) {
            ++failures_;
            return false;
        }
        failures_ = 0;
        localized_ = true;
        return true;
    }

    bool shouldReset(Map &map) override {
        if (map.keyFrameCount() == 0 || parameters_.landmarkMaxFailures == 0 ||
            failures_ < parameters_.landmarkMaxFailures) {
            return false;
        }
        // The core clears the map: the next map must be aligned from scratch.
        failures_ = 0;
        localized_ = false;
        return true;
    }

private:
    // Moves the whole map by the one rigid transform that puts the key frame
    // where its first landmark observation says it is. Map points move with
    // the key frames that observe them; landmarks already are in the tag frame.
    void alignToFirstObservation(Map &map, KeyFrame &k) {
        const LandmarkObservation &o = *map.keyFrameLandmarkObservations(k.id).begin();
        const Landmark &landmark = map.landmark(o.landmarkId);
        // Key frame to world: observing camera to world after key frame to camera.
        const util::SE3 w = landmark.pose * o.pose * map.camera(o.cameraId).pose;
        const util::SE3 t = w * k.pose.inverse();
        k.pose = (t * k.pose).normalized();
        for (KeyFrame &keyFrame : map.keyFrames()) keyFrame.pose = (t * keyFrame.pose).normalized();
        for (MapPoint &point : map.mapPoints()) point.position = t * point.position;
        // Points made by the pending key frame are not in the stored table.
        for (const MapPointObservation &observation : map.keyFrameObservations(k.id)) {
            if (map.hasMapPoint(observation.mapPointId)) continue;
            MapPoint &point = map.mapPoint(observation.mapPointId, true);
            point.position = t * point.position;
        }
    }

    const odometry::SlamParameters &parameters_;
    LoopClosureOptimizer &optimizer_;
    std::uint64_t failures_ = 0;
    bool localized_ = false;
};

}  // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(const odometry::SlamParameters &parameters,
                                                             LoopClosureOptimizer &loopClosureOptimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, loopClosureOptimizer);
}

}  // namespace slam
