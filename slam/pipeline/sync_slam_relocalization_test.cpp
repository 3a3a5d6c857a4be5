#include "parameters/parameters.hpp"
#include "slam/pipeline/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "lumorix/mapping.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/test_support.hpp"
#include "slam/pipeline/sync_slam_test_support.hpp"

namespace {

using sync_slam_test::angleBetween;
using sync_slam_test::Pipeline;
using sync_slam_test::RecordingSink;
using sync_slam_test::ScriptedIcp;

// Place recognition that matches the oldest stored key frame and the one
// after it in turn, and a loop closure that accepts them.
struct OldKeyFrameMatch : slam::ReRecognition {
    int calls = 0;
    void matchMapPointsOutsideLocalMap(const slam::Map &map, const slam::KeyFrame &, const slam::Camera &, bool, bool,
                                       Result &result) override {
        result.clear();
        if (map.keyFrameCount() < 3) return;
        result.keyFrame = &*std::next(map.keyFrames().begin(), calls++ % 2);
        result.matches.push_back(cv::DMatch(1, 1, 0.0f));  // degenerate: the de-duplicator skips it
    }
    void matchWholeMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, Result &result) override {
        result.clear();
    }
    bool hasDebugOutput() const override { return false; }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

struct AcceptingLoopClosure : slam::LoopClosureOptimizer {
    std::vector<std::pair<int, int>> *closed;
    explicit AcceptingLoopClosure(std::vector<std::pair<int, int>> *closed) : closed(closed) {}
    bool optimizeLandmarks(slam::Map &, const slam::KeyFrame &, slam::DebugPublisher::CurrentLoopClosureStats &) override {
        return false;
    }
    bool optimizeLoopClosure(slam::Map &, slam::KeyFrame &current, const slam::KeyFrame &target, const util::SE3 *pose,
                             const std::vector<cv::DMatch> &, bool, int chainLength,
                             slam::DebugPublisher::CurrentLoopClosureStats &) override {
        EXPECT_EQ(pose, nullptr);
        EXPECT_EQ(chainLength, 6);
        closed->emplace_back(current.id, target.id);
        return true;
    }
};

// Loop closures against the oldest key frame store a link with the relative
// pose of the two map poses and the scaled odometry uncertainty (in the closing
// key frame's axes); culling then
// removes that oldest key frame in the same step, and the description of the
// map skips the vanished target.
TEST(SyncSlam, LoopClosureLinksAndACulledTarget) {
    Pipeline p(4);
    p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    std::vector<std::pair<int, int>> closed;
    slam::SyncSlam::Components components;
    components.reRecognition = [](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<OldKeyFrameMatch>();
    };
    components.loopClosureOptimizer = [&](slam::Deduplicator &, const odometry::Parameters &,
                                          slam::DebugPublisher *) {
        return std::make_unique<AcceptingLoopClosure>(&closed);
    };
    RecordingSink sink;
    int culledTargets = 0, checkedLinks = 0;
    std::shared_ptr<slam::Slam::Input> first = p.inputs.make(0);
    p.slam = slam::SyncSlam::create(p.inputs.parameters, *first, p.mapperOutputs, &sink, components);
    for (int i = 0; i < 8; ++i) {
        slam::Slam::Result result;
        p.slam->process(i == 0 ? *first : *p.inputs.make(i), result);
        const slam::Map &map = p.slam->map();
        EXPECT_TRUE(slam_test::checkMapInvariants(map)) << i;
        EXPECT_EQ(sink.calls.front(), "begin");
        EXPECT_EQ(sink.calls.back(), "end");
        // Each covisibility edge once, from the older key frame.
        std::set<std::pair<int, int>> distinct(sink.covisibility.begin(), sink.covisibility.end());
        EXPECT_EQ(distinct.size(), sink.covisibility.size());
        for (const auto &[from, to] : sink.covisibility) EXPECT_LT(from, to);
        for (int id : sink.keyFrameIds) EXPECT_TRUE(id == -2 || map.findKeyFrame(id)) << id;
        sink.calls.clear();
        if (closed.empty() || closed.back().first != std::prev(map.keyFrames().end())->id) continue;
        const auto [from, to] = closed.back();
        const slam::KeyFrame &k = map.keyFrame(from);
        const slam::KeyFrame *t = map.findKeyFrame(to);
        if (!t) {
            ++culledTargets;
            continue;
        }
        ++checkedLinks;
        ASSERT_TRUE(map.hasLoopClosureLink(from, to));
        const slam::LoopClosureLink &link = const_cast<slam::Map &>(map).loopClosureLink(from, to);
        EXPECT_TRUE(link.relativePose.matrix().isApprox((t->pose.inverse() * k.pose).matrix(), 1e-9));
        const slam::OdometryLink &odometry = map.odometryLinkAt(k.previous->id, from);
        // The odometry link's covariance turned from the previous key frame's
        // axes into this one's (the loop link's residual axes), scaled.
        const Eigen::Matrix3d turn = odometry.relativePose().rotation.toRotationMatrix();
        for (int block = 0; block < 2; ++block) {
            const Eigen::Matrix3d stored =
                Eigen::Map<const Eigen::Matrix3f>(odometry.uncertainty().data() + 9 * block).cast<double>();
            const Eigen::Matrix3d expected = 3.0 * turn * stored * turn.transpose();
            const Eigen::Matrix3d got =
                Eigen::Map<const Eigen::Matrix3f>(link.uncertainty.data() + 9 * block).cast<double>();
            EXPECT_LE((got - expected).norm(), 1e-6 * expected.norm());
        }
    }
    ASSERT_GE(closed.size(), 3u);
    // The status reports: started, then closed, per attempt with a match.
    EXPECT_EQ(std::count(sink.statuses.begin(), sink.statuses.end(), slam::DebugPublisher::kLoopClosureClosed),
              std::ptrdiff_t(closed.size()));
    EXPECT_GE(culledTargets, 1);
    EXPECT_GE(checkedLinks, 1);
}

// A whole-map localizer that claims success after moving the key frame, and
// place recognition that counts its searches.
struct MovingLocalizer : slam::Localizer {
    int *calls;
    explicit MovingLocalizer(int *calls) : calls(calls) {}
    bool localize(slam::Map &map, const slam::Camera &, slam::ReRecognition::Result &) override {
        ++*calls;
        map.pendingKeyFrame()->pose.translation += Eigen::Vector3d(5, 0, 0);
        return true;
    }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

struct CountingReRecognition : slam::ReRecognition {
    int *calls;
    explicit CountingReRecognition(int *calls) : calls(calls) {}
    void matchMapPointsOutsideLocalMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, bool, bool,
                                       Result &result) override {
        ++*calls;
        result.clear();
    }
    void matchWholeMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, Result &result) override {
        result.clear();
    }
    bool hasDebugOutput() const override { return false; }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

// On a loaded fixed map that was never tracked, relocalisation goes straight
// to the whole-map localizer; when the key frame then does not track against
// the map, its pose is restored and it is not committed.
TEST(SyncSlam, FailedRelocalisationRestoresThePose) {
    const std::string path = ::testing::TempDir() + "sync_slam_relocalisation.bin";
    {
        Pipeline p;
        p.inputs.parameters.slam.mapSavePath = path;
        for (int i = 0; i < 4; ++i) p.run(i);
    }
    Pipeline p;
    p.inputs.parameters.slam.mapLoadPath = path;
    p.inputs.parameters.slam.fixedMap = true;
    int localizations = 0, searches = 0;
    slam::SyncSlam::Components components;
    components.localizer = [&](slam::ReRecognition &) {
        return std::make_unique<MovingLocalizer>(&localizations);
    };
    components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<CountingReRecognition>(&searches);
    };
    p.run(20, components);
    const std::size_t stored = p.slam->map().keyFrameCount();
    for (int i = 21; i < 24; ++i) {
        const slam::Slam::Result result = p.run(i, components);
        EXPECT_FALSE(result.localized);
        ASSERT_EQ(result.keyFrames.size(), 1u);
        // The reported pose is the key frame's own, not the localizer's.
        const util::SE3 pose = util::SE3::fromMatrix(result.keyFrames[0].worldToCamera).inverse();
        EXPECT_LT((pose.translation - p.inputs.pose(i).translation).norm(), 1e-6) << i;
        EXPECT_EQ(p.slam->map().keyFrameCount(), stored);
    }
    EXPECT_EQ(localizations, 4);
    EXPECT_EQ(searches, 0);
    std::remove(path.c_str());
}

/// Whole-map localization on noise-free inputs: each new map point of the
/// pending key frame is matched to the stored map point at the same place
/// (kept: the new one, which the next key frame's tracks find again), and
/// `matched` is named as the matched key frame. Leaves the pose as it is.
struct PlaceLocalizer : slam::Localizer {
    int *calls;
    int matched;
    PlaceLocalizer(int *calls, int matched) : calls(calls), matched(matched) {}
    bool localize(slam::Map &map, const slam::Camera &, slam::ReRecognition::Result &result) override {
        ++*calls;
        result.clear();
        const slam::KeyFrame &kf = *map.pendingKeyFrame();
        for (const slam::MapPointObservation &o : map.keyFrameObservations(kf.id)) {
            const Eigen::Vector3d p = map.mapPoint(o.mapPointId, true).position;
            for (const slam::MapPoint &q : map.mapPoints()) {
                if (q.id != o.mapPointId && (q.position - p).norm() < 1e-3) {
                    result.matches.push_back(cv::DMatch(o.mapPointId, q.id, 0.0f));
                    break;
                }
            }
        }
        result.keyFrame = map.findKeyFrame(matched, false);
        result.pose = kf.pose;
        return !result.matches.empty();
    }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

/// A session saved from inputs 0..5, reloaded as a fixed map.
struct LoadedMap {
    std::string path;
    std::size_t keyFrames = 0;
    int firstKeyFrameId = 0;

    explicit LoadedMap(const std::string &name) : path(::testing::TempDir() + name) {
        Pipeline p;
        p.inputs.parameters.slam.mapSavePath = path;
        for (int i = 0; i < 6; ++i) p.run(i);
        keyFrames = p.slam->map().keyFrameCount();
        firstKeyFrameId = p.slam->map().keyFrames().begin()->id;
    }
    ~LoadedMap() { std::remove(path.c_str()); }

    void configure(Pipeline &p) const {
        p.inputs.parameters.slam.mapLoadPath = path;
        p.inputs.parameters.slam.fixedMap = true;
    }
};

// On a fixed loaded map: the first relocalisation (never tracked) goes to the
// whole-map localizer; three tracking failures in a row un-localize the map,
// leave the third key frame uncommitted and drop the new key frames; the
// relocalisations that follow search outside the local map, and only the
// third search without a match falls back to the whole-map localizer.
TEST(SyncSlam, RelocalisationCountersAndFallbacks) {
    const LoadedMap loaded("sync_slam_fallbacks.bin");
    Pipeline p;
    loaded.configure(p);
    int localizations = 0, searches = 0;
    slam::SyncSlam::Components components;
    components.localizer = [&](slam::ReRecognition &) {
        return std::make_unique<PlaceLocalizer>(&localizations, 0);
    };
    components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<CountingReRecognition>(&searches);
    };
    const struct {
        bool tracks;           // false: an input without stereo tracks, which cannot track
        int localizations, searches;
        bool committed;        // the map holds the loaded key frames plus this one
    } steps[] = {
        {true, 1, 0, true},    // relocalised by the whole-map localizer
        {false, 1, 0, true},   // tracking failure 1: committed, the previous new key frame dropped
        {false, 1, 0, true},   // failure 2
        {false, 1, 0, false},  // failure 3: uncommitted, previous dropped, not localized
        {true, 1, 1, false},   // search outside the local map finds nothing
        {true, 1, 2, false},
        {true, 2, 3, true},    // third search without a match: the whole-map localizer
        {true, 2, 3, true},    // tracks again
    };
    int i = 6;
    for (const auto &step : steps) {
        SCOPED_TRACE(i);
        std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i++);
        if (!step.tracks) {
            input->stereoTracks.clear();
            input->descriptors = slam::StereoTrackDescriptorStore();
        }
        if (!p.slam) {
            p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
        }
        slam::Slam::Result result;
        p.slam->process(*input, result);
        const slam::Map &map = p.slam->map();
        EXPECT_EQ(localizations, step.localizations);
        EXPECT_EQ(searches, step.searches);
        EXPECT_EQ(map.keyFrameCount(), loaded.keyFrames + (step.committed ? 1 : 0));
        EXPECT_EQ(map.findKeyFrame(std::prev(map.keyFrames().end())->id)->frameNumber == input->frameNumber,
                  step.committed);
        EXPECT_FALSE(map.pendingKeyFrame());
        EXPECT_TRUE(slam_test::checkMapInvariants(map));
        if (step.tracks && step.committed) {
            EXPECT_TRUE(result.localized);
            EXPECT_GE(result.mapPoints.size(), 10u);
        }
        if (!step.committed) {
            EXPECT_EQ(result.keyFrames.size(), 1u);
        }
    }
}

// Relocalisation confirmed by point-cloud registration: with a matched key
// frame the registration's pose is taken; without one, the key frame is
// confirmed by local-map tracking and keeps its tracked pose.
TEST(SyncSlam, RelocalisationConfirmedByRegistrationOrTracking) {
    const LoadedMap loaded("sync_slam_icp_confirmation.bin");
    for (const bool withMatchedKeyFrame : {false, true}) {
        SCOPED_TRACE(withMatchedKeyFrame);
        Pipeline p;
        loaded.configure(p);
        p.inputs.parameters.slam.icpEnabled = true;
        p.inputs.parameters.slam.icpRefineLoopClosure = true;
        p.inputs.parameters.slam.icpRefineVio = false;
        p.inputs.parameters.odometry.slamUseInputPointCloud = true;
        const util::SE3 transform(Eigen::Vector3d(0.3, -0.1, 0.05),
                                  Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
        int localizations = 0, registrations = 0;
        slam::SyncSlam::Components components;
        components.localizer = [&](slam::ReRecognition &) {
            return std::make_unique<PlaceLocalizer>(&localizations, withMatchedKeyFrame ? loaded.firstKeyFrameId : 0);
        };
        components.icp = [&](const odometry::Parameters &, slam::MapSearch *) {
            return std::make_unique<ScriptedIcp>(&registrations, transform);
        };
        const int i = 6;
        std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
        input->pointCloud.positions.assign(20, Eigen::Vector3f(0, 0, 1));
        p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        p.slam->process(*input, result);
        EXPECT_EQ(localizations, 1);
        EXPECT_EQ(registrations, withMatchedKeyFrame ? 1 : 0);
        EXPECT_TRUE(result.localized);
        const slam::Map &map = p.slam->map();
        ASSERT_EQ(map.keyFrameCount(), loaded.keyFrames + 1);
        const util::SE3 pose = std::prev(map.keyFrames().end())->pose;
        const util::SE3 expected =
            withMatchedKeyFrame ? map.keyFrame(loaded.firstKeyFrameId).pose * transform : p.inputs.pose(i);
        EXPECT_LT((pose.translation - expected.translation).norm(), withMatchedKeyFrame ? 1e-9 : 1e-3);
        EXPECT_LT(angleBetween(pose.rotationMatrix(), expected.rotationMatrix()), withMatchedKeyFrame ? 1e-9 : 1e-3);
    }
}

// With the external pose locked there is no loop-closure search and the
// reference pose never moves: every key frame's VIO pose is the trail's own.
// Unlocked, tracking corrects the drifting trail and the reference follows.
TEST(SyncSlam, LockedExternalPoseSkipsLoopClosureAndReference) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        Pipeline p;
        p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
        p.inputs.drift = 0.05;
        int searches = 0;
        slam::SyncSlam::Components components;
        components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
            return std::make_unique<CountingReRecognition>(&searches);
        };
        double largestCorrection = 0.0;
        for (int i = 0; i < 8; ++i) {
            std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
            input->externalPoseLocked = locked;
            if (!p.slam) p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
            slam::Slam::Result result;
            p.slam->process(*input, result);
            const slam::KeyFrame &newest = *std::prev(p.slam->map().keyFrames().end());
            ASSERT_EQ(newest.frameNumber, input->frameNumber);
            const util::SE3 trail = p.inputs.vioCameraToWorld(input->frameNumber);
            largestCorrection = std::max(largestCorrection, (newest.vioPose.translation - trail.translation).norm());
        }
        EXPECT_EQ(searches, locked ? 0 : 8);
        if (locked) {
            EXPECT_LT(largestCorrection, 1e-9);
        } else {
            EXPECT_GT(largestCorrection, 1e-3);
        }
    }
}

}  // namespace
