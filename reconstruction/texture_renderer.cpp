#include "reconstruction/texture_renderer_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace {

/// Tiles are not refined below this many pixels on their shorter side to make
/// room for colour patches.
constexpr int kMinPatchTileSide = 32;
/// Texture buffers the renderer keeps: the one a published mesh holds and
/// the one the next texture is drawn into.
constexpr std::size_t kTextureBuffers = 2;

/// Matrices whose pixels start zero, from calloc: large ones come straight
/// from the system as pages it commits on their first write.
class ZeroFilledAllocator final : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data && step[i] != cv::Mat::AUTO_STEP) total = step[i];
                else step[i] = total;
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        void *pixels = data ? data : std::calloc(total, 1);
        if (!pixels) throw std::bad_alloc();
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = static_cast<uchar *>(pixels);
        u->size = total;
        if (data) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }
    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
    void deallocate(cv::UMatData *u) const override {
        if (!u) return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) std::free(u->origdata);
        u->origdata = nullptr;
        delete u;
    }
};

/// An all-zero image; meshes may hold it beyond the renderer, so the
/// allocator lives as long as the process.
cv::Mat zeroImage(int rows, int cols) {
    static const ZeroFilledAllocator *allocator = new ZeroFilledAllocator();
    cv::Mat image;
    image.allocator = const_cast<ZeroFilledAllocator *>(allocator);
    image.create(rows, cols, CV_8UC3);
    return image;
}

/// True when `image` is the only holder of its pixels: nobody else can take
/// a new reference then.
bool soleHolder(const cv::Mat &image) {
    return image.u && __atomic_load_n(&image.u->refcount, __ATOMIC_ACQUIRE) == 1;
}

/// Every pixel of `view` to zero (cv::Mat::setTo takes a heap buffer for
/// wide views).
void clear(cv::Mat view) {
    const std::size_t bytes = static_cast<std::size_t>(view.cols) * view.elemSize();
    for (int y = 0; y < view.rows; ++y) std::memset(view.ptr(y), 0, bytes);
}

/// Rows [from, to) of `image` to zero.
void clearRows(cv::Mat &image, int from, int to) {
    if (to > from) clear(image.rowRange(from, to));
}

/// Half of a byte, rounded to the nearest integer, ties to even.
int half(std::uint8_t v) { return static_cast<int>(std::nearbyint(0.5 * v)); }

/// Vertex i of a patch at (i mod 2, i div 2) takes colour i (red first in the
/// candidate, stored blue first); (1, 1) the mean of vertices 1 and 2.
void drawPatch(cv::Mat &image, cv::Point origin, const TextureCandidate &candidate) {
    for (int i = 0; i < 3; ++i) {
        cv::Vec3b &p = image.at<cv::Vec3b>(origin.y + i / 2, origin.x + i % 2);
        for (int c = 0; c < 3; ++c) p[c] = candidate.color[i][2 - c];
    }
    const cv::Vec3b a = image.at<cv::Vec3b>(origin.y, origin.x + 1), b = image.at<cv::Vec3b>(origin.y + 1, origin.x);
    cv::Vec3b &mean = image.at<cv::Vec3b>(origin.y + 1, origin.x + 1);
    for (int c = 0; c < 3; ++c) mean[c] = cv::saturate_cast<std::uint8_t>(half(a[c]) + half(b[c]));
}

int reflect101(int p, int length) {
    if (static_cast<unsigned>(p) < static_cast<unsigned>(length)) return p;
    if (length == 1) return 0;
    do {
        p = p < 0 ? -p : 2 * length - p - 2;
    } while (static_cast<unsigned>(p) >= static_cast<unsigned>(length));
    return p;
}

void toBgr(const cv::Mat &image, cv::Mat &out) {
    cv::Mat eight = image;
    if (image.depth() == CV_16U) image.convertTo(eight, CV_8U, 1.0 / 257.0);
    else if (image.depth() != CV_8U) image.convertTo(eight, CV_8U, 255.0);
    switch (eight.channels()) {
    case 3: out = eight; break;
    case 1: cv::cvtColor(eight, out, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(eight, out, cv::COLOR_BGRA2BGR); break;
    default: LUMORIX_FATAL("invalid channels");
    }
}

}  // namespace

void affineTransform(const cv::Point2f from[3], const cv::Point2f to[3], double out[6]) {
    double a[6 * 6], b[6];
    for (int i = 0; i < 3; ++i) {
        const int j = i * 12, k = i * 12 + 6;
        a[j] = a[k + 3] = from[i].x;
        a[j + 1] = a[k + 4] = from[i].y;
        a[j + 2] = a[k + 5] = 1;
        a[j + 3] = a[j + 4] = a[j + 5] = 0;
        a[k] = a[k + 1] = a[k + 2] = 0;
        b[i * 2] = to[i].x;
        b[i * 2 + 1] = to[i].y;
    }
    cv::Mat x(6, 1, CV_64F, out);
    cv::solve(cv::Mat(6, 6, CV_64F, a), cv::Mat(6, 1, CV_64F, b), x);
}

namespace {

// One pixel of `size` bytes.
inline void setPixel(std::uint8_t *pixel, const std::uint8_t *color, int size) {
    for (int k = 0; k < size; ++k) pixel[k] = color[k];
}

// An 8-connected line from a to b, both inside the image, walked from left
// to right with Bresenham's error term as OpenCV's LineIterator walks it.
void drawLine8(cv::Mat &image, cv::Point a, cv::Point b, const std::uint8_t *color, int pixelSize) {
    if (b.x < a.x) std::swap(a, b);
    int dx = b.x - a.x, dy = b.y - a.y;
    std::ptrdiff_t along = pixelSize, across = static_cast<std::ptrdiff_t>(image.step);
    if (dy < 0) {
        dy = -dy;
        across = -across;
    }
    if (dy > dx) {
        std::swap(dx, dy);
        std::swap(along, across);
    }
    std::uint8_t *pixel = image.data + static_cast<std::size_t>(a.y) * image.step + static_cast<std::size_t>(a.x) * pixelSize;
    int error = dx - 2 * dy;
    for (int i = 0; i <= dx; ++i) {
        setPixel(pixel, color, pixelSize);
        // Always one step along the longer axis; one across when the error
        // turns negative.
        if (error < 0) {
            error += 2 * dx - 2 * dy;
            pixel += along + across;
        } else {
            error -= 2 * dy;
            pixel += along;
        }
    }
}

}  // namespace

void fillTriangle(cv::Mat &image, const cv::Point corners[3], const cv::Scalar &color) {
    constexpr int kShift = 16;
    constexpr std::int64_t kOne = std::int64_t{1} << kShift, kHalf = kOne >> 1;
    constexpr int kCorners = 3;
    const cv::Rect inside(0, 0, image.cols, image.rows);
    for (int i = 0; i < kCorners; ++i) {
        if (!inside.contains(corners[i]) || image.depth() != CV_8U || image.channels() > 4) {
            cv::fillConvexPoly(image, corners, kCorners, color, cv::LINE_8);
            return;
        }
    }
    const int pixelSize = static_cast<int>(image.elemSize());
    std::uint8_t rawColor[4];
    for (int k = 0; k < pixelSize; ++k) rawColor[k] = cv::saturate_cast<std::uint8_t>(color[k]);

    // The outline first: its pixels are set even where the scan lines below
    // miss them.
    int top = 0, yMax = corners[0].y;
    for (int i = 0; i < kCorners; ++i) {
        drawLine8(image, corners[(i + kCorners - 1) % kCorners], corners[i], rawColor, pixelSize);
        if (corners[i].y < corners[top].y) top = i;
        yMax = std::max(yMax, corners[i].y);
    }

    // Two edges walk down from the top corner, one each way round; each moves
    // on to the next corner below the current scan line when it ends.
    struct Edge {
        int corner, step;
        std::int64_t x, dx;
        int yEnd;
    } edges[2] = {{top, 1, -kOne, 0, corners[top].y}, {top, kCorners - 1, -kOne, 0, corners[top].y}};
    int edgesLeft = kCorners;
    int y = corners[top].y;
    do {
        for (Edge &edge : edges) {
            if (y < edge.yEnd) continue;
            int from = edge.corner, to = (from + edge.step) % kCorners;
            while (edgesLeft-- > 0) {
                const int yTo = corners[to].y;
                if (yTo > y) {
                    const std::int64_t xs = std::int64_t{corners[from].x} << kShift;
                    const std::int64_t xe = std::int64_t{corners[to].x} << kShift;
                    const std::int64_t rows = yTo - y;
                    edge.yEnd = yTo;
                    edge.dx = ((xe - xs) * 2 + rows) / (2 * rows);
                    edge.x = xs;
                    edge.corner = to;
                    break;
                }
                from = to;
                to = (to + edge.step) % kCorners;
            }
        }
        if (edgesLeft < 0) break;
        const int left = edges[0].x > edges[1].x ? 1 : 0;
        const int x1 = std::max(static_cast<int>((edges[left].x + kHalf) >> kShift), 0);
        const int x2 = std::min(static_cast<int>((edges[1 - left].x + kHalf) >> kShift), image.cols - 1);
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = x1; x <= x2; ++x) setPixel(row + static_cast<std::ptrdiff_t>(x) * pixelSize, rawColor, pixelSize);
        edges[0].x += edges[0].dx;
        edges[1].x += edges[1].dx;
    } while (++y <= yMax);
}

void warpBilinear(const cv::Mat &from, cv::Mat &to, const double forward[6]) {
    // The inverse map, as OpenCV forms it.
    double M[6] = {forward[0], forward[1], forward[2], forward[3], forward[4], forward[5]};
    double D = M[0] * M[4] - M[1] * M[3];
    D = D != 0 ? 1.0 / D : 0;
    const double a11 = M[4] * D, a22 = M[0] * D;
    M[0] = a11;
    M[1] *= -D;
    M[3] *= -D;
    M[4] = a22;
    const double b1 = -M[0] * M[2] - M[1] * M[5], b2 = -M[3] * M[2] - M[4] * M[5];
    M[2] = b1;
    M[5] = b2;

    constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kInterBits = 5, kInterSize = 1 << kInterBits;
    constexpr int kCoefBits = 15, kRoundDelta = kAbScale / kInterSize / 2;
    auto round = [](double v) { return static_cast<int>(std::lrint(v)); };
    const int width = from.cols, height = from.rows;
    const std::size_t step = from.step;
    for (int y = 0; y < to.rows; ++y) {
        const int x0 = round((M[1] * y + M[2]) * kAbScale) + kRoundDelta;
        const int y0 = round((M[4] * y + M[5]) * kAbScale) + kRoundDelta;
        std::uint8_t *out = to.ptr<std::uint8_t>(y);
        for (int x = 0; x < to.cols; ++x, out += 3) {
            const int X = (x0 + round(M[0] * x * kAbScale)) >> (kAbBits - kInterBits);
            const int Y = (y0 + round(M[3] * x * kAbScale)) >> (kAbBits - kInterBits);
            const int sx = std::clamp(X >> kInterBits, -32768, 32767), sy = std::clamp(Y >> kInterBits, -32768, 32767);
            const int fx = X & (kInterSize - 1), fy = Y & (kInterSize - 1);
            // (1 - fy)(1 - fx), (1 - fy) fx, fy (1 - fx), fy fx in 1/32768;
            // the first saturates to 32767 at (0, 0), as in OpenCV's table.
            const int w[4] = {std::min((kInterSize - fy) * (kInterSize - fx) * kInterSize, 32767),
                              (kInterSize - fy) * fx * kInterSize, fy * (kInterSize - fx) * kInterSize,
                              fy * fx * kInterSize};
            const int c0 = reflect101(sx, width) * 3, c1 = reflect101(sx + 1, width) * 3;
            const std::uint8_t *r0 = from.data + static_cast<std::size_t>(reflect101(sy, height)) * step;
            const std::uint8_t *r1 = from.data + static_cast<std::size_t>(reflect101(sy + 1, height)) * step;
            for (int k = 0; k < 3; ++k) {
                const int sum = r0[c0 + k] * w[0] + r0[c1 + k] * w[1] + r1[c0 + k] * w[2] + r1[c1 + k] * w[3];
                out[k] = cv::saturate_cast<std::uint8_t>((sum + (1 << (kCoefBits - 1))) >> kCoefBits);
            }
        }
    }
}

std::unique_ptr<TextureRenderer> TextureRenderer::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

cv::Point TextureRendererImpl::tileCoordinates(int tile) const {
    const int g = tilesPerSide / downscale;
    const int cells = g * g;
    const unsigned block = static_cast<unsigned>(tile / cells);
    const int inside = tile % cells;
    int x = 0, y = 0;
    for (int j = 0; 2 * j < 32 && (block >> (2 * j)) != 0; ++j) {
        if ((block >> (2 * j)) & 1u) x += 1 << j;
        if ((block >> (2 * j + 1)) & 1u) y += 1 << j;
    }
    return {g * x + inside % g, g * y + inside / g};
}

cv::Rect TextureRendererImpl::tileRect(int tile) const {
    const int w = imageAtlas.cols / tilesPerSide, h = imageAtlas.rows / tilesPerSide;
    const cv::Point c = tileCoordinates(tile);
    return {c.x * w, c.y * h, w, h};
}

int TextureRendererImpl::freeTexture() {
    for (std::size_t i = 0; i < textures.size(); ++i)
        if (soleHolder(textures[i].image) && textures[i].image.size() == imageAtlas.size()) return static_cast<int>(i);
    // Every buffer is held by a mesh (or of an old size): a new one, in place
    // of a buffer other than the current texture when the list is full.
    std::size_t slot = textures.size();
    if (slot >= kTextureBuffers) slot = current == 0 ? 1 : 0;
    else textures.emplace_back();
    textures[slot].image = zeroImage(imageAtlas.rows, imageAtlas.cols);
    textures[slot].rows = 0;
    return static_cast<int>(slot);
}

const cv::Mat &TextureRendererImpl::getTexture() const {
    static const cv::Mat none;
    return current < 0 ? none : textures[static_cast<std::size_t>(current)].image;
}

void TextureRendererImpl::growAtlas(const cv::Mat &image) {
    if (tilesPerSide == 0) {
        const int side = std::max(image.rows, image.cols);
        LUMORIX_ASSERT(side < static_cast<int>(parameters.textureAtlasSize), 47);
        tilesPerSide = static_cast<int>(parameters.textureAtlasSize) / side;
        imageAtlas = zeroImage(tilesPerSide * image.rows, tilesPerSide * image.cols);
        atlasRows = 0;
        current = freeTexture();
        return;
    }
    downscale *= 2;
    tilesPerSide *= 2;
    // The images at half size into the top-left quarter of a free buffer,
    // which becomes the atlas; the old atlas becomes that texture buffer.
    const int spare = freeTexture();
    Atlas &target = textures[static_cast<std::size_t>(spare)];
    clearRows(target.image, 0, target.rows);
    cv::Mat quarter = target.image(cv::Rect(0, 0, imageAtlas.cols / 2, imageAtlas.rows / 2));
    cv::resize(imageAtlas, quarter, quarter.size(), 0, 0, cv::INTER_LINEAR);
    std::swap(imageAtlas, target.image);
    target.rows = atlasRows;
    atlasRows = quarter.rows;
    current = spare;
}

void TextureRendererImpl::addImage(int keyFrameId, const lumorix::Bitmap &bitmap) {
    const cv::Mat image = bitmap.asOpenCV(true);
    toBgr(image, converted);
    int tile;
    const auto held = keyFrameTiles.find(keyFrameId);
    if (held != keyFrameTiles.end()) {
        tile = held->second;
    } else if (freeTiles.empty()) {
        if (tileCount >= tilesPerSide * tilesPerSide) growAtlas(converted);
        tile = tileCount++;
    } else {
        tile = freeTiles.back();
        freeTiles.pop_back();
    }
    keyFrameTiles[keyFrameId] = tile;
    const cv::Rect rect = tileRect(tile);
    atlasRows = std::max(atlasRows, rect.y + rect.height);
    cv::Mat view = imageAtlas(rect);
    // An image of another size than the tile is resized even at full scale: a
    // plain copy into the view would not draw it.
    if (converted.size() == view.size()) converted.copyTo(view);
    else cv::resize(converted, view, view.size(), 0, 0, cv::INTER_LINEAR);
}

void TextureRendererImpl::removeImage(int keyFrameId) {
    const auto it = keyFrameTiles.find(keyFrameId);
    if (it == keyFrameTiles.end()) return;
    freeTiles.push_back(it->second);
    keyFrameTiles.erase(it);
}

TextureRenderer::Uv TextureRendererImpl::toAtlasUv(int keyFrameId, const float uv[2]) const {
    if (keyFrameId == 0) return {0.0f, 0.0f};
    const auto it = keyFrameTiles.find(keyFrameId);
    if (it == keyFrameTiles.end()) throw std::out_of_range("key frame without a tile");
    const cv::Point c = tileCoordinates(it->second);
    const float n = static_cast<float>(tilesPerSide);
    return {(static_cast<float>(c.x) + uv[0]) / n, 1.0f - (1.0f - uv[1] + static_cast<float>(c.y)) / n};
}

void TextureRendererImpl::resetTexture() {
    patchTile = 0;
    patchIndex = 0;
    if (tilesPerSide == 0) return;
    // A copy of the images: the rows that may hold them, then zeros up to the
    // rows the buffer's last texture reached.
    current = freeTexture();
    Atlas &texture = textures[static_cast<std::size_t>(current)];
    if (atlasRows > 0) imageAtlas.rowRange(0, atlasRows).copyTo(texture.image.rowRange(0, atlasRows));
    clearRows(texture.image, atlasRows, texture.rows);
    texture.rows = atlasRows;
}

long long TextureRendererImpl::patchCapacity() const {
    if (tilesPerSide == 0) return 0;
    const long long perTile = static_cast<long long>(imageAtlas.cols / tilesPerSide / 2) *
                              static_cast<long long>(imageAtlas.rows / tilesPerSide / 2);
    const long long spare = static_cast<long long>(tilesPerSide) * tilesPerSide - tileCount +
                            static_cast<long long>(freeTiles.size());
    // The first patch after a reset is the second of the first spare tile.
    return std::max(0LL, perTile * spare - 1);
}

void TextureRendererImpl::reserveColorPatches(int count) {
    if (count <= 0 || tilesPerSide == 0) return;
    while (patchCapacity() < count) {
        const int w = imageAtlas.cols / tilesPerSide, h = imageAtlas.rows / tilesPerSide;
        if (std::min(w, h) / 2 < kMinPatchTileSide) return;
        growAtlas(imageAtlas);
    }
}

bool TextureRendererImpl::nextPatchOrigin(cv::Point &origin) {
    if (tilesPerSide == 0) return false;
    const int w = imageAtlas.cols / tilesPerSide, h = imageAtlas.rows / tilesPerSide;
    const int perRow = w / 2, perTile = perRow * (h / 2);
    if (perTile <= 0) return false;
    if (patchIndex >= perTile - 1) {
        ++patchTile;
        patchIndex = 0;
    } else {
        ++patchIndex;
    }
    const int free = static_cast<int>(freeTiles.size());
    const int tile = patchTile < free ? freeTiles[static_cast<std::size_t>(patchTile)] : tileCount - free + patchTile;
    // No spare tile left: nothing is painted, so no image tile is overwritten.
    if (tile >= tilesPerSide * tilesPerSide) return false;
    const cv::Point c = tileCoordinates(tile);
    origin = {c.x * w + 2 * (patchIndex % perRow), c.y * h + 2 * (patchIndex / perRow)};
    return true;
}

bool TextureRendererImpl::paintColorPatch(const TextureCandidate &candidate, Uv out[3]) {
    cv::Point origin;
    if (current < 0 || !nextPatchOrigin(origin)) return false;
    Atlas &drawn = textures[static_cast<std::size_t>(current)];
    drawPatch(drawn.image, origin, candidate);
    drawn.rows = std::max(drawn.rows, origin.y + 2);
    const float cols = static_cast<float>(drawn.image.cols), rows = static_cast<float>(drawn.image.rows);
    for (int i = 0; i < 3; ++i) {
        const float x = static_cast<float>(origin.x + i % 2), y = static_cast<float>(origin.y + i / 2);
        out[i] = {(x + 0.5f) / cols, 1.0f - (y + 0.5f) / rows};
    }
    return true;
}

cv::Point2f TextureRendererImpl::atlasPixel(int keyFrameId, const float uv[2]) const {
    const Uv a = toAtlasUv(keyFrameId, uv);
    // Every texture has the atlas's size.
    const float cols = static_cast<float>(imageAtlas.cols), rows = static_cast<float>(imageAtlas.rows);
    // The vertical position is one pixel up from the exact one.
    const float x = cols * a[0], y = (1.0f - a[1]) * rows - 1.0f;
    return {std::clamp(x, 0.0f, cols - 1.0f), std::clamp(y, 0.0f, rows - 1.0f)};
}

void TextureRendererImpl::blendFace(const FaceUv &face, const std::vector<TextureCandidate> &candidates) {
    if (tilesPerSide == 0 || current < 0) return;
    Atlas &drawn = textures[static_cast<std::size_t>(current)];
    destination.resize(3);
    for (int i = 0; i < 3; ++i) destination[i] = atlasPixel(face.keyFrameId, face.uv[i]);
    const cv::Rect d = cv::boundingRect(destination);
    if (d.empty()) return;

    if (patch.empty()) patch.create(2, 2, CV_8UC3);
    if (blendSource.empty() || blendSource.cols < d.width || blendSource.rows < d.height) {
        const int cols = std::max(d.width, std::max(blendSource.cols, 1));
        const int rows = std::max(d.height, std::max(blendSource.rows, 1));
        blendSource.create(rows, cols, CV_8UC3);
        blendSum.create(rows, cols, CV_8UC3);
        blendMask.create(rows, cols, CV_8UC3);
    }
    const cv::Rect view(0, 0, d.width, d.height);
    cv::Mat sourceView = blendSource(view), sumView = blendSum(view), maskView = blendMask(view);
    maskTriangle.resize(3);
    for (int i = 0; i < 3; ++i) {
        destination[i] -= cv::Point2f(static_cast<float>(d.x), static_cast<float>(d.y));
        maskTriangle[i] = cv::Point(static_cast<int>(destination[i].x), static_cast<int>(destination[i].y));
    }
    clear(sumView);
    clear(maskView);
    fillTriangle(maskView, maskTriangle.data(), cv::Scalar::all(1));

    patchTriangle = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
    source.resize(3);
    for (const TextureCandidate &candidate : candidates) {
        drawPatch(patch, cv::Point(0, 0), candidate);
        for (int i = 0; i < 3; ++i) source[i] = atlasPixel(candidate.keyFrameId, candidate.uv[i]);
        const cv::Rect s = cv::boundingRect(source);
        if (s.empty()) {
            std::fprintf(stderr, "Lumorix WARN: empty src rect\n");
            return;
        }
        for (auto &p : source) p -= cv::Point2f(static_cast<float>(s.x), static_cast<float>(s.y));
        affineTransform(candidate.colorOnly ? patchTriangle.data() : source.data(), destination.data(), affine);
        const cv::Mat from = candidate.colorOnly ? patch : imageAtlas(s);
        warpBilinear(from, sourceView, affine);
        sourceView.convertTo(sourceView, -1, static_cast<double>(candidate.weight));
        cv::add(sumView, sourceView, sumView);
    }
    cv::Mat target = drawn.image(d);
    sumView.copyTo(target, maskView);
    drawn.rows = std::max(drawn.rows, d.y + d.height);
}

}  // namespace reconstruction
