/*
 * Checks the JSON text of a VIO output and the camera poses worked out from it, in the local frame
 * and about a WGS84 origin. The JSON tests start from exampleOutput, change a few fields and
 * compare with kExampleLine or with a document merged by nlohmann::json. The global pose tests go
 * through GnssFixture, which gives the converter its origin before any pose is made from it.
 * Expected camera poses are worked out separately with Eigen, so the two matrix helpers translate
 * between the storage orders.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/gnss_vio_output.hpp"
#include "api/vio_output_impl.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "util/gnss_converter.hpp"
#include "util/json_writer.hpp"

namespace {

using RowMajor4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
// Reads the sixteen values row by row. Eigen::Matrix4d stores columns first, so mapping the array
// as that type would give the transpose.
Eigen::Matrix4d outputToEigen(const lumorix::Matrix4d &m) { return Eigen::Map<const RowMajor4>(&m[0][0]); }
// The reverse of outputToEigen: assigning to the map writes through it into m, element (r, c) to
// m[r][c].
lumorix::Matrix4d toRows(const Eigen::Matrix4d &e) {
    lumorix::Matrix4d m;
    Eigen::Map<RowMajor4> map(&m[0][0]);
    map = e;
    return m;
}

// Belongs to exampleOutput: a change of a value there needs the same change here. Keys stand in
// byte order at both levels, so "w" comes before "x" in the orientation.
const char kExampleLine[] =
    "{\"acceleration\":{\"x\":0.0,\"y\":0.0,\"z\":-0.25},\"angularVelocity\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
    "\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},\"position\":{\"x\":1.5,\"y\":-2.0,\"z\":0.0},"
    "\"status\":\"TRACKING\",\"time\":12.5,\"velocity\":{\"x\":0.0,\"y\":0.0,\"z\":0.0}}";

// The orientation is listed as x, y, z, w, so the trailing 1.0 is w and the rotation is the
// identity. Velocity and angular velocity are not set here; the expected zeros come from their
// defaults.
api::InternalAPI::Output exampleOutput() {
    api::InternalAPI::Output o;
    o.pose.time = 12.5;
    o.pose.position = {1.5, -2.0, 0.0};
    o.pose.orientation = {0.0, 0.0, 0.0, 1.0};
    o.acceleration = {0.0, 0.0, -0.25};
    o.status = lumorix::TrackingStatus::TRACKING;
    return o;
}

// ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them, and
// a wrong order in the output would go unnoticed.
std::vector<std::string> topLevelKeys(const std::string &text) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    for (const auto &item : document.items()) keys.push_back(item.key());
    return keys;
}

// A global pose with recognisable values, built as the session builds it.
struct GnssFixture {
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
    odometry::EnuVioOutput enu;
    GnssFixture() {
        // Called for its effect on the converter, not its result: it fixes the origin at these
        // coordinates. Tests that expect the odometry's own position back pass the same three
        // numbers to getEnuCameraPose.
        converter->toEnu({60.1, 24.9, 12.0}, 1.0, -1.0);
        enu.velocity = {0.5, -0.25, 0.125};
        // Eigen's comma initializer fills row by row. The nine values differ, so a transposed
        // covariance would not match the expected [[1,2,3],[4,5,6],[7,8,9]].
        enu.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
        enu.velocityCovariance = 0.01 * Eigen::Matrix3d::Identity();
    }
    // The owner supplies the cameras and their transforms as they are at this moment, so a test
    // that asks for camera poses has to fill both lists before calling.
    std::shared_ptr<const lumorix::GnssVioOutput> make(const api::InternalAPI::Output &owner,
                                                       const lumorix::Pose &outputPose) {
        return api::makeGnssVioOutput(owner, outputPose, enu, *converter);
    }
};

TEST(VioOutputJson, ExampleLineByteForByte) {
    const api::InternalAPI::Output o = exampleOutput();
    EXPECT_EQ(o.asJson(), kExampleLine);
    // An empty extended object changes nothing: both writers agree.
    api::InternalAPI::Output withEmptyExtras = exampleOutput();
    withEmptyExtras.extendedJson = "{}";
    EXPECT_EQ(withEmptyExtras.asJson(), kExampleLine);
    // The base class writes nothing.
    struct Bare : lumorix::VioOutput {
        lumorix::CameraPose getCameraPose(int) const override { return {}; }
    };
    EXPECT_EQ(Bare().asJson(), "");
}

TEST(VioOutputJson, KeysAndOrderWithAndWithoutGlobalPose) {
    api::InternalAPI::Output o = exampleOutput();
    for (lumorix::TrackingStatus status :
         {lumorix::TrackingStatus::INIT, lumorix::TrackingStatus::TRACKING, lumorix::TrackingStatus::LOST_TRACKING}) {
        o.status = status;
        EXPECT_EQ(topLevelKeys(o.asJson()), (std::vector<std::string>{"acceleration", "angularVelocity", "orientation",
                                                                     "position", "status", "time", "velocity"}));
    }
    // The loop leaves the last status, LOST_TRACKING, in the output.
    EXPECT_EQ(nlohmann::json::parse(o.asJson())["status"], "LOST_TRACKING");

    GnssFixture gnss;
    // The quaternion has length one (0.36 + 0.64), so its components can be expected unchanged as
    // z 0.6 and w 0.8.
    o.globalPose = gnss.make(o, {12.5, {100.0, -50.0, 3.0}, {0.0, 0.0, 0.6, 0.8}});
    const std::string text = o.asJson();
    EXPECT_EQ(topLevelKeys(text), (std::vector<std::string>{"acceleration", "angularVelocity", "globalPose",
                                                           "orientation", "position", "status", "time", "velocity"}));
    std::vector<std::string> globalKeys;
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
    for (const auto &item : ordered["globalPose"].items()) globalKeys.push_back(item.key());
    EXPECT_EQ(globalKeys, (std::vector<std::string>{"coordinates", "enuPositionCovariance", "orientation", "velocity",
                                                   "velocityCovariance"}));
    EXPECT_NE(text.find("\"coordinates\":{\"altitude\":"), std::string::npos);
    const nlohmann::json global = nlohmann::json::parse(text)["globalPose"];
    // Exact comparison on purpose: the printed digits have to read back as the very same double.
    EXPECT_EQ(global["coordinates"]["latitude"].get<double>(), o.globalPose->coordinates.latitude);
    EXPECT_EQ(global["coordinates"]["longitude"].get<double>(), o.globalPose->coordinates.longitude);
    EXPECT_EQ(global["coordinates"]["altitude"].get<double>(), o.globalPose->coordinates.altitude);
    // nlohmann compares integers and floating-point numbers by value, so 1 here equals a printed
    // 1.0.
    EXPECT_EQ(global["enuPositionCovariance"], nlohmann::json::parse("[[1,2,3],[4,5,6],[7,8,9]]"));
    EXPECT_EQ(global["orientation"], nlohmann::json::parse("{\"w\":0.8,\"x\":0.0,\"y\":0.0,\"z\":0.6}"));
    EXPECT_EQ(global["velocity"], nlohmann::json::parse("{\"x\":0.5,\"y\":-0.25,\"z\":0.125}"));
}

// The extended keys merge in byte order, keys of the output's own replace
// extended ones of the same name, and the result is what the generic compact
// writer gives for the merged document.
TEST(VioOutputJson, ExtendedKeysMergeInOrder) {
    // nlohmann::json sorts these keys itself, whatever their order in the list. The focal length
    // passes through float first, so its printed value is 458.65399169921875 and not 458.654.
    nlohmann::json extended = {
        {"biasCovarianceDiagonal", {{"accelerometerAdditive", nullptr}, {"gyroscopeAdditive", {{"x", 1e-7}}}}},
        {"biasMean", {{"accelerometerTransform", {{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}}}},
        {"focalLength", static_cast<double>(458.654f)},
        {"poseTrail", nlohmann::json::array()},
        {"positionCovariance", {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}},
        {"stationary", false},
        {"stationaryImu", true},
        {"stationaryVisual", false},
        {"travelledDistance", 13.0},
        {"travelledDistanceXY", 5.0},
        {"velocityCovariance", nullptr},
        {"time", 99.0},          // replaced by the output's own
        {"position", "stale"},   // replaced by the output's own
        {"aaa", 1.5},            // sorts before every own key
        {"zzz", {1, 2}},         // sorts after every own key
    };
    api::InternalAPI::Output o = exampleOutput();
    o.extendedJson = util::compactJson(extended);
    const std::string text = o.asJson();

    // The model of the merge: update overwrites keys that exist, so "time" goes from 99.0 to 12.5
    // and "position" from "stale" to the object.
    nlohmann::json merged = extended;
    merged.update(nlohmann::json::parse(kExampleLine));
    EXPECT_EQ(text, util::compactJson(merged));
    // Byte order puts a key before a longer one that starts with it, as "position" before
    // "positionCovariance", and "stationary" before "status" because i sorts before u.
    EXPECT_EQ(topLevelKeys(text),
              (std::vector<std::string>{"aaa", "acceleration", "angularVelocity", "biasCovarianceDiagonal", "biasMean",
                                        "focalLength", "orientation", "poseTrail", "position", "positionCovariance",
                                        "stationary", "stationaryImu", "stationaryVisual", "status", "time",
                                        "travelledDistance", "travelledDistanceXY", "velocity", "velocityCovariance",
                                        "zzz"}));
    // Text in another layout (white space, unsorted keys) is read and written
    // again: the same line.
    o.extendedJson = nlohmann::ordered_json::parse(o.extendedJson).dump(2);
    EXPECT_EQ(o.asJson(), text);
    // dump() without an indent writes no white space, so this case differs from the compact form
    // in key order alone.
    nlohmann::ordered_json unsorted = {{"zzz", {1, 2}}, {"aaa", 1.5}};
    api::InternalAPI::Output withUnsorted = exampleOutput();
    withUnsorted.extendedJson = unsorted.dump();
    // Starts again from the example, since merged still holds the many extended keys of the first
    // case.
    merged = nlohmann::json::parse(kExampleLine);
    merged["zzz"] = {1, 2};
    merged["aaa"] = 1.5;
    EXPECT_EQ(withUnsorted.asJson(), util::compactJson(merged));
    // Anything but an object adds nothing.
    for (const char *other : {"[1,2]", "not json", "{\"a\":1", "3"}) {
        // An array, two texts that do not parse (one an object cut short) and a bare number: each
        // has to leave the example line as it is.
        withUnsorted.extendedJson = other;
        EXPECT_EQ(withUnsorted.asJson(), kExampleLine) << other;
    }
    // text is still the result of the first merge. The comma after the number pins its last digit,
    // so extra digits would fail too.
    EXPECT_NE(text.find("\"focalLength\":458.65399169921875,"), std::string::npos);
    EXPECT_NE(text.find("\"stationary\":false,"), std::string::npos);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the fatal error
// does not end the test run. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST(VioOutputJsonDeathTest, InvalidStatusIsFatal) {
    api::InternalAPI::Output o = exampleOutput();
    o.status = static_cast<lumorix::TrackingStatus>(3);
    EXPECT_DEATH(o.asJson(), "Lumorix ERROR: invalid tracking status");
}

TEST(VioOutput, CameraPoseComposesOutputPoseWithCameraToOutput) {
    api::InternalAPI::Output o;
    // A quaternion holds half the angle, so this is a turn of 0.6 rad about y.
    o.pose = {3.0, {1.0, 2.0, 3.0}, {0.0, std::sin(0.3), 0.0, std::cos(0.3)}};
    Eigen::Matrix4d cameraToOutput = Eigen::Matrix4d::Identity();
    // The axis differs from that of the output pose, so the two rotations do not commute and a
    // product in the wrong order fails the comparison below.
    cameraToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
    cameraToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.05, 0.02);
    o.cameraToOutput = {toRows(cameraToOutput)};
    auto camera = std::shared_ptr<const lumorix::Camera>(
        lumorix::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480));
    o.cameras = {camera};

    const lumorix::CameraPose pose = o.getCameraPose(0);
    // Compares pointers: the pose has to hand out the same camera object, not an equal one.
    EXPECT_EQ(pose.camera, camera);
    EXPECT_EQ(pose.pose.time, 3.0);
    const Eigen::Matrix4d expected = outputToEigen(o.pose.asMatrix()) * cameraToOutput;
    EXPECT_TRUE(outputToEigen(pose.getCameraToWorldMatrix()).isApprox(expected, 1e-12));

    // One past the single camera, below zero, and far out of range. Each must throw; the line
    // after the call is reached only if it did not.
    for (int index : {1, -1, 1 << 30}) {
        try {
            o.getCameraPose(index);
            ADD_FAILURE() << index;
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    // Both lists must have the camera.
    o.cameraToOutput.push_back(toRows(Eigen::Matrix4d::Identity()));
    // Now there are two transforms but still one camera, so index 1 must go on failing.
    EXPECT_THROW(o.getCameraPose(1), std::out_of_range);
}

TEST(GnssVioOutput, EnuCameraPoseAboutAnOrigin) {
    GnssFixture gnss;
    api::InternalAPI::Output o;
    o.pose.time = 7.0;
    Eigen::Matrix4d cameraToOutput = Eigen::Matrix4d::Identity();
    cameraToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.2, 0.1, -0.3);
    o.cameraToOutput = {toRows(cameraToOutput)};
    o.cameras = {std::shared_ptr<const lumorix::Camera>(
        lumorix::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480))};
    // A turn about the vertical axis changes x and y of the camera offset and leaves its z at
    // -0.3.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()));
    // Eigen's quaternion goes in as x, y, z, w. The position of o.pose is left at its default, so
    // the 120, -80 and 4 expected further down can come only from the pose passed here.
    const std::shared_ptr<const lumorix::GnssVioOutput> g =
        gnss.make(o, {7.0, {120.0, -80.0, 4.0}, {q.x(), q.y(), q.z(), q.w()}});

    // At its own coordinates the camera sits at the rotated camera offset.
    const lumorix::CameraPose atSelf = g->getEnuCameraPose(0, g->coordinates);
    const Eigen::Vector3d offset = q * Eigen::Vector3d(0.2, 0.1, -0.3);
    EXPECT_NEAR(atSelf.pose.position.x, offset.x(), 1e-12);
    EXPECT_NEAR(atSelf.pose.position.y, offset.y(), 1e-12);
    EXPECT_NEAR(atSelf.pose.position.z, offset.z(), 1e-12);
    EXPECT_EQ(atSelf.pose.time, 7.0);
    EXPECT_EQ(atSelf.camera, o.cameras[0]);

    // An origin 0.001 degree further north puts the camera 111.133 m south.
    lumorix::WgsCoordinates north = g->coordinates;
    north.latitude += 0.001;
    const lumorix::CameraPose fromNorth = g->getEnuCameraPose(0, north);
    // Taking the difference of two poses cancels the camera offset. Only the latitude moved, so x
    // has to stay where it was.
    EXPECT_NEAR(fromNorth.pose.position.y - atSelf.pose.position.y, -111.13295277777778, 1e-6);
    EXPECT_NEAR(fromNorth.pose.position.x, atSelf.pose.position.x, 1e-9);

    // Relative to the converter's origin it is where the odometry put it.
    const lumorix::CameraPose fromOrigin = g->getEnuCameraPose(0, {60.1, 24.9, 12.0});
    // The position went from metres to coordinates when the global pose was made and comes back to
    // metres here, so the fixture's origin must return the original numbers plus the offset.
    EXPECT_NEAR(fromOrigin.pose.position.x, 120.0 + offset.x(), 1e-6);
    EXPECT_NEAR(fromOrigin.pose.position.y, -80.0 + offset.y(), 1e-6);
    EXPECT_NEAR(fromOrigin.pose.position.z, 4.0 + offset.z(), 1e-9);

    EXPECT_THROW(g->getEnuCameraPose(1, north), std::out_of_range);
    EXPECT_THROW(g->getEnuCameraPose(-1, north), std::out_of_range);
}

// A caller may keep only the global pose while the pooled output it came with
// is reused for a later frame, or released: the global pose does not change.
TEST(GnssVioOutput, HeldGlobalPoseOutlivesItsOutput) {
    GnssFixture gnss;
    auto owner = std::make_shared<api::InternalAPI::Output>();
    owner->pose.time = 1.0;
    owner->cameraToOutput = {toRows(Eigen::Matrix4d::Identity())};
    auto firstCamera = std::shared_ptr<const lumorix::Camera>(
        lumorix::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480));
    owner->cameras = {firstCamera};
    owner->globalPose = gnss.make(*owner, {1.0, {10.0, 20.0, 1.0}, {0.0, 0.0, 0.0, 1.0}});
    // A second reference, so replacing owner->globalPose later does not destroy this object.
    const std::shared_ptr<const lumorix::GnssVioOutput> held = owner->globalPose;
    const lumorix::CameraPose before = held->getEnuCameraPose(0, {60.1, 24.9, 12.0});

    // Reused for another frame, with other cameras and transforms.
    owner->pose.time = 2.0;
    Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
    // If the held pose read the owner's current transforms, its x would become 15 instead of 10.
    moved(0, 3) = 5.0;
    owner->cameraToOutput = {toRows(moved)};
    owner->cameras = {std::shared_ptr<const lumorix::Camera>(
        lumorix::Camera::buildPinhole({{{100, 0, 32}, {0, 100, 24}, {0, 0, 1}}}, 64, 48))};
    owner->globalPose = gnss.make(*owner, {2.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}});

    const lumorix::CameraPose after = held->getEnuCameraPose(0, {60.1, 24.9, 12.0});
    EXPECT_EQ(after.pose.time, 1.0);
    EXPECT_EQ(after.camera, firstCamera);
    // Equal to the last bit, because the same calculation runs on data that must not have changed.
    EXPECT_EQ(after.pose.position.x, before.pose.position.x);
    EXPECT_NEAR(after.pose.position.x, 10.0, 1e-6);

    // Drops the test's reference to the output; the held pose must still answer with its own time,
    // camera and transforms.
    owner.reset();
    EXPECT_EQ(held->getEnuCameraPose(0, {60.1, 24.9, 12.0}).pose.time, 1.0);
}

}  // namespace
