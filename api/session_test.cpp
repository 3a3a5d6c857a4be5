#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/session_test_support.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "util/counting_new.hpp"
#include "util/gnss_converter.hpp"
#include "util/sanitizers.hpp"

namespace {

using api_test::SessionFakes;
using Lines = std::vector<std::string>;

// Steady-state frames of the allocation test; the sanitizer builds run a cut
// (rectifying 640 x 480 pairs is slow there, and the pools settle long before).
#if LUMORIX_SANITIZED
constexpr int kSteadyFrames = 200;
#else
constexpr int kSteadyFrames = 1000;
#endif

// Two pinhole cameras 640 x 480, camera 1 10 cm to the right of camera 0.
std::string calibrationJson(const std::string &extra = "") {
    auto camera = [](double x) {
        return "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320, "
               "\"principalPointY\": 240, \"imageWidth\": 640, \"imageHeight\": 480, \"imuToCamera\": [[1,0,0," +
               std::to_string(x) + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    return "{" + extra + "\"cameras\": [" + camera(0.0) + ", " + camera(-0.1) + "]}";
}

struct Session {
    std::unique_ptr<lumorix::Vio> vio;
    api::InternalAPIImplementation &impl() { return static_cast<api::InternalAPIImplementation &>(*vio); }
};

Session build(const std::string &yaml, const std::string &folder = "", bool recordingOnly = false,
              const std::string &calibration = calibrationJson()) {
    auto builder = lumorix::Vio::builder().setCalibrationJSON(calibration).setRecordingOnly(recordingOnly);
    if (!yaml.empty()) builder.setConfigurationYAML(yaml);
    if (!folder.empty()) builder.setRecordingFolder(folder);
    return {builder.build()};
}

odometry::Output outputAt(double t, const Eigen::Vector3d &p, const Eigen::Vector4d &q = {1, 0, 0, 0}) {
    odometry::Output out;
    out.time = t;
    out.status = 2;
    out.setPosition(p);
    out.setOrientation(q);
    return out;
}

// Collects delivered outputs; waits for a count without sleeping.
struct Outputs {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const lumorix::VioOutput>> list;
    lumorix::Vio::OutputCallback callback() {
        return [this](std::shared_ptr<const lumorix::VioOutput> out) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(std::move(out));
            changed.notify_all();
        };
    }
    std::vector<std::shared_ptr<const lumorix::VioOutput>> wait(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return list.size() >= n; });
        return list;
    }
};

// ---------------------------------------------------------------------------
// Builder

TEST(VioBuilder, ScaleFactors) {
    struct Case {
        std::vector<int> calibrated;
        int scaledWidth;
        std::vector<double> scales;
        std::vector<int> widths;
        std::vector<double> expected;
    };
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
    EXPECT_THROW(api::cameraScaleFactors({-1}, 640, {}, {}), std::runtime_error);
}

TEST(VioBuilder, SettersShareOneRecordAndMapperForcesSlam) {
    SessionFakes fakes;
    auto builder = lumorix::Vio::builder();
    auto copy = builder.setRecordingOnly(true);
    EXPECT_TRUE(api::builderData(builder).recordingOnly);
    EXPECT_EQ(copy.data(), builder.data());
    copy.setCalibrationJSONScaled(calibrationJson(), 320, 99999)
        .setConfigurationYAML("keepColorImages: false\nresetOnLostTracking: true\n")
        .setRecordingOnly(false)
        .setMapperCallback([](std::shared_ptr<const lumorix::mapping::MapperOutput>) {});
    auto vio = builder.build();
    const auto &p = static_cast<api::InternalAPIImplementation &>(*vio).sessionParameters();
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
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:file calibration.json", "recorder:file vio_config.yaml"}));
    auto json = lumorix::Vio::builder()
                    .setCalibrationJSON(calibrationJson())
                    .setConfigurationJSON("{\"useStereo\": \"true\"}")
                    .setRecordingFolder("/f")
                    .build();
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:file calibration.json", "recorder:file configuration.json"}));
}

TEST(VioBuilder, RealRecorderErrorsPropagate) {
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
    EXPECT_EQ(fakes.control, nullptr);
}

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
    EXPECT_EQ(received, "useStereo: false\n");
}

TEST(VioBuilder, UserErrorsThrowTheDocumentedTypes) {
    SessionFakes fakes;
    std::string received;
    const auto calibration = calibrationJson();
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
    EXPECT_EQ(runtimeError(lumorix::Vio::builder().setCalibrationJSONScaled(
                               "{\"cameras\": [{\"model\": \"pinhole\", \"focalLengthX\": 1, "
                               "\"imuToCamera\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}",
                               640, 480))
                  .rfind("setCalibrationJSONScaled() requires image dimensions", 0),
              0u);
}

TEST(VioBuilderDeathTest, MovedFromBuilder) {
    auto builder = lumorix::Vio::builder();
    auto moved = std::move(builder);
    EXPECT_DEATH(builder.setRecordingOnly(true), "Lumorix ERROR: builder was moved from");
    EXPECT_DEATH(builder.build(), "Lumorix ERROR: builder was moved from");
}

// ---------------------------------------------------------------------------
// Sensor inputs

TEST(VioSession, SensorInputsAreRecordedFirstThenGated) {
    struct Case {
        std::string yaml;
        bool recordingOnly;
        Lines expected;
    };
    const std::vector<lumorix::CameraRayTo3DMatch> matches(2);
    const util::LidarSample lidar{0, 7.0, 7.1, std::vector<util::LidarPoint>(3)};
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
        fakes.log->take();
        s.vio->addAcc(1.0, {});
        s.vio->addGyro(2.0, {});
        s.vio->addAltitude(3.0, 100.0f);
        s.vio->addVps(4.0, matches);
        s.vio->addTrigger(5.0, 7);
        s.vio->addGnss(6.0, {60.0, 25.0, 10.0}, {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}});
        s.impl().addLidar(lidar);
        EXPECT_EQ(fakes.log->take(), c.expected) << c.yaml;
    }
}

TEST(VioSession, GnssFixSetsTheOriginEvenWithGnssFusionOff) {
    SessionFakes fakes;
    Session s = build("gnssStateEnabled: false\n");
    s.vio->addGnss(1.0, {60.0, 25.0, 10.0}, {});
    const Eigen::Vector3d enu = s.impl().getGnssConverter().toEnu({60.0, 25.001, 10.0}, -1.0, -1.0);
    EXPECT_GT(enu.x(), 50.0);
    EXPECT_NEAR(enu.y(), 0.0, 1e-6);
    EXPECT_NEAR(api::horizontalAccuracy(lumorix::Matrix3d{{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}}), 2.378414, 1e-6);
}

TEST(VioSession, AbsolutePoseQuaternionChecksAndOutputFrame) {
    struct Case {
        double w;
        bool accepted;
    };
    for (const Case c : {Case{1.0005, true}, Case{1.002, false}, Case{std::nan(""), false}}) {
        SessionFakes fakes;
        Session s = build("", "/rec");
        fakes.log->take();
        lumorix::Pose pose;
        pose.time = 2.0;
        pose.orientation = {0, 0, 0, c.w};
        s.vio->addAbsolutePose(pose, {}, 0.1);
        Lines expected{"recorder:pose 2"};
        if (c.accepted) expected.push_back("control:pose 2");
        EXPECT_EQ(fakes.log->take(), expected) << c.w;
    }
    SessionFakes fakes;
    Session s = build("", "", false, calibrationJson("\"imuToOutput\": [[1,0,0,0],[0,1,0,0],[0,0,1,1],[0,0,0,1]], "));
    lumorix::Pose pose;
    pose.orientation = {0, 0, 0, 1};
    s.vio->addAbsolutePose(pose, {}, 0.1);
    EXPECT_EQ(fakes.control->lastPose.position, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(fakes.control->lastPose.orientation, Eigen::Vector4d(1, 0, 0, 0));
}

TEST(VioSession, TriggerOutputCarriesItsTag) {
    SessionFakes fakes;
    Session s = build("");
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    s.vio->addTrigger(12.5, 7);
    auto list = outputs.wait(1);
    EXPECT_EQ(list[0]->tag, 7);
    EXPECT_EQ(list[0]->pose.time, 12.5);
}

TEST(VioSessionDeathTest, AfterGlCleanupInputsAreRecordedThenRefused) {
    SessionFakes fakes;
    Session s = build("useAltitude: true\n", "/rec");
    s.impl().glCleanup();
    fakes.log->take();
    // Outputs made after the cleanup are dropped.
    EXPECT_NO_FATAL_FAILURE(s.impl().onOdometryOutput(outputAt(1.0, {0, 0, 0})));
    EXPECT_DEATH(
        {
            s.vio->addAcc(3.0, {});
        },
        "Lumorix ERROR: input after GL cleanup");
    EXPECT_DEATH(s.vio->addAltitude(3.0, 1.0f), "input after GL cleanup");
    EXPECT_DEATH(s.vio->addTrigger(3.0, 1), "input after GL cleanup");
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
    Session s = build("useAltitude: true\nuseVps: true\nexternalPoseEnabled: true\n", "/rec");
    s.impl().glCleanup();
    fakes.log->take();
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
    EXPECT_DEATH(r.impl().lockBiases(), "no odometry");
}

TEST(VioSessionDeathTest, StereoSettingMismatches) {
    SessionFakes fakes;
    Session stereo = build("");
    Session mono = build("useStereo: false\n");
    std::vector<std::uint8_t> pixels(640 * 480);
    EXPECT_DEATH(stereo.vio->addMonoFrame(0.0, 640, 480, pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Must set parameter `useStereo: False` if using monocular input\\.");
    EXPECT_DEATH(mono.vio->addStereoFrame(0.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Must set parameter `useStereo: True` if using stereo input\\.");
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
    const std::size_t span = (bytes + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page);
    auto *base = static_cast<std::uint8_t *>(
        mmap(nullptr, span + std::size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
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
    munmap(base, span + std::size_t(page));
}

// ---------------------------------------------------------------------------
// Frame roads

std::vector<std::uint8_t> texture(int w, int h, int seed) {
    std::vector<std::uint8_t> out(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[std::size_t(y * w + x)] = std::uint8_t((x * 7 + y * 13 + seed + ((x / 8 + y / 8) % 2) * 90) & 0xff);
    return out;
}

TEST(VioSession, FrameRoadsTagFrameSetsAndSkipFirstFrames) {
    for (const char *road : {"useDirectImageInput: true\n", "useDirectImageInput: false\n"}) {
        SessionFakes fakes;
        Session s = build(std::string(road) + "skipFirstFrames: 3\n", "/rec");
        const auto left = texture(640, 480, 0), right = texture(640, 480, 5);
        fakes.log->take();
        for (int i = 0; i < 4; ++i) {
            s.vio->addStereoFrame(0.1 * i, 640, 480, left.data(), right.data(), lumorix::ColorFormat::GRAY, 10 + i);
        }
        const Lines log = fakes.log->take();
        Lines frames;
        for (const std::string &line : log)
            if (line.rfind("control:", 0) == 0) frames.push_back(line);
        EXPECT_EQ(frames, (Lines{"control:frames 0.20000000000000001 tag 12 n 2",
                                 "control:frames 0.30000000000000004 tag 13 n 2"}))
            << road;
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string &l) { return l.rfind("recorder:stereo", 0) == 0; }),
                  4);
    }
}

// What the odometry receives from mono and stereo frames on both settings of
// useDirectImageInput: the frame-set road holds one grey copy per image (a
// colour input is converted, not copied first), and a camera is built once
// and shared by every later frame (the direct mono road builds camera 0 from
// each frame's intrinsics).
TEST(VioSession, FrameRoadsHandOverOneCopyPerImageAndKeepTheirCameras) {
    struct Case {
        bool stereo;
        bool direct;
        lumorix::ColorFormat format;
    };
    std::vector<Case> cases;
    for (bool stereo : {true, false})
        for (bool direct : {true, false})
            for (lumorix::ColorFormat format : {lumorix::ColorFormat::GRAY, lumorix::ColorFormat::RGB})
                cases.push_back({stereo, direct, format});
    const int w = 640, h = 480;
    std::vector<cv::Mat> inputs, expectedGray;
    for (int seed : {0, 9}) {
        const auto gray = texture(w, h, seed);
        cv::Mat g(h, w, CV_8UC1, const_cast<std::uint8_t *>(gray.data()));
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{g, 255 - g, g / 2}, rgb);
        cv::Mat grayOfRgb;
        cv::cvtColor(rgb, grayOfRgb, cv::COLOR_RGB2GRAY);
        inputs.push_back(g.clone());
        inputs.push_back(rgb);
        expectedGray.push_back(g.clone());
        expectedGray.push_back(grayOfRgb);
    }
    std::size_t frameSetRoadPools[2] = {0, 0};  // per stereo setting, the GRAY case
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stereo ? "stereo" : "mono") + (c.direct ? " direct" : " frame-set") +
                     (c.format == lumorix::ColorFormat::RGB ? " RGB" : " GRAY"));
        SessionFakes fakes;
        Session s = build(std::string(c.stereo ? "" : "useStereo: false\n") +
                          (c.direct ? "useDirectImageInput: true\n" : "useDirectImageInput: false\n"));
        fakes.control->keepFrameSets = true;
        const int colour = c.format == lumorix::ColorFormat::RGB ? 1 : 0;
        const cv::Mat &left = inputs[std::size_t(colour)], &right = inputs[std::size_t(2 + colour)];
        constexpr int kFrames = 3;
        for (int i = 0; i < kFrames; ++i) {
            if (c.stereo) {
                s.vio->addStereoFrame(0.05 * i, w, h, left.data, right.data, c.format, i);
            } else {
                s.vio->addMonoFrame(0.05 * i, w, h, left.data, c.format, i);
            }
        }
        const std::size_t cameras = c.stereo ? 2 : 1;
        ASSERT_EQ(fakes.control->frameSets.size(), std::size_t(kFrames));
        const tracker::FrameSet &first = *fakes.control->frameSets[0];
        for (int i = 0; i < kFrames; ++i) {
            const tracker::FrameSet &made = *fakes.control->frameSets[std::size_t(i)];
            EXPECT_EQ(made.tag, i);
            ASSERT_EQ(made.frames.size(), cameras);
            for (std::size_t j = 0; j < cameras; ++j) {
                const tracker::Frame &frame = *made.frames[j];
                ASSERT_NE(frame.camera, nullptr);
                const bool rebuiltEachFrame = c.direct && !c.stereo;
                if (i > 0 && !rebuiltEachFrame) {
                    EXPECT_EQ(frame.camera, first.frames[j]->camera);
                }
                if (c.direct) {
                    EXPECT_NE(made.images[j], nullptr);
                    continue;
                }
                // The frame-set road: the frame's own grey copy of the input.
                ASSERT_NE(frame.bitmap, nullptr);
                EXPECT_EQ(frame.bitmap->channels(), 1);
                EXPECT_NE(frame.bitmap->constData(), (j == 0 ? left : right).data);
                if (i > 0) {
                    EXPECT_NE(frame.bitmap, first.frames[j]->bitmap);
                }
                const cv::Mat &expected = expectedGray[2 * j + std::size_t(colour)];
                EXPECT_EQ(cv::countNonZero(frame.bitmap->getMat() != expected), 0);
            }
        }
        if (!c.direct) {
            // A colour input fills the same pools a grey one does: no copy
            // before its grey conversion.
            std::size_t &pools = frameSetRoadPools[c.stereo ? 1 : 0];
            if (colour == 0) {
                pools = s.impl().bitmapPoolSizes();
            } else {
                EXPECT_EQ(s.impl().bitmapPoolSizes(), pools);
            }
        }
    }
}

// Outputs are made on the processing thread while mono frames rebuild camera 0
// on the caller's thread (each frame may bring its own intrinsics).
TEST(VioSession, OutputsCarryTheCamerasWhileFramesRebuildThem) {
    SessionFakes fakes;
    Outputs outputs;  // outlives the session, whose delivery thread fills it
    Session s = build("useStereo: false\noutputQueueOverwrite: false\n");
    s.vio->setOutputCallback(outputs.callback());
    fakes.control->startEmitting(1);
    const auto pixels = texture(640, 480, 2);
    for (int i = 0; i < 20; ++i) {
        const api::CameraParameters intrinsics{400.0 + i, 400.0 + i, -1.0, -1.0};
        s.impl().addMonoFrameWithIntrinsics(0.05 * i, intrinsics, 640, 480, pixels.data(), lumorix::ColorFormat::GRAY,
                                            i);
    }
    // Past the delivery queue (30 outputs) and the one in delivery, outputs
    // are made after the last frame: they carry its camera, focal length 419.
    const std::size_t before = outputs.wait(1).size();
    const auto list = outputs.wait(before + 32);
    const lumorix::CameraPose camera = list.back()->getCameraPose(0);
    ASSERT_NE(camera.camera, nullptr);
    EXPECT_EQ(camera.camera->getIntrinsicMatrix()[0][0], 419.0);
    EXPECT_THROW(list.back()->getCameraPose(1), std::out_of_range);
}

TEST(VioSession, AutomaticExposureHoldsFramesUntilItConvergesOnce) {
    SessionFakes fakes;
    int proposals = 0;
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON(calibrationJson())
                   .setConfigurationYAML("useStereo: false\nskipFirstFrames: 2\n")
                   .setAutoExposureCallback([&](const lumorix::AutoExposureOutput &) { ++proposals; })
                   .build();
    const std::vector<std::uint8_t> dark(640 * 480, 20), good(640 * 480, 127);
    auto frames = [&] {
        int n = 0;
        for (const std::string &line : fakes.log->take()) n += line.rfind("control:frames", 0) == 0;
        return n;
    };
    for (int i = 0; i < 10; ++i) vio->addMonoFrame(0.2 * i, 640, 480, dark.data(), lumorix::ColorFormat::GRAY, i);
    EXPECT_EQ(frames(), 0);
    EXPECT_GT(proposals, 0);
    // Converged: the first frame that passes is counted as frame 1 and skipped
    // (skipFirstFrames 2); then every frame passes, dark ones included.
    for (int i = 10; i < 13; ++i) vio->addMonoFrame(0.2 * i, 640, 480, good.data(), lumorix::ColorFormat::GRAY, i);
    vio->addMonoFrame(2.6, 640, 480, dark.data(), lumorix::ColorFormat::GRAY, 13);
    EXPECT_EQ(frames(), 3);
}

TEST(VioSession, FrameSetInputs) {
    SessionFakes fakes;
    Session s = build("useStereo: false\n");
    fakes.control->keepFrameSets = true;
    Session r = build("", "/rec", true);
    const auto pixels = texture(640, 480, 3);
    lumorix::InputFrame frames[2];
    for (lumorix::InputFrame &f : frames) {
        f.data = pixels.data();
        f.width = 640;
        f.height = 480;
        f.colorFormat = int(lumorix::ColorFormat::GRAY);
    }
    lumorix::InputFrameSet set{frames, 2, 1.5, 42};
    s.vio->addFrameSet(&set);
    ASSERT_EQ(fakes.control->frameSets.size(), 1u);
    const tracker::FrameSet &made = *fakes.control->frameSets[0];
    EXPECT_EQ(made.tag, 42);
    ASSERT_EQ(made.frames.size(), 1u);  // useStereo off: the first frame only
    // A grey copy: no caller pixel stays referenced.
    EXPECT_NE(made.frames[0]->bitmap->constData(), pixels.data());
    EXPECT_EQ(std::memcmp(made.frames[0]->bitmap->constData(), pixels.data(), pixels.size()), 0);
    // No frames: skipped with a warning, and not counted by skipFirstFrames.
    lumorix::InputFrameSet empty{nullptr, 0, 2.0, 43};
    s.vio->addFrameSet(&empty);
    EXPECT_EQ(fakes.control->frameSets.size(), 1u);
    {
        Session skipping = build("useStereo: false\nskipFirstFrames: 2\n");
        fakes.control->keepFrameSets = true;
        skipping.vio->addFrameSet(&empty);
        skipping.vio->addFrameSet(&set);  // frame 1: skipped
        skipping.vio->addFrameSet(&set);
        EXPECT_EQ(fakes.control->frameSets.size(), 1u);
        skipping.impl().glCleanup();
        skipping.vio->addFrameSet(&empty);  // reaches no control: no cleanup check
    }
    // A depth frame is recorded in a recording-only session, refused otherwise.
    frames[1].isDepth = true;
    fakes.log->take();
    r.vio->addFrameSet(&set);
    EXPECT_EQ(fakes.log->take(), Lines{"recorder:frameSet 1.5 2"});
    Session stereo = build("");
    EXPECT_DEATH(stereo.vio->addFrameSet(&set), "Depth inputs to VIO are currently not supported");
}

TEST(VioSession, PreTrackedFeatureRoads) {
    SessionFakes fakes;
    Session mono = build("useStereo: false\n");
    fakes.log->take();
    mono.vio->addMonoFeatures(1.0, 640, 480, nullptr, 0, 5);
    const lumorix::StereoFeature features[2] = {{1, {100, 100}, {90, 100}}, {2, {200, 150}, {180, 150}}};
    Session stereo = build("");
    stereo.vio->addStereoFeatures(2.0, 640, 480, features, 2, 6);
    EXPECT_EQ(fakes.log->take(), (Lines{"control:frames 1 tag 5 n 1", "control:frames 2 tag 6 n 2"}));
}

TEST(VioSession, DepthRoads) {
    SessionFakes fakes;
    // Calibration without principal points: each camera's comes from the image
    // size its intrinsics are resolved for.
    std::string calibration = calibrationJson();
    for (const char *key : {"\"principalPointX\": 320, ", "\"principalPointY\": 240, "}) {
        for (std::size_t at; (at = calibration.find(key)) != std::string::npos;) calibration.erase(at, std::strlen(key));
    }
    const lumorix::MonocularFeature features[2] = {{1, {100, 100}}, {2, {200, 150}}};
    std::vector<std::uint16_t> depth(320 * 240, 1000);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    const auto image = texture(640, 480, 1);
    {
        // Unaligned depth: camera 1 has the depth image's size and the colour
        // image's principal point.
        Session s = build("", "", false, calibration);
        fakes.control->keepFrameSets = true;
        s.vio->addUnalignedStereoDepth(1.0, 640, 480, features, 2, 320, 240, depthBytes, lumorix::ColorFormat::GRAY16,
                                       0.001, image.data(), lumorix::ColorFormat::GRAY, 3);
        ASSERT_EQ(fakes.control->frameSets.size(), 1u);
        const tracker::FrameSet &made = *fakes.control->frameSets[0];
        ASSERT_TRUE(made.images[1]);
        int w = 0, h = 0;
        made.images[1]->getCamera()->getImageSize(w, h);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        EXPECT_EQ(made.images[1]->getCamera()->getParameters().principalPointX, 320.0);
        EXPECT_EQ(made.images[1]->getCamera()->getParameters().principalPointY, 240.0);
        made.images[0]->getCamera()->getImageSize(w, h);
        EXPECT_EQ(w, 640);
    }
    {
        // Depth features without SLAM: no colour copies, no exposure control.
        int proposals = 0;
        auto vio = lumorix::Vio::builder()
                       .setCalibrationJSON(calibration)
                       .setAutoExposureCallback([&](const lumorix::AutoExposureOutput &) { ++proposals; })
                       .build();
        fakes.control->keepFrameSets = true;
        std::vector<std::uint16_t> fullDepth(640 * 480, 1000);
        const std::vector<std::uint8_t> dark(640 * 480, 10);
        for (int i = 0; i < 5; ++i) {
            vio->addStereoDepthFeatures(0.1 * i, 640, 480, features, 2,
                                        reinterpret_cast<const std::uint8_t *>(fullDepth.data()),
                                        lumorix::ColorFormat::GRAY16, dark.data(), nullptr, lumorix::ColorFormat::GRAY,
                                        0.001, i);
        }
        ASSERT_EQ(fakes.control->frameSets.size(), 5u);
        EXPECT_EQ(proposals, 0);
        EXPECT_EQ(fakes.control->frameSets[0]->images[0]->getFrameData(), nullptr);
    }
    Session rgbd = build("");
    EXPECT_DEATH(rgbd.vio->addRGBDFrame(1.0, 640, 480, 640, 480, image.data(), image.data(), lumorix::ColorFormat::GRAY,
                                        lumorix::ColorFormat::RGB, 0.001, 0),
                 "Lumorix ERROR: Unsupported depth format 2");
}

TEST(VioSession, SteadyStateFramesAllocateNoBitmapsOrFrameSets) {
    struct Case {
        const char *yaml;
        bool frameSetRoad;
    };
    const Case cases[] = {
        {"useDirectImageInput: true\n", false},
        {"useDirectImageInput: false\n", false},
        {"useDirectImageInput: false\nuseRectification: true\n", false},
        {"useDirectImageInput: true\nuseRectification: true\n", false},
        {"", true},
        {"useRectification: true\n", true},
    };
    for (const Case &c : cases) {
        SessionFakes fakes;
        Session s = build(c.yaml);
        const int w = 640, h = 480;
        const auto left = texture(w, h, 0), right = texture(w, h, 9);
        lumorix::InputFrame frames[2];
        const std::uint8_t *pixels[2] = {left.data(), right.data()};
        for (int i = 0; i < 2; ++i) {
            frames[i].data = pixels[i];
            frames[i].width = w;
            frames[i].height = h;
            frames[i].colorFormat = int(lumorix::ColorFormat::GRAY);
        }
        auto feed = [&](int i) {
            if (c.frameSetRoad) {
                lumorix::InputFrameSet set{frames, 2, 0.05 * i, i};
                s.vio->addFrameSet(&set);
            } else {
                s.vio->addStereoFrame(0.05 * i, w, h, left.data(), right.data(), lumorix::ColorFormat::GRAY, i);
            }
        };
        // Warm up: pools grow to their working size.
        for (int i = 0; i < 20; ++i) feed(i);
        EXPECT_EQ(fakes.log->take().size(), 20u) << c.yaml;
        const std::size_t frameSets = s.impl().frameSetPoolSize(), bitmaps = s.impl().bitmapPoolSizes();
        util_test::setLargeAllocationSize(std::size_t(w * h));
        const std::size_t largeBefore = util_test::largeAllocationsInProcess();
        for (int i = 20; i < 20 + kSteadyFrames; ++i) {
            feed(i);
            fakes.log->take();
        }
        EXPECT_EQ(s.impl().frameSetPoolSize(), frameSets) << c.yaml << c.frameSetRoad;
        EXPECT_EQ(s.impl().bitmapPoolSizes(), bitmaps) << c.yaml << c.frameSetRoad;
        EXPECT_EQ(util_test::largeAllocationsInProcess() - largeBefore, 0u) << c.yaml << c.frameSetRoad;
    }
}

// ---------------------------------------------------------------------------
// Output conversion

TEST(VioSession, OutputPoseConversion) {
    SessionFakes fakes;
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    {
        Session s = build("");
        const lumorix::Pose pose = s.impl().toOutputPose(4.0, p, q);
        EXPECT_EQ(pose.position.x, 1.0);
        EXPECT_EQ(pose.orientation.w, q(0));
        EXPECT_EQ(pose.orientation.x, -q(1));
        EXPECT_EQ(pose.orientation.y, -q(2));
        EXPECT_EQ(pose.orientation.z, -q(3));
    }
    // imuToOutput 0.1 m + 30 degrees: output pose = IMU pose * imuToOutput^-1.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m(0, 3) = 0.1;
    std::string rowsText = "[";
    for (int r = 0; r < 4; ++r) {
        rowsText += r ? ",[" : "[";
        for (int c = 0; c < 4; ++c) rowsText += (c ? "," : "") + api_test::num(m(r, c));
        rowsText += "]";
    }
    rowsText += "]";
    Session s = build("", "", false, calibrationJson("\"imuToOutput\": " + rowsText + ", "));
    const lumorix::Pose pose = s.impl().toOutputPose(4.0, p, q);
    Eigen::Matrix4d imu = Eigen::Matrix4d::Identity();
    imu.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), -q(1), -q(2), -q(3)).toRotationMatrix();
    imu.topRightCorner<3, 1>() = p;
    const Eigen::Matrix4d expected = imu * m.inverse();
    lumorix::Matrix4d got = pose.asMatrix();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[r][c], expected(r, c), 1e-12);
}

TEST(VioSession, LeverArmMotionMatchesFiniteDifferences) {
    SessionFakes fakes;
    Session s = build("", "", false,
                      calibrationJson("\"imuToOutput\": [[0,-1,0,0.3],[1,0,0,-0.2],[0,0,1,0.5],[0,0,0,1]], "));
    // Rigid motion with constant world angular velocity w and IMU velocity v.
    const Eigen::Vector3d w(0.3, -0.2, 0.5), v(0.4, 0.1, -0.2);
    const Eigen::Quaterniond r0(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    auto imuAt = [&](double t, Eigen::Vector3d &p, Eigen::Vector4d &q) {
        const Eigen::Quaterniond rotation = Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * t, w.normalized())) * r0;
        p = v * t;
        q = Eigen::Vector4d(rotation.w(), -rotation.x(), -rotation.y(), -rotation.z());  // odometry convention
    };
    auto outputPositionAt = [&](double t) {
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        imuAt(t, p, q);
        const lumorix::Pose pose = s.impl().toOutputPose(t, p, q);
        return Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    };
    const double h = 1e-4;
    const Eigen::Vector3d vNumeric = (outputPositionAt(h) - outputPositionAt(-h)) / (2 * h);
    const Eigen::Vector3d aNumeric = (outputPositionAt(h) - 2 * outputPositionAt(0) + outputPositionAt(-h)) / (h * h);
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    imuAt(0.0, p, q);
    lumorix::Vector3d vOut, aOut;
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
    EXPECT_EQ(vOut.x, v.x());
    EXPECT_EQ(aOut.z, 3.0);
}

TEST(VioSession, TravelledDistanceAndExtendedJson) {
    SessionFakes fakes;
    Session s = build("outputJsonExtras: true\n");
    Outputs outputs;
    s.vio->setOutputCallback(outputs.callback());
    odometry::Output first = outputAt(10.0, {3, 4, 12});
    first.focalLength = 458.654f;
    first.stationaryImu = true;
    s.impl().onOdometryOutput(first);
    s.impl().onOdometryOutput(outputAt(10.5, {100, 0, 0}));  // exactly 0.5 s: not counted
    s.impl().onOdometryOutput(outputAt(11.0, {3, 4, 13}));
    auto list = outputs.wait(3);
    auto &o0 = static_cast<const api::InternalAPI::Output &>(*list[0]);
    auto &o2 = static_cast<const api::InternalAPI::Output &>(*list[2]);
    EXPECT_EQ(o0.travelledDistance, 0.0);  // the object lags the JSON by one update
    EXPECT_EQ(o2.travelledDistance, 13.0);
    EXPECT_EQ(o2.travelledDistanceXY, 5.0);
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
    const std::size_t pool = s.impl().outputPoolSize();
    s.impl().onOdometryOutput(outputAt(2.0, {std::nan(""), 0, 0}));
    for (int i = 0; i < int(pool) + 1; ++i) s.impl().onOdometryOutput(outputAt(3.0 + i, {0, 0, 0}));
    const auto list = outputs.wait(pool + 1);
    ASSERT_EQ(list.size(), pool + 1);  // the NaN pose was dropped
    for (const auto &out : list) {
        EXPECT_GE(out->pose.time, 3.0);
        EXPECT_EQ(out->globalPose, nullptr);
        EXPECT_EQ(out->pose.position.z, -1.0);
    }
}

TEST(VioSession, DestroyedWithoutCleanupWhileOutputsFlow) {
    SessionFakes fakes;
    std::atomic<int> delivered{0};
    {
        Session s = build("", "/rec");
        s.vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>) { delivered.fetch_add(1); });
        fakes.control->startEmitting(50);
        // The destructor releases the recorder while outputs are still being
        // converted and recorded on the emitting thread, then stops it.
    }
    const Lines log = fakes.log->take();
    EXPECT_GE(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("recorder:output", 0) == 0; }),
              50);
}

TEST(VioSession, RecordOnlyOperationsAndAccessors) {
    SessionFakes fakes;
    Session plain = build("");
    plain.impl().recordJson({{"a", 1}});
    EXPECT_EQ(&plain.impl().getVisualizationHelper(), &plain.impl().getVisualizationHelper());
    Session s = build("", "/rec");
    fakes.log->take();
    auto bitmap = util::Bitmap::createZeroed(4, 2, lumorix::ColorFormat::GRAY);
    const api::CameraParameters first{300, 300, -1, -1};
    s.impl().recordFrames(1.0, 9.0, &first, nullptr, 1, 0, bitmap.get(), nullptr);
    s.impl().recordFramesWithFocalLength(2.0, 9.0, 300, 301, 1, 0, bitmap.get(), bitmap.get());
    s.impl().recordJson({{"a", 1}});
    EXPECT_EQ(fakes.log->take(), (Lines{"recorder:mono 1 1 0 bytes 8", "recorder:stereo 2", "recorder:json {\"a\":1}"}));
    EXPECT_DEATH(plain.impl().recordFrames(1.0, 9.0, &first, nullptr, 1, 0, bitmap.get(), nullptr),
                 "records no inputs");
}

}  // namespace
