/*
 * Derives camera poses from a session's output and writes the output as JSON. The JSON combines
 * the output's own fields with the members of an extended JSON text in a single merge by key, so
 * both sources must arrive in ascending byte order. A light reader first hands over the extended
 * members as raw slices of their text; if it rejects the text, what was written is cut off and the
 * merge runs again over a parsed document. Both passes share the same merge, and with it the same
 * rules for order and replaced keys.
 */
#include "api/vio_output_impl.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/checked.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace api {

// Multiplies output-to-world by camera-to-output, which gives camera-to-world, and keeps the time
// of the output pose. The product carries rounding errors, so it goes through poseOfMatrix, which
// does not throw, rather than the checking Pose::fromMatrix.
lumorix::CameraPose cameraPoseFromOutputPose(const lumorix::Pose &outputPose, const lumorix::Matrix4d &cameraToOutput,
                                             std::shared_ptr<const lumorix::Camera> camera) {
    const lumorix::Matrix4d a = outputPose.asMatrix();
    lumorix::Matrix4d cameraToWorld{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int i = 0; i < 4; ++i) sum += a[r][i] * cameraToOutput[i][c];
            cameraToWorld[r][c] = sum;
        }
    }
    lumorix::CameraPose result;
    result.pose = lumorix::detail::poseOfMatrix(outputPose.time, cameraToWorld);
    result.camera = std::move(camera);
    return result;
}

lumorix::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    // A negative index converts to a huge size_t and is refused like any other.
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    const lumorix::Matrix4d &matrix = util::at(cameraToOutput, i);
    return cameraPoseFromOutputPose(pose, matrix, util::at(cameras, i));
}

namespace {

// The writers below emit keys in ascending byte order.

void appendKey(std::string &out, const char *key) {
    // Written without escaping, so it suits only names that need none, such as those in kKeyNames.
    out.push_back('"');
    out += key;
    out += "\":";
}

void appendXyz(std::string &out, const lumorix::Vector3d &v) {
    out += "{\"x\":";
    util::appendJsonNumber(out, v.x);
    out += ",\"y\":";
    util::appendJsonNumber(out, v.y);
    out += ",\"z\":";
    util::appendJsonNumber(out, v.z);
    out.push_back('}');
}

// w comes first because it sorts before x, although the struct lists it last.
void appendWxyz(std::string &out, const lumorix::Quaternion &q) {
    out += "{\"w\":";
    util::appendJsonNumber(out, q.w);
    out += ",\"x\":";
    util::appendJsonNumber(out, q.x);
    out += ",\"y\":";
    util::appendJsonNumber(out, q.y);
    out += ",\"z\":";
    util::appendJsonNumber(out, q.z);
    out.push_back('}');
}

// Passes the nine elements as one contiguous run, row by row.
void appendRows(std::string &out, const lumorix::Matrix3d &m) { util::appendJsonMatrix(out, m[0].data(), 3, 3); }

void appendGlobalPose(std::string &out, const lumorix::GnssVioOutput &g) {
    out += "{\"coordinates\":{\"altitude\":";
    util::appendJsonNumber(out, g.coordinates.altitude);
    out += ",\"latitude\":";
    util::appendJsonNumber(out, g.coordinates.latitude);
    out += ",\"longitude\":";
    util::appendJsonNumber(out, g.coordinates.longitude);
    out += "},\"enuPositionCovariance\":";
    appendRows(out, g.enuPositionCovariance);
    out += ",\"orientation\":";
    appendWxyz(out, g.orientation);
    // A key sorts before a longer one that it begins, so velocity precedes velocityCovariance.
    out += ",\"velocity\":";
    appendXyz(out, g.velocity);
    out += ",\"velocityCovariance\":";
    appendRows(out, g.velocityCovariance);
    out.push_back('}');
}

const char *statusName(lumorix::TrackingStatus status) {
    switch (status) {
    case lumorix::TrackingStatus::INIT: return "INIT";
    case lumorix::TrackingStatus::TRACKING: return "TRACKING";
    case lumorix::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new status has no case.
    LUMORIX_FATAL("invalid tracking status");
}

// The output's own keys, in byte order.
enum class Key { ACCELERATION, ANGULAR_VELOCITY, GLOBAL_POSE, ORIENTATION, POSITION, STATUS, TIME, VELOCITY, COUNT };
// Indexed by Key, so both lists must keep the same order, and that order must be ascending for the
// merge. COUNT has no name here. A new key needs an entry in both and a case in appendValue.
const char *const kKeyNames[] = {"acceleration", "angularVelocity", "globalPose", "orientation",
                                 "position",     "status",          "time",       "velocity"};

void appendValue(std::string &out, const InternalAPI::Output &o, Key key, const char *status) {
    switch (key) {
    case Key::ACCELERATION: appendXyz(out, o.acceleration); break;
    case Key::ANGULAR_VELOCITY: appendXyz(out, o.angularVelocity); break;
    // Dereferenced without a test: appendMerged skips this key when there is no global pose.
    case Key::GLOBAL_POSE: appendGlobalPose(out, *o.globalPose); break;
    case Key::ORIENTATION: appendWxyz(out, o.pose.orientation); break;
    case Key::POSITION: appendXyz(out, o.pose.position); break;
    case Key::STATUS:
        out.push_back('"');
        out += status;
        out.push_back('"');
        break;
    case Key::TIME: util::appendJsonNumber(out, o.pose.time); break;
    case Key::VELOCITY: appendXyz(out, o.velocity); break;
    case Key::COUNT: break;
    }
}


// Reads the top-level members of a compact JSON object text (no white space
// outside strings, keys unescaped and strictly ascending), one at a time.
class CompactObjectReader {
public:
    explicit CompactObjectReader(std::string_view text) : text(text) {
        // The size is tested first, as front() and back() need a non-empty text. The reader keeps
        // only a view, so the text must outlive it.
        ok = text.size() >= 2 && text.front() == '{' && text.back() == '}';
        position = 1;
        done = ok && text.size() == 2;
    }

    /// The next member; false at the end or when the text is not such an object
    /// (then failed() is true).
    bool next(std::string_view &key, std::string_view &value) {
        if (!ok || done) return false;
        if (text[position] != '"') return fail();
        const std::size_t keyStart = ++position;
        while (position < text.size() && text[position] != '"') {
            // An escaped key would compare by its raw bytes instead of its real name and could be
            // merged in the wrong place.
            if (text[position] == '\\') return fail();
            ++position;
        }
        if (position + 1 >= text.size() || text[position + 1] != ':') return fail();
        key = text.substr(keyStart, position - keyStart);
        // Being strict, the comparison also refuses duplicate keys.
        if (hasPrevious && !(previous < key)) return fail();
        previous = key;
        hasPrevious = true;
        position += 2;
        const std::size_t valueStart = position;
        // Finds where the value ends without interpreting it. In {"a":[1,2],"c":3} the comma
        // between 1 and 2 is at depth 1 and is passed over; the one after the bracket is at depth
        // 0 and ends the value.
        int depth = 0;
        bool inString = false;
        for (; position < text.size(); ++position) {
            const char c = text[position];
            if (inString) {
                if (c == '\\') {
                    // Steps over the escaped character, so that an escaped quote does not end the
                    // string.
                    ++position;
                } else if (c == '"') {
                    inString = false;
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return fail();
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // A closing brace at depth 0 belongs to the outer object, not to the value.
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        // Either the text ran out, as with an unclosed string, or there is nothing between the
        // colon and the delimiter.
        if (position >= text.size() || position == valueStart) return fail();
        value = text.substr(valueStart, position - valueStart);
        if (text[position] == '}') {
            // Nothing may follow the outer object: {"a":1}} is refused here.
            if (position + 1 != text.size()) return fail();
            done = true;
        } else {
            // The text is known to end in a brace, so a character still follows and the next call
            // reads within range. After a trailing comma that call finds the brace instead of a
            // quote and fails.
            ++position;  // the comma
        }
        return true;
    }

    bool failed() const { return !ok; }

private:
    bool fail() {
        // Failure is final: every later call of next() returns false at once.
        ok = false;
        return false;
    }

    std::string_view text;
    std::size_t position = 0;
    bool ok = false;
    bool done = false;
    std::string_view previous;
    bool hasPrevious = false;
};

// Writes the output's keys merged with the extended members, both in byte
// order; an extended member of the same name as an own key is replaced.
// `nextExtra(key, out, write)` either writes the pending extended member
// (write) or moves to the next one and gives its key (false at the end).
template <class NextExtra>
void appendMerged(std::string &out, const InternalAPI::Output &o, const char *status, NextExtra &&nextExtra) {
    out.push_back('{');
    bool first = true;
    std::string_view extraKey;
    bool hasExtra = nextExtra(extraKey, out, false);
    // Runs one round past the last own key, to write the extended members that sort after it. With
    // extended keys "a", "position" and "zeta", the first goes before acceleration, the second is
    // dropped in favour of the own value, and the third is written in the COUNT round.
    for (int k = 0; k <= int(Key::COUNT); ++k) {
        const Key key = Key(k);
        const std::string_view name = key == Key::COUNT ? std::string_view() : std::string_view(kKeyNames[k]);
        while (hasExtra && (key == Key::COUNT || extraKey < name)) {
            if (!first) out.push_back(',');
            first = false;
            nextExtra(extraKey, out, true);  // writes the pending member
            hasExtra = nextExtra(extraKey, out, false);
        }
        if (key == Key::COUNT) break;
        // Stands before the test for a missing global pose, so an extended member of that name is
        // dropped even when the output has none of its own.
        if (hasExtra && extraKey == name) hasExtra = nextExtra(extraKey, out, false);  // replaced
        if (key == Key::GLOBAL_POSE && !o.globalPose) continue;
        if (!first) out.push_back(',');
        first = false;
        appendKey(out, kKeyNames[k]);
        appendValue(out, o, key, status);
    }
    out.push_back('}');
}

}  // namespace

void InternalAPI::Output::appendJson(std::string &out) const {
    const char *status = statusName(this->status);
    // The string may already hold the caller's text, so the fallback must cut back to this point
    // and not to zero.
    const std::size_t start = out.size();

    // The session writes the extended JSON compactly: splice its members in as
    // they are. Any other text is parsed and written again.
    CompactObjectReader reader(extendedJson.empty() ? std::string_view("{}") : std::string_view(extendedJson));
    // Kept outside the lambda because fetching a member and writing it are separate calls.
    std::string_view pendingKey, pendingValue;
    appendMerged(out, *this, status, [&](std::string_view &key, std::string &text, bool write) {
        if (write) {
            text.push_back('"');
            // Needs no escaping: the reader refuses keys with a backslash, so these are the bytes
            // of valid key text.
            text.append(pendingKey);
            text += "\":";
            text.append(pendingValue);
            return true;
        }
        if (!reader.next(pendingKey, pendingValue)) return false;
        key = pendingKey;
        return true;
    });
    // The reader may reject the text only after some members have been written, so the result
    // counts only once the whole merge has passed without a failure.
    if (!reader.failed()) return;

    out.resize(start);
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // It is then replaced by an empty one and the output's own keys are still written.
    nlohmann::json extended = nlohmann::json::parse(extendedJson, nullptr, false);
    if (!extended.is_object()) extended = nlohmann::json::object();
    // nlohmann::json keeps its members in a std::map by default, which supplies the ascending
    // order the merge needs.
    const nlohmann::json::object_t &members = extended.get_ref<const nlohmann::json::object_t &>();
    auto member = members.begin();
    bool started = false;
    appendMerged(out, *this, status, [&](std::string_view &key, std::string &text, bool write) {
        if (write) {
            util::appendJsonString(text, member->first);
            text.push_back(':');
            util::appendCompactJson(text, member->second);
            return true;
        }
        // Advances when the next member is fetched, not when one is written, so the iterator still
        // points at the pending member during the write. The merge stops fetching after the first
        // false, so the end is not passed.
        if (started) ++member;
        started = true;
        if (member == members.end()) return false;
        key = member->first;
        return true;
    });
}

std::string InternalAPI::Output::asJson() const {
    std::string out;
    // Room for the extended text plus an allowance for the own keys; the string still grows if
    // that is too little.
    out.reserve(extendedJson.size() + 512);
    appendJson(out);
    return out;
}

}  // namespace api
