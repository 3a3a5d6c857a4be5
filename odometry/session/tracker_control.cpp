/*
 * Turns each frame set into feature tracks and decides from the rays of those tracks whether the
 * camera moved. apply fetches the tracker frames, runs the descriptor or the optical-flow tracker,
 * and then collects one ray per track and camera for visualStationarity. The trackers call back
 * into predictPoints through predict_, which reaches the VIO state through adapter_, so that
 * pointer has to be set before a tracker runs. Trackers, reference rays and the time of the last
 * moving frame persist between calls, so frame sets have to arrive in time order.
 */
#include "odometry/session/tracker_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "odometry/tracks/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/tracker.hpp"

namespace odometry {
namespace {

using tracker::Feature;

class TrackerControlImpl final : public TrackerControl {
public:
    // The callback captures this, so the object has to stay at one address while a tracker may use
    // predict_; build creates it on the heap.
    explicit TrackerControlImpl(const Parameters &parameters) : parameters_(parameters) {
        // Built once: the function only reaches the adapter of the running apply.
        predict_ = [this](const std::vector<Feature::Point> &points, const std::vector<int> &trackIds,
                          const tracker::Frame *from, const tracker::Frame *to, int fromPrevious, int toPrevious,
                          std::vector<Feature::Point> &predicted) {
            predictPoints(*adapter_, parameters_, points, trackIds, from, to, fromPrevious, toPrevious, predicted);
        };
    }

    void apply(const VioAdapter &adapter, std::shared_ptr<tracker::FrameSet> frameSet, Output &out) override {
        out.clear();
        adapter_ = &adapter;
        frameSet->getTrackerFrames(frames_);
        // Found from the first frame set and reused afterwards, so the cameras and their order
        // have to stay the same for the control's lifetime. The descriptor tracker is built from
        // these rectangles and needs them first.
        if (!overlaps_) makeOverlaps();
        FrameVisualization *visualization = frameSet->visualization.get();
        if (visualization) visualization->overlaps = overlaps_;

        const std::int32_t kind = frameSet->getSelectionMode();
        if (kind != tracker::NO_DESCRIPTORS) {
            if (!descriptorTracker_) {
                descriptorTracker_ = tracker::DescriptorTracker::build(kind, true, *overlaps_, parameters_);
                if (debugApi_) descriptorTracker_->connectDebugAPI(debugApi_);
            }
            descriptorResult_.clear();
            descriptorTracker_->track(frames_, predict_, frameSet->time, frameSet->frameNumber, descriptorResult_,
                                      visualization);
            out = descriptorResult_;
        } else {
            const Eigen::Matrix4d *posePrediction = nullptr;
            // Entry 0 is the trail pose and entry 1 the current one, both for the first camera.
            // They are stored in a member because the tracker input carries only a pointer, which
            // stays null when this branch is skipped.
            if (parameters_.tracker.useUprightRansac && !frames_.empty()) {
                const Eigen::Matrix4d imuToCamera = frames_[0]->getImuToCamera();
                poses_[0] = adapter.trailCameraToWorld(imuToCamera);
                poses_[1] = adapter.cameraToWorld(imuToCamera);
                posePrediction = poses_;
            }
            if (!tracker_) {
                tracker_ = tracker::Tracker::build(parameters_);
                if (debugApi_) tracker_->connectDebugAPI(debugApi_);
            }
            tracker::Tracker::Input input;
            input.frames = frameSet;
            input.overlaps = overlaps_.get();
            input.predict = &predict_;
            input.posePrediction = posePrediction;
            tracker_->track(input, out.features);
        }
        if (visualization) {
            visualization->features.insert(visualization->features.end(), out.features.begin(), out.features.end());
        }
        // The adapter is borrowed for this call only; predict_ would dereference null if it ran
        // after this point.
        adapter_ = nullptr;

        collectRays(out.features);
        const bool still = visualStationarity(referenceRays_, currentRays_, parameters_);
        out.moving = !still;
        const double time = frameSet->time;
        // The reference stays put while the camera is still, so slow drift adds up. With a limit
        // of 0.2 degrees, a turn of 0.05 degrees per frame is over it by the fifth frame, at 0.25
        // degrees.
        if (!still) {
            // The swap leaves the old reference in currentRays_; collectRays clears it on the next
            // call and reuses the buffers.
            std::swap(referenceRays_, currentRays_);
            stillSince_ = time;
        }
        // The duration counts from the last moving frame, not from the first still one. On a
        // moving frame the difference is zero.
        out.stationaryLong = time - stillSince_ >= double(parameters_.odometry.visualStationarityMinDuration);
        out.frameInterval = firstFrame_ ? 0.0 : time - lastFrameTime_;
        lastFrameTime_ = time;
        firstFrame_ = false;
    }

    void removeTrack(int trackId) override {
        if (tracker_) tracker_->removeTrack(trackId);
    }

    void connectDebugAPI(DebugAPI *debugApi) override {
        debugApi_ = debugApi;
        if (tracker_) tracker_->connectDebugAPI(debugApi);
        if (descriptorTracker_) descriptorTracker_->connectDebugAPI(debugApi);
    }

private:
    void makeOverlaps() {
        tracker::FrameSet::findOverlappingPairs(frames_, pairs_);
        overlaps_ = std::make_shared<std::vector<tracker::OverlapRect>>();
        overlaps_->reserve(pairs_.size());
        for (const tracker::FrameSet::OverlappingPair &p : pairs_) {
            overlaps_->push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
        }
    }

    /// The unit rays of the tracks' good first observations, per tracker frame.
    void collectRays(const std::vector<Feature> &features) {
        currentRays_.resize(frames_.size());
        for (RayList &rays : currentRays_) rays.clear();
        bool sorted = true;
        for (const Feature &f : features) {
            if (!tracker::isGoodStatus(f.status[0])) continue;
            const int c = f.cameraIndex[0];
            // Pre-tracked input can name a camera the frame set does not have.
            if (c < 0 || std::size_t(c) >= frames_.size() || !frames_[std::size_t(c)]->camera) continue;
            Eigen::Vector3d ray;
            if (!frames_[std::size_t(c)]->camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray)) {
                continue;
            }
            RayList &rays = currentRays_[std::size_t(c)];
            // A repeated id directly after itself overwrites the stored ray, so the ids 3, 3, 5
            // give two entries and the second ray of 3 wins.
            if (!rays.empty() && rays.back().id == f.id) {
                rays.back().ray = ray.cast<float>();
                continue;
            }
            // Order matters only within one camera's list: ids 4, 9 in camera 0 followed by 2 in
            // camera 1 still count as sorted.
            if (!rays.empty() && rays.back().id > f.id) sorted = false;
            rays.push_back({f.id, ray.cast<float>()});
        }
        if (sorted) return;
        for (RayList &rays : currentRays_) {
            std::sort(rays.begin(), rays.end(), [](const TrackRay &a, const TrackRay &b) { return a.id < b.id; });
            // std::unique drops only neighbouring duplicates, so it relies on the sort just
            // before.
            rays.erase(std::unique(rays.begin(), rays.end(),
                                   [](const TrackRay &a, const TrackRay &b) { return a.id == b.id; }),
                       rays.end());
        }
    }

    const Parameters &parameters_;
    DebugAPI *debugApi_ = nullptr;
    std::unique_ptr<tracker::Tracker> tracker_;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker_;
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps_;
    std::vector<RayList> referenceRays_;
    bool firstFrame_ = true;
    double lastFrameTime_ = 0.0;
    // The first apply has no reference rays, counts as moving and overwrites this value before it
    // is read.
    double stillSince_ = std::numeric_limits<double>::infinity();
    std::vector<tracker::Frame *> frames_;
    Output descriptorResult_;
    std::vector<RayList> currentRays_;

    std::vector<tracker::FrameSet::OverlappingPair> pairs_;
    const VioAdapter *adapter_ = nullptr;
    tracker::PredictFunction predict_;
    Eigen::Matrix4d poses_[2];
};

}  // namespace

std::unique_ptr<TrackerControl> TrackerControl::build(const Parameters &parameters) {
    return std::make_unique<TrackerControlImpl>(parameters);
}

bool TrackerControl::visualStationarity(const std::vector<RayList> &reference, const std::vector<RayList> &current,
                                        const Parameters &parameters) {
    if (reference.empty()) return false;
    const float angle = float(parameters.tracker.visualStationarityMaxAngle * M_PI / 180.0);
    // The cosine falls as the angle grows, so a dot product at or above minCos means a turn within
    // the limit. This holds only for unit rays.
    const float minCos = std::cos(angle);
    int matched = 0;
    int still = 0;
    const std::size_t cameras = std::min(reference.size(), current.size());
    for (std::size_t k = 0; k < cameras; ++k) {
        const RayList &a = reference[k];
        const RayList &b = current[k];
        // Both lists ascend by id: one merge pass finds the common ids.
        std::size_t i = 0;
        // The index i carries over from ray to ray. For reference ids 2, 5, 9 and current ids 3,
        // 5, 10, id 3 moves i to 5 without a match, 5 matches, and 10 runs off the end, which
        // stops the loop.
        for (const TrackRay &r : b) {
            while (i < a.size() && a[i].id < r.id) ++i;
            if (i == a.size()) break;
            if (a[i].id != r.id) continue;
            ++matched;
            if (a[i].ray.dot(r.ray) >= minCos) ++still;
        }
    }
    // Keeps 0 / 0 out of the share below, which a required count of zero would otherwise let
    // through.
    if (matched == 0) return false;
    // With 200 target features and a ratio of 0.15 about 30 matches are needed: 29 are too few, 31
    // are enough.
    if (float(parameters.tracker.targetFeatureCount) * parameters.tracker.visualStationarityMinMatchRatio >
        float(matched)) {
        return false;
    }
    return float(still) / float(matched) >= parameters.tracker.visualStationarityMinStillRatio;
}

void TrackerControl::predictPoints(const VioAdapter &adapter, const Parameters &parameters,
                                   const std::vector<Feature::Point> &points, const std::vector<int> &trackIds,
                                   const tracker::Frame *from, const tracker::Frame *to, int fromPrevious,
                                   int toPrevious, std::vector<Feature::Point> &predicted) {
    // Cleared before the points are read, so predicted must not be the same vector as points.
    predicted.clear();
    const Eigen::Matrix4d fromImuToCamera = from->getImuToCamera();
    const Eigen::Matrix4d toImuToCamera = to->getImuToCamera();
    const Eigen::Matrix4d sourceToWorld =
        fromPrevious ? adapter.trailCameraToWorld(fromImuToCamera) : adapter.cameraToWorld(fromImuToCamera);
    const Eigen::Matrix4d worldToTarget =
        toPrevious ? adapter.trailWorldToCamera(toImuToCamera) : adapter.worldToCamera(toImuToCamera);
    const double depth = parameters.tracker.predictionDepth;
    const bool allowTwoPose = !parameters.tracker.useStereo;
    const tracker::Camera *source = from->camera.get();
    const tracker::Camera *target = to->camera.get();

    for (std::size_t i = 0; i < points.size(); ++i) {
        // Starts as a copy of the input, so each failing step below leaves the point where it was.
        Feature::Point out = points[i];
        Eigen::Vector3d world;
        // trackIds may be shorter than points; points beyond its end go straight to the ray.
        bool known = i < trackIds.size() && adapter.triangulateTrack(trackIds[i], allowTwoPose, depth, -1.0, -1.0,
                                                                     &world);
        if (!known && source) {
            Eigen::Vector3d ray;
            if (source->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray)) {
                // The depth scales a unit ray, so it is a distance from the camera centre and not
                // a z coordinate.
                world = sourceToWorld.topLeftCorner<3, 3>() * (ray * depth) + sourceToWorld.topRightCorner<3, 1>();
                known = true;
            }
        }
        if (known && target) {
            const Eigen::Vector3d inTarget =
                worldToTarget.topLeftCorner<3, 3>() * world + worldToTarget.topRightCorner<3, 1>();
            Eigen::Vector2d pixel;
            if (target->rayToPixel(inTarget, pixel)) {
                out.x = float(pixel.x());
                out.y = float(pixel.y());
            }
        }
        predicted.push_back(out);
    }
}

}  // namespace odometry
