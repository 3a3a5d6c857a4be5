// libFuzzer entry: one data.jsonl line through the recording reader's line
// parser. Every input must give a record or std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "replay/reader/input_jsonl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static replay::JsonlLineParser parser("/nonexistent-lumorix-fuzz", 0.0);
    odometry::InputRecord record;
    try {
        parser.parse(std::string(reinterpret_cast<const char *>(data), size), 1, record);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
