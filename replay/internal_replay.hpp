#ifndef LUMORIX_REPLAY_INTERNAL_REPLAY_HPP
#define LUMORIX_REPLAY_INTERNAL_REPLAY_HPP

// The replay as tools and tests see it: the builder's full record (beyond
// the public setters), the internal operations (line filter and callback,
// visualizations, run-time input filters, the session) and the helpers of
// its construction.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumorix/replay.hpp"
#include "parameters/camera_calibration.hpp"
#include "replay/reader/input_record.hpp"

struct CommandLineParameters;
struct CommandLineOptions;

namespace odometry {
struct DebugAPI;
struct Parameters;
}  // namespace odometry
namespace util {
class Profiler;
}
namespace api {
class InternalAPI;
struct VisualizationSettings;
}  // namespace api

namespace replay {

/// What a replay is built from. Only `dataFolder`, `vioBuilder` and `ffmpeg`
/// are reachable through lumorix::Replay::Builder; tools may set the rest.
struct ReplayBuilderData : lumorix::Replay::Builder::Data {
    ReplayBuilderData(std::string folder, lumorix::Vio::Builder builder)
        : dataFolder(std::move(folder)), vioBuilder(std::move(builder)) {}

    std::string dataFolder;
    /// Replaces the folder's vio_config.yaml when not empty.
    std::string customParametersPath;
    lumorix::Vio::Builder vioBuilder;
    bool ffmpeg = true;
    /// Used instead of a record of the replay's own when set.
    std::shared_ptr<CommandLineParameters> parameters;
    /// Command-line style arguments ("-key=value"), applied after the
    /// configuration texts; the vector must outlive build().
    int argc = 0;
    char **argv = nullptr;
    /// Written into the target `frameRate` when above 0.
    double targetFrameRate = -1.0;
    /// Replaces `targetFrameWidth` when not empty.
    std::vector<int> imageWidths;

    // Seams for tests and tools; empty means the real thing.
    /// Makes the session from the filled VIO builder (instead of its build()).
    /// The result must be an api::InternalAPI.
    std::function<std::unique_ptr<lumorix::Vio>(lumorix::Vio::Builder &)> sessionFactory;
    /// The monotonic clock in seconds, and a sleep until a time of that clock.
    std::function<double()> clock;
    std::function<void(double)> sleepUntil;
};

class InternalReplay : public lumorix::Replay {
public:
    using LineFilter = std::function<bool(const odometry::InputRecord &)>;
    /// The replayed record and the time its feeding waited for the schedule
    /// (seconds; 0 when it did not wait). Called on the replay's worker.
    using LineCallback = std::function<void(const odometry::InputRecord &, double)>;

    /// As runReplay, calling `goOn` in the calling thread after each record
    /// read: when it returns false the loop ends and the replay stays open
    /// (runReplay may go on with it, close ends it). Throws as runReplay.
    virtual void runReplayWhile(const std::function<bool()> &goOn) = 0;
    /// Records for which the filter returns false are skipped (reading thread).
    virtual void setLineFilter(const LineFilter &filter) = 0;
    virtual void setLineCallback(const LineCallback &callback) = 0;
    /// The session's view of that type; "POSE" also shows the recording's
    /// reference tracks. Null after the end of the data.
    virtual std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type) = 0;
    virtual void setParameterBlockValue(const api::VisualizationSettings &settings) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    /// 0 toggles the GNSS and external-pose pause, 1 the simulated occlusion;
    /// other kinds do nothing. Any thread, any time.
    virtual void toggleInputFilter(int kind) = 0;
    virtual CommandLineParameters *getParameters() = 0;
    /// The session; null once the data has ended.
    virtual api::InternalAPI *getVio() = 0;
    virtual bool isFinished() const = 0;
    /// The links of the input chain, source first.
    virtual std::vector<std::string> describeInputChain() const = 0;
    /// The replay's own profiler "Replay" (frames dispatched) or "Latency"
    /// ("totalLatency": milliseconds from the last gyroscope sample before a
    /// trigger to the delivery of its output); null without `enableProfiling`.
    virtual const util::Profiler *profiler(const std::string &name) const = 0;
};

/// Builds a replay from the record (see lumorix::Replay::Builder::build).
std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData &data);

/// What the replay throws, once its session has ended and every output was
/// delivered, when a map file the session was asked to save could not be
/// written (see lumorix::Replay): `what()` joins the messages with "; ".
struct UnsavedMapError : std::runtime_error {
    /// Each file not written: its path and the message naming the reason.
    struct File {
        std::string path;
        std::string message;
    };
    explicit UnsavedMapError(std::vector<File> files);
    std::vector<File> files;
};

/// A replay destroyed on one of its own threads (inside one of its callbacks,
/// on its reading thread) cannot be closed there, as closing waits for those
/// threads: it is stopped, and closed and destroyed on a thread of its own
/// (ending its session, which saves the map and mesh it was asked to). Waits
/// until every such replay has been destroyed (not from one of a replay's
/// callbacks); the Python module calls it at interpreter exit, a program may
/// call it before it ends.
void awaitReplaysClosingElsewhere();

/// The colour camera of a calibration's "auxiliary" list (its first element).
struct AuxiliaryCamera {
    api::CameraIntrinsics intrinsics;
    int width = 0;
    int height = 0;
    /// Colour camera to primary camera; the identity outside the given block.
    lumorix::Matrix4d rgbToPrimary{};
};

/// Reads the auxiliary camera of a parsed calibration; false when the
/// calibration has none. Throws std::runtime_error naming the problem for a
/// list that is not an array or is empty, a missing or non-numeric key, and
/// an "rgbToPrimary" that is not 3x3 or 4x4.
bool readAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out);

/// The session input a frames record goes to. A session keeps the image type
/// of its first frames, so every frames record of a replay must take the road
/// of the first.
enum class FrameRoad { UNKNOWN, MONO_FEATURES, MONO, RGBD, DEPTH_FEATURES, STEREO, FRAME_SET };

/// The road of a frames record with `videoCount` camera videos (the order in
/// which the replay's dispatch tests them); UNKNOWN when none fits.
FrameRoad frameRoadOf(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                      const odometry::Parameters &parameters, const CommandLineOptions &options);

/// Words for a road in messages.
const char *frameRoadName(FrameRoad road);

/// The format the images beside a depth image are handed over with.
lumorix::ColorFormat depthFeaturesImageFormat(const std::vector<odometry::InputRecord::Frame> &frames);

/// Why the session cannot take a frames record on `road` after a replay whose
/// first frames took `firstRoad` (UNKNOWN before the first): another road, a
/// mono road in a stereo session or the reverse, formats the session cannot
/// read. Empty when it can (an UNKNOWN road is left to the dispatch, which
/// skips it with a warning).
std::string checkFrameRecord(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                             FrameRoad road, FrameRoad firstRoad, const odometry::Parameters &parameters);

/// The configuration text a replay applies: the builder's YAML, a line feed,
/// then the folder's file (whose keys win, as the last value of a key is read).
std::string combinedConfiguration(const std::string &builderYaml, const std::string &folderYaml);

}  // namespace replay

#endif
