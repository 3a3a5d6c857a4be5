#include "slam/map/map_records.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

bool MapPointObservation::pointFromDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const {
    if (depth < 0.0f) return false;
    LUMORIX_ASSERT(!keyPoints.empty(), 17);
    const KeyPoint &keyPoint = keyPoints.front();
    const Camera &camera = map.camera(keyPoint.cameraId);
    Eigen::Vector3d bearing;
    if (!camera.model || !camera.model->pixelToRay(keyPoint.point, &bearing)) return false;
    const Eigen::Vector3d inCamera = double(depth) * bearing;
    out = keyFramePose * (camera.pose.inverse() * inCamera);
    return true;
}

}  // namespace slam
