// Place recognition (slam::ReRecognition::matchMapPointsOutsideLocalMap) on a
// revisited place with 1k, 10k and 50k old map points outside the local map:
// milliseconds per query (median and 95th percentile over the timed queries)
// and mallocs per query once warm. Beside it, on the same inputs, its two
// heavy stages against OpenCV: the descriptor stage (the key frame's 300 map
// points against every candidate) beside cv::BFMatcher(NORM_HAMMING), and the
// loop-closure RANSAC on the descriptor matches beside cv::solvePnPRansac
// (4 px threshold, 500 iterations at most, as the pose finder). One thread.
//
// DBoW2 (Galvez-Lopez and Tardos, IEEE T-RO 2012) publishes 22 ms per frame
// for place recognition with feature extraction included; the figure here
// excludes feature extraction (the ORB detector's cost is in orb_bench).

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <Eigen/Geometry>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/loop/loop_closure_ransac.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/map.hpp"

namespace {

using Descriptor = slam::DescriptorObservationImpl<32>;
constexpr int kCurrent = 1000000;
constexpr int kSeen = 150;  // landmarks the key frame sees again (of its 300 map points)

/// `n` old map points (one descriptor each) in front of the true pose, seen by
/// old key frames of 150 points each; the pending key frame of a map drifted by
/// 0.2 m sees the 150 of key frame 1 again (0.3 px noise, 3 bits flipped) and
/// 150 new ones.
struct Scene {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    util::SE3 truePose{Eigen::Vector3d(1, 0.5, 0.2),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))};
    util::SE3 drift{Eigen::Vector3d(0.2, -0.1, 0.05), Eigen::Quaterniond::Identity()};
    std::vector<int> candidates;
    cv::Mat oldMatrix, currentMatrix;
    std::vector<cv::Point3f> objectPoints;  // per descriptor match
    std::vector<cv::Point2f> imagePoints;

    explicit Scene(int n) {
        slam::Camera &camera = map->addCamera(0);
        const double pinhole[4] = {400, 400, 320, 240};
        camera.model = slam::Camera::Model::create(1, pinhole, 4);
        std::mt19937 random(1);
        std::uniform_real_distribution<double> u(-1.0, 1.0), z(2.0, 8.0);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        // Coordinates are drawn last component first, each in its own
        // statement, so that every compiler builds the same scene.
        oldMatrix.create(n, 32, CV_8UC1);
        currentMatrix.create(2 * kSeen, 32, CV_8UC1);
        std::vector<Eigen::Vector3d> points;
        std::vector<Descriptor> descriptors;
        for (int i = 0; i < n; ++i) {
            const double depth = z(random);
            const double y = u(random), x = u(random);
            points.push_back(truePose * Eigen::Vector3d(0.7 * depth * x, 0.5 * depth * y, depth));
            Descriptor d;
            for (auto &b : d.bytes) b = std::uint8_t(random());
            descriptors.push_back(d);
        }
        const int keyFrames = (n + 149) / 150;
        for (int k = 0; k < keyFrames; ++k) {
            slam::KeyFrame &kf = map->addKeyFrame(k + 1);
            kf.time = 10.0 + 0.1 * k;
            const double dz = u(random), dy = u(random), dx = u(random);
            kf.pose = truePose * util::SE3(Eigen::Vector3d(0.1 * dx, 0.1 * dy, 0.1 * dz),
                                           Eigen::Quaterniond::Identity());
            for (int i = 150 * k; i < std::min(n, 150 * (k + 1)); ++i) {
                const int id = i + 1;
                map->addMapPoint(id).position = points[std::size_t(i)];
                Descriptor d = descriptors[std::size_t(i)];
                const Eigen::Vector3d direction = (points[std::size_t(i)] - kf.pose.translation).normalized();
                for (int c = 0; c < 3; ++c) d.direction[c] = float(direction[c]);
                d.logScaledDistance = -1.0f;
                map->addDescriptor(id, d, 32);
                std::copy(d.bytes, d.bytes + 32, oldMatrix.ptr<std::uint8_t>(i));
                map->addObservation(k + 1, id).keyPoints.resize(1);
                candidates.push_back(id);
            }
        }
        slam::KeyFrame &kf = map->beginKeyFrame(kCurrent);
        kf.time = 100.0;
        kf.pose = drift * truePose;
        // A new point about 3 m in front of the true pose.
        const auto newPoint = [&] {
            const double pz = u(random), py = u(random), px = u(random);
            return truePose * Eigen::Vector3d(0.3 * px, 0.3 * py, 3.0 + pz);
        };
        for (int j = 0; j < 2 * kSeen; ++j) {
            const int id = kCurrent + 1 + j;
            // The points of old key frame 1 are seen again; the rest of the key
            // frame's points are new.
            const int l = j < kSeen ? j : -1;
            const Eigen::Vector3d x = l >= 0 ? points[std::size_t(l)] : newPoint();
            map->addPendingMapPoint(id).position = drift * x;
            Descriptor d;
            if (l >= 0) {
                d = descriptors[std::size_t(l)];
                for (int f = 0; f < 3; ++f) d.bytes[random() % 32] ^= std::uint8_t(1u << (random() % 8));
            } else {
                for (auto &b : d.bytes) b = std::uint8_t(random());
            }
            const Eigen::Vector3d direction = (drift * x - kf.pose.translation).normalized();
            for (int c = 0; c < 3; ++c) d.direction[c] = float(direction[c]);
            d.logScaledDistance = -1.0f;
            map->addDescriptor(id, d, 32);
            std::copy(d.bytes, d.bytes + 32, currentMatrix.ptr<std::uint8_t>(j));
            const Eigen::Vector3d p = truePose.inverse() * x;
            slam::MapPointObservation &o = map->addObservation(kCurrent, id);
            slam::MapPointObservation::KeyPoint key;
            const float dv = noise(random), du = noise(random);
            key.point = Eigen::Vector2f(float(400 * p.x() / p.z() + 320) + du,
                                        float(400 * p.y() / p.z() + 240) + dv);
            o.keyPoints.push_back(key);
        }
    }
    const slam::KeyFrame &current() const { return *map->pendingKeyFrame(); }
    const slam::Camera &camera() const { return map->camera(0); }
};

void BM_MatchMapPointsOutsideLocalMap(benchmark::State &state) {
    Scene scene(int(state.range(0)));
    auto recognition = slam::ReRecognition::create(scene.parameters, nullptr);
    slam::ReRecognition::Result result;
    for (int i = 0; i < 3; ++i) {
        recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.current(), scene.camera(), false, true, result);
    }
    std::vector<double> milliseconds;
    milliseconds.reserve(100000);
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.current(), scene.camera(), false, true,
                                                       result);
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["matches"] = double(result.matches.size());
    state.counters["recognised"] = result.keyFrame != nullptr;
    state.counters["p50_ms"] = bench::percentile(milliseconds, 0.5);
    state.counters["p95_ms"] = bench::percentile(milliseconds, 0.95);
}
BENCHMARK(BM_MatchMapPointsOutsideLocalMap)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_DescriptorStage(benchmark::State &state) {
    Scene scene(int(state.range(0)));
    auto descriptors = slam::Descriptors::create(scene.parameters.slam);
    std::vector<cv::DMatch> matches;
    slam::matchKeyFrameToMapPoints(*descriptors, *scene.map, kCurrent, scene.candidates, matches, 0.2f);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        slam::matchKeyFrameToMapPoints(*descriptors, *scene.map, kCurrent, scene.candidates, matches, 0.2f);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_DescriptorStage)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_CvBFMatcherHamming(benchmark::State &state) {
    cv::setNumThreads(1);
    Scene scene(int(state.range(0)));
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    matcher.match(scene.currentMatrix, scene.oldMatrix, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matcher.match(scene.currentMatrix, scene.oldMatrix, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    std::size_t close = 0;
    for (const cv::DMatch &m : matches) close += m.distance <= 51.2f;
    state.counters["matches"] = double(close);
}
BENCHMARK(BM_CvBFMatcherHamming)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

/// The descriptor matches of the scene, as the RANSAC stage gets them.
std::vector<cv::DMatch> descriptorMatches(const Scene &scene) {
    auto descriptors = slam::Descriptors::create(scene.parameters.slam);
    std::vector<cv::DMatch> matches;
    slam::matchKeyFrameToMapPoints(*descriptors, *scene.map, kCurrent, scene.candidates, matches, 0.2f);
    return matches;
}

void BM_RansacStage(benchmark::State &state) {
    Scene scene(int(state.range(0)));
    const std::vector<cv::DMatch> input = descriptorMatches(scene);
    auto ransac = slam::LoopClosureRansac::create(scene.parameters, nullptr);
    slam::LoopClosureRansac::Result out;
    std::vector<cv::DMatch> matches = input;
    ransac->run(*scene.map, scene.current(), scene.camera(), matches, out);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matches.assign(input.begin(), input.end());
        ransac->run(*scene.map, scene.current(), scene.camera(), matches, out);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["inliers"] = double(matches.size());
}
BENCHMARK(BM_RansacStage)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_CvSolvePnPRansac(benchmark::State &state) {
    cv::setNumThreads(1);
    Scene scene(int(state.range(0)));
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    for (const cv::DMatch &m : descriptorMatches(scene)) {
        const Eigen::Vector3d &x = scene.map->mapPoint(m.trainIdx, true).position;
        const Eigen::Vector2f &k = scene.map->observation(kCurrent, m.queryIdx).keyPoints[0].point;
        objectPoints.emplace_back(float(x.x()), float(x.y()), float(x.z()));
        imagePoints.emplace_back(k.x(), k.y());
    }
    const cv::Matx33d K(400, 0, 320, 0, 400, 240, 0, 0, 1);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        cv::solvePnPRansac(objectPoints, imagePoints, K, cv::noArray(), rvec, tvec, false, 500, 4.0f, 0.9999,
                           inliers);
        benchmark::DoNotOptimize(inliers.data());
    }
    state.counters["inliers"] = double(inliers.size());
}
BENCHMARK(BM_CvSolvePnPRansac)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
