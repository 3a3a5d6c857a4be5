// The second back end without its engine: selection and rebuild, the status
// line, what works without the engine, the engine request.

#include <gtest/gtest.h>

#include "odometry/session/back_end.hpp"
#include "odometry/session/next_gen_session.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::BackEnd;
using odometry::Parameters;

// Leaves the SLAM switch at its default; the death test turns it on itself.
Parameters secondBackEnd() {
    Parameters p;
    p.slam.useNextGenBackEnd = true;
    return p;
}

TEST(NextGenSession, SelectedStatusAndWhatWorksWithoutTheEngine) {
    const Parameters p = secondBackEnd();
    // Capture starts before the back end is built and ends after the rebuild, so the warning
    // checks at the end cover everything in between.
    testing::internal::CaptureStderr();
    std::unique_ptr<BackEnd> backEnd = BackEnd::build(p, nullptr);
    // Shows that the parameter alone selects the second back end, since the factory returns the
    // common base type.
    ASSERT_NE(dynamic_cast<odometry::NextGenSession *>(backEnd.get()), nullptr);
    // The -1 and the 0 are the starting values of a fresh NextGenResources, and the text before
    // them is the branch for status INIT.
    EXPECT_EQ(backEnd->statusString(), "UNINITIALIZED, frame -1, KPs 0");

    // A trigger is ignored with a warning; the output stays as it was.
    odometry::Output out;
    // Marker values that the ignored trigger must leave untouched.
    out.tag = 5;
    out.time = 1.25;
    backEnd->outputAt(2.5, out, true);
    EXPECT_EQ(out.tag, 5);
    EXPECT_EQ(out.time, 1.25);

    // The initial pose; an all-zero orientation stores nothing.
    backEnd->setInitialPose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    // The position differs from the first call, so the checks below would also notice if only the
    // orientation had been rejected.
    backEnd->setInitialPose(Eigen::Vector3d(7, 8, 9), Eigen::Vector4d::Zero());
    EXPECT_EQ(backEnd->initialPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(backEnd->orientation(), Eigen::Vector4d(1, 0, 0, 0));

    // Public calls that reach the filter-only operations do not end the process.
    backEnd->lockBiases();
    // The second call is deliberate: the last check of this test requires that it adds no further
    // warning.
    backEnd->lockBiases();
    backEnd->conditionOnLastPose();
    EXPECT_EQ(backEnd->covariance().size(), 0);
    EXPECT_EQ(backEnd->extraStateIndex(), 0);
    // Both start non-empty, so the size checks prove that the call really emptied them.
    Eigen::VectorXd mean = Eigen::VectorXd::Ones(3);
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Ones(3, 3);
    backEnd->outputInertialState(&mean, &covariance);
    EXPECT_EQ(mean.size(), 0);
    EXPECT_EQ(covariance.size(), 0);
    backEnd->addPoseSample(odometry::SampleSync::PoseSample());

    // Without SLAM the engine request finds none: nothing is processed.
    odometry::SyncedSample sample;
    // This time comes back from lastTime below, although that call returns false because no sample
    // was processed.
    sample.imu.gyroscopeTime = 3.5;
    EXPECT_EQ(backEnd->process(sample, out), 0);
    double t = 0.0;
    EXPECT_FALSE(backEnd->lastTime(&t));
    EXPECT_EQ(t, 3.5);

    // A rebuild keeps the resources (the initial pose).
    backEnd = BackEnd::rebuild(p, std::move(backEnd));
    // The initial pose lives in the resources, so finding it in the new session shows that the
    // rebuild moved them across.
    EXPECT_EQ(backEnd->initialPosition(), Eigen::Vector3d(1, 2, 3));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Lumorix WARN: ignoring trigger 2.5"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Lumorix WARN: lockBiases: not available with the second back end; ignored."),
              std::string::npos);
    // Searches again from one character past the first match; finding nothing means the name was
    // printed once. The check before it ensures that there is a first match.
    EXPECT_EQ(warnings.find("lockBiases", warnings.find("lockBiases") + 1), std::string::npos) << "warned once";
}

TEST(NextGenSessionDeathTest, TheFirstSampleWithSlamIsFatal) {
    Parameters p = secondBackEnd();
    p.slam.useSlam = true;
    // Building with SLAM on must succeed in the test process itself; only the process call below
    // is expected to die.
    std::unique_ptr<BackEnd> backEnd = BackEnd::build(p, nullptr);
    odometry::SyncedSample sample;
    odometry::Output out;
    EXPECT_DEATH(backEnd->process(sample, out), "Lumorix ERROR: Not built with support");
}

TEST(NextGenVioAdapter, AnswersFromItsOutputCopy) {
    odometry::Output output;
    auto adapter = odometry::NextGenVioAdapter::build(output);
    EXPECT_FALSE(adapter->isReady());
    // Exact comparison works because an adapter that is not ready returns the identity itself,
    // with no arithmetic.
    EXPECT_EQ(adapter->worldToCamera(Eigen::Matrix4d::Identity()), Eigen::Matrix4d::Identity());
    EXPECT_EQ(adapter->trailSize(), 0);

    // The value for which isReady answers true, as checked after setOutput.
    output.status = 2;
    output.setPosition(Eigen::Vector3d(1, 0, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>();
    odometry::PointFeature point;
    point.id = 4;
    point.position = Eigen::Vector3d(0, 0, 5);
    output.pointFeatures->push_back(point);
    // Adds a second feature with a negative id at the same position, to show below that such ids
    // cannot be looked up.
    point.id = -2;
    output.pointFeatures->push_back(point);
    adapter->setOutput(output);
    EXPECT_TRUE(adapter->isReady());
    // World to camera moves the IMU position to the origin.
    EXPECT_TRUE(
        adapter->worldToCamera(Eigen::Matrix4d::Identity()).col(3).head<3>().isApprox(Eigen::Vector3d(-1, 0, 0)));
    // With identity orientation and identity IMU-to-camera, the inverse brings back the IMU
    // position (1, 0, 0).
    EXPECT_TRUE(
        adapter->cameraToWorld(Eigen::Matrix4d::Identity()).col(3).head<3>().isApprox(Eigen::Vector3d(1, 0, 0)));
    Eigen::Vector3d world;
    EXPECT_TRUE(adapter->triangulateTrack(4, false, 0, 0, 0, &world));
    EXPECT_EQ(world, Eigen::Vector3d(0, 0, 5));
    EXPECT_FALSE(adapter->triangulateTrack(-2, false, 0, 0, 0, &world));

    // The old position (1, 0, 0) must move to trail index 0, while -1 gives the new one, (2, 0,
    // 0).
    adapter->updatePose(Eigen::Vector3d(2, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(adapter->trailSize(), 1);
    EXPECT_EQ(adapter->trailPosition(0), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(adapter->trailPosition(-1), Eigen::Vector3d(2, 0, 0));
    // There is no distance limit: a single trail pose is the nearest for any time.
    EXPECT_EQ(adapter->nearestTrailIndex(100.0), 0);
}

}  // namespace
