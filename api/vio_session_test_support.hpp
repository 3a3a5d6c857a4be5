#ifndef LUMORIX_API_VIO_SESSION_TEST_SUPPORT_HPP
#define LUMORIX_API_VIO_SESSION_TEST_SUPPORT_HPP

// The session tests' shared helpers: a two-camera calibration, a session
// built from a configuration, output records, and a collector of delivered
// outputs.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "api/builder_data.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/session_test_support.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "util/counting_new.hpp"
#include "util/gnss_converter.hpp"
#include "util/sanitizers.hpp"

// Test code: an anonymous namespace per test file.
namespace {

using api_test::SessionFakes;
using Lines = std::vector<std::string>;

// Steady-state frames of the allocation test; the sanitizer builds run a cut
// (rectifying 640 x 480 pairs is slow there, and the pools settle long before).
#if LUMORIX_SANITIZED
constexpr int kSteadyFrames = 200;
#else
constexpr int kSteadyFrames = 1000;
#endif

// Two pinhole cameras 640 x 480, camera 1 10 cm to the right of camera 0.
inline std::string calibrationJson(const std::string &extra = "") {
    auto camera = [](double x) {
        return "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320, "
               "\"principalPointY\": 240, \"imageWidth\": 640, \"imageHeight\": 480, \"imuToCamera\": [[1,0,0," +
               std::to_string(x) + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    return "{" + extra + "\"cameras\": [" + camera(0.0) + ", " + camera(-0.1) + "]}";
}

struct Session {
    std::unique_ptr<lumorix::Vio> vio;
    api::InternalAPIImplementation &impl() { return static_cast<api::InternalAPIImplementation &>(*vio); }
};

inline Session build(const std::string &yaml, const std::string &folder = "", bool recordingOnly = false,
              const std::string &calibration = calibrationJson()) {
    auto builder = lumorix::Vio::builder().setCalibrationJSON(calibration).setRecordingOnly(recordingOnly);
    if (!yaml.empty()) builder.setConfigurationYAML(yaml);
    if (!folder.empty()) builder.setRecordingFolder(folder);
    return {builder.build()};
}

inline odometry::Output outputAt(double t, const Eigen::Vector3d &p, const Eigen::Vector4d &q = {1, 0, 0, 0}) {
    odometry::Output out;
    out.time = t;
    out.status = 2;
    out.setPosition(p);
    out.setOrientation(q);
    return out;
}

// Collects delivered outputs; waits for a count without sleeping.
struct Outputs {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const lumorix::VioOutput>> list;
    lumorix::Vio::OutputCallback callback() {
        return [this](std::shared_ptr<const lumorix::VioOutput> out) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(std::move(out));
            changed.notify_all();
        };
    }
    std::vector<std::shared_ptr<const lumorix::VioOutput>> wait(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return list.size() >= n; });
        return list;
    }
};


}  // namespace

#endif
