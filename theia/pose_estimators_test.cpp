/*
 * Checks pose estimation on synthetic scenes whose true pose is known. The robust tests run whole
 * consensus loops on noisy scenes with outliers and hold percentiles of rotation error and recall
 * against fixed limits. The other tests hand exact or degenerate samples to the estimators and
 * check which candidate models come out and how single data are scored. Scene data come from
 * engines seeded locally, apart from the thread engine that poseSettings seeds, so changing the
 * order of the draws changes the scenes behind every limit.
 */
#include "theia/pose_estimators.hpp"

#include <algorithm>
#include <cfloat>

#include <gtest/gtest.h>

#include "theia/essential_decomposition.hpp"
#include "theia/sample_consensus_estimator.hpp"
#include "theia/test_support.hpp"
#include "theia/three_point_pose.hpp"

namespace theia {
namespace {

using test::pointInView;
using test::project;
using test::randomRotation;
using test::rotationErrorDegrees;
using test::uniform;
using test::uniformVector2;
using test::uniformVector3;

// Features carry no focal length, so pixel amounts are divided by this: 1 px becomes 0.002.
constexpr double kFocal = 500.0;  // pixels, for noise and thresholds

// The pose maps world to camera, x = r X + t, so the camera centre is -r^T t. The entries of data
// and isInlier run in parallel.
struct AbsoluteScene {
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    std::vector<FeatureCorrespondence2D3D> data;
    std::vector<bool> isInlier;
};

AbsoluteScene makeAbsoluteScene(std::mt19937 &rng, int count, double outlierRatio, double noisePixels) {
    AbsoluteScene s;
    s.r = randomRotation(rng);
    s.t = uniformVector3(rng, -1, 1);
    std::normal_distribution<double> noise(0.0, noisePixels / kFocal);
    for (int i = 0; i < count; ++i) {
        FeatureCorrespondence2D3D c;
        c.worldPoint = pointInView(rng, s.r, s.t, 2.0, 10.0, 0.6);
        // Outliers last: data sorted best first, as PROSAC expects.
        const bool outlier = i >= count - static_cast<int>(count * outlierRatio);
        // With count 200 and ratio 0.4 the last 80 are outliers, so i = 120 is the first.
        if (outlier) {
            // Drawn without regard to the world point. It may land near the true projection by
            // chance and is still labelled an outlier.
            c.feature = uniformVector2(rng, -0.6, 0.6);
        } else {
            // y first: the draws of one vector in a fixed order, the same for every compiler.
            const double ny = noise(rng), nx = noise(rng);
            c.feature = project(s.r, s.t, c.worldPoint) + Eigen::Vector2d(nx, ny);
        }
        s.data.push_back(c);
        s.isInlier.push_back(!outlier);
    }
    return s;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Share of the true inliers that were found; wrongly accepted outliers do not lower it. At least
// one entry of isInlier must be true, or the division gives NaN.
double recall(const std::vector<int> &found, const std::vector<bool> &isInlier) {
    int truePositives = 0, inliers = 0;
    for (bool b : isInlier) inliers += b;
    for (int i : found) truePositives += isInlier[static_cast<std::size_t>(i)];
    return static_cast<double>(truePositives) / inliers;
}

RansacSettings poseSettings() {
    RansacSettings s;
    // Constructing the generator reseeds the calling thread's engine, so each call of this
    // function restarts the sampling sequence.
    s.rng = std::make_shared<RandomNumberGenerator>(4649);
    // Residuals are squared distances, so the threshold is squared too: (5 / 500)^2 = 1e-4.
    s.errorThreshold = std::pow(5.0 / kFocal, 2);
    s.failureProbability = 1e-4;
    // For samples of three at 60 % inliers the computed bound is ln(1e-4) / ln(1 - 0.6^3), about
    // 37, so this clamp raises it to 50.
    s.minIterations = 50;
    s.maxIterations = 1000;
    s.useMle = true;
    return s;
}

// Figures over seeded scenes of 200 correspondences, 40 % outliers, 1 px noise.
struct RobustFigures {
    double medianRotation, p95Rotation, medianRecall;
};

RobustFigures robustAbsolute(RansacType type, bool refine) {
    // Declared before the estimator and so destroyed after it, because an engine holds its
    // settings by reference.
    RansacSettings settings = poseSettings();
    settings.refineFinalModel = refine;
    // One engine serves all scenes, which also exercises the state it keeps from run to run.
    auto estimator = ReusableCalibratedAbsolutePoseEstimator::Create(settings, type);
    std::vector<double> rotationErrors, recalls;
    for (int seed = 0; seed < 100; ++seed) {
        // The seed depends on the scene alone, so every sampler type and refine value meets the
        // same scenes and their figures compare directly.
        std::mt19937 rng(static_cast<unsigned>(1000 + seed));
        const AbsoluteScene s = makeAbsoluteScene(rng, 200, 0.4, 1.0);
        CalibratedAbsolutePose pose;
        RansacSummary summary;
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(estimator->Estimate(s.data, &pose, &summary));
        // Checked separately, since Estimate also returns true when no sample gave a model.
        EXPECT_TRUE(summary.modelFound);
        rotationErrors.push_back(rotationErrorDegrees(pose.rotation, s.r));
        recalls.push_back(recall(summary.inliers, s.isInlier));
    }
    const RobustFigures f{percentile(rotationErrors, 0.5), percentile(rotationErrors, 0.95), percentile(recalls, 0.5)};
    std::printf("absolute pose (type %d, refine %d): rotation error median %.3f deg, p95 %.3f deg; recall median "
                "%.3f\n", type, refine, f.medianRotation, f.p95Rotation, f.medianRecall);
    return f;
}

RobustFigures robustRelative(bool refine, int scenes) {
    RansacSettings settings = poseSettings();
    settings.errorThreshold = std::pow(3.0 / kFocal, 2);
    settings.refineFinalModel = refine;
    std::vector<double> rotationErrors, recalls;
    for (int seed = 0; seed < scenes; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(2000 + seed));
        test::TwoViewScene scene = test::randomTwoViewScene(rng, 200);
        std::normal_distribution<double> noise(0.0, 1.0 / kFocal);
        std::vector<bool> isInlier;
        for (std::size_t i = 0; i < scene.correspondences.size(); ++i) {
            FeatureCorrespondence &c = scene.correspondences[i];
            // 120 of the 200 correspondences stay inliers, the same 40 % outliers as in the
            // absolute scenes.
            const bool outlier = i >= 120;
            if (outlier) {
                c.feature2 = uniformVector2(rng, -0.8, 0.8);
            } else {
                // Declarators in one declaration are evaluated left to right, while the order of
                // two calls in an argument list is left to the compiler.
                const double y1 = noise(rng), x1 = noise(rng);
                c.feature1 += Eigen::Vector2d(x1, y1);
                const double y2 = noise(rng), x2 = noise(rng);
                c.feature2 += Eigen::Vector2d(x2, y2);
            }
            isInlier.push_back(!outlier);
        }
        RelativePose pose;
        RansacSummary summary;
        EXPECT_TRUE(RobustRelativePose(settings, kRansac, scene.correspondences, &pose, &summary));
        EXPECT_TRUE(summary.modelFound);
        // Two views do not fix the length of the baseline, so the position is a unit direction.
        EXPECT_NEAR(pose.position.norm(), 1.0, 1e-12);
        // The three parts of the model agree: E = [t]x R up to scale, t = -R c.
        EXPECT_LT(test::essentialDistance(pose.essentialMatrix,
                                             test::skew(-pose.rotation * pose.position) * pose.rotation),
                  1e-6);
        rotationErrors.push_back(rotationErrorDegrees(pose.rotation, scene.rotation));
        recalls.push_back(recall(summary.inliers, isInlier));
    }
    const RobustFigures f{percentile(rotationErrors, 0.5), percentile(rotationErrors, 0.95), percentile(recalls, 0.5)};
    std::printf("relative pose (refine %d): rotation error median %.3f deg, p95 %.3f deg; recall median %.3f\n",
                refine, f.medianRotation, f.p95Rotation, f.medianRecall);
    return f;
}

TEST(PoseEstimators, RobustAbsolutePoseWithOutliersAndNoise) {
    for (RansacType type : {kRansac, kProsac}) {
        // The best minimal-sample model as drawn.
        const RobustFigures drawn = robustAbsolute(type, false);
        EXPECT_LT(drawn.medianRotation, 0.3);
        EXPECT_LT(drawn.p95Rotation, 0.5);
        EXPECT_GT(drawn.medianRecall, 0.95);
        // Refined on its inliers.
        const RobustFigures refined = robustAbsolute(type, true);
        EXPECT_LT(refined.medianRotation, 0.2);
        EXPECT_LT(refined.p95Rotation, 0.5);
        EXPECT_GT(refined.medianRecall, 0.95);
    }
}

TEST(PoseEstimators, RobustRelativePoseWithOutliersAndNoise) {
    // Only medians are checked here; a p95 of 30 scenes would rest on the third largest error.
    const RobustFigures drawn = robustRelative(false, 30);
    EXPECT_LT(drawn.medianRotation, 0.5);
    EXPECT_GT(drawn.medianRecall, 0.95);
    const RobustFigures refined = robustRelative(true, 100);
    EXPECT_LT(refined.medianRotation, 0.2);
    EXPECT_LT(refined.p95Rotation, 0.5);
    EXPECT_GT(refined.medianRecall, 0.95);
}

TEST(PoseEstimators, AbsoluteEstimatorUsesFirstThreeAndScoresMirroredPoints) {
    std::mt19937 rng(71);
    const AbsoluteScene s = makeAbsoluteScene(rng, 5, 0.0, 0.0);
    const CalibratedAbsolutePoseEstimator estimator;
    std::vector<CalibratedAbsolutePose> fromFive, fromThree;
    ASSERT_TRUE(estimator.EstimateModel(s.data, &fromFive));
    ASSERT_TRUE(estimator.EstimateModel({s.data[0], s.data[1], s.data[2]}, &fromThree));
    ASSERT_EQ(fromFive.size(), fromThree.size());
    double best = 1e9;
    for (std::size_t k = 0; k < fromFive.size(); ++k) {
        // Exact equality: the same three points must pass through the same arithmetic, so any
        // influence of the fourth or fifth point would show.
        EXPECT_EQ(fromFive[k].rotation, fromThree[k].rotation);
        EXPECT_TRUE(fromFive[k].rotation.allFinite());
        // The position is the camera centre -r^T t, so adding r^T t leaves zero for the true pose.
        best = std::min(best, (fromFive[k].rotation - s.r).norm() +
                                  (fromFive[k].position + s.r.transpose() * s.t).norm());
    }
    // Three points can admit several poses; it is enough that one candidate is the true one.
    EXPECT_LT(best, 1e-9);

    // A point behind the camera is scored by its mirrored projection: finite.
    CalibratedAbsolutePose truth;
    truth.rotation = s.r;
    truth.position = -s.r.transpose() * s.t;
    FeatureCorrespondence2D3D behind;
    // Reflects the point through the camera centre, which negates its camera coordinates: (1, 2,
    // 4) becomes (-1, -2, -4), and both divide to (0.25, 0.5).
    behind.worldPoint = truth.position - (s.data[0].worldPoint - truth.position);
    behind.feature = s.data[0].feature;
    EXPECT_LT(estimator.Error(behind, truth), 1e-20);
    EXPECT_LT(estimator.Error(s.data[3], truth), 1e-20);
}

TEST(PoseEstimators, AbsoluteCandidatesAreTheDistinctFiniteThreePointPoses) {
    // A complex pair of quartic roots gives one candidate twice: it is scored
    // once. Every finite solution stays a candidate, in the solver's order.
    std::mt19937 rng(5);
    const CalibratedAbsolutePoseEstimator estimator;
    int scenesWithCopies = 0;
    for (int scene = 0; scene < 500; ++scene) {
        const AbsoluteScene s = makeAbsoluteScene(rng, 3, 0.0, 0.0);
        const Eigen::Vector2d features[3] = {s.data[0].feature, s.data[1].feature, s.data[2].feature};
        const Eigen::Vector3d points[3] = {s.data[0].worldPoint, s.data[1].worldPoint, s.data[2].worldPoint};
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> translations;
        if (!ThreePointPose(features, points, &rotations, &translations)) continue;
        std::vector<CalibratedAbsolutePose> expected;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            if (!rotations[k].allFinite() || !translations[k].allFinite()) continue;
            bool seen = false;
            // Only bit-equal rotations count as copies. The first one stays, which keeps the
            // solver's order.
            for (const CalibratedAbsolutePose &e : expected) seen = seen || e.rotation == rotations[k];
            if (seen) continue;
            CalibratedAbsolutePose pose;
            pose.rotation = rotations[k];
            // Solves t = -R c for the camera centre c.
            pose.position = -rotations[k].transpose() * translations[k];
            expected.push_back(pose);
        }
        // Counts a scene once if any solution was left out, be it a copy or not finite.
        scenesWithCopies += expected.size() < rotations.size() ? 1 : 0;
        std::vector<CalibratedAbsolutePose> models;
        ASSERT_EQ(estimator.EstimateModel(s.data, &models), !expected.empty());
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same k.
        ASSERT_EQ(models.size(), expected.size()) << scene;
        for (std::size_t k = 0; k < models.size(); ++k) {
            EXPECT_EQ(models[k].rotation, expected[k].rotation);
            EXPECT_EQ(models[k].position, expected[k].position);
            for (std::size_t j = 0; j < k; ++j) EXPECT_FALSE(models[j].rotation == models[k].rotation);
        }
    }
    // Guards against a vacuous pass: enough scenes must really have led to dropped solutions.
    EXPECT_GT(scenesWithCopies, 50);
}

TEST(PoseEstimators, CollinearSamplesFailButCountIterations) {
    const CalibratedAbsolutePoseEstimator estimator;
    std::vector<FeatureCorrespondence2D3D> data(12);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // All points lie on one line, so no choice of three fixes a pose. The features are their
        // exact projections from the origin, so collinearity is the only obstacle.
        data[i].worldPoint = Eigen::Vector3d(0.5 * static_cast<double>(i), 0.0, 5.0);
        data[i].feature = data[i].worldPoint.head<2>() / 5.0;
    }
    std::vector<CalibratedAbsolutePose> models;
    EXPECT_FALSE(estimator.EstimateModel(data, &models));
    EXPECT_TRUE(models.empty());

    RansacSettings settings = poseSettings();
    // Below the minIterations of 50, yet it holds: the loop starts from maxIterations, and only an
    // accepted model recomputes the bound.
    settings.maxIterations = 30;
    auto engine = ReusableCalibratedAbsolutePoseEstimator::Create(settings, kRansac);
    CalibratedAbsolutePose pose;
    RansacSummary summary;
    ASSERT_TRUE(engine->Estimate(data, &pose, &summary));
    EXPECT_FALSE(summary.modelFound);
    // Failed samples count too; otherwise the loop would never end on such data.
    EXPECT_EQ(summary.numIterations, 30);
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_FALSE(engine->Estimate({data[0], data[1]}, &pose, &summary));  // fewer than three
}

TEST(PoseEstimators, RelativeEstimatorKeepsModelsWithFourOfFiveInFront) {
    std::mt19937 rng(72);
    const RelativePoseEstimator estimator;
    int checked = 0;
    for (int n = 0; n < 20; ++n) {
        const test::TwoViewScene scene = test::randomTwoViewScene(rng, 5);
        // A point behind both cameras still fits E exactly but is in front only for
        // the pose with the reversed baseline.
        auto behindBoth = [&]() {
            for (;;) {
                const double pz = uniform(rng, -12, -3), py = uniform(rng, -3, 3), px = uniform(rng, -3, 3);
                const Eigen::Vector3d x(px, py, pz);
                const Eigen::Vector3d x2 = scene.rotation * x + scene.translation;
                // Redraws until the point is also clearly behind the second camera, which keeps
                // the division by z away from zero.
                if (x2.z() > -0.5) continue;
                FeatureCorrespondence c;
                // Dividing by a negative z gives the image of the mirrored point, and the epipolar
                // constraint ignores that scale.
                c.feature1 = x.head<2>() / x.z();
                c.feature2 = x2.head<2>() / x2.z();
                return c;
            }
        };
        for (int good : {3, 4}) {
            std::vector<FeatureCorrespondence> sample(scene.correspondences.begin(),
                                                      scene.correspondences.begin() + good);
            while (sample.size() < 5) sample.push_back(behindBoth());
            Eigen::Matrix3d r;
            Eigen::Vector3d c;
            // The true baseline has `good` points in front and the reversed one 5 - good, so the
            // true one wins 3 to 2 or 4 to 1.
            ASSERT_EQ(BestPoseFromEssential(scene.essential(), sample, &r, &c), good);
            std::vector<RelativePose> models;
            // The result is not checked, as other solutions may survive when the true model is
            // dropped.
            estimator.EstimateModel(sample, &models);
            bool trueModelKept = false;
            for (const RelativePose &m : models) {
                if (test::essentialDistance(m.essentialMatrix, scene.essential()) < 1e-8) trueModelKept = true;
            }
            EXPECT_EQ(trueModelKept, good == 4) << good;
            // The behind-both correspondence is an outlier at any threshold.
            RelativePose truth;
            truth.essentialMatrix = scene.essential();
            truth.rotation = scene.rotation;
            truth.position = scene.position();
            // At most four points are good, so the last is behind both cameras in either split.
            EXPECT_EQ(estimator.Error(sample[4], truth), DBL_MAX);
            EXPECT_LT(estimator.Error(sample[0], truth), 1e-20);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 40);
}

}  // namespace
}  // namespace theia
