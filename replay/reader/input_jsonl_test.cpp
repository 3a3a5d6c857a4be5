// The recording reader: recorder output read back field by field, the lines
// other producers write, and the frame-rate estimate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/lidar_file.hpp"
#include "replay/reader/replay_test_support.hpp"
#include "util/test_mutation.hpp"

namespace {

using lumorix::ColorFormat;
using odometry::InputRecord;
using replay_test::sameDouble;
using replay_test::TempFolder;

// Writes recordings into temporary folders and checks the records the reader gives back. In the
// round-trip test the recorder writes the folder while helper functions append the record expected
// for each line to a list; the two lists are then compared index by index, so expectations must be
// appended in the order the lines are written. The other tests write their lines by hand, to cover
// other producers' forms, state that outlives a line or a rewind, and the frame-rate estimate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// EXPECT_EQ would fail for two NaN values, since NaN is unequal to itself, and NaN is an expected
// result in several fields. Float arguments widen to double without changing value. Being a macro,
// it reports the line of the field that differs.
#define EXPECT_SAME(a, b) EXPECT_PRED2(sameDouble, a, b)

void expectSameVector(const lumorix::Vector3d &got, const lumorix::Vector3d &want) {
    EXPECT_SAME(got.x, want.x);
    EXPECT_SAME(got.y, want.y);
    EXPECT_SAME(got.z, want.z);
}

// The row and column are added to the message because one source line checks all nine elements.
void expectSameMatrix(const lumorix::Matrix3d &got, const lumorix::Matrix3d &want) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_SAME(got[r][c], want[r][c]) << r << "," << c;
        }
}

// An ASSERT in a helper returns from the helper, not from the test, so one frame with the wrong
// number of features does not stop the comparison of the next.
void expectSameFrame(const InputRecord::Frame &got, const InputRecord::Frame &want) {
    EXPECT_SAME(got.focalLengthX, want.focalLengthX);
    EXPECT_SAME(got.focalLengthY, want.focalLengthY);
    EXPECT_SAME(got.principalPointX, want.principalPointX);
    EXPECT_SAME(got.principalPointY, want.principalPointY);
    EXPECT_SAME(got.time, want.time);
    EXPECT_EQ(got.isDepth, want.isDepth);
    EXPECT_EQ(got.depthUnaligned, want.depthUnaligned);
    // Must hold before the loop, which indexes both lists by the expected size.
    ASSERT_EQ(got.features.size(), want.features.size());
    for (std::size_t i = 0; i < want.features.size(); ++i) {
        EXPECT_EQ(got.features[i].id, want.features[i].id);
        EXPECT_SAME(got.features[i].point.x, want.features[i].point.x);
        EXPECT_SAME(got.features[i].point.y, want.features[i].point.y);
    }
    EXPECT_SAME(got.depthScale, want.depthScale);
    // Compared as int, which also gives a readable number on failure for values such as
    // ColorFormat(5) that are written here without a name.
    EXPECT_EQ(int(got.colorFormat), int(want.colorFormat));
    EXPECT_EQ(got.missingBitmap, want.missingBitmap);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.depthWidth, want.depthWidth);
    EXPECT_EQ(got.depthHeight, want.depthHeight);
    EXPECT_EQ(got.descriptorPath, want.descriptorPath);
}

// For most optional parts the presence is asserted first and the content compared after, so
// neither side is dereferenced while empty and a part that appears unexpectedly fails too. A
// failed ASSERT leaves this record, and the caller goes on with the next.
void expectSameRecord(const InputRecord &got, const InputRecord &want) {
    EXPECT_SAME(got.time, want.time);
    EXPECT_EQ(got.frameNumber, want.frameNumber);
    ASSERT_EQ(got.accelerometer.has_value(), want.accelerometer.has_value());
    if (want.accelerometer)
        expectSameVector(*got.accelerometer, *want.accelerometer);
    ASSERT_EQ(got.gyroscope.has_value(), want.gyroscope.has_value());
    if (want.gyroscope) expectSameVector(*got.gyroscope, *want.gyroscope);
    ASSERT_EQ(got.altitude.has_value(), want.altitude.has_value());
    if (want.altitude) {
        EXPECT_SAME(*got.altitude, *want.altitude);
    }
    ASSERT_EQ(got.vps.has_value(), want.vps.has_value());
    if (want.vps) {
        ASSERT_EQ(got.vps->size(), want.vps->size());
        for (std::size_t i = 0; i < want.vps->size(); ++i) {
            expectSameVector((*got.vps)[i].ray, (*want.vps)[i].ray);
            expectSameVector((*got.vps)[i].point, (*want.vps)[i].point);
        }
    }
    ASSERT_EQ(got.frames.has_value(), want.frames.has_value());
    if (want.frames) {
        ASSERT_EQ(got.frames->size(), want.frames->size());
        for (std::size_t i = 0; i < want.frames->size(); ++i) {
            SCOPED_TRACE("camera " + std::to_string(i));
            expectSameFrame((*got.frames)[i], (*want.frames)[i]);
        }
    }
    // Checked without looking at `want`: reading a line describes its frames but does not load
    // their images.
    EXPECT_FALSE(got.images.has_value());
    ASSERT_EQ(got.gnss.has_value(), want.gnss.has_value());
    if (want.gnss) {
        EXPECT_SAME(got.gnss->coordinates.latitude, want.gnss->coordinates.latitude);
        EXPECT_SAME(got.gnss->coordinates.longitude, want.gnss->coordinates.longitude);
        EXPECT_SAME(got.gnss->coordinates.altitude, want.gnss->coordinates.altitude);
        EXPECT_SAME(got.gnss->time, want.gnss->time);
        expectSameMatrix(got.gnss->covariance, want.gnss->covariance);
    }
    // Compares presence alone; the scan itself is not looked at.
    EXPECT_EQ(got.lidar.has_value(), want.lidar.has_value());
    ASSERT_EQ(got.externalPose.has_value(), want.externalPose.has_value());
    if (want.externalPose) {
        EXPECT_SAME(got.externalPose->pose.time, want.externalPose->pose.time);
        expectSameVector(got.externalPose->pose.position, want.externalPose->pose.position);
        EXPECT_SAME(got.externalPose->pose.orientation.x, want.externalPose->pose.orientation.x);
        EXPECT_SAME(got.externalPose->pose.orientation.y, want.externalPose->pose.orientation.y);
        EXPECT_SAME(got.externalPose->pose.orientation.z, want.externalPose->pose.orientation.z);
        EXPECT_SAME(got.externalPose->pose.orientation.w, want.externalPose->pose.orientation.w);
        expectSameMatrix(got.externalPose->positionCovariance, want.externalPose->positionCovariance);
        EXPECT_SAME(got.externalPose->orientationVariance, want.externalPose->orientationVariance);
    }
    // Again presence alone, so an expected record may hold any text here. The kept text is
    // compared in the tests with hand-written lines.
    EXPECT_EQ(got.jsonLine.has_value(), want.jsonLine.has_value());
    EXPECT_EQ(got.triggerTag, want.triggerTag);
}

// The same record object is passed to each call and copied into the list, so this relies on next()
// blanking what the previous line left. An error from a damaged line is not caught and reaches the
// calling test.
std::vector<InputRecord> readAll(odometry::InputI &input) {
    std::vector<InputRecord> records;
    InputRecord record;
    while (input.next(record)) records.push_back(record);
    return records;
}

// The depth size starts out equal to the image size, which is how the reader fills it when a line
// gives none; tests with a separate depth size overwrite it. A size of -1 means that the line gave
// no size.
InputRecord::Frame frameAt(double time, int width, int height, ColorFormat format) {
    InputRecord::Frame frame;
    frame.time = time;
    frame.width = frame.depthWidth = width;
    frame.height = frame.depthHeight = height;
    frame.colorFormat = format;
    return frame;
}

// Also the complete expectation for lines that carry a time but fill no part, such as a
// dropped-frame line.
InputRecord recordAt(double time) {
    InputRecord record;
    record.time = time;
    return record;
}

// What the round-trip test feeds the recorder, each group with the records its
// lines should read back as appended to `want`.

/// IMU, altitude, GNSS and visual-positioning lines.
void recordSensors(recorder::Recorder &recorder, std::vector<InputRecord> &want) {
    recorder.recordAcc(0.25, {1.5, 0.0, -9.81});
    want.push_back(recordAt(0.25));
    want.back().accelerometer = lumorix::Vector3d{1.5, 0.0, -9.81};

    // The NaN is written as null and has to come back as NaN in its own place, with its neighbours
    // unchanged. The small time is there for a number written with an exponent.
    recorder.recordGyro(1e-05, {0.1, kNaN, -0.3});
    want.push_back(recordAt(1e-05));
    want.back().gyroscope = lumorix::Vector3d{0.1, kNaN, -0.3};

    // As a double, 12.3f is 12.300000190734863 and not 12.3. The expected value is the same float,
    // so the number may not be shortened on its way through the file.
    recorder.recordAltitude(0.5, 12.3f);
    want.push_back(recordAt(0.5));
    want.back().altitude = 12.3f;

    const lumorix::Matrix3d gnssCovariance = {{{4.0, 0.5, 0.0}, {0.5, 9.0, 0.0}, {0.0, 0.0, 25.0}}};
    // The matrix and the accuracy disagree on purpose: squaring 2.5 would give 6.25 on the
    // diagonal, while 4, 9 and 25 are expected. That and the 0.5 off the diagonal show that the
    // matrix in the line is preferred over the accuracy.
    recorder.recordGnss(0.75, {60.1699, 24.9384, 12.5}, gnssCovariance, 2.5);
    want.push_back(recordAt(0.75));
    want.back().gnss = InputRecord::GnssFix{{60.1699, 24.9384, 12.5}, 0.75, gnssCovariance};

    // Two matches, so that their order and the pairing of ray and point are checked, with a NaN
    // inside one ray.
    const std::vector<lumorix::CameraRayTo3DMatch> matches = {{{0.0, 0.1, 1.0}, {1.0, 2.0, 3.0}},
                                                              {{0.2, kNaN, 1.0}, {4.0, 5.0, 6.0}}};
    recorder.recordVps(1.0, matches);
    want.push_back(recordAt(1.0));
    want.back().vps = matches;
}

/// Frame lines of every kind: images, features, stereo and depth.
void recordFrames(recorder::Recorder &recorder, std::vector<InputRecord> &want) {
    // Sized for 4 by 3 pixels: one byte each for grey, two for 16-bit depth and three for colour.
    const std::vector<std::uint8_t> gray(4 * 3, 100), depth(4 * 3 * 2, 7), rgb(4 * 3 * 3, 50);
    const recorder::Intrinsics intrinsics{500.0, 501.0, 2.0, 1.5};
    // The first frame line gets number 0, and each later call in this function gets the next one.
    recorder.recordMonoFrame(1.1, 4, 3, gray.data(), &intrinsics, ColorFormat::GRAY, 30.0);
    want.push_back(recordAt(1.1));
    want.back().frameNumber = 0;
    want.back().frames = {frameAt(1.1, 4, 3, ColorFormat::GRAY)};
    (*want.back().frames)[0].focalLengthX = 500.0;
    (*want.back().frames)[0].focalLengthY = 501.0;
    (*want.back().frames)[0].principalPointX = 2.0;
    (*want.back().frames)[0].principalPointY = 1.5;

    // The second feature has a NaN coordinate, to show that NaN also survives in the float points
    // of features.
    const lumorix::MonocularFeature features[2] = {{7, {1.25f, 2.5f}}, {9, {std::nanf(""), 0.5f}}};
    // No image is handed over. The expected ColorFormat(5) is what the reader also gives for a
    // hand-written entry without "colorFormat".
    recorder.recordMonoFeatures(1.2, 4, 3, features, 2);
    want.push_back(recordAt(1.2));
    want.back().frameNumber = 1;
    want.back().frames = {frameAt(1.2, 4, 3, ColorFormat(5))};
    (*want.back().frames)[0].features = {features[0], features[1]};

    // One stereo feature becomes two entries with the same id: its first point goes to camera 0
    // and its second to camera 1.
    const lumorix::StereoFeature stereo[1] = {{3, {1.0f, 2.0f}, {0.5f, 2.0f}}};
    recorder.recordStereoFeatures(1.3, 4, 3, stereo, 1);
    want.push_back(recordAt(1.3));
    want.back().frameNumber = 2;
    want.back().frames = {frameAt(1.3, 4, 3, ColorFormat(5)), frameAt(1.3, 4, 3, ColorFormat(5))};
    (*want.back().frames)[0].features = {{3, {1.0f, 2.0f}}};
    (*want.back().frames)[1].features = {{3, {0.5f, 2.0f}}};

    // Both intrinsics are null, so the focal lengths and principal points are expected to keep the
    // defaults of a new Frame.
    recorder.recordStereoFrame(1.4, 4, 3, gray.data(), gray.data(), nullptr, nullptr, ColorFormat::GRAY, 30.0);
    want.push_back(recordAt(1.4));
    want.back().frameNumber = 3;
    want.back().frames = {frameAt(1.4, 4, 3, ColorFormat::GRAY), frameAt(1.4, 4, 3, ColorFormat::GRAY)};

    // The count is 1, so the second feature, the one with NaN, is not part of this line. The depth
    // image belongs to entry 0 and the two grey images to entries 1 and 2.
    recorder.recordDepthFeatures(1.5, 4, 3, features, 1, depth.data(), ColorFormat::GRAY16, gray.data(),
                                  gray.data(), ColorFormat::GRAY, 0.001, 30.0);
    // Stream 0 holds grey frames: the depth image is refused, so the line
    // is preceded by a dropped-frame line and its entry has no bitmap.
    want.push_back(recordAt(1.5));
    // The second of two records at this time. The dropped-frame line before it uses up no frame
    // number, so this one is 4, directly after 3.
    want.push_back(recordAt(1.5));
    want.back().frameNumber = 4;
    want.back().frames = {frameAt(1.5, 4, 3, ColorFormat::GRAY16), frameAt(1.5, 4, 3, ColorFormat::GRAY),
                          frameAt(1.5, 4, 3, ColorFormat::GRAY)};
    (*want.back().frames)[0].isDepth = true;
    (*want.back().frames)[0].depthScale = 0.001;
    (*want.back().frames)[0].features = {features[0]};
    (*want.back().frames)[0].missingBitmap = true;

    // The depth image is 2 by 2 while the frame is 4 by 3. Entry 0 therefore keeps the frame's
    // size as width and height and gives the depth image's size separately.
    recorder.recordUnalignedStereoDepth(1.6, 4, 3, nullptr, 0, 2, 2, depth.data(), ColorFormat::GRAY16, 0.002,
                                         gray.data(), ColorFormat::GRAY, 30.0);
    // The first of these two records stands for the dropped-frame line, as in the case before;
    // without it each later expectation would be compared with the wrong line.
    want.push_back(recordAt(1.6));
    want.push_back(recordAt(1.6));
    want.back().frameNumber = 5;
    want.back().frames = {frameAt(1.6, 4, 3, ColorFormat::GRAY16), frameAt(1.6, 4, 3, ColorFormat::GRAY)};
    (*want.back().frames)[0].isDepth = true;
    (*want.back().frames)[0].depthUnaligned = true;
    (*want.back().frames)[0].depthScale = 0.002;
    (*want.back().frames)[0].depthWidth = 2;
    (*want.back().frames)[0].depthHeight = 2;
    (*want.back().frames)[0].missingBitmap = true;

    recorder.recordColorDepthFrame(1.7, 4, 3, 2, 2, rgb.data(), depth.data(), ColorFormat::RGBA,
                                    ColorFormat::GRAY16, 0.003, 30.0, false);
    // One dropped-frame line is expected here as well, although both images are missing this time.
    want.push_back(recordAt(1.7));
    want.push_back(recordAt(1.7));
    want.back().frameNumber = 6;
    // The format handed in as RGBA reads back as RGB, just as "rgba" in a hand-written line does.
    // Unlike the case before, the depth image has an entry of its own, so 2 by 2 is that entry's
    // plain width and height.
    want.back().frames = {frameAt(1.7, 4, 3, ColorFormat::RGB), frameAt(1.7, 2, 2, ColorFormat::GRAY16)};
    (*want.back().frames)[1].isDepth = true;
    (*want.back().frames)[1].depthUnaligned = true;
    (*want.back().frames)[1].depthScale = 0.003;
    (*want.back().frames)[0].missingBitmap = true;
    (*want.back().frames)[1].missingBitmap = true;
}

/// An external pose, a trigger and reference poses.
void recordPoses(recorder::Recorder &recorder, std::vector<InputRecord> &want) {
    lumorix::Pose pose;
    pose.time = 1.8;
    // A NaN in z does not make the pose unusable: it is kept and read back, whereas a null x drops
    // the pose, as a later test shows.
    pose.position = {1.0, -2.0, kNaN};
    // The order is x, y, z, w. The values form a unit quaternion, since 0.36 + 0.64 = 1.
    pose.orientation = {0.0, 0.0, 0.6, 0.8};
    const lumorix::Matrix3d poseCovariance = {{{0.1, 0.0, 0.0}, {0.0, 0.2, 0.0}, {0.0, 0.0, kNaN}}};
    recorder.recordExternalPose(pose, poseCovariance, 0.05);
    want.push_back(recordAt(1.8));
    want.back().externalPose = InputRecord::ExternalPose{pose, poseCovariance, 0.05};

    // Written as plain JSON, so this text and the reader must agree on the key names.
    recorder.recordJson({{"time", 1.9}, {"trigger", {{"tag", 12}}}});
    want.push_back(recordAt(1.9));
    want.back().triggerTag = 12;

    pose.time = 2.0;
    // A reference pose is not turned into a pose of the record. The reader keeps the line's text
    // in jsonLine, together with the time.
    recorder.recordPose("groundTruth", pose);
    want.push_back(recordAt(2.0));
    // The content is a placeholder, because expectSameRecord looks at whether a text is present
    // and not at what it says.
    want.back().jsonLine = "";

    // "someTracker" is not among the keys the reader knows, so the line gives its time and nothing
    // else.
    recorder.recordPoseWithVelocity("someTracker", pose, {1.0, 2.0, 3.0});
    want.push_back(recordAt(2.0));
}

// Every kind of line the recorder writes, read back and compared with what was
// handed to it; NaN values come back as NaN.
TEST(InputJsonlRoundTrip, EveryLineKindReadsBackFieldByField) {
    TempFolder folder;
    const CommandLineParameters parameters;
    std::vector<InputRecord> want;
    {
        // The recorder lives in an inner block so that it is destroyed before the reader opens the
        // folder; otherwise the reader could meet an unfinished file.
        auto recorder = recorder::Recorder::build(folder.path, recorder_test::rawParameters());
        // The version line has no time either, hence a blank record and not recordAt().
        want.push_back(InputRecord());  // version line
        recordSensors(*recorder, want);
        recordFrames(*recorder, want);
        recordPoses(*recorder, want);
    }
    auto input = odometry::InputI::build(folder.path, parameters);
    const std::vector<InputRecord> got = readAll(*input);
    // One line too many or too few would shift each comparison after it, so the test stops here
    // and prints the file instead.
    ASSERT_EQ(got.size(), want.size()) << recorder_test::readText(folder.path + "/data.jsonl");
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        expectSameRecord(got[i], want[i]);
    }
    // Plain comparisons with literals, independent of sameDouble and the expected list. Index 2 is
    // the gyroscope line and index 3 the altitude line, after the version and accelerometer lines.
    EXPECT_EQ(got[2].gyroscope->x, 0.1);
    EXPECT_EQ(*got[3].altitude, 12.3f);
}

// Lines of other producers and the edge cases of the format.
TEST(InputJsonl, LinesOfOtherProducers) {
    TempFolder folder;
    const CommandLineParameters parameters;
    // The lines end in "\r\n", so each one reaches the parser with a trailing carriage return, and
    // the empty line consists of that character alone.
    replay_test::writeLines(
        folder.path,
        {R"({"version":"1.0.0"})",
         R"({"depth":{"a":1},"time":0.5})",
         R"({"frames":[{"cameraInd":2,"width":640,"height":480}],"number":4,"time":1.0})",
         R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLength":500},"time":1.25,"missingBitmap":true,)"
         R"("colorFormat":"rgba","descriptorPath":"freak1/00000005.bin"}],"number":5,"time":1.2})",
         R"({"frames":[{"cameraInd":0,"depthScale":0.001,"aligned":false,"width":4,"height":3,)"
         R"("depthWidth":2},{"cameraInd":0,"width":8}],"number":6,"time":1.3})",
         R"({"gps":{"accuracy":2,"verticalAccuracy":5,"latitude":1,"longitude":2,"altitude":3},"time":2})",
         R"({"rtkgps":{"accuracy":2,"latitude":1,"longitude":2,"altitude":3},"time":2.1})",
         R"({"gps":{"accuracy":1,"latitude":10,"longitude":2,"altitude":3},)"
         R"("rtkgps":{"accuracy":2,"latitude":20,"longitude":2,"altitude":3},"time":2.2})",
         R"({"time":3,"vps":{"rays":[[0,0,1],[0,1,0],[1,0,0]],"points":[[1,2,3],[4,5,6]]}})",
         R"({"time":3.5,"trigger":{}})",
         R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"output":{"x":1},"time":4})",
         R"({"output":{"position":{"x":1,"y":2,"z":3}},"time":4.5})",
         R"({"sensor":{"type":"magnetometer","values":[1,2,3]},"time":5})",
         R"({"noTime":1})",
         "",
         R"({"sensor":{"type":"altitude","values":[null]},"time":6})"},
        "\r\n");
    auto input = odometry::InputI::build(folder.path, parameters);
    const std::vector<InputRecord> got = readAll(*input);
    // Sixteen lines give sixteen records, including the empty line and the one without a time, so
    // got[i] is line i + 1 in the checks below.
    ASSERT_EQ(got.size(), 16u);

    // The version line and a depth line: nothing present.
    expectSameRecord(got[0], InputRecord());
    expectSameRecord(got[1], recordAt(0.5));

    // Sparse camera index: entries 0 and 1 are defaults at the line's time.
    ASSERT_TRUE(got[2].frames);
    // The list is as long as the highest camera index plus one, so that an entry's position is its
    // camera: index 2 alone gives three entries.
    ASSERT_EQ(got[2].frames->size(), 3u);
    expectSameFrame((*got[2].frames)[0], frameAt(1.0, -1, -1, ColorFormat(5)));
    expectSameFrame((*got[2].frames)[1], frameAt(1.0, -1, -1, ColorFormat(5)));
    expectSameFrame((*got[2].frames)[2], frameAt(1.0, 640, 480, ColorFormat(5)));
    EXPECT_EQ(got[2].frameNumber, 4);

    // The entry's own time 1.25 takes precedence over the line's 1.2, and the single "focalLength"
    // fills both the x and the y value.
    InputRecord::Frame focal = frameAt(1.25, -1, -1, ColorFormat::RGB);
    focal.focalLengthX = focal.focalLengthY = 500.0;
    focal.missingBitmap = true;
    focal.descriptorPath = "freak1/00000005.bin";
    expectSameFrame((*got[3].frames)[0], focal);

    // A later entry of the same camera replaces the earlier one.
    ASSERT_EQ(got[4].frames->size(), 1u);
    // The later entry replaces the earlier one as a whole and is not merged with it: the height is
    // unset again, the depth width is 8 and not 2, and the depth scale and alignment flag are
    // gone.
    expectSameFrame((*got[4].frames)[0], frameAt(1.3, 8, -1, ColorFormat(5)));

    // The variances are squared accuracies. An accuracy of 2 gives 4 for both horizontal axes, and
    // a verticalAccuracy of 5 gives 25.
    const lumorix::Matrix3d diag4425 = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 25}}};
    // Without a verticalAccuracy the plain accuracy also serves for the vertical axis, so 2 gives
    // 4 three times.
    const lumorix::Matrix3d diag444 = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}};
    expectSameMatrix(got[5].gnss->covariance, diag4425);
    expectSameMatrix(got[6].gnss->covariance, diag444);
    // The line holds both a "gps" and an "rtkgps" object, with latitudes 10 and 20. "gps" is the
    // one taken.
    EXPECT_EQ(got[7].gnss->coordinates.latitude, 10.0);
    EXPECT_EQ(got[6].gnss->time, 2.1);

    ASSERT_TRUE(got[8].vps);
    // Three rays and two points are not an error: they are paired in order up to the shorter list,
    // and the third ray is left out.
    EXPECT_EQ(got[8].vps->size(), 2u);
    EXPECT_FALSE(got[8].externalPose);
    // A trigger without a tag is accepted and leaves -1, while a tag that is not an integer is an
    // error.
    EXPECT_EQ(got[9].triggerTag, -1);

    // Reference poses: "output" is renamed only when it is the key found.
    ASSERT_TRUE(got[10].jsonLine);
    // The line is kept as it was written, apart from its line end. "groundTruth" ranks before
    // "output", so it is the key found and "output" keeps its name.
    EXPECT_EQ(*got[10].jsonLine,
              R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"output":{"x":1},"time":4})");
    ASSERT_TRUE(got[11].jsonLine);
    EXPECT_EQ(*got[11].jsonLine, R"({"outputPrevious":{"position":{"x":1,"y":2,"z":3}},"time":4.5})");

    // A sensor type the reader does not know keeps its time and fills nothing. A type that is not
    // a string would throw.
    expectSameRecord(got[12], recordAt(5));
    // Without a "time" key the line is passed over and not refused, and the record stays fully
    // blank.
    expectSameRecord(got[13], InputRecord());
    expectSameRecord(got[14], InputRecord());
    ASSERT_TRUE(got[15].altitude);
    // The value is present and NaN, which differs from an absent altitude: the line did carry a
    // measurement, but its value was null.
    EXPECT_TRUE(std::isnan(*got[15].altitude));
}

TEST(InputJsonl, OnlyTheTopLevelOutputKeyIsRenamed) {
    // Each line is paired with the exact text to be kept, spaces included: in the third case the
    // space before the colon survives, so the name is replaced within the text and the JSON is not
    // printed anew. That case also has escaped quotes around the word inside a string, which must
    // not be taken for a key.
    const struct {
        const char *line;
        const char *kept;
    } cases[] = {
        // The text "output" before the key: in a value, in a nested key.
        {R"({"meta":"output","output":{"x":1},"time":4})", R"({"meta":"output","outputPrevious":{"x":1},"time":4})"},
        {R"({"a":{"output":2},"output":{"x":1},"time":4})", R"({"a":{"output":2},"outputPrevious":{"x":1},"time":4})"},
        {R"({"a":["output",{"b":"\"output\""}], "output" :{"x":1},"time":4})",
         R"({"a":["output",{"b":"\"output\""}], "outputPrevious" :{"x":1},"time":4})"},
        // A key written with escapes: renamed in a rewritten line.
        {R"({"output":{"x":1},"time":4})", R"({"outputPrevious":{"x":1},"time":4})"},
    };
    const CommandLineParameters parameters;
    for (const auto &c : cases) {
        TempFolder folder;
        replay_test::writeLines(folder.path, {c.line});
        auto input = odometry::InputI::build(folder.path, parameters);
        InputRecord record;
        ASSERT_TRUE(input->next(record));
        // Asserted before the comparison dereferences it; the line is printed because the loop
        // adds no trace.
        ASSERT_TRUE(record.jsonLine) << c.line;
        EXPECT_EQ(*record.jsonLine, c.kept);
    }
}

TEST(InputJsonl, DepthSizeDefaultsAndDepthFlags) {
    TempFolder folder;
    replay_test::writeLines(folder.path, {R"({"frames":[{"cameraInd":0,"width":640,"height":480,)"
                                          R"("depthScale":0.001,"aligned":false}],"number":0,"time":1})"});
    const CommandLineParameters parameters;
    auto input = odometry::InputI::build(folder.path, parameters);
    InputRecord record;
    ASSERT_TRUE(input->next(record));
    const InputRecord::Frame &frame = (*record.frames)[0];
    // The line gives no depth size, so both values are taken from the image's width and height.
    EXPECT_EQ(frame.depthWidth, 640);
    EXPECT_EQ(frame.depthHeight, 480);
    // The line has neither "hasDepth" nor "type"; what it does give is enough to mark the frame as
    // depth.
    EXPECT_TRUE(frame.isDepth);
    EXPECT_TRUE(frame.depthUnaligned);
    EXPECT_EQ(frame.depthScale, 0.001);
    EXPECT_FALSE(input->next(record));
}

// After a VPS line with a pose, external-pose lines are ignored, also after rewind.
TEST(InputJsonl, VpsPoseTurnsOffExternalPosesAcrossRewind) {
    TempFolder folder;
    const std::string external =
        R"({"externalPose":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3},)"
        R"("positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})";
    // The same external-pose text stands before and after the VPS line, so the difference between
    // the first and third record can come from the parser's state alone.
    replay_test::writeLines(
        folder.path,
        {external,
         R"({"time":2,"vps":{"points":[],"rays":[],"pose":{"position":{"x":4,"y":5,"z":6},)"
         R"("orientation":{"w":1,"x":0,"y":0,"z":0}}}})",
         external});
    const CommandLineParameters parameters;
    auto input = odometry::InputI::build(folder.path, parameters);
    std::vector<InputRecord> got = readAll(*input);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0].externalPose);
    // No "orientationVariance" in an external pose reads as -1.
    EXPECT_EQ(got[0].externalPose->orientationVariance, -1.0);
    EXPECT_EQ(got[0].externalPose->pose.position.y, 2.0);
    ASSERT_TRUE(got[1].externalPose);
    // A pose inside a VPS line carries no time of its own and takes that of the line.
    EXPECT_EQ(got[1].externalPose->pose.time, 2.0);
    EXPECT_EQ(got[1].externalPose->pose.position.z, 6.0);
    // In a VPS pose the default for a missing variance is 1 and not -1, and a missing covariance
    // becomes the identity matrix.
    EXPECT_EQ(got[1].externalPose->orientationVariance, 1.0);
    expectSameMatrix(got[1].externalPose->positionCovariance, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
    // The pose is ignored but the line still gives a record with its time, so the count of records
    // stays in step with the lines.
    EXPECT_FALSE(got[2].externalPose);
    EXPECT_EQ(got[2].time, 1.0);

    input->rewind();
    got = readAll(*input);
    ASSERT_EQ(got.size(), 3u);
    // In the first pass this line did give a pose. The VPS state outlives the rewind, so a second
    // pass over the same file need not give the same records as the first.
    EXPECT_FALSE(got[0].externalPose);
}

TEST(InputJsonl, PosesWithUnusablePositionOrOrientationAreDropped) {
    TempFolder folder;
    const std::string covariance = R"("positionCovariance":[[1,0,0],[0,1,0],[0,0,1]])";
    // Three lines with a valid covariance: an x of null, an orientation with w alone, and no
    // position or orientation at all. The first two poses are unusable and get dropped without an
    // exception, in contrast to malformed ones such as a string for the position, which throw.
    replay_test::writeLines(
        folder.path,
        {R"({"externalPose":{"position":{"x":null,"y":2,"z":3},)" + covariance + R"(},"time":1})",
         R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1},)" + covariance + R"(},"time":2})",
         R"({"externalPose":{)" + covariance + R"(},"time":3})"});
    const CommandLineParameters parameters;
    auto input = odometry::InputI::build(folder.path, parameters);
    const std::vector<InputRecord> got = readAll(*input);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].externalPose);
    EXPECT_FALSE(got[1].externalPose);
    // A missing position keeps the zero position (with a warning).
    ASSERT_TRUE(got[2].externalPose);
    EXPECT_EQ(got[2].externalPose->pose.position.x, 0.0);
}

TEST(InputJsonl, RewindReplaysTheFirstLineOnlyOnTheSource) {
    TempFolder folder;
    replay_test::writeLines(folder.path, {R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})",
                                          R"({"sensor":{"type":"gyroscope","values":[4,5,6]},"time":2})"});
    const CommandLineParameters parameters;
    auto input = odometry::InputI::build(folder.path, parameters);
    InputRecord record;
    // Reads to the end on purpose: rewind() must then bring back a stream that has already run out
    // of lines.
    while (input->next(record)) {
    }
    input->rewind();
    ASSERT_TRUE(input->next(record));
    EXPECT_EQ(record.time, 1.0);
    EXPECT_EQ(record.gyroscope->z, 3.0);

    // The default rewind of a link does nothing.
    struct PassThrough : odometry::InputFilter {
        // Implements next() alone and inherits rewind(), as a filter that keeps no state of its
        // own might.
        explicit PassThrough(std::shared_ptr<odometry::InputFilter> upstream) : upstream(std::move(upstream)) {}
        bool next(InputRecord &r) override { return upstream->next(r); }
        std::shared_ptr<odometry::InputFilter> upstream;
    };
    // Ownership moves to a pointer of the base type, which the link then shares. `input` is not to
    // be used after this.
    std::shared_ptr<odometry::InputFilter> source = std::move(input);
    PassThrough link(source);
    // Must not reach the source. One line has been read since the source's own rewind, so the next
    // one is at time 2; a forwarded rewind would give time 1 again.
    link.rewind();
    ASSERT_TRUE(link.next(record));
    EXPECT_EQ(record.time, 2.0);
}

TEST(InputJsonl, MissingDataFileThrows) {
    TempFolder folder;
    const CommandLineParameters parameters;
    try {
        // The error comes from building the reader, so a missing recording shows up before the
        // first next().
        odometry::InputI::build(folder.path + "/nothing", parameters);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Could not open " + folder.path + "/nothing/data.jsonl.");
    }
}

// ---------------------------------------------------------------------------
// Frame-rate estimate.

std::vector<std::string> frameLines(int count, double fps) {
    // Makes a version line, then for each frame a frames line and a gyroscope line. Frame times
    // start at 10 and grow by 1 / fps, while the gyroscope lines stay at time 1, so an estimate
    // that took in times from other lines would come out wrong.
    std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
    for (int i = 0; i < count; ++i) {
        nlohmann::json line = {{"frames", nlohmann::json::array({{{"cameraInd", 0}}})},
                               {"number", i},
                               {"time", 10.0 + i / fps}};
        lines.push_back(line.dump());
        lines.push_back(R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})");
    }
    return lines;
}

TEST(InputJsonl, LastFrameInfo) {
    const CommandLineParameters parameters;
    // Two frames are too few for an estimate and three are enough. The added lines would spoil the
    // rate if they were counted: ten frames at 25 per second end with number 9 at time 10.36, and
    // a frame number 2000 at time 11 would push the result into the thousands.
    struct Case {
        std::vector<std::string> lines;
        bool known;
        double fps;
    } cases[] = {
        {frameLines(300, 30.0), true, 30.0},
        {frameLines(2, 30.0), false, -1.0},
        {frameLines(3, 60.0), true, 60.0},
        // A damaged frame line does not count and does not throw.
        {[] {
             auto lines = frameLines(10, 25.0);
             lines.push_back(R"({"frames":[],"number":"x","time":99})");
             lines.push_back(R"({"frames":[ broken)");
             return lines;
         }(),
         true, 25.0},
        // Lines that only mention "frames" in their text are not frames lines.
        {[] {
             auto lines = frameLines(10, 25.0);
             lines.push_back(R"({"noframes":1,"number":1000,"time":10.5})");
             lines.push_back(R"({"sensor":{"type":"frames"},"number":2000,"time":11})");
             return lines;
         }(),
         true, 25.0},
        // Frame numbers that do not grow give no estimate.
        {{R"({"frames":[],"number":5,"time":1})", R"({"frames":[],"number":5,"time":2})",
          R"({"frames":[],"number":5,"time":3})"},
         false, -1.0},
    };
    for (const Case &c : cases) {
        TempFolder folder;
        replay_test::writeLines(folder.path, c.lines);
        auto input = odometry::InputI::build(folder.path, parameters);
        // Starts at a value that no case expects, so the -1 of the unknown cases has to be written
        // by the call.
        double fps = 0.0;
        EXPECT_EQ(input->lastFrameInfo(&fps), c.known);
        // An exact comparison, although most of the times 10 + i / fps are rounded when stored. An
        // estimate that let this rounding through would fail here.
        EXPECT_EQ(fps, c.fps);
    }
}

}  // namespace
