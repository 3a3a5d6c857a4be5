#include "replay/reader/video_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace replay {
namespace {

// ffmpeg reads "<protocol>:<rest>" as a protocol URL and "-x" as an option;
// the file protocol prefix makes every path a plain file name.
std::string fileUrl(const std::string &path) { return "file:" + path; }

// Runs a program and returns its standard output; `missing` is the error
// when the program cannot be started (not installed).
std::string runProbe(const std::vector<std::string> &argv, const char *missing) {
    try {
        return runCommand(argv);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(missing);
    }
}

constexpr char kFfprobeMissing[] = "`ffmpeg` must be installed.";
constexpr char kFfmpegMissing[] = "This video input requires `ffmpeg` to be installed.";

std::string firstLine(const std::string &text) {
    const std::size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

std::vector<std::string> probeArguments(const std::string &stream, const std::string &entries,
                                        const std::string &format, const std::string &path) {
    return {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of", format,
            fileUrl(path)};
}

}  // namespace

std::string runCommand(const std::vector<std::string> &argv) {
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDOUT;
    options.quiet = true;
    util::Subprocess child(argv, options);
    std::string out = child.readAll();
    child.close();
    return out;
}

bool parseResolution(const std::string &text, int *width, int *height) {
    const std::string line = firstLine(text);
    char rest = 0;
    return std::sscanf(line.c_str(), "%dx%d%c", width, height, &rest) == 2;
}

bool parsePixelFormat(const std::string &text, std::string *pixelFormat) {
    std::istringstream words(firstLine(text));
    std::string word;
    if (!(words >> word) || word.empty()) return false;
    *pixelFormat = word;
    return true;
}

bool parseFps(const std::string &text, double *fps) {
    const std::string line = firstLine(text);
    int numerator = 0, denominator = 0;
    if (std::sscanf(line.c_str(), "%d/%d", &numerator, &denominator) != 2 || denominator == 0) return false;
    *fps = double(numerator) / double(denominator);
    return true;
}

bool probeResolution(const std::string &path, int *width, int *height) {
    const std::string text =
        runProbe(probeArguments("v:0", "stream=width,height", "csv=s=x:p=0", path), kFfprobeMissing);
    if (!parseResolution(text, width, height)) {
        std::fprintf(stderr, "Lumorix WARN: Failed to extract resolution information from video. resolutionText: %s\n",
                     text.c_str());
        return false;
    }
    return true;
}

bool probePixelFormat(const std::string &path, std::string *pixelFormat) {
    const std::string text = runProbe(probeArguments("v:0", "stream=pix_fmt", "csv=s=x:p=0", path), kFfprobeMissing);
    if (!parsePixelFormat(text, pixelFormat)) {
        std::fprintf(stderr, "Lumorix WARN: Failed to extract pixel format information from video.\n");
        return false;
    }
    return true;
}

double probeFps(const std::string &path) {
    const std::string text = runProbe(
        probeArguments("v", "stream=avg_frame_rate", "default=noprint_wrappers=1:nokey=1", path), kFfprobeMissing);
    double fps = 0.0;
    if (!parseFps(text, &fps)) {
        std::fprintf(stderr, "Lumorix WARN: Failed to extract fps information from video. fpsText: %s\n",
                     text.c_str());
        return 0.0;
    }
    return fps;
}

// ---------------------------------------------------------------------------

std::vector<std::string> FFMpegReader::decoderArguments(const std::string &path, const std::string &filter,
                                                        const std::string &pixelFormat) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-i", fileUrl(path), "-f", "rawvideo", "-vcodec",
                                     "rawvideo", "-vsync", "vfr"};
    if (!filter.empty()) {
        argv.push_back("-vf");
        argv.push_back(filter);
    }
    argv.insert(argv.end(), {"-pix_fmt", pixelFormat, "-"});
    return argv;
}

bool parseStreamInfo(const std::string &text, StreamInfo *info) {
    // "<width>,<height>,<pixel format>,<frame rate>"; the rate may be missing.
    const std::string line = firstLine(text);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
        fields.push_back(line.substr(start, comma - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 3) return false;
    if (!parseResolution(fields[0] + "x" + fields[1], &info->width, &info->height)) return false;
    if (!parsePixelFormat(fields[2], &info->pixelFormat)) return false;
    info->fps = 0.0;
    info->fpsKnown = fields.size() >= 4 && parseFps(fields[3], &info->fps);
    return true;
}

bool probeStream(const std::string &path, StreamInfo *info) {
    const std::string text = runProbe(
        probeArguments("v:0", "stream=width,height,pix_fmt,avg_frame_rate", "csv=p=0", path), kFfprobeMissing);
    if (!parseStreamInfo(text, info)) {
        std::fprintf(stderr, "Lumorix WARN: Failed to extract stream information from video. streamText: %s\n",
                     text.c_str());
        return false;
    }
    return true;
}

FFMpegReader::FFMpegReader(const std::string &path, const std::string &filter) : path(path) {
    // One probe answers size, pixel format and frame rate: every ffprobe run
    // costs a process start.
    StreamInfo info;
    if (!probeStream(path, &info)) return;
    width = info.width;
    height = info.height;
    fps = info.fpsKnown ? info.fps : 0.0;
    if (!info.fpsKnown) {
        std::fprintf(stderr, "Lumorix WARN: Failed to extract fps information from video. fpsText: %s\n",
                     path.c_str());
    }
    const std::string &probed = info.pixelFormat;
    if (width <= 0 || height <= 0) {
        // A stream without a picture size is no video we can read.
        std::fprintf(stderr, "Lumorix WARN: Video %s has no picture size.\n", path.c_str());
        return;
    }
    if (probed == "gray16le") {
        pixelFormat = "gray16le";
        elementType = CV_16UC1;
        colorFormat = int(lumorix::ColorFormat::GRAY16);
    } else if (probed == "gray") {
        pixelFormat = "gray";
        elementType = CV_8UC1;
        colorFormat = int(lumorix::ColorFormat::GRAY);
    } else {
        pixelFormat = "rgb24";
        elementType = CV_8UC3;
        colorFormat = int(lumorix::ColorFormat::RGB);
    }
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDOUT;
    options.quiet = true;
    options.pipeBufferSize = std::size_t(1) << 20;
    try {
        decoder = std::make_unique<util::Subprocess>(decoderArguments(path, filter, pixelFormat), options);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(kFfmpegMissing);
    }
}

FFMpegReader::~FFMpegReader() = default;  // the Subprocess closes the pipe and waits for ffmpeg

bool FFMpegReader::read(cv::Mat &image) {
    if (!decoder) return false;
    // Frames already handed out keep their pixels: a buffer someone else still
    // refers to is never written again.
    if (image.rows != height || image.cols != width || image.type() != elementType || !image.u ||
        image.u->refcount != 1 || !image.isContinuous()) {
        image = cv::Mat(height, width, elementType);
    }
    LUMORIX_ASSERT(image.rows == height && image.cols == width && image.type() == elementType, 1);
    return decoder->readExact(image.data, image.total() * image.elemSize());
}

void FFMpegReader::getResolution(int *w, int *h) const {
    *w = width;
    *h = height;
}

bool FFMpegReader::getFps(double *out) const {
    *out = fps;
    return true;
}

bool FFMpegReader::getColorFormat(int *format) const {
    *format = colorFormat;
    return true;
}

// ---------------------------------------------------------------------------

std::string imageFile(const std::string &folder, std::uint64_t index) {
    return util::formatString("%s/%08llu.png", folder.c_str(), static_cast<unsigned long long>(index));
}

namespace {

// False when nothing is at `path`; throws std::runtime_error when something
// other than a regular file is (a directory, a pipe that would block the
// reader, a device).
bool isRegularFile(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(util::escapeInvalidUtf8(path + " is not a regular file."));
    return true;
}

}  // namespace

ImageReader::ImageReader(const std::string &folder) : folder(folder) {
    const std::string first = imageFile(folder, 0);
    if (!isRegularFile(first)) throw std::runtime_error(util::escapeInvalidUtf8("No such file " + first));
    // The folder's size is the one most of its first images have: a first
    // image of another size (a damaged or stray file) must not decide the
    // size of every frame, and so the scale of the camera's calibration.
    struct Size {
        unsigned width, height, count;
        std::uint64_t first;
    };
    std::vector<Size> sizes;
    std::vector<std::pair<std::uint64_t, std::size_t>> probed;  // image, its size
    for (std::uint64_t k = 0; k < kSizeProbes; ++k) {
        const std::string file = imageFile(folder, k);
        struct stat info;
        if (::stat(file.c_str(), &info) != 0) break;  // the end of the folder
        unsigned w = 0, h = 0;
        // Images that cannot be read are left to read(), which skips them.
        if (!S_ISREG(info.st_mode) || !inspectPng(file, &w, &h)) continue;
        auto found =
            std::find_if(sizes.begin(), sizes.end(), [&](const Size &s) { return s.width == w && s.height == h; });
        if (found == sizes.end()) found = sizes.insert(sizes.end(), Size{w, h, 0, k});
        ++found->count;
        probed.emplace_back(k, std::size_t(found - sizes.begin()));
    }
    if (sizes.empty()) return;  // not opened
    // The most common size; of equally common ones the first met.
    const std::size_t chosen = std::size_t(
        std::max_element(sizes.begin(), sizes.end(),
                         [](const Size &a, const Size &b) {
                             return a.count < b.count || (a.count == b.count && a.first > b.first);
                         }) -
        sizes.begin());
    // The depth and colour type of the first image of that size that decodes.
    for (const auto &[image, size] : probed) {
        if (size == chosen && decodePng(imageFile(folder, image), nullptr, true)) {
            opened = true;
            return;
        }
    }
}

bool ImageReader::read(cv::Mat &image) {
    const std::string file = imageFile(folder, counter);
    ++counter;
    // Runs on the read-ahead worker, where an exception would end the
    // process: a path that is not a regular file is an image that cannot be
    // read, like a damaged one.
    try {
        return decodePng(file, &image, false);
    } catch (const std::runtime_error &e) {
        readWarning.warn("%s", e.what());
        return false;
    }
}

void ImageReader::getResolution(int *w, int *h) const {
    *w = int(width);
    *h = int(height);
}

bool ImageReader::getFps(double *) const { return false; }

bool ImageReader::getColorFormat(int *format) const {
    *format = colorFormat;
    return opened;
}

bool ImageReader::inspectPng(const std::string &file, unsigned *w, unsigned *h) {
    fileBuffer.clear();
    if (lodepng::load_file(fileBuffer, file) != 0) return false;
    lodepng::State state;
    return lodepng_inspect(w, h, &state, fileBuffer.data(), fileBuffer.size()) == 0;
}

bool ImageReader::decodePng(const std::string &file, cv::Mat *image, bool probeOnly) {
    if (!isRegularFile(file)) {
        if (probeOnly) throw std::runtime_error(util::escapeInvalidUtf8("No such file " + file));
        return false;
    }
    fileBuffer.clear();
    unsigned error = lodepng::load_file(fileBuffer, file);
    if (error) {
        readWarning.warn("%s: load_file() error %u: %s", file.c_str(), error, lodepng_error_text(error));
        return false;
    }
    unsigned w = 0, h = 0;
    if (probeOnly) {
        lodepng::State state;
        samples.clear();
        error = lodepng::decode(samples, w, h, state, fileBuffer);
        if (error) {
            readWarning.warn("decode() error %u: %s", error, lodepng_error_text(error));
            return false;
        }
        // 16-bit images keep their depth as 16-bit grey; every other depth is
        // read as 8-bit RGBA and converted to grey.
        bitDepth = state.info_png.color.bitdepth == 16 ? 16 : 8;
        // 8-bit grey images are read as they are: converting them to RGBA and
        // back to grey gives the same values at a quarter of the work.
        greyPng = bitDepth == 8 && state.info_png.color.colortype == LCT_GREY && state.info_png.color.bitdepth == 8;
        colorFormat = int(bitDepth == 16 ? lumorix::ColorFormat::GRAY16 : lumorix::ColorFormat::GRAY);
        width = w;
        height = h;
        return true;
    }
    // An image of another size than the folder's is skipped before it is
    // decoded: its frame would not fit the camera's calibration and pools.
    {
        lodepng::State state;
        error = lodepng_inspect(&w, &h, &state, fileBuffer.data(), fileBuffer.size());
        if (error) {
            readWarning.warn("%s: decode() error %u: %s", file.c_str(), error, lodepng_error_text(error));
            return false;
        }
        if (w != width || h != height) {
            readWarning.warn("%s: skipped: an image of %ux%u pixels in a folder of %ux%u images", file.c_str(), w, h,
                             width, height);
            return false;
        }
    }
    samples.clear();
    error = bitDepth == 16 ? lodepng::decode(samples, w, h, fileBuffer, LCT_GREY, 16)
            : greyPng      ? lodepng::decode(samples, w, h, fileBuffer, LCT_GREY, 8)
                           : lodepng::decode(samples, w, h, fileBuffer, LCT_RGBA, 8);
    if (error) {
        // A damaged stretch of a folder fails on every image: one line a second.
        readWarning.warn("%s: decode() error %u: %s", file.c_str(), error, lodepng_error_text(error));
        return false;
    }
    if (greyPng) {
        LUMORIX_ASSERT(samples.size() == std::size_t(w) * h, 5);
        image->create(int(h), int(w), CV_8UC1);
        const cv::Mat grey(int(h), int(w), CV_8UC1, samples.data());
        grey.copyTo(*image);
    } else if (bitDepth == 8) {
        LUMORIX_ASSERT(samples.size() == std::size_t(w) * h * 4, 2);
        const cv::Mat rgba(int(h), int(w), CV_8UC4, samples.data());
        image->create(int(h), int(w), CV_8UC1);
        cv::cvtColor(rgba, *image, cv::COLOR_RGBA2GRAY);
    } else {
        LUMORIX_ASSERT(samples.size() == std::size_t(w) * h * 2, 3);
        image->create(int(h), int(w), CV_16UC1);
        // PNG stores samples big-endian.
        const unsigned char *in = samples.data();
        for (int y = 0; y < int(h); ++y) {
            std::uint16_t *row = image->ptr<std::uint16_t>(y);
            for (unsigned x = 0; x < w; ++x, in += 2) row[x] = std::uint16_t((in[0] << 8) | in[1]);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

std::string findVideoPath(const std::string &folder, int cameraIndex, bool *isImageFolder) {
    *isImageFolder = false;
    std::string base = util::joinPath(folder, "data");
    if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
    for (const char *extension : {"mov", "avi", "mp4", "mkv"}) {
        const std::string path = base + "." + extension;
        if (isRegularFile(path)) return path;
    }
    const std::string imageFolder = util::formatString("%s/frames%d", folder.c_str(), cameraIndex + 1);
    if (isRegularFile(imageFile(imageFolder, 0))) {
        *isImageFolder = true;
        return imageFolder;
    }
    return "";
}

std::unique_ptr<Reader> makeReader(const VideoInputOptions &options) {
    std::unique_ptr<Reader> reader;
    if (options.isImageFolder) {
        reader = std::make_unique<ImageReader>(options.path);
    } else if (!options.allowFfmpeg) {
        throw std::runtime_error("Only ImageReader is supported in this build.");
    } else {
        reader = std::make_unique<FFMpegReader>(options.path, options.filter);
    }
    if (!reader->isOpen()) throw std::runtime_error(util::escapeInvalidUtf8("Could not open video: " + options.path));
    return reader;
}

}  // namespace replay
