// Loop-closure RANSAC on synthetic correspondences with computed truth: a key
// frame of a drifted map whose map points are matched to old map points at the
// true positions, with wrong matches mixed in.

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/loop/loop_closure_ransac.hpp"
#include "slam/loop/loop_test_support.hpp"
#include "slam/map/map.hpp"
#include "theia/random.hpp"

namespace {

constexpr int kKeyFrame = 100;
constexpr int kOldKeyFrame = 1;
constexpr double kFocal = 400.0;

/// A pinhole camera 0 (and camera 1, 0.1 m to the side), key frame 100 of a
/// map that drifted by `drift` from the old map's frame, old key frame 1.
struct Scene {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    /// Key frame to old-map coordinates, the truth.
    util::SE3 truePose{Eigen::Vector3d(0.3, -0.2, 1.0),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()))};
    /// Old-map to current-map coordinates.
    util::SE3 drift{Eigen::Vector3d(0.25, 0.1, -0.05),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ()))};
    std::mt19937 rng{7};
    int nextId = 1000;

    explicit Scene(bool drifted = true) {
        if (!drifted) drift = util::SE3();
        for (int c = 0; c < 2; ++c) {
            slam::Camera &camera = map->addCamera(c);
            camera.id = c;
            camera.pose = util::SE3(Eigen::Vector3d(-0.1 * c, 0, 0), Eigen::Quaterniond::Identity());
            const double p[4] = {kFocal, kFocal, 320.0, 240.0};
            camera.model = slam::Camera::Model::create(1, p, 4);
        }
        map->addKeyFrame(kOldKeyFrame);
        slam::KeyFrame &kf = map->addKeyFrame(kKeyFrame);
        kf.pose = drift * truePose;
    }
    const slam::Camera &camera() const { return map->camera(0); }
    const slam::KeyFrame &keyFrame() const { return map->keyFrame(kKeyFrame); }

    /// A random point in front of the key frame, old-map coordinates.
    Eigen::Vector3d randomPoint() {
        std::uniform_real_distribution<double> u(-1.0, 1.0), z(2.0, 8.0);
        // One draw per statement, y before x (here and below), so that every
        // compiler builds the same scenes.
        const double depth = z(rng);
        const double y = 0.5 * depth * u(rng);
        return truePose * Eigen::Vector3d(0.7 * depth * u(rng), y, depth);
    }
    Eigen::Vector2f pixelOf(const Eigen::Vector3d &oldMapPoint, int camera = 0) const {
        const Eigen::Vector3d p = map->camera(camera).pose * (truePose.inverse() * oldMapPoint);
        return Eigen::Vector2f(float(kFocal * p.x() / p.z() + 320.0), float(kFocal * p.y() / p.z() + 240.0));
    }
    /// A map point of the key frame at `point` (old-map coordinates, stored
    /// drifted) seen by `camera` with Gaussian pixel noise.
    int current(const Eigen::Vector3d &point, double noise, int camera = 0) {
        const int id = nextId++;
        map->addMapPoint(id).position = drift * point;
        slam::MapPointObservation &o = map->addObservation(kKeyFrame, id);
        std::normal_distribution<float> n(0.0f, float(noise));
        slam::MapPointObservation::KeyPoint k;
        k.cameraId = camera;
        const float dy = n(rng);
        k.point = pixelOf(point, camera) + Eigen::Vector2f(n(rng), dy);
        o.keyPoints.push_back(k);
        return id;
    }
    /// An old map point at `point`.
    int old(const Eigen::Vector3d &point) {
        const int id = nextId++;
        map->addMapPoint(id).position = point;
        map->addObservation(kOldKeyFrame, id).keyPoints.resize(1);
        return id;
    }
};

struct RecordingPublisher : slam::DebugPublisher {};

using slam_test::angleDegrees;

bool sameMatch(const cv::DMatch &a, const cv::DMatch &b) {
    return a.queryIdx == b.queryIdx && a.trainIdx == b.trainIdx && a.distance == b.distance;
}

// 40 % wrong matches (each at least 20 px off), 0.5 px noise: the kept
// matches are exactly the pose finder's inliers in sorted order (the debug
// output flags them), at least 95 % of the true ones and no wrong one; the pose
// is the truth within 1 cm and 0.1 degrees. Without a publisher the same
// matches are kept.
TEST(LoopClosureRansac, KeepsExactlyTheInliersInSortedOrder) {
    std::vector<cv::DMatch> keptWith;
    for (bool withPublisher : {true, false}) {
        SCOPED_TRACE(withPublisher);
        Scene s;
        RecordingPublisher publisher;
        auto ransac = slam::LoopClosureRansac::create(s.parameters, withPublisher ? &publisher : nullptr);
        std::vector<cv::DMatch> matches;
        std::vector<int> currentIds, oldIds;
        std::vector<Eigen::Vector3d> points;
        for (int i = 0; i < 120; ++i) {
            points.push_back(s.randomPoint());
            currentIds.push_back(s.current(points.back(), 0.5));
            oldIds.push_back(s.old(points.back()));
        }
        std::uniform_int_distribution<int> distance(0, 40), any(0, 119);
        for (int i = 0; i < 120; ++i) matches.emplace_back(currentIds[i], oldIds[i], -1, float(distance(s.rng)));
        for (int w = 0; w < 80; ++w) {
            int i, j;
            do {
                i = any(s.rng);
                j = any(s.rng);
            } while ((s.pixelOf(points[i]) - s.pixelOf(points[j])).norm() < 20.0f);
            matches.emplace_back(currentIds[i], oldIds[j], -1, float(distance(s.rng)));
        }
        std::shuffle(matches.begin(), matches.end(), s.rng);
        std::vector<cv::DMatch> sorted = matches;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        const auto isTrue = [](const cv::DMatch &m) { return m.trainIdx == m.queryIdx + 1; };

        slam::LoopClosureRansac::Result out;
        ransac->run(*s.map, s.keyFrame(), s.camera(), matches, out);
        EXPECT_GE(matches.size(), 114u);  // 95 % of the true matches
        EXPECT_TRUE(std::all_of(matches.begin(), matches.end(), isTrue));
        EXPECT_TRUE(out.refined);
        const util::SE3 truth = s.truePose.inverse();
        EXPECT_LT((out.pose.translation - truth.translation).norm(), 0.01);
        EXPECT_LT(angleDegrees(out.pose, truth), 0.1);
        if (withPublisher) {
            EXPECT_TRUE(out.pnpRefined);
            ASSERT_EQ(out.debugPairs.size(), sorted.size());
            std::vector<cv::DMatch> inliers;
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (!out.debugPairs[i].inlier) continue;
                inliers.push_back(sorted[i]);
                // The estimate moves an inlier's old point onto its current one.
                EXPECT_LT((out.debugPairs[i].movedOldPoint - out.debugPairs[i].currentPoint).norm(), 0.05f);
            }
            ASSERT_EQ(matches.size(), inliers.size());
            for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_TRUE(sameMatch(matches[i], inliers[i])) << i;
            EXPECT_EQ(Eigen::Map<const Eigen::Matrix4f>(out.debugPose.data()), out.pose.matrix().cast<float>());
            keptWith = matches;
        } else {
            EXPECT_TRUE(out.debugPairs.empty());
            EXPECT_FALSE(out.pnpRefined);
            ASSERT_EQ(matches.size(), keptWith.size());
            for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_TRUE(sameMatch(matches[i], keptWith[i])) << i;
        }
    }
}

// De-duplication of kept inliers with one set for old and current ids: a
// repeated pair, two current points on one old point, one current point on two
// old points at the same place, and an old point that is a later match's
// current point: the earlier (smaller distance) match stays.
TEST(LoopClosureRansac, AnswersDoNotDependOnTheCallersRandomEngine) {
    // SLAM may run on the odometry's thread, whose sample consensus shares
    // that thread's engine: the RANSAC neither depends on nor disturbs it.
    std::vector<cv::DMatch> first;
    util::SE3 firstPose;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Scene s;
        std::mt19937 &engine = theia::ThreadRandomEngine();
        engine.seed(round == 0 ? 1u : 777u);
        for (int i = 0; i < 1000 * round; ++i) engine();
        const std::mt19937 before = engine;
        auto ransac = slam::LoopClosureRansac::create(s.parameters, nullptr);
        EXPECT_TRUE(engine == before);
        std::vector<cv::DMatch> matches;
        std::uniform_int_distribution<int> any(0, 59);
        std::vector<int> currentIds, oldIds;
        for (int i = 0; i < 60; ++i) {
            const Eigen::Vector3d x = s.randomPoint();
            currentIds.push_back(s.current(x, 0.5));
            oldIds.push_back(s.old(x));
            matches.emplace_back(currentIds.back(), oldIds.back(), -1, float(i % 7));
        }
        for (int w = 0; w < 40; ++w) matches.emplace_back(currentIds[any(s.rng)], oldIds[any(s.rng)], -1, 3.0f);
        slam::LoopClosureRansac::Result out;
        ransac->run(*s.map, s.keyFrame(), s.camera(), matches, out);
        EXPECT_TRUE(engine == before);
        ASSERT_TRUE(out.refined);
        if (round == 0) {
            first = matches;
            firstPose = out.pose;
            continue;
        }
        ASSERT_EQ(matches.size(), first.size());
        for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_TRUE(sameMatch(matches[i], first[i])) << i;
        EXPECT_EQ(out.pose.matrix(), firstPose.matrix());
    }
}

TEST(LoopClosureRansac, DeduplicatesOldAndCurrentIdsInOneSet) {
    Scene s(false);
    auto ransac = slam::LoopClosureRansac::create(s.parameters, nullptr);
    std::vector<cv::DMatch> matches, expected;
    for (int i = 0; i < 40; ++i) {
        const Eigen::Vector3d p = s.randomPoint();
        const int c = s.current(p, 0.0);
        const int o = s.old(p);
        matches.emplace_back(c, o, -1, 10.0f);
        expected.emplace_back(c, o, -1, 10.0f);
        switch (i % 5) {
            case 0:  // the same pair again
                matches.emplace_back(c, o, -1, 20.0f);
                break;
            case 1:  // a second current point at the same place
                matches.emplace_back(s.current(p, 0.0), o, -1, 20.0f);
                break;
            case 2:  // a second old point at the same place
                matches.emplace_back(c, s.old(p), -1, 20.0f);
                break;
            case 3:  // the current point as the old point of another current point
                matches.emplace_back(s.current(p, 0.0), c, -1, 20.0f);
                break;
            default:
                break;
        }
    }
    std::reverse(matches.begin(), matches.end());  // the sort restores the order
    slam::LoopClosureRansac::Result out;
    ransac->run(*s.map, s.keyFrame(), s.camera(), matches, out);
    ASSERT_EQ(matches.size(), expected.size());
    std::reverse(expected.begin(), expected.end());  // equal distances keep their input order
    for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_TRUE(sameMatch(matches[i], expected[i])) << i;
}

// Failures leave no match and the pose as it was: too few correspondences,
// matches whose key point is in another camera, the pose finder's refinement
// switched off (matches kept, not refined).
TEST(LoopClosureRansac, FailuresAndUnrefinedPoses) {
    const util::SE3 sentinel(Eigen::Vector3d(9, 9, 9), Eigen::Quaterniond::Identity());
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        Scene s;
        const int minInliers = int(s.parameters.slam.loopClosureMinInliers);
        if (variant == 3) {
            s.parameters.odometry.pnpDlsRefinement = false;
            s.parameters.odometry.pnpPointSetAlignment = false;
        }
        auto ransac = slam::LoopClosureRansac::create(s.parameters, nullptr);
        std::vector<cv::DMatch> matches;
        // 0: one match short; 1: all in camera 1; 2: two matches; 3: plenty.
        const int count = variant == 0 ? minInliers - 1 : variant == 2 ? 2 : 60;
        for (int i = 0; i < count; ++i) {
            const Eigen::Vector3d p = s.randomPoint();
            const int c = s.current(p, 0.3, variant == 1 ? 1 : 0);
            matches.emplace_back(c, s.old(p), -1, float(i));
        }
        slam::LoopClosureRansac::Result out;
        out.pose = sentinel;
        ransac->run(*s.map, s.keyFrame(), s.camera(), matches, out);
        EXPECT_FALSE(out.refined);
        if (variant < 3) {
            EXPECT_TRUE(matches.empty());
            EXPECT_EQ(out.pose.translation, sentinel.translation);
        } else {
            EXPECT_EQ(matches.size(), 60u);
            EXPECT_LT((out.pose.translation - s.truePose.inverse().translation).norm(), 0.05);
        }
    }
}

TEST(LoopClosureRansacDeathTest, ObservationWithoutKeyPoints) {
    Scene s;
    const Eigen::Vector3d p = s.randomPoint();
    const int c = s.current(p, 0.0);
    s.map->observation(kKeyFrame, c).keyPoints.clear();
    std::vector<cv::DMatch> matches{cv::DMatch(c, s.old(p), -1, 0.0f)};
    auto ransac = slam::LoopClosureRansac::create(s.parameters, nullptr);
    slam::LoopClosureRansac::Result out;
    EXPECT_DEATH(ransac->run(*s.map, s.keyFrame(), s.camera(), matches, out), "Lumorix ERROR: x:[0-9]+");
}

}  // namespace
