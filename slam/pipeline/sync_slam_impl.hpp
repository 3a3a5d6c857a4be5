#ifndef LUMORIX_SLAM_SYNC_SLAM_IMPL_HPP
#define LUMORIX_SLAM_SYNC_SLAM_IMPL_HPP

// The state and stages of SyncSlam, shared by its sources: sync_slam.cpp (the
// session, the per-input stages and tracking), sync_slam_loop_closure.cpp
// (relocalisation and loop closure) and sync_slam_output.cpp (the result, the
// mapper and the debug sink).

#include <cstdint>
#include <memory>
#include <unordered_set>

#include <Eigen/Core>

#include "slam/pipeline/sync_slam.hpp"

#include "parameters/parameters.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/keyframes/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_maintenance.hpp"
#include "slam/map/map_search.hpp"
#include "slam/mapping/mapper.hpp"
#include "slam/records/mapper_output.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/multiway_registration.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"

namespace slam {

/// What one `process` call found about loop closure and relocalisation. Key
/// frames are held by id: the step that removes key frames runs before the
/// record is read for publishing.
struct LoopClosureResult {
    bool closed = false;
    int targetId = 0;
    bool icpUsed = false;
    ICP::Result icpResult;
    bool icpProximityTried = false;
    bool icpProximityClosed = false;
    int icpProximityTargetId = 0;
    ICP::Result icpProximityResult;
    bool landmarkLocalized = false;
};

class SyncSlamImpl : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &first,
                 MapperOutputSink &outputProcessor, DebugPublisher *debug, const Components &components);

    ~SyncSlamImpl() override;

    const Map &map() const override { return *map_; }

    bool process(const Slam::Input &input, Slam::Result &result) override { return processOnce(input, result, true); }

private:
    /// What one input's stages hand each other: the key frame being added and
    /// its predecessor, how its odometry link was refined, and what tracking
    /// and loop closure found.
    struct InputState {
        KeyFrame *kf = nullptr;
        KeyFrame *prev = nullptr;
        bool trailRestarted = false;
        bool icpTried = false;
        bool icpOdometryTried = false;
        ICP::Result icpOdometry;
        bool referenceReset = false;
        bool trackingOk = true;
        LoopClosureResult lcr;
    };

    /// What the tracking stage decided for the pending key frame.
    enum class Tracking { commit, discard, rerunOnClearedMap };

    bool processOnce(const Slam::Input &input, Slam::Result &result, bool mayReset);

    /// Stage "key frame": the pending key frame from the input, its point
    /// cloud, its tags, and its odometry link refined by ICP.
    void addKeyFrame(const Slam::Input &input, Slam::Result &result, InputState &s);

    /// Stage "tracking": the pending key frame tracked in the map, relocalised,
    /// or closing a loop; says whether it joins the map.
    Tracking track(const Slam::Input &input, Slam::Result &result, InputState &s, bool mayReset);

    /// Stage "bundle adjustment" of a committed key frame: multiway
    /// registration and global adjustment after a loop closed, local
    /// adjustment otherwise.
    void adjustBundles(const InputState &s);

    /// Stage "result and culling" (after the result is filled): culls map
    /// points and redundant key frames, aligns the map to the odometry, and
    /// moves the creator's reference pose.
    void cullAndAlign(const Slam::Input &input, InputState &s);

    /// Stage "mapper and debug": hands the key frame to the mapper, publishes
    /// the debug map, drops a key frame that was not committed, and fills the
    /// result's mesh and counts.
    void finishInput(const Slam::Input &input, Slam::Result &result, const InputState &s, bool committed);

    static bool trailHolds(const Slam::Input &input, int frameNumber);

    bool needsLocalization() const;

    bool localMapTracking(KeyFrame &kf, bool afterRelocalization);

    void noteRecognition();

    bool confirm(KeyFrame &kf, bool icpTried, LoopClosureResult &lcr, util::SE3 &icpPose);

    bool relocalize(KeyFrame &kf, const Camera &camera, bool icpTried, bool &referenceReset, const cv::Mat *frame0,
                    LoopClosureResult &lcr);

    /// Whether at least half of the recognition's matches reproject at the
    /// key frame's (recognised) pose: each old map point within the map
    /// optimiser's outlier threshold of the key point matched to it. The pose
    /// estimate can be wrong although its matches are right (a wrong
    /// stationary point of the pose finder's least squares); merging the
    /// matches and tracking from such a pose would tie the map to a wrong key
    /// frame, and tracking alone keeps enough points to pass.
    bool matchesAgreeWithPose(const KeyFrame &kf) const;

    /// Positions of the pending key frame's new map points from their depths
    /// and the key frame's pose (points without depth keep theirs).
    void placeNewMapPoints(const KeyFrame &kf);

    bool refineLoopClosureWithIcp(KeyFrame &kf, LoopClosureResult &lcr, util::SE3 &poseOut);

    void detectLoopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried,
                           LoopClosureResult &lcr);

    /// The uncertainty of a new loop-closure link: the key frame's odometry
    /// link when it has one, else the ICP registration's block when ICP gave
    /// the link; false (no link) otherwise.
    bool loopLinkUncertainty(const KeyFrame &kf, const ICP::Result *icp, Uncertainty &out) const;

    void loopClosure(KeyFrame &kf, const Camera &camera, const cv::Mat *frame0, bool icpTried, bool &referenceReset,
                     LoopClosureResult &lcr);

    void noteLoopClosure(const KeyFrame &kf, int targetId);

    /// Loop closure by ICP proximity, when no descriptor loop closure closed.
    void proximityLoopClosure(KeyFrame &kf, bool icpTried, bool &referenceReset, LoopClosureResult &lcr);

    void icpLoopClosure(KeyFrame &kf, LoopClosureResult &lcr);

    bool keyFrameDecision(const KeyFrame &candidate) const;

    void dropKeyFrame(int currentId, KeyFrame &candidate);

    void fillResult(const KeyFrame &kf, Slam::Result &result, bool trackingOk);

    std::unique_ptr<Mapper> buildMapper(MapperOutputSink &outputProcessor, const tracker::FrameSet &frameSet);

    /// Saves the map at `mapSavePath` as the pipeline ends, first keeping the
    /// map an earlier segment of the session left there under its number
    /// (segmentMapPath); each file written or not is reported to the sink.
    void saveMapSegment();

    void reconstructionHook(const MapperOutput &output);

    void publishDebugKeyFrame(const KeyFrame &k, const DebugPublisher::Flags &flags);

    void publishIcp(void (DebugPublisher::*publish)(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                                    const Eigen::Matrix4d &, DebugPublisher::Cloud,
                                                    DebugPublisher::Cloud),
                    const ICP::Result &icp, const util::SE3 &base);

    void publishDebugMap(const KeyFrame &kf, bool committed, const ICP::Result *icpOdometry,
                         const LoopClosureResult &lcr);

    const odometry::Parameters &parameters_;
    const odometry::SlamParameters &p_;
    DebugPublisher *debug_;
    MapperOutputSink &outputSink_;
    int nextMapPointId_ = 1;

    std::unique_ptr<KeyFrameCreator> keyFrameCreator_;
    std::unique_ptr<PoseOptimizer> poseOptimizer_;
    std::unique_ptr<BundleAdjuster> bundleAdjuster_;
    std::unique_ptr<Deduplicator> deduplicator_;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer_;
    std::unique_ptr<ReRecognition> reRecognition_;
    std::unique_ptr<MapCulling> mapCulling_;
    std::unique_ptr<MapSearch> mapSearch_;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction_;
    std::unique_ptr<Map> map_;
    std::unique_ptr<ICP> icp_;
    std::unique_ptr<MultiwayRegistration> multiway_;
    std::unique_ptr<Mapper> mapper_;
    std::unique_ptr<Localizer> localizer_;
    std::unique_ptr<AprilTag> aprilTag_;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer_;

    bool mapLoaded_ = false;
    bool localized_ = true;
    std::uint64_t loopClosures_ = 0;
    std::uint64_t relocalizations_ = 0;
    bool everTracked_ = false;
    int trackingFailures_ = 0;
    int relocalizationFailures_ = 0;
    /// Newest pose-trail frame of the previous input.
    bool hasTrailFrame_ = false;
    int lastTrailFrame_ = 0;

    Eigen::Vector3d alignmentReference_ = Eigen::Vector3d::Zero();
    int alignmentState_ = 0;
    std::uint64_t mapAlignmentCounter_ = 0;

    bool useInputPointCloud_ = false;
    Eigen::Matrix4d imuToOutput_ = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Identity();

    ReRecognition::Result reRecognitionResult_;
    /// The key frame the last recognition names (0: none), taken at once: the
    /// key frame may be removed before the frame ends.
    int recognizedKeyFrameId_ = 0;
    std::unordered_set<int> localMap_;
    FrameList frames_;
};

}  // namespace slam

#endif
