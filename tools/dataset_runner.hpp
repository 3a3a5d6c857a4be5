#ifndef LUMORIX_TOOLS_DATASET_RUNNER_HPP
#define LUMORIX_TOOLS_DATASET_RUNNER_HPP

// Runs a VIO session over a data set in the EuRoC ASL layout:
//   mav0/cam0/data.csv + mav0/cam0/data/*.png   (cam1 optional: stereo)
//   mav0/imu0/data.csv                           ns, gyroscope xyz, accelerometer xyz
//   mav0/state_groundtruth_estimate0/data.csv    optional: ns, position, ...
// Times are nanoseconds of the data set's clock; the session gets seconds
// relative to the first IMU sample, and outputs are written back in
// nanoseconds of the data set's clock.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/trajectory_error.hpp"

namespace dataset_runner {

struct ImuRow {
    std::int64_t ns = 0;
    double gyro[3] = {0, 0, 0};
    double acc[3] = {0, 0, 0};
};

struct FrameRow {
    std::int64_t ns = 0;
    std::string cam0;
    /// Empty for a mono data set.
    std::string cam1;
};

struct Dataset {
    std::vector<ImuRow> imu;
    std::vector<FrameRow> frames;
    bool stereo = false;
    /// Clock origin: the first IMU time.
    std::int64_t originNs = 0;
};

/// Reads the CSV files (not the images). cam1 rows pair with cam0 rows of the
/// same time within 1 ms; unpaired rows are dropped. Throws std::runtime_error
/// naming the file that is missing or malformed.
Dataset readAsl(const std::string &folder);

struct OutputRow {
    std::int64_t ns = 0;
    double position[3] = {0, 0, 0};
    /// x, y, z, w.
    double orientation[4] = {0, 0, 0, 1};
    double velocity[3] = {0, 0, 0};
    std::string status;
};

struct RunOptions {
    /// Calibration JSON and configuration YAML texts.
    std::string calibrationJson;
    std::string configurationYaml;
    /// Runs the odometry in its own thread (outputs of the last frames may
    /// then be cut off when the session ends); off: deterministic and
    /// nothing dropped.
    bool vioThread = false;
    /// When set, the run is recorded into this folder (a recording the
    /// runner can replay).
    std::string recordingFolder;
};

/// Feeds IMU samples and frames in time order and returns every output in
/// delivery order. 16-bit images are scaled to 8 bits, colour images turned
/// grey.
std::vector<OutputRow> run(const Dataset &dataset, const RunOptions &options);

/// True when `folder` holds a recording of the SDK (its data.jsonl).
bool isRecording(const std::string &folder);

/// Replays a recording folder as fast as possible and returns every output in
/// delivery order (`ns`: the recording's seconds times 1e9). The recording's
/// own calibration.json and vio_config.yaml are used unless `options` give
/// texts, which then replace them; `vioThread` is not used (a replay always
/// processes on its own worker). Throws the replay's std::runtime_error.
std::vector<OutputRow> replayRecording(const std::string &folder, const RunOptions &options);

/// The recording's ground-truth poses ("groundTruth" lines), seconds.
std::vector<trajectory_error::TimedPosition> recordingGroundTruth(const std::string &folder);

void writeTum(std::ostream &out, const std::vector<OutputRow> &rows);
/// "ns,px,py,pz,qx,qy,qz,qw,vx,vy,vz,status" with a header line.
void writeCsv(std::ostream &out, const std::vector<OutputRow> &rows);

/// Ground truth positions (seconds relative to `originNs`).
std::vector<trajectory_error::TimedPosition> readGroundTruth(const std::string &path, std::int64_t originNs);
std::vector<trajectory_error::TimedPosition> positionsOf(const std::vector<OutputRow> &rows, std::int64_t originNs);

}  // namespace dataset_runner

#endif
