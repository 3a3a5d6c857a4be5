/*
 * Turns the lines of a recording's data.jsonl into InputRecords, one record per line. The reader's
 * `next` takes a line from its stream and hands it to the parser, whose `parse` decodes the JSON
 * and lets `fill` choose a single kind of content by the keys present. Small converters check each
 * value on the way and throw LineError, which `parse` turns into a std::runtime_error naming and
 * quoting the line. The parser keeps two flags from line to line, one for a seen VPS pose and one
 * for a given lidar warning, so lines must be parsed in file order. The frame rate is measured
 * over a separate stream and does not disturb the reading position.
 */
#include "replay/reader/input_jsonl.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "odometry/records/gnss_accuracy.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/reader/lidar_file.hpp"
#include "replay/reader/video_reader.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace replay {
namespace {

using nlohmann::json;
using odometry::InputRecord;

// Limits the quote in an error message, since a frame line with many features can be very long.
constexpr std::size_t kQuotedLineBytes = 200;
// Bounds how far `fill` grows its list of frames for one camera index. The message in
// readFrameEntry spells the range out as 0..4, so the two must change together.
constexpr int kMaxCameraIndex = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fault of one line; parse() adds the line number and the line.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn lets converters such as `integer` end in a call to it without a return value.
[[noreturn]] void fail(const std::string &reason) { throw LineError(reason); }

// The error of a refused line, which it quotes: a damaged line may hold any
// bytes (and the quote may cut a character), the message is UTF-8 all the same.
[[noreturn]] void refuseLine(std::size_t lineNumber, const std::string &reason, const std::string &quoted) {
    // The whole message is escaped, not just the quote, because the reason can also contain text
    // from the line, such as an unknown lidar model name.
    throw std::runtime_error(
        util::escapeInvalidUtf8("data.jsonl line " + std::to_string(lineNumber) + ": " + reason + ": " + quoted));
}

// Only a missing key is a fault here: a key holding null is returned, and the converter that
// receives it decides whether null is allowed. The reference points into `object` and lives no
// longer than it.
const json &member(const json &object, const char *key, const char *where) {
    const auto found = object.find(key);
    if (found == object.end()) fail(std::string("missing `") + key + "` in `" + where + "`");
    return *found;
}

const json &objectOf(const json &value, const char *what) {
    if (!value.is_object()) fail(std::string("`") + what + "` is not an object");
    return value;
}

const json &arrayOf(const json &value, const char *what) {
    if (!value.is_array()) fail(std::string("`") + what + "` is not an array");
    return value;
}

// A measured value: a number, or null for NaN.
double measured(const json &value, const char *what) {
    if (value.is_null()) return kNaN;
    if (!value.is_number()) fail(std::string("`") + what + "` is not a number");
    return value.get<double>();
}

// A measured value stored as float: beyond float's range it would become
// infinity.
float measuredFloat(const json &value, const char *what) {
    const double v = measured(value, what);
    // Only finite values are tested, so the NaN of a null passes through. For example 1e39 is a
    // valid double but exceeds float's maximum of about 3.4e38, so it is refused.
    if (std::isfinite(v) && std::fabs(v) > double(std::numeric_limits<float>::max())) {
        fail(std::string("`") + what + "` is outside the float range");
    }
    return float(v);
}

// A number that must be there: time and other bookkeeping values.
double strictNumber(const json &value, const char *what) {
    if (!value.is_number()) fail(std::string("`") + what + "` is not a number");
    return value.get<double>();
}

// Takes a whole number in any of the forms the JSON library keeps apart: 7, -7 and 7.0 are
// accepted. Both 7.5 and 3000000000 drop out of their branch and reach the last `fail`.
int integer(const json &value, const char *what) {
    // Must come before the signed branch, because is_number_integer is true for unsigned values
    // too, and one above the int64 range would be converted to a wrong signed number there.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())) return value.get<int>();
    } else if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return int(v);
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        // The range is tested before the cast because converting a double outside int's range is
        // undefined behaviour.
        if (v == std::floor(v) && v >= double(std::numeric_limits<int>::min()) &&
            v <= double(std::numeric_limits<int>::max())) {
            return int(v);
        }
    } else {
        fail(std::string("`") + what + "` is not an integer");
    }
    fail(std::string("`") + what + "` is outside the integer range");
}

bool boolean(const json &value, const char *what) {
    if (!value.is_boolean()) fail(std::string("`") + what + "` is not a boolean");
    return value.get<bool>();
}

// Returns a reference into the JSON value without copying, so it must not be kept after the parsed
// line is gone.
const std::string &text(const json &value, const char *what) {
    if (!value.is_string()) fail(std::string("`") + what + "` is not a string");
    return value.get_ref<const std::string &>();
}

lumorix::Vector3d vector3(const json &value, const char *what) {
    arrayOf(value, what);
    // Further elements are ignored, and a null component becomes NaN instead of refusing the line.
    // `matrix3` is stricter about size and wants exactly 3 by 3.
    if (value.size() < 3) fail(std::string("`") + what + "` has fewer than 3 elements");
    return {measured(value[0], what), measured(value[1], what), measured(value[2], what)};
}

lumorix::Matrix3d matrix3(const json &value, const char *what) {
    arrayOf(value, what);
    if (value.size() != 3) fail(std::string("`") + what + "` is not a 3x3 matrix");
    lumorix::Matrix3d m{};
    for (int r = 0; r < 3; ++r) {
        const json &row = arrayOf(value[r], what);
        if (row.size() != 3) fail(std::string("`") + what + "` is not a 3x3 matrix");
        for (int c = 0; c < 3; ++c) m[r][c] = measured(row[c], what);
    }
    return m;
}

// A 3x3 matrix of numbers, or nothing.
bool numericMatrix3(const json &value, lumorix::Matrix3d *m) {
    // Reports an unsuitable value by returning false instead of throwing, so that the caller can
    // fall back to something else. `*m` may be partly written by then, and null elements count as
    // unsuitable here.
    if (!value.is_array() || value.size() != 3) return false;
    for (int r = 0; r < 3; ++r) {
        const json &row = value[r];
        if (!row.is_array() || row.size() != 3) return false;
        for (int c = 0; c < 3; ++c) {
            if (!row[c].is_number()) return false;
            (*m)[r][c] = row[c].get<double>();
        }
    }
    return true;
}

lumorix::ColorFormat colorFormatOfName(const std::string &name) {
    if (name == "none") return lumorix::ColorFormat::NONE;
    if (name == "gray") return lumorix::ColorFormat::GRAY;
    if (name == "rgb" || name == "rgba") return lumorix::ColorFormat::RGB;
    if (name == "gray16") return lumorix::ColorFormat::GRAY16;
    // Thrown as a LineError, so one unknown format name refuses the whole line, not just its frame
    // entry.
    fail("Unsupported recorder color format " + name);
}

// Reads the pose named `name` of `container` at `time`. False (with a
// warning) when its position or orientation is unusable.
bool readPose(const json &container, const char *name, double time, lumorix::Pose &pose) {
    const json &object = objectOf(member(container, name, name), name);
    // Starts from a default pose, so that a part absent from the line keeps its default value and
    // nothing stays from an earlier use of `pose`.
    pose = lumorix::Pose();
    pose.time = time;
    const auto position = object.find("position");
    // An absent position is only warned about and the pose stays usable, while a position whose x
    // is missing or null makes the pose unusable.
    if (position == object.end()) {
        util::warn("Missing position in `%s` pose.", name);
    } else {
        objectOf(*position, "position");
        const auto x = position->find("x");
        // x decides for the whole position. Once x is there, a null y or z becomes NaN in an
        // accepted pose, but a missing y or z refuses the line.
        if (x == position->end() || x->is_null()) {
            util::warn("Invalid position in `%s` pose.", name);
            return false;
        }
        pose.position = {measured(*x, "x"), measured(member(*position, "y", "position"), "y"),
                         measured(member(*position, "z", "position"), "z")};
    }
    const auto orientation = object.find("orientation");
    // A pose without orientation is accepted silently and keeps the default one.
    if (orientation == object.end()) return true;
    objectOf(*orientation, "orientation");
    const auto x = orientation->find("x");
    if (x == orientation->end() || x->is_null()) {
        util::warn("Invalid orientation in `%s` pose.", name);
        return false;
    }
    pose.orientation = {measured(*x, "x"), measured(member(*orientation, "y", "orientation"), "y"),
                        measured(member(*orientation, "z", "orientation"), "z"),
                        measured(member(*orientation, "w", "orientation"), "w")};
    return true;
}

}  // namespace

// Gives code outside this file access to the local readPose. Faults leave it as LineError, which
// such callers can catch as std::runtime_error.
bool readPoseOf(const json &container, const char *name, double time, lumorix::Pose &pose) {
    return readPose(container, name, time, pose);
}

// Prefers the full covariance of the line and derives one from the accuracies otherwise.
// `accuracy` must be present in either case, though it may be null.
InputRecord::GnssFix readGnssFixOf(const json &gnss, const char *name, double time) {
    objectOf(gnss, name);
    InputRecord::GnssFix fix;
    const double horizontal = measured(member(gnss, "accuracy", name), "accuracy");
    const auto verticalItem = gnss.find("verticalAccuracy");
    // Without a vertical accuracy the horizontal one serves for both directions.
    const double vertical = verticalItem != gnss.end() ? measured(*verticalItem, "verticalAccuracy") : horizontal;
    fix.coordinates.latitude = measured(member(gnss, "latitude", name), "latitude");
    fix.coordinates.longitude = measured(member(gnss, "longitude", name), "longitude");
    fix.coordinates.altitude = measured(member(gnss, "altitude", name), "altitude");
    fix.time = time;
    const auto covariance = gnss.find("enuPositionCovariance");
    // A covariance that is present but not a 3x3 matrix of numbers is treated like an absent one.
    // The assignment below replaces the whole matrix, including elements that numericMatrix3 had
    // already written.
    if (covariance == gnss.end() || !numericMatrix3(*covariance, &fix.covariance)) {
        fix.covariance = api::gnssCovarianceFromAccuracy(horizontal, vertical);
        // NaN accuracies (null) stay NaN; finite ones must give a finite covariance.
        if (std::isfinite(horizontal) && std::isfinite(vertical)) {
            for (const auto &row : fix.covariance) {
                for (double c : row) {
                    if (std::isinf(c)) fail(std::string("`accuracy` of `") + name + "` is too large");
                }
            }
        }
    }
    return fix;
}

namespace {

// Position of the top-level key `"<key>"` (its opening quote) in the text of
// a JSON object, or npos: strings are skipped whole (escapes included) and
// nesting is followed, so that the same text inside a value or a nested
// object is never taken for the key.
std::size_t topLevelKeyPosition(const std::string &text, const std::string &key) {
    const std::string quoted = "\"" + key + "\"";
    int depth = 0;
    bool expectKey = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // Steps over the character after a backslash, so that an escaped quote does not
                // end the string. The loop leaves `i` on the closing quote, and the outer loop
                // goes on behind it.
                if (text[i] == '\\') ++i;
            }
            // In `{"output":1}` the key's opening quote is at 1 and the quoted key is 8 characters
            // long, so its closing quote must be at 1 + 8 - 1 = 8.
            if (depth == 1 && expectKey && text.compare(start, quoted.size(), quoted) == 0 &&
                i == start + quoted.size() - 1) {
                return start;
            }
            // The next string at this depth is the key's value. Only a comma at depth 1 makes a
            // key possible again, so `{"type":"output"}` gives no match.
            expectKey = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expectKey = depth == 1;
        }
    }
    return std::string::npos;
}

// Renames a top-level key of the line's text, keeping the rest as written;
// a key written with escapes is renamed in a rewritten line.
void renameTopLevelKey(std::string &line, const json &value, const char *key, const char *newKey) {
    const std::size_t at = topLevelKeyPosition(line, key);
    if (at != std::string::npos) {
        // `at` is the opening quote, so the key's characters start one further on. Editing the
        // text keeps the spacing, number formatting and key order of the line.
        line.replace(at + 1, std::strlen(key), newKey);
        return;
    }
    json renamed = value;
    renamed[newKey] = renamed[key];
    renamed.erase(key);
    line = renamed.dump();
}

InputRecord::Frame readFrameEntry(const json &entry, double lineTime, int *cameraIndex) {
    objectOf(entry, "frames");
    InputRecord::Frame frame;
    // The line's time is the default, and an entry's own time replaces it unless that is null.
    frame.time = lineTime;
    if (const auto time = entry.find("time"); time != entry.end() && !time->is_null()) {
        frame.time = strictNumber(*time, "time");
    }
    if (const auto parameters = entry.find("cameraParameters"); parameters != entry.end()) {
        objectOf(*parameters, "cameraParameters");
        // Leaves the field at its default when the key is missing or null, so null does not become
        // NaN here as it does elsewhere.
        const auto optional = [&](const char *key, double &out) {
            const auto found = parameters->find(key);
            if (found != parameters->end() && !found->is_null()) out = measured(*found, key);
        };
        optional("focalLengthX", frame.focalLengthX);
        optional("focalLengthY", frame.focalLengthY);
        optional("principalPointX", frame.principalPointX);
        optional("principalPointY", frame.principalPointY);
        // The negated comparisons also catch NaN. If either axis is unusable, the single focal
        // length replaces both: with X 500, Y 0 and `focalLength` 480, both become 480.
        if (!(frame.focalLengthX > 0.0) || !(frame.focalLengthY > 0.0)) {
            const auto focal = parameters->find("focalLength");
            if (focal != parameters->end() && !focal->is_null()) {
                frame.focalLengthX = frame.focalLengthY = measured(*focal, "focalLength");
            }
        }
    }
    *cameraIndex = integer(member(entry, "cameraInd", "frames"), "cameraInd");
    // Checked before returning because the caller uses the index to size and address its list.
    if (*cameraIndex < 0 || *cameraIndex > kMaxCameraIndex) {
        fail("`cameraInd` " + std::to_string(*cameraIndex) + " is outside 0..4");
    }
    if (const auto features = entry.find("features"); features != entry.end()) {
        arrayOf(*features, "features");
        frame.features.reserve(features->size());
        for (const json &feature : *features) {
            objectOf(feature, "features");
            const json &point = arrayOf(member(feature, "point", "features"), "point");
            if (point.size() < 2) fail("`point` has fewer than 2 elements");
            lumorix::MonocularFeature out;
            out.id = integer(member(feature, "id", "features"), "id");
            out.point.x = measuredFloat(point[0], "point");
            out.point.y = measuredFloat(point[1], "point");
            frame.features.push_back(out);
        }
    }
    if (const auto format = entry.find("colorFormat"); format != entry.end()) {
        frame.colorFormat = colorFormatOfName(text(*format, "colorFormat"));
    }
    if (const auto missing = entry.find("missingBitmap"); missing != entry.end()) {
        frame.missingBitmap = boolean(*missing, "missingBitmap");
    }
    // The presence of the key alone marks the frame as depth; a null scale still does so, with NaN
    // as the scale.
    if (const auto scale = entry.find("depthScale"); scale != entry.end()) {
        frame.depthScale = measured(*scale, "depthScale");
        frame.isDepth = true;
    }
    if (const auto aligned = entry.find("aligned"); aligned != entry.end()) {
        frame.depthUnaligned = !boolean(*aligned, "aligned");
    }
    if (const auto width = entry.find("width"); width != entry.end()) frame.width = integer(*width, "width");
    if (const auto height = entry.find("height"); height != entry.end()) frame.height = integer(*height, "height");
    const auto depthWidth = entry.find("depthWidth");
    // The depth size falls back to the frame's own size, so width and height must have been read
    // first.
    frame.depthWidth = depthWidth != entry.end() ? integer(*depthWidth, "depthWidth") : frame.width;
    const auto depthHeight = entry.find("depthHeight");
    frame.depthHeight = depthHeight != entry.end() ? integer(*depthHeight, "depthHeight") : frame.height;
    if (const auto descriptor = entry.find("descriptorPath"); descriptor != entry.end()) {
        frame.descriptorPath = text(*descriptor, "descriptorPath");
    }
    return frame;
}

// The whole of a regular file; false when it cannot be read. Devices and
// pipes are refused: a damaged line must not make the reader block.
bool readRegularFile(const std::string &path, std::string *out) {
    struct stat info;
    // Tested before opening, because opening a pipe could already block. `stat` follows symbolic
    // links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

JsonlLineParser::JsonlLineParser(std::string folder, double lidarTimeOffset)
    : folder(std::move(folder)), lidarTimeOffset(lidarTimeOffset) {}

void JsonlLineParser::parse(const std::string &rawLine, std::size_t lineNumber, InputRecord &record) {
    // Cleared at the start and again on a refused line, so the caller sees neither content of the
    // previous line nor a half-filled record. An empty line yields the blank record without an
    // error.
    record.clear();
    // std::getline removes only the newline, so a file with Windows line ends leaves a carriage
    // return. It is cut from the parsed text, from the quote and from the text passed on.
    const bool carriageReturn = !rawLine.empty() && rawLine.back() == '\r';
    const std::size_t length = rawLine.size() - (carriageReturn ? 1 : 0);
    if (length == 0) return;
    try {
        json value;
        try {
            value = json::parse(rawLine.begin(), rawLine.begin() + std::ptrdiff_t(length));
        } catch (const json::parse_error &) {
            fail("Malformed JSON line");
        }
        fill(value, carriageReturn ? rawLine.substr(0, length) : rawLine, record);
    } catch (const LineError &error) {
        record.clear();
        refuseLine(lineNumber, error.what(), rawLine.substr(0, std::min(length, kQuotedLineBytes)));
    } catch (const json::exception &error) {
        // Faults the library reports other than as syntax errors arrive here, for example a number
        // too large for a double, such as 1e999.
        record.clear();
        refuseLine(lineNumber, error.what(), rawLine.substr(0, std::min(length, kQuotedLineBytes)));
    }
}

void JsonlLineParser::fill(const json &value, const std::string &line, InputRecord &record) {
    // Lines that are not objects, carry a `version` or have no time are accepted and leave the
    // record blank. After that the keys are tried in a fixed order and the first one that applies
    // decides, so a line gives one kind of content.
    if (!value.is_object() || value.contains("version")) return;
    const auto timeItem = value.find("time");
    if (timeItem == value.end()) return;
    const double time = strictNumber(*timeItem, "time");
    // Set before any branch, so lines of an unhandled kind still carry their time; readLidar also
    // relies on it.
    record.time = time;

    if (const auto sensor = value.find("sensor"); sensor != value.end()) {
        objectOf(*sensor, "sensor");
        const std::string &type = text(member(*sensor, "type", "sensor"), "type");
        if (type == "gyroscope" || type == "accelerometer") {
            const lumorix::Vector3d v = vector3(member(*sensor, "values", "sensor"), "values");
            (type == "gyroscope" ? record.gyroscope : record.accelerometer) = v;
        } else if (type == "altitude") {
            const json &values = arrayOf(member(*sensor, "values", "sensor"), "values");
            if (values.empty()) fail("`values` is empty");
            record.altitude = measuredFloat(values[0], "values");
        }
        // Other sensor types end here too, with only the time set.
        return;
    }
    if (const auto frames = value.find("frames"); frames != value.end()) {
        arrayOf(*frames, "frames");
        const int number = integer(member(value, "number", "frames line"), "number");
        // The replay counts on from a frame number: the largest int has no successor.
        if (number < 0 || number == std::numeric_limits<int>::max()) {
            fail("`number` " + std::to_string(number) + " is outside 0.." +
                 std::to_string(std::numeric_limits<int>::max() - 1));
        }
        std::vector<InputRecord::Frame> entries;
        for (const json &entry : *frames) {
            int cameraIndex = 0;
            InputRecord::Frame frame = readFrameEntry(entry, time, &cameraIndex);
            // Entries are placed by camera index, not by their order in the line. A line with only
            // camera 2 gives three frames, the first two blank but for the time. If an index
            // occurs twice, the later entry replaces the earlier one.
            while (int(entries.size()) <= cameraIndex) {
                entries.emplace_back();
                entries.back().time = time;
            }
            entries[std::size_t(cameraIndex)] = std::move(frame);
        }
        record.frameNumber = number;
        record.frames = std::move(entries);
        return;
    }
    // `gps` wins when a line has both keys.
    auto gnss = value.find("gps");
    if (gnss == value.end()) gnss = value.find("rtkgps");
    if (gnss != value.end()) {
        const char *name = gnss.key() == "gps" ? "gps" : "rtkgps";
        record.gnss = readGnssFixOf(*gnss, name, time);
        return;
    }
    if (const auto lidar = value.find("lidar"); lidar != value.end()) {
        readLidar(*lidar, record);
        return;
    }
    if (value.contains("depth")) return;
    // Once a `vps` line has brought a pose, `externalPose` is passed over and the record's
    // external pose comes from `vps` lines alone.
    if (const auto pose = value.find("externalPose"); pose != value.end() && !vpsPose) {
        const json &object = objectOf(*pose, "externalPose");
        InputRecord::ExternalPose external;
        const auto variance = object.find("orientationVariance");
        external.orientationVariance =
            variance != object.end() ? measured(*variance, "orientationVariance") : -1.0;
        external.positionCovariance =
            matrix3(member(object, "positionCovariance", "externalPose"), "positionCovariance");
        // An unusable pose only leaves the record without one, but the covariance is read first,
        // so a malformed matrix refuses the line whatever the pose is like.
        if (readPose(value, "externalPose", time, external.pose)) record.externalPose = external;
        return;
    }
    if (const auto trigger = value.find("trigger"); trigger != value.end()) {
        objectOf(*trigger, "trigger");
        if (const auto tag = trigger->find("tag"); tag != trigger->end()) record.triggerTag = integer(*tag, "tag");
        return;
    }
    if (const auto vps = value.find("vps"); vps != value.end()) {
        objectOf(*vps, "vps");
        const json &rays = arrayOf(member(*vps, "rays", "vps"), "rays");
        const json &points = arrayOf(member(*vps, "points", "vps"), "points");
        // Rays and points are paired by position, and the surplus of the longer list is ignored: 5
        // rays and 4 points give 4 matches.
        std::vector<lumorix::CameraRayTo3DMatch> matches(std::min(rays.size(), points.size()));
        for (std::size_t i = 0; i < matches.size(); ++i) {
            matches[i].ray = vector3(rays[i], "rays");
            matches[i].point = vector3(points[i], "points");
        }
        record.vps = std::move(matches);
        if (const auto pose = vps->find("pose"); pose != vps->end()) {
            // Set before the pose is read, so even an unusable VPS pose turns off the
            // `externalPose` lines that follow.
            vpsPose = true;
            InputRecord::ExternalPose external;
            if (readPose(*vps, "pose", time, external.pose)) {
                const auto variance = pose->find("orientationVariance");
                // The fallbacks differ from those of `externalPose`: a missing variance is 1.0
                // here and -1.0 there, and a missing covariance becomes the identity here but
                // refuses the line there.
                external.orientationVariance =
                    variance != pose->end() ? measured(*variance, "orientationVariance") : 1.0;
                const auto covariance = pose->find("positionCovariance");
                if (covariance != pose->end()) {
                    external.positionCovariance = matrix3(*covariance, "positionCovariance");
                } else {
                    external.positionCovariance = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
                }
                record.externalPose = external;
            }
        }
        return;
    }
    // These lines are passed on as text instead of being decoded. The first key of this list that
    // is present ends the search, so an `output` beside a `groundTruth` is not renamed.
    for (const char *key : {"groundTruth", "ARKit", "arengine", "arcore", "realsense", "output"}) {
        if (!value.contains(key)) continue;
        std::string copy = line;
        if (std::string(key) == "output") renameTopLevelKey(copy, value, "output", "outputPrevious");
        record.jsonLine = std::move(copy);
        return;
    }
}

void JsonlLineParser::readLidar(const json &lidar, InputRecord &record) {
    objectOf(lidar, "lidar");
    const std::string &model = text(member(lidar, "model", "lidar"), "model");
    // Checked first, so that parseLidarModel below is only given a known name. An unknown model
    // refuses the line, whereas an unreadable data file merely leaves the record without a scan.
    if (!isLidarModelName(model)) fail("Unknown lidar model `" + model + "`");
    const std::string &dataFile = text(member(lidar, "dataFile", "lidar"), "dataFile");
    const std::string path = util::joinPath(folder, dataFile);
    std::string bytes;
    if (!readRegularFile(path, &bytes)) {
        if (!lidarWarned) {
            util::warn("Lidar data file(s) not found: %s", path.c_str());
            // Limits the warning to the first unreadable file; later ones are skipped silently.
            lidarWarned = true;
        }
        return;
    }
    record.lidar = decodeLidarScan(bytes, util::parseLidarModel(model), record.time, lidarTimeOffset);
}

// ---------------------------------------------------------------------------

InputJSONL::InputJSONL(const std::string &folder, const CommandLineParameters &parameters)
    : folder(folder),
      path(util::joinPath(folder, "data.jsonl")),
      parser(folder, parameters.parameters.odometry.lidarTimeOffset) {
    stream.open(path);
    if (!stream) throw std::runtime_error(util::escapeInvalidUtf8("Could not open " + path + "."));
    // Needed only as an output argument of findVideoPath; the constructor does not use its value.
    bool isImageFolder = false;
    if (!findVideoPath(folder, 0, &isImageFolder).empty()) {
        cameraCount = 1;
        while (!findVideoPath(folder, cameraCount, &isImageFolder).empty()) ++cameraCount;
    }
}

bool InputJSONL::next(odometry::InputRecord &record) {
    record.clear();
    if (!std::getline(stream, currentLine)) return false;
    // Blank lines count as well, so the number in an error message matches the line of the file,
    // starting at 1.
    ++lineNumber;
    parser.parse(currentLine, lineNumber, record);
    return true;
}

void InputJSONL::rewind() {
    // Closed first because `open` fails on a stream that is still open, and cleared because
    // reading to the end has set its error flags. The parser is left as it is, so its flags carry
    // over into the next pass.
    stream.close();
    stream.clear();
    stream.open(path);
    lineNumber = 0;
}

std::string InputJSONL::videoPath(int cameraIndex, bool *isImageFolder) const {
    return findVideoPath(folder, cameraIndex, isImageFolder);
}

namespace {

// The number and time of a frame line; false when it has no numeric ones.
bool frameLineInfo(const std::string &line, double *number, double *time) {
    // With exceptions turned off, a malformed line gives a discarded value, which is not an object
    // and so is skipped by the next test.
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object()) return false;
    const auto frames = value.find("frames");
    if (frames == value.end() || !frames->is_array()) return false;
    const auto n = value.find("number");
    const auto t = value.find("time");
    if (n == value.end() || t == value.end() || !n->is_number() || !t->is_number()) return false;
    *number = n->get<double>();
    *time = t->get<double>();
    return true;
}

}  // namespace

bool InputJSONL::lastFrameInfo(double *fps) {
    *fps = -1.0;
    // A stream of its own leaves the position of `next` and its line count untouched.
    std::ifstream in(path);
    if (!in) return false;
    int counted = 0;
    double baseNumber = 0.0, baseTime = 0.0, number = 0.0, time = 0.0;
    std::string line;
    while (std::getline(in, line)) {
        // A cheap text test that spares most other lines a full JSON parse; the word itself has 6
        // characters. frameLineInfo then confirms that it is a key of the line.
        if (line.size() < 6 || line.find("frames") == std::string::npos) continue;
        // A skipped line leaves `number` and `time` alone, so after the loop they hold the values
        // of the last usable frame line.
        if (!frameLineInfo(line, &number, &time)) continue;
        // The second usable frame line is the base. With frame 2 at 0.5 s and a last frame 62 at
        // 2.5 s, the rate is 60 / 2.0 = 30.
        if (counted == 1) {
            baseNumber = number;
            baseTime = time;
        }
        ++counted;
    }
    // With only two frame lines the base would also be the last line, leaving no interval to
    // measure.
    if (counted < 3) return false;
    const double frames = number - baseNumber;
    const double seconds = time - baseTime;
    // Written as negations so that a NaN difference is rejected too.
    if (!(frames > 0.0) || !(seconds > 0.0)) return false;
    const double rate = std::round(frames / seconds);
    // A tiny time difference can make the quotient overflow to infinity.
    if (!std::isfinite(rate)) return false;
    *fps = rate;
    return true;
}

}  // namespace replay

std::unique_ptr<odometry::InputI> odometry::InputI::build(const std::string &folder,
                                                          const CommandLineParameters &parameters) {
    // Opens the file at once, so the constructor's error for a file that cannot be opened reaches
    // the caller from here.
    return std::make_unique<replay::InputJSONL>(folder, parameters);
}
