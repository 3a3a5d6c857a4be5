// The OAK plugin's host-side work with the stand-in depthai package: taking a
// synchronised frame set from three device queues, building the calibration
// JSON from a device calibration, the session worker's own cost per frame set
// and per IMU message beside the VIO calls it makes, and the polling loop's
// CPU while the device sends nothing. The figures include the Python calls
// into the stand-in, as they would include those into the real module.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "bench/bench_support.hpp"
#include "lumorix/vio.hpp"
#include "util/counting_new.hpp"
#include "wrappers/oak/src/calibration.hpp"
#include "wrappers/oak/src/generated_configuration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"
#include "wrappers/oak/src/session.hpp"

namespace {

namespace py = pybind11;
using namespace lumorix::daiPlugin;

// Frame sets pushed into the stand-in queues between timed stretches.
constexpr int kBatch = 1000;

// Messages are pushed in batches while the timer is paused, and an iteration then polls until one
// set is complete and takes it. The three queues receive the same sequence numbers and times, so a
// set uses up one message from each queue.
void BM_QueueSyncPollAndTake(benchmark::State &state) {
    py::module_ dai = py::module_::import("depthai");
    py::object device = dai.attr("Device")();
    std::unique_ptr<internal::QueueSync> sync = internal::QueueSync::create(device, -1.0);
    sync->addFrameQueue("depth", 20, false);
    sync->addFrameQueue("primary", 8, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    py::object queues = device.attr("output_queues");
    // The streams were registered with the sync under short names; the device lists their queues
    // with the prefix "lumorix_", and the pushes below need those queue objects.
    py::object depth = queues["lumorix_depth"], primary = queues["lumorix_primary"],
               features = queues["lumorix_trackedFeatures"];
    // One empty feature list is shared by all the feature messages, so the figures cover polling
    // and grouping, not the conversion of single features.
    py::tuple trackedList = py::make_tuple();
    std::int64_t sequence = 0;
    // Complete sets still waiting in the queues. It must not run ahead of what was pushed: nothing
    // else feeds the queues, so a poll loop started without a full set would never end.
    int left = 0;
    std::size_t allocations = 0, sets = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            // The sequence number carries on across batches instead of starting again, so numbers
            // and times keep rising: the second batch begins at sequence 1000 with time 10.0.
            for (int i = 0; i < kBatch; ++i, ++sequence) {
                const double t = 0.01 * double(sequence);
                depth.attr("push")(dai.attr("ImgFrame")(py::arg("sequence") = sequence, py::arg("time") = t));
                primary.attr("push")(dai.attr("ImgFrame")(py::arg("sequence") = sequence, py::arg("time") = t));
                features.attr("push")(dai.attr("TrackedFeatures")(sequence, t, trackedList));
            }
            left = kBatch;
            state.ResumeTiming();
        }
        // The count is per thread and spans both the polls and the take, so refilling the queues
        // above does not enter it.
        const std::size_t before = util_test::allocationsOnThisThread();
        while (!sync->ready()) sync->poll();
        internal::SyncedSet set = sync->takeSynced();
        allocations += util_test::allocationsOnThisThread() - before;
        ++sets;
        benchmark::DoNotOptimize(set.sequenceNumber);
        --left;
    }
    state.counters["allocs/set"] = benchmark::Counter(double(allocations) / double(sets ? sets : 1));
}
BENCHMARK(BM_QueueSyncPollAndTake)->Unit(benchmark::kMicrosecond);

// The device calibration is assembled once from Python lists and dicts in the shape the handler
// holds; the loop then times its conversion to JSON again and again from the same device.
void BM_BuildCalibrationJson(benchmark::State &state) {
    py::module_ dai = py::module_::import("depthai");
    py::object handler = dai.attr("CalibrationHandler")();
    py::list identity;
    auto row = [](double a, double b, double c, double d) {
        py::list r;
        r.append(a);
        r.append(b);
        r.append(c);
        r.append(d);
        return r;
    };
    py::dict extrinsics;
    py::list baseline, color;
    // Rows of 4 x 4 transforms between two sockets, with identity rotation and a shift along x
    // alone: -7.5 for the pair CAM_B, CAM_C and 3.75 for CAM_A, CAM_B.
    baseline.append(row(1, 0, 0, -7.5));
    baseline.append(row(0, 1, 0, 0));
    baseline.append(row(0, 0, 1, 0));
    baseline.append(row(0, 0, 0, 1));
    color.append(row(1, 0, 0, 3.75));
    color.append(row(0, 1, 0, 0));
    color.append(row(0, 0, 1, 0));
    color.append(row(0, 0, 0, 1));
    extrinsics[py::make_tuple("CAM_B", "CAM_C")] = baseline;
    extrinsics[py::make_tuple("CAM_A", "CAM_B")] = color;
    handler.attr("extrinsics") = extrinsics;
    py::dict intrinsics, distortion;
    // The three sockets get equal values: focal length 800 with the principal point at (640, 400),
    // the middle of the 1280 x 800 image. Of the 14 distortion coefficients, the first eight run
    // from 0 to 0.07 in steps of 0.01 and the last six are 0.
    for (const char *socket : {"CAM_A", "CAM_B", "CAM_C"}) {
        py::list k;
        k.append(py::make_tuple(800.0, 0.0, 640.0));
        k.append(py::make_tuple(0.0, 800.0, 400.0));
        k.append(py::make_tuple(0.0, 0.0, 1.0));
        intrinsics[socket] = py::make_tuple(k, 1280, 800);
        py::list d;
        for (int i = 0; i < 14; ++i) d.append(i < 8 ? 0.01 * i : 0.0);
        distortion[socket] = d;
    }
    handler.attr("intrinsics") = intrinsics;
    handler.attr("distortion") = distortion;
    handler.attr("eeprom") = py::dict(py::arg("boardName") = "OAK-D-S2");
    py::object device = dai.attr("Device")(py::arg("calibration") = handler);
    const Configuration config;
    const Matrix4 zero{};
    std::size_t allocations = 0;
    for (auto _ : state) {
        dai.attr("reset")();  // the call log would grow without bound
        // Read after the reset, so the reset's allocations are left out of the count, although its
        // time is part of the iteration.
        const std::size_t before = util_test::allocationsOnThisThread();
        DeviceCalibration calibration = buildCalibrationJson(config, zero, device);
        allocations += util_test::allocationsOnThisThread() - before;
        benchmark::DoNotOptimize(calibration.calibrationJson.data());
    }
    state.counters["allocs/call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_BuildCalibrationJson)->Unit(benchmark::kMicrosecond);

void BM_GenerateConfigurationYaml(benchmark::State &state) {
    Configuration config;
    config.useSlam = true;
    config.mapSavePath = "maps/session map.bin";
    config.internalParameters = {{"vioThread", "false"}, {"isRae", "true"}};
    // Passing the size to DoNotOptimize is enough to keep the call alive; the string is built and
    // freed again in each iteration.
    for (auto _ : state) benchmark::DoNotOptimize(generateConfigurationYaml(config).size());
}
BENCHMARK(BM_GenerateConfigurationYaml)->Unit(benchmark::kMicrosecond);

// A stand-in OAK-D sending `instants` frame sets of the default pipeline
// (tracked features and a 640x400 depth image) with three IMU messages of
// eight packets before each, all queued at once. Every has() call of its
// queues is logged as (stream, perf_counter_ns before the call, answer).
const char *const kTimedDeviceScript = R"(
import time
import depthai as dai
import numpy as np

class TimedQueue(dai.OutputQueue):
    def __init__(self, name, messages, log):
        dai.OutputQueue.__init__(self, name, messages)
        self.log = log
        self.getting = False
    def has(self):
        now = time.perf_counter_ns()
        ready = dai.OutputQueue.has(self)
        if not self.getting:  # the stand-in's get() asks has() too
            self.log.append((self._name, now, ready))
        return ready
    def get(self):
        self.getting = True
        try:
            return dai.OutputQueue.get(self)
        finally:
            self.getting = False

class TimedDevice(dai.Device):
    def __init__(self, **kwargs):
        dai.Device.__init__(self, **kwargs)
        self.log = []
    def getOutputQueue(self, name, maxSize=4, blocking=True):
        queue = TimedQueue(name, self.outputs.get(name, ()), self.log)
        self.output_queues[name] = queue
        return queue

def calibration():
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    def extrinsics(t):
        return [r + [x] for r, x in zip(identity, t)] + [[0.0, 0.0, 0.0, 1.0]]
    k = [[400.0, 0.0, 319.5], [0.0, 400.0, 199.5], [0.0, 0.0, 1.0]]
    return dai.CalibrationHandler(
        board_name='OAK-D-S2-POE',
        extrinsics={('CAM_B', 'CAM_C'): extrinsics([-7.5, 0.0, 0.0]), ('CAM_A', 'CAM_B'): extrinsics([3.75, 0.0, 0.0])},
        intrinsics={'CAM_A': ([[1500.0, 0.0, 960.0], [0.0, 1500.0, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    'CAM_B': (k, 640, 400), 'CAM_C': (k, 640, 400)},
        distortion={'CAM_A': [0.0] * 14, 'CAM_B': [0.0] * 14, 'CAM_C': [0.0] * 14})

def samples(instants, features=200):
    """(imu messages, feature messages, depth messages, per-instant feature rows)."""
    rng = np.random.default_rng(5)
    depth = (1000 + rng.integers(0, 2000, size=640 * 400)).astype(np.uint16).view(np.uint8)
    imu, tracked, depths, rows = [], [], [], []
    for k in range(instants):
        t = 10.0 + k / 30.0
        for m in range(3):
            packets = []
            for p in range(8):
                s = t - 1 / 30.0 + (8 * m + p + 1) / 720.0
                packets.append(dai.IMUPacket(dai.IMUReport(s, 0.01 * p, 9.81, -0.02), dai.IMUReport(s, 0.001, -0.002, 0.003 * p)))
            imu.append(dai.IMUData(packets))
        points = [(i + k // 30 * 7, 20.0 + (i * 37) % 600 + 0.1 * k, 20.0 + (i * 53) % 360) for i in range(features)]
        rows.append(points)
        tracked.append(dai.TrackedFeatures(k, t, [dai.TrackedFeature(i, x, y) for i, x, y in points]))
        depths.append(dai.ImgFrame(640 * 400 * 2, k, t, data=depth, width=640, height=400, exposure_us=0, iso=400))
    return imu, tracked, depths, rows

def device(instants):
    imu, tracked, depths, _ = samples(instants)
    return TimedDevice(outputs={'lumorix_imu': imu, 'lumorix_trackedFeatures': tracked, 'lumorix_depth': depths},
                       calibration=calibration())

def drained(d):
    return all(not q._ready for q in d.output_queues.values())

def spans(log):
    """Microseconds per IMU message (has() true to the start of the frame
    polls), per frame set (the depth queue's has() true to the next
    iteration) and per busy iteration."""
    starts = [i for i, e in enumerate(log) if e[0] == 'lumorix_imu']
    imu, frames, iterations = [], [], []
    for a, b in zip(starts, starts[1:]):
        entries = log[a:b + 1]
        read = False
        if entries[0][2]:
            # The frame queues already in the set being gathered are not polled.
            frame_poll = next((e for e in entries[1:] if e[0] != 'lumorix_imu'), entries[-1])
            imu.append((frame_poll[1] - entries[0][1]) / 1000.0)
            read = True
        depth = [e for e in entries[1:-1] if e[0] == 'lumorix_depth' and e[2]]
        if depth:
            frames.append((entries[-1][1] - depth[0][1]) / 1000.0)
            read = True
        if read:
            iterations.append((entries[-1][1] - entries[0][1]) / 1000.0)
    return imu, frames, iterations
)";

// Runs the script on the first call and hands out the same dict afterwards, with "device" marking
// that the definitions are present. The script imports depthai, so main must have put the testing
// directory on the path before a benchmark calls this.
py::dict timedScope() {
    static py::dict scope;
    if (!scope.contains("device")) py::exec(kTimedDeviceScript, scope);
    return scope;
}

// Adds two counters, such as imuMessage_us_p50 and imuMessage_us_p99. With 1500 values the median
// is the one at index 750 of the sorted copy; an empty list reports 0, which then means that
// nothing was measured.
void reportSpans(benchmark::State &state, const char *name, const std::vector<double> &micros) {
    state.counters[std::string(name) + "_us_p50"] = bench::percentile(micros, 0.5);
    state.counters[std::string(name) + "_us_p99"] = bench::percentile(micros, 0.99);
}

// The session worker's own cost: the depth and feature messages read through
// the interpreter, grouped and converted, and the IMU packets read, until the
// VIO call. The session's VIO only records (without a folder), so its calls
// return at once and the spans are the worker's. The lock is held through a
// whole iteration except around those calls: `iteration` is its hold time.
void BM_SessionWorkerOverhead(benchmark::State &state) {
    // The script spaces frame sets 1/30 s apart, so 1500 instants are 50 s of samples, with 4500
    // IMU messages and 36,000 packets; the smoke run covers one second.
    const int instants = bench::smokeRun() ? 30 : 1500;
    py::dict scope = timedScope();
    for (auto _ : state) {
        state.PauseTiming();
        py::module_::import("depthai").attr("reset")();
        Configuration config;
        config.recordingOnly = true;
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
        py::object device = scope["device"](instants);
        state.ResumeTiming();
        std::unique_ptr<Session> session = pipeline.startSession(device);
        // The queues are inspected with the interpreter lock held, and the lock is given up for
        // the sleep. Without that release the worker could not read its messages and the queues
        // would never drain. The coarse 5 ms step does not blur the reported spans, which come
        // from the log's own time stamps.
        while (!scope["drained"](device).cast<bool>()) {
            py::gil_scoped_release unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Closing comes before the log is read, because the worker's polls append to the list that
        // spans() walks.
        session->close();
        state.PauseTiming();
        // An iteration reaches from one poll of the IMU queue to the next, so the last one logged,
        // having no successor, is not counted. As an example, an IMU poll answered true at 10,000
        // ns with the first frame poll at 60,000 ns gives an IMU span of 50 microseconds.
        py::tuple spans = scope["spans"](device.attr("log"));
        const auto imu = spans[0].cast<std::vector<double>>();
        const auto frames = spans[1].cast<std::vector<double>>();
        const auto iterations = spans[2].cast<std::vector<double>>();
        reportSpans(state, "imuMessage", imu);
        reportSpans(state, "frameSet", frames);
        reportSpans(state, "lockHeldPerIteration", iterations);
        state.counters["frameSets"] = double(frames.size());
        state.counters["imuMessages"] = double(imu.size());
        // The session is destroyed while the timer is still paused, which keeps its teardown out
        // of the measured time; the timer has to run again before the iteration ends.
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SessionWorkerOverhead)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same samples fed to a VIO in C++ alone, one call timed at a time: the
// eight accelerometer and gyroscope pairs of an IMU message, and a frame set's
// addStereoDepthFeatures. What the worker adds (above) is set against these.
void BM_SameSamplesStraightToVio(benchmark::State &state) {
    const int instants = bench::smokeRun() ? 30 : 1500;
    py::dict scope = timedScope();
    py::module_::import("depthai").attr("reset")();
    Configuration config;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
    // A device with empty queues is enough here: it is asked for its calibration alone, and the
    // samples come from the script's samples() directly.
    py::object device = scope["device"](0);
    const DeviceCalibration calibration = buildCalibrationJson(config, pipeline.imuToCameraLeft, device);
    py::tuple samples = scope["samples"](instants);
    struct Imu {
        double time;
        lumorix::Vector3d acc, gyro;
    };
    // The messages of all instants lie in one flat list, three per instant, so message m of
    // instant k is at 3k + m: for k = 2 and m = 1 that is index 7.
    std::vector<std::vector<Imu>> imuMessages;
    for (py::handle message : py::list(samples[0])) {
        std::vector<Imu> packets;
        for (py::handle packet : message.attr("packets")) {
            auto read = [](const py::handle &r) {
                return lumorix::Vector3d{r.attr("x").cast<double>(), r.attr("y").cast<double>(),
                                         r.attr("z").cast<double>()};
            };
            // The accelerometer's time serves for the gyroscope too, since the script stamps both
            // reports of a packet with the same value.
            packets.push_back({packet.attr("acceleroMeter").attr("getTimestampDevice")().attr("total_seconds")()
                                   .cast<double>(),
                               read(packet.attr("acceleroMeter")), read(packet.attr("gyroscope"))});
        }
        imuMessages.push_back(std::move(packets));
    }
    std::vector<std::vector<lumorix::MonocularFeature>> features;
    // The rows are (id, x, y) tuples. The ids move up by 7 after every 30 instants, so instant 30
    // has ids 7 to 206: seven old tracks are gone and seven new ones appear.
    for (py::handle rows : py::list(samples[3])) {
        std::vector<lumorix::MonocularFeature> set;
        for (py::handle row : rows) {
            const py::tuple r = row.cast<py::tuple>();
            lumorix::MonocularFeature f;
            f.id = r[0].cast<std::int32_t>();
            f.point.x = r[1].cast<float>();
            f.point.y = r[2].cast<float>();
            set.push_back(f);
        }
        features.push_back(std::move(set));
    }
    // One constant depth image serves all the frame sets, in place of the varied one the script's
    // device sends. It is allocated once, so filling it is not timed.
    std::vector<std::uint16_t> depth(640 * 400, 1500);
    for (auto _ : state) {
        std::vector<double> imuMicros, frameMicros;
        {
            // The samples were converted to C++ beforehand, so feeding them needs no interpreter
            // lock. The VIO is declared after the release and is therefore destroyed before the
            // lock is taken back.
            py::gil_scoped_release unlocked;
            std::unique_ptr<lumorix::Vio> vio = lumorix::Vio::builder()
                                                    .setConfigurationYAML(pipeline.lumorixConfigurationYAML)
                                                    .setCalibrationJSONScaled(calibration.calibrationJson, 640, 400)
                                                    .build();
            for (int k = 0; k < instants; ++k) {
                // The 24 packets of an instant are 1/720 s apart and end at the frame's time, as
                // -1/30 + 24/720 = 0. Feeding the three messages first means the IMU data already
                // reach the frame when it is added.
                for (int m = 0; m < 3; ++m) {
                    const auto start = std::chrono::steady_clock::now();
                    for (const Imu &s : imuMessages[std::size_t(3 * k + m)]) {
                        vio->addAcc(s.time, s.acc);
                        vio->addGyro(s.time, s.gyro);
                    }
                    imuMicros.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
                const auto start = std::chrono::steady_clock::now();
                const auto &set = features[std::size_t(k)];
                // The time repeats the script's formula for t, which keeps frames and IMU samples
                // on one clock. The depth values go in as bytes with GRAY16 giving their width,
                // and the null pointers with NONE mean that no second image is passed.
                vio->addStereoDepthFeatures(10.0 + k / 30.0, 640, 400, set.data(), set.size(),
                                            reinterpret_cast<const std::uint8_t *>(depth.data()),
                                            lumorix::ColorFormat::GRAY16, nullptr, nullptr, lumorix::ColorFormat::NONE,
                                            calibration.depthScale, 0);
                frameMicros.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        }
        // The counter names match those of BM_SessionWorkerOverhead, so the two results can be set
        // side by side.
        reportSpans(state, "imuMessage", imuMicros);
        reportSpans(state, "frameSet", frameMicros);
    }
}
BENCHMARK(BM_SameSamplesStraightToVio)->Unit(benchmark::kMillisecond)->Iterations(1);

// CPU of the whole process while a session polls a device that sends nothing
// (recording-only VIO: no VIO threads), in per cent of one core: the 1 ms
// idle sleep of the polling loop. 10 s (0.2 s in the smoke run).
void BM_IdlePollingCpu(benchmark::State &state) {
    const double seconds = bench::smokeRun() ? 0.2 : 10.0;
    py::dict scope = timedScope();
    for (auto _ : state) {
        py::module_::import("depthai").attr("reset")();
        Configuration config;
        config.recordingOnly = true;
        Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), config);
        std::unique_ptr<Session> session = pipeline.startSession(scope["device"](0));
        double cpu = 0.0;
        {
            // The main thread must sleep without the interpreter lock. If it kept the lock, the
            // polling thread would be stuck waiting for it and the figure would show an idle
            // process instead of the polling.
            py::gil_scoped_release unlocked;
            // The process clock adds up the time of all threads, so the main thread can measure
            // the poller while it sleeps itself. The device's queues log each has() call, and that
            // logging is part of the figure.
            auto cpuSeconds = [] {
                timespec t{};
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
                return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
            };
            const double before = cpuSeconds();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            cpu = cpuSeconds() - before;
        }
        session->close();
        // For example, 0.05 s of CPU during the 10 s sleep is 0.5 per cent.
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / seconds;
    }
}
BENCHMARK(BM_IdlePollingCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// A main of its own is needed because the interpreter has to start before the benchmarks run and
// outlive them; it is declared first so that the Python handles below are released before it shuts
// down.
int main(int argc, char **argv) {
    py::scoped_interpreter interpreter;
    py::module_ sys = py::module_::import("sys");
    // Keeps Python from writing bytecode caches beside the modules it imports.
    sys.attr("dont_write_bytecode") = true;
    // Position 0 puts the testing directory ahead of installed packages, so its depthai is found
    // first. The marker attribute checked next ends the program with status 1 if another depthai
    // was imported all the same.
    sys.attr("path").attr("insert")(0, LUMORIX_DAI_TESTING_DIR);
    if (!py::hasattr(py::module_::import("depthai"), "__lumorix_fake__")) return 1;
    // Initialize takes the benchmark flags out of argv; whatever is left is reported as unknown
    // and ends the program with status 1 before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
