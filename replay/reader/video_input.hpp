#ifndef LUMORIX_REPLAY_VIDEO_INPUT_HPP
#define LUMORIX_REPLAY_VIDEO_INPUT_HPP

// Decoded camera frames of a recording as the replay consumes them: one
// VideoInput per camera video or image folder. Frames are grey, RGB (red
// first) or 16-bit grey bitmaps, shared with the consumer.
//
// QueuedVideoInput decodes in order, with read-ahead on a worker thread named
// "videoInput" (four frames ahead) or in the consumer's thread; its output
// bitmaps come from a pool and return to it when the consumer drops them.
// PreloadedVideoInput decodes a whole video (grey) up front and serves frames
// by number.
//
// One consumer thread calls a VideoInput.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "replay/reader/video_reader.hpp"
#include "util/bitmap.hpp"
#include "util/processing_queue.hpp"

namespace replay {

class VideoInput {
public:
    virtual ~VideoInput() = default;
    /// The size of the video's frames (not the output size).
    virtual void getResolution(int *width, int *height) = 0;
    /// The video's frame rate; false when unknown.
    virtual bool getFps(double *fps) = 0;
    /// The lumorix::ColorFormat of the output frames; false when unknown.
    virtual bool getColorFormat(int *format) = 0;
    /// The next frame; after the end a bitmap without pixels (0x0), never null.
    virtual std::shared_ptr<util::Bitmap> nextFrame(int frameNumber) = 0;
    /// Scales every output frame to this size. Call it before the first
    /// nextFrame (or preload): read-ahead decodes from then on, with the size
    /// set at that time.
    virtual void setOutputSize(int width, int height) = 0;
    /// Decodes the frames up front (a preloading input only).
    virtual void preload() = 0;
    /// Starts again from the first frame.
    virtual void restart() = 0;
    /// Where the frame nextFrame gave last comes from, for messages: the image
    /// file of an image folder, else "<video> frame <index>"; empty before
    /// the first frame.
    virtual std::string lastFrameSource() const { return ""; }

    /// A PreloadedVideoInput when `options.preload`, else a QueuedVideoInput.
    /// Throws std::runtime_error when the video cannot be opened.
    static std::unique_ptr<VideoInput> build(const VideoInputOptions &options);
};

class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputOptions &options);
    ~QueuedVideoInput() override;

    void getResolution(int *width, int *height) override;
    bool getFps(double *fps) override;
    /// The output format: GRAY when converting to grey (never for 16-bit
    /// grey), RGB for blue-first decoded formats; false when the video's
    /// format could not be probed.
    bool getColorFormat(int *format) override;
    /// The frame number is not used: frames come in order.
    std::shared_ptr<util::Bitmap> nextFrame(int frameNumber) override;
    void setOutputSize(int width, int height) override;
    void preload() override {}
    void restart() override;
    std::string lastFrameSource() const override;

private:
    void resetQueue();
    bool produce(util::Bitmap &bitmap);

    VideoInputOptions options;
    std::unique_ptr<Reader> reader;
    cv::Mat scratchA;
    cv::Mat scratchB;
    int outputWidth = -1;
    int outputHeight = -1;
    int readerFormat = 0;
    int outputFormat = 0;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
    // Frames handed out since the start (the next one's index in the video).
    std::int64_t handedOut = 0;
};

class PreloadedVideoInput : public VideoInput {
public:
    /// Opens the video; frames are always grey (or 16-bit grey).
    explicit PreloadedVideoInput(const VideoInputOptions &options);

    void getResolution(int *width, int *height) override;
    bool getFps(double *fps) override;
    bool getColorFormat(int *format) override;
    /// The preloaded frame `frameNumber` (shared, not copied). Throws
    /// std::runtime_error "Frame <n> missing from preloaded video input" for
    /// a frame that was not preloaded.
    std::shared_ptr<util::Bitmap> nextFrame(int frameNumber) override;
    /// No effect after preloading.
    void setOutputSize(int width, int height) override;
    /// Decodes frames 0 up to the preload limit (inclusive; all when the limit
    /// is 0 or negative), then closes the video.
    void preload() override;
    void restart() override {}
    std::string lastFrameSource() const override;

private:
    std::unique_ptr<QueuedVideoInput> inner;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    bool fpsKnown = false;
    int colorFormat = 0;
    bool colorFormatKnown = false;
    std::string path;
    bool imageFolder = false;
    int preloadLimit = 0;
    int lastFrame = -1;
};

}  // namespace replay

#endif
