/*
 * Checks the pose trails and drawing styles kept per numbered source: the initial contents,
 * visibility groups, trimming by time, conversion of GNSS fixes and use from several threads. Each
 * test creates its own handler and feeds it through setHistory, setGnssHistory or addOutput, then
 * reads it back through the getters. Outputs extend source 0 and, when they carry a global pose,
 * source 2 as well. Tests with GNSS data pass one converter to all their calls, so the positions
 * share an origin.
 */
#include "api/pose_history.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/visualization_test_support.hpp"
#include "util/gnss_converter.hpp"

namespace {

using api::PoseHistoryHandler;
using api_test::outputAt;

// Sets time and x; the orientation keeps its default, since trimming looks at times.
lumorix::Pose poseAt(double time, double x = 0.0) {
    lumorix::Pose pose;
    pose.time = time;
    pose.position = {x, 0.0, 0.0};
    return pose;
}

// The message is compared word for word, so rewording it in the handler fails here. An exception
// of another type is not caught and ends the calling test.
void expectKeyError(const std::function<void()> &call) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

TEST(PoseHistory, NewHandlerHoldsEmptyOwnTrailAndTheStyleTable) {
    auto history = PoseHistoryHandler::create();
    // Reading a source without a trail gives an empty result and adds no entry: after asking for
    // 7, getHistories still holds source 0 alone.
    EXPECT_TRUE(history->getHistory(0).empty());
    EXPECT_TRUE(history->getHistory(7).empty());
    const auto histories = history->getHistories();
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_EQ(histories.begin()->first, 0);
    const auto styles = history->getStyles();
    EXPECT_FALSE(styles.alignmentActive);
    EXPECT_FALSE(styles.alignmentLocked);
    EXPECT_EQ(styles.styles.size(), 18u);
    EXPECT_EQ(styles.styles.at(0).name, "Our");
    EXPECT_EQ(styles.styles.at(1).color, (std::array<double, 4>{255, 165, 0, 0}));
    EXPECT_EQ(styles.styles.at(8).name, "RTK-GPS");
    EXPECT_EQ(styles.styles.at(16).name, "VIVE tracker");
    for (const auto &[id, style] : styles.styles) {
        EXPECT_TRUE(style.visible) << id;
        EXPECT_FALSE(style.hasData) << id;
    }
    // 3, 4 and 20 have no row in the style table, and both reading and writing such a row must
    // throw instead of creating it.
    expectKeyError([&] { history->isVisible(3); });
    expectKeyError([&] { history->hasData(4); });
    expectKeyError([&] { history->setVisible(20, false); });
}

TEST(PoseHistory, VisibilityOfSource11CoversTheExternalGroup) {
    auto history = PoseHistoryHandler::create();
    history->setVisible(11, false);
    for (int id : {11, 5, 13, 12}) EXPECT_FALSE(history->isVisible(id)) << id;
    for (int id : {14, 18, 0}) EXPECT_TRUE(history->isVisible(id)) << id;
    // The group works in one direction: 11 switches 5, 12 and 13 with it, while switching 5 on
    // leaves 11 hidden.
    history->setVisible(5, true);
    EXPECT_TRUE(history->isVisible(5));
    EXPECT_FALSE(history->isVisible(11));
    history->setAlignReference(true);
    EXPECT_TRUE(history->getStyles().alignmentLocked);
}

TEST(PoseHistory, TrimmingKeepsTheNewest7300OwnPosesAndCutsOtherSourcesAtTheSameTime) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    // The three trails lie before, across and after time 200, where the own trail will be cut.
    history->setHistory(1, {poseAt(10.0), poseAt(50.0), poseAt(199.5)});     // wholly before the cut
    history->setHistory(5, {poseAt(100.0), poseAt(199.0), poseAt(200.0), poseAt(300.0)});  // spans it
    history->setHistory(14, {poseAt(250.0), poseAt(260.0)});                 // wholly after it
    // Pose i has time i, so 7500 poses cover times 0 to 7499 and must not yet trigger trimming.
    for (int i = 0; i < 7500; ++i) history->addOutput(*outputAt(i, i, 0, 0), *converter);
    EXPECT_EQ(history->getHistory(0).size(), 7500u);
    EXPECT_EQ(history->getHistory(5).size(), 4u);

    // The 7501st pose triggers the cut. Times 200 to 7500 inclusive remain, which makes 7301
    // poses.
    history->addOutput(*outputAt(7500, 7500, 0, 0), *converter);
    const auto own = history->getHistory(0);
    ASSERT_EQ(own.size(), 7301u);
    EXPECT_EQ(own.front().time, 200.0);
    EXPECT_EQ(own.back().time, 7500.0);
    // A trail that ends before the cut stays whole instead of being emptied. In source 5 the poses
    // at 100 and 199 go, and the one exactly at 200 stays.
    EXPECT_EQ(history->getHistory(1).size(), 3u);
    const auto cut = history->getHistory(5);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut.front().time, 200.0);
    EXPECT_EQ(history->getHistory(14).size(), 2u);
}

TEST(PoseHistory, GnssTracksOnlyForTheGnssSourcesAndGlobalPosesOnlyFromOutputsThatHaveOne) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    PoseHistoryHandler::GnssSample fix;
    fix.coordinates = {60.0, 25.0, 10.0};
    fix.time = 3.0;
    fix.covariance = {{{4.0, 0.0, 0.0}, {0.0, 4.0, 0.0}, {0.0, 0.0, 9.0}}};
    PoseHistoryHandler::GnssSample north = fix;
    north.coordinates.latitude += 1.0 / util::GnssConverter::kMetersPerDegreeLatitude;  // one metre north
    north.time = 4.0;

    // Source 1 is not a GNSS source, so the call leaves its trail empty; source 8 takes the same
    // samples.
    history->setGnssHistory(1, {fix, north}, *converter);
    EXPECT_TRUE(history->getHistory(1).empty());
    history->setGnssHistory(8, {fix, north}, *converter);
    const auto rtk = history->getHistory(8);
    ASSERT_EQ(rtk.size(), 2u);
    EXPECT_EQ(rtk[0].time, 3.0);
    // The first fix becomes the converter's origin, hence y = 0, and the second lies one metre
    // along y, which points north.
    EXPECT_NEAR(rtk[0].position.y, 0.0, 1e-9);
    EXPECT_NEAR(rtk[1].position.y, 1.0, 1e-6);
    EXPECT_EQ(rtk[1].orientation.w, 0.0);

    // This output has no global pose, so it extends source 0 but not source 2.
    history->addOutput(*outputAt(5.0, 1, 2, 3), *converter);
    EXPECT_TRUE(history->getHistory(2).empty());
    auto located = outputAt(6.0, 1, 2, 3);
    auto global = std::make_shared<api_test::TestGnssVioOutput>();
    global->coordinates = north.coordinates;
    located->globalPose = global;
    history->addOutput(*located, *converter);
    const auto enu = history->getHistory(2);
    ASSERT_EQ(enu.size(), 1u);
    EXPECT_EQ(enu[0].time, 6.0);
    // The origin is still the first fix, so the northern coordinates again give y = 1.
    EXPECT_NEAR(enu[0].position.y, 1.0, 1e-6);
    EXPECT_EQ(history->getHistory(0).size(), 2u);
}

TEST(PoseHistory, ThreeThreadsShareOneHandler) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    // 2000 stays below the trimming limit, so the final size must equal the number of outputs
    // added.
    constexpr int kCount = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) history->addOutput(*outputAt(i, i, 0, 0), *converter);
    });
    std::thread drawer([&] {
        for (int i = 0; i < kCount / 10; ++i) {
            auto styles = history->getStyles();
            auto trails = history->getHistories();
            // at(0) relies on the own trail existing from creation, before the writer has added
            // anything.
            styles.alignmentActive = !trails.at(0).empty();
            // Writes back a whole snapshot and can overwrite the loader's changes, so the final
            // visibility is not checked.
            history->setStyles(styles);
        }
    });
    std::thread loader([&] {
        for (int i = 0; i < kCount / 10; ++i) {
            // setHistory replaces the trail, so one pose remains however many rounds run.
            history->setHistory(1, {poseAt(i)});
            history->setVisible(11, i % 2 == 0);
            history->setAlignReference(i % 3 == 0);
            (void)history->isVisible(5);
            (void)history->hasData(1);
        }
    });
    writer.join();
    drawer.join();
    loader.join();
    EXPECT_EQ(history->getHistory(0).size(), std::size_t(kCount));
    EXPECT_EQ(history->getHistory(1).size(), 1u);
}

}  // namespace
