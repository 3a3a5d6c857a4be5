// The replay's life cycle: who reads the recording (one thread at a time),
// the stop request, close() and the first error of startReplay's thread; and
// the handle callers hold, which hands a replay destroyed on one of its own
// threads (inside a callback, say) to a thread that closes and destroys it
// there, as that destruction would otherwise wait for the thread it runs on.

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "replay/replay_impl.hpp"
#include "util/logging.hpp"
#include "util/thread.hpp"

namespace replay {

namespace {

// The innermost scope of the calling thread.
thread_local const WorkingFor *innermost = nullptr;

std::runtime_error busyError(const char *operation, const char *why) {
    return std::runtime_error(std::string(operation) + "() while the replay runs: " + why);
}

}  // namespace

std::runtime_error closedError(const char *operation) {
    return std::runtime_error(std::string(operation) +
                              "() after close(): the replay is closed (a new Replay replays the recording again)");
}

WorkingFor::WorkingFor(const void *replay) : replay(replay), outer(innermost) { innermost = this; }

WorkingFor::~WorkingFor() { innermost = outer; }

bool WorkingFor::inside(const void *replay) {
    for (const WorkingFor *scope = innermost; scope; scope = scope->outer) {
        if (scope->replay == replay) return true;
    }
    return false;
}

InternalReplayImpl::~InternalReplayImpl() {
    // An error of the replay thread that no close() has thrown is not lost.
    try {
        close();
    } catch (...) {
        util::writeError(std::current_exception(), "the replay thread");
    }
    // The session goes first: its delivery thread may still call the handler,
    // which uses the members below.
    queue->enqueue([]() {}, true);
    session.reset();
    chain.reset();
    reader.reset();
    queue.reset();
}

class InternalReplayImpl::ReaderScope {
public:
    /// Holds the claim of `replay` (made by the caller) when `claimed`.
    ReaderScope(InternalReplayImpl &replay, bool claimed) : replay(replay), claimed(claimed) {}
    ReaderScope(const ReaderScope &) = delete;
    ReaderScope &operator=(const ReaderScope &) = delete;
    explicit operator bool() const { return claimed; }
    /// The claim outlives the scope (startReplay's thread).
    void keep() { claimed = false; }
    ~ReaderScope() {
        if (!claimed) return;
        {
            std::lock_guard<std::mutex> lock(replay.stateMutex);
            replay.readingBy = Reader::NONE;
        }
        replay.readerReleased.notify_all();
    }

private:
    InternalReplayImpl &replay;
    bool claimed;
};

InternalReplayImpl::ReaderScope InternalReplayImpl::claimReading(const char *operation) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A closed or ended replay has nothing left to read: when close() from
    // another thread wins the race with a run, the run simply returns.
    if (closed || finished.load()) return ReaderScope(*this, false);
    // The message is made only when thrown: replayOneLine claims once a line.
    if (readingBy == Reader::THREAD) {
        throw busyError(operation, "startReplay() replays it on the replay's own thread until close()");
    }
    if (readingBy == Reader::CALLER) throw busyError(operation, "another thread is replaying it");
    readingBy = Reader::CALLER;
    return ReaderScope(*this, true);
}

void InternalReplayImpl::refuseWhenClosed(const char *operation) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed) throw closedError(operation);
}

bool InternalReplayImpl::replayOneLine() {
    const ReaderScope scope = claimReading("replayOneLine");
    const WorkingFor reading(this);
    return scope && readLine();
}

void InternalReplayImpl::runReplayWhile(const std::function<bool()> &goOn) {
    const ReaderScope scope = claimReading("runReplay");
    if (!scope) return;
    const WorkingFor reading(this);
    while (readLine() && (!goOn || goOn())) {
    }
}

void InternalReplayImpl::startReplay() {
    {
        // Refused before waiting for the thread lock, which close() holds
        // while it joins.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) throw closedError("startReplay");
    }
    std::lock_guard<std::mutex> threadLock(threadMutex);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) throw closedError("startReplay");
        if (replayThread.joinable()) return;
        if (readingBy == Reader::CALLER) throw busyError("startReplay", "another thread is replaying it");
        if (finished.load()) {
            throw std::runtime_error(
                "startReplay(): the replay has already run to the end of its data; a new Replay replays the "
                "recording again");
        }
        readingBy = Reader::CALLER;
    }
    ReaderScope claim(*this, true);
    replayThread = std::thread([this]() {
        util::setThreadName("replay");
        const WorkingFor working(this);
        try {
            while (readLine()) {
            }
        } catch (...) {
            threadError = std::current_exception();
        }
    });
    // The thread reads until close() has joined it.
    std::lock_guard<std::mutex> lock(stateMutex);
    readingBy = Reader::THREAD;
    claim.keep();
}

void InternalReplayImpl::requestStop() {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
    stopRequested.store(true);
}

void InternalReplayImpl::close() {
    if (onOwnThread()) {
        // On the reader (a signal handler, a stop condition, a line filter),
        // the worker or inside a callback: waiting here would wait for this
        // very thread. The reader ends the data at its next record, as at the
        // end of the data.
        requestStop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        closed = true;
    }
    // The reader (runReplay on another thread, startReplay's thread) ends
    // at its next record; the records it has queued are still fed.
    stopRequested.store(true);
    queue->enqueue([]() {}, true);
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> threadLock(threadMutex);
        if (replayThread.joinable()) {
            // The thread sees the stop request at its next line and ends the data.
            replayThread.join();
            replayThread = std::thread();
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                readingBy = Reader::NONE;
            }
            readerReleased.notify_all();
        }
        error = std::move(threadError);
        threadError = nullptr;
    }
    try {
        endByClose();
    } catch (...) {
        // A record refused after the last read: no reader is left to end the
        // replay with it.
        if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

// However the replay stops (close() during a run on another thread, a run
// left by the caller's stop condition such as Ctrl+C, no run at all), its end
// is that of the data: every record read is processed, the session ends (its
// final outputs delivered, its map and mesh saved) by the time close()
// returns, and no delivery runs after it.
void InternalReplayImpl::endByClose() {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        // A reader on another thread sees the stop request at its next record
        // and ends the data itself; so does a close() on another thread.
        readerReleased.wait(lock, [this] { return readingBy == Reader::NONE; });
        if (finished.load()) {
            lock.unlock();
            throwJobError();
            // Left by a reader that ended with an error of the recording.
            throwUnsavedMaps();
            return;
        }
        readingBy = Reader::CALLER;
    }
    const ReaderScope scope(*this, true);
    const WorkingFor reading(this);
    endOfData();
    // A record refused that no reader was left to end the replay with.
    throwJobError();
    throwUnsavedMaps();
}


// ---------------------------------------------------------------------------
// The handle, and the replays closed and destroyed away from their own threads.

namespace {

/// The threads that close and destroy replays dropped on their own threads,
/// counted while they run. Never destroyed: such a thread may still run at the
/// process's exit.
class ClosingThreads {
public:
    void add(std::shared_ptr<InternalReplayImpl> replay) {
        // The new thread takes the last reference this thread holds: none may
        // be dropped here, where the destruction would wait for this thread.
        auto held = std::make_unique<std::shared_ptr<InternalReplayImpl>>(std::move(replay));
        std::shared_ptr<InternalReplayImpl> *handedOver = held.get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        try {
            std::thread([this, handedOver]() {
                util::setThreadName("replayClose");
                // Closes (an error no close() threw goes to standard error),
                // then ends the session and frees the replay.
                delete handedOver;
                std::lock_guard<std::mutex> lock(mutex);
                if (--running == 0) allEnded.notify_all();
            }).detach();
        } catch (const std::system_error &e) {
            // It stays, stopped, for the rest of the process.
            util::warn("Replay: no thread to close a replay dropped inside its own callback (%s); it is left "
                       "stopped.",
                       e.what());
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        held.release();  // the thread's now, or kept for good
    }

    void awaitAll() {
        // On one of a replay's own threads the wait could be for this thread
        // (a replay closing elsewhere waits for its callbacks).
        if (innermost != nullptr) return;
        std::unique_lock<std::mutex> lock(mutex);
        allEnded.wait(lock, [this] { return running == 0; });
    }

    // The closing threads are not in a forked child: the lock is taken
    // across the fork, and the child counts none.
    void beforeFork() { mutex.lock(); }
    void afterForkInParent() { mutex.unlock(); }
    void afterForkInChild() {
        running = 0;
        mutex.unlock();
    }

private:
    std::mutex mutex;
    std::condition_variable allEnded;
    int running = 0;  // mutex
};

ClosingThreads &closingThreads() {
    static auto *threads = [] {
        auto *made = new ClosingThreads();
        pthread_atfork([] { closingThreads().beforeFork(); }, [] { closingThreads().afterForkInParent(); },
                       [] { closingThreads().afterForkInChild(); });
        return made;
    }();
    return *threads;
}

/// What callers hold: the replay, shared with the calls in progress and, when
/// it is dropped on one of the replay's own threads, with the thread that
/// closes and destroys it.
class ReplayHandle final : public InternalReplay {
public:
    explicit ReplayHandle(std::shared_ptr<InternalReplayImpl> replay) : replay(std::move(replay)) {}

    ~ReplayHandle() override {
        if (replay->onOwnThread()) {
            replay->requestStop();
            closingThreads().add(std::move(replay));
            return;
        }
        // Closed here as close() does, whoever else holds the replay: a
        // runReplay() on another thread returns at its next record and is
        // waited for, and no callback runs once this returns. The calls in
        // progress elsewhere then hold a closed replay, and a call's own hold
        // on one of the replay's threads has ended (close() waits for those
        // threads): the last reference is dropped off them.
        try {
            replay->close();
        } catch (...) {
            util::writeError(std::current_exception(), "the replay thread");
        }
    }

    // The calls that may run while a callback drops the handle keep the
    // replay for their length.
    void startReplay() override { held()->startReplay(); }
    void runReplay() override { held()->runReplay(); }
    void runReplayWhile(const std::function<bool()> &goOn) override { held()->runReplayWhile(goOn); }
    bool replayOneLine() override { return held()->replayOneLine(); }
    void close() override { held()->close(); }

    void setPlaybackSpeed(double speed) override { replay->setPlaybackSpeed(speed); }
    void setDryRun(bool dryRun) override { replay->setDryRun(dryRun); }
    void setOutputCallback(const OutputCallback &callback) override { replay->setOutputCallback(callback); }
    void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override {
        replay->setExtendedOutputCallback(callback);
    }
    void setLineFilter(const LineFilter &filter) override { replay->setLineFilter(filter); }
    void setLineCallback(const LineCallback &callback) override { replay->setLineCallback(callback); }
    std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type) override {
        return replay->createVisualization(type);
    }
    void setParameterBlockValue(const api::VisualizationSettings &settings) override {
        replay->setParameterBlockValue(settings);
    }
    void connectDebugAPI(odometry::DebugAPI &debugApi) override { replay->connectDebugAPI(debugApi); }
    void toggleInputFilter(int kind) override { replay->toggleInputFilter(kind); }
    CommandLineParameters *getParameters() override { return replay->getParameters(); }
    api::InternalAPI *getVio() override { return replay->getVio(); }
    bool isFinished() const override { return replay->isFinished(); }
    std::vector<std::string> describeInputChain() const override { return replay->describeInputChain(); }
    const util::Profiler *profiler(const std::string &name) const override { return replay->profiler(name); }

private:
    std::shared_ptr<InternalReplayImpl> held() const { return replay; }

    std::shared_ptr<InternalReplayImpl> replay;
};

}  // namespace

std::unique_ptr<InternalReplay> makeReplayHandle(std::shared_ptr<InternalReplayImpl> replay) {
    return std::make_unique<ReplayHandle>(std::move(replay));
}

void awaitReplaysClosingElsewhere() { closingThreads().awaitAll(); }

}  // namespace replay

void lumorix::Replay::waitForClosingReplays() { replay::awaitReplaysClosingElsewhere(); }
