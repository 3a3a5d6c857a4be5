#ifndef LUMORIX_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP
#define LUMORIX_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP

// Joint refinement of key-frame poses, map-point positions and, on long maps,
// camera parameters, in place on the map.
//
// Four runs:
//  - local: the newest key frames (a window of localBundleAdjustmentKeyFrames,
//    stopping at firstFreeKeyFrameId) free with their map points, the key frame
//    before the window and up to localBundleAdjustmentFixedKeyFrames neighbours
//    fixed, chosen alternately nearest to the newest key frame and farthest
//    from those already chosen; small maps get a global run instead;
//  - global: every stored key frame, the first fixed unless the gauge is fixed
//    otherwise (landmarks, setGaugeFixed);
//  - VIO: every key frame except a given fixed set, not applied back;
//  - post-loop-closure: the key frames back to the loop key frame, which is fixed.
// After each solve the map points outside the slice are recomputed from the
// depths seen by the moved key frames, outlier observations are removed, map
// points behind a camera or beyond maxMapPointDistance are removed, and
// observation depths are refreshed.
//
// Status: 0 the cost decreased, 1 nothing solved or not decreased, 2 failure.
// Threads: none; used from the SLAM thread.

#include <functional>
#include <memory>
#include <vector>

#include "parameters/parameters_fwd.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_slice.hpp"

namespace slam {

class MapOptimizer;

class BundleAdjuster {
public:
    using Status = int;
    using WeightFunction = MapSlice::Builder::WeightFunction;

    /// The parameters are read on every call: they must outlive the adjuster.
    static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters &parameters);
    static std::unique_ptr<BundleAdjuster> create(odometry::Parameters &&) = delete;  // would dangle
    virtual ~BundleAdjuster() = default;

    /// -1 as firstFreeKeyFrameId and an empty weight function impose nothing.
    virtual Status localBundleAdjustment(Map &map, int firstFreeKeyFrameId, const WeightFunction &weight) = 0;
    virtual Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds,
                                       const WeightFunction &weight) = 0;
    virtual Status globalBundleAdjustment(Map &map) = 0;
    virtual Status loopClosureBundleAdjustment(Map &map, const int &loopKeyFrameId) = 0;
    /// From now on global runs fix no key frame.
    virtual void setGaugeFixed() = 0;
    /// Queries about the last run, for the debug map.
    virtual bool sliceHasItem(int id) const = 0;
    virtual bool sliceHasMapPoint(int id) const = 0;
    virtual bool sliceHasKeyFrame(int id) const = 0;
    virtual bool sliceHasFixedKeyFrame(int id) const = 0;
    virtual bool isSliceReference(int id) const = 0;
    virtual void emptyHook() {}
    virtual MapOptimizer &mapOptimizer() = 0;
    /// The slice a global run would solve, built without solving; valid until
    /// the next run (the previous slice when the counts are too small).
    virtual const MapSlice &globalBundleAdjustmentSlice(Map &map) = 0;
};

}  // namespace slam

#endif
