/*
 * Checks the calibration reader, the camera set built from its result and the choice of intrinsics
 * for one frame. Small helpers assemble JSON around a valid camera, so that a table row shows only
 * what differs from a good document; read() returns the parsed record, while refusal() returns the
 * error text after checking that the record was left alone. Some refusals are repeated through the
 * session builder, which must report them as the same kind of exception. The last tests skip JSON:
 * they build cameras by hand, let Calibration::create settle the shared odometry::Parameters, and
 * only then query the result with those same parameters.
 */
#include "api/calibration.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumorix/vio.hpp"
#include "parameters/command_line_parameters.hpp"

namespace {

// Matrices are written row by row, as the reader expects them; this text is pasted into documents
// wherever the pose itself does not matter.
const char kIdentity[] = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
// A quarter turn about z with the translation (0.1, 0.2, 0.3). The matrix is not symmetric, so
// reading rows as columns would fail the comparisons, and it still passes the rigid transform
// checks.
const char kShifted[] = "[[0,-1,0,0.1],[1,0,0,0.2],[0,0,1,0.3],[0,0,0,1]]";

// Focal lengths every camera needs; keys in `extra` given again replace them
// (the last of repeated keys wins).
const char kFocalLengths[] = ",\"focalLengthX\":400,\"focalLengthY\":400";

// Builds one camera object with the identity pose. `extra` goes in just before the closing brace
// and must bring its own leading comma, as in ",\"imageWidth\":0". `model` is pasted in without
// escaping, so JSON escapes in it reach the parser as written.
std::string camera(const std::string &model, const std::string &extra = "") {
    return "{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":\"" + model + "\"" + kFocalLengths + extra +
           "}";
}

// The record is taken by value, so several reads can start from the same preset without changing
// it. An exception from the reader is not caught here and fails the calling test.
CommandLineParameters read(const std::string &text, CommandLineParameters parameters = CommandLineParameters(0, nullptr)) {
    std::istringstream in(text);
    api::parseCalibrationJson(parameters, in);
    return parameters;
}

TEST(CalibrationJson, ReadsEveryField) {
    // One document uses each documented key except the alternative "distortionCoefficient", plus
    // an unknown key inside the camera and one at the top level, which must not disturb the rest.
    const CommandLineParameters p = read(
        "{\"cameras\":[{\"imuToCamera\":" + std::string(kShifted) +
        ",\"model\":\"kannala-brandt4\",\"focalLengthX\":400.5,\"focalLengthY\":401,\"principalPointX\":320.25,"
        "\"principalPointY\":240,\"distortionCoefficients\":[0.1,-0.2,0.03,-0.004],\"imageWidth\":640.9,"
        "\"imageHeight\":480,\"shutterRollTimeSeconds\":0.02,\"rollingShutterLeftToRight\":true,\"unknown\":{}}],"
        "\"lidars\":[{\"imuToLidar\":" + std::string(kShifted) + ",\"model\":\"Ouster OS0-64\"},"
        "{\"imuToLidar\":" + std::string(kIdentity) + ",\"model\":\"RoboSense M1\"}],"
        "\"imuToOutput\":" + std::string(kShifted) + ",\"imuToGnss\":[0,0,0.1],\"other\":1}");
    // Must stop the test on a mismatch, because the next line takes a reference to element 0.
    ASSERT_EQ(p.cameras.size(), 1u);
    const api::CameraCalibration &c = p.cameras[0];
    Eigen::Matrix4d shifted;
    shifted << 0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1;
    // Exact comparison is sound here: the same decimal text gives the same double in the JSON and
    // in the C++ literals.
    EXPECT_EQ(c.imuToCamera, shifted);
    EXPECT_EQ(c.intrinsics.model, 1);
    EXPECT_EQ(c.intrinsics.focalLengthX, 400.5);
    EXPECT_EQ(c.intrinsics.focalLengthY, 401.0);
    EXPECT_EQ(c.intrinsics.principalPointX, 320.25);
    EXPECT_EQ(c.intrinsics.principalPointY, 240.0);
    EXPECT_EQ(c.intrinsics.distortionCoefficients, (std::vector<double>{0.1, -0.2, 0.03, -0.004}));
    // The document has no key for the field of view, so this is the value a camera has without
    // one.
    EXPECT_EQ(c.intrinsics.fieldOfView, 180.0f);
    // The document says 640.9: the fraction is cut off, where rounding would give 641.
    EXPECT_EQ(c.imageWidth, 640);
    EXPECT_EQ(c.imageHeight, 480);
    EXPECT_EQ(c.shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(c.rollingShutterLeftToRight);
    // Set because camera 0 is a Kannala-Brandt camera.
    EXPECT_TRUE(p.parameters.tracker.forceKannalaBrandtModel);
    EXPECT_FALSE(p.parameters.tracker.checkPixelValidity);  // a switch of its own
    ASSERT_EQ(p.parameters.lidars.size(), 2u);
    // Lidar names become numeric codes too: "Ouster OS0-64" is 1 and, below, "RoboSense M1" is 3.
    // Their order in the document is kept.
    EXPECT_EQ(p.parameters.lidars[0].model, 1);
    EXPECT_EQ(p.parameters.lidars[0].imuToLidar, shifted);
    EXPECT_EQ(p.parameters.lidars[1].model, 3);
    EXPECT_EQ(p.parameters.imuToOutput, shifted);
    EXPECT_EQ(p.parameters.imuToGnss, Eigen::Vector3d(0, 0, 0.1));
}

TEST(CalibrationJson, DocumentTable) {
    // A record that already holds values, so that each case shows which of them the reader
    // replaces and which it keeps.
    CommandLineParameters configured(0, nullptr);
    configured.parameters.imuToOutput(0, 3) = 5.0;  // as a configuration could set it
    configured.parameters.imuToGnss = {1, 2, 3};
    configured.parameters.lidars.push_back({});
    // More cameras than some documents have: a reader that appended, or skipped an empty list,
    // would leave a wrong count.
    configured.cameras.resize(3);

    struct Case {
        const char *name;
        std::string text;
        std::vector<int> models;  // per camera
        // Expected forceKannalaBrandtModel, which depends on cameras 0 and 1 only.
        bool force;
        // Expected coefficients of camera 0; not looked at when the document has no cameras.
        std::vector<double> firstCoefficients;
    };
    // Model codes used here are 0 for pinhole, 1 for both Kannala-Brandt names, 2 for
    // Brown-Conrady and 4 for omnidirectional. In the case with both coefficient keys,
    // "distortionCoefficients" holds two values, which Brown-Conrady could not take; the case
    // passes only if the eight values of "distortionCoefficient" are used. The omnidirectional
    // camera repeats its focal lengths, and the later 700 replaces the 400 from camera().
    const Case cases[] = {
        {"no cameras", "{\"cameras\":[]}", {}, false, {}},
        {"cameras null", "{\"cameras\":null,\"lidars\":null}", {}, false, {}},
        {"null document", "null", {}, false, {}},
        {"empty lidars object", "{\"lidars\":{}}", {}, false, {}},
        {"the second coefficient key wins",
         "{\"cameras\":[" +
             camera("brown-conrady",
                    ",\"distortionCoefficient\":[0.1,-0.2,0,0,0.05,0,0,3],\"distortionCoefficients\":[1,2]") +
             "]}",
         {2}, false, {0.1, -0.2, 0, 0, 0.05, 0, 0, 3}},
        {"third fisheye does not force",
         "{\"cameras\":[" + camera("pinhole") + "," + camera("pinhole") + "," + camera("kannala-brandt4") + "]}",
         {0, 0, 1}, false, {}},
        {"second omnidirectional forces",
         "{\"cameras\":[" + camera("pinhole") + "," +
             camera("omnidir", ",\"focalLengthX\":700,\"focalLengthY\":700,\"distortionCoefficients\":[0,0,0,0.9,0,0]") +
             "]}",
         {0, 4}, true, {}},
        {"kannala-brandt18", "{\"cameras\":[" + camera("kannala-brandt18") + "]}", {1}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `configured` is copied for each case, so no case sees what an earlier one read.
        const CommandLineParameters p = read(c.text, configured);
        // The loop below indexes p.cameras by the expected count, so a mismatch has to end the
        // test first.
        ASSERT_EQ(p.cameras.size(), c.models.size());
        for (std::size_t i = 0; i < c.models.size(); ++i) EXPECT_EQ(p.cameras[i].intrinsics.model, c.models[i]);
        if (!c.models.empty()) {
            EXPECT_EQ(p.cameras[0].intrinsics.distortionCoefficients, c.firstCoefficients);
        }
        EXPECT_EQ(p.parameters.tracker.forceKannalaBrandtModel, c.force);
        // Always replaced: identity without "imuToOutput", no lidars without "lidars".
        EXPECT_EQ(p.parameters.imuToOutput, Eigen::Matrix4d::Identity());
        // The lidar pushed into the preset must be gone.
        EXPECT_TRUE(p.parameters.lidars.empty());
        // Kept without "imuToGnss".
        EXPECT_EQ(p.parameters.imuToGnss, Eigen::Vector3d(1, 2, 3));
    }
    // The flag is set, never cleared.
    configured.parameters.tracker.forceKannalaBrandtModel = true;
    // A lone pinhole camera does not set the flag by itself, so a true value can only have
    // survived from the preset.
    EXPECT_TRUE(read("{\"cameras\":[" + camera("pinhole") + "]}", configured).parameters.tracker.forceKannalaBrandtModel);
}

// The message of the std::runtime_error that reading `text` throws; the
// record given must come back unchanged.
std::string refusal(const std::string &text) {
    // Starts without cameras, so a camera found after the refusal was stored by the failed read.
    CommandLineParameters parameters(0, nullptr);
    // A recognisable value: the documents of withCamera1() carry "imuToGnss" as zeros, so storing
    // any part before all of it is checked would show as a change here.
    parameters.parameters.imuToGnss = Eigen::Vector3d(1, 2, 3);
    try {
        std::istringstream in(text);
        api::parseCalibrationJson(parameters, in);
    } catch (const std::runtime_error &e) {
        // The reader has to finish its checks before it touches the caller's record; these two
        // expectations hold it to that for each refused document.
        EXPECT_TRUE(parameters.cameras.empty()) << text;
        EXPECT_EQ(parameters.parameters.imuToGnss, Eigen::Vector3d(1, 2, 3)) << text;
        return e.what();
    }
    // An empty text means the document was read without an error, which some tests expect.
    // Exceptions of other types are not caught and fail the test.
    return "";
}

// Puts the camera under test second, after a valid pinhole, so that a message naming camera 1
// proves the index is the real one and not a fixed 0. `extra` needs a leading comma, as for
// camera().
std::string withCamera1(const std::string &imuToCamera, const std::string &extra = "") {
    return "{\"cameras\":[" + camera("pinhole") + ",{\"imuToCamera\":" + imuToCamera + ",\"model\":\"pinhole\"" +
           kFocalLengths + extra + "}],\"imuToGnss\":[0,0,0]}";
}

// Lacks the bottom row 0 0 0 1; the reader must refuse it rather than fill the row in.
const char kThreeRows[] = "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]";

/// A document the reader must refuse, and the message it refuses it with.
struct DamagedDocument {
    // Owns its text because most rows are joined from helper calls when the table is initialised.
    std::string text;
    // Compared in full, so rewording a message in the reader means changing it here as well.
    const char *message;
};

// Some rows also fix the order of the checks. A three-row matrix is reported although the focal
// lengths are missing too; a height of -1e10 is out of range, not merely non-positive; and -1e20
// among five Brown-Conrady coefficients is reported for its size, not for the wrong count. 1e999
// does not fit a double, so the JSON parser itself rejects it, while 1e300 parses and meets the
// 1e6 limit. diag(-1, 1, 1) satisfies R^T R = I, so only a separate reflection check can refuse
// it.
const DamagedDocument kDamagedDocuments[] = {
    {"{\"cameras\":[", "Malformed calibration.json file."},
    {"// comment\n{}", "Malformed calibration.json file."},
    {"[1,2]", "calibration.json: the document is not an object."},
    {"{\"cameras\":[" + camera("pinhole") + ",{\"model\":\"pinhole\"}]}",
     "calibration.json: Field `imuToCamera` is missing for camera 1."},
    {"{\"cameras\":[5]}", "calibration.json: Field `imuToCamera` is missing for camera 0."},
    {"{\"cameras\":[{\"imuToCamera\":" + std::string(kIdentity) + "}]}",
     "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, `kannala-brandt4` or "
     "`brown-conrady`."},
    {"{\"cameras\":[{\"imuToCamera\":" + std::string(kThreeRows) + ",\"model\":\"pinhole\"}]}",
     "calibration.json: `imuToCamera` must be a 4x4 matrix."},
    {"{\"imuToOutput\":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,1]]}",
     "calibration.json: `imuToOutput` must be a 4x4 matrix."},
    {"{\"imuToGnss\":[0,0]}", "calibration.json: `imuToGnss` must have exactly 3 elements."},
    {"{\"lidars\":[{\"imuToLidar\":" + std::string(kIdentity) + ",\"model\":\"Hesai PandarXT-32\"},{\"imuToLidar\":" +
         kIdentity + ",\"model\":\"Hesai PandarXT-32\"}]}",
     "Multiple lidars with the same model are not supported."},
    {"{\"lidars\":[{\"imuToLidar\":" + std::string(kIdentity) + ",\"model\":\"Velodyne\"}]}",
     "Unknown lidar model `Velodyne`."},
    {"{\"lidars\":[{\"model\":\"RoboSense M1\"}]}", "calibration.json: Json has no key: imuToLidar"},
    {"{\"cameras\":[" + camera("pinhole", ",\"imageWidth\":1e10") + "]}",
     "calibration.json: `imageWidth` of camera 0 is out of range."},
    {"{\"cameras\":[" + camera("pinhole", ",\"imageHeight\":-1e10") + "]}",
     "calibration.json: `imageHeight` of camera 0 is out of range."},
    // An image size below a pixel describes no image.
    {withCamera1(kIdentity, ",\"imageWidth\":0"), "calibration.json: `imageWidth` of camera 1 must be positive."},
    {withCamera1(kIdentity, ",\"imageWidth\":-640"), "calibration.json: `imageWidth` of camera 1 must be positive."},
    {withCamera1(kIdentity, ",\"imageHeight\":0.5"),
     "calibration.json: `imageHeight` of camera 1 must be positive."},
    {"{\"cameras\":[" + camera("pinhole", ",\"imageHeight\":\"480\"") + "]}",
     "calibration.json: `imageHeight` of camera 0 is not a number."},
    // Values of the wrong type, which nlohmann-json would have thrown as its own type errors.
    {"{\"cameras\":[" + camera("pinhole", ",\"focalLengthX\":\"500\"") + "]}",
     "calibration.json: `focalLengthX` of camera 0 is not a number."},
    {"{\"cameras\":[" + camera("pinhole", ",\"focalLengthX\":[30]") + "]}",
     "calibration.json: `focalLengthX` of camera 0 is not a number."},
    {"{\"cameras\":[" + camera("pinhole", ",\"rollingShutterLeftToRight\":1") + "]}",
     "calibration.json: `rollingShutterLeftToRight` of camera 0 is not a boolean."},
    {"{\"cameras\":[{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":5}]}",
     "calibration.json: `model` of camera 0 is not a text."},
    {"{\"cameras\":[" + camera("pinhole", ",\"distortionCoefficients\":\"none\"") + "]}",
     "calibration.json: `distortionCoefficients` of camera 0 is not a list."},
    {"{\"cameras\":[{\"imuToCamera\":[[1,0,0,\"0\"],[0,1,0,0],[0,0,1,0],[0,0,0,1]],\"model\":\"pinhole\"}]}",
     "calibration.json: `imuToCamera` is not a number."},
    {"{\"lidars\":[{\"imuToLidar\":" + std::string(kIdentity) + "}]}",
     "calibration.json: a lidar's `model` is missing or not a text."},
    {"{\"cameras\":{\"a\":1}}", "calibration.json: `cameras` is not a list."},
    {"{\"cameras\":\"x\"}", "calibration.json: `cameras` is not a list."},
    {"{\"cameras\":[{\"imuToCamera\":{\"a\":1,\"b\":2,\"c\":3,\"d\":4},\"model\":\"pinhole\"}]}",
     "calibration.json: `imuToCamera` must be a 4x4 matrix."},
    {"{\"lidars\":{\"a\":1}}", "calibration.json: `lidars` is not a list."},
    // Impossible geometry, named by camera and field.
    {withCamera1("[[0,0,0,0.1],[0,0,0,0],[0,0,0,0],[0,0,0,1]]"),
     "calibration.json: `imuToCamera` of camera 1: the rotation block is not orthonormal (tolerance 0.050000)."},
    {withCamera1("[[2,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"),
     "calibration.json: `imuToCamera` of camera 1: the rotation block is not orthonormal (tolerance 0.050000)."},
    {withCamera1("[[1,0.5,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"),
     "calibration.json: `imuToCamera` of camera 1: the rotation block is not orthonormal (tolerance 0.050000)."},
    {withCamera1("[[-1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"),
     "calibration.json: `imuToCamera` of camera 1: the rotation block is a reflection."},
    {withCamera1("[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,1,1]]"),
     "calibration.json: `imuToCamera` of camera 1: the last row is not 0 0 0 1."},
    {withCamera1("[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,2]]"),
     "calibration.json: `imuToCamera` of camera 1: the last row is not 0 0 0 1."},
    {withCamera1(kIdentity, ",\"focalLengthX\":0"), "calibration.json: `focalLengthX` of camera 1 must be positive."},
    {withCamera1(kIdentity, ",\"focalLengthY\":-400"),
     "calibration.json: `focalLengthY` of camera 1 must be positive."},
    {withCamera1("[[1,0,0,1e999],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"), "Malformed calibration.json file."},
    // Intrinsics no camera has: finite doubles, but projections through them
    // overflow float pixel coordinates and int pixel indices.
    {withCamera1(kIdentity, ",\"principalPointX\":1e39"),
     "calibration.json: `principalPointX` of camera 1 is out of range (at most 1e6 in magnitude)."},
    {withCamera1(kIdentity, ",\"principalPointY\":18446744073709551615"),
     "calibration.json: `principalPointY` of camera 1 is out of range (at most 1e6 in magnitude)."},
    {withCamera1(kIdentity, ",\"principalPointX\":-1e7"),
     "calibration.json: `principalPointX` of camera 1 is out of range (at most 1e6 in magnitude)."},
    {withCamera1(kIdentity, ",\"focalLengthX\":1e300"),
     "calibration.json: `focalLengthX` of camera 1 is out of range (at most 1e6 in magnitude)."},
    {withCamera1(kIdentity, ",\"focalLengthY\":18446744073709551615"),
     "calibration.json: `focalLengthY` of camera 1 is out of range (at most 1e6 in magnitude)."},
    {"{\"cameras\":[" + camera("brown-conrady", ",\"distortionCoefficients\":[0.1,-1e20,0,0,0]") + "]}",
     "calibration.json: `distortionCoefficients` of camera 0 is out of range (at most 1e6 in magnitude)."},
    {"{\"cameras\":[" + camera("pinhole", ",\"principalPointX\":1e999") + "]}", "Malformed calibration.json file."},
};

TEST(CalibrationJson, DamagedDocumentsThrowNamingTheProblem) {
    // An accepted document gives an empty text and so fails as a mismatch. refusal() also checks
    // the untouched record for each row.
    for (const DamagedDocument &c : kDamagedDocuments) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// A model name outside the list is refused, naming the camera, the `model`
// field, the name as written and the known names: read as some other model
// (a pinhole without its coefficients), a misspelt one gave wrong geometry.
// Whatever the camera's other fields, and also when the session is built.
TEST(CalibrationJson, AnUnknownModelNameIsRefusedNamingTheCameraTheFieldAndTheKnownNames) {
    // Builds the whole expected message; `quoted` must include its quotation marks.
    const auto message = [](int camera, const std::string &quoted) {
        return "calibration.json: `model` of camera " + std::to_string(camera) + " is the unknown model " + quoted +
               " (known models: pinhole, kannala-brandt4, kannala-brandt18, brown-conrady, omnidir).";
    };
    // A valid camera with the eight coefficients its model needs. It stands first in the documents
    // below, and closes the list of known names at the end.
    const std::string brownConrady = camera("brown-conrady", ",\"distortionCoefficients\":[0,0,0,0,0,0,0,0]");
    struct Case {
        std::string camera;  // as camera 1
        std::string quoted;  // the name as the message quotes it
    };
    // Names are matched exactly: a capital letter, a trailing space or a missing number suffix is
    // enough to be refused. In the escape case the JSON holds a line feed and an e with acute
    // accent; the message writes the line feed as backslash and n, which keeps it on one line, and
    // the accented letter as its two UTF-8 bytes C3 A9.
    const Case cases[] = {
        {camera("fisheye-x", ",\"distortionCoefficients\":[0.1,-0.2,0.03,0,0,0,0,0]"), "\"fisheye-x\""},
        {camera("kannala-brandt8"), "\"kannala-brandt8\""},
        {camera(""), "\"\""},
        {camera("Pinhole"), "\"Pinhole\""},
        {camera("pinhole "), "\"pinhole \""},
        {camera("kannala-brandt"), "\"kannala-brandt\""},
        {camera("a\\nb\\u00e9"), "\"a\\nb\xc3\xa9\""},
        // Without focal lengths too: the name is what is wrong.
        {"{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":\"fisheye62\"}", "\"fisheye62\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.camera);
        const std::string document = "{\"cameras\":[" + brownConrady + "," + c.camera + "]}";
        testing::internal::CaptureStderr();
        EXPECT_EQ(refusal(document), message(1, c.quoted));
        // The exception is the only report; nothing may be printed beside it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The first camera so named is the one named.
    EXPECT_EQ(refusal("{\"cameras\":[" + camera("fisheye62") + "," + camera("pinhole") + "," + camera("weird") + "]}"),
              message(0, "\"fisheye62\""));
    // At build time, as the session's std::runtime_error.
    std::string error;
    try {
        // The builder reads the calibration inside build(), so the refusal arrives before any
        // frame is added.
        lumorix::Vio::builder()
            .setConfigurationYAML("useStereo: false\n")
            .setCalibrationJSON("{\"cameras\":[" + camera("fisheye-x") + "]}")
            .build();
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    // `error` stays empty if build() succeeds, so an accepted name fails here.
    EXPECT_EQ(error, message(0, "\"fisheye-x\""));
    // The five names read without a word.
    testing::internal::CaptureStderr();
    // Each camera carries a coefficient count its model accepts, so that nothing but the name is
    // under test.
    const CommandLineParameters p =
        read("{\"cameras\":[" + camera("pinhole", ",\"distortionCoefficients\":[0.1,-0.2,0.03]") + "," +
             camera("kannala-brandt4") + "," + camera("kannala-brandt18") + "," +
             camera("omnidir", ",\"distortionCoefficients\":[0,0,0,0.5,0,0]") + "," + brownConrady + "]}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(p.cameras.size(), 5u);
    // In document order: pinhole, the two Kannala-Brandt names, which share code 1, omnidir and
    // brown-conrady.
    const int codes[] = {0, 1, 1, 4, 2};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.cameras[i].intrinsics.model, codes[i]) << i;
}

TEST(CalibrationJson, NearlyOrthonormalRotationsWrittenWithFewDigitsAreRead) {
    // Two and three significant digits, as hand-written calibrations have them.
    EXPECT_EQ(refusal(withCamera1("[[0.01,-0.99,0.02,0.05],[0.99,0.01,0.0,-0.01],[0.0,0.02,0.99,0.0],[0,0,0,1]]")),
              "");
    // Here 2 * 0.707^2 = 0.999698, so the error is only about 0.0003.
    EXPECT_EQ(refusal(withCamera1("[[0.707,-0.707,0,0],[0.707,0.707,0,0],[0,0,1,0],[0,0,0,1]]")), "");
}

// Cameras the reader once accepted and a session then ended the process on
// when the first frame built them, as camera 1 of a session's calibration:
// refused when the session is built, with the calibration's
// std::runtime_error naming the camera and the field. Their neighbours that
// can run are still built.
TEST(CalibrationJson, CamerasASessionWouldEndTheProcessOnAreRefusedAtBuild) {
    // `list` is the bare comma-separated values without brackets; `extra` follows the list and
    // needs its own leading comma.
    const auto coefficients = [](const std::string &model, const std::string &list, const std::string &extra = "") {
        return camera(model, ",\"distortionCoefficients\":[" + list + "]" + extra);
    };
    struct Case {
        std::string camera1;
        std::string message;  // empty: the session is built
    };
    // These three texts end just before the number, so that each case appends the count it
    // supplies and a full stop.
    const std::string pinhole = "`distortionCoefficients` of camera 1: a pinhole camera takes 0, 3 or 8 "
                                "coefficients (or the single 0), not ";
    const std::string brownConrady = "`distortionCoefficients` of camera 1: a brown-conrady camera takes 8 "
                                     "coefficients, not ";
    const std::string omnidir = "`distortionCoefficients` of camera 1: an omnidir camera takes 6 coefficients, not ";
    // Accepted neighbours stand beside the refused counts, so a check that became too strict fails
    // as well. For omnidir, xi values of 1.5 and -0.1 lie on either side of [0, 1], and six zeros
    // show that the lower bound itself is allowed. With both coefficient keys present, the message
    // must name "distortionCoefficient", the one in use, although the other list has a valid three
    // values.
    const Case cases[] = {
        // Pinhole ("x:77" when the camera is built).
        {coefficients("pinhole", "0.1"), pinhole + "1."},
        {coefficients("pinhole", "0.1,0.01"), pinhole + "2."},
        {coefficients("pinhole", "0.1,0.01,0,0"), pinhole + "4."},
        {coefficients("pinhole", "0.1,0.01,0,0,0,0,0"), pinhole + "7."},
        {coefficients("pinhole", "0.1,0.01,0,0,0,0,0,0,0"), pinhole + "9."},
        {camera("pinhole", ",\"distortionCoefficients\":[0.1,0.01,0],\"distortionCoefficient\":[0.1,0.01]"),
         "`distortionCoefficient` of camera 1: a pinhole camera takes 0, 3 or 8 coefficients (or the single 0), "
         "not 2."},
        {coefficients("pinhole", ""), ""},
        {coefficients("pinhole", "0"), ""},
        {coefficients("pinhole", "0.1,0.01,0.001"), ""},
        {coefficients("pinhole", "0.1,-0.2,0,0,0.05,0,0,0"), ""},
        // Brown-Conrady ("x:102").
        {camera("brown-conrady"), brownConrady + "0."},
        {coefficients("brown-conrady", "0.1,-0.2,0,0,0.05"), brownConrady + "5."},
        {coefficients("brown-conrady", "0.1,-0.2,0,0,0.05,0,0,0,0"), brownConrady + "9."},
        {coefficients("brown-conrady", "0.1,-0.2,0,0,0.05,0,0,0"), ""},
        // Omnidirectional ("x:88", "x:97").
        {camera("omnidir", ",\"focalLengthX\":700,\"focalLengthY\":700"), omnidir + "0."},
        {coefficients("omnidir", "-0.25,0.07,0,0.9,0", ",\"focalLengthX\":700,\"focalLengthY\":700"), omnidir + "5."},
        {coefficients("omnidir", "-0.25,0.07,0,1.5,0,0", ",\"focalLengthX\":700,\"focalLengthY\":700"),
         "`distortionCoefficients` of camera 1: the omnidir xi (the fourth coefficient) is not in [0, 1]."},
        {coefficients("omnidir", "-0.25,0.07,0,-0.1,0,0"),
         "`distortionCoefficients` of camera 1: the omnidir xi (the fourth coefficient) is not in [0, 1]."},
        {coefficients("omnidir", "-0.25,0.07,0,0.9,0.001,-0.002", ",\"focalLengthX\":700,\"focalLengthY\":700"), ""},
        {coefficients("omnidir", "0,0,0,0,0,0"), ""},
        // Kannala-Brandt takes any count (18: the full model, else up to four).
        {coefficients("kannala-brandt4", "0.1"), ""},
        {coefficients("kannala-brandt4", "0.1,-0.02"), ""},
        {coefficients("kannala-brandt18", "0.01,0.02,0,0"), ""},
        {coefficients("kannala-brandt18", "-0.01,0.01,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"), ""},
        // Focal lengths ("No focal lengths found" at the first frame).
        {"{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":\"pinhole\"}",
         "`focalLengthX` of camera 1 is missing."},
        {"{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":\"pinhole\",\"focalLengthX\":400}",
         "`focalLengthY` of camera 1 is missing."},
        {camera("pinhole", ",\"focalLengthX\":0"), "`focalLengthX` of camera 1 must be positive."},
        {camera("pinhole", ",\"focalLengthY\":-1"), "`focalLengthY` of camera 1 must be positive."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.camera1);
        // Camera 0 is valid in each document, so a refusal can only come from camera 1.
        const std::string document = "{\"cameras\":[" + camera("pinhole", ",\"imageWidth\":640") + "," +
                                     c.camera1 + "]}";
        std::string error;
        try {
            // Stereo is off, yet camera 1 must still be checked. A session that does get built is
            // a temporary and is destroyed at the end of this statement.
            lumorix::Vio::builder().setConfigurationYAML("useStereo: false\n").setCalibrationJSON(document).build();
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        if (c.message.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(error.rfind("calibration.json: ", 0), 0u) << error;
            // The table leaves out the common prefix, hence a search instead of a full comparison.
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

// Builds a camera directly, past the reader's checks, so it can hold what a document may not, such
// as a focal length of -1. In cx and cy, -1 means not given.
api::CameraCalibration calibrated(double f, double cx, double cy, int model = 0) {
    api::CameraCalibration c;
    c.imuToCamera = Eigen::Matrix4d::Identity();
    // A translation with three different non-zero parts lets a wrongly applied turn show up in the
    // position as well as in the rotation.
    c.imuToCamera.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.2, 0.3);
    c.intrinsics.model = model;
    c.intrinsics.focalLengthX = c.intrinsics.focalLengthY = f;
    c.intrinsics.principalPointX = cx;
    c.intrinsics.principalPointY = cy;
    // Only model 1 gets coefficients. Other models keep an empty list, Brown-Conrady included,
    // which the reader would refuse but create() and resolveIntrinsics() accept here.
    c.intrinsics.distortionCoefficients = model == 1 ? std::vector<double>{0.01, 0.02, 0.0, 0.0} : std::vector<double>{};
    c.shutterRollTimeSeconds = 0.01;
    return c;
}

TEST(Calibration, TimeShiftAveraging) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With both shifts given, 0.01 and 0.03 average to 0.02. With only the second, the first
    // counts as 0, so 0.03 becomes 0.015 and a warning is printed. A second shift of 0 means none,
    // so 0.01 is kept and not halved.
    const struct {
        double timeShift, second, expected;
        bool warns;
    } cases[] = {
        {0.01, 0.03, 0.02, false},
        {0.0, 0.03, 0.015, true},
        {0.01, 0.0, 0.01, false},
        {0.0, nan, nan, true},  // NaN counts as given
    };
    for (const auto &c : cases) {
        odometry::Parameters p;
        p.odometry.timeShift = c.timeShift;
        p.odometry.secondCameraTimeShift = c.second;
        testing::internal::CaptureStderr();
        // Empty camera and scale lists are allowed. The returned set is dropped, since the outcome
        // under test is written into `p`.
        api::Calibration::create({}, {}, p);
        const std::string warning = testing::internal::GetCapturedStderr();
        // NaN is not equal to itself, so EXPECT_DOUBLE_EQ could not pass for this case.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(p.odometry.timeShift));
        } else {
            EXPECT_DOUBLE_EQ(p.odometry.timeShift, c.expected);
        }
        EXPECT_EQ(warning, c.warns ? "Lumorix WARN: Time shift provided only for second camera.\n" : "");
    }
}

TEST(Calibration, ScalingUpsideDownAndOutputCamera) {
    odometry::Parameters p;
    p.tracker.secondCameraUpsideDown = true;
    p.odometry.outputCameraPose = true;
    // Camera 0 has no principal point and camera 1 has one, to tell a scaled value from a missing
    // one.
    const api::CameraCalibrationList cameras = {calibrated(600, -1, -1), calibrated(600, 330, 250)};
    // `p` is both input and output: the two switches set above are read, and imuToOutput is
    // written.
    const std::unique_ptr<api::Calibration> calibration = api::Calibration::create(cameras, {0.5, 1.0}, p);

    const api::CameraCalibration first = calibration->getCameraCalibration(0);
    EXPECT_EQ(first.intrinsics.focalLengthX, 300.0);
    // Scaling the marker would turn -1 into -0.5.
    EXPECT_EQ(first.intrinsics.principalPointX, -1.0);  // not given stays not given
    EXPECT_EQ(calibration->getCameraCalibration(1).intrinsics.focalLengthX, 600.0);

    // Comes from outputCameraPose; without that switch imuToOutput would not take camera 0's pose.
    EXPECT_EQ(p.imuToOutput, cameras[0].imuToCamera);
    EXPECT_EQ(calibration->getImuToCamera(0), cameras[0].imuToCamera);
    // A half turn about the optical axis negates x and y. It is applied on the left, in camera
    // coordinates, so the translation (0.1, 0.2, 0.3) becomes (-0.1, -0.2, 0.3). Two sign changes
    // keep it a rotation, not a reflection.
    const Eigen::Matrix4d flipped = Eigen::Vector4d(-1, -1, 1, 1).asDiagonal() * cameras[1].imuToCamera;
    EXPECT_EQ(calibration->getImuToCamera(1), flipped);
    // The turned pose must be the same through each of the three accessors; a caller may use any
    // of them.
    EXPECT_EQ(calibration->imuToCameras()[1], flipped);
    EXPECT_EQ(calibration->getCameraCalibration(1).imuToCamera, flipped);
    ASSERT_EQ(calibration->cameraTimings().size(), 2u);
    EXPECT_EQ(calibration->cameraTimings()[1].shutterRollTimeSeconds, 0.01);

    // Index 2 is the first one past the two cameras, where an off-by-one check would slip.
    for (std::size_t index : {std::size_t(2), std::size_t(100)}) {
        EXPECT_THROW(calibration->getImuToCamera(index), std::out_of_range);
        // Caught by hand instead of with EXPECT_THROW because the message text is part of the
        // contract.
        try {
            calibration->getCameraCalibration(index);
            ADD_FAILURE();
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    // A scale for every camera is required.
    EXPECT_THROW(api::Calibration::create(cameras, {1.0}, p), std::out_of_range);
}

TEST(Calibration, ResolveIntrinsics) {
    odometry::Parameters p;
    p.tracker.secondCameraUpsideDown = true;
    p.tracker.forceKannalaBrandtModel = true;
    // Camera 0 is Kannala-Brandt and scaled by 0.5, camera 1 is a pinhole mounted upside down, and
    // camera 2 has a calibrated principal point.
    const std::unique_ptr<api::Calibration> calibration = api::Calibration::create(
        {calibrated(600, -1, -1, 1), calibrated(500, -1, -1, 0), calibrated(450, 100, 50, 2)}, {0.5, 1.0, 1.0}, p);

    struct Case {
        const char *name;
        std::size_t camera;
        // Order is focal length x, y, then principal point x, y; {} leaves all four at -1, so
        // nothing comes from the frame.
        api::CameraParameters frame;
        double fx, fy, cx, cy;
        int model;
    };
    // Frames are 640 x 480. Camera 0 has 600 * 0.5 = 300 as focal length and falls back to the
    // centre (320, 240). For camera 1 the point (100, 50) mirrors to (640 - 100, 480 - 50) = (540,
    // 430), while the centre stays where it is. The last row gives only the y focal length, which
    // shows that each value falls back on its own: 450 from the calibration beside 710 from the
    // frame.
    const Case cases[] = {
        {"image centre", 0, {}, 300, 300, 320, 240, 1},
        {"upside down: the centre mirrors onto itself", 1, {}, 500, 500, 320, 240, 0},
        {"upside down mirrors a given point", 1, {-1, -1, 100, 50}, 500, 500, 540, 430, 0},
        {"frame values win", 2, {700, 710, 300, 200}, 700, 710, 300, 200, 2},
        {"calibrated point", 2, {-1, 710, -1, -1}, 450, 710, 100, 50, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the same `p` that create() was given, since the mirroring for camera 1 is decided
        // from its secondCameraUpsideDown.
        const api::CameraIntrinsics k = api::resolveIntrinsics(*calibration, c.frame, 640, 480, c.camera, p);
        EXPECT_EQ(k.focalLengthX, c.fx);
        EXPECT_EQ(k.focalLengthY, c.fy);
        EXPECT_EQ(k.principalPointX, c.cx);
        EXPECT_EQ(k.principalPointY, c.cy);
        // The calibrated model, even with the Kannala-Brandt model forced.
        EXPECT_EQ(k.model, c.model);
        // Four values for camera 0 and an empty list for the other two.
        EXPECT_EQ(k.distortionCoefficients, calibration->getCameraCalibration(c.camera).intrinsics.distortionCoefficients);
        EXPECT_EQ(k.fieldOfView, 180.0f);
    }
}

// The DeathTest suffix makes GoogleTest run this suite before the others, which matters because
// death tests start a child process and are best run before threads exist.
TEST(CalibrationDeathTest, NoFocalLengthIsFatal) {
    odometry::Parameters p;
    // create() accepts a camera without a focal length; the process ends only when the intrinsics
    // are resolved.
    const std::unique_ptr<api::Calibration> calibration = api::Calibration::create({calibrated(-1, 320, 240)}, {1.0}, p);
    // The call runs in a child process, and its standard error is matched against a regular
    // expression, hence the escaped full stops. The empty frame parameters give no focal length to
    // fall back on.
    EXPECT_DEATH(api::resolveIntrinsics(*calibration, {}, 640, 480, 0, p),
                 "Lumorix ERROR: No focal lengths found\\. Please provide values in calibration\\.json\\.");
}

}  // namespace
