#ifndef LUMORIX_REPLAY_VIDEO_READER_HPP
#define LUMORIX_REPLAY_VIDEO_READER_HPP

// Frame sources of a recording folder: a camera's video file, decoded by an
// `ffmpeg` child process into raw frames read through a pipe (its properties
// asked of `ffprobe`), or a folder of numbered PNG images decoded with LodePNG.
//
// Per camera index i the video is "<folder>/data.<ext>" (i = 0) or
// "<folder>/data<i+1>.<ext>", ext one of mov, avi, mp4, mkv (looked for in this
// order), else the image folder "<folder>/frames<i+1>" holding 00000000.png,
// 00000001.png, ... Child processes are started from argument vectors, never
// through a shell, so any file name reaches them unchanged.
//
// A reader is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lumorix/bitmap.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/subprocess.hpp"

namespace replay {

/// Describes one video input.
struct VideoInputOptions {
    /// Video file, or image folder.
    std::string path;
    /// Convert colour frames to grey.
    bool grayscale = false;
    /// Decode on a worker thread, four frames ahead.
    bool readAhead = true;
    /// Video files may be decoded with `ffmpeg`.
    bool allowFfmpeg = true;
    /// `ffmpeg` video filter text (its -vf argument); empty for none.
    std::string filter;
    /// `path` is a folder of numbered PNG files.
    bool isImageFolder = false;
    /// Decode every frame up front.
    bool preload = false;
    /// Last frame number to preload; 0 or negative: all.
    int preloadLimit = 0;
};

class Reader {
public:
    virtual ~Reader() = default;
    /// The next frame into `image`; false at the end of the sequence.
    virtual bool read(cv::Mat &image) = 0;
    virtual bool isOpen() const = 0;
    virtual void getResolution(int *width, int *height) const = 0;
    /// False when the frame rate is unknown.
    virtual bool getFps(double *fps) const = 0;
    /// The lumorix::ColorFormat of the frames `read` gives; false when unknown.
    virtual bool getColorFormat(int *format) const = 0;
};

/// Decodes a video file with an `ffmpeg` child process. Frames are 8-bit grey,
/// 16-bit grey or 8-bit RGB (red first), chosen from the probed pixel format.
class FFMpegReader : public Reader {
public:
    /// Probes the file with `ffprobe` and starts `ffmpeg`. Throws
    /// std::runtime_error when `ffprobe` or `ffmpeg` is missing; a file that
    /// cannot be probed leaves the reader unopened.
    FFMpegReader(const std::string &path, const std::string &filter);
    ~FFMpegReader() override;

    bool read(cv::Mat &image) override;
    bool isOpen() const override { return decoder != nullptr; }
    void getResolution(int *width, int *height) const override;
    /// The probed average frame rate; true also when the probe failed (then 0
    /// and a warning at construction).
    bool getFps(double *fps) const override;
    bool getColorFormat(int *format) const override;

    /// The `ffmpeg` arguments (program first) that decode `path`.
    static std::vector<std::string> decoderArguments(const std::string &path, const std::string &filter,
                                                     const std::string &pixelFormat);

private:
    std::string path;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    double fps = 0.0;
    int elementType = 0;
    int colorFormat = 0;
    std::unique_ptr<util::Subprocess> decoder;
};

/// Decodes the numbered PNG files of an image folder: 8-bit images of any
/// colour type give grey frames, 16-bit images 16-bit grey frames.
class ImageReader : public Reader {
public:
    /// Learns the folder's size, depth and colour type. The size is the one
    /// most of its first kSizeProbes images have (of equally common sizes the
    /// first met), so that one image of another size among them does not
    /// decide it; the depth and colour type are those of the first image of
    /// that size. Throws std::runtime_error "No such file <path>" when the
    /// first image does not exist.
    explicit ImageReader(const std::string &folder);

    static constexpr std::uint64_t kSizeProbes = 5;

    /// The next image; false when it is missing, cannot be decoded or is of
    /// another size than the folder's (skipped with a warning naming the
    /// file, at most one line a second).
    bool read(cv::Mat &image) override;
    bool isOpen() const override { return opened; }
    void getResolution(int *width, int *height) const override;
    /// Image folders carry no frame rate: false.
    bool getFps(double *fps) const override;
    bool getColorFormat(int *format) const override;

private:
    bool decodePng(const std::string &file, cv::Mat *image, bool probeOnly);
    /// The size in the PNG header of `file`; false when it cannot be read.
    bool inspectPng(const std::string &file, unsigned *width, unsigned *height);

    bool opened = false;
    std::string folder;
    int colorFormat = 0;
    std::uint64_t counter = 0;
    std::vector<unsigned char> fileBuffer;
    std::vector<unsigned char> samples;
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitDepth = 8;
    bool greyPng = false;
    util::RateLimitedWarning readWarning{1.0};
};

/// The file of image `index` of an image folder: "<folder>/<index, 8 digits>.png".
std::string imageFile(const std::string &folder, std::uint64_t index);

/// The camera's video file or image folder (`*isImageFolder` tells which), or
/// an empty text when it has neither. Throws std::runtime_error when a
/// candidate path holds something other than a regular file.
std::string findVideoPath(const std::string &folder, int cameraIndex, bool *isImageFolder);

/// The opened reader for the options. Throws std::runtime_error "Only
/// ImageReader is supported in this build." for a video file when `ffmpeg` is
/// not allowed, and "Could not open video: <path>" when the reader did not open.
std::unique_ptr<Reader> makeReader(const VideoInputOptions &options);

/// What `ffprobe` says of the first video stream of a file.
struct StreamInfo {
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    double fps = 0.0;
    bool fpsKnown = false;
};

/// Size, pixel format and frame rate in one `ffprobe` run; false, with a
/// warning, when the size or the pixel format is unreadable.
bool probeStream(const std::string &path, StreamInfo *info);

/// Answers of `ffprobe` about the first video stream of a file, one run each.
/// Width and height ("<w>x<h>"); false, with a warning, when unreadable.
bool probeResolution(const std::string &path, int *width, int *height);
/// The pixel format name; false, with a warning, when there is none.
bool probePixelFormat(const std::string &path, std::string *pixelFormat);
/// The average frame rate ("<num>/<den>"); 0, with a warning, when unreadable.
double probeFps(const std::string &path);

/// Parsers of the probe answers (their first line), exposed for tests.
bool parseResolution(const std::string &text, int *width, int *height);
bool parsePixelFormat(const std::string &text, std::string *pixelFormat);
bool parseFps(const std::string &text, double *fps);
/// "<width>,<height>,<pixel format>[,<num>/<den>]".
bool parseStreamInfo(const std::string &text, StreamInfo *info);

/// Standard output of a program (argument vector, no shell; standard error
/// discarded). Throws std::runtime_error when it cannot be started.
std::string runCommand(const std::vector<std::string> &argv);

}  // namespace replay

#endif
