#include "slam/loop/loop_closure_ransac.hpp"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/scratch.hpp"
#include "theia/random.hpp"
#include "theia/types.hpp"
#include "util/ext/find_pose.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

/// Fatal check: an observation of the key frame has no key points.
constexpr int kObservationWithoutKeyPoints = 601;

std::array<float, 16> toFloats(const Eigen::Matrix4d &m) {
    std::array<float, 16> out;
    Eigen::Map<Eigen::Matrix4f>(out.data()) = m.cast<float>();
    return out;
}
std::array<float, 16> toFloats(const Eigen::Matrix4f &m) {
    std::array<float, 16> out;
    Eigen::Map<Eigen::Matrix4f>(out.data()) = m;
    return out;
}

/// The sample-consensus engine is the calling thread's, which the tracker's
/// RANSAC also draws from when SLAM runs on the odometry's thread. A run
/// starts it from the configured seed and gives the thread its engine back as
/// it found it: a recognition depends on the map and the key frame alone,
/// whichever thread runs it and whatever ran there before.
class SeededThreadEngine {
public:
    explicit SeededThreadEngine(std::uint32_t seed) : saved_(theia::ThreadRandomEngine()) {
        theia::ThreadRandomEngine().seed(seed);
    }
    ~SeededThreadEngine() { theia::ThreadRandomEngine() = saved_; }
    SeededThreadEngine(const SeededThreadEngine &) = delete;
    SeededThreadEngine &operator=(const SeededThreadEngine &) = delete;

private:
    std::mt19937 saved_;
};

/// The pose finder seeds the calling thread's engine when it is made, which
/// may happen on the odometry's thread in the middle of a run: keep that
/// thread's engine as it was.
std::unique_ptr<util::FindPose> createPoseFinder(const odometry::Parameters &parameters) {
    const std::mt19937 saved = theia::ThreadRandomEngine();
    std::unique_ptr<util::FindPose> finder =
        util::FindPose::create(parameters, int(parameters.slam.loopClosureMinInliers), true);
    theia::ThreadRandomEngine() = saved;
    return finder;
}

class LoopClosureRansacImpl final : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *debug)
        : p_(parameters.slam),
          seed_(std::uint32_t(parameters.tracker.ransacSeed)),
          poseFinder_(createPoseFinder(parameters)),
          debug_(debug) {}

    void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
             Result &out) override {
        sortByDistance(matches);
        out.refined = false;
        out.debugPairs.clear();
        out.debugPose = Result::identity();
        out.debugPoseFinderList.clear();
        out.pnpRefined = false;
        out.pointSetAligned = false;
        correspondences_.clear();
        cameraPoints_.clear();
        correspondenceOf_.clear();

        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        for (const cv::DMatch &match : matches) {
            correspondenceOf_.push_back(-1);
            const MapPoint &oldPoint = map.mapPoint(match.trainIdx, true);
            const MapPoint &currentPoint = map.mapPoint(match.queryIdx, true);
            const MapPointObservation &observation = map.observation(keyFrame.id, match.queryIdx);
            LUMORIX_ASSERT(!observation.keyPoints.empty(), kObservationWithoutKeyPoints);
            const MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            if (keyPoint.cameraId != camera.id) continue;
            Eigen::Vector2d normalized;
            if (!map.camera(keyPoint.cameraId).model->unproject(keyPoint.point, &normalized)) continue;
            correspondenceOf_.back() = int(correspondences_.size());
            theia::FeatureCorrespondence2D3D &c = correspondences_.emplace_back();
            c.feature = normalized;
            c.worldPoint = oldPoint.position;
            cameraPoints_.push_back(worldToCamera * currentPoint.position);
        }

        bool found = false;
        {
            const SeededThreadEngine engine(seed_);
            found = poseFinder_->findPose(correspondences_, cameraPoints_, worldToCamera.matrix(), finderResult_, true);
        }
        out.refined = found && (finderResult_.dlsRefined || finderResult_.pointSetAligned);
        if (debug_) {
            out.pnpRefined = found && finderResult_.dlsRefined;
            out.pointSetAligned = found && finderResult_.pointSetAligned;
            out.debugPoseFinderBlock[0] = toFloats(finderResult_.ransacCameraToWorld);
            out.debugPoseFinderBlock[1] = toFloats(finderResult_.alignedCameraToWorld);
        }
        if (!found) {
            matches.clear();
            return;
        }

        const util::SE3 estimate = util::SE3::fromMatrix(finderResult_.pose);
        // Flags the inlier correspondences.
        isInlier_.assign(correspondences_.size(), 0);
        for (int i : finderResult_.inliers) isInlier_[std::size_t(i)] = 1;
        if (debug_) {
            const util::SE3 correction = keyFrame.pose * camera.pose.inverse() * estimate;
            out.debugPose = toFloats(finderResult_.pose);
            for (std::size_t i = 0; i < matches.size(); ++i) {
                const Eigen::Vector3d &oldPosition = map.mapPoint(matches[i].trainIdx, true).position;
                DebugPair &pair = out.debugPairs.emplace_back();
                pair.oldPoint = oldPosition.cast<float>();
                pair.currentPoint = map.mapPoint(matches[i].queryIdx, true).position.cast<float>();
                pair.movedOldPoint = (correction * oldPosition).cast<float>();
                pair.inlier = correspondenceOf_[i] >= 0 && isInlier_[std::size_t(correspondenceOf_[i])];
            }
        }
        if (finderResult_.inliers.size() < std::size_t(p_.loopClosureMinInliers)) {
            matches.clear();
            return;
        }
        out.pose = estimate;

        // Keep the inliers in sorted order, each map point at most once (one set
        // for the old and the current ids).
        emptyKeepingCapacity(used_);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const int c = correspondenceOf_[i];
            if (c < 0 || !isInlier_[std::size_t(c)]) continue;
            const cv::DMatch &match = matches[i];
            if (used_.contains(match.trainIdx) || used_.contains(match.queryIdx)) continue;
            used_.insert(match.trainIdx);
            used_.insert(match.queryIdx);
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

private:
    /// The order of std::stable_sort by ascending distance (equal distances
    /// keep their order, so results are reproducible), without its temporary
    /// buffer: (distance, position) keys sorted, then the matches permuted
    /// through a kept buffer.
    void sortByDistance(std::vector<cv::DMatch> &matches) {
        keys_.clear();
        for (std::size_t i = 0; i < matches.size(); ++i) keys_.emplace_back(matches[i].distance, int(i));
        std::sort(keys_.begin(), keys_.end());
        sorted_.clear();
        for (const auto &key : keys_) sorted_.push_back(matches[std::size_t(key.second)]);
        std::copy(sorted_.begin(), sorted_.end(), matches.begin());
    }

    const odometry::SlamParameters &p_;
    const std::uint32_t seed_;
    std::unique_ptr<util::FindPose> poseFinder_;
    DebugPublisher *debug_;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences_;
    std::vector<Eigen::Vector3d> cameraPoints_;
    /// Per sorted match: index of its correspondence, -1 when it gave none.
    std::vector<int> correspondenceOf_;
    std::vector<char> isInlier_;
    util::FindPose::Result finderResult_;
    absl::flat_hash_set<int> used_;
    std::vector<std::pair<float, int>> keys_;
    std::vector<cv::DMatch> sorted_;
};

}  // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(const odometry::Parameters &parameters,
                                                             DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

}  // namespace slam
