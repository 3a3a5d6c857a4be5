// lumorix_run_dataset: VIO over a EuRoC-layout data set or a recording.
//
//   lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml>
//                       [--output <file>] [--csv] [--vio-thread]
//                       [--ground-truth <data.csv>]
//   lumorix_run_dataset <recording folder> [<calibration.json> <config.yaml>]
//                       [--output <file>] [--csv]
//
// A recording folder (one holding data.jsonl) is replayed as fast as possible
// with its own calibration and configuration unless they are given.
// Writes TUM lines ("seconds px py pz qx qy qz qw", the data set's clock) or
// CSV (ns, pose, velocity, status) to the output file or standard output.
// With ground truth (by default mav0/state_groundtruth_estimate0/data.csv
// when present, or a recording's "groundTruth" lines) prints the error after
// 4-DoF alignment on standard error.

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
                 "[--csv] [--vio-thread] [--ground-truth <data.csv>]\n"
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
    std::string output, groundTruth;
    bool csv = false;
    dataset_runner::RunOptions options;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--output" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--ground-truth" && i + 1 < argc) {
            groundTruth = argv[++i];
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--vio-thread") {
            options.vioThread = true;
        } else {
            return usage();
        }
    }
    try {
        if (first == 4) {
            options.calibrationJson = readText(argv[2]);
            options.configurationYaml = readText(argv[3]);
        }
        dataset_runner::Dataset dataset;
        if (!recording) dataset = dataset_runner::readAsl(argv[1]);
        const auto rows =
            recording ? dataset_runner::replayRecording(argv[1], options) : dataset_runner::run(dataset, options);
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
        if (groundTruth.empty() && !recording) {
            const std::string fallback = std::string(argv[1]) + "/mav0/state_groundtruth_estimate0/data.csv";
            if (std::ifstream(fallback).good()) groundTruth = fallback;
        }
        if (!groundTruth.empty()) truth = dataset_runner::readGroundTruth(groundTruth, dataset.originNs);
        if (!truth.empty()) {
            const auto result =
                trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs), truth);
            std::cerr << "outputs " << rows.size() << ", matched " << result.matched << ", RMSE " << result.rmse
                      << " m, final error " << result.finalError << " m = " << result.finalErrorPercent << " % of "
                      << result.pathLength << " m\n";
        }
    } catch (const std::exception &e) {
        std::cerr << "lumorix_run_dataset: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
