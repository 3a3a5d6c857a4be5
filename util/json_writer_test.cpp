/*
 * Tests the JSON writer against fixed texts and independent conversions: strtod reads the value
 * back, std::to_chars supplies the shortest digits, and nlohmann's parser reads whole documents.
 * The number tests with expected text go through text(). The random test compares bits with bitsOf
 * and digits with significantDigits, which strips the layout so that fixed and exponent forms can
 * be compared.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/counting_new.hpp"
#include "util/sanitizers.hpp"

namespace {

// Also checks on each call that the returned length agrees with the position of the terminating
// zero.
std::string text(double value) {
    char buffer[util::kJsonNumberBufferSize];
    const std::size_t length = util::formatJsonNumber(value, buffer);
    EXPECT_EQ(std::strlen(buffer), length);
    return std::string(buffer, length);
}

// The significant digits of a decimal text: no sign, point, exponent, leading
// or trailing zeros.
std::string significantDigits(const std::string &number) {
    std::string digits;
    for (char c : number) {
        // Exponent digits are no part of the number's digits: "1.5e+16" must give "15".
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::size_t first = digits.find_first_not_of('0');
    // Zero has no significant digit: "0.0" collects "00", which becomes "0".
    if (first == std::string::npos) return "0";
    // Trailing zeros depend on the layout: "1200.0" collects "12000" and ends as "12", like
    // "1.2e+03".
    const std::size_t last = digits.find_last_not_of('0');
    return digits.substr(first, last - first + 1);
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal.
std::uint64_t bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

TEST(JsonNumber, LayoutTable) {
    const struct {
        double value;
        const char *expected;
    } cases[] = {
        {3.0, "3.0"},
        {1200.0, "1200.0"},
        {12.5, "12.5"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e16, "1.5e+16"},
        {2.5e300, "2.5e+300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.0, "-2.0"},
        {-0.25, "-0.25"},
        {1e15, "1e+15"},
        {123456789012345.0, "123456789012345.0"},
        {1000000000000000.5, "1000000000000000.5"},  // a fraction keeps the fixed form past 1e15
        {1e16 + 2.0, "1.0000000000000002e+16"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {11.90122398689173, "11.90122398689173"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1e100, "1e+100"},
        {static_cast<double>(458.654f), "458.65399169921875"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto &c : cases) EXPECT_EQ(text(c.value), c.expected) << c.expected;
}

// Random bit patterns and short decimals: the text reads back to the same bits,
// carries exactly the shortest round-trip digits, and uses the exponent form
// exactly where the layout rules ask for it.
TEST(JsonNumber, ShortestRoundTripProperty) {
    std::mt19937_64 random(20261212);
    std::uniform_int_distribution<std::int64_t> mantissa(-99999999, 99999999);
    std::uniform_int_distribution<int> scale(0, 12);
    int differsFromDump = 0;
#if LUMORIX_SANITIZED
    const int kCount = 200000;
#else
    const int kCount = 1000000;
#endif
    for (int i = 0; i < kCount; ++i) {
        double value;
        // Even rounds take raw bit patterns, which spread over the whole exponent range; odd
        // rounds take short decimals, such as 12345 / 10^3 = 12.345.
        if (i % 2 == 0) {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof(value));
            if (!std::isfinite(value)) {
                ASSERT_EQ(text(value), "null");
                continue;
            }
        } else {
            value = double(mantissa(random)) / std::pow(10.0, scale(random));
        }
        const std::string written = text(value);
        ASSERT_EQ(bitsOf(std::strtod(written.c_str(), nullptr)), bitsOf(value)) << written;

        char shortest[64];
        // Without a precision, to_chars writes the fewest digits that read back to the value. It
        // adds no terminating zero, so the string below ends at r.ptr.
        const auto r = std::to_chars(shortest, shortest + sizeof(shortest), value, std::chars_format::scientific);
        ASSERT_EQ(significantDigits(written), significantDigits(std::string(shortest, r.ptr))) << written;

        const double magnitude = std::fabs(value);
        const bool exponentForm = written.find('e') != std::string::npos;
        // The layout rules restated by magnitude: below 1e-4 means n <= -4, and a whole number
        // from 1e15 on has k <= n but n > 15. Zero is excluded because it is below 1e-4 yet
        // written "0.0".
        const bool expectExponent =
            value != 0.0 && (magnitude < 1e-4 || (magnitude >= 1e15 && magnitude == std::floor(magnitude)));
        ASSERT_EQ(exponentForm, expectExponent) << written;
        if (!exponentForm) {
            ASSERT_NE(written.find('.'), std::string::npos) << written;
        }

        if (i % 2 == 0) {
            if (significantDigits(nlohmann::json(value).dump()) != significantDigits(written)) ++differsFromDump;
        }
    }
    // Informative: how often the library's own writer gives other digits.
    RecordProperty("differsFromDump", differsFromDump);
}

TEST(JsonNumber, WritingAllocatesNothing) {
    char buffer[util::kJsonNumberBufferSize];
    double sum = 0.0;
    const std::size_t before = util_test::allocationsOnThisThread();
    // sqrt(i) * 1e-7 stays between 1e-7 and about 3.2e-6, so these values take the exponent form.
    // Summing the lengths uses each result.
    for (int i = 1; i < 1000; ++i) sum += double(util::formatJsonNumber(std::sqrt(double(i)) * 1e-7, buffer));
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_GT(sum, 0.0);
}

TEST(CompactJson, SortedKeysNoWhitespaceAndEscapes) {
    nlohmann::json value;
    value["zeta"] = 1.0;
    // Upper case sorts before lower case in byte order, so "Alpha" precedes "alpha"; the key
    // starting with byte 0xc3 comes after "zeta".
    value["Alpha"] = nlohmann::json::array({1.5, true, nullptr, "a\"b\\c\n\x01"});
    // Inserted as y, x to show that nested keys are sorted too.
    value["alpha"] = {{"y", -0.0}, {"x", 1e-5}};
    value["count"] = 3;
    // 2^64 - 1 would lose its last digits if it went through a double.
    value["big"] = std::uint64_t(18446744073709551615u);
    value["empty"] = nlohmann::json::object();
    value["\xc3\xa9t\xc3\xa9"] = "caf\xc3\xa9";
    EXPECT_EQ(util::compactJson(value),
              "{\"Alpha\":[1.5,true,null,\"a\\\"b\\\\c\\n\\u0001\"],\"alpha\":{\"x\":1e-05,\"y\":-0.0},"
              "\"big\":18446744073709551615,\"count\":3,\"empty\":{},\"zeta\":1.0,"
              "\"\xc3\xa9t\xc3\xa9\":\"caf\xc3\xa9\"}");
    // The text is valid JSON that reads back to the same document.
    EXPECT_EQ(nlohmann::json::parse(util::compactJson(value)), value);
    EXPECT_THROW(util::compactJson(nlohmann::json::binary({1, 2})), std::invalid_argument);
}

}  // namespace

TEST(JsonArrays, ArraysAndRowMajorMatrices) {
    const double m[6] = {1, 2.5, -0.0, 1e300, std::nan(""), 3};
    std::string out;
    util::appendJsonArray(out, m, 0);
    EXPECT_EQ(out, "[]");
    // The functions append, so the earlier "[]" has to be removed first.
    out.clear();
    util::appendJsonMatrix(out, m, 2, 3);
    EXPECT_EQ(out, "[[1.0,2.5,-0.0],[1e+300,null,3.0]]");
    // Row 1, column 0 is m[1 * 3 + 0], the first value of the second row.
    EXPECT_EQ(nlohmann::json::parse(out)[1][0].get<double>(), 1e300);
}
