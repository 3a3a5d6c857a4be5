#include "parameters/parameters.hpp"
#include "tracker/image_pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <gtest/gtest.h>

#include "tracker/camera/frame.hpp"
#include "tracker/pyramid_filters.hpp"
#include "tracker/subpixel_adjuster.hpp"

namespace tracker {
namespace {

cv::Mat noise(int width, int height, int seed = 1) {
    cv::Mat image(height, width, CV_8UC1);
    cv::theRNG().state = std::uint64_t(seed);
    cv::randu(image, 0, 256);
    return image;
}

TEST(ImagePyramid, HoldsGreyLevelsAndTheCoarsestDerivatives) {
    odometry::TrackerParameters parameters;
    parameters.opticalFlowPyramidLevels = 3;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = noise(160, 120);
    const auto pyramid = factory->buildPyramid(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    ASSERT_EQ(levels.size(), 8u);
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const cv::Mat &grey = levels[2 * level], &derivatives = levels[2 * level + 1];
        EXPECT_EQ(grey.type(), CV_8UC1);
        EXPECT_EQ(grey.cols, 160 >> level);
        if (level == 3) {
            EXPECT_EQ(derivatives.type(), CV_16SC2);
            EXPECT_EQ(derivatives.size(), grey.size());
        } else {
            EXPECT_TRUE(derivatives.empty());
        }
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
    // The settings are read at each build.
    parameters.opticalFlowPyramidLevels = 1;
    EXPECT_EQ(factory->buildPyramid(image)->levels().size(), 4u);
    EXPECT_EQ(factory->buildFromBitmap(*util::Bitmap::createReference(const_cast<cv::Mat &>(image)))->levels().size(),
              4u);
}

TEST(ImagePyramid, PoolHandsOutFreePyramidsRoundRobin) {
    odometry::TrackerParameters parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = noise(64, 48);
    // The first build makes five pyramids; released ones are handed out in
    // rotation, so five releases later the first object comes back with its
    // memory.
    std::vector<const ImagePyramid *> seen;
    const uchar *firstPixels = nullptr;
    for (int i = 0; i < 6; ++i) {
        const auto pyramid = factory->buildPyramid(image);
        seen.push_back(pyramid.get());
        if (i == 0) firstPixels = pyramid->levels()[0].datastart;
        if (i == 5) {
            EXPECT_EQ(pyramid->levels()[0].datastart, firstPixels);
        }
    }
    for (int i = 1; i < 5; ++i) EXPECT_NE(seen[i], seen[i - 1]);
    EXPECT_EQ(seen[5], seen[0]);

    // A held pyramid stays valid after the factory is gone.
    auto kept = factory->buildPyramid(image);
    const_cast<std::unique_ptr<ImagePyramid::Factory> &>(factory).reset();
    EXPECT_EQ(cv::norm(kept->levels()[0], image, cv::NORM_INF), 0.0);
}

TEST(ImagePyramid, ReusedPyramidsEqualOpenCvsWithTheirMarginsAndKeepTheirMemory) {
    // Every matrix in full, margins included (flow windows read them): the
    // grey levels with reflected borders, the derivatives with zero borders,
    // also when a pooled pyramid comes back from another size or with its
    // margins overwritten by an earlier holder.
    odometry::TrackerParameters parameters;
    parameters.opticalFlowPyramidLevels = 3;
    parameters.opticalFlowWindowSize = 21;
    const auto factory = ImagePyramid::Factory::build(parameters);
    auto whole = [](const cv::Mat &level) {
        cv::Size size;
        cv::Point offset;
        level.locateROI(size, offset);
        cv::Mat all = level;
        all.adjustROI(offset.y, size.height - offset.y - level.rows, offset.x, size.width - offset.x - level.cols);
        return all;
    };
    auto check = [&](const cv::Mat &image, const ImagePyramid &pyramid) {
        std::vector<cv::Mat> expected;
        cv::buildOpticalFlowPyramid(image, expected, cv::Size(21, 21), 3, true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_CONSTANT, true);
        // The grey levels and the coarsest derivatives; the other derivative
        // slots are empty.
        const std::vector<cv::Mat> &levels = pyramid.levels();
        ASSERT_EQ(levels.size(), expected.size());
        for (std::size_t i = 0; i < levels.size(); ++i) {
            SCOPED_TRACE(i);
            if (i % 2 == 1 && i + 1 != levels.size()) {
                EXPECT_TRUE(levels[i].empty());
                continue;
            }
            ASSERT_EQ(levels[i].size(), expected[i].size());
            const cv::Mat a = whole(levels[i]), b = whole(expected[i]);
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
        }
    };
    {
        // Garbage in every margin of the first pooled pyramid.
        const auto first = factory->buildPyramid(noise(160, 120, 99));
        for (const cv::Mat &level : first->levels()) {
            if (!level.empty()) whole(level).setTo(cv::Scalar::all(77));
        }
    }
    std::vector<const uchar *> starts;
    for (int i = 0; i < 12; ++i) {
        // Sizes change once (the memory follows), then repeat.
        const cv::Mat image = i < 6 ? noise(160, 120, i) : noise(128, 96, i);
        const auto pyramid = factory->buildPyramid(image);
        check(image, *pyramid);
        if (i >= 6) {
            for (const cv::Mat &level : pyramid->levels()) {
                if (!level.empty()) starts.push_back(level.datastart);
            }
        }
    }
    // Two rounds of the five pooled pyramids at 128 x 96: the second round
    // writes into the first round's matrices.
    // (Three levels at this size: the fourth would be narrower than the
    // window; three grey levels and the coarsest derivatives per pyramid.)
    ASSERT_EQ(starts.size(), 6u * 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(starts[5 * 4 + i], starts[i]) << i;

    // Odd sizes, and an image viewing the middle of a larger one with room
    // for the margins (level 0 is then the caller's image itself, margins
    // and all).
    for (int i = 0; i < 6; ++i) {
        const cv::Mat image = noise(161 + 2 * i, 99 + 3 * i, 20 + i);
        check(image, *factory->buildPyramid(image));
    }
    cv::Mat framed = noise(160 + 60, 120 + 60, 31);
    const cv::Mat inner = framed(cv::Rect(30, 30, 160, 120));
    const cv::Mat framedBefore = framed.clone();
    for (int i = 0; i < 5; ++i) check(inner, *factory->buildPyramid(inner));
    // The next round of the pool gets images of its own again: the borrowed
    // image is not written into.
    for (int i = 0; i < 5; ++i) {
        const cv::Mat image = noise(160, 120, 40 + i);
        check(image, *factory->buildPyramid(image));
    }
    EXPECT_EQ(cv::norm(framed, framedBefore, cv::NORM_INF), 0.0);
}

TEST(PyramidFilters, HalvingAndDerivativesEqualOpenCvs) {
    // Sizes around the vector widths (8 and 16 pixels) and the smallest
    // ones, odd and even; noise, a hard step and saturated images; inputs and
    // outputs as windows of larger matrices. One pair of scratch rows for
    // every case (they grow and shrink back to narrower images).
    std::vector<std::uint16_t> halveScratch;
    std::vector<std::int16_t> derivativeScratch;
    const int widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 34, 47, 640, 641};
    const int heights[] = {1, 2, 3, 5, 6, 480, 17};
    int seed = 0;
    for (const int width : widths) {
        for (const int height : heights) {
            if (width * height > 40000 && !(width >= 640 && height == 480)) continue;
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(testing::Message() << width << " x " << height << " kind " << kind);
                cv::Mat frame = noise(width + 7, height + 5, ++seed);
                cv::Mat image = frame(cv::Rect(3, 2, width, height));
                if (kind == 1) {
                    image.setTo(cv::Scalar(0));
                    image(cv::Rect(0, 0, (width + 1) / 2, height)).setTo(cv::Scalar(255));
                } else if (kind == 2) {
                    image.setTo(cv::Scalar(255));
                }

                cv::Mat expected;
                cv::pyrDown(image, expected, cv::Size((width + 1) / 2, (height + 1) / 2));
                cv::Mat halvedFrame(expected.rows + 4, expected.cols + 6, CV_8UC1, cv::Scalar(9));
                cv::Mat halved = halvedFrame(cv::Rect(5, 1, expected.cols, expected.rows));
                halveImage(image, halved, halveScratch);
                EXPECT_EQ(cv::norm(halved, expected, cv::NORM_INF), 0.0);
                cv::Mat halvedOnly(halvedFrame.size(), CV_8UC1, cv::Scalar(9));
                halved.copyTo(halvedOnly(cv::Rect(5, 1, expected.cols, expected.rows)));
                EXPECT_EQ(cv::norm(halvedFrame, halvedOnly, cv::NORM_INF), 0.0);

                // OpenCV's derivatives: those of level 0 of a one-level pyramid.
                std::vector<cv::Mat> reference;
                cv::buildOpticalFlowPyramid(image.clone(), reference, cv::Size(3, 3), 0, true);
                ASSERT_EQ(reference.size(), 2u);
                cv::Mat derivativesFrame(height + 2, width + 3, CV_16SC2, cv::Scalar(-7, 7));
                cv::Mat derivatives = derivativesFrame(cv::Rect(1, 1, width, height));
                scharrDerivatives(image, derivatives, derivativeScratch);
                EXPECT_EQ(cv::norm(derivatives.reshape(1), reference[1].reshape(1), cv::NORM_INF), 0.0);
                // Nothing outside the windows is written.
                cv::Mat derivativesOnly(derivativesFrame.size(), CV_16SC2, cv::Scalar(-7, 7));
                derivatives.copyTo(derivativesOnly(cv::Rect(1, 1, width, height)));
                EXPECT_EQ(cv::norm(derivativesFrame.reshape(1), derivativesOnly.reshape(1), cv::NORM_INF), 0.0);
            }
        }
    }
}

TEST(ImagePyramidDeathTest, HundredHeldPyramidsAreTheLimit) {
    odometry::TrackerParameters parameters;
    parameters.opticalFlowPyramidLevels = 0;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = noise(24, 24);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 100; ++i) held.push_back(factory->buildPyramid(image));
    EXPECT_DEATH(factory->buildPyramid(image), "Allocator `CPU image pyramid` reached max capacity: 100\\.");
    EXPECT_DEATH(held[0]->reservedOperation0(), "Lumorix ERROR: TODO");
    EXPECT_DEATH(held[0]->reservedOperation1(), "Lumorix ERROR: TODO");
}

TEST(ImagePyramid, VisualizeDrawsLevelsAndTheSecondDerivativeImage) {
    odometry::TrackerParameters parameters;
    parameters.opticalFlowPyramidLevels = 2;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = noise(64, 48);
    const auto pyramid = factory->buildPyramid(image);
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        cv::Mat out(60, 80, CV_8UC(channels), cv::Scalar::all(9));
        factory->visualize(*pyramid, out);
        // Outside level 0: cleared.
        EXPECT_EQ(out.at<cv::Vec3b>(55, 70)[0], 0) << "cleared";
        // Level 1's derivatives (OpenCV's as the reference; the pyramid
        // keeps the coarsest level's only) sit at the bottom left of level 0
        // (rows 24..47).
        std::vector<cv::Mat> reference;
        cv::buildOpticalFlowPyramid(image, reference, cv::Size(11, 11), 2, true);
        ASSERT_TRUE(pyramid->levels()[3].empty());
        const cv::Mat &d1 = reference[3];
        const cv::Vec2s d = d1.at<cv::Vec2s>(5, 7);
        const uchar *pixel = out.ptr<uchar>(48 - 24 + 5) + 7 * channels;
        EXPECT_EQ(pixel[0], 127);
        EXPECT_EQ(pixel[1], cv::saturate_cast<uchar>(d[0] * 0.09375 + 127));
        EXPECT_EQ(pixel[2], cv::saturate_cast<uchar>(d[1] * 0.09375 + 127));
        if (channels == 4) {
            EXPECT_EQ(pixel[3], 255);
        }
        // Top left: the smallest level drawn last (12x16, grey to colour).
        const uchar *corner = out.ptr<uchar>(3) + 3 * channels;
        const uchar grey = pyramid->levels()[4].at<uchar>(3, 3);
        EXPECT_EQ(corner[0], grey);
        EXPECT_EQ(corner[2], grey);
        if (channels == 4) {
            EXPECT_EQ(corner[3], 255);
        }
    }
}

TEST(Frame, EnsureBitmapCachesTheFactorysPyramid) {
    odometry::TrackerParameters parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    auto frame = Frame::create();
    frame->bitmap = util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT8);
    cv::randu(frame->bitmap->getMat(), 0, 256);
    frame->ensureBitmap(*factory);
    const std::shared_ptr<ImagePyramid> first = frame->pyramid;
    ASSERT_TRUE(first);
    EXPECT_EQ(cv::norm(first->levels()[0], frame->bitmap->getMat(), cv::NORM_INF), 0.0);
    frame->ensureBitmap(*factory);
    EXPECT_EQ(frame->pyramid, first);
}

TEST(SubPixelAdjuster, RefinesInsideTheImageAndRevertsOutside) {
    odometry::TrackerParameters parameters;
    auto adjuster = SubPixelAdjuster::build(parameters);
    // No points: OpenCV is not called (it would refuse the empty image).
    std::vector<cv::Point2f> none;
    adjuster->adjust(cv::Mat(), none);
    EXPECT_TRUE(none.empty());

    // A bright square whose corner lies at (20.5, 20.5) between pixels 20 and 21.
    cv::Mat image(48, 64, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(21, 21, 30, 20)).setTo(255);
    std::vector<cv::Point2f> points = {{22.0f, 22.0f}};
    adjuster->adjust(image, points);
    EXPECT_NEAR(points[0].x, 20.5f, 0.1f);
    EXPECT_NEAR(points[0].y, 20.5f, 0.1f);

    // A wedge whose apex (66, 24) lies right of a 64-pixel image: refinement
    // from (60, 24) converges outside, and the point gets (60, 24) back.
    cv::Mat wedge(48, 64, CV_8UC1);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            int inside = 0;
            for (int s = 0; s < 16; ++s) {
                const double px = x - 0.5 + (s % 4 + 0.5) / 4, py = y - 0.5 + (s / 4 + 0.5) / 4;
                inside += std::abs(py - 24.0) < 0.5 * (66.0 - px) ? 1 : 0;
            }
            wedge.at<uchar>(y, x) = cv::saturate_cast<uchar>(inside * 255 / 16);
        }
    }
    std::vector<cv::Point2f> unchecked = {{60.0f, 24.0f}};
    cv::cornerSubPix(wedge, unchecked, cv::Size(7, 7), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03));
    ASSERT_GE(unchecked[0].x, 64.0f) << "the fixture must refine outside the image";
    std::vector<cv::Point2f> outside = {{60.0f, 24.0f}, {22.0f, 22.0f}};
    adjuster->adjust(wedge, outside);
    EXPECT_EQ(outside[0], cv::Point2f(60.0f, 24.0f));
}

}  // namespace
}  // namespace tracker
