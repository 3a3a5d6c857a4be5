#ifndef LUMORIX_UTIL_TEST_MUTATION_HPP
#define LUMORIX_UTIL_TEST_MUTATION_HPP

// Seeded mutations of valid text documents for robustness tests (test code
// only): truncations, byte flips, invalid UTF-8, type swaps, huge and
// non-finite numbers, deep nesting, deleted and repeated pieces.

#include <cctype>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace util_test {

class DocumentMutator {
public:
    explicit DocumentMutator(unsigned seed) : random(seed) {}

    /// `text` with one to three mutations.
    std::string mutate(std::string text) {
        const int count = 1 + int(uniform(3));
        for (int i = 0; i < count; ++i) mutateOnce(text);
        return text;
    }

private:
    std::size_t uniform(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

    template <std::size_t N>
    const char *pick(const char *const (&choices)[N]) {
        return choices[uniform(N)];
    }

    // Start and length of a random value token: a number, a word or a quoted
    // string; the whole text when there is none.
    std::pair<std::size_t, std::size_t> token(const std::string &text) {
        std::vector<std::pair<std::size_t, std::size_t>> tokens;
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            std::size_t j = i + 1;
            if (c == '"') {
                while (j < text.size() && text[j] != '"') ++j;
                if (j < text.size()) ++j;
            } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
                while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-' ||
                                           text[j] == '.' || text[j] == '+')) {
                    ++j;
                }
            } else {
                ++i;
                continue;
            }
            tokens.emplace_back(i, j - i);
            i = j;
        }
        if (tokens.empty()) return {0, text.size()};
        return tokens[uniform(tokens.size())];
    }

    void mutateOnce(std::string &text) {
        static const char *const kTypeSwaps[] = {"\"x\"", "true", "null", "[]", "{}", "[1, 2, 3]", "{\"a\": 1}",
                                                 "-1", "0", "\"\"", "~", "[[1, 2], [3]]"};
        static const char *const kNumbers[] = {"1e308",  "1e999",      "-1e999", "NaN",    "Infinity", "-inf",
                                               ".inf",   ".nan",       "1e-400", "4294967296",
                                               "99999999999999999999", "-2147483649", "0x7fffffff", "-0.0"};
        static const char *const kBadUtf8[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\x80"};
        switch (uniform(8)) {
        case 0:  // truncation
            text.resize(uniform(text.size() + 1));
            break;
        case 1:  // byte flip
            if (!text.empty()) text[uniform(text.size())] = char(uniform(256));
            break;
        case 2: {  // invalid UTF-8; the bytes drawn before the place, in a fixed order for every compiler
            const char *bytes = pick(kBadUtf8);
            text.insert(uniform(text.size() + 1), bytes);
            break;
        }
        case 3: {  // type swap
            const auto [start, length] = token(text);
            text.replace(start, length, pick(kTypeSwaps));
            break;
        }
        case 4: {  // huge or non-finite number
            const auto [start, length] = token(text);
            text.replace(start, length, pick(kNumbers));
            break;
        }
        case 5: {  // deep nesting around a value
            const auto [start, length] = token(text);
            const std::size_t depth = 1 + uniform(uniform(8) == 0 ? 3000 : 60);
            const bool arrays = uniform(2) == 0;
            std::string open, close;
            for (std::size_t d = 0; d < depth; ++d) {
                open += arrays ? "[" : "{\"a\":";
                close += arrays ? "]" : "}";
            }
            text.replace(start, length, open + text.substr(start, length) + close);
            break;
        }
        case 6: {  // delete a piece
            const std::size_t start = uniform(text.size() + 1);
            text.erase(start, uniform(text.size() - start + 1));
            break;
        }
        default: {  // repeat a piece
            const std::size_t start = uniform(text.size() + 1);
            const std::string piece = text.substr(start, uniform(text.size() - start + 1));
            text.insert(uniform(text.size() + 1), piece);
            break;
        }
        }
    }

    std::mt19937 random;
};

}  // namespace util_test

#endif
