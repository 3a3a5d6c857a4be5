#include "slam/loop/re_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/keyframes/reprojection_search.hpp"
#include "slam/map/scratch.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

/// Key frames sharing at least this many map points with the current one form
/// its local map, whose points are never candidates.
constexpr int kLocalMapMinShared = 50;
/// Fatal check: an observation of the key frame has no key points.
constexpr int kRecognizedObservationWithoutKeyPoints = 602;

enum Status {
    kNoCandidates = 1,
    kFewRansacInliers = 2,
    kFewReprojectionMatches = 3,
    kFewFinalInliers = 4,
    kFewVotes = 5,
};

class ReRecognitionImpl final : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debug)
        : p_(parameters.slam),
          descriptors_(Descriptors::create(parameters.slam)),
          reprojectionSearch_(ReprojectionSearch::create(parameters)),
          ransac_(LoopClosureRansac::create(parameters, debug)),
          mapSearch_(MapSearch::create()),
          debug_(debug),
          notFiltered_([this](const MapPoint &point) { return !reprojectionFilter_.contains(point.id); }),
          addToLocalSet_([this](int id) { localSet_.insert(id); }) {}

    void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                       bool reprojectFirst, bool matchDescriptors, Result &result) override {
        result.matches.clear();
        result.keyFrame = nullptr;

        emptyKeepingCapacity(localSet_);
        mapSearch_->findNeighborKeyFrames(map, keyFrame, addToLocalSet_, kLocalMapMinShared);

        emptyKeepingCapacity(seen_);
        for (int m : map.keyFrameMapPointIds(keyFrame.id)) seen_.insert(m);

        // The reprojection filter still holds the previous search's points:
        // emptied, so that the candidates depend on the map and key frame only.
        emptyKeepingCapacity(reprojectionFilter_);
        candidates_.clear();
        for (const KeyFrame &old : map.keyFrames()) {
            // Key frames come in id order; the walk ends at the first recent
            // one. A loaded map's key frames (on an earlier session's clock)
            // are never recent.
            if (!old.loaded && double(p_.loopClosureMinTimeGap) > keyFrame.time - old.time) break;
            if (localSet_.contains(old.id)) continue;
            for (int m : map.keyFrameMapPointIds(old.id)) {
                if (!seen_.insert(m).second) continue;
                candidates_.push_back(map.mapPoint(m, true).id);
            }
        }

        // Keep the candidates in front of the camera whose descriptors were
        // seen from within maxViewAngle of the current viewing ray.
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const Eigen::Vector3d centre = worldToCamera.inverse().translation;
        const float limit = float(std::cos(double(descriptors_->maxViewAngle()) * M_PI / 180.0));
        const Camera::Model &model = *camera.model;
        const auto visible = [&](int id) {
            if (!map.hasDescriptors(id)) return false;
            const Eigen::Vector3d &position = map.mapPoint(id, true).position;
            Eigen::Vector2f pixel;
            if (!model.projectToPixel(worldToCamera * position, &pixel)) return false;
            const Eigen::Vector3f d = (position - centre).cast<float>().normalized();
            const std::size_t count = map.descriptors(id).size();
            for (std::size_t e = 0; e < count; ++e) {
                const float *v = map.descriptorGeometry(id, e).direction;
                if (d.x() * v[0] + d.y() * v[1] + d.z() * v[2] > limit) return true;
            }
            return false;
        };
        candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(), [&](int id) { return !visible(id); }),
                          candidates_.end());

        matchCandidates(map, keyFrame, camera, reprojectFirst, matchDescriptors, result);
    }

    void matchWholeMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) override {
        // The key frame's own map points are no candidates: matched to
        // themselves they would pass every check, and merging a point into
        // itself removes it.
        emptyKeepingCapacity(seen_);
        for (int m : map.keyFrameMapPointIds(keyFrame.id)) seen_.insert(m);
        candidates_.clear();
        for (const MapPoint &point : map.mapPoints()) {
            if (!seen_.contains(point.id) && map.hasDescriptors(point.id)) candidates_.push_back(point.id);
        }
        matchCandidates(map, keyFrame, camera, false, true, result);
    }

    bool hasDebugOutput() const override { return reprojectionSearch_->hasDebugOutput(); }
    cv::Mat debugImage(const cv::Mat &image) override { return image; }

private:
    void status(int code) {
        if (debug_) debug_->loopClosureStatus(code);
    }

    void matchCandidates(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool reprojectFirst,
                         bool matchDescriptors, Result &result) {
        result.matches.clear();
        result.keyFrame = nullptr;
        result.pose = keyFrame.pose;
        result.stats.reset();
        DebugPublisher::CurrentLoopClosureStats &stats = result.stats;
        if (debug_) {
            stats.candidateMapPoints = candidates_.size();
            for (int m : map.keyFrameMapPointIds(keyFrame.id)) {
                stats.keyFrameMapPointsWithDescriptors += map.hasDescriptors(m);
            }
        }
        if (candidates_.empty()) {
            status(kNoCandidates);
            return;
        }
        if (reprojectFirst) {
            work_.clear();
            if (refineByReprojection(map, keyFrame, camera, keyFrame.pose, result)) {
                result.reprojectionOnly = true;
                return;
            }
        }
        if (!matchDescriptors) return;
        result.reprojectionOnly = false;
        work_.clear();
        matchKeyFrameToMapPoints(*descriptors_, map, keyFrame.id, candidates_, work_,
                                 p_.descriptorMatchMaxDistanceRatio);
        if (debug_) stats.descriptorMatches = work_.size();
        ransac_->run(map, keyFrame, camera, work_, result.ransac);
        if (debug_) {
            stats.ransacInliers = work_.size();
            stats.pnpRefined = result.ransac.pnpRefined;
            stats.pointSetAligned = result.ransac.pointSetAligned;
        }
        if (work_.size() < std::size_t(p_.loopClosureMinInliers)) {
            status(kFewRansacInliers);
            return;
        }
        refineByReprojection(map, keyFrame, camera, keyFramePose(result.ransac.pose, camera), result);
    }

    /// The key frame's map pose from a world-to-camera pose of `camera`.
    static util::SE3 keyFramePose(const util::SE3 &worldToCamera, const Camera &camera) {
        return worldToCamera.inverse() * camera.pose;
    }

    bool refineByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera, util::SE3 guess,
                              Result &result) {
        DebugPublisher::CurrentLoopClosureStats &stats = result.stats;
        searchByReprojection(map, keyFrame, camera, guess);
        work_.insert(work_.end(), reprojected_.begin(), reprojected_.end());
        if (debug_) stats.reprojectionMatches = work_.size();
        if (work_.size() < std::size_t(p_.loopClosureMinReprojectionMatches)) {
            status(kFewReprojectionMatches);
            return false;
        }
        ransac_->run(map, keyFrame, camera, work_, result.finalRansac);
        if (debug_) stats.finalInliers = work_.size();
        if (work_.size() < std::size_t(p_.loopClosureMinFinalInliers) || !result.finalRansac.refined) {
            status(kFewFinalInliers);
            return false;
        }
        guess = keyFramePose(result.finalRansac.pose, camera);
        result.ransac = result.finalRansac;
        const KeyFrame *winner = findBestKeyFrame(map, keyFrame, stats);
        if (!winner) {
            status(kFewVotes);
            return false;
        }
        result.keyFrame = winner;
        result.pose = guess;
        result.matches.swap(work_);
        work_.clear();
        return true;
    }

    /// Matches of the key frame's key points in `camera` among the candidates,
    /// seen from `guess`, into reprojected_ (queryIdx = the key frame's map
    /// point), each (old, current) pair once.
    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &guess) {
        keyPoints_.clear();
        emptyKeepingCapacity(reprojectionFilter_);
        const Camera::Model &model = *camera.model;
        for (int m : map.keyFrameMapPointIds(keyFrame.id)) {
            const MapPointObservation &observation = map.observation(keyFrame.id, m);
            LUMORIX_ASSERT(!observation.keyPoints.empty(), kRecognizedObservationWithoutKeyPoints);
            const MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            if (keyPoint.cameraId != camera.id) continue;
            reprojectionFilter_.insert(m);
            Eigen::Vector2f pixel;
            if (!model.modelToImage(keyPoint.point, &pixel)) pixel = Eigen::Vector2f(-1.0f, -1.0f);
            const std::size_t count = map.descriptors(m).size();
            for (std::size_t e = 0; e < count; ++e) {
                KeyPointWithDescriptorObservation &entry = keyPoints_.emplace_back();
                entry.pixel = pixel;
                entry.mapPointId = m;
                entry.descriptor = &map.descriptor(m, e);
                entry.geometry = &map.descriptorGeometry(m, e);
            }
        }
        scratchKeyFrame_ = keyFrame;
        scratchKeyFrame_.pose = guess;
        const std::vector<cv::DMatch> &found = reprojectionSearch_->searchByReprojection(
            map, scratchKeyFrame_, camera, candidates_, keyPoints_, notFiltered_, false);
        emptyKeepingCapacity(matchPairs_);
        reprojected_.clear();
        for (const cv::DMatch &match : found) {
            const int current = keyPoints_[std::size_t(match.queryIdx)].mapPointId;
            if (!matchPairs_.insert(pairKey(match.trainIdx, current)).second) continue;
            reprojected_.emplace_back(current, match.trainIdx, -1, match.distance);
        }
        scratchKeyFrame_.pointCloud.reset();
        scratchKeyFrame_.previous = nullptr;
    }

    static std::uint64_t pairKey(int a, int b) {
        return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint64_t(std::uint32_t(b));
    }

    /// The key frame most matched old map points vote for: each match votes
    /// once for every key frame at least loopClosureMinTimeGap older than the
    /// current one (or loaded from a map file) that sees its old map point. Ties go to the lowest id. Null
    /// below loopClosureMinVotes (or without votes).
    const KeyFrame *findBestKeyFrame(const Map &map, const KeyFrame &keyFrame,
                                     DebugPublisher::CurrentLoopClosureStats &stats) {
        emptyKeepingCapacity(votes_);
        for (const cv::DMatch &match : work_) {
            for (int k : map.observingKeyFrameSet(match.trainIdx)) {
                const KeyFrame &old = map.keyFrame(k, true);
                if (old.loaded || keyFrame.time - old.time >= double(p_.loopClosureMinTimeGap)) ++votes_[k];
            }
        }
        // Hashed counts: the leader has the most votes, then the lowest id, as
        // a walk in ascending id that takes only strictly more votes would find.
        int leader = 0;
        std::uint64_t leaderVotes = 0;
        for (const auto &[id, count] : votes_) {
            const std::uint64_t n = std::uint64_t(count);
            if (n > leaderVotes || (n == leaderVotes && n > 0 && id < leader)) {
                leader = id;
                leaderVotes = n;
            }
        }
        if (debug_) {
            stats.votes = leaderVotes;
            if (leaderVotes > 0) {
                stats.votedKeyFrameDistance =
                    (map.keyFrame(leader, true).pose.translation - keyFrame.pose.translation).norm();
            }
        }
        if (leaderVotes == 0 || leaderVotes < std::uint64_t(p_.loopClosureMinVotes)) return nullptr;
        return &map.keyFrame(leader, true);
    }

    const odometry::SlamParameters &p_;
    std::unique_ptr<Descriptors> descriptors_;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
    std::unique_ptr<LoopClosureRansac> ransac_;
    std::unique_ptr<MapSearch> mapSearch_;
    DebugPublisher *debug_;

    absl::flat_hash_map<int, int> votes_;
    absl::flat_hash_set<int> localSet_;
    absl::flat_hash_set<int> seen_;
    absl::flat_hash_set<int> reprojectionFilter_;
    absl::flat_hash_set<std::uint64_t> matchPairs_;
    std::vector<int> candidates_;
    std::vector<KeyPointWithDescriptorObservation> keyPoints_;
    KeyFrame scratchKeyFrame_;
    std::vector<cv::DMatch> work_;
    std::vector<cv::DMatch> reprojected_;
    const std::function<bool(const MapPoint &)> notFiltered_;
    const std::function<void(int)> addToLocalSet_;
};

}  // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &parameters, DebugPublisher *debug) {
    return std::make_unique<ReRecognitionImpl>(parameters, debug);
}

}  // namespace slam
