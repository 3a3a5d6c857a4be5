// The checks a replay makes on every frames record before feeding it (the
// session input it goes to, against the first record's and the session's
// configuration), per record, for a stereo and a colour-and-depth record.
// Compare with the replay's CPU per frames record (replay_session_bench,
// "fed, odometry").

#include <benchmark/benchmark.h>

#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/reader/input_record.hpp"

namespace {

void BM_FrameRecordCheck(benchmark::State &state) {
    const bool depth = state.range(0) != 0;
    CommandLineParameters parameters(0, nullptr, true);
    std::vector<odometry::InputRecord::Frame> frames(2);
    for (odometry::InputRecord::Frame &frame : frames) {
        frame.width = 640;
        frame.height = 400;
        frame.colorFormat = lumorix::ColorFormat::GRAY;
    }
    if (depth) {
        frames[1].isDepth = true;
        frames[1].depthScale = 0.001;
        frames[1].colorFormat = lumorix::ColorFormat::GRAY16;
    }
    const replay::FrameRoad first =
        replay::frameRoadOf(frames, 2, parameters.parameters, parameters.options);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames.data());
        const replay::FrameRoad road = replay::frameRoadOf(frames, 2, parameters.parameters, parameters.options);
        std::string problem = replay::checkFrameRecord(frames, 2, road, first, parameters.parameters);
        benchmark::DoNotOptimize(problem);
    }
    state.SetLabel(depth ? "colour and depth record" : "stereo record");
}
BENCHMARK(BM_FrameRecordCheck)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
