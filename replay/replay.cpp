// The replay: a recording folder fed through a new VIO session.
//
// The reading thread pulls records from the input chain and submits each as a
// job to the 4-deep "replayQueue"; the queue's worker paces frame records
// against the wall clock and feeds them to the session, which (with vioThread
// off) also processes them there. Outputs come back on the session's delivery
// thread to the output handler, which pairs them with the processed frame sets
// for the extended callback.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/video_setup.hpp"
#include "replay/reference_tracks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/math.hpp"
#include "util/processing_queue.hpp"
#include "util/profiler.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/thread.hpp"

namespace lumorix {

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

Replay::Builder Replay::builder(const std::string &folder, Vio::Builder vioBuilder) {
    return Builder(std::make_shared<replay::ReplayBuilderData>(folder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
    if (!data_) std::abort();
    static_cast<replay::ReplayBuilderData &>(*data_).ffmpeg = useFfmpeg;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    if (!data_) std::abort();
    // Only the exception types the header documents leave the builder.
    try {
        return replay::buildInternalReplay(static_cast<replay::ReplayBuilderData &>(*data_));
    } catch (const std::invalid_argument &) {
        throw;
    } catch (const std::runtime_error &) {
        throw;
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(std::string("Replay: malformed JSON: ") + e.what());
    } catch (const std::logic_error &e) {
        throw std::invalid_argument(std::string("Replay: invalid configuration: ") + e.what());
    }
}

}  // namespace lumorix

namespace replay {

namespace {

constexpr int kMaxPendingJobs = 4;
constexpr std::size_t kFrameSetQueueLength = 5;
constexpr std::size_t kCopyPoolCapacity = 100;
constexpr std::size_t kCopyPoolGrowth = 5;
// Records in flight: one being read plus the pending jobs.
constexpr std::size_t kRecordSlots = kMaxPendingJobs + 1;

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

lumorix::Matrix4d identity4() {
    lumorix::Matrix4d m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
    return m;
}

lumorix::Matrix4d multiply(const lumorix::Matrix4d &a, const lumorix::Matrix4d &b) {
    lumorix::Matrix4d out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) out[i][j] += a[i][k] * b[k][j];
    return out;
}

double numberAt(const nlohmann::json &object, const char *key) {
    const auto found = object.find(key);
    if (found == object.end()) fail(std::string("The auxiliary camera has no \"") + key + "\".");
    if (!found->is_number()) fail(std::string("The auxiliary camera's \"") + key + "\" is not a number.");
    return found->get<double>();
}

// The image of camera `index` of a record, or null when it has none (or one
// without pixels).
/// Whether the first frames line of the recording's data.jsonl is of
/// unaligned depth features (addUnalignedStereoDepth): its video 0 is then the
/// depth camera's image and video 1 camera 0's, so the videos' sizes are not
/// those of the cameras with their indices.
bool startsWithUnalignedDepthFeatures(const std::string &jsonlPath) {
    std::ifstream in(jsonlPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"frames\"") == std::string::npos) continue;
        const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object() || !value.contains("frames")) continue;
        const nlohmann::json &frames = value["frames"];
        if (!frames.is_array() || frames.empty() || !frames[0].is_object()) return false;
        const nlohmann::json &first = frames[0];
        const auto type = first.find("type");
        const auto aligned = first.find("aligned");
        return type != first.end() && *type == "depth" && aligned != first.end() && aligned->is_boolean() &&
               !aligned->get<bool>();
    }
    return false;
}

/// The colour format of a frame entry whose line names none.
constexpr lumorix::ColorFormat kUnnamedFormat = lumorix::ColorFormat(5);

const util::Bitmap *imageOf(const odometry::InputRecord &record, int index) {
    if (!record.images) return nullptr;
    const auto found = record.images->find(index);
    if (found == record.images->end() || !found->second || found->second->empty()) return nullptr;
    return found->second.get();
}

const std::uint8_t *pixelsOf(const util::Bitmap *bitmap) {
    return bitmap ? static_cast<const std::uint8_t *>(bitmap->constData()) : nullptr;
}

lumorix::ColorFormat imageFormatOf(const util::Bitmap &bitmap) {
    if (bitmap.channels() > 1) return lumorix::ColorFormat::RGB;
    return bitmap.getMat().depth() == CV_16U ? lumorix::ColorFormat::GRAY16 : lumorix::ColorFormat::GRAY;
}

// A record the dispatch cannot feed: its frames are skipped with a warning.
struct BadFrame : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const util::Bitmap &requireImage(const odometry::InputRecord &record, int index) {
    const util::Bitmap *bitmap = imageOf(record, index);
    if (!bitmap) throw BadFrame("no image of camera " + std::to_string(index));
    if (!bitmap->getMat().isContinuous())
        throw BadFrame("the image of camera " + std::to_string(index) + " has padded rows");
    return *bitmap;
}


bool isDepthFormat(lumorix::ColorFormat format) {
    return format == lumorix::ColorFormat::GRAY || format == lumorix::ColorFormat::GRAY16;
}

// The depth of a depth image must be the one its format names.
void requireDepthImage(const util::Bitmap &depth, lumorix::ColorFormat format, int width, int height) {
    const int expected = format == lumorix::ColorFormat::GRAY16 ? CV_16U : CV_8U;
    if (depth.channels() != 1 || depth.getMat().depth() != expected) {
        throw BadFrame("the depth image does not have the format its line names");
    }
    if (depth.getWidth() != width || depth.getHeight() != height) {
        throw BadFrame("the depth image is " + std::to_string(depth.getWidth()) + "x" +
                       std::to_string(depth.getHeight()) + ", its line says " + std::to_string(width) + "x" +
                       std::to_string(height));
    }
}

// An 8-bit image handed over with the line's format and size must hold them.
void requireImageOf(const util::Bitmap &image, lumorix::ColorFormat format, int width, int height) {
    if (image.getMat().depth() != CV_8U || image.channels() != util::eightBitChannels(format)) {
        throw BadFrame("an image does not have the format its line names");
    }
    if (image.getWidth() != width || image.getHeight() != height) throw BadFrame("an image differs in size");
}

}  // namespace

const char *frameRoadName(FrameRoad road) {
    switch (road) {
    case FrameRoad::MONO_FEATURES: return "tracked features of one camera";
    case FrameRoad::MONO: return "mono images";
    case FrameRoad::RGBD: return "colour and depth images";
    case FrameRoad::DEPTH_FEATURES: return "tracked features with depth images";
    case FrameRoad::STEREO: return "stereo images";
    case FrameRoad::FRAME_SET: return "frame sets";
    case FrameRoad::UNKNOWN: break;
    }
    return "an unknown combination of data and videos";
}

FrameRoad frameRoadOf(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                      const odometry::Parameters &parameters, const CommandLineOptions &options) {
    if (options.useFrameSets || options.useInputFrameSets) return FrameRoad::FRAME_SET;
    if (frames.empty()) return FrameRoad::UNKNOWN;
    const odometry::InputRecord::Frame &f0 = frames[0];
    if ((!parameters.tracker.useStereo && f0.isDepth) || f0.colorFormat == lumorix::ColorFormat::NONE) {
        return FrameRoad::MONO_FEATURES;
    }
    if (videoCount == 1 && !f0.isDepth) return FrameRoad::MONO;
    if (videoCount == 2 && frames.size() >= 2 && frames[1].isDepth) return FrameRoad::RGBD;
    if (videoCount >= 1 && f0.isDepth) return FrameRoad::DEPTH_FEATURES;
    if (videoCount >= 3 && frames.size() >= 3 && parameters.tracker.useStereo) return FrameRoad::FRAME_SET;
    if (videoCount >= 2) return FrameRoad::STEREO;
    return FrameRoad::UNKNOWN;
}

lumorix::ColorFormat depthFeaturesImageFormat(const std::vector<odometry::InputRecord::Frame> &frames) {
    if (frames.size() < 2) return lumorix::ColorFormat::NONE;
    return frames[0].depthUnaligned || frames.size() >= 3 ? frames[1].colorFormat : lumorix::ColorFormat::NONE;
}

std::string checkFrameRecord(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                             FrameRoad road, FrameRoad firstRoad, const odometry::Parameters &parameters) {
    if (road == FrameRoad::UNKNOWN) return "";  // skipped by the dispatch, with a warning
    if (firstRoad != FrameRoad::UNKNOWN && road != firstRoad) {
        return std::string("the frames are ") + frameRoadName(road) + " but the recording began with " +
               frameRoadName(firstRoad);
    }
    const bool stereo = parameters.tracker.useStereo;
    if ((road == FrameRoad::MONO || road == FrameRoad::MONO_FEATURES) && stereo) {
        return std::string("the frames are ") + frameRoadName(road) +
               " but the session is stereo (set useStereo: false for this recording)";
    }
    if (road == FrameRoad::STEREO && !stereo) {
        return "the frames are stereo images but the session is mono (useStereo is false)";
    }
    if (road == FrameRoad::RGBD) {
        if (util::eightBitChannels(frames[0].colorFormat) == 0) return "the colour image of camera 0 has no image format";
        if (!isDepthFormat(frames[1].colorFormat)) return "the depth image of camera 1 is not grey or grey16";
    }
    if (road == FrameRoad::DEPTH_FEATURES) {
        if (!isDepthFormat(frames[0].colorFormat)) return "the depth image of camera 0 is not grey or grey16";
        if (frames.size() >= 2 && frames[1].isDepth) return "camera 1 is a second depth image";
        // The images beside the depth image go to the session with one format.
        if (frames.size() >= 2 && videoCount >= 2 && util::eightBitChannels(depthFeaturesImageFormat(frames)) == 0) {
            return "the images beside the depth image have no image format (camera 1 needs a colour format, and an "
                   "aligned depth image needs three frame entries)";
        }
    }
    return "";
}

std::string combinedConfiguration(const std::string &builderYaml, const std::string &folderYaml) {
    if (builderYaml.empty()) return folderYaml;
    return builderYaml + "\n" + folderYaml;
}

bool readAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out) {
    if (!calibration.is_object()) return false;
    const auto list = calibration.find("auxiliary");
    if (list == calibration.end()) return false;
    if (!list->is_array()) fail("The calibration's \"auxiliary\" is not an array.");
    if (list->empty()) fail("The calibration's \"auxiliary\" list is empty.");
    const nlohmann::json &camera = list->front();
    if (!camera.is_object()) fail("The auxiliary camera is not an object.");

    out.rgbToPrimary = identity4();
    const auto matrix = camera.find("rgbToPrimary");
    if (matrix == camera.end()) fail("The auxiliary camera has no \"rgbToPrimary\".");
    const std::size_t rows = matrix->is_array() ? matrix->size() : 0;
    if (rows != 3 && rows != 4) fail("The auxiliary camera's \"rgbToPrimary\" must be a 3x3 or 4x4 matrix.");
    for (std::size_t i = 0; i < rows; ++i) {
        const nlohmann::json &row = (*matrix)[i];
        if (!row.is_array() || row.size() != rows) {
            fail("The auxiliary camera's \"rgbToPrimary\" must be a 3x3 or 4x4 matrix.");
        }
        for (std::size_t j = 0; j < rows; ++j) {
            if (!row[j].is_number())
                fail("The auxiliary camera's \"rgbToPrimary\" holds a value that is not a number.");
            out.rgbToPrimary[i][j] = row[j].get<double>();
        }
    }

    const double width = numberAt(camera, "imageWidth");
    const double height = numberAt(camera, "imageHeight");
    if (!(width >= 1.0 && height >= 1.0 && width < 1e6 && height < 1e6)) {
        fail("The auxiliary camera's image size is not positive.");
    }
    out.width = int(width);
    out.height = int(height);
    out.intrinsics = api::CameraIntrinsics();
    out.intrinsics.focalLengthX = numberAt(camera, "focalLengthX");
    out.intrinsics.focalLengthY = numberAt(camera, "focalLengthY");
    out.intrinsics.principalPointX = numberAt(camera, "principalPointX");
    out.intrinsics.principalPointY = numberAt(camera, "principalPointY");
    const auto coefficients = camera.find("distortionCoefficients");
    if (coefficients != camera.end()) {
        if (!coefficients->is_array()) fail("The auxiliary camera's \"distortionCoefficients\" is not a list.");
        for (const nlohmann::json &c : *coefficients) {
            if (!c.is_number())
                fail("The auxiliary camera's \"distortionCoefficients\" holds a value that is not a number.");
            out.intrinsics.distortionCoefficients.push_back(c.get<double>());
        }
        out.intrinsics.model = 2;
    } else {
        out.intrinsics.model = 0;
    }
    return true;
}

namespace {

class InternalReplayImpl final : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override { playbackSpeed.store(speed); }
    void setDryRun(bool dryRun) override { feed.store(!dryRun); }
    void setOutputCallback(const OutputCallback &callback) override;
    void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override;
    void close() override;

    void setLineFilter(const LineFilter &filter) override { lineFilter = filter; }
    void setLineCallback(const LineCallback &callback) override { lineCallback = callback; }
    std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type) override;
    void setParameterBlockValue(const api::VisualizationSettings &settings) override {
        if (session) session->setParameterBlockValue(settings);
    }
    void connectDebugAPI(odometry::DebugAPI &debugApi) override {
        if (session) session->connectDebugAPI(debugApi);
    }
    void toggleInputFilter(int kind) override { chain->toggle(kind); }
    CommandLineParameters *getParameters() override { return parameters.get(); }
    api::InternalAPI *getVio() override { return finished.load() ? nullptr : session.get(); }
    bool isFinished() const override { return finished.load(); }
    std::vector<std::string> describeInputChain() const override { return chain->describe(); }
    const util::Profiler *profiler(const std::string &name) const override {
        return name == "Replay" ? replayProfiler.get() : name == "Latency" ? latencyProfiler.get() : nullptr;
    }

private:
    struct Pacer {
        double dataOrigin = 0.0;
        double wallOrigin = 0.0;
        double speed = 1.0;
    };

    void endOfData();
    void awaitDelivery();
    void runJob(std::size_t slot, bool feedRecord);
    void checkRecord(const odometry::InputRecord &record);
    double pace(const odometry::InputRecord &record);
    void feedRecord(const odometry::InputRecord &record);
    void dispatchFrames(const odometry::InputRecord &record, int tag);
    void dispatchTrackerFrameSet(const odometry::InputRecord &record, int tag);
    void dispatchInputFrameSet(const odometry::InputRecord &record, int tag);
    void installOutputHandler();
    void onOutput(std::shared_ptr<const lumorix::VioOutput> output);
    void onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
    lumorix::CameraPose cameraPoseOf(const lumorix::VioOutput &output, int index);
    std::shared_ptr<const lumorix::Frame> colorFrame(const lumorix::VioOutput &output);
    void appendFrameSetFrames(const lumorix::VioOutput &output,
                              std::vector<std::shared_ptr<const lumorix::Frame>> &out);
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &source);
    double now() const { return clock ? clock() : util::steadyClockSeconds(); }

    std::string folder;
    std::shared_ptr<CommandLineParameters> parameters;
    std::function<double()> clock;
    std::function<void(double)> sleepUntil;

    std::atomic<bool> feed{true};
    std::mutex threadMutex;
    std::thread replayThread;
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    LineFilter lineFilter;
    LineCallback lineCallback;
    OutputCallback outputCallback;
    ExtendedOutputCallback extendedOutputCallback;

    std::unique_ptr<VideoInput> colorVideo;
    std::shared_ptr<const lumorix::Camera> colorCamera;
    std::shared_ptr<const tracker::Camera> colorTrackerCamera;
    int colorModel = 0;
    lumorix::Matrix4d rgbToPrimary = identity4();
    std::unique_ptr<tracker::Undistorter> undistorter;
    std::shared_ptr<const lumorix::Camera> undistortedCamera;

    std::mutex frameSetMutex;
    std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> copyPools;
    // The images of a processed frame set, copied when it was handed over
    // (the session reuses its buffers), waiting for the output of its tag.
    struct CollectedFrame {
        int index;
        int poseIndex;
        std::shared_ptr<util::Bitmap> image;
    };
    struct Collected {
        int tag = 0;
        std::vector<CollectedFrame> frames;
    };
    std::deque<Collected> frameSets;
    bool copyPoolWarned = false;

    std::mutex latencyMutex;
    std::deque<std::pair<int, double>> latencies;

    std::unique_ptr<util::Profiler> replayProfiler;
    std::unique_ptr<util::Profiler> latencyProfiler;

    std::shared_ptr<odometry::InputI> reader;
    // The recording reader, for the number of the line a record came from.
    const InputJSONL *jsonl = nullptr;
    // The session input of the first frames record fed: a session keeps the
    // image type it began with.
    FrameRoad firstRoad = FrameRoad::UNKNOWN;
    // Frames skipped by the dispatch (on the queue's worker).
    util::RateLimitedWarning skipWarning{1.0};
    std::vector<int> videoCameras;
    std::unique_ptr<odometry::InputChain> chain;

    std::optional<Pacer> pacer;
    int frameCounter = 1;
    int colorFrameCounter = 1;
    tracker::FrameSet scratchFrameSet;
    std::vector<lumorix::InputFrame> scratchFrames;
    std::vector<lumorix::StereoFeature> stereoFeatureScratch;
    std::vector<std::vector<std::uint8_t>> scratchDescriptors;
    std::vector<lumorix::InputFrame::ExtraData> scratchExtra;
    std::atomic<bool> depthAsFeatures{false};
    std::atomic<bool> depthAligned{false};
    std::atomic<bool> depthFed{false};
    std::vector<tracker::Frame *> effectiveFrames;
    double lastGyroWallTime = -1.0;
    bool poseFallbackWarned = false;
    // Outputs the handler has received, and the session's count of queued
    // outputs when the handler was installed (earlier ones had no receiver).
    std::atomic<std::size_t> delivered{0};
    std::mutex deliveryMutex;
    std::condition_variable deliveryProgress;
    std::size_t queuedBeforeHandler = 0;
    bool handlerInstalled = false;

    std::vector<odometry::InputRecord> records;
    std::size_t nextSlot = 0;

    // Declared last: destroyed first, while everything its callbacks use is
    // still alive. The queue comes before it so that it outlives it too.
    std::unique_ptr<util::BoundedProcessingQueue> queue;
    std::unique_ptr<api::InternalAPI> session;
};

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData &data)
    : folder(data.dataFolder), clock(data.clock), sleepUntil(data.sleepUntil), records(kRecordSlots) {
    queue = std::make_unique<util::BoundedProcessingQueue>(kMaxPendingJobs, "replayQueue");

    parameters = data.parameters ? data.parameters : std::make_shared<CommandLineParameters>(0, nullptr, true);
    odometry::Parameters &p = parameters->parameters;
    if (data.targetFrameRate > 0.0) p.tracker.frameRate = data.targetFrameRate;
    if (!data.imageWidths.empty()) p.tracker.targetFrameWidth = data.imageWidths;

    // Configuration: the folder's file (or the parent's), or a custom file.
    std::string configPath = util::findFileInParentDirectories(util::joinPath(folder, "vio_config.yaml"), 1);
    if (!data.customParametersPath.empty()) {
        configPath = data.customParametersPath;
        if (!util::fileExists(configPath)) fail("Custom parameters not found at " + configPath + ".");
    }
    const std::string folderYaml = configPath.empty() ? std::string() : util::readFile(configPath);
    api::BuilderData &vio = api::builderData(data.vioBuilder);
    const std::string yaml = combinedConfiguration(vio.configurationYaml, folderYaml);
    vio.configurationYaml = yaml;
    {
        ParameterParser parser;
        std::istringstream in(yaml);
        parser.parseYaml(in);
        p.apply(parser);
        parser.checkUnused();
    }
    // The session processes in the thread that feeds it (the queue's worker),
    // and no output is ever dropped; the JSON text and arguments may differ.
    p.odometry.vioThread = false;
    p.odometry.outputQueueOverwrite = false;
    if (!vio.configurationJson.empty()) {
        ParameterParser parser;
        std::istringstream in(vio.configurationJson);
        parser.parseJson(in);
        p.apply(parser);
        parser.checkUnused();
    }
    parameters->parseCommandLine(data.argc, data.argv, true);
    const CommandLineOptions &options = parameters->options;
    p.tracker.flowVisualizationMode = options.displayOpticalFlow;
    p.tracker.epipolarVisualizationMode = options.displayStereoEpipolarCurves;
    p.tracker.storeDetectionMasks = options.displayFeatureDetectionMask;
    if (options.logLevel >= 2) p.verbosity = 2;
    if (options.logLevel >= 3) p.verbosity = 3;
    vio.parameters = parameters;

    if (p.odometry.enableProfiling) {
        util::enableGlobalProfilers(p.odometry.detailedProfiling);
        replayProfiler = std::make_unique<util::Profiler>("Replay", p.odometry.detailedProfiling);
        latencyProfiler = std::make_unique<util::Profiler>("Latency", p.odometry.detailedProfiling);
    }

    reader = odometry::InputI::build(folder, *parameters);
    jsonl = dynamic_cast<const InputJSONL *>(reader.get());
    std::unique_ptr<ReplayVideoSetup> videos =
        setupVideoInputs(folder, data.ffmpeg, *parameters, *reader, videoCameras, colorVideo);

    // Calibration: a text on the builder wins over any file.
    std::string calibrationPath;
    if (!options.calibrationPath.empty()) {
        calibrationPath = options.calibrationPath;
        if (!util::fileExists(calibrationPath)) fail("Custom calibration not found at " + calibrationPath + ".");
    } else {
        calibrationPath = util::findFileInParentDirectories(util::joinPath(folder, "calibration.json"), 1);
    }
    std::string calibration = vio.calibrationJson;
    if (calibration.empty() && !calibrationPath.empty()) calibration = util::readFile(calibrationPath);
    if (calibration.empty()) fail("No calibration found. Place `calibration.json` in the data folder.");
    {
        const nlohmann::json document = nlohmann::json::parse(calibration, nullptr, false);
        if (document.is_discarded()) fail("The calibration is not valid JSON.");
        vio.calibrationJson = calibration;
        vio.cameraScales.clear();
        vio.cameraWidths.clear();
        if (videos && !startsWithUnalignedDepthFeatures(reader->jsonlPath())) {
            for (const auto &entry : videos->cameras) {
                const std::size_t index = std::size_t(entry.first);
                if (vio.cameraScales.size() <= index) {
                    vio.cameraScales.resize(index + 1, -1.0);
                    vio.cameraWidths.resize(index + 1, -1);
                }
                vio.cameraScales[index] = entry.second.scale;
                vio.cameraWidths[index] = entry.second.outputWidth;
            }
        }
        AuxiliaryCamera auxiliary;
        if (colorVideo && readAuxiliaryCamera(document, auxiliary)) {
            rgbToPrimary = auxiliary.rgbToPrimary;
            colorModel = auxiliary.intrinsics.model;
            colorTrackerCamera = tracker::Camera::build(auxiliary.intrinsics, auxiliary.width, auxiliary.height);
            colorCamera = std::make_shared<api::InternalAPI::CameraImpl>(colorTrackerCamera);
        }
    }

    std::unique_ptr<lumorix::Vio> built =
        data.sessionFactory ? data.sessionFactory(data.vioBuilder) : data.vioBuilder.build();
    auto *internal = dynamic_cast<api::InternalAPI *>(built.get());
    if (!internal) fail("The replay's session is not an SDK session.");
    built.release();
    session.reset(internal);

    // The input chain reads pauseData with std::stod: a time that is not a
    // number, or beyond double's range, is refused here by name.
    try {
        odometry::parsePauseData(p.odometry.pauseData);
    } catch (const std::logic_error &) {
        throw std::invalid_argument("Invalid value for pauseData: " + p.odometry.pauseData +
                                    " (every time must be a number within the range of double)");
    }
    chain = std::make_unique<odometry::InputChain>(
        odometry::buildInputFilterChain(reader, folder, &videoCameras, std::move(videos), *parameters));

    if (options.openvx) fail("Compiled without OpenVX support.");
    if (!p.odometry.vioThreadCpuAffinity.empty()) {
        const std::string cpus = p.odometry.vioThreadCpuAffinity;
        queue->enqueue([cpus]() { util::setCpuAffinity(cpus); }, true);
    }
}

InternalReplayImpl::~InternalReplayImpl() {
    close();
    // The session goes first: its delivery thread may still call the handler,
    // which uses the members below.
    queue->enqueue([]() {}, true);
    session.reset();
    chain.reset();
    reader.reset();
    queue.reset();
}

// ---------------------------------------------------------------------------
// Reading, the end of the data and the life cycle.

bool InternalReplayImpl::replayOneLine() {
    started.exchange(true);
    if (!stopRequested.load() && !finished.load()) {
        const std::size_t slot = nextSlot;
        odometry::InputRecord &record = records[slot];
        bool more = false, skip = false;
        try {
            more = chain->next(record);
            skip = more && lineFilter && !lineFilter(record);
            if (more && !skip && feed.load()) checkRecord(record);
        } catch (...) {
            endOfData();
            throw;
        }
        if (skip) return true;
        if (more) {
            nextSlot = (nextSlot + 1) % kRecordSlots;
            // Job n - 4 has finished when the job of record n is accepted, so
            // the slot reused five records later is free by then.
            // Slot and feed switch in one word: the job fits std::function's
            // own storage, so submitting it does not allocate.
            const std::size_t job = slot << 1 | (feed.load() ? 1 : 0);
            queue->enqueue([this, job]() { runJob(job >> 1, (job & 1) != 0); });
            return true;
        }
    }
    endOfData();
    return false;
}

// Runs in the reading thread before the record is queued: a frames record the
// session cannot take ends the replay with the line named.
void InternalReplayImpl::checkRecord(const odometry::InputRecord &record) {
    if (!record.frames) return;
    const FrameRoad road =
        frameRoadOf(*record.frames, videoCameras.size(), parameters->parameters, parameters->options);
    const std::string problem =
        checkFrameRecord(*record.frames, videoCameras.size(), road, firstRoad, parameters->parameters);
    if (!problem.empty()) {
        const std::string line = jsonl ? "data.jsonl line " + std::to_string(jsonl->currentLineNumber())
                                       : "data.jsonl frame " + std::to_string(record.frameNumber);
        throw std::runtime_error(line + ": " + problem + ".");
    }
    if (firstRoad == FrameRoad::UNKNOWN) firstRoad = road;
}

void InternalReplayImpl::endOfData() {
    if (!finished.load()) {
        queue->enqueue([]() {}, true);
        awaitDelivery();
        session.reset();
        finished.store(true);
    }
}

void InternalReplayImpl::runReplay() {
    while (replayOneLine()) {
    }
}

void InternalReplayImpl::startReplay() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (replayThread.joinable()) return;
    replayThread = std::thread([this]() {
        util::setThreadName("replay");
        try {
            runReplay();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Lumorix ERROR: %s\n", e.what());
        }
    });
}

void InternalReplayImpl::close() {
    queue->enqueue([]() {}, true);
    stopRequested.store(true);
    std::lock_guard<std::mutex> lock(threadMutex);
    if (replayThread.joinable()) {
        // The thread sees the stop request at its next line and ends the data.
        replayThread.join();
        replayThread = std::thread();
    }
}

// Destroying a session drops the outputs still waiting for delivery: at the
// end of the data every output made is first handed to the callbacks (with a
// bound, should a receiver never return).
void InternalReplayImpl::awaitDelivery() {
    // With overwriting turned back on, dropped outputs are never delivered.
    if (!session || !handlerInstalled || parameters->parameters.odometry.outputQueueOverwrite) return;
    constexpr double kMaxWaitSeconds = 30.0;
    std::unique_lock<std::mutex> lock(deliveryMutex);
    const bool all = deliveryProgress.wait_for(lock, std::chrono::duration<double>(kMaxWaitSeconds), [this]() {
        return delivered.load() + queuedBeforeHandler >= session->outputsQueued();
    });
    if (!all) util::warn("Replay: outputs still undelivered after %.0f s are dropped.", kMaxWaitSeconds);
}

// ---------------------------------------------------------------------------
// Jobs: pacing and feeding, on the queue's worker.

void InternalReplayImpl::runJob(std::size_t slot, bool feedIt) {
    odometry::InputRecord &record = records[slot];
    try {
        const double wait = pace(record);
        if (feedIt) feedRecord(record);
        if (lineCallback) lineCallback(record, wait);
    } catch (const std::exception &e) {
        util::warn("Replay: a record at %.6f s could not be replayed: %s", record.time, e.what());
    }
    // Hand the decoded images back to their pools now rather than when the
    // slot is read into again.
    if (record.images) record.images->clear();
}

double InternalReplayImpl::pace(const odometry::InputRecord &record) {
    if (!record.frames) return 0.0;
    const double wallNow = now();
    if (!pacer) pacer = Pacer{record.time, wallNow, playbackSpeed.load()};
    if (!(pacer->speed > 0.0)) return 0.0;
    const double ahead = (record.time - pacer->dataOrigin) / pacer->speed - (wallNow - pacer->wallOrigin);
    if (ahead > 1.0) {
        // A gap in the data is skipped, not waited out: move the data-time
        // origin by the data time the gap covers at this speed.
        pacer->dataOrigin += ahead * pacer->speed;
    } else if (ahead > 0.0) {
        if (sleepUntil) {
            sleepUntil(wallNow + ahead);
        } else {
            // Pacing at the playback speed, which the caller asked for: not a wait for work.
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::int64_t(ahead * 1e9)));
        }
    }
    return ahead > 0.0 ? ahead : 0.0;
}

void InternalReplayImpl::feedRecord(const odometry::InputRecord &record) {
    api::InternalAPI &vio = *session;
    const double t = record.time;
    if (record.gyroscope) {
        if (latencyProfiler) lastGyroWallTime = util::steadyClockSeconds();
        vio.addGyro(t, *record.gyroscope);
    }
    if (record.accelerometer) vio.addAcc(t, *record.accelerometer);
    if (record.altitude) vio.addAltitude(t, *record.altitude);
    if (record.vps) vio.addVps(t, *record.vps);
    if (record.gnss) vio.addGnss(record.gnss->time, record.gnss->coordinates, record.gnss->covariance);
    if (record.lidar) vio.addLidar(*record.lidar);
    if (record.externalPose) {
        vio.addAbsolutePose(record.externalPose->pose, record.externalPose->positionCovariance,
                            record.externalPose->orientationVariance);
    }
    if (record.triggerTag > 0) {
        if (latencyProfiler && lastGyroWallTime > 0.0) {
            std::lock_guard<std::mutex> lock(latencyMutex);
            latencies.emplace_back(record.triggerTag, lastGyroWallTime);
        }
        vio.addTrigger(t, record.triggerTag);
    }
    if (record.frames) {
        // Colour-video replays and the extended output pair outputs with
        // frames by the frame counter.
        const int tag = colorVideo || extendedOutputCallback ? frameCounter : record.frameNumber;
        try {
            dispatchFrames(record, tag);
        } catch (const BadFrame &e) {
            // A long damaged stretch must not flood standard error.
            skipWarning.warn("Replay: skipping the frames of record %d: %s.", record.frameNumber, e.what());
        }
        ++frameCounter;
    }
}

void InternalReplayImpl::dispatchFrames(const odometry::InputRecord &record, int tag) {
    if (replayProfiler) replayProfiler->startFrame();
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    if (F.empty()) throw BadFrame("no frame entries");
    const odometry::Parameters &p = parameters->parameters;
    const CommandLineOptions &options = parameters->options;
    api::InternalAPI &vio = *session;
    const std::size_t n = videoCameras.size();
    const odometry::InputRecord::Frame &F0 = F[0];

    if (options.useFrameSets) return dispatchTrackerFrameSet(record, tag);
    if (options.useInputFrameSets) return dispatchInputFrameSet(record, tag);
    // Stereo features recorded without images (addStereoFeatures): two
    // entries of the same tracks and no pixel format. They go back to the
    // same input, the pairs matched by id.
    if (p.tracker.useStereo && F.size() >= 2 && !F0.isDepth && !F[1].isDepth &&
        F0.colorFormat == kUnnamedFormat && F[1].colorFormat == kUnnamedFormat &&
        !imageOf(record, n > 0 ? videoCameras[0] : 0)) {
        stereoFeatureScratch.clear();
        const std::vector<lumorix::MonocularFeature> &right = F[1].features;
        std::size_t j = 0;
        for (const lumorix::MonocularFeature &left : F0.features) {
            if (j >= right.size() || right[j].id != left.id) {
                j = 0;
                while (j < right.size() && right[j].id != left.id) ++j;
                if (j == right.size()) continue;
            }
            lumorix::StereoFeature pair;
            pair.id = left.id;
            pair.left = left.point;
            pair.right = right[j].point;
            stereoFeatureScratch.push_back(pair);
            ++j;
        }
        vio.addStereoFeatures(F0.time, F0.width, F0.height, stereoFeatureScratch.data(), stereoFeatureScratch.size(),
                              tag);
        return;
    }
    if ((!p.tracker.useStereo && F0.isDepth) || F0.colorFormat == lumorix::ColorFormat::NONE) {
        vio.addMonoFeatures(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(), tag);
        return;
    }
    if (n == 1 && !F0.isDepth) {
        const util::Bitmap &image = requireImage(record, videoCameras[0]);
        vio.addMonoFrame(F0.time, image.getWidth(), image.getHeight(), pixelsOf(&image), imageFormatOf(image), tag);
        return;
    }
    if (n == 2 && F.size() >= 2 && F[1].isDepth) {
        const odometry::InputRecord::Frame &F1 = F[1];
        const util::Bitmap &color = requireImage(record, videoCameras[0]);
        const util::Bitmap &depth = requireImage(record, videoCameras[1]);
        if (depth.channels() != 1) {
            throw BadFrame("the depth image has " + std::to_string(depth.channels()) + " channels, not one");
        }
        requireImageOf(color, F0.colorFormat, color.getWidth(), color.getHeight());
        requireDepthImage(depth, F1.colorFormat, depth.getWidth(), depth.getHeight());
        depthFed.store(true);
        if (F1.depthUnaligned) {
            vio.addUnalignedRGBDFrame(F0.time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                                      pixelsOf(&color), pixelsOf(&depth), F0.colorFormat, F1.colorFormat, F1.depthScale,
                                      tag);
        } else {
            depthAligned.store(true);
            vio.addRGBDFrame(F0.time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                             pixelsOf(&color), pixelsOf(&depth), F0.colorFormat, F1.colorFormat, F1.depthScale, tag);
        }
        return;
    }
    if (n >= 1 && F0.isDepth) {
        depthAsFeatures.store(true);
        depthFed.store(true);
        const util::Bitmap &depth = requireImage(record, videoCameras[0]);
        const util::Bitmap *second = F.size() >= 2 && n >= 2 ? &requireImage(record, videoCameras[1]) : nullptr;
        // The session reads the images with the line's sizes and formats.
        if (F0.depthUnaligned) {
            requireDepthImage(depth, F0.colorFormat, F0.depthWidth, F0.depthHeight);
        } else {
            requireDepthImage(depth, F0.colorFormat, F0.width, F0.height);
        }
        if (second) requireImageOf(*second, depthFeaturesImageFormat(F), F0.width, F0.height);
        if (F0.depthUnaligned) {
            vio.addUnalignedStereoDepth(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(),
                                        F0.depthWidth, F0.depthHeight, pixelsOf(&depth), F0.colorFormat, F0.depthScale,
                                        pixelsOf(second), depthFeaturesImageFormat(F), tag);
        } else {
            depthAligned.store(true);
            const util::Bitmap *third = F.size() >= 3 && n >= 3 ? &requireImage(record, videoCameras[2]) : nullptr;
            if (third) requireImageOf(*third, depthFeaturesImageFormat(F), F0.width, F0.height);
            vio.addStereoDepthFeatures(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(),
                                       pixelsOf(&depth), F0.colorFormat, pixelsOf(second), pixelsOf(third),
                                       depthFeaturesImageFormat(F), F0.depthScale, tag);
        }
        return;
    }
    // Frame sets of three or more cameras (addFrameSet) were recorded as one
    // video per camera: they go back as frame sets, not as the stereo pair of
    // their first two cameras.
    if (n >= 3 && F.size() >= 3 && p.tracker.useStereo) return dispatchInputFrameSet(record, tag);
    if (n >= 2) {
        if (F.size() < 2) throw BadFrame("one frame entry for a stereo recording");
        const util::Bitmap &left = requireImage(record, videoCameras[0]);
        const util::Bitmap &right = requireImage(record, videoCameras[1]);
        if (right.getWidth() != left.getWidth() || right.getHeight() != left.getHeight() ||
            right.channels() != left.channels()) {
            throw BadFrame("the stereo images differ in size or format");
        }
        vio.addStereoFrame(F0.time, left.getWidth(), left.getHeight(), pixelsOf(&left), pixelsOf(&right),
                           imageFormatOf(left), tag);
        return;
    }
    throw BadFrame("Unknown data/video combination");
}

void InternalReplayImpl::dispatchTrackerFrameSet(const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    tracker::FrameSet &set = scratchFrameSet;
    set.resize(F.size());
    set.reset(F[0].time, tag, nullptr);
    for (std::size_t i = 0; i < F.size(); ++i) {
        tracker::Frame &frame = *set.frames[i];
        frame.features = F[i].features;
        frame.freakFeatures = F[i].descriptors;
        const util::Bitmap *image = i < videoCameras.size() ? imageOf(record, videoCameras[i]) : nullptr;
        if (image) {
            std::shared_ptr<util::Bitmap> shared = record.images->at(videoCameras[i]);
            (F[i].isDepth ? frame.depthBitmap : frame.bitmap) = std::move(shared);
        } else {
            frame.setWidth(F[i].width);
            frame.setHeight(F[i].height);
        }
    }
    session->addTrackerFrameSet(set);
    for (std::unique_ptr<tracker::Frame> &frame : set.frames) frame->clear();
}

void InternalReplayImpl::dispatchInputFrameSet(const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    scratchFrames.assign(F.size(), lumorix::InputFrame());
    if (scratchDescriptors.size() < F.size()) scratchDescriptors.resize(F.size());
    scratchExtra.assign(F.size(), lumorix::InputFrame::ExtraData());
    for (std::size_t i = 0; i < F.size(); ++i) {
        lumorix::InputFrame &frame = scratchFrames[i];
        frame.features = F[i].features.data();
        frame.featureCount = F[i].features.size();
        if (!F[i].descriptors.empty()) {
            scratchDescriptors[i].clear();
            odometry::appendPublicFreakRecords(F[i].descriptors, scratchDescriptors[i]);
            scratchExtra[i].data = scratchDescriptors[i].data();
            scratchExtra[i].count = F[i].descriptors.size();
            frame.extraData = &scratchExtra[i];
            frame.extraDataType = 7;
        }
        frame.width = F[i].width;
        frame.height = F[i].height;
        frame.isDepth = F[i].isDepth;
        frame.depthScale = float(F[i].depthScale);
        const util::Bitmap *image = i < videoCameras.size() ? imageOf(record, videoCameras[i]) : nullptr;
        if (image) {
            frame.data = image->constData();
            frame.width = image->getWidth();
            frame.height = image->getHeight();
            frame.stride = int(image->getMat().step[0]);
            frame.colorFormat = std::int32_t(image->getColorFormat());
        }
    }
    lumorix::InputFrameSet set;
    set.frames = scratchFrames.data();
    set.frameCount = scratchFrames.size();
    set.time = F[0].time;
    set.tag = tag;
    session->addFrameSet(&set);
}

// ---------------------------------------------------------------------------
// Outputs.

void InternalReplayImpl::installOutputHandler() {
    if (!session) return;
    if (!handlerInstalled) {
        handlerInstalled = true;
        queuedBeforeHandler = session->outputsQueued();
    }
    session->setOutputCallback(
        [this](std::shared_ptr<const lumorix::VioOutput> output) { onOutput(std::move(output)); });
}

void InternalReplayImpl::setOutputCallback(const OutputCallback &callback) {
    outputCallback = callback;
    installOutputHandler();
}

void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback &callback) {
    extendedOutputCallback = callback;
    installOutputHandler();
    if (session) {
        session->setFrameSetCallback(
            [this](std::shared_ptr<const tracker::FrameSet> frameSet) { onFrameSet(std::move(frameSet)); });
    }
}

void InternalReplayImpl::onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
    // Enough frame sets for every output that can still wait in the session's
    // output queue: a receiver slower than the odometry (a replay at full
    // speed) otherwise gets outputs without their frames.
    const std::size_t capacity = kFrameSetQueueLength + parameters->parameters.odometry.vioOutputQueueSize;
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (frameSets.size() >= capacity) frameSets.pop_front();
    Collected collected;
    collected.tag = frameSet->tag;
    const auto add = [&](int index, int poseIndex, const util::Bitmap *bitmap) {
        std::shared_ptr<util::Bitmap> copy;
        if (bitmap && !bitmap->empty()) copy = copyBitmap(*bitmap);
        collected.frames.push_back({index, poseIndex, std::move(copy)});
    };
    const std::shared_ptr<tracker::Image> &primary = frameSet->images[0];
    if (primary) {
        // Stereo images carry a depth frame of their own (disparity): only a
        // record fed with a depth image gives a depth frame here.
        if (depthFed.load() && primary->getDepthFrame()) {
            if (!depthAsFeatures.load()) add(0, 0, primary->getBitmapPointer());
            std::shared_ptr<util::Bitmap> depth = primary->getSharedDepthBitmap();
            add(1, depthAligned.load() ? 0 : 1, depth.get());
        } else {
            for (int i = 0; i < 2; ++i) {
                const std::shared_ptr<tracker::Image> &image = frameSet->images[std::size_t(i)];
                const util::Bitmap *bitmap = image ? image->getBitmapPointer() : nullptr;
                if (bitmap) add(i, i, bitmap);
            }
        }
    } else if (frameSet->hasEffectiveFrames()) {
        frameSet->getEffectiveFrames(effectiveFrames);
        for (std::size_t i = 0; i < effectiveFrames.size(); ++i) {
            add(int(i), int(i), effectiveFrames[i]->bitmap.get());
        }
    }
    frameSets.push_back(std::move(collected));
}

void InternalReplayImpl::onOutput(std::shared_ptr<const lumorix::VioOutput> output) {
    // Counted when done, so that the end of the data waits for this call.
    struct Count {
        InternalReplayImpl &replay;
        ~Count() {
            {
                std::lock_guard<std::mutex> lock(replay.deliveryMutex);
                replay.delivered.fetch_add(1);
            }
            replay.deliveryProgress.notify_all();
        }
    } count{*this};
    if (latencyProfiler) {
        const double wallNow = util::steadyClockSeconds();
        double latency = -1.0;
        {
            std::lock_guard<std::mutex> lock(latencyMutex);
            while (!latencies.empty() && latencies.front().first < output->tag) latencies.pop_front();
            if (!latencies.empty() && latencies.front().first == output->tag) {
                latency = (wallNow - latencies.front().second) * 1000.0;
                latencies.pop_front();
            }
        }
        if (latency > 0.0) latencyProfiler->add("totalLatency", latency);
    }
    if (outputCallback) outputCallback(output);
    if (extendedOutputCallback) {
        std::vector<std::shared_ptr<const lumorix::Frame>> frames;
        if (colorVideo && output->tag > 0) frames.push_back(colorFrame(*output));
        if (output->tag >= 1) appendFrameSetFrames(*output, frames);
        extendedOutputCallback(output, frames);
    }
}

lumorix::CameraPose InternalReplayImpl::cameraPoseOf(const lumorix::VioOutput &output, int index) {
    try {
        return output.getCameraPose(index);
    } catch (const std::out_of_range &) {
        if (!poseFallbackWarned) {
            poseFallbackWarned = true;
            util::warn("Replay: the session has no camera %d; its frames carry camera 0's pose.", index);
        }
        return output.getCameraPose(0);
    }
}

std::shared_ptr<const lumorix::Frame> InternalReplayImpl::colorFrame(const lumorix::VioOutput &output) {
    std::shared_ptr<util::Bitmap> image;
    while (output.tag >= colorFrameCounter) {
        image = colorVideo->nextFrame(colorFrameCounter - 1);
        ++colorFrameCounter;
    }
    if (image && image->empty()) image.reset();

    auto frame = std::make_shared<lumorix::Frame>();
    frame->index = 2;
    // Without a colour camera the frame reports camera 0's pose and no camera.
    lumorix::CameraPose base = cameraPoseOf(output, 0);
    frame->cameraPose.pose = base.pose;
    frame->cameraPose.pose.time = output.pose.time;
    if (colorCamera) {
        frame->cameraPose.pose =
            lumorix::Pose::fromMatrix(output.pose.time, multiply(base.getCameraToWorldMatrix(), rgbToPrimary));
        frame->cameraPose.camera = colorCamera;
        if (image && parameters->parameters.tracker.useRectification && colorModel != 0) {
            if (!undistorter) {
                undistorter = tracker::Undistorter::build(image->getWidth(), image->getHeight(),
                                                          float(colorTrackerCamera->getFocalLength()),
                                                          parameters->parameters.tracker);
                if (undistorter) {
                    const api::CameraIntrinsics target = undistorter->getTargetCamera()->getParameters();
                    const lumorix::Matrix3d k = {{{target.focalLengthX, 0.0, target.principalPointX},
                                                  {0.0, target.focalLengthY, target.principalPointY},
                                                  {0.0, 0.0, 1.0}}};
                    undistortedCamera = lumorix::Camera::buildPinhole(k, image->getWidth(), image->getHeight());
                }
            }
            if (undistorter) {
                image = undistorter->undistort(*image, colorTrackerCamera).bitmap;
                frame->cameraPose.camera = undistortedCamera;
            }
        }
    }
    frame->image = image;
    return frame;
}

void InternalReplayImpl::appendFrameSetFrames(const lumorix::VioOutput &output,
                                              std::vector<std::shared_ptr<const lumorix::Frame>> &out) {
    Collected collected;
    {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        while (!frameSets.empty() && frameSets.front().tag < output.tag) frameSets.pop_front();
        if (frameSets.empty() || frameSets.front().tag != output.tag) return;
        collected = std::move(frameSets.front());
        frameSets.pop_front();
    }
    for (CollectedFrame &entry : collected.frames) {
        auto frame = std::make_shared<lumorix::Frame>();
        frame->index = entry.index;
        frame->cameraPose = cameraPoseOf(output, entry.poseIndex);
        frame->image = std::move(entry.image);
        out.push_back(std::move(frame));
    }
}

std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &source) {
    const int format = int(source.getColorFormat());
    std::unique_ptr<util::Allocator<util::Bitmap>> &pool = copyPools[format];
    if (!pool) {
        const int width = source.getWidth();
        const int height = source.getHeight();
        const lumorix::ColorFormat colorFormat = source.getColorFormat();
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height, colorFormat]() { return util::Bitmap::createZeroed(width, height, colorFormat); },
            "Replay API copyBitmap()", 0, kCopyPoolGrowth, kCopyPoolCapacity, util::AllocatorReport::SILENT);
    }
    // A receiver that keeps every frame would exhaust the pool: beyond its
    // capacity the copies are plain allocations.
    if (pool->heldCount() >= pool->size() && pool->size() + kCopyPoolGrowth > kCopyPoolCapacity) {
        if (!copyPoolWarned) {
            copyPoolWarned = true;
            util::warn("Replay: the receiver holds more than %zu frames; further frames are copied without a pool.",
                       pool->size());
        }
        std::shared_ptr<util::Bitmap> copy = util::Bitmap::createEmpty();
        copy->copyFrom(source);
        return copy;
    }
    std::shared_ptr<util::Bitmap> copy = pool->next();
    copy->copyFrom(source);
    return copy;
}

std::shared_ptr<lumorix::Visualization> InternalReplayImpl::createVisualization(const std::string &type) {
    if (!session) return nullptr;
    std::shared_ptr<lumorix::Visualization> view = session->createVisualization(type);
    if (type == "POSE" && view) loadReferenceTracks(*view, reader->jsonlPath(), parameters->parameters);
    return view;
}

}  // namespace

std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData &data) {
    if (data.dataFolder.empty()) fail("no dataFolder");
    return std::make_unique<InternalReplayImpl>(data);
}

}  // namespace replay
