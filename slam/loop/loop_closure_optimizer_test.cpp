#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_maintenance.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/test_support.hpp"
#include "slam/loop/loop_test_support.hpp"

namespace slam {
namespace {

using slam_test::LoopFixture;

struct Optimizer {
    std::unique_ptr<Deduplicator> deduplicator;
    DebugPublisher publisher;
    std::unique_ptr<LoopClosureOptimizer> optimizer;
    DebugPublisher::CurrentLoopClosureStats stats;

    explicit Optimizer(const odometry::Parameters &parameters)
        : deduplicator(Deduplicator::create(parameters.slam)),
          optimizer(LoopClosureOptimizer::create(*deduplicator, parameters, &publisher)) {}

    bool run(LoopFixture &f, KeyFrame &current, const KeyFrame &target, const util::SE3 *icpPose, bool apply,
             int gap, bool withMatches = true) {
        stats = DebugPublisher::CurrentLoopClosureStats();
        return optimizer->optimizeLoopClosure(*f.map, current, target, icpPose,
                                              withMatches ? f.matches : std::vector<cv::DMatch>(), apply, gap, stats);
    }
};

std::string serialized(const Map &map) {
    // One file per test: CTest runs the tests in parallel processes.
    const std::string path = ::testing::TempDir() + "/loop_closure_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    saveMap(map, path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double rotationErrorDegrees(const util::SE3 &a, const util::SE3 &b) { return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI; }

TEST(LoopClosureOptimizer, DriftedChainReturnsToTheTruth) {
    for (const bool icp : {false, true}) {
        SCOPED_TRACE(icp ? "ICP pose" : "matches");
        LoopFixture f;
        Optimizer o(f.parameters);
        const util::SE3 before = f.current().pose;
        // 1 m of drift, plus the 3 degrees of yaw about the origin.
        EXPECT_NEAR((before.translation - f.truth.back().translation).norm(), 1.08, 0.01);
        std::vector<std::vector<int>> oldObservers;
        for (const cv::DMatch &m : f.matches) {
            const IdSet &set = f.map->observingKeyFrameSet(m.trainIdx);
            oldObservers.emplace_back(set.begin(), set.end());
        }
        const util::SE3 icpPose = f.truth.back();
        ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), icp ? &icpPose : nullptr, true, 6, !icp));
        EXPECT_TRUE(o.stats.optimizationAttempted);
        EXPECT_EQ(o.stats.chainLength, 10u);  // ids 20 to 28 and the anchor 12
        EXPECT_FALSE(o.stats.optimizerFailed);
        EXPECT_LT(o.stats.tiltDegrees, 0.1);

        const KeyFrame &current = f.current();
        if (icp) {
            EXPECT_EQ(current.pose.translation, icpPose.translation);
            EXPECT_EQ(current.pose.rotation.coeffs(), icpPose.rotation.coeffs());
        }
        EXPECT_LT((current.pose.translation - f.truth.back().translation).norm(), 0.02);
        EXPECT_LT(rotationErrorDegrees(current.pose, f.truth.back()), 0.2);
        double worst = 0.0;
        for (std::size_t k = 0; k < f.ids.size(); ++k) {
            worst = std::max(worst, (f.keyFrame(int(k)).pose.translation - f.truth[k].translation).norm());
        }
        EXPECT_LT(worst, 0.05);
        RecordProperty(icp ? "icp_chain_worst_mm" : "matches_chain_worst_mm", std::to_string(worst * 1000));
        // The chain's points moved with it.
        for (const MapPoint &p : f.map->mapPoints()) {
            EXPECT_LT((p.position - f.worldPoints[std::size_t(p.id - 1)]).norm(), 0.05) << p.id;
        }
        if (!icp) {
            // The old points merged into the current key frame's.
            for (std::size_t i = 0; i < f.matches.size(); ++i) {
                EXPECT_FALSE(f.map->hasMapPoint(f.matches[i].trainIdx));
                for (int k : oldObservers[i]) EXPECT_TRUE(f.map->hasObservation(k, f.matches[i].queryIdx));
            }
        }
    }
}

TEST(LoopClosureOptimizer, EarlierLoopsLinkHoldsItsKeyFrameInTheChain) {
    // The trail's steps over the first half of the chain are 5 % too long.
    // An earlier loop tied the chain's fifth key frame to the old side at its
    // true relative pose; its link holds the trail's covariance of a step
    // (scaled up), like an odometry link. The loop problem must keep that key
    // frame where the earlier loop put it, which the chain's odometry alone
    // (shortened evenly between the anchor and the current key frame) does not.
    const auto solve = [](bool withLink) {
        slam_test::LoopFixture f;
        for (int k = f.kOld + 1; k <= f.kOld + 4; ++k) {
            f.map->odometryLink(f.ids[std::size_t(k - 1)], f.ids[std::size_t(k)]).relativePose().translation *= 1.05;
        }
        const int held = f.kOld + 4, old = 4;
        if (withLink) {
            LoopClosureLink &link = f.map->addLoopClosureLink(f.ids[std::size_t(held)], f.ids[std::size_t(old)]);
            link.relativePose = f.truth[std::size_t(old)].inverse() * f.truth[std::size_t(held)];
            link.uncertainty = f.map->odometryLink(f.ids[std::size_t(held - 1)], f.ids[std::size_t(held)]).uncertainty();
            for (float &v : link.uncertainty) v *= f.parameters.slam.loopClosureLinkUncertaintyScale;
            link.weight = 1.0;
        }
        Optimizer o(f.parameters);
        EXPECT_TRUE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
        const util::SE3 &truth = f.truth[std::size_t(held)];
        const KeyFrame &k = f.keyFrame(held);
        std::printf("held key frame %s the link: %.4f m %.3f deg\n", withLink ? "with" : "without",
                    (k.pose.translation - truth.translation).norm(), rotationErrorDegrees(k.pose, truth));
        return (k.pose.translation - truth.translation).norm();
    };
    const double without = solve(false);
    const double with = solve(true);
    EXPECT_GT(without, 0.03);
    EXPECT_LT(with, 0.01);
}

TEST(LoopClosureOptimizer, OldKeyFramesPlaceTheMatchedPointsNotTheirStoredPositions) {
    // Both sides of each match stored as a single stereo view places them:
    // off along the ray of the key frame that made them, by up to 30 cm
    // (about what 0.5 px of disparity noise gives at 4 m with a 10 cm
    // baseline). The key frames' observations of them are exact. The loop
    // must tie the current key frame to the old side through the old key
    // frames' observations, and the merged points end where all their
    // observations put them.
    LoopFixture f;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> offset(-0.3, 0.3);
    const util::SE3 currentDrift = f.current().pose * f.truth.back().inverse();
    for (const cv::DMatch &m : f.matches) {
        const IdSet &observers = f.map->observingKeyFrameSet(m.trainIdx);
        const int maker = *std::min_element(observers.begin(), observers.end());
        Eigen::Vector3d &old = f.map->mapPoint(m.trainIdx).position;
        old += offset(rng) * (old - f.truth[std::size_t(maker - 1)].translation).normalized();
        Eigen::Vector3d &seen = f.map->mapPoint(m.queryIdx).position;
        seen += offset(rng) * (seen - (currentDrift * f.truth.back()).translation).normalized();
    }
    Optimizer o(f.parameters);
    ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
    EXPECT_LT((f.current().pose.translation - f.truth.back().translation).norm(), 0.005);
    EXPECT_LT(rotationErrorDegrees(f.current().pose, f.truth.back()), 0.05);
    for (int k = 0; k < f.kOld; ++k) {
        EXPECT_EQ(f.keyFrame(k).pose.translation, f.truth[std::size_t(k)].translation) << k;
    }
    for (const cv::DMatch &m : f.matches) {
        ASSERT_TRUE(f.map->hasMapPoint(m.queryIdx));
        EXPECT_LT((f.map->mapPoint(m.queryIdx).position - f.worldPoints[std::size_t(m.queryIdx - 1)]).norm(), 0.01)
            << m.queryIdx;
    }
}

TEST(LoopClosureOptimizer, PendingCurrentKeyFrameAsTheCoreGivesIt) {
    LoopFixture f(1.0, 3.0, 9, true);
    ASSERT_NE(f.map->pendingKeyFrame(), nullptr);
    Optimizer o(f.parameters);
    ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
    EXPECT_LT((f.current().pose.translation - f.truth.back().translation).norm(), 0.02);
    EXPECT_LT(rotationErrorDegrees(f.current().pose, f.truth.back()), 0.2);
    // The merged points are the pending key frame's; they are stored with it.
    for (const cv::DMatch &m : f.matches) {
        EXPECT_FALSE(f.map->hasMapPoint(m.trainIdx, true));
        EXPECT_LT((f.map->mapPoint(m.queryIdx, true).position - f.worldPoints[std::size_t(m.queryIdx - 1)]).norm(), 0.05);
    }
    f.map->commitPendingKeyFrame();
    EXPECT_TRUE(slam_test::checkMapInvariants(*f.map));
    for (const cv::DMatch &m : f.matches) EXPECT_TRUE(f.map->hasMapPoint(m.queryIdx));
}

TEST(LoopClosureOptimizer, ChainTable) {
    struct Case {
        const char *name;
        int gap;
        bool apply;
        bool dropLink;
        bool shortChain;
        bool result;
        std::uint64_t chainLength;
        bool changes;
    };
    const Case cases[] = {
        {"id gap ends the chain at the older key frame", 6, true, false, false, true, 10, true},
        {"no gap limit reaches the target", 0, true, false, false, true, 21, true},
        {"missing link gives a chain of one", 6, true, true, false, false, 1, false},
        {"chain of two is too short to apply", 6, true, false, true, false, 2, false},
        {"chain of two without apply", 6, false, false, true, true, 2, false},
        {"apply false optimises without writing", 6, false, false, false, true, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        if (c.dropLink) f.map->removeOdometryLink(f.ids[f.ids.size() - 2], f.ids.back());
        Optimizer o(f.parameters);
        const std::string before = serialized(*f.map);
        KeyFrame &current = c.shortChain ? f.map->keyFrame(f.ids[1]) : f.current();
        EXPECT_EQ(o.run(f, current, f.keyFrame(0), nullptr, c.apply, c.gap, !c.shortChain), c.result);
        EXPECT_EQ(o.stats.chainLength, c.chainLength);
        EXPECT_EQ(serialized(*f.map) != before, c.changes);
    }
}

TEST(LoopClosureOptimizer, PointsSharedWithKeyFramesOutsideTheChainStay) {
    LoopFixture f;
    Optimizer o(f.parameters);
    // Ids 20 to 28 form the chain, 12 the anchor, 1 the target; 6 lies outside.
    const int sharedKeyFrame = f.ids[14], outsider = f.ids[5];
    ASSERT_EQ(f.map->findKeyFrame(outsider)->id, 6);
    int shared = -1, chainOnly = -1;
    for (int id : f.map->keyFrameMapPointIds(sharedKeyFrame)) {
        const IdSet &observers = f.map->observingKeyFrameSet(id);
        if (observers.count(f.ids[13]) != 0) continue;  // made by the chain key frame before
        if (shared < 0) {
            shared = id;
        } else {
            chainOnly = id;
            break;
        }
    }
    ASSERT_GE(chainOnly, 0);
    f.map->addObservation(outsider, shared) = f.map->observation(sharedKeyFrame, shared);
    const Eigen::Vector3d sharedBefore = f.map->mapPoint(shared).position;
    const Eigen::Vector3d chainOnlyBefore = f.map->mapPoint(chainOnly).position;
    ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
    EXPECT_EQ(f.map->mapPoint(shared).position, sharedBefore);
    EXPECT_GT((f.map->mapPoint(chainOnly).position - chainOnlyBefore).norm(), 0.1);
}

TEST(LoopClosureOptimizer, ChainVioPosesFollowTheLoopSoThatABundleAdjustmentKeepsIt) {
    // The chain's VIO poses are the drifted trail (1 m and 3 degrees of yaw at
    // the current key frame). Once the loop has moved the chain, the VIO pose
    // priors of a local bundle adjustment must not pull it back: each VIO
    // pose takes its key frame's shift and heading change, and keeps its tilt
    // (the odometry's gravity).
    for (const bool icp : {false, true}) {
        SCOPED_TRACE(icp ? "ICP pose" : "matches");
        LoopFixture f;
        f.parameters.slam.localBundleAdjustmentEnabled = true;
        std::vector<util::SE3> vioBefore;
        for (std::size_t k = 0; k < f.ids.size(); ++k) vioBefore.push_back(f.keyFrame(int(k)).vioPose);
        Optimizer o(f.parameters);
        const util::SE3 icpPose = f.truth.back();
        ASSERT_TRUE(o.run(f, f.current(), f.keyFrame(0), icp ? &icpPose : nullptr, true, 6, !icp));
        for (std::size_t k = 0; k < f.ids.size(); ++k) {
            SCOPED_TRACE(f.ids[k]);
            const KeyFrame &keyFrame = f.keyFrame(int(k));
            const Eigen::Vector3d up = keyFrame.vioPose.rotation.conjugate() * Eigen::Vector3d::UnitZ();
            EXPECT_LT((up - vioBefore[k].rotation.conjugate() * Eigen::Vector3d::UnitZ()).norm(), 1e-9);
            if (int(k) < f.kOld) {
                // The old side and the anchor (id 12) did not move, nor did their VIO poses.
                EXPECT_EQ(keyFrame.vioPose.translation, vioBefore[k].translation);
                EXPECT_EQ(keyFrame.vioPose.rotation.coeffs(), vioBefore[k].rotation.coeffs());
            } else {
                EXPECT_LT((keyFrame.vioPose.translation - keyFrame.pose.translation).norm(), 1e-9);
                EXPECT_LT(rotationErrorDegrees(keyFrame.vioPose, keyFrame.pose), 0.05);
            }
        }
        auto bundleAdjuster = BundleAdjuster::create(f.parameters);
        ASSERT_EQ(bundleAdjuster->localBundleAdjustment(*f.map, -1, BundleAdjuster::WeightFunction()), 0);
        const KeyFrame &current = f.current();
        EXPECT_LT((current.pose.translation - f.truth.back().translation).norm(), 0.02);
        EXPECT_LT(rotationErrorDegrees(current.pose, f.truth.back()), 0.2);
    }
}

TEST(LoopLinkWeight, TheChainIsWeighedAsTheMapsLinksUnderEverySetting) {
    // Settings under which the map's problems weigh an odometry link alike
    // (the factor on its floats, the scales a and b, a fixed map's 0.2 of a)
    // move the loop's chain alike; settings that weigh it differently move it
    // differently. A loop problem that undid some of the scales (to weigh
    // its chain by the bare covariance) would tell the first pairs apart.
    using Set = void (*)(odometry::SlamParameters &);
    struct Case {
        const char *name;
        Set first, second;
        bool alike;
    };
    const Case cases[] = {
        {"a fixed map against a = 0.2",
         [](odometry::SlamParameters &p) {
             p.fixedMap = true;
             p.odometryLinkPositionScale = 1.0f;
             p.odometryLinkRotationScale = 1.0f;
         },
         [](odometry::SlamParameters &p) {
             p.odometryLinkPositionScale = 0.2f;
             p.odometryLinkRotationScale = 1.0f;
         },
         true},
        {"the floats times 4 against a = b = 2",
         [](odometry::SlamParameters &p) {
             p.odometryLinkUncertaintyScale = 4.0f;
             p.odometryLinkPositionScale = 1.0f;
             p.odometryLinkRotationScale = 1.0f;
         },
         [](odometry::SlamParameters &p) {
             p.odometryLinkPositionScale = 2.0f;
             p.odometryLinkRotationScale = 2.0f;
         },
         true},
        {"a = b = 1 against a = 0.25, b = 0.1",
         [](odometry::SlamParameters &p) {
             p.odometryLinkPositionScale = 1.0f;
             p.odometryLinkRotationScale = 1.0f;
         },
         [](odometry::SlamParameters &p) {
             p.odometryLinkPositionScale = 0.25f;
             p.odometryLinkRotationScale = 0.1f;
         },
         false},
    };
    const auto chainAfterTheLoop = [](Set set) {
        LoopFixture f;
        // The trail's steps over the first half of the chain 5 % too long:
        // the chain's links then disagree with the loop, and their weight
        // decides where the chain ends.
        for (int k = f.kOld + 1; k <= f.kOld + 4; ++k) {
            f.map->odometryLink(f.ids[std::size_t(k - 1)], f.ids[std::size_t(k)]).relativePose().translation *= 1.05;
        }
        set(f.parameters.slam);
        // Judged as valid whatever the weights: only the solve is compared.
        f.parameters.slam.odometryLinkValidityThreshold = 1e9f;
        Optimizer o(f.parameters);
        EXPECT_TRUE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
        std::vector<Eigen::Vector3d> chain;
        for (int k = f.kOld; k < f.kOld + f.kChain; ++k) chain.push_back(f.keyFrame(k).pose.translation);
        return chain;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Eigen::Vector3d> first = chainAfterTheLoop(c.first), second = chainAfterTheLoop(c.second);
        double largest = 0.0;
        for (std::size_t i = 0; i < first.size(); ++i) largest = std::max(largest, (first[i] - second[i]).norm());
        if (c.alike) {
            EXPECT_LT(largest, 1e-6);
        } else {
            EXPECT_GT(largest, 1e-4);
        }
    }
}

TEST(LoopClosureOptimizer, FailedChecksLeaveTheMapUnchanged) {
    struct Case {
        const char *name;
        void (*setup)(LoopFixture &);
        bool invalidLinks;
        bool optimizerFailed;
    };
    const Case cases[] = {
        {"optimizer failure",
         [](LoopFixture &f) { f.map->mapPoint(f.matches[0].trainIdx).position.x() = std::nan(""); }, false, true},
        {"tilt above 3 degrees",
         [](LoopFixture &f) {
             KeyFrame &k = f.map->keyFrame(f.ids[15]);
             k.vioPose.rotation = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * k.vioPose.rotation;
         },
         false, false},
        {"flipped gravity (a tilt of 180 degrees, never NaN)",
         [](LoopFixture &f) {
             KeyFrame &k = f.map->keyFrame(f.ids[15]);
             k.vioPose.rotation = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()) * k.vioPose.rotation;
         },
         false, false},
        {"invalid odometry link",
         [](LoopFixture &f) {
             f.map->odometryLinkAt(f.ids[14], f.ids[15]).relativePose().translation += Eigen::Vector3d(1.5, 0, 0);
         },
         true, false},
        {"fewer than 3 landmark inliers", [](LoopFixture &f) { f.parameters.slam.useLandmarks = true; }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        c.setup(f);
        Optimizer o(f.parameters);
        const std::string before = serialized(*f.map);
        EXPECT_FALSE(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6));
        EXPECT_TRUE(serialized(*f.map) == before);
        EXPECT_FALSE(std::isnan(o.stats.tiltDegrees));
        EXPECT_EQ(o.stats.invalidOdometryLinks, c.invalidLinks);
        EXPECT_EQ(o.stats.optimizerFailed, c.optimizerFailed);
    }
}

TEST(LoopClosureOptimizer, TiltAtTheLimitPasses) {
    const auto tilted = [](LoopFixture &f) {
        KeyFrame &k = f.map->keyFrame(f.ids[15]);
        k.vioPose.rotation = Eigen::AngleAxisd(2.5 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * k.vioPose.rotation;
    };
    LoopFixture probe;
    tilted(probe);
    Optimizer measure(probe.parameters);
    ASSERT_TRUE(measure.run(probe, probe.current(), probe.keyFrame(0), nullptr, false, 6));
    // The gravity prior pulls the optimised key frame towards the tilted VIO a little.
    const double tilt = measure.stats.tiltDegrees;
    EXPECT_GT(tilt, 1.5);
    EXPECT_LT(tilt, 2.5);

    // The float limits just above and just below the measured tilt.
    float atOrAbove = float(tilt);
    if (double(atOrAbove) < tilt) atOrAbove = std::nextafter(atOrAbove, 100.0f);
    const float below = std::nextafter(atOrAbove, 0.0f);
    for (const float limit : {atOrAbove, below}) {
        LoopFixture f;
        tilted(f);
        f.parameters.slam.loopClosureMaxTilt = limit;
        Optimizer o(f.parameters);
        EXPECT_EQ(o.run(f, f.current(), f.keyFrame(0), nullptr, true, 6), limit == atOrAbove);
        EXPECT_EQ(o.stats.tiltDegrees, tilt);
    }
}

TEST(LoopClosureOptimizerDeathTest, DetachedChainIsFatal) {
    LoopFixture f;
    Optimizer o(f.parameters);
    // Key frame 1 has no previous key frame.
    KeyFrame &first = f.map->keyFrame(f.ids[0]);
    const util::SE3 pose;
    EXPECT_DEATH(o.run(f, first, f.current(), nullptr, true, 0), "Lumorix ERROR: Sparse: detached loop closure");
    EXPECT_DEATH(o.run(f, first, f.current(), &pose, true, 0), "Lumorix ERROR: ICP:    detached loop closure");
}

}  // namespace
}  // namespace slam
