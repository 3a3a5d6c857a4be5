/*
 * Runs TrackCuller::cull on hand-made tracks and checks which of them get status 8 and which ids
 * are reported as removed. The helpers build tracks that share one frame number, so a track takes
 * part unless a test changes that number or its status. The cases go from plain counts against the
 * budget to the choice of cell, the choice within a cell, separate grids per camera, and random
 * ties. With the cell fraction of 0.2 used throughout, a 640 x 480 image has cells of 96 pixels,
 * and the point coordinates are picked to fall in known cells.
 */
#include "tracker/track_culling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "util/counting_new.hpp"

namespace tracker {
namespace {

constexpr int kFrame = 7;

// A mono track has second camera index -1 and second status 0; a stereo one has camera 1 and
// status 1 there. The equal default age leaves cell crowding and the generator to decide unless a
// test passes its own ages.
Feature track(int id, int camera, float x, float y, bool stereo, std::uint64_t age = 3) {
    Feature f;
    f.id = id;
    f.cameraIndex[0] = camera;
    f.cameraIndex[1] = stereo ? 1 : -1;
    f.status[0] = 1;
    f.status[1] = stereo ? 1 : 0;
    f.point[0] = {x, y};
    f.age = age;
    f.frameNumber = kFrame;
    return f;
}

/// `mono` mono and `stereo` stereo tracks spread over a 640 x 480 image, ids from 1.
std::vector<Feature> spread(int mono, int stereo) {
    std::vector<Feature> tracks;
    int id = 1;
    for (int i = 0; i < mono + stereo; ++i, ++id)
        tracks.push_back(track(id, 0, float((i * 37) % 640), float((i * 53) % 480), i >= mono));
    return tracks;
}

const Feature &byId(const std::vector<Feature> &tracks, int id) {
    auto it = std::find_if(tracks.begin(), tracks.end(), [id](const Feature &f) { return f.id == id; });
    EXPECT_NE(it, tracks.end());
    return *it;
}

// Mono and stereo are told apart by the second camera index, which stays as it was when a cull
// overwrites both statuses with 8.
int countStatus(const std::vector<Feature> &tracks, bool stereo, int status) {
    int n = 0;
    for (const Feature &t : tracks)
        if ((t.cameraIndex[1] >= 0) == stereo && t.status[0] == status) ++n;
    return n;
}

struct Case {
    const char *name;
    int mono, stereo;
    int maxTracks;
    float monoShare;
    int monoRemoved, stereoRemoved;
};

TEST(TrackCuller, BudgetAndMonoShare) {
    // The mono limit comes first, then the whole budget. With 120 mono and 350 stereo, the share
    // is 0.25 * 400 = 100, so 20 mono go; 100 + 350 is still 50 over 400, and those 50 must all be
    // stereo.
    const Case cases[] = {
        {"500 mono", 500, 0, 400, 0.25f, 400, 0},
        {"500 mono, no overlaps (share 1)", 500, 0, 400, 1.0f, 100, 0},
        {"120 mono + 350 stereo", 120, 350, 400, 0.25f, 20, 50},
        {"share 0 removes all mono", 30, 10, 400, 0.0f, 30, 0},
        {"negative budget: no culling", 900, 900, -1, 0.25f, 0, 0},
        {"within budget", 100, 300, 400, 0.25f, 0, 0},
    };
    const std::vector<std::pair<int, int>> sizes = {{640, 480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Feature> tracks = spread(c.mono, c.stereo);
        std::mt19937 generator(0);
        std::vector<int> removed;
        TrackCuller culler;
        culler.cull(tracks, kFrame, sizes, {c.maxTracks, c.monoShare, 0.2f}, generator, removed);
        EXPECT_EQ(countStatus(tracks, false, 8), c.monoRemoved);
        EXPECT_EQ(countStatus(tracks, true, 8), c.stereoRemoved);
        EXPECT_EQ(int(removed.size()), c.monoRemoved + c.stereoRemoved);
        for (int id : removed) {
            EXPECT_EQ(byId(tracks, id).status[0], 8);
            EXPECT_EQ(byId(tracks, id).status[1], 8);
        }
    }
}

// Five tracks against a budget of 3 make two removals. The crowded cell shrinks from 4 to 3 to 2
// tracks, staying ahead of the lone track's cell, so ages 2 and 5 go although track 5 is the
// youngest of all with age 1.
TEST(TrackCuller, CrowdedCellLosesYoungestFirst) {
    // Cell at the top left holds 4 tracks, the one at the bottom right 1.
    std::vector<Feature> tracks = {track(1, 0, 10, 10, true, 9), track(2, 0, 12, 10, true, 2),
                                   track(3, 0, 14, 10, true, 5), track(4, 0, 16, 10, true, 7),
                                   track(5, 0, 630, 470, true, 1)};
    std::mt19937 generator(0);
    std::vector<int> removed;
    TrackCuller culler;
    culler.cull(tracks, kFrame, {{640, 480}}, {3, 0.25f, 0.2f}, generator, removed);
    // Two from the crowded cell, youngest first; the lone young track survives.
    EXPECT_EQ(removed, (std::vector<int>{2, 3}));
    EXPECT_EQ(byId(tracks, 5).status[0], 1);
}

// Of six tracks four count, so a budget of 4 removes nothing and a budget of 3 removes exactly
// one.
TEST(TrackCuller, OnlyTracksOfThisFrameStepCount) {
    std::vector<Feature> tracks = spread(0, 6);
    tracks[0].frameNumber = kFrame - 1;  // id 1: silent
    tracks[1].status[0] = 4;             // id 2: rejected
    std::mt19937 generator(0);
    std::vector<int> removed;
    TrackCuller culler;
    culler.cull(tracks, kFrame, {{640, 480}}, {4, 0.25f, 0.2f}, generator, removed);
    EXPECT_EQ(removed.size(), 0u);
    culler.cull(tracks, kFrame, {{640, 480}}, {3, 0.25f, 0.2f}, generator, removed);
    ASSERT_EQ(removed.size(), 1u);
    // Ids 1 and 2 did not count, so the victim must be one of 3 to 6.
    EXPECT_GT(removed[0], 2);
}

// Camera 1 has cells of 0.2 * 960 = 192 pixels, and its six points share one. Camera 0's two
// points, at x 100 and 400, lie in different cells.
TEST(TrackCuller, EachCameraInItsOwnGridAndNoFramesIsHarmless) {
    // Camera 1 is twice as large as camera 0: its points lie beyond camera 0's
    // image but are culled within camera 1's own cells.
    std::vector<Feature> tracks;
    int id = 1;
    for (int i = 0; i < 6; ++i, ++id) tracks.push_back(track(id, 1, 1200 + float(i), 900, true, std::uint64_t(10 + i)));
    for (int i = 0; i < 2; ++i, ++id) tracks.push_back(track(id, 0, 100 + 300 * float(i), 100, true));
    std::mt19937 generator(0);
    std::vector<int> removed;
    TrackCuller culler;
    // Eight tracks against a budget of 1 would lose seven, but without frame sizes there is no
    // grid and nothing goes.
    culler.cull(tracks, kFrame, {}, {1, 0.25f, 0.2f}, generator, removed);
    EXPECT_TRUE(removed.empty());
    culler.cull(tracks, kFrame, {{640, 480}, {1280, 960}}, {4, 0.25f, 0.2f}, generator, removed);
    // The four youngest of camera 1's crowded cell go; camera 0's tracks stay.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<int>{1, 2, 3, 4}));
}

// 21 tracks against a budget of 17 make four removals. A cell that loses a track drops to 2 and is
// no longer among the fullest, so four different cells are hit and the generator picks which.
TEST(TrackCuller, EqualCellsFollowTheGeneratorAndSteadyUseDoesNotAllocate) {
    auto run = [](unsigned seed) {
        std::vector<Feature> tracks;
        int id = 1;
        // Seven cells of three tracks each, one per grid column.
        for (int cell = 0; cell < 7; ++cell)
            for (int k = 0; k < 3; ++k, ++id) tracks.push_back(track(id, 0, 45 + 91 * float(cell), 40, true));
        std::mt19937 generator(seed);
        std::vector<int> removed;
        removed.reserve(64);
        TrackCuller culler;
        culler.cull(tracks, kFrame, {{640, 480}}, {17, 0.25f, 0.2f}, generator, removed);
        std::vector<int> again;
        again.reserve(64);
        std::vector<Feature> copy = tracks;
        // The first cull left four tracks with status 8; resetting them makes all 21 count again,
        // so the second run has the same work as the first.
        for (Feature &f : copy) f.status[0] = f.status[1] = 1;
        const std::vector<std::pair<int, int>> sizes = {{640, 480}};
        // The output list is reserved and the sizes are built before the count starts, so what is
        // measured is the cull itself on buffers grown by the first call.
        const auto start = util_test::allocationsOnThisThread();
        culler.cull(copy, kFrame, sizes, {17, 0.25f, 0.2f}, generator, again);
        EXPECT_EQ(util_test::allocationsOnThisThread(), start);
        EXPECT_EQ(again.size(), 4u);
        return removed;
    };
    const std::vector<int> a = run(1);
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(run(1), a);  // reproducible from the seed
    bool differs = false;
    // Two seeds may pick the same cells by chance, so up to ten others are tried until one
    // differs.
    for (unsigned seed = 2; seed < 12 && !differs; ++seed) differs = run(seed) != a;
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace tracker
