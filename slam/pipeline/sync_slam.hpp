#ifndef LUMORIX_SLAM_SYNC_SLAM_HPP
#define LUMORIX_SLAM_SYNC_SLAM_HPP

// The whole SLAM back end for one session, run in the calling thread: one
// `process` call turns one input into a key frame of the map, tracks it against
// the local map (or relocalises, or closes a loop), refines and culls the map,
// fills the result, feeds the mapper and describes the map to the debug sink.
// Its destruction runs the end-of-session work: final optimisation rounds, the
// map save, the final mapper output and the JSON debug map.
//
// With enableProfiling, while the process-wide "SLAM" profiler is on, each
// input opens a profiler frame and adds its milliseconds per stage: "key
// frame", "tracking" (relocalisation, loop closure or local-map tracking),
// "bundle adjustment", "result and culling", "mapper and debug".
//
// Single-threaded and lock-free: slam::Slam runs it on one thread.

#include <functional>
#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/records/slam.hpp"

namespace slam {

class DebugPublisher;
class Deduplicator;
class Map;
struct KeyFrame;
class MapSearch;

/// Factories of the place-recognition, relocalisation, loop-closure,
/// registration, tag and reconstruction components. The defaults are the
/// components' own factories; tests put scripted components here.
struct SyncSlamComponents {
    std::function<std::unique_ptr<LoopClosureOptimizer>(Deduplicator &, const odometry::Parameters &,
                                                        DebugPublisher *)>
        loopClosureOptimizer = &LoopClosureOptimizer::create;
    std::function<std::unique_ptr<ReRecognition>(const odometry::Parameters &, DebugPublisher *)>
        reRecognition = &ReRecognition::create;
    /// The dense reconstruction worker (null with `meshEnabled` off).
    std::function<std::unique_ptr<reconstruction::Reconstruction>(const odometry::SlamParameters &)>
        reconstruction = &reconstruction::Reconstruction::create;
    std::function<std::unique_ptr<ICP>(const odometry::Parameters &, MapSearch *)> icp = &ICP::create;
    std::function<std::unique_ptr<Localizer>(ReRecognition &)> localizer = &Localizer::create;
    std::function<std::unique_ptr<AprilTag>(const odometry::Parameters &, DebugPublisher *)> aprilTag =
        &AprilTag::create;
    std::function<std::unique_ptr<LandmarkLocalizer>(const odometry::SlamParameters &, LoopClosureOptimizer &)>
        landmarkLocalizer = &LandmarkLocalizer::create;
};

class SyncSlam {
public:
    using Components = SyncSlamComponents;

    virtual ~SyncSlam() = default;

    /// Processes one input into `result` (cleared first, list storage kept).
    /// Always true. An empty pose trail is the fatal check x:902.
    virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;

    /// The session's map (for inspection between calls).
    virtual const Map &map() const = 0;

    /// `parameters`, `mapperOutputs` and `debug` (may be null) must outlive
    /// the object. The first input supplies the cameras and frame layout; its
    /// frame set must hold at least one tracker frame. With mapLoadPath set,
    /// loads that map: fatal "mapLoadPath requires: -fixedMap" without
    /// fixedMap, loadMap's fatal errors for a file the reader refuses (among
    /// them a map with key frames but no map points, or the reverse; the
    /// session's builder refuses such files with an exception first).
    static std::unique_ptr<SyncSlam> create(const odometry::Parameters &parameters, const Slam::Input &first,
                                            MapperOutputSink &mapperOutputs, DebugPublisher *debug,
                                            const Components &components = Components());
};

/// Replaces the odometry links a -> b and b -> c and key frame b by one link
/// a -> c: relative pose r(b -> c) * r(a -> b), uncertainty the element-wise
/// sum. Both links must exist.
void mergeOdometryLinks(int a, int b, int c, Map &map);

/// Whether the previous key frame stays once the next one is committed: kept
/// with an outgoing loop-closure link, with landmark observations while the
/// map is not localized, with the first of a run of kind-1 external poses;
/// dropped when an older key frame looks the same way (within
/// keyFrameRedundancyAngle) from closer than keyFrameRedundancyDistance.
bool keepKeyFrame(const Map &map, const KeyFrame &candidate, bool mapLocalized,
                  const odometry::SlamParameters &parameters);

}  // namespace slam

#endif
