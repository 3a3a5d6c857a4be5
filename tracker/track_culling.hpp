#ifndef LUMORIX_TRACKER_TRACK_CULLING_HPP
#define LUMORIX_TRACKER_TRACK_CULLING_HPP

// Spatially balanced culling of the descriptor tracker's tracks: keeps at most
// `maxTracks` of the tracks observed in a frame step, mono tracks limited first
// to their share of the budget, removing one track at a time from the most
// crowded grid cell of its camera (the youngest of the cell first). Every
// camera's points go into a grid over that camera's own image. Reused frame
// after frame; steady use does not allocate.

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tracker/records/feature.hpp"
#include "util/grid_index.hpp"

namespace tracker {

class TrackCuller {
public:
    struct Settings {
        /// Budget of tracks per frame step; negative: no culling.
        int maxTracks = 400;
        /// Share of the budget that mono tracks may take.
        float monoShare = 0.25f;
        /// Grid cell size as a fraction of min(width, height) of each image.
        float cellFraction = 0.2f;
    };

    /// Culls the tracks of `tracks` (in ascending id order) observed in frame
    /// step `frameNumber` (`frameNumber` >= it, primary status good). `frameSizes` holds the
    /// (width, height) of each tracker frame; with none, nothing is culled.
    /// A removed track gets statuses (8, 8) and its id appended to `removed`.
    /// Ties between equally crowded cells are broken by `generator`.
    void cull(std::vector<Feature> &tracks, int frameNumber, const std::vector<std::pair<int, int>> &frameSizes,
              const Settings &settings, std::mt19937 &generator, std::vector<int> &removed);

private:
    struct Entry {
        std::uint64_t age;
        /// Position in the track list (ascending with the id).
        std::size_t track;
    };
    struct Cell {
        std::size_t count;
        std::size_t index;
        std::size_t rank;
    };

    /// Files the mono (or stereo) tracks of the frame step in the cell lists;
    /// returns their number.
    long fill(const std::vector<Feature> &tracks, int frameNumber, bool stereo);
    /// Removes `excess` of the listed tracks, most crowded cells first.
    void removeBalanced(long excess, long listed, std::vector<Feature> &tracks, std::mt19937 &generator,
                        std::vector<int> &removed);

    std::vector<util::GridIndex> grids;
    /// First cell list of each frame; the last element is the total.
    std::vector<std::size_t> offsets;
    std::vector<std::vector<Entry>> cells;
    std::vector<Cell> order;
};

}  // namespace tracker

#endif
