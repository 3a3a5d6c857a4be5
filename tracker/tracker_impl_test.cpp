// The frame loop on scripted images: the images' flow and detection are
// fixed by the test, so merging, quotas, masks, adoption, ids and the spacing
// feedback can be checked exactly.

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <set>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "tracker/image.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

/// Flow moves every point by `offset` and gives it the status of `rule`;
/// detection returns `corners` and remembers the spacing it was asked for.
struct ScriptedImage : test::StubImage {
    void detectFeatures(const std::vector<cv::Point2f> &, int minSpacing, std::vector<cv::Point2f> &out,
                        odometry::FrameVisualization *) override {
        spacing = minSpacing;
        out = corners;
    }
    void trackFeatures(const Image &, const std::vector<cv::Point2f> &source, std::vector<cv::Point2f> &points,
                       std::vector<int> &statuses, bool, int) override {
        points.clear();
        statuses.clear();
        for (const cv::Point2f &p : source) {
            points.push_back(p + offset);
            statuses.push_back(rule ? rule(p + offset) : TRACKED);
        }
    }
    bool isPreTracked() const override { return preTracked; }

    cv::Point2f offset{0, 0};
    std::function<int(const cv::Point2f &)> rule;
    std::vector<cv::Point2f> corners;
    bool preTracked = false;
    int spacing = -1;
};

struct Recorder : odometry::DebugHooks {
    void tracks(const std::vector<Feature> &tracks) override { lists.push_back(tracks); }
    std::vector<std::vector<Feature>> lists;
};

/// A 640 x 480 mono or stereo rig whose frame sets carry scripted images. The
/// secondary image's flow moves points 20 px to the left (a point 2 m away).
struct ScriptedSession {
    explicit ScriptedSession(int cameras) {
        auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        rig = cameras == 2 ? synthetic::Rig::stereo(camera, camera, 0.1) : synthetic::Rig::mono(camera);
        config = FrameSetConfig::create();
        primary.rule = [](const cv::Point2f &) { return int(TRACKED); };
    }

    /// Builds the tracker (after the parameters are set).
    void start() {
        tracker = Tracker::build(parameters);
        debugApi.hooks = &recorder;
        tracker->connectDebugAPI(&debugApi);
    }

    /// Runs one frame set; the images are copies of `primary` and `secondary`.
    std::vector<Feature> step() {
        auto set = std::make_shared<FrameSet>();
        set->images[0] = std::make_shared<ScriptedImage>(primary);
        if (rig.cameras.size() == 2) {
            auto second = std::make_shared<ScriptedImage>(secondary);
            second->offset = cv::Point2f(-20, 0);
            set->images[1] = second;
        }
        test::prepareRigFrames(*set, rig);
        test::configureRigSet(*set, rig, parameters, config);
        set->frameNumber = frame;
        set->time = frame / 30.0;
        ++frame;
        Tracker::Input input;
        input.frames = set;
        input.overlaps = &overlaps;
        input.predict = &predict;
        last = std::static_pointer_cast<ScriptedImage>(set->images[0]);
        std::vector<Feature> out;
        tracker->track(input, out);
        return out;
    }

    /// The last candidate list published (ids of adopted candidates, -1 others).
    const std::vector<Feature> &candidates() const { return recorder.lists.back(); }

    static std::set<int> ids(const std::vector<Feature> &tracks) {
        std::set<int> out;
        for (const Feature &f : tracks) out.insert(f.id);
        return out;
    }

    synthetic::Rig rig;
    odometry::Parameters parameters;
    std::shared_ptr<FrameSetConfig> config;
    std::vector<OverlapRect> overlaps;
    PredictFunction predict;
    ScriptedImage primary, secondary;
    std::shared_ptr<ScriptedImage> last;
    Recorder recorder;
    odometry::DebugAPI debugApi;
    std::unique_ptr<Tracker> tracker;
    int frame = 0;
};

/// Corners on a grid away from the test's points of interest.
std::vector<cv::Point2f> grid(int n, float x0 = 60, float y0 = 300) {
    std::vector<cv::Point2f> out;
    for (int i = 0; i < n; ++i) out.emplace_back(x0 + 40.0f * float(i % 13), y0 + 30.0f * float(i / 13));
    return out;
}

TEST(TrackerFrameLoop, FirstFrameSetOnlyStartsAndSetsWithoutImagesAreIgnored) {
    ScriptedSession s(1);
    s.parameters.tracker.publishTracksToDebugApi = true;
    s.start();
    s.primary.corners = grid(10);
    // No images and no bitmaps: nothing is remembered.
    auto empty = std::make_shared<FrameSet>();
    test::prepareRigFrames(*empty, s.rig);
    test::configureRigSet(*empty, s.rig, s.parameters);
    Tracker::Input input;
    input.frames = empty;
    input.overlaps = &s.overlaps;
    std::vector<Feature> out(3);
    s.tracker->track(input, out);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(s.step().empty());  // first frame set with images: no output, no detection
    EXPECT_TRUE(s.recorder.lists.empty());
    EXPECT_TRUE(s.step().empty());  // second: detection and adoption, first output next time
    EXPECT_EQ(s.step().size(), 10u);
}

TEST(TrackerFrameLoop, SpacingFollowsTheTrackCount) {
    ScriptedSession s(1);
    s.parameters.tracker.targetFeatureCount = 2;
    s.start();
    s.step();
    std::vector<int> spacing;
    for (int k = 0; k < 6; ++k) {
        s.step();
        spacing.push_back(s.last->spacing);
    }
    // No tracks: the exponent falls by 1 per frame set to -5 (1.3^e * 480 * 0.0667, rounded).
    EXPECT_EQ(spacing, (std::vector<int>{25, 19, 15, 11, 9, 9}));
    // Two tracks reach the target: it rises by 0.5 per frame set up to 5.
    s.primary.corners = {{100, 100}, {400, 300}};
    spacing.clear();
    for (int k = 0; k < 25; ++k) {
        s.step();
        spacing.push_back(s.last->spacing);
    }
    EXPECT_EQ(spacing[0], 9);    // the step that adopts them saw no tracks yet
    EXPECT_EQ(spacing[1], 10);   // -4.5
    EXPECT_EQ(spacing[2], 11);   // -4
    EXPECT_EQ(spacing.back(), 119);  // 1.3^5 * 32.016

    ScriptedSession floor(1);
    floor.parameters.tracker.featureSpacingFraction = 0.001;
    floor.start();
    floor.step();
    floor.step();
    EXPECT_EQ(floor.last->spacing, 2);
}

TEST(TrackerFrameLoop, ClosePairsKeepTheBetterTrack) {
    // A track starts at (100, 100), another one frame set later at (101, 100);
    // ten more far away keep the camera's outlier check fed.
    struct Case {
        const char *what;
        int cameras;
        bool firstIsMono;
        bool preTracked;
        std::set<float> survivors;
    } cases[] = {
        {"equal observations: the younger, later one goes", 1, false, false, {100}},
        {"fewer good observations goes, though older and first", 2, true, false, {101}},
        {"pre-tracked images are not merged", 1, false, true, {100, 101}},
    };
    const auto near = [](const std::vector<Feature> &tracks) {
        std::set<float> xs;
        for (const Feature &f : tracks) {
            if (f.point[0].y == 100.0f) xs.insert(f.point[0].x);
        }
        return xs;
    };
    for (const Case &c : cases) {
        ScriptedSession s(c.cameras);
        s.start();
        s.primary.preTracked = c.preTracked;
        if (c.firstIsMono) {
            s.secondary.rule = [](const cv::Point2f &p) { return p.x < 80.5f ? int(LOST) : int(TRACKED); };
        }
        s.step();
        s.primary.corners = grid(10);
        s.primary.corners.emplace_back(100, 100);
        s.step();
        s.primary.corners = {{101, 100}};
        EXPECT_EQ(near(s.step()), std::set<float>{100}) << c.what;
        s.primary.corners.clear();
        EXPECT_EQ(near(s.step()), c.survivors) << c.what;
    }
}

TEST(TrackerFrameLoop, MonoOnlyTracksAreCappedYoungestFirst) {
    ScriptedSession s(2);
    s.start();
    s.primary.corners = grid(60, 40, 40);
    s.secondary.rule = [](const cv::Point2f &) { return int(LOST); };
    s.step();
    s.step();  // adopts 60 mono-only tracks (ids 1..60)
    s.primary.corners = grid(5, 100, 460);
    s.step();  // quota 200 * 0.25 = 50: ids 1..10 (equally young, first in the list) go
    s.primary.corners.clear();
    const std::set<int> ids = ScriptedSession::ids(s.step());
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(*ids.begin(), 11);
}

TEST(TrackerFrameLoop, MasksValidityAndAdoptionOrder) {
    ScriptedSession s(2);
    s.parameters.tracker.publishTracksToDebugApi = true;
    s.parameters.tracker.maskRectangles = {0.0, 0.0, 0.5, 0.5, 0.9, 0.9, 1.0, 1.0, 0.7};
    s.parameters.tracker.validImageFraction = 0.9;  // x in [32, 608), y in [24, 456)
    s.parameters.tracker.targetFeatureCount = 9;
    s.start();
    s.primary.corners = {{320.9f, 240.9f}, {321, 240}, {320, 241}, {580, 440}, {31.9f, 300},
                         {32, 300},        {607.9f, 300}, {608, 300}, {100, 455.9f}, {100, 456}};
    // Candidates with x = 320 and 32 lose their stereo match: they come last.
    s.secondary.rule = [](const cv::Point2f &p) { return p.x == 300.0f || p.x == 12.0f ? int(LOST) : int(TRACKED); };
    s.step();
    s.step();
    const std::vector<Feature> &c = s.candidates();
    ASSERT_EQ(c.size(), 10u);
    const int expectedStatus[10] = {MASKED, TRACKED, TRACKED, MASKED, INVALID_PIXEL,
                                    TRACKED, TRACKED, INVALID_PIXEL, TRACKED, INVALID_PIXEL};
    // Stereo candidates first, in order, then the mono ones.
    const int expectedId[10] = {-1, 1, 4, -1, -1, 5, 2, -1, 3, -1};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(c[i].status[0], expectedStatus[i]) << i;
        EXPECT_EQ(c[i].id, expectedId[i]) << i;
    }

    // Track 4 at (320, 241) was merged into track 1 at (321, 240). Only the
    // free places are filled: target 9, four tracks, five places.
    s.primary.corners = {{200, 400}, {250, 400}, {300, 400}, {350, 400}, {400, 400}, {450, 400}};
    s.step();
    EXPECT_EQ(s.candidates()[4].id, 10);
    EXPECT_EQ(s.candidates()[5].id, -1);
    s.primary.corners.clear();
    const std::vector<Feature> out = s.step();
    EXPECT_EQ(out.size(), 9u);

    // A removed id is gone from the next output; unknown ids change nothing.
    s.tracker->removeTrack(5);
    s.tracker->removeTrack(12345);
    const std::set<int> ids = ScriptedSession::ids(s.step());
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids.count(5), 0u);
}

TEST(TrackerFrameLoop, LongSessionKeepsIdsFreshAndMemoryFlat) {
    // Tracks drift right by 3 px per frame set and are lost past x = 600; new
    // corners come up on a fixed grid, many on top of tracks (then merged).
    ScriptedSession s(1);
    s.parameters.tracker.computeTrackStatistics = true;
    s.parameters.tracker.useMonoRansac = false;
    s.start();
    s.primary.offset = cv::Point2f(3, 0);
    s.primary.rule = [](const cv::Point2f &p) { return p.x > 600 ? int(OUTSIDE_IMAGE) : int(TRACKED); };
    s.primary.corners = grid(260, 20, 20);
    int highest = 0;
    std::set<int> previous;
    std::size_t before = 0;
    for (int k = 0; k < 10000; ++k) {
        if (k == 1000) before = mallinfo2().uordblks;
        const std::vector<Feature> out = s.step();
        ASSERT_LE(out.size(), 200u);
        std::set<int> current;
        for (const Feature &f : out) {
            current.insert(f.id);
            // A new id is above every id given before.
            if (previous.count(f.id) == 0) {
                ASSERT_GT(f.id, highest);
            }
        }
        for (int id : current) highest = std::max(highest, id);
        previous = std::move(current);
    }
    EXPECT_GT(highest, 10000);
    // Heap in use after 9,000 more frame sets (zero under the sanitizers' allocators).
    EXPECT_LT(std::ptrdiff_t(mallinfo2().uordblks) - std::ptrdiff_t(before), 64 * 1024);
}

}  // namespace
}  // namespace tracker
