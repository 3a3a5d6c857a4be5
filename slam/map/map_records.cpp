/*
 * Does the geometry of the map records: it turns a relative motion's covariance into other axes
 * and places an observed point in the map from its depth.
 */
#include "slam/map/map_records.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

Uncertainty rotateUncertainty(const Uncertainty &u, const Eigen::Matrix3d &rotation) {
    Uncertainty out;
    for (std::size_t block = 0; block < 2; ++block) {
        // Block 0 covers floats 0 to 8 and block 1 floats 9 to 17, column by column as Eigen
        // stores them.
        const Eigen::Map<const Eigen::Matrix3f> in(u.data() + 9 * block);
        Eigen::Map<Eigen::Matrix3f>(out.data() + 9 * block) =
            (rotation * in.cast<double>() * rotation.transpose()).cast<float>();
    }
    return out;
}

bool MapPointObservation::pointFromDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const {
    // Tested before the key points, so an observation of unknown depth may have none.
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
