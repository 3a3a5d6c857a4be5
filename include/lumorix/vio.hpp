#ifndef LUMORIX_VIO_HPP
#define LUMORIX_VIO_HPP

// The VIO session: built from configuration and calibration texts, fed with
// time-stamped sensor samples and camera frames, delivering one VioOutput per
// processed frame to the output callback.
//
// Inputs are called from the caller's thread(s); outputs arrive on the
// session's delivery thread. Every input may come from any thread, several at
// once, and from the output callback: frames, stereo frames, frame sets and
// tracked features are taken one at a time (each input call holds the
// session's frame lock until its frame set is made, then hands it to the
// odometry), and the odometry puts each stream into time order, so a frame
// given late is processed late, and one at the time of the frame given just
// before is discarded with a warning. Gyroscope and accelerometer may come
// from two threads. Without the "vio" processing thread (vioThread: false)
// the odometry runs inside the call that adds an IMU sample, one such call at
// a time (a second waits for the first); then, in blocking output mode
// (outputQueueOverwrite: false), adding IMU samples from an output callback
// is fatal ("Lumorix ERROR: addGyro called from an output callback: ..."),
// as the odometry run there would wait for that callback's own thread.
// Destroying the session waits for a running output callback to return.
//
// Fatal input errors (wrong stereo setting, negative frame numbers, ...) end
// the process after printing "Lumorix ERROR: <message>" on standard error.
// A stereo session whose calibration puts its stereo pair at one position
// (cameras less than 1 mm apart: a camera listed twice, as RGB-D calibrations
// do) refuses every stereo input (addStereoFrame, addStereoFeatures,
// addStereoFeaturesAndFrames, and addFrameSet for the first two frames that
// carry images or features) with std::invalid_argument naming the cameras,
// before recording it; RGB-D and depth inputs are taken, and the session goes
// on.
// A frame the session skips decides nothing: one at a time that is not a
// number (or infinite) is skipped with a warning, after recording, before it
// is measured, counted or made into a frame set, so the image size and
// camera layout stay those of the calibration or of the frames taken before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/bitmap.hpp"
#include "lumorix/frontend.hpp"
#include "lumorix/types.hpp"
#include "lumorix/vio_output.hpp"
#include "lumorix/visualization.hpp"

namespace lumorix {

namespace mapping {
struct MapperOutput;
}

class Vio {
public:
    class Builder;

    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

    /// Stops processing (joining the session's threads); outputs still queued
    /// are dropped. The output callback must not destroy its own session.
    /// With a recording folder, a recording file that could not be written
    /// whole (a video or data.jsonl on a full device, say) is warned about,
    /// naming the file and the reason, as it is found and here at the latest.
    /// With SLAM and `mapSavePath` the map is saved here, as the session
    /// ends; a map that cannot be written is a warning on standard error
    /// ("the map was not saved to <path>: <reason>", the old file at the path
    /// kept), never an exception: a destructor cannot report it otherwise
    /// (lumorix::Replay's close() and runReplay() throw it). A reset of the
    /// odometry's back end during the session (tracking lost without a mapper
    /// callback, say) starts a new map: each earlier map is kept beside the
    /// path under its number ("map.bin" -> "map.1.bin", "map.2.bin", ...,
    /// the number before the ending), the path holds the newest, and a
    /// warning names the files.
    virtual ~Vio() = default;

    /// Replaces the output callback; once this returns the old one is neither
    /// running nor called again.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;

    /// IMU samples; times in seconds on the clock of the frames.
    ///
    /// Breaks in the input: the filter bridges a gap of up to a second in the
    /// IMU samples. A longer one (the device paused, the IMU stopped, the
    /// clock jumped forward), or every clock going back by more than a
    /// second, restarts the estimate from its last pose, as a lost track
    /// does: one warning on standard error names the break and its length
    /// ("no IMU samples for 3.000 s ... while frames went on", "the input's
    /// time jumped forward by ...", "the input's time went back by ..."),
    /// frames from inside the break are dropped, the outputs say
    /// LOST_TRACKING (INIT before tracking was first reached) until vision
    /// tracks again, and TRACKING goes on from the pose before the break: the
    /// motion made during a gap is not known. Frames that pile up while the
    /// IMU is missing are thinned with a warning that says so, not as input
    /// coming too fast. While frames are missing the IMU carries the pose (not
    /// TRACKING after a second without a correction); a warning names the gap
    /// when they come back, and they correct the pose or lose the track.
    virtual void addAcc(double time, const Vector3d &sample) = 0;
    virtual void addGyro(double time, const Vector3d &sample) = 0;
    /// Used only with useAltitude.
    virtual void addAltitude(double time, float altitude) = 0;
    /// ENU position covariance, m², as rows. Used only with gnssStateEnabled
    /// (the first fix always fixes the GNSS origin).
    virtual void addGnss(double time, const WgsCoordinates &position, const Matrix3d &enuPositionCovariance) = 0;
    /// Used only with useVps.
    virtual void addVps(double time, const std::vector<CameraRayTo3DMatch> &matches) = 0;

    /// Features tracked by the caller in one camera (useStereo: false).
    virtual void addMonoFeatures(double time, int width, int height, const MonocularFeature *features,
                                 std::size_t count, int frameNumber) = 0;
    /// One camera image, packed rows (useStereo: false).
    virtual void addMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
                              ColorFormat format, int frameNumber) = 0;
    /// Stereo features with both images (the images are not recorded).
    virtual void addStereoFeaturesAndFrames(double time, int width, int height, const StereoFeature *features,
                                            std::size_t count, const std::uint8_t *left,
                                            const std::uint8_t *right, ColorFormat format, int frameNumber) = 0;
    virtual void addStereoFeatures(double time, int width, int height, const StereoFeature *features,
                                   std::size_t count, int frameNumber) = 0;
    /// A stereo pair of equal size, packed rows (useStereo: true).
    virtual void addStereoFrame(double time, int width, int height, const std::uint8_t *left,
                                const std::uint8_t *right, ColorFormat format, int frameNumber) = 0;
    virtual void addStereoDepthFeatures(double time, int width, int height, const MonocularFeature *features,
                                        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat,
                                        const std::uint8_t *image, const std::uint8_t *secondImage,
                                        ColorFormat format, double depthScale, int frameNumber) = 0;
    virtual void addUnalignedStereoDepth(double time, int width, int height, const MonocularFeature *features,
                                         std::size_t count, int depthWidth, int depthHeight,
                                         const std::uint8_t *depth, ColorFormat depthFormat, double depthScale,
                                         const std::uint8_t *image, ColorFormat format, int frameNumber) = 0;
    virtual void addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                              const std::uint8_t *color, const std::uint8_t *depth, ColorFormat format,
                              ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    virtual void addRGBDFrameSameSize(double time, int width, int height, const std::uint8_t *color,
                                      const std::uint8_t *depth, ColorFormat format, ColorFormat depthFormat,
                                      double depthScale, int frameNumber) = 0;
    virtual void addUnalignedRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                                       const std::uint8_t *color, const std::uint8_t *depth, ColorFormat format,
                                       ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    /// Frames of several cameras at one instant; the set's tag comes back as
    /// the output's tag. A set whose camera layout differs from the earlier
    /// sets' (a camera or an image missing, an image of another size) is
    /// skipped with a warning.
    virtual void addFrameSet(const InputFrameSet *frameSet) = 0;
    /// Asks for an output at `time` carrying `tag`.
    virtual void addTrigger(double time, int tag) = 0;
    /// An external pose of the output frame (used with externalPoseEnabled).
    /// Throws std::invalid_argument when `positionCovariance` is not
    /// symmetric or not positive semi-definite. A pose with a value that is
    /// not finite, or whose quaternion is off unit norm by 0.001 or more, is
    /// dropped with a warning. An `orientationVariance` at or below zero (or
    /// not finite) says nothing about the orientation.
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                                 double orientationVariance) = 0;
    /// "VIDEO", "POSE", "COVARIANCE_MAGNITUDES", "CORRELATION" or
    /// "TRACK_STATISTICS"; the view must not outlive the session.
    virtual std::shared_ptr<Visualization> createVisualization(const std::string &type) = 0;

    static Builder builder();
};

/// Collects what a session is built from. Copies of a builder share one
/// record: every setter changes it and returns such a copy. A builder that
/// was moved from must not be used (fatal).
class Vio::Builder {
public:
    /// The builder's record (one implementation inside the SDK).
    struct Data {
        virtual ~Data() = default;
    };

    explicit Builder(std::shared_ptr<Data> data);

    /// Configuration as YAML or as JSON text (not both).
    Builder setConfigurationYAML(const std::string &yaml);
    Builder setConfigurationJSON(const std::string &json);
    /// A camera whose calibration gives `imageWidth` and `imageHeight` takes
    /// frames of that size only (fatal for another).
    Builder setCalibrationJSON(const std::string &json);
    /// A calibration for images `width` wide: every camera's intrinsics are
    /// scaled by width / camera 0's calibrated imageWidth. The height is not
    /// used.
    Builder setCalibrationJSONScaled(const std::string &json, int width, int height);
    /// Records every input (and output) into this folder.
    Builder setRecordingFolder(const std::string &folder);
    /// Only records: no odometry runs and no outputs are made.
    Builder setRecordingOnly(bool recordingOnly);
    /// Turns SLAM and colour images on and the reset on lost tracking off.
    Builder setMapperCallback(const MapperCallback &callback);
    Builder setAutoExposureCallback(const AutoExposureCallback &callback);
    /// The session takes the front end over (YAML configuration required).
    Builder setFrontend(std::unique_ptr<Frontend> frontend);

    /// Throws std::invalid_argument for configuration values (outside their
    /// key's range, malformed YAML or JSON, both texts given, a front end
    /// without YAML), std::runtime_error for unknown keys, for the calibration
    /// (missing, no cameras, impossible geometry, intrinsics no camera model
    /// takes, wrong types) and when the recording folder cannot be written.
    /// Nothing else leaves it.
    std::unique_ptr<Vio> build();

    /// The shared record (the SDK's replay fills fields of its own in it).
    const std::shared_ptr<Data> &data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
};

}  // namespace lumorix

#endif
