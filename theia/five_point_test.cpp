/*
 * Checks the five-point solver on synthetic two-view scenes whose true essential matrix is known.
 * Each test draws scenes from a seeded generator, splits the correspondences into two parallel
 * point lists and runs the solver on them. Since a call may yield several candidates, accuracy is
 * judged by the candidate nearest to the truth. The solver appends to its output, so a list reused
 * between calls must be cleared first unless appending itself is under test.
 */
#include "theia/five_point.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "theia/test_support.hpp"

namespace theia {
namespace {

using test::essentialDistance;
using test::randomTwoViewScene;
using test::TwoViewScene;

// Copies the first `count` correspondences in order, so that entry i of both lists stays one pair.
// `count` must not exceed the number of correspondences in the scene, as the index is not checked.
// Clearing first lets callers reuse their vectors from scene to scene.
void split(const TwoViewScene &scene, std::size_t count, std::vector<Eigen::Vector2d> *p1,
           std::vector<Eigen::Vector2d> *p2) {
    p1->clear();
    p2->clear();
    for (std::size_t i = 0; i < count; ++i) {
        p1->push_back(scene.correspondences[i].feature1);
        p2->push_back(scene.correspondences[i].feature2);
    }
}

TEST(FivePointEssential, TrueMatrixAmongResultsInRandomScenes) {
    std::mt19937 rng(17);
    const int kScenes = 10000;
    int found = 0;
    double worstEpipolar = 0.0, worstSingular = 0.0;
    std::vector<Eigen::Vector2d> p1, p2;
    std::vector<Eigen::Matrix3d> es;
    for (int n = 0; n < kScenes; ++n) {
        const TwoViewScene scene = randomTwoViewScene(rng, 5);
        split(scene, 5, &p1, &p2);
        // Without this, candidates of earlier scenes would pile up past the limit of ten, and the
        // return value would be true even if this call added nothing.
        es.clear();
        ASSERT_TRUE(FivePointEssentialMatrices(p1, p2, &es));
        ASSERT_LE(es.size(), 10u);
        double best = 1e9;
        for (const Eigen::Matrix3d &e : es) {
            best = std::min(best, essentialDistance(e, scene.essential()));
            // The candidates come unnormalised; unit Frobenius norm makes their residuals
            // comparable with one fixed bound.
            const Eigen::Matrix3d en = e / e.norm();
            for (int i = 0; i < 5; ++i) {
                worstEpipolar = std::max(worstEpipolar, std::abs(p2[i].homogeneous().dot(en * p1[i].homogeneous())));
            }
            // Singular values come in decreasing order. An essential matrix has the pattern (s, s,
            // 0), so both the relative gap of the first two and the relative size of the third
            // should vanish, for false candidates as well as the true one.
            const Eigen::Vector3d sv = Eigen::JacobiSVD<Eigen::Matrix3d>(en).singularValues();
            worstSingular = std::max({worstSingular, std::abs(sv(0) - sv(1)) / sv(0), sv(2) / sv(0)});
        }
        if (best < 1e-8) ++found;
    }
    std::printf("five-point: true E within 1e-8 in %d of %d scenes; worst epipolar %.3g, worst (s,s,0) "
                "deviation %.3g\n", found, kScenes, worstEpipolar, worstSingular);
    // 10000 * 999 / 1000 = 9990, so at most ten scenes may miss the true matrix; the two bounds
    // below allow no exceptions.
    EXPECT_GE(found, kScenes * 999 / 1000);
    EXPECT_LT(worstEpipolar, 1e-10);
    EXPECT_LT(worstSingular, 1e-6);
}

TEST(FivePointEssential, AgreesWithOpenCvOnNoiseFreeData) {
    std::mt19937 rng(2);
    std::vector<Eigen::Vector2d> p1, p2;
    double worstTheirs = 0.0, worstOurs = 0.0;
    for (int n = 0; n < 50; ++n) {
        const TwoViewScene scene = randomTwoViewScene(rng, 5);
        split(scene, 5, &p1, &p2);
        std::vector<Eigen::Matrix3d> ours;
        ASSERT_TRUE(FivePointEssentialMatrices(p1, p2, &ours));
        std::vector<cv::Point2d> c1, c2;
        for (int i = 0; i < 5; ++i) {
            c1.emplace_back(p1[i].x(), p1[i].y());
            c2.emplace_back(p2[i].x(), p2[i].y());
        }
        // With exactly five points OpenCV returns all its candidates stacked.
        const cv::Mat stacked = cv::findEssentialMat(c1, c2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 1e-3);
        ASSERT_FALSE(stacked.empty());
        // Both find the true matrix.
        double bestTheirs = 1e9, bestOurs = 1e9;
        // Each candidate takes three rows: 12 stacked rows give blocks at k = 0, 3, 6 and 9.
        for (int k = 0; k + 3 <= stacked.rows; k += 3) {
            Eigen::Matrix3d theirs;
            cv::cv2eigen(stacked.rowRange(k, k + 3), theirs);
            bestTheirs = std::min(bestTheirs, essentialDistance(theirs, scene.essential()));
        }
        for (const Eigen::Matrix3d &e : ours) bestOurs = std::min(bestOurs, essentialDistance(e, scene.essential()));
        worstTheirs = std::max(worstTheirs, bestTheirs);
        worstOurs = std::max(worstOurs, bestOurs);
        // OpenCV's solver (built for baseline x86-64, root finding on the
        // tenth-degree polynomial) is the less accurate of the two on some
        // scenes: its worst over these 50 scenes measured 7.2e-6 with our code
        // built for baseline and 2.1e-5 built for x86-64-v3 (the scenes move
        // by rounding); ours 5e-11 and 1e-10.
        EXPECT_LT(bestTheirs, 1e-4);
        EXPECT_LT(bestOurs, 1e-8);
    }
    std::printf("five-point against OpenCV: worst distance to the true E over 50 scenes: OpenCV %.3g, ours %.3g\n",
                worstTheirs, worstOurs);
}

TEST(FivePointEssential, MoreThanFiveCorrespondencesUseTheLeastSquaresPath) {
    std::mt19937 rng(4);
    std::vector<Eigen::Vector2d> p1, p2;
    // Noise-free, 6 and 7 correspondences leave a kernel of dimension 3 and 2, while 8 and 20
    // leave only the true matrix.
    for (int count : {6, 7, 8, 20}) {
        const TwoViewScene scene = randomTwoViewScene(rng, count);
        split(scene, static_cast<std::size_t>(count), &p1, &p2);
        std::vector<Eigen::Matrix3d> es;
        ASSERT_TRUE(FivePointEssentialMatrices(p1, p2, &es)) << count;
        double best = 1e9;
        for (const Eigen::Matrix3d &e : es) best = std::min(best, essentialDistance(e, scene.essential()));
        EXPECT_LT(best, 1e-8) << count;
    }
}

TEST(FivePointEssential, DegenerateAndShortInputsAppendNothing) {
    std::mt19937 rng(6);
    const TwoViewScene scene = randomTwoViewScene(rng, 5);
    std::vector<Eigen::Vector2d> p1, p2;
    split(scene, 5, &p1, &p2);
    std::vector<Eigen::Matrix3d> es;

    // Two identical correspondences: kernel of dimension 5.
    std::vector<Eigen::Vector2d> d1 = p1, d2 = p2;
    // The repeated pair leaves four independent rows of five, so the kernel has dimension 9 - 4 =
    // 5 instead of 4.
    d1[4] = d1[3];
    d2[4] = d2[3];
    EXPECT_FALSE(FivePointEssentialMatrices(d1, d2, &es));
    EXPECT_TRUE(es.empty());

    // Fewer than five correspondences, down to none, are refused.
    for (std::size_t count : {0u, 1u, 4u}) {
        std::vector<Eigen::Vector2d> s1(p1.begin(), p1.begin() + count), s2(p2.begin(), p2.begin() + count);
        EXPECT_FALSE(FivePointEssentialMatrices(s1, s2, &es)) << count;
        EXPECT_TRUE(es.empty());
    }

    // A pre-filled output keeps its entries and the new ones follow.
    es.assign(2, Eigen::Matrix3d::Constant(3.0));
    EXPECT_TRUE(FivePointEssentialMatrices(p1, p2, &es));
    // The true return proves little here, because the list was not empty on entry; only the growth
    // shows that matrices were appended.
    ASSERT_GT(es.size(), 2u);
    EXPECT_EQ(es[0], Eigen::Matrix3d::Constant(3.0));
    EXPECT_EQ(es[1], Eigen::Matrix3d::Constant(3.0));
}

}  // namespace
}  // namespace theia
