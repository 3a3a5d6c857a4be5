#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odometry/tracks/tracking_quality.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

using State = TrackingQualityEstimator::State;

/// Feeds update frames at 30 per second with stats that are (or are not) a
/// success. The record must outlive the driver.
struct Driver {
    explicit Driver(const Parameters &parameters) : estimator(TrackingQualityEstimator::build(parameters)) {}

    void run(int frames, bool success) {
        VisualUpdateStats stats;
        stats.tried = 5;
        stats.successful = success ? 5 : 0;
        for (int i = 0; i < frames; ++i) {
            estimator->update(false, stats, t);
            lastTime = t;
            t += 1.0 / 30.0;
            ++count;
        }
    }

    /// Frames until the state first equals `state` (feeding successes), -1 after `limit`.
    int framesUntil(int state, int limit = 1000) {
        for (int i = 1; i <= limit; ++i) {
            run(1, true);
            if (estimator->state() == state) return i;
        }
        return -1;
    }

    std::unique_ptr<TrackingQualityEstimator> estimator;
    double t = 10.0;
    double lastTime = 0.0;  ///< time of the latest update
    int count = 0;
};

TEST(TrackingQuality, TransitionTable) {
    struct Step {
        int frames;
        bool success;
        int state;  // after the frames
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // Default windows: degradation 60 frames (consulted above 30), recovery 9.
    const Case cases[] = {
        {"INIT until the recovery window is full of successes", {{8, true, State::INIT}, {1, true, State::GOOD}}},
        {"INIT stays on one failure in the recovery window", {{8, true, State::INIT}, {1, false, State::INIT},
                                                             {8, true, State::INIT}, {1, true, State::GOOD}}},
        {"GOOD holds at 80 % of the long window, DEGRADED below",
         {{60, true, State::GOOD}, {12, false, State::GOOD}, {1, false, State::DEGRADED}}},
        {"LOST below 5 %, DEGRADED at exactly 5 %",
         {{60, true, State::GOOD}, {57, false, State::DEGRADED}, {1, false, State::LOST}}},
        // The window keeps 40 of 60 successes until the failures leave it.
        {"DEGRADED back to GOOD once the long window reaches 80 %",
         {{60, true, State::GOOD}, {20, false, State::DEGRADED}, {47, true, State::DEGRADED},
          {1, true, State::GOOD}}},
        // From all failures: 47 of 60 successes lies between the lost and
        // degraded thresholds, so the recovery is undone; 48 of 60 holds.
        {"LOST back to GOOD only with 80 % in the long window",
         {{60, true, State::GOOD}, {60, false, State::LOST}, {47, true, State::LOST}, {1, true, State::GOOD}}},
        {"LOST stays LOST while the recovery window is under half successes",
         {{60, true, State::GOOD}, {60, false, State::LOST}, {4, true, State::LOST}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parameters parameters;
        Driver driver(parameters);
        for (const Step &s : c.steps) {
            driver.run(s.frames, s.success);
            EXPECT_EQ(driver.estimator->state(), s.state) << "after frame " << driver.count;
        }
    }
}

TEST(TrackingQuality, PromotionOutOfLostUndoneBetweenThresholds) {
    // The recovery window is full of successes (promotion) while the long
    // window's mean lies in [0.05, 0.8): the promotion is undone in the same call.
    Parameters parameters;
    Driver driver(parameters);
    driver.run(60, true);
    driver.run(60, false);
    ASSERT_EQ(driver.estimator->state(), State::LOST);
    driver.run(9, true);  // recovery window 9 of 9, long window 9 of 60
    EXPECT_EQ(driver.estimator->state(), State::LOST);
    EXPECT_EQ(driver.estimator->stateText(), "LOST");
    EXPECT_EQ(driver.estimator->trackingState(), 3);
}

TEST(TrackingQuality, SuccessRule) {
    struct Case {
        int tried, successful;
        bool forced, good;
    };
    // Defaults: at least 5 · 0.75 = 3.75 successes and fewer than half rejected.
    const Case cases[] = {
        {6, 4, false, true},  {10, 4, false, false}, {3, 3, false, false}, {8, 4, false, false},
        {7, 4, false, true},  {0, 0, true, true},    {0, 0, false, false}, {20, 20, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.successful << " of " << c.tried << (c.forced ? " forced" : ""));
        // One-frame windows: the second update frame decides.
        Parameters parameters;
        parameters.odometry.trackingQualityDegradeWindow = 0.01f;
        parameters.odometry.trackingQualityRecoverWindow = 0.01f;
        auto estimator = TrackingQualityEstimator::build(parameters);
        VisualUpdateStats stats;
        stats.tried = c.tried;
        stats.successful = c.successful;
        estimator->update(c.forced, stats, 0.0);
        estimator->update(c.forced, stats, 0.1);
        EXPECT_EQ(estimator->isGood(), c.good);
    }
}

TEST(TrackingQuality, MinimumInitTime) {
    Parameters parameters;
    parameters.odometry.trackingQualityMinInitTime = 2.0f;
    Driver driver(parameters);
    const double start = driver.t;
    const int frames = driver.framesUntil(State::GOOD);
    ASSERT_GT(frames, 0);
    // The promoting frame is the first one strictly after start + 2 s.
    EXPECT_GT(driver.lastTime, start + 2.0);
    EXPECT_LE(driver.lastTime - 1.0 / 30.0, start + 2.0 + 1e-9);
}

TEST(TrackingQuality, WindowsFollowFrameRateAndInterval) {
    struct Case {
        double frameRate;
        int interval;
        int framesToGood;  // the recovery window's size
    };
    const Case cases[] = {{-1.0, 1, 9}, {0.0, 1, 9}, {30.0, 1, 9}, {60.0, 1, 18}, {30.0, 2, 4}, {1.0, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "frameRate " << c.frameRate << ", interval " << c.interval);
        Parameters parameters;
        parameters.tracker.frameRate = c.frameRate;
        parameters.odometry.visualUpdateInterval = c.interval;
        Driver driver(parameters);
        // A one-frame window needs a second frame: the first cannot pass the
        // minimum init time.
        EXPECT_EQ(driver.framesUntil(State::GOOD), c.framesToGood == 1 ? 2 : c.framesToGood);
    }
}

TEST(TrackingQuality, StateTexts) {
    const Parameters parameters;
    Driver driver(parameters);
    EXPECT_EQ(driver.estimator->stateText(), "INIT");
    EXPECT_EQ(driver.estimator->trackingState(), 0);
    driver.run(9, true);
    EXPECT_EQ(driver.estimator->stateText(), "");
    EXPECT_EQ(driver.estimator->trackingState(), 2);
    driver.run(60, true);
    driver.run(13, false);
    EXPECT_EQ(driver.estimator->stateText(), "DEGRADED");
    EXPECT_EQ(driver.estimator->trackingState(), 2);
}

TEST(TrackingQualityDeath, RefusesUpdateIntervalBelowOne) {
    Parameters parameters;
    parameters.odometry.visualUpdateInterval = 0;
    EXPECT_DEATH(TrackingQualityEstimator::build(parameters), "visualUpdateInterval");
    parameters.odometry.visualUpdateInterval = -3;
    EXPECT_DEATH(TrackingQualityEstimator::build(parameters), "visualUpdateInterval must be at least 1, got -3");
}

}  // namespace
}  // namespace odometry
