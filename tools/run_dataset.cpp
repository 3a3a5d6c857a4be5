// lumorix_run_dataset: VIO over a EuRoC-layout data set or a recording.
//
//   lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml>
//                       [--output <file>] [--csv] [--vio-thread]
//                       [--ground-truth <data.csv>]
//                       [--trajectory-png <file>] [--tracking-png <file>]
//                       [--point-clouds <file.ply|file.pcd>] [--key-frames <file>]
//                       [--record <folder>]
//   lumorix_run_dataset <recording folder> [<calibration.json> <config.yaml>]
//                       [--output <file>] [--csv] [--ground-truth <data.csv>]
//   lumorix_run_dataset --help
//
// A data set without mav0/cam1 runs monocular (`useStereo: false` unless the
// configuration sets `useStereo`). For a data set the session's CPU time per
// frame (median and 99th percentile, image decoding excluded) is printed on
// standard error.
// A recording folder (one holding data.jsonl) is replayed as fast as possible
// with its own calibration and configuration unless they are given.
// Writes TUM lines ("seconds px py pz qx qy qz qw", the data set's clock) or
// CSV (ns, pose, velocity, status) to the output file or standard output.
// With ground truth (by default mav0/state_groundtruth_estimate0/data.csv
// when present, or a recording's "groundTruth" lines) prints the error after
// 4-DoF alignment on standard error; without, a summary of the outputs (count,
// TRACKING share, first TRACKING output, length of the estimated path).
// Every output file is checked before the run: a file whose folder does not
// exist or cannot be written ends the runner at once (exit status 1). An
// output that still cannot be written (a full disk) costs no other: every
// other output is written and the figures printed, then each one not written
// is listed ("lumorix_run_dataset: not written: <option or mapSavePath>:
// <message naming the path and the reason>") and the exit status is 1 (the
// signal's, after an interruption). --output keeps whole lines: a line that
// fails part-way is cut back, and nothing more is written to it.
// With --point-clouds, every point cloud the odometry publishes (track points
// with `trackPointCloud: true`, depth and lidar clouds) is written as
// "<stem>_<n>_<frame>_<kind>.ply" (or .pcd); the runner says so when the
// configuration does not set `trackPointCloud` and when nothing was written.
// --trajectory-png draws the session's trajectory plot (500 x 1000, ground
// truth in orange beside the estimate in blue) at the end of the run;
// --tracking-png the camera images of the last frame with the tracked
// features, their tracks and the visual update drawn over them. These three
// are for data sets.
// --key-frames registers a mapper callback (which switches SLAM on) and
// writes the IMU poses of the final map's key frames as TUM lines to the
// file; with ground truth, their error is printed beside the error of the
// odometry's own poses at the same times: the poses the key frames were made
// from, not the outputs, which SLAM moves into its map's frame. For data sets.
// --record <folder> records the run (the session's `recordingFolder`): a
// recording this runner and lumorix.Replay replay. For data sets.
// The outputs are written as they are delivered, one line each.
// Ctrl+C (SIGINT), SIGTERM or SIGHUP (the terminal or ssh session closed)
// stops the run without losing it: the runner stops reading input (data set
// or recording), ends the session (which saves the map and mesh the
// configuration asks for), writes what the run has (the outputs so far, the
// key frames of --key-frames, the pictures) and prints its figures over the
// part that ran, says "interrupted by SIGINT" (SIGTERM, SIGHUP) on standard
// error and exits with status 130 (143 for SIGTERM, 129 for SIGHUP). A second
// SIGINT or SIGTERM ends it at once; a repeated SIGHUP (a closed terminal may
// send it twice) is ignored. Standard output closed by its reader (piped into
// `head`) stops the run the same way: SIGPIPE is ignored, the failed write
// asks for the stop, the message says "interrupted by SIGPIPE" and the status
// is 141. Every file written at the end (map, mesh, key frames, pictures,
// point clouds) is written whole: an end at any moment leaves the previous
// file or the new one at its path; a second signal removes the temporary
// file of the save in progress before the program ends.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/dataset_runner.hpp"
#include "util/file.hpp"
#include "util/output_file.hpp"

namespace {

// The signals that stop the run and keep it, and how the runner names them.
// SIGPIPE is not caught (it is ignored): a write to a standard output its
// reader closed fails with EPIPE, which asks for the stop under its number.
struct StopSignal {
    int number;
    const char *name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The first stop (a signal's number, SIGPIPE for a closed standard output; 0
// for none). Set by the handler or the output writer, read by the run's loops
// between inputs.
std::atomic<int> interruption{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets it");

/// Asks for the stop, as `number`; false when a stop was asked for already.
bool requestStop(int number) {
    int none = 0;
    return interruption.compare_exchange_strong(none, number);
}

/// Only async-signal-safe work. The first signal sets the flag; a second
/// SIGINT or SIGTERM puts its default action back and raises itself again:
/// it is blocked while this handler runs, so it ends the program as soon as
/// the handler returns, after the temporary files of the saves in progress
/// are removed. A SIGHUP after the first stop is ignored: a closed
/// terminal may send it more than once, and nobody is there to ask for the
/// end.
extern "C" void onInterrupt(int number) {
    if (requestStop(number) || number == SIGHUP) return;
    // A save in progress (the map, a picture) leaves no temporary file.
    util::removeTemporariesInProgress();
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(number, &defaults, nullptr);
    raise(number);
}

/// Catches the stop signals for the run, unless the program was started with
/// one ignored (a background job without job control, nohup), which stays
/// so; ignores SIGPIPE.
void catchInterruptions() {
    struct sigaction handler {};
    handler.sa_handler = onInterrupt;
    sigemptyset(&handler.sa_mask);
    for (const StopSignal &stop : kStopSignals) sigaddset(&handler.sa_mask, stop.number);
    // Other threads' system calls go on; the loops see the flag.
    handler.sa_flags = SA_RESTART;
    for (const StopSignal &stop : kStopSignals) {
        struct sigaction previous {};
        if (sigaction(stop.number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(stop.number, &handler, nullptr);
    }
    // The programs the runner starts get the default back (util::Subprocess).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

/// The stop's name in the runner's message.
const char *stopName(int number) {
    if (number == SIGPIPE) return "SIGPIPE (standard output closed)";
    for (const StopSignal &stop : kStopSignals) {
        if (stop.number == number) return stop.name;
    }
    return "a signal";
}

std::string readText(const std::string &path) {
    // A folder opens for reading but reads as nothing: the defaults would be
    // used in silence.
    if (util::isDirectory(path)) throw std::runtime_error("cannot read " + path + ": it is a folder, not a file");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char *const kUsage =
    "usage: lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml> [--output <file>] "
    "[--csv] [--vio-thread] [--ground-truth <data.csv>] [--trajectory-png <file>] "
    "[--tracking-png <file>] [--point-clouds <file.ply|file.pcd>] [--key-frames <file>] [--record <folder>]\n"
    "       lumorix_run_dataset <recording folder> [<calibration.json> <config.yaml>] [--output <file>] "
    "[--csv] [--ground-truth <data.csv>]\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

int help() {
    std::cout << kUsage << "\n"
              << "  --output <file>         the estimate as TUM lines (standard output without it)\n"
                 "  --csv                   CSV with velocity and status instead of TUM\n"
                 "  --vio-thread            run the odometry in its own thread, as a live session would\n"
                 "  --ground-truth <file>   EuRoC ground truth (default: mav0/state_groundtruth_estimate0/data.csv)\n"
                 "  --trajectory-png <file> the trajectory plot at the end of the run\n"
                 "  --tracking-png <file>   the last frame with its tracked features\n"
                 "  --point-clouds <stem.ply|stem.pcd>\n"
                 "                          every published point cloud, one file each:\n"
                 "                          <stem>_<n>_<frame>_<kind>.ply (n counts from 0, kind 0 processed,\n"
                 "                          1 raw lidar); track point clouds need trackPointCloud: true\n"
                 "  --key-frames <file>     the final map's key frames as TUM lines; switches SLAM on\n"
                 "                          (useSlam) through a mapper callback\n"
                 "  --record <folder>       record the run into a folder that lumorix.Replay and this\n"
                 "                          runner replay\n"
                 "Every output file's folder must exist: it is checked before the run starts.\n"
                 "The outputs are written as they are delivered. Ctrl+C (SIGINT), SIGTERM or SIGHUP stops the\n"
                 "run and keeps it: input stops, the session ends (saving the map and mesh the configuration asks\n"
                 "for), what the run has is written and its figures printed, then the runner says it was\n"
                 "interrupted and exits with status 130 (SIGINT), 143 (SIGTERM) or 129 (SIGHUP). A second SIGINT\n"
                 "or SIGTERM ends it at once. Standard output closed by its reader (| head) stops it the same\n"
                 "way, with status 141. Files written at the end are replaced whole, never left half-written.\n"
                 "An output that cannot be written (a full disk) is listed with its reason once every other one is\n"
                 "written and the figures are printed; the exit status is then 1.\n";
    return 0;
}

/// True when the YAML text sets `key` to a true value on a line of its own.
bool setsTrue(const std::string &yaml, const std::string &key) {
    std::istringstream in(yaml);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        const std::size_t colon = value.find_first_not_of(" \t");
        if (colon == std::string::npos || value[colon] != ':') continue;
        value = value.substr(colon + 1);
        const std::size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t\r");
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        return value == "true" || value == "True" || value == "TRUE" || value == "1";
    }
    return false;
}

/// The command line after the recording or data-set folder.
struct CommandLine {
    bool recording = false;
    /// Index of the first option: 4 after calibration and configuration, 2 without.
    int first = 4;
    std::string output, groundTruth, keyFramesPath;
    bool csv = false;
    dataset_runner::RunOptions options;
};

/// Reads the options into `c`; false for an unknown one.
bool parseOptions(int argc, char **argv, CommandLine &c) {
    dataset_runner::RunOptions &options = c.options;
    for (int i = c.first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--output" && i + 1 < argc) {
            c.output = argv[++i];
        } else if (arg == "--ground-truth" && i + 1 < argc) {
            c.groundTruth = argv[++i];
        } else if (arg == "--point-clouds" && i + 1 < argc) {
            options.pointCloudPath = argv[++i];
        } else if (arg == "--trajectory-png" && i + 1 < argc) {
            options.trajectoryPng = argv[++i];
        } else if (arg == "--tracking-png" && i + 1 < argc) {
            options.trackingPng = argv[++i];
        } else if (arg == "--key-frames" && i + 1 < argc) {
            c.keyFramesPath = argv[++i];
        } else if (arg == "--record" && i + 1 < argc) {
            options.recordingFolder = argv[++i];
        } else if (arg == "--csv") {
            c.csv = true;
        } else if (arg == "--vio-thread") {
            options.vioThread = true;
        } else {
            return false;
        }
    }
    return true;
}

/// Every output is checked before the run, so that no run is lost to a
/// file that cannot be written at its end. False (after the message) when
/// one cannot be written.
bool outputsWritable(const CommandLine &c) {
    const std::pair<const char *, const std::string *> outputs[] = {
        {"--output", &c.output},
        {"--trajectory-png", &c.options.trajectoryPng},
        {"--tracking-png", &c.options.trackingPng},
        {"--point-clouds", &c.options.pointCloudPath},
        {"--key-frames", &c.keyFramesPath}};
    for (const auto &[option, path] : outputs) {
        if (path->empty()) continue;
        const std::string problem = util::fileWriteProblem(*path);
        if (!problem.empty()) {
            std::cerr << "lumorix_run_dataset: " << option << " " << *path << ": cannot write: " << problem << "\n";
            return false;
        }
    }
    if (!c.options.recordingFolder.empty() && util::fileExists(c.options.recordingFolder)) {
        std::cerr << "lumorix_run_dataset: --record " << c.options.recordingFolder << ": it is a file, not a folder\n";
        return false;
    }
    return true;
}

/// A text file written as the run goes, through its descriptor: every write
/// checked, and a write that fails part-way is cut back, so that the file
/// ends with the last whole piece written. The first failure names the
/// path and the system's reason, and no piece is written after it.
class LineFile {
public:
    LineFile() = default;
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;
    ~LineFile() { close(); }

    /// Opens (creates or empties) `path`, named `shown` in messages; the
    /// error, empty on success.
    std::string open(const std::string &path, const std::string &shown) {
        shown_ = shown;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) error_ = "cannot write " + shown_ + ": " + std::strerror(errno);
        return error_;
    }

    /// Appends `piece` whole; false (and the file cut back to its size
    /// before) when it fails.
    bool write(const std::string &piece) {
        if (!error_.empty() || fd_ < 0) return false;
        std::size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = "cannot write " + shown_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
                if (done > 0 && ::ftruncate(fd_, off_t(size_)) != 0) {
                    error_ += " (and cannot cut it back to its last whole line: " + std::string(std::strerror(errno)) +
                              ")";
                }
                return false;
            }
            done += std::size_t(n);
        }
        size_ += done;
        return true;
    }

    /// Closes the file: the first error, empty when every write and the close
    /// succeeded.
    std::string close() {
        if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) {
            error_ = "cannot write " + shown_ + ": " + std::strerror(errno);
        }
        fd_ = -1;
        return error_;
    }

    const std::string &error() const { return error_; }

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    std::string shown_;
    std::string error_;
};

/// The mapper's outputs: the key frames written, their counts, and the key
/// frames' error beside the odometry's at the same times.
void reportMapper(const CommandLine &c, const dataset_runner::MapperRun &mapper, const dataset_runner::Dataset &dataset,
                  const std::vector<trajectory_error::TimedPosition> &truth,
                  std::vector<dataset_runner::UnwrittenOutput> &unwritten) {
    const std::string error = util::writeStreamWhole(c.keyFramesPath, [&](std::ostream &keyFrames) {
        dataset_runner::writeTum(keyFrames, mapper.keyFrames);
        return bool(keyFrames);
    });
    if (!error.empty()) unwritten.push_back({"--key-frames", c.keyFramesPath, error});
    std::cerr << "mapper outputs " << mapper.outputs << (mapper.lastFinal ? " (the last final)" : "")
              << ", key frames " << mapper.keyFrames.size() << ", loop closures " << mapper.loopClosures
              << ", relocalizations " << mapper.relocalizations << "\n";
    if (!truth.empty() && !mapper.keyFrames.empty()) {
        const dataset_runner::KeyFrameFigure figure = dataset_runner::keyFrameFigure(mapper, truth, dataset.originNs);
        std::cerr << "key-frame RMSE " << figure.keyFrames.rmse << " m (SLAM)";
        if (figure.odometry.matched > 0) {
            std::cerr << " beside " << figure.odometry.rmse
                      << " m (the odometry's own poses the key frames were made from, before SLAM moved the "
                         "outputs)\n";
        } else {
            std::cerr << "; the odometry's own poses are not known\n";
        }
    }
}

/// Runs the data set or recording and writes and reports its results.
void runAndReport(char **argv, CommandLine &c, const dataset_runner::MapperRun &mapper,
                  const std::size_t &pointClouds, std::vector<dataset_runner::UnwrittenOutput> &unwritten) {
    dataset_runner::RunOptions &options = c.options;
    const bool recording = c.recording;
    std::string &groundTruth = c.groundTruth;
    if (c.first == 4) {
        options.calibrationJson = readText(argv[2]);
        options.configurationYaml = readText(argv[3]);
    }
    if (!options.pointCloudPath.empty() && !setsTrue(options.configurationYaml, "trackPointCloud")) {
        std::cerr << "lumorix_run_dataset: note: --point-clouds writes track point clouds only with "
                     "trackPointCloud: true, which the configuration does not set; depth and lidar clouds are "
                     "written when the session makes them\n";
    }
    if (options.mapper && !setsTrue(options.configurationYaml, "useSlam")) {
        std::cerr << "lumorix_run_dataset: note: --key-frames switches SLAM on (useSlam: true)\n";
    }
    dataset_runner::Dataset dataset;
    if (!recording) dataset = dataset_runner::readAsl(argv[1]);
    if (groundTruth.empty() && !recording) {
        const std::string fallback = std::string(argv[1]) + "/mav0/state_groundtruth_estimate0/data.csv";
        if (std::ifstream(fallback).good()) groundTruth = fallback;
    }
    if (!recording && !groundTruth.empty() && !options.trajectoryPng.empty()) {
        options.groundTruth = dataset_runner::readGroundTruthPoses(groundTruth, dataset.originNs);
    }
    std::vector<double> frameCpu;
    options.frameCpuSeconds = &frameCpu;
    // The outputs are written as they come, so that a run cut short keeps
    // them: to the file one whole line at a time (a line that cannot be
    // written is cut back, and the rest of the run goes on without it).
    LineFile file;
    if (!c.output.empty()) {
        const std::string error = file.open(c.output, c.output);
        if (!error.empty()) throw std::runtime_error(error);
    }
    const bool toStandardOutput = c.output.empty();
    const auto writeLine = [&file, toStandardOutput](const std::string &line) {
        if (!toStandardOutput) {
            file.write(line);
            return;
        }
        if (!std::cout) return;
        errno = 0;
        std::cout << line;
        std::cout.flush();
        // Its reader is gone (| head): the run stops and keeps what it has.
        if (!std::cout && errno == EPIPE) requestStop(SIGPIPE);
    };
    if (c.csv) {
        std::ostringstream header;
        dataset_runner::writeCsv(header, {});
        writeLine(header.str());
    }
    options.outputWritten = [&writeLine, csv = c.csv](const dataset_runner::OutputRow &row) {
        std::ostringstream line;
        if (csv) dataset_runner::writeCsv(line, {row}, false);
        else dataset_runner::writeTum(line, {row});
        writeLine(line.str());
    };
    options.stopRequested = [] { return interruption.load(std::memory_order_relaxed) != 0; };
    options.unwritten = &unwritten;
    const auto rows =
        recording ? dataset_runner::replayRecording(argv[1], options) : dataset_runner::run(dataset, options);
    if (!toStandardOutput) {
        const std::string error = file.close();
        if (!error.empty()) unwritten.push_back({"--output", c.output, error});
    }
    // A standard output that failed after a stop (its reader gone, the terminal
    // closed) does not keep the rest from being written.
    if (toStandardOutput && !std::cout && interruption.load() == 0) {
        unwritten.push_back({"standard output", "", "cannot write the outputs to standard output"});
    }
    if (const int caught = interruption.load()) {
        std::cerr << "lumorix_run_dataset: interrupted by " << stopName(caught)
                  << ": input stopped and the session ended; what the run has is written and its figures are "
                     "over the part that ran\n";
    }
    if (!recording) {
        const dataset_runner::Percentiles cpu = dataset_runner::percentiles(frameCpu);
        const std::string layout = dataset.depth            ? std::string("RGB-D")
                                   : dataset.cameras > 2 ? std::to_string(dataset.cameras) + " cameras"
                                   : dataset.stereo      ? std::string("stereo")
                                                         : std::string("monocular");
        std::cerr << layout << ", " << frameCpu.size()
                  << " frames, session CPU per frame (image decoding excluded): median " << 1e3 * cpu.median
                  << " ms, p99 " << 1e3 * cpu.p99 << " ms\n";
    }
    std::vector<trajectory_error::TimedPosition> truth;
    if (recording && groundTruth.empty()) truth = dataset_runner::recordingGroundTruth(argv[1]);
    if (!groundTruth.empty()) truth = dataset_runner::readGroundTruth(groundTruth, dataset.originNs);
    if (!truth.empty()) {
        const auto result = trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs), truth);
        std::cerr << "outputs " << rows.size() << ", matched " << result.matched << ", RMSE " << result.rmse
                  << " m, final error " << result.finalError << " m = " << result.finalErrorPercent << " % of "
                  << result.pathLength << " m\n";
    } else {
        std::cerr << dataset_runner::summaryLine(rows) << "\n";
    }
    if (!options.pointCloudPath.empty()) {
        std::cerr << "point clouds written: " << pointClouds;
        if (pointClouds == 0) std::cerr << " (none published: track point clouds need trackPointCloud: true)";
        std::cerr << "\n";
    }
    if (!options.recordingFolder.empty()) std::cerr << "recording: " << options.recordingFolder << "\n";
    if (options.mapper) reportMapper(c, mapper, dataset, truth, unwritten);
    const auto written = [&unwritten](const std::string &path) {
        return std::none_of(unwritten.begin(), unwritten.end(),
                            [&path](const dataset_runner::UnwrittenOutput &failure) { return failure.path == path; });
    };
    if (!options.trajectoryPng.empty() && written(options.trajectoryPng)) {
        std::cerr << "trajectory plot: " << options.trajectoryPng << "\n";
    }
    if (!options.trackingPng.empty() && written(options.trackingPng)) {
        std::cerr << "tracked features: " << options.trackingPng << "\n";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return help();
    }
    CommandLine c;
    c.recording = dataset_runner::isRecording(argv[1]);
    // The calibration and configuration files: required for a data set,
    // optional (both or neither) for a recording.
    if (c.recording && (argc < 3 || std::string(argv[2]).rfind("--", 0) == 0)) c.first = 2;
    if (argc < c.first) return usage();
    dataset_runner::MapperRun mapper;
    if (!parseOptions(argc, argv, c)) return usage();
    dataset_runner::RunOptions &options = c.options;
    if (!c.keyFramesPath.empty()) options.mapper = &mapper;
    if (c.recording && (!options.pointCloudPath.empty() || !options.trajectoryPng.empty() ||
                        !options.trackingPng.empty() || options.mapper || !options.recordingFolder.empty())) {
        std::cerr << "lumorix_run_dataset: --point-clouds, --trajectory-png, --tracking-png, --key-frames and --record "
                     "are for data sets\n";
        return usage();
    }
    if (!outputsWritable(c)) return 1;
    std::size_t pointClouds = 0;
    options.pointCloudsWritten = &pointClouds;
    catchInterruptions();
    // The outputs that could not be written: the others are written and the
    // figures printed all the same, then these are listed and the status is 1.
    std::vector<dataset_runner::UnwrittenOutput> unwritten;
    const auto listUnwritten = [&unwritten] {
        for (const dataset_runner::UnwrittenOutput &failure : unwritten) {
            std::cerr << "lumorix_run_dataset: not written: " << failure.what << ": " << failure.message << "\n";
        }
    };
    try {
        runAndReport(argv, c, mapper, pointClouds, unwritten);
    } catch (const std::exception &e) {
        std::cerr << "lumorix_run_dataset: " << e.what() << "\n";
        listUnwritten();
        // After an interruption the signal's status wins: the error may be
        // its doing (a Ctrl+C reaches the ffmpeg programs of the terminal's
        // process group too).
        if (const int caught = interruption.load()) {
            std::cerr << "lumorix_run_dataset: interrupted by " << stopName(caught) << "\n";
            return 128 + caught;
        }
        return 1;
    }
    listUnwritten();
    const int caught = interruption.load();
    return caught ? 128 + caught : unwritten.empty() ? 0 : 1;
}
