// The SDK session: its builder and the gating of its sensor inputs.

#include <algorithm>
#include <limits>

#include "api/vio_session_test_support.hpp"
#include "util/matrix_conversion.hpp"

namespace {

// ---------------------------------------------------------------------------
// Builder

TEST(VioBuilder, ScaleFactors) {
    // One row of arguments and the factors they must give, one per camera. An empty scales or
    // widths list means none was given, and a scaledWidth of -1 means no scaling was asked for.
    struct Case {
        std::vector<int> calibrated;
        int scaledWidth;
        std::vector<double> scales;
        std::vector<int> widths;
        std::vector<double> expected;
    };
    // In the second row 640 / 1280 = 0.5 also goes to camera 1, although its own width is already
    // 640. In the fourth, the replay widths are judged per camera and win over scaledWidth: 1280 /
    // 1280 = 1 and 640 / 1280 = 0.5. In the last, an unknown calibrated width does no harm because
    // nothing is scaled.
    const Case cases[] = {
        {{1280, 1280}, 640, {}, {}, {0.5, 0.5}},            // one factor from camera 0
        {{1280, 640}, 640, {}, {}, {0.5, 0.5}},             // camera 1 takes camera 0's ratio
        {{1280, 1280}, -1, {}, {}, {1.0, 1.0}},             // not scaled
        {{1280, 1280}, 640, {}, {1280, 640}, {1.0, 0.5}},   // replay width equal to calibrated keeps 1
        {{1280, 1280}, -1, {0.25, -1.0}, {}, {0.25, 1.0}},  // replay scale; negative entry falls back
        {{-1, 1280}, -1, {}, {}, {1.0, 1.0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(api::cameraScaleFactors(c.calibrated, c.scaledWidth, c.scales, c.widths), c.expected);
    }
    // Here a scaled width is asked for while the calibrated one is unknown, so no ratio can be
    // formed and the call throws.
    EXPECT_THROW(api::cameraScaleFactors({-1}, 640, {}, {}), std::runtime_error);
}

TEST(VioBuilder, SettersShareOneRecordAndMapperForcesSlam) {
    SessionFakes fakes;
    auto builder = lumorix::Vio::builder();
    auto copy = builder.setRecordingOnly(true);
    EXPECT_TRUE(api::builderData(builder).recordingOnly);
    // Builders copied from one another point at the same record, so what is set through copy below
    // also takes effect in builder.build().
    EXPECT_EQ(copy.data(), builder.data());
    // Only the width sets the factor: 320 gives 0.5 for both cameras, and the absurd height of
    // 99999 changes nothing.
    copy.setCalibrationJSONScaled(calibrationJson(), 320, 99999)
        .setConfigurationYAML("keepColorImages: false\nresetOnLostTracking: true\n")
        .setRecordingOnly(false)
        .setMapperCallback([](std::shared_ptr<const lumorix::mapping::MapperOutput>) {});
    auto vio = builder.build();
    const auto &p = static_cast<api::InternalAPIImplementation &>(*vio).sessionParameters();
    // Setting a mapper callback overrides the YAML: SLAM is switched on, colour images are kept
    // despite the false above, and resetOnLostTracking is turned off despite the true.
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_TRUE(p.slam.keepColorImages);
    EXPECT_FALSE(p.odometry.resetOnLostTracking);
    EXPECT_EQ(p.cameraScales, (std::vector<double>{0.5, 0.5}));
    // A second build from the same record makes an independent session.
    EXPECT_NE(builder.build(), nullptr);
}

TEST(VioBuilder, RecordingFolderGetsTheTextsItWasGiven) {
    SessionFakes fakes;
    auto vio = build("useStereo: true\n", "/some/folder");
    EXPECT_EQ(fakes.folders, (Lines{"/some/folder", "/some/folder"}));
    // The file name follows the form of the configuration: YAML text goes to vio_config.yaml and
    // JSON text to configuration.json, each after the calibration. take() also empties the log, so
    // the next build is judged on its own lines.
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:file calibration.json", "recorder:file vio_config.yaml"}));
    auto json = lumorix::Vio::builder()
                    .setCalibrationJSON(calibrationJson())
                    .setConfigurationJSON("{\"useStereo\": \"true\"}")
                    .setRecordingFolder("/f")
                    .build();
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:file calibration.json", "recorder:file configuration.json"}));
}

TEST(VioBuilder, RealRecorderErrorsPropagate) {
    // There are no SessionFakes here, so the real recorder runs. Folders cannot be created under
    // /proc, even by root, which makes the failure independent of the user running the test.
    EXPECT_THROW(build("", "/proc/no/such/folder"), std::runtime_error);
}

TEST(VioBuilder, ConfigurationErrorsThrowBeforeAnythingIsBuilt) {
    SessionFakes fakes;
    auto builder = lumorix::Vio::builder()
                       .setCalibrationJSON(calibrationJson())
                       .setConfigurationYAML("noSuchKey: 1\n")
                       .setConfigurationJSON("{}");
    // Both texts are refused before either is read.
    EXPECT_THROW(builder.build(), std::invalid_argument);
    // The fake control is set once a session makes its odometry, so a null pointer shows that the
    // error came before that step.
    EXPECT_EQ(fakes.control, nullptr);
}

// A front end that finds and tracks nothing and copies the YAML handed to configure() into a
// string owned by the test. It keeps only a pointer, so the string must outlive the session; the
// tests therefore declare it first.
struct CountingFrontend : lumorix::Frontend {
    std::string *received;
    explicit CountingFrontend(std::string *received) : received(received) {}
    void configure(const std::string &yaml) override { *received = yaml; }
    void detect(int, int, const unsigned char *, std::vector<cv::Point2f> &) override {}
    void track(int, int, const unsigned char *, const unsigned char *, const std::vector<cv::Point2f> &,
               std::vector<cv::Point2f> &, std::vector<bool> &, bool) override {}
};

TEST(VioBuilder, FrontendReceivesTheYaml) {
    SessionFakes fakes;
    std::string received;
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON(calibrationJson())
                   .setConfigurationYAML("useStereo: false\n")
                   .setFrontend(std::make_unique<CountingFrontend>(&received))
                   .build();
    // configure() has run by the time build() returns, and the text arrives unchanged, down to the
    // final newline.
    EXPECT_EQ(received, "useStereo: false\n");
}

TEST(VioBuilder, UserErrorsThrowTheDocumentedTypes) {
    SessionFakes fakes;
    std::string received;
    const auto calibration = calibrationJson();
    // EXPECT_THROW checks only the type. The inner handler compares the message and throws the
    // same exception on, so both are checked; an exception of another type passes the handler and
    // fails the outer check.
    EXPECT_THROW(
        {
            try {
                lumorix::Vio::builder()
                    .setCalibrationJSON(calibration)
                    .setConfigurationYAML("useStereo: true\n")
                    .setConfigurationJSON("{}")
                    .build();
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "Configuration given both as YAML and as JSON: set only one.");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(
        {
            try {
                // The front end is configured with YAML text, so a configuration given as JSON
                // leaves it with nothing to read and the build is refused.
                lumorix::Vio::builder()
                    .setCalibrationJSON(calibration)
                    .setConfigurationJSON("{}")
                    .setFrontend(std::make_unique<CountingFrontend>(&received))
                    .build();
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "A front end needs a YAML configuration.");
                throw;
            }
        },
        std::invalid_argument);
    // Returns the message of a std::runtime_error, or a fixed sentence if the build succeeds, so
    // that a missing error shows up as a text mismatch. std::invalid_argument is a logic_error and
    // is not caught here: it would escape and fail the test.
    const auto runtimeError = [](lumorix::Vio::Builder builder) -> std::string {
        try {
            builder.build();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "(no std::runtime_error)";
    };
    EXPECT_EQ(runtimeError(lumorix::Vio::builder()), "no calibration JSON data");
    EXPECT_EQ(runtimeError(lumorix::Vio::builder().setCalibrationJSON("{\"cameras\": []}")),
              "No cameras defined in calibration file.");
    // The camera has no image size, so 640 has nothing to be divided by. Only the start of the
    // message is compared, and the rest may change.
    EXPECT_EQ(runtimeError(lumorix::Vio::builder().setCalibrationJSONScaled(
                               "{\"cameras\": [{\"model\": \"pinhole\", \"focalLengthX\": 1, \"focalLengthY\": 1, "
                               "\"imuToCamera\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}",
                               640, 480))
                  .rfind("setCalibrationJSONScaled() requires image dimensions", 0),
              0u);
}

TEST(VioBuilderDeathTest, MovedFromBuilder) {
    auto builder = lumorix::Vio::builder();
    // Unlike a copy, a move takes the shared record away. Any later use of the old builder ends
    // the process with a message; it does not throw.
    auto moved = std::move(builder);
    EXPECT_DEATH(builder.setRecordingOnly(true), "Lumorix ERROR: builder was moved from");
    EXPECT_DEATH(builder.build(), "Lumorix ERROR: builder was moved from");
}

// ---------------------------------------------------------------------------
// Sensor inputs

TEST(VioSession, SensorInputsAreRecordedFirstThenGated) {
    // The expected lines are compared in order, so each row fixes that an input reaches the
    // recorder before the odometry, as well as whether it gets there at all.
    struct Case {
        std::string yaml;
        bool recordingOnly;
        Lines expected;
    };
    const std::vector<lumorix::CameraRayTo3DMatch> matches(2);
    const util::LidarSample lidar{0, 7.0, 7.1, std::vector<util::LidarPoint>(3)};
    // By default altitude and VPS are recorded but not passed on, and lidar leaves no line. The
    // second row turns these three on and GNSS fusion off, so the fix is only recorded. In the
    // third, recording only wins over the switches: no control lines, and the trigger makes no
    // output. Lidar has no recorder line in any row.
    const Case cases[] = {
        {"", false,
         {"recorder:acc 1", "control:acc 1", "recorder:gyro 2", "control:gyro 2", "recorder:altitude 3",
          "recorder:vps 4", "recorder:json {\"time\":5.0,\"trigger\":{\"tag\":7}}", "control:trigger 5 7",
          "recorder:output 5", "recorder:gnss 6 2.3784142300054421", "control:gnss 6"}},
        {"useAltitude: true\nuseVps: true\nuseLidar: true\ngnssStateEnabled: false\n", false,
         {"recorder:acc 1", "control:acc 1", "recorder:gyro 2", "control:gyro 2", "recorder:altitude 3",
          "control:altitude 3", "recorder:vps 4", "control:vps 4",
          "recorder:json {\"time\":5.0,\"trigger\":{\"tag\":7}}", "control:trigger 5 7", "recorder:output 5",
          "recorder:gnss 6 2.3784142300054421", "control:lidar 7 3"}},
        {"useAltitude: true\nuseVps: true\nuseLidar: true\n", true,
         {"recorder:acc 1", "recorder:gyro 2", "recorder:altitude 3", "recorder:vps 4",
          "recorder:json {\"time\":5.0,\"trigger\":{\"tag\":7}}", "recorder:gnss 6 2.3784142300054421"}},
    };
    for (const Case &c : cases) {
        SessionFakes fakes;
        Session s = build(c.yaml, "/rec", c.recordingOnly);
        // Building with a folder already logs the saved texts, so those lines are dropped before
        // the inputs start.
        fakes.log->take();
        s.vio->addAcc(1.0, {});
        s.vio->addGyro(2.0, {});
        s.vio->addAltitude(3.0, 100.0f);
        s.vio->addVps(4.0, matches);
        // One trigger leaves up to three lines: the JSON record, the call to the odometry, and the
        // output made for it, which is recorded too.
        s.vio->addTrigger(5.0, 7);
        // The accuracy in the log, 2.3784, equals sqrt(hypot(4, 4)) = sqrt(5.6569), from the two
        // horizontal variances. The vertical 9 does not show in it.
        s.vio->addGnss(6.0, {60.0, 25.0, 10.0}, {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}});
        s.impl().addLidar(lidar);
        EXPECT_EQ(fakes.log->take(), c.expected) << c.yaml;
    }
}

TEST(VioSession, GnssFixSetsTheOriginEvenWithGnssFusionOff) {
    SessionFakes fakes;
    Session s = build("gnssStateEnabled: false\n");
    s.vio->addGnss(1.0, {60.0, 25.0, 10.0}, {});
    // The point lies 0.001 degrees east of the fix, about 56 m at 60 degrees latitude, and on the
    // same parallel. East above 50 with north at 0 therefore only comes out if the fix became the
    // origin.
    const Eigen::Vector3d enu = s.impl().getGnssConverter().toEnu({60.0, 25.001, 10.0}, -1.0, -1.0);
    EXPECT_GT(enu.x(), 50.0);
    EXPECT_NEAR(enu.y(), 0.0, 1e-6);
    EXPECT_NEAR(api::horizontalAccuracy(lumorix::Matrix3d{{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}}), 2.378414, 1e-6);
}

// What the filter can use of an external pose: a covariance that is no
// covariance is the caller's error (thrown, naming the argument, and not
// recorded); a value that is not finite or a quaternion off unit norm drops
// the pose with a warning naming why (the pose stays in the recording); a
// quaternion within the tolerance is normalised; an orientation variance at
// or below zero, or not finite, and a covariance of zeros pass on.
TEST(VioSession, AbsolutePoseInputsTheFilterCanUse) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const lumorix::Matrix3d isotropic{{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.01}}};
    // A row sets at most one of warning and error. The loop deals with error rows first, then
    // warning rows, and what remains must reach the filter.
    struct Case {
        const char *name;
        lumorix::Quaternion orientation;
        lumorix::Matrix3d covariance;
        double orientationVariance;
        double time, x;
        // Empty: passed on; else what the warning or the exception says.
        std::string warning, error;
    };
    // The public quaternion lists w last, so this is the identity. The sample handed to the
    // odometry has w first.
    const lumorix::Quaternion unit{0, 0, 0, 1};
    // The tolerance is on the norm: 1.0005 is off by 0.0005 and passes, 1.002 is off by 0.002 and
    // is dropped. (0.6003, 0, 0, 0.8) has norm 1.00018 and checks the rescaling on a real turn. In
    // "one negative direction" the diagonal is positive, yet the block [[0.01, 0.02], [0.02,
    // 0.01]] has eigenvalues 0.03 and -0.01, so looking at the diagonal alone would not find it.
    const Case cases[] = {
        {"near unit", {0, 0, 0, 1.0005}, isotropic, 0.1, 2.0, 0.0, "", ""},
        {"near unit, turned", {0.6003, 0, 0, 0.8}, isotropic, 0.1, 2.0, 0.0, "", ""},
        {"off unit", {0, 0, 0, 1.002}, isotropic, 0.1, 2.0, 0.0,
         "dropping a pose whose orientation is not a unit quaternion (norm 1.002, tolerance 0.001)", ""},
        {"w 2", {0, 0, 0, 2.0}, isotropic, 0.1, 2.0, 0.0, "not a unit quaternion (norm 2, tolerance 0.001)", ""},
        {"zeros", {0, 0, 0, 0}, isotropic, 0.1, 2.0, 0.0, "not a unit quaternion (norm 0, tolerance 0.001)", ""},
        {"NaN orientation", {0, 0, 0, kNaN}, isotropic, 0.1, 2.0, 0.0, "whose orientation is not finite", ""},
        {"NaN position", unit, isotropic, 0.1, 2.0, kNaN, "whose position is not finite", ""},
        {"NaN time", unit, isotropic, 0.1, kNaN, 0.0, "whose time is not finite", ""},
        {"NaN covariance", unit, {{{0.01, 0, 0}, {0, kNaN, 0}, {0, 0, 0.01}}}, 0.1, 2.0, 0.0,
         "whose positionCovariance is not finite", ""},
        {"zero covariance", unit, {}, 0.1, 2.0, 0.0, "", ""},
        {"variance -1", unit, isotropic, -1.0, 2.0, 0.0, "", ""},
        {"variance NaN", unit, isotropic, kNaN, 2.0, 0.0, "", ""},
        {"negative covariance", unit, {{{-0.01, 0, 0}, {0, -0.01, 0}, {0, 0, -0.01}}}, 0.1, 2.0, 0.0, "",
         "addAbsolutePose: positionCovariance is not positive semi-definite (eigenvalue -0.01)"},
        {"one negative direction", unit, {{{0.01, 0.02, 0}, {0.02, 0.01, 0}, {0, 0, 0.01}}}, 0.1, 2.0, 0.0, "",
         "addAbsolutePose: positionCovariance is not positive semi-definite (eigenvalue -0.01)"},
        {"not symmetric", unit, {{{0.01, 0.005, 0}, {0, 0.01, 0}, {0, 0, 0.01}}}, 0.1, 2.0, 0.0, "",
         "addAbsolutePose: positionCovariance is not symmetric"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFakes fakes;
        Session s = build("", "/rec");
        fakes.log->take();
        lumorix::Pose pose;
        pose.time = c.time;
        pose.position = {c.x, 0.0, 0.0};
        pose.orientation = c.orientation;
        if (!c.error.empty()) {
            // The message is part of what is checked, so the exception is caught by hand; getting
            // past the call without one is reported as a failure.
            try {
                s.vio->addAbsolutePose(pose, c.covariance, c.orientationVariance);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument &e) {
                EXPECT_EQ(e.what(), c.error);
            }
            EXPECT_EQ(fakes.log->take(), Lines{});
            continue;
        }
        // The capture spans just this one call, so anything printed while building the session
        // does not count as a warning.
        testing::internal::CaptureStderr();
        s.vio->addAbsolutePose(pose, c.covariance, c.orientationVariance);
        const std::string warned = testing::internal::GetCapturedStderr();
        const Lines log = fakes.log->take();
        ASSERT_FALSE(log.empty());
        // Only the prefix is compared, because one row has NaN as its time. The exact line is
        // checked further down for poses that pass.
        EXPECT_EQ(log[0].rfind("recorder:pose ", 0), 0u);
        if (!c.warning.empty()) {
            // A single line means the pose was recorded and went no further.
            EXPECT_EQ(log.size(), 1u);
            EXPECT_NE(warned.find("Lumorix WARN: addAbsolutePose: "), std::string::npos) << warned;
            EXPECT_NE(warned.find(c.warning), std::string::npos) << warned;
            continue;
        }
        EXPECT_EQ(warned, "");
        EXPECT_EQ(log, (Lines{"recorder:pose 2", "control:pose 2"}));
        const odometry::SampleSync::PoseSample &sample = fakes.control->lastPose;
        EXPECT_NEAR(sample.orientation.norm(), 1.0, 1e-15);
        const Eigen::Vector4d given(c.orientation.w, c.orientation.x, c.orientation.y, c.orientation.z);
        // The difference is taken directly, so the sign must survive as well: the negated
        // quaternion describes the same turn but would fail here.
        EXPECT_LT((sample.orientation - given / given.norm()).norm(), 1e-15);
        EXPECT_EQ(sample.positionCovariance, util::toEigen(c.covariance));
        // NaN is not equal to itself, so the NaN row needs the second test. The variance must
        // arrive unchanged, even when it is -1 or NaN.
        EXPECT_TRUE(sample.orientationVariance == c.orientationVariance ||
                    (std::isnan(sample.orientationVariance) && std::isnan(c.orientationVariance)));
    }

    // Drops warn at most once a second; external poses off, nothing is said.
    {
        SessionFakes fakes;
        Session s = build("");
        lumorix::Pose pose;
        pose.orientation = {0, 0, 0, 2.0};
        testing::internal::CaptureStderr();
        // Five bad poses in a row give one line. The rows above each got their warning from a new
        // session in quick succession, so the limit belongs to the session and not to the process.
        for (int i = 0; i < 5; ++i) s.vio->addAbsolutePose(pose, isotropic, 0.1);
        const std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
        Session off = build("externalPoseEnabled: false\n");
        testing::internal::CaptureStderr();
        off.vio->addAbsolutePose(pose, isotropic, 0.1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // A covariance that is no covariance is refused with the switch off too.
        EXPECT_THROW(off.vio->addAbsolutePose(pose, {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.1),
                     std::invalid_argument);
    }

    SessionFakes fakes;
    Session s = build("", "", false, calibrationJson("\"imuToOutput\": [[1,0,0,0],[0,1,0,0],[0,0,1,1],[0,0,0,1]], "));
    lumorix::Pose pose;
    pose.orientation = {0, 0, 0, 1};
    // The caller gives the pose of the output frame, and the IMU pose is that pose times
    // imuToOutput. Identity at the origin thus becomes (0, 0, 1), the reverse of the conversion
    // applied to outputs.
    s.vio->addAbsolutePose(pose, {}, 0.1);
    EXPECT_EQ(fakes.control->lastPose.position, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(fakes.control->lastPose.orientation, Eigen::Vector4d(1, 0, 0, 0));
}

TEST(VioSession, TriggerOutputCarriesItsTag) {
    SessionFakes fakes;
    Session s = build("");
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    // No frame or other sensor sample is needed: the trigger alone produces an output, stamped
    // with the trigger's own time.
    s.vio->addTrigger(12.5, 7);
    auto list = outputs.wait(1);
    EXPECT_EQ(list[0]->tag, 7);
    EXPECT_EQ(list[0]->pose.time, 12.5);
}

TEST(VioSessionDeathTest, AfterGlCleanupInputsAreRecordedThenRefused) {
    SessionFakes fakes;
    // Altitude has to be switched on. Otherwise the input would be recorded and ignored, and would
    // never get as far as the refusal.
    Session s = build("useAltitude: true\n", "/rec");
    s.impl().glCleanup();
    fakes.log->take();
    // Outputs made after the cleanup are dropped.
    EXPECT_NO_FATAL_FAILURE(s.impl().onOdometryOutput(outputAt(1.0, {0, 0, 0})));
    // EXPECT_DEATH runs its statement in a child process. The session in this process is left as
    // it was, so each check below starts from the same state.
    EXPECT_DEATH(
        {
            s.vio->addAcc(3.0, {});
        },
        "Lumorix ERROR: input after GL cleanup");
    EXPECT_DEATH(s.vio->addAltitude(3.0, 1.0f), "input after GL cleanup");
    EXPECT_DEATH(s.vio->addTrigger(3.0, 1), "input after GL cleanup");
    // lockBiases() has nothing to record and fails with a message of its own, which a
    // recording-only session gives too.
    EXPECT_DEATH(s.impl().lockBiases(), "no odometry");
    EXPECT_DEATH(s.vio->addGnss(1.0, {}, {}), "input after GL cleanup");
    const std::vector<std::uint8_t> pixels(640 * 480);
    EXPECT_DEATH(s.vio->addStereoFrame(0.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "input after GL cleanup");
    lumorix::InputFrame frame;
    frame.data = pixels.data();
    frame.width = 640;
    frame.height = 480;
    frame.colorFormat = 1;
    lumorix::InputFrameSet set{&frame, 1, 1.0, 1};
    EXPECT_DEATH(s.vio->addFrameSet(&set), "input after GL cleanup");
}

TEST(VioSessionDeathTest, RecordedBeforeRefusalIsVisible) {
    SessionFakes fakes;
    // Each input that has a switch is turned on, so that none of them stops after recording and
    // all run into the refusal.
    Session s = build("useAltitude: true\nuseVps: true\nexternalPoseEnabled: true\n", "/rec");
    s.impl().glCleanup();
    fakes.log->take();
    // Lines logged in the child are lost with it. Echoing them to stderr makes them visible to
    // EXPECT_DEATH, whose pattern then also fixes the order: the record first, the error after it.
    fakes.log->echo = true;
    // Each input reaches the recorder before the process ends.
    EXPECT_DEATH(s.vio->addAcc(3.0, {}), "recorder:acc 3\n.*Lumorix ERROR: input after GL cleanup");
    EXPECT_DEATH(s.vio->addGyro(3.0, {}), "recorder:gyro 3\n.*input after GL cleanup");
    EXPECT_DEATH(s.vio->addAltitude(3.0, 1.0f), "recorder:altitude 3\n.*input after GL cleanup");
    EXPECT_DEATH(s.vio->addVps(3.0, {}), "recorder:vps 3\n.*input after GL cleanup");
    EXPECT_DEATH(s.vio->addTrigger(3.0, 1), "recorder:json .*input after GL cleanup");
    EXPECT_DEATH(s.vio->addGnss(3.0, {}, {}), "recorder:gnss 3 .*input after GL cleanup");
    lumorix::Pose pose;
    pose.time = 3.0;
    pose.orientation = {0, 0, 0, 1};
    EXPECT_DEATH(s.vio->addAbsolutePose(pose, {}, 0.1), "recorder:pose 3\n.*input after GL cleanup");
    const std::vector<std::uint8_t> pixels(640 * 480);
    EXPECT_DEATH(s.vio->addStereoFrame(3.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "recorder:stereo 3\n.*input after GL cleanup");
    const lumorix::StereoFeature feature{1, {10, 10}, {5, 10}};
    EXPECT_DEATH(s.vio->addStereoFeatures(3.0, 640, 480, &feature, 1, 0),
                 "recorder:stereoFeatures 3 1\n.*input after GL cleanup");
    fakes.log->echo = false;
    // A recording-only session records and stops there.
    Session r = build("", "/rec", true);
    fakes.log->take();
    r.vio->addAcc(3.0, {});
    EXPECT_EQ(fakes.log->take(), Lines{"recorder:acc 3"});
    // Recording only means that the session has no odometry at all, even without a cleanup.
    EXPECT_DEATH(r.impl().lockBiases(), "no odometry");
}

TEST(VioSessionDeathTest, StereoSettingMismatches) {
    SessionFakes fakes;
    // Stereo is the default, so an empty configuration is enough to make mono input a mismatch.
    Session stereo = build("");
    Session mono = build("useStereo: false\n");
    std::vector<std::uint8_t> pixels(640 * 480);
    EXPECT_DEATH(stereo.vio->addMonoFrame(0.0, 640, 480, pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Must set parameter `useStereo: False` if using monocular input\\.");
    EXPECT_DEATH(mono.vio->addStereoFrame(0.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Must set parameter `useStereo: True` if using stereo input\\.");
    // The list is null but its length is 0, so the stereo setting is the only thing left to object
    // to. Below, a length of 3 with a null list on a matching session brings out the list error
    // itself.
    EXPECT_DEATH(mono.vio->addStereoFeatures(0.0, 640, 480, nullptr, 0, 0), "useStereo: True");
    EXPECT_DEATH(stereo.vio->addMonoFeatures(0.0, 640, 480, nullptr, 0, 0), "useStereo: False");
    EXPECT_DEATH(mono.vio->addMonoFeatures(0.0, 640, 480, nullptr, 3, 0), "null feature list");
    EXPECT_DEATH(mono.vio->addMonoFrame(0.0, 640, 480, pixels.data(), lumorix::ColorFormat::GRAY, -1),
                 "negative frame number");
    EXPECT_DEATH(mono.vio->addFrameSet(nullptr), "null frame set");
}

TEST(VioSessionDeathTest, Gray16FrameAtAGuardPageIsRecordedThenRefused) {
    SessionFakes fakes;
    Session s = build("useStereo: false\n", "/rec");
    const int w = 64, h = 32;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t bytes = std::size_t(w * h * 2);
    // Rounds the size up to whole pages, since protection works by page. The image has 64 * 32 * 2
    // = 4096 bytes: one page of 4096, or one of 16384 with the image in its last quarter.
    const std::size_t span = (bytes + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page);
    auto *base = static_cast<std::uint8_t *>(
        mmap(nullptr, span + std::size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Any access past the last pixel now faults. Reading the image as four 8-bit channels would
    // need 8192 bytes and run into this page; the process would then die without the expected
    // message, and the check would fail.
    ASSERT_EQ(mprotect(base + span, std::size_t(page), PROT_NONE), 0);
    std::uint8_t *pixels = base + span - bytes;  // ends right at the guard page
    std::memset(pixels, 1, bytes);
    fakes.log->take();
    fakes.log->echo = true;
    // Recorded whole (every one of the w * h * 2 bytes), then refused: the
    // image road never reads it as a 4-channel 8-bit image.
    EXPECT_DEATH(s.vio->addMonoFrame(0.5, w, h, pixels, lumorix::ColorFormat::GRAY16, 0),
                 "recorder:mono 0.5 7 4096 bytes 4096\n.*Lumorix ERROR: unsupported color format 7 for image frames");
    fakes.log->echo = false;
    // The length must match the one mapped, guard page included. Only the child process passed
    // these pixels to a session, so the one still alive here has no use for them.
    munmap(base, span + std::size_t(page));
}

}  // namespace
