/*
 * Turns an output pose in ENU metres into a WGS-84 result that can later be asked for camera poses
 * about an origin the caller picks. makeGnssVioOutput converts and copies once; getEnuCameraPose
 * then computes from the stored members alone.
 */
#include "api/gnss_vio_output.hpp"

#include <vector>

#include "odometry/records/enu_vio_output.hpp"
#include "util/checked.hpp"
#include "util/gnss_converter.hpp"

namespace api {

namespace {

class GnssVioOutputImpl : public lumorix::GnssVioOutput {
public:
    double time = 0.0;
    // Parallel to cameraToOutput: one camera index selects the entry in both lists.
    std::vector<std::shared_ptr<const lumorix::Camera>> cameras;
    std::vector<lumorix::Matrix4d> cameraToOutput;
    double metersPerDegreeLatitude = 0.0;
    double metersPerDegreeLongitude = 0.0;

    // Scales degree differences linearly: with 111000 m per degree of latitude, a position 0.001
    // degrees north of `origin` gets y = 111 m.
    lumorix::CameraPose getEnuCameraPose(int cameraIndex, lumorix::WgsCoordinates origin) const override {
        // The scales are those of the converter's own origin, whatever `origin` is.
        lumorix::Pose pose;
        pose.time = time;
        pose.position.x = (coordinates.longitude - origin.longitude) * metersPerDegreeLongitude;
        pose.position.y = (coordinates.latitude - origin.latitude) * metersPerDegreeLatitude;
        pose.position.z = coordinates.altitude - origin.altitude;
        pose.orientation = orientation;
        // A negative index becomes a huge unsigned value, past the end of both lists.
        const std::size_t i = static_cast<std::size_t>(cameraIndex);
        const lumorix::Matrix4d &matrix = util::at(cameraToOutput, i);
        return cameraPoseFromOutputPose(pose, matrix, util::at(cameras, i));
    }
};

// Copying by (row, column) keeps the result independent of Eigen's column-major storage.
void copyRows(const Eigen::Matrix3d &from, lumorix::Matrix3d &to) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) to[r][c] = from(r, c);
    }
}

}  // namespace

std::unique_ptr<lumorix::GnssVioOutput> makeGnssVioOutput(const InternalAPI::Output &owner,
                                                          const lumorix::Pose &outputPose,
                                                          const odometry::EnuVioOutput &enu,
                                                          const util::GnssConverter &converter) {
    auto g = std::make_unique<GnssVioOutputImpl>();
    const Eigen::Vector3d position(outputPose.position.x, outputPose.position.y, outputPose.position.z);
    g->coordinates = converter.toWgs(position);
    g->orientation = outputPose.orientation;
    g->velocity = {enu.velocity.x(), enu.velocity.y(), enu.velocity.z()};
    copyRows(enu.positionCovariance, g->enuPositionCovariance);
    copyRows(enu.velocityCovariance, g->velocityCovariance);
    // The time is the owner's; `outputPose.time` is not read.
    g->time = owner.pose.time;
    g->cameras = owner.cameras;
    g->cameraToOutput = owner.cameraToOutput;
    // Stored so that later queries need no converter.
    g->metersPerDegreeLatitude = converter.metersPerDegreeLatitude();
    g->metersPerDegreeLongitude = converter.metersPerDegreeLongitude();
    return g;
}

}  // namespace api
