#include "parameters/parameters.hpp"
#include "util/ext/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "theia/dls_pnp.hpp"
#include "util/ext/test_support.hpp"

namespace {

using util::FindPose;

using StereoScene = util_test::StereoPoseScene;

double rotationError(const Eigen::Matrix4d &pose, const StereoScene &s) {
    return Eigen::AngleAxisd(pose.topLeftCorner<3, 3>().transpose() * s.R).angle();
}
double centreError(const Eigen::Matrix4d &pose, const StereoScene &s) {
    const Eigen::Vector3d c = -pose.topLeftCorner<3, 3>().transpose() * pose.topRightCorner<3, 1>();
    return (c - s.centre()).norm();
}

Eigen::Matrix4d perturbed(const StereoScene &s, double metres) {
    Eigen::Matrix4d prior = s.pose();
    prior.topRightCorner<3, 1>() += Eigen::Vector3d(metres, -metres, metres);
    return prior;
}

class FindPoseTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    void setSwitches(bool dls, bool align) {
        parameters.odometry.pnpDlsRefinement = dls;
        parameters.odometry.pnpPointSetAlignment = align;
    }
};

// The three paths on noisy stereo scenes with 30 % outliers.
TEST_F(FindPoseTest, RefinementPathsOnStereoScenes) {
    struct Path {
        bool dls, align;
    };
    for (const Path path : {Path{true, true}, Path{false, true}, Path{false, false}}) {
        setSwitches(path.dls, path.align);
        std::mt19937 rng(21);
        auto finder = FindPose::create(parameters, 10, false);
        for (int trial = 0; trial < 20; ++trial) {
            const StereoScene s = util_test::makeStereoPoseScene(rng, 150, 0.3, 0.5, 0.002);
            FindPose::Result result;
            ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, perturbed(s, 0.1), result))
                << path.dls << path.align << " " << trial;
            EXPECT_EQ(result.dlsRefined, path.dls);
            EXPECT_EQ(result.pointSetAligned, !path.dls && path.align);
            // Every reported inlier is a true inlier, and nearly all true inliers are found.
            int found = 0;
            for (int i : result.inliers) {
                EXPECT_TRUE(s.inlier[i]) << i;
                found += s.inlier[i];
            }
            EXPECT_GE(found, 100);  // of 105
            EXPECT_TRUE(std::is_sorted(result.inliers.begin(), result.inliers.end()));
            if (path.dls || path.align) {
                EXPECT_LT(rotationError(result.pose, s), 1e-3) << trial;
                EXPECT_LT(centreError(result.pose, s), 0.01) << trial;
            } else {
                EXPECT_LT(rotationError(result.pose, s), 5e-3) << trial;
                EXPECT_LT(centreError(result.pose, s), 0.05) << trial;
            }
            // The single-precision matrices are the inverses of the reported poses.
            const Eigen::Matrix4d ransacPose = result.ransacCameraToWorld.cast<double>().inverse();
            if (!path.dls && !path.align) {
                EXPECT_LT((ransacPose - result.pose).norm(), 1e-4);
            }
            if (result.pointSetAligned) {
                EXPECT_LT((result.alignedCameraToWorld.cast<double>().inverse() - result.pose).norm(), 1e-4);
            } else {
                EXPECT_TRUE(result.alignedCameraToWorld.isIdentity());
            }
        }
    }
}

// The refined pose beats the sample-consensus pose.
TEST_F(FindPoseTest, LeastSquaresImprovesOnSampleConsensus) {
    std::mt19937 rng(22);
    auto finder = FindPose::create(parameters, 10, false);
    double ransacSum = 0, dlsSum = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const StereoScene s = util_test::makeStereoPoseScene(rng, 150, 0.3, 0.5, 0.002);
        FindPose::Result result;
        ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, s.pose(), result));
        ASSERT_TRUE(result.dlsRefined);
        ransacSum += rotationError(result.ransacCameraToWorld.cast<double>().inverse(), s);
        dlsSum += rotationError(result.pose, s);
    }
    EXPECT_LT(dlsSum, ransacSum);
}

// Seen from far off, the least-squares step may return a wrong stationary
// point as well as the right pose (large rotations between the world and the
// camera give several). With the prior at such a wrong candidate, as when a
// lost camera is relocalised from a guess metres away, the pose that explains
// the inliers must still win.
TEST_F(FindPoseTest, LeastSquaresCandidateNearThePriorDoesNotWinOverTheBestFit) {
    setSwitches(true, false);
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-1, 1);
    auto finder = FindPose::create(parameters, 10, false);
    int scenes = 0;
    for (int trial = 0; trial < 200 && scenes < 8; ++trial) {
        const StereoScene s = util_test::makeStereoPoseScene(rng, 150, 0.2, 0.5, 0.0, 3.0);
        // The least-squares candidates of the true inliers: a wrong one in
        // front of the camera becomes the prior.
        std::vector<Eigen::Vector2d> features;
        std::vector<Eigen::Vector3d> points;
        for (std::size_t i = 0; i < s.inlier.size(); ++i) {
            if (!s.inlier[i]) continue;
            features.push_back(s.correspondences[i].feature);
            points.push_back(s.correspondences[i].worldPoint);
        }
        std::vector<Eigen::Quaterniond> rotations;
        std::vector<Eigen::Vector3d> translations;
        // Drawn last to first, in a fixed order, so that every compiler passes the same values.
        const double q3 = u(rng), q2 = u(rng), q1 = u(rng), q0 = u(rng);
        theia::DirectLeastSquaresPnp(features, points, Eigen::Vector4d(q0, q1, q2, q3), &rotations, &translations);
        Eigen::Matrix4d prior = Eigen::Matrix4d::Zero();
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
            T.topLeftCorner<3, 3>() = rotations[k].toRotationMatrix();
            T.topRightCorner<3, 1>() = translations[k];
            const bool inFront = std::all_of(points.begin(), points.end(), [&](const Eigen::Vector3d &X) {
                return (T.topLeftCorner<3, 3>() * X + T.topRightCorner<3, 1>()).z() >= 0.0;
            });
            if (inFront && centreError(T, s) > 0.3) prior = T;
        }
        if (prior(3, 3) == 0.0) continue;
        ++scenes;
        SCOPED_TRACE(trial);
        FindPose::Result result;
        ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, prior, result));
        ASSERT_TRUE(result.dlsRefined);
        EXPECT_LT(centreError(result.pose, s), 0.01);
        EXPECT_LT(rotationError(result.pose, s), 1e-3);
    }
    // Such scenes are common at these rotations; the test must have met some.
    EXPECT_EQ(scenes, 8);
}

TEST_F(FindPoseTest, TooFewCorrespondences) {
    std::mt19937 rng(23);
    auto finder = FindPose::create(parameters, 10, false);
    const StereoScene s = util_test::makeStereoPoseScene(rng, 40, 0.0, 0.0, 0.0);
    FindPose::Result result;
    ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, s.pose(), result));
    const FindPose::Result before = result;

    // Fewer than minInliers: false, the result of the earlier call untouched.
    std::vector<theia::FeatureCorrespondence2D3D> few(s.correspondences.begin(), s.correspondences.begin() + 9);
    EXPECT_FALSE(finder->findPose(few, s.cameraPoints, s.pose(), result));
    EXPECT_EQ(result.pose, before.pose);
    EXPECT_EQ(result.inliers, before.inliers);
    EXPECT_TRUE(result.dlsRefined);

    // minInliers 2 with two correspondences: false after the reset.
    auto small = FindPose::create(parameters, 2, false);
    std::vector<theia::FeatureCorrespondence2D3D> two(s.correspondences.begin(), s.correspondences.begin() + 2);
    EXPECT_FALSE(small->findPose(two, s.cameraPoints, s.pose(), result));
    EXPECT_TRUE(result.pose.isIdentity());
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_FALSE(result.dlsRefined);
    EXPECT_FALSE(result.pointSetAligned);
    EXPECT_TRUE(result.ransacCameraToWorld.isIdentity());
}

// DLS on, alignment off, exactly three inliers: no refinement is tried and the call
// fails, with the sample-consensus pose in `pose`.
TEST_F(FindPoseTest, ThreeInliersWithoutAlignmentFail) {
    setSwitches(true, false);
    std::mt19937 rng(24);
    auto finder = FindPose::create(parameters, 3, false);
    const StereoScene s = util_test::makeStereoPoseScene(rng, 3, 0.0, 0.0, 0.0);
    FindPose::Result result;
    EXPECT_FALSE(finder->findPose(s.correspondences, s.cameraPoints, s.pose(), result));
    EXPECT_EQ(result.inliers.size(), 3u);
    EXPECT_FALSE(result.dlsRefined);
    EXPECT_FALSE(result.pose.isIdentity());
    EXPECT_LT((result.ransacCameraToWorld.cast<double>().inverse() - result.pose).norm(), 1e-4);
}

// No sample yields a model (collinear world points): failure, never an
// uninitialised pose.
TEST_F(FindPoseTest, NoModelIsFailure) {
    for (const bool dls : {true, false}) {
        setSwitches(dls, false);
        auto finder = FindPose::create(parameters, 3, false);
        std::vector<theia::FeatureCorrespondence2D3D> line;
        std::vector<Eigen::Vector3d> cameraPoints;
        for (int i = 0; i < 30; ++i) {
            theia::FeatureCorrespondence2D3D c;
            c.worldPoint = Eigen::Vector3d(0.1 * i - 1.5, 0.05 * i, 5.0);
            c.feature = c.worldPoint.hnormalized();
            line.push_back(c);
            cameraPoints.push_back(c.worldPoint);
        }
        FindPose::Result result;
        EXPECT_FALSE(finder->findPose(line, cameraPoints, Eigen::Matrix4d::Identity(), result));
        EXPECT_TRUE(result.pose.isIdentity());
        EXPECT_TRUE(result.pose.allFinite());
        EXPECT_TRUE(result.inliers.empty());
    }
}

// With alignment on, a camera-point list shorter than the correspondences is refused.
TEST_F(FindPoseTest, ShortCameraPointListIsRefused) {
    std::mt19937 rng(25);
    auto finder = FindPose::create(parameters, 10, false);
    const StereoScene s = util_test::makeStereoPoseScene(rng, 60, 0.2, 0.5, 0.002);
    std::vector<Eigen::Vector3d> shortList(s.cameraPoints.begin(), s.cameraPoints.end() - 1);
    FindPose::Result result;
    EXPECT_FALSE(finder->findPose(s.correspondences, shortList, s.pose(), result));
    // Without alignment the camera points are not needed.
    setSwitches(true, false);
    EXPECT_TRUE(finder->findPose(s.correspondences, {}, s.pose(), result));
    EXPECT_TRUE(result.dlsRefined);
}

// Pure translation: the alignment gives R = I and t = mean(Y) - mean(X).
TEST_F(FindPoseTest, PureTranslationAlignsToIdentity) {
    setSwitches(false, true);
    auto finder = FindPose::create(parameters, 10, false);
    std::mt19937 rng(26);
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Vector3d t(0.3, -0.2, 0.4);
    std::vector<theia::FeatureCorrespondence2D3D> cs;
    std::vector<Eigen::Vector3d> ys;
    Eigen::Vector3d meanX = Eigen::Vector3d::Zero(), meanY = Eigen::Vector3d::Zero();
    for (int i = 0; i < 30; ++i) {
        theia::FeatureCorrespondence2D3D c;
        const double z = 4 + u(rng);
        // y drawn before x, in a statement of its own, so that every compiler builds the same points.
        const double drawnY = u(rng);
        c.worldPoint = Eigen::Vector3d(u(rng) * z * 0.5, drawnY * z * 0.5, z);
        const Eigen::Vector3d y = c.worldPoint + t;
        c.feature = y.hnormalized();
        cs.push_back(c);
        ys.push_back(y);
        meanX += c.worldPoint / 30;
        meanY += y / 30;
    }
    FindPose::Result result;
    ASSERT_TRUE(finder->findPose(cs, ys, Eigen::Matrix4d::Identity(), result));
    ASSERT_TRUE(result.pointSetAligned);
    EXPECT_LT((result.pose.topLeftCorner<3, 3>() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_LT((result.pose.topRightCorner<3, 1>() - (meanY - meanX)).norm(), 1e-12);
}

// A world point at the origin adds 1000 to the inverse-distance sum: the distance
// limit collapses and the alignment keeps too few points.
TEST_F(FindPoseTest, PointAtOriginShrinksTheAlignmentLimit) {
    setSwitches(false, true);
    std::mt19937 rng(27);
    StereoScene s = util_test::makeStereoPoseScene(rng, 40, 0.0, 0.0, 0.0);
    auto finder = FindPose::create(parameters, 10, false);
    FindPose::Result result;
    ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, s.pose(), result));
    EXPECT_TRUE(result.pointSetAligned);
    // One outlier whose world point sits at the origin: s = sum + 1000, limit ~ 0.08 m.
    theia::FeatureCorrespondence2D3D origin;
    origin.feature = Eigen::Vector2d(0.1, 0.1);
    s.correspondences.push_back(origin);
    s.cameraPoints.push_back(Eigen::Vector3d(0.5, 0.5, 5));
    EXPECT_FALSE(finder->findPose(s.correspondences, s.cameraPoints, s.pose(), result));
    EXPECT_FALSE(result.pointSetAligned);
    EXPECT_GE(result.inliers.size(), 40u);
}

// The same seed in the same thread gives identical results, with RANSAC and PROSAC.
TEST_F(FindPoseTest, SameSeedSameThreadIsDeterministic) {
    for (const bool prosac : {false, true}) {
        std::mt19937 rng(28);
        const StereoScene s = util_test::makeStereoPoseScene(rng, 150, 0.3, 0.5, 0.002);
        FindPose::Result a, b;
        auto first = FindPose::create(parameters, 10, true);
        ASSERT_TRUE(first->findPose(s.correspondences, s.cameraPoints, s.pose(), a, prosac));
        auto second = FindPose::create(parameters, 10, true);
        ASSERT_TRUE(second->findPose(s.correspondences, s.cameraPoints, s.pose(), b, prosac));
        EXPECT_EQ(a.pose, b.pose);
        EXPECT_EQ(a.inliers, b.inliers);
        EXPECT_EQ(a.ransacCameraToWorld, b.ransacCameraToWorld);
        EXPECT_EQ(a.dlsRefined, b.dlsRefined);
    }
}

}  // namespace
