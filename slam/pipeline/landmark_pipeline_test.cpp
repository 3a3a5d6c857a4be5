// The SLAM core with AprilTag landmarks: rendered tags in the stereo frames of
// the synthetic room inputs, tags defined in a frame of reference of their own,
// detection, landmarks and the landmark localizer through SyncSlam.

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "slam/apriltag/apriltag_test_support.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"
#include "testing/renderer.hpp"

namespace {

using slam_test::SyntheticInputs;

// Writes the tags as a JSON array, each separator going in front of every element but the first,
// so an empty vector gives "[]". A tag's id is its index in the vector, and the test draws its
// tags under the same ids. The size 0.2 also has to match the one passed to renderTags.
std::string definitionsJson(const std::vector<util::SE3> &tagToWorld) {
    std::string json = "[";
    for (std::size_t t = 0; t < tagToWorld.size(); ++t) {
        const Eigen::Matrix4d m = tagToWorld[t].matrix();
        json += std::string(t ? ", " : "") + "{\"id\": " + std::to_string(t) +
                ", \"size\": 0.2, \"family\": \"tag36h11\", \"tagToWorld\": [";
        for (int r = 0; r < 4; ++r) {
            json += r ? ", [" : "[";
            char entry[64];
            for (int c = 0; c < 4; ++c) {
                // Twelve decimals keep the rounding of the poses far below the test's 2 cm and 0.5
                // degree limits.
                std::snprintf(entry, sizeof(entry), "%s%.12f", c ? ", " : "", m(r, c));
                json += entry;
            }
            json += "]";
        }
        json += "]}";
    }
    return json + "]";
}

// Three 0.2 m tags 1.2 to 1.6 m in front of the first camera; the definition
// file gives them in a frame `tagFrame` that differs from the room's by a yaw
// of 30 degrees and a translation (gravity stays along z). After the first
// localization every key frame and map point lies where the tag frame puts it.
TEST(LandmarkPipeline, TheMapLandsInTheTagsFrame) {
    SyntheticInputs inputs;
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.aprilTagEnabled = true;
    inputs.parameters.slam.useLandmarks = true;
    // Maps room coordinates to tag-frame coordinates: the room's origin lands at (1, -2, 0.3) and
    // the room point (1, 0, 0) at about (1.866, -1.5, 0.3).
    const util::SE3 roomToTagFrame(Eigen::Vector3d(1.0, -2.0, 0.3),
                                   Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ())));
    const util::SE3 firstCamera = inputs.cameraToWorld(0, 0);
    std::vector<util::SE3> tagInRoom, tagInTagFrame;
    for (int t = 0; t < 3; ++t) {
        // For t = 0, 1, 2 the first vector is (-0.35, -0.1, -1.2), (0, 0, -1.4), (0.35, 0.1, -1.6)
        // and the second has x = 0.5, 0, -0.5, so each tag is seen from a different angle.
        const util::SE3 tagToCamera = slam_test::tagToCameraLookingAt(
            Eigen::Vector3d(0.35 * (t - 1), 0.1 * (t - 1), -1.2 - 0.2 * t), Eigen::Vector3d(0.5 * (1 - t), 0.0, 0.0));
        tagInRoom.push_back(firstCamera * tagToCamera);
        // Rendering uses the room pose and the definition file this one; the offset between them
        // is what localization has to recover.
        tagInTagFrame.push_back(roomToTagFrame * tagInRoom.back());
    }
    const std::string path = ::testing::TempDir() + "/landmark_pipeline_tags.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // SLAM instance is created with its path.
    std::ofstream(path) << definitionsJson(tagInTagFrame);
    inputs.parameters.slam.aprilTagPath = path;

    slam_test::TagArt art("tag36h11");
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    bool localized = false;
    double worstPosition = 0.0, worstDegrees = 0.0, worstPoint = 0.0;
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        const int frame = input->frameNumber;
        for (int c = 0; c < 2; ++c) {
            std::vector<slam_test::DrawnTag> tags;
            for (int t = 0; t < 3; ++t) {
                // Tag to room, then room to this camera at this frame: both stereo images show the
                // same fixed tags from their own true poses.
                tags.push_back({t, inputs.cameraToWorld(frame, c).inverse() * tagInRoom[std::size_t(t)]});
            }
            input->frameSet->frames[std::size_t(c)]->bitmap = synthetic::toBitmap(slam_test::renderTags(
                art, *inputs.rig.cameras[std::size_t(c)].camera, tags, SyntheticInputs::kWidth,
                SyntheticInputs::kHeight, 0.2f));
        }
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, {});
        slam::Slam::Result result;
        ASSERT_TRUE(slam->process(*input, result));
        // Seeing the same tags again must not add landmarks.
        EXPECT_EQ(slam->map().landmarkCount(), 3u) << i;
        localized = localized || result.localized;
        // Until a result is localized its poses need not be in the tag frame, so comparing them
        // with the truth would mean nothing.
        if (!result.localized) continue;
        for (const slam::Slam::Result::KeyFrame &k : result.keyFrames) {
            const util::SE3 pose = util::SE3::fromMatrix(k.worldToCamera).inverse();
            const util::SE3 truth = roomToTagFrame * inputs.cameraToWorld(k.frameNumber, 0);
            worstPosition = std::max(worstPosition, (pose.translation - truth.translation).norm());
            worstDegrees = std::max(worstDegrees, pose.rotation.angularDistance(truth.rotation) * 180.0 / M_PI);
        }
        std::map<int, Eigen::Vector3d> truth;
        for (const synthetic::Landmark &l : inputs.landmarks) truth[l.id] = roomToTagFrame * l.position;
        for (const slam::Slam::Result::MapPoint &m : result.mapPoints) {
            // A negative track id has no synthetic landmark to compare with, and the lookup by
            // at() would throw.
            if (m.trackId < 0) continue;
            worstPoint = std::max(worstPoint, (m.position - truth.at(m.trackId)).norm());
        }
    }
    // The worst errors start at zero, so without this check the limits below would pass even if no
    // result had been localized.
    EXPECT_TRUE(localized);
    EXPECT_LT(worstPosition, 0.02);
    EXPECT_LT(worstDegrees, 0.5);
    EXPECT_LT(worstPoint, 0.02);
    RecordProperty("worst_key_frame_mm", std::to_string(worstPosition * 1000));
    RecordProperty("worst_key_frame_degrees", std::to_string(worstDegrees));
    RecordProperty("worst_map_point_mm", std::to_string(worstPoint * 1000));
}

}  // namespace
