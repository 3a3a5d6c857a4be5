#ifndef LUMORIX_TRACKER_TRACK_STATISTICS_HPP
#define LUMORIX_TRACKER_TRACK_STATISTICS_HPP

// Where in the image tracks are born and lost, over coarse grids.

#include <cstddef>
#include <memory>

#include <Eigen/Core>

#include "tracker/records/track_statistics_report.hpp"

namespace tracker {

struct Feature;

class TrackStatistics {
public:
    using Report = TrackStatisticsReport;

    /// Grids for an image of `width` x `height` pixels: 15 cells along the
    /// longer side, square-ish cells along the shorter. Throws
    /// std::invalid_argument for an image that would get no cell along a side.
    static std::unique_ptr<TrackStatistics> build(int width, int height);

    virtual ~TrackStatistics() = default;
    /// Opens a track at its primary point (nothing when it is open already).
    virtual void addTrack(double time, const Feature &feature) = 0;
    /// Closes an open track: adds the square root of its travel (pixels) at its
    /// start cell and at its end cell. Positions outside the image count in the
    /// border cell. Throws std::out_of_range ("invalid map<K, T> key") for an id
    /// that is not open, changing nothing. Times must not decrease.
    virtual void endTrack(double time, const Feature &feature) = 0;
    /// Forgets an open track that leaves without ending (merged, dropped or
    /// removed); the grids are not touched. Unknown ids do nothing.
    virtual void forgetTrack(int id) = 0;
    /// The four grids; the recent ones cover the tracks that ended after
    /// `time` - 15 seconds.
    virtual std::unique_ptr<Report> report(double time) = 0;
    /// Number of open tracks and of ended tracks kept for the recent grids.
    virtual std::size_t openTrackCount() const = 0;
    virtual std::size_t endedRecordCount() const = 0;
};

}  // namespace tracker

#endif
