// ORB for SLAM key frames beside OpenCV's: detection with descriptors at
// 640x480 and 1280x720 (500 features, 8 levels, scale 1.2), key-point matching
// of 500 x 500 descriptors and map-point matching of 300 points against 2000
// candidates, beside cv::ORB and cv::BFMatcher (Hamming) on the same inputs.
// OpenCV runs single-threaded, as our code does. Counters: heap allocations
// per call after warm-up; key points or matches per call.
//
// Detection runs ours and cv::ORB alternately in every iteration and reports
// both times and their ratio (ours / OpenCV's) from the same run: thread CPU
// time, so that other programs on a loaded machine do not enter it (the wall
// clock ratio is given beside it).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/orb_test_support.hpp"
#include "tracker/records/descriptor_observation.hpp"

namespace {

const cv::Mat &image(int width) {
    // Both images are rendered on the first call, whichever width is asked for, and then kept for
    // the whole run. Every width other than 640 gets the 1280 x 720 image.
    static const cv::Mat vga = slam::test::renderPlane(640, 480);
    static const cv::Mat hd = slam::test::renderPlane(1280, 720);
    return width == 640 ? vga : hd;
}

double threadSeconds() {
    timespec t{};
    // This clock counts the calling thread alone. Work handed to another thread would be missing
    // from the figure, so both sides have to run on this one.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Time and allocations of calls, summed.
struct Tally {
    double cpu = 0.0, wall = 0.0;
    std::size_t allocations = 0;

    template <class Call>
    void time(Call call) {
        // The start values are read just before the call and the differences added just after it,
        // so setup between calls stays out of the sums. A Tally is never reset: callers divide by
        // their own number of calls.
        const std::size_t mallocs = bench::mallocCalls();
        const double cpu0 = threadSeconds(), wall0 = wallSeconds();
        call();
        cpu += threadSeconds() - cpu0;
        wall += wallSeconds() - wall0;
        allocations += bench::mallocCalls() - mallocs;
    }
};

void BM_OrbDetectBesideOpenCv(benchmark::State &state) {
    // With worker threads, part of OpenCV's work would escape threadSeconds() and the ratio would
    // be wrong.
    cv::setNumThreads(1);
    const cv::Mat &gray = image(int(state.range(0)));
    const odometry::SlamParameters parameters;
    const odometry::TrackerParameters tracker;
    std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::create(parameters);
    std::unique_ptr<slam::Descriptors::Detector> detector =
        descriptors->createDetector(gray.cols, gray.rows, tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    // Feature count, scale factor and level count come from the same parameters as our detector's,
    // so both sides build the same pyramid and aim for the same number of features.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(int(parameters.orbFeatureCount), parameters.orbScaleFactor,
                                           int(parameters.orbLevelCount));
    std::vector<cv::KeyPoint> cvKeyPoints;
    cv::Mat cvDescriptors;
    // Both lambdas write into containers captured by reference, so later calls can reuse the
    // storage that the warm-up allocated.
    const auto ours = [&] {
        detector->detect(gray, keyPoints);
        benchmark::DoNotOptimize(keyPoints.data());
    };
    const auto theirs = [&] {
        orb->detectAndCompute(gray, cv::noArray(), cvKeyPoints, cvDescriptors);
        benchmark::DoNotOptimize(cvDescriptors.data);
    };
    ours();  // warm-up: buffers sized, tables built
    theirs();
    Tally ourTally, theirTally;
    bool oursFirst = true;
    for (auto _ : state) {
        // Alternating order: neither side always finds the other's data in the caches.
        if (oursFirst) ourTally.time(ours);
        theirTally.time(theirs);
        if (!oursFirst) ourTally.time(ours);
        // The flag flips once per iteration, giving the order ours, theirs | theirs, ours | ours,
        // theirs. Each side still runs exactly once per iteration, which the averages below depend
        // on.
        oursFirst = !oursFirst;
    }
    // One call per side and iteration, so this divisor holds for both tallies. The time the
    // benchmark library itself prints covers the two sides together; the separate figures are in
    // the counters.
    const double calls = double(state.iterations());
    state.counters["ours_ms"] = 1e3 * ourTally.cpu / calls;
    state.counters["opencv_ms"] = 1e3 * theirTally.cpu / calls;
    // The number of calls cancels out. A ratio below 1 means that ours took less CPU time.
    state.counters["ratio"] = ourTally.cpu / theirTally.cpu;
    state.counters["ratio_wall"] = ourTally.wall / theirTally.wall;
    state.counters["allocs_per_call"] = double(ourTally.allocations) / calls;
    state.counters["opencv_allocs_per_call"] = double(theirTally.allocations) / calls;
    state.counters["keyPoints"] = double(keyPoints.size());
    state.counters["opencv_keyPoints"] = double(cvKeyPoints.size());
}
BENCHMARK(BM_OrbDetectBesideOpenCv)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

using Descriptor = std::array<std::uint8_t, 32>;

/// `count` random descriptors; the second set of a pair holds noisy copies of
/// the first, so that matching finds real nearest neighbours.
std::vector<Descriptor> descriptorSet(std::size_t count, unsigned seed, const std::vector<Descriptor> *near) {
    // The generator is seeded by the argument alone, so our matcher and OpenCV's get identical
    // descriptors when their benchmarks pass the same seeds and counts.
    std::mt19937 rng(seed);
    std::vector<Descriptor> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The check for an empty set also keeps the modulo below from dividing by zero; null or
        // empty both lead to purely random descriptors.
        if (near && !near->empty()) {
            // Sources are drawn with replacement: one may have several copies and another none.
            out[i] = (*near)[rng() % near->size()];
            // Each pass toggles one of 256 bits, and a bit hit twice returns to its old value, so
            // a copy ends at most 20 bits from its source. Two unrelated random descriptors differ
            // in about 128, which leaves the true neighbour clearly nearest.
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
        // One level with only its descriptor assigned; positions and the other fields keep their
        // defaults.
        slam::MultiLevelKeyPoint::Level level;
        level.descriptor = set[i];
        out[i].levels.push_back(level);
    }
    return out;
}

cv::Mat matrixOf(const std::vector<Descriptor> &set) {
    // Row i holds descriptor i, so the indices in a cv::DMatch are positions in the set.
    // NORM_HAMMING needs the unsigned byte type.
    cv::Mat out(int(set.size()), 32, CV_8UC1);
    for (std::size_t i = 0; i < set.size(); ++i) std::memcpy(out.ptr(int(i)), set[i].data(), 32);
    return out;
}

void BM_SlamMatch500x500(benchmark::State &state) {
    const std::vector<Descriptor> a = descriptorSet(500, 1, nullptr), b = descriptorSet(500, 2, &a);
    const std::vector<slam::MultiLevelKeyPoint> ka = keyPointsOf(a), kb = keyPointsOf(b);
    std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::create(odometry::SlamParameters());
    std::vector<cv::DMatch> matches;
    // The untimed first match lets buffers reach their size before the allocation counter starts.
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
    // The noisy copies are the query side, so every query row has a close neighbour in ma. Without
    // cross-checking, the matcher returns one match per query row, 500 here.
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
    // The members below mirror the calls that slam::matchKeyFrameToMapPoints makes on a map, which
    // lets this plain table take the place of slam::Map.
    std::map<int, std::vector<slam::DescriptorObservationImpl<32>>> table;
    std::vector<int> keyFramePoints, candidates;
    std::size_t descriptorSize() const { return 32; }
    // at() throws for an id that was never added, so only ids stored by the constructor may be
    // asked for.
    bool hasDescriptors(int id) const { return !table.at(id).empty(); }
    const std::vector<slam::DescriptorObservationImpl<32>> &descriptors(int id) const { return table.at(id); }
    // The key frame id is ignored; whichever one the caller passes yields the same points.
    const std::vector<int> &keyFrameMapPointIds(int) const { return keyFramePoints; }

    BenchMap(const std::vector<Descriptor> &query, const std::vector<Descriptor> &candidateSet) {
        // Query ids start at 0 and candidate ids at 1000, so the two ranges stay apart only up to
        // 1000 query descriptors. Beyond that, add() would append a second descriptor to an
        // existing id.
        for (std::size_t i = 0; i < query.size(); ++i) add(int(i), query[i]), keyFramePoints.push_back(int(i));
        for (std::size_t i = 0; i < candidateSet.size(); ++i)
            add(1000 + int(i), candidateSet[i]), candidates.push_back(1000 + int(i));
    }
    void add(int id, const Descriptor &d) {
        // operator[] creates the entry on first use and emplace_back returns the new element,
        // whose 32 bytes are then overwritten.
        std::memcpy(table[id].emplace_back().bytes, d.data(), 32);
    }
};

void BM_SlamMatchToMapPoints300x2000(benchmark::State &state) {
    const std::vector<Descriptor> candidates = descriptorSet(2000, 3, nullptr);
    // Every query is a noisy copy of some candidate, so each of the 300 points has a real
    // counterpart among the 2000.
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
    // The size comes from the last call; the inputs never change between iterations.
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_SlamMatchToMapPoints300x2000)->Unit(benchmark::kMicrosecond);

void BM_CvBFMatcher300x2000(benchmark::State &state) {
    cv::setNumThreads(1);
    // Same seeds and counts as in BM_SlamMatchToMapPoints300x2000, hence the same descriptors.
    const std::vector<Descriptor> candidates = descriptorSet(2000, 3, nullptr);
    const std::vector<Descriptor> query = descriptorSet(300, 4, &candidates);
    const cv::Mat mq = matrixOf(query), mc = matrixOf(candidates);
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    matcher.match(mq, mc, matches);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        // An exhaustive search: 300 x 2000 = 600,000 Hamming distances per call, with one match
        // kept per query row however distant it is.
        matcher.match(mq, mc, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_CvBFMatcher300x2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
