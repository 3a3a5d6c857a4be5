#include "reconstruction/async_reconstruction.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/sanitizers.hpp"

namespace reconstruction {
AsyncReconstruction::AsyncReconstruction(const odometry::SlamParameters &parameters)
    : parameters(parameters),
      reconstructor(SyncReconstruction::create(parameters)),
      // An error inside a build leaves nothing to recover: it ends the process.
      worker("dense reconstruction", [this](util::Worker &w) { run(w); }, util::Worker::OnError::FATAL) {}

AsyncReconstruction::~AsyncReconstruction() {
    worker.close();
    // The builder's tables and atlas go before the files are written.
    reconstructor.reset();
    workingMesh.reset();
    meshes.clear();
    // A save that fails warns (writeObj names each file): the session's other
    // results are kept. The folder was checked when the session was built; one
    // removed since is reported as the map's save reports it, not made anew.
    const std::string &path = parameters.meshSavePath;
    if (!path.empty() && latestMesh) {
        const std::string problem = util::fileWriteProblem(path);
        if (!problem.empty()) {
            util::warn("the mesh was not saved to %s: %s", path.c_str(), problem.c_str());
        } else {
            std::string error;
            if (!latestMesh->writeObj(path, &error)) {
                util::warn("the mesh was not saved to %s: %s", path.c_str(), error.c_str());
            }
        }
    }
}

void AsyncReconstruction::addImage(const KeyFrameInput &keyFrame) {
    if (!keyFrame.colorImage) return;
    {
        auto lock = worker.lock();
        if (worker.closing() || images.count(keyFrame.id)) return;
    }
    const lumorix::Bitmap &from = *keyFrame.colorImage;
    std::shared_ptr<lumorix::Bitmap> bitmap =
        lumorix::Bitmap::create(from.getWidth(), from.getHeight(), from.getColorFormat());
    cv::Mat target = bitmap->asOpenCV();
    from.asOpenCV().copyTo(target);
    auto lock = worker.lock();
    if (!worker.closing()) images.try_emplace(keyFrame.id, ColorImage{keyFrame.colorCamera, std::move(bitmap)});
}

void AsyncReconstruction::addKeyFrames(const KeyFrameBatch &batch) {
    std::vector<KeyFrameInput> job;
    job.reserve(batch.keyFrames.size());
    std::int64_t largest = 0;
    bool cloudless = false;
    for (const KeyFrameInput &keyFrame : batch.keyFrames) {
        largest = std::max(largest, keyFrame.id);
        // Nothing to build from (a mono key frame, or stereo without depth).
        if (!keyFrame.pointCloud) {
            cloudless = true;
            continue;
        }
        // The set's own images are SLAM's (released after delivery): only
        // the private copies below are kept.
        KeyFrameInput &record = job.emplace_back(keyFrame);
        record.colorImage.reset();
    }
    if (cloudless && !warnedCloudless.exchange(true)) {
        util::warn("key frames without a point cloud are left out of the mesh: stereo images need "
                   "stereoDepthOnKeyFrames: true and useRectification: true; mono images have no depth");
    }
    auto lock = worker.lock();
    if (worker.closing()) return;
    for (KeyFrameInput &record : job) {
        const auto image = images.find(record.id);
        if (image != images.end()) {
            record.colorCamera = image->second.camera;
            record.colorImage = image->second.image;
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
    std::vector<KeyFrameInput> job;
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
        workingMesh = nextMesh();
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

std::shared_ptr<Mesh> AsyncReconstruction::nextMesh() {
    std::shared_ptr<Mesh> chosen;
    for (const std::shared_ptr<Mesh> &mesh : meshes) {
        if (mesh.use_count() != 1) continue;
        // use_count is a relaxed load: order the last holder's reads (released
        // when it let go) before the writes below. Under ThreadSanitizer, which
        // does not model fences, the acquire-release increment of the copy
        // does the same.
#if !LUMORIX_THREAD_SANITIZER
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
        const std::shared_ptr<Mesh> free = mesh;
        free->clear();
        if (!chosen) chosen = free;
    }
    if (!chosen) chosen = meshes.emplace_back(std::make_shared<Mesh>());
    return chosen;
}

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::SlamParameters &parameters) {
    if (!parameters.meshEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

}  // namespace reconstruction
