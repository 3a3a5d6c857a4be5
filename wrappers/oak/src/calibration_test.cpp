#include "wrappers/oak/src/calibration.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include "api/calibration.hpp"
#include "lumorix/camera.hpp"
#include "parameters/command_line_parameters.hpp"
#include "wrappers/oak/src/test_support.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

using ::testing::HasSubstr;
using testing::freshFake;

// A stand-in OAK-D calibration: extrinsics in centimetres, 14 distortion
// coefficients, rectification rotations that are not the identity. The values
// have few digits, so that the six significant digits of the calibration text
// hold them (and their products) exactly.
const char *const kDeviceScript = R"(
import depthai as dai

def oak_device(board='OAK-D-S2-POE', color_tail=0.0):
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    def extrinsics(t):
        return [r + [x] for r, x in zip(identity, t)] + [[0.0, 0.0, 0.0, 1.0]]
    handler = dai.CalibrationHandler(
        board_name=board,
        extrinsics={('CAM_B', 'CAM_C'): extrinsics([-7.5, 0.0, 0.0]),
                    ('CAM_D', 'CAM_E'): extrinsics([-7.5, 0.0, 0.0]),
                    ('CAM_A', 'CAM_B'): extrinsics([3.75, 0.5, -0.25]),
                    ('CAM_A', 'CAM_C'): extrinsics([-3.75, 0.5, -0.25])},
        intrinsics={'CAM_A': ([[1500.0, 0.0, 960.0], [0.0, 1500.5, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    'CAM_B': ([[801.0, 0.0, 641.0], [0.0, 802.0, 401.0], [0.0, 0.0, 1.0]], 1280, 800),
                    'CAM_C': ([[800.0, 0.0, 640.5], [0.0, 800.5, 400.25], [0.0, 0.0, 1.0]], 1280, 800)},
        distortion={'CAM_A': [0.125, -0.25, 0.001, 0.002, 0.5, 0.0, 0.0, 0.0] + [color_tail] * 6,
                    'CAM_B': [-5.5, 20.25, 0.001, -0.002, 10.5, -5.25, 19.75, 10.125] + [0.0] * 6,
                    'CAM_C': [-4.5, 19.25, -0.001, 0.003, 9.5, -4.25, 18.75, 9.125] + [0.0] * 6},
        left_rectification=[[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]],
        right_rectification=[[1.0, 0.0, 0.0], [0.0, 0.8, -0.6], [0.0, 0.6, 0.8]])
    return dai.Device(calibration=handler)
)";

// Calls freshFake before running the script, because the script imports depthai itself. The script
// runs in a dictionary of its own, so its names stay out of the interpreter's globals. `colorTail`
// fills the last six of CAM_A's 14 distortion coefficients; the default 0 keeps the build free of
// the warning about unsupported coefficients.
py::object oakDevice(const char *board = "OAK-D-S2-POE", double colorTail = 0.0) {
    freshFake();
    py::dict scope;
    py::exec(kDeviceScript, scope);
    return scope["oak_device"](board, colorTail);
}

// Stands for "no caller matrix": its bottom-right corner is 0, which makes boardImuToCamera choose
// the matrix by board name.
const Matrix4 kZero{};

// Reads the text with the SDK's own parser, so a test sees the cameras as the SDK would. Parser
// exceptions pass through, which GoldenTexts relies on to check that its texts can be parsed.
CommandLineParameters readCalibration(const std::string &json) {
    CommandLineParameters parameters(0, nullptr, true);
    std::istringstream in(json);
    api::parseCalibrationJson(parameters, in);
    return parameters;
}

// Expects four rows of four values. Eigen leaves a fixed-size matrix uninitialised, so a shorter
// list would leave stray coefficients in the result.
Eigen::Matrix4d rows(std::initializer_list<std::initializer_list<double>> values) {
    Eigen::Matrix4d m;
    int i = 0;
    for (const auto &row : values) {
        int j = 0;
        for (double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

// Projects IMU-frame points through the cameras the SDK builds from the text,
// against the projection computed from the stand-in's own numbers.
TEST(DaiCalibration, RectifiedCamerasReproduceTheDeviceProjection) {
    // The default configuration gives rectified stereo at 400p, and the zero caller matrix hands
    // the IMU pose over to the board name, here OAK-D-S2-POE.
    const DeviceCalibration calibration = buildCalibrationJson(Configuration(), kZero, oakDevice());
    const CommandLineParameters read = readCalibration(calibration.calibrationJson);
    ASSERT_EQ(read.cameras.size(), 2u);

    // The IMU-to-CAM_B pose in metres that BoardTable expects for the OAK-D-S2 boards. It is
    // written out here again, so the truth does not depend on the code under test.
    const Eigen::Matrix4d board = rows({{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}});
    const Eigen::Matrix4d left = rows({{0.8, -0.6, 0, 0}, {0.6, 0.8, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
    const Eigen::Matrix4d right = rows({{1, 0, 0, 0}, {0, 0.8, -0.6, 0}, {0, 0.6, 0.8, 0}, {0, 0, 0, 1}});
    const Eigen::Matrix4d baseline = rows({{1, 0, 0, -0.075}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
    // Read right to left: a point goes from the IMU to CAM_B, for the second camera on to CAM_C,
    // and is then turned by that camera's rectification. Rectifying before the baseline step would
    // give a different pose, as the rotations are not the identity.
    const Eigen::Matrix4d truth[2] = {left * board, right * baseline * board};
    // Both rectified cameras take the secondary camera's intrinsics, at 640 x 400.
    Eigen::Matrix3d k;
    // CAM_C's values for 1280 x 800 halved: 800 becomes 400, 640.5 becomes 320.25, 800.5 becomes
    // 400.25 and 400.25 becomes 200.125. The odd fractions make a mix-up with CAM_B's intrinsics,
    // or a lost half pixel, show up in the result.
    k << 400.0, 0.0, 320.25, 0.0, 400.25, 200.125, 0.0, 0.0, 1.0;

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
    for (int c = 0; c < 2; ++c) {
        const api::CameraCalibration &camera = read.cameras[c];
        EXPECT_EQ(camera.intrinsics.model, 0);
        EXPECT_EQ(camera.imageWidth, 640);
        Matrix3d intrinsics{};
        intrinsics[0][0] = camera.intrinsics.focalLengthX;
        intrinsics[1][1] = camera.intrinsics.focalLengthY;
        intrinsics[0][2] = camera.intrinsics.principalPointX;
        intrinsics[1][2] = camera.intrinsics.principalPointY;
        intrinsics[2][2] = 1.0;
        const std::unique_ptr<Camera> built = Camera::buildPinhole(intrinsics, 640, 400);
        const Matrix3d builtK = built->getIntrinsicMatrix();
        double worst = 0.0;
        // The header has no increment because `n` counts accepted points; a rejected draw is
        // simply replaced by the next one. That way 100 points are compared per camera, however
        // many fall behind it.
        for (int n = 0; n < 100;) {
            // Drawn z, y, x in a fixed order, so that every compiler makes the same points.
            const double z = coordinate(rng), y = coordinate(rng), x = coordinate(rng);
            const Eigen::Vector4d imuPoint(x, y, z, 1.0);
            const Eigen::Vector3d expectedRay = (truth[c] * imuPoint).head<3>();
            // Keeps the division by depth well away from 0. For the first camera the depth is
            // 0.0025 - z, so a draw of z = 1 gives -0.9975 and is skipped, while z = -1 gives
            // 1.0025 and is kept.
            if (expectedRay.z() < 0.5) continue;
            ++n;
            const Eigen::Vector3d expected = (k * expectedRay / expectedRay.z());
            const Eigen::Vector3d ray = (camera.imuToCamera * imuPoint).head<3>();
            Eigen::Vector3d pixel;
            // Projects by hand with the matrix of the built camera, which tests pose and
            // intrinsics apart from rayToPixel. The third element of `pixel` stays unset, hence
            // the head<2>() in the comparison below.
            for (int i = 0; i < 2; ++i) pixel[i] = builtK[i][0] * ray.x() / ray.z() + builtK[i][1] * ray.y() / ray.z() + builtK[i][2];
            worst = std::max(worst, (pixel.head<2>() - expected.head<2>()).norm());
            PixelCoordinates projected;
            // The same ray through the camera's own projection. It is held to 1e-3 pixels, whereas
            // the projection by hand must stay within 1e-6.
            ASSERT_TRUE(built->rayToPixel({ray.x(), ray.y(), ray.z()}, projected));
            EXPECT_NEAR(projected.x, expected.x(), 1e-3);
            EXPECT_NEAR(projected.y, expected.y(), 1e-3);
        }
        EXPECT_LT(worst, 1e-6) << "camera " << c;
    }
}

// Compares whole calibration texts with the blocks of calibration.txt, looked up by case name. A
// new case therefore needs a block of exactly the same name, and a change to the order or format
// of the written members means changing the blocks too.
TEST(DaiCalibration, GoldenTexts) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(Configuration &);
    };
    const Case cases[] = {
        {"default stereo", [](Configuration &) {}},
        {"unrectified",
         [](Configuration &c) {
             c.forceUnrectified = true;
             c.useFeatureTracker = false;
         }},
        {"mono", [](Configuration &c) { c.useStereo = false; }},
        {"colour", [](Configuration &c) { c.useColor = true; }},
        {"gnss antenna", [](Configuration &c) { c.imuToGnss = std::make_shared<Vector3d>(Vector3d{0.1, 0.0, -0.05}); }},
    };
    const std::map<std::string, std::string> golden = testing::goldenBlocks("calibration.txt");
    ASSERT_FALSE(golden.empty());
    for (const Case &c : cases) {
        Configuration config;
        c.edit(config);
        ::testing::internal::CaptureStderr();
        const DeviceCalibration calibration = buildCalibrationJson(config, kZero, oakDevice());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        const auto it = golden.find(c.name);
        if (it == golden.end()) {
            // Prints the text under a heading line with the case name, then moves on to the next
            // case, since `it` must not be dereferenced when nothing was found.
            ADD_FAILURE() << "no golden text, got:\n== " << c.name << " ==\n" << calibration.calibrationJson;
            continue;
        }
        // A golden block ends with a line break and the written text does not, so one is added
        // before comparing.
        EXPECT_EQ(calibration.calibrationJson + "\n", it->second) << c.name;
        EXPECT_NO_THROW(readCalibration(calibration.calibrationJson)) << c.name;
    }
}

// Covers the fields of DeviceCalibration beside the text: image sizes, sensor resolutions, colour
// intrinsics and the colour-to-primary pose. The first half builds plain stereo and the second
// reuses the same configuration with colour switched on, so the 800p setting holds for both.
TEST(DaiCalibration, RecordForTheSession) {
    Configuration config;
    config.inputResolution = "800p";
    const DeviceCalibration stereo = buildCalibrationJson(config, kZero, oakDevice());
    EXPECT_EQ(stereo.monoImageSize.width, 1280);
    EXPECT_EQ(stereo.monoImageSize.height, 800);
    EXPECT_EQ(stereo.monoSensorResolution, "THE_800_P");
    EXPECT_EQ(stereo.colorSensorSize.width, 1920);
    EXPECT_EQ(stereo.colorSensorResolution, "THE_1080_P");
    EXPECT_EQ(stereo.colorImageSize.width, 1920);
    EXPECT_DOUBLE_EQ(stereo.colorIntrinsics(1, 1), 1500.5);
    EXPECT_EQ(stereo.colorDistortion.size(), 14u);
    EXPECT_DOUBLE_EQ(stereo.depthScale, 0.001);
    // Colour to camera 0 (CAM_B), turned by the left rectification.
    EXPECT_NEAR(stereo.rgbToPrimary(0, 3), 0.8 * 0.0375 - 0.6 * 0.005, 1e-8);
    // The translation (3.75, 0.5, -0.25) centimetres becomes metres before it is turned, so x is
    // 0.8 * 0.0375 - 0.6 * 0.005 = 0.027. The extrinsic rotation is the identity, which leaves the
    // 0.6 of the left rectification in row 1, column 0.
    EXPECT_NEAR(stereo.rgbToPrimary(1, 0), 0.6, 1e-7);

    config.useColor = true;
    const DeviceCalibration color = buildCalibrationJson(config, kZero, oakDevice());
    EXPECT_EQ(color.colorImageSize.width, 1280);  // the preview
    EXPECT_EQ(color.colorImageSize.height, 720);
    // The intrinsics follow the preview's width: 1500 * 1280 / 1920 = 1000.
    EXPECT_DOUBLE_EQ(color.colorIntrinsics(0, 0), 1500.0 * 1280 / 1920);
    // With colour switched on, the colour camera is itself the primary camera, so the pose between
    // the two is the identity.
    EXPECT_TRUE(color.rgbToPrimary.isIdentity());
    const CommandLineParameters read = readCalibration(color.calibrationJson);
    ASSERT_EQ(read.cameras.size(), 2u);
    // Entry 0 is now the colour camera at preview size. Its model is 2, in contrast to the 0 that
    // the rectified stereo cameras have.
    EXPECT_EQ(read.cameras[0].imageWidth, 1280);
    EXPECT_EQ(read.cameras[0].intrinsics.model, 2);
    // The colour camera sits where the colour-to-camera-0 extrinsics put it.
    const Eigen::Matrix4d colorToCamera0 = read.cameras[1].imuToCamera * read.cameras[0].imuToCamera.inverse();
    // The inverse takes a point from entry 0, the colour camera, back to the IMU, and entry 1
    // takes it on to the rectified CAM_B. "Camera 0" in the variable's name is thus the stereo
    // primary, not entry 0 of this text. The poses have been through six-digit text, and the
    // tolerance is wider than for the record above.
    EXPECT_NEAR(colorToCamera0(0, 3), stereo.rgbToPrimary(0, 3), 1e-5);
    EXPECT_NEAR(colorToCamera0(1, 0), 0.6, 1e-5);
}

TEST(DaiCalibration, MonoWritesTheRightCameraFirst) {
    Configuration config;
    config.useStereo = false;
    buildCalibrationJson(config, kZero, oakDevice());
    const std::string log = testing::callLog();
    // Unrectified: each camera its own intrinsics, camera 0 from CAM_C.
    const size_t c = log.find("getCameraIntrinsics(CameraBoardSocket.CAM_C, 640, 400)");
    const size_t b = log.find("getCameraIntrinsics(CameraBoardSocket.CAM_B, 640, 400)");
    ASSERT_NE(c, std::string::npos);
    // If the CAM_B call were missing, `b` would be npos, the largest size_t, and the comparison c
    // < b would still hold. Both positions have to be checked before the order means anything.
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(c, b);
    // CAM_C is the primary camera in mono, so the colour pose is asked for relative to it, where
    // stereo asks for CAM_B. As nothing is rectified, no rectification rotation may be read
    // either.
    EXPECT_THAT(log, HasSubstr("getCameraExtrinsics(CameraBoardSocket.CAM_A, CameraBoardSocket.CAM_C)"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Rectification")));
}

// The two plugin switches travel in internalParameters, spelled once as "true" and once as "True".
// The build must get as far as reading the CAM_D to CAM_E pose and printing the identity warning
// before it fails on the colour resolution.
TEST(DaiCalibration, RaeBoardsFailOnTheirColourResolution) {
    Configuration config;
    config.internalParameters = {{"isRae", "true"}, {"useRaeBackCameras", "True"}};
    ::testing::internal::CaptureStderr();
    try {
        buildCalibrationJson(config, kZero, oakDevice("RAE-1"));
        // Reached when the build does not throw. The failure is not fatal, so the capture started
        // above is still closed by GetCapturedStderr on this path.
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Lumorix SDK:  error: invalid or unsupported color input resolution 720p");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumorix SDK: WARN: Setting color->primary calibration to identity matrix!\n");
    EXPECT_THAT(testing::callLog(),
                HasSubstr("getCameraExtrinsics(CameraBoardSocket.CAM_D, CameraBoardSocket.CAM_E)"));
}

TEST(DaiCalibration, DeviceErrorsPropagate) {
    // A socket the device has no calibration for: the module's error, unchanged.
    py::object device = oakDevice();
    // Removes the pose from the finished handler, so the device itself can still be made and the
    // lookup fails during the build. The default stereo configuration needs this pair to place the
    // colour camera relative to CAM_B.
    device.attr("calibration").attr("extrinsics").attr("pop")(py::make_tuple("CAM_A", "CAM_B"));
    try {
        buildCalibrationJson(Configuration(), kZero, device);
        ADD_FAILURE();
    } catch (const py::error_already_set &e) {
        // The Python exception has to arrive with its type intact, not rewrapped as an SDK error.
        EXPECT_TRUE(e.matches(PyExc_KeyError));
    }
}

// What a device's calibration may return in place of the numbers relied on:
// each refusal names the camera socket and the field, in every configuration
// that reads the camera, and never comes as the binding layer's cast error.
TEST(DaiCalibration, MalformedValuesAreRefusedNamingSocketAndField) {
    // Replaces what `method` returns (for `socket`, or for any call) by
    // `edit(result)`; `edit` is Python source of a lambda.
    py::exec(R"(
import math
def malform(device, method, socket, edit):
    handler = device.calibration
    original = getattr(handler, method)
    def call(*args):
        result = original(*args)
        if socket is None or args[0].name == socket:
            return edit(result)
        return result
    setattr(handler, method, call)
)",
             py::globals());
    struct Case {
        const char *configuration;  // "stereo", "mono", "unrectified" or "colour"
        const char *method;
        // Compared with the name of the call's first argument, so for extrinsics it is the camera
        // the pose starts from: in stereo, "CAM_A" changes the CAM_A to CAM_B pose and leaves
        // CAM_B to CAM_C alone. Methods called without arguments need nullptr, as there is no
        // first argument to look at.
        const char *socket;  // nullptr: every call
        const char *edit;
        // The start of the message after the common "device calibration, " part. A text that
        // begins with "camera" or "eepromToJson" is taken as it is; other texts get the prefix of
        // the stereo pose or of the CAM_C intrinsics in the loop below.
        std::string expected;
    };
    const std::string extrinsics = "cameras CAM_B and CAM_C, getCameraExtrinsics(CAM_B, CAM_C): ";
    // CAM_C is the camera to malform in stereo, because both rectified cameras take its
    // intrinsics.
    const std::string stereoK = "camera CAM_C, getCameraIntrinsics(CAM_C, 640, 400): ";
    const std::string colourK = "camera CAM_A, getCameraIntrinsics(CAM_A, 1920, 1080): ";
    // The accepted focal lengths run from 0.01 to 100 times the image size along that axis: 640
    // gives 6.4 to 64000, the height of 400 gives 4 to 40000, and 1920 gives 19.2 to 192000. The
    // principal point may lie up to 100 times the size on either side of 0.
    const std::string outside = ", outside 6.4 to 64000 for an image of 640x400 pixels";
    const std::string colourOutside = ", outside 19.2 to 192000 for an image of 1920x1080 pixels";
    // Several rows differ by the check that stops them. 1e300 is finite but too large for a float,
    // whereas a focal length of 1e30 fits a float and fails on its range. Turning the first 1 of
    // the identity into 2 stretches the axis; turning it into -1 keeps the lengths but makes a
    // mirror image, with determinant -1, which must be refused as well.
    const Case cases[] = {
        // Shapes and types of the extrinsics.
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: m[:3]", "the result has 3 rows, not those of a 4x4 matrix"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0], m[1][:3], m[2], m[3]]",
         "row 1 has 3 elements, not those of a 4x4 matrix"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: None", "the result is None, not a 4x4 matrix"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: 'matrix'", "the result is 'matrix', not a 4x4 matrix"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0], 7, m[2], m[3]]",
         "row 1 is 7, not a row of 4 numbers"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0][:3] + ['-7.5']] + m[1:]",
         "row 0, column 3 is '-7.5', not a number"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0][:3] + [None]] + m[1:]",
         "row 0, column 3 is None, not a number"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0][:3] + [math.nan]] + m[1:]",
         "row 0, column 3 is nan, not a finite number"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [m[0][:3] + [1e300]] + m[1:]",
         "row 0, column 3 is 1e+300, beyond the range of a float"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [[2.0, 0.0, 0.0, -7.5]] + m[1:]",
         "the rotation block is not a rotation"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: [[-1.0, 0.0, 0.0, -7.5]] + m[1:]",
         "the rotation block is not a rotation"},
        {"stereo", "getCameraExtrinsics", "CAM_B", "lambda m: m[:3] + [[0.0, 0.0, 1.0, 1.0]]",
         "the last row is not 0 0 0 1"},
        {"stereo", "getCameraExtrinsics", "CAM_A", "lambda m: m[:3]",
         "cameras CAM_A and CAM_B, getCameraExtrinsics(CAM_A, CAM_B): the result has 3 rows"},
        {"mono", "getCameraExtrinsics", "CAM_A", "lambda m: [m[0][:3] + [math.inf]] + m[1:]",
         "cameras CAM_A and CAM_C, getCameraExtrinsics(CAM_A, CAM_C): row 0, column 3 is inf, not a finite number"},
        // Intrinsics: shapes, types and focal lengths of the cameras written.
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: k[:2]", "the result has 2 rows, not those of a 3x3 matrix"},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [['400'] + k[0][1:]] + k[1:]",
         "row 0, column 0 is '400', not a number"},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [[0.0] + k[0][1:]] + k[1:]",
         "focalLengthX (row 0, column 0) is 0" + outside},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [[1e-30] + k[0][1:]] + k[1:]",
         "focalLengthX (row 0, column 0) is 1e-30" + outside},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [[-400.0] + k[0][1:]] + k[1:]",
         "focalLengthX (row 0, column 0) is -400" + outside},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [[1e30] + k[0][1:]] + k[1:]",
         "focalLengthX (row 0, column 0) is 1e+30" + outside},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [[math.nan] + k[0][1:]] + k[1:]",
         "row 0, column 0 is nan, not a finite number"},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [k[0], [0.0, math.inf, 0.0], k[2]]",
         "row 1, column 1 is inf, not a finite number"},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [k[0], [0.0, 0.0, k[1][2]], k[2]]",
         "focalLengthY (row 1, column 1) is 0, outside 4 to 40000 for an image of 640x400 pixels"},
        {"stereo", "getCameraIntrinsics", "CAM_C", "lambda k: [k[0][:2] + [1e8], k[1], k[2]]",
         "principalPointX (row 0, column 2) is 1e+08, outside -64000 to 64000 for an image of 640x400 pixels"},
        {"mono", "getCameraIntrinsics", "CAM_B", "lambda k: [[0.0] + k[0][1:]] + k[1:]",
         "camera CAM_B, getCameraIntrinsics(CAM_B, 640, 400): focalLengthX (row 0, column 0) is 0" + outside},
        // The colour camera is read in every configuration.
        {"stereo", "getCameraIntrinsics", "CAM_A", "lambda k: [[0.0] + k[0][1:]] + k[1:]",
         colourK + "focalLengthX (row 0, column 0) is 0" + colourOutside},
        {"mono", "getCameraIntrinsics", "CAM_A", "lambda k: [[1e-30] + k[0][1:]] + k[1:]",
         colourK + "focalLengthX (row 0, column 0) is 1e-30" + colourOutside},
        {"unrectified", "getCameraIntrinsics", "CAM_A", "lambda k: [k[0], [0.0, -1500.0, 540.0], k[2]]",
         colourK + "focalLengthY (row 1, column 1) is -1500, outside 10.8 to 108000 for an image of 1920x1080 pixels"},
        {"colour", "getCameraIntrinsics", "CAM_A", "lambda k: [[0.0] + k[0][1:]] + k[1:]",
         "camera CAM_A, getCameraIntrinsics(CAM_A, 640, 360): focalLengthX (row 0, column 0) is 0, outside 6.4 to "
         "64000 for an image of 640x360 pixels"},
        // Distortion coefficients.
        {"stereo", "getDistortionCoefficients", "CAM_A", "lambda c: c[:2] + ['x'] + c[3:]",
         "camera CAM_A, getDistortionCoefficients(CAM_A): coefficient 2 is 'x', not a number"},
        {"stereo", "getDistortionCoefficients", "CAM_A", "lambda c: None",
         "camera CAM_A, getDistortionCoefficients(CAM_A): the result is None, not a sequence of numbers"},
        {"unrectified", "getDistortionCoefficients", "CAM_B", "lambda c: [math.nan] + c[1:]",
         "camera CAM_B, getDistortionCoefficients(CAM_B): coefficient 0 is nan, not a finite number"},
        {"unrectified", "getDistortionCoefficients", "CAM_C", "lambda c: c[:10] + [None]",
         "camera CAM_C, getDistortionCoefficients(CAM_C): coefficient 10 is None, not a number"},
        // Rectification rotations, named by the camera they turn.
        {"stereo", "getStereoLeftRectificationRotation", nullptr, "lambda r: [[1.0, 0.0], [0.0, 1.0]]",
         "camera CAM_B, getStereoLeftRectificationRotation(): the result has 2 rows, not those of a 3x3 matrix"},
        {"stereo", "getStereoRightRectificationRotation", nullptr, "lambda r: [[0.0] * 3] * 3",
         "camera CAM_C, getStereoRightRectificationRotation(): the matrix is not a rotation"},
        // The board name, relied on when no caller matrix is set.
        {"stereo", "eepromToJson", nullptr, "lambda e: dict(e, boardName=None)",
         "eepromToJson(): boardName is None, not a text"},
        {"stereo", "eepromToJson", nullptr, "lambda e: dict(e, boardName=2)", "eepromToJson(): boardName is 2, not a text"},
        {"stereo", "eepromToJson", nullptr, "lambda e: 5", "eepromToJson(): the result is 5, not a mapping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.configuration) + " " + c.method + " " + c.edit);
        Configuration config;
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address. "stereo" changes nothing, and neither would a misspelled word,
        // which would run as stereo.
        if (std::string(c.configuration) == "mono") config.useStereo = false;
        if (std::string(c.configuration) == "unrectified") {
            config.forceUnrectified = true;
            config.useFeatureTracker = false;
        }
        if (std::string(c.configuration) == "colour") config.useColor = true;
        // A new device for each row, because malform replaces a method on the handler object and
        // the change would otherwise carry over into the next row.
        py::object device = oakDevice();
        // The edit is evaluated in the interpreter's globals, where the script above has imported
        // math; the rows that use math.nan or math.inf depend on that import.
        py::globals()["malform"](device, c.method, c.socket ? py::object(py::str(c.socket)) : py::object(py::none()),
                                 py::eval(c.edit));
        std::string expected = c.expected;
        // rfind with position 0 asks whether the text starts with the word. So "row 1 is 7, not a
        // row of 4 numbers" gets the CAM_B to CAM_C prefix, while a row for another camera or
        // image size must spell out its own.
        if (expected.rfind("camera", 0) != 0 && expected.rfind("eepromToJson", 0) != 0) {
            expected = (std::string(c.method) == "getCameraExtrinsics" ? extrinsics : stereoK) + expected;
        }
        try {
            buildCalibrationJson(config, kZero, device);
            ADD_FAILURE() << "accepted";
        } catch (const py::cast_error &e) {
            // This handler has to stand before the one for std::runtime_error: pybind11 derives
            // cast_error from it, so in the other order a cast error would be taken for a refusal
            // by the SDK.
            ADD_FAILURE() << "the binding layer's cast error: " << e.what();
        } catch (const std::runtime_error &e) {
            // The message is matched from its start, so a row may end before the message does, as
            // the CAM_A row with "the result has 3 rows" shows.
            EXPECT_THAT(e.what(), ::testing::StartsWith("Lumorix SDK:  error: device calibration, " + expected));
        }
    }

    // A caller matrix makes the board name irrelevant: a malformed one passes.
    Matrix4 caller{};
    // The identity has a corner of 1, so the matrix counts as set and the board name is not relied
    // on.
    for (int i = 0; i < 4; ++i) caller[i][i] = 1.0;
    py::object device = oakDevice();
    py::globals()["malform"](device, "eepromToJson", py::none(), py::eval("lambda e: dict(e, boardName=None)"));
    EXPECT_NO_THROW(buildCalibrationJson(Configuration(), caller, device));
}

// Pins the pose chosen for each board name, whether a warning is printed, and when a caller matrix
// takes over.
TEST(DaiCalibration, BoardTable) {
    // The two poses share their offset. Their rotations differ by a half turn about the camera's y
    // axis, which flips the signs of the first and third rows.
    const Eigen::Matrix4d bw = rows({{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}});
    const Eigen::Matrix4d dm = rows({{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}});
    struct Case {
        const char *board;
        Eigen::Matrix4d expected;
        bool warns;
    };
    // "BW" alone is enough to be recognised, and "OAK-D-S2-POE" gets the pose of "OAK-D-S2". Upper
    // and lower case matter: "oak-d-s2" counts as unknown, and an unknown name gets the BW pose
    // together with the warning.
    const Case cases[] = {
        {"BW1098OAK", bw, false}, {"DM9098", dm, false},    {"OAK-D-S2", dm, false}, {"OAK-D-S2-POE", dm, false},
        {"OAK-D", bw, true},      {"oak-d-s2", bw, true},   {"", bw, true},          {"BW", bw, false},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        // A precision of 0 makes isApprox demand equal coefficients, so a rounded table entry
        // would fail.
        EXPECT_TRUE(boardImuToCamera(c.board, kZero).isApprox(c.expected, 0.0)) << c.board;
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (c.warns) {
            EXPECT_EQ(printed, std::string("Lumorix SDK: WARN: unrecoginzed OAK board name '") + c.board +
                                   "'\nyou may need to manually set IMU-to-camera extrinsics "
                                   "(configuration.imuToCameraLeft)\n");
        } else {
            EXPECT_EQ(printed, "") << c.board;
        }
    }
    const Eigen::Matrix4d rae = boardImuToCamera("RAE", kZero);
    EXPECT_DOUBLE_EQ(rae(1, 2), 0.8698075594184504);
    EXPECT_DOUBLE_EQ(rae(2, 3), -0.049834371192552886);

    // A caller matrix wins when its corner is not 0, for every board and silently.
    Matrix4 caller{};
    // The rotation block stays zero on purpose of the rule shown here: the corner alone decides
    // whether this function uses the caller's matrix, and the rest is handed back as given. With
    // "unknown" as the board name, the silence also shows that the name is not looked up.
    caller[0][3] = 0.5;
    caller[3][3] = 1.0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(boardImuToCamera("unknown", caller)(0, 3), 0.5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Matrix4 cornerOnly{};
    cornerOnly[0][3] = 0.5;  // corner 0: the board's matrix
    EXPECT_EQ(boardImuToCamera("DM", cornerOnly), dm);
}

// A caller matrix that would be used but holds NaN or an infinity is refused:
// such a number must never reach the calibration text.
TEST(DaiCalibration, NonFiniteCallerMatrixIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int row, column;
        double value;
    };
    // The first row puts NaN into the corner itself. NaN compares unequal to 0, so the matrix
    // counts as set and must be refused, not quietly replaced by the board's pose. The other rows
    // leave the corner at 1.
    for (const Case &c : {Case{3, 3, nan}, Case{0, 3, nan}, Case{1, 1, inf}, Case{2, 0, -inf}}) {
        Matrix4 caller{};
        for (int i = 0; i < 4; ++i) caller[i][i] = 1.0;
        caller[c.row][c.column] = c.value;
        // The function refuses the matrix by itself as well as through buildCalibrationJson below,
        // where the message must also name the setting at fault.
        EXPECT_THROW(boardImuToCamera("DM", caller), std::runtime_error);
        try {
            buildCalibrationJson(Configuration(), caller, oakDevice());
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Lumorix SDK:  error: imuToCameraLeft"));
        }
    }
}

// Eight coefficients are written whatever the device reports: shorter lists are filled up with
// zeros and longer ones are cut.
TEST(DaiCalibration, DistortionPadding) {
    struct Case {
        std::vector<float> coefficients;
        const char *written;
        const char *warning;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Whether a cut list warns depends on the part cut off. Zeros are dropped silently, and -0.0f
    // equals 0; 1e-7f and NaN do not, so they warn. The NaN in ninth place does not make the
    // writer throw, because it is cut off before anything is written.
    const Case cases[] = {
        {{0.5f, -0.25f, 0.001f, 0.002f, 0.125f}, "[0.5,-0.25,0.001,0.002,0.125,0,0,0]",
         "Lumorix SDK: WARN: Expected 8 distortion coefficients, but got 5. Appending 0s...\n"},
        {{}, "[0,0,0,0,0,0,0,0]", "Lumorix SDK: WARN: Expected 8 distortion coefficients, but got 0. Appending 0s...\n"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "[1,2,3,4,5,6,7,8]", ""},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, -0.0f, 0}, "[1,2,3,4,5,6,7,8]", ""},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 1e-7f}, "[1,2,3,4,5,6,7,8]",
         "Lumorix SDK: WARN: Unsupported number of distortion coefficients (14), tracking quality is impaired!\n"},
        {{1, 2, 3, 4, 5, 6, 7, 8, nan}, "[1,2,3,4,5,6,7,8]",
         "Lumorix SDK: WARN: Unsupported number of distortion coefficients (9), tracking quality is impaired!\n"},
    };
    for (const Case &c : cases) {
        CompactJson json;
        // writeDistortionCoefficients adds members, the model name and the coefficients, so the
        // caller must have an object open and close it afterwards.
        json.beginObject();
        ::testing::internal::CaptureStderr();
        writeDistortionCoefficients(json, c.coefficients);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
        json.endObject();
        EXPECT_EQ(json.text(), std::string("{\"model\":\"brown-conrady\",\"distortionCoefficients\":") + c.written + "}");
    }
    // A device whose colour camera reports a non-zero tail warns while building.
    ::testing::internal::CaptureStderr();
    // The default configuration writes two stereo cameras, yet the colour coefficients are read
    // for the record too, so their tail of 0.5 still causes the warning.
    buildCalibrationJson(Configuration(), kZero, oakDevice("DM", 0.5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumorix SDK: WARN: Unsupported number of distortion coefficients (14), tracking quality is impaired!\n");
}

TEST(DaiCalibration, CompactJsonNumbers) {
    struct Case {
        double value;
        const char *text;
    };
    // The values sit where six digits matter: 797.1234 loses its last digit, 1234567 changes to an
    // exponent, and 0.1f, which is slightly more than 0.1 as a double, is still written as 0.1.
    // Negative zero keeps its sign.
    for (const Case &c : {Case{0.0025, "0.0025"}, Case{797.1234, "797.123"}, Case{1e-05, "1e-05"}, Case{-0.0, "-0"},
                          Case{1234567.0, "1.23457e+06"}, Case{double(0.1f), "0.1"}, Case{-0.075000003, "-0.075"}}) {
        EXPECT_EQ(formatNumber(c.value), c.text);
    }
    CompactJson json;
    json.beginObject();
    json.key("a\"b");
    json.beginArray();
    json.integer(-3);
    json.string("x\\y");
    // An empty array inside another one checks the comma handling on both sides: it needs a comma
    // after the string before it, and closing it must bring back the state of the outer array.
    json.beginArray();
    json.endArray();
    json.endArray();
    json.key("c");
    json.beginObject();
    json.endObject();
    json.endObject();
    EXPECT_EQ(json.text(), R"({"a\"b":[-3,"x\\y",[]],"c":{}})");
    CompactJson bad;
    bad.beginArray();
    // Both calls use the same writer, as a refused number leaves it unchanged.
    EXPECT_THROW(bad.number(std::numeric_limits<double>::quiet_NaN()), std::runtime_error);
    EXPECT_THROW(bad.number(-std::numeric_limits<double>::infinity()), std::runtime_error);
}

}  // namespace
}  // namespace daiPlugin
}  // namespace lumorix
