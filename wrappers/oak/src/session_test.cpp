#include "wrappers/oak/src/session.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pybind11/eval.h>

#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/test_support.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::callLog;
using testing::freshFake;

// A stand-in OAK-D whose queues play a few instants: every stream the
// pipeline opens gets one message per instant (sequence k, device time
// t0 + k / 30 s), the IMU two packets per instant. With `restart_at` the
// sequence numbers start again from 0 at that instant; with `closed`
// (stream, k) that queue closes after k messages.
const char *const kScenarioScript = R"(
import depthai as dai

def scenario(streams, instants=3, t0=10.0, exposure_us=8000, size=(640, 400), depth_size=(640, 400),
             script_width=0, features=5, restart_at=None, closed=None):
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    def extrinsics(t):
        return [r + [x] for r, x in zip(identity, t)] + [[0.0, 0.0, 0.0, 1.0]]
    handler = dai.CalibrationHandler(
        board_name='OAK-D-S2-POE',
        extrinsics={('CAM_B', 'CAM_C'): extrinsics([-7.5, 0.0, 0.0]),
                    ('CAM_A', 'CAM_B'): extrinsics([3.75, 0.0, 0.0]),
                    ('CAM_A', 'CAM_C'): extrinsics([-3.75, 0.0, 0.0])},
        intrinsics={'CAM_A': ([[1500.0, 0.0, 960.0], [0.0, 1500.0, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    'CAM_B': ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800),
                    'CAM_C': ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800)},
        distortion={'CAM_A': [0.0] * 14, 'CAM_B': [0.0] * 14, 'CAM_C': [0.0] * 14})
    outputs = {'lumorix_imu': []}
    for i in range(instants):
        t = t0 + i / 30.0
        k = i if restart_at is None or i < restart_at else i - restart_at
        outputs['lumorix_imu'].append(dai.IMUData([
            dai.IMUPacket(dai.IMUReport(t + 0.002 * p, 0.25 + i, 9.75, -0.5),
                          dai.IMUReport(t + 0.002 * p + 0.001, 0.125, -0.25 * i, 0.5)) for p in range(2)]))
        for name in streams:
            stream = 'lumorix_' + name
            if name == 'trackedFeatures':
                message = dai.TrackedFeatures(k, t, [dai.TrackedFeature(10 * k + i, 100.5 + i, 50.25 + 2 * i)
                                                    for i in range(features)])
            elif name == 'depth':
                w, h = depth_size
                message = dai.ImgFrame(w * h * 2, k, t, width=w, height=h, exposure_us=exposure_us, iso=400)
            elif name.endswith('Script'):
                w = script_width
                message = dai.ImgFrame(w * size[1], k, t, width=w, height=size[1] if w else 0,
                                       exposure_us=exposure_us, iso=400)
            else:
                w, h = size
                message = dai.ImgFrame(w * h, k, t, width=w, height=h, exposure_us=exposure_us, iso=300)
            outputs.setdefault(stream, []).append(message)
    if closed is not None:
        outputs['lumorix_' + closed[0]].insert(closed[1], dai.CLOSE)
    return dai.Device(outputs=outputs, calibration=handler)

def drained(device):
    return all(not q._ready for q in device.output_queues.values())
)";

// Declare it ahead of the session in a test: locals are destroyed in reverse order, so the session
// stops writing before the destructor here deletes the recording folder.
struct Fixture {
    // The globals of the Python scripts. Functions defined by py::exec look their names up here
    // when called, which is how scenario finds `dai` and the hooks of a test find `calls`.
    py::dict scope;
    std::string folder;

    Fixture() {
        freshFake();
        py::exec(kScenarioScript, scope);
        // The name is made of the process id and the test name, so test processes running side by
        // side stay apart. Two fixtures in one test get the same folder, and constructing the
        // second one empties it; read a recording before making the next fixture.
        folder = (std::filesystem::temp_directory_path() /
                  ("lumorix_dai_session_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                     .string();
        // Clears leftovers of an earlier run that had the same process id, or of the previous case
        // in a loop; a path that does not exist is no error.
        std::filesystem::remove_all(folder);
    }
    ~Fixture() { std::filesystem::remove_all(folder); }

    // Stream names come without the "lumorix_" prefix, which the script adds. The IMU stream is
    // not listed, as scenario makes it by itself; kwargs override scenario's defaults by name.
    py::object device(std::vector<std::string> streams, py::kwargs kwargs = py::kwargs()) {
        py::list names;
        for (const auto &s : streams) names.append(s);
        return scope["scenario"](names, **kwargs);
    }

    // Waits (the lock released) until the worker has taken every message.
    bool waitDrained(const py::object &device) {
        // Gives up after 5000 rounds of 2 ms, so at least 10 s, and returns false instead of
        // hanging when the worker has stopped with messages left over.
        for (int i = 0; i < 5000; ++i) {
            if (scope["drained"](device).cast<bool>()) return true;
            // The worker needs the interpreter lock to poll, so sleeping with it held would stall
            // the very progress awaited. The lock is taken back at the end of each round, before
            // `drained` runs Python code again.
            py::gil_scoped_release unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

// Call it after the session is closed, when the file is finished. A missing file gives an empty
// vector, which the callers' counts then catch; a line that is not valid JSON makes json::parse
// throw and fails the test.
std::vector<json> readRecording(const std::string &folder) {
    std::vector<json> lines;
    std::ifstream in(folder + "/data.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

// The base that the cases' edit functions start from. Tests that are not about recording use it as
// well, so their files also land in the fixture's folder.
Configuration recordingConfiguration(const std::string &folder) {
    Configuration config;
    config.recordingFolder = folder;
    config.recordingOnly = true;
    return config;
}

// Plays the scenario through a recording-only session and returns the lines.
std::vector<json> record(Fixture &f, const Configuration &config, const std::vector<std::string> &streams,
                         py::kwargs kwargs = py::kwargs()) {
    // The configuration must name f.folder as its recording folder, because the lines are read
    // back from there.
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    py::object device = f.device(streams, kwargs);
    std::unique_ptr<Session> session = pipeline.startSession(device);
    // EXPECT and not ASSERT, since googletest's fatal assertions work only in functions returning
    // void. A timeout is therefore noted and the function carries on.
    EXPECT_TRUE(f.waitDrained(device));
    // Doubles as an error check: if the worker has already stopped on an error, hasOutput throws
    // it here and the test fails with its text.
    EXPECT_FALSE(session->hasOutput());
    // Has to come before the file is read, as it stops the worker that feeds the recording.
    session->close();
    return readRecording(f.folder);
}

// One way of feeding frames: how to change the base configuration, which streams the device plays
// for it, and what each recorded frame line should hold.
struct ModeCase {
    const char *name;
    // A plain function pointer, so the lambdas in the tables cannot capture anything.
    void (*edit)(Configuration &);
    std::vector<std::string> streams;
    int features;  // per frame line, -1: none recorded
    int width = 640;
};

// Every mode records one frame line per instant at the middle of the exposure
// (10 s - 4 ms first), in order, with the features fed; IMU times unchanged.
TEST(DaiSession, EachFeedingModeRecordsWhatTheDeviceSent) {
    // The stream list of a row has to fit its edited configuration: a stream left out here has no
    // messages, so frames that need it would not be completed.
    const ModeCase cases[] = {
        {"features and depth", [](Configuration &) {}, {"trackedFeatures", "depth"}, 5},
        {"mono features", [](Configuration &c) { c.useStereo = false; }, {"primary", "trackedFeatures"}, 5},
        {"colour features and depth",
         [](Configuration &c) {
             c.useColor = true;
             c.inputResolution = "800p";
         },
         {"trackedFeatures", "depth"},
         5,
         1280},
        {"stereo images", [](Configuration &c) { c.useFeatureTracker = false; }, {"primary", "secondary"}, -1},
        {"grey and depth",
         [](Configuration &c) {
             c.useFeatureTracker = false;
             c.useGrayDepth = true;
         },
         {"primary", "depth"},
         -1},
        {"mono images",
         [](Configuration &c) {
             c.useStereo = false;
             c.useFeatureTracker = false;
         },
         {"primary"},
         -1},
    };
    for (const ModeCase &mode : cases) {
        SCOPED_TRACE(mode.name);
        // A new fixture for each mode, so that the lines counted below come from this mode alone.
        Fixture f;
        Configuration config = recordingConfiguration(f.folder);
        mode.edit(config);
        py::kwargs sizes;
        if (config.inputResolution == "800p") sizes["depth_size"] = py::make_tuple(1280, 800);
        const std::vector<json> lines = record(f, config, mode.streams, sizes);
        std::vector<double> frameTimes, accTimes, gyroTimes;
        for (const json &line : lines) {
            if (line.contains("frames")) {
                frameTimes.push_back(line["time"].get<double>());
                const json &camera = line["frames"][0];
                // A missing width reads as 0 and fails the comparison instead of throwing.
                EXPECT_EQ(camera.value("width", 0), mode.width);
                if (mode.features >= 0) {
                    EXPECT_EQ(camera["features"].size(), std::size_t(mode.features));
                }
            } else if (line.contains("sensor")) {
                const std::string type = line["sensor"]["type"];
                (type == "accelerometer" ? accTimes : gyroTimes).push_back(line["time"].get<double>());
                // Only the first sample is compared. It belongs to instant 0, so its x value is
                // 0.25 + 0; all three numbers are exact in binary, which allows plain equality.
                if (type == "accelerometer" && accTimes.size() == 1) {
                    EXPECT_EQ(line["sensor"]["values"], json({0.25, 9.75, -0.5}));
                }
            }
        }
        // These counts are fatal because the checks below index into the vectors. Three instants
        // give 3 frames, and two IMU packets in each give 6 samples per sensor.
        ASSERT_EQ(frameTimes.size(), 3u);
        // The exposure is 8000 us and half of it is taken off the device time: 10 - 0.004 = 9.996.
        EXPECT_NEAR(frameTimes[0], 9.996, 1e-12);
        // The device time is rounded to whole microseconds before the half exposure is taken off:
        // 10.0666... becomes 10.066667, less 0.004 is 10.062667.
        EXPECT_NEAR(frameTimes[2], std::round((10.0 + 2 / 30.0) * 1e6) / 1e6 - 0.004, 1e-12);
        ASSERT_EQ(accTimes.size(), 6u);
        ASSERT_EQ(gyroTimes.size(), 6u);
        for (int k = 0; k < 3; ++k)
            for (int p = 0; p < 2; ++p) {
                // The stand-in's time stamps are whole microseconds, as depthai's.
                const double t = 10.0 + k / 30.0 + 0.002 * p;
                // Exact equality, because IMU times must pass through without any shift. For k = 1
                // and p = 1 this is index 3, with 10.035333 for the accelerometer and 10.036333
                // for the gyroscope, whose report is 1 ms later.
                EXPECT_EQ(accTimes[std::size_t(2 * k + p)], std::round(t * 1e6) / 1e6);
                EXPECT_EQ(gyroTimes[std::size_t(2 * k + p)], std::round((t + 0.001) * 1e6) / 1e6);
            }
    }
}

// The device's sequence numbers start again mid-run (a camera restart): every
// frame still reaches the recording, in order, and one warning says so.
TEST(DaiSession, SequenceRestartLosesNoFrame) {
    // The rows differ in how many streams must be matched up for one frame, from two up to four
    // with key frames. All of their sequence numbers restart at the same instant.
    const ModeCase cases[] = {
        {"features and depth", [](Configuration &) {}, {"trackedFeatures", "depth"}, 5},
        {"stereo images", [](Configuration &c) { c.useFeatureTracker = false; }, {"primary", "secondary"}, -1},
        {"mono features", [](Configuration &c) { c.useStereo = false; }, {"primary", "trackedFeatures"}, 5},
        {"features, depth and key frames",
         [](Configuration &c) { c.useSlam = true; },
         {"trackedFeatures", "depth", "primaryScript", "secondaryScript"},
         5},
    };
    for (const ModeCase &mode : cases) {
        SCOPED_TRACE(mode.name);
        Fixture f;
        Configuration config = recordingConfiguration(f.folder);
        mode.edit(config);
        ::testing::internal::CaptureStderr();
        // Instants 0 to 29 carry sequence numbers 0 to 29, and instants 30 to 59 carry 0 to 29
        // again, while device times keep rising. Frames matched or sorted by number alone would be
        // lost or swapped in the second half.
        const std::vector<json> lines =
            record(f, config, mode.streams, py::eval("dict(instants=60, restart_at=30)").cast<py::kwargs>());
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::vector<double> frameTimes;
        for (const json &line : lines)
            if (line.contains("frames")) frameTimes.push_back(line["time"].get<double>());
        ASSERT_EQ(frameTimes.size(), 60u);
        // The tolerance of 1e-6 covers the rounding of device times to whole microseconds, which
        // can move a value by half of one.
        for (int i = 0; i < 60; ++i) EXPECT_NEAR(frameTimes[std::size_t(i)], 10.0 + i / 30.0 - 0.004, 1e-6);
        // (The recording's video encoder writes to standard error too.)
        const std::string warning = "Lumorix SDK: WARN: Frame sequence numbers went back from 29 to 0 ";
        const std::size_t at = err.find(warning);
        EXPECT_NE(at, std::string::npos) << err;
        // The search goes on behind the first warning and uses a shorter text, so a repeat with
        // other numbers, or one for each stream, would be found too.
        EXPECT_EQ(err.find("Frame sequence numbers", at + warning.size()), std::string::npos) << err;
    }
}

TEST(DaiSession, DisableCamerasFeedsImuOnly) {
    Fixture f;
    Configuration config = recordingConfiguration(f.folder);
    // Undoes the recording-only setting of the base configuration, so this test runs the IMU path
    // with that mode off.
    config.recordingOnly = false;
    config.disableCameras = true;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    // A depth stream exists on the device, but no camera queue is opened.
    py::object device = f.device({"depth"});
    std::unique_ptr<Session> session = pipeline.startSession(device);
    ASSERT_TRUE(f.waitDrained(device));
    session->close();
    int imu = 0;
    // The lines are read back after close(), and each one is checked, so a single frame line is
    // enough to fail the test.
    for (const json &line : readRecording(f.folder)) {
        EXPECT_FALSE(line.contains("frames"));
        imu += line.contains("sensor");
    }
    // 3 instants x 2 packets x 2 sensors (accelerometer and gyroscope) = 12 lines.
    EXPECT_EQ(imu, 12);
    // The call log shows which queues were asked for, so this proves that the depth queue was not
    // even opened, beyond its frames not being recorded.
    EXPECT_THAT(callLog(), ::testing::Not(HasSubstr("lumorix_depth")));
}

// A configuration and a device that together make the worker fail.
struct FailureCase {
    const char *name;
    void (*edit)(Configuration &);
    std::vector<std::string> streams;
    // Text of a Python dict(...) expression with arguments for scenario. It is evaluated inside
    // the loop, once the interpreter objects of the case exist.
    const char *kwargs;
    // The complete error text in WorkerErrorsReachTheNextCall, but just the stream name without
    // its prefix in ClosedQueueEndsTheSessionNamingIt.
    const char *message;
};

// Errors inside the worker end the worker, not the process: every later call
// throws them, a waiter wakes with them.
TEST(DaiSession, WorkerErrorsReachTheNextCall) {
    const FailureCase cases[] = {
        {"depth size", [](Configuration &) {}, {"trackedFeatures", "depth"}, "dict(depth_size=(320, 200))",
         "Lumorix SDK:  error: unexpected dimensions in depth image"},
        {"primary size",
         [](Configuration &c) { c.useFeatureTracker = false; },
         {"primary", "secondary"},
         "dict(size=(640, 480))",
         "Lumorix SDK:  error: unexpected dimensions in primary stereo image"},
        {"mono key frame",
         [](Configuration &c) {
             c.useStereo = false;
             c.useSlam = true;
         },
         {"primary", "trackedFeatures", "primaryScript"},
         "dict(script_width=640)",
         "Lumorix SDK:  error: Mono SLAM not supported here"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Configuration config = recordingConfiguration(f.folder);
        c.edit(config);
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
        py::object device = f.device(c.streams, py::eval(c.kwargs).cast<py::kwargs>());
        std::unique_ptr<Session> session = pipeline.startSession(device);
        try {
            // Needs no waitDrained first: the call blocks until the worker fails, and throws as
            // well if that has already happened.
            session->waitForOutput();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The error is kept after its first delivery, so output calls and input calls alike go on
        // throwing it.
        EXPECT_THROW(session->hasOutput(), std::runtime_error);
        EXPECT_THROW(session->addTrigger(1.0, 0), std::runtime_error);
        // Closing after a worker error must itself not throw; an exception here would fail the
        // test.
        session->close();
    }
}

// A device queue that gives None (a closed queue), of each kind, ends the
// session with an error naming it, raised by the next call.
TEST(DaiSession, ClosedQueueEndsTheSessionNamingIt) {
    // The number in `closed` is the position at which the closing mark is put into the queue.
    // ('imu', 2) lets two IMU messages through first, and ('depth', 0) closes the depth queue
    // before its first message.
    const FailureCase cases[] = {
        {"IMU", [](Configuration &) {}, {"trackedFeatures", "depth"}, "dict(closed=('imu', 2))", "imu"},
        {"features", [](Configuration &) {}, {"trackedFeatures", "depth"}, "dict(closed=('trackedFeatures', 1))",
         "trackedFeatures"},
        {"depth frames", [](Configuration &) {}, {"trackedFeatures", "depth"}, "dict(closed=('depth', 0))", "depth"},
        {"stereo frames",
         [](Configuration &c) { c.useFeatureTracker = false; },
         {"primary", "secondary"},
         "dict(closed=('secondary', 2))",
         "secondary"},
        {"script frames",
         [](Configuration &c) { c.useSlam = true; },
         {"trackedFeatures", "depth", "primaryScript", "secondaryScript"},
         "dict(closed=('primaryScript', 1))",
         "primaryScript"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Configuration config = recordingConfiguration(f.folder);
        c.edit(config);
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
        py::object device = f.device(c.streams, py::eval(c.kwargs).cast<py::kwargs>());
        std::unique_ptr<Session> session = pipeline.startSession(device);
        // For the first row this reads: the device queue "lumorix_imu" returned None in place of a
        // message.
        const std::string expected =
            std::string("the device queue \"lumorix_") + c.message + "\" returned None in place of a message";
        try {
            session->waitForOutput();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Lumorix SDK:  error: "));
            EXPECT_THAT(e.what(), HasSubstr(expected));
        }
        // Asked a second time through another method, to show that the stored error still names
        // the queue.
        try {
            session->hasOutput();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_THAT(e.what(), HasSubstr(expected));
        }
        session->close();
    }
}

// One live session per device object: a second one would split the device's
// messages with the first. The device is free again once the first is closed,
// destroyed, or its worker stopped on an error.
TEST(DaiSession, OneLiveSessionPerDevice) {
    Fixture f;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), recordingConfiguration(f.folder));
    // With no messages to play, the worker just idles, so a session lives until the test ends it.
    py::object device = f.device({"trackedFeatures", "depth"}, py::eval("dict(instants=0)").cast<py::kwargs>());
    // Returns the error text, or "started" when no error came. A session started by mistake is a
    // discarded temporary and is destroyed at once, so it cannot block the starts that follow.
    auto refused = [&] {
        try {
            pipeline.startSession(device);
            return std::string("started");
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
    };
    std::unique_ptr<Session> first = pipeline.startSession(device);
    // A copy, because output_queues is the device's own dict: comparing that with itself later
    // would hold even if the refused start had added a queue.
    const py::object opened = device.attr("output_queues").attr("copy")();
    EXPECT_EQ(refused(),
              "Lumorix SDK:  error: this device already has a running session, which reads its queues; close that "
              "session before starting another one on the device");
    // The refused start opened no queue of the device.
    EXPECT_TRUE(py::object(device.attr("output_queues")).equal(opened));
    // Another device is another matter.
    Fixture g;
    // Runs while `first` is still open, which shows that the limit is per device and not per
    // process or per pipeline.
    std::unique_ptr<Session> other =
        pipeline.startSession(g.device({"trackedFeatures", "depth"}, py::eval("dict(instants=0)").cast<py::kwargs>()));

    // First way to free the device: close(), with the session object still alive.
    first->close();
    std::unique_ptr<Session> second = pipeline.startSession(device);
    EXPECT_THAT(refused(), HasSubstr("already has a running session"));
    // Second way: destroying the session without calling close().
    second.reset();
    std::unique_ptr<Session> third = pipeline.startSession(device);
    // Fetched after `third` has started, so that it is the queue this session reads.
    const py::object thirdImu = device.attr("output_queues")["lumorix_imu"];
    EXPECT_THAT(refused(), HasSubstr("already has a running session"));
    thirdImu.attr("close")();
    // Third way: the closed queue yields None and stops the worker. Waiting for the error also
    // makes sure that the worker has failed before the next start is tried.
    EXPECT_THROW(third->waitForOutput(), std::runtime_error);
    // Must succeed although `third` is neither closed nor destroyed, since a worker stopped by an
    // error no longer holds the device.
    std::unique_ptr<Session> fourth = pipeline.startSession(device);
    fourth->close();
    // Closing the failed session late, after another one has used the same device, must still
    // work.
    third->close();
    other->close();
}

TEST(DaiSession, HooksRunInOrderAndTheirErrorsStopTheWorker) {
    Fixture f;
    // Run with the fixture's scope as globals, so that `calls` is one list shared by the hooks and
    // readable from C++ afterwards.
    py::exec(R"(
calls = []
def hook(name):
    return lambda message: calls.append((name, message.getSequenceNum() if hasattr(message, 'getSequenceNum') else -1))
def failing(message):
    raise ValueError("hook failed")
)",
             f.scope);
    Configuration config = recordingConfiguration(f.folder);
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    pipeline.hooks.imu = f.scope["hook"]("imu");
    pipeline.hooks.depth = f.scope["hook"]("depth");
    pipeline.hooks.trackedFeatures = f.scope["hook"]("features");
    pipeline.hooks.monoPrimary = py::none();  // None counts as no hook
    py::object device = f.device({"trackedFeatures", "depth"}, py::eval("dict(instants=2)").cast<py::kwargs>());
    std::unique_ptr<Session> session = pipeline.startSession(device);
    // Changing the pipeline's hooks afterwards does not reach the session.
    pipeline.hooks.depth = f.scope["failing"];
    ASSERT_TRUE(f.waitDrained(device));
    session->close();
    py::list calls = f.scope["calls"];
    std::vector<std::string> frameCalls;
    int imuCalls = 0;
    for (py::handle call : calls) {
        const std::string name = call.cast<py::tuple>()[0].cast<std::string>();
        // IMU messages come from a queue of their own, so their place among the frame calls is not
        // fixed; they are counted and kept out of the order check.
        if (name == "imu")
            ++imuCalls;
        else
            frameCalls.push_back(name + std::to_string(call.cast<py::tuple>()[1].cast<int>()));
    }
    // One call per IMU message, not per packet: two instants give 2 calls, although each message
    // holds two packets.
    EXPECT_EQ(imuCalls, 2);
    EXPECT_EQ(frameCalls, (std::vector<std::string>{"depth0", "features0", "depth1", "features1"}));

    // A second session copies the changed slot: its error surfaces, the process lives.
    Fixture g;
    Configuration second = recordingConfiguration(g.folder);
    pipeline.configuration = second;
    py::object device2 = g.device({"trackedFeatures", "depth"});
    std::unique_ptr<Session> failingSession = pipeline.startSession(device2);
    try {
        failingSession->waitForOutput();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        // A Python exception arrives as the usual prefix followed by its type and text. The
        // substring match leaves room for anything after that.
        EXPECT_THAT(e.what(), HasSubstr("Lumorix SDK:  error: ValueError: hook failed"));
    }
}

// One kind of frame set and the hook calls expected for it at a single instant, which the test
// repeats for each instant played.
struct HookOrderCase {
    const char *name;
    void (*edit)(Configuration &);
    std::vector<std::string> streams;
    const char *kwargs;
    // The frame hooks of one instant, each with the width of its message
    // (-1: a features message).
    std::vector<std::pair<std::string, int>> calls;
};

// Each kind of frame set calls its hooks in one order: depth first, then the
// script frames (empty or full), then the mode's own images or features. A
// metadata-only primary frame (monocular features) reaches no hook.
TEST(DaiSession, HookOrderPerKindOfFrameSet) {
    // A width of 0 in a row is an empty script frame: its hook is still called, with the empty
    // message.
    const HookOrderCase cases[] = {
        {"stereo images", [](Configuration &c) { c.useFeatureTracker = false; }, {"primary", "secondary"}, "dict()",
         {{"monoPrimary", 640}, {"monoSecondary", 640}}},
        {"grey and depth",
         [](Configuration &c) {
             c.useFeatureTracker = false;
             c.useGrayDepth = true;
         },
         {"primary", "depth"},
         "dict()",
         {{"depth", 640}, {"monoPrimary", 640}}},
        {"features and depth", [](Configuration &) {}, {"trackedFeatures", "depth"}, "dict()",
         {{"depth", 640}, {"trackedFeatures", -1}}},
        {"mono features", [](Configuration &c) { c.useStereo = false; }, {"primary", "trackedFeatures"}, "dict()",
         {{"trackedFeatures", -1}}},
        {"mono images",
         [](Configuration &c) {
             c.useStereo = false;
             c.useFeatureTracker = false;
         },
         {"primary"},
         "dict()",
         {{"monoPrimary", 640}}},
        {"colour features, empty script frames",
         [](Configuration &c) {
             // Colour mode passes the primaryScript frame to the `color` hook, not to monoPrimary,
             // and plays no secondaryScript. The script width stays at its default, hence the
             // expected 0.
             c.useColor = true;
             c.useSlam = true;
             c.inputResolution = "800p";
         },
         {"trackedFeatures", "depth", "primaryScript"},
         "dict(depth_size=(1280, 800))",
         {{"depth", 1280}, {"color", 0}, {"trackedFeatures", -1}}},
        {"script frames empty",
         [](Configuration &c) { c.useSlam = true; },
         {"trackedFeatures", "depth", "primaryScript", "secondaryScript"},
         "dict(script_width=0)",
         {{"depth", 640}, {"monoPrimary", 0}, {"monoSecondary", 0}, {"trackedFeatures", -1}}},
        {"script frames full",
         [](Configuration &c) { c.useSlam = true; },
         {"trackedFeatures", "depth", "primaryScript", "secondaryScript"},
         "dict(script_width=640)",
         {{"depth", 640}, {"monoPrimary", 640}, {"monoSecondary", 640}, {"trackedFeatures", -1}}},
    };
    for (const HookOrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Each call is logged with its sequence number and width, so an order mix-up between
        // instants shows up as well as one between hooks.
        py::exec(R"(
calls = []
def hook(name):
    def call(message):
        width = message.getWidth() if hasattr(message, 'getWidth') else -1
        sequence = message.getSequenceNum() if hasattr(message, 'getSequenceNum') else -1
        calls.append((name, sequence, width))
    return call
)",
                 f.scope);
        Configuration config = recordingConfiguration(f.folder);
        c.edit(config);
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
        // Pairs a name with a pointer to the member of Hooks, so one loop can fill every slot
        // listed. In the body, `.*` binds looser than `.`, so the expression means
        // (pipeline.hooks).*(slot.second).
        for (auto slot : {std::make_pair("imu", &Hooks::imu), std::make_pair("monoPrimary", &Hooks::monoPrimary),
                          std::make_pair("monoSecondary", &Hooks::monoSecondary),
                          std::make_pair("depth", &Hooks::depth), std::make_pair("color", &Hooks::color),
                          std::make_pair("trackedFeatures", &Hooks::trackedFeatures)})
            pipeline.hooks.*slot.second = f.scope["hook"](slot.first);
        py::kwargs kwargs = py::eval(c.kwargs).cast<py::kwargs>();
        // Set after the row's own arguments, so it applies to all rows; two instants are enough to
        // see the order repeat.
        kwargs["instants"] = 2;
        py::object device = f.device(c.streams, kwargs);
        std::unique_ptr<Session> session = pipeline.startSession(device);
        ASSERT_TRUE(f.waitDrained(device));
        EXPECT_FALSE(session->hasOutput());  // the worker met no error
        session->close();
        std::vector<std::string> expected, got;
        // Spells out the row for both instants. "features and depth" becomes "depth 0 640",
        // "trackedFeatures 0 -1", "depth 1 640", "trackedFeatures 1 -1".
        for (int k = 0; k < 2; ++k)
            for (const auto &call : c.calls)
                expected.push_back(call.first + " " + std::to_string(k) + " " + std::to_string(call.second));
        int imu = 0;
        for (py::handle call : py::list(f.scope["calls"])) {
            const py::tuple t = call.cast<py::tuple>();
            const std::string name = t[0].cast<std::string>();
            if (name == "imu") {
                ++imu;
                continue;
            }
            got.push_back(name + " " + std::to_string(t[1].cast<int>()) + " " + std::to_string(t[2].cast<int>()));
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(imu, 2);
    }
}

TEST(DaiSession, CloseWakesEveryWaiterAndRefusesInputs) {
    Fixture f;
    Configuration config = recordingConfiguration(f.folder);
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    py::object device = f.device({"trackedFeatures", "depth"}, py::eval("dict(instants=0)").cast<py::kwargs>());
    std::unique_ptr<Session> session = pipeline.startSession(device);
    EXPECT_FALSE(session->hasOutput());
    EXPECT_EQ(session->getOutput(), nullptr);
    // work() throws even on a healthy open session, so this error does not come from the worker.
    EXPECT_THROW(session->work(), std::runtime_error);
    // Accepted without an error while the session is open; the same call is expected to throw
    // after close() below.
    session->addTrigger(1.0, 0);

    // Sized before the threads start and never resized, so each thread can keep a reference to its
    // own string and write to it without a mutex.
    std::vector<std::string> errors(3);
    {
        // With the lock held here the worker could not poll during the sleep, and close() would
        // not be tried from a thread that lacks the lock. The scope ends after the joins, before
        // Python objects are used again.
        py::gil_scoped_release unlocked;
        std::vector<std::thread> waiters;
        for (auto &error : errors)
            waiters.emplace_back([&session, &error] {
                // An exception that left the thread function would end the whole process, so it is
                // caught and its text kept for the main thread.
                try {
                    session->waitForOutput();
                } catch (const std::runtime_error &e) {
                    error = e.what();
                }
            });
        // Gives the waiters time to block. A thread that gets there later sees a closed session
        // and receives the same error, so the result does not hang on this delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        session->close();  // without the interpreter lock
        // Joined before the strings are read, which makes the threads' writes visible to this one.
        for (auto &w : waiters) w.join();
    }
    // A waiter that returned without an exception would leave its string empty and fail here.
    for (const auto &error : errors) EXPECT_EQ(error, "Lumorix SDK:  error: terminated during waitForOutput (not safe)");
    EXPECT_THROW(session->waitForOutput(), std::runtime_error);
    // After close() the polling calls report "nothing there" without throwing, unlike
    // waitForOutput and the input calls.
    EXPECT_FALSE(session->hasOutput());
    EXPECT_EQ(session->getOutput(), nullptr);
    try {
        session->addGnss(1.0, WgsCoordinates{}, Matrix3d{});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Lumorix SDK:  error: session is closed");
    }
    EXPECT_THROW(session->addTrigger(1.0, 0), std::runtime_error);
    EXPECT_THROW(session->addAbsolutePose(Pose{}, Matrix3d{}, 0.0), std::runtime_error);
    // A second close() does nothing, and the destructor that follows must cope with a session
    // already closed.
    session->close();
    session.reset();
}

TEST(DaiSession, AutoExposureStartsAtAFixedCommand) {
    Fixture f;
    Configuration config = recordingConfiguration(f.folder);
    // The device gets no frames in this test, so the command checked below cannot depend on any
    // image.
    config.useVioAutoExposure = true;
    config.useFeatureTracker = false;
    config.useGrayDepth = true;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    py::object device = f.device({"primary", "depth"}, py::eval("dict(instants=0)").cast<py::kwargs>());
    std::unique_ptr<Session> session = pipeline.startSession(device);
    // Read straight after startSession with no waiting, so the first command has to be in the
    // control queue by the time the start returns.
    py::list sent = device.attr("input_queues")["lumorix_control"].attr("sent");
    // Fatal, because the next lines index the list. More commands may follow; only the first is
    // pinned down.
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].cast<py::tuple>()[0].cast<int>(), 1000);
    EXPECT_EQ(sent[0].cast<py::tuple>()[1].cast<int>(), 800);
    session->close();
}

TEST(DaiSession, FailedStartLeavesNothingRunning) {
    // Counts the entries of /proc/self/task, which on Linux holds one directory per thread of this
    // process. A default-constructed directory_iterator is the end of the range.
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    Fixture f;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), recordingConfiguration(f.folder));
    // Taken after the pipeline is built, so that threads its construction may bring along are not
    // blamed on the failed starts.
    const auto before = threads();
    // An int is no device, and the failure surfaces as a Python exception, whereas the slow link
    // below is the session's own std::runtime_error.
    EXPECT_THROW(pipeline.startSession(py::int_(3)), py::error_already_set);
    py::object slow = f.device({});
    // Under the default configuration this link speed is refused; SlowLinkWarnsTwice switches the
    // refusal off.
    slow.attr("usb_speed") = py::module_::import("depthai").attr("UsbSpeed").attr("HIGH");
    EXPECT_THROW(pipeline.startSession(slow), std::runtime_error);
    // Exact equality: a worker started before the failure must be joined already, not merely told
    // to stop.
    EXPECT_EQ(threads(), before);
}

TEST(DaiSession, SlowLinkWarnsTwice) {
    Fixture f;
    Configuration config = recordingConfiguration(f.folder);
    // Turns the refusal into warnings, so that startSession goes through on the slow link.
    config.ensureSufficientUsbSpeed = false;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    py::object slow = f.device({});
    slow.attr("usb_speed") = py::module_::import("depthai").attr("UsbSpeed").attr("HIGH");
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Session> session = pipeline.startSession(slow);
    // Ends the capture before close(), so messages printed while shutting down are not counted.
    const std::string err = ::testing::internal::GetCapturedStderr();
    session->close();
    std::size_t count = 0;
    // Counts occurrences of the speed name, not lines, so it relies on each warning naming the
    // speed exactly once.
    for (std::size_t at = err.find("HIGH"); at != std::string::npos; at = err.find("HIGH", at + 1)) ++count;
    EXPECT_EQ(count, 2u) << err;
}

}  // namespace
}  // namespace daiPlugin
}  // namespace lumorix
