#ifndef LUMORIX_REPLAY_INPUT_ROADS_TEST_SUPPORT_HPP
#define LUMORIX_REPLAY_INPUT_ROADS_TEST_SUPPORT_HPP

// The road runs shared by the input-road tests: the rendered room's rig and
// calibration per road, a live session fed one road (RoadRun) and the figures
// it is measured by.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "reconstruction/test_support.hpp"
#include "recorder/recorder_test_support.hpp"
#include "testing/depth_sensor.hpp"
#include "testing/world.hpp"
#include "util/counting_new.hpp"
#include "util/sanitizers.hpp"
#include "util/thread.hpp"

namespace input_roads_test {

#if LUMORIX_SANITIZED
// Under the sanitizers: 2 s of motion, 3 s on the monocular road, whose
// first output comes with the motion's parallax.
constexpr double kDefaultSeconds = 4.0;
constexpr double kDefaultMonoSeconds = 5.0;
#else
constexpr double kDefaultSeconds = 8.0;
constexpr double kDefaultMonoSeconds = 8.0;
#endif
constexpr double kImuRate = 200.0;
constexpr double kFrameRate = 20.0;
constexpr double kRest = 2.0;
constexpr double kDepthScale = 0.001;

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

/// The length of a road's run: LUMORIX_ROADS_SECONDS, else the suite's cut.
inline double durationSeconds(Road road) {
    const char *text = std::getenv("LUMORIX_ROADS_SECONDS");
    return text ? std::atof(text) : road == Road::MONO ? kDefaultMonoSeconds : kDefaultSeconds;
}

struct RoadCase {
    const char *name;
    Road road;
    /// Bounds: final error after the alignment over the path length, and
    /// rotation RMSE in degrees.
    double maxError;
    double maxRotation;
};

inline std::ostream &operator<<(std::ostream &out, const RoadCase &c) { return out << c.name; }

inline std::shared_ptr<const tracker::Camera> colourCamera() {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400.0), 640, 480);
}

/// The rig of each road; its cameras are the calibration's.
inline synthetic::Rig rigOf(Road road) {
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

inline bool usesStereo(Road road) { return road != Road::MONO; }

/// The calibration of a rig; `repeatFirst` lists camera 0 twice (as a user
/// of a colour camera with registered depth may).
inline std::string calibrationOf(const synthetic::Rig &rig, bool repeatFirst = false) {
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

/// The 4-DoF transform (heading about the vertical and translation) that maps
/// `estimates` onto `truths` by least squares: truth ~ yaw * (estimate - meanEstimate) + meanTruth.
struct YawAlignment {
    Eigen::Matrix3d yaw = Eigen::Matrix3d::Identity();
    Eigen::Vector3d meanEstimate = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanTruth = Eigen::Vector3d::Zero();
    Eigen::Vector3d operator()(const Eigen::Vector3d &estimate) const {
        return yaw * (estimate - meanEstimate) + meanTruth;
    }
};

inline YawAlignment alignYaw(const std::vector<Eigen::Vector3d> &estimates, const std::vector<Eigen::Vector3d> &truths) {
    YawAlignment a;
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        a.meanEstimate += estimates[i];
        a.meanTruth += truths[i];
    }
    a.meanEstimate /= double(estimates.size());
    a.meanTruth /= double(estimates.size());
    double sinSum = 0.0, cosSum = 0.0;
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        const Eigen::Vector3d e = estimates[i] - a.meanEstimate, t = truths[i] - a.meanTruth;
        sinSum += e.x() * t.y() - e.y() * t.x();
        cosSum += e.x() * t.x() + e.y() * t.y();
    }
    a.yaw = Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return a;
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
    /// `exactImu`: IMU samples without noise or bias.
    RoadRun(Road road, double duration, bool exactImu = false)
        : road_(road),
          rig_(rigOf(road)),
          scene_(synthetic::Scene::room()),
          sequence_(sequenceOptions(road, duration, exactImu)) {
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
    const synthetic::Rig &rig() const { return rig_; }
    const synthetic::Scene &scene() const { return scene_; }

    /// Extra configuration lines, colour images (RGB) on the image roads, and
    /// a mapper callback (for sessions with SLAM).
    void setExtraConfiguration(const std::string &yaml) { extraYaml_ = yaml; }
    void setColour(bool colour) { colour_ = colour; }
    void setMapperCallback(const lumorix::Vio::MapperCallback &callback) { mapperCallback_ = callback; }
    /// Feeds no faster than the data's own clock, as a live device does
    /// (background workers get the wall time they would have).
    void setLivePace(bool live) { livePace_ = live; }
    /// Feeds at least `seconds` of the data, then stops at the first frame
    /// after which `done` holds (or at the data's end).
    void setStopWhen(double seconds, std::function<bool()> done) {
        stopAfter_ = seconds;
        stopWhen_ = std::move(done);
    }
    /// The TRACKING outputs delivered so far (on the session's delivery
    /// thread).
    std::size_t trackingOutputs() {
        std::lock_guard<std::mutex> lock(outputs_.mutex);
        return std::size_t(std::count_if(outputs_.list.begin(), outputs_.list.end(), [](const Delivered &d) {
            return d.status == int(lumorix::TrackingStatus::TRACKING);
        }));
    }
    /// The seconds of data fed by the last run.
    double secondsFed() const { return frameTimes_.empty() ? 0.0 : frameTimes_.back() - frameTimes_.front(); }

    /// Runs the road; with `recordingFolder`, also records it (lossless video).
    Figures run(const std::string &recordingFolder = "") {
        std::string yaml = "vioThread: false\noutputQueueOverwrite: false\n";
        yaml += usesStereo(road_) ? "useStereo: true\n" : "useStereo: false\n";
        // The roads' IMU is a calibrated one (a bias of 0.01-0.02 m/s²), and
        // the filter is told so. With the default prior, wide enough for an
        // uncalibrated part's 0.1-0.3 m/s², the 8 s cut's tilt is off until
        // the turns separate it from the bias: rotation RMSE 0.48 deg stereo,
        // 0.68 RGB-D, 0.48 mono (0.14 with this prior).
        yaml += "initialAccelerometerBiasUncertainty: 1e-6\n";
        if (!recordingFolder.empty()) yaml += "videoRecordingEncoder: ffv1\n";
        yaml += extraYaml_;
        lumorix::Vio::Builder builder =
            lumorix::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(
                calibrationOf(rig_, road_ == Road::RGBD));
        if (!recordingFolder.empty()) builder.setRecordingFolder(recordingFolder);
        if (mapperCallback_) builder.setMapperCallback(mapperCallback_);
        std::unique_ptr<lumorix::Vio> vio = builder.build();
        vio->setOutputCallback([this](std::shared_ptr<const lumorix::VioOutput> output) {
            const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
            struct Count {
                std::size_t before;
                ~Count() { callbackAllocations += util_test::allocationsOnThisThread() - before; }
            } count{allocationsBefore};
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
        const auto wallStart = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < imu.size(); ++k) {
            const synthetic::ImuSample &s = imu[k];
            if (livePace_) {
                std::this_thread::sleep_until(
                    wallStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(s.time - imu.front().time)));
            }
            timed([&] {
                vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            });
            if (nextFrame < frameSamples.size() && frameSamples[nextFrame] == k) {
                if (nextFrame > 0) frameAllocations_.push_back(sessionAllocations_);
                sessionAllocations_ = 0;
                feed(*vio, int(nextFrame), k);
                frameTimes_.push_back(s.time);
                ++nextFrame;
                if (stopWhen_ && s.time - imu.front().time >= stopAfter_ && stopWhen_()) break;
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
    /// Per frame but the last: the allocations through operator new that the
    /// session's calls made on the feeding thread from the frame's call up to
    /// the next frame's (the IMU samples between them process the frame), the
    /// output callback's own excluded.
    const std::vector<std::size_t> &frameAllocations() const { return frameAllocations_; }

private:
    static odometry_test::SequenceOptions sequenceOptions(Road road, double duration, bool exactImu) {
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
        if (exactImu) options.imuNoise = synthetic::ImuNoise();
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
        options.colour = colour_ && image;
        if (depth) options = synthetic::depthRenderOptions(options);
        renderers_[c]->render(pose, options, result_);
        if (image) *image = result_.image.clone();
        if (depthImage) {
            *depthImage = synthetic::sensorDepth(result_, scene_, pose.translation, depthModel_,
                                                 std::uint64_t(frame * 4 + int(c) + 1000));
        }
    }

    lumorix::ColorFormat imageFormat() const { return colour_ ? lumorix::ColorFormat::RGB : lumorix::ColorFormat::GRAY; }

    void trackedFeatures(std::size_t k) { sequence_.features(k, features_); }

    /// Runs a session input call, counting its CPU and its allocations.
    template <typename Call> void timed(Call &&call) {
        const std::size_t allocations = util_test::allocationsOnThisThread();
        const std::size_t callback = callbackAllocations;
        const double start = util::cpuSeconds();
        call();
        sessionCpu_ += util::cpuSeconds() - start;
        sessionAllocations_ +=
            util_test::allocationsOnThisThread() - allocations - (callbackAllocations - callback);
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
            timed([&] { vio.addRGBDFrameSameSize(t, 640, 480, image.data, depth.data, imageFormat(),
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
        std::vector<synthetic::TrajectoryState> truth;
        std::vector<Eigen::Vector3d> estimated, truePositions;
        for (const Delivered &d : outputs) {
            truth.push_back(motion().at(d.time));
            estimated.push_back(d.position);
            truePositions.push_back(truth.back().position);
        }
        const YawAlignment alignment = alignYaw(estimated, truePositions);
        f.finalError = (alignment(outputs.back().position) - truth.back().position).norm();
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
    std::size_t sessionAllocations_ = 0;
    std::vector<std::size_t> frameAllocations_;
    /// Allocations made by output callbacks running on this thread.
    static inline thread_local std::size_t callbackAllocations = 0;
    Outputs outputs_;
    std::string extraYaml_;
    bool colour_ = false;
    bool livePace_ = false;
    double stopAfter_ = 0.0;
    std::function<bool()> stopWhen_;
    lumorix::Vio::MapperCallback mapperCallback_;
};

}  // namespace input_roads_test

#endif
