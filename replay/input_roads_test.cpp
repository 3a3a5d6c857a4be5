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
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#ifdef LUMORIX_HAVE_TINYOBJLOADER
#include <tiny_obj_loader.h>
#endif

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

namespace {

#if LUMORIX_SANITIZED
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

YawAlignment alignYaw(const std::vector<Eigen::Vector3d> &estimates, const std::vector<Eigen::Vector3d> &truths) {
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
    static thread_local std::size_t callbackAllocations;
    Outputs outputs_;
    std::string extraYaml_;
    bool colour_ = false;
    bool livePace_ = false;
    double stopAfter_ = 0.0;
    std::function<bool()> stopWhen_;
    lumorix::Vio::MapperCallback mapperCallback_;
};

thread_local std::size_t RoadRun::callbackAllocations = 0;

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
    // The sanitizers' cut (5 s: about a metre of motion, the monocular road's
    // first output near its end) checks that every road runs clean and
    // delivers; the figures are held from the suite's 8 s on.
    if (duration < 8.0) return;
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

// The stereo image road in steady state (odometry inline): no heap
// allocation per frame. Images and their shared-pointer control blocks come
// from the image factory's blocks, frame sets and bitmaps from pools, the
// filter's and tracker's work (the optical flow and the corner refinement
// included) from grow-only scratch. Nothing of OpenCV's allocates per frame
// any more (its pyramidal flow copied both pyramid lists per call, 6 a frame,
// and its corner refinement made two matrices: 8 a frame until the tracker
// had its own). The first 8 s are the warm-up: 2 s at rest, the filter's
// start, and the grow-only lists of the tracker and the filter reaching
// their working sizes. A list may still grow to a size it never had later on
// (measured: 1 frame of 85 over 12 s, with 6 allocations): such frames are
// held to 5 %. LUMORIX_STEADY_STATE_SECONDS=58 runs 1,000 frames after the warm-up.
TEST(SteadyState, StereoFramesDoNotAllocate) {
    const char *text = std::getenv("LUMORIX_STEADY_STATE_SECONDS");
    const double duration = text ? std::atof(text) : 12.0;
    const std::size_t warmUp = std::size_t(8.0 * kFrameRate);
    RoadRun run(Road::STEREO, duration);
    const Figures f = run.run();
    ASSERT_GT(f.outputs, 0);
    const std::vector<std::size_t> &counts = run.frameAllocations();
    ASSERT_GT(counts.size(), warmUp + 20);
    std::vector<std::size_t> steady(counts.begin() + std::ptrdiff_t(warmUp), counts.end());
    std::size_t total = 0, most = 0, above = 0;
    for (std::size_t c : steady) {
        total += c;
        most = std::max(most, c);
        above += c > 0 ? 1 : 0;
    }
    std::sort(steady.begin(), steady.end());
    std::printf("steady state: %zu frames, operator new per frame median %zu, mean %.2f, most %zu, %zu frames with "
                "any\n",
                steady.size(), steady[steady.size() / 2], double(total) / double(steady.size()), most, above);
    EXPECT_EQ(steady[steady.size() / 2], 0u);
    EXPECT_LE(double(above), 0.05 * double(steady.size()));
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
#if LUMORIX_SANITIZED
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

#ifdef LUMORIX_HAVE_TINYOBJLOADER
#if LUMORIX_ADDRESS_SANITIZER
constexpr double kMeshSeconds = 6.0;
#else
constexpr double kMeshSeconds = 8.0;
#endif

double meshSeconds() {
    const char *text = std::getenv("LUMORIX_MESH_SECONDS");
    return text ? std::atof(text) : kMeshSeconds;
}

// The rendered room in colour through addRGBDFrameSameSize (exact IMU) with
// SLAM and the textured dense mesh: the mapper outputs carry a mesh from the
// first one built on, the session writes OBJ, MTL and PNG when it ends, they
// load, and the mesh lies on the room once the key frames are aligned to the
// truth (heading and translation). An 8 s cut in the suite (2 s at rest; 6 s
// under AddressSanitizer; not run under ThreadSanitizer, where the session
// takes minutes: the worker's threading is checked by its own tests there);
// LUMORIX_MESH_SECONDS asks for another length (20: the full run).
TEST(RgbdMesh, TexturedMeshOfTheSessionLiesOnTheRoom) {
#if LUMORIX_THREAD_SANITIZER
    GTEST_SKIP() << "a whole SLAM session with meshing is too slow under ThreadSanitizer";
#endif
    const double duration = meshSeconds();
    // The worker builds in the background: when its first mesh arrives
    // depends on the wall time it gets (fed at the data's pace it came in
    // output 6 or 7 of 14; on a loaded machine 8 s of data once ended before
    // it). The run goes on past the cut, at most to this length, until two
    // outputs carried a mesh (not under AddressSanitizer, whose cut is too
    // slow for the first mesh to be counted on).
    const double longest = std::max(duration, 20.0);
    recorder_test::TempFolder folder;
    const std::string objPath = folder.path + "/room.obj";

    struct Seen {
        std::mutex mutex;
        int outputs = 0;
        int firstMesh = -1;
        int withoutMeshAfterFirst = 0;
        std::uint64_t lastFaces = 0;
        std::shared_ptr<const lumorix::mapping::MapperOutput> last;
    } seen;
    RoadRun run(Road::RGBD_SAME_SIZE, longest, true);
    run.setColour(true);
    run.setLivePace(true);
    run.setExtraConfiguration("useSlam: true\nmeshEnabled: true\ntexturizeMesh: true\ncolorizeDepthPointCloud: true\n"
                              "meshSavePath: \"" + objPath + "\"\n");
    run.setMapperCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        const bool hasMesh = output->mesh && !output->mesh->empty();
        if (hasMesh && seen.firstMesh < 0) seen.firstMesh = seen.outputs;
        if (!hasMesh && seen.firstMesh >= 0) ++seen.withoutMeshAfterFirst;
        if (hasMesh) seen.lastFaces = output->mesh->faceCount();
        ++seen.outputs;
        seen.last = output;
    });
    run.setStopWhen(duration, [&] {
#if LUMORIX_ADDRESS_SANITIZER
        return true;
#else
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.firstMesh >= 0 && seen.outputs >= seen.firstMesh + 2;
#endif
    });
    const Figures f = run.run();
    ASSERT_GT(f.outputs, 0);

    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_GT(seen.outputs, 0) << "no mapper outputs";
    // Once one came, every later output carries one.
#if !LUMORIX_ADDRESS_SANITIZER
    EXPECT_GE(seen.firstMesh, 0) << "no mapper output carried a mesh";
#endif
    EXPECT_EQ(seen.withoutMeshAfterFirst, 0);

    // The key frames' camera positions against the truth at their times.
    std::vector<Eigen::Vector3d> estimated, truth;
    for (const auto &entry : seen.last->map->keyFrames) {
        const lumorix::mapping::Frame &frame = *entry.second->frameSet->primaryFrame;
        std::lock_guard<std::mutex> frameLock(lumorix::mapping::frameMutex());
        const lumorix::Pose &pose = frame.cameraPose.pose;
        estimated.emplace_back(pose.position.x, pose.position.y, pose.position.z);
        truth.push_back(run.rig().cameraToWorld(run.motion().at(pose.time), 0).translation);
    }
    ASSERT_GE(estimated.size(), 3u);
    const YawAlignment alignment = alignYaw(estimated, truth);
    double keyFrameError = 0.0;
    for (std::size_t i = 0; i < estimated.size(); ++i)
        keyFrameError = std::max(keyFrameError, (alignment(estimated[i]) - truth[i]).norm());

    // The files of the session's end.
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.mtl_search_path = folder.path;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(objPath, config)) << reader.Error();
    const tinyobj::attrib_t &attrib = reader.GetAttrib();
    ASSERT_EQ(reader.GetMaterials().size(), 1u);
    const std::string texture = reader.GetMaterials()[0].diffuse_texname;
    ASSERT_FALSE(texture.empty()) << "no texture in the material";
    std::ifstream png(folder.path + "/" + texture, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << texture;
    ASSERT_FALSE(reader.GetShapes().empty());
    std::size_t faces = 0;
    for (const tinyobj::shape_t &shape : reader.GetShapes()) faces += shape.mesh.num_face_vertices.size();
    EXPECT_GT(faces, 0u);
    EXPECT_FALSE(attrib.texcoords.empty());

    std::vector<double> distances;
    for (std::size_t v = 0; v + 2 < attrib.vertices.size(); v += 3) {
        const Eigen::Vector3d p(attrib.vertices[v], attrib.vertices[v + 1], attrib.vertices[v + 2]);
        distances.push_back(reconstructionTest::sceneDistance(run.scene(), alignment(p)));
    }
    ASSERT_GT(distances.size(), 100u);
    std::sort(distances.begin(), distances.end());
    const double p50 = distances[distances.size() / 2], p95 = distances[distances.size() * 95 / 100];
    const double fed = run.secondsFed();
    std::printf("RGB-D mesh %.1f s: %d mapper outputs, first mesh in output %d, %zu key frames (largest aligned "
                "error %.4f m), file: %zu vertices, %zu faces, texture %s; vertex distance to the room p50 %.4f "
                "p95 %.4f m\n",
                fed, seen.outputs, seen.firstMesh, estimated.size(), keyFrameError, distances.size(), faces,
                texture.c_str(), p50, p95);
    testing::Test::RecordProperty("mesh_vertex_p95_m", std::to_string(p95));
    // Measured p95: 11.3 cm over 6 s (4 key frames: the mesh's open edges,
    // where few views meet, make up much of it), 6.9 cm over 8 s (9 key
    // frames), 5.5 cm over 10 s, 5.3 cm over 20 s (25 key frames). From 8 s on
    // the bound is the 7.5 cm a user expects; the 6 s cut under
    // AddressSanitizer is held to its measured figure.
    EXPECT_LE(p95, duration >= 8.0 ? 0.075 : 0.12);
}
#endif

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
