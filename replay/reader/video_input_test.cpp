// Video readers and video inputs on videos encoded by ffmpeg from known frames
// and on PNG folders written by LodePNG.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <opencv2/imgproc.hpp>

#include "replay/reader/replay_test_support.hpp"
#include "replay/reader/video_input.hpp"
#include "replay/reader/video_reader.hpp"

namespace {

using replay::VideoInput;
using replay::VideoInputOptions;
using replay_test::TempFolder;

// The sides differ, so a swapped width and height shows up, and both are even, as the halved
// chroma planes of yuv420p need.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// FFV1 is lossless, so tests on these videos can ask for identical pixels. The x264 videos are
// lossy: those tests use a PSNR bound or compare with another decode of the same file.
const std::vector<std::string> kFfv1 = {"-c:v", "ffv1"};
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-crf", "15", "-pix_fmt", "yuv420p"};

// Fills in only the path and read-ahead. Tests that want grey output, preloading, a filter or an
// image folder set those fields on the result.
VideoInputOptions optionsFor(const std::string &path, bool readAhead = true) {
    VideoInputOptions options;
    options.path = path;
    options.readAhead = readAhead;
    return options;
}

// Every frame of the input until the first one without pixels.
std::vector<cv::Mat> drain(VideoInput &input, int limit = 1000) {
    std::vector<cv::Mat> frames;
    // The limit ends the test even if an input never gives a frame without pixels.
    for (int i = 0; i < limit; ++i) {
        // The index matters to a preloading input, which looks frames up by number; a queued one
        // ignores it.
        const std::shared_ptr<util::Bitmap> frame = input.nextFrame(i);
        EXPECT_NE(frame, nullptr);
        // EXPECT_NE does not leave the function, so null has to be caught again before the frame
        // is used.
        if (!frame || frame->getWidth() == 0) break;
        // A deep copy, because the bitmap returns to its pool when `frame` goes out of scope and
        // may then be filled with a later image.
        frames.push_back(frame->getMat().clone());
    }
    return frames;
}

// Names directly inside the folder, without those in subfolders. The set makes two listings
// comparable, since directory_iterator promises no order.
std::set<std::string> entries(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Files are added from the lowest priority to the highest, so each new one must take over from the
// last: mp4 beats mkv, then avi beats mp4, then mov beats avi.
TEST(FindVideoPath, ExtensionOrderThenImageFolders) {
    TempFolder folder;
    // Starts true so that the check below proves the flag is written even when nothing is found.
    bool isImageFolder = true;
    EXPECT_EQ(replay::findVideoPath(folder.path, 0, &isImageFolder), "");
    EXPECT_FALSE(isImageFolder);

    for (const char *name : {"data.mkv", "data.mp4", "data.bin", "data2.bin"}) {
        // The content is no video; the lookup has to work from the names alone.
        replay_test::writeText(folder.path + "/" + name, "x");
    }
    EXPECT_EQ(replay::findVideoPath(folder.path, 0, &isImageFolder), folder.path + "/data.mp4");
    replay_test::writeText(folder.path + "/data.avi", "x");
    EXPECT_EQ(replay::findVideoPath(folder.path, 0, &isImageFolder), folder.path + "/data.avi");
    replay_test::writeText(folder.path + "/data.mov", "x");
    EXPECT_EQ(replay::findVideoPath(folder.path, 0, &isImageFolder), folder.path + "/data.mov");
    EXPECT_FALSE(isImageFolder);

    // Camera 1: data2.* first, then frames2/00000000.png; raw streams are not videos.
    EXPECT_EQ(replay::findVideoPath(folder.path, 1, &isImageFolder), "");
    std::filesystem::create_directory(folder.path + "/frames2");
    replay_test::writeText(folder.path + "/frames2/00000000.png", "x");
    EXPECT_EQ(replay::findVideoPath(folder.path, 1, &isImageFolder), folder.path + "/frames2");
    EXPECT_TRUE(isImageFolder);
    // Even mkv, which lost to mp4 for camera 0, goes before an image folder, and the flag has to
    // fall back to false.
    replay_test::writeText(folder.path + "/data2.mkv", "x");
    // The trailing slash on the folder must not give a double slash in the result.
    EXPECT_EQ(replay::findVideoPath(folder.path + "/", 1, &isImageFolder), folder.path + "/data2.mkv");
    EXPECT_FALSE(isImageFolder);
}

TEST(Probes, AnswersAreParsedFromTheirFirstLine) {
    double fps = -1.0;
    // 30000 / 1001 is 29.97003, inside the tolerance of 0.001.
    EXPECT_TRUE(replay::parseFps("30000/1001\n", &fps));
    EXPECT_NEAR(fps, 29.97, 0.001);
    // A bare number is refused: the parser wants a numerator and a denominator. 0/0 has that form
    // but gives no rate.
    EXPECT_FALSE(replay::parseFps("30\n", &fps));
    EXPECT_FALSE(replay::parseFps("0/0\n", &fps));
    int width = 0, height = 0;
    // Only the first line counts, so the second size must not replace 640x400.
    EXPECT_TRUE(replay::parseResolution("640x400\n1280x720\n", &width, &height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 400);
    EXPECT_FALSE(replay::parseResolution("N/A\n", &width, &height));
    EXPECT_FALSE(replay::parseResolution("", &width, &height));
    std::string format;
    EXPECT_TRUE(replay::parsePixelFormat("yuv420p\n", &format));
    EXPECT_EQ(format, "yuv420p");
    // A line that is there but empty is no answer either.
    EXPECT_FALSE(replay::parsePixelFormat("\n", &format));
}

// Runs one file per decoded layout through the reader itself, without a VideoInput: 8-bit grey,
// 16-bit grey and colour. The colour file is stored as yuv420p and must still come out as three
// 8-bit channels.
TEST(FFMpegReader, ProbesAndDecodesEveryPixelFormat) {
    TempFolder folder;
    // encodeVideo passes the rate through %g, which keeps six significant digits, so ffmpeg gets
    // 29.97. The tolerance of 0.01 at the end of the test covers the difference from 30000/1001.
    replay_test::cachedVideo(folder.path + "/gray.mkv", replay_test::testFrames(3, kWidth, kHeight, CV_8UC1), "gray",
                             kFfv1, 30000.0 / 1001.0);
    replay_test::cachedVideo(folder.path + "/depth.mkv", replay_test::testFrames(3, kWidth, kHeight, CV_16UC1),
                             "gray16le", kFfv1);
    replay_test::cachedVideo(folder.path + "/color.mp4", replay_test::testFrames(3, kWidth, kHeight, CV_8UC3),
                             "rgb24", kX264);
    struct Case {
        const char *file;
        int format;
        int type;
    } cases[] = {{"gray.mkv", int(lumorix::ColorFormat::GRAY), CV_8UC1},
                 {"depth.mkv", int(lumorix::ColorFormat::GRAY16), CV_16UC1},
                 {"color.mp4", int(lumorix::ColorFormat::RGB), CV_8UC3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        replay::FFMpegReader reader(folder.path + "/" + c.file, "");
        ASSERT_TRUE(reader.isOpen());
        int width = 0, height = 0, format = 0;
        reader.getResolution(&width, &height);
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        EXPECT_TRUE(reader.getColorFormat(&format));
        EXPECT_EQ(format, c.format);
        cv::Mat image;
        ASSERT_TRUE(reader.read(image));
        EXPECT_EQ(image.type(), c.type);
        // A frame still held elsewhere is never overwritten by the next one.
        const cv::Mat held = image;
        // `held` shares its pixels with `image`, while `copy` has its own. If the next read wrote
        // into the shared buffer, `held` would change and no longer match `copy`.
        const cv::Mat copy = image.clone();
        ASSERT_TRUE(reader.read(image));
        EXPECT_TRUE(replay_test::identical(held, copy));
    }
    double fps = 0.0;
    EXPECT_TRUE(replay::FFMpegReader(folder.path + "/gray.mkv", "").getFps(&fps));
    EXPECT_NEAR(fps, 29.97, 0.01);
}

// Checks the whole path from file to consumer with and without the worker thread. Since nothing is
// lost in coding, any lost, repeated, reordered or converted frame shows as a wrong count or a
// wrong pixel.
TEST(QueuedVideoInput, LosslessVideosDecodeBitExactWithExactCounts) {
    TempFolder folder;
    // Seven frames are more than the four read ahead, so the queue has to be refilled while the
    // test consumes it.
    const auto gray = replay_test::testFrames(7, kWidth, kHeight, CV_8UC1);
    const auto depth = replay_test::testFrames(7, kWidth, kHeight, CV_16UC1);
    replay_test::cachedVideo(folder.path + "/data.mkv", gray, "gray", kFfv1);
    replay_test::cachedVideo(folder.path + "/data2.mkv", depth, "gray16le", kFfv1);
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead);
        auto grayInput = VideoInput::build(optionsFor(folder.path + "/data.mkv", readAhead));
        VideoInputOptions depthOptions = optionsFor(folder.path + "/data2.mkv", readAhead);
        depthOptions.grayscale = true;  // depth is never converted
        auto depthInput = VideoInput::build(depthOptions);
        int format = 0;
        // The format is known from the constructor's probe, before any frame has been taken.
        EXPECT_TRUE(grayInput->getColorFormat(&format));
        EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY));
        EXPECT_TRUE(depthInput->getColorFormat(&format));
        EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY16));

        const auto gotGray = drain(*grayInput);
        const auto gotDepth = drain(*depthInput);
        // ASSERT and not EXPECT, because the loop below indexes both results by the expected
        // count.
        ASSERT_EQ(gotGray.size(), gray.size());
        ASSERT_EQ(gotDepth.size(), depth.size());
        for (std::size_t i = 0; i < gray.size(); ++i) {
            EXPECT_TRUE(replay_test::identical(gotGray[i], gray[i])) << i;
            EXPECT_TRUE(replay_test::identical(gotDepth[i], depth[i])) << i;
        }
        // After the end every frame is a bitmap without pixels.
        for (int i = 0; i < 3; ++i) {
            // The numbers lie far past the end and are ignored. Asking again and again must keep
            // giving an empty bitmap instead of null or a wait that never ends.
            const auto after = grayInput->nextFrame(100 + i);
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(after->getWidth(), 0);
            EXPECT_EQ(after->getHeight(), 0);
        }
    }
}

// Grey camera frames as the recorder stores them (x264, crf 15, yuv420p):
// decoded as RGB and converted to grey, within 40 dB of what was recorded.
TEST(QueuedVideoInput, LossyGreyVideoDecodesCloseToTheRecordedFrames) {
    TempFolder folder;
    const auto gray = replay_test::testFrames(6, kWidth, kHeight, CV_8UC1);
    replay_test::cachedVideo(folder.path + "/data.mp4", gray, "gray", kX264);
    VideoInputOptions options = optionsFor(folder.path + "/data.mp4");
    // The file decodes as colour although its source was grey, so it is this option that brings it
    // back to one channel.
    options.grayscale = true;
    auto input = VideoInput::build(options);
    int format = 0;
    EXPECT_TRUE(input->getColorFormat(&format));
    EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY));
    const auto got = drain(*input);
    ASSERT_EQ(got.size(), gray.size());
    // 40 dB on 8-bit samples is a root mean square error of 255 / 100, or about 2.55 grey levels.
    for (std::size_t i = 0; i < gray.size(); ++i) EXPECT_GE(cv::PSNR(got[i], gray[i]), 40.0) << i;
}

// First bounds the loss of the colour decode, then uses that decode as the reference for grey.
// Comparing grey with the original frames would mix coding loss with the choice of weights;
// comparing two decodes of one file allows an exact match.
TEST(QueuedVideoInput, LossyColourVideoKeepsItsPixelsAndGreyUsesRedFirstWeights) {
    TempFolder folder;
    const auto color = replay_test::testFrames(6, kWidth, kHeight, CV_8UC3);  // red first
    replay_test::cachedVideo(folder.path + "/data.mp4", color, "rgb24", kX264);

    auto rgbInput = VideoInput::build(optionsFor(folder.path + "/data.mp4"));
    int format = 0;
    EXPECT_TRUE(rgbInput->getColorFormat(&format));
    EXPECT_EQ(format, int(lumorix::ColorFormat::RGB));
    const auto rgb = drain(*rgbInput);
    ASSERT_EQ(rgb.size(), color.size());
    // The round trip through 4:2:0 chroma alone costs these saturated test
    // colours 42.4 dB (measured losslessly); crf 15 gives 38-39.6 dB.
    for (std::size_t i = 0; i < color.size(); ++i) EXPECT_GE(cv::PSNR(rgb[i], color[i]), 37.0) << i;

    VideoInputOptions grayOptions = optionsFor(folder.path + "/data.mp4");
    grayOptions.grayscale = true;
    auto grayInput = VideoInput::build(grayOptions);
    EXPECT_TRUE(grayInput->getColorFormat(&format));
    EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY));
    const auto gray = drain(*grayInput);
    ASSERT_EQ(gray.size(), color.size());
    for (std::size_t i = 0; i < color.size(); ++i) {
        cv::Mat want, swapped;
        // Red weighs 0.299 and blue 0.114 in the grey sum, so reading the channels in the wrong
        // order gives another image wherever red and blue differ.
        cv::cvtColor(rgb[i], want, cv::COLOR_RGB2GRAY);
        cv::cvtColor(rgb[i], swapped, cv::COLOR_BGR2GRAY);
        EXPECT_TRUE(replay_test::identical(gray[i], want)) << i;
        // Shows that the check above can tell the two orders apart: testFrame shifts the phase of
        // each channel, so red and blue are not equal.
        EXPECT_FALSE(replay_test::identical(gray[i], swapped)) << i;
    }
}

// The frames must not depend on which thread decodes them. The same input is then restarted twice,
// which replaces both its reader and its queue.
TEST(QueuedVideoInput, ReadAheadOnAndOffGiveTheSameFramesAndRestartBeginsAgain) {
    TempFolder folder;
    replay_test::cachedVideo(folder.path + "/data.mp4", replay_test::testFrames(9, kWidth, kHeight, CV_8UC3),
                             "rgb24", kX264);
    auto ahead = VideoInput::build(optionsFor(folder.path + "/data.mp4", true));
    auto inline_ = VideoInput::build(optionsFor(folder.path + "/data.mp4", false));
    const auto a = drain(*ahead);
    const auto b = drain(*inline_);
    ASSERT_EQ(a.size(), 9u);
    ASSERT_EQ(b.size(), 9u);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(replay_test::identical(a[i], b[i])) << i;

    // Restart in the middle of the video and after its end.
    ahead->restart();
    // The input had been drained, so a reader that was kept instead of opened again would give a
    // bitmap without pixels here.
    EXPECT_TRUE(replay_test::identical(ahead->nextFrame(0)->getMat(), a[0]));
    EXPECT_TRUE(replay_test::identical(ahead->nextFrame(1)->getMat(), a[1]));
    // Two of nine frames have been taken, and the worker may hold up to four more. Those must be
    // dropped, or the drain would begin after frame 0.
    ahead->restart();
    const auto again = drain(*ahead);
    ASSERT_EQ(again.size(), a.size());
    // The last frame, checked with the count above, shows that the second pass ran through to the
    // end.
    EXPECT_TRUE(replay_test::identical(again[8], a[8]));
}

// Scaling inside the input must equal scaling its unscaled output. For grey this also fixes the
// order: colour is converted first and resized afterwards, as rounding could differ the other way
// round.
TEST(QueuedVideoInput, ScalingMatchesResize) {
    TempFolder folder;
    replay_test::cachedVideo(folder.path + "/data2.mkv", replay_test::testFrames(3, kWidth, kHeight, CV_16UC1),
                             "gray16le", kFfv1);
    replay_test::cachedVideo(folder.path + "/data3.mp4", replay_test::testFrames(3, kWidth, kHeight, CV_8UC3),
                             "rgb24", kX264);
    struct Case {
        const char *file;
        bool grayscale;
        int interpolation;
    } cases[] = {{"data2.mkv", true, cv::INTER_NEAREST},
                 {"data3.mp4", false, cv::INTER_CUBIC},
                 {"data3.mp4", true, cv::INTER_CUBIC}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.grayscale ? " grey" : ""));
        VideoInputOptions options = optionsFor(folder.path + "/" + c.file);
        options.grayscale = c.grayscale;
        auto plain = VideoInput::build(options);
        auto scaled = VideoInput::build(options);
        // 64x48 to 40x30 is a factor of 5/8 on both sides. It is set before the first frame is
        // taken, as frames read ahead keep the size they were made with.
        scaled->setOutputSize(40, 30);
        const auto full = drain(*plain);
        const auto small = drain(*scaled);
        ASSERT_EQ(full.size(), 3u);
        ASSERT_EQ(small.size(), 3u);
        int width = 0, height = 0;
        // The resolution stays that of the video, 64 wide and not 40, even with an output size
        // set.
        scaled->getResolution(&width, &height);
        EXPECT_EQ(width, kWidth);
        for (std::size_t i = 0; i < full.size(); ++i) {
            cv::Mat want;
            cv::resize(full[i], want, cv::Size(40, 30), 0, 0, c.interpolation);
            EXPECT_TRUE(replay_test::identical(small[i], want)) << i;
        }
    }
}

// Of fourteen frames, a limit of 10 keeps numbers 0 to 10. The test covers the kept frames, the
// first one past the limit and, without a limit, both sides of the end of the video.
TEST(PreloadedVideoInput, PreloadsUpToTheLimitInGrey) {
    TempFolder folder;
    const auto color = replay_test::testFrames(14, kWidth, kHeight, CV_8UC3);
    replay_test::cachedVideo(folder.path + "/data.mp4", color, "rgb24", kX264);
    VideoInputOptions options = optionsFor(folder.path + "/data.mp4");
    // Grey is not requested here; the preloading input turns it on by itself, and the format check
    // below relies on that.
    options.preload = true;
    options.preloadLimit = 10;
    auto input = VideoInput::build(options);
    int format = 0, width = 0, height = 0;
    EXPECT_TRUE(input->getColorFormat(&format));
    EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY));
    input->getResolution(&width, &height);
    EXPECT_EQ(width, kWidth);
    // Nothing can be served before this call, as nextFrame only looks into the map it fills.
    input->preload();

    // An ordinary input on the same file supplies the colour frames, so the grey ones can be
    // compared exactly despite the lossy codec.
    auto reference = VideoInput::build(optionsFor(folder.path + "/data.mp4"));
    const auto rgb = drain(*reference);
    for (int n = 0; n <= 10; ++n) {
        cv::Mat want;
        cv::cvtColor(rgb[std::size_t(n)], want, cv::COLOR_RGB2GRAY);
        const auto frame = input->nextFrame(n);
        EXPECT_TRUE(replay_test::identical(frame->getMat(), want)) << n;
        EXPECT_EQ(input->nextFrame(n), frame);  // shared, not copied
    }
    try {
        // Frame 11 exists in the video but lies just past the inclusive limit, so it must be
        // reported as missing and not decoded late.
        input->nextFrame(11);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Frame 11 missing from preloaded video input");
    }

    // Without a limit every frame is preloaded.
    options.preloadLimit = 0;
    auto all = VideoInput::build(options);
    all->preload();
    // Fourteen frames have the numbers 0 to 13: the last one is served, and 14 throws.
    EXPECT_EQ(all->nextFrame(13)->getWidth(), kWidth);
    EXPECT_THROW(all->nextFrame(14), std::runtime_error);
}

// Writes a colour folder and a depth folder with the same gap and reads both with and without
// read-ahead. The images are 20x10, unlike the videos, so the size has to come from the files.
TEST(ImageReader, PngFoldersGiveGreyOr16BitFramesAndEndAtAGap) {
    TempFolder folder;
    const std::string rgbaFolder = folder.path + "/frames1", depthFolder = folder.path + "/frames2";
    std::filesystem::create_directory(rgbaFolder);
    std::filesystem::create_directory(depthFolder);
    const auto rgba = replay_test::testFrames(4, 20, 10, CV_8UC4);
    const auto depth = replay_test::testFrames(4, 20, 10, CV_16UC1);
    for (int i : {0, 1, 2, 4}) {  // 3 is missing: the sequence ends after 2
        // File 4 repeats image 0, as 4 % 4 is 0. It must never be reached: a reader that jumped
        // over the gap would give four frames instead of three.
        replay_test::writePngRgba(replay_test::pngName(rgbaFolder, i), rgba[std::size_t(i % 4)]);
        replay_test::writePngGray16(replay_test::pngName(depthFolder, i), depth[std::size_t(i % 4)]);
    }
    VideoInputOptions options = optionsFor(rgbaFolder);
    options.isImageFolder = true;
    for (bool readAhead : {true, false}) {
        options.readAhead = readAhead;
        options.path = rgbaFolder;
        auto grey = VideoInput::build(options);
        int format = 0;
        double fps = 0.0;
        EXPECT_TRUE(grey->getColorFormat(&format));
        // Grey is not asked for, and the colour video test gets RGB with the same options, so the
        // conversion is the image reader's own.
        EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY));
        // Still images carry no frame rate, so it has to be reported as unknown.
        EXPECT_FALSE(grey->getFps(&fps));
        const auto got = drain(*grey);
        ASSERT_EQ(got.size(), 3u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            cv::Mat want;
            cv::cvtColor(rgba[i], want, cv::COLOR_RGBA2GRAY);
            EXPECT_TRUE(replay_test::identical(got[i], want)) << i;
        }

        options.path = depthFolder;
        auto depthInput = VideoInput::build(options);
        EXPECT_TRUE(depthInput->getColorFormat(&format));
        EXPECT_EQ(format, int(lumorix::ColorFormat::GRAY16));
        const auto gotDepth = drain(*depthInput);
        ASSERT_EQ(gotDepth.size(), 3u);
        for (std::size_t i = 0; i < gotDepth.size(); ++i) {
            EXPECT_TRUE(replay_test::identical(gotDepth[i], depth[i])) << i;
        }
        // The drain stopped at the gap; a restart has to open the folder again at image 0.
        depthInput->restart();
        EXPECT_TRUE(replay_test::identical(depthInput->nextFrame(0)->getMat(), depth[0]));
    }
}

// One image of another size (a stray file) or one that is no PNG (a damaged
// file), first or later: the folder keeps the size of most of its first
// images, and that image comes out without pixels, with a warning naming it,
// whether scaled to an output size or not; its source is its file. (Read in
// the caller's thread: the reader's code is the same with read-ahead.)
TEST(ImageReader, AnImageOfAnotherSizeOrDamagedIsSkippedNamingItsFile) {
    // Six images leave five good ones against the odd one, so the usual size wins even when the
    // odd image is the very first.
    constexpr int kCount = 6;
    for (const bool damaged : {false, true}) {
        for (const int odd : {0, 3}) {
            for (const bool scaled : {false, true}) {
                SCOPED_TRACE(std::string(damaged ? "damaged" : "smaller") + " image " + std::to_string(odd) +
                             (scaled ? ", scaled" : ""));
                TempFolder folder;
                const std::string images = folder.path + "/frames1";
                std::filesystem::create_directory(images);
                const auto rgba = replay_test::testFrames(kCount, 20, 10, CV_8UC4);
                for (int i = 0; i < kCount; ++i) {
                    cv::Mat image = rgba[std::size_t(i)];
                    // When the image is also to be damaged, this smaller PNG is written first and
                    // then overwritten with text, so only one of the two faults is left in the
                    // folder.
                    if (i == odd) cv::resize(image, image, cv::Size(10, 5));
                    replay_test::writePngRgba(replay_test::pngName(images, i), image);
                }
                if (damaged) replay_test::writeText(replay_test::pngName(images, odd), "not a PNG");
                VideoInputOptions options = optionsFor(images, false);
                options.isImageFolder = true;
                auto input = VideoInput::build(options);
                int width = 0, height = 0;
                input->getResolution(&width, &height);
                // Holds for odd = 0 as well: the size must not simply be taken from the first
                // file.
                EXPECT_EQ(cv::Size(width, height), cv::Size(20, 10));
                if (scaled) input->setOutputSize(8, 4);
                // Capturing starts after the input is built, so the warning looked for below has
                // to come from reading the frames.
                testing::internal::CaptureStderr();
                for (int i = 0; i < kCount; ++i) {
                    const std::shared_ptr<util::Bitmap> frame = input->nextFrame(i);
                    ASSERT_NE(frame, nullptr);
                    // Checked for the odd image too: the source follows the number of frames
                    // handed out, whether or not they have pixels.
                    EXPECT_EQ(input->lastFrameSource(), replay_test::pngName(images, i));
                    if (i == odd) {
                        EXPECT_EQ(frame->getWidth(), 0);
                        // The loop goes on, so the images after the odd one must still arrive in
                        // their own places. An empty bitmap in a folder does not mean the end.
                        continue;
                    }
                    cv::Mat want;
                    cv::cvtColor(rgba[std::size_t(i)], want, cv::COLOR_RGBA2GRAY);
                    // Grey first and cubic scaling second, the order in which produce() works; the
                    // other order could differ by rounding.
                    if (scaled) cv::resize(want, want, cv::Size(8, 4), 0, 0, cv::INTER_CUBIC);
                    EXPECT_TRUE(replay_test::identical(frame->getMat(), want)) << i;
                }
                const std::string err = testing::internal::GetCapturedStderr();
                const std::string warning =
                    damaged ? ": decode() error" : ": skipped: an image of 10x5 pixels in a folder of 20x10 images";
                // The message has to start with the full path of the file, so that a user can find
                // the image among many.
                EXPECT_NE(err.find(replay_test::pngName(images, odd) + warning), std::string::npos) << err;
            }
        }
    }
}

// 8-bit grey images read back unchanged.
TEST(ImageReader, EightBitGreyPngsReadBackUnchanged) {
    TempFolder folder;
    const auto gray = replay_test::testFrames(3, 20, 10, CV_8UC1);
    for (int i = 0; i < 3; ++i) {
        // lodepng expects rows without padding; testFrame allocates each image in one piece, so
        // its data pointer can be passed directly.
        ASSERT_EQ(lodepng::encode(replay_test::pngName(folder.path, i), gray[std::size_t(i)].data, 20, 10, LCT_GREY, 8),
                  0u);
    }
    VideoInputOptions options = optionsFor(folder.path, false);
    options.isImageFolder = true;
    // The temporary input lives until the end of this statement, and drain returns clones, so the
    // frames outlive it.
    const auto got = drain(*VideoInput::build(options));
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(replay_test::identical(got[i], gray[i])) << i;
}

// One options object goes through the failures in turn, and the exact messages show which check
// stopped it. Later steps rely on what earlier ones set, so their order matters.
TEST(VideoInputErrors, UnopenableInputsThrow) {
    TempFolder folder;
    replay_test::writeText(folder.path + "/data.mp4", "not a video");
    VideoInputOptions options = optionsFor(folder.path + "/data.mp4");
    try {
        VideoInput::build(options);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Could not open video: " + folder.path + "/data.mp4");
    }
    // The same file now fails with another message, so the refusal comes before any attempt to
    // open it.
    options.allowFfmpeg = false;
    try {
        VideoInput::build(options);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Only ImageReader is supported in this build.");
    }
    // ffmpeg stays disallowed, which an image folder does not mind. The folder does not exist yet,
    // so the first file the reader looks for is the one named.
    options.path = folder.path + "/frames1";
    options.isImageFolder = true;
    try {
        VideoInput::build(options);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "No such file " + folder.path + "/frames1/00000000.png");
    }
    // A first image that is no PNG leaves the reader unopened.
    std::filesystem::create_directory(folder.path + "/frames1");
    replay_test::writeText(folder.path + "/frames1/00000000.png", "not a png");
    EXPECT_THROW(VideoInput::build(options), std::runtime_error);
}

TEST(VideoInputErrors, MissingFfprobeIsNamed) {
    TempFolder folder;
    // Has to come before PATH is changed, because the video may still need to be encoded by
    // ffmpeg.
    replay_test::cachedVideo(folder.path + "/data.mkv", replay_test::testFrames(2, kWidth, kHeight, CV_8UC1), "gray",
                             kFfv1);
    // Kept as a string of its own, since a later setenv may invalidate the pointer getenv gave.
    // The temporary folder that replaces PATH holds only the video, so no program can be found
    // through it.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", folder.path.c_str(), 1);
    try {
        VideoInput::build(optionsFor(folder.path + "/data.mkv"));
        // FAIL would return from the test at once and leave the changed PATH to the tests that
        // follow in this process; ADD_FAILURE goes on to the line that restores it.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "`ffmpeg` must be installed.");
    }
    ::setenv("PATH", path.c_str(), 1);
}

// Folder names that a shell would split, expand or execute reach ffprobe and
// ffmpeg unchanged, and nothing else is created.
TEST(FFMpegReader, AwkwardPathsDecodeWithoutAShell) {
    // The name holds spaces, both kinds of quotes, two command substitutions, a semicolon, a colon
    // and something that looks like an option. Each would be split, run or misread if the path
    // were pasted into a command line.
    TempFolder folder;
    // A shell would create "pwned" in the working directory or the folder.
    const std::string name = "a b \"q\" 'p' $(touch pwned) `touch pwned` ; x:y -v";
    const std::string awkward = folder.path + "/" + name;
    std::filesystem::create_directory(awkward);
    const auto gray = replay_test::testFrames(2, kWidth, kHeight, CV_8UC1);
    // Encoding writes to the cache, and the file is then copied without any program, so only the
    // reader hands the awkward name to ffprobe and ffmpeg.
    replay_test::cachedVideo(awkward + "/data.mkv", gray, "gray", kFfv1);
    // Listed after the video is in place, so any difference at the end comes from probing or
    // decoding.
    const auto before = entries(folder.path);
    const auto beforeInner = entries(awkward);

    VideoInputOptions options = optionsFor(awkward + "/data.mkv");
    // A filter makes the test cover another argument given to ffmpeg: the decoded frames must come
    // out mirrored left to right.
    options.filter = "hflip";
    auto input = VideoInput::build(options);
    double fps = 0.0;
    EXPECT_TRUE(input->getFps(&fps));
    EXPECT_EQ(fps, 30.0);
    const auto got = drain(*input);
    ASSERT_EQ(got.size(), 2u);
    cv::Mat flipped;
    // Flip code 1 mirrors around the vertical axis, as hflip does. With a lossless video the
    // result has to match exactly.
    cv::flip(gray[1], flipped, 1);
    EXPECT_TRUE(replay_test::identical(got[1], flipped));

    EXPECT_EQ(entries(folder.path), before);
    EXPECT_EQ(entries(awkward), beforeInner);
    // A relative path, so this looks in the working directory, where a command started by a shell
    // would have created the file.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
