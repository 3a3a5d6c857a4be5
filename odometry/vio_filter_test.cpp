// Visual-inertial odometry end to end at filter level: the real filter, track
// store, stereo initialisation and visual update on a synthetic handheld
// stereo-inertial sequence in a room, measured against the truth expressed in
// the filter's initial frame (no fitting).

#include <cstdio>

#include <gtest/gtest.h>

#include "odometry/vio_test_support.hpp"

namespace {

using odometry_test::FilterSession;
using odometry_test::RunSummary;
using odometry_test::SequenceOptions;
using odometry_test::SyntheticSequence;

RunSummary run(const SequenceOptions &options, const odometry::Parameters &parameters, bool visualUpdates = true) {
    SyntheticSequence sequence(options);
    FilterSession session(parameters, sequence.rig());
    session.visualUpdates = visualUpdates;
    return odometry_test::runSequence(sequence, session, options.restDuration);
}

void print(const char *name, const RunSummary &s) {
    std::printf("%s: %d frames, path %.2f m, final position error %.4f m (%.3f %%), max yaw error %.3f deg, "
                "mean position NEES %.2f\n",
                name, s.frames, s.pathLength, s.finalPositionError, 100.0 * s.finalPositionError / s.pathLength,
                s.maxYawErrorDegrees, s.meanPositionNees);
}

odometry::Parameters monoParameters() {
    odometry::Parameters p;
    p.tracker.useStereo = false;
    // No stereo points, so no stereo initialisation either.
    p.odometry.stereoInitialization = false;
    return p;
}

/// The defaults' own noise: IMU noise per sample and pixel noise as the
/// filter models them.
SequenceOptions defaultNoiseOptions(std::uint64_t seed, double duration) {
    const odometry::Parameters p;
    SequenceOptions options;
    options.seed = seed;
    options.duration = duration;
    options.pixelNoise = p.odometry.visualUpdateSigma;
    options.imuNoise.accelerometerNoise = p.odometry.accelerometerNoise;
    options.imuNoise.gyroscopeNoise = p.odometry.gyroscopeNoise;
    options.imuNoise.seed = seed + 1000;
    return options;
}

// 60 s of handheld motion after 2 s at rest, 200 Hz exact IMU, 30 Hz stereo
// with 0.5 px pixel noise, default parameters. The filter models a pixel noise
// of 0.05 px, so it trusts each track a hundred times too much: the heading
// error peaks at 0.70 deg, of which 0.23 deg come from the stereo
// initialisation anchoring 3-4 m distant stereo points of a 10 cm baseline
// while the device rests. With the modelled 0.05 px it stays below 0.25 deg.
TEST(VioFilter, StereoInertialDriftsLessThanHalfAPercentOfThePath) {
    const SequenceOptions options;
    const odometry::Parameters parameters;
    const RunSummary withUpdates = run(options, parameters);
    print("stereo-inertial", withUpdates);
    EXPECT_LT(withUpdates.finalPositionError, 0.005 * withUpdates.pathLength);
    EXPECT_LT(withUpdates.maxYawErrorDegrees, 0.75);

    const RunSummary inertialOnly = run(options, parameters, false);
    print("inertial only", inertialOnly);
    EXPECT_GT(inertialOnly.finalPositionError, 2.0);
}

TEST(VioFilter, StereoInertialAtTheModelledPixelNoiseHoldsHeadingWithinHalfADegree) {
    SequenceOptions options;
    options.pixelNoise = odometry::Parameters().odometry.visualUpdateSigma;
    const RunSummary s = run(options, odometry::Parameters());
    print("stereo-inertial, 0.05 px", s);
    EXPECT_LT(s.finalPositionError, 0.005 * s.pathLength);
    EXPECT_LT(s.maxYawErrorDegrees, 0.5);
}

TEST(VioFilter, TwoRunsAreBitIdentical) {
    SequenceOptions options;
    options.duration = 8.0;
    const odometry::Parameters parameters;
    const RunSummary a = run(options, parameters);
    const RunSummary b = run(options, parameters);
    ASSERT_EQ(a.finalState.size(), b.finalState.size());
    EXPECT_TRUE((a.finalState.array() == b.finalState.array()).all());
    EXPECT_TRUE((a.finalCovariance.array() == b.finalCovariance.array()).all());
}

TEST(VioFilter, MonocularInertialDriftsLessThanTwoPercentOfThePath) {
    SequenceOptions options;
    options.stereo = false;
    const RunSummary s = run(options, monoParameters());
    print("mono-inertial", s);
    EXPECT_LT(s.finalPositionError, 0.02 * s.pathLength);
}

// Ten seeds of 30 s with every noise at the value the filter models; the
// position NEES uses P / noiseScale². Run by hand (about a minute):
//   odometry_tests --gtest_also_run_disabled_tests --gtest_filter='*Consistency*'
TEST(VioFilter, DISABLED_ConsistencyOverTenSeeds) {
    double sum = 0.0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        const RunSummary s = run(defaultNoiseOptions(seed, 30.0), odometry::Parameters());
        char name[32];
        std::snprintf(name, sizeof(name), "seed %d", int(seed));
        print(name, s);
        sum += s.meanPositionNees;
    }
    const double mean = sum / 10.0;
    std::printf("mean position NEES over ten seeds: %.2f\n", mean);
    EXPECT_GE(mean, 1.0);
    EXPECT_LE(mean, 15.0);
}

// The stereo and mono figures over ten seeds. Run by hand (a few minutes).
TEST(VioFilter, DISABLED_DriftOverTenSeeds) {
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        SequenceOptions options;
        options.seed = seed;
        char name[48];
        std::snprintf(name, sizeof(name), "seed %d stereo", int(seed));
        print(name, run(options, odometry::Parameters()));
        options.stereo = false;
        std::snprintf(name, sizeof(name), "seed %d mono", int(seed));
        print(name, run(options, monoParameters()));
    }
}

}  // namespace
