/*
 * Reads faces out of an indexed triangle mesh and saves the mesh as OBJ text with MTL materials
 * and PNG textures. The text and image writers each hand a fill function to writeWhole, which runs
 * it on a temporary file and reports the outcome as a string that is empty on success. That
 * convention holds up to writeObj and writePng, which turn it into a bool. PNG rows pass through
 * colour reordering and filter choice into zlib, whose output leaves as chunks. Faces reach the
 * OBJ through the lazy texture groups, so nothing is sorted or copied first.
 */
#include "reconstruction/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale>
#include <ostream>
#include <stdexcept>

#include <zlib.h>

#include "util/checked.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/output_file.hpp"

namespace reconstruction {

// An empty per-face list means that the attribute is absent, so a per-face list added to the mesh
// has to be emptied here too. Otherwise a reused mesh would pair old entries with new faces.
void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faceVertices.clear();
    faceNormals.clear();
    faceColors.clear();
    faceTexCoords.clear();
    faceWeights.clear();
    faceTextureIds.clear();
    // cv::Mat counts references: this gives up the mesh's hold on the pixels, which live on while
    // another cv::Mat shares them.
    for (cv::Mat &texture : textures) texture.release();
    textures.clear();
}

// Resolves each corner through the separate index lists, so positions, normals, colours and
// texture coordinates may each use a different index for the same corner. An absent attribute
// yields zeros, weight 1 or texture id -1 instead of an error.
Mesh::Face Mesh::getFace(std::size_t faceIndex, bool flatNormals) const {
    Face face;
    const auto &corners = util::at(faceVertices, faceIndex);
    for (int k = 0; k < 3; ++k) {
        face.positions[k] = util::at(vertices, corners[k]);
        face.normals[k] = {0.0f, 0.0f, 0.0f};
        if (!faceNormals.empty()) face.normals[k] = util::at(normals, util::at(faceNormals, faceIndex)[k]);
        face.colors[k] = {0.0f, 0.0f, 0.0f};
        if (!faceColors.empty()) {
            const Eigen::Vector3f c = colors.getRgbFloat(util::at(faceColors, faceIndex)[k]);
            face.colors[k] = {c.x(), c.y(), c.z()};
        }
        face.texCoords[k] = {0.0f, 0.0f};
        if (!faceTexCoords.empty()) face.texCoords[k] = util::at(texCoords, util::at(faceTexCoords, faceIndex)[k]);
    }
    // The indexed normals were already looked up above, so a bad normal index throws even when the
    // flat normal replaces the result.
    if (!faceNormals.empty() && flatNormals) {
        const auto &p0 = face.positions[0], &p1 = face.positions[1], &p2 = face.positions[2];
        const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        // Cross product of the two edges leaving corner 0; the corner order sets its direction.
        // For (0,0,0), (1,0,0), (0,1,0) the edges are (1,0,0) and (0,1,0), which gives (0,0,1).
        std::array<float, 3> n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        // A face without area has a zero cross product; skipping the division keeps it zero rather
        // than NaN.
        if (squared > 0.0f) {
            const float length = std::sqrt(squared);
            for (float &v : n) v /= length;
        }
        for (auto &normal : face.normals) normal = n;
    }
    face.weight = faceWeights.empty() ? 1.0f : util::at(faceWeights, faceIndex);
    face.textureId = faceTextureIds.empty() ? -1 : util::at(faceTextureIds, faceIndex);
    return face;
}

// Both levels are computed while iterating: dereferencing the outer iterator calls `group`, and
// the inner one tests faces as it advances. With 3 textures the ids are 0, 1 and 2, and each group
// scans the whole face list, so a full walk costs textures times faces tests.
Mesh::TextureGroups Mesh::getFacesGroupedByTextureId() const {
    const Mesh *mesh = this;
    const std::size_t groups = textures.empty() ? 1 : textures.size();
    auto group = [mesh](std::size_t id) -> TextureGroup {
        const std::size_t faces = mesh->faceCount();
        // Without textures there is one group and no predicate, so every face is visited whatever
        // its texture id says.
        if (mesh->textures.empty()) return {0, FaceRange{IndexIterator(0, faces), IndexIterator(faces, faces)}};
        const auto textureId = static_cast<std::int32_t>(id);
        IndexIterator::Predicate inGroup = [mesh, textureId](std::size_t face) {
            // A face beyond the end of the id list belongs to no group, and neither does one whose
            // id is -1 or not below the texture count.
            return face < mesh->faceTextureIds.size() && mesh->faceTextureIds[face] == textureId;
        };
        return {textureId, FaceRange{IndexIterator(0, faces, inGroup), IndexIterator(faces, faces)}};
    };
    return TextureGroups{MappedIterator<TextureGroup>(0, group), MappedIterator<TextureGroup>(groups, group)};
}

namespace {

/// Writes `path` whole (util::writeFileWhole) through a checked file
/// (util::OutputFile), `fill` writing into it; empty on success, else the
/// system's reason for the first call that failed, or writeFileWhole's
/// message for a step of its own.
std::string writeWhole(const std::string &path, const std::function<bool(std::ostream &)> &fill) {
    return util::writeFileWhole(path, [&](const std::string &temporary) {
        util::OutputFile file(temporary);
        const bool filled = fill(file.stream());
        // The file is closed before the outcome is decided, because data still buffered may fail
        // to reach the disk only now. The reason from close() wins over a false result of `fill`,
        // which gets the general message only when close() has nothing to report.
        const std::string reason = file.close();
        return !reason.empty() ? reason : filled ? std::string() : std::string("the file could not be formatted");
    });
}

/// Writes the text file `path` whole (classic locale). Empty on success, else
/// the warning it printed, naming the file and the reason.
std::string writeTextWhole(const std::string &path, const std::function<void(std::ostream &)> &fill) {
    const std::string error = writeWhole(path, [&](std::ostream &out) {
        fill(out);
        // `fill` returns nothing, so the stream state speaks for it: a failed write leaves the
        // stream false, and later output cannot reset that.
        return bool(out);
    });
    if (error.empty()) return error;
    const std::string message = "could not write " + path + ": " + error;
    util::warn("%s", message.c_str());
    return message;
}

/// writePng's work: empty on success, else the warning it printed.
std::string writePngFile(const cv::Mat &image, const std::string &path);

}  // namespace

// Carries on after a failed file and remembers only the first message, so one bad texture does not
// prevent the OBJ from being written. Only a directory that cannot be created ends the work early,
// since no file could be placed in it.
bool Mesh::writeObj(const std::string &path, std::string *error) const {
    // Named variables rather than a structured binding: the writers below
    // capture the base name, which C++17 does not allow of a binding.
    const std::pair<std::string, std::string> parts = splitPath(path);
    const std::string &directory = parts.first, &baseName = parts.second;
    std::string first;
    const auto keep = [&](const std::string &message) {
        // Successful writers pass an empty string, which leaves `first` empty and so still open
        // for the first real message.
        if (first.empty()) first = message;
    };
    if (!directory.empty() && !util::isDirectory(directory) && !util::createDirectories(directory)) {
        keep("could not write " + path + ": Could not create directory: " + directory);
        util::warn("%s", first.c_str());
        if (error != nullptr) *error = first;
        return false;
    }

    // Each file whole: the textures, then the materials, then the OBJ that
    // names them.
    if (!textures.empty()) {
        for (std::size_t i = 0; i < textures.size(); ++i) {
            // An empty slot gets neither an image nor a material, but it keeps its number: with
            // slot 1 empty, the names run 0, 2, 3. Numbering must not close the gap, because the
            // face texture ids point at slots.
            if (textures[i].empty()) continue;
            keep(writePngFile(textures[i], directory + baseName + "_" + std::to_string(i) + ".png"));
        }
        const std::string mtlPath = directory + baseName + ".mtl";
        keep(writeTextWhole(mtlPath, [&](std::ostream &mtl) {
            for (std::size_t i = 0; i < textures.size(); ++i) {
                if (textures[i].empty()) continue;
                mtl << "newmtl texture" << i << "\n"
                    << "Ka 1.000 1.000 1.000\n"
                    << "Kd 1.000000 1.000000 1.000000\n"
                    << "Tr 0.000000\n"
                    << "d 1.000000\n"
                    << "illum 1\n"
                    << "Ns 0.000000\n"
                    << "map_Kd " << baseName << "_" << i << ".png\n";
            }
        }));
    }
    keep(writeTextWhole(path, [&](std::ostream &obj) {
        if (!textures.empty()) obj << "mtllib " << baseName << ".mtl\n";
        for (const auto &v : vertices) obj << "v " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
        for (const auto &n : normals) obj << "vn " << n[0] << ' ' << n[1] << ' ' << n[2] << '\n';
        for (const auto &t : texCoords) obj << "vt " << t[0] << ' ' << t[1] << '\n';
        const bool withTexCoords = !faceTexCoords.empty(), withNormals = !faceNormals.empty();
        // Grouping lets one usemtl line cover all faces of a texture. The index lists are read
        // without range checks here, unlike in getFace, so this relies on the list invariants
        // stated for Mesh.
        for (const auto &[textureId, faces] : getFacesGroupedByTextureId()) {
            // Once the stream has failed, formatting the remaining groups is wasted;
            // writeTextWhole sees the failed state and reports it.
            if (!obj) return;
            if (!textures.empty()) obj << "usemtl texture" << textureId << '\n';
            for (std::size_t face : faces) {
                obj << 'f';
                for (int k = 0; k < 3; ++k) {
                    // OBJ counts from 1, so index 0 is written as 1. A corner reads 1/1 with
                    // texture coordinates, 1//1 with normals only, 1/1/1 with both and plain 1
                    // with neither; the doubled slash marks the absent texture index.
                    obj << ' ' << faceVertices[face][k] + 1;
                    if (withTexCoords || withNormals) obj << '/';
                    if (withTexCoords) obj << faceTexCoords[face][k] + 1;
                    if (withNormals) obj << '/' << faceNormals[face][k] + 1;
                }
                obj << '\n';
            }
        }
    }));
    if (error != nullptr) *error = first;
    return first.empty();
}

namespace {

// Most significant byte first, as PNG stores its integers, whatever the byte order of the machine:
// 258 becomes 0, 0, 1, 2.
void putBigEndian(std::uint32_t value, unsigned char out[4]) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

/// One PNG chunk: length, type, data, CRC of type and data.
bool writeChunk(std::ostream &file, const char type[4], const unsigned char *data, std::size_t size) {
    unsigned char head[8];
    // The length counts the data alone, while the checksum below covers type and data but not the
    // length.
    putBigEndian(static_cast<std::uint32_t>(size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    // An empty chunk such as IEND passes a null pointer. crc32 answers a null buffer with its
    // starting value, which would discard the checksum of the type, so the call is skipped.
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    unsigned char tail[4];
    putBigEndian(static_cast<std::uint32_t>(crc), tail);
    file.write(reinterpret_cast<const char *>(head), 8);
    if (size > 0) file.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    file.write(reinterpret_cast<const char *>(tail), 4);
    return bool(file);
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. For 10, 20,
// 15 the estimate is 15 and the distances are 5, 5 and 0, so c is taken. Ties must go to a, then
// b, because a PNG reader repeats the same choice to undo the filter.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

/// Filter `type` of one row into out[1..], the type in out[0]; returns the
/// row's sum by which LodePNG picks its filter (bytes as they are for no
/// filter, their distance from 0 as signed bytes for the others). The first
/// row's row above is zeros.
std::size_t filterRow(int type, const unsigned char *row, const unsigned char *above, std::size_t size,
                      std::size_t pixel, unsigned char *out) {
    out[0] = static_cast<unsigned char>(type);
    unsigned char *f = out + 1;
    // The first pixel has no left neighbour, so its bytes are handled apart and count that
    // neighbour as zero.
    const std::size_t left = std::min(pixel, size);
    switch (type) {
    case 0: std::memcpy(f, row, size); break;
    case 1:
        std::memcpy(f, row, left);
        // The cast wraps modulo 256, and the reader's addition wraps back: 5 - 250 is stored as
        // 11, and 11 + 250 gives 5 again.
        for (std::size_t i = left; i < size; ++i) f[i] = static_cast<unsigned char>(row[i] - row[i - pixel]);
        break;
    case 2:
        for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < left; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i] / 2);
        for (std::size_t i = left; i < size; ++i)
            f[i] = static_cast<unsigned char>(row[i] - (row[i - pixel] + above[i]) / 2);
        break;
    default:
        // With left and upper left both zero, paeth yields the byte above, so plain subtraction
        // gives the same result.
        for (std::size_t i = 0; i < left; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        for (std::size_t i = left; i < size; ++i)
            f[i] = static_cast<unsigned char>(row[i] - paeth(row[i - pixel], above[i], above[i - pixel]));
    }
    std::size_t sum = 0;
    if (type == 0) {
        for (std::size_t i = 0; i < size; ++i) sum += f[i];
    } else {
        // Small differences of either sign should look cheap: 3 adds 3, and 254, which stands for
        // -2, adds 1.
        for (std::size_t i = 0; i < size; ++i) sum += f[i] < 128 ? f[i] : 255u - f[i];
    }
    return sum;
}

/// The image as PNG, row by row: each row brought into PNG byte order, given
/// the filter of the least sum (as LodePNG chooses) and deflated as it comes,
/// so that a texture atlas needs a few rows of memory, not copies of itself.
bool encodePng(const cv::Mat &image, std::ostream &file) {
    const int channels = image.channels();
    const bool deep = image.depth() == CV_16U;
    const std::size_t pixel = static_cast<std::size_t>(channels) * (deep ? 2 : 1);
    const std::size_t size = pixel * static_cast<std::size_t>(image.cols);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char header[13];
    putBigEndian(static_cast<std::uint32_t>(image.cols), header);
    putBigEndian(static_cast<std::uint32_t>(image.rows), header + 4);
    header[8] = deep ? 16 : 8;
    header[9] = channels == 1 ? 0 : channels == 3 ? 2 : 6;  // grey, RGB, RGBA
    // Compression method, filter method and interlacing: PNG's standard deflate, its standard
    // filter set and no interlacing.
    header[10] = header[11] = header[12] = 0;
    file.write(reinterpret_cast<const char *>(signature), 8);
    if (!file || !writeChunk(file, "IHDR", header, sizeof header)) return false;

    // `attempt` and `best` are one byte longer than a row because the filter type precedes the
    // pixels. `above` starts as zeros, which is what PNG prescribes above the first row.
    std::vector<unsigned char> above(size, 0), row(size), attempt(size + 1), best(size + 1), out(1 << 16);
    z_stream z{};
    // From here on, failures go through `ok` rather than an early return, so that deflateEnd
    // releases zlib's state on each path.
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    bool ok = true;
    // Deflates `data` (all of it; with `finish`, the end of the stream too)
    // and writes every full output buffer as an IDAT chunk.
    auto deflateSome = [&](unsigned char *data, std::size_t bytes, bool finish) {
        z.next_in = data;
        z.avail_in = static_cast<uInt>(bytes);
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int result = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) return false;
            const std::size_t produced = out.size() - z.avail_out;
            if (produced > 0 && !writeChunk(file, "IDAT", out.data(), produced)) return false;
            // Without `finish`, space left in the output means that zlib has consumed the whole
            // input. A buffer filled exactly to the end causes one more call, which may produce
            // nothing; the resulting Z_BUF_ERROR is harmless and is not treated as a failure.
            if (finish ? result == Z_STREAM_END : z.avail_out != 0) return true;
        }
    };
    for (int y = 0; y < image.rows && ok; ++y) {
        // Asking for each row's address also works for an image whose rows are not contiguous in
        // memory.
        const unsigned char *source = image.ptr<unsigned char>(y);
        switch (image.type()) {
        case CV_16UC1:
            for (int x = 0; x < image.cols; ++x) {
                const std::uint16_t v = reinterpret_cast<const std::uint16_t *>(source)[x];
                // PNG stores 16-bit samples high byte first: 258 becomes 1, 2.
                row[2 * x] = static_cast<unsigned char>(v >> 8);
                row[2 * x + 1] = static_cast<unsigned char>(v & 0xff);
            }
            break;
        case CV_8UC3:
        case CV_8UC4:
            // Blue-green-red(-alpha) to red first.
            for (std::size_t i = 0; i < size; i += pixel) {
                row[i] = source[i + 2];
                row[i + 1] = source[i + 1];
                row[i + 2] = source[i];
                if (pixel == 4) row[i + 3] = source[i + 3];
            }
            break;
        default: std::memcpy(row.data(), source, size);
        }
        std::size_t smallest = 0;
        for (int type = 0; type < 5; ++type) {
            const std::size_t sum = filterRow(type, row.data(), above.data(), size, pixel, attempt.data());
            // Filter 0 is taken unconditionally, so `best` never keeps the previous row's bytes.
            // The strict comparison leaves ties with the lower filter type.
            if (type == 0 || sum < smallest) {
                smallest = sum;
                best.swap(attempt);
            }
        }
        ok = deflateSome(best.data(), best.size(), false);
        // Filters predict from unfiltered bytes, so the plain row is kept, not `best`. The buffer
        // swapped into `row` is overwritten completely by the next row.
        above.swap(row);
    }
    ok = ok && deflateSome(nullptr, 0, true);
    deflateEnd(&z);
    return ok && writeChunk(file, "IEND", nullptr, 0);
}

std::string writePngFile(const cv::Mat &image, const std::string &path) {
    // The type is checked before emptiness, so an empty image of an unsupported type is fatal too,
    // not just a warning.
    switch (image.type()) {
    case CV_8UC1:
    case CV_16UC1:
    case CV_8UC3:
    case CV_8UC4: break;
    default: LUMORIX_FATAL("unsupported image type");
    }
    // Whole: a failed or cut-short file never stands at the path.
    const std::string error = image.empty() ? std::string("the image is empty")
                                            : writeWhole(path, [&](std::ostream &out) { return encodePng(image, out); });
    if (error.empty()) return error;
    const std::string message = "Failed to save image " + path + ": " + error + ".";
    util::warn("%s", message.c_str());
    return message;
}

}  // namespace

bool writePng(const cv::Mat &image, const std::string &path) { return writePngFile(image, path).empty(); }

std::pair<std::string, std::string> splitPath(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The dot is sought in the name alone, so one in a directory does not count: "a.b/mesh" gives
    // "a.b/" and "mesh", and "out/mesh.v2.obj" gives "out/" and "mesh.v2".
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return {std::move(directory), std::move(name)};
}

}  // namespace reconstruction
