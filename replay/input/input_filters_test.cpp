// The replay's input filters over in-memory sources: repetition, numbering
// checks, sub-sampling, pause windows, skipping, frame limits, brightness
// matching and the run-time switches.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/input/input_test_support.hpp"
#include "replay/reader/video_setup.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputRecord;
using odometry::PauseKind;
using odometry::PauseWindow;
using odometry_test::ListSource;
using odometry_test::drain;

// The time is also stored inside the sample (x of the accelerometer, y of the gyroscope), so a
// test can tell whether a filter changed the sample itself or only the record's time.
InputRecord imu(double t, bool accelerometer) {
    InputRecord r;
    r.time = t;
    if (accelerometer) {
        r.accelerometer = lumorix::Vector3d{t, 0, 9.81};
    } else {
        r.gyroscope = lumorix::Vector3d{0, t, 0};
    }
    return r;
}

// Every camera's entry gets the same time and the same feature ids. The images member stays unset;
// tests that need it call images.emplace() or go through imageFrame.
InputRecord frame(double t, int number, std::vector<int> featureIds = {}, int cameras = 1) {
    InputRecord r;
    r.time = t;
    r.frameNumber = number;
    r.frames = std::vector<InputRecord::Frame>(std::size_t(cameras));
    for (auto &entry : *r.frames) {
        entry.time = t;
        for (int id : featureIds) entry.features.push_back({id, {float(id), 2.0f}});
    }
    return r;
}

// The fix carries its own copy of the time, apart from the record's.
InputRecord gnss(double t) {
    InputRecord r;
    r.time = t;
    r.gnss = InputRecord::GnssFix();
    r.gnss->time = t;
    r.gnss->coordinates.latitude = 60.0;
    return r;
}

InputRecord trigger(double t, int tag) {
    InputRecord r;
    r.time = t;
    r.triggerTag = tag;
    return r;
}

// The time is left out on purpose: filters blank a record in place and keep it in the sequence, so
// a blank record may still have a time. For the tag and the frame number, -1 is the empty value.
bool isBlank(const InputRecord &r) {
    return !r.accelerometer && !r.gyroscope && !r.altitude && !r.vps && !r.frames && !r.images && !r.gnss &&
           !r.lidar && !r.externalPose && !r.jsonLine && r.triggerTag == -1 && r.frameNumber == -1;
}

// The records are taken by value, so a caller can pass the same list to several filters and still
// compare the results with it. The build callable receives a shared_ptr to ListSource and must
// return the filter as a unique_ptr, which lives only until the records are drained.
template <class Build>
std::vector<InputRecord> run(std::vector<InputRecord> records, Build build) {
    auto source = std::make_shared<ListSource>(std::move(records));
    std::unique_ptr<InputFilter> filter = build(source);
    return drain(*filter);
}

// Copies the pixels, so the cv::Mat a test keeps for its expected values stays independent of the
// bitmap that goes through the filter.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

// The fixed seed makes the noise the same on every run. Values start at 40 up to 199 and are then
// scaled and shifted: 0.5 and 60 turn them into 80 to 160, which gives a second image with half
// the spread and another mean. Width comes first here, while cv::Mat takes rows first.
cv::Mat texture(int width, int height, int type, int seed, double scale = 1.0, double shift = 0.0) {
    cv::Mat out(height, width, type);
    cv::RNG rng(seed);
    rng.fill(out, cv::RNG::UNIFORM, 40, 200);
    out.convertTo(out, -1, scale, shift);
    return out;
}

// The position in the list is the camera index, both as key of the images and as index into the
// frame entries. The entry's colour format is taken from the bitmap so that the two agree at the
// start, and a test can see when a filter rewrites it.
InputRecord imageFrame(double t, int number, const std::vector<cv::Mat> &images) {
    InputRecord r = frame(t, number, {}, int(images.size()));
    r.images.emplace();
    for (std::size_t c = 0; c < images.size(); ++c) {
        (*r.images)[int(c)] = bitmapOf(images[c]);
        (*r.frames)[c].colorFormat = (*r.images)[int(c)]->getColorFormat();
    }
    return r;
}

// ---------------------------------------------------------------------------

TEST(InputFilters, RepeatContinuesAfterTheLastRecordAndShiftsFeatureIds) {
    // The blank first record stands for the version line, which has no time.
    std::vector<InputRecord> records = {InputRecord(), imu(1000.0, true), frame(1000.05, 0, {3, 7}),
                                        trigger(1000.06, 5), imu(1000.1, false)};
    auto source = std::make_shared<ListSource>(records);
    std::unique_ptr<InputFilter> repeat = InputFilter::buildRepeatInput(source, 2);
    const std::vector<InputRecord> out = drain(*repeat);
    ASSERT_EQ(out.size(), 10u);
    // Two passes need one rewind: the source is rewound between passes and not after the last.
    EXPECT_EQ(source->rewinds, 1);
    for (int pass = 0; pass < 2; ++pass) {
        const InputRecord *p = &out[std::size_t(5 * pass)];
        EXPECT_TRUE(isBlank(p[0]));
        EXPECT_EQ(p[3].triggerTag, -1) << "triggers never pass";
        EXPECT_EQ(p[2].frameNumber, 0) << "frame numbers stay";
        // The highest id of the first pass is 7, so the second pass starts at 7 + 1 = 8: ids 3 and
        // 7 become 11 and 15 and cannot collide with features of the first pass.
        const int shift = pass == 0 ? 0 : 8;
        ASSERT_TRUE(p[2].frames);
        EXPECT_EQ((*p[2].frames)[0].features[0].id, 3 + shift);
        EXPECT_EQ((*p[2].frames)[0].features[1].id, 7 + shift);
        // The frame entry has its own time, which must move along with the record's.
        EXPECT_DOUBLE_EQ((*p[2].frames)[0].time, p[2].time);
    }
    // The second pass begins 0.0001 s after the last record of the first, at 1000.1001 instead of
    // 1000.0. The offset is therefore 0.1001, and the frame at 1000.05 moves to 1000.1501.
    const double offset = 1000.1 + 0.0001 - 1000.0;
    // Index 6 is the first timed record of the second pass; index 5 is the blank one, which has no
    // time that could set the offset.
    EXPECT_DOUBLE_EQ(out[6].time, 1000.1 + 0.0001);
    EXPECT_DOUBLE_EQ(out[7].time, 1000.05 + offset);
    EXPECT_DOUBLE_EQ(out[9].time, 1000.1 + offset);
    EXPECT_DOUBLE_EQ(out[6].accelerometer->x, 1000.0) << "sample values are not shifted";

    // Passes of 0 repeat until the reader stops asking; an empty input ends at once.
    auto endless = InputFilter::buildRepeatInput(std::make_shared<ListSource>(records), 0);
    // The limit of 52 stops the endless input inside a pass: ten full passes of five records and
    // two more.
    EXPECT_EQ(drain(*endless, 52).size(), 52u);
    // With endless passes over nothing, a filter that only rewinds and tries again would never
    // return.
    auto empty = InputFilter::buildRepeatInput(std::make_shared<ListSource>(std::vector<InputRecord>()), 0);
    EXPECT_TRUE(drain(*empty).empty());
}

TEST(InputFilters, ConsecutiveCheckWarnings) {
    struct Case {
        std::vector<int> numbers;
        std::vector<std::string> warnings;
    } cases[] = {
        {{0, 1, 2, 4}, {"Frame metadata indices are not consecutive: 3 -> 4"}},
        {{4, 5, 5}, {"First frame number is 4.", "missing / duplicate / out-of-order frame 5"}},
        {{1, 2}, {}},
        {{2}, {"First frame number is 2."}},
    };
    // In the gap message the first number is the one expected and the second the one found: after
    // 2 comes 3, but 4 arrives. A first number of 0 or 1 is accepted silently, 2 or more is
    // reported. The second 5 in a row is below the expected 6 and gets the other message.
    for (const Case &c : cases) {
        std::vector<InputRecord> records;
        for (int n : c.numbers) {
            // The IMU record in front of each frame has frame number -1 and must not count as a
            // break in the numbering.
            records.push_back(imu(0.01 * n, true));
            records.push_back(frame(0.1 * n, n));
        }
        testing::internal::CaptureStderr();
        const auto out = run(records, [](auto s) { return InputFilter::buildConsecutiveCheck(s); });
        const std::string err = testing::internal::GetCapturedStderr();
        // The check only reports; records pass in full number even where it warns.
        EXPECT_EQ(out.size(), records.size());
        std::string want;
        for (const std::string &w : c.warnings) want += "Lumorix WARN: " + w + "\n";
        // The whole output is compared, so an extra warning fails the test as well as a lacking
        // one.
        EXPECT_EQ(err, want);
    }
}

/// Lines of `text`.
int lineCount(const std::string &text) { return int(std::count(text.begin(), text.end(), '\n')); }

TEST(InputFilters, GapWarningsKeepToOneLineASecond) {
    // A recording with every other frame missing used to warn on each record.
    std::vector<InputRecord> records;
    // Numbers 0, 2, 4 and so on make every record after the first a gap. The record times span
    // about 100 s, so a limit that counted recording time instead of real time would print far
    // more lines than the bound below allows.
    for (int n = 0; n < 1000; ++n) records.push_back(frame(0.1 * n, 2 * n));
    testing::internal::CaptureStderr();
    // A steady clock is used because an adjustment of the system time during the run would spoil
    // the bound.
    const auto start = std::chrono::steady_clock::now();
    const auto out = run(records, [](auto s) { return InputFilter::buildConsecutiveCheck(s); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), records.size());
    // Position 0 means the first gap is reported at once and is not held back by the limit.
    EXPECT_EQ(err.find("Lumorix WARN: Frame metadata indices are not consecutive: 1 -> 2\n"), 0u) << err;
    // One line may come immediately and one more for each second begun. A run of 0.02 s thus
    // allows 1 + 1 = 2 lines.
    EXPECT_LE(lineCount(err), 1 + int(std::ceil(seconds))) << err;
}

TEST(InputFilters, FrameAndImuSubsampling) {
    std::vector<InputRecord> records;
    for (int i = 0; i < 10; ++i) {
        records.push_back(imu(0.01 * i, true));
        records.push_back(imu(0.01 * i, false));
        records.push_back(frame(0.1 * i, i));
        // An empty image map is enough to see whether the images are dropped together with the
        // frames.
        records.back().images.emplace();
    }
    const auto frames = run(records, [](auto s) { return InputFilter::buildFrameSub(s, 2); });
    const auto imus = run(records, [](auto s) { return InputFilter::buildImuSub(s, 3); });
    // Sub-sampling blanks parts of a record but never removes the record, so index 3 * i still
    // finds the accelerometer of step i, 3 * i + 1 its gyroscope and 3 * i + 2 its frame.
    ASSERT_EQ(frames.size(), records.size());
    ASSERT_EQ(imus.size(), records.size());
    for (int i = 0; i < 10; ++i) {
        const InputRecord &f = frames[std::size_t(3 * i + 2)];
        EXPECT_EQ(bool(f.frames), i % 2 == 0) << i;
        EXPECT_EQ(bool(f.images), i % 2 == 0) << i;
        EXPECT_EQ(f.frameNumber, i) << "the frame number stays";
        EXPECT_TRUE(frames[std::size_t(3 * i)].accelerometer);
        // Samples 1, 4, 7, 10 of each stream pass.
        EXPECT_EQ(bool(imus[std::size_t(3 * i)].accelerometer), i % 3 == 0) << i;
        // The two sensors are counted apart. With a single count over the alternating samples, the
        // fourth sample, which is the gyroscope of step 1, would pass and the gyroscope of step 0
        // would not.
        EXPECT_EQ(bool(imus[std::size_t(3 * i + 1)].gyroscope), i % 3 == 0) << i;
        EXPECT_TRUE(imus[std::size_t(3 * i + 2)].frames);
    }
}

TEST(InputFilters, PauseDataParsing) {
    struct Case {
        std::string text;
        // Pairs stand in for PauseWindow because they can be compared with ==, which PauseWindow
        // does not define.
        std::map<PauseKind, std::vector<std::pair<double, double>>> windows;
        std::string warnings;
    } cases[] = {
        {"imu,2,4:frames,10,end", {{PauseKind::IMU, {{2, 4}}}, {PauseKind::FRAMES, {{10, -1}}}}, ""},
        {"all,30,end", {{PauseKind::ALL, {{30, -1}}}}, ""},
        {"gps,1,2,3,-1:gnss,5,6", {{PauseKind::GNSS, {{1, 2}, {3, -1}, {5, 6}}}}, ""},
        {"externalPose,0,1:external,2,3:jsonl,1,2:features,0,9:lidar,1,2:acc,1,2:gyro,3,4",
         {{PauseKind::EXTERNAL, {{0, 1}, {2, 3}}},
          {PauseKind::JSONL, {{1, 2}}},
          {PauseKind::FEATURES, {{0, 9}}},
          {PauseKind::LIDAR, {{1, 2}}},
          {PauseKind::ACC, {{1, 2}}},
          {PauseKind::GYRO, {{3, 4}}}},
         ""},
        {"imu,2:frames,1,2", {{PauseKind::FRAMES, {{1, 2}}}},
         "Lumorix WARN: Failed parsing -pauseData type `imu,2`. Expected odd number of tokens.\n"},
        {"imu,1,2::", {{PauseKind::IMU, {{1, 2}}}},
         "Lumorix WARN: Failed parsing -pauseData type ``. Expected odd number of tokens.\n"},
        {"IMU,1,2:camera,1,2", {},
         "Lumorix WARN: Failed to parse -pauseData sensor kind `IMU`.\n"
         "Lumorix WARN: Failed to parse -pauseData sensor kind `camera`.\n"},
        {"imu,5,4,6,7", {{PauseKind::IMU, {{6, 7}}}},
         "Lumorix WARN: -pauseData end time 4.000000 before start time 5.000000 for `imu`.\n"},
        {"frames", {{PauseKind::FRAMES, {}}}, ""},
        {"", {}, ""},
    };
    // An empty group is reported only when a colon follows it: "imu,1,2::" gives one warning, not
    // two, and the empty text gives none. Kind words are case-sensitive, so "IMU" is unknown. A
    // pair with start after end is dropped alone, and later pairs of its group still count.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const auto got = odometry::parsePauseData(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        std::map<PauseKind, std::vector<std::pair<double, double>>> windows;
        for (const auto &entry : got) {
            auto &list = windows[entry.first];
            for (const PauseWindow &w : entry.second) list.emplace_back(w.start, w.end);
        }
        // A kind with an empty list differs from an absent kind: "frames" alone has one token, an
        // odd count, so it is accepted and leaves a key without windows.
        EXPECT_EQ(windows, c.windows);
    }
    EXPECT_THROW(odometry::parsePauseData("imu,x,2"), std::invalid_argument);
    // The empty token counts too, which makes five tokens. The group therefore passes the
    // odd-count check and fails only when the empty token is read as a number.
    EXPECT_THROW(odometry::parsePauseData("imu,1,,2,3"), std::invalid_argument);
    // 1e999 is well formed but too large for a double, hence the other exception type.
    EXPECT_THROW(odometry::parsePauseData("imu,1,1e999"), std::out_of_range);
}

TEST(InputFilters, PauseWindowsAreStrictAndStartAtTheFirstFrame) {
    // The first frame comes at time 0: windows count from there.
    std::vector<InputRecord> records = {gnss(-1.0), imu(-0.5, true)};
    // Each second holds four records of equal time with the frame last, so second i starts at
    // index 2 + 4 * i. The frame of second 0 starts the clock only after that second's IMU and
    // GNSS records have passed.
    for (int i = 0; i <= 10; ++i) {
        records.push_back(imu(i, true));
        records.push_back(imu(i, false));
        records.push_back(gnss(i));
        records.push_back(frame(i, i));
        records.back().images.emplace();
    }
    // A negative start is legal and means the window is already open when the first frame arrives.
    const auto out = run(records, [](auto s) { return InputFilter::buildPauseData(s, "imu,-5,2:gyro,4,6:frames,3,5:gnss,8,end"); });
    ASSERT_EQ(out.size(), records.size());
    EXPECT_TRUE(out[0].gnss) << "nothing is paused before the first frame";
    EXPECT_TRUE(out[1].accelerometer);
    for (int i = 0; i <= 10; ++i) {
        const InputRecord *p = &out[std::size_t(2 + 4 * i)];
        SCOPED_TRACE(i);
        // The first frame's own records: t = 0 lies in (-5, 2) only from the frame on.
        const bool imuPaused = i > -5 && i < 2 && !(i == 0);
        // Only second 1 is affected: 0 comes before the clock starts, and 2 is the end of the
        // window, which does not belong to it.
        EXPECT_EQ(bool(p[0].accelerometer), !imuPaused);
        // The gyroscope is blanked by windows of either kind, at second 1 through "imu" and at
        // second 5 through "gyro".
        EXPECT_EQ(bool(p[1].gyroscope), !(imuPaused || (i > 4 && i < 6)));
        // The open window starts after 8, so the fix at exactly 8 s still passes and those at 9
        // and 10 s do not.
        EXPECT_EQ(bool(p[2].gnss), !(i > 8));
        EXPECT_EQ(bool(p[3].frames), !(i > 3 && i < 5));
        EXPECT_EQ(bool(p[3].images), bool(p[3].frames));
    }

    // "all": a closed window blanks whole records; an open one ends the input.
    const auto closed = run(records, [](auto s) { return InputFilter::buildPauseData(s, "all,1.5,3.5"); });
    ASSERT_EQ(closed.size(), records.size());
    for (std::size_t k = 2; k < closed.size(); ++k) {
        const double t = records[k].time;
        // The whole records of seconds 2 and 3 are blank, yet they stay in the sequence with their
        // places unchanged.
        EXPECT_EQ(isBlank(closed[k]), t > 1.5 && t < 3.5) << k;
    }
    // At 7 s only the closed window holds (blank); at 8 s the open one comes
    // first in the list and ends the input.
    const auto open = run(records, [](auto s) { return InputFilter::buildPauseData(s, "all,7,end:all,6.5,9"); });
    // The two records before the first frame pass, then four for each of the seconds 0 to 7, which
    // makes 34. The first record of second 8 ends the input.
    ASSERT_EQ(open.size(), 2u + 4u * 8u);
    EXPECT_TRUE(isBlank(open.back()));
    // Five from the end is index 2 + 4 * 6 + 3 = 29, the frame of second 6, the last one before
    // the closed window opens at 6.5 s.
    EXPECT_EQ(open[open.size() - 5].frameNumber, 6);
}

TEST(InputFilters, SkipUntilAndMaxFrames) {
    // One sample ahead of the first frame shows how each filter treats input that comes before its
    // reference point. Frame i is then at index 1 + 2 * i.
    std::vector<InputRecord> records = {imu(-0.1, true)};
    for (int i = 0; i < 8; ++i) {
        records.push_back(frame(i, i));
        records.push_back(imu(i + 0.5, true));
    }
    const auto skipped = run(records, [](auto s) { return InputFilter::buildSkipUntil(s, 5.0); });
    ASSERT_EQ(skipped.size(), records.size());
    for (std::size_t k = 0; k < skipped.size(); ++k) {
        // Everything before the frame at 5 s (the first frame being at 0) is blank.
        EXPECT_EQ(isBlank(skipped[k]), records[k].time < 5.0) << k;
    }
    // Index 11 is 1 + 2 * 5. The frame at exactly 5 s is the first to pass, unlike in a pause
    // window, where the end time itself is already free but the start time is too.
    EXPECT_EQ(skipped[11].frameNumber, 5);

    const auto three = run(records, [](auto s) { return InputFilter::buildMaxFrames(s, 3); });
    // The early IMU record and three frames with one IMU record each make 7. The samples after the
    // third frame still pass until the fourth frame arrives.
    ASSERT_EQ(three.size(), 7u) << "the fourth frame ends the input";
    EXPECT_EQ(three.back().time, 2.5);
    const auto none = run(records, [](auto s) { return InputFilter::buildMaxFrames(s, 0); });
    ASSERT_EQ(none.size(), 1u) << "IMU before the first frame passes";
}

// ---------------------------------------------------------------------------

/// The grey image normalizeBrightness must give: the gain formula applied to
/// every pixel.
cv::Mat matched(const cv::Mat &reference, const cv::Mat &image, double rate) {
    cv::Scalar mr, sr, m, s;
    cv::meanStdDev(reference, mr, sr);
    cv::meanStdDev(image, m, s);
    // The gain moves the spread by the given rate toward the reference, and the offset below does
    // the same for the mean. With an image of mean 100 and spread 20, a reference of 130 and 30
    // and rate 0.4, the gain is 1.2 and the offset 0.4 * (130 - 120) = 4, so a pixel of 110
    // becomes 136. A uniform image has spread 0, and the check avoids dividing by it.
    const double gain = s[0] > 0 ? 1.0 + rate * (sr[0] / s[0] - 1.0) : 1.0;
    cv::Mat out(image.size(), CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            out.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(std::round(image.at<std::uint8_t>(y, x) * gain + rate * (mr[0] - m[0] * gain)));
    return out;
}

// A failed ASSERT here leaves only this helper, and the calling test goes on.
void expectNear(const cv::Mat &got, const cv::Mat &want) {
    // Type and size come first because cv::norm throws when they differ.
    ASSERT_EQ(got.type(), want.type());
    ASSERT_EQ(got.size(), want.size());
    // A rounding boundary may fall either way with the mean computed apart.
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1.0);
    // At most one pixel in a hundred may be off, rounded down: 30 of 3072 for the 64 by 48 images,
    // 12 of 1200 for the 40 by 30 ones.
    EXPECT_LE(cv::countNonZero(got != want), int(got.total() / 100));
}

TEST(InputFilters, TemporalIntensityMatchingFollowsTheAdjustedPreviousFrame) {
    odometry::TrackerParameters parameters;
    parameters.matchIntensitiesRate = 0.4;
    const cv::Mat a = texture(64, 48, CV_8UC3, 1);
    const cv::Mat b = texture(64, 48, CV_8UC3, 2, 0.5, 60.0);
    const cv::Mat flat(48, 64, CV_8UC3, cv::Scalar(30, 30, 30));
    const std::vector<InputRecord> records = {imageFrame(0.0, 0, {a}), imu(0.01, true), imageFrame(0.1, 1, {b}),
                                              imageFrame(0.2, 2, {flat})};
    auto source = std::make_shared<ListSource>(records);
    // The flag selects the mode: false matches each frame to the one before it, true matches the
    // second camera to the first.
    auto filter = InputFilter::buildMatchIntensities(source, false, parameters);
    const auto out = drain(*filter);
    ASSERT_EQ(out.size(), 4u);

    // Colour images are read red first.
    cv::Mat greyA, greyB;
    cv::cvtColor(a, greyA, cv::COLOR_RGB2GRAY);
    cv::cvtColor(b, greyB, cv::COLOR_RGB2GRAY);
    const cv::Mat &first = out[0].images->at(0)->getMat();
    EXPECT_EQ(cv::norm(first, greyA, cv::NORM_INF), 0.0) << "the first frame is its own reference";
    // The input was in colour, so the entry's format has to be rewritten along with the converted
    // image.
    EXPECT_EQ((*out[0].frames)[0].colorFormat, lumorix::ColorFormat::GRAY);
    const cv::Mat &second = out[2].images->at(0)->getMat();
    // The reference is the output for the first frame, not its input. The IMU record in between
    // must not disturb the remembered reference.
    const cv::Mat wantSecond = matched(first, greyB, 0.4);
    expectNear(second, wantSecond);
    cv::Scalar m0, s0, m1, s1, m2, s2;
    cv::meanStdDev(first, m0, s0);
    cv::meanStdDev(greyB, m1, s1);
    cv::meanStdDev(second, m2, s2);
    // The tolerance leaves room for rounding every pixel to a whole value.
    EXPECT_NEAR(s2[0], s1[0] + 0.4 * (s0[0] - s1[0]), 0.6) << "the spread moves 40 % of the way";

    // A uniform frame has no spread: gain 1, only shifted toward the reference mean.
    const cv::Mat &third = out[3].images->at(0)->getMat();
    // This mean is taken from the adjusted second frame; the unadjusted grey image would give
    // another target.
    cv::Scalar mean2 = cv::mean(second);
    // If the reference mean were 120, the grey value 30 would become 30 + 0.4 * 90 = 66. With no
    // spread to scale, every pixel gets the same value, so the check can be exact.
    const int want = int(std::round(30 + 0.4 * (mean2[0] - 30)));
    EXPECT_EQ(cv::countNonZero(third != want), 0);

    // The recording's images are left as they were.
    EXPECT_EQ(cv::norm(records[0].images->at(0)->getMat(), a, cv::NORM_INF), 0.0);
    // The copied records still point to the same bitmaps, so a filter that converted or scaled in
    // place would show up here.
    EXPECT_EQ(records[0].images->at(0)->getMat().type(), CV_8UC3);
}

TEST(InputFilters, StereoIntensityMatching) {
    odometry::TrackerParameters parameters;
    const cv::Mat left = texture(40, 30, CV_8UC1, 3);
    const cv::Mat right = texture(40, 30, CV_8UC1, 4, 0.6, 20.0);
    const cv::Mat rgba = texture(40, 30, CV_8UC4, 5);
    // The four frames are a regular pair, a single camera, a four-channel second image that must
    // be turned to grey first, and a 16-bit second image.
    std::vector<InputRecord> records = {imageFrame(0.0, 0, {left, right}), imageFrame(0.1, 1, {left}),
                                        imageFrame(0.2, 2, {left, rgba}),
                                        imageFrame(0.3, 3, {left, cv::Mat(30, 40, CV_16UC1, cv::Scalar(900))})};
    testing::internal::CaptureStderr();
    const auto out = run(records, [&](auto s) { return InputFilter::buildMatchIntensities(s, true, parameters); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 4u);
    // The first camera is the reference and keeps its pixels.
    EXPECT_EQ(cv::norm(out[0].images->at(0)->getMat(), left, cv::NORM_INF), 0.0);
    // The second camera is matched in full, at rate 1, so its mean and spread land on those of the
    // first.
    expectNear(out[0].images->at(1)->getMat(), matched(left, right, 1.0));
    EXPECT_EQ((*out[0].frames)[1].colorFormat, lumorix::ColorFormat::GRAY);
    EXPECT_EQ(out[1].images->size(), 1u) << "one image: nothing to match";
    cv::Mat greyRgba;
    cv::cvtColor(rgba, greyRgba, cv::COLOR_RGBA2GRAY);
    expectNear(out[2].images->at(1)->getMat(), matched(left, greyRgba, 1.0));
    // A depth image is not matched, and said so once.
    EXPECT_EQ(out[3].images->at(1)->getMat().type(), CV_16UC1);
    EXPECT_NE(err.find("needs 8-bit images"), std::string::npos) << err;
}

TEST(InputFilters, IntensityMatchingDropsAFrameWithoutItsImage) {
    odometry::TrackerParameters parameters;
    parameters.matchIntensitiesRate = 1.0;
    // Four ways for a frame to lack something: a null image pointer, fewer frame entries than
    // images, a bitmap without pixels, and an image map that is present but empty. The first three
    // are bad frames, the last is not.
    InputRecord nullImage = imageFrame(0.0, 0, {texture(8, 8, CV_8UC1, 1), texture(8, 8, CV_8UC1, 2)});
    nullImage.gyroscope = lumorix::Vector3d{1, 2, 3};
    (*nullImage.images)[1].reset();
    InputRecord shortList = imageFrame(0.1, 1, {texture(8, 8, CV_8UC1, 1), texture(8, 8, CV_8UC1, 2)});
    shortList.frames->resize(1);
    InputRecord emptyImage = imageFrame(0.2, 2, {texture(8, 8, CV_8UC1, 1)});
    (*emptyImage.images)[0] = util::Bitmap::createEmpty();
    InputRecord sizesOnly = frame(0.3, 3);
    sizesOnly.images.emplace();

    testing::internal::CaptureStderr();
    const auto stereo = run({nullImage, shortList, sizesOnly},
                            [&](auto s) { return InputFilter::buildMatchIntensities(s, true, parameters); });
    const auto temporal = run({emptyImage, sizesOnly},
                              [&](auto s) { return InputFilter::buildMatchIntensities(s, false, parameters); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(stereo.size(), 3u);
    for (const InputRecord &r : {stereo[0], stereo[1], temporal[0]}) {
        EXPECT_FALSE(r.frames);
        EXPECT_FALSE(r.images);
        // The frame number goes too, so what is left of the record no longer claims to be a frame.
        EXPECT_EQ(r.frameNumber, -1);
    }
    EXPECT_TRUE(stereo[0].gyroscope) << "the rest of the record stays";
    EXPECT_TRUE(stereo[2].frames) << "a record without images is not a bad frame";
    EXPECT_TRUE(temporal[1].frames);
    EXPECT_NE(err.find("Cannot match the brightness of frame 0: camera 1 has no image"), std::string::npos) << err;
}

TEST(InputFilters, RunTimeSwitches) {
    // One record carries both parts that the pause blanks and an accelerometer sample that it must
    // leave alone.
    InputRecord pose = gnss(1.0);
    pose.externalPose = InputRecord::ExternalPose();
    pose.accelerometer = lumorix::Vector3d{1, 2, 3};
    cv::Mat bright(4, 4, CV_8UC1, cv::Scalar(255));
    cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(100, 20, 1));
    cv::Mat depth(4, 4, CV_16UC1, cv::Scalar(1000));
    InputRecord images = imageFrame(2.0, 0, {bright, colour, depth});
    const std::vector<InputRecord> records = {pose, images};

    auto source = std::make_shared<ListSource>(records);
    // The filters are stacked, source to pause to occlusion, and only the top one is read. The
    // pointer to the lower one is kept so that it can be switched while it sits inside the chain.
    std::shared_ptr<odometry::InputFilterGnssPause> pause = odometry::InputFilterGnssPause::build(source);
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusion =
        odometry::InputFilterSimulatedOcclusion::build(pause);

    auto pass = drain(*occlusion);
    EXPECT_TRUE(pass[0].gnss && pass[0].externalPose);
    EXPECT_EQ(cv::norm(pass[1].images->at(0)->getMat(), bright, cv::NORM_INF), 0.0);

    EXPECT_TRUE(pause->toggle());
    EXPECT_TRUE(occlusion->toggle());
    // Rewinding sends the same records through again, so the passes differ only in the state of
    // the switches.
    source->rewind();
    pass = drain(*occlusion);
    EXPECT_FALSE(pass[0].gnss);
    EXPECT_FALSE(pass[0].externalPose);
    EXPECT_TRUE(pass[0].accelerometer);
    EXPECT_EQ(cv::countNonZero(pass[1].images->at(0)->getMat() != 13), 0) << "255 * 0.05 = 12.75 rounds to 13";
    // Each channel is scaled and rounded on its own: 100 gives 5, 20 gives 1, and 1 gives 0.05,
    // which rounds to 0.
    EXPECT_EQ(pass[1].images->at(1)->getMat().at<cv::Vec3b>(0, 0), cv::Vec3b(5, 1, 0));
    // Depth values are darkened like any image, 1000 to 50, and keep their 16-bit type.
    EXPECT_EQ(pass[1].images->at(2)->getMat().at<std::uint16_t>(0, 0), 50);
    EXPECT_EQ(pass[1].images->at(2)->getMat().type(), CV_16UC1);
    EXPECT_EQ(cv::norm(records[1].images->at(0)->getMat(), bright, cv::NORM_INF), 0.0)
        << "the source's bitmap is not written";

    // The second toggle returns false, the new state, and the pass after it must match the first
    // one.
    EXPECT_FALSE(pause->toggle());
    EXPECT_FALSE(occlusion->toggle());
    source->rewind();
    pass = drain(*occlusion);
    EXPECT_TRUE(pass[0].gnss && pass[0].externalPose);
    EXPECT_EQ(cv::norm(pass[1].images->at(0)->getMat(), bright, cv::NORM_INF), 0.0);
}

/// A video that hands out the frames it is given, in order.
class FakeVideo final : public replay::VideoInput {
public:
    void getResolution(int *width, int *height) override {
        *width = 6;
        *height = 4;
    }
    bool getFps(double *fps) override {
        *fps = 30.0;
        return true;
    }
    // The format is written even when the result says it is unknown, so a reader has to go by the
    // return value and not by the number.
    bool getColorFormat(int *format) override {
        *format = int(lumorix::ColorFormat::GRAY);
        return formatKnown;
    }
    // Null means the list has run out, but a null can also be queued as an entry to play a failed
    // read in the middle of the video.
    std::shared_ptr<util::Bitmap> nextFrame(int) override {
        if (frames.empty()) return nullptr;
        std::shared_ptr<util::Bitmap> out = frames.front();
        frames.erase(frames.begin());
        return out;
    }
    void setOutputSize(int, int) override {}
    void preload() override {}
    // Only counts the call. The list is not refilled, so reading goes on with the next queued
    // frame after a restart.
    void restart() override { ++restarts; }

    std::vector<std::shared_ptr<util::Bitmap>> frames;
    bool formatKnown = true;
    int restarts = 0;
};

TEST(InputFilters, ReadImagesDropsOnlyTheFrameItCannotRead) {
    auto video = std::make_unique<FakeVideo>();
    // The raw pointer is taken before the video is moved away. It stays usable because the setup,
    // and later the reader, owns the video until the test ends.
    FakeVideo *fake = video.get();
    const cv::Mat image = texture(6, 4, CV_8UC1, 9);
    // Each record that reads the video takes one entry: frame 0 the null, then frames 1, 3 and the
    // repeated 0 an image each. The two missing ones take none, so the list comes out even.
    fake->frames = {nullptr, bitmapOf(image), bitmapOf(image), bitmapOf(image)};
    auto setup = std::make_unique<replay::ReplayVideoSetup>();
    setup->videos[0] = std::move(video);
    // The output size differs from the video's 6 by 4, so the black image shows which of the two
    // was used for it.
    setup->cameras[0].outputWidth = 3;
    setup->cameras[0].outputHeight = 2;
    // The reader is given a pointer to this list, so the list has to outlive it.
    std::vector<int> cameras = {0};

    InputRecord withGyro = frame(0.0, 0);
    withGyro.gyroscope = lumorix::Vector3d{1, 2, 3};
    InputRecord missing = frame(0.2, 2);
    (*missing.frames)[0].missingBitmap = true;
    const std::vector<InputRecord> records = {withGyro, frame(0.1, 1), missing, frame(0.3, 3), missing,
                                              frame(0.4, 0)};
    auto source = std::make_shared<ListSource>(records);
    auto reader = InputFilter::buildReadImages(source, &cameras, std::move(setup), true, false);
    std::vector<InputRecord> out;
    testing::internal::CaptureStderr();
    InputRecord record;
    // The records are read one by one rather than drained, because the format has to become
    // unknown between the fourth and the fifth.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reader->next(record));
        out.push_back(record);
    }
    fake->formatKnown = false;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reader->next(record));
        out.push_back(record);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // A null image drops the frame; the record's other parts stay.
    EXPECT_FALSE(out[0].frames);
    EXPECT_FALSE(out[0].images);
    // The failed read clears frames, images and frame number together, as if the record had never
    // held a frame.
    EXPECT_EQ(out[0].frameNumber, -1);
    EXPECT_TRUE(out[0].gyroscope);
    EXPECT_EQ(cv::norm(out[1].images->at(0)->getMat(), image, cv::NORM_INF), 0.0);
    // A missing image is black at the output size and takes no frame of the video.
    EXPECT_EQ(out[2].images->at(0)->getMat().size(), cv::Size(3, 2));
    EXPECT_EQ(cv::countNonZero(out[2].images->at(0)->getMat()), 0);
    EXPECT_EQ((*out[2].frames)[0].colorFormat, lumorix::ColorFormat::GRAY);
    EXPECT_TRUE(out[3].images && out[3].images->at(0));
    // Without a known format: a read frame keeps its entry's format with a
    // warning, a missing one cannot be made and goes.
    EXPECT_FALSE(out[4].frames);
    EXPECT_TRUE(out[5].frames) << "the format is only a warning for a read frame";
    EXPECT_EQ((*out[5].frames)[0].colorFormat, lumorix::ColorFormat(5));
    // The very first frame 0 does not restart the video; only the second one, at the end of the
    // records, does.
    EXPECT_EQ(fake->restarts, 1) << "frame number 0 comes round again";
    EXPECT_NE(err.find("Discarding frame 2: no format or size known for the missing image of camera 0."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed to probe color format."), std::string::npos) << err;
}

TEST(InputFilters, DroppedFrameWarningsKeepToOneLineASecond) {
    // A long stretch of damaged images (a video of empty frames) drops every
    // frame: at most one line a second, the next one counting those left out.
    auto video = std::make_unique<FakeVideo>();
    FakeVideo *fake = video.get();
    // These bitmaps exist but hold no pixels, a different failure from the null pointer in the
    // test above.
    for (int n = 0; n < 600; ++n) fake->frames.push_back(util::Bitmap::createEmpty());
    auto setup = std::make_unique<replay::ReplayVideoSetup>();
    setup->videos[0] = std::move(video);
    std::vector<int> cameras = {0};
    std::vector<InputRecord> records;
    // Numbering from 1 avoids frame number 0, which can restart the video. The records cover 30 s
    // of recording time but are read much faster, so the limit on warnings has to follow real
    // time.
    for (int n = 1; n <= 600; ++n) records.push_back(frame(0.05 * n, n));
    auto reader = InputFilter::buildReadImages(std::make_shared<ListSource>(records), &cameras, std::move(setup),
                                               true, false);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<InputRecord> out = drain(*reader);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    // The records stay in the output even though each one loses its frame.
    ASSERT_EQ(out.size(), records.size());
    for (const InputRecord &r : out) EXPECT_FALSE(r.frames);
    EXPECT_EQ(err.find("Lumorix WARN: Discarding a bad frame 1 of camera 0.\n"), 0u) << err;
    // The same bound as for the numbering gaps: one line at once and one for each second begun.
    EXPECT_LE(lineCount(err), 1 + int(std::ceil(seconds))) << err;
}

}  // namespace
