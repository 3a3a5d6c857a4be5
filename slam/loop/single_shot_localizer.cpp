// Single-shot localization of the pending key frame in a loaded map.

#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Takes one pose from a whole-map query, gives it to the pending key frame, then places that
// frame's new points from depth. The recognizer is held by reference and must outlive this object.
class SingleShotLocalizer final : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition &reRecognition) : reRecognition_(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
        KeyFrame *k = map.pendingKeyFrame();
        if (!k) return false;
        reRecognition_.matchWholeMap(map, *k, camera, result);
        // No match counts as failure, and the key frame and map points are still unchanged here.
        if (result.matches.empty()) return false;
        k->pose = result.pose;
        // The prior repeats the map pose with zero covariance, so the two agree exactly.
        k->vioPose = result.pose;
        k->vioPoseCovariance.setZero();
        k->hasVioPrior = true;
        for (const MapPointObservation &observation : map.keyFrameObservations(k->id)) {
            // Stored points keep their position; only pending ones are placed below.
            if (map.hasMapPoint(observation.mapPointId, false)) {
                util::warn("unexpected existing map point in localization\n");
                continue;
            }
            MapPoint &point = map.mapPoint(observation.mapPointId, true);
            Eigen::Vector3d position;
            // Uses the pose set above, so that assignment must come first. Without usable depth
            // the point keeps its position.
            if (observation.pointFromDepth(k->pose, map, position)) point.position = position;
        }
        return true;
    }

    cv::Mat debugImage(const cv::Mat &image) override { return reRecognition_.debugImage(image); }

private:
    ReRecognition &reRecognition_;
};

}  // namespace

std::unique_ptr<Localizer> Localizer::create(ReRecognition &reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

}  // namespace slam
