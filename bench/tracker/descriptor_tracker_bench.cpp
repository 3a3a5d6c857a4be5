// The descriptor tracker's whole frame step on a stereo rig moving through the
// synthetic room, 400 ORB-like features per camera (landmark descriptors with
// a few flipped bits), exact motion prediction, default budget; beside it
// cv::BFMatcher (Hamming, cross-check) matching the same descriptors: the
// previous to the current first camera and the first camera to the second, the
// two matchings of a frame step, on one thread like the tracker.
//
// Counters: output tracks and heap allocations per frame step, over the whole
// run and in steady state (after two passes over the sequence). The step is
// measured with the RANSAC screening (argument 1) and without it (0).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/ransac_test_support.hpp"
#include "util/counting_new.hpp"

namespace {

using tracker::Feature;
using tracker::Frame;
using tracker::OrbFrameFeature;

constexpr double kBaseline = 0.1;
constexpr int kSequence = 32;

struct Sequence {
    const synthetic::Scene scene = synthetic::Scene::room();
    const std::vector<synthetic::Landmark> landmarks = synthetic::sampleLandmarks(scene, 6000, 5);
    std::shared_ptr<const tracker::Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400.0), 640, 480);
    util::SE3 poses[kSequence];
    /// [frame][camera]: features, and their descriptors as one cv::Mat row each.
    std::vector<OrbFrameFeature> features[kSequence][2];
    cv::Mat descriptors[kSequence][2];
    /// [frame][camera]: (x, y, landmark) of every feature, sorted for lookup by position.
    std::vector<std::tuple<float, float, int>> landmarkAt[kSequence][2];

    Sequence() {
        synthetic::Random random(3);
        std::vector<synthetic::LandmarkProjection> views;
        for (int k = 0; k < kSequence; ++k) {
            const Eigen::Vector3d eye(-0.4 + 0.01 * k, 0.1, 1.5);
            const double yaw = 0.3 + 0.004 * k;
            poses[k] = synthetic::lookAt(eye, eye + Eigen::Vector3d(std::cos(yaw), std::sin(yaw), -0.2));
            for (int c = 0; c < 2; ++c) {
                synthetic::projectLandmarks(scene, landmarks, *camera,
                                            tracker::test::rigCameraPose(poses[k], c, kBaseline), views);
                for (const auto &p : views) {
                    if (!p.visible || features[k][c].size() >= 400) continue;
                    OrbFrameFeature f;
                    f.x = float(p.pixel.x());
                    f.y = float(p.pixel.y());
                    if (f.x < 0 || f.y < 0 || f.x >= 640 || f.y >= 480) continue;
                    std::mt19937 g(std::uint32_t(p.id) * 7919u + 1u);
                    for (auto &b : f.descriptor) b = std::uint8_t(g());
                    for (int b = 0; b < 8; ++b) {
                        const int bit = random.index(256);
                        f.descriptor[std::size_t(bit / 8)] ^= std::uint8_t(1u << (bit % 8));
                    }
                    features[k][c].push_back(f);
                    landmarkAt[k][c].emplace_back(f.x, f.y, p.id);
                }
                std::sort(landmarkAt[k][c].begin(), landmarkAt[k][c].end());
                descriptors[k][c].create(int(features[k][c].size()), 32, CV_8UC1);
                for (std::size_t i = 0; i < features[k][c].size(); ++i)
                    std::copy(features[k][c][i].descriptor.begin(), features[k][c][i].descriptor.end(),
                              descriptors[k][c].ptr(int(i)));
            }
        }
    }

    /// Landmark of the feature at (x, y) of frame k, camera c; -1 when there is none.
    int landmark(int k, int c, float x, float y) const {
        const auto &list = landmarkAt[k][c];
        auto it = std::lower_bound(list.begin(), list.end(), std::make_tuple(x, y, -1));
        return it != list.end() && std::get<0>(*it) == x && std::get<1>(*it) == y ? std::get<2>(*it) : -1;
    }
};

const Sequence &sequence() {
    static const Sequence s;
    return s;
}

void BM_DescriptorTrackerStep(benchmark::State &state) {
    const Sequence &s = sequence();
    tracker::test::RigFrames rig(s.camera, 2, kBaseline);
    for (auto &info : rig.infos) {
        info->width = 640;
        info->height = 480;
    }
    std::vector<Frame *> frames = {rig.frames[0].get(), rig.frames[1].get()};
    odometry::Parameters parameters;
    // Argument 0: without the RANSAC screening, to show the tracker's own share.
    if (state.range(0) == 0) {
        parameters.tracker.useMonoRansac = false;
        parameters.tracker.useStereoPnpRansac = false;
        parameters.tracker.useUprightRansac = false;
    }
    tracker::OverlapRect all;
    all.x1 = 640;
    all.y1 = 480;
    tracker::OverlapRect forward = all, backward = all;
    forward.otherFrameIndex = 1;
    backward.frameIndex = 1;
    auto tracker = tracker::DescriptorTracker::build(1, true, {forward, backward}, parameters);
    int k = 0, frameNumber = 0;
    // Each feature's landmark projected into the target camera.
    const tracker::PredictFunction predict = [&](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                 const Frame *from, const Frame *to, int fromPrevious, int toPrevious,
                                                 std::vector<Feature::Point> &predicted) {
        predicted = points;
        const int a = from->getCameraIndex(), b = to->getCameraIndex();
        const int fromK = (k - fromPrevious + kSequence) % kSequence, toK = (k - toPrevious + kSequence) % kSequence;
        const util::SE3 toPose = tracker::test::rigCameraPose(s.poses[toK], b, kBaseline).inverse();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int id = s.landmark(fromK, a, points[i].x, points[i].y);
            Eigen::Vector2d pixel;
            if (id >= 0 && s.camera->rayToPixel(toPose * s.landmarks[std::size_t(id)].position, pixel))
                predicted[i] = {float(pixel.x()), float(pixel.y())};
        }
    };
    tracker::DescriptorTrackerOutput output;
    std::size_t allocations = 0, steadyAllocations = 0, steps = 0, steadySteps = 0, tracks = 0;
    for (auto _ : state) {
        k = frameNumber % kSequence;
        state.PauseTiming();
        for (int c = 0; c < 2; ++c) frames[std::size_t(c)]->orbFeatures = s.features[k][c];
        output.clear();
        state.ResumeTiming();
        const std::size_t before = util_test::allocationsOnThisThread();
        tracker->track(frames, predict, frameNumber / 30.0, frameNumber, output, nullptr);
        const std::size_t made = util_test::allocationsOnThisThread() - before;
        allocations += made;
        if (frameNumber >= 2 * kSequence) {
            steadyAllocations += made;
            ++steadySteps;
        }
        tracks += output.features.size();
        ++steps;
        ++frameNumber;
    }
    state.counters["tracks"] = double(tracks) / double(steps);
    state.counters["allocations"] = double(allocations) / double(steps);
    if (steadySteps > 0) state.counters["steadyAllocations"] = double(steadyAllocations) / double(steadySteps);
}
BENCHMARK(BM_DescriptorTrackerStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_OpenCvBruteForceCrossCheck(benchmark::State &state) {
    const Sequence &s = sequence();
    // One thread, as the tracker's frame step.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> temporal, stereo;
    int frameNumber = 1;
    std::size_t matches = 0, steps = 0;
    for (auto _ : state) {
        const int k = frameNumber % kSequence, previous = (frameNumber - 1) % kSequence;
        matcher.match(s.descriptors[previous][0], s.descriptors[k][0], temporal);
        matcher.match(s.descriptors[k][0], s.descriptors[k][1], stereo);
        matches += temporal.size() + stereo.size();
        ++steps;
        ++frameNumber;
    }
    state.counters["matches"] = double(matches) / double(steps);
    cv::setNumThreads(threads);
}
BENCHMARK(BM_OpenCvBruteForceCrossCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
