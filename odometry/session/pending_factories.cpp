// The factory of the part this build does not have yet: the SLAM handler.
// It leaves this file when its part lands.

#include "odometry/session/slam_handler.hpp"

namespace odometry {

std::unique_ptr<SlamHandler> SlamHandler::build(SessionResources &, CoordinateTransformer &, PointCloudHandler &) {
    return buildNull();
}

}  // namespace odometry
