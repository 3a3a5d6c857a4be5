// Replay input throughput:
// - data.jsonl lines per second through the recording reader (file reading,
//   JSON parsing, record filling) beside a bare nlohmann parse loop over the
//   same lines, with heap allocations per line;
// - frames per second of one camera through VideoInput with read-ahead, for
//   640x400 ffv1 (grey) and x264 (crf 15) videos, beside cv::VideoCapture
//   (FFmpeg back end) on the same files: the steady state (opening the video
//   and its first frame are not timed), and the opening on its own;
// - PNG folders (8-bit grey, 16-bit depth) through VideoInput beside cv::imread.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/bench_support.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/video_input.hpp"
#include "util/counting_new.hpp"
#include "util/file.hpp"
#include "util/string.hpp"
#include "util/subprocess.hpp"

namespace {

// Generates replay inputs in one temporary folder and times how fast they are read back. The JSON
// lines, the videos and the PNG folders are each made on first use and then shared, so a reader
// and its counterpart work on the same files. Every benchmark asks for its input before its timed
// loop, which keeps generation out of the results. The throughput loops read until the input ends
// and add up what they got over the iterations, so the totals go to SetItemsProcessed without a
// multiplication.
constexpr int kWidth = 640, kHeight = 400;

// grayFrames sizes its noise image and counts its crops from this value, so it has to stay the
// same within a run.
int frameCount() { return bench::smokeRun() ? 5 : 300; }
int lineCount() { return bench::smokeRun() ? 2000 : 100000; }

// Owns a unique directory for its lifetime and deletes it with its contents at the end.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lumorix_replay_bench_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        // With an error_code, remove_all reports a failed deletion without a filesystem exception,
        // which must not leave a destructor.
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// A single instance for the process: generated files outlast the benchmark that made them and go
// away at exit.
Folder &folder() {
    static Folder out;
    return out;
}

// A recording's mix: ten IMU lines per stereo frame line, a GNSS fix now and then.
const std::vector<std::string> &lines() {
    // Runs once. Besides filling the vector it writes data.jsonl, and the benchmarks below call
    // lines() just for that file.
    static const std::vector<std::string> out = [] {
        std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0.0, 0.1);
        int frame = 0;
        // The limit is on lines, not on i, because one pass can add up to three: an IMU line, a
        // frame line and a GNSS line.
        for (int i = 0; int(lines.size()) < lineCount(); ++i) {
            // Steps of 2.5 ms shared by two alternating sensors give 200 Hz for each. A frame line
            // every tenth step comes at 40 Hz and a GNSS line every 400 steps once a second.
            const double t = 100.0 + i * 0.0025;
            const char *type = i % 2 ? "gyroscope" : "accelerometer";
            lines.push_back(nlohmann::json{{"sensor", {{"type", type}, {"values", {noise(random), noise(random),
                                                                                    9.81 + noise(random)}}}},
                                           {"time", t}}
                                .dump());
            if (i % 10 == 9) {
                nlohmann::json entries = nlohmann::json::array();
                for (int c = 0; c < 2; ++c) {
                    entries.push_back({{"cameraInd", c},
                                       {"cameraParameters",
                                        {{"focalLengthX", 455.2 + noise(random)},
                                         {"focalLengthY", 455.9},
                                         {"principalPointX", 320.1},
                                         {"principalPointY", 200.3}}},
                                       {"colorFormat", "gray"},
                                       {"height", kHeight},
                                       {"number", frame},
                                       {"width", kWidth}});
                }
                // The number is raised only here, after both camera entries have used it, so the
                // entries and their record agree. The time is that of the IMU line just before: i
                // = 9 gives frame 0 at 100.0225.
                lines.push_back(nlohmann::json{{"frames", entries}, {"number", frame++}, {"time", t}}.dump());
            }
            if (i % 400 == 399) {
                lines.push_back(
                    R"({"gps":{"accuracy":2.5,"altitude":12.5,"enuPositionCovariance":[[6.25,0.0,0.0],[0.0,6.25,0.0],[0.0,0.0,6.25]],"latitude":60.1699,"longitude":24.9384},"time":)" +
                    std::to_string(t) + "}");
            }
        }
        // The last pass can overshoot the target by up to two lines; cutting them makes the file
        // exactly lineCount() lines long, the version line included.
        lines.resize(std::size_t(lineCount()));
        std::ofstream file(folder().path + "/data.jsonl");
        for (const std::string &line : lines) file << line << '\n';
        return lines;
    }();
    return out;
}

void BM_RecordingReader(benchmark::State &state) {
    lines();
    const CommandLineParameters parameters;
    replay::InputJSONL input(folder().path, parameters);
    odometry::InputRecord record;
    std::size_t count = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        // Rewinding lets one reader serve every iteration. It is timed, but its allocations are
        // not counted, as the counter is read after it.
        input.rewind();
        const std::size_t before = util_test::allocationsOnThisThread();
        while (input.next(record)) ++count;
        allocations += util_test::allocationsOnThisThread() - before;
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(std::int64_t(count));
    // The divisor is the number of records that next() delivered over the whole run.
    state.counters["allocs/line"] = double(allocations) / double(count);
}
BENCHMARK(BM_RecordingReader)->Unit(benchmark::kMillisecond);

// The same file read with getline and parsed by nlohmann, no record filled.
void BM_BareNlohmannParse(benchmark::State &state) {
    lines();
    std::size_t count = 0;
    std::size_t allocations = 0;
    // Declared outside the loop so that getline reuses its capacity and the count shows mainly
    // what parsing allocates.
    std::string line;
    for (auto _ : state) {
        std::ifstream file(folder().path + "/data.jsonl");
        const std::size_t before = util_test::allocationsOnThisThread();
        while (std::getline(file, line)) {
            benchmark::DoNotOptimize(nlohmann::json::parse(line));
            ++count;
        }
        allocations += util_test::allocationsOnThisThread() - before;
    }
    state.SetItemsProcessed(std::int64_t(count));
    state.counters["allocs/line"] = double(allocations) / double(count);
}
BENCHMARK(BM_BareNlohmannParse)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

std::vector<cv::Mat> grayFrames() {
    // One extra noise column per frame leaves room for the sliding crop. With 300 frames the
    // enlarged image is 388 * 8 = 3104 pixels wide, and the last crop ends at 8 * 299 + 640 =
    // 3032.
    cv::Mat noise(kHeight / 8 + 8, kWidth / 8 + 8 + frameCount(), CV_8U);
    cv::randu(noise, 0, 255);
    cv::Mat big;
    cv::resize(noise, big, cv::Size(noise.cols * 8, noise.rows * 8), 0, 0, cv::INTER_CUBIC);
    std::vector<cv::Mat> frames;
    // Each frame moves the view by 8 pixels, one noise cell. A crop keeps the row stride of the
    // big image; clone() packs the rows, which encode and pngFolder need when they read the data
    // as one block.
    for (int i = 0; i < frameCount(); ++i) frames.push_back(big(cv::Rect(8 * i, 0, kWidth, kHeight)).clone());
    return frames;
}

std::string encode(const std::string &name, const std::vector<std::string> &codec) {
    const std::string path = folder().path + "/" + name;
    // The name alone is the cache key, so each set of codec options needs its own name.
    if (std::filesystem::exists(path)) return path;
    // Raw video has no header, so pixel format, size and rate must be given, and before -i, to
    // apply to the input. The codec options are added after it and so apply to the output.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray",
                                     "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "30", "-i",
                                     "-"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path);
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDIN;
    options.quiet = true;
    util::Subprocess encoder(argv, options);
    // At one byte per pixel total() is also the size in bytes: 640 * 400 = 256000 per frame.
    for (const cv::Mat &frame : grayFrames()) encoder.writeAll(frame.data, frame.total());
    encoder.close();
    return path;
}

std::string videoOf(int codec) {
    return codec == 0 ? encode("ffv1.mkv", {"-c:v", "ffv1"})
                      : encode("x264.mp4", {"-c:v", "libx264", "-crf", "15", "-pix_fmt", "yuv420p"});
}

void BM_VideoInput(benchmark::State &state) {
    const std::string path = videoOf(int(state.range(0)));
    std::size_t frames = 0;
    for (auto _ : state) {
        replay::VideoInputOptions options;
        options.path = path;
        options.grayscale = true;
        options.readAhead = true;
        state.PauseTiming();
        auto input = replay::VideoInput::build(options);
        // Taking frame 0 while the clock is paused leaves opening and decoder start out of the
        // result; the timed loop therefore begins at 1.
        input->nextFrame(0);
        state.ResumeTiming();
        for (int n = 1;; ++n) {
            const auto frame = input->nextFrame(n);
            // The end of the video shows as a frame of width 0, not as a null pointer.
            if (frame->getWidth() == 0) break;
            ++frames;
        }
        state.PauseTiming();
        input.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(frames));
    state.SetLabel(state.range(0) == 0 ? "ffv1 grey" : "x264 crf 15, to grey");
}
BENCHMARK(BM_VideoInput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvVideoCapture(benchmark::State &state) {
    const std::string path = videoOf(int(state.range(0)));
    std::size_t frames = 0;
    cv::Mat frame, gray;
    for (auto _ : state) {
        state.PauseTiming();
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        capture.read(frame);
        state.ResumeTiming();
        while (capture.read(frame)) {
            // The capture delivers BGR, so this conversion belongs to the timed work: VideoInput
            // is asked for grey directly.
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            ++frames;
        }
    }
    state.SetItemsProcessed(std::int64_t(frames));
    state.SetLabel(state.range(0) == 0 ? "ffv1, BGR to grey" : "x264 crf 15, BGR to grey");
}
BENCHMARK(BM_OpenCvVideoCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening: probing the file, starting the decoder, the first frame.
void BM_VideoInputOpen(benchmark::State &state) {
    const std::string path = videoOf(int(state.range(0)));
    for (auto _ : state) {
        replay::VideoInputOptions options;
        options.path = path;
        options.grayscale = true;
        auto input = replay::VideoInput::build(options);
        // Asking for the first frame makes the measurement last until a picture is there, not just
        // until build() returns.
        benchmark::DoNotOptimize(input->nextFrame(0));
        state.PauseTiming();
        // Shutting the input down is kept out of the opening time.
        input.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_VideoInputOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvVideoCaptureOpen(benchmark::State &state) {
    const std::string path = videoOf(int(state.range(0)));
    cv::Mat frame;
    for (auto _ : state) {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        capture.read(frame);
        benchmark::DoNotOptimize(frame.data);
    }
}
BENCHMARK(BM_OpenCvVideoCaptureOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------

std::string pngFolder(int bitDepth) {
    const std::string path = folder().path + (bitDepth == 16 ? "/frames2" : "/frames1");
    // An existing folder is taken as complete, so the frames are written once per bit depth.
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(path);
    const std::vector<cv::Mat> frames = grayFrames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string file = util::formatString("%s/%08zu.png", path.c_str(), i);
        if (bitDepth == 8) {
            lodepng::encode(file, frames[i].data, kWidth, kHeight, LCT_GREY, 8);
        } else {
            std::vector<unsigned char> bytes;
            for (int k = 0; k < kWidth * kHeight; ++k) {
                // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 100
                // becomes 25700 and 255 becomes 65535.
                const unsigned v = frames[i].data[k] * 257u;
                // PNG stores 16-bit samples with the high byte first, and lodepng takes its raw
                // input in that order.
                bytes.push_back(static_cast<unsigned char>(v >> 8));
                bytes.push_back(static_cast<unsigned char>(v & 0xff));
            }
            lodepng::encode(file, bytes, kWidth, kHeight, LCT_GREY, 16);
        }
    }
    return path;
}

void BM_PngFolderVideoInput(benchmark::State &state) {
    const std::string path = pngFolder(int(state.range(0)));
    std::size_t frames = 0;
    for (auto _ : state) {
        replay::VideoInputOptions options;
        options.path = path;
        options.isImageFolder = true;
        options.readAhead = true;
        // Unlike in BM_VideoInput, opening is timed here and counting starts at frame 0.
        auto input = replay::VideoInput::build(options);
        for (int n = 0;; ++n) {
            const auto frame = input->nextFrame(n);
            if (frame->getWidth() == 0) break;
            ++frames;
        }
    }
    state.SetItemsProcessed(std::int64_t(frames));
    state.SetLabel(state.range(0) == 8 ? "8-bit grey PNG" : "16-bit PNG");
}
BENCHMARK(BM_PngFolderVideoInput)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvImread(benchmark::State &state) {
    const std::string path = pngFolder(int(state.range(0)));
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t i = 0;; ++i) {
            // Must match the name pattern in pngFolder, which numbers from 0 without gaps; the
            // first missing file ends the pass.
            const std::string file = util::formatString("%s/%08zu.png", path.c_str(), i);
            if (!util::fileExists(file)) break;
            // Without IMREAD_ANYDEPTH the 16-bit images would be reduced to 8 bits, and the two
            // readers would do different work.
            const cv::Mat image = cv::imread(file, cv::IMREAD_ANYDEPTH | cv::IMREAD_GRAYSCALE);
            if (image.empty()) break;
            ++frames;
        }
    }
    state.SetItemsProcessed(std::int64_t(frames));
    state.SetLabel(state.range(0) == 8 ? "8-bit grey PNG" : "16-bit PNG");
}
// The arguments are bit depths, which pngFolder turns into the folder to read.
BENCHMARK(BM_OpenCvImread)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
