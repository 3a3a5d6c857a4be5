// The filters of the replay's input chain: repetition, image reading, frame
// numbering checks, sub-sampling, pause windows, skipping, frame limits,
// brightness matching and the two run-time switches.
//
// Filters that change an image never write into the bitmap they were given:
// a video input may hand the same bitmap out again (a preloaded video serves
// frames by number, a repeated recording asks for them again). The result
// goes into a bitmap of the filter's own pool and replaces the record's.

#include "replay/input/input_filters.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/reader/video_setup.hpp"
#include "tracker/image_factory.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/rate_limited_warning.hpp"
#include "util/string.hpp"

namespace odometry {
namespace {

using Images = std::map<int, std::shared_ptr<util::Bitmap>>;

/// Removes a record's camera frame and keeps everything else.
void dropFrame(InputRecord &record) {
    record.frames.reset();
    record.images.reset();
    record.frameNumber = -1;
}

bool hasPixels(const std::shared_ptr<util::Bitmap> &bitmap) { return bitmap && !bitmap->empty(); }

/// Bitmaps a filter writes its results into; they return to the pool when the
/// records holding them are gone. Used by the reading thread only.
class ResultBitmaps {
public:
    explicit ResultBitmaps(const char *name)
        : pool([] { return util::Bitmap::createEmpty(); }, name, 0, 5, 0, util::AllocatorReport::PRINT) {}
    std::shared_ptr<util::Bitmap> next() { return pool.next(); }

private:
    util::Allocator<util::Bitmap> pool;
};

class Filter : public InputFilter {
public:
    explicit Filter(std::shared_ptr<InputFilter> upstream) : upstream(std::move(upstream)) {
        LUMORIX_ASSERT(this->upstream != nullptr, 3101);
    }
    const InputFilter *upstreamFilter() const override { return upstream.get(); }

protected:
    std::shared_ptr<InputFilter> upstream;
};

// ---------------------------------------------------------------------------

/// True when the record carries anything to feed: blank records (the version
/// line, lines of unknown kinds) have no meaningful time.
bool hasContent(const InputRecord &r) {
    return r.accelerometer || r.gyroscope || r.altitude || r.vps || r.frames || r.gnss || r.lidar ||
           r.externalPose || r.jsonLine || r.triggerTag >= 0;
}

class FilterRepeatInput final : public Filter {
public:
    FilterRepeatInput(std::shared_ptr<InputFilter> upstream, int passes) : Filter(std::move(upstream)), passes(passes) {}

    std::string name() const override { return util::formatString("RepeatInput(%d)", passes); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) {
            if (passes > 0 && ++passesDone >= passes) return false;
            upstream->rewind();
            if (!upstream->next(record)) return false;
            // The next pass continues right after the last record. Its offset is
            // taken from its first record that has a time of its own.
            offsetPending = true;
            featureIdOffset = maxFeatureId + 1;
        }
        if (offsetPending && hasContent(record)) {
            timeOffset = lastTime - record.time + 0.0001;
            offsetPending = false;
        }
        record.time += timeOffset;
        if (record.frames) {
            for (InputRecord::Frame &frame : *record.frames) {
                frame.time += timeOffset;
                for (lumorix::MonocularFeature &feature : frame.features) {
                    feature.id += featureIdOffset;
                    maxFeatureId = std::max(maxFeatureId, feature.id);
                }
            }
        }
        if (hasContent(record)) lastTime = record.time;
        record.triggerTag = -1;
        return true;
    }

private:
    const int passes;
    int passesDone = 0;
    double lastTime = 0.0;
    double timeOffset = 0.0;
    bool offsetPending = false;
    int maxFeatureId = 0;
    int featureIdOffset = 0;
};

// ---------------------------------------------------------------------------

class FilterReadImages final : public Filter {
public:
    FilterReadImages(std::shared_ptr<InputFilter> upstream, std::vector<int> *cameras,
                     std::unique_ptr<replay::ReplayVideoSetup> videos, bool readImages, bool secondCameraUpsideDown)
        : Filter(std::move(upstream)),
          cameras(cameras),
          videos(videos ? std::move(videos) : std::make_unique<replay::ReplayVideoSetup>()),
          readImages(readImages),
          secondCameraUpsideDown(secondCameraUpsideDown),
          turned("Replay turned images") {
        LUMORIX_ASSERT(cameras != nullptr, 3102);
    }

    std::string name() const override {
        return util::formatString("ReadImages(%s%s)", readImages ? "decode" : "sizes",
                                  secondCameraUpsideDown ? ", upside down" : "");
    }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!record.frames) return true;
        if (record.frameNumber == 0 && lastFrameNumber >= 1 && !cameras->empty()) {
            for (int camera : *cameras) {
                if (replay::VideoInput *video = videoOf(camera)) video->restart();
            }
        }
        lastFrameNumber = record.frameNumber;
        if (!record.images) record.images.emplace();
        if (readImages && cameras->empty()) {
            for (std::size_t i = 0; i < record.frames->size(); ++i) cameras->push_back(int(i));
            camerasFromRecord = true;
        }
        if (readImages && !camerasFromRecord) {
            decode(record);
        } else {
            sizesOnly(record);
        }
        return true;
    }

private:
    replay::VideoInput *videoOf(int camera) const {
        const auto found = videos->videos.find(camera);
        return found == videos->videos.end() ? nullptr : found->second.get();
    }

    /// The size of the camera's output frames; false when nothing tells it.
    bool outputSize(int camera, int *width, int *height) const {
        const auto info = videos->cameras.find(camera);
        if (info != videos->cameras.end() && info->second.outputWidth > 0 && info->second.outputHeight > 0) {
            *width = info->second.outputWidth;
            *height = info->second.outputHeight;
            return true;
        }
        replay::VideoInput *video = videoOf(camera);
        if (!video) return false;
        video->getResolution(width, height);
        return *width > 0 && *height > 0;
    }

    double scaleOf(int camera) const {
        const auto info = videos->cameras.find(camera);
        return info == videos->cameras.end() ? 1.0 : info->second.scale;
    }

    void decode(InputRecord &record) {
        std::vector<InputRecord::Frame> &frames = *record.frames;
        Images &images = *record.images;
        bool ok = true;
        for (int camera : *cameras) {
            if (camera < 0) continue;
            if (std::size_t(camera) >= frames.size()) break;
            InputRecord::Frame &frame = frames[std::size_t(camera)];
            replay::VideoInput *video = videoOf(camera);
            if (!video) {
                dropWarning.warn("No video for camera %d: dropping frame %d.", camera, record.frameNumber);
                ok = false;
                continue;
            }
            if (frame.missingBitmap) {
                // A black image; the video holds no frame for it and stays where it is.
                int format = 0, width = 0, height = 0;
                if (!video->getColorFormat(&format) || !outputSize(camera, &width, &height)) {
                    dropWarning.warn("Discarding frame %d: no format or size known for the missing image of camera %d.",
                                     record.frameNumber, camera);
                    ok = false;
                } else {
                    frame.colorFormat = lumorix::ColorFormat(format);
                    images[camera] = util::Bitmap::createZeroed(width, height, frame.colorFormat);
                }
            } else {
                std::shared_ptr<util::Bitmap> bitmap = video->nextFrame(record.frameNumber);
                frame.imageSource = video->lastFrameSource();
                if (!bitmap) {
                    ok = false;
                } else if (bitmap->getWidth() == 0 && bitmap->getHeight() == 0) {
                    const std::string source = frame.imageSource.empty() ? "" : " (" + frame.imageSource + ")";
                    dropWarning.warn("Discarding a bad frame %d of camera %d%s.", record.frameNumber, camera,
                                     source.c_str());
                    ok = false;
                }
                images[camera] = std::move(bitmap);
                if (ok) {
                    int format = 0;
                    if (video->getColorFormat(&format)) {
                        frame.colorFormat = lumorix::ColorFormat(format);
                    } else {
                        probeWarning.warn("Failed to probe color format.");
                    }
                }
            }
            const double scale = scaleOf(camera);
            if (scale != 1.0) {
                // Values of -1 stand for "from the calibration" and stay so.
                for (double *value :
                     {&frame.focalLengthX, &frame.focalLengthY, &frame.principalPointX, &frame.principalPointY}) {
                    if (*value > 0.0) *value *= scale;
                }
            }
            if (secondCameraUpsideDown && camera == 1) {
                std::shared_ptr<util::Bitmap> &image = images[camera];
                if (hasPixels(image)) {
                    std::shared_ptr<util::Bitmap> result = turned.next();
                    tracker::rotateImage(image->getMat(), result->getMat(), 2);
                    image = std::move(result);
                }
            }
        }
        if (!ok) dropFrame(record);
    }

    void sizesOnly(InputRecord &record) {
        std::vector<InputRecord::Frame> &frames = *record.frames;
        if (sizes.size() < cameras->size()) {
            std::vector<std::pair<int, int>> found;
            for (int camera : *cameras) {
                int width = -1, height = -1;
                const bool inRecord = camera >= 0 && std::size_t(camera) < frames.size();
                if (inRecord && frames[std::size_t(camera)].width > 0 && frames[std::size_t(camera)].height > 0) {
                    width = frames[std::size_t(camera)].width;
                    height = frames[std::size_t(camera)].height;
                } else if (!outputSize(camera, &width, &height)) {
                    dropWarning.warn("No image size known for camera %d: dropping frame %d.", camera, record.frameNumber);
                    dropFrame(record);
                    return;
                }
                found.emplace_back(width, height);
            }
            sizes = std::move(found);
        }
        for (std::size_t i = 0; i < cameras->size() && i < sizes.size(); ++i) {
            const int camera = (*cameras)[i];
            if (camera < 0 || std::size_t(camera) >= frames.size()) continue;
            frames[std::size_t(camera)].width = sizes[i].first;
            frames[std::size_t(camera)].height = sizes[i].second;
        }
    }

    std::vector<int> *cameras;
    std::vector<std::pair<int, int>> sizes;
    std::unique_ptr<replay::ReplayVideoSetup> videos;
    bool camerasFromRecord = false;
    const bool readImages;
    const bool secondCameraUpsideDown;
    int lastFrameNumber = 0;
    ResultBitmaps turned;
    // A stretch of missing or damaged images drops a frame per record: one
    // line a second for each kind, counting the ones left out.
    util::RateLimitedWarning dropWarning{1.0};
    util::RateLimitedWarning probeWarning{1.0};
};

// ---------------------------------------------------------------------------

class FilterConsecutiveCheck final : public Filter {
public:
    using Filter::Filter;

    std::string name() const override { return "ConsecutiveCheck"; }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!record.frames) return true;
        const int number = record.frameNumber;
        if (first) {
            if (number > 1) util::warn("First frame number is %d.", number);
            first = false;
        } else {
            const int expected = lastNumber + 1;
            if (number > expected) {
                gapWarning.warn("Frame metadata indices are not consecutive: %d -> %d", expected, number);
            } else if (number < expected) {
                gapWarning.warn("missing / duplicate / out-of-order frame %d", number);
            }
        }
        lastNumber = number;
        return true;
    }

private:
    bool first = true;
    int lastNumber = 0;
    // A recording with every other frame missing warns on each record.
    util::RateLimitedWarning gapWarning{1.0};
};

// ---------------------------------------------------------------------------

class FilterFrameSub final : public Filter {
public:
    FilterFrameSub(std::shared_ptr<InputFilter> upstream, int step) : Filter(std::move(upstream)), step(step) {
        LUMORIX_ASSERT(step >= 1, 3103);
    }

    std::string name() const override { return util::formatString("FrameSub(%d)", step); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (record.frames && record.frameNumber % step != 0) {
            record.frames.reset();
            record.images.reset();
        }
        return true;
    }

private:
    const int step;
};

class FilterImuSub final : public Filter {
public:
    FilterImuSub(std::shared_ptr<InputFilter> upstream, int step) : Filter(std::move(upstream)), step(step) {
        LUMORIX_ASSERT(step >= 1, 3104);
    }

    std::string name() const override { return util::formatString("ImuSub(%d)", step); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (record.accelerometer) {
            if (accelerometerCount % step != 0) record.accelerometer.reset();
            ++accelerometerCount;
        }
        if (record.gyroscope) {
            if (gyroscopeCount % step != 0) record.gyroscope.reset();
            ++gyroscopeCount;
        }
        return true;
    }

private:
    const int step;
    // Wrapping counters would break the pattern only after 2^64 samples.
    std::uint64_t accelerometerCount = 0;
    std::uint64_t gyroscopeCount = 0;
};

// ---------------------------------------------------------------------------

bool pauseKindOf(const std::string &word, PauseKind *kind) {
    static const std::pair<const char *, PauseKind> words[] = {
        {"all", PauseKind::ALL},           {"imu", PauseKind::IMU},           {"acc", PauseKind::ACC},
        {"gyro", PauseKind::GYRO},         {"frames", PauseKind::FRAMES},     {"gnss", PauseKind::GNSS},
        {"gps", PauseKind::GNSS},          {"lidar", PauseKind::LIDAR},       {"external", PauseKind::EXTERNAL},
        {"externalPose", PauseKind::EXTERNAL}, {"jsonl", PauseKind::JSONL}, {"features", PauseKind::FEATURES},
    };
    for (const auto &entry : words) {
        if (word == entry.first) {
            *kind = entry.second;
            return true;
        }
    }
    return false;
}

bool holds(const PauseWindow &window, double d) { return d > window.start && (window.end == -1.0 || d < window.end); }

class FilterPauseData final : public Filter {
public:
    FilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string &text)
        : Filter(std::move(upstream)), text(text) {
        for (auto &entry : parsePauseData(text)) windows[std::size_t(entry.first)] = std::move(entry.second);
    }

    std::string name() const override { return "PauseData(" + text + ")"; }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!firstFrameSeen) {
            if (!record.frames) return true;
            firstFrameTime = record.time;
            firstFrameSeen = true;
        }
        const double d = record.time - firstFrameTime;
        for (const PauseWindow &window : of(PauseKind::ALL)) {
            if (!holds(window, d)) continue;
            if (window.end == -1.0) return false;
            record.clear();
            return true;
        }
        const bool imu = paused(PauseKind::IMU, d);
        if (record.accelerometer && (imu || paused(PauseKind::ACC, d))) record.accelerometer.reset();
        if (record.gyroscope && (imu || paused(PauseKind::GYRO, d))) record.gyroscope.reset();
        if (record.gnss && paused(PauseKind::GNSS, d)) record.gnss.reset();
        if (record.lidar && paused(PauseKind::LIDAR, d)) record.lidar.reset();
        if (record.externalPose && paused(PauseKind::EXTERNAL, d)) record.externalPose.reset();
        if (record.jsonLine && paused(PauseKind::JSONL, d)) record.jsonLine.reset();
        if ((record.frames || record.images) && paused(PauseKind::FRAMES, d)) {
            record.frames.reset();
            record.images.reset();
        }
        return true;
    }

private:
    const std::vector<PauseWindow> &of(PauseKind kind) const { return windows[std::size_t(kind)]; }

    bool paused(PauseKind kind, double d) const {
        for (const PauseWindow &window : of(kind)) {
            if (holds(window, d)) return true;
        }
        return false;
    }

    const std::string text;
    std::vector<PauseWindow> windows[10];
    // The first frame may come at time 0: whether it came is kept apart.
    bool firstFrameSeen = false;
    double firstFrameTime = 0.0;
};

class FilterSkipUntil final : public Filter {
public:
    FilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds)
        : Filter(std::move(upstream)), seconds(seconds) {}

    std::string name() const override { return util::formatString("SkipUntil(%g)", seconds); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!skipping) return true;
        if (record.frames) {
            if (!firstFrameSeen) {
                firstFrameTime = record.time;
                firstFrameSeen = true;
            }
            if (record.time - firstFrameTime >= seconds) {
                skipping = false;
                return true;
            }
        }
        record.clear();
        return true;
    }

private:
    const double seconds;
    bool firstFrameSeen = false;
    double firstFrameTime = 0.0;
    bool skipping = true;
};

class FilterMaxFrames final : public Filter {
public:
    FilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t maxFrames)
        : Filter(std::move(upstream)), maxFrames(maxFrames) {}

    std::string name() const override {
        return util::formatString("MaxFrames(%llu)", static_cast<unsigned long long>(maxFrames));
    }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (record.frames && frameCount <= maxFrames) ++frameCount;
        return frameCount <= maxFrames;
    }

private:
    const std::uint64_t maxFrames;
    std::uint64_t frameCount = 0;
};

// ---------------------------------------------------------------------------

class FilterMatchIntensities final : public Filter {
public:
    FilterMatchIntensities(std::shared_ptr<InputFilter> upstream, bool stereo, double rate)
        : Filter(std::move(upstream)), stereo(stereo), rate(rate), grey("Replay matched images") {}

    std::string name() const override {
        return stereo ? "MatchIntensities(stereo)" : util::formatString("MatchIntensities(temporal, %g)", rate);
    }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!record.images) return true;
        Images &images = *record.images;
        if (stereo) {
            if (images.size() != 2) return true;
            if (!usable(record, 0) || !usable(record, 1)) return true;
            std::shared_ptr<util::Bitmap> first = greyOf(record, 0);
            std::shared_ptr<util::Bitmap> second = greyOf(record, 1);
            if (!first || !second) return true;
            tracker::normalizeBrightness(first->getMat(), second->getMat(), 1.0);
            images[0] = std::move(first);
            images[1] = std::move(second);
            (*record.frames)[0].colorFormat = lumorix::ColorFormat::GRAY;
            (*record.frames)[1].colorFormat = lumorix::ColorFormat::GRAY;
            return true;
        }
        if (images.find(0) == images.end()) return true;
        if (!usable(record, 0)) return true;
        std::shared_ptr<util::Bitmap> image = greyOf(record, 0);
        if (!image) return true;
        if (reference.empty()) image->getMat().copyTo(reference);
        tracker::normalizeBrightness(reference, image->getMat(), rate);
        image->getMat().copyTo(reference);
        images[0] = std::move(image);
        (*record.frames)[0].colorFormat = lumorix::ColorFormat::GRAY;
        return true;
    }

private:
    /// Camera `camera` has an image and a frame entry; otherwise the frame is
    /// dropped from the record with a warning.
    bool usable(InputRecord &record, int camera) {
        const Images &images = *record.images;
        const auto found = images.find(camera);
        const bool ok = found != images.end() && hasPixels(found->second) && record.frames &&
                        record.frames->size() > std::size_t(camera);
        if (!ok) {
            dropWarning.warn("Cannot match the brightness of frame %d: camera %d has no image. Dropping the frame.",
                             record.frameNumber, camera);
            dropFrame(record);
        }
        return ok;
    }

    /// A grey copy of the camera's image in a bitmap of the pool; null (with
    /// one warning) for images that are not 8-bit.
    std::shared_ptr<util::Bitmap> greyOf(const InputRecord &record, int camera) {
        const cv::Mat &source = record.images->at(camera)->getMat();
        const int format = int((*record.frames)[std::size_t(camera)].colorFormat);
        int code = -1;
        if (source.type() == CV_8UC3) {
            code = format == int(util::ColorCode::BGR) ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY;
        } else if (source.type() == CV_8UC4) {
            code = format == int(util::ColorCode::BGRA) ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY;
        } else if (source.type() != CV_8UC1) {
            if (!warnedType) {
                warnedType = true;
                util::warn("Brightness matching needs 8-bit images; camera %d's are left as they are.", camera);
            }
            return nullptr;
        }
        std::shared_ptr<util::Bitmap> out = grey.next();
        if (code < 0) {
            source.copyTo(out->getMat());
        } else {
            cv::cvtColor(source, out->getMat(), code);
        }
        return out;
    }

    const bool stereo;
    const double rate;
    cv::Mat reference;
    bool warnedType = false;
    ResultBitmaps grey;
    util::RateLimitedWarning dropWarning{1.0};
};

// ---------------------------------------------------------------------------

/// Flips an atomic switch; returns the new state.
bool flip(std::atomic<bool> &flag) {
    bool old = flag.load();
    while (!flag.compare_exchange_weak(old, !old)) {
    }
    return !old;
}

class InputFilterGnssPauseImpl final : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> upstream) : upstream(std::move(upstream)) {
        LUMORIX_ASSERT(this->upstream != nullptr, 3105);
    }
    std::string name() const override { return "GnssPause"; }
    const InputFilter *upstreamFilter() const override { return upstream.get(); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (paused.load(std::memory_order_relaxed)) {
            record.gnss.reset();
            record.externalPose.reset();
        }
        return true;
    }

    bool toggle() override { return flip(paused); }

private:
    std::shared_ptr<InputFilter> upstream;
    std::atomic<bool> paused{false};
};

class InputFilterSimulatedOcclusionImpl final : public InputFilterSimulatedOcclusion {
public:
    explicit InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> upstream)
        : upstream(std::move(upstream)), darkened("Replay occluded images") {
        LUMORIX_ASSERT(this->upstream != nullptr, 3106);
    }
    std::string name() const override { return "SimulatedOcclusion"; }
    const InputFilter *upstreamFilter() const override { return upstream.get(); }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (occluded.load(std::memory_order_relaxed) && record.images) {
            for (auto &entry : *record.images) {
                if (!hasPixels(entry.second)) continue;
                std::shared_ptr<util::Bitmap> result = darkened.next();
                entry.second->getMat().convertTo(result->getMat(), -1, double(0.05f), 0.0);
                entry.second = std::move(result);
            }
        }
        return true;
    }

    bool toggle() override { return flip(occluded); }

private:
    std::shared_ptr<InputFilter> upstream;
    std::atomic<bool> occluded{false};
    ResultBitmaps darkened;
};

}  // namespace

// ---------------------------------------------------------------------------

std::map<PauseKind, std::vector<PauseWindow>> parsePauseData(const std::string &text) {
    std::map<PauseKind, std::vector<PauseWindow>> windows;
    std::vector<std::string> groups;
    util::split(text, groups, ':');
    std::vector<std::string> tokens;
    for (const std::string &group : groups) {
        tokens.clear();
        util::split(group, tokens, ',');
        if (tokens.size() % 2 == 0) {
            util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
            continue;
        }
        PauseKind kind;
        if (!pauseKindOf(tokens[0], &kind)) {
            util::warn("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
            continue;
        }
        std::vector<PauseWindow> &list = windows[kind];
        for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
            PauseWindow window;
            window.start = std::stod(tokens[i]);
            window.end = tokens[i + 1] == "end" ? -1.0 : std::stod(tokens[i + 1]);
            if (window.end != -1.0 && window.start > window.end) {
                util::warn("-pauseData end time %f before start time %f for `%s`.", window.end, window.start,
                           tokens[0].c_str());
                continue;
            }
            list.push_back(window);
        }
    }
    return windows;
}

std::unique_ptr<InputFilter> InputFilter::buildRepeatInput(std::shared_ptr<InputFilter> upstream, int passes) {
    return std::make_unique<FilterRepeatInput>(std::move(upstream), passes);
}

std::unique_ptr<InputFilter> InputFilter::buildReadImages(std::shared_ptr<InputFilter> upstream,
                                                          std::vector<int> *cameras,
                                                          std::unique_ptr<replay::ReplayVideoSetup> videos,
                                                          bool readImages, bool secondCameraUpsideDown) {
    return std::make_unique<FilterReadImages>(std::move(upstream), cameras, std::move(videos), readImages,
                                              secondCameraUpsideDown);
}

std::unique_ptr<InputFilter> InputFilter::buildConsecutiveCheck(std::shared_ptr<InputFilter> upstream) {
    return std::make_unique<FilterConsecutiveCheck>(std::move(upstream));
}

std::unique_ptr<InputFilter> InputFilter::buildFrameSub(std::shared_ptr<InputFilter> upstream, int step) {
    return std::make_unique<FilterFrameSub>(std::move(upstream), step);
}

std::unique_ptr<InputFilter> InputFilter::buildImuSub(std::shared_ptr<InputFilter> upstream, int step) {
    return std::make_unique<FilterImuSub>(std::move(upstream), step);
}

std::unique_ptr<InputFilter> InputFilter::buildPauseData(std::shared_ptr<InputFilter> upstream,
                                                         const std::string &pauseData) {
    return std::make_unique<FilterPauseData>(std::move(upstream), pauseData);
}

std::unique_ptr<InputFilter> InputFilter::buildSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds) {
    return std::make_unique<FilterSkipUntil>(std::move(upstream), seconds);
}

std::unique_ptr<InputFilter> InputFilter::buildMaxFrames(std::shared_ptr<InputFilter> upstream,
                                                         std::uint64_t maxFrames) {
    return std::make_unique<FilterMaxFrames>(std::move(upstream), maxFrames);
}

std::unique_ptr<InputFilter> InputFilter::buildMatchIntensities(std::shared_ptr<InputFilter> upstream, bool stereo,
                                                                const TrackerParameters &parameters) {
    return std::make_unique<FilterMatchIntensities>(std::move(upstream), stereo, parameters.matchIntensitiesRate);
}

std::unique_ptr<InputFilterGnssPause> InputFilterGnssPause::build(std::shared_ptr<InputFilter> upstream) {
    return std::make_unique<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::unique_ptr<InputFilterSimulatedOcclusion> InputFilterSimulatedOcclusion::build(
    std::shared_ptr<InputFilter> upstream) {
    return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(upstream));
}

}  // namespace odometry
