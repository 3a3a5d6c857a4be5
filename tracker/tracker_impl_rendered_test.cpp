// The tracker end to end on rendered sequences of the test room: every output
// observation is checked against the projection of the 3-D point its track
// started on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "parameters/parameters.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

const synthetic::Scene &room() {
    static const synthetic::Scene scene = synthetic::Scene::room();
    return scene;
}

/// A mono or stereo rig in the room; frame sets carry either the cameras'
/// bitmaps (multi-camera road) or the data images of the stereo and mono
/// input roads.
struct RenderedSequence {
    enum class Road { Bitmaps, Images };

    RenderedSequence(int cameras, Road road, synthetic::Trajectory trajectory)
        : road(road), motion(std::move(trajectory)) {
        camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        rig = cameras == 2 ? synthetic::Rig::stereo(camera, camera, 0.1) : synthetic::Rig::mono(camera);
        for (int c = 0; c < cameras; ++c) {
            renderers.push_back(std::make_unique<synthetic::Renderer>(room(), camera));
            imuToCameras.push_back(rig.cameras[std::size_t(c)].imuToCamera);
        }
        truth.cameras.assign(std::size_t(cameras), camera);
        truth.views[0].resize(std::size_t(cameras));
        truth.views[1].resize(std::size_t(cameras));
        options.depth = true;
        factory = Image::Factory::build(parameters);
        config = FrameSetConfig::create();
    }

    /// Renders the frame set at time t.
    std::shared_ptr<FrameSet> render(double t, int frameNumber) {
        auto set = std::make_shared<FrameSet>();
        test::prepareRigFrames(*set, rig);
        std::shared_ptr<util::Bitmap> bitmaps[2];
        for (std::size_t c = 0; c < renderers.size(); ++c) {
            renderers[c]->render(rig.poseAt(motion, int(c), t), rig.renderOptions(int(c), options), result);
            result.depth.copyTo(depths[c]);
            bitmaps[c] = synthetic::toBitmap(result.image);
        }
        if (road == Road::Bitmaps) {
            for (std::size_t c = 0; c < renderers.size(); ++c) set->frames[c]->bitmap = bitmaps[c];
        } else if (renderers.size() == 2) {
            ImagePair pair = factory->createStereo(*bitmaps[0], *bitmaps[1], camera, camera, imuToCameras);
            set->images[0] = std::move(pair.first);
            set->images[1] = std::move(pair.second);
        } else {
            set->images[0] = factory->createMono(*bitmaps[0], camera, 0, imuToCameras);
        }
        test::configureRigSet(*set, rig, parameters, config);
        set->time = t;
        set->frameNumber = frameNumber;
        if (overlaps.empty() && road == Road::Bitmaps) {
            std::vector<Frame *> frames;
            set->getTrackerFrames(frames);
            std::vector<FrameSet::OverlappingPair> pairs;
            FrameSet::findOverlappingPairs(frames, pairs);
            for (const auto &p : pairs) overlaps.push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
        }
        return set;
    }

    /// Makes the depth and pose of time t the current ground truth (after
    /// `render(t)`), the former current ones the previous.
    void advanceTruth(double t) {
        truth.advance();
        for (std::size_t c = 0; c < renderers.size(); ++c) {
            depths[c].copyTo(truth.views[1][c].depth);
            truth.views[1][c].cameraToWorld = rig.cameraToWorld(motion.at(t), int(c));
        }
    }

    Road road;
    synthetic::Trajectory motion;
    std::shared_ptr<const Camera> camera;
    synthetic::Rig rig;
    std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
    std::vector<Eigen::Matrix4d> imuToCameras;
    test::GroundTruthPrediction truth;
    odometry::Parameters parameters;
    std::unique_ptr<Image::Factory> factory;
    std::shared_ptr<FrameSetConfig> config;
    std::vector<OverlapRect> overlaps;
    synthetic::RenderOptions options;
    synthetic::RenderResult result;
    cv::Mat depths[2];
};

struct AccuracyCase {
    const char *name;
    int cameras;
    RenderedSequence::Road road;
};

class TrackerRendered : public ::testing::TestWithParam<AccuracyCase> {};

/// What the accuracy test records of the tracker's output: each id's track
/// with the surface point its first observation sees, and the pixel errors
/// of the later observations against that point's projection.
struct ObservationFigures {
    struct Track {
        Eigen::Vector3d point;
        bool known = false;
        bool within2 = true;
        int lastFrame = -1;
        int firstFrame = 0;
    };
    // Errors of the observations one to five frame sets after a track's first.
    std::vector<double> youngErrors;
    std::map<int, Track> tracks;
    std::size_t observations = 0, within1 = 0, liveAfterWarmUp[2] = {1000, 0};
    // Per camera of the observation (0: the track's own camera, 1: its stereo match).
    std::size_t cameraObservations[2] = {0, 0}, cameraWithin1[2] = {0, 0};
    // Per track age in frame sets: up to 5, 6-20, 21-60, more.
    std::size_t ageObservations[4] = {0, 0, 0, 0}, ageWithin1[4] = {0, 0, 0, 0};
    int highestId = 0;

    /// Feature f of frame set k at time t (ids already checked unique in the set).
    void observe(const RenderedSequence &sequence, int k, double t, const Feature &f) {
        Track &track = tracks[f.id];
        if (track.lastFrame < 0) {
            // A new id: larger than every earlier one, never seen before.
            ASSERT_GT(f.id, highestId);
            highestId = f.id;
            Eigen::Vector3d ray;
            ASSERT_TRUE(sequence.camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray));
            const util::SE3 pose = sequence.rig.cameraToWorld(sequence.motion.at(t), f.cameraIndex[0]);
            const Eigen::Vector3d direction = pose.rotation * ray;
            const synthetic::Hit hit = room().cast(pose.translation, direction);
            track.known = hit.surface >= 0;
            track.firstFrame = k;
            track.point = pose.translation + hit.distance * direction;
        } else {
            ASSERT_EQ(track.lastFrame, k - 1) << "id " << f.id << " reused after a gap";
        }
        track.lastFrame = k;
        if (!track.known) return;
        for (int o = 0; o < 2; ++o) {
            if (o == 1 && !isGoodStatus(f.status[1])) continue;
            const util::SE3 pose = sequence.rig.cameraToWorld(sequence.motion.at(t), f.cameraIndex[o]);
            Eigen::Vector2d expected;
            if (!sequence.camera->rayToPixel(pose.inverse() * track.point, expected)) {
                track.within2 = false;
                ++observations;
                continue;
            }
            const double error = std::hypot(expected.x() - f.point[o].x, expected.y() - f.point[o].y);
            ++observations;
            within1 += error <= 1.0;
            ++cameraObservations[o];
            cameraWithin1[o] += error <= 1.0;
            const int age = k - track.firstFrame;
            const int ageBin = age <= 5 ? 0 : age <= 20 ? 1 : age <= 60 ? 2 : 3;
            ++ageObservations[ageBin];
            ageWithin1[ageBin] += error <= 1.0;
            if (k - track.firstFrame <= 5) youngErrors.push_back(error);
            track.within2 = track.within2 && error <= 2.0;
        }
    }

    double observationRate() const { return double(within1) / double(observations); }
    double youngRate() const {
        return double(std::count_if(youngErrors.begin(), youngErrors.end(), [](double e) { return e <= 1.0; })) /
               double(youngErrors.size());
    }
    /// Ids seen on a surface, and of them those within 2 px throughout.
    void idCounts(std::size_t &knownIds, std::size_t &goodIds) const {
        goodIds = knownIds = 0;
        for (const auto &[id, track] : tracks) {
            knownIds += track.known;
            goodIds += track.known && track.within2;
        }
    }

    void print(const char *name, std::uint64_t seed) const {
        std::size_t goodIds = 0, knownIds = 0;
        idCounts(knownIds, goodIds);
        const double idRate = double(goodIds) / double(knownIds);
        std::printf("%s: %zu observations, %.4f within 1 px (%.4f in a track's first five frame sets); %zu ids, "
                    "%.4f within 2 px throughout; live %zu..%zu\n",
                    name, observations, observationRate(), youngRate(), knownIds, idRate, liveAfterWarmUp[0],
                    liveAfterWarmUp[1]);
        std::printf("%s (motion %llu): within 1 px %zu of %zu first-camera and %zu of %zu stereo-match observations\n",
                    name, static_cast<unsigned long long>(seed), cameraWithin1[0], cameraObservations[0],
                    cameraWithin1[1], cameraObservations[1]);
        std::printf("%s: within 1 px by track age (frame sets) <=5 %.4f of %zu, 6-20 %.4f of %zu, 21-60 %.4f of %zu, "
                    ">60 %.4f of %zu\n",
                    name, double(ageWithin1[0]) / double(std::max<std::size_t>(ageObservations[0], 1)),
                    ageObservations[0], double(ageWithin1[1]) / double(std::max<std::size_t>(ageObservations[1], 1)),
                    ageObservations[1], double(ageWithin1[2]) / double(std::max<std::size_t>(ageObservations[2], 1)),
                    ageObservations[2], double(ageWithin1[3]) / double(std::max<std::size_t>(ageObservations[3], 1)),
                    ageObservations[3]);
    }
};

TEST_P(TrackerRendered, ObservationsStayOnTheirPoints) {
    constexpr int kFrames = 300;
    const AccuracyCase &c = GetParam();
    // LUMORIX_TRACKER_MOTION_SEED picks another handheld motion (3 in the suite)
    // to see how far the figures below move from one motion to the next.
    const char *seedText = std::getenv("LUMORIX_TRACKER_MOTION_SEED");
    const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 3;
    RenderedSequence sequence(c.cameras, c.road, synthetic::Trajectory::handheld(seed));
    auto tracker = Tracker::build(sequence.parameters);
    const PredictFunction predict = sequence.truth.function();

    ObservationFigures figures;
    std::vector<Feature> out;
    for (int k = 0; k < kFrames; ++k) {
        const double t = k / 30.0;
        Tracker::Input input;
        input.frames = sequence.render(t, k);
        sequence.advanceTruth(t);
        input.overlaps = &sequence.overlaps;
        input.predict = &predict;
        out.clear();
        tracker->track(input, out);
        if (k >= 30) {
            figures.liveAfterWarmUp[0] = std::min(figures.liveAfterWarmUp[0], out.size());
            figures.liveAfterWarmUp[1] = std::max(figures.liveAfterWarmUp[1], out.size());
        }
        std::set<int> seen;
        for (const Feature &f : out) {
            ASSERT_TRUE(seen.insert(f.id).second) << "id twice in one frame";
            ASSERT_NO_FATAL_FAILURE(figures.observe(sequence, k, t, f));
        }
    }
    std::size_t goodIds = 0, knownIds = 0;
    figures.idCounts(knownIds, goodIds);
    const double observationRate = figures.observationRate();
    const double idRate = double(goodIds) / double(knownIds);
    const double youngRate = figures.youngRate();
    figures.print(c.name, seed);
    EXPECT_GT(figures.observations, std::size_t(kFrames * 100));
    // Frame-to-frame flow drifts by a random walk (median 0.04 px after one
    // frame set, 0.37 px after twenty and more): long tracks leave the 1 px band.
    // Which tracks live long is chaotic: the first two figures move with the
    // motion and with the last bits of the arithmetic. Over handheld motions
    // 1-12, built for baseline x86-64 and for x86-64-v3 (fused multiply-adds):
    // within 1 px stereo 0.802-0.911 (mean 0.858, sd 0.030), mono 0.852-0.963;
    // ids within 2 px stereo 0.789-0.896 (mean 0.865, sd 0.024), mono
    // 0.900-0.964; young 0.956-0.991. Both code generations give the same spread
    // (paired differences -0.003 +- 0.009 and +0.001 +- 0.011), the two cameras'
    // observations the same share (the stereo matches follow their tracks) and
    // tracks older than 60 frame sets the lowest. This motion (3): stereo
    // 0.862 / 0.818 baseline, 0.837 / 0.789 x86-64-v3; mono 0.899 / 0.900 and
    // 0.897 / 0.917 (OpenCV's flow). The tracker's own flow on this motion:
    // 0.850-0.864 / 0.786-0.817 over eight runs with its results moved by up
    // to 1e-4 px, OpenCV's moved the same way 0.837-0.865 / 0.783-0.821. The
    // bounds sit under the lowest draws; the young figure stays the sharp
    // check of the flow and the stereo matching.
    EXPECT_GE(observationRate, 0.80);
    EXPECT_GE(idRate, 0.77);
    EXPECT_GE(youngRate, 0.94);
    EXPECT_GE(figures.liveAfterWarmUp[0], 150u);
    EXPECT_LE(figures.liveAfterWarmUp[1], 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, TrackerRendered,
    ::testing::Values(AccuracyCase{"mono images", 1, RenderedSequence::Road::Images},
                      AccuracyCase{"stereo bitmaps", 2, RenderedSequence::Road::Bitmaps}),
    [](const ::testing::TestParamInfo<AccuracyCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) ch = ch == ' ' ? '_' : ch;
        return name;
    });

}  // namespace
}  // namespace tracker
