// The frame tracker of rigs of any number of cameras with bitmaps: each camera
// is tracked in its own pyramid, and a track's second observation is matched
// every frame by flowing its primary point into an overlapping camera, only
// inside the configured overlap rectangle. The order in which overlaps are
// processed and the order of new candidates come from one seeded generator,
// so runs repeat exactly.

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "tracker/stereo_consistency.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

TrackerMulti::~TrackerMulti() = default;

namespace {

using Points = std::vector<cv::Point2f>;

cv::Point2f toCvPoint(const Feature::Point &p) { return cv::Point2f(p.x, p.y); }

Feature::Point toFeaturePoint(const cv::Point2f &p) {
    Feature::Point out;
    out.x = p.x;
    out.y = p.y;
    return out;
}

/// Fisher-Yates from the back with the generator's full 32-bit output.
template <class T>
void shuffle(std::vector<T> &list, std::mt19937 &generator) {
    // Draws one number per step, from the full length down to 2, so a list of four uses three
    // numbers (modulo 4, 3 and 2) and an empty or one-entry list uses none. The standard fixes
    // what std::mt19937 returns but not how std::shuffle consumes it, so this loop keeps the order
    // the same across standard libraries.
    for (std::size_t c = list.size(); c >= 2; --c) {
        const std::size_t k = std::size_t(generator() % std::uint32_t(c));
        std::swap(list[c - 1], list[k]);
    }
}

// A frame goes through track, then detect, then matchCandidates. The generator and the overlap
// order carry over from call to call, so equal seeds give equal results only when the same calls
// are made in the same sequence. The lists at the end are scratch that the methods refill and pass
// to one another, so one object must not be used from two threads at once.
class TrackerMultiImpl final : public TrackerMulti {
public:
    // The parameters and the overlap list are held by reference and pointer, not copied, so both
    // must outlive the tracker.
    TrackerMultiImpl(const FrameSet &frames, const std::vector<OverlapRect> *overlaps,
                     const odometry::Parameters &parameters)
        : parameters(parameters),
          tracker(parameters.tracker),
          generator(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          overlaps(overlaps),
          flow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)) {
        LUMORIX_CHECK(overlaps != nullptr, "the multi-camera tracker needs an overlap list");
        // Holds indexes into the overlap list and is sized just once, so the list must not shrink
        // while the tracker lives. Later shuffles permute it further without going back to this
        // identity order.
        order.resize(overlaps->size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;

        std::vector<Frame *> list;
        frames.getTrackerFrames(list);
        std::vector<cv::Mat> masks;
        for (const Frame *frame : list) {
            masks.emplace_back(frame->getCameraHeight(), frame->getCameraWidth(), CV_8UC1, cv::Scalar(1));
        }
        for (const OverlapRect &r : *overlaps) {
            // An entry's rectangle lies in the image of otherFrameIndex. For two different
            // cameras, the entries kept here have the lower index in frameIndex, so {0, 1, ...}
            // clears part of camera 1's mask: the lower camera detects in the shared area and the
            // higher one does not. matchOverlaps uses the opposite entries.
            if (r.otherFrameIndex < r.frameIndex) continue;
            cv::Mat &mask = util::at(masks, r.otherFrameIndex);
            const int width = static_cast<int>(r.x1 - r.x0);
            const int height = static_cast<int>(r.y1 - r.y0);
            if (width <= 0 || height <= 0) continue;
            // Rectangles estimated from projected edge midpoints can reach past
            // the image: only the part inside the mask is cleared.
            const cv::Rect rect = cv::Rect(static_cast<int>(r.x0), static_cast<int>(r.y0), width, height) &
                                  cv::Rect(0, 0, mask.cols, mask.rows);
            if (rect.area() > 0) mask(rect).setTo(cv::Scalar(0));
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The mask vector dies with this constructor, so the pointer is good only during the
            // build call. Detector i belongs to position i in the tracker frame list, the same
            // index that cameraIndex holds.
            detectors.push_back(FeatureDetector::build(list[i]->getCameraWidth(), list[i]->getCameraHeight(),
                                                       parameters.tracker, &masks[i], i));
        }
    }

    // On entry tracks holds the positions in the previous set, and on return those in the current
    // one. previousTracks must run parallel to it and be a separate copy, because the overlap step
    // still needs the old statuses after the loop has overwritten them.
    void track(const Tracker::Input &input, FrameSet &previous, const std::vector<Feature> &previousTracks,
               std::vector<Feature> &tracks, odometry::FrameVisualization *visualization) override {
        input.frames->getTrackerFrames(currentFrames);
        previous.getTrackerFrames(previousFrames);
        if (visualization) {
            visualization->flowPredictions.resize(previousFrames.size());
            visualization->detectionMasks.resize(previousFrames.size());
        }
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            Frame &from = *previousFrames[i];
            Frame &to = *util::at(currentFrames, i);
            from.ensureBitmap(*pyramidFactory);
            to.ensureBitmap(*pyramidFactory);
            collect(tracks, 0, tracks.size(), [i](const Feature &f) { return f.cameraIndex[0] == int(i); });
            predictedFlow(input, from, to, 1, 0, 1, visualization);
            for (std::size_t k = 0; k < positions.size(); ++k) {
                Feature &record = tracks[positions[k]];
                record.status[0] = matchStatuses[k];
                // Clearing the second status makes the track eligible for matchOverlaps again.
                // cameraIndex[1] keeps its value, so a track once paired with camera 2 is tried
                // again with camera 2 only.
                record.status[1] = NONE;
                record.point[0] = toFeaturePoint(matchPoints[k]);
                record.point[1] = Feature::Point();
            }
        }
        shuffle(order, generator);
        matchOverlaps(input, previousTracks, tracks, 0, tracks.size(), visualization);
    }

    void detect(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                std::vector<Feature> &candidates, int minSpacing,
                odometry::FrameVisualization *visualization) override {
        input.frames->getTrackerFrames(currentFrames);
        candidates.clear();
        if (visualization && visualization->detectionMasks.size() < currentFrames.size()) {
            visualization->detectionMasks.resize(currentFrames.size());
        }
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            existing.clear();
            for (const Feature &f : previousTracks) {
                // Only good primary points hold new corners off; a failed track leaves its spot
                // open. The points must already be those of the current set, since the detector
                // works on the current image.
                if (f.cameraIndex[0] == int(i) && isGoodStatus(f.status[0])) existing.push_back(toCvPoint(f.point[0]));
            }
            const Frame &frame = *currentFrames[i];
            LUMORIX_CHECK(frame.bitmap != nullptr, "tracker frame %zu has no bitmap", i);
            util::at(detectors, i)->detect(*frame.bitmap, corners, existing, minSpacing, visualization);
            for (const cv::Point2f &corner : corners) {
                Feature candidate;
                candidate.point[0] = toFeaturePoint(corner);
                candidate.status[0] = TRACKED;
                candidate.status[1] = NONE;
                candidate.cameraIndex[0] = int(i);
                candidate.cameraIndex[1] = -1;
                candidates.push_back(candidate);
            }
        }
        // The generator is drawn as if every candidate were matched at once
        // (overlap order, then candidate order): matching is point by point,
        // so matching a leading part of the drawn list gives each matched
        // candidate the same outcome as matching them all.
        shuffle(order, generator);
        // Corners were appended camera by camera, so without this a leading part of the list would
        // favour the lowest camera indexes.
        shuffle(candidates, generator);
    }

    void matchCandidates(const Tracker::Input &input, std::vector<Feature> &candidates, std::size_t begin,
                         std::size_t end) override {
        input.frames->getTrackerFrames(currentFrames);
        // Draws nothing from the generator and uses the overlap order detect left, so calls on
        // successive ranges agree with one call on the whole. An end past the list is cut to its
        // size, and the empty noTracks marks the records as candidates.
        matchOverlaps(input, noTracks, candidates, begin, std::min(end, candidates.size()), nullptr);
    }

private:
    /// Gathers ids, positions and primary points of the records in [begin, end) that pass `accept`.
    template <class Accept>
    void collect(const std::vector<Feature> &records, std::size_t begin, std::size_t end, Accept accept) {
        // The three lists stay parallel, and positions leads back to the record: with records 0, 2
        // and 5 accepted, entry 1 belongs to record 2. The next call overwrites them, so results
        // must be written back before it.
        ids.clear();
        positions.clear();
        sourcePoints.clear();
        for (std::size_t k = begin; k < end; ++k) {
            const Feature &f = records[k];
            if (!accept(f)) continue;
            ids.push_back(f.id);
            positions.push_back(k);
            sourcePoints.push_back(toCvPoint(f.point[0]));
        }
    }

    /// Flows the collected source points from `from` into `to`, seeded with the
    /// motion prediction when useFlowPrediction is on and a prediction
    /// function was given; otherwise the flow starts from the source points.
    void predictedFlow(const Tracker::Input &input, Frame &from, Frame &to, int fromPrevious, int toPrevious,
                       int pass, odometry::FrameVisualization *visualization) {
        const bool guess = tracker.useFlowPrediction && input.predict && *input.predict;
        if (guess) {
            predictionInput.clear();
            for (const cv::Point2f &p : sourcePoints) predictionInput.push_back(toFeaturePoint(p));
            (*input.predict)(predictionInput, ids, &from, &to, fromPrevious, toPrevious, predicted);
            LUMORIX_CHECK(predicted.size() == sourcePoints.size(),
                          "the motion prediction returned %zu points for %zu", predicted.size(),
                          sourcePoints.size());
            matchPoints.clear();
            for (const Feature::Point &p : predicted) matchPoints.push_back(toCvPoint(p));
            if (visualization) {
                const int mode = tracker.flowVisualizationMode;
                const bool temporal = mode == odometry::FlowVisualizationMode::TEMPORAL && pass == 1;
                const bool stereo = mode == odometry::FlowVisualizationMode::STEREO && pass == 2;
                // Temporal predictions are filed under the source camera and stereo ones under the
                // target, so a flow from camera 0 to camera 1 in pass 2 lands in map 1, keyed by
                // track id. Pass 0, used for candidates, is not recorded.
                const Frame *keyFrame = temporal ? &from : stereo ? &to : nullptr;
                if (keyFrame) {
                    const std::size_t camera = std::size_t(keyFrame->getCameraIndex());
                    auto &maps = visualization->flowPredictions;
                    if (maps.size() <= camera) maps.resize(camera + 1);
                    for (std::size_t k = 0; k < predicted.size(); ++k) maps[camera][ids[k]] = predicted[k];
                }
            }
        }
        flow->flow(*from.pyramid, *to.pyramid, sourcePoints, matchPoints, matchStatuses, guess, -1);
    }

    /// Gives the good primary observations of records [begin, end) without a
    /// good second one a second observation in an overlapping camera,
    /// overlaps taken in the current (shuffled) order. `previousTracks`, when
    /// not empty, runs parallel to `records`.
    void matchOverlaps(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                       std::vector<Feature> &records, std::size_t begin, std::size_t end,
                       odometry::FrameVisualization *visualization) {
        const bool tracking = !previousTracks.empty();
        const int regained = tracker.mixedStereoTracks && tracker.stereoTrackRecovery ? RECOVERED : LOST;
        for (const std::size_t entry : order) {
            const OverlapRect &r = (*overlaps)[entry];
            // Matching goes from the lower camera index to the higher. Entry {1, 0, ...} has its
            // rectangle in camera 0's image and makes camera 0 the source and camera 1 the target.
            if (r.frameIndex < r.otherFrameIndex) continue;
            const std::size_t j = r.otherFrameIndex, i = r.frameIndex;
            Frame &source = *util::at(currentFrames, j);
            Frame &target = *util::at(currentFrames, i);
            // The first overlap tried decides the camera: the write-back below sets cameraIndex[1]
            // even when the match fails, so a later overlap with another target passes the record
            // by. The shuffled order therefore matters where a camera overlaps several higher
            // ones.
            collect(records, begin, end, [i, j](const Feature &f) {
                return f.cameraIndex[0] == int(j) && isGoodStatus(f.status[0]) && !isGoodStatus(f.status[1]) &&
                       (f.cameraIndex[1] == -1 || f.cameraIndex[1] == int(i));
            });
            if (positions.empty()) continue;
            source.ensureBitmap(*pyramidFactory);
            target.ensureBitmap(*pyramidFactory);
            predictedFlow(input, source, target, 0, 0, tracking ? 2 : 0, visualization);
            for (std::size_t k = 0; k < positions.size(); ++k) {
                const cv::Point2f &p = sourcePoints[k];
                // Points outside were flowed along with the rest and are failed afterwards. The
                // edges are half-open, and the negated form also fails a NaN coordinate, for which
                // none of these comparisons holds.
                if (!(p.x >= r.x0 && p.x < r.x1 && p.y >= r.y0 && p.y < r.y1)) matchStatuses[k] = INVALID_PIXEL;
            }
            primaryStatuses.assign(positions.size(), TRACKED);
            if (tracker.stereoEpipolarThreshold > 0.0f) {
                stereoConsistencyCheck(sourcePoints, matchPoints, source, target, primaryStatuses, matchStatuses,
                                       curve, parameters, true, visualization);
            }
            if (tracking) {
                for (std::size_t k = 0; k < positions.size(); ++k) {
                    const Feature &before = util::at(previousTracks, positions[k]);
                    // Runs before the mono rule, which must see the changed status. Only an exact
                    // TRACKED is replaced, so a failed match keeps its reason.
                    if (isGoodStatus(before.status[0]) && !isGoodStatus(before.status[1]) &&
                        matchStatuses[k] == TRACKED) {
                        matchStatuses[k] = regained;
                    }
                }
            }
            // Without mono tracks a failed second observation ends the primary with the same
            // status, for example 6 and 6 for a point outside the rectangle. A record that no
            // overlap collected, such as one of camera 1 in a two-camera rig, keeps its primary.
            if (!tracker.allowMonoTracks) {
                for (std::size_t k = 0; k < positions.size(); ++k) {
                    if (!isGoodStatus(matchStatuses[k])) primaryStatuses[k] = matchStatuses[k];
                }
            }
            for (std::size_t k = 0; k < positions.size(); ++k) {
                Feature &record = records[positions[k]];
                record.status[0] = primaryStatuses[k];
                record.status[1] = matchStatuses[k];
                record.point[1] = toFeaturePoint(matchPoints[k]);
                record.cameraIndex[1] = int(i);
            }
        }
    }

    const odometry::Parameters &parameters;
    const odometry::TrackerParameters &tracker;
    std::mt19937 generator;
    const std::vector<OverlapRect> *overlaps;
    std::vector<std::size_t> order;
    std::unique_ptr<OpticalFlow> flow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;

    const std::vector<Feature> noTracks;
    std::vector<Frame *> currentFrames;
    std::vector<Frame *> previousFrames;
    std::vector<int> ids;
    std::vector<std::size_t> positions;
    Points sourcePoints;
    Points existing;
    Points matchPoints;
    Points corners;
    std::vector<int> primaryStatuses;
    std::vector<int> matchStatuses;
    std::vector<Feature::Point> predictionInput;
    std::vector<Feature::Point> predicted;
    EpipolarCurve curve;
};

}  // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::build(const FrameSet &frames, const std::vector<OverlapRect> *overlaps,
                                                  const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frames, overlaps, parameters);
}

}  // namespace tracker
