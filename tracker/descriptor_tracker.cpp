/*
 * Tracks ORB or FREAK features across frame sets by matching descriptors. A step extracts records
 * per frame, continues tracks from the previous set's records, starts tracks on unclaimed
 * candidates, and then looks for second observations in overlapping frames. Outlier rejection and
 * culling follow, and the surviving tracks are written out with their descriptors. The stages
 * communicate through the track table, sorted by id, and through the track ids stored in the
 * records, so their order matters. Records stay in memory for one further step as the next
 * temporal source.
 */
#include "tracker/descriptor_tracker.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/descriptor_feature.hpp"
#include "tracker/descriptor_matching.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "tracker/stereo_consistency.hpp"
#include "tracker/track_culling.hpp"
#include "util/grid_index.hpp"
#include "util/logging.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

using Flow = odometry::FlowVisualizationMode;
using Epipolar = odometry::EpipolarVisualizationMode;

DescriptorTracker::~DescriptorTracker() = default;

namespace {

/// Position of the track with `id` in `tracks` (ascending ids); -1 when absent.
std::ptrdiff_t findTrack(const std::vector<Feature> &tracks, int id) {
    // Binary search, so the table must stay sorted by id. A record without a track carries -1,
    // which matches nothing because ids start at 1.
    auto it = std::lower_bound(tracks.begin(), tracks.end(), id, [](const Feature &f, int v) { return f.id < v; });
    return it != tracks.end() && it->id == id ? it - tracks.begin() : -1;
}

// The unnamed pointer is never read; its type alone selects the overload, so callers pass a null
// pointer of their record type.
const std::vector<OrbFrameFeature> &inputList(const Frame &frame, const OrbDescriptorFeature *) {
    return frame.orbFeatures;
}
const std::vector<odometry::FreakDescriptorFeature> &inputList(const Frame &frame,
                                                               const odometry::FreakDescriptorFeature *) {
    return frame.freakFeatures;
}

// `Record` fixes both the input list and the descriptor width. Within a step, `tracks`,
// `slotPresent` and `slotDescriptors` are indexed by the same position, so whatever appends a
// track must extend the slot arrays too, and tracks may be erased only once the slots have been
// read.
template <class Record>
class DescriptorTrackerImpl final : public DescriptorTracker {
public:
    // Taken from the record's array type, 32 for ORB, so the observation type and the byte copies
    // follow the record automatically.
    static constexpr std::size_t kBytes = std::tuple_size<decltype(Record::descriptor)>::value;
    using Observation = slam::DescriptorObservationImpl<kBytes>;
    using List = std::vector<Record>;

    // `parameters` is kept by reference and must outlive the tracker, while the overlaps are
    // copied. The seed drives both the overlap shuffle and the culling. `overlapOrder` starts as
    // 0, 1, 2 and so on, and is permuted in place later.
    DescriptorTrackerImpl(bool bucketedCulling, const std::vector<OverlapRect> &overlaps,
                          const odometry::Parameters &parameters)
        : parameters(parameters),
          matcher(util::UniqueMatcher::create()),
          overlaps(overlaps),
          bucketedCulling(bucketedCulling),
          maxTracks(parameters.tracker.descriptorTrackerMaxTracks),
          generator(static_cast<std::uint32_t>(parameters.odometry.randomSeed)) {
        overlapOrder.resize(overlaps.size());
        for (std::size_t i = 0; i < overlapOrder.size(); ++i) overlapOrder[i] = i;
    }

    void connectDebugAPI(odometry::DebugAPI *hooks) override { debugApi = hooks; }

    // Runs one step. Results are appended to `output`, which is not emptied here. Frame numbers
    // must increase between steps, because a track counts as seen in this step when its own number
    // is not below `frameNumber`.
    void track(const std::vector<Frame *> &frames, const PredictFunction &predict, double,
               std::int32_t frameNumber, DescriptorTrackerOutput &output,
               odometry::FrameVisualization *visualization) override {
        const std::size_t n = frames.size();
        if (visualization) {
            visualization->flowPredictions.resize(n);
            for (auto &m : visualization->flowPredictions) m.clear();
        }
        // Resetting the presence flags is enough: old descriptors may remain in the slots, since
        // they are read only where a flag is set. The resize also realigns both arrays with
        // `tracks` after the last step's erasures.
        for (int s = 0; s < 2; ++s) {
            slotPresent[s].assign(tracks.size(), 0);
            slotDescriptors[s].resize(tracks.size());
        }
        // Matching overwrites track points in place, so outlier rejection needs this copy to know
        // where the tracks were before.
        previousTracks = tracks;
        // With 4 frames, a count of 2 makes frames 0 and 1 primary, while 0 or 9 makes all four
        // primary.
        const int configured = parameters.tracker.descriptorTrackerCameraCount;
        // A count beyond the frame set's frames means all of them.
        primaryCount = configured >= 1 ? std::min(std::size_t(configured), n) : n;

        // Temporal matching goes before new tracks so that a continued feature keeps its old id.
        // Stereo matching comes after both, because its sources need a track and its targets must
        // not already have one.
        extract(frames);
        matchTemporal(frames, predict, frameNumber, visualization);
        startTracks(frameNumber);
        matchStereo(frames, predict, visualization);
        rejectOutliers(frames, frameNumber, visualization);
        writeOutput(frameNumber, output);
        // Updated last, since rejectOutliers still compares against the previous step's number.
        lastFrameNumber = frameNumber;
    }

private:
    using Entry = std::vector<List>;

    List &current(std::size_t frame) { return history[currentEntry][frame]; }

    // Fills the current history entry and the grids from the input features. The first step uses
    // entry 0, the second entry 1, the third entry 0 again, so the other entry holds the previous
    // step's records.
    void extract(const std::vector<Frame *> &frames) {
        const std::size_t n = frames.size();
        // Two entries used alternately: the previous frame set's and this one's.
        if (historyCount > 0) currentEntry = 1 - currentEntry;
        // Stops at 2. A value of 1 tells matchTemporal that there is no previous set yet.
        historyCount = std::min(historyCount + 1, 2);
        if (history[currentEntry].size() < n) history[currentEntry].resize(n);
        // The entry's vector never shrinks, so its size may exceed the frame set's; this count is
        // the real one.
        frameCount[currentEntry] = n;
        if (grids.size() < n) grids.resize(n);
        const float cellFraction = parameters.tracker.descriptorSearchCellFraction;
        for (std::size_t i = 0; i < n; ++i) {
            const Frame &frame = *frames[i];
            const Camera *camera = frame.camera.get();
            // A frame without a known size can place no feature: an empty 1 x 1 grid.
            const int width = frame.getCameraWidth(), height = frame.getCameraHeight();
            const bool sized = width > 0 && height > 0;
            using InputList = std::remove_reference_t<decltype(inputList(frame, static_cast<const Record *>(nullptr)))>;
            // A named empty list gives both arms of the conditional below the same const type, so
            // the frame's list is passed by reference and not copied.
            static const std::remove_const_t<InputList> noFeatures;
            extractDescriptorRecords(
                sized ? inputList(frame, static_cast<const Record *>(nullptr)) : noFeatures, sized ? width : 1,
                sized ? height : 1, cellFraction,
                [&](float x, float y) {
                    // The ray itself is discarded; what counts is whether the camera can produce
                    // one. A frame without a camera keeps no features.
                    Eigen::Vector3d ray;
                    return camera && camera->pixelToRay(Eigen::Vector2d(x, y), ray);
                },
                history[currentEntry][i], grids[i]);
        }
        // A smaller frame set must not leave records of an older, larger one behind in the unused
        // lists.
        for (std::size_t i = n; i < history[currentEntry].size(); ++i) history[currentEntry][i].clear();
        // Has to follow extraction, which sets `primaryCandidate` on every fresh record.
        markOverlapRecords(overlaps, history[currentEntry]);
    }

    /// Fills `matches` from `source` (frame `from`) to `target` (frame `to`).
    void matchFeatures(const List &source, const List &target, const util::GridIndex &targetGrid, const Frame &from,
                       const Frame &to, int fromPrevious, int toPrevious, int kind, const PredictFunction &predict,
                       odometry::FrameVisualization *visualization) {
        const float w = float(from.getCameraWidth());
        const float h = float(from.getCameraHeight());
        // Temporal calls pass the same frame with 1 and 0 and are therefore not stereo; two
        // cameras of the same set are.
        const bool stereo = from.getCameraIndex() != to.getCameraIndex() && fromPrevious == toPrevious;
        const float threshold = parameters.tracker.stereoEpipolarThreshold;
        const bool gate = stereo && threshold > 0.0f;

        // Parallel to `source`, so that prediction j belongs to source record j.
        points.clear();
        trackIds.clear();
        for (const Record &r : source) {
            points.push_back({r.x, r.y});
            trackIds.push_back(r.trackId);
        }
        predictions.clear();
        if (predict) {
            predict(points, trackIds, &from, &to, fromPrevious, toPrevious, predictions);
        } else {
            // Without a predictor a feature is expected where it was in the source image.
            predictions = points;
        }
        // Stereo predictions are filed under the target camera. Source records without a track all
        // use key -1, so the last of them remains.
        if (visualization && parameters.tracker.flowVisualizationMode == kind) {
            const std::size_t slot = std::size_t(kind == Flow::STEREO ? to.getCameraIndex() : from.getCameraIndex());
            // Maps are per tracker frame; a camera index past them is not recorded.
            if (slot < visualization->flowPredictions.size()) {
                auto &map = visualization->flowPredictions[slot];
                for (std::size_t j = 0; j < source.size() && j < predictions.size(); ++j)
                    map[source[j].trackId] = predictions[j];
            }
        }

        Eigen::Matrix4d fromToTo = Eigen::Matrix4d::Identity();
        float radius = 0.0f;
        if (gate) {
            fromToTo = cameraToCamera(from, to);
            const float s = std::min(w, h);
            // The threshold is in pixels at a 720-pixel short side: 3 on a 640 x 480 image gives
            // 480 * 3 / 720 = 2 pixels.
            radius = float(double(s * threshold) / 720.0);
        }
        const float nearest = float(parameters.odometry.triangulationMinDistance);
        const int toCamera = to.getCameraIndex();

        DescriptorMatchSettings settings;
        settings.width = w;
        settings.height = h;
        settings.maxDistance = parameters.slam.descriptorMatchMaxDistanceRatio;
        settings.distanceWeight = parameters.tracker.descriptorMatchDistanceWeight;
        settings.scaleWeight = parameters.tracker.descriptorMatchScaleWeight;
        settings.stereo = stereo;

        // Grown only: shrinking would free the curves' storage.
        if (curves.size() < source.size()) curves.resize(source.size());
        // Besides screening source j, this computes `curves[j]`, which `accept` reads. It relies
        // on matchDescriptors asking for eligibility of j before offering candidates for j.
        auto eligible = [&](std::size_t j) {
            const Record &r = source[j];
            // A record in an overlap may carry the id of a track's second observation, and must
            // not continue that track as its primary one.
            if (!stereo && !r.primaryCandidate) return false;
            const std::ptrdiff_t t = findTrack(tracks, r.trackId);
            if (t < 0) return false;
            const int second = tracks[std::size_t(t)].cameraIndex[1];
            // A track has room for one second camera. If that is camera 2, camera 2 may match
            // again but camera 3 is refused. The binding outlasts a step, because a temporal match
            // resets the second slot's status and point but not its camera index.
            if (stereo && second != -1 && second != toCamera) return false;
            if (gate) {
                if (!from.camera || !to.camera) return false;
                epipolarCurve({r.x, r.y}, *from.camera, *to.camera, fromToTo, curves[j], nearest);
                if (curves[j].empty()) return false;
            }
            return true;
        };
        const bool showRejected = visualization && parameters.tracker.epipolarVisualizationMode == Epipolar::FAILED;
        // Called for candidates that already passed the descriptor limit. Without the gate it lets
        // them all through.
        auto accept = [&](std::size_t j, const Record &t) {
            if (!gate || pointNearCurve({t.x, t.y}, curves[j], radius)) return true;
            if (showRejected) {
                // Candidates that the epipolar gate turned away, with the curve they missed.
                visualization->epipolarFirst.push_back({source[j].x, source[j].y});
                visualization->epipolarSecond.push_back({t.x, t.y});
                visualization->epipolarCurves.push_back(curves[j]);
            }
            return false;
        };
        // Overwrites `matches`, so the caller has to apply them before matching another pair.
        matchDescriptors(source, target, targetGrid, predictions, settings, eligible, accept, *matcher, scratch,
                         matches);
    }

    // Hands the source's track id to the matched target record and updates the track. `primary`
    // selects the slot: temporal matches move the primary observation, stereo matches fill the
    // second. `frameNumber` is read for primary matches only.
    void applyMatches(const List &source, List &target, std::size_t frame, std::int32_t frameNumber, bool primary) {
        for (const DescriptorMatch &m : matches) {
            const int id = source[m.source].trackId;
            Record &t = target[m.target];
            t.trackId = id;
            const std::ptrdiff_t index = findTrack(tracks, id);
            // `eligible` has already found this id in the table, so a failure here means that the
            // table changed between matching and applying.
            LUMORIX_CHECK(index >= 0, "Matched track %d is not in the track table.", id);
            Feature &track = tracks[std::size_t(index)];
            if (primary) {
                track.age += 1;
                track.status[0] = 1;
                // The second observation still describes the previous step. It is cleared here and
                // set again only if matchStereo finds a partner.
                track.status[1] = 0;
                track.point[0] = {t.x, t.y};
                track.point[1] = {-1.0f, -1.0f};
                track.frameNumber = frameNumber;
                track.reservedIndex[0] = std::int32_t(m.target);
            } else {
                track.cameraIndex[1] = std::int32_t(frame);
                track.status[1] = 1;
                track.point[1] = {t.x, t.y};
                track.reservedIndex[1] = std::int32_t(m.target);
            }
            // Must come after the status changes above, because storeDescriptor chooses its slots
            // by status.
            storeDescriptor(t, std::size_t(index));
        }
    }

    /// Records `r`'s descriptor for the track at `index` in every slot whose
    /// observation is good, replacing earlier ones of this frame step.
    void storeDescriptor(const Record &r, std::size_t index) {
        const Feature &track = tracks[index];
        for (int s = 0; s < 2; ++s) {
            if (!isGoodStatus(track.status[s])) continue;
            slotPresent[s][index] = 1;
            Observation &o = slotDescriptors[s][index];
            o.direction[0] = o.direction[1] = o.direction[2] = 0.0f;
            // The stored scale is always positive: ORB's -1 becomes 1, a FREAK scale of 2.5 stays
            // 2.5.
            o.scale = r.scale > 0.0f ? r.scale : 1.0f;
            o.logScaledDistance = -1.0f;
            std::memcpy(o.bytes, r.descriptor.data(), kBytes);
        }
    }

    // Matches a primary frame's previous records against its current ones, camera by camera. The
    // targets are freshly extracted and carry no id yet.
    void matchTemporal(const std::vector<Frame *> &frames, const PredictFunction &predict, std::int32_t frameNumber,
                       odometry::FrameVisualization *visualization) {
        if (historyCount < 2) return;
        const std::size_t previousEntry = 1 - currentEntry;
        for (std::size_t i = 0; i < primaryCount; ++i) {
            // A frame the previous set did not have has nothing to continue.
            if (i >= frameCount[previousEntry]) break;
            const List &source = history[previousEntry][i];
            matchFeatures(source, current(i), grids[i], *frames[i], *frames[i], 1, 0, Flow::TEMPORAL, predict,
                          visualization);
            applyMatches(source, current(i), i, frameNumber, true);
        }
    }

    void startTracks(std::int32_t frameNumber) {
        for (std::size_t i = 0; i < primaryCount; ++i) {
            List &list = current(i);
            for (std::size_t j = 0; j < list.size(); ++j) {
                Record &r = list[j];
                // Skips records that a temporal match has just claimed and those that a
                // lower-indexed frame sees, which would otherwise start a duplicate track for the
                // same point.
                if (!r.primaryCandidate || r.trackId != -1) continue;
                const int id = nextTrackId++;
                r.trackId = id;
                // Ids only grow: appending keeps the table in id order.
                Feature &t = tracks.emplace_back();
                // The slot arrays grow together with the table; storeDescriptor below indexes them
                // at the new track's position.
                for (int s = 0; s < 2; ++s) {
                    slotPresent[s].push_back(0);
                    slotDescriptors[s].emplace_back();
                }
                t.id = id;
                t.cameraIndex[0] = std::int32_t(i);
                t.status[0] = 1;
                t.point[0] = {r.x, r.y};
                t.age = 1;
                t.frameNumber = frameNumber;
                t.reservedIndex[0] = std::int32_t(j);
                storeDescriptor(r, tracks.size() - 1);
            }
        }
    }

    // Looks for second observations of this step's tracks in overlapping frames of the same set.
    void matchStereo(const std::vector<Frame *> &frames, const PredictFunction &predict,
                     odometry::FrameVisualization *visualization) {
        // Fisher-Yates shuffle, continuing from the last step's order: with m = 3 it swaps
        // position 2 with a random one of 0 to 2. Order matters because the first overlap to match
        // a track takes its only second slot.
        for (std::size_t m = overlapOrder.size(); m >= 2; --m) {
            const std::size_t j = std::size_t(generator() % std::uint32_t(m));
            std::swap(overlapOrder[m - 1], overlapOrder[j]);
        }
        const std::size_t n = frames.size();
        for (std::size_t k : overlapOrder) {
            const std::size_t a = overlaps[k].frameIndex;
            const std::size_t b = overlaps[k].otherFrameIndex;
            // Takes the source from the lower-indexed frame, which must be primary. With two
            // frames and one primary, the overlap with a = 1 and b = 0 is used and its reverse is
            // skipped.
            if (!(b < a && b < primaryCount) || a >= n) continue;
            const List &source = current(b);
            matchFeatures(source, current(a), grids[a], *frames[b], *frames[a], 0, 0, Flow::STEREO, predict,
                          visualization);
            applyMatches(source, current(a), a, 0, false);
            const bool tracked = parameters.tracker.epipolarVisualizationMode == Epipolar::TRACKED;
            if (visualization && tracked && b == 0 && a == 1) {
                // Drawn for the pair of frames 0 and 1 only, and before the next overlap replaces
                // `matches`.
                pointsA.clear();
                pointsB.clear();
                for (const DescriptorMatch &match : matches) {
                    pointsA.emplace_back(source[match.source].x, source[match.source].y);
                    pointsB.emplace_back(current(a)[match.target].x, current(a)[match.target].y);
                }
                statusFilter.clear();
                recordEpipolarCurves(pointsA, pointsB, *frames[0], *frames[1], statusFilter, *visualization,
                                     float(parameters.odometry.triangulationMinDistance));
            }
        }
    }

    // Screens tracks seen in both this step and the previous one, then culls down to the track
    // limit, and finally strips the removed ids from the current records.
    void rejectOutliers(const std::vector<Frame *> &frames, std::int32_t frameNumber,
                        odometry::FrameVisualization *visualization) {
        if (!ransac) ransac = RansacPipeline::build(parameters);
        currentList.clear();
        previousList.clear();
        for (const Feature &t : tracks) {
            // Tracks started in this step have no entry in `previousTracks` and drop out here. The
            // two lists are filled in pairs, so equal positions mean the same track.
            if (t.frameNumber < frameNumber) continue;
            const std::ptrdiff_t before = findTrack(previousTracks, t.id);
            if (before < 0 || previousTracks[std::size_t(before)].frameNumber != lastFrameNumber) continue;
            currentList.push_back(t);
            previousList.push_back(previousTracks[std::size_t(before)]);
        }
        // A vector of `Frame *` does not convert to one of `const Frame *`, so the pointers are
        // copied.
        constFrames.assign(frames.begin(), frames.end());
        if (!currentList.empty()) ransac->run(previousList, currentList, constFrames, constFrames, &overlaps, nullptr);
        removed.clear();
        for (const Feature &f : currentList) {
            for (int s = 0; s < 2; ++s) {
                // `currentList` holds copies, so the verdict has to be carried back to the table.
                // An id is added twice when both slots are rejected, which does not disturb the
                // search below.
                if (f.status[s] != 4) continue;
                const std::ptrdiff_t index = findTrack(tracks, f.id);
                LUMORIX_CHECK(index >= 0, "Screened track %d is not in the track table.", f.id);
                tracks[std::size_t(index)].status[s] = 4;
                removed.push_back(f.id);
            }
        }
        // Recorded after the screening, so the shown tracks carry its statuses, but before
        // culling.
        if (visualization && parameters.tracker.flowVisualizationMode != Flow::NONE) {
            visualization->flowFrom = previousList;
            visualization->flowTo = currentList;
        }
        // A negative limit turns culling off; zero does not.
        if (maxTracks >= 0 && !frames.empty()) {
            frameSizes.clear();
            for (const Frame *f : frames)
                frameSizes.emplace_back(std::max(1, f->getCameraWidth()), std::max(1, f->getCameraHeight()));
            TrackCuller::Settings settings;
            settings.maxTracks = maxTracks;
            settings.monoShare = parameters.tracker.cameraOverlapMode == odometry::CameraOverlapMode::NONE
                                     ? 1.0f
                                     : parameters.tracker.maxMonoTrackFraction;
            settings.cellFraction = parameters.tracker.descriptorCullingCellFraction;
            culler.cull(tracks, frameNumber, frameSizes, settings, generator, removed);
        }
        if (removed.empty()) return;
        // Sorted for the binary search. Without its records a track has no source in the next step
        // and cannot be continued. Erasing shifts list positions away from those stored in the
        // grids, so nothing may query the grids until the next extraction rebuilds them.
        std::sort(removed.begin(), removed.end());
        for (List &list : history[currentEntry]) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Record &r) {
                                          return std::binary_search(removed.begin(), removed.end(), r.trackId);
                                      }),
                       list.end());
        }
    }

    // Appends the tracks seen in this step to the output, then drops the ones that have been lost
    // for too long.
    void writeOutput(std::int32_t frameNumber, DescriptorTrackerOutput &output) {
        const bool publish = debugApi && debugApi->hooks && parameters.tracker.publishTracksToDebugApi;
        publishList.clear();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const Feature &t = tracks[i];
            if (t.frameNumber < frameNumber) continue;
            // Collected before the status check, so the debug hook also receives tracks whose
            // primary observation was rejected.
            if (publish) publishList.push_back(t);
            if (!isGoodStatus(t.status[0])) continue;
            output.features.push_back(t);
            DescriptorTrackerOutput::FeatureDescriptors &refs = output.featureDescriptors.emplace_back();
            for (int s = 0; s < 2; ++s) {
                if (!slotPresent[s][i]) continue;
                const Observation &o = slotDescriptors[s][i];
                output.descriptorSize = kBytes;
                refs.slot[s].present = 1;
                // The index is taken before the push, so it names the entry added next. Its bytes
                // start at index * descriptorSize: with 32 bytes, entry 3 starts at byte 96.
                refs.slot[s].index = std::int64_t(output.descriptorObservations.size());
                output.descriptorObservations.push_back(static_cast<const slam::DescriptorObservationBase &>(o));
                output.descriptorBytes.insert(output.descriptorBytes.end(), o.bytes, o.bytes + kBytes);
            }
        }
        if (publish) debugApi->hooks->tracks(publishList);
        const int trail = parameters.odometry.cameraTrailLength;
        // A lost track stays for `trail` frames: with 20, at frame 100 one last seen at 80 stays
        // and one at 79 goes. The 64-bit difference cannot overflow. Erasing keeps the id order
        // but shifts positions, so it has to follow the loop that reads the slots.
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                                    [&](const Feature &t) { return std::int64_t(frameNumber) - t.frameNumber > trail; }),
                     tracks.end());
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<RansacPipeline> ransac;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<OverlapRect> overlaps;
    std::vector<std::size_t> overlapOrder;
    bool bucketedCulling;
    std::int32_t maxTracks;
    std::mt19937 generator;
    /// The previous and the current frame set's records per tracker frame.
    Entry history[2];
    // Frames actually supplied for each history entry.
    std::size_t frameCount[2] = {0, 0};
    int currentEntry = 0;
    int historyCount = 0;
    // One per frame, over the current entry's records only.
    std::vector<util::GridIndex> grids;
    std::int32_t nextTrackId = 1;
    /// Live tracks in ascending id order, and their copy from the start of the step.
    std::vector<Feature> tracks;
    std::vector<Feature> previousTracks;
    /// Per observation slot (0 primary, 1 second), by position in `tracks`:
    /// the descriptor recorded in this frame step, and whether there is one.
    std::vector<Observation> slotDescriptors[2];
    std::vector<std::uint8_t> slotPresent[2];
    std::int32_t lastFrameNumber = -1;
    odometry::DebugAPI *debugApi = nullptr;
    // Frames below this index may continue and start tracks; set anew in each step.
    std::size_t primaryCount = 0;

    // Scratch kept between calls.
    std::vector<Feature::Point> points;
    std::vector<int> trackIds;
    std::vector<Feature::Point> predictions;
    // Entry j belongs to source record j of the running matchFeatures call; older contents are
    // stale.
    std::vector<EpipolarCurve> curves;
    DescriptorMatchScratch scratch;
    std::vector<DescriptorMatch> matches;
    std::vector<cv::Point2f> pointsA, pointsB;
    std::vector<int> statusFilter;
    std::vector<Feature> currentList, previousList, publishList;
    std::vector<const Frame *> constFrames;
    std::vector<int> removed;
    std::vector<std::pair<int, int>> frameSizes;
    TrackCuller culler;
};

}  // namespace

// Picks the record type, and with it the input list and descriptor width, from `kind`. An unknown
// kind is a fatal error.
std::unique_ptr<DescriptorTracker> DescriptorTracker::build(std::int32_t kind, bool bucketedCulling,
                                                            const std::vector<OverlapRect> &overlaps,
                                                            const odometry::Parameters &parameters) {
    if (kind == ORB_DESCRIPTORS) {
        return std::make_unique<DescriptorTrackerImpl<OrbDescriptorFeature>>(bucketedCulling, overlaps, parameters);
    }
    if (kind == FREAK_DESCRIPTORS)
        return std::make_unique<DescriptorTrackerImpl<odometry::FreakDescriptorFeature>>(bucketedCulling, overlaps,
                                                                                        parameters);
    LUMORIX_FATAL("Unknown FrameDescriptorKind.");
}

}  // namespace tracker
