/*
 * Turns the ORB key points of a key frame into map points and ties single-view points to points
 * the map already holds. One createMapPoints call detects key points, triangulates them across the
 * stereo pair or against the stored list of the previous call, optionally hands descriptors to
 * stereo-track points, and ends with an optional reprojection search. Both search routines share
 * one pattern: fill searchKeyPoints, gather candidate ids from the neighbourhood of a reference
 * key frame, search, then edit the map match by match. The member lists carry data between these
 * steps, so the order of the calls matters.
 */
#include "slam/keyframes/map_point_creator.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/map_search.hpp"
#include "slam/keyframes/reprojection_search.hpp"
#include "slam/keyframes/triangulator.hpp"
#include "tracker/camera/camera.hpp"

namespace slam {
namespace {

using Descriptor32 = DescriptorObservationImpl<32>;

// Owns the detector, matcher, triangulator and search objects along with their scratch lists.
// previousKeyPoints is the one list whose content is meant to survive from one createMapPoints
// call to the next; the others are refilled before they are read.
class MapPointCreatorImpl final : public MapPointCreator {
public:
    MapPointCreatorImpl(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                        const odometry::Parameters &parameters, DebugPublisher *debug)
        : useStereo(parameters.tracker.useStereo),
          parameters(parameters.slam),
          debug(debug),
          descriptors(Descriptors::create(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::create(parameters)),
          mapSearch(MapSearch::create()) {
        // Both callbacks capture this, so the object must stay at one address; create() hands it
        // out behind a unique_ptr. Building them once avoids constructing a std::function for each
        // search.
        collect = [this](int id) { candidateMapPoints.push_back(id); };
        notObserved = [this](const MapPoint &point) { return !currentMap->hasObservation(currentKeyFrameId, point.id); };
        // Returning here, or below when there is no image, leaves detector and triangulator null,
        // which createMapPoints checks first. The search objects already exist by then, so
        // searchLocalMapByReprojection still works.
        if (firstFrameSet.hasSelectionMode() || parameters.slam.orbFeatureCount == 0) return;
        int width = 0, height = 0;
        firstFrameSet.getTrackerFrames(frames);
        if (!frames.empty()) {
            width = frames[0]->getCameraWidth();
            height = frames[0]->getCameraHeight();
        }
        // Without tracker frames, or with a camera that reports no size, the detector takes its
        // dimensions from the image itself.
        if (width <= 0 || height <= 0) {
            const cv::Mat *image = frameSetImageView(firstFrameSet, 0, frames);
            if (!image) return;
            width = image->cols;
            height = image->rows;
        }
        detector = descriptors->createDetector(width, height, parameters.tracker);
        triangulator = Triangulator::create(firstFrameSet, nextMapPointId, parameters);
    }

    std::size_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                                const std::vector<tracker::Feature> *stereoTracks, const Camera &primaryCamera,
                                float focalLength, int secondCameraId, const TrackMap &trackToMapPoint,
                                const TrackMap &mapPointToTrack, bool searchLocalMap, const util::SE3 &relativePose,
                                bool mergeOnReprojection) override {
        // This skips the whole call, including the stereo-track association and the local map
        // search.
        if (!detector || !triangulator) return 0;
        currentKeyPoints.clear();
        const cv::Mat *image0 = frameSetImageView(frameSet, 0, frames);
        // With another pixel type, or no image, the key point list stays empty and the rest of the
        // call runs on it. In the single-camera branch the empty list is then also what the next
        // call has to match against.
        if (image0 && image0->type() == CV_8UC1) {
            detector->detect(*image0, currentKeyPoints);
            publish(DebugPublisher::kKeyFrameImage, [&] { return descriptors->copyMatrix(*image0); });
            publish(DebugPublisher::kOrbImage, [&] { return detector->pyramidImage(); });
        }

        std::size_t created = 0;
        // With stereo enabled but a single frame in the set, the single-camera branch below is
        // taken.
        if (useStereo && frameSetFrameCount(frameSet, frames) > 1) {
            created = triangulator->triangulateMatches(map, frameSet, primaryCamera, map.camera(secondCameraId),
                                                       focalLength, currentKeyPoints, nonStereoKeyPoints,
                                                       stereoMapPointIds, keyFrame);
            if (parameters.matchNonStereoOverlap) {
                created += matchNonStereoOverlapKeyPoints(map, keyFrame, primaryCamera, nonStereoKeyPoints);
            }
            if (image0) publish(DebugPublisher::kTriangulatorImage, [&] { return triangulator->debugImage(*image0); });
            // Has to follow triangulateMatches, because the stereo case looks up the map point of
            // each key point in stereoMapPointIds and may remove that point again.
            if (stereoTracks) associateStereoTracks(map, keyFrame, frameSet, *stereoTracks, trackToMapPoint, true);
            // Emptied before the swap below, so a stereo key frame leaves no key points behind for
            // a later single-camera match.
            currentKeyPoints.clear();
        } else {
            // Drops ids of an earlier stereo key frame, which would not correspond to the key
            // points just detected.
            stereoMapPointIds.clear();
            if (stereoTracks) associateStereoTracks(map, keyFrame, frameSet, *stereoTracks, trackToMapPoint, false);
            // The first key frame has no predecessor to match with, so it only stores its key
            // points and creates nothing.
            if (!previousKeyPoints.empty()) {
                descriptors->match(previousKeyPoints, currentKeyPoints, matches);
                created = triangulator->triangulateKeyFrame(map, primaryCamera, focalLength, matches,
                                                            previousKeyPoints, currentKeyPoints, relativePose,
                                                            keyFrame);
                if (image0) {
                    publish(DebugPublisher::kTriangulatorImage, [&] { return triangulator->debugImage(*image0); });
                }
            }
        }
        // The current key points become the previous ones without copying. The old list lands in
        // currentKeyPoints and is cleared at the start of the next call.
        std::swap(previousKeyPoints, currentKeyPoints);

        // mapPointToTrack is keyed by map point id, so passing it as the exclusion list keeps
        // stereo-track points out of the queries. The number of re-associations is not added to
        // the returned count.
        if (searchLocalMap) {
            searchLocalMapByReprojection(map, keyFrame, nullptr, frameSet, mapPointToTrack, primaryCamera, true,
                                         mergeOnReprojection);
        }
        return created;
    }

    bool hasDebugOutput() const override { return reprojectionSearch->hasDebugOutput(); }

    // Works in two phases. The first only reads the map and builds one query per descriptor of
    // each eligible point; the second walks the matches and edits the map, rechecking every match
    // because earlier edits may have made it obsolete.
    std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
                                             const tracker::FrameSet &frameSet, const TrackMap &excluded,
                                             const Camera &camera, bool skipExcluded, bool merge) override {
        searchKeyPoints.clear();
        for (const MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            const int n = observation.mapPointId;
            if (skipExcluded && excluded.contains(n)) continue;
            if (observation.keyPoints.empty()) continue;
            const MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            // The pixel is computed with the given camera's model, so a key point from another
            // camera cannot be used.
            if (keyPoint.cameraId != camera.id) continue;
            Eigen::Vector2f pixel;
            if (!camera.model->modelToImage(keyPoint.point, &pixel)) continue;
            if (map.observationCount(n) >= 2) continue;
            const std::size_t count = map.hasDescriptors(n) ? map.descriptors(n).size() : 0;
            // A point with three descriptors yields three consecutive entries with the same id and
            // pixel; one without descriptors yields none and cannot be matched. The entries point
            // into the map's own storage, so the map must not change until the search has
            // finished.
            for (std::size_t j = 0; j < count; ++j) {
                KeyPointWithDescriptorObservation entry;
                entry.pixel = pixel;
                entry.mapPointId = n;
                entry.descriptor = &map.descriptor(n, j);
                entry.geometry = &map.descriptorGeometry(n, j);
                searchKeyPoints.push_back(entry);
            }
        }
        if (searchKeyPoints.empty()) return 0;

        if (!reference) reference = keyFrame.previous ? keyFrame.previous : &keyFrame;
        candidateMapPoints.clear();
        mapSearch->findSecondNeighborMapPoints(map, *reference, collect, true, 1);
        // notObserved reads these two members during the search, so they must be set before it
        // starts.
        currentMap = &map;
        currentKeyFrameId = keyFrame.id;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(
            map, keyFrame, camera, candidateMapPoints, searchKeyPoints, notObserved, true);

        std::size_t count = 0;
        for (const cv::DMatch &match : found) {
            const int n = searchKeyPoints[std::size_t(match.queryIdx)].mapPointId;
            // The two match indices differ in kind: queryIdx is a position in searchKeyPoints,
            // while trainIdx is itself a map point id.
            const int h = match.trainIdx;
            // A point that has already handed its observation to an old point is no longer seen by
            // the key frame, and a further match for it is dropped here.
            if (n == h || !map.hasObservation(keyFrame.id, n)) continue;
            // An earlier match of this loop may have removed h or given the key
            // frame an observation of it already.
            if (!map.hasMapPoint(h, true) || map.hasObservation(keyFrame.id, h)) continue;
            if (merge) {
                // The new point n survives at the old position. It keeps its own descriptors; none
                // of h's are copied here.
                map.mapPoint(n, true).position = map.mapPoint(h, true).position;
                // The ids are copied first because the loop below adds observations to the map.
                observers.clear();
                for (int k : map.observingKeyFrameSet(h)) observers.push_back(k);
                for (int k : observers) {
                    // A key frame that already sees n keeps that observation, and its observation
                    // of h is not carried over.
                    if (map.hasObservation(k, n)) continue;
                    // Copied by value before addObservation, which may move the storage that a
                    // reference to the old observation would point into.
                    scratchObservation = map.observation(k, h);
                    MapPointObservation &moved = map.addObservation(k, n);
                    moved = scratchObservation;
                    // The assignment above also copied the id of h, so the id has to be set back
                    // to the point that now owns the observation.
                    moved.mapPointId = n;
                }
                // Comes last, since the loop above still reads the observations of h.
                map.removeMapPoint(h, true);
            } else {
                scratchObservation = map.observation(keyFrame.id, n);
                MapPointObservation &moved = map.addObservation(keyFrame.id, h);
                moved = scratchObservation;
                moved.mapPointId = h;
                map.removeObservation(keyFrame.id, n);
            }
            ++count;
        }
        if (debug && debug->wants(DebugPublisher::kReprojectionSearchImage)) {
            if (const cv::Mat *image0 = frameSetImageView(frameSet, 0, frames)) {
                debug->image(DebugPublisher::kReprojectionSearchImage, reprojectionSearch->debugImage(*image0));
            }
        }
        return count;
    }

private:
    // Takes a callable instead of an image, so the copy or drawing is done only if a publisher
    // exists and wants the channel.
    template <class MakeImage>
    void publish(int channel, MakeImage makeImage) {
        if (debug && debug->wants(channel)) debug->image(channel, makeImage());
    }

    /// Key points outside the stereo overlap matched to nearby map points.
    std::size_t matchNonStereoOverlapKeyPoints(Map &map, KeyFrame &keyFrame, const Camera &camera,
                                               const std::vector<MultiLevelKeyPoint> &keyPoints) {
        searchKeyPoints.clear();
        descriptorScratch.clear();
        // The descriptors are all stored before any pointer to them is taken. Filling both lists
        // in one loop would leave dangling pointers whenever emplace_back reallocates.
        for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
            for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
                Descriptor32 &d = descriptorScratch.emplace_back();
                d.logScaledDistance = -1.0f;
                std::copy(level.descriptor.begin(), level.descriptor.end(), d.bytes);
            }
        }
        std::size_t next = 0;
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            // next walks descriptorScratch in the order it was filled: if the first key point has
            // two levels and the second has one, they use entries 0 and 1, then entry 2.
            for (std::size_t l = 0; l < keyPoints[k].levels.size(); ++l, ++next) {
                KeyPointWithDescriptorObservation entry;
                entry.pixel = keyPoints[k].position;
                // Runs of equal ids form one key point's query.
                entry.mapPointId = -2 - int(k);
                entry.descriptor = &descriptorScratch[next];
                entry.geometry = &descriptorScratch[next];
                searchKeyPoints.push_back(entry);
            }
        }
        if (searchKeyPoints.empty()) return 0;
        const KeyFrame &reference = keyFrame.previous ? *keyFrame.previous : keyFrame;
        candidateMapPoints.clear();
        mapSearch->findSecondNeighborMapPoints(map, reference, collect, false, 1);
        currentMap = &map;
        currentKeyFrameId = keyFrame.id;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(
            map, keyFrame, camera, candidateMapPoints, searchKeyPoints, notObserved, true);
        std::size_t count = 0;
        for (const cv::DMatch &match : found) {
            const int id = match.trainIdx;
            // The search filter saw the key frame as it was before this loop, so a point added by
            // an earlier match has to be caught here.
            if (map.hasObservation(keyFrame.id, id)) continue;
            const Eigen::Vector2f &pixel = searchKeyPoints[std::size_t(match.queryIdx)].pixel;
            Eigen::Vector2f modelPoint;
            // Observations store model coordinates rather than pixels. Converting before
            // addObservation means a failed conversion leaves no observation without a key point
            // behind.
            if (!camera.model->imageToModel(pixel, &modelPoint)) continue;
            MapPointObservation &observation = map.addObservation(keyFrame.id, id);
            // A negative depth marks it as unknown, since this key point was seen in one image
            // only.
            observation.depth = -1.0f;
            observation.isStereo = false;
            observation.keyPoints.push_back({camera.id, modelPoint});
            ++count;
        }
        return count;
    }

    /// Gives stereo-track points the descriptors of the nearest level-0 ORB key
    /// point within stereoTrackDescriptorRadius of the track's pixel.
    std::size_t associateStereoTracks(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                                      const std::vector<tracker::Feature> &tracks, const TrackMap &trackToMapPoint,
                                      bool stereo) {
        // A negative radius turns the association off. A radius of 0 also pairs nothing, because
        // the distance test below is strict.
        if (parameters.stereoTrackDescriptorRadius < 0.0f) return 0;
        // Distances are compared squared. With a radius of 3 the limit is 9: a key point offset by
        // (2, 2) has 8 and is accepted, one offset by (3, 0) has 9 and is not.
        const float r2 = parameters.stereoTrackDescriptorRadius * parameters.stereoTrackDescriptorRadius;
        usedKeyPoints.assign(currentKeyPoints.size(), 0);
        const std::shared_ptr<const tracker::Camera> camera0 = frameSetSharedCamera(frameSet, 0, frames);
        const double f = camera0 ? camera0->getFocalLength() : 1.0;
        std::size_t count = 0;
        for (const tracker::Feature &track : tracks) {
            // Written as a negated comparison so that NaN is rejected too. The track's first point
            // must come from camera 0, because the key points were detected in that image.
            if (!(track.reservedValue > 0.0f) || track.cameraIndex[0] != 0) continue;
            const auto found = trackToMapPoint.find(track.id);
            if (found == trackToMapPoint.end()) continue;
            const int m = found->second;
            if (!map.hasObservation(keyFrame.id, m)) continue;
            const Eigen::Vector2f p(track.point[0].x, track.point[0].y);
            std::size_t best = currentKeyPoints.size();
            float bestDistance = std::numeric_limits<float>::infinity();
            for (std::size_t k = 0; k < currentKeyPoints.size(); ++k) {
                // Each key point serves one track at most, so when two tracks compete for it, the
                // one earlier in the list wins.
                if (usedKeyPoints[k] || currentKeyPoints[k].levels.empty() || currentKeyPoints[k].levels[0].level != 0)
                    continue;
                const float d = (currentKeyPoints[k].position - p).squaredNorm();
                if (d < bestDistance) {
                    bestDistance = d;
                    best = k;
                }
            }
            if (best == currentKeyPoints.size() || !(bestDistance < r2)) continue;
            usedKeyPoints[best] = 1;
            // Counts pairings, so a pair still counts if the stereo branch below then finds no ORB
            // point to take descriptors from.
            ++count;
            if (stereo) {
                if (best >= stereoMapPointIds.size()) continue;
                const int orbPoint = stereoMapPointIds[best];
                if (!map.hasMapPoint(orbPoint, true) || orbPoint == m) continue;
                // The descriptors go through a scratch copy because addDescriptor may move the
                // storage they are read from. Geometry and the 32 descriptor bytes are copied
                // separately, as the map returns them through separate calls.
                descriptorScratch.clear();
                for (std::size_t j = 0; j < map.descriptors(orbPoint).size(); ++j) {
                    Descriptor32 &copy = descriptorScratch.emplace_back();
                    static_cast<DescriptorObservationBase &>(copy) = map.descriptorGeometry(orbPoint, j);
                    std::copy(map.descriptor(orbPoint, j).descriptor(),
                              map.descriptor(orbPoint, j).descriptor() + 32, copy.bytes);
                }
                for (const Descriptor32 &d : descriptorScratch) map.addDescriptor(m, d, 32);
                // The track point now carries these descriptors, so the ORB point made from the
                // same key point is removed rather than kept as a duplicate.
                map.removeMapPoint(orbPoint, true);
            } else {
                // No ORB point exists in this branch, so the viewing geometry is derived from the
                // track point itself. The depth stored below is the straight-line distance from
                // the key frame's position, not a coordinate along the optical axis.
                const Eigen::Vector3d toPoint = map.mapPoint(m, true).position - keyFrame.pose.translation;
                const float u = float(toPoint.norm());
                map.observation(keyFrame.id, m).depth = u;
                // The lower bound prevents a division by zero when the point coincides with the
                // key frame's position.
                const Eigen::Vector3f direction = toPoint.cast<float>() / std::max(u, 1e-6f);
                for (const MultiLevelKeyPoint::Level &level : currentKeyPoints[best].levels) {
                    Descriptor32 d;
                    for (int i = 0; i < 3; ++i) d.direction[i] = direction[i];
                    d.scale = 0.0f;
                    // Distance over focal length, scaled up by the pyramid level, in logarithmic
                    // form. For a distance of 4, a focal length of 400, a scale factor of 1.2 and
                    // level 2 this is log(0.01 * 1.44), about -4.24.
                    d.logScaledDistance =
                        std::log((u / float(f)) * std::pow(parameters.orbScaleFactor, float(level.level)));
                    std::copy(level.descriptor.begin(), level.descriptor.end(), d.bytes);
                    map.addDescriptor(m, d, 32);
                }
            }
        }
        return count;
    }

    const bool useStereo;
    // Only the slam part of the parameters. Inside the constructor the argument of the same name
    // hides this member and means the full set.
    const odometry::SlamParameters &parameters;
    DebugPublisher *debug;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    std::vector<MultiLevelKeyPoint> previousKeyPoints;
    FrameList frames;
    std::vector<int> candidateMapPoints;
    std::vector<Descriptor32> descriptorScratch;
    // Runs parallel to currentKeyPoints after stereo triangulation: entry i is the map point id
    // for key point i, checked against the map before use.
    std::vector<int> stereoMapPointIds;
    std::vector<MultiLevelKeyPoint> currentKeyPoints;
    std::vector<MultiLevelKeyPoint> nonStereoKeyPoints;
    std::vector<KeyPointWithDescriptorObservation> searchKeyPoints;
    std::vector<cv::DMatch> matches;
    // One flag per entry of currentKeyPoints, reset at the start of each association.
    std::vector<int> usedKeyPoints;
    std::vector<int> observers;
    MapPointObservation scratchObservation;
    MapSearch::Callback collect;
    std::function<bool(const MapPoint &)> notObserved;
    // Set together with currentKeyFrameId right before each search, for notObserved to read; it
    // does not own the map.
    const Map *currentMap = nullptr;
    int currentKeyFrameId = 0;
};

}  // namespace

// Returns an object even when no detector could be built; createMapPoints then returns 0.
std::unique_ptr<MapPointCreator> MapPointCreator::create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
                                                         const odometry::Parameters &parameters,
                                                         DebugPublisher *debug) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, firstFrameSet, parameters, debug);
}

}  // namespace slam
