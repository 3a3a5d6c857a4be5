/*
 * Tests the greedy one-to-one matcher with hand-made lists, against a slow but direct reference on
 * random candidates, and for allocations in repeated use. Results are compared element by element
 * in order, so the sorting and the handling of ties are tested along with the choice of pairs.
 * Where ties matter, imgIdx serves as a tag that tells otherwise equal candidates apart. One
 * matcher is reused across lists with clear between them, so state left over from an earlier list
 * would show up as a wrong match.
 */
#include "util/unique_matcher.hpp"
#include "util/counting_new.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace {

using util::UniqueMatcher;

// NaN is unequal to itself, so two NaN distances are explicitly counted as the same.
bool same(const cv::DMatch &a, const cv::DMatch &b) {
    return a.queryIdx == b.queryIdx && a.trainIdx == b.trainIdx && a.imgIdx == b.imgIdx &&
           (a.distance == b.distance || (std::isnan(a.distance) && std::isnan(b.distance)));
}

void expectMatches(const std::vector<cv::DMatch> &got, const std::vector<cv::DMatch> &want) {
    // A size mismatch leaves this helper before the loop could index past the end of want. It does
    // not end the calling test by itself.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(same(got[k], want[k])) << "at " << k << ": got (" << got[k].queryIdx << ", " << got[k].trainIdx
                                           << ", " << got[k].imgIdx << ", " << got[k].distance << ")";
    }
}

TEST(UniqueMatcher, ClosestPairWinsAndTiesKeepOrder) {
    auto matcher = UniqueMatcher::create();
    matcher->add(cv::DMatch(0, 0, 1.0f));
    matcher->add(cv::DMatch(0, 1, 0.5f));
    matcher->add(cv::DMatch(1, 1, 0.7f));
    // (1, 1) loses its train index and (0, 0) its query index to (0, 1).
    expectMatches(matcher->uniqueMatches(), {cv::DMatch(0, 1, 0.5f)});
    expectMatches(matcher->sortedMatches(), {cv::DMatch(0, 1, 0.5f)});  // stays reduced
    matcher->clear();
    EXPECT_TRUE(matcher->sortedMatches().empty());

    // Both candidates want train index 0 at the same distance, so the one added first must win.
    // The tags 3 and 4 show which one was kept.
    matcher->add(cv::DMatch(0, 0, 3, 1.0f));
    matcher->add(cv::DMatch(1, 0, 4, 1.0f));
    expectMatches(matcher->uniqueMatches(), {cv::DMatch(0, 0, 3, 1.0f)});

    matcher->clear();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<cv::DMatch> in = {{5, 5, 0, 2.0f}, {1, 2, 7, nan}, {3, 3, 8, 2.0f}, {4, 4, 9, -1.0f},
                                        {6, 6, 1, nan},  {7, 7, 2, 2.0f}};
    for (const auto &m : in) matcher->add(m);
    // The order is -1 first, then the three distances of 2 as they were added (0, 2, 5), then the
    // two NaNs as they were added (1, 4). No index is shared, so uniqueMatches must return the
    // same list and drop nothing.
    expectMatches(matcher->sortedMatches(), {in[3], in[0], in[2], in[5], in[1], in[4]});
    expectMatches(matcher->uniqueMatches(), {in[3], in[0], in[2], in[5], in[1], in[4]});
}

// Greedy matching by repeated global selection: take the closest remaining candidate
// (the earliest added among equals) whose indices are both free, until none is left.
std::vector<cv::DMatch> greedyOracle(const std::vector<cv::DMatch> &candidates) {
    std::vector<bool> used(candidates.size(), false);
    std::vector<cv::DMatch> result;
    for (;;) {
        int best = -1;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (used[k]) continue;
            bool free = true;
            for (const auto &r : result)
                free = free && r.queryIdx != candidates[k].queryIdx && r.trainIdx != candidates[k].trainIdx;
            if (!free) continue;
            // The strict comparison keeps the earliest of equal distances. Distances must not be
            // NaN here, since every such comparison with NaN is false.
            if (best < 0 || candidates[k].distance < candidates[std::size_t(best)].distance) best = int(k);
        }
        // No candidate is left with both indices free. Empty input ends here in the first round
        // with an empty result.
        if (best < 0) return result;
        used[std::size_t(best)] = true;
        result.push_back(candidates[std::size_t(best)]);
    }
}

TEST(UniqueMatcher, EqualsGreedyMatchingOnRandomCandidates) {
    std::mt19937 rng(17);
    auto matcher = UniqueMatcher::create();
    std::vector<cv::DMatch> candidates;
    for (int trial = 0; trial < 10000; ++trial) {
        // Zero is included, so empty lists are tested between full ones.
        const int n = std::uniform_int_distribution<int>(0, 40)(rng);
        // Few distinct indices and distances: many conflicts and ties.
        const int queries = std::uniform_int_distribution<int>(1, 12)(rng);
        const int trains = std::uniform_int_distribution<int>(1, 12)(rng);
        // Both bounds are inclusive, and -1 must be treated as an index like the others: two
        // candidates with query -1 conflict. The distances are ten multiples of 0.25, which float
        // holds exactly, so ties are true ties.
        std::uniform_int_distribution<int> q(-1, queries), t(-1, trains), d(0, 9);
        candidates.clear();
        matcher->clear();
        for (int k = 0; k < n; ++k) {
            // Drawn distance, train, query, in a fixed order, so that every compiler makes the same candidates.
            const float distance = 0.25f * float(d(rng));
            const int train = t(rng), query = q(rng);
            // The tag k records the order of addition, so a swapped tie is noticed even when both
            // indices agree.
            candidates.emplace_back(query, train, k, distance);
            matcher->add(candidates.back());
        }
        const std::vector<cv::DMatch> expected = greedyOracle(candidates);
        if (trial % 2) matcher->sortedMatches();  // sorting first changes nothing
        const std::vector<cv::DMatch> &got = matcher->uniqueMatches();
        // The wrapper turns a fatal failure inside the helper into one of this test, so the loop
        // stops at the first bad trial and names it.
        ASSERT_NO_FATAL_FAILURE(expectMatches(got, expected)) << "trial " << trial;
    }
}

TEST(UniqueMatcher, SteadyUseDoesNotAllocate) {
    // The same sequence of frames twice: the first pass sizes the storage, the
    // second must reuse it.
    std::mt19937 rng(5);
    // All frames are built before counting starts, so their own allocations are not measured.
    std::vector<std::vector<cv::DMatch>> frames(20);
    for (auto &frame : frames) {
        // Up to 300 candidates share 151 possible indices per side, so frames differ in size and
        // large ones must contain conflicts.
        const int n = std::uniform_int_distribution<int>(0, 300)(rng);
        std::uniform_int_distribution<int> index(0, 150);
        std::uniform_real_distribution<float> distance(0.0f, 100.0f);
        for (int k = 0; k < n; ++k) {
            // Drawn last to first, in a fixed order, so that every compiler makes the same frames.
            const float d = distance(rng);
            const int train = index(rng), query = index(rng);
            frame.emplace_back(query, train, 0, d);
        }
    }
    // One matcher serves both passes; a new one for the second pass would start without the
    // storage gained in the first.
    auto matcher = UniqueMatcher::create();
    std::size_t matched[2] = {0, 0};
    std::size_t allocations = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The counter only gives a running total for this thread, so a pass is measured as a
        // difference.
        const std::size_t before = util_test::allocationsOnThisThread();
        for (const auto &frame : frames) {
            matcher->clear();
            for (const cv::DMatch &m : frame) matcher->add(m);
            matched[pass] += matcher->uniqueMatches().size();
        }
        // Overwritten in each pass, so the value checked at the end is that of the second pass
        // alone.
        allocations = util_test::allocationsOnThisThread() - before;
    }
    // Guards against an empty success: zero allocations mean something only if the measured pass
    // really produced matches, and the same number as the first.
    EXPECT_GT(matched[1], 0u);
    EXPECT_EQ(matched[0], matched[1]);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
