#include "slam/features/descriptors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "parameters/parameters.hpp"
#include "slam/features/image_pyramid.hpp"
#include "slam/features/orb.hpp"
#include "slam/features/orb_filters.hpp"
#include "tracker/feature_detector.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/sanitizers.hpp"

namespace slam {

int hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    int bits = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + 8 * i, 8);
        std::memcpy(&wb, b + 8 * i, 8);
        bits += __builtin_popcountll(wa ^ wb);
    }
    return bits;
}

namespace {

constexpr std::size_t kWords = orb::kDescriptorBytes / 8;

inline int distanceWords(const std::uint64_t *a, const std::uint64_t *b, std::size_t words) {
    int bits = 0;
    for (std::size_t i = 0; i < words; ++i) bits += __builtin_popcountll(a[i] ^ b[i]);
    return bits;
}

// The scans below run on every pair of descriptors: they are compiled twice,
// with the processor's population-count instruction and without, and the
// loader picks the variant the processor supports. Not under ThreadSanitizer:
// the loader runs the variant choice before the sanitizer's runtime is set up,
// and the process dies before main.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !LUMORIX_THREAD_SANITIZER
#define LUMORIX_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define LUMORIX_POPCOUNT_CLONES
#endif

/// The first of the nearest descriptors to `query` among `count` descriptors
/// of `words` words stored one after the other, raising `best` (starting
/// value: a bound to beat) and setting `bestIndex` only on a strictly smaller
/// distance.
LUMORIX_POPCOUNT_CLONES
void nearest(const std::uint64_t *query, const std::uint64_t *set, std::size_t count, std::size_t words, int &best,
             std::size_t &bestIndex) {
    if (words == kWords) {
        const std::uint64_t q0 = query[0], q1 = query[1], q2 = query[2], q3 = query[3];
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t *d = set + i * kWords;
            const int bits = __builtin_popcountll(q0 ^ d[0]) + __builtin_popcountll(q1 ^ d[1]) +
                             __builtin_popcountll(q2 ^ d[2]) + __builtin_popcountll(q3 ^ d[3]);
            if (bits < best) best = bits, bestIndex = i;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        int bits = 0;
        for (std::size_t w = 0; w < words; ++w) bits += __builtin_popcountll(query[w] ^ set[i * words + w]);
        if (bits < best) best = bits, bestIndex = i;
    }
}

class OrbDetector final : public Descriptors::Detector {
public:
    OrbDetector(int width, int height, const odometry::TrackerParameters &tracker,
                const odometry::SlamParameters &parameters)
        : width(width),
          height(height),
          pyramid(ImagePyramid::create(width, height, parameters)),
          mergeRadius(parameters.keyPointMergeRadius > 0.0f ? parameters.keyPointMergeRadius : 0.0f) {
        const std::size_t levels = pyramid->levelCount();
        std::vector<cv::Size> sizes;
        for (std::size_t l = 0; l < levels; ++l) sizes.push_back(pyramid->level(l).size());
        orb::levelBudgets(sizes, parameters.orbFeatureCount, budgets);
        // The corner detectors keep references to their parameter copies:
        // the list is filled once and never grows afterwards.
        levelParameters.assign(levels, tracker);
        scales.resize(levels);
        float scale = 1.0f;
        for (std::size_t l = 0; l < levels; ++l) {
            odometry::TrackerParameters &copy = levelParameters[l];
            copy.targetFeatureCount = budgets[l];
            copy.featureSpacingFraction = double(parameters.orbMinDistanceRatio);
            // Corners are looked for only where their patch and descriptor
            // samples fit, so that the level's budget goes to usable corners.
            const cv::Mat inside = insideBorderMask(sizes[l]);
            detectors.push_back(tracker::FeatureDetector::buildFast(sizes[l].width, sizes[l].height, copy, &inside, 0));
            scales[l] = scale;
            scale *= parameters.orbScaleFactor;
        }
        levelBitmaps.resize(levels);
        std::size_t largest = 0;
        for (const cv::Size &size : sizes) largest = std::max(largest, std::size_t(size.area()));
        blurredBuffer.resize(largest);
        if (mergeRadius > 0.0f) {
            // Merge candidates by cells of at least the radius (and 16 pixels,
            // for a small grid).
            cellSize = std::max(mergeRadius, 16.0f);
            gridColumns = int(float(width) / cellSize) + 1;
            gridRows = int(float(height) / cellSize) + 1;
            cellHeads.assign(std::size_t(gridColumns) * std::size_t(gridRows), -1);
            nextInCell.reserve(parameters.orbFeatureCount);
            spare.reserve(parameters.orbFeatureCount);
        }
    }

    void detect(const cv::Mat &gray, std::vector<MultiLevelKeyPoint> &keyPoints) override {
        LUMORIX_CHECK(gray.type() == CV_8UC1 && gray.cols == width && gray.rows == height,
                      "ORB detector made for %dx%d 8-bit grey images, given %dx%d of type %d", width, height,
                      gray.cols, gray.rows, gray.type());
        if (pyramid->levelCount() == 0) {
            keyPoints.clear();
            return;
        }
        pyramid->build(gray);
        // Key points of earlier calls are overwritten in place, so that their
        // level lists keep what they allocated.
        std::size_t count = 0;
        const float mergeSquared = mergeRadius * mergeRadius;
        if (mergeSquared > 0.0f) {
            std::fill(cellHeads.begin(), cellHeads.end(), -1);
            nextInCell.clear();
        }
        for (std::size_t l = 0; l < pyramid->levelCount(); ++l) {
            if (budgets[l] <= 0) continue;
            cv::Mat &image = pyramid->level(l);
            const int rows = image.rows, cols = image.cols;
            const int minDistance =
                std::max(2, int(double(rows) * levelParameters[l].featureSpacingFraction + 0.5));
            detectors[l]->detect(levelBitmap(l, image), corners, noCorners, minDistance, nullptr);
            if (corners.empty()) continue;
            // Every level's blurred image lives in the one buffer.
            cv::Mat blurred(rows, cols, CV_8UC1, blurredBuffer.data());
            blur.blur(image, blurred);
            for (const cv::Point2f &corner : corners) {
                if (!orb::insideBorder(corner.x, corner.y, cols, rows)) continue;
                const cv::Point centre = orb::centrePixel(corner.x, corner.y);
                MultiLevelKeyPoint::Level entry;
                entry.level = std::int32_t(l);
                entry.angle = orb::patchAngle(image, centre);
                orb::describe(blurred, centre, entry.angle, entry.descriptor.data());
                const Eigen::Vector2f position(corner.x * scales[l], corner.y * scales[l]);
                if (mergeSquared > 0.0f) {
                    const int nearest = nearestKeyPoint(keyPoints, position, mergeSquared);
                    if (nearest >= 0) {
                        keyPoints[std::size_t(nearest)].levels.push_back(entry);
                        continue;
                    }
                    addToGrid(position, int(count));
                }
                if (count == keyPoints.size()) {
                    if (spare.empty()) {
                        keyPoints.emplace_back();
                    } else {
                        keyPoints.push_back(std::move(spare.back()));
                        spare.pop_back();
                    }
                }
                MultiLevelKeyPoint &keyPoint = keyPoints[count++];
                keyPoint.position = position;
                keyPoint.levels.resize(0);
                keyPoint.levels.push_back(entry);
            }
        }
        // The surplus keeps its level lists for later calls.
        while (keyPoints.size() > count && spare.size() < spare.capacity()) {
            spare.push_back(std::move(keyPoints.back()));
            keyPoints.pop_back();
        }
        keyPoints.resize(count);
    }

    cv::Mat pyramidImage() const override { return pyramid->levelImage(); }

private:
    /// Open (1) where a corner of a level of `size` is inside the border.
    static cv::Mat insideBorderMask(cv::Size size) {
        cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
        const cv::Rect inside(orb::kBorder, orb::kBorder, size.width - 2 * orb::kBorder,
                              size.height - 2 * orb::kBorder);
        if (inside.width > 0 && inside.height > 0) mask(inside).setTo(1);
        return mask;
    }

    /// Cell of a level-0 coordinate in the merge grid.
    int cellOf(float coordinate, int cells) const { return std::clamp(int(coordinate / cellSize), 0, cells - 1); }

    /// The key point nearest to `position` (the first of equal distances)
    /// when it lies closer than the merge radius, else -1. Cells are at least
    /// the radius wide: every key point that close is in the 3 x 3 cells
    /// around the position's.
    int nearestKeyPoint(const std::vector<MultiLevelKeyPoint> &keyPoints, const Eigen::Vector2f &position,
                        float mergeSquared) const {
        const int cx = cellOf(position.x(), gridColumns), cy = cellOf(position.y(), gridRows);
        int nearest = -1;
        float best = std::numeric_limits<float>::infinity();
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, gridRows - 1); ++y) {
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, gridColumns - 1); ++x) {
                for (int i = cellHeads[std::size_t(y * gridColumns + x)]; i >= 0; i = nextInCell[std::size_t(i)]) {
                    const float squared = (keyPoints[std::size_t(i)].position - position).squaredNorm();
                    if (squared < best || (squared == best && i < nearest)) best = squared, nearest = i;
                }
            }
        }
        return nearest >= 0 && mergeSquared > best ? nearest : -1;
    }

    void addToGrid(const Eigen::Vector2f &position, int index) {
        int &head = cellHeads[std::size_t(cellOf(position.y(), gridRows) * gridColumns + cellOf(position.x(), gridColumns))];
        nextInCell.push_back(head);
        head = index;
    }

    /// The level wrapped as a bitmap, rewrapped only when its buffer moved.
    const util::Bitmap &levelBitmap(std::size_t l, cv::Mat &image) {
        std::unique_ptr<util::Bitmap> &bitmap = levelBitmaps[l];
        if (!bitmap || bitmap->getMat().data != image.data || bitmap->getMat().size() != image.size() ||
            bitmap->getMat().step != image.step) {
            bitmap = util::Bitmap::createReference(image);
        }
        return *bitmap;
    }

    const int width;
    const int height;
    std::unique_ptr<ImagePyramid> pyramid;
    const float mergeRadius;
    std::vector<int> budgets;
    std::vector<float> scales;
    std::vector<odometry::TrackerParameters> levelParameters;
    std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors;
    std::vector<std::unique_ptr<util::Bitmap>> levelBitmaps;
    orb::DescriptorBlur blur;
    std::vector<std::uint8_t> blurredBuffer;
    /// Key points of the current call by merge-grid cell: the first index per
    /// cell, then the next index per key point (-1 ends a list).
    float cellSize = 16.0f;
    int gridColumns = 0, gridRows = 0;
    std::vector<int> cellHeads;
    std::vector<int> nextInCell;
    /// Key points a call had no use for, with the level lists they allocated
    /// (merging only: single-level key points allocate nothing).
    std::vector<MultiLevelKeyPoint> spare;
    std::vector<cv::Point2f> corners;
    const std::vector<cv::Point2f> noCorners;
};

class DescriptorsImpl final : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    std::unique_ptr<Detector> createDetector(int width, int height,
                                             const odometry::TrackerParameters &tracker) override {
        return std::make_unique<OrbDetector>(width, height, tracker, parameters);
    }

    void match(const std::vector<MultiLevelKeyPoint> &a, const std::vector<MultiLevelKeyPoint> &b,
               std::vector<cv::DMatch> &out) override {
        out.clear();
        flatten(a, wordsA, ownersA);
        flatten(b, wordsB, ownersB);
        const std::size_t countA = ownersA.size(), countB = ownersB.size();
        if (countA == 0 || countB == 0) return;
        for (std::size_t j = 0; j < countB; ++j) {
            int best = std::numeric_limits<int>::max();
            std::size_t bestIndex = 0;
            nearest(&wordsB[j * kWords], wordsA.data(), countA, kWords, best, bestIndex);
            out.emplace_back(int(ownersB[j]), int(ownersA[bestIndex]), -1, float(best));
        }
    }

    void matchToMapPoints(const MapPointDescriptors &map, const std::vector<int> &queryMapPointIds,
                          const std::vector<int> &candidateMapPointIds, std::vector<cv::DMatch> &out,
                          float maxDistanceRatio) override {
        out.clear();
        if (candidateMapPointIds.empty()) return;
        const std::size_t bytes = map.descriptorSize();
        const std::size_t words = bytes / 8;
        if (words == 0) return;  // no descriptor stored yet
        // Candidate descriptors copied once into aligned words: every query
        // scans all of them.
        candidateStarts.clear();
        pointers.clear();
        for (int id : candidateMapPointIds) {
            candidateStarts.push_back(pointers.size());
            map.appendDescriptors(id, pointers);
        }
        candidateStarts.push_back(pointers.size());
        candidateWords.resize(pointers.size() * words);
        for (std::size_t i = 0; i < pointers.size(); ++i) {
            std::memcpy(&candidateWords[i * words], pointers[i], words * 8);
        }
        const std::size_t candidateCount = candidateWords.size() / words;
        const float limit = maxDistanceRatio * 8.0f * float(bytes);
        for (int queryId : queryMapPointIds) {
            if (!map.hasDescriptors(queryId)) continue;
            pointers.clear();
            map.appendDescriptors(queryId, pointers);
            queryWords.resize(pointers.size() * words);
            for (std::size_t i = 0; i < pointers.size(); ++i) {
                std::memcpy(&queryWords[i * words], pointers[i], words * 8);
            }
            int best = std::numeric_limits<int>::max();
            // Each query descriptor scans all candidate descriptors; of equal
            // distances the earliest candidate descriptor, hence the earliest
            // candidate, wins.
            std::size_t bestDescriptor = 0;
            for (std::size_t q = 0; q < pointers.size(); ++q) {
                int queryBest = std::numeric_limits<int>::max();
                std::size_t index = 0;
                nearest(&queryWords[q * words], candidateWords.data(), candidateCount, words, queryBest, index);
                if (queryBest < best || (queryBest == best && index < bestDescriptor)) {
                    best = queryBest;
                    bestDescriptor = index;
                }
            }
            if (best != std::numeric_limits<int>::max() && float(best) <= limit) {
                // The candidate owning the descriptor: the last start not past it.
                const auto owner = std::upper_bound(candidateStarts.begin(), candidateStarts.end(), bestDescriptor);
                const std::size_t candidate = std::size_t(owner - candidateStarts.begin()) - 1;
                out.emplace_back(queryId, candidateMapPointIds[candidate], -1, float(best));
            }
        }
    }

    cv::Mat copyMatrix(cv::Mat image) const override { return image; }

    float distance(const std::uint64_t *a, const std::uint64_t *b, std::size_t words) const override {
        return float(distanceWords(a, b, words));
    }

    float maxViewAngle() const override { return 60.0f; }

    float doubledScaleFactor() const override { return 2.0f * parameters.orbScaleFactor; }

private:
    /// Every level entry of `keyPoints` as aligned words, with its key point's index.
    static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints, std::vector<std::uint64_t> &words,
                        std::vector<std::size_t> &owners) {
        words.clear();
        owners.clear();
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            for (const MultiLevelKeyPoint::Level &level : keyPoints[k].levels) {
                const std::size_t at = words.size();
                words.resize(at + kWords);
                std::memcpy(&words[at], level.descriptor.data(), orb::kDescriptorBytes);
                owners.push_back(k);
            }
        }
    }

    const odometry::SlamParameters &parameters;
    std::vector<std::uint64_t> wordsA, wordsB;
    std::vector<std::size_t> ownersA, ownersB;
    std::vector<const std::uint8_t *> pointers;
    std::vector<std::size_t> candidateStarts;
    std::vector<std::uint64_t> candidateWords, queryWords;
};

}  // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<DescriptorsImpl>(parameters);
}

}  // namespace slam
