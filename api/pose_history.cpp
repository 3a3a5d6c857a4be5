/*
 * Keeps one pose trail per source id together with a table of drawing styles, both guarded by a
 * single mutex. Poses arrive one at a time, from session outputs or trackers, or as whole trails
 * that replace the old one; GNSS coordinates are first converted to local east-north-up positions.
 * Readers get copies, so they can draw without holding the lock. Growth of source 0 drives the
 * trimming: when it exceeds its limit, the other trails are cut at the same point in time.
 */
#include "api/pose_history.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "lumorix/vio_output.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "util/gnss_converter.hpp"

namespace api {
namespace {

using Styles = PoseHistoryHandler::Styles;
using SourceStyle = PoseHistoryHandler::SourceStyle;
using Trail = PoseHistoryHandler::Trail;

Styles defaultStyles() {
    Styles s;
    // Colours are given on a 0 to 255 scale with the fourth channel left at 0; visibility and the
    // data flag keep their defaults.
    auto add = [&s](int id, const char *name, double r, double g, double b) {
        SourceStyle style;
        style.color = {r, g, b, 0.0};
        style.name = name;
        s.styles[id] = style;
    };
    add(0, "Our", 0, 0, 255);
    add(1, "Ground truth", 255, 165, 0);
    add(2, "Our ENU", 0, 0, 0);
    for (int id : {5, 11, 12, 13, 14, 18}) add(id, "External", 0, 255, 0);
    add(6, "Our prev", 110, 110, 140);
    add(7, "GPS", 170, 0, 0);
    add(8, "RTK-GPS", 255, 255, 255);
    add(9, "Altitude", 0, 255, 0);
    add(10, "VPS", 0, 0, 0);
    add(15, "Varjo", 255, 128, 0);
    add(16, "VIVE tracker", 255, 255, 255);
    add(17, "robot", 0, 255, 0);
    add(19, "Unknown", 255, 255, 255);
    return s;
}

// Looks up with find rather than operator[], so an unknown id throws instead of silently gaining a
// default style. Being a template, it serves const and mutable tables alike.
template <class Map>
auto &styleAt(Map &styles, int id) {
    auto it = styles.find(id);
    if (it == styles.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

// The orientation is all zeros, which is not a rotation, so only time and position of such a pose
// carry meaning.
lumorix::Pose enuPose(double time, const Eigen::Vector3d &enu) {
    lumorix::Pose pose;
    pose.time = time;
    pose.position = {enu.x(), enu.y(), enu.z()};
    pose.orientation = {0.0, 0.0, 0.0, 0.0};
    return pose;
}

class PoseHistoryHandlerImpl final : public PoseHistoryHandler {
public:
    // Creates the empty trail of source 0, so getHistories contains that key before the first
    // output.
    PoseHistoryHandlerImpl() : styles_(defaultStyles()) { histories_[0]; }

    void setVisible(int source, bool visible) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (source == 11) {
            for (int id : {11, 5, 13, 12}) styleAt(styles_.styles, id).visible = visible;
        } else {
            styleAt(styles_.styles, source).visible = visible;
        }
    }

    bool isVisible(int source) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return styleAt(styles_.styles, source).visible;
    }

    // Reads the flag in the style table, not the trails: adding poses does not set it, only
    // setStyles can change it.
    bool hasData(int source) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return styleAt(styles_.styles, source).hasData;
    }

    void setAlignReference(bool locked) override {
        std::lock_guard<std::mutex> lock(mutex_);
        styles_.alignmentLocked = locked;
    }

    void setHistory(int source, const Trail &poses) override {
        std::lock_guard<std::mutex> lock(mutex_);
        histories_[source] = poses;
    }

    void setGnssHistory(int source, const std::vector<GnssSample> &samples, util::GnssConverter &converter) override {
        if (source != 7 && source != 8) return;
        Trail trail;
        trail.reserve(samples.size());
        for (const GnssSample &sample : samples) {
            const double accuracy = horizontalAccuracy(sample.covariance);
            trail.push_back(enuPose(sample.time, converter.toEnu(sample.coordinates, accuracy, -1.0)));
        }
        // Locked only now, so converting a long track does not hold up the other callers.
        std::lock_guard<std::mutex> lock(mutex_);
        histories_[source] = std::move(trail);
    }

    Trail getHistory(int source) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = histories_.find(source);
        return it == histories_.end() ? Trail() : it->second;
    }

    void addSource5Pose(const lumorix::Pose &pose) override { append(5, pose); }
    void addSource13Pose(int, const lumorix::Pose &pose) override { append(13, pose); }
    void addSource12Pose(int, const lumorix::Pose &pose) override { append(12, pose); }

    void addOutput(const lumorix::VioOutput &output, util::GnssConverter &converter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        histories_[0].push_back(output.pose);
        trim();
        if (output.globalPose) {
            // Stamped with the output's own pose time, which keeps source 2 comparable with the
            // cut time taken from source 0.
            histories_[2].push_back(enuPose(output.pose.time, converter.toEnu(output.globalPose->coordinates, 1.0, -1.0)));
        }
    }

    Histories getHistories() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return histories_;
    }

    Styles getStyles() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return styles_;
    }

    // Replaces the whole table, alignment flags included; ids absent from the new one throw in the
    // style methods afterwards.
    void setStyles(const Styles &styles) override {
        std::lock_guard<std::mutex> lock(mutex_);
        styles_ = styles;
    }

private:
    // Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
    // It never trims; that happens only in addOutput.
    void append(int source, const lumorix::Pose &pose) {
        std::lock_guard<std::mutex> lock(mutex_);
        histories_[source].push_back(pose);
    }

    // Keeps source 0 at most kMaxOwnPoses long; the other sources lose what
    // lies before the new start of source 0.
    void trim() {
        // The caller must hold the mutex. With 7501 poses, the first 200 go and 7301 remain, so
        // the next cut comes 200 outputs later.
        Trail &own = histories_[0];
        if (own.size() <= kMaxOwnPoses) return;
        // Read before the erase, which shifts the indices: this is the time of the first pose that
        // stays.
        const double cut = own[kTrimCount].time;
        own.erase(own.begin(), own.begin() + kTrimCount);
        for (auto &[id, trail] : histories_) {
            if (id == 0) continue;
            // Relies on trails being in time order, since the search stops at the first pose not
            // older than the cut.
            auto first = std::find_if(trail.begin(), trail.end(), [cut](const lumorix::Pose &p) { return p.time >= cut; });
            if (first != trail.end()) trail.erase(trail.begin(), first);
        }
    }

    mutable std::mutex mutex_;
    Histories histories_;
    Styles styles_;
};

}  // namespace

std::unique_ptr<PoseHistoryHandler> PoseHistoryHandler::create() { return std::make_unique<PoseHistoryHandlerImpl>(); }

}  // namespace api
