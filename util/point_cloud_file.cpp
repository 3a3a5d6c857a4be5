/*
 * Formats point clouds as ASCII PLY or PCD text. The whole-cloud writers work out from the cloud
 * which columns exist and pass the same flags to the header and to the point lines, so that the
 * two agree; a caller joining several clouds in one file has to keep them equal itself. Each point
 * passes through the mapping and goes straight into the stream, whose state is tested after the
 * last point. The function taking a path picks the format by suffix and gives the chosen writer to
 * writeStreamWhole as its fill callback.
 */
#include "util/point_cloud_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/output_file.hpp"

namespace util {
namespace {

// The cloud-to-file mapping, evaluated as the map exports do: positions in
// double precision, normals rotated in single precision.
struct Mapping {
    // Reads the transform once per cloud, not once per point. With a null transform the identity
    // defaults stay and `on` sends points through without any arithmetic.
    explicit Mapping(const SE3 *transform) : on(transform != nullptr) {
        if (on) {
            rotation = transform->rotationMatrix();
            rotationF = rotation.cast<float>();
            translation = transform->translation;
        }
    }
    Eigen::Vector3d position(const Eigen::Vector3f &p) const {
        const Eigen::Vector3d d = p.cast<double>();
        // The explicit vector type evaluates Eigen's lazy expression here and gives both branches
        // of the conditional the same type.
        return on ? Eigen::Vector3d(rotation * d + translation) : d;
    }
    // A normal is a direction, so it is rotated but not translated.
    Eigen::Vector3f normal(const Eigen::Vector3f &n) const { return on ? Eigen::Vector3f(rotationF * n) : n; }

    bool on;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Matrix3f rotationF = Eigen::Matrix3f::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Zeros go in first because getRgb throws past the end. The size test also covers an unset kind,
// whose size is 0, so points without a colour come out black.
void colorOf(const PointCloud &cloud, std::size_t i, std::uint8_t rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (i < cloud.colors.size()) cloud.colors.getRgb(rgb, i);
}

// `suffix` must be given in lower case, since only the text's characters are lowered: "b.PCD"
// matches ".pcd". The length check keeps the start iterator inside the text.
bool endsWith(const std::string &text, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    return std::equal(text.end() - std::ptrdiff_t(n), text.end(), suffix, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace

void writePlyHeader(std::ostream &out, std::size_t count, bool colors, bool normals) {
    out << "ply\n"
        << "format ascii 1.0\n"
        << "element vertex " << count << "\n"
        << "property float x\n"
        << "property float y\n"
        << "property float z\n";
    // Colours come before normals, as in the lines of writePlyPoints; a reader assigns values to
    // properties by their position.
    if (colors) out << "property uint8 red\n" << "property uint8 green\n" << "property uint8 blue\n";
    if (normals) out << "property float nx\n" << "property float ny\n" << "property float nz\n";
    out << "end_header\n";
}

bool writePlyPoints(std::ostream &out, const PointCloud &cloud, bool colors, bool normals, const SE3 *cloudToFile) {
    const Mapping mapping(cloudToFile);
    for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
        out << std::fixed << std::setprecision(4);
        const Eigen::Vector3d p = mapping.position(cloud.positions[i]);
        out << p.x() << ' ' << p.y() << ' ' << p.z() << ' ';
        if (colors) {
            std::uint8_t rgb[3];
            colorOf(cloud, i, rgb);
            // Without the widening a stream prints a uint8_t as a character, 65 as "A".
            out << unsigned(rgb[0]) << ' ' << unsigned(rgb[1]) << ' ' << unsigned(rgb[2]) << ' ';
        }
        if (normals) {
            const Eigen::Vector3f n =
                i < cloud.normals.size() ? mapping.normal(cloud.normals[i]) : Eigen::Vector3f::Zero();
            out << n.x() << ' ' << n.y() << ' ' << n.z() << ' ';
        }
        out << '\n';
    }
    // A failed stream ignores later insertions and stays failed, so this one test also reports an
    // error from an early point.
    return bool(out);
}

void writePcdHeader(std::ostream &out, std::size_t count, bool colors) {
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n";
    if (colors) {
        out << "FIELDS x y z rgb\n" << "SIZE 4 4 4 4\n" << "TYPE F F F F\n" << "COUNT 1 1 1 1\n";
    } else {
        out << "FIELDS x y z\n" << "SIZE 4 4 4\n" << "TYPE F F F\n" << "COUNT 1 1 1\n";
    }
    // With HEIGHT 1 the cloud is a plain list, so WIDTH equals POINTS. The viewpoint is the
    // identity because any transform is already applied to the coordinates.
    out << "WIDTH " << count << "\n"
        << "HEIGHT 1\n"
        << "VIEWPOINT 0 0 0 1 0 0 0\n"
        << "POINTS " << count << "\n"
        << "DATA ascii\n";
}

bool writePcdPoints(std::ostream &out, const PointCloud &cloud, bool colors, const SE3 *cloudToFile) {
    const Mapping mapping(cloudToFile);
    for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
        // Set again for each point, because the colour below leaves the stream in scientific
        // notation with 18 decimals and the next position would inherit it.
        out << std::fixed << std::setprecision(4);
        const Eigen::Vector3d p = mapping.position(cloud.positions[i]);
        out << p.x() << ' ' << p.y() << ' ' << p.z();
        if (colors) {
            std::uint8_t rgb[3];
            colorOf(cloud, i, rgb);
            // PCL's packing: the bytes blue, green, red, 0 read as one float.
            const std::uint32_t bits = (std::uint32_t(rgb[0]) << 16) | (std::uint32_t(rgb[1]) << 8) | rgb[2];
            float packed = 0.0f;
            // Copies the bits, not the number: (1, 2, 3) becomes 0x00010203, about 9.26e-41. The
            // top byte stays 0, so the float is finite for every colour, even white (0x00FFFFFF),
            // and never prints as "nan" or "inf".
            std::memcpy(&packed, &bits, sizeof packed);
            out << ' ' << std::scientific << std::setprecision(18) << packed;
        }
        out << '\n';
    }
    return bool(out);
}

bool writePly(std::ostream &out, const PointCloud &cloud, const SE3 *cloudToFile) {
    const bool colors = cloud.hasColors(), normals = cloud.hasNormals();
    writePlyHeader(out, cloud.size(), colors, normals);
    return writePlyPoints(out, cloud, colors, normals, cloudToFile);
}

bool writePcd(std::ostream &out, const PointCloud &cloud, const SE3 *cloudToFile) {
    const bool colors = cloud.hasColors();
    writePcdHeader(out, cloud.size(), colors);
    return writePcdPoints(out, cloud, colors, cloudToFile);
}

// An empty `failure` stands for success throughout. An unknown suffix is refused before anything
// is opened, and `error` is left untouched on success.
bool writePointCloudFile(const std::string &path, const PointCloud &cloud, const SE3 *cloudToFile,
                         std::string *error) {
    const bool ply = endsWith(path, ".ply");
    std::string failure;
    if (!ply && !endsWith(path, ".pcd")) {
        failure = "Point cloud file " + path + ": the name must end in .ply or .pcd.";
    } else {
        // Whole: a file cut short by the program's end is never left at the path.
        failure = writeStreamWhole(path, [&](std::ostream &out) {
            return ply ? writePly(out, cloud, cloudToFile) : writePcd(out, cloud, cloudToFile);
        });
    }
    if (failure.empty()) return true;
    // The message goes in as an argument because a path may contain '%', which would be read as a
    // conversion in a format string.
    warn("%s", failure.c_str());
    if (error != nullptr) *error = failure;
    return false;
}

}  // namespace util
