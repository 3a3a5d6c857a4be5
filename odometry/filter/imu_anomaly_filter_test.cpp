/*
 * Feeds streams of samples to the filter and compares what pop() hands out with what should
 * survive. A sample that jumps too far from the last accepted one is held as a suspect: a return
 * to the accepted level discards it, while a change that outlasts the suspect limit is released
 * whole as the new level. Short hand-written streams pin down single rules, and a seeded random
 * stream of a million samples checks them together, using timestamps to tell samples apart.
 */
#include "odometry/filter/imu_anomaly_filter.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

using odometry::ImuAnomalyFilter;

// Feeds one sample and returns the x coordinates released right after it.
std::vector<double> feed(ImuAnomalyFilter &filter, double t, double x) {
    filter.addSample(t, Eigen::Vector3d(x, 0, 0));
    std::vector<double> out;
    double time;
    Eigen::Vector3d v;
    while (filter.pop(&time, &v)) out.push_back(v.x());
    return out;
}

using Released = std::vector<std::vector<double>>;

// Keeps one entry per input, empty when nothing came out, so the expected tables also show at
// which sample held values were released.
Released run(ImuAnomalyFilter &filter, const std::vector<double> &xs) {
    Released released;
    for (std::size_t i = 0; i < xs.size(); ++i) released.push_back(feed(filter, double(i), xs[i]));
    return released;
}

TEST(ImuAnomalyFilter, SpikesAndSteps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        unsigned maxSuspects;
        std::vector<double> input;
        // With a limit of 2, the step {0, 5, 5, 5, 5} holds two fives and releases three at once
        // when the third arrives; the last one matches the new level and passes straight through.
        Released released;
    } cases[] = {
        {"spike removed", 2, {0, 0, 5, 0}, {{0}, {0}, {}, {0}}},
        {"persistent step released whole", 2, {0, 5, 5, 5, 5}, {{0}, {}, {}, {5, 5, 5}, {5}}},
        {"two-sample spike", 2, {0, 5, -4, 0.3}, {{0}, {}, {}, {0.3}}},
        {"no holding", 0, {0, 5, 0}, {{0}, {5}, {0}}},
        {"exactly maxJump is no jump", 2, {0, 0.5, 1.0, 1.5}, {{0}, {0.5}, {1.0}, {1.5}}},
        {"non-finite samples are dropped", 2, {0, nan, 5, nan, 0}, {{0}, {}, {}, {}, {0}}},
        {"non-finite first sample is no reference", 2, {nan, 5, 0}, {{}, {5}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = ImuAnomalyFilter::build(0.5, c.maxSuspects);
        EXPECT_EQ(run(*filter, c.input), c.released);
    }
}

TEST(ImuAnomalyFilter, AcceptedSamplesWaitWhileSuspectsAreHeld) {
    const auto filter = ImuAnomalyFilter::build(0.5, 2);
    double t = 0.0;
    Eigen::Vector3d v;
    EXPECT_FALSE(filter->pop(&t, &v));
    filter->addSample(1.0, Eigen::Vector3d(0, 0, 0));
    filter->addSample(2.0, Eigen::Vector3d(0, 0, 0.1));
    filter->addSample(3.0, Eigen::Vector3d(0, 3, 0));  // suspect: nothing comes out
    EXPECT_FALSE(filter->pop(&t, &v));
    EXPECT_EQ(t, 0.0);
    // Differs from the last accepted sample (0, 0, 0.1) by 0.2, within 0.5, so the suspect at 3.0
    // is discarded and the two waiting samples come out ahead of this one.
    filter->addSample(4.0, Eigen::Vector3d(0, 0.2, 0.1));
    std::vector<double> times;
    while (filter->pop(&t, &v)) times.push_back(t);
    EXPECT_EQ(times, (std::vector<double>{1.0, 2.0, 4.0}));
}

// A long gyroscope stream: a slowly wandering rate with noise far below the
// threshold, 1-2 sample spikes and persistent steps, events at least
// maxSuspectSamples + 1 samples apart. Every spike must go, every other sample
// must come out, in order.
TEST(ImuAnomalyFilter, LongStreamLosesEverySpikeAndKeepsEveryStep) {
    const odometry::Parameters p;
    const double maxJump = p.odometry.gyroscopeAnomalyMaxJump;
    const unsigned maxSuspects = p.odometry.gyroscopeAnomalyMaxSuspectSamples;
    const auto filter = ImuAnomalyFilter::build(maxJump, maxSuspects);

    std::mt19937 rng(77);
    std::normal_distribution<double> noise(0.0, 0.01 * maxJump);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // A step is accepted on its sample number maxSuspects + 1; a shorter gap would put the next
    // event among suspects still held.
    std::uniform_int_distribution<int> gap(int(maxSuspects) + 1, 40);
    auto randomJump = [&]() -> Eigen::Vector3d {
        // One draw per statement: the order in which arguments are evaluated is unspecified.
        Eigen::Vector3d direction;
        do {
            for (int i = 0; i < 3; ++i) direction[i] = unit(rng);
        } while (direction.norm() < 0.1);
        // The length is 3 to 8 times maxJump, so even spread evenly over the axes the largest
        // component is about 1.7 times maxJump or more.
        return direction.normalized() * maxJump * (3.0 + 5.0 * std::abs(unit(rng)));
    };

    const int count = 1000000;
    Eigen::Vector3d level = Eigen::Vector3d::Zero();
    std::vector<int> kept;
    kept.reserve(count);
    int spikes = 0, steps = 0, nextEvent = gap(rng);
    std::size_t released = 0, mismatches = 0;
    double t;
    Eigen::Vector3d v;
    for (int i = 0; i < count; ++i) {
        Eigen::Vector3d sample;
        // No event starts in the final 59 samples, so a pending step or spike is settled before
        // the stream ends; samples still held would leave the released count short.
        const bool lastStretch = i > count - 60;
        if (i == nextEvent && !lastStretch) {
            if (unit(rng) < 0.0) {
                const int length = 1 + int(unit(rng) > 0.0);
                for (int k = 0; k < length; ++k, ++i) filter->addSample(i * 0.005, level + randomJump());
                spikes += length;
                // The inner loop left i one past the spike and the outer loop increments it again.
                // Spike indices never enter kept, so a released spike shows up as a time mismatch.
                --i;
                nextEvent = i + 1 + gap(rng);
                continue;
            }
            level += randomJump();  // a genuine change that persists until the next event
            ++steps;
            nextEvent = i + gap(rng);
        }
        for (int k = 0; k < 3; ++k) level[k] += noise(rng) * 0.01;  // slow wander
        for (int k = 0; k < 3; ++k) sample[k] = level[k] + noise(rng);
        filter->addSample(i * 0.005, sample);
        kept.push_back(i);
        while (filter->pop(&t, &v)) {
            if (released >= kept.size() || std::abs(t - kept[released] * 0.005) > 1e-9) ++mismatches;
            ++released;
        }
    }
    // Keeps the test from passing on a stream with hardly any events.
    EXPECT_GT(spikes, 10000);
    EXPECT_GT(steps, 10000);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(released, kept.size());
    EXPECT_EQ(int(kept.size()) + spikes, count);
}

}  // namespace
