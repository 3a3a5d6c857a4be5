// lumorix_run_dataset: VIO over a EuRoC-layout data set or a recording.
//
//   lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml>
//                       [--output <file>] [--csv] [--vio-thread]
//                       [--ground-truth <data.csv>]
//                       [--trajectory-png <file>] [--tracking-png <file>]
//                       [--point-clouds <file.ply|file.pcd>] [--key-frames <file>]
//   lumorix_run_dataset <recording folder> [<calibration.json> <config.yaml>]
//                       [--output <file>] [--csv] [--ground-truth <data.csv>]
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
// 4-DoF alignment on standard error.
// With --point-clouds, every point cloud the odometry publishes (track points
// with `trackPointCloud: true`, depth and lidar clouds) is written as
// "<stem>_<n>_<frame>_<kind>.ply" (or .pcd).
// --trajectory-png draws the session's trajectory plot (500 x 1000, ground
// truth in orange beside the estimate in blue) at the end of the run;
// --tracking-png the camera images of the last frame with the tracked
// features, their tracks and the visual update drawn over them. These three
// are for data sets.
// --key-frames registers a mapper callback (which switches SLAM on) and
// writes the IMU poses of the final map's key frames as TUM lines to the
// file; with ground truth, their error is printed beside the error of the
// odometry's outputs nearest the same times. For data sets.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/dataset_runner.hpp"

namespace {

std::string readText(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int usage() {
    std::cerr << "usage: lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml> [--output <file>] "
                 "[--csv] [--vio-thread] [--ground-truth <data.csv>] [--trajectory-png <file>] "
                 "[--tracking-png <file>] [--point-clouds <file.ply|file.pcd>] [--key-frames <file>]\n"
                 "       lumorix_run_dataset <recording folder> [<calibration.json> <config.yaml>] [--output <file>] "
                 "[--csv] [--ground-truth <data.csv>]\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const bool recording = dataset_runner::isRecording(argv[1]);
    // The calibration and configuration files: required for a data set,
    // optional (both or neither) for a recording.
    int first = 4;
    if (recording && (argc < 3 || std::string(argv[2]).rfind("--", 0) == 0)) first = 2;
    if (argc < first) return usage();
    std::string output, groundTruth, keyFramesPath;
    dataset_runner::MapperRun mapper;
    bool csv = false;
    dataset_runner::RunOptions options;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--output" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--ground-truth" && i + 1 < argc) {
            groundTruth = argv[++i];
        } else if (arg == "--point-clouds" && i + 1 < argc) {
            options.pointCloudPath = argv[++i];
        } else if (arg == "--trajectory-png" && i + 1 < argc) {
            options.trajectoryPng = argv[++i];
        } else if (arg == "--tracking-png" && i + 1 < argc) {
            options.trackingPng = argv[++i];
        } else if (arg == "--key-frames" && i + 1 < argc) {
            keyFramesPath = argv[++i];
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--vio-thread") {
            options.vioThread = true;
        } else {
            return usage();
        }
    }
    if (!keyFramesPath.empty()) options.mapper = &mapper;
    if (recording && (!options.pointCloudPath.empty() || !options.trajectoryPng.empty() || !options.trackingPng.empty() ||
                      options.mapper)) {
        std::cerr << "lumorix_run_dataset: --point-clouds, --trajectory-png, --tracking-png and --key-frames are for "
                     "data sets\n";
        return usage();
    }
    try {
        if (first == 4) {
            options.calibrationJson = readText(argv[2]);
            options.configurationYaml = readText(argv[3]);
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
        const auto rows =
            recording ? dataset_runner::replayRecording(argv[1], options) : dataset_runner::run(dataset, options);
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
        std::ofstream file;
        if (!output.empty()) {
            file.open(output);
            if (!file) throw std::runtime_error("cannot write " + output);
        }
        std::ostream &out = output.empty() ? std::cout : file;
        if (csv) dataset_runner::writeCsv(out, rows);
        else dataset_runner::writeTum(out, rows);
        std::vector<trajectory_error::TimedPosition> truth;
        if (recording && groundTruth.empty()) truth = dataset_runner::recordingGroundTruth(argv[1]);
        if (!groundTruth.empty()) truth = dataset_runner::readGroundTruth(groundTruth, dataset.originNs);
        if (!truth.empty()) {
            const auto result =
                trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs), truth);
            std::cerr << "outputs " << rows.size() << ", matched " << result.matched << ", RMSE " << result.rmse
                      << " m, final error " << result.finalError << " m = " << result.finalErrorPercent << " % of "
                      << result.pathLength << " m\n";
        }
        if (options.mapper) {
            std::ofstream keyFrames(keyFramesPath);
            dataset_runner::writeTum(keyFrames, mapper.keyFrames);
            if (!keyFrames) throw std::runtime_error("cannot write " + keyFramesPath);
            std::cerr << "mapper outputs " << mapper.outputs << (mapper.lastFinal ? " (the last final)" : "")
                      << ", key frames " << mapper.keyFrames.size() << ", loop closures " << mapper.loopClosures
                      << ", relocalizations " << mapper.relocalizations << "\n";
            if (!truth.empty() && !mapper.keyFrames.empty()) {
                std::vector<std::int64_t> times;
                for (const auto &row : mapper.keyFrames) times.push_back(row.ns);
                const auto slam = trajectory_error::evaluate(
                    dataset_runner::positionsOf(mapper.keyFrames, dataset.originNs), truth);
                const auto vio = trajectory_error::evaluate(
                    dataset_runner::positionsOf(dataset_runner::rowsNearest(rows, times), dataset.originNs), truth);
                std::cerr << "key-frame RMSE " << slam.rmse << " m (SLAM) beside " << vio.rmse
                          << " m (odometry at the same times)\n";
            }
        }
        if (!options.trajectoryPng.empty()) std::cerr << "trajectory plot: " << options.trajectoryPng << "\n";
        if (!options.trackingPng.empty()) std::cerr << "tracked features: " << options.trackingPng << "\n";
    } catch (const std::exception &e) {
        std::cerr << "lumorix_run_dataset: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
