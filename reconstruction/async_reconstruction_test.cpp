// The reconstruction worker: the mapper's calling protocol, published meshes
// that never change, the colour images it keeps, and the mesh file written at
// shutdown.

#include "reconstruction/async_reconstruction.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/test_support.hpp"

namespace {

using reconstruction::AsyncReconstruction;
using reconstruction::Mesh;
using reconstruction::Reconstruction;
using reconstruction::SyncReconstruction;
using namespace reconstructionTest;

/// A wall 2 m in front of a camera that moves 4 cm to the side per id (back
/// every 20 ids).
std::shared_ptr<reconstruction::KeyFrameInput> wallKeyFrame(std::int64_t id, int points = 30) {
    // Ids 1, 21 and 201 all give 0.04 m, and id 20 is back at 0, so long runs stay in front of the
    // same wall.
    const float offset = 0.04f * static_cast<float>(id % 20);
    auto cloud = std::make_shared<util::PointCloud>();
    // The wall stays 1.8 m wide whatever the count: 30 points per side are 6 cm apart, 120 points
    // 1.5 cm.
    const float step = 1.8f / static_cast<float>(points);
    for (int i = 0; i < points; ++i)
        for (int j = 0; j < points; ++j) {
            // Positions are relative to the camera. Subtracting the offset cancels the camera's
            // own shift, so that key frames with different ids see the same wall.
            cloud->positions.push_back(
                Eigen::Vector3f(-0.9f + step * i - offset, -0.9f + step * j, 2.0f));
            // The camera looks along +z at the wall, so the normals point back towards it.
            cloud->normals.push_back(Eigen::Vector3f(0, 0, -1));
        }
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = offset;
    return std::make_shared<reconstruction::KeyFrameInput>(makeKeyFrame(id, util::SE3::fromMatrix(m), cloud));
}

// Copies each record into a batch, so the worker can be handed the same key frames that a test
// later passes to the synchronous builder through records().
reconstruction::KeyFrameBatch output(const std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> &keyFrames) {
    reconstruction::KeyFrameBatch out;
    for (const auto &k : keyFrames) out.keyFrames.push_back(*k);
    return out;
}

std::vector<reconstruction::KeyFrameInput> records(const std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> &keyFrames) {
    std::vector<reconstruction::KeyFrameInput> out;
    for (const auto &k : keyFrames) out.push_back(*k);
    return out;
}

// A fingerprint of the mesh's lists, taken when a mesh is first seen and again later: a different
// value means that the worker wrote into a mesh somebody still held.
std::size_t contentHash(const Mesh &mesh) {
    std::size_t h = mesh.vertices.size() * 1000003u + mesh.faceVertices.size();
    auto mix = [&h](const void *data, std::size_t bytes) {
        h ^= std::hash<std::string>()(std::string(static_cast<const char *>(data), bytes)) + 0x9e3779b9 + (h << 6) + (h >> 2);
    };
    // Empty lists are skipped because their data() may be null, which must not reach the
    // std::string constructor.
    if (!mesh.vertices.empty()) mix(mesh.vertices.data(), mesh.vertices.size() * sizeof(mesh.vertices[0]));
    if (!mesh.faceVertices.empty()) mix(mesh.faceVertices.data(), mesh.faceVertices.size() * sizeof(mesh.faceVertices[0]));
    if (!mesh.faceWeights.empty()) mix(mesh.faceWeights.data(), mesh.faceWeights.size() * sizeof(float));
    return h;
}

// A file that cannot be opened gives "", so callers check that the text is not empty before they
// rely on it.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The mapper's protocol for one output (untextured).
void feed(Reconstruction &worker, const reconstruction::KeyFrameBatch &out, bool finalMap, bool saving) {
    // A busy worker means the set is dropped, as a later one will replace it. Only the final map
    // that is to be saved waits for the running build, because no later set follows it.
    if (worker.isBusy()) {
        if (!(finalMap && saving)) return;
        worker.waitUntilIdle();
    }
    worker.addKeyFrames(out);
}

TEST(ReconstructionWorker, CreateJobsAndIdle) {
    odometry::SlamParameters p;
    EXPECT_EQ(Reconstruction::create(p), nullptr) << "meshEnabled is off by default";
    p.meshEnabled = true;
    auto worker = Reconstruction::create(p);
    ASSERT_NE(worker, nullptr);
    // Until the first build ends there is no mesh at all, not an empty one.
    EXPECT_EQ(worker->getMesh(), nullptr);
    EXPECT_FALSE(worker->isBusy());
    // The empty set replaces pending with an empty list, and isBusy looks only at that list, so
    // the answer needs no waiting.
    worker->addKeyFrames(output({}));
    EXPECT_FALSE(worker->isBusy()) << "an empty set is no job";

    const std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> set = {wallKeyFrame(1), wallKeyFrame(2)};
    worker->addKeyFrames(output(set));
    // The set stays in pending while it is being built and is cleared when its mesh is published,
    // so the worker counts as busy during the build as well.
    EXPECT_TRUE(worker->isBusy());
    worker->waitUntilIdle();
    EXPECT_FALSE(worker->isBusy());
    const std::shared_ptr<const Mesh> mesh = worker->getMesh();
    ASSERT_NE(mesh, nullptr);
    Mesh expected;
    // A fresh synchronous builder with the same parameters gives the reference. The vertices are
    // compared exactly, so the builder has to be deterministic.
    SyncReconstruction::create(p)->reconstruct(records(set), expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(mesh->vertices, expected.vertices);
    EXPECT_EQ(mesh->faceVertices, expected.faceVertices);

    // An empty set keeps the previous mesh.
    worker->addKeyFrames(output({}));
    // Gives the thread time to start a build it should not start. The check after it compares
    // pointers, so even an equal but newly built mesh would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(worker->getMesh(), mesh);

    // Key frames without a point cloud (mono input) have nothing to build
    // from: they are left out, with one warning, instead of ending the
    // process in the reconstruction.
    auto cloudless = std::make_shared<reconstruction::KeyFrameInput>(*wallKeyFrame(3));
    cloudless->pointCloud.reset();
    // The capture spans both hand-overs, because the point is that the second one does not warn
    // again.
    testing::internal::CaptureStderr();
    worker->addKeyFrames(output({cloudless}));
    EXPECT_FALSE(worker->isBusy()) << "a set without clouds is no job";
    worker->addKeyFrames(output({set[0], set[1], cloudless}));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The first and last occurrence are the same when the text appears once, but also when it is
    // absent, as both are then npos. The next check rules out the absent case.
    EXPECT_EQ(warnings.find("without a point cloud"), warnings.rfind("without a point cloud")) << warnings;
    EXPECT_NE(warnings.find("without a point cloud"), std::string::npos) << warnings;
    worker->waitUntilIdle();
    ASSERT_NE(worker->getMesh(), nullptr);
    // The test still holds the earlier mesh, so the worker cannot reuse it and has to publish a
    // different object.
    EXPECT_NE(worker->getMesh(), mesh) << "the two key frames with clouds were built";
    EXPECT_FALSE(worker->getMesh()->empty());
}

TEST(ReconstructionWorker, SetHandedOverDuringABuildIsBuiltToo) {
    // The worker keeps a reference to these parameters and reads them until its destructor ends,
    // so they are declared before it here and in the other tests.
    odometry::SlamParameters p;
    p.meshEnabled = true;
    AsyncReconstruction worker(p);
    std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> large, small = {wallKeyFrame(40), wallKeyFrame(41)};
    // Twelve key frames of 120 x 120 points make 172800 points, against 1800 in the small set, so
    // that the first build lasts long enough to be overtaken.
    for (int id = 1; id <= 12; ++id) large.push_back(wallKeyFrame(id, 120));
    worker.addKeyFrames(output(large));
    // The thread picks the large set up within one polling interval and is
    // still building it when the next set arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // This replaces pending and raises the generation, so the build in progress sees a newer
    // number at its end and leaves the small set in place.
    worker.addKeyFrames(output(small));
    // Returns only after the small set is built too, since pending is not empty between the two
    // builds.
    worker.waitUntilIdle();
    Mesh expected;
    SyncReconstruction::create(p)->reconstruct(records(small), expected);
    ASSERT_NE(worker.getMesh(), nullptr);
    // Equality with a fresh builder also shows that nothing from the large set remains in the
    // reused one.
    EXPECT_EQ(worker.getMesh()->vertices, expected.vertices) << "the last set handed over is the one built last";
}

// A key frame with a small cloud of 16 points and an image of one flat value, so a single pixel
// tells which image it is.
std::shared_ptr<reconstruction::KeyFrameInput> withColour(std::int64_t id, std::uint8_t value) {
    auto keyFrame = wallKeyFrame(id, 4);
    keyFrame->colorCamera = keyFrame->primaryPose.camera;
    keyFrame->colorImage = lumorix::Bitmap::create(8, 6, lumorix::ColorFormat::RGB);
    keyFrame->colorImage->asOpenCV().setTo(cv::Scalar::all(value));
    return keyFrame;
}

TEST(ReconstructionWorker, ColourImageBookkeeping) {
    odometry::SlamParameters p;
    p.meshEnabled = true;
    AsyncReconstruction worker(p);
    auto grey = wallKeyFrame(3, 4);
    worker.addImage(*grey);  // no colour frame: nothing
    const auto seven = withColour(7, 70), twelve = withColour(12, 120), nine = withColour(9, 90);
    worker.addImage(*seven);
    worker.addImage(*withColour(7, 71));  // the second for an id is ignored
    worker.addImage(*twelve);
    worker.addImage(*nine);
    // The ids come from a map and are therefore sorted, although 12 was added before 9.
    EXPECT_EQ(worker.imageIds(), (std::vector<std::int64_t>{7, 9, 12}));
    // A set up to id 9 without 7: 9's image goes to its key frame, 7's can no
    // longer be used, 12's waits.
    worker.addKeyFrames(output({wallKeyFrame(1, 4), wallKeyFrame(8, 4), nine}));
    EXPECT_EQ(worker.imageIds(), (std::vector<std::int64_t>{12}));
    // The caller's frames are not changed.
    EXPECT_EQ(nine->colorImage->asOpenCV().at<cv::Vec3b>(0, 0), cv::Vec3b(90, 90, 90));
    worker.waitUntilIdle();
}

TEST(ReconstructionWorker, PublishedMeshesNeverChangeAndTheFinalSetIsSaved) {
    odometry::SlamParameters p;
    p.meshEnabled = true;
    const std::string path = ::testing::TempDir() + "worker_final.obj";
    // Removes what an earlier run may have left, so that the file read at the end comes from this
    // worker.
    std::remove(path.c_str());
    p.meshSavePath = path;
    std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> finalSet;
    {
        auto worker = std::make_unique<AsyncReconstruction>(p);
        std::atomic<bool> done{false};
        // Filled by the reader thread alone; the main thread looks at it only after the join.
        std::vector<std::pair<std::shared_ptr<const Mesh>, std::size_t>> kept;
        std::thread reader([&] {
            std::shared_ptr<const Mesh> last;
            int seen = 0;
            while (!done.load()) {
                const auto mesh = worker->getMesh();
                if (mesh && mesh != last) {
                    // Holding the last mesh keeps the worker from refilling it, so a changed
                    // pointer reliably means a newer build.
                    last = mesh;
                    // Only every fifth mesh is kept. The others are let go, so the worker does
                    // reuse meshes during the run and the kept ones are put to the test.
                    if (seen++ % 5 == 0) kept.emplace_back(mesh, contentHash(*mesh));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> set;
        for (int i = 1; i <= 200; ++i) {
            set.push_back(wallKeyFrame(i, 30));
            // A sliding window of eight key frames, so each set differs from the one before.
            if (set.size() > 8) set.erase(set.begin());
            feed(*worker, output(set), false, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        done = true;
        // The reader calls into the worker and writes to kept, so it has to end before the hashes
        // are checked and before the worker is destroyed.
        reader.join();
        ASSERT_FALSE(kept.empty());
        for (const auto &[mesh, hash] : kept) EXPECT_EQ(contentHash(*mesh), hash);
        // The final set arrives just before destruction.
        finalSet = set;
        finalSet.push_back(wallKeyFrame(201, 30));
        feed(*worker, output(finalSet), true, true);
        // No wait comes first: the destructor itself has to finish the set still pending, because
        // a save path is given, and then write the file.
        worker.reset();
        // The kept meshes outlive the worker, and its last build and its cleanup must not have
        // touched them either.
        for (const auto &[mesh, hash] : kept) EXPECT_EQ(contentHash(*mesh), hash);
        std::printf("reader kept %zu meshes\n", kept.size());
    }
    Mesh expected;
    SyncReconstruction::create(p)->reconstruct(records(finalSet), expected);
    ASSERT_FALSE(expected.empty());
    const std::string expectedPath = ::testing::TempDir() + "worker_expected.obj";
    expected.writeObj(expectedPath);
    const std::string written = readFile(path);
    EXPECT_FALSE(written.empty());
    // Compared byte for byte, so a file written from an earlier set would be noticed.
    EXPECT_EQ(written, readFile(expectedPath));
}

// The save folder is checked when the session is built; one removed later,
// before or after the last set arrives, is reported and not made anew, as the
// map's save does.
TEST(ReconstructionWorker, SaveFolderRemovedDuringTheRunIsReportedNotCreated) {
    for (const bool removeBeforeTheSet : {true, false}) {
        SCOPED_TRACE(removeBeforeTheSet ? "removed before the set" : "removed after the set");
        // The flag becomes 1 or 0 in the name, which gives each round its own folder.
        const std::filesystem::path folder =
            std::filesystem::path(::testing::TempDir()) / ("worker_removed_folder_" + std::to_string(removeBeforeTheSet));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        odometry::SlamParameters p;
        p.meshEnabled = true;
        p.meshSavePath = (folder / "mesh.obj").string();
        auto worker = std::make_unique<AsyncReconstruction>(p);
        if (removeBeforeTheSet) std::filesystem::remove_all(folder);
        std::vector<std::shared_ptr<reconstruction::KeyFrameInput>> set = {wallKeyFrame(1), wallKeyFrame(2)};
        feed(*worker, output(set), true, true);
        // Waiting here makes sure the set is built before the folder goes in the second round, so
        // only the save meets the missing folder.
        worker->waitUntilIdle();
        // The destructor saves, and so warns, only when a mesh exists.
        ASSERT_NE(worker->getMesh(), nullptr);
        // In the first round the folder is already gone; remove_all accepts a missing path.
        std::filesystem::remove_all(folder);
        ::testing::internal::CaptureStderr();
        // The save happens in the destructor, so the capture needs to surround only this call.
        worker.reset();
        const std::string warned = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(warned.find("Lumorix WARN: the mesh was not saved to " + p.meshSavePath + ": its folder " +
                              folder.string() + " does not exist"),
                  std::string::npos)
            << warned;
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    // With the folder in place the same save writes the file.
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "worker_kept_folder";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    odometry::SlamParameters p;
    p.meshEnabled = true;
    p.meshSavePath = (folder / "mesh.obj").string();
    {
        AsyncReconstruction worker(p);
        feed(worker, output({wallKeyFrame(1), wallKeyFrame(2)}), true, true);
        worker.waitUntilIdle();
    }
    // The inner scope has destroyed the worker, so the file is complete by now. A missing file
    // would read as "" and fail.
    EXPECT_FALSE(readFile(p.meshSavePath).empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
