/*
 * Tests the epipolar screening on synthetic two-camera rigs whose exact geometry is known. A
 * fixture builds the rig, its frames and the transform between the cameras, and predicts where a
 * pixel seen at a given depth must land in the second image. The tests take those predictions as
 * true matches, shift them by known amounts and compare the resulting statuses, curves and records
 * with what the radius and the status rules demand. The polyline distance is also tested alone, on
 * small hand-made curves.
 */
#include "parameters/parameters.hpp"
#include "tracker/stereo_consistency.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tracker/records/frame_visualization.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

std::shared_ptr<const Camera> pinholeOfSize(int w, int h, double f) {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(w, h, f), w, h);
}

/// A stereo pair whose second camera is toed in by 5 degrees, so the curves
/// are not image rows.
struct StereoPair {
    // The order matters: the frames are prepared from the finished rig, then configured, and only
    // then is the transform read from them.
    explicit StereoPair(std::shared_ptr<const Camera> first, std::shared_ptr<const Camera> second)
        : rig(synthetic::Rig::stereo(first, second, 0.12,
                                     Eigen::AngleAxisd(5 * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix())) {
        test::prepareRigFrames(set, rig);
        test::configureRigSet(set, rig, parameters);
        aToB = cameraToCamera(a(), b());
    }
    const Frame &a() const { return *set.frames[0]; }
    const Frame &b() const { return *set.frames[1]; }
    // The depth is measured along the first camera's optical axis, not along the ray; callers that
    // hold a ray distance multiply it by ray.z() first. A pixel that cannot be transferred fails
    // the running test here.
    cv::Point2f truth(const cv::Point2f &p, double depth) const {
        Eigen::Vector2d out;
        EXPECT_TRUE(test::transferPixel(*a().camera, *b().camera, aToB, Eigen::Vector2d(p.x, p.y), depth, out));
        return cv::Point2f(float(out.x()), float(out.y()));
    }
    /// Unit direction of the curve at the true match.
    cv::Point2f along(const cv::Point2f &p, double depth) const {
        // Central difference over 2 percent of the depth, so depth 2 compares 2.04 with 1.96. The
        // direction points towards greater depth, and the match must move between the two depths
        // or the division has no length to work with.
        const cv::Point2f d = truth(p, depth * 1.02) - truth(p, depth * 0.98);
        return d / std::hypot(d.x, d.y);
    }

    synthetic::Rig rig;
    odometry::Parameters parameters;
    FrameSet set;
    Eigen::Matrix4d aToB;
};

TEST(StereoConsistency, RadiusScalesFromTheShortSide) {
    StereoPair pair(pinholeOfSize(640, 480, 400), pinholeOfSize(640, 480, 400));
    // 480 is the short side of 640 x 480, so a threshold of 5 allows 3.333 pixels.
    EXPECT_NEAR(epipolarRadius(pair.a(), 5.0f), 480.0 * 5.0 / 720.0, 1e-6);
    EXPECT_FLOAT_EQ(epipolarRadius(pair.a(), 5.0f), 3.3333333f);
}

TEST(StereoConsistency, CurveSamplesDoublingDistancesUntilTheyConverge) {
    StereoPair pair(pinholeOfSize(640, 480, 400), pinholeOfSize(640, 480, 400));
    EpipolarCurve curve;
    const Feature::Point p{300.0f, 200.0f};
    epipolarCurve(p, *pair.a().camera, *pair.b().camera, pair.aToB, curve, 0.25f);
    // At least two samples are required, because the convergence check further down reads the last
    // two.
    ASSERT_GE(curve.size(), 2u);
    ASSERT_LE(curve.size(), std::size_t(kEpipolarCurveSamples));
    // Sample k lies at 0.25 * 2^k metres along the ray.
    Eigen::Vector3d ray;
    ASSERT_TRUE(pair.a().camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray));
    for (std::size_t k = 0; k < curve.size(); ++k) {
        // Curve distances run along the ray while truth expects a depth, hence the factor ray.z().
        const cv::Point2f expected = pair.truth(cv::Point2f(p.x, p.y), 0.25 * std::pow(2.0, double(k)) * ray.z());
        EXPECT_NEAR(curve[k].x, expected.x, 1e-3) << k;
        EXPECT_NEAR(curve[k].y, expected.y, 1e-3) << k;
    }
    // Stops once two samples are less than a pixel apart, or after 12.
    const std::size_t n = curve.size();
    const float dx = curve[n - 1].x - curve[n - 2].x, dy = curve[n - 1].y - curve[n - 2].y;
    EXPECT_TRUE(dx * dx + dy * dy < 1.0f || n == std::size_t(kEpipolarCurveSamples));

    // The near bound is at least 0.1 m.
    EpipolarCurve tiny;
    // A near bound of 0 must be raised to 0.1, so the first sample is compared with the transfer
    // at that distance.
    epipolarCurve(p, *pair.a().camera, *pair.b().camera, pair.aToB, tiny, 0.0f);
    const cv::Point2f first = pair.truth(cv::Point2f(p.x, p.y), 0.1 * ray.z());
    ASSERT_FALSE(tiny.empty());
    EXPECT_NEAR(tiny[0].x, first.x, 1e-3);

    // A pixel the first camera cannot unproject gives an empty curve, as does
    // a first sample behind the second camera.
    epipolarCurve(Feature::Point{NAN, NAN}, *pair.a().camera, *pair.b().camera, pair.aToB, curve, 0.25f);
    // The curve still held samples from the first call, so this also shows that old content is
    // cleared.
    EXPECT_TRUE(curve.empty());
    // With no rotation and a shift of -1000 along the optical axis, the first sample, 0.25 along
    // the ray, ends up far behind the second camera. Its projection fails and the loop stops
    // before storing anything.
    Eigen::Matrix4d behind = Eigen::Matrix4d::Identity();
    behind(2, 3) = -1000.0;
    epipolarCurve(p, *pair.a().camera, *pair.b().camera, behind, curve, 0.25f);
    EXPECT_TRUE(curve.empty());
}

TEST(StereoConsistency, PointNearCurve) {
    // An L-shaped curve with its corner at (10, 0). The point (13, -3) is about 4.24 from that
    // corner, and its foot falls outside both segments (t = 1.3 and t = -0.3), so treating
    // segments as endless lines would wrongly accept it on neither axis but would still accept
    // (-2.5, 0).
    const EpipolarCurve curve = {{0, 0}, {10, 0}, {10, 10}};
    struct Case {
        Feature::Point q;
        float r;
        bool near;
        const char *what;
    } cases[] = {
        {{5, 1.9f}, 2, true, "beside the first segment"},
        {{5, 2.0f}, 2, false, "exactly at the radius"},
        {{11.5f, 5}, 2, true, "beside the second segment"},
        {{-1.5f, 0}, 2, true, "near the first vertex only"},
        {{-2.5f, 0}, 2, false, "beyond the first vertex"},
        {{10, 12.5f}, 2, false, "beyond the last vertex"},
        {{13, -3}, 2, false, "outside the corner"},
    };
    for (const Case &c : cases) EXPECT_EQ(pointNearCurve(c.q, curve, c.r), c.near) << c.what;
    EXPECT_FALSE(pointNearCurve({0, 0}, {}, 100.0f));
    // A single vertex has no segment and acts as a disc: the squared distance 2 is below 4 here,
    // while 25 is not in the next case.
    EXPECT_TRUE(pointNearCurve({1, 1}, {{0, 0}}, 2.0f));
    EXPECT_FALSE(pointNearCurve({5, 0}, {{0, 0}}, 2.0f));
}

TEST(StereoConsistency, CheckRejectsMatchesOffTheCurve) {
    // 640 x 480: r = 3.333 px. A grid of true matches at several depths, each
    // also shifted across the curve (rejected) and along it (accepted).
    for (const bool fisheye : {false, true}) {
        // The fisheye run bends the curves, so it also checks that straight pieces between
        // doubling distances stay close enough to the true curve.
        SCOPED_TRACE(fisheye ? "fisheye" : "pinhole");
        auto camera = fisheye ? synthetic::makeCamera(synthetic::kannalaBrandtIntrinsics(640, 480, 300,
                                                                                          {0.05, -0.01, 0.002, 0.0}),
                                                      640, 480)
                              : pinholeOfSize(640, 480, 400);
        StereoPair pair(camera, camera);
        std::vector<cv::Point2f> a, b;
        std::vector<int> expected;
        for (float y = 60; y < 440; y += 80) {
            // Five rows, six columns, three depths and five variants give 450 matches per camera
            // model.
            for (float x = 100; x < 560; x += 90) {
                for (double depth : {0.6, 2.0, 9.0}) {
                    const cv::Point2f p(x, y), q = pair.truth(p, depth), t = pair.along(p, depth);
                    // Unit normal of the curve: shifts along it change the distance to the curve
                    // directly, so 2.5 pixels stays within 3.333 and 4 does not.
                    const cv::Point2f n(-t.y, t.x);
                    // The shift along the curve goes towards nearer depths because the far end is
                    // close. For the pinhole pair at depth 9 the point at infinity is only about
                    // 400 * 0.12 / 9 = 5.3 pixels away, so 10 pixels the other way would run past
                    // the last vertex by more than the radius.
                    const std::pair<cv::Point2f, int> variants[] = {
                        {q, TRACKED}, {q + 2.5f * n, TRACKED}, {q + 4.0f * n, EPIPOLAR_FAILURE},
                        {q - 10.0f * n, EPIPOLAR_FAILURE}, {q - 10.0f * t, TRACKED}};  // towards the near end
                    for (const auto &v : variants) {
                        a.push_back(p);
                        b.push_back(v.first);
                        expected.push_back(v.second);
                    }
                }
            }
        }
        std::vector<int> first(a.size(), TRACKED), second(a.size(), TRACKED);
        EpipolarCurve scratch;
        stereoConsistencyCheck(a, b, pair.a(), pair.b(), first, second, scratch, pair.parameters, true, nullptr);
        // Mismatches are counted and reported as one number instead of one message per match.
        int wrong = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            wrong += second[i] != expected[i];
            EXPECT_EQ(first[i], TRACKED);  // kept
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(StereoConsistency, CheckStatusRules) {
    StereoPair pair(pinholeOfSize(640, 480, 400), pinholeOfSize(640, 480, 400));
    // The bad match is 20 pixels below the true one, far beyond the radius of about 3.3.
    const cv::Point2f p(320, 240), good = pair.truth(p, 3.0), bad = good + cv::Point2f(0, 20);
    const std::vector<cv::Point2f> a = {p, p, p, p, p}, b = {good, bad, bad, bad, bad};
    // Read with the next line, pair by pair: 0 is a true match, 1 and 2 are bad matches with good
    // statuses, 3 and 4 are bad matches with one status that is not good. The last two must come
    // out unchanged, which shows that both statuses have to be good before a match is screened.
    const std::vector<int> firstIn = {TRACKED, TRACKED, RECOVERED, LOST, TRACKED};
    const std::vector<int> secondIn = {TRACKED, TRACKED, RECOVERED, TRACKED, OUTSIDE_IMAGE};
    EpipolarCurve scratch;
    odometry::FrameVisualization visualization;
    {
        SCOPED_TRACE("first observation rejected too; failures recorded");
        // The value 3 selects the recording of failures.
        pair.parameters.tracker.epipolarVisualizationMode = 3;
        std::vector<int> first = firstIn, second = secondIn;
        stereoConsistencyCheck(a, b, pair.a(), pair.b(), first, second, scratch, pair.parameters, false,
                               &visualization);
        EXPECT_EQ(first, (std::vector<int>{TRACKED, EPIPOLAR_FAILURE, EPIPOLAR_FAILURE, LOST, TRACKED}));
        EXPECT_EQ(second, (std::vector<int>{TRACKED, EPIPOLAR_FAILURE, EPIPOLAR_FAILURE, TRACKED, OUTSIDE_IMAGE}));
        // Only pairs 1 and 2 fail, so entry 0 of the record belongs to pair 1.
        ASSERT_EQ(visualization.epipolarFirst.size(), 2u);
        ASSERT_EQ(visualization.epipolarCurves.size(), 2u);
        EXPECT_EQ(visualization.epipolarSecond[0].y, bad.y);
        EXPECT_FALSE(visualization.epipolarCurves[0].empty());
    }
    {
        SCOPED_TRACE("other visualization modes record nothing");
        pair.parameters.tracker.epipolarVisualizationMode = 1;
        odometry::FrameVisualization empty;
        std::vector<int> first = firstIn, second = secondIn;
        stereoConsistencyCheck(a, b, pair.a(), pair.b(), first, second, scratch, pair.parameters, true, &empty);
        // keepFirst is true in this run, so the first statuses survive although pair 1 fails.
        EXPECT_EQ(first, firstIn);
        EXPECT_EQ(second[1], EPIPOLAR_FAILURE);
        EXPECT_TRUE(empty.epipolarCurves.empty());
    }
    for (const float threshold : {0.0f, -1.0f}) {
        SCOPED_TRACE("a threshold of 0 or less switches the check off");
        // This leaves the shared parameters switched off, so the last block has to set the
        // threshold again.
        pair.parameters.tracker.stereoEpipolarThreshold = threshold;
        std::vector<int> first = firstIn, second = secondIn;
        stereoConsistencyCheck(a, b, pair.a(), pair.b(), first, second, scratch, pair.parameters, false, nullptr);
        EXPECT_EQ(first, firstIn);
        EXPECT_EQ(second, secondIn);
    }
    {
        SCOPED_TRACE("a first pixel without a ray fails the match");
        pair.parameters.tracker.stereoEpipolarThreshold = 5.0f;
        std::vector<int> first = {TRACKED}, second = {TRACKED};
        // The second pixel is a valid position, so the failure can come only from the empty curve
        // of the NaN pixel.
        stereoConsistencyCheck({cv::Point2f(NAN, NAN)}, {good}, pair.a(), pair.b(), first, second, scratch,
                               pair.parameters, true, nullptr);
        EXPECT_EQ(second[0], EPIPOLAR_FAILURE);
    }
}

TEST(StereoConsistency, CurveRecordingFollowsTheStatusFilter) {
    StereoPair pair(pinholeOfSize(640, 480, 400), pinholeOfSize(640, 480, 400));
    odometry::FrameVisualization visualization;
    // Stale entries that must be gone afterwards.
    visualization.epipolarFirst.resize(7);  // replaced, not appended to
    const std::vector<cv::Point2f> a = {{100, 100}, {200, 200}, {NAN, NAN}}, b = {{90, 100}, {190, 200}, {0, 0}};
    // The LOST entry drops pair 1, so entry 1 of the record is pair 2, the NaN pixel whose curve
    // is empty.
    recordEpipolarCurves(a, b, pair.a(), pair.b(), {TRACKED, LOST, RECOVERED}, visualization, 0.25f);
    ASSERT_EQ(visualization.epipolarFirst.size(), 2u);
    ASSERT_EQ(visualization.epipolarSecond.size(), 2u);
    ASSERT_EQ(visualization.epipolarCurves.size(), 2u);
    EXPECT_TRUE(std::isnan(visualization.epipolarFirst[1].x));
    EXPECT_FALSE(visualization.epipolarCurves[0].empty());
    EXPECT_TRUE(visualization.epipolarCurves[1].empty());  // kept though empty
    // An empty filter lets every pair through, and the earlier two entries are replaced, giving 3
    // and not 5.
    recordEpipolarCurves(a, b, pair.a(), pair.b(), {}, visualization, 0.25f);
    EXPECT_EQ(visualization.epipolarCurves.size(), 3u);
}

}  // namespace
}  // namespace tracker
