#include "slam/optimization/multiway_registration.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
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
    /// lies around its key frames.
    explicit Scan(int count, double driftDegrees = 1.0, bool clouds = true) {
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
            if (id > 1) {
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
