/*
 * Records a session into a folder: sensor, pose and frame data become lines of JSON in data.jsonl,
 * while images go to a VideoRecorder. A record call copies what its line needs, hands images to
 * the video recorder on the calling thread, and queues a job that a single writer thread turns
 * into text. That thread alone advances the frame and camera counters, so the numbers follow the
 * order of the queue. Calibration, configuration and descriptor data go to files of their own,
 * written whole. close() finishes the videos, drains the queue, stops the thread and returns what
 * could not be written.
 */
#include "recorder/recorder.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lumorix/vio_output.hpp"
#include "parameters/parameters.hpp"
#include "recorder/video_recorder.hpp"
#include "util/bitmap.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"
#include "util/worker.hpp"

namespace recorder {

using lumorix::ColorFormat;
using nlohmann::json;

// Several formats share one name: 2, 3 and the two BGR codes are all written as "rgb", so the line
// does not tell them apart. 0 stands for no image and gives "none".
const char *colorFormatName(int colorFormat) {
    switch (colorFormat) {
    case 0: return "none";
    case 1: return "gray";
    case 2:
    case 3:
    case int(util::ColorCode::BGR):
    case int(util::ColorCode::BGRA): return "rgb";
    case 4: return "rgba";
    case 7: return "gray16";
    default: LUMORIX_FATAL("Unsupported recorder color format %d", colorFormat);
    }
}

// Repacks records from the caller's stride to the file's smaller one. The first 76 bytes are
// copied as they are, then one byte each from offsets 76 and 80, so the fifth field keeps its low
// byte only. With a count of 0 the loop never reads `records`, which may then be null.
std::vector<std::uint8_t> freakFileRecords(const void *records, std::size_t count) {
    std::vector<std::uint8_t> out(count * kFreakFileRecordBytes);
    const std::uint8_t *in = static_cast<const std::uint8_t *>(records);
    for (std::size_t i = 0; i < count; ++i, in += kFreakInputRecordBytes) {
        std::uint8_t *record = out.data() + i * kFreakFileRecordBytes;
        std::memcpy(record, in, 76);
        record[76] = in[76];
        record[77] = in[80];  // low byte of the little-endian fifth field
    }
    return out;
}

Recorder::~Recorder() = default;

namespace {

// Writes `size` bytes (a file of its own, or `text` plus a newline); on a
// failure returns "Couldn't write <path>: <reason>", warned.
std::string writeWholeFile(const std::string &path, const void *data, std::size_t size, bool newline) {
    // Cleared first so that the error kept below comes from these calls and not from something
    // earlier on this thread.
    errno = 0;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    bool ok = file && (size == 0 || std::fwrite(data, 1, size, file) == size) &&
              (!newline || std::fputc('\n', file) != EOF);
    // Taken before fclose, which may overwrite errno with a value of its own.
    int error = errno;
    if (file) {
        errno = 0;
        // fwrite may only have filled the stdio buffer, so a full device can show up first when
        // fclose flushes it. The file is closed after a failed write too, but then the first error
        // is the one reported.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            error = errno;
        }
    }
    if (ok) return "";
    const std::string message = "Couldn't write " + path + ": " + reasonOf(error);
    // The message is passed as an argument because the path in it may hold a percent sign, which
    // would be read as a format.
    util::warn("%s", message.c_str());
    return message;
}

json vec3(const lumorix::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json quaternion(const lumorix::Quaternion &q) { return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

json matrix3(const lumorix::Matrix3d &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back({row[0], row[1], row[2]});
    return rows;
}

json monoFeatures(const std::vector<lumorix::MonocularFeature> &features) {
    json out = json::array();
    for (const auto &f : features) {
        // nlohmann reads a brace list whose pairs start with a string as an object and a plain
        // list of numbers as an array, so a feature with id 7 becomes {"id":7,"point":[x,y]}.
        out.push_back({{"id", f.id}, {"point", {double(f.point.x), double(f.point.y)}}});
    }
    return out;
}

// Intrinsics held by value, so that a queued job does not depend on the caller's pointer after the
// record call has returned.
struct SharedIntrinsics {
    bool present = false;
    Intrinsics values;
};

SharedIntrinsics copyIntrinsics(const Intrinsics *intrinsics) {
    SharedIntrinsics out;
    // Intrinsics count as given when either the x focal length or the x principal point is
    // positive. A null pointer or a zeroed struct leaves `present` false, and the line then has no
    // cameraParameters.
    if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
        out.present = true;
        out.values = *intrinsics;
    }
    return out;
}

void addIntrinsics(json &entry, const SharedIntrinsics &intrinsics) {
    if (!intrinsics.present) return;
    const Intrinsics &i = intrinsics.values;
    entry["cameraParameters"] = {{"focalLengthX", i.focalLengthX},
                                 {"focalLengthY", i.focalLengthY},
                                 {"principalPointX", i.principalPointX},
                                 {"principalPointY", i.principalPointY}};
}

// cameraInd, width and height when positive, colorFormat when not 0.
json cameraEntry(int cameraInd, int width, int height, int colorFormat) {
    json entry = json::object();
    entry["cameraInd"] = cameraInd;
    if (width > 0) entry["width"] = width;
    if (height > 0) entry["height"] = height;
    if (colorFormat != 0) entry["colorFormat"] = colorFormatName(colorFormat);
    return entry;
}

void markMissing(json &entry, bool missing) {
    if (missing) entry["missingBitmap"] = true;
}

// Locking: `videoMutex` covers a video call together with the stored() queries about it, and the
// writer's lock covers `jobs` and `writing`. frameDrop takes the writer's lock while `videoMutex`
// is held, so the opposite order must not appear. Jobs run without the writer's lock and take
// neither `videoMutex` nor `closeMutex`; close() waits for them while holding `closeMutex`, so a
// job that took it would deadlock.
class RecorderImpl : public Recorder {
public:
    RecorderImpl(const std::string &folder, const odometry::Parameters &parameters)
        : folder(folder), linesPath(folder + "/data.jsonl") {
        // O_TRUNC discards an earlier recording in the same folder. O_CLOEXEC keeps the descriptor
        // out of programs this process starts, such as the encoders.
        fd = ::open(linesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error(util::escapeInvalidUtf8("Couldn't open file in " + folder));
        const std::string version = "{\"version\":\"1.0.0\"}\n";
        // Written directly, as the writer thread does not exist yet. On a failure the descriptor
        // is closed by hand before the throw, because the destructor does not run for an object
        // whose constructor threw.
        const int error = writeBytes(version.data(), version.size());
        if (error) {
            ::close(fd);
            throw std::runtime_error(util::escapeInvalidUtf8("Couldn't write " + linesPath + ": " + reasonOf(error)));
        }
        // The header line counts as written (20 bytes), so cutting the file back after a later
        // failure keeps it.
        linesBytes = version.size();
        video = VideoRecorder::build(folder, parameters.odometry.videoRecordingEncoder,
                                     parameters.odometry.videoRecordingExtension,
                                     parameters.odometry.recordRawFrames);
        // Created last, in the constructor's body: the thread uses members declared after
        // `writer`, such as `line` and `frameCounter`, and these are initialised by now.
        writer = std::make_unique<util::Worker>(
            "RecJSONL", [this](util::Worker &worker) { writeLines(worker); }, util::Worker::OnError::FATAL);
    }

    // The thread must be stopped before the members it uses are destroyed. The failures close()
    // returns are dropped here, so a caller who wants them calls close() first.
    ~RecorderImpl() override { close(); }

    std::vector<std::string> close() override {
        // fork() copies the object but not the writer thread, so waiting for the queue in a child
        // would never end. The process id tells the two apart.
        if (::getpid() != ownerPid) {
            // A forked child: the writer thread is not here (nor are the
            // encoders' pipes), and the buffers copied from the parent must
            // not reach the parent's files again: all is left as it is.
            closed = true;
            // Set to null by an earlier close() in this child, so the second call, for example
            // from the destructor, has nothing left to do. Both objects are released rather than
            // deleted so that their destructors do not run in the child.
            if (!writer) return {};
            (void)writer.release();
            std::lock_guard<std::mutex> lock(videoMutex);
            (void)video.release();
            // Leaves a closed recorder behind instead of null, since the record methods call
            // `video` without checking it. Their post() calls return early on `closed`, before
            // touching the null `writer`.
            video = VideoRecorder::build(folder, "", "", true);
            video->close();  // refuses frames
            return {};
        }
        // A second thread calling close() waits here until the first has finished, then gets an
        // empty list: failures are returned once.
        std::lock_guard<std::mutex> closing(closeMutex);
        // Set before the queue is drained, so post() turns new lines away and the wait below can
        // come to an end.
        if (closed.exchange(true)) return {};
        // Encoders finish their files first; then every queued line is written.
        std::vector<std::string> failures;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            failures = video->close();
        }
        {
            auto lock = writer->lock();
            // Both conditions are needed: the last job leaves `jobs` before it runs, so an empty
            // queue alone could mean that a line is still being written.
            writer->wait(lock, [this] { return jobs.empty() && !writing; });
        }
        // The failure fields of data.jsonl belong to the writer thread and have no lock, so they
        // are read only after it has been closed.
        writer->close();
        errno = 0;
        // An error that the system reports only at close still counts, unless an earlier one is
        // already kept. If this is the sole failure, the text ends in "(0 lines not written)".
        if (::close(fd) != 0 && linesFailure.empty()) {
            linesFailure = "Couldn't write " + linesPath + ": " + reasonOf(errno);
            util::warn("%s", linesFailure.c_str());
        }
        fd = -1;
        if (!linesFailure.empty()) {
            failures.push_back(linesFailure + " (" + std::to_string(linesLost) + " lines not written)");
        }
        // The result lists video failures first, then the one for data.jsonl, then those of the
        // separate files.
        std::lock_guard<std::mutex> lock(filesMutex);
        failures.insert(failures.end(), fileFailures.begin(), fileFailures.end());
        return failures;
    }

    // The captures are by value because the job may run after the call has returned. The lines
    // built directly as text have their keys in alphabetical order, which is also the order of the
    // default nlohmann objects used for the other lines.
    void recordAcc(double t, const lumorix::Vector3d &v) override { post([=] { imuLine("accelerometer", t, v); }); }

    void recordGyro(double t, const lumorix::Vector3d &v) override { post([=] { imuLine("gyroscope", t, v); }); }

    void recordGnss(double t, const lumorix::WgsCoordinates &position, const lumorix::Matrix3d &covariance,
                    double accuracy) override {
        post([=] {
            std::string &out = begin();
            out += "{\"gps\":{\"accuracy\":";
            util::appendJsonNumber(out, accuracy);
            out += ",\"altitude\":";
            util::appendJsonNumber(out, position.altitude);
            out += ",\"enuPositionCovariance\":";
            // Passes the matrix as nine numbers starting at its first row, which relies on the
            // rows of Matrix3d lying directly one after another.
            util::appendJsonMatrix(out, covariance[0].data(), 3, 3);
            out += ",\"latitude\":";
            util::appendJsonNumber(out, position.latitude);
            out += ",\"longitude\":";
            util::appendJsonNumber(out, position.longitude);
            out += "},\"time\":";
            util::appendJsonNumber(out, t);
            out += '}';
            writeLine(out);
        });
    }

    void recordAltitude(double t, float altitude) override {
        post([=] {
            std::string &out = begin();
            out += "{\"sensor\":{\"type\":\"altitude\",\"values\":[";
            util::appendJsonNumber(out, double(altitude));
            out += "]},\"time\":";
            util::appendJsonNumber(out, t);
            out += '}';
            writeLine(out);
        });
    }

    void recordVps(double t, const std::vector<lumorix::CameraRayTo3DMatch> &matches) override {
        post([=] {
            json points = json::array(), rays = json::array();
            for (const auto &m : matches) {
                points.push_back({m.point.x, m.point.y, m.point.z});
                rays.push_back({m.ray.x, m.ray.y, m.ray.z});
            }
            writeJson({{"time", t}, {"vps", {{"points", std::move(points)}, {"rays", std::move(rays)}}}});
        });
    }

    void recordMonoFrame(double t, int width, int height, const std::uint8_t *image, const Intrinsics *intrinsics,
                         ColorFormat format, double fps) override {
        bool stored = false;
        // The pixels are handed over here and not captured by the job, so the caller's buffer is
        // not needed by the queue. A frame the video recorder does not store still gets its line,
        // preceded by a droppedFrame line.
        if (image) {
            std::lock_guard<std::mutex> lock(videoMutex);
            stored = video->recordMonoFrame(width, height, image, format, fps);
            if (!stored) frameDrop(t);
        }
        // 0 makes cameraEntry leave out colorFormat. A call without an image also leaves `stored`
        // false, so its entry is marked missingBitmap.
        const int colorFormat = image ? int(format) : 0;
        const SharedIntrinsics copied = copyIntrinsics(intrinsics);
        post([=] {
            json entry = cameraEntry(0, width, height, colorFormat);
            addIntrinsics(entry, copied);
            markMissing(entry, !stored);
            writeFrame(t, json::array({std::move(entry)}));
        });
    }

    void recordMonoFeatures(double t, int width, int height, const lumorix::MonocularFeature *features,
                            std::size_t count) override {
        // A null pointer gives an empty list whatever `count` says: the range is then null to
        // null.
        std::vector<lumorix::MonocularFeature> copied(features, features + (features ? count : 0));
        post([=, copied = std::move(copied)] {
            json entry = cameraEntry(0, width, height, 0);
            entry["features"] = monoFeatures(copied);
            writeFrame(t, json::array({std::move(entry)}));
        });
    }

    void recordStereoFeatures(double t, int width, int height, const lumorix::StereoFeature *features,
                              std::size_t count) override {
        std::vector<lumorix::StereoFeature> copied(features, features + (features ? count : 0));
        post([=, copied = std::move(copied)] {
            json entries = json::array();
            // Each feature is written twice under the same id, once in the entry of camera 0 with
            // its left point and once in that of camera 1 with its right point; the id is what
            // joins the two.
            for (int camera = 0; camera < 2; ++camera) {
                json entry = cameraEntry(camera, width, height, 0);
                json list = json::array();
                for (const auto &f : copied) {
                    const lumorix::PixelCoordinates &p = camera == 0 ? f.left : f.right;
                    list.push_back({{"id", f.id}, {"point", {double(p.x), double(p.y)}}});
                }
                entry["features"] = std::move(list);
                entries.push_back(std::move(entry));
            }
            writeFrame(t, std::move(entries));
        });
    }

    void recordStereoFrame(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
                           const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics, ColorFormat format,
                           double fps) override {
        bool stored[2] = {false, false};
        if (left || right) {
            std::lock_guard<std::mutex> lock(videoMutex);
            // A refusal queues one droppedFrame line for the pair, while stored() tells which side
            // is missing. It is asked under the same lock, as another thread's video call could
            // otherwise change the answer.
            if (!video->recordStereoFrames(width, height, left, right, format, fps)) frameDrop(t);
            stored[0] = video->stored(0);
            stored[1] = video->stored(1);
        }
        const int formats[2] = {left ? int(format) : 0, right ? int(format) : 0};
        const SharedIntrinsics intrinsics[2] = {copyIntrinsics(leftIntrinsics), copyIntrinsics(rightIntrinsics)};
        post([=] {
            json entries = json::array();
            for (int camera = 0; camera < 2; ++camera) {
                json entry = cameraEntry(camera, width, height, formats[camera]);
                addIntrinsics(entry, intrinsics[camera]);
                // Taken inside the job, on the writer thread, so that the numbers follow the order
                // of the lines. An entry marked as missing uses up a number too.
                entry["number"] = nextCameraNumber(camera);
                markMissing(entry, !stored[camera]);
                entries.push_back(std::move(entry));
            }
            writeFrame(t, std::move(entries));
        });
    }

    void recordDepthFeatures(double t, int width, int height, const lumorix::MonocularFeature *features,
                             std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat,
                             const std::uint8_t *image1, const std::uint8_t *image2, ColorFormat format,
                             double depthScale, double fps) override {
        unsigned stored = 0;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            // The size is passed twice, for the images and for the depth map, because here both
            // share one resolution. Stream 0 is the depth and streams 1 and 2 are the images, the
            // same indices that the entries get as cameraInd.
            if (!video->recordDepthAndImages(width, height, width, height, depth, depthFormat, image1, image2,
                                             format, fps)) {
                frameDrop(t);
            }
            stored = storedMask(3);
        }
        recordStereoDepthFeatures(t, width, height, features, count, depth, depthFormat, format, depthScale, 0, 1, 2,
                                  stored);
    }

    void recordUnalignedStereoDepth(double t, int width, int height, const lumorix::MonocularFeature *features,
                                    std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth,
                                    ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
                                    ColorFormat format, double fps) override {
        unsigned stored = 0;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            if (!video->recordDepthAndImages(width, height, depthWidth, depthHeight, depth, depthFormat, image,
                                             nullptr, format, fps)) {
                frameDrop(t);
            }
            stored = storedMask(2);
        }
        std::vector<lumorix::MonocularFeature> copied(features, features + (features ? count : 0));
        const bool hasDepth = depth != nullptr;
        const int depthFormatValue = hasDepth ? int(depthFormat) : 0;
        post([=, copied = std::move(copied)] {
            json depthEntry = json::object();
            depthEntry["cameraInd"] = 0;
            depthEntry["type"] = "depth";
            depthEntry["depthWidth"] = depthWidth;
            depthEntry["depthHeight"] = depthHeight;
            depthEntry["width"] = width;
            depthEntry["height"] = height;
            depthEntry["hasDepth"] = hasDepth;
            depthEntry["colorFormat"] = colorFormatName(depthFormatValue);
            depthEntry["depthScale"] = depthScale;
            depthEntry["aligned"] = false;
            depthEntry["features"] = monoFeatures(copied);
            // The depth entry carries the number of its frame line, as writeFrame advances the
            // counter only afterwards. The colour entry has a counter per camera instead, and the
            // two can differ.
            depthEntry["number"] = frameCounter;
            // Depth that was never given shows as hasDepth false and not as a missing bitmap. With
            // `stored` at 2, stream 0 was lost and stream 1 kept: given depth is marked missing
            // and the image is not.
            markMissing(depthEntry, hasDepth && !(stored & 1u));
            json entries = json::array({std::move(depthEntry)});
            // The format, not the image pointer, decides whether a colour entry is written.
            if (format != ColorFormat::NONE) {
                json entry = cameraEntry(1, width, height, int(format));
                entry["number"] = nextCameraNumber(1);
                markMissing(entry, !(stored & 2u));
                entries.push_back(std::move(entry));
            }
            writeFrame(t, std::move(entries));
        });
    }

    void recordColorDepthFrame(double t, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                               const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat,
                               ColorFormat depthFormat, double depthScale, double fps, bool aligned) override {
        recordRGBDFrame(aligned, t, colorWidth, colorHeight, depthWidth, depthHeight, color, depth, colorFormat,
                        depthFormat, depthScale, fps);
    }

    void recordStereoDepthFeaturePair(double t, int width, int height, const lumorix::MonocularFeature *features1,
                                      const lumorix::MonocularFeature *features2, std::size_t count1,
                                      std::size_t count2, const std::uint8_t *depth1, const std::uint8_t *depth2,
                                      ColorFormat depthFormat, const std::uint8_t *image1a,
                                      const std::uint8_t *image1b, const std::uint8_t *image2a,
                                      const std::uint8_t *image2b, ColorFormat format, double depthScale,
                                      double fps) override {
        unsigned stored = 0;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            if (!video->recordStereoDepthAndImages(width, height, width, height, depth1, depth2, depthFormat, image1a,
                                                   image1b, image2a, image2b, format, fps)) {
                frameDrop(t);
            }
            // The two sets share one video call and one mask: bits 0 to 2 are the first depth map
            // and its images, bits 3 to 5 the second. The two calls below queue a frame line each,
            // with the same time.
            stored = storedMask(6);
        }
        recordStereoDepthFeatures(t, width, height, features1, count1, depth1, depthFormat, format, depthScale, 0, 1,
                                  2, stored);
        recordStereoDepthFeatures(t, width, height, features2, count2, depth2, depthFormat, format, depthScale, 3, 4,
                                  5, stored);
    }

    void recordFrameSet(const lumorix::InputFrameSet &frameSet, double fps) override {
        struct FrameCopy {
            int width, height, colorFormat;
            bool isDepth, stored;
            float depthScale;
            std::vector<lumorix::MonocularFeature> features;
            bool hasFreak = false;
            std::vector<std::uint8_t> freak;
        };
        std::vector<FrameCopy> frames;
        // A null frame array counts as no frames; the set then still gets a line, with an empty
        // "frames" array.
        const std::size_t n = frameSet.frames ? frameSet.frameCount : 0;
        frames.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const lumorix::InputFrame &in = frameSet.frames[k];
            FrameCopy copy{in.width, in.height, in.data ? in.colorFormat : 0, in.isDepth, false, in.depthScale, {},
                           false, {}};
            if (in.data) {
                // Locked for one frame at a time, so video calls of other threads may come in
                // between the frames of a set. A frame that is not stored queues its droppedFrame
                // line at once, ahead of the line for the set.
                std::lock_guard<std::mutex> lock(videoMutex);
                copy.stored = video->recordFrame(in.width, in.height, static_cast<const std::uint8_t *>(in.data),
                                                 ColorFormat(in.colorFormat), in.isDepth, fps, int(k), in.stride);
                if (!copy.stored) frameDrop(frameSet.time);
            }
            if (in.isDepth && in.features) copy.features.assign(in.features, in.features + in.featureCount);
            if (in.extraData && in.extraDataType == 7) {
                copy.hasFreak = true;
                // With null data the count is taken as 0. `hasFreak` stays true, so a colour entry
                // still names a descriptor file, which is then empty.
                copy.freak = freakFileRecords(in.extraData->data, in.extraData->data ? in.extraData->count : 0);
            }
            frames.push_back(std::move(copy));
        }
        const double t = frameSet.time;
        post([this, t, frames = std::move(frames)] {
            json entries = json::array();
            for (std::size_t k = 0; k < frames.size(); ++k) {
                const FrameCopy &f = frames[k];
                json entry = json::object();
                entry["cameraInd"] = k;
                if (!f.isDepth) {
                    entry["colorFormat"] = colorFormatName(f.colorFormat);
                    if (f.hasFreak) {
                        // Must come before writeFrame: the file is named after `frameCounter`,
                        // which at this point is still the number of the line being built.
                        entry["descriptorPath"] = writeDescriptors(k, f.freak);
                        entry["width"] = f.width;
                        entry["height"] = f.height;
                    }
                } else {
                    entry["width"] = f.width;
                    entry["height"] = f.height;
                    entry["hasDepth"] = true;
                    entry["colorFormat"] = colorFormatName(f.colorFormat);
                    entry["depthScale"] = double(f.depthScale);
                    entry["aligned"] = true;
                    entry["features"] = monoFeatures(f.features);
                }
                markMissing(entry, !f.stored);
                entries.push_back(std::move(entry));
            }
            writeFrame(t, std::move(entries));
        });
    }

    void recordVioOutput(const std::shared_ptr<const lumorix::VioOutput> &output) override {
        if (!output) return;
        // Holding the shared pointer keeps the output alive until the writer thread has serialised
        // it, so the caller does not pay for building the text.
        post([this, output] {
            std::string &out = begin();
            out = output->asJson();
            writeLine(out);
        });
    }

    void recordPoseWithVelocity(const std::string &name, const lumorix::Pose &pose,
                                const lumorix::Vector3d &velocity) override {
        post([=] {
            // `name` is the caller's text and becomes a key, hence the variant that checks for
            // valid UTF-8.
            writeUserJson({{name,
                            {{"orientation", quaternion(pose.orientation)},
                             {"position", vec3(pose.position)},
                             {"velocity", vec3(velocity)}}},
                           {"time", pose.time}});
        });
    }

    void recordPose(const std::string &name, const lumorix::Pose &pose) override {
        post([=] {
            writeUserJson({{name, {{"orientation", quaternion(pose.orientation)}, {"position", vec3(pose.position)}}},
                           {"time", pose.time}});
        });
    }

    void recordExternalPose(const lumorix::Pose &pose, const lumorix::Matrix3d &positionCovariance,
                            double orientationVariance) override {
        post([=] {
            writeJson({{"externalPose",
                        {{"orientation", quaternion(pose.orientation)},
                         {"orientationVariance", orientationVariance},
                         {"position", vec3(pose.position)},
                         {"positionCovariance", matrix3(positionCovariance)}}},
                       {"time", pose.time}});
        });
    }

    void recordJsonString(const std::string &text) override {
        post([this, text] {
            // A throw here ends up in the handler that post() puts around the job: the line is
            // dropped with a warning and nothing of it reaches the file.
            const json parsed = json::parse(text);  // refuses text that is not JSON or not UTF-8
            const std::size_t newline = text.find('\n');
            std::string &out = begin();
            // Text without a newline is kept byte for byte, with its key order and number format.
            // A single newline at the end is cut, since writeLine adds one: for 8 characters with
            // the newline at 7, the first 7 are kept. A newline further in would split the line,
            // so the parsed value is written compactly instead; valid JSON has raw newlines only
            // between tokens, so no content is lost.
            if (newline == std::string::npos) {
                out = text;
                writeLine(out);
            } else if (newline + 1 == text.size()) {
                out.assign(text, 0, text.size() - 1);
                writeLine(out);
            } else {
                util::appendCompactJson(out, parsed);
                writeLine(out);
            }
        });
    }

    void recordJson(const nlohmann::json &value) override {
        post([this, value] { writeUserJson(value); });
    }

    // These copies bypass the queue and are on file, or have failed, when the call returns. A
    // later call replaces the file.
    void recordCalibrationJson(const std::string &text) override { writeTextCopy(folder + "/calibration.json", text); }
    void recordCalibration(const std::string &text) override { recordCalibrationJson(text); }
    void recordConfigurationJson(const std::string &text) override {
        writeTextCopy(folder + "/configuration.json", text);
    }
    void recordVioConfigYaml(const std::string &text) override { writeTextCopy(folder + "/vio_config.yaml", text); }

private:
    // The largest number of jobs that were waiting at once, the newly queued one included. A job
    // stops counting when it starts to run.
    std::size_t queueHighWaterMark() const override { return highWaterMark.load(std::memory_order_relaxed); }

    // A file of the folder written whole on the calling thread, with one newline added.
    void writeTextCopy(const std::string &path, const std::string &text) {
        keepFailure(writeWholeFile(path, text.data(), text.size(), true));
    }

    void keepFailure(std::string failure) {
        if (failure.empty()) return;
        // Needed because failures come both from calling threads and from the writer thread, which
        // writes the descriptor files.
        std::lock_guard<std::mutex> lock(filesMutex);
        fileFailures.push_back(std::move(failure));
    }

    // Queues a job for the writer thread. Jobs are kept in std::function, which needs a copyable
    // callable, so a lambda passed here cannot capture a move-only object such as a unique_ptr.
    template <class Job> void post(Job &&job) {
        if (closed.load()) return;  // closed meanwhile: nothing more is written
        const std::size_t waiting = queued.fetch_add(1, std::memory_order_relaxed) + 1;
        std::size_t mark = highWaterMark.load(std::memory_order_relaxed);
        // Raises the mark without a lock. A failed exchange reloads `mark`, so the loop ends as
        // soon as another thread has stored enough: with `waiting` at 5 and `mark` at 3, a rival's
        // 6 makes the exchange fail and 5 > 6 ends it.
        while (waiting > mark && !highWaterMark.compare_exchange_weak(mark, waiting, std::memory_order_relaxed)) {
        }
        {
            auto lock = writer->lock();
            jobs.emplace_back([this, job = std::forward<Job>(job)]() mutable {
                queued.fetch_sub(1, std::memory_order_relaxed);
                // The worker is set up to treat an escaping exception as fatal, so it is caught
                // here, and a bad line costs only itself.
                try {
                    job();
                } catch (const std::exception &e) {
                    util::warn("Recording: a line of %s/data.jsonl was dropped: %s", folder.c_str(), e.what());
                }
            });
        }
        // Called after the lock is released, so the woken thread does not have to wait for it at
        // once.
        writer->notify();
    }

    // The writer thread's loop: runs the queued jobs in order.
    void writeLines(util::Worker &worker) {
        auto lock = worker.lock();
        for (;;) {
            if (jobs.empty()) {
                // The lock is held here, so close() sees the empty queue and the idle writer
                // together; the notify wakes it if it is waiting for that.
                writing = false;
                worker.notify();
                // A false result is the signal to stop, and returning ends the thread's work.
                if (!worker.wait(lock, [this] { return !jobs.empty(); })) return;
            }
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            // Set under the same lock as the pop, so there is no moment when the queue looks empty
            // and the writer idle while a line is still to come.
            writing = true;
            // Runs unlocked, so record calls can keep queueing while the disk is slow.
            lock.unlock();
            job();
            // Frees what the job captured, such as feature lists, before the lock is taken again.
            job = nullptr;
            lock.lock();
        }
    }

    void frameDrop(double t) {
        post([this, t] {
            std::string &out = begin();
            out += "{\"droppedFrame\":true,\"time\":";
            util::appendJsonNumber(out, t);
            out += '}';
            writeLine(out);
        });
    }

    // Bit k: the last video operation stored stream k.
    unsigned storedMask(int streams) const {
        // The caller holds `videoMutex` from the video call up to here. With streams 0 and 2
        // stored out of three, the result is 1 | 4 = 5.
        unsigned mask = 0;
        for (int k = 0; k < streams; ++k) {
            if (video->stored(k)) mask |= 1u << k;
        }
        return mask;
    }

    // One depth-feature frame line: the depth entry at stream `depthInd`, and
    // with a colour format the colour entries at `colorInd1` and `colorInd2`.
    void recordStereoDepthFeatures(double t, int width, int height, const lumorix::MonocularFeature *features,
                                   std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat,
                                   ColorFormat format, double depthScale, int depthInd, int colorInd1, int colorInd2,
                                   unsigned stored) {
        std::vector<lumorix::MonocularFeature> copied(features, features + (features ? count : 0));
        const bool hasDepth = depth != nullptr;
        const int depthFormatValue = hasDepth ? int(depthFormat) : 0;
        post([=, copied = std::move(copied)] {
            json depthEntry = json::object();
            depthEntry["cameraInd"] = depthInd;
            depthEntry["type"] = "depth";
            depthEntry["width"] = width;
            depthEntry["height"] = height;
            depthEntry["hasDepth"] = hasDepth;
            depthEntry["colorFormat"] = colorFormatName(depthFormatValue);
            depthEntry["depthScale"] = depthScale;
            depthEntry["aligned"] = true;
            depthEntry["features"] = monoFeatures(copied);
            depthEntry["number"] = frameCounter;
            // The shift binds tighter than the &. For the second set of a pair, with `stored` at
            // 55 (binary 110111) and `depthInd` at 3, 55 >> 3 is 6, whose lowest bit is 0: the
            // depth is marked missing. Streams 4 and 5 give 3 and 1, so both images count as
            // stored.
            markMissing(depthEntry, hasDepth && !(stored >> depthInd & 1u));
            json entries = json::array({std::move(depthEntry)});
            if (format != ColorFormat::NONE) {
                // A colour format gives both entries, even when one of the images was not passed.
                for (int camera : {colorInd1, colorInd2}) {
                    json entry = cameraEntry(camera, width, height, int(format));
                    entry["number"] = nextCameraNumber(camera);
                    markMissing(entry, !(stored >> camera & 1u));
                    entries.push_back(std::move(entry));
                }
            }
            writeFrame(t, std::move(entries));
        });
    }

    void recordRGBDFrame(bool aligned, double t, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                         const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat,
                         ColorFormat depthFormat, double depthScale, double fps) {
        unsigned stored = 0;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            if (!video->recordRGBDFrame(colorWidth, colorHeight, depthWidth, depthHeight, color, depth, colorFormat,
                                        depthFormat, fps)) {
                frameDrop(t);
            }
            // Here stream 0 is the colour image and stream 1 the depth map, the reverse of the
            // depth-feature methods, and the entries below follow that order.
            stored = storedMask(2);
        }
        post([=] {
            json colorEntry = json::object();
            colorEntry["cameraInd"] = 0;
            colorEntry["type"] = "depth";
            colorEntry["width"] = colorWidth;
            colorEntry["height"] = colorHeight;
            colorEntry["colorFormat"] = colorFormatName(int(colorFormat));
            markMissing(colorEntry, !(stored & 1u));
            json depthEntry = json::object();
            depthEntry["cameraInd"] = 1;
            depthEntry["type"] = "depth";
            depthEntry["width"] = depthWidth;
            depthEntry["height"] = depthHeight;
            depthEntry["hasDepth"] = true;
            depthEntry["colorFormat"] = colorFormatName(int(depthFormat));
            depthEntry["depthScale"] = depthScale;
            depthEntry["aligned"] = aligned;
            depthEntry["number"] = frameCounter;
            depthEntry["features"] = json::array();
            markMissing(depthEntry, !(stored & 2u));
            writeFrame(t, json::array({std::move(colorEntry), std::move(depthEntry)}));
        });
    }

    // Writer thread from here on.

    std::string &begin() {
        // One buffer serves all lines and keeps its capacity between them. Clearing it also
        // removes text left by a job that threw halfway. The reference is good for one line at a
        // time: the next begin() empties the same string.
        line.clear();
        return line;
    }

    void imuLine(const char *type, double t, const lumorix::Vector3d &v) {
        std::string &out = begin();
        out += "{\"sensor\":{\"type\":\"";
        // Inserted without escaping, so it has to be a plain literal like those the callers pass.
        // The finished line reads {"sensor":{"type":"gyroscope","values":[x,y,z]},"time":t}.
        out += type;
        out += "\",\"values\":";
        const double values[3] = {v.x, v.y, v.z};
        util::appendJsonArray(out, values, 3);
        out += "},\"time\":";
        util::appendJsonNumber(out, t);
        out += '}';
        writeLine(out);
    }

    void writeJson(const json &value) {
        std::string &out = begin();
        util::appendCompactJson(out, value);
        writeLine(out);
    }

    // A value holding caller's text: refused unless it is valid UTF-8.
    void writeUserJson(const json &value) {
        std::string &out = begin();
        util::appendCompactJson(out, value);
        // Checked on the finished text but before writeLine, so a refused value leaves no trace in
        // the file; post() catches the exception and warns.
        if (!util::isValidUtf8(out)) throw std::invalid_argument("text that is not valid UTF-8");
        writeLine(out);
    }

    void writeFrame(double t, json entries) {
        json frame = json::object();
        frame["frames"] = std::move(entries);
        frame["number"] = frameCounter;
        frame["time"] = t;
        // The number is used up before the line is written, whether or not the write succeeds.
        // Whatever refers to the current frame must therefore be built before this call.
        ++frameCounter;
        writeJson(frame);
    }

    // Counts from 0 for each camera, over the entries that ask for a number. Mono lines do not
    // ask, so a mono line followed by a stereo line gives the second line number 1 but its two
    // cameras number 0.
    int nextCameraNumber(int camera) {
        auto found = cameraNumbers.find(camera);
        if (found == cameraNumbers.end()) {
            cameraNumbers.emplace(camera, 0);
            return 0;
        }
        return ++found->second;
    }

    // Writes the descriptor file of frame-set position `k` for the current frame
    // line; returns its path relative to the folder.
    std::string writeDescriptors(std::size_t k, const std::vector<std::uint8_t> &records) {
        char name[32];
        // For position 0 and frame 12 the path is freak1/00000012.bin. The longest int makes 15
        // characters, so the buffer suffices.
        std::snprintf(name, sizeof name, "%08d.bin", frameCounter);
        const std::string subfolder = "freak" + std::to_string(k + 1);
        const std::string relative = subfolder + "/" + name;
        const std::string directory = folder + "/" + subfolder;
        if (!util::isDirectory(directory) && !util::createDirectories(directory)) {
            // A warning is enough here: if the folder is really absent, opening the file below
            // fails and that failure is kept for close().
            util::warn("Couldn't create %s", directory.c_str());
        }
        const std::string path = folder + "/" + relative;
        keepFailure(writeWholeFile(path, records.data(), records.size(), false));
        // Written once per recording, with the first descriptor file. The layout it names, 64
        // bytes, three floats and two bytes, matches the 76 copied bytes and the two single ones
        // of freakFileRecords.
        if (!wroteDescriptorInfo) {
            wroteDescriptorInfo = true;
            writeTextCopy(folder + "/info.json", "{\"data\":[{\"binary layout\":\"64BfffBB\",\"name\":\"freak1/\"}]}");
        }
        return relative;
    }

    // Writes every byte; 0, or the errno of the failing call.
    int writeBytes(const char *data, std::size_t size) {
        // write() may take only part of the data, for instance up to a file size limit, and report
        // the reason on the next call; so the rest is tried until it is done or fails.
        while (size > 0) {
            errno = 0;
            const ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) continue;
            // Falls back to EIO because a returned 0 would mean success to the caller.
            if (written <= 0) return errno ? errno : EIO;
            data += written;
            size -= std::size_t(written);
        }
        return 0;
    }

    // Appends the newline and writes the line in one call. After a failure
    // the file is cut back to its last whole line and no later line is
    // written: the file stays a whole prefix of the recording.
    bool writeLine(std::string &text) {
        // After the first failure lines are only counted, and close() reports the count.
        if (!linesFailure.empty()) {
            ++linesLost;
            return false;
        }
        text += '\n';
        const int error = writeBytes(text.data(), text.size());
        if (!error) {
            // Advanced only for a line written in full, so it is the offset just past the last
            // whole line.
            linesBytes += text.size();
            return true;
        }
        ++linesLost;
        linesFailure = "Couldn't write " + linesPath + ": " + reasonOf(error);
        util::warn("%s; the later lines of the recording are dropped.", linesFailure.c_str());
        // If a 150-byte line fails after 100 bytes with `linesBytes` at 19900, the file is cut
        // from 20000 back to 19900. ftruncate does not move the file offset, hence the seek.
        if (::ftruncate(fd, off_t(linesBytes)) == 0) ::lseek(fd, off_t(linesBytes), SEEK_SET);
        return false;
    }

    const std::string folder;
    const std::string linesPath;
    // Taken at construction, so a forked child holds its parent's id and close() can notice the
    // difference.
    const pid_t ownerPid = ::getpid();
    int fd = -1;
    std::mutex closeMutex;
    std::atomic<bool> closed{false};
    std::mutex filesMutex;
    std::vector<std::string> fileFailures;  // filesMutex: copies and descriptor files not written
    // Also covers the stored() queries that belong to a video call.
    std::mutex videoMutex;
    std::unique_ptr<VideoRecorder> video;
    // Under the writer's lock: the jobs not started, and whether one runs.
    std::deque<std::function<void()>> jobs;
    bool writing = false;
    std::unique_ptr<util::Worker> writer;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> highWaterMark{0};

    // Writer thread only.
    std::string line;
    int frameCounter = 0;
    std::map<int, int> cameraNumbers;
    bool wroteDescriptorInfo = false;
    // Writer thread, then close(): data.jsonl's failure and what it cost.
    std::size_t linesBytes = 0;
    std::string linesFailure;
    std::size_t linesLost = 0;
};

}  // namespace

std::unique_ptr<Recorder> Recorder::build(const std::string &folder, const odometry::Parameters &parameters) {
    // The folder and the encoder are checked before the object is built, so a failure here leaves
    // an existing data.jsonl untouched.
    if (!util::createDirectories(folder)) {
        throw std::runtime_error(util::escapeInvalidUtf8("Couldn't open file in " + folder));
    }
    // Raw recording does not encode, so it works without ffmpeg.
    if (!parameters.odometry.recordRawFrames && !util::commandExists("ffmpeg")) {
        throw std::runtime_error("Recording requires `ffmpeg` to be installed.");
    }
    return std::unique_ptr<Recorder>(new RecorderImpl(folder, parameters));
}

}  // namespace recorder
