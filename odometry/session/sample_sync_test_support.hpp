/*
 * Tests feed a synchroniser with stamped inputs built here, and the functor from the recorder
 * flattens each released sample into plain values under a mutex. Assertions then read copies of
 * that history, either straight after feeding when processing runs on the caller's thread, or
 * after blocking on a condition variable when it runs on another. The functor keeps a bare pointer
 * to its recorder, so the recorder must outlive the synchroniser; declaring it first ensures this.
 */
#ifndef LUMORIX_ODOMETRY_SESSION_SAMPLE_SYNC_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_SESSION_SAMPLE_SYNC_TEST_SUPPORT_HPP

// The sample synchroniser tests' shared helpers: a recorder of what each
// callback released, and frames, IMU samples and parameters to feed.

#include "odometry/session/sample_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/session/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/test_support.hpp"

// Test code: an anonymous namespace per test file.
namespace {

using odometry::ImuSample;
using odometry::SampleSync;

/// What one callback saw, reduced to times and ids.
struct Released {
    // Negative defaults mean "nothing attached", which works because the tests feed times from
    // zero up. The frame time has no such marker: it stays 0.0 without a frame set, so check
    // frameNumber >= 0 before reading it.
    double t = 0.0;
    int frameNumber = -1;
    double frameTime = 0.0;
    double gnssTime = -1.0;
    double altitudeTime = -1.0;
    double vpsTime = -1.0;
    std::size_t vpsMatches = 0;
    std::vector<double> lidar;
    std::vector<double> poses;
    std::vector<int> triggers;
    bool restart = false;

    // Times are compared exactly, without tolerance, so two runs match only if both derive each
    // time by the same arithmetic.
    bool operator==(const Released &o) const {
        return t == o.t && restart == o.restart && frameNumber == o.frameNumber && frameTime == o.frameTime &&
               gnssTime == o.gnssTime &&
               altitudeTime == o.altitudeTime && vpsTime == o.vpsTime && vpsMatches == o.vpsMatches &&
               lidar == o.lidar && poses == o.poses && triggers == o.triggers;
    }
};

/// Records every callback; thread-safe; lets a test wait for observable progress.
class Recorder {
public:
    /// What the callback returns (whether triggers are wanted).
    std::function<bool(const Released &)> wantTriggers = [](const Released &) { return true; };
    /// Runs inside the callback, after recording.
    std::function<void()> inCallback;

    SampleSync::Callback callback() {
        return [this](odometry::SyncedSample &s, const std::vector<SampleSync::PoseSample> &poses,
                   const std::vector<SampleSync::Trigger> &triggers) {
            Released r;
            r.t = s.imu.gyroscopeTime;
            r.restart = s.restart;
            if (s.frameSet) {
                r.frameNumber = s.frameSet->frameNumber;
                r.frameTime = s.frameSet->time;
            }
            if (s.hasGnss) r.gnssTime = s.gnss.time;
            if (s.hasAltitude) r.altitudeTime = s.altitude.time;
            if (s.hasVps) {
                r.vpsTime = s.vps.time;
                r.vpsMatches = s.vps.matches.size();
            }
            for (const auto &l : s.lidarSamples) r.lidar.push_back(l->time);
            for (const auto &p : poses) r.poses.push_back(p.time);
            for (const auto &t : triggers) r.triggers.push_back(t.tag);
            {
                // The lock covers only the bookkeeping. inside_ stays true through both hooks
                // until the second lock below, so an overlapping call is caught even while a hook
                // blocks, and other threads can still read the history meanwhile.
                std::lock_guard<std::mutex> lock(mutex_);
                EXPECT_FALSE(inside_) << "callback entered twice at once";
                inside_ = true;
                released_.push_back(r);
                threads_.push_back(std::this_thread::get_id());
                if (r.frameNumber >= 0) lastFrameTime_ = r.frameTime;
                lastTime_ = r.t;
            }
            // Waiters wake before the hooks run, so a finished wait does not mean that the
            // callback has returned. Tests needing that queue an empty task and wait for it.
            changed_.notify_all();
            if (inCallback) inCallback();
            const bool want = wantTriggers(r);
            std::lock_guard<std::mutex> lock(mutex_);
            inside_ = false;
            return want;
        };
    }

    std::vector<Released> released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    // Filters the copy from released(), which locks the mutex itself; locking here as well would
    // deadlock, as std::mutex is not recursive.
    std::vector<Released> frames() {
        std::vector<Released> out;
        for (const Released &r : released()) {
            if (r.frameNumber >= 0) out.push_back(r);
        }
        return out;
    }
    /// Waits until a sample at or after t has been released.
    void waitForSample(double t) {
        // There is no timeout, and the test looks at the latest release, not the highest: after
        // 2.99 and then 1.0, waiting for 2.0 blocks until time climbs back.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return lastTime_ >= t; });
    }
    /// Waits until a frame set at or after f has been released.
    void waitForFrame(double f) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return lastFrameTime_ >= f; });
    }
    void waitForCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return released_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Released> released_;
    std::vector<std::thread::id> threads_;
    bool inside_ = false;
    // Far below any fed time, so a wait for time 0 still blocks until something is released.
    double lastTime_ = -1e9;
    double lastFrameTime_ = -1e9;
};

inline std::shared_ptr<tracker::FrameSet> frameAt(double t) {
    auto f = std::make_shared<tracker::FrameSet>();
    f->time = t;
    return f;
}

inline ImuSample imuAt(double t) {
    ImuSample s;
    s.gyroscopeTime = t;
    s.accelerometerTime = t;
    return s;
}

inline odometry::Parameters syncCallerThread() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    return p;
}

inline std::vector<double> times(const std::vector<Released> &rs) {
    std::vector<double> out;
    for (const Released &r : rs) out.push_back(r.t);
    return out;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
inline int occurrencesOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

#endif
