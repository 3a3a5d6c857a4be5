#include "api/visualizations.hpp"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "api/debug_parameters.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/null_session_test_support.hpp"
#include "api/visualization_helper.hpp"
#include "api/visualization_test_support.hpp"
#include "lumorix/vio.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"

namespace {

using api_test::outputAt;

// The least of a session the views need: its converter, its helper and a
// covariance to draw.
class FakeSession : public api_test::NullSession {
public:
    util::GnssConverter &getGnssConverter() override { return *converter; }
    // Built on the first call from `parameters` as they stand then, so a test that wants other
    // parameters sets them before anything asks for the helper.
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override {
        if (!helper) helper = api_visualization_helpers::VisualizationHelper::create(320, 200, parameters);
        return *helper;
    }
    // Draws from the fields at the moment of the call and in the calling thread, so assigning
    // `covariance` or `extraIndex` between two renders changes the next image.
    void visualizeCovariance(cv::Mat &target, bool correlation) override {
        api::drawCovarianceImage(covariance, extraIndex, layout, correlation, target);
    }
    void requestVideoVisualization() override { videoRequested = true; }

    DebugParameters parameters;
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> helper;
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(20, 20) * 1e-4;
    // Equal to the state count, so no extra point states follow and the image is 20 x 10 = 200
    // pixels wide.
    int extraIndex = 20;
    api::CovarianceLayout layout;
    bool videoRequested = false;
};

// Each view is a temporary that lives until the end of its statement, so the cast pointers are
// compared with null there and not kept.
TEST(Visualizations, TypeNames) {
    FakeSession session;
    EXPECT_NE(dynamic_cast<api::VisualizationPose *>(api::createVisualization("POSE", &session).get()), nullptr);
    EXPECT_NE(dynamic_cast<api::VisualizationCovarianceMagnitudes *>(
                  api::createVisualization("COVARIANCE_MAGNITUDES", &session).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<api::VisualizationCorrelation *>(api::createVisualization("CORRELATION", &session).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<api::VisualizationTrackStatistics *>(
                  api::createVisualization("TRACK_STATISTICS", &session).get()),
              nullptr);
    // Has to come before the "VIDEO" view is made: the flag is not cleared again, and this line
    // shows that the four other types leave it alone.
    EXPECT_FALSE(session.videoRequested);
    {
        auto video = api::createVisualization("VIDEO", &session);
        EXPECT_NE(dynamic_cast<api::VisualizationVideo *>(video.get()), nullptr);
    }
    EXPECT_TRUE(session.videoRequested);
    // Names that differ from a valid one by case or by a trailing space must fail too. Each death
    // test runs in a child process, so the loop goes on after a fatal error.
    for (const char *name : {"video", "VIDEO ", "", "Pose"}) {
        EXPECT_DEATH(api::createVisualization(name, &session),
                     std::string("Lumorix ERROR: Unsupported visualization type: ") + name + "\\.")
            << name;
    }
}

TEST(Visualizations, CovarianceCropKeepsLeadingStatesThenExtraPointsBeyondThem) {
    struct Case {
        int states, extra;
        std::size_t kept;
        int side;
    };
    // With 60 states and extra points at 51, 47 leading states and 51 to 59 make 56, so 560
    // pixels. With 100 states and extra points at 60, the limit of three blocks stops at 68, again
    // 56. An extra index of 21 lies inside the leading 47, so nothing is added and no state
    // appears twice.
    const Case cases[] = {{20, 20, 20, 200}, {60, 51, 56, 560}, {30, 21, 30, 300}, {47, 47, 47, 470}, {100, 60, 56, 560}};
    for (const Case &c : cases) {
        const std::vector<int> kept = api::keptCovarianceStates(c.states, c.extra);
        ASSERT_EQ(kept.size(), c.kept) << c.states << " " << c.extra;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Position 47 holds the first extra state: for 100 states and extra points at 60,
            // position 55 is state 60 + 55 - 47 = 68.
            EXPECT_EQ(kept[i], i < 47 ? int(i) : c.extra + int(i) - 47) << c.states;
        }
        Eigen::MatrixXd p = Eigen::MatrixXd::Identity(c.states, c.states) * 1e-3;
        cv::Mat image;
        api::drawCovarianceImage(p, c.extra, api::CovarianceLayout(), false, image);
        EXPECT_EQ(image.size(), cv::Size(c.side, c.side));
        EXPECT_EQ(image.type(), CV_32FC1);
    }
}

TEST(Visualizations, CovarianceAndCorrelationValues) {
    // 60 states; the extra points at 51 carry their own marks.
    Eigen::MatrixXd p = Eigen::MatrixXd::Zero(60, 60);
    for (int i = 0; i < 60; ++i) p(i, i) = 1e-6 * (i + 1);
    // The variances are 1e-6 and 2e-6, so the coefficient is 0.5e-6 * sqrt(2) / sqrt(2e-12) = 0.5.
    // Both triangles are set to keep the matrix symmetric.
    p(0, 1) = p(1, 0) = 0.5e-6 * std::sqrt(2.0);  // correlation 0.5
    // No other element has this magnitude, so finding it at image cell (47, 48) proves that the
    // crop moved states 51 and 52 there.
    p(51, 52) = p(52, 51) = 1e-2;
    p(48, 48) = 0.0;  // dropped by the crop
    p(3, 3) = 0.0;    // a state without variance
    api::CovarianceLayout layout;
    const int starts[7] = {0, 3, 6, 10, 13, -1, -1};
    std::copy(starts, starts + 7, layout.blockStarts);
    // Trail lines follow every 7 states, at 16, 23, 30, 37 and 44. The next would be 51, which is
    // past the 47 leading states.
    layout.trailStart = 16;

    cv::Mat magnitudes, correlation;
    api::drawCovarianceImage(p, 51, layout, false, magnitudes);
    api::drawCovarianceImage(p, 51, layout, true, correlation);
    ASSERT_EQ(magnitudes.size(), cv::Size(560, 560));
    // Reads inside the 10 x 10 cell of element (r, c), away from its first row and column, where a
    // block line would hide the value.
    auto at = [](const cv::Mat &image, int r, int c) { return image.at<float>(10 * r + 5, 10 * c + 5); };
    // Magnitudes: |P| 1e-6 -> 1 - 6/11; zero -> white; 0.1 or more -> black.
    EXPECT_NEAR(at(magnitudes, 0, 0), 1.0 - 6.0 / 11.0, 1e-6);
    // This element of the matrix is zero. Its logarithm is minus infinity, which the clamp raises
    // to -12, giving 1 - 0 = 1 exactly.
    EXPECT_EQ(at(magnitudes, 0, 2), 1.0f);
    EXPECT_NEAR(at(magnitudes, 47, 48), 1.0 - (std::log10(1e-2) + 12.0) / 11.0, 1e-6);  // states 51, 52
    // Correlation: diagonal black, uncorrelated white, 0.5 grey; no NaN for
    // the state without variance.
    EXPECT_EQ(at(correlation, 5, 5), 0.0f);
    EXPECT_EQ(at(correlation, 0, 2), 1.0f);
    EXPECT_NEAR(at(correlation, 0, 1), 0.5f, 1e-6);
    // Even on the diagonal, where the coefficient would otherwise be 1: a zero variance makes it 0
    // / 0, so the state counts as uncorrelated and is drawn white.
    EXPECT_EQ(at(correlation, 3, 3), 1.0f);
    EXPECT_EQ(cv::checkRange(correlation), true);
    // Block lines: POS at 0, VEL at 3, the trail at 16 + 7 j below 47, then every
    // 3 from 47; absent blocks draw nothing.
    for (int b : {0, 3, 6, 10, 13, 16, 23, 44, 47, 50, 53}) {
        // Pixel 7 lies in the cells of state 0, off that state's own line. Apart from b = 0, those
        // elements are zero and would be white, so black can come from the block line alone.
        EXPECT_EQ(magnitudes.at<float>(10 * b, 7), 0.0f) << b;
        EXPECT_EQ(magnitudes.at<float>(7, 10 * b), 0.0f) << b;
    }
    // State 17 is inside the first trail pose and starts no block, so its first pixel row must
    // keep the element's colour.
    EXPECT_NE(magnitudes.at<float>(10 * 17, 7), 0.0f);
}

TEST(Visualizations, CovarianceViewsDrawTheSessionCovariance) {
    FakeSession session;
    auto magnitudes = api::createVisualization("COVARIANCE_MAGNITUDES", &session);
    // The default target is already drawn from the 20 x 20 covariance, hence the 200 pixels before
    // any render call.
    auto target = magnitudes->createDefaultRenderTarget();
    EXPECT_EQ(target->getWidth(), 200);
    EXPECT_EQ(target->getColorFormat(), lumorix::ColorFormat(8));
    session.covariance = Eigen::MatrixXd::Identity(30, 30);
    session.extraIndex = 21;
    auto correlation = api::createVisualization("CORRELATION", &session);
    // The target is still 200 pixels wide, but the covariance now has 30 states. Rendering must
    // resize it to 300, and the extra index of 21 adds nothing.
    correlation->render(*target);
    EXPECT_EQ(target->getWidth(), 300);
    const cv::Mat &image = static_cast<util::Bitmap &>(*target).getMat();
    // Pixel (15, 25) is in element (1, 2), which is uncorrelated and so white; pixel (15, 15) is
    // in the diagonal element (1, 1), which is black.
    EXPECT_EQ(image.at<float>(15, 25), 1.0f);
    EXPECT_EQ(image.at<float>(15, 15), 0.0f);
    EXPECT_TRUE(magnitudes->ready());
}

// Fills four grids of 4 x 5 cells with very different peaks: 700 for all origins, 9.5 for recent
// origins, 7 for all lost and 0 for recent lost. A scale shared between the bands would show up in
// the expected pixels.
std::unique_ptr<tracker::TrackStatisticsReport> statisticsReport() {
    auto report = std::make_unique<tracker::TrackStatisticsReport>();
    report->cellWidth = 128.0;
    report->cellHeight = 120.0;
    report->originTotal = Eigen::MatrixXd::Zero(4, 5);
    report->lostTotal = Eigen::MatrixXd::Zero(4, 5);
    report->originRecent = Eigen::MatrixXd::Zero(4, 5);
    report->lostRecent = Eigen::MatrixXd::Zero(4, 5);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            report->originTotal(r, c) = 100.0 * (r + c);
            report->originRecent(r, c) = 0.5 * (r * 5 + c);
            report->lostTotal(r, c) = (r == 2 && c == 3) ? 7.0 : 0.0;
        }
    }
    return report;  // lostRecent stays all zero
}

TEST(Visualizations, TrackStatisticsImage) {
    // A null session is enough here, since this view is not bound to one.
    auto view = api::createVisualization("TRACK_STATISTICS", nullptr);
    EXPECT_DEATH(view->createDefaultRenderTarget(), "Lumorix ERROR: The TRACK_STATISTICS visualization");
    // The odd 3 x 3 size serves as a marker: as long as the width stays 3, no image has been drawn
    // into the target.
    auto target = util::Bitmap::createZeroed(3, 3, 1, util::Bitmap::UINT8);
    view->render(*target);  // not ready: unchanged
    EXPECT_EQ(target->getWidth(), 3);

    auto plain = outputAt(1.0, 0, 0, 0);
    plain->frameVisualization = std::make_shared<odometry::FrameVisualization>();
    view->update(plain);
    EXPECT_FALSE(view->ready());
    auto withStatistics = outputAt(2.0, 0, 0, 0);
    withStatistics->frameVisualization = std::make_shared<odometry::FrameVisualization>();
    withStatistics->frameVisualization->trackStatistics = statisticsReport();
    view->update(withStatistics);
    EXPECT_TRUE(view->ready());
    view->update(nullptr);  // keeps the last output
    // Replaces the stored output with one that has no statistics, unlike the null update before
    // it. Readiness stays, so render has to cope with the missing report by itself.
    view->update(plain);
    EXPECT_TRUE(view->ready());  // latched; draws the last output, which has none
    view->render(*target);
    EXPECT_EQ(target->getWidth(), 3);

    view->update(withStatistics);
    view->render(*target);
    const cv::Mat &image = target->getMat();
    // A fifth of five 128 px cells wide, four bands of four 120 px cells high.
    ASSERT_EQ(image.size(), cv::Size(128, 384));
    ASSERT_EQ(image.type(), CV_32FC1);
    const int q = 96;
    // Each band is normalised on its own: the largest cell of each is 1.
    EXPECT_EQ(image.at<float>(80, 120), 1.0f);          // recent origin, cell (3, 4)
    EXPECT_EQ(image.at<float>(2 * q + 80, 120), 1.0f);  // all origin, cell (3, 4)
    // Cell (3, 0) holds 300 and the band's peak is 700, hence 3/7.
    EXPECT_FLOAT_EQ(image.at<float>(2 * q + 80, 10), 3.0f / 7.0f);  // all origin, cell (3, 0)
    EXPECT_EQ(image.at<float>(3 * q + 60, 90), 1.0f);   // all lost, its only cell (2, 3)
    // The largest count of this band is 0. Dividing by it would give NaN, so the band has to stay
    // black.
    EXPECT_EQ(image.at<float>(q + 60, 60), 0.0f);       // recent lost: all zero
    EXPECT_EQ(image.at<float>(q, 60), 1.0f);            // separator
    EXPECT_EQ(image.at<float>(q + 1, 60), 0.0f);
    cv::Mat grey;
    image.convertTo(grey, CV_8U, 255.0);
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    api_test::expectMatchesGolden(rgb, "track_statistics");
}

TEST(Visualizations, VideoViewDrawsTheFrameOfItsLastOutput) {
    FakeSession session;
    auto view = api::createVisualization("VIDEO", &session);
    EXPECT_TRUE(view->ready());
    auto target = util::Bitmap::createZeroed(7, 5, 3, util::Bitmap::UINT8);
    view->render(*target);
    EXPECT_EQ(target->getWidth(), 7);
    view->update(outputAt(1.0, 0, 0, 0));
    view->render(*target);
    EXPECT_EQ(target->getWidth(), 7);

    // Set before this test first asks the session for its helper, which is created from the
    // parameters at that moment.
    session.parameters.tracker.useStereo = false;
    auto frame = util::Bitmap::createZeroed(32, 24, 3, util::Bitmap::UINT8);
    frame->getMat().setTo(cv::Scalar(10, 20, 30));
    auto output = outputAt(2.0, 0, 0, 0);
    // Besides filling the output, preparing a frame gives the helper the template that
    // `createDefaultRenderTarget` needs below; without it that call is fatal.
    output->frameVisualization = session.getVisualizationHelper().prepareMonoFrame(std::move(frame));
    view->update(output);
    auto own = view->createDefaultRenderTarget();
    EXPECT_EQ(own->getWidth(), 32);
    view->render(*target);
    EXPECT_EQ(target->getWidth(), 32);
    EXPECT_EQ(target->getMat().at<cv::Vec3b>(3, 3), cv::Vec3b(10, 20, 30));
    // An empty update clears this view's output, whereas the pose and statistics views keep
    // theirs. The target is blanked first, so a frame that was still held would show up as colour.
    view->update(nullptr);
    target->getMat().setTo(cv::Scalar(0));
    view->render(*target);
    EXPECT_EQ(target->getMat().at<cv::Vec3b>(3, 3), cv::Vec3b(0, 0, 0));
}

TEST(Visualizations, PoseViewKeepsItsHistoryAndReferenceTrails) {
    FakeSession session;
    auto view = api::createVisualization("POSE", &session);
    auto *pose = dynamic_cast<api::VisualizationPose *>(view.get());
    ASSERT_NE(pose, nullptr);
    auto target = view->createDefaultRenderTarget();
    EXPECT_EQ(target->getWidth(), 500);
    EXPECT_EQ(target->getHeight(), 1000);
    EXPECT_EQ(target->getColorFormat(), lumorix::ColorFormat::RGB);
    // `countNonZero` takes single-channel images, so the three channels are first laid out as one.
    EXPECT_EQ(cv::countNonZero(static_cast<util::Bitmap &>(*target).getMat().reshape(1)), 0);
    view->render(*target);  // no output yet: nothing drawn
    EXPECT_EQ(cv::countNonZero(static_cast<util::Bitmap &>(*target).getMat().reshape(1)), 0);

    view->update(outputAt(1.0, 0, 0, 0));
    view->update(nullptr);
    // The null update in between must not add a second pose.
    EXPECT_EQ(pose->history().getHistory(0).size(), 1u);
    view->update(outputAt(2.0, 0.5, 0, 0));
    std::map<int, api::PoseHistoryHandler::Trail> trails;
    trails[1] = pose->history().getHistory(0);
    trails[11] = trails[1];
    api::PoseHistoryHandler::GnssSample fix;
    fix.coordinates = {60.0, 25.0, 0.0};
    // Source 11 is among the trails and the lock flag is set, so the alignment gets locked. Id 1
    // has both a trail of two poses and a GNSS track of one sample.
    pose->setReferencePoseTrails(trails, {{7, {fix}}, {1, {fix}}}, true);
    EXPECT_TRUE(pose->history().getStyles().alignmentLocked);
    EXPECT_EQ(pose->history().getHistory(11).size(), 2u);
    EXPECT_EQ(pose->history().getHistory(7).size(), 1u);
    // Still the trail's two poses: an appended GNSS sample would make it 3 and a replacement would
    // make it 1.
    EXPECT_EQ(pose->history().getHistory(1).size(), 2u);
    view->render(*target);
    EXPECT_EQ(static_cast<util::Bitmap &>(*target).getMat().at<cv::Vec3b>(600, 100), cv::Vec3b(153, 153, 153));
    EXPECT_TRUE(pose->history().hasData(11));
}

// A real session whose odometry runs in the "vio" thread while the caller
// draws both covariance views: the copy is made in the vio thread, the image
// in the caller's (the sanitizer builds check the hand-over).
TEST(Visualizations, CovarianceViewsWhileTheVioThreadRuns) {
    auto camera = [](double x) {
        return "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 160, "
               "\"principalPointY\": 120, \"imageWidth\": 320, \"imageHeight\": 240, \"imuToCamera\": [[1,0,0," +
               std::to_string(x) + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON("{\"cameras\": [" + camera(0.0) + ", " + camera(-0.1) + "]}")
                   .setConfigurationYAML("vioThread: true\nblockingReplay: true\n")
                   .build();
    auto &session = static_cast<api::InternalAPIImplementation &>(*vio);
    const odometry::EkfStateLayout layout(session.sessionParameters());
    // With at least 47 states the crop is full, which the 470-pixel image size checked below
    // relies on.
    ASSERT_GE(layout.stateSize(), 47);

    std::atomic<bool> done{false};
    // Feeds 2 s of data at 5 ms steps with a stereo frame at every tenth step, 40 frames in all.
    // The lambda captures locals by reference, so the thread has to be joined before they go out
    // of scope.
    std::thread feeder([&] {
        std::vector<std::uint8_t> grey(320 * 240, 128);
        for (int i = 0; i < 400; ++i) {
            const double t = i * 0.005;
            if (i % 10 == 5) {
                vio->addStereoFrame(t, 320, 240, grey.data(), grey.data(), lumorix::ColorFormat::GRAY, i / 10);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            vio->addGyro(t, {0.0, 0.0, 0.0});
            vio->addAcc(t, {0.0, 0.0, 9.81});
        }
        done = true;
    });
    auto magnitudes = vio->createVisualization("COVARIANCE_MAGNITUDES");
    auto correlation = vio->createVisualization("CORRELATION");
    auto target = magnitudes->createDefaultRenderTarget();
    int renders = 0;
    // Keeps drawing while data arrives, and draws at least four times, twice per view, even if the
    // feeder finishes first.
    while (!done || renders < 4) {
        (renders % 2 == 0 ? magnitudes : correlation)->render(*target);
        ++renders;
    }
    // Joined before the next ASSERT, which may leave the test early: destroying a thread that is
    // still joinable ends the process.
    feeder.join();
    magnitudes->render(*target);
    const cv::Mat &image = static_cast<util::Bitmap &>(*target).getMat();
    // No extra points by default: the 47 leading states.
    ASSERT_EQ(image.size(), cv::Size(470, 470));
    EXPECT_TRUE(cv::checkRange(image));
    // Block lines where the session's state layout puts the blocks.
    for (int v = 0; v < 5; ++v) {
        const int b = layout.start[v];
        EXPECT_EQ(image.at<float>(10 * b, 5), 0.0f) << v;
        EXPECT_EQ(image.at<float>(5, 10 * b), 0.0f) << v;
    }
    const int trail = layout.start[int(odometry::EkfVariable::CAM)];
    // The second pose of the trail, which checks the spacing of 7 states as well as the start.
    EXPECT_EQ(image.at<float>(10 * (trail + 7), 5), 0.0f);
    EXPECT_GE(renders, 4);

    // Without the odometry (after the graphics clean-up) the views refuse.
    session.glCleanup();
    EXPECT_DEATH(magnitudes->render(*target),
                 "Lumorix ERROR: The covariance visualizations need the odometry, which this session does not have.");
    // Creating the default target draws at once, so it must refuse just as render does.
    EXPECT_DEATH(correlation->createDefaultRenderTarget(), "The covariance visualizations need the odometry");
}

}  // namespace

namespace {

// The settings may be changed from one thread while another draws: the views
// read them under the session's settings mutex (the sanitizer builds check).
TEST(Visualizations, SettingsChangedWhileAViewDraws) {
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON("{\"cameras\": [{\"model\": \"pinhole\", \"focalLengthX\": 400, "
                                       "\"focalLengthY\": 400, \"principalPointX\": 160, \"principalPointY\": 120, "
                                       "\"imageWidth\": 320, \"imageHeight\": 240, \"imuToCamera\": "
                                       "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}")
                   .build();
    auto &session = static_cast<api::InternalAPI &>(*vio);
    auto view = vio->createVisualization("POSE");
    view->update(outputAt(1.0, 0, 0, 0));
    // A second pose at another position gives the trajectory a segment whose thickness can differ.
    view->update(outputAt(2.0, 0.5, 0.2, 0));
    auto target = view->createDefaultRenderTarget();

    std::atomic<bool> done{false};
    std::thread changer([&] {
        api::VisualizationSettings settings;
        for (int i = 0; !done; ++i) {
            settings.thickPoseTrails = i % 2 == 0;
            session.setParameterBlockValue(settings);
        }
    });
    for (int i = 0; i < 20; ++i) view->render(*target);
    // The changer loops until it sees this flag. It is joined before the settings are set again
    // below, so that it cannot overwrite them during the comparisons.
    done = true;
    changer.join();

    // Drawn with the last settings, whatever they were while drawing.
    api::VisualizationSettings thin;
    session.setParameterBlockValue(thin);
    view->render(*target);
    // Cloned because the next render draws into the same bitmap and would change the picture being
    // compared.
    const cv::Mat first = static_cast<util::Bitmap &>(*target).getMat().clone();
    api::VisualizationSettings thick;
    thick.thickPoseTrails = true;
    session.setParameterBlockValue(thick);
    view->render(*target);
    EXPECT_GT(cv::norm(first, static_cast<util::Bitmap &>(*target).getMat(), cv::NORM_L1), 0.0);
    session.setParameterBlockValue(thin);
    view->render(*target);
    // Going back to the thin setting must give the first picture again, pixel for pixel, so
    // nothing of the thick drawing may remain in the target or the view.
    EXPECT_EQ(cv::norm(first, static_cast<util::Bitmap &>(*target).getMat(), cv::NORM_L1), 0.0);
}

}  // namespace
