// close() and destruction on the replay's own threads: its reader (a stop
// condition of runReplayWhile, a line filter on startReplay's thread), its
// worker (the line callback) and the session's delivery thread (output,
// extended and mapper callbacks). Waiting there would wait for the very
// thread that waits, and destroying the session there would join it: each
// case must return, stop the replay at its next record and end it as the
// end of the data does (the session destroyed after its final mapper output).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "api/builder_data.hpp"
#include "lumorix/mapping.hpp"
#include "replay/replay_session_test_support.hpp"

namespace {

/// A session that delivers on a thread of its own, as the SDK's does:
/// outputs handed to deliver() reach the replay's output handler there, and
/// so do mapper outputs; destroying it delivers a final mapper output and
/// then joins that thread (which fails if the destruction runs on it).
class DeliveringSession final : public SpySession {
public:
    explicit DeliveringSession(lumorix::Vio::MapperCallback mapper)
        : mapper(std::move(mapper)), thread([this] { deliverAll(); }) {}

    ~DeliveringSession() override {
        post([this] {
            auto last = std::make_shared<lumorix::mapping::MapperOutput>();
            last->finalMap = true;
            if (mapper) mapper(last);
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void deliver(int frame, double time) {
        post([this, frame, time] {
            outputCallback(std::make_shared<replay_test::FakeOutput>(frame, 1, time));
            if (mapper) mapper(std::make_shared<lumorix::mapping::MapperOutput>());
        });
    }

private:
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        wake.notify_all();
    }

    void deliverAll() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    lumorix::Vio::MapperCallback mapper;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
};

/// Ends the test program when a case hangs, instead of letting it wait for
/// CTest's time limit.
class Watchdog {
public:
    explicit Watchdog(const char *what)
        : thread([this, what] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!wake.wait_for(lock, std::chrono::seconds(60), [this] { return done; })) {
                  std::fprintf(stderr, "hung: %s\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

enum class Where { STOP_CONDITION, LINE_FILTER, LINE_CALLBACK, OUTPUT, EXTENDED_OUTPUT, MAPPER };
enum class How { CLOSE, DESTROY };

/// A mono replay of 200 frames, unpaced, whose every frame makes an output
/// (and a mapper output) on the session's delivery thread.
struct OwnThreadReplay {
    OwnThreadReplay() {
        lumorix::Vio::Builder vio = lumorix::Vio::builder();
        vio.setConfigurationYAML("useStereo: false");
        vio.setMapperCallback([this](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
            if (output->finalMap) {
                finalMapperOutputs.fetch_add(1);
                return;
            }
            mapperCalls.fetch_add(1);
            if (mapperAction) mapperAction();
        });
        lumorix::Replay::Builder builder = lumorix::Replay::builder(monoFolder(cwd, kFrames), vio);
        auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
        data.sessionFactory = [this](lumorix::Vio::Builder &b) {
            auto made = std::make_unique<DeliveringSession>(api::builderData(b).mapperCallback);
            session = made.get();
            made->onDestroy = [this] {
                finalMapperOutputsBefore = finalMapperOutputs.load();
                sessionGone.store(true);
            };
            return std::unique_ptr<lumorix::Vio>(std::move(made));
        };
        replay = replay::buildInternalReplay(data);
        replay->setPlaybackSpeed(-1.0);
        replay->setLineCallback([this](const odometry::InputRecord &record, double) {
            if (record.frames) session->deliver(record.frameNumber, record.time);
        });
    }

    ~OwnThreadReplay() {
        if (replay) replay->close();
        replay::awaitReplaysClosingElsewhere();
    }

    static constexpr int kFrames = 200;
    static constexpr int kActAt = 5;  // the output (and mapper output) that acts

    CleanWorkingDirectory cwd;
    std::unique_ptr<replay::InternalReplay> replay;
    DeliveringSession *session = nullptr;
    std::function<void()> mapperAction;
    std::atomic<int> mapperCalls{0};
    std::atomic<int> finalMapperOutputs{0};
    std::atomic<bool> sessionGone{false};
    std::atomic<int> finalMapperOutputsBefore{-1};
};

TEST(ReplayLifeCycle, CloseOrDestructionOnTheReplaysOwnThreadStopsItWithoutWaiting) {
    const struct {
        Where where;
        How how;
        bool started;  // startReplay (else runReplayWhile on this thread)
    } cases[] = {
        {Where::STOP_CONDITION, How::CLOSE, false},  {Where::LINE_FILTER, How::CLOSE, true},
        {Where::LINE_CALLBACK, How::CLOSE, false},   {Where::OUTPUT, How::CLOSE, false},
        {Where::OUTPUT, How::CLOSE, true},           {Where::EXTENDED_OUTPUT, How::CLOSE, true},
        {Where::MAPPER, How::CLOSE, false},          {Where::MAPPER, How::CLOSE, true},
        {Where::STOP_CONDITION, How::DESTROY, false}, {Where::LINE_FILTER, How::DESTROY, true},
        {Where::LINE_CALLBACK, How::DESTROY, true},   {Where::OUTPUT, How::DESTROY, true},
        {Where::EXTENDED_OUTPUT, How::DESTROY, true}, {Where::MAPPER, How::DESTROY, true},
    };
    const char *whereNames[] = {"stop condition", "line filter", "line callback", "output", "extended output",
                                "mapper"};
    for (const auto &c : cases) {
        const std::string name = std::string(c.how == How::CLOSE ? "close in " : "destroyed in ") +
                                 whereNames[int(c.where)] + (c.started ? " after startReplay" : " during runReplay");
        SCOPED_TRACE(name);
        Watchdog watchdog(name.c_str());
        OwnThreadReplay r;
        std::atomic<int> seen{0};
        std::atomic<bool> acted{false};
        // Acts once, at the kActAt-th call of its place.
        const auto act = [&] {
            if (seen.fetch_add(1) + 1 != OwnThreadReplay::kActAt) return;
            if (c.how == How::CLOSE) {
                r.replay->close();
            } else {
                r.replay.reset();
            }
            acted.store(true);
        };
        const auto output = [&](std::shared_ptr<const lumorix::VioOutput>) { act(); };
        switch (c.where) {
        case Where::LINE_FILTER:
            r.replay->setLineFilter([&](const odometry::InputRecord &) {
                act();
                return true;
            });
            break;
        case Where::LINE_CALLBACK:
            r.replay->setLineCallback([&](const odometry::InputRecord &record, double) {
                if (record.frames) r.session->deliver(record.frameNumber, record.time);
                act();
            });
            break;
        case Where::OUTPUT:
            r.replay->setOutputCallback(output);
            break;
        case Where::EXTENDED_OUTPUT:
            r.replay->setExtendedOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>,
                                                    const std::vector<std::shared_ptr<const lumorix::Frame>> &) {
                act();
            });
            break;
        case Where::MAPPER:
            r.mapperAction = act;
            break;
        case Where::STOP_CONDITION:
            break;
        }
        if (c.started) {
            r.replay->startReplay();
        } else {
            // A stop condition that destroys the replay does so inside this
            // call: the call keeps what it needs.
            r.replay->runReplayWhile([&] {
                if (c.where == Where::STOP_CONDITION) act();
                return true;
            });
            // The run returned by itself, ended as at the end of the data.
            EXPECT_TRUE(r.sessionGone.load());
        }
        while (!acted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.how == How::DESTROY) {
            replay::awaitReplaysClosingElsewhere();
        } else {
            // A close() elsewhere now finds the replay ended (or ends it).
            r.replay->close();
            EXPECT_TRUE(r.replay->isFinished());
        }
        EXPECT_TRUE(r.sessionGone.load());
        // The session ended as at the end of the data: its final mapper
        // output came before it was destroyed, and was delivered.
        EXPECT_EQ(r.finalMapperOutputsBefore, 1);
        // Stopped at the next record, not at the end of the data.
        EXPECT_LT(seen.load(), OwnThreadReplay::kFrames);
        EXPECT_GE(r.mapperCalls.load(), 1);
    }
}

}  // namespace

namespace {

// Destruction off the replay's own threads while runReplay() runs on another
// thread closes the replay as close() does: the run returns at its next
// record and is waited for, and no output comes once the destructor returns.
// Then a replay destroyed inside its own callback: once
// waitForClosingReplays() returns, its session has ended (the "map" that the
// session writes as it ends is there), in every one of 20 runs.
TEST(ReplayLifeCycle, DestructionClosesOffItsOwnThreadsAndClosingReplaysCanBeAwaited) {
    {
        Watchdog watchdog("destroyed during runReplay on another thread");
        OwnThreadReplay r;
        r.replay->setPlaybackSpeed(4.0);  // 2.5 s of data
        std::atomic<int> outputs{0}, lines{0};
        std::mutex mutex;
        std::condition_variable reached;
        r.replay->setLineFilter([&](const odometry::InputRecord &) {
            lines.fetch_add(1);
            return true;
        });
        r.replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>) {
            if (outputs.fetch_add(1) + 1 != 20) return;
            { std::lock_guard<std::mutex> lock(mutex); }
            reached.notify_all();
        });
        lumorix::Replay *raw = r.replay.get();
        std::atomic<bool> returned{false};
        std::thread runner([raw, &returned] {
            raw->runReplay();
            returned.store(true);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            reached.wait(lock, [&] { return outputs.load() >= 20; });
        }
        const int linesBefore = lines.load();
        r.replay.reset();
        const int outputsAtReturn = outputs.load();
        const int linesAtReturn = lines.load();
        EXPECT_TRUE(r.sessionGone.load());
        runner.join();
        EXPECT_TRUE(returned.load());
        // The run stopped at its next record, not at the end of the data.
        EXPECT_LE(linesAtReturn - linesBefore, 1);
        EXPECT_EQ(lines.load(), linesAtReturn);
        EXPECT_EQ(outputs.load(), outputsAtReturn);
        EXPECT_LT(outputsAtReturn, 40);
        EXPECT_EQ(r.finalMapperOutputsBefore, 1);
    }
    int present = 0;
    for (int run = 0; run < 20; ++run) {
        Watchdog watchdog("destroyed in its output callback, then waitForClosingReplays");
        OwnThreadReplay r;
        const std::string map = r.cwd.folder("map") + "/map.bin";
        const std::function<void()> ended = r.session->onDestroy;
        // The session ends slowly, as one that saves a map does.
        r.session->onDestroy = [ended, map] {
            ended();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::FILE *f = std::fopen(map.c_str(), "wb");
            if (f) {
                std::fputs("map", f);
                std::fclose(f);
            }
        };
        std::atomic<int> seen{0};
        std::atomic<bool> dropped{false};
        r.replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>) {
            if (seen.fetch_add(1) + 1 != OwnThreadReplay::kActAt) return;
            r.replay.reset();
            dropped.store(true);
        });
        r.replay->startReplay();
        while (!dropped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lumorix::Replay::waitForClosingReplays();
        std::FILE *f = std::fopen(map.c_str(), "rb");
        if (f) {
            ++present;
            std::fclose(f);
        }
    }
    EXPECT_EQ(present, 20);
}

}  // namespace
