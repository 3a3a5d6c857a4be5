// VIO end to end on a vibrating mount: real-sized biases and vibration at
// rest and moving through the rendered room, and the end of tracking.

#include "odometry/session/vio_end_to_end_test_support.hpp"

namespace {

// ---- a vibrating mount -------------------------------------------------------

/// The realistic IMU (EuRoC's noise, readings averaged over the sample
/// interval) with real-sized biases: gyroscope about 0.065 rad/s, accelerometer
/// 0.1-0.4 m/s²; the measured gravity is the configured one.
synthetic::ImuNoise realSizedBiases(std::uint64_t seed) {
    synthetic::ImuNoise noise = synthetic::realisticImu(seed, kImuRate).noise;
    noise.gyroscopeBias = Eigen::Vector3d(0.065, -0.06, 0.07);
    noise.accelerometerBias = Eigen::Vector3d(0.1, -0.25, 0.4);
    return noise;
}

/// How the mount shakes the IMU.
struct Vibration {
    const char *name;
    double gyroscopeWhite;      ///< rad/s per sample
    double accelerometerWhite;  ///< m/s² per sample
    double traceScale;          ///< of the real trace; 0: none
};

void addVibration(synthetic::ImuNoise &noise, const Vibration &v) {
    noise.gyroscopeWhiteVibration = v.gyroscopeWhite;
    noise.accelerometerWhiteVibration = v.accelerometerWhite;
    if (v.traceScale > 0.0) {
        noise.vibrationTrace = synthetic::realVibrationTrace();
        noise.vibrationTraceScale = v.traceScale;
    }
}

// A stereo device standing still for 5 s on a vibrating mount, real-sized
// biases, the default configuration: the output holds still, and says
// TRACKING only once the images have corrected the filter. With the same IMU
// and images that show nothing (a covered lens), nothing corrects the pose,
// which then runs on the IMU alone: no output says TRACKING (none is
// delivered). Before the rest was judged by the mean, the vibrating
// opening counted as motion, every rest update was refused and the visual
// update found no track long enough: 27 deg and 10 m over the rest, every
// output TRACKING.
TEST(VioEndToEndTest, VibratingRestWithRealSizedBiases) {
    const double duration = 5.0;
    const Vibration cases[] = {
        {"white 0.03 rad/s, 0.5 m/s^2", 0.03, 0.5, 0.0},
        {"the real trace", 0.0, 0.0, 1.0},
    };
    const synthetic::Trajectory motion = synthetic::Trajectory::standstill(
        Eigen::Vector3d(0.3, -0.2, 1.4), Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix());
    for (const Vibration &v : cases) {
        SCOPED_TRACE(v.name);
        synthetic::ImuNoise noise = realSizedBiases(7);
        addVibration(noise, v);
        const std::vector<synthetic::ImuSample> imu = runImu(motion, duration, noise);
        const std::vector<EndToEndDelivered> outputs = runRendered(motion, imu, duration, Parameters());
        ASSERT_GT(outputs.size(), std::size_t(kFrameRate * (duration - 1.5)));
        const EndToEndDelivered &first = outputs.front();
        double rotation = 0.0, position = 0.0;
        for (const EndToEndDelivered &d : outputs) {
            EXPECT_EQ(d.status, 2);
            rotation = std::max(rotation, angleDegrees(imuToWorld(d.orientation) * imuToWorld(first.orientation).transpose()));
            position = std::max(position, (d.position - first.position).norm());
        }
        std::printf("vibrating rest, %s: first output %.2f s, %zu outputs, rotation %.3f deg, position %.4f m\n", v.name,
                    first.time, outputs.size(), rotation, position);
        EXPECT_LT(first.time, 1.5) << "tracking starts within the standstill";
        EXPECT_LE(rotation, 0.3);
        EXPECT_LE(position, 0.01);

        // Without the vio thread: a run that delivers nothing has no last output to wait for.
        double cpu = 0.0;
        const std::vector<EndToEndDelivered> blind =
            runRendered(motion, imu, 2.0, Parameters(), true, &cpu, nullptr, {0, int(kFrameRate * duration) + 1});
        EXPECT_TRUE(blind.empty()) << blind.size() << " outputs, the first at " << blind.front().time << " s";
    }
}

/// Counts the visual update's applied tracks per frame.
struct AppliedUpdates : odometry::DebugHooks {
    std::vector<int> perFrame;
    int current = 0;
    void frame(double, const odometry::VioAdapter &, const tracker::FrameSet &) override { current = 0; }
    void visualUpdateApplied(const odometry::VioAdapter &, const std::vector<odometry::FrameCameraPair> &,
                             const std::vector<Eigen::Vector3d> &) override {
        ++current;
    }
    void sampleDone() override { perFrame.push_back(current); }
};

// A device at rest from the first frame, whose first frames show nothing to
// track: every still frame after the first visual correction applies visual
// updates. The store's first entries then hold no observations; when the
// number of entries decided whether still frames were kept, every track stayed
// shorter than the visual update needs and no still frame was updated.
TEST(VioEndToEndTest, AtRestEveryStillFrameIsVisuallyUpdated) {
    const double duration = 4.0;
    const synthetic::Trajectory motion = synthetic::Trajectory::standstill(
        Eigen::Vector3d(0.3, -0.2, 1.4), Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix());
    for (const int blank : {0, 5}) {
        SCOPED_TRACE(blank);
        synthetic::ImuNoise noise = realSizedBiases(3);
        const std::vector<synthetic::ImuSample> imu = runImu(motion, duration, noise);
        AppliedUpdates hooks;
        runRendered(motion, imu, duration, Parameters(), true, nullptr, &hooks, {0, blank});
        const auto firstUpdated = std::find_if(hooks.perFrame.begin(), hooks.perFrame.end(), [](int n) { return n > 0; });
        ASSERT_NE(firstUpdated, hooks.perFrame.end());
        const int first = int(firstUpdated - hooks.perFrame.begin());
        EXPECT_LT(first, blank + 20);
        int starved = 0;
        for (auto it = firstUpdated; it != hooks.perFrame.end(); ++it) starved += *it == 0 ? 1 : 0;
        EXPECT_EQ(starved, 0) << "of " << hooks.perFrame.size() - std::size_t(first) << " frames from frame " << first;
    }
}

/// ATEs (m) of handheld motion after 1.5 s at rest, the default configuration:
/// with the test world's small biases (an eighth of the real-sized ones),
/// with real-sized biases, and with those and the real vibration trace.
struct BiasAndVibrationAtes {
    double small = 0.0, real = 0.0, shaking = 0.0;
};

BiasAndVibrationAtes movingWithRealSizedBiasesAndVibration() {
    double duration = 12.0;
    if (const char *seconds = std::getenv("LUMORIX_VIBRATION_SECONDS")) duration = std::atof(seconds);
    const double rest = 1.5;
    const synthetic::Trajectory motion = handheldAfterRest(duration, rest);
    auto run = [&](const synthetic::ImuNoise &noise, const char *name) {
        const std::vector<synthetic::ImuSample> imu = runImu(motion, duration, noise);
        const std::vector<EndToEndDelivered> outputs = runRendered(motion, imu, duration, Parameters());
        EXPECT_GT(outputs.size(), std::size_t(kFrameRate * (duration - 2.0))) << name;
        if (outputs.empty()) return 1e9;
        const RealisticFigures f = measureRealistic(outputs, motion, imu, rest, rest + 3.0, 0.0);
        const double ate = absoluteTrajectoryError(outputs, motion);
        std::printf("moving, %s, %.0f s: first output %.2f s, %zu outputs, ATE %.4f m, rotation RMSE %.3f deg (from "
                    "%.1f s on %.3f), final error %.3f %%\n",
                    name, duration, outputs.front().time, outputs.size(), ate, f.rotationRmse, rest + 3.0,
                    f.rotationRmseMoving, 100.0 * f.finalError / f.distance);
        return ate;
    };
    BiasAndVibrationAtes ates;
    synthetic::ImuNoise small = realSizedBiases(5);
    small.gyroscopeBias /= 8.0;
    small.accelerometerBias /= 8.0;
    ates.small = run(small, "small biases");
    const synthetic::ImuNoise real = realSizedBiases(5);
    ates.real = run(real, "real-sized biases");
    synthetic::ImuNoise shaking = real;
    addVibration(shaking, {"trace", 0.0, 0.0, 1.0});
    ates.shaking = run(shaking, "real-sized biases, the real trace");
    return ates;
}

// Real-sized biases cost little over the test world's small ones, and the
// real vibration trace on top little over the quiet run. Measured over 12 s:
// ATE 2.9 mm with small biases, 3.1 mm with real-sized ones (1.07 times),
// 4.3 mm with the trace on top (1.39 times the quiet run); before the rest
// was judged by the mean and the defaults admitted real biases: 4.6, 25.8
// and 788 mm. What real biases still cost is the start's tilt: at rest a
// horizontal accelerometer bias reads exactly as a tilt, which only the turns
// of the motion separate (rotation RMSE 0.77 deg against 0.15, from 3 s into
// the motion 0.05 deg against 0.06).
TEST(VioEndToEndTest, MovingWithRealSizedBiasesAndVibration) {
    const BiasAndVibrationAtes ates = movingWithRealSizedBiasesAndVibration();
    EXPECT_LE(ates.real, 1.3 * ates.small);
    EXPECT_LE(ates.shaking, 2.0 * ates.real);
}

// TRACKING means corrected: a handheld device whose lens is covered 3.5 s in
// (the images show nothing from then on) gets no correction, and within a
// second no output says TRACKING any more. Before, the tracking quality's
// windows let it say TRACKING for about two seconds of IMU-only motion.
TEST(VioEndToEndTest, NoTrackingOutputASecondAfterTheLastCorrection) {
    const double duration = 6.0, covered = 3.5;
    const synthetic::Trajectory motion = handheldAfterRest(duration, 1.5);
    const synthetic::RealisticImu sensor = synthetic::realisticImu(5, kImuRate);
    const std::vector<synthetic::ImuSample> imu = runImu(motion, duration, sensor.noise);
    double cpu = 0.0;
    const std::vector<EndToEndDelivered> outputs =
        runRendered(motion, imu, duration, Parameters(), true, &cpu, nullptr,
                    {int(covered * kFrameRate), int(duration * kFrameRate) + 1});
    ASSERT_FALSE(outputs.empty());
    double lastTracking = 0.0;
    for (const EndToEndDelivered &d : outputs)
        if (d.status == 2) lastTracking = std::max(lastTracking, d.time);
    std::printf("covered lens at %.2f s: last TRACKING output at %.2f s\n", covered, lastTracking);
    EXPECT_GT(lastTracking, covered - 0.1);
    EXPECT_LE(lastTracking, covered + 1.0);
}


}  // namespace
