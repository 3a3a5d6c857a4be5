// The SDK session's outputs: pose conversion, lever-arm motion, travelled
// distance and the extended JSON, reuse, and the life cycle.

#include "api/vio_session_test_support.hpp"
#include "reconstruction/mesh.hpp"

namespace {

// ---------------------------------------------------------------------------
// Output conversion

TEST(VioSession, OutputPoseConversion) {
    SessionFakes fakes;
    const Eigen::Vector3d p(1, 2, 3);
    // The quaternion is normalised so that the conversion under test has nothing to rescale and
    // the components can be compared exactly.
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    {
        Session s = build("");
        // With the default calibration the position passes straight through and the quaternion is
        // conjugated: w stays, while x, y and z change sign. The comparisons below are exact, so a
        // detour through a rotation matrix that rounds would fail them.
        const lumorix::Pose pose = s.impl().toOutputPose(4.0, p, q);
        EXPECT_EQ(pose.position.x, 1.0);
        EXPECT_EQ(pose.orientation.w, q(0));
        EXPECT_EQ(pose.orientation.x, -q(1));
        EXPECT_EQ(pose.orientation.y, -q(2));
        EXPECT_EQ(pose.orientation.z, -q(3));
    }
    // imuToOutput 0.1 m + 30 degrees: output pose = IMU pose * imuToOutput^-1.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Turn and shift are combined so that the order of the product matters: inverting the wrong
    // factor, or multiplying from the other side, gives a different position.
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m(0, 3) = 0.1;
    std::string rowsText = "[";
    for (int r = 0; r < 4; ++r) {
        rowsText += r ? ",[" : "[";
        // The digits printed here must carry each double to well below 1e-12, because the result
        // is compared with m itself and not with the parsed text. The comma goes before each
        // element but the first, which gives [[a,b,c,d],[...],...].
        for (int c = 0; c < 4; ++c) rowsText += (c ? "," : "") + api_test::num(m(r, c));
        rowsText += "]";
    }
    rowsText += "]";
    Session s = build("", "", false, calibrationJson("\"imuToOutput\": " + rowsText + ", "));
    const lumorix::Pose pose = s.impl().toOutputPose(4.0, p, q);
    Eigen::Matrix4d imu = Eigen::Matrix4d::Identity();
    // Eigen's constructor takes w first. Negating the vector part undoes the conjugate that the
    // odometry hands over, which gives the rotation from IMU to world.
    imu.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), -q(1), -q(2), -q(3)).toRotationMatrix();
    imu.topRightCorner<3, 1>() = p;
    const Eigen::Matrix4d expected = imu * m.inverse();
    lumorix::Matrix4d got = pose.asMatrix();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[r][c], expected(r, c), 1e-12);
}

TEST(VioSession, LeverArmMotionMatchesFiniteDifferences) {
    SessionFakes fakes;
    // This is a quarter turn about z plus a shift, so the lever arm is the inverse of both: the
    // output origin sits at -R^T * t = (0.2, 0.3, -0.5) in the IMU frame. Using t itself as the
    // arm would be wrong, and the turn makes that visible.
    Session s = build("", "", false,
                      calibrationJson("\"imuToOutput\": [[0,-1,0,0.3],[1,0,0,-0.2],[0,0,1,0.5],[0,0,0,1]], "));
    // Rigid motion with constant world angular velocity w and IMU velocity v.
    const Eigen::Vector3d w(0.3, -0.2, 0.5), v(0.4, 0.1, -0.2);
    const Eigen::Quaterniond r0(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    auto imuAt = [&](double t, Eigen::Vector3d &p, Eigen::Vector4d &q) {
        // w is given in world axes, so the growing rotation multiplies r0 from the left. On the
        // right it would describe a rate in the IMU's own axes.
        const Eigen::Quaterniond rotation = Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * t, w.normalized())) * r0;
        p = v * t;
        q = Eigen::Vector4d(rotation.w(), -rotation.x(), -rotation.y(), -rotation.z());  // odometry convention
    };
    // The reference positions come from toOutputPose, so this test ties toOutputMotion to the pose
    // conversion: a change of convention in only one of them fails here.
    auto outputPositionAt = [&](double t) {
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        imuAt(t, p, q);
        const lumorix::Pose pose = s.impl().toOutputPose(t, p, q);
        return Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    };
    const double h = 1e-4;
    const Eigen::Vector3d vNumeric = (outputPositionAt(h) - outputPositionAt(-h)) / (2 * h);
    // The second difference divides rounding error by h * h = 1e-8, the first only by 2h = 2e-4.
    // That is why acceleration is compared to 1e-5 and velocity to 1e-8.
    const Eigen::Vector3d aNumeric = (outputPositionAt(h) - 2 * outputPositionAt(0) + outputPositionAt(-h)) / (h * h);
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    imuAt(0.0, p, q);
    lumorix::Vector3d vOut, aOut;
    // The IMU itself does not accelerate and w is constant, so all of aOut is the centripetal
    // part, w x (w x arm).
    s.impl().toOutputMotion(q, v, w, Eigen::Vector3d::Zero(), vOut, aOut);
    EXPECT_NEAR(vOut.x, vNumeric.x(), 1e-8);
    EXPECT_NEAR(vOut.y, vNumeric.y(), 1e-8);
    EXPECT_NEAR(vOut.z, vNumeric.z(), 1e-8);
    EXPECT_NEAR(aOut.x, aNumeric.x(), 1e-5);
    EXPECT_NEAR(aOut.y, aNumeric.y(), 1e-5);
    EXPECT_NEAR(aOut.z, aNumeric.z(), 1e-5);
    // A pure rotation passes velocity and acceleration unchanged.
    Session rotated =
        build("", "", false, calibrationJson("\"imuToOutput\": [[0,-1,0,0],[1,0,0,0],[0,0,1,0],[0,0,0,1]], "));
    rotated.impl().toOutputMotion(q, v, w, Eigen::Vector3d(1, 2, 3), vOut, aOut);
    // Without a lever arm the rotation terms vanish, hence the exact comparison. It also shows
    // that motion stays in world axes: turned by the quarter turn, x would be 0.1 or -0.1 and not
    // 0.4.
    EXPECT_EQ(vOut.x, v.x());
    EXPECT_EQ(aOut.z, 3.0);
}

TEST(VioSession, TravelledDistanceAndExtendedJson) {
    SessionFakes fakes;
    Session s = build("outputJsonExtras: true\n");
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    // (3, 4, 12) lies 13 from the origin and 5 in the horizontal plane, so the distances are whole
    // numbers. The first output already counts its way from the origin.
    odometry::Output first = outputAt(10.0, {3, 4, 12});
    first.focalLength = 458.654f;
    first.stationaryImu = true;
    s.impl().onOdometryOutput(first);
    // A skipped output does not move the reference point either: the next one is measured from (3,
    // 4, 12), adds 1 and brings the total to 14, not some 200.
    s.impl().onOdometryOutput(outputAt(10.5, {100, 0, 0}));  // exactly 0.5 s: not counted
    s.impl().onOdometryOutput(outputAt(11.0, {3, 4, 13}));
    auto list = outputs.wait(3);
    // The callback delivers the public type, while the distances and the JSON sit on the internal
    // one. The cast is unchecked and relies on the session making just that type.
    auto &o0 = static_cast<const api::InternalAPI::Output &>(*list[0]);
    auto &o2 = static_cast<const api::InternalAPI::Output &>(*list[2]);
    EXPECT_EQ(o0.travelledDistance, 0.0);  // the object lags the JSON by one update
    EXPECT_EQ(o2.travelledDistance, 13.0);
    EXPECT_EQ(o2.travelledDistanceXY, 5.0);
    // The whole text is compared, so key order and number format are fixed too. 458.654f is
    // printed as the double it widens to, and "stationary" stays false when only stationaryImu is
    // set.
    EXPECT_EQ(o0.extendedJson,
              "{\"biasCovarianceDiagonal\":{\"accelerometerAdditive\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
              "\"accelerometerTransform\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},\"gyroscopeAdditive\":{\"x\":0.0,\"y\":0.0,"
              "\"z\":0.0}},\"biasMean\":{\"accelerometerAdditive\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
              "\"accelerometerTransform\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},\"gyroscopeAdditive\":{\"x\":0.0,\"y\":0.0,"
              "\"z\":0.0}},\"focalLength\":458.65399169921875,\"poseTrail\":[],\"positionCovariance\":[[0.0,0.0,0.0],"
              "[0.0,0.0,0.0],[0.0,0.0,0.0]],\"stationary\":false,\"stationaryImu\":true,\"stationaryVisual\":false,"
              "\"travelledDistance\":13.0,\"travelledDistanceXY\":5.0,\"velocityCovariance\":[[0.0,0.0,0.0],"
              "[0.0,0.0,0.0],[0.0,0.0,0.0]]}");
    EXPECT_NE(o2.extendedJson.find("\"travelledDistance\":14.0"), std::string::npos);
    Session plain = build("");
    Outputs plainOutputs;
    plain.vio->setOutputCallback(plainOutputs.callback());
    plain.impl().onOdometryOutput(first);
    EXPECT_TRUE(static_cast<const api::InternalAPI::Output &>(*plainOutputs.wait(1)[0]).extendedJson.empty());
}

TEST(VioSession, ReusedOutputsClearTheGlobalPoseAndNanPosesAreDropped) {
    SessionFakes fakes;
    // A shift of +1 along z in imuToOutput moves the output pose by -1, which the loop at the end
    // expects.
    Session s = build("", "", false, calibrationJson("\"imuToOutput\": [[1,0,0,0],[0,1,0,0],[0,0,1,1],[0,0,0,1]], "));
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    odometry::Output withGnss = outputAt(1.0, {0, 0, 0});
    withGnss.enuOutput = std::make_shared<odometry::EnuVioOutput>();
    withGnss.enuOutput->orientation = Eigen::Quaterniond::Identity();
    s.impl().onOdometryOutput(withGnss);
    EXPECT_NE(outputs.wait(1)[0]->globalPose, nullptr);
    {
        std::lock_guard<std::mutex> lock(outputs.mutex);
        outputs.list.clear();  // the pooled object is free again
    }
    // The list keeps each output alive, so a record in use cannot be filled again. Asking for one
    // more than the pool holds gives the record that once carried a globalPose its turn.
    const std::size_t pool = s.impl().outputPoolSize();
    s.impl().onOdometryOutput(outputAt(2.0, {std::nan(""), 0, 0}));
    for (int i = 0; i < int(pool) + 1; ++i) s.impl().onOdometryOutput(outputAt(3.0 + i, {0, 0, 0}));
    const auto list = outputs.wait(pool + 1);
    ASSERT_EQ(list.size(), pool + 1);  // the NaN pose was dropped
    for (const auto &out : list) {
        // wait() may return before a surplus output arrives, so the time is checked as well: the
        // NaN pose was sent first, at 2.0, and would head the list.
        EXPECT_GE(out->pose.time, 3.0);
        EXPECT_EQ(out->globalPose, nullptr);
        EXPECT_EQ(out->pose.position.z, -1.0);
    }
}

// An output the caller let go of goes back to the session's store; the mesh
// it carried (with its texture, the largest thing a session makes) goes with
// the caller's last reference, not when the record's turn comes again.
TEST(VioSession, FreeOutputsLetGoOfTheirMesh) {
    SessionFakes fakes;
    Session s = build("");
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    std::weak_ptr<const reconstruction::Mesh> watched;
    {
        // The inner scope drops the test's own references to the mesh. After it, the weak pointer
        // can only be kept alive by the session or by the delivered output.
        odometry::Output withMesh = outputAt(1.0, {0, 0, 0});
        auto mesh = std::make_shared<reconstruction::Mesh>();
        mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        withMesh.slamOutput = mesh;
        watched = mesh;
        s.impl().onOdometryOutput(withMesh);
    }
    ASSERT_EQ(outputs.wait(1).size(), 1u);
    EXPECT_FALSE(watched.expired());  // the caller's output holds it
    {
        std::lock_guard<std::mutex> lock(outputs.mutex);
        outputs.list.clear();
    }
    s.impl().onOdometryOutput(outputAt(2.0, {0, 0, 0}));
    ASSERT_EQ(outputs.wait(1).size(), 1u);
    EXPECT_TRUE(watched.expired());
}

TEST(VioSession, DestroyedWithoutCleanupWhileOutputsFlow) {
    SessionFakes fakes;
    // Declared outside the inner scope because the callback captures it by reference and can still
    // run on the emitting thread while the session is being destroyed.
    std::atomic<int> delivered{0};
    {
        Session s = build("", "/rec");
        s.vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>) { delivered.fetch_add(1); });
        fakes.control->startEmitting(50);
        // The destructor releases the recorder while outputs are still being
        // converted and recorded on the emitting thread, then stops it.
    }
    const Lines log = fakes.log->take();
    // At least 50, not exactly: emission goes on until the destructor stops it. rfind(..., 0) == 0
    // tests for a prefix.
    EXPECT_GE(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("recorder:output", 0) == 0; }),
              50);
}

TEST(VioSession, RecordOnlyOperationsAndAccessors) {
    SessionFakes fakes;
    Session plain = build("");
    // Without a recording folder recordJson() does nothing, whereas recordFrames() on the same
    // session ends the process, as the last check shows.
    plain.impl().recordJson({{"a", 1}});
    EXPECT_EQ(&plain.impl().getVisualizationHelper(), &plain.impl().getVisualizationHelper());
    Session s = build("", "/rec");
    fakes.log->take();
    auto bitmap = util::Bitmap::createZeroed(4, 2, lumorix::ColorFormat::GRAY);
    const api::CameraParameters first{300, 300, -1, -1};
    s.impl().recordFrames(1.0, 9.0, &first, nullptr, 1, 0, bitmap.get(), nullptr);
    s.impl().recordFramesWithFocalLength(2.0, 9.0, 300, 301, 1, 0, bitmap.get(), bitmap.get());
    s.impl().recordJson({{"a", 1}});
    // 4 x 2 GRAY pixels make the 8 bytes. The second bitmap decides between mono and stereo, and
    // no control line appears: these calls record without feeding the odometry.
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:mono 1 1 0 bytes 8", "recorder:stereo 2", "recorder:json {\"a\":1}"}));
    EXPECT_DEATH(plain.impl().recordFrames(1.0, 9.0, &first, nullptr, 1, 0, bitmap.get(), nullptr),
                 "records no inputs");
}

}  // namespace
