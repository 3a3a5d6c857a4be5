// The frame tracker of the mono, stereo and RGB-D input roads: the frame set's
// two data images do the pixel work (their optical flow carries points from
// the previous frame set and from the primary into the secondary image, the
// primary's detector finds corners); around that this file handles motion
// prediction, the stereo status rules, the epipolar check and the
// visualization record.

#include <array>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/image.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/stereo_consistency.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

TrackerLegacy::~TrackerLegacy() = default;

namespace {

using Points = std::vector<cv::Point2f>;

cv::Point2f toCv(const Feature::Point &p) { return cv::Point2f(p.x, p.y); }

// The work lists are members reused from call to call, so one instance must not run `track` and
// `detect` at the same time: both write the current points, the status lists and the curve. The
// results are copied into the caller's records at the end of either method.
class TrackerLegacyImpl final : public TrackerLegacy {
public:
    // Both parameter members are references into the caller's object, which must outlive the
    // tracker.
    TrackerLegacyImpl(std::size_t frameCount, const odometry::Parameters &parameters)
        : parameters(parameters), tracker(parameters.tracker), frameCount(frameCount) {}

    // Writes point, status and cameraIndex in `tracks` and leaves id, age and frameNumber as the
    // caller set them. Entry j means the same track in `tracks`, `previousTracks` and the internal
    // lists, so a failed track is marked by its status and stays in the list.
    void track(const Tracker::Input &input, std::shared_ptr<FrameSet> previous,
               const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
               odometry::FrameVisualization *visualization) override {
        FrameSet &current = *input.frames;
        LUMORIX_CHECK(previous && current.images[0] && previous->images[0],
                      "the legacy tracker needs a primary image in both frame sets");
        Image &primary = *current.images[0];
        Image *secondary = current.images[1].get();
        const Image &previousPrimary = *previous->images[0];
        const Image *previousSecondary = previous->images[1].get();
        LUMORIX_CHECK(tracks.size() == previousTracks.size(), "the track lists differ in length");
        const std::size_t n = previousTracks.size();

        ids.clear();
        for (const Feature &f : previousTracks) ids.push_back(f.id);
        // Points are copied whatever their status, which keeps the indices aligned.
        // `previousPoints` has two entries, so a frameCount of 3 makes util::at throw on the third
        // round, before a record is written.
        for (std::size_t f = 0; f < frameCount; ++f) {
            Points &points = util::at(previousPoints, f);
            points.clear();
            for (const Feature &record : previousTracks) points.push_back(toCv(record.point[f]));
        }

        const Frame *frame0 = util::at(current.frames, 0).get();
        // Matched over time: the same camera on both sides, from its previous pose (1) to its
        // current one (0).
        predictedFlow(input, previousPrimary, primary, previousPoints[0], frame0, frame0, 1, 0, 1, currentPoints[0],
                      primaryStatuses, visualization);

        if (secondary) {
            const Frame *frame1 = util::at(current.frames, 1).get();
            // A temporal match needs the previous set's secondary image; the
            // first stereo set after a mono one has none, so it is matched from
            // the current primary image instead.
            const bool temporal =
                tracker.trackSecondaryTemporally && previousSecondary && frameCount >= 2;
            ids.clear();
            for (const Feature &f : tracks) ids.push_back(f.id);
            if (temporal) {
                predictedFlow(input, *previousSecondary, *secondary, previousPoints[1], frame1, frame1, 1, 0, 2,
                              currentPoints[1], secondaryStatuses, visualization);
            } else {
                // Points whose primary flow failed are passed on too, so that index j stays valid
                // in both lists; the last loop drops their stereo result.
                predictedFlow(input, primary, *secondary, currentPoints[0], frame0, frame1, 0, 0, 2,
                              currentPoints[1], secondaryStatuses, visualization);
            }

            // A track with a good first and no good second status is mono. If both flows now
            // succeed, it is either raised to RECOVERED in both images or its second match is
            // marked LOST. As LOST is not good, the same rule applies again in the next frame and
            // the track stays mono: 1/0 becomes 1/3, then 1/3 again. With both switches on, 1/0
            // becomes 2/2.
            if (tracker.allowMonoTracks) {
                const bool recover = tracker.mixedStereoTracks && tracker.stereoTrackRecovery;
                for (std::size_t j = 0; j < n; ++j) {
                    if (primaryStatuses[j] != TRACKED || secondaryStatuses[j] != TRACKED) continue;
                    const Feature &before = previousTracks[j];
                    if (!isGoodStatus(before.status[0]) || isGoodStatus(before.status[1])) continue;
                    if (recover) {
                        primaryStatuses[j] = RECOVERED;
                        secondaryStatuses[j] = RECOVERED;
                    } else {
                        secondaryStatuses[j] = LOST;
                    }
                }
            }
            // A second point tracked over time is not tested against the curve here. The check has
            // to run before the mono-off step below, which passes the second image's failure on to
            // the primary status.
            if (tracker.stereoEpipolarThreshold > 0.0f && !temporal && primary.supportsStereoCheck()) {
                stereoConsistencyCheck(currentPoints[0], currentPoints[1], *frame0, *frame1, primaryStatuses,
                                       secondaryStatuses, curve, parameters, tracker.allowMonoTracks, visualization);
            }
            // Recorded before failures move to the primary status, so a track whose second flow
            // alone failed still counts with its good primary status.
            if (visualization && tracker.epipolarVisualizationMode == odometry::EpipolarVisualizationMode::TRACKED) {
                recordEpipolarCurves(currentPoints[0], currentPoints[1], *frame0, *frame1, primaryStatuses,
                                     *visualization, nearestDistance());
            }
            // Without mono tracks a failed second match fails the whole track and its code is
            // kept: 1/5 becomes 5 in the primary, after which the loop below writes NONE and
            // camera -1 for the second image.
            if (!tracker.allowMonoTracks) {
                for (std::size_t j = 0; j < n; ++j) {
                    if (isGoodStatus(primaryStatuses[j]) && !isGoodStatus(secondaryStatuses[j])) {
                        primaryStatuses[j] = secondaryStatuses[j];
                    }
                }
            }
        }

        for (std::size_t j = 0; j < n; ++j) {
            Feature &record = tracks[j];
            record.point[0] = toPoint(currentPoints[0][j]);
            record.status[0] = primaryStatuses[j];
            record.status[1] = NONE;
            record.cameraIndex[0] = 0;
            record.cameraIndex[1] = -1;
            // Camera 1 is entered even if the second match failed, so status[1] must be read
            // before point[1] is used. Without a second image or a good primary status, point[1]
            // keeps what the caller passed in.
            if (secondary && isGoodStatus(primaryStatuses[j])) {
                record.point[1] = toPoint(currentPoints[1][j]);
                record.status[1] = secondaryStatuses[j];
                record.cameraIndex[1] = 1;
            }
        }
    }

    // Replaces the content of `candidates`. The good first points of `previousTracks` go to the
    // current image's detector as existing points, so they must be positions in that image; for a
    // set that is also tracked, `track` comes first.
    void detect(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                std::vector<Feature> &candidates, int minSpacing,
                odometry::FrameVisualization *visualization) override {
        FrameSet &current = *input.frames;
        LUMORIX_CHECK(current.images[0], "the legacy tracker needs a primary image");
        Image &primary = *current.images[0];
        Image *secondary = current.images[1].get();

        candidates.clear();
        existing.clear();
        for (const Feature &f : previousTracks) {
            if (isGoodStatus(f.status[0])) existing.push_back(toCv(f.point[0]));
        }
        if (visualization) visualization->detectionMasks.resize(frameCount);
        // An alias: the corners overwrite the points left by the last `track` and are the source
        // of the stereo flow below.
        Points &corners = currentPoints[0];
        primary.detectFeatures(existing, minSpacing, corners, visualization);
        const std::size_t n = corners.size();
        // The list was cleared above, so resize creates default records and no field of an older
        // candidate survives.
        candidates.resize(n);
        primaryStatuses.assign(n, TRACKED);
        for (std::size_t i = 0; i < n; ++i) candidates[i].point[0] = toPoint(corners[i]);

        if (secondary) {
            const Frame *frame0 = util::at(current.frames, 0).get();
            const Frame *frame1 = util::at(current.frames, 1).get();
            secondary->trackFeatures(primary, corners, currentPoints[1], secondaryStatuses, false, -1);
            // Temporal tracking does not switch the check off here, because new corners are
            // matched from the current primary image in either mode.
            if (tracker.stereoEpipolarThreshold > 0.0f && primary.supportsStereoCheck()) {
                stereoConsistencyCheck(corners, currentPoints[1], *frame0, *frame1, primaryStatuses,
                                       secondaryStatuses, curve, parameters, tracker.allowMonoTracks, visualization);
            }
            for (std::size_t i = 0; i < n; ++i) {
                candidates[i].point[1] = toPoint(currentPoints[1][i]);
                // The result is a plain LOST, whereas `track` copies the second image's code: off
                // the curve, a candidate ends as 3 and a track as 7.
                if (!tracker.allowMonoTracks && !isGoodStatus(secondaryStatuses[i])) primaryStatuses[i] = LOST;
            }
            if (visualization && tracker.epipolarVisualizationMode == odometry::EpipolarVisualizationMode::CANDIDATES) {
                recordEpipolarCurves(corners, currentPoints[1], *frame0, *frame1, secondaryStatuses, *visualization,
                                     nearestDistance());
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Feature &candidate = candidates[i];
            candidate.status[0] = primaryStatuses[i];
            candidate.status[1] = NONE;
            candidate.cameraIndex[0] = 0;
            candidate.cameraIndex[1] = -1;
            if (secondary && isGoodStatus(primaryStatuses[i])) {
                candidate.status[1] = secondaryStatuses[i];
                candidate.cameraIndex[1] = 1;
            }
        }
    }

private:
    static Feature::Point toPoint(const cv::Point2f &p) {
        Feature::Point out;
        out.x = p.x;
        out.y = p.y;
        return out;
    }

    float nearestDistance() const { return static_cast<float>(parameters.odometry.triangulationMinDistance); }

    /// Carries `source` points of `sourceImage` into `target`, seeded with the
    /// motion prediction when there is one and the target tracks pixels.
    void predictedFlow(const Tracker::Input &input, const Image &sourceImage, Image &target, const Points &source,
                       const Frame *from, const Frame *to, int fromPrevious, int toPrevious, int pass, Points &out,
                       std::vector<int> &statuses, odometry::FrameVisualization *visualization) {
        // A seed needs the switch, a non-null pointer to a callable function and a target that is
        // not pre-tracked.
        const bool guess =
            tracker.useFlowPrediction && input.predict && *input.predict && !target.isPreTracked();
        if (guess) {
            predictionInput.clear();
            for (const cv::Point2f &p : source) predictionInput.push_back(toPoint(p));
            (*input.predict)(predictionInput, ids, from, to, fromPrevious, toPrevious, predicted);
            LUMORIX_CHECK(predicted.size() == source.size(), "the motion prediction returned %zu points for %zu",
                          predicted.size(), source.size());
            out.clear();
            for (const Feature::Point &p : predicted) out.push_back(toCv(p));
            if (visualization) {
                const int mode = tracker.flowVisualizationMode;
                const bool temporal = mode == odometry::FlowVisualizationMode::TEMPORAL && pass == 1;
                const bool stereo = mode == odometry::FlowVisualizationMode::STEREO && pass == 2;
                // Pass 1 is the primary image and pass 2 the secondary one, so at most one of them
                // fills the maps in a frame. In STEREO mode pass 2 is stored under the target
                // camera, even when it was matched over time.
                const Frame *keyFrame = temporal ? from : stereo ? to : nullptr;
                if (keyFrame) {
                    const std::size_t camera = std::size_t(keyFrame->getCameraIndex());
                    auto &maps = visualization->flowPredictions;
                    if (maps.size() <= camera) maps.resize(camera + 1);
                    auto &map = maps[camera];
                    for (std::size_t i = 0; i < predicted.size() && i < ids.size(); ++i) map[ids[i]] = predicted[i];
                }
            }
        }
        // Without a guess `out` may still hold points of an earlier call, so the flag must go
        // along to keep them from being taken as seeds.
        target.trackFeatures(sourceImage, source, out, statuses, guess, -1);
    }

    const odometry::Parameters &parameters;
    const odometry::TrackerParameters &tracker;
    const std::size_t frameCount;

    // Parallel to the source points of the next predictedFlow call, and refilled before each pass.
    std::vector<int> ids;
    std::vector<int> primaryStatuses;
    std::vector<int> secondaryStatuses;
    std::array<Points, 2> previousPoints;
    std::array<Points, 2> currentPoints;
    Points existing;
    std::vector<Feature::Point> predictionInput;
    std::vector<Feature::Point> predicted;
    EpipolarCurve curve;
};

}  // namespace

std::unique_ptr<TrackerLegacy> TrackerLegacy::build(std::size_t frameCount, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacyImpl>(frameCount, parameters);
}

}  // namespace tracker
