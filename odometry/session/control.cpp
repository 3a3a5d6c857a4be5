#include "odometry/session/control.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "odometry/filter/imu_anomaly_filter.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/session/imu_sample_sync.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/logging.hpp"
#include "util/profiler.hpp"
#include "util/rate_limited_warning.hpp"

namespace odometry {
namespace {

/// Beyond what any IMU measures (a shock of 1000 g, 160 turns a second).
constexpr double kMaxAcceleration = 1e4;
constexpr double kMaxAngularRate = 1e3;

bool finiteOutput(const Output &out) {
    return out.position().allFinite() && out.orientation().allFinite() && out.velocity().allFinite();
}

std::unique_ptr<BackEnd> defaultBackEnd(const Parameters &parameters, OutputSink *outputSink,
                                        std::unique_ptr<BackEnd> old) {
    if (old) return BackEnd::rebuild(parameters, std::move(old));
    return BackEnd::build(parameters, outputSink);
}

// Locking: `backEndMutex_` guards the back-end pointer and every call into the
// back end (processing, tasks, statusString). It is never held across the
// output callback or a call into the synchroniser, so a callback may call any
// input operation and statusString never reads a back end that is being
// written or replaced.
class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters &parameters, OutputCallback outputCallback,
                          OutputSink *outputSink, Factories factories)
        : parameters_(parameters), core_(parameters.odometry), outputSink_(outputSink),
          backEndFactory_(factories.backEnd ? std::move(factories.backEnd) : BackEndFactory(defaultBackEnd)),
          outputCallback_(std::move(outputCallback)) {
        if (core_.useGyroscopeAnomalyFilter) {
            gyroFilter_ = ImuAnomalyFilter::build(core_.gyroscopeAnomalyMaxJump,
                                                  core_.gyroscopeAnomalyMaxSuspectSamples);
        }
        if (core_.useAccelerometerAnomalyFilter) {
            accFilter_ = ImuAnomalyFilter::build(core_.accelerometerAnomalyMaxJump,
                                                 core_.accelerometerAnomalyMaxSuspectSamples);
        }
        imuSync_ = ImuSampleSync::build(parameters);
        framesProcessed_ = !core_.useVisualUpdate;
        // The back end exists before the synchroniser can release a sample:
        // samples only arrive once build has returned.
        {
            std::lock_guard<std::mutex> lock(backEndMutex_);
            backEnd_ = backEndFactory_(parameters_, outputSink_, nullptr);
        }
        if (core_.lowLatencyFrontEnd) {
            frontEnd_ = factories.frontEnd ? factories.frontEnd(parameters_) : FrontEnd::build(parameters_);
            LUMORIX_CHECK(frontEnd_ != nullptr, "The front-end factory returned no front end.");
        }
        sync_ = SampleSync::build(parameters_, [this](SyncedSample &sample,
                                                      const std::vector<SampleSync::PoseSample> &poses,
                                                      const std::vector<SampleSync::Trigger> &triggers) {
            return processSyncedSample(sample, poses, triggers);
        }).release();
    }

    ~ControlImplementation() override {
        // The synchroniser goes first: it stops the processing thread, which
        // is the only user of the back end besides the tasks it runs. The
        // pointer stays valid while it stops, for the sample being finished.
        delete sync_;
    }

    void lockBiases() override {
        sync_->runInVioThread(
            [this] {
                std::lock_guard<std::mutex> lock(backEndMutex_);
                if (backEnd_) backEnd_->lockBiases();
            },
            false);
    }

    void conditionOnLastPose() override {
        sync_->runInVioThread(
            [this] {
                std::lock_guard<std::mutex> lock(backEndMutex_);
                if (backEnd_) backEnd_->conditionOnLastPose();
            },
            false);
    }

    void connectDebugAPI(DebugAPI &debugApi) override {
        DebugAPI *api = &debugApi;
        sync_->runInVioThread(
            [this, api] {
                if (api->hooks) debugHook_.store(api->hooks);
                std::lock_guard<std::mutex> lock(backEndMutex_);
                if (backEnd_) backEnd_->connectDebugAPI(*api);
            },
            false);
    }

    std::string statusString() const override {
        std::lock_guard<std::mutex> lock(backEndMutex_);
        return backEnd_ ? backEnd_->statusString() : std::string();
    }

    void reset(bool keepPose) override {
        std::lock_guard<std::mutex> lock(backEndMutex_);
        resetLocked(keepPose);
    }

    void addGyro(double time, const Eigen::Vector3d &gyroscope) override {
        // Rates no gyroscope measures: one such sample would drive the filter
        // far beyond anything it can recover from.
        if (gyroscope.norm() > kMaxAngularRate) {
            gyroRangeWarning_.warn("gyroscope sample of %g rad/s at t = %.6f is beyond any IMU's range (%g rad/s), "
                                   "skipped",
                                   gyroscope.norm(), time, kMaxAngularRate);
            return;
        }
        bool fed = false;
        if (gyroFilter_) {
            gyroFilter_->addSample(time, gyroscope);
            double t = 0.0;
            Eigen::Vector3d v;
            while (gyroFilter_->pop(&t, &v)) {
                imuSync_->addLeaderSample(t, v);
                fed = true;
            }
        } else {
            imuSync_->addLeaderSample(time, gyroscope);
            fed = true;
        }
        if (fed) forwardPairs();
    }

    void addAcc(double time, const Eigen::Vector3d &accelerometer) override {
        if (accelerometer.norm() > kMaxAcceleration) {
            accRangeWarning_.warn("accelerometer sample of %g m/s^2 at t = %.6f is beyond any IMU's range (%g m/s^2), "
                                  "skipped",
                                  accelerometer.norm(), time, kMaxAcceleration);
            return;
        }
        bool fed = false;
        if (accFilter_) {
            accFilter_->addSample(time, accelerometer);
            double t = 0.0;
            Eigen::Vector3d v;
            while (accFilter_->pop(&t, &v)) {
                imuSync_->addFollowerSample(t, v);
                fed = true;
            }
        } else {
            imuSync_->addFollowerSample(time, accelerometer);
            fed = true;
        }
        if (fed) forwardPairs();
    }

    void addGnss(double time, const Eigen::Vector3d &enuPosition, const Eigen::Matrix3d &covariance) override {
        sync_->addGnss(time, enuPosition, covariance);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override { sync_->addLidar(std::move(sample)); }

    void addAltitude(double time, float altitude) override {
        if (core_.relativeAltitude) {
            std::lock_guard<std::mutex> lock(altitudeMutex_);
            if (!altitudeOriginSet_) {
                altitudeOrigin_ = altitude;
                altitudeOriginSet_ = true;
            }
            altitude -= altitudeOrigin_;
        }
        sync_->addAltitude(time, altitude);
    }

    void addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) override {
        sync_->addVps(time, matches);
    }

    void addPose(const SampleSync::PoseSample &pose) override { sync_->addPose(pose); }

    void flushOutputs() override {
        if (!frontEnd_) return;
        std::lock_guard<std::mutex> lock(flushMutex_);
        while (frontEnd_->popOutput(flushOutput_)) {
            if (DebugHooks *hooks = debugHook_.load()) {
                hooks->outputPose(flushOutput_.time, flushOutput_.position(), flushOutput_.orientation());
                hooks->fillRates(flushOutput_.angularVelocity.data(), flushOutput_.acceleration.data());
            }
            deliver(flushOutput_);
        }
    }

    void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet) return;
        if (frameSet->visualization) {
            frameSet->visualization->trackerImage = frameSet->images[0];
            if (frontEnd_ && core_.outputOnFrames) {
                frontEnd_->addFrameVisualization(frameSet->time, frameSet->tag, std::move(frameSet->visualization));
            }
        }
        sync_->addFrames(std::move(frameSet));
    }

    void addTrigger(double time, int tag) override {
        if (frontEnd_) {
            frontEnd_->addTrigger(time, tag);
        } else {
            sync_->addTrigger(time, tag);
        }
    }

    void enqueueAndWaitVisualizationHelper(std::function<void(const BackEnd &backEnd)> task) override {
        if (!task) return;
        sync_->runInVioThread(
            [this, &task] {
                std::lock_guard<std::mutex> lock(backEndMutex_);
                if (backEnd_) task(*backEnd_);
            },
            true);
    }

private:
    void forwardPairs() {
        // Pairs leave in the order they were formed even when gyroscope and
        // accelerometer arrive from two threads.
        std::lock_guard<std::mutex> lock(pairMutex_);
        while (imuSync_->popSynced(pair_)) {
            sync_->addImu(pair_);
            if (frontEnd_) frontEnd_->addImu(pair_);
        }
    }

    void deliver(const Output &output) {
        if (outputCallback_) outputCallback_(output);
    }

    // Requires backEndMutex_.
    void resetLocked(bool keepPose) {
        double t = 0.0;
        if (!backEnd_ || !backEnd_->lastTime(&t)) return;
        statusTimerStart_ = t;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation(1.0, 0.0, 0.0, 0.0);
        if (keepPose) {
            position = backEnd_->initialPosition();
            orientation = backEnd_->orientation();
        }
        backEnd_ = backEndFactory_(parameters_, outputSink_, std::move(backEnd_));
        LUMORIX_CHECK(backEnd_ != nullptr, "The back-end factory returned no back end.");
        if (keepPose) backEnd_->setInitialPose(position, orientation);
    }

    // A break in the input the filter cannot bridge (a gap, a clock jump):
    // the back end restarts from the last pose, as after a lost track, and
    // the status it reached turns LOST until the new one tracks; the first
    // frame after the break is delivered, LOST, when tracking was good.
    // Requires backEndMutex_.
    void restartAfterBreakLocked() {
        double t = 0.0;
        if (!backEnd_ || !backEnd_->lastTime(&t)) return;
        const Eigen::Vector3d position = backEnd_->initialPosition();
        const Eigen::Vector4d orientation = backEnd_->orientation();
        backEnd_ = backEndFactory_(parameters_, outputSink_, std::move(backEnd_));
        LUMORIX_CHECK(backEnd_ != nullptr, "The back-end factory returned no back end.");
        backEnd_->setInitialPose(position, orientation);
        lostAtBreak_ = stickyStatus_ == BackEndStatus::TRACKING;
        if (stickyStatus_ != BackEndStatus::INIT) stickyStatus_ = BackEndStatus::LOST;
        // The initialisation timeout counts from the first frame after the
        // break, in the input's new time.
        statusTimerStart_ = -1.0;
    }

    bool processSyncedSample(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
                             const std::vector<SampleSync::Trigger> &triggers) {
        Output &out = output_;
        out = Output();
        if (sample.frameSet) {
            for (util::GlobalProfiler which : {util::GlobalProfiler::VIO_FUNCTIONS, util::GlobalProfiler::VIO_TOTAL}) {
                if (util::Profiler *profiler = util::globalProfiler(which)) profiler->startFrame();
            }
        }

        bool processedFrame = false;
        bool hasTime = false;
        double t = 0.0;
        double shift = 0.0;
        int backEndStatus = BackEndStatus::INIT;
        int previousStatus = BackEndStatus::INIT;
        bool deliverable = false;
        bool deliverFrame = false;
        lumorix::TrackingStatus reported = lumorix::TrackingStatus::INIT;
        {
            std::lock_guard<std::mutex> lock(backEndMutex_);
            if (!backEnd_) return framesProcessed_;
            if (sample.restart) restartAfterBreakLocked();
            const int r = backEnd_->process(sample, out);
            if (r != 0) {
                framesProcessed_ = true;
                processedFrame = true;
            }
            if (core_.estimateTimeShift) shift = backEnd_->timeShift() + core_.timeShift;
            hasTime = backEnd_->lastTime(&t);
            if (hasTime) {
                for (const SampleSync::PoseSample &pose : poses) backEnd_->addPoseSample(pose);
            }
            if (hasTime && processedFrame && !finiteOutput(out)) {
                // The filter's state stopped being a number (or infinite): no
                // output can come from it any more. The odometry starts again
                // from the next samples, as at the start of a run.
                util::warn("the odometry's state is no longer finite at t = %.6f: its output is dropped and the "
                           "odometry starts again from the next samples",
                           t);
                backEnd_ = backEndFactory_(parameters_, outputSink_, std::move(backEnd_));
                LUMORIX_CHECK(backEnd_ != nullptr, "The back-end factory returned no back end.");
                stickyStatus_ = BackEndStatus::INIT;
                statusTimerStart_ = -1.0;
                return framesProcessed_;
            }
            if (hasTime && processedFrame) {
                out.time = t;
                backEndStatus = out.status;
                previousStatus = stickyStatus_;
                // A back end that falls back to INIT does not take back a status once reached.
                if (!(previousStatus != BackEndStatus::INIT && backEndStatus == BackEndStatus::INIT))
                    stickyStatus_ = backEndStatus;
                if (statusTimerStart_ < 0.0) statusTimerStart_ = t;
                // Images of a device at rest give a monocular session nothing to
                // triangulate: the timeout counts from when it moves, so that a
                // session started at rest is not rebuilt in its first seconds of
                // motion, losing the biases and levelling measured at rest.
                if (stickyStatus_ == BackEndStatus::INIT && out.stationaryVisual) statusTimerStart_ = t;
                const bool late = t > statusTimerStart_ + core_.initializationTimeout;
                if (stickyStatus_ == BackEndStatus::INIT && late && core_.resetOnInitializationTimeout) {
                    resetLocked(false);
                } else if ((core_.resetOnLostTracking && backEndStatus == BackEndStatus::LOST) ||
                           (stickyStatus_ != BackEndStatus::INIT && backEndStatus == BackEndStatus::INIT && late)) {
                    resetLocked(true);
                }
                out.status = stickyStatus_;
                reported = trackingStatusLabel(stickyStatus_);
                const lumorix::TrackingStatus fromBackEnd = trackingStatusLabel(backEndStatus);
                deliverable = core_.outputAlways || reported == lumorix::TrackingStatus::TRACKING ||
                              (fromBackEnd == lumorix::TrackingStatus::INIT && core_.outputOnInit) ||
                              (fromBackEnd == lumorix::TrackingStatus::LOST_TRACKING && core_.outputOnLostTracking);
                const bool justLost = (fromBackEnd == lumorix::TrackingStatus::LOST_TRACKING &&
                                       previousStatus == BackEndStatus::TRACKING) ||
                                      lostAtBreak_;
                lostAtBreak_ = false;
                deliverFrame = core_.outputOnFrames && (deliverable || justLost);
            }
        }
        if (core_.estimateTimeShift) {
            sync_->setTimeShift(shift);
            if (frontEnd_) frontEnd_->setTimeShift(shift);
        }
        if (!hasTime) return framesProcessed_;

        DebugHooks *hooks = debugHook_.load();
        if (processedFrame) {
            if (hooks) hooks->trackingStatus(static_cast<int>(reported));
            if (frontEnd_) {
                frontEnd_->addBackEndOutput(out, deliverable);
            } else if (deliverFrame) {
                deliver(out);
            }
        }

        for (const SampleSync::Trigger &trigger : triggers) {
            {
                std::lock_guard<std::mutex> lock(backEndMutex_);
                backEnd_->outputAt(trigger.time, out, true);
            }
            out.time = trigger.time;
            out.tag = trigger.tag;
            if (hooks) hooks->outputPose(out.time, out.position(), out.orientation());
            deliver(out);
        }
        return framesProcessed_;
    }

    const Parameters &parameters_;
    const CoreParameters &core_;
    OutputSink *const outputSink_;
    const BackEndFactory backEndFactory_;

    // Destroyed in reverse order: the synchroniser (with the processing
    // thread) first, the back end last.
    mutable std::mutex backEndMutex_;
    std::unique_ptr<BackEnd> backEnd_;
    std::unique_ptr<FrontEnd> frontEnd_;
    const OutputCallback outputCallback_;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter_;
    std::unique_ptr<ImuAnomalyFilter> accFilter_;
    std::unique_ptr<ImuSampleSync> imuSync_;
    // Owned; deleted first by the destructor.
    SampleSync *sync_ = nullptr;

    // Processing thread only.
    int stickyStatus_ = BackEndStatus::INIT;
    double statusTimerStart_ = -1.0;
    bool framesProcessed_ = false;
    bool lostAtBreak_ = false;
    Output output_;

    std::atomic<DebugHooks *> debugHook_{nullptr};

    std::mutex altitudeMutex_;
    bool altitudeOriginSet_ = false;
    float altitudeOrigin_ = 0.0f;

    std::mutex pairMutex_;
    ImuSample pair_;
    // The caller's IMU threads (one each).
    util::RateLimitedWarning gyroRangeWarning_;
    util::RateLimitedWarning accRangeWarning_;

    std::mutex flushMutex_;
    Output flushOutput_;
};

}  // namespace

std::unique_ptr<Control> Control::build(const Parameters &parameters, OutputCallback outputCallback,
                                        OutputSink *outputSink, Factories factories) {
    return std::make_unique<ControlImplementation>(parameters, std::move(outputCallback), outputSink,
                                                   std::move(factories));
}

}  // namespace odometry
