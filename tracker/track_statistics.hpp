#ifndef LUMORIX_TRACKER_TRACK_STATISTICS_HPP
#define LUMORIX_TRACKER_TRACK_STATISTICS_HPP

// Where in the image tracks are born and lost, over coarse grids.

#include <memory>

#include <Eigen/Core>

namespace tracker {

struct Feature;

class TrackStatistics {
public:
    /// The four grids at one time, each rows x columns of cells. The caller owns it.
    struct Report {
        double cellWidth = 0.0;
        double cellHeight = 0.0;
        Eigen::MatrixXd originTotal;
        Eigen::MatrixXd lostTotal;
        Eigen::MatrixXd originRecent;
        Eigen::MatrixXd lostRecent;
    };

    virtual ~TrackStatistics() = default;
    /// Opens a track at its primary point (nothing when it is open already).
    virtual void addTrack(double time, const Feature &feature) = 0;
    /// Closes an open track.
    virtual void endTrack(double time, const Feature &feature) = 0;
    virtual std::unique_ptr<Report> report(double time) = 0;
};

}  // namespace tracker

#endif
