/*
 * Picks corners at which new tracks can start, away from the points already tracked. Both public
 * detection calls first rebuild the working mask from the base mask and the existing points, then
 * hand the image to detectRaw, which the FAST and the GFTT variant implement differently. The FAST
 * variant ranks its keypoints by response and accepts them greedily under a spacing rule, with a
 * cell grid to keep distance tests few; the GFTT variant leaves ranking and spacing to OpenCV.
 * Masks, keypoints and grid are members reused from call to call, so calls on one detector must
 * not overlap.
 */
#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/fast_corners.hpp"
#include "tracker/image.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

FeatureDetector::~FeatureDetector() = default;

namespace {

// Holds the mask handling shared by the detectors. detectRaw relies on the workingMask and
// minDistance of the current call, so it must run after prepareMask, and an implementation begins
// with startDetection.
class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
                          std::size_t cameraIndex)
        : parameters(parameters), cameraIndex(cameraIndex), storeMasks(parameters.storeDetectionMasks) {
        // A deep copy, so the caller's mask need not outlive the constructor; parameters, by
        // contrast, is kept as a reference.
        if (mask) {
            mask->copyTo(baseMask);
        } else {
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        // Makes the initial workingIsBase = true hold: a first call without existing points skips
        // the copy in prepareMask.
        baseMask.copyTo(workingMask);
    }

    void detect(const util::Bitmap &image, std::vector<cv::Point2f> &corners, const std::vector<cv::Point2f> &existing,
                int distance, odometry::FrameVisualization *visualization) override {
        // The existing points are read to the end here, before startDetection clears the output
        // vector.
        prepareMask(existing, distance);
        detectRaw(image.getMat(), corners, visualization);
    }

    void detectInImage(const CpuImage &image, std::vector<cv::Point2f> &corners,
                       const std::vector<cv::Point2f> &existing, int distance,
                       odometry::FrameVisualization *visualization) override {
        prepareMask(existing, distance);
        detectRaw(image.getMat(), corners, visualization);
    }

    void visualize(cv::Mat &) override { LUMORIX_FATAL("not supported"); }

    /// The OpenCV detection with the current mask.
    virtual void detectRaw(const cv::Mat &image, std::vector<cv::Point2f> &corners,
                           odometry::FrameVisualization *visualization) = 0;

protected:
    /// Common start of detectRaw: clears the outputs and stores the mask when asked.
    void startDetection(std::vector<cv::Point2f> &corners, odometry::FrameVisualization *visualization) {
        keypoints.clear();
        corners.clear();
        // Copies the pixels, because the next call may overwrite workingMask.
        if (visualization && storeMasks) workingMask.copyTo(util::at(visualization->detectionMasks, cameraIndex));
    }

    const odometry::TrackerParameters &parameters;
    int minDistance = 0;
    cv::Mat workingMask;
    cv::Mat baseMask;
    std::size_t cameraIndex;
    // Taken at construction; a later change of storeDetectionMasks does not reach this detector.
    bool storeMasks;
    std::vector<cv::KeyPoint> keypoints;

private:
    // Restores the base mask and closes a square around each existing point. For x = 10.7 and r =
    // 4 the position becomes 10, and the half-open range 6 to 14 closes columns 6 to 13.
    void prepareMask(const std::vector<cv::Point2f> &existing, int r) {
        minDistance = r;
        // Without existing points a working mask still equal to the base one
        // is kept: no copy of a whole image per call.
        if (!(existing.empty() && workingIsBase)) baseMask.copyTo(workingMask);
        workingIsBase = true;
        const int cols = workingMask.cols, rows = workingMask.rows;
        // The negated test also skips NaN coordinates, for which every comparison is false, so
        // they never reach the conversion to int.
        for (const cv::Point2f &p : existing) {
            // Strict on every side: points on the first row or column clear nothing.
            if (!(p.x > 0.0f && p.x < float(cols) && p.y > 0.0f && p.y < float(rows))) continue;
            const int x = int(p.x), y = int(p.y);
            const int x0 = std::max(x - r, 0), x1 = std::min(x + r, cols - 1);
            const int y0 = std::max(y - r, 0), y1 = std::min(y + r, rows - 1);
            // With r = 0 both ranges are empty, and the mask stays equal to the base.
            if (x1 > x0 && y1 > y0) {
                workingMask(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
                workingIsBase = false;
            }
        }
    }

    // True while workingMask has the same pixels as baseMask. Code that writes to workingMask must
    // clear it, or the next call without existing points would detect under an outdated mask.
    bool workingIsBase = true;
};

// Settings are read once, in the constructor, so later parameter changes have no effect here. The
// distance given to a detection call acts only through the mask; among themselves the corners are
// spaced by gfttMinDistance.
class GFTTFeatureDetector final : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
                        std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        // Each of these arguments is replaced by a setter below.
        detector = cv::GFTTDetector::create(1000, 0.01, 1.0, 3, false, 0.04);
        detector->setMaxFeatures(parameters.targetFeatureCount);
        detector->setQualityLevel(parameters.gfttQualityLevel);
        // gfttMinDistance is given for a short image side of 720 pixels.
        detector->setMinDistance(double(std::min(width, height)) / 720.0 * parameters.gfttMinDistance);
        detector->setBlockSize(parameters.gfttBlockSize);
        detector->setHarrisDetector(false);
        detector->setK(parameters.gfttHarrisK);
    }

    void detectRaw(const cv::Mat &image, std::vector<cv::Point2f> &corners,
                   odometry::FrameVisualization *visualization) override {
        startDetection(corners, visualization);
        detector->detect(image, keypoints, workingMask);
        cv::KeyPoint::convert(keypoints, corners);
    }

private:
    cv::Ptr<cv::GFTTDetector> detector;
};

// Reads targetFeatureCount and fastThreshold at each call, so changed parameters take effect
// without a new detector.
class CustomFastFeatureDetector final : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
                              const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {}

    void detectRaw(const cv::Mat &image, std::vector<cv::Point2f> &corners,
                   odometry::FrameVisualization *visualization) override {
        startDetection(corners, visualization);
        // OpenCV's FAST would score the whole image and then drop the corners
        // under the mask; this one works only where the mask is open.
        fast.detect(image, workingMask, parameters.fastThreshold, keypoints);
        // Strongest first; equal responses keep OpenCV's order (the index
        // breaks ties: a total order, so partial sorts give the same order as
        // a stable sort of everything). Candidates are ordered in growing
        // blocks, as far as the spacing pass gets.
        order.resize(keypoints.size());
        for (std::size_t i = 0; i < keypoints.size(); ++i) order[i] = {keypoints[i].response, std::uint32_t(i)};
        const auto stronger = [](const Candidate &a, const Candidate &b) {
            return a.response > b.response || (a.response == b.response && a.index < b.index);
        };
        // A negative count would otherwise turn into a huge unsigned target.
        const std::size_t target = std::size_t(std::max(parameters.targetFeatureCount, 0));
        const float minSquared = float(minDistance * minDistance);
        if (minSquared > 0.0f) resetGrid(image.cols, image.rows);
        // Twice the target leaves room for candidates lost to spacing. A target of 150 sorts 300
        // candidates first and up to 600 more if the pass gets that far; a target of 5 starts with
        // 64.
        std::size_t sorted = 0, block = std::max<std::size_t>(2 * target, 64);
        for (std::size_t next = 0; next < order.size(); ++next) {
            if (next == sorted) {
                const auto begin = order.begin() + std::ptrdiff_t(sorted);
                const std::size_t end = std::min(order.size(), sorted + block);
                // nth_element moves the strongest remaining candidates in front of end, so sorting
                // just this block still continues the global order. The last block takes
                // everything left and needs no split.
                if (end < order.size())
                    std::nth_element(begin, order.begin() + std::ptrdiff_t(end), order.end(), stronger);
                std::sort(begin, order.begin() + std::ptrdiff_t(end), stronger);
                sorted = end;
                block *= 2;
            }
            const cv::Point2f p = keypoints[order[next].index].pt;
            if (minSquared > 0.0f && !spacedFromAccepted(p, corners, minSquared)) {
                if (corners.size() >= target) break;
                continue;
            }
            // The index must be the position p gets in the push_back below, because
            // spacedFromAccepted uses it to look the corner up.
            if (minSquared > 0.0f) addToGrid(p, int(corners.size()));
            corners.push_back(p);
            if (corners.size() >= target) break;
        }
    }

private:
    struct Candidate {
        float response;
        std::uint32_t index;
    };

    // Accepted corners by grid cell (cells at least minDistance wide), so a
    // candidate is compared only with the corners of its 3 x 3 cells: every
    // corner closer than minDistance lies there.
    void resetGrid(int width, int height) {
        // The absolute value matches minSquared, which loses the sign. The lower limit of 8 bounds
        // the number of cells when the spacing is small.
        cellSize = std::max(std::abs(minDistance), 8);
        // The extra column takes the remainder: 640 / 32 + 1 = 21, and an image narrower than one
        // cell still gets a column.
        gridColumns = width / cellSize + 1;
        gridRows = height / cellSize + 1;
        cellHeads.assign(std::size_t(gridColumns * gridRows), -1);
        nextInCell.clear();
    }

    int cellOf(float coordinate, int cells) const { return std::clamp(int(coordinate) / cellSize, 0, cells - 1); }

    void addToGrid(const cv::Point2f &p, int index) {
        int &head = cellHeads[std::size_t(cellOf(p.y, gridRows) * gridColumns + cellOf(p.x, gridColumns))];
        // The new corner links to the former head of its cell and becomes the head. One entry per
        // accepted corner keeps nextInCell aligned with the corner list.
        nextInCell.push_back(head);
        head = index;
    }

    bool spacedFromAccepted(const cv::Point2f &p, const std::vector<cv::Point2f> &accepted, float minSquared) const {
        const int cx = cellOf(p.x, gridColumns), cy = cellOf(p.y, gridRows);
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, gridRows - 1); ++y) {
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, gridColumns - 1); ++x) {
                for (int i = cellHeads[std::size_t(y * gridColumns + x)]; i >= 0; i = nextInCell[std::size_t(i)]) {
                    const float dx = p.x - accepted[std::size_t(i)].x, dy = p.y - accepted[std::size_t(i)].y;
                    // Strict, so a corner at exactly the minimum distance passes: with a spacing
                    // of 5, an offset of (3, 4) gives 25 < 25, which is false.
                    if (dx * dx + dy * dy < minSquared) return false;
                }
            }
        }
        return true;
    }

    FastCorners fast;
    std::vector<Candidate> order;
    int cellSize = 8, gridColumns = 0, gridRows = 0;
    // Index of the newest accepted corner in each cell, row by row; -1 for an empty cell.
    std::vector<int> cellHeads;
    // For each accepted corner, the one accepted before it in the same cell; -1 ends the chain.
    std::vector<int> nextInCell;
};

}  // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
                                                        const odometry::TrackerParameters &parameters,
                                                        const cv::Mat *mask, std::size_t cameraIndex) {
    if (parameters.featureDetector == "FAST") return buildFast(width, height, parameters, mask, cameraIndex);
    if (parameters.featureDetector == "GFTT") {
        return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
    }
    LUMORIX_FATAL("invalid feature detector %s", parameters.featureDetector.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildFast(int width, int height,
                                                            const odometry::TrackerParameters &parameters,
                                                            const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

}  // namespace tracker
