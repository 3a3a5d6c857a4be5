// Whole sessions on one road of the rendered room: the stereo image road in
// steady state allocates nothing per frame, and the colour RGB-D road with
// SLAM builds a textured dense mesh that lies on the room.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#ifdef LUMORIX_HAVE_TINYOBJLOADER
#include <tiny_obj_loader.h>
#endif

#include "api/internal_api.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "reconstruction/test_support.hpp"
#include "recorder/recorder_test_support.hpp"
#include "replay/input_roads_test_support.hpp"
#include "testing/depth_sensor.hpp"
#include "testing/world.hpp"
#include "util/counting_new.hpp"
#include "util/sanitizers.hpp"
#include "util/thread.hpp"

namespace {

using input_roads_test::alignYaw;
using input_roads_test::Figures;
using input_roads_test::kFrameRate;
using input_roads_test::Road;
using input_roads_test::RoadRun;
using input_roads_test::YawAlignment;

// The stereo image road in steady state (odometry inline): no heap
// allocation per frame. Images and their shared-pointer control blocks come
// from the image factory's blocks, frame sets and bitmaps from pools, the
// filter's and tracker's work (the optical flow and the corner refinement
// included) from grow-only scratch. Nothing of OpenCV's allocates per frame
// any more (its pyramidal flow copied both pyramid lists per call, 6 a frame,
// and its corner refinement made two matrices: 8 a frame until the tracker
// had its own). The first 8 s are the warm-up: 2 s at rest, the filter's
// start, and the grow-only lists of the tracker and the filter reaching
// their working sizes. A list may still grow to a size it never had later on
// (measured: 1 frame of 85 over 12 s, with 6 allocations): such frames are
// held to 5 %. LUMORIX_STEADY_STATE_SECONDS=58 runs 1,000 frames after the warm-up.
TEST(SteadyState, StereoFramesDoNotAllocate) {
    const char *text = std::getenv("LUMORIX_STEADY_STATE_SECONDS");
    const double duration = text ? std::atof(text) : 12.0;
    const std::size_t warmUp = std::size_t(8.0 * kFrameRate);
    RoadRun run(Road::STEREO, duration);
    const Figures f = run.run();
    ASSERT_GT(f.outputs, 0);
    const std::vector<std::size_t> &counts = run.frameAllocations();
    ASSERT_GT(counts.size(), warmUp + 20);
    std::vector<std::size_t> steady(counts.begin() + std::ptrdiff_t(warmUp), counts.end());
    std::size_t total = 0, most = 0, above = 0;
    for (std::size_t c : steady) {
        total += c;
        most = std::max(most, c);
        above += c > 0 ? 1 : 0;
    }
    std::sort(steady.begin(), steady.end());
    std::printf("steady state: %zu frames, operator new per frame median %zu, mean %.2f, most %zu, %zu frames with "
                "any\n",
                steady.size(), steady[steady.size() / 2], double(total) / double(steady.size()), most, above);
    EXPECT_EQ(steady[steady.size() / 2], 0u);
    EXPECT_LE(double(above), 0.05 * double(steady.size()));
}

#ifdef LUMORIX_HAVE_TINYOBJLOADER
#if LUMORIX_ADDRESS_SANITIZER
constexpr double kMeshSeconds = 6.0;
#else
constexpr double kMeshSeconds = 8.0;
#endif

double meshSeconds() {
    const char *text = std::getenv("LUMORIX_MESH_SECONDS");
    return text ? std::atof(text) : kMeshSeconds;
}

// The rendered room in colour through addRGBDFrameSameSize (exact IMU) with
// SLAM and the textured dense mesh: the mapper outputs carry a mesh from the
// first one built on, the session writes OBJ, MTL and PNG when it ends, they
// load, and the mesh lies on the room once the key frames are aligned to the
// truth (heading and translation). An 8 s cut in the suite (2 s at rest; 6 s
// under AddressSanitizer; not run under ThreadSanitizer, where the session
// takes minutes: the worker's threading is checked by its own tests there);
// LUMORIX_MESH_SECONDS asks for another length (20: the full run).
TEST(RgbdMesh, TexturedMeshOfTheSessionLiesOnTheRoom) {
#if LUMORIX_THREAD_SANITIZER
    GTEST_SKIP() << "a whole SLAM session with meshing is too slow under ThreadSanitizer";
#endif
    const double duration = meshSeconds();
    // The worker builds in the background: when its first mesh arrives
    // depends on the wall time it gets (fed at the data's pace it came in
    // output 6 or 7 of 14; on a loaded machine 8 s of data once ended before
    // it). The run goes on past the cut, at most to this length, until two
    // outputs carried a mesh (not under AddressSanitizer, whose cut is too
    // slow for the first mesh to be counted on).
    const double longest = std::max(duration, 20.0);
    recorder_test::TempFolder folder;
    const std::string objPath = folder.path + "/room.obj";

    struct Seen {
        std::mutex mutex;
        int outputs = 0;
        int firstMesh = -1;
        int withoutMeshAfterFirst = 0;
        std::uint64_t lastFaces = 0;
        std::shared_ptr<const lumorix::mapping::MapperOutput> last;
    } seen;
    RoadRun run(Road::RGBD_SAME_SIZE, longest, true);
    run.setColour(true);
    run.setLivePace(true);
    run.setExtraConfiguration("useSlam: true\nmeshEnabled: true\ntexturizeMesh: true\ncolorizeDepthPointCloud: true\n"
                              "meshSavePath: \"" + objPath + "\"\n");
    run.setMapperCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        const bool hasMesh = output->mesh && !output->mesh->empty();
        if (hasMesh && seen.firstMesh < 0) seen.firstMesh = seen.outputs;
        if (!hasMesh && seen.firstMesh >= 0) ++seen.withoutMeshAfterFirst;
        if (hasMesh) seen.lastFaces = output->mesh->faceCount();
        ++seen.outputs;
        seen.last = output;
    });
    run.setStopWhen(duration, [&] {
#if LUMORIX_ADDRESS_SANITIZER
        return true;
#else
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.firstMesh >= 0 && seen.outputs >= seen.firstMesh + 2;
#endif
    });
    const Figures f = run.run();
    ASSERT_GT(f.outputs, 0);

    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_GT(seen.outputs, 0) << "no mapper outputs";
    // Once one came, every later output carries one.
#if !LUMORIX_ADDRESS_SANITIZER
    EXPECT_GE(seen.firstMesh, 0) << "no mapper output carried a mesh";
#endif
    EXPECT_EQ(seen.withoutMeshAfterFirst, 0);

    // The key frames' camera positions against the truth at their times.
    std::vector<Eigen::Vector3d> estimated, truth;
    for (const auto &entry : seen.last->map->keyFrames) {
        const lumorix::mapping::Frame &frame = *entry.second->frameSet->primaryFrame;
        std::lock_guard<std::mutex> frameLock(lumorix::mapping::frameMutex());
        const lumorix::Pose &pose = frame.cameraPose.pose;
        estimated.emplace_back(pose.position.x, pose.position.y, pose.position.z);
        truth.push_back(run.rig().cameraToWorld(run.motion().at(pose.time), 0).translation);
    }
    ASSERT_GE(estimated.size(), 3u);
    const YawAlignment alignment = alignYaw(estimated, truth);
    double keyFrameError = 0.0;
    for (std::size_t i = 0; i < estimated.size(); ++i)
        keyFrameError = std::max(keyFrameError, (alignment(estimated[i]) - truth[i]).norm());

    // The files of the session's end.
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.mtl_search_path = folder.path;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(objPath, config)) << reader.Error();
    const tinyobj::attrib_t &attrib = reader.GetAttrib();
    ASSERT_EQ(reader.GetMaterials().size(), 1u);
    const std::string texture = reader.GetMaterials()[0].diffuse_texname;
    ASSERT_FALSE(texture.empty()) << "no texture in the material";
    std::ifstream png(folder.path + "/" + texture, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << texture;
    ASSERT_FALSE(reader.GetShapes().empty());
    std::size_t faces = 0;
    for (const tinyobj::shape_t &shape : reader.GetShapes()) faces += shape.mesh.num_face_vertices.size();
    EXPECT_GT(faces, 0u);
    EXPECT_FALSE(attrib.texcoords.empty());

    std::vector<double> distances;
    for (std::size_t v = 0; v + 2 < attrib.vertices.size(); v += 3) {
        const Eigen::Vector3d p(attrib.vertices[v], attrib.vertices[v + 1], attrib.vertices[v + 2]);
        distances.push_back(reconstructionTest::sceneDistance(run.scene(), alignment(p)));
    }
    ASSERT_GT(distances.size(), 100u);
    std::sort(distances.begin(), distances.end());
    const double p50 = distances[distances.size() / 2], p95 = distances[distances.size() * 95 / 100];
    const double fed = run.secondsFed();
    std::printf("RGB-D mesh %.1f s: %d mapper outputs, first mesh in output %d, %zu key frames (largest aligned "
                "error %.4f m), file: %zu vertices, %zu faces, texture %s; vertex distance to the room p50 %.4f "
                "p95 %.4f m\n",
                fed, seen.outputs, seen.firstMesh, estimated.size(), keyFrameError, distances.size(), faces,
                texture.c_str(), p50, p95);
    testing::Test::RecordProperty("mesh_vertex_p95_m", std::to_string(p95));
    // Measured p95: 11.3 cm over 6 s (4 key frames: the mesh's open edges,
    // where few views meet, make up much of it), 6.9 cm over 8 s (9 key
    // frames), 5.5 cm over 10 s, 5.3 cm over 20 s (25 key frames). From 8 s on
    // the bound is the 7.5 cm a user expects; the 6 s cut under
    // AddressSanitizer is held to its measured figure.
    EXPECT_LE(p95, duration >= 8.0 ? 0.075 : 0.12);
}
#endif

}  // namespace
