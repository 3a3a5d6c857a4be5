// lumorix_run_dataset: VIO over a EuRoC-layout data set.
//
//   lumorix_run_dataset <dataset folder> <calibration.json> <config.yaml>
//                       [--output <file>] [--csv] [--vio-thread]
//                       [--ground-truth <data.csv>]
//                       [--trajectory-png <file>] [--tracking-png <file>]
//
// Writes TUM lines ("seconds px py pz qx qy qz qw", the data set's clock) or
// CSV (ns, pose, velocity, status) to the output file or standard output.
// With ground truth (by default mav0/state_groundtruth_estimate0/data.csv
// when present) prints the error after 4-DoF alignment on standard error.
// --trajectory-png draws the session's trajectory plot (500 x 1000, ground
// truth in orange beside the estimate in blue) at the end of the run;
// --tracking-png the camera images of the last frame with the tracked
// features, their tracks and the visual update drawn over them.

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
                 "[--tracking-png <file>]\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return usage();
    std::string output, groundTruth;
    bool csv = false;
    dataset_runner::RunOptions options;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--output" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--ground-truth" && i + 1 < argc) {
            groundTruth = argv[++i];
        } else if (arg == "--trajectory-png" && i + 1 < argc) {
            options.trajectoryPng = argv[++i];
        } else if (arg == "--tracking-png" && i + 1 < argc) {
            options.trackingPng = argv[++i];
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--vio-thread") {
            options.vioThread = true;
        } else {
            return usage();
        }
    }
    try {
        const dataset_runner::Dataset dataset = dataset_runner::readAsl(argv[1]);
        options.calibrationJson = readText(argv[2]);
        options.configurationYaml = readText(argv[3]);
        if (groundTruth.empty()) {
            const std::string fallback = std::string(argv[1]) + "/mav0/state_groundtruth_estimate0/data.csv";
            if (std::ifstream(fallback).good()) groundTruth = fallback;
        }
        if (!groundTruth.empty() && !options.trajectoryPng.empty()) {
            options.groundTruth = dataset_runner::readGroundTruthPoses(groundTruth, dataset.originNs);
        }
        const auto rows = dataset_runner::run(dataset, options);
        std::ofstream file;
        if (!output.empty()) {
            file.open(output);
            if (!file) throw std::runtime_error("cannot write " + output);
        }
        std::ostream &out = output.empty() ? std::cout : file;
        if (csv) dataset_runner::writeCsv(out, rows);
        else dataset_runner::writeTum(out, rows);
        if (!groundTruth.empty()) {
            const auto truth = dataset_runner::readGroundTruth(groundTruth, dataset.originNs);
            const auto result =
                trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs), truth);
            std::cerr << "outputs " << rows.size() << ", matched " << result.matched << ", RMSE " << result.rmse
                      << " m, final error " << result.finalError << " m = " << result.finalErrorPercent << " % of "
                      << result.pathLength << " m\n";
        }
        if (!options.trajectoryPng.empty()) std::cerr << "trajectory plot: " << options.trajectoryPng << "\n";
        if (!options.trackingPng.empty()) std::cerr << "tracked features: " << options.trackingPng << "\n";
    } catch (const std::exception &e) {
        std::cerr << "lumorix_run_dataset: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
