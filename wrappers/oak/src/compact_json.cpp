/*
 * Builds JSON by appending to one string. Keys, values and opening brackets pass through
 * separate(), which uses a stack with one flag per open container to decide whether a comma is
 * due. The caller must close containers in the order they nest.
 */
#include "wrappers/oak/src/compact_json.hpp"

#include <cmath>
#include <cstdio>

#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {

std::string formatNumber(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

// A value straight after key() gets no comma, because key() has already dealt with the separator
// for the whole member.
void CompactJson::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
    }
}

void CompactJson::beginObject() {
    separate();
    text_ += '{';
    first_.push_back(true);
}

void CompactJson::endObject() {
    text_ += '}';
    first_.pop_back();
}

void CompactJson::beginArray() {
    separate();
    text_ += '[';
    first_.push_back(true);
}

void CompactJson::endArray() {
    text_ += ']';
    first_.pop_back();
}

void CompactJson::key(const std::string &name) {
    separate();
    quote(name);
    text_ += ':';
    afterKey_ = true;
    lastKey_ = name;
}

void CompactJson::number(double value) {
    // Checked before separate(), so a refused number leaves text and comma state untouched.
    if (!std::isfinite(value)) fail("calibration value of '" + lastKey_ + "' is not a finite number");
    separate();
    text_ += formatNumber(value);
}

void CompactJson::integer(long long value) {
    separate();
    text_ += std::to_string(value);
}

void CompactJson::string(const std::string &value) {
    separate();
    quote(value);
}

void CompactJson::quote(const std::string &value) {
    text_ += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied and not mistaken for control
    // characters.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            text_ += '\\';
            text_ += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            text_ += escape;
        } else {
            text_ += static_cast<char>(c);
        }
    }
    text_ += '"';
}

}  // namespace daiPlugin
}  // namespace lumorix
