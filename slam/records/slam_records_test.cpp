/*
 * Exercises the life cycle of the pooled records: how an input starts, how a result is emptied
 * between uses, and how an AsyncResult is reset, fulfilled and released. The result test counts
 * heap allocations on its own thread to check that reuse keeps list storage. The AsyncResult tests
 * watch the promise and future pair, whose shared state owns the delivered result until it is
 * taken or dropped.
 */
#include "slam/records/slam.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "util/counting_new.hpp"

namespace slam {
namespace {

TEST(SlamRecords, InputStartsEmpty) {
    const Slam::Input input{};
    EXPECT_EQ(input.frameSet, nullptr);
    EXPECT_TRUE(input.stereoTracks.empty());
    EXPECT_EQ(input.descriptors.descriptorSize, 0u);
    EXPECT_TRUE(input.poseTrail.empty());
    EXPECT_TRUE(input.pointCloud.positions.empty());
    EXPECT_FALSE(input.hasExternalPose);
    EXPECT_EQ(input.externalPose.kind(), 0);
    EXPECT_FALSE(input.externalPose.data().hasOrientation);
    EXPECT_FALSE(input.externalPoseLocked);
    EXPECT_EQ(input.frameNumber, 0);
    // Eigen leaves fixed-size matrices uninitialised by default, so the identity and zero below
    // depend on the member initialisers.
    const Slam::TrailPose pose;
    EXPECT_TRUE(pose.worldToCamera.isIdentity());
    EXPECT_TRUE(pose.uncertainty.isZero());
}

TEST(SlamRecords, AReusedResultCarriesNothingOfThePreviousInput) {
    Slam::Result result;
    // Round 0 clears a fresh record; round 1 clears what round 0 filled in.
    for (int round = 0; round < 2; ++round) {
        result.clear();
        EXPECT_FALSE(result.localized);
        EXPECT_TRUE(result.mapPoints.empty());
        EXPECT_TRUE(result.keyFrames.empty());
        EXPECT_EQ(result.mesh, nullptr);
        EXPECT_FALSE(result.icpRefined);
        // Fill as the pipeline does for one input.
        result.localized = true;
        result.icpRefined = true;
        // Mesh is only declared here, so any non-null address serves: it is never dereferenced,
        // and the empty deleter frees nothing.
        result.mesh = std::shared_ptr<reconstruction::Mesh>(reinterpret_cast<reconstruction::Mesh *>(&result),
                                                            [](reconstruction::Mesh *) {});
        for (int k = 0; k < 5; ++k) {
            Slam::Result::KeyFrame &keyFrame = result.keyFrames.emplace_back();
            keyFrame.frameNumber = 10 * round + k;
            keyFrame.observations.push_back({std::uint64_t(k), 0.1f, 0.2f});
        }
        result.mapPoints.emplace_back().observations.push_back({0, 0});
    }
    // Clearing keeps the lists' storage for the next input.
    const std::size_t before = util_test::allocationsOnThisThread();
    // Capacity for five key frames and one map point survives, so adding one of each allocates
    // nothing.
    result.clear();
    result.keyFrames.emplace_back();
    result.mapPoints.emplace_back();
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(result.keyFrames.size(), 1u);
    EXPECT_TRUE(result.keyFrames[0].observations.empty());
}

TEST(SlamRecords, AsyncResultDeliversOncePerReset) {
    Slam::AsyncResult async;
    auto first = std::make_shared<Slam::Result>();
    async.promise.set_value(first);
    EXPECT_EQ(async.future.get(), first);
    async.reset();
    ASSERT_TRUE(async.future.valid());
    // A zero wait only polls; timeout shows the new state holds no value yet.
    EXPECT_EQ(async.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto second = std::make_shared<Slam::Result>();
    async.promise.set_value(second);
    EXPECT_EQ(async.future.get(), second);
}

// A free pooled record lets go of a result its caller never took, and takes
// the next input's after a reset.
TEST(SlamRecords, AReleasedAsyncResultLetsGoOfItsResult) {
    Slam::AsyncResult async;
    std::weak_ptr<Slam::Result> untaken;
    {
        auto result = std::make_shared<Slam::Result>();
        untaken = result;
        // Moving leaves the shared state as sole owner, so `untaken` tracks exactly that
        // reference.
        async.promise.set_value(std::move(result));
    }
    EXPECT_FALSE(untaken.expired());  // the record's future holds it
    async.release();
    EXPECT_TRUE(untaken.expired());
    // Release left the promise without a state, and set_value would throw before this reset.
    async.reset();
    auto next = std::make_shared<Slam::Result>();
    async.promise.set_value(next);
    EXPECT_EQ(async.future.get(), next);
}

}  // namespace
}  // namespace slam
