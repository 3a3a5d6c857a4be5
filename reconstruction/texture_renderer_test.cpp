// The texture atlas: grid geometry and refinement, tile reuse, atlas
// coordinates, colour patches and blending.

#include "reconstruction/texture_renderer_impl.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TextureRendererImpl;

/// An RGB bitmap of one colour (red, green, blue).
std::unique_ptr<lumorix::Bitmap> rgbImage(int width, int height, cv::Vec3b rgb) {
    auto bitmap = lumorix::Bitmap::create(width, height, lumorix::ColorFormat::RGB);
    bitmap->asOpenCV().setTo(cv::Scalar(rgb[0], rgb[1], rgb[2]));
    return bitmap;
}

cv::Vec3b bgrAt(const cv::Mat &m, int x, int y) { return m.at<cv::Vec3b>(y, x); }

TEST(TextureRenderer, AtlasGridAndRefinement) {
    odometry::SlamParameters p;
    p.textureAtlasSize = 8192;
    TextureRendererImpl renderer(p);
    // Image i (id i + 1) has red = i mod 256 and green = i / 256.
    for (int i = 0; i < 144; ++i)
        renderer.addImage(i + 1, *rgbImage(640, 400, cv::Vec3b(static_cast<std::uint8_t>(i % 256), 0, 7)));
    EXPECT_EQ(renderer.tiles(), 12);
    EXPECT_EQ(renderer.getTexture().rows, 4800);
    EXPECT_EQ(renderer.getTexture().cols, 7680);
    EXPECT_EQ(renderer.tile(14), 13);
    EXPECT_EQ(renderer.tileCoordinates(13), cv::Point(1, 1));
    EXPECT_EQ(renderer.tileRect(13), cv::Rect(640, 400, 640, 400));
    // Blue-green-red in the atlas.
    EXPECT_EQ(bgrAt(renderer.images(), 640 + 5, 400 + 5), cv::Vec3b(7, 0, 13));

    const float centre[2] = {0.5f, 0.25f};
    const auto uv = renderer.toAtlasUv(14, centre);
    EXPECT_FLOAT_EQ(uv[0], 0.125f);
    EXPECT_FLOAT_EQ(uv[1], 0.8541667f);
    EXPECT_EQ(renderer.toAtlasUv(0, centre), (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_THROW(renderer.toAtlasUv(1000, centre), std::out_of_range);

    // The 145th image refines the grid: old tiles keep column and row at half
    // size, the new one is the first of the top-right quarter.
    renderer.addImage(145, *rgbImage(640, 400, cv::Vec3b(200, 100, 50)));
    EXPECT_EQ(renderer.tiles(), 24);
    EXPECT_EQ(renderer.scale(), 2);
    EXPECT_EQ(renderer.images().size(), cv::Size(7680, 4800)) << "the atlas keeps its size";
    EXPECT_EQ(renderer.tile(145), 144);
    EXPECT_EQ(renderer.tileRect(144), cv::Rect(3840, 0, 320, 200));
    EXPECT_EQ(renderer.tileCoordinates(13), cv::Point(1, 1));
    EXPECT_EQ(bgrAt(renderer.images(), 320 + 100, 200 + 100), cv::Vec3b(7, 0, 13));
    EXPECT_EQ(bgrAt(renderer.images(), 3840 + 319, 199), cv::Vec3b(50, 100, 200));
    EXPECT_EQ(bgrAt(renderer.images(), 3840 + 320, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(bgrAt(renderer.images(), 5000, 3000), cv::Vec3b(0, 0, 0));
    // Later tiles: the rest of the top-right quarter, then the bottom-left.
    EXPECT_EQ(renderer.tileCoordinates(144 + 143), cv::Point(23, 11));
    EXPECT_EQ(renderer.tileCoordinates(288), cv::Point(0, 12));
    EXPECT_EQ(renderer.tileCoordinates(432), cv::Point(12, 12));
}

TEST(TextureRenderer, TilesImagesAndPatches) {
    odometry::SlamParameters p;
    p.textureAtlasSize = 8192;
    TextureRendererImpl renderer(p);
    for (int id = 1; id <= 8; ++id) renderer.addImage(id, *rgbImage(640, 400, cv::Vec3b(id, id, id)));
    // Released tiles are reused last released first.
    renderer.removeImage(5);
    renderer.removeImage(7);
    renderer.removeImage(99);
    renderer.addImage(20, *rgbImage(640, 400, cv::Vec3b(20, 0, 0)));
    renderer.addImage(21, *rgbImage(640, 400, cv::Vec3b(21, 0, 0)));
    EXPECT_EQ(renderer.tile(20), 6);
    EXPECT_EQ(renderer.tile(21), 4);

    // A grey image becomes three equal channels; RGBA loses alpha; an image of
    // another size is resized into its tile at full scale.
    auto grey = lumorix::Bitmap::create(640, 400, lumorix::ColorFormat::GRAY);
    grey->asOpenCV().setTo(cv::Scalar(77));
    renderer.addImage(30, *grey);
    auto rgba = lumorix::Bitmap::create(640, 400, lumorix::ColorFormat::RGBA);
    rgba->asOpenCV().setTo(cv::Scalar(10, 20, 30, 40));
    renderer.addImage(31, *rgba);
    renderer.addImage(32, *rgbImage(320, 200, cv::Vec3b(90, 91, 92)));
    const cv::Rect greyTile = renderer.tileRect(renderer.tile(30)), rgbaTile = renderer.tileRect(renderer.tile(31)),
                   smallTile = renderer.tileRect(renderer.tile(32));
    EXPECT_EQ(bgrAt(renderer.images(), greyTile.x + 3, greyTile.y + 3), cv::Vec3b(77, 77, 77));
    EXPECT_EQ(bgrAt(renderer.images(), rgbaTile.x + 3, rgbaTile.y + 3), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(bgrAt(renderer.images(), smallTile.x + 639, smallTile.y + 399), cv::Vec3b(92, 91, 90));

    // Colour patches: the first spare tile is tile 11 (column 11, row 0); the
    // first patch is its second one.
    renderer.resetTexture();
    TextureCandidate colours;
    colours.colorOnly = true;
    const std::uint8_t rgb[3][3] = {{255, 0, 0}, {0, 100, 0}, {0, 0, 201}};
    std::memcpy(colours.color, rgb, sizeof rgb);
    reconstruction::TextureRenderer::Uv uvs[3];
    const cv::Mat &texture = renderer.getTexture();
    for (int patch = 0; patch < 2; ++patch) {
        ASSERT_TRUE(renderer.paintColorPatch(colours, uvs));
        const int x0 = 11 * 640 + 2 * (patch + 1), y0 = 0;
        for (int i = 0; i < 3; ++i) {
            const int x = x0 + i % 2, y = y0 + i / 2;
            EXPECT_FLOAT_EQ(uvs[i][0], (x + 0.5f) / 7680.0f);
            EXPECT_FLOAT_EQ(uvs[i][1], 1.0f - (y + 0.5f) / 4800.0f);
            EXPECT_EQ(bgrAt(texture, x, y), cv::Vec3b(rgb[i][2], rgb[i][1], rgb[i][0]));
        }
        // The fourth pixel: halves of vertices 1 and 2, rounded to even (100.5 -> 100).
        EXPECT_EQ(bgrAt(texture, x0 + 1, y0 + 1), cv::Vec3b(100, 50, 0));
    }
    EXPECT_EQ(bgrAt(texture, 11 * 640, 0), cv::Vec3b(0, 0, 0)) << "patch 0 of the first spare tile stays free";
    // Capacity: (w / 2)(h / 2) per spare tile, less the first patch.
    EXPECT_EQ(renderer.patchCapacity(), 320LL * 200 * (144 - 11) - 1);
    EXPECT_EQ(bgrAt(renderer.images(), 11 * 640 + 2, 0), cv::Vec3b(0, 0, 0)) << "patches never reach the images";
}

TEST(TextureRenderer, PatchesNeverOverwriteImages) {
    odometry::SlamParameters p;
    // Two images of 200 x 120 fill a 2 x 2 grid... with 4 images no tile is spare.
    p.textureAtlasSize = 500;
    TextureRendererImpl renderer(p);
    for (int id = 1; id <= 4; ++id) renderer.addImage(id, *rgbImage(200, 120, cv::Vec3b(10 * id, 0, 0)));
    ASSERT_EQ(renderer.tiles(), 2);
    EXPECT_EQ(renderer.patchCapacity(), 0);
    // Room for 1000 patches: one refinement gives 12 spare tiles of 100 x 60.
    renderer.reserveColorPatches(1000);
    EXPECT_EQ(renderer.tiles(), 4);
    EXPECT_EQ(renderer.patchCapacity(), 12LL * 50 * 30 - 1);
    // Far more than fit: tiles are not refined below the minimum size, and the
    // patches that do not fit are refused.
    renderer.reserveColorPatches(1000000);
    EXPECT_EQ(renderer.tiles(), 4);
    renderer.resetTexture();
    const cv::Mat before = renderer.getTexture().clone();
    TextureCandidate colours;
    colours.colorOnly = true;
    std::memset(colours.color, 255, sizeof colours.color);
    reconstruction::TextureRenderer::Uv uvs[3];
    long long painted = 0;
    for (int i = 0; i < 20000; ++i) painted += renderer.paintColorPatch(colours, uvs) ? 1 : 0;
    EXPECT_EQ(painted, renderer.patchCapacity());
    const cv::Rect images(0, 0, 200, 120);
    EXPECT_EQ(cv::norm(renderer.getTexture()(images), before(images), cv::NORM_INF), 0.0) << "tile 0 intact";
}

// A texture handed out through getTexture (as a mesh takes it) stays as it
// was while it is held: the next one is drawn into another buffer. A buffer
// nobody holds any more is drawn again, clean: patches of its last texture
// below the rows of the images are gone. Two buffers serve alternately.
TEST(TextureRenderer, HeldTexturesStayAndBuffersComeBackClean) {
    odometry::SlamParameters p;
    p.textureAtlasSize = 500;  // 2 x 2 tiles of 200 x 120
    TextureRendererImpl renderer(p);
    renderer.addImage(1, *rgbImage(200, 120, cv::Vec3b(10, 20, 30)));
    renderer.resetTexture();
    TextureCandidate colours;
    colours.colorOnly = true;
    std::memset(colours.color, 200, sizeof colours.color);
    reconstruction::TextureRenderer::Uv uvs[3];
    // Tile 1 takes 100 x 60 patches less the first; the rest go to tile 2,
    // below the image's rows.
    for (int i = 0; i < 100 * 60 + 10; ++i) ASSERT_TRUE(renderer.paintColorPatch(colours, uvs));
    cv::Mat held = renderer.getTexture();
    const cv::Mat before = held.clone();
    ASSERT_GT(cv::norm(before(cv::Rect(0, 120, 200, 120)), cv::NORM_INF), 0.0) << "a patch below the image";

    renderer.resetTexture();
    EXPECT_NE(renderer.getTexture().data, held.data);
    EXPECT_EQ(cv::norm(renderer.getTexture(), renderer.images(), cv::NORM_INF), 0.0);
    ASSERT_TRUE(renderer.paintColorPatch(colours, uvs));
    EXPECT_EQ(cv::norm(held, before, cv::NORM_INF), 0.0) << "the held texture is unchanged";

    // Let go of: the buffers take turns, each drawn clean.
    const std::uint8_t *first = held.data, *second = renderer.getTexture().data;
    held.release();
    for (int round = 0; round < 4; ++round) {
        renderer.resetTexture();
        EXPECT_TRUE(renderer.getTexture().data == first || renderer.getTexture().data == second) << round;
        EXPECT_EQ(cv::norm(renderer.getTexture(), renderer.images(), cv::NORM_INF), 0.0) << round;
        for (int i = 0; i < 100 * 60 + 10; ++i) renderer.paintColorPatch(colours, uvs);
    }
}

TEST(TextureRenderer, BlendIsTheWeightedMeanOfTheCandidates) {
    odometry::SlamParameters p;
    TextureRendererImpl renderer(p);
    renderer.addImage(1, *rgbImage(640, 400, cv::Vec3b(100, 100, 100)));
    renderer.addImage(2, *rgbImage(640, 400, cv::Vec3b(201, 201, 201)));
    renderer.addImage(3, *rgbImage(640, 400, cv::Vec3b(0, 0, 0)));
    renderer.resetTexture();
    TextureCandidate a, b;
    a.keyFrameId = 1;
    b.keyFrameId = 2;
    a.weight = b.weight = 0.5f;
    const float uv[3][2] = {{0.2f, 0.2f}, {0.8f, 0.2f}, {0.5f, 0.8f}};
    std::memcpy(a.uv, uv, sizeof uv);
    std::memcpy(b.uv, uv, sizeof uv);
    reconstruction::TextureRenderer::FaceUv face;
    face.keyFrameId = 1;
    std::memcpy(face.uv, uv, sizeof uv);
    renderer.blendFace(face, {a, b});
    const cv::Rect tile = renderer.tileRect(renderer.tile(1));
    // Inside the triangle 50 + 100; outside the plain image.
    EXPECT_EQ(bgrAt(renderer.getTexture(), tile.x + 320, tile.y + 200), cv::Vec3b(150, 150, 150));
    EXPECT_EQ(bgrAt(renderer.getTexture(), tile.x + 20, tile.y + 20), cv::Vec3b(100, 100, 100));
    // The images themselves are untouched.
    EXPECT_EQ(bgrAt(renderer.images(), tile.x + 320, tile.y + 200), cv::Vec3b(100, 100, 100));
}

// The blend's own affine map and warp against OpenCV's getAffineTransform and
// warpAffine (bilinear, reflected border), bit for bit: random images and
// triangles, sources down to one pixel, shrinking, enlarging, flipping and
// near-degenerate maps, positions far outside the source.
struct WarpCase {
    const char *name;
    cv::Size source;
    cv::Size target;
    /// Triangle corners in the source, then in the target.
    cv::Point2f from[3];
    cv::Point2f to[3];
};

const WarpCase kWarpCases[] = {
    {"blend-sized", {12, 9}, {10, 8}, {{0.5f, 0.25f}, {11.2f, 1.0f}, {3.7f, 8.9f}}, {{0, 0}, {9.5f, 0.5f}, {2.25f, 7.75f}}},
    {"enlarged", {4, 3}, {40, 30}, {{0, 0}, {3, 0}, {0, 2}}, {{1, 1}, {38, 2}, {3, 29}}},
    {"shrunk", {60, 45}, {7, 5}, {{0, 0}, {59, 3}, {2, 44}}, {{0, 0}, {6, 0}, {0, 4}}},
    {"flipped", {20, 20}, {16, 16}, {{19, 0}, {0, 0}, {19, 19}}, {{0, 0}, {15, 0.3f}, {0.2f, 15}}},
    {"one pixel", {1, 1}, {5, 4}, {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {4, 0}, {0, 3}}},
    {"one row", {9, 1}, {6, 6}, {{0, 0}, {8, 0}, {0, 0.5f}}, {{0, 0}, {5, 0}, {0, 5}}},
    {"colour patch", {2, 2}, {14, 11}, {{0, 0}, {1, 0}, {0, 1}}, {{0.4f, 0.1f}, {13.2f, 2.5f}, {1.5f, 10.8f}}},
    {"near degenerate", {15, 15}, {12, 12}, {{0, 0}, {14, 14}, {7, 7.01f}}, {{0, 0}, {11, 0}, {0, 11}}},
    {"far outside", {8, 6}, {20, 20}, {{0, 0}, {1, 0}, {0, 1}}, {{-30, -20}, {-28, -20}, {-30, -18}}},
};

TEST(TextureRenderer, WarpIsOpenCVsBitForBit) {
    cv::RNG random(17);
    for (const WarpCase &c : kWarpCases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 20; ++trial) {
            cv::Mat source(c.source, CV_8UC3);
            random.fill(source, cv::RNG::UNIFORM, 0, 256);
            cv::Point2f from[3], to[3];
            for (int i = 0; i < 3; ++i) {
                // Trial 0 as given, the others jittered by up to half a pixel. y is drawn before x, in a
                // statement of its own, so that every compiler makes the same cases.
                const float jitter = trial == 0 ? 0.0f : 0.5f;
                const float fromY = random.uniform(-jitter, jitter);
                from[i] = c.from[i] + cv::Point2f(random.uniform(-jitter, jitter), fromY);
                const float toY = random.uniform(-jitter, jitter);
                to[i] = c.to[i] + cv::Point2f(random.uniform(-jitter, jitter), toY);
            }
            double map[6];
            reconstruction::affineTransform(from, to, map);
            const cv::Mat expectedMap = cv::getAffineTransform(from, to);
            ASSERT_EQ(std::memcmp(map, expectedMap.ptr<double>(), sizeof map), 0) << trial;

            // The source as a view inside a larger image, as the atlas's tiles are.
            cv::Mat atlas(c.source.height + 4, c.source.width + 6, CV_8UC3, cv::Scalar(1, 2, 3));
            cv::Mat view = atlas(cv::Rect(cv::Point(3, 2), c.source));
            source.copyTo(view);
            cv::Mat expected, warped(c.target, CV_8UC3, cv::Scalar::all(7));
            cv::warpAffine(view, expected, expectedMap, c.target, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
            reconstruction::warpBilinear(view, warped, map);
            EXPECT_EQ(cv::norm(warped, expected, cv::NORM_INF), 0.0) << trial;
        }
    }
}

TEST(TextureRenderer, TriangleFillIsOpenCVsBitForBit) {
    // Random triangles (small ones, as faces are, and large ones), then the
    // shapes where a scan-line fill goes wrong first: degenerate triangles,
    // flat tops and bottoms, corners on the border and outside the image.
    struct Case {
        const char *name;
        cv::Point corners[3];
    };
    const Case kCases[] = {
        {"one point", {{5, 5}, {5, 5}, {5, 5}}},
        {"horizontal line", {{1, 4}, {17, 4}, {9, 4}}},
        {"vertical line", {{3, 0}, {3, 13}, {3, 7}}},
        {"diagonal line", {{0, 0}, {8, 8}, {15, 15}}},
        {"flat top", {{2, 1}, {18, 1}, {9, 14}}},
        {"flat bottom", {{9, 0}, {1, 14}, {19, 14}}},
        {"steep sliver", {{0, 0}, {1, 15}, {2, 3}}},
        {"shallow sliver", {{0, 0}, {19, 1}, {5, 2}}},
        {"whole image", {{0, 0}, {19, 0}, {0, 15}}},
        {"clockwise", {{0, 15}, {19, 0}, {0, 0}}},
        {"corner outside", {{-4, 3}, {12, 2}, {6, 20}}},
    };
    cv::RNG random(29);
    auto check = [&](const cv::Point corners[3], int type, const cv::Size &size) {
        cv::Mat expected(size, type);
        random.fill(expected, cv::RNG::UNIFORM, 0, 256);
        cv::Mat filled = expected.clone();
        const cv::Scalar color(1, 200, 37, 255);
        cv::fillConvexPoly(expected, corners, 3, color, cv::LINE_8);
        reconstruction::fillTriangle(filled, corners, color);
        return cv::norm(filled, expected, cv::NORM_INF) == 0.0;
    };
    for (const int type : {CV_8UC1, CV_8UC3}) {
        for (const Case &c : kCases) EXPECT_TRUE(check(c.corners, type, {20, 16})) << c.name << " type " << type;
        for (int trial = 0; trial < 3000; ++trial) {
            // The height drawn before the width, in a statement of its own, so that every compiler makes
            // the same cases.
            const int height = 1 + random.uniform(0, 40);
            const cv::Size size(1 + random.uniform(0, 40), height);
            const int reach = trial % 2 ? 4 : std::max(size.width, size.height);
            cv::Point corners[3];
            corners[0] = {random.uniform(0, size.width), random.uniform(0, size.height)};
            for (int i = 1; i < 3; ++i) {
                corners[i].x = std::clamp(corners[0].x + random.uniform(-reach, reach + 1), 0, size.width - 1);
                corners[i].y = std::clamp(corners[0].y + random.uniform(-reach, reach + 1), 0, size.height - 1);
            }
            ASSERT_TRUE(check(corners, type, size))
                << "trial " << trial << ": " << corners[0] << corners[1] << corners[2] << " in " << size;
        }
    }
}

TEST(TextureRendererDeathTest, FirstImageLargerThanTheAtlas) {
    odometry::SlamParameters p;
    p.textureAtlasSize = 512;
    TextureRendererImpl renderer(p);
    EXPECT_DEATH(renderer.addImage(1, *rgbImage(512, 10, cv::Vec3b(0, 0, 0))), "Lumorix ERROR: x:47");
}

}  // namespace
