/*
 * Turns dataset folders into in-memory rows, and estimator output into text and error figures. CSV
 * input goes through one reader and two strict number parsers that throw on malformed content, and
 * the loaded rows are then sorted by time. The recording's timeline starts at its earliest IMU
 * sample: readAsl stores that stamp, and the ground-truth readers and positionsOf subtract the
 * origin they are given, so estimate and truth are comparable only when both calls get the same
 * one. The evaluation step picks output rows by nearest time and hands positions to
 * trajectory_error.
 */
#include "tools/dataset_runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <Eigen/Core>

#include "replay/reference_tracks.hpp"

namespace dataset_runner {
namespace {

// Splits on plain commas with no quoting, so a field can't contain one. Empty lines and lines
// starting with '#' are dropped; a header without '#' comes back as a row and then fails in the
// number parsers. A trailing comma adds no field: "a,b," gives two, so callers check the row size
// before indexing.
std::vector<std::vector<std::string>> readCsv(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a '\r' here, which would otherwise stick to the last
        // field or make a blank line look non-empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ',')) {
            const auto b = field.find_first_not_of(" \t");
            const auto e = field.find_last_not_of(" \t");
            // A blank field is handled apart because substr throws when its start is npos.
            fields.push_back(b == std::string::npos ? std::string() : field.substr(b, e - b + 1));
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::int64_t parseNs(const std::string &text, const std::string &path) {
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole field must be consumed: "12x" stops at 'x' and throws. Empty text needs its own
    // test, since there the end pointer already rests on the terminator.
    if (text.empty() || *end != '\0') throw std::runtime_error("bad timestamp '" + text + "' in " + path);
    return std::int64_t(v);
}

double parseDouble(const std::string &text, const std::string &path) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw std::runtime_error("bad number '" + text + "' in " + path);
    return v;
}

struct ImageRow {
    std::int64_t ns;
    std::string path;
};

std::vector<ImageRow> readCamera(const std::string &folder) {
    const std::string csv = folder + "/data.csv";
    std::vector<ImageRow> out;
    for (const auto &row : readCsv(csv)) {
        if (row.size() < 2) throw std::runtime_error("malformed row in " + csv);
        out.push_back({parseNs(row[0], csv), folder + "/data/" + row[1]});
    }
    // The pairing in readAsl walks these lists with cursors that only move forward, so it relies
    // on ascending time.
    std::sort(out.begin(), out.end(), [](const ImageRow &a, const ImageRow &b) { return a.ns < b.ns; });
    return out;
}

// Tests by opening for reading, so a file that can't be opened counts as absent.
bool exists(const std::string &path) { return std::ifstream(path).good(); }

}  // namespace

// Takes its argument by value because it sorts it. Empty input returns a default Percentiles.
Percentiles percentiles(std::vector<double> values) {
    Percentiles out;
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    out.median = n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    // Nearest rank, 1-based: 150 values give ceil(148.5) = 149, hence index 148. Below 100 values
    // the rank equals n, so p99 is the maximum.
    const std::size_t rank = std::size_t(std::ceil(0.99 * double(n)));
    out.p99 = values[std::max<std::size_t>(rank, 1) - 1];
    return out;
}

bool isRecording(const std::string &folder) { return exists(folder + "/data.jsonl"); }

// Uses only the poses stored under key 1 and returns an empty list when there are none. Times are
// passed on as read, with no origin subtracted.
std::vector<trajectory_error::TimedPosition> recordingGroundTruth(const std::string &folder) {
    std::vector<trajectory_error::TimedPosition> out;
    const replay::ReferenceTracks tracks = replay::readReferenceTracks(folder + "/data.jsonl");
    const auto found = tracks.poses.find(1);
    if (found == tracks.poses.end()) return out;
    for (const lumorix::Pose &pose : found->second) {
        trajectory_error::TimedPosition p;
        p.time = pose.time;
        p.position = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
        out.push_back(p);
    }
    return out;
}

Dataset readAsl(const std::string &folder) {
    Dataset dataset;
    const std::string imuCsv = folder + "/mav0/imu0/data.csv";
    for (const auto &row : readCsv(imuCsv)) {
        if (row.size() < 7) throw std::runtime_error("malformed row in " + imuCsv);
        ImuRow imu;
        imu.ns = parseNs(row[0], imuCsv);
        // Column 0 is the stamp, 1 to 3 the gyro and 4 to 6 the accelerometer, hence the minimum
        // of seven fields.
        for (int i = 0; i < 3; ++i) {
            imu.gyro[i] = parseDouble(row[std::size_t(1 + i)], imuCsv);
            imu.acc[i] = parseDouble(row[std::size_t(4 + i)], imuCsv);
        }
        dataset.imu.push_back(imu);
    }
    std::sort(dataset.imu.begin(), dataset.imu.end(), [](const ImuRow &a, const ImuRow &b) { return a.ns < b.ns; });
    if (dataset.imu.empty()) throw std::runtime_error("no IMU samples in " + imuCsv);
    // Must follow the sort and the empty check: front() is then the earliest sample.
    dataset.originNs = dataset.imu.front().ns;

    const std::vector<ImageRow> cam0 = readCamera(folder + "/mav0/cam0");
    // The other image lists of the layout, paired with cam0 below: depth0
    // alone (RGB-D), or cam1, cam2, ... as far as they go.
    std::vector<std::vector<ImageRow>> others;
    // A depth list takes precedence: when it exists, cam1 and later folders are not looked at.
    dataset.depth = exists(folder + "/mav0/depth0/data.csv");
    if (dataset.depth) {
        others.push_back(readCamera(folder + "/mav0/depth0"));
    } else {
        // Stops at the first missing number, so with cam1 and cam3 but no cam2 only cam1 is used.
        for (int c = 1; exists(folder + "/mav0/cam" + std::to_string(c) + "/data.csv"); ++c)
            others.push_back(readCamera(folder + "/mav0/cam" + std::to_string(c)));
    }
    dataset.stereo = dataset.depth || !others.empty();
    dataset.cameras = dataset.depth ? 1 : 1 + int(others.size());
    // One cursor per list, kept across cam0 rows, which makes the pairing a single pass.
    std::vector<std::size_t> next(others.size(), 0);
    constexpr std::int64_t kPairingNs = 1000000;
    for (const ImageRow &row : cam0) {
        FrameRow frame{row.ns, row.path, {}, {}, {}};
        bool complete = true;
        for (std::size_t k = 0; k < others.size(); ++k) {
            const std::vector<ImageRow> &list = others[k];
            std::size_t &j = next[k];
            while (j < list.size() && list[j].ns < row.ns - kPairingNs) ++j;
            // Takes the first entry within 1 ms, bounds included, not the closest. For a cam0 row
            // at 5000000 ns, 3999999 is skipped for good, 4000000 to 6000000 match, and 6000001
            // waits for a later row.
            if (j < list.size() && std::llabs(list[j].ns - row.ns) <= kPairingNs) {
                // Advancing past the match keeps one image from being paired with two cam0 rows,
                // even if this frame is later dropped as incomplete.
                const std::string &path = list[j++].path;
                if (dataset.depth) {
                    frame.depth = path;
                } else if (k == 0) {
                    frame.cam1 = path;
                } else {
                    // Camera k + 1 lands at index k - 1, which holds because a frame lacking any
                    // partner is discarded below.
                    frame.more.push_back(path);
                }
            } else {
                complete = false;
            }
        }
        if (complete) dataset.frames.push_back(std::move(frame));
    }
    return dataset;
}

// Needs `rows` in ascending time for the binary search. Gives one row per requested time, in
// request order, so a row can repeat; empty `rows` gives an empty result.
std::vector<OutputRow> rowsNearest(const std::vector<OutputRow> &rows, const std::vector<std::int64_t> &times) {
    std::vector<OutputRow> out;
    if (rows.empty()) return out;
    for (std::int64_t t : times) {
        auto it = std::lower_bound(rows.begin(), rows.end(), t,
                                   [](const OutputRow &row, std::int64_t ns) { return row.ns < ns; });
        // With rows at 10 and 20, time 14 steps back to 10, while the tie at 15 stays on 20. Times
        // past the end take the last row, times before the start the first.
        if (it == rows.end() || (it != rows.begin() && t - std::prev(it)->ns < it->ns - t)) --it;
        out.push_back(*it);
    }
    return out;
}

std::string summaryLine(const std::vector<OutputRow> &rows) {
    std::size_t tracking = 0;
    double path = 0.0, firstTracking = -1.0;
    const OutputRow *previous = nullptr;
    for (const OutputRow &row : rows) {
        if (row.status != "TRACKING") continue;
        ++tracking;
        if (firstTracking < 0.0) firstTracking = double(row.ns - rows.front().ns) * 1e-9;
        // Distance joins successive TRACKING rows directly, so a stretch with another status is
        // bridged by a straight line.
        if (previous) {
            double squared = 0.0;
            for (int k = 0; k < 3; ++k) squared += std::pow(row.position[k] - previous->position[k], 2);
            path += std::sqrt(squared);
        }
        previous = &row;
    }
    std::ostringstream out;
    out << "no ground truth: outputs " << rows.size() << ", TRACKING " << tracking << " ("
        << std::fixed << std::setprecision(1) << (rows.empty() ? 0.0 : 100.0 * double(tracking) / double(rows.size()))
        << " %)";
    if (tracking > 0) {
        out << ", first TRACKING output " << std::setprecision(2) << firstTracking
            << " s after the first output, estimated path " << path << " m";
    }
    return out.str();
}

void writeTum(std::ostream &out, const std::vector<OutputRow> &rows) {
    out << std::setprecision(17);
    for (const OutputRow &r : rows) {
        // Seconds and nanoseconds are printed as integers to keep every digit. Zero fill matters:
        // 1000000042 becomes 1.000000042. The fill is reset because, unlike the width, it persists
        // on the stream.
        out << r.ns / 1000000000 << '.' << std::setw(9) << std::setfill('0') << r.ns % 1000000000 << std::setfill(' ');
        for (double v : r.position) out << ' ' << v;
        for (double v : r.orientation) out << ' ' << v;
        out << '\n';
    }
}

void writeCsv(std::ostream &out, const std::vector<OutputRow> &rows, bool header) {
    if (header) out << "ns,px,py,pz,qx,qy,qz,qw,vx,vy,vz,status\n";
    // 17 significant digits let a double be read back exactly.
    out << std::setprecision(17);
    for (const OutputRow &r : rows) {
        out << r.ns;
        for (double v : r.position) out << ',' << v;
        for (double v : r.orientation) out << ',' << v;
        for (double v : r.velocity) out << ',' << v;
        out << ',' << r.status << '\n';
    }
}

std::vector<trajectory_error::TimedPosition> readGroundTruth(const std::string &path, std::int64_t originNs) {
    std::vector<trajectory_error::TimedPosition> out;
    for (const auto &row : readCsv(path)) {
        if (row.size() < 4) throw std::runtime_error("malformed row in " + path);
        // Subtracts as integers before converting: epoch stamps near 1.4e18 ns exceed what a
        // double holds exactly, with steps of 256 ns. Rows before the origin get negative times.
        out.push_back({double(parseNs(row[0], path) - originNs) * 1e-9,
                       Eigen::Vector3d(parseDouble(row[1], path), parseDouble(row[2], path),
                                       parseDouble(row[3], path))});
    }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.time < b.time; });
    return out;
}

std::vector<lumorix::Pose> readGroundTruthPoses(const std::string &path, std::int64_t originNs) {
    std::vector<lumorix::Pose> out;
    for (const auto &row : readCsv(path)) {
        if (row.size() < 4) throw std::runtime_error("malformed row in " + path);
        lumorix::Pose pose;
        pose.time = double(parseNs(row[0], path) - originNs) * 1e-9;
        pose.position = {parseDouble(row[1], path), parseDouble(row[2], path), parseDouble(row[3], path)};
        // The all-zero quaternion remains for rows with fewer than eight fields, marking a pose
        // without orientation.
        pose.orientation = {0.0, 0.0, 0.0, 0.0};
        if (row.size() >= 8) {
            // The quaternion is read w first, whereas writeCsv writes it w last.
            pose.orientation.w = parseDouble(row[4], path);
            pose.orientation.x = parseDouble(row[5], path);
            pose.orientation.y = parseDouble(row[6], path);
            pose.orientation.z = parseDouble(row[7], path);
        }
        out.push_back(pose);
    }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.time < b.time; });
    return out;
}

std::vector<trajectory_error::TimedPosition> positionsOf(const std::vector<OutputRow> &rows, std::int64_t originNs) {
    std::vector<trajectory_error::TimedPosition> out;
    for (const OutputRow &r : rows) {
        out.push_back({double(r.ns - originNs) * 1e-9, Eigen::Vector3d(r.position[0], r.position[1], r.position[2])});
    }
    return out;
}

KeyFrameFigure keyFrameFigure(const MapperRun &mapper, const std::vector<trajectory_error::TimedPosition> &truth,
                              std::int64_t originNs) {
    KeyFrameFigure figure;
    figure.keyFrames = trajectory_error::evaluate(positionsOf(mapper.keyFrames, originNs), truth);
    // Without odometry poses that half of the figure keeps its default value.
    if (mapper.odometryPoses.empty()) return figure;
    std::vector<std::int64_t> times;
    for (const OutputRow &row : mapper.keyFrames) times.push_back(row.ns);
    // Odometry is sampled at the keyframe times, so both errors cover the same instants rather
    // than the odometry's own, possibly different, rate.
    figure.odometry = trajectory_error::evaluate(positionsOf(rowsNearest(mapper.odometryPoses, times), originNs), truth);
    return figure;
}

}  // namespace dataset_runner
