// The recording reader on damaged lines: each fault throws naming its line,
// messages cut long lines, and mutated lines give a record or the line's error.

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
#include "util/string.hpp"
#include "util/test_mutation.hpp"

namespace {

using odometry::InputRecord;
using replay_test::TempFolder;

// Feeds the reader lines with one known fault each, lines whose error text is known exactly, and a
// long run of randomly altered lines. The first test reads a whole folder through
// odometry::InputI, so it also shows that reading resumes after a throw; the other two call
// JsonlLineParser::parse directly and pick the line numbers themselves. All three hold the same
// contract: a line gives a record, or a std::runtime_error that starts with "data.jsonl line <n>:
// ". An exception of another type passes the catch blocks and fails the test.
TEST(InputJsonlDamage, EachFaultThrowsNamingTheLine) {
    // Several entries sit just past a limit. Camera 5 is one above the range 0..4, 2147483648 is
    // one more than an int holds, and 4294967296 is one more than 32 bits hold. The frame number
    // 2147483647 does fit an int but is refused too, because counting on from it would overflow.
    // 1e39 is above the largest float, about 3.4e38. Accuracies are squared into the covariance,
    // so 1e200 becomes 1e400 and 1e160 becomes 1e320, both beyond a double's 1.8e308.
    const std::vector<std::string> damaged = {
        R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1)",  // truncated
        "{\"sensor\":{\"type\":\"gyr\xff\",\"values\":[1,2,3]},\"time\":1}",  // invalid UTF-8
        R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":null})",
        R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":"1"})",
        R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})",
        R"({"sensor":{"type":"gyroscope","values":[1,"2",3]},"time":1})",
        R"({"sensor":{"type":"gyroscope"},"time":1})",
        R"({"sensor":{"type":7,"values":[1,2,3]},"time":1})",
        R"({"sensor":{"values":[1,2,3]},"time":1})",
        R"({"sensor":[1,2,3],"time":1})",
        R"({"sensor":{"type":"altitude","values":[]},"time":1})",
        R"({"frames":[{"cameraInd":0}],"time":1})",
        R"({"frames":[{"cameraInd":0}],"number":2147483648,"time":1})",
        R"({"frames":[{"cameraInd":0}],"number":1e300,"time":1})",
        R"({"frames":[{"cameraInd":0}],"number":1.5,"time":1})",
        R"({"frames":[{"cameraInd":0}],"number":null,"time":1})",
        R"({"frames":[{"cameraInd":5}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":-1}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":null}],"number":1,"time":1})",
        R"({"frames":[{"width":4}],"number":1,"time":1})",
        R"({"frames":{"cameraInd":0},"number":1,"time":1})",
        R"({"frames":[7],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"colorFormat":2}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"missingBitmap":1}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"aligned":"no"}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"descriptorPath":3}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"width":null}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"depthHeight":"3"}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"depthScale":"x"}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":1}]}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1]}]}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":"a","point":[1,2]}]}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":"500"}}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":[500]}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"time":"later"}],"number":1,"time":1})",
        R"({"gps":{"latitude":1,"longitude":2,"altitude":3},"time":1})",
        R"({"gps":{"accuracy":1,"longitude":2,"altitude":3},"time":1})",
        R"({"gps":{"accuracy":1,"latitude":1,"altitude":3},"time":1})",
        R"({"gps":{"accuracy":1,"latitude":1,"longitude":2},"time":1})",
        R"({"gps":{"accuracy":"1","latitude":1,"longitude":2,"altitude":3},"time":1})",
        R"({"rtkgps":{"accuracy":1,"verticalAccuracy":[],"latitude":1,"longitude":2,"altitude":3},"time":1})",
        R"({"gps":5,"time":1})",
        R"({"lidar":{"model":"Velodyne VLP-16","dataFile":"a.bin"},"time":1})",
        R"({"lidar":{"dataFile":"a.bin"},"time":1})",
        R"({"lidar":{"model":"Livox MID-70"},"time":1})",
        R"({"lidar":{"model":"Livox MID-70","dataFile":7},"time":1})",
        R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":1})",
        R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0],[0,1]]},"time":1})",
        R"({"externalPose":{"position":{"x":1,"y":2},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})",
        R"({"externalPose":{"position":"here","positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})",
        R"({"externalPose":{"orientationVariance":"x","positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})",
        R"({"trigger":{"tag":"a"},"time":1})",
        R"({"trigger":{"tag":4294967296},"time":1})",
        R"({"trigger":3,"time":1})",
        R"({"vps":{"rays":[[0,0,1]]},"time":1})",
        R"({"vps":{"points":[[0,0,1]]},"time":1})",
        R"({"vps":{"rays":[[0,0]],"points":[[0,0,1]]},"time":1})",
        R"({"vps":{"rays":[[0,0,1]],"points":[["a",0,1]]},"time":1})",
        R"({"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":3}},"time":1})",
        R"({"vps":{"rays":[],"points":[],"pose":7},"time":1})",
        // Frame numbers the replay cannot count on from.
        R"({"frames":[{"cameraInd":0}],"number":-1,"time":1})",
        R"({"frames":[{"cameraInd":0}],"number":2147483647,"time":1})",
        // Values beyond float's range, and a covariance that would be infinite.
        R"({"sensor":{"type":"altitude","values":[1e39]},"time":1})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1e39,2]}]}],"number":1,"time":1})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1,-1e39]}]}],"number":1,"time":1})",
        R"({"gps":{"accuracy":1e200,"latitude":1,"longitude":2,"altitude":3},"time":1})",
        R"({"gps":{"accuracy":1,"verticalAccuracy":1e160,"latitude":1,"longitude":2,"altitude":3},"time":1})",
    };
    const CommandLineParameters parameters;
    for (const std::string &line : damaged) {
        // The assertions below are the same for each entry, so a failure can be told apart by this
        // trace alone.
        SCOPED_TRACE(line);
        TempFolder folder;
        // The damaged line stands second, between two good ones: the version line proves that the
        // reader worked before the fault and fixes the expected number at 2, and the trigger line
        // gives something to recognise after it.
        replay_test::writeLines(folder.path, {R"({"version":"1.0.0"})", line, R"({"time":7,"trigger":{"tag":1}})"});
        auto input = odometry::InputI::build(folder.path, parameters);
        InputRecord record;
        // Must succeed before the fault is tried, or the next call would read a different line
        // than the one under test. A version line counts as a record although it fills no part.
        ASSERT_TRUE(input->next(record));
        try {
            // The return value is of no interest, since coming back at all is the failure.
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining entries.
            input->next(record);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            const std::string message = error.what();
            // With a start position of 0, rfind can match at the very beginning or not at all,
            // which makes this a prefix test.
            EXPECT_EQ(message.rfind("data.jsonl line 2: ", 0), 0u) << message;
            // Twenty bytes are few enough to avoid quoted bytes that get rewritten: in the invalid
            // UTF-8 entry the byte \xff is the 23rd, and the message shows it as an escape. For an
            // entry shorter than 20 bytes, such as the "gps":5 one, substr gives the whole line.
            EXPECT_NE(message.find(line.substr(0, 20)), std::string::npos) << message;
        }
        // The reader goes on with the next line.
        ASSERT_TRUE(input->next(record));
        // Tag 1 belongs to the third line, so the damaged line was consumed by the failed call and
        // is not read again.
        EXPECT_EQ(record.triggerTag, 1);
    }
}

TEST(InputJsonlDamage, MessagesNameTheFaultAndCutTheLine) {
    // The folder does not exist, and need not: it is where lidar files are looked for, and no line
    // in this test has a "lidar" key. One parser takes all the lines, so each step also shows that
    // the throw before it left the parser usable.
    replay::JsonlLineParser parser("/nonexistent", 0.0);
    InputRecord record;
    // The fault is at the front and the padding behind it. The text before the padding is 55 bytes
    // long, so the 200-byte cut falls after 145 of the 500 x characters, well before the closing
    // quote.
    const std::string longLine = R"({"frames":[{"cameraInd":9}],"number":1,"time":1,"pad":")" + std::string(500, 'x') +
                                 R"("})";
    try {
        parser.parse(longLine, 42, record);
        FAIL();
    } catch (const std::runtime_error &error) {
        // Compares the whole message, which also proves that nothing, such as an ellipsis, follows
        // the cut.
        EXPECT_EQ(std::string(error.what()),
                  "data.jsonl line 42: `cameraInd` 9 is outside 0..4: " + longLine.substr(0, 200));
    }
    try {
        // The carriage return is removed before the line is parsed and quoted, so the expected
        // message ends right after "oops".
        parser.parse("{oops\r", 3, record);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "data.jsonl line 3: Malformed JSON line: {oops");
    }
    try {
        // The JSON is well formed and the camera index is in range, which leaves the colour format
        // as the one thing to refuse.
        parser.parse(R"({"frames":[{"cameraInd":0,"colorFormat":"yuv"}],"number":1,"time":1})", 4, record);
        FAIL();
    } catch (const std::runtime_error &error) {
        // A search and not a comparison: the format's name must be in the message, but the wording
        // around it may change.
        EXPECT_NE(std::string(error.what()).find("Unsupported recorder color format yuv"), std::string::npos);
    }
    // The quote of a line is UTF-8 whatever the line holds: bytes that are not
    // are written \xNN, and so is a character the 200-byte cut splits.
    const struct {
        // In the second entry \xc3\xa9 is a proper two-byte character and stays as it is, while
        // \xed\xa0\x80 would encode a surrogate, which UTF-8 forbids, so its three bytes are
        // escaped one by one. In the last entry 55 + 140 bytes plus one euro sign make 198, and
        // the cut at 200 leaves \xe2\x82 of the second. Escaping comes after the cut, so the quote
        // ends up longer than 200 bytes.
        std::string line;
        // The exact message expected. An entry that leaves it empty gets the UTF-8 check but no
        // comparison of the text.
        std::string error;
    } quoted[] = {
        {"{\"time\":1,\"sensor\":\"gyr\xff\xfe\"}",
         "data.jsonl line 7: Malformed JSON line: {\"time\":1,\"sensor\":\"gyr\\xff\\xfe\"}"},
        {"{\"time\":1,\"x\":\"\xc3\xa9\xed\xa0\x80\"",
         "data.jsonl line 7: Malformed JSON line: {\"time\":1,\"x\":\"\xc3\xa9\\xed\\xa0\\x80\""},
        {"{oops" + std::string(1, '\xe2') + std::string(99, 'x'), ""},
        // 55 bytes before the padding: the cut leaves two bytes of the second euro sign.
        {std::string(R"({"frames":[{"cameraInd":9}],"number":1,"time":1,"pad":")") + std::string(140, 'x') +
             "\xe2\x82\xac\xe2\x82\xac\"}",
         std::string(R"(data.jsonl line 7: `cameraInd` 9 is outside 0..4: {"frames":[{"cameraInd":9}],"number":1,)") +
             R"("time":1,"pad":")" + std::string(140, 'x') + "\xe2\x82\xac\\xe2\\x82"},
    };
    for (const auto &q : quoted) {
        try {
            parser.parse(q.line, 7, record);
            ADD_FAILURE() << q.line;
        } catch (const std::runtime_error &error) {
            // Comes before the exact comparison because it applies to each entry, including the
            // one without an expected text.
            EXPECT_TRUE(util::isValidUtf8(error.what())) << error.what();
            if (!q.error.empty()) {
                EXPECT_EQ(std::string(error.what()), q.error);
            }
        }
    }
}

// Seeded mutations of valid lines of every kind: each gives a record or the
// line error, never a crash (run under the sanitizers in CI).
TEST(InputJsonlDamage, MutatedLinesGiveARecordOrTheLineError) {
    TempFolder folder;
    std::string scan(19 * 4 + 5, '\0');
    // Both lidar lines below name this file, under two different models, so an unaltered lidar
    // line gets as far as reading its data and does not stop at a missing file.
    replay_test::writeText(folder.path + "/scan.bin", scan);
    // Starting from valid lines keeps many of the altered ones close enough to JSON to get past
    // the parser and into the checks of single fields. The set has null where a measured value may
    // be null, "time" both before and after the other key, and lines that fill no part of a
    // record.
    const std::vector<std::string> valid = {
        R"({"version":"1.0.0"})",
        R"({"sensor":{"type":"accelerometer","values":[1.5,0.0,-9.81]},"time":0.25})",
        R"({"sensor":{"type":"gyroscope","values":[0.1,null,-0.3]},"time":1e-05})",
        R"({"sensor":{"type":"altitude","values":[12.300000190734863]},"time":0.5})",
        R"({"gps":{"accuracy":2.5,"altitude":12.5,"enuPositionCovariance":[[4.0,0.5,0.0],[0.5,9.0,0.0],[0.0,0.0,25.0]],"latitude":60.1,"longitude":24.9},"time":0.75})",
        R"({"rtkgps":{"accuracy":2,"verticalAccuracy":5,"latitude":1,"longitude":2,"altitude":3},"time":2})",
        R"({"time":1.0,"vps":{"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.1,1.0]]}})",
        R"({"time":3,"vps":{"points":[],"rays":[],"pose":{"position":{"x":4,"y":5,"z":6},"orientation":{"w":1,"x":0,"y":0,"z":0},"orientationVariance":0.1,"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}}})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":500.0,"focalLengthY":501.0,"principalPointX":2.0,"principalPointY":1.5},"colorFormat":"gray","height":3,"width":4}],"number":0,"time":1.1})",
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[{"id":7,"point":[1.25,2.5]}],"hasDepth":true,"height":3,"number":4,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":3,"number":0,"width":4}],"number":4,"time":1.5})",
        R"({"frames":[{"cameraInd":2,"depthWidth":2,"depthHeight":2,"missingBitmap":false,"descriptorPath":"freak3/00000001.bin","time":1.2,"cameraParameters":{"focalLength":400}}],"number":1,"time":1.2})",
        R"({"externalPose":{"orientation":{"w":0.8,"x":0.0,"y":0.0,"z":0.6},"orientationVariance":0.05,"position":{"x":1.0,"y":-2.0,"z":null},"positionCovariance":[[0.1,0.0,0.0],[0.0,0.2,0.0],[0.0,0.0,null]]},"time":1.8})",
        R"({"time":1.9,"trigger":{"tag":12}})",
        R"({"groundTruth":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3}},"time":2.0})",
        R"({"output":{"position":{"x":1,"y":2,"z":3}},"time":4.5})",
        R"({"lidar":{"dataFile":"scan.bin","model":"Livox MID-70"},"time":5})",
        R"({"lidar":{"dataFile":"scan.bin","model":"Hesai PandarXT-32"},"time":5})",
        R"({"depth":{},"time":6})",
        R"({"droppedFrame":true,"time":7})",
    };
    // Both seeds are fixed, so each run makes the same lines in the same order and a failure at
    // some index can be repeated.
    util_test::DocumentMutator mutator(20240611u);
    // Used with % and not with a standard distribution: the standard fixes the number sequence of
    // mt19937 but leaves the results of distributions to each library.
    std::mt19937 random(7u);
    // One parser lives through the whole run. Its state carries over: once a line with a VPS pose
    // has been read, later external-pose lines are ignored. The outcome of a line can therefore
    // depend on those before it, so repeat a failure from the start and not with its line alone.
    replay::JsonlLineParser parser(folder.path, 0.25);
    InputRecord record;
    std::size_t records = 0, errors = 0;
    for (int i = 0; i < 100000; ++i) {
        // A copy, because the line is altered below and the table must keep its valid text.
        std::string line = valid[random() % valid.size()];
        if (i % 5 == 0) {
            // A splice of two valid lines.
            const std::string &other = valid[random() % valid.size()];
            // The cut in the other line drawn first, in a statement of its own, so that every compiler
            // makes the same splices.
            const std::string tail = other.substr(random() % (other.size() + 1));
            // Either cut can fall anywhere from 0 to the full length. The result may be two whole
            // lines run together, one of them unchanged, or nothing at all.
            line = line.substr(0, random() % (line.size() + 1)) + tail;
        } else {
            line = mutator.mutate(line);
        }
        try {
            // The number passed is 1-based, as in a real file, and comes back in the check of the
            // prefix. nlohmann's own exceptions do not derive from std::runtime_error, so one that
            // leaked out of the parser would not be caught here and would fail the test.
            parser.parse(line, std::size_t(i + 1), record);
            ++records;
        } catch (const std::runtime_error &error) {
            // ASSERT ends the test at the first wrong message, where EXPECT could report many
            // thousands.
            ASSERT_EQ(std::string(error.what()).rfind("data.jsonl line " + std::to_string(i + 1) + ": ", 0), 0u);
            ASSERT_TRUE(util::isValidUtf8(error.what())) << error.what();
            ++errors;
        }
    }
    // These two lower bounds keep the test meaningful: without them it would still pass if the
    // alterations broke every line, or none.
    EXPECT_GT(records, 1000u);
    EXPECT_GT(errors, 1000u);
}

}  // namespace
