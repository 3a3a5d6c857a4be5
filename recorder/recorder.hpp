#ifndef LUMORIX_RECORDER_RECORDER_HPP
#define LUMORIX_RECORDER_RECORDER_HPP

// Writes a recording folder from a session's inputs so that it can be replayed:
//   data.jsonl          one compact JSON line per sample, frame or event, the
//                       first line {"version":"1.0.0"}
//   data.<ext>, dataN.<ext>  one video stream per camera (see video_recorder.hpp)
//   freakN/########.bin FREAK descriptors of frame-set frames, with info.json
//   calibration.json, configuration.json, vio_config.yaml  copies of the texts
//
// Every record operation copies its input on the caller's thread and hands
// camera images to the video recorder there; the JSON line is built and
// written by one writer thread ("RecJSONL"), in the order the operations were
// called. Operations may be called from any thread. close() (or destruction)
// closes the video streams (waiting for the encoders) and writes every line
// still queued.
//
// A file of the recording that could not be written whole is warned about
// when it is found, naming the file and the system's reason, and listed by
// close(): a video stream (see video_recorder.hpp), data.jsonl (a write or its
// close failing: the file is cut back to its last whole line and no later line
// is written), a copy of the calibration or configuration texts, a descriptor
// file.
//
// Camera entries carry only the keys of their own call. An entry whose camera
// image was not added to its video stream carries "missingBitmap": true, so a
// reader keeps every stream in step with the frame lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumorix/bitmap.hpp"
#include "lumorix/types.hpp"

namespace lumorix {
class VioOutput;
}

namespace odometry {
struct Parameters;
}

namespace recorder {

/// Pinhole intrinsics of one frame, pixels; -1 where unknown. Written only when
/// the focal length X or the principal point X is positive.
struct Intrinsics {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
};

class Recorder {
public:
    virtual ~Recorder();

    virtual void recordAcc(double t, const lumorix::Vector3d &acceleration) = 0;
    virtual void recordGyro(double t, const lumorix::Vector3d &angularRate) = 0;
    virtual void recordGnss(double t, const lumorix::WgsCoordinates &position,
                            const lumorix::Matrix3d &enuPositionCovariance, double accuracy) = 0;
    virtual void recordAltitude(double t, float altitude) = 0;
    virtual void recordVps(double t, const std::vector<lumorix::CameraRayTo3DMatch> &matches) = 0;
    virtual void recordMonoFrame(double t, int width, int height, const std::uint8_t *image,
                                 const Intrinsics *intrinsics, lumorix::ColorFormat format, double fps) = 0;
    virtual void recordMonoFeatures(double t, int width, int height, const lumorix::MonocularFeature *features,
                                    std::size_t count) = 0;
    virtual void recordStereoFeatures(double t, int width, int height, const lumorix::StereoFeature *features,
                                      std::size_t count) = 0;
    virtual void recordStereoFrame(double t, int width, int height, const std::uint8_t *left,
                                   const std::uint8_t *right, const Intrinsics *leftIntrinsics,
                                   const Intrinsics *rightIntrinsics, lumorix::ColorFormat format, double fps) = 0;
    virtual void recordDepthFeatures(double t, int width, int height, const lumorix::MonocularFeature *features,
                                     std::size_t count, const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                     const std::uint8_t *image1, const std::uint8_t *image2,
                                     lumorix::ColorFormat format, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double t, int width, int height, const lumorix::MonocularFeature *features,
                                            std::size_t count, int depthWidth, int depthHeight,
                                            const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                            double depthScale, const std::uint8_t *image, lumorix::ColorFormat format,
                                            double fps) = 0;
    virtual void recordColorDepthFrame(double t, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                       const std::uint8_t *color, const std::uint8_t *depth,
                                       lumorix::ColorFormat colorFormat, lumorix::ColorFormat depthFormat,
                                       double depthScale, double fps, bool aligned) = 0;
    virtual void recordStereoDepthFeaturePair(double t, int width, int height,
                                              const lumorix::MonocularFeature *features1,
                                              const lumorix::MonocularFeature *features2, std::size_t count1,
                                              std::size_t count2, const std::uint8_t *depth1,
                                              const std::uint8_t *depth2, lumorix::ColorFormat depthFormat,
                                              const std::uint8_t *image1a, const std::uint8_t *image1b,
                                              const std::uint8_t *image2a, const std::uint8_t *image2b,
                                              lumorix::ColorFormat format, double depthScale, double fps) = 0;
    virtual void recordFrameSet(const lumorix::InputFrameSet &frameSet, double fps) = 0;
    virtual void recordVioOutput(const std::shared_ptr<const lumorix::VioOutput> &output) = 0;
    virtual void recordPoseWithVelocity(const std::string &name, const lumorix::Pose &pose,
                                        const lumorix::Vector3d &velocity) = 0;
    virtual void recordPose(const std::string &name, const lumorix::Pose &pose) = 0;
    virtual void recordExternalPose(const lumorix::Pose &pose, const lumorix::Matrix3d &positionCovariance,
                                    double orientationVariance) = 0;
    /// Text that does not parse as JSON (or is not UTF-8) is warned about and dropped.
    virtual void recordJsonString(const std::string &json) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;
    virtual void recordCalibrationJson(const std::string &json) = 0;
    virtual void recordCalibration(const std::string &json) = 0;
    virtual void recordConfigurationJson(const std::string &json) = 0;
    virtual void recordVioConfigYaml(const std::string &yaml) = 0;

    /// Closes the recording: the video streams (waiting for the encoders),
    /// then every queued line is written and data.jsonl closed. Returns one
    /// message per file not written whole ("Couldn't write <path>: <reason>",
    /// data.jsonl's followed by the count of lines not written), each already
    /// warned. Operations after it record nothing; later calls return nothing.
    virtual std::vector<std::string> close() { return {}; }

    /// The most lines that were ever waiting for the writer thread at once
    /// (for benchmarks and diagnostics; the queue itself is unbounded).
    virtual std::size_t queueHighWaterMark() const { return 0; }

    /// Creates the folder (and its parents) and starts a recording there with
    /// the video settings of `parameters`. Throws std::runtime_error
    /// "Couldn't open file in <folder>" when the folder cannot be made or
    /// data.jsonl cannot be created, and "Recording requires `ffmpeg` to be
    /// installed." when videos are to be encoded and ffmpeg cannot be run,
    /// and "Couldn't write <folder>/data.jsonl: <reason>" when its first
    /// line cannot be written.
    static std::unique_ptr<Recorder> build(const std::string &folder, const odometry::Parameters &parameters);
};

/// The name a recording gives a colour format: 0 "none", 1 "gray", 2, 3, 5, 6
/// "rgb", 4 "rgba", 7 "gray16"; fatal for any other value.
const char *colorFormatName(int colorFormat);

/// Converts 84-byte FREAK records of the SDK (descriptor, x, y, third value,
/// fourth field, int fifth field) to the 78-byte records of descriptor files.
std::vector<std::uint8_t> freakFileRecords(const void *records, std::size_t count);

constexpr std::size_t kFreakInputRecordBytes = 84;
constexpr std::size_t kFreakFileRecordBytes = 78;

}  // namespace recorder

#endif
