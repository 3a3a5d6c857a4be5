/*
 * Drives slam::Slam through create, process and setDebugPublisher, both in the caller's thread and
 * on the worker thread. The tests build a Session, whose synthetic inputs, parameters and output
 * sink a Slam then works on, and read the outcome from the futures that process returns. Slam
 * keeps references to the parameters and the sink, so the session is declared first and outlives
 * it. Ending a Slam has effects of its own (queued inputs broken, map saved, warnings printed), so
 * several tests destroy it in an inner scope or by reset before they check files, stderr or
 * counters.
 */
#include "parameters/parameters.hpp"
#include "slam/records/slam.hpp"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "slam/map/map_file.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

// Linux lists one numeric entry per thread of the process under /proc/self/task. Names starting
// with a dot are skipped, so ".", ".." and one thread id give 1. A folder that cannot be opened
// gives 0.
std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// The zero timeout polls without blocking. A future whose promise was broken counts as ready too,
// which the destruction test relies on.
bool isReady(const std::future<std::shared_ptr<slam::Slam::Result>> &future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Member order matters: mapperOutputs refers to *processor, so it is built after it and destroyed
// before it. The inputs are made up front, so a test can queue them back to back and later compare
// results with them by index.
struct Session {
    SyntheticInputs inputs;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<std::shared_ptr<slam::Slam::Input>> made;

    explicit Session(bool async, int count) {
        inputs.parameters.slam.orbFeatureCount = 0;
        // Slam decides on a worker in its constructor, so this has to be set before Slam::create.
        inputs.parameters.slam.asyncSlam = async;
        for (int i = 0; i < count; ++i) made.push_back(inputs.make(i));
    }
};

TEST(Slam, SynchronousResultIsReadyOnReturnAndNoThreadExists) {
    Session s(false, 3);
    // Counted once the session exists, so a thread that its members might own is in both counts
    // and only Slam's own would show.
    const std::size_t before = threadCount();
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    for (const auto &input : s.made) {
        std::shared_ptr<slam::Slam::AsyncResult> result = slam->process(input);
        // Checked before get(), which would block until the result came and so hide a late one.
        // get() also uses up the future, so it can be called only once.
        ASSERT_TRUE(isReady(result->future));
        EXPECT_EQ(result->future.get()->keyFrames.front().frameNumber, input->frameNumber);
    }
    EXPECT_EQ(threadCount(), before);
}

// The worker gives the synchronous pipeline's results, in input order, bit for bit.
TEST(Slam, WorkerResultsEqualTheSynchronousRun) {
    constexpr int kInputs = 10;
    // Holding the results keeps their pooled records from being reused, so they stay intact after
    // the Slam that made them is gone.
    std::vector<std::shared_ptr<slam::Slam::Result>> expected;
    {
        Session s(false, kInputs);
        std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
        for (const auto &input : s.made) expected.push_back(slam->process(input)->future.get());
    }
    Session s(true, kInputs);
    const std::size_t before = threadCount();
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    // The worker thread starts in the constructor, not at the first input.
    EXPECT_EQ(threadCount(), before + 1);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> pending;
    // Nothing is waited for here, so inputs pile up in the queue and their order is put to the
    // test.
    for (const auto &input : s.made) pending.push_back(slam->process(input));
    // Inputs are processed in order: when the last is done, all are.
    pending.back()->future.wait();
    for (int i = 0; i < kInputs; ++i) {
        ASSERT_TRUE(isReady(pending[std::size_t(i)]->future));
        slam_test::expectSameResult(*pending[std::size_t(i)]->future.get(), *expected[std::size_t(i)], i);
    }
}

// Destruction finishes the input in progress and abandons the queued ones.
TEST(Slam, DestructionBreaksTheQueuedInputs) {
    Session s(true, 11);
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> pending;
    for (const auto &input : s.made) pending.push_back(slam->process(input));
    // Closing the worker leaves the unprocessed jobs in the queue; the destructor then replaces
    // their promises, and dropping a promise without a value stores broken_promise in its future.
    // After this line each future is therefore ready, with a result or with that error.
    slam.reset();
    std::size_t processed = 0, broken = 0;
    for (const auto &p : pending) {
        ASSERT_TRUE(isReady(p->future));
        try {
            // processed doubles as the index of the next expected input: the first success must be
            // input 0, the second input 1. An abandoned input throws in get(), so the count does
            // not move.
            EXPECT_EQ(p->future.get()->keyFrames.front().frameNumber, s.made[processed]->frameNumber);
            EXPECT_EQ(broken, 0u) << "a processed input after an abandoned one";
            ++processed;
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
            ++broken;
        }
    }
    // Queueing is expected to be much quicker than processing: this leaves room for one input
    // finished meanwhile and one in progress at the reset. With one processed, the other ten must
    // be broken.
    EXPECT_LE(processed, 2u);
    EXPECT_EQ(processed + broken, 11u);
}

// A session asked to save its map and mesh that ends before SLAM's first
// input saves neither and says so, on either kind of worker; one that had an
// input writes the map.
TEST(Slam, EndingBeforeTheFirstInputSaysNoMapWasSaved) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "worker thread" : "synchronous");
        const std::string folder = ::testing::TempDir();
        const std::string mapPath = folder + "/never_saved_map.bin", meshPath = folder + "/never_saved_mesh.obj";
        // A file left by an earlier run would look like a saved map.
        std::remove(mapPath.c_str());
        for (int inputs : {0, 1}) {
            Session s(async, inputs);
            s.inputs.parameters.slam.mapSavePath = mapPath;
            s.inputs.parameters.slam.meshEnabled = inputs == 0;
            s.inputs.parameters.slam.meshSavePath = inputs == 0 ? meshPath : "";
            ::testing::internal::CaptureStderr();
            {
                std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
                // The wait matters with the worker: destroyed earlier, Slam could abandon the
                // input, never create its pipeline and take the no-map branch.
                for (const auto &input : s.made) slam->process(input)->future.wait();
            }
            const std::string written = ::testing::internal::GetCapturedStderr();
            FILE *map = std::fopen(mapPath.c_str(), "rb");
            if (map) std::fclose(map);
            if (inputs == 0) {
                EXPECT_FALSE(map);
                EXPECT_NE(written.find("no map was saved to " + mapPath + ": the session ended before SLAM's first "
                                       "key frame"),
                          std::string::npos)
                    << written;
                EXPECT_NE(written.find("no mesh was saved to " + meshPath), std::string::npos) << written;
            } else {
                EXPECT_TRUE(map);
                EXPECT_EQ(written.find("no map was saved"), std::string::npos) << written;
            }
        }
        std::remove(mapPath.c_str());
    }
}

// A session whose back end was reset makes a new SLAM each time, a segment
// of its map; the session's sink says what earlier segments saved. Here the
// path holds segment 1's map. A last segment that ends before its first
// input leaves it there and says so (it used to say that no map was saved);
// one with an input keeps it beside the path under its number, then saves
// its own map at the path, reporting each file and warning with both names.
TEST(Slam, ALaterSegmentKeepsTheMapOfTheEarlierOne) {
    // Answers as if one earlier segment had saved its map at the path, which makes the Slam under
    // test segment 2. Reports are kept in call order, since the test checks which file was written
    // first.
    struct Segments final : slam::MapperOutputSink {
        void addMapperOutput(std::shared_ptr<const slam::MapperOutput>, std::function<void()> onDelivered) override {
            // No output is stored, so delivery is reported at once. The check is needed because
            // calling an empty std::function throws.
            if (onDelivered) onDelivered();
        }
        bool takesMapperOutputs() override { return false; }
        slam::MapSegments mapSegments() override { return {1, 1}; }
        void mapFileWritten(const slam::MapFileReport &report) override { reports.push_back(report); }
        std::vector<slam::MapFileReport> reports;
    };
    const std::string folder = ::testing::TempDir();
    // The segment number goes before the extension: segments.map of segment 1 is kept as
    // segments.1.map.
    const std::string path = folder + "/segments.map", kept = folder + "/segments.1.map";
    const std::string earlier = "the map of segment 1";
    for (int inputs : {0, 1}) {
        SCOPED_TRACE(inputs == 0 ? "no input" : "an input");
        std::remove(kept.c_str());
        // Both rounds start with the marker at the path and no kept copy. The temporary stream
        // closes at the end of the statement, so the text is on disk before Slam looks.
        std::ofstream(path, std::ios::binary) << earlier;
        Session s(false, inputs);
        s.inputs.parameters.slam.mapSavePath = path;
        Segments sink;
        ::testing::internal::CaptureStderr();
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, sink);
            for (const auto &input : s.made) slam->process(input)->future.wait();
        }
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written.find("no map was saved"), std::string::npos) << written;
        std::ifstream in(path, std::ios::binary);
        const std::string atPath((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (inputs == 0) {
            EXPECT_NE(written.find(path + " keeps the map of segment 1"), std::string::npos) << written;
            EXPECT_EQ(atPath, earlier);
            EXPECT_TRUE(sink.reports.empty());
            continue;
        }
        EXPECT_EQ(slam::mapFileError(path), "");
        std::ifstream copy(kept, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>()), earlier);
        // The kept copy is reported first: the earlier map has to leave the path before segment
        // 2's map takes it.
        ASSERT_EQ(sink.reports.size(), 2u);
        EXPECT_EQ(sink.reports[0].path, kept);
        EXPECT_EQ(sink.reports[0].segment, 1);
        EXPECT_FALSE(sink.reports[0].atSavePath);
        EXPECT_EQ(sink.reports[1].path, path);
        EXPECT_EQ(sink.reports[1].segment, 2);
        EXPECT_TRUE(sink.reports[1].atSavePath);
        for (const slam::MapFileReport &report : sink.reports) EXPECT_EQ(report.error, "");
        EXPECT_NE(written.find("the map of segment 2 is saved to " + path), std::string::npos) << written;
        EXPECT_NE(written.find("kept at " + kept), std::string::npos) << written;
    }
    std::remove(path.c_str());
    std::remove(kept.c_str());
}

using SlamDeathTest = ::testing::Test;

// Each held result occupies one record of a pool limited to 100. The asynchronous records are
// dropped after every get() and get reused, so it is the result store that runs out, on input
// index 100.
TEST(SlamDeathTest, TheHundredAndFirstHeldResultIsFatal) {
    Session s(false, 101);
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    std::vector<std::shared_ptr<slam::Slam::Result>> held;
    for (int i = 0; i < 100; ++i) held.push_back(slam->process(s.made[std::size_t(i)])->future.get());
    EXPECT_EQ(held.back()->keyFrames.front().frameNumber, s.made[99]->frameNumber);
    // The statement runs in a child process, so the parent's Slam survives and ends normally.
    EXPECT_DEATH(slam->process(s.made[100]),
                 "Lumorix ERROR: Allocator `SLAM result store` reached max capacity: 100\\.");
}

// An exception on the worker cannot be handed to anyone: it is printed and ends
// the process (here: a first input without a frame set, refused by the pipeline).
TEST(SlamDeathTest, AnExceptionOnTheWorkerPrintsItAndAborts) {
    Session s(true, 1);
    s.made[0]->frameSet.reset();
    // Slam is created inside the statement so that its worker starts in the child process; a
    // forked child has only the thread that called fork. The wait keeps the child alive until the
    // worker aborts it.
    EXPECT_EXIT(
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            slam->process(s.made[0])->future.wait();
        },
        ::testing::KilledBySignal(SIGABRT), "Lumorix ERROR: the first input has no frame set");
}

struct CountingSink : slam::DebugPublisher {
    int calls = 0;
    // Counts the question and answers yes, so that the publisher is not passed over for lack of
    // interest.
    bool wants(int) override { return ++calls, true; }
    void beginMap() override { ++calls; }
    void keyFrame(int, double, const Eigen::Matrix4d &, const Flags &) override { ++calls; }
    void endMap() override { ++calls; }
    void loopClosureStatus(int) override { ++calls; }
};

TEST(Slam, DebugSinkSetAfterTheFirstInputIsNeverCalled) {
    for (bool async : {false, true}) {
        Session s(async, 4);
        // Declared before the Slam objects, because the pipeline may use the pointer until it is
        // destroyed.
        CountingSink late, early;
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            // The pipeline receives the debug pointer when the first input creates it. Waiting
            // makes sure that has happened; otherwise the worker could still pick up the late
            // sink.
            slam->process(s.made[0])->future.wait();
            slam->setDebugPublisher(&late);
            for (std::size_t i = 1; i < s.made.size(); ++i) slam->process(s.made[i])->future.wait();
        }
        // Read after Slam has ended, so calls made during its destruction count as well.
        EXPECT_EQ(late.calls, 0) << async;
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            slam->setDebugPublisher(&early);
            for (const auto &input : s.made) slam->process(input)->future.wait();
        }
        // The same inputs do reach a sink set in time, so the zero above is not for want of
        // anything to publish.
        EXPECT_GT(early.calls, 0) << async;
    }
}

}  // namespace
