#include "slam/mapping/mapper.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "slam/features/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/records/mapper_output.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/transform.hpp"

namespace slam {
namespace {

/// A frame without a pose (the mapper writes it).
std::shared_ptr<MapperFrame> newFrame(std::shared_ptr<const lumorix::Camera> camera,
                                      std::shared_ptr<lumorix::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<MapperFrame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

/// The frames of a key frame's frame set, without poses: the primary frame
/// always (image: data image 0's shared bitmap, empty without data images);
/// the colour frame when frame 0 has a shared image (primary camera); the
/// depth frame when frame 0 has a depth source (`depthCamera`, its depth
/// bitmap and scale); the secondary frame when data image 1 has a bitmap
/// other than image 0's. Keeps no reference to `frameSet` (a pooled object),
/// only to the bitmaps.
std::shared_ptr<MapperFrameSet> makeFrameSet(const tracker::FrameSet &frameSet,
                                             const std::shared_ptr<const lumorix::Camera> &primaryCamera,
                                             std::shared_ptr<const lumorix::Camera> secondaryCamera,
                                             std::shared_ptr<const lumorix::Camera> depthCamera, bool depthAligned) {
    FrameList scratch;
    auto out = std::make_shared<MapperFrameSet>();
    out->depthAligned = depthAligned;
    out->primaryFrame = newFrame(primaryCamera, frameSetApiData(frameSet, 0), -1.0);
    if (std::shared_ptr<util::Bitmap> colour = frameSetSharedImage(frameSet, 0, scratch)) {
        out->rgbFrame = newFrame(primaryCamera, std::move(colour), -1.0);
    }
    if (const std::shared_ptr<util::Bitmap> depth = frameSetDepthImage(frameSet, scratch)) {
        out->depthFrame =
            newFrame(std::move(depthCamera), depth, frameSetDepthSource(frameSet, scratch)->getDepthScale());
    }
    const std::shared_ptr<util::Bitmap> first = frameSetApiData(frameSet, 0);
    const std::shared_ptr<util::Bitmap> second = frameSet.images[1] ? frameSetApiData(frameSet, 1) : nullptr;
    if (second && second != first) out->secondaryFrame = newFrame(std::move(secondaryCamera), second, -1.0);
    return out;
}

lumorix::Pose toPose(double time, const Eigen::Matrix4d &m) {
    lumorix::Matrix4d rows;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) rows[std::size_t(r)][std::size_t(c)] = m(r, c);
    }
    return lumorix::detail::poseOfMatrix(time, rows);
}

bool samePose(const util::SE3 &a, const util::SE3 &b) {
    // Exact comparison, component by component (a NaN is never equal).
    for (int i = 0; i < 3; ++i) {
        if (!(a.translation[i] == b.translation[i])) return false;
    }
    return a.rotation.x() == b.rotation.x() && a.rotation.y() == b.rotation.y() && a.rotation.z() == b.rotation.z() &&
           a.rotation.w() == b.rotation.w();
}

/// What the completions share with the mapper, and may outlive it: the frame
/// sets whose images wait for a delivered output, and the shutdown handshake.
struct Delivery {
    std::mutex mutex;
    std::condition_variable doneCondition;
    /// Output sequence number that introduced the key frame, its frame set.
    std::deque<std::pair<std::uint64_t, std::shared_ptr<MapperFrameSet>>> waiting;
    bool done = false;

    /// Output `sequence` was delivered (or needs no delivery): the images of
    /// every key frame added up to it are dropped.
    void complete(std::uint64_t sequence, bool finalMap) {
        std::vector<std::shared_ptr<MapperFrameSet>> released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!waiting.empty() && waiting.front().first <= sequence) {
                released.push_back(std::move(waiting.front().second));
                waiting.pop_front();
            }
        }
        std::vector<std::shared_ptr<MapperFrameSetView>> views;
        {
            std::lock_guard<std::mutex> lock(mapperFrameMutex());
            for (const auto &frameSet : released) {
                for (MapperFrame *frame : {frameSet->primaryFrame.get(), frameSet->secondaryFrame.get(),
                                           frameSet->rgbFrame.get(), frameSet->depthFrame.get()}) {
                    if (frame) frame->image.reset();
                }
                if (frameSet->view) views.push_back(frameSet->view);
            }
        }
        for (const auto &view : views) view->imagesDropped();
        if (finalMap) {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            doneCondition.notify_all();
        }
    }
};

class MapperImpl final : public Mapper {
public:
    MapperImpl(MapperOutputSink &outputs, const OutputFunction &onOutput,
               const tracker::FrameSet &firstFrameSet)
        : outputs_(outputs),
          onOutput_(onOutput),
          views_(std::make_shared<MapperViewsShared>()),
          delivery_(std::make_shared<Delivery>()) {
        firstFrameSet.getTrackerFrames(scratch_);
        cameraToPrimary_.push_back(Eigen::Matrix4d::Identity());
        for (std::size_t i = 1; i < scratch_.size(); ++i) {
            const Eigen::Matrix4d m = scratch_[0]->getImuToCamera() * scratch_[i]->getImuToCamera().inverse();
            // Through SE3 as the map stores transforms: an exact rigid motion.
            cameraToPrimary_.push_back(util::SE3::fromMatrix(m).matrix());
        }
    }

    void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override {
        const std::shared_ptr<const tracker::Camera> camera0 = frameSetSharedCamera(frameSet, 0, scratch_);
        if (!primaryCamera_) primaryCamera_ = handle(camera0);

        std::shared_ptr<const lumorix::Camera> depthCamera;
        bool depthAligned = false;
        if (frameSetDepthImage(frameSet, scratch_)) {
            const std::shared_ptr<const tracker::Camera> own = frameSetDepthSource(frameSet, scratch_)->getDepthCamera();
            if (own && own != camera0) {
                depthCamera = handle(own);
            } else {
                depthCamera = primaryCamera_;
                depthAligned = true;
            }
        }
        const std::shared_ptr<util::Bitmap> second = frameSet.images[1] ? frameSetApiData(frameSet, 1) : nullptr;
        if (!secondaryCamera_ && second && second != frameSetApiData(frameSet, 0)) {
            secondaryCamera_ = handle(frameSetSharedCamera(frameSet, 1, scratch_));
        }

        Held held;
        held.frameSet = makeFrameSet(frameSet, primaryCamera_, secondaryCamera_, depthCamera, depthAligned);
        held.pointCloud = keyFrame.pointCloud;
        held.time = keyFrame.time;
        held.pose = keyFrame.pose;
        writePoses(held);
        const std::int64_t id = keyFrame.id;
        held_[id] = std::move(held);
        addedIds_.insert(id);
        updatedIds_.insert(id);
    }

    void updateMap(const Map &map) override {
        auto it = held_.begin();
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            while (it != held_.end() && it->first < keyFrame.id) it = remove(it);
            if (it == held_.end()) break;
            if (it->first != keyFrame.id) continue;  // never held (a loaded map's key frame)
            Held &held = it->second;
            if (!samePose(held.pose, keyFrame.pose)) {
                held.pose = keyFrame.pose;
                writePoses(held);
                updatedIds_.insert(it->first);
            }
            ++it;
        }
        while (it != held_.end()) it = remove(it);
    }

    void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) override {
        if (!mesh) return;
        mesh_ = std::move(mesh);
    }

    void setCounts(std::uint64_t loopClosures, std::uint64_t relocalizations) override {
        loopClosures_ = loopClosures;
        relocalizations_ = relocalizations;
    }

    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<MapperOutput>();
        output->finalMap = finalMap;
        output->loopClosures = loopClosures_;
        output->relocalizations = relocalizations_;
        output->views = views_;
        output->keyFrames.reserve(held_.size());
        for (const auto &entry : held_) {
            MapperKeyFrame &keyFrame = output->keyFrames.emplace_back();
            keyFrame.id = entry.first;
            keyFrame.frameSet = entry.second.frameSet;
            keyFrame.pointCloud = entry.second.pointCloud;
        }
        output->updatedKeyFrames.assign(updatedIds_.begin(), updatedIds_.end());

        const std::uint64_t sequence = ++sequence_;
        {
            std::lock_guard<std::mutex> lock(delivery_->mutex);
            for (std::int64_t id : addedIds_) {
                const auto found = held_.find(id);
                if (found != held_.end()) delivery_->waiting.emplace_back(sequence, found->second.frameSet);
            }
        }
        addedIds_.clear();
        updatedIds_.clear();

        // The output function may set the mesh this output carries (the
        // final map's mesh is built in it), so the mesh is attached after it.
        if (onOutput_) onOutput_(output);
        output->mesh = mesh_;
        std::function<void()> completion = [delivery = delivery_, sequence, finalMap] {
            delivery->complete(sequence, finalMap);
        };
        if (outputs_.takesMapperOutputs()) {
            outputs_.addMapperOutput(std::move(output), std::move(completion));
        } else {
            completion();
        }
    }

    void waitUntilDone() override {
        std::unique_lock<std::mutex> lock(delivery_->mutex);
        delivery_->doneCondition.wait(lock, [this] { return delivery_->done; });
    }

private:
    struct Held {
        std::shared_ptr<MapperFrameSet> frameSet;
        std::shared_ptr<const util::PointCloud> pointCloud;
        double time = 0.0;
        /// The map pose last written into the frames.
        util::SE3 pose;
    };

    std::map<std::int64_t, Held>::iterator remove(std::map<std::int64_t, Held>::iterator it) {
        updatedIds_.insert(it->first);
        return held_.erase(it);
    }

    /// One handle per tracker camera object, so that the per-camera caches
    /// keyed by handle do not grow with the key frames.
    std::shared_ptr<const lumorix::Camera> handle(const std::shared_ptr<const tracker::Camera> &camera) {
        std::shared_ptr<const lumorix::Camera> &slot = handles_[camera.get()];
        if (!slot) slot = std::make_shared<tracker::PublicCamera>(camera);
        return slot;
    }

    const Eigen::Matrix4d &cameraToPrimary(std::size_t index) const {
        // With a single tracker frame there is no second transform: the depth
        // or second image is taken in the primary camera's geometry.
        static const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
        return index < cameraToPrimary_.size() ? cameraToPrimary_[index] : identity;
    }

    void writePoses(const Held &held) {
        const Eigen::Matrix4d primaryToMap = held.pose.matrix();
        const lumorix::Pose primary = toPose(held.time, primaryToMap);
        const MapperFrameSet &frames = *held.frameSet;
        frames.primaryFrame->cameraPose.pose = primary;
        if (frames.rgbFrame) frames.rgbFrame->cameraPose.pose = primary;
        if (frames.depthFrame) {
            frames.depthFrame->cameraPose.pose =
                toPose(held.time, primaryToMap * cameraToPrimary(frames.depthAligned ? 0 : 1));
        }
        if (frames.secondaryFrame) {
            frames.secondaryFrame->cameraPose.pose = toPose(held.time, primaryToMap * cameraToPrimary(1));
        }
        std::shared_ptr<MapperFrameSetView> view;
        {
            std::lock_guard<std::mutex> lock(mapperFrameMutex());
            view = frames.view;
        }
        if (view) view->posesChanged(frames);
    }

    MapperOutputSink &outputs_;
    const OutputFunction onOutput_;
    std::map<std::int64_t, Held> held_;
    std::shared_ptr<const reconstruction::Mesh> mesh_;
    std::set<std::int64_t> updatedIds_;
    std::set<std::int64_t> addedIds_;
    std::shared_ptr<const lumorix::Camera> primaryCamera_, secondaryCamera_;
    std::map<const tracker::Camera *, std::shared_ptr<const lumorix::Camera>> handles_;
    const std::shared_ptr<MapperViewsShared> views_;
    std::vector<Eigen::Matrix4d> cameraToPrimary_;
    const std::shared_ptr<Delivery> delivery_;
    std::uint64_t sequence_ = 0;
    std::uint64_t loopClosures_ = 0;
    std::uint64_t relocalizations_ = 0;
    FrameList scratch_;
};

}  // namespace

std::unique_ptr<Mapper> Mapper::create(MapperOutputSink &outputs, const OutputFunction &onOutput,
                                       const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<MapperImpl>(outputs, onOutput, firstFrameSet);
}

}  // namespace slam
