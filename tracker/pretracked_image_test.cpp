/*
 * Checks images that carry ready-made feature records, so that tracking and detection are answered
 * from ids and stored positions and not from pixels. Each test builds a factory from parameters,
 * turns records into images and compares the answers with values worked out from the same records.
 * The long test keeps its own model of the live ids in IdStream: it advances the model, builds an
 * image from it, tracks from the previous image and then asks the current one for new corners.
 * Stored positions are compared exactly, because they pass through without arithmetic; only the
 * depth test, which projects a point, allows a tolerance.
 */
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "testing/random.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_test_support.hpp"

namespace tracker {
namespace {

// A single identity transform: second points in the tests that pass it come from the records
// themselves, so no geometry between cameras is needed.
const std::vector<Eigen::Matrix4d> kMonoPretracked = {Eigen::Matrix4d::Identity()};

// Sets only the id and the two points; everything else keeps the defaults of Feature. Leaving out
// `second` stores (-1, -1), and the negative position marks a record without a match in the second
// camera.
Feature pretrackedRecord(int id, cv::Point2f first, cv::Point2f second = {-1.0f, -1.0f}) {
    Feature f;
    f.id = id;
    f.point[0] = {first.x, first.y};
    f.point[1] = {second.x, second.y};
    return f;
}

/// A stream of feature records: about 100 live ids, 10 % replaced by new ids
/// every frame, every live feature moving a little.
struct IdStream {
    // Starts with ids 1 to 100. The seed fixes the whole run, because every position, removal and
    // movement is drawn from the one generator in a fixed order.
    explicit IdStream(std::uint64_t seed) : random(seed) {
        for (int i = 0; i < 100; ++i) add();
    }

    // The coordinates of a point are drawn y first, in one fixed order for every compiler.
    void add() {
        // Two declarators in one declaration are evaluated left to right, whereas the order of
        // function arguments is left to the compiler. Drawing both inside the cv::Point2f call
        // could swap x and y between compilers.
        const float y = float(random.uniform(0, 480)), x = float(random.uniform(0, 640));
        live[nextId++] = cv::Point2f(x, y);
    }

    /// Advances one frame; returns the ids that disappeared.
    std::set<int> step() {
        // Survivors are moved first and new ids added afterwards, so an id created in this frame
        // appears at the position it was drawn at. The count is back at 100 on return.
        std::set<int> gone;
        // The loop header has no increment: erase already returns the next element, and stepping
        // again would skip one.
        for (auto it = live.begin(); it != live.end();) {
            if (random.uniform() < 0.1) {
                gone.insert(it->first);
                it = live.erase(it);
            } else {
                const float dy = float(random.uniform(-2, 2)), dx = float(random.uniform(-2, 2));
                it->second += cv::Point2f(dx, dy);
                ++it;
            }
        }
        while (live.size() < 100) add();
        return gone;
    }

    // The map yields the records in increasing id order.
    std::vector<Feature> records() const {
        std::vector<Feature> out;
        for (const auto &[id, p] : live) out.push_back(pretrackedRecord(id, p));
        return out;
    }

    synthetic::Random random;
    // Id to position in the current frame. step() changes it in place, so a caller that needs the
    // old frame must copy it first.
    std::map<int, cv::Point2f> live;
    // Only counts up, so an id that has disappeared does not come back and cannot be mistaken for
    // a continued one.
    int nextId = 1;
};

TEST(PreTrackedImages, FollowAStreamOfIdsWithChurn) {
    odometry::Parameters parameters;
    auto factory = Image::PreTrackedFactory::build(parameters);
    const auto camera = test::pinhole640();
    IdStream stream(11);
    std::unique_ptr<Image> previous = factory->createPrimary(640, 480, stream.records(), camera, kMonoPretracked);
    // A copy, since step() overwrites the live positions and the loop needs those of the frame
    // before as tracking input.
    std::map<int, cv::Point2f> previousLive = stream.live;
    std::vector<cv::Point2f> corners, points;
    std::vector<int> statuses;
    previous->detectFeatures({}, 10, corners, nullptr);
    EXPECT_EQ(corners.size(), 100u) << "every id is new at first";
    int newIds = 0;
    for (int frame = 0; frame < 500; ++frame) {
        const std::set<int> gone = stream.step();
        std::unique_ptr<Image> current = factory->createPrimary(640, 480, stream.records(), camera, kMonoPretracked);
        std::vector<cv::Point2f> source;
        std::vector<int> sourceIds;
        // trackFeatures is given positions only; sourceIds remembers which id stands at each index
        // so that the answers can be checked.
        for (const auto &[id, p] : previousLive) {
            source.push_back(p);
            sourceIds.push_back(id);
        }
        current->trackFeatures(*previous, source, points, statuses, true, 7);
        // The sizes are asserted before the loop below indexes both lists; a failure ends the test
        // instead of reading past their ends.
        ASSERT_EQ(points.size(), source.size());
        ASSERT_EQ(statuses.size(), source.size());
        std::set<int> continued;
        for (std::size_t i = 0; i < source.size(); ++i) {
            const int id = sourceIds[i];
            // An id missing from the current frame must be reported LOST, with its point left at
            // the source position.
            if (gone.count(id)) {
                ASSERT_EQ(statuses[i], LOST) << "frame " << frame;
                ASSERT_EQ(points[i], source[i]);
            } else {
                ASSERT_EQ(statuses[i], TRACKED) << "frame " << frame;
                ASSERT_EQ(points[i], stream.live.at(id));
                continued.insert(id);
            }
        }
        // Detection offers exactly the ids that were not continued.
        current->detectFeatures(source, 10, corners, nullptr);
        // The model's answer: live ids that were not continued. As step() refills to 100, there
        // are as many as disappeared; if 9 go, 91 are continued and 9 are expected here.
        std::vector<cv::Point2f> expected;
        for (const auto &[id, p] : stream.live) {
            if (!continued.count(id)) expected.push_back(p);
        }
        newIds += int(expected.size());
        // Detection returns its corners in shuffled order, so both lists are sorted before
        // comparing. Ordering by x and then y gives points that share an x a definite place too.
        auto byPosition = [](const cv::Point2f &a, const cv::Point2f &b) {
            return a.x < b.x || (a.x == b.x && a.y < b.y);
        };
        std::sort(expected.begin(), expected.end(), byPosition);
        std::vector<cv::Point2f> sorted = corners;
        std::sort(sorted.begin(), sorted.end(), byPosition);
        ASSERT_EQ(sorted, expected) << "frame " << frame;
        // The image and the copied positions must advance together, or the next frame would ask
        // for points the previous image does not hold.
        previous = std::move(current);
        previousLive = stream.live;
    }
    // With 100 ids and a 10 % chance each, about 10 are replaced per frame, or 5000 in 500 frames.
    // The bound leaves room for chance and shows that the comparisons above were not made on empty
    // lists.
    EXPECT_GT(newIds, 4000);
}

TEST(PreTrackedImages, NewCornersAreShuffledReproducibly) {
    std::vector<Feature> records;
    // 7 and 50 share no factor, so the ids are 0 to 49, each once but out of order: record 1 has
    // id 7 and record 8 has id 56 % 50 = 6. Input order and id order therefore differ, which lets
    // the test tell them apart.
    for (int i = 0; i < 50; ++i) records.push_back(pretrackedRecord(i * 7 % 50, {float(i), float(2 * i)}));
    // Builds a new factory on every call, so each result starts from the seed and not from a
    // generator advanced by an earlier call.
    auto order = [&](std::uint32_t seed) {
        odometry::Parameters parameters;
        parameters.odometry.randomSeed = std::int32_t(seed);
        auto factory = Image::PreTrackedFactory::build(parameters);
        auto image = factory->createPrimary(640, 480, records, test::pinhole640(), kMonoPretracked);
        std::vector<cv::Point2f> corners;
        image->detectFeatures({}, 0, corners, nullptr);
        return corners;
    };
    const auto first = order(0);
    EXPECT_EQ(order(0), first);
    EXPECT_NE(order(1), first);
    // The shuffle of the ids in increasing order, drawn as x mod (i + 1).
    std::vector<cv::Point2f> expected;
    std::map<int, cv::Point2f> byId;
    // The map reorders the records by id, the starting order of the shuffle.
    for (const Feature &f : records) byId[f.id] = cv::Point2f(f.point[0].x, f.point[0].y);
    for (const auto &[id, p] : byId) expected.push_back(p);
    // The output of std::mt19937 is fixed by the standard, while std::shuffle and the standard
    // distributions may differ between libraries. Taking the raw value modulo (i + 1) keeps the
    // expected order portable.
    std::mt19937 generator(0);
    // The condition compares before it decrements, so i runs from 49 down to 1 with one draw each:
    // first element 49 is swapped with one of 0 to 49, last element 1 with one of 0 and 1.
    for (std::size_t i = expected.size(); i-- > 1;) std::swap(expected[i], expected[generator() % (i + 1)]);
    EXPECT_EQ(first, expected);
}

TEST(PreTrackedImages, AnswerFromTheirRecords) {
    odometry::Parameters parameters;
    auto factory = Image::PreTrackedFactory::build(parameters);
    const auto camera = test::pinhole640();
    // Two records at one first point: the later one's id is kept.
    const auto previous = factory->createStereo(
        64, 48, {pretrackedRecord(1, {5, 5}, {3, 5}), pretrackedRecord(2, {5, 5}, {2, 5}), pretrackedRecord(3, {9, 9})}, camera, camera, nullptr,
        nullptr, kMonoPretracked);
    // Made with another size on purpose: the checks at the end expect 64 x 48 here as well.
    const auto current = factory->createPrimary(
        100, 90, {pretrackedRecord(1, {6, 6}), pretrackedRecord(2, {7, 7}), pretrackedRecord(3, {8, 8})}, camera, kMonoPretracked);
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    // (5, 5) belongs to id 2, which is now at (7, 7); (9, 9) is id 3, now at (8, 8). No record
    // lies at (1, 1), so that point comes back unchanged and LOST.
    current->trackFeatures(*previous.first, {{5, 5}, {9, 9}, {1, 1}}, points, statuses, false, 0);
    EXPECT_EQ(points, (std::vector<cv::Point2f>{{7, 7}, {8, 8}, {1, 1}}));
    EXPECT_EQ(statuses, (std::vector<int>{TRACKED, TRACKED, LOST}));

    // The stereo partner answers with second points; a record without one
    // (negative position) gives no match.
    previous.second->trackFeatures(*previous.first, {{5, 5}, {9, 9}, {4, 4}}, points, statuses, false, 0);
    // (5, 5) gives (2, 5), the second point of id 2, and not the (3, 5) of id 1. Record 3 has no
    // second point and (4, 4) has no record; both keep their input position.
    EXPECT_EQ(points, (std::vector<cv::Point2f>{{2, 5}, {9, 9}, {4, 4}}));
    EXPECT_EQ(statuses, (std::vector<int>{TRACKED, LOST, LOST}));

    // Every image has the first call's size and, without pixels, a blank image.
    for (const Image *image : {previous.first.get(), previous.second.get(), current.get()}) {
        EXPECT_EQ(image->width, 64);
        EXPECT_EQ(image->height, 48);
        EXPECT_EQ(image->cameraIndex, 0);
        EXPECT_FALSE(image->hasBitmap());
        EXPECT_FALSE(image->getSharedBitmap());
        EXPECT_TRUE(image->isPreTracked());
        EXPECT_FALSE(image->supportsStereoCheck());
        // Even compared with itself an image reports a difference.
        EXPECT_TRUE(image->differsFrom(*image));
        // The cast to a reference throws if the image is of another class, which fails the test.
        const cv::Mat &blank = dynamic_cast<const CpuImage &>(*image).getMat();
        EXPECT_EQ(blank.size(), cv::Size(64, 48));
        EXPECT_EQ(cv::countNonZero(blank), 0);
        // A bitmap is handed out here although hasBitmap() is false, so a caller cannot take a
        // non-null pointer as a sign of real pixels.
        EXPECT_EQ(image->getBitmapPointer()->getWidth(), 64);
    }
}

TEST(PreTrackedImagesDeathTest, PartnersDetectNothingAndNothingIsDrawn) {
    odometry::Parameters parameters;
    auto factory = Image::PreTrackedFactory::build(parameters);
    const auto camera = test::pinhole640();
    const auto pair = factory->createStereo(64, 48, {}, camera, camera, nullptr, nullptr, kMonoPretracked);
    std::vector<cv::Point2f> corners;
    // The statement runs in a child process, so the pair stays usable in this one. The text is a
    // pattern looked for in what the child writes to its error output.
    EXPECT_DEATH(pair.second->detectFeatures({}, 2, corners, nullptr), "Lumorix ERROR: x:138");
    cv::Mat canvas;
    EXPECT_DEATH(pair.first->visualize(canvas, 0), "Lumorix ERROR: x:88");
}

TEST(PreTrackedImages, GreyImagesOfBothCamerasAreKeptWithUndistortionOn) {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    auto factory = Image::PreTrackedFactory::build(parameters);
    const auto camera = test::pinhole640();
    auto grey = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::UINT8);
    // The patch is written through to the bitmap's own pixels. It gives the non-zero count below
    // something to find, since a blank replacement image would count 0.
    grey->getMat()(cv::Rect(100, 100, 50, 50)).setTo(200);
    const auto pair = factory->createStereo(640, 480, {}, camera, camera, grey.get(), grey.get(), kMonoPretracked);
    for (const auto *image : {pair.first.get(), pair.second.get()}) {
        ASSERT_TRUE(image->hasBitmap());
        ASSERT_TRUE(image->getSharedBitmap());
        EXPECT_FALSE(image->getSharedBitmap()->empty());
        EXPECT_GT(cv::countNonZero(dynamic_cast<const CpuImage &>(*image).getMat()), 0);
    }
    // Only the first camera is undistorted: its camera is the target camera.
    EXPECT_NE(pair.first->getCamera(), camera);
    EXPECT_EQ(pair.second->getCamera(), camera);
}

TEST(PreTrackedImages, DepthPartnerMatchesThroughThePrimarysDepth) {
    odometry::Parameters parameters;
    auto factory = Image::PreTrackedFactory::build(parameters);
    const auto camera = test::pinhole640();
    // One transform per camera, the primary's first; the second one shifts the partner sideways.
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(),
                                                     test::planeMotion(-20, 0, 400).inverse().matrix()};
    auto depth = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::UINT16);
    // A raw 2000 with the scale 1e-3 is 2 m. Only columns 0 to 319 are filled; the right half
    // stays 0.
    depth->getMat()(cv::Rect(0, 0, 320, 480)).setTo(2000);
    const auto pair = factory->createDepth(640, 480, {pretrackedRecord(1, {100, 100})}, camera, nullptr, depth.get(), 1e-3, 1,
                                           transforms);
    EXPECT_TRUE(pair.first->hasDepth());
    EXPECT_EQ(pair.first->getDepthScale(), 1e-3);
    EXPECT_TRUE(pair.first->getSharedDepthBitmap());
    // Depth belongs to the primary alone; the partner reports none of its own.
    EXPECT_FALSE(pair.second->hasDepth());
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    pair.second->trackFeatures(*pair.first, {{100, 100}, {500, 100}}, points, statuses, false, 0);
    // (100, 100) has a record and lies in the half with depth. (500, 100) has neither, so it is
    // LOST and keeps its position.
    EXPECT_EQ(statuses, (std::vector<int>{TRACKED, LOST}));
    // A camera 0.1 m to the right sees a point at 2 m 20 pixels further left.
    EXPECT_NEAR(points[0].x, 80.0f, 1e-3f);
    // The shift is purely sideways, so y stays the same. The tolerance covers rounding in the
    // projection.
    EXPECT_NEAR(points[0].y, 100.0f, 1e-3f);
    EXPECT_EQ(points[1], cv::Point2f(500, 100));
}

}  // namespace
}  // namespace tracker
