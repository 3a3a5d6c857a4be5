/*
 * Turns a map into text by one of two routes. The point writers first run a summary pass over the
 * key frames' clouds, because the header has to state counts and columns before any point is
 * written, then walk the same clouds again in the same order; an empty summary sends them to the
 * stored map points instead. The file-level functions wrap these stream writers so that the output
 * is replaced whole and a failure becomes an error text or a fatal error. The debug export goes
 * its own way and emits one JSON object per key frame.
 */
#include "slam/map/map_export.hpp"

#include <cstdint>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"
#include "util/output_file.hpp"
#include "util/point_cloud_file.hpp"

namespace slam {
namespace {

// The summary and the loops that write points must share this test: if they disagreed, the count
// in a PLY or PCD header would no longer match the points that follow.
bool contributes(const KeyFrame &keyFrame) { return keyFrame.pointCloud && keyFrame.pointCloud->size() > 0; }

// A default-constructed summary doubles as the request for the sparse set, since the writers
// branch on `first` being null.
struct DenseSummary {
    std::size_t count = 0;
    bool anyColors = false;
    bool anyNormals = false;
    // Points into the map's own cloud, so it holds only while the map is unchanged.
    const util::PointCloud *first = nullptr;
};

DenseSummary summarize(const Map &map) {
    DenseSummary s;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!contributes(keyFrame)) continue;
        const util::PointCloud &cloud = *keyFrame.pointCloud;
        if (!s.first) s.first = &cloud;
        s.count += cloud.size();
        s.anyColors = s.anyColors || cloud.hasColors();
        s.anyNormals = s.anyNormals || cloud.hasNormals();
    }
    return s;
}

// The sparse listing shared by the three formats: x, y, z in the stream's
// default formatting.
void writeSparseLines(const Map &map, std::ostream &out, char separator) {
    for (const MapPoint &point : map.mapPoints()) {
        // Default formatting keeps six significant digits, so 123456789 is written as 1.23457e+08.
        out << point.position.x() << separator << point.position.y() << separator << point.position.z() << "\n";
    }
}

}  // namespace

bool writeCsv(const Map &map, bool sparse, std::ostream &out) {
    const DenseSummary dense = sparse ? DenseSummary() : summarize(map);
    if (!dense.first) {
        out << "x,y,z\n";
        writeSparseLines(map, out, ',');
        return bool(out);
    }
    // A CSV row has fixed columns, settled here before the first row. If the first cloud has only
    // positions, the colours of later clouds are left out.
    const bool colors = dense.first->hasColors(), normals = dense.first->hasNormals();
    out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << "\n";
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!contributes(keyFrame)) continue;
        const util::PointCloud &cloud = *keyFrame.pointCloud;
        const Eigen::Matrix3d rotation = keyFrame.pose.rotationMatrix();
        const Eigen::Matrix3f rotationF = rotation.cast<float>();
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            // The float position is widened before the rotation, so adding a large translation
            // does not round away the point's small offsets.
            const Eigen::Vector3d p = rotation * cloud.positions[i].cast<double>() + keyFrame.pose.translation;
            out << p.x() << ',' << p.y() << ',' << p.z();
            if (colors) {
                std::uint8_t rgb[3] = {0, 0, 0};
                // The test is per point rather than per cloud, so a colour list shorter than the
                // positions gives black for the remaining points.
                if (i < cloud.colors.size()) cloud.colors.getRgb(rgb, i);
                // Without the int conversion the stream would print each byte as a character: 65
                // would come out as "A".
                out << ',' << int(rgb[0]) << ',' << int(rgb[1]) << ',' << int(rgb[2]);
            }
            if (normals) {
                // The explicit Vector3f evaluates the product, giving both arms of the conditional
                // a common type; Eigen's bare expressions have none.
                const Eigen::Vector3f n =
                    i < cloud.normals.size() ? Eigen::Vector3f(rotationF * cloud.normals[i]) : Eigen::Vector3f::Zero();
                out << ',' << n.x() << ',' << n.y() << ',' << n.z();
            }
            out << "\n";
        }
        // A failed stream stays failed, so one check per key frame catches an error at any of its
        // points.
        if (!out) return false;
    }
    return true;
}

bool writePly(const Map &map, bool sparse, std::ostream &out) {
    const DenseSummary dense = sparse ? DenseSummary() : summarize(map);
    if (!dense.first) {
        util::writePlyHeader(out, map.mapPointCount(), false, false);
        writeSparseLines(map, out, ' ');
        return bool(out);
    }
    util::writePlyHeader(out, dense.count, dense.anyColors, dense.anyNormals);
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!contributes(keyFrame)) continue;
        // The flags are those given to the header, not the cloud's own, so each row has the
        // announced columns.
        if (!util::writePlyPoints(out, *keyFrame.pointCloud, dense.anyColors, dense.anyNormals, &keyFrame.pose)) {
            return false;
        }
    }
    return true;
}

bool writePcd(const Map &map, bool sparse, std::ostream &out) {
    const DenseSummary dense = sparse ? DenseSummary() : summarize(map);
    if (!dense.first) {
        util::writePcdHeader(out, map.mapPointCount(), false);
        writeSparseLines(map, out, ' ');
        return bool(out);
    }
    // Only the colour flag is passed on; normals are not exported in this format.
    util::writePcdHeader(out, dense.count, dense.anyColors);
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!contributes(keyFrame)) continue;
        if (!util::writePcdPoints(out, *keyFrame.pointCloud, dense.anyColors, &keyFrame.pose)) return false;
    }
    return true;
}

std::string writeTextMapFile(const Map &map, const std::string &path, int format, bool sparse) {
    // Checked before any file is opened. The switch below relies on it: its default case can then
    // only mean PLY.
    if (format != kTextMapPcd && format != kTextMapCsv && format != kTextMapPly) LUMORIX_FATAL("Unkown text format!");
    return util::writeFileWhole(path, [&](const std::string &temporary) {
        util::OutputFile file(temporary);
        std::ostream &out = file.stream();
        bool ok = false;
        switch (format) {
        case kTextMapPcd: ok = writePcd(map, sparse, out); break;
        case kTextMapCsv: ok = writeCsv(map, sparse, out); break;
        default: ok = writePly(map, sparse, out); break;
        }
        // Closing comes before the verdict because buffered output may fail only when it is
        // flushed. The messages name `path`, not the temporary file that is actually being
        // written.
        const std::string reason = file.close();
        if (!reason.empty() && file.failedAtOpen()) return "failed to open " + path + " for writing: " + reason;
        if (!reason.empty()) return "failed to write map to " + path + ": " + reason;
        return ok ? std::string() : "failed to write map to " + path;
    });
}

void writeTextMap(const Map &map, const std::string &path, int format, bool sparse) {
    const std::string error = writeTextMapFile(map, path, format, sparse);
    // The text goes through "%s" because a path may itself contain a percent sign.
    LUMORIX_CHECK(error.empty(), "%s", error.c_str());
}

std::string colorToHex(int r, int g, int b) {
    char text[16];
    // Each value should lie in 0..255: %02x sets a minimum width, so a larger value would add
    // digits.
    std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
    return text;
}

namespace {

void writeDebugMapLines(const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera,
                        std::ostream &out) {
    // Both inverses are the same for all key frames, so they are computed once, outside the loop.
    const util::SE3 a = util::SE3::fromMatrix(imuToOutput).inverse();
    const util::SE3 b = util::SE3::fromMatrix(imuToCamera).inverse();
    std::string line;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        // Ends early on a failed stream; the caller learns of it from the stream's state.
        if (!out) return;
        const util::SE3 t = keyFrame.pose * b * a;
        nlohmann::json object;
        object["time"] = keyFrame.time;
        object["id"] = keyFrame.id;
        object["position"] = {{"x", t.translation.x()}, {"y", t.translation.y()}, {"z", t.translation.z()}};
        object["orientation"] = {
            {"x", t.rotation.x()}, {"y", t.rotation.y()}, {"z", t.rotation.z()}, {"w", t.rotation.w()}};
        const auto links = map.loopClosureLinks(keyFrame.id);
        if (!links.empty()) {
            // The two arrays run in parallel: entry i of each describes the same link.
            nlohmann::json ids = nlohmann::json::array(), colors = nlohmann::json::array();
            for (const LoopClosureLink &link : links) {
                ids.push_back(link.to);
                // The conversion truncates: weight 0.5 gives 127.5 for both channels, hence 127
                // and "#7f7f00".
                colors.push_back(colorToHex(int((1.0 - link.weight) * 255.0), int(link.weight * 255.0), 0));
            }
            object["loopClosureIds"] = std::move(ids);
            object["loopClosureLinkColors"] = std::move(colors);
        }
        // The buffer is reused and the next call appends to it, so without clearing, each line
        // would repeat the earlier ones.
        line.clear();
        util::appendCompactJson(line, object);
        out << line << "\n";
    }
}

}  // namespace

std::string writeDebugMapJson(const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera,
                              const std::string &path) {
    // Written at the end of a session, whole (util::writeStreamWhole).
    return util::writeStreamWhole(path, [&](std::ostream &out) {
        writeDebugMapLines(map, imuToOutput, imuToCamera, out);
        return bool(out);
    });
}

}  // namespace slam
