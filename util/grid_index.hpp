#ifndef LUMORIX_UTIL_GRID_INDEX_HPP
#define LUMORIX_UTIL_GRID_INDEX_HPP

// A coarse bucket grid over an image (at most 20 x 20 cells) that lists the points
// near a query position without a full search. Used frame after frame by the
// descriptor trackers and the reprojection search: reset and build keep the
// capacity of every vector, so steady use does not allocate.
//
// Calling order: reset, any number of add, build, any number of query.
// Not thread-safe; query is const and may run concurrently with other queries.

#include <array>
#include <cstddef>
#include <vector>

namespace util {

class GridIndex {
public:
    static constexpr int kMaxCells = 20;

    /// Sizes the grid for a width x height image (pixels) and empties every cell.
    /// The nominal cell edge is min(width, height) * cellFraction; the grid gets
    /// min(20, trunc(width / edge) + 1) columns and min(20, trunc(height / edge) + 1)
    /// rows, so the actual cells are width/columns by height/rows pixels.
    /// After reset and before build, queries return nothing.
    /// Fatal unless width > 0, height > 0 and cellFraction > 0.
    void reset(int width, int height, float cellFraction);

    /// Files `index` under the cell of pixel (x, y) and returns the cell number
    /// (row * columns + column). Points outside the image go to the nearest border
    /// cell. Throws std::out_of_range when the grid was never reset.
    int add(float x, float y, std::size_t index);

    /// Makes the added indices visible to query (a snapshot: later adds are not
    /// listed until the next build).
    void build();

    /// Replaces `out` with the indices of the up to four cells around the grid
    /// corner nearest to (x, y), cell by cell. Every point within half a cell of
    /// (x, y) along both axes is listed; farther ones may be too. Positions outside
    /// the image use the nearest border corner. Throws std::out_of_range (leaving
    /// `out` unchanged) when the grid was never reset.
    void query(float x, float y, std::vector<std::size_t> &out) const;

    std::size_t cellCount() const { return cells.size(); }
    std::size_t itemCount() const { return items.size(); }
    int columnCount() const { return columns; }
    int rowCount() const { return rows; }

private:
    /// Position in items where each cell's indices begin (filled by build).
    std::vector<std::size_t> cellStart;
    /// Every index of every cell, cell after cell, as made by the last build.
    std::vector<std::size_t> items;
    int width = 0;
    int height = 0;
    int columns = 0;
    int rows = 0;
    /// Per grid corner (i, j), at i * (columns + 1) + j: the cells (i-1, j-1),
    /// (i, j-1), (i-1, j), (i, j) as (row, column), each as cell number or -1
    /// outside the grid.
    std::vector<std::array<int, 4>> corners;
    /// columns * rows lists of indices, cell (r, c) at r * columns + c.
    std::vector<std::vector<std::size_t>> cells;
};

}  // namespace util

#endif
