// The UV mapper's re-weighting on small grids of faces and its choice of
// redundant key frames.

#include "reconstruction/uv_mapper.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using reconstruction::TextureCandidate;
using reconstruction::UVMapper;

/// A grid of n x n squares, two triangles each: face 2 (row n + column) and
/// 2 (row n + column) + 1.
isoOctree::TriangleMesh grid(int n) {
    isoOctree::TriangleMesh mesh;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) mesh.vertices.push_back({float(x), float(y), 0.0f});
    auto vertex = [n](int x, int y) { return std::int64_t(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            mesh.triangles.push_back({vertex(x, y), vertex(x + 1, y), vertex(x + 1, y + 1)});
            mesh.triangles.push_back({vertex(x, y), vertex(x + 1, y + 1), vertex(x, y + 1)});
        }
    return mesh;
}

/// The mean of three vertex weights as the mapper forms it.
float mean3(float a, float b, float c) {
    float sum = 0.0f;
    for (float w : {a, b, c}) sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(w) / 3.0);
    return sum;
}

TextureCandidate candidate(int keyFrame, float weight) {
    TextureCandidate c;
    c.keyFrameId = keyFrame;
    c.weight = weight;
    return c;
}

std::vector<TextureCandidate> listOf(UVMapper &mapper, int face) {
    std::vector<TextureCandidate> out = {candidate(99, 9.0f)};
    mapper.getCandidates(face, out);
    return out;
}

TEST(UVMapper, CoverageAndSeamWeights) {
    const int n = 8;
    const isoOctree::TriangleMesh mesh = grid(n);
    const int faces = static_cast<int>(mesh.triangles.size());
    const auto mapper = UVMapper::create();
    const TextureCandidate defaults;
    EXPECT_EQ(defaults.weight, 1.0f);
    EXPECT_EQ(defaults.keyFrameId, 0);

    // Key frame 1 covers every face: no coverage edge, so its scores stay.
    // Key frame 2 covers one face in the middle: all its vertices are on the
    // edge of its coverage and it loses that face. Key frame 3 covers every
    // face and is better on the left column of squares only: one ring around
    // them keeps half its score, faces further right lose it. Face 0 gets
    // nothing.
    const int middle = 2 * (4 * n + 4);
    for (int f = 1; f < faces; ++f) {
        const int column = (f / 2) % n;
        mapper->addCandidate(f, candidate(1, 0.5f));
        mapper->addCandidate(f, candidate(3, column == 0 ? 0.8f : 0.25f));
        if (f == middle) mapper->addCandidate(f, candidate(2, 5.0f));
    }
    mapper->updateWeights(mesh);

    EXPECT_TRUE(listOf(*mapper, 0).empty()) << "a face without candidates";
    const auto centre = listOf(*mapper, middle);
    ASSERT_EQ(centre.size(), 1u) << "the isolated face of key frame 2 is gone, and 3 is far from its best faces";
    EXPECT_EQ(centre[0].keyFrameId, 1);
    EXPECT_FLOAT_EQ(centre[0].weight, 0.5f);

    // Left column, lower triangle of square (0, 3): key frame 3 first and
    // unchanged; key frame 1 is best from x = 1 on, so its vertex at x = 0 is
    // one ring out (0.5).
    const auto left = listOf(*mapper, 2 * (3 * n + 0));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].keyFrameId, 3);
    EXPECT_FLOAT_EQ(left[0].weight, 0.8f);
    EXPECT_FLOAT_EQ(left[1].weight, 0.5f * mean3(0.5f, 1.0f, 1.0f));
    // Second column, lower triangle of square (1, 3): for key frame 3 its
    // vertex at x = 1 is a seed (1), those at x = 2 one ring out (0.5).
    const auto next = listOf(*mapper, 2 * (3 * n + 1));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].keyFrameId, 1);
    EXPECT_FLOAT_EQ(next[0].weight, 0.5f);
    EXPECT_EQ(next[1].keyFrameId, 3);
    EXPECT_FLOAT_EQ(next[1].weight, 0.25f * mean3(1.0f, 0.5f, 0.5f));
    // Third column: x = 2 and 3, still one vertex in the ring.
    const auto third = listOf(*mapper, 2 * (3 * n + 2));
    ASSERT_EQ(third.size(), 2u);
    EXPECT_FLOAT_EQ(third[1].weight, 0.25f * mean3(0.5f, 0.0f, 0.0f));
    // Fourth column and beyond: key frame 3 is gone.
    for (int column = 3; column < n; ++column) {
        const auto far = listOf(*mapper, 2 * (3 * n + column));
        ASSERT_EQ(far.size(), 1u) << column;
        EXPECT_EQ(far[0].keyFrameId, 1);
    }

    mapper->clear();
    EXPECT_TRUE(listOf(*mapper, 1).empty());
}

TEST(UVMapper, CoverageRingsOfOneKeyFrame) {
    // Key frame 1 covers the whole 12 x 12 grid, key frame 2 a centred 10 x 10
    // block: its border vertices weigh 0, then 0.2, 0.4, ... inwards. The face
    // in the block's corner square has vertices on rings 0, 0 and 1.
    const int n = 12;
    const isoOctree::TriangleMesh mesh = grid(n);
    const auto mapper = UVMapper::create();
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (int k = 0; k < 2; ++k) {
                const int f = 2 * (y * n + x) + k;
                mapper->addCandidate(f, candidate(1, 0.001f));
                if (x >= 1 && x <= 10 && y >= 1 && y <= 10) mapper->addCandidate(f, candidate(2, 1.0f));
            }
    mapper->updateWeights(mesh);
    // Lower triangle of square (1, 1): vertices (1,1), (2,1), (2,2) on rings 0, 0, 1.
    auto corner = listOf(*mapper, 2 * (1 * n + 1));
    ASSERT_FALSE(corner.empty());
    EXPECT_EQ(corner[0].keyFrameId, 2);
    EXPECT_FLOAT_EQ(corner[0].weight, mean3(0.0f, 0.0f, 0.2f));
    // Lower triangle of square (6, 6): (6, 6) is past the fifth ring (1),
    // (7, 6) and (7, 7) on the fifth (0.8).
    auto inner = listOf(*mapper, 2 * (6 * n + 6));
    ASSERT_FALSE(inner.empty());
    EXPECT_EQ(inner[0].keyFrameId, 2);
    EXPECT_FLOAT_EQ(inner[0].weight, mean3(1.0f, 0.8f, 0.8f));
    // Key frame 1 is first only outside the block: it keeps its score there
    // and loses the faces more than one ring inside.
    EXPECT_EQ(inner.size(), 1u);
    const auto outside = listOf(*mapper, 0);
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_FLOAT_EQ(outside[0].weight, 0.001f);
}

/// Disjoint triangles; every key frame has a candidate on every face, so no
/// coverage edge exists, and face f prefers key frame best[f].
void preferring(UVMapper &mapper, isoOctree::TriangleMesh &mesh, const std::vector<int> &keyFrames,
                const std::vector<int> &best) {
    mesh = {};
    for (std::size_t f = 0; f < best.size(); ++f) {
        const auto v = static_cast<std::int64_t>(3 * f);
        mesh.triangles.push_back({v, v + 1, v + 2});
        for (int k = 0; k < 3; ++k) mesh.vertices.push_back({float(f), float(k), 0.0f});
        for (int k : keyFrames) mapper.addCandidate(static_cast<int>(f), candidate(k, k == best[f] ? 1.0f : 0.5f));
    }
    mapper.updateWeights(mesh);
}

TEST(UVMapper, RedundantKeyFrames) {
    struct Case {
        const char *name;
        std::vector<int> keyFrames;
        std::vector<int> counts;
        int keep;
        std::vector<int> removed;
    } cases[] = {
        {"enough room", {1, 2, 3}, {1, 1, 1}, 3, {}},
        {"tie on the first key frame stops", {1, 2, 3}, {0, 0, 5}, 1, {}},
        {"recounted after each removal", {1, 2, 3, 4}, {7, 1, 1, 9}, 2, {2, 3}},
        {"the last key frame stops", {1, 2, 3}, {5, 1, 4}, 1, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> best;
        for (std::size_t i = 0; i < c.keyFrames.size(); ++i) best.insert(best.end(), c.counts[i], c.keyFrames[i]);
        const auto mapper = UVMapper::create();
        isoOctree::TriangleMesh mesh;
        preferring(*mapper, mesh, c.keyFrames, best);
        std::vector<int> removed = {42};
        mapper->selectRedundantKeyFrames(c.keep, removed);
        EXPECT_EQ(removed, c.removed);
    }
}

}  // namespace
