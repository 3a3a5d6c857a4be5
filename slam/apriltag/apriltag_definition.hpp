#ifndef LUMORIX_SLAM_APRILTAG_APRILTAG_DEFINITION_HPP
#define LUMORIX_SLAM_APRILTAG_APRILTAG_DEFINITION_HPP

// The AprilTag definition file: a JSON array with one object per tag,
//
//   [{"id": 3, "size": 0.16, "family": "tag36h11",
//     "tagToWorld": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]
//
// "tagToWorld" is the 4x4 homogeneous transform from tag to world coordinates,
// row by row. Other keys are ignored. The family is checked by the detector
// (slam/apriltag/apriltag.hpp), which also refuses an empty list and mixed
// families.
//
// Errors:
//  - JSON syntax errors: the JSON library's parse error reaches the caller (a
//    number no double holds, such as 1e400, is one);
//  - a missing "id", "size" or "family": std::out_of_range
//    "invalid map<K, T> key" reaches the caller;
//  - every other error is fatal (printed as a core error): an unreadable
//    path, a duplicate id, an invalid transform, a size that is not a positive
//    finite number, and a malformed structure (root not an array, element not
//    an object, a value of the wrong type, a transform that is not 4 rows of 4
//    numbers), whose message names the path and the element.
// loadAprilTagDefinitions reads the same file without ending the process: every
// one of these errors is a std::runtime_error naming the file and the entry.
//
// Threads: none; no state.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "util/transform.hpp"

namespace slam {

/// A tag with a known pose.
struct AprilTagDefinition {
    int id = 0;
    /// Edge length in metres.
    float size = 0.0f;
    std::string family;
    util::SE3 tagToWorld;
};

/// A check of the definition file failed; what() is the fatal message the
/// reader prints (e.g. the duplicate-id or invalid-transform message).
class AprilTagDefinitionError : public std::runtime_error {
public:
    /// `entry` names the entry the message is about, and the file unless the
    /// message does: `tags.json: element 2, "tagToWorld"`, or `element 2,
    /// "size"` after a message naming the file; empty for the whole file.
    explicit AprilTagDefinitionError(const std::string &message, std::string entry = "")
        : std::runtime_error(message), entry_(std::move(entry)) {}
    const std::string &entry() const { return entry_; }
    /// The message followed by the entry in parentheses.
    std::string describe() const;

private:
    std::string entry_;
};

/// A required key ("id", "size" or "family") is missing: what() is
/// "invalid map<K, T> key", as the JSON library's lookup reports it.
class AprilTagMissingKeyError : public std::out_of_range {
public:
    AprilTagMissingKeyError(std::string key, std::string entry)
        : std::out_of_range("invalid map<K, T> key"), key_(std::move(key)), entry_(std::move(entry)) {}
    const std::string &key() const { return key_; }
    /// The file and the element, as in AprilTagDefinitionError::entry.
    const std::string &entry() const { return entry_; }

private:
    std::string key_;
    std::string entry_;
};

/// The JSON document of a definition file's text: the JSON library's parse
/// error for a syntax error, including a number no double holds.
nlohmann::json parseAprilTagDocument(const std::string &text);

/// The definitions of the file in file order. Fatal on the errors above.
std::vector<AprilTagDefinition> readAprilTagJson(const std::string &path);

/// The parse step of readAprilTagJson on a parsed document, without ending
/// the process: a failed check throws AprilTagDefinitionError with the fatal
/// message and the entry, a malformed structure std::runtime_error naming the
/// element, a missing key AprilTagMissingKeyError. `path` names the file in
/// messages.
std::vector<AprilTagDefinition> parseAprilTagDefinitions(const nlohmann::json &root, const std::string &path);

/// As readAprilTagJson, but never ends the process: every error of the file
/// is a std::runtime_error whose message starts with the reader's message and
/// names the file and the entry:
///   "Cannot open file: <path>",
///   "Malformed AprilTag file <path>: <what the JSON parser or the structure
///   check found>",
///   "Json has no key: <key> (<path>: element <i> (id=<id>))",
///   the fatal messages of the checks followed by " (<entry>)".
std::vector<AprilTagDefinition> loadAprilTagDefinitions(const std::string &path);

/// The 4x4 matrix stored under `key` (row-major in the document). Throws
/// AprilTagDefinitionError "Json has no key: %s" when the key is absent and
/// std::runtime_error when the value is not 4 arrays of 4 numbers.
Eigen::Matrix4d jsonAt(const nlohmann::json &object, const std::string &key);

}  // namespace slam

#endif
