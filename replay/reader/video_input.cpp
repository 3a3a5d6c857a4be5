/*
 * Turns the images a Reader decodes into output bitmaps, either one after another through a
 * bounded queue or from a map filled beforehand. In the queued input the queue calls produce(),
 * which reads one image, converts its colours and scales it, so the reader and the scratch images
 * belong to the producing side while a queue exists. The constructor and restart() have the reader
 * ready before they build the queue, and teardown goes the other way round. The preloading input
 * drains a grey queued input of its own in preload(), then drops it and answers from its copies.
 */
#include "replay/reader/video_input.hpp"

#include <cstdio>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "util/logging.hpp"
#include "util/string.hpp"

namespace replay {
namespace {

constexpr int kGray = int(lumorix::ColorFormat::GRAY);
constexpr int kRgb = int(lumorix::ColorFormat::RGB);
constexpr int kGray16 = int(lumorix::ColorFormat::GRAY16);
// readerFormat is one int compared with values of both enums, so the blue-first codes must stay
// distinct from the three above.
constexpr int kBgr = int(util::ColorCode::BGR);
constexpr int kBgra = int(util::ColorCode::BGRA);

}  // namespace

std::unique_ptr<VideoInput> VideoInput::build(const VideoInputOptions &options) {
    if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
    return std::make_unique<QueuedVideoInput>(options);
}

// ---------------------------------------------------------------------------

QueuedVideoInput::QueuedVideoInput(const VideoInputOptions &options) : options(options) {
    reader = makeReader(this->options);
    if (!reader->getColorFormat(&readerFormat)) {
        std::fprintf(stderr, "Lumorix WARN: Failed to probe color format.\n");
        // With this value produce() takes three or four channels as red first, since only the two
        // blue-first codes change the order.
        readerFormat = int(lumorix::ColorFormat::NONE);
        outputFormat = readerFormat;
    } else if (readerFormat == kGray16) {
        // Depth is never converted.
        this->options.grayscale = false;
        outputFormat = kGray16;
    } else {
        outputFormat = this->options.grayscale ? kGray : readerFormat;
    }
    resetQueue();
}

QueuedVideoInput::~QueuedVideoInput() {
    // The worker uses the reader and the scratch images: stop it first.
    queue.reset();
}

void QueuedVideoInput::resetQueue() {
    // The old queue goes before the new one is built, so that two producers never use the reader
    // at once.
    queue.reset();
    const std::size_t depth = options.readAhead ? 4 : 0;
    queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
        depth, "videoInput", [] { return util::Bitmap::createEmpty(); },
        [this](util::Bitmap &bitmap) { return produce(bitmap); }, [](util::Bitmap &bitmap) { bitmap.clear(); });
}

bool QueuedVideoInput::produce(util::Bitmap &bitmap) {
    const bool scaling = outputWidth > 0;
    cv::Mat &own = bitmap.getMat();
    // Each step writes where the next one reads: grey with scaling goes scratchA, scratchB, own;
    // grey alone scratchA, own; scaling alone scratchB, own; otherwise the reader fills the bitmap
    // directly.
    cv::Mat &decoded = options.grayscale ? scratchA : scaling ? scratchB : own;
    if (!reader->read(decoded)) return false;

    cv::Mat &converted = scaling ? scratchB : own;
    if (options.grayscale) {
        // Decoded colour frames are red first unless the reader says blue first.
        switch (decoded.channels()) {
        case 1:
            decoded.copyTo(converted);
            break;
        case 3:
            cv::cvtColor(decoded, converted, readerFormat == kBgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
            break;
        case 4:
            cv::cvtColor(decoded, converted, readerFormat == kBgra ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
            break;
        default:
            LUMORIX_FATAL("invalid color format");
        }
    } else if (readerFormat == kBgr) {
        cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
    } else if (readerFormat == kBgra) {
        cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2RGB);
    }
    if (scaling) {
        // Nearest neighbour keeps depth samples as they were stored; cubic would blend near and
        // far values at an edge.
        cv::resize(scratchB, own, cv::Size(outputWidth, outputHeight), 0, 0,
                   outputFormat == kGray16 ? cv::INTER_NEAREST : cv::INTER_CUBIC);
    }
    return true;
}

void QueuedVideoInput::getResolution(int *width, int *height) { reader->getResolution(width, height); }

bool QueuedVideoInput::getFps(double *fps) { return reader->getFps(fps); }

bool QueuedVideoInput::getColorFormat(int *format) {
    *format = (outputFormat == kBgr || outputFormat == kBgra) ? kRgb : outputFormat;
    return outputFormat != int(lumorix::ColorFormat::NONE);
}

std::shared_ptr<util::Bitmap> QueuedVideoInput::nextFrame(int) {
    // Counted here and not in produce(), which may already be several frames ahead. Bitmaps
    // without pixels count too.
    ++handedOut;
    return queue->next();
}

void QueuedVideoInput::setOutputSize(int width, int height) {
    outputWidth = width;
    outputHeight = height;
}

void QueuedVideoInput::restart() {
    handedOut = 0;
    // The producer uses the reader, so it has to stop before the reader is replaced. The output
    // size and the adjusted options carry over.
    queue.reset();
    reader.reset();
    reader = makeReader(options);
    resetQueue();
}

namespace {

std::string frameSource(const std::string &path, bool imageFolder, std::int64_t index) {
    if (index < 0) return "";
    if (imageFolder) return imageFile(path, std::uint64_t(index));
    return util::formatString("%s frame %lld", path.c_str(), static_cast<long long>(index));
}

}  // namespace

std::string QueuedVideoInput::lastFrameSource() const {
    return frameSource(options.path, options.isImageFolder, handedOut - 1);
}

// ---------------------------------------------------------------------------

namespace {

VideoInputOptions preloadOptions(VideoInputOptions options) {
    options.grayscale = true;
    options.readAhead = false;
    return options;
}

}  // namespace

PreloadedVideoInput::PreloadedVideoInput(const VideoInputOptions &options)
    : inner(std::make_unique<QueuedVideoInput>(preloadOptions(options))),
      path(options.path),
      imageFolder(options.isImageFolder),
      preloadLimit(options.preloadLimit) {
    // Copied now because preload() destroys inner, and these answers must still hold afterwards.
    inner->getResolution(&width, &height);
    fpsKnown = inner->getFps(&fps);
    colorFormatKnown = inner->getColorFormat(&colorFormat);
}

void PreloadedVideoInput::getResolution(int *w, int *h) {
    *w = width;
    *h = height;
}

bool PreloadedVideoInput::getFps(double *out) {
    *out = fps;
    return fpsKnown;
}

bool PreloadedVideoInput::getColorFormat(int *format) {
    *format = colorFormat;
    return colorFormatKnown;
}

std::shared_ptr<util::Bitmap> PreloadedVideoInput::nextFrame(int frameNumber) {
    LUMORIX_ASSERT(frameNumber >= 0, 4);
    const auto found = frames.find(frameNumber);
    if (found == frames.end()) {
        throw std::runtime_error(util::formatString("Frame %d missing from preloaded video input", frameNumber));
    }
    // Set only on success: a failed lookup keeps the source of the frame served before it.
    lastFrame = frameNumber;
    return found->second;
}

std::string PreloadedVideoInput::lastFrameSource() const { return frameSource(path, imageFolder, lastFrame); }

void PreloadedVideoInput::setOutputSize(int w, int h) {
    if (inner) inner->setOutputSize(w, h);
}

void PreloadedVideoInput::preload() {
    if (!inner) return;
    // The limit is inclusive: 10 keeps frames 0 to 10, eleven in all.
    for (int n = 0; preloadLimit <= 0 || n <= preloadLimit; ++n) {
        const std::shared_ptr<util::Bitmap> frame = inner->nextFrame(-1);
        if (frame->getWidth() == 0 && frame->getHeight() == 0) break;
        // The clone gives the map pixels of its own and lets the queue's bitmap go back to its
        // pool before inner is destroyed.
        if (!frames.count(n)) frames.emplace(n, std::shared_ptr<util::Bitmap>(frame->clone()));
    }
    inner.reset();
}

}  // namespace replay
