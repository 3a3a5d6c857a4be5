// Every camera input of the public API through a real session on the rendered
// room: the device rests, then moves by hand; IMU samples with noise and a
// small bias, and per road the frames the input takes (images, RGB-D pairs
// with a depth sensor's holes and noise, pre-tracked features with or without
// depth, frame sets of three and four cameras). Each road is measured against
// the truth: the first output's time, the share of frames answered with a
// TRACKING output, the final position error after a 4-DoF alignment in % of
// the path, and the rotation RMSE.
//
// The suite runs an 8 s cut of each road (2 s at rest, 6 s of motion; 5 s
// under the sanitizers); LUMORIX_ROADS_SECONDS asks for another length (60:
// the full run, several minutes per road).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "recorder/recorder_test_support.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "testing/depth_sensor.hpp"
#include "testing/world.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kDefaultSeconds = 5.0;
#else
constexpr double kDefaultSeconds = 8.0;
#endif
constexpr double kImuRate = 200.0;
constexpr double kFrameRate = 20.0;
constexpr double kRest = 2.0;
constexpr double kDepthScale = 0.001;

double durationSeconds() {
    const char *text = std::getenv("LUMORIX_ROADS_SECONDS");
    return text ? std::atof(text) : kDefaultSeconds;
}

enum class Road {
    MONO,
    STEREO,
    STEREO_FEATURES,
    RGBD,
    RGBD_SAME_SIZE,
    UNALIGNED_RGBD,
    STEREO_DEPTH_FEATURES,
    UNALIGNED_STEREO_DEPTH,
    FRAME_SET_3,
    FRAME_SET_4,
};

struct RoadCase {
    const char *name;
    Road road;
    /// Bounds: final error after the alignment over the path length, and
    /// rotation RMSE in degrees.
    double maxError;
    double maxRotation;
};

std::ostream &operator<<(std::ostream &out, const RoadCase &c) { return out << c.name; }

std::shared_ptr<const tracker::Camera> colourCamera() {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400.0), 640, 480);
}

/// The rig of each road; its cameras are the calibration's.
synthetic::Rig rigOf(Road road) {
    const auto camera = colourCamera();
    switch (road) {
    case Road::MONO: return synthetic::Rig::mono(camera);
    case Road::STEREO:
    case Road::STEREO_FEATURES: return odometry_test::stereoRig();
    case Road::RGBD:
    case Road::RGBD_SAME_SIZE:
    case Road::STEREO_DEPTH_FEATURES: return synthetic::Rig::rgbd(camera);
    case Road::UNALIGNED_RGBD:
    case Road::UNALIGNED_STEREO_DEPTH:
        // A depth camera of lower resolution and a slightly wider view, 2.5 cm
        // to the colour camera's right and turned by 2 degrees.
        return synthetic::unalignedRgbdRig(
            camera, synthetic::makeCamera(synthetic::pinholeIntrinsics(320, 240, 185.0), 320, 240),
            Eigen::Vector3d(0.025, 0.0, 0.0),
            Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d(0.3, 1.0, 0.1).normalized()).toRotationMatrix());
    case Road::FRAME_SET_3: return synthetic::stereoWithSideCameras(camera, 0.1, 1, 50.0 * M_PI / 180.0);
    case Road::FRAME_SET_4: return synthetic::stereoWithSideCameras(camera, 0.1, 2, 50.0 * M_PI / 180.0);
    }
    return {};
}

bool usesStereo(Road road) { return road != Road::MONO; }

/// The calibration of a rig; `repeatFirst` lists camera 0 twice (as a user
/// of a colour camera with registered depth may).
std::string calibrationOf(const synthetic::Rig &rig, bool repeatFirst = false) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const synthetic::RigCamera &rigCamera : rig.cameras) {
        int width = 0, height = 0;
        rigCamera.camera->getImageSize(width, height);
        const api::CameraIntrinsics intrinsics = rigCamera.camera->getParameters();
        nlohmann::json matrix = nlohmann::json::array();
        for (int r = 0; r < 4; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (int c = 0; c < 4; ++c) row.push_back(rigCamera.imuToCamera(r, c));
            matrix.push_back(row);
        }
        cameras.push_back({{"model", "pinhole"},
                           {"focalLengthX", intrinsics.focalLengthX},
                           {"focalLengthY", intrinsics.focalLengthY},
                           {"principalPointX", intrinsics.principalPointX},
                           {"principalPointY", intrinsics.principalPointY},
                           {"imageWidth", width},
                           {"imageHeight", height},
                           {"imuToCamera", matrix}});
    }
    if (repeatFirst) cameras.push_back(cameras[0]);
    return nlohmann::json({{"cameras", cameras}}).dump();
}

struct Delivered {
    double time;
    int status;
    int tag;
    Eigen::Vector3d position;
    Eigen::Matrix3d imuToWorld;
};

struct Outputs {
    std::mutex mutex;
    std::vector<Delivered> list;
    std::vector<std::string> json;
};

/// What a road measured.
struct Figures {
    int frames = 0;
    int outputs = 0;
    double firstOutput = -1.0;
    /// TRACKING outputs over the frames fed from the first output on.
    double trackingShare = 0.0;
    double finalError = 0.0;
    double distance = 0.0;
    double rotationRmse = 0.0;
    /// The heading part of it (degrees).
    double yawRmse = 0.0;
    /// CPU the calling thread spent in the session's input calls per frame
    /// (the odometry runs inside them; rendering excluded), seconds.
    double cpuPerFrame = 0.0;
    double relativeError() const { return distance > 0.0 ? finalError / distance : 1.0; }
};

/// Feeds a road's frames and IMU samples through a session made from the
/// public builder (no "vio" thread: the odometry runs inside the IMU calls).
class RoadRun {
public:
    RoadRun(Road road, double duration)
        : road_(road),
          rig_(rigOf(road)),
          scene_(synthetic::Scene::room()),
          sequence_(sequenceOptions(road, duration)) {
        for (const synthetic::RigCamera &c : rig_.cameras)
            renderers_.push_back(std::make_unique<synthetic::Renderer>(scene_, c.camera));
        if (road == Road::RGBD) {
            // The depth image of addRGBDFrame: aligned with the colour
            // camera, at half its resolution.
            halfCamera_ = synthetic::makeCamera(synthetic::pinholeIntrinsics(320, 240, 200.0), 320, 240);
            renderers_.push_back(std::make_unique<synthetic::Renderer>(scene_, halfCamera_));
        }
    }

    const synthetic::Trajectory &motion() const { return sequence_.trajectory(); }

    /// Runs the road; with `recordingFolder`, also records it (lossless video).
    Figures run(const std::string &recordingFolder = "") {
        std::string yaml = "vioThread: false\noutputQueueOverwrite: false\n";
        yaml += usesStereo(road_) ? "useStereo: true\n" : "useStereo: false\n";
        if (!recordingFolder.empty()) yaml += "videoRecordingEncoder: ffv1\n";
        lumorix::Vio::Builder builder =
            lumorix::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(
                calibrationOf(rig_, road_ == Road::RGBD));
        if (!recordingFolder.empty()) builder.setRecordingFolder(recordingFolder);
        std::unique_ptr<lumorix::Vio> vio = builder.build();
        vio->setOutputCallback([this](std::shared_ptr<const lumorix::VioOutput> output) {
            const lumorix::Matrix4d m = output->pose.asMatrix();
            Delivered d;
            d.time = output->pose.time;
            d.status = int(output->status);
            d.tag = output->tag;
            d.position = Eigen::Vector3d(m[0][3], m[1][3], m[2][3]);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) d.imuToWorld(r, c) = m[std::size_t(r)][std::size_t(c)];
            std::lock_guard<std::mutex> lock(outputs_.mutex);
            outputs_.list.push_back(d);
            outputs_.json.push_back(output->asJson());
        });

        const std::vector<synthetic::ImuSample> &imu = sequence_.imu();
        const std::vector<std::size_t> &frameSamples = sequence_.frameSamples();
        std::size_t nextFrame = 0;
        for (std::size_t k = 0; k < imu.size(); ++k) {
            const synthetic::ImuSample &s = imu[k];
            const double start = threadCpu();
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            sessionCpu_ += threadCpu() - start;
            if (nextFrame < frameSamples.size() && frameSamples[nextFrame] == k) {
                feed(*vio, int(nextFrame), k);
                frameTimes_.push_back(s.time);
                ++nextFrame;
            }
        }
        // Every output made is delivered before the session goes.
        auto &impl = static_cast<api::InternalAPI &>(*vio);
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard<std::mutex> lock(outputs_.mutex);
                if (outputs_.list.size() >= impl.outputsQueued()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        vio.reset();
        Figures figures = measure();
        figures.cpuPerFrame = frameTimes_.empty() ? 0.0 : sessionCpu_ / double(frameTimes_.size());
        return figures;
    }

    /// The delivered outputs as JSON lines.
    const std::vector<std::string> &json() const { return outputs_.json; }

private:
    static odometry_test::SequenceOptions sequenceOptions(Road road, double duration) {
        odometry_test::SequenceOptions options;
        options.duration = duration + 0.25;
        options.restDuration = kRest;
        options.frameRate = kFrameRate;
        options.imuRate = kImuRate;
        options.seed = 3;
        options.stereo = road == Road::STEREO_FEATURES;
        // An IMU of EuRoC's noise with a small constant bias.
        options.imuNoise.gyroscopeNoise = 0.0024;
        options.imuNoise.accelerometerNoise = 0.028;
        options.imuNoise.gyroscopeBias = Eigen::Vector3d(0.002, -0.001, 0.003);
        options.imuNoise.accelerometerBias = Eigen::Vector3d(0.02, -0.01, 0.015);
        options.imuNoise.seed = 5;
        return options;
    }

    /// Renders camera `c` (its image; with `depth`, also its sensor depth).
    void render(std::size_t c, int frame, const synthetic::TrajectoryState &state, bool depth, cv::Mat *image,
                cv::Mat *depthImage) {
        const synthetic::Rig &rig = rig_;
        util::SE3 pose;
        if (c < rig.cameras.size()) {
            pose = rig.cameraToWorld(state, int(c));
        } else {
            pose = rig.cameraToWorld(state, 0);  // the half-size aligned depth camera
        }
        synthetic::RenderOptions options;
        options.noiseStd = 1.0;
        options.noiseSeed = std::uint64_t(4 * frame + int(c) + 1);
        if (depth) options = synthetic::depthRenderOptions(options);
        renderers_[c]->render(pose, options, result_);
        if (image) *image = result_.image.clone();
        if (depthImage) {
            *depthImage = synthetic::sensorDepth(result_, scene_, pose.translation, depthModel_,
                                                 std::uint64_t(frame * 4 + int(c) + 1000));
        }
    }

    void trackedFeatures(std::size_t k) { sequence_.features(k, features_); }

    static double threadCpu() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
    }

    /// Runs a session input call, counting its CPU.
    template <typename Call> void timed(Call &&call) {
        const double start = threadCpu();
        call();
        sessionCpu_ += threadCpu() - start;
    }

    void feed(lumorix::Vio &vio, int frame, std::size_t k) {
        const double t = sequence_.imu()[k].time;
        const synthetic::TrajectoryState state = motion().at(t);
        cv::Mat image, second, depth;
        switch (road_) {
        case Road::MONO:
            render(0, frame, state, false, &image, nullptr);
            timed([&] { vio.addMonoFrame(t, 640, 480, image.data, lumorix::ColorFormat::GRAY, frame); });
            break;
        case Road::STEREO:
            render(0, frame, state, false, &image, nullptr);
            render(1, frame, state, false, &second, nullptr);
            timed([&] { vio.addStereoFrame(t, 640, 480, image.data, second.data, lumorix::ColorFormat::GRAY, frame); });
            break;
        case Road::STEREO_FEATURES: {
            trackedFeatures(k);
            std::vector<lumorix::StereoFeature> list;
            for (const tracker::Feature &f : features_) {
                if (f.status[1] != tracker::TRACKED) continue;
                lumorix::StereoFeature s;
                s.id = f.id;
                s.left = {f.point[0].x, f.point[0].y};
                s.right = {f.point[1].x, f.point[1].y};
                list.push_back(s);
            }
            timed([&] { vio.addStereoFeatures(t, 640, 480, list.data(), list.size(), frame); });
            break;
        }
        case Road::RGBD:
            render(0, frame, state, false, &image, nullptr);
            render(1, frame, state, true, nullptr, &depth);
            timed([&] {
                vio.addRGBDFrame(t, 640, 480, depth.cols, depth.rows, image.data, depth.data,
                                 lumorix::ColorFormat::GRAY, lumorix::ColorFormat::GRAY16, kDepthScale, frame);
            });
            break;
        case Road::RGBD_SAME_SIZE:
            render(0, frame, state, true, &image, &depth);
            timed([&] { vio.addRGBDFrameSameSize(t, 640, 480, image.data, depth.data, lumorix::ColorFormat::GRAY,
                                     lumorix::ColorFormat::GRAY16, kDepthScale, frame); });
            break;
        case Road::UNALIGNED_RGBD:
            render(0, frame, state, false, &image, nullptr);
            render(1, frame, state, true, nullptr, &depth);
            timed([&] { vio.addUnalignedRGBDFrame(t, 640, 480, depth.cols, depth.rows, image.data, depth.data,
                                      lumorix::ColorFormat::GRAY, lumorix::ColorFormat::GRAY16, kDepthScale, frame); });
            break;
        case Road::STEREO_DEPTH_FEATURES:
        case Road::UNALIGNED_STEREO_DEPTH: {
            const bool aligned = road_ == Road::STEREO_DEPTH_FEATURES;
            trackedFeatures(k);
            std::vector<lumorix::MonocularFeature> list;
            for (const tracker::Feature &f : features_) {
                lumorix::MonocularFeature m;
                m.id = f.id;
                m.point = {f.point[0].x, f.point[0].y};
                list.push_back(m);
            }
            render(aligned ? 0 : 1, frame, state, true, nullptr, &depth);
            if (aligned) {
                timed([&] { vio.addStereoDepthFeatures(t, 640, 480, list.data(), list.size(), depth.data,
                                           lumorix::ColorFormat::GRAY16, nullptr, nullptr, lumorix::ColorFormat::GRAY,
                                           kDepthScale, frame); });
            } else {
                timed([&] { vio.addUnalignedStereoDepth(t, 640, 480, list.data(), list.size(), depth.cols, depth.rows,
                                            depth.data, lumorix::ColorFormat::GRAY16, kDepthScale, nullptr,
                                            lumorix::ColorFormat::NONE, frame); });
            }
            break;
        }
        case Road::FRAME_SET_3:
        case Road::FRAME_SET_4: {
            std::vector<cv::Mat> images(rig_.cameras.size());
            std::vector<lumorix::InputFrame> frames(rig_.cameras.size());
            for (std::size_t c = 0; c < rig_.cameras.size(); ++c) {
                render(c, frame, state, false, &images[c], nullptr);
                frames[c].data = images[c].data;
                frames[c].width = images[c].cols;
                frames[c].height = images[c].rows;
                frames[c].colorFormat = std::int32_t(lumorix::ColorFormat::GRAY);
            }
            lumorix::InputFrameSet set;
            set.frames = frames.data();
            set.frameCount = frames.size();
            set.time = t;
            set.tag = frame;
            timed([&] { vio.addFrameSet(&set); });
            break;
        }
        }
    }

    Figures measure() {
        Figures f;
        f.frames = int(frameTimes_.size());
        std::vector<Delivered> outputs;
        for (const Delivered &d : outputs_.list)
            if (d.status == int(lumorix::TrackingStatus::TRACKING)) outputs.push_back(d);
        f.outputs = int(outputs_.list.size());
        if (outputs.size() < 2) return f;
        f.firstOutput = outputs.front().time;
        int fed = 0;
        for (double t : frameTimes_) fed += t >= f.firstOutput - 1e-3 ? 1 : 0;
        f.trackingShare = fed ? double(outputs.size()) / fed : 0.0;

        // 4-DoF alignment (heading and translation) of the positions by least
        // squares.
        Eigen::Vector3d meanEstimate = Eigen::Vector3d::Zero(), meanTruth = Eigen::Vector3d::Zero();
        std::vector<synthetic::TrajectoryState> truth;
        for (const Delivered &d : outputs) {
            truth.push_back(motion().at(d.time));
            meanEstimate += d.position;
            meanTruth += truth.back().position;
        }
        meanEstimate /= double(outputs.size());
        meanTruth /= double(outputs.size());
        double sinSum = 0.0, cosSum = 0.0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const Eigen::Vector3d a = outputs[i].position - meanEstimate, b = truth[i].position - meanTruth;
            sinSum += a.x() * b.y() - a.y() * b.x();
            cosSum += a.x() * b.x() + a.y() * b.y();
        }
        const Eigen::Matrix3d yaw =
            Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).toRotationMatrix();
        f.finalError = (yaw * (outputs.back().position - meanEstimate) + meanTruth - truth.back().position).norm();
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            // The truth's path, at the IMU rate between the outputs.
            const double t0 = outputs[i - 1].time, t1 = outputs[i].time;
            const int steps = std::max(1, int(std::lround((t1 - t0) * kImuRate)));
            Eigen::Vector3d previous = truth[i - 1].position;
            for (int s = 1; s <= steps; ++s) {
                const Eigen::Vector3d p = motion().at(t0 + (t1 - t0) * s / steps).position;
                f.distance += (p - previous).norm();
                previous = p;
            }
        }

        // Rotation: the heading offset that minimises the RMSE (the circular
        // mean of the heading differences), then the angle of each output's
        // remaining rotation error.
        double s = 0.0, c = 0.0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const double e = odometry_test::yawError(truth[i].imuToWorld, outputs[i].imuToWorld);
            s += std::sin(e);
            c += std::cos(e);
        }
        const Eigen::Matrix3d heading =
            Eigen::AngleAxisd(std::atan2(s, c), Eigen::Vector3d::UnitZ()).toRotationMatrix();
        double squared = 0.0, squaredYaw = 0.0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const double yaw = odometry_test::yawError(heading * outputs[i].imuToWorld, truth[i].imuToWorld);
            squaredYaw += yaw * yaw;
            const double a =
                Eigen::AngleAxisd(truth[i].imuToWorld.transpose() * heading * outputs[i].imuToWorld).angle();
            squared += a * a;
        }
        f.rotationRmse = std::sqrt(squared / double(outputs.size())) * 180.0 / M_PI;
        f.yawRmse = std::sqrt(squaredYaw / double(outputs.size())) * 180.0 / M_PI;
        return f;
    }

    const Road road_;
    const synthetic::Rig rig_;
    const synthetic::Scene scene_;
    odometry_test::SyntheticSequence sequence_;
    std::shared_ptr<const tracker::Camera> halfCamera_;
    std::vector<std::unique_ptr<synthetic::Renderer>> renderers_;
    synthetic::RenderResult result_;
    synthetic::DepthSensorModel depthModel_;
    std::vector<tracker::Feature> features_;
    std::vector<double> frameTimes_;
    double sessionCpu_ = 0.0;
    Outputs outputs_;
};

class InputRoads : public testing::TestWithParam<RoadCase> {};

TEST_P(InputRoads, PosesFollowTheTruth) {
    const RoadCase &road = GetParam();
    const double duration = durationSeconds();
    RoadRun run(road.road, duration);
    const Figures f = run.run();
    std::printf("road %-24s %.0f s: %d frames, %d outputs, first output %.2f s, TRACKING %.1f %%, final error "
                "%.4f m over %.2f m (%.3f %%), rotation RMSE %.3f deg (yaw %.3f), CPU %.1f ms per frame\n",
                road.name, duration, f.frames, f.outputs, f.firstOutput, 100.0 * f.trackingShare, f.finalError,
                f.distance, 100.0 * f.relativeError(), f.rotationRmse, f.yawRmse, 1e3 * f.cpuPerFrame);
    testing::Test::RecordProperty("first_output_s", std::to_string(f.firstOutput));
    testing::Test::RecordProperty("tracking_share", std::to_string(f.trackingShare));
    testing::Test::RecordProperty("final_error_percent", std::to_string(100.0 * f.relativeError()));
    testing::Test::RecordProperty("rotation_rmse_deg", std::to_string(f.rotationRmse));
    ASSERT_GT(f.outputs, 0) << "no outputs";
    EXPECT_GE(f.firstOutput, 0.0);
    EXPECT_GT(f.trackingShare, 0.95);
    // The bounds hold over 20 s and more. The short cuts cover 2 to 2.5 m of
    // motion, where the centimetre of the start's error is 0.2 to 0.8 % of
    // the path (measured over 8 s: 0.20 to 0.45 %, three cameras 0.76 %,
    // monocular 0.37 %): they are held to twice the bound.
    const double errorBound = duration >= 20.0 ? road.maxError : 2.0 * road.maxError;
    EXPECT_LT(f.relativeError(), errorBound);
    // Over 60 s the heading drifts slowly (measured rotation RMSE 0.13 to
    // 0.33 deg: stereo 0.22, unaligned RGB-D 0.26, unaligned depth features
    // 0.33, three cameras 0.33, monocular 0.28), beyond the 0.2 deg that holds
    // over 20 s (0.12 to 0.19): the long runs are held to 0.35 deg.
    EXPECT_LE(f.rotationRmse, duration > 30.0 ? std::max(road.maxRotation, 0.35) : road.maxRotation);
}

/// The JSON lines of a replay of `folder` at full speed.
std::vector<std::string> replayOf(const std::string &folder) {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(output->asJson());
    });
    replay->runReplay();
    replay.reset();
    return lines;
}

// What the live session took, the recording holds, and its replay gives the
// same outputs bit for bit (lossless video, no vio thread). A shorter cut
// than the accuracy runs: 3 s (2.5 s under the sanitizers) of which 2 at
// rest; the monocular road 6.5 s (6 s), as its outputs start in the motion.
// Until the replay took them, a recording of stereo features gave no output
// ("no image of camera 0"), one of three or four cameras replayed as the
// stereo pair of its first two, and one of unaligned depth features scaled
// camera 0 by the width of the depth video (its first).
TEST_P(InputRoads, ReplayEqualsLive) {
    const RoadCase &road = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const double duration = road.road == Road::MONO ? 6.0 : 2.5;
#else
    const double duration = road.road == Road::MONO ? 6.5 : 3.0;
#endif
    recorder_test::TempFolder folder;
    RoadRun run(road.road, duration);
    const Figures f = run.run(folder.path);
    ASSERT_GT(f.outputs, 0);
    const std::vector<std::string> replayed = replayOf(folder.path);
    std::printf("road %-24s live %zu outputs, replayed %zu\n", road.name, run.json().size(), replayed.size());
    ASSERT_EQ(replayed.size(), run.json().size());
    for (std::size_t i = 0; i < replayed.size(); ++i) ASSERT_EQ(replayed[i], run.json()[i]) << i;
}

const RoadCase kRoads[] = {
    {"addMonoFrame", Road::MONO, 0.01, 0.3},
    {"addStereoFrame", Road::STEREO, 0.005, 0.2},
    {"addStereoFeatures", Road::STEREO_FEATURES, 0.005, 0.2},
    {"addRGBDFrame", Road::RGBD, 0.005, 0.2},
    {"addRGBDFrameSameSize", Road::RGBD_SAME_SIZE, 0.005, 0.2},
    {"addUnalignedRGBDFrame", Road::UNALIGNED_RGBD, 0.005, 0.2},
    {"addStereoDepthFeatures", Road::STEREO_DEPTH_FEATURES, 0.005, 0.2},
    {"addUnalignedStereoDepth", Road::UNALIGNED_STEREO_DEPTH, 0.005, 0.2},
    {"addFrameSet3", Road::FRAME_SET_3, 0.005, 0.2},
    {"addFrameSet4", Road::FRAME_SET_4, 0.005, 0.2},
};

INSTANTIATE_TEST_SUITE_P(Roads, InputRoads, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase> &info) { return std::string(info.param.name); });

}  // namespace
