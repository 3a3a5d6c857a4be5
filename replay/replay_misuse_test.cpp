// Calls a replay refuses: a second reader (startReplay's thread, runReplay on
// another thread), calls after close(), a replay run again after its data
// ended, a speed that is not a number, and the error of startReplay's thread
// thrown by close(). Each ends in the exception lumorix/replay.hpp documents.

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
        {"run after close", "runReplay", 3, false, [](Stage &s) { s.replay().close(); },
         [](R &r) { r.runReplay(); }, closed},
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
        {"run after a run to the end", "runReplay", 3, false, [](Stage &s) { s.runToTheEnd(); },
         [](R &r) { r.runReplay(); }, ran},
        {"start after a run to the end", "startReplay", 3, false, [](Stage &s) { s.runToTheEnd(); },
         [](R &r) { r.startReplay(); }, ran},
        {"run after startReplay's run to the end", "runReplay", 3, false, [](Stage &s) { s.startAndFinish(); },
         [](R &r) { r.runReplay(); }, startedElsewhere},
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

}  // namespace
