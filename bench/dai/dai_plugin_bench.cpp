// The OAK plugin's host-side work with the stand-in depthai package: taking a
// synchronised frame set from three device queues, and building the
// calibration JSON from a device calibration. The figures include the Python
// calls into the stand-in, as they would include those into the real module.

#include <string>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "util/counting_new.hpp"
#include "wrappers/oak/src/calibration.hpp"
#include "wrappers/oak/src/generated_configuration.hpp"
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

namespace {

namespace py = pybind11;
using namespace lumorix::daiPlugin;

// Frame sets pushed into the stand-in queues between timed stretches.
constexpr int kBatch = 1000;

void BM_QueueSyncPollAndTake(benchmark::State &state) {
    py::module_ dai = py::module_::import("depthai");
    py::object device = dai.attr("Device")();
    std::unique_ptr<internal::QueueSync> sync = internal::QueueSync::create(device, -1.0);
    sync->addFrameQueue("depth", 20, false);
    sync->addFrameQueue("primary", 8, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    py::object queues = device.attr("output_queues");
    py::object depth = queues["lumorix_depth"], primary = queues["lumorix_primary"],
               features = queues["lumorix_trackedFeatures"];
    py::tuple trackedList = py::make_tuple();
    std::int64_t sequence = 0;
    int left = 0;
    std::size_t allocations = 0, sets = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            for (int i = 0; i < kBatch; ++i, ++sequence) {
                const double t = 0.01 * double(sequence);
                depth.attr("push")(dai.attr("ImgFrame")(py::arg("sequence") = sequence, py::arg("time") = t));
                primary.attr("push")(dai.attr("ImgFrame")(py::arg("sequence") = sequence, py::arg("time") = t));
                features.attr("push")(dai.attr("TrackedFeatures")(sequence, t, trackedList));
            }
            left = kBatch;
            state.ResumeTiming();
        }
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
    for (auto _ : state) benchmark::DoNotOptimize(generateConfigurationYaml(config).size());
}
BENCHMARK(BM_GenerateConfigurationYaml)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    py::scoped_interpreter interpreter;
    py::module_ sys = py::module_::import("sys");
    sys.attr("dont_write_bytecode") = true;
    sys.attr("path").attr("insert")(0, LUMORIX_DAI_TESTING_DIR);
    if (!py::hasattr(py::module_::import("depthai"), "__lumorix_fake__")) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
