/*
 * Checks the three samplers draw by draw, then two inlier cost measures on residuals small enough
 * to add by hand. Each sampler test builds its sampler on fixed-seed settings and calls Initialize
 * again on the same object, so that the state kept between runs (permutation, schedule, current
 * pair) is tested along with the draws. Each draw goes into a fresh vector, because Sample appends
 * and leaves clearing to its caller.
 */
#include "theia/sampler.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "theia/quality_measurement.hpp"

namespace theia {
namespace {

// A non-empty handle keeps the sampler from making a default one, which would reseed this thread's
// engine from the clock and change the draws from run to run.
RansacSettings seededSettings(std::uint32_t seed) {
    RansacSettings settings;
    settings.rng = std::make_shared<RandomNumberGenerator>(seed);
    return settings;
}

// Works on a copy, so a test can compare the set of indices and still read the drawn order of its
// sample afterwards.
std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RandomSampler, DrawsDistinctIndicesAndPermutationsWhenNEqualsM) {
    const RansacSettings settings = seededSettings(1);
    RandomSampler sampler(settings, 4);
    ASSERT_TRUE(sampler.Initialize(4));
    // With as many data as the sample size, each draw must be a full permutation of 0..3. The
    // repeats matter because the shuffled permutation carries over from one draw to the next.
    for (int n = 0; n < 50; ++n) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        EXPECT_EQ(sorted(s), (std::vector<int>{0, 1, 2, 3}));
    }
    ASSERT_TRUE(sampler.Initialize(30));
    for (int n = 0; n < 200; ++n) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        std::vector<int> u = sorted(s);
        // std::unique drops only adjacent repeats, hence the sort; it returns the end when there
        // were none.
        EXPECT_EQ(std::unique(u.begin(), u.end()), u.end());
        EXPECT_GE(u.front(), 0);
        EXPECT_LT(u.back(), 30);
    }
    // Fewer data than the sample size: refused.
    EXPECT_FALSE(sampler.Initialize(3));
    EXPECT_FALSE(sampler.Initialize(0));
}

TEST(ProsacSampler, FollowsTheProgressiveSchedule) {
    const RansacSettings settings = seededSettings(2);
    ProsacSampler sampler(settings, 3);
    ASSERT_TRUE(sampler.Initialize(100));
    const std::vector<int> expected = {3, 4, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9};
    for (int t = 1; t <= 12; ++t) EXPECT_EQ(sampler.PrefixSize(t), expected[static_cast<std::size_t>(t - 1)]) << t;
    EXPECT_EQ(sampler.PrefixSize(400), 28);

    for (int run = 0; run < 3; ++run) {  // every Initialize restarts the schedule
        ASSERT_TRUE(sampler.Initialize(100));
        for (int t = 1; t <= 400; ++t) {
            std::vector<int> s;
            ASSERT_TRUE(sampler.Sample(&s));
            ASSERT_EQ(s.size(), 3u);
            // PrefixSize is const, so asking in mid-run does not step the schedule. At t = 1 it
            // gives 3: the last index must be 2 and the other two 0 and 1.
            const int n = sampler.PrefixSize(t);
            // The newest datum of the prefix comes last, the others from before it.
            EXPECT_EQ(s[2], n - 1) << t;
            EXPECT_LT(std::max(s[0], s[1]), n - 1);
            EXPECT_NE(s[0], s[1]);
            if (t == 1) {
                EXPECT_EQ(sorted({s[0], s[1]}), (std::vector<int>{0, 1}));
            }
        }
    }
}

TEST(ProsacSampler, WholeDataSetWhenNEqualsMAndRefusesFewer) {
    const RansacSettings settings = seededSettings(3);
    ProsacSampler sampler(settings, 3);
    ASSERT_TRUE(sampler.Initialize(3));
    bool sawOtherOrder = false;
    for (int t = 1; t <= 40; ++t) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        EXPECT_EQ(sorted(s), (std::vector<int>{0, 1, 2}));
        if (t == 1) {
            EXPECT_EQ(s[2], 2);
        }
        if (s[2] != 2) sawOtherOrder = true;
    }
    EXPECT_TRUE(sawOtherOrder);  // later samples are drawn from all three
    EXPECT_FALSE(sampler.Initialize(2));  // would never find three distinct indices
}

TEST(ExhaustiveSampler, WalksPairsAcrossRunsAndFitsSmallerData) {
    const RansacSettings settings = seededSettings(4);
    ExhaustiveSampler sampler(settings, 2);
    ASSERT_TRUE(sampler.Initialize(4));
    const std::vector<std::vector<int>> order = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {0, 1}, {0, 2}};
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        EXPECT_EQ(s, order[k]);
    }
    // Four draws ended with (1,2), so this run goes on with (1,3) and (2,3), then wraps to (0,1).
    ASSERT_TRUE(sampler.Initialize(4));  // the pair carries over
    for (std::size_t k = 4; k < order.size(); ++k) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        EXPECT_EQ(s, order[k]);
    }
    // Now at (0,3): a later run on three data restarts at (0,1) instead of
    // handing out index 3.
    ASSERT_TRUE(sampler.Initialize(3));
    // Three data have only three pairs, so ten draws also cover the wrap at the smaller size.
    for (int k = 0; k < 10; ++k) {
        std::vector<int> s;
        ASSERT_TRUE(sampler.Sample(&s));
        EXPECT_LT(std::max(s[0], s[1]), 3);
        if (k == 0) {
            EXPECT_EQ(s, (std::vector<int>{0, 1}));
        }
    }
    EXPECT_FALSE(sampler.Initialize(1));
    std::vector<int> s;
    // After a refused Initialize, the pair kept from the earlier run must not be handed out.
    EXPECT_FALSE(sampler.Sample(&s));
    EXPECT_TRUE(s.empty());

    ExhaustiveSampler triples(settings, 3);  // samples are pairs: unusable for size 3
    EXPECT_FALSE(triples.Initialize(10));
}

TEST(QualityMeasurement, InlierSupportAndMle) {
    const std::vector<double> residuals = {0.5, 1.0, 2.0};
    std::vector<int> inliers;
    InlierSupport support(1.0);
    // The threshold is strict: 1.0 is already an outlier, so 1.0 and 2.0 cost one each.
    EXPECT_EQ(support.ComputeCost(residuals, &inliers), 2.0);
    EXPECT_EQ(inliers, std::vector<int>{0});
    inliers.clear();
    MLEQualityMeasurement mle(1.0);
    // An inlier costs its residual and an outlier the threshold: 0.5 + 1.0 + 1.0. These sums are
    // exact in binary, so plain equality holds.
    EXPECT_EQ(mle.ComputeCost(residuals, &inliers), 2.5);
    EXPECT_EQ(inliers, std::vector<int>{0});
    inliers.clear();
    EXPECT_EQ(mle.ComputeCost({}, &inliers), 0.0);

    // A NaN residual is never an inlier and costs the threshold under MLE.
    const std::vector<double> withNaN = {std::nan(""), 0.25, 3.0, 0.75};
    inliers.clear();
    EXPECT_EQ(support.ComputeCost(withNaN, &inliers), 2.0);
    EXPECT_EQ(inliers, (std::vector<int>{1, 3}));
    inliers.clear();
    // In order: 1.0 for the NaN, 0.25, 1.0 for the outlier 3.0, and 0.75.
    EXPECT_EQ(mle.ComputeCost(withNaN, &inliers), 3.0);
}

}  // namespace
}  // namespace theia
