/*
 * Builds the reference trails of the pose view from a recording's line-based JSON. One pass over
 * the file sorts each line's poses and fixes into two maps keyed by source id, appended in file
 * order. The pass carries the latest ground truth and the latest fix along, because an altitude
 * line has no horizontal position and borrows one from them. The loader runs this pass for a pose
 * view and hands it both maps.
 */
#include "replay/reference_tracks.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/visualizations.hpp"
#include "parameters/parameters.hpp"
#include "replay/reader/input_jsonl.hpp"

namespace replay {

namespace {

using nlohmann::json;

// Sources of reference poses, in the order a line's keys are tried.
const std::pair<const char *, int> kPoseSources[] = {
    {"groundTruth", 1}, {"ARKit", 5},  {"arengine", 12},    {"arcore", 13},       {"realsense", 14},
    {"zed", 18},        {"output", 6}, {"robotArm", 17},    {"externalPose", 11}, {"varjo", 15},
    {"vive", 16},       {"quest", 19}, {"unknownPose", 19},
};

// The pose and fix tracks are separate maps, so id 8 here and in kRtkGpsTrack do not collide, and
// id 9 serves both.
constexpr int kGnssEnuTrack = 8;
constexpr int kAltitudeTrack = 9;
constexpr int kVpsTrack = 10;
constexpr int kGpsTrack = 7;
constexpr int kRtkGpsTrack = 8;

// A plain text search before the parse, so a damaged line holding one of these words is passed
// over instead of throwing.
bool skipped(const std::string &line) {
    return line.find("gyro") != std::string::npos || line.find("acce") != std::string::npos ||
           line.find("frames") != std::string::npos;
}

// The first of the altitude sensor's values, when the line holds one.
std::optional<double> altitudeOf(const json &line) {
    // Throws when the key is absent, so callers test for "sensor" first. Other sensor types give
    // nullopt.
    const json &sensor = line.at("sensor");
    if (!sensor.is_object() || sensor.value("type", std::string()) != "altitude") return std::nullopt;
    const auto values = sensor.find("values");
    if (values == sensor.end() || !values->is_array() || values->empty() || !(*values)[0].is_number()) {
        throw std::runtime_error("data.jsonl: an altitude line without a value");
    }
    return (*values)[0].get<double>();
}

}  // namespace

ReferenceTracks readReferenceTracks(const std::string &jsonlPath) {
    ReferenceTracks tracks;
    std::ifstream in(jsonlPath);
    if (!in) return tracks;
    std::optional<lumorix::Pose> lastGroundTruth;
    std::optional<api::PoseHistoryHandler::GnssSample> lastFix;
    std::string text;
    std::size_t lineNumber = 0;
    while (std::getline(in, text)) {
        ++lineNumber;
        if (skipped(text)) continue;
        // With exceptions off a bad line comes back discarded, which lets the error name the line;
        // an empty line counts as bad too.
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            throw std::runtime_error("data.jsonl line " + std::to_string(lineNumber) + " is not JSON");
        }
        if (!line.is_object()) continue;
        const auto timeItem = line.find("time");
        if (timeItem == line.end() || !timeItem->is_number()) continue;
        const double time = timeItem->get<double>();

        // The first key present decides, even when its pose cannot be read: a line with
        // groundTruth and ARKit adds to track 1 only.
        for (const auto &source : kPoseSources) {
            if (!line.contains(source.first)) continue;
            api::PoseHistoryHandler::Trail &trail = tracks.poses[source.second];
            lumorix::Pose pose;
            if (readPoseOf(line, source.first, time, pose)) {
                trail.push_back(pose);
                if (source.second == 1) lastGroundTruth = pose;
            }
            break;
        }
        // At most one of these three branches runs per line, so gnssEnu hides a sensor value.
        if (const auto enu = line.find("gnssEnu"); enu != line.end()) {
            const json &mean = enu->at("mean");
            lumorix::Pose pose;
            pose.time = time;
            pose.position = {mean.at(0).get<double>(), mean.at(1).get<double>(), mean.at(2).get<double>()};
            // Only a position is known here; the zero quaternion is not a rotation.
            pose.orientation = {0.0, 0.0, 0.0, 0.0};
            tracks.poses[kGnssEnuTrack].push_back(pose);
        } else if (lastGroundTruth && line.contains("sensor")) {
            api::PoseHistoryHandler::Trail &trail = tracks.poses[kAltitudeTrack];
            if (const std::optional<double> altitude = altitudeOf(line)) {
                // The held pose itself is changed: ground truth (2, 3, 0) at 1.0 s and altitude 5
                // at 1.5 s give (2, 3, 5) at 1.5 s. The next ground truth replaces it.
                lastGroundTruth->time = time;
                lastGroundTruth->position.z = *altitude;
                trail.push_back(*lastGroundTruth);
            }
        } else if (const auto vps = line.find("vps"); vps != line.end() && vps->is_object() && vps->contains("pose")) {
            json copy = *vps;
            // The pose is read from the nested object, so the line's time is set there.
            copy["time"] = time;
            lumorix::Pose pose;
            if (readPoseOf(copy, "pose", time, pose)) tracks.poses[kVpsTrack].push_back(pose);
        }

        // When a line holds both, gps wins and rtkgps is ignored.
        const char *fixName = line.contains("gps") ? "gps" : line.contains("rtkgps") ? "rtkgps" : nullptr;
        if (fixName) {
            const odometry::InputRecord::GnssFix fix = readGnssFixOf(line.at(fixName), fixName, time);
            api::PoseHistoryHandler::GnssSample sample;
            sample.coordinates = fix.coordinates;
            sample.time = fix.time;
            sample.covariance = fix.covariance;
            tracks.gnss[fixName[0] == 'g' ? kGpsTrack : kRtkGpsTrack].push_back(sample);
            lastFix = sample;
        } else if (lastFix && line.contains("sensor")) {
            std::vector<api::PoseHistoryHandler::GnssSample> &track = tracks.gnss[kAltitudeTrack];
            if (const std::optional<double> altitude = altitudeOf(line)) {
                // A copy, so lastFix keeps its own altitude and time.
                api::PoseHistoryHandler::GnssSample sample = *lastFix;
                sample.coordinates.altitude = *altitude;
                sample.time = time;
                track.push_back(sample);
            }
        }
    }
    return tracks;
}

void loadReferenceTracks(lumorix::Visualization &view, const std::string &jsonlPath,
                         const odometry::Parameters &parameters) {
    auto *pose = dynamic_cast<api::VisualizationPose *>(&view);
    // Other kinds of view return before the file is opened.
    if (!pose) return;
    const ReferenceTracks tracks = readReferenceTracks(jsonlPath);
    pose->setReferencePoseTrails(tracks.poses, tracks.gnss, parameters.odometry.displayExternalPoseTrack);
}

}  // namespace replay
