// Images of features tracked by the caller: detection and tracking answered
// from the given records (ids and pixel positions) instead of from pixels.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

/// Exact position key: records are matched by bit-equal coordinates.
struct PointKey {
    float x;
    float y;
    // Float comparison sets the matching rules: -0.0f and 0.0f are the same key, and a NaN
    // coordinate equals nothing, itself included, so such a record is never found again.
    bool operator==(const PointKey &other) const { return x == other.x && y == other.y; }
    template <class H>
    friend H AbslHashValue(H state, const PointKey &p) {
        // +0.0f folds -0.0 onto 0.0, which compare equal.
        const float x = p.x + 0.0f, y = p.y + 0.0f;
        // The bits are hashed, so keys that compare equal must reach this point with identical
        // bits. Only the two zeros break that, hence the folding above; without it a lookup of
        // -0.0f could miss a record stored at 0.0f.
        std::uint32_t bx, by;
        std::memcpy(&bx, &x, sizeof bx);
        std::memcpy(&by, &y, sizeof by);
        return H::combine(std::move(state), bx, by);
    }
};

using IdByPoint = absl::flat_hash_map<PointKey, std::int32_t>;
using PointsById = absl::flat_hash_map<std::int32_t, std::array<Feature::Point, 2>>;

/// What the images of one factory share: a blank image of the first call's
/// size for images without pixels.
class PreTrackedSharedData : public ImageWithDepthMap::SharedDataBase {
public:
    // cv::Mat takes rows before columns, so height comes first. Negative sizes are clamped to 0
    // and give an empty matrix.
    PreTrackedSharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCameras,
                         int width, int height)
        : SharedDataBase(parameters, imuToCameras),
          blank(std::max(height, 0), std::max(width, 0), CV_8UC1, cv::Scalar(0)),
          blankBitmap(util::Bitmap::createReference(blank)) {}

    // Must stay declared before blankBitmap: members are initialised in declaration order, and the
    // bitmap is created as a reference to this matrix. All images without pixels hand out this
    // same matrix, so writing to it would show in each of them.
    cv::Mat blank;
    std::unique_ptr<util::Bitmap> blankBitmap;
};

// Holds what the primary and secondary images have in common: an optional grey image with the
// shared blank one as fallback, and fixed answers to the questions that would otherwise need
// pixels.
class PreTrackedBase : public ImageWithDepthMap {
public:
    // The image size is read from the shared blank matrix, not from the caller's latest width and
    // height.
    PreTrackedBase(const std::shared_ptr<PreTrackedSharedData> &data, std::shared_ptr<const Camera> camera,
                   std::shared_ptr<const Camera> depthCamera, double depthScale, int aligned,
                   std::shared_ptr<util::Bitmap> greyImage)
        : ImageWithDepthMap(data->blank.cols, data->blank.rows, 0, std::move(camera), std::move(depthCamera),
                            depthScale, aligned, data),
          data(*data),
          greyImage(std::move(greyImage)) {
        // The parameter of the same name has already been moved from, so the member has to be read
        // through this. Assigning a cv::Mat copies the header and shares the pixels, which
        // greyImage keeps owned.
        if (this->greyImage) grey = this->greyImage->getMat();
    }

    void computeStereoDepth(const Image &) override {}
    bool hasBitmap() const override { return greyImage != nullptr; }
    bool isPreTracked() const override { return true; }
    bool supportsStereoCheck() const override { return false; }
    // Answers without comparing anything: two images without pixels share one blank matrix, yet
    // their records may differ.
    bool differsFrom(const Image &) const override { return true; }
    // Falls back to the shared blank bitmap, whereas getSharedBitmap returns null in that case.
    // Use hasBitmap to tell a real image from the blank one.
    const util::Bitmap *getBitmapPointer() const override {
        return greyImage ? greyImage.get() : data.blankBitmap.get();
    }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return greyImage; }
    void visualize(cv::Mat &, int) const override { LUMORIX_ASSERT(false, 88); }
    const cv::Mat &getMat() const override { return grey.empty() ? data.blank : grey; }

protected:
    // A plain reference, so the shared data has to outlive the image.
    PreTrackedSharedData &data;
    cv::Mat grey;
    std::shared_ptr<util::Bitmap> greyImage;
};

// Answers detection and tracking from two tables: first position to id, and id to both positions.
// Ids that get tracked into this image are removed from idSet, so trackFeatures has to run before
// detectFeatures if detection is to return only the features that are left.
class PreTrackedPrimary final : public PreTrackedBase {
public:
    PreTrackedPrimary(const std::shared_ptr<PreTrackedSharedData> &data, const std::vector<Feature> &features,
                      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                      const util::Bitmap *depth, double depthScale, std::shared_ptr<util::Bitmap> greyImage,
                      int aligned)
        : PreTrackedBase(data, std::move(camera), std::move(depthCamera), depthScale, aligned, std::move(greyImage)),
          idByPoint(std::make_shared<IdByPoint>()),
          pointsById(std::make_shared<PointsById>()),
          shuffleGenerator(std::uint32_t(data->parameters.odometry.randomSeed)) {
        if (depth) depthFrame->setDepthSource(data->copyDepthImage(*depth), nullptr);
        idByPoint->reserve(features.size());
        pointsById->reserve(features.size());
        // Later records overwrite earlier ones. If ids 4 and 9 both have first point (10, 20),
        // both can be detected, but a lookup of that position gives 9. If one id occurs twice,
        // both first positions lead to it, and pointsById keeps the last record.
        for (const Feature &feature : features) {
            idSet.insert(feature.id);
            (*pointsById)[feature.id] = {feature.point[0], feature.point[1]};
            (*idByPoint)[PointKey{feature.point[0].x, feature.point[0].y}] = feature.id;
        }
    }

    // Returns the first position of each id still in idSet; the given points and the count are
    // ignored. Detection does not change idSet, so a second call returns the same corners, though
    // the generator has moved on and the order may differ.
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *) override {
        corners.clear();
        // The ordered set gives the shuffle a fixed starting order. Walking the hash map instead
        // would make the result depend on its iteration order.
        for (std::int32_t id : idSet) {
            const Feature::Point &p = pointsById->at(id)[0];
            corners.emplace_back(p.x, p.y);
        }
        // Fisher-Yates from the back with the generator's 32-bit draws, so a
        // seed gives the same order on every platform.
        for (std::size_t i = corners.size(); i-- > 1;) {
            // With three corners i takes the values 2 and 1. A draw of 7 at i = 2 gives j = 7 % 3
            // = 1, so corners 2 and 1 are swapped. Zero or one corner skips the loop. std::mt19937
            // has a standardised sequence, while std::shuffle and the standard distributions may
            // differ between libraries.
            const std::size_t j = std::size_t(shuffleGenerator() % (i + 1));
            std::swap(corners[i], corners[j]);
        }
    }

    // Runs on the newer image, with source as the earlier one. A point becomes an id through the
    // source's table, and the id becomes a position through this image's table: if id 7 was at
    // (10, 20) and is now at (12, 21), the input (10, 20) yields (12, 21). Source points must be
    // the exact recorded positions; a refined or rounded one is LOST. The outputs are cleared
    // before the input is read, so points must be a separate vector from sourcePoints.
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool, int) override {
        const auto *previous = dynamic_cast<const PreTrackedPrimary *>(&source);
        LUMORIX_ASSERT(previous != nullptr, __LINE__);
        points.clear();
        statuses.clear();
        for (const cv::Point2f &p : sourcePoints) {
            // A lost point keeps its source position, so points and statuses stay index-aligned
            // with sourcePoints.
            cv::Point2f out = p;
            int status = LOST;
            const auto found = previous->idByPoint->find(PointKey{p.x, p.y});
            if (found != previous->idByPoint->end()) {
                const auto here = pointsById->find(found->second);
                if (here != pointsById->end()) {
                    out = cv::Point2f(here->second[0].x, here->second[0].y);
                    status = TRACKED;
                    // Keeps detectFeatures from returning this feature a second time as a new one.
                    // Erasing an id that is already gone does nothing, so repeated source points
                    // do no harm.
                    idSet.erase(found->second);
                }
            }
            points.push_back(out);
            statuses.push_back(status);
        }
    }

    // Shared pointers, since PreTrackedStereo takes over both tables without copying them and can
    // then outlive this image.
    const std::shared_ptr<IdByPoint> idByPoint;
    const std::shared_ptr<PointsById> pointsById;

private:
    // Ids of this image that no trackFeatures call has matched yet; it starts with the ids of all
    // records.
    absl::btree_set<std::int32_t> idSet;
    // Each image seeds its own generator from the parameters, so its order does not depend on how
    // many images came before.
    std::mt19937 shuffleGenerator;
};

/// The secondary position of a pre-tracked frame set: no detection of its own.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
                        odometry::FrameVisualization *) override {
        LUMORIX_ASSERT(false, 138);
    }
};

/// Stereo matches from the records' second points.
class PreTrackedStereo final : public PreTrackedSecondary {
public:
    // The one camera is passed for both the image and the depth role, so it is copied rather than
    // moved.
    PreTrackedStereo(const std::shared_ptr<PreTrackedSharedData> &data, std::shared_ptr<const Camera> camera,
                     std::shared_ptr<util::Bitmap> greyImage, const PreTrackedPrimary &primary)
        : PreTrackedSecondary(data, camera, camera, 1.0, 1, std::move(greyImage)),
          idByPoint(primary.idByPoint),
          pointsById(primary.pointsById) {}

    // The source image is ignored, because the tables already belong to the matching primary. If
    // id 7 has first point (100, 50) and second point (92, 50), the input (100, 50) gives (92, 50)
    // and TRACKED; without a second point it gives (100, 50) and LOST.
    void trackFeatures(const Image &, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
                       std::vector<int> &statuses, bool, int) override {
        LUMORIX_ASSERT(pointsById != nullptr, 445);
        LUMORIX_ASSERT(idByPoint != nullptr, 446);
        points.clear();
        statuses.clear();
        for (const cv::Point2f &p : sourcePoints) {
            cv::Point2f out = p;
            int status = LOST;
            const auto found = idByPoint->find(PointKey{p.x, p.y});
            if (found != idByPoint->end()) {
                // The lookup with at cannot fail: the primary's constructor writes each id to both
                // tables.
                const Feature::Point &second = pointsById->at(found->second)[1];
                // Records without a second observation leave its default,
                // negative position: no match rather than a bogus one.
                if (second.x >= 0.0f && second.y >= 0.0f) {
                    out = cv::Point2f(second.x, second.y);
                    status = TRACKED;
                }
            }
            points.push_back(out);
            statuses.push_back(status);
        }
    }

private:
    const std::shared_ptr<const IdByPoint> idByPoint;
    const std::shared_ptr<const PointsById> pointsById;
};

/// Stereo matches through the primary's depth image.
class PreTrackedDepth final : public PreTrackedSecondary {
public:
    PreTrackedDepth(const std::shared_ptr<PreTrackedSharedData> &data, std::shared_ptr<const Camera> camera,
                    std::shared_ptr<util::Bitmap> greyImage)
        : PreTrackedSecondary(data, camera, camera, 1.0, 1, std::move(greyImage)) {}

    // The depth lookup is done by the source image with its own depth frame; this image
    // contributes no depth.
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool, int) override {
        // The cast asks only for ImageWithDepthMap, not PreTrackedPrimary, since the projection
        // needs the source's depth and not its records.
        const auto *primary = dynamic_cast<const ImageWithDepthMap *>(&source);
        LUMORIX_ASSERT(primary != nullptr, __LINE__);
        primary->projectThroughDepth(sourcePoints, points, statuses);
    }
};

// Builds the primary and its partner from one set of records. Grey images come from an ordinary
// image factory, and all images share one PreTrackedSharedData.
class PreTrackedFactoryImplementation final : public Image::PreTrackedFactory {
public:
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(parameters), imageFactory(Image::Factory::build(parameters)) {}

    std::unique_ptr<Image> createPrimary(int width, int height, const std::vector<Feature> &features,
                                         std::shared_ptr<const Camera> camera,
                                         const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        const auto &data = sharedData(width, height, imuToCameras);
        return std::make_unique<PreTrackedPrimary>(data, features, camera, camera, nullptr, 0.0, nullptr, 1);
    }

    ImagePair createStereo(int width, int height, const std::vector<Feature> &features,
                           std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
                           const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
                           const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        const auto &data = sharedData(width, height, imuToCameras);
        std::shared_ptr<util::Bitmap> firstGrey, secondGrey;
        if (firstBitmap) {
            // Both the bitmap and the camera are replaced, so the image goes on with the camera
            // that the factory returned for the converted bitmap. Without a bitmap the caller's
            // camera stays in use.
            std::tie(firstGrey, firstCamera) =
                imageFactory->createFromBitmap(*firstBitmap, firstCamera, 0, imuToCameras);
        }
        if (secondBitmap) {
            std::tie(secondGrey, secondCamera) =
                imageFactory->createFromBitmap(*secondBitmap, secondCamera, 1, imuToCameras);
        }
        auto primary = std::make_unique<PreTrackedPrimary>(data, features, firstCamera, firstCamera, nullptr, 0.0,
                                                           std::move(firstGrey), 1);
        // The partner copies the table pointers out of the primary, so it has to be built before
        // the primary is moved into the returned pair.
        auto partner = std::make_unique<PreTrackedStereo>(data, secondCamera, std::move(secondGrey), *primary);
        return {std::move(primary), std::move(partner)};
    }

    ImagePair createDepth(int width, int height, const std::vector<Feature> &features,
                          std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                          const util::Bitmap *depth, double depthScale, int aligned,
                          const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        const auto &data = sharedData(width, height, imuToCameras);
        auto primary = std::make_unique<PreTrackedPrimary>(data, features, camera, depthCamera, depth, depthScale,
                                                           nullptr, aligned);
        // A null depthCamera means the partner uses the primary's camera.
        auto partner = std::make_unique<PreTrackedDepth>(data, depthCamera ? depthCamera : camera, nullptr);
        return {std::move(primary), std::move(partner)};
    }

    ImagePair createDepthWithImages(int width, int height, const std::vector<Feature> &features,
                                    std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                                    const util::Bitmap *depth, const util::Bitmap &first, const util::Bitmap *second,
                                    double depthScale, int aligned,
                                    const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        const auto &data = sharedData(width, height, imuToCameras);
        std::shared_ptr<util::Bitmap> firstGrey = imageFactory->createFromBitmap(first, camera, 0, imuToCameras).first;
        auto primary = std::make_unique<PreTrackedPrimary>(data, features, camera, depthCamera, depth, depthScale,
                                                           std::move(firstGrey), aligned);
        std::shared_ptr<util::Bitmap> secondGrey;
        // The second image is optional; without it the partner reports no bitmap and shows the
        // blank matrix.
        if (second) secondGrey = imageFactory->createFromBitmap(*second, camera, 1, imuToCameras).first;
        auto partner =
            std::make_unique<PreTrackedDepth>(data, depthCamera ? depthCamera : camera, std::move(secondGrey));
        return {std::move(primary), std::move(partner)};
    }

private:
    // Created on the first call and reused afterwards, with later sizes and imuToCameras ignored:
    // after a first call with 640 by 480, a call with 320 by 240 still gets the 640 by 480 blank
    // image.
    const std::shared_ptr<PreTrackedSharedData> &sharedData(int width, int height,
                                                            const std::vector<Eigen::Matrix4d> &imuToCameras) {
        if (!shared) shared = std::make_shared<PreTrackedSharedData>(parameters, imuToCameras, width, height);
        return shared;
    }

    // Kept by reference and read again when the shared data is created, so the parameters passed
    // to build must outlive the factory.
    const odometry::Parameters &parameters;
    std::shared_ptr<PreTrackedSharedData> shared;
    std::unique_ptr<Image::Factory> imageFactory;
};

}  // namespace

Image::PreTrackedFactory::~PreTrackedFactory() = default;

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

}  // namespace tracker
