#ifndef LUMORIX_API_INTERNAL_API_HPP
#define LUMORIX_API_INTERNAL_API_HPP

// The SDK's internal side of a VIO session: the concrete types behind the
// public camera and output interfaces, and what the visualizations ask of the
// session.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumorix/vio.hpp"

namespace cv {
class Mat;
}
namespace util {
class Bitmap;
class GnssConverter;
struct LidarSample;
}  // namespace util
namespace tracker {
class FrameSet;
class PublicCamera;
}  // namespace tracker
namespace odometry {
struct DebugAPI;
}
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

struct CameraParameters;
struct VisualizationSettings;

/// The session's internal interface: the public one plus what the replay,
/// the Python module and the visualizations use.
class InternalAPI : public lumorix::Vio {
public:
    /// The lumorix::Camera over a tracker camera model (tracker/camera/public_camera.hpp).
    using CameraImpl = tracker::PublicCamera;
    /// The lumorix::VioOutput the session fills (api/vio_output_impl.hpp).
    class Output;
    /// The session's parameter record (api/debug_parameters.hpp).
    struct DebugParameters;

    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    ~InternalAPI() override = default;

    /// Frames straight into the recording (not processed). Fatal on a session
    /// that records no inputs, or without camera-0 parameters.
    virtual void recordFrames(double time, double secondTime, const CameraParameters *first,
                              const CameraParameters *second, int colorFormat, int unused,
                              const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) = 0;
    virtual void recordFramesWithFocalLength(double time, double secondTime, double firstFocalLength,
                                             double secondFocalLength, int colorFormat, int unused,
                                             const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) = 0;
    /// Used only with useLidar; never recorded.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    virtual void addMonoFrameWithIntrinsics(double time, const CameraParameters &intrinsics, int width, int height,
                                            const std::uint8_t *pixels, lumorix::ColorFormat format,
                                            int frameNumber) = 0;
    /// A ready frame set (replay); not recorded, no automatic exposure.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
    /// Ends the processing part of the session; the recorder and the output
    /// delivery stay. Later inputs that need the odometry are fatal ("input
    /// after GL cleanup") after being recorded.
    virtual void glCleanup() = 0;
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    /// Called on the input thread with every frame set handed to the odometry.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;
    /// Draws the covariance image of the current filter state into `target`
    /// (api/visualizations.hpp): copies the covariance in the processing
    /// context and blocks until the copy is made.
    virtual void visualizeCovariance(cv::Mat &target, bool correlation) = 0;
    /// The session's GNSS converter; the pose view places global poses with it.
    virtual util::GnssConverter &getGnssConverter() = 0;
    /// Replaces the visualization settings block whole.
    virtual void setParameterBlockValue(const VisualizationSettings &settings) = 0;
    /// JSON lines into the recording; nothing without a recording.
    virtual void recordJsonString(const std::string &json) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;
    /// Ends the recording, if any, as the session's end does (videos and
    /// data.jsonl closed); later inputs are not recorded. Returns one message
    /// per recording file not written whole, naming it and the reason (each
    /// already warned); empty without a recording or once ended. Not while
    /// another thread adds inputs.
    virtual std::vector<std::string> closeRecording() { return {}; }
    /// The session's drawing helper, made on first use (320 x 200, the
    /// session's parameter record) and kept; no lock: the helper is made and
    /// used from the thread that draws visualizations.
    virtual api_visualization_helpers::VisualizationHelper &getVisualizationHelper() = 0;
    /// Turns on, for the rest of the session, a frame visualization record for
    /// every following input frame and a colour copy of every input frame.
    virtual void requestVideoVisualization() = 0;
    /// Outputs handed to the delivery queue so far: a caller that counts its
    /// callbacks knows from it when every output made has reached it.
    virtual std::size_t outputsQueued() const = 0;
};

}  // namespace api

#endif
