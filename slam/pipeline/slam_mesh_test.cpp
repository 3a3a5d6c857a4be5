// The dense reconstruction fed by SLAM: key frames with depth point clouds of
// the room, meshes in the results and in the mapper outputs once the first is
// built, and the final map's mesh written when SLAM is destroyed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "lumorix/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

/// An output processor whose mapper outputs are kept, in delivery order.
struct CollectedOutputs {
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::mutex mutex;
    std::vector<std::shared_ptr<const lumorix::mapping::MapperOutput>> outputs;
    CollectedOutputs() {
        processor->setMapperOutputCallback([this](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
        });
    }
};

/// Distance from p to the nearest surface rectangle of the scene.
double sceneDistance(const synthetic::Scene &scene, const Eigen::Vector3d &p) {
    double best = 1e300;
    for (const auto &s : scene.surfaces()) {
        const Eigen::Vector3d d = p - s.origin;
        const double a = std::clamp(d.dot(s.axisU), 0.0, s.width), b = std::clamp(d.dot(s.axisV), 0.0, s.height);
        best = std::min(best, (p - s.pointAt(a, b)).norm());
    }
    return best;
}

/// Camera 0's depth points of input i (camera coordinates, with normals),
/// every 16th pixel, cast into the room.
void addDepthPoints(const SyntheticInputs &inputs, int i, util::PointCloud &cloud) {
    const util::SE3 pose = inputs.pose(i);
    const Eigen::Matrix3d r = pose.rotation.toRotationMatrix();
    const double c[2] = {0.5 * (SyntheticInputs::kWidth - 1), 0.5 * (SyntheticInputs::kHeight - 1)};
    for (int y = 8; y < SyntheticInputs::kHeight; y += 16)
        for (int x = 8; x < SyntheticInputs::kWidth; x += 16) {
            const Eigen::Vector3d ray =
                Eigen::Vector3d((x - c[0]) / SyntheticInputs::kFocalLength, (y - c[1]) / SyntheticInputs::kFocalLength, 1.0)
                    .normalized();
            const synthetic::Hit hit = inputs.scene.cast(pose.translation, r * ray);
            if (hit.surface < 0) continue;
            cloud.positions.push_back((ray * hit.distance).cast<float>());
            cloud.normals.push_back((r.transpose() * inputs.scene.surfaces()[hit.surface].normal()).cast<float>());
        }
}

// Also: the final output carries the mesh the file receives, and map files
// that cannot be written at the end (their folder went away) warn and leave
// the mesh file and the final output in place.
TEST(SlamMesh, MeshesReachResultsOutputsAndTheFile) {
    const std::string path = ::testing::TempDir() + "slam_mesh.obj";
    std::remove(path.c_str());
    SyntheticInputs inputs;
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    inputs.parameters.slam.meshEnabled = true;
    inputs.parameters.slam.meshSavePath = path;
    const std::string gone = ::testing::TempDir() + "slam-mesh-no-such-folder/";
    inputs.parameters.slam.mapSavePath = gone + "map.bin";
    inputs.parameters.slam.debugMapPath = gone + "map.jsonl";
    inputs.parameters.odometry.slamUseInputPointCloud = true;
    CollectedOutputs collected;
    std::unique_ptr<api::OutputProcessor> &processor = collected.processor;
    std::vector<std::shared_ptr<const lumorix::mapping::MapperOutput>> &outputs = collected.outputs;
    std::unique_ptr<slam::SyncSlam> slam;
    int firstMesh = -1;
    const int count = 16;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        addDepthPoints(inputs, i, input->pointCloud);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, collected.mapperOutputs, nullptr, {});
        slam::Slam::Result result;
        ASSERT_TRUE(slam->process(*input, result));
        if (result.mesh && firstMesh < 0) firstMesh = i;
        if (firstMesh >= 0) {
            EXPECT_NE(result.mesh, nullptr) << i;
        }
        // Time for the worker between inputs, as a live session has.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(firstMesh, 0) << "no mesh reached the results";
    testing::internal::CaptureStderr();
    slam.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    processor.reset();
    EXPECT_NE(warnings.find("the map was not saved to " + gone + "map.bin"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("the debug map was not saved to " + gone + "map.jsonl"), std::string::npos) << warnings;

    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(outputs.back()->finalMap);
    // Every output after the first result with a mesh carries one.
    for (std::size_t k = static_cast<std::size_t>(firstMesh) + 1; k < outputs.size(); ++k)
        EXPECT_NE(outputs[k]->mesh, nullptr) << k;
    ASSERT_NE(outputs.back()->mesh, nullptr);
    EXPECT_GT(outputs.back()->mesh->faceCount(), 100u);

    // The file holds the final map's mesh, on the room's surfaces.
    std::ifstream obj(path);
    ASSERT_TRUE(obj.good());
    std::vector<double> distances;
    std::string line;
    while (std::getline(obj, line)) {
        if (line.rfind("v ", 0) != 0) continue;
        double x, y, z;
        ASSERT_EQ(std::sscanf(line.c_str(), "v %lf %lf %lf", &x, &y, &z), 3);
        distances.push_back(sceneDistance(inputs.scene, Eigen::Vector3d(x, y, z)));
    }
    ASSERT_GT(distances.size(), 100u);
    EXPECT_EQ(outputs.back()->mesh->vertexCount(), distances.size()) << "the final output's mesh is the saved one";
    std::sort(distances.begin(), distances.end());
    const double p95 = distances[distances.size() * 95 / 100];
    std::printf("SLAM mesh: %zu vertices in the file, distance to the room p50 %.4f p95 %.4f m\n", distances.size(),
                distances[distances.size() / 2], p95);
    EXPECT_LE(p95, 0.075);
    std::remove(path.c_str());
}

// Key frames without a point cloud (stereo images without stereo depth, mono
// images) give no mesh and a warning naming the keys, never the end of the
// process; the final output is still delivered.
TEST(SlamMesh, KeyFramesWithoutCloudsGiveNoMeshAndAWarning) {
    SyntheticInputs inputs;
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    inputs.parameters.slam.meshEnabled = true;
    CollectedOutputs collected;
    std::unique_ptr<api::OutputProcessor> &processor = collected.processor;
    std::vector<std::shared_ptr<const lumorix::mapping::MapperOutput>> &outputs = collected.outputs;
    std::unique_ptr<slam::SyncSlam> slam;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, collected.mapperOutputs, nullptr, {});
        slam::Slam::Result result;
        ASSERT_TRUE(slam->process(*input, result));
        EXPECT_EQ(result.mesh, nullptr) << i;
    }
    slam.reset();
    processor.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("stereoDepthOnKeyFrames: true and useRectification: true"), std::string::npos)
        << warnings;
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(outputs.back()->finalMap);
    EXPECT_FALSE(outputs.back()->map->keyFrames.empty());
    EXPECT_EQ(outputs.back()->mesh, nullptr);
}

}  // namespace
