// The replay's input chain over recording folders: image reading from PNG
// folders, the chain the settings build, a long recording through every
// filter against an independently computed list, and toggling from another
// thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/input/input_test_support.hpp"
#include "replay/reader/replay_test_support.hpp"
#include "replay/reader/video_setup.hpp"
#include "util/bitmap.hpp"

namespace {

using nlohmann::json;
using odometry::InputFilter;
using odometry::InputRecord;
using odometry_test::drain;
using odometry_test::ListSource;
using replay_test::TempFolder;

/// Grey test image k of camera c.
cv::Mat cameraImage(int c, int k, int width, int height) {
    // The offset of 1000 keeps the two cameras' images different as long as a test uses fewer than
    // 1000 frames.
    return replay_test::testFrame(k + 1000 * c, width, height, CV_8UC1);
}

// Writes grey images numbered from 0, in the order the video reader will deliver them. It has to
// return void because ASSERT_EQ leaves the function with a plain return.
void writePngs(const std::string &folder, int camera, int count, int width, int height) {
    std::filesystem::create_directories(folder);
    for (int k = 0; k < count; ++k) {
        const cv::Mat image = cameraImage(camera, k, width, height);
        ASSERT_EQ(lodepng::encode(replay_test::pngName(folder, k), image.data, unsigned(width), unsigned(height),
                                  LCT_GREY, 8),
                  0u);
    }
}

// Builds a frame line with one entry per camera. The extra object is keyed by camera index as text
// and is merged over that camera's entry, so {"0": {"missingBitmap": true}} changes camera 0
// alone.
json frameLine(double t, int number, int cameras, const json &extra = json::object()) {
    json entries = json::array();
    for (int c = 0; c < cameras; ++c) {
        json entry = {{"cameraInd", c}, {"time", t}};
        if (extra.contains(std::to_string(c))) entry.update(extra[std::to_string(c)]);
        entries.push_back(entry);
    }
    return {{"frames", entries}, {"number", number}, {"time", t}};
}

// The value goes into x, the one axis the long test compares; y and z are fixed.
json imuLine(double t, bool accelerometer, double value) {
    return {{"sensor", {{"type", accelerometer ? "accelerometer" : "gyroscope"}, {"values", {value, 0.5, -1.0}}}},
            {"time", t}};
}

json gpsLine(double t) {
    return {{"gps", {{"latitude", 60.1}, {"longitude", 24.9}, {"altitude", 12.0}, {"accuracy", 3.0}}}, {"time", t}};
}

// Puts a version line first. It comes out of the input as a record without data, so tests expect
// one record more than the lines they pass, and index 1 is their first line.
void writeJsonLines(const std::string &folder, const std::vector<json> &lines) {
    std::vector<std::string> text = {R"({"version":"1.0.0"})"};
    for (const json &line : lines) text.push_back(line.dump());
    replay_test::writeLines(folder, text);
}

/// The replay's input chain over a folder, as the replay builds it.
struct Chain {
    Chain(const std::string &folder, const CommandLineParameters &parameters) {
        std::shared_ptr<odometry::InputI> source = odometry::InputI::build(folder, parameters);
        std::unique_ptr<replay::VideoInput> colorVideo;
        // Setting up the videos fills the camera list, so it has to run before the chain is built
        // from that list. Both steps use the same source object.
        auto setup = replay::setupVideoInputs(folder, true, parameters, *source, cameras, colorVideo);
        head = odometry::buildInputFilterChain(source, folder, &cameras, std::move(setup), parameters);
    }
    // The image filter is given the address of this list, so a Chain should stay where it was
    // built. Declared before head, the list is also destroyed after it.
    std::vector<int> cameras;
    std::shared_ptr<InputFilter> head;
};

// A null bitmap counts as a mismatch instead of crashing the test.
bool same(const std::shared_ptr<util::Bitmap> &bitmap, const cv::Mat &want) {
    return bitmap && replay_test::identical(bitmap->getMat(), want);
}

TEST(InputChain, ReadImagesDecodesInStepWithTheFrameLines) {
    TempFolder folder;
    writePngs(folder.path + "/frames1", 0, 3, 16, 12);
    writePngs(folder.path + "/frames2", 1, 3, 16, 12);
    // Four frame lines face three images per camera. Camera 0 skips one image at its missing
    // bitmap, so camera 1 is the one that runs out, at frame 3.
    writeJsonLines(folder.path, {frameLine(0.0, 0, 2), imuLine(0.01, true, 1.0),
                                 frameLine(0.1, 1, 2, {{"0", {{"missingBitmap", true}}}}), frameLine(0.2, 2, 2),
                                 frameLine(0.3, 3, 2)});
    CommandLineParameters parameters;
    parameters.parameters.tracker.secondCameraUpsideDown = true;
    Chain chain(folder.path, parameters);
    EXPECT_EQ(chain.cameras, (std::vector<int>{0, 1}));
    testing::internal::CaptureStderr();
    const auto out = drain(*chain.head);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 6u);
    auto turned = [](const cv::Mat &image) {
        cv::Mat out;
        cv::rotate(image, out, cv::ROTATE_180);
        return out;
    };
    // Index 0 is the version line and index 2 the IMU sample, which leaves 1, 3, 4 and 5 for the
    // frames.
    const InputRecord &f0 = out[1], &f1 = out[3], &f2 = out[4], &f3 = out[5];
    ASSERT_TRUE(f0.images && f1.images && f2.images);
    EXPECT_TRUE(same(f0.images->at(0), cameraImage(0, 0, 16, 12)));
    EXPECT_TRUE(same(f0.images->at(1), turned(cameraImage(1, 0, 16, 12)))) << "camera 1 turned by 180 degrees";
    EXPECT_EQ((*f0.frames)[1].colorFormat, lumorix::ColorFormat::GRAY) << "the video's format";
    // A missing bitmap is black and does not take a frame of the video.
    EXPECT_TRUE(same(f1.images->at(0), cv::Mat::zeros(12, 16, CV_8UC1)));
    EXPECT_TRUE(same(f1.images->at(1), turned(cameraImage(1, 1, 16, 12))));
    // Camera 0 is now one image behind its frame number, since frame 1 took none from its video.
    // Reading by frame number instead would give image 2 here.
    EXPECT_TRUE(same(f2.images->at(0), cameraImage(0, 1, 16, 12)));
    EXPECT_TRUE(same(f2.images->at(1), turned(cameraImage(1, 2, 16, 12))));
    // Camera 1's video has ended: the frame goes, with a warning.
    EXPECT_FALSE(f3.frames);
    EXPECT_FALSE(f3.images);
    EXPECT_EQ(f3.frameNumber, -1);
    EXPECT_EQ(err, "Lumorix WARN: Discarding a bad frame 3 of camera 1 (" + folder.path + "/frames2/00000003.png).\n");
    EXPECT_TRUE(out[2].accelerometer && !out[2].images) << "records without frames pass";
}

TEST(InputChain, ReadImagesScalesIntrinsicsRestartsVideosAndDropsFramesItCannotRead) {
    TempFolder folder;
    writePngs(folder.path + "/frames1", 0, 2, 16, 12);
    // Gives just two of the intrinsics, so that both scaling and the handling of unset values can
    // be checked.
    const json intrinsics = {{"0", {{"cameraParameters", {{"focalLengthX", 20.0}, {"principalPointX", 8.0}}}}}};
    writeJsonLines(folder.path, {frameLine(0.0, 0, 2, intrinsics), frameLine(0.1, 1, 2)});
    CommandLineParameters parameters;
    // The images are 16 wide, so the scale is 0.5: the height goes from 12 to 6, the focal length
    // from 20 to 10 and the principal point from 8 to 4.
    parameters.parameters.tracker.targetFrameWidth = {8};
    parameters.parameters.odometry.repeatInput = 2;
    Chain chain(folder.path, parameters);
    const auto out = drain(*chain.head);
    // Each pass gives the version line and two frames, so frame 0 is at index 1 in the first pass
    // and at 4 in the second.
    ASSERT_EQ(out.size(), 6u);
    for (int pass = 0; pass < 2; ++pass) {
        const InputRecord &f0 = out[std::size_t(3 * pass + 1)];
        ASSERT_TRUE(f0.images) << pass;
        const cv::Mat &image = f0.images->at(0)->getMat();
        EXPECT_EQ(image.size(), cv::Size(8, 6));
        cv::Mat want;
        cv::resize(cameraImage(0, 0, 16, 12), want, cv::Size(8, 6), 0, 0, cv::INTER_AREA);
        // The reader need not round exactly as this reference resize does, so two grey levels of
        // difference are allowed.
        EXPECT_LE(cv::norm(image, want, cv::NORM_INF), 2.0) << "the video restarts with the second pass";
        const InputRecord::Frame &entry = (*f0.frames)[0];
        EXPECT_EQ(entry.focalLengthX, 10.0);
        EXPECT_EQ(entry.principalPointX, 4.0);
        EXPECT_EQ(entry.focalLengthY, -1.0) << "values from the calibration stay so";
        EXPECT_EQ(f0.images->size(), 1u) << "one camera without stereo";
    }

    // The camera list names a camera the video set lacks: that frame is dropped.
    TempFolder second;
    writePngs(second.path + "/frames1", 0, 2, 16, 12);
    writeJsonLines(second.path, {frameLine(0.0, 0, 2), imuLine(0.05, false, 2.0)});
    CommandLineParameters defaults;
    std::shared_ptr<odometry::InputI> source = odometry::InputI::build(second.path, defaults);
    // The list and the setup are put together by hand, because they have to disagree: camera 1 is
    // listed but has no video.
    std::vector<int> cameras = {0, 1};
    auto setup = std::make_unique<replay::ReplayVideoSetup>();
    setup->videos[0] = replay::VideoInput::build([&] {
        replay::VideoInputOptions options;
        options.path = second.path + "/frames1";
        options.isImageFolder = true;
        return options;
    }());
    auto reader = InputFilter::buildReadImages(source, &cameras, std::move(setup), true, false);
    testing::internal::CaptureStderr();
    const auto dropped = drain(*reader);
    const std::string err = testing::internal::GetCapturedStderr();
    // The dropped frame still takes up a record, so the version line and the gyroscope sample keep
    // their positions around it.
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_FALSE(dropped[1].frames);
    EXPECT_TRUE(dropped[2].gyroscope);
    EXPECT_EQ(err, "Lumorix WARN: No video for camera 1: dropping frame 0.\n");
}

TEST(InputChain, SizesOnlyWithoutDecoding) {
    TempFolder folder;
    writePngs(folder.path + "/frames1", 0, 2, 16, 12);
    writePngs(folder.path + "/frames2", 1, 2, 16, 12);
    // Camera 1's size in the record, 40 by 30, must win over its 16 by 12 images. Camera 0 gives
    // no size, so the images supply it.
    writeJsonLines(folder.path, {frameLine(0.0, 0, 2, {{"1", {{"width", 40}, {"height", 30}}}}), frameLine(0.1, 1, 2)});
    CommandLineParameters parameters;
    parameters.parameters.tracker.readImages = false;
    Chain chain(folder.path, parameters);
    const auto out = drain(*chain.head);
    ASSERT_EQ(out.size(), 3u);
    for (const InputRecord &r : {out[1], out[2]}) {
        // The image map is present but empty, which marks a frame whose images were not decoded. A
        // dropped frame has no map at all.
        ASSERT_TRUE(r.images);
        EXPECT_TRUE(r.images->empty());
        EXPECT_EQ((*r.frames)[0].width, 16);
        EXPECT_EQ((*r.frames)[0].height, 12);
        EXPECT_EQ((*r.frames)[1].width, 40) << "the first frame's sizes hold for every frame";
        EXPECT_EQ((*r.frames)[1].height, 30);
    }

    // No videos: the cameras come from the record and only sizes are given.
    TempFolder features;
    writeJsonLines(features.path, {frameLine(0.0, 0, 1, {{"0", {{"width", 64}, {"height", 48}}}}), frameLine(0.1, 1, 1)});
    CommandLineParameters defaults;
    Chain fromRecord(features.path, defaults);
    const auto got = drain(*fromRecord.head);
    EXPECT_EQ(fromRecord.cameras, std::vector<int>{0});
    ASSERT_EQ(got.size(), 3u);
    // Frame 1 gives no size itself, so 64 is carried over from frame 0.
    EXPECT_EQ((*got[2].frames)[0].width, 64);

    TempFolder unknown;
    // Neither a video nor the record gives a size here, so the frame cannot be passed on, while
    // the IMU sample after it must be.
    writeJsonLines(unknown.path, {frameLine(0.0, 0, 1), imuLine(0.01, true, 1.0)});
    Chain noSize(unknown.path, defaults);
    testing::internal::CaptureStderr();
    const auto none = drain(*noSize.head);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lumorix WARN: No image size known for camera 0: dropping frame 0.\n");
    ASSERT_EQ(none.size(), 3u);
    EXPECT_FALSE(none[1].frames);
    EXPECT_TRUE(none[2].accelerometer);
}

TEST(InputChain, SettingsChooseTheFiltersInOrder) {
    TempFolder folder;
    writePngs(folder.path + "/frames1", 0, 1, 8, 6);
    writePngs(folder.path + "/frames2", 1, 1, 8, 6);
    writeJsonLines(folder.path, {frameLine(0.0, 0, 2)});
    // Pairs a change to the default settings with the filter names expected from it, listed from
    // the source to the head.
    struct Case {
        std::function<void(CommandLineParameters &)> set;
        std::vector<std::string> chain;
    } cases[] = {
        {[](CommandLineParameters &) {}, {"source", "ReadImages(decode)", "ConsecutiveCheck"}},
        {[](CommandLineParameters &p) {
             // Any repeat count other than 1 replaces the consecutive check. A limit of 0 frames
             // still adds its filter.
             p.parameters.odometry.repeatInput = 2;
             p.parameters.tracker.readImages = false;
             p.parameters.tracker.frameStep = 3;
             p.parameters.tracker.imuSubsample = 2;
             p.parameters.odometry.pauseData = "imu,1,2";
             p.parameters.odometry.skipFirstSeconds = 1.5;
             p.options.maxFrames = 0;
         },
         {"source", "RepeatInput(2)", "ReadImages(sizes)", "FrameSub(3)", "ImuSub(2)", "PauseData(imu,1,2)",
          "SkipUntil(1.5)", "MaxFrames(0)"}},
        {[](CommandLineParameters &p) {
             // A count of 0 is not 1, so the repeat filter appears, while an IMU subsample of 1
             // adds nothing. Both FREAK filters can be present together, with the parser below the
             // detector.
             p.parameters.odometry.repeatInput = 0;
             p.parameters.tracker.secondCameraUpsideDown = true;
             p.parameters.tracker.imuSubsample = 1;
             p.parameters.tracker.matchIntensitiesRate = 0.25;
             p.parameters.tracker.matchStereoIntensities = true;
             p.parameters.tracker.useFreakInput = true;
             p.parameters.tracker.useFreakDetector = true;
         },
         {"source", "RepeatInput(0)", "ReadImages(decode, upside down)", "MatchIntensities(temporal, 0.25)",
          "MatchIntensities(stereo)", "FreakParser(legacy)", "FreakDetector"}},
        {[](CommandLineParameters &p) {
             // Switching stereo off overrides the stereo matching flag even though two cameras are
             // recorded, and a frame step of 1 adds no filter.
             p.parameters.tracker.useStereo = false;
             p.parameters.tracker.matchStereoIntensities = true;
             p.parameters.tracker.frameStep = 1;
         },
         {"source", "ReadImages(decode)", "ConsecutiveCheck"}},
    };
    for (const Case &c : cases) {
        CommandLineParameters parameters;
        c.set(parameters);
        Chain chain(folder.path, parameters);
        EXPECT_EQ(odometry::listInputChain(*chain.head), c.chain);
    }
}

// ---------------------------------------------------------------------------

/// One line of the long recording.
struct Line {
    // Frames alone have a number, with -1 for the rest, and only the IMU kinds use the value.
    enum Kind { ACC, GYRO, FRAME, GPS } kind;
    double time;
    int number;
    double value;
};

/// The expected view of a record: what is present, its time and numbers.
struct Expected {
    double time = 0.0;
    int frameNumber = -1;
    bool accelerometer = false, gyroscope = false, gnss = false, frames = false;
    double value = 0.0;
    // Ignores the time on purpose: filters may empty a record in different ways, and what counts
    // is that it carries neither data nor a frame number.
    bool blank() const { return !accelerometer && !gyroscope && !gnss && !frames && frameNumber == -1; }
};

std::ostream &operator<<(std::ostream &out, const Expected &e) {
    return out << "t=" << e.time << " n=" << e.frameNumber << " acc=" << e.accelerometer << " gyro=" << e.gyroscope
               << " gnss=" << e.gnss << " frames=" << e.frames;
}

// Reduces a record to the fields that predict() can compute, so that both lists are compared in
// the same form.
Expected viewOf(const InputRecord &r) {
    Expected e;
    e.time = r.time;
    e.frameNumber = r.frameNumber;
    e.accelerometer = bool(r.accelerometer);
    e.gyroscope = bool(r.gyroscope);
    e.gnss = bool(r.gnss);
    e.frames = bool(r.frames);
    e.value = r.accelerometer ? r.accelerometer->x : r.gyroscope ? r.gyroscope->x : 0.0;
    return e;
}

/// The records the settings of LongRecordingThroughEveryFilter leave, from the
/// recording's lines: two passes; frames of even number; IMU samples 1, 4, 7,
/// ... of each stream; pause windows after the first frame; nothing before the
/// frame 5 s after the first; at most `maxFrames` frames.
std::vector<Expected> predict(const std::vector<Line> &lines, int maxFrames) {
    std::vector<Expected> out;
    const double firstFrame = lines[2].time;  // acc, gyro, then frame 0
    // These counters are declared outside the pass loop because subsampling and the frame limit
    // run on through the second pass instead of starting over.
    int accCount = 0, gyroCount = 0, frames = 0;
    bool skipping = true;
    double offset = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass goes on 0.1 ms after the last line of the first. With lines from 100.0
        // to 123.745 s the offset is 23.7451, so the pass starts at 123.7451 s.
        if (pass == 1) offset = lines.back().time - lines.front().time + 0.0001;
        out.push_back(Expected());  // the version line
        for (const Line &line : lines) {
            Expected e;
            e.time = line.time + offset;
            e.value = line.value;
            switch (line.kind) {
            // A sample that is left out stays in the list as a blank record, because filters empty
            // records rather than remove them. Counts 0, 3, 6 and so on are kept.
            case Line::ACC: e.accelerometer = accCount++ % 3 == 0; break;
            case Line::GYRO: e.gyroscope = gyroCount++ % 3 == 0; break;
            case Line::GPS: e.gnss = true; break;
            case Line::FRAME:
                // The number is kept even when the frame's images are dropped, so an odd frame is
                // not blank.
                e.frameNumber = line.number;
                e.frames = line.number % 2 == 0;
                break;
            }
            // Time runs on from the first frame of the first pass. The second pass therefore lies
            // beyond the closed pause windows, while the open-ended GNSS pause still applies to
            // it.
            const double d = e.time - firstFrame;
            // The two IMU lines ahead of frame 0 come before a start time exists, so no pause can
            // apply to them. The pointers may be compared because both point into the same vector.
            const bool afterFirst = !(pass == 0 && &line < &lines[2]);
            if (afterFirst) {
                // The bounds are exclusive: frame 280, at exactly 14 s, is kept, and frame 282 is
                // blanked.
                if (d > 14 && d < 15) e = Expected();
                if (d > 2 && d < 3) e.gyroscope = false;
                if (d > 6 && d < 7.5) e.frames = false;
                if (d > 10) e.gnss = false;
            }
            if (skipping) {
                // Only a frame that survived subsampling and the pauses can end the skipping. That
                // is frame 100, at exactly 5 s; the records before it become blank.
                if (e.frames && d >= 5) {
                    skipping = false;
                } else {
                    e = Expected();
                }
            }
            // The frame over the limit ends the input and is not returned. The first pass leaves
            // 188 even frames from 100 to 474, less 14 and 9 in the pauses, so 165; the second
            // adds 85, and frame 170 there ends the list.
            if (e.frames && ++frames > maxFrames) return out;
            out.push_back(e);
        }
    }
    return out;
}

// A separate model of intensity matching. Gain and offset move the image toward the reference's
// mean and deviation by the given rate. For a reference of mean 120 and deviation 20, an image of
// 100 and 40, and rate 1, the gain is 0.5 and the offset 120 - 50 = 70, which gives 120 and 20.
cv::Mat brightnessMatched(const cv::Mat &reference, const cv::Mat &image, double rate) {
    cv::Scalar mr, sr, m, s;
    cv::meanStdDev(reference, mr, sr);
    cv::meanStdDev(image, m, s);
    // A constant image has zero deviation; keeping the gain at 1 avoids the division and leaves
    // only a brightness shift.
    const double gain = s[0] > 0 ? 1.0 + rate * (sr[0] / s[0] - 1.0) : 1.0;
    cv::Mat out;
    // Converting to double keeps OpenCV from rounding here. The loop below rounds halves away from
    // zero and then clamps to 0 to 255.
    image.convertTo(out, CV_64F, gain, rate * (mr[0] - m[0] * gain));
    cv::Mat rounded(out.size(), CV_8UC1);
    for (int i = 0; i < int(out.total()); ++i) rounded.data[i] = cv::saturate_cast<std::uint8_t>(std::round(out.at<double>(i)));
    return rounded;
}

TEST(InputChain, LongRecordingThroughEveryFilter) {
    TempFolder folder;
    // 200 Hz IMU, 20 Hz stereo frames, 1 Hz GNSS from t = 100 s: 10^4 lines.
    std::vector<Line> lines;
    // A tick is 5 ms. Every 200 ticks add 421 lines, so 4750 ticks give the 9999 lines, with 475
    // frames among them.
    for (int tick = 0; lines.size() < 9999; ++tick) {
        const double t = 100.0 + tick * 0.005;
        lines.push_back({Line::ACC, t, -1, 0.001 * tick});
        // The opposite sign to the accelerometer's makes a mix-up of the two streams visible.
        lines.push_back({Line::GYRO, t, -1, -0.001 * tick});
        if (tick % 10 == 0) lines.push_back({Line::FRAME, t, tick / 10, 0.0});
        if (tick % 200 == 0) lines.push_back({Line::GPS, t, -1, 0.0});
    }
    // A tick can add up to four lines, so this fixes the count should the loop step past it.
    lines.resize(9999);
    int frameCount = 0;
    for (const Line &l : lines) frameCount += l.kind == Line::FRAME;
    std::vector<json> text;
    for (const Line &l : lines) {
        switch (l.kind) {
        case Line::ACC: text.push_back(imuLine(l.time, true, l.value)); break;
        case Line::GYRO: text.push_back(imuLine(l.time, false, l.value)); break;
        case Line::FRAME: text.push_back(frameLine(l.time, l.number, 2)); break;
        case Line::GPS: text.push_back(gpsLine(l.time)); break;
        }
    }
    writeJsonLines(folder.path, text);
    // One image per frame line in both folders, so neither video ends before its pass does.
    writePngs(folder.path + "/frames1", 0, frameCount, 16, 12);
    writePngs(folder.path + "/frames2", 1, frameCount, 16, 12);

    // More than the 165 frames that the first pass leaves, so the repeat, the continued time and
    // the restarted videos are all exercised.
    const int maxFrames = 250;
    CommandLineParameters parameters;
    parameters.parameters.odometry.repeatInput = 2;
    parameters.parameters.tracker.frameStep = 2;
    parameters.parameters.tracker.imuSubsample = 3;
    parameters.parameters.odometry.pauseData = "gyro,2,3:frames,6,7.5:gnss,10,end:all,14,15";
    parameters.parameters.odometry.skipFirstSeconds = 5.0;
    parameters.options.maxFrames = maxFrames;
    parameters.parameters.tracker.matchIntensitiesRate = 0.5;
    parameters.parameters.tracker.matchStereoIntensities = true;
    Chain chain(folder.path, parameters);
    EXPECT_EQ(odometry::listInputChain(*chain.head),
              (std::vector<std::string>{"source", "RepeatInput(2)", "ReadImages(decode)", "FrameSub(2)", "ImuSub(3)",
                                        "PauseData(gyro,2,3:frames,6,7.5:gnss,10,end:all,14,15)", "SkipUntil(5)",
                                        "MaxFrames(250)", "MatchIntensities(temporal, 0.5)",
                                        "MatchIntensities(stereo)"}));

    const std::vector<Expected> want = predict(lines, maxFrames);
    const std::vector<InputRecord> got = drain(*chain.head);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(want.size(), lines.size() + 1) << "the input ends in the second pass";
    int frames = 0;
    // Points into the images held by got, which is const and lives to the end of the test, so the
    // pointer stays valid between iterations.
    const cv::Mat *previous = nullptr;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const Expected g = viewOf(got[k]);
        const Expected &w = want[k];
        // Blank records must agree in being blank, but their times are not compared. A mismatch
        // stops the test, as later indices would then say nothing useful.
        ASSERT_EQ(g.blank(), w.blank()) << k << ": " << g << " want " << w;
        if (w.blank()) continue;
        // Compared exactly, so predict() has to add its offset to the line times in a way that
        // rounds as the filter does.
        ASSERT_EQ(g.time, w.time) << k;
        ASSERT_EQ(g.frameNumber, w.frameNumber) << k;
        ASSERT_EQ(g.accelerometer, w.accelerometer) << k;
        ASSERT_EQ(g.gyroscope, w.gyroscope) << k;
        ASSERT_EQ(g.gnss, w.gnss) << k;
        ASSERT_EQ(g.frames, w.frames) << k;
        if (g.accelerometer || g.gyroscope) {
            ASSERT_EQ(g.value, w.value) << k;
        }
        if (!g.frames) continue;
        ++frames;
        // Camera 0 is pulled toward the previous adjusted frame, camera 1 to camera 0.
        ASSERT_EQ(got[k].images->size(), 2u);
        const cv::Mat &image0 = got[k].images->at(0)->getMat();
        const cv::Mat &image1 = got[k].images->at(1)->getMat();
        const cv::Mat source0 = cameraImage(0, w.frameNumber, 16, 12);
        // The first frame has no earlier one to follow and must come through unchanged. Later ones
        // are predicted from the actual previous output, so rounding differences do not build up
        // over 250 frames.
        const cv::Mat want0 = previous ? brightnessMatched(*previous, source0, 0.5) : source0;
        EXPECT_LE(cv::norm(image0, want0, cv::NORM_INF), 1.0) << k;
        // The stereo match uses the full rate of 1.0, whatever the temporal rate is, and takes the
        // adjusted camera 0 image as its reference.
        EXPECT_LE(cv::norm(image1, brightnessMatched(image0, cameraImage(1, w.frameNumber, 16, 12), 1.0),
                           cv::NORM_INF),
                  1.0)
            << k;
        EXPECT_EQ((*got[k].frames)[1].colorFormat, lumorix::ColorFormat::GRAY);
        previous = &image0;
    }
    EXPECT_EQ(frames, maxFrames);
}

// ---------------------------------------------------------------------------

TEST(InputChain, TogglesFromAnotherThread) {
    // All 20000 records have a GNSS fix and every fourth has a bright image, so the effect of each
    // toggled filter can be counted separately.
    std::vector<InputRecord> records(20000);
    for (std::size_t k = 0; k < records.size(); ++k) {
        records[k].time = double(k);
        records[k].gnss = InputRecord::GnssFix();
        if (k % 4 == 0) {
            records[k].frameNumber = int(k);
            records[k].frames.emplace(1);
            records[k].images.emplace();
            (*records[k].images)[0] = util::Bitmap::createZeroed(2, 2, lumorix::ColorFormat::GRAY);
            (*records[k].images)[0]->getMat().setTo(200);
        }
    }
    auto source = std::make_shared<ListSource>(records);
    odometry::InputChain chain(source);
    // Switched on before the reader starts, so it lies directly on the source and every image
    // passes through it.
    EXPECT_TRUE(chain.toggle(odometry::InputChain::SIMULATED_OCCLUSION));
    // An unknown kind reports false and adds no filter, as the list of names at the end confirms.
    EXPECT_FALSE(chain.toggle(7));

    // This counter is the one value both threads use while reading goes on. The plain counters
    // belong to the reader until it is joined.
    std::atomic<int> read{0};
    std::size_t withGnss = 0, darkened = 0, total = 0;
    std::thread reader([&] {
        InputRecord record;
        while (chain.next(record)) {
            ++total;
            withGnss += bool(record.gnss);
            // The source pixel is 200, and 10 is what the occlusion turns it into.
            if (record.images) darkened += record.images->at(0)->getMat().at<std::uint8_t>(0, 0) == 10;
            read.fetch_add(1, std::memory_order_release);
        }
    });
    // Toggles start once the reader runs; an even count leaves the pause off.
    while (read.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    bool state = false;
    // The first call builds the filter and turns it on, so the thousandth leaves it off. The head
    // is thus replaced while the reader may be inside next().
    for (int i = 0; i < 1000; ++i) state = chain.toggle(odometry::InputChain::GNSS_PAUSE);
    // The join has to come before the counters are read, since it is what makes the reader's plain
    // writes visible here.
    reader.join();
    EXPECT_FALSE(state);
    // Exchanging the head during reading must neither lose nor repeat a record.
    EXPECT_EQ(total, records.size());
    // How many fixes pass depends on thread timing, so no exact count is possible. The first
    // record is read before the first pause toggle, which guarantees at least one.
    EXPECT_GT(withGnss, 0u);
    EXPECT_EQ(darkened, records.size() / 4) << "the occlusion was on from the start";
    EXPECT_EQ(chain.describe(), (std::vector<std::string>{"source", "SimulatedOcclusion", "GnssPause"}));

    // Off again: everything passes.
    InputRecord record;
    // Rewinding the source directly leaves the filters above it in place with their present state.
    source->rewind();
    ASSERT_TRUE(chain.next(record));
    EXPECT_TRUE(record.gnss);
    // The pause filter already exists, so this flips it back on and the next record loses its fix.
    EXPECT_TRUE(chain.toggle(odometry::InputChain::GNSS_PAUSE));
    ASSERT_TRUE(chain.next(record));
    EXPECT_FALSE(record.gnss);
}

}  // namespace
