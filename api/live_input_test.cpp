// Live input the session cannot use, fed as a user would through the public
// interface (lumorix::Vio, odometry inline as the data-set runner runs it) on
// short rendered runs of the synthetic room: a stereo run fed as stereo frames
// and as frame sets, and an RGB-D run. Each row injects one fault, mid-stream
// and from the start, in a child process with a time limit (this program run
// again on one row). A row ends in its documented refusal (the "Lumorix
// ERROR:" line naming the cause, or the documented exception), or the input is
// skipped with its warning and the outputs go on to the end of the data within
// 2 cm of the clean run. No row hangs, ends without a message, or reports
// TRACKING more than 1 m from the truth. LUMORIX_LIVE_INPUT_ONLY=<text> runs
// only the rows whose name holds the text (and the clean runs).

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/internal_api.hpp"
#include "lumorix/vio.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"
#include "tools/test_support.hpp"
#include "tools/trajectory_error.hpp"

namespace {

constexpr double kSeconds = 7.0;
/// The mid-stream faults hit the frame nearest this time (in motion).
constexpr double kFaultTime = 4.5;
/// Per row; a clean child takes about a second.
constexpr double kRowLimitSeconds = 60.0;

enum class Road { STEREO_FRAMES, FRAME_SETS, RGBD };

enum class Fault {
    NONE,
    // Images and values the roads refuse.
    EMPTY_IMAGE_WITH_PIXELS,
    COLOR_FORMAT_99,
    COLOR_FORMAT_0,
    STRIDE_BELOW_A_ROW,
    NEGATIVE_WIDTH,
    NEGATIVE_DEPTH_WIDTH,
    NULL_DEPTH,
    DEPTH_SCALE_ZERO,
    DEPTH_SCALE_NEGATIVE,
    DEPTH_SCALE_NAN,
    DEPTH_SCALE_INFINITE,
    ZERO_CALIBRATED_WIDTH,
    // A set leaving the camera layout, at another size.
    CAMERA_MISSING,
    IMAGE_MISSING,
    OTHER_SIZE,
    // Samples and times the session skips.
    FRAME_TIME_NAN,
    ACCELERATION_1E30,
    ANGULAR_RATE_1E5,
};

enum class Outcome {
    /// The process ends after the "Lumorix ERROR:" line with `message`.
    FATAL,
    /// The documented exception, its text holding `message`.
    EXCEPTION,
    /// The warning `message`, then outputs to the end within 2 cm of the clean run.
    SKIPPED,
    /// The input is taken: outputs to the end, none TRACKING far from the truth.
    TAKEN,
};

struct Row {
    const char *name;
    Road road;
    Fault fault;
    bool fromStart;
    Outcome outcome;
    std::string message;
};

// ---------------------------------------------------------------------------
// The child: one row fed through a session

struct Loaded {
    dataset_runner::Dataset dataset;
    std::string calibration;
    std::vector<cv::Mat> left, right, depth;
    /// Half-size copies (another image size).
    std::vector<cv::Mat> smallLeft, smallRight;
};

Loaded load(const std::string &folder) {
    Loaded l;
    l.dataset = dataset_runner::readAsl(folder);
    std::ifstream in(folder + "/calibration.json");
    std::stringstream text;
    text << in.rdbuf();
    l.calibration = text.str();
    for (const dataset_runner::FrameRow &frame : l.dataset.frames) {
        l.left.push_back(cv::imread(frame.cam0, cv::IMREAD_GRAYSCALE));
        if (!frame.cam1.empty()) l.right.push_back(cv::imread(frame.cam1, cv::IMREAD_GRAYSCALE));
        if (!frame.depth.empty()) l.depth.push_back(cv::imread(frame.depth, cv::IMREAD_UNCHANGED));
    }
    return l;
}

struct Output {
    double time;
    int status;
    double position[3];
};

/// Feeds the row's run with its fault and writes every output to `outputPath`
/// (binary Output records) as it is delivered. Refusals end the process or
/// throw out of here.
void feed(const Loaded &data, Road road, Fault fault, bool fromStart, const std::string &outputPath) {
    const dataset_runner::Dataset &d = data.dataset;
    auto seconds = [&](std::int64_t ns) { return double(ns - d.originNs) * 1e-9; };
    std::size_t faultFrame = 0;
    if (!fromStart) {
        while (faultFrame + 1 < d.frames.size() && seconds(d.frames[faultFrame].ns) < kFaultTime) ++faultFrame;
    }
    std::string calibration = data.calibration;
    if (fault == Fault::ZERO_CALIBRATED_WIDTH) {
        const std::string key = "\"imageWidth\": 640";
        calibration.replace(calibration.find(key), key.size(), "\"imageWidth\": 0");
    }
    std::mutex mutex;
    std::condition_variable delivered;
    std::size_t outputs = 0;
    // Written as they come: a refusal ends the process mid-stream.
    std::ofstream file(outputPath, std::ios::binary);
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON(calibration)
                   .setConfigurationYAML("vioThread: false\noutputQueueOverwrite: false\n")
                   .build();
    vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        const lumorix::Vector3d &p = out->pose.position;
        const Output record{out->pose.time, int(out->status), {p.x, p.y, p.z}};
        file.write(reinterpret_cast<const char *>(&record), sizeof record);
        file.flush();
        ++outputs;
        delivered.notify_all();
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t frame = 0;
    for (std::size_t i = 0; i <= d.imu.size(); ++i) {
        for (; frame < d.frames.size() && (i == d.imu.size() || d.frames[frame].ns <= d.imu[i].ns); ++frame) {
            const bool faulty = frame == faultFrame;
            const int k = int(frame);
            double t = seconds(d.frames[frame].ns);
            if (faulty && fault == Fault::FRAME_TIME_NAN) t = nan;
            const bool small = faulty && fault == Fault::OTHER_SIZE;
            const cv::Mat &left = small ? data.smallLeft[frame] : data.left[frame];
            if (road == Road::RGBD) {
                const cv::Mat &depth = data.depth[frame];
                int depthWidth = depth.cols;
                const std::uint8_t *depthPixels = depth.data;
                double scale = 0.001;
                if (faulty) {
                    if (fault == Fault::NEGATIVE_DEPTH_WIDTH) depthWidth = -depthWidth;
                    if (fault == Fault::NULL_DEPTH) depthPixels = nullptr;
                    if (fault == Fault::DEPTH_SCALE_ZERO) scale = 0.0;
                    if (fault == Fault::DEPTH_SCALE_NEGATIVE) scale = -0.001;
                    if (fault == Fault::DEPTH_SCALE_NAN) scale = nan;
                    if (fault == Fault::DEPTH_SCALE_INFINITE) scale = std::numeric_limits<double>::infinity();
                }
                vio->addRGBDFrame(t, left.cols, left.rows, depthWidth, depth.rows, left.data, depthPixels,
                                  lumorix::ColorFormat::GRAY, lumorix::ColorFormat::GRAY16, scale, k);
                continue;
            }
            const cv::Mat &right = small ? data.smallRight[frame] : data.right[frame];
            if (road == Road::STEREO_FRAMES) {
                int width = left.cols, height = left.rows;
                if (faulty && fault == Fault::EMPTY_IMAGE_WITH_PIXELS) width = height = 0;
                vio->addStereoFrame(t, width, height, left.data, right.data, lumorix::ColorFormat::GRAY, k);
                continue;
            }
            lumorix::InputFrame frames[2];
            for (int c = 0; c < 2; ++c) {
                const cv::Mat &image = c == 0 ? left : right;
                frames[c].data = image.data;
                frames[c].width = image.cols;
                frames[c].height = image.rows;
                frames[c].colorFormat = int(lumorix::ColorFormat::GRAY);
            }
            std::size_t count = 2;
            if (faulty) {
                switch (fault) {
                case Fault::EMPTY_IMAGE_WITH_PIXELS: frames[1].width = frames[1].height = 0; break;
                case Fault::COLOR_FORMAT_99: frames[1].colorFormat = 99; break;
                case Fault::COLOR_FORMAT_0: frames[1].colorFormat = 0; break;
                case Fault::STRIDE_BELOW_A_ROW: frames[0].stride = left.cols - 1; break;
                case Fault::NEGATIVE_WIDTH: frames[1].width = -left.cols; break;
                case Fault::CAMERA_MISSING: count = 1; break;
                case Fault::IMAGE_MISSING: frames[1].data = nullptr; break;
                default: break;
                }
            }
            const lumorix::InputFrameSet set{frames, count, t, k};
            vio->addFrameSet(&set);
        }
        if (i == d.imu.size()) break;
        const dataset_runner::ImuRow &s = d.imu[i];
        // The first sample, or the one at the faulty frame's time.
        const std::int64_t at = d.frames[faultFrame].ns;
        const bool faulty = fromStart ? i == 0 : d.imu[i].ns >= at && (i == 0 || d.imu[i - 1].ns < at);
        lumorix::Vector3d gyro{s.gyro[0], s.gyro[1], s.gyro[2]}, acc{s.acc[0], s.acc[1], s.acc[2]};
        if (faulty && fault == Fault::ACCELERATION_1E30) acc.x = 1e30;
        if (faulty && fault == Fault::ANGULAR_RATE_1E5) gyro.z = 1e5;
        vio->addGyro(seconds(s.ns), gyro);
        vio->addAcc(seconds(s.ns), acc);
    }
    // Every output was made inline: wait until each has been delivered.
    const std::size_t queued = static_cast<api::InternalAPI &>(*vio).outputsQueued();
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait(lock, [&] { return outputs >= queued; });
    }
    vio.reset();
}

/// Run by the parent's rows: LUMORIX_LIVE_INPUT_ROW="<folder> <road> <fault>
/// <from start> <output file>".
TEST(LiveInputChild, FeedsOneRow) {
    const char *request = std::getenv("LUMORIX_LIVE_INPUT_ROW");
    if (!request) GTEST_SKIP() << "a child of the LiveInput rows";
    std::istringstream in(request);
    std::string folder, outputPath;
    int road = 0, fault = 0, fromStart = 0;
    in >> folder >> road >> fault >> fromStart >> outputPath;
    Loaded data = load(folder);
    for (const cv::Mat &image : data.left) {
        data.smallLeft.emplace_back();
        cv::resize(image, data.smallLeft.back(), cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    }
    for (const cv::Mat &image : data.right) {
        data.smallRight.emplace_back();
        cv::resize(image, data.smallRight.back(), cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    }
    try {
        feed(data, Road(road), Fault(fault), fromStart != 0, outputPath);
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "exception std::invalid_argument: %s\n", e.what());
        std::exit(3);
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "exception std::runtime_error: %s\n", e.what());
        std::exit(3);
    }
}

// ---------------------------------------------------------------------------
// The parent: the rows

struct Sequence {
    std::string folder;
    std::vector<trajectory_error::TimedPosition> truth;

    explicit Sequence(bool depth) {
        const char *base = std::getenv("TEST_TMPDIR");
        if (!base || !*base) base = std::getenv("TMPDIR");
        folder = std::string(base ? base : "/tmp") + "/lumorix-live-input-XXXXXX";
        if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp");
        synthetic_dataset::Options options;
        options.duration = kSeconds;
        options.depth = depth;
        // Each row reads every image again.
        options.pgm = true;
        const std::string calibration = synthetic_dataset::write(folder, options);
        std::ofstream(folder + "/calibration.json") << calibration;
        const dataset_runner::Dataset d = dataset_runner::readAsl(folder);
        truth = dataset_runner::readGroundTruth(folder + "/mav0/state_groundtruth_estimate0/data.csv", d.originNs);
    }
    ~Sequence() { std::filesystem::remove_all(folder); }
};

struct Ran {
    /// -1: killed at the time limit.
    int status = -1;
    std::string log;
    std::vector<Output> outputs;
};

Ran runRow(const Sequence &sequence, Road road, Fault fault, bool fromStart) {
    const std::string stem = sequence.folder + "/row-" + std::to_string(int(road)) + "-" +
                             std::to_string(int(fault)) + "-" + std::to_string(int(fromStart));
    const std::string request = sequence.folder + " " + std::to_string(int(road)) + " " + std::to_string(int(fault)) +
                             " " + std::to_string(int(fromStart)) + " " + stem + ".out";
    const pid_t pid = tools_test::startLogged(
        {"/proc/self/exe", "--gtest_filter=LiveInputChild.FeedsOneRow"}, stem + ".log",
        {"LUMORIX_LIVE_INPUT_ROW=" + request});
    Ran ran;
    ran.status = pid < 0 ? -1 : tools_test::waitFor(pid, kRowLimitSeconds);
    std::ifstream log(stem + ".log");
    std::stringstream text;
    text << log.rdbuf();
    ran.log = text.str();
    std::ifstream out(stem + ".out", std::ios::binary);
    Output o;
    while (out.read(reinterpret_cast<char *>(&o), sizeof o)) ran.outputs.push_back(o);
    return ran;
}

Eigen::Vector3d positionOf(const Output &o) { return {o.position[0], o.position[1], o.position[2]}; }

/// The truth at `t`, linearly interpolated (false outside it).
bool truthAt(const std::vector<trajectory_error::TimedPosition> &truth, double t, Eigen::Vector3d &p) {
    for (std::size_t i = 1; i < truth.size(); ++i) {
        if (truth[i].time < t) continue;
        if (truth[i - 1].time > t) return false;
        const double span = truth[i].time - truth[i - 1].time;
        const double a = span > 0.0 ? (t - truth[i - 1].time) / span : 0.0;
        p = truth[i - 1].position + a * (truth[i].position - truth[i - 1].position);
        return true;
    }
    return false;
}

/// The clean run's alignment onto the truth (yaw and translation).
struct Alignment {
    double yaw = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Vector3d apply(const Eigen::Vector3d &p) const {
        return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * p + translation;
    }
};

Alignment alignmentOf(const std::vector<Output> &clean, const std::vector<trajectory_error::TimedPosition> &truth) {
    std::vector<trajectory_error::TimedPosition> estimate;
    for (const Output &o : clean)
        if (o.status == int(lumorix::TrackingStatus::TRACKING)) estimate.push_back({o.time, positionOf(o)});
    const trajectory_error::Result result = trajectory_error::evaluate(estimate, truth);
    EXPECT_GT(result.matched, 50);
    EXPECT_LT(result.rmse, 0.1);
    return {result.yaw, result.translation};
}

/// What every row must show, and its outcome's own checks.
void checkRow(const Row &row, const Ran &ran, const std::vector<Output> &clean, const Sequence &sequence,
              const Alignment &alignment) {
    SCOPED_TRACE(std::string(row.name) + (row.fromStart ? ", from the start" : ", mid-stream") + "\n" + ran.log);
    ASSERT_NE(ran.status, -1) << "the row did not end within " << kRowLimitSeconds << " s";
    // No TRACKING output far from the truth, whatever the outcome.
    double farthest = 0.0;
    for (const Output &o : ran.outputs) {
        if (o.status != int(lumorix::TrackingStatus::TRACKING)) continue;
        Eigen::Vector3d truth;
        if (!truthAt(sequence.truth, o.time, truth)) continue;
        const double error = (alignment.apply(positionOf(o)) - truth).norm();
        ASSERT_LT(error, 1.0) << "TRACKING output at " << o.time << " s is " << error << " m from the truth";
        farthest = std::max(farthest, error);
    }
    // The row's figures.
    std::printf("%-40s %-11s %3zu outputs, TRACKING at most %.3f m from the truth", row.name,
                row.fromStart ? "from start" : "mid-stream", ran.outputs.size(), farthest);
    switch (row.outcome) {
    case Outcome::FATAL:
        std::printf(", refused\n");
        EXPECT_TRUE(WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGABRT) << "status " << ran.status;
        EXPECT_NE(ran.log.find("Lumorix ERROR: " + row.message), std::string::npos);
        return;
    case Outcome::EXCEPTION:
        std::printf(", exception\n");
        EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 3) << "status " << ran.status;
        EXPECT_NE(ran.log.find("exception " + row.message), std::string::npos);
        return;
    case Outcome::SKIPPED:
    case Outcome::TAKEN: break;
    }
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << "status " << ran.status;
    if (row.outcome == Outcome::SKIPPED) {
        // On a warning line of its own.
        const std::size_t at = ran.log.find(row.message);
        ASSERT_NE(at, std::string::npos);
        const std::size_t line = ran.log.rfind('\n', at);
        EXPECT_EQ(ran.log.compare(line == std::string::npos ? 0 : line + 1, 14, "Lumorix WARN: "), 0);
    }
    // The outputs go on to the end of the data.
    ASSERT_FALSE(ran.outputs.empty());
    EXPECT_GT(ran.outputs.back().time, clean.back().time - 0.2);
    if (row.outcome == Outcome::TAKEN) {
        std::printf(", taken, last output at %.2f s\n", ran.outputs.back().time);
        return;
    }
    // Within 2 cm of the clean run at the clean run's output times; a skipped
    // frame has no output of its own.
    std::size_t compared = 0;
    double worst = 0.0;
    for (const Output &o : ran.outputs) {
        for (const Output &c : clean) {
            if (std::abs(c.time - o.time) > 1e-4) continue;
            worst = std::max(worst, (positionOf(o) - positionOf(c)).norm());
            ++compared;
        }
    }
    std::printf(", skipped, %zu of %zu clean outputs at most %.4f m from them\n", compared, clean.size(), worst);
    EXPECT_GE(compared + 3, clean.size());
    EXPECT_LT(worst, 0.02);
}

void runTable(bool depth, const std::vector<Row> &rows) {
    const char *only = std::getenv("LUMORIX_LIVE_INPUT_ONLY");
    const Sequence sequence(depth);
    const Road cleanRoads[] = {Road::STEREO_FRAMES, Road::FRAME_SETS, Road::RGBD};
    for (Road road : cleanRoads) {
        if ((road == Road::RGBD) != depth) continue;
        const Ran clean = runRow(sequence, road, Fault::NONE, false);
        ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.log;
        ASSERT_GT(clean.outputs.size(), std::size_t(kSeconds * 20 * 0.6)) << clean.log;
        for (const Output &o : clean.outputs) {
            if (o.time > 3.0) {
                EXPECT_EQ(o.status, int(lumorix::TrackingStatus::TRACKING)) << o.time;
            }
        }
        const Alignment alignment = alignmentOf(clean.outputs, sequence.truth);
        for (const Row &row : rows) {
            if (row.road != road || (only && std::string(row.name).find(only) == std::string::npos)) continue;
            checkRow(row, runRow(sequence, road, row.fault, row.fromStart), clean.outputs, sequence, alignment);
        }
    }
}

/// Each row mid-stream and from the start with the same outcome.
void both(std::vector<Row> &rows, const char *name, Road road, Fault fault, Outcome outcome,
          const std::string &message) {
    rows.push_back({name, road, fault, false, outcome, message});
    rows.push_back({name, road, fault, true, outcome, message});
}

TEST(LiveInput, StereoRunFedAsStereoFramesAndFrameSets) {
    std::vector<Row> rows;
    const Road sets = Road::FRAME_SETS, frames = Road::STEREO_FRAMES;
    both(rows, "0 x 0 image with pixels", sets, Fault::EMPTY_IMAGE_WITH_PIXELS, Outcome::FATAL,
         "invalid image frame 0 x 0");
    both(rows, "colour format 99", sets, Fault::COLOR_FORMAT_99, Outcome::FATAL,
         "unsupported color format 99 for image frames");
    both(rows, "colour format 0", sets, Fault::COLOR_FORMAT_0, Outcome::FATAL,
         "unsupported color format 0 for image frames");
    both(rows, "stride below a row", sets, Fault::STRIDE_BELOW_A_ROW, Outcome::FATAL,
         "invalid stride 639 for image rows of 640 bytes");
    both(rows, "negative width", sets, Fault::NEGATIVE_WIDTH, Outcome::FATAL, "invalid image frame -640 x 480");
    rows.push_back({"camera 1 missing", sets, Fault::CAMERA_MISSING, false, Outcome::SKIPPED,
                    "camera 1 is missing (the session's frame sets have 2 cameras)"});
    rows.push_back({"camera 1 without its image", sets, Fault::IMAGE_MISSING, false, Outcome::SKIPPED,
                    "camera 1 has no image (its frames so far had one)"});
    // Coming first, the same shapes are the session's layout.
    rows.push_back({"camera 1 missing", sets, Fault::CAMERA_MISSING, true, Outcome::TAKEN, ""});
    rows.push_back({"camera 1 without its image", sets, Fault::IMAGE_MISSING, true, Outcome::TAKEN, ""});
    rows.push_back({"another size", sets, Fault::OTHER_SIZE, false, Outcome::SKIPPED,
                    "camera 0 has an image of 320x240 pixels, but its images so far were 640x480"});
    const std::string calibrated = "Input image of 320x240 pixels for camera 0, but its calibration is for 640x480 "
                                   "images (`imageWidth`, `imageHeight`); for images of another size, scale the "
                                   "calibration with setCalibrationJSONScaled";
    rows.push_back({"another size than the calibration's", sets, Fault::OTHER_SIZE, true, Outcome::FATAL,
                    calibrated});
    rows.push_back({"another size than the calibration's", frames, Fault::OTHER_SIZE, true, Outcome::FATAL,
                    calibrated});
    rows.push_back({"another size", frames, Fault::OTHER_SIZE, false, Outcome::FATAL,
                    "Input image of 320x240 pixels, but the images of this session are 640x480"});
    both(rows, "frame time NaN", sets, Fault::FRAME_TIME_NAN, Outcome::SKIPPED, "non-finite frame time nan (frame ");
    both(rows, "frame time NaN", frames, Fault::FRAME_TIME_NAN, Outcome::SKIPPED,
         "non-finite frame time nan (frame ");
    both(rows, "0 x 0 image with pixels", frames, Fault::EMPTY_IMAGE_WITH_PIXELS, Outcome::FATAL,
         "invalid image frame 0 x 0");
    both(rows, "acceleration of 1e30 m/s^2", frames, Fault::ACCELERATION_1E30, Outcome::SKIPPED,
         "accelerometer sample of 1e+30 m/s^2 at t = ");
    both(rows, "angular rate of 1e5 rad/s", frames, Fault::ANGULAR_RATE_1E5, Outcome::SKIPPED,
         "gyroscope sample of 100000 rad/s at t = ");
    rows.push_back({"calibrated width 0", frames, Fault::ZERO_CALIBRATED_WIDTH, true, Outcome::EXCEPTION,
                    "std::runtime_error: calibration.json: `imageWidth` of camera 0 must be positive."});
    runTable(false, rows);
}

TEST(LiveInput, RgbdRun) {
    std::vector<Row> rows;
    const Road rgbd = Road::RGBD;
    both(rows, "negative depth width", rgbd, Fault::NEGATIVE_DEPTH_WIDTH, Outcome::FATAL,
         "invalid depth frame -640 x 480");
    both(rows, "null depth", rgbd, Fault::NULL_DEPTH, Outcome::FATAL,
         "`depth` is null for a depth image of 640 x 480");
    both(rows, "depth scale 0", rgbd, Fault::DEPTH_SCALE_ZERO, Outcome::FATAL,
         "`depthScale` is 0: it must be finite and positive");
    both(rows, "negative depth scale", rgbd, Fault::DEPTH_SCALE_NEGATIVE, Outcome::FATAL,
         "`depthScale` is -0.001: it must be finite and positive");
    both(rows, "depth scale NaN", rgbd, Fault::DEPTH_SCALE_NAN, Outcome::FATAL,
         "`depthScale` is nan: it must be finite and positive");
    both(rows, "infinite depth scale", rgbd, Fault::DEPTH_SCALE_INFINITE, Outcome::FATAL,
         "`depthScale` is inf: it must be finite and positive");
    both(rows, "frame time NaN", rgbd, Fault::FRAME_TIME_NAN, Outcome::SKIPPED, "non-finite frame time nan (frame ");
    both(rows, "acceleration of 1e30 m/s^2", rgbd, Fault::ACCELERATION_1E30, Outcome::SKIPPED,
         "accelerometer sample of 1e+30 m/s^2 at t = ");
    runTable(true, rows);
}

}  // namespace
