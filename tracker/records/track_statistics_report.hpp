#ifndef LUMORIX_TRACKER_TRACK_STATISTICS_REPORT_HPP
#define LUMORIX_TRACKER_TRACK_STATISTICS_REPORT_HPP

// The track statistics' grids at one time (tracker::TrackStatistics makes
// them; the frame visualization carries them to the SDK's pictures).

#include <Eigen/Core>

namespace tracker {

/// The four grids at one time, each rows x columns of cells. The caller owns it.
struct TrackStatisticsReport {
    double cellWidth = 0.0;
    double cellHeight = 0.0;
    Eigen::MatrixXd originTotal;
    Eigen::MatrixXd lostTotal;
    Eigen::MatrixXd originRecent;
    Eigen::MatrixXd lostRecent;
};

}  // namespace tracker

#endif
