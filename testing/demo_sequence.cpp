// lumorix_demo_sequence: writes the sequence of the demo that ends
// scripts/setup.sh.
//
//   lumorix_demo_sequence <folder> [--seconds <s>]
//
// The synthetic test room, 20 s by default: 2 s standing still, then handheld
// motion; stereo 640 x 480 at 20 Hz and a 200 Hz IMU with noise and bias, all
// from fixed seeds. Written in the EuRoC layout the data-set runner reads
// (<folder>/mav0/cam0, cam1, imu0, and the ground truth in
// mav0/state_groundtruth_estimate0/data.csv), with <folder>/calibration.json
// and <folder>/config.yaml beside it.

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/synthetic_dataset.hpp"

namespace {

// The configuration of the demo run: the odometry in the caller's thread, so
// that every run gives the same result, and the recording's videos lossless
// (ffv1), so that a replay of the recording gives the live run's outputs bit
// for bit. A lossy video (the runner's default, x264) changes the images the
// replay tracks: on the 20 s demo 380 outputs instead of 388, the first 0.1 s
// later, positions up to 9 mm apart. ffv1 takes 112 MB for the 20 s (x264:
// 8 MB) and about as long to encode.
const char *const kConfiguration =
    "# lumorix demo: the synthetic stereo sequence written by lumorix_demo_sequence.\n"
    "vioThread: false\n"
    "videoRecordingEncoder: ffv1\n";

int usage() {
    std::cerr << "usage: lumorix_demo_sequence <folder> [--seconds <s>]\n";
    return 2;
}

bool writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out) std::cerr << "lumorix_demo_sequence: cannot write " << path << "\n";
    return bool(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    synthetic_dataset::Options options;
    options.duration = 20.0;
    options.standstill = 2.0;
    options.seed = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            const char *text = argv[++i];
            char *end = nullptr;
            errno = 0;
            const double seconds = std::strtod(text, &end);
            // At least a second of motion after the standstill, at most ten minutes.
            if (end == text || *end != '\0' || errno != 0 || !(seconds >= options.standstill + 1.0) ||
                seconds > 600.0) {
                std::cerr << "lumorix_demo_sequence: --seconds wants a number from 3 to 600, not '" << text << "'\n";
                return 2;
            }
            options.duration = seconds;
        } else {
            return usage();
        }
    }
    const std::string folder = argv[1];
    try {
        const std::string calibration = synthetic_dataset::write(folder, options);
        if (!writeText(folder + "/calibration.json", calibration + "\n")) return 1;
        if (!writeText(folder + "/config.yaml", kConfiguration)) return 1;
    } catch (const std::exception &e) {
        std::cerr << "lumorix_demo_sequence: " << e.what() << "\n";
        return 1;
    }
    std::cout << "Wrote a " << options.duration << " s synthetic stereo sequence to " << folder << "\n";
    return 0;
}
