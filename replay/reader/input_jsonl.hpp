#ifndef LUMORIX_REPLAY_INPUT_JSONL_HPP
#define LUMORIX_REPLAY_INPUT_JSONL_HPP

// The recording reader: turns each line of a recording folder's data.jsonl
// into one odometry::InputRecord, and tells where the cameras' videos are and
// at what rate the frames were recorded.
//
// Lines are JSON objects. Which part of the record a line fills is decided by
// the first of these top-level keys it holds (it must also hold "time"):
// "sensor" (accelerometer, gyroscope, altitude), "frames", "gps" / "rtkgps",
// "lidar", "depth" (nothing), "externalPose" (ignored once a VPS line carried
// a pose), "trigger", "vps", then the reference poses "groundTruth", "ARKit",
// "arengine", "arcore", "realsense", "output". The version line, an empty line
// and lines of any other shape give a record with no part present.
//
// `null` where a measured value belongs reads as NaN (the recorder writes NaN
// as null); `null` in "time", "number", "cameraInd" or a size is an error.
// A damaged line throws std::runtime_error
//   "data.jsonl line <n>: <reason>: <the line, cut to 200 bytes>"
// and the reader stays usable: the next call reads the following line.
//
// One thread at a time uses a reader.

#include <cstddef>
#include <fstream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "replay/reader/input_filter.hpp"

struct CommandLineParameters;

namespace replay {

/// Reads the pose object `container[name]` ("position" {x, y, z}, optional
/// "orientation" {x, y, z, w}) at `time`, as the reader reads reference poses:
/// false (with a warning) for an unusable pose; std::runtime_error for a
/// malformed one.
bool readPoseOf(const nlohmann::json &container, const char *name, double time, lumorix::Pose &pose);

/// The fix of a "gps" or "rtkgps" object (`name`) at `time`, its covariance
/// from "enuPositionCovariance" or else from the accuracies. Throws
/// std::runtime_error for a malformed object.
odometry::InputRecord::GnssFix readGnssFixOf(const nlohmann::json &gnss, const char *name, double time);

/// Fills records from data.jsonl lines, keeping the state that lives across
/// lines: whether a VPS line carried a pose (external-pose lines are then
/// ignored) and whether the missing-lidar-file warning was printed.
class JsonlLineParser {
public:
    /// `folder` is where lidar data files are looked for; `lidarTimeOffset`
    /// (seconds) is added to RoboSense M1 XYZIRT scans.
    JsonlLineParser(std::string folder, double lidarTimeOffset);

    /// Blanks `record` and fills it from `line` (line end already removed; a
    /// trailing carriage return is removed here). `lineNumber` (1-based) only
    /// names the line in errors.
    void parse(const std::string &line, std::size_t lineNumber, odometry::InputRecord &record);

    bool vpsPoseSeen() const { return vpsPose; }

private:
    void fill(const nlohmann::json &value, const std::string &line, odometry::InputRecord &record);
    void readLidar(const nlohmann::json &lidar, odometry::InputRecord &record);

    std::string folder;
    double lidarTimeOffset;
    bool vpsPose = false;
    bool lidarWarned = false;
};

class InputJSONL : public odometry::InputI {
public:
    /// Throws std::runtime_error "Could not open <path>." when data.jsonl
    /// cannot be opened.
    InputJSONL(const std::string &folder, const CommandLineParameters &parameters);

    bool next(odometry::InputRecord &record) override;
    /// Reopens data.jsonl at its first line (the VPS-pose state is kept).
    void rewind() override;
    std::string videoPath(int cameraIndex, bool *isImageFolder) const override;
    std::string jsonlPath() const override { return path; }
    int videoCount() const override { return cameraCount; }
    /// Reads the frames lines only (objects with a "frames" list, a numeric
    /// "number" and "time").
    bool lastFrameInfo(double *fps) override;
    /// The 1-based number of the line read last; 0 before the first.
    std::size_t currentLineNumber() const { return lineNumber; }

private:
    std::string folder;
    std::string path;
    std::ifstream stream;
    std::string currentLine;
    std::size_t lineNumber = 0;
    JsonlLineParser parser;
    int cameraCount = 0;
};

}  // namespace replay

#endif
