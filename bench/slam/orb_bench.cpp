// ORB for SLAM key frames beside OpenCV's: detection with descriptors at
// 640x480 and 1280x720 (500 features, 8 levels, scale 1.2), key-point matching
// of 500 x 500 descriptors and map-point matching of 300 points against 2000
// candidates, beside cv::ORB and cv::BFMatcher (Hamming) on the same inputs.
// OpenCV runs single-threaded, as our code does. Counters: heap allocations
// per call after warm-up; key points or matches per call. A further case runs
// only the OpenCV calls a detection makes, to show what they cost.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/orb_test_support.hpp"
#include "tracker/records/descriptor_observation.hpp"

namespace {

const cv::Mat &image(int width) {
    static const cv::Mat vga = slam::test::renderPlane(640, 480);
    static const cv::Mat hd = slam::test::renderPlane(1280, 720);
    return width == 640 ? vga : hd;
}

void BM_SlamOrbDetect(benchmark::State &state) {
    cv::setNumThreads(1);
    const cv::Mat &gray = image(int(state.range(0)));
    const odometry::SlamParameters parameters;
    const odometry::TrackerParameters tracker;
    std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::create(parameters);
    std::unique_ptr<slam::Descriptors::Detector> detector =
        descriptors->createDetector(gray.cols, gray.rows, tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    detector->detect(gray, keyPoints);
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            detector->detect(gray, keyPoints);
            benchmark::DoNotOptimize(keyPoints.data());
        }
    }
    state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_SlamOrbDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

/// Only the OpenCV calls one detection makes (pyramid resizes, FAST per level
/// through the tracker's detector, the descriptor blur per level): the floor
/// of the detector's time and allocations.
void BM_SlamOrbOpenCvCallsOnly(benchmark::State &state) {
    cv::setNumThreads(1);
    const cv::Mat &gray = image(int(state.range(0)));
    const odometry::SlamParameters parameters;
    std::vector<cv::Mat> levels(parameters.orbLevelCount);
    double scale = 1.0;
    for (cv::Mat &level : levels) {
        level.create(int(gray.rows * scale + 0.5), int(gray.cols * scale + 0.5), CV_8UC1);
        scale /= double(parameters.orbScaleFactor);
    }
    cv::Ptr<cv::FastFeatureDetector> fast = cv::FastFeatureDetector::create(10, true);
    std::vector<cv::KeyPoint> corners;
    cv::Mat blurred;
    const auto run = [&] {
        gray.copyTo(levels[0]);
        for (std::size_t l = 0; l < levels.size(); ++l) {
            if (l > 0) cv::resize(levels[l - 1], levels[l], levels[l].size(), 0, 0, cv::INTER_LINEAR);
            fast->detect(levels[l], corners);
            cv::GaussianBlur(levels[l], blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
        }
    };
    run();
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(blurred.data);
    }
}
BENCHMARK(BM_SlamOrbOpenCvCallsOnly)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_CvOrbDetect(benchmark::State &state) {
    cv::setNumThreads(1);
    const cv::Mat &gray = image(int(state.range(0)));
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    orb->detectAndCompute(gray, cv::noArray(), keyPoints, descriptors);
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            orb->detectAndCompute(gray, cv::noArray(), keyPoints, descriptors);
            benchmark::DoNotOptimize(descriptors.data);
        }
    }
    state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_CvOrbDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

using Descriptor = std::array<std::uint8_t, 32>;

/// `count` random descriptors; the second set of a pair holds noisy copies of
/// the first, so that matching finds real nearest neighbours.
std::vector<Descriptor> descriptorSet(std::size_t count, unsigned seed, const std::vector<Descriptor> *near) {
    std::mt19937 rng(seed);
    std::vector<Descriptor> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (near && !near->empty()) {
            out[i] = (*near)[rng() % near->size()];
            for (int flip = 0; flip < 20; ++flip) out[i][rng() % 32] ^= std::uint8_t(1u << (rng() % 8));
        } else {
            for (std::uint8_t &byte : out[i]) byte = std::uint8_t(rng());
        }
    }
    return out;
}

std::vector<slam::MultiLevelKeyPoint> keyPointsOf(const std::vector<Descriptor> &set) {
    std::vector<slam::MultiLevelKeyPoint> out(set.size());
    for (std::size_t i = 0; i < set.size(); ++i) {
        slam::MultiLevelKeyPoint::Level level;
        level.descriptor = set[i];
        out[i].levels.push_back(level);
    }
    return out;
}

cv::Mat matrixOf(const std::vector<Descriptor> &set) {
    cv::Mat out(int(set.size()), 32, CV_8UC1);
    for (std::size_t i = 0; i < set.size(); ++i) std::memcpy(out.ptr(int(i)), set[i].data(), 32);
    return out;
}

void BM_SlamMatch500x500(benchmark::State &state) {
    const std::vector<Descriptor> a = descriptorSet(500, 1, nullptr), b = descriptorSet(500, 2, &a);
    const std::vector<slam::MultiLevelKeyPoint> ka = keyPointsOf(a), kb = keyPointsOf(b);
    std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::create(odometry::SlamParameters());
    std::vector<cv::DMatch> matches;
    descriptors->match(ka, kb, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        descriptors->match(ka, kb, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_SlamMatch500x500)->Unit(benchmark::kMicrosecond);

void BM_CvBFMatcher500x500(benchmark::State &state) {
    cv::setNumThreads(1);
    const std::vector<Descriptor> a = descriptorSet(500, 1, nullptr), b = descriptorSet(500, 2, &a);
    const cv::Mat ma = matrixOf(a), mb = matrixOf(b);
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    matcher.match(mb, ma, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matcher.match(mb, ma, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_CvBFMatcher500x500)->Unit(benchmark::kMicrosecond);

/// Map points 0..299 observed by the key frame, candidates 1000..2999; one
/// 32-byte descriptor each.
struct BenchMap {
    std::map<int, std::vector<slam::DescriptorObservationImpl<32>>> table;
    std::vector<int> keyFramePoints, candidates;
    std::size_t descriptorSize() const { return 32; }
    bool hasDescriptors(int id) const { return !table.at(id).empty(); }
    const std::vector<slam::DescriptorObservationImpl<32>> &descriptors(int id) const { return table.at(id); }
    const std::vector<int> &keyFrameMapPointIds(int) const { return keyFramePoints; }

    BenchMap(const std::vector<Descriptor> &query, const std::vector<Descriptor> &candidateSet) {
        for (std::size_t i = 0; i < query.size(); ++i) add(int(i), query[i]), keyFramePoints.push_back(int(i));
        for (std::size_t i = 0; i < candidateSet.size(); ++i)
            add(1000 + int(i), candidateSet[i]), candidates.push_back(1000 + int(i));
    }
    void add(int id, const Descriptor &d) {
        std::memcpy(table[id].emplace_back().bytes, d.data(), 32);
    }
};

void BM_SlamMatchToMapPoints300x2000(benchmark::State &state) {
    const std::vector<Descriptor> candidates = descriptorSet(2000, 3, nullptr);
    const std::vector<Descriptor> query = descriptorSet(300, 4, &candidates);
    const BenchMap map(query, candidates);
    std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::create(odometry::SlamParameters());
    std::vector<cv::DMatch> matches;
    slam::matchKeyFrameToMapPoints(*descriptors, map, 1, map.candidates, matches, 0.2f);
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            slam::matchKeyFrameToMapPoints(*descriptors, map, 1, map.candidates, matches, 0.2f);
            benchmark::DoNotOptimize(matches.data());
        }
    }
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_SlamMatchToMapPoints300x2000)->Unit(benchmark::kMicrosecond);

void BM_CvBFMatcher300x2000(benchmark::State &state) {
    cv::setNumThreads(1);
    const std::vector<Descriptor> candidates = descriptorSet(2000, 3, nullptr);
    const std::vector<Descriptor> query = descriptorSet(300, 4, &candidates);
    const cv::Mat mq = matrixOf(query), mc = matrixOf(candidates);
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    matcher.match(mq, mc, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        matcher.match(mq, mc, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_CvBFMatcher300x2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
