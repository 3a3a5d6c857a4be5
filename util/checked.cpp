/*
 * Turns text into numbers through the C strto* functions and reports failure by exception. Each
 * public function gives one shared helper its name, for the messages, and a lambda that makes the
 * C call. The lambda signals a value out of range through errno, which the helper clears
 * beforehand and inspects afterwards.
 */
#include "util/checked.hpp"

#include <cerrno>
#include <cstdlib>

namespace util {
namespace {

// Runs a strto* style conversion with the standard library's semantics and
// throws with the given function's name in the message.
template <class R, class F>
R convert(const char *name, const std::string &text, std::size_t *consumed, F &&f) {
    const char *begin = text.c_str();
    char *end = nullptr;
    const int savedErrno = errno;
    // The strto* functions leave errno alone on success, so a stale ERANGE from earlier code would
    // look like an overflow here.
    errno = 0;
    const auto value = f(begin, &end);
    if (end == begin) throw std::invalid_argument(std::string("invalid ") + name + " argument");
    if (errno == ERANGE) throw std::out_of_range(std::string(name) + " argument out of range");
    if (errno == 0) errno = savedErrno;
    // Counts from the start of the text, skipped white space included: " 42x" gives 3. Left
    // unwritten when the conversion throws.
    if (consumed) *consumed = std::size_t(end - begin);
    return R(value);
}

}  // namespace

double stod(const std::string &text, std::size_t *consumed) {
    return convert<double>("stod", text, consumed, [](const char *b, char **e) { return std::strtod(b, e); });
}

float stof(const std::string &text, std::size_t *consumed) {
    return convert<float>("stof", text, consumed, [](const char *b, char **e) { return std::strtof(b, e); });
}

int stoi(const std::string &text, std::size_t *consumed, int base) {
    return convert<int>("stoi", text, consumed, [base](const char *b, char **e) {
        const long v = std::strtol(b, e, base);
        // Where long is wider than int, strtol accepts 2147483648; raising ERANGE makes the helper
        // throw before it narrows to int.
        if (v < long(INT32_MIN) || v > long(INT32_MAX)) errno = ERANGE;
        return v;
    });
}

long stol(const std::string &text, std::size_t *consumed, int base) {
    return convert<long>("stol", text, consumed, [base](const char *b, char **e) { return std::strtol(b, e, base); });
}

unsigned long stoul(const std::string &text, std::size_t *consumed, int base) {
    // A minus sign is accepted and negates in the unsigned type: "-1" yields ULONG_MAX, not an
    // exception.
    return convert<unsigned long>("stoul", text, consumed,
        [base](const char *b, char **e) { return std::strtoul(b, e, base); });
}

long long stoll(const std::string &text, std::size_t *consumed, int base) {
    return convert<long long>("stoll", text, consumed,
        [base](const char *b, char **e) { return std::strtoll(b, e, base); });
}

unsigned long long stoull(const std::string &text, std::size_t *consumed, int base) {
    return convert<unsigned long long>("stoull", text, consumed,
        [base](const char *b, char **e) { return std::strtoull(b, e, base); });
}

}  // namespace util
