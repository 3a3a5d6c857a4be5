/*
 * Turns what a replay does to its session into lines of text that a test can compare. A test makes
 * a CleanWorkingDirectory, fills a folder below it with PNG frames, JSON lines and a calibration,
 * then constructs a SpyReplay on that folder. SpyReplay goes through the public builder but
 * replaces the session factory in the builder's record, so the calls the replay makes end up in a
 * SpySession's log. A FakeClock has to be installed through the `adjust` hook, which runs before
 * the replay is built. The working directory and the clock must outlive the replay that uses them.
 */
#ifndef LUMORIX_REPLAY_REPLAY_TEST_SUPPORT_SESSION_HPP
#define LUMORIX_REPLAY_REPLAY_TEST_SUPPORT_SESSION_HPP

// Test code only: a session that logs every call the replay makes, outputs
// with a chosen tag and camera count, a clean working directory per test and
// recording folders of PNG frames.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <lodepng.h>
#include <nlohmann/json.hpp>

#include "api/null_session_test_support.hpp"
#include "lumorix/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/reader/replay_test_support.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/gnss_converter.hpp"

namespace replay_test {

inline std::string n(double v) {
    std::ostringstream out;
    out.precision(12);
    out << v;
    return out.str();
}

// A cheap fingerprint of an image: the plain sum of its bytes. It ignores order, so two images
// with the same bytes in other places give the same text. A null pointer gives "null", which
// differs from the "0" of an all-black image. The caller must pass a length that is readable, as
// the bytes are read without row padding.
inline std::string sum(const std::uint8_t *pixels, std::size_t bytes) {
    if (!pixels) return "null";
    unsigned long long total = 0;
    for (std::size_t i = 0; i < bytes; ++i) total += pixels[i];
    return std::to_string(total);
}

/// Logs every call as one line; thread-safe (the replay feeds on its worker).
class SpySession : public api_test::NullSession {
public:
    // Returns a copy made under the lock, so a test can walk through the lines while the worker
    // goes on adding to the log.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // The logging overrides build their line first and then come here, so the lock is held just
    // for the append. Do not call this with `mutex` already held: std::mutex is not recursive.
    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(line);
    }

    // The callback is stored and not called by the spy. A test plays the part of the session by
    // calling `outputCallback` itself, for example with a FakeOutput.
    void setOutputCallback(const OutputCallback &callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        outputCallback = callback;
    }
    void setFrameSetCallback(const FrameSetCallback &callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        frameSetCallback = callback;
    }
    // Of the vector only x is logged, which is where imuLine puts its `value`: addAcc(0.02, {1,
    // 0.5, -1}) logs "acc 0.02 1".
    void addAcc(double t, const lumorix::Vector3d &v) override { add("acc " + n(t) + " " + n(v.x)); }
    void addGyro(double t, const lumorix::Vector3d &v) override { add("gyro " + n(t) + " " + n(v.x)); }
    void addAltitude(double t, float a) override { add("altitude " + n(t) + " " + n(a)); }
    // Latitude and the first covariance element stand for the whole fix; a change in longitude,
    // altitude or another covariance element does not show in the log.
    void addGnss(double t, const lumorix::WgsCoordinates &c, const lumorix::Matrix3d &cov) override {
        add("gnss " + n(t) + " " + n(c.latitude) + " " + n(cov[0][0]));
    }
    void addVps(double t, const std::vector<lumorix::CameraRayTo3DMatch> &m) override {
        add("vps " + n(t) + " " + std::to_string(m.size()));
    }
    // The features themselves are left out; the line holds their count, so a test of their content
    // needs another way to see them.
    void addMonoFeatures(double t, int w, int h, const lumorix::MonocularFeature *, std::size_t count,
                         int tag) override {
        add("monoFeatures " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(count) +
            " tag " + std::to_string(tag));
    }
    // The sum covers w * h bytes, one per pixel: 48 bytes for an 8x6 image. With a format of
    // several bytes per pixel it covers just the first part of the buffer, 48 of 144 bytes for 8x6
    // with three channels.
    void addMonoFrame(double t, int w, int h, const std::uint8_t *pixels, lumorix::ColorFormat format,
                      int tag) override {
        add("mono " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " format " +
            std::to_string(int(format)) + " sum " + sum(pixels, std::size_t(w) * h) + " tag " + std::to_string(tag));
    }
    // Both sums use the same width and height, left first, so swapped images show up as swapped
    // numbers.
    void addStereoFrame(double t, int w, int h, const std::uint8_t *left, const std::uint8_t *right,
                        lumorix::ColorFormat format, int tag) override {
        add("stereo " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " format " +
            std::to_string(int(format)) + " sums " + sum(left, std::size_t(w) * h) + " " +
            sum(right, std::size_t(w) * h) + " tag " + std::to_string(tag));
    }
    // The colour sum takes w * h bytes and the depth sum dw * dh * 2, because a depth pixel is
    // counted as two bytes. The bytes are added one by one, not as 16-bit values: a depth pixel
    // 0x0102 adds 3.
    void addRGBDFrame(double t, int w, int h, int dw, int dh, const std::uint8_t *color, const std::uint8_t *depth,
                      lumorix::ColorFormat format, lumorix::ColorFormat depthFormat, double scale, int tag) override {
        add("rgbd " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(dw) + "x" +
            std::to_string(dh) + " formats " + std::to_string(int(format)) + " " + std::to_string(int(depthFormat)) +
            " scale " + n(scale) + " sums " + sum(color, std::size_t(w) * h) + " " +
            sum(depth, std::size_t(dw) * dh * 2) + " tag " + std::to_string(tag));
    }
    // The same line as for addRGBDFrame except for its first word, so a test can tell which of the
    // two calls the replay chose.
    void addUnalignedRGBDFrame(double t, int w, int h, int dw, int dh, const std::uint8_t *color,
                               const std::uint8_t *depth, lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                               double scale, int tag) override {
        add("unalignedRgbd " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(dw) +
            "x" + std::to_string(dh) + " formats " + std::to_string(int(format)) + " " +
            std::to_string(int(depthFormat)) + " scale " + n(scale) + " sums " + sum(color, std::size_t(w) * h) + " " +
            sum(depth, std::size_t(dw) * dh * 2) + " tag " + std::to_string(tag));
    }
    // Pointers are logged as "yes" or "null" and not read, so a test can see which images were
    // passed but not what they hold.
    void addStereoDepthFeatures(double t, int w, int h, const lumorix::MonocularFeature *, std::size_t count,
                                const std::uint8_t *depth, lumorix::ColorFormat depthFormat, const std::uint8_t *image,
                                const std::uint8_t *second, lumorix::ColorFormat format, double scale,
                                int tag) override {
        add("depthFeatures " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(count) +
            " depth " + (depth ? "yes" : "null") + " " + std::to_string(int(depthFormat)) + " image " +
            (image ? "yes" : "null") + " second " + (second ? "yes" : "null") + " " + std::to_string(int(format)) +
            " scale " + n(scale) + " tag " + std::to_string(tag));
    }
    void addUnalignedStereoDepth(double t, int w, int h, const lumorix::MonocularFeature *, std::size_t count, int dw,
                                 int dh, const std::uint8_t *depth, lumorix::ColorFormat depthFormat, double scale,
                                 const std::uint8_t *image, lumorix::ColorFormat format, int tag) override {
        add("unalignedDepth " + n(t) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(count) +
            " " + std::to_string(dw) + "x" + std::to_string(dh) + " depth " + (depth ? "yes" : "null") + " " +
            std::to_string(int(depthFormat)) + " scale " + n(scale) + " image " + (image ? "yes" : "null") + " " +
            std::to_string(int(format)) + " tag " + std::to_string(tag));
    }
    // One line for the whole set, with a bracketed part per frame in the set's order. A frame
    // without extra data is logged with a count of 0.
    void addFrameSet(const lumorix::InputFrameSet *set) override {
        std::string line = "frameSet " + n(set->time) + " tag " + std::to_string(set->tag) + " frames " +
                           std::to_string(set->frameCount);
        for (std::size_t i = 0; i < set->frameCount; ++i) {
            const lumorix::InputFrame &f = set->frames[i];
            line += " [" + std::to_string(f.width) + "x" + std::to_string(f.height) + " format " +
                    std::to_string(f.colorFormat) + " data " + (f.data ? "yes" : "null") + " features " +
                    std::to_string(f.featureCount) + " extra " + std::to_string(f.extraData ? f.extraData->count : 0) +
                    "/" + std::to_string(f.extraDataType) + "]";
            // Keeps a copy of the extra data's bytes, 84 per entry, so 2 entries give 168 bytes.
            // If several frames carry extra data the last one wins, and a set without any leaves
            // the earlier copy in place.
            if (f.extraData && f.extraData->count > 0) {
                const auto *bytes = static_cast<const std::uint8_t *>(f.extraData->data);
                lastExtra.assign(bytes, bytes + 84 * f.extraData->count);
            }
        }
        add(line);
    }
    // Tells the kinds of frame apart by their bitmaps: a frame with both logs "[imagedepth
    // features 0 freak 0]" and one with neither starts with "[ features".
    void addTrackerFrameSet(const tracker::FrameSet &set) override {
        std::string line = "trackerFrameSet " + n(set.time) + " tag " + std::to_string(set.tag) + " frames " +
                           std::to_string(set.frames.size());
        for (const auto &frame : set.frames) {
            line += std::string(" [") + (frame->bitmap ? "image" : "") + (frame->depthBitmap ? "depth" : "") +
                    " features " + std::to_string(frame->features.size()) + " freak " +
                    std::to_string(frame->freakFeatures.size()) + "]";
        }
        add(line);
    }
    void addTrigger(double t, int tag) override { add("trigger " + n(t) + " " + std::to_string(tag)); }
    // The throw comes before the logging, so a refused pose leaves no line behind. Just the first
    // covariance element is tested; 0 is accepted.
    void addAbsolutePose(const lumorix::Pose &pose, const lumorix::Matrix3d &covariance, double variance) override {
        // As the session refuses a covariance that is none.
        if (covariance[0][0] < 0.0) throw std::invalid_argument("addAbsolutePose: positionCovariance is negative");
        add("pose " + n(pose.time) + " " + n(pose.position.x) + " " + n(variance));
    }
    // The request is logged and answered with null, so a caller sees a session that has no
    // visualization to offer.
    std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type) override {
        add("visualization " + type);
        return nullptr;
    }
    void visualizeCovariance(cv::Mat &, bool) override {}
    // The same converter is returned on each call, so what one caller sets in it is there for the
    // next. The reference is valid as long as the session lives.
    util::GnssConverter &getGnssConverter() override { return *converter; }
    // The return type is a reference and the spy has no helper to refer to, so a call ends the
    // test process instead of returning something invalid.
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override { std::abort(); }
    void requestVideoVisualization() override {}

    // The hook runs in the destructor's body, when the members still exist, so it may still read
    // the log. It lets a test record when the replay lets go of its session relative to other
    // events.
    ~SpySession() override {
        if (onDestroy) onDestroy();
    }

    OutputCallback outputCallback;
    FrameSetCallback frameSetCallback;
    std::vector<std::uint8_t> lastExtra;
    std::function<void()> onDestroy;

private:
    // Guards `log` and the setting of the two callbacks.
    std::mutex mutex;
    std::vector<std::string> log;
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
};

/// An output with a tag, a pose and `cameras` cameras: camera pose i is the
/// output pose moved by i metres along x; other indices throw as the SDK's do.
class FakeOutput : public lumorix::VioOutput {
public:
    // The parameter `tag` hides the inherited member, hence `this->`. The position is not set
    // here.
    FakeOutput(int tag, int cameras, double time) : cameras(cameras) {
        this->tag = tag;
        pose.time = time;
        pose.orientation = {0.0, 0.0, 0.0, 1.0};
    }
    // Copies the output's pose and then assigns x, so camera 2 is at x = 2 whatever x the output
    // pose has. With `cameras` at 2, indices 0 and 1 are valid, and -1 and 2 throw.
    lumorix::CameraPose getCameraPose(int index) const override {
        if (index < 0 || index >= cameras) throw std::out_of_range("invalid vector subscript");
        lumorix::CameraPose cameraPose;
        cameraPose.pose = pose;
        cameraPose.pose.position.x = index;
        return cameraPose;
    }
    int cameras;
};

/// A fresh temporary folder as the working directory for the test's lifetime
/// (the parameter reader looks at "../data/cmd.json", and the replay at the
/// working directory's vio_config.yaml and calibration.json).
class CleanWorkingDirectory {
public:
    // The working directory belongs to the whole process, so the old one is saved before the
    // change. Two of these objects alive at once must be destroyed in reverse order, or the wrong
    // directory is restored.
    CleanWorkingDirectory() {
        previous = std::filesystem::current_path();
        root = std::make_unique<TempFolder>();
        // The extra "work" level makes "../data" resolve to a place inside this object's own
        // temporary folder rather than in a parent shared with other tests.
        work = root->path + "/work";
        std::filesystem::create_directories(work);
        std::filesystem::current_path(work);
    }
    // The body runs before the members are destroyed, so the process has already left the
    // temporary folder when `root` is released.
    ~CleanWorkingDirectory() { std::filesystem::current_path(previous); }
    /// A new folder below the working directory.
    std::string folder(const std::string &name) const {
        const std::string path = work + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    std::string work;

private:
    std::filesystem::path previous;
    std::unique_ptr<TempFolder> root;
};

/// Two pinhole cameras of width x height, camera 1 10 cm to the right.
inline std::string stereoCalibration(int width = 64, int height = 48, const std::string &extra = "") {
    // Both focal lengths equal the width, which gives a horizontal view of about 53 degrees. The
    // principal point uses integer division: 8x6 gives (4, 3).
    auto camera = [&](double x) {
        return "{\"model\": \"pinhole\", \"focalLengthX\": " + std::to_string(width) +
               ", \"focalLengthY\": " + std::to_string(width) + ", \"principalPointX\": " + std::to_string(width / 2) +
               ", \"principalPointY\": " + std::to_string(height / 2) + ", \"imageWidth\": " + std::to_string(width) +
               ", \"imageHeight\": " + std::to_string(height) + ", \"imuToCamera\": [[1,0,0," + std::to_string(x) +
               "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    // `extra` is pasted directly after the opening brace, so it must be empty or end with a comma.
    // The -0.1 is the x shift from IMU to camera coordinates: a point at IMU x = 0.1 gets x = 0 in
    // camera 1, which therefore sits 0.1 to the right.
    return "{" + extra + "\"cameras\": [" + camera(0.0) + ", " + camera(-0.1) + "]}";
}

/// Grey test image k of camera c.
inline cv::Mat cameraImage(int c, int k, int width, int height) {
    // The offset of 1000 keeps the cameras' image numbers apart as long as k stays below 1000:
    // camera 1, frame 2 is test frame 1002.
    return testFrame(k + 1000 * c, width, height, CV_8UC1);
}

/// cameraImage as PNG file bytes, encoded once per process: the tests write
/// the same images into many folders (one per replay), and each encoding
/// clears a 256 KB table, which was most of their time under ThreadSanitizer.
inline const std::vector<unsigned char> &greyPng(int camera, int k, int width, int height) {
    static std::mutex mutex;
    static std::map<std::array<int, 4>, std::vector<unsigned char>> encoded;
    // Held during the encoding too, so a second thread asking for the same image waits and then
    // finds it finished. The returned reference stays valid after the unlock, because a std::map
    // does not move its entries and a finished one is not changed or removed.
    std::lock_guard<std::mutex> lock(mutex);
    // Adds an empty entry just when the key is new; `added` then tells that the bytes must still
    // be made.
    const auto [entry, added] = encoded.try_emplace({camera, k, width, height});
    if (added) {
        const cv::Mat image = cameraImage(camera, k, width, height);
        if (lodepng::encode(entry->second, image.data, unsigned(width), unsigned(height), LCT_GREY, 8) != 0) {
            // Without this the empty entry would stay, and the next call would return it as if it
            // were a finished PNG.
            encoded.erase(entry);
            throw std::runtime_error("cannot encode a test PNG");
        }
    }
    return entry->second;
}

// ASSERT_EQ needs a function that returns void. It marks the test as failed and leaves this
// function, but the caller goes on. A count of 0 just creates the folder.
inline void writeGreyPngs(const std::string &folder, int camera, int count, int width, int height) {
    std::filesystem::create_directories(folder);
    for (int k = 0; k < count; ++k) {
        ASSERT_EQ(lodepng::save_file(greyPng(camera, k, width, height), pngName(folder, k)), 0u);
    }
}

inline nlohmann::json frameLine(double t, int number, int cameras,
                                const nlohmann::json &extra = nlohmann::json::object()) {
    nlohmann::json entries = nlohmann::json::array();
    for (int c = 0; c < cameras; ++c) {
        nlohmann::json entry = {{"cameraInd", c}, {"time", t}};
        // `extra` is keyed by the camera index as text and overrides the defaults: {"1": {"time":
        // 0.02}} changes the time of camera 1's entry, while camera 0 and the line itself keep
        // `t`.
        if (extra.contains(std::to_string(c))) entry.update(extra[std::to_string(c)]);
        entries.push_back(entry);
    }
    return {{"frames", entries}, {"number", number}, {"time", t}};
}

// The value goes to x; y and z are fixed at 0.5 and -1.0, so the axes can be told apart.
inline nlohmann::json imuLine(double t, bool accelerometer, double value) {
    return {{"sensor", {{"type", accelerometer ? "accelerometer" : "gyroscope"}, {"values", {value, 0.5, -1.0}}}},
            {"time", t}};
}

inline void writeJsonLines(const std::string &folder, const std::vector<nlohmann::json> &lines) {
    // The version line comes before the given ones. dump() without an indent writes no line
    // breaks, so each JSON value stays on one line.
    std::vector<std::string> text = {R"({"version":"1.0.0"})"};
    for (const nlohmann::json &line : lines) text.push_back(line.dump());
    writeLines(folder, text);
}

/// A replay of `folder` whose session is a SpySession (kept in `spy`, owned by
/// the replay); `adjust` may change the builder's record first.
struct SpyReplay {
    // The session factory and `adjust` must be in place before buildInternalReplay runs. The
    // factory holds `this`, so the SpyReplay must stay where it was constructed for as long as the
    // factory can be called.
    explicit SpyReplay(const std::string &folder, const std::string &yaml = "",
                       const std::function<void(replay::ReplayBuilderData &)> &adjust = nullptr) {
        lumorix::Vio::Builder vio = lumorix::Vio::builder();
        if (!yaml.empty()) vio.setConfigurationYAML(yaml);
        lumorix::Replay::Builder builder = lumorix::Replay::builder(folder, vio);
        auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
        data.sessionFactory = [this](lumorix::Vio::Builder &) {
            auto session = std::make_unique<SpySession>();
            // The raw pointer is taken before the session is moved out. It is valid while the
            // replay keeps the session, and a second call of the factory would make it point to
            // the newer one.
            spy = session.get();
            return std::unique_ptr<lumorix::Vio>(std::move(session));
        };
        // Runs after the factory is set, so it can replace that too; `spy` then stays null.
        if (adjust) adjust(data);
        replay = replay::buildInternalReplay(data);
    }
    std::unique_ptr<replay::InternalReplay> replay;
    SpySession *spy = nullptr;
};

/// A clock that only moves when the replay sleeps (or the test moves it).
struct FakeClock {
    // Both functions hold `this`, so the clock must neither move nor be destroyed before the
    // replay. A sleep returns at once: at 100 with a target of 100.5 it records 0.5 and sets `now`
    // to 100.5. A target in the past records a negative length and moves the clock back.
    void install(replay::ReplayBuilderData &data) {
        data.clock = [this]() { return now; };
        data.sleepUntil = [this](double until) {
            sleeps.push_back(until - now);
            now = until;
        };
    }
    double now = 100.0;
    std::vector<double> sleeps;
};

}  // namespace replay_test

#endif
