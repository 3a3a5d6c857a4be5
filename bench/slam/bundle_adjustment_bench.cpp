// Bundle adjustment and tracking over synthetic stereo maps: ms per solve of
// the map optimizer on a local window (8 free + 20 fixed key frames, up to
// 1000 map points) and on whole maps of 100 and 500 key frames, each beside
// the same problem stated with the auto-diff SnavelyReprojectionError of
// Ceres' tutorial under default solver options; the pose optimizer per key
// frame; heap allocations per call.
//
// Every iteration starts from the same perturbed poses and points (restored
// outside the timed region). Counters: "iterations" (solver steps of the last
// solve where known), "allocs_per_call" (every malloc of the call, Ceres'
// included), and for the bundle adjuster's slice step the allocations outside
// Ceres.

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/autodiff_cost_function.h>
#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/optimization/optimization_test_support.hpp"
#include "slam/optimization/pose_optimizer.hpp"

namespace {

using slam_test::Scene;
using slam_test::SceneOptions;
using slam_test::quietParameters;

/// A scene with perturbed poses (all but the first) and points, and a copy of
/// that starting state.
struct Problem {
    Scene scene;
    slam::MapSlice slice;
    std::map<int, util::SE3> poses;
    std::map<int, Eigen::Vector3d> points;

    /// With `local`, only the 8 newest key frames are perturbed.
    Problem(int keyFrames, bool local) {
        SceneOptions options;
        options.keyFrames = keyFrames;
        options.landmarks = 3000;
        options.roomSize = Eigen::Vector3d(6.0, 5.0, 2.5);
        scene = slam_test::makeScene(options);
        synthetic::Random random(3);
        std::set<int> keep = {1};
        for (int k = 1; local && k <= keyFrames - 8; ++k) keep.insert(k);
        slam_test::perturbPoses(*scene.map, random, 0.02, 1.0 * M_PI / 180.0, keep);
        slam_test::perturbPoints(*scene.map, random, 0.02);
        for (const slam::KeyFrame &k : scene.map->keyFrames()) poses[k.id] = k.pose;
        for (const slam::MapPoint &p : scene.map->mapPoints()) points[p.id] = p.position;
    }
    void restore() {
        for (slam::KeyFrame &k : scene.map->keyFrames()) k.pose = poses[k.id];
        for (slam::MapPoint &p : scene.map->mapPoints()) p.position = points[p.id];
    }
};

/// The window of a local run: the 8 newest key frames free with their map
/// points (limited to the 1000 seen most), the 20 before them fixed.
void localSlice(Problem &problem) {
    slam::Map &map = *problem.scene.map;
    auto builder = slam::MapSlice::Builder::create();
    builder->reset(map).addFixedCameras();
    int n = 0;
    for (const slam::KeyFrame &k : map.keyFramesReversed()) {
        if (n < 8) {
            builder->appendKeyFrame(k.id).addKeyFrameMapPoints(k.id);
        } else if (n < 28) {
            builder->addFixedKeyFrame(k.id);
        }
        ++n;
    }
    builder->limitMapPoints(1000, [&map](int id, const slam::MapSlice::Builder &) {
        return float(map.observationCount(id));
    });
    builder->pruneMapPoints(2).build(problem.slice);
}

void globalSlice(Problem &problem) {
    problem.slice.setFromMap(*problem.scene.map, nullptr);
    problem.slice.fixed.insert({slam::MapSlice::kKeyFrame, 1});
}

Problem &problemFor(int keyFrames) {
    static std::map<int, std::unique_ptr<Problem>> problems;
    std::unique_ptr<Problem> &p = problems[keyFrames];
    if (!p) {
        p = std::make_unique<Problem>(keyFrames == 0 ? 28 : keyFrames, keyFrames == 0);
        if (keyFrames == 0) {
            localSlice(*p);
        } else {
            globalSlice(*p);
        }
    }
    return *p;
}

void countSlice(benchmark::State &state, const Problem &problem) {
    int keyFrames = 0, fixed = 0, points = 0;
    for (const slam::MapSlice::Item &item : problem.slice.items) {
        if (item.kind == slam::MapSlice::kKeyFrame) {
            ++keyFrames;
            fixed += problem.slice.isFixed(item.kind, item.id);
        }
        points += item.kind == slam::MapSlice::kMapPoint;
    }
    state.counters["key_frames"] = keyFrames;
    state.counters["fixed"] = fixed;
    state.counters["points"] = points;
}

// Arg 0: the local window; otherwise a global problem of that many key frames.
void BM_MapOptimizer(benchmark::State &state) {
    Problem &problem = problemFor(int(state.range(0)));
    const odometry::Parameters parameters = quietParameters();
    auto optimizer = slam::MapOptimizer::create(parameters);
    int status = 0;
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            state.PauseTiming();
            problem.restore();
            state.ResumeTiming();
            status = optimizer->optimize(*problem.scene.map, &problem.slice);
        }
    }
    countSlice(state, problem);
    state.counters["status"] = status;
    if (state.range(0) > 0) {
        state.counters["pose_rms_mm"] =
            slam_test::poseErrors(*problem.scene.map, problem.scene.truePoses).positionRms * 1e3;
    }
}
// Rows of the solver benchmarks: the local window (0) and global problems of
// 100 and 500 key frames, 2 s each. The suite's smoke run leaves out the
// 500-key-frame problem (tens of seconds to build and solve once).
void solverRows(benchmark::internal::Benchmark *b) {
    b->Arg(0)->Arg(100);
    if (!bench::smokeRun()) b->Arg(500)->MinTime(2.0);
}

BENCHMARK(BM_MapOptimizer)->Apply(solverRows)->Unit(benchmark::kMillisecond);

// --- the same problems with the tutorial's camera model ------------------------------------

/// Ceres tutorial: camera = angle-axis rotation, translation, focal length,
/// two radial coefficients; residual = predicted - observed pixel.
struct SnavelyReprojectionError {
    SnavelyReprojectionError(double observedX, double observedY) : observedX(observedX), observedY(observedY) {}

    template <typename T>
    bool operator()(const T *const camera, const T *const point, T *residuals) const {
        T p[3];
        ceres::AngleAxisRotatePoint(camera, point, p);
        p[0] += camera[3];
        p[1] += camera[4];
        p[2] += camera[5];
        const T xp = -p[0] / p[2];
        const T yp = -p[1] / p[2];
        const T &l1 = camera[7];
        const T &l2 = camera[8];
        const T r2 = xp * xp + yp * yp;
        const T distortion = 1.0 + r2 * (l1 + l2 * r2);
        const T &focal = camera[6];
        residuals[0] = focal * distortion * xp - observedX;
        residuals[1] = focal * distortion * yp - observedY;
        return true;
    }

    static ceres::CostFunction *Create(double observedX, double observedY) {
        return new ceres::AutoDiffCostFunction<SnavelyReprojectionError, 2, 9, 3>(
            new SnavelyReprojectionError(observedX, observedY));
    }

    double observedX;
    double observedY;
};

/// The suite's smoke run solves on one thread: CHOLMOD's supernodal
/// factorisation (under Ceres' default sparse solver) opens a parallel region
/// of four threads (its own fixed count, whatever OMP_NUM_THREADS says) per
/// step, and on a busy machine those threads spent nearly all of the smoke's
/// 5 to 25 CPU seconds spinning at the regions' barriers for each other. No
/// nesting level is active then, so every region runs on its caller's thread
/// and takes the same steps. OpenMP comes with CHOLMOD, so it is looked up,
/// not linked.
void smokeOpenMpThreads() {
    if (!bench::smokeRun()) return;
    using SetLevels = void (*)(int);
    if (auto set = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

void BM_SnavelyReference(benchmark::State &state) {
    smokeOpenMpThreads();
    Problem &problem = problemFor(int(state.range(0)));
    const slam::Map &map = *problem.scene.map;
    // One camera block per (key frame, camera); the tutorial's model looks
    // along -z, so a camera rotated by pi about x stands in for ours.
    const util::SE3 flip(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0));
    std::map<std::pair<int, int>, std::array<double, 9>> cameras;
    std::map<int, std::array<double, 3>> points;
    const auto initialise = [&] {
        for (const slam::MapSlice::Item &item : problem.slice.items) {
            if (item.kind == slam::MapSlice::kMapPoint) {
                const Eigen::Vector3d &x = problem.points.at(item.id);
                points[item.id] = {x.x(), x.y(), x.z()};
            } else if (item.kind == slam::MapSlice::kKeyFrame) {
                for (const slam::Camera &c : map.cameras()) {
                    const util::SE3 worldToCamera = flip * c.pose * problem.poses.at(item.id).inverse();
                    const Eigen::AngleAxisd aa(worldToCamera.rotation);
                    const Eigen::Vector3d r = aa.angle() * aa.axis();
                    cameras[{item.id, c.id}] = {r.x(), r.y(), r.z(), worldToCamera.translation.x(),
                                                worldToCamera.translation.y(), worldToCamera.translation.z(),
                                                slam_test::kFocalLength, 0.0, 0.0};
                }
            }
        }
    };
    initialise();
    ceres::SubsetManifold intrinsics(9, {6, 7, 8});
    int iterations = 0;
    double rms = 0.0, initialRms = 0.0;
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            state.PauseTiming();
            initialise();
            ceres::Problem::Options options;
            options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
            ceres::Problem ceresProblem(options);
            for (const slam::MapSlice::Item &item : problem.slice.items) {
                if (item.kind != slam::MapSlice::kMapPoint) continue;
                for (int k : map.observingKeyFrames(item.id)) {
                    if (!cameras.count({k, 0})) continue;
                    for (const auto &kp : map.observation(k, item.id).keyPoints) {
                        // The flip mirrors the image's y axis.
                        const Eigen::Vector2d pixel(double(kp.point.x()) * slam_test::kFocalLength,
                                                    -double(kp.point.y()) * slam_test::kFocalLength);
                        double *camera = cameras[{k, kp.cameraId}].data();
                        ceresProblem.AddResidualBlock(SnavelyReprojectionError::Create(pixel.x(), pixel.y()),
                                                      nullptr, camera, points[item.id].data());
                        ceresProblem.SetManifold(camera, &intrinsics);
                        if (problem.slice.isFixed(slam::MapSlice::kKeyFrame, k)) {
                            ceresProblem.SetParameterBlockConstant(camera);
                        }
                    }
                }
            }
            state.ResumeTiming();
            ceres::Solver::Options solverOptions;
            ceres::Solver::Summary summary;
            ceres::Solve(solverOptions, &ceresProblem, &summary);
            iterations = int(summary.iterations.size());
            rms = std::sqrt(2.0 * summary.final_cost / double(summary.num_residuals));
            initialRms = std::sqrt(2.0 * summary.initial_cost / double(summary.num_residuals));
        }
    }
    countSlice(state, problem);
    state.counters["iterations"] = iterations;
    state.counters["final_rms_px"] = rms;
    state.counters["initial_rms_px"] = initialRms;
}
// The smoke run states the local window only: the global problem takes the
// same code path and was most of the suite's time of this program (Ceres'
// auto-diff over 100 key frames).
BENCHMARK(BM_SnavelyReference)->Apply([](benchmark::internal::Benchmark *b) {
    if (bench::smokeRun()) b->Arg(0);
    else solverRows(b);
})->Unit(benchmark::kMillisecond);

// --- bundle adjuster steps outside the solver -------------------------------------------------

void BM_GlobalSliceBuild(benchmark::State &state) {
    Problem &problem = problemFor(int(state.range(0)));
    auto ba = slam::BundleAdjuster::create(quietParameters());
    ba->globalBundleAdjustmentSlice(*problem.scene.map);
    bench::AllocationCounter counter(state);
    for (auto _ : state) benchmark::DoNotOptimize(ba->globalBundleAdjustmentSlice(*problem.scene.map).items.size());
}
BENCHMARK(BM_GlobalSliceBuild)->Arg(100)->Apply([](benchmark::internal::Benchmark *b) {
    if (!bench::smokeRun()) b->Arg(500);
})->Unit(benchmark::kMillisecond);

// --- tracking ----------------------------------------------------------------------------------

void BM_PoseOptimizer(benchmark::State &state) {
    SceneOptions options;
    options.keyFrames = 30;
    options.landmarks = 5000;
    options.descriptors = true;
    Scene scene = slam_test::makeScene(options);
    slam::Map &map = *scene.map;
    const odometry::Parameters parameters = quietParameters();
    auto optimizer = slam::PoseOptimizer::create(parameters);
    synthetic::Random random(4);
    int id = 2;
    int failures = 0;
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            state.PauseTiming();
            slam::KeyFrame &k = map.keyFrame(id);
            const util::SE3 motion = slam_test::randomMotion(random, 0.05, 2.0 * M_PI / 180.0);
            k.pose = util::SE3(scene.truePoses[id].translation + motion.translation,
                               motion.rotation * scene.truePoses[id].rotation);
            state.ResumeTiming();
            failures += !optimizer->optimize(map, k, false);
            id = id == options.keyFrames ? 2 : id + 1;
        }
    }
    state.counters["failures"] = failures;
}
BENCHMARK(BM_PoseOptimizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
