// Octree subsampling, normal estimation, spectral filter, matcher, outlier
// filters and module parameters, each against an independent evaluation.

#include <algorithm>
#include <functional>
#include <string>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/icp/matcher/filters.hpp"
#include "slam/icp/matcher/kd_tree.hpp"
#include "slam/icp/matcher/matching.hpp"
#include "slam/icp/matcher/parameters.hpp"
#include "slam/icp/matcher/scene_test_support.hpp"
#include "util/sanitizers.hpp"

namespace pm {
namespace {

TEST(PointMatcherParameters, NumbersRoundTripThroughSixDigitText) {
    EXPECT_EQ(toText(0.15f), "0.15");
    EXPECT_EQ(toText(0.001f), "0.001");
    EXPECT_EQ(toText(0.78f), "0.78");
    EXPECT_EQ(toText(1e-7), "1e-07");
    EXPECT_EQ(toText(3.14159265), "3.14159");
    EXPECT_EQ(toText(20LL), "20");
    // The text of a float reads back to the same float for the registry's
    // defaults.
    for (float value : {0.15f, 0.001f, 0.85f, 0.78f, 0.35f, 0.1f, 3.0f}) {
        EXPECT_EQ(float(readDouble(Parameters{{"v", toText(double(value))}}, "v", 0.0, 0.0, 10.0)), value) << value;
    }
}

TEST(PointMatcherParameters, OutOfRangeAndMalformedValuesAreRefused) {
    struct Case {
        const char *what;
        std::function<void()> make;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"trim ratio 0", [] { TrimmedDistOutlierFilter(Parameters{{"ratio", "0"}}); }, true},
        {"trim ratio 1e-07", [] { TrimmedDistOutlierFilter(Parameters{{"ratio", "1e-07"}}); }, false},
        {"trim ratio 1", [] { TrimmedDistOutlierFilter(Parameters{{"ratio", "1"}}); }, false},
        {"trim ratio 1.5", [] { TrimmedDistOutlierFilter(Parameters{{"ratio", "1.5"}}); }, true},
        {"max angle 3.2", [] { SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "3.2"}}); }, true},
        {"max angle 0", [] { SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "0"}}); }, false},
        {"max angle -0.1", [] { SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "-0.1"}}); }, true},
        {"knn 2", [] { SurfaceNormalFilter(Parameters{{"knn", "2"}}); }, true},
        {"knn 3", [] { SurfaceNormalFilter(Parameters{{"knn", "3"}}); }, false},
        {"knn 3.5", [] { SurfaceNormalFilter(Parameters{{"knn", "3.5"}}); }, true},
        {"negative max distance", [] { KDTreeMatcher(Parameters{{"maxDist", "-0.01"}}); }, true},
        {"text distance", [] { KDTreeMatcher(Parameters{{"maxDist", "abc"}}); }, true},
        {"nan distance", [] { KDTreeMatcher(Parameters{{"maxDist", "nan"}}); }, true},
        {"negative node size", [] { OctreeGridFilter(Parameters{{"maxSizeByNode", "-1"}}); }, true},
        {"build parallel 2", [] { OctreeGridFilter(Parameters{{"buildParallel", "2"}}); }, true},
        {"spectral keeps labels", [] { SpectralFilter(Parameters{{"keepLabels", "1"}}); }, true},
    };
    for (const Case &c : cases) {
        if (c.refused) {
            EXPECT_THROW(c.make(), ParameterError) << c.what;
        } else {
            EXPECT_NO_THROW(c.make()) << c.what;
        }
    }
}

// The leaf rule evaluated point by point: each point's child path down to
// the depth where cells reach the node size; its leaf is the shortest prefix
// that no other point shares (or the full path); a leaf keeps its smallest
// index; leaves come in lexicographic path order.
std::vector<std::uint32_t> octreeByLeafRule(const Matrix4Xf &points, float maxSize) {
    const Eigen::Index n = points.cols();
    Eigen::Vector3f lo = points.topRows<3>().rowwise().minCoeff(), hi = points.topRows<3>().rowwise().maxCoeff();
    const Eigen::Vector3f rootCentre = (lo + hi) * 0.5f;
    const float rootHalf = (hi - lo).maxCoeff() * 0.5f;
    std::vector<std::vector<std::uint8_t>> paths(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Vector3f c = rootCentre;
        float half = rootHalf;
        while (2.0f * half > maxSize) {
            const Eigen::Vector3f p = points.col(i).head<3>();
            const int a = (p.x() > c.x() ? 1 : 0) | (p.y() > c.y() ? 2 : 0) | (p.z() > c.z() ? 4 : 0);
            paths[std::size_t(i)].push_back(std::uint8_t(a));
            const float q = half * 0.5f;
            c = c + Eigen::Vector3f((a & 1) ? q : -q, (a & 2) ? q : -q, (a & 4) ? q : -q);
            half = q;
        }
    }
    std::vector<std::uint32_t> order(static_cast<std::size_t>(n));
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return paths[a] < paths[b]; });
    // Shortest unshared prefix: one longer than the common prefix with the
    // sorted neighbours.
    auto common = [&](std::uint32_t a, std::uint32_t b) {
        const auto &x = paths[a], &y = paths[b];
        std::size_t k = 0;
        while (k < x.size() && k < y.size() && x[k] == y[k]) ++k;
        return k;
    };
    std::vector<std::vector<std::uint8_t>> leafOf(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < order.size(); ++j) {
        std::size_t shared = 0;
        if (j > 0) shared = std::max(shared, common(order[j], order[j - 1]));
        if (j + 1 < order.size()) shared = std::max(shared, common(order[j], order[j + 1]));
        const auto &path = paths[order[j]];
        leafOf[order[j]].assign(path.begin(), path.begin() + std::ptrdiff_t(std::min(path.size(), shared + 1)));
    }
    std::map<std::vector<std::uint8_t>, std::uint32_t> leaves;
    for (std::uint32_t i = 0; i < std::uint32_t(n); ++i) {
        auto it = leaves.find(leafOf[i]);
        if (it == leaves.end()) leaves.emplace(leafOf[i], i);
    }
    std::vector<std::uint32_t> kept;
    for (const auto &entry : leaves) kept.push_back(entry.second);
    return kept;
}

TEST(PointMatcherOctree, EqualsTheLeafRuleOnAMillionPoints) {
#if LUMORIX_SANITIZED
    const int count = 100000;  // the sanitizer builds run a cut
#else
    const int count = 1000000;
#endif
    // Clustered points (dense blobs and sparse outliers) with normals, so
    // that leaves of one point and leaves at full depth both occur.
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.3f);
    std::uniform_real_distribution<float> wide(-6.0f, 6.0f);
    DataPoints cloud(static_cast<std::size_t>(count));
    cloud.normals.resize(3, count);
    for (int i = 0; i < count; ++i) {
        // Components drawn z first, one statement each (here and below), so
        // that every compiler builds the same clouds.
        Eigen::Vector3f p;
        if (i % 10 == 0) {
            const float z = wide(rng), y = wide(rng);
            p = Eigen::Vector3f(wide(rng), y, z);
        } else {
            const float z = gauss(rng), y = gauss(rng);
            p = Eigen::Vector3f(float(i % 3), 0.0f, 1.0f) + Eigen::Vector3f(gauss(rng), y, z);
        }
        cloud.features.col(i).head<3>() = p;
        cloud.normals.col(i) = Eigen::Vector3f(float(i), 0.0f, 0.0f);
    }
    OctreeGridFilter octree(Parameters{{"maxSizeByNode", toText(0.1)}, {"buildParallel", "0"}});
    const DataPoints out = octree.filter(cloud);
    const std::vector<std::uint32_t> expected = octreeByLeafRule(cloud.features, 0.1f);
    ASSERT_EQ(out.size(), expected.size());
    ASSERT_TRUE(out.hasNormals());
    for (std::size_t j = 0; j < expected.size(); ++j) {
        // The normal carries the input index.
        ASSERT_EQ(out.normals(0, Eigen::Index(j)), float(expected[j])) << j;
        ASSERT_EQ(out.features.col(Eigen::Index(j)), cloud.features.col(expected[j])) << j;
    }
    EXPECT_GT(expected.size(), std::size_t(count / 100));
    EXPECT_LT(expected.size(), std::size_t(count));
}

// A node size tiny beside the extent: deeper than the path sort goes, so the
// recursion cuts the tree; pairs of points closer than a node and exact
// copies share leaves.
TEST(PointMatcherOctree, DeepTreesEqualTheLeafRule) {
    const int count = 20000;
    const float nodeSize = 0.001f;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> wide(-6.0f, 6.0f);
    std::uniform_real_distribution<float> near(-0.0004f, 0.0004f);
    DataPoints cloud(static_cast<std::size_t>(count));
    cloud.normals.resize(3, count);
    for (int i = 0; i < count; ++i) {
        const float z = wide(rng), y = wide(rng);
        Eigen::Vector3f p(wide(rng), y, z);
        if (i % 3 == 1) {
            const float dz = near(rng), dy = near(rng);
            p = cloud.features.col(i - 1).head<3>() + Eigen::Vector3f(near(rng), dy, dz);
        }
        if (i % 3 == 2) p = cloud.features.col(i - 1).head<3>();
        cloud.features.col(i).head<3>() = p;
        cloud.normals.col(i) = Eigen::Vector3f(float(i), 0.0f, 0.0f);
    }
    const Eigen::Vector3f extent =
        cloud.features.topRows<3>().rowwise().maxCoeff() - cloud.features.topRows<3>().rowwise().minCoeff();
    ASSERT_GT(extent.maxCoeff() / nodeSize, float(1 << OctreeGridFilter::kMaxKeyDepth));
    OctreeGridFilter octree(Parameters{{"maxSizeByNode", toText(double(nodeSize))}});
    const DataPoints out = octree.filter(cloud);
    const std::vector<std::uint32_t> expected = octreeByLeafRule(cloud.features, nodeSize);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) {
        ASSERT_EQ(out.normals(0, Eigen::Index(j)), float(expected[j])) << j;
    }
    EXPECT_LT(expected.size(), std::size_t(count));
}

// Far from the origin, where rounding merges neighbouring cell centres (the
// sort then takes each point's way down level by level), and near it.
TEST(PointMatcherOctree, CloudsFarFromTheOriginEqualTheLeafRule) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> wide(-40.0f, 40.0f);
    for (const float offset : {0.0f, 3e5f, 2e6f}) {
        SCOPED_TRACE(offset);
        const int count = 30000;
        DataPoints cloud(static_cast<std::size_t>(count));
        cloud.normals.resize(3, count);
        for (int i = 0; i < count; ++i) {
            const float z = 0.1f * wide(rng), y = wide(rng);
            cloud.features.col(i).head<3>() = Eigen::Vector3f(offset + wide(rng), y, z);
            if (i % 4 == 3) cloud.features.col(i) = cloud.features.col(i - 1);
            cloud.normals.col(i) = Eigen::Vector3f(float(i), 0.0f, 0.0f);
        }
        OctreeGridFilter octree(Parameters{{"maxSizeByNode", "0.1"}});
        const DataPoints out = octree.filter(cloud);
        const std::vector<std::uint32_t> expected = octreeByLeafRule(cloud.features, 0.1f);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t j = 0; j < expected.size(); ++j) {
            ASSERT_EQ(out.normals(0, Eigen::Index(j)), float(expected[j])) << j;
        }
        EXPECT_LT(expected.size(), std::size_t(count));
    }
}

TEST(PointMatcherOctree, SmallCasesAndNonFinitePoints) {
    OctreeGridFilter octree(Parameters{{"maxSizeByNode", "0.5"}});
    // Two points in one 0.5 m cell: the first in input order stays.
    DataPoints two(3);
    two.features.col(0) << 0.0f, 0.0f, 0.0f, 1.0f;
    two.features.col(1) << 0.1f, 0.1f, 0.1f, 1.0f;
    two.features.col(2) << 0.05f, 0.05f, 0.05f, 1.0f;
    DataPoints out = octree.filter(two);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.features.col(0), two.features.col(0));
    // Identical points: one survives.
    DataPoints same(4);
    for (int i = 0; i < 4; ++i) same.features.col(i) << 1.0f, 2.0f, 3.0f, 1.0f;
    EXPECT_EQ(octree.filter(same).size(), 1u);
    // Non-finite points are dropped instead of spoiling the bounding box.
    DataPoints bad = two;
    bad.features(0, 1) = std::numeric_limits<float>::quiet_NaN();
    bad.features(2, 2) = std::numeric_limits<float>::infinity();
    out = octree.filter(bad);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.features.col(0), two.features.col(0));
    // Points in opposite corners of a 4 m cube stay apart, child 0 first.
    DataPoints corners(2);
    corners.features.col(0) << 2.0f, 2.0f, 2.0f, 1.0f;
    corners.features.col(1) << -2.0f, -2.0f, -2.0f, 1.0f;
    out = octree.filter(corners);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.features(0, 0), -2.0f);
    EXPECT_TRUE(octree.filter(DataPoints()).empty());
}

double angleDegrees(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return std::acos(std::clamp(double(a.normalized().dot(b.normalized())), -1.0, 1.0)) * 180.0 / M_PI;
}

TEST(PointMatcherNormals, SpheresAndPlanesWithinTwoDegreesFacingTheSensor) {
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    // A sphere of radius 1 m around (0, 0, 4) seen from the origin, and a
    // tilted plane.
    // The sphere as a depth camera at the origin sees it: rays on a grid,
    // the first hit kept.
    std::vector<Eigen::Vector3f> spherePoints;
    std::vector<Eigen::Vector3f> truth;
    const Eigen::Vector3f centre(0.0f, 0.0f, 4.0f);
    for (float u = -0.24f; u <= 0.24f; u += 0.004f) {
        for (float v = -0.24f; v <= 0.24f; v += 0.004f) {
            const Eigen::Vector3f d = Eigen::Vector3f(u, v, 1.0f).normalized();
            const float b = d.dot(centre), c = centre.squaredNorm() - 1.0f, disc = b * b - c;
            if (disc < 0.04f) continue;  // grazing rays left out
            const Eigen::Vector3f p = (b - std::sqrt(disc)) * d;
            spherePoints.push_back(p);
            truth.push_back((p - centre).normalized());
        }
    }
    const int count = int(spherePoints.size());
    DataPoints cloud(static_cast<std::size_t>(2 * count));
    for (int i = 0; i < count; ++i) cloud.features.col(i).head<3>() = spherePoints[std::size_t(i)];
    const Eigen::Vector3f n = Eigen::Vector3f(0.2f, -0.3f, 1.0f).normalized();
    const Eigen::Vector3f u = n.unitOrthogonal(), v = n.cross(u);
    std::uniform_real_distribution<float> unit(-1.5f, 1.5f);
    for (int i = 0; i < count; ++i) {
        const float alongV = unit(rng), alongU = unit(rng);
        const Eigen::Vector3f p = Eigen::Vector3f(3.0f, 0.0f, 3.0f) + alongU * u + alongV * v;
        cloud.features.col(count + i).head<3>() = p;
        truth.push_back(n.dot(-p) >= 0.0f ? n : Eigen::Vector3f(-n));
    }
    ObservationDirectionFilter observation(Parameters{});
    SurfaceNormalFilter normals(Parameters{{"knn", "7"}, {"maxDist", "0.3"}});
    ASSERT_GT(count, 5000);
    OrientNormalsFilter orient(Parameters{});
    const DataPoints out = orient.filter(normals.filter(observation.filter(cloud)));
    ASSERT_TRUE(out.hasNormals());
    double worst = 0.0;
    for (Eigen::Index i = 0; i < out.normals.cols(); ++i) {
        ASSERT_GT(out.normals.col(i).norm(), 0.5f) << i;
        worst = std::max(worst, angleDegrees(out.normals.col(i), truth[std::size_t(i)]));
    }
    EXPECT_LT(worst, 2.0);
}

TEST(PointMatcherNormals, DegenerateNeighbourhoodsGiveZeroNormals) {
    // Points on a line: rank 1. An isolated point: fewer than three
    // neighbours within the distance.
    DataPoints cloud(11);
    for (int i = 0; i < 10; ++i) cloud.features.col(i) << 0.01f * float(i), 0.0f, 1.0f, 1.0f;
    cloud.features.col(10) << 5.0f, 5.0f, 5.0f, 1.0f;
    SurfaceNormalFilter normals(Parameters{{"knn", "5"}, {"maxDist", "0.5"}});
    const DataPoints out = normals.filter(cloud);
    for (Eigen::Index i = 0; i < 11; ++i) EXPECT_EQ(out.normals.col(i), Eigen::Vector3f::Zero()) << i;
    // Orientation without observation directions is refused.
    EXPECT_THROW(OrientNormalsFilter(Parameters{}).filter(out), DescriptorError);
}

TEST(PointMatcherSpectral, KeepsEveryPointAndBelowFiftyReturnsTheCloudWithoutNormals) {
    SpectralFilter spectral(Parameters{{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
    DataPoints small = test::samplePlanes(test::roomPlanes(), 49, 1);
    const DataPoints unchanged = spectral.filter(small);
    EXPECT_EQ(unchanged.features, small.features);
    EXPECT_FALSE(unchanged.hasNormals());

    DataPoints cloud = test::samplePlanes({test::roomPlanes()[0]}, 3000, 2);  // the floor, normal +z
    cloud.features.row(2).array() -= 1.5f;  // the sensor 1.5 m above it
    const DataPoints out = spectral.filter(cloud);
    ASSERT_EQ(out.size(), cloud.size());
    ASSERT_TRUE(out.hasNormals());
    EXPECT_EQ(out.features, cloud.features);
    for (Eigen::Index i = 0; i < out.normals.cols(); ++i) {
        ASSERT_LT(angleDegrees(out.normals.col(i), Eigen::Vector3f::UnitZ()), 2.0) << i;
    }
}

TEST(PointMatcherMatcher, ExactNearestNeighbourWithinTheDistance) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    DataPoints reference(2000), reading(500);
    for (Eigen::Index i = 0; i < 2000; ++i) reference.features.col(i).head<3>() << unit(rng), unit(rng), unit(rng);
    for (Eigen::Index i = 0; i < 500; ++i) reading.features.col(i).head<3>() << unit(rng), unit(rng), 1.5f * unit(rng);
    KDTreeMatcher matcher(Parameters{{"maxDist", toText(0.08)}});
    matcher.init(reference);
    Matches matches;
    matcher.findClosests(reading, matches);
    ASSERT_EQ(matches.size(), 500u);
    int none = 0;
    for (Eigen::Index i = 0; i < 500; ++i) {
        float best = std::numeric_limits<float>::infinity();
        for (Eigen::Index j = 0; j < 2000; ++j) {
            best = std::min(best, (reading.features.col(i) - reference.features.col(j)).squaredNorm());
        }
        if (best > 0.08f * 0.08f) {
            EXPECT_EQ(matches.ids[std::size_t(i)], -1);
            EXPECT_TRUE(std::isinf(matches.squaredDistances[std::size_t(i)]));
            ++none;
        } else {
            ASSERT_GE(matches.ids[std::size_t(i)], 0);
            EXPECT_FLOAT_EQ(matches.squaredDistances[std::size_t(i)], best);
        }
    }
    EXPECT_GT(none, 10);
    EXPECT_LT(none, 490);

    // Earlier matches only bound the searches: hints from a slightly moved
    // reading, wrong ones (far points, out of range, none) give the same.
    DataPoints moved = reading;
    moved.features.row(0).array() += 0.01f;
    Matches hinted;
    matcher.findClosests(moved, hinted);
    matcher.findClosestsNear(reading, hinted);
    EXPECT_EQ(hinted.ids, matches.ids);
    EXPECT_EQ(hinted.squaredDistances, matches.squaredDistances);
    for (std::size_t i = 0; i < hinted.size(); ++i) hinted.ids[i] = std::int32_t(i % 3 == 0 ? 1999 : i % 3 == 1 ? 5000 : -1);
    matcher.findClosestsNear(reading, hinted);
    EXPECT_EQ(hinted.ids, matches.ids);
    EXPECT_EQ(hinted.squaredDistances, matches.squaredDistances);

    // A point exactly at the distance matches.
    DataPoints one(1), query(1);
    one.features.col(0).head<3>() << 0.0f, 0.0f, 0.0f;
    query.features.col(0).head<3>() << 0.08f, 0.0f, 0.0f;
    matcher.init(one);
    matcher.findClosests(query, matches);
    EXPECT_EQ(matches.ids[0], 0);
    query.features(0, 0) = std::nextafter(0.08f, 1.0f);
    matcher.findClosests(query, matches);
    EXPECT_EQ(matches.ids[0], -1);
}

// Matches carried through small moves (kept where a point moved less than
// its keep radius, searched otherwise) against a brute-force search; matches
// of another tree are searched afresh.
TEST(PointMatcherMatcher, MatchesThroughSmallMovesEqualABruteForceSearch) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    DataPoints reference(3000), reading(800);
    for (Eigen::Index i = 0; i < 3000; ++i) {
        // Two planes and a scatter, so that some points have close second neighbours.
        const float z = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 0.3f : unit(rng);
        reference.features.col(i).head<3>() << unit(rng), unit(rng), z;
    }
    for (Eigen::Index i = 0; i < 800; ++i) reading.features.col(i).head<3>() << unit(rng), unit(rng), 0.4f * unit(rng);
    const float maxDist = 0.1f;
    KDTreeMatcher matcher(Parameters{{"maxDist", toText(double(maxDist))}});
    matcher.init(reference);
    const auto check = [&](const DataPoints &queries, const Matches &matches, int step) {
        ASSERT_EQ(matches.size(), queries.size());
        for (Eigen::Index i = 0; i < queries.features.cols(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            for (Eigen::Index j = 0; j < reference.features.cols(); ++j) {
                best = std::min(best, (queries.features.col(i) - reference.features.col(j)).squaredNorm());
            }
            const std::int32_t id = matches.ids[std::size_t(i)];
            if (best > maxDist * maxDist) {
                EXPECT_EQ(id, -1) << "step " << step << ", point " << i;
            } else {
                ASSERT_GE(id, 0) << "step " << step << ", point " << i;
                EXPECT_FLOAT_EQ((queries.features.col(i) - reference.features.col(id)).squaredNorm(), best)
                    << "step " << step << ", point " << i;
                EXPECT_FLOAT_EQ(matches.squaredDistances[std::size_t(i)], best) << "step " << step << ", point " << i;
            }
        }
    };
    Matches matches;
    matcher.findClosests(reading, matches);
    check(reading, matches, 0);
    DataPoints moved = reading;
    for (int step = 1; step <= 6; ++step) {
        // Turns of 0.3 degrees and moves of 2 mm, then one of 5 cm.
        const float angle = 0.3f * float(M_PI) / 180.0f;
        const Eigen::Matrix3f r = Eigen::AngleAxisf(angle, Eigen::Vector3f(0.3f, -0.2f, 1.0f).normalized()).toRotationMatrix();
        const Eigen::Vector3f t = step == 6 ? Eigen::Vector3f(0.05f, 0.0f, 0.0f) : Eigen::Vector3f(0.002f, -0.001f, 0.001f);
        moved.features.topRows<3>() = (r * moved.features.topRows<3>()).colwise() + t;
        matcher.findClosestsNear(moved, matches);
        check(moved, matches, step);
    }

    DataPoints other = reference;
    other.features.row(2).array() += 0.05f;
    KDTreeMatcher second(Parameters{{"maxDist", toText(double(maxDist))}});
    second.init(other);
    Matches fresh;
    second.findClosests(moved, fresh);
    second.findClosestsNear(moved, matches);  // the first matcher's
    EXPECT_EQ(matches.ids, fresh.ids);
    EXPECT_EQ(matches.squaredDistances, fresh.squaredDistances);
}

// One tree rebuilt over sets that shrink, grow past its storage and
// degenerate (every point equal, a plane, fewer points than a leaf holds,
// none): nearest, bounded nearest and k nearest equal a brute-force search.
TEST(PointMatcherKdTree, RebuildsAnswerLikeABruteForceSearch) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    struct Case {
        const char *name;
        int count;
        std::function<Eigen::Vector3f(int)> point;
    };
    const Case cases[] = {
        // Components drawn z first, one statement each, so that every
        // compiler builds the same sets and queries.
        {"random", 2000,
         [&](int) {
             const float z = unit(rng), y = unit(rng);
             return Eigen::Vector3f(unit(rng), y, z);
         }},
        {"fewer than a leaf", 7,
         [&](int) {
             const float z = unit(rng), y = unit(rng);
             return Eigen::Vector3f(unit(rng), y, z);
         }},
        {"one", 1, [&](int) { return Eigen::Vector3f(0.5f, -0.25f, 0.0f); }},
        {"larger than before", 5000,
         [&](int) {
             const float z = 0.2f * unit(rng), y = unit(rng);
             return Eigen::Vector3f(unit(rng), y, z);
         }},
        {"all equal", 300, [&](int) { return Eigen::Vector3f(0.1f, 0.2f, 0.3f); }},
        {"plane", 1500,
         [&](int) {
             const float y = unit(rng);
             return Eigen::Vector3f(unit(rng), y, 0.0f);
         }},
        {"two clusters", 800,
         [&](int i) { return Eigen::Vector3f(i % 2 ? 1.0f : -1.0f, 0.0f, 0.001f * float(i % 5)); }},
        {"none", 0, [&](int) { return Eigen::Vector3f::Zero(); }},
    };
    KdTree tree;
    std::vector<std::uint32_t> indices;
    std::vector<float> distances;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix4Xf points(4, c.count);
        for (int i = 0; i < c.count; ++i) points.col(i) << c.point(i), 1.0f;
        tree.build(points);
        ASSERT_EQ(tree.size(), std::size_t(c.count));
        for (int q = 0; q < 200; ++q) {
            const float qz = 1.2f * unit(rng), qy = 1.2f * unit(rng);
            const Eigen::Vector3f query(1.2f * unit(rng), qy, qz);
            // The exact squared distances (float coordinates, differences and
            // squares exact in double). The tree sums three float squares of
            // rounded differences: at most about five roundings of 2^-24
            // relative, all terms positive, however the compiler contracts the
            // sum into fused multiply-adds. Equal means within 4 float epsilons
            // (8 roundings) of the exact value.
            std::vector<double> all(std::size_t(c.count));
            for (int i = 0; i < c.count; ++i) {
                const Eigen::Vector3d e = points.col(i).head<3>().cast<double>() - query.cast<double>();
                all[std::size_t(i)] = e.squaredNorm();
            }
            const auto same = [](double a, double b) {
                return std::abs(a - b) <= 4.0 * std::numeric_limits<float>::epsilon() * std::max(a, b);
            };
            std::vector<double> sorted = all;
            std::sort(sorted.begin(), sorted.end());
            std::uint32_t index = 0;
            float d = 0.0f;
            ASSERT_EQ(tree.nearest(query, index, d), c.count > 0);
            if (c.count == 0) continue;
            EXPECT_PRED2(same, d, sorted.front());
            EXPECT_PRED2(same, all[index], sorted.front());
            // Bounded: without a hint, from a random point and from the
            // nearest point (which only bound the search).
            const std::int32_t nearestIndex =
                std::int32_t(std::min_element(all.begin(), all.end()) - all.begin());
            for (const float limit : {0.05f, 0.5f, 10.0f}) {
                for (const std::int32_t hint : {std::int32_t(-1), std::int32_t(rng() % std::uint32_t(c.count)),
                                                nearestIndex}) {
                    const bool within = tree.nearestWithin(query, limit, hint, index, d);
                    if (!same(sorted.front(), limit)) {
                        EXPECT_EQ(within, sorted.front() <= limit) << "limit " << limit << ", hint " << hint;
                    }
                    if (within) {
                        EXPECT_PRED2(same, d, sorted.front());
                        EXPECT_PRED2(same, all[index], sorted.front());
                    }
                }
            }
            tree.knn(query, 7, indices, distances);
            ASSERT_EQ(distances.size(), std::min<std::size_t>(7, sorted.size()));
            for (std::size_t k = 0; k < distances.size(); ++k) {
                EXPECT_PRED2(same, distances[k], sorted[k]);
                EXPECT_PRED2(same, all[indices[k]], distances[k]);
            }
        }
    }
}

TEST(PointMatcherOutliers, TrimKeepsTheClosestShare) {
    const float inf = std::numeric_limits<float>::infinity();
    Matches matches;
    matches.ids = {0, 1, 2, 3, 4, -1};
    matches.squaredDistances = {0.5f, 0.1f, 0.4f, 0.2f, 0.3f, inf};
    struct Case {
        const char *ratio;
        std::vector<float> expected;
    };
    // M = 5 finite distances, sorted 0.1 0.2 0.3 0.4 0.5; the limit is
    // element floor(5 ratio), the largest at ratio 1.
    const std::vector<Case> cases = {
        {"1", {1, 1, 1, 1, 1, 0}},
        {"0.85", {1, 1, 1, 1, 1, 0}},   // floor(4.25) = 4: element 4 = 0.5
        {"0.7", {0, 1, 1, 1, 1, 0}},    // floor(3.5) = 3: element 3 = 0.4
        {"0.5", {0, 1, 0, 1, 1, 0}},    // element 2 = 0.3
        {"1e-07", {0, 1, 0, 0, 0, 0}},  // element 0 = 0.1
    };
    DataPoints none;
    for (const Case &c : cases) {
        TrimmedDistOutlierFilter trim(Parameters{{"ratio", c.ratio}});
        OutlierWeights w;
        trim.compute(none, none, matches, w);
        std::vector<float> got(w.data(), w.data() + w.size());
        EXPECT_EQ(got, c.expected) << c.ratio;
    }
    Matches empty;
    empty.ids = {-1, -1};
    empty.squaredDistances = {inf, inf};
    OutlierWeights w;
    EXPECT_THROW(TrimmedDistOutlierFilter(Parameters{}).compute(none, none, empty, w), ConvergenceError);
}

// The trim's limit is found by a radix selection on the distances' bits:
// against the element of a sorted copy, over distributions that put many
// values in one digit, ties, zeros of both signs, negatives and infinities.
struct TrimDistribution {
    const char *name;
    std::function<float(std::mt19937 &, int)> value;
};

const TrimDistribution kTrimDistributions[] = {
    {"squared distances", [](std::mt19937 &rng, int) {
         return std::pow(std::uniform_real_distribution<float>(0.0f, 0.15f)(rng), 2.0f);
     }},
    {"few values, many ties", [](std::mt19937 &rng, int) { return float(rng() % 4) * 0.25f; }},
    {"one value", [](std::mt19937 &, int) { return 0.01f; }},
    {"neighbouring floats", [](std::mt19937 &rng, int) {
         float v = 1.0f;
         for (unsigned k = rng() % 50; k > 0; --k) v = std::nextafter(v, 2.0f);
         return v;
     }},
    {"signs, zeros and infinities", [](std::mt19937 &rng, int i) {
         const float inf = std::numeric_limits<float>::infinity();
         const float values[] = {-0.0f, 0.0f, -1.5f, 2.5f, 1e-30f, -1e30f, inf, -inf};
         return i % 3 == 0 ? values[rng() % 8] : std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
     }},
};

TEST(PointMatcherOutliers, TrimLimitIsTheElementOfTheSortedDistances) {
    std::mt19937 rng(11);
    for (const TrimDistribution &distribution : kTrimDistributions) {
        SCOPED_TRACE(distribution.name);
        for (int count : {1, 2, 7, 1000, 5000}) {
            Matches matches;
            for (int i = 0; i < count; ++i) {
                matches.ids.push_back(i);
                matches.squaredDistances.push_back(distribution.value(rng, i));
            }
            std::vector<float> finite;
            for (float d : matches.squaredDistances) {
                if (std::isfinite(d)) finite.push_back(d);
            }
            if (finite.empty()) continue;
            std::sort(finite.begin(), finite.end());
            for (const char *ratio : {"1e-07", "0.3", "0.5", "0.85", "1"}) {
                const std::size_t k =
                    std::min(std::size_t(std::floor(double(finite.size()) * std::stod(ratio))), finite.size() - 1);
                TrimmedDistOutlierFilter trim(Parameters{{"ratio", ratio}});
                OutlierWeights w;
                DataPoints none;
                trim.compute(none, none, matches, w);
                ASSERT_EQ(w.size(), count);
                for (int i = 0; i < count; ++i) {
                    const float d = matches.squaredDistances[std::size_t(i)];
                    ASSERT_EQ(w(i), std::isfinite(d) && d <= finite[k] ? 1.0f : 0.0f)
                        << "count " << count << ", ratio " << ratio << ", distance " << d;
                }
            }
        }
    }
}

// The angle limit on both sides of a right angle (the test squares the
// cosine on the side of its sign) and with normals of any length.
TEST(PointMatcherOutliers, NormalAngleAgainstTheAngleForAcuteAndObtuseLimits) {
    const double limits[] = {0.3, 1.2, 1.57, 2.0, 3.0};
    const int count = 32;
    DataPoints reading(count), reference(count);
    reading.normals.resize(3, count);
    reference.normals.resize(3, count);
    Matches matches;
    std::vector<double> angles;
    for (int i = 0; i < count; ++i) {
        const double angle = 0.1 * i + 0.05;  // 0.05 .. 3.15, never within 0.05 of a limit
        angles.push_back(angle);
        const float length = i % 2 ? 0.5f : 3.0f;
        reference.normals.col(i) = Eigen::Vector3f(0.0f, 2.0f * length, 0.0f);
        reading.normals.col(i) = length * Eigen::Vector3f(float(std::sin(angle)), float(std::cos(angle)), 0.0f);
        matches.ids.push_back(i);
        matches.squaredDistances.push_back(0.01f);
    }
    for (const double limit : limits) {
        OutlierWeights w;
        SurfaceNormalOutlierFilter(Parameters{{"maxAngle", toText(limit)}}).compute(reading, reference, matches, w);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(w(i), angles[std::size_t(i)] <= limit ? 1.0f : 0.0f) << "limit " << limit << ", angle " << angles[std::size_t(i)];
        }
    }
}

TEST(PointMatcherOutliers, NormalAngleIsSignedAndWeightsMultiply) {
    DataPoints reading(4), reference(4);
    reading.normals.resize(3, 4);
    reference.normals.resize(3, 4);
    for (int i = 0; i < 4; ++i) reference.normals.col(i) = Eigen::Vector3f(0.0f, 0.0f, 2.0f);
    const float a = 0.7f;  // radians from the reference normal
    reading.normals.col(0) = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
    reading.normals.col(1) = Eigen::Vector3f(std::sin(a), 0.0f, std::cos(a));
    reading.normals.col(2) = Eigen::Vector3f(0.0f, 0.0f, -1.0f);  // flipped: refused
    reading.normals.col(3) = Eigen::Vector3f::Zero();              // no normal: refused
    Matches matches;
    matches.ids = {0, 1, 2, 3};
    matches.squaredDistances = {0.01f, 0.02f, 0.03f, 0.04f};
    OutlierWeights w;
    SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "0.78"}}).compute(reading, reference, matches, w);
    EXPECT_EQ(std::vector<float>(w.data(), w.data() + 4), std::vector<float>({1, 1, 0, 0}));
    SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "0.6"}}).compute(reading, reference, matches, w);
    EXPECT_EQ(std::vector<float>(w.data(), w.data() + 4), std::vector<float>({1, 0, 0, 0}));
    // Without normals on one side every match counts.
    DataPoints bare(4);
    SurfaceNormalOutlierFilter(Parameters{{"maxAngle", "0.1"}}).compute(bare, reference, matches, w);
    EXPECT_EQ(w.sum(), 4.0f);
    // Trim (keeps 0.01 0.02 0.03 at ratio 0.5: element 2) times angle.
    std::vector<std::shared_ptr<OutlierFilter>> filters = {
        std::make_shared<TrimmedDistOutlierFilter>(Parameters{{"ratio", "0.5"}}),
        std::make_shared<SurfaceNormalOutlierFilter>(Parameters{{"maxAngle", "0.78"}})};
    OutlierWeights scratch;
    combineOutlierWeights(filters, reading, reference, matches, w, scratch);
    EXPECT_EQ(std::vector<float>(w.data(), w.data() + 4), std::vector<float>({1, 1, 0, 0}));
}

}  // namespace
}  // namespace pm
