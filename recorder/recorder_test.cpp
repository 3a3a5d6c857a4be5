/*
 * Drives a recorder through its public calls and compares the files it leaves in a temporary
 * folder, mostly `data.jsonl`, with expected text, keys or sizes. Most tests follow one path:
 * build a recorder, record, let it go out of scope, then read the files. That order matters,
 * because lines pass through a queue and are only certain to be on disk once the recorder is
 * destroyed. The first line of `data.jsonl` is the version line, so recorded data starts at index
 * 1 in each check. Most tests ask for raw frames, which need no ffmpeg; the folder name test
 * encodes real videos and does need it.
 */
#include "recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumorix/vio_output.hpp"
#include "recorder/recorder_test_support.hpp"

namespace {

using lumorix::ColorFormat;
using nlohmann::json;
using recorder::Recorder;
using recorder_test::readLines;
using recorder_test::readText;
using recorder_test::TempFolder;

// JSON has no NaN, so the gyroscope case below expects `null` where this value was recorded.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// GoogleTest constructs a new fixture for each test, so `folder` starts empty every time and is
// removed when the test ends.
class RecorderTest : public ::testing::Test {
protected:
    // The caller owns the recorder and should destroy it before calling `lines()`, since lines may
    // still be waiting in the queue while it lives.
    std::unique_ptr<Recorder> open() { return Recorder::build(folder.path, recorder_test::rawParameters()); }
    std::vector<std::string> lines() const { return readLines(folder.path + "/data.jsonl"); }
    TempFolder folder;
};

// An output with a constant JSON text, so the test can tell that the recorder writes the text of
// `asJson()` as the line, with no `time` or other key added.
class FixedOutput : public lumorix::VioOutput {
public:
    lumorix::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override { return "{\"output\":1}"; }
};

TEST_F(RecorderTest, VersionLineIsOnDiskWhenBuildReturns) {
    auto recorder = open();
    // Read while the recorder is still alive: the version line must have been flushed during
    // `build`, not left for the destructor. The later check shows that closing adds nothing.
    EXPECT_EQ(readText(folder.path + "/data.jsonl"), "{\"version\":\"1.0.0\"}\n");
    recorder.reset();
    EXPECT_EQ(lines(), std::vector<std::string>{"{\"version\":\"1.0.0\"}"});
}

TEST_F(RecorderTest, GoldenLines) {
    // The value 1e-05 makes the expected lines cover exponent notation inside nested arrays as
    // well as at the top level.
    const lumorix::Matrix3d covariance = {{{1.0, 0.5, 0.0}, {0.5, 2.0, 1e-05}, {0.0, 1e-05, 3.0}}};
    lumorix::Pose pose;
    pose.time = 2.5;
    pose.position = {1.0, -2.0, 0.1};
    // A quarter turn about z, so w and z are both 0.7071067811865476 and must be printed with all
    // the digits needed to read the same double back.
    pose.orientation = {0.0, 0.0, 0.7071067811865476, 0.7071067811865476};
    // The negative principal point is written as it is; it does not suppress `cameraParameters`,
    // unlike the default intrinsics in the next test.
    const recorder::Intrinsics intrinsics{400.0, 401.5, 319.5, -1.0};
    struct Case {
        std::function<void(Recorder &)> record;
        std::string line;
    };
    // Keys are expected in alphabetical order and doubles in their shortest exact form. Floats are
    // widened first, so 12.3f appears as 12.300000190734863 rather than 12.3. The order of the
    // cases matters, as the end of the test picks two of them by index.
    const std::vector<Case> cases = {
        {[](Recorder &r) { r.recordAcc(0.25, {1.5, 0.0, -9.81}); },
         R"({"sensor":{"type":"accelerometer","values":[1.5,0.0,-9.81]},"time":0.25})"},
        {[](Recorder &r) { r.recordGyro(1e-05, {kNaN, -0.0, 1e15}); },
         R"({"sensor":{"type":"gyroscope","values":[null,-0.0,1e+15]},"time":1e-05})"},
        {[](Recorder &r) { r.recordAltitude(3.0, 12.3f); },
         R"({"sensor":{"type":"altitude","values":[12.300000190734863]},"time":3.0})"},
        {[&](Recorder &r) { r.recordGnss(4.0, {60.1, 24.9, 12.5}, covariance, 0.75); },
         R"({"gps":{"accuracy":0.75,"altitude":12.5,"enuPositionCovariance":[[1.0,0.5,0.0],[0.5,2.0,1e-05],[0.0,1e-05,3.0]],"latitude":60.1,"longitude":24.9},"time":4.0})"},
        {[](Recorder &r) { r.recordVps(5.0, {{{0.0, 0.0, 1.0}, {1.0, 2.0, 3.0}}, {{0.5, 0.0, 1.0}, {4.0, 5.0, 6.0}}}); },
         R"({"time":5.0,"vps":{"points":[[1.0,2.0,3.0],[4.0,5.0,6.0]],"rays":[[0.0,0.0,1.0],[0.5,0.0,1.0]]}})"},
        {[&](Recorder &r) { r.recordExternalPose(pose, covariance, 0.01); },
         R"({"externalPose":{"orientation":{"w":0.7071067811865476,"x":0.0,"y":0.0,"z":0.7071067811865476},"orientationVariance":0.01,"position":{"x":1.0,"y":-2.0,"z":0.1},"positionCovariance":[[1.0,0.5,0.0],[0.5,2.0,1e-05],[0.0,1e-05,3.0]]},"time":2.5})"},
        {[&](Recorder &r) { r.recordPose("groundTruth", pose); },
         R"({"groundTruth":{"orientation":{"w":0.7071067811865476,"x":0.0,"y":0.0,"z":0.7071067811865476},"position":{"x":1.0,"y":-2.0,"z":0.1}},"time":2.5})"},
        {[&](Recorder &r) { r.recordPoseWithVelocity("ARKit", pose, {0.5, 0.0, -1.0}); },
         R"({"ARKit":{"orientation":{"w":0.7071067811865476,"x":0.0,"y":0.0,"z":0.7071067811865476},"position":{"x":1.0,"y":-2.0,"z":0.1},"velocity":{"x":0.5,"y":0.0,"z":-1.0}},"time":2.5})"},
        {[](Recorder &r) { r.recordJson({{"trigger", {{"tag", 7}}}, {"time", 6.0}}); },
         R"({"time":6.0,"trigger":{"tag":7}})"},
        {[](Recorder &r) { r.recordVioOutput(std::make_shared<FixedOutput>()); }, R"({"output":1})"},
        {[&](Recorder &r) { r.recordMonoFrame(7.0, 640, 400, nullptr, &intrinsics, ColorFormat::GRAY, 30.0); },
         R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":400.0,"focalLengthY":401.5,"principalPointX":319.5,"principalPointY":-1.0},"height":400,"missingBitmap":true,"width":640}],"number":0,"time":7.0})"},
        {[](Recorder &r) {
             // 1.1f has no exact binary form and widens to 1.100000023841858, while 2.5f is exact
             // and stays 2.5.
             const lumorix::MonocularFeature features[] = {{42, {1.1f, 2.5f}}};
             r.recordMonoFeatures(8.0, 640, 400, features, 1);
         },
         R"({"frames":[{"cameraInd":0,"features":[{"id":42,"point":[1.100000023841858,2.5]}],"height":400,"width":640}],"number":1,"time":8.0})"},
    };
    for (const Case &c : cases) {
        // A folder per case puts the recorded line at index 1 and starts frame numbering at 0,
        // independent of the other cases.
        TempFolder one;
        {
            auto recorder = Recorder::build(one.path, recorder_test::rawParameters());
            c.record(*recorder);
        }
        const auto got = readLines(one.path + "/data.jsonl");
        // Two lines are the version and the recorded one. The assertion must stop the test here,
        // because `got[1]` is read next.
        ASSERT_EQ(got.size(), 2u) << c.line;
        if (c.line.find("\"number\":1") != std::string::npos) continue;  // checked below, needs a second frame
        EXPECT_EQ(got[1], c.line);
    }
    // Frame numbers count frame lines of every kind.
    {
        auto recorder = open();
        // Index 10 is the mono frame, which takes number 0, and index 11 the mono features, which
        // then get the number 1 their expected line holds. With the version line first, the
        // features are at index 2.
        cases[10].record(*recorder);
        cases[11].record(*recorder);
    }
    EXPECT_EQ(lines()[2], cases[11].line);
}

// Which keys each frame operation writes into its entries.
TEST_F(RecorderTest, EntryKeysPerOperation) {
    // Sizes follow width * height * bytes per pixel for an 8 x 6 image: 48 bytes of grey, 144 of
    // RGB and 96 of 16-bit depth.
    std::vector<std::uint8_t> grey(8 * 6, 100), rgb(8 * 6 * 3, 50), depth16(8 * 6 * 2, 7);
    const lumorix::MonocularFeature features[] = {{1, {2.0f, 3.0f}}, {2, {4.0f, 5.0f}}};
    // A single stereo feature holds a point for both cameras, so the line is expected to have two
    // entries with a `features` key each.
    const lumorix::StereoFeature stereo[] = {{9, {1.0f, 2.0f}, {0.5f, 2.0f}}};
    const recorder::Intrinsics intrinsics{100.0, 100.0, 4.0, 3.0};
    using Keys = std::vector<std::string>;  // keys of one entry, sorted
    struct Case {
        const char *name;
        std::function<void(Recorder &)> record;
        std::vector<Keys> entries;  // of the last frame line
        // Set where the operation lacks the image it needs: a `droppedFrame` line is then expected
        // just before the frame line.
        bool dropLine;
    };
    const std::vector<Case> cases = {
        {"mono frame", [&](Recorder &r) { r.recordMonoFrame(1, 8, 6, grey.data(), &intrinsics, ColorFormat::GRAY, 30); },
         {{"cameraInd", "cameraParameters", "colorFormat", "height", "width"}}, false},
        {"mono frame, intrinsics not positive",
         [&](Recorder &r) {
             // Default intrinsics must be treated like a null pointer, leaving `cameraParameters`
             // out of the entry.
             const recorder::Intrinsics unknown;
             r.recordMonoFrame(1, 8, 6, grey.data(), &unknown, ColorFormat::GRAY, 30);
         },
         {{"cameraInd", "colorFormat", "height", "width"}}, false},
        {"mono features", [&](Recorder &r) { r.recordMonoFeatures(1, 8, 6, features, 2); },
         {{"cameraInd", "features", "height", "width"}}, false},
        {"stereo features", [&](Recorder &r) { r.recordStereoFeatures(1, 0, 0, stereo, 1); },
         {{"cameraInd", "features"}, {"cameraInd", "features"}}, false},
        {"stereo frame, right only",
         [&](Recorder &r) { r.recordStereoFrame(1, 8, 6, nullptr, grey.data(), nullptr, &intrinsics, ColorFormat::GRAY, 30); },
         {{"cameraInd", "height", "missingBitmap", "number", "width"},
          {"cameraInd", "cameraParameters", "colorFormat", "height", "number", "width"}}, false},
        {"depth features without images",
         [&](Recorder &r) { r.recordDepthFeatures(1, 8, 6, features, 2, nullptr, ColorFormat::NONE, nullptr, nullptr, ColorFormat::NONE, 0.001, 30); },
         {{"aligned", "cameraInd", "colorFormat", "depthScale", "features", "hasDepth", "height", "number", "type", "width"}},
         true},
        {"depth features, one colour image",
         [&](Recorder &r) { r.recordDepthFeatures(1, 8, 6, features, 2, depth16.data(), ColorFormat::GRAY16, rgb.data(), nullptr, ColorFormat::RGB, 0.001, 30); },
         {{"aligned", "cameraInd", "colorFormat", "depthScale", "features", "hasDepth", "height", "number", "type", "width"},
          {"cameraInd", "colorFormat", "height", "number", "width"},
          {"cameraInd", "colorFormat", "height", "missingBitmap", "number", "width"}}, false},
        {"unaligned depth",
         [&](Recorder &r) { r.recordUnalignedStereoDepth(1, 8, 6, features, 1, 8, 6, depth16.data(), ColorFormat::GRAY16, 0.001, grey.data(), ColorFormat::GRAY, 30); },
         {{"aligned", "cameraInd", "colorFormat", "depthHeight", "depthScale", "depthWidth", "features", "hasDepth", "height", "number", "type", "width"},
          {"cameraInd", "colorFormat", "height", "number", "width"}}, false},
        {"colour and depth, depth missing",
         [&](Recorder &r) { r.recordColorDepthFrame(1, 8, 6, 8, 6, rgb.data(), nullptr, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 30, false); },
         {{"cameraInd", "colorFormat", "height", "missingBitmap", "type", "width"},
          {"aligned", "cameraInd", "colorFormat", "depthScale", "features", "hasDepth", "height", "missingBitmap", "number", "type", "width"}},
         true},
    };
    for (const Case &c : cases) {
        // Adds the case name to any failure message, since all cases share the same assertions.
        SCOPED_TRACE(c.name);
        TempFolder one;
        {
            auto recorder = Recorder::build(one.path, recorder_test::rawParameters());
            // A first frame with optional keys (and no image, so no stream is
            // fixed yet): nothing of it may leak into the next line.
            recorder->recordMonoFrame(0, 8, 6, nullptr, &intrinsics, ColorFormat::GRAY, 30);
            c.record(*recorder);
        }
        const auto got = readLines(one.path + "/data.jsonl");
        // The usual three lines are the version, the first mono frame and the frame under test. A
        // dropped frame adds one at index 2, so the tested line is still the last and `got.back()`
        // finds it in both situations.
        ASSERT_EQ(got.size(), c.dropLine ? 4u : 3u);
        if (c.dropLine) {
            EXPECT_EQ(got[2], "{\"droppedFrame\":true,\"time\":1.0}");
        }
        const json line = json::parse(got.back());
        // The preceding mono frame took number 0. A `droppedFrame` line does not use up a number,
        // so this holds for cases with `dropLine` too.
        EXPECT_EQ(line["number"], 1);
        ASSERT_EQ(line["frames"].size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            Keys keys;
            // nlohmann's default object type iterates its keys in sorted order, which is why the
            // expected lists must be sorted as well.
            for (const auto &item : line["frames"][i].items()) keys.push_back(item.key());
            EXPECT_EQ(keys, c.entries[i]) << "entry " << i;
        }
    }
}

TEST_F(RecorderTest, FrameValuesAndPerCameraNumbers) {
    std::vector<std::uint8_t> grey(4 * 2, 1), depth(4 * 2 * 2, 2);
    const lumorix::MonocularFeature features[] = {{5, {0.5f, 1.5f}}};
    {
        // Three calls give five lines: version, stereo at 1, dropped notice and depth features at
        // 2 and 3, stereo at 4.
        auto recorder = open();
        recorder->recordStereoFrame(0.0, 4, 2, grey.data(), grey.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
        // No depth and no images: the features are still recorded, with `hasDepth` false and the
        // format "none", after a line that reports the drop.
        recorder->recordDepthFeatures(0.1, 4, 2, features, 1, nullptr, ColorFormat::NONE, nullptr, nullptr,
                                      ColorFormat::NONE, 0.5, 30);
        recorder->recordStereoFrame(0.2, 4, 2, grey.data(), nullptr, nullptr, nullptr, ColorFormat::GRAY, 30);
    }
    const auto got = lines();
    ASSERT_EQ(got.size(), 5u);
    const json first = json::parse(got[1]);
    EXPECT_EQ(first["frames"][0]["number"], 0);
    EXPECT_EQ(first["frames"][1]["number"], 0);
    EXPECT_EQ(got[2], R"({"droppedFrame":true,"time":0.1})");
    EXPECT_EQ(got[3], R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":0.5,"features":[{"id":5,"point":[0.5,1.5]}],"hasDepth":false,"height":2,"number":1,"type":"depth","width":4}],"number":1,"time":0.1})");
    const json third = json::parse(got[4]);
    // Both cameras got one image in the first call and none from the depth features, so their next
    // number is 1, although this is the third frame line. The right camera has no image this time
    // but still reports its count.
    EXPECT_EQ(third["frames"][0]["number"], 1);
    EXPECT_EQ(third["frames"][1]["number"], 1);
    EXPECT_EQ(third["frames"][1]["missingBitmap"], true);
    EXPECT_FALSE(third["frames"][0].contains("missingBitmap"));

    // A pair of depth-feature sets: two lines, stream indices 0, 1, 2 and 3, 4, 5.
    TempFolder pairFolder;
    {
        auto recorder = Recorder::build(pairFolder.path, recorder_test::rawParameters());
        // Each feature set comes with one depth image and two grey images, so the two sets
        // together use six streams.
        recorder->recordStereoDepthFeaturePair(0.3, 4, 2, features, features, 1, 1, depth.data(), depth.data(),
                                               ColorFormat::GRAY16, grey.data(), grey.data(), grey.data(),
                                               grey.data(), ColorFormat::GRAY, 0.25, 30);
    }
    const auto pair = readLines(pairFolder.path + "/data.jsonl");
    ASSERT_EQ(pair.size(), 3u);
    const json a = json::parse(pair[1]), b = json::parse(pair[2]);
    EXPECT_EQ(a["number"], 0);
    EXPECT_EQ(b["number"], 1);
    EXPECT_EQ(a["frames"][0]["colorFormat"], "gray16");
    // The depth entry carries the number of its line, here 1, while the grey entry counts the
    // images of its own stream. Stream 4 sees its first image in this line and so starts at 0.
    EXPECT_EQ(b["frames"][0]["number"], 1);
    EXPECT_EQ(b["frames"][1]["number"], 0);
    std::vector<int> indices;
    for (const json *line : {&a, &b}) {
        // Collected over both lines in order, to show that the second set continues with 3, 4, 5
        // instead of reusing the streams of the first.
        for (const auto &entry : (*line)["frames"]) indices.push_back(entry["cameraInd"]);
    }
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Stream 0 goes to `data.bin` and stream n to the file numbered n + 1, so stream 5 is in
    // `data6.bin`.
    for (const char *name : {"/data.bin", "/data2.bin", "/data3.bin", "/data4.bin", "/data5.bin", "/data6.bin"}) {
        EXPECT_FALSE(readText(pairFolder.path + name).empty()) << name;
    }
}

TEST_F(RecorderTest, FrameSetsWriteDescriptorFilesAndKeepVideosInStep) {
    // An 84-byte input record: descriptor bytes 0..63, x, y, third value,
    // fourth field and a fifth field whose low byte is kept.
    std::vector<std::uint8_t> input(2 * 84);
    // 13 is odd, so the products do not repeat within 256 steps and all 168 bytes differ. A byte
    // copied from the wrong offset cannot match by chance.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(i * 13 + 1);
    const std::vector<std::uint8_t> records = recorder::freakFileRecords(input.data(), 2);
    // An output record is 64 descriptor bytes, three 4-byte floats and two single bytes: 64 + 12 +
    // 2 = 78.
    ASSERT_EQ(records.size(), 2 * 78u);
    for (int r = 0; r < 2; ++r) {
        // The first 76 bytes are copied unchanged; the two 4-byte fields after them shrink to
        // their first byte. For the second record, input bytes 160 and 164 become output bytes 154
        // and 155.
        EXPECT_EQ(std::memcmp(&records[r * 78], &input[r * 84], 76), 0);
        EXPECT_EQ(records[r * 78 + 76], input[r * 84 + 76]);
        EXPECT_EQ(records[r * 78 + 77], input[r * 84 + 80]);
    }

    std::vector<std::uint8_t> grey(4 * 3, 9);
    const lumorix::InputFrame::ExtraData extra{input.data(), 2};
    lumorix::InputFrame frames[3];
    // Only this frame has extra data, and only its entry is expected to have `descriptorPath`,
    // `height` and `width`.
    frames[0] = {grey.data(), 4, 3, 0, int(ColorFormat::GRAY), false, 1.0f, nullptr, 0, &extra, 7};
    // Without pixel data the entry must say "none" and `missingBitmap`, even though the frame
    // itself names the grey format.
    frames[1] = {nullptr, 4, 3, 0, int(ColorFormat::GRAY), false, 1.0f, nullptr, 0, nullptr, 0};
    frames[2] = {grey.data(), 4, 3, 0, int(ColorFormat::GRAY), false, 1.0f, nullptr, 0, nullptr, 0};
    const lumorix::InputFrameSet set{frames, 3, 9.5, 0};
    {
        auto recorder = open();
        // Uses up the numbers 0 to 41 so that the set gets 42. That shows the descriptor file name
        // follows the frame number, padded to eight digits, and not a count of descriptor files.
        for (int i = 0; i < 42; ++i) recorder->recordMonoFeatures(i, 4, 3, nullptr, 0);
        recorder->recordFrameSet(set, 30.0);
    }
    const auto got = lines();
    // One version line, 42 feature lines and the frame set.
    ASSERT_EQ(got.size(), 44u);
    EXPECT_EQ(got[43], R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000042.bin","height":3,"width":4},{"cameraInd":1,"colorFormat":"none","missingBitmap":true},{"cameraInd":2,"colorFormat":"gray"}],"number":42,"time":9.5})");
    EXPECT_EQ(readText(folder.path + "/freak1/00000042.bin"), std::string(records.begin(), records.end()));
    // The layout string describes the 78-byte records checked above: 64 bytes, three floats and
    // two bytes.
    EXPECT_EQ(readText(folder.path + "/info.json"),
              "{\"data\":[{\"binary layout\":\"64BfffBB\",\"name\":\"freak1/\"}]}\n");
    // One 4 x 3 grey image is 12 bytes. The second camera had no image, so its stream holds
    // nothing, and the third camera keeps its own file instead of moving up into the gap.
    EXPECT_EQ(readText(folder.path + "/data.bin").size(), 12u);
    EXPECT_FALSE(recorder_test::readText(folder.path + "/data2.bin").size());
    EXPECT_EQ(readText(folder.path + "/data3.bin").size(), 12u);
}

TEST_F(RecorderTest, ColorFormatNames) {
    // Four different format numbers share the name "rgb", so a recorded name cannot be turned back
    // into one number.
    const std::vector<std::pair<int, std::string>> names = {{0, "none"}, {1, "gray"},  {2, "rgb"},   {3, "rgb"},
                                                            {4, "rgba"}, {5, "rgb"},   {6, "rgb"},   {7, "gray16"}};
    for (const auto &name : names) EXPECT_EQ(recorder::colorFormatName(name.first), name.second);
    // An unknown format must end the process with this message, not return a name; the death test
    // runs the call in a child process and matches its stderr.
    EXPECT_DEATH(recorder::colorFormatName(8), "Unsupported recorder color format 8");
}

TEST_F(RecorderTest, JsonStringsAndCopies) {
    {
        auto recorder = open();
        // A single-line string is written as given: `b` stays before `a`, with no sorting.
        recorder->recordJsonString("{\"b\":1,\"a\":2}");
        // A record must fit on one line, so text with inner line breaks is rewritten compactly.
        // This sorts the keys, and the integer 2 remains 2.
        recorder->recordJsonString("{\n  \"b\": 1,\n  \"a\": [1.5, 2]\n}");
        // Only the final line break goes; the space after the colon shows that the text was not
        // rewritten.
        recorder->recordJsonString("{\"b\": 3}\n");
        recorder->recordJsonString("{\"broken\": ");          // not JSON: dropped with a warning
        recorder->recordJsonString("{\"x\":\"\xff\"}");       // not UTF-8
        recorder->recordPose("name\xc3", lumorix::Pose());  // not UTF-8
        // Shows that the rejected records before it leave the recorder working and write no
        // partial line.
        recorder->recordJson({{"after", true}});
        recorder->recordCalibrationJson("{\"cameras\":[]}");
        recorder->recordConfigurationJson("{\"x\":1}\n");
        recorder->recordVioConfigYaml("a: 1");
        // Targets the same file as `recordCalibrationJson` above and must replace its content, not
        // append to it.
        recorder->recordCalibration("{\"cameras\":[1]}");
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"{\"version\":\"1.0.0\"}", "{\"b\":1,\"a\":2}",
                                                  "{\"a\":[1.5,2],\"b\":1}", "{\"b\": 3}", "{\"after\":true}"}));
    EXPECT_EQ(readText(folder.path + "/calibration.json"), "{\"cameras\":[1]}\n");
    // A line break is added whether or not the text already ends in one, hence two here and one in
    // the YAML file.
    EXPECT_EQ(readText(folder.path + "/configuration.json"), "{\"x\":1}\n\n");
    EXPECT_EQ(readText(folder.path + "/vio_config.yaml"), "a: 1\n");
}

// Lines of several threads, the recorder destroyed right after the last call.
TEST_F(RecorderTest, NoLineIsLost) {
    constexpr int kThreads = 4;
    constexpr int kLines = 25000;
    {
        auto recorder = open();
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            // `thread` is captured by value because the loop changes it while the started threads
            // are running.
            threads.emplace_back([&recorder, thread] {
                for (int i = 0; i < kLines; ++i) recorder->recordAcc(i, {double(thread), 0.5, -1.0});
            });
        }
        for (auto &thread : threads) thread.join();
        // Never more lines waiting than were posted.
        EXPECT_GE(recorder->queueHighWaterMark(), 1u);
        EXPECT_LE(recorder->queueHighWaterMark(), std::size_t(kThreads * kLines));
    }
    const auto got = lines();
    // 4 * 25000 recorded lines plus the version line make 100001.
    ASSERT_EQ(got.size(), std::size_t(1 + kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    // Lines of different threads may interleave in any way, but those of one thread must keep
    // their order. Each line carries its thread in the first sensor value and its index in `time`,
    // and `next` holds the index expected from each thread.
    for (std::size_t i = 1; i < got.size(); ++i) {
        const json line = json::parse(got[i]);
        const int thread = line["sensor"]["values"][0].get<double>();
        // Stops at the first line out of order, since one gap would make every later line of that
        // thread fail too.
        ASSERT_EQ(line["time"].get<double>(), next[thread]) << "thread " << thread;
        ++next[thread];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(RecorderTest, BuildErrors) {
    const std::string file = folder.path + "/plain";
    std::ofstream(file) << "x";
    // Reduces a build to one string, the error text or "built", so all cases compare alike. A
    // recorder that does get built is destroyed at once.
    const auto message = [](const std::string &path, const odometry::Parameters &parameters) {
        try {
            Recorder::build(path, parameters);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("built");
    };
    // A regular file stands where the folder should be; in the next check it is a parent of the
    // folder, so the folder cannot be created either.
    EXPECT_EQ(message(file, recorder_test::rawParameters()), "Couldn't open file in " + file);
    EXPECT_EQ(message(file + "/below", recorder_test::rawParameters()), "Couldn't open file in " + file + "/below");
    // data.jsonl itself not writable (a directory in its place).
    const std::string blocked = folder.path + "/blocked";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocked + "/data.jsonl").c_str(), 0755), 0);
    EXPECT_EQ(message(blocked, recorder_test::rawParameters()), "Couldn't open file in " + blocked);
    // data.jsonl opens but takes no line: a write failure, named as such.
    const std::string full = folder.path + "/full";
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    // On Linux `/dev/full` can be opened, but writes to it fail with "No space left on device".
    // `build` can report that only because it writes the version line itself before returning.
    ASSERT_EQ(::symlink("/dev/full", (full + "/data.jsonl").c_str()), 0);
    EXPECT_EQ(message(full, recorder_test::rawParameters()),
              "Couldn't write " + full + "/data.jsonl: No space left on device");
    if (::geteuid() != 0) {  // root writes anywhere
        const std::string readOnly = folder.path + "/readonly";
        ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
        EXPECT_EQ(message(readOnly, recorder_test::rawParameters()), "Couldn't open file in " + readOnly);
    }

    // Videos need ffmpeg; raw frames do not.
    TempFolder emptyBin;
    // Copied into a string because `setenv` may invalidate the pointer returned by `getenv`.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // With an empty folder as the only search path, no ffmpeg can be found.
    setenv("PATH", emptyBin.path.c_str(), 1);
    const std::string noFfmpeg = message(folder.path + "/videos", odometry::Parameters());
    const std::string raw = message(folder.path + "/raw", recorder_test::rawParameters());
    // Restored before the checks, because later tests in this process need to find ffmpeg again.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(noFfmpeg, "Recording requires `ffmpeg` to be installed.");
    EXPECT_EQ(raw, "built");
}

TEST_F(RecorderTest, FolderNamesAreNeverInterpreted) {
    // These names contain characters a shell would split on or expand, and leading dashes that a
    // program could read as options.
    const std::vector<std::string> names = {"blanks \"quotes\" 'apostrophes'", "$(touch pwned) `touch pwned`",
                                            "-rec", "-y"};
    std::vector<std::uint8_t> grey(16 * 16, 128);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The names are passed as relative paths, so "-rec" and "-y" reach the recorder with nothing
    // in front of the dash. The old working directory is kept in `cwd` and restored below.
    ASSERT_EQ(chdir(folder.path.c_str()), 0);
    testing::internal::CaptureStderr();
    for (const std::string &name : names) {
        // Default parameters select video encoding. The recorder is destroyed at the end of each
        // pass, so its encoder has finished before the captured stderr is read.
        auto recorder = Recorder::build(name, odometry::Parameters());
        recorder->recordMonoFrame(0, 16, 16, grey.data(), nullptr, ColorFormat::GRAY, 30);
        recorder->recordMonoFrame(0.1, 16, 16, grey.data(), nullptr, ColorFormat::GRAY, 30);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(warnings.find("Lumorix WARN"), std::string::npos) << warnings;  // every encoder exited with 0
    std::set<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path)) {
        entries.insert(entry.path().filename().string());
    }
    // The folders must be the only entries: a file made by running part of a name, or a folder
    // with an altered name, would break the equality.
    EXPECT_EQ(entries, std::set<std::string>(names.begin(), names.end()));
    for (const std::string &name : names) {
        const std::string base = folder.path + "/" + name;
        std::set<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(base)) files.insert(entry.path().filename());
        EXPECT_EQ(files, (std::set<std::string>{"data.jsonl", "data.mkv"})) << name;
        // The version line and two frames.
        EXPECT_EQ(readLines(base + "/data.jsonl").size(), 3u) << name;
        // A Matroska file, from the encoder that got the path.
        EXPECT_EQ(readText(base + "/data.mkv").substr(0, 4), "\x1a\x45\xdf\xa3") << name;
    }
}

}  // namespace
