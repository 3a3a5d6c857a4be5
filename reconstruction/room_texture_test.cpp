// Textured meshes of the synthetic room: RGB-D key frames with colour images,
// one uniform colour per surface, so every texel of a face can be checked
// against its surface's colour.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"
#include "reconstruction/texture_renderer_impl.hpp"
#include "util/counting_new.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstructionImpl;
using reconstruction::TextureRendererImpl;
using namespace reconstructionTest;

constexpr double kFocal = 240.0;
constexpr int kWidth = 320, kHeight = 240;

/// The room with one colour per surface, in the clouds and in colour images
/// (RGB, black where nothing was hit) attached to every `colourEvery`-th key
/// frame (up to `colourLimit` of them).
struct ColourRoom {
    std::vector<std::array<std::uint8_t, 3>> colours;
    std::vector<cv::Mat> images;
    std::unique_ptr<RoomKeyFrames> room;

    explicit ColourRoom(int colourEvery = 1, int colourLimit = 1 << 30) {
        const synthetic::Scene scene = synthetic::Scene::room();
        for (const auto &s : scene.surfaces())
            colours.push_back({static_cast<std::uint8_t>(s.colour.x() * 255.0f),
                               static_cast<std::uint8_t>(s.colour.y() * 255.0f),
                               static_cast<std::uint8_t>(s.colour.z() * 255.0f)});
        RoomOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.focalLength = kFocal;
        options.onFrame = [this](int, const util::SE3 &, const synthetic::RenderResult &r) {
            cv::Mat image(r.surfaces.size(), CV_8UC3, cv::Scalar::all(0));
            for (int y = 0; y < image.rows; ++y)
                for (int x = 0; x < image.cols; ++x) {
                    const int s = r.surfaces.at<std::int32_t>(y, x);
                    if (s >= 0) image.at<cv::Vec3b>(y, x) = cv::Vec3b(colours[s][0], colours[s][1], colours[s][2]);
                }
            images.push_back(image);
        };
        room = renderRoom(options);
        std::size_t next = 0;
        int coloured = 0;
        for (std::size_t k = 0; k < room->keyFrames.size(); ++k) {
            auto &keyFrame = room->keyFrames[k];
            auto &cloud = cloudOf(keyFrame);
            cloud.colors.clear();
            for (std::size_t i = 0; i < cloud.positions.size(); ++i)
                cloud.colors.addRgb(colours[static_cast<std::size_t>(room->observations[next++].surface)].data());
            if (static_cast<int>(k) % colourEvery != 0 || coloured >= colourLimit) continue;
            ++coloured;
            keyFrame.colorCamera = std::make_shared<PinholeCamera>(kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
            cv::Mat copy = images[k].clone();
            keyFrame.colorImage = lumorix::Bitmap::create(kWidth, kHeight, lumorix::ColorFormat::RGB);
            copy.copyTo(keyFrame.colorImage->asOpenCV());
        }
    }

    /// The surface a point lies on when it is more than `margin` from any other.
    int interiorSurface(const Eigen::Vector3d &p, double margin) const {
        return reconstructionTest::interiorSurface(room->scene, p, margin);
    }
};

Eigen::Vector3d centroid(const Mesh &mesh, std::size_t face) {
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) {
        const auto &v = mesh.vertices[mesh.faceVertices[face][k]];
        c += Eigen::Vector3d(v[0], v[1], v[2]) / 3.0;
    }
    return c;
}

TEST(RoomTexture, AtlasTilesAndFaceTexels) {
    const ColourRoom room;
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    // 8 tiles per side: all 40 images at full size in a 1920 x 2560 atlas.
    p.textureAtlasSize = 2600;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(room.room->keyFrames, mesh);
    ASSERT_GT(mesh.faceCount(), 1000u);
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_TRUE(mesh.textures[0].empty());
    ASSERT_EQ(mesh.faceTextureIds.size(), mesh.faceCount());
    ASSERT_EQ(mesh.faceTexCoords.size(), mesh.faceCount());
    EXPECT_TRUE(std::all_of(mesh.faceTextureIds.begin(), mesh.faceTextureIds.end(), [](int id) { return id == 1; }));

    // Every key frame whose image is still held has it in its tile, blue
    // first, bit for bit (tiles are full size).
    auto *renderer = dynamic_cast<TextureRendererImpl *>(reconstruction.renderer());
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(mesh.textures[1].data, renderer->getTexture().data) << "the mesh holds the texture, no copy";
    EXPECT_EQ(renderer->tiles(), 8);
    EXPECT_EQ(renderer->scale(), 1);
    ASSERT_FALSE(reconstruction.cameras().empty());
    // Redundant images are released, down to half the key frames at most (the
    // pruning stops when its choice is the first or the last key frame).
    EXPECT_LT(reconstruction.cameras().size(), room.room->keyFrames.size());
    std::printf("images held after the call: %zu of %zu key frames\n", reconstruction.cameras().size(),
                room.room->keyFrames.size());
    for (const auto &[id, camera] : reconstruction.cameras()) {
        cv::Mat bgr;
        cv::cvtColor(room.images[static_cast<std::size_t>(id - 1)], bgr, cv::COLOR_RGB2BGR);
        EXPECT_EQ(cv::norm(renderer->images()(renderer->tileRect(renderer->tile(id))), bgr, cv::NORM_INF), 0.0) << id;
    }

    // The written PNG at each face's centroid uv shows the face's surface colour.
    const std::string path = ::testing::TempDir() + "room_textured.obj";
    mesh.writeObj(path);
    unsigned char *rgb = nullptr;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng_decode24_file(&rgb, &w, &h, (::testing::TempDir() + "room_textured_1.png").c_str()), 0u);
    ASSERT_EQ(static_cast<int>(w), mesh.textures[1].cols);
    std::size_t interior = 0, close = 0;
    for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
        const int s = room.interiorSurface(centroid(mesh, f), p.meshVoxelSize);
        if (s < 0) continue;
        ++interior;
        float u = 0, v = 0;
        for (int k = 0; k < 3; ++k) {
            u += mesh.texCoords[mesh.faceTexCoords[f][k]][0] / 3.0f;
            v += mesh.texCoords[mesh.faceTexCoords[f][k]][1] / 3.0f;
        }
        const int x = std::clamp(static_cast<int>(u * static_cast<float>(w)), 0, static_cast<int>(w) - 1);
        const int y = std::clamp(static_cast<int>((1.0f - v) * static_cast<float>(h)), 0, static_cast<int>(h) - 1);
        const unsigned char *texel = rgb + 3 * (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x));
        int worst = 0;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(texel[c]) - int(room.colours[s][c])));
        close += worst <= 6 ? 1 : 0;
    }
    std::free(rgb);
    const double share = static_cast<double>(close) / static_cast<double>(interior);
    std::printf("textured room: %zu faces, %zu interior, %.4f of their centroid texels within 6/255\n",
                mesh.faceCount(), interior, share);
    ASSERT_GT(interior, 1000u);
    EXPECT_GE(share, 0.95);
}

TEST(RoomTexture, ColourPatchesForUnseenFaces) {
    // Fifteen key frames bring colour images into a small atlas (grid of 4 x 4
    // tiles of 80 x 60, too small to refine further, one spare tile), and no
    // face looks for images beyond the finest cells: every face asks for a
    // colour patch, far more than the spare tile holds.
    const ColourRoom room(2, 15);
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    p.textureColorFallback = true;
    p.textureBlending = false;
    p.textureAtlasSize = 400;
    p.textureSearchMaxCellScale = 1.0f;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(room.room->keyFrames, mesh);
    auto *renderer = dynamic_cast<TextureRendererImpl *>(reconstruction.renderer());
    ASSERT_NE(renderer, nullptr);
    ASSERT_EQ(renderer->tiles(), 4);
    ASSERT_EQ(mesh.textures.size(), 2u);
    const cv::Mat &texture = mesh.textures[1];
    const auto &assignments = reconstruction.faceTextures();
    ASSERT_EQ(assignments.size(), reconstruction.surface().triangles.size());
    EXPECT_TRUE(std::all_of(assignments.begin(), assignments.end(), [](const auto &f) { return f.candidate.colorOnly; }));
    const long long capacity = renderer->patchCapacity();
    EXPECT_EQ(capacity, 40 * 30 - 1);
    // The faces whose patch fits stay, the others go.
    EXPECT_EQ(static_cast<long long>(mesh.faceCount()), capacity);

    // Each face's texels are its vertices' colours, never inside tile 0.
    const cv::Rect tile0 = renderer->tileRect(0);
    for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
        for (int k = 0; k < 3; ++k) {
            const auto &t = mesh.texCoords[mesh.faceTexCoords[f][k]];
            const cv::Point pixel(static_cast<int>(t[0] * static_cast<float>(texture.cols)),
                                  static_cast<int>((1.0f - t[1]) * static_cast<float>(texture.rows)));
            std::uint8_t colour[3];
            mesh.colors.getRgb(colour, mesh.faceVertices[f][k]);
            ASSERT_EQ(texture.at<cv::Vec3b>(pixel), cv::Vec3b(colour[2], colour[1], colour[0])) << f << " " << k;
            ASSERT_FALSE(tile0.contains(pixel));
        }
    }
    // Tile 0 holds its image unchanged.
    EXPECT_EQ(cv::norm(texture(tile0), renderer->images()(tile0), cv::NORM_INF), 0.0);
}

TEST(RoomTexture, EveryObjectDrawsTheSameTexture) {
    // Objects alive side by side (their tables at other addresses) on the same
    // key frames: the same candidates, the same blend, the same images kept.
    const ColourRoom room;
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    p.textureAtlasSize = 1300;
    const std::vector<reconstruction::KeyFrameInput> set(room.room->keyFrames.begin(), room.room->keyFrames.begin() + 8);
    std::vector<std::unique_ptr<SyncReconstructionImpl>> objects;
    std::vector<Mesh> meshes(6);
    for (Mesh &mesh : meshes) objects.emplace_back(std::make_unique<SyncReconstructionImpl>(p))->reconstruct(set, mesh);
    for (std::size_t i = 1; i < objects.size(); ++i) {
        EXPECT_EQ(objects[i]->cameras().size(), objects[0]->cameras().size()) << i;
        for (const auto &entry : objects[0]->cameras()) EXPECT_EQ(objects[i]->cameras().count(entry.first), 1u) << i;
        EXPECT_EQ(meshes[i].texCoords, meshes[0].texCoords) << i;
        ASSERT_EQ(meshes[i].textures.at(1).size(), meshes[0].textures.at(1).size());
        EXPECT_EQ(cv::norm(meshes[i].textures[1], meshes[0].textures[1], cv::NORM_INF), 0.0) << i;
    }
}

TEST(RoomTexture, RepeatedReconstructDoesNotAllocate) {
    // The same key frames again, once the lists, tables and buffers have
    // their sizes: untextured, textured, and with the seams blended (each
    // blended face once copied its corners on the heap to fill its mask).
    const ColourRoom room;
    const std::vector<reconstruction::KeyFrameInput> set(room.room->keyFrames.begin(), room.room->keyFrames.begin() + 8);
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        odometry::SlamParameters p;
        p.texturizeMesh = mode > 0;
        p.textureBlending = mode > 1;
        p.textureKeyFrameKeepRatio = 1.0f;
        p.textureAtlasSize = 1300;
        SyncReconstructionImpl reconstruction(p);
        Mesh mesh;
        for (int i = 0; i < 2; ++i) reconstruction.reconstruct(set, mesh);
        const std::size_t before = util_test::allocationsInProcess();
        reconstruction.reconstruct(set, mesh);
        EXPECT_EQ(util_test::allocationsInProcess() - before, 0u);
        EXPECT_GT(mesh.faceCount(), 1000u);
        if (mode > 0) {
            EXPECT_EQ(mesh.textures.size(), 2u);
        }
    }
}

/// What one build left: the texture's pixels and where they live, the
/// faces' atlas coordinates and the key frames whose images are held.
struct TexturedBuild {
    cv::Mat texture;
    const void *pixels = nullptr;
    std::vector<std::array<float, 2>> texCoords;
    std::vector<std::int32_t> keyFrames;
    int scale = 0;
};

/// Growing key-frame sets of the room, built one after the other; with `hold`
/// every mesh is kept (the renderer draws each texture in a new buffer), else
/// one mesh is rebuilt each time (its texture buffers are drawn again in place).
std::vector<TexturedBuild> growingBuilds(const ColourRoom &room, const odometry::SlamParameters &p, bool hold) {
    SyncReconstructionImpl reconstruction(p);
    std::vector<std::shared_ptr<Mesh>> held;
    auto reused = std::make_shared<Mesh>();
    std::vector<TexturedBuild> builds;
    const std::vector<reconstruction::KeyFrameInput> &all = room.room->keyFrames;
    for (std::size_t n = 8; n <= all.size(); n += 8) {
        const std::vector<reconstruction::KeyFrameInput> set(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::shared_ptr<Mesh> mesh = hold ? held.emplace_back(std::make_shared<Mesh>()) : reused;
        reconstruction.reconstruct(set, *mesh);
        TexturedBuild &b = builds.emplace_back();
        b.texture = mesh->textures.at(1).clone();
        b.pixels = mesh->textures.at(1).data;
        b.texCoords = mesh->texCoords;
        for (const auto &entry : reconstruction.cameras()) b.keyFrames.push_back(entry.first);
        b.scale = dynamic_cast<TextureRendererImpl &>(*reconstruction.renderer()).scale();
    }
    return builds;
}

TEST(RoomTexture, HeldAndRebuiltMeshesGiveTheSameTextures) {
    const ColourRoom room;
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    // 4 x 4 tiles of 320 x 240: the images outgrow the grid, which refines
    // while the meshes hold (or not) the earlier textures.
    p.textureAtlasSize = 1300;
    const std::vector<TexturedBuild> held = growingBuilds(room, p, true);
    const std::vector<TexturedBuild> rebuilt = growingBuilds(room, p, false);
    ASSERT_EQ(held.size(), 5u);
    ASSERT_EQ(rebuilt.size(), held.size());
    EXPECT_GT(held.back().scale, 1) << "the grid was refined";
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(rebuilt[i].keyFrames, held[i].keyFrames) << "build " << i;
        EXPECT_EQ(rebuilt[i].texCoords, held[i].texCoords) << "build " << i;
        ASSERT_EQ(rebuilt[i].texture.size(), held[i].texture.size()) << "build " << i;
        EXPECT_EQ(cv::norm(rebuilt[i].texture, held[i].texture, cv::NORM_INF), 0.0) << "build " << i;
        // Held: each texture in a buffer of its own.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i].pixels, held[j].pixels) << i << " " << j;
    }
    std::size_t redrawn = 0;
    for (std::size_t i = 1; i < rebuilt.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) redrawn += rebuilt[i].pixels == rebuilt[j].pixels ? 1 : 0;
    // Rebuilt: the buffers come back (refinement swaps the atlas in too).
    EXPECT_GT(redrawn, 0u) << "a texture buffer drawn again in place";
    std::printf("held vs rebuilt meshes: %zu textured key frames at the end, grid scale %d\n",
                held.back().keyFrames.size(), held.back().scale);
}

/// A UV mapper that records the limit it is given and what it released.
class RecordingMapper : public reconstruction::UVMapper {
public:
    std::unique_ptr<UVMapper> inner = UVMapper::create();
    std::vector<int> limits;
    std::vector<int> released;
    void clear() override { inner->clear(); }
    void addCandidate(int face, const reconstruction::TextureCandidate &c) override { inner->addCandidate(face, c); }
    void getCandidates(int face, std::vector<reconstruction::TextureCandidate> &out) override {
        inner->getCandidates(face, out);
    }
    void updateWeights(const isoOctree::TriangleMesh &surface) override { inner->updateWeights(surface); }
    void selectRedundantKeyFrames(int maxKeyFrames, std::vector<int> &removed) override {
        limits.push_back(maxKeyFrames);
        inner->selectRedundantKeyFrames(maxKeyFrames, removed);
        released = removed;
    }
};

TEST(RoomTexture, KeyFramePruningKeepsHalf) {
    const ColourRoom room;
    odometry::SlamParameters p;
    p.texturizeMesh = true;
    p.textureAtlasSize = 2600;
    SyncReconstructionImpl reconstruction(p);
    auto mapper = std::make_unique<RecordingMapper>();
    RecordingMapper &recording = *mapper;
    reconstruction.replaceUvMapper(std::move(mapper));
    // Every sixth key frame: 7 of them.
    std::vector<reconstruction::KeyFrameInput> seven;
    for (std::size_t k = 0; k < room.room->keyFrames.size() && seven.size() < 7; k += 6)
        seven.push_back(room.room->keyFrames[k]);
    Mesh mesh;
    reconstruction.reconstruct(seven, mesh);
    ASSERT_EQ(recording.limits, (std::vector<int>{3})) << "trunc(7 x 0.5)";
    EXPECT_LE(recording.released.size(), 4u);
    // The released images are gone, the others held.
    for (const auto &k : seven) {
        const bool released = std::count(recording.released.begin(), recording.released.end(), k.id) > 0;
        EXPECT_EQ(reconstruction.cameras().count(static_cast<std::int32_t>(k.id)), released ? 0u : 1u) << k.id;
    }
    // A key frame no longer in the input releases its image at the next call.
    seven.pop_back();
    reconstruction.reconstruct(seven, mesh);
    EXPECT_EQ(reconstruction.cameras().count(static_cast<std::int32_t>(room.room->keyFrames[36].id)), 0u);
    EXPECT_EQ(recording.limits.back(), 3) << "trunc(6 x 0.5)";
    std::printf("pruning: released %zu of 7 images\n", recording.released.size());
}

}  // namespace
