// Descriptor matching of 400 ORB features per image between two views of a
// textured scene shifted by a few pixels, against cv::BFMatcher (Hamming,
// cross-check) on the same descriptors. The grid build is part of each step,
// as in the tracker's frame step. Counter: heap allocations per step after
// warm-up; matches and correct matches (within 1 px of the known shift).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/descriptor_feature.hpp"
#include "tracker/descriptor_matching.hpp"
#include "util/counting_new.hpp"
#include "util/grid_index.hpp"
#include "util/unique_matcher.hpp"

namespace {

// Times two matchers on the same ORB features: matchDescriptors, guided by a grid and predicted
// positions, and a brute-force cross-checked BFMatcher. Both views are crops of one blurred noise
// image, offset by a known shift, so position alone tells whether a match is right. views() builds
// features, descriptors and predictions once and the benchmarks only read them; each counts the
// correct matches of its last pass after the loop.
constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr float kShiftX = 3.0f;
constexpr float kShiftY = -2.0f;

struct Views {
    std::vector<tracker::OrbDescriptorFeature> source, target;
    cv::Mat sourceDescriptors, targetDescriptors;
    std::vector<tracker::Feature::Point> predictions;
};

cv::Mat texture() {
    // The 40 extra pixels leave a margin of 20 on each side, so the shifted crop still lies inside
    // the image.
    cv::Mat image(kHeight + 40, kWidth + 40, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    // Blurring turns single-pixel noise into larger blobs but flattens the contrast, which the
    // normalisation then stretches back to 0 to 255.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    cv::normalize(image, image, 0, 255, cv::NORM_MINMAX);
    return image;
}

void describe(const cv::Mat &image, std::vector<tracker::OrbDescriptorFeature> &records, cv::Mat &descriptors) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(400);
    std::vector<cv::KeyPoint> keypoints;
    orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    records.resize(keypoints.size());
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        records[i].x = keypoints[i].pt.x;
        records[i].y = keypoints[i].pt.y;
        // Row i belongs to keypoint i and an ORB descriptor has 32 bytes. Keeping records and rows
        // in one order lets correct() take the indices of either matcher.
        std::memcpy(records[i].descriptor.data(), descriptors.ptr(int(i)), 32);
        records[i].trackId = int(i) + 1;
        records[i].primaryCandidate = 1;
    }
}

// True within 1 px of the known shift, limit included: source (100, 100) and target (103.5, 98)
// leave an error of (0.5, 0).
bool correct(const Views &v, std::size_t source, std::size_t target) {
    const float dx = v.target[target].x - v.source[source].x - kShiftX;
    const float dy = v.target[target].y - v.source[source].y - kShiftY;
    return dx * dx + dy * dy <= 1.0f;
}

const Views &views() {
    static const Views v = [] {
        Views out;
        const cv::Mat scene = texture();
        describe(scene(cv::Rect(20, 20, kWidth, kHeight)), out.source, out.sourceDescriptors);
        // The crop's origin moves against the shift. Texture point (120, 120) is at (100, 100) in
        // the source and, with the origin at (17, 22), at (103, 98) in the target.
        describe(scene(cv::Rect(20 - int(kShiftX), 20 - int(kShiftY), kWidth, kHeight)), out.target,
                 out.targetDescriptors);
        // One exact prediction per source feature, in the same order.
        for (const auto &r : out.source) out.predictions.push_back({r.x + kShiftX, r.y + kShiftY});
        return out;
    }();
    return v;
}

void BM_GridDescriptorMatching(benchmark::State &state) {
    const Views &v = views();
    util::GridIndex grid;
    auto matcher = util::UniqueMatcher::create();
    tracker::DescriptorMatchScratch scratch;
    std::vector<tracker::DescriptorMatch> matches;
    tracker::DescriptorMatchSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    auto step = [&] {
        grid.reset(kWidth, kHeight, 0.1f);
        // The key k is the feature's index in v.target, so grid hits lead back to the target
        // records.
        for (std::size_t k = 0; k < v.target.size(); ++k) grid.add(v.target[k].x, v.target[k].y, k);
        grid.build();
        tracker::matchDescriptors(v.source, v.target, grid, v.predictions, settings,
                                  [](std::size_t) { return true; }, *matcher, scratch, matches);
    };
    // An untimed first step lets the reused buffers grow before allocations are counted.
    step();
    const std::size_t before = util_test::allocationsOnThisThread();
    std::size_t steps = 0;
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(matches.data());
        ++steps;
    }
    state.counters["allocations"] = double(util_test::allocationsOnThisThread() - before) / double(steps);
    state.counters["matches"] = double(matches.size());
    std::size_t good = 0;
    for (const auto &m : matches) good += correct(v, m.source, m.target);
    state.counters["correct"] = double(good);
    state.counters["features"] = double(v.source.size());
}
BENCHMARK(BM_GridDescriptorMatching)->Unit(benchmark::kMillisecond);

void BM_OpenCvBruteForceCrossCheck(benchmark::State &state) {
    const Views &v = views();
    // Cross-check keeps a pair only if each descriptor is the other's nearest. The search covers
    // the whole image, without predictions.
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        matcher.match(v.sourceDescriptors, v.targetDescriptors, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = double(matches.size());
    std::size_t good = 0;
    // The source descriptors are the first argument of match, so queryIdx indexes the source and
    // trainIdx the target.
    for (const auto &m : matches) good += correct(v, std::size_t(m.queryIdx), std::size_t(m.trainIdx));
    state.counters["correct"] = double(good);
}
BENCHMARK(BM_OpenCvBruteForceCrossCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
