// Relocalization after a reset of the odometry: the synthetic room's landmarks
// tracked in stereo (0.5 px noise) along a figure eight (10 s laps), a key
// frame every 8th frame at 20 Hz, through the SLAM pipeline with its real
// components. Twelve seconds in, the pose trail starts over in a new odometry
// frame, unknown to SLAM (40 degrees of yaw and metres away) and without the
// frames before the reset; the visual tracks either start over with it (new
// ids, the same places and descriptors) or go on (same ids, so the key frames
// after the reset observe the map's points through them). The pipeline must
// not report the key frames
// after the reset as localized until they sit at their map poses again, and it
// must find the map within three key frames (place recognition, then the
// single-shot localizer).

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::PoseError;
using slam_test::poseError;
using slam_test::SyntheticInputs;
using slam_test::YawAlignment;

constexpr double kResetLap = 10.0;
constexpr int kResetInput = 30;  // 12 s
constexpr int kInputsAfterReset = 10;

/// Yaw and translation that carry map positions onto the truth (least
/// squares over the map's key frames).
YawAlignment alignByPositions(const slam::Map &map, const SyntheticInputs &inputs) {
    std::vector<Eigen::Vector3d> p, q;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        p.push_back(k.pose.translation);
        q.push_back(inputs.cameraToWorld(k.frameNumber, 0).translation);
    }
    YawAlignment a;
    for (std::size_t i = 0; i < p.size(); ++i) a.mapCentre += p[i], a.truthCentre += q[i];
    a.mapCentre /= double(p.size());
    a.truthCentre /= double(q.size());
    double sinSum = 0.0, cosSum = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Eigen::Vector3d u = p[i] - a.mapCentre, v = q[i] - a.truthCentre;
        cosSum += u.x() * v.x() + u.y() * v.y();
        sinSum += u.x() * v.y() - u.y() * v.x();
    }
    a.yaw = Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).matrix();
    return a;
}

struct ResetOutcome {
    /// Key frames after the reset until the first localized result (-1: never).
    int firstLocalized = -1;
    PoseError atRelocalization;
    /// The largest error of a result reported localized after the reset.
    PoseError worstLocalized;
    /// Results reported localized before the reset.
    int localizedBefore = 0;
};

ResetOutcome resetRun(bool tracksStartOver) {
    SyntheticInputs inputs(1, 3000);
    inputs.figureEight(kResetLap);
    inputs.pixelNoise = 0.5;
    inputs.parameters.slam.orbFeatureCount = 0;
    // Relocalization alone is under test here.
    inputs.parameters.slam.loopClosureEnabled = false;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    const int resetFrame = kResetInput * inputs.framesPerInput;
    // The new odometry frame: world' = newOrigin * world.
    const util::SE3 newOrigin(Eigen::Vector3d(3.0, -2.0, 0.5),
                              Eigen::Quaterniond(Eigen::AngleAxisd(40.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
    // Ids of restarted tracks: none of the old ones.
    const int idOffset = 1000000;
    ResetOutcome outcome;
    YawAlignment alignment;
    for (int i = 0; i < kResetInput + kInputsAfterReset; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (i >= kResetInput) {
            std::vector<slam::Slam::TrailPose> kept;
            for (slam::Slam::TrailPose &entry : input->poseTrail) {
                if (entry.frameNumber < resetFrame) continue;
                entry.worldToCamera = entry.worldToCamera * newOrigin.inverse().matrix();
                kept.push_back(entry);
            }
            kept.back().uncertainty.setZero();
            input->poseTrail = kept;
            if (tracksStartOver) {
                for (tracker::Feature &track : input->stereoTracks) track.id += idOffset;
            }
        }
        if (i == kResetInput) alignment = alignByPositions(slam->map(), inputs);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr);
        slam::Slam::Result result;
        slam->process(*input, result);
        if (i < kResetInput) {
            outcome.localizedBefore += result.localized;
            continue;
        }
        if (!result.localized) continue;
        // The newest key frame's map pose, in the truth's frame.
        const slam::Slam::Result::KeyFrame &newest = result.keyFrames.front();
        const util::SE3 pose = alignment.apply(util::SE3::fromMatrix(newest.worldToCamera).inverse());
        const PoseError error = poseError(pose, inputs.cameraToWorld(newest.frameNumber, 0));
        if (outcome.firstLocalized < 0) {
            outcome.firstLocalized = i - kResetInput;
            outcome.atRelocalization = error;
        }
        outcome.worstLocalized.metres = std::max(outcome.worstLocalized.metres, error.metres);
        outcome.worstLocalized.degrees = std::max(outcome.worstLocalized.degrees, error.degrees);
    }
    std::printf("tracks %s: localized before the reset %d of %d; relocalized at key frame %d after it, %.4f m / "
                "%.3f deg from the truth; worst localized result after it %.4f m / %.3f deg\n",
                tracksStartOver ? "start over" : "go on", outcome.localizedBefore, kResetInput,
                outcome.firstLocalized, outcome.atRelocalization.metres, outcome.atRelocalization.degrees,
                outcome.worstLocalized.metres, outcome.worstLocalized.degrees);
    return outcome;
}

// Poses in the truth's frame: the map's key frames before the reset aligned to
// the truth in yaw and translation.
TEST(VioReset, RelocalizesWithinThreeKeyFramesAndNeverReportsAWrongPose) {
    for (const bool tracksStartOver : {true, false}) {
        SCOPED_TRACE(tracksStartOver ? "tracks start over" : "tracks go on");
        const ResetOutcome outcome = resetRun(tracksStartOver);
        EXPECT_GE(outcome.localizedBefore, kResetInput - 2);
        ASSERT_GE(outcome.firstLocalized, 0);
        // Measured: key frame 0 when the tracks start over (place
        // recognition), key frame 2 when they go on (the key frames' map
        // points are the map's own, which place recognition cannot match:
        // the whole-map localization after maxLocalizationFailures finds it).
        EXPECT_LE(outcome.firstLocalized, 2);
        EXPECT_LT(outcome.atRelocalization.metres, 0.02);
        EXPECT_LT(outcome.atRelocalization.degrees, 0.3);
        // Localized results after the reset: none wrong.
        EXPECT_LT(outcome.worstLocalized.metres, 0.1);
        EXPECT_LT(outcome.worstLocalized.degrees, 2.0);
    }
}

}  // namespace
