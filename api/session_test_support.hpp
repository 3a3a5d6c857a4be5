/*
 * Stands in for a session's recorder and control, turning their calls into text lines that a test
 * compares. Both fakes write to one log, so the lines also show the order of calls across the two.
 * Input arrives as method calls, and outputs go back through the callback the control was built
 * with, either on the calling thread or from an emitter thread. The SessionFakes object has to
 * exist before the session asks the factories for its parts, and must outlive their use, because
 * they write into it.
 */
#ifndef LUMORIX_API_SESSION_TEST_SUPPORT_HPP
#define LUMORIX_API_SESSION_TEST_SUPPORT_HPP

// Fakes for session tests: a recorder that keeps a log of its calls and a
// control that keeps a log of its inputs and emits outputs on request. Both
// are installed through the session factories for the lifetime of a
// SessionFakes object.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/session_factories.hpp"
#include "odometry/session/control.hpp"
#include "odometry/tracks/output.hpp"
#include "recorder/recorder.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/lidar_sample.hpp"

namespace api_test {

/// One shared, locked log of calls ("recorder:acc 1", "control:acc 1", ...).
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    /// Also writes each line to stderr as it is added, so that a death test
    /// sees the calls made before the process ended.
    std::atomic<bool> echo{false};
    void add(const std::string &line) {
        // Printed before the lock is taken, so with several threads the order on stderr can differ
        // from the order in `lines`.
        if (echo.load()) std::fprintf(stderr, "%s\n", line.c_str());
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // Empties the log as it reads it: after "a" and "b" are added, the first call returns both and
    // a second returns nothing. Swapping keeps the time under the lock short.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// 17 significant digits keep distinct doubles distinct, so expected lines are best built with this
// function too: 0.5 gives "0.5", but 0.1 gives "0.10000000000000001".
inline std::string num(double v) {
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

// Lines hold the time and at most a few counts or values; vectors and covariances are dropped. An
// override with an empty body leaves no line, so the log cannot show whether it was called.
class CapturingRecorder : public recorder::Recorder {
public:
    // Inside the initializers `log` and `folder` mean the parameters, which hide the members of
    // the same name.
    CapturingRecorder(std::shared_ptr<CallLog> log, std::string folder) : log(std::move(log)), folder(std::move(folder)) {}
    void recordAcc(double t, const lumorix::Vector3d &) override { add("acc " + num(t)); }
    void recordGyro(double t, const lumorix::Vector3d &) override { add("gyro " + num(t)); }
    void recordGnss(double t, const lumorix::WgsCoordinates &, const lumorix::Matrix3d &, double accuracy) override {
        add("gnss " + num(t) + " " + num(accuracy));
    }
    void recordAltitude(double t, float) override { add("altitude " + num(t)); }
    void recordVps(double t, const std::vector<lumorix::CameraRayTo3DMatch> &) override { add("vps " + num(t)); }
    void recordMonoFrame(double t, int width, int height, const std::uint8_t *image,
                         const recorder::Intrinsics *, lumorix::ColorFormat format, double) override {
        // Reads every byte the frame has, as the real recorder does, and logs
        // how many it read.
        const int bytes = format == lumorix::ColorFormat::GRAY16 ? 2 : 1;
        // Unsigned, so that the sum of a large image wraps around instead of overflowing with
        // undefined behaviour.
        unsigned sum = 0;
        long read = 0;
        // A 4 x 2 GRAY16 frame reads 4 * 2 * 2 = 16 bytes. A null image skips the loop and is
        // logged with sum 0 and 0 bytes.
        if (image) for (; read < long(width) * height * bytes; ++read) sum += image[read];
        add("mono " + num(t) + " " + std::to_string(int(format)) + " " + std::to_string(sum) + " bytes " +
            std::to_string(read));
    }
    void recordMonoFeatures(double t, int, int, const lumorix::MonocularFeature *, std::size_t) override {
        add("monoFeatures " + num(t));
    }
    void recordStereoFeatures(double t, int, int, const lumorix::StereoFeature *, std::size_t count) override {
        add("stereoFeatures " + num(t) + " " + std::to_string(count));
    }
    void recordStereoFrame(double t, int, int, const std::uint8_t *, const std::uint8_t *,
                           const recorder::Intrinsics *, const recorder::Intrinsics *, lumorix::ColorFormat,
                           double) override {
        add("stereo " + num(t));
    }
    void recordDepthFeatures(double t, int, int, const lumorix::MonocularFeature *, std::size_t count,
                             const std::uint8_t *, lumorix::ColorFormat, const std::uint8_t *, const std::uint8_t *,
                             lumorix::ColorFormat, double, double) override {
        add("depthFeatures " + num(t) + " " + std::to_string(count));
    }
    void recordUnalignedStereoDepth(double t, int, int, const lumorix::MonocularFeature *, std::size_t, int, int,
                                    const std::uint8_t *, lumorix::ColorFormat, double, const std::uint8_t *,
                                    lumorix::ColorFormat, double) override {
        add("unalignedDepth " + num(t));
    }
    void recordColorDepthFrame(double t, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                               lumorix::ColorFormat, lumorix::ColorFormat, double, double, bool) override {
        add("rgbd " + num(t));
    }
    void recordStereoDepthFeaturePair(double, int, int, const lumorix::MonocularFeature *,
                                      const lumorix::MonocularFeature *, std::size_t, std::size_t,
                                      const std::uint8_t *, const std::uint8_t *, lumorix::ColorFormat,
                                      const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
                                      const std::uint8_t *, lumorix::ColorFormat, double, double) override {}
    void recordFrameSet(const lumorix::InputFrameSet &frameSet, double) override {
        add("frameSet " + num(frameSet.time) + " " + std::to_string(frameSet.frameCount));
    }
    void recordVioOutput(const std::shared_ptr<const lumorix::VioOutput> &output) override {
        add("output " + num(output->pose.time));
    }
    void recordPoseWithVelocity(const std::string &, const lumorix::Pose &, const lumorix::Vector3d &) override {}
    void recordPose(const std::string &, const lumorix::Pose &) override {}
    void recordExternalPose(const lumorix::Pose &pose, const lumorix::Matrix3d &, double) override {
        add("pose " + num(pose.time));
    }
    void recordJsonString(const std::string &json) override { add("jsonString " + json); }
    // dump() gives compact text with object keys sorted, so an expected line needs that form;
    // recordJsonString logs the caller's text unchanged.
    void recordJson(const nlohmann::json &json) override { add("json " + json.dump()); }
    // Logs a fixed file name and drops the content, as do the two other "file" lines below.
    void recordCalibrationJson(const std::string &) override { add("file calibration.json"); }
    void recordCalibration(const std::string &) override {}
    void recordConfigurationJson(const std::string &) override { add("file configuration.json"); }
    void recordVioConfigYaml(const std::string &) override { add("file vio_config.yaml"); }

private:
    void add(const std::string &line) { log->add("recorder:" + line); }
    std::shared_ptr<CallLog> log;
    std::string folder;
};

class RecordingControl : public odometry::Control {
public:
    RecordingControl(std::shared_ptr<CallLog> log, OutputCallback callback)
        : log(std::move(log)), callback(std::move(callback)) {}
    void lockBiases() override { add("lockBiases"); }
    void conditionOnLastPose() override { add("conditionOnLastPose"); }
    void connectDebugAPI(odometry::DebugAPI &) override { add("connectDebugAPI"); }
    std::string statusString() const override { return {}; }
    void reset(bool) override {}
    void addGyro(double t, const Eigen::Vector3d &) override { add("gyro " + num(t)); }
    void addAcc(double t, const Eigen::Vector3d &) override { add("acc " + num(t)); }
    void addGnss(double t, const Eigen::Vector3d &enu, const Eigen::Matrix3d &) override {
        // Kept beside the log because the line carries only the time.
        lastEnu = enu;
        add("gnss " + num(t));
    }
    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        add("lidar " + num(sample->time) + " " + std::to_string(sample->points.size()));
    }
    void addAltitude(double t, float) override { add("altitude " + num(t)); }
    void addVps(double t, const std::vector<lumorix::CameraRayTo3DMatch> &) override { add("vps " + num(t)); }
    void addPose(const odometry::SampleSync::PoseSample &pose) override {
        lastPose = pose;
        add("pose " + num(pose.time));
    }
    void flushOutputs() override {}
    void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override {
        add("frames " + num(frameSet->time) + " tag " + std::to_string(frameSet->tag) + " n " +
            std::to_string(frameSet->frames.size()));
        // Off by default, so that the fake does not prolong the life of the frames; when on, each
        // set is shared until the control is destroyed.
        if (keepFrameSets) frameSets.push_back(frameSet);
    }
    // Answers at once: the callback runs on the calling thread before this returns, and its output
    // carries the trigger's own time and tag.
    void addTrigger(double t, int tag) override {
        add("trigger " + num(t) + " " + std::to_string(tag));
        odometry::Output out;
        out.time = t;
        out.tag = tag;
        out.status = 2;
        callback(out);
    }
    // The function is dropped without being run, and there is no wait.
    void enqueueAndWaitVisualizationHelper(std::function<void(const odometry::BackEnd &)>) override {}

    void emit(const odometry::Output &out) { callback(out); }

    /// Emits outputs from a thread of its own (as the "vio" thread would)
    /// until the control is destroyed; returns once `count` were emitted.
    void startEmitting(int count) {
        // Call this at most once per control: assigning to a std::thread that is still joinable
        // terminates the process.
        emitter = std::thread([this] {
            for (int i = 0; !stopEmitting.load(); ++i) {
                odometry::Output out;
                // Times run 0, 0.1, 0.2 and so on, with no pause between outputs.
                out.time = 0.1 * i;
                out.status = 2;
                callback(out);
                // Locked only after the callback has returned, so `emitted` counts finished
                // callbacks and the callback never runs under this mutex.
                std::lock_guard<std::mutex> lock(emittedMutex);
                ++emitted;
                emittedChanged.notify_all();
            }
        });
        std::unique_lock<std::mutex> lock(emittedMutex);
        // The condition covers outputs emitted before the wait began as well as spurious wake-ups.
        // The thread keeps emitting after this returns.
        emittedChanged.wait(lock, [&] { return emitted >= count; });
    }
    ~RecordingControl() override {
        // The flag must be set before the join, or the loop would never end. The join waits for a
        // callback in progress, so that callback must not wait for the destroying thread. It also
        // ends the thread before the members it uses go away.
        stopEmitting.store(true);
        if (emitter.joinable()) emitter.join();
    }

    std::shared_ptr<CallLog> log;
    OutputCallback callback;
    // Holds (-1, -1, -1) until the first addGnss, which tells "no sample yet" from a sample at the
    // origin.
    Eigen::Vector3d lastEnu = Eigen::Vector3d::Constant(-1.0);
    odometry::SampleSync::PoseSample lastPose;
    bool keepFrameSets = false;
    std::atomic<bool> stopEmitting{false};
    std::mutex emittedMutex;
    std::condition_variable emittedChanged;
    int emitted = 0;
    std::thread emitter;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;

private:
    void add(const std::string &line) { log->add("control:" + line); }
};

/// Installs both fakes while alive; `control` is the last control made.
struct SessionFakes {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Not owned: null until a control is made, and dangling once its owner destroys it.
    RecordingControl *control = nullptr;
    std::vector<std::string> folders;

    SessionFakes() {
        api::setRecorderFactory([this](const std::string &folder, const odometry::Parameters &) {
            // One entry per recorder made, in order, repeated folders included.
            folders.push_back(folder);
            return std::unique_ptr<recorder::Recorder>(new CapturingRecorder(log, folder));
        });
        api::setControlFactory(
            [this](const odometry::Parameters &, api::OdometryOutputCallback callback, odometry::OutputSink *) {
                auto made = std::make_unique<RecordingControl>(log, std::move(callback));
                // Read before the move below, which leaves `made` empty.
                control = made.get();
                return std::unique_ptr<odometry::Control>(std::move(made));
            });
    }
    ~SessionFakes() {
        // Replaces the functions that captured `this`, so that later calls cannot reach a
        // destroyed object.
        api::setRecorderFactory({});
        api::setControlFactory({});
    }
    // A copy's destructor would remove the factories while the original is still in use.
    SessionFakes(const SessionFakes &) = delete;
    SessionFakes &operator=(const SessionFakes &) = delete;
};

}  // namespace api_test

#endif
