#include "slam/optimization/multiway_registration.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/optimization/optimization_test_support.hpp"
#include "slam/map/test_support.hpp"

namespace {

util::SE3 yaw(double degrees) {
    return util::SE3(Eigen::Vector3d::Zero(),
                     Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

/// Registration that returns the true relative pose of the two anchors and
/// records the pairs it was asked for.
struct TruthIcp : slam::ICP {
    const std::map<int, util::SE3> *truth;
    std::vector<std::pair<int, int>> *pairs;
    TruthIcp(const std::map<int, util::SE3> *truth, std::vector<std::pair<int, int>> *pairs)
        : truth(truth), pairs(pairs) {}
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        return {};
    }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3 &) override {
        return {};
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&target, const slam::KeyFrame &) override {
        target = nullptr;
        return {};
    }
    Result compute(const slam::KeyFrame &first, const slam::KeyFrame &second, const slam::Uncertainty &uncertainty,
                   float, float, bool fourDof) override {
        EXPECT_FALSE(fourDof);
        pairs->emplace_back(first.id, second.id);
        Result result;
        result.uncertainty = uncertainty;
        result.success = true;
        result.transform = truth->at(first.id).inverse() * truth->at(second.id);
        return result;
    }
};

struct Scan {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::map<int, util::SE3> truth;
    std::vector<std::pair<int, int>> pairs;

    /// Key frames 1..count along x, 0.1 m apart, with a yaw drift of
    /// `driftDegrees` per 10 key frames in their map poses; each carries the
    /// same small cloud in its own frame (when `clouds`), so a group's cloud
    /// lies around its key frames. Key frame `chainStart` (when given) begins
    /// a second chain: it has no previous key frame and no odometry link.
    explicit Scan(int count, double driftDegrees = 1.0, bool clouds = true, int chainStart = 0) {
        std::vector<Eigen::Vector3f> local;
        for (int i = 0; i < 50; ++i) {
            local.emplace_back(0.002f * float(i), 1.0f + 0.01f * float(i % 7), 0.3f * float(i % 3));
        }
        for (int id = 1; id <= count; ++id) {
            const util::SE3 pose(Eigen::Vector3d(0.1 * (id - 1), 0, 0), Eigen::Quaterniond::Identity());
            truth[id] = pose;
            slam::KeyFrame &k = map->addKeyFrame(id);
            k.pose = yaw(driftDegrees * (id - 1) / 10.0) * pose;
            k.vioPose = k.pose;
            if (clouds) {
                k.pointCloud = std::make_shared<util::PointCloud>();
                k.pointCloud->positions = local;
            }
            if (id > 1 && id != chainStart) {
                map->setPreviousKeyFrame(id, id - 1);
                slam::OdometryLink &link = map->odometryLink(id - 1, id);
                link.type = 1;
                link.relativePose() = pose.inverse() * truth[id - 1];
                link.uncertainty() = slam_test::linkUncertainty(0.01, 0.01);
            }
        }
    }

    std::unique_ptr<slam::MultiwayRegistration> registration() {
        return slam::MultiwayRegistration::create(parameters, [this](const odometry::Parameters &, slam::MapSearch *) {
            return std::make_unique<TruthIcp>(&truth, &pairs);
        });
    }
};

// Three groups of ten: the one pair (0, 2) is registered, its link pulls the
// drifted scan back onto the truth, and the first key frame stays fixed.
TEST(MultiwayRegistration, RemovesYawDriftOfAScan) {
    Scan scan(30);
    const util::SE3 first = scan.map->keyFrame(1).pose;
    auto registration = scan.registration();
    ASSERT_TRUE(registration->run(*scan.map));
    ASSERT_EQ(scan.pairs.size(), 1u);
    EXPECT_EQ(scan.pairs[0], std::make_pair(1, 21));
    ASSERT_EQ(registration->pairLinks().size(), 1u);
    const slam::LoopClosureLink &link = registration->pairLinks()[0];
    EXPECT_EQ(link.from, 21);
    EXPECT_EQ(link.to, 1);
    EXPECT_FLOAT_EQ(link.uncertainty[0], 3.0f * slam_test::linkUncertainty(0.01, 0.01)[0]);
    EXPECT_TRUE(scan.map->hasLoopClosureLink(21, 1));
    EXPECT_EQ(scan.map->keyFrame(1).pose.matrix(), first.matrix());
    for (int anchor : {1, 11, 21}) {
        EXPECT_LT((scan.map->keyFrame(anchor).pose.translation - scan.truth[anchor].translation).norm(), 1e-3)
            << anchor;
    }
    EXPECT_TRUE(slam_test::checkMapInvariants(*scan.map));
}

// Four groups; the last begins a second chain, turned well away from the
// first (1.2 rad about a tilted axis), so its anchor (key frame 31) has no
// odometry step of its own: its pair link to key frame 11 takes the
// covariance of key frame 11's step, anisotropic and correlated. The link's
// residual is in key frame 31's axes, and an offset d of key frame 31 counts
// sqrt(d^T (f C)^-1 d) deviations, C that covariance in world axes and f
// loopClosureLinkUncertaintyScale, whichever way key frame 31 is turned.
TEST(MultiwayRegistration, AChainsFirstKeyFrameWeighsTheEarlierAnchorsCovarianceInItsOwnAxes) {
    Scan scan(40, 1.0, true, 31);
    const util::SE3 turn(Eigen::Vector3d::Zero(),
                         Eigen::Quaterniond(Eigen::AngleAxisd(1.2, Eigen::Vector3d(1.0, -2.0, 0.5).normalized())));
    const util::SE3 about31 = util::SE3(scan.truth[31].translation, Eigen::Quaterniond::Identity()) * turn *
                              util::SE3(-scan.truth[31].translation, Eigen::Quaterniond::Identity());
    for (int id = 31; id <= 40; ++id) {
        scan.truth[id] = about31 * scan.truth[id];
        scan.map->keyFrame(id).pose = about31 * scan.map->keyFrame(id).pose;
        scan.map->keyFrame(id).vioPose = scan.map->keyFrame(id).pose;
    }
    // Key frame 11's step, in key frame 10's axes (those of the world here).
    Eigen::Matrix3d l;
    l << 3e-3, 0.0, 0.0, 1.3e-3, 1.5e-3, 0.0, -0.7e-3, 0.4e-3, 0.8e-3;
    const Eigen::Matrix3d covariance = l * l.transpose();
    slam::Uncertainty &step = scan.map->odometryLinkAt(10, 11).uncertainty();
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) step[std::size_t(9 + 3 * col + row)] = float(covariance(row, col));
    }
    scan.parameters.slam.multiwayMaxGroupDistance = 10.0f;

    auto registration = scan.registration();
    testing::internal::CaptureStderr();  // the pair (1, 31) has no step to take: a warning
    ASSERT_TRUE(registration->run(*scan.map));
    testing::internal::GetCapturedStderr();
    const slam::LoopClosureLink *pair = nullptr;
    for (const slam::LoopClosureLink &link : registration->pairLinks()) {
        if (link.from == 31 && link.to == 11) pair = &link;
    }
    ASSERT_NE(pair, nullptr);

    // The link alone between key frame 11 (fixed, at its true pose, whose
    // axes are the world's) and key frame 31 placed where the link puts it,
    // then moved.
    slam::Map &map = *scan.map;
    map.loopClosureLink(31, 11).weight = 1.0;
    map.keyFrame(11).pose = scan.truth[11];
    const util::SE3 exact = map.keyFrame(11).pose * pair->relativePose;
    odometry::Parameters parameters = scan.parameters;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.gravityPriorStd = 0.0f;
    auto optimizer = slam::MapOptimizer::create(parameters);
    auto builder = slam::MapSlice::Builder::create();
    builder->reset(map).addFixedCameras().appendKeyFrame(11).appendKeyFrame(31).setKeyFrameFixed(11, true);
    slam::MapSlice slice;
    builder->build(slice);
    const double f = double(parameters.slam.loopClosureLinkUncertaintyScale);
    for (const Eigen::Vector3d &d : {Eigen::Vector3d(0.004, 0.0, 0.0), Eigen::Vector3d(0.0, 0.004, 0.0),
                                     Eigen::Vector3d(0.0, 0.0, 0.004), Eigen::Vector3d(0.004, -0.003, 0.002)}) {
        SCOPED_TRACE(d.transpose());
        map.keyFrame(31).pose = exact;
        map.keyFrame(31).pose.translation += d;
        Eigen::VectorXd r;
        optimizer->evaluateJacobian(map, &slice, nullptr, &r, nullptr, nullptr);
        ASSERT_EQ(r.size(), 7);
        const double expected = std::sqrt(d.dot((f * covariance).inverse() * d));
        EXPECT_NEAR(r.head<3>().norm(), expected, 1e-3 * expected);
        EXPECT_LT(r.tail<4>().norm(), 1e-9);
    }
}

TEST(MultiwayRegistration, RunsThatFindNoPair) {
    {
        // 25 key frames: groups of 10 and 15, neighbours only.
        Scan scan(25);
        EXPECT_FALSE(scan.registration()->run(*scan.map));
        EXPECT_TRUE(scan.pairs.empty());
    }
    {
        Scan scan(30, 1.0, false);  // no clouds
        EXPECT_FALSE(scan.registration()->run(*scan.map));
        EXPECT_TRUE(scan.pairs.empty());
    }
    {
        Scan scan(30);
        scan.parameters.slam.multiwayMaxGroupDistance = 1.5f;  // the anchors' clouds lie 2 m apart
        EXPECT_FALSE(scan.registration()->run(*scan.map));
        EXPECT_TRUE(scan.pairs.empty());
    }
    {
        Scan scan(30);
        scan.parameters.slam.multiwayGroupKeyFrames = 0;
        EXPECT_FALSE(scan.registration()->run(*scan.map));
    }
    {
        // Neither anchor has an odometry link to take the uncertainty from:
        // the pair is skipped, the process goes on.
        Scan scan(30);
        scan.map->removeOdometryLink(20, 21);
        scan.map->removeOdometryLink(10, 11);
        const util::SE3 before = scan.map->keyFrame(21).pose;
        EXPECT_FALSE(scan.registration()->run(*scan.map));
        EXPECT_TRUE(scan.pairs.empty());
        EXPECT_EQ(scan.map->keyFrame(21).pose.matrix(), before.matrix());
    }
}

}  // namespace
