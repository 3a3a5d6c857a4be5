#include "slam/records/slam.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"
#include "util/thread.hpp"

namespace slam {
namespace {

class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters &parameters, MapperOutputSink &outputProcessor)
        : parameters_(parameters), outputProcessor_(outputProcessor) {
        if (parameters.slam.asyncSlam) worker_ = std::thread([this] { workerLoop(); });
    }

    ~AsyncSlam() override {
        if (worker_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            worker_.join();
        }
        // Queued inputs are abandoned. Their promises are broken here: the
        // caller holds the pooled record that owns each promise, so dropping
        // the queue alone would leave its future waiting forever.
        for (auto &job : queue_) job.second->promise = std::promise<std::shared_ptr<Result>>();
        queue_.clear();
        pipeline_.reset();
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (worker_.joinable()) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::shared_ptr<AsyncResult> asyncResult = asyncResults_.next();
            asyncResult->reset();
            queue_.emplace_back(std::move(input), asyncResult);
            return asyncResult;
        }
        std::shared_ptr<AsyncResult> asyncResult = asyncResults_.next();
        asyncResult->reset();
        std::shared_ptr<Result> result = results_.next();
        if (!pipeline_) pipeline_ = SyncSlam::create(parameters_, *input, outputProcessor_, debug_);
        pipeline_->process(*input, *result);
        asyncResult->promise.set_value(std::move(result));
        return asyncResult;
    }

    void setDebugPublisher(DebugPublisher *debug) override {
        std::lock_guard<std::mutex> lock(mutex_);
        debug_ = debug;
    }

private:
    void workerLoop() {
        if (!parameters_.odometry.vioThreadCpuAffinity.empty()) {
            util::setCpuAffinity(parameters_.odometry.vioThreadCpuAffinity);
        }
        for (;;) {
            std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>> job;
            DebugPublisher *debug = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                if (!queue_.empty()) {
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                debug = debug_;
            }
            if (job.first) {
                try {
                    std::shared_ptr<Result> result = results_.next();
                    if (!pipeline_) pipeline_ = SyncSlam::create(parameters_, *job.first, outputProcessor_, debug);
                    pipeline_->process(*job.first, *result);
                    job.second->promise.set_value(std::move(result));
                } catch (const std::exception &e) {
                    // Nothing can recover the pipeline's state: report and end.
                    util::fatal(true, "%s", e.what());
                }
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
                while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
            }
        }
    }

    const odometry::Parameters &parameters_;
    MapperOutputSink &outputProcessor_;
    std::unique_ptr<SyncSlam> pipeline_;
    util::Allocator<AsyncResult> asyncResults_{"SLAM async result store"};
    util::Allocator<Result> results_{"SLAM result store"};
    DebugPublisher *debug_ = nullptr;
    bool stop_ = false;
    std::mutex mutex_;
    std::deque<std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>>> queue_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Slam> Slam::create(const odometry::Parameters &parameters, MapperOutputSink &outputProcessor) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor);
}

}  // namespace slam
