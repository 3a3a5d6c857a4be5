// The descriptor tracker's whole frame step on a stereo rig moving through the
// synthetic room, 400 ORB-like features per camera (landmark descriptors with
// a few flipped bits), exact motion prediction, default budget. Counters:
// output tracks and heap allocations per frame step.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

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
    /// [frame][camera]: features, and the landmark of each.
    std::vector<OrbFrameFeature> features[kSequence][2];
    std::vector<int> ids[kSequence][2];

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
                    ids[k][c].push_back(p.id);
                }
            }
        }
    }
};

void BM_DescriptorTrackerStep(benchmark::State &state) {
    static const Sequence sequence;
    const Sequence &s = sequence;
    tracker::test::RigFrames rig(s.camera, 2, kBaseline);
    for (auto &info : rig.infos) {
        info->width = 640;
        info->height = 480;
    }
    std::vector<Frame *> frames = {rig.frames[0].get(), rig.frames[1].get()};
    odometry::Parameters parameters;
    tracker::OverlapRect all;
    all.x1 = 640;
    all.y1 = 480;
    tracker::OverlapRect forward = all, backward = all;
    forward.otherFrameIndex = 1;
    backward.frameIndex = 1;
    auto tracker = tracker::DescriptorTracker::build(1, true, {forward, backward}, parameters);
    int k = 0, frameNumber = 0;
    // Landmark lookup of the current and previous frame's features by position.
    const tracker::PredictFunction predict = [&](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                 const Frame *from, const Frame *to, int fromPrevious, int toPrevious,
                                                 std::vector<Feature::Point> &predicted) {
        predicted = points;
        const int a = from->getCameraIndex(), b = to->getCameraIndex();
        const int fromK = (k - fromPrevious + kSequence) % kSequence, toK = (k - toPrevious + kSequence) % kSequence;
        const util::SE3 toPose = tracker::test::rigCameraPose(s.poses[toK], b, kBaseline).inverse();
        const auto &list = s.features[fromK][a];
        for (std::size_t i = 0; i < points.size(); ++i) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (list[j].x != points[i].x || list[j].y != points[i].y) continue;
                Eigen::Vector2d pixel;
                if (s.camera->rayToPixel(toPose * s.landmarks[std::size_t(s.ids[fromK][a][j])].position, pixel))
                    predicted[i] = {float(pixel.x()), float(pixel.y())};
                break;
            }
        }
    };
    odometry::TrackerControl::Output output;
    std::size_t allocations = 0, steps = 0, tracks = 0;
    for (auto _ : state) {
        k = frameNumber % kSequence;
        state.PauseTiming();
        for (int c = 0; c < 2; ++c) frames[std::size_t(c)]->orbFeatures = s.features[k][c];
        output.clear();
        state.ResumeTiming();
        const std::size_t before = util_test::allocationsOnThisThread();
        tracker->track(frames, predict, frameNumber / 30.0, frameNumber, output, nullptr);
        allocations += util_test::allocationsOnThisThread() - before;
        tracks += output.features.size();
        ++steps;
        ++frameNumber;
    }
    state.counters["tracks"] = double(tracks) / double(steps);
    state.counters["allocations"] = double(allocations) / double(steps);
}
BENCHMARK(BM_DescriptorTrackerStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
