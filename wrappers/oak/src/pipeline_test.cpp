/*
 * Runs Pipeline against a fake depthai module and checks what it built from two sides: the call
 * log that the fake kept, and the node records and YAML text held by the Pipeline object. Tests
 * that read the log call freshFake() before constructing the Pipeline, because they compare or
 * search the log as the record of that one construction. Further tests run the decimation script
 * on made-up frames, and check the mono and colour resolution lookups with their error texts.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include "wrappers/oak/src/resolution.hpp"
#include "wrappers/oak/src/test_support.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::callLog;
using testing::freshFake;

// The call log with each decimation script text shown as "<decimation script N>".
std::string graphLog() {
    // Arguments stand in the log as Python reprs, so the script text has to go through repr as
    // well before it can be found; the raw text with its line breaks would not match. The quotes
    // are part of the match, so a whole argument is replaced.
    std::string log = callLog();
    // A script for an N above 10 would stay in the log as full text, so a graph case with a larger
    // interval needs a higher bound here.
    for (int n = 1; n <= 10; ++n) {
        const std::string text = py::repr(py::str(frameDecimationScript(n))).cast<std::string>();
        const std::string shown = "<decimation script " + std::to_string(n) + ">";
        // The search resumes behind the inserted placeholder, so replaced text is not scanned
        // again.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + shown.size())) {
            log.replace(at, text.size(), shown);
        }
    }
    return log;
}

// One configuration to build: `edit` changes a default Configuration, and `name` is the key of its
// expected log in the golden file. The lambdas below capture nothing, which is what lets them
// convert to a plain function pointer.
struct GraphCase {
    const char *name;
    void (*edit)(Configuration &);
};

const GraphCase kGraphCases[] = {
    {"defaults", [](Configuration &) {}},
    {"defaults with slam", [](Configuration &c) { c.useSlam = true; }},
    {"stereo without tracker", [](Configuration &c) { c.useFeatureTracker = false; }},
    {"stereo unrectified without tracker",
     [](Configuration &c) {
         c.useFeatureTracker = false;
         c.forceUnrectified = true;
     }},
    {"mono with tracker", [](Configuration &c) { c.useStereo = false; }},
    {"mono colour with tracker",
     [](Configuration &c) {
         c.useStereo = false;
         c.useColor = true;
     }},
    {"stereo colour",
     [](Configuration &c) {
         c.useColor = true;
         c.inputResolution = "800p";
     }},
    {"imu only",
     [](Configuration &c) {
         c.disableCameras = true;
         c.fastImu = true;
         c.accFrequencyHz = 250;
         c.gyroFrequencyHz = 200;
     }},
    {"mono without tracker",
     [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = false;
     }},
    {"mono colour slam, exposure control",
     [](Configuration &c) {
         c.useStereo = false;
         c.useColor = true;
         // useSlam stays unset here: a tag path is enough to turn SLAM on, as the "slam every 0th
         // frame" failure below also shows.
         c.aprilTagPath = "tags.json";
         c.useVioAutoExposure = true;
     }},
    {"mono rectified slam, extended disparity",
     [](Configuration &c) {
         c.useStereo = false;
         c.forceRectified = true;
         c.useSlam = true;
         c.extendedDisparity = true;
         // An interval of 3 gives this case a decimation script of its own, shown in the log as
         // "<decimation script 3>".
         c.keyframeCandidateEveryNthFrame = 3;
     }},
    {"stereo gray depth without tracker, exposure control",
     [](Configuration &c) {
         c.useFeatureTracker = false;
         c.useGrayDepth = true;
         c.useVioAutoExposure = true;
     }},
};

TEST(DaiPipeline, GraphsMatchGoldenDescriptions) {
    const std::map<std::string, std::string> golden = testing::goldenBlocks("graphs.txt");
    // Stops here when no golden block was read, instead of reporting every case as missing.
    ASSERT_FALSE(golden.empty());
    for (const GraphCase &c : kGraphCases) {
        py::module_ dai = freshFake();
        Configuration config;
        c.edit(config);
        Pipeline pipeline(dai.attr("Pipeline")(), config);
        const auto it = golden.find(c.name);
        if (it == golden.end()) {
            // Prints the log under a "== name ==" heading so that a new case's output can be
            // copied, then goes on, so one run reports each missing case.
            ADD_FAILURE() << "no golden graph for " << c.name << ", got:\n== " << c.name << " ==\n" << graphLog();
            continue;
        }
        EXPECT_EQ(graphLog(), it->second) << c.name;
    }
}

// Primary and secondary are second handles on the left and right nodes, hence the identity checks
// with is(). With one camera the primary is the right one; with stereo the primary is the left and
// the secondary the right.
TEST(DaiPipeline, RecordsFollowTheCreatedNodes) {
    py::module_ dai = freshFake();
    Configuration config;
    config.useStereo = false;
    config.useFeatureTracker = false;
    Pipeline mono(dai.attr("Pipeline")(), config);
    EXPECT_FALSE(mono.monoLeft.present);
    ASSERT_TRUE(mono.monoRight.present);
    EXPECT_TRUE(mono.monoPrimary.present);
    EXPECT_TRUE(mono.monoPrimary.node.is(mono.monoRight.node));
    EXPECT_FALSE(mono.monoSecondary.present);
    EXPECT_TRUE(mono.xoutRight.node.is(mono.xoutPrimary.node));
    EXPECT_FALSE(mono.xoutLeft.present);
    EXPECT_FALSE(mono.stereo.present);
    EXPECT_EQ(mono.lumorixConfigurationYAML, "useStereo: False\nparameterSets: [wrapper-base,oak-d,live]\n");

    Pipeline stereo(dai.attr("Pipeline")());
    EXPECT_TRUE(stereo.monoPrimary.node.is(stereo.monoLeft.node));
    EXPECT_TRUE(stereo.monoSecondary.node.is(stereo.monoRight.node));
    EXPECT_TRUE(stereo.stereo.present && stereo.featureTracker.present && stereo.xoutDepth.present);
    EXPECT_FALSE(stereo.color.present || stereo.scriptPrimary.present || stereo.xoutPrimary.present);
    EXPECT_FALSE(stereo.xinControl.present);
    // Construction alone leaves the IMU-to-camera matrix at zero and the hooks empty.
    for (const auto &row : stereo.imuToCameraLeft) {
        for (double v : row) EXPECT_EQ(v, 0.0);
    }
    EXPECT_FALSE(stereo.hooks.imu || stereo.hooks.trackedFeatures);
}

// Passing a mapper callback is enough to turn SLAM on, although the Configuration passed in
// doesn't ask for it. The effect must reach the stored configuration, the YAML and the graph,
// which gains both script nodes.
TEST(DaiPipeline, MapperCallbackSwitchesSlamOn) {
    py::module_ dai = freshFake();
    int calls = 0;
    Pipeline pipeline(dai.attr("Pipeline")(), Configuration(),
                      [&calls](std::shared_ptr<const mapping::MapperOutput>) { ++calls; });
    EXPECT_TRUE(pipeline.configuration.useSlam);
    EXPECT_THAT(pipeline.lumorixConfigurationYAML, HasSubstr("useSlam: True\nkeyframeCandidateInterval: 0\n"));
    EXPECT_TRUE(pipeline.scriptPrimary.present && pipeline.scriptSecondary.present);
    EXPECT_THAT(callLog(), HasSubstr("setStreamName('lumorix_secondaryScript')"));
    ASSERT_TRUE(pipeline.mapperCallback);
    // The lambda ignores its argument, so a null output is enough to show that the stored callback
    // is the one passed in.
    pipeline.mapperCallback(nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(DaiPipeline, DeprecatedImuRateWarns) {
    py::module_ dai = freshFake();
    Configuration config;
    config.imuFrequencyHz = 200;
    ::testing::internal::CaptureStderr();
    // The warning is written during construction, so the capture has to start before this line.
    Pipeline pipeline(dai.attr("Pipeline")(), config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumorix SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
              "gyroFrequencyHz instead\n");
    // The rates asked for are still the two others.
    EXPECT_THAT(callLog(), HasSubstr("enableIMUSensor(IMUSensor.ACCELEROMETER_RAW, 500)"));
    // A rate is the last argument of enableIMUSensor, so ", 200)" would show the deprecated value
    // reaching a sensor.
    EXPECT_THAT(callLog(), Not(HasSubstr(", 200)")));
}

// Configuration errors come before any node; resolution and colour errors come
// after the IMU and stereo nodes, which stay in the caller's pipeline.
TEST(DaiPipeline, FailuresComeInOrder) {
    // `nodesBefore` tells whether the failure comes after the IMU and stereo nodes were created. A
    // null `message` means that just the common error prefix is compared.
    struct Case {
        const char *name;
        void (*edit)(Configuration &);
        const char *message;
        bool nodesBefore;
    };
    const Case cases[] = {
        {"unrectified depth", [](Configuration &c) { c.forceUnrectified = true; },
         "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported", false},
        {"unrectified gray depth",
         [](Configuration &c) {
             c.forceUnrectified = true;
             c.useFeatureTracker = false;
             c.useGrayDepth = true;
             // 720p is an error of its own, as a later case shows. Expecting the combination
             // message here pins that the combination is checked before the resolution.
             c.inputResolution = "720p";
         },
         "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported", false},
        {"slam every 0th frame",
         [](Configuration &c) {
             c.keyframeCandidateEveryNthFrame = 0;
             c.aprilTagPath = "tags.json";
         },
         "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", false},
        {"newline injection", [](Configuration &c) { c.internalParameters["a"] = "1\nmapSavePath: /x"; }, nullptr, false},
        {"720p", [](Configuration &c) { c.inputResolution = "720p"; },
         "invalid or unsupported mono input resolution 720p", true},
        {"colour stereo without tracker",
         [](Configuration &c) {
             c.useColor = true;
             c.useFeatureTracker = false;
         },
         "RGBD is currently not supported without feature tracker", true},
    };
    for (const Case &c : cases) {
        py::module_ dai = freshFake();
        Configuration config;
        c.edit(config);
        try {
            Pipeline pipeline(dai.attr("Pipeline")(), config);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error &e) {
            if (c.message) {
                EXPECT_EQ(e.what(), std::string("Lumorix SDK:  error: ") + c.message) << c.name;
            } else {
                // Reached by the newline case, whose parameter value would add a mapSavePath line
                // if it were written into the YAML as it is.
                EXPECT_THAT(e.what(), ::testing::StartsWith("Lumorix SDK:  error: ")) << c.name;
            }
        }
        const std::string log = callLog();
        if (c.nodesBefore) {
            EXPECT_THAT(log, HasSubstr("pipeline.createIMU()\n")) << c.name;
            EXPECT_THAT(log, HasSubstr("pipeline.createStereoDepth()\n")) << c.name;
            // With the IMU and stereo nodes present and no camera node, the failure is pinned to
            // the point between them.
            EXPECT_THAT(log, Not(HasSubstr("createMonoCamera"))) << c.name;
            EXPECT_THAT(log, Not(HasSubstr("createColorCamera"))) << c.name;
        } else {
            // Even createIMU() must not have been called; creating the fake pipeline object itself
            // leaves no entry.
            EXPECT_EQ(log, "") << c.name;
        }
    }
}

// The missing factory raises a Python AttributeError, which must reach the caller as
// error_already_set and not as one of the SDK's own errors.
TEST(DaiPipeline, PythonErrorsPropagate) {
    py::module_ dai = freshFake();
    // A pipeline object without node factories.
    EXPECT_THROW(Pipeline(py::module_::import("types").attr("SimpleNamespace")()), py::error_already_set);
}

struct ScriptOutput {
    long sequence;
    double time;
    size_t bytes;
};

// Feeds `frames` frames to the script for interval `n`. They are numbered from 100, spaced 0.05 s
// from 5.0 s and carry 16 bytes each, so frame 3 has number 103 and time 5.15. `deviceStampSetter`
// chooses whether the script finds setTimestampDevice.
std::vector<ScriptOutput> runDecimation(int n, bool deviceStampSetter, int frames) {
    py::module_ dai = freshFake();
    py::list input;
    for (int i = 0; i < frames; ++i) {
        input.append(dai.attr("ImgFrame")(py::arg("sequence") = 100 + i, py::arg("time") = 5.0 + 0.05 * i,
                                          py::arg("data") = py::bytes(std::string(16, char(i + 1)))));
    }
    py::list sent = dai.attr("run_script")(frameDecimationScript(n), input, deviceStampSetter);
    std::vector<ScriptOutput> out;
    for (py::handle message : sent) {
        py::tuple t = message.cast<py::tuple>();
        // The time arrives as a Python timedelta, hence total_seconds().
        out.push_back({t[0].cast<long>(), t[1].attr("total_seconds")().cast<double>(), py::len(t[2])});
    }
    return out;
}

// Skipped frames are still sent, with their number and time but no image data. With N = 6, frames
// 0, 6, 12 and 18 keep their 16 bytes and the other sixteen have 0; with N = 1 each frame keeps
// them.
TEST(DaiPipeline, DecimationScriptKeepsEveryNthFrame) {
    for (int n : {1, 6}) {
        for (bool deviceStampSetter : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "N " << n << ", setTimestampDevice " << deviceStampSetter);
            const std::vector<ScriptOutput> out = runDecimation(n, deviceStampSetter, 20);
            // Must be an ASSERT, since the loop below indexes twenty entries.
            ASSERT_EQ(out.size(), 20u);
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(out[i].sequence, 100 + i);
                // A timedelta holds whole microseconds, so the times are compared within 1e-6.
                EXPECT_NEAR(out[i].time, 5.0 + 0.05 * i, 1e-6);
                EXPECT_EQ(out[i].bytes, i % n == 0 ? 16u : 0u) << i;
            }
        }
    }
}

TEST(DaiPipeline, ResolutionLookups) {
    EXPECT_EQ(getMonoResolution("400p").width, 640);
    EXPECT_EQ(getMonoResolution("800p").height, 800);
    EXPECT_EQ(getMonoResolution("800p").sensorResolution, "THE_800_P");
    // Names match exactly: another letter case, a trailing space or an empty name is refused, and
    // the message repeats the name as given.
    for (const char *bad : {"800P", "720p", "", "400p "}) {
        try {
            getMonoResolution(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), std::string("Lumorix SDK:  error: invalid or unsupported mono input resolution ") + bad);
        }
    }
    // The mono height sets the preview size and the name sets the sensor mode. The preview keeps
    // the 16:9 shape: 1280 * 9 / 16 = 720 here, and 640 * 9 / 16 = 360 for height 400, where 640
    // is also the 400p mono width.
    const ColorResolution uhd = getColorResolution(800, "4K");
    EXPECT_EQ(uhd.width, 3840);
    EXPECT_EQ(uhd.height, 2160);
    EXPECT_EQ(uhd.sensorResolution, "THE_4_K");
    EXPECT_EQ(uhd.previewWidth, 1280);
    EXPECT_EQ(uhd.previewHeight, 720);
    const ColorResolution hd = getColorResolution(400, "1080p");
    EXPECT_EQ(hd.previewWidth, 640);
    EXPECT_EQ(hd.previewHeight, 360);
    try {
        getColorResolution(400, "720p");  // what the RAE boards ask for
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Lumorix SDK:  error: invalid or unsupported color input resolution 720p");
    }
    ::testing::internal::CaptureStderr();
    // "1080p" is a valid colour name, so it is the mono height of 720 that fails. This path
    // reports twice, with a warning on stderr that gives the height and an exception that doesn't.
    try {
        getColorResolution(720, "1080p");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Lumorix SDK:  error: cannot find suitable color resolution");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lumorix SDK: WARN: unsuitable mono height 720\n");
}

}  // namespace
}  // namespace daiPlugin
}  // namespace lumorix
