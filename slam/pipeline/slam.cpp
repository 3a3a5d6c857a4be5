#include "slam/records/slam.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"
#include "util/thread.hpp"
#include "util/worker.hpp"

namespace slam {
namespace {

class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters &parameters, MapperOutputSink &outputProcessor)
        : parameters_(parameters), outputProcessor_(outputProcessor) {
        // Nothing can recover the pipeline's state from an error: it ends the process.
        if (parameters.slam.asyncSlam) {
            worker_ = std::make_unique<util::Worker>(
                "slam", [this](util::Worker &worker) { workerLoop(worker); }, util::Worker::OnError::FATAL);
        }
    }

    ~AsyncSlam() override {
        if (worker_) worker_->close();
        // Queued inputs are abandoned. Their promises are broken here: the
        // caller holds the pooled record that owns each promise, so dropping
        // the queue alone would leave its future waiting forever.
        for (auto &job : queue_) job.second->promise = std::promise<std::shared_ptr<Result>>();
        queue_.clear();
        // The pipeline saves the map (and feeds the mesh) when it ends; a
        // session that ends before SLAM's first input has neither to save,
        // which the caller who asked for them is told.
        const odometry::SlamParameters &p = parameters_.slam;
        if (!pipeline_) {
            const MapSegments segments = p.mapSavePath.empty() ? MapSegments() : outputProcessor_.mapSegments();
            if (segments.atSavePath > 0) {
                // An earlier segment's map, saved when the back end was reset, stays.
                util::warn("SLAM: the session's last segment (after a reset of the odometry's back end) ended "
                           "before its first key frame: %s keeps the map of segment %d",
                           p.mapSavePath.c_str(), segments.atSavePath);
            } else if (!p.mapSavePath.empty()) {
                util::warn("SLAM: no map was saved to %s: the session ended before SLAM's first key frame",
                           p.mapSavePath.c_str());
            }
            if (p.meshEnabled && !p.meshSavePath.empty()) {
                util::warn("SLAM: no mesh was saved to %s: the session ended before SLAM's first key frame",
                           p.meshSavePath.c_str());
            }
        }
        pipeline_.reset();
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (worker_) {
            std::shared_ptr<AsyncResult> asyncResult;
            {
                auto lock = worker_->lock();
                asyncResult = nextAsyncResult();
                queue_.emplace_back(std::move(input), asyncResult);
            }
            worker_->notify();
            return asyncResult;
        }
        std::shared_ptr<AsyncResult> asyncResult = nextAsyncResult();
        std::shared_ptr<Result> result = nextResult();
        if (!pipeline_) pipeline_ = SyncSlam::create(parameters_, *input, outputProcessor_, debug_);
        pipeline_->process(*input, *result);
        asyncResult->promise.set_value(std::move(result));
        return asyncResult;
    }

    void setDebugPublisher(DebugPublisher *debug) override {
        std::unique_lock<std::mutex> lock = worker_ ? worker_->lock() : std::unique_lock<std::mutex>(syncMutex_);
        debug_ = debug;
    }

private:
    /// A free, reset asynchronous record. The free records let go of their
    /// results first: a caller that takes only some of its results (the
    /// odometry applies one per frame and drops the others) would otherwise
    /// leave the rest, with their meshes and textures, in the pool.
    std::shared_ptr<AsyncResult> nextAsyncResult() {
        asyncResults_.forEachFree([](AsyncResult &free) { free.release(); });
        std::shared_ptr<AsyncResult> asyncResult = asyncResults_.next();
        asyncResult->reset();
        return asyncResult;
    }

    /// A free result record. The records callers have let go of drop their
    /// mesh first: a free record would otherwise keep an old mesh and its
    /// texture alive until its turn comes again.
    std::shared_ptr<Result> nextResult() {
        results_.forEachFree([](Result &free) { free.mesh.reset(); });
        return results_.next();
    }

    void workerLoop(util::Worker &worker) {
        if (!parameters_.odometry.vioThreadCpuAffinity.empty()) {
            util::setCpuAffinity(parameters_.odometry.vioThreadCpuAffinity);
        }
        for (;;) {
            std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>> job;
            DebugPublisher *debug = nullptr;
            {
                auto lock = worker.lock();
                // Closing drops what is still queued.
                if (!worker.wait(lock, [this] { return !queue_.empty(); })) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                debug = debug_;
            }
            std::shared_ptr<Result> result = nextResult();
            if (!pipeline_) pipeline_ = SyncSlam::create(parameters_, *job.first, outputProcessor_, debug);
            pipeline_->process(*job.first, *result);
            job.second->promise.set_value(std::move(result));
        }
    }

    const odometry::Parameters &parameters_;
    MapperOutputSink &outputProcessor_;
    std::unique_ptr<SyncSlam> pipeline_;
    util::Allocator<AsyncResult> asyncResults_{"SLAM async result store"};
    util::Allocator<Result> results_{"SLAM result store"};
    DebugPublisher *debug_ = nullptr;
    // Without the worker: guards debug_.
    std::mutex syncMutex_;
    // Under the worker's lock.
    std::deque<std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>>> queue_;
    // Last: the loop uses the members above.
    std::unique_ptr<util::Worker> worker_;
};

}  // namespace

std::unique_ptr<Slam> Slam::create(const odometry::Parameters &parameters, MapperOutputSink &outputProcessor) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor);
}

}  // namespace slam
