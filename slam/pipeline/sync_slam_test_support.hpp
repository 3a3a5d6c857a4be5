/*
 * Runs numbered synthetic inputs through one SLAM session and supplies doubles whose records a
 * test can inspect. The session is built on the first run and kept for later ones, so map state
 * carries over from call to call. The sink turns callbacks into strings and id lists, while the
 * registration reports its use through a counter that the test owns.
 */
#ifndef LUMORIX_SLAM_PIPELINE_SYNC_SLAM_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_PIPELINE_SYNC_SLAM_TEST_SUPPORT_HPP

// Fixtures shared by the SyncSlam tests: a session over the synthetic room,
// a recording debug sink and a scripted registration.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "parameters/parameters.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/test_support.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/records/debug_publisher.hpp"

namespace sync_slam_test {

using slam_test::SyntheticInputs;

// Angle in radians, from 0 to pi, of the rotation between a and b. Both must be pure rotations,
// because the transpose stands in for the inverse: yaws of 10 and 40 degrees give about 0.524.
inline double angleBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

struct Pipeline {
    SyntheticInputs inputs;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    // Dereferences processor, so it must stay declared after it. The session comes last and is
    // therefore destroyed first.
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;

    explicit Pipeline(int maxKeyFrames = 200) {
        inputs.parameters.slam.orbFeatureCount = 0;
        inputs.parameters.slam.maxKeyFrames = std::uint32_t(maxKeyFrames);
    }

    slam::Slam::Result run(int i, const slam::SyncSlam::Components &components = {}) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        // Creation needs an input, so it waits for the first call. Components passed to later
        // calls have no effect.
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
        // after a failure the result is still returned.
        EXPECT_TRUE(slam->process(*input, result));
        return result;
    }
};

/// Records the calls of a whole-map description.
struct RecordingSink : slam::DebugPublisher {
    std::vector<std::string> calls;
    std::vector<std::pair<int, int>> covisibility;
    std::vector<int> keyFrameIds;
    std::vector<int> statuses;
    // Restarts the id lists, so they describe the latest map only, while calls and statuses
    // accumulate over all maps.
    void beginMap() override {
        calls.push_back("begin");
        covisibility.clear();
        keyFrameIds.clear();
    }
    void keyFrame(int id, double, const Eigen::Matrix4d &, const Flags &flags) override {
        // Flags print as 11 digits, highest bit first: id 3 with only bit 0 set gives "keyFrame 3
        // 00000000001".
        calls.push_back("keyFrame " + std::to_string(id) + " " + flags.to_string());
        keyFrameIds.push_back(id);
    }
    void edge(int from, int to, int kind) override {
        calls.push_back("edge " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(kind));
        if (kind == 1) covisibility.emplace_back(from, to);
    }
    void loopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double weight) override {
        calls.push_back("loopClosureLink " + std::to_string(weight));
    }
    void loopClosureStatus(int code) override { statuses.push_back(code); }
    void mapPoint(int, const Eigen::Vector3d &, const Flags &) override {
        // Collapses a run of consecutive points into one entry, so the log does not depend on how
        // many points the map has.
        if (calls.empty() || calls.back() != "mapPoints") calls.push_back("mapPoints");
    }
    void endMap() override { calls.push_back("end"); }
};

/// Registration stand-in: loop-closure refinements succeed with `transform`;
/// every other registration fails.
struct ScriptedIcp : slam::ICP {
    // Not owned: must be non-null and outlive this object.
    int *loopClosureCalls;
    util::SE3 transform;
    ScriptedIcp(int *calls, const util::SE3 &transform) : loopClosureCalls(calls), transform(transform) {}
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        return Result();
    }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3 &initialGuess) override {
        ++*loopClosureCalls;
        Result result;
        result.success = true;
        result.transform = transform;
        result.initialGuess = initialGuess;
        return result;
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&target, const slam::KeyFrame &) override {
        // Overwrites the caller's pointer, so no earlier target survives the call.
        target = nullptr;
        return Result();
    }
    Result compute(const slam::KeyFrame &, const slam::KeyFrame &, const slam::Uncertainty &u, float, float,
                   bool) override {
        Result result;
        result.uncertainty = u;
        return result;
    }
};

}  // namespace sync_slam_test

#endif
