#include "wrappers/oak/src/session.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "api/internal_api.hpp"
#include "lumorix/vio.hpp"
#include "util/worker.hpp"
#include "wrappers/oak/src/calibration.hpp"
#include "wrappers/oak/src/depthai_access.hpp"
#include "wrappers/oak/src/device_values.hpp"
#include "wrappers/oak/src/exposure.hpp"
#include "wrappers/oak/src/interpreter_gate.hpp"
#include "wrappers/oak/src/messages.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

namespace lumorix {
namespace daiPlugin {

namespace {

thread_local bool tlsInsideWorker = false;

/// Releases the interpreter lock for its lifetime when this thread holds it,
/// and takes it back through the interpreter gate: past the closed gate the
/// interpreter is finalizing and would end this thread inside the destructor
/// (which must not throw), so the thread parks there.
class ReleaseIfHeld {
public:
    ReleaseIfHeld() : state_(Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~ReleaseIfHeld() {
        if (!state_) return;
        interpreterGate::Entry entry;
        if (!entry) interpreterGate::park();
        PyEval_RestoreThread(state_);
    }
    ReleaseIfHeld(const ReleaseIfHeld &) = delete;
    ReleaseIfHeld &operator=(const ReleaseIfHeld &) = delete;

private:
    PyThreadState *state_;
};

/// Text of an exception without the plugin's prefix, so that rethrowing adds
/// it once.
std::string errorText(const std::exception &e) {
    std::string text = e.what();
    const std::size_t prefix = std::strlen(kErrorPrefix);
    if (text.compare(0, prefix, kErrorPrefix) == 0) text.erase(0, prefix);
    return text;
}

bool isRaeBoard(const Configuration &config) {
    const auto it = config.internalParameters.find("isRae");
    return it != config.internalParameters.end() && (it->second == "true" || it->second == "True");
}

/// A device image: its message, size, time and a contiguous view of its bytes.
struct Image {
    py::object message;
    int width = 0;
    int height = 0;
    double time = -1.0;
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> data;

    explicit operator bool() const { return bool(message); }
    const std::uint8_t *pixels() const { return data.data(); }
};

/// The seconds of a time stamp (a datetime.timedelta) that `call` of a
/// message of `stream` returned.
double seconds(const py::handle &message, const char *call, const std::string &stream,
               const std::string &owner = std::string()) {
    return deviceSeconds(message.attr(call)(), stream, owner + call + "()");
}

Image readImage(const std::map<std::string, py::object> &frames, const char *name) {
    Image image;
    const auto it = frames.find(name);
    if (it == frames.end() || it->second.is_none()) return image;
    const std::string stream = std::string("lumorix_") + name;
    image.message = it->second;
    image.width = deviceValue<std::int32_t>(image.message.attr("getWidth")(), stream, "getWidth()");
    image.height = deviceValue<std::int32_t>(image.message.attr("getHeight")(), stream, "getHeight()");
    image.time = seconds(image.message, "getTimestampDevice", stream) -
                 0.5 * seconds(image.message, "getExposureTime", stream);
    return image;
}

/// Views the pixel bytes; fails unless they hold width x height pixels of
/// `bytesPerPixel` bytes, so that the VIO never reads past them.
void loadPixels(Image &image, int bytesPerPixel, const std::string &name) {
    py::object data = image.message.attr("getData")();
    image.data = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!image.data) throw py::error_already_set();
    const py::ssize_t needed = py::ssize_t(image.width) * image.height * bytesPerPixel;
    if (image.data.size() < needed) fail("too little data in " + name + " image");
}

// The hook is taken by value: clearHooks may drop the session's reference
// while it runs.
void callHook(py::object hook, const py::object &message) {
    if (hook && !hook.is_none()) hook(message);
}

/// Marks a device object as read by a live session: two sessions would split
/// its messages between them, so a second one is refused until the first
/// releases the device (its worker stopped, or it was closed or destroyed).
/// Keyed by the object's address, which stays the device's while the claim
/// lasts: the session holds a reference to the device (in its queues) until
/// after it has released the claim.
class DeviceClaim {
public:
    explicit DeviceClaim(const py::handle &device) : device_(device.ptr()) {
        std::lock_guard<std::mutex> lock(mutex());
        if (!claimed().insert(device_).second) {
            device_ = nullptr;
            fail("this device already has a running session, which reads its queues; close that session before "
                 "starting another one on the device");
        }
    }
    ~DeviceClaim() { release(); }
    DeviceClaim(const DeviceClaim &) = delete;
    DeviceClaim &operator=(const DeviceClaim &) = delete;

    /// From any thread, any number of times.
    void release() {
        std::lock_guard<std::mutex> lock(mutex());
        if (device_) claimed().erase(device_);
        device_ = nullptr;
    }

private:
    // Never destroyed: a session may end during the program's exit.
    static std::mutex &mutex() {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::set<const void *> &claimed() {
        static std::set<const void *> *devices = new std::set<const void *>;
        return *devices;
    }

    const void *device_;
};

class SessionImpl final : public Session {
public:
    SessionImpl(Pipeline &pipeline, py::object device, const Pipeline::MapperCallback &mapperCallback);
    ~SessionImpl() override;

    bool hasOutput() override;
    std::shared_ptr<const VioOutput> getOutput() override;
    std::shared_ptr<const VioOutput> waitForOutput() override;
    bool work() override { fail("Session::work() is DEPRECATED"); }
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) override;
    void addGnss(double time, const WgsCoordinates &position, const Matrix3d &enuPositionCovariance) override;
    CameraPose getRgbCameraPose(const VioOutput &output) const override;
    int traverseHooks(visitproc visit, void *arg) const override;
    void clearHooks() override;
    void close() override;

private:
    /// close() but for the report: the recording's files not written whole.
    std::vector<std::string> shutDown();
    void workerLoop(util::Worker &worker);
    bool processImu();
    bool processFrames();
    void checkImageSize(const Image &image, const ImageSize &expected, const std::string &name) const;
    void pushOutput(std::shared_ptr<const VioOutput> output);
    /// Keeps the first error, stops the worker and wakes every waiter. On the
    /// worker's thread only.
    void setWorkerError(const std::string &text);
    /// Throws the worker's error, if any.
    void throwWorkerError() const;
    /// Runs `call` on the VIO from a caller's thread, the interpreter lock
    /// released; throws when the session is closed.
    template <class Call> void withVio(Call call);

    /// Taken first, before any queue is opened.
    DeviceClaim deviceClaim;
    bool isRae;
    Hooks hooks;  // read by the worker; the interpreter lock guards them
    Configuration config;
    DeviceCalibration calibration;
    ImageSize primarySize;
    ImageSize depthSize;
    std::unique_ptr<Vio> vio;
    std::mutex vioMutex;  // guards destroying `vio` against the caller's inputs
    std::atomic<bool> vioClosing{false};  // set when close() begins
    std::unique_ptr<ExposureControl> exposure;
    std::unique_ptr<internal::QueueSync> queueSync;
    py::object imuQueue;
    std::vector<MonocularFeature> features;
    struct ImuSample {
        double accTime, gyroTime;
        Vector3d acc, gyro;
    };
    std::vector<ImuSample> imuSamples;

    mutable std::mutex outputMutex;
    std::condition_variable outputAvailable;
    std::deque<std::shared_ptr<const VioOutput>> outputs;
    bool closed = false;

    std::shared_ptr<const Camera> rgbCamera;
    /// Carries the worker's error (the text of the first, as the plugin's
    /// error) to the caller's next call.
    std::unique_ptr<util::Worker> worker;
    /// The running worker, as its own loop sees it (the loop starts before
    /// `worker` is set). Worker thread only.
    util::Worker *running = nullptr;
};

SessionImpl::SessionImpl(Pipeline &pipeline, py::object device, const Pipeline::MapperCallback &mapperCallback)
    : deviceClaim(device),
      isRae(isRaeBoard(pipeline.configuration)),
      hooks(pipeline.hooks),
      config(pipeline.configuration) {
    py::object cameraControl = daiValue("CameraControl")();

    calibration = buildCalibrationJson(config, pipeline.imuToCameraLeft, device);
    Matrix3d intrinsics;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) intrinsics[i][j] = calibration.colorIntrinsics(i, j);
    rgbCamera = Camera::buildPinhole(intrinsics, calibration.colorImageSize.width, calibration.colorImageSize.height);
    depthSize = calibration.monoImageSize;
    primarySize = config.useColor ? calibration.colorImageSize : calibration.monoImageSize;

    queueSync = internal::QueueSync::create(device, isRae ? 0.01 : -1.0);
    const int monoQueueSize = int(config.monoQueueSize), depthQueueSize = int(config.depthQueueSize);
    if (pipeline.xoutPrimary.present) queueSync->addFrameQueue("primary", monoQueueSize, false);
    if (pipeline.xoutSecondary.present) queueSync->addFrameQueue("secondary", monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.present) queueSync->addFrameQueue("primaryScript", monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.present) queueSync->addFrameQueue("secondaryScript", monoQueueSize, true);
    if (pipeline.xoutDepth.present) queueSync->addFrameQueue("depth", depthQueueSize, false);
    if (pipeline.xoutFeatures.present) queueSync->addFeatureQueue("trackedFeatures", depthQueueSize);

    imuQueue = device.attr("getOutputQueue")("lumorix_imu", py::int_(config.imuQueueSize), false);
    py::object controlQueue = py::none();
    if (pipeline.xinControl.present) controlQueue = device.attr("getInputQueue")("lumorix_control");
    exposure = std::make_unique<ExposureControl>(cameraControl, controlQueue);

    checkUsbSpeed(device, config);

    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.lumorixConfigurationYAML)
                               .setCalibrationJSONScaled(calibration.calibrationJson, primarySize.width,
                                                         primarySize.height)
                               .setRecordingFolder(config.recordingFolder)
                               .setRecordingOnly(config.recordingOnly || config.disableCameras);
    if (mapperCallback) builder.setMapperCallback(mapperCallback);
    if (config.useVioAutoExposure) {
        exposure->setManualExposure(1000, 800);
        builder.setAutoExposureCallback([this](const AutoExposureOutput &proposal) {
            // Runs inside a frame call of the worker, which has released the
            // lock. A Python error must not unwind through the VIO.
            interpreterGate::Entry entry;
            if (!entry) return;
            py::gil_scoped_acquire gil;
            try {
                exposure->onAutoExposure(proposal);
            } catch (const std::exception &e) {
                setWorkerError(errorText(e));
            }
        });
    }
    {
        // Building may start the VIO's threads; they never need the lock.
        ReleaseIfHeld unlocked;
        vio = builder.build();
        vio->setOutputCallback([this](std::shared_ptr<const VioOutput> output) { pushOutput(std::move(output)); });
    }
    try {
        checkUsbSpeed(device, config);
        worker = std::make_unique<util::Worker>("dai session", [this](util::Worker &w) { workerLoop(w); });
    } catch (...) {
        ReleaseIfHeld unlocked;
        vio.reset();
        throw;
    }
}

SessionImpl::~SessionImpl() {
    // A recording's failures were warned about.
    shutDown();
    interpreterGate::Entry entry;
    if (!entry) {
        // The process is ending: the Python references are left to it.
        new Hooks(std::move(hooks));
        queueSync.release();
        exposure.release();
        imuQueue.release();
        return;
    }
    py::gil_scoped_acquire gil;
    hooks = Hooks();
    queueSync.reset();
    exposure.reset();
    imuQueue = py::object();
    calibration = DeviceCalibration();
}

void SessionImpl::workerLoop(util::Worker &w) {
    running = &w;
    tlsInsideWorker = true;
    // Each turn at the device queues enters the interpreter through the
    // gate; past the closed gate the worker ends without the lock, leaving
    // its thread state to the ending process.
    PyThreadState *state = nullptr;
    PyGILState_STATE gilState{};
    {
        interpreterGate::Entry entry;
        if (!entry) {
            tlsInsideWorker = false;
            return;
        }
        // One thread state for the worker's whole life, taken and given
        // back around each turn.
        gilState = PyGILState_Ensure();
        state = PyEval_SaveThread();
    }
    while (!w.closing()) {
        bool readSomething = false;
        {
            interpreterGate::Entry entry;
            if (!entry) break;
            PyEval_RestoreThread(state);
            try {
                const bool imu = processImu();
                const bool frames = !config.disableCameras && processFrames();
                readSomething = imu || frames;
            } catch (const std::exception &e) {
                // Turned into text here, with the lock held: a Python error
                // object never leaves this thread.
                setWorkerError(errorText(e));
            }
            state = PyEval_SaveThread();
        }
        if (!readSomething) {
            // The device queues are read through the interpreter and have no
            // wait that spans them all (nor one that close could cut short):
            // they are polled every millisecond, and close ends the wait at once.
            auto lock = w.lock();
            w.waitFor(lock, std::chrono::milliseconds(1), [] { return false; });
        }
    }
    {
        interpreterGate::Entry entry;
        if (entry) {
            PyEval_RestoreThread(state);
            PyGILState_Release(gilState);
        }
    }
    tlsInsideWorker = false;
}

bool SessionImpl::processImu() {
    const std::string stream = "lumorix_imu";
    if (!deviceValue<bool>(imuQueue.attr("has")(), stream, "has()")) return false;
    py::object message = imuQueue.attr("get")();
    if (message.is_none())
        fail("the device queue \"lumorix_imu\" returned None in place of a message (a closed queue)");
    py::object packets = message.attr("packets");
    callHook(hooks.imu, message);
    imuSamples.clear();
    auto vector = [&](const py::handle &report, const std::string &owner) {
        return Vector3d{double(deviceValue<float>(report.attr("x"), stream, owner + "x")),
                        double(deviceValue<float>(report.attr("y"), stream, owner + "y")),
                        double(deviceValue<float>(report.attr("z"), stream, owner + "z"))};
    };
    std::size_t index = 0;
    for (py::handle packet : packets) {
        const std::string owner = "packets[" + std::to_string(index++) + "].";
        py::object acc = packet.attr("acceleroMeter"), gyro = packet.attr("gyroscope");
        imuSamples.push_back({seconds(acc, "getTimestampDevice", stream, owner + "acceleroMeter."),
                              seconds(gyro, "getTimestampDevice", stream, owner + "gyroscope."),
                              vector(acc, owner + "acceleroMeter."), vector(gyro, owner + "gyroscope.")});
    }
    py::gil_scoped_release unlocked;
    for (const ImuSample &s : imuSamples) {
        vio->addAcc(s.accTime, s.acc);
        vio->addGyro(s.gyroTime, s.gyro);
    }
    return true;
}

void SessionImpl::checkImageSize(const Image &image, const ImageSize &expected, const std::string &name) const {
    if (!image) fail("no " + name + " image in the frame set");
    if (image.width != expected.width || image.height != expected.height)
        fail("unexpected dimensions in " + name + " image");
}

bool SessionImpl::processFrames() {
    if (!queueSync->poll() || !queueSync->ready()) return false;
    const internal::SyncedSet set = queueSync->takeSynced();
    Image primary = readImage(set.frames, "primary");
    Image secondary = readImage(set.frames, "secondary");
    Image depth = readImage(set.frames, "depth");
    Image primaryScript = readImage(set.frames, "primaryScript");
    Image secondaryScript = readImage(set.frames, "secondaryScript");
    const auto featureEntry = set.features.find("trackedFeatures");
    const bool hasFeatures = featureEntry != set.features.end();
    const double time = depth ? depth.time : primary ? primary.time : -1.0;

    if (depth) callHook(hooks.depth, depth.message);
    if (primaryScript) callHook(config.useColor ? hooks.color : hooks.monoPrimary, primaryScript.message);
    if (secondaryScript) callHook(hooks.monoSecondary, secondaryScript.message);

    if (config.useVioAutoExposure) {
        const Image &exposed = primary ? primary : primaryScript;
        if (exposed) {
            const std::string stream = primary ? "lumorix_primary" : "lumorix_primaryScript";
            py::object exposureTime = exposed.message.attr("getExposureTime")();
            exposure->records().record(
                {deviceValue<std::uint32_t>(py::getattr(exposureTime, "microseconds", py::none()), stream,
                                            "getExposureTime().microseconds"),
                 deviceValue<std::uint32_t>(exposed.message.attr("getSensitivity")(), stream, "getSensitivity()"),
                 time});
        }
    }

    if (config.useStereo && !config.useFeatureTracker && config.useGrayDepth) {
        checkImageSize(depth, depthSize, "depth");
        checkImageSize(primary, primarySize, "primary stereo");
        callHook(hooks.monoPrimary, primary.message);
        loadPixels(depth, 2, "depth");
        loadPixels(primary, 1, "primary stereo");
        py::gil_scoped_release unlocked;
        vio->addRGBDFrameSameSize(time, primary.width, primary.height, primary.pixels(), depth.pixels(),
                                  ColorFormat::GRAY, ColorFormat::GRAY16, calibration.depthScale, 0);
    } else if (config.useStereo && !config.useFeatureTracker) {
        checkImageSize(primary, primarySize, "primary stereo");
        checkImageSize(secondary, primarySize, "secondary stereo");
        callHook(hooks.monoPrimary, primary.message);
        callHook(hooks.monoSecondary, secondary.message);
        loadPixels(primary, 1, "primary stereo");
        loadPixels(secondary, 1, "secondary stereo");
        py::gil_scoped_release unlocked;
        vio->addStereoFrame(time, primary.width, primary.height, primary.pixels(), secondary.pixels(),
                            ColorFormat::GRAY, 0);
    } else if (hasFeatures) {
        callHook(hooks.trackedFeatures, featureEntry->second.message);
        features.clear();
        const std::string stream = "lumorix_trackedFeatures";
        for (py::handle feature : featureEntry->second.trackedFeatures) {
            const std::string owner = "trackedFeatures[" + std::to_string(features.size()) + "].";
            py::object position = feature.attr("position");
            MonocularFeature f;
            f.id = deviceValue<std::int32_t>(feature.attr("id"), stream, owner + "id");
            f.point.x = deviceValue<float>(position.attr("x"), stream, owner + "position.x");
            f.point.y = deviceValue<float>(position.attr("y"), stream, owner + "position.y");
            features.push_back(f);
        }
        const bool keyImage = primaryScript && primaryScript.width > 0;
        if (config.useColor && config.useStereo) {
            checkImageSize(depth, depthSize, "depth");
            loadPixels(depth, 2, "depth");
            if (keyImage) {
                checkImageSize(primaryScript, primarySize, "primary key");
                loadPixels(primaryScript, 3, "primary key");
            }
            py::gil_scoped_release unlocked;
            vio->addUnalignedStereoDepth(time, primarySize.width, primarySize.height, features.data(),
                                         features.size(), depthSize.width, depthSize.height, depth.pixels(),
                                         ColorFormat::GRAY16, calibration.depthScale,
                                         keyImage ? primaryScript.pixels() : nullptr,
                                         keyImage ? ColorFormat::RGB : ColorFormat::NONE, 0);
        } else if (config.useStereo) {
            checkImageSize(depth, depthSize, "depth");
            loadPixels(depth, 2, "depth");
            const bool bothKeys = keyImage && secondaryScript && secondaryScript.width > 0;
            if (bothKeys) {
                checkImageSize(primaryScript, depthSize, "primary key");
                checkImageSize(secondaryScript, depthSize, "secondary key");
                loadPixels(primaryScript, 1, "primary key");
                loadPixels(secondaryScript, 1, "secondary key");
            }
            py::gil_scoped_release unlocked;
            vio->addStereoDepthFeatures(time, depthSize.width, depthSize.height, features.data(), features.size(),
                                        depth.pixels(), ColorFormat::GRAY16,
                                        bothKeys ? primaryScript.pixels() : nullptr,
                                        bothKeys ? secondaryScript.pixels() : nullptr,
                                        bothKeys ? ColorFormat::GRAY : ColorFormat::NONE, calibration.depthScale, 0);
        } else {
            checkImageSize(primary, primarySize, "primary mono (meta)");
            if (keyImage) fail("Mono SLAM not supported here");
            py::gil_scoped_release unlocked;
            vio->addMonoFeatures(time, primarySize.width, primarySize.height, features.data(), features.size(), 0);
        }
    } else {
        checkImageSize(primary, primarySize, "primary mono");
        callHook(config.useColor ? hooks.color : hooks.monoPrimary, primary.message);
        loadPixels(primary, config.useColor ? 3 : 1, "primary mono");
        py::gil_scoped_release unlocked;
        vio->addMonoFrame(time, primarySize.width, primarySize.height, primary.pixels(),
                          config.useColor ? ColorFormat::RGB : ColorFormat::GRAY, 0);
    }
    return true;
}

void SessionImpl::pushOutput(std::shared_ptr<const VioOutput> output) {
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (closed) return;
        outputs.push_back(std::move(output));
    }
    outputAvailable.notify_all();
}

void SessionImpl::setWorkerError(const std::string &text) {
    // The worker reads the device no more: a caller that sees the error may
    // start a new session on it at once.
    deviceClaim.release();
    // Recorded before the outputs close, so that a caller woken by the close
    // finds it.
    running->fail(std::make_exception_ptr(std::runtime_error(kErrorPrefix + text)));
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        closed = true;
        outputs.clear();
    }
    outputAvailable.notify_all();
}

void SessionImpl::throwWorkerError() const {
    if (worker) worker->rethrowError();
}

bool SessionImpl::hasOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    throwWorkerError();
    return !outputs.empty();
}

std::shared_ptr<const VioOutput> SessionImpl::getOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    throwWorkerError();
    if (outputs.empty()) return nullptr;
    std::shared_ptr<const VioOutput> output = std::move(outputs.front());
    outputs.pop_front();
    return output;
}

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput() {
    std::shared_ptr<const VioOutput> output;
    // The interpreter's main thread runs the Python signal handlers (Ctrl+C):
    // it looks for them between waits, with the lock held.
    const bool checkSignals = Py_IsInitialized() && PyGILState_Check() && _PyOS_IsMainThread();
    for (bool ready = false; !ready;) {
        {
            ReleaseIfHeld unlocked;
            std::unique_lock<std::mutex> lock(outputMutex);
            const auto available = [this] { return !outputs.empty() || closed; };
            if (checkSignals) {
                ready = outputAvailable.wait_for(lock, std::chrono::milliseconds(50), available);
            } else {
                outputAvailable.wait(lock, available);
                ready = true;
            }
            if (ready) {
                throwWorkerError();
                if (!outputs.empty()) {
                    output = std::move(outputs.front());
                    outputs.pop_front();
                }
            }
        }
        if (!ready && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (worker->closing()) {
        // Released without the lock held: an output holds no Python object.
        output.reset();
        fail("terminated during waitForOutput (not safe)");
    }
    return output;
}

template <class Call> void SessionImpl::withVio(Call call) {
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        throwWorkerError();
    }
    // Callers in a loop must not keep a close() from the lock below.
    if (vioClosing.load()) fail("session is closed");
    ReleaseIfHeld unlocked;
    std::lock_guard<std::mutex> lock(vioMutex);
    if (!vio) fail("session is closed");
    call(*vio);
}

void SessionImpl::addTrigger(double time, int tag) {
    withVio([&](Vio &v) { v.addTrigger(time, tag); });
}

void SessionImpl::addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) {
    withVio([&](Vio &v) { v.addAbsolutePose(pose, positionCovariance, orientationVariance); });
}

void SessionImpl::addGnss(double time, const WgsCoordinates &position, const Matrix3d &enuPositionCovariance) {
    withVio([&](Vio &v) { v.addGnss(time, position, enuPositionCovariance); });
}

CameraPose SessionImpl::getRgbCameraPose(const VioOutput &output) const {
    const CameraPose primary = output.getCameraPose(0);
    const Matrix4d m = primary.pose.asMatrix();
    Matrix4d r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += m[i][k] * calibration.rgbToPrimary(k, j);
            r[i][j] = sum;
        }
    CameraPose pose;
    pose.pose = lumorix::detail::poseOfMatrix(primary.pose.time, r);
    pose.camera = rgbCamera;
    return pose;
}

int SessionImpl::traverseHooks(visitproc visit, void *arg) const {
    for (const py::object *hook : {&hooks.imu, &hooks.monoPrimary, &hooks.monoSecondary, &hooks.depth, &hooks.color,
                                   &hooks.trackedFeatures}) {
        Py_VISIT(hook->ptr());
    }
    return 0;
}

void SessionImpl::clearHooks() {
    // Moved out first: dropping a hook may run Python code that reads them.
    Hooks dropped = std::move(hooks);
    hooks = Hooks();
}

void SessionImpl::close() {
    const std::vector<std::string> failures = shutDown();
    if (failures.empty()) return;
    std::string text = "the recording was not written whole:";
    for (const std::string &failure : failures) text += " " + failure + ";";
    text.pop_back();
    fail(text);
}

std::vector<std::string> SessionImpl::shutDown() {
    if (tlsInsideWorker) fail("close() called from a hook would wait for itself");
    // Inputs are refused from here on: callers in a loop neither hold up the
    // VIO lock below nor add to what the VIO processes before it ends.
    vioClosing.store(true);
    // Seen by every waiter woken below.
    if (worker) worker->stop();
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        outputs.clear();
        closed = true;
    }
    outputAvailable.notify_all();
    ReleaseIfHeld unlocked;
    // Kept after closing: it carries the worker's error to later calls.
    if (worker) worker->close();
    deviceClaim.release();
    std::lock_guard<std::mutex> lock(vioMutex);
    // Its files not written whole, warned as they were found; the first
    // close reports them.
    std::vector<std::string> failures;
    if (auto *internal = dynamic_cast<api::InternalAPI *>(vio.get())) failures = internal->closeRecording();
    vio.reset();
    return failures;
}

}  // namespace

bool insideSessionWorker() { return tlsInsideWorker; }

std::unique_ptr<Session> Pipeline::startSession(py::object device) {
    return std::make_unique<SessionImpl>(*this, std::move(device), mapperCallback);
}

std::unique_ptr<Session> Pipeline::startSession(py::object device, MapperCallback callback) {
    return std::make_unique<SessionImpl>(*this, std::move(device), callback);
}

}  // namespace daiPlugin
}  // namespace lumorix
