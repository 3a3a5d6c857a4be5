#include "tools/dataset_runner.hpp"
#include "tools/run_figures.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/png.hpp"
#include "api/vio_output_impl.hpp"
#include "api/visualization_settings.hpp"
#include "api/visualizations.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "lumorix/visualization.hpp"
#include "replay/internal_replay.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/transform.hpp"
#include "util/bitmap.hpp"
#include "util/output_file.hpp"
#include "util/point_cloud.hpp"
#include "util/point_cloud_file.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/thread.hpp"
#include "util/worker.hpp"

namespace dataset_runner {
namespace {

/// Points of each track the tracking picture draws (the newest ones).
constexpr int kTrackingTailLength = 4;

cv::Mat loadGray(const std::string &path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (image.empty()) throw std::runtime_error("cannot read image " + path);
    if (image.depth() == CV_16U) image.convertTo(image, CV_8U, 1.0 / 256.0);
    if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
    if (!image.isContinuous()) image = image.clone();
    return image;
}

/// A 16-bit single-channel depth image (millimetres).
cv::Mat loadDepth(const std::string &path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (image.empty()) throw std::runtime_error("cannot read image " + path);
    if (image.depth() != CV_16U || image.channels() != 1) {
        throw std::runtime_error("depth image is not 16-bit single-channel: " + path);
    }
    if (!image.isContinuous()) image = image.clone();
    return image;
}

lumorix::InputFrame inputFrame(const cv::Mat &grey) {
    lumorix::InputFrame frame;
    frame.data = grey.data;
    frame.width = grey.cols;
    frame.height = grey.rows;
    frame.colorFormat = std::int32_t(lumorix::ColorFormat::GRAY);
    return frame;
}

/// The number of cameras of a calibration JSON text (0 when it has none).
int calibratedCameras(const std::string &calibrationJson) {
    const nlohmann::json calibration = nlohmann::json::parse(calibrationJson, nullptr, false);
    if (calibration.is_discarded() || !calibration.is_object() || !calibration.contains("cameras") ||
        !calibration["cameras"].is_array()) {
        return 0;
    }
    return int(calibration["cameras"].size());
}

std::string withRunnerDefaults(const std::string &yaml, bool vioThread, bool stereo, bool recording) {
    std::string out = yaml;
    if (!out.empty() && out.back() != '\n') out += '\n';
    auto has = [&](const char *key) { return yaml.find(std::string(key) + ":") != std::string::npos; };
    if (!has("vioThread")) out += std::string("vioThread: ") + (vioThread ? "true" : "false") + "\n";
    // A data set without a second camera is monocular.
    if (!stereo && !has("useStereo")) out += "useStereo: false\n";
    // Nothing dropped: the delivery queue makes the odometry wait instead.
    if (!has("outputQueueOverwrite")) out += "outputQueueOverwrite: false\n";
    // The encoders' progress lines would bury the runner's own.
    if (recording && !has("videoRecordingEncoder")) out += "videoRecordingEncoder: libx264 -crf 15 -nostats\n";
    return out;
}

/// Whether the configuration text sets `fixedMap` (a YAML boolean).
bool setsFixedMap(const std::string &yaml) {
    std::istringstream lines(yaml);
    std::string line;
    bool fixed = false;
    while (std::getline(lines, line)) {
        const std::size_t key = line.find_first_not_of(" \t");
        if (key == std::string::npos || line.compare(key, 9, "fixedMap:") != 0) continue;
        std::string value = line.substr(key + 9);
        value.erase(0, value.find_first_not_of(" \t\"'"));
        value.erase(value.find_last_not_of(" \t\r\"'") + 1);
        for (char &c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
        fixed = value == "true" || value == "yes" || value == "on" || value == "1";
    }
    return fixed;
}

// Writes each published cloud to its own file (on the thread that publishes it).
class CloudWriter {
public:
    explicit CloudWriter(const std::string &path) {
        const std::size_t dot = path.find_last_of('.');
        const std::string suffix = dot == std::string::npos ? std::string() : path.substr(dot);
        std::string lower = suffix;
        for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower != ".ply" && lower != ".pcd") {
            throw std::runtime_error("point cloud path must end in .ply or .pcd: " + path);
        }
        stem_ = path.substr(0, dot);
        suffix_ = suffix;
    }
    void pointCloud(int frameNumber, const util::PointCloud &cloud, int kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = stem_ + "_" + std::to_string(count_++) + "_" + std::to_string(frameNumber) + "_" +
                                 std::to_string(kind) + suffix_;
        std::string error;
        if (!util::writePointCloudFile(path, cloud, nullptr, &error) && failed_++ == 0) firstError_ = error;
    }
    /// The files not written, and the first one's failure (naming its file and the reason).
    int failed(std::string *first) const {
        std::lock_guard<std::mutex> lock(mutex_);
        *first = firstError_;
        return failed_;
    }
    std::size_t written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::size_t(count_);
    }

private:
    mutable std::mutex mutex_;
    std::string stem_, suffix_;
    int count_ = 0;
    int failed_ = 0;
    std::string firstError_;
};

/// Keeps the odometry's own pose of every frame as the filter holds it
/// `delay` frames later (MapperRun::odometryPoses), read at the end of each
/// frame's step from the pose trail.
class OdometryPoses {
public:
    void setDelay(int delay) { delay_ = delay; }

    void frame(const odometry::VioAdapter &adapter, int frameNumber) {
        adapter_ = &adapter;
        frameNumber_ = frameNumber;
    }

    void sampleDone() {
        if (!adapter_ || !adapter_->isReady()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < adapter_->trailSize(); ++i) {
            const int frame = adapter_->trailFrameNumber(i);
            if (frame < 0) continue;
            if (std::size_t(frame) >= entries_.size()) entries_.resize(std::size_t(frame) + 1);
            Entry &entry = entries_[std::size_t(frame)];
            if (entry.taken) continue;
            entry.known = true;
            // The step at which SLAM takes this frame's pose, or a later one
            // when that step processed no frame.
            entry.taken = frameNumber_ - frame >= delay_;
            entry.time = adapter_->trailTime(i);
            entry.position = adapter_->trailPosition(i);
            // The filter's R(q) maps world to IMU coordinates.
            const Eigen::Quaterniond q(util::quaternionToRotation(adapter_->trailOrientation(i)).transpose());
            entry.orientation = q.normalized();
        }
    }

    /// The frames' poses by ascending time, `origin` the data set's first
    /// nanosecond.
    std::vector<OutputRow> rows(std::int64_t origin) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<OutputRow> out;
        for (std::size_t frame = 0; frame < entries_.size(); ++frame) {
            const Entry &entry = entries_[frame];
            if (!entry.known) continue;
            OutputRow row;
            row.ns = origin + std::int64_t(std::llround(entry.time * 1e9));
            for (int k = 0; k < 3; ++k) row.position[k] = entry.position[k];
            row.orientation[0] = entry.orientation.x();
            row.orientation[1] = entry.orientation.y();
            row.orientation[2] = entry.orientation.z();
            row.orientation[3] = entry.orientation.w();
            row.status = "ODOMETRY";
            row.tag = int(frame);
            out.push_back(row);
        }
        std::stable_sort(out.begin(), out.end(), [](const OutputRow &a, const OutputRow &b) { return a.ns < b.ns; });
        return out;
    }

private:
    struct Entry {
        bool known = false, taken = false;
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    };
    mutable std::mutex mutex_;
    int delay_ = 0;
    // The session's processing thread only.
    const odometry::VioAdapter *adapter_ = nullptr;
    int frameNumber_ = 0;
    // By frame number, under the mutex.
    std::vector<Entry> entries_;
};

/// The runner's debug hooks: point clouds into files, the odometry's own
/// poses for the key-frame figure; either may be absent.
class RunHooks : public odometry::DebugHooks {
public:
    RunHooks(CloudWriter *clouds, OdometryPoses *poses) : clouds_(clouds), poses_(poses) {}
    void pointCloud(int frameNumber, const util::PointCloud &cloud, int kind) override {
        if (clouds_) clouds_->pointCloud(frameNumber, cloud, kind);
    }
    void frame(double, const odometry::VioAdapter &adapter, const tracker::FrameSet &frameSet) override {
        if (poses_) poses_->frame(adapter, frameSet.frameNumber);
    }
    void sampleDone() override {
        if (poses_) poses_->sampleDone();
    }

private:
    CloudWriter *const clouds_;
    OdometryPoses *const poses_;
};

/// The tracking picture (RGB) with a strip below that says what its colours
/// mean.
cv::Mat withTrackingLegend(const cv::Mat &view) {
    cv::Mat rgb = view;
    if (view.channels() == 1) cv::cvtColor(view, rgb, cv::COLOR_GRAY2RGB);
    if (view.channels() == 4) cv::cvtColor(view, rgb, cv::COLOR_RGBA2RGB);
    cv::Mat strip(32, rgb.cols, CV_8UC3, cv::Scalar(40, 40, 40));
    const struct {
        const char *text;
        cv::Scalar color;
    } entries[] = {{"feature in both cameras", cv::Scalar(255, 0, 255)},
                   {"in one camera", cv::Scalar(0, 255, 0)},
                   {"new", cv::Scalar(153, 153, 153)},
                   {"last positions of each track", cv::Scalar(255, 255, 255)}};
    int x = 10;
    for (const auto &entry : entries) {
        cv::circle(strip, {x + 6, 16}, 5, entry.color, 1, cv::LINE_AA);
        cv::putText(strip, entry.text, {x + 18, 21}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(230, 230, 230), 1,
                    cv::LINE_AA);
        int baseline = 0;
        x += 18 + cv::getTextSize(entry.text, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).width + 24;
    }
    cv::Mat out;
    cv::vconcat(rgb, strip, out);
    return out;
}

const char *statusName(lumorix::TrackingStatus status) {
    switch (status) {
        case lumorix::TrackingStatus::INIT: return "INIT";
        case lumorix::TrackingStatus::TRACKING: return "TRACKING";
        default: return "LOST_TRACKING";
    }
}

/// Camera 0's IMU-to-camera matrix of a calibration JSON text.
Eigen::Matrix4d cameraZeroImuToCamera(const std::string &calibrationJson) {
    const nlohmann::json calibration = nlohmann::json::parse(calibrationJson);
    const nlohmann::json &m = calibration.at("cameras").at(0).at("imuToCamera");
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = m.at(std::size_t(r)).at(std::size_t(c)).get<double>();
    }
    return out;
}

Eigen::Matrix4d poseMatrix(const lumorix::Pose &pose) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
    m.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
    m(0, 3) = pose.position.x;
    m(1, 3) = pose.position.y;
    m(2, 3) = pose.position.z;
    return m;
}

OutputRow rowOf(const lumorix::VioOutput &out, std::int64_t origin) {
    OutputRow row;
    row.ns = origin + std::int64_t(std::llround(out.pose.time * 1e9));
    row.position[0] = out.pose.position.x;
    row.position[1] = out.pose.position.y;
    row.position[2] = out.pose.position.z;
    row.orientation[0] = out.pose.orientation.x;
    row.orientation[1] = out.pose.orientation.y;
    row.orientation[2] = out.pose.orientation.z;
    row.orientation[3] = out.pose.orientation.w;
    row.velocity[0] = out.velocity.x;
    row.velocity[1] = out.velocity.y;
    row.velocity[2] = out.velocity.z;
    row.status = statusName(out.status);
    row.tag = out.tag;
    return row;
}

/// A file holding a text for as long as it lives.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string &text) {
        char pattern[] = "/tmp/lumorix_runner_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("cannot create a temporary file");
        ::close(fd);
        path = pattern;
        // Checked to the close: a text cut short would configure the run
        // with part of it.
        util::OutputFile out(path);
        out.stream() << text;
        const std::string reason = out.close();
        if (!reason.empty()) {
            std::remove(path.c_str());
            throw std::runtime_error("cannot write " + path + ": " + reason);
        }
    }
    ~TemporaryFile() { std::remove(path.c_str()); }
    std::string path;
};

/// Decodes the images of the frames, in order, on a thread of its own
/// ("decoder"), at most `capacity` frames ahead of the reader. A decoding
/// failure is rethrown by next() at its frame.
class FrameDecoder {
public:
    struct Images {
        cv::Mat left, right, depth;
        /// Cameras 2, 3, ... of a frame set.
        std::vector<cv::Mat> more;
    };

    /// `stereo`: read cam1; `depth`: read the depth image (then no cam1);
    /// `cameras`: cameras of a frame set (more than 2 reads cam2 onwards).
    FrameDecoder(const std::vector<FrameRow> &frames, bool stereo, bool depth, int cameras, std::size_t capacity)
        : frames_(frames), stereo_(stereo && !depth), depth_(depth), cameras_(cameras),
          capacity_(std::max<std::size_t>(capacity, 1)),
          worker_("decoder", [this](util::Worker &worker) { decodeAll(worker); }) {}

    FrameDecoder(const FrameDecoder &) = delete;
    FrameDecoder &operator=(const FrameDecoder &) = delete;

    /// The next frame's images; waits for them when the decoder is behind.
    Images next() {
        {
            auto lock = worker_.lock();
            if (worker_.wait(lock, [&] { return !queue_.empty(); })) {
                Images images = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                worker_.notify();
                return images;
            }
        }
        worker_.rethrowError();
        throw std::runtime_error("the frame decoder has stopped");
    }

    /// CPU seconds the decoding thread has used so far (0 where the clock of
    /// another thread cannot be read).
    double decodingCpuSeconds() const { return worker_.cpuSeconds(); }

private:
    void decodeAll(util::Worker &worker) {
        for (const FrameRow &frame : frames_) {
            {
                auto lock = worker.lock();
                if (!worker.wait(lock, [&] { return queue_.size() < capacity_; })) return;
            }
            // A failure ends the thread; next() rethrows it once the frames
            // before it are read.
            Images images;
            images.left = loadGray(frame.cam0);
            // Images of another size than their camera takes are skipped by the reader.
            if (stereo_) images.right = loadGray(frame.cam1);
            if (depth_) images.depth = loadDepth(frame.depth);
            for (int c = 2; c < cameras_; ++c) images.more.push_back(loadGray(frame.more[std::size_t(c - 2)]));
            {
                auto lock = worker.lock();
                queue_.push_back(std::move(images));
            }
            worker.notify();
        }
        // The thread stays until the destructor, so that its CPU clock can be read to the end.
        auto lock = worker.lock();
        worker.wait(lock, [] { return false; });
    }

    const std::vector<FrameRow> &frames_;
    const bool stereo_;
    const bool depth_;
    const int cameras_;
    const std::size_t capacity_;
    // Under the worker's lock.
    std::deque<Images> queue_;
    // Last: the loop uses the members above; destroying it stops and joins the thread.
    util::Worker worker_;
};

/// Collects the key frames of the mapper outputs into `options.mapper`, under
/// `mapperMutex`.
void connectMapper(lumorix::Vio::Builder &builder, const Dataset &dataset, const RunOptions &options,
                   std::mutex &mapperMutex) {
    const Eigen::Matrix4d imuToCamera = cameraZeroImuToCamera(options.calibrationJson);
    MapperRun *mapper = options.mapper;
    mapper->keyFrames.clear();
    const bool fixedMap = setsFixedMap(options.configurationYaml);
    builder.setMapperCallback([&mapperMutex, mapper, imuToCamera, fixedMap, origin = dataset.originNs](
                                  std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
        std::vector<OutputRow> keyFrames;
        for (const auto &entry : output->map->keyFrames) {
            lumorix::Pose pose;
            {
                std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
                pose = entry.second->frameSet->primaryFrame->cameraPose.pose;
            }
            const Eigen::Matrix4d imuToWorld = poseMatrix(pose) * imuToCamera;
            OutputRow row;
            row.ns = origin + std::int64_t(std::llround(pose.time * 1e9));
            for (int k = 0; k < 3; ++k) row.position[k] = imuToWorld(k, 3);
            const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.topLeftCorner<3, 3>()));
            row.orientation[0] = q.x();
            row.orientation[1] = q.y();
            row.orientation[2] = q.z();
            row.orientation[3] = q.w();
            row.status = "KEY_FRAME";
            row.tag = int(entry.first);
            keyFrames.push_back(row);
        }
        std::lock_guard<std::mutex> lock(mapperMutex);
        ++mapper->outputs;
        mapper->lastFinal = output->finalMap;
        mapper->loopClosures = output->loopClosures;
        mapper->relocalizations = output->relocalizations;
        if (!fixedMap) {
            mapper->keyFrames = std::move(keyFrames);
            return;
        }
        // Merged by id: key frames that left the map keep their last pose.
        std::vector<OutputRow> merged;
        merged.reserve(mapper->keyFrames.size() + keyFrames.size());
        std::merge(keyFrames.begin(), keyFrames.end(), mapper->keyFrames.begin(), mapper->keyFrames.end(),
                   std::back_inserter(merged), [](const OutputRow &a, const OutputRow &b) { return a.tag < b.tag; });
        merged.erase(std::unique(merged.begin(), merged.end(),
                                 [](const OutputRow &a, const OutputRow &b) { return a.tag == b.tag; }),
                     merged.end());
        mapper->keyFrames = std::move(merged);
    });
}

/// The tracking picture's view: frame visualizations on, short track tails.
std::shared_ptr<lumorix::Visualization> trackingView(lumorix::Vio &vio) {
    api::VisualizationSettings settings;
    settings.displayCorners = true;
    settings.displayTracks = true;
    // Short tails keep the image under them visible.
    settings.trackTailLength = kTrackingTailLength;
    settings.displayVisualUpdates = true;
    static_cast<api::InternalAPI &>(vio).setParameterBlockValue(settings);
    return vio.createVisualization("VIDEO");
}

/// The image size each camera of the session takes: its calibration's
/// `imageWidth` and `imageHeight` where given, else the size of the first
/// frame fed to it. A frame with an image of another size (a damaged or stray
/// file) is skipped with a warning naming the file: the session would end the
/// process for it, or track it with the wrong camera.
class FrameSizes {
public:
    explicit FrameSizes(const std::string &calibrationJson) {
        const nlohmann::json calibration = nlohmann::json::parse(calibrationJson, nullptr, false);
        if (calibration.is_discarded() || !calibration.is_object() || !calibration.contains("cameras") ||
            !calibration["cameras"].is_array()) {
            return;
        }
        for (const nlohmann::json &camera : calibration["cameras"]) {
            const auto side = [&](const char *key) {
                const auto value = camera.is_object() ? camera.find(key) : camera.end();
                return camera.is_object() && value != camera.end() && value->is_number_integer() ? value->get<int>()
                                                                                                : -1;
            };
            sizes_.emplace_back(side("imageWidth"), side("imageHeight"));
        }
    }

    /// Whether the session can take the frame; warns naming the file when not.
    bool fits(const Dataset &dataset, int frameSetCameras, const FrameRow &row, const FrameDecoder::Images &images) {
        images_.clear();
        images_.push_back({&images.left, &row.cam0});
        if (!dataset.depth && (dataset.stereo || frameSetCameras > 2)) images_.push_back({&images.right, &row.cam1});
        if (!dataset.depth && frameSetCameras > 2) {
            for (std::size_t c = 0; c < images.more.size() && c < row.more.size(); ++c) {
                images_.push_back({&images.more[c], &row.more[c]});
            }
        }
        for (std::size_t c = 0; c < images_.size(); ++c) {
            const cv::Mat &image = *images_[c].first;
            const std::pair<int, int> size = c < sizes_.size() ? sizes_[c] : std::make_pair(-1, -1);
            const bool wide = size.first <= 0 || image.cols == size.first;
            const bool high = size.second <= 0 || image.rows == size.second;
            // The session takes one size for the two images of a stereo frame.
            const bool paired = c != 1 || !dataset.stereo || frameSetCameras > 2 || image.size() == images.left.size();
            if (wide && high && paired) continue;
            const std::string takes = paired ? describe(size) : describe({images.left.cols, images.left.rows});
            warning_.warn("skipping the frame at %lld ns: %s is %dx%d pixels, but camera %zu takes %s",
                          static_cast<long long>(row.ns), images_[c].second->c_str(), image.cols, image.rows, c,
                          takes.c_str());
            return false;
        }
        for (std::size_t c = 0; c < images_.size(); ++c) {
            if (sizes_.size() <= c) sizes_.resize(c + 1, {-1, -1});
            if (sizes_[c].first <= 0) sizes_[c].first = images_[c].first->cols;
            if (sizes_[c].second <= 0) sizes_[c].second = images_[c].first->rows;
        }
        return true;
    }

private:
    static std::string describe(const std::pair<int, int> &size) {
        if (size.first > 0 && size.second > 0) {
            return std::to_string(size.first) + "x" + std::to_string(size.second) + " images";
        }
        if (size.first > 0) return "images " + std::to_string(size.first) + " pixels wide";
        return "images " + std::to_string(size.second) + " pixels high";
    }

    std::vector<std::pair<int, int>> sizes_;
    std::vector<std::pair<const cv::Mat *, const std::string *>> images_;
    util::RateLimitedWarning warning_{1.0};
};

/// Feeds one frame's images to the session, numbered `frameNumber` (then
/// advanced).
void addFrame(lumorix::Vio &vio, const Dataset &dataset, int frameSetCameras, double time,
              const FrameDecoder::Images &images, int &frameNumber) {
    const cv::Mat &left = images.left, &right = images.right, &depth = images.depth;
    if (dataset.depth) {
        vio.addRGBDFrame(time, left.cols, left.rows, depth.cols, depth.rows, left.data, depth.data,
                         lumorix::ColorFormat::GRAY, lumorix::ColorFormat::GRAY16, 0.001, frameNumber++);
    } else if (frameSetCameras > 2) {
        std::vector<lumorix::InputFrame> frames;
        for (const cv::Mat *image : {&left, &right}) frames.push_back(inputFrame(*image));
        for (const cv::Mat &image : images.more) frames.push_back(inputFrame(image));
        lumorix::InputFrameSet set;
        set.frames = frames.data();
        set.frameCount = frames.size();
        set.time = time;
        set.tag = frameNumber++;
        vio.addFrameSet(&set);
    } else if (dataset.stereo) {
        vio.addStereoFrame(time, left.cols, left.rows, left.data, right.data, lumorix::ColorFormat::GRAY,
                           frameNumber++);
    } else {
        vio.addMonoFrame(time, left.cols, left.rows, left.data, lumorix::ColorFormat::GRAY, frameNumber++);
    }
}

/// Hands the files not written to the caller's list, or throws naming them
/// all when it gave none.
void reportUnwritten(const RunOptions &options, std::vector<UnwrittenOutput> failures) {
    if (failures.empty()) return;
    if (options.unwritten) {
        options.unwritten->insert(options.unwritten->end(), failures.begin(), failures.end());
        return;
    }
    std::string text;
    for (const UnwrittenOutput &failure : failures) text += (text.empty() ? "" : "; ") + failure.message;
    throw std::runtime_error(text);
}

/// Draws the trajectory figure and the tracking picture the options ask for;
/// one that cannot be written is added to `failures`, the other still drawn.
void writePictures(const RunOptions &options, const std::vector<OutputRow> &rows, std::int64_t origin,
                   TrajectoryFigure &figure, lumorix::Visualization *videoView,
                   std::vector<UnwrittenOutput> &failures) {
    if (!options.trajectoryPng.empty()) {
        figure.title =
            options.groundTruth.empty() ? "Estimated trajectory" : "Estimated trajectory and ground truth";
        for (const OutputRow &row : rows) {
            figure.estimate.times.push_back(double(row.ns - origin) * 1e-9);
            figure.estimate.positions.emplace_back(row.position[0], row.position[1], row.position[2]);
        }
        for (const lumorix::Pose &pose : options.groundTruth) {
            figure.groundTruth.times.push_back(pose.time);
            figure.groundTruth.positions.emplace_back(pose.position.x, pose.position.y, pose.position.z);
        }
        std::string error;
        if (!api::writePng(options.trajectoryPng, drawTrajectoryFigure(figure), &error)) {
            failures.push_back({"--trajectory-png", options.trajectoryPng, error});
        }
    }
    // The video view's target needs a frame visualization made first.
    if (videoView && rows.empty()) {
        failures.push_back({"--tracking-png", options.trackingPng, "no output to draw into " + options.trackingPng});
    } else if (videoView) {
        std::unique_ptr<lumorix::Bitmap> target = videoView->createDefaultRenderTarget();
        videoView->render(*target);
        std::string error;
        if (!api::writePng(options.trackingPng, withTrackingLegend(static_cast<util::Bitmap &>(*target).getMat()),
                           &error)) {
            failures.push_back({"--tracking-png", options.trackingPng, error});
        }
    }
}

/// Collects the map files the session could not write, from the thread that
/// ends its SLAM.
struct UnsavedMaps {
    std::mutex mutex;
    std::vector<UnwrittenOutput> files;

    void connect(lumorix::Vio::Builder &builder) {
        api::builderData(builder).mapNotSavedCallback = [this](const std::string &path, const std::string &message) {
            std::lock_guard<std::mutex> lock(mutex);
            files.push_back({"mapSavePath", path, message});
        };
    }
    std::vector<UnwrittenOutput> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(files);
    }
};

}  // namespace

std::vector<OutputRow> replayRecording(const std::string &folder, const RunOptions &options) {
    lumorix::Vio::Builder vio = lumorix::Vio::builder();
    if (!options.calibrationJson.empty()) vio.setCalibrationJSON(options.calibrationJson);
    lumorix::Replay::Builder builder = lumorix::Replay::builder(folder, vio);
    std::unique_ptr<TemporaryFile> configuration;
    if (!options.configurationYaml.empty()) {
        configuration = std::make_unique<TemporaryFile>(options.configurationYaml);
        static_cast<replay::ReplayBuilderData &>(*builder.data()).customParametersPath = configuration->path;
    }
    std::unique_ptr<replay::InternalReplay> replay =
        replay::buildInternalReplay(static_cast<replay::ReplayBuilderData &>(*builder.data()));
    configuration.reset();
    std::mutex mutex;
    std::vector<OutputRow> rows;
    replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
        OutputRow row = rowOf(*out, 0);
        std::lock_guard<std::mutex> lock(mutex);
        if (options.outputWritten) options.outputWritten(row);
        rows.push_back(std::move(row));
    });
    replay->setPlaybackSpeed(-1.0);
    // A map the session could not save is thrown once every output is
    // delivered: the run's outputs are whole.
    std::vector<UnwrittenOutput> failures;
    try {
        if (options.stopRequested) {
            // A stop leaves the replay open: close() then ends it as the end of
            // the data does (the records read processed, the session ended).
            replay->runReplayWhile([&options] { return !options.stopRequested(); });
        } else {
            replay->runReplay();
        }
        replay->close();
    } catch (const replay::UnsavedMapError &e) {
        for (const replay::UnsavedMapError::File &file : e.files) {
            failures.push_back({"mapSavePath", file.path, file.message});
        }
        replay->close();
    }
    replay.reset();
    reportUnwritten(options, std::move(failures));
    std::lock_guard<std::mutex> lock(mutex);
    return rows;
}

std::vector<OutputRow> run(const Dataset &dataset, const RunOptions &options) {
    // Declared before the session, which calls them until it is gone.
    std::unique_ptr<CloudWriter> clouds;
    if (!options.pointCloudPath.empty()) clouds = std::make_unique<CloudWriter>(options.pointCloudPath);
    OdometryPoses odometryPoses;
    RunHooks hooks(clouds.get(), options.mapper ? &odometryPoses : nullptr);
    odometry::DebugAPI debugApi;
    debugApi.hooks = &hooks;
    lumorix::Vio::Builder builder = lumorix::Vio::builder()
                                        .setCalibrationJSON(options.calibrationJson)
                                        .setConfigurationYAML(withRunnerDefaults(
                                            options.configurationYaml, options.vioThread, dataset.stereo,
                                            !options.recordingFolder.empty()));
    // Cameras beyond the stereo pair go in only with a calibration entry each.
    const int frameSetCameras = std::min(dataset.cameras, calibratedCameras(options.calibrationJson));
    if (!options.recordingFolder.empty()) builder.setRecordingFolder(options.recordingFolder);
    if (options.recordingOnly) builder.setRecordingOnly(true);
    std::mutex mapperMutex;
    if (options.mapper) connectMapper(builder, dataset, options, mapperMutex);
    UnsavedMaps unsavedMaps;
    unsavedMaps.connect(builder);
    // What the output callback reaches lives longer than the session.
    std::mutex mutex;
    std::condition_variable delivered;
    std::vector<OutputRow> rows;
    auto vio = builder.build();
    if (clouds || options.mapper) static_cast<api::InternalAPI &>(*vio).connectDebugAPI(debugApi);
    if (const auto *session = dynamic_cast<const api::InternalAPIImplementation *>(vio.get())) {
        odometryPoses.setDelay(int(session->sessionParameters().slam.delayFrames));
    }
    const std::int64_t origin = dataset.originNs;

    // The views are made before the first frame (VIDEO turns the frame
    // visualizations on), fed in the delivery thread and drawn at the end,
    // all under `mutex`.
    std::shared_ptr<lumorix::Visualization> videoView;
    // The trajectory figure's bias bars: the last output's estimates.
    TrajectoryFigure figure;
    if (!options.trackingPng.empty()) videoView = trackingView(*vio);
    // However the run ends (an unreadable image throws out of the loop
    // below), the session and the views that hold it are gone before the
    // locals its delivery thread writes into.
    struct SessionEnd {
        std::function<void()> end;
        ~SessionEnd() { end(); }
    } sessionEnd{[&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            videoView.reset();
        }
        vio.reset();
    }};
    vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
        OutputRow row = rowOf(*out, origin);
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto *internal = dynamic_cast<const api::InternalAPI::Output *>(out.get())) {
            figure.hasBiases = true;
            const lumorix::Vector3d &a = internal->accelerometerBiasMean, &g = internal->gyroscopeBiasMean;
            figure.accelerometerBias = Eigen::Vector3d(a.x, a.y, a.z);
            figure.gyroscopeBias = Eigen::Vector3d(g.x, g.y, g.z);
        }
        if (videoView) videoView->update(out);
        if (options.outputWritten) options.outputWritten(row);
        rows.push_back(std::move(row));
        delivered.notify_all();
    });

    auto seconds = [&](std::int64_t ns) { return double(ns - origin) * 1e-9; };
    // The images are decoded ahead on a thread of their own: this thread only
    // feeds the session. Per frame: process CPU from this frame's input to the
    // next one's, less what the decoding thread used meanwhile.
    FrameDecoder decoder(dataset.frames, dataset.stereo, dataset.depth, frameSetCameras, 8);
    std::vector<double> *cpu = options.frameCpuSeconds;
    if (cpu) cpu->clear();
    double frameStart = 0.0, decodingStart = 0.0;
    // Frames are numbered by their row: a skipped frame keeps its number.
    int frameNumber = 0;
    bool fed = false;
    FrameSizes frameSizes(options.calibrationJson);
    auto endFrame = [&] {
        if (!cpu || !fed) return;
        const double decoding = decoder.decodingCpuSeconds() - decodingStart;
        cpu->push_back(util::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - frameStart - decoding);
    };
    std::size_t f = 0, a = 0;
    // A stop ends the input here; the rest of the run goes on as at the end of the data.
    bool stopped = false;
    const auto stop = [&] { return stopped = stopped || (options.stopRequested && options.stopRequested()); };
    for (std::size_t i = 0; i <= dataset.imu.size() && !stop(); ++i) {
        const std::int64_t imuNs = i < dataset.imu.size() ? dataset.imu[i].ns : INT64_MAX;
        for (; a < options.absolutePoses.size() && options.absolutePoses[a].ns <= imuNs; ++a) {
            const RunOptions::AbsolutePose &absolute = options.absolutePoses[a];
            lumorix::Pose pose = absolute.pose;
            pose.time = seconds(absolute.ns);
            vio->addAbsolutePose(pose, absolute.positionCovariance, absolute.orientationVariance);
        }
        for (; f < dataset.frames.size() && dataset.frames[f].ns <= imuNs && !stop(); ++f) {
            const FrameRow &frame = dataset.frames[f];
            const FrameDecoder::Images images = decoder.next();
            if (!frameSizes.fits(dataset, frameSetCameras, frame, images)) {
                ++frameNumber;
                continue;
            }
            endFrame();
            fed = true;
            decodingStart = decoder.decodingCpuSeconds();
            frameStart = util::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            addFrame(*vio, dataset, frameSetCameras, seconds(frame.ns), images, frameNumber);
        }
        if (i == dataset.imu.size() || stopped) break;
        const ImuRow &imu = dataset.imu[i];
        vio->addGyro(seconds(imu.ns), {imu.gyro[0], imu.gyro[1], imu.gyro[2]});
        vio->addAcc(seconds(imu.ns), {imu.acc[0], imu.acc[1], imu.acc[2]});
    }
    if (!options.vioThread) {
        // Every output was made inline: wait until each has been delivered.
        const std::size_t queued = static_cast<api::InternalAPI &>(*vio).outputsQueued();
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait(lock, [&] { return rows.size() >= queued; });
    }
    endFrame();
    std::vector<UnwrittenOutput> failures;
    {
        std::lock_guard<std::mutex> lock(mutex);
        writePictures(options, rows, origin, figure, videoView.get(), failures);
        // The view holds the session: it goes first.
        videoView.reset();
    }
    // Ends the session, which saves the map its configuration asks for.
    vio.reset();
    for (UnwrittenOutput &map : unsavedMaps.take()) failures.push_back(std::move(map));
    if (options.mapper) {
        std::lock_guard<std::mutex> lock(mapperMutex);
        options.mapper->odometryPoses = odometryPoses.rows(origin);
    }
    if (clouds && options.pointCloudsWritten) *options.pointCloudsWritten = clouds->written();
    std::string firstCloud;
    if (const int failed = clouds ? clouds->failed(&firstCloud) : 0) {
        failures.push_back({"--point-clouds", options.pointCloudPath,
                            std::to_string(failed) + " point-cloud file(s) not written, the first: " + firstCloud});
    }
    reportUnwritten(options, std::move(failures));
    return rows;
}

}  // namespace dataset_runner
