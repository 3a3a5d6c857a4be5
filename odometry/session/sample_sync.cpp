#include "odometry/session/sample_sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/math.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/ring_buffer.hpp"
#include "util/thread.hpp"
#include "util/worker.hpp"

namespace odometry {
namespace {

/// Min-heap by time over a vector that keeps its storage. Entries of equal time
/// leave in arrival order.
template <class T>
class TimeHeap {
public:
    struct Entry {
        double time;
        std::uint64_t sequence;
        T value;
    };

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const Entry &top() const { return items_.front(); }
    double topTime() const { return items_.front().time; }

    void push(double time, T value) {
        items_.push_back(Entry{time, sequence_++, std::move(value)});
        std::push_heap(items_.begin(), items_.end(), later);
    }

    T pop() {
        std::pop_heap(items_.begin(), items_.end(), later);
        T value = std::move(items_.back().value);
        items_.pop_back();
        return value;
    }

    /// Keeps the entries at even positions of the time order (0, 2, 4, ...);
    /// returns how many went.
    std::size_t keepEvenPositions() {
        const std::size_t before = items_.size();
        std::sort(items_.begin(), items_.end(), [](const Entry &a, const Entry &b) { return later(b, a); });
        std::size_t w = 0;
        for (std::size_t r = 0; r < items_.size(); r += 2) {
            if (w != r) items_[w] = std::move(items_[r]);
            ++w;
        }
        items_.resize(w);
        // A vector sorted ascending is a valid min-heap already.
        return before - w;
    }

    /// Removes the entries whose time `drop` accepts; returns how many.
    template <class F>
    std::size_t removeIf(F drop) {
        const std::size_t before = items_.size();
        items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Entry &e) { return drop(e.time); }),
                     items_.end());
        std::make_heap(items_.begin(), items_.end(), later);
        return before - items_.size();
    }

private:
    static bool later(const Entry &a, const Entry &b) {
        return a.time > b.time || (a.time == b.time && a.sequence > b.sequence);
    }
    std::vector<Entry> items_;
    std::uint64_t sequence_ = 0;
};

/// First-in-first-out queue over a vector that keeps its storage.
template <class T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T *begin() { return items_.data() + head_; }
    T *end() { return items_.data() + items_.size(); }

    void push(T value) {
        if (head_ > 0 && items_.size() == items_.capacity()) compact();
        items_.push_back(std::move(value));
    }

    void popFront() {
        items_[head_] = T{};
        if (++head_ == items_.size()) clear();
    }

    void clear() {
        items_.clear();
        head_ = 0;
    }

    /// Removes the elements for which `take` returns true, in order, handing
    /// each to it (it may move the element out); the others keep their order.
    template <class F>
    void extract(F take) {
        std::size_t w = head_;
        for (std::size_t r = head_; r < items_.size(); ++r) {
            if (take(items_[r])) continue;
            if (w != r) items_[w] = std::move(items_[r]);
            ++w;
        }
        items_.resize(w);
        if (empty()) clear();
    }

private:
    void compact() {
        items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
    std::vector<T> items_;
    std::size_t head_ = 0;
};

/// Warns on the first drop and then on every bound-th drop.
void countDrop(std::uint64_t &drops, std::uint32_t bound, const char *stream) {
    if (drops % bound == 0) util::warn("dropping %s", stream);
    ++drops;
}

constexpr double GNSS_WINDOW = 0.1;
constexpr double ALTITUDE_WINDOW = 1.0;
constexpr double LIDAR_WINDOW = 3.0;
constexpr double VPS_WINDOW = 5.0;

class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Parameters &parameters, Callback callback)
        : p_(parameters.odometry), callback_(std::move(callback)), useThread_(p_.vioThread) {
        if (!callback_) throw std::bad_function_call();
        // A callback that throws ends the process: the back end's state cannot
        // be recovered.
        if (useThread_) {
            worker_ = std::make_unique<util::Worker>(
                "vio", [this](util::Worker &worker) { run(worker); }, util::Worker::OnError::FATAL);
        }
    }

    ~SampleSyncImplementation() override {
        {
            std::unique_lock<std::mutex> lock = this->lock();
            stop_ = true;
            notifyAll();
            // Callers blocked in runInVioThread or in blocking frame intake
            // leave on the stop flag; wait until they are out before the state
            // goes away. The "vio" thread starts no further sample meanwhile.
            waitUntil(lock, [this] { return waiters_ == 0; });
        }
        if (worker_) worker_->close();
    }

    void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet) return;
        std::unique_lock<std::mutex> lock = this->lock();
        const std::uint32_t queueSize = p_.frameQueueSize;  // 0: unbounded
        if (p_.blockingReplay && useThread_ && queueSize != 0) {
            Waiter waiter(*this);
            while (!stop_ && frames_.size() >= queueSize) {
                if (!isImuReady()) {
                    util::warn("dropping frame instead of blocking to avoid deadlock");
                    frames_.pop();
                    ++framesDropped_;
                }
                // The IMU samples stop being ready when the "vio" thread takes
                // one, which wakes no one: their readiness is looked at again
                // every millisecond.
                worker_->waitFor(lock, std::chrono::milliseconds(1),
                                 [&] { return stop_ || frames_.size() < queueSize; });
            }
            if (stop_) return;
        }
        acceptFrames(std::move(frameSet));
        signalWork();
    }

    void addImu(const ImuSample &sample) override {
        {
            std::unique_lock<std::mutex> lock = this->lock();
            const double t = sample.gyroscopeTime;
            const bool behind = newestImuTime_ - t > kMaxInputGap;
            if (hasLateImu_) {
                // The sample held back below decides: the clock went back
                // when this one is far behind as well.
                hasLateImu_ = false;
                if (behind) restartAfterStepBack(lateImu_.gyroscopeTime);
                pushImu(lateImu_, false);
            } else if (behind) {
                // One sample far behind may be a late one (from a second
                // caller thread): held back until the next one.
                lateImu_ = sample;
                hasLateImu_ = true;
                return;
            }
            pushImu(sample, true);
            signalWork();
        }
        if (!useThread_) processAvailable();
    }

    void addGnss(double time, const Eigen::Vector3d &enuPosition, const Eigen::Matrix3d &covariance) override {
        std::unique_lock<std::mutex> lock = this->lock();
        GnssSample fix;
        fix.time = time;
        fix.position = enuPosition;
        fix.covariance = covariance;
        gnss_.push(fix);
        boundFifo(gnss_, p_.sampleBufferSize, gnssDrops_, "gnssSamples");
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        std::unique_lock<std::mutex> lock = this->lock();
        lidar_.push(std::move(sample));
        boundFifo(lidar_, p_.lidarBufferSize, lidarDrops_, "lidarSamples");
    }

    void addAltitude(double time, float altitude) override {
        std::unique_lock<std::mutex> lock = this->lock();
        altitude_.push(AltitudeSample{time, altitude});
        boundFifo(altitude_, p_.sampleBufferSize, altitudeDrops_, "altitudeSamples");
    }

    void addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) override {
        std::unique_lock<std::mutex> lock = this->lock();
        VpsSample vps;
        vps.time = time - frameTimeShift_;
        vps.matches = matches;
        vps_.push(std::move(vps));
        boundFifo(vps_, p_.sampleBufferSize, vpsDrops_, "vpsSamples");
    }

    void addTrigger(double time, int tag) override {
        std::unique_lock<std::mutex> lock = this->lock();
        triggers_.push(time, Trigger{time, tag});
        boundHeap(triggers_, p_.triggerBufferSize, triggerDrops_, "triggers");
    }

    void addPose(const PoseSample &pose) override {
        std::unique_lock<std::mutex> lock = this->lock();
        poses_.push(pose.time, pose);
        boundHeap(poses_, p_.sampleBufferSize, poseDrops_, "poseSamples");
    }

    void setTimeShift(double seconds) override {
        std::unique_lock<std::mutex> lock = this->lock();
        frameTimeShift_ = seconds;
    }

    void runInVioThread(std::function<void()> task, bool wait) override {
        if (!task) throw std::bad_function_call();
        if (onProcessingThread()) {
            // From the callback or a task: the slot is emptied only by this
            // thread, so queueing (and above all waiting) would never end.
            task();
            return;
        }
        std::unique_lock<std::mutex> lock = this->lock();
        Waiter waiter(*this);
        waitUntil(lock, [this] { return stop_ || !taskPending_; });
        if (!stop_) {
            task_ = std::move(task);
            taskPending_ = true;
            const std::uint64_t ticket = ++tasksQueued_;
            signalWork();
            if (!useThread_) {
                lock.unlock();
                processAvailable();
                lock.lock();
            }
            if (wait) waitUntil(lock, [&] { return stop_ || tasksDone_ >= ticket; });
        }
    }

private:
    enum class Release { NOTHING, DISCARDED, SAMPLE };

    /// A caller that may block on the synchroniser (held with the mutex
    /// taken): the destructor waits until every one has left.
    struct Waiter {
        SampleSyncImplementation &sync;
        explicit Waiter(SampleSyncImplementation &s) : sync(s) { ++sync.waiters_; }
        ~Waiter() {
            --sync.waiters_;
            sync.notifyAll();
        }
    };

    bool onProcessingThread() const { return processingThread_.load() == std::this_thread::get_id(); }

    /// The lock over the shared state: the worker's with the "vio" thread.
    std::unique_lock<std::mutex> lock() const {
        return worker_ ? worker_->lock() : std::unique_lock<std::mutex>(mutex_);
    }

    /// Wakes every wait on the shared state. Called with the lock held.
    void notifyAll() const {
        if (worker_) {
            worker_->notify();
        } else {
            changed_.notify_all();
        }
    }

    /// Blocks until `ready()` holds; `lock` comes from lock() and is held.
    /// The worker is closed only after every waiter has left, so its waits end
    /// on `ready()` as well.
    template <class Ready>
    void waitUntil(std::unique_lock<std::mutex> &lock, Ready ready) const {
        if (worker_) {
            worker_->wait(lock, ready);
        } else {
            changed_.wait(lock, ready);
        }
    }

    /// Called with the lock held.
    void signalWork() {
        workPending_ = true;
        notifyAll();
    }

    template <class Q>
    void boundFifo(Q &queue, std::uint32_t bound, std::uint64_t &drops, const char *stream) {
        if (bound == 0 || queue.size() <= bound) return;
        queue.popFront();
        countDrop(drops, bound, stream);
    }

    template <class H>
    void boundHeap(H &heap, std::uint32_t bound, std::uint64_t &drops, const char *stream) {
        if (bound == 0 || heap.size() <= bound) return;
        heap.pop();
        countDrop(drops, bound, stream);
    }

    /// Queues an IMU sample, with the gap checks when `checkGap`. Mutex held.
    void pushImu(const ImuSample &sample, bool checkGap) {
        const double t = sample.gyroscopeTime;
        if (checkGap && t - newestImuTime_ > kMaxInputGap) {
            restartAfterGap(t);
        } else if (checkGap && !imu_.empty() && t - lastImuTime_ > 0.1) {
            util::warn("Large time gap between IMU samples: %.4fs", t - lastImuTime_);
            util::warn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
        }
        if (std::isfinite(t)) {
            newestImuTime_ = std::isnan(newestImuTime_) ? t : std::max(newestImuTime_, t);
            if (t >= lastFrameAhead_) framesAhead_ = 0;
            imuMissingWarned_ = false;
        }
        lastImuTime_ = imu_.empty() ? t : std::max(lastImuTime_, t);
        imu_.push(t, sample);
    }

    /// An IMU sample at `t`, more than kMaxInputGap after the newest one: the
    /// sample released at `t` restarts the estimate. Mutex held.
    void restartAfterGap(double t) {
        const double from = newestImuTime_, gap = t - from;
        // Frames that came on through the gap, never pausing as long as the
        // filter bridges: the IMU stopped.
        if (framesAhead_ >= 2 && firstFrameAhead_ - from <= kMaxInputGap &&
            largestFrameStepAhead_ <= kMaxInputGap && t - lastFrameAhead_ <= kMaxInputGap) {
            util::warn("no IMU samples for %.3f s (t = %.6f to %.6f) while frames went on: the IMU stream stopped; "
                       "the odometry restarts from its last pose",
                       gap, from, t);
        } else {
            util::warn("the input's time jumped forward by %.3f s (t = %.6f to %.6f) with no IMU sample or frame "
                       "in between: the input stopped or its clock jumped; the odometry restarts from its last pose",
                       gap, from, t);
        }
        restartPending_ = true;
        restartFrom_ = t;
    }

    /// IMU samples from `t` on, more than kMaxInputGap before the newest
    /// one: the clock went back. Everything queued from before the step (what
    /// is nearer the old times than the new ones: IMU samples, frames,
    /// triggers, poses) is dropped, and the next sample released restarts the
    /// estimate. Mutex held.
    void restartAfterStepBack(double t) {
        const double from = newestImuTime_, back = from - t;
        util::warn("the input's time went back by %.3f s (an IMU sample at t = %.6f after t = %.6f): the clock was "
                   "reset or jumped back; the odometry restarts from its last pose",
                   back, t, from);
        const double split = t + 0.5 * back;
        const auto old = [split](double time) { return time > split; };
        imu_.removeIf(old);
        frames_.removeIf(old);
        triggers_.removeIf(old);
        poses_.removeIf(old);
        // What is left are the new times' first samples, if any.
        lastImuTime_ = t;
        newestImuTime_ = t;
        framesAhead_ = 0;
        framesHeldFor_ = std::numeric_limits<double>::quiet_NaN();
        restartPending_ = true;
        restartFrom_ = -std::numeric_limits<double>::infinity();
    }

    /// Frames from `t` on, more than kMaxInputGap before the newest frame:
    /// the camera's clock went back. The frames queued from before the step
    /// are dropped; the new ones keep waiting for the IMU's clock to follow
    /// (for at most kMaxInputGap of IMU time from the first: a camera clock
    /// that went back alone lets them through as before). Mutex held.
    void framesSteppedBack(double t) {
        const double split = t + 0.5 * (newestFrameTime_ - t);
        frames_.removeIf([split](double time) { return time > split; });
        lastReleasedFrameTime_ = std::numeric_limits<double>::quiet_NaN();
        newestFrameTime_ = t;
    }

    /// Frame intake after the blocking wait; mutex held.
    void acceptFrames(std::shared_ptr<tracker::FrameSet> frameSet) {
        const double inputTime = frameSet->time;
        // As IMU samples are: a frame at a time that is not a number would
        // sit in the frame queue for ever, ahead of every later frame.
        if (!std::isfinite(inputTime)) {
            frameTimeWarning_.warn("non-finite frame time %g (frame %d) skipped", inputTime, frameSet->tag);
            return;
        }
        if (inputTime == lastFrameInputTime_) {
            util::warn("Received frame with duplicate timestamp (%f s), discarding it", inputTime);
            return;
        }
        lastFrameInputTime_ = inputTime;
        frameSet->time = inputTime - frameTimeShift_;
        const double time = frameSet->time;
        // A frame far behind the newest waits (it may be the first of a
        // camera clock that went back); the next one far behind as well
        // confirms the step, one that is not lets it go.
        if (newestFrameTime_ - time > kMaxInputGap) {
            if (++framesBehind_ == 1) {
                firstFrameBehind_ = time;
                framesHeldFor_ = newestImuTime_;
            } else if (framesBehind_ == 2) {
                framesSteppedBack(firstFrameBehind_);
            }
        } else {
            if (framesBehind_ == 1) framesHeldFor_ = std::numeric_limits<double>::quiet_NaN();
            framesBehind_ = 0;
            newestFrameTime_ = std::isnan(newestFrameTime_) ? time : std::max(newestFrameTime_, time);
        }

        const std::uint32_t queueSize = p_.frameQueueSize;
        // Frames ahead of every IMU sample wait for theirs; whether they kept
        // coming through an IMU gap tells a stopped IMU from a pause of all
        // input.
        if (!(time <= newestImuTime_)) {
            if (framesAhead_ == 0) {
                firstFrameAhead_ = time;
                lastFrameAhead_ = time;
                largestFrameStepAhead_ = 0.0;
            } else {
                largestFrameStepAhead_ = std::max(largestFrameStepAhead_, time - lastFrameAhead_);
            }
            lastFrameAhead_ = std::max(lastFrameAhead_, time);
            ++framesAhead_;
        }
        if (queueSize != 0 && frames_.size() >= queueSize && frames_.topTime() > newestImuTime_) {
            // Even the oldest queued frame waits for its IMU samples: they are
            // missing or late, the processing is not slow (slow processing
            // queues IMU samples as well). Said once per stretch without IMU
            // samples, and not counted as a rate problem.
            if (!imuMissingWarned_) {
                util::warn("Dropping frames!");
                util::warn("  IMU samples are missing or late: none for %.3f s of frames (the newest IMU sample is "
                           "at t = %.6f); queued frames are thinned until they come. (buffer size %zu)",
                           time - newestImuTime_, newestImuTime_, frames_.size());
                imuMissingWarned_ = true;
            }
            framesDropped_ += frames_.keepEvenPositions();
        } else if (queueSize != 0 && frames_.size() >= queueSize) {
            util::warn("Dropping frames!");
            util::warn("  VIO may be running too slow, data is being input too fast, or IMU samples are missing / "
                       "time-offset from frames. (buffer size %zu)",
                frames_.size());
            const double ahead = time - lastImuTime_;
            if (ahead > 0.05) {
                util::warn("  Frames are ahead of IMU by %.4fs", ahead);
            } else if (-ahead > 0.05) {
                util::warn("  IMU is ahead of frames by %.4fs", -ahead);
            }
            framesDropped_ += frames_.keepEvenPositions();
            ++frameDropEvents_;
        }

        if (frameCount_ == 0) {
            firstFrameTime_ = time;
            firstWallTime_ = util::steadyClockSeconds();
        } else if (frameDropEvents_ > 0 && !ratioWarned_ && frameCount_ % 5 == 0) {
            const double wall = util::steadyClockSeconds() - firstWallTime_;
            if (wall > 0.0) {
                const double ratio = (time - firstFrameTime_) / wall;
                if (ratio > 2.0) {
                    util::warn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.",
                        ratio);
                    util::warn("  If you are playing back data from the disk, please add delay between inputs, or set "
                               "the parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls "
                               "blocking.");
                    ratioWarned_ = true;
                }
            }
        }

        frameSet->frameNumber = std::int32_t(frameCount_);
        ++frameCount_;

        if (p_.frameRateLimiter) {
            inputTimes_.push(time);
            if (frames_.size() > 2) {
                const float in = inputTimes_.rate();
                const float out = releaseTimes_.rate();
                if (in > 0.0f && out > 0.0f) {
                    const float f = 1.1f * (1.0f - out / in);
                    // 1 / f beyond the int range would make every drop period
                    // undefined; such a tiny excess rate drops nothing.
                    if (f > 0.0f && 1.0 / double(f) <= double(INT_MAX)) {
                        const int k = int(std::ceil(1.0 / double(f)));
                        if (frameSet->frameNumber % k == 0) {
                            frames_.pop();
                            ++framesDropped_;
                            util::warn("Dropping frames! VIO is running too slow or data is being input too fast. "
                                       "(warning from frame rate limiter)");
                        }
                    }
                }
            }
        }

        frames_.push(time, std::move(frameSet));
    }

    /// Mutex held.
    bool isImuReady() const {
        if (imu_.size() < 2) return false;
        if (imu_.topTime() > lastImuTime_ - double(p_.imuSyncLagSeconds)) return false;
        if (!p_.useVisualUpdate) return true;
        if (frameCount_ == 0 && p_.imuSamplesBeforeFirstFrame >= 0 &&
            imu_.size() > std::size_t(p_.imuSamplesBeforeFirstFrame)) {
            return true;
        }
        if (p_.imuBufferSize != 0 && imu_.size() >= p_.imuBufferSize) return true;
        if (!frames_.empty() && lastImuTime_ >= frames_.topTime()) return true;
        return false;
    }

    /// Takes the mutex. Runs a pending task, then releases the earliest IMU
    /// sample with what travels with it into sample_, duePoses_, dueTriggers_.
    Release popSynced(bool &triggersEnabled) {
        std::unique_lock<std::mutex> lock = this->lock();
        duePoses_.clear();
        dueTriggers_.clear();
        triggersEnabled = triggersEnabled_;

        if (taskPending_) {
            std::function<void()> task = std::move(task_);
            task_ = nullptr;
            // The slot counts as emptied even when the task throws.
            struct Done {
                SampleSyncImplementation &sync;
                ~Done() {
                    sync.taskPending_ = false;
                    ++sync.tasksDone_;
                    sync.notifyAll();
                }
            } done{*this};
            task();
        }
        if (!isImuReady()) return Release::NOTHING;

        if (p_.imuBufferSize != 0 && imu_.size() >= p_.imuBufferSize) {
            if (imuBufferWarnings_ % p_.imuBufferSize == 0) {
                util::warn("IMU buffer max size exceeded, not waiting for more frames");
            }
            ++imuBufferWarnings_;
        }

        SyncedSample &s = sample_;
        s.imu = imu_.pop();
        const double t = s.imu.gyroscopeTime;
        if (frameCount_ == 0 && p_.imuSamplesBeforeFirstFrame >= 0 &&
            imu_.size() >= std::size_t(p_.imuSamplesBeforeFirstFrame)) {
            return Release::DISCARDED;
        }
        if (restartPending_ && t >= restartFrom_) {
            restartPending_ = false;
            s.restart = true;
            // Frames from inside the break: no IMU sample places them.
            if (frames_.removeIf([t](double time) { return time < t; }) > 0 && waiters_ > 0) notifyAll();
            lastReleasedFrameTime_ = std::numeric_limits<double>::quiet_NaN();
        }

        if (!gnss_.empty()) {
            const GnssSample *match = nullptr;
            for (const GnssSample &g : gnss_) {
                if (g.time <= t && t <= g.time + GNSS_WINDOW) match = &g;
            }
            if (match) {
                s.gnss = *match;
                s.hasGnss = true;
                gnss_.clear();
            }
        }
        if (!altitude_.empty()) {
            const AltitudeSample *match = nullptr;
            for (const AltitudeSample &a : altitude_) {
                if (a.time <= t && t <= a.time + ALTITUDE_WINDOW) match = &a;
            }
            if (match) {
                s.altitude = *match;
                s.hasAltitude = true;
                altitude_.clear();
            }
        }

        // Frames of a camera clock that went back wait while the IMU's may
        // still follow.
        const bool holdFrames = newestImuTime_ < framesHeldFor_ + kMaxInputGap && !frames_.empty() &&
                                frames_.topTime() < t - kMaxInputGap;
        if (!frames_.empty() && !holdFrames) {
            const double f = frames_.topTime();
            const double n = imu_.topTime();
            if (std::abs(f - n) > std::abs(f - t)) s.frameSet = frames_.pop();
        }
        if (s.frameSet) {
            // A stretch without frames while the IMU went on: the IMU carried
            // the pose (its outputs are not TRACKING after kMaxInputGap
            // without a correction); the frames that come back correct it, or
            // the track is lost and restarts, by the reset rules.
            const double f = s.frameSet->time;
            if (f - lastReleasedFrameTime_ > kMaxInputGap) {
                if (framesDropped_ == 0) {
                    util::warn("no frames for %.3f s (t = %.6f to %.6f) while IMU samples went on: the camera stream "
                               "stopped; the pose ran on the IMU alone",
                               f - lastReleasedFrameTime_, lastReleasedFrameTime_, f);
                } else {
                    util::warn("no frames released for %.3f s (t = %.6f to %.6f): %llu were dropped from the full "
                               "frame queue; the pose ran on the IMU alone",
                               f - lastReleasedFrameTime_, lastReleasedFrameTime_, f,
                               static_cast<unsigned long long>(framesDropped_));
                }
            }
            lastReleasedFrameTime_ = f;
            framesDropped_ = 0;
        }

        if (s.frameSet) {
            lidar_.extract([&](std::shared_ptr<util::LidarSample> &sample) {
                const double l = sample->time;
                if (l > t) return false;
                if (t <= l + LIDAR_WINDOW) {
                    s.lidarSamples.push_back(std::move(sample));
                } else {
                    util::warn("discarding lidar sample at %f", l);
                }
                return true;
            });
            const double f = s.frameSet->time;
            VpsSample *match = nullptr;
            for (VpsSample &v : vps_) {
                if (v.time <= f && f <= v.time + VPS_WINDOW) match = &v;
            }
            if (match) {
                s.vps.time = match->time;
                std::swap(s.vps.matches, match->matches);
                s.hasVps = true;
                vps_.clear();
            }
        }

        while (!poses_.empty() && poses_.topTime() <= t) duePoses_.push_back(poses_.pop());
        while (triggersEnabled_ && !triggers_.empty() && triggers_.topTime() <= t) {
            dueTriggers_.push_back(triggers_.pop());
        }

        if (s.frameSet) {
            if (p_.frameRateLimiter) releaseTimes_.push(t);
            if (waiters_ > 0) notifyAll();
        }
        return Release::SAMPLE;
    }

    /// Processing thread only.
    Release processOne() {
        SyncedSample &s = sample_;
        s.frameSet.reset();
        s.restart = false;
        s.hasGnss = false;
        s.hasAltitude = false;
        s.hasVps = false;
        s.vps.matches.clear();
        s.lidarSamples.clear();

        bool triggersEnabled = false;
        const Release r = popSynced(triggersEnabled);
        if (r != Release::SAMPLE) return r;
        const bool wantTriggers = callback_(s, duePoses_, dueTriggers_);
        if (!triggersEnabled && wantTriggers) {
            std::unique_lock<std::mutex> lock = this->lock();
            triggersEnabled_ = true;
        }
        s.frameSet.reset();
        s.lidarSamples.clear();
        return r;
    }

    /// Without the "vio" thread: processes everything ready in the calling
    /// thread. One caller at a time (gyroscope and accelerometer may come from
    /// two threads); a call from the processing itself returns at once, the
    /// running loop picks the new data up.
    void processAvailable() {
        if (onProcessingThread()) return;
        std::lock_guard<std::mutex> processing(processingMutex_);
        struct Owner {
            std::atomic<std::thread::id> &id;
            explicit Owner(std::atomic<std::thread::id> &i) : id(i) { id.store(std::this_thread::get_id()); }
            ~Owner() { id.store(std::thread::id()); }
        } owner(processingThread_);
        while (processOne() == Release::SAMPLE) {
        }
    }

    /// The "vio" thread's loop. Every change that can make a sample or a task
    /// ready (an IMU sample, a frame set, a task) sets workPending_ under the
    /// lock and notifies, so the loop sleeps until then without a timeout. It
    /// starts with that wait, so it reads worker_ (through lock()) only after
    /// the constructor has set it. Once stopping it starts no further sample
    /// and returns when the worker is closed.
    void run(util::Worker &worker) {
        if (!p_.vioThreadCpuAffinity.empty()) util::setCpuAffinity(p_.vioThreadCpuAffinity);
        processingThread_.store(std::this_thread::get_id());
        bool idle = true;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock = worker.lock();
                if (idle || stop_) {
                    if (!worker.wait(lock, [this] { return workPending_ && !stop_; })) return;
                }
                workPending_ = false;
            }
            idle = processOne() == Release::NOTHING;
        }
    }

    const CoreParameters &p_;
    const Callback callback_;
    const bool useThread_;

    /// Without the "vio" thread: the lock over the shared state and its
    /// condition (task slot emptied, task run, frame set released, stop, a
    /// waiter left). With it, the worker's lock and condition serve, and they
    /// also wake the thread on new work.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    /// Without the "vio" thread: one processing caller at a time.
    std::mutex processingMutex_;
    std::atomic<std::thread::id> processingThread_{};

    // Guarded by lock().
    bool stop_ = false;
    bool workPending_ = false;
    bool triggersEnabled_ = false;
    std::function<void()> task_;
    bool taskPending_ = false;
    std::uint64_t tasksQueued_ = 0;
    std::uint64_t tasksDone_ = 0;
    int waiters_ = 0;

    double frameTimeShift_ = 0.0;
    std::uint64_t frameCount_ = 0;
    double lastImuTime_ = -1.0;
    // Breaks in the input: the newest IMU time taken (NaN before the first);
    // the frames queued ahead of the IMU since it last caught up with them,
    // the first and newest times and the largest step between them; a
    // restart due at the first sample released at restartFrom_ or later; the
    // time of the last frame released.
    double newestImuTime_ = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t framesAhead_ = 0;
    double firstFrameAhead_ = 0.0;
    double lastFrameAhead_ = -std::numeric_limits<double>::infinity();
    double largestFrameStepAhead_ = 0.0;
    bool imuMissingWarned_ = false;
    bool restartPending_ = false;
    double restartFrom_ = 0.0;
    double lastReleasedFrameTime_ = std::numeric_limits<double>::quiet_NaN();
    /// Frames dropped from the frame queue since the last frame released.
    std::uint64_t framesDropped_ = 0;
    // Steps back of the clocks: an IMU sample far behind the newest, held
    // back until the next; consecutive frames far behind the newest and the
    // first of them, the newest frame time, and the IMU
    // time at which frames of a camera clock that went back started waiting
    // (NaN: none wait).
    ImuSample lateImu_;
    bool hasLateImu_ = false;
    int framesBehind_ = 0;
    double firstFrameBehind_ = 0.0;
    double newestFrameTime_ = std::numeric_limits<double>::quiet_NaN();
    double framesHeldFor_ = std::numeric_limits<double>::quiet_NaN();
    double lastFrameInputTime_ = std::numeric_limits<double>::min();
    std::uint64_t frameDropEvents_ = 0;
    bool ratioWarned_ = false;
    double firstFrameTime_ = -1.0;
    double firstWallTime_ = -1.0;

    std::uint64_t gnssDrops_ = 0;
    std::uint64_t altitudeDrops_ = 0;
    std::uint64_t vpsDrops_ = 0;
    std::uint64_t poseDrops_ = 0;
    std::uint64_t lidarDrops_ = 0;
    std::uint64_t triggerDrops_ = 0;
    std::uint64_t imuBufferWarnings_ = 0;
    util::RateLimitedWarning frameTimeWarning_;

    Fifo<GnssSample> gnss_;
    Fifo<std::shared_ptr<util::LidarSample>> lidar_;
    Fifo<AltitudeSample> altitude_;
    Fifo<VpsSample> vps_;
    TimeHeap<ImuSample> imu_;
    TimeHeap<std::shared_ptr<tracker::FrameSet>> frames_;
    TimeHeap<Trigger> triggers_;
    TimeHeap<PoseSample> poses_;
    util::RingBuffer inputTimes_{15};
    util::RingBuffer releaseTimes_{15};

    // The processing thread's release record, reused for every sample.
    SyncedSample sample_;
    std::vector<PoseSample> duePoses_;
    std::vector<Trigger> dueTriggers_;

    // Last: the "vio" thread's loop uses the members above.
    std::unique_ptr<util::Worker> worker_;
};

}  // namespace

std::unique_ptr<SampleSync> SampleSync::build(const Parameters &parameters, Callback callback) {
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

}  // namespace odometry
