#ifndef LUMORIX_BENCH_ROBUSTNESS_MUTATION_SUPPORT_HPP
#define LUMORIX_BENCH_ROBUSTNESS_MUTATION_SUPPORT_HPP

// What the mutation programs share: the count and seed from the command line,
// outcome tallies, and a small textured stereo sequence to feed sessions.
//
// Each program feeds seeded damaged inputs to one reader through the public
// API and exits 1 on the first input that ends in anything but the documented
// outcome (a value, or the documented exception with a message); a crash, a
// sanitizer report or a hang ends the process or the CTest run by itself.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace mutation {

struct Arguments {
    long count;
    unsigned seed;
};

/// "<program> [count] [seed]".
inline Arguments arguments(int argc, char **argv, long defaultCount) {
    Arguments a{defaultCount, 20261212u};
    if (argc > 1) a.count = std::max(1L, std::atol(argv[1]));
    if (argc > 2) a.seed = unsigned(std::strtoul(argv[2], nullptr, 10));
    return a;
}

class Clock {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

/// Prints the tallies; the exit status of a run that met no fault.
inline int report(const char *what, long count, long accepted, long refused, double seconds) {
    std::printf("%s: %ld inputs, %ld accepted, %ld refused with the documented exception, %.1f s\n", what, count,
                accepted, refused, seconds);
    if (count >= 100 && (accepted == 0 || refused == 0)) {
        std::printf("%s: only one outcome occurred: the mutations explore nothing\n", what);
        return 1;
    }
    return 0;
}

[[noreturn]] inline void fault(const char *what, const std::string &problem, const std::string &input) {
    std::printf("%s: FAULT: %s\n--- input ---\n%s\n-------------\n", what, problem.c_str(), input.c_str());
    std::fflush(stdout);
    std::exit(1);
}

/// Grey image `k` of camera `c`: a smooth blob texture that moves one pixel a
/// frame, shifted between the cameras like a scene a few metres away.
inline cv::Mat sceneImage(int c, int k, int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x + k + 3 * c, v = y;
            const double value = 128 + 60 * std::sin(u * 0.21) * std::cos(v * 0.17) + 40 * std::sin((u + v) * 0.09) +
                                 20 * std::cos(u * 0.5 - v * 0.33);
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(value);
        }
    }
    return image;
}

/// A pinhole stereo calibration for images of width x height.
inline std::string stereoCalibration(int width, int height) {
    const auto camera = [&](double x) {
        return "{\"model\":\"pinhole\",\"focalLengthX\":" + std::to_string(width) +
               ",\"focalLengthY\":" + std::to_string(width) + ",\"principalPointX\":" + std::to_string(width / 2) +
               ",\"principalPointY\":" + std::to_string(height / 2) + ",\"imageWidth\":" + std::to_string(width) +
               ",\"imageHeight\":" + std::to_string(height) + ",\"imuToCamera\":[[1,0,0," + std::to_string(x) +
               "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    return "{\"cameras\":[" + camera(0.0) + "," + camera(-0.1) + "]}";
}

}  // namespace mutation

#endif
