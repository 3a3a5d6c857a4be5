/*
 * Turns the raw bytes of one lidar scan into timed points. The decoder takes its record stride
 * from the model's size, walks the whole records in file order and passes the points it keeps to
 * one helper, which also moves the scan's end time along. Models differ in which records they drop
 * or pad and in whether their times are relative to the line or absolute. For two models a last
 * pass over the stored points then corrects the times.
 */
#include "replay/reader/lidar_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace replay {
namespace {

// Copies the bytes because fields may be unaligned: with 19-byte records, the second record's
// floats start at offset 19. The value is taken in the host's byte order.
template <class T>
T load(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The end time follows the point added last, placeholders included, not the largest time.
void addPoint(util::LidarSample &scan, float x, float y, float z, double time, float reflectivity, float intensity,
              bool valid) {
    util::LidarPoint point;
    point.x = x;
    point.y = y;
    point.z = z;
    point.time = time;
    point.reflectivity = reflectivity;
    point.intensity = intensity;
    point.valid = valid ? 1 : 0;
    scan.points.push_back(point);
    scan.endTime = time;
}

}  // namespace

int lidarRecordSize(int model) {
    // These sizes must cover every offset that decodeLidarScan reads for the model, since they are
    // its only bound within a record.
    switch (util::LidarModel(model)) {
    case util::LidarModel::LIVOX_MID_70: return 19;
    case util::LidarModel::OUSTER_OS0_64: return 48;
    case util::LidarModel::HESAI_PANDAR_XT_32: return 48;
    case util::LidarModel::ROBOSENSE_M1: return 32;
    case util::LidarModel::ROBOSENSE_M1_XYZIRT: return 23;
    }
    return 0;
}

bool isLidarModelName(const std::string &name) {
    return name == "Livox MID-70" || name == "Ouster OS0-64" || name == "Hesai PandarXT-32" ||
           name == "RoboSense M1" || name == "RoboSense M1 XYZIRT";
}

util::LidarSample decodeLidarScan(const std::string &bytes, int model, double lineTime, double timeOffset) {
    util::LidarSample scan;
    scan.model = model;
    scan.time = lineTime;
    scan.endTime = 0.0;
    const std::size_t size = std::size_t(lidarRecordSize(model));
    // An unknown model gives an empty scan at the line's time; going on would divide by zero.
    if (size == 0) return scan;
    const std::size_t count = bytes.size() / size;
    scan.points.reserve(count);
    int expectedRing = 0;
    double previousTime = lineTime;
    for (std::size_t i = 0; i < count; ++i) {
        const char *r = bytes.data() + i * size;
        const float x = load<float>(r), y = load<float>(r + 4), z = load<float>(r + 8);
        switch (util::LidarModel(model)) {
        case util::LidarModel::LIVOX_MID_70:
            // The cast to unsigned keeps reflectivities above 127 positive where char is signed.
            addPoint(scan, x, y, z, lineTime + load<std::uint32_t>(r + 12) / 1e9, float(std::uint8_t(r[16])), 0.0f,
                     true);
            break;
        case util::LidarModel::OUSTER_OS0_64:
            if (x == 0.0f && y == 0.0f && z == 0.0f) break;
            addPoint(scan, x, y, z, lineTime + load<std::uint32_t>(r + 20) / 1e9, float(load<std::uint16_t>(r + 24)),
                     load<float>(r + 16), true);
            break;
        case util::LidarModel::HESAI_PANDAR_XT_32: {
            const int ring = load<std::uint16_t>(r + 32);
            const double time = load<double>(r + 24);
            // Rings 32 and above never come round: they get no placeholders.
            if (ring < 32) {
                // Counts round modulo 32: after ring 30, a point of ring 1 first gets placeholders
                // for rings 31 and 0.
                while (expectedRing != ring) {
                    addPoint(scan, 0.0f, 0.0f, 0.0f, previousTime, 0.0f, 0.0f, false);
                    expectedRing = (expectedRing + 1) % 32;
                }
            }
            addPoint(scan, x, y, z, time, 0.0f, load<float>(r + 16), true);
            expectedRing = (expectedRing + 1) % 32;
            previousTime = time;
            break;
        }
        case util::LidarModel::ROBOSENSE_M1: {
            const float intensity = load<float>(r + 16);
            if (intensity == 0.0f) break;
            addPoint(scan, x, y, z, load<double>(r + 24), 0.0f, intensity, true);
            break;
        }
        case util::LidarModel::ROBOSENSE_M1_XYZIRT: {
            const std::uint8_t intensity = std::uint8_t(r[12]);
            if (intensity == 0) break;
            addPoint(scan, x, y, z, load<double>(r + 15), 0.0f, float(intensity), true);
            break;
        }
        }
    }
    if (scan.points.empty()) return scan;
    if (model == int(util::LidarModel::ROBOSENSE_M1)) {
        // Taken before the loop, which changes the first point's time as well.
        const double shift = scan.time - scan.points.front().time;
        for (util::LidarPoint &point : scan.points) point.time += shift;
        scan.endTime += shift;
    } else if (model == int(util::LidarModel::ROBOSENSE_M1_XYZIRT)) {
        // The first stored point need not be the earliest: times 20.5 and 20.25 start the scan at
        // 20.25, replacing the line's time.
        double earliest = scan.points.front().time;
        for (const util::LidarPoint &point : scan.points) earliest = std::min(earliest, point.time);
        scan.time = earliest;
        if (timeOffset != 0.0) {
            scan.time += timeOffset;
            scan.endTime += timeOffset;
            for (util::LidarPoint &point : scan.points) point.time += timeOffset;
        }
    }
    return scan;
}

}  // namespace replay
