// Track store: thinning in step with a real filter's pose trail, SLAM
// protection, observation selection, velocities, pruning and queries.

#include "odometry/tracks/track_store.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/counting_new.hpp"

namespace {

using odometry::FrameCameraPair;
using odometry::TrackObservation;
using odometry::TrackStore;

// The defaults put the end of the dense block at index 20 - 0 - 3 = 17. That is why 17 turns up as
// the usual removal index in the thinning tests; changing a default here moves those expected
// values.
odometry::Parameters storeParameters(int trailLength = 20, int sparse = 3, int strideCount = 0, int stride = 2) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = trailLength;
    p.odometry.trailSparseCount = sparse;
    p.odometry.trailStrideCount = strideCount;
    p.odometry.trailStride = stride;
    return p;
}

// Both cameras are present and view 1 sits 0.05 to the left of view 0 in normalized coordinates.
// The point stays zero and hasPoint false, so a test that needs depth has to set them itself.
TrackObservation stereoObservation(double x = 0.1, double y = 0.2) {
    TrackObservation obs;
    obs.cameraIndex[0] = 0;
    obs.cameraIndex[1] = 1;
    obs.views[0].pixel = {100.0 + 10 * x, 200.0 + 10 * y};
    obs.views[0].normalized = obs.views[0].rawNormalized = {x, y};
    obs.views[1].normalized = obs.views[1].rawNormalized = {x - 0.05, y};
    return obs;
}

// Only the camera index marks view 1 as absent. Its coordinates keep the stereo values, so code
// that ignored the index would read plausible numbers here and not the -1 defaults.
TrackObservation monoObservation(double x = 0.1, double y = 0.2) {
    TrackObservation obs = stereoObservation(x, y);
    obs.cameraIndex[1] = -1;
    return obs;
}

/// Session order for one frame: number and time into frames[0], observations,
/// then the next entry. Returns addFrame's index.
int processFrame(TrackStore &store, int number, double time, const std::vector<int> &trackIds) {
    // Frames[0] already exists as a placeholder when a frame arrives, so it is renamed and filled
    // first. The addFrame call below then pushes it to index 1 and leaves a new empty placeholder
    // that carries the same number until the next call renames it.
    store.setNewestFrame(number, time);
    for (int id : trackIds) store.newestTracks()[id] = stereoObservation();
    return store.addFrame(number, time);
}

// Plays frames 1 .. frames at 0.1 s spacing and collects the removed indices. With trail length 20
// the store starts with 1 entry and holds 21 after 20 frames, so 40 frames yield 20 removals.
std::vector<int> replayRemovals(TrackStore &store, int frames) {
    std::vector<int> removed;
    const int length = store.parameters().odometry.cameraTrailLength;
    for (int n = 1; n <= frames; ++n) {
        // Fullness is read before the call because addFrame also returns the trail length when
        // nothing was removed, and that result must not count as a removal.
        const bool full = int(store.frameCount()) > length;
        // Track 7 goes into each frame so that no entry is empty when addFrame trims; an empty one
        // would switch trim from the thinning order to its rule for empty entries.
        const int r = processFrame(store, n, 0.1 * n, {7});
        if (full) removed.push_back(r);
    }
    return removed;
}

// The k-th removal hits 17 plus the position of the lowest set bit of k, capped at 20. So k = 1
// gives 17, k = 2 gives 18, k = 4 gives 19, k = 8 gives 20, and k = 16 would give 21 but stays at
// 20. Older sparse entries are thus removed more rarely, which spreads them out in time.
TEST(TrackStoreTrim, DefaultThinningKeepsTheNewestSeventeenConsecutive) {
    const odometry::Parameters p = storeParameters();
    TrackStore store(p);
    const std::vector<int> removed = replayRemovals(store, 40);
    // The first 20 frames fill the store; every later frame removes one entry.
    const std::vector<int> expected = {17, 18, 17, 19, 17, 18, 17, 20, 17, 18, 17, 19, 17, 18, 17, 20, 17, 18, 17, 19};
    EXPECT_EQ(removed, expected);
    ASSERT_EQ(store.frameCount(), 21u);
    // Entry 0 is the placeholder for frame 41; entries 1 .. 16 hold 40, 39, ...
    for (int i = 1; i <= 16; ++i) EXPECT_EQ(store.frameNumber(i), 41 - i);
    // The four oldest entries have gaps that depend on the removal pattern, so only their strict
    // newest-to-oldest order is checked, starting against entry 16.
    for (int i = 17; i < 21; ++i) EXPECT_LT(store.frameNumber(i), store.frameNumber(i - 1));
}

// With neither sparse nor stride entries the dense end is 8 - 0 - 0 = 8, the last index, so each
// removal takes the oldest entry. The store is full after 8 frames, which leaves 20 - 8 = 12
// removals, and entries 1 .. 8 end as frames 20 .. 13.
TEST(TrackStoreTrim, WithoutSparseFramesItIsASlidingWindow) {
    const odometry::Parameters p = storeParameters(8, 0, 0);
    TrackStore store(p);
    const std::vector<int> removed = replayRemovals(store, 20);
    EXPECT_EQ(removed, std::vector<int>(12, 8));
    for (int i = 1; i < 9; ++i) EXPECT_EQ(store.frameNumber(i), 21 - i);
}

TEST(TrackStoreTrim, StrideThinsTheDenseBlockEveryOtherCall) {
    // L 12, n 2, b 2, c 3: a = 8; counters not divisible by 3 remove index 8,
    // multiples q = e / 3 take 10 + lowest set bit of q (or 12).
    const odometry::Parameters p = storeParameters(12, 2, 2, 3);
    TrackStore store(p);
    const std::vector<int> removed = replayRemovals(store, 24);
    // Removal 3 has q = 1 and takes 10, removal 6 has q = 2 and takes 11, removal 9 has q = 3 and
    // takes 10 again, and removal 12 has q = 4 and takes 12. The other removals take 8 = 12 - 2 -
    // 2.
    const std::vector<int> expected = {8, 8, 10, 8, 8, 11, 8, 8, 10, 8, 8, 12};
    EXPECT_EQ(removed, expected);
}

TEST(TrackStoreTrim, EmptyFrameGoesFirstFromTheOldestUnprotectedEnd) {
    const odometry::Parameters p = storeParameters();
    TrackStore store(p);
    replayRemovals(store, 20);
    ASSERT_EQ(store.frameCount(), 21u);
    // An entry without tracks makes trim look for the oldest unprotected entry instead of
    // following the thinning order. The empty entry marks where that search ends and need not be
    // the one that goes.
    store.frame(3).tracks.clear();
    // Protection is keyed by frame number, not index, so it stays with a frame while its index
    // shifts. Here entries 20 and 19 are frames 1 and 2.
    store.pushSlamFrame(store.frameNumber(20));
    store.pushSlamFrame(store.frameNumber(19));
    // The search starts at 20, passes the two pending frames and stops at 18. The thinning order
    // would have given 17 on this first trim, so the result tells the two rules apart.
    EXPECT_EQ(store.trim(), 18);

    // With trailKeepEmptyFrames the thinning order holds instead.
    odometry::Parameters keep = storeParameters();
    keep.odometry.trailKeepEmptyFrames = true;
    TrackStore kept(keep);
    replayRemovals(kept, 20);
    kept.frame(3).tracks.clear();
    // Filling the store with 20 frames removed nothing, so this is the first trim and the thinning
    // order starts with 17.
    EXPECT_EQ(kept.trim(), 17);
}

// Protection may steer the choice but must not stop the store from shrinking, since the filter's
// trail has a fixed length. When each attempt is refused, the entry at 20 - 0 - 3 = 17 goes even
// though SLAM has it pending.
TEST(TrackStoreTrim, EverythingProtectedErasesTheDenseEndAnyway) {
    const odometry::Parameters p = storeParameters();
    TrackStore store(p);
    replayRemovals(store, 20);
    for (int i = 0; i < 21; ++i) store.pushSlamFrame(store.frameNumber(i));
    // The number is read before the trim because the entries behind 17 move down by one afterwards
    // and index 17 then names another frame.
    const int numberAt17 = store.frameNumber(17);
    EXPECT_EQ(store.trim(), 17);
    EXPECT_EQ(store.frameCount(), 20u);
    EXPECT_EQ(store.findFrame(numberAt17), -1);
}

// In these cases a key frame is protected only if fixedMap or slamKeyFrameFeedback is on and the
// coupling mode is also 1, 2, 5 or 6. Modes 0, 3 and 4 fail despite a flag being set, and the last
// case fails on the flags despite mode 2.
TEST(TrackStoreTrim, KeyFramesAreProtectedOnlyInTheFeedbackCouplingModes) {
    struct Case {
        bool fixedMap, feedback;
        int mode;
        bool protectedFrame;
    };
    const Case cases[] = {{true, false, 1, true},  {false, true, 2, true},  {true, true, 5, true},
                          {false, true, 6, true},  {true, false, 0, false}, {true, false, 3, false},
                          {false, true, 4, false}, {false, false, 2, false}};
    for (const Case &c : cases) {
        odometry::Parameters p = storeParameters();
        p.slam.fixedMap = c.fixedMap;
        p.slam.slamKeyFrameFeedback = c.feedback;
        p.slam.slamVioCouplingMode = c.mode;
        TrackStore store(p);
        replayRemovals(store, 20);
        const int number = store.frameNumber(17);
        store.setSlamIds({number});
        // A refused removal must leave the store unchanged, so the next line looks for the frame
        // still at index 17. An accepted one must make the number disappear from that index.
        EXPECT_EQ(store.tryRemoveFrame(17), !c.protectedFrame) << "mode " << c.mode;
        EXPECT_EQ(store.findFrame(number) == 17, c.protectedFrame) << "mode " << c.mode;
    }
    // Pending frames are protected whatever the mode, until SLAM has answered.
    const odometry::Parameters p = storeParameters();
    TrackStore store(p);
    replayRemovals(store, 5);
    store.pushSlamFrame(3);
    store.pushSlamFrame(4);
    // After five frames the entries are the placeholder, then 5, 4, 3, 2, 1, so frame 3 is at
    // index 3. The index stays valid up to the successful removal because the refused attempt
    // moves nothing.
    const int index = store.findFrame(3);
    EXPECT_FALSE(store.tryRemoveFrame(index));
    // The bound is exclusive: frame 3 loses its pending mark and frame 4 keeps it, which the last
    // expectation confirms.
    store.popSlamFramesBefore(4);
    EXPECT_TRUE(store.tryRemoveFrame(index));
    EXPECT_FALSE(store.tryRemoveFrame(store.findFrame(4)));
}

// Drives a store and a real filter with the same random events and checks after each step that
// entry i and trail pose i - 1 carry the same time. A removal index that is off by one would pair
// observations with the wrong camera poses, and this comparison exposes it.
TEST(TrackStoreTrim, RandomSessionsStayInStepWithTheFilterTrail) {
    // The fixed seed makes a failing session repeatable; the session and index printed by the
    // innermost assertion then lead to the same state again.
    std::mt19937 rng(12345);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    // Number and time run on across the sessions, so within a store no two processed frames share
    // a time and a mismatch cannot hide behind equal timestamps.
    int frameNumber = 0;
    double t = 0.0;
    for (int session = 0; session < 25; ++session) {
        odometry::Parameters p;
        const int L = uniform(3, 14);
        p.odometry.cameraTrailLength = L;
        // The two counts are drawn so that the trail length minus both is at least 2, the minimum
        // the constructor accepts. With L = 3, a stride count of 1 leaves only 0 for the sparse
        // count.
        p.odometry.trailStrideCount = uniform(0, L - 2);
        p.odometry.trailSparseCount = uniform(0, L - 2 - p.odometry.trailStrideCount);
        p.odometry.trailStride = uniform(1, 4);
        p.odometry.trailKeepEmptyFrames = chance(0.3);
        p.slam.fixedMap = chance(0.5);
        p.slam.slamVioCouplingMode = uniform(0, 6);
        p.odometry.estimateTimeShift = false;
        TrackStore store(p);
        const auto filter = odometry::EKF::build(p);
        for (int step = 0; step < 200; ++step) {
            ++frameNumber;
            t += 0.05;
            // Dropping needs two entries, hence the count check. Store and filter must drop
            // together, or all later indices would be one apart.
            if (store.frameCount() > 1 && chance(0.1)) {
                store.dropNewestFrame();
                filter->removeNewestPose();
            }
            store.setNewestFrame(frameNumber, t);
            // About 15 percent of the frames stay without tracks, so trim also goes through its
            // rule for empty entries. Pending and key frames drawn below make it meet refusals as
            // well.
            if (!chance(0.15)) store.newestTracks()[uniform(0, 3)] = stereoObservation();
            if (chance(0.2)) store.pushSlamFrame(frameNumber);
            if (chance(0.1)) store.popSlamFramesBefore(frameNumber - uniform(0, 10));
            if (chance(0.1)) {
                std::vector<int> ids;
                for (std::size_t i = 0; i < store.frameCount(); ++i)
                    if (chance(0.3)) ids.push_back(store.frameNumber(int(i)));
                store.setSlamIds(ids);
            }
            // The filter must stand at the frame's time before the pose is copied into the trail,
            // because the copy's timestamp is compared with the time of entry 1 below.
            filter->resetTime(t);
            const int r = store.addFrame(frameNumber, t);
            // A result of 0 would mean the current frame was removed and would turn into trail
            // index -1 in the call below. The upper limit L is also what addFrame returns while
            // the store is still filling.
            ASSERT_GE(r, 1);
            ASSERT_LE(r, L);
            // Entry 0 is the filter's current pose and has no trail index, so removed entry r
            // corresponds to trail pose r - 1.
            filter->augmentPoseTrail(r - 1);

            // The store holds at most the L trail frames plus the current one.
            ASSERT_LE(store.frameCount(), std::size_t(L) + 1);
            ASSERT_EQ(filter->poseCount(), int(store.frameCount()));
            for (int i = 1; i < int(store.frameCount()); ++i)
                ASSERT_EQ(store.frameTime(i), filter->poseTrailTimestamp(i - 1)) << "session " << session << " i " << i;
        }
    }
}

// Replays a session with 200 tracks per frame, including dropped frames and ended tracks, and
// counts heap allocations once the store has reached its steady state.
TEST(TrackStoreTrim, AddingFramesDoesNotAllocateAfterWarmUp) {
    const odometry::Parameters p = storeParameters();
    TrackStore store(p);
    // Sized outside the lambda and overwritten in place, so the test's own list adds nothing to
    // the measured count.
    std::vector<int> ids(200);
    auto run = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            if (n % 7 == 0) store.dropNewestFrame();
            // Integer division shifts the id range by one on every third frame: frames 6 to 8 hold
            // tracks 2 .. 201 and frame 9 holds 3 .. 202, so one track ends and one begins.
            for (int k = 0; k < 200; ++k) ids[std::size_t(k)] = n / 3 + k;  // tracks end and start
            processFrame(store, n, 0.1 * n, ids);
            store.pruneEndedTracks();
        }
    };
    // The warm-up must run well past the 20 frames that fill the store, so that removals have
    // begun and emptied maps are available for new entries. A shorter one would count first-time
    // allocations as failures.
    run(1, 80);
    const std::size_t before = util_test::allocationsOnThisThread();
    run(80, 200);
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
}

TEST(TrackStoreConstruction, RefusesSettingsTheThinningCannotWorkWith) {
    struct Case {
        int length, sparse, strideCount, stride;
        double fraction;
        const char *message;
    };
    // Each row breaks one rule. In the third, 5 - 2 - 2 = 1 leaves too short a dense block, and in
    // the fourth the trail length alone is below 2. The messages are regular expressions, hence
    // the escaped brackets.
    const Case cases[] = {
        {20, 3, 2, 0, 0.75, "trailStride must be at least 1 when trailStrideCount > 0: trailStride 0"},
        {20, 3, 1, -1, 0.75, "trailStride must be at least 1"},
        {5, 2, 2, 2, 0.75, "must be at least 2: cameraTrailLength 5, trailStrideCount 2, trailSparseCount 2"},
        {1, 0, 0, 2, 0.75, "cameraTrailLength 1"},
        {20, -1, 0, 2, 0.75, "trailSparseCount must not be negative: -1"},
        {20, 3, 0, 2, 1.5, "observationSampleFraction must lie in \\[0, 1\\]: 1.5"},
        {20, 3, 0, 2, -0.25, "observationSampleFraction must lie in \\[0, 1\\]: -0.25"},
    };
    for (const Case &c : cases) {
        odometry::Parameters p = storeParameters(c.length, c.sparse, c.strideCount, c.stride);
        p.odometry.observationSampleFraction = c.fraction;
        // The refusal ends the process, so the macro runs the construction in a child process and
        // the loop can go on to the next row.
        EXPECT_DEATH(TrackStore store(p), c.message);
    }
    // A zero stride is fine while no stride is used.
    const odometry::Parameters ok = storeParameters(20, 3, 0, 0);
    TrackStore store(ok);
    EXPECT_EQ(store.frameCount(), 1u);
}

// ---- selection ----------------------------------------------------------------------

/// A store whose entries 0 .. n - 1 hold `obs` under track 5.
struct SelectionFixture {
    // The store is built from the member, not from the argument: it keeps a reference, and the
    // argument is gone when the constructor returns.
    explicit SelectionFixture(odometry::Parameters p) : parameters(p), store(parameters) {}
    void fill(const std::vector<TrackObservation *> &observations) {
        // The store begins with one entry, so n observations need n - 1 more. The observations are
        // written afterwards, when indices no longer shift, so position i in the list is entry i;
        // a null pointer leaves a gap there.
        for (std::size_t i = 1; i < observations.size(); ++i) store.addFrame(int(i), double(i));
        for (std::size_t i = 0; i < observations.size(); ++i)
            if (observations[i]) store.frame(int(i)).tracks[5] = *observations[i];
    }
    // Must stay declared before the store, because members are built in declaration order and the
    // store refers to this one for its whole life.
    odometry::Parameters parameters;
    TrackStore store;
    std::mt19937 rng{0};
    std::vector<FrameCameraPair> out;
    std::size_t count = 0;
};

std::vector<FrameCameraPair> pairs(std::initializer_list<std::pair<int, int>> list) {
    std::vector<FrameCameraPair> v;
    for (const auto &[f, c] : list) v.push_back(FrameCameraPair{f, std::uint64_t(c)});
    return v;
}

TEST(TrackStoreSelection, RandomModeDrawsGoldenFramesAndForcesTheNewest) {
    // The first raw outputs of std::mt19937 seeded 0.
    std::mt19937 raw(0);
    // These raw outputs are fixed by the C++ standard. Checking them on a separate engine leaves
    // the fixture's own generator at its first draw, as the worked example needs.
    ASSERT_EQ(raw(), 2357136044u);
    ASSERT_EQ(raw(), 2546248239u);
    ASSERT_EQ(raw(), 3071714933u);
    // Frames 0 .. 5 hold the track, 0 and 2 used: candidates [1, 3, 4, 5].
    // 0.75 * 4 = 3 draws: 2357136044 % 4 = 0 takes 1 -> [5, 3, 4];
    // 2546248239 % 3 = 0 takes 5 -> [4, 3]; 3071714933 % 2 = 1 takes 3.
    // Drawn [1, 5, 3] lacks frame 0, which replaces the first draw: [0, 3, 5].
    SelectionFixture f(storeParameters());
    TrackObservation unused = stereoObservation(), used = stereoObservation();
    used.used = true;
    f.fill({&used, &unused, &used, &unused, &unused, &unused});
    EXPECT_EQ(f.store.selectFrames(5, f.out, 2, f.rng, false, f.count), 2);
    EXPECT_EQ(f.out, pairs({{0, 0}, {3, 0}, {5, 0}}));
    EXPECT_EQ(f.count, 3u);

    // All four unused: draws 0, 3 and 1 (candidate order [0, 1, 2, 3]), sorted.
    SelectionFixture g(storeParameters());
    g.fill({&unused, &unused, &unused, &unused});
    // 2357136044 % 4 = 0 takes 0 and leaves [3, 1, 2]; 2546248239 % 3 = 0 takes 3 and leaves [2,
    // 1]; 3071714933 % 2 = 1 takes 1. Frame 0 is among the draws, so nothing is replaced, and the
    // stereo layout lists the sorted frames once per camera.
    EXPECT_EQ(g.store.selectFrames(5, g.out, 2, g.rng, true, g.count), 1);
    EXPECT_EQ(g.out, pairs({{0, 0}, {1, 0}, {3, 0}, {0, 1}, {1, 1}, {3, 1}}));
}

TEST(TrackStoreSelection, FractionOneTakesEveryCandidate) {
    odometry::Parameters p = storeParameters();
    // Here 1.0 * 5 = 5 draws exhaust the candidates, so the random order disappears in the final
    // sort and the result does not depend on the generator.
    p.odometry.observationSampleFraction = 1.0;
    SelectionFixture f(p);
    TrackObservation obs = monoObservation();
    f.fill({&obs, &obs, &obs, &obs, &obs});
    EXPECT_EQ(f.store.selectFrames(5, f.out, 2, f.rng, false, f.count), 2);
    EXPECT_EQ(f.out, pairs({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
}

TEST(TrackStoreSelection, ModesLayoutsAndTheEndOfTheTrack) {
    SelectionFixture f(storeParameters());
    TrackObservation stereo = stereoObservation(), mono = monoObservation(), used = stereoObservation();
    used.used = true;
    // Frame 4 lacks the track: the scan stops at 3.
    f.fill({&stereo, &used, &stereo, &used, nullptr, &stereo});

    // Mode 0: unused ones and the oldest (frame 5 holds it but lies beyond the gap).
    EXPECT_EQ(f.store.selectFrames(5, f.out, 0, f.rng, true, f.count), 1);
    // Entry 3 is used and does not count as the oldest: the oldest observation in the store is at
    // entry 5, which the scan never reaches because of the gap at 4.
    EXPECT_EQ(f.out, pairs({{0, 0}, {2, 0}, {0, 1}, {2, 1}}));
    // The count is of selected frames, so the stereo layout has twice as many pairs: 2 frames, 4
    // pairs.
    EXPECT_EQ(f.count, 2u);
    // Mode 1: every frame up to the gap; mono layout when not stereo.
    EXPECT_EQ(f.store.selectFrames(5, f.out, 1, f.rng, false, f.count), 2);
    EXPECT_EQ(f.out, pairs({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

    // One mono observation makes the stereo request fall back to one camera.
    f.store.frame(2).tracks[5] = mono;
    // The stereo layout needs both views in each selected frame. One frame without a second view
    // turns the whole selection into the one-camera layout, not just that frame.
    EXPECT_EQ(f.store.selectFrames(5, f.out, 1, f.rng, true, f.count), 2);
    EXPECT_EQ(f.out, pairs({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

    // Mode 0 keeps the oldest observation even when used.
    SelectionFixture g(storeParameters());
    g.fill({&stereo, &used, &used});
    EXPECT_EQ(g.store.selectFrames(5, g.out, 0, g.rng, false, g.count), 2);
    EXPECT_EQ(g.out, pairs({{0, 0}, {2, 0}}));

    // A track absent from the newest frame selects nothing: a caller error.
    SelectionFixture h(storeParameters());
    h.fill({nullptr, &stereo});
    // The scan starts at entry 0, so a track missing there gives an empty selection even though
    // entry 1 holds it. The next line shows that an unknown mode is fatal on the same store, so it
    // does not end in this exception.
    EXPECT_THROW(h.store.selectFrames(5, h.out, 0, h.rng, false, h.count), std::out_of_range);
    EXPECT_DEATH(h.store.selectFrames(5, h.out, 3, h.rng, false, h.count), "invalid observation selection mode 3");
}

// The length that decides whether a track may update, without selecting: the
// count selectFrames gives, from any entry on.
TEST(TrackStoreSelection, UsableObservationsCountWhatTheSelectionTakes) {
    TrackObservation unused = stereoObservation(), used = stereoObservation();
    used.used = true;
    // Expected counts for modes 0 and 1 are 4 and 4, then 2 and 4, 2 and 4, 1 and 1, and 1 and 2.
    // In the second row mode 0 takes the unused entry 0 and the oldest entry 3; in the last it
    // takes only the oldest.
    const std::vector<std::vector<TrackObservation *>> fills = {
        {&unused, &unused, &unused, &unused},
        {&unused, &used, &used, &used},
        {&unused, &used, &unused, &used, nullptr, &unused},
        {&unused, nullptr, &unused},
        {&used, &used},
    };
    for (std::size_t c = 0; c < fills.size(); ++c) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "fill " << c << " mode " << mode);
            SelectionFixture f(storeParameters());
            f.fill(fills[c]);
            f.store.selectFrames(5, f.out, mode, f.rng, false, f.count);
            // This agreement matters because the count decides whether a track may update at all.
            // If it were higher than the real selection, an update could start with fewer
            // observations than it was admitted for.
            EXPECT_EQ(f.store.usableObservations(5, 0, mode), f.count);
        }
    }
    // From entry 2 on: entries 2 and 3 of the second fill, the oldest used one counted.
    SelectionFixture g(storeParameters());
    g.fill(fills[1]);
    // Entries 2 and 3 are both used, so mode 0 keeps only entry 3 as the oldest, while mode 1
    // counts both.
    EXPECT_EQ(g.store.usableObservations(5, 2, 0), 1u);
    EXPECT_EQ(g.store.usableObservations(5, 2, 1), 2u);
    // A track the entry does not hold has none.
    EXPECT_EQ(g.store.usableObservations(6, 0, 0), 0u);
}

TEST(TrackStoreSelection, IndependentCameraTracksListEachPresentView) {
    odometry::Parameters p = storeParameters();
    p.tracker.independentCameraTracks = true;
    SelectionFixture f(p);
    TrackObservation stereo = stereoObservation(), firstOnly = monoObservation(), secondOnly = stereoObservation();
    secondOnly.cameraIndex[0] = -1;
    // Frame 0 lacks the track; the gap at 2 does not end the scan.
    f.fill({nullptr, &stereo, nullptr, &secondOnly, &firstOnly});
    // With independent camera tracks the first camera's frames come first and then the second
    // camera's, and the two lists may differ. Entry 3 lacks view 0 and entry 4 lacks view 1, so
    // each appears once; only entry 1 appears twice.
    EXPECT_EQ(f.store.selectFrames(5, f.out, 1, f.rng, true, f.count), 0);
    EXPECT_EQ(f.out, pairs({{1, 0}, {4, 0}, {1, 1}, {3, 1}}));
    EXPECT_EQ(f.count, 1u);

    // Random mode: frame 0 is not forced in when it lacks the track.
    odometry::Parameters all = p;
    all.odometry.observationSampleFraction = 1.0;
    SelectionFixture g(all);
    g.fill({nullptr, &stereo, &stereo, &stereo});
    // The random mode returns the one-camera layout here even with independent camera tracks, as
    // stereo is not requested.
    EXPECT_EQ(g.store.selectFrames(5, g.out, 2, g.rng, false, g.count), 2);
    EXPECT_EQ(g.out, pairs({{1, 0}, {2, 0}, {3, 0}}));
    std::vector<Eigen::Vector2d> rays, velocities;
    Eigen::VectorXd z;
    // Collecting throws when a pair names an entry without the track, so a wrongly forced frame 0
    // would show up here too.
    EXPECT_NO_THROW(g.store.collectObservations(5, g.out, rays, velocities, z));
}

TEST(TrackStoreSelection, CollectsObservationsPointsAndUsedFlags) {
    SelectionFixture f(storeParameters());
    TrackObservation a = stereoObservation(0.1, 0.2), b = stereoObservation(0.3, 0.4), c = monoObservation(0.5, 0.6);
    a.views[0].velocity = {1.0, 2.0};
    b.views[1].velocity = {3.0, 4.0};
    a.hasPoint = true;
    a.point = {0.1, 0.2, 0.5};
    a.pointCovariance = Eigen::Matrix3d::Identity() * 2.0;
    a.pointJacobian.setConstant(0.25);
    f.fill({&a, &b, &c});

    std::vector<Eigen::Vector2d> rays, velocities;
    Eigen::VectorXd z;
    const auto p = pairs({{0, 0}, {1, 1}, {2, 0}});
    f.store.collectObservations(5, p, rays, velocities, z);
    // Three pairs give six rows, two per pair in pair order. The second pair names camera 1, so
    // its rows and velocity come from view 1 of that observation.
    ASSERT_EQ(z.size(), 6);
    EXPECT_EQ(z.segment<2>(0), Eigen::Vector2d(0.1, 0.2));
    EXPECT_EQ(z.segment<2>(2), b.views[1].normalized);
    EXPECT_EQ(z.segment<2>(4), Eigen::Vector2d(0.5, 0.6));
    EXPECT_EQ(velocities[0], Eigen::Vector2d(1.0, 2.0));
    EXPECT_EQ(velocities[1], Eigen::Vector2d(3.0, 4.0));
    EXPECT_EQ(rays[2], z.segment<2>(4));
    EXPECT_THROW(f.store.collectObservations(6, p, rays, velocities, z), std::out_of_range);

    // The caller sizes the pose records, one per pair. The function fills them in place and does
    // not grow the vector, which is why the single-element vector further down throws.
    std::vector<odometry::TrailCameraPose> poses(3);
    // The overall result is false because the second and third observations have no point, yet the
    // first pose still receives its own. Callers must therefore look at each pose's flag when they
    // get false.
    EXPECT_FALSE(f.store.collectStereoPoints(5, p, poses));
    EXPECT_TRUE(poses[0].hasStereoPoint);
    EXPECT_EQ(poses[0].stereoPoint, a.point);
    EXPECT_EQ(poses[0].stereoPointCovariance, a.pointCovariance);
    EXPECT_EQ(poses[0].stereoPointJacobian, a.pointJacobian);
    EXPECT_FALSE(poses[1].hasStereoPoint);
    EXPECT_TRUE(f.store.collectStereoPoints(5, pairs({{0, 0}}), poses));
    EXPECT_TRUE(f.store.collectStereoPoints(5, {}, poses));
    std::vector<odometry::TrailCameraPose> tooFew(1);
    EXPECT_THROW(f.store.collectStereoPoints(5, p, tooFew), std::out_of_range);

    // The marking follows the selection mode: mode 1 reuses observations freely and marks none,
    // mode 2 marks exactly the given pairs, and mode 0 marks the whole track whatever pairs are
    // passed.
    f.store.setUsed(5, pairs({{1, 0}}), 1);
    EXPECT_FALSE(f.store.frame(1).tracks.at(5).used);
    f.store.setUsed(5, pairs({{1, 0}}), 2);
    EXPECT_TRUE(f.store.frame(1).tracks.at(5).used);
    EXPECT_FALSE(f.store.frame(2).tracks.at(5).used);
    f.store.setUsed(5, {}, 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.store.frame(i).tracks.at(5).used);
}

TEST(TrackStoreSelection, MotionScoreUsesTheNearestCountedPairOfOneCamera) {
    SelectionFixture f(storeParameters());
    TrackObservation a = stereoObservation(), b = stereoObservation(), c = stereoObservation();
    a.views[0].pixel = {10.0, 10.0};
    b.views[0].pixel = {13.0, 6.0};
    c.views[0].pixel = {20.0, 20.0};
    b.used = true;
    f.fill({&a, &b, &c});
    // Mode 1 counts b: |10 - 13| + |10 - 6| = 7.
    EXPECT_FLOAT_EQ(f.store.trackMotionScore(5, 0.05f, 1), 7.0f);
    // Mode 0 skips used b but b becomes `previous`: c against b.
    EXPECT_FLOAT_EQ(f.store.trackMotionScore(5, 0.05f, 0), 7.0f + 14.0f);
    // Mode 2: the sampled count of unused observations (2 * 0.75 = 1.5 -> 2).
    EXPECT_FLOAT_EQ(f.store.trackMotionScore(5, 0.05f, 2), 2.0f);
    // A track the store does not hold scores zero and does not throw, unlike collecting its
    // observations.
    EXPECT_FLOAT_EQ(f.store.trackMotionScore(6, 0.05f, 1), 0.0f);

    odometry::Parameters p = storeParameters();
    p.tracker.independentCameraTracks = true;
    SelectionFixture g(p);
    TrackObservation m0 = monoObservation(), m1 = monoObservation();
    m0.views[0].pixel = {0.0, 0.0};
    m1.views[0].pixel = {4.0, 6.0};
    g.fill({&m0, nullptr, &m1});
    // The pixels differ by 4 + 6 = 10, and the weight 0.5 for a single-camera track halves that to
    // 5. The entry without the track is stepped over, so the score spans the gap.
    EXPECT_FLOAT_EQ(g.store.trackMotionScore(5, 0.5f, 1), 5.0f);
}

// ---- velocities, pruning, histories -----------------------------------------------------

struct VelocityFixture {
    explicit VelocityFixture(bool compensate = true) : parameters(withCompensation(compensate)) {}
    static odometry::Parameters withCompensation(bool compensate) {
        odometry::Parameters p = storeParameters();
        p.odometry.compensateRollingShutter = compensate;
        return p;
    }
    TrackObservation &add(double time, Eigen::Vector2d raw, double fraction, bool stereo = true) {
        // The first call uses the entry the store starts with; later calls push the previous frame
        // back by one. Without the flag an empty entry would sit behind the first observation.
        if (!first) store.addFrame(0, time);
        first = false;
        store.setNewestFrame(0, time);
        TrackObservation obs = stereo ? stereoObservation() : monoObservation();
        for (int k = 0; k < 2; ++k) {
            // View 1 has a constant offset of 0.1 in x, which cancels in differences, so both
            // views must yield the same velocity. Normalized starts equal to raw so that any
            // correction is visible.
            obs.views[k].rawNormalized = obs.views[k].normalized = raw + Eigen::Vector2d(0.1 * k, 0.0);
            obs.views[k].shutterFraction = fraction;
        }
        return store.newestTracks()[3] = obs;
    }
    odometry::Parameters parameters;
    TrackStore store{parameters};
    bool first = true;
};

TEST(TrackStoreVelocities, RollingShutterTimesAndMidReadoutCorrection) {
    const double readout = 0.03;
    VelocityFixture f;
    f.add(1.0, {0.0, 0.0}, 0.2);
    f.add(1.1, {0.1, -0.05}, 0.8);
    f.store.updateVelocities(3, readout);
    const TrackObservation &o0 = f.store.frame(0).tracks.at(3);
    const TrackObservation &o1 = f.store.frame(1).tracks.at(3);
    // A row is read at frame time plus fraction times readout, so the two sightings are 0.1 + 0.6
    // * 0.03 = 0.118 s apart, not 0.1 s.
    const double dt = 0.1 + (0.8 - 0.2) * readout;
    const Eigen::Vector2d v = Eigen::Vector2d(0.1, -0.05) / dt;
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(o0.views[k].velocity.isApprox(v, 1e-12));
        // Two entries only: the older one takes the same velocity.
        EXPECT_EQ(o1.views[k].velocity, o0.views[k].velocity);
        // The newer sighting was read 0.3 * 0.03 = 0.009 s after the middle of the readout, so it
        // is moved back along the velocity. The older one, at fraction 0.2, was read equally long
        // before the middle and is moved forward.
        EXPECT_TRUE(o0.views[k].normalized.isApprox(o0.views[k].rawNormalized - (0.3 * readout) * v, 1e-12));
        EXPECT_TRUE(o1.views[k].normalized.isApprox(o1.views[k].rawNormalized + (0.3 * readout) * v, 1e-12));
    }

    // A third entry gives the older one the central difference.
    f.add(1.2, {0.3, 0.0}, 0.5);
    f.store.updateVelocities(3, readout);
    // The middle entry's velocity now spans its two neighbours: 0.2 s between the frames plus (0.5
    // - 0.2) * 0.03 = 0.009 s of row offset, which makes 0.209 s.
    const Eigen::Vector2d v02 = Eigen::Vector2d(0.3, 0.0) / (0.2 + 0.3 * readout);
    EXPECT_TRUE(f.store.frame(1).tracks.at(3).views[0].velocity.isApprox(v02, 1e-12));

    // Global shutter: plain frame-time differences and no correction.
    VelocityFixture g;
    g.add(1.0, {0.0, 0.0}, 0.2);
    TrackObservation &raw = g.add(1.1, {0.1, 0.0}, 0.8);
    (void)raw;
    g.store.updateVelocities(3, 0.0);
    const TrackObservation &n0 = g.store.frame(0).tracks.at(3);
    EXPECT_TRUE(n0.views[0].velocity.isApprox(Eigen::Vector2d(1.0, 0.0), 1e-12));
    EXPECT_EQ(n0.views[0].normalized, n0.views[0].rawNormalized);

    // compensateRollingShutter off ignores the readout.
    VelocityFixture h(false);
    h.add(1.0, {0.0, 0.0}, 0.2);
    h.add(1.1, {0.1, 0.0}, 0.8);
    h.store.updateVelocities(3, readout);
    EXPECT_TRUE(h.store.frame(0).tracks.at(3).views[0].velocity.isApprox(Eigen::Vector2d(1.0, 0.0), 1e-12));
}

TEST(TrackStoreVelocities, EqualTimesAndMissingViewsChangeNothingWrong) {
    VelocityFixture f;
    f.add(1.0, {0.0, 0.0}, 0.2);
    f.add(1.0, {0.1, 0.0}, 0.8);
    f.store.updateVelocities(3, 0.03);
    // The row offsets alone would give 0.6 * 0.03 = 0.018 s, but equal frame times still count as
    // no usable interval, and the velocity stays zero.
    EXPECT_EQ(f.store.frame(0).tracks.at(3).views[0].velocity, Eigen::Vector2d::Zero());

    // The stereo partner was regained in the newest frame: view 1 has no
    // motion to measure and stays uncorrected; view 0 moves as usual.
    VelocityFixture g;
    g.add(1.0, {0.0, 0.0}, 0.2, false);
    g.add(1.1, {0.1, 0.0}, 0.8, true);
    g.store.updateVelocities(3, 0.03);
    const TrackObservation &o0 = g.store.frame(0).tracks.at(3);
    EXPECT_EQ(o0.views[1].velocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(o0.views[1].normalized, o0.views[1].rawNormalized);
    EXPECT_GT(o0.views[0].velocity.x(), 0.0);
}

TEST(TrackStorePruning, EndedTracksLeaveOlderEntriesAndSlots) {
    odometry::Parameters p = storeParameters();
    // This sets the number of point slots, so tracks 1 and 2 take both and the request for track 3
    // gets -1.
    p.odometry.extraPointCount = 2;
    TrackStore store(p);
    for (int i = 1; i < 4; ++i) store.addFrame(i, i);
    // Track 1 in frames 0 and 2 (not 1); track 2 only in frames 2, 3.
    store.frame(0).tracks[1] = stereoObservation();
    store.frame(2).tracks[1] = stereoObservation();
    store.frame(2).tracks[2] = stereoObservation();
    store.frame(3).tracks[2] = stereoObservation();
    EXPECT_EQ(store.allocateSlot(1), 0);
    EXPECT_EQ(store.allocateSlot(2), 1);
    EXPECT_EQ(store.allocateSlot(3), -1);
    // Frames[0] holds only track 1, so track 2 leaves the older entries and its slot. Entry 1 is
    // empty, which makes the pruning empty everything behind it: track 1 also disappears from
    // entry 2, because its history is broken there.
    store.pruneEndedTracks();
    EXPECT_EQ(store.pointSlots(), (std::vector<int>{1, -1}));
    EXPECT_TRUE(store.frame(1).tracks.empty());
    EXPECT_TRUE(store.frame(2).tracks.empty());
    EXPECT_TRUE(store.frame(3).tracks.empty());
    EXPECT_EQ(store.frame(0).tracks.size(), 1u);
    store.resetSlots();
    EXPECT_EQ(store.pointSlots(), (std::vector<int>{-1, -1}));
}

TEST(TrackStorePruning, HistoriesRunFromNewestToOldest) {
    TrackStore store(storeParameters());
    store.addFrame(1, 1.0);
    store.addFrame(2, 2.0);
    TrackObservation obs = stereoObservation();
    for (int i = 0; i < 3; ++i) {
        // The pixel encodes the entry index, so the order of the points in the history reveals the
        // order in which the entries were read.
        obs.views[0].pixel = {double(i), 10.0 * i};
        store.frame(i).tracks[4] = obs;
    }
    store.frame(1).tracks[8] = obs;
    std::map<int, odometry::TrackHistory> histories;
    // A leftover from an earlier call: the output has to be rebuilt, so id 99 must be gone and
    // only tracks 4 and 8 remain.
    histories[99].points.push_back({1.0, 1.0});
    store.trackHistories(histories);
    ASSERT_EQ(histories.size(), 2u);
    ASSERT_EQ(histories[4].points.size(), 3u);
    EXPECT_TRUE(histories[4].active);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(histories[4].points[std::size_t(i)].x(), double(i));
    EXPECT_FALSE(histories[8].active);
    EXPECT_EQ(histories[8].points.size(), 1u);
}

// ---- queries ---------------------------------------------------------------------------------

TEST(TrackStoreQueries, FramesByNumberAndTime) {
    TrackStore store(storeParameters());
    store.setNewestFrame(10, 1.0);
    store.addFrame(11, 2.0);
    store.addFrame(11, 3.0);
    // Entries: (11, 3.0), (11, 2.0), (10, 1.0).
    EXPECT_EQ(store.findFrame(11), 0);
    EXPECT_EQ(store.findFrame(10), 2);
    EXPECT_EQ(store.findFrame(12), -1);
    EXPECT_EQ(store.nearestFrame(2.5), 0);  // tie: the lower index
    // The distances are 1.6, 0.6 and 0.4, so the oldest entry wins. A time before all entries, as
    // in the next check, also ends at the oldest one without an error.
    EXPECT_EQ(store.nearestFrame(1.4), 2);
    EXPECT_EQ(store.nearestFrame(-5.0), 2);
    EXPECT_EQ(store.frameTime(1), 2.0);
    EXPECT_THROW(store.frameTime(3), std::out_of_range);
    std::vector<FrameCameraPair> list;
    store.listFrames(list, 1);
    EXPECT_EQ(list, pairs({{0, 1}, {1, 1}, {2, 1}}));
    store.dropNewestFrame();
    EXPECT_EQ(store.frameCount(), 2u);
    // This leaves a single entry, the minimum the store must keep, so the third drop throws.
    store.dropNewestFrame();
    EXPECT_THROW(store.dropNewestFrame(), std::out_of_range);
}

TEST(TrackStoreQueries, DepthPixelsAndEndpoints) {
    TrackStore store(storeParameters());
    for (int i = 1; i < 4; ++i) store.addFrame(i, i);
    TrackObservation withDepth = stereoObservation(0.2, 0.4), noDepth = stereoObservation(0.3, 0.1);
    // The point is (X/Z, Y/Z, 1/Z), so the expected Cartesian result is Z = 1 / 0.5 = 2, X = 0.2 *
    // 2 = 0.4 and Y = 0.4 * 2 = 0.8.
    withDepth.point = {0.2, 0.4, 0.5};
    // Differs from the usual camera 0, so the queries must report the observation's own camera
    // index to pass.
    withDepth.cameraIndex[0] = 1;
    noDepth.point = {0.3, 0.1, -0.5};
    // Track 1 absent from frame 0, depth in frame 1.
    store.frame(1).tracks[1] = withDepth;
    std::size_t index = 0;
    int camera = -1;
    double xyz[3];
    ASSERT_TRUE(store.findDepthObservation(1, index, camera, xyz));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(camera, 1);
    EXPECT_DOUBLE_EQ(xyz[0], 0.4);
    EXPECT_DOUBLE_EQ(xyz[1], 0.8);
    EXPECT_DOUBLE_EQ(xyz[2], 2.0);
    // Track 2: absent from 0 and 1 ends the scan at 1.
    store.frame(2).tracks[2] = withDepth;
    // Absence from entry 0 is tolerated because the newest frame may not have its tracks yet, but
    // absence from entry 1 ends the scan before it reaches the depth in entry 2.
    EXPECT_FALSE(store.findDepthObservation(2, index, camera, xyz));
    // Track 3: non-positive depth is passed over.
    store.frame(0).tracks[3] = noDepth;
    store.frame(1).tracks[3] = noDepth;
    store.frame(2).tracks[3] = withDepth;
    ASSERT_TRUE(store.findDepthObservation(3, index, camera, xyz));
    EXPECT_EQ(index, 2u);
    // The end index is exclusive, so entries 0 and 1 are scanned, both with a negative inverse
    // depth, and the valid one at 2 is left out.
    EXPECT_FALSE(store.findDepthObservation(3, index, camera, xyz, 0, 2));
    EXPECT_FLOAT_EQ(store.newestDepth(3), -1.0f);
    store.frame(0).tracks[3] = withDepth;
    EXPECT_FLOAT_EQ(store.newestDepth(3), 2.0f);
    EXPECT_FLOAT_EQ(store.newestDepth(99), -1.0f);

    float pixel[2];
    ASSERT_TRUE(store.latestPixel(1, pixel, index, camera));
    EXPECT_EQ(index, 1u);
    EXPECT_FLOAT_EQ(pixel[0], float(withDepth.views[0].pixel.x()));
    // The pixel lookup goes back no further than entry 1, and track 2 is stored only in entry 2.
    EXPECT_FALSE(store.latestPixel(2, pixel, index, camera));

    // Neither index can be 9 in a store of four entries, so a query that failed to write its
    // results would be noticed.
    std::size_t newest = 9, oldest = 9;
    Eigen::Vector2d newestRay, oldestRay;
    store.frame(3).tracks[3] = noDepth;
    ASSERT_TRUE(store.trackEndpoints(3, newest, oldest, camera, newestRay, oldestRay));
    EXPECT_EQ(newest, 0u);
    EXPECT_EQ(oldest, 3u);
    EXPECT_EQ(newestRay, withDepth.views[0].normalized);
    EXPECT_EQ(oldestRay, noDepth.views[0].normalized);
    store.frame(0).tracks[9] = noDepth;
    // A single observation is both newest and oldest, so the result is false, but both indices are
    // still written, as the next two lines check.
    EXPECT_FALSE(store.trackEndpoints(9, newest, oldest, camera, newestRay, oldestRay));
    EXPECT_EQ(newest, 0u);
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(store.oldestFrameWith(3), 3u);
    // An unknown track gives the entry count, 4, one past the last index, so callers must compare
    // with the count before using the result as an index.
    EXPECT_EQ(store.oldestFrameWith(42), 4u);
}

TEST(TrackStoreQueries, TrackIdHashIsFnv1aOverLittleEndianBytes) {
    const odometry::TrackIdHash hash;
    // Reference values of 64-bit FNV-1a over the four bytes, computed apart.
    EXPECT_EQ(hash(0), std::size_t(0x4d25767f9dce13f5ull));
    EXPECT_EQ(hash(1), std::size_t(0xad2aca7747985764ull));
    // A negative id is hashed through its unsigned form, here four bytes of 0xff, so the shifts do
    // not drag in a sign.
    EXPECT_EQ(hash(-1), std::size_t(0x994f76653e2a3951ull));
    EXPECT_EQ(hash(0x64636261), std::size_t(0xfc179f83ee0724ddull));  // the bytes of "abcd"
    EXPECT_EQ(hash(123456789), std::size_t(0x744836da58dadd09ull));
}

}  // namespace
