/*
 * Tests the decomposition on random two-view scenes with known poses, on OpenCV's recoverPose, and
 * on correspondences built to force ties or parallel rays. Several tests rebuild the four
 * candidate poses from RotationsAndTranslationFromEssential in the order BestPoseFromEssential
 * uses. The tie test depends on that order, so a change there must be repeated here.
 */
#include "theia/essential_decomposition.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "theia/test_support.hpp"
#include "theia/two_view.hpp"

namespace theia {
namespace {

using test::randomTwoViewScene;
using test::TwoViewScene;

TEST(EssentialDecomposition, RecoversRotationAndUnitPosition) {
    std::mt19937 rng(31);
    for (int n = 0; n < 200; ++n) {
        const TwoViewScene scene = randomTwoViewScene(rng, 30);
        // An essential matrix is defined only up to scale, so the pose must not change with the
        // factor.
        for (double scale : {1.0, 1e-3, 250.0}) {
            Eigen::Matrix3d r;
            Eigen::Vector3d c;
            const int count = BestPoseFromEssential(scale * scene.essential(), scene.correspondences, &r, &c);
            EXPECT_EQ(count, 30);
            EXPECT_LT((r - scene.rotation).norm(), 1e-9);
            EXPECT_LT((c - scene.position()).norm(), 1e-9);
            EXPECT_NEAR(c.norm(), 1.0, 1e-12);
        }
        // Exactly one of the four candidates counts every correspondence.
        Eigen::Matrix3d r1, r2;
        Eigen::Vector3d t;
        RotationsAndTranslationFromEssential(scene.essential(), &r1, &r2, &t);
        const Eigen::Matrix3d rs[4] = {r1, r1, r2, r2};
        const Eigen::Vector3d cs[4] = {-r1.transpose() * t, r1.transpose() * t, -r2.transpose() * t,
                                       r2.transpose() * t};
        // Counts the candidates that put all 30 points in front of both cameras. A second such
        // candidate would make the result depend on the tie rule instead of the geometry.
        int full = 0;
        for (int k = 0; k < 4; ++k) {
            int count = 0;
            for (const auto &corr : scene.correspondences) count += IsPointInFrontOfCameras(corr, rs[k], cs[k]);
            if (count == 30) ++full;
        }
        EXPECT_EQ(full, 1);
    }
}

TEST(EssentialDecomposition, AgreesWithOpenCvRecoverPose) {
    std::mt19937 rng(32);
    for (int n = 0; n < 50; ++n) {
        const TwoViewScene scene = randomTwoViewScene(rng, 40);
        std::vector<cv::Point2d> p1, p2;
        for (const auto &c : scene.correspondences) {
            p1.emplace_back(c.feature1.x(), c.feature1.y());
            p2.emplace_back(c.feature2.x(), c.feature2.y());
        }
        cv::Mat e, cvR, cvT;
        cv::eigen2cv(scene.essential(), e);
        // Both sides count points in front of the cameras, so the returned counts can be compared
        // as well as the poses.
        const int cvCount = cv::recoverPose(e, p1, p2, cv::Mat::eye(3, 3, CV_64F), cvR, cvT);
        Eigen::Matrix3d theirsR;
        Eigen::Vector3d theirsT;
        cv::cv2eigen(cvR, theirsR);
        cv::cv2eigen(cvT, theirsT);
        Eigen::Matrix3d r;
        Eigen::Vector3d c;
        EXPECT_EQ(BestPoseFromEssential(scene.essential(), scene.correspondences, &r, &c), cvCount);
        EXPECT_LT((r - theirsR).norm(), 1e-9);
        // The position is c = -R^T t, so c + R^T t vanishes when both agree.
        EXPECT_LT((c + r.transpose() * theirsT).norm(), 1e-9);  // OpenCV returns t = -R c
    }
}

// Pins down which pose is returned when the counts cannot decide.
TEST(EssentialDecomposition, EmptyListAndTiesPickTheLowestIndex) {
    std::mt19937 rng(33);
    const TwoViewScene scene = randomTwoViewScene(rng, 10);
    Eigen::Matrix3d r1, r2, r;
    Eigen::Vector3d t, c;
    RotationsAndTranslationFromEssential(scene.essential(), &r1, &r2, &t);

    EXPECT_EQ(BestPoseFromEssential(scene.essential(), {}, &r, &c), 0);
    // Exact equality is fair, because the same decomposition runs on the same matrix both times.
    EXPECT_EQ(r, r1);
    EXPECT_EQ(c, Eigen::Vector3d(-r1.transpose() * t));

    // One correspondence in front only under candidate 1 and one only under
    // candidate 3: counts (0, 1, 0, 1), and candidate 1 wins the tie.
    const Eigen::Matrix3d rs[4] = {r1, r1, r2, r2};
    const Eigen::Vector3d cs[4] = {-r1.transpose() * t, r1.transpose() * t, -r2.transpose() * t, r2.transpose() * t};
    std::vector<FeatureCorrespondence> only1, only3;
    // Random pairs are tried until both kinds are found; the bound ends the search, and the
    // assertions below then report a missing kind.
    for (int n = 0; n < 20000 && (only1.empty() || only3.empty()); ++n) {
        FeatureCorrespondence f;
        f.feature1 = test::uniformVector2(rng, -1, 1);
        f.feature2 = test::uniformVector2(rng, -1, 1);
        bool in[4];
        // Evaluates each pair under all four candidates, so that it is kept only if exactly one
        // accepts it.
        for (int k = 0; k < 4; ++k) in[k] = IsPointInFrontOfCameras(f, rs[k], cs[k]);
        if (in[1] && !in[0] && !in[2] && !in[3] && only1.empty()) only1.push_back(f);
        if (in[3] && !in[0] && !in[1] && !in[2] && only3.empty()) only3.push_back(f);
    }
    ASSERT_FALSE(only1.empty());
    ASSERT_FALSE(only3.empty());
    // The correspondence of candidate 3 comes first, so the expected win of candidate 1 must come
    // from the candidate order and not from the order of the data.
    const std::vector<FeatureCorrespondence> tie = {only3[0], only1[0]};
    EXPECT_EQ(BestPoseFromEssential(scene.essential(), tie, &r, &c), 1);
    EXPECT_EQ(r, r1);
    EXPECT_LT((c - cs[1]).norm(), 1e-15);
}

TEST(EssentialDecomposition, ParallelRaysCountForNothing) {
    std::mt19937 rng(34);
    // Only the pose of this scene is used; its single correspondence is replaced by the one built
    // below.
    const TwoViewScene scene = randomTwoViewScene(rng, 1);
    // A point at infinity: the ray in camera 2, rotated back, is parallel to ray 1.
    const Eigen::Vector3d ray1(0.1, -0.2, 1.0);
    const Eigen::Vector3d ray2 = scene.rotation * ray1;
    FeatureCorrespondence f;
    f.feature1 = ray1.head<2>();
    // Dividing by z brings the ray back to the form (x, y, 1) that a normalised feature stands
    // for.
    f.feature2 = ray2.head<2>() / ray2.z();
    Eigen::Matrix3d r;
    Eigen::Vector3d c;
    // The returned count is the largest of the four, so 0 means that no candidate accepted the
    // point.
    EXPECT_EQ(BestPoseFromEssential(scene.essential(), {f}, &r, &c), 0);
}

}  // namespace
}  // namespace theia
