#include "reconstruction/mesh.hpp"

#include <cmath>
#include <fstream>
#include <locale>
#include <stdexcept>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/checked.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"

namespace reconstruction {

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
    for (cv::Mat &texture : textures) texture.release();
    textures.clear();
}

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
    if (!faceNormals.empty() && flatNormals) {
        const auto &p0 = face.positions[0], &p1 = face.positions[1], &p2 = face.positions[2];
        const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        std::array<float, 3> n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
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

Mesh::TextureGroups Mesh::getFacesGroupedByTextureId() const {
    const Mesh *mesh = this;
    const std::size_t groups = textures.empty() ? 1 : textures.size();
    auto group = [mesh](std::size_t id) -> TextureGroup {
        const std::size_t faces = mesh->faceCount();
        if (mesh->textures.empty()) return {0, FaceRange{IndexIterator(0, faces), IndexIterator(faces, faces)}};
        const auto textureId = static_cast<std::int32_t>(id);
        IndexIterator::Predicate inGroup = [mesh, textureId](std::size_t face) {
            return face < mesh->faceTextureIds.size() && mesh->faceTextureIds[face] == textureId;
        };
        return {textureId, FaceRange{IndexIterator(0, faces, inGroup), IndexIterator(faces, faces)}};
    };
    return TextureGroups{MappedIterator<TextureGroup>(0, group), MappedIterator<TextureGroup>(groups, group)};
}

namespace {

bool reportIfFailed(std::ofstream &stream, const std::string &path) {
    stream.close();
    if (!stream.fail()) return true;
    util::warn("could not write %s", path.c_str());
    return false;
}

}  // namespace

bool Mesh::writeObj(const std::string &path) const {
    const auto [directory, baseName] = splitPath(path);
    if (!directory.empty() && !util::isDirectory(directory) && !util::createDirectories(directory)) {
        util::warn("could not write %s: Could not create directory: %s", path.c_str(), directory.c_str());
        return false;
    }
    bool written = true;

    std::ofstream obj(path, std::ios::out | std::ios::trunc);
    obj.imbue(std::locale::classic());
    if (!textures.empty()) {
        const std::string mtlName = baseName + ".mtl";
        const std::string mtlPath = directory + mtlName;
        std::ofstream mtl(mtlPath, std::ios::out | std::ios::trunc);
        mtl.imbue(std::locale::classic());
        obj << "mtllib " << mtlName << "\n";
        for (std::size_t i = 0; i < textures.size(); ++i) {
            if (textures[i].empty()) continue;
            const std::string pngName = baseName + "_" + std::to_string(i) + ".png";
            mtl << "newmtl texture" << i << "\n"
                << "Ka 1.000 1.000 1.000\n"
                << "Kd 1.000000 1.000000 1.000000\n"
                << "Tr 0.000000\n"
                << "d 1.000000\n"
                << "illum 1\n"
                << "Ns 0.000000\n"
                << "map_Kd " << pngName << "\n";
            written = writePng(textures[i], directory + pngName) && written;
        }
        written = reportIfFailed(mtl, mtlPath) && written;
    }
    for (const auto &v : vertices) obj << "v " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
    for (const auto &n : normals) obj << "vn " << n[0] << ' ' << n[1] << ' ' << n[2] << '\n';
    for (const auto &t : texCoords) obj << "vt " << t[0] << ' ' << t[1] << '\n';
    const bool withTexCoords = !faceTexCoords.empty(), withNormals = !faceNormals.empty();
    for (const auto &[textureId, faces] : getFacesGroupedByTextureId()) {
        if (!textures.empty()) obj << "usemtl texture" << textureId << '\n';
        for (std::size_t face : faces) {
            obj << 'f';
            for (int k = 0; k < 3; ++k) {
                obj << ' ' << faceVertices[face][k] + 1;
                if (withTexCoords || withNormals) obj << '/';
                if (withTexCoords) obj << faceTexCoords[face][k] + 1;
                if (withNormals) obj << '/' << faceNormals[face][k] + 1;
            }
            obj << '\n';
        }
    }
    return reportIfFailed(obj, path) && written;
}

bool writePng(const cv::Mat &image, const std::string &path) {
    // The encoder reads packed rows.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    const unsigned width = static_cast<unsigned>(packed.cols), height = static_cast<unsigned>(packed.rows);
    unsigned error = 0;
    switch (packed.type()) {
    case CV_8UC1:
        error = lodepng_encode_file(path.c_str(), packed.data, width, height, LCT_GREY, 8);
        break;
    case CV_16UC1: {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * 2);
        const auto *samples = packed.ptr<std::uint16_t>();
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
            bytes[2 * i] = static_cast<unsigned char>(samples[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(samples[i] & 0xff);
        }
        error = lodepng_encode_file(path.c_str(), bytes.data(), width, height, LCT_GREY, 16);
        break;
    }
    case CV_8UC3: {
        cv::Mat rgb;
        cv::cvtColor(packed, rgb, cv::COLOR_BGR2RGB);
        error = lodepng_encode_file(path.c_str(), rgb.data, width, height, LCT_RGB, 8);
        break;
    }
    case CV_8UC4: {
        cv::Mat rgba;
        cv::cvtColor(packed, rgba, cv::COLOR_BGRA2RGBA);
        error = lodepng_encode_file(path.c_str(), rgba.data, width, height, LCT_RGBA, 8);
        break;
    }
    default:
        LUMORIX_FATAL("unsupported image type");
    }
    if (error == 0) return true;
    util::warn("Failed to save image %s.", path.c_str());
    return false;
}

std::pair<std::string, std::string> splitPath(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return {std::move(directory), std::move(name)};
}

}  // namespace reconstruction
