/*
 * Checks the recorder at three levels: names and encoder argument lists as plain values, raw
 * streams compared byte for byte, and encoded streams decoded again with the real ffmpeg tools.
 * Files are read only after the block that owns the recorder ends, because its destructor closes
 * the streams and waits for the encoders. The `FailingEncoder` tests go through the whole
 * `recorder::Recorder`, so that the warnings on standard error and the marks in `data.jsonl` can
 * be compared with each other. Those tests put their own `ffmpeg` first in PATH or kill the real
 * one.
 */
#include "recorder/video_recorder.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "recorder/recorder.hpp"
#include "recorder/recorder_test_support.hpp"

namespace {

using lumorix::ColorFormat;
using recorder::VideoRecorder;
using recorder_test::readLines;
using recorder_test::readText;
using recorder_test::runProgram;
using recorder_test::TempFolder;

// Joins with "|" so that one argument holding blanks can be told from two: {"a b", "c"} gives "a
// b|c".
std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &word : words) out += (out.empty() ? "" : "|") + word;
    return out;
}

TEST(VideoRecorder, StreamNamesAndEncoderArguments) {
    EXPECT_EQ(VideoRecorder::streamPath("rec", 0, "mkv"), "rec/data.mkv");
    // The file number is the index plus one, so index 2 gives data3. The folder's own slash is
    // kept, hence the double one.
    EXPECT_EQ(VideoRecorder::streamPath("rec/", 2, "mkv"), "rec//data3.mkv");
    EXPECT_EQ(VideoRecorder::streamPath("/a b", 1, "bin"), "/a b/data2.bin");

    // The quotes and the blank in the path stay inside one argument, as no shell splits the list.
    // The rate 30.0 is written without decimals.
    EXPECT_EQ(join(VideoRecorder::encoderArguments("libx264 -crf 15", "gray", 640, 400, 30.0, "/r \"x\"/data.mkv")),
              "ffmpeg|-y|-f|rawvideo|-hide_banner|-loglevel|warning|-stats|-pix_fmt|gray|-s|640x400|-r|30|-i|-|"
              "-pix_fmt|yuv420p|-an|-c:v|libx264|-crf|15|/r \"x\"/data.mkv");
    // A path starting with "-" would be taken by ffmpeg as an option, so "./" is expected in front
    // of it.
    const auto ffv1 = VideoRecorder::encoderArguments("ffv1", "gray16le", 8, 6, 29.97, "-r/data.mkv");
    EXPECT_EQ(ffv1.size(), 34u);  // the program name and 33 arguments
    EXPECT_EQ(join(ffv1), "ffmpeg|-y|-f|rawvideo|-hide_banner|-loglevel|warning|-stats|-pix_fmt|gray16le|-s|8x6|-r|"
                          "29.97|-i|-|-level|3|-context|1|-g|1|-coder|1|-slices|24|-slicecrc|1|-threads|1|-an|"
                          "-vcodec|ffv1|./-r/data.mkv");
    // Blanks around and between the codec words are not arguments.
    const auto spaced = VideoRecorder::encoderArguments("  libx265   -crf 20 ", "gray", 2, 2, 1e6 / 3, "o.mkv");
    // Skips the 13 words up to and including "-r", so the comparison starts at the frame rate. 1e6
    // / 3 is 333333.33 and is expected with six digits.
    EXPECT_EQ(join(std::vector<std::string>(spaced.begin() + 13, spaced.end())),
              "333333|-i|-|-pix_fmt|yuv420p|-an|-c:v|libx265|-crf|20|o.mkv");
}

TEST(VideoRecorder, RawStreamsAndSidecars) {
    TempFolder folder;
    // The values run from 1 to 14 * 4099 + 1 = 57387, so they fit 16 bits and use both bytes;
    // swapped or lost bytes would show.
    std::vector<std::uint16_t> depth(5 * 3);
    std::vector<std::uint8_t> rgba(3 * 10);  // 2x3 pixels, rows 10 bytes apart
    for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = std::uint16_t(i * 4099 + 1);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(i);
    std::vector<std::uint8_t> grey(4 * 2, 77);
    {
        auto video = VideoRecorder::build(folder.path, "ignored", "ignored", true);
        for (int i = 0; i < 3; ++i) {
            // The rate 29.97 appears in the sidecar cut to 29, not rounded to 30.
            EXPECT_TRUE(video->recordDepthFrame(5, 3, reinterpret_cast<const std::uint8_t *>(depth.data()),
                                                ColorFormat::GRAY16, 0, 29.97));
            EXPECT_TRUE(video->recordFrame(2, 3, rgba.data(), ColorFormat::RGBA, false, 30, 1, 10));
        }
        // A null image must not open the stream either: data3.bin is checked to be absent below.
        EXPECT_FALSE(video->recordFrame(4, 2, nullptr, ColorFormat::GRAY, false, 30, 2, 0));
        // Width and height match stream 0, so the format alone is the ground for refusing this
        // frame.
        EXPECT_FALSE(video->recordMonoFrame(5, 3, rgba.data(), ColorFormat::GRAY, 30));  // stream 0 holds depth
    }
    const std::string depthBytes(reinterpret_cast<const char *>(depth.data()), depth.size() * 2);
    EXPECT_EQ(readText(folder.path + "/data.bin"), depthBytes + depthBytes + depthBytes);
    EXPECT_EQ(readText(folder.path + "/data.bin.json"), "{\"fps\":29,\"height\":3,\"pixelFormat\":\"gray16le\",\"width\":5}\n");
    std::string packed;
    // Takes bytes 0-7, 10-17 and 20-27 of the source: each row's two 4-byte pixels without the 2
    // bytes of padding.
    for (int row = 0; row < 3; ++row) packed.append(reinterpret_cast<const char *>(&rgba[row * 10]), 8);
    EXPECT_EQ(readText(folder.path + "/data2.bin"), packed + packed + packed);
    EXPECT_EQ(readText(folder.path + "/data2.bin.json"), "{\"fps\":30,\"height\":3,\"pixelFormat\":\"rgba\",\"width\":2}\n");
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/data3.bin"));
    // A death test runs its statement in a child process, so the abort does not end this test. The
    // message carries the enum's number.
    EXPECT_DEATH(VideoRecorder::build(folder.path, "", "", true)->recordFrame(1, 1, grey.data(), ColorFormat(5), false, 30, 0, 0),
                 "Unsupported recorder color format 5");
    EXPECT_DEATH(VideoRecorder::build(folder.path, "", "", true)->recordDepthFrame(1, 1, grey.data(), ColorFormat::RGB, 0, 30),
                 "Unsupported recorder depth format 2");
}

// A frame smaller than the stream's is refused without a byte of it being read.
TEST(VideoRecorder, LaterFrameOfAnotherSizeIsRefused) {
    TempFolder folder;
    // Page protection works on whole pages, so the buffer is laid out by the system's page size.
    const long page = sysconf(_SC_PAGESIZE);
    // The small frame ends where an inaccessible page begins.
    auto *pages = static_cast<std::uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    // The 128 bytes of the 16x8 frame fill the end of the first page. Reading it as a 32x16 frame
    // would need 512 bytes and fault in the second page.
    std::uint8_t *small = pages + page - 16 * 8;
    std::memset(small, 5, 16 * 8);
    std::vector<std::uint8_t> large(32 * 16, 9);
    {
        auto video = VideoRecorder::build(folder.path, "", "", true);
        EXPECT_TRUE(video->recordMonoFrame(32, 16, large.data(), ColorFormat::GRAY, 30));
        EXPECT_FALSE(video->recordMonoFrame(16, 8, small, ColorFormat::GRAY, 30));
        // Same size, other format: as RGB the frame would need 1536 bytes, while `large` holds
        // 512.
        EXPECT_FALSE(video->recordMonoFrame(32, 16, large.data(), ColorFormat::RGB, 30));
        // A refusal does not end the stream; a matching frame is still accepted afterwards.
        EXPECT_TRUE(video->recordMonoFrame(32, 16, large.data(), ColorFormat::GRAY, 30));
    }
    munmap(pages, 2 * page);
    // Only the first and the last frame count: 2 * 512 = 1024 bytes.
    EXPECT_EQ(readText(folder.path + "/data.bin").size(), 2u * 32 * 16);
}

TEST(VideoRecorder, CompositeResults) {
    TempFolder folder;
    std::vector<std::uint8_t> grey(4 * 4, 1), depth(4 * 4 * 2, 2);
    auto video = VideoRecorder::build(folder.path, "", "", true);
    EXPECT_FALSE(video->recordRGBDFrame(4, 4, 4, 4, grey.data(), nullptr, ColorFormat::GRAY, ColorFormat::GRAY16, 30));
    EXPECT_FALSE(video->stored(0) || video->stored(1));
    // The result is false although depth1 was written, so the return value alone does not tell
    // what was stored; `stored` does.
    EXPECT_FALSE(video->recordStereoDepthAndImages(4, 4, 4, 4, depth.data(), nullptr, ColorFormat::GRAY16, nullptr,
                                                   nullptr, nullptr, nullptr, ColorFormat::NONE, 30));
    EXPECT_TRUE(video->stored(0));
    EXPECT_FALSE(video->stored(3));
    EXPECT_TRUE(video->recordStereoFrames(4, 4, nullptr, grey.data(), ColorFormat::GRAY, 30));
    // Stream 0 was stored by the operation before, so this also shows that each operation starts
    // with an empty mask.
    EXPECT_FALSE(video->stored(0));
    EXPECT_TRUE(video->stored(1));
    EXPECT_FALSE(video->recordDepthAndImages(4, 4, 4, 4, nullptr, ColorFormat::NONE, nullptr, nullptr,
                                             ColorFormat::NONE, 30));
}

// A texture with detail at several scales, moving a few pixels per frame.
std::vector<cv::Mat> movingTexture(int width, int height, int frames) {
    // The fixed seed gives the same texture on every run, which keeps the quality measured later
    // comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Frame i is cut at x = 4 * i, so the canvas is 4 pixels wider per frame. With 60 frames of
    // width 320 the last cut ends at 236 + 320 = 556 of 560.
    cv::Mat texture(height + 64, width + 4 * frames, CV_32F, cv::Scalar(128));
    float amplitude = 60.0f;
    // Six layers with cells of 64, 32, 16, 8, 4 and 2 pixels; the amplitude falls from 60 by 0.6
    // each time, to about 4.7.
    for (int cell = 64; cell >= 2; cell /= 2, amplitude *= 0.6f) {
        // Two spare cells make up for the integer division, so the enlarged grid covers the
        // canvas: 304 rows at cell 64 give 4 + 2 cells, or 384 rows.
        cv::Mat grid(texture.rows / cell + 2, texture.cols / cell + 2, CV_32F);
        for (int r = 0; r < grid.rows; ++r) {
            for (int c = 0; c < grid.cols; ++c) grid.at<float>(r, c) = amplitude * uniform(random);
        }
        cv::Mat up;
        cv::resize(grid, up, cv::Size(grid.cols * cell, grid.rows * cell), 0, 0, cv::INTER_CUBIC);
        texture += up(cv::Rect(0, 0, texture.cols, texture.rows));
    }
    cv::Mat grey;
    // The layers can add up to more than 127 either way; the conversion clamps such sums to 0..255
    // instead of wrapping.
    texture.convertTo(grey, CV_8U);
    std::vector<cv::Mat> out;
    // The clone has packed rows. A plain cut would keep the canvas's row distance, and the frames
    // are later handed over and compared without a stride.
    for (int i = 0; i < frames; ++i) out.push_back(grey(cv::Rect(4 * i, i % 3, width, height)).clone());
    return out;
}

struct StreamInfo {
    int frames = 0, width = 0, height = 0;
    std::string pixelFormat;
};

// Asks ffprobe about the first video stream. With -count_frames it reads the stream through, so
// `frames` is what can really be read back, not what a header claims.
StreamInfo probe(const std::string &path) {
    const std::string text = runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", "stream=nb_read_frames,width,height,pix_fmt", "-of", "json",
                                         path});
    const nlohmann::json stream = nlohmann::json::parse(text)["streams"][0];
    // ffprobe writes the frame count as a JSON string but the sizes as numbers, hence the
    // conversion for the first alone.
    return {std::stoi(stream["nb_read_frames"].get<std::string>()), stream["width"], stream["height"],
            stream["pix_fmt"]};
}

// Three encoders at once: grey through x264, 16-bit depth through ffv1, RGBA with row padding.
TEST(VideoRecorder, ThreeEncodedStreamsAtOnce) {
    TempFolder folder;
    constexpr int kGreyFrames = 60, kOther = 20;
    const std::vector<cv::Mat> grey = movingTexture(320, 240, kGreyFrames);
    // Random 16-bit values leave nothing to predict, so a loss in either byte would show in the
    // exact comparison.
    std::vector<std::vector<std::uint16_t>> depth(kOther, std::vector<std::uint16_t>(96 * 64));
    std::mt19937 random(3);
    for (auto &frame : depth) {
        for (auto &value : frame) value = std::uint16_t(random());
    }
    // 256 bytes of pixels and 12 of padding make 268 per row.
    constexpr int kStride = 64 * 4 + 12;
    std::vector<std::uint8_t> red(48 * kStride, 0xEE);  // padding bytes of 0xEE
    for (int row = 0; row < 48; ++row) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t *p = &red[row * kStride + x * 4];
            p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
        }
    }
    {
        auto video = VideoRecorder::build(folder.path, "libx264 -crf 15", "mkv", false);
        for (int i = 0; i < kGreyFrames; ++i) {
            ASSERT_TRUE(video->recordMonoFrame(320, 240, grey[i].data, ColorFormat::GRAY, 30));
            // Streams 1 and 2 stop after 20 frames while stream 0 goes on to 60, so the streams
            // must not depend on equal lengths.
            if (i < kOther) {
                ASSERT_TRUE(video->recordDepthFrame(96, 64, reinterpret_cast<const std::uint8_t *>(depth[i].data()),
                                                    ColorFormat::GRAY16, 1, 30));
                ASSERT_TRUE(video->recordFrame(64, 48, red.data(), ColorFormat::RGBA, false, 30, 2, kStride));
            }
        }
        // Counted while the recorder still lives: one child for each of the three streams.
        EXPECT_EQ(recorder_test::childProcesses().size(), 3u);
    }
    EXPECT_TRUE(recorder_test::childProcesses().empty());  // every encoder waited for

    const StreamInfo greyInfo = probe(folder.path + "/data.mkv");
    EXPECT_EQ(greyInfo.frames, kGreyFrames);
    EXPECT_EQ(greyInfo.width, 320);
    EXPECT_EQ(greyInfo.height, 240);
    EXPECT_EQ(greyInfo.pixelFormat, "yuv420p");
    const std::string decoded = recorder_test::decodeVideo(folder.path + "/data.mkv", "gray");
    // An assertion rather than an expectation, since the loop below indexes `decoded` by this
    // size.
    ASSERT_EQ(decoded.size(), std::size_t(kGreyFrames) * 320 * 240);
    double squares = 0;
    for (int i = 0; i < kGreyFrames; ++i) {
        const auto *back = reinterpret_cast<const std::uint8_t *>(decoded.data()) + std::size_t(i) * 320 * 240;
        for (int p = 0; p < 320 * 240; ++p) {
            const double d = double(back[p]) - grey[i].data[p];
            squares += d * d;
        }
    }
    // Peak signal-to-noise ratio from the mean squared error over all the frames. The bound of 40
    // dB allows a mean squared error of about 6.5.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / decoded.size()));
    EXPECT_GE(psnr, 40.0);
    RecordProperty("greyPsnr", std::to_string(psnr));

    const StreamInfo depthInfo = probe(folder.path + "/data2.mkv");
    EXPECT_EQ(depthInfo.frames, kOther);
    EXPECT_EQ(depthInfo.pixelFormat, "gray16le");
    std::string depthBytes;
    for (const auto &frame : depth) depthBytes.append(reinterpret_cast<const char *>(frame.data()), frame.size() * 2);
    // ffv1 is lossless, so equality is exact. Comparing inside EXPECT_TRUE keeps a failure from
    // printing 245760 bytes.
    EXPECT_TRUE(recorder_test::decodeVideo(folder.path + "/data2.mkv", "gray16le") == depthBytes);

    const StreamInfo redInfo = probe(folder.path + "/data3.mkv");
    EXPECT_EQ(redInfo.frames, kOther);
    EXPECT_EQ(redInfo.width, 64);
    EXPECT_EQ(redInfo.height, 48);
    const std::string rgb = recorder_test::decodeVideo(folder.path + "/data3.mkv", "rgb24");
    ASSERT_EQ(rgb.size(), std::size_t(kOther) * 64 * 48 * 3);
    // The margins allow for the lossy encoding. Padding taken for pixels would give blue values
    // near 238 and fail the second check.
    for (std::size_t p = 0; p < rgb.size(); p += 3) {
        ASSERT_GT(std::uint8_t(rgb[p]), 230) << p;
        ASSERT_LT(std::uint8_t(rgb[p + 2]), 25) << p;
    }
}

// Records through `Recorder` with a failing encoder, then checks that the frame lines stay
// complete and that the warnings appear once. `bin` holds the substitute program, `folder` the
// recording.
class FailingEncoder : public ::testing::Test {
protected:
    // An `ffmpeg` first in PATH that answers -version and runs `body` otherwise.
    void fakeFfmpeg(const std::string &body) {
        const std::string path = bin.path + "/ffmpeg";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = \"-version\" ]; then exit 0; fi\n" << body << "\n";
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        savedPath = getenv("PATH");
        setenv("PATH", (bin.path + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        // `savedPath` is empty when the test ran the real encoder; PATH was not changed then.
        if (!savedPath.empty()) setenv("PATH", savedPath.c_str(), 1);
    }

    // Records `frames` mono frames; returns the number of dropped-frame lines
    // after checking that every frame line is there and marked consistently.
    int recordAndCount(int frames, const std::function<void(int)> &beforeFrame = nullptr) {
        std::vector<std::uint8_t> image(320 * 240, 90);
        // Capturing spans the recorder's destruction, because the warnings about an incomplete
        // file come when the streams close.
        testing::internal::CaptureStderr();
        {
            auto recorder = recorder::Recorder::build(folder.path, odometry::Parameters());
            for (int i = 0; i < frames; ++i) {
                if (beforeFrame) beforeFrame(i);
                recorder->recordMonoFrame(i, 320, 240, image.data(), nullptr, ColorFormat::GRAY, 30);
            }
        }
        stderrText = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(recorder_test::childProcesses().empty());
        const auto lines = readLines(folder.path + "/data.jsonl");
        int dropped = 0, frameLines = 0, missing = 0;
        // Starts at 1: the first line of the file is not looked at.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto line = nlohmann::json::parse(lines[i]);
            if (line.contains("droppedFrame")) ++dropped;
            if (line.contains("frames")) {
                // Numbers must run from 0 without a gap, so a frame whose image was dropped still
                // has its line.
                EXPECT_EQ(line["number"], frameLines++);
                missing += line["frames"][0].value("missingBitmap", false);
            }
        }
        EXPECT_EQ(frameLines, frames);
        EXPECT_EQ(missing, dropped);
        return dropped;
    }

    int count(const std::string &text) const {
        int n = 0;
        // The search goes on one character after each hit, so overlapping hits would count too.
        for (std::size_t at = stderrText.find(text); at != std::string::npos; at = stderrText.find(text, at + 1)) ++n;
        return n;
    }

    TempFolder bin, folder;
    std::string savedPath, stderrText;
};

TEST_F(FailingEncoder, ExitingAtOnce) {
    fakeFfmpeg("exit 1");
    // At most what the pipe holds before the encoder is gone goes through.
    EXPECT_GE(recordAndCount(30), 27);
    // One warning for the stream, however many frames were refused.
    EXPECT_EQ(count("stopped reading"), 1) << stderrText;
}

TEST_F(FailingEncoder, ExitingAfterSomeBytes) {
    // A frame is 76800 bytes, so 400000 bytes are five whole frames and part of a sixth. The pipe
    // may take a few more, hence a range below and not an exact number.
    fakeFfmpeg("head -c 400000 > /dev/null; exit 2");
    const int dropped = recordAndCount(30);
    EXPECT_GE(dropped, 20);
    EXPECT_LE(dropped, 29);
    EXPECT_EQ(count("stopped reading"), 1) << stderrText;
    EXPECT_EQ(count("data.mkv: ffmpeg exited with status 2"), 1) << stderrText;
}

TEST_F(FailingEncoder, RealEncoderKilledMidStream) {
    const int dropped = recordAndCount(10, [](int frame) {
        if (frame != 5) return;
        const auto children = recorder_test::childProcesses();
        // Inside the lambda a failed assertion leaves only the lambda; the recording goes on.
        ASSERT_EQ(children.size(), 1u);
        const std::string pid = *children.begin();
        ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
        // Until the kernel has closed its descriptors: the leader is a zombie
        // (not yet reaped) and the encoder's other threads, which share its
        // descriptor table, are gone too.
        for (;;) {
            const std::string stat = readText("/proc/" + pid + "/stat");
            // The line looks like "123 (ffmpeg) Z ...". The program name may itself contain ")",
            // so the last one is searched for, and the state letter stands two characters after
            // it.
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && stat[close + 2] == 'Z') {
                std::error_code error;
                // The overload with an error code does not throw if the folder cannot be opened;
                // the loop then tries again.
                const auto tasks = std::filesystem::directory_iterator("/proc/" + pid + "/task", error);
                if (!error && std::distance(tasks, std::filesystem::directory_iterator()) == 1) break;
            }
            sched_yield();
        }
    });
    // Frames 0 to 4 were stored and 5 to 9 dropped. The number is exact because the wait ensures
    // that no reader is left when frame 5 is written.
    EXPECT_EQ(dropped, 5);
    EXPECT_EQ(count("stopped reading"), 1) << stderrText;
    EXPECT_EQ(count("data.mkv: ffmpeg was ended by signal 9"), 1) << stderrText;
}

}  // namespace
