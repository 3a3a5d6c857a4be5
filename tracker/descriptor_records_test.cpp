/*
 * Checks the two record steps that come before matching: extraction, which filters input features
 * and indexes the survivors in a grid, and overlap marking, which takes primary candidacy away
 * from records a lower-indexed frame already sees.
 */
#include "tracker/descriptor_records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tracker {
namespace {

TEST(DescriptorRecords, ExtractionKeepsImageFeaturesThatUnprojectAndGridsThem) {
    std::vector<odometry::FreakDescriptorFeature> inputs(5);
    // Input 1 has a negative x, input 3 has x equal to the width and input 4 is refused by the
    // camera lambda, which leaves inputs 0 and 2.
    const float xs[] = {10, -0.5f, 320, 640, 600};
    const float ys[] = {10, 20, 240, 100, 470};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].x = xs[i];
        inputs[i].y = ys[i];
        inputs[i].scale = float(i);
        // A stale track id on the input must not survive extraction; the record starts at -1.
        inputs[i].trackId = 77;
        inputs[i].descriptor[0] = std::uint8_t(i);
    }
    std::vector<odometry::FreakDescriptorFeature> records;
    util::GridIndex grid;
    // The camera model refuses the bottom-right corner.
    extractDescriptorRecords(inputs, 640, 480, 0.1f, [](float x, float y) { return !(x > 590 && y > 460); },
                             records, grid);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].descriptor[0], 0);
    EXPECT_EQ(records[1].descriptor[0], 2);
    EXPECT_EQ(records[1].scale, 2.0f);
    EXPECT_EQ(records[1].trackId, -1);
    EXPECT_EQ(records[1].primaryCandidate, 1u);
    std::vector<std::size_t> near;
    // The grid holds positions in `records`, not in `inputs`: the feature at (320, 240) was input
    // 2 and is record 1.
    grid.query(320, 240, near);
    EXPECT_EQ(near, std::vector<std::size_t>{1});

    std::vector<OrbFrameFeature> orb(1);
    orb[0].x = 5;
    orb[0].y = 5;
    std::vector<OrbDescriptorFeature> orbRecords;
    // Reuses the grid that still holds the earlier records; extraction resets it first.
    extractDescriptorRecords(orb, 640, 480, 0.1f, [](float, float) { return true; }, orbRecords, grid);
    ASSERT_EQ(orbRecords.size(), 1u);
    EXPECT_EQ(orbRecords[0].scale, -1.0f);
}

TEST(DescriptorRecords, OnlyTheHigherFrameOfAnOverlapLosesPrimaryCandidates) {
    std::vector<std::vector<OrbDescriptorFeature>> lists(2, std::vector<OrbDescriptorFeature>(3));
    // 99.5 and 100 lie on either side of the rectangle's right edge.
    const float xs[] = {0, 99.5f, 100};
    for (auto &list : lists)
        for (std::size_t i = 0; i < 3; ++i) {
            list[i].x = xs[i];
            list[i].y = 50;
            list[i].primaryCandidate = 1;
        }
    OverlapRect forward;
    forward.frameIndex = 0;
    forward.otherFrameIndex = 1;
    forward.x0 = 0;
    forward.y0 = 0;
    forward.x1 = 100;
    forward.y1 = 100;
    // Names frame 0 as the other frame, which is the lower index, so it must change nothing.
    // Without that rule frame 0 would lose its candidates too.
    OverlapRect backward = forward;
    backward.frameIndex = 1;
    backward.otherFrameIndex = 0;
    OverlapRect beyond = forward;
    // Frame 5 does not exist among the two lists and has to be skipped, not indexed.
    beyond.otherFrameIndex = 5;
    markOverlapRecords({forward, backward, beyond}, lists);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lists[0][i].primaryCandidate, 1u);
    EXPECT_EQ(lists[1][0].primaryCandidate, 0u);
    EXPECT_EQ(lists[1][1].primaryCandidate, 0u);
    EXPECT_EQ(lists[1][2].primaryCandidate, 1u);  // the rectangle's right edge is open
}

}  // namespace
}  // namespace tracker
