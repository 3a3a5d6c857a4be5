/*
 * Checks what a mesh save puts on disk as OBJ, MTL and PNG files, and how the in-memory mesh hands
 * out faces, groups them by texture and is cleared. The file tests write into a temporary
 * directory that lives as long as the test, then compare exact text or load the result with
 * tinyobjloader and lodepng as independent readers. Most of them start from the same small quad
 * and fill in just the per-face arrays that select the form under test. The failure tests block a
 * path or limit the file size and look at the return value, the warning and what is left on disk.
 * The record tests at the end touch no files.
 */
#include "reconstruction/mesh.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include "util/test_support.hpp"

namespace {

using reconstruction::Mesh;
namespace fs = std::filesystem;

// Reads the whole stream in one go. A file that cannot be opened yields an empty string, so a
// missing output shows up as a text mismatch in the caller rather than as a separate error.
std::string readText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns a fresh directory for one test and removes it with all its contents on destruction, which
// also happens when a fatal assertion returns early. A copy would remove the same directory a
// second time, so keep it as a plain local variable.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lumorix_mesh_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the mutable buffer of a
        // string and not a literal.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// One quad (two faces) with everything.
Mesh quad() {
    Mesh m;
    // The last vertex is lifted to z = 0.5, so the second face is tilted against the first and
    // their flat normals differ.
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
    m.normals = {{0, 0, 1}, {0, 0.5f, -1.25f}};
    // The tiny last coordinate makes the writer use exponent notation, which the expected text
    // spells as 1e-07.
    m.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1e-7f}};
    // Only vertex indices are set per face. Texture coordinates and normals exist but no face
    // refers to them until a test fills the matching index arrays.
    m.faceVertices = {{0, 1, 2}, {0, 2, 3}};
    return m;
}

// A standard reader loads the file with its material; every count and index
// must equal the mesh's (faces with texture id -1 in a textured mesh are not
// written and are skipped here).
void expectReadBack(const fs::path &path, const Mesh &m) {
    tinyobj::ObjReaderConfig config;
    // With triangulation on, the reader would split larger polygons itself and the check for three
    // corners per face could not notice them.
    config.triangulate = false;
    config.mtl_search_path = path.parent_path().string();
    tinyobj::ObjReader reader;
    // A fatal assertion here leaves this helper only; the calling test carries on after it.
    ASSERT_TRUE(reader.ParseFromFile(path.string(), config)) << reader.Error();
    const auto &attrib = reader.GetAttrib();
    ASSERT_EQ(attrib.vertices.size(), 3 * m.vertices.size());
    ASSERT_EQ(attrib.normals.size(), 3 * m.normals.size());
    ASSERT_EQ(attrib.texcoords.size(), 2 * m.texCoords.size());
    // The text holds a limited number of digits, so the tolerance scales with the value: 1234.5
    // may be off by about 0.012. The small constant keeps the allowance above nothing for a
    // coordinate of zero.
    for (std::size_t i = 0; i < m.vertices.size(); ++i)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(attrib.vertices[3 * i + a], m.vertices[i][a], 1e-5 * std::fabs(m.vertices[i][a]) + 1e-12);
    for (std::size_t i = 0; i < m.normals.size(); ++i)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(attrib.normals[3 * i + a], m.normals[i][a], 1e-5 * std::fabs(m.normals[i][a]) + 1e-12);
    // Indices of the faces that should be in the file. Without textures that is every face; with
    // two textures and face ids 1, -1, 1 it is faces 0 and 2.
    std::vector<std::size_t> written;
    for (std::size_t f = 0; f < m.faceCount(); ++f)
        if (m.textures.empty() || (m.faceTextureIds[f] >= 0 && std::size_t(m.faceTextureIds[f]) < m.textures.size()))
            written.push_back(f);
    std::vector<tinyobj::index_t> indices;
    for (const auto &shape : reader.GetShapes()) {
        for (unsigned char n : shape.mesh.num_face_vertices) ASSERT_EQ(n, 3);
        indices.insert(indices.end(), shape.mesh.indices.begin(), shape.mesh.indices.end());
    }
    ASSERT_EQ(indices.size(), 3 * written.size());
    // Faces come grouped by texture id; match them by their vertex triples.
    std::multiset<std::array<int, 9>> expected, got;
    // Each face becomes nine numbers: vertex, normal and texture coordinate index for its three
    // corners in order. The multiset ignores the order of faces but still counts duplicates and
    // notices a changed corner order. An absent index is -1, as the reader reports it.
    for (std::size_t f : written) {
        std::array<int, 9> e{};
        for (int k = 0; k < 3; ++k) {
            e[3 * k] = int(m.faceVertices[f][k]);
            e[3 * k + 1] = m.faceNormals.empty() ? -1 : int(m.faceNormals[f][k]);
            e[3 * k + 2] = m.faceTexCoords.empty() ? -1 : int(m.faceTexCoords[f][k]);
        }
        expected.insert(e);
    }
    // The reader has already turned the one-based indices of the file into zero-based ones, so
    // they compare directly with those of the mesh.
    for (std::size_t i = 0; i < indices.size(); i += 3) {
        std::array<int, 9> g{};
        for (int k = 0; k < 3; ++k) {
            g[3 * k] = indices[i + k].vertex_index;
            g[3 * k + 1] = indices[i + k].normal_index;
            g[3 * k + 2] = indices[i + k].texcoord_index;
        }
        got.insert(g);
    }
    EXPECT_EQ(got, expected);
}

// The quad without a texture, with or without per-corner texture coordinates
// and normals, and the face lines each form writes.
struct UntexturedForm {
    const char *name;
    // These choose which per-corner index arrays the test fills in; the coordinate and normal
    // lists are present in every form.
    bool texCoords, normals;
    const char *faces;
};
// OBJ indices start at one, so face {0, 2, 3} becomes 1 3 4. A corner is vertex/texture/normal,
// and a missing texture index leaves an empty place between two slashes: vertex 2 with normal 1 is
// written 3//2.
const UntexturedForm kUntexturedForms[] = {
    {"plain", false, false, "f 1 2 3\nf 1 3 4\n"},
    {"texcoords", true, false, "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n"},
    {"normals", false, true, "f 1//1 2//1 3//1\nf 1//2 3//2 4//2\n"},
    {"both", true, true, "f 1/1/1 2/2/1 3/3/1\nf 1/1/2 3/3/2 4/4/2\n"},
};

TEST(MeshObj, UntexturedForms) {
    TempDir dir;
    for (const UntexturedForm &c : kUntexturedForms) {
        SCOPED_TRACE(c.name);
        Mesh m = quad();
        if (c.texCoords) m.faceTexCoords = {{0, 1, 2}, {0, 2, 3}};
        if (c.normals) m.faceNormals = {{0, 0, 0}, {1, 1, 1}};
        const fs::path path = dir.path / (std::string(c.name) + ".obj");
        m.writeObj(path.string());
        // The vn and vt lines are expected in all four forms, even where no face refers to them.
        const std::string expected = std::string("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0.5\n") +
                                     "vn 0 0 1\nvn 0 0.5 -1.25\n" + "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1e-07\n" + c.faces;
        EXPECT_EQ(readText(path), expected);
        EXPECT_FALSE(fs::exists(dir.path / (std::string(c.name) + ".mtl")));
        expectReadBack(path, m);
    }
}

TEST(MeshObj, TexturedGroupsAndFiles) {
    TempDir dir;
    Mesh m = quad();
    m.faceTexCoords = {{0, 1, 2}, {0, 2, 3}};
    // The third face separates the two cases of a texture id: faces 0 and 2 use texture 1, while
    // face 1 has none.
    m.faceVertices.push_back({1, 2, 3});
    m.faceTexCoords.push_back({1, 2, 3});
    m.faceTextureIds = {1, -1, 1};
    cv::Mat atlas(2, 3, CV_8UC3);
    // All 18 bytes differ (0, 10, up to 170), so a swapped channel, pixel or row changes the
    // comparison with the decoded PNG.
    for (int i = 0; i < 18; ++i) atlas.data[i] = static_cast<unsigned char>(10 * i);
    // Texture 0 is an empty image. It gets neither a PNG nor a material entry, yet its usemtl line
    // still appears in the OBJ, so texture ids and group names stay in step.
    m.textures = {cv::Mat(), atlas};
    // The out directory does not exist yet; the save has to create it.
    m.writeObj((dir.path / "out/mesh.obj").string());

    EXPECT_EQ(readText(dir.path / "out/mesh.mtl"),
              "newmtl texture1\nKa 1.000 1.000 1.000\nKd 1.000000 1.000000 1.000000\nTr 0.000000\nd 1.000000\n"
              "illum 1\nNs 0.000000\nmap_Kd mesh_1.png\n");
    EXPECT_TRUE(fs::exists(dir.path / "out/mesh_1.png"));
    EXPECT_FALSE(fs::exists(dir.path / "out/mesh_0.png"));
    const std::string obj = readText(dir.path / "out/mesh.obj");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(obj.rfind("mtllib mesh.mtl\nv 0 0 0\n", 0), 0u) << obj;
    // Face 1 (texture id -1) is not written; groups in increasing id, also empty ones.
    EXPECT_THAT(obj, testing::EndsWith("vt 0 1e-07\nusemtl texture0\nusemtl texture1\nf 1/1 2/2 3/3\nf 2/2 3/3 4/4\n"));

    expectReadBack(dir.path / "out/mesh.obj", m);
    // The material names the atlas.
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.mtl_search_path = (dir.path / "out").string();
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile((dir.path / "out/mesh.obj").string(), config)) << reader.Error();
    const auto &attrib = reader.GetAttrib();
    ASSERT_EQ(attrib.vertices.size(), 3 * m.vertices.size());
    for (std::size_t i = 0; i < m.vertices.size(); ++i)
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(attrib.vertices[3 * i + a], m.vertices[i][a]);
    EXPECT_EQ(attrib.texcoords.size(), 2 * m.texCoords.size());
    ASSERT_EQ(reader.GetMaterials().size(), 1u);
    EXPECT_EQ(reader.GetMaterials()[0].name, "texture1");
    EXPECT_EQ(reader.GetMaterials()[0].diffuse_texname, "mesh_1.png");
    // Opaque: a viewer that takes the material's dissolve shows the texture.
    EXPECT_EQ(reader.GetMaterials()[0].dissolve, 1.0f);
    std::size_t faces = 0;
    for (const auto &shape : reader.GetShapes()) faces += shape.mesh.num_face_vertices.size();
    EXPECT_EQ(faces, 2u);

    // The PNG holds the atlas red first.
    unsigned char *rgb = nullptr;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng_decode24_file(&rgb, &w, &h, (dir.path / "out/mesh_1.png").c_str()), 0u);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 2u);
    // OpenCV keeps pixels as blue, green, red, so the channel index is mirrored: the red of the
    // first pixel, rgb[0], must equal atlas.data[2], which is 20.
    for (int p = 0; p < 6; ++p)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(rgb[3 * p + ch], atlas.data[3 * p + 2 - ch]);
    // lodepng allocates the pixel buffer with malloc in its C interface, and the caller has to
    // free it.
    std::free(rgb);
}

TEST(MeshObj, DottedBaseNameInTheCurrentDirectoryAndClassicLocale) {
    TempDir dir;
    // The save below uses a bare file name, so the test has to run inside the temporary directory
    // and return afterwards.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    // A caller's locale with a decimal comma and digit grouping must not reach the file.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes ownership of the facet, so nothing deletes it here. A stream that
    // picked up this global locale would print 1234.5 as 1.234,5.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    Mesh m;
    m.vertices = {{1234.5f, 0.25f, -1e-7f}, {1, 0, 0}, {0, 1, 0}};
    m.faceVertices = {{0, 1, 2}};
    m.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))};
    m.faceTextureIds = {0};
    m.writeObj("my.mesh.obj");
    // Put back right after the save, so that the checks below and later tests run under the former
    // locale.
    std::locale::global(before);
    EXPECT_TRUE(fs::exists("my.mesh.mtl"));
    EXPECT_TRUE(fs::exists("my.mesh_0.png"));
    const std::string obj = readText("my.mesh.obj");
    // Must happen before the temporary directory is removed, or the process would be left in a
    // directory that no longer exists. The text is read first because its path is relative.
    fs::current_path(previous);
    EXPECT_EQ(obj, "mtllib my.mesh.mtl\nv 1234.5 0.25 -1e-07\nv 1 0 0\nv 0 1 0\nusemtl texture0\nf 1 2 3\n");
}

// A save that fails warns and returns false instead of ending the process;
// whatever else could be written is.
TEST(MeshObj, FailedSavesWarnAndReturnFalse) {
    TempDir dir;
    // A regular file where a path needs a directory: creating file/sub below it has to fail.
    std::ofstream(dir.path / "file") << "x";
    fs::create_directories(dir.path / "taken.obj");  // a directory where the file should go
    // A directory in the place of the texture image makes the PNG fail while the OBJ beside it can
    // still be written.
    fs::create_directories(dir.path / "png/mesh_0.png");
    const struct {
        fs::path path;
        std::string warning;
        /// The OBJ is still written.
        bool objWritten;
    } cases[] = {
        {dir.path / "taken.obj",
         "Lumorix WARN: could not write " + (dir.path / "taken.obj").string() + ": Is a directory\n", false},
        {dir.path / "file/sub/mesh.obj",
         "Lumorix WARN: could not write " + (dir.path / "file/sub/mesh.obj").string() +
             ": Could not create directory: " + (dir.path / "file/sub/").string() + "\n",
         false},
        {dir.path / "png/mesh.obj",
         "Lumorix WARN: Failed to save image " + (dir.path / "png/mesh_0.png").string() + ": Is a directory.\n",
         true},
    };
    Mesh m = quad();
    m.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))};
    m.faceTextureIds = {0, 0};
    for (const auto &c : cases) {
        // Capturing starts anew for each case, so the exact comparison sees the warning of that
        // one save and would also fail on an extra line.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.writeObj(c.path.string())) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.path;
        // For the first case the path does exist, but as a directory, so plain existence would not
        // tell whether the OBJ was written.
        EXPECT_EQ(fs::is_regular_file(c.path), c.objWritten) << c.path;
    }
    // The same mesh saves without trouble to a free path, which shows that the failures above come
    // from the paths and not from its contents.
    EXPECT_TRUE(m.writeObj((dir.path / "fine/mesh.obj").string()));
}

// Each file of a mesh save, cut off part-way by a file-size limit: the file
// that was at its path stays byte for byte, no temporary is left, and the
// warning (and writeObj's error) names the file and the system's reason.
TEST(MeshObj, FailingWritesLeaveTheOldFilesAndNameThePathAndTheReason) {
    TempDir dir;
    Mesh m = quad();
    m.faceTexCoords = {{0, 1, 2}, {0, 2, 3}};
    cv::Mat texture(32, 32, CV_8UC3);
    // Random pixels hardly compress, so the PNG stays near its raw 3072 bytes instead of shrinking
    // to a few and slipping under the size limit. The same holds for the 3200 bytes of the depth
    // image.
    cv::randu(texture, 0, 255);
    m.textures = {texture};
    m.faceTextureIds = {0, 0};
    const std::string obj = (dir.path / "m.obj").string();
    const std::string depthPath = (dir.path / "depth.png").string();
    cv::Mat depth(40, 40, CV_16UC1);
    cv::randu(depth, 0, 65535);
    // The mesh's files are written by writeObj, the depth image alone.
    const struct Row {
        const char *name;
        std::string file;
    } rows[] = {
        {"OBJ", obj},
        {"MTL", (dir.path / "m.mtl").string()},
        {"PNG texture", (dir.path / "m_0.png").string()},
        {"PNG depth image", depthPath},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string old = std::string("the old ") + row.name + "\n";
        // Plants known contents at the path of this row. Files of earlier rows are complete by
        // now, since each row ends with a successful save.
        std::ofstream(row.file, std::ios::binary) << old;
        // Reports the outcome as text so that it can be matched against path and reason. writePng
        // returns just a bool, so a failed depth image gives an empty string, whereas writeObj
        // supplies its own error text.
        const auto write = [&]() -> std::string {
            if (row.file == depthPath) return reconstruction::writePng(depth, depthPath) ? "written" : "";
            std::string error;
            return m.writeObj(obj, &error) ? std::string("written") : "error: " + error;
        };
        const std::string message = util_test::writeUnderSizeLimit(64, write);
        util_test::expectFailedWrite(row.file, old, message);
        // The same save without the limit must succeed and replace the old contents, so a failed
        // attempt leaves nothing behind that blocks the next one.
        EXPECT_EQ(write(), "written");
        EXPECT_NE(readText(row.file), old);
    }
    expectReadBack(obj, m);
}

TEST(MeshPng, Types) {
    TempDir dir;
    const std::string path = (dir.path / "t.png").string();
    auto decode = [&](LodePNGColorType type, unsigned depth) {
        unsigned char *data = nullptr;
        unsigned w = 0, h = 0;
        EXPECT_EQ(lodepng_decode_file(&data, &w, &h, path.c_str(), type, depth), 0u);
        // The buffer size follows from the requested format, not from the file: width times height
        // times bytes per sample times 1, 3 or 4 channels.
        std::vector<unsigned char> bytes(data, data + w * h * (depth / 8) *
                                                   (type == LCT_GREY ? 1 : type == LCT_RGB ? 3 : 4));
        std::free(data);
        return bytes;
    };
    cv::Mat grey = (cv::Mat_<std::uint8_t>(1, 2) << 5, 250);
    reconstruction::writePng(grey, path);
    EXPECT_EQ(decode(LCT_GREY, 8), (std::vector<unsigned char>{5, 250}));

    // PNG stores 16-bit samples with the high byte first, so 0x0102 must decode to the bytes 0x01,
    // 0x02 whatever the byte order of the machine.
    cv::Mat deep = (cv::Mat_<std::uint16_t>(1, 2) << 0x0102, 0xfffe);
    reconstruction::writePng(deep, path);
    EXPECT_EQ(decode(LCT_GREY, 16), (std::vector<unsigned char>{0x01, 0x02, 0xff, 0xfe}));

    // Blue and red change places and alpha stays last: 1, 2, 3, 4 becomes 3, 2, 1, 4.
    cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    reconstruction::writePng(bgra, path);
    EXPECT_EQ(decode(LCT_RGBA, 8), (std::vector<unsigned char>{3, 2, 1, 4}));

    // A view into a larger image: rows are not packed.
    cv::Mat big(4, 4, CV_8UC3);
    for (int i = 0; i < 48; ++i) big.data[i] = static_cast<unsigned char>(i);
    // Each row of the view uses 6 bytes but the next one starts 12 bytes further on. The first
    // pixel holds bytes 15, 16, 17 and is expected as 17, 16, 15; a writer that ignored the row
    // step would go wrong in the second row.
    const cv::Mat view = big(cv::Rect(1, 1, 2, 2));
    ASSERT_FALSE(view.isContinuous());
    reconstruction::writePng(view, path);
    std::vector<unsigned char> expected;
    for (int y = 1; y < 3; ++y)
        for (int x = 1; x < 3; ++x)
            for (int ch = 2; ch >= 0; --ch) expected.push_back(big.at<cv::Vec3b>(y, x)[ch]);
    EXPECT_EQ(decode(LCT_RGB, 8), expected);

    // An unsupported pixel type ends the process, unlike a failed save, which returns false. The
    // death test runs the call in a child process, so this test continues.
    EXPECT_DEATH(reconstruction::writePng(cv::Mat(2, 2, CV_32F), path), "Lumorix ERROR: unsupported image type");
    testing::internal::CaptureStderr();
    // The parent directory is missing, and unlike writeObj this function does not create it.
    EXPECT_FALSE(reconstruction::writePng(grey, (dir.path / "none/x.png").string()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Failed to save image "));
}

TEST(MeshRecord, GetFace) {
    Mesh m = quad();
    m.faceVertices.push_back({0, 0, 1});  // degenerate
    // Without normals: zero normals even with flat normals asked for.
    Mesh::Face f = m.getFace(0, true);
    // With the optional arrays empty, a face gets defaults: black corners, weight 1 and texture id
    // -1.
    EXPECT_EQ(f.normals[0], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(f.positions[2], (std::array<float, 3>{1, 1, 0}));
    EXPECT_EQ(f.weight, 1.0f);
    EXPECT_EQ(f.textureId, -1);
    EXPECT_EQ(f.colors[1], (std::array<float, 3>{0, 0, 0}));

    m.faceNormals = {{1, 1, 1}, {1, 1, 1}, {0, 0, 0}};
    // Bytes are scaled by 1/255, so 51 reads as 0.2 and 102 as 0.4. Face 1 uses the second colour
    // at its middle corner only, which shows that colours are looked up per corner.
    const std::uint8_t grey[3] = {51, 51, 51}, rgb[3] = {255, 0, 102};
    m.colors.addRgb(grey);
    m.colors.addRgb(rgb);
    m.faceColors = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    m.faceWeights = {0.5f, 0.25f, 1.0f};
    m.faceTextureIds = {3, 4, 5};
    f = m.getFace(1, false);
    // With flat normals off, the stored normal is returned as it is, here not of unit length.
    EXPECT_EQ(f.normals[0], (std::array<float, 3>{0, 0.5f, -1.25f}));
    EXPECT_FLOAT_EQ(f.colors[0][0], 0.2f);
    EXPECT_FLOAT_EQ(f.colors[0][2], 0.2f);
    EXPECT_FLOAT_EQ(f.colors[1][2], 0.4f);
    EXPECT_EQ(f.weight, 0.25f);
    EXPECT_EQ(f.textureId, 4);
    f = m.getFace(1, true);
    // ((1,1,0) - (0,0,0)) x ((0,1,0.5) - (0,0,0)) normalised.
    const float n = 1.0f / std::sqrt(0.25f + 0.25f + 1.0f);
    // The cross product is (0.5, -0.5, 1) with squared length 1.5, and n scales it to unit length.
    EXPECT_FLOAT_EQ(f.normals[2][0], 0.5f * n);
    EXPECT_FLOAT_EQ(f.normals[2][1], -0.5f * n);
    EXPECT_FLOAT_EQ(f.normals[2][2], 1.0f * n);
    // Two corners of this face coincide, so the cross product is zero; the result must be a zero
    // normal and not a division by zero.
    f = m.getFace(2, true);
    EXPECT_EQ(f.normals[1], (std::array<float, 3>{0, 0, 0}));

    // Three faces make 2 the last valid index. Below, a normal index of 9 with two stored normals
    // must be caught in the same way.
    EXPECT_THROW(m.getFace(3, false), std::out_of_range);
    m.faceNormals[0][1] = 9;
    EXPECT_THROW(m.getFace(0, false), std::out_of_range);
}

TEST(MeshRecord, GroupsClearAndSplitPath) {
    Mesh m = quad();
    m.faceVertices = {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}, {0, 1, 3}};
    std::vector<std::pair<int, std::vector<std::size_t>>> groups;
    // Copies the grouped view into plain vectors, so that the order of groups, empty groups and
    // the faces in each can be compared.
    auto collect = [&] {
        groups.clear();
        for (const auto &[id, faces] : m.getFacesGroupedByTextureId()) {
            groups.push_back({id, {}});
            for (std::size_t face : faces) groups.back().second.push_back(face);
        }
    };
    collect();
    // Without textures there is a single group that holds all faces in order.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].second, (std::vector<std::size_t>{0, 1, 2, 3}));
    m.textures.resize(3);
    m.faceTextureIds = {2, -1, 0, 2};
    collect();
    // One group per texture, in order of id: texture 1 has no faces but keeps its empty group, and
    // face 1 with id -1 is in none.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].second, (std::vector<std::size_t>{2}));
    EXPECT_TRUE(groups[1].second.empty());
    EXPECT_EQ(groups[2].second, (std::vector<std::size_t>{0, 3}));

    // Remembered to show that clearing keeps the allocation: a vertex added afterwards must land
    // at the same address.
    const auto *storage = m.vertices.data();
    m.textures[1] = cv::Mat(4, 4, CV_8UC1);
    m.colors.addGray(1);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.textures.empty());
    EXPECT_EQ(m.colors.channels(), 0);
    EXPECT_EQ(m.faceCount(), 0u);
    m.vertices.push_back({1, 2, 3});
    EXPECT_EQ(m.vertices.data(), storage);  // capacity kept

    // Only a forward slash separates directories, and only the last dot of the file name starts
    // the extension. So the dot in b.c is left alone, a backslash stays in the name, and .hidden
    // has an empty base name.
    const std::pair<const char *, std::pair<std::string, std::string>> paths[] = {
        {"out/mesh.obj", {"out/", "mesh"}},   {"my.mesh.obj", {"", "my.mesh"}},
        {"/a/b.c/mesh", {"/a/b.c/", "mesh"}}, {"dir\\file.obj", {"", "dir\\file"}},
        {"a/.hidden", {"a/", ""}},            {"noext", {"", "noext"}},
    };
    for (const auto &[path, expected] : paths) EXPECT_EQ(reconstruction::splitPath(path), expected) << path;
}

}  // namespace
