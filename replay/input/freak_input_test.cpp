// FREAK descriptors read back from recording folders: files the recorder
// writes, legacy files named by frame count, and cached detector results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_test_support.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/input/input_test_support.hpp"
#include "replay/reader/video_setup.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::FreakDescriptorFeature;
using odometry::InputFilter;
using odometry::InputRecord;
using odometry_test::drain;
using odometry_test::ListSource;
using recorder_test::TempFolder;

/// An 84-byte FREAK record as callers hand them to a session.
struct PublicRecord {
    // These five fields sit at fixed offsets that the tests below index by hand: descriptor at 0,
    // x at 64, y at 68, trackId at 72, unused at 76 and scale at 80.
    std::uint8_t descriptor[64];
    float x, y;
    std::int32_t trackId;
    std::uint32_t unused;
    std::int32_t scale;
};
// 64 + 5 * 4 is 84, so this size also proves that the struct has no padding. Comparing whole
// records with memcmp depends on that, since padding bytes would hold arbitrary values.
static_assert(sizeof(PublicRecord) == 84, "84-byte records");

// Builds a record purely from k and the frame index, so a test can rebuild the expected record
// later instead of storing it. Record 0 of frame 0 gets track id -3, which puts negative ids into
// the round trip too.
PublicRecord publicRecord(int k, int frame) {
    PublicRecord r;
    // The cast wraps modulo 256: k = 10, i = 63 and frame 2 give 310 + 441 + 2 = 753, stored as
    // 241.
    for (int i = 0; i < 64; ++i) r.descriptor[i] = std::uint8_t(31 * k + 7 * i + frame);
    r.x = 10.25f + float(k) + 0.001f * float(frame);
    r.y = 200.5f - float(k);
    r.trackId = 1000 * frame + k - 3;
    // These bits read as -1 when signed, the value appendPublicFreakRecords writes here, so the
    // byte-for-byte comparison can succeed.
    r.unused = 0xffffffffu;
    // The modulo keeps the scale between 0 and 255, so it fits in one byte: k = 14 in frame 2
    // gives 520 % 256 = 8.
    r.scale = (37 * k + frame) % 256;
    return r;
}

// Creates the missing parent folders first, because opening a stream does not. An existing file is
// replaced, which lets one test rewrite info.json several times, and the stream closes on return,
// before a parser opens the file.
void writeBytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void writeBytes(const std::string &path, const std::string &text) {
    writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Does no bounds check, so the caller must have sized the buffer to at least at + size. Copying
// with memcpy permits unaligned offsets, such as x of record 1 in a 78-byte layout at 78 + 64 =
// 142.
void put(std::vector<std::uint8_t> &bytes, std::size_t at, const void *data, std::size_t size) {
    std::memcpy(bytes.data() + at, data, size);
}

/// A file of records of `size` bytes: descriptor byte i = seed + i, x, y, then
/// `third` at 72 and `fourth` at 76 (float) or 77 (byte) and `fifth` at 80.
std::vector<std::uint8_t> fileRecords(std::size_t size, const std::vector<std::pair<float, float>> &points,
                                      int seed) {
    // The vector starts zeroed, so bytes that are not written below, such as 84 to 95 of a 96-byte
    // record, are zero.
    std::vector<std::uint8_t> bytes(size * points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        const std::size_t at = k * size;
        for (int i = 0; i < 64; ++i) bytes[at + std::size_t(i)] = std::uint8_t(seed + int(k) + i);
        put(bytes, at + 64, &points[k].first, 4);
        put(bytes, at + 68, &points[k].second, 4);
        const float third = 3.5f + float(k);
        put(bytes, at + 72, &third, 4);
        // A 78-byte record has room for two single bytes after its three floats, and the second
        // one is read back as the scale. Other sizes take the float branch, which writes up to
        // byte 84, so they must be at least that long.
        if (size == 78) {
            bytes[at + 76] = 0xff;
            bytes[at + 77] = std::uint8_t(20 + k);
        } else {
            const float fourth = 1.25f * float(k + 1);
            put(bytes, at + 76, &fourth, 4);
            const float fifth = 9.0f;
            put(bytes, at + 80, &fifth, 4);
        }
    }
    return bytes;
}

// Gives the bit pattern of a float, for fields that carry a float's bytes in an integer and must
// match exactly rather than by value.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Makes a frame record in memory with default camera entries. Without images the optional image
// map stays unset, which differs from a map that is present but empty.
InputRecord frameRecord(int number, int cameras, bool withImages = true) {
    InputRecord r;
    r.time = 0.1 * number;
    r.frameNumber = number;
    r.frames.emplace(std::size_t(cameras));
    if (withImages) {
        r.images.emplace();
        for (int c = 0; c < cameras; ++c) (*r.images)[c] = util::Bitmap::createZeroed(8, 8, lumorix::ColorFormat::GRAY);
    }
    return r;
}

// Sends records through the recorder, the input and the parser, then converts them back to public
// records, so a loss at either conversion shows up.
TEST(FreakInput, RecordedFrameSetsReadBackExactly) {
    TempFolder folder;
    // Camera 1 gets one record more than camera 0, so the pairs are 3 and 4, 0 and 1, 5 and 6. The
    // middle frame covers an empty set next to a filled one.
    const std::vector<int> counts = {3, 0, 5};
    {
        // The recorder lives in this inner block so that it is destroyed before the folder is read
        // back.
        std::unique_ptr<recorder::Recorder> recorder =
            recorder::Recorder::build(folder.path, recorder_test::rawParameters());
        for (int f = 0; f < int(counts.size()); ++f) {
            std::vector<PublicRecord> records[2];
            lumorix::InputFrame::ExtraData extra[2];
            lumorix::InputFrame frames[2];
            for (int c = 0; c < 2; ++c) {
                // The offset of 10 keeps the cameras apart: camera 0 uses k from 0 to 4 and camera
                // 1 from 10 to 15, so swapped cameras would fail the comparison.
                for (int k = 0; k < counts[std::size_t(f)] + c; ++k) records[c].push_back(publicRecord(k + 10 * c, f));
                // The pointer is taken after the last push_back, as growth may move the buffer.
                // The vectors are declared in the loop body so they outlive the recordFrameSet
                // call.
                extra[c].data = records[c].data();
                extra[c].count = records[c].size();
                frames[c].width = 640;
                frames[c].height = 480;
                frames[c].extraData = &extra[c];
                frames[c].extraDataType = 7;
            }
            lumorix::InputFrameSet set;
            set.frames = frames;
            set.frameCount = 2;
            set.time = 0.05 * f;
            recorder->recordFrameSet(set, 30.0);
        }
    }
    ASSERT_TRUE(std::filesystem::exists(folder.path + "/info.json"));

    CommandLineParameters parameters;
    std::shared_ptr<InputFilter> head = odometry::InputI::build(folder.path, parameters);
    std::vector<int> cameras;
    // The video setup is empty because the recording has no videos. The image filter still goes
    // below the parser, in the same order as buildInputFilterChain puts them.
    head = InputFilter::buildReadImages(head, &cameras, std::make_unique<replay::ReplayVideoSetup>(), true, false);
    head = InputFilter::buildFreakParser(head, folder.path);
    EXPECT_EQ(head->name(), "FreakParser(layout 1)");
    int frame = 0;
    for (const InputRecord &record : drain(*head)) {
        // Records without frames, such as the version line, must not advance the frame counter
        // that the expected values are built from.
        if (!record.frames) continue;
        ASSERT_EQ(record.frames->size(), 2u);
        for (int c = 0; c < 2; ++c) {
            const std::vector<FreakDescriptorFeature> &got = (*record.frames)[std::size_t(c)].descriptors;
            ASSERT_EQ(int(got.size()), counts[std::size_t(frame)] + c) << frame << " " << c;
            for (int k = 0; k < int(got.size()); ++k) {
                const PublicRecord want = publicRecord(k + 10 * c, frame);
                EXPECT_EQ(std::memcmp(got[std::size_t(k)].descriptor.data(), want.descriptor, 64), 0);
                EXPECT_EQ(got[std::size_t(k)].x, want.x);
                EXPECT_EQ(got[std::size_t(k)].y, want.y);
                EXPECT_EQ(got[std::size_t(k)].trackId, want.trackId);
                EXPECT_EQ(got[std::size_t(k)].scale, float(want.scale));
                EXPECT_EQ(got[std::size_t(k)].primaryCandidate, bitsOf(-1.0f));
            }
            // Back to the records the caller gave, byte for byte.
            std::vector<std::uint8_t> bytes;
            odometry::appendPublicFreakRecords(got, bytes);
            ASSERT_EQ(bytes.size(), got.size() * sizeof(PublicRecord));
            for (int k = 0; k < int(got.size()); ++k) {
                const PublicRecord want = publicRecord(k + 10 * c, frame);
                EXPECT_EQ(std::memcmp(bytes.data() + std::size_t(k) * sizeof want, &want, sizeof want), 0) << k;
            }
        }
        ++frame;
    }
    // Without this count the test would pass on an input that gave no frames at all.
    EXPECT_EQ(frame, 3);
}

TEST(FreakInput, LegacyFilesAreReadByFrameCount) {
    TempFolder folder;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Frame record 0 reads 00000000.bin whatever its number or path says.
    writeBytes(folder.path + "/freak1/00000000.bin", fileRecords(96, {{1, 2}, {nan, 4}, {5, 6}}, 0));
    writeBytes(folder.path + "/freak2/00000000.bin", fileRecords(96, {{7, 8}}, 50));
    // Two records take 192 bytes; the cut leaves one whole record and 50 bytes of the next.
    std::vector<std::uint8_t> partial = fileRecords(96, {{9, 10}, {11, 12}}, 0);
    partial.resize(96 + 50);
    writeBytes(folder.path + "/freak1/00000001.bin", partial);
    // A description that does not parse must lead to the legacy reader rather than to an error.
    writeBytes(folder.path + "/info.json", "{not json");

    // The file number grows with frame records that have images. The first record takes file 0,
    // the blank and the imageless ones take none, and the last takes file 1, although its frame
    // number is 9.
    std::vector<InputRecord> records = {frameRecord(7, 2), InputRecord(), frameRecord(3, 2, false), frameRecord(9, 2)};
    (*records[0].frames)[0].descriptorPath = "freak1/00000001.bin";
    auto parser = InputFilter::buildFreakParser(std::make_shared<ListSource>(records), folder.path);
    EXPECT_EQ(parser->name(), "FreakParser(legacy)");
    testing::internal::CaptureStderr();
    const auto out = drain(*parser);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Lumorix WARN: Non-finite point coordinates: [nan, 4.000000].\n");
    ASSERT_EQ(out.size(), 4u);
    const auto &first = (*out[0].frames)[0].descriptors;
    ASSERT_EQ(first.size(), 2u) << "only the non-finite record is skipped";
    EXPECT_EQ(first[1].x, 5.0f);
    // Record 2 moved up to index 1 but keeps its own descriptor: byte 0 is 0 + 2 + 0 = 2 and byte
    // 63 is 65.
    EXPECT_EQ(first[1].descriptor[0], 2);
    EXPECT_EQ(first[1].descriptor[63], 65);
    EXPECT_EQ(first[1].scale, 1.25f * 3);
    // The file holds a float where the feature has an integer track id, so the bits are copied
    // back out: 3.5 + 2 = 5.5.
    float third;
    std::memcpy(&third, &first[1].trackId, 4);
    EXPECT_EQ(third, 5.5f) << "the third value is carried bit for bit";
    EXPECT_EQ(first[1].primaryCandidate, bitsOf(-1.0f));
    ASSERT_EQ((*out[0].frames)[1].descriptors.size(), 1u);
    EXPECT_EQ((*out[0].frames)[1].descriptors[0].descriptor[0], 50);
    EXPECT_TRUE((*out[2].frames)[0].descriptors.empty()) << "a record without images is not counted";
    // The second frame record reads file 1: one whole record, the rest ignored.
    ASSERT_EQ((*out[3].frames)[0].descriptors.size(), 1u);
    EXPECT_EQ((*out[3].frames)[0].descriptors[0].x, 9.0f);
    EXPECT_TRUE((*out[3].frames)[1].descriptors.empty()) << "a missing file gives no descriptors";
}

TEST(FreakInput, DescribedLayoutReadsEachFramesPath) {
    TempFolder folder;
    // The search has to step over the null entry and the other name. The layout string adds up to
    // 64 + 3 * 4 + 2 = 78 bytes.
    writeBytes(folder.path + "/info.json",
               R"({"data":[null,{"name":"other/"},{"name":"freak1/","binary layout":"64BfffBB"}],"x":1})");
    std::vector<std::uint8_t> bytes = fileRecords(78, {{1, 2}, {3, 4}, {5, 6}}, 0);
    bytes.resize(200);
    writeBytes(folder.path + "/d/a.bin", bytes);
    std::vector<InputRecord> records = {frameRecord(0, 2)};
    (*records[0].frames)[0].descriptorPath = "d/a.bin";
    (*records[0].frames)[1].descriptors.resize(4);  // stale: cleared
    auto parser = InputFilter::buildFreakParser(std::make_shared<ListSource>(records), folder.path);
    const auto out = drain(*parser);
    const auto &got = (*out[0].frames)[0].descriptors;
    ASSERT_EQ(got.size(), 2u) << "200 bytes hold two 78-byte records";
    EXPECT_EQ(got[1].x, 3.0f);
    EXPECT_EQ(got[1].scale, 21.0f);
    EXPECT_TRUE((*out[0].frames)[1].descriptors.empty()) << "an empty path gives no descriptors";
}

TEST(FreakInput, BadDescriptionsAreErrorsThatNameTheProblem) {
    TempFolder folder;
    // The description is read when the filter is built, so a source without records is enough, and
    // each call sees the info.json written just before it.
    auto build = [&] { return InputFilter::buildFreakParser(std::make_shared<ListSource>(std::vector<InputRecord>()), folder.path); };
    writeBytes(folder.path + "/info.json", R"({"data":[{"name":"freak1/","binary layout":"32Bff"}]})");
    try {
        build();
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range &e) {
        EXPECT_NE(std::string(e.what()).find("Unknown FREAK descriptor layout `32Bff`"), std::string::npos) << e.what();
    }
    writeBytes(folder.path + "/info.json", R"({"data":[{"name":"freak1/"}]})");
    EXPECT_THROW(build(), std::out_of_range);
    // std::out_of_range is not a std::runtime_error, so the two expectations tell a bad layout
    // from a malformed entry.
    writeBytes(folder.path + "/info.json", R"({"data":[3]})");
    EXPECT_THROW(build(), std::runtime_error);
    // Here data is an object, not an array. Its unknown layout is then not looked at and the
    // legacy reader is chosen.
    writeBytes(folder.path + "/info.json", R"({"data":{"name":"freak1/","binary layout":"32Bff"}})");
    EXPECT_EQ(build()->name(), "FreakParser(legacy)");
}

TEST(FreakInput, PublicRecordsTruncateTheScale) {
    std::vector<FreakDescriptorFeature> features(4);
    // Fractions are cut toward zero. NaN and 3e9, which is above the int32 limit of 2147483647,
    // become -1, because casting them directly would be undefined.
    const float scales[] = {3.9f, -2.7f, std::numeric_limits<float>::quiet_NaN(), 3e9f};
    const std::int32_t want[] = {3, -2, -1, -1};
    for (int k = 0; k < 4; ++k) features[std::size_t(k)].scale = scales[k];
    // Two bytes are already present to show that the call appends, so record k starts at 2 + 84 *
    // k.
    std::vector<std::uint8_t> bytes = {1, 2};
    odometry::appendPublicFreakRecords(features, bytes);
    ASSERT_EQ(bytes.size(), 2u + 4u * 84u);
    for (int k = 0; k < 4; ++k) {
        std::int32_t unused, scale;
        std::memcpy(&unused, bytes.data() + 2 + 84 * k + 76, 4);
        std::memcpy(&scale, bytes.data() + 2 + 84 * k + 80, 4);
        EXPECT_EQ(unused, -1);
        EXPECT_EQ(scale, want[k]) << k;
    }
}

TEST(FreakInput, DetectorCache) {
    TempFolder folder;
    writeBytes(folder.path + "/freak-bin1/00000000.bin", fileRecords(84, {{1, 2}, {3, 4}}, 9));
    odometry::TrackerParameters tracker;
    std::vector<InputRecord> records = {frameRecord(0, 2)};
    // With its image gone, camera 1 is skipped, so its missing cache file does not matter and its
    // three descriptors stay.
    records[0].images->erase(1);
    (*records[0].frames)[1].descriptors.resize(3);
    auto detector = InputFilter::buildFreakDetector(std::make_shared<ListSource>(records), folder.path, tracker);
    auto out = drain(*detector);
    const auto &got = (*out[0].frames)[0].descriptors;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].x, 3.0f);
    EXPECT_EQ(got[1].descriptor[0], 10);
    // The cached record's fourth value is 2.5, yet it is not taken as the scale.
    EXPECT_EQ(got[1].scale, -1.0f);
    EXPECT_EQ(got[1].primaryCandidate, bitsOf(9.0f)) << "the fifth value's bytes";
    EXPECT_EQ((*out[0].frames)[1].descriptors.size(), 3u) << "cameras without an image are left alone";

    // Stereo, and the second camera's cache is missing.
    auto stereo = InputFilter::buildFreakDetector(std::make_shared<ListSource>(std::vector<InputRecord>{frameRecord(0, 2)}),
                                                  folder.path, tracker);
    InputRecord record;
    try {
        // Building succeeded; the error comes only when a frame needs detection that no cached
        // file supplies.
        stereo->next(record);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Built without FREAK detector support.");
    }
}

}  // namespace
