// Loop closure along a drifting run: the synthetic room's landmarks tracked in
// stereo (0.5 px noise; images not rendered, so no ORB map points) along a
// figure eight (10 s laps), a key frame every 8th frame at 20 Hz from a pose
// trail that drifts from the truth by 1 % of the distance travelled and half
// a degree of yaw per lap. The SLAM pipeline runs with its real components;
// a wrapper around the real loop-closure optimizer records every accepted
// loop: the current key frame's error against the truth before and after, in
// the frame of the old key frames the loop holds fixed (its own error: that
// frame's yaw and translation are the map's, which no loop can know), and how
// far the target key frame lies from it in truth. The final map's key
// frames are compared with the truth after a 4-DoF (yaw and translation)
// alignment, with loop closure on and off, without and with local bundle
// adjustment. Figures are printed. CTest runs three laps (30 s);
// LUMORIX_DRIFT_LAPS=6 runs six.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "parameters/parameters.hpp"
#include "slam/loop/loop_test_support.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/loop/loop_closure.hpp"
#include "util/sanitizers.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

constexpr double kLap = slam_test::kFigureEightLap;
using slam_test::angleDegrees;

int laps() { return slam_test::figureEightLaps("LUMORIX_DRIFT_LAPS"); }

struct Closure {
    int frame = 0, targetFrame = 0, lap = 0;
    double beforePosition = 0.0, beforeAngle = 0.0, afterPosition = 0.0, afterAngle = 0.0;
    double targetDistance = 0.0;
    /// The target's own map-pose error; key frames in the loop chain.
    double targetError = 0.0;
    /// After the loop, against the pose the target implies: the target's map
    /// pose composed with the true motion from it to the current key frame.
    double relativePosition = 0.0, relativeAngle = 0.0;
    /// After the loop, with the map's frame taken out: the map aligned to
    /// the truth by the yaw and translation that fit the first lap's key
    /// frames (the re-alignment of the first key frames onto the drifting
    /// trail's orientation sets that frame).
    double gaugePosition = 0.0, gaugeAngle = 0.0;
    /// After the loop, in the old side's own frame: the key frames the loop
    /// holds fixed (its target and the old observers of the matched points)
    /// aligned to the truth by yaw and translation; and how many they are.
    double oldSidePosition = 0.0, oldSideAngle = 0.0;
    std::size_t oldSide = 0;
    std::size_t chain = 0;
};

/// The yaw and translation that take the map poses `m` onto the truth `t`:
/// the yaw from the orientations (mean turn about the vertical), then the
/// translation from the centroids.
util::SE3 yawTranslationFit(const std::vector<util::SE3> &m, const std::vector<util::SE3> &t) {
    double sinSum = 0.0, cosSum = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const Eigen::Matrix3d turn = util::yawRotation(t[i].rotationMatrix() * m[i].rotationMatrix().transpose());
        cosSum += turn(0, 0);
        sinSum += turn(1, 0);
    }
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).matrix();
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < m.size(); ++i) shift += t[i].translation - yaw * m[i].translation;
    if (!m.empty()) shift /= double(m.size());
    return util::SE3(shift, Eigen::Quaterniond(yaw));
}

/// The yaw rotation about the centroids that fits positions `p` onto `q`
/// best: q ~ yaw * (p - pc) + qc.
struct YawFit {
    Eigen::Matrix3d yaw = Eigen::Matrix3d::Identity();
    Eigen::Vector3d pc = Eigen::Vector3d::Zero(), qc = Eigen::Vector3d::Zero();

    YawFit(const std::vector<Eigen::Vector3d> &p, const std::vector<Eigen::Vector3d> &q) {
        if (p.empty()) return;
        for (std::size_t i = 0; i < p.size(); ++i) pc += p[i], qc += q[i];
        pc /= double(p.size());
        qc /= double(q.size());
        double sinSum = 0.0, cosSum = 0.0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const Eigen::Vector3d a = p[i] - pc, b = q[i] - qc;
            cosSum += a.x() * b.x() + a.y() * b.y();
            sinSum += a.x() * b.y() - a.y() * b.x();
        }
        yaw = Eigen::AngleAxisd(std::atan2(sinSum, cosSum), Eigen::Vector3d::UnitZ()).matrix();
    }
    util::SE3 operator()(const util::SE3 &pose) const {
        return util::SE3(yaw * (pose.translation - pc) + qc,
                         Eigen::Quaterniond(yaw * pose.rotationMatrix()).normalized());
    }
};

/// Forwards to the real loop-closure optimizer and records every accepted
/// loop against the truth. The map's frame is the truth's: the trail starts
/// without drift.
struct RecordingOptimizer : slam::LoopClosureOptimizer {
    std::unique_ptr<slam::LoopClosureOptimizer> inner;
    const SyntheticInputs *inputs = nullptr;
    std::vector<Closure> *closures = nullptr;

    bool optimizeLandmarks(slam::Map &map, const slam::KeyFrame &keyFrame,
                           slam::DebugPublisher::CurrentLoopClosureStats &stats) override {
        return inner->optimizeLandmarks(map, keyFrame, stats);
    }
    bool optimizeLoopClosure(slam::Map &map, slam::KeyFrame &current, const slam::KeyFrame &target,
                             const util::SE3 *icpPose, const std::vector<cv::DMatch> &matches, bool apply,
                             int maxChainIdGap, slam::DebugPublisher::CurrentLoopClosureStats &stats) override {
        const util::SE3 truth = inputs->cameraToWorld(current.frameNumber, 0);
        Closure c;
        c.frame = current.frameNumber;
        c.targetFrame = target.frameNumber;
        c.lap = int(inputs->frameTime(c.frame) / kLap);
        c.beforePosition = (current.pose.translation - truth.translation).norm();
        c.beforeAngle = angleDegrees(current.pose, truth);
        c.targetDistance =
            (inputs->cameraToWorld(target.frameNumber, 0).translation - truth.translation).norm();
        c.targetError = (target.pose.translation - inputs->cameraToWorld(target.frameNumber, 0).translation).norm();
        // The key frames the loop holds fixed, as the optimizer chooses them:
        // the chain runs back from the current key frame along the odometry
        // links to the target or to the first gap, and its last key frame
        // (the anchor) is fixed; so are the target, the far ends of the
        // chain's loop links and the old observers of the matched points.
        std::vector<const slam::KeyFrame *> walk;
        for (const slam::KeyFrame *k = &current;;) {
            walk.push_back(k);
            const slam::KeyFrame *p = k->previous;
            if (!p || !map.hasOdometryLink(p->id, k->id)) break;
            if (p->id == target.id || (maxChainIdGap > 0 && k->id - p->id > maxChainIdGap)) {
                walk.push_back(p);
                break;
            }
            k = p;
        }
        absl::flat_hash_set<int> chain;
        for (std::size_t i = 0; i + 1 < walk.size(); ++i) chain.insert(walk[i]->id);
        std::vector<int> oldSide = {target.id};
        const auto hold = [&](int id) {
            if (!chain.contains(id) && std::find(oldSide.begin(), oldSide.end(), id) == oldSide.end()) {
                oldSide.push_back(id);
            }
        };
        hold(walk.back()->id);
        for (int id : chain) {
            for (const slam::LoopClosureLink &link : map.loopClosureLinks(id)) hold(link.from == id ? link.to : link.from);
        }
        for (const cv::DMatch &match : matches) {
            if (!map.hasMapPoint(match.trainIdx, true)) continue;
            for (int observer : map.observingKeyFrameSet(match.trainIdx)) hold(observer);
        }
        const bool closed = inner->optimizeLoopClosure(map, current, target, icpPose, matches, apply, maxChainIdGap,
                                                       stats);
        if (closed) {
            c.afterPosition = (current.pose.translation - truth.translation).norm();
            c.afterAngle = angleDegrees(current.pose, truth);
            const util::SE3 implied =
                target.pose * inputs->cameraToWorld(target.frameNumber, 0).inverse() * truth;
            c.relativePosition = (current.pose.translation - implied.translation).norm();
            c.relativeAngle = angleDegrees(current.pose, implied);
            c.chain = std::size_t(current.id - target.id);
            std::vector<Eigen::Vector3d> p, q;
            for (const slam::KeyFrame &k : map.keyFrames()) {
                if (inputs->frameTime(k.frameNumber) >= kLap) continue;
                p.push_back(k.pose.translation);
                q.push_back(inputs->cameraToWorld(k.frameNumber, 0).translation);
            }
            const util::SE3 aligned = YawFit(p, q)(current.pose);
            c.gaugePosition = (aligned.translation - truth.translation).norm();
            c.gaugeAngle = angleDegrees(aligned, truth);
            std::vector<util::SE3> m, t;
            for (int id : oldSide) {
                const slam::KeyFrame &k = map.keyFrame(id, true);
                m.push_back(k.pose);
                t.push_back(inputs->cameraToWorld(k.frameNumber, 0));
            }
            const util::SE3 inOldFrame = yawTranslationFit(m, t) * current.pose;
            c.oldSidePosition = (inOldFrame.translation - truth.translation).norm();
            c.oldSideAngle = angleDegrees(inOldFrame, truth);
            c.oldSide = oldSide.size();
            closures->push_back(c);
        }
        return closed;
    }
};

/// Root-mean-square position error of the map's key frames against the
/// truth after the yaw rotation and translation that fit them best.
double alignedRmse(const slam::Map &map, const SyntheticInputs &inputs) {
    std::vector<Eigen::Vector3d> p, q;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        p.push_back(k.pose.translation);
        q.push_back(inputs.cameraToWorld(k.frameNumber, 0).translation);
    }
    if (p.empty()) return 0.0;
    const YawFit fit(p, q);
    double squared = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) squared += (fit.yaw * (p[i] - fit.pc) + fit.qc - q[i]).squaredNorm();
    return std::sqrt(squared / double(p.size()));
}

struct DriftOutcome {
    std::vector<Closure> closures;
    double rmse = 0.0;
    std::size_t keyFrames = 0;
};

DriftOutcome driftRun(bool loopClosure, bool localBundleAdjustment = false) {
    SyntheticInputs inputs(1, 3000);
    inputs.figureEight(kLap);
    inputs.pixelNoise = 0.5;
    // 1 % of the lap's path and half a degree of yaw per lap.
    inputs.driftPerLap(kLap, 0.01, 0.5);
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.loopClosureEnabled = loopClosure;
    inputs.parameters.slam.localBundleAdjustmentEnabled = localBundleAdjustment;
    DriftOutcome run;
    slam::SyncSlam::Components components;
    components.loopClosureOptimizer = [&](slam::Deduplicator &deduplicator, const odometry::Parameters &parameters,
                                          slam::DebugPublisher *debug) {
        auto spy = std::make_unique<RecordingOptimizer>();
        spy->inner = slam::LoopClosureOptimizer::create(deduplicator, parameters, debug);
        spy->inputs = &inputs;
        spy->closures = &run.closures;
        return std::unique_ptr<slam::LoopClosureOptimizer>(std::move(spy));
    };
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    const int inputsPerLap = int(std::lround(kLap / (inputs.frameInterval * inputs.framesPerInput)));
    const int total = laps() * inputsPerLap;
    for (int i = 0; i < total; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        slam->process(*input, result);
    }
    run.rmse = alignedRmse(slam->map(), inputs);
    run.keyFrames = slam->map().keyFrames().size();
    for (const Closure &c : run.closures) {
        if (localBundleAdjustment) break;
        std::printf("loop at frame %d (lap %d) to %d: %.3f m %.2f deg -> %.4f m %.3f deg, target %.2f m away (its error %.3f m), ids apart %zu; map frame out: %.4f m %.3f deg; old side's frame (%zu): %.4f m %.3f deg; vs target %.4f m %.3f deg\n",
                    c.frame, c.lap + 1, c.targetFrame, c.beforePosition,
                    c.beforeAngle, c.afterPosition, c.afterAngle, c.targetDistance, c.targetError, c.chain,
                    c.gaugePosition, c.gaugeAngle, c.oldSide, c.oldSidePosition, c.oldSideAngle, c.relativePosition,
                    c.relativeAngle);
    }
    return run;
}

TEST(DriftRun, ClosesLoopsEveryLapJudgedOnTruth) {
    const DriftOutcome off = driftRun(false);
    const DriftOutcome on = driftRun(true);
    EXPECT_TRUE(off.closures.empty());
    std::printf("key-frame RMSE after 4-DoF alignment: %.5f m with loop closure (%zu key frames, %zu loops over "
                "%d laps), %.5f m without (%zu key frames)\n",
                on.rmse, on.keyFrames, on.closures.size(), laps(), off.rmse, off.keyFrames);
    ASSERT_FALSE(on.closures.empty());
    int worse = 0, far = 0, missed = 0, gaugeMissed = 0, oldSideMissed = 0;
    double worstOldSidePosition = 0.0, worstOldSideAngle = 0.0;
    double worstPosition = 0.0, worstAngle = 0.0, worstRelativePosition = 0.0, worstRelativeAngle = 0.0;
    double worstGaugePosition = 0.0, worstGaugeAngle = 0.0;
    for (const Closure &c : on.closures) {
        oldSideMissed += c.oldSidePosition > 0.02 || c.oldSideAngle > 0.2;
        worstOldSidePosition = std::max(worstOldSidePosition, c.oldSidePosition);
        worstOldSideAngle = std::max(worstOldSideAngle, c.oldSideAngle);
        gaugeMissed += c.gaugePosition > 0.02 || c.gaugeAngle > 0.2;
        worstGaugePosition = std::max(worstGaugePosition, c.gaugePosition);
        worstGaugeAngle = std::max(worstGaugeAngle, c.gaugeAngle);
        worstRelativePosition = std::max(worstRelativePosition, c.relativePosition);
        worstRelativeAngle = std::max(worstRelativeAngle, c.relativeAngle);
        worse += c.afterPosition > c.beforePosition;
        far += c.targetDistance > 0.3;
        missed += c.afterPosition > 0.02 || c.afterAngle > 0.2;
        worstPosition = std::max(worstPosition, c.afterPosition);
        worstAngle = std::max(worstAngle, c.afterAngle);
    }
    std::vector<int> perLap(std::size_t(laps()), 0);
    for (const Closure &c : on.closures) ++perLap[std::min(std::size_t(c.lap), perLap.size() - 1)];
    for (int lap = 0; lap < laps(); ++lap) std::printf("lap %d: %d loops\n", lap + 1, perLap[std::size_t(lap)]);
    std::printf("after each loop: worst %.4f m / %.3f deg, %d beyond 2 cm / 0.2 deg, %d worse than before, "
                "%d targets beyond 0.3 m\n",
                worstPosition, worstAngle, missed, worse, far);
    std::printf("after each loop against the pose its target implies: worst %.4f m / %.3f deg\n",
                worstRelativePosition, worstRelativeAngle);
    std::printf("after each loop with the map's frame taken out (yaw and translation fit on the first lap's key "
                "frames): worst %.4f m / %.3f deg, %d beyond 2 cm / 0.2 deg\n",
                worstGaugePosition, worstGaugeAngle, gaugeMissed);
    std::printf("after each loop in the frame of the key frames it holds fixed (their yaw and translation fit to "
                "the truth): worst %.4f m / %.3f deg, %d beyond 2 cm / 0.2 deg\n",
                worstOldSidePosition, worstOldSideAngle, oldSideMissed);
    for (int lap = 1; lap < laps(); ++lap) EXPECT_GE(perLap[std::size_t(lap)], 1) << lap;
    if (laps() != 3) return;  // the bounds below are the three-lap figures
    // Each loop's own error: the current key frame in the frame of the old
    // key frames the loop holds fixed (target, anchor, far ends of the
    // chain's loop links, old observers of the matched points), their yaw and
    // translation fitted to the truth. A loop cannot know that frame's
    // heading and position: the map took them from the drifting odometry.
    // Every loop ends within 2 cm / 0.2 degrees in it (worst 0.0117 m / 0.14
    // degrees).
    for (const Closure &c : on.closures) {
        EXPECT_LE(c.oldSidePosition, 0.02) << c.frame;
        EXPECT_LE(c.oldSideAngle, 0.2) << c.frame;
    }
    // Local-map tracking keeps the trail's drift out of the key frames
    // (0.0072 m without loop closure).
    EXPECT_LT(off.rmse, 0.017);
    // Loop closure improves the map: RMSE 0.0031 m on against 0.0072 m off,
    // with 2, 11 and 10 loops on the three laps. Against the raw truth 7 of
    // the 23 loops end beyond 2 cm / 0.2 degrees (worst 0.0197 m / 0.25
    // degrees) and 12 end a few millimetres further from it than they began,
    // nearly all by the map's heading, which the links between the first key
    // frames hold only as firmly as the trail's covariance says. With the
    // map's frame taken out (yaw and translation fitted on the first lap's
    // key frames) the worst loop is 0.0078 m / 0.15 degrees; against the pose
    // the target implies (target pose and true relative motion) 0.011 m /
    // 0.12 degrees. 5 loops go to a key frame more than 0.3 m away that sees
    // the same landmarks (place recognition's choice).
    //
    // The link scales' default of 1 weighs every link by the trail's
    // covariance. With odometryLinkPositionScale 0.25 and
    // odometryLinkRotationScale 0.1 (links 16 and 100 times stiffer) the loop
    // problem closes only 4 loops (none on the third lap): 0.0131 m on
    // against 0.0166 m off, 3 of the 4 loops beyond 2 cm / 0.2 degrees of the
    // raw truth (worst 0.0187 m / 0.39 degrees).
    EXPECT_LE(worse, 12);
    EXPECT_LE(far, 5);
    EXPECT_LE(missed, 7);
    EXPECT_LT(worstPosition, 0.02);
    EXPECT_LT(worstRelativePosition, 0.015);
    EXPECT_LT(worstRelativeAngle, 0.18);
    EXPECT_EQ(gaugeMissed, 0);
    EXPECT_LT(worstGaugePosition, 0.01);
    EXPECT_LT(worstGaugeAngle, 0.19);
    EXPECT_LE(on.rmse, off.rmse / 2.0);
    EXPECT_LT(on.rmse, 0.03);
}

// The same run with local bundle adjustment after every key frame: the
// adjustment's VIO pose priors must not pull the key frames back onto the
// drifted trail that the loops moved them off (the loop moves the chain's
// priors with its key frames). Measured over three laps: 0.0041 m with loop
// closure (27 loops) against 0.0275 m without: without loops the adjustment
// holds the key frames to the trail's drifting relative motion. With the
// links 16 and 100 times stiffer (scales 0.25 and 0.1): 0.0169 m (12 loops)
// against 0.0345 m.
TEST(DriftRun, LoopsStillCorrectTheMapWithLocalBundleAdjustment) {
    if (util::kSanitized) GTEST_SKIP() << "a bundle adjustment per key frame: the plain drift run covers the loop code";
    const DriftOutcome off = driftRun(false, true);
    const DriftOutcome on = driftRun(true, true);
    std::printf("with local bundle adjustment: key-frame RMSE after 4-DoF alignment %.5f m with loop closure "
                "(%zu key frames, %zu loops over %d laps), %.5f m without (%zu key frames)\n",
                on.rmse, on.keyFrames, on.closures.size(), laps(), off.rmse, off.keyFrames);
    EXPECT_TRUE(off.closures.empty());
    EXPECT_GE(on.closures.size(), std::size_t(laps() - 1));
    EXPECT_LE(on.rmse, off.rmse / 3.0);
    EXPECT_LT(on.rmse, 0.03);
}

}  // namespace
