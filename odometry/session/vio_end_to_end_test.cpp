// VIO end to end through the odometry control: rendered stereo frames of the
// synthetic room and exact IMU samples go in through the control's input
// operations, the real tracker, filter and visual update run on the "vio"
// thread, and the delivered outputs are checked against the true motion.

#include "odometry/session/vio_end_to_end_test_support.hpp"

namespace {

TEST(VioEndToEndTest, HandheldStereoInTheRoom) {
    Parameters parameters;
    parameters.odometry.vioThread = true;
    parameters.odometry.frameQueueSize = 0;

    odometry_test::SequenceOptions options;
    options.duration = kDuration;
    options.restDuration = 2.0;
    const synthetic::Trajectory motion = odometry_test::SyntheticSequence::motion(options);
    const synthetic::Rig rig = odometry_test::stereoRig();
    const std::vector<synthetic::ImuSample> imu = synthetic::simulateImu(motion, 0.0, kDuration + 0.25, kImuRate);
    const std::vector<double> frameTimes = synthetic::sampleTimes(0.0, kDuration, kFrameRate);
    const int lastFrameTag = int(frameTimes.size()) - 1;

    InterpolationStats stats;
    Control::BackEndFactory checked = [&stats](const Parameters &p, odometry::OutputSink *op,
                                               std::unique_ptr<BackEnd> old) -> std::unique_ptr<BackEnd> {
        if (!old) return std::make_unique<CheckedBackEnd>(BackEnd::build(p, op), stats);
        ++stats.rebuilds;
        auto &wrapper = dynamic_cast<CheckedBackEnd &>(*old);
        return std::make_unique<CheckedBackEnd>(BackEnd::rebuild(p, std::move(wrapper.inner)), stats);
    };
    EndToEndSink sink;
    auto control =
        Control::build(parameters, [&sink](const Output &o) { sink.add(o); }, nullptr, {checked, {}});

    RenderPipeline rendered(motion, rig, frameTimes);
    std::size_t nextFrame = 0;
    int nextTrigger = 0;
    for (const synthetic::ImuSample &sample : imu) {
        while (triggerTime(nextTrigger) <= sample.time && triggerTime(nextTrigger) <= kDuration) {
            control->addTrigger(triggerTime(nextTrigger), kTriggerTagBase + nextTrigger);
            ++nextTrigger;
        }
        if (nextFrame < frameTimes.size() && frameTimes[nextFrame] <= sample.time) {
            const double t = frameTimes[nextFrame];
            auto set = std::make_shared<tracker::FrameSet>();
            tracker::test::prepareRigFrames(*set, rig);
            RenderPipeline::Images images = rendered.take(int(nextFrame));
            for (std::size_t c = 0; c < 2; ++c) set->frames[c]->bitmap = std::move(images[c]);
            // A configuration of its own: the "vio" thread reads the ones of
            // queued sets while this one is built.
            tracker::test::configureRigSet(*set, rig, parameters);
            set->time = t;
            set->tag = int(nextFrame);
            control->addFrames(set);
            ++nextFrame;
        }
        control->addGyro(sample.time, sample.gyroscope);
        control->addAcc(sample.time, sample.accelerometer);
    }
    sink.waitForFrame(lastFrameTag);
    const std::string status = control->statusString();
    control.reset();

    // Frame outputs: from the first TRACKING one on, one per frame, in order,
    // all TRACKING; none before it (INIT frames give none by default).
    std::vector<EndToEndDelivered> frames;
    std::vector<EndToEndDelivered> triggers;
    for (const EndToEndDelivered &d : sink.outputs) (d.tag < kTriggerTagBase ? frames : triggers).push_back(d);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(stats.rebuilds, 0);
    const int firstTag = frames.front().tag;
    EXPECT_LT(firstTag, int(2.0 * kFrameRate)) << "tracking starts within the standstill";
    EXPECT_EQ(int(frames.size()), lastFrameTag - firstTag + 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].tag, firstTag + int(i));
        EXPECT_EQ(frames[i].status, 2) << frames[i].tag;
        // Stamped with the IMU sample the frame was attached to, after the
        // estimated camera-IMU time shift.
        EXPECT_NEAR(frames[i].time, frameTimes[std::size_t(frames[i].tag)], 1.5 / kImuRate);
    }

    // Trigger outputs: each at its time with its tag, equal to the
    // interpolation over what the session held.
    ASSERT_GT(stats.answered, 0);
    EXPECT_GT(stats.interpolated, stats.answered / 2);
    EXPECT_LT(stats.maxPositionError, 1e-12);
    EXPECT_LT(stats.maxOrientationError, 1e-12);
    for (const EndToEndDelivered &d : triggers) {
        EXPECT_EQ(d.time, triggerTime(d.tag - kTriggerTagBase));
    }

    // Accuracy: align the first output's position and yaw with the truth.
    const EndToEndDelivered &first = frames.front();
    const synthetic::TrajectoryState truthFirst = motion.at(first.time);
    const Eigen::Matrix3d yaw = util::yawRotation(truthFirst.imuToWorld * imuToWorld(first.orientation).transpose());
    const Eigen::Vector3d offset = truthFirst.position - yaw * first.position;
    const EndToEndDelivered &last = frames.back();
    const synthetic::TrajectoryState truthLast = motion.at(last.time);
    const double error = (yaw * last.position + offset - truthLast.position).norm();
    double distance = 0.0;
    for (std::size_t k = 1; k < imu.size() && imu[k].time <= last.time; ++k) {
        if (imu[k].time <= first.time) continue;
        distance += (motion.at(imu[k].time).position - motion.at(imu[k - 1].time).position).norm();
    }
    const double relative = error / distance;
    RecordProperty("final_position_error_m", std::to_string(error));
    RecordProperty("distance_m", std::to_string(distance));
    std::printf("end to end: %d frames, first output %d, final error %.4f m over %.2f m (%.3f %%), "
                "%d triggers (%d interpolated)\n%s\n",
                int(frameTimes.size()), firstTag, error, distance, 100.0 * relative, stats.answered,
                stats.interpolated, status.c_str());
    EXPECT_LT(relative, kMaxRelativeError);
}

// The low-latency front end in the same run: triggers are answered by IMU
// dead reckoning from the newest back-end output. A shorter cut than above
// (20 s; 8 s under the sanitizers); LUMORIX_LOW_LATENCY_SECONDS asks for
// another length (60 s: the full run).
#if LUMORIX_SANITIZED
constexpr double kLowLatencyDuration = 8.0;
#else
constexpr double kLowLatencyDuration = 20.0;
#endif

/// Forwards to the real front end; notes the first deliverable back-end output.
class SpyFrontEnd : public odometry::FrontEnd {
public:
    explicit SpyFrontEnd(std::unique_ptr<odometry::FrontEnd> inner) : inner_(std::move(inner)) {}
    void addImu(const odometry::ImuSample &s) override {
        inner_->addImu(s);
        latestImu.store(s.gyroscopeTime);
    }
    void addBackEndOutput(const Output &o, bool deliverable) override {
        if (deliverable && firstDeliverable.load() < 0.0) {
            imuAtFirstDeliverable.store(latestImu.load());
            firstDeliverable.store(o.time);
        }
        latestBackEnd.store(o.time);
        inner_->addBackEndOutput(o, deliverable);
    }
    void setTimeShift(double seconds) override { inner_->setTimeShift(seconds); }
    void addFrameVisualization(double t, int tag, std::unique_ptr<odometry::FrameVisualization> v) override {
        inner_->addFrameVisualization(t, tag, std::move(v));
    }
    void addTrigger(double t, int tag) override { inner_->addTrigger(t, tag); }
    bool popOutput(Output &out) override { return inner_->popOutput(out); }

    std::atomic<double> firstDeliverable{-1.0};
    std::atomic<double> latestBackEnd{-1.0};
    std::atomic<double> latestImu{-1.0};
    std::atomic<double> imuAtFirstDeliverable{-1.0};

private:
    std::unique_ptr<odometry::FrontEnd> inner_;
};

TEST(VioEndToEndTest, LowLatencyTriggerAnswers) {
    double duration = kLowLatencyDuration;
    if (const char *seconds = std::getenv("LUMORIX_LOW_LATENCY_SECONDS")) duration = std::atof(seconds);
    Parameters parameters;
    parameters.odometry.vioThread = true;
    parameters.odometry.frameQueueSize = 0;
    parameters.odometry.lowLatencyFrontEnd = true;

    odometry_test::SequenceOptions options;
    options.duration = duration;
    options.restDuration = 2.0;
    const synthetic::Trajectory motion = odometry_test::SyntheticSequence::motion(options);
    const synthetic::Rig rig = odometry_test::stereoRig();
    const std::vector<synthetic::ImuSample> imu = synthetic::simulateImu(motion, 0.0, duration + 0.25, kImuRate);
    const std::vector<double> frameTimes = synthetic::sampleTimes(0.0, duration, kFrameRate);

    SpyFrontEnd *spy = nullptr;
    Control::FrontEndFactory frontEnd = [&spy](const Parameters &p) {
        auto made = std::make_unique<SpyFrontEnd>(odometry::FrontEnd::build(p));
        spy = made.get();
        return std::unique_ptr<odometry::FrontEnd>(std::move(made));
    };
    EndToEndSink sink;
    auto control = Control::build(parameters, [&sink](const Output &o) { sink.add(o); }, nullptr, {{}, frontEnd});
    ASSERT_NE(spy, nullptr);

    RenderPipeline rendered(motion, rig, frameTimes);
    std::size_t nextFrame = 0;
    int nextTrigger = 0;
    for (const synthetic::ImuSample &sample : imu) {
        while (triggerTime(nextTrigger) <= sample.time && triggerTime(nextTrigger) <= duration) {
            control->addTrigger(triggerTime(nextTrigger), kTriggerTagBase + nextTrigger);
            control->flushOutputs();
            ++nextTrigger;
        }
        if (nextFrame < frameTimes.size() && frameTimes[nextFrame] <= sample.time) {
            auto set = std::make_shared<tracker::FrameSet>();
            tracker::test::prepareRigFrames(*set, rig);
            RenderPipeline::Images images = rendered.take(int(nextFrame));
            for (std::size_t c = 0; c < 2; ++c) set->frames[c]->bitmap = std::move(images[c]);
            tracker::test::configureRigSet(*set, rig, parameters);
            set->time = frameTimes[nextFrame];
            set->tag = int(nextFrame);
            control->addFrames(set);
            ++nextFrame;
            // Pace the feeding by the back end, as a live camera would: at
            // most half a second ahead of its outputs.
            while (nextFrame > 10 && spy->latestBackEnd.load() < frameTimes[nextFrame - 1] - 0.5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        control->addGyro(sample.time, sample.gyroscope);
        control->addAcc(sample.time, sample.accelerometer);
        control->flushOutputs();
    }
    // The spy goes with the control.
    const double first = spy->firstDeliverable.load();
    const double imuAtFirst = spy->imuAtFirstDeliverable.load();
    spy = nullptr;
    control.reset();

    // The triggers answered after the first deliverable back-end output
    // merged (those IMU data had not covered yet when it came) are each
    // delivered once, in order, at their time; none before.
    ASSERT_GE(first, 0.0);
    EXPECT_LT(first, 2.0) << "tracking starts within the standstill";
    const std::vector<EndToEndDelivered> &answers = sink.outputs;
    ASSERT_FALSE(answers.empty());
    EXPECT_GE(answers.front().time, first);
    EXPECT_LE(answers.front().time, imuAtFirst + 1.0 / kTriggerRate + 1.0 / kImuRate);
    const int expectedFirst = answers.front().tag - kTriggerTagBase;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].tag, kTriggerTagBase + expectedFirst + int(i));
        EXPECT_EQ(answers[i].time, triggerTime(expectedFirst + int(i)));
        EXPECT_EQ(answers[i].status, 2);
    }
    // The last triggers wait for IMU data beyond the end of the feed.
    EXPECT_GE(answers.back().time, duration - 0.3);

    // Accuracy as above, on the answers.
    const EndToEndDelivered &a = answers.front();
    const synthetic::TrajectoryState truthFirst = motion.at(a.time);
    const Eigen::Matrix3d yaw = util::yawRotation(truthFirst.imuToWorld * imuToWorld(a.orientation).transpose());
    const Eigen::Vector3d offset = truthFirst.position - yaw * a.position;
    const EndToEndDelivered &z = answers.back();
    const double error = (yaw * z.position + offset - motion.at(z.time).position).norm();
    double distance = 0.0;
    for (std::size_t k = 1; k < imu.size() && imu[k].time <= z.time; ++k) {
        if (imu[k].time <= a.time) continue;
        distance += (motion.at(imu[k].time).position - motion.at(imu[k - 1].time).position).norm();
    }
    std::printf("low latency: %zu answers, the first back-end output delivered at %.3f s, final error %.4f m over %.2f m (%.3f %%)\n", answers.size(),
                first, error, distance, 100.0 * error / distance);
    EXPECT_LT(error / distance, kMaxRelativeError);
}


}  // namespace
