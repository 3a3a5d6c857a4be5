// Caller-side cost of recording: the CPU time the feeding thread spends per
// stereo frame (640x400 grey) and per accelerometer sample, beside
// cv::VideoWriter (FFmpeg back end) encoding the same frames in the caller's
// thread; and how many data.jsonl lines per second the writer thread writes,
// beside nlohmann's dump of the same lines.
//
// cpu_time is the benchmark thread's CPU time; the encoders run in their own
// processes and the JSON lines on the writer thread, so they do not count there.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "util/counting_new.hpp"

namespace {
}

namespace {

constexpr int kWidth = 640, kHeight = 400, kFrames = 30;

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/lumorix_recorder_bench_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// Textured frames that move, so that encoders see ordinary content.
const std::vector<cv::Mat> &frames() {
    static const std::vector<cv::Mat> out = [] {
        std::mt19937 random(1);
        cv::Mat noise(kHeight / 8 + 8, kWidth / 8 + 8 + kFrames, CV_8U);
        cv::randu(noise, 0, 255);
        cv::Mat big;
        cv::resize(noise, big, cv::Size(noise.cols * 8, noise.rows * 8), 0, 0, cv::INTER_CUBIC);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < kFrames; ++i) frames.push_back(big(cv::Rect(8 * i, 0, kWidth, kHeight)).clone());
        return frames;
    }();
    return out;
}

void RecordStereoFrame(benchmark::State &state, const std::string &codec, bool raw) {
    Folder folder;
    odometry::Parameters parameters;
    parameters.odometry.videoRecordingEncoder = codec;
    parameters.odometry.recordRawFrames = raw;
    auto recorder = recorder::Recorder::build(folder.path, parameters);
    const auto &images = frames();
    long frame = 0;
    const long allocationsBefore = long(util_test::allocationsInProcess());
    for (auto _ : state) {
        const cv::Mat &image = images[frame % kFrames];
        recorder->recordStereoFrame(frame / 30.0, kWidth, kHeight, image.data, image.data, nullptr, nullptr,
                                    lumorix::ColorFormat::GRAY, 30.0);
        ++frame;
    }
    state.counters["allocs/call"] = double(long(util_test::allocationsInProcess()) - allocationsBefore) / double(frame);
    recorder.reset();
}
BENCHMARK_CAPTURE(RecordStereoFrame, x264, std::string("libx264 -crf 15"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordStereoFrame, ffv1, std::string("ffv1"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordStereoFrame, raw, std::string(), true)->Unit(benchmark::kMicrosecond);

// Two OpenCV writers (one per camera) encoding in the caller's thread.
void CvVideoWriterStereo(benchmark::State &state, int fourcc, const std::string &extension) {
    Folder folder;
    cv::VideoWriter left(folder.path + "/left." + extension, cv::CAP_FFMPEG, fourcc, 30.0, cv::Size(kWidth, kHeight),
                         false);
    cv::VideoWriter right(folder.path + "/right." + extension, cv::CAP_FFMPEG, fourcc, 30.0,
                          cv::Size(kWidth, kHeight), false);
    if (!left.isOpened() || !right.isOpened()) {
        state.SkipWithError("cv::VideoWriter could not open the FFmpeg back end");
        return;
    }
    const auto &images = frames();
    long frame = 0;
    for (auto _ : state) {
        const cv::Mat &image = images[frame % kFrames];
        left.write(image);
        right.write(image);
        ++frame;
    }
}
BENCHMARK_CAPTURE(CvVideoWriterStereo, h264, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), std::string("mkv"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CvVideoWriterStereo, ffv1, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), std::string("mkv"))
    ->Unit(benchmark::kMicrosecond);

void RecordAcc(benchmark::State &state) {
    Folder folder;
    auto recorder = recorder::Recorder::build(folder.path, odometry::Parameters());
    double t = 0;
    long calls = 0;
    const long allocationsBefore = long(util_test::allocationsInProcess());
    for (auto _ : state) {
        recorder->recordAcc(t, {0.1 + t, -9.81, 0.25});
        t += 0.005;
        ++calls;
    }
    state.counters["allocs/call"] = double(long(util_test::allocationsInProcess()) - allocationsBefore) / double(calls);
    state.counters["queueHighWater"] = double(recorder->queueHighWaterMark());
    recorder.reset();
}
BENCHMARK(RecordAcc)->Unit(benchmark::kNanosecond);

// Lines per second through the writer thread: enqueue a batch and wait until
// the recorder's destruction has written all of it.
void WriterLines(benchmark::State &state) {
    const int lines = int(state.range(0));
    Folder folder;
    odometry::Parameters parameters;
    parameters.odometry.recordRawFrames = true;
    std::size_t highWater = 0;
    for (auto _ : state) {
        auto recorder = recorder::Recorder::build(folder.path, parameters);
        for (int i = 0; i < lines; ++i) recorder->recordAcc(i * 0.005, {0.1 + i, -9.81, 0.25 * i});
        highWater = std::max(highWater, recorder->queueHighWaterMark());
        recorder.reset();
    }
    // Lines fed as one burst: the mark shows how far the writer falls behind.
    state.counters["queueHighWater"] = double(highWater);
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetLabel("lines");
}
BENCHMARK(WriterLines)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same lines through nlohmann's dump, in one thread, without the file.
void NlohmannDumpLines(benchmark::State &state) {
    const int lines = int(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < lines; ++i) {
            const nlohmann::json line = {
                {"sensor", {{"type", "accelerometer"}, {"values", {0.1 + i, -9.81, 0.25 * i}}}}, {"time", i * 0.005}};
            bytes += line.dump().size();
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetLabel("lines");
}
BENCHMARK(NlohmannDumpLines)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
