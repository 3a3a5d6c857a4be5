// The replay's input filters, per record, with heap allocations per record:
// - a bare in-memory source (the baseline every chain includes) and the same
//   source under the record filters (repeat, frame and IMU sub-sampling,
//   pause windows, skipping, frame limit), on a 200 Hz IMU / 20 Hz stereo mix;
// - the image filters per 640x400 frame: temporal and stereo brightness
//   matching, simulated occlusion, beside a bare cv::Mat::copyTo of the same
//   images (the least any filter that writes a new image costs).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/bench_support.hpp"
#include "parameters/parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "util/bitmap.hpp"
#include "util/counting_new.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputRecord;

/// Hands out copies of a fixed cycle of records without end; frame numbers
/// and times keep growing.
class CycleSource final : public InputFilter {
public:
    explicit CycleSource(std::vector<InputRecord> cycle) : cycle(std::move(cycle)) {}
    bool next(InputRecord &record) override {
        const InputRecord &from = cycle[position % cycle.size()];
        const std::size_t round = position / cycle.size();
        ++position;
        record = from;
        record.time += double(round) * period;
        if (record.frames) record.frameNumber += int(round * frames);
        return true;
    }
    std::vector<InputRecord> cycle;
    std::size_t position = 0;
    double period = 1.0;
    std::size_t frames = 0;
};

/// One second: 200 accelerometer and gyroscope records, 20 stereo frames with
/// 100 features each, one GNSS fix.
std::vector<InputRecord> imuAndFrames(bool withImages) {
    std::vector<InputRecord> cycle;
    for (int tick = 0; tick < 200; ++tick) {
        const double t = tick * 0.005;
        InputRecord acc;
        acc.time = t;
        acc.accelerometer = lumorix::Vector3d{0.1, 0.2, 9.8};
        cycle.push_back(acc);
        InputRecord gyro;
        gyro.time = t;
        gyro.gyroscope = lumorix::Vector3d{0.01, 0.02, 0.03};
        cycle.push_back(gyro);
        if (tick % 10 == 0) {
            InputRecord frame;
            frame.time = t;
            frame.frameNumber = tick / 10;
            frame.frames.emplace(2);
            for (auto &entry : *frame.frames) {
                entry.time = t;
                for (int i = 0; i < 100; ++i) entry.features.push_back({i, {float(i), float(2 * i)}});
            }
            frame.images.emplace();
            if (withImages) {
                for (int c = 0; c < 2; ++c) {
                    std::shared_ptr<util::Bitmap> image = util::Bitmap::create(640, 400, lumorix::ColorFormat::GRAY);
                    cv::randu(image->getMat(), 20 + 40 * c, 200);
                    (*frame.images)[c] = image;
                    (*frame.frames)[std::size_t(c)].colorFormat = lumorix::ColorFormat::GRAY;
                }
            }
            cycle.push_back(frame);
        }
        if (tick == 0) {
            InputRecord gnss;
            gnss.time = t;
            gnss.gnss.emplace();
            cycle.push_back(gnss);
        }
    }
    return cycle;
}

std::shared_ptr<CycleSource> source(bool withImages) {
    auto out = std::make_shared<CycleSource>(imuAndFrames(withImages));
    out->period = 1.0;
    out->frames = 20;
    return out;
}

void run(benchmark::State &state, InputFilter &head, bool framesOnly) {
    InputRecord record;
    std::size_t allocations = 0, records = 0;
    for (auto _ : state) {
        const std::size_t before = util_test::allocationsOnThisThread();
        do {
            benchmark::DoNotOptimize(head.next(record));
        } while (framesOnly && !record.images);
        allocations += util_test::allocationsOnThisThread() - before;
        ++records;
    }
    state.counters["allocs/record"] = double(allocations) / double(records);
}

void BM_BareSource(benchmark::State &state) {
    auto head = source(false);
    run(state, *head, false);
}
BENCHMARK(BM_BareSource);

void BM_RecordFilters(benchmark::State &state) {
    std::shared_ptr<InputFilter> head = source(false);
    head = InputFilter::buildRepeatInput(head, 0);
    head = InputFilter::buildFrameSub(head, 2);
    head = InputFilter::buildImuSub(head, 2);
    head = InputFilter::buildPauseData(head, "gyro,2,3:frames,6,7.5:gnss,10,end:all,14000,15000");
    head = InputFilter::buildSkipUntil(head, 0.5);
    head = InputFilter::buildMaxFrames(head, std::uint64_t(1) << 62);
    run(state, *head, false);
}
BENCHMARK(BM_RecordFilters);

void BM_FrameCopy(benchmark::State &state) {
    auto head = source(true);
    cv::Mat copies[2];
    InputRecord record;
    for (auto _ : state) {
        do {
            head->next(record);
        } while (!record.images);
        for (int c = 0; c < 2; ++c) record.images->at(c)->getMat().copyTo(copies[c]);
        benchmark::DoNotOptimize(copies[1].data);
    }
}
BENCHMARK(BM_FrameCopy);

void BM_FrameSourceOnly(benchmark::State &state) {
    auto head = source(true);
    run(state, *head, true);
}
BENCHMARK(BM_FrameSourceOnly);

void BM_MatchIntensitiesTemporal(benchmark::State &state) {
    odometry::TrackerParameters parameters;
    parameters.matchIntensitiesRate = 0.5;
    auto head = InputFilter::buildMatchIntensities(source(true), false, parameters);
    run(state, *head, true);
}
BENCHMARK(BM_MatchIntensitiesTemporal);

void BM_MatchIntensitiesStereo(benchmark::State &state) {
    odometry::TrackerParameters parameters;
    auto head = InputFilter::buildMatchIntensities(source(true), true, parameters);
    run(state, *head, true);
}
BENCHMARK(BM_MatchIntensitiesStereo);

void BM_SimulatedOcclusion(benchmark::State &state) {
    auto head = odometry::InputFilterSimulatedOcclusion::build(source(true));
    head->toggle();
    run(state, *head, true);
}
BENCHMARK(BM_SimulatedOcclusion);

}  // namespace

BENCHMARK_MAIN();
