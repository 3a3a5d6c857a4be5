/*
 * Tests GridIndex for its sizing, the cell each point is filed in, the cells a query lists, and
 * the reuse of its memory. Most tests follow the calling order of reset, add, build and query, and
 * some break it on purpose to pin down what happens then. Expected cell numbers follow row *
 * columns + column. One test compares queries with a full search over random points, and another
 * counts allocations in a repeated frame.
 */
#include "util/grid_index.hpp"
#include "util/counting_new.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using util::GridIndex;

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(GridIndex, ResetSizesTheGrid) {
    struct Case {
        int width, height;
        float cellFraction;
        int columns, rows;
    };
    // With a cell of 48 pixels, 640 / 48 = 13.3 gives 14 columns, and the exact 480 / 48 = 10
    // still adds one for 11 rows. An infinite fraction makes both quotients 0 and leaves one cell.
    // In the last case the cell is 30, so the width gives 4 columns while the height, with a
    // quotient of 33, is capped at 20.
    const Case cases[] = {
        {640, 480, 0.1f, 14, 11},    // cell 48
        {640, 480, 0.01f, 20, 20},   // capped
        {640, 480, 1e-30f, 20, 20},  // quotient far beyond int range
        {640, 480, 1.0f, 2, 2},      // cell 480
        {640, 480, std::numeric_limits<float>::infinity(), 1, 1},
        {100, 1000, 0.3f, 4, 20},
    };
    for (const Case &c : cases) {
        GridIndex grid;
        grid.reset(c.width, c.height, c.cellFraction);
        EXPECT_EQ(grid.columnCount(), c.columns) << c.width << "x" << c.height << " " << c.cellFraction;
        EXPECT_EQ(grid.rowCount(), c.rows);
        EXPECT_EQ(grid.cellCount(), std::size_t(c.columns * c.rows));
    }
}

// One point at the centre of every cell, indexed by its cell number; a query at each
// of the (rows + 1) x (columns + 1) grid corners lists exactly the cells touching it.
void checkCornerTable(GridIndex &grid, int width, int height) {
    const int columns = grid.columnCount(), rows = grid.rowCount();
    // The real cell size, found from the counts. It differs from the nominal edge: 640 / 14 is
    // about 45.7 pixels, not 48.
    const float cw = float(width) / columns, ch = float(height) / rows;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            ASSERT_EQ(grid.add((c + 0.5f) * cw, (r + 0.5f) * ch, std::size_t(r * columns + c)), r * columns + c);
    // Points become visible to query only here.
    grid.build();
    EXPECT_EQ(grid.itemCount(), std::size_t(rows * columns));
    std::vector<std::size_t> out;
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= columns; ++j) {
            grid.query(j * cw, i * ch, out);
            std::vector<std::size_t> expected;
            // Works out the touching cells from the geometry alone, independently of the table
            // under test. An inner corner has four, a border corner two and an outermost one a
            // single cell.
            for (int r : {i - 1, i})
                for (int c : {j - 1, j})
                    if (r >= 0 && r < rows && c >= 0 && c < columns) expected.push_back(std::size_t(r * columns + c));
            // Sorted on both sides because query goes column by column, while the loop above goes
            // row by row.
            ASSERT_EQ(sorted(out), sorted(expected)) << "corner " << i << "," << j;
        }
    }
}

TEST(GridIndex, QueriesListTheCellsAroundTheNearestCorner) {
    GridIndex grid;
    grid.reset(640, 480, 0.1f);
    checkCornerTable(grid, 640, 480);

    std::vector<std::size_t> out;
    grid.query(0.0f, 0.0f, out);
    // Of the four cells around the top left corner only cell 0 lies inside the grid.
    EXPECT_EQ(out, std::vector<std::size_t>{0});
    // Inner corner (row 1, column 1) lists (0,0), (1,0), (0,1), (1,1) in this order.
    grid.query(640.0f / 14, 480.0f / 11, out);
    EXPECT_EQ(out, (std::vector<std::size_t>{0, 14, 1, 15}));

    // The same size again keeps the corner table; another size rebuilds it.
    grid.reset(640, 480, 0.1f);
    checkCornerTable(grid, 640, 480);
    // Gives 15 columns and 20 rows, so both the length of the table and its row stride change.
    grid.reset(300, 900, 0.07f);
    checkCornerTable(grid, 300, 900);
    grid.reset(640, 480, 0.1f);
    checkCornerTable(grid, 640, 480);
}

TEST(GridIndex, AddFilesPointsInTheirCellAndClampsOutsiders) {
    GridIndex grid;
    grid.reset(640, 480, 0.1f);  // 14 x 11
    // The last cell, row 10 and column 13: 10 * 14 + 13 = 153.
    EXPECT_EQ(grid.add(639.9f, 479.9f, 1), 153);
    EXPECT_EQ(grid.add(-1.0f, 0.0f, 2), 0);
    EXPECT_EQ(grid.add(0.0f, 0.0f, 3), 0);
    // The centre scales to column 7 and to row 5.5, which is truncated to 5.
    EXPECT_EQ(grid.add(320.0f, 240.0f, 4), 5 * 14 + 7);
    // Outside the image: the nearest border cell, never the next row's cell or a throw.
    EXPECT_EQ(grid.add(-100.0f, 0.0f, 5), 0);
    EXPECT_EQ(grid.add(700.0f, 10.0f, 6), 13);
    // The right edge itself scales to exactly 14 and is pulled back to column 13.
    EXPECT_EQ(grid.add(640.0f, 479.0f, 7), 153);
    EXPECT_EQ(grid.add(10.0f, 1e9f, 8), 140);
    // NaN falls into column 0, while the row is still taken from y: 100 / 480 * 11 = 2.29, so row
    // 2.
    EXPECT_EQ(grid.add(std::numeric_limits<float>::quiet_NaN(), 100.0f, 9), 2 * 14);
    EXPECT_EQ(grid.add(-std::numeric_limits<float>::infinity(), -5.0f, 10), 0);
}

TEST(GridIndex, BuildSnapshotsAndResetEmpties) {
    GridIndex grid;
    // The 42 is a marker: it survives only if query throws before it clears the output.
    std::vector<std::size_t> out{42};
    EXPECT_THROW(grid.add(1.0f, 1.0f, 0), std::out_of_range);
    EXPECT_THROW(grid.query(1.0f, 1.0f, out), std::out_of_range);
    EXPECT_EQ(out, std::vector<std::size_t>{42});

    grid.reset(640, 480, 0.1f);
    grid.query(5.0f, 5.0f, out);
    EXPECT_TRUE(out.empty());  // nothing built yet
    grid.add(5.0f, 5.0f, 7);
    grid.build();
    grid.add(6.0f, 6.0f, 8);  // not listed until the next build
    grid.query(5.0f, 5.0f, out);
    EXPECT_EQ(out, std::vector<std::size_t>{7});
    grid.build();
    grid.query(5.0f, 5.0f, out);
    // The second build starts from the lists again, which still hold 7, so it lists both points
    // without duplicating the first.
    EXPECT_EQ(out, (std::vector<std::size_t>{7, 8}));

    // A reset forgets the last build, also when the grid grows.
    grid.reset(640, 480, 0.1f);
    grid.query(5.0f, 5.0f, out);
    EXPECT_TRUE(out.empty());
    grid.add(5.0f, 5.0f, 9);
    grid.build();
    // Grows from 154 to 400 cells, so stale offsets as well as missing ones for the new cells
    // would show up in the queries below.
    grid.reset(640, 480, 0.02f);  // 20 x 20
    for (float x : {0.0f, 5.0f, 320.0f, 639.0f}) {
        grid.query(x, 5.0f, out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(GridIndex, QueriesOutsideTheImageUseTheBorderCorners) {
    GridIndex grid;
    grid.reset(640, 480, 0.1f);
    // One point at the centre of each of the 14 * 11 = 154 cells, with the cell number as its
    // index, so the result of a query names the cells it visited.
    for (int cell = 0; cell < 154; ++cell)
        grid.add((cell % 14 + 0.5f) * 640 / 14, (cell / 14 + 0.5f) * 480 / 11, std::size_t(cell));
    grid.build();
    std::vector<std::size_t> out;
    grid.query(1e6f, 1e6f, out);
    // The bottom right corner touches only the last cell.
    EXPECT_EQ(out, std::vector<std::size_t>{153});
    grid.query(-1e6f, -1e6f, out);
    EXPECT_EQ(out, std::vector<std::size_t>{0});
    // One column past the right edge: the last column only, not the next row.
    grid.query(640.0f + 640.0f / 14, 10.0f, out);
    EXPECT_EQ(out, std::vector<std::size_t>{13});
    grid.query(std::numeric_limits<float>::quiet_NaN(), 10.0f, out);
    EXPECT_EQ(out, std::vector<std::size_t>{0});
}

TEST(GridIndex, QueryListsEveryPointWithinHalfACell) {
    struct Config {
        int width, height;
        float cellFraction;
    };
    std::mt19937 rng(5);
    std::vector<std::size_t> out;
    // Covers a moderate grid, two capped at 20 on both axes, one with long narrow proportions, and
    // one where the cell is larger than the image and a single cell remains.
    for (const Config cfg : {Config{640, 480, 0.1f}, Config{1280, 720, 0.05f}, Config{100, 1000, 0.3f},
                             Config{752, 480, 0.013f}, Config{64, 64, 2.0f}}) {
        GridIndex grid;
        grid.reset(cfg.width, cfg.height, cfg.cellFraction);
        const float cw = float(cfg.width) / grid.columnCount(), ch = float(cfg.height) / grid.rowCount();
        // Points and queries also a little outside the image.
        std::uniform_real_distribution<float> ux(-0.1f * cfg.width, 1.1f * cfg.width);
        std::uniform_real_distribution<float> uy(-0.1f * cfg.height, 1.1f * cfg.height);
        std::vector<float> px(5000), py(5000);
        for (std::size_t k = 0; k < px.size(); ++k) {
            px[k] = ux(rng);
            py[k] = uy(rng);
            grid.add(px[k], py[k], k);
        }
        grid.build();
        EXPECT_EQ(grid.itemCount(), px.size());
        // A point at almost exactly half a cell may fall on either side through float rounding, so
        // a thousandth of a cell is left out of the requirement.
        const float marginX = 1e-3f * cw, marginY = 1e-3f * ch;
        std::vector<char> listed(px.size(), 0);
        for (int q = 0; q < 300; ++q) {
            const float qx = ux(rng), qy = uy(rng);
            grid.query(qx, qy, out);
            for (const std::size_t k : out) {
                ASSERT_LT(k, px.size());
                // Each point is filed in one cell, and the cells around a corner are distinct, so
                // no index may appear twice in one query.
                ASSERT_FALSE(listed[k]) << "listed twice: " << k;
                listed[k] = 1;
            }
            for (std::size_t k = 0; k < px.size(); ++k) {
                // The full search only demands that near points are listed. Farther ones may be
                // listed too, as query returns whole cells.
                if (std::abs(px[k] - qx) <= 0.5f * cw - marginX && std::abs(py[k] - qy) <= 0.5f * ch - marginY) {
                    ASSERT_TRUE(listed[k]) << "point " << px[k] << "," << py[k] << " query " << qx << "," << qy
                                           << " grid " << cfg.width << "x" << cfg.height;
                }
            }
            // Resets just the marks this query set, which leaves the array all zero for the next
            // one.
            for (const std::size_t k : out) listed[k] = 0;
        }
    }
}

TEST(GridIndex, SteadyUseDoesNotAllocate) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> x(0.0f, 640.0f), y(0.0f, 480.0f);
    std::vector<std::pair<float, float>> points(500);
    for (auto &p : points) p = {x(rng), y(rng)};
    GridIndex grid;
    std::vector<std::size_t> out;
    std::size_t listed[2] = {0, 0};
    std::size_t allocations = 0;
    // The first frame sizes the storage; the next frame must reuse it.
    for (int frame = 0; frame < 2; ++frame) {
        const std::size_t before = util_test::allocationsOnThisThread();
        grid.reset(640, 480, 0.1f);
        for (std::size_t k = 0; k < points.size(); ++k) grid.add(points[k].first, points[k].second, k);
        grid.build();
        for (const auto &p : points) {
            grid.query(p.first, p.second, out);
            listed[frame] += out.size();
        }
        // Overwritten in each frame, so the value checked at the end is that of the second frame
        // alone.
        allocations = util_test::allocationsOnThisThread() - before;
    }
    // Each query at a point's own position finds at least that point, so 500 is the floor; more
    // shows that neighbours were listed as well.
    EXPECT_GT(listed[1], points.size());
    EXPECT_EQ(listed[0], listed[1]);
    EXPECT_EQ(allocations, 0u);
}

TEST(GridIndexDeathTest, ResetRejectsDegenerateGrids) {
    // Each EXPECT_DEATH statement runs in a child process, so this grid can be used again for the
    // next one.
    GridIndex grid;
    EXPECT_DEATH(grid.reset(0, 480, 0.1f), "Lumorix ERROR: GridIndex: invalid grid for a 0x480 image");
    EXPECT_DEATH(grid.reset(640, -1, 0.1f), "invalid grid for a 640x-1 image");
    EXPECT_DEATH(grid.reset(640, 480, 0.0f), "cell fraction 0.000000");
    EXPECT_DEATH(grid.reset(640, 480, -0.5f), "cell fraction -0.5");
    // NaN fails the test for being greater than 0, so it is refused like a zero or negative
    // fraction.
    EXPECT_DEATH(grid.reset(640, 480, std::numeric_limits<float>::quiet_NaN()), "cell fraction nan");
}

}  // namespace
