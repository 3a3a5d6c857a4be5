#ifndef LUMORIX_REPLAY_REPLAY_IMPL_HPP
#define LUMORIX_REPLAY_REPLAY_IMPL_HPP

// The replay's implementation, shared by its two files: replay.cpp
// (construction, reading, pacing, feeding and the outputs) and
// replay_lifecycle.cpp (who reads, the stop request, close and the first
// error, and the handle that callers hold).
//
// Threads: the reader (the caller of runReplay or replayOneLine, or
// startReplay's thread) pulls records and queues them as jobs for the
// worker ("replayQueue"), which paces and feeds the session; outputs come
// back on the session's delivery threads. These are the replay's own
// threads: a close() or a destruction there must not wait for them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/internal_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/output_frames.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/video_input.hpp"
#include "replay/record_dispatch.hpp"
#include "util/math.hpp"
#include "util/processing_queue.hpp"
#include "util/profiler.hpp"
#include "util/rate_limited_warning.hpp"

namespace replay {

/// Marks the calling thread, while it lives, as working for `replay` (its
/// reader, a job of its worker, one of its callbacks). Scopes nest: a thread
/// may work for several replays at once (a reader inside another replay's
/// callback).
class WorkingFor {
public:
    explicit WorkingFor(const void *replay);
    ~WorkingFor();
    WorkingFor(const WorkingFor &) = delete;
    WorkingFor &operator=(const WorkingFor &) = delete;
    /// Whether the calling thread works for `replay` in any of its scopes.
    static bool inside(const void *replay);

private:
    const void *replay;
    const WorkingFor *outer;
};

class InternalReplayImpl final : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override { runReplayWhile(nullptr); }
    void runReplayWhile(const std::function<bool()> &goOn) override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    void setDryRun(bool dryRun) override {
        refuseWhenClosed("setDryRun");
        feed.store(!dryRun);
    }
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

    /// Whether the calling thread is one the replay's close would wait for:
    /// its reader (runReplay's or replayOneLine's caller, startReplay's
    /// thread), its worker, or a thread inside one of its callbacks.
    bool onOwnThread() const { return WorkingFor::inside(this); }
    /// Closes the replay without waiting: the reader ends the data at its
    /// next record (close() on one of the replay's own threads).
    void requestStop();

private:
    struct Pacer {
        double dataOrigin = 0.0;
        double wallOrigin = 0.0;
        double speed = 1.0;
    };

    // Who reads the recording: nobody, a caller (runReplay, replayOneLine)
    // or startReplay's thread.
    enum class Reader { NONE, CALLER, THREAD };
    /// Makes the calling thread the reader for `operation` (runReplay,
    /// replayOneLine), ended by the returned guard; a guard that holds no
    /// claim when the replay has been closed or has ended (nothing is left to
    /// read). Throws std::runtime_error while another thread reads.
    class ReaderScope;
    ReaderScope claimReading(const char *operation);
    void refuseWhenClosed(const char *operation);
    bool readLine();
    void endOfData();
    /// Ends the data once no other thread reads (close()).
    void endByClose();
    void awaitDelivery();
    void runJob(std::size_t slot, bool feedRecord);
    void checkRecord(const odometry::InputRecord &record);
    /// Throws the error of a job (once), for the reader to end the replay with.
    void throwJobError();
    /// Throws UnsavedMapError (once) when the ended session could not save
    /// a map file.
    void throwUnsavedMaps();
    double pace(const odometry::InputRecord &record);
    void feedRecord(const odometry::InputRecord &record);
    void onOutput(std::shared_ptr<const lumorix::VioOutput> output);
    /// The builder's mapper callback, called as working for this replay.
    lumorix::Vio::MapperCallback ownMapperCallback(lumorix::Vio::MapperCallback callback);
    /// Replaces a callback of the caller (empty: none); refuses a callback
    /// after close().
    template <class Callback>
    void swapCallback(std::shared_ptr<const Callback> &held, const Callback &callback, const char *operation);
    double now() const { return clock ? clock() : util::steadyClockSeconds(); }

    std::string folder;
    std::shared_ptr<CommandLineParameters> parameters;
    std::function<double()> clock;
    std::function<void(double)> sleepUntil;

    std::atomic<bool> feed{true};
    // Held while the replay thread is made or joined; before stateMutex.
    std::mutex threadMutex;
    std::thread replayThread;
    // The first error of the replay thread, thrown by close (threadMutex,
    // after the join).
    std::exception_ptr threadError;
    std::mutex stateMutex;
    Reader readingBy = Reader::NONE;  // stateMutex
    bool closed = false;           // stateMutex
    // Signalled when a reader lets go (close() waits for it).
    std::condition_variable readerReleased;
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    LineFilter lineFilter;
    LineCallback lineCallback;
    // The caller's callbacks: replaced under the mutex at any time, while the
    // delivery calls the one it copied under it.
    std::mutex callbackMutex;
    std::shared_ptr<const OutputCallback> outputCallback;
    std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback;
    // Whether an extended callback is set: frames are then collected and
    // tagged by the frame counter (read on the session's threads).
    std::atomic<bool> extendedSet{false};

    std::unique_ptr<VideoInput> colorVideo;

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
    util::RateLimitedWarning poseWarning{1.0};
    std::vector<int> videoCameras;
    std::unique_ptr<odometry::InputChain> chain;

    std::optional<Pacer> pacer;
    int frameCounter = 1;
    // Record dispatch (on the queue's worker) and the frames handed out with
    // the outputs (on the session's threads).
    std::unique_ptr<RecordDispatch> dispatch;
    std::unique_ptr<OutputFrames> outputFrames;
    double lastGyroWallTime = -1.0;
    // Outputs the handler has received (it is installed with the session).
    std::atomic<std::size_t> delivered{0};
    std::mutex deliveryMutex;
    std::condition_variable deliveryProgress;

    std::vector<odometry::InputRecord> records;
    // The data.jsonl line of each slot's record (0: not known), written by the
    // reader before it queues the record's job.
    std::vector<std::size_t> recordLines;
    std::size_t nextSlot = 0;
    // The first record the session refused (its error, thrown by the reader
    // at the end of the data) and whether there is one: no record is fed
    // after it, and the reader reads no more.
    std::mutex jobErrorMutex;
    std::exception_ptr jobError;  // jobErrorMutex
    std::atomic<bool> jobFailed{false};
    // The map files the session could not save (on the thread that ends its
    // SLAM), thrown once the data has ended.
    std::mutex unsavedMutex;
    std::vector<UnsavedMapError::File> unsavedMaps;  // unsavedMutex

    // Declared last: destroyed first, while everything its callbacks use is
    // still alive. The queue comes before it so that it outlives it too.
    std::unique_ptr<util::BoundedProcessingQueue> queue;
    std::unique_ptr<api::InternalAPI> session;
};


/// The error of `operation` (a method name) called after close().
std::runtime_error closedError(const char *operation);

/// Makes the replay callers hold (see buildInternalReplay).
std::unique_ptr<InternalReplay> makeReplayHandle(std::shared_ptr<InternalReplayImpl> replay);

}  // namespace replay

#endif
