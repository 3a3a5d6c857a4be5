// The reprojection search: 500 key points against 2000 candidate map points
// spread over the view, beside a brute-force Hamming matcher (cv::BFMatcher)
// over the same descriptors. Time and heap allocations per call.

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <Eigen/Geometry>

#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/keyframes/reprojection_search.hpp"

namespace {

using Descriptor = slam::DescriptorObservationImpl<32>;

/// 2000 map points in front of an identity key frame (f = 400, 640 x 480),
/// 500 key points each showing one of them (a few bits flipped, 0.5 px noise).
struct Scene {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera *camera = nullptr;
    slam::KeyFrame keyFrame;
    std::vector<int> candidates;
    // Owns the bytes that keyPoints[k].descriptor points to, so it must not be resized once the
    // constructor has set those pointers.
    std::vector<Descriptor> keyPointDescriptors;
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
    cv::Mat mapMatrix, keyPointMatrix;

    Scene() {
        camera = &map->addCamera(0);
        const double pinhole[4] = {400, 400, 320, 240};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        std::mt19937 random(1);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::normal_distribution<float> noise(0.0f, 0.5f);
        mapMatrix.create(2000, 32, CV_8UC1);
        keyPointMatrix.create(500, 32, CV_8UC1);
        keyPointDescriptors.resize(500);
        for (int i = 0; i < 2000; ++i) {
            const double depth = 2.0 + 6.0 * u(random);
            // Pairs are drawn second value first, each in its own statement,
            // so that every compiler builds the same scene.
            const double row = u(random), column = u(random);
            // Back-projects a uniformly drawn pixel through the pinhole at the drawn depth, so
            // each point lands inside the 640 x 480 view: column 0.75 at depth 4 gives x = (480 -
            // 320) / 400 * 4 = 1.6.
            const Eigen::Vector3d p((column * 640 - 320) / 400 * depth, (row * 480 - 240) / 400 * depth, depth);
            map->addMapPoint(i + 1).position = p;
            Descriptor d;
            for (auto &b : d.bytes) b = std::uint8_t(random());
            map->addDescriptor(i + 1, d, 32);
            std::copy(d.bytes, d.bytes + 32, mapMatrix.ptr<std::uint8_t>(i));
            candidates.push_back(i + 1);
            // One map point in four is also seen as a key point, 2000 / 4 = 500 in all: i = 8
            // fills key point 2 from the map point with id 9.
            if (i % 4 == 0) {
                const int k = i / 4;
                Descriptor &seen = keyPointDescriptors[std::size_t(k)];
                seen = d;
                // The ten flips are drawn with replacement, and a bit hit twice returns to its old
                // value, so the Hamming distance to the map point is 10 or a smaller even number.
                for (int bit = 0; bit < 10; ++bit) seen.bytes[random() % 32] ^= std::uint8_t(1u << (random() % 8));
                std::copy(seen.bytes, seen.bytes + 32, keyPointMatrix.ptr<std::uint8_t>(k));
                slam::KeyPointWithDescriptorObservation entry;
                const float dv = noise(random), du = noise(random);
                entry.pixel = Eigen::Vector2f(float(p.x() / p.z() * 400 + 320) + du,
                                              float(p.y() / p.z() * 400 + 240) + dv);
                // Negative ids, -1 to -500, keep the key points' own ids apart from the
                // candidates' 1 to 2000.
                entry.mapPointId = -1 - k;
                keyPoints.push_back(entry);
            }
        }
        for (std::size_t k = 0; k < keyPoints.size(); ++k) keyPoints[k].descriptor = &keyPointDescriptors[k];
    }
};

void BM_SlamSearchByReprojection500x2000(benchmark::State &state) {
    Scene scene;
    auto search = slam::ReprojectionSearch::create(scene.parameters);
    // Accepts every map point, so the filter removes no candidate; it is built once out here to
    // keep its construction out of the timed loop.
    const std::function<bool(const slam::MapPoint &)> all = [](const slam::MapPoint &) { return true; };
    // A first call before the counter exists keeps one-time allocations out of the figure.
    std::size_t matched = search->searchByReprojection(*scene.map, scene.keyFrame, *scene.camera, scene.candidates,
                                                       scene.keyPoints, all, true).size();
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matched = search->searchByReprojection(*scene.map, scene.keyFrame, *scene.camera, scene.candidates,
                                               scene.keyPoints, all, true).size();
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matches"] = double(matched);
}
BENCHMARK(BM_SlamSearchByReprojection500x2000)->Unit(benchmark::kMicrosecond);

void BM_CvBFMatcherHamming500x2000(benchmark::State &state) {
    // Without this OpenCV is free to spread the matching over several threads.
    cv::setNumThreads(1);
    Scene scene;
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    // Key points are the query side and map points the train side, so one call covers 500 x 2000 =
    // 1,000,000 descriptor pairs.
    matcher.match(scene.keyPointMatrix, scene.mapMatrix, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matcher.match(scene.keyPointMatrix, scene.mapMatrix, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    // match() gives the nearest train row for each query row with no distance limit, so this reads
    // 500 however good the matches are.
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_CvBFMatcherHamming500x2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
