// Factories of the parts this build does not have yet: the SLAM handler and
// the point-cloud handler. Each definition leaves
// this file when its part lands.

#include "odometry/point_cloud_handler.hpp"
#include "odometry/slam_handler.hpp"

namespace odometry {

std::unique_ptr<SlamHandler> SlamHandler::build(SessionResources &, CoordinateTransformer &, PointCloudHandler &) {
    return buildNull();
}

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters &) { return buildNull(); }

void projectMapPoints(const VioAdapter &, const std::vector<tracker::Frame *> &frames,
                      const std::vector<slam::Slam::Result::MapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &out) {
    out.resize(frames.size());
    for (auto &list : out) list.assign(mapPoints.size(), Eigen::Vector2f(-1.0f, -1.0f));
}

}  // namespace odometry
