// Calls a replay refuses: a second reader (startReplay's thread, runReplay on
// another thread), calls after close(), a replay started again after its data
// ended, a speed that is not a number, and the error of startReplay's thread
// thrown by close(). Each ends in the exception lumorix/replay.hpp documents;
// a run after close() or after the end returns at once. Then the life cycle
// across threads: close() during a run on another thread, a run left by its
// caller then closed, callbacks replaced while outputs are delivered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>

#include "replay/replay_session_test_support.hpp"

namespace {

/// A replay of a mono recording brought into the state a misuse needs; a
/// replay that another thread runs is held at its first record until the end
/// of the case.
class Stage {
public:
    Stage(int frames, bool damaged) {
        folder = monoFolder(cwd, frames);
        if (damaged) {
            std::ofstream out(folder + "/data.jsonl", std::ios::app);
            out << "{\"time\": \"soon\", \"sensor\": {}}\n";  // line 2 * frames + 2
        }
        r = std::make_unique<SpyReplay>(folder, "useStereo: false");
    }

    ~Stage() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        gate.notify_all();
        try {
            r->replay->close();
        } catch (const std::exception &) {
            // The cases that test close()'s error have taken it.
        }
        if (other.joinable()) other.join();
    }

    replay::InternalReplay &replay() { return *r->replay; }

    /// runReplay on another thread, held at its first record.
    void runElsewhere() {
        replay().setLineCallback([this](const odometry::InputRecord &, double) {
            reading.store(true);
            std::unique_lock<std::mutex> lock(mutex);
            gate.wait(lock, [this] { return open; });
        });
        other = std::thread([this] { replay().runReplay(); });
        while (!reading.load()) std::this_thread::yield();
    }

    /// Replays to the end of the data in the calling thread.
    void runToTheEnd() {
        replay().setPlaybackSpeed(-1.0);
        replay().runReplay();
    }

    /// startReplay, then waits until its thread has ended the data.
    void startAndFinish() {
        replay().setPlaybackSpeed(-1.0);
        replay().startReplay();
        while (!replay().isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    CleanWorkingDirectory cwd;
    std::string folder;
    std::unique_ptr<SpyReplay> r;
    std::thread other;
    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> reading{false};
};

/// The exception a call ended in: its kind and its text.
std::string outcome(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::invalid_argument &e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error &e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const std::exception &e) {
        return std::string("other exception: ") + e.what();
    }
    return "returned";
}

TEST(ReplayLifeCycle, MisusesEndInTheDocumentedException) {
    using R = replay::InternalReplay;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string closed = "runtime_error: %() after close(): the replay is closed";
    const std::string startedElsewhere = "runtime_error: %() while the replay runs: startReplay() replays it";
    const std::string runElsewhere = "runtime_error: %() while the replay runs: another thread is replaying it";
    const std::string ran =
        "runtime_error: %(): the replay has already run to the end of its data; a new Replay replays the "
        "recording again";
    struct Case {
        const char *name;
        const char *operation;  // replaces % in the expected text
        int frames;             // 200 frames replay for 10 s in real time
        bool damaged;
        std::function<void(Stage &)> before;
        std::function<void(R &)> call;
        std::string expected;  // the start of the outcome
    } cases[] = {
        {"start then run", "runReplay", 200, false, [](Stage &s) { s.replay().startReplay(); },
         [](R &r) { r.runReplay(); }, startedElsewhere},
        {"start then one line", "replayOneLine", 200, false, [](Stage &s) { s.replay().startReplay(); },
         [](R &r) { r.replayOneLine(); }, startedElsewhere},
        {"run from two threads", "runReplay", 200, false, [](Stage &s) { s.runElsewhere(); },
         [](R &r) { r.runReplay(); }, runElsewhere},
        {"one line while another thread runs", "replayOneLine", 200, false, [](Stage &s) { s.runElsewhere(); },
         [](R &r) { r.replayOneLine(); }, runElsewhere},
        {"start while another thread runs", "startReplay", 200, false, [](Stage &s) { s.runElsewhere(); },
         [](R &r) { r.startReplay(); }, runElsewhere},
        {"run after close: returns", "", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.runReplay(); }, "returned"},
        {"run after close on a long replay: returns", "", 200, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.runReplay(); }, "returned"},
        {"start after close", "startReplay", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.startReplay(); }, closed},
        {"speed after close", "setPlaybackSpeed", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.setPlaybackSpeed(2.0); }, closed},
        {"dry run after close", "setDryRun", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.setDryRun(true); }, closed},
        {"output callback after close", "setOutputCallback", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.setOutputCallback([](std::shared_ptr<const lumorix::VioOutput>) {}); }, closed},
        {"extended callback after close", "setExtendedOutputCallback", 3, false,
         [](Stage &s) { s.replay().close(); },
         [](R &r) {
             r.setExtendedOutputCallback(
                 [](std::shared_ptr<const lumorix::VioOutput>, const std::vector<std::shared_ptr<const lumorix::Frame>> &) {});
         },
         closed},
        {"run after a run to the end: returns", "", 3, false, [](Stage &s) { s.runToTheEnd(); },
         [](R &r) { r.runReplay(); }, "returned"},
        {"one line after a run to the end: false", "", 3, false, [](Stage &s) { s.runToTheEnd(); },
         [](R &r) {
             if (r.replayOneLine()) throw std::logic_error("true after the end");
         },
         "returned"},
        {"start after a run to the end", "startReplay", 3, false, [](Stage &s) { s.runToTheEnd(); },
         [](R &r) { r.startReplay(); }, ran},
        {"run after startReplay's run to the end: returns", "", 3, false, [](Stage &s) { s.startAndFinish(); },
         [](R &r) { r.runReplay(); }, "returned"},
        {"damaged line after start: close throws it", "", 3, true, [](Stage &s) { s.startAndFinish(); },
         [](R &r) { r.close(); }, "runtime_error: data.jsonl line 8: "},
        {"NaN speed", "setPlaybackSpeed", 3, false, nullptr, [nan](R &r) { r.setPlaybackSpeed(nan); },
         "invalid_argument: setPlaybackSpeed(nan): the speed must be a finite number"},
        {"infinite speed", "setPlaybackSpeed", 3, false, nullptr, [inf](R &r) { r.setPlaybackSpeed(inf); },
         "invalid_argument: setPlaybackSpeed(inf): the speed must be a finite number"},
        {"minus infinite speed", "setPlaybackSpeed", 3, false, nullptr, [inf](R &r) { r.setPlaybackSpeed(-inf); },
         "invalid_argument: setPlaybackSpeed(-inf): the speed must be a finite number"},
        // Harmless, as documented.
        {"speed 0 and below: as fast as possible", "", 3, false, nullptr,
         [](R &r) {
             r.setPlaybackSpeed(0.0);
             r.setPlaybackSpeed(-1.0);
         },
         "returned"},
        {"close twice", "", 3, false, [](Stage &s) { s.replay().close(); }, [](R &r) { r.close(); }, "returned"},
        {"no callbacks after close", "", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) {
             r.setOutputCallback(nullptr);
             r.setExtendedOutputCallback(nullptr);
         },
         "returned"},
        {"start twice", "", 200, false, [](Stage &s) { s.replay().startReplay(); }, [](R &r) { r.startReplay(); },
         "returned"},
        {"one line after close: false", "", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) {
             if (r.replayOneLine()) throw std::logic_error("true after close");
         },
         "returned"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(c.frames, c.damaged);
        if (c.before) c.before(stage);
        std::string expected = c.expected;
        for (std::size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, c.operation);
        const std::string got = outcome([&] { c.call(stage.replay()); });
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    }
}

/// A mono replay of `frames` frames whose every record makes one output: the
/// line callback (on the replay's worker) hands a fake output to the replay's
/// output handler, as the session's delivery thread would.
struct DeliveringReplay {
    explicit DeliveringReplay(int frames, double speed, std::chrono::microseconds perRecord = {})
        : r(monoFolder(cwd, frames), "useStereo: false") {
        SpySession &spy = *r.spy;
        spy.onDestroy = [this, &spy] {
            finalCalls = spy.calls();
            sessionGone.store(true);
        };
        r.replay->setLineCallback([&spy, perRecord](const odometry::InputRecord &record, double) {
            spy.outputCallback(std::make_shared<replay_test::FakeOutput>(record.frameNumber, 1, record.time));
            if (perRecord.count() > 0) std::this_thread::sleep_for(perRecord);
        });
        r.replay->setPlaybackSpeed(speed);
    }
    ~DeliveringReplay() {
        r.replay->close();
        if (runner.joinable()) runner.join();
    }
    replay::InternalReplay &replay() { return *r.replay; }
    void runElsewhere() {
        runner = std::thread([this] {
            replay().runReplay();
            runReturned.store(true);
        });
    }

    CleanWorkingDirectory cwd;
    SpyReplay r;
    std::thread runner;
    std::atomic<bool> sessionGone{false};
    std::vector<std::string> finalCalls;  // the session's, when destroyed
    std::atomic<bool> runReturned{false};
};

TEST(ReplayLifeCycle, CloseDuringARunOnAnotherThreadEndsTheReplayBeforeItReturns) {
    // 200 frames replay for 10 s in real time: close() comes mid-run.
    DeliveringReplay d(200, 1.0);
    std::atomic<int> outputs{0};
    d.replay().setOutputCallback([&outputs](std::shared_ptr<const lumorix::VioOutput>) { outputs.fetch_add(1); });
    d.runElsewhere();
    while (outputs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.replay().close();
    // The run has ended the data and let go: nothing delivers any more, so
    // the caller may clear its callbacks (and drop what they use).
    EXPECT_TRUE(d.sessionGone.load());
    EXPECT_TRUE(d.replay().isFinished());
    const int atClose = outputs.load();
    d.replay().setOutputCallback(nullptr);
    d.replay().setExtendedOutputCallback(nullptr);
    d.runner.join();
    EXPECT_TRUE(d.runReturned.load());
    EXPECT_EQ(outputs.load(), atClose);
    EXPECT_LT(atClose, 400) << "the run went to the end of the data";
    // A run after close() returns at once, wherever it comes from.
    EXPECT_EQ(outcome([&] { d.replay().runReplay(); }), "returned");
}

TEST(ReplayLifeCycle, CloseAfterARunLeftByItsCallerEndsTheData) {
    // runReplayWhile's stop (Ctrl+C in Python) leaves the replay open; close()
    // then ends it as the end of the data does: every record read is fed and
    // the session destroyed (which saves its map) before close() returns.
    DeliveringReplay d(20, -1.0);
    int records = 0;
    d.replay().runReplayWhile([&records] { return ++records < 7; });
    EXPECT_FALSE(d.sessionGone.load());
    EXPECT_FALSE(d.replay().isFinished());
    d.replay().close();
    EXPECT_TRUE(d.sessionGone.load());
    EXPECT_TRUE(d.replay().isFinished());
    // 7 records read: the version line, then gyroscope and frame lines in turn.
    const auto count = [&d](const std::string &kind) {
        return std::count_if(d.finalCalls.begin(), d.finalCalls.end(),
                             [&kind](const std::string &call) { return call.rfind(kind, 0) == 0; });
    };
    EXPECT_EQ(count("gyro "), 3);
    EXPECT_EQ(count("mono "), 3);
    EXPECT_EQ(outcome([&] { d.replay().runReplay(); }), "returned");
}

TEST(ReplayLifeCycle, CallbacksReplacedDuringARunAreCalledWhole) {
    // The caller swaps both callbacks (and clears them) while another thread
    // replays: each output reaches a whole callback, old or new.
    DeliveringReplay d(200, -1.0, std::chrono::microseconds(200));
    std::atomic<int> calls{0}, torn{0};
    const auto check = [&](const std::shared_ptr<std::vector<int>> &state, int value) {
        for (int v : *state) torn.fetch_add(v != value ? 1 : 0);
        calls.fetch_add(1);
    };
    d.runElsewhere();
    for (int i = 0; !d.runReturned.load(); ++i) {
        const auto state = std::make_shared<std::vector<int>>(64, i);
        if (i % 3 == 2) {
            d.replay().setOutputCallback(nullptr);
        } else {
            d.replay().setOutputCallback([state, i, &check](std::shared_ptr<const lumorix::VioOutput>) { check(state, i); });
        }
        d.replay().setExtendedOutputCallback(
            [state, i, &check](std::shared_ptr<const lumorix::VioOutput>,
                               const std::vector<std::shared_ptr<const lumorix::Frame>> &) { check(state, i); });
        std::this_thread::yield();
    }
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
