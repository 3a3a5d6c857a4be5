/*
 * Table tests for the UTF-8 helpers: which bytes escapeInvalidUtf8 and quoteBytes rewrite, which
 * they keep, and that their results are always accepted by isValidUtf8 for the inputs tried. A
 * sweep over all lead bytes complements the hand-picked boundary cases.
 */
#include "util/string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cases sit on both sides of each limit in the decoder: the smallest and largest accepted
// sequences, then overlong forms, surrogates, values past the last code point and sequences cut
// short.
TEST(Utf8, IllFormedBytesAreEscapedAndWellFormedSequencesKept) {
    const struct {
        const char *name;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"empty", "", ""},
        {"ascii with a backslash and a control byte", "a\\b\t\x7f", "a\\b\t\x7f"},
        {"two bytes", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac \xef\xbf\xbf", "\xe2\x82\xac \xef\xbf\xbf"},
        {"four bytes, the first and the last", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"U+0080, U+0800 and U+D7FF, the smallest and the one before the surrogates",
         "\xc2\x80\xe0\xa0\x80\xed\x9f\xbf",
         "\xc2\x80\xe0\xa0\x80\xed\x9f\xbf"},
        {"overlong two bytes", "/\xc0\xaf", "/\\xc0\\xaf"},
        {"overlong C1 lead", "\xc1\xbf", "\\xc1\\xbf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"a surrogate encoded in UTF-8", "a\xed\xa0\x80z", "a\\xed\\xa0\\x80z"},
        {"the last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"F5 lead", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"0xFF and 0xFE", "x\xff\xfey", "x\\xff\\xfey"},
        {"lone continuation bytes", "\x80 \xbf", "\\x80 \\xbf"},
        {"two-byte sequence cut at the end", "ab\xc3", "ab\\xc3"},
        {"three-byte sequence cut at the end", "\xe2\x82", "\\xe2\\x82"},
        {"four-byte sequence cut at the end", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        // The bytes after a bad lead are read again: a good sequence there stays.
        {"cut sequence followed by a good one", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
        {"lead followed by ascii", "\xc3(", "\\xc3("},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = util::escapeInvalidUtf8(c.text);
        EXPECT_EQ(escaped, c.escaped);
        // Text is valid exactly when escaping leaves it alone: each bad byte grows from one
        // character to four, so invalid text can't come back unchanged.
        EXPECT_EQ(util::isValidUtf8(c.text), c.text == c.escaped);
        EXPECT_TRUE(util::isValidUtf8(escaped));
    }
}

// Every byte value as a lead: well-formed results from each of them.
TEST(Utf8, EveryLeadByteGivesWellFormedText) {
    for (int lead = 0; lead < 256; ++lead) {
        // The tails complete some leads and break others: 80 completes C2 to DF, BF BF completes
        // E1 but not ED, and 90 80 80 completes F1 but not F4, whose second byte ends at 8F.
        for (const char *tail : {"", "\x80", "\xbf\xbf", "\x90\x80\x80", "a"}) {
            // The count constructor keeps lead 0 as a real byte; a C string would end there.
            const std::string text = std::string(1, char(lead)) + tail;
            const std::string escaped = util::escapeInvalidUtf8(text);
            ASSERT_TRUE(util::isValidUtf8(escaped)) << lead << " " << escaped;
            if (util::isValidUtf8(text)) {
                EXPECT_EQ(escaped, text);
            }
        }
    }
}

// A quote of bytes from a file: whole up to its bound, text, and short.
TEST(Utf8, QuotedBytesAreEscapedWholeAndBounded) {
    // Unlike escapeInvalidUtf8, quoteBytes also escapes control characters. The bound counts input
    // bytes, not output: four FF bytes become sixteen characters plus the dots. The cut comes
    // before decoding, so a two-byte sequence split by the bound shows its first byte as an
    // escape.
    const struct {
        const char *name;
        std::string text;
        std::size_t maxBytes;
        std::string quoted;
    } cases[] = {
        {"plain", "1.23.0", 32, "1.23.0"},
        {"NUL and control bytes", std::string("ag\0\x01\t\x7fre", 8), 32, "ag\\x00\\x01\\x09\\x7fre"},
        {"bad bytes, the rest kept", "ag\xfere\xc3\xa9", 32, "ag\\xfere\xc3\xa9"},
        {"at the bound", std::string(4, 'a'), 4, "aaaa"},
        {"past the bound", std::string(64, '\xff'), 4, "\\xff\\xff\\xff\\xff..."},
        {"a sequence cut by the bound", "ab\xc3\xa9", 3, "ab\\xc3..."},
        {"empty", "", 32, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string quoted = util::quoteBytes(c.text, c.maxBytes);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_TRUE(util::isValidUtf8(quoted));
        // A NUL in the input must appear as its four-character escape, or a reader of C strings
        // would stop early.
        EXPECT_EQ(quoted.find('\0'), std::string::npos);
    }
}

}  // namespace
