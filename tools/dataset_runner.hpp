#ifndef LUMORIX_TOOLS_DATASET_RUNNER_HPP
#define LUMORIX_TOOLS_DATASET_RUNNER_HPP

// Runs a VIO session over a data set in the EuRoC ASL layout:
//   mav0/cam0/data.csv + mav0/cam0/data/*.png   (cam1 optional: stereo)
//   mav0/depth0/data.csv + data/*.png            optional: 16-bit millimetre
//                                                depth aligned with cam0 (RGB-D)
//   mav0/cam2/, mav0/cam3/, ...                  optional: more cameras, run
//                                                as one frame set per instant
//   mav0/imu0/data.csv                           ns, gyroscope xyz, accelerometer xyz
//   mav0/state_groundtruth_estimate0/data.csv    optional: ns, position, ...
// Times are nanoseconds of the data set's clock; the session gets seconds
// relative to the first IMU sample, and outputs are written back in
// nanoseconds of the data set's clock.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "lumorix/types.hpp"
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
    /// The depth image (RGB-D data sets), empty otherwise.
    std::string depth;
    /// cam2, cam3, ... of a multi-camera data set.
    std::vector<std::string> more;
};

struct Dataset {
    std::vector<ImuRow> imu;
    std::vector<FrameRow> frames;
    bool stereo = false;
    /// mav0/depth0 is there: frames go in as RGB-D (cam0 and its depth).
    bool depth = false;
    /// Cameras of each frame: 1 (mono or RGB-D), 2 (stereo) or more (frame
    /// sets).
    int cameras = 1;
    /// Clock origin: the first IMU time.
    std::int64_t originNs = 0;
};

/// Reads the CSV files (not the images). cam1 rows (and depth0, cam2, ...
/// rows) pair with cam0 rows of the same time within 1 ms; cam0 rows missing
/// one of them are dropped. With depth0 the data set is RGB-D and cam1 and
/// further cameras are not read; cam2 counts only next to cam1, cam3 only
/// next to cam2, and so on. Throws std::runtime_error naming the file that is
/// missing or malformed.
Dataset readAsl(const std::string &folder);

struct OutputRow {
    std::int64_t ns = 0;
    double position[3] = {0, 0, 0};
    /// x, y, z, w.
    double orientation[4] = {0, 0, 0, 1};
    double velocity[3] = {0, 0, 0};
    std::string status;
    /// The output's tag: the number of the frame it answers (frames are
    /// numbered from 0 in time order).
    int tag = 0;
};

/// An output file a run could not write.
struct UnwrittenOutput {
    /// What asked for it: the runner's option ("--trajectory-png") or the
    /// configuration key ("mapSavePath").
    std::string what;
    std::string path;
    /// Names the path and the system's reason.
    std::string message;
};

struct RunOptions {
    /// Calibration JSON and configuration YAML texts.
    std::string calibrationJson;
    std::string configurationYaml;
    /// Runs the odometry in its own thread (outputs of the last frames may
    /// then be cut off when the session ends); off: deterministic and
    /// nothing dropped.
    bool vioThread = false;
    /// When set, every point cloud the odometry publishes to its debug hooks
    /// (track points with `trackPointCloud`, depth and lidar clouds) is
    /// written to "<stem>_<n>_<frame number>_<kind><suffix>", n counting from
    /// 0, kind 0 for processed and 1 for raw lidar clouds; the suffix ".ply" or
    /// ".pcd" picks the format. Another suffix throws std::runtime_error.
    std::string pointCloudPath;
    /// When set, the run ends by drawing the trajectory figure
    /// (tools/run_figures.hpp: the estimate beside the ground truth, when
    /// given, from above and from the side on axes in metres, and the final
    /// bias estimates) into this PNG file.
    std::string trajectoryPng;
    /// When set, the session makes frame visualizations and the run ends by
    /// drawing the VIDEO view of the last output into this PNG file, with
    /// corners, the newest points of each track and visual updates drawn over
    /// the cameras.
    std::string trackingPng;
    /// Reference trail of the trajectory plot, in seconds relative to the
    /// data set's clock origin (readGroundTruthPoses).
    std::vector<lumorix::Pose> groundTruth;
    /// When set, the run is recorded into this folder (a recording the
    /// runner and lumorix::Replay can replay; the session's
    /// `recordingFolder`, created when missing).
    std::string recordingFolder;
    /// With `recordingFolder`: the session only records the inputs (the
    /// builder's setRecordingOnly): no odometry runs and no output comes.
    bool recordingOnly = false;
    /// When set, a mapper callback is registered (which switches SLAM on) and
    /// what it received is written here.
    struct MapperRun *mapper = nullptr;
    /// External poses of the output frame, sorted by `ns`, handed to the
    /// session (addAbsolutePose) among the IMU samples: each one before the
    /// first IMU sample later than it. `ns` is the data set's clock;
    /// the pose's own time is set from it.
    struct AbsolutePose {
        std::int64_t ns = 0;
        lumorix::Pose pose;
        lumorix::Matrix3d positionCovariance{};
        double orientationVariance = 0.0;
    };
    std::vector<AbsolutePose> absolutePoses;
    /// When set, receives the session's CPU time per frame (seconds): the
    /// CPU the whole process spent from one frame's input to the next one's
    /// (the frame, the IMU samples after it and, with `vioThread`, whatever
    /// the vio thread did meanwhile), less what the decoding thread used in
    /// that time: the images are decoded ahead, up to 8 frames, on a thread
    /// of their own.
    std::vector<double> *frameCpuSeconds = nullptr;
    /// When set, receives the number of point-cloud files written for
    /// `pointCloudPath`.
    std::size_t *pointCloudsWritten = nullptr;
    /// When set, receives each output file the run could not write (the
    /// pictures, the point clouds, the map of `mapSavePath` and the numbered
    /// files of its earlier segments), and the run goes on: the others are
    /// written all the same. Without it, run() and replayRecording() throw
    /// std::runtime_error naming them, once everything else is written.
    std::vector<UnwrittenOutput> *unwritten = nullptr;
    /// When set, called with each output as it is delivered (on the session's
    /// delivery thread, one call at a time, in delivery order), before it
    /// joins the rows the run returns: a caller can write the outputs as the
    /// run goes.
    std::function<void(const OutputRow &)> outputWritten;
    /// When set, asked between inputs (before each IMU sample and frame of a
    /// data set, after each record of a recording) whether to stop reading:
    /// once it returns true no further input is read and the run ends as at
    /// the end of its data (every input read is processed, the session ends
    /// and saves the map and mesh its configuration asks for, the final
    /// mapper output is delivered, the pictures are drawn) and returns the
    /// outputs so far. Called on the thread that called run() or
    /// replayRecording(); it must be cheap (an atomic flag's load).
    std::function<bool()> stopRequested;
};

/// What the mapper callback of a run received.
struct MapperRun {
    /// Mapper outputs delivered.
    std::size_t outputs = 0;
    /// The last one delivered was the final map.
    bool lastFinal = false;
    /// The key frames of the run, by ascending id: those of the last output;
    /// with `fixedMap` set in the configuration (a session on a loaded map
    /// keeps only its newest key frame in the map) each key frame any output
    /// held, with its pose in the last output that held it. The IMU pose at
    /// the key frame (its primary camera's pose times the calibration's
    /// IMU-to-camera matrix of camera 0), `ns` its time, `tag` its id.
    std::vector<OutputRow> keyFrames;
    /// Loop closures and relocalisations of the session (the last output's).
    std::uint64_t loopClosures = 0;
    std::uint64_t relocalizations = 0;
    /// The odometry's own IMU pose of each processed frame, by ascending
    /// time (`tag` the frame number, status "ODOMETRY"): the filter's pose of
    /// the frame as it stood `delayFrames` frames later, the step at which
    /// SLAM takes a key-frame candidate's pose from the odometry's pose trail
    /// (that step's SLAM result, when one came back, already applied). These
    /// are the poses the key frames are made from, not the outputs, which the
    /// session moves into the SLAM map's frame. Empty when the session's
    /// odometry reports no pose trail to its debug hooks.
    std::vector<OutputRow> odometryPoses;
};

/// The key frames' error against the truth beside the error of the
/// odometry's own poses (MapperRun::odometryPoses) nearest the same times.
/// `odometry.matched` is 0 without odometry poses.
struct KeyFrameFigure {
    trajectory_error::Result keyFrames;
    trajectory_error::Result odometry;
};
KeyFrameFigure keyFrameFigure(const MapperRun &mapper, const std::vector<trajectory_error::TimedPosition> &truth,
                              std::int64_t originNs);

/// Median and 99th percentile (nearest rank) of per-frame figures; zeros for none.
struct Percentiles {
    double median = 0.0;
    double p99 = 0.0;
};
Percentiles percentiles(std::vector<double> values);

/// Feeds IMU samples and frames in time order and returns every output in
/// delivery order. 16-bit images are scaled to 8 bits, colour images turned
/// grey. A data set without cam1 runs monocular: `useStereo: false` is added
/// to the configuration unless it sets `useStereo` itself. An RGB-D data set
/// goes in by addRGBDFrame (depth in millimetres, of any size); one of three
/// or more cameras by addFrameSet, with as many cameras as the calibration
/// has (at least two). A frame with an image of another size than its
/// camera takes (the calibration's `imageWidth` and `imageHeight`, else the
/// size of the camera's first frame fed; the two images of a stereo frame
/// alike) is skipped with a warning naming the file, keeping its frame
/// number. Throws std::runtime_error for an image that cannot be read and a
/// depth image that is not 16-bit single-channel.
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

/// The line a run without ground truth ends with: "no ground truth: outputs
/// <n>, TRACKING <m> (<share> %), first TRACKING output <t> s after the first
/// output, estimated path <length> m" (the path: the summed distance between
/// consecutive TRACKING outputs).
std::string summaryLine(const std::vector<OutputRow> &rows);

/// The rows of `rows` (sorted by time) nearest in time to each of `times`.
std::vector<OutputRow> rowsNearest(const std::vector<OutputRow> &rows, const std::vector<std::int64_t> &times);
/// "ns,px,py,pz,qx,qy,qz,qw,vx,vy,vz,status", after that header line when
/// `header` is true.
void writeCsv(std::ostream &out, const std::vector<OutputRow> &rows, bool header = true);

/// Ground truth positions (seconds relative to `originNs`).
std::vector<trajectory_error::TimedPosition> readGroundTruth(const std::string &path, std::int64_t originNs);
/// Ground truth poses (seconds relative to `originNs`): position, then the
/// body-to-world quaternion w, x, y, z as EuRoC writes it (all zero when a row
/// has no orientation), sorted by time.
std::vector<lumorix::Pose> readGroundTruthPoses(const std::string &path, std::int64_t originNs);
std::vector<trajectory_error::TimedPosition> positionsOf(const std::vector<OutputRow> &rows, std::int64_t originNs);

}  // namespace dataset_runner

#endif
