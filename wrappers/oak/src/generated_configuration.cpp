/*
 * Turns the plugin's Configuration into the YAML text for the VIO. All paths and internal
 * parameters are checked for line breaks and bad keys first, then the lines are written in a fixed
 * order while the parameter sets are collected, and the list of sets closes the text. Paths pass
 * through the quoting step; internal parameters are written as given, except the two board
 * switches, which are only read by their own functions.
 */
#include "wrappers/oak/src/generated_configuration.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

bool switchSet(const Configuration &config, const char *key) {
    const auto it = config.internalParameters.find(key);
    // The match is exact: "TRUE", "1" or a missing key all count as off.
    return it != config.internalParameters.end() && (it->second == "true" || it->second == "True");
}

bool hasLineBreak(const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; }

// Refuses what would let a value start a line of its own or turn a key into
// something else than one key.
void checkLines(const Configuration &config) {
    const std::pair<const char *, const std::string *> paths[] = {
        {"mapLoadPath", &config.mapLoadPath}, {"mapSavePath", &config.mapSavePath}, {"aprilTagPath", &config.aprilTagPath}};
    for (const auto &path : paths) {
        if (hasLineBreak(*path.second)) fail(std::string(path.first) + " must not contain a line break");
    }
    // Entries are checked before any is skipped, so a line break in a board switch is refused too,
    // though that switch is never written.
    for (const auto &entry : config.internalParameters) {
        const std::string &key = entry.first;
        if (key.empty()) fail("internalParameters key must not be empty");
        if (hasLineBreak(key) || key.find_first_of(":# \t") != std::string::npos) {
            fail("invalid internalParameters key '" + key + "': it must not contain ':', '#', blanks or line breaks");
        }
        if (hasLineBreak(entry.second)) {
            fail("internalParameters value of '" + key + "' must not contain a line break");
        }
    }
}

// Unquoted, these words would be read as a null value instead of a text.
bool isNullWord(const std::string &v) { return v == "~" || v == "null" || v == "Null" || v == "NULL"; }

bool plainScalarReadsBack(const std::string &v) {
    if (v.empty() || isNullWord(v)) return false;
    // The first character exists, as empty values have returned above. The test is wider than YAML
    // requires: a lone "-" gets quoted as well.
    if (std::strchr("-?:,[]{}#&*!|>'\"%@`", v.front()) != nullptr) return false;
    if (v.front() == ' ' || v.back() == ' ' || v.back() == ':') return false;
    // A colon or hash matters only next to a blank, so "a:b#c.bin" stays plain while "map.bin
    // #old" is quoted to keep its tail from becoming a comment.
    if (v.find(": ") != std::string::npos || v.find(" #") != std::string::npos) return false;
    // As unsigned char, bytes from 0x80 up are not negative, so UTF-8 text is not mistaken for
    // control characters.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

bool isRae(const Configuration &config) { return switchSet(config, "isRae"); }

bool useRaeBackCameras(const Configuration &config) { return switchSet(config, "useRaeBackCameras"); }

std::string yamlScalar(const std::string &value) {
    if (plainScalarReadsBack(value)) return value;
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                // A bell character becomes \x07: four characters and the terminator, within the
                // eight of the buffer.
                std::snprintf(escape, sizeof(escape), "\\x%02X", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string generateConfigurationYaml(const Configuration &config) {
    checkLines(config);
    std::vector<std::string> sets = {"wrapper-base", "oak-d", "live"};
    if (config.fastVio) sets.push_back("fast-vio");

    std::string text;
    // The value is written raw, so whoever calls this has to quote a path first.
    const auto line = [&text](const std::string &key, const std::string &value) { text += key + ": " + value + "\n"; };
    if (!config.useStereo) line("useStereo", "False");
    if (config.useFeatureTracker) line("depthErrorScale", "0.1");
    if (config.useSlam) {
        line("useSlam", "True");
        // Checked even with the feature tracker on, where the number itself is not used and the
        // interval is written as 0.
        if (config.keyframeCandidateEveryNthFrame <= 0) {
            fail("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        line("keyframeCandidateInterval",
             config.useFeatureTracker ? "0" : std::to_string(config.keyframeCandidateEveryNthFrame));
        // A map to load takes precedence: the tag path and the april-tags set are then left out.
        if (!config.mapLoadPath.empty()) {
            line("mapLoadPath", yamlScalar(config.mapLoadPath));
            line("fixedMap", "True");
        } else if (!config.aprilTagPath.empty()) {
            line("aprilTagPath", yamlScalar(config.aprilTagPath));
            sets.push_back("april-tags");
        }
        if (!config.mapSavePath.empty()) {
            line("mapSavePath", yamlScalar(config.mapSavePath));
            line("computeStereoPointCloud", "True");
            line("stereoPointCloudMaxDepth", "3.0");
            if (config.inputResolution == "800p") line("stereoPointCloudStride", "10");
        }
    }
    if (config.useVioAutoExposure) line("aeEnabled", "True");
    for (const auto &entry : config.internalParameters) {
        if (entry.first == "isRae" || entry.first == "useRaeBackCameras") continue;
        line(entry.first, entry.second);
    }
    text += "parameterSets: [";
    for (size_t i = 0; i < sets.size(); ++i) text += (i ? "," : "") + sets[i];
    text += "]\n";
    return text;
}

}  // namespace daiPlugin
}  // namespace lumorix
