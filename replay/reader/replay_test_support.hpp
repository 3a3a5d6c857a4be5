#ifndef LUMORIX_REPLAY_REPLAY_TEST_SUPPORT_HPP
#define LUMORIX_REPLAY_REPLAY_TEST_SUPPORT_HPP

// Helpers shared by the replay's tests (test code only): recording folders,
// videos encoded by ffmpeg from known frames, PNG folders written by LodePNG.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>

#include "recorder/recorder_test_support.hpp"
#include "replay/reader/input_record.hpp"
#include "util/file.hpp"
#include "util/string.hpp"
#include "util/subprocess.hpp"
#include "util/test_support.hpp"

namespace replay_test {

using recorder_test::TempFolder;

inline void writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline void writeLines(const std::string &folder, const std::vector<std::string> &lines,
                       const std::string &ending = "\n") {
    std::string text;
    for (const std::string &line : lines) text += line + ending;
    writeText(util::joinPath(folder, "data.jsonl"), text);
}

/// Frame k of a deterministic test sequence: smooth colour gradients that move
/// with k plus a finer luminance texture, the kind of content codecs keep well.
inline cv::Mat testFrame(int k, int width, int height, int type) {
    cv::Mat frame(height, width, type);
    const int channels = frame.channels();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double v = 0.5 + 0.35 * std::sin(0.05 * (x + 3 * k) + 0.9 * c) * std::cos(0.07 * (y - 2 * k)) +
                                 0.08 * std::sin(0.3 * x + 0.2 * k) * std::sin(0.25 * y);
                if (frame.depth() == CV_16U) {
                    frame.ptr<std::uint16_t>(y)[x * channels + c] = std::uint16_t(std::lround(v * 60000.0) + k);
                } else {
                    frame.ptr<std::uint8_t>(y)[x * channels + c] = cv::saturate_cast<std::uint8_t>(v * 255.0);
                }
            }
        }
    }
    return frame;
}

/// Encodes the frames (all of one size and type) with ffmpeg. `inputFormat`
/// names their raw layout ("gray", "gray16le", "rgb24"); `codec` is the list of
/// encoder arguments.
inline void encodeVideo(const std::string &path, const std::vector<cv::Mat> &frames, const std::string &inputFormat,
                        const std::vector<std::string> &codec, double fps = 30.0) {
    ASSERT_FALSE(frames.empty());
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                                     inputFormat, "-s",
                                     std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows), "-r",
                                     util::formatString("%g", fps), "-i", "-"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back("file:" + path);
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDIN;
    options.quiet = true;
    util::Subprocess encoder(argv, options);
    for (const cv::Mat &frame : frames) {
        ASSERT_TRUE(frame.isContinuous());
        ASSERT_TRUE(encoder.writeAll(frame.data, frame.total() * frame.elemSize()));
    }
    ASSERT_EQ(encoder.close(), 0) << path;
}

/// Copies of test videos encoded once per build tree: starting ffmpeg costs
/// far more than these small videos do, so each kind of video is encoded once
/// into the test cache (util_test::testCacheDir) and copied to `path`. The
/// frames must be testFrames(count, ...): the cache key names them by count,
/// size, layout, codec and rate.
inline void cachedVideo(const std::string &path, const std::vector<cv::Mat> &frames, const std::string &inputFormat,
                        const std::vector<std::string> &codec, double fps = 30.0) {
    std::string key = inputFormat + "-" + std::to_string(frames.size()) + "-" + std::to_string(frames[0].cols) + "x" +
                      std::to_string(frames[0].rows) + "-" + util::formatString("%.3f", fps);
    for (const std::string &argument : codec) key += "_" + argument;
    const std::filesystem::path cache = util_test::testCacheDir("replay_test_videos");
    const std::filesystem::path extension = std::filesystem::path(path).extension();
    const std::filesystem::path cached = cache / ("v1-" + key + extension.string());
    if (!std::filesystem::exists(cached)) {
        // Encoded under a name of its own, then renamed: parallel tests never see
        // a partial file.
        const std::string partial =
            (cache / ("partial-" + std::to_string(::getpid()) + "-" + key + extension.string())).string();
        encodeVideo(partial, frames, inputFormat, codec, fps);
        std::filesystem::rename(partial, cached);
    }
    std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing);
}

inline std::vector<cv::Mat> testFrames(int count, int width, int height, int type) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < count; ++k) frames.push_back(testFrame(k, width, height, type));
    return frames;
}

/// An 8-bit RGBA PNG of the frame (CV_8UC4, red first).
inline void writePngRgba(const std::string &path, const cv::Mat &rgba) {
    ASSERT_EQ(lodepng::encode(path, rgba.data, unsigned(rgba.cols), unsigned(rgba.rows), LCT_RGBA, 8), 0u);
}

/// A 16-bit grey PNG of the frame (CV_16UC1); PNG samples are big-endian.
inline void writePngGray16(const std::string &path, const cv::Mat &gray16) {
    std::vector<unsigned char> bytes;
    for (int y = 0; y < gray16.rows; ++y) {
        for (int x = 0; x < gray16.cols; ++x) {
            const std::uint16_t v = gray16.at<std::uint16_t>(y, x);
            bytes.push_back(std::uint8_t(v >> 8));
            bytes.push_back(std::uint8_t(v & 0xff));
        }
    }
    ASSERT_EQ(lodepng::encode(path, bytes, unsigned(gray16.cols), unsigned(gray16.rows), LCT_GREY, 16), 0u);
}

inline std::string pngName(const std::string &folder, int index) {
    return util::formatString("%s/%08d.png", folder.c_str(), index);
}

inline bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

/// Peak signal-to-noise ratio of two 8-bit images, dB.
inline double psnr(const cv::Mat &a, const cv::Mat &b) { return cv::PSNR(a, b); }

inline bool identical(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace replay_test

#endif
