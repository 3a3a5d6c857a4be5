/*
 * Checks the track statistics through their public interface: the grid layout, the value added by
 * an ended track, the 15 second window, clamping at the image border and bounded memory. Tests
 * open tracks with addTrack, close them with endTrack and read the grids from a report. Grids are
 * indexed (row, column), the reverse of the x, y order of points. Most use a 640 x 480 image,
 * whose 15 x 11 cells measure about 42.67 x 43.64 pixels.
 */
#include "tracker/track_statistics.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tracker/records/feature.hpp"

namespace {

tracker::Feature at(int id, float x, float y) {
    tracker::Feature f;
    f.id = id;
    f.point[0] = {x, y};
    return f;
}

// The shorter side is rounded to the nearest cell count: 720 / 85.33 = 8.44 gives 8 rows of 90
// pixels, while 480 / 50.13 = 9.57 gives 10 rows of 48.
TEST(TrackStatistics, GridSizes) {
    const struct {
        int width, height, columns, rows;
        double cellWidth, cellHeight;
    } cases[] = {
        {640, 480, 15, 11, 640.0 / 15, 480.0 / 11},
        {1280, 720, 15, 8, 1280.0 / 15, 90.0},
        {752, 480, 15, 10, 752.0 / 15, 48.0},
        {480, 640, 11, 15, 480.0 / 11, 640.0 / 15},
    };
    for (const auto &c : cases) {
        auto statistics = tracker::TrackStatistics::build(c.width, c.height);
        const auto report = statistics->report(0.0);
        EXPECT_DOUBLE_EQ(report->cellWidth, c.cellWidth) << c.width;
        EXPECT_DOUBLE_EQ(report->cellHeight, c.cellHeight) << c.width;
        for (const Eigen::MatrixXd *grid :
             {&report->originTotal, &report->lostTotal, &report->originRecent, &report->lostRecent}) {
            EXPECT_EQ(grid->cols(), c.columns);
            EXPECT_EQ(grid->rows(), c.rows);
            EXPECT_EQ(grid->sum(), 0.0);
        }
    }
    // One side more than 30 times the other gives no cells along it.
    EXPECT_THROW(tracker::TrackStatistics::build(3100, 100), std::invalid_argument);
    EXPECT_THROW(tracker::TrackStatistics::build(0, 480), std::invalid_argument);
}

// Track 5 moves by (30, 40), which is 50 pixels. It starts in cell (0, 0) and ends at x 40, still
// column 0, and y 50, which is row 1. Track 6 does not move and adds 0, so the sum stays that of
// track 5.
TEST(TrackStatistics, EndedTracksAddTheRootOfTheirTravel) {
    auto statistics = tracker::TrackStatistics::build(640, 480);
    statistics->addTrack(1.0, at(5, 10, 10));
    statistics->addTrack(2.0, at(5, 300, 300));  // already open: the first start stays
    statistics->endTrack(3.0, at(5, 40, 50));
    statistics->addTrack(3.0, at(6, 600, 400));
    statistics->endTrack(3.5, at(6, 600, 400));  // no travel
    const auto report = statistics->report(4.0);
    EXPECT_NEAR(report->originTotal(0, 0), std::sqrt(50.0), 1e-12);
    EXPECT_NEAR(report->lostTotal(1, 0), std::sqrt(50.0), 1e-12);
    EXPECT_NEAR(report->originTotal.sum(), std::sqrt(50.0), 1e-12);
    EXPECT_EQ(report->originRecent, report->originTotal);
    EXPECT_EQ(report->lostRecent, report->lostTotal);
    EXPECT_EQ(statistics->openTrackCount(), 0u);

    // Ending an id that is not open throws and changes nothing.
    try {
        statistics->endTrack(5.0, at(5, 100, 100));
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    // The failed call must leave the totals as they were in the earlier report, which holds its
    // own copies.
    EXPECT_EQ(statistics->report(5.0)->lostTotal, report->lostTotal);
}

// The window is open at its old end. The track ended at 10: at 24.999 the limit is 9.999 and it
// still counts, at 25 the limit is exactly 10 and it is dropped. The total grids keep it.
TEST(TrackStatistics, RecentGridsForgetAfterFifteenSeconds) {
    auto statistics = tracker::TrackStatistics::build(640, 480);
    statistics->addTrack(0.0, at(1, 100, 100));
    statistics->endTrack(10.0, at(1, 104, 103));  // travel 5
    EXPECT_NEAR(statistics->report(24.999)->originRecent.sum(), std::sqrt(5.0), 1e-12);
    const auto later = statistics->report(25.0);
    EXPECT_EQ(later->originRecent.sum(), 0.0);
    EXPECT_EQ(later->lostRecent.sum(), 0.0);
    EXPECT_NEAR(later->originTotal.sum(), std::sqrt(5.0), 1e-12);
}

// Row 10 and column 14 are the last ones. The point (700, -30) goes to column 14 and row 0, and
// (2000, 5000) to the bottom right cell.
TEST(TrackStatistics, PositionsOutsideTheImageCountInTheBorderCell) {
    auto statistics = tracker::TrackStatistics::build(640, 480);
    statistics->addTrack(0.0, at(1, 630, 470));
    statistics->endTrack(1.0, at(1, 700, -30));
    statistics->addTrack(1.0, at(2, -0.5f, 479.9f));
    statistics->endTrack(1.0, at(2, 2000, 5000));
    const auto report = statistics->report(1.0);
    EXPECT_GT(report->originTotal(10, 14), 0.0);
    EXPECT_GT(report->lostTotal(0, 14), 0.0);
    EXPECT_GT(report->originTotal(10, 0), 0.0);
    EXPECT_GT(report->lostTotal(10, 14), 0.0);
}

TEST(TrackStatistics, MemoryStaysBoundedOverALongSession) {
    auto statistics = tracker::TrackStatistics::build(640, 480);
    // 30 frame sets a second for an hour; every frame one track ends, one is
    // merged away (forgotten) and two start. Reports are never asked for.
    int id = 0;
    for (int frame = 0; frame < 30 * 3600; ++frame) {
        const double t = frame / 30.0;
        statistics->addTrack(t, at(++id, 100, 100));
        statistics->addTrack(t, at(++id, 200, 200));
        if (frame > 0) {
            // After the two adds, id - 2 is the second track of the previous frame, begun at (200,
            // 200), so it travels 10 pixels; id - 3 is the first one. Both leave, so just the two
            // new tracks stay open.
            statistics->endTrack(t, at(id - 2, 210, 200));
            statistics->forgetTrack(id - 3);
        }
    }
    EXPECT_LE(statistics->openTrackCount(), 2u);
    // At 30 ends per second the 15 second window holds about 450 records; endTrack alone has to
    // trim them here.
    EXPECT_LE(statistics->endedRecordCount(), 15u * 30u + 1u);
    statistics->forgetTrack(-7);  // unknown ids do nothing
    // Frame 0 ends nothing, hence one record fewer than there are frames. The tolerance allows for
    // rounding over that many additions.
    EXPECT_NEAR(statistics->report(3600.0)->originTotal.sum(), (30 * 3600 - 1) * std::sqrt(10.0), 1e-3);
}

}  // namespace
