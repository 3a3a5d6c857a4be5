/*
 * Registers the point clouds of two key frames and turns the correction found into a relative
 * pose. The operations share one path: IcpClouds fills the reference and reading clouds in the map
 * frame, IcpRegistration aligns them and gives a correction t, and the result is first pose^-1 * t
 * * second pose. They differ in how many neighbouring key frames are merged in, which limits apply
 * and which pose places the reading. The two cloud members are overwritten by each registration,
 * so calls on one instance must not overlap.
 */
#include "slam/icp/icp.hpp"

#include <algorithm>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/icp/icp_clouds.hpp"
#include "slam/icp/icp_registration.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace slam {
namespace {

class ICPImpl final : public ICP {
public:
    ICPImpl(const odometry::Parameters &parameters, MapSearch *mapSearch)
        : p_(parameters.slam),
          mapSearch_(mapSearch),
          modules_(parameters.slam),
          clouds_(parameters.slam, modules_, mapSearch),
          registration_(parameters.slam, modules_, clouds_) {}

    Result compute(const KeyFrame &first, const KeyFrame &second, const Uncertainty &uncertainty, float minOverlap,
                   float minEigenRatio, bool force4Dof) override {
        pm::DataPoints &reference = reference_, &reading = reading_;
        // A count of 0 and no map select the key frame's own cloud, without neighbours.
        clouds_.buildCloudInto(first, first.pose, 0, nullptr, reference);
        clouds_.buildCloudInto(second, second.pose, 0, nullptr, reading);
        Result result;
        result.initialGuess = first.pose.inverse() * second.pose;
        result.uncertainty = uncertainty;
        util::SE3 t;
        result.success = registration_.run(reference, reading, t, minOverlap, minEigenRatio, force4Dof, "compute");
        // t corrects the second cloud in map coordinates, so it stands between the two poses; with
        // t the identity the result equals initialGuess. After a failure the bare t is returned,
        // which is not a relative pose.
        result.transform = result.success ? (first.pose.inverse() * t * second.pose).normalized() : t;
        return result;
    }

    Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) override {
        pm::DataPoints &reference = reference_, &reading = reading_;
        // A negative setting is clamped before the cast, since -1 would become a huge unsigned
        // count. 0 and 1 both mean previous's own cloud alone.
        clouds_.buildCloudInto(previous, previous.pose, std::size_t(std::max(p_.icpVioKeyFrames, 0)), &map, reference);
        clouds_.cachedCloudInto(current, current.pose, reading);
        Result result;
        result.initialGuess = previous.pose.inverse() * current.pose;
        // Without the link the call fails here, but initialGuess is already filled in.
        if (!map.hasOdometryLink(previous.id, current.id)) return result;
        result.uncertainty = map.odometryLinkAt(previous.id, current.id).uncertainty();
        util::SE3 t;
        result.success = registration_.run(reference, reading, t, p_.icpVioMinOverlap, p_.icpVioMinEigenRatio,
                                           p_.icpVioForce4Dof, "refineVioTransform");
        result.transform = result.success ? (previous.pose.inverse() * t * current.pose).normalized() : t;
        return result;
    }

    Result refineLoopClosureTransform(const Map &map, const KeyFrame &candidate, const KeyFrame &current,
                                      const util::SE3 &currentPose) override {
        const std::size_t count = std::size_t(std::max(p_.icpLoopClosureKeyFrames, 0));
        pm::DataPoints &reference = reference_, &reading = reading_;
        clouds_.buildCenteredCloudInto(candidate, candidate.pose, map, count, reference);
        // The reading is placed at the estimated currentPose and not at current.pose, so the
        // result below has to be composed with currentPose as well.
        clouds_.buildCloudInto(current, currentPose, count, &map, reading);
        Result result;
        result.initialGuess = candidate.pose.inverse() * current.pose;
        util::SE3 t;
        result.success = registration_.run(reference, reading, t, p_.icpLoopClosureMinOverlap,
                                           p_.icpLoopClosureMinEigenRatio, false, "refineLoopClosureTransform");
        result.transform = result.success ? (candidate.pose.inverse() * t * currentPose).normalized() : t;
        return result;
    }

    Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) override {
        Result result;
        // The stored time starts at 0, so key frames with times below the gap are turned away too.
        if (double(p_.loopClosureMinTimeGap) > current.time - lastProximityTime_) return result;
        proximityCandidates_.clear();
        // The binary search below needs these ids in ascending order, which they take from the
        // order of map.keyFrames().
        for (const KeyFrame &kf : map.keyFrames()) proximityCandidates_.push_back(kf.id);
        const KeyFrame *skip = current.previous;
        // Each predecessor uses up a step even when its id is not in the list. With a setting of
        // 3, the three key frames before current are ruled out and the fourth may be found.
        for (int step = 0; skip && step < p_.icpProximitySkipKeyFrames; ++step, skip = skip->previous) {
            auto it = std::lower_bound(proximityCandidates_.begin(), proximityCandidates_.end(), skip->id);
            if (it != proximityCandidates_.end() && *it == skip->id) proximityCandidates_.erase(it);
        }
        // From here on the caller's pointer is overwritten, with null when nothing is near enough.
        candidate = mapSearch_->findNearestKeyFrameWithPointCloud(map, proximityCandidates_, current,
                                                                  p_.icpProximityRadius);
        if (!candidate) return result;
        const std::size_t count = std::size_t(std::max(p_.icpProximityKeyFrames, 0));
        pm::DataPoints &reference = reference_, &reading = reading_;
        clouds_.buildCenteredCloudInto(*candidate, candidate->pose, map, count, reference);
        clouds_.buildCloudInto(current, current.pose, count, &map, reading);
        result.initialGuess = candidate->pose.inverse() * current.pose;
        util::SE3 t;
        result.success = registration_.run(reference, reading, t, p_.icpProximityMinOverlap,
                                           p_.icpProximityMinEigenRatio, false, "proximityDetection");
        if (result.success) {
            result.transform = (candidate->pose.inverse() * t * current.pose).normalized();
            // Only a success starts the waiting time; after a failed registration the next key
            // frame may try again at once.
            lastProximityTime_ = current.time;
        } else {
            result.transform = t;
        }
        return result;
    }

private:
    // A reference into the caller's parameters, which must outlive this object.
    const odometry::SlamParameters &p_;
    MapSearch *mapSearch_;
    // The order of these three members matters: clouds_ is constructed from modules_, and
    // registration_ from both.
    IcpModules modules_;
    IcpClouds clouds_;
    IcpRegistration registration_;
    double lastProximityTime_ = 0.0;
    // Scratch list of proximityDetection, a member so that its storage is reused.
    std::vector<int> proximityCandidates_;
    // The clouds of the registration in progress (storage kept between calls).
    pm::DataPoints reference_, reading_;
};

}  // namespace

std::unique_ptr<ICP> ICP::create(const odometry::Parameters &parameters, MapSearch *mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

}  // namespace slam
