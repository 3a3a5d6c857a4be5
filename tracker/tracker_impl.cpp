// The KLT tracker's frame loop: carries the tracks into each new frame set,
// rejects invalid, masked and geometrically inconsistent observations, merges
// converged tracks, outputs the survivors and tops the list up with new
// detections.

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/image.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker.hpp"
#include "util/checked.hpp"

namespace tracker {
namespace {

// From 0 to 2. When two tracks converge, the merge keeps the one with the higher count.
int goodObservations(const Feature &f) { return (isGoodStatus(f.status[0]) ? 1 : 0) + (isGoodStatus(f.status[1]) ? 1 : 0); }

// Holds the state carried from one frame set to the next. One of `legacy` and `multi` is made at
// the first usable frame set and kept from then on; the other stays null. `previous` is set only
// once such a tracker exists, so `step` can rely on both.
class TrackerImpl final : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters) : parameters(parameters) {
        // A negative target is raised to 0 first, since the cast to an unsigned size would turn it
        // into a huge reservation.
        tracks.reserve(std::size_t(std::max(0, parameters.tracker.targetFeatureCount)));
    }

    void track(const Input &input, std::vector<Feature> &out) override {
        FrameSet &current = *input.frames;
        current.getTrackerFrames(currentFrames);
        const std::vector<OverlapRect> *overlaps = input.overlaps != nullptr ? input.overlaps : &noOverlaps;
        if (!legacy && !multi) {
            if (current.hasEffectiveFrames()) {
                multi = TrackerMulti::build(current, overlaps, parameters);
            } else if (current.hasDataFrames()) {
                legacy = TrackerLegacy::build(currentFrames.size(), parameters);
            } else {
                // Returns before `previous` is set, so a frame set without usable frames is not
                // remembered and the next usable one counts as the first.
                return;
            }
        }
        if (previous) {
            if (!ransac) ransac = RansacPipeline::build(parameters);
            // Made before the first `step`, so any track adopted later is registered in the
            // statistics from its start. The grids are sized to the first tracker frame.
            if (!statistics && parameters.tracker.computeTrackStatistics) {
                const Frame &first = *util::at(currentFrames, 0);
                statistics = TrackStatistics::build(first.getCameraWidth(), first.getCameraHeight());
            }
            step(input, overlaps, out);
        }
        // Shared ownership keeps these frames alive until the next call, which tracks from them.
        previous = input.frames;
    }

    // Ids collect here until the next `step`, since the track list is changed only during a
    // `track` call. The set absorbs repeats.
    void removeTrack(int id) override { removedIds.insert(id); }

    void connectDebugAPI(odometry::DebugAPI *hooks) override { debugApi = hooks; }

private:
    // Works in a fixed order: drop the noted tracks, carry the rest into the new frames, reject,
    // merge and prune, write the output, then detect new tracks for the free places. Output comes
    // before adoption, so a new track first appears in `out` one step later, if it survives that
    // step.
    void step(const Input &input, const std::vector<OverlapRect> *overlaps, std::vector<Feature> &out) {
        const odometry::TrackerParameters &p = parameters.tracker;
        FrameSet &current = *input.frames;
        const double time = current.time;
        const std::int32_t frameNumber = current.frameNumber;
        odometry::FrameVisualization *visualization = current.visualization.get();

        // Spacing feedback: shrink quickly while tracks are scarce, grow slowly otherwise.
        spacingExponent += int(tracks.size()) < p.targetFeatureCount ? -1.0 : 0.5;
        // The factor 1.3^exponent thus stays between about 0.27 and 3.71. With a smaller side of
        // 480 and a fraction of 0.05, the base of 24 pixels can range from 6 to 89. The limit also
        // lets the spacing turn round quickly after a long run in one direction.
        spacingExponent = std::min(5.0, std::max(-5.0, spacingExponent));
        const Frame &first = *util::at(currentFrames, 0);
        const int width = first.getCameraWidth(), height = first.getCameraHeight();
        const int spacing = std::max(
            2, int(std::round(std::pow(1.3, spacingExponent) * double(std::min(width, height)) * p.featureSpacingFraction)));

        // These tracks leave without having been lost in the image, so the statistics forget them
        // rather than end them. The list is compacted in place: `kept` never passes the element
        // being read, and the order is preserved.
        if (!removedIds.empty()) {
            std::size_t kept = 0;
            for (const Feature &f : tracks) {
                if (removedIds.count(f.id) != 0) {
                    if (statistics) statistics->forgetTrack(f.id);
                    continue;
                }
                tracks[kept++] = f;
            }
            tracks.resize(kept);
            // Ids that matched no track are discarded too, so the set cannot grow from step to
            // step.
            removedIds.clear();
        }

        // Copied after the removals and before the new frame number is written, so both lists
        // start with the same tracks in the same order and the copy keeps the old points and
        // number.
        previousTracks.assign(tracks.begin(), tracks.end());
        for (Feature &f : tracks) f.frameNumber = frameNumber;
        if (visualization) {
            visualization->flowPredictions.resize(currentFrames.size());
            for (auto &map : visualization->flowPredictions) map.clear();
        }

        if (multi) {
            multi->track(input, *previous, previousTracks, tracks, visualization);
        } else {
            legacy->track(input, previous, previousTracks, tracks, visualization);
        }

        validateAndMask(tracks);

        // The frames are fetched as mutable pointers and copied into lists of const ones, because
        // a vector of `Frame *` does not convert to a vector of `const Frame *`.
        previous->getTrackerFrames(previousFramesScratch);
        previousFrames.assign(previousFramesScratch.begin(), previousFramesScratch.end());
        currentConstFrames.assign(currentFrames.begin(), currentFrames.end());
        ransac->run(previousTracks, tracks, previousFrames, currentConstFrames, overlaps, input.posePrediction);

        // Taken before pruning, so rejected tracks are still in the list with the status that
        // tells why. The debug hooks below get the same list.
        if (visualization && p.flowVisualizationMode != odometry::FlowVisualizationMode::NONE) {
            visualization->flowFrom = previousTracks;
            visualization->flowTo = tracks;
        }
        if (debugApi && debugApi->hooks && p.publishTracksToDebugApi) debugApi->hooks->tracks(tracks);

        // With pre-tracked images close pairs are left apart; the mono limit and the pruning still
        // run.
        const bool preTracked = current.images[0] && current.images[0]->isPreTracked();
        mergeAndPrune(!preTracked, spacing, time);

        out.clear();
        const std::uint64_t trail = std::uint64_t(std::max(0, parameters.odometry.cameraTrailLength));
        for (Feature &f : tracks) {
            // The age stops at the trail length: with 20, an age of 19 becomes 20 and stays there.
            // Long-lived tracks therefore end up equally old, and the merge then decides between
            // them by list position.
            f.age = std::min(trail, f.age + 1);
            out.push_back(f);
        }

        // Negative when more tracks survive than the target; no candidate is adopted then.
        const int freePlaces = p.targetFeatureCount - int(tracks.size());
        const bool publish = debugApi && debugApi->hooks && p.publishTracksToDebugApi;
        if (multi) {
            multi->detect(input, previousTracks, candidates, spacing, visualization);
            matchCandidates(input, freePlaces, publish);
        } else {
            // These candidates get no separate stereo matching step here, so a single check of
            // both observations is enough.
            legacy->detect(input, previousTracks, candidates, spacing, visualization);
            validateAndMask(candidates, 0, candidates.size());
        }
        adopt(freePlaces, frameNumber, time);

        if (publish) {
            // Adoption has already written ids into the accepted candidates in place. The rest get
            // the frame number here, so that the whole published list carries it.
            for (Feature &c : candidates) c.frameNumber = frameNumber;
            debugApi->hooks->tracks(candidates);
        }
        if (visualization && statistics) visualization->trackStatistics = statistics->report(time);
    }

    /// Stereo-matches the multi-camera tracker's candidates, in their drawn
    /// order, until those matched hold `freePlaces` that the first pass of
    /// `adopt` takes (or all are matched); the rest are dropped. Each
    /// candidate's outcome does not depend on how many others are matched,
    /// so the adopted tracks equal those of matching every candidate, for a
    /// fraction of the optical flow: typically a few places are free among
    /// a couple of hundred candidates. With `all` every candidate is matched
    /// (they are all published).
    void matchCandidates(const Input &input, int freePlaces, bool all) {
        const std::size_t n = candidates.size();
        if (all) {
            multi->matchCandidates(input, candidates, 0, n);
            validateAndMask(candidates, 0, n);
            return;
        }
        // Primary points first: an invalid one is never matched.
        validateAndMask(candidates, 0, n);
        const bool mono = parameters.tracker.allowMonoTracks;
        std::size_t matched = 0;
        int ready = 0;
        // Candidates before `matched` are finished. The loop does not run when no place is free,
        // and the resize below then empties the list.
        while (ready < freePlaces && matched < n) {
            // Most candidates match: ask for a few more than the places left,
            // in batches large enough to amortise the flow's set-up.
            const std::size_t want = std::size_t(kMinMatchBatch) + std::size_t(freePlaces - ready) * 5 / 4;
            // With 4 places left, `want` is 8 + 4 * 5 / 4 = 13. The subtraction cannot wrap, as
            // the loop condition keeps `ready` below `freePlaces`.
            const std::size_t end = std::min(n, matched + want);
            multi->matchCandidates(input, candidates, matched, end);
            validateAndMask(candidates, matched, end);
            for (std::size_t k = matched; k < end; ++k) {
                const Feature &c = candidates[k];
                // Must accept the same candidates as the first pass of `adopt`. If it counted
                // more, matching could stop early and leave places unfilled or give them to mono
                // candidates.
                if (isGoodStatus(c.status[0]) && (!mono || isGoodStatus(c.status[1]))) ++ready;
            }
            matched = end;
        }
        // Drops the tail that was never matched, so `adopt` cannot mistake those candidates for
        // mono ones.
        candidates.resize(matched);
    }

    void validateAndMask(std::vector<Feature> &records) { validateAndMask(records, 0, records.size()); }

    /// Invalidates records [begin, end) with an observation outside
    /// the valid image part or in a mask rectangle.
    void validateAndMask(std::vector<Feature> &records, std::size_t begin, std::size_t end) {
        const odometry::TrackerParameters &p = parameters.tracker;
        const bool checkBorder = p.validImageFraction < 1.0;
        if (p.checkPixelValidity || checkBorder) {
            // The margin is taken off at either side: a valid fraction of 0.9 gives 0.05, so in an
            // image 640 wide x must be at least 32 and below 608.
            const double margin = (1.0 - p.validImageFraction) * 0.5;
            for (std::size_t index = begin; index < end; ++index) {
                Feature &f = records[index];
                for (int k = 0; k < 2; ++k) {
                    // An observation without a camera, or one that has already failed, is not
                    // tested and keeps its status.
                    if (f.cameraIndex[k] == -1 || !isGoodStatus(f.status[k])) continue;
                    const Frame &frame = *util::at(currentFrames, std::size_t(f.cameraIndex[k]));
                    const double x = f.point[k].x, y = f.point[k].y;
                    bool valid = true;
                    if (p.checkPixelValidity) {
                        Eigen::Vector3d ray;
                        valid = frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray);
                    }
                    if (valid && checkBorder) {
                        const double w = frame.getCameraWidth(), h = frame.getCameraHeight();
                        valid = margin * w <= x && x < w - margin * w && margin * h <= y && y < h - margin * h;
                    }
                    if (!valid) {
                        // One bad observation rejects the whole record, both statuses at once, so
                        // the other need not be looked at.
                        f.status[0] = f.status[1] = INVALID_PIXEL;
                        break;
                    }
                }
            }
        }

        // The rectangles are built once, from the first camera's size in the first call, and kept.
        // Each group of four values is x0, y0, x1, y1 as fractions of the image: (0, 0.75, 1, 1)
        // at 640 x 480 becomes (0, 360, 640, 480). An incomplete last group is ignored.
        if (!masksMade) {
            masksMade = true;
            const Frame &first = *util::at(currentFrames, 0);
            const double w = first.getCameraWidth(), h = first.getCameraHeight();
            const std::vector<double> &v = p.maskRectangles;
            for (std::size_t i = 0; i + 3 < v.size(); i += 4) {
                masks.push_back({int(w * v[i]), int(h * v[i + 1]), int(w * v[i + 2]), int(h * v[i + 3])});
            }
        }
        for (const Rectangle &r : masks) {
            for (std::size_t index = begin; index < end; ++index) {
                Feature &f = records[index];
                for (int k = 0; k < 2; ++k) {
                    // Masks apply to points of camera 0 alone, the one whose size scaled them.
                    if (f.cameraIndex[k] != 0) continue;
                    const int x = int(f.point[k].x), y = int(f.point[k].y);
                    // Edges are inclusive. The current status is not looked at, so a record that
                    // failed for another reason is marked MASKED too when its point lies in a
                    // rectangle.
                    if (r.x0 <= x && x <= r.x1 && r.y0 <= y && y <= r.y1) f.status[0] = f.status[1] = MASKED;
                }
            }
        }
    }

    // Marks the tracks to drop with REMOVED first and compacts the list at the end. Indices stored
    // in `closePairs` and `monoOnly` depend on this, as they would go stale if elements moved
    // earlier.
    void mergeAndPrune(bool mergeClosePairs, int spacing, double time) {
        const odometry::TrackerParameters &p = parameters.tracker;
        if (mergeClosePairs) {
            // A squared distance, equal to a quarter of the spacing: a spacing of 20 gives 0.0625
            // * 400 = 25, so points within 5 pixels merge. The floor of 2 means about 1.4 pixels
            // at small spacings.
            const double threshold = std::max(2.0, 0.0625 * double(spacing * spacing));
            closePairs.clear();
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                const Feature &a = tracks[i];
                if (!isGoodStatus(a.status[0])) continue;
                for (std::size_t j = i + 1; j < tracks.size(); ++j) {
                    const Feature &b = tracks[j];
                    if (!isGoodStatus(b.status[0]) || a.cameraIndex[0] != b.cameraIndex[0]) continue;
                    // Tracks seen in two different second cameras are not compared; when either
                    // has no second camera they may still merge.
                    if (a.cameraIndex[1] != b.cameraIndex[1] && a.cameraIndex[1] >= 0 && b.cameraIndex[1] >= 0) continue;
                    const float dx = a.point[0].x - b.point[0].x, dy = a.point[0].y - b.point[0].y;
                    const double d2 = double(dx) * double(dx) + double(dy) * double(dy);
                    // Pairs beyond the threshold are never walked.
                    if (d2 <= threshold) closePairs.push_back({d2, i, j});
                }
            }
            // Ascending distance; ties keep i, then j ascending (the collection order).
            std::sort(closePairs.begin(), closePairs.end());
            for (const auto &[d2, i, j] : closePairs) {
                Feature &a = tracks[i];
                Feature &b = tracks[j];
                // A track already removed takes no part in later pairs. If B lies close to both A
                // and C and loses to A first, C is kept even though it was close to B.
                if (a.status[0] == REMOVED || b.status[0] == REMOVED) continue;
                const int ga = goodObservations(a), gb = goodObservations(b);
                // The default victim is the later of the pair. It stands only when both have
                // equally many good observations and equal age; otherwise the one with fewer
                // observations goes, then the younger.
                Feature *victim = &b;
                if (ga != gb) {
                    victim = ga < gb ? &a : &b;
                } else if (a.age != b.age) {
                    victim = a.age < b.age ? &a : &b;
                }
                victim->status[0] = REMOVED;
                // NONE is kept, so a track that had no second observation does not appear to have
                // lost one.
                if (victim->status[1] != NONE) victim->status[1] = REMOVED;
            }
        }

        if (p.allowMonoTracks && currentFrames.size() >= 2) {
            monoOnly.clear();
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                if (isGoodStatus(tracks[i].status[0]) && !isGoodStatus(tracks[i].status[1])) {
                    monoOnly.push_back({tracks[i].age, i});
                }
            }
            // Sorted by age, then by position, so the youngest come first and are the ones removed
            // below.
            std::sort(monoOnly.begin(), monoOnly.end());
            // Rounded down: a target of 200 with a fraction of 0.25 allows 50, so of 60 mono
            // tracks the 10 youngest go. Negative settings allow none.
            const std::size_t allowed = std::size_t(std::max(0, int(float(p.targetFeatureCount) * p.maxMonoTrackFraction)));
            if (monoOnly.size() > allowed) {
                for (std::size_t k = 0; k < monoOnly.size() - allowed; ++k) {
                    Feature &f = tracks[monoOnly[k].second];
                    f.status[0] = f.status[1] = REMOVED;
                }
            }
        }

        std::size_t kept = 0;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const Feature &f = tracks[i];
            // The primary status alone decides. A track whose second observation failed stays in
            // the list as a mono track.
            if (isGoodStatus(f.status[0])) {
                if (kept != i) tracks[kept] = f;
                ++kept;
                continue;
            }
            if (statistics) {
                // A track that was merged or dropped did not end where it was lost.
                if (f.status[0] == REMOVED) {
                    statistics->forgetTrack(f.id);
                } else {
                    // endTrack throws for an id it does not hold as open, which is why `adopt`
                    // registers its tracks.
                    statistics->endTrack(time, f);
                }
            }
        }
        tracks.resize(kept);
    }

    void adopt(int freePlaces, std::int32_t frameNumber, double time) {
        const bool mono = parameters.tracker.allowMonoTracks;
        int adopted = 0;
        // With mono tracks allowed, the first pass takes candidates good in both cameras and the
        // second fills what is left with mono ones. Without them a single pass looks at the
        // primary status alone.
        for (int pass = 0; pass < (mono ? 2 : 1); ++pass) {
            for (Feature &c : candidates) {
                // Leaves both passes, and returns at once when `freePlaces` is zero or negative.
                if (adopted >= freePlaces) return;
                if (!isGoodStatus(c.status[0])) continue;
                if (mono && (pass == 0) != isGoodStatus(c.status[1])) continue;
                // Ids start at 1 and are not reused, so a removal noted for an old track cannot
                // hit a new one. The candidate itself is changed, which lets `step` publish it
                // with its id.
                c.id = nextId++;
                c.frameNumber = frameNumber;
                if (statistics) statistics->addTrack(time, c);
                tracks.push_back(c);
                ++adopted;
            }
        }
    }

    struct Rectangle {
        int x0, y0, x1, y1;
    };

    const odometry::Parameters &parameters;
    odometry::DebugAPI *debugApi = nullptr;
    std::unique_ptr<TrackerLegacy> legacy;
    std::unique_ptr<TrackerMulti> multi;
    std::vector<Feature> tracks;
    std::vector<Feature> previousTracks;
    std::int32_t nextId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::shared_ptr<FrameSet> previous;
    std::unique_ptr<RansacPipeline> ransac;
    std::set<int> removedIds;
    double spacingExponent = 0.0;
    bool masksMade = false;
    std::vector<Rectangle> masks;
    const std::vector<OverlapRect> noOverlaps;
    /// The fewest candidates stereo-matched in one go.
    static constexpr int kMinMatchBatch = 8;

    // The lists from here on are working space, kept as members so that their capacity is reused
    // from frame to frame.
    std::vector<Feature> candidates;
    std::vector<Frame *> currentFrames;
    std::vector<Frame *> previousFramesScratch;
    std::vector<const Frame *> previousFrames;
    std::vector<const Frame *> currentConstFrames;
    std::vector<std::tuple<double, std::size_t, std::size_t>> closePairs;
    std::vector<std::pair<std::uint64_t, std::size_t>> monoOnly;
};

}  // namespace

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

}  // namespace tracker
