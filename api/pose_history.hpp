#ifndef LUMORIX_API_POSE_HISTORY_HPP
#define LUMORIX_API_POSE_HISTORY_HPP

// Pose trails of the pose view, kept per source id with each source's drawing
// style: the session's own outputs (0), the same outputs placed by their GNSS
// position (2) and reference trails loaded by a replay (ground truth,
// external trackers, GNSS receivers).
//
// Every operation takes the handler's one mutex, so the view's update, its
// drawing and a replay's loader may call it from different threads.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/types.hpp"

namespace lumorix {
class VioOutput;
}
namespace util {
class GnssConverter;
}

namespace api {

class PoseHistoryHandler {
public:
    /// How one source is drawn. A style made by default is visible, has no
    /// data, an empty name and colour 0, 0, 0, 0.
    struct SourceStyle {
        /// Channel values of the drawing colour (red, green, blue, 0).
        std::array<double, 4> color{};
        std::string name;
        bool visible = true;
        /// The source's trail has been drawn non-empty at least once.
        bool hasData = false;
    };

    struct Styles {
        std::map<int, SourceStyle> styles;
        /// Set by the trajectory plot the first time it aligns; every later
        /// drawing aligns too.
        bool alignmentActive = false;
        /// Reference alignment fixed by the caller: the plot never aligns.
        bool alignmentLocked = false;
    };

    /// One GNSS fix of a reference track.
    struct GnssSample {
        lumorix::WgsCoordinates coordinates;
        double time = 0.0;
        /// ENU position covariance, row by row.
        lumorix::Matrix3d covariance{};
    };

    using Trail = std::vector<lumorix::Pose>;
    using Histories = std::map<int, Trail>;

    /// Source 0 can hold at most this many poses; one more cuts the first
    /// kTrimCount of it and everything older in the other sources.
    static constexpr std::size_t kMaxOwnPoses = 7500;
    static constexpr std::size_t kTrimCount = 200;

    /// A handler holding an empty trail for source 0 and the style table:
    /// 0 "Our", 1 "Ground truth", 2 "Our ENU", 5 and 11 to 14 and 18 "External",
    /// 6 "Our prev", 7 "GPS", 8 "RTK-GPS", 9 "Altitude", 10 "VPS", 15 "Varjo",
    /// 16 "VIVE tracker", 17 "robot", 19 "Unknown". Ids 3 and 4 have no style.
    static std::unique_ptr<PoseHistoryHandler> create();

    /// Style flags. Ids without a style throw std::out_of_range ("invalid
    /// map<K, T> key"). Source 11 stands for the group 11, 5, 13, 12 (set in
    /// that order; a missing one throws after those before it were set).
    virtual void setVisible(int source, bool visible) = 0;
    virtual bool isVisible(int source) const = 0;
    virtual bool hasData(int source) const = 0;
    /// Sets `alignmentLocked`.
    virtual void setAlignReference(bool locked) = 0;

    virtual ~PoseHistoryHandler() = default;

    /// Replaces the source's trail with a copy of `poses`.
    virtual void setHistory(int source, const Trail &poses) = 0;
    /// For sources 7 and 8 only: replaces the trail with the fixes converted to
    /// local east-north-up positions (orientation all zero). Other ids are
    /// left alone.
    virtual void setGnssHistory(int source, const std::vector<GnssSample> &samples, util::GnssConverter &converter) = 0;
    /// A copy of the source's trail; empty when it has none.
    virtual Trail getHistory(int source) const = 0;
    virtual void addSource5Pose(const lumorix::Pose &pose) = 0;
    virtual void addSource13Pose(int ignored, const lumorix::Pose &pose) = 0;
    virtual void addSource12Pose(int ignored, const lumorix::Pose &pose) = 0;
    /// Appends the output's pose to source 0 and trims; when the output has a
    /// global pose, appends its east-north-up position (fix always accepted)
    /// to source 2.
    virtual void addOutput(const lumorix::VioOutput &output, util::GnssConverter &converter) = 0;
    virtual Histories getHistories() const = 0;
    virtual Styles getStyles() const = 0;
    virtual void setStyles(const Styles &styles) = 0;
};

}  // namespace api

#endif
