#include "api/vio_output_impl.hpp"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/checked.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace api {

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
    result.pose = lumorix::Pose::fromMatrix(outputPose.time, cameraToWorld);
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

void appendRows(std::string &out, const lumorix::Matrix3d &m) {
    out.push_back('[');
    for (int r = 0; r < 3; ++r) {
        if (r > 0) out.push_back(',');
        out.push_back('[');
        for (int c = 0; c < 3; ++c) {
            if (c > 0) out.push_back(',');
            util::appendJsonNumber(out, m[r][c]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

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
    LUMORIX_FATAL("invalid tracking status");
}

// The output's own keys, in byte order.
enum class Key { ACCELERATION, ANGULAR_VELOCITY, GLOBAL_POSE, ORIENTATION, POSITION, STATUS, TIME, VELOCITY, COUNT };
const char *const kKeyNames[] = {"acceleration", "angularVelocity", "globalPose", "orientation",
                                 "position",     "status",          "time",       "velocity"};

void appendValue(std::string &out, const InternalAPI::Output &o, Key key, const char *status) {
    switch (key) {
    case Key::ACCELERATION: appendXyz(out, o.acceleration); break;
    case Key::ANGULAR_VELOCITY: appendXyz(out, o.angularVelocity); break;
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

}  // namespace

void InternalAPI::Output::appendJson(std::string &out) const {
    const char *status = statusName(this->status);

    nlohmann::json extended;
    if (!extendedJson.empty()) {
        extended = nlohmann::json::parse(extendedJson, nullptr, false);
        if (!extended.is_object()) extended = nlohmann::json::object();
    }
    const nlohmann::json::object_t *extra =
        extended.is_object() ? &extended.get_ref<const nlohmann::json::object_t &>() : nullptr;

    // Merge the output's keys with the extended keys, both in byte order; an
    // extended key of the same name is replaced.
    out.push_back('{');
    bool first = true;
    auto next = extra ? extra->begin() : nlohmann::json::object_t::const_iterator();
    const auto end = extra ? extra->end() : nlohmann::json::object_t::const_iterator();
    for (int k = 0; k <= int(Key::COUNT); ++k) {
        const Key key = Key(k);
        const char *name = key == Key::COUNT ? nullptr : kKeyNames[k];
        while (extra && next != end && (name == nullptr || std::strcmp(next->first.c_str(), name) < 0)) {
            if (!first) out.push_back(',');
            first = false;
            util::appendJsonString(out, next->first);
            out.push_back(':');
            util::appendCompactJson(out, next->second);
            ++next;
        }
        if (name == nullptr) break;
        if (extra && next != end && next->first == name) ++next;
        if (key == Key::GLOBAL_POSE && !globalPose) continue;
        if (!first) out.push_back(',');
        first = false;
        appendKey(out, name);
        appendValue(out, *this, key, status);
    }
    out.push_back('}');
}

std::string InternalAPI::Output::asJson() const {
    std::string out;
    out.reserve(extendedJson.size() + 512);
    appendJson(out);
    return out;
}

}  // namespace api
