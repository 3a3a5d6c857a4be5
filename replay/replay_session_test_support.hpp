#ifndef LUMORIX_REPLAY_REPLAY_SESSION_TEST_SUPPORT_HPP
#define LUMORIX_REPLAY_REPLAY_SESSION_TEST_SUPPORT_HPP

// The replay session tests' shared helpers: a mono recording folder and the
// text of the error a call throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/reference_tracks.hpp"
#include "replay/replay_test_support_session.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "util/bitmap.hpp"
#include "util/profiler.hpp"

// Test code: an anonymous namespace per test file.
namespace {

using nlohmann::json;
using replay_test::CleanWorkingDirectory;
using replay_test::FakeClock;
using replay_test::frameLine;
using replay_test::imuLine;
using replay_test::SpyReplay;
using replay_test::SpySession;
using replay_test::writeJsonLines;
using replay_test::writeText;

using Lines = std::vector<std::string>;

/// A mono recording of `frames` grey 8x6 PNG frames at 20 Hz, one gyroscope
/// sample before each, and a calibration.
inline std::string monoFolder(const CleanWorkingDirectory &cwd, int frames, const std::string &name = "rec") {
    const std::string folder = cwd.folder(name);
    replay_test::writeGreyPngs(folder + "/frames1", 0, frames, 8, 6);
    std::vector<json> lines;
    for (int k = 0; k < frames; ++k) {
        lines.push_back(imuLine(0.05 * k, false, k));
        lines.push_back(frameLine(0.05 * k + 0.01, k, 1));
    }
    writeJsonLines(folder, lines);
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    return folder;
}

inline std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

/// A stereo or RGB-D folder: camera 0 grey PNGs, camera 1 grey or 16-bit PNGs.
inline std::string twoCameraFolder(const CleanWorkingDirectory &cwd, const std::string &name, bool depth,
                            const json &entryExtra, int depthChannels = 1) {
    const std::string folder = cwd.folder(name);
    replay_test::writeGreyPngs(folder + "/frames1", 0, 2, 8, 6);
    if (!depth) {
        replay_test::writeGreyPngs(folder + "/frames2", 1, 2, 8, 6);
    } else {
        std::filesystem::create_directories(folder + "/frames2");
        for (int k = 0; k < 2; ++k) {
            if (depthChannels == 1) {
                replay_test::writePngGray16(replay_test::pngName(folder + "/frames2", k),
                                            replay_test::testFrame(k, 8, 6, CV_16UC1));
            }
        }
        if (depthChannels != 1) {
            // Image folders decode to grey: a colour "depth" stream needs a video.
            std::filesystem::remove_all(folder + "/frames2");
            replay_test::cachedVideo(folder + "/data2.mkv", replay_test::testFrames(2, 8, 6, CV_8UC3), "rgb24",
                                     {"-c:v", "ffv1"});
        }
    }
    writeJsonLines(folder,
                   {frameLine(0.01, 0, 2, entryExtra), imuLine(0.02, true, 1.0), frameLine(0.06, 1, 2, entryExtra)});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    return folder;
}

}  // namespace

#endif
