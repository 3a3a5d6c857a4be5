#include "reconstruction/async_reconstruction.hpp"

#include <algorithm>
#include <utility>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace {

using lumorix::mapping::Frame;
using lumorix::mapping::KeyFrame;

/// The worker's own copy of a key frame's frames: poses as they were when the
/// set was handed over (the mapper rewrites the shared ones in place), without
/// the SDK's pooled images (which the mapper releases after delivery), and
/// with the worker's private colour image when it has one. It keeps nothing
/// of the mapper's frame set; the reconstruction reads only the frames, so
/// the image operations have nothing to work on.
class SnapshotFrameSet final : public lumorix::mapping::FrameSet {
public:
    std::shared_ptr<Frame> getAlignedDepthFrame(const std::shared_ptr<Frame> &) const override { return nullptr; }
    std::shared_ptr<Frame> getUndistortedFrame(const std::shared_ptr<Frame> &frame) const override { return frame; }
};

std::shared_ptr<Frame> withoutImage(const std::shared_ptr<Frame> &frame) {
    if (!frame) return nullptr;
    auto copy = std::make_shared<Frame>(*frame);
    copy->image.reset();
    return copy;
}

}  // namespace

AsyncReconstruction::AsyncReconstruction(const odometry::SlamParameters &parameters)
    : parameters(parameters),
      reconstructor(SyncReconstruction::create(parameters)),
      meshPool("Mesh allocator"),
      // An error inside a build leaves nothing to recover: it ends the process.
      worker("dense reconstruction", [this](util::Worker &w) { run(w); }, util::Worker::OnError::FATAL) {}

AsyncReconstruction::~AsyncReconstruction() {
    worker.close();
    // A save that fails warns (writeObj names each file): the session's other
    // results are kept.
    if (!parameters.meshSavePath.empty() && latestMesh && !latestMesh->writeObj(parameters.meshSavePath)) {
        util::warn("the mesh was not saved to %s", parameters.meshSavePath.c_str());
    }
}

void AsyncReconstruction::addImage(const KeyFrame &keyFrame) {
    if (!keyFrame.frameSet) return;
    Frame source;
    {
        std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
        const auto &rgb = keyFrame.frameSet->rgbFrame;
        if (!rgb || !rgb->image) return;
        source = *rgb;
    }
    {
        auto lock = worker.lock();
        if (worker.closing() || images.count(keyFrame.id)) return;
    }
    auto copy = std::make_shared<Frame>(source);
    const lumorix::Bitmap &from = *source.image;
    std::shared_ptr<lumorix::Bitmap> bitmap =
        lumorix::Bitmap::create(from.getWidth(), from.getHeight(), from.getColorFormat());
    cv::Mat target = bitmap->asOpenCV();
    from.asOpenCV().copyTo(target);
    copy->image = std::move(bitmap);
    auto lock = worker.lock();
    if (!worker.closing()) images.try_emplace(keyFrame.id, std::move(copy));
}

void AsyncReconstruction::addKeyFrames(std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
    if (!output || !output->map) return;
    std::vector<KeyFrame> job;
    job.reserve(output->map->keyFrames.size());
    std::int64_t largest = 0;
    bool cloudless = false;
    {
        std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
        for (const auto &[id, keyFrame] : output->map->keyFrames) {
            if (!keyFrame) continue;
            largest = std::max(largest, keyFrame->id);
            // Nothing to build from (a mono key frame, or stereo without depth).
            if (!keyFrame->pointCloud) {
                cloudless = true;
                continue;
            }
            KeyFrame record = *keyFrame;
            if (keyFrame->frameSet) {
                auto frames = std::make_shared<SnapshotFrameSet>();
                frames->primaryFrame = withoutImage(keyFrame->frameSet->primaryFrame);
                frames->secondaryFrame = withoutImage(keyFrame->frameSet->secondaryFrame);
                frames->rgbFrame = withoutImage(keyFrame->frameSet->rgbFrame);
                frames->depthFrame = withoutImage(keyFrame->frameSet->depthFrame);
                record.frameSet = std::move(frames);
            }
            job.push_back(std::move(record));
        }
    }
    if (cloudless && !warnedCloudless.exchange(true)) {
        util::warn("key frames without a point cloud are left out of the mesh: stereo images need "
                   "stereoDepthOnKeyFrames: true and useRectification: true; mono images have no depth");
    }
    auto lock = worker.lock();
    if (worker.closing()) return;
    for (KeyFrame &record : job) {
        const auto image = images.find(record.id);
        if (image != images.end()) {
            if (record.frameSet) record.frameSet->rgbFrame = image->second;
            images.erase(image);
        }
    }
    // Only images of key frames newer than the whole set can still be used.
    images.erase(images.begin(), images.upper_bound(largest));
    pending = std::move(job);
    ++generation;
    worker.notify();
}

std::shared_ptr<const Mesh> AsyncReconstruction::getMesh() {
    auto lock = worker.lock();
    return latestMesh;
}

bool AsyncReconstruction::isBusy() {
    auto lock = worker.lock();
    return !pending.empty();
}

void AsyncReconstruction::waitUntilIdle() {
    auto lock = worker.lock();
    worker.wait(lock, [this] { return pending.empty(); });
}

std::vector<std::int64_t> AsyncReconstruction::imageIds() {
    auto lock = worker.lock();
    std::vector<std::int64_t> ids;
    for (const auto &entry : images) ids.push_back(entry.first);
    return ids;
}

void AsyncReconstruction::run(util::Worker &w) {
    std::vector<KeyFrame> job;
    for (;;) {
        std::uint64_t built;
        {
            auto lock = w.lock();
            // A set still waiting at shutdown is built when its mesh is to be
            // saved: it is the final map.
            if (!w.wait(lock, [this] { return !pending.empty(); }) &&
                (pending.empty() || parameters.meshSavePath.empty())) {
                return;
            }
            job = pending;
            built = generation;
        }
        // The next free mesh is taken before the previous one is let go, so a
        // published mesh is never refilled while anyone holds it.
        workingMesh = meshPool.next();
        workingMesh->clear();
        reconstructor->reconstruct(job, *workingMesh);
        job.clear();
        {
            auto lock = w.lock();
            latestMesh = workingMesh;
            // A set handed over during the build stays for the next one.
            if (generation == built) pending.clear();
        }
        w.notify();
    }
}

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::SlamParameters &parameters) {
    if (!parameters.meshEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

}  // namespace reconstruction
