#ifndef LUMORIX_API_VIO_OUTPUT_IMPL_HPP
#define LUMORIX_API_VIO_OUTPUT_IMPL_HPP

#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "lumorix/vio_output.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace api {

/// The pose and model of a camera given the output frame's pose and the
/// camera-to-output transform: camera-to-world = asMatrix(outputPose) ·
/// cameraToOutput, as a pose with the output pose's time.
lumorix::CameraPose cameraPoseFromOutputPose(const lumorix::Pose &outputPose, const lumorix::Matrix4d &cameraToOutput,
                                             std::shared_ptr<const lumorix::Camera> camera);

/// The session's VIO output: the public record plus what the visualizations,
/// the recorder and getCameraPose need. Objects live in the session's output
/// pool and are reused once nobody holds them, so every field is overwritten
/// for each output.
class InternalAPI::Output : public lumorix::VioOutput {
public:
    /// Focal length the odometry reports for the frame (-1 when unknown).
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    /// Travelled distance in metres as it stood before this output.
    double travelledDistance = 0.0;
    double travelledDistanceXY = 0.0;
    lumorix::Vector3d gyroscopeBiasMean;
    lumorix::Vector3d accelerometerBiasMean;
    lumorix::Vector3d accelerometerTransformMean;
    lumorix::Vector3d gyroscopeBiasVariance;
    lumorix::Vector3d accelerometerBiasVariance;
    lumorix::Vector3d accelerometerTransformVariance;
    /// Per-frame drawing data, may be empty.
    std::shared_ptr<odometry::FrameVisualization> frameVisualization;
    /// The SLAM result published with the odometry output, may be empty.
    std::shared_ptr<const void> slamOutput;
    /// The extended output JSON, empty unless the session writes it. One JSON
    /// object; in the compact form of util/json_writer.hpp its members are
    /// copied into asJson as they are, any other text is parsed first.
    std::string extendedJson;
    /// Per camera, the camera-to-output transform.
    std::vector<lumorix::Matrix4d> cameraToOutput;
    /// Per camera, the camera model.
    std::vector<std::shared_ptr<const lumorix::Camera>> cameras;

    lumorix::CameraPose getCameraPose(int cameraIndex) const override;

    /// The keys "acceleration", "angularVelocity", "globalPose" (when set),
    /// "orientation", "position", "status", "time", "velocity", merged over the
    /// top-level keys of `extendedJson`, as compact JSON. A status outside
    /// INIT, TRACKING, LOST_TRACKING is fatal ("invalid tracking status").
    std::string asJson() const override;

    /// The same text appended to `out`.
    void appendJson(std::string &out) const;
};

}  // namespace api

#endif
