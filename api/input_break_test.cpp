// Breaks in live input, fed as a user would through the public interface
// (lumorix::Vio, odometry inline) on a rendered stereo run of the synthetic
// room with an IMU of real size (biases of 0.05-0.1 rad/s and 0.1-0.3 m/s^2,
// vibration) and the default configuration: all input missing for 3 s, the
// IMU missing while frames go on, frames missing while the IMU goes on, every
// clock going back 2 s, every clock jumping an hour forward. The estimate
// restarts from its last pose at the break: no two consecutive TRACKING
// outputs are more than 0.5 m apart, the run ends TRACKING within 1 m of the
// undisturbed run's end (0.5 m for the step back, whose data are whole), and
// one warning names the break. LUMORIX_INPUT_BREAK_CONFIG=<YAML lines> runs
// the rows with other settings (e.g. "vioThread: true\nblockingReplay: true").

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "api/internal_api.hpp"
#include "lumorix/vio.hpp"
#include "testing/imu.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"

namespace {

constexpr double kSeconds = 10.0;

enum class Break { NONE, ALL_MISSING, IMU_MISSING, FRAMES_MISSING, CLOCK_BACK, HOUR_FORWARD };

struct Fed {
    struct Output {
        /// In the undisturbed clock.
        double time;
        lumorix::TrackingStatus status;
        Eigen::Vector3d position;
    };
    std::vector<Output> outputs;
    std::string log;
};

/// The run written once, its images read into memory.
struct Sequence {
    std::string folder;
    std::string calibration;
    dataset_runner::Dataset dataset;
    std::vector<cv::Mat> left, right;

    Sequence() {
        const char *base = std::getenv("TMPDIR");
        folder = std::string(base ? base : "/tmp") + "/lumorix-input-break-XXXXXX";
        if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp");
        synthetic_dataset::Options options;
        options.duration = kSeconds;
        options.pgm = true;
        options.imu = synthetic::realisticImu(3, options.imuRate).noise;
        calibration = synthetic_dataset::write(folder, options);
        dataset = dataset_runner::readAsl(folder);
        for (const dataset_runner::FrameRow &frame : dataset.frames) {
            left.push_back(cv::imread(frame.cam0, cv::IMREAD_GRAYSCALE));
            right.push_back(cv::imread(frame.cam1, cv::IMREAD_GRAYSCALE));
        }
    }
    ~Sequence() { std::filesystem::remove_all(folder); }

    static const Sequence &get() {
        static const Sequence sequence;
        return sequence;
    }
};

/// Feeds the run with its break; every output is kept, its time brought back
/// to the undisturbed clock.
Fed feed(const Sequence &data, Break kind) {
    const dataset_runner::Dataset &d = data.dataset;
    auto seconds = [&](std::int64_t ns) { return double(ns - d.originNs) * 1e-9; };
    // What the input's clock says at true time t; false: the input is lost.
    const auto stamp = [kind](double t, bool isFrame, double &stamped) {
        stamped = t;
        switch (kind) {
        case Break::NONE: break;
        case Break::ALL_MISSING: return !(t >= 3.0 && t < 6.0);
        case Break::IMU_MISSING: return isFrame || !(t >= 3.0 && t < 6.0);
        case Break::FRAMES_MISSING: return !isFrame || !(t >= 3.0 && t < 6.0);
        case Break::CLOCK_BACK:
            if (t >= 4.0) stamped = t - 2.0;
            break;
        case Break::HOUR_FORWARD:
            if (t >= 3.0) stamped = t + 3600.0;
            break;
        }
        return true;
    };
    const auto unstamp = [kind](double t) {
        if (kind == Break::HOUR_FORWARD && t > 1000.0) return t - 3600.0;
        return t;
    };

    Fed run;
    std::mutex mutex;
    std::condition_variable delivered;
    bool afterStepBack = false;
    testing::internal::CaptureStderr();
    {
        const char *settings = std::getenv("LUMORIX_INPUT_BREAK_CONFIG");
        auto vio = lumorix::Vio::builder()
                       .setCalibrationJSON(data.calibration)
                       .setConfigurationYAML(settings ? std::string(settings) + "\noutputQueueOverwrite: false\n"
                                                      : "vioThread: false\noutputQueueOverwrite: false\n")
                       .build();
        vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
            std::lock_guard<std::mutex> lock(mutex);
            const lumorix::Vector3d &p = out->pose.position;
            double t = unstamp(out->pose.time);
            // Times from after the step back are two seconds behind.
            if (kind == Break::CLOCK_BACK && (afterStepBack || (!run.outputs.empty() && t < run.outputs.back().time))) {
                afterStepBack = true;
                t += 2.0;
            }
            run.outputs.push_back({t, out->status, {p.x, p.y, p.z}});
            delivered.notify_all();
        });
        std::size_t frame = 0;
        double stamped = 0.0;
        for (std::size_t i = 0; i <= d.imu.size(); ++i) {
            for (; frame < d.frames.size() && (i == d.imu.size() || d.frames[frame].ns <= d.imu[i].ns); ++frame) {
                if (!stamp(seconds(d.frames[frame].ns), true, stamped)) continue;
                const cv::Mat &l = data.left[frame], &r = data.right[frame];
                vio->addStereoFrame(stamped, l.cols, l.rows, l.data, r.data, lumorix::ColorFormat::GRAY, int(frame));
            }
            if (i == d.imu.size()) break;
            const dataset_runner::ImuRow &s = d.imu[i];
            if (!stamp(seconds(s.ns), false, stamped)) continue;
            vio->addGyro(stamped, {s.gyro[0], s.gyro[1], s.gyro[2]});
            vio->addAcc(stamped, {s.acc[0], s.acc[1], s.acc[2]});
        }
        const std::size_t queued = static_cast<api::InternalAPI &>(*vio).outputsQueued();
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait(lock, [&] { return run.outputs.size() >= queued; });
    }
    run.log = testing::internal::GetCapturedStderr();
    return run;
}

TEST(InputBreaks, RestartTheEstimateFromTheLastPose) {
    const Sequence &data = Sequence::get();
    const Fed clean = feed(data, Break::NONE);
    ASSERT_GT(clean.outputs.size(), std::size_t(kSeconds * 20 * 0.7)) << clean.log;
    const Fed::Output &cleanEnd = clean.outputs.back();
    ASSERT_EQ(cleanEnd.status, lumorix::TrackingStatus::TRACKING);

    const struct {
        const char *name;
        Break kind;
        /// The warning that names the break.
        std::string warning;
        double finalBound;
    } rows[] = {
        {"all input missing 3 s", Break::ALL_MISSING,
         "Lumorix WARN: the input's time jumped forward by 3.0", 1.0},
        {"IMU missing 3 s", Break::IMU_MISSING, "Lumorix WARN: no IMU samples for 3.0", 1.0},
        {"frames missing 3 s", Break::FRAMES_MISSING, "Lumorix WARN: no frames for 3.0", 1.0},
        {"every clock 2 s back", Break::CLOCK_BACK, "Lumorix WARN: the input's time went back by 1.995 s", 0.5},
        {"every clock an hour forward", Break::HOUR_FORWARD,
         "Lumorix WARN: the input's time jumped forward by 3600.0", 1.0},
    };
    std::printf("undisturbed: %zu outputs, ends at (%.3f, %.3f, %.3f)\n", clean.outputs.size(),
                cleanEnd.position.x(), cleanEnd.position.y(), cleanEnd.position.z());
    for (const auto &row : rows) {
        const Fed run = feed(data, row.kind);
        SCOPED_TRACE(std::string(row.name) + "\n" + run.log);
        ASSERT_FALSE(run.outputs.empty());
        double largestStep = 0.0;
        const Fed::Output *previous = nullptr;
        std::size_t tracking = 0, lost = 0, other = 0;
        for (const Fed::Output &o : run.outputs) {
            if (o.status != lumorix::TrackingStatus::TRACKING) {
                (o.status == lumorix::TrackingStatus::LOST_TRACKING ? lost : other)++;
                continue;
            }
            ++tracking;
            if (previous) largestStep = std::max(largestStep, (o.position - previous->position).norm());
            previous = &o;
        }
        const Fed::Output &end = run.outputs.back();
        const double endError = (end.position - cleanEnd.position).norm();
        std::printf("%-28s %3zu TRACKING, %zu LOST, %zu other; largest TRACKING step %.3f m; ends %.3f m from the "
                    "undisturbed end\n",
                    row.name, tracking, lost, other, largestStep, endError);
        EXPECT_LT(largestStep, 0.5);
        EXPECT_EQ(end.status, lumorix::TrackingStatus::TRACKING);
        EXPECT_GT(end.time, cleanEnd.time - 0.2);
        EXPECT_LT(endError, row.finalBound);
        EXPECT_NE(run.log.find(row.warning), std::string::npos);
        // The IMU missing is not input coming too fast.
        EXPECT_EQ(run.log.find("too fast"), std::string::npos);
    }
}

}  // namespace
