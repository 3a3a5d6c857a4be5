#ifndef LUMORIX_API_INTERNAL_API_HPP
#define LUMORIX_API_INTERNAL_API_HPP

// The SDK's internal side of a VIO session: the concrete types behind the
// public camera and output interfaces, and what the visualizations ask of the
// session.

namespace cv {
class Mat;
}
namespace util {
class GnssConverter;
}
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

class InternalAPI {
public:
    /// The lumorix::Camera over a tracker camera model (api/camera_impl.hpp).
    class CameraImpl;
    /// The lumorix::VioOutput the session fills (api/vio_output_impl.hpp).
    class Output;
    /// The session's parameter record (api/debug_parameters.hpp).
    struct DebugParameters;

    virtual ~InternalAPI() = default;

    /// The session's GNSS converter; the pose view places global poses with it.
    virtual util::GnssConverter &getGnssConverter() = 0;
    /// The session's drawing helper, made on first use (320 x 200, the
    /// session's parameter record) and kept; no lock: the helper is made and
    /// used from the thread that draws visualizations.
    virtual api_visualization_helpers::VisualizationHelper &getVisualizationHelper() = 0;
    /// Draws the covariance image of the current filter state into `target`
    /// (api/visualizations.hpp): copies the covariance in the processing
    /// context and blocks until the copy is made.
    virtual void visualizeCovariance(cv::Mat &target, bool correlation) = 0;
    /// Turns on, for the rest of the session, a frame visualization record for
    /// every following input frame and a colour copy of every input frame.
    virtual void requestVideoVisualization() = 0;
};

}  // namespace api

#endif
