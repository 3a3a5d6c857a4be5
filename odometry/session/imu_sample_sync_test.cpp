#include "odometry/session/imu_sample_sync.hpp"

#include <algorithm>
#include <map>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/test_support.hpp"

#include "parameters/parameters.hpp"

namespace {

using odometry::ImuSample;
using odometry::ImuSampleSync;

struct Event {
    bool gyro;
    double time;
};

/// Feeds events in order, draining after each add as the odometry control does.
std::vector<ImuSample> feedEvents(ImuSampleSync &sync, const std::vector<Event> &events,
    std::vector<std::size_t> *pairsAfterEvent = nullptr) {
    std::vector<ImuSample> out;
    for (const Event &e : events) {
        // The vectors carry the time so a pair can be checked for consistency.
        const Eigen::Vector3d v(e.time, e.gyro ? 1.0 : 2.0, 0.0);
        if (e.gyro) {
            sync.addLeaderSample(e.time, v);
        } else {
            sync.addFollowerSample(e.time, v);
        }
        ImuSample s;
        while (sync.popSynced(s)) out.push_back(s);
        if (pairsAfterEvent) pairsAfterEvent->push_back(out.size());
    }
    return out;
}

/// Nearest accelerometer time; on equal distance the earlier one.
double oracle(const std::vector<double> &acc, double g) {
    double best = acc.front();
    for (double a : acc) {
        const double d = std::abs(a - g), bd = std::abs(best - g);
        if (d < bd || (d == bd && a < best)) best = a;
    }
    return best;
}

void expectConsistent(const ImuSample &s) {
    EXPECT_EQ(s.gyroscope.x(), s.gyroscopeTime);
    EXPECT_EQ(s.gyroscope.y(), 1.0);
    EXPECT_EQ(s.accelerometer.x(), s.accelerometerTime);
    EXPECT_EQ(s.accelerometer.y(), 2.0);
}

TEST(ImuSampleSync, GyroAt200HzAccAt100Hz) {
    odometry::Parameters p;
    auto sync = ImuSampleSync::build(p);
    // Acc at k/100 + 0.002 (so no gyroscope sample is halfway), gyro at k/200.
    std::vector<Event> events;
    std::vector<double> acc;
    for (int k = 0; k < 100; ++k) {
        events.push_back({false, k / 100.0 + 0.002});
        acc.push_back(k / 100.0 + 0.002);
        events.push_back({true, 2 * k / 200.0});
        events.push_back({true, (2 * k + 1) / 200.0});
    }
    std::vector<std::size_t> counts;
    const std::vector<ImuSample> out = feedEvents(*sync, events, &counts);
    // Nothing until 15 gyroscope samples (and 2 accelerometer samples) are queued.
    const auto first = std::find_if(counts.begin(), counts.end(), [](std::size_t c) { return c > 0; });
    ASSERT_NE(first, counts.end());
    int gyros = 0;
    for (auto it = counts.begin(); it <= first; ++it) gyros += events[std::size_t(it - counts.begin())].gyro;
    EXPECT_EQ(gyros, 15);
    // One pair per gyroscope sample, in time order, each accelerometer sample used twice.
    ASSERT_GE(out.size(), 150u);
    std::map<double, int> uses;
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].gyroscopeTime, i / 200.0);
        EXPECT_EQ(out[i].accelerometerTime, oracle(acc, out[i].gyroscopeTime));
        expectConsistent(out[i]);
        ++uses[out[i].accelerometerTime];
    }
    for (auto it = std::next(uses.begin()); std::next(it) != uses.end(); ++it) EXPECT_EQ(it->second, 2) << it->first;
}

TEST(ImuSampleSync, EqualTimeAndHalfwayChoices) {
    odometry::Parameters p;
    p.odometry.imuSyncDepth = 1;
    const struct {
        const char *name;
        std::vector<Event> events;
        std::vector<double> chosen;
    } cases[] = {
        // Halfway between 1.0 and 2.0: the earlier one.
        {"halfway", {{false, 1.0}, {false, 2.0}, {true, 1.5}}, {1.0}},
        // Equal time: chosen and kept for the next gyroscope sample.
        {"equal time kept", {{false, 1.0}, {false, 2.0}, {true, 1.0}, {true, 1.2}}, {1.0, 1.0}},
        {"nearer later", {{false, 1.0}, {false, 2.0}, {true, 1.6}}, {2.0}},
        // Older accelerometer samples than the one before are discarded.
        {"skip old", {{false, 0.0}, {false, 0.5}, {false, 1.0}, {false, 2.0}, {true, 1.4}}, {1.0}},
        // Not paired before the accelerometer reaches the gyroscope time.
        {"waits for acc", {{false, 0.0}, {false, 0.5}, {true, 1.0}}, {}},
        // The depth counts gyroscope samples; one accelerometer sample is not enough.
        {"one acc", {{false, 2.0}, {true, 1.0}}, {}},
    };
    for (const auto &c : cases) {
        auto sync = ImuSampleSync::build(p);
        const std::vector<ImuSample> out = feedEvents(*sync, c.events);
        std::vector<double> chosen;
        for (const ImuSample &s : out) chosen.push_back(s.accelerometerTime);
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
}

// Random streams at 100-1000 Hz with jitter, gyroscope samples shuffled within
// blocks of at most the sync depth: every gyroscope sample comes out exactly
// once, in time order, paired with the brute-force nearest accelerometer sample.
TEST(ImuSampleSync, MatchesBruteForceOracleOnShuffledStreams) {
    std::mt19937 rng(20);
    for (int trial = 0; trial < 40; ++trial) {
        odometry::Parameters p;
        p.odometry.imuSyncDepth = std::uniform_int_distribution<unsigned>(1, 20)(rng);
        const unsigned depth = p.odometry.imuSyncDepth;
        std::uniform_real_distribution<double> rate(100.0, 1000.0), jitter(-0.3, 0.3);
        const double gyroPeriod = 1.0 / rate(rng), accPeriod = 1.0 / rate(rng);
        std::vector<double> gyro, acc;
        for (double t = 0.0; t < 1.0; t += gyroPeriod * (1.0 + jitter(rng))) gyro.push_back(t);
        for (double t = 0.0005; t < 1.2; t += accPeriod * (1.0 + jitter(rng))) acc.push_back(t);
        // Some gyroscope samples exactly on or halfway between accelerometer samples.
        for (std::size_t i = 0; i + 1 < acc.size() && i < gyro.size() && acc[i + 1] < 0.95; i += 7) {
            gyro[i] = (i % 2) ? acc[i] : 0.5 * (acc[i] + acc[i + 1]);
        }
        std::sort(gyro.begin(), gyro.end());
        gyro.erase(std::unique(gyro.begin(), gyro.end()), gyro.end());

        // Arrival order: slot k of the sorted gyroscope times carries a
        // sample shuffled within its block.
        std::vector<double> arrival = gyro;
        for (std::size_t start = 0; start < arrival.size();) {
            const std::size_t block = std::uniform_int_distribution<std::size_t>(1, depth)(rng);
            const std::size_t end = std::min(arrival.size(), start + block);
            std::shuffle(arrival.begin() + std::ptrdiff_t(start), arrival.begin() + std::ptrdiff_t(end), rng);
            start = end;
        }
        std::vector<Event> events;
        std::size_t a = 0;
        for (std::size_t k = 0; k < gyro.size(); ++k) {
            while (a < acc.size() && acc[a] <= gyro[k]) events.push_back({false, acc[a++]});
            events.push_back({true, arrival[k]});
        }
        while (a < acc.size()) events.push_back({false, acc[a++]});
        // Flush: enough later gyroscope samples to release every real one.
        for (unsigned i = 0; i < depth; ++i) events.push_back({true, 1.1 + 0.001 * i});

        auto sync = ImuSampleSync::build(p);
        const std::vector<ImuSample> out = feedEvents(*sync, events);
        ASSERT_GE(out.size(), gyro.size()) << "trial " << trial;
        for (std::size_t i = 0; i < gyro.size(); ++i) {
            ASSERT_EQ(out[i].gyroscopeTime, gyro[i]) << "trial " << trial << " pair " << i;
            ASSERT_EQ(out[i].accelerometerTime, oracle(acc, gyro[i])) << "trial " << trial << " pair " << i;
            expectConsistent(out[i]);
        }
    }
}

// A stalled accelerometer: nothing is dropped, the warning comes on the first
// add over 2 x depth + 500 and then on every (2 x depth + 500)-th add.
TEST(ImuSampleSync, LongQueueWarningCadence) {
    odometry::Parameters p;
    p.odometry.imuSyncDepth = 1;
    auto sync = ImuSampleSync::build(p);
    sync->addFollowerSample(0.0, Eigen::Vector3d::Zero());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 502 * 3 + 1; ++i) sync->addLeaderSample(i, Eigen::Vector3d::Zero());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(util_test::countOf(err, "Lumorix WARN: Long sample sync leader queue"), 3) << err;
    EXPECT_EQ(util_test::countOf(err, "queue 503\n"), 1);
    EXPECT_EQ(util_test::countOf(err, "queue 1005\n"), 1);
    EXPECT_EQ(util_test::countOf(err, "queue 1507\n"), 1);
    // Everything is still there once the accelerometer resumes.
    sync->addFollowerSample(2000.0, Eigen::Vector3d::Zero());
    ImuSample s;
    int pairs = 0;
    while (sync->popSynced(s)) ++pairs;
    EXPECT_EQ(pairs, 502 * 3 + 1);
}

// Gyroscope and accelerometer from two threads, each draining after its add.
TEST(ImuSampleSync, TwoProducerThreads) {
    odometry::Parameters p;
    auto sync = ImuSampleSync::build(p);
    std::mutex outMutex;
    std::vector<ImuSample> out;
    auto drain = [&] {
        ImuSample s;
        // Pop and record under one lock so the recorded order is the pop order.
        std::lock_guard<std::mutex> lock(outMutex);
        while (sync->popSynced(s)) out.push_back(s);
    };
    const int n = 4000;
    // Accelerometer times computed once: one expression at two places may be
    // contracted into a fused multiply-add at one and not at the other.
    std::vector<double> accTimes(std::size_t(n + 1));
    for (int i = 0; i <= n; ++i) accTimes[std::size_t(i)] = i * 0.005 + 0.001;
    std::thread gyro([&] {
        for (int i = 0; i < n; ++i) {
            sync->addLeaderSample(i * 0.005, Eigen::Vector3d(i * 0.005, 1.0, 0.0));
            drain();
        }
    });
    std::thread acc([&] {
        for (int i = 0; i <= n; ++i) {
            const double t = accTimes[std::size_t(i)];
            sync->addFollowerSample(t, Eigen::Vector3d(t, 2.0, 0.0));
            drain();
        }
    });
    gyro.join();
    acc.join();
    drain();
    ASSERT_EQ(out.size(), std::size_t(n - 15 + 1));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].gyroscopeTime, i * 0.005);
        EXPECT_EQ(out[i].accelerometerTime, accTimes[i]);
        expectConsistent(out[i]);
    }
}

// Both clocks step back 2 s (gyroscope first, then the accelerometer, then
// the other order): the gyroscope samples queued from the old times all come
// out, in order, each with an accelerometer sample of the old times, before
// any sample of the new times; the new ones pair with new accelerometer
// samples only.
TEST(ImuSampleSync, AStepBackOfTheClocksEndsTheOldTimesFirst) {
    for (const bool gyroFirst : {true, false}) {
        SCOPED_TRACE(gyroFirst ? "gyroscope steps back first" : "accelerometer steps back first");
        odometry::Parameters p;
        auto sync = ImuSampleSync::build(p);
        std::vector<Event> events;
        for (int i = 0; i < 200; ++i) {
            const double t = i < 100 ? 3.0 + i * 0.01 : 2.0 + (i - 100) * 0.01;
            events.push_back({gyroFirst, t});
            events.push_back({!gyroFirst, t + 0.001});
        }
        const std::vector<ImuSample> out = feedEvents(*sync, events);
        std::size_t i = 0;
        for (; i < out.size() && out[i].gyroscopeTime >= 3.0 - 1e-9; ++i) {
            EXPECT_GE(out[i].accelerometerTime, 3.0 - 1e-9) << out[i].gyroscopeTime;
            if (i > 0) {
                EXPECT_GT(out[i].gyroscopeTime, out[i - 1].gyroscopeTime);
            }
        }
        EXPECT_EQ(i, 100u);
        for (std::size_t j = i; j < out.size(); ++j) {
            expectConsistent(out[j]);
            EXPECT_LT(out[j].gyroscopeTime, 3.0) << "an old time after the new ones";
            EXPECT_LT(out[j].accelerometerTime, 3.0) << out[j].gyroscopeTime;
            if (j > i) {
                EXPECT_GT(out[j].gyroscopeTime, out[j - 1].gyroscopeTime);
            }
        }
        EXPECT_GT(out.size(), 180u);
    }
}

}  // namespace
