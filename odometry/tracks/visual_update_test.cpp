// Visual update: candidate ordering against golden sequences, and the
// per-track pipeline with its outcome codes, gate widening and limits, on a
// small synthetic stereo world with exact geometry.

#include "odometry/tracks/visual_update_test_support.hpp"

namespace {

// ---- candidate ordering -------------------------------------------------------
// Expected orders come from tools/candidate_order_golden.py (an MT19937 and the
// ordering steps written apart in Python).

TEST(CandidateOrder, WeightedDrawFollowsTheGoldenOrder) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<float> w = {0.5f, 2.0f, 0.0f, 1.0f, 3.25f, 0.125f, 0.0f, 1.0f};
    std::vector<std::size_t> drawn;
    odometry::weightedDraw(c, w, rng, drawn);
    EXPECT_EQ(c, (std::vector<std::size_t>{4, 7, 3, 1, 0, 5, 2, 6}));
    // Six draws of two outputs each; the zero weights came for free.
    EXPECT_EQ(rng(), 1879422756u);
}

TEST(CandidateOrder, ShuffleFollowsTheGoldenOrder) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    odometry::shuffleCandidates(c, rng);
    EXPECT_EQ(c, (std::vector<std::size_t>{8, 6, 7, 3, 9, 1, 2, 5, 0, 4}));
    EXPECT_EQ(rng(), 2678185683u);
}

TEST(CandidateOrder, AllZeroWeightsTakeTheFrontWithoutRandomNumbers) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5};
    std::vector<float> w(6, 0.0f);
    std::vector<std::size_t> drawn;
    odometry::weightedDraw(c, w, rng, drawn);
    EXPECT_EQ(c, (std::vector<std::size_t>{0, 5, 4, 3, 2, 1}));
    EXPECT_EQ(rng(), 2357136044u);  // the generator's first output
}


TEST(VisualUpdate, OutcomeCodesFollowEachTracksFate) {
    OutcomeWorld w(outcomeParameters());
    w.prepareFrame4();
    w.update();
    // Good tracks pass (0); the young track is too short (1); the point 0.2 m
    // away fails the distance window (3); the filter point behind the camera
    // has no Jacobian (4); the 36 px outlier fails the chi-square test (6).
    EXPECT_EQ(w.totals(), codes({{0, 8}, {1, 1}, {3, 1}, {4, 1}, {6, 1}}));
    EXPECT_EQ(w.visualUpdate->statistics().totalCandidates, 12);
    EXPECT_EQ(w.counts.tried, 11);
    EXPECT_EQ(w.counts.successful, 8);
    EXPECT_EQ(asSet(w.counts.rejectedTrackIds), (std::set<int>{w.outlier, w.near, w.behind}));
    // Listed: the good tracks (kind 1), the rejected outlier (kind 4) and the
    // filter point (kind 2, untested); not the point outside the window.
    EXPECT_EQ(w.results.size(), 10u);
    ASSERT_TRUE(w.result(w.outlier));
    EXPECT_EQ(w.result(w.outlier)->kind, 4);
    ASSERT_TRUE(w.result(w.behind));
    EXPECT_EQ(w.result(w.behind)->kind, 2);
    EXPECT_FALSE(w.result(w.near));
    for (int id : w.good) {
        ASSERT_TRUE(w.result(id));
        EXPECT_EQ(w.result(id)->kind, 1);
        EXPECT_LT((w.result(id)->position - w.landmarks[std::size_t(id - 100)].position).norm(), 1e-5);
    }
    w.finish();

    // Frame 5: the three failed tracks are skipped (2) and not reported again;
    // the good tracks used their observations, so one new frame plus the
    // oldest is too short (1).
    w.intake();
    w.update();
    EXPECT_EQ(w.totals(), codes({{0, 8}, {1, 10}, {2, 3}, {3, 1}, {4, 1}, {6, 1}}));
    EXPECT_TRUE(w.counts.rejectedTrackIds.empty());
    w.finish();

    // Frame 6 has no candidates: the failed list empties, so frame 7 tries the
    // outlier again (rejected by the test once more, not skipped).
    w.intake();
    w.candidates.clear();
    w.update();
    w.finish();
    w.intake();
    w.update();
    const std::array<int, 9> t = w.totals();
    EXPECT_EQ(t[6], 2);
    EXPECT_EQ(t[2], 3 + 0);
    EXPECT_EQ(t[4], 2);
    EXPECT_EQ(t[3], 2);
}

TEST(VisualUpdate, RmsLimitRejectsWithItsOwnCode) {
    odometry::Parameters p = outcomeParameters();
    p.odometry.visualUpdateRmseLimit = 5.0;
    OutcomeWorld w(p);
    w.prepareFrame4();
    w.update();
    EXPECT_EQ(w.totals()[5], 1);
    EXPECT_EQ(w.totals()[6], 0);
}

TEST(VisualUpdate, OnlyTestedRejectionsWidenTheGateForTheRestOfTheFrame) {
    OutcomeWorld w(outcomeParameters());
    w.prepareFrame4();
    w.update();
    const double f = 400.0;
    const double base = 2.5 / f;
    int rejections = 0;
    for (const RecordingEkf::Test &t : w.ekf.tests) {
        EXPECT_NEAR(t.stddev, base * std::pow(1.1, rejections), 1e-15);
        EXPECT_LT(t.rmseLimit, 0.0);
        if (t.result != 0) ++rejections;
    }
    // The filter point behind the camera and the near point failed untested.
    EXPECT_EQ(rejections, 1);
    EXPECT_EQ(w.ekf.tests.size(), 9u);
    w.finish();
    w.ekf.tests.clear();
    w.advance(6);
    w.intake();
    w.update();
    ASSERT_FALSE(w.ekf.tests.empty());
    EXPECT_EQ(w.ekf.tests.front().stddev, base);
}

TEST(VisualUpdate, LimitsStopTheLoopAndTheTrackReachingThemIsNotListed) {
    {
        SCOPED_TRACE("one triangulation");
        odometry::Parameters p = outcomeParameters();
        p.odometry.maxTriangulatedTracks = 1;
        OutcomeWorld w(p);
        w.prepareFrame4();
        w.update();
        // The filter point comes first and is listed; the first triangulated
        // track reaches the limit and is not.
        EXPECT_EQ(w.counts.tried, 2);
        ASSERT_EQ(w.results.size(), 1u);
        EXPECT_EQ(w.results[0].id, w.behind);
        // Only the two examined candidates are counted.
        EXPECT_EQ(w.visualUpdate->statistics().totalCandidates, 2);
        EXPECT_EQ(w.totals()[4], 1);
    }
    {
        SCOPED_TRACE("three accepted");
        odometry::Parameters p = outcomeParameters();
        p.odometry.maxSuccessfulVisualUpdates = 3;
        OutcomeWorld w(p);
        w.prepareFrame4();
        w.update();
        EXPECT_EQ(w.counts.successful, 3);
        int listedAccepted = 0;
        for (const auto &r : w.results) listedAccepted += r.kind == 1;
        EXPECT_EQ(listedAccepted, 2);
        EXPECT_EQ(w.ekf.updates.size(), 3u);
    }
}

TEST(VisualUpdate, FilterPointsComeFirstInTheDrawOrder) {
    // Flag weights: stereo tracks 1, mono tracks 0.05 (golden order from
    // tools/candidate_order_golden.py).
    odometry::Parameters p = worldParameters();
    p.odometry.trackScoringMethod = 2;
    p.odometry.extraPointCount = 3;
    World w(p);
    std::vector<int> ids;
    for (int k = 0; k < 12; ++k) {
        Landmark l{Eigen::Vector3d(3.0 + 0.1 * k, -1.0 + 0.18 * k, (k % 3 - 1) * 0.4)};
        l.mono = k == 2 || k == 5 || k == 9;
        ids.push_back(w.add(l));
    }
    w.advance(4);
    w.intake();
    ASSERT_EQ(w.candidates, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (int k : {3, 7, 10}) {
        const int slot = w.store.allocateSlot(ids[std::size_t(k)]);
        w.ekf.resetExtraPoint(slot, w.landmarks[std::size_t(k)].position);
    }
    w.update();
    EXPECT_EQ(w.candidates, (std::vector<std::size_t>{7, 10, 3, 11, 4, 1, 0, 6, 8, 9, 2, 5}));
}

TEST(VisualUpdate, ScoringWeights) {
    odometry::Parameters base = worldParameters();
    World w(base);
    const int stereoId = w.add({Eigen::Vector3d(3.0, 0.2, 0.1)});
    Landmark monoLandmark{Eigen::Vector3d(3.5, -0.3, 0.2)};
    monoLandmark.mono = true;
    const int monoId = w.add(monoLandmark);
    w.advance(3);
    w.intake();
    const tracker::Feature &stereo = w.trackerOutput.features[0];
    const tracker::Feature &mono = w.trackerOutput.features[1];
    ASSERT_EQ(stereo.id, stereoId);
    ASSERT_EQ(mono.id, monoId);
    const std::unordered_map<int, int> slam = {{stereoId, 0}};
    const std::unordered_map<int, int> none;

    struct Case {
        const char *name;
        int method, coupling;
        bool limitStereoDepth, scoreByDepth, slamKnown, monoTrack;
        float factor;  // times the motion score for method 1
    };
    const Case cases[] = {
        {"flag, stereo", 2, 2, false, false, false, false, 1.0f},
        {"flag, mono", 2, 2, false, false, false, true, 0.05f},
        {"flag, mono, depth limit", 2, 2, true, false, false, true, 1.0f},
        {"flag, SLAM track, mode 3", 2, 3, false, false, true, false, 10.0f},
        {"flag, SLAM track, mode 4", 2, 4, false, false, true, false, 10.0f},
        {"flag, SLAM track, mode 2", 2, 2, false, false, true, false, 1.0f},
        {"flag, depth known", 2, 2, false, true, false, false, 1.0f / 20.0f},
        {"flag, no depth", 2, 2, false, true, false, true, 0.05f / 0.1f},
        {"motion, stereo", 1, 2, false, false, false, false, 1.0f},
        {"motion, mono", 1, 2, false, false, false, true, 0.05f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = base;
        p.odometry.trackScoringMethod = c.method;
        p.slam.slamVioCouplingMode = c.coupling;
        p.odometry.limitStereoDepth = c.limitStereoDepth;
        p.tracker.scoreByDepth = c.scoreByDepth;
        const tracker::Feature &f = c.monoTrack ? mono : stereo;
        const float weight = odometry::candidateWeight(w.store, f, c.slamKnown ? slam : none, p);
        float expected = c.factor;
        if (c.method == 1) {
            const float monoWeight = c.limitStereoDepth ? 1.0f : 0.05f;
            expected *= w.store.trackMotionScore(f.id, monoWeight, 0);
            EXPECT_GT(expected, 0.0f);
        }
        EXPECT_FLOAT_EQ(weight, expected);
    }
}

TEST(VisualUpdateDeathTest, AnInvalidScoringMethodIsFatal) {
    odometry::Parameters p = worldParameters();
    p.odometry.trackScoringMethod = 3;
    World w(p);
    w.add({Eigen::Vector3d(3.0, 0.2, 0.1)});
    w.intake();
    EXPECT_DEATH(w.update(), "Lumorix ERROR: invalid scoring method");
}


}  // namespace
