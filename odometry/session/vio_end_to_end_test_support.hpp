#ifndef LUMORIX_ODOMETRY_SESSION_VIO_END_TO_END_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_SESSION_VIO_END_TO_END_TEST_SUPPORT_HPP

// The end-to-end runs' fixtures: rendered stereo frames of the synthetic room
// and exact IMU samples fed through the odometry control, the delivered
// outputs collected, and the figures they are judged by.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <map>
#include <thread>
#include <utility>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tracker/records/debug_api.hpp"
#include "odometry/session/control.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/sanitizers.hpp"
#include "util/thread.hpp"
#include "util/transform.hpp"

// Test code: an anonymous namespace per test file.
namespace {

using odometry::BackEnd;
using odometry::Control;
using odometry::Output;
using odometry::Parameters;

#if LUMORIX_SANITIZED
// The sanitizer builds run a 10 s cut. Over its few metres the error of the
// start weighs more: the cut's bound is 1.5 % (measured 0.92 %), the full
// run's 0.5 % (measured 0.02 to 0.28 % over 14 runs). The full run's figure
// varies from run to run: the camera-IMU time shift that the vio thread
// estimates goes back to the synchroniser, and which frames it reaches
// depends on how far the thread lags the feeding; without the vio thread, or
// without the time-shift estimate, runs are identical.
constexpr double kDuration = 10.0;
constexpr double kMaxRelativeError = 0.015;
#else
constexpr double kDuration = 60.0;
constexpr double kMaxRelativeError = 0.005;
#endif
constexpr double kImuRate = 200.0;
constexpr double kFrameRate = 20.0;
constexpr double kTriggerRate = 100.0;
constexpr int kTriggerTagBase = 1000000;

/// The handheld motion of the synthetic sequence with seed `seed`: at rest
/// for `rest` seconds, then moving, `duration` seconds in all.
inline synthetic::Trajectory handheldAfterRest(double duration, double rest, std::uint64_t seed = 3) {
    odometry_test::SequenceOptions options;
    options.duration = duration;
    options.restDuration = rest;
    options.seed = seed;
    return odometry_test::SyntheticSequence::motion(options);
}

/// The IMU samples of a run of `duration` seconds at kImuRate, a quarter
/// second beyond its end, from `noise` and `gravity` (m/s²).
inline std::vector<synthetic::ImuSample> runImu(const synthetic::Trajectory &motion, double duration,
                                                const synthetic::ImuNoise &noise, double gravity = 9.819) {
    return synthetic::simulateImu(motion, 0.0, duration + 0.25, kImuRate, noise, gravity);
}

/// Triggers fall halfway between IMU samples, so that each is answered
/// between the previous frame's pose and the current one.
inline double triggerTime(int k) { return k / kTriggerRate + 0.5 / kImuRate; }

/// Trigger answers checked against an interpolation built here from what the
/// session holds at that moment (its trail and current pose).
struct InterpolationStats {
    int answered = 0;
    int interpolated = 0;
    double maxPositionError = 0.0;
    double maxOrientationError = 0.0;
    int rebuilds = 0;
};

/// Forwards to the real back end; checks every interpolating outputAt.
class CheckedBackEnd : public BackEnd {
public:
    CheckedBackEnd(std::unique_ptr<BackEnd> inner, InterpolationStats &stats)
        : inner(std::move(inner)), stats_(stats) {}

    void lockBiases() override { inner->lockBiases(); }
    void conditionOnLastPose() override { inner->conditionOnLastPose(); }
    void connectDebugAPI(odometry::DebugAPI &api) override { inner->connectDebugAPI(api); }
    std::string statusString() const override { return inner->statusString(); }
    int process(odometry::SyncedSample &sample, Output &out) override { return inner->process(sample, out); }
    void addPoseSample(const odometry::SampleSync::PoseSample &s) override { inner->addPoseSample(s); }
    void setInitialPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q) override { inner->setInitialPose(p, q); }
    bool lastTime(double *t) const override { return inner->lastTime(t); }
    double timeShift() const override { return inner->timeShift(); }
    Eigen::Vector3d initialPosition() const override { return inner->initialPosition(); }
    Eigen::Vector4d orientation() const override { return inner->orientation(); }
    Eigen::MatrixXd covariance() const override { return inner->covariance(); }
    int extraStateIndex() const override { return inner->extraStateIndex(); }
    void outputInertialState(Eigen::VectorXd *m, Eigen::MatrixXd *c) const override {
        inner->outputInertialState(m, c);
    }

    void outputAt(double t, Output &out, bool interpolate) override {
        if (!interpolate) {
            inner->outputAt(t, out, false);
            return;
        }
        Output held;
        inner->outputAt(t, held, false);
        double t0 = 0.0;
        ASSERT_TRUE(inner->lastTime(&t0));
        inner->outputAt(t, out, true);

        Eigen::Vector3d p = held.position();
        Eigen::Vector4d q = held.orientation();
        bool found = false;
        if (t < t0 && held.poseTrailSize() > 0) {
            Eigen::Vector3d prevP = p;
            Eigen::Quaterniond prevQ(q(0), q(1), q(2), q(3));
            double prevT = t0;
            for (int i = 0; i < held.poseTrailSize(); ++i) {
                const double ti = held.poseTrailTime(i);
                const Eigen::Vector3d pi = held.poseTrailPosition(i);
                const Eigen::Vector4d qv = held.poseTrailOrientation(i);
                const Eigen::Quaterniond qi(qv(0), qv(1), qv(2), qv(3));
                if (ti >= t) {
                    prevP = pi;
                    prevQ = qi;
                    prevT = ti;
                    continue;
                }
                const double a = prevT > ti ? (t - ti) / (prevT - ti) : t - ti;
                p = pi + a * (prevP - pi);
                const Eigen::Quaterniond r = qi.slerp(a, prevQ);
                q = Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
                found = true;
                break;
            }
        }
        ++stats_.answered;
        if (found) ++stats_.interpolated;
        stats_.maxPositionError = std::max(stats_.maxPositionError, (out.position() - p).norm());
        const double dq = std::min((out.orientation() - q).norm(), (out.orientation() + q).norm());
        stats_.maxOrientationError = std::max(stats_.maxOrientationError, dq);
    }

    std::unique_ptr<BackEnd> inner;

private:
    InterpolationStats &stats_;
};

struct EndToEndDelivered {
    double time;
    int tag;
    int status;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Vector3d gyroscopeBias;
    Eigen::Vector3d accelerometerBias;
};

struct EndToEndSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EndToEndDelivered> outputs;
    int lastFrameTag = -1;

    void add(const Output &o) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back({o.time, o.tag, o.status, o.position(), o.orientation(), o.gyroscopeBiasMean(),
                               o.accelerometerBiasMean()});
            if (o.tag < kTriggerTagBase) lastFrameTag = std::max(lastFrameTag, o.tag);
        }
        changed.notify_all();
    }
    /// Waits for the output of frame `tag`, giving up after `seconds`: a
    /// frame that never yields an output fails the test's counts instead of
    /// hanging it.
    void waitForFrame(int tag, double seconds = 300.0) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lastFrameTag >= tag; });
    }
};

/// Renders the stereo images of the frames ahead of the feeding thread, two
/// workers taking alternate frames, at most kAhead frames in advance.
class RenderPipeline {
public:
    static constexpr int kWorkers = 2, kAhead = 8;
    using Images = std::array<std::shared_ptr<util::Bitmap>, 2>;

    /// Frames blank.first to blank.second - 1 show a uniform grey
    /// (alternating levels, so that no two are repeats): nothing to track.
    RenderPipeline(const synthetic::Trajectory &motion, const synthetic::Rig &rig, const std::vector<double> &times,
                   std::pair<int, int> blank = {0, 0})
        : motion_(motion), rig_(rig), times_(times), blank_(blank) {
        for (int w = 0; w < kWorkers; ++w) workers_.emplace_back([this, w] { work(w); });
    }
    ~RenderPipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread &t : workers_) t.join();
    }
    Images take(int f) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_.count(f) != 0; });
        Images images = ready_[f];
        ready_.erase(f);
        taken_ = f + 1;
        lock.unlock();
        changed_.notify_all();
        return images;
    }

private:
    void work(int w) {
        const synthetic::Scene scene = synthetic::Scene::room();
        const int cameras = int(rig_.cameras.size());
        std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
        for (int c = 0; c < cameras; ++c)
            renderers.push_back(std::make_unique<synthetic::Renderer>(scene, rig_.cameras[std::size_t(c)].camera));
        synthetic::RenderResult result;
        for (int f = w; f < int(times_.size()); f += kWorkers) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || f < taken_ + kAhead; });
                if (stop_) return;
            }
            Images images;
            for (int c = 0; c < cameras; ++c) {
                // A grey level of sensor noise, so that a still camera does not
                // deliver bit-identical (repeated) images.
                synthetic::RenderOptions options = rig_.renderOptions(c);
                options.noiseStd = 1.0;
                options.noiseSeed = std::uint64_t(2 * f + c + 1);
                renderers[std::size_t(c)]->render(rig_.poseAt(motion_, c, times_[std::size_t(f)]), options, result);
                if (f >= blank_.first && f < blank_.second) result.image.setTo(cv::Scalar(100 + f % 2));
                images[std::size_t(c)] = synthetic::toBitmap(result.image);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ready_[f] = std::move(images);
            }
            changed_.notify_all();
        }
    }

    const synthetic::Trajectory &motion_;
    const synthetic::Rig &rig_;
    const std::vector<double> &times_;
    const std::pair<int, int> blank_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Images> ready_;
    int taken_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

inline Eigen::Matrix3d imuToWorld(const Eigen::Vector4d &q) { return util::quaternionToRotation(q).transpose(); }

// ---- an IMU like the ones users have -----------------------------------------

/// Feeds rendered stereo frames of `motion` and the IMU samples through the
/// odometry control (vio thread, no frame queue) and returns the frame outputs.
/// With `hooks` the back end reports to them (on the caller's thread: no vio
/// thread); frames blank.first to blank.second - 1 show nothing to track.
inline std::vector<EndToEndDelivered> runRendered(const synthetic::Trajectory &motion, const std::vector<synthetic::ImuSample> &imu,
                                           double duration, Parameters parameters, bool stereo = true,
                                           double *sessionCpuPerFrame = nullptr, odometry::DebugHooks *hooks = nullptr,
                                           std::pair<int, int> blank = {0, 0}) {
    // Without the vio thread the run is repeatable, and the caller's thread
    // does all of the session's work.
    const bool threaded = sessionCpuPerFrame == nullptr && hooks == nullptr;
    parameters.odometry.vioThread = threaded;
    parameters.odometry.frameQueueSize = 0;
    // The loop below feeds far faster than real time: with room for the whole
    // sequence's IMU the synchroniser waits for every frame instead of running
    // ahead of the ones a loaded machine has not processed yet.
    parameters.odometry.imuBufferSize = std::uint32_t(kImuRate * (duration + 1.0));
    parameters.tracker.useStereo = stereo;
    const synthetic::Rig rig =
        stereo ? odometry_test::stereoRig() : synthetic::Rig::mono(odometry_test::stereoRig().cameras[0].camera);
    const std::vector<double> frameTimes = synthetic::sampleTimes(0.0, duration, kFrameRate);
    EndToEndSink sink;
    odometry::DebugAPI debugApi;
    debugApi.hooks = hooks;
    Control::BackEndFactory connected = [&debugApi](const Parameters &p, odometry::OutputSink *op,
                                                    std::unique_ptr<BackEnd> old) {
        std::unique_ptr<BackEnd> made = old ? BackEnd::rebuild(p, std::move(old)) : BackEnd::build(p, op);
        made->connectDebugAPI(debugApi);
        return made;
    };
    auto control = Control::build(parameters, [&sink](const Output &o) { sink.add(o); }, nullptr,
                                  {hooks ? connected : Control::BackEndFactory(), {}});
    RenderPipeline rendered(motion, rig, frameTimes, blank);
    std::size_t nextFrame = 0;
    double sessionCpu = 0.0;
    for (const synthetic::ImuSample &sample : imu) {
        if (nextFrame < frameTimes.size() && frameTimes[nextFrame] <= sample.time) {
            auto set = std::make_shared<tracker::FrameSet>();
            tracker::test::prepareRigFrames(*set, rig);
            RenderPipeline::Images images = rendered.take(int(nextFrame));
            for (std::size_t c = 0; c < rig.cameras.size(); ++c) set->frames[c]->bitmap = std::move(images[c]);
            tracker::test::configureRigSet(*set, rig, parameters);
            set->time = frameTimes[nextFrame];
            set->tag = int(nextFrame);
            const double before = util::cpuSeconds();
            control->addFrames(set);
            sessionCpu += util::cpuSeconds() - before;
            ++nextFrame;
        }
        const double before = util::cpuSeconds();
        control->addGyro(sample.time, sample.gyroscope);
        control->addAcc(sample.time, sample.accelerometer);
        sessionCpu += util::cpuSeconds() - before;
    }
    // The session ends with the control: let the vio thread catch up first,
    // or the frames still queued give no output.
    if (threaded) sink.waitForFrame(int(frameTimes.size()) - 1);
    control.reset();
    if (sessionCpuPerFrame) *sessionCpuPerFrame = sessionCpu / double(frameTimes.size());
    return sink.outputs;
}

/// The true biases at time t (the samples are at kImuRate from 0).
inline const synthetic::ImuSample &sampleAt(const std::vector<synthetic::ImuSample> &imu, double t) {
    const std::size_t k = std::min(imu.size() - 1, std::size_t(std::lround(t * kImuRate)));
    return imu[k];
}

using odometry_test::angleDegrees;

/// ATE (m) of the outputs after the 4-DoF alignment (yaw and translation,
/// least squares) to the truth.
inline double absoluteTrajectoryError(const std::vector<EndToEndDelivered> &outputs, const synthetic::Trajectory &motion) {
    Eigen::Vector3d ce = Eigen::Vector3d::Zero(), ct = Eigen::Vector3d::Zero();
    for (const EndToEndDelivered &d : outputs) {
        ce += d.position;
        ct += motion.at(d.time).position;
    }
    ce /= double(outputs.size());
    ct /= double(outputs.size());
    double sn = 0.0, cs = 0.0;
    for (const EndToEndDelivered &d : outputs) {
        const Eigen::Vector3d e = d.position - ce, t = motion.at(d.time).position - ct;
        sn += e.x() * t.y() - e.y() * t.x();
        cs += e.x() * t.x() + e.y() * t.y();
    }
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(std::atan2(sn, cs), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double squared = 0.0;
    for (const EndToEndDelivered &d : outputs)
        squared += (yaw * (d.position - ce) + ct - motion.at(d.time).position).squaredNorm();
    return std::sqrt(squared / double(outputs.size()));
}


/// Figures of a moving run with the realistic IMU, against the truth.
struct RealisticFigures {
    /// Heading swing at rest against the first output (degrees).
    double swing = 0.0;
    /// Rotation RMSE after the 4-DoF alignment (degrees): over every output,
    /// and over those from `observableFrom` on.
    double rotationRmse = 0.0;
    double rotationRmseMoving = 0.0;
    /// Yaw and tilt parts of the whole run's RMSE (degrees).
    double yawRmse = 0.0;
    double tiltRmse = 0.0;
    /// Final position error over the path, aligned at the first output.
    double finalError = 0.0;
    double distance = 0.0;
    /// Largest per-axis error of the last output's accelerometer bias against
    /// the bias the filter can know (see below), m/s².
    double accelerometerBiasError = 0.0;
};

inline RealisticFigures measureRealistic(const std::vector<EndToEndDelivered> &outputs, const synthetic::Trajectory &motion,
                                  const std::vector<synthetic::ImuSample> &imu, double rest, double observableFrom,
                                  double gravityOffset) {
    RealisticFigures f;
    const EndToEndDelivered &first = outputs.front();
    for (const EndToEndDelivered &d : outputs) {
        if (d.time > rest) break;
        f.swing = std::max(f.swing, std::abs(odometry_test::yawError(imuToWorld(d.orientation), imuToWorld(first.orientation))));
    }
    f.swing *= 180.0 / M_PI;

    // The 4-DoF alignment's rotation: the heading offset that minimises the
    // RMSE (the circular mean of the heading differences).
    double sinSum = 0.0, cosSum = 0.0;
    for (const EndToEndDelivered &d : outputs) {
        const double e = odometry_test::yawError(motion.at(d.time).imuToWorld, imuToWorld(d.orientation));
        sinSum += std::sin(e);
        cosSum += std::cos(e);
    }
    const Eigen::Matrix3d align = Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double squared = 0.0, squaredMoving = 0.0, squaredYaw = 0.0, squaredTilt = 0.0;
    int moving = 0;
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    for (const EndToEndDelivered &d : outputs) {
        const Eigen::Matrix3d truth = motion.at(d.time).imuToWorld;
        const Eigen::Matrix3d estimate = align * imuToWorld(d.orientation);
        const double a = angleDegrees(truth.transpose() * estimate);
        const double yaw = odometry_test::yawError(estimate, truth) * 180.0 / M_PI;
        const double tilt =
            std::acos(std::min(1.0, (truth.transpose() * up).dot(estimate.transpose() * up))) * 180.0 / M_PI;
        squared += a * a;
        squaredYaw += yaw * yaw;
        squaredTilt += tilt * tilt;
        if (d.time >= observableFrom) {
            squaredMoving += a * a;
            ++moving;
        }
    }
    const double n = double(outputs.size());
    f.rotationRmse = std::sqrt(squared / n);
    f.yawRmse = std::sqrt(squaredYaw / n);
    f.tiltRmse = std::sqrt(squaredTilt / n);
    f.rotationRmseMoving = moving ? std::sqrt(squaredMoving / moving) : 0.0;

    const synthetic::TrajectoryState truthFirst = motion.at(first.time);
    const Eigen::Matrix3d yaw = util::yawRotation(truthFirst.imuToWorld * imuToWorld(first.orientation).transpose());
    const Eigen::Vector3d offset = truthFirst.position - yaw * first.position;
    const EndToEndDelivered &last = outputs.back();
    f.finalError = (yaw * last.position + offset - motion.at(last.time).position).norm();
    for (std::size_t k = 1; k < imu.size() && imu[k].time <= last.time; ++k) {
        if (imu[k].time > first.time) f.distance += (motion.at(imu[k].time).position - motion.at(imu[k - 1].time).position).norm();
    }
    // An IMU whose gravity is off by g_imu - g_configured reads like one with
    // the extra bias R(q)·(0, 0, g_imu - g_configured): along the IMU's up
    // axis, nearly constant for a device that stays roughly level, so no
    // filter can tell the two apart and the bias it can learn includes it.
    const Eigen::Vector3d knowable =
        sampleAt(imu, last.time).accelerometerBias + motion.at(last.time).imuToWorld.transpose() * (gravityOffset * up);
    f.accelerometerBiasError = (last.accelerometerBias - knowable).cwiseAbs().maxCoeff();
    return f;
}

}  // namespace

#endif
