// The replay: a recording folder fed through a new VIO session.
//
// The reading thread pulls records from the input chain and submits each as a
// job to the 4-deep "replayQueue"; the queue's worker paces frame records
// against the wall clock and feeds them to the session, which (with vioThread
// off) also processes them there. Outputs come back on the session's delivery
// thread to the output handler, which pairs them with the processed frame sets
// for the extended callback.
// A record the session refuses ends the replay: the worker keeps the first
// such error, naming the record's data.jsonl line, and feeds nothing more;
// the reader stops, ends the data and throws it, as it throws the error of a
// damaged line (runReplay() raises it, startReplay()'s thread leaves it to
// close()).

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "api/internal_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_impl.hpp"
#include "replay/output_frames.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/video_setup.hpp"
#include "replay/record_dispatch.hpp"
#include "replay/reference_tracks.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/math.hpp"
#include "util/processing_queue.hpp"
#include "util/profiler.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/string.hpp"
#include "util/thread.hpp"

namespace replay {

namespace {

constexpr int kMaxPendingJobs = 4;
// Records in flight: one being read plus the pending jobs.
constexpr std::size_t kRecordSlots = kMaxPendingJobs + 1;

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(util::escapeInvalidUtf8(message)); }

/// `e` made again with `message`, when its type is exactly one of `Types`
/// (null otherwise).
template <class... Types>
std::exception_ptr sameTypeWithMessage(const std::exception &e, const std::string &message) {
    std::exception_ptr made;
    (void)((typeid(e) == typeid(Types) && (made = std::make_exception_ptr(Types(message)), true)) || ...);
    return made;
}

/// The exception being handled with `place` put before its message, when it
/// is of exactly one of the standard library's types (which callers tell
/// apart: the Python module raises ValueError for std::invalid_argument, for
/// example); any other exception as it is.
std::exception_ptr withPlace(const std::string &place) {
    try {
        throw;
    } catch (const std::exception &e) {
        std::exception_ptr made =
            sameTypeWithMessage<std::invalid_argument, std::domain_error, std::length_error, std::out_of_range,
                                std::logic_error, std::range_error, std::overflow_error, std::underflow_error,
                                std::runtime_error>(e, place + e.what());
        return made ? made : std::current_exception();
    } catch (...) {
        return std::current_exception();
    }
}

/// Fills `parser` from the combined configuration `yaml` (the builder's text
/// `builderYaml`, then the folder's file `path` holding `fileYaml`). A text
/// the parser refuses is reported as UTF-8 with the error's kind kept
/// (std::invalid_argument for a NUL byte, std::runtime_error for yaml-cpp's
/// errors). The error is that of the part refused alone (its own line
/// numbers): the builder's text, else the file, which is named (also when
/// only the two together are refused).
void parseConfiguration(ParameterParser &parser, const std::string &yaml, const std::string &builderYaml,
                        const std::string &path, const std::string &fileYaml) {
    const auto refusal = [](const std::string &text) {
        try {
            ParameterParser alone;
            std::istringstream in(text);
            alone.parseYaml(in);
        } catch (const std::runtime_error &) {
            return std::current_exception();
        } catch (const std::invalid_argument &) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    std::exception_ptr error;
    try {
        std::istringstream in(yaml);
        parser.parseYaml(in);
        return;
    } catch (const std::runtime_error &) {
        error = std::current_exception();
    } catch (const std::invalid_argument &) {
        error = std::current_exception();
    }
    std::string place;
    if (std::exception_ptr own = refusal(builderYaml)) {
        error = own;
    } else if (!path.empty()) {
        place = path + ": ";
        if (std::exception_ptr own = refusal(fileYaml)) error = own;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(util::escapeInvalidUtf8(place + e.what()));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(util::escapeInvalidUtf8(place + e.what()));
    }
}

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

/// The image size each camera of the session takes (see
/// RecordDispatch::setSessionSizes): the cameras the session read from the
/// calibration into the shared parameter record, scaled as it scales them.
std::vector<std::pair<int, int>> sessionImageSizes(const CommandLineParameters &parameters,
                                                   const api::BuilderData &vio) {
    std::vector<int> widths;
    for (const api::CameraCalibration &camera : parameters.cameras) widths.push_back(camera.imageWidth);
    std::vector<double> scales;
    try {
        scales = api::cameraScaleFactors(widths, vio.scaledWidth, vio.cameraScales, vio.cameraWidths);
    } catch (const std::runtime_error &) {
        // Refused when the session was built; a session of a test seam may not have been.
    }
    std::vector<std::pair<int, int>> sizes;
    for (std::size_t i = 0; i < parameters.cameras.size() && i < scales.size(); ++i) {
        sizes.push_back(api::scaledImageSize(parameters.cameras[i], scales[i]));
    }
    return sizes;
}

/// A folder where a file of `what` is named would be passed over as no file
/// (the defaults used in silence): it is refused, naming it.
void refuseFolder(const std::string &what, const std::string &path) {
    if (util::isDirectory(path)) fail(what + " at " + path + " is a folder, not a file.");
}

/// The folder's file `name`, or its parent's (util::findFileInParentDirectories
/// with one level); empty when neither exists. A folder of that name in the
/// folder is refused.
std::string folderFile(const std::string &folder, const std::string &name) {
    const std::string path = util::joinPath(folder, name);
    refuseFolder("The recording's " + name, path);
    return util::findFileInParentDirectories(path, 1);
}

}  // namespace

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData &data)
    : folder(data.dataFolder),
      clock(data.clock),
      sleepUntil(data.sleepUntil),
      records(kRecordSlots),
      recordLines(kRecordSlots, 0) {
    queue = std::make_unique<util::BoundedProcessingQueue>(kMaxPendingJobs, "replayQueue");

    parameters = data.parameters ? data.parameters : std::make_shared<CommandLineParameters>(0, nullptr, true);
    odometry::Parameters &p = parameters->parameters;
    if (data.targetFrameRate > 0.0) p.tracker.frameRate = data.targetFrameRate;
    if (!data.imageWidths.empty()) p.tracker.targetFrameWidth = data.imageWidths;

    // Configuration: the folder's file (or the parent's), or a custom file.
    std::string configPath = folderFile(folder, "vio_config.yaml");
    if (!data.customParametersPath.empty()) {
        configPath = data.customParametersPath;
        refuseFolder("Custom parameters", configPath);
        if (!util::fileExists(configPath)) fail("Custom parameters not found at " + configPath + ".");
    }
    const std::string folderYaml = configPath.empty() ? std::string() : util::readFile(configPath);
    api::BuilderData &vio = api::builderData(data.vioBuilder);
    const std::string builderYaml = vio.configurationYaml;
    const std::string yaml = combinedConfiguration(builderYaml, folderYaml);
    vio.configurationYaml = yaml;
    {
        ParameterParser parser;
        parseConfiguration(parser, yaml, builderYaml, configPath, folderYaml);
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

    dispatch = std::make_unique<RecordDispatch>(*parameters, videoCameras);
    outputFrames = std::make_unique<OutputFrames>(p, *dispatch);

    reader = odometry::InputI::build(folder, *parameters);
    jsonl = dynamic_cast<const InputJSONL *>(reader.get());
    std::unique_ptr<ReplayVideoSetup> videos =
        setupVideoInputs(folder, data.ffmpeg, *parameters, *reader, videoCameras, colorVideo);

    // Calibration: a text on the builder wins over any file.
    std::string calibrationPath;
    if (!options.calibrationPath.empty()) {
        calibrationPath = options.calibrationPath;
        refuseFolder("Custom calibration", calibrationPath);
        if (!util::fileExists(calibrationPath)) fail("Custom calibration not found at " + calibrationPath + ".");
    } else {
        calibrationPath = folderFile(folder, "calibration.json");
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
        if (colorVideo && readAuxiliaryCamera(document, auxiliary)) outputFrames->setColorCamera(auxiliary);
    }

    // The session takes the mapper callback when it is built: it is called as
    // working for this replay (a close() there must not wait for its own
    // thread), and the caller's builder gets its own callback back.
    struct RestoreMapperCallback {
        api::BuilderData &vio;
        lumorix::Vio::MapperCallback callback;
        ~RestoreMapperCallback() { vio.mapperCallback = std::move(callback); }
    } restore{vio, vio.mapperCallback};
    if (vio.mapperCallback) vio.mapperCallback = ownMapperCallback(vio.mapperCallback);
    // A map the session cannot save is thrown once the data has ended; the
    // caller's own callback (a tool's) hears of it as well.
    struct RestoreMapNotSaved {
        api::BuilderData &vio;
        api::MapNotSavedCallback callback;
        ~RestoreMapNotSaved() { vio.mapNotSavedCallback = std::move(callback); }
    } restoreMapNotSaved{vio, vio.mapNotSavedCallback};
    vio.mapNotSavedCallback = [this, callers = vio.mapNotSavedCallback](const std::string &path,
                                                                       const std::string &message) {
        if (callers) callers(path, message);
        std::lock_guard<std::mutex> lock(unsavedMutex);
        unsavedMaps.push_back({path, message});
    };
    std::unique_ptr<lumorix::Vio> built =
        data.sessionFactory ? data.sessionFactory(data.vioBuilder) : data.vioBuilder.build();
    auto *internal = dynamic_cast<api::InternalAPI *>(built.get());
    if (!internal) fail("The replay's session is not an SDK session.");
    built.release();
    session.reset(internal);
    dispatch->setSessionSizes(sessionImageSizes(*parameters, vio));
    // The handlers stay for the session's life: the callback setters only swap
    // what they call, and never touch a session the reading thread may be
    // destroying.
    session->setOutputCallback(
        [this](std::shared_ptr<const lumorix::VioOutput> output) { onOutput(std::move(output)); });
    session->setFrameSetCallback([this](std::shared_ptr<const tracker::FrameSet> frameSet) {
        if (extendedSet.load()) outputFrames->collect(*frameSet);
    });

    // The input chain reads pauseData with std::stod: a time that is not a
    // number, or beyond double's range, is refused here by name.
    try {
        odometry::parsePauseData(p.odometry.pauseData);
    } catch (const std::logic_error &) {
        throw std::invalid_argument("Invalid value for pauseData: " + util::escapeInvalidUtf8(p.odometry.pauseData) +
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

void InternalReplayImpl::setPlaybackSpeed(double speed) {
    refuseWhenClosed("setPlaybackSpeed");
    if (!std::isfinite(speed)) {
        throw std::invalid_argument("setPlaybackSpeed(" + std::to_string(speed) +
                                    "): the speed must be a finite number (1.0 real time, 2.0 twice as fast, 0 or "
                                    "below as fast as possible)");
    }
    playbackSpeed.store(speed);
}

bool InternalReplayImpl::readLine() {
    started.exchange(true);
    if (!stopRequested.load() && !finished.load() && !jobFailed.load()) {
        const std::size_t slot = nextSlot;
        odometry::InputRecord &record = records[slot];
        bool more = false, skip = false;
        try {
            more = chain->next(record);
            skip = more && lineFilter && !lineFilter(record);
            if (more && !skip && feed.load()) checkRecord(record);
        } catch (...) {
            endOfData();
            // A record refused before this line came first.
            throwJobError();
            throw;
        }
        if (skip) return true;
        if (more) {
            recordLines[slot] = jsonl ? jsonl->currentLineNumber() : 0;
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
    // Every job has run: a refused record ends the replay as a damaged line does.
    throwJobError();
    throwUnsavedMaps();
    return false;
}

UnsavedMapError::UnsavedMapError(std::vector<File> unsaved)
    : std::runtime_error([&unsaved] {
          std::string text;
          for (const File &file : unsaved) text += (text.empty() ? "" : "; ") + file.message;
          return text;
      }()),
      files(std::move(unsaved)) {}

void InternalReplayImpl::throwUnsavedMaps() {
    std::vector<UnsavedMapError::File> files;
    {
        std::lock_guard<std::mutex> lock(unsavedMutex);
        files.swap(unsavedMaps);
    }
    if (!files.empty()) throw UnsavedMapError(std::move(files));
}

void InternalReplayImpl::throwJobError() {
    if (!jobFailed.load()) return;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(jobErrorMutex);
        error = std::move(jobError);
        jobError = nullptr;
    }
    if (error) std::rethrow_exception(error);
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

// Destroying a session drops the outputs still waiting for delivery: at the
// end of the data every output made is first handed to the callbacks (with a
// bound, should a receiver never return).
void InternalReplayImpl::awaitDelivery() {
    // With overwriting turned back on, dropped outputs are never delivered.
    if (!session || parameters->parameters.odometry.outputQueueOverwrite) return;
    constexpr double kMaxWaitSeconds = 30.0;
    std::unique_lock<std::mutex> lock(deliveryMutex);
    const bool all = deliveryProgress.wait_for(lock, std::chrono::duration<double>(kMaxWaitSeconds), [this]() {
        return delivered.load() >= session->outputsQueued();
    });
    if (!all) util::warn("Replay: outputs still undelivered after %.0f s are dropped.", kMaxWaitSeconds);
}

// ---------------------------------------------------------------------------
// Jobs: pacing and feeding, on the queue's worker.

void InternalReplayImpl::runJob(std::size_t slot, bool feedIt) {
    odometry::InputRecord &record = records[slot];
    // Once a record has been refused nothing more is fed: the reader ends the
    // replay with that record's error.
    const WorkingFor working(this);
    if (!jobFailed.load()) {
        try {
            const double wait = pace(record);
            if (feedIt) feedRecord(record);
            if (lineCallback) lineCallback(record, wait);
        } catch (...) {
            // Frames the dispatch cannot read were skipped in feedRecord;
            // anything else is the session refusing the record (or a failure
            // of the line callback), which a run must not report as success.
            const std::size_t line = recordLines[slot];
            const std::string place = line > 0 ? "data.jsonl line " + std::to_string(line) + ": "
                                                : util::formatString("the record at %.6f s: ", record.time);
            std::exception_ptr error = withPlace(place);
            std::lock_guard<std::mutex> lock(jobErrorMutex);
            if (!jobFailed.load()) {
                jobError = std::move(error);
                jobFailed.store(true);
            }
        }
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
        try {
            vio.addAbsolutePose(record.externalPose->pose, record.externalPose->positionCovariance,
                                record.externalPose->orientationVariance);
        } catch (const std::invalid_argument &e) {
            // A recording of an older build may hold a covariance that the
            // session now refuses.
            poseWarning.warn("Replay: skipping the external pose at %.6f s: %s.", record.time, e.what());
        }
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
        const int tag = colorVideo || extendedSet.load() ? frameCounter : record.frameNumber;
        try {
            if (replayProfiler) replayProfiler->startFrame();
            dispatch->dispatch(vio, record, tag);
        } catch (const BadFrame &e) {
            // A long damaged stretch must not flood standard error.
            skipWarning.warn("Replay: skipping the frames of record %d: %s.", record.frameNumber, e.what());
        }
        ++frameCounter;
    }
}

// ---------------------------------------------------------------------------
// Outputs.

template <class Callback>
void InternalReplayImpl::swapCallback(std::shared_ptr<const Callback> &held, const Callback &callback,
                                      const char *operation) {
    std::shared_ptr<const Callback> next = callback ? std::make_shared<const Callback>(callback) : nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Clearing a callback after close() only drops what it holds.
        if (closed && next) throw closedError(operation);
        std::lock_guard<std::mutex> callbackLock(callbackMutex);
        held.swap(next);
        if (std::is_same<Callback, ExtendedOutputCallback>::value) extendedSet.store(bool(held));
    }
    // The old callback goes here, outside the locks, or with the last
    // delivery that still calls it.
}

void InternalReplayImpl::setOutputCallback(const OutputCallback &callback) {
    swapCallback(outputCallback, callback, "setOutputCallback");
}

void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback &callback) {
    swapCallback(extendedOutputCallback, callback, "setExtendedOutputCallback");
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
    const WorkingFor working(this);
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
    // The callbacks of this moment: a setter on another thread may replace
    // them while they run.
    std::shared_ptr<const OutputCallback> plain;
    std::shared_ptr<const ExtendedOutputCallback> extended;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        plain = outputCallback;
        extended = extendedOutputCallback;
    }
    if (plain) (*plain)(output);
    if (extended) {
        std::vector<std::shared_ptr<const lumorix::Frame>> frames;
        outputFrames->framesOf(*output, colorVideo.get(), frames);
        (*extended)(output, frames);
    }
}

lumorix::Vio::MapperCallback InternalReplayImpl::ownMapperCallback(lumorix::Vio::MapperCallback callback) {
    return [this, callback = std::move(callback)](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
        const WorkingFor working(this);
        callback(std::move(output));
    };
}

std::shared_ptr<lumorix::Visualization> InternalReplayImpl::createVisualization(const std::string &type) {
    if (!session) return nullptr;
    std::shared_ptr<lumorix::Visualization> view = session->createVisualization(type);
    if (type == "POSE" && view) loadReferenceTracks(*view, reader->jsonlPath(), parameters->parameters);
    return view;
}

std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData &data) {
    if (data.dataFolder.empty()) fail("no dataFolder");
    return makeReplayHandle(std::make_shared<InternalReplayImpl>(data));
}

}  // namespace replay
