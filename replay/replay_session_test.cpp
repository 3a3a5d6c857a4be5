// The replay over recording folders of PNG frames, with a spy session behind
// the session seam: construction (configuration and calibration precedence,
// errors, the auxiliary camera, the input chain), pacing with a fake clock and
// the life cycle.

#include "replay/replay_session_test_support.hpp"
#include "util/string.hpp"

namespace {

// Each case writes its configuration sources into a new folder, constructs a replay and reads the
// merged parameters. In the first case the folder's 7 beats the builder's 9 for
// maxTriangulatedTracks, while the builder's minTrackLength 6 survives because the folder does not
// set it. The "nothing at all" case gives the defaults behind the other rows: 10, 4 and false.
TEST(ReplayBuild, ConfigurationPrecedence) {
    struct Case {
        const char *name;
        std::string folderYaml, parentYaml, builderYaml, builderJson;
        std::vector<std::string> arguments;
        int maxTracks, minTrackLength;
        // vioThread follows a rule of its own: YAML from the folder or the builder leaves it
        // false, while the builder's JSON or a command-line argument can set it.
        bool vioThread;
    } cases[] = {
        {"folder wins, builder adds",
         "maxTriangulatedTracks: 7\n",
         "",
         "maxTriangulatedTracks: 9\nminTrackLength: 6",
         "",
         {},
         7,
         6,
         false},
        {"parent folder's file", "", "maxTriangulatedTracks: 5\n", "", "", {}, 5, 4, false},
        {"builder alone", "", "", "maxTriangulatedTracks: 9", "", {}, 9, 4, false},
        {"nothing at all", "", "", "", "", {}, 10, 4, false},
        {"YAML cannot turn vioThread on", "vioThread: true\n", "", "vioThread: true", "", {}, 10, 4, false},
        {"JSON can", "", "", "", R"({"vioThread": "true"})", {}, 10, 4, true},
        {"an argument can", "", "", "", "", {"-vioThread=true"}, 10, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        // The recording sits one level down so that a parent folder inside the working directory
        // can hold a vio_config.yaml of its own.
        const std::string folder = monoFolder(cwd, 3, "parent/rec");
        if (!c.folderYaml.empty()) writeText(folder + "/vio_config.yaml", c.folderYaml);
        if (!c.parentYaml.empty()) writeText(cwd.work + "/parent/vio_config.yaml", c.parentYaml);
        // The first entry stands in for the program name, as in a real argv. The list must be
        // complete before pointers into it are taken, since a later insertion could move the
        // strings and leave argv dangling.
        std::vector<std::string> argumentText = {"replay"};
        argumentText.insert(argumentText.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        // The loop variable is a reference so that the pointers lead to the strings in
        // argumentText, which outlive the replay, and not to copies that end with each pass.
        for (std::string &a : argumentText) argv.push_back(a.data());
        lumorix::Vio::Builder vio = lumorix::Vio::builder();
        SpyReplay r(folder, c.builderYaml, [&](replay::ReplayBuilderData &data) {
            if (!c.builderJson.empty()) api::builderData(data.vioBuilder).configurationJson = c.builderJson;
            data.argc = int(argv.size());
            data.argv = argv.data();
            // The builder is handed out of the callback so that the checks after construction can
            // read what the replay stored in it.
            vio = data.vioBuilder;
        });
        const odometry::Parameters &p = r.replay->getParameters()->parameters;
        EXPECT_EQ(p.odometry.maxTriangulatedTracks, c.maxTracks);
        EXPECT_EQ(p.odometry.minTrackLength, c.minTrackLength);
        EXPECT_EQ(p.odometry.vioThread, c.vioThread);
        // Holds in every case, including the two where vioThread ends up true.
        EXPECT_FALSE(p.odometry.outputQueueOverwrite);
        // The VIO builder keeps the combined text and the replay's record.
        const api::BuilderData &data = api::builderData(vio);
        // No case writes both files, so this picks the one that exists, or an empty text when
        // neither does.
        const std::string folderText = !c.folderYaml.empty() ? c.folderYaml : c.parentYaml;
        EXPECT_EQ(data.configurationYaml, replay::combinedConfiguration(c.builderYaml, folderText));
        // The pointers are compared, not the values: the VIO builder must share the replay's
        // parameter record, and an equal copy would fail.
        EXPECT_EQ(data.parameters.get(), r.replay->getParameters());
    }
}

// First checks that a calibration set on the builder is used unchanged, then runs a table of
// constructions that must fail, each with its own message. The folders prepared in between have
// one defect each, so that the expected error is the one reached.
TEST(ReplayBuild, CalibrationChoiceAndUserErrorsThrow) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    // A calibration on the builder wins over the folder's file.
    lumorix::Vio::Builder vio = lumorix::Vio::builder();
    // The extra "note" key makes this text recognisable, so the comparison below shows that it was
    // kept as given and not replaced.
    const std::string own = replay_test::stereoCalibration(8, 6, "\"note\": 1, ");
    SpyReplay fromBuilder(folder, "", [&](replay::ReplayBuilderData &data) {
        data.vioBuilder.setCalibrationJSON(own);
        vio = data.vioBuilder;
    });
    EXPECT_EQ(api::builderData(vio).calibrationJson, own);
    // The width 8 comes from the 8 by 6 image size in the calibration.
    EXPECT_EQ(api::builderData(vio).cameraWidths, std::vector<int>{8});

    const std::string bare = cwd.folder("bare");
    // One IMU line gives the folder a data file, so the missing calibration is what construction
    // stops at.
    writeJsonLines(bare, {imuLine(0.0, true, 1.0)});
    const std::string broken = cwd.folder("broken");
    writeJsonLines(broken, {imuLine(0.0, true, 1.0)});
    // A lone opening brace makes a file that exists but does not parse, which must be told apart
    // from a missing one.
    writeText(broken + "/calibration.json", "{");
    // A folder where a configuration file is looked for is refused, not
    // passed over for the defaults.
    const std::string folderConfig = cwd.folder("folder_config");
    writeJsonLines(folderConfig, {imuLine(0.0, true, 1.0)});
    writeText(folderConfig + "/calibration.json", replay_test::stereoCalibration());
    // Creates a directory under the configuration file's name; the calibration next to it is
    // usable, so only this entry is at fault.
    std::filesystem::create_directories(folderConfig + "/vio_config.yaml");
    const std::string folderCalibration = cwd.folder("folder_calibration");
    writeJsonLines(folderCalibration, {imuLine(0.0, true, 1.0)});
    std::filesystem::create_directories(folderCalibration + "/calibration.json");
    // The reverse of the bare folder: a calibration but no data.jsonl.
    const std::string noData = cwd.folder("nodata");
    writeText(noData + "/calibration.json", replay_test::stereoCalibration());
    struct Case {
        std::string folder;
        // Changes the builder data just before build(); null leaves it as it is.
        std::function<void(replay::ReplayBuilderData &)> adjust;
        // The expected start of the error text, so a case may leave out what follows, such as a
        // parser's details.
        std::string message;
    } cases[] = {
        {"", nullptr, "no dataFolder"},
        {bare, nullptr, "No calibration found. Place `calibration.json` in the data folder."},
        {broken, nullptr, "The calibration is not valid JSON."},
        {folder, [](replay::ReplayBuilderData &d) { d.customParametersPath = "/nonexistent/p.yaml"; },
         "Custom parameters not found at /nonexistent/p.yaml."},
        {folderConfig, nullptr,
         "The recording's vio_config.yaml at " + folderConfig + "/vio_config.yaml is a folder, not a file."},
        {folderCalibration, nullptr,
         "The recording's calibration.json at " + folderCalibration + "/calibration.json is a folder, not a file."},
        {folder, [&](replay::ReplayBuilderData &d) { d.customParametersPath = folderConfig; },
         "Custom parameters at " + folderConfig + " is a folder, not a file."},
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("noSuchKeyAnywhere: 1"); },
         "invalid parameter(s): noSuchKeyAnywhere"},
        {noData, nullptr, "Could not open " + noData + "/data.jsonl."},
        // pauseData times go through std::stod: a word or a time beyond double's
        // range is refused by name instead of escaping from the input chain.
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("pauseData: imu,soon,2"); },
         "Invalid value for pauseData: imu,soon,2 (every time must be a number within the range of double)"},
        {folder, [](replay::ReplayBuilderData &d) { d.vioBuilder.setConfigurationYAML("pauseData: imu,1,1e999"); },
         "Invalid value for pauseData: imu,1,1e999 (every time must be a number within the range of double)"},
    };
    for (const Case &c : cases) {
        // rfind with start position 0 can match only at the beginning, so it returns 0 when the
        // error starts with the message and npos otherwise. A build that succeeds fails the check
        // too, because errorOf then returns "(no error)".
        EXPECT_EQ(errorOf([&] {
                      lumorix::Replay::Builder builder = lumorix::Replay::builder(c.folder, lumorix::Vio::builder());
                      auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
                      // Puts a spy in place of the real session, so a case that wrongly passes the
                      // checks would not start a real one.
                      data.sessionFactory = [](lumorix::Vio::Builder &) {
                          return std::unique_ptr<lumorix::Vio>(new replay_test::SpySession());
                      };
                      if (c.adjust) c.adjust(data);
                      builder.build();
                  }).rfind(c.message, 0),
                  0u)
            << c.message;
    }
    std::string calibrationPath = "-calibrationPath=/nonexistent/c.json";
    char name[] = "replay";
    char *argv[] = {name, calibrationPath.data()};
    // The folder itself can be replayed, as the start of the test shows, so this proves that a
    // missing custom calibration is an error and does not fall back to the folder's file. Here the
    // whole message is compared.
    EXPECT_EQ(errorOf([&] {
                  SpyReplay r(folder, "", [&](replay::ReplayBuilderData &d) {
                      d.argc = 2;
                      d.argv = argv;
                  });
              }),
              "Custom calibration not found at /nonexistent/c.json.");
}

// The configuration file's parse errors: UTF-8 text of the documented kind,
// naming the file (with its own line numbers) whatever bytes it and its path
// hold; an error of the builder's own text names no file.
TEST(ReplayBuild, ConfigurationFileErrorsNameTheFile) {
    // A backslash at column 11 followed by the raw byte 0xff at column 12. The parser reports
    // column 13, one past the byte, and the expected message spells the byte as the four
    // characters \xff so that it remains valid UTF-8.
    const std::string badEscape = "useSlam: \"\\\xff\"\n";
    // The length is given because construction from a plain literal would stop at the NUL. The 14
    // bytes are ten up to the opening quote, then the backslash, the NUL, the closing quote and
    // the newline.
    const std::string nulEscape("useSlam: \"\\\0\"\n", 14);
    const std::string unknownEscape = "yaml-cpp: error at line 1, column 13: unknown escape character: \\xff";
    // Column 12 is the NUL's own position, unlike the parser's errors, which point past the bad
    // character.
    const std::string nul = "embedded null character in the YAML document at line 1, column 12";
    struct Case {
        const char *name;
        std::string folderYaml, parentYaml, customYaml, builderYaml;
        bool invalidArgument;  // else std::runtime_error
        std::string place;     // "folder", "parent", "custom" or "" (no file named)
        std::string message;
    } cases[] = {
        {"bad escape in the folder's file", badEscape, "", "", "", false, "folder", unknownEscape},
        {"bad escape in the parent's file", "", badEscape, "", "", false, "parent", unknownEscape},
        {"bad escape in a custom file", "", "", badEscape, "", false, "custom", unknownEscape},
        {"NUL after a backslash", nulEscape, "", "", "", true, "folder", nul},
        {"leading NUL", std::string("\0useSlam: true\n", 15), "", "", "", true, "folder",
         "embedded null character in the YAML document at line 1, column 1"},
        {"file's own line numbers after the builder's text", "useSlam: true\n" + badEscape, "", "",
         "maxTriangulatedTracks: 9\nminTrackLength: 6\n", false, "folder",
         "yaml-cpp: error at line 2, column 13: unknown escape character: \\xff"},
        {"unclosed list", "outputOnInit: [\n", "", "", "", false, "folder",
         "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
        {"the builder's text", "useSlam: true\n", "", "", "maxTriangulatedTracks: [\n", false, "",
         "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        // Names that are not UTF-8 are quoted with their bytes written \xNN.
        const std::string folder = monoFolder(cwd, 3, "par\xfe/rec\xff");
        const std::string parent = cwd.work + "/par\xfe";
        if (!c.folderYaml.empty()) writeText(folder + "/vio_config.yaml", c.folderYaml);
        if (!c.parentYaml.empty()) writeText(parent + "/vio_config.yaml", c.parentYaml);
        if (!c.customYaml.empty()) writeText(parent + "/custom\xc3.yaml", c.customYaml);
        // Built from the raw path bytes and escaped only in the comparison. It stays empty when
        // the builder's own text is at fault, so the message must then have no prefix at all.
        std::string place;
        if (c.place == "folder") place = folder + "/vio_config.yaml: ";
        if (c.place == "parent") place = parent + "/vio_config.yaml: ";
        if (c.place == "custom") place = parent + "/custom\xc3.yaml: ";
        bool invalidArgument = false;
        std::string error = "(no error)";
        // Caught by hand instead of through errorOf because the exception's type matters here: NUL
        // bytes give invalid_argument, parser errors give runtime_error. The two types are
        // unrelated by inheritance, so neither handler can take the other's exception.
        try {
            lumorix::Replay::Builder builder = lumorix::Replay::builder(folder, lumorix::Vio::builder());
            auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
            data.sessionFactory = [](lumorix::Vio::Builder &) {
                return std::unique_ptr<lumorix::Vio>(new replay_test::SpySession());
            };
            if (!c.customYaml.empty()) data.customParametersPath = parent + "/custom\xc3.yaml";
            if (!c.builderYaml.empty()) data.vioBuilder.setConfigurationYAML(c.builderYaml);
            builder.build();
        } catch (const std::invalid_argument &e) {
            invalidArgument = true;
            error = e.what();
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_EQ(error, util::escapeInvalidUtf8(place) + c.message);
        EXPECT_EQ(invalidArgument, c.invalidArgument);
        // Checked separately because what() must be valid UTF-8 even though the folder names and
        // the file's text are not.
        EXPECT_TRUE(util::isValidUtf8(error));
    }
}

// Calls readAuxiliaryCamera directly on parsed JSON, without a recording. There are three
// outcomes: true with the camera filled in, false when there is no "auxiliary" key, and an
// exception when the key is there but its content is unusable.
TEST(ReplayBuild, AuxiliaryCamera) {
    // Shared by the cases that need complete intrinsics. The focal length case appends a second
    // "focalLengthX": 0 after this text and relies on the JSON parser keeping the last of two
    // equal keys, so 0 replaces 300.
    const std::string intrinsics =
        R"("imageWidth": 320, "imageHeight": 240, "focalLengthX": 300, "focalLengthY": 301, "principalPointX": 160, "principalPointY": 120)";
    struct Case {
        std::string calibration;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3],[4,5,6],[7,8,9]], )" + intrinsics + "}]}", ""},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3,4],[5,6,7,8],[9,10,11,12],[0,0,0,1]], "distortionCoefficients": [0.1, 0.01, 0, 0, 0, 0, 0, 0], )" +
             intrinsics + "}]}",
         ""},
        // Counts and focal lengths the camera factory would end the process on.
        {R"({"auxiliary": [{"rgbToPrimary": [[1,0,0],[0,1,0],[0,0,1]], "distortionCoefficients": [0.1, 0.01, 0, 0, 0], )" +
             intrinsics + "}]}",
         "\"distortionCoefficients\" must hold eight numbers"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,0,0],[0,1,0],[0,0,1]], )" + intrinsics + R"(, "focalLengthX": 0}]})",
         "focal lengths are not positive"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2],[3,4]], )" + intrinsics + "}]}", "must be a 3x3 or 4x4"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,2,3],[4,5,6],[7,8,9],[0,0,0]], )" + intrinsics + "}]}",
         "must be a 3x3 or 4x4"},
        {R"({"auxiliary": []})", "list is empty"},
        {R"({"auxiliary": {}})", "is not an array"},
        {R"({"auxiliary": [{"rgbToPrimary": [[1,0,0],[0,1,0],[0,0,1]], "imageWidth": 320}]})",
         "has no \"imageHeight\""},
        {R"({"auxiliary": [{)" + intrinsics + "}]}", "has no \"rgbToPrimary\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calibration);
        replay::AuxiliaryCamera camera;
        const json document = json::parse(c.calibration);
        if (!c.error.empty()) {
            // The error is searched for as a substring, and the camera is not examined after a
            // failure.
            EXPECT_NE(errorOf([&] { replay::readAuxiliaryCamera(document, camera); }).find(c.error), std::string::npos);
            continue;
        }
        ASSERT_TRUE(replay::readAuxiliaryCamera(document, camera));
        EXPECT_EQ(camera.width, 320);
        EXPECT_EQ(camera.intrinsics.focalLengthY, 301.0);
        // Among the accepted cases the 4x4 matrix comes together with the eight distortion
        // coefficients, so this flag also selects the expected camera model. A new case that
        // combines them differently needs its own expectation.
        const bool full = document["auxiliary"][0]["rgbToPrimary"].size() == 4;
        EXPECT_EQ(camera.intrinsics.model, full ? 2 : 0);
        // Row 0, column 1 is 2 in both accepted matrices; a transposed read would give 4 or 5.
        EXPECT_EQ(camera.rgbToPrimary[0][1], 2.0);
        // A 3x3 block is completed as the identity.
        EXPECT_EQ(camera.rgbToPrimary[3][3], 1.0);
        EXPECT_EQ(camera.rgbToPrimary[0][3], full ? 4.0 : 0.0);
    }
    // A missing key is no error, unlike the empty list above: the recording simply has no
    // auxiliary camera.
    replay::AuxiliaryCamera none;
    EXPECT_FALSE(replay::readAuxiliaryCamera(json::parse(R"({"cameras": []})"), none));
}

TEST(ReplayBuild, SettingsBuildTheChainAndTogglesJoinItOnce) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    SpyReplay plain(folder, "useStereo: false");
    EXPECT_EQ(plain.replay->describeInputChain(), (Lines{"source", "ReadImages(decode)", "ConsecutiveCheck"}));
    // Toggling filter 0 twice must leave a single GnssPause stage, not two. Number 5 adds nothing,
    // and filter 1 is then appended after the stages already there.
    plain.replay->toggleInputFilter(0);
    plain.replay->toggleInputFilter(0);
    plain.replay->toggleInputFilter(5);
    plain.replay->toggleInputFilter(1);
    EXPECT_EQ(plain.replay->describeInputChain(),
              (Lines{"source", "ReadImages(decode)", "ConsecutiveCheck", "GnssPause", "SimulatedOcclusion"}));

    char name[] = "replay";
    // A limit of zero still adds a MaxFrames stage; it is not taken as "no limit".
    char frames[] = "-maxFrames=0";
    char *argv[] = {name, frames};
    SpyReplay configured(folder, "useStereo: false\nrepeatInput: 2\npauseData: imu,1,2\nimuSubsample: 3",
                         [&](replay::ReplayBuilderData &d) {
                             d.argc = 2;
                             d.argv = argv;
                         });
    // The order of the stages is fixed by the chain, not by the configuration text: pauseData is
    // written before imuSubsample, yet PauseData comes after ImuSub. RepeatInput sits directly
    // behind the source, ahead of image decoding.
    EXPECT_EQ(configured.replay->describeInputChain(), (Lines{"source", "RepeatInput(2)", "ReadImages(decode)",
                                                              "ImuSub(3)", "PauseData(imu,1,2)", "MaxFrames(0)"}));
}

TEST(ReplayBuild, ImagePathsThatAreNotRegularFilesAreErrors) {
    CleanWorkingDirectory cwd;
    const std::string folder = cwd.folder("rec");
    replay_test::writeGreyPngs(folder + "/frames1", 0, 2, 8, 6);
    // A directory takes the place of the second camera's first image, so the path exists but
    // cannot be read as a picture.
    std::filesystem::create_directories(folder + "/frames2/00000000.png");
    writeJsonLines(folder, {frameLine(0.01, 0, 2), frameLine(0.06, 1, 2)});
    writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
    // The error comes from construction, before any line is replayed, and names the full path.
    EXPECT_EQ(errorOf([&] { SpyReplay r(folder); }), folder + "/frames2/00000000.png is not a regular file.");
}


// ---------------------------------------------------------------------------
// Pacing.

TEST(ReplayPacing, ScheduleWithAFakeClock) {
    struct Case {
        const char *name;
        double speed;
        std::vector<double> frameTimes;
        // The wait reported to the line callback for each frame: the time since the previous frame
        // divided by the speed, or 0 for the first frame and at a negative speed. At speed 2,
        // frames 1.0 s apart give 0.5.
        std::vector<double> waits;
        // What the fake clock was really asked to sleep. Zero waits cause no sleep, and neither
        // does a long gap: in the 5 s case the wait of 5.0 is still reported, but just the two
        // waits of 0.05 are slept.
        std::vector<double> sleeps;
    } cases[] = {
        {"real time", 1.0, {0.0, 0.5, 1.0}, {0.0, 0.5, 0.5}, {0.5, 0.5}},
        {"twice as fast", 2.0, {0.0, 1.0, 2.0}, {0.0, 0.5, 0.5}, {0.5, 0.5}},
        {"unlimited", -1.0, {0.0, 0.5, 1.0}, {0.0, 0.0, 0.0}, {}},
        {"a 5 s gap is skipped", 1.0, {0.0, 0.05, 5.05, 5.10}, {0.0, 0.05, 5.0, 0.05}, {0.05, 0.05}},
        // One skip, then the schedule goes on (no further skips or long sleeps).
        {"a 10 s gap at speed 2", 2.0, {0.0, 0.1, 10.1, 10.2, 10.3}, {0.0, 0.05, 5.0, 0.05, 0.05}, {0.05, 0.05, 0.05}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanWorkingDirectory cwd;
        const std::string folder = cwd.folder("rec");
        replay_test::writeGreyPngs(folder + "/frames1", 0, int(c.frameTimes.size()), 8, 6);
        std::vector<json> lines;
        for (std::size_t k = 0; k < c.frameTimes.size(); ++k) {
            lines.push_back(frameLine(c.frameTimes[k], int(k), 1));
            // With frames 0.05 s apart, this time lies beyond the next frame's. The expected waits
            // depend on frame times alone, so an IMU line that moved the schedule would show up.
            lines.push_back(imuLine(c.frameTimes[k] + 0.3, true, 1.0));  // never delayed
        }
        writeJsonLines(folder, lines);
        writeText(folder + "/calibration.json", replay_test::stereoCalibration(8, 6));
        // Declared before the replay so that it outlives the replay that uses it.
        FakeClock clock;
        SpyReplay r(folder, "useStereo: false", [&](replay::ReplayBuilderData &d) { clock.install(d); });
        r.replay->setPlaybackSpeed(c.speed);
        std::vector<double> waits;
        r.replay->setLineCallback([&](const odometry::InputRecord &record, double wait) {
            if (record.frames) {
                waits.push_back(wait);
                // Changing the speed after the first frame changes nothing.
                r.replay->setPlaybackSpeed(100.0);
            } else {
                EXPECT_EQ(wait, 0.0);
            }
        });
        r.replay->runReplay();
        // Stops the test on a length mismatch, since the loop below indexes both lists by the same
        // counter.
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], c.waits[i], 1e-9) << i;
        ASSERT_EQ(clock.sleeps.size(), c.sleeps.size());
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_NEAR(clock.sleeps[i], c.sleeps[i], 1e-9) << i;
    }
}

// ---------------------------------------------------------------------------
// Life cycle.

TEST(ReplayLifeCycle, CloseFromAnotherThreadDuringRunReplay) {
    CleanWorkingDirectory cwd;
    // 400 frames make 801 lines: a version line, then two lines for each frame.
    const std::string folder = monoFolder(cwd, 400);
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    std::atomic<int> records{0};
    r.replay->setLineCallback([&](const odometry::InputRecord &, double) {
        ++records;
        // Slows the replay to at least 160 ms for the 801 lines, which leaves the other thread
        // time to close it midway.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    // Waits for ten records so that close() arrives while runReplay() is at work on the main
    // thread, not before it starts.
    std::thread closer([&] {
        while (records.load() < 10) std::this_thread::yield();
        r.replay->close();
    });
    r.replay->runReplay();
    // Joined before the checks, so close() has returned and the state they read is final.
    closer.join();
    EXPECT_TRUE(r.replay->isFinished());
    EXPECT_EQ(r.replay->getVio(), nullptr);
    // Fewer than 801 records proves that the replay was cut short and did not run to its end.
    EXPECT_LT(records.load(), 801);
    // After close() a further step reports that there is nothing left, and closing again is
    // harmless.
    EXPECT_FALSE(r.replay->replayOneLine());
    r.replay->close();
    r.replay->close();
}

TEST(ReplayLifeCycle, StartReplayTwiceCloseTwiceAndDestroyMidReplay) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 200);
    {
        SpyReplay r(folder, "useStereo: false");
        r.replay->setPlaybackSpeed(-1.0);
        std::atomic<int> records{0};
        r.replay->setLineCallback([&](const odometry::InputRecord &, double) { ++records; });
        r.replay->startReplay();
        // A second start must not begin another pass or thread; extra records would push the count
        // past 401.
        r.replay->startReplay();
        while (!r.replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The callback refers to records, which is destroyed before r, so the replay has to be
        // over before this block ends.
        r.replay->close();
        r.replay->close();
        EXPECT_EQ(records.load(), 401);  // every line, the version line included
    }
    {
        // Destroyed while its thread replays in real time.
        SpyReplay r(folder, "useStereo: false");
        r.replay->startReplay();
        // Gives the thread time to get going. There is nothing to assert: the check is that
        // leaving the scope stops the thread without hanging or ending the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs the same recording with two ways of keeping data from the session. They differ in the
// callback: a dry run still reports its 11 lines, while lines rejected by the filter are not
// reported.
TEST(ReplayLifeCycle, DryRunAndRejectingLineFilterFeedNothing) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 5);
    for (bool dryRun : {true, false}) {
        SpyReplay r(folder, "useStereo: false");
        r.replay->setPlaybackSpeed(-1.0);
        int lines = 0;
        r.replay->setLineCallback([&](const odometry::InputRecord &, double) { ++lines; });
        if (dryRun) {
            r.replay->setDryRun(true);
        } else {
            r.replay->setLineFilter([](const odometry::InputRecord &) { return false; });
        }
        SpySession *spy = r.spy;
        // Stays in place if the session is never destroyed, so the comparison with an empty list
        // also proves that the replay released it at the end.
        Lines calls = {"(not destroyed)"};
        // The calls are copied out as the session dies, because spy no longer points to a live
        // object once the loop below has finished.
        spy->onDestroy = [&] { calls = spy->calls(); };
        int trueCount = 0;
        while (r.replay->replayOneLine()) ++trueCount;
        // Five frames make 11 lines, and replayOneLine returns true for a line that was filtered
        // out as well; false means the end of the recording.
        EXPECT_EQ(trueCount, 11);
        EXPECT_EQ(calls, Lines{});
        EXPECT_EQ(lines, dryRun ? 11 : 0);
        EXPECT_TRUE(r.replay->isFinished());
    }
}

TEST(ReplayLifeCycle, ARecordingErrorEndsTheReplayAndReachesTheCaller) {
    CleanWorkingDirectory cwd;
    const std::string folder = monoFolder(cwd, 3);
    {
        std::ofstream out(folder + "/data.jsonl", std::ios::app);
        out << "{\"time\": \"soon\", \"sensor\": {}}\n";
    }
    SpyReplay r(folder, "useStereo: false");
    r.replay->setPlaybackSpeed(-1.0);
    const std::string error = errorOf([&] { r.replay->runReplay(); });
    EXPECT_NE(error.find("data.jsonl line 8"), std::string::npos) << error;
    // An error leaves the same final state as a normal end: finished, with the session released.
    EXPECT_TRUE(r.replay->isFinished());
    EXPECT_EQ(r.replay->getVio(), nullptr);

    // On startReplay's thread: close() throws it, once; a replay destroyed
    // without close() writes it to standard error, once.
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "destroyed");
        // Held by pointer so that the destructor can be run at a chosen moment, while standard
        // error is still being captured.
        auto threaded = std::make_unique<SpyReplay>(folder, "useStereo: false");
        threaded->replay->setPlaybackSpeed(-1.0);
        testing::internal::CaptureStderr();
        threaded->replay->startReplay();
        while (!threaded->replay->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (closed) {
            EXPECT_NE(errorOf([&] { threaded->replay->close(); }).find("data.jsonl line 8"), std::string::npos);
            // The first close() hands the error over, so the second has none left to throw.
            EXPECT_EQ(errorOf([&] { threaded->replay->close(); }), "(no error)");
        }
        // Must come before the captured text is fetched, since a replay that was not closed
        // reports its error on destruction.
        threaded.reset();
        const std::string written = testing::internal::GetCapturedStderr();
        const std::string report = "Lumorix ERROR: data.jsonl line 8";
        const std::size_t at = written.find(report);
        if (closed) {
            // An error already thrown by close() must not be printed as well.
            EXPECT_EQ(at, std::string::npos) << written;
        } else {
            EXPECT_NE(at, std::string::npos) << written;
            // Searching again from one past the first match shows that the report was not written
            // twice.
            EXPECT_EQ(written.find(report, at + 1), std::string::npos) << written;
        }
    }
}


}  // namespace
