// Robust absolute pose (three-point sample consensus) and robust relative pose
// (five-point sample consensus) beside OpenCV's solvePnPRansac and
// findEssentialMat + recoverPose, on synthetic scenes: f = 500 px, 1 px noise,
// outliers uniform over the image. Each benchmark iteration solves one scene of a
// fixed pool; counters give the success rate (rotation error < 1 deg and, for
// relative pose, direction error < 5 deg) and the median rotation error in
// degrees. OpenCV runs single-threaded.
// BM_ThreePointPose times the minimal solver alone (one call per iteration over a
// pool of exact random scenes) with its heap allocations per call.

#include <algorithm>
#include <map>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "theia/pose_estimators.hpp"
#include "theia/three_point_pose.hpp"
#include "theia/test_support.hpp"

namespace {

using namespace theia;
using theia::test::uniform;

// Measures robust and minimal pose solvers on seeded synthetic correspondences and scores OpenCV's
// solvers on the same scenes. absoluteScenes and relativeScenes build a pool of 40 scenes per
// point count and outlier share on first request and keep it in a static cache, so solvers with
// equal arguments see identical data. Each robust benchmark walks its pool cyclically, records one
// rotation error per solve and hands the errors and success count to report. Features are
// normalised image coordinates for the theia solvers and are multiplied by kFocal for OpenCV,
// whose camera matrix therefore has its principal point at zero.
constexpr double kFocal = 500.0;
constexpr double kThresholdPixels = 3.0;
constexpr int kScenes = 40;

// data and the pair objectPoints, pixels hold the same correspondences index for index, in the
// form each library takes. r turns world directions into camera directions, as the rotation from
// solvePnP does, so both results are compared with it directly.
struct AbsoluteScene {
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    std::vector<FeatureCorrespondence2D3D> data;
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> pixels;
};

// position is the second camera's place in the first camera's frame. Two views leave the scale of
// the translation open, so only its direction is scored.
struct RelativeScene {
    Eigen::Matrix3d r;
    Eigen::Vector3d position;
    std::vector<FeatureCorrespondence> data;
    std::vector<cv::Point2d> pixels1, pixels2;
};

cv::Mat cameraMatrix() { return (cv::Mat_<double>(3, 3) << kFocal, 0, 0, 0, kFocal, 0, 0, 0, 1); }

/// One draw of `noise` per component, last first, each in its own statement
/// (as test::uniformVector2), so that every compiler builds the same scenes.
Eigen::Vector2d noiseVector(std::normal_distribution<double> &noise, std::mt19937 &rng) {
    const double y = noise(rng);
    return Eigen::Vector2d(noise(rng), y);
}

const std::vector<AbsoluteScene> &absoluteScenes(int count, int outlierPercent) {
    static std::map<std::pair<int, int>, std::vector<AbsoluteScene>> cache;
    // operator[] inserts an empty pool for a new key, so a non-empty one means it was already
    // built. References to map values survive later insertions, so a benchmark may hold the
    // returned reference.
    auto &scenes = cache[{count, outlierPercent}];
    if (!scenes.empty()) return scenes;
    // The seed depends only on the arguments, so runs repeat. The percentage stays below 100,
    // which keeps seeds distinct: 300 points with 30 % outliers give 30030.
    std::mt19937 rng(static_cast<unsigned>(count * 100 + outlierPercent));
    // One pixel of noise in normalised coordinates is 1 / 500 = 0.002.
    std::normal_distribution<double> noise(0.0, 1.0 / kFocal);
    for (int s = 0; s < kScenes; ++s) {
        AbsoluteScene scene;
        scene.r = test::randomRotation(rng);
        scene.t = test::uniformVector3(rng, -1, 1);
        std::vector<bool> outlier(static_cast<std::size_t>(count), false);
        // Flags an exact number of outliers first and shuffles the flags afterwards, rather than
        // drawing each flag at random. 100 points at 30 % give exactly 30; the integer division
        // rounds down.
        for (int i = 0; i < count * outlierPercent / 100; ++i) outlier[static_cast<std::size_t>(i)] = true;
        std::shuffle(outlier.begin(), outlier.end(), rng);
        for (int i = 0; i < count; ++i) {
            FeatureCorrespondence2D3D c;
            c.worldPoint = test::pointInView(rng, scene.r, scene.t, 2.0, 10.0, 0.6);
            // An outlier keeps a valid world point and only its observation is replaced, by a
            // position uniform within 0.6 of the centre, which is 300 px on each axis.
            c.feature = outlier[static_cast<std::size_t>(i)]
                            ? test::uniformVector2(rng, -0.6, 0.6)
                            : Eigen::Vector2d(test::project(scene.r, scene.t, c.worldPoint) + noiseVector(noise, rng));
            scene.data.push_back(c);
            scene.objectPoints.emplace_back(c.worldPoint.x(), c.worldPoint.y(), c.worldPoint.z());
            scene.pixels.emplace_back(kFocal * c.feature.x(), kFocal * c.feature.y());
        }
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

const std::vector<RelativeScene> &relativeScenes(int count, int outlierPercent) {
    static std::map<std::pair<int, int>, std::vector<RelativeScene>> cache;
    auto &scenes = cache[{count, outlierPercent}];
    if (!scenes.empty()) return scenes;
    // The added 7 gives these scenes a different random stream from the absolute scenes with the
    // same arguments.
    std::mt19937 rng(static_cast<unsigned>(count * 100 + outlierPercent + 7));
    std::normal_distribution<double> noise(0.0, 1.0 / kFocal);
    for (int s = 0; s < kScenes; ++s) {
        const test::TwoViewScene truth = test::randomTwoViewScene(rng, count);
        RelativeScene scene;
        scene.r = truth.rotation;
        scene.position = truth.position();
        std::vector<bool> outlier(static_cast<std::size_t>(count), false);
        for (int i = 0; i < count * outlierPercent / 100; ++i) outlier[static_cast<std::size_t>(i)] = true;
        std::shuffle(outlier.begin(), outlier.end(), rng);
        for (int i = 0; i < count; ++i) {
            FeatureCorrespondence c = truth.correspondences[static_cast<std::size_t>(i)];
            if (outlier[static_cast<std::size_t>(i)]) {
                // Only the second view of an outlier is replaced, within 0.8 or 400 px of the
                // centre; its first feature stays exact. Inliers get independent noise in both
                // views.
                c.feature2 = test::uniformVector2(rng, -0.8, 0.8);
            } else {
                c.feature1 += noiseVector(noise, rng);
                c.feature2 += noiseVector(noise, rng);
            }
            scene.data.push_back(c);
            scene.pixels1.emplace_back(kFocal * c.feature1.x(), kFocal * c.feature1.y());
            scene.pixels2.emplace_back(kFocal * c.feature2.x(), kFocal * c.feature2.y());
        }
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

// Takes the errors by value because it sorts them. The median is the upper middle element for an
// even count: of 80 errors, index 40. Failed solves arrive as 180 degrees and so weigh on the
// median, while -1 means that nothing was solved.
void report(benchmark::State &state, std::vector<double> rotationErrors, int successes, int solved) {
    std::sort(rotationErrors.begin(), rotationErrors.end());
    state.counters["success"] = static_cast<double>(successes) / std::max(1, solved);
    state.counters["rot_err_deg"] = rotationErrors.empty() ? -1.0 : rotationErrors[rotationErrors.size() / 2];
}

RansacSettings settingsFor(bool refine) {
    RansacSettings s;
    // Each call makes a new generator with the same seed, so a benchmark's random draws do not
    // depend on which benchmarks ran before it.
    s.rng = std::make_shared<RandomNumberGenerator>(4649);
    // The threshold is a squared distance in normalised coordinates: (3 / 500)^2 = 3.6e-5, the
    // counterpart of the 3 px given to OpenCV.
    s.errorThreshold = std::pow(kThresholdPixels / kFocal, 2);
    // Together with the limit of 1000 iterations this mirrors the OpenCV calls, whose confidence
    // of 0.9999 is 1 - 1e-4.
    s.failureProbability = 1e-4;
    s.minIterations = 50;
    s.maxIterations = 1000;
    s.useMle = true;
    s.refineFinalModel = refine;
    return s;
}

void BM_ThreePointPose(benchmark::State &state) {
    struct Triple {
        Eigen::Vector2d image[3];
        Eigen::Vector3d world[3];
    };
    // The triples are built without noise or outliers before timing starts, so the loop pays only
    // for the solver and a change of index.
    std::vector<Triple> pool(256);
    std::mt19937 rng(17);
    for (Triple &triple : pool) {
        const Eigen::Matrix3d r = test::randomRotation(rng);
        const Eigen::Vector3d t = test::uniformVector3(rng, -1, 1);
        for (int i = 0; i < 3; ++i) {
            triple.world[i] = test::pointInView(rng, r, t, 2.0, 10.0, 0.6);
            triple.image[i] = test::project(r, t, triple.world[i]);
        }
    }
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    ThreePointPose(pool[0].image, pool[0].world, &rotations, &translations);  // outputs at their size
    std::size_t next = 0;
    std::size_t candidates = 0;
    // Created after the pool and the first solver call, so that their allocations stay out of the
    // count.
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        const Triple &triple = pool[next];
        next = (next + 1) % pool.size();
        benchmark::DoNotOptimize(ThreePointPose(triple.image, triple.world, &rotations, &translations));
        // Three points can fit up to four poses, so the number of solutions varies by triple; the
        // counter below reports the mean per call.
        candidates += rotations.size();
        benchmark::ClobberMemory();
    }
    state.counters["candidates"] = double(candidates) / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_AbsolutePose_Ours(benchmark::State &state, bool refine) {
    const auto &scenes = absoluteScenes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const RansacSettings settings = settingsFor(refine);
    // Built once, outside the loop, so its construction is not timed and one estimator serves all
    // iterations.
    auto estimator = ReusableCalibratedAbsolutePoseEstimator::Create(settings, kRansac);
    std::vector<double> errors;
    int successes = 0, solved = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        const AbsoluteScene &scene = scenes[k++ % scenes.size()];
        CalibratedAbsolutePose pose;
        RansacSummary summary;
        estimator->Estimate(scene.data, &pose, &summary);
        benchmark::DoNotOptimize(pose);
        ++solved;
        // A missing model scores 180 degrees, the largest possible rotation error, so it fails the
        // 1 degree limit and still counts in the median.
        const double e = summary.modelFound ? test::rotationErrorDegrees(pose.rotation, scene.r) : 180.0;
        errors.push_back(e);
        successes += e < 1.0;
    }
    report(state, errors, successes, solved);
}

void BM_AbsolutePose_OpenCv(benchmark::State &state, int method) {
    cv::setNumThreads(1);
    const auto &scenes = absoluteScenes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const cv::Mat k = cameraMatrix();
    std::vector<double> errors;
    int successes = 0, solved = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const AbsoluteScene &scene = scenes[n++ % scenes.size()];
        cv::Mat rvec, tvec;
        // No distortion and no initial guess; the 3 px threshold applies to pixel coordinates
        // here. method selects the PnP solver.
        const bool ok = cv::solvePnPRansac(scene.objectPoints, scene.pixels, k, cv::noArray(), rvec, tvec, false, 1000,
                                           static_cast<float>(kThresholdPixels), 0.9999, cv::noArray(), method);
        benchmark::DoNotOptimize(rvec);
        ++solved;
        double e = 180.0;
        if (ok) {
            cv::Mat rm;
            // solvePnPRansac returns a rotation vector, which must become a matrix before it can
            // be compared with scene.r.
            cv::Rodrigues(rvec, rm);
            Eigen::Matrix3d r;
            cv::cv2eigen(rm, r);
            e = test::rotationErrorDegrees(r, scene.r);
        }
        errors.push_back(e);
        successes += e < 1.0;
    }
    report(state, errors, successes, solved);
}

void BM_RelativePose_Ours(benchmark::State &state, bool refine) {
    const auto &scenes = relativeScenes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const RansacSettings settings = settingsFor(refine);
    std::vector<double> errors;
    int successes = 0, solved = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        const RelativeScene &scene = scenes[k++ % scenes.size()];
        RelativePose pose;
        RansacSummary summary;
        RobustRelativePose(settings, kRansac, scene.data, &pose, &summary);
        benchmark::DoNotOptimize(pose);
        ++solved;
        double e = 180.0, direction = 180.0;
        if (summary.modelFound) {
            e = test::rotationErrorDegrees(pose.rotation, scene.r);
            // The dot product is read as a cosine, which presumes unit vectors. Rounding can push
            // it just above 1, where acos would return NaN, hence the cap. The sign matters: an
            // opposite direction gives 180 degrees.
            direction = std::acos(std::min(1.0, pose.position.dot(scene.position))) * 180.0 / M_PI;
        }
        errors.push_back(e);
        // Success needs both limits, but only the rotation error is stored, so a wrong direction
        // lowers the success rate without showing in the median.
        successes += e < 1.0 && direction < 5.0;
    }
    report(state, errors, successes, solved);
}

void BM_RelativePose_OpenCv(benchmark::State &state) {
    cv::setNumThreads(1);
    const auto &scenes = relativeScenes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const cv::Mat k = cameraMatrix();
    std::vector<double> errors;
    int successes = 0, solved = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const RelativeScene &scene = scenes[n++ % scenes.size()];
        cv::Mat mask, rm, t;
        const cv::Mat e = cv::findEssentialMat(scene.pixels1, scene.pixels2, k, cv::RANSAC, 0.9999, kThresholdPixels,
                                               1000, mask);
        double err = 180.0, direction = 180.0;
        // Accepts exactly one 3 x 3 matrix. An empty result has no rows and keeps both errors at
        // 180 degrees.
        if (e.rows == 3) {
            // mask goes in with the inliers of findEssentialMat, so only those points vote on
            // which of the four decompositions puts points in front of both cameras.
            cv::recoverPose(e, scene.pixels1, scene.pixels2, k, rm, t, mask);
            Eigen::Matrix3d r;
            Eigen::Vector3d tv;
            cv::cv2eigen(rm, r);
            cv::cv2eigen(t, tv);
            err = test::rotationErrorDegrees(r, scene.r);
            // recoverPose maps first-camera points as R * x + t, so the second camera's centre is
            // -R^T * t. With R the identity and t = (-1, 0, 0) the centre is (1, 0, 0).
            const Eigen::Vector3d position = -r.transpose() * tv;
            direction = std::acos(std::min(1.0, position.normalized().dot(scene.position))) * 180.0 / M_PI;
        }
        benchmark::DoNotOptimize(err);
        ++solved;
        errors.push_back(err);
        successes += err < 1.0 && direction < 5.0;
    }
    report(state, errors, successes, solved);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int count : {100, 300, 1000}) {
        for (int outliers : {10, 30, 50}) b->Args({count, outliers});
    }
    // A fixed 80 iterations pass over the 40 scenes twice, so each scene weighs equally in the
    // rates. A count chosen from timing would let a solver's speed change its mix of scenes. A
    // smoke run solves one scene.
    b->ArgNames({"n", "outlier%"})->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeRun() ? 1 : 2 * kScenes);
}

BENCHMARK(BM_ThreePointPose);
// The captured flag becomes refineFinalModel: drawn reports the sampled model without that step,
// refined with it.
BENCHMARK_CAPTURE(BM_AbsolutePose_Ours, drawn, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_AbsolutePose_Ours, refined, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_AbsolutePose_OpenCv, iterative, cv::SOLVEPNP_ITERATIVE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_AbsolutePose_OpenCv, p3p, cv::SOLVEPNP_P3P)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RelativePose_Ours, drawn, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RelativePose_Ours, refined, true)->Apply(sizes);
BENCHMARK(BM_RelativePose_OpenCv)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
