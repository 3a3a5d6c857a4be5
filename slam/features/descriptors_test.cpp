/*
 * Checks the ORB key-point code by comparing its results with slow, direct versions of the same
 * calculations, and with OpenCV's ORB where the two are meant to agree. The checks build up from
 * single functions in the orb namespace, through whole detections on rendered images, to matching
 * between key-point sets and against map points held in a small fake map. Random input comes from
 * generators with fixed seeds, and most comparisons are exact, so the order of key points, the tie
 * rules and the float rounding are all part of what is pinned. Two tests also count allocations:
 * they run the calls once to fill the buffers, then require zero for the repeats.
 */
#include "parameters/parameters.hpp"
#include "slam/features/descriptors.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/features/image_pyramid.hpp"
#include "slam/features/orb.hpp"
#include "slam/features/orb_test_support.hpp"
#include "tracker/records/descriptor_observation.hpp"
#include "util/counting_new.hpp"

namespace slam {
namespace {

using Descriptor = std::array<std::uint8_t, 32>;

// Takes the low byte of one draw per byte, so a descriptor uses 32 draws and the order of calls
// fixes every later value. Two independent results differ in about 128 of the 256 bits, which
// keeps them far from the near copies made with flipped().
Descriptor randomDescriptor(std::mt19937 &rng) {
    Descriptor d;
    for (std::uint8_t &byte : d) byte = std::uint8_t(rng() & 0xff);
    return d;
}

/// `d` with its first `bits` bits flipped.
Descriptor flipped(Descriptor d, int bits) {
    // Bits are taken from the lowest bit of byte 0 upwards and each is flipped once, so the
    // distance to the original is exactly `bits`. With 10, byte 0 is inverted and the two lowest
    // bits of byte 1 change. `bits` must not exceed 256, the length of the descriptor.
    for (int i = 0; i < bits; ++i) d[std::size_t(i / 8)] ^= std::uint8_t(1u << (i % 8));
    return d;
}

// Adds one level entry per descriptor in the order given, which the tie tests depend on. Position,
// level number and angle keep their zero defaults.
MultiLevelKeyPoint keyPoint(std::initializer_list<Descriptor> descriptors) {
    MultiLevelKeyPoint k;
    for (const Descriptor &d : descriptors) {
        MultiLevelKeyPoint::Level level;
        level.descriptor = d;
        k.levels.push_back(level);
    }
    return k;
}

// Counts byte by byte, independently of the word-wise code under test, so it can supply the
// expected distances.
int bitCount(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
    int n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n += int(std::bitset<8>(unsigned(a[i] ^ b[i])).count());
    return n;
}

// ---------------------------------------------------------------------------
// Detector arithmetic

TEST(OrbArithmetic, PatchHalfWidths) {
    // The index is the row's distance from the patch centre and the value is the largest column
    // offset in that row: the centre row spans 31 pixels, rows 15 above and below span 7.
    const std::array<int, 16> expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    EXPECT_EQ(orb::patchHalfWidths(), expected);
}

// The expected numbers follow each level's share of the total pixel area, rounded down, except for
// level 0. Levels 1 to 7 add up to 336, so level 0 gets 500 - 336 = 164 instead of its own
// rounded-down 161, and no feature is lost to rounding.
TEST(OrbArithmetic, DefaultBudgetsGiveTheFinestLevelTheRemainder) {
    const odometry::SlamParameters parameters;
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(640, 480, parameters);
    std::vector<cv::Size> sizes;
    for (std::size_t l = 0; l < pyramid->levelCount(); ++l) sizes.push_back(pyramid->level(l).size());
    std::vector<int> budgets;
    orb::levelBudgets(sizes, parameters.orbFeatureCount, budgets);
    EXPECT_EQ(budgets, (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));

    // The vector still holds eight budgets here, so an empty level list must clear it. A single
    // level then takes the whole count.
    orb::levelBudgets({}, 500, budgets);
    EXPECT_TRUE(budgets.empty());
    orb::levelBudgets({cv::Size(640, 480)}, 500, budgets);
    EXPECT_EQ(budgets, std::vector<int>{500});
}

TEST(OrbArithmetic, BorderRule) {
    struct Case {
        float x, y;
        bool inside;
    };
    // 640 x 480: integer positions 19..620 and 19..460 are kept.
    const Case cases[] = {{18.4f, 100.f, false}, {18.6f, 100.f, true},  {100.f, 18.4f, false},
                          {100.f, 18.6f, true},  {620.4f, 100.f, true}, {620.6f, 100.f, false},
                          {100.f, 460.4f, true}, {100.f, 460.6f, false}};
    // Each case moves one coordinate 0.4 or 0.6 pixels past a whole number while the other stays
    // at 100. 18.4 counts as 18 and is out, 18.6 counts as 19 and is in, so the limit applies to
    // the nearest pixel.
    for (const Case &c : cases) EXPECT_EQ(orb::insideBorder(c.x, c.y, 640, 480), c.inside) << c.x << ", " << c.y;
}

/// The orientation by its definition: the intensity centroid of the circular patch.
float referenceAngle(const cv::Mat &image, cv::Point centre) {
    // The centre must lie at least 15 pixels from every edge, since at() does no range check in
    // release builds.
    const std::array<int, 16> &umax = orb::patchHalfWidths();
    int m01 = 0, m10 = 0;
    for (int v = -15; v <= 15; ++v) {
        for (int u = -umax[std::size_t(std::abs(v))]; u <= umax[std::size_t(std::abs(v))]; ++u) {
            const int value = image.at<std::uint8_t>(centre.y + v, centre.x + u);
            // Offsets are taken from the centre pixel, so a patch whose only bright pixel lies to
            // the right gives a positive m10 and an angle of 0, and one whose only bright pixel
            // lies below gives 90. The sums need no division by the total brightness, because only
            // their ratio matters for the angle.
            m10 += u * value;
            m01 += v * value;
        }
    }
    // fastAtan2 is an approximation that returns degrees. The caller compares for equality, so a
    // more accurate arctangent here would make the test fail.
    return cv::fastAtan2(float(m01), float(m10));
}

/// The descriptor by its definition, one sample at a time.
Descriptor referenceDescriptor(const cv::Mat &blurred, cv::Point centre, float angle) {
    // The factor is pi / 180 in single precision. Working in float matters, as a sample close to a
    // pixel boundary could land elsewhere in double.
    const float radians = angle * 0.017453292f;
    const float a = std::cos(radians), b = std::sin(radians);
    const auto sample = [&](int x, int y) {
        const float fx = float(x), fy = float(y);
        // The offset is turned by the angle, so at 90 degrees (5, 0) becomes (0, 5), five pixels
        // down. Adding 0.5 and converting to int cuts towards zero: 2.7 becomes 3, but -2.7
        // becomes -2.2 and then -2. Negative offsets are therefore pulled towards the centre, and
        // the exact comparison depends on that.
        return blurred.at<std::uint8_t>(centre.y + int(fx * b + fy * a + 0.5f), centre.x + int(fx * a - fy * b + 0.5f));
    };
    Descriptor d{};
    for (std::size_t bit = 0; bit < 256; ++bit) {
        const std::array<int, 4> &p = orb::samplingPattern()[bit];
        // The bit is set when the first sample is strictly darker. Equal samples leave it 0, so a
        // completely flat patch gives a descriptor of zeros. Bits fill each byte from the lowest
        // up.
        if (sample(p[0], p[1]) < sample(p[2], p[3])) d[bit / 8] |= std::uint8_t(1u << (bit % 8));
    }
    return d;
}

TEST(OrbArithmetic, AngleAndDescriptorEqualTheirDefinitions) {
    // Noise (every sample pair decides on its own) and a smooth view; every
    // angle from 0 to 360 degrees in uneven steps, including the quadrants.
    cv::Mat noise(120, 150, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat plane = test::renderPlane(150, 120, 9);
    int checked = 0;
    for (const cv::Mat &image : {noise, plane}) {
        cv::Mat blurred;
        // Orientation is read from the sharp image and the descriptor from this blurred copy;
        // swapping them would change both results.
        cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
        for (int y = orb::kBorder; y < image.rows - orb::kBorder; y += 7) {
            for (int x = orb::kBorder; x < image.cols - orb::kBorder; x += 11) {
                const cv::Point centre(x, y);
                EXPECT_EQ(orb::patchAngle(image, centre), referenceAngle(image, centre)) << centre;
                // Spreads the angles over the circle in tenths of a degree: at (19, 19) the sum is
                // 703 + 1007 = 1710, which gives 171 degrees. The fixed angles after it cover the
                // places where the sine or cosine is nearly zero and changes sign.
                const float angle = float((x * 37 + y * 53) % 3600) * 0.1f;
                for (const float a : {angle, 0.0f, 90.0f, 180.0f, 270.0f, 359.99f}) {
                    Descriptor ours;
                    orb::describe(blurred, centre, a, ours.data());
                    EXPECT_EQ(ours, referenceDescriptor(blurred, centre, a)) << centre << " at " << a << " degrees";
                    ++checked;
                }
            }
        }
    }
    // Guards against loops that ran too little to prove anything. With a border of 19 there are 12
    // rows and 11 columns of centres, times 2 images and 6 angles, which makes 1584 checks.
    EXPECT_GT(checked, 1000);
}

// Pixels 19 to width - 20 are usable, which for a side of 38 is 19 to 18, an empty range. Coarser
// levels are smaller still, so they add nothing.
TEST(OrbDetector, ImageTooSmallForTheBorderGivesNoKeyPoints) {
    const odometry::SlamParameters parameters;
    const odometry::TrackerParameters tracker;
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(parameters);
    const cv::Mat image = test::renderPlane(38, 38);
    std::unique_ptr<Descriptors::Detector> detector = descriptors->createDetector(38, 38, tracker);
    // Starts with three entries so that the test also shows detect() replacing the list when it
    // finds nothing.
    std::vector<MultiLevelKeyPoint> keyPoints(3);
    detector->detect(image, keyPoints);
    EXPECT_TRUE(keyPoints.empty());
}

TEST(OrbDetectorDeathTest, RefusesImagesOfAnotherSize) {
    const odometry::SlamParameters parameters;
    const odometry::TrackerParameters tracker;
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(parameters);
    std::unique_ptr<Descriptors::Detector> detector = descriptors->createDetector(64, 48, tracker);
    std::vector<MultiLevelKeyPoint> keyPoints;
    // cv::Mat takes rows before columns, so this image is 64 wide and 50 high; only the height is
    // wrong. The message gives width first.
    const cv::Mat image(50, 64, CV_8UC1, cv::Scalar(0));
    // The call runs in a child process that has to die, and the text is matched as a regular
    // expression against its error output.
    EXPECT_DEATH(detector->detect(image, keyPoints), "ORB detector made for 64x48 8-bit grey images, given 64x50");
}

// ---------------------------------------------------------------------------
// Detection

struct Detected {
    std::vector<MultiLevelKeyPoint> keyPoints;
    cv::Mat pyramidImage;
};

// Builds a new detector for every call, so the result cannot depend on an earlier image. That
// makes it the baseline for detectors that are used again. The pyramid image is fetched after
// detect() because it shows the last image processed.
Detected detect(const cv::Mat &image, const odometry::SlamParameters &parameters) {
    const odometry::TrackerParameters tracker;
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(parameters);
    std::unique_ptr<Descriptors::Detector> detector = descriptors->createDetector(image.cols, image.rows, tracker);
    Detected out;
    detector->detect(image, out.keyPoints);
    out.pyramidImage = detector->pyramidImage();
    return out;
}

TEST(OrbDetector, KeyPointsFollowTheLevelBudgetsAndSpacing) {
    const cv::Mat image = test::renderPlane(640, 480);
    const odometry::SlamParameters parameters;
    const Detected detected = detect(image, parameters);
    const std::vector<int> budgets = {164, 112, 77, 54, 37, 26, 18, 12};
    std::unique_ptr<ImagePyramid> pyramid = ImagePyramid::create(640, 480, parameters);
    std::vector<int> perLevel(8, 0);
    std::vector<std::vector<Eigen::Vector2f>> levelPositions(8);
    for (const MultiLevelKeyPoint &k : detected.keyPoints) {
        ASSERT_EQ(k.levels.size(), 1u) << "no merging by default";
        const MultiLevelKeyPoint::Level &level = k.levels[0];
        ASSERT_GE(level.level, 0);
        ASSERT_LT(level.level, 8);
        EXPECT_GE(level.angle, 0.0f);
        EXPECT_LT(level.angle, 360.0f);
        ++perLevel[std::size_t(level.level)];
        // Level positions are integer FAST pixels inside the level's border.
        const float scale = std::pow(1.2f, float(level.level));
        // Undoes the scaling to level 0: a corner at 100 on level 2 is reported at 144, and 144 /
        // 1.44 gives 100 again. Float rounding in the two scalings is why the whole-number check
        // below has a tolerance.
        const Eigen::Vector2f onLevel = k.position / scale;
        EXPECT_NEAR(onLevel.x(), std::round(onLevel.x()), 1e-3f);
        // The smallest usable pixel is 19. Half a pixel of slack absorbs the rounding error but
        // would still catch a corner at 18. The upper limits work the same way: 620.5 for a level
        // 640 wide.
        EXPECT_GE(onLevel.x(), 18.5f);
        EXPECT_GE(onLevel.y(), 18.5f);
        const cv::Size levelSize = pyramid->level(std::size_t(level.level)).size();
        EXPECT_LT(onLevel.x(), float(levelSize.width - orb::kBorder) - 0.5f);
        EXPECT_LT(onLevel.y(), float(levelSize.height - orb::kBorder) - 0.5f);
        levelPositions[std::size_t(level.level)].push_back(onLevel);
    }
    // Corners are looked for inside the border only: on a fully textured
    // image every level fills its budget.
    EXPECT_EQ(perLevel, budgets);
    EXPECT_EQ(detected.keyPoints.size(), 500u);
    // Spacing on level 0: 0.023 x 480 rounds to 11 pixels.
    const std::vector<Eigen::Vector2f> &finest = levelPositions[0];
    // Compares every pair on level 0, since corners that are far apart in the list can still be
    // close in the image.
    for (std::size_t i = 0; i < finest.size(); ++i)
        for (std::size_t j = i + 1; j < finest.size(); ++j) EXPECT_GE((finest[i] - finest[j]).norm(), 11.0f);
    EXPECT_EQ(detected.pyramidImage.size(), image.size());
}

TEST(OrbDetector, MergingGroupsTheSameDetectionsIntoMultiLevelKeyPoints) {
    const cv::Mat image = test::renderPlane(640, 480, 11);
    odometry::SlamParameters parameters;
    // Must run before the radius is set, because both runs share the same parameters object.
    const Detected single = detect(image, parameters);
    parameters.keyPointMergeRadius = 4.0f;
    const Detected merged = detect(image, parameters);
    std::size_t entries = 0, multi = 0;
    for (const MultiLevelKeyPoint &k : merged.keyPoints) {
        entries += k.levels.size();
        multi += k.levels.size() > 1;
    }
    // Merging regroups detections without dropping any, so the number of level entries stays the
    // same while the number of key points falls.
    EXPECT_EQ(entries, single.keyPoints.size());
    EXPECT_LT(merged.keyPoints.size(), single.keyPoints.size());
    EXPECT_GT(multi, 0u);
    // Every detection of the unmerged run is a level entry of a merged key
    // point within the radius, with the same descriptor.
    for (const MultiLevelKeyPoint &k : single.keyPoints) {
        bool found = false;
        for (const MultiLevelKeyPoint &m : merged.keyPoints) {
            // 16 is the merge radius of 4 squared. The radius itself is excluded: a detection
            // exactly 4 pixels away does not join.
            if ((m.position - k.position).squaredNorm() >= 16.0f) continue;
            for (const MultiLevelKeyPoint::Level &level : m.levels)
                found |= level.level == k.levels[0].level && level.descriptor == k.levels[0].descriptor;
        }
        EXPECT_TRUE(found) << k.position.transpose();
    }
    // Exactly the merge of the unmerged detections in their order: each joins
    // the nearest earlier key point (the first of equal distances) closer
    // than the radius.
    std::vector<MultiLevelKeyPoint> expected;
    for (const MultiLevelKeyPoint &k : single.keyPoints) {
        // Points into `expected`, whose storage may move when it grows. The pointer is used before
        // the push_back in the other branch and is found afresh for each detection.
        MultiLevelKeyPoint *nearest = nullptr;
        float best = std::numeric_limits<float>::infinity();
        for (MultiLevelKeyPoint &e : expected) {
            const float squared = (e.position - k.position).squaredNorm();
            if (squared < best) best = squared, nearest = &e;
        }
        if (nearest && best < 16.0f) {
            // The key point keeps the position of its first detection, so groups do not drift.
            // With detections at x = 0, 3 and 6, the second joins the first (9 < 16), but the
            // third is 36 from position 0 and starts its own key point, although it is only 3 from
            // the second.
            nearest->levels.push_back(k.levels[0]);
        } else {
            expected.push_back(k);
        }
    }
    ASSERT_EQ(merged.keyPoints.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(merged.keyPoints[i].position, expected[i].position) << i;
        ASSERT_EQ(merged.keyPoints[i].levels.size(), expected[i].levels.size()) << i;
        for (std::size_t j = 0; j < expected[i].levels.size(); ++j) {
            EXPECT_EQ(merged.keyPoints[i].levels[j].level, expected[i].levels[j].level);
            EXPECT_EQ(merged.keyPoints[i].levels[j].descriptor, expected[i].levels[j].descriptor);
        }
    }
}

// Compares floats exactly and in list order, so a reordering or a difference in the last bit
// counts as a mismatch. The size checks come first because the loops index both sides.
bool sameKeyPoints(const std::vector<MultiLevelKeyPoint> &a, const std::vector<MultiLevelKeyPoint> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].position != b[i].position || a[i].levels.size() != b[i].levels.size()) return false;
        for (std::size_t j = 0; j < a[i].levels.size(); ++j) {
            const MultiLevelKeyPoint::Level &x = a[i].levels[j], &y = b[i].levels[j];
            if (x.level != y.level || x.angle != y.angle || x.descriptor != y.descriptor) return false;
        }
    }
    return true;
}

TEST(OrbDetector, RepeatedDetectionsGiveTheSameKeyPointsWithoutAllocating) {
    const cv::Mat first = test::renderPlane(640, 480, 3), second = test::renderPlane(640, 480, 8);
    const odometry::TrackerParameters tracker;
    // Covers detection with merging off and on. With merging, a key point may hold more than its
    // one inline level entry, which needs heap storage.
    for (const float mergeRadius : {-1.0f, 3.0f}) {
        SCOPED_TRACE(mergeRadius);
        odometry::SlamParameters parameters;
        parameters.keyPointMergeRadius = mergeRadius;
        std::unique_ptr<Descriptors> descriptors = Descriptors::create(parameters);
        std::unique_ptr<Descriptors::Detector> detector = descriptors->createDetector(640, 480, tracker);
        std::vector<MultiLevelKeyPoint> fromFirst, fromSecond, again;
        detector->detect(first, fromFirst);
        detector->detect(second, fromSecond);
        // `again` receives both images before counting starts, so its storage has already held
        // either result.
        detector->detect(first, again);
        detector->detect(second, again);
        // Warm: both images seen, by the detector and the output list.
        const std::size_t before = util_test::allocationsOnThisThread();
        detector->detect(first, again);
        detector->detect(second, again);
        // Ends on the first image so that the comparison below has the matching result in `again`.
        detector->detect(first, again);
        EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
        // The same image, whatever came before, and the same as a new detector.
        EXPECT_TRUE(sameKeyPoints(again, fromFirst));
        // The two images must give different key points, otherwise the equalities around this line
        // would hold even if the detector ignored its input.
        EXPECT_FALSE(sameKeyPoints(fromSecond, fromFirst));
        // A detector that has seen just the second image must agree with one that processed the
        // first image before it.
        EXPECT_TRUE(sameKeyPoints(detect(second, parameters).keyPoints, fromSecond));
    }
}

/// The detector by its definition, on OpenCV's functions: the pyramid by
/// cv::resize, FAST corners by cv::FAST inside the border, strongest first
/// (OpenCV's order among equal scores) and kept while spaced, up to the
/// level's budget; orientation and descriptor by their definitions on
/// cv::GaussianBlur's image.
std::vector<MultiLevelKeyPoint> referenceDetection(const cv::Mat &gray, const odometry::SlamParameters &parameters,
                                                   const odometry::TrackerParameters &tracker) {
    std::vector<cv::Mat> levels(parameters.orbLevelCount);
    std::vector<cv::Size> sizes;
    double scale = 1.0;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        // Each size comes from the full image and the accumulated scale, not from the rounded size
        // of the level before, so rounding errors do not add up. 640 x 480 gives 533 x 400, 444 x
        // 333, 370 x 278 and so on. The pixels, in contrast, are resized from the previous level.
        sizes.emplace_back(int(double(gray.cols) * scale + 0.5), int(double(gray.rows) * scale + 0.5));
        scale /= double(parameters.orbScaleFactor);
        if (l == 0) {
            levels[l] = gray.clone();
        } else {
            cv::resize(levels[l - 1], levels[l], sizes[l], 0, 0, cv::INTER_LINEAR);
        }
    }
    std::vector<int> budgets;
    orb::levelBudgets(sizes, parameters.orbFeatureCount, budgets);
    std::vector<MultiLevelKeyPoint> out;
    float levelScale = 1.0f;
    // The scale advances in the loop header so that the `continue` for an empty budget cannot skip
    // it. Positions are compared exactly, so this running float product is part of the expected
    // result.
    for (std::size_t l = 0; l < levels.size(); levelScale *= parameters.orbScaleFactor, ++l) {
        const cv::Mat &image = levels[l];
        if (budgets[l] <= 0) continue;
        std::vector<cv::KeyPoint> fast;
        cv::FAST(image, fast, tracker.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16);
        std::vector<cv::KeyPoint> inside;
        // Corners near the edge go before selection. If they stayed until later, they would use up
        // budget and block usable neighbours.
        for (const cv::KeyPoint &k : fast)
            if (orb::insideBorder(k.pt.x, k.pt.y, image.cols, image.rows)) inside.push_back(k);
        // The sort has to be stable: FAST scores are small whole numbers with many ties, and a
        // different order among equals would select different corners.
        std::stable_sort(inside.begin(), inside.end(),
                         [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
        // The spacing follows the height of the level: 480 x 0.023 = 11.04 gives 11 pixels, 240 x
        // 0.023 = 5.52 gives 6. The lower bound of 2 takes over on very small levels.
        const int minDistance = std::max(2, int(double(image.rows) * double(parameters.orbMinDistanceRatio) + 0.5));
        const float minSquared = float(minDistance * minDistance);
        std::vector<cv::Point2f> kept;
        for (const cv::KeyPoint &k : inside) {
            // Selection is greedy. The strongest remaining corner is taken if it is far enough
            // from all those kept, and the loop stops once the budget is full, so a weak corner
            // cannot displace a stronger one.
            if (int(kept.size()) >= budgets[l]) break;
            bool spaced = true;
            for (const cv::Point2f &q : kept) {
                const float dx = k.pt.x - q.x, dy = k.pt.y - q.y;
                // Squared distances avoid the square root, and a corner exactly at the minimum
                // distance is kept.
                spaced = spaced && dx * dx + dy * dy >= minSquared;
            }
            if (spaced) kept.push_back(k.pt);
        }
        cv::Mat blurred;
        cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
        for (const cv::Point2f &corner : kept) {
            MultiLevelKeyPoint k;
            MultiLevelKeyPoint::Level level;
            const cv::Point centre = orb::centrePixel(corner.x, corner.y);
            level.level = std::int32_t(l);
            level.angle = referenceAngle(image, centre);
            level.descriptor = referenceDescriptor(blurred, centre, level.angle);
            // Uses the corner's own coordinates on the level, multiplied up to level 0, while
            // orientation and descriptor were taken at the centre pixel on the level itself.
            k.position = Eigen::Vector2f(corner.x * levelScale, corner.y * levelScale);
            k.levels.push_back(level);
            out.push_back(k);
        }
    }
    return out;
}

TEST(OrbDetector, EqualsItsDefinitionOnOpenCvFunctions) {
    // Textured planes, and views of the room with its edges and flat walls.
    const synthetic::Scene room = synthetic::Scene::room();
    synthetic::Renderer renderer(room, synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480));
    const std::vector<cv::Mat> images = {
        test::renderPlane(640, 480, 3), test::renderPlane(1280, 720, 5), test::renderPlane(320, 240, 6),
        renderer.renderGrey(synthetic::lookAt(Eigen::Vector3d(0, 0, 1.5), Eigen::Vector3d(3, 1, 1))),
        renderer.renderGrey(synthetic::lookAt(Eigen::Vector3d(1, -1, 1.2), Eigen::Vector3d(-2, 2, 0.5)))};
    const odometry::TrackerParameters tracker;
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const odometry::SlamParameters parameters;
        const std::vector<MultiLevelKeyPoint> expected = referenceDetection(images[i], parameters, tracker);
        // Makes sure the equality below compares a substantial list and does not pass on two empty
        // ones.
        EXPECT_GT(expected.size(), 300u);
        EXPECT_TRUE(sameKeyPoints(detect(images[i], parameters).keyPoints, expected));
    }
}

// ---------------------------------------------------------------------------
// Against OpenCV's ORB

TEST(OrbAgainstOpenCv, AnglesEqualOpenCvOnTheFinestLevel) {
    const cv::Mat image = test::renderPlane(640, 480);
    // The arguments mirror the default setup: 500 features, scale 1.2, 8 levels, patch size 31 and
    // FAST threshold 20. The edge margin of 31 keeps the whole orientation patch inside the image.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    orb->detect(image, keyPoints);
    int compared = 0;
    for (const cv::KeyPoint &k : keyPoints) {
        // Octave 0 is the input image itself. For coarser octaves OpenCV measures the angle on its
        // own resized copy, so patchAngle() on `image` would see different pixels.
        if (k.octave != 0) continue;
        const cv::Point centre(cvRound(k.pt.x), cvRound(k.pt.y));
        EXPECT_NEAR(orb::patchAngle(image, centre), k.angle, 1e-3f) << k.pt;
        ++compared;
    }
    EXPECT_GT(compared, 50);
}

TEST(OrbAgainstOpenCv, DescriptorBitsAgreeWhereTheRoundingRulesCoincide) {
    const cv::Mat image = test::renderPlane(640, 480, 5);
    std::vector<cv::KeyPoint> keyPoints;
    cv::FAST(image, keyPoints, 20, true);
    std::vector<cv::KeyPoint> inner;
    for (const cv::KeyPoint &k : keyPoints) {
        // The margin of 40 is wider than OpenCV's edge margin of 31, so compute() drops no key
        // point and row i of its result still belongs to inner[i]. The row count is checked below
        // for the same reason.
        if (k.pt.x < 40 || k.pt.y < 40 || k.pt.x > 600 || k.pt.y > 440) continue;
        // Angle 0 and octave 0 are fixed for all, so no rotation or scaling enters and the
        // remaining differences come from how sample positions are rounded.
        inner.emplace_back(k.pt, 31.0f, 0.0f, 0.0f, 0, -1);
    }
    ASSERT_GT(inner.size(), 200u);
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    cv::Mat theirs;
    orb->compute(image, inner, theirs);
    ASSERT_EQ(theirs.rows, int(inner.size()));

    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    const auto &pattern = orb::samplingPattern();
    std::size_t coincidingSame = 0, coinciding = 0, allSame = 0, all = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        Descriptor ours;
        orb::describe(blurred, orb::centrePixel(inner[i].pt.x, inner[i].pt.y), 0.0f, ours.data());
        const std::uint8_t *row = theirs.ptr<std::uint8_t>(int(i));
        for (std::size_t bit = 0; bit < 256; ++bit) {
            // Shifts the differing bits down so that the wanted one is lowest; zero there means
            // both descriptors agree on this bit.
            const bool same = ((ours[bit / 8] ^ row[bit / 8]) >> (bit % 8) & 1) == 0;
            const std::array<int, 4> &p = pattern[bit];
            // At angle 0 an offset of 3 becomes 3.5 and is cut to 3, the pixel OpenCV uses too. An
            // offset of -3 becomes -2.5 and is cut to -2, while OpenCV samples at -3. Pairs
            // without a negative coordinate are therefore the ones expected to agree.
            if (p[0] >= 0 && p[1] >= 0 && p[2] >= 0 && p[3] >= 0) {
                coinciding++;
                coincidingSame += same;
            }
            all++;
            allSame += same;
        }
    }
    // Exactly 28 of the 256 pattern pairs have no negative coordinate. A changed pattern table
    // would most likely show up here first.
    EXPECT_EQ(coinciding, 28 * inner.size());
    EXPECT_GE(double(coincidingSame), 0.995 * double(coinciding));
    // Elsewhere truncation (-2.5 to -2) and OpenCV's rounding (-2.5 to -3)
    // sample different pixels: the descriptors must not be OpenCV's.
    const double agreement = double(allSame) / double(all);
    RecordProperty("coincidingAgreement", std::to_string(double(coincidingSame) / double(coinciding)));
    RecordProperty("overallAgreement", std::to_string(agreement));
    EXPECT_LT(agreement, 0.97);
    // One pixel of displacement on a blurred image seldom changes which sample is darker, so the
    // agreement stays high even though the descriptors differ.
    EXPECT_GT(agreement, 0.8);
}

// ---------------------------------------------------------------------------
// Invariance

TEST(OrbDetector, MatchesSurviveRotationAndScale) {
    const cv::Mat image = test::renderPlane(640, 480, 7);
    // Turns the view by 30 degrees about the image centre and shrinks it by 1.2. warpAffine treats
    // the matrix as the mapping from source to result, so the same matrix later predicts where
    // each key point should appear.
    const cv::Mat warp = cv::getRotationMatrix2D(cv::Point2f(319.5f, 239.5f), 30.0, 1.0 / 1.2);
    cv::Mat warped;
    cv::warpAffine(image, warped, warp, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    const odometry::SlamParameters parameters;
    const odometry::TrackerParameters tracker;
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(parameters);
    std::unique_ptr<Descriptors::Detector> detector = descriptors->createDetector(640, 480, tracker);
    std::vector<MultiLevelKeyPoint> first, second;
    detector->detect(image, first);
    detector->detect(warped, second);
    std::vector<cv::DMatch> matches;
    // The second argument drives the result: there is one match per entry of `first`, with
    // queryIdx an index into `first` and trainIdx an index into `second`. Swapping the arguments
    // would break the lookups below.
    descriptors->match(second, first, matches);
    ASSERT_EQ(matches.size(), first.size());

    int inside = 0, good = 0;
    for (const cv::DMatch &m : matches) {
        const Eigen::Vector2f &p = first[std::size_t(m.queryIdx)].position;
        const double x = warp.at<double>(0, 0) * p.x() + warp.at<double>(0, 1) * p.y() + warp.at<double>(0, 2);
        const double y = warp.at<double>(1, 0) * p.x() + warp.at<double>(1, 1) * p.y() + warp.at<double>(1, 2);
        // Points turned out of the frame have no counterpart and are not counted. The corner (639,
        // 479), for example, maps to about (650, 279), beyond the right edge.
        if (x < 0 || y < 0 || x > 639 || y > 479) continue;
        ++inside;
        const Eigen::Vector2f &q = second[std::size_t(m.trainIdx)].position;
        // A good match needs both the right place and a similar descriptor. 51 is the largest
        // whole number of bits within a fifth of 256, which is 51.2.
        if (std::hypot(double(q.x()) - x, double(q.y()) - y) <= 3.0 && m.distance <= 51.0f) ++good;
    }
    RecordProperty("matchedWithin3px", std::to_string(good) + " of " + std::to_string(inside));
    ASSERT_GT(inside, 150);
    EXPECT_GE(double(good), 0.5 * double(inside)) << good << " of " << inside;
}

// ---------------------------------------------------------------------------
// Matching

TEST(DescriptorMatching, NearestEntryWithTiesToTheEarliestAndLevelsMappedToKeyPoints) {
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(odometry::SlamParameters());
    std::mt19937 rng(1);
    const Descriptor d0 = randomDescriptor(rng), d1 = randomDescriptor(rng), d2 = randomDescriptor(rng);
    // a: key point 0 = {d0, d1}, key point 1 = {d1 (tie with 0's second level)}, key point 2 = {d2}.
    const std::vector<MultiLevelKeyPoint> a = {keyPoint({d0, d1}), keyPoint({d1}), keyPoint({d2})};
    // b: key point 0 = {d2 with 3 bits flipped}, key point 1 = {d1, d0}.
    const std::vector<MultiLevelKeyPoint> b = {keyPoint({flipped(d2, 3)}), keyPoint({d1, d0})};
    // The five leftover entries must disappear, since the call replaces the list with one match
    // for each of b's three level entries.
    std::vector<cv::DMatch> out(5);
    descriptors->match(a, b, out);
    ASSERT_EQ(out.size(), 3u);
    // Each row is query key point, matched key point and distance. The flipped d2 finds key point
    // 2 at 3 bits. d1 occurs in key points 0 and 1 and goes to 0, the earlier. d0 also finds 0, so
    // one key point may be matched more than once.
    const int expected[3][3] = {{0, 2, 3}, {1, 0, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].queryIdx, expected[i][0]) << i;
        EXPECT_EQ(out[i].trainIdx, expected[i][1]) << i;
        EXPECT_EQ(out[i].distance, float(expected[i][2])) << i;
        EXPECT_EQ(out[i].imgIdx, -1);
    }

    // `out` still holds the three matches, so the first of these calls also shows that an empty
    // side clears the list.
    const std::vector<MultiLevelKeyPoint> none;
    descriptors->match(none, b, out);
    EXPECT_TRUE(out.empty());
    descriptors->match(a, none, out);
    EXPECT_TRUE(out.empty());
    // Key points without level entries count as empty sides too.
    descriptors->match(std::vector<MultiLevelKeyPoint>(2), b, out);
    EXPECT_TRUE(out.empty());
}

TEST(DescriptorMatching, AgreesWithBruteForceOnRandomSets) {
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(odometry::SlamParameters());
    std::mt19937 rng(2);
    std::vector<MultiLevelKeyPoint> a, b;
    for (int i = 0; i < 60; ++i) a.push_back(keyPoint({randomDescriptor(rng)}));
    // Near copies of some of a, so that matches are not all ties of random noise.
    // The bit count is drawn before the index, in a statement of its own, so
    // that every compiler builds the same sets.
    for (int i = 0; i < 40; ++i) {
        const int bits = int(rng() % 40);
        // A copy is at most 39 bits from its source, while unrelated descriptors lie around 128
        // apart, so the intended partner is normally the clear winner.
        b.push_back(keyPoint({flipped(a[std::size_t(rng() % 60)].levels[0].descriptor, bits)}));
    }
    std::vector<cv::DMatch> out;
    descriptors->match(a, b, out);
    ASSERT_EQ(out.size(), b.size());
    for (std::size_t j = 0; j < b.size(); ++j) {
        // Starts above the largest possible distance of 256, so the first candidate is accepted.
        // The strict comparison then keeps the earliest of equal ones, the rule match() has to
        // follow.
        int best = 1000, bestIndex = -1;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const int d = bitCount(a[i].levels[0].descriptor.data(), b[j].levels[0].descriptor.data(), 32);
            if (d < best) best = d, bestIndex = int(i);
        }
        EXPECT_EQ(out[j].queryIdx, int(j));
        EXPECT_EQ(out[j].trainIdx, bestIndex);
        EXPECT_EQ(out[j].distance, float(best));
    }
}

TEST(DescriptorMatching, DistanceIsThePlainBitCount) {
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(odometry::SlamParameters());
    std::mt19937 rng(3);
    // Four words are 32 bytes, the ORB size, and eight are 64 bytes, which covers more than one
    // descriptor length.
    for (std::size_t words : {4u, 8u}) {
        for (int trial = 0; trial < 200; ++trial) {
            std::uint64_t a[8], b[8];
            for (std::size_t i = 0; i < words; ++i) {
                // The generator yields 32 bits per draw, so two draws make one word. Which of them
                // comes first may depend on the compiler, but the expected count is computed from
                // the same values, so the check holds either way.
                a[i] = (std::uint64_t(rng()) << 32) | rng();
                const std::uint64_t random = (std::uint64_t(rng()) << 32) | rng();
                // Every third trial flips a single bit per word, giving a distance of exactly 4 or
                // 8. The others use unrelated words, where about half the bits differ.
                b[i] = trial % 3 == 0 ? a[i] ^ (std::uint64_t(1) << (rng() % 64)) : random;
            }
            // One byte longer than the largest descriptor, to leave room for the offset of 1 that
            // makes the copies unaligned.
            std::uint8_t bytesA[65], bytesB[65];
            std::memcpy(bytesA + 1, a, words * 8);  // unaligned copies
            std::memcpy(bytesB + 1, b, words * 8);
            const int expected = bitCount(bytesA + 1, bytesB + 1, words * 8);
            EXPECT_EQ(descriptors->distance(a, b, words), float(expected));
            EXPECT_EQ(hammingDistance(bytesA + 1, bytesB + 1, words), expected);
        }
    }
}

TEST(DescriptorMatching, Constants) {
    odometry::SlamParameters parameters;
    std::unique_ptr<Descriptors> defaults = Descriptors::create(parameters);
    EXPECT_FLOAT_EQ(defaults->doubledScaleFactor(), 2.4f);
    EXPECT_EQ(defaults->maxViewAngle(), 60.0f);
    parameters.orbScaleFactor = 1.5f;
    // The object was created before the factor changed, so the new value shows that it refers to
    // the caller's parameters and keeps no copy. This is why they must outlive it.
    EXPECT_FLOAT_EQ(defaults->doubledScaleFactor(), 3.0f) << "read when asked";
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
    // Equal data pointers mean the returned matrix shares the pixels with its input, so writing
    // through one would show in the other.
    EXPECT_EQ(defaults->copyMatrix(image).data, image.data);
}

/// A map with the store's descriptor queries, over plain containers.
template <std::size_t N>
struct FakeMap {
    std::size_t size = N;
    // An id with an empty list stands for a map point without descriptors. An id that is absent
    // makes the at() calls below throw, so each id used in a test needs an entry.
    std::map<int, std::vector<DescriptorObservationImpl<N>>> table;
    std::map<int, std::vector<int>> keyFramePoints;

    std::size_t descriptorSize() const { return size; }
    bool hasDescriptors(int id) const { return !table.at(id).empty(); }
    const std::vector<DescriptorObservationImpl<N>> &descriptors(int id) const { return table.at(id); }
    // Returns a reference, so the allocation test does not count a copy of the id list.
    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const { return keyFramePoints.at(keyFrameId); }

    // Creates the entry for a new id and copies N bytes, so the caller's buffer can go away
    // afterwards. Adding may move the earlier descriptors of the same id, which would invalidate
    // pointers collected before.
    void add(int id, const std::uint8_t *bytes) {
        DescriptorObservationImpl<N> &observation = table[id].emplace_back();
        std::memcpy(observation.bytes, bytes, N);
    }
};

TEST(DescriptorMatching, MapPointsWithinTheBitRatio) {
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(odometry::SlamParameters());
    std::mt19937 rng(4);
    const Descriptor q1 = randomDescriptor(rng), q2 = randomDescriptor(rng), q3 = randomDescriptor(rng);
    FakeMap<32> map;
    // Key frame 1 observes 10 (two descriptors), 11, 12 (none) and 13.
    map.keyFramePoints[1] = {10, 11, 12, 13};
    // The unrelated descriptor is stored first, so point 10 can match only if its second one is
    // examined as well. The temporary lives until the end of the statement, long enough for add()
    // to copy it.
    map.add(10, randomDescriptor(rng).data());
    map.add(10, q1.data());
    map.add(11, q2.data());
    // Indexing inserts an empty list, which marks point 12 as known but without descriptors.
    map.table[12];
    map.add(13, q3.data());
    // Candidates: 20 at 51 bits from q1, 21 at 52 bits from q2, 22 and 23
    // both at 10 bits from q3 (the earlier wins), 24 without descriptors.
    map.add(20, flipped(q1, 51).data());
    map.add(21, flipped(q2, 52).data());
    map.add(22, randomDescriptor(rng).data());
    map.add(22, flipped(q3, 10).data());
    map.add(23, flipped(q3, 10).data());
    map.table[24];
    std::vector<cv::DMatch> out(3);
    // The limit is 0.2 x 256 = 51.2 bits. Point 10 keeps candidate 20 at 51, point 11 loses
    // candidate 21 at 52, point 12 is skipped, and point 13 takes 22 before 23. Candidate 24 comes
    // first in the list to show that an empty candidate does not disturb the others.
    matchKeyFrameToMapPoints(*descriptors, map, 1, {24, 20, 21, 22, 23}, out, 0.2f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].queryIdx, 10);
    EXPECT_EQ(out[0].trainIdx, 20);
    EXPECT_EQ(out[0].distance, 51.0f);
    EXPECT_EQ(out[1].queryIdx, 13);
    EXPECT_EQ(out[1].trainIdx, 22);
    EXPECT_EQ(out[1].distance, 10.0f);
    EXPECT_EQ(out[1].imgIdx, -1);

    // The two earlier matches are still in `out`, so having no candidates must empty it.
    matchKeyFrameToMapPoints(*descriptors, map, 1, {}, out, 0.2f);
    EXPECT_TRUE(out.empty());

    // A tie between two descriptors of the query point goes to the earlier
    // candidate, whichever query descriptor reaches it.
    const Descriptor x = randomDescriptor(rng), y = randomDescriptor(rng);
    map.keyFramePoints[2] = {14};
    map.add(14, x.data());
    map.add(14, y.data());
    map.add(30, flipped(y, 5).data());
    map.add(31, flipped(x, 5).data());
    // x is nearest to 31 and y to 30, both at 5 bits. Looping over x first and keeping its winner
    // would give 31, but the order of the candidate list decides, so 30 is expected; the reversed
    // list below must give 31.
    matchKeyFrameToMapPoints(*descriptors, map, 2, {30, 31}, out, 0.2f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trainIdx, 30);
    matchKeyFrameToMapPoints(*descriptors, map, 2, {31, 30}, out, 0.2f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trainIdx, 31);

    // 64-byte descriptors: the limit scales with the length (102.4 bits).
    FakeMap<64> wide;
    std::uint8_t base[64], near[64], far[64];
    for (std::uint8_t &byte : base) byte = std::uint8_t(rng());
    std::memcpy(near, base, 64);
    std::memcpy(far, base, 64);
    // 102 bits are twelve whole bytes and six bits of the next, just inside the limit of 102.4;
    // 103 falls just outside it.
    for (int i = 0; i < 102; ++i) near[i / 8] ^= std::uint8_t(1u << (i % 8));
    for (int i = 0; i < 103; ++i) far[i / 8] ^= std::uint8_t(1u << (i % 8));
    wide.keyFramePoints[1] = {1};
    wide.add(1, base);
    wide.add(2, near);
    matchKeyFrameToMapPoints(*descriptors, wide, 1, {2}, out, 0.2f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].distance, 102.0f);
    // Removes the near descriptor first. If it stayed, point 2 would still match at 102 bits and
    // the rejection of the far one would not be tested.
    wide.table[2].clear();
    wide.add(2, far);
    matchKeyFrameToMapPoints(*descriptors, wide, 1, {2}, out, 0.2f);
    EXPECT_TRUE(out.empty());
}

TEST(DescriptorMatching, SteadyStateCallsDoNotAllocate) {
    std::unique_ptr<Descriptors> descriptors = Descriptors::create(odometry::SlamParameters());
    std::mt19937 rng(5);
    std::vector<MultiLevelKeyPoint> a, b;
    FakeMap<32> map;
    std::vector<int> candidates;
    for (int i = 0; i < 50; ++i) {
        a.push_back(keyPoint({randomDescriptor(rng)}));
        // Two entries exceed the single inline slot, so these key points use the heap, but they
        // are built before counting starts.
        b.push_back(keyPoint({randomDescriptor(rng), randomDescriptor(rng)}));
        map.add(i, randomDescriptor(rng).data());
        map.add(100 + i, randomDescriptor(rng).data());
        map.keyFramePoints[1].push_back(i);
        candidates.push_back(100 + i);
    }
    std::vector<cv::DMatch> out;
    // Warm-up calls: `out` grows to the 100 matches of b's level entries, and the internal lists
    // reach the size the repeats need.
    descriptors->match(a, b, out);
    // A ratio of 1 accepts any distance, so all 50 random query points produce a match, although
    // their nearest candidates differ in many bits.
    matchKeyFrameToMapPoints(*descriptors, map, 1, candidates, out, 1.0f);
    const std::size_t before = util_test::allocationsOnThisThread();
    descriptors->match(a, b, out);
    matchKeyFrameToMapPoints(*descriptors, map, 1, candidates, out, 1.0f);
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(out.size(), 50u);
}

}  // namespace
}  // namespace slam
