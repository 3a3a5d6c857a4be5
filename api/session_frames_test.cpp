// The SDK session's frame roads: tags, copies, cameras, exposure, frame sets,
// pre-tracked features, depth, and steady-state allocations.

#include <limits>
#include <stdexcept>

#include "api/vio_session_test_support.hpp"

namespace {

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

}  // namespace

namespace {

// A calibration whose cameras stand at the positions (x, 0, 0) given, camera
// i turned a quarter turn about z where `turned` lists it.
std::string camerasAt(const std::vector<double> &xs, const std::vector<bool> &turned = {}) {
    std::string out = "{\"cameras\": [";
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const bool turn = i < turned.size() && turned[i];
        // imuToCamera = [R | -R c] for the centre c = (x, 0, 0).
        const std::string x = std::to_string(-xs[i]);
        const std::string rows = turn ? "[[0,-1,0,0],[1,0,0," + x + "],[0,0,1,0],[0,0,0,1]]"
                                      : "[[1,0,0," + x + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
        out += std::string(i ? ", " : "") +
               "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320, "
               "\"principalPointY\": 240, \"imageWidth\": 640, \"imageHeight\": 480, \"imuToCamera\": " +
               rows + "}";
    }
    return out + "]}";
}

// A calibration listing one camera twice, turned and moved as real cameras
// are: the matrix product that compares the two leaves rounding errors in
// place of an exact zero translation.
std::string cameraListedTwice() {
    const std::string camera =
        "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320, "
        "\"principalPointY\": 240, \"imageWidth\": 640, \"imageHeight\": 480, \"imuToCamera\": "
        "[[0.0148655429818, 0.999557249008, -0.0257744366974, 0.065222909535531],"
        "[-0.999880929698, 0.0149672133247, 0.00375618835797, -0.020706385492719],"
        "[0.00414029679422, 0.025715529948, 0.999660727178, -0.00805460246003],[0,0,0,1]]}";
    return "{\"cameras\": [" + camera + ", " + camera + "]}";
}

}  // namespace

// A stereo session whose calibration puts its stereo pair at one position
// (less than a millimetre apart) would take every frame and never triangulate
// a point: every stereo input, on every road and in every configuration, is
// refused at once with std::invalid_argument naming the cameras, nothing of
// it reaching the odometry, and the session goes on (the same calibration
// serves RGB-D input, which lists camera 0 twice). Pairs apart, mono sessions
// and frame sets whose imaged frames stand apart are taken.
TEST(VioSession, StereoInputFromCamerasAtOnePositionIsRefusedOnEveryRoad) {
    const int w = 640, h = 480;
    const auto left = texture(w, h, 0), right = texture(w, h, 9);
    const std::vector<std::uint16_t> depth(std::size_t(w * h), 1000);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    const lumorix::StereoFeature features[2] = {{1, {100, 100}, {90, 100}}, {2, {200, 150}, {180, 150}}};
    enum Road { STEREO_FRAME, FRAME_SET, STEREO_FEATURES };
    struct Case {
        std::string yaml;
        std::string calibration;
        Road road;
        /// The message names these cameras; empty: the input is taken.
        std::string refusedPair;
        /// The frame set's first frame carries no image.
        bool firstWithoutImage = false;
    };
    const std::string once = camerasAt({0.0, 0.0}), twice = cameraListedTwice();
    const std::string turned = camerasAt({0.1, 0.1}, {false, true});
    const std::string apart = camerasAt({0.0, 0.1});
    std::vector<Case> cases;
    for (const char *yaml : {"", "useRectification: true\n", "useDirectImageInput: false\n",
                             "useDirectImageInput: false\nuseRectification: true\n",
                             "useDirectImageInput: false\nskipImageUndistortion: true\n"}) {
        for (const std::string &calibration : {once, twice}) {
            for (Road road : {STEREO_FRAME, FRAME_SET}) cases.push_back({yaml, calibration, road, "cameras 0 and 1"});
        }
    }
    const Case more[] = {
        {"", turned, STEREO_FRAME, "cameras 0 and 1"},
        {"", twice, STEREO_FEATURES, "cameras 0 and 1"},
        {"", camerasAt({0.0, 0.0005}), STEREO_FRAME, "cameras 0 and 1"},
        {"", camerasAt({0.0, 0.002}), STEREO_FRAME, ""},
        // A frame set's pair is its first two frames with images.
        {"", camerasAt({0.0, 0.1, 0.1}), FRAME_SET, "cameras 1 and 2", true},
        {"useRectification: true\n", camerasAt({0.0, 0.1, 0.1}), FRAME_SET, "cameras 1 and 2", true},
        {"", camerasAt({0.0, 0.0, 0.1}), FRAME_SET, "", true},
        {"useRectification: true\n", camerasAt({0.0, 0.1, 0.2}), FRAME_SET, "", true},
        // A mono session tracks the first frame of a set alone.
        {"useStereo: false\n", twice, FRAME_SET, ""},
        {"", apart, STEREO_FRAME, ""},
        {"useRectification: true\n", apart, STEREO_FRAME, ""},
        {"useRectification: true\n", apart, FRAME_SET, ""},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml + c.calibration + " road " + std::to_string(int(c.road)));
        SessionFakes fakes;
        Session s = build(c.yaml, "", false, c.calibration);
        fakes.log->take();
        lumorix::InputFrame frames[3];
        const std::uint8_t *pixels[3] = {left.data(), right.data(), left.data()};
        for (int i = 0; i < 3; ++i) {
            frames[i].data = c.firstWithoutImage && i == 0 ? nullptr : pixels[i];
            frames[i].width = w;
            frames[i].height = h;
            frames[i].colorFormat = int(lumorix::ColorFormat::GRAY);
        }
        const std::size_t count = c.firstWithoutImage ? 3 : 2;
        std::vector<std::string> refusals;
        for (int i = 0; i < 2; ++i) {
            try {
                if (c.road == FRAME_SET) {
                    const lumorix::InputFrameSet set{frames, count, 0.1 * i, i};
                    s.vio->addFrameSet(&set);
                } else if (c.road == STEREO_FEATURES) {
                    s.vio->addStereoFeatures(0.1 * i, w, h, features, 2, i);
                } else {
                    s.vio->addStereoFrame(0.1 * i, w, h, left.data(), right.data(), lumorix::ColorFormat::GRAY, i);
                }
            } catch (const std::invalid_argument &e) {
                refusals.push_back(e.what());
            }
        }
        Lines delivered;
        for (const std::string &line : fakes.log->take())
            if (line.rfind("control:frames", 0) == 0) delivered.push_back(line);
        if (c.refusedPair.empty()) {
            EXPECT_EQ(refusals, std::vector<std::string>{});
            EXPECT_EQ(delivered.size(), 2u);
            continue;
        }
        // The first input is refused, and every one after it.
        ASSERT_EQ(refusals.size(), 2u);
        const std::string &refusal = refusals[0];
        EXPECT_EQ(refusal.rfind("calibration.json: " + c.refusedPair + " have the same position", 0), 0u) << refusal;
        EXPECT_NE(refusal.find("`imuToCamera`"), std::string::npos) << refusal;
        EXPECT_EQ(delivered, Lines{});
        // The session goes on: RGB-D frames, whose depth camera is the colour
        // camera, are taken.
        if (c.calibration == once || c.calibration == twice) {
            s.vio->addRGBDFrame(1.0, w, h, w, h, left.data(), depthBytes, lumorix::ColorFormat::GRAY,
                                lumorix::ColorFormat::GRAY16, 0.001, 7);
            EXPECT_EQ(fakes.log->take(), Lines{"control:frames 1 tag 7 n 2"});
        }
    }
}

namespace {

// ---------------------------------------------------------------------------
// Input the session cannot use

// calibrationJson with another image size (-1: none given).
std::string calibrationOfSize(int width, int height) {
    std::string text = calibrationJson();
    const std::string from = "\"imageWidth\": 640, \"imageHeight\": 480, ";
    const std::string to = width < 0 ? std::string()
                                     : "\"imageWidth\": " + std::to_string(width) + ", \"imageHeight\": " +
                                           std::to_string(height) + ", ";
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

// Each image of a frame set is checked as the stereo road checks its pair,
// with the same messages, before it is recorded or measured: no spin on an
// empty image with pixels, no silent end.
TEST(VioSession, FrameSetImagesAreCheckedAsStereoFramesAre) {
    SessionFakes fakes;
    const auto pixels = texture(640, 480, 2);
    struct Case {
        int width, height, stride, format;
        const char *message;
    };
    const Case cases[] = {
        {0, 0, 0, 1, "Lumorix ERROR: invalid image frame 0 x 0"},
        {640, 0, 0, 1, "Lumorix ERROR: invalid image frame 640 x 0"},
        {-640, 480, 0, 1, "Lumorix ERROR: invalid image frame -640 x 480"},
        {640, 480, 0, 99, "Lumorix ERROR: unsupported color format 99 for image frames"},
        {640, 480, 0, 0, "Lumorix ERROR: unsupported color format 0 for image frames"},
        {640, 480, 639, 1, "Lumorix ERROR: invalid stride 639 for image rows of 640 bytes"},
        {320, 480, 639, 2, "Lumorix ERROR: invalid stride 639 for image rows of 960 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        for (const char *yaml : {"", "useStereo: false\n"}) {
            Session s = build(yaml, "/rec");
            lumorix::InputFrame frames[2];
            for (lumorix::InputFrame &f : frames) {
                f.data = pixels.data();
                f.width = 640;
                f.height = 480;
                f.colorFormat = int(lumorix::ColorFormat::GRAY);
            }
            // The second frame: a stereo session's pair and a mono session's
            // unused frame are checked alike.
            frames[1].width = c.width;
            frames[1].height = c.height;
            frames[1].stride = c.stride;
            frames[1].colorFormat = c.format;
            const lumorix::InputFrameSet set{frames, 2, 1.0, 1};
            EXPECT_DEATH(s.vio->addFrameSet(&set), c.message);
        }
    }
    // The stereo road's own messages, which the frame-set road shares.
    Session s = build("");
    EXPECT_DEATH(s.vio->addStereoFrame(1.0, 0, 0, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Lumorix ERROR: invalid image frame 0 x 0");
    EXPECT_DEATH(s.vio->addStereoFrame(1.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat(99), 0),
                 "Lumorix ERROR: unsupported color format 99 for image frames");
    // A padded stride is taken, and so is a frame without an image.
    fakes.log->take();
    lumorix::InputFrame padded[2];
    for (lumorix::InputFrame &f : padded) {
        f.data = pixels.data();
        f.width = 320;
        f.height = 480;
        f.stride = 640;
        f.colorFormat = int(lumorix::ColorFormat::GRAY);
    }
    padded[1].data = nullptr;
    Session unsized = build("", "", false, calibrationOfSize(-1, -1));
    const lumorix::InputFrameSet set{padded, 2, 1.0, 1};
    unsized.vio->addFrameSet(&set);
    EXPECT_EQ(fakes.log->take(), Lines{"control:frames 1 tag 1 n 2"});
}

// A frame set whose camera layout differs from the earlier sets' (a camera
// missing, an image missing, an image of another size) is skipped with a
// warning naming the camera and what differs; the sets after it are taken.
// The same shapes are taken when they come first. On both frame-set roads
// (the caller's sets, and stereo frames with useDirectImageInput off) and
// with rectification.
TEST(VioSession, AFrameSetLeavingTheCameraLayoutIsSkippedWithAWarning) {
    const auto pixels = texture(640, 480, 4);
    const auto small = texture(320, 240, 4);
    enum Change { CAMERA_MISSING, IMAGE_MISSING, OTHER_SIZE };
    struct Case {
        Change change;
        const char *warning;
    };
    const Case cases[] = {
        {CAMERA_MISSING, "camera 1 is missing (the session's frame sets have 2 cameras)"},
        {IMAGE_MISSING, "camera 1 has no image (its frames so far had one)"},
        {OTHER_SIZE, "camera 1 has an image of 320x240 pixels, but its images so far were 640x480"},
    };
    for (const char *yaml : {"", "useRectification: true\n"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(yaml) + c.warning);
            SessionFakes fakes;
            Session s = build(yaml, "", false, calibrationOfSize(-1, -1));
            lumorix::InputFrame frames[2];
            const auto fill = [&] {
                for (lumorix::InputFrame &f : frames) {
                    f = lumorix::InputFrame();
                    f.data = pixels.data();
                    f.width = 640;
                    f.height = 480;
                    f.colorFormat = int(lumorix::ColorFormat::GRAY);
                }
            };
            fill();
            const lumorix::InputFrameSet whole{frames, 2, 1.0, 1};
            s.vio->addFrameSet(&whole);
            std::size_t count = 2;
            if (c.change == CAMERA_MISSING) count = 1;
            if (c.change == IMAGE_MISSING) frames[1].data = nullptr;
            if (c.change == OTHER_SIZE) {
                frames[1].data = small.data();
                frames[1].width = 320;
                frames[1].height = 240;
            }
            const lumorix::InputFrameSet changed{frames, count, 1.1, 2};
            testing::internal::CaptureStderr();
            s.vio->addFrameSet(&changed);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_NE(warnings.find("Lumorix WARN: the frame set at time 1.100000 is skipped: " +
                                    std::string(c.warning)),
                      std::string::npos)
                << warnings;
            fill();
            const lumorix::InputFrameSet again{frames, 2, 1.2, 3};
            s.vio->addFrameSet(&again);
            Lines delivered;
            for (const std::string &line : fakes.log->take())
                if (line.rfind("control:frames", 0) == 0) delivered.push_back(line);
            // With rectification each set carries its two rectified copies too.
            const std::string n = std::string(yaml).empty() ? "2" : "4";
            EXPECT_EQ(delivered, (Lines{"control:frames 1 tag 1 n " + n, "control:frames 1.2 tag 3 n " + n}));
        }
    }
    // The stereo frame-set road: a pair of another size is skipped too.
    SessionFakes fakes;
    Session s = build("useDirectImageInput: false\n", "", false, calibrationOfSize(-1, -1));
    s.vio->addStereoFrame(1.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 1);
    testing::internal::CaptureStderr();
    s.vio->addStereoFrame(1.1, 320, 240, small.data(), small.data(), lumorix::ColorFormat::GRAY, 2);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("camera 0 has an image of 320x240 pixels, but its images so far were 640x480"),
              std::string::npos)
        << warnings;
    s.vio->addStereoFrame(1.2, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 3);
    Lines delivered;
    for (const std::string &line : fakes.log->take())
        if (line.rfind("control:frames", 0) == 0) delivered.push_back(line);
    EXPECT_EQ(delivered, (Lines{"control:frames 1 tag 1 n 2", "control:frames 1.2 tag 3 n 2"}));
    // The shapes that are skipped later are taken first.
    for (std::size_t count : {std::size_t(1), std::size_t(2)}) {
        Session first = build("", "", false, calibrationOfSize(-1, -1));
        lumorix::InputFrame frames[2];
        frames[0].data = pixels.data();
        frames[0].width = 640;
        frames[0].height = 480;
        frames[0].colorFormat = int(lumorix::ColorFormat::GRAY);
        frames[1] = frames[0];
        frames[1].data = nullptr;
        const lumorix::InputFrameSet set{frames, count, 1.0, 1};
        first.vio->addFrameSet(&set);
        EXPECT_EQ(fakes.log->take(), Lines{"control:frames 1 tag 1 n " + std::to_string(count)});
    }
}

// A frame the session skips decides nothing: a frame at a time that is not a
// number is skipped with a warning before the intake, so that the image size
// and camera layout stay those of the calibration or of the first frame taken
// (the frames after it were refused as another size, or skipped as leaving
// the layout).
TEST(VioSession, ASkippedFrameDecidesNoSizeOrLayout) {
    const auto pixels = texture(640, 480, 3);
    const auto small = texture(320, 240, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto frameLines = [](const Lines &log) {
        Lines frames;
        for (const std::string &line : log)
            if (line.rfind("control:frames", 0) == 0) frames.push_back(line);
        return frames;
    };
    for (bool calibrated : {true, false}) {
        for (bool frameSets : {false, true}) {
            SCOPED_TRACE(std::string(calibrated ? "calibrated size, " : "no calibrated size, ") +
                         (frameSets ? "frame sets" : "stereo frames"));
            SessionFakes fakes;
            Session s = build("", "", false, calibrated ? calibrationJson() : calibrationOfSize(-1, -1));
            const auto feed = [&](double t, int w, int h, const std::uint8_t *data, int tag) {
                if (!frameSets) {
                    s.vio->addStereoFrame(t, w, h, data, data, lumorix::ColorFormat::GRAY, tag);
                    return;
                }
                lumorix::InputFrame frames[2];
                for (lumorix::InputFrame &f : frames) {
                    f.data = data;
                    f.width = w;
                    f.height = h;
                    f.colorFormat = int(lumorix::ColorFormat::GRAY);
                }
                const lumorix::InputFrameSet set{frames, 2, t, tag};
                s.vio->addFrameSet(&set);
            };
            testing::internal::CaptureStderr();
            feed(nan, 320, 240, small.data(), 1);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_NE(warnings.find("Lumorix WARN: non-finite frame time nan (frame 1) skipped"), std::string::npos)
                << warnings;
            feed(1.0, 640, 480, pixels.data(), 2);
            feed(1.5, 640, 480, pixels.data(), 3);
            EXPECT_EQ(frameLines(fakes.log->take()),
                      (Lines{"control:frames 1 tag 2 n 2", "control:frames 1.5 tag 3 n 2"}));
        }
    }
}

// Frames of another size than the one the calibration gives (imageWidth,
// imageHeight) are refused on their first frame, naming both sizes and
// setCalibrationJSONScaled; a scaled calibration takes frames of its width.
TEST(VioSession, FramesOfAnotherSizeThanTheCalibrationsAreRefused) {
    SessionFakes fakes;
    const auto pixels = texture(640, 480, 6);
    const char *message =
        "Lumorix ERROR: Input image of 320x240 pixels for camera 0, but its calibration is for 640x480 images "
        "\\(`imageWidth`, `imageHeight`\\); for images of another size, scale the calibration with "
        "setCalibrationJSONScaled";
    Session stereo = build("");
    EXPECT_DEATH(stereo.vio->addStereoFrame(1.0, 320, 240, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 message);
    lumorix::InputFrame frames[2];
    for (lumorix::InputFrame &f : frames) {
        f.data = pixels.data();
        f.width = 320;
        f.height = 240;
        f.colorFormat = int(lumorix::ColorFormat::GRAY);
    }
    const lumorix::InputFrameSet set{frames, 2, 1.0, 1};
    EXPECT_DEATH(stereo.vio->addFrameSet(&set), message);
    std::vector<std::uint16_t> depth(320 * 240, 1000);
    Session rgbd = build("");
    EXPECT_DEATH(rgbd.vio->addRGBDFrame(1.0, 320, 240, 320, 240, pixels.data(),
                                        reinterpret_cast<const std::uint8_t *>(depth.data()),
                                        lumorix::ColorFormat::GRAY, lumorix::ColorFormat::GRAY16, 0.001, 0),
                 message);
    Session mono = build("useStereo: false\n");
    EXPECT_DEATH(mono.vio->addMonoFrame(1.0, 640, 240, pixels.data(), lumorix::ColorFormat::GRAY, 0),
                 "Input image of 640x240 pixels for camera 0, but its calibration is for 640x480 images");
    // Scaled to 320 wide: frames of that width are taken.
    fakes.log->take();
    auto scaled = lumorix::Vio::builder().setCalibrationJSONScaled(calibrationJson(), 320, 240).build();
    scaled->addStereoFrame(1.0, 320, 240, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0);
    EXPECT_EQ(fakes.log->take(), Lines{"control:frames 1 tag 0 n 2"});
    EXPECT_DEATH(
        lumorix::Vio::builder().setCalibrationJSONScaled(calibrationJson(), 320, 240).build()->addStereoFrame(
            1.0, 640, 480, pixels.data(), pixels.data(), lumorix::ColorFormat::GRAY, 0),
        "Input image of 640x480 pixels for camera 0, but its calibration is for images 320 pixels wide");
}

// Depth images and scales the RGB-D roads cannot use are refused naming the
// argument.
TEST(VioSession, DepthImagesAndScalesThatCannotBeUsedAreRefused) {
    SessionFakes fakes;
    const auto image = texture(640, 480, 1);
    std::vector<std::uint16_t> depth(640 * 480, 1000);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    Session s = build("");
    struct Case {
        int depthWidth, depthHeight;
        bool depth;
        double scale;
        const char *message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {-640, 480, true, 0.001, "Lumorix ERROR: invalid depth frame -640 x 480"},
        {640, 0, true, 0.001, "Lumorix ERROR: invalid depth frame 640 x 0"},
        {640, 480, false, 0.001, "Lumorix ERROR: `depth` is null for a depth image of 640 x 480"},
        {640, 480, true, 0.0, "Lumorix ERROR: `depthScale` is 0: it must be finite and positive"},
        {640, 480, true, -0.001, "Lumorix ERROR: `depthScale` is -0.001: it must be finite and positive"},
        {640, 480, true, nan, "Lumorix ERROR: `depthScale` is nan: it must be finite and positive"},
        {640, 480, true, inf, "Lumorix ERROR: `depthScale` is inf: it must be finite and positive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_DEATH(s.vio->addRGBDFrame(1.0, 640, 480, c.depthWidth, c.depthHeight, image.data(),
                                         c.depth ? depthBytes : nullptr, lumorix::ColorFormat::GRAY,
                                         lumorix::ColorFormat::GRAY16, c.scale, 0),
                     c.message);
    }
    const lumorix::MonocularFeature features[1] = {{1, {100, 100}}};
    EXPECT_DEATH(s.vio->addStereoDepthFeatures(1.0, 640, 480, features, 1, depthBytes, lumorix::ColorFormat::GRAY16,
                                               nullptr, nullptr, lumorix::ColorFormat::GRAY, nan, 0),
                 "Lumorix ERROR: `depthScale` is nan");
    fakes.log->take();
    s.vio->addRGBDFrame(1.0, 640, 480, 640, 480, image.data(), depthBytes, lumorix::ColorFormat::GRAY,
                        lumorix::ColorFormat::GRAY16, 0.001, 0);
    EXPECT_EQ(fakes.log->take(), Lines{"control:frames 1 tag 0 n 2"});
}

}  // namespace
