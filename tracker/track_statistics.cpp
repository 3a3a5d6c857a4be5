/*
 * Keeps the start point of open tracks and, when a track ends, adds the square root of its travel
 * to the grid cell where it started and to the one where it was lost. Two grids sum over the whole
 * session. The other two cover the last 15 seconds and are rebuilt for each report from a queue of
 * ended tracks. Old records leave the front of that queue, which works because end times must not
 * decrease.
 */
#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include "tracker/records/feature.hpp"
#include "util/checked.hpp"

namespace tracker {
namespace {

// Ended tracks count in the recent grids for this many seconds.
constexpr double kRecentSeconds = 15.0;

class TrackStatisticsImplementation final : public TrackStatistics {
public:
    // The longer side sets the cell size and the other side is rounded to whole cells. For 640 x
    // 480 the cell width is 42.67, 480 / 42.67 = 11.25 gives 11 rows, and the cell height is
    // stretched to 43.64 so that the rows fill the image.
    TrackStatisticsImplementation(int width, int height) {
        if (!(width > 0 && height > 0)) {
            throw std::invalid_argument("track statistics: image size " + std::to_string(width) + "x" +
                                        std::to_string(height));
        }
        int rows = 15, columns = 15;
        if (width >= height) {
            cellWidth = double(width) / 15.0;
            rows = int(std::round(double(height) / cellWidth));
            // The row count can round to 0, as for 3100 x 100 (100 / 206.7 = 0.48); the division
            // is skipped then and the check below throws.
            cellHeight = rows > 0 ? double(height) / rows : 0.0;
        } else {
            cellHeight = double(height) / 15.0;
            columns = int(std::round(double(width) / cellHeight));
            cellWidth = columns > 0 ? double(width) / columns : 0.0;
        }
        if (rows <= 0 || columns <= 0) {
            throw std::invalid_argument("track statistics: image " + std::to_string(width) + "x" +
                                        std::to_string(height) + " is too narrow for the grid");
        }
        for (Eigen::MatrixXd *grid : {&originTotal, &lostTotal, &originRecent, &lostRecent}) {
            grid->setZero(rows, columns);
        }
    }

    void addTrack(double time, const Feature &feature) override {
        // emplace leaves an existing entry alone, so a second call for an open id keeps the first
        // start.
        open.emplace(feature.id, Start{time, feature.point[0].x, feature.point[0].y});
    }

    void endTrack(double time, const Feature &feature) override {
        // The lookup throws for an id that is not open, and it comes before any grid or record is
        // touched, so a failed call changes nothing. The reference points into the map and must
        // not be used after the erase below.
        const Start &start = util::at(open, int(feature.id));
        const double dx = double(feature.point[0].x) - start.x;
        const double dy = double(feature.point[0].y) - start.y;
        Ended ended;
        ended.time = time;
        // The inner root is the distance, the outer one damps long tracks: a move of (30, 40) is
        // 50 pixels and counts as 7.07.
        ended.value = std::sqrt(std::sqrt(dx * dx + dy * dy));
        cellOf(start.x, start.y, ended.startColumn, ended.startRow);
        cellOf(feature.point[0].x, feature.point[0].y, ended.endColumn, ended.endRow);
        originTotal(ended.startRow, ended.startColumn) += ended.value;
        lostTotal(ended.endRow, ended.endColumn) += ended.value;
        open.erase(feature.id);
        // Dropping old records here as well as in report keeps the queue bounded when no report is
        // ever requested.
        dropBefore(time);
        endedTracks.push_back(ended);
    }

    void forgetTrack(int id) override { open.erase(id); }

    std::unique_ptr<Report> report(double time) override {
        dropBefore(time);
        // The recent grids are summed anew from the kept records, so nothing has to be subtracted
        // when a record expires.
        originRecent.setZero();
        lostRecent.setZero();
        for (const Ended &e : endedTracks) {
            originRecent(e.startRow, e.startColumn) += e.value;
            lostRecent(e.endRow, e.endColumn) += e.value;
        }
        auto out = std::make_unique<Report>();
        out->cellWidth = cellWidth;
        out->cellHeight = cellHeight;
        out->originTotal = originTotal;
        out->lostTotal = lostTotal;
        out->originRecent = originRecent;
        out->lostRecent = lostRecent;
        return out;
    }

    std::size_t openTrackCount() const override { return open.size(); }
    std::size_t endedRecordCount() const override { return endedTracks.size(); }

private:
    struct Start {
        double time;
        double x;
        double y;
    };
    struct Ended {
        double time = 0.0;
        double value = 0.0;
        int startColumn = 0, startRow = 0, endColumn = 0, endRow = 0;
    };

    // Drops the records that no longer count at `now` (ended at or before now - 15 s).
    void dropBefore(double now) {
        while (!endedTracks.empty() && !(endedTracks.front().time > now - kRecentSeconds)) endedTracks.pop_front();
    }

    // The cell of a pixel; positions outside the image (or not finite) fall in the border cell.
    void cellOf(double x, double y, int &column, int &row) const {
        column = clampCell(x / cellWidth, int(originTotal.cols()));
        row = clampCell(y / cellHeight, int(originTotal.rows()));
    }
    static int clampCell(double v, int count) {
        if (!(v > 0.0)) return 0;  // also NaN
        // The range is checked before the cast, because converting a double too large for int is
        // undefined.
        if (v >= double(count)) return count - 1;
        return int(v);
    }

    double cellWidth = 0.0;
    double cellHeight = 0.0;
    std::map<int, Start> open;
    // Ordered by end time, oldest at the front.
    std::deque<Ended> endedTracks;
    Eigen::MatrixXd originTotal, lostTotal, originRecent, lostRecent;
};

}  // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

}  // namespace tracker
