#include "slam/mapping/mapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "api/output_processor.hpp"
#include "api/public_mapping.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "lumorix/vio_output.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/mapper_test_support.hpp"
#include "slam/records/mapper_output.hpp"
#include "util/test_support.hpp"

namespace slam {
namespace {

using lumorix::mapping::MapperOutput;
using OutputPtr = std::shared_ptr<const MapperOutput>;

/// The hook seeing the public objects made from each record, as the SDK's
/// callers see them.
Mapper::OutputFunction publicHook(std::function<void(OutputPtr)> hook) {
    return [hook = std::move(hook)](std::shared_ptr<const slam::MapperOutput> output) {
        hook(api::publicMapperOutput(*output));
    };
}

// One draw per statement, in the order these poses have always been drawn in
// (the rotation first, components last to first), so that every compiler
// makes the same poses.
util::SE3 randomPose(std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double qz = u(rng) + 2.0, qy = u(rng), qx = u(rng), qw = u(rng);
    const double z = u(rng), y = u(rng);
    return util::SE3(Eigen::Vector3d(u(rng), y, z), Eigen::Quaterniond(qw, qx, qy, qz).normalized());
}

Eigen::Matrix4d matrixOf(const lumorix::Pose &pose) {
    const lumorix::Matrix4d m = pose.asMatrix();
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = m[std::size_t(r)][std::size_t(c)];
    return out;
}

/// Records delivered outputs; optionally slow.
struct Receiver {
    std::mutex mutex;
    std::vector<OutputPtr> outputs;
    /// Key frame id -> delivered outputs in which its primary frame had an image.
    std::map<std::int64_t, int> imagesSeen;
    std::set<std::int64_t> delivered;
    bool keepOutputs = true;
    std::chrono::microseconds delay{0};
    /// The newest key frame of any delivered output.
    std::int64_t newestDelivered = 0;
    std::condition_variable deliveredCondition;

    api::OutputProcessor::MapperCallback callback() {
        return [this](OutputPtr output) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto &entry : output->map->keyFrames) {
                    delivered.insert(entry.first);
                    newestDelivered = std::max(newestDelivered, entry.first);
                    std::lock_guard<std::mutex> frames(lumorix::mapping::frameMutex());
                    if (entry.second->frameSet->primaryFrame->image) ++imagesSeen[entry.first];
                }
                if (keepOutputs) outputs.push_back(std::move(output));
            }
            deliveredCondition.notify_all();
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
        };
    }

    /// Waits until a delivered output holds a key frame newer than
    /// `id` - `lead`. The images of undelivered key frames stay held, so a
    /// producer that adds key frames faster than a slow receiver takes them
    /// would exhaust the image pool; waiting for the newest output (the
    /// queue always keeps it) bounds them to about twice `lead`.
    void waitForDeliveryNear(std::int64_t id, std::int64_t lead) {
        std::unique_lock<std::mutex> lock(mutex);
        deliveredCondition.wait(lock, [&] { return id - newestDelivered < lead; });
    }
};

// A script of steps that add, move (also bit-identically and by one
// quaternion component) and cull key frames; each output must list exactly
// the ids that changed, ascending, and hold exactly the map's key frames.
TEST(Mapper, ScriptedStepsReportEveryChangeOnceInAscendingOrder) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    Receiver receiver;
    processor->setMapperOutputCallback(receiver.callback());
    std::vector<std::shared_ptr<const slam::MapperOutput>> hooked;
    auto mapper = Mapper::create(
        mapperOutputs, [&](std::shared_ptr<const slam::MapperOutput> output) { hooked.push_back(output); },
        rig.first);
    auto map = Map::create();

    std::mt19937 rng(11);
    std::vector<std::set<std::int64_t>> expectedUpdated, expectedIds;
    int nextId = 1;
    for (int step = 0; step < 200; ++step) {
        std::set<std::int64_t> updated;
        const int adds = step % 7 == 3 ? 0 : 1 + int(rng() % 2);
        for (int a = 0; a < adds; ++a) {
            const int id = nextId++;
            KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.time = 0.1 * id;
            keyFrame.pose = randomPose(rng);
            tracker::FrameSet set;
            if (id % 3 == 0) rig.stereo(set);
            else if (id % 3 == 1) rig.mono(set);
            else rig.rgbd(set);
            mapper->addKeyFrame(keyFrame, set);
            updated.insert(id);
            if (id % 5 == 0) {  // added and moved in the same step: reported once
                keyFrame.pose.translation.x() += 0.5;
            }
        }
        std::vector<int> ids;
        for (const KeyFrame &k : map->keyFrames()) ids.push_back(k.id);
        for (int id : ids) {
            KeyFrame &keyFrame = map->keyFrame(id);
            switch (rng() % 8) {
            case 0:
                keyFrame.pose = randomPose(rng);
                updated.insert(id);
                break;
            case 1: keyFrame.pose = util::SE3(keyFrame.pose); break;  // same bits
            case 2:
                keyFrame.pose.rotation.z() = std::nextafter(keyFrame.pose.rotation.z(), 2.0);
                updated.insert(id);
                break;
            default: break;
            }
        }
        if (ids.size() > 6 && rng() % 3 == 0) {
            const int victim = ids[rng() % ids.size()];
            map->removeKeyFrame(victim, false);
            updated.insert(victim);
        }
        mapper->updateMap(*map);
        mapper->setMesh(nullptr);
        mapper->triggerCallback(false);
        expectedUpdated.push_back(updated);
        std::set<std::int64_t> now;
        for (const KeyFrame &k : map->keyFrames()) now.insert(k.id);
        expectedIds.push_back(now);
    }
    mapper->updateMap(*map);
    mapper->triggerCallback(true);
    mapper->waitUntilDone();

    std::lock_guard<std::mutex> lock(receiver.mutex);
    ASSERT_EQ(receiver.outputs.size(), 201u);
    ASSERT_EQ(hooked.size(), 201u);
    for (std::size_t i = 0; i < 200; ++i) {
        const MapperOutput &output = *receiver.outputs[i];
        // The delivered output is the one the hook saw.
        EXPECT_EQ(hooked[i]->updatedKeyFrames, output.updatedKeyFrames) << i;
        ASSERT_EQ(hooked[i]->keyFrames.size(), output.map->keyFrames.size()) << i;
        auto publicEntry = output.map->keyFrames.begin();
        for (const slam::MapperKeyFrame &keyFrame : hooked[i]->keyFrames) {
            EXPECT_EQ(keyFrame.id, (publicEntry++)->first) << i;
        }
        EXPECT_FALSE(output.finalMap) << i;
        EXPECT_EQ(output.updatedKeyFrames,
                  std::vector<std::int64_t>(expectedUpdated[i].begin(), expectedUpdated[i].end()))
            << "output " << i;
        std::set<std::int64_t> ids;
        for (const auto &entry : output.map->keyFrames) {
            ids.insert(entry.first);
            EXPECT_EQ(entry.second->id, entry.first);
        }
        EXPECT_EQ(ids, expectedIds[i]) << "output " << i;
        EXPECT_EQ(output.mesh, nullptr);
    }
    const MapperOutput &last = *receiver.outputs.back();
    EXPECT_TRUE(last.finalMap);
    EXPECT_TRUE(last.updatedKeyFrames.empty());
    // Every key frame's images reached exactly one delivered output.
    for (std::int64_t id : receiver.delivered) EXPECT_EQ(receiver.imagesSeen[id], 1) << "key frame " << id;

    // The frames carry the key frames' final map poses; the secondary and
    // depth frames through the fixed transforms.
    const Eigen::Matrix4d secondToPrimary = util::SE3::fromMatrix(rig.secondToPrimary()).matrix();
    for (const auto &entry : last.map->keyFrames) {
        const KeyFrame &keyFrame = map->keyFrame(int(entry.first));
        const lumorix::mapping::FrameSet &frames = *entry.second->frameSet;
        const Eigen::Matrix4d primary = keyFrame.pose.matrix();
        EXPECT_LT((matrixOf(frames.primaryFrame->cameraPose.pose) - primary).norm(), 1e-12);
        EXPECT_EQ(frames.primaryFrame->cameraPose.pose.time, keyFrame.time);
        EXPECT_EQ(frames.primaryFrame->image, nullptr);
        if (frames.secondaryFrame) {
            EXPECT_LT((matrixOf(frames.secondaryFrame->cameraPose.pose) - primary * secondToPrimary).norm(), 1e-12);
        }
        if (frames.depthFrame) {  // registered to the colour camera
            EXPECT_LT((matrixOf(frames.depthFrame->cameraPose.pose) - primary).norm(), 1e-12);
            ASSERT_TRUE(frames.rgbFrame);
            EXPECT_EQ(frames.rgbFrame->cameraPose.pose.position.x, frames.primaryFrame->cameraPose.pose.position.x);
        }
    }
}

TEST(Mapper, FramesOfEachInputRoad) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(1, 1, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<OutputPtr> outputs;
    bool depthIsItsOwnAlignment = false;
    auto mapper = Mapper::create(
        mapperOutputs,
        publicHook([&](OutputPtr output) {
            // The hook runs while the images are still attached.
            const lumorix::mapping::FrameSet &rgbd = *output->map->keyFrames.at(3)->frameSet;
            depthIsItsOwnAlignment = rgbd.getAlignedDepthFrame(rgbd.rgbFrame) == rgbd.depthFrame;
            outputs.push_back(output);
        }),
        rig.first);
    auto map = Map::create();
    const auto add = [&](int id, void (slam_test::MapperRig::*road)(tracker::FrameSet &)) {
        KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = util::SE3(Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond::Identity());
        tracker::FrameSet set;
        (rig.*road)(set);
        mapper->addKeyFrame(keyFrame, set);
    };
    add(1, &slam_test::MapperRig::mono);
    add(2, &slam_test::MapperRig::stereo);
    add(3, &slam_test::MapperRig::rgbd);
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    ASSERT_EQ(outputs.size(), 1u);
    const auto &keyFrames = outputs[0]->map->keyFrames;
    ASSERT_EQ(keyFrames.size(), 3u);

    // Without a callback the output completes at once and drops the images.
    const lumorix::mapping::FrameSet &mono = *keyFrames.at(1)->frameSet;
    EXPECT_TRUE(mono.primaryFrame && !mono.secondaryFrame && !mono.rgbFrame && !mono.depthFrame);
    EXPECT_EQ(mono.primaryFrame->depthScale, -1.0);
    EXPECT_EQ(mono.primaryFrame->image, nullptr);

    const lumorix::mapping::FrameSet &stereo = *keyFrames.at(2)->frameSet;
    ASSERT_TRUE(stereo.secondaryFrame);
    EXPECT_EQ(stereo.secondaryFrame->depthScale, -1.0);
    EXPECT_NE(stereo.secondaryFrame->cameraPose.camera, stereo.primaryFrame->cameraPose.camera);
    EXPECT_FALSE(stereo.rgbFrame || stereo.depthFrame);

    const lumorix::mapping::FrameSet &rgbd = *keyFrames.at(3)->frameSet;
    ASSERT_TRUE(rgbd.rgbFrame && rgbd.depthFrame);
    EXPECT_FALSE(rgbd.secondaryFrame);
    EXPECT_EQ(rgbd.depthFrame->depthScale, 0.001);
    EXPECT_EQ(rgbd.rgbFrame->depthScale, -1.0);
    EXPECT_EQ(rgbd.rgbFrame->cameraPose.camera, rgbd.primaryFrame->cameraPose.camera);
    // Depth registered to the colour camera: the depth frame is its own
    // alignment, and one camera handle serves every key frame.
    EXPECT_TRUE(depthIsItsOwnAlignment);
    EXPECT_EQ(rgbd.depthFrame->cameraPose.camera, rgbd.primaryFrame->cameraPose.camera);
    EXPECT_EQ(mono.primaryFrame->cameraPose.camera, rgbd.primaryFrame->cameraPose.camera);
}

// Depth from a camera of its own sits at that camera's offset from the
// primary one; with a single tracker frame in the first frame set there is no
// offset to apply and the depth frame takes the primary pose.
TEST(Mapper, DepthFramePoseFromTheCameraOffset) {
    slam_test::MapperRig rig;
    tracker::FrameSet single;
    single.resize(1);
    single.frames[0]->clear();
    single.frames[0]->camera = rig.camera0;
    single.frames[0]->setWidth(rig.kWidth);
    single.frames[0]->setHeight(rig.kHeight);
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->build(single, {Eigen::Matrix4d::Identity()}, {}, rig.parameters);
    single.config = config;
    const Eigen::Matrix4d secondToPrimary = util::SE3::fromMatrix(rig.secondToPrimary()).matrix();
    for (const bool twoFrames : {true, false}) {
        SCOPED_TRACE(twoFrames);
        auto processor = api::OutputProcessor::create(1, 1, false, true);
        api::ProcessorMapperOutputs mapperOutputs{*processor};
        std::vector<OutputPtr> outputs;
        auto mapper = Mapper::create(
            mapperOutputs, publicHook([&](OutputPtr output) { outputs.push_back(output); }), twoFrames ? rig.first : single);
        auto map = Map::create();
        KeyFrame &keyFrame = map->addKeyFrame(1);
        keyFrame.pose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0.9, 0.1, 0.3, 0.2).normalized());
        tracker::FrameSet set;
        rig.unaligned(set);
        mapper->addKeyFrame(keyFrame, set);
        mapper->triggerCallback(false);
        const lumorix::mapping::FrameSet &frames = *outputs.at(0)->map->keyFrames.at(1)->frameSet;
        ASSERT_TRUE(frames.depthFrame);
        EXPECT_NE(frames.depthFrame->cameraPose.camera, frames.primaryFrame->cameraPose.camera);
        const Eigen::Matrix4d expected = keyFrame.pose.matrix() * (twoFrames ? secondToPrimary : Eigen::Matrix4d::Identity());
        EXPECT_LT((matrixOf(frames.depthFrame->cameraPose.pose) - expected).norm(), 1e-12);
    }
}

TEST(Mapper, HeldImagesWhileAnOutputWaitsForTheHook) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(1, 1, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    bool sawImage = false;
    auto mapper = Mapper::create(
        mapperOutputs,
        publicHook([&](OutputPtr output) {
            sawImage = output->map->keyFrames.at(1)->frameSet->primaryFrame->image != nullptr;
        }),
        rig.first);
    auto map = Map::create();
    KeyFrame &keyFrame = map->addKeyFrame(1);
    tracker::FrameSet set;
    rig.mono(set);
    mapper->addKeyFrame(keyFrame, set);
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    EXPECT_TRUE(sawImage);
}

// Key frames read from a map file never pass through addKeyFrame: the walk
// passes over them, and a held key frame between them is still followed.
TEST(Mapper, LoadedMapKeyFramesArePassedOver) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(1, 1, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<OutputPtr> outputs;
    auto mapper = Mapper::create(
        mapperOutputs, publicHook([&](OutputPtr output) { outputs.push_back(output); }), rig.first);
    auto map = Map::create();
    std::mt19937 rng(5);
    for (int id = 1; id <= 10; ++id) map->addKeyFrame(id).pose = randomPose(rng);  // loaded
    for (int id : {11, 13}) {
        KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = randomPose(rng);
        tracker::FrameSet set;
        rig.mono(set);
        mapper->addKeyFrame(keyFrame, set);
    }
    map->addKeyFrame(12).pose = randomPose(rng);  // never held
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    map->keyFrame(5).pose = randomPose(rng);
    map->keyFrame(13).pose = randomPose(rng);
    map->removeKeyFrame(12, false);
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    map->removeKeyFrame(11, false);
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0]->updatedKeyFrames, (std::vector<std::int64_t>{11, 13}));
    EXPECT_EQ(outputs[0]->map->keyFrames.size(), 2u);
    EXPECT_EQ(outputs[1]->updatedKeyFrames, (std::vector<std::int64_t>{13}));
    EXPECT_EQ(outputs[2]->updatedKeyFrames, (std::vector<std::int64_t>{11}));
    EXPECT_EQ(outputs[2]->map->keyFrames.count(13), 1u);
}

// Over 1000 steps with the SDK's pooled images (the factory's pool is fatal
// beyond 100 bitmaps) and every delivery mode: each key frame's images reach
// exactly one delivered output, none pile up, the shutdown returns, and a
// reader on a third thread copies poses meanwhile.
TEST(Mapper, ImagesAreReleasedOnceDeliveredInEveryMode) {
    struct Mode {
        const char *name;
        bool callback;
        bool overwrite;
        bool separateThreads;
        int delayMicroseconds;
    };
    const Mode modes[] = {
        {"blocking, separate threads", true, false, true, 0},
        {"overwrite, slow callback", true, true, true, 300},
        {"overwrite, one thread, slow callback", true, true, false, 300},
        {"no callback", false, false, true, 0},
    };
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        slam_test::MapperRig rig;
        auto processor = api::OutputProcessor::create(2, 2, mode.overwrite, mode.separateThreads);
        api::ProcessorMapperOutputs mapperOutputs{*processor};
        Receiver receiver;
        receiver.keepOutputs = false;
        receiver.delay = std::chrono::microseconds(mode.delayMicroseconds);
        if (mode.callback) processor->setMapperOutputCallback(receiver.callback());
        std::mutex latestMutex;
        OutputPtr latest;
        auto mapper = Mapper::create(
            mapperOutputs,
            publicHook([&](OutputPtr output) {
                std::lock_guard<std::mutex> lock(latestMutex);
                latest = std::move(output);
            }),
            rig.first);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                OutputPtr output;
                {
                    std::lock_guard<std::mutex> lock(latestMutex);
                    output = latest;
                }
                if (!output) continue;
                for (const auto &entry : output->map->keyFrames) {
                    std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
                    const lumorix::Pose pose = entry.second->frameSet->primaryFrame->cameraPose.pose;
                    EXPECT_TRUE(std::isfinite(pose.position.x));
                }
            }
        });
        auto map = Map::create();
        std::mt19937 rng(3);
        for (int id = 1; id <= 1000; ++id) {
            // The pool of 100 images allows 40 undelivered key frames in the
            // test, however the threads are scheduled.
            if (mode.callback) receiver.waitForDeliveryNear(id, 40);
            KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.pose = randomPose(rng);
            {
                tracker::FrameSet set;
                rig.mono(set);
                mapper->addKeyFrame(keyFrame, set);
            }
            if (id > 20) map->removeKeyFrame(id - 20, false);
            if (id % 4 == 0) map->keyFrame(id - 1).pose = randomPose(rng);
            mapper->updateMap(*map);
            mapper->triggerCallback(false);
            if (mode.overwrite) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        mapper->updateMap(*map);
        mapper->triggerCallback(true);
        mapper->waitUntilDone();
        stop = true;
        reader.join();
        std::lock_guard<std::mutex> lock(receiver.mutex);
        if (mode.callback) {
            EXPECT_FALSE(receiver.delivered.empty());
            for (std::int64_t id : receiver.delivered) EXPECT_EQ(receiver.imagesSeen[id], 1) << "key frame " << id;
        }
        // Every image was dropped: the last output holds none.
        std::lock_guard<std::mutex> latestLock(latestMutex);
        for (const auto &entry : latest->map->keyFrames) EXPECT_EQ(entry.second->frameSet->primaryFrame->image, nullptr);
    }
}

/// A VIO output that runs an action when released.
class ReleasedOutput : public lumorix::VioOutput {
public:
    explicit ReleasedOutput(std::function<void()> onRelease) : onRelease_(std::move(onRelease)) {}
    ~ReleasedOutput() override {
        if (onRelease_) onRelease_();
    }
    lumorix::CameraPose getCameraPose(int) const override { return {}; }

private:
    std::function<void()> onRelease_;
};

TEST(Mapper, ShutdownReturnsWhenTheProcessorClosesFirst) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(3, 3, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    // Both delivery threads wait at the gate; a queued VIO output opens it
    // when the closing processor releases it, after the mapper queue closed.
    util_test::Gate vioEntered, gate;
    processor->setVioOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) {
        if (output->tag != 0) return;
        vioEntered.open();
        gate.wait();
    });
    processor->setMapperOutputCallback([&](OutputPtr) { gate.wait(); });
    processor->addVioOutput(std::make_shared<ReleasedOutput>(nullptr));
    vioEntered.wait();
    auto queued = std::make_shared<ReleasedOutput>([&] { gate.open(); });
    queued->tag = 1;
    processor->addVioOutput(std::move(queued));
    auto mapper = Mapper::create(mapperOutputs, {}, rig.first);
    auto map = Map::create();
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
    mapper->triggerCallback(true);  // queued behind the waiting delivery
    processor.reset();
    mapper->waitUntilDone();
    // And a processor without a mapper callback completes at once.
    auto other = api::OutputProcessor::create(1, 1, false, true);
    api::ProcessorMapperOutputs otherOutputs{*other};
    auto secondMapper = Mapper::create(otherOutputs, {}, rig.first);
    secondMapper->triggerCallback(true);
    secondMapper->waitUntilDone();
}

TEST(Mapper, MeshIsKeptAndSharedUntilANewOneArrives) {
    slam_test::MapperRig rig;
    auto processor = api::OutputProcessor::create(1, 1, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<std::shared_ptr<const slam::MapperOutput>> records;
    auto mapper = Mapper::create(
        mapperOutputs, [&](std::shared_ptr<const slam::MapperOutput> output) { records.push_back(output); },
        rig.first);
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->faceVertices = {{0, 1, 2}};
    mapper->triggerCallback(false);
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    mapper->setMesh(nullptr);
    mapper->triggerCallback(false);
    mapper->setMesh(std::make_shared<reconstruction::Mesh>(*mesh));
    mapper->triggerCallback(false);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]->mesh, nullptr);
    EXPECT_EQ(records[1]->mesh, mesh);
    EXPECT_EQ(records[3]->mesh, mesh) << "an empty mesh keeps the previous one";
    EXPECT_NE(records[4]->mesh, mesh);
    // The public outputs made from them, in order.
    std::vector<OutputPtr> outputs;
    for (const auto &record : records) outputs.push_back(api::publicMapperOutput(*record));
    EXPECT_EQ(outputs[0]->mesh, nullptr);
    EXPECT_TRUE(outputs[0]->map && outputs[0]->map->keyFrames.empty() && outputs[0]->updatedKeyFrames.empty());
    ASSERT_NE(outputs[1]->mesh, nullptr);
    EXPECT_EQ(outputs[1]->mesh, outputs[2]->mesh);
    EXPECT_EQ(outputs[2]->mesh, outputs[3]->mesh);
    EXPECT_NE(outputs[4]->mesh, outputs[3]->mesh);
    EXPECT_EQ(outputs[4]->mesh->faceCount(), 1u);
}

}  // namespace
}  // namespace slam

