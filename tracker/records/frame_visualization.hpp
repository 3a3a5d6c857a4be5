#ifndef LUMORIX_ODOMETRY_FRAME_VISUALIZATION_HPP
#define LUMORIX_ODOMETRY_FRAME_VISUALIZATION_HPP

// One frame set's visualization record. It is made (every list empty) when the
// caller asked for a video view, owned by the frame set while the odometry
// works on it, filled by the stages that have something to draw, and handed
// back with the odometry output. Without a video view no record exists and
// every stage skips its part.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tracker/records/feature.hpp"
#include "tracker/records/overlap_rect.hpp"
#include "tracker/records/track_statistics_report.hpp"

namespace tracker {
struct Image;
}

namespace odometry {

struct FrameVisualization {
    /// A track as the visual update used it.
    struct VisualUpdateTrack {
        int excluded = 0;
        std::uint8_t stage = 0;
        int kind = 0;
        bool used = false;
        bool flagged = false;
        /// Per observation: x, y of the points along the track; (0, 0) is "no point".
        Eigen::VectorXd observed[2];
        Eigen::VectorXd projected[2];
        /// Per observation: the tracker frame; -1 when the track has no second camera.
        int frameIndex[2] = {-1, -1};
    };

    /// Pixel history of a track in the first camera.
    struct TrackHistory {
        std::vector<Eigen::Vector2d> points;
        bool active = false;
    };

    struct Segment {
        int camera = 0;
        Eigen::Vector2f from = Eigen::Vector2f::Zero();
        Eigen::Vector2f to = Eigen::Vector2f::Zero();
    };

    /// The composed colour image of the frame and each camera's tile in it.
    cv::Mat image;
    std::vector<cv::Rect> frameRects;
    /// Overlap areas between the cameras.
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps;
    /// The processed image of the first camera.
    std::shared_ptr<tracker::Image> trackerImage;
    std::vector<VisualUpdateTrack> visualUpdateTracks;
    std::map<int, TrackHistory> tracks;
    /// The frame's tracked features, in the tracker's output order.
    std::vector<tracker::Feature> features;
    /// Features before and after the tracking step, index by index.
    std::vector<tracker::Feature> flowFrom;
    std::vector<tracker::Feature> flowTo;
    /// Per tracker frame: predicted position of each track id.
    std::vector<std::map<int, tracker::Feature::Point>> flowPredictions;
    /// Stereo matching: features in the first camera, their matches in the
    /// second and the epipolar curve searched for each, in second-camera pixels.
    std::vector<tracker::Feature::Point> epipolarFirst;
    std::vector<tracker::Feature::Point> epipolarSecond;
    std::vector<std::vector<tracker::Feature::Point>> epipolarCurves;
    /// Where tracks start and end; replaced by a newer report.
    std::unique_ptr<tracker::TrackStatisticsReport> trackStatistics;
    /// Per tracker frame: 8-bit detection mask, non-zero where detection is allowed.
    std::vector<cv::Mat> detectionMasks;
    std::vector<Segment> segments;
    /// Per camera: SLAM map points projected, (-1, -1) when not visible.
    std::vector<std::vector<Eigen::Vector2f>> mapPointProjections;
    /// Per element of `features`: its map point's index in those lists, or -1.
    std::vector<int> featureMapPoint;
    /// Visual positioning points and their two projections; non-zero flags draw black.
    std::vector<Eigen::Vector2f> vpsPoints;
    std::vector<Eigen::Vector2f> vpsProjectionsA;
    std::vector<Eigen::Vector2f> vpsProjectionsB;
    std::vector<int> vpsFlags;
    std::uint64_t vpsCamera = 0;
};

}  // namespace odometry

#endif
