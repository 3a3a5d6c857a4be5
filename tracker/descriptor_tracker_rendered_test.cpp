// The descriptor tracker on a rendered 200-frame stereo sequence with cv::ORB
// features: every output observation is checked against the projection of the
// 3-D point its track started on, every second observation against the
// transfer of the first into the other camera, and every descriptor against
// the key point it was matched to.
//
// ORB places a key point found at pyramid level o on that level's pixel grid,
// 1.2^o image pixels wide (up to 3.6 px at level 7), and only to about one
// such pixel. Distances are therefore judged in pixels of the coarser level of
// the two key points compared; the image-pixel figures are printed beside them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/sanitizers.hpp"

namespace tracker {
namespace {

/// The key points of one image, looked up by the position handed to the
/// tracker. ORB can report one position at two levels, each with its own
/// descriptor.
struct KeyPoints {
    std::vector<cv::KeyPoint> points;
    cv::Mat descriptors;
    std::multimap<std::pair<float, float>, int> byPosition;

    void index() {
        byPosition.clear();
        for (std::size_t i = 0; i < points.size(); ++i) byPosition.emplace(std::make_pair(points[i].pt.x, points[i].pt.y), int(i));
    }
    /// The key point at `p` with descriptor `bytes`; -1 when there is none.
    int find(const Feature::Point &p, const std::uint8_t *bytes) const {
        auto [begin, end] = byPosition.equal_range({p.x, p.y});
        for (auto it = begin; it != end; ++it)
            if (std::memcmp(descriptors.ptr(it->second), bytes, 32) == 0) return it->second;
        return -1;
    }
    /// The finest level of the key points at `p`.
    int octave(const Feature::Point &p) const {
        auto [begin, end] = byPosition.equal_range({p.x, p.y});
        int octave = 99;
        for (auto it = begin; it != end; ++it) octave = std::min(octave, points[std::size_t(it->second)].octave);
        return octave;
    }
};

/// Size of a pixel of ORB pyramid level `octave`, in image pixels.
double levelPixel(int octave) { return std::pow(1.2, octave); }

#if LUMORIX_SANITIZED
// The sanitizer builds run a 60-frame cut: the whole sequence takes minutes there.
constexpr int kFrames = 60;
#else
constexpr int kFrames = 200;
#endif

/// The rendered stereo sequence with the ground truth of its depth images,
/// the ORB key points of each image and the tracker fed with them.
struct OrbSequence {
    const synthetic::Scene scene = synthetic::Scene::room();
    std::shared_ptr<const Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
    synthetic::Renderer renderers[2] = {synthetic::Renderer(scene, camera), synthetic::Renderer(scene, camera)};
    odometry::Parameters parameters;
    test::GroundTruthPrediction truth;
    PredictFunction predict;
    synthetic::RenderOptions options;
    synthetic::RenderResult result;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(400);
    KeyPoints keyPoints[2];
    cv::Mat grey;
    FrameSet set;
    std::shared_ptr<FrameSetConfig> config;
    std::vector<Frame *> frames;
    std::unique_ptr<DescriptorTracker> tracker;

    OrbSequence() {
        truth.cameras.assign(2, camera);
        truth.views[0].resize(2);
        truth.views[1].resize(2);
        predict = truth.function();
        options.depth = true;
        test::prepareRigFrames(set, rig);
        config = test::configureRigSet(set, rig, parameters);
        frames = {set.frames[0].get(), set.frames[1].get()};
        std::vector<FrameSet::OverlappingPair> pairs;
        FrameSet::findOverlappingPairs(frames, pairs);
        std::vector<OverlapRect> overlaps;
        for (const auto &p : pairs) overlaps.push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
        tracker = DescriptorTracker::build(1, true, overlaps, parameters);
    }

    /// Renders both cameras at time t, keeps their depth as the truth and
    /// hands the ORB key points of each image to its frame.
    void render(double t) {
        truth.advance();
        for (int c = 0; c < 2; ++c) {
            renderers[c].render(rig.poseAt(motion, c, t), rig.renderOptions(c, options), result);
            result.depth.copyTo(truth.views[1][std::size_t(c)].depth);
            truth.views[1][std::size_t(c)].cameraToWorld = rig.cameraToWorld(motion.at(t), c);
            if (result.image.channels() == 1) {
                grey = result.image;
            } else {
                cv::cvtColor(result.image, grey, cv::COLOR_BGR2GRAY);
            }
            KeyPoints &kp = keyPoints[c];
            orb->detectAndCompute(grey, cv::noArray(), kp.points, kp.descriptors);
            kp.index();
            auto &list = frames[std::size_t(c)]->orbFeatures;
            list.clear();
            for (std::size_t i = 0; i < kp.points.size(); ++i) {
                OrbFrameFeature f;
                f.x = kp.points[i].pt.x;
                f.y = kp.points[i].pt.y;
                std::memcpy(f.descriptor.data(), kp.descriptors.ptr(int(i)), 32);
                list.push_back(f);
            }
        }
    }
};

/// What the test counts over the sequence.
struct OrbCounts {
    struct Start {
        Eigen::Vector3d world;
        int octave;
    };
    std::map<int, Start> start;  // world point and level of each track's first observation
    std::size_t observations = 0, associated = 0, associatedPixels = 0;
    std::size_t stereo = 0, wrongStereo = 0, stereoOff = 0, stereoFar = 0, maxOutput = 0, descriptors = 0;
};

/// Output feature i's descriptors are those of the key points it was
/// matched to; `matched` is the second observation's key point (-1 without).
void checkDescriptors(const OrbSequence &sequence, const DescriptorTrackerOutput &output, std::size_t i,
                      int &matched, OrbCounts &counts) {
    const Feature &f = output.features[i];
    const bool hasSecond = f.status[1] == 1;
    // A second observation matched in this step, kept or rejected by RANSAC.
    const bool matchedSecond = hasSecond || f.status[1] == 4;
    // Slot 1 holds the second observation's descriptor; slot 0 the one
    // matched last: the second observation's when there is one.
    const auto &refs = output.featureDescriptors[i];
    ASSERT_EQ(refs.slot[0].present, 1);
    ASSERT_EQ(refs.slot[1].present, matchedSecond ? 1 : 0);
    matched = -1;
    for (int s = 0; s < 2; ++s) {
        if (!refs.slot[s].present) continue;
        const auto index = std::size_t(refs.slot[s].index);
        ASSERT_LT(index, output.descriptorObservations.size());
        const std::uint8_t *bytes = &output.descriptorBytes[index * 32];
        const int found = matchedSecond ? sequence.keyPoints[1].find(f.point[1], bytes)
                                        : sequence.keyPoints[0].find(f.point[0], bytes);
        ASSERT_GE(found, 0) << "track " << f.id << " slot " << s;
        if (matchedSecond) matched = found;
        ++counts.descriptors;
    }
}

/// Output feature i: its first observation against its track's start point,
/// its second observation against the transfer of the first.
void checkFeature(const OrbSequence &sequence, const DescriptorTrackerOutput &output, std::size_t i,
                  OrbCounts &counts) {
    const Feature &f = output.features[i];
    const Camera &camera = *sequence.camera;
    const util::SE3 &pose0 = sequence.truth.views[1][0].cameraToWorld;
    ASSERT_EQ(f.cameraIndex[0], 0);
    const bool hasSecond = f.status[1] == 1;
    int matched = -1;  // the second observation's key point
    ASSERT_NO_FATAL_FAILURE(checkDescriptors(sequence, output, i, matched, counts));

    const int octave = sequence.keyPoints[0].octave(f.point[0]);
    const double depth =
        test::GroundTruthPrediction::depthAt(sequence.truth.views[1][0].depth, f.point[0].x, f.point[0].y);
    Eigen::Vector3d ray;
    if (depth > 0 && camera.pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray)) {
        const Eigen::Vector3d world = pose0 * Eigen::Vector3d(ray * (depth / ray.z()));
        auto [it, inserted] = counts.start.emplace(f.id, OrbCounts::Start{world, octave});
        Eigen::Vector2d pixel;
        if (!inserted) {
            ++counts.observations;
            if (camera.rayToPixel(pose0.inverse() * it->second.world, pixel)) {
                const double error = (pixel - Eigen::Vector2d(f.point[0].x, f.point[0].y)).norm();
                counts.associated += error <= 3.0 * levelPixel(std::max(octave, it->second.octave));
                counts.associatedPixels += error <= 3.0;
            }
        }
    }
    if (!hasSecond) return;
    ASSERT_EQ(f.cameraIndex[1], 1);
    Feature::Point q;
    if (!sequence.truth.transfer(1, 0, 1, 1, f.point[0], q)) return;
    ++counts.stereo;
    const double error = std::hypot(q.x - f.point[1].x, q.y - f.point[1].y);
    counts.stereoOff += error > 1.0;
    counts.stereoFar += error > 3.0;
    // Wrong: the detector found a key point of the matched one's level
    // clearly closer to the true correspondence, or the match lies
    // beyond three level pixels from it.
    const int matchedOctave = sequence.keyPoints[1].points[std::size_t(matched)].octave;
    const double pixelSize = levelPixel(std::max(octave, matchedOctave));
    double nearest = error;
    for (const cv::KeyPoint &p : sequence.keyPoints[1].points)
        if (p.octave == matchedOctave) nearest = std::min(nearest, double(std::hypot(p.pt.x - q.x, p.pt.y - q.y)));
    counts.wrongStereo += nearest < error - 0.5 * pixelSize || error > 3.0 * pixelSize;
}

TEST(DescriptorTrackerRendered, OrbTracksStayOnTheirPoints) {
    OrbSequence sequence;
    OrbCounts counts;
    tracker::DescriptorTrackerOutput output;
    for (int k = 0; k < kFrames; ++k) {
        const double t = k / 30.0;
        sequence.render(t);
        output.clear();
        sequence.tracker->track(sequence.frames, sequence.predict, t, k, output, nullptr);
        counts.maxOutput = std::max(counts.maxOutput, output.features.size());
        ASSERT_EQ(output.featureDescriptors.size(), output.features.size());
        ASSERT_EQ(output.descriptorBytes.size(), output.descriptorObservations.size() * 32);
        for (std::size_t i = 0; i < output.features.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(checkFeature(sequence, output, i, counts));
        }
    }
    const double association = double(counts.associated) / double(counts.observations);
    const double wrong = double(counts.wrongStereo) / double(counts.stereo);
    const double off = double(counts.stereoOff) / double(counts.stereo);
    const double far = double(counts.stereoFar) / double(counts.stereo);
    std::printf("continued observations %zu: within 3 level pixels %.4f, within 3 px %.4f; stereo %zu: wrong %.4f, "
                "beyond 1 px %.4f, beyond 3 px %.4f; descriptors %zu; most tracks %zu\n",
                counts.observations, association, double(counts.associatedPixels) / double(counts.observations),
                counts.stereo, wrong, off, far, counts.descriptors, counts.maxOutput);
    EXPECT_LE(counts.maxOutput, std::size_t(sequence.parameters.tracker.descriptorTrackerMaxTracks));
    // About 300 continued and 300 stereo observations per frame (400 key points per image).
    EXPECT_GT(counts.observations, 150u * kFrames);
    EXPECT_GT(counts.stereo, 150u * kFrames);
    EXPECT_GE(association, 0.98);
    EXPECT_LT(wrong, 0.01);
    // In image pixels the key points' own grid dominates: even two level-0 key
    // points of one corner lie more than a pixel apart in about one pair of
    // ten (each sits on the integer grid), and coarser levels more often.
    // Measured: 22.4 % beyond 1 px, 1.4 % beyond 3 px.
    EXPECT_LT(off, 0.25);
    EXPECT_LT(far, 0.02);
}

}  // namespace
}  // namespace tracker
