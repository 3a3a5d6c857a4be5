#include "parameters/parameters.hpp"
#include "slam/keyframes/map_point_creator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "slam/keyframes/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

/// Rendered stereo key frames through the key-frame and map-point creators.
struct RenderedRun {
    SyntheticInputs inputs;
    int nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::KeyFrameCreator> creator;

    RenderedRun() { inputs.render = true; }

    /// The key frame of input i, left pending.
    slam::KeyFrame &create(int i) {
        const std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (!creator) creator = slam::KeyFrameCreator::create(nextMapPointId, *input->frameSet, inputs.parameters, nullptr);
        creator->createKeyFrame(*map, *input, false);
        return *map->pendingKeyFrame();
    }

    void commit() {
        map->commitPendingKeyFrame();
        creator->endFrame();
    }

    /// Distance of a map position from the surface seen along the
    /// observation's first key point (rendered range of camera 0 at the key
    /// point's pixel; the nearest of its 3 x 3 neighbourhood, so that a key
    /// point on an occluding edge may belong to either side).
    double truthError(const slam::KeyFrame &keyFrame, const slam::MapPointObservation &o,
                      const Eigen::Vector3d &position) const {
        Eigen::Vector2f pixel;
        EXPECT_TRUE(map->camera(0).model->modelToImage(o.keyPoints[0].point, &pixel));
        Eigen::Vector3d ray;
        EXPECT_TRUE(map->camera(0).model->pixelToRay(o.keyPoints[0].point, &ray));
        double best = 1e9;
        const int x = int(std::lround(pixel.x())), y = int(std::lround(pixel.y()));
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int u = std::clamp(x + dx, 0, SyntheticInputs::kWidth - 1);
                const int v = std::clamp(y + dy, 0, SyntheticInputs::kHeight - 1);
                const double range = inputs.range[0].at<double>(v, u);
                best = std::min(best, (position - keyFrame.pose * (ray * range)).norm());
            }
        }
        return best;
    }
};

TEST(SlamMapPointCreator, RenderedStereoKeyFrames) {
    RenderedRun run;
    std::size_t offered = 0, reassociated = 0, farFromTruth = 0;
    double worstRelative = 0.0;
    for (int i = 0; i < 20; ++i) {
        slam::KeyFrame &keyFrame = run.create(i);
        ASSERT_TRUE(slam_test::checkMapInvariants(*run.map)) << "key frame " << keyFrame.id;
        std::size_t orb = 0, old = 0;
        for (const slam::MapPointObservation &o : run.map->keyFrameObservations(keyFrame.id)) {
            ASSERT_FALSE(o.keyPoints.empty());
            const int track = run.creator->trackIdForMapPoint(o.mapPointId);
            if (track >= 0) {
                // With the default radius -1 the track points keep only their
                // own descriptors.
                const auto view0 = SyntheticInputs::trackDescriptor(track, 0);
                const auto view1 = SyntheticInputs::trackDescriptor(track, 1);
                for (std::size_t d = 0; d < run.map->descriptors(o.mapPointId).size(); ++d) {
                    const std::uint8_t *bytes = run.map->descriptor(o.mapPointId, d).descriptor();
                    EXPECT_TRUE(std::equal(view0.begin(), view0.end(), bytes) ||
                                std::equal(view1.begin(), view1.end(), bytes));
                }
                continue;
            }
            ++orb;
            if (run.map->observationCount(o.mapPointId) < 2) continue;
            ++old;
            // A re-associated point: the old point lies where this key frame
            // sees its key point.
            const double error = run.truthError(keyFrame, o, run.map->mapPoint(o.mapPointId, true).position);
            const double distance = (run.map->mapPoint(o.mapPointId, true).position - keyFrame.pose.translation).norm();
            farFromTruth += error > 0.02;
            worstRelative = std::max(worstRelative, error / distance);
        }
        EXPECT_GT(orb, 100u) << "key frame " << keyFrame.id;
        if (i > 0) {
            offered += orb;
            reassociated += old;
        }
        run.commit();
        ASSERT_TRUE(slam_test::checkMapInvariants(*run.map));
    }
    std::printf("re-associated %zu of %zu ORB points; %zu farther than 2 cm from the truth, worst %.2f %% of the "
                "distance\n",
                reassociated, offered, farFromTruth, 100.0 * worstRelative);
    EXPECT_GE(double(reassociated), 0.3 * double(offered));
    // The old points are stereo points: at the room's 4 m a tenth of a pixel
    // of disparity is 4 cm of depth. Measured: 86 % within 2 cm, none off by
    // more than 5.7 % of its distance.
    EXPECT_LE(double(farFromTruth), 0.2 * double(reassociated));
    EXPECT_LT(worstRelative, 0.08);
}

}  // namespace

namespace {

TEST(SlamMapPointCreator, SettingsOnRenderedKeyFrames) {
    struct Counts {
        std::size_t orb = 0;            // ORB observations (no track)
        std::size_t orbOld = 0;         // of them, points older than the key frame
        std::size_t withoutDepth = 0;   // ORB observations with unknown depth
        std::size_t foreignTrack = 0;   // track points carrying an ORB descriptor
        std::size_t firstOrb = 0;       // ORB observations of the first key frame
    };
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> set;
        bool detached;
        std::function<void(const Counts &)> check;
    };
    const Case cases[] = {
        {"no ORB features", [](odometry::Parameters &p) { p.slam.orbFeatureCount = 0; }, false,
         [](const Counts &c) { EXPECT_EQ(c.orb + c.firstOrb, 0u); }},
        {"stereo-track descriptor radius 3", [](odometry::Parameters &p) { p.slam.stereoTrackDescriptorRadius = 3.0f; },
         false, [](const Counts &c) { EXPECT_GT(c.foreignTrack, 0u); }},
        {"default radius", [](odometry::Parameters &) {}, false,
         [](const Counts &c) {
             EXPECT_EQ(c.foreignTrack, 0u);
             EXPECT_GT(c.orbOld, 0u);
             EXPECT_EQ(c.withoutDepth, 0u);
         }},
        {"single camera", [](odometry::Parameters &p) { p.tracker.useStereo = false; }, false,
         [](const Counts &c) {
             EXPECT_EQ(c.firstOrb, 0u) << "nothing to match the first key frame with";
             EXPECT_GT(c.orb, 50u);
         }},
        {"outside the overlap",
         [](odometry::Parameters &p) {
             p.slam.matchNonStereoOverlap = true;
             p.tracker.cameraOverlapMode = 3;
             p.tracker.cameraOverlapFraction = 0.8f;
         },
         false, [](const Counts &c) { EXPECT_GT(c.withoutDepth, 0u); }},
        {"detached", [](odometry::Parameters &) {}, true, [](const Counts &c) { EXPECT_EQ(c.orbOld, 0u); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RenderedRun run;
        c.set(run.inputs.parameters);
        Counts counts;
        for (int i = 0; i < 3; ++i) {
            const std::shared_ptr<slam::Slam::Input> input = run.inputs.make(i);
            if (!run.creator) {
                run.creator = slam::KeyFrameCreator::create(run.nextMapPointId, *input->frameSet,
                                                            run.inputs.parameters, nullptr);
            }
            run.creator->createKeyFrame(*run.map, *input, c.detached);
            slam::KeyFrame &keyFrame = *run.map->pendingKeyFrame();
            ASSERT_TRUE(slam_test::checkMapInvariants(*run.map));
            for (const slam::MapPointObservation &o : run.map->keyFrameObservations(keyFrame.id)) {
                ASSERT_FALSE(o.keyPoints.empty());
                const int track = run.creator->trackIdForMapPoint(o.mapPointId);
                if (track >= 0) {
                    const auto view0 = SyntheticInputs::trackDescriptor(track, 0);
                    const auto view1 = SyntheticInputs::trackDescriptor(track, 1);
                    for (std::size_t d = 0; d < run.map->descriptors(o.mapPointId).size(); ++d) {
                        const std::uint8_t *bytes = run.map->descriptor(o.mapPointId, d).descriptor();
                        counts.foreignTrack += !std::equal(view0.begin(), view0.end(), bytes) &&
                                               !std::equal(view1.begin(), view1.end(), bytes);
                    }
                    continue;
                }
                if (i == 0) {
                    ++counts.firstOrb;
                    continue;
                }
                ++counts.orb;
                counts.orbOld += run.map->observationCount(o.mapPointId) > 1;
                counts.withoutDepth += o.depth < 0.0f;
            }
            run.commit();
        }
        c.check(counts);
    }
}

}  // namespace

namespace {

TEST(SlamMapPointCreator, MergingReassociationTakesTheOldPoint) {
    RenderedRun run;
    run.create(0);
    run.commit();
    const std::shared_ptr<slam::Slam::Input> input = run.inputs.make(1);
    // Detached: the creator leaves the new ORB points alone.
    run.creator->createKeyFrame(*run.map, *input, true);
    slam::KeyFrame &keyFrame = *run.map->pendingKeyFrame();
    std::map<int, Eigen::Vector3d> before;
    for (const slam::MapPoint &p : run.map->mapPoints()) before[p.id] = p.position;
    std::vector<int> fresh;
    for (int m : run.map->keyFrameMapPointIds(keyFrame.id)) {
        if (run.creator->trackIdForMapPoint(m) < 0) fresh.push_back(m);
    }
    ASSERT_GT(fresh.size(), 100u);

    int nextId = 1000000;
    auto creator = slam::MapPointCreator::create(nextId, *input->frameSet, run.inputs.parameters, nullptr);
    slam::TrackMap excluded;
    const std::size_t storedBefore = run.map->mapPointCount();
    const std::size_t merged = creator->searchLocalMapByReprojection(*run.map, keyFrame, nullptr, *input->frameSet,
                                                                     excluded, run.map->camera(0), false, true);
    ASSERT_TRUE(slam_test::checkMapInvariants(*run.map));
    EXPECT_GT(merged, 50u);
    EXPECT_EQ(run.map->mapPointCount(), storedBefore - merged) << "each merge removes the old stored point";
    std::size_t takenOver = 0;
    for (int n : fresh) {
        ASSERT_TRUE(run.map->hasObservation(keyFrame.id, n));
        if (run.map->observationCount(n) < 2) continue;
        ++takenOver;
        // n now sits at the old point's position, and the old point's key
        // frame sees n.
        EXPECT_TRUE(run.map->hasObservation(1, n));
        const Eigen::Vector3d &position = run.map->mapPoint(n, true).position;
        EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                                [&](const auto &entry) { return entry.second == position; }));
    }
    EXPECT_EQ(takenOver, merged);
    EXPECT_EQ(nextId, 1000000) << "no new ids";
}

// Every fresh point of the key frame gets a twin with the same key point and
// descriptors, so both queries of a pair match the same old point at the same
// distance. The old point is taken once: the search keeps one pair per old
// point, and a pair whose old point is gone or already in the key frame is
// skipped. Either way the key frame loses no observation: reassociation swaps
// one of its points for the old one, merging keeps them all.
TEST(SlamMapPointCreator, AnOldPointIsTakenOnceWhenTwoKeyFramePointsMatchIt) {
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge);
        RenderedRun run;
        run.create(0);
        run.commit();
        const std::shared_ptr<slam::Slam::Input> input = run.inputs.make(1);
        run.creator->createKeyFrame(*run.map, *input, true);
        slam::KeyFrame &keyFrame = *run.map->pendingKeyFrame();
        std::set<int> fresh;
        for (int m : run.map->keyFrameMapPointIds(keyFrame.id)) {
            if (run.creator->trackIdForMapPoint(m) < 0) fresh.insert(m);
        }
        ASSERT_GT(fresh.size(), 100u);
        constexpr int kTwin = 500000;
        for (int n : fresh) {
            const bool stored = run.map->hasMapPoint(n, false);
            slam::MapPoint &twin = stored ? run.map->addMapPoint(n + kTwin) : run.map->addPendingMapPoint(n + kTwin);
            twin.position = run.map->mapPoint(n, true).position;
            for (std::size_t j = 0; j < run.map->descriptors(n).size(); ++j) {
                run.map->addDescriptor(n + kTwin, run.map->descriptor(n, j), run.map->descriptorSize());
            }
            const slam::MapPointObservation copy = run.map->observation(keyFrame.id, n);
            slam::MapPointObservation &o = run.map->addObservation(keyFrame.id, n + kTwin);
            o = copy;
            o.mapPointId = n + kTwin;
        }
        ASSERT_TRUE(slam_test::checkMapInvariants(*run.map));
        const std::vector<int> &before = run.map->keyFrameMapPointIds(keyFrame.id);
        const std::set<int> seenBefore(before.begin(), before.end());

        int nextId = 1000000;
        auto creator = slam::MapPointCreator::create(nextId, *input->frameSet, run.inputs.parameters, nullptr);
        const std::size_t storedBefore = run.map->mapPointCount();
        const std::size_t taken = creator->searchLocalMapByReprojection(*run.map, keyFrame, nullptr, *input->frameSet,
                                                                        slam::TrackMap(), run.map->camera(0), false,
                                                                        merge);
        ASSERT_TRUE(slam_test::checkMapInvariants(*run.map));
        EXPECT_GT(taken, 50u);
        const std::vector<int> &after = run.map->keyFrameMapPointIds(keyFrame.id);
        const std::set<int> seenAfter(after.begin(), after.end());
        ASSERT_EQ(seenAfter.size(), seenBefore.size()) << "one observation per pair taken: none lost";
        std::size_t tookOld = 0, gone = 0, gaveObservers = 0;
        for (int n : seenAfter) tookOld += !seenBefore.count(n);
        for (int n : seenBefore) {
            gone += !seenAfter.count(n);
            gaveObservers += merge && (n >= kTwin || fresh.count(n)) && run.map->observationCount(n) >= 2;
        }
        if (merge) {
            // The key frame keeps its points; each gets the observers of the one it took.
            EXPECT_EQ(seenAfter, seenBefore);
            EXPECT_EQ(gaveObservers, taken);
            EXPECT_EQ(run.map->mapPointCount(), storedBefore - taken) << "each merge removes the old stored point";
        } else {
            // Each reassociation swaps one key-frame point for one old point.
            EXPECT_EQ(tookOld, taken);
            EXPECT_EQ(gone, taken);
        }
    }
}

}  // namespace

#include <set>

#include "slam/records/debug_publisher.hpp"

namespace {

/// Takes every image and notes its channel.
class RecordingPublisher : public slam::DebugPublisher {
public:
    bool wants(int channel) override { return channel != 2; }
    void image(int channel, const cv::Mat &image) override {
        channels.insert(channel);
        EXPECT_FALSE(image.empty()) << channel;
    }
    std::set<int> channels;
};

TEST(SlamMapPointCreator, DebugImagesOnlyWhereWanted) {
    RenderedRun run;
    RecordingPublisher publisher;
    for (int i = 0; i < 2; ++i) {
        const std::shared_ptr<slam::Slam::Input> input = run.inputs.make(i);
        if (!run.creator) {
            run.creator = slam::KeyFrameCreator::create(run.nextMapPointId, *input->frameSet, run.inputs.parameters,
                                                        &publisher);
        }
        run.creator->createKeyFrame(*run.map, *input, false);
        run.commit();
    }
    EXPECT_EQ(publisher.channels, (std::set<int>{0, 1, 3}));
    EXPECT_FALSE(run.creator->hasDebugOutput());
}

}  // namespace
