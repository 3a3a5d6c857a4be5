/*
 * Checks the profiler's bookkeeping from single values up to the process-wide set. The first tests
 * pin down how add and startFrame together shape the per-frame sums, and what plain mode leaves
 * out. Later ones check interpolation, the summary text, and totals when several threads share a
 * profiler. The last one switches the global profilers repeatedly while a thread keeps using a
 * pointer it already holds.
 */
#include "util/profiler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Series = util::Profiler::Series;

TEST(Profiler, DetailedStatisticsOfOneName) {
    util::Profiler profiler("VIO total", true);
    EXPECT_FALSE(profiler.hasData());
    profiler.add("track", 2.0);
    profiler.startFrame();
    profiler.add("track", 3.0);
    profiler.add("track", 4.0);
    EXPECT_TRUE(profiler.hasData());
    Series s;
    ASSERT_TRUE(profiler.series("track", s));
    EXPECT_EQ(s.samples, (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(s.perFrame, (std::vector<double>{2, 7}));
    EXPECT_EQ(s.sum, 9);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.latest, 4);
    // Two sums but one counted frame: the first sum was opened by add, before any startFrame.
    EXPECT_EQ(profiler.frameCount(), 1);
    EXPECT_FALSE(profiler.series("unknown", s));
}

TEST(Profiler, LateNameAndFramesWithoutNames) {
    util::Profiler profiler("SLAM", true);
    profiler.startFrame();
    profiler.startFrame();
    EXPECT_EQ(profiler.frameCount(), 2);
    EXPECT_FALSE(profiler.hasData());  // frames alone are no data
    profiler.add("early", 1.0);
    profiler.startFrame();
    profiler.add("late", 5.0);
    profiler.add("early", 2.0);
    profiler.startFrame();
    Series early, late;
    ASSERT_TRUE(profiler.series("early", early));
    ASSERT_TRUE(profiler.series("late", late));
    // "early" starts in the second frame and gets no zero for the first. The final startFrame
    // gives both names a trailing 0, so equal indexes in the two lists are different frames.
    EXPECT_EQ(early.perFrame, (std::vector<double>{1, 2, 0}));
    EXPECT_EQ(late.perFrame, (std::vector<double>{5, 0}));
    EXPECT_EQ(profiler.names(), (std::vector<std::string>{"early", "late"}));
}

TEST(Profiler, PlainStatisticsKeepNoSamples) {
    util::Profiler profiler("Latency", false);
    for (double v : {1.0, 2.0, 6.0}) {
        profiler.add("totalLatency", v);
        profiler.startFrame();
    }
    Series s;
    ASSERT_TRUE(profiler.series("totalLatency", s));
    EXPECT_EQ(s.sum, 9);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.latest, 6);
    EXPECT_TRUE(s.samples.empty());
    EXPECT_TRUE(s.perFrame.empty());
    profiler.reset(true);
    EXPECT_FALSE(profiler.hasData());
    EXPECT_EQ(profiler.frameCount(), 0);
    EXPECT_TRUE(profiler.detailed());
}

TEST(Profiler, PercentilesAndSummary) {
    const std::vector<double> sorted{1, 2, 3, 4, 5};
    EXPECT_DOUBLE_EQ(util::percentile(sorted, 0), 1);
    EXPECT_DOUBLE_EQ(util::percentile(sorted, 0.25), 2);
    // The position is 0.9 * 4 = 3.6, giving 4 + 0.6 * (5 - 4).
    EXPECT_DOUBLE_EQ(util::percentile(sorted, 0.9), 4.6);
    EXPECT_DOUBLE_EQ(util::percentile(sorted, 1), 5);
    EXPECT_DOUBLE_EQ(util::percentile({7}, 0.5), 7);

    util::Profiler profiler("Replay", true);
    for (int i = 1; i <= 5; ++i) {
        profiler.add("decode", i);
        profiler.startFrame();
    }
    // The last startFrame leaves an empty frame, so the per-frame sums are 1 to 5 and a 0: their
    // median is 2.5, while that of the values is 3.
    const std::string text = profiler.summary({0, 0.5, 1});
    EXPECT_NE(text.find("Profiler \"Replay\": 5 frames"), std::string::npos) << text;
    EXPECT_NE(text.find("decode"), std::string::npos) << text;
    EXPECT_NE(text.find("50%"), std::string::npos) << text;
}

// Two threads write to each name, so they contend for the same series as well as for the map,
// while startFrame walks that map.
TEST(Profiler, ConcurrentAdds) {
    util::Profiler profiler("Reconstruction", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&profiler, t] {
            for (int i = 0; i < 2000; ++i) {
                profiler.add(t % 2 ? "odd" : "even", 1.0);
                if (i % 100 == 0) profiler.startFrame();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    Series odd, even;
    ASSERT_TRUE(profiler.series("odd", odd));
    ASSERT_TRUE(profiler.series("even", even));
    EXPECT_EQ(odd.count + even.count, 8000);
    EXPECT_EQ(odd.samples.size() + even.samples.size(), 8000u);
    // Each thread opens a frame at i = 0, 100, ..., 1900, which is 20 frames, times 4 threads.
    EXPECT_EQ(profiler.frameCount(), 80);
}

TEST(Profiler, GlobalProfilersSurviveReplacement) {
    // The global state outlives a single test, so the starting point is set explicitly.
    util::disableGlobalProfilers();
    EXPECT_EQ(util::globalProfiler(util::GlobalProfiler::SLAM), nullptr);

    util::enableGlobalProfilers(true);
    util::Profiler *slam = util::globalProfiler(util::GlobalProfiler::SLAM);
    ASSERT_NE(slam, nullptr);
    EXPECT_EQ(slam->name(), "SLAM");
    EXPECT_EQ(util::globalProfiler(util::GlobalProfiler::AUTO_EXPOSURE)->name(), "Auto exposure");
    slam->add("ba", 1.0);

    // A stage of another session keeps using its pointer while a new replay
    // turns profiling on again: the statistics start over, the object stays valid.
    std::atomic<bool> stop{false};
    std::thread stage([slam, &stop] {
        while (!stop) {
            slam->startFrame();
            slam->add("ba", 1.0);
        }
    });
    // Alternates the detail too, so the stage's calls meet series being cleared and both modes of
    // add.
    for (int i = 0; i < 50; ++i) util::enableGlobalProfilers(i % 2 == 0);
    stop = true;
    stage.join();
    EXPECT_EQ(util::globalProfiler(util::GlobalProfiler::SLAM), slam);
    // The stage has been joined, so nothing can add a value between this reset and the checks
    // after it.
    util::enableGlobalProfilers(false);
    EXPECT_FALSE(slam->hasData());
    EXPECT_FALSE(slam->detailed());

    util::disableGlobalProfilers();
    EXPECT_EQ(util::globalProfiler(util::GlobalProfiler::VIO_FUNCTIONS), nullptr);
}

}  // namespace
