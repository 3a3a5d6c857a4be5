#ifndef LUMORIX_WRAPPERS_OAK_COMPACT_JSON_HPP
#define LUMORIX_WRAPPERS_OAK_COMPACT_JSON_HPP

// A compact JSON writer (no blanks, no line breaks) whose numbers have the six
// significant digits of a default output stream (0.0025, 797.123, 1e-05, -0):
// the calibration texts the plugin writes are meant to be read by people too.

#include <string>
#include <vector>

namespace lumorix {
namespace daiPlugin {

class CompactJson {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    /// The member name of the next value (inside an object).
    void key(const std::string &name);
    /// Throws std::runtime_error (kErrorPrefix) for NaN and infinities, which
    /// JSON cannot hold.
    void number(double value);
    void integer(long long value);
    void string(const std::string &value);

    const std::string &text() const { return text_; }

private:
    void separate();
    void quote(const std::string &value);

    std::string text_;
    std::string lastKey_;
    // Per open container: true until its first element is written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

/// `value` as a default output stream writes it: "%g", six significant digits.
std::string formatNumber(double value);

}  // namespace daiPlugin
}  // namespace lumorix

#endif
