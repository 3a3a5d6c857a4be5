#include "tracker/track_culling.hpp"

#include <algorithm>

#include "tracker/records/feature.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

void removeTrack(Feature &track, std::vector<int> &removed) {
    track.status[0] = 8;
    track.status[1] = 8;
    removed.push_back(track.id);
}

}  // namespace

void TrackCuller::cull(std::vector<Feature> &tracks, int frameNumber,
                       const std::vector<std::pair<int, int>> &frameSizes, const Settings &settings,
                       std::mt19937 &generator, std::vector<int> &removed) {
    if (settings.maxTracks < 0 || frameSizes.empty()) return;
    // One grid per camera, each over its own image, and the cell lists of all
    // cameras side by side.
    if (grids.size() < frameSizes.size()) grids.resize(frameSizes.size());
    offsets.resize(frameSizes.size() + 1);
    offsets[0] = 0;
    for (std::size_t f = 0; f < frameSizes.size(); ++f) {
        grids[f].reset(frameSizes[f].first, frameSizes[f].second, settings.cellFraction);
        offsets[f + 1] = offsets[f] + grids[f].cellCount();
    }
    if (cells.size() < offsets.back()) cells.resize(offsets.back());
    if (order.capacity() < cells.size()) order.reserve(cells.size());

    const long budget = settings.maxTracks;
    // Pass 1: mono tracks down to their share of the budget.
    const long mono = fill(tracks, frameNumber, false);
    const long allowed = long(float(budget) * settings.monoShare);
    const long monoExcess = mono - allowed;
    const long keptMono = monoExcess < 0 ? mono : allowed;
    if (monoExcess > 0) removeBalanced(monoExcess, mono, tracks, generator, removed);
    // Pass 2: stereo tracks into what the kept mono tracks leave.
    const long stereo = fill(tracks, frameNumber, true);
    const long stereoExcess = stereo + keptMono - budget;
    if (stereoExcess > 0) removeBalanced(stereoExcess, stereo, tracks, generator, removed);
}

long TrackCuller::fill(const std::vector<Feature> &tracks, int frameNumber, bool stereo) {
    const std::size_t used = offsets.back();
    for (std::size_t c = 0; c < used; ++c) cells[c].clear();
    const std::size_t frames = offsets.size() - 1;
    long listed = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const Feature &track = tracks[t];
        if (track.id < 0 || track.frameNumber < frameNumber || track.cameraIndex[0] < 0) continue;
        if (!isGoodStatus(track.status[0]) || isGoodStatus(track.status[1]) != stereo) continue;
        const std::size_t frame = std::size_t(track.cameraIndex[0]);
        // A track of a camera this frame set does not have cannot be placed.
        if (frame >= frames) continue;
        const int cell = grids[frame].add(track.point[0].x, track.point[0].y, 0);
        cells[offsets[frame] + std::size_t(cell)].push_back({track.age, t});
        ++listed;
    }
    return listed;
}

void TrackCuller::removeBalanced(long excess, long listed, std::vector<Feature> &tracks, std::mt19937 &generator,
                                 std::vector<int> &removed) {
    const std::size_t used = offsets.back();
    if (excess >= listed) {
        for (std::size_t c = 0; c < used; ++c)
            for (const Entry &e : cells[c]) removeTrack(tracks[e.track], removed);
        return;
    }
    order.clear();
    for (std::size_t c = 0; c < used; ++c) order.push_back({cells[c].size(), c, 0});
    for (std::size_t m = order.size(); m >= 2; --m) {
        const std::size_t j = std::size_t(generator() % std::uint32_t(m));
        std::swap(order[m - 1], order[j]);
    }
    // Fullest first; equal counts keep their shuffled order.
    for (std::size_t r = 0; r < order.size(); ++r) order[r].rank = r;
    std::sort(order.begin(), order.end(), [](const Cell &a, const Cell &b) {
        return a.count != b.count ? a.count > b.count : a.rank < b.rank;
    });
    // Oldest first within a cell, so the youngest sits last and goes first;
    // among equal ages the higher id sits last.
    for (std::size_t c = 0; c < used; ++c)
        std::sort(cells[c].begin(), cells[c].end(),
                  [](const Entry &a, const Entry &b) { return a.age != b.age ? a.age > b.age : a.track < b.track; });

    long done = 0;
    while (done < excess) {
        const std::size_t most = cells[order[0].index].size();
        if (most == 0) {
            util::warn("Track culling removed too much.");
            break;
        }
        for (const Cell &cell : order) {
            std::vector<Entry> &list = cells[cell.index];
            if (list.size() != most) break;
            removeTrack(tracks[list.back().track], removed);
            list.pop_back();
            if (++done == excess) return;
        }
    }
    if (done < excess) util::warn("Track culling did not remove correct number of tracks.");
}

}  // namespace tracker
