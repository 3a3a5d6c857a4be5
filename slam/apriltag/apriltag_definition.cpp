/*
 * Turns the JSON text of a tag file into checked definitions. Both entry points share one chain:
 * the file is read as bytes, parsed into a document, then checked element by element, and the
 * parse step reports trouble by throwing. The entry points differ in what they do with the
 * exceptions: one ends the process on most of them, the other rewraps them as a std::runtime_error
 * with UTF-8 text. No state is kept between calls.
 */
#include "slam/apriltag/apriltag_definition.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace slam {
namespace {

// Throws a plain std::runtime_error, the type both entry points report as a malformed file.
// `where` starts with the path, so their handlers need not add it.
[[noreturn]] void malformed(const std::string &where, const char *what) {
    throw std::runtime_error(where + ": " + what);
}

// The result refers into `object`, so the document must outlive it.
const nlohmann::json &member(const nlohmann::json &object, const char *key, const std::string &entry) {
    const auto it = object.find(key);
    if (it == object.end()) throw AprilTagMissingKeyError(key, entry);
    return *it;
}

// A number or a boolean (counted as 0 or 1).
double numberOrBoolean(const nlohmann::json &value, const std::string &where, const char *key) {
    // The JSON library does not count booleans as numbers, so they have to be handled before the
    // number check.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_number()) malformed(where, (std::string("\"") + key + "\" is not a number").c_str());
    return value.get<double>();
}

int readId(const nlohmann::json &element, const std::string &where) {
    const nlohmann::json &value = member(element, "id", where);
    if (value.is_number_integer()) {
        // Unsigned values are tested first: 18446744073709551615 read as a signed 64-bit integer
        // would become -1 and pass the range check.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > std::uint64_t(std::numeric_limits<int>::max())) malformed(where, "\"id\" is out of range");
            return int(v);
        }
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            malformed(where, "\"id\" is out of range");
        }
        return int(v);
    }
    // Floats and booleans get here, so `true` gives id 1; any other type is refused inside the
    // call.
    const double v = numberOrBoolean(value, where, "id");
    // A float is truncated; one that no int holds is refused rather than cast.
    if (!(v > double(std::numeric_limits<int>::min()) - 1.0 && v < double(std::numeric_limits<int>::max()) + 1.0)) {
        malformed(where, "\"id\" is out of range");
    }
    return int(v);
}

}  // namespace

Eigen::Matrix4d jsonAt(const nlohmann::json &object, const std::string &key) {
    const auto it = object.find(key);
    if (it == object.end()) throw AprilTagDefinitionError(util::formatString("Json has no key: %s", key.c_str()));
    const nlohmann::json &rows = *it;
    if (!rows.is_array() || rows.size() != 4) {
        throw std::runtime_error("\"" + key + "\" is not an array of 4 rows");
    }
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        const nlohmann::json &row = rows[std::size_t(r)];
        if (!row.is_array() || row.size() != 4) {
            throw std::runtime_error("\"" + key + "\" row " + std::to_string(r) + " is not an array of 4 numbers");
        }
        for (int c = 0; c < 4; ++c) {
            const nlohmann::json &entry = row[std::size_t(c)];
            // Unlike "id" and "size", a matrix entry may not be a boolean.
            if (!entry.is_number()) {
                throw std::runtime_error("\"" + key + "\" row " + std::to_string(r) + " column " + std::to_string(c) +
                                         " is not a number");
            }
            m(r, c) = entry.get<double>();
        }
    }
    return m;
}

// The first failed check ends the parse, so their order decides which error is reported: id,
// matrix shape, duplicate id, transform, size, family.
std::vector<AprilTagDefinition> parseAprilTagDefinitions(const nlohmann::json &root, const std::string &path) {
    if (!root.is_array()) throw std::runtime_error(path + ": the root is not an array");
    std::vector<AprilTagDefinition> out;
    std::set<int> ids;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const std::string where = path + ": element " + std::to_string(i);
        const nlohmann::json &element = root[i];
        if (!element.is_object()) malformed(where, "not an object");

        AprilTagDefinition definition;
        definition.id = readId(element, where);
        // Entries name the file unless the message does; the messages name the id.
        const std::string tagWhere = where + " (id=" + std::to_string(definition.id) + ")";
        const std::string index = "element " + std::to_string(i);
        Eigen::Matrix4d m;
        // jsonAt knows only the key, so the position is added here. AprilTagDefinitionError
        // derives from std::runtime_error and must be caught first, or a missing matrix would be
        // reported as a malformed one.
        try {
            m = jsonAt(element, "tagToWorld");
        } catch (const AprilTagDefinitionError &e) {
            throw AprilTagDefinitionError(e.what(), tagWhere);
        } catch (const std::runtime_error &e) {
            malformed(where, e.what());
        }
        // Ids are compared after truncation, so 3 and 3.7 in one file are duplicates.
        if (!ids.insert(definition.id).second) {
            throw AprilTagDefinitionError(
                util::formatString("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str()),
                index + ", \"id\"");
        }

        const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
        // Both tests are needed. A reflection is orthogonal but has determinant -1, and a shear
        // can have determinant 1 without being orthogonal. A uniform scale of 1.01 gives
        // determinant 1.0303 and fails the 0.001 tolerance.
        const bool rotationOk = std::abs(1.0 - r.determinant()) <= 0.001 &&
                                (r * r.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.001;
        // The last row is compared exactly, with no tolerance. The translation column is covered
        // by neither flag, which leaves it to allFinite below.
        const bool lastRowOk = m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
        // Written so that a NaN anywhere fails: every comparison above is false for NaN.
        if (!rotationOk || !lastRowOk || !m.allFinite()) {
            throw AprilTagDefinitionError(
                util::formatString("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                                   definition.id),
                where + ", \"tagToWorld\"");
        }

        const double size = numberOrBoolean(member(element, "size", tagWhere), where, "size");
        // A size that is not positive would give degenerate tag poses; one no
        // float holds is refused before the conversion.
        const bool sizeFits = std::isfinite(size) && size > 0.0 && size <= double(std::numeric_limits<float>::max());
        // A positive double can still underflow to 0 as a float, for example 1e-60, so the
        // converted value is tested again.
        definition.size = sizeFits ? float(size) : 0.0f;
        if (!(sizeFits && definition.size > 0.0f)) {
            throw AprilTagDefinitionError(
                util::formatString("AprilTag with id=%d in %s has invalid size: %g", definition.id, path.c_str(), size),
                index + ", \"size\"");
        }
        const nlohmann::json &family = member(element, "family", tagWhere);
        if (!family.is_string()) malformed(where, "\"family\" is not a string");
        definition.family = family.get<std::string>();
        // Converted only after the checks, so fromMatrix receives a finite matrix whose 3x3 part
        // is a rotation within the tolerance.
        definition.tagToWorld = util::SE3::fromMatrix(m);
        out.push_back(std::move(definition));
    }
    return out;
}

nlohmann::json parseAprilTagDocument(const std::string &text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range &e) {
        // The library reports a number literal no double holds as out of
        // range; to this reader it is a malformed document.
        std::string what = e.what();
        // Cuts the library's "[json.exception...] " prefix, since the new parse error gets a
        // prefix of its own. The rest, such as the "number overflow" text, is kept.
        const std::size_t tagEnd = what.find("] ");
        if (tagEnd != std::string::npos) what.erase(0, tagEnd + 2);
        throw nlohmann::json::parse_error::create(101, 0, "syntax error: " + what, nullptr);
    }
}

namespace {

// The file's text; false when it cannot be opened.
bool readText(const std::string &path, std::string &text) {
    if (!util::fileExists(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) return false;
    std::stringstream buffer;
    // An empty file sets the fail bit of `buffer`, but str() still yields an empty text and the
    // function returns true; the parser then reports a syntax error.
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

}  // namespace

std::string AprilTagDefinitionError::describe() const {
    return entry_.empty() ? std::string(what()) : std::string(what()) + " (" + entry_ + ")";
}

std::vector<AprilTagDefinition> readAprilTagJson(const std::string &path) {
    std::string text;
    LUMORIX_CHECK(readText(path, text), "Cannot open file: %s", path.c_str());
    // Syntax errors (nlohmann::json::parse_error) and missing keys
    // (std::out_of_range) reach the caller; every other failure is fatal.
    const nlohmann::json root = parseAprilTagDocument(text);
    // A missing key is a std::out_of_range, which is a logic_error, so neither handler stops it.
    // Parse errors pass because parsing happens before the try block.
    try {
        return parseAprilTagDefinitions(root, path);
    } catch (const AprilTagDefinitionError &e) {
        LUMORIX_FATAL("%s", e.what());
    } catch (const std::runtime_error &e) {
        LUMORIX_FATAL("Malformed AprilTag file %s", e.what());
    }
}

std::vector<AprilTagDefinition> loadAprilTagDefinitions(const std::string &path) {
    // The messages quote the path and the file's own text: UTF-8 either way.
    std::string text;
    if (!readText(path, text)) throw std::runtime_error(util::escapeInvalidUtf8("Cannot open file: " + path));
    // JSON library exceptions and missing keys do not derive from std::runtime_error and need
    // their own handlers. AprilTagDefinitionError does, so it has to come before the last one.
    try {
        return parseAprilTagDefinitions(parseAprilTagDocument(text), path);
    } catch (const nlohmann::json::exception &e) {
        // The library does not know the file, so the path is added here; the structure errors in
        // the last handler already begin with it.
        throw std::runtime_error(util::escapeInvalidUtf8("Malformed AprilTag file " + path + ": " + e.what()));
    } catch (const AprilTagMissingKeyError &e) {
        throw std::runtime_error(util::escapeInvalidUtf8("Json has no key: " + e.key() + " (" + e.entry() + ")"));
    } catch (const AprilTagDefinitionError &e) {
        throw std::runtime_error(util::escapeInvalidUtf8(e.describe()));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(util::escapeInvalidUtf8(std::string("Malformed AprilTag file ") + e.what()));
    }
}

}  // namespace slam
