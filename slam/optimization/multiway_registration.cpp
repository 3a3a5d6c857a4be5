/*
 * Corrects drift between distant parts of a map by registering merged point clouds against each
 * other. Consecutive key frames are joined into groups, each group's clouds are merged in the
 * frame of its first key frame, the anchor, and nearby non-adjacent groups are aligned with ICP.
 * The resulting links go into a scratch copy of the key frames, which is optimised and then
 * written back through the slice. The steps depend on each other in that order, and the map is
 * changed only by the last one, so an earlier exit leaves it as it was.
 */
#include "slam/optimization/multiway_registration.hpp"

#include <optional>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// A run of consecutive key frames whose first entry is the anchor; cloud and centroid are in the
// anchor's coordinates. The key-frame pointers are borrowed from the map and are used only during
// the run that built them.
struct Group {
    std::vector<const KeyFrame *> keyFrames;
    std::shared_ptr<util::PointCloud> cloud;
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
};

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    MultiwayRegistrationImpl(const odometry::Parameters &parameters, const IcpFactory &icp)
        : p_(parameters.slam),
          optimizer_(MapOptimizer::create(parameters)),
          search_(MapSearch::create()),
          icp_(icp(parameters, search_.get())),
          scratch_(Map::create()),
          builder_(MapSlice::Builder::create()) {}

    // Returns true only when optimised poses were written to the map. The links are cleared first,
    // so after an early exit pairLinks() is empty; when the optimiser returns 2 they remain
    // readable although nothing was applied.
    bool run(Map &map) override {
        links_.clear();
        if (p_.multiwayGroupKeyFrames == 0) return false;
        buildGroups(map);
        if (groups_.size() < 2) return false;
        registerPairs(map);
        if (links_.empty()) return false;

        // No map points are added to the slice, so the optimisation works on key frames and their
        // links. Map points follow their key frames rigidly when the slice is applied.
        builder_->reset(map).addFixedCameras().addAllKeyFrames(true);
        // The links constrain only relative poses. Without an absolute prior the whole map could
        // shift freely, so the first key frame is held constant.
        if (!p_.useAbsolutePosePrior && map.keyFrameCount() > 0) {
            builder_->setKeyFrameFixed(map.keyFrames().begin()->id, true);
        }
        builder_->build(slice_);
        extractSlice(slice_, map, *scratch_);
        // Cleared in the scratch copy only; the map's own key frames keep their flag.
        for (KeyFrame &k : scratch_->keyFrames()) k.hasVioPrior = false;
        if (KeyFrame *pending = scratch_->pendingKeyFrame()) pending->hasVioPrior = false;
        for (const LoopClosureLink &pair : links_) {
            // Extraction may already have copied a link for the same two key frames. It is then
            // overwritten with the new measurement and a weight of 1 instead of being added a
            // second time.
            LoopClosureLink &link = scratch_->hasLoopClosureLink(pair.from, pair.to)
                                        ? scratch_->loopClosureLink(pair.from, pair.to)
                                        : scratch_->addLoopClosureLink(pair.from, pair.to);
            link.relativePose = pair.relativePose;
            link.uncertainty = pair.uncertainty;
            link.weight = 1.0;
        }
        if (optimizer_->optimize(*scratch_, &slice_) == 2) return false;
        context_.optimizedMap = scratch_.get();
        context_.targetMap = &map;
        // The context is reused between runs, so the handled ids and counters of the previous run
        // are removed. Its thresholds stay at 0, which makes every key frame count as moved.
        context_.handledMapPoints.clear();
        context_.movedMapPointCount = 0;
        context_.movedKeyFrameCount = 0;
        applySlice(slice_, context_);
        return true;
    }

    const std::vector<LoopClosureLink> &pairLinks() const override { return links_; }

private:
    // A new group starts only if the current one is full and enough key frames remain to fill
    // another; leftovers join the last group. With size 4, ten key frames give groups of 4 and 6,
    // and seven give a single group of 7.
    void buildGroups(const Map &map) {
        groups_.clear();
        const std::size_t count = map.keyFrameCount();
        const std::size_t size = p_.multiwayGroupKeyFrames;
        // Rounded up, this is an upper bound on the number of groups: 3 for ten key frames of size
        // 4, where 2 are made. The size cannot be zero here because run() returns before that.
        groups_.reserve((count + size - 1) / size);
        std::size_t visited = 0;
        for (const KeyFrame &k : map.keyFrames()) {
            if (groups_.empty() || (groups_.back().keyFrames.size() >= size && count >= visited + size)) {
                groups_.emplace_back();
            }
            groups_.back().keyFrames.push_back(&k);
            ++visited;
        }
        for (Group &group : groups_) {
            group.cloud = std::make_shared<util::PointCloud>();
            util::SE3 T;
            bool chained = true;
            for (std::size_t i = 0; i < group.keyFrames.size() && chained; ++i) {
                const KeyFrame &k = *group.keyFrames[i];
                if (i > 0) {
                    const OdometryLink *link = k.previous ? map.findOdometryLink(k.previous->id, k.id) : nullptr;
                    if (!link) {
                        // Not chained to the anchor: this cloud and the rest of
                        // the group's have no pose in the anchor's frame.
                        chained = false;
                        break;
                    }
                    const util::SE3 inverse = link->relativePose().inverse();
                    T = T * util::SE3f(inverse.translation.cast<float>(), inverse.rotation.cast<float>());
                }
                // A key frame without a cloud contributes no points, but its step is already part
                // of T, so later key frames in the group are still placed correctly relative to
                // it.
                if (!k.pointCloud) continue;
                const Eigen::Matrix3d R = T.rotationMatrix();
                for (const Eigen::Vector3f &point : k.pointCloud->positions) {
                    group.cloud->positions.push_back((R * point.cast<double>() + T.translation).cast<float>());
                }
                // Normals are directions, so they are rotated but not translated.
                for (const Eigen::Vector3f &normal : k.pointCloud->normals) {
                    group.cloud->normals.push_back((R * normal.cast<double>()).cast<float>());
                }
            }
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (const Eigen::Vector3f &point : group.cloud->positions) sum += point.cast<double>();
            const std::size_t n = group.cloud->positions.size();
            // An empty cloud keeps a zero centroid, which avoids dividing by zero; registerPairs
            // skips such groups before using it.
            group.centroid = n == 0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(sum / double(n));
            group.cloud->centroid = group.centroid.cast<float>();
        }
    }

    /// The covariance of the anchor's own odometry step, turned from the
    /// previous key frame's axes into the anchor's.
    static std::optional<Uncertainty> anchorUncertainty(const Map &map, const KeyFrame &anchor) {
        // An empty result covers both an anchor at the start of a chain and a missing odometry
        // link, and lets the caller try the other anchor.
        if (!anchor.previous) return std::nullopt;
        const OdometryLink *link = map.findOdometryLink(anchor.previous->id, anchor.id);
        if (!link) return std::nullopt;
        return rotateUncertainty(link->uncertainty(), link->relativePose().rotation.toRotationMatrix());
    }

    void registerPairs(const Map &map) {
        const double maxDistance = p_.multiwayMaxGroupDistance;
        for (std::size_t a = 0; a < groups_.size(); ++a) {
            // Starting at a + 2 leaves out neighbouring groups. Four groups give the pairs 0-2,
            // 0-3 and 1-3; two groups give none, and run() then ends without links.
            for (std::size_t b = a + 2; b < groups_.size(); ++b) {
                const Group &A = groups_[a], &B = groups_[b];
                if (A.cloud->positions.empty() || B.cloud->positions.empty()) continue;
                const KeyFrame &anchorA = *A.keyFrames.front(), &anchorB = *B.keyFrames.front();
                // Both centroids are taken into world coordinates with the current anchor poses,
                // and squared lengths are compared to avoid a square root.
                if ((anchorA.pose * A.centroid - anchorB.pose * B.centroid).squaredNorm() >
                    maxDistance * maxDistance) {
                    continue;
                }
                // The link's residual is in B's anchor's axes. The first key
                // frame of a chain has no odometry step: A's anchor's step
                // stands in, turned into B's axes once the registration has
                // measured how B's anchor is turned against A's.
                std::optional<Uncertainty> uncertainty = anchorUncertainty(map, anchorB);
                // Recorded before the fallback below fills the value, since afterwards the two
                // sources could not be told apart.
                const bool fromEarlierAnchor = !uncertainty;
                if (!uncertainty) uncertainty = anchorUncertainty(map, anchorA);
                if (!uncertainty) {
                    util::warn("no multiway uncertainty available for key frames %d and %d, pair skipped",
                               anchorB.id, anchorA.id);
                    continue;
                }
                // Temporary key frames that present each merged cloud under its anchor's id and
                // pose, so ICP can treat a group like a single key frame. The map's own key frames
                // are not touched.
                KeyFrame first, second;
                first.id = anchorA.id;
                first.pointCloud = A.cloud;
                first.pose = anchorA.pose;
                second.id = anchorB.id;
                second.pointCloud = B.cloud;
                second.pose = anchorB.pose;
                const ICP::Result result = icp_->compute(first, second, *uncertainty, p_.multiwayMinOverlap,
                                                         p_.multiwayMinConditioning, false);
                if (!result.success) continue;
                // Added only after a successful registration, so links_ holds no partial entries.
                // The link runs from the later anchor to the earlier one.
                LoopClosureLink &link = links_.emplace_back();
                link.from = anchorB.id;
                link.to = anchorA.id;
                link.relativePose = result.transform;
                link.uncertainty = result.uncertainty;
                if (fromEarlierAnchor) {
                    // The transform maps B's anchor's coordinates into A's.
                    link.uncertainty = rotateUncertainty(
                        link.uncertainty, result.transform.rotation.normalized().conjugate().toRotationMatrix());
                }
                for (float &v : link.uncertainty) v *= p_.loopClosureLinkUncertaintyScale;
                link.weight = 1.0;
            }
        }
    }

    // A reference, so the parameters passed to create() must outlive this object.
    const odometry::SlamParameters &p_;
    std::unique_ptr<MapOptimizer> optimizer_;
    // Must stay declared before icp_: members are initialised in declaration order, and the ICP
    // factory receives this pointer. Destruction in reverse order also removes the ICP first.
    std::unique_ptr<MapSearch> search_;
    std::unique_ptr<ICP> icp_;
    std::unique_ptr<Map> scratch_;
    MapSlice slice_;
    SliceApplyContext context_;
    std::unique_ptr<MapSlice::Builder> builder_;
    std::vector<LoopClosureLink> links_;
    std::vector<Group> groups_;
};

}  // namespace

// The factory is called once, during construction; only the ICP object it returns is kept.
std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(const odometry::Parameters &parameters,
                                                                   const IcpFactory &icp) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters, icp);
}

}  // namespace slam
