/*
 * Writes camera and depth frames to numbered streams, each one either a raw binary file with a
 * JSON sidecar or a file encoded by an ffmpeg child process. The record calls give their images
 * stream indices and pass them to recordFrame, which creates a stream on its first frame and marks
 * the index as stored when a write succeeds. A stream keeps the geometry of its first frame and
 * takes no more frames once a write has failed. close() finishes the streams in index order,
 * returns their failures and makes the recorder refuse later frames.
 */
#include "recorder/video_recorder.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/bitmap.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"
#include "util/subprocess.hpp"

namespace recorder {

using lumorix::ColorFormat;

std::string reasonOf(int error) { return error ? std::strerror(error) : "an unknown error"; }

namespace {

struct PixelFormat {
    const char *name;
    int bytesPerPixel;
};

// The pixel format of a stream; `raw` refuses the blue-first formats.
PixelFormat pixelFormatOf(ColorFormat format, bool isDepth, bool raw) {
    // The switch works on the integer because the blue-first codes belong to util::ColorCode and
    // not to ColorFormat. When raw is set, those two cases break out to the fatal error at the
    // end.
    const int value = int(format);
    if (isDepth) {
        if (format == ColorFormat::GRAY) return {"gray", 1};
        if (format == ColorFormat::GRAY16) return {"gray16le", 2};
        LUMORIX_FATAL("Unsupported recorder depth format %d", value);
    }
    switch (value) {
    case 1: return {"gray", 1};
    case 2: return {"rgb24", 3};
    case 3: return {"rgba", 4};
    case int(util::ColorCode::BGR):
        if (!raw) return {"bgr24", 3};
        break;
    case int(util::ColorCode::BGRA):
        if (!raw) return {"bgra", 4};
        break;
    default: break;
    }
    LUMORIX_FATAL("Unsupported recorder color format %d", value);
}

// Frame geometry fixed by a stream's first frame.
struct Geometry {
    int width = 0;
    int height = 0;
    ColorFormat format = ColorFormat::NONE;
    bool isDepth = false;
    // Row stride and fps are not part of the comparison: the stride may change from frame to
    // frame, while the fps of the first frame stays in force for the stream.
    bool operator==(const Geometry &other) const {
        return width == other.width && height == other.height && format == other.format && isDepth == other.isDepth;
    }
};

// Base of one output file. write() does the checks shared by both kinds and hands accepted frames
// to writeFrame(); a false from there marks the stream dead for good, but finish() must still run
// to close what was opened.
class Stream {
public:
    Stream(std::string path, const Geometry &geometry) : path(std::move(path)), geometry(geometry) {}
    virtual ~Stream() = default;

    /// Closes the file or the encoder; the failure that left the file not
    /// whole ("Couldn't write <path>: <reason>", warned), or empty.
    virtual std::string finish() = 0;

    // Refuses a frame of another geometry, and every frame of a dead stream.
    bool write(const Geometry &frame, const std::uint8_t *data, int rowStride) {
        if (dead) return false;
        if (!(frame == geometry)) {
            if (!warnedGeometry) {
                util::warn("Video stream %s: a frame of %dx%d format %d does not match the stream's %dx%d format %d; "
                           "such frames are dropped.",
                           path.c_str(), frame.width, frame.height, int(frame.format), geometry.width,
                           geometry.height, int(geometry.format));
                warnedGeometry = true;
            }
            return false;
        }
        if (!writeFrame(data, rowStride)) {
            // A failed write may have left part of a frame behind, and raw files have no frame
            // markers, so a further frame would start at the wrong offset.
            dead = true;
            return false;
        }
        return true;
    }

protected:
    virtual bool writeFrame(const std::uint8_t *data, int rowStride) = 0;

    /// Keeps and warns the stream's first failure; `consequence` is added to
    /// the warning only.
    void fail(const std::string &reason, const char *consequence = "") {
        if (!failure.empty()) return;
        failure = "Couldn't write " + path + ": " + reason;
        util::warn("%s%s", failure.c_str(), consequence);
    }

    const std::string path;
    const Geometry geometry;
    std::string failure;

private:
    bool dead = false;
    bool warnedGeometry = false;
};

// Copies `height` rows of `rowBytes` bytes, `rowStride` apart, into `out`.
void packRows(const std::uint8_t *data, std::size_t rowBytes, int height, int rowStride, std::uint8_t *out) {
    for (int row = 0; row < height; ++row) {
        std::memcpy(out + std::size_t(row) * rowBytes, data + std::size_t(row) * std::size_t(rowStride), rowBytes);
    }
}

// Frames are written one after another with no header, so the sidecar is needed to read them: at
// 64 x 40 and one byte per pixel, frame n starts at byte 2560 * n.
class BinaryStream : public Stream {
public:
    BinaryStream(std::string path, const Geometry &geometry, double fps)
        : Stream(std::move(path), geometry), pixelFormat(pixelFormatOf(geometry.format, geometry.isDepth, true)),
          fps(int(fps)) {}

    ~BinaryStream() override { finish(); }

    std::string finish() override {
        if (!file) return failure;
        errno = 0;
        // Closing flushes what stdio still holds, so a full disk may show up only here.
        if (std::fclose(file) != 0) fail(reasonOf(errno));
        // Marks the stream as finished, so a second finish() returns at once. A write after this
        // would open the path again with "wb" and empty it, which is why close() drops its streams
        // once they are finished.
        file = nullptr;
        nlohmann::json sidecar = {{"fps", fps},
                                  {"height", std::uint64_t(geometry.height)},
                                  {"pixelFormat", pixelFormat.name},
                                  {"width", std::uint64_t(geometry.width)}};
        const std::string text = util::compactJson(sidecar) + "\n";
        const std::string sidecarPath = path + ".json";
        errno = 0;
        std::FILE *out = std::fopen(sidecarPath.c_str(), "wb");
        bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (out && std::fclose(out) != 0) ok = false;
        if (!ok) {
            // The stream's own failure, if any, comes first.
            const std::string message = "Couldn't write " + sidecarPath + ": " + reasonOf(errno);
            util::warn("%s", message.c_str());
            if (failure.empty()) failure = message;
        }
        return failure;
    }

protected:
    bool writeFrame(const std::uint8_t *data, int rowStride) override {
        if (!file) {
            errno = 0;
            file = std::fopen(path.c_str(), "wb");
            if (!file) {
                fail(reasonOf(errno), "; the frames of this stream are dropped.");
                return false;
            }
        }
        const std::size_t rowBytes = std::size_t(geometry.width) * std::size_t(pixelFormat.bytesPerPixel);
        bool ok = true;
        // A stride of zero or less means packed rows, which go out in one call. Otherwise each row
        // is written alone to leave out its padding, and the loop stops at the first short write.
        if (rowStride <= 0) {
            const std::size_t bytes = rowBytes * std::size_t(geometry.height);
            ok = std::fwrite(data, 1, bytes, file) == bytes;
        } else {
            for (int row = 0; row < geometry.height && ok; ++row) {
                ok = std::fwrite(data + std::size_t(row) * std::size_t(rowStride), 1, rowBytes, file) == rowBytes;
            }
        }
        if (!ok) fail(reasonOf(errno), "; the later frames of this stream are dropped.");
        return ok;
    }

private:
    const PixelFormat pixelFormat;
    // Truncated to a whole number: 29.97 is stored as 29 in the sidecar.
    const int fps;
    std::FILE *file = nullptr;
};

class FfmpegStream : public Stream {
public:
    // Depth goes to lossless ffv1 whatever codec was asked for, since the other path in
    // encoderArguments converts to 8-bit yuv420p. rowStride is that of the first frame and only
    // decides here whether alpha is dropped.
    FfmpegStream(std::string path, const Geometry &geometry, double fps, const std::string &codec, int rowStride)
        : Stream(std::move(path), geometry), fps(fps), codec(geometry.isDepth ? "ffv1" : codec) {
        const PixelFormat format = pixelFormatOf(geometry.format, geometry.isDepth, false);
        inputFormat = format.name;
        bytesPerPixel = format.bytesPerPixel;
        const bool fourChannels = bytesPerPixel == 4;
        if (fourChannels && rowStride <= 0) {
            // Packed four-channel frames lose their alpha channel on the way.
            inputFormat = inputFormat == "rgba" ? "rgb24" : "bgr24";
            dropAlpha = true;
            // From here on this counts the bytes sent to the encoder, not those of the caller's
            // frame, which keeps 4 per pixel.
            bytesPerPixel = 3;
        }
        // With padded rows the frames go as "rgba"/"bgra" (byte order, not the
        // native-endian packed "rgb32"), alpha included.
    }

    ~FfmpegStream() override { finish(); }

    std::string finish() override {
        // The process stays set after closing, so the finished flag is what keeps the destructor
        // from closing and judging it twice. With no process, failure holds the reason it could
        // not start, if there is one.
        if (!process || finished) return failure;
        finished = true;
        const int status = process->close();
        std::string reason = VideoRecorder::encoderFailure(status, process->errorOutput());
        if (reason.empty() && !util::fileExists(path)) reason = "ffmpeg left no file";
        if (!reason.empty()) {
            // The reason found at the end replaces an earlier, vaguer one.
            failure.clear();
            fail(reason);
        }
        return failure;
    }

protected:
    bool writeFrame(const std::uint8_t *data, int rowStride) override {
        const std::size_t rowBytes = std::size_t(geometry.width) * std::size_t(bytesPerPixel);
        const std::size_t frameBytes = rowBytes * std::size_t(geometry.height);
        if (!process) {
            util::Subprocess::Options options;
            options.pipe = util::Subprocess::Pipe::STDIN;
            options.pipeBufferSize = frameBytes;
            options.keepErrorOutput = true;
            try {
                // Starts the encoder on the first frame. A throw here becomes a failed write, so
                // the stream goes dead and the start is not tried again for each frame.
                process.reset(new util::Subprocess(VideoRecorder::encoderArguments(
                                                       codec, inputFormat, geometry.width, geometry.height, fps, path),
                                                   options));
            } catch (const std::exception &e) {
                fail(e.what(), "; the frames of this stream are dropped.");
                return false;
            }
        }
        const std::uint8_t *frame = data;
        if (dropAlpha) {
            buffer.resize(frameBytes);
            // Whether alpha is dropped was settled by the first frame, but a later one may still
            // have padded rows. At width 64 a packed source row is 256 bytes and the output row
            // 192.
            const std::size_t sourceRow = rowStride > 0 ? std::size_t(rowStride) : std::size_t(geometry.width) * 4;
            for (int row = 0; row < geometry.height; ++row) {
                const std::uint8_t *in = data + std::size_t(row) * sourceRow;
                std::uint8_t *out = buffer.data() + std::size_t(row) * rowBytes;
                for (int x = 0; x < geometry.width; ++x, in += 4, out += 3) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                }
            }
            frame = buffer.data();
        } else if (rowStride > 0 && std::size_t(rowStride) != rowBytes) {
            // The pipe carries no row stride, so padding has to go before the frame is sent; rows
            // that are already tight are sent from the caller's memory without a copy.
            buffer.resize(frameBytes);
            packRows(data, rowBytes, geometry.height, rowStride, buffer.data());
            frame = buffer.data();
        }
        if (!process->writeAll(frame, frameBytes)) {
            // close() names the reason once the encoder has ended.
            util::warn("Video encoder for %s stopped reading; the later frames of this stream are dropped.",
                       path.c_str());
            return false;
        }
        return true;
    }

private:
    const double fps;
    const std::string codec;
    std::string inputFormat;
    int bytesPerPixel = 0;
    bool dropAlpha = false;
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<util::Subprocess> process;
    bool finished = false;
};

class VideoRecorderImpl : public VideoRecorder {
public:
    VideoRecorderImpl(std::string folder, std::string codec, std::string extension, bool raw)
        : folder(std::move(folder)), codec(std::move(codec)), extension(raw ? "bin" : std::move(extension)),
          raw(raw) {}

    // The failures returned here are dropped, so a caller that wants them must call close() first;
    // the streams have already warned about them.
    ~VideoRecorderImpl() override { close(); }

    std::vector<std::string> close() override {
        // In index order; every encoder is waited for.
        std::vector<std::string> failures;
        for (auto &stream : streams) {
            std::string failure = stream.second->finish();
            if (!failure.empty()) failures.push_back(std::move(failure));
        }
        streams.clear();
        // Without this a late frame would create its stream anew and overwrite the finished file.
        closed = true;
        return failures;
    }

    bool recordFrame(int width, int height, const std::uint8_t *data, ColorFormat format, bool isDepth, double fps,
                     int streamIndex, int rowStride) override {
        if (!data || closed) return false;
        const Geometry geometry{width, height, format, isDepth};
        auto found = streams.find(streamIndex);
        if (found == streams.end()) {
            if (width <= 0 || height <= 0) {
                util::warn("Video stream %d: a frame of %dx%d is dropped.", streamIndex, width, height);
                return false;
            }
            const std::string path = streamPath(folder, streamIndex, extension);
            std::unique_ptr<Stream> stream;
            if (raw) stream.reset(new BinaryStream(path, geometry, fps));
            else stream.reset(new FfmpegStream(path, geometry, fps, codec, rowStride));
            // Kept in the map even if the write below fails, so the dead stream goes on refusing
            // frames instead of a new one starting over the same file.
            found = streams.emplace(streamIndex, std::move(stream)).first;
        }
        const bool ok = found->second->write(geometry, data, rowStride);
        if (ok) markStored(streamIndex);
        return ok;
    }

private:
    const std::string folder;
    const std::string codec;
    const std::string extension;
    const bool raw;
    std::map<int, std::unique_ptr<Stream>> streams;
    bool closed = false;
};

}  // namespace

VideoRecorder::~VideoRecorder() = default;

bool VideoRecorder::recordMonoFrame(int width, int height, const std::uint8_t *data, ColorFormat format, double fps) {
    resetStored();
    return recordFrame(width, height, data, format, false, fps, 0, 0);
}

bool VideoRecorder::recordStereoFrames(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
                                       ColorFormat format, double fps) {
    resetStored();
    const bool a = recordFrame(width, height, left, format, false, fps, 0, 0);
    const bool b = recordFrame(width, height, right, format, false, fps, 1, 0);
    // A given image that was not stored counts as a drop.
    if ((left && !a) || (right && !b)) return false;
    return a || b;
}

// Leaves the stored marks alone, because it also serves as a step of the combined calls below: a
// reset at stream 3 would erase the marks of streams 0 to 2.
bool VideoRecorder::recordDepthFrame(int width, int height, const std::uint8_t *data, ColorFormat depthFormat,
                                     int streamIndex, double fps) {
    return recordFrame(width, height, data, depthFormat, true, fps, streamIndex, 0);
}

// Depth is stream 0 and the images are streams 1 and 2. The depth and image2 may be null, but with
// an image format given a null image1 makes the result false.
bool VideoRecorder::recordDepthAndImages(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
                                         const std::uint8_t *depth, ColorFormat depthFormat,
                                         const std::uint8_t *image1, const std::uint8_t *image2,
                                         ColorFormat imageFormat, double fps) {
    resetStored();
    bool allStored = true;
    // The &= does not short-circuit, so the other streams still get their frame after one has
    // failed.
    if (depth) allStored &= recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 0, fps);
    if (imageFormat != ColorFormat::NONE) {
        allStored &= recordFrame(imageWidth, imageHeight, image1, imageFormat, false, fps, 1, 0);
        if (image2) allStored &= recordFrame(imageWidth, imageHeight, image2, imageFormat, false, fps, 2, 0);
    }
    return (depth || imageFormat != ColorFormat::NONE) && allStored;
}

bool VideoRecorder::recordRGBDFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                    const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat,
                                    ColorFormat depthFormat, double fps) {
    resetStored();
    if (!color || !depth) return false;
    const bool a = recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 1, fps);
    const bool b = recordFrame(colorWidth, colorHeight, color, colorFormat, false, fps, 0, 0);
    return a && b;
}

// Indices are fixed by role, whether or not an image is given: without image1b and image2b,
// streams 2 and 5 are absent and depth2 is still stream 3, in data4.
bool VideoRecorder::recordStereoDepthAndImages(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
                                               const std::uint8_t *depth1, const std::uint8_t *depth2,
                                               ColorFormat depthFormat, const std::uint8_t *image1a,
                                               const std::uint8_t *image1b, const std::uint8_t *image2a,
                                               const std::uint8_t *image2b, ColorFormat imageFormat, double fps) {
    resetStored();
    const bool images = imageFormat != ColorFormat::NONE;
    bool allStored = true;
    if (depth1) allStored &= recordDepthFrame(depthWidth, depthHeight, depth1, depthFormat, 0, fps);
    if (images) {
        allStored &= recordFrame(imageWidth, imageHeight, image1a, imageFormat, false, fps, 1, 0);
        if (image1b) allStored &= recordFrame(imageWidth, imageHeight, image1b, imageFormat, false, fps, 2, 0);
    }
    if (depth2) allStored &= recordDepthFrame(depthWidth, depthHeight, depth2, depthFormat, 3, fps);
    if (images) {
        allStored &= recordFrame(imageWidth, imageHeight, image2a, imageFormat, false, fps, 4, 0);
        if (image2b) allStored &= recordFrame(imageWidth, imageHeight, image2b, imageFormat, false, fps, 5, 0);
    }
    // With images a missing depth is no drop, but with depth alone both maps must be given.
    return (images || (depth1 && depth2)) && allStored;
}

std::string VideoRecorder::streamPath(const std::string &folder, int streamIndex, const std::string &extension) {
    std::string path = folder + "/data";
    // Stream 0 has no number and the others count from 2: with "bin", indices 0, 1 and 2 give
    // data.bin, data2.bin and data3.bin.
    if (streamIndex > 0) path += std::to_string(streamIndex + 1);
    return path + "." + extension;
}

// Returns an empty string when nothing went wrong. Status 1 with the line "Error writing trailer
// of a.mkv: No space left on device" gives "No space left on device (ffmpeg exited with status 1,
// saying ...)", with the whole line quoted at the end. Without an error line the last remaining
// message is quoted after the status.
std::string VideoRecorder::encoderFailure(int status, const std::string &errorOutput) {
    // The encoder's messages, without its progress lines ("frame=... ", "size=...").
    std::vector<std::string> lines;
    std::string errorLine;
    std::size_t begin = 0;
    while (begin < errorOutput.size()) {
        // Progress lines end in a carriage return, so both characters split. A "\r\n" pair gives
        // an empty line, which is skipped below.
        std::size_t end = errorOutput.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = errorOutput.size();
        std::string line = errorOutput.substr(begin, end - begin);
        begin = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line.erase(0, first);
        if (line.rfind("frame=", 0) == 0 || line.rfind("size=", 0) == 0) continue;
        // ffmpeg's errors: "Error writing trailer of <file>: <reason>", "Error
        // closing file <file>: <reason>", "av_interleaved_write_frame(): <reason>".
        if (line.rfind("Error", 0) == 0 || line.find("(): ") != std::string::npos) errorLine = line;
        lines.push_back(std::move(line));
    }
    std::string how;
    // Follows the shell's convention of 128 plus the signal: 137 gives signal 9. A status above
    // 192, such as 255, is reported as a plain exit.
    if (status > 128 && status <= 128 + 64) {
        how = "ffmpeg was ended by signal " + std::to_string(status - 128);
        if (const char *name = strsignal(status - 128)) how += std::string(" (") + name + ")";
    } else if (status > 0) {
        how = "ffmpeg exited with status " + std::to_string(status);
    } else if (!errorLine.empty()) {
        how = status == 0 ? "ffmpeg exited with status 0" : "ffmpeg's exit status is unknown";
    } else {
        return "";  // 0, or unknown (its parent reaped elsewhere) with no error said
    }
    const std::string &said = errorLine.empty() ? (lines.empty() ? errorLine : lines.back()) : errorLine;
    if (said.empty()) return how;
    // The system's reason ends ffmpeg's error lines.
    const std::size_t colon = errorLine.rfind(": ");
    const std::string reason = colon == std::string::npos ? "" : errorLine.substr(colon + 2);
    return (reason.empty() ? how : reason + " (" + how) + ", saying \"" + said + "\"" + (reason.empty() ? "" : ")");
}

// Options before "-i" describe the input and later ones the output, so their order matters. Raw
// video has no header, so pixel format, size and rate must be given. The "-y" is needed because
// standard input carries the frames and cannot answer a question about overwriting.
std::vector<std::string> VideoRecorder::encoderArguments(const std::string &codec, const std::string &pixelFormat,
                                                         int width, int height, double fps, const std::string &path) {
    std::ostringstream rate;
    // A global locale could otherwise write 29.97 with a comma.
    rate.imbue(std::locale::classic());
    rate << fps;  // six significant digits, %g style
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> argv = {"ffmpeg", "-y",       "-f",          "rawvideo", "-hide_banner", "-loglevel",
                                     "warning", "-stats",  "-pix_fmt",    pixelFormat, "-s",          size,
                                     "-r",      rate.str(), "-i",         "-"};
    // No output pixel format is set in this branch, so 16-bit depth is not forced into 8 bits as
    // it would be in the other.
    if (codec == "ffv1") {
        const char *tail[] = {"-level", "3",  "-context", "1",   "-g",       "1",    "-coder", "1",   "-slices",
                              "24",     "-slicecrc", "1", "-threads", "1", "-an", "-vcodec", "ffv1"};
        argv.insert(argv.end(), std::begin(tail), std::end(tail));
    } else {
        const char *tail[] = {"-pix_fmt", "yuv420p", "-an", "-c:v"};
        argv.insert(argv.end(), std::begin(tail), std::end(tail));
        std::istringstream words(codec);
        // The tail ends with "-c:v", so the first word names the encoder and the rest follow as
        // further options: "libx264 -crf 20" adds three arguments. Words are split at whitespace
        // alone, and quotes do not group them.
        for (std::string word; words >> word;) argv.push_back(word);
    }
    // A relative path that starts with "-" would read as an option.
    argv.push_back(!path.empty() && path[0] == '-' ? "./" + path : path);
    return argv;
}

// No file or process is opened until the first frame. With raw set, the codec goes unused and the
// extension is "bin" whatever was passed.
std::unique_ptr<VideoRecorder> VideoRecorder::build(const std::string &folder, const std::string &codec,
                                                    const std::string &extension, bool raw) {
    return std::unique_ptr<VideoRecorder>(new VideoRecorderImpl(folder, codec, extension, raw));
}

}  // namespace recorder
