#include "api/output_processor.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumorix/mapping.hpp"
#include "lumorix/vio_output.hpp"
#include "util/sanitizers.hpp"
#include "util/test_support.hpp"

namespace {

// Outputs of the stress run over its four modes, and push-then-wait rounds.
#if LUMORIX_SANITIZED
constexpr int kStressCount = 100000;
constexpr int kRounds = 2000;
#else
constexpr int kStressCount = 1000000;
constexpr int kRounds = 10000;
#endif

using util_test::Gate;

/// An output numbered by its tag, with an optional action when it is released.
class TestOutput : public lumorix::VioOutput {
public:
    explicit TestOutput(int number, std::function<void()> onRelease = nullptr) : onRelease(std::move(onRelease)) {
        tag = number;
    }
    ~TestOutput() override {
        if (onRelease) onRelease();
    }
    lumorix::CameraPose getCameraPose(int) const override { return {}; }

private:
    std::function<void()> onRelease;
};

std::shared_ptr<const lumorix::VioOutput> output(int number, std::function<void()> onRelease = nullptr) {
    return std::make_shared<TestOutput>(number, std::move(onRelease));
}

/// Records delivered numbers; lets a test wait until a number arrives.
class Recorder {
public:
    void add(int number) {
        // Notified under the lock: a waiter may destroy the recorder as soon as
        // it sees the number.
        std::lock_guard<std::mutex> lock(mutex);
        numbers.push_back(number);
        condition.notify_all();
    }
    void waitFor(int number) {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return !numbers.empty() && numbers.back() == number; });
    }
    void waitForCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return numbers.size() >= count; });
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<int> numbers;
};

std::size_t countLines(const std::string &text, const std::string &line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

const char kDiscardWarning[] = "Lumorix WARN: Discarding output! You are not reading outputs fast enough.\n";

// The plug: output 0 makes the VIO callback wait at `gate` (after `entered`
// opened), so the delivery thread takes nothing more out while the test queues.
struct PluggedProcessor {
    Gate entered, gate;
    Recorder delivered;
    std::unique_ptr<api::OutputProcessor> processor;

    PluggedProcessor(std::size_t capacity, bool overwrite, bool separateThreads = false) {
        processor = api::OutputProcessor::create(capacity, 4, overwrite, separateThreads);
        processor->setMapperOutputCallback([](std::shared_ptr<const lumorix::mapping::MapperOutput>) {});
        processor->setVioOutputCallback([this](std::shared_ptr<const lumorix::VioOutput> o) {
            if (o->tag == 0) {
                entered.open();
                gate.wait();
            }
            delivered.add(o->tag);
        });
        processor->addVioOutput(output(0));
        entered.wait();
    }
};

TEST(OutputProcessor, OverwriteDiscardsTheOldestWithAWarning) {
    PluggedProcessor p(30, true);
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 31; ++i) p.processor->addVioOutput(output(i));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, kDiscardWarning);
    p.gate.open();
    p.delivered.waitFor(31);
    std::vector<int> expected = {0};
    for (int i = 2; i <= 31; ++i) expected.push_back(i);
    EXPECT_EQ(p.delivered.get(), expected);
}

TEST(OutputProcessor, BlockingProducerWaitsForADelivery) {
    PluggedProcessor p(2, false);
    p.processor->addVioOutput(output(1));
    p.processor->addVioOutput(output(2));  // the queue is full now
    std::atomic<bool> gateOpened{false};
    std::atomic<bool> returnedBeforeGate{false};
    std::thread producer([&] {
        p.processor->addVioOutput(output(3));
        returnedBeforeGate = !gateOpened.load();
    });
    gateOpened = true;
    p.gate.open();
    producer.join();
    p.delivered.waitFor(3);
    EXPECT_FALSE(returnedBeforeGate);
    EXPECT_EQ(p.delivered.get(), (std::vector<int>{0, 1, 2, 3}));
}

// Destruction releases queued outputs without delivering them and returns once
// the delivery threads end.
TEST(OutputProcessor, DestructionWithAFullQueueDeliversNothingMore) {
    for (const bool separate : {false, true}) {
        auto p = std::make_unique<PluggedProcessor>(3, false, separate);
        std::atomic<int> released{0};
        // Releasing a queued output (at close) lets the plugged callback return.
        for (int i = 1; i <= 3; ++i) {
            p->processor->addVioOutput(output(i, [&] {
                ++released;
                p->gate.open();
            }));
        }
        p->processor.reset();
        EXPECT_EQ(released, 3);
        EXPECT_EQ(p->delivered.get(), (std::vector<int>{0})) << separate;
    }
}

// The state letter of a thread of this process ('S' while it waits).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A producer waiting for room in blocking mode returns without queueing when
// the processor closes.
TEST(OutputProcessor, CloseWakesABlockedProducer) {
    auto p = std::make_unique<PluggedProcessor>(1, false);
    std::atomic<int> released{0};
    p->processor->addVioOutput(output(1, [&] {
        ++released;
        p->gate.open();
    }));  // the queue is full now
    std::atomic<pid_t> producerTid{0};
    std::atomic<bool> returned{false};
    api::OutputProcessor *processor = p->processor.get();
    std::thread producer([&, processor] {
        auto blocked = output(2, [&] { ++released; });
        producerTid = pid_t(syscall(SYS_gettid));
        processor->addVioOutput(std::move(blocked));
        returned = true;
    });
    while (producerTid == 0) std::this_thread::yield();
    while (threadState(producerTid) != 'S') std::this_thread::yield();  // waiting for room
    EXPECT_FALSE(returned);
    p->processor.reset();
    producer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(p->delivered.get(), (std::vector<int>{0}));
}

TEST(OutputProcessor, WithoutCallbackOutputsAreDropped) {
    auto processor = api::OutputProcessor::create(30, 4, true, false);
    std::atomic<int> released{0};
    for (int i = 1; i <= 5; ++i) processor->addVioOutput(output(i, [&] { ++released; }));
    EXPECT_EQ(released, 5);  // not queued for later
    EXPECT_FALSE(processor->hasMapperOutputCallback());
    bool completed = false;
    processor->addMapperOutput(std::make_shared<api::MapperOutputTask>(api::MapperOutputTask{nullptr, [&] { completed = true; }}));
    EXPECT_TRUE(completed);  // nothing to deliver to: complete at once

    Recorder delivered;
    processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) { delivered.add(o->tag); });
    processor->addVioOutput(output(6));
    delivered.waitFor(6);
    EXPECT_EQ(delivered.get(), (std::vector<int>{6}));
    processor.reset();
}

// A discarded mapper task leaves its completion to the next delivered one,
// except a final task, which is completed when discarded; tasks still queued
// at close are completed in order without being delivered.
TEST(OutputProcessor, MapperTasksAreCompletedAtCloseAndFinalOnesNeverLost) {
    Gate vioEntered, mapperEntered, gate;
    Recorder delivered, completed;
    auto processor = api::OutputProcessor::create(2, 2, true, true);
    // Both delivery threads wait at the gate, which a queued VIO output opens
    // when the closing processor releases it (after closing the mapper queue).
    processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) {
        if (o->tag != 0) return;
        vioEntered.open();
        gate.wait();
    });
    processor->setMapperOutputCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput> o) {
        delivered.add(int(o->updatedKeyFrames.front()));
        mapperEntered.open();
        gate.wait();
    });
    processor->addVioOutput(output(0));
    vioEntered.wait();
    processor->addVioOutput(output(1, [&] { gate.open(); }));
    const auto task = [&](int number, bool finalMap) {
        auto output = std::make_shared<lumorix::mapping::MapperOutput>();
        output->updatedKeyFrames = {number};
        output->finalMap = finalMap;
        return std::make_shared<api::MapperOutputTask>(
            api::MapperOutputTask{output, [&completed, number] { completed.add(number); }});
    };
    processor->addMapperOutput(task(0, false));
    mapperEntered.wait();  // 0 is in the callback
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 6; ++i) processor->addMapperOutput(task(i, i == 4));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Discarding mapper output!"), std::string::npos);
    EXPECT_EQ(completed.get(), (std::vector<int>{4}));  // the final task, discarded by 6
    processor.reset();
    EXPECT_EQ(delivered.get(), (std::vector<int>{0}));
    EXPECT_EQ(completed.get(), (std::vector<int>{4, 0, 5, 6}));
}

TEST(OutputProcessor, SingleThreadAlternatesVioAndMapperOutputs) {
    PluggedProcessor p(10, false);
    EXPECT_TRUE(p.processor->hasMapperOutputCallback());
    // VIO outputs are recorded as their number, mapper outputs as -number.
    for (int i = 1; i <= 3; ++i) {
        p.processor->addVioOutput(output(i));
        p.processor->addMapperOutput(std::make_shared<api::MapperOutputTask>(
            api::MapperOutputTask{nullptr, [&p, i] { p.delivered.add(-i); }}));
    }
    p.gate.open();
    p.delivered.waitForCount(7);
    EXPECT_EQ(p.delivered.get(), (std::vector<int>{0, -1, 1, -2, 2, -3, 3}));
}

TEST(OutputProcessor, CallbackExceptionsAreReportedAndDeliveryGoesOn) {
    for (const bool separate : {false, true}) {
        auto processor = api::OutputProcessor::create(30, 4, true, separate);
        Recorder delivered;
        processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) {
            delivered.add(o->tag);
            if (o->tag == 1) throw std::runtime_error("boom");
            if (o->tag == 2) throw 42;
        });
        Recorder completed;
        processor->setMapperOutputCallback(
            [](std::shared_ptr<const lumorix::mapping::MapperOutput>) { throw std::logic_error("mapper boom"); });
        testing::internal::CaptureStderr();
        processor->addVioOutput(output(1));
        processor->addVioOutput(output(2));
        processor->addMapperOutput(
            std::make_shared<api::MapperOutputTask>(api::MapperOutputTask{nullptr, [&] { completed.add(1); }}));
        processor->addVioOutput(output(3));
        delivered.waitFor(3);
        completed.waitFor(1);  // the completion action still runs
        processor.reset();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countLines(warnings, "Lumorix WARN: output callback threw: boom\n"), 1u);
        EXPECT_EQ(countLines(warnings, "Lumorix WARN: output callback threw: unknown exception\n"), 1u);
        EXPECT_EQ(countLines(warnings, "Lumorix WARN: output callback threw: mapper boom\n"), 1u);
        EXPECT_EQ(delivered.get(), (std::vector<int>{1, 2, 3}));
    }
}

TEST(OutputProcessor, CallbackMayReplaceItself) {
    Recorder first, second;
    auto processor = api::OutputProcessor::create(30, 4, true, false);
    processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) {
        processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> p) { second.add(p->tag); });
        first.add(o->tag);  // still running after the replacement
    });
    processor->addVioOutput(output(1));
    first.waitFor(1);
    processor->addVioOutput(output(2));
    processor->addVioOutput(output(3));
    second.waitFor(3);
    EXPECT_EQ(first.get(), (std::vector<int>{1}));
    EXPECT_EQ(second.get(), (std::vector<int>{2, 3}));
}

TEST(OutputProcessorDeathTest, ZeroCapacityIsFatal) {
    EXPECT_DEATH(api::OutputProcessor::create(0, 4, true, false),
                 "Lumorix ERROR: odometry.vioOutputQueueSize must be at least 1");
    EXPECT_DEATH(api::OutputProcessor::create(30, 0, true, false),
                 "Lumorix ERROR: odometry.mapperOutputQueueSize must be at least 1");
}

// Push one output, wait for it, repeat: a wake-up lost between the delivery
// thread's check and its wait would hang a round.
TEST(OutputProcessor, EveryPushThenWaitRoundCompletes) {
    for (const bool separate : {false, true}) {
        Recorder vio, mapper;
        auto processor = api::OutputProcessor::create(4, 4, false, separate);
        processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) { vio.add(o->tag); });
        processor->setMapperOutputCallback([](std::shared_ptr<const lumorix::mapping::MapperOutput>) {});
        for (int i = 1; i <= kRounds; ++i) {
            if (i % 3 == 0) {
                processor->addMapperOutput(
                    std::make_shared<api::MapperOutputTask>(api::MapperOutputTask{nullptr, [&mapper, i] { mapper.add(i); }}));
                mapper.waitFor(i);
            } else {
                processor->addVioOutput(output(i));
                vio.waitFor(i);
            }
        }
    }
}

// Many outputs from a VIO producer and a mapper producer, consumers with random
// delays, in every mode. Blocking: everything delivered in order. Overwrite:
// delivered outputs in increasing order, and every other one discarded with
// exactly one warning line.
TEST(OutputProcessor, StressDeliversInOrderAndAccountsForDiscards) {
    for (const bool overwrite : {false, true}) {
        for (const bool separate : {false, true}) {
            SCOPED_TRACE(std::string(overwrite ? "overwrite" : "blocking") + (separate ? ", two threads" : ", one thread"));
            auto processor = api::OutputProcessor::create(30, 4, overwrite, separate);
            std::vector<int> vioNumbers, mapperNumbers;  // each touched by one delivery thread only
            vioNumbers.reserve(kStressCount);
            std::mt19937 vioRandom(1), mapperRandom(2);
            std::uniform_int_distribution<int> delay(0, 400);
            auto spin = [](int n) {
                volatile int sink = 0;
                for (int i = 0; i < n; ++i) sink = sink + i;
            };
            Gate vioDone, mapperDone;
            const int vioCount = kStressCount / 4, mapperCount = kStressCount / 40;
            processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> o) {
                vioNumbers.push_back(o->tag);
                spin(delay(vioRandom));
                if (o->tag == vioCount - 1) vioDone.open();
            });
            processor->setMapperOutputCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput>) {
                spin(delay(mapperRandom));
            });
            testing::internal::CaptureStderr();
            std::thread mapperProducer([&] {
                for (int i = 0; i < mapperCount; ++i) {
                    processor->addMapperOutput(std::make_shared<api::MapperOutputTask>(api::MapperOutputTask{
                        nullptr, [&, i] {
                            mapperNumbers.push_back(i);
                            if (i == mapperCount - 1) mapperDone.open();
                        }}));
                }
            });
            for (int i = 0; i < vioCount; ++i) processor->addVioOutput(std::make_shared<TestOutput>(i));
            mapperProducer.join();
            vioDone.wait();  // the newest output is never the one discarded
            mapperDone.wait();
            processor.reset();
            const std::string warnings = testing::internal::GetCapturedStderr();
            const std::size_t discards = countLines(warnings, kDiscardWarning);
            const std::size_t mapperDiscards =
                countLines(warnings, "Lumorix WARN: Discarding mapper output! You are not reading outputs fast enough.\n");

            for (std::size_t i = 1; i < vioNumbers.size(); ++i) ASSERT_LT(vioNumbers[i - 1], vioNumbers[i]);
            for (std::size_t i = 1; i < mapperNumbers.size(); ++i) ASSERT_LT(mapperNumbers[i - 1], mapperNumbers[i]);
            EXPECT_EQ(vioNumbers.size() + discards, std::size_t(vioCount));
            EXPECT_EQ(mapperNumbers.size() + mapperDiscards, std::size_t(mapperCount));
            if (!overwrite) {
                EXPECT_EQ(discards, 0u);
                EXPECT_EQ(vioNumbers.size(), std::size_t(vioCount));
                EXPECT_EQ(mapperNumbers.size(), std::size_t(mapperCount));
            }
        }
    }
}

}  // namespace
