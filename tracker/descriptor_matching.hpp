#ifndef LUMORIX_TRACKER_DESCRIPTOR_MATCHING_HPP
#define LUMORIX_TRACKER_DESCRIPTOR_MATCHING_HPP

// Descriptor matching of the descriptor tracker: each source record is looked
// up in the target grid around its predicted position, every nearby target is
// scored by normalised Hamming distance plus optional position and scale
// penalties, and a one-to-one set of matches is kept by ascending cost.
//
// Works on any record with `descriptor` (std::array of bytes, a multiple of 8),
// `x`, `y`, `trackId` and `scale`: tracker::OrbDescriptorFeature and
// odometry::FreakDescriptorFeature. Allocation-free once the scratch vectors
// have grown.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tracker/records/feature.hpp"
#include "util/grid_index.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

/// Number of differing bits of two descriptors, counted on 64-bit words.
template <std::size_t N>
inline int hammingDistance(const std::array<std::uint8_t, N> &a, const std::array<std::uint8_t, N> &b) {
    static_assert(N % 8 == 0, "descriptors are whole 64-bit words");
    int bits = 0;
    for (std::size_t i = 0; i < N; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a.data() + i, 8);
        std::memcpy(&wb, b.data() + i, 8);
        bits += __builtin_popcountll(wa ^ wb);
    }
    return bits;
}

/// Hamming distance as a share of the descriptor's bits, in [0, 1].
template <std::size_t N>
inline float descriptorDistance(const std::array<std::uint8_t, N> &a, const std::array<std::uint8_t, N> &b) {
    return float(hammingDistance(a, b)) / float(N * 8);
}

struct DescriptorMatch {
    std::size_t source = 0;
    std::size_t target = 0;
    float cost = 0.0f;
};

struct DescriptorMatchSettings {
    /// Size of the source frame's image; predictions outside it find nothing.
    float width = 0.0f;
    float height = 0.0f;
    /// Largest accepted normalised descriptor distance (inclusive); the
    /// penalties below only rank candidates that pass it.
    float maxDistance = 0.2f;
    /// Cost per pixel (at a 720-pixel short side) between prediction and target; <= 0 off.
    float distanceWeight = 0.005f;
    /// Cost per unit of (larger scale / smaller scale - 1); <= 0 off.
    float scaleWeight = 0.1f;
    /// Stereo: targets that already belong to a track are not candidates.
    bool stereo = false;
};

/// Scratch vectors kept between calls.
struct DescriptorMatchScratch {
    std::vector<std::size_t> candidates;
};

/// Fills `matches` (emptied first) with the one-to-one matches from `source` to
/// `target` in ascending cost order; equal costs keep source order, then grid
/// query order. `predictions[j]` is where source record j is expected in the
/// target image; sources without a prediction (beyond the end of a short list)
/// are not matched. `eligible(j)` says whether source record j may be matched;
/// `accept(j, targetRecord)` screens the candidates that pass the distance
/// threshold (the stereo epipolar gate).
template <class Record, class Eligible, class Accept>
void matchDescriptors(const std::vector<Record> &source, const std::vector<Record> &target,
                      const util::GridIndex &targetGrid, const std::vector<Feature::Point> &predictions,
                      const DescriptorMatchSettings &settings, Eligible &&eligible, Accept &&accept,
                      util::UniqueMatcher &matcher, DescriptorMatchScratch &scratch,
                      std::vector<DescriptorMatch> &matches) {
    matches.clear();
    matcher.clear();
    const float w = settings.width;
    const float h = settings.height;
    const float unit = (w <= h ? w : h) / 720.0f;
    const std::size_t count = source.size() < predictions.size() ? source.size() : predictions.size();
    for (std::size_t j = 0; j < count; ++j) {
        const Feature::Point &p = predictions[j];
        if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < w && p.y < h)) continue;
        if (!eligible(j)) continue;
        targetGrid.query(p.x, p.y, scratch.candidates);
        const Record &s = source[j];
        for (std::size_t k : scratch.candidates) {
            const Record &t = target[k];
            if (settings.stereo && t.trackId >= 0) continue;
            const float d = descriptorDistance(s.descriptor, t.descriptor);
            if (d > settings.maxDistance) continue;
            if (!accept(j, t)) continue;
            float cost = d;
            if (settings.distanceWeight > 0.0f) {
                const float dx = (p.x - t.x) / unit;
                const float dy = (p.y - t.y) / unit;
                cost += settings.distanceWeight * std::sqrt(dx * dx + dy * dy);
            }
            if (settings.scaleWeight > 0.0f && s.scale > 0.0f && t.scale > 0.0f) {
                const double larger = s.scale > t.scale ? s.scale : t.scale;
                const double smaller = s.scale > t.scale ? t.scale : s.scale;
                cost += float((larger / smaller - 1.0) * double(settings.scaleWeight));
            }
            matcher.add(cv::DMatch(int(j), int(k), -1, cost));
        }
    }
    for (const cv::DMatch &m : matcher.uniqueMatches())
        matches.push_back({std::size_t(m.queryIdx), std::size_t(m.trainIdx), m.distance});
}

/// matchDescriptors without a candidate screen.
template <class Record, class Eligible>
void matchDescriptors(const std::vector<Record> &source, const std::vector<Record> &target,
                      const util::GridIndex &targetGrid, const std::vector<Feature::Point> &predictions,
                      const DescriptorMatchSettings &settings, Eligible &&eligible, util::UniqueMatcher &matcher,
                      DescriptorMatchScratch &scratch, std::vector<DescriptorMatch> &matches) {
    matchDescriptors(source, target, targetGrid, predictions, settings, eligible,
                     [](std::size_t, const Record &) { return true; }, matcher, scratch, matches);
}

}  // namespace tracker

#endif
