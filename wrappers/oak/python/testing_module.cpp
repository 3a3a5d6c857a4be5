// _lumorix_testing: the test double of the Python tests. It hands Python real
// SDK objects (outputs from the session's output pool, bitmaps over OpenCV
// matrices of every layout, frames), throws each exception kind, calls
// bridged callbacks from C++ threads, renders the synthetic room and replays
// recordings in C++ alone. Never installed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/gnss_vio_output.hpp"
#include "api/output_processor.hpp"
#include "api/vio_output_impl.hpp"
#include "bindings.hpp"
#include "lumorix/frame.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "matrices.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "replay_configuration.hpp"
#include "testing/world.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"

namespace py = pybind11;

namespace {

using Output = api::InternalAPI::Output;

const lumorix::WgsCoordinates kGnssOrigin{60.1699, 24.9384, 12.5};

/// The session's output pool: named and sized as the session makes it.
util::Allocator<Output> &outputPool() {
    static util::Allocator<Output> pool([] { return std::make_unique<Output>(); }, "API output store", 0, 5, 0,
                                        util::AllocatorReport::SILENT);
    return pool;
}
std::mutex poolMutex;

std::shared_ptr<Output> nextOutput() {
    std::lock_guard<std::mutex> lock(poolMutex);
    return outputPool().next();
}

lumorix::Quaternion randomRotation(std::mt19937_64 &rng) {
    std::normal_distribution<double> n;
    // Drawn z, y, x, w in a fixed order, so that every compiler makes the same outputs.
    const double z = n(rng), y = n(rng), x = n(rng);
    Eigen::Quaterniond q(n(rng), x, y, z);
    q.normalize();
    return {q.x(), q.y(), q.z(), q.w()};
}

lumorix::Vector3d randomVector(std::mt19937_64 &rng, double scale) {
    std::uniform_real_distribution<double> u(-scale, scale);
    return {u(rng), u(rng), u(rng)};
}

lumorix::Matrix3d randomCovariance(std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::Matrix3d a;
    for (int i = 0; i < 9; ++i) a.data()[i] = u(rng);
    const Eigen::Matrix3d c = a * a.transpose() * 1e-3;
    lumorix::Matrix3d out{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) out[r][k] = c(r, k);
    return out;
}

lumorix::Pose randomPose(std::mt19937_64 &rng, double time) {
    lumorix::Pose pose;
    pose.time = time;
    pose.position = randomVector(rng, 10.0);
    pose.orientation = randomRotation(rng);
    return pose;
}

/// A filled output from the pool: random but reproducible for a seed.
std::shared_ptr<const lumorix::VioOutput> makeOutput(unsigned seed, int trailLength, int cameraCount, bool gnss,
                                                     int tag, int status) {
    std::mt19937_64 rng(seed);
    std::shared_ptr<Output> out = nextOutput();
    out->status = static_cast<lumorix::TrackingStatus>(status);
    out->pose = randomPose(rng, 100.0 + seed * 0.05);
    out->velocity = randomVector(rng, 2.0);
    out->angularVelocity = randomVector(rng, 1.0);
    out->acceleration = randomVector(rng, 1.0);
    out->positionCovariance = randomCovariance(rng);
    out->velocityCovariance = randomCovariance(rng);
    out->poseTrail.clear();
    for (int i = 0; i < trailLength; ++i) out->poseTrail.push_back(randomPose(rng, out->pose.time - 0.05 * (i + 1)));
    out->tag = tag;
    out->cameraToOutput.clear();
    out->cameras.clear();
    std::uniform_real_distribution<double> focal(300.0, 500.0);
    for (int i = 0; i < cameraCount; ++i) {
        lumorix::Pose cameraToOutput = randomPose(rng, 0.0);
        cameraToOutput.position = randomVector(rng, 0.1);
        out->cameraToOutput.push_back(cameraToOutput.asMatrix());
        const double f = focal(rng);
        const lumorix::Matrix3d k{{{f, 0.0, 320.0 + i}, {0.0, f * 1.01, 240.0 - i}, {0.0, 0.0, 1.0}}};
        out->cameras.push_back(lumorix::Camera::buildPinhole(k, 640, 480));
    }
    out->extendedJson.clear();
    out->globalPose.reset();
    if (gnss) {
        auto converter = util::GnssConverter::create();
        converter->toEnu(kGnssOrigin, -1.0, 0.0);
        odometry::EnuVioOutput enu;
        enu.velocity = Eigen::Vector3d(0.1, 0.2, 0.3);
        enu.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
        enu.velocityCovariance = Eigen::Matrix3d::Identity() * 0.25;
        out->globalPose = api::makeGnssVioOutput(*out, out->pose, enu, *converter);
    }
    return out;
}

int cvTypeOf(int format) {
    switch (format) {
        case 1: return CV_8UC1;
        case 2: return CV_8UC3;
        case 3: return CV_8UC4;
        case 7: return CV_16UC1;
        case 8: return CV_32FC1;
        default: throw std::invalid_argument("no test bitmap for colour format " + std::to_string(format));
    }
}

/// A bitmap of `format` over pixels laid out as `layout` says ("packed",
/// "roi": a region inside a larger image, "padded": rows longer than the
/// image), and the pixels it shows as a packed array.
py::tuple makeBitmap(int format, int width, int height, const std::string &layout, unsigned seed) {
    const int type = cvTypeOf(format);
    cv::Mat pixels;
    if (layout == "packed") {
        pixels.create(height, width, type);
    } else if (layout == "roi") {
        cv::Mat parent(height + 5, width + 7, type);
        cv::randu(parent, 0, 255);
        pixels = parent(cv::Rect(3, 2, width, height));
    } else if (layout == "padded") {
        cv::Mat parent(height, width + 9, type);
        cv::randu(parent, 0, 255);
        pixels = parent.colRange(0, width);
    } else {
        throw std::invalid_argument("unknown layout " + layout);
    }
    cv::theRNG().state = seed + 1;
    if (!pixels.empty()) {
        if (CV_MAT_DEPTH(type) == CV_16U) {
            cv::randu(pixels, 0, 65536);
        } else {
            cv::randu(pixels, 0, 256);
        }
    }
    std::shared_ptr<lumorix::Bitmap> bitmap = lumorix::Bitmap::createReference(pixels);
    const cv::Mat packed = pixels.clone();
    py::array expected;
    if (CV_MAT_DEPTH(type) == CV_8U) {
        std::vector<py::ssize_t> shape{height, width};
        if (packed.channels() > 1) shape.push_back(packed.channels());
        expected = py::array(py::dtype::of<std::uint8_t>(), shape);
    } else if (CV_MAT_DEPTH(type) == CV_16U) {
        expected = py::array(py::dtype::of<std::uint16_t>(), std::vector<py::ssize_t>{height, width});
    } else {
        expected = py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{height, width});
    }
    if (!packed.empty()) std::memcpy(expected.mutable_data(), packed.data, packed.total() * packed.elemSize());
    return py::make_tuple(bitmap, expected);
}

/// A bitmap over pixels of any OpenCV storage, named by its numpy element
/// type ("int16" for a stereo disparity map, "float32" for a depth map, ...),
/// with random values, and the pixels it shows as an array of that type.
py::tuple makeStoredBitmap(const std::string &dtype, int channels, int width, int height, bool roi) {
    static const std::pair<const char *, int> kDepths[] = {{"uint8", CV_8U},   {"int8", CV_8S},    {"uint16", CV_16U},
                                                           {"int16", CV_16S},  {"int32", CV_32S},  {"float32", CV_32F},
                                                           {"float64", CV_64F}};
    int depth = -1;
    for (const auto &entry : kDepths) {
        if (dtype == entry.first) depth = entry.second;
    }
    if (depth < 0) throw std::invalid_argument("no test bitmap for element type " + dtype);
    const int type = CV_MAKETYPE(depth, channels);
    cv::Mat parent(height + (roi ? 4 : 0), width + (roi ? 6 : 0), type);
    cv::theRNG().state = 7;
    cv::randu(parent, -1000, 1000);
    cv::Mat pixels = roi ? parent(cv::Rect(3, 2, width, height)) : parent;
    std::shared_ptr<lumorix::Bitmap> bitmap = lumorix::Bitmap::createReference(pixels);
    const cv::Mat packed = pixels.clone();
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    py::array expected(py::dtype(dtype), shape);
    if (!packed.empty()) std::memcpy(expected.mutable_data(), packed.data, packed.total() * packed.elemSize());
    return py::make_tuple(bitmap, expected);
}

std::shared_ptr<lumorix::Frame> makeFrame(int index, bool withImage) {
    auto frame = std::make_shared<lumorix::Frame>();
    frame->index = index;
    std::mt19937_64 rng(index + 17);
    frame->cameraPose.pose = randomPose(rng, 3.25);
    const lumorix::Matrix3d k{{{400.0, 0.0, 320.0}, {0.0, 400.0, 240.0}, {0.0, 0.0, 1.0}}};
    frame->cameraPose.camera = lumorix::Camera::buildPinhole(k, 640, 480);
    if (withImage) {
        std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(64, 48, lumorix::ColorFormat::GRAY);
        image->getMat().at<std::uint8_t>(5, 7) = static_cast<std::uint8_t>(index + 1);
        frame->image = image;
    }
    return frame;
}

void throwException(const std::string &kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "invalid_argument") throw std::invalid_argument("invalid argument thrown");
    if (kind == "domain_error") throw std::domain_error("domain error thrown");
    if (kind == "length_error") throw std::length_error("length error thrown");
    if (kind == "range_error") throw std::range_error("range error thrown");
    if (kind == "out_of_range") throw std::out_of_range("out of range thrown");
    if (kind == "overflow_error") throw std::overflow_error("overflow error thrown");
    if (kind == "runtime_error") throw std::runtime_error("runtime error thrown");
    if (kind == "unknown") throw 42;
    throw std::logic_error("unknown kind " + kind);
}

/// Calls the bridged callback `calls` times from each of `threads` C++
/// threads (none of them a Python thread), all with one output. None calls
/// nothing.
void pump(bindings::VioCallback callback, int threads, int calls) {
    bindings::VioCallback bridged = bindings::reportingCallback(std::move(callback), "lumorix test pump");
    if (!bridged) return;  // None: nothing to call, as for the SDK's setters
    std::shared_ptr<const lumorix::VioOutput> output = makeOutput(1, 0, 1, false, 0, 1);
    py::gil_scoped_release release;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&bridged, &output, calls] {
            for (int i = 0; i < calls; ++i) bridged(output);
        });
    }
    for (auto &worker : workers) worker.join();
    // The bridged copy dies here, under the GIL the release guard takes back.
    output.reset();
}

/// Delivers `count` pooled outputs (tags 1..count) to the callback through
/// the SDK's output processor (blocking mode, queue of 4), and returns once
/// every output has been handed to the callback.
void deliver(bindings::VioCallback callback, int count) {
    bindings::VioCallback bridged = bindings::reportingCallback(std::move(callback), "lumorix output callback");
    const bool hasCallback = static_cast<bool>(bridged);
    std::mutex mutex;
    std::condition_variable delivered;
    int done = 0;
    bindings::VioCallback counting;
    if (hasCallback) {
        counting = [bridged, &mutex, &delivered, &done](std::shared_ptr<const lumorix::VioOutput> output) {
            bridged(std::move(output));
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            delivered.notify_all();
        };
    }
    bridged = nullptr;
    py::gil_scoped_release release;
    {
        std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, false);
        processor->setVioOutputCallback(std::move(counting));
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<const lumorix::VioOutput> output;
            {
                py::gil_scoped_acquire gil;  // the pool is single-threaded; Python threads may use it too
                output = makeOutput(static_cast<unsigned>(i), 2, 2, false, i + 1, 1);
            }
            processor->addVioOutput(std::move(output));
        }
        if (hasCallback) {
            std::unique_lock<std::mutex> lock(mutex);
            delivered.wait(lock, [&] { return done == count; });
        }
        processor->setVioOutputCallback({});
    }
}

/// A rendered stereo sequence of the synthetic room: the rig standing still
/// for `standstill` seconds, then smooth random motion; frames rendered on
/// demand, IMU samples (optionally noisy and biased), ground truth and the
/// cameras' calibration. For a depth camera with an on-board tracker it also
/// gives camera 0's depth image and tracked landmarks, and accelerometer and
/// gyroscope apart at their own rates.
class StereoSequence {
public:
    StereoSequence(double duration, double frameRate, double imuRate, double standstill, int width, int height,
                   std::uint64_t seed, bool noisyImu, double accRate, double gyroRate, int landmarkCount,
                   int maxTracks, double pixelNoise)
        : scene(synthetic::Scene::room()),
          motion(makeMotion(duration, standstill, seed)),
          width(width),
          height(height),
          camera(synthetic::makeCamera(synthetic::pinholeIntrinsics(width, height, 0.6 * width), width, height)),
          rig(synthetic::Rig::stereo(camera, camera, 0.1)),
          left(scene, rig.cameras[0].camera),
          right(scene, rig.cameras[1].camera),
          times(synthetic::sampleTimes(0.0, duration, frameRate)),
          landmarks(synthetic::sampleLandmarks(scene, landmarkCount, seed)),
          maxTracks(maxTracks),
          pixelNoise(pixelNoise),
          trackNoise(seed * 7919 + 17) {
        synthetic::ImuNoise noise;
        if (noisyImu) {
            noise.gyroscopeNoise = 1e-3;
            noise.accelerometerNoise = 1e-2;
            noise.gyroscopeBias = Eigen::Vector3d(2e-3, -1e-3, 1.5e-3);
            noise.accelerometerBias = Eigen::Vector3d(0.02, -0.01, 0.015);
            noise.seed = seed;
        }
        imuSamples = synthetic::simulateImu(motion, 0.0, duration, imuRate, noise);
        // Each sensor draws its own noise.
        if (accRate > 0.0) {
            noise.seed = seed * 31 + 1;
            accSamples = synthetic::simulateImu(motion, 0.0, duration, accRate, noise);
        }
        if (gyroRate > 0.0) {
            noise.seed = seed * 31 + 2;
            gyroSamples = synthetic::simulateImu(motion, 0.0, duration, gyroRate, noise);
        }
        trackOf.assign(landmarks.size(), -1);
    }

    py::array_t<double> frameTimes() const { return py::array_t<double>(times.size(), times.data()); }

    /// (left, right) grey images of frame `index`, (height, width) uint8.
    py::tuple frame(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= times.size()) throw py::index_error("no such frame");
        const double stamp = times[static_cast<std::size_t>(index)];
        synthetic::RenderResult l, r;
        {
            py::gil_scoped_release release;
            left.render(rig.poseAt(motion, 0, stamp), rig.renderOptions(0), l);
            right.render(rig.poseAt(motion, 1, stamp), rig.renderOptions(1), r);
        }
        return py::make_tuple(grey(l.image), grey(r.image));
    }

    /// Camera 0's depth at frame `index`, (height, width) uint16 in
    /// millimetres, 0 where nothing is seen.
    py::array depth(int index) {
        const double stamp = frameTime(index);
        synthetic::RenderResult result;
        {
            py::gil_scoped_release release;
            synthetic::RenderOptions options = rig.renderOptions(0);
            options.depth = true;
            left.render(rig.poseAt(motion, 0, stamp), options, result);
        }
        const cv::Mat mm = synthetic::toDepth16(result.depth, 1000.0);
        py::array_t<std::uint16_t> out({mm.rows, mm.cols});
        for (int r = 0; r < mm.rows; ++r) std::memcpy(out.mutable_data(r, 0), mm.ptr(r), mm.cols * sizeof(std::uint16_t));
        return out;
    }

    /// (K, 3) float64: track id, x, y of the landmarks camera 0 sees at frame
    /// `index`, as an on-board tracker reports them: a track keeps its id
    /// while its landmark stays visible and gets a new one when it comes back;
    /// at most maxTracks live tracks; Gaussian pixel noise. Frames are to be
    /// asked for in increasing order.
    py::array_t<double> features(int index) {
        const double stamp = frameTime(index);
        const synthetic::TrajectoryState state = motion.at(rig.imuTime(stamp));
        synthetic::projectLandmarks(scene, landmarks, *rig.cameras[0].camera, rig.cameraToWorld(state, 0),
                                    projections);
        int live = 0;
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            if (trackOf[i] >= 0 && !projections[i].visible) trackOf[i] = -1;
            if (trackOf[i] >= 0) ++live;
        }
        for (std::size_t i = 0; i < landmarks.size() && live < maxTracks; ++i) {
            if (trackOf[i] < 0 && projections[i].visible) {
                trackOf[i] = nextTrack++;
                ++live;
            }
        }
        std::vector<double> rows;
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            if (trackOf[i] < 0) continue;
            rows.push_back(trackOf[i]);
            rows.push_back(projections[i].pixel.x() + pixelNoise * trackNoise.normal());
            rows.push_back(projections[i].pixel.y() + pixelNoise * trackNoise.normal());
        }
        py::array_t<double> out({rows.size() / 3, std::size_t(3)});
        if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(double));
        return out;
    }

    /// (N, 4): time, x y z of the accelerometer (m/s^2) at its own rate.
    py::array_t<double> accelerometer() const { return sensor(accSamples, true); }
    /// (N, 4): time, x y z of the gyroscope (rad/s) at its own rate.
    py::array_t<double> gyroscope() const { return sensor(gyroSamples, false); }

    /// (N, 7): time, gyroscope x y z (rad/s), accelerometer x y z (m/s^2).
    py::array_t<double> imu() const {
        py::array_t<double> out({imuSamples.size(), std::size_t(7)});
        double *d = out.mutable_data();
        for (const synthetic::ImuSample &s : imuSamples) {
            const double row[7] = {s.time, s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z(),
                                   s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()};
            std::memcpy(d, row, sizeof(row));
            d += 7;
        }
        return out;
    }

    /// (F, 8) at the frame times: time, IMU position x y z, IMU-to-world
    /// orientation w x y z.
    py::array_t<double> groundTruth() const { return truthAt(times); }

    /// The same rows at any times of the sequence.
    py::array_t<double> truthAt(const std::vector<double> &at) const {
        py::array_t<double> out({at.size(), std::size_t(8)});
        double *d = out.mutable_data();
        for (double t : at) {
            const synthetic::TrajectoryState state = motion.at(rig.imuTime(t));
            const Eigen::Quaterniond q(state.imuToWorld);
            const double row[8] = {t, state.position.x(), state.position.y(), state.position.z(),
                                   q.w(), q.x(), q.y(), q.z()};
            std::memcpy(d, row, sizeof(row));
            d += 8;
        }
        return out;
    }

    /// Per camera: pinhole intrinsics, image size and the IMU-to-camera matrix.
    py::list calibration() const {
        py::list cameras;
        for (const api::CameraCalibration &c : rig.calibration()) {
            py::dict entry;
            entry["focalLengthX"] = c.intrinsics.focalLengthX;
            entry["focalLengthY"] = c.intrinsics.focalLengthY;
            entry["principalPointX"] = c.intrinsics.principalPointX;
            entry["principalPointY"] = c.intrinsics.principalPointY;
            entry["model"] = "pinhole";
            entry["imageWidth"] = width;
            entry["imageHeight"] = height;
            py::list rows;
            for (int r = 0; r < 4; ++r) {
                rows.append(py::make_tuple(c.imuToCamera(r, 0), c.imuToCamera(r, 1), c.imuToCamera(r, 2),
                                           c.imuToCamera(r, 3)));
            }
            entry["imuToCamera"] = rows;
            cameras.append(entry);
        }
        return cameras;
    }

private:
    double frameTime(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= times.size()) throw py::index_error("no such frame");
        return times[static_cast<std::size_t>(index)];
    }

    static py::array_t<double> sensor(const std::vector<synthetic::ImuSample> &samples, bool accelerometer) {
        py::array_t<double> out({samples.size(), std::size_t(4)});
        double *d = out.mutable_data();
        for (const synthetic::ImuSample &s : samples) {
            const Eigen::Vector3d &v = accelerometer ? s.accelerometer : s.gyroscope;
            const double row[4] = {s.time, v.x(), v.y(), v.z()};
            std::memcpy(d, row, sizeof(row));
            d += 4;
        }
        return out;
    }

    static synthetic::Trajectory makeMotion(double duration, double standstill, std::uint64_t seed) {
        // Uniform cubic B-splines with one control per second: equal first
        // controls keep the rig still until `standstill`.
        const double spacing = 1.0;
        const int n = static_cast<int>(std::ceil(duration / spacing)) + 3;
        const int still = static_cast<int>(std::ceil(standstill / spacing)) + 3;
        synthetic::Random random(seed * 977 + 5);
        auto curve = [&](double offset, double amplitude) {
            std::vector<double> c(static_cast<std::size_t>(n));
            const double first = offset + random.uniform(-amplitude, amplitude);
            for (int i = 0; i < n; ++i) c[i] = i < still ? first : offset + random.uniform(-amplitude, amplitude);
            return synthetic::Curve::spline(0.0, spacing, std::move(c));
        };
        std::array<synthetic::Curve, 3> p = {curve(0.0, 0.5), curve(0.0, 0.5), curve(1.5, 0.2)};
        std::array<synthetic::Curve, 3> a = {curve(random.uniform(-M_PI, M_PI), 0.5), curve(0.0, 0.2),
                                             curve(0.0, 0.2)};
        return synthetic::Trajectory(std::move(p), std::move(a));
    }

    static py::array grey(const cv::Mat &image) {
        py::array_t<std::uint8_t> out({image.rows, image.cols});
        for (int r = 0; r < image.rows; ++r) std::memcpy(out.mutable_data(r, 0), image.ptr(r), image.cols);
        return out;
    }

    synthetic::Scene scene;
    synthetic::Trajectory motion;
    int width, height;
    std::shared_ptr<const tracker::Camera> camera;
    synthetic::Rig rig;
    synthetic::Renderer left, right;
    std::vector<double> times;
    std::vector<synthetic::ImuSample> imuSamples, accSamples, gyroSamples;
    std::vector<synthetic::Landmark> landmarks;
    int maxTracks;
    double pixelNoise;
    synthetic::Random trackNoise;
    std::vector<synthetic::LandmarkProjection> projections;
    std::vector<int> trackOf;
    int nextTrack = 0;
};

/// Delivers outputs to a Python callback without pause through the SDK's
/// output processor (blocking mode: the producer waits while the callback is
/// busy), the way a running replay does, until closed. Python gets it through
/// the module's closing holder.
class CallbackWorker {
public:
    explicit CallbackWorker(bindings::VioCallback callback)
        : processor(api::OutputProcessor::create(2, 1, false, false)) {
        processor->setVioOutputCallback(bindings::reportingCallback(std::move(callback), "lumorix test worker"));
        producer = std::thread([this] {
            int tag = 0;
            while (!stopped.load()) {
                auto output = std::make_shared<Output>();
                output->tag = ++tag;
                processor->addVioOutput(std::move(output));
            }
        });
    }

    /// Stops producing, lets the output being added go in, then stops delivery.
    void close() {
        std::lock_guard<std::mutex> lock(closeMutex);
        stopped.store(true);
        if (producer.joinable()) producer.join();
        processor.reset();
    }

    bool closed() const { return stopped.load(); }

    ~CallbackWorker() { close(); }

private:
    std::unique_ptr<api::OutputProcessor> processor;
    std::atomic<bool> stopped{false};
    std::mutex closeMutex;
    std::thread producer;
};


/// Replays `folder` through lumorix::Replay alone (no Python in the path) at
/// full speed; the output callback reads each pose matrix and, with
/// `collectJson`, keeps each output's asJson. Returns (seconds, texts).
py::tuple replayInCpp(const std::string &folder, bool collectJson) {
    std::vector<std::string> texts;
    double seconds = 0.0;
    {
        py::gil_scoped_release release;
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
        std::mutex mutex;
        volatile double sink = 0.0;
        replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) {
            sink = sink + output->pose.asMatrix()[0][3];
            if (!collectJson) return;
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(output->asJson());
        });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        replay.reset();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return py::make_tuple(seconds, texts);
}

/// Replays `folder` at full speed with the Python `callback` bridged as
/// lumorix.Replay bridges it, and returns the wall time of each call on the
/// delivery thread in microseconds (taking the interpreter lock, converting
/// the output, running the callable): the Python path's cost per frame.
std::vector<double> replayTimedCallback(const std::string &folder, bindings::VioCallback callback) {
    bindings::VioCallback bridged = bindings::reportingCallback(std::move(callback), "lumorix timed callback");
    std::vector<double> micros;
    py::gil_scoped_release release;
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
    std::mutex mutex;
    replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) {
        const auto start = std::chrono::steady_clock::now();
        bridged(std::move(output));
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(mutex);
        micros.push_back(us);
    });
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    replay.reset();
    {
        py::gil_scoped_acquire gil;
        bridged = nullptr;
    }
    return micros;
}

}  // namespace

namespace bindings {
void registerMapperDriver(py::module_ &m);
}

PYBIND11_MODULE(_lumorix_testing, m) {
    // The types this module hands out are registered by lumorix.
    py::module_::import("lumorix");
    bindings::shareFrameMutex();
    bindings::registerMapperDriver(m);

    m.def("compiledPythonVersion", &bindings::compiledPythonVersion);
    m.def("versionAccepted", &bindings::versionAccepted);
    m.def("versionMismatchMessage", &bindings::versionMismatchMessage);
    m.def("configurationYaml", &bindings::configurationYaml);

    m.attr("gnssOrigin") = py::make_tuple(kGnssOrigin.latitude, kGnssOrigin.longitude, kGnssOrigin.altitude);
    m.def("gnssMetersPerDegree", [] {
        auto converter = util::GnssConverter::create();
        converter->toEnu(kGnssOrigin, -1.0, 0.0);
        return py::make_tuple(converter->metersPerDegreeLatitude(), converter->metersPerDegreeLongitude());
    });
    m.def("makeOutput", &makeOutput, py::arg("seed") = 0, py::arg("trailLength") = 3, py::arg("cameraCount") = 2,
          py::arg("gnss") = false, py::arg("tag") = 0, py::arg("status") = 1);
    m.def("cameraToOutput", [](const lumorix::VioOutput &output, int index) {
        const auto &impl = dynamic_cast<const Output &>(output);
        return bindings::toArray(impl.cameraToOutput.at(static_cast<std::size_t>(index)));
    });
    m.def("makeBitmap", &makeBitmap, py::arg("format"), py::arg("width"), py::arg("height"),
          py::arg("layout") = "packed", py::arg("seed") = 0);
    m.def("makeStoredBitmap", &makeStoredBitmap, py::arg("dtype"), py::arg("channels"), py::arg("width"),
          py::arg("height"), py::arg("roi") = false);
    m.def("makeEmptyBitmap", []() -> std::shared_ptr<lumorix::Bitmap> { return util::Bitmap::createEmpty(); });
    m.def("makeFrame", &makeFrame, py::arg("index") = 0, py::arg("withImage") = true);
    m.def("throwException", &throwException);
    m.def("pump", &pump);
    m.def("deliver", &deliver);
    m.def("replayJson", [](const std::string &folder) -> py::object { return replayInCpp(folder, true)[1]; });
    m.def("replayTimedCallback", &replayTimedCallback);
    m.def("replaySeconds", [](const std::string &folder) -> py::object { return replayInCpp(folder, false)[0]; });

    py::class_<CallbackWorker, std::shared_ptr<CallbackWorker>>(m, "CallbackWorker")
        .def(py::init([](bindings::VioCallback callback) {
            return bindings::closingHolder(std::make_unique<CallbackWorker>(std::move(callback)));
        }))
        .def("close",
             [](CallbackWorker &worker) {
                 py::gil_scoped_release release;
                 worker.close();
             })
        .def_property_readonly("closed", &CallbackWorker::closed);
    // This module keeps its own list of live objects.
    py::module_::import("atexit").attr("register")(py::cpp_function(&bindings::closeLiveObjects));

    py::class_<StereoSequence>(m, "StereoSequence")
        .def(py::init<double, double, double, double, int, int, std::uint64_t, bool, double, double, int, int,
                      double>(),
             py::arg("duration") = 20.0, py::arg("frameRate") = 20.0, py::arg("imuRate") = 200.0,
             py::arg("standstill") = 2.0, py::arg("width") = 640, py::arg("height") = 480, py::arg("seed") = 1,
             py::arg("noisyImu") = true, py::arg("accRate") = 0.0, py::arg("gyroRate") = 0.0,
             py::arg("landmarkCount") = 1500, py::arg("maxTracks") = 200, py::arg("pixelNoise") = 0.5)
        .def_property_readonly("frameTimes", &StereoSequence::frameTimes)
        .def("frame", &StereoSequence::frame)
        .def("depth", &StereoSequence::depth)
        .def("features", &StereoSequence::features)
        .def_property_readonly("accelerometer", &StereoSequence::accelerometer)
        .def_property_readonly("gyroscope", &StereoSequence::gyroscope)
        .def_property_readonly("imu", &StereoSequence::imu)
        .def_property_readonly("groundTruth", &StereoSequence::groundTruth)
        .def("truthAt", &StereoSequence::truthAt)
        .def_property_readonly("calibration", &StereoSequence::calibration);
}
