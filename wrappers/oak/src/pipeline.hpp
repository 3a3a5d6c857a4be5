#ifndef LUMORIX_WRAPPERS_OAK_PIPELINE_HPP
#define LUMORIX_WRAPPERS_OAK_PIPELINE_HPP

// The DepthAI node graph that streams what VIO needs: built into a caller's
// depthai.Pipeline from a Configuration, together with the generated VIO
// configuration text. Every node and port is a Python object reference; build,
// copy and destroy these objects with the interpreter lock held.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "lumorix/vio.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

struct MonoResolution;

class Session;

/// Raw-data hooks the session calls; a null object means no hook.
struct Hooks {
    py::object imu;
    py::object monoPrimary;
    py::object monoSecondary;
    py::object depth;
    py::object color;
    py::object trackedFeatures;
};

// Node records: presence, the node object and its ports (null when absent).
struct ImuNode {
    bool present = false;
    py::object node, out;
};
struct MonoCameraNode {
    bool present = false;
    py::object node, out, inputControl;
};
struct ColorCameraNode {
    bool present = false;
    py::object node, initialControl, isp, video, preview, inputControl;
};
struct ImageManipNode {
    bool present = false;
    py::object node, initialConfig, inputImage, out;
};
struct StereoDepthNode {
    bool present = false;
    py::object node, initialConfig, left, right, syncedLeft, syncedRight, depth, rectifiedLeft, rectifiedRight;
};
struct FeatureTrackerNode {
    bool present = false;
    py::object node, inputImage, passthroughInputImage, outputFeatures;
};
struct ScriptNode {
    bool present = false;
    py::object node, inputs, outputs;
    /// Ports looked up by name on first use.
    std::map<std::string, py::object> inputPorts, outputPorts;
    py::object input(const std::string &name);
    py::object output(const std::string &name);
};
/// An XLinkOut node (port `input`) or an XLinkIn node (port `out`).
struct XLinkNode {
    bool present = false;
    py::object node, input, out;
};

class Pipeline {
public:
    using MapperCallback = Vio::MapperCallback;
    using Matrix4 = std::array<std::array<double, 4>, 4>;

    /// Default configuration.
    explicit Pipeline(py::object pipeline);
    Pipeline(py::object pipeline, const Configuration &config);
    /// Builds the graph into `pipeline` (a depthai.Pipeline). Throws
    /// std::runtime_error (kErrorPrefix): an unsupported combination of
    /// useStereo, useFeatureTracker, useColor and force(Un)Rectified and the
    /// errors of generateConfigurationYaml before any node is created; an
    /// unknown inputResolution and colour stereo without the feature tracker
    /// after the IMU and stereo nodes. Python errors propagate.
    Pipeline(py::object pipeline, const Configuration &config, MapperCallback mapperCallback);

    /// Starts a VIO session on `device` (a started depthai.Device) with copies
    /// of the configuration and hooks; the pipeline is not changed. Runs with
    /// the interpreter lock held. On failure nothing is left running. Refused
    /// while another session reads the same device object (until that one is
    /// closed or destroyed, or its worker stopped on an error).
    std::unique_ptr<Session> startSession(py::object device);
    /// The same, the session's VIO calling `mapperCallback` (when set) in
    /// place of the pipeline's.
    std::unique_ptr<Session> startSession(py::object device, MapperCallback mapperCallback);

    Configuration configuration;
    ImuNode imu;
    MonoCameraNode monoLeft;   // socket CAM_B
    MonoCameraNode monoRight;  // socket CAM_C
    MonoCameraNode monoPrimary;
    MonoCameraNode monoSecondary;
    ColorCameraNode color;  // socket CAM_A
    ImageManipNode imageManip;
    StereoDepthNode stereo;
    FeatureTrackerNode featureTracker;
    ScriptNode scriptPrimary;
    ScriptNode scriptSecondary;
    XLinkNode xinControl;
    XLinkNode xoutImu;
    XLinkNode xoutLeft;
    XLinkNode xoutRight;
    XLinkNode xoutPrimaryScript;
    XLinkNode xoutSecondaryScript;
    XLinkNode xoutPrimary;
    XLinkNode xoutSecondary;
    XLinkNode xoutFeatures;
    XLinkNode xoutDepth;
    /// IMU to left camera extrinsic matrix; all zeros means "use the board's".
    Matrix4 imuToCameraLeft{};
    /// The VIO configuration text generated at construction.
    std::string lumorixConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;

private:
    /// The inputs the camera outputs are linked to (null: none): the image
    /// outputs or the feature tracker, and the frame-decimation scripts.
    struct CameraTargets {
        py::object left, right, single;
        py::object leftDecimated, rightDecimated;
    };

    // The constructor's steps, one node (or group of links) each, in the
    // order the nodes are created.
    void addImu(py::object &pipeline);
    void addStereo(py::object &pipeline, bool useDepth);
    void addColorCamera(py::object &pipeline, const MonoResolution &mono);
    void addMonoCameras(py::object &pipeline, const MonoResolution &mono);
    CameraTargets addImageOutputs(py::object &pipeline, bool useDepth);
    void addFeatureTracker(py::object &pipeline, CameraTargets &targets);
    void addFrameDecimation(py::object &pipeline, CameraTargets &targets);
    void linkCameras(py::object &pipeline, bool rectify, bool useDepth, const CameraTargets &targets);
    void addExposureControl(py::object &pipeline);
};

}  // namespace daiPlugin
}  // namespace lumorix

#endif
