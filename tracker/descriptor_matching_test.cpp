/*
 * Checks the Hamming helpers and matchDescriptors on synthetic records whose distances are known
 * in advance. `record` derives a descriptor from a seed and flips a chosen number of leading bits,
 * so a case can state its expected cost as a number. `Matching` keeps the grid, matcher, scratch
 * and settings together, and its `run` rebuilds the grid over the targets before it matches. The
 * allocation case makes its measured call directly, because `run` allocates by itself.
 */
#include "tracker/descriptor_matching.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tracker/descriptor_feature.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "util/counting_new.hpp"

namespace tracker {
namespace {

using Orb = OrbDescriptorFeature;
using Freak = odometry::FreakDescriptorFeature;

// Records with the same seed start from the same random bytes, and the flips cover bits 0 to
// flippedBits - 1. Two of them with m and n flips therefore differ in exactly |m - n| bits: 10
// against 30 flips gives 20. flippedBits must not exceed the descriptor's bit count, or the index
// runs past the array.
template <class R>
R record(float x, float y, std::uint32_t seed, int flippedBits = 0, int trackId = -1, float scale = -1.0f) {
    R r;
    std::mt19937 g(seed);
    for (auto &b : r.descriptor) b = std::uint8_t(g());
    for (int i = 0; i < flippedBits; ++i) r.descriptor[std::size_t(i / 8)] ^= std::uint8_t(1u << (i % 8));
    r.x = x;
    r.y = y;
    r.trackId = trackId;
    r.scale = scale;
    r.primaryCandidate = 1;
    return r;
}

struct Matching {
    util::GridIndex grid;
    std::unique_ptr<util::UniqueMatcher> matcher = util::UniqueMatcher::create();
    DescriptorMatchScratch scratch;
    std::vector<DescriptorMatch> matches;
    DescriptorMatchSettings settings;

    Matching() {
        settings.width = 640;
        settings.height = 480;
    }

    // Returns a reference to `matches`, which the next run overwrites, so a result has to be
    // checked before running again. An empty `eligible` stands for all sources being allowed. The
    // grid's 640 x 480 has to agree with the settings' width and height.
    template <class R>
    const std::vector<DescriptorMatch> &run(const std::vector<R> &source, const std::vector<R> &target,
                                            const std::vector<Feature::Point> &predictions,
                                            std::vector<bool> eligible = {}) {
        grid.reset(640, 480, 0.1f);
        for (std::size_t k = 0; k < target.size(); ++k) grid.add(target[k].x, target[k].y, k);
        grid.build();
        if (eligible.empty()) eligible.assign(source.size(), true);
        matchDescriptors(source, target, grid, predictions, settings,
                         [&](std::size_t j) { return bool(eligible[j]); }, *matcher, scratch, matches);
        return matches;
    }
};

TEST(DescriptorMatching, HammingDistanceOnWholeWords) {
    const Orb a = record<Orb>(0, 0, 1);
    EXPECT_EQ(hammingDistance(a.descriptor, a.descriptor), 0);
    // 77 flips reach into the second 64-bit word, so the sum over words is covered as well as the
    // count within one.
    EXPECT_EQ(hammingDistance(a.descriptor, record<Orb>(0, 0, 1, 77).descriptor), 77);
    const Freak f = record<Freak>(0, 0, 2);
    EXPECT_EQ(hammingDistance(f.descriptor, record<Freak>(0, 0, 2, 300).descriptor), 300);
    // 128 differing bits of 512 give 0.25.
    EXPECT_FLOAT_EQ(descriptorDistance(f.descriptor, record<Freak>(0, 0, 2, 128).descriptor), 0.25f);
}

TEST(DescriptorMatching, DistanceThresholdIsInclusiveAndRanksOnlyTheDescriptor) {
    struct Case {
        int bits;
        float threshold;
        bool matched;
    };
    // 64 of 256 bits is exactly 0.25 and passes; 65 bits is about 0.254 and fails. A limit of 0
    // still admits identical descriptors.
    const Case cases[] = {{64, 0.25f, true}, {65, 0.25f, false}, {0, 0.0f, true}, {1, 0.0f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        Matching m;
        m.settings.maxDistance = c.threshold;
        // The position penalty never decides acceptance: the target is 10 px off.
        const auto &matches = m.run(std::vector<Orb>{record<Orb>(100, 100, 3, 0, 5)},
                                    std::vector<Orb>{record<Orb>(110, 100, 3, c.bits)}, {{100, 100}});
        ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
        if (c.matched) {
            // The pixel offset is first scaled to a 720-pixel short side: 10 / (480 / 720) = 15,
            // times 0.005 is 0.075. With 64 differing bits the total is 0.25 + 0.075 = 0.325,
            // above the threshold and still a match.
            EXPECT_NEAR(matches[0].cost, float(c.bits) / 256.0f + 0.005f * 10.0f / (480.0f / 720.0f), 1e-6f);
        }
    }
}

TEST(DescriptorMatching, CostIsZeroAtThePredictionAndScalesAddTheirPenalty) {
    Matching m;
    // The source lies far from the target, but position cost is measured from the prediction,
    // which hits the target exactly. The default scale of -1 adds nothing.
    EXPECT_EQ(m.run(std::vector<Orb>{record<Orb>(50, 60, 4, 0, 1)}, std::vector<Orb>{record<Orb>(300, 200, 4)},
                    {{300, 200}})
                  .at(0)
                  .cost,
              0.0f);
    const auto &freak = m.run(std::vector<Freak>{record<Freak>(50, 60, 4, 0, 1, 2.0f)},
                              std::vector<Freak>{record<Freak>(300, 200, 4, 0, -1, 3.0f)}, {{300, 200}});
    // Scales 2 and 3 give 3 / 2 - 1 = 0.5, times the default weight 0.1.
    EXPECT_FLOAT_EQ(freak.at(0).cost, 0.1f * 0.5f);
    // A scale of 0 or below is no scale: no penalty.
    EXPECT_EQ(m.run(std::vector<Freak>{record<Freak>(50, 60, 4, 0, 1, 0.0f)},
                    std::vector<Freak>{record<Freak>(300, 200, 4, 0, -1, 3.0f)}, {{300, 200}})
                  .at(0)
                  .cost,
              0.0f);
}

TEST(DescriptorMatching, ContestedTargetGoesToTheCheaperSourceThenToListOrder) {
    Matching m;
    m.settings.maxDistance = 0.5f;
    // Both sources resemble target 0 best; target 1 is source 1's second choice.
    std::vector<Orb> target = {record<Orb>(200, 200, 7), record<Orb>(205, 200, 7, 30)};
    // Target 0 costs source 0 10/256 = 0.039 and source 1 2/256 = 0.008, so source 1 wins it.
    // Source 0 falls back to target 1 at 20/256 plus 0.0375 for the 5 px offset, about 0.116.
    std::vector<Orb> cheaperSecond = {record<Orb>(0, 0, 7, 10, 1), record<Orb>(0, 0, 7, 2, 2)};
    const auto &a = m.run(cheaperSecond, target, {{200, 200}, {200, 200}});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].source, 1u);
    EXPECT_EQ(a[0].target, 0u);
    EXPECT_EQ(a[1].source, 0u);
    EXPECT_EQ(a[1].target, 1u);

    // Both sources are 4 bits from target 0, so the costs are equal and the one listed first takes
    // it.
    std::vector<Orb> tie = {record<Orb>(0, 0, 7, 4, 1), record<Orb>(0, 0, 7, 4, 2)};
    const auto &b = m.run(tie, target, {{200, 200}, {200, 200}});
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].source, 0u);
    EXPECT_EQ(b[0].target, 0u);
    EXPECT_EQ(b[1].target, 1u);
}

TEST(DescriptorMatching, SourcesWithoutUsablePredictionOrEligibilityFindNothing) {
    Matching m;
    std::vector<Orb> target = {record<Orb>(100, 100, 1), record<Orb>(639, 479, 2), record<Orb>(300, 300, 3)};
    std::vector<Orb> source = {record<Orb>(0, 0, 1, 0, 1), record<Orb>(0, 0, 2, 0, 2), record<Orb>(0, 0, 3, 0, 3)};
    // One prediction is negative, one has x equal to the width and one has y equal to the height;
    // the upper bounds are exclusive.
    EXPECT_TRUE(m.run(source, target, {{-1, -1}, {640, 479}, {300, 480}}).empty());
    // A short prediction list leaves the sources past its end unmatched.
    const auto &shortList = m.run(source, target, {{100, 100}});
    ASSERT_EQ(shortList.size(), 1u);
    EXPECT_EQ(shortList[0].source, 0u);
    EXPECT_TRUE(m.run(source, target, {{100, 100}, {639, 479}, {300, 300}}, {false, false, false}).empty());
}

TEST(DescriptorMatching, StereoNeverTakesATrackedTarget) {
    Matching m;
    m.settings.stereo = true;
    // Target 0 has the identical descriptor but belongs to track 9. Target 1 is 20 bits away,
    // 20/256 = 0.078, within the default limit of 0.2.
    std::vector<Orb> target = {record<Orb>(100, 100, 1, 0, 9), record<Orb>(104, 100, 1, 20)};
    const auto &matches = m.run(std::vector<Orb>{record<Orb>(0, 0, 1, 0, 1)}, target, {{100, 100}});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].target, 1u);
}

TEST(DescriptorMatching, SteadyMatchingDoesNotAllocate) {
    Matching m;
    m.settings.maxDistance = 0.3f;
    std::vector<Orb> source, target;
    std::vector<Feature::Point> predictions;
    std::mt19937 g(5);
    for (int i = 0; i < 300; ++i) {
        const float x = float(g() % 640), y = float(g() % 480);
        source.push_back(record<Orb>(x, y, std::uint32_t(i), 0, i + 1));
        // At most 39 flips gives 39/256 = 0.152, below the 0.3 limit, while descriptors from
        // different seeds differ in about half their bits. That makes the record with the same
        // index the expected partner.
        target.push_back(record<Orb>(x + 1.5f, y - 0.5f, std::uint32_t(i), int(g() % 40)));
        predictions.push_back({x + 1.0f, y});
    }
    // This first run also grows the scratch vectors, which the measured call below then reuses.
    ASSERT_EQ(m.run(source, target, predictions).size(), 300u);
    for (const DescriptorMatch &match : m.matches) EXPECT_EQ(match.source, match.target);
    const auto before = util_test::allocationsOnThisThread();
    matchDescriptors(source, target, m.grid, predictions, m.settings, [](std::size_t) { return true; },
                     *m.matcher, m.scratch, m.matches);
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(m.matches.size(), 300u);
}

}  // namespace
}  // namespace tracker
