/*
 * Tests the logging helpers, the checked container access and number conversions, and splitList.
 * Fatal checks run as death tests, which match the standard error of a child process, while
 * warnings and passing checks are captured in the test process itself.
 */
#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/split_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::ThrowsMessage;

TEST(Logging, FatalPrintsAndAborts) {
    EXPECT_DEATH(LUMORIX_FATAL("frame width %d, calibration %d", 640, 320),
                 "^Lumorix ERROR: frame width 640, calibration 320\n");
    EXPECT_DEATH(LUMORIX_ASSERT(1 + 1 == 3, 218), "^Lumorix ERROR: x:218\n");
    EXPECT_DEATH(LUMORIX_CHECK(false, "%s", "bad"), "Lumorix ERROR: bad");
}

TEST(Logging, SilentFatalPrintsNothing) {
    // "^$" matches only empty output, and the statement must still end the process.
    EXPECT_DEATH(LUMORIX_CHECK_SILENT(false, "unseen %d", 1), "^$");
    EXPECT_DEATH(LUMORIX_ASSERT_SILENT(false, 55), "^$");
}

TEST(Logging, FatalMessageIsCutAt256Bytes) {
    const std::string longText(1000, 'a');
    // The 256 bytes include the terminating zero, so 255 of the 1000 letters remain.
    EXPECT_DEATH(LUMORIX_FATAL("%s", longText.c_str()), "^Lumorix ERROR: a{255}\n$");
}

// A passing check evaluates its condition once, never its message arguments,
// and prints nothing.
TEST(Logging, PassingChecksDoNothing) {
    int conditions = 0, messages = 0;
    testing::internal::CaptureStderr();
    LUMORIX_CHECK(++conditions > 0, "never %d", ++messages);
    LUMORIX_CHECK_SILENT(++conditions > 0, "never %d", ++messages);
    // The number is evaluated only in the failing branch, so this increment does not happen
    // either.
    LUMORIX_ASSERT(++conditions > 0, ++messages);
    LUMORIX_ASSERT_SILENT(++conditions > 0, ++messages);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(conditions, 4);
    EXPECT_EQ(messages, 0);
}

TEST(Logging, WarnFormatsOneLine) {
    testing::internal::CaptureStderr();
    util::warn("value %d", 7);
    util::warn("already ends\n");
    // 2000 letters exceed the 512-byte stack buffer of vprintLine, so this line takes the heap
    // path.
    util::warn("%s", std::string(2000, 'b').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Lumorix WARN: value 7\nLumorix WARN: already ends\nLumorix WARN: " +
                       std::string(2000, 'b') + "\n");
}

TEST(Checked, ContainerAccessMessages) {
    std::vector<int> v{1, 2};
    std::array<int, 2> a{{1, 2}};
    std::map<int, int> m{{1, 2}};
    std::unordered_map<int, int> u{{1, 2}};
    EXPECT_EQ(util::at(v, 1), 2);
    EXPECT_EQ(util::at(a, 1), 2);
    EXPECT_EQ(util::at(m, 1), 2);
    EXPECT_EQ(util::at(u, 1), 2);
    // Index 2 is the first one past the end of two elements.
    EXPECT_THAT([&] { util::at(v, 2); }, ThrowsMessage<std::out_of_range>("invalid vector subscript"));
    EXPECT_THAT([&] { util::at(a, 5); }, ThrowsMessage<std::out_of_range>("invalid array<T, N> subscript"));
    EXPECT_THAT([&] { util::at(m, 3); }, ThrowsMessage<std::out_of_range>("invalid map<K, T> key"));
    EXPECT_THAT([&] { util::at(u, 3); }, ThrowsMessage<std::out_of_range>("invalid unordered_map<K, T> key"));
}

TEST(Checked, NumberConversions) {
    std::size_t used = 0;
    EXPECT_DOUBLE_EQ(util::stod("  2.5abc", &used), 2.5);
    // The count includes the skipped blanks: two spaces and the three characters of "2.5".
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(util::stoi("12abc"), 12);
    EXPECT_EQ(util::stoi(" -7"), -7);
    for (const char *bad : {"", "abc", "  "})
        EXPECT_THAT([&] { util::stod(bad); }, ThrowsMessage<std::invalid_argument>("invalid stod argument")) << bad;
    EXPECT_THAT([] { util::stoi("x"); }, ThrowsMessage<std::invalid_argument>("invalid stoi argument"));
    // Above 2147483647, the largest 32-bit int; likewise 1e999 below exceeds the largest double,
    // about 1.8e308.
    EXPECT_THROW(util::stoi("3000000000"), std::out_of_range);
    EXPECT_THROW(util::stod("1e999"), std::out_of_range);
}

TEST(SplitList, Cases) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A comma ends a piece, and text after the last comma forms one more only if it is not empty.
    // So "," gives one empty piece and "" gives none; blanks are kept.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,b,", {"a", "b"}},
        {"a,,b,", {"a", "", "b"}},
        {" a , b", {" a ", " b"}},
        {",", {""}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> out;
        util::splitList(c.text, out, ',', [](const std::string &s) { return s; });
        EXPECT_EQ(out, c.pieces) << '"' << c.text << '"';
    }
    // The 9 already present must survive, since splitList appends. The piece " 2" converts because
    // std::stoi skips leading blanks.
    std::vector<int> ints{9};
    util::splitList("1, 2,3", ints, ',', [](const std::string &s) { return std::stoi(s); });
    EXPECT_EQ(ints, (std::vector<int>{9, 1, 2, 3}));
    std::vector<int> bad;
    // The empty piece between the commas reaches std::stoi, whose exception passes through
    // splitList to the caller.
    EXPECT_THROW(util::splitList("1,,2", bad, ',', [](const std::string &s) { return std::stoi(s); }),
                 std::invalid_argument);
}

}  // namespace
