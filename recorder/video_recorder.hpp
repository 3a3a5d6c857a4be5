#ifndef LUMORIX_RECORDER_VIDEO_RECORDER_HPP
#define LUMORIX_RECORDER_VIDEO_RECORDER_HPP

// Camera images of a recording: one video stream per stream index, written as
// "<folder>/data.<ext>", "<folder>/data2.<ext>", ... Either an ffmpeg child
// process encodes each stream from raw frames fed through a pipe, or the raw
// pixels are appended to "<folder>/data[N].bin" with a JSON sidecar
// ("data.bin.json": fps, height, pixelFormat, width) written when the stream
// closes.
//
// A stream takes its size, format and frame rate from its first frame. A later
// frame of another size or format is refused (nothing is read from it) with
// one warning per stream. An encoder that cannot be started or that goes away
// is warned about once; that stream's later frames are refused.
//
// A stream file that is not written whole is reported by close(), naming the
// file and the reason, and warned about: a raw file or sidecar whose open,
// write or close failed, an encoder that could not be started, that exited
// with a status other than 0 or was ended by a signal, that reported an error
// (ffmpeg reports a trailer or file close that failed, on a full device say,
// and still exits with 0), or that left no file. The encoder's error output
// goes to this process's standard error as it comes, and its end is kept to
// name the reason.
//
// Not thread-safe: one call at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/bitmap.hpp"

namespace recorder {

/// The system's text for `error` (an errno value), "an unknown error" for 0.
std::string reasonOf(int error);

class VideoRecorder {
public:
    virtual ~VideoRecorder();

    /// Writes one frame to stream `streamIndex`. `rowStride` is the distance
    /// between rows in bytes; 0 or less means packed rows. False when nothing
    /// was stored (null image, refused frame, dead stream).
    virtual bool recordFrame(int width, int height, const std::uint8_t *data, lumorix::ColorFormat format,
                             bool isDepth, double fps, int streamIndex, int rowStride) = 0;
    /// Stream 0.
    virtual bool recordMonoFrame(int width, int height, const std::uint8_t *data, lumorix::ColorFormat format,
                                 double fps);
    /// Left to stream 0, right to 1; true when either was stored.
    virtual bool recordStereoFrames(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
                                    lumorix::ColorFormat format, double fps);
    /// Depth to stream 0 (when given), and when `imageFormat` is not NONE image1 to 1
    /// and image2 (when given) to 2. True when a depth image or an image format was given.
    virtual bool recordDepthAndImages(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
                                      const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                      const std::uint8_t *image1, const std::uint8_t *image2,
                                      lumorix::ColorFormat imageFormat, double fps);
    /// Depth to stream 1, then colour to 0; false without writing when either is null.
    virtual bool recordRGBDFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                 const std::uint8_t *color, const std::uint8_t *depth, lumorix::ColorFormat colorFormat,
                                 lumorix::ColorFormat depthFormat, double fps);
    /// One depth image to the given stream, packed rows.
    virtual bool recordDepthFrame(int width, int height, const std::uint8_t *data, lumorix::ColorFormat depthFormat,
                                  int streamIndex, double fps);
    /// depth1 0, image1a 1, image1b 2, depth2 3, image2a 4, image2b 5. True when an
    /// image format was given, otherwise only when both depth images were.
    virtual bool recordStereoDepthAndImages(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
                                            const std::uint8_t *depth1, const std::uint8_t *depth2,
                                            lumorix::ColorFormat depthFormat, const std::uint8_t *image1a,
                                            const std::uint8_t *image1b, const std::uint8_t *image2a,
                                            const std::uint8_t *image2b, lumorix::ColorFormat imageFormat,
                                            double fps);

    /// True when the last operation (of any kind above) stored a frame in
    /// `streamIndex`. Lets a caller mark the entries whose video did not advance.
    bool stored(int streamIndex) const {
        return streamIndex >= 0 && streamIndex < 32 && (storedMask >> streamIndex) & 1u;
    }
    /// Forgets what the last operation stored; the recorder calls it before each operation.
    void resetStored() { storedMask = 0; }

    /// Closes every stream in index order, waiting for the encoders. Returns
    /// one message per stream file not written whole ("Couldn't write <path>:
    /// <reason>"), each also warned. Later calls return nothing; the
    /// destructor closes the same way.
    virtual std::vector<std::string> close() = 0;

    /// Why an encoder's video is not whole, from its exit status (as
    /// util::Subprocess::close gives it; -1 when unknown) and the end of its
    /// error output; empty when nothing says so.
    static std::string encoderFailure(int status, const std::string &errorOutput);

    /// The raw implementation when `raw`, else the ffmpeg one with the codec
    /// text (words split on blanks; depth streams always use "ffv1") and the
    /// file extension.
    static std::unique_ptr<VideoRecorder> build(const std::string &folder, const std::string &codec,
                                                const std::string &extension, bool raw);

    /// The stream file of `streamIndex`: "<folder>/data.<ext>" for 0,
    /// "<folder>/data<k+1>.<ext>" for k > 0.
    static std::string streamPath(const std::string &folder, int streamIndex, const std::string &extension);

    /// The encoder's argument list (program name first) for one stream.
    static std::vector<std::string> encoderArguments(const std::string &codec, const std::string &pixelFormat,
                                                     int width, int height, double fps, const std::string &path);

protected:
    void markStored(int streamIndex) {
        if (streamIndex >= 0 && streamIndex < 32) storedMask |= 1u << streamIndex;
    }

private:
    std::uint32_t storedMask = 0;
};

}  // namespace recorder

#endif
