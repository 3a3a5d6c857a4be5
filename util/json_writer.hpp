#ifndef LUMORIX_UTIL_JSON_WRITER_HPP
#define LUMORIX_UTIL_JSON_WRITER_HPP

// The JSON text this system writes (VIO outputs, recordings): compact, object
// keys in ascending byte order at every level, doubles in the shortest form
// that reads back to the same bits, laid out as follows (k significant digits
// d1..dk, value = 0.d1..dk x 10^n):
//   k <= n <= 15   digits, n - k zeros, ".0"        1.0  1200.0
//   0 < n < k      point after n digits             12.5
//   -4 < n <= 0    "0.", -n zeros, digits           0.001  0.0001
//   otherwise      d1[.d2..dk]e(+|-)XX (n - 1, two   1e-05  1.5e+16
//                  digits at least)
// Zero is "0.0" or "-0.0"; NaN and infinities are null.
//
// Not nlohmann::json::dump: its Grisu-based digits are not always the shortest
// (11.901223986891729 where 11.90122398689173 reads back the same) and it
// switches to exponent form from 1e15 on.

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace util {

/// Room formatJsonNumber needs, terminating zero included.
constexpr std::size_t kJsonNumberBufferSize = 32;

/// Writes the text of `value` into `out` (kJsonNumberBufferSize bytes),
/// zero-terminated; returns its length. Allocates nothing.
std::size_t formatJsonNumber(double value, char *out);

/// Appends the text of `value` to `out`.
void appendJsonNumber(std::string &out, double value);

/// Appends `values[0..count)` as a JSON array of numbers.
void appendJsonArray(std::string &out, const double *values, std::size_t count);

/// Appends a rows x cols row-major matrix as a JSON array of row arrays.
void appendJsonMatrix(std::string &out, const double *rowMajor, int rows, int cols);

/// Appends `text` as a JSON string: quotes, and backslash escapes for the
/// quote, the backslash and control characters; other bytes pass unchanged.
void appendJsonString(std::string &out, const std::string &text);

/// Appends the compact text of `value`. Floating-point numbers follow the
/// rules above; integers are written as integers; binary values are refused
/// (std::invalid_argument).
void appendCompactJson(std::string &out, const nlohmann::json &value);

/// The compact text of `value`.
std::string compactJson(const nlohmann::json &value);

}  // namespace util

#endif
