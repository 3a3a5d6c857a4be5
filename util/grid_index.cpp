/*
 * Files point indices in a coarse grid of cells and returns those near a position. reset sizes the
 * grid and tabulates which cells touch each corner, add appends to a list per cell, and build
 * copies these lists into one array with a start offset per cell. query then only copies the
 * ranges of the cells around one corner.
 */
#include "util/grid_index.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/checked.hpp"
#include "util/logging.hpp"

namespace util {

namespace {

// min(20, trunc(extent / edge) + 1), without converting a huge quotient to int.
int gridSize(float quotient) {
    if (quotient >= float(GridIndex::kMaxCells)) return GridIndex::kMaxCells;
    // A quotient of 640 / 48 = 13.3 gives 14 cells, and an exact 10 gives 11.
    return std::min(GridIndex::kMaxCells, int(quotient) + 1);
}

// Column (or row) of scaled position t = x / width * n, clamped to [0, n - 1].
// Inside the image this is plain truncation; NaN goes to 0.
int cellOf(float t, int n) {
    if (!(t >= 0.0f)) return 0;
    // Reached by x equal to the width, which scales to exactly n.
    if (t >= float(n)) return n - 1;
    return int(t);
}

// Nearest corner line of scaled position t: trunc(t + 0.5), clamped to [0, n].
int cornerOf(float t, int n) {
    // In float, a value just below 0.5 plus 0.5 can round up to 1 and select the wrong corner;
    // double keeps the sum exact.
    const double d = double(t) + 0.5;
    if (!(d >= 0.0)) return 0;
    if (d >= double(n)) return n;
    return int(d);
}

}  // namespace

void GridIndex::reset(int newWidth, int newHeight, float cellFraction) {
    LUMORIX_CHECK(newWidth > 0 && newHeight > 0 && cellFraction > 0.0f,
                  "GridIndex: invalid grid for a %dx%d image with cell fraction %f", newWidth, newHeight,
                  double(cellFraction));
    const float cell = float(std::min(newWidth, newHeight)) * cellFraction;
    const int newColumns = gridSize(float(newWidth) / cell);
    const int newRows = gridSize(float(newHeight) / cell);

    const std::size_t count = std::size_t(newColumns) * std::size_t(newRows);
    cells.resize(count);
    for (auto &list : cells) list.clear();  // capacity stays
    // Until the next build every query returns nothing.
    items.clear();
    cellStart.assign(count, 0);

    // The corner table depends only on the row and column counts, so the same grid can keep it.
    // The lists and offsets were already emptied above.
    if (newWidth == width && newHeight == height && newColumns == columns && newRows == rows) return;
    width = newWidth;
    height = newHeight;
    columns = newColumns;
    rows = newRows;

    corners.resize(std::size_t(rows + 1) * std::size_t(columns + 1));
    // Without the -1, column 14 of row 0 in a 14-column grid would pass for cell 14, the first of
    // row 1.
    const auto cellNumber = [this](int r, int c) {
        return (r < 0 || r >= rows || c < 0 || c >= columns) ? -1 : r * columns + c;
    };
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= columns; ++j) {
            corners[std::size_t(i) * std::size_t(columns + 1) + std::size_t(j)] = {
                cellNumber(i - 1, j - 1), cellNumber(i, j - 1), cellNumber(i - 1, j), cellNumber(i, j)};
        }
    }
}

int GridIndex::add(float x, float y, std::size_t index) {
    if (cells.empty()) throw std::out_of_range("GridIndex::add before reset");
    const int column = cellOf(x / float(width) * float(columns), columns);
    const int row = cellOf(y / float(height) * float(rows), rows);
    const int cell = columns * row + column;
    cells[std::size_t(cell)].push_back(index);
    return cell;
}

void GridIndex::build() {
    items.clear();
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // Lists of 2, 0 and 1 indices give starts 0, 2 and 2, so an empty cell has an empty range.
        cellStart[c] = items.size();
        items.insert(items.end(), cells[c].begin(), cells[c].end());
    }
}

void GridIndex::query(float x, float y, std::vector<std::size_t> &out) const {
    if (corners.empty()) throw std::out_of_range("GridIndex::query before reset");
    const int i = cornerOf(y / float(height) * float(rows), rows);
    const int j = cornerOf(x / float(width) * float(columns), columns);
    const std::array<int, 4> &around = util::at(corners, std::size_t(i) * std::size_t(columns + 1) + std::size_t(j));
    out.clear();
    for (const int cell : around) {
        if (cell < 0) continue;
        const std::size_t c = std::size_t(cell);
        const std::size_t begin = cellStart[c];
        // The last cell has no successor, so its range ends with the array.
        const std::size_t end = c + 1 < cellStart.size() ? cellStart[c + 1] : items.size();
        out.insert(out.end(), items.begin() + std::ptrdiff_t(begin), items.begin() + std::ptrdiff_t(end));
    }
}

}  // namespace util
