#include "odometry/session/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "odometry/session/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

struct TimedVector {
    double time;
    Eigen::Vector3d value;
};

/// Min-heap by time over a vector that keeps its storage between samples.
class ImuTimeHeap {
public:
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const TimedVector &top() const { return items_.front(); }
    void push(const TimedVector &item) {
        items_.push_back(item);
        std::push_heap(items_.begin(), items_.end(), later);
    }
    void clear() { items_.clear(); }
    const std::vector<TimedVector> &items() const { return items_; }
    TimedVector pop() {
        std::pop_heap(items_.begin(), items_.end(), later);
        TimedVector item = items_.back();
        items_.pop_back();
        return item;
    }

private:
    static bool later(const TimedVector &a, const TimedVector &b) { return a.time > b.time; }
    std::vector<TimedVector> items_;
};

/// A queue that prints its length warning on the first add over the limit and
/// then on every limit-th add while it stays over it. Queues are never cut:
/// a stalled stream only makes the warning repeat, at a readable cadence.
struct WarnedQueue {
    ImuTimeHeap heap;
    std::size_t overLimitAdds = 0;

    void add(const TimedVector &item, std::size_t limit, const char *which) {
        heap.push(item);
        if (heap.size() > limit) {
            if (overLimitAdds % limit == 0) util::warn("Long sample sync %s queue %zu", which, heap.size());
            ++overLimitAdds;
        } else {
            overLimitAdds = 0;
        }
    }
};

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters)
        : depth_(parameters.odometry.imuSyncDepth), limit_(2 * std::size_t(depth_) + 500) {}

    void addFollowerSample(double time, const Eigen::Vector3d &accelerometer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The clock went back: the samples still queued belong to the old
        // times and would pair with the new ones when those reach them.
        if (newestFollowerTime_ - time > kMaxInputGap) {
            flushLeaders(time + 0.5 * (newestFollowerTime_ - time));
            follower_.heap.clear();
        }
        if (follower_.heap.empty()) {
            newestFollowerTime_ = time;
        } else {
            newestFollowerTime_ = std::max(newestFollowerTime_, time);
        }
        follower_.add({time, accelerometer}, limit_, "follower");
    }

    void addLeaderSample(double time, const Eigen::Vector3d &gyroscope) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (newestLeaderTime_ - time > kMaxInputGap) flushLeaders(time + 0.5 * (newestLeaderTime_ - time));
        if (leader_.heap.empty() || time > newestLeaderTime_) newestLeaderTime_ = time;
        leader_.add({time, gyroscope}, limit_, "leader");
    }

    bool popSynced(ImuSample &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flushedNext_ < flushed_.size()) {
            out = flushed_[flushedNext_++];
            if (flushedNext_ == flushed_.size()) {
                flushed_.clear();
                flushedNext_ = 0;
            }
            return true;
        }
        ImuTimeHeap &leader = leader_.heap;
        ImuTimeHeap &follower = follower_.heap;
        // imuSyncDepth is compared unsigned: a depth of 0 still needs one sample.
        if (leader.empty() || leader.size() < depth_ || follower.size() < 2) return false;
        if (newestFollowerTime_ < leader.top().time) return false;

        const TimedVector g = leader.pop();
        TimedVector chosen = follower.top();
        if (chosen.time < g.time) {
            // Drop accelerometer samples until the next one is not earlier than
            // the gyroscope sample; keep the last one before it (P) and choose
            // the nearer of P and the next (N), P on a tie.
            for (;;) {
                TimedVector previous = follower.pop();
                if (follower.empty()) {
                    // Cannot happen while newestFollowerTime_ >= g (the newest
                    // sample is never removed), kept for safety.
                    follower.push(previous);
                    chosen = previous;
                    break;
                }
                const TimedVector &next = follower.top();
                if (next.time >= g.time) {
                    chosen = (next.time - g.time < g.time - previous.time) ? next : previous;
                    follower.push(previous);
                    break;
                }
            }
        }
        out.gyroscopeTime = g.time;
        out.accelerometerTime = chosen.time;
        out.gyroscope = g.value;
        out.accelerometer = chosen.value;
        return true;
    }

private:
    /// A clock went back: the queued gyroscope samples of the old times
    /// (after `split`) leave now, in order, each with the (old) accelerometer
    /// sample nearest to it, ahead of the new times.
    void flushLeaders(double split) {
        ImuTimeHeap &leader = leader_.heap;
        const std::vector<TimedVector> &followers = follower_.heap.items();
        std::vector<TimedVector> kept;
        while (!leader.empty()) {
            const TimedVector g = leader.pop();
            if (g.time <= split) {
                kept.push_back(g);
                continue;
            }
            const TimedVector *chosen = nullptr;
            for (const TimedVector &a : followers) {
                const double d = std::abs(a.time - g.time);
                if (!chosen || d < std::abs(chosen->time - g.time) ||
                    (d == std::abs(chosen->time - g.time) && a.time < chosen->time)) {
                    chosen = &a;
                }
            }
            if (!chosen) continue;
            ImuSample pair;
            pair.gyroscopeTime = g.time;
            pair.accelerometerTime = chosen->time;
            pair.gyroscope = g.value;
            pair.accelerometer = chosen->value;
            flushed_.push_back(pair);
        }
        for (const TimedVector &g : kept) leader.push(g);
    }

    const std::uint32_t depth_;
    const std::size_t limit_;
    std::mutex mutex_;
    WarnedQueue leader_;
    WarnedQueue follower_;
    double newestFollowerTime_ = 0.0;
    double newestLeaderTime_ = 0.0;
    /// Pairs flushed by a step back of the gyroscope clock, leaving first.
    std::vector<ImuSample> flushed_;
    std::size_t flushedNext_ = 0;
};

}  // namespace

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

}  // namespace odometry
