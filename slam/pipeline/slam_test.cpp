#include "parameters/parameters.hpp"
#include "slam/records/slam.hpp"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <future>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

bool isReady(const std::future<std::shared_ptr<slam::Slam::Result>> &future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Session {
    SyntheticInputs inputs;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<std::shared_ptr<slam::Slam::Input>> made;

    explicit Session(bool async, int count) {
        inputs.parameters.slam.orbFeatureCount = 0;
        inputs.parameters.slam.asyncSlam = async;
        for (int i = 0; i < count; ++i) made.push_back(inputs.make(i));
    }
};

TEST(Slam, SynchronousResultIsReadyOnReturnAndNoThreadExists) {
    Session s(false, 3);
    const std::size_t before = threadCount();
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    for (const auto &input : s.made) {
        std::shared_ptr<slam::Slam::AsyncResult> result = slam->process(input);
        ASSERT_TRUE(isReady(result->future));
        EXPECT_EQ(result->future.get()->keyFrames.front().frameNumber, input->frameNumber);
    }
    EXPECT_EQ(threadCount(), before);
}

// The worker gives the synchronous pipeline's results, in input order, bit for bit.
TEST(Slam, WorkerResultsEqualTheSynchronousRun) {
    constexpr int kInputs = 10;
    std::vector<std::shared_ptr<slam::Slam::Result>> expected;
    {
        Session s(false, kInputs);
        std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
        for (const auto &input : s.made) expected.push_back(slam->process(input)->future.get());
    }
    Session s(true, kInputs);
    const std::size_t before = threadCount();
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    EXPECT_EQ(threadCount(), before + 1);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> pending;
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
    slam.reset();
    std::size_t processed = 0, broken = 0;
    for (const auto &p : pending) {
        ASSERT_TRUE(isReady(p->future));
        try {
            EXPECT_EQ(p->future.get()->keyFrames.front().frameNumber, s.made[processed]->frameNumber);
            EXPECT_EQ(broken, 0u) << "a processed input after an abandoned one";
            ++processed;
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
            ++broken;
        }
    }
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
        std::remove(mapPath.c_str());
        for (int inputs : {0, 1}) {
            Session s(async, inputs);
            s.inputs.parameters.slam.mapSavePath = mapPath;
            s.inputs.parameters.slam.meshEnabled = inputs == 0;
            s.inputs.parameters.slam.meshSavePath = inputs == 0 ? meshPath : "";
            ::testing::internal::CaptureStderr();
            {
                std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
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

using SlamDeathTest = ::testing::Test;

TEST(SlamDeathTest, TheHundredAndFirstHeldResultIsFatal) {
    Session s(false, 101);
    std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
    std::vector<std::shared_ptr<slam::Slam::Result>> held;
    for (int i = 0; i < 100; ++i) held.push_back(slam->process(s.made[std::size_t(i)])->future.get());
    EXPECT_EQ(held.back()->keyFrames.front().frameNumber, s.made[99]->frameNumber);
    EXPECT_DEATH(slam->process(s.made[100]),
                 "Lumorix ERROR: Allocator `SLAM result store` reached max capacity: 100\\.");
}

// An exception on the worker cannot be handed to anyone: it is printed and ends
// the process (here: a first input without a frame set, refused by the pipeline).
TEST(SlamDeathTest, AnExceptionOnTheWorkerPrintsItAndAborts) {
    Session s(true, 1);
    s.made[0]->frameSet.reset();
    EXPECT_EXIT(
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            slam->process(s.made[0])->future.wait();
        },
        ::testing::KilledBySignal(SIGABRT), "Lumorix ERROR: the first input has no frame set");
}

struct CountingSink : slam::DebugPublisher {
    int calls = 0;
    bool wants(int) override { return ++calls, true; }
    void beginMap() override { ++calls; }
    void keyFrame(int, double, const Eigen::Matrix4d &, const Flags &) override { ++calls; }
    void endMap() override { ++calls; }
    void loopClosureStatus(int) override { ++calls; }
};

TEST(Slam, DebugSinkSetAfterTheFirstInputIsNeverCalled) {
    for (bool async : {false, true}) {
        Session s(async, 4);
        CountingSink late, early;
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            slam->process(s.made[0])->future.wait();
            slam->setDebugPublisher(&late);
            for (std::size_t i = 1; i < s.made.size(); ++i) slam->process(s.made[i])->future.wait();
        }
        EXPECT_EQ(late.calls, 0) << async;
        {
            std::unique_ptr<slam::Slam> slam = slam::Slam::create(s.inputs.parameters, s.mapperOutputs);
            slam->setDebugPublisher(&early);
            for (const auto &input : s.made) slam->process(input)->future.wait();
        }
        EXPECT_GT(early.calls, 0) << async;
    }
}

}  // namespace
