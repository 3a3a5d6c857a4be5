/*
 * Builds the DepthAI node graph for a configuration inside the caller's pipeline and keeps
 * references to its nodes and ports. The constructor settles the derived flags and the
 * configuration text first, then creates the nodes in an order that matters, since later steps ask
 * whether the stereo and color nodes are present. A CameraTargets value carries the routing:
 * addImageOutputs fills it with stream inputs, addFeatureTracker redirects it, addFrameDecimation
 * adds script inputs, and linkCameras connects the cameras to what it holds. A null port stands
 * for a connection that is not wanted.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include <utility>

#include "wrappers/oak/src/depthai_access.hpp"
#include "wrappers/oak/src/generated_configuration.hpp"
#include "wrappers/oak/src/messages.hpp"
#include "wrappers/oak/src/resolution.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

// Goes before the name of each stream made here, so "imu" travels as "lumorix_imu"; the host has
// to ask for the full name.
const char *const kStreamPrefix = "lumorix_";

// A null object at either end makes this a no-op. linkCameras and addExposureControl depend on
// that: they name links without checking first, and those of absent nodes drop out.
void link(const py::object &from, const py::object &to) {
    if (from && to) from.attr("link")(to);
}

XLinkNode createXLinkOut(py::object &pipeline, const std::string &stream) {
    XLinkNode x;
    x.node = pipeline.attr("createXLinkOut")();
    x.present = true;
    x.input = x.node.attr("input");
    x.node.attr("setStreamName")(kStreamPrefix + stream);
    return x;
}

XLinkNode createXLinkIn(py::object &pipeline, const std::string &stream) {
    XLinkNode x;
    x.node = pipeline.attr("createXLinkIn")();
    x.present = true;
    x.out = x.node.attr("out");
    x.node.attr("setStreamName")(kStreamPrefix + stream);
    return x;
}

MonoCameraNode createMonoCamera(py::object &pipeline) {
    MonoCameraNode m;
    m.node = pipeline.attr("createMonoCamera")();
    m.present = true;
    m.out = m.node.attr("out");
    m.inputControl = m.node.attr("inputControl");
    return m;
}

ScriptNode createScript(py::object &pipeline, std::int32_t everyNthFrame) {
    ScriptNode s;
    s.node = pipeline.attr("create")(daiValue("node.Script"));
    s.present = true;
    s.inputs = s.node.attr("inputs");
    s.outputs = s.node.attr("outputs");
    s.node.attr("setScript")(frameDecimationScript(everyNthFrame));
    return s;
}

}  // namespace

// The port found is kept in inputPorts, so repeated calls for one name return the same Python
// object. A new name is looked up in Python, and an error there propagates.
py::object ScriptNode::input(const std::string &name) {
    auto it = inputPorts.find(name);
    if (it == inputPorts.end()) it = inputPorts.emplace(name, inputs[py::str(name)]).first;
    return it->second;
}

py::object ScriptNode::output(const std::string &name) {
    auto it = outputPorts.find(name);
    if (it == outputPorts.end()) it = outputPorts.emplace(name, outputs[py::str(name)]).first;
    return it->second;
}

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &config)
    : Pipeline(std::move(pipeline), config, MapperCallback()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &config, MapperCallback callback)
    : configuration(config), mapperCallback(std::move(callback)) {
    // c is the member copy: switching useSlam on below leaves the caller's Configuration as it
    // was, while the generated text and the later steps see the change.
    Configuration &c = configuration;
    if (mapperCallback || !c.aprilTagPath.empty()) c.useSlam = true;

    // forceUnrectified wins over both other flags. Stereo with the feature tracker and
    // forceUnrectified gives rectify = false and useDepth = true, which is refused. Stereo alone
    // with forceUnrectified gives false for both, so no stereo node is made and the mono images
    // are streamed as they come.
    const bool rectify = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    const bool useDepth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    if (useDepth && !rectify) {
        fail("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported");
    }
    lumorixConfigurationYAML = generateConfigurationYaml(c);

    addImu(pipeline);
    // Leaves an IMU-only graph: the camera, tracker and image stream records stay absent, with
    // null ports.
    if (c.disableCameras) return;

    // Has to precede addMonoCameras, which creates both cameras when it finds a stereo node.
    if (rectify || useDepth) addStereo(pipeline, useDepth);
    const MonoResolution mono = getMonoResolution(c.inputResolution);
    if (c.useColor) addColorCamera(pipeline, mono);
    addMonoCameras(pipeline, mono);

    CameraTargets targets = addImageOutputs(pipeline, useDepth);
    if (c.useFeatureTracker) addFeatureTracker(pipeline, targets);
    // With the tracker on, the primary stream carries metadata only or, with depth, does not
    // exist. The scripts give SLAM a separate path for image frames; without the tracker the
    // ordinary streams already carry them.
    if (c.useSlam && c.useFeatureTracker) addFrameDecimation(pipeline, targets);
    linkCameras(pipeline, rectify, useDepth, targets);
    if (c.useVioAutoExposure) addExposureControl(pipeline);
}

void Pipeline::addImu(py::object &pipeline) {
    const Configuration &c = configuration;
    imu.node = pipeline.attr("createIMU")();
    imu.present = true;
    imu.out = imu.node.attr("out");
    xoutImu = createXLinkOut(pipeline, "imu");
    if (c.imuFrequencyHz != 0) {
        warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead\n");
    }
    imu.node.attr("enableIMUSensor")(daiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
    imu.node.attr("enableIMUSensor")(daiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
    // Zero for fastImu avoids holding reports back to fill a batch: lower delay, at the price of
    // more messages.
    imu.node.attr("setBatchReportThreshold")(c.fastImu ? 0 : 8);
    imu.node.attr("setMaxBatchReports")(c.fastImu ? 0 : 15);
    link(imu.out, xoutImu.input);
}

void Pipeline::addStereo(py::object &pipeline, bool useDepth) {
    const Configuration &c = configuration;
    // Stereo node: depth, or rectification only.
    stereo.node = pipeline.attr("createStereoDepth")();
    stereo.present = true;
    py::object &n = stereo.node;
    stereo.initialConfig = n.attr("initialConfig");
    stereo.left = n.attr("left");
    stereo.right = n.attr("right");
    stereo.syncedLeft = n.attr("syncedLeft");
    stereo.syncedRight = n.attr("syncedRight");
    stereo.depth = n.attr("depth");
    stereo.rectifiedLeft = n.attr("rectifiedLeft");
    stereo.rectifiedRight = n.attr("rectifiedRight");
    if (useDepth) {
        n.attr("setLeftRightCheck")(true);
        // Subpixel is the opposite of the extended disparity set below, so exactly one of the two
        // modes is on when depth is wanted.
        n.attr("setSubpixel")(!c.extendedDisparity);
        // In stereo the left image is the primary one, so this alignment makes a depth pixel and a
        // primary image pixel share their coordinates.
        n.attr("setDepthAlign")(daiValue("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"));
    } else {
        // In this branch the node only rectifies and its depth output stays unlinked, so the
        // matching refinements are switched off.
        stereo.initialConfig.attr("setConfidenceThreshold")(200);
        stereo.initialConfig.attr("setMedianFilter")(daiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
        n.attr("setRectifyEdgeFillColor")(0);
        n.attr("setLeftRightCheck")(false);
        n.attr("setSubpixel")(false);
    }
    n.attr("setExtendedDisparity")(c.extendedDisparity);
    n.attr("setRectification")(true);
}

void Pipeline::addColorCamera(py::object &pipeline, const MonoResolution &mono) {
    const Configuration &c = configuration;
    if (c.useStereo && !c.useFeatureTracker) fail("RGBD is currently not supported without feature tracker");
    const ColorResolution colorResolution = getColorResolution(mono.height, "1080p");
    color.node = pipeline.attr("createColorCamera")();
    color.present = true;
    py::object &n = color.node;
    color.initialControl = n.attr("initialControl");
    color.isp = n.attr("isp");
    color.video = n.attr("video");
    color.preview = n.attr("preview");
    color.inputControl = n.attr("inputControl");
    n.attr("setBoardSocket")(daiValue("CameraBoardSocket.CAM_A"));
    n.attr("setResolution")(daiValue("ColorCameraProperties.SensorResolution." + colorResolution.sensorResolution));
    n.attr("setColorOrder")(daiValue("ColorCameraProperties.ColorOrder.RGB"));
    // The preview is the color image used further on: it feeds the gray conversion for the
    // tracker, the primary script and the single target.
    n.attr("setPreviewSize")(colorResolution.previewWidth, colorResolution.previewHeight);
}

void Pipeline::addMonoCameras(py::object &pipeline, const MonoResolution &mono) {
    const Configuration &c = configuration;
    // Mono cameras: both for stereo; in monocular mode the right one alone,
    // both when forceRectified made a stereo node, none for colour input.
    if (c.useStereo || stereo.present) monoLeft = createMonoCamera(pipeline);
    if (c.useStereo || stereo.present || (!color.present && !c.useStereo)) monoRight = createMonoCamera(pipeline);
    const py::object sensorResolution = daiValue("MonoCameraProperties.SensorResolution." + mono.sensorResolution);
    if (monoLeft.present) {
        monoLeft.node.attr("setBoardSocket")(daiValue("CameraBoardSocket.CAM_B"));
        monoLeft.node.attr("setResolution")(sensorResolution);
    }
    if (monoRight.present) {
        monoRight.node.attr("setBoardSocket")(daiValue("CameraBoardSocket.CAM_C"));
        monoRight.node.attr("setResolution")(sensorResolution);
    }
    // Primary is the left camera in stereo and the right one otherwise. These are copies of the
    // records that refer to the same Python nodes, so they must be taken after the cameras are
    // created; a record may be absent.
    monoPrimary = c.useStereo ? monoLeft : monoRight;
    monoSecondary = c.useStereo ? monoRight : monoLeft;
}

Pipeline::CameraTargets Pipeline::addImageOutputs(py::object &pipeline, bool useDepth) {
    const Configuration &c = configuration;
    // Image outputs and the targets the cameras feed.
    if (!(c.useFeatureTracker && useDepth)) {
        // Tracker and depth together send features and depth instead of images. As useStereo with
        // useFeatureTracker already implies useDepth, a tracker and a primary stream coexist only
        // without useStereo.
        xoutPrimary = createXLinkOut(pipeline, "primary");
        // With useGrayDepth the depth stream takes the place of the second image.
        if (c.useStereo && !c.useGrayDepth) xoutSecondary = createXLinkOut(pipeline, "secondary");
    }
    CameraTargets targets;
    if (!color.present) {
        // Left and right follow the same swap as monoPrimary and monoSecondary. In monocular mode
        // xoutSecondary is absent, so targets.left is null and a left image gets no stream.
        xoutLeft = c.useStereo ? xoutPrimary : xoutSecondary;
        xoutRight = c.useStereo ? xoutSecondary : xoutPrimary;
        targets.left = xoutLeft.input;
        targets.right = xoutRight.input;
    }
    targets.single = xoutPrimary.input;
    return targets;
}

void Pipeline::addFeatureTracker(py::object &pipeline, CameraTargets &targets) {
    const Configuration &c = configuration;
    featureTracker.node = pipeline.attr("createFeatureTracker")();
    featureTracker.present = true;
    featureTracker.inputImage = featureTracker.node.attr("inputImage");
    featureTracker.passthroughInputImage = featureTracker.node.attr("passthroughInputImage");
    featureTracker.outputFeatures = featureTracker.node.attr("outputFeatures");
    featureTracker.node.attr("setHardwareResources")(2, 2);
    xoutFeatures = createXLinkOut(pipeline, "trackedFeatures");
    // The tracker works on grayscale images, so color frames pass through a GRAY8 conversion
    // first.
    if (color.present) {
        imageManip.node = pipeline.attr("createImageManip")();
        imageManip.present = true;
        imageManip.initialConfig = imageManip.node.attr("initialConfig");
        imageManip.inputImage = imageManip.node.attr("inputImage");
        imageManip.out = imageManip.node.attr("out");
        link(color.preview, imageManip.inputImage);
        imageManip.initialConfig.attr("setFrameType")(daiValue("ImgFrame.Type.GRAY8"));
        link(imageManip.out, featureTracker.inputImage);
        // The preview already reaches the tracker through the conversion. Keeping a target here
        // would make linkCameras connect it a second time, past that conversion.
        targets.single = py::object();
    } else {
        if (c.useStereo) {
            targets.left = featureTracker.inputImage;
            targets.right = xoutSecondary.input;
        } else {
            // The right image is the primary one here. xoutSecondary does not exist in this mode,
            // so the left target becomes null and link() skips it.
            targets.right = featureTracker.inputImage;
            targets.left = xoutSecondary.input;
        }
        targets.single = featureTracker.inputImage;
    }
    if (xoutPrimary.present) {
        // The primary stream now takes its frames from the tracker's passthrough, not from the
        // camera, and sends only their metadata.
        link(featureTracker.passthroughInputImage, xoutPrimary.input);
        xoutPrimary.node.attr("setMetadataOnly")(true);
    }
    link(featureTracker.outputFeatures, xoutFeatures.input);
}

void Pipeline::addFrameDecimation(py::object &pipeline, CameraTargets &targets) {
    const Configuration &c = configuration;
    // Frame decimation for SLAM key frames.
    scriptPrimary = createScript(pipeline, c.keyframeCandidateEveryNthFrame);
    xoutPrimaryScript = createXLinkOut(pipeline, "primaryScript");
    link(scriptPrimary.output("out"), xoutPrimaryScript.input);
    // A second script is needed when two mono images are at hand, which includes monocular mode
    // with forceRectified.
    if ((c.useStereo || stereo.present) && !color.present) {
        scriptSecondary = createScript(pipeline, c.keyframeCandidateEveryNthFrame);
        xoutSecondaryScript = createXLinkOut(pipeline, "secondaryScript");
        link(scriptSecondary.output("out"), xoutSecondaryScript.input);
    }
    if (!color.present) {
        // The primary script serves the primary camera: left in stereo, right otherwise. Color
        // sets no decimated targets, because linkCameras connects the preview to the primary
        // script directly.
        ScriptNode &leftScript = c.useStereo ? scriptPrimary : scriptSecondary;
        ScriptNode &rightScript = c.useStereo ? scriptSecondary : scriptPrimary;
        if (leftScript.present) targets.leftDecimated = leftScript.input("in");
        if (rightScript.present) targets.rightDecimated = rightScript.input("in");
    }
}

void Pipeline::linkCameras(py::object &pipeline, bool rectify, bool useDepth, const CameraTargets &targets) {
    const Configuration &c = configuration;
    if (stereo.present) {
        link(monoLeft.out, stereo.left);
        link(monoRight.out, stereo.right);
        if (color.present && scriptPrimary.present) link(color.preview, scriptPrimary.input("in"));
        // Example with useStereo, useFeatureTracker and useSlam, without color: the rectified left
        // image goes to the tracker and the primary script. The rectified right image goes to the
        // secondary script alone, as targets.right is null, and depth gets its own stream.
        const py::object leftOut = rectify ? stereo.rectifiedLeft : stereo.syncedLeft;
        const py::object rightOut = rectify ? stereo.rectifiedRight : stereo.syncedRight;
        link(leftOut, targets.left);
        link(leftOut, targets.leftDecimated);
        link(rightOut, targets.right);
        link(rightOut, targets.rightDecimated);
        if (useDepth) {
            xoutDepth = createXLinkOut(pipeline, "depth");
            link(stereo.depth, xoutDepth.input);
        }
    } else if (c.useStereo) {
        // Stereo without a stereo node, the forceUnrectified case: the camera outputs go straight
        // to the targets.
        link(monoLeft.out, targets.left);
        link(monoLeft.out, targets.leftDecimated);
        link(monoRight.out, targets.right);
        link(monoRight.out, targets.rightDecimated);
    } else {
        // One image source, color before mono. It can feed two consumers at once, the single
        // target and the script.
        const py::object source = color.present ? color.preview : monoPrimary.out;
        link(source, targets.single);
        if (scriptPrimary.present) link(source, scriptPrimary.input("in"));
    }
}

void Pipeline::addExposureControl(py::object &pipeline) {
    const Configuration &c = configuration;
    // Only warns: the control stream is still created and linked.
    if (c.useFeatureTracker && !c.useSlam) {
        warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
    }
    xinControl = createXLinkIn(pipeline, "control");
    // One control stream fans out to the cameras that exist, so a message sent on it reaches both
    // mono cameras in stereo. This needs the camera records filled in, hence its place at the end
    // of the constructor.
    link(xinControl.out, monoRight.inputControl);
    link(xinControl.out, monoLeft.inputControl);
    link(xinControl.out, color.inputControl);
}

}  // namespace daiPlugin
}  // namespace lumorix
