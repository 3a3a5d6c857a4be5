#include "odometry/session/front_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/session/imu_sample_sync.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "testing/imu.hpp"
#include "testing/trajectory.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/counting_new.hpp"
#include "util/transform.hpp"

namespace {

using odometry::FrontEnd;
using odometry::ImuSample;
using odometry::Output;
using odometry::Parameters;

constexpr double kG = 9.819;

ImuSample pair(const synthetic::ImuSample &s) {
    ImuSample out;
    out.gyroscopeTime = out.accelerometerTime = s.time;
    out.gyroscope = s.gyroscope;
    out.accelerometer = s.accelerometer;
    return out;
}

ImuSample still(double t) {
    ImuSample s;
    s.gyroscopeTime = s.accelerometerTime = t;
    s.accelerometer = Eigen::Vector3d(0.0, 0.0, kG);
    return s;
}

Output fromTruth(const synthetic::TrajectoryState &s) {
    Output o;
    o.time = s.time;
    o.setPosition(s.position);
    o.setOrientation(s.orientation());
    o.setVelocity(s.velocity);
    o.angularVelocity = (s.imuToWorld * s.angularVelocity).cast<float>();
    o.acceleration = s.acceleration.cast<float>();
    return o;
}

Output atRest(double t, const Eigen::Vector3d &position, double yaw = 0.0) {
    Output o;
    o.time = t;
    o.setPosition(position);
    // R(q) maps world to IMU: the conjugate of the IMU-to-world yaw.
    o.setOrientation(Eigen::Vector4d(std::cos(0.5 * yaw), 0.0, 0.0, -std::sin(0.5 * yaw)));
    return o;
}

double quaternionDistance(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return std::min((a - b).norm(), (a + b).norm());
}

/// Drives a front end and records every answer with the number of the input
/// call after which it was ready.
struct Harness {
    explicit Harness(const Parameters &p) : frontEnd(FrontEnd::build(p)) {}

    struct Answer {
        int call;
        Output output;
    };

    void imu(const ImuSample &s) {
        frontEnd->addImu(s);
        latestImu = std::max(latestImu, s.gyroscopeTime);
        collect();
    }
    void backEnd(const Output &o, bool deliverable = true) {
        frontEnd->addBackEndOutput(o, deliverable);
        collect();
    }
    void trigger(double t, int tag) {
        frontEnd->addTrigger(t, tag);
        collect();
    }
    void collect() {
        ++calls;
        Output o;
        while (frontEnd->popOutput(o)) answers.push_back({calls, o});
    }

    std::unique_ptr<FrontEnd> frontEnd;
    std::vector<Answer> answers;
    int calls = 0;
    double latestImu = -1e100;
};

// Constant world velocity and constant body rate: yaw grows linearly, pitch
// and roll stay put, so the body rate is constant in IMU axes and the
// integration rule is exact.
synthetic::Trajectory constantMotion() {
    using synthetic::Curve;
    return synthetic::Trajectory(
        {Curve::sinusoids(0.3, 0.8, {}), Curve::sinusoids(-0.2, -0.35, {}), Curve::sinusoids(1.5, 0.1, {})},
        {Curve::sinusoids(0.2, 0.6, {}), Curve::constant(0.15), Curve::constant(-0.1)});
}

TEST(FrontEndTest, ConstantMotionAnswersEqualTheTruthAtTheLastSample) {
    const synthetic::Trajectory motion = constantMotion();
    const std::vector<synthetic::ImuSample> imu = synthetic::simulateImu(motion, 0.0, 3.0, 1000.0);
    Parameters p;
    Harness h(p);

    // Back-end outputs every 33 ms (off the IMU grid), each handed over 50 ms
    // after its time; triggers at 100 Hz and frame times (the outputs' own
    // times) as visualization triggers.
    std::vector<double> outputTimes, triggerTimes;
    for (double t = 0.0004; t < 2.9; t += 0.033) outputTimes.push_back(t);
    for (int k = 0; 0.0107 + 0.01 * k < 2.9; ++k) triggerTimes.push_back(0.0107 + 0.01 * k);
    struct Asked {
        double time;
        int tag;
    };
    std::vector<Asked> asked;
    std::size_t nextOutput = 0, nextTrigger = 0, nextFrame = 0;
    std::vector<int> coveringCall;  // by tag
    for (const synthetic::ImuSample &s : imu) {
        while (nextOutput < outputTimes.size() && outputTimes[nextOutput] + 0.05 <= h.latestImu) {
            h.backEnd(fromTruth(motion.at(outputTimes[nextOutput])));
            ++nextOutput;
        }
        // Frames arrive at their time, triggers too; both before the sample that covers them.
        while (nextFrame < outputTimes.size() && outputTimes[nextFrame] <= s.time) {
            auto visualization = std::make_unique<odometry::FrameVisualization>();
            h.frontEnd->addFrameVisualization(outputTimes[nextFrame], int(asked.size()), std::move(visualization));
            h.collect();
            asked.push_back({outputTimes[nextFrame++], int(asked.size())});
        }
        while (nextTrigger < triggerTimes.size() && triggerTimes[nextTrigger] <= s.time) {
            h.trigger(triggerTimes[nextTrigger], int(asked.size()));
            asked.push_back({triggerTimes[nextTrigger++], int(asked.size())});
        }
        for (const Asked &a : asked) {
            if (int(coveringCall.size()) <= a.tag) coveringCall.resize(std::size_t(a.tag) + 1, -1);
        }
        h.imu(pair(s));
        for (const Asked &a : asked) {
            if (coveringCall[std::size_t(a.tag)] < 0 && a.time <= s.time) coveringCall[std::size_t(a.tag)] = h.calls;
        }
    }

    // Every time from the first output's on is answered once, in time order.
    std::vector<Asked> expected;
    for (const Asked &a : asked) {
        if (a.time >= outputTimes.front()) expected.push_back(a);
    }
    std::sort(expected.begin(), expected.end(), [](const Asked &a, const Asked &b) { return a.time < b.time; });
    ASSERT_EQ(h.answers.size(), expected.size());
    int previousCall = 0;
    double worstPosition = 0.0, worstOrientation = 0.0, worstVelocity = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Output &o = h.answers[i].output;
        ASSERT_EQ(o.tag, expected[i].tag);
        EXPECT_EQ(o.time, expected[i].time);
        // Frame times bring their visualization along; triggers none.
        const bool isFrame = std::find(outputTimes.begin(), outputTimes.end(), o.time) != outputTimes.end();
        EXPECT_EQ(o.frameVisualization != nullptr, isFrame) << o.time;
        // The first frame is answered after its own output merged: from that
        // anchor itself, which is newer than the sample before it.
        const double sampleTime = std::ceil(o.time * 1000.0 - 1.0) / 1000.0;
        const synthetic::TrajectoryState truth = motion.at(i == 0 ? o.time : sampleTime);
        worstPosition = std::max(worstPosition, (o.position() - truth.position).norm());
        worstVelocity = std::max(worstVelocity, (o.velocity() - truth.velocity).norm());
        worstOrientation = std::max(worstOrientation, quaternionDistance(o.orientation(), truth.orientation()));
        EXPECT_LT((o.angularVelocity.cast<double>() - truth.imuToWorld * truth.angularVelocity).norm(), 1e-6);
        // Once the start-up backlog is answered (0.1 s after the first merge),
        // each answer is ready after the call of the sample that covers it,
        // or one call later when that sample covered an earlier one too.
        if (o.time > outputTimes.front() + 0.15) {
            const int cover = coveringCall[std::size_t(o.tag)];
            EXPECT_TRUE(h.answers[i].call == cover || h.answers[i].call == previousCall + 1)
                << o.time << ": call " << h.answers[i].call << ", covering call " << cover;
            EXPECT_LE(h.answers[i].call, cover + 1) << o.time;
        }
        previousCall = h.answers[i].call;
    }
    EXPECT_LT(worstPosition, 1e-9);
    EXPECT_LT(worstVelocity, 1e-9);
    EXPECT_LT(worstOrientation, 1e-9);
}

// The rule written out step by step, independently of the implementation:
// start from the anchor output, integrate every sample in [anchor, t).
struct Reference {
    Eigen::Vector3d p, v;
    Eigen::Quaterniond q;  // R(q) maps world to IMU
    double time;
};

Reference integrateReference(const Output &anchor, const std::vector<ImuSample> &samples, double t) {
    Reference r{anchor.position(), anchor.velocity(),
                Eigen::Quaterniond(anchor.orientation()(0), anchor.orientation()(1), anchor.orientation()(2),
                                   anchor.orientation()(3)),
                anchor.time};
    for (const ImuSample &s : samples) {
        if (s.gyroscopeTime < anchor.time || s.gyroscopeTime >= t) continue;
        const double dt = s.gyroscopeTime - r.time;
        r.time = s.gyroscopeTime;
        if (dt <= 0.0) continue;
        const Eigen::Vector3d w = s.gyroscope - anchor.gyroscopeBiasMean();
        Eigen::Quaterniond step = Eigen::Quaterniond::Identity();
        if (w.norm() > 0.0) step = Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * dt, -w.normalized()));
        r.q = step * r.q;
        const Eigen::Vector3d a = r.q.toRotationMatrix().transpose() * (s.accelerometer - anchor.accelerometerBiasMean()) +
                                  Eigen::Vector3d(0.0, 0.0, -kG);
        r.p += dt * r.v;
        r.v += dt * a;
    }
    return r;
}

TEST(FrontEndTest, HandheldAnswersFollowTheRuleStepByStep) {
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(11);
    synthetic::ImuNoise noise;
    noise.gyroscopeNoise = 0.002;
    noise.accelerometerNoise = 0.02;
    noise.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.005);
    noise.accelerometerBias = Eigen::Vector3d(0.05, 0.02, -0.03);
    noise.seed = 5;
    std::vector<ImuSample> imu;
    for (const synthetic::ImuSample &s : synthetic::simulateImu(motion, 0.0, 4.0, 400.0, noise)) imu.push_back(pair(s));
    Parameters p;
    Harness h(p);

    // Outputs carry estimates: truth with an offset and bias means of their own.
    std::vector<Output> outputs;
    for (double t = 0.0101; t < 3.9; t += 0.05) {
        Output o = fromTruth(motion.at(t));
        o.setPosition(o.position() + Eigen::Vector3d(0.01, -0.02, 0.003) * std::sin(7.0 * t));
        o.gyroscopeBiasMean_ = noise.gyroscopeBias * 0.9;
        o.accelerometerBiasMean_ = noise.accelerometerBias * 1.1;
        outputs.push_back(o);
    }
    // Which outputs were handed over by each call, to find the anchor of an answer.
    std::vector<int> outputsAfterCall(1, 0);
    std::vector<double> imuAfterCall(1, -1e100);
    auto noteCall = [&](int handed) {
        outputsAfterCall.resize(std::size_t(h.calls) + 1, handed);
        imuAfterCall.resize(std::size_t(h.calls) + 1, h.latestImu);
    };
    std::size_t nextOutput = 0;
    int tag = 0;
    double nextTrigger = 0.0203;
    for (const ImuSample &s : imu) {
        if (nextOutput < outputs.size() && outputs[nextOutput].time + 0.08 <= h.latestImu) {
            h.backEnd(outputs[nextOutput++]);
            noteCall(int(nextOutput));
        }
        while (nextTrigger <= s.gyroscopeTime) {
            h.trigger(nextTrigger, tag++);
            noteCall(int(nextOutput));
            nextTrigger += 0.0077;
        }
        h.imu(s);
        noteCall(int(nextOutput));
    }
    ASSERT_GT(h.answers.size(), 300u);
    double worst = 0.0;
    for (const Harness::Answer &a : h.answers) {
        const double t = a.output.time;
        // The anchor: the newest output handed over by then that is older
        // than the newest sample and not after t.
        const Output *anchor = nullptr;
        for (int i = 0; i < outputsAfterCall[std::size_t(a.call)]; ++i) {
            if (outputs[std::size_t(i)].time < imuAfterCall[std::size_t(a.call)] && outputs[std::size_t(i)].time <= t) {
                anchor = &outputs[std::size_t(i)];
            }
        }
        ASSERT_NE(anchor, nullptr) << t;
        const Reference r = integrateReference(*anchor, imu, t);
        const Eigen::Vector4d q(r.q.w(), r.q.x(), r.q.y(), r.q.z());
        worst = std::max({worst, (a.output.position() - r.p).norm(), (a.output.velocity() - r.v).norm(),
                          quaternionDistance(a.output.orientation(), q)});
    }
    EXPECT_LT(worst, 1e-9);
}

TEST(FrontEndTest, AnswersWaitForCoveringSamples) {
    Parameters p;
    Harness h(p);
    h.backEnd(atRest(0.0, Eigen::Vector3d::Zero()));
    h.imu(still(0.0));
    h.imu(still(0.005));
    // Anchored at a moving output, so that the state tells samples apart.
    h.frontEnd->addBackEndOutput([] {
        Output o = atRest(0.0025, Eigen::Vector3d::Zero());
        o.setVelocity(Eigen::Vector3d(1.0, 0.0, 0.0));
        return o;
    }(), true);
    h.imu(still(0.010 - 0.0025));  // merges the moving output
    h.trigger(0.011, 1);
    h.trigger(0.012, 2);
    h.trigger(0.030, 3);
    EXPECT_TRUE(h.answers.empty()) << "no sample at or after the triggers yet";
    h.imu(still(0.015));
    // The sample answers the first trigger with the state after 0.0075 ...
    ASSERT_EQ(h.answers.size(), 1u);
    EXPECT_EQ(h.answers[0].output.time, 0.011);
    EXPECT_EQ(h.answers[0].output.tag, 1);
    EXPECT_NEAR(h.answers[0].output.position().x(), 0.0075 - 0.0025, 1e-15);
    // ... the next call the second, and the third waits for IMU data.
    h.frontEnd->setTimeShift(0.0);
    h.imu(still(0.020));
    ASSERT_EQ(h.answers.size(), 2u);
    EXPECT_EQ(h.answers[1].output.tag, 2);
    EXPECT_NEAR(h.answers[1].output.position().x(), 0.0075 - 0.0025, 1e-15);
    h.imu(still(0.025));
    EXPECT_EQ(h.answers.size(), 2u);
    h.imu(still(0.030));
    ASSERT_EQ(h.answers.size(), 3u);
    EXPECT_NEAR(h.answers[2].output.position().x(), 0.025 - 0.0025, 1e-15);
}

TEST(FrontEndTest, DelayedMergeAndDeliverableFlagCarriedOneAnswerLate) {
    Parameters p;
    p.odometry.frontEndDelay = 0.05;
    Harness h(p);
    double t = 0.0;
    auto feedTo = [&](double end) {
        for (; t <= end + 1e-9; t += 0.005) h.imu(still(t));
    };
    h.backEnd(atRest(0.5, Eigen::Vector3d::Zero()), true);
    feedTo(0.98);
    h.backEnd(atRest(1.0, Eigen::Vector3d(1.0, 0.0, 0.0)), false);
    h.trigger(1.046, 1);
    feedTo(1.05);  // 1.05 - 0.05 is not later than 1.00: not merged
    ASSERT_EQ(h.answers.size(), 1u);
    EXPECT_EQ(h.answers[0].output.position().x(), 0.0);
    h.trigger(1.052, 2);
    h.trigger(1.053, 3);
    h.trigger(1.054, 4);
    feedTo(1.065);
    // Merged on the first sample after 1.05; the answer after the first
    // non-deliverable merge still goes out, the next ones do not.
    ASSERT_EQ(h.answers.size(), 2u);
    EXPECT_EQ(h.answers[1].output.tag, 2);
    EXPECT_EQ(h.answers[1].output.position().x(), 1.0);
}

TEST(FrontEndTest, VisualizationsRideOnlyOnExactTimesAndPointPixelsAreBlankedOnACopy) {
    Parameters p;
    Harness h(p);
    Output anchor = atRest(0.0, Eigen::Vector3d::Zero());
    auto points = std::make_shared<std::vector<odometry::PointFeature>>(2);
    (*points)[0].x = 5.0f;
    (*points)[0].y = 6.0f;
    (*points)[1].position = Eigen::Vector3d(1, 2, 3);
    anchor.pointFeatures = points;
    h.imu(still(0.0));
    h.backEnd(anchor);
    h.frontEnd->setTimeShift(0.001);
    auto a = std::make_unique<odometry::FrameVisualization>();
    auto b = std::make_unique<odometry::FrameVisualization>();
    const odometry::FrameVisualization *bPointer = b.get();
    h.frontEnd->addFrameVisualization(0.0111, 7, std::move(a));   // shifted 0.0101: never asked for exactly
    h.frontEnd->addFrameVisualization(0.0211, 8, std::move(b));   // shifted 0.0201
    h.trigger(0.0151, 9);
    for (double t = 0.005; t < 0.03; t += 0.005) h.imu(still(t));
    ASSERT_EQ(h.answers.size(), 3u);
    EXPECT_EQ(h.answers[0].output.tag, 7);
    EXPECT_NEAR(h.answers[0].output.time, 0.0101, 1e-15);
    ASSERT_NE(h.answers[0].output.frameVisualization, nullptr);
    EXPECT_EQ(h.answers[1].output.tag, 9);
    EXPECT_EQ(h.answers[1].output.frameVisualization, nullptr);
    EXPECT_EQ(h.answers[2].output.tag, 8);
    EXPECT_EQ(h.answers[2].output.frameVisualization.get(), bPointer);
    // The answers carry the point list without pixels; the back end's list is untouched.
    for (const Harness::Answer &answer : h.answers) {
        ASSERT_NE(answer.output.pointFeatures, nullptr);
        EXPECT_NE(answer.output.pointFeatures, points);
        ASSERT_EQ(answer.output.pointFeatures->size(), 2u);
        EXPECT_EQ((*answer.output.pointFeatures)[0].x, -1.0f);
        EXPECT_EQ((*answer.output.pointFeatures)[0].y, -1.0f);
        EXPECT_EQ((*answer.output.pointFeatures)[1].position, Eigen::Vector3d(1, 2, 3));
    }
    EXPECT_EQ((*points)[0].x, 5.0f);
    EXPECT_EQ((*points)[0].y, 6.0f);
}

// Back-end outputs 0.1 s apart with ratio 0.1: a jump fades over 1.0 s.
struct SmoothingRun {
    std::vector<Harness::Answer> answers;
    double jumpMergedAfter = 0.0;
};

SmoothingRun runSmoothing(double jump, double yawJump, bool answerBeforeJump) {
    Parameters p;
    p.odometry.frontEndSmoothing = true;
    Harness h(p);
    SmoothingRun run;
    int tag = 0;
    for (int k = 0; k < 3000; ++k) {
        const double t = k * 0.001;
        // Outputs at 0.1 s steps up to 0.5 s (the last one jumps), then silence.
        if (k % 100 == 50 && t < 0.6) {
            const bool jumped = t > 0.5;
            h.backEnd(atRest(t - 0.0505, Eigen::Vector3d(jumped ? jump : 0.0, 0.0, 0.0), jumped ? yawJump : 0.0));
        }
        if ((answerBeforeJump || t > 0.6) && k % 10 == 3) h.trigger(t + 0.0005, tag++);
        h.imu(still(t));
    }
    run.answers = h.answers;
    return run;
}

TEST(FrontEndTest, SmoothingFadesSmallJumpsLinearlyAndAppliesLargeOnesAtOnce) {
    const double jump = 0.1, yawJump = 0.02;
    const SmoothingRun run = runSmoothing(jump, yawJump, true);
    // After the jump's merge (at 0.55 s, output time 0.5495), answers move
    // from the old to the new pose linearly in IMU time over 1.0 s.
    std::vector<const Output *> after;
    for (const Harness::Answer &a : run.answers) {
        if (a.output.time > 0.5505) after.push_back(&a.output);
    }
    ASSERT_GT(after.size(), 100u);
    // The fade lasts (0.1 s) / ratio: 1.0 s but for the ratio's float rounding.
    const double duration = 0.1 / double(0.1f);
    // The fade's start: the first answer's offset gives it.
    const double lastSample = std::ceil(after[0]->time * 1000.0 - 1.0) / 1000.0;
    const double start = lastSample - after[0]->position().x() / jump * duration;
    EXPECT_LT(after[0]->position().x(), 0.02 * jump);
    int quarterPoints = 0;
    for (const Output *o : after) {
        const double s = std::ceil(o->time * 1000.0 - 1.0) / 1000.0;
        const double f = std::min(1.0, std::max(0.0, (s - start) / duration));
        EXPECT_NEAR(o->position().x(), jump * f, 1e-12) << o->time;
        const Eigen::Vector4d q = atRest(0.0, Eigen::Vector3d::Zero(), yawJump * f).orientation();
        EXPECT_LT(quaternionDistance(o->orientation(), q), 1e-12) << o->time;
        // At the quarter points of 1.0 s, near the linear fade: the ratio is a
        // float32 (0.1f = 0.10000000149), which stretches the fade by 1.5e-8
        // of its length, 0.37, 0.75 and 1.12 nm at the three points; bound
        // 1.5e-9 (the exact-length check above holds to 1e-12).
        for (double quarter : {0.25, 0.5, 0.75}) {
            if (std::abs(s - start - quarter) < 1e-6) {
                ++quarterPoints;
                EXPECT_NEAR(o->position().x(), jump * quarter, 1.5e-9) << o->time;
            }
        }
    }
    EXPECT_EQ(quarterPoints, 3);

    // 0.2 m shows at once.
    const SmoothingRun large = runSmoothing(0.2, 0.0, true);
    for (const Harness::Answer &a : large.answers) {
        if (a.output.time > 0.5505) {
            EXPECT_EQ(a.output.position().x(), 0.2) << a.output.time;
        }
    }
    // No smoothing before the first answered trigger.
    const SmoothingRun first = runSmoothing(jump, 0.0, false);
    ASSERT_FALSE(first.answers.empty());
    for (const Harness::Answer &a : first.answers) EXPECT_EQ(a.output.position().x(), jump) << a.output.time;
}

TEST(FrontEndTest, SilentBackEndKeepsMemoryFlat) {
    // 60 s of 1 kHz IMU and 100 Hz triggers: never merged (tracking never
    // starts), then merged once and silent again.
    for (bool mergeOnce : {false, true}) {
        Parameters p;
        Harness h(p);
        testing::internal::CaptureStderr();
        std::size_t before = 0;
        for (int k = 0; k < 60000; ++k) {
            const double t = k * 0.001;
            if (mergeOnce && k == 10) h.backEnd(atRest(0.0, Eigen::Vector3d::Zero()));
            if (k % 10 == 5) h.trigger(t + 0.0003, k);
            h.imu(still(t));
            if (k == 5000) {
                before = util_test::allocationsOnThisThread();
            }
            h.answers.clear();
        }
        const std::size_t allocations = util_test::allocationsOnThisThread() - before;
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(allocations, 0u) << "merge once: " << mergeOnce;
        if (mergeOnce) {
            // Triggers are answered; IMU samples pile up until the bound.
            EXPECT_NE(warnings.find("IMU buffer is full (1000 entries"), std::string::npos) << warnings;
            EXPECT_NE(warnings.find("(58001 dropped so far)"), std::string::npos) << warnings;
            EXPECT_EQ(warnings.find("trigger buffer"), std::string::npos) << warnings;
        } else {
            EXPECT_NE(warnings.find("trigger buffer is full (2000 entries"), std::string::npos) << warnings;
            EXPECT_NE(warnings.find("(1 dropped so far)"), std::string::npos) << warnings;
            EXPECT_NE(warnings.find("(1001 dropped so far)"), std::string::npos) << warnings;
        }
    }
}

// Inputs on one thread, back-end outputs and time shift on another, delivery
// on a third (run under ThreadSanitizer by hand: odometry is not in its CI set).
TEST(FrontEndTest, ThreeThreads) {
    const synthetic::Trajectory motion = constantMotion();
    const std::vector<synthetic::ImuSample> imu = synthetic::simulateImu(motion, 0.0, 2.0, 1000.0);
    Parameters p;
    auto frontEnd = FrontEnd::build(p);
    std::atomic<double> fedUpTo{-1.0};
    std::atomic<bool> inputsDone{false};
    std::thread backEnd([&] {
        for (double t = 0.0004; t < 1.9; t += 0.033) {
            while (fedUpTo.load() < t + 0.05) std::this_thread::yield();
            Output o = fromTruth(motion.at(t));
            o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(50);
            frontEnd->addBackEndOutput(o, true);
            frontEnd->setTimeShift(1e-4);
        }
    });
    std::vector<Output> received;
    std::thread delivery([&] {
        Output o;
        for (;;) {
            const bool done = inputsDone.load();
            while (frontEnd->popOutput(o)) received.push_back(o);
            if (done) break;
            std::this_thread::yield();
        }
    });
    int tag = 0;
    for (const synthetic::ImuSample &s : imu) {
        if (int(s.time * 1000.0 + 0.5) % 10 == 3) {
            frontEnd->addTrigger(s.time + 0.0002, tag++);
        }
        if (int(s.time * 1000.0 + 0.5) % 33 == 7) {
            frontEnd->addFrameVisualization(s.time + 0.0005, tag++, std::make_unique<odometry::FrameVisualization>());
        }
        frontEnd->addImu(pair(s));
        fedUpTo.store(s.time);
    }
    backEnd.join();
    inputsDone.store(true);
    delivery.join();
    ASSERT_GT(received.size(), 200u);
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_LT(received[i - 1].time, received[i].time);
    for (const Output &o : received) {
        ASSERT_NE(o.pointFeatures, nullptr);
        for (const odometry::PointFeature &f : *o.pointFeatures) EXPECT_EQ(f.x, -1.0f);
    }
}

}  // namespace
