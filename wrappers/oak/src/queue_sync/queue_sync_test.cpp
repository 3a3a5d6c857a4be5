/*
 * Drives QueueSync and its rule function syncAction through a fake depthai module, checking how
 * messages from separate device queues are grouped into one SyncedSet. The usual path is push into
 * a queue, poll() to read the queues, ready() to ask whether the set is complete, and takeSynced()
 * to hand it over and start the next one. A negative tolerance matches by sequence number, a
 * positive one by device time in seconds. Most tests share a fixture that builds the device and
 * its queues; the last property test builds its own devices and replays random deliveries against
 * the same guarantees.
 */
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pybind11/eval.h>

#include "wrappers/oak/src/test_support.hpp"

namespace lumorix {
namespace daiPlugin {
namespace internal {
namespace {

using testing::freshFake;

// A device with the session's queues "depth" and "primary" (frames),
// "primaryScript" (script) and "trackedFeatures" (features); messages are
// pushed into the stand-in queues by hand.
class QueueSyncTest : public ::testing::Test {
protected:
    // May be called repeatedly in one test: each call replaces the module, the device and the
    // synchronizer, so no queued message or read count carries over. The order of the add calls is
    // the order in which the queues are opened, which OpensQueuesByStreamName compares with the
    // call log.
    void build(double tolerance, bool primary = false, bool script = false) {
        dai = freshFake();
        device = dai.attr("Device")();
        sync = QueueSync::create(device, tolerance);
        sync->addFrameQueue("depth", 20, false);
        if (primary) sync->addFrameQueue("primary", 8, false);
        if (script) sync->addFrameQueue("primaryScript", 8, true);
        sync->addFeatureQueue("trackedFeatures", 20);
    }
    // The queue name decides the message type. A features message carries the tuple (1, 2), hence
    // the length of 2 expected in SequenceNumbersFormSets. The time matters only to tests that
    // match by time or compare device times.
    void push(const std::string &queue, std::int64_t sequence, double time = 0.0) {
        py::object message = queue == "trackedFeatures"
                                 ? dai.attr("TrackedFeatures")(sequence, time, py::make_tuple(1, 2))
                                 : dai.attr("ImgFrame")(py::arg("sequence") = sequence, py::arg("time") = time);
        device.attr("output_queues")[py::str("lumorix_" + queue)].attr("push")(message);
    }
    // The queue's own count of messages read from it. It tells a message that was read and dropped
    // from one that still waits, which poll()'s result alone cannot.
    int reads(const std::string &queue) {
        return device.attr("output_queues")[py::str("lumorix_" + queue)].attr("reads").cast<int>();
    }
    // Lets go of the synchronizer while the device and the module it was built from are still
    // alive.
    ~QueueSyncTest() override { sync.reset(); }

    py::module_ dai;
    py::object device;
    std::unique_ptr<QueueSync> sync;
};

TEST_F(QueueSyncTest, OpensQueuesByStreamName) {
    // The script queue is added with true, yet its logged call ends in False like the others: that
    // flag tells the synchronizer how to treat the stream and is not passed on to the device.
    build(-1.0, true, true);
    EXPECT_EQ(testing::callLog(),
              "device.getOutputQueue('lumorix_depth', 20, False)\n"
              "device.getOutputQueue('lumorix_primary', 8, False)\n"
              "device.getOutputQueue('lumorix_primaryScript', 8, False)\n"
              "device.getOutputQueue('lumorix_trackedFeatures', 20, False)\n");
}

TEST(QueueSyncRules, AcceptRules) {
    struct Case {
        const char *name;
        std::int64_t setSequence;
        // -1 means that the set has no time yet; the loop below turns it into hasTime.
        double setTime;
        double tolerance;
        std::int64_t s;
        double t;
        SyncAction expected;
        // Time of the set taken last. It matters while the current set has no time: with 2.99
        // taken and a tolerance of 0.01, 2.995 is a repeat and is dropped, while 3.02 is 30 ms
        // later and sets the new time.
        std::optional<double> takenTime = std::nullopt;
        // Runs count how often the numbering started again. When matching by number the run is
        // compared before the number, so number 0 of run 1 is newer than number 30 of run 0.
        int setRun = 0;
        int run = 0;
    };
    const Case cases[] = {
        {"older number", 6, -1, -1, 5, 0, SyncAction::DROP},
        {"same number", 6, 1.0, -1, 6, 9.0, SyncAction::JOIN},
        {"newer number", 6, 1.0, -1, 8, 0.5, SyncAction::RESTART},
        {"first time", 6, -1, 0.01, 2, 3.0, SyncAction::TAKE_TIME},
        {"5 ms later", 0, 3.0, 0.01, 0, 3.005, SyncAction::JOIN},
        {"at the tolerance", 0, 3.0, 0.01, 0, 3.0 + 0.0099, SyncAction::JOIN},
        {"20 ms later", 0, 3.0, 0.01, 0, 3.02, SyncAction::RESTART},
        {"20 ms earlier", 0, 3.0, 0.01, 99, 2.98, SyncAction::DROP},
        {"numbers ignored by time", 50, 3.0, 0.01, 1, 3.001, SyncAction::JOIN},
        {"repeat of the taken instant", 0, -1, 0.01, 0, 2.995, SyncAction::DROP, 2.99},
        {"older than the taken instant", 0, -1, 0.01, 0, 2.5, SyncAction::DROP, 2.99},
        {"next instant after a take", 0, -1, 0.01, 0, 3.02, SyncAction::TAKE_TIME, 2.99},
        {"newer run, lower number", 30, -1, -1, 0, 0, SyncAction::RESTART, std::nullopt, 0, 1},
        {"older run, higher number", 2, -1, -1, 31, 0, SyncAction::DROP, std::nullopt, 1, 0},
        {"same run, same number", 2, -1, -1, 2, 0, SyncAction::JOIN, std::nullopt, 1, 1},
        {"runs ignored by time", 0, 3.0, 0.01, 0, 3.001, SyncAction::JOIN, std::nullopt, 0, 1},
    };
    for (const Case &c : cases) {
        SyncedSet set;
        set.sequenceNumber = c.setSequence;
        set.time = c.setTime;
        set.hasTime = c.setTime != -1;
        set.run = c.setRun;
        // A failed row is reported by its name and the remaining rows still run.
        EXPECT_EQ(syncAction(set, c.s, c.t, c.tolerance, c.takenTime, c.run), c.expected) << c.name;
    }
}

TEST_F(QueueSyncTest, SequenceNumbersFormSets) {
    // The first set expects number 0, as the test without queues shows, so depth 5 restarts it at
    // 5 and the features then join, both within one poll.
    build(-1.0);
    push("depth", 5);
    push("trackedFeatures", 5);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->ready());
    SyncedSet set = sync->takeSynced();
    EXPECT_EQ(set.sequenceNumber, 5);
    EXPECT_EQ(set.frames.size(), 1u);
    ASSERT_EQ(set.features.count("trackedFeatures"), 1u);
    EXPECT_EQ(py::len(set.features["trackedFeatures"].trackedFeatures), 2u);
    // The next set expects 6: a late 5 is dropped.
    EXPECT_FALSE(sync->ready());
    push("depth", 5);
    // Dropping a message is not progress, so poll() returns false although it had something to
    // read.
    EXPECT_FALSE(sync->poll());
    EXPECT_FALSE(sync->ready());
    push("depth", 6);
    push("trackedFeatures", 6);
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->ready());
    EXPECT_EQ(sync->takeSynced().sequenceNumber, 6);
}

TEST_F(QueueSyncTest, NewerMessageRestartsTheSet) {
    build(-1.0);
    push("trackedFeatures", 7);
    EXPECT_TRUE(sync->poll());
    push("depth", 8);
    EXPECT_TRUE(sync->poll());  // features 7 lost with the restart
    EXPECT_FALSE(sync->ready());
    push("trackedFeatures", 8);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->ready());
    SyncedSet set = sync->takeSynced();
    EXPECT_EQ(set.sequenceNumber, 8);
    // Shows that the set holds the features pushed after the restart and not the discarded 7.
    EXPECT_EQ(set.features["trackedFeatures"].message.attr("getSequenceNum")().cast<int>(), 8);
}

// The device's numbers start again (a camera restart, a counter wrap): the
// new numbers pair with each other, every instant that every queue delivered
// forms its set, and one warning says so (at most one a second). A message is
// (number, instant), its device time the instant in tenths of a second.
TEST_F(QueueSyncTest, SequenceRestarts) {
    using Stream = std::vector<std::pair<std::int64_t, int>>;
    // Appends to the stream passed in, so the inner call of a nested pair comes first: numbered(0,
    // 5, 9, numbered(0, 0, 4)) gives numbers 0 to 4 at instants 0 to 4, then 0 to 4 again at
    // instants 5 to 9.
    auto numbered = [](std::int64_t first, int fromInstant, int toInstant, Stream stream = {}) {
        for (int i = fromInstant; i <= toInstant; ++i) stream.push_back({first + (i - fromInstant), i});
        return stream;
    };
    auto instants = [](int from, int to, std::vector<int> list = {}) {
        for (int i = from; i <= to; ++i) list.push_back(i);
        return list;
    };
    // Widened before the shift, since shifting a 32-bit int by 32 is undefined. The wrap case then
    // counts 2^32 - 3, 2^32 - 2, 2^32 - 1, 0, 1, 2.
    const std::int64_t wrap = std::int64_t(1) << 32;
    struct Case {
        const char *name;
        Stream frames;    // depth, primary and primaryScript
        Stream features;  // empty: as the frames
        std::vector<int> sets;
    };
    // In the last case the features restart at instant 5, so their number at instant 12 is 12 - 5
    // = 7, the same as the first frame after the gap. That is why sets resume at 12, and nothing
    // between 5 and 11 can be complete.
    const Case cases[] = {
        {"camera restart", numbered(0, 5, 9, numbered(0, 0, 4)), {}, instants(0, 9)},
        {"counter wrap", numbered(0, 3, 5, numbered(wrap - 3, 0, 2)), {}, instants(0, 5)},
        {"two restarts within a second", numbered(0, 6, 8, numbered(0, 3, 5, numbered(0, 0, 2))), {}, instants(0, 8)},
        // The features lost instant 5 of the old run: the frames' 5 has no
        // partner and must not pair with the new run.
        {"a frame of the old run after the restart", numbered(0, 6, 9, numbered(0, 0, 5)),
         numbered(0, 6, 9, numbered(0, 0, 4)), instants(6, 9, instants(0, 4))},
        // The frame queues lost the new run's numbers 0 to 6, so their numbers
        // never go back; the features' do.
        {"the frames' step back lost", numbered(7, 12, 14, numbered(0, 0, 4)), numbered(0, 5, 14, numbered(0, 0, 4)),
         instants(12, 14, instants(0, 4))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(-1.0, true, true);
        // Everything is queued before the first poll, so the synchronizer has to find the restart
        // from the order within each queue, without help from arrival times.
        for (const auto &m : c.frames)
            for (const char *queue : {"depth", "primary", "primaryScript"}) push(queue, m.first, 0.1 * m.second);
        for (const auto &m : c.features.empty() ? c.frames : c.features)
            push("trackedFeatures", m.first, 0.1 * m.second);
        ::testing::internal::CaptureStderr();
        std::vector<int> sets;
        // A fixed number of turns, so that a set which fails to form shows up as a missing instant
        // and not as an endless loop.
        for (int i = 0; i < 100; ++i) {
            sync->poll();
            if (!sync->ready()) continue;
            SyncedSet set = sync->takeSynced();
            std::vector<py::object> messages = {set.frames["depth"], set.frames["primary"],
                                                set.features["trackedFeatures"].message};
            // Numbers repeat across runs, so equal numbers do not prove a correct pair: after a
            // camera restart number 2 belongs to both instant 2 and instant 7. The device time
            // tells them apart, and exact comparison works because one instant is pushed with the
            // same time everywhere.
            const double t = messages[0].attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
            for (const py::object &m : messages) {
                EXPECT_EQ(m.attr("getTimestampDevice")().attr("total_seconds")().cast<double>(), t);
                EXPECT_EQ(m.attr("getSequenceNum")().cast<std::int64_t>(), set.sequenceNumber);
            }
            // The script frame of the instant came in time.
            EXPECT_EQ(set.frames.count("primaryScript"), 1u);
            // Rounded, because tenths of a second are not exact in binary and truncating could
            // give the instant before.
            sets.push_back(int(std::lround(t * 10)));
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(sets, c.sets);
        // The pattern has to match the whole captured text, so a second warning fails the test,
        // also in the case with two restarts.
        EXPECT_THAT(err, ::testing::MatchesRegex("Lumorix SDK: WARN: Frame sequence numbers went back from [0-9]+ to "
                                                 "[0-9]+ \\(a camera restart or a counter wrap\\): pairing the new "
                                                 "numbers\n"));
    }
}

TEST_F(QueueSyncTest, ScriptMessagesAreNotAwaited) {
    build(-1.0, true, true);
    push("depth", 3);
    push("primary", 3);
    push("trackedFeatures", 3);
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->ready());
    EXPECT_EQ(sync->takeSynced().frames.count("primaryScript"), 0u);
    push("primaryScript", 3);  // too late for its set
    EXPECT_FALSE(sync->poll());
    // The late message was read and thrown away; left in the queue, it would stand in front of the
    // script message for set 4.
    EXPECT_EQ(reads("primaryScript"), 1);
    push("depth", 4);
    push("primary", 4);
    push("trackedFeatures", 4);
    // Already queued when poll() runs, so it travels with its set although nothing waits for it.
    push("primaryScript", 4);
    EXPECT_TRUE(sync->poll());
    SyncedSet set = sync->takeSynced();
    EXPECT_EQ(set.frames.count("primaryScript"), 1u);
    // A script message alone does not count as progress.
    push("primaryScript", 5);
    // Number 5 is what the next set expects, and still the result is false: a caller that
    // continues only on progress is not woken by script frames.
    EXPECT_FALSE(sync->poll());
    EXPECT_FALSE(sync->ready());
}

TEST_F(QueueSyncTest, TimeMatching) {
    build(0.01);
    push("depth", 1, 10.0);
    EXPECT_TRUE(sync->poll());
    push("trackedFeatures", 40, 10.005);  // joins despite its number
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->ready());
    SyncedSet set = sync->takeSynced();
    // The set keeps the time of its first message; the features' 10.005 neither replaces nor
    // averages it. When matching by time the sequence number stays at its initial 0.
    EXPECT_DOUBLE_EQ(set.time, 10.0);
    EXPECT_EQ(set.sequenceNumber, 0);

    push("depth", 1, 10.004);  // a repeat of the instant just taken
    EXPECT_FALSE(sync->poll());

    push("depth", 2, 10.033);  // the first message after a take sets the time
    EXPECT_TRUE(sync->poll());
    push("trackedFeatures", 2, 10.013);  // 20 ms before: dropped
    EXPECT_FALSE(sync->poll());
    push("trackedFeatures", 3, 10.053);  // 20 ms after: restarts without the depth
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->ready());
    // Joins the restarted set, 1 ms from its 10.053. The depth frame of 10.033 went with the
    // restart, so the set needed this one to be complete.
    push("depth", 3, 10.054);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->ready());
    EXPECT_DOUBLE_EQ(sync->takeSynced().time, 10.053);
}

TEST_F(QueueSyncTest, ContributedQueueWaitsUntilTheSetIsTaken) {
    build(-1.0);
    push("depth", 1);
    push("depth", 2);
    push("depth", 3);
    EXPECT_TRUE(sync->poll());
    // Depth has already given its frame to set 1, so it is not read again. Reading 2 now would
    // restart the set and lose 1 before its features arrive.
    EXPECT_FALSE(sync->poll());
    EXPECT_EQ(reads("depth"), 1);
    push("trackedFeatures", 1);
    EXPECT_TRUE(sync->poll());
    sync->takeSynced();
    // Taking the set frees the depth queue again, and this poll reads number 2 from it.
    EXPECT_TRUE(sync->poll());
    EXPECT_EQ(reads("depth"), 2);
}

// A device that plays a scenario: the depth stream arrives every other
// `has()`, the features as a preloaded list.
TEST(QueueSyncScenario, PacedQueues) {
    py::module_ dai = freshFake();
    py::dict scope;
    py::exec(R"(
import depthai as dai
def paced():
    for s in range(3):
        yield None
        yield dai.ImgFrame(sequence=s, time=0.1 * s)
device = dai.Device(outputs={'lumorix_depth': paced(),
                             'lumorix_trackedFeatures': [dai.TrackedFeatures(s, 0.1 * s) for s in range(3)]})
)",
             scope);
    std::unique_ptr<QueueSync> sync = QueueSync::create(scope["device"], -1.0);
    sync->addFrameQueue("depth", 20, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    std::vector<std::int64_t> taken;
    // The depth generator has six steps, a gap before each of its three frames, so twenty turns
    // leave room to spare. The features are all there from the start and have to wait in their
    // queue for the depth.
    for (int i = 0; i < 20; ++i) {
        sync->poll();
        if (sync->ready()) taken.push_back(sync->takeSynced().sequenceNumber);
    }
    EXPECT_EQ(taken, (std::vector<std::int64_t>{0, 1, 2}));
}

// With no queue to wait for, a set counts as complete at once, and each take moves the number on
// by one. A caller must therefore test poll() as well as ready(), as the session does, or it would
// take empty sets without end.
TEST(QueueSyncEmpty, WithoutQueuesReadyButNeverPolled) {
    py::module_ dai = freshFake();
    std::unique_ptr<QueueSync> sync = QueueSync::create(dai.attr("Device")(), -1.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sync->ready());
        EXPECT_FALSE(sync->poll());
        EXPECT_EQ(sync->takeSynced().sequenceNumber, i);
    }
}

TEST_F(QueueSyncTest, WarnsWhenAMessageChangedItsNumber) {
    build(-1.0);
    push("depth", 11);
    push("trackedFeatures", 11);
    sync->poll();
    ASSERT_TRUE(sync->ready());
    ::testing::internal::CaptureStderr();
    sync->takeSynced();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The device side may reuse a message object, as the decimation script does.
    py::object reused = dai.attr("ImgFrame")(py::arg("sequence") = 12);
    // Pushed directly and not through push(), because the test needs to keep hold of the message
    // object.
    device.attr("output_queues")["lumorix_depth"].attr("push")(reused);
    push("trackedFeatures", 12);
    sync->poll();
    ASSERT_TRUE(sync->ready());
    // Changed after poll() matched it as 12. The set refers to the same Python object, so
    // takeSynced() finds 13, warns, and still delivers both messages under number 12.
    reused.attr("setSequenceNum")(13);
    ::testing::internal::CaptureStderr();
    SyncedSet mismatched = sync->takeSynced();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lumorix SDK: WARN: Frames are not synchronized!\n");
    EXPECT_EQ(mismatched.sequenceNumber, 12);
    EXPECT_EQ(mismatched.frames.size(), 1u);
    EXPECT_EQ(mismatched.features.size(), 1u);
}

TEST_F(QueueSyncTest, FailuresOfTheDevice) {
    // A queue that claims a message but gives none (a closed queue), of each
    // kind: frames, script frames, features.
    for (const std::string queue : {"primary", "primaryScript", "trackedFeatures"}) {
        // Built anew for each kind, since a closed queue would make the polls of the next round
        // fail too.
        build(-1.0, true, true);
        push("depth", 1);
        sync->poll();
        device.attr("output_queues")[py::str("lumorix_" + queue)].attr("close")();
        try {
            sync->poll();
            // Reached only when poll() did not throw.
            ADD_FAILURE() << queue;
        } catch (const std::runtime_error &e) {
            // The check's place from the repository's root, no folder of the
            // build machine.
            EXPECT_THAT(e.what(), ::testing::MatchesRegex("Lumorix SDK:  error: wrappers/oak/src/queue_sync/"
                                                          "queue_sync\\.cpp:[0-9]+: the device "
                                                          "queue \"lumorix_" +
                                                          queue + "\" returned None in place of a message .*"));
        }
    }
    build(-1.0);
    push("depth", 1);
    sync->poll();
    // A Python error inside the device call propagates; the set keeps its frame.
    py::exec("def broken():\n    raise OSError('link lost')\n", py::globals());
    // Set on the queue object itself, so Python calls it without self, which is why broken takes
    // no parameter.
    device.attr("output_queues")["lumorix_trackedFeatures"].attr("has") = py::globals()["broken"];
    EXPECT_THROW(sync->poll(), py::error_already_set);
    // Taken without asking ready(): the set is incomplete, and the call hands over what had been
    // collected before the error.
    EXPECT_EQ(sync->takeSynced().frames.count("depth"), 1u);
}

// Random interleavings of three queues with drops, delays, duplicates and
// jumps: every taken set is complete and matched, and sets strictly increase.
TEST(QueueSyncProperty, RandomInterleavings) {
    py::module_ dai = freshFake();
    // A fixed seed repeats the same scenarios on each run with the same standard library, so a
    // reported scenario number can be reproduced.
    std::mt19937 rng(53);
    int taken = 0;
    for (int scenario = 0; scenario < 10000; ++scenario) {
        const bool byTime = scenario % 2 == 1;
        py::object device = dai.attr("Device")();
        std::unique_ptr<QueueSync> sync = QueueSync::create(device, byTime ? 0.01 : -1.0);
        sync->addFrameQueue("depth", 20, false);
        sync->addFrameQueue("primary", 8, false);
        sync->addFeatureQueue("trackedFeatures", 20);
        py::object queues[3] = {device.attr("output_queues")["lumorix_depth"],
                                device.attr("output_queues")["lumorix_primary"],
                                device.attr("output_queues")["lumorix_trackedFeatures"]};
        // Per queue: the instants it delivers, in order, some dropped or repeated.
        std::vector<std::int64_t> pending[3];
        std::int64_t instant = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int k = 0; k < 8; ++k) {
            // One step in ten skips ahead by 5, which leaves gaps in the numbers of all three
            // queues at once.
            instant += std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? 5 : 1;  // jumps ahead
            for (auto &p : pending) {
                const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
                if (roll == 0) continue;  // dropped
                p.push_back(instant);
                if (roll == 1) p.push_back(instant);  // duplicated
            }
        }
        // Two messages of one instant differ by at most 6 ms, inside the 10 ms tolerance, while
        // neighbouring instants stay at least 50 - 6 = 44 ms apart. Matching by time therefore has
        // exactly one right answer.
        std::uniform_real_distribution<double> jitter(-0.003, 0.003);
        size_t next[3] = {0, 0, 0};
        // Below the lowest possible instant 0, so the first set passes the strict comparison.
        std::int64_t last = -1;
        double lastTime = -1.0;
        for (int step = 0; step < 40; ++step) {
            for (int q = 0; q < 3; ++q) {  // delays: 0 to 2 arrivals per step
                const int arrivals = std::uniform_int_distribution<int>(0, 2)(rng);
                for (int a = 0; a < arrivals && next[q] < pending[q].size(); ++a, ++next[q]) {
                    const std::int64_t s = pending[q][next[q]];
                    const double t = 100.0 + 0.05 * double(s) + jitter(rng);
                    queues[q].attr("push")(q == 2 ? dai.attr("TrackedFeatures")(s, t)
                                                  : dai.attr("ImgFrame")(py::arg("sequence") = s, py::arg("time") = t));
                }
            }
            const bool progress = sync->poll();
            if (!sync->ready()) {
                const bool delivered = next[0] == pending[0].size() && next[1] == pending[1].size() &&
                                       next[2] == pending[2].size();
                // A poll without progress may just be waiting for later arrivals, so the scenario
                // ends early only once all messages have been pushed.
                if (delivered && !progress) break;  // nothing left to read
                continue;
            }
            SyncedSet set = sync->takeSynced();
            ++taken;
            ASSERT_EQ(set.frames.size(), 2u);
            ASSERT_EQ(set.features.size(), 1u);
            std::vector<py::object> messages = {set.frames["depth"], set.frames["primary"],
                                                set.features["trackedFeatures"].message};
            for (const py::object &m : messages) {
                if (byTime) {
                    const double t = m.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
                    ASSERT_LE(std::abs(t - set.time), 0.01) << scenario;
                } else {
                    ASSERT_EQ(m.attr("getSequenceNum")().cast<std::int64_t>(), set.sequenceNumber) << scenario;
                }
            }
            if (byTime) {
                // Strictly greater, so a duplicated message must not form a second set for an
                // instant already taken.
                ASSERT_GT(set.time, lastTime) << scenario;
                lastTime = set.time;
            } else {
                ASSERT_GT(set.sequenceNumber, last) << scenario;
                last = set.sequenceNumber;
            }
        }
    }
    // Guards against passing with nothing checked: the assertions above run only for taken sets,
    // and this asks for more than one per scenario on average.
    EXPECT_GT(taken, 10000);
}

}  // namespace
}  // namespace internal
}  // namespace daiPlugin
}  // namespace lumorix
