// The replay session over a mono recording (640x400 grey ffv1 video at 20 Hz,
// 200 Hz IMU lines):
// - as fast as possible (speed -1): dry run (reading, decoding, the filters and
//   the queue), fed to a session that does nothing (adds the dispatch), and
//   fed to a real session (adds the odometry); records/s, frames/s and heap
//   allocations per record; beside cv::VideoCapture decoding the same video;
// - at speeds 1 and 2: how late each frame is fed against its schedule
//   (median, p99, max).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/null_session_test_support.hpp"
#include "bench/bench_support.hpp"
#include "lumorix/replay.hpp"
#include "replay/internal_replay.hpp"
#include "util/counting_new.hpp"
#include "util/gnss_converter.hpp"
#include "util/math.hpp"
#include "util/subprocess.hpp"

namespace {

// Measures how fast and how punctually a replay runs. recording() writes a synthetic folder with
// IMU lines, frames lines, a calibration and a video once for each frame count, and the benchmarks
// read it again in each iteration. The replay benchmarks build a new replay each time and observe
// it through the line callback, which counts records in one and takes feed times in the other. A
// plain OpenCV decoding loop over the same video gives the baseline.
constexpr int kWidth = 640, kHeight = 400;
constexpr double kFrameRate = 20.0;
constexpr int kImuPerFrame = 10;

// The count is also the key of recording(), so the benchmarks that take it from here share one
// video. 300 frames at 20 Hz are 15 s of data with 6000 IMU lines.
int frameCount() { return bench::smokeRun() ? 5 : 300; }

// Owns a temporary directory from construction to destruction. The destructor deletes the
// directory with its contents, so the path must not be used after the object is gone.
class Folder {
public:
    Folder() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lumorix_replay_session_bench_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        // With an error_code a failed removal is reported there instead of being thrown out of the
        // destructor.
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// Cuts the frames out of one wide smooth texture, each window 8 pixels further right than the
// last, so the video shows a steady sideways motion.
std::vector<cv::Mat> frames(int count) {
    // The margin keeps the last window inside. For 5 frames the noise is 93 x 58, enlarged to 744
    // x 464, and the last window spans columns 32 to 672.
    cv::Mat noise(kHeight / 8 + 8, kWidth / 8 + 8 + count, CV_8U);
    cv::randu(noise, 0, 255);
    cv::Mat big;
    cv::resize(noise, big, cv::Size(noise.cols * 8, noise.rows * 8), 0, 0, cv::INTER_CUBIC);
    std::vector<cv::Mat> out;
    // clone() gives each frame its own gapless pixels. A bare window would keep the row stride of
    // the wide image, and recording() writes total() bytes straight from data.
    for (int i = 0; i < count; ++i) out.push_back(big(cv::Rect(8 * i, 0, kWidth, kHeight)).clone());
    return out;
}

/// A recording of `count` frames in its own folder.
const std::string &recording(int count) {
    // Static, so a folder lasts until the program exits and its destructor then removes it.
    static std::map<int, std::unique_ptr<Folder>> made;
    // A new count inserts a null pointer here, which is how a recording not made yet is
    // recognised.
    std::unique_ptr<Folder> &folder = made[count];
    if (folder) return folder->path;
    folder = std::make_unique<Folder>();
    const std::string &path = folder->path;
    std::ofstream lines(path + "/data.jsonl");
    lines << R"({"version":"1.0.0"})" << '\n';
    // The fixed seed repeats the same IMU noise in each run.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (int f = 0; f < count; ++f) {
        for (int k = 0; k < kImuPerFrame; ++k) {
            // Ten samples per frame at 20 Hz are 5 ms apart: f = 1, k = 3 gives 13 / 200 = 0.065
            // s.
            const double t = (f * kImuPerFrame + k) / (kFrameRate * kImuPerFrame);
            lines << nlohmann::json{{"sensor", {{"type", "gyroscope"}, {"values", {noise(random), noise(random), noise(random)}}}},
                                    {"time", t}}
                         .dump()
                  << '\n';
            lines << nlohmann::json{{"sensor", {{"type", "accelerometer"}, {"values", {noise(random), noise(random), 9.81}}}},
                                    {"time", t}}
                         .dump()
                  << '\n';
        }
        // Half a frame period into its group of samples: frame 0 has time 0.025 but its line
        // follows samples up to 0.045, so the file is not sorted by time.
        const double t = (f + 0.5) / kFrameRate;
        lines << nlohmann::json{{"frames", {{{"cameraInd", 0}, {"colorFormat", "gray"}, {"time", t}}}},
                                {"number", f},
                                {"time", t}}
                     .dump()
              << '\n';
    }
    std::ofstream(path + "/calibration.json")
        << R"({"cameras": [{"model": "pinhole", "focalLengthX": 400, "focalLengthY": 400, "principalPointX": 320,)"
           R"( "principalPointY": 200, "imageWidth": 640, "imageHeight": 400,)"
           R"( "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
    std::ofstream(path + "/vio_config.yaml") << "useStereo: false\n";
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDIN;
    options.quiet = true;
    // Raw video has no header, so size and pixel format here must match the bytes written below,
    // 640 * 400 = 256000 for each frame.
    util::Subprocess encoder({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                              std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "20", "-i", "-", "-c:v",
                              "ffv1", "file:" + path + "/data.mkv"},
                             options);
    for (const cv::Mat &frame : frames(count)) encoder.writeAll(frame.data, frame.total());
    // ffmpeg takes the end of its input as the end of the video, so the stream is closed before
    // anyone reads the file.
    encoder.close();
    // The reference stays valid because the map never drops a folder. The stream for data.jsonl
    // closes on return, which flushes the last records before the caller opens the file.
    return path;
}

// Session for the dispatch measurement. The converter is a member because its getter returns a
// reference, while the visualization helper has no object to return and aborts if it is asked for.
class NullSession : public api_test::NullSession {
public:
    void visualizeCovariance(cv::Mat &, bool) override {}
    util::GnssConverter &getGnssConverter() override { return *converter; }
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override { std::abort(); }
    void requestVideoVisualization() override {}

private:
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
};

// The values double as benchmark arguments and are cast back from state.range(0).
enum Mode { DRY_RUN = 0, NULL_SESSION = 1, SESSION = 2 };

void BM_ReplayUnlimited(benchmark::State &state) {
    const Mode mode = Mode(state.range(0));
    const std::string &folder = recording(frameCount());
    std::size_t records = 0, frameRecords = 0, allocations = 0;
    for (auto _ : state) {
        // Building the replay and setting its callbacks stay outside the measured time.
        state.PauseTiming();
        lumorix::Replay::Builder builder = lumorix::Replay::builder(folder, lumorix::Vio::builder());
        auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
        if (mode == NULL_SESSION) {
            data.sessionFactory = [](lumorix::Vio::Builder &) { return std::unique_ptr<lumorix::Vio>(new NullSession()); };
        }
        std::unique_ptr<replay::InternalReplay> replay = replay::buildInternalReplay(data);
        replay->setPlaybackSpeed(-1.0);
        replay->setDryRun(mode == DRY_RUN);
        std::atomic<std::size_t> lines{0}, framesSeen{0};
        replay->setLineCallback([&](const odometry::InputRecord &record, double) {
            lines.fetch_add(1, std::memory_order_relaxed);
            if (record.frames) framesSeen.fetch_add(1, std::memory_order_relaxed);
        });
        if (mode == SESSION) replay->setOutputCallback([](std::shared_ptr<const lumorix::VioOutput>) {});
        // Read after the set-up, so the difference covers what is allocated during runReplay() and
        // not while building.
        const std::size_t before = util_test::allocationsInProcess();
        state.ResumeTiming();
        replay->runReplay();
        state.PauseTiming();
        allocations += util_test::allocationsInProcess() - before;
        records += lines.load();
        frameRecords += framesSeen.load();
        // Destroyed while the timer is paused, so teardown is not measured either.
        replay.reset();
        state.ResumeTiming();
    }
    // A rate counter is divided by the elapsed time, which is wall time here because of
    // UseRealTime().
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["frames/s"] = benchmark::Counter(double(frameRecords), benchmark::Counter::kIsRate);
    state.counters["allocs/record"] = double(allocations) / double(std::max<std::size_t>(records, 1));
    state.SetLabel(mode == DRY_RUN ? "dry run" : mode == NULL_SESSION ? "fed, session does nothing" : "fed, odometry");
}
BENCHMARK(BM_ReplayUnlimited)->Arg(DRY_RUN)->Arg(NULL_SESSION)->Arg(SESSION)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvVideoCaptureSameVideo(benchmark::State &state) {
    const std::string path = recording(frameCount()) + "/data.mkv";
    std::size_t count = 0;
    cv::Mat frame, gray;
    for (auto _ : state) {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        while (capture.read(frame)) {
            // The capture delivers BGR by default even for a grey video, so the way back to grey
            // is part of the cost.
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            ++count;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsRate);
    state.SetLabel("ffv1, BGR to grey, opening included");
}
BENCHMARK(BM_OpenCvVideoCaptureSameVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

// How late each frame reaches the session against its schedule, set by the
// first frame: wall time of the feed minus (first wall time + data time
// elapsed / speed). Dry run, so that only the replay's own work is measured.
void BM_PacingDeviation(benchmark::State &state) {
    const double speed = double(state.range(0));
    const int count = bench::smokeRun() ? 5 : 60;
    const std::string &folder = recording(count);
    std::vector<double> deviations;
    for (auto _ : state) {
        std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
        auto &internal = static_cast<replay::InternalReplay &>(*replay);
        internal.setPlaybackSpeed(speed);
        internal.setDryRun(true);
        // A negative wall0 means that no frame has been seen yet. Both origins start afresh with
        // each replay.
        double wall0 = -1.0, data0 = 0.0;
        internal.setLineCallback([&](const odometry::InputRecord &record, double) {
            if (!record.frames) return;
            const double now = util::steadyClockSeconds();
            if (wall0 < 0.0) {
                wall0 = now;
                data0 = record.time;
            }
            // At speed 2 a frame 1 s of data after the first is due 0.5 s after it, so feeding it
            // at 0.503 s records 0.003. The first frame records 0, and a negative value means
            // early.
            deviations.push_back(now - (wall0 + (record.time - data0) / speed));
        });
        internal.runReplay();
    }
    std::sort(deviations.begin(), deviations.end());
    // Takes the rank rounded down: with 60 values the median is index 29, p99 index 58 and the
    // maximum index 59.
    const auto at = [&](double p) { return deviations.empty() ? 0.0 : deviations[std::size_t(p * double(deviations.size() - 1))]; };
    state.counters["median ms"] = 1e3 * at(0.5);
    state.counters["p99 ms"] = 1e3 * at(0.99);
    state.counters["max ms"] = 1e3 * at(1.0);
    state.SetLabel("speed " + std::to_string(int(speed)));
}
// One iteration is enough because each frame gives a sample, and 60 frames already take about 3 s
// at speed 1.
BENCHMARK(BM_PacingDeviation)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
