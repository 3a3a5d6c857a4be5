#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/optimization/optimization_test_support.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam::Map;
using slam::MapOptimizer;
using slam::MapSlice;
using slam_test::Scene;
using slam_test::SceneOptions;
using slam_test::quietParameters;

/// Every camera, every key frame (the first fixed) and every map point.
MapSlice wholeMap(const Map &map, int fixedKeyFrame = 1) {
    MapSlice slice;
    slice.setFromMap(map, nullptr);
    if (fixedKeyFrame > 0) slice.fixed.insert({MapSlice::kKeyFrame, fixedKeyFrame});
    return slice;
}

TEST(SlamMapOptimizer, GlobalProblemRecoversPosesAndPointsAndFlagsTheOutliers) {
    SceneOptions options;
    options.outlierFraction = 0.05;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    synthetic::Random random(77);
    slam_test::perturbPoses(map, random, 0.05, 2.0 * M_PI / 180.0, {1});
    slam_test::perturbPoints(map, random, 0.03);

    odometry::Parameters parameters = quietParameters();
    parameters.slam.odometryLinkUncertaintyScale = 2.0f;
    parameters.slam.loopClosureLinkScale = 2.0f;
    auto optimizer = MapOptimizer::create(parameters);
    const MapSlice slice = wholeMap(map);
    std::map<std::pair<int, int>, slam::Uncertainty> links;
    for (const auto &[pair, link] : map.odometryLinks()) links[pair] = link.uncertainty();

    ASSERT_EQ(optimizer->optimize(map, &slice), 0);
    const slam_test::PoseErrors errors = slam_test::poseErrors(map, scene.truePoses);
    EXPECT_LT(errors.positionRms, 0.005);
    EXPECT_LT(errors.rotationRmsDegrees, 0.1);
    EXPECT_TRUE(slam_test::checkMapInvariants(map));
    EXPECT_TRUE(map.keyFrame(1).pose.translation == scene.truePoses[1].translation);

    double pointSum = 0.0;
    int pointCount = 0;
    for (const slam::MapPoint &p : map.mapPoints()) {
        if (map.observationCount(p.id) < 5) continue;
        pointSum += (p.position - scene.truePoints[p.id]).squaredNorm();
        ++pointCount;
    }
    ASSERT_GT(pointCount, 500);
    const double pointRms = std::sqrt(pointSum / pointCount);
    // 1 px at 400 px focal length, 0.1 m baseline and about 0.5 m of motion
    // leaves the points at 2 to 4 m with about 13 mm of depth error.
    EXPECT_LT(pointRms, 0.015);

    // The walk judges each key point; an observation is flagged when any of its
    // key points is.
    std::set<std::pair<int, int>> flagged;
    std::set<std::pair<int, int>> walked;
    optimizer->forEachReprojectionResidual(map, [&](int k, int m, int, bool outlier) {
        walked.insert({k, m});
        if (outlier) flagged.insert({k, m});
    });
    std::size_t truePositives = 0;
    for (const auto &pair : flagged) truePositives += scene.outliers.count(pair);
    const std::size_t falsePositives = flagged.size() - truePositives;
    const std::size_t inliers = walked.size() - scene.outliers.size();
    EXPECT_GT(scene.outliers.size(), 300u);
    EXPECT_GE(double(truePositives), 0.95 * double(scene.outliers.size()));
    EXPECT_LT(double(falsePositives), 0.01 * double(inliers));
    RecordProperty("poseRmsMicrometres", int(errors.positionRms * 1e6));
    RecordProperty("pointRmsMicrometres", int(pointRms * 1e6));
    RecordProperty("outliersFlagged", int(truePositives));
    RecordProperty("outliers", int(scene.outliers.size()));
    RecordProperty("falsePositives", int(falsePositives));

    // Removing them keeps the map consistent.
    for (const auto &[k, m] : flagged) map.removeObservation(k, m);
    EXPECT_TRUE(slam_test::checkMapInvariants(map));

    // The scales act on copies: the stored uncertainties never change.
    const MapSlice remaining = wholeMap(map);
    for (int i = 0; i < 9; ++i) optimizer->optimize(map, &remaining);
    for (const auto &[pair, link] : map.odometryLinks()) EXPECT_TRUE(link.uncertainty() == links[pair]);
}

Eigen::VectorXd residuals(MapOptimizer &optimizer, Map &map, const MapSlice &slice,
                          Eigen::MatrixXd *jacobian = nullptr) {
    Eigen::VectorXd r;
    optimizer.evaluateJacobian(map, &slice, jacobian, &r, nullptr, nullptr);
    return r;
}

SceneOptions smallScene() {
    SceneOptions options;
    options.keyFrames = 4;
    options.landmarks = 300;
    options.links = false;
    return options;
}

/// Key frames only (the given ones), cameras fixed.
MapSlice keyFramesOnly(const Map &map, std::initializer_list<int> ids, std::initializer_list<int> fixed = {}) {
    auto builder = MapSlice::Builder::create();
    builder->reset(map).addFixedCameras();
    for (int id : ids) builder->appendKeyFrame(id);
    for (int id : fixed) builder->setKeyFrameFixed(id, true);
    MapSlice slice;
    builder->build(slice);
    return slice;
}

TEST(SlamMapOptimizer, ReferenceKeyFrameKeepsItsPositionAndGetsAGaugeResidual) {
    SceneOptions options = smallScene();
    options.keyFrames = 5;
    options.pixelNoise = 0.0;  // the solve then ends at zero cost, gauge residual included
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    synthetic::Random random(3);
    slam_test::perturbPoses(map, random, 0.02, 1.0 * M_PI / 180.0);
    auto optimizer = MapOptimizer::create(quietParameters());

    MapSlice withFixed = wholeMap(map, 3);
    MapSlice withReference = wholeMap(map, 0);
    withReference.referenceKeyFrameId = 3;
    Eigen::MatrixXd jFixed, jReference;
    const Eigen::VectorXd rFixed = residuals(*optimizer, map, withFixed, &jFixed);
    const Eigen::VectorXd rReference = residuals(*optimizer, map, withReference, &jReference);
    // The reference key frame keeps 3 orientation columns and adds one residual.
    EXPECT_EQ(jReference.cols(), jFixed.cols() + 3);
    EXPECT_EQ(rReference.size(), rFixed.size() + 1);

    const util::SE3 before = map.keyFrame(3).pose;
    ASSERT_EQ(optimizer->optimize(map, &withReference), 0);
    EXPECT_TRUE(map.keyFrame(3).pose.translation == before.translation);
    EXPECT_GT(slam_test::angleBetween(map.keyFrame(3).pose.rotation, before.rotation), 1e-4);
    // The yaw is pinned to the VIO pose: the z part of q (x) q_vio* vanishes.
    EXPECT_LT(std::abs((map.keyFrame(3).pose.rotation * map.keyFrame(3).vioPose.rotation.conjugate()).z()), 1e-5);
    EXPECT_TRUE(slam_test::checkMapInvariants(map));
}

TEST(SlamMapOptimizer, DepthResidualsVanishAtTheTruthAndWeighNothingWithOneCamera) {
    {
        SceneOptions options = smallScene();
        options.depthObservations = true;
        options.pixelNoise = 0.0;
        options.depthNoise = 0.0;
        Scene scene = slam_test::makeScene(options);
        auto optimizer = MapOptimizer::create(quietParameters());
        const Eigen::VectorXd r = residuals(*optimizer, *scene.map, wholeMap(*scene.map));
        ASSERT_GT(r.size(), 150);
        EXPECT_LT(r.lpNorm<Eigen::Infinity>(), 1e-3);  // key points and depths are floats
    }
    for (int cameras : {1, 2}) {
        SCOPED_TRACE(cameras);
        SceneOptions options = smallScene();
        options.cameras = cameras;
        options.depthObservations = true;
        Scene scene = slam_test::makeScene(options);
        auto optimizer = MapOptimizer::create(quietParameters());
        const Eigen::VectorXd r = residuals(*optimizer, *scene.map, wholeMap(*scene.map));
        ASSERT_GT(r.size(), 150);
        ASSERT_EQ(r.size() % 3, 0);
        double depthPart = 0.0, rayPart = 0.0;
        for (Eigen::Index i = 0; i < r.size(); i += 3) {
            depthPart += std::abs(r[i + 2]);
            rayPart += std::abs(r[i]) + std::abs(r[i + 1]);
        }
        // The depth-weight matrix is zero with one camera: ray and depth rows alike.
        if (cameras == 1) {
            EXPECT_EQ(depthPart + rayPart, 0.0);
        } else {
            EXPECT_GT(depthPart, 0.0);
            EXPECT_GT(rayPart, 0.0);
        }
    }
}

TEST(SlamMapOptimizer, OutlierTestDividesTheCostByTheResidualDimension) {
    // One observation, slightly off; the threshold is placed between its
    // squared residual over 3 and over 2.
    for (bool withDepth : {false, true}) {
        SCOPED_TRACE(withDepth);
        SceneOptions options = smallScene();
        options.keyFrames = 1;
        options.depthObservations = withDepth;
        options.pixelNoise = 0.0;
        Scene scene = slam_test::makeScene(options);
        Map &map = *scene.map;
        // makeScene keeps points seen twice: with one key frame, add one by hand.
        map.addMapPoint(1).position = scene.truePoses[1] * Eigen::Vector3d(0.1, -0.2, 2.0);
        slam::MapPointObservation &o = map.addObservation(1, 1);
        o.keyPoints.push_back({0, Eigen::Vector2f(0.05f + 0.003f, -0.1f)});
        o.isStereo = withDepth;
        o.depth = float(Eigen::Vector3d(0.1, -0.2, 2.0).norm() * 1.01);
        odometry::Parameters parameters = quietParameters();
        auto optimizer = MapOptimizer::create(parameters);
        const Eigen::VectorXd r = residuals(*optimizer, map, wholeMap(map, 0));
        ASSERT_EQ(r.size(), withDepth ? 3 : 2);
        const double squared = r.squaredNorm();
        ASSERT_LT(squared, 2.0);  // inside the Huber region: r is the plain residual
        parameters.slam.reprojectionOutlierThreshold = float(std::sqrt(squared * 0.45));
        int calls = 0;
        optimizer->forEachReprojectionResidual(map, [&](int k, int m, int camera, bool outlier) {
            ++calls;
            EXPECT_EQ(k, 1);
            EXPECT_EQ(m, 1);
            EXPECT_EQ(camera, 0);
            EXPECT_EQ(outlier, !withDepth);  // |r|^2 / 2 > 0.45 |r|^2 > |r|^2 / 3
        });
        EXPECT_EQ(calls, 1);
    }
}

TEST(SlamMapOptimizer, PoseGraphWeightIsTheInformationOfTheTrailsCovariance) {
    // W^T W against the inverse of the covariance the floats describe, with
    // the scales' division; blocks of zeros carry no information, and a block
    // that claims less than the floor deviations (or is indefinite) is held
    // there.
    const double a = 0.25, b = 0.1, floor = slam::kMinLinkPositionStd, angleFloor = slam::kMinLinkAngleStd;
    Eigen::Matrix3d correlated;
    correlated << 4e-6, 1e-6, 0.0, 1e-6, 3e-6, 5e-7, 0.0, 5e-7, 2e-6;
    struct Case {
        const char *name;
        Eigen::Matrix3d position;
        double angleStd;
        Eigen::Matrix3d information;
        double angleInformation;
    };
    const Case cases[] = {
        {"diagonal", 1e-6 * Eigen::Matrix3d::Identity(), 1e-3, 1e6 / (a * a) * Eigen::Matrix3d::Identity(),
         1e6 / (b * b)},
        {"correlated", correlated, 2e-4, correlated.inverse() / (a * a), 2.5e7 / (b * b)},
        {"zero", Eigen::Matrix3d::Zero(), 0.0, Eigen::Matrix3d::Zero(), 0.0},
        {"below the floors", 1e-12 * Eigen::Matrix3d::Identity(), 1e-8,
         Eigen::Matrix3d::Identity() / (floor * floor), 1.0 / (angleFloor * angleFloor)},
        {"indefinite", Eigen::Vector3d(1e-6, -1e-6, 1e-6).asDiagonal(), 1e-3,
         Eigen::Vector3d(1e6 / (a * a), 1.0 / (floor * floor), 1e6 / (a * a)).asDiagonal(), 1e6 / (b * b)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slam::Uncertainty u{};
        const double s = std::sqrt(3.0) * c.angleStd * c.angleStd / 4.0;
        for (int i = 0; i < 3; ++i) u[std::size_t(4 * i)] = float(s);
        for (int col = 0; col < 3; ++col) {
            for (int row = 0; row < 3; ++row) u[std::size_t(9 + 3 * col + row)] = float(c.position(row, col));
        }
        const Eigen::Matrix<double, 6, 6> w = slam::poseGraphWeight(u, a, b).cast<double>();
        const Eigen::Matrix<double, 6, 6> information = w.transpose() * w;
        EXPECT_LE((information.topLeftCorner<3, 3>() - c.information).norm(), 1e-4 * c.information.norm());
        EXPECT_LE((information.bottomRightCorner<3, 3>() - c.angleInformation * Eigen::Matrix3d::Identity()).norm(),
                  1e-4 * c.angleInformation);
        EXPECT_EQ((information.topRightCorner<3, 3>()).norm(), 0.0);
    }
    // The helper the scenes use stands for the deviations it is given.
    const Eigen::Matrix<float, 6, 6> w = slam::poseGraphWeight(slam_test::linkUncertainty(0.01, 0.002, a, b), a, b);
    EXPECT_NEAR(w(0, 0), 100.0f, 1e-2f);
    EXPECT_NEAR(w(3, 3), 500.0f, 5e-2f);
}

struct LinkCase {
    const char *name;
    bool fixedMap;
    bool zeroUncertainty;
};

TEST(SlamMapOptimizer, PoseGraphWeightsFollowTheScalesAndNeverTouchTheLink) {
    const LinkCase cases[] = {{"plain", false, false}, {"fixed map", true, false}, {"zero uncertainty", false, true}};
    double plainPosition = 0.0, plainRotation = 0.0;
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options = smallScene();
        options.keyFrames = 2;
        options.links = true;
        Scene scene = slam_test::makeScene(options);
        Map &map = *scene.map;
        slam::OdometryLink &link = map.odometryLinkAt(1, 2);
        if (c.zeroUncertainty) link.uncertainty().fill(0.0f);
        map.keyFrame(2).pose.translation += Eigen::Vector3d(0.05, 0.0, 0.0);
        const slam::Uncertainty stored = link.uncertainty();
        odometry::Parameters parameters = quietParameters();
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.odometryLinkUncertaintyScale = 3.0f;
        auto optimizer = MapOptimizer::create(parameters);
        const MapSlice slice = keyFramesOnly(map, {1, 2}, {1});
        const Eigen::VectorXd r = residuals(*optimizer, map, slice);
        ASSERT_EQ(r.size(), 6);
        int walked = 0;
        optimizer->forEachPoseGraphResidual(map, [&](int from, int to, bool consistent) {
            ++walked;
            EXPECT_EQ(from, 1);
            EXPECT_EQ(to, 2);
            EXPECT_EQ(consistent, c.zeroUncertainty);
        });
        EXPECT_EQ(walked, 1);
        const double position = r.head<3>().norm(), rotation = r.tail<3>().norm();
        if (c.zeroUncertainty) {
            EXPECT_EQ(r.norm(), 0.0);
        } else if (!c.fixedMap) {
            plainPosition = position;
            plainRotation = rotation;
            EXPECT_GT(position, 0.0);
        } else {
            EXPECT_NEAR(position / plainPosition, 5.0, 1e-4);
            EXPECT_NEAR(rotation, plainRotation, 1e-6 * plainRotation + 1e-12);
        }
        for (int i = 0; i < 10; ++i) optimizer->optimize(map, &slice);
        EXPECT_TRUE(link.uncertainty() == stored);
    }
}

TEST(SlamMapOptimizer, LinkResidualIsTheErrorInDeviationsOfTheLinksCovariance) {
    // Key frame 1 turned well away from the world's axes, the link (odometry
    // or loop closure) holding the relative pose exactly, its covariance
    // anisotropic and correlated in key frame 1's axes. Key frame 2 moved by
    // a world offset d: the position residual is the offset seen from key
    // frame 1, e = R_1^T d, in deviations of the covariance the settings
    // describe: sqrt(e^T (f a^2 C)^-1 e), f the uncertainty factor and a the
    // position scale (times 0.2 with a fixed map). Key frame 2 turned by
    // 0.1 degree instead: the rotation residual is the angle in deviations of
    // sqrt(f b^2 v), v the angle variance.
    Eigen::Matrix3d l;
    l << 3e-3, 0.0, 0.0, 1.3e-3, 1.5e-3, 0.0, -0.7e-3, 0.4e-3, 0.8e-3;
    const Eigen::Matrix3d covariance = l * l.transpose();
    const double angleStd = 2e-3;
    slam::Uncertainty u{};
    for (int i = 0; i < 3; ++i) u[std::size_t(4 * i)] = float(std::sqrt(3.0) * angleStd * angleStd / 4.0);
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) u[std::size_t(9 + 3 * col + row)] = float(covariance(row, col));
    }
    struct Case {
        const char *name;
        bool loopLink;
        double a, b;
        bool fixedMap;
        float factor;
        double positionDivisor;  // a, times 0.2 with a fixed map
    };
    const Case cases[] = {
        {"odometry link, scales 1", false, 1.0, 1.0, false, 1.0f, 1.0},
        {"odometry link, a 0.25, b 0.1", false, 0.25, 0.1, false, 1.0f, 0.25},
        {"odometry link, fixed map, a 2.5, b 2", false, 2.5, 2.0, true, 1.0f, 0.5},
        {"odometry link, uncertainty times 3", false, 1.0, 1.0, false, 3.0f, 1.0},
        {"loop-closure link, a 0.5, b 0.3, times 3", true, 0.5, 0.3, false, 3.0f, 0.5},
    };
    const Eigen::Vector3d offset(0.004, -0.003, 0.002);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool turn : {false, true}) {
            SceneOptions options = smallScene();
            options.keyFrames = 2;
            Scene scene = slam_test::makeScene(options);
            Map &map = *scene.map;
            slam::KeyFrame &a = map.keyFrame(1), &b = map.keyFrame(2);
            a.pose.rotation = Eigen::AngleAxisd(1.2, Eigen::Vector3d(1.0, -2.0, 0.5).normalized()) * a.pose.rotation;
            a.vioPose = a.pose;
            const util::SE3 exact = b.pose.inverse() * a.pose;
            if (c.loopLink) {
                // A loop-closure link from key frame 2 to 1 is in key frame 2's axes.
                slam::LoopClosureLink &link = map.addLoopClosureLink(2, 1);
                link.relativePose = a.pose.inverse() * b.pose;
                link.uncertainty = u;
            } else {
                map.setPreviousKeyFrame(2, 1);
                slam::OdometryLink &link = map.odometryLink(1, 2);
                link.type = slam::OdometryLink::kMeasured;
                link.relativePose() = exact;
                link.uncertainty() = u;
            }
            const Eigen::Matrix3d axes = (c.loopLink ? b : a).pose.rotation.toRotationMatrix();
            const double angle = 0.1 * M_PI / 180.0;
            if (turn) {
                b.pose.rotation = b.pose.rotation * Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, 1.0, -0.2).normalized());
            } else {
                b.pose.translation += offset;
            }
            odometry::Parameters parameters = quietParameters();
            parameters.slam.odometryLinkPositionScale = float(c.a);
            parameters.slam.odometryLinkRotationScale = float(c.b);
            parameters.slam.fixedMap = c.fixedMap;
            parameters.slam.odometryLinkUncertaintyScale = c.loopLink ? 1.0f : c.factor;
            parameters.slam.loopClosureLinkScale = c.loopLink ? c.factor : 1.0f;
            auto optimizer = MapOptimizer::create(parameters);
            const Eigen::VectorXd r = residuals(*optimizer, map, keyFramesOnly(map, {1, 2}, {1}));
            ASSERT_EQ(r.size(), c.loopLink ? 7 : 6);
            const double f = double(c.factor);
            if (turn) {
                const double expected = angle / std::sqrt(f * c.b * c.b * angleStd * angleStd);
                EXPECT_NEAR(r.segment<3>(3).norm(), expected, 1e-3 * expected);
            } else {
                const Eigen::Vector3d e = axes.transpose() * offset;
                const Eigen::Matrix3d scaled = f * c.positionDivisor * c.positionDivisor * covariance;
                const double expected = std::sqrt(e.dot(scaled.inverse() * e));
                EXPECT_NEAR(r.head<3>().norm(), expected, 1e-3 * expected);
                EXPECT_LT(r.segment<3>(3).norm(), 1e-9);
            }
        }
    }
}

// Two key frames whose odometry link holds their relative pose exactly (the
// first one's VIO orientation says where up is), the second then turned by one
// degree about `axis`.
Scene turnedAgainstAnExactLink(const Eigen::Vector3d &axis) {
    SceneOptions options = smallScene();
    options.keyFrames = 2;
    options.links = true;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    const slam::KeyFrame &a = map.keyFrame(1), &b = map.keyFrame(2);
    map.keyFrame(1).vioPose = a.pose;
    slam::OdometryLink &link = map.odometryLinkAt(1, 2);
    link.relativePose().translation = b.pose.rotation.conjugate() * (a.pose.translation - b.pose.translation);
    link.relativePose().rotation = b.pose.rotation.conjugate() * a.pose.rotation;
    slam::KeyFrame &second = map.keyFrame(2);
    second.pose.rotation = Eigen::AngleAxisd(M_PI / 180.0, axis) * second.pose.rotation;
    return scene;
}

TEST(SlamMapOptimizer, LinkHeadingWeightScalesOnlyTheTurnAboutGravity) {
    // The second key frame turned by one degree about the vertical (a heading
    // change) or about a horizontal axis (a tilt): the heading weight scales
    // the link's rotation residual of the first and leaves the second, and
    // the position rows, as they were.
    struct Case {
        const char *name;
        Eigen::Vector3d axis;
        double rotationRatio;
    };
    const Case cases[] = {{"heading", Eigen::Vector3d::UnitZ(), 0.1},
                          {"tilt", Eigen::Vector3d::UnitX(), 1.0},
                          {"tilt about y", Eigen::Vector3d::UnitY(), 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = turnedAgainstAnExactLink(c.axis);
        Map &map = *scene.map;
        const odometry::Parameters parameters = quietParameters();
        auto optimizer = MapOptimizer::create(parameters);
        const MapSlice slice = keyFramesOnly(map, {1, 2}, {1});
        const Eigen::VectorXd honest = residuals(*optimizer, map, slice);
        optimizer->setLinkHeadingWeight(0.1);
        const Eigen::VectorXd soft = residuals(*optimizer, map, slice);
        ASSERT_EQ(honest.size(), 6);
        ASSERT_EQ(soft.size(), 6);
        EXPECT_GT(honest.tail<3>().norm(), 0.0);
        EXPECT_NEAR(soft.tail<3>().norm() / honest.tail<3>().norm(), c.rotationRatio, 2e-3);
        EXPECT_NEAR((soft.head<3>() - honest.head<3>()).norm(), 0.0, 1e-6 * honest.head<3>().norm() + 1e-12);
        optimizer->setLinkHeadingWeight(1.0);
        EXPECT_NEAR((residuals(*optimizer, map, slice) - honest).norm(), 0.0, 1e-12);
    }
}

TEST(SlamMapOptimizer, StoredWeightsWalkJudgesTheLinkAsARebuildWould) {
    // A problem built with a softened heading and a link whose position
    // information was cut (its covariance times 16): the walk at the stored weights reads the link as
    // the map holds it afterwards (heading weight 1), exactly as a problem
    // rebuilt on those weights does, on either side of the threshold; the
    // problem's own walk, on the soft weights, passes both.
    Scene scene = turnedAgainstAnExactLink(Eigen::Vector3d::UnitZ());
    Map &map = *scene.map;
    slam::OdometryLink &link = map.odometryLinkAt(1, 2);
    map.keyFrame(2).pose.translation += Eigen::Vector3d(0.01, -0.02, 0.005);
    const slam::Uncertainty stored = link.uncertainty();
    const MapSlice slice = keyFramesOnly(map, {1, 2}, {1});

    odometry::Parameters parameters = quietParameters();
    auto optimizer = MapOptimizer::create(parameters);
    const double honest = residuals(*optimizer, map, slice).squaredNorm();  // 2 cost
    ASSERT_GT(honest, 0.0);
    for (double ratio : {1.001, 0.999}) {
        SCOPED_TRACE(ratio);
        parameters.slam.odometryLinkValidityThreshold = float(ratio * honest);
        const bool consistent = ratio > 1.0;
        optimizer->setLinkHeadingWeight(0.1);
        for (std::size_t i = 9; i < 18; ++i) link.uncertainty()[i] *= 16.0f;
        residuals(*optimizer, map, slice);
        link.uncertainty() = stored;
        int calls = 0;
        optimizer->forEachPoseGraphResidual(map, [&](int, int, bool valid) { EXPECT_TRUE(valid); });
        optimizer->forEachPoseGraphResidualAtStoredWeights(map, [&](int from, int to, bool valid) {
            ++calls;
            EXPECT_EQ(from, 1);
            EXPECT_EQ(to, 2);
            EXPECT_EQ(valid, consistent);
        });
        EXPECT_EQ(calls, 1);
        optimizer->setLinkHeadingWeight(1.0);
        residuals(*optimizer, map, slice);
        optimizer->forEachPoseGraphResidual(map, [&](int, int, bool valid) { EXPECT_EQ(valid, consistent); });
    }
}

TEST(SlamMapOptimizer, LoopLinkOutsideTheSliceIsLeftAlone) {
    SceneOptions options = smallScene();
    options.keyFrames = 6;
    options.links = true;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    slam::LoopClosureLink &loop = map.addLoopClosureLink(6, 1);
    // Inconsistent by 0.5 m: the switch gives way when it can.
    loop.relativePose = map.keyFrame(1).pose.inverse() * map.keyFrame(6).pose;
    loop.relativePose.translation += Eigen::Vector3d(0.5, 0.0, 0.0);
    loop.uncertainty = map.odometryLinkAt(5, 6).uncertainty();
    loop.weight = 0.75;
    auto optimizer = MapOptimizer::create(quietParameters());

    const MapSlice without = keyFramesOnly(map, {2, 3, 4, 5, 6}, {2});
    const MapSlice with = keyFramesOnly(map, {1, 2, 3, 4, 5, 6}, {1});
    EXPECT_EQ(residuals(*optimizer, map, without).size(), 4 * 6);
    EXPECT_EQ(residuals(*optimizer, map, with).size(), 5 * 6 + 7);
    optimizer->optimize(map, &without);
    EXPECT_EQ(loop.weight, 0.75);
    optimizer->optimize(map, &with);
    EXPECT_NE(loop.weight, 0.75);
    EXPECT_GE(loop.weight, 0.0);
}

TEST(SlamMapOptimizer, ExternalPoseVanishesAtTheTruePoseWithALeverArm) {
    for (bool orientation : {true, false}) {
        SCOPED_TRACE(orientation);
        SceneOptions options = smallScene();
        options.keyFrames = 1;
        Scene scene = slam_test::makeScene(options);
        Map &map = *scene.map;
        const Eigen::Matrix3f leverRotation =
            Eigen::AngleAxisf(0.3f, Eigen::Vector3f(0.2f, 1.0f, 0.1f).normalized()).toRotationMatrix();
        Eigen::Matrix4f s = Eigen::Matrix4f::Identity();
        s.block<3, 3>(0, 0) = leverRotation;
        s.block<3, 1>(0, 3) = Eigen::Vector3f(0.06f, -0.08f, 0.0f);  // 0.1 m
        const util::SE3 measured = scene.truePoses[1] * util::SE3::fromMatrix(s.cast<double>());
        slam::ExternalPoseMeasurement::Data data;
        data.position = measured.translation;
        data.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;  // 10 cm
        data.hasOrientation = true;
        data.orientation = measured.rotation.coeffs();
        data.orientationCovariance = Eigen::Matrix3d::Identity() * 0.0025;
        data.keyFrameToMeasurement = s;
        map.addExternalPoseMeasurement(1) = slam::ExternalPoseMeasurement(1, data);

        odometry::Parameters parameters = quietParameters();
        parameters.slam.useAbsolutePosePrior = true;
        parameters.slam.slamPriorOrientation = orientation;
        auto optimizer = MapOptimizer::create(parameters);
        const MapSlice slice = keyFramesOnly(map, {1});
        const Eigen::VectorXd r = residuals(*optimizer, map, slice);
        ASSERT_EQ(r.size(), orientation ? 6 : 3);
        EXPECT_LT(r.norm(), 1e-9);

        // Off by 5 cm it pulls the key frame back onto the measurement.
        map.keyFrame(1).pose.translation += Eigen::Vector3d(0.0, 0.05, 0.0);
        EXPECT_NEAR(residuals(*optimizer, map, slice).norm(), 0.5, 1e-3);
        ASSERT_EQ(optimizer->optimize(map, &slice), 0);
        EXPECT_LT(residuals(*optimizer, map, slice).norm(), 1e-6);
        if (orientation) {
            EXPECT_LT((map.keyFrame(1).pose.translation - scene.truePoses[1].translation).norm(), 1e-6);
        }
    }
}

// An external pose counts an offset of the key frame in standard deviations
// of the covariance the caller gave: sqrt(d^T C^-1 d) for a world offset d,
// whatever the covariance's shape and whichever way the key frame and the
// measured frame are turned, and with the altitude ignored the same of the
// horizontal position alone (the 2x2 block's inverse) and nothing for a
// vertical offset. With the orientation, a turn by a small angle t about a
// unit axis a of the measured frame counts t sqrt(a^T Q^-1 a). A covariance
// of zeros carries no information; a tiny one is held at the floors. A
// direction whose variance is zero or negative carries none either, and the
// others keep their weight. An orientation without information (its
// covariance zeros, negative as the -1 of a recording without
// `orientationVariance`, or not finite, or not a rotation at all) makes the
// pose its position alone: a caller's placeholder (identity) under a turned
// key frame weighs the position by the same rule, in world axes with the
// lever arm, and adds no orientation residual.
TEST(SlamMapOptimizer, ExternalPoseCountsOffsetsInDeviationsOfItsCovariance) {
    const auto rotation = [](double angle, const Eigen::Vector3d &axis) {
        return Eigen::Matrix3d(Eigen::AngleAxisd(angle, axis.normalized()));
    };
    const Eigen::Matrix3d turn = rotation(0.9, Eigen::Vector3d(0.3, -0.5, 0.8));
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d flat = Eigen::Vector3d(0.01, 0.01, 1e-4).asDiagonal();  // 10 cm across, 1 cm up
    const Eigen::Matrix3d axes = rotation(0.7, Eigen::Vector3d(1.0, 2.0, -0.5));
    const Eigen::Matrix3d correlated = axes * Eigen::Vector3d(0.04, 0.01, 0.0025).asDiagonal() * axes.transpose();
    // Metres across, as a GNSS fix gives.
    const Eigen::Matrix3d wide = axes * Eigen::Vector3d(4.0, 2.25, 0.5).asDiagonal() * axes.transpose();
    const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
    const Eigen::Matrix3d tiny = identity * 1e-14;  // held at 0.1 mm and 1e-5 rad
    const Eigen::Matrix3d isotropicAngle = identity * 0.0025;  // 0.05 rad
    const Eigen::Matrix3d anisotropicAngle = Eigen::Vector3d(1e-4, 4e-4, 2.5e-3).asDiagonal();
    const Eigen::Matrix3d notFinite = identity * std::numeric_limits<double>::quiet_NaN();
    const Eigen::Matrix3d infinite = identity * std::numeric_limits<double>::infinity();
    // A key frame tilted well off upright, as a GNSS user's camera may be.
    const Eigen::Matrix3d steep = rotation(1.3, Eigen::Vector3d(1.0, 0.4, -0.3));
    // One direction without information among two that keep theirs: the
    // truth is the information of the other two.
    const Eigen::Matrix3d negativeDirection =
        axes * Eigen::Vector3d(0.04, -0.01, 0.0025).asDiagonal() * axes.transpose();
    const Eigen::Matrix3d zeroDirection = axes * Eigen::Vector3d(0.04, 0.0, 0.0025).asDiagonal() * axes.transpose();
    const Eigen::Matrix3d twoDirections = axes * Eigen::Vector3d(25.0, 0.0, 400.0).asDiagonal() * axes.transpose();
    const Eigen::Matrix3d negativeVertical = Eigen::Vector3d(0.01, 0.04, -0.01).asDiagonal();
    const Eigen::Matrix3d horizontalOnly = Eigen::Vector3d(100.0, 25.0, 0.0).asDiagonal();
    const Eigen::Matrix3d negativeAcross = Eigen::Vector3d(-0.01, 0.04, 0.01).asDiagonal();
    const Eigen::Matrix3d yOnly = Eigen::Vector3d(0.0, 25.0, 0.0).asDiagonal();
    const Eigen::Matrix3d unitVariance = identity * -1.0;  // a recording without `orientationVariance`
    const Eigen::Matrix3d smallNegativeVariance = identity * -1e-6;

    // The orientation the measurement states: the measured frame's, as the
    // key frame and the lever turn it, or a caller's placeholder.
    enum Measured { kAsTurned, kIdentity, kZeros };
    struct Case {
        const char *name;
        bool orientation;
        bool ignoreAltitude;
        Eigen::Matrix3d keyFrameRotation;
        Eigen::Matrix3d leverRotation;  // the measured frame in the key frame's
        Eigen::Matrix3d positionCovariance;
        Eigen::Matrix3d orientationCovariance;
        Measured measured = kAsTurned;
        // The truth of the position's information where the covariance
        // itself is not one to invert (a direction without information).
        const Eigen::Matrix3d *positionTruth = nullptr;
    };
    const Eigen::Matrix3d lever = rotation(0.4, Eigen::Vector3d(0.2, 1.0, 0.1));
    const Case cases[] = {
        {"flat, altitude ignored, upright", true, true, identity, identity, flat, isotropicAngle},
        {"flat, altitude ignored, upright, position only", false, true, identity, identity, flat, isotropicAngle},
        {"flat, altitude ignored, turned", true, true, turn, lever, flat, isotropicAngle},
        {"flat, altitude ignored, turned, position only", false, true, turn, lever, flat, isotropicAngle},
        {"isotropic, turned", true, false, turn, lever, identity * 0.01, isotropicAngle},
        {"flat, turned", true, false, turn, lever, flat, isotropicAngle},
        {"flat, turned, position only", false, false, turn, lever, flat, isotropicAngle},
        {"correlated, turned", true, false, turn, lever, correlated, anisotropicAngle},
        {"correlated, turned, position only", false, false, turn, lever, correlated, anisotropicAngle},
        {"correlated, altitude ignored, turned", true, true, turn, lever, correlated, anisotropicAngle},
        {"correlated, altitude ignored, position only", false, true, turn, lever, correlated, anisotropicAngle},
        {"wide, altitude ignored, turned", true, true, turn, lever, wide, isotropicAngle},
        {"wide, altitude ignored, position only", false, true, turn, lever, wide, isotropicAngle},
        {"zero position covariance", true, false, turn, lever, zero, isotropicAngle},
        {"zero position covariance, position only", false, false, turn, lever, zero, isotropicAngle},
        {"zero orientation covariance", true, false, turn, lever, correlated, zero},
        {"zero covariances, altitude ignored", true, true, turn, lever, zero, zero},
        {"tiny covariances", true, false, turn, lever, tiny, tiny},
        {"tiny covariance, position only", false, false, turn, lever, tiny, tiny},
        // A placeholder orientation without information under a turned key frame.
        {"flat, placeholder, steep", true, false, steep, lever, flat, zero, kIdentity},
        {"flat, altitude ignored, placeholder, steep", true, true, steep, lever, flat, zero, kIdentity},
        {"flat, altitude ignored, placeholder, upright lever", true, true, steep, identity, flat, zero, kIdentity},
        {"correlated, placeholder, turned", true, false, turn, lever, correlated, zero, kIdentity},
        {"correlated, altitude ignored, placeholder, turned", true, true, turn, lever, correlated, zero,
         kIdentity},
        {"correlated, placeholder, variance not finite", true, false, steep, lever, correlated, notFinite,
         kIdentity},
        {"wide, altitude ignored, placeholder, variance infinite", true, true, turn, lever, wide, infinite,
         kIdentity},
        {"flat, placeholder, position only", false, false, steep, lever, flat, zero, kIdentity},
        {"correlated, altitude ignored, placeholder, position only", false, true, turn, lever, correlated,
         isotropicAngle, kIdentity},
        {"correlated, orientation of zeros", true, false, steep, lever, correlated, isotropicAngle, kZeros},
        // A negative orientation variance is no information: the position alone.
        {"isotropic, placeholder, variance -1, steep", true, false, steep, lever, identity * 0.01, unitVariance,
         kIdentity},
        {"isotropic, placeholder, variance -1e-6, steep", true, false, steep, lever, identity * 0.01,
         smallNegativeVariance, kIdentity},
        {"isotropic, variance -1, turned", true, false, turn, lever, identity * 0.01, unitVariance},
        {"correlated, altitude ignored, placeholder, variance -1", true, true, turn, lever, correlated, unitVariance,
         kIdentity},
        // A position direction with a variance at or below zero weighs nothing.
        {"negative direction", true, false, turn, lever, negativeDirection, isotropicAngle, kAsTurned,
         &twoDirections},
        {"negative direction, position only", false, false, steep, lever, negativeDirection, isotropicAngle,
         kAsTurned, &twoDirections},
        {"zero direction", true, false, turn, lever, zeroDirection, isotropicAngle, kAsTurned, &twoDirections},
        {"zero direction, placeholder", true, false, steep, lever, zeroDirection, unitVariance, kIdentity,
         &twoDirections},
        {"negative vertical", true, false, turn, lever, negativeVertical, isotropicAngle, kAsTurned, &horizontalOnly},
        {"negative vertical, altitude ignored", true, true, turn, lever, negativeVertical, isotropicAngle, kAsTurned,
         &horizontalOnly},
        {"negative across, altitude ignored", true, true, turn, lever, negativeAcross, isotropicAngle, kAsTurned,
         &yOnly},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options = smallScene();
        options.keyFrames = 1;
        Scene scene = slam_test::makeScene(options);
        Map &map = *scene.map;
        util::SE3 keyFramePose = scene.truePoses[1];
        keyFramePose.rotation = Eigen::Quaterniond(c.keyFrameRotation);
        slam::ExternalPoseMeasurement::Data data;
        data.keyFrameToMeasurement.setIdentity();
        data.keyFrameToMeasurement.topLeftCorner<3, 3>() = c.leverRotation.cast<float>();
        data.keyFrameToMeasurement.topRightCorner<3, 1>() = Eigen::Vector3f(0.06f, -0.08f, 0.02f);
        data.positionCovariance = c.positionCovariance;
        data.hasOrientation = true;
        data.orientationCovariance = c.orientationCovariance;
        slam::ExternalPoseMeasurement &measurement = map.addExternalPoseMeasurement(1);
        measurement = slam::ExternalPoseMeasurement(1, data);
        // The measured pose from the transform as the measurement stores it
        // (in floats).
        const util::SE3 measured =
            keyFramePose * util::SE3::fromMatrix(measurement.data().keyFrameToMeasurement.cast<double>());
        const Eigen::Quaterniond stated = c.measured == kAsTurned  ? measured.rotation
                                          : c.measured == kIdentity ? Eigen::Quaterniond::Identity()
                                                                    : Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
        measurement.data().position = measured.translation;
        measurement.data().orientation = stated.coeffs();

        odometry::Parameters parameters = quietParameters();
        parameters.slam.useAbsolutePosePrior = true;
        parameters.slam.slamPriorOrientation = c.orientation;
        parameters.slam.absolutePoseIgnoreAltitude = c.ignoreAltitude;
        auto optimizer = MapOptimizer::create(parameters);
        const MapSlice slice = keyFramesOnly(map, {1});

        // The truth: the information of the stated covariance, or of the
        // horizontal position alone; none for zeros, a covariance not finite
        // or one without a positive variance; the floors for a tiny one.
        const auto information = [](const Eigen::Matrix3d &covariance, double floor, bool horizontalOnly) {
            Eigen::Matrix3d info = Eigen::Matrix3d::Zero();
            if (!covariance.allFinite() || covariance.isZero(0.0) || covariance.diagonal().maxCoeff() < 0.0) {
                return info;
            }
            if (horizontalOnly) {
                info.topLeftCorner<2, 2>() = covariance.topLeftCorner<2, 2>().inverse();
            } else {
                info = covariance.inverse();
            }
            return Eigen::Matrix3d(info.cwiseMin(1.0 / (floor * floor)));  // only a multiple of I reaches it here
        };
        const Eigen::Matrix3d positionInformation =
            c.positionTruth ? *c.positionTruth
                            : information(c.positionCovariance, slam::kMinLinkPositionStd, c.ignoreAltitude);
        const Eigen::Matrix3d angleInformation = c.measured == kZeros
                                                     ? Eigen::Matrix3d::Zero()
                                                     : information(c.orientationCovariance, slam::kMinLinkAngleStd,
                                                                   false);
        // Without orientation information the prior is the position alone.
        const bool withOrientation = c.orientation && !angleInformation.isZero(0.0);

        // The world axes, one between them and the axes of the correlated
        // covariances (the second the one without information in those
        // built on it).
        const std::vector<Eigen::Vector3d> directions = {
            Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
            Eigen::Vector3d(0.6, -0.48, 0.64), axes.col(0), axes.col(1), axes.col(2)};
        for (const Eigen::Vector3d &direction : directions) {
            SCOPED_TRACE(direction.transpose());
            const Eigen::Vector3d offset = 0.05 * direction;
            map.keyFrame(1).pose = keyFramePose;
            map.keyFrame(1).pose.translation += offset;
            const Eigen::VectorXd r = residuals(*optimizer, map, slice);
            EXPECT_EQ(r.size(), withOrientation ? 6 : 3);
            const double expected = std::sqrt(offset.dot(positionInformation * offset));
            EXPECT_NEAR(r.norm(), expected, 1e-4 * std::max(expected, 1.0));
        }

        map.keyFrame(1).pose = keyFramePose;
        EXPECT_LT(residuals(*optimizer, map, slice).norm(), 1e-9);
        if (!c.orientation) continue;
        for (const Eigen::Vector3d &axis : directions) {
            SCOPED_TRACE(axis.transpose());
            const double angle = 0.01;
            measurement.data().orientation = (stated * Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis))).coeffs();
            const Eigen::VectorXd r = residuals(*optimizer, map, slice);
            const double expected = angle * std::sqrt(axis.dot(angleInformation * axis));
            EXPECT_NEAR(r.norm(), expected, 1e-4 * std::max(expected, 1.0));
        }
        measurement.data().orientation = stated.coeffs();
    }
}

TEST(SlamMapOptimizer, ExternalPoseKindsAndTheVioPriorSwitch) {
    SceneOptions options = smallScene();
    options.keyFrames = 2;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    map.keyFrame(2).hasVioPrior = true;
    map.addExternalPoseMeasurement(2).setKind(2);
    const MapSlice slice = keyFramesOnly(map, {1, 2}, {1});

    odometry::Parameters parameters = quietParameters();
    parameters.slam.useVioAbsolutePrior = true;
    {
        testing::internal::CaptureStderr();
        auto optimizer = MapOptimizer::create(parameters);
        EXPECT_EQ(residuals(*optimizer, map, slice).size(), 6);  // the VIO prior; kind 2 ignored
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    parameters.slam.useAbsolutePosePrior = true;
    testing::internal::CaptureStderr();
    auto optimizer = MapOptimizer::create(parameters);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Lumorix WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
              "-useLandmarks\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(residuals(*optimizer, map, slice).size(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    map.addExternalPoseMeasurement(2).setKind(3);
    EXPECT_DEATH(residuals(*optimizer, map, slice), "Lumorix ERROR: unsupported 3");
    parameters.slam.alternativeOptimizerBackend = true;
    EXPECT_DEATH(MapOptimizer::create(parameters), "Lumorix ERROR: built without support 2");
}

// The VIO pose prior weighs its errors by the odometry's covariance of the VIO
// pose plus the configured deviations: the squared residual is the errors'
// Mahalanobis norm under that sum, whatever square root the weight takes; with
// no covariance the deviations alone, and a damaged covariance falls back to
// them too.
TEST(SlamMapOptimizer, VioPriorWeighsItsErrorsByTheOdometrysCovariance) {
    SceneOptions options = smallScene();
    options.keyFrames = 2;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    slam::KeyFrame &keyFrame = map.keyFrame(2);
    keyFrame.hasVioPrior = true;
    keyFrame.vioPose = keyFrame.pose;
    keyFrame.vioPose.translation += Eigen::Vector3d(0.03, -0.01, 0.02);
    const Eigen::AngleAxisd tilt(0.01, Eigen::Vector3d(1, 2, -1).normalized());
    keyFrame.vioPose.rotation = (keyFrame.vioPose.rotation * Eigen::Quaterniond(tilt)).normalized();
    // The prior's errors of the map pose, in the VIO pose's axes.
    const Eigen::Quaterniond turn = keyFrame.vioPose.rotation.conjugate() * keyFrame.pose.rotation;
    Eigen::Matrix<double, 6, 1> e;
    e.head<3>() = keyFrame.vioPose.rotation.conjugate() * (keyFrame.pose.translation - keyFrame.vioPose.translation);
    e.tail<3>() = 2.0 * turn.vec();
    const MapSlice slice = keyFramesOnly(map, {1, 2}, {1});
    odometry::Parameters parameters = quietParameters();
    parameters.slam.useVioAbsolutePrior = true;
    const double p = parameters.slam.vioPriorPositionStd, o = parameters.slam.vioPriorOrientationStd;
    Eigen::Matrix<double, 6, 1> deviations;
    deviations << p, p, p, o, o, o;
    auto optimizer = MapOptimizer::create(parameters);

    Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Random();
    const Eigen::Matrix<double, 6, 6> covariance = 1e-4 * (a * a.transpose() + Eigen::Matrix<double, 6, 6>::Identity());
    Eigen::Matrix<double, 6, 6> broken = Eigen::Matrix<double, 6, 6>::Zero();
    broken(0, 0) = -1.0;
    struct Case {
        const char *name;
        Eigen::Matrix<double, 6, 6> covariance, expected;
    };
    const Eigen::Matrix<double, 6, 6> deviationsOnly = deviations.cwiseProduct(deviations).asDiagonal();
    const Case cases[] = {{"no covariance", Eigen::Matrix<double, 6, 6>::Zero(), deviationsOnly},
                          {"the odometry's covariance", covariance, covariance + deviationsOnly},
                          {"a damaged covariance", broken, deviationsOnly}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keyFrame.vioPoseCovariance = c.covariance.cast<float>();
        const Eigen::VectorXd r = residuals(*optimizer, map, slice);
        ASSERT_EQ(r.size(), 6);
        const double mahalanobis = e.dot(c.expected.ldlt().solve(e));
        EXPECT_NEAR(r.squaredNorm(), mahalanobis, 1e-5 * mahalanobis);
        const Eigen::Matrix<float, 6, 6> w = slam::vioPriorWeight(c.covariance.cast<float>(), float(p), float(o));
        const Eigen::Matrix<double, 6, 6> product = w.cast<double>().transpose() * w.cast<double>() * c.expected;
        EXPECT_LT((product - Eigen::Matrix<double, 6, 6>::Identity()).cwiseAbs().maxCoeff(), 1e-4);
    }
}

TEST(SlamMapOptimizer, DepthObservationWithVariableIntrinsicsUsesTheCurrentIntrinsics) {
    SceneOptions options = smallScene();
    options.depthObservations = true;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    // Pinhole models with unit focal length: model coordinates stay normalized.
    const double unit[4] = {1.0, 1.0, 0.0, 0.0};
    for (slam::Camera &camera : map.cameras()) camera.model = slam::Camera::Model::create(1, unit, 4);
    synthetic::Random random(5);
    slam_test::perturbPoses(map, random, 0.01, 0.5 * M_PI / 180.0, {1});
    const MapSlice slice = wholeMap(map);
    Scene copy = slam_test::makeScene(options);
    for (slam::Camera &camera : copy.map->cameras()) camera.model = slam::Camera::Model::create(1, unit, 4);
    for (slam::KeyFrame &k : copy.map->keyFrames()) k.pose = map.keyFrame(k.id).pose;

    odometry::Parameters parameters = quietParameters();
    auto fixedIntrinsics = MapOptimizer::create(parameters);
    EXPECT_EQ(fixedIntrinsics->optimize(*copy.map, &slice), 0);
    parameters.slam.optimizeIntrinsics = true;
    auto variableIntrinsics = MapOptimizer::create(parameters);
    EXPECT_EQ(variableIntrinsics->optimize(map, &slice), 0);
    int depthRecords = 0;
    variableIntrinsics->forEachReprojectionResidual(map, [&](int, int, int, bool) { ++depthRecords; });
    EXPECT_GT(depthRecords, 50);
    // Depth residuals alone do not move the intrinsics, and they weigh as with
    // fixed intrinsics.
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(map.camera(0).model->parameters()) == Eigen::Vector4d(1, 1, 0, 0));
    for (const slam::KeyFrame &k : map.keyFrames()) {
        EXPECT_LT((k.pose.translation - copy.map->keyFrame(k.id).pose.translation).norm(), 1e-9);
    }
}

TEST(SlamMapOptimizer, VariableIntrinsicsAreRefined) {
    SceneOptions options;
    options.keyFrames = 10;
    options.pixelNoise = 0.0;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    // Pinhole models with unit focal length see the normalized key points;
    // start them off by 1 % in focal length and 0.005 in principal point.
    const double wrong[4] = {1.01, 0.99, 0.005, -0.005};
    for (slam::Camera &camera : map.cameras()) camera.model = slam::Camera::Model::create(1, wrong, 4);
    odometry::Parameters parameters = quietParameters();
    parameters.slam.optimizeIntrinsics = true;
    parameters.slam.optimizerIterations = 100;
    auto optimizer = MapOptimizer::create(parameters);
    MapSlice slice = wholeMap(map);
    EXPECT_EQ(optimizer->optimize(map, &slice), 0);
    // Focal length and depth trade off weakly over a 10-key-frame handheld
    // sweep: the solve stops (function tolerance) at about 1.5e-3 from the
    // truth, a tenth of the starting error.
    const double start = (Eigen::Map<const Eigen::Vector4d>(wrong) - Eigen::Vector4d(1, 1, 0, 0)).norm();
    for (const slam::Camera &camera : map.cameras()) {
        const Eigen::Map<const Eigen::Vector4d> p(camera.model->parameters());
        EXPECT_LT((p - Eigen::Vector4d(1, 1, 0, 0)).norm(), 0.2 * start) << camera.id << ": " << p.transpose();
    }
    EXPECT_LT(slam_test::poseErrors(map, scene.truePoses).positionRms, 0.005);
    // Fixed cameras keep their intrinsics.
    for (slam::Camera &camera : map.cameras()) camera.model = slam::Camera::Model::create(1, wrong, 4);
    slice.fixed.insert({MapSlice::kCamera, 0});
    optimizer->optimize(map, &slice);
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(map.camera(0).model->parameters()) ==
                Eigen::Map<const Eigen::Vector4d>(wrong));
    EXPECT_FALSE(Eigen::Map<const Eigen::Vector4d>(map.camera(1).model->parameters()) ==
                 Eigen::Map<const Eigen::Vector4d>(wrong));
}

TEST(SlamMapOptimizer, LandmarkCornersPlaceTheKeyFrameAndRevealAMisplacedTag) {
    for (bool variableIntrinsics : {false, true}) {
        SCOPED_TRACE(variableIntrinsics);
        SceneOptions options = smallScene();
        options.keyFrames = 1;
        Scene scene = slam_test::makeScene(options);
        Map &map = *scene.map;
        if (variableIntrinsics) {
            const double unit[4] = {1.0, 1.0, 0.0, 0.0};
            for (slam::Camera &camera : map.cameras()) camera.model = slam::Camera::Model::create(1, unit, 4);
        }
        const util::SE3 &truth = scene.truePoses[1];
        // Three tags in front of camera 0; tags 1 and 2 carry corner depths (the
        // stereo case that must not abort with variable intrinsics).
        const Eigen::Vector3d centres[3] = {{-0.4, 0.0, 2.0}, {0.4, 0.1, 2.5}, {0.0, -0.3, 3.0}};
        for (int t = 0; t < 3; ++t) {
            slam::Landmark &landmark = map.addLandmark(t + 1);
            slam::LandmarkObservation &observation = map.addLandmarkObservation(1, t + 1);
            observation.cameraId = 0;
            observation.hasCornerDepths = t < 2;
            for (int c = 0; c < 4; ++c) {
                const Eigen::Vector3d corner(c % 2 ? 0.15 : -0.15, c / 2 ? 0.15 : -0.15, 0.0);
                const Eigen::Vector3d local = centres[t] + corner;
                landmark.corners.push_back(truth * local);
                observation.corners.push_back((local.head<2>() / local.z()).cast<float>());
                if (observation.hasCornerDepths) observation.cornerDepths.push_back(float(local.norm()));
            }
        }
        odometry::Parameters parameters = quietParameters();
        parameters.slam.useLandmarks = true;
        parameters.slam.optimizeIntrinsics = variableIntrinsics;
        auto optimizer = MapOptimizer::create(parameters);
        MapSlice slice;
        auto builder = MapSlice::Builder::create();
        builder->reset(map).addFixedCameras().appendKeyFrame(1).build(slice);
        map.keyFrame(1).pose.translation += Eigen::Vector3d(0.02, -0.01, 0.01);
        ASSERT_EQ(optimizer->optimize(map, &slice), 0);
        EXPECT_LT((map.keyFrame(1).pose.translation - truth.translation).norm(), 1e-5);
        std::set<int> outliers;
        int calls = 0;
        const auto walk = [&] {
            outliers.clear();
            calls = 0;
            optimizer->forEachLandmarkResidual(map, [&](int k, int l, bool outlier) {
                EXPECT_EQ(k, 1);
                ++calls;
                if (outlier) outliers.insert(l);
            });
        };
        walk();
        EXPECT_EQ(calls, 3);
        EXPECT_TRUE(outliers.empty());

        // One corner of tag 3 detected 30 px off: the other corners hold the
        // pose, and one bad corner flags the whole tag.
        map.landmarkObservation(1, 3).corners[0].x() += float(30.0 / slam_test::kFocalLength);
        optimizer->optimize(map, &slice);
        walk();
        EXPECT_EQ(outliers, std::set<int>({3}));
        EXPECT_LT((map.keyFrame(1).pose.translation - truth.translation).norm(), 0.03);
        // An observation removed after the solve is not reported.
        map.removeLandmarkObservation(1, 2);
        walk();
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(slam_test::checkMapInvariants(map));
    }
}

TEST(SlamMapOptimizer, EmptyAndDegenerateProblemsSolveToNothing) {
    auto optimizer = MapOptimizer::create(quietParameters());
    auto empty = Map::create();
    EXPECT_EQ(optimizer->optimize(*empty, nullptr), 1);
    MapSlice none;
    EXPECT_EQ(optimizer->optimize(*empty, &none), 1);
    int calls = 0;
    optimizer->forEachReprojectionResidual(*empty, [&](int, int, int, bool) { ++calls; });
    optimizer->forEachPoseGraphResidual(*empty, [&](int, int, bool) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(optimizer->forEachReprojectionResidual(*empty, {}), std::bad_function_call);

    // One key frame and nothing that constrains it.
    SceneOptions options = smallScene();
    options.keyFrames = 1;
    Scene scene = slam_test::makeScene(options);
    const util::SE3 before = scene.map->keyFrame(1).pose;
    EXPECT_EQ(optimizer->optimize(*scene.map, nullptr), 1);
    EXPECT_TRUE(scene.map->keyFrame(1).pose.translation == before.translation);

    // Normalized cameras have no intrinsics to vary: optimizeIntrinsics leaves
    // their residuals as they are.
    odometry::Parameters parameters = quietParameters();
    parameters.slam.optimizeIntrinsics = true;
    auto withIntrinsics = MapOptimizer::create(parameters);
    Scene small = slam_test::makeScene(smallScene());
    synthetic::Random random(2);
    slam_test::perturbPoses(*small.map, random, 0.01, 0.01, {1});
    EXPECT_EQ(withIntrinsics->optimize(*small.map, nullptr), 0);
}

}  // namespace
