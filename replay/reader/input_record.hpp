#ifndef LUMORIX_ODOMETRY_INPUT_RECORD_HPP
#define LUMORIX_ODOMETRY_INPUT_RECORD_HPP

// One recorded time step as the replay's input chain passes it on: one
// optional part per kind of input. The source fills it from one data.jsonl
// line; the filters edit it in place; the replay dispatches what is present.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumorix/bitmap.hpp"
#include "lumorix/types.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "util/lidar_sample.hpp"

namespace util {
class Bitmap;
}

namespace odometry {

struct InputRecord {
    /// One camera's entry of a frames line.
    struct Frame {
        /// Per-frame intrinsics in pixels; -1 means "from the calibration".
        double focalLengthX = -1.0;
        double focalLengthY = -1.0;
        double principalPointX = -1.0;
        double principalPointY = -1.0;
        /// The camera's own time (the record's time unless the entry gives one).
        double time = 0.0;
        /// The entry is a depth image (it carries a depth scale).
        bool isDepth = false;
        /// The depth image is not aligned to the colour camera.
        bool depthUnaligned = false;
        std::vector<lumorix::MonocularFeature> features;
        /// Metres per stored depth unit; -1 when none.
        double depthScale = -1.0;
        /// Pixel format of the stored image; 5 (blue first) when the line names none.
        lumorix::ColorFormat colorFormat = lumorix::ColorFormat(5);
        /// The recording holds no image for this frame.
        bool missingBitmap = false;
        /// Sizes in pixels; -1 when not given. The depth size defaults to the
        /// entry's width and height.
        int width = -1;
        int height = -1;
        int depthWidth = -1;
        int depthHeight = -1;
        /// FREAK descriptors attached by the descriptor filters.
        std::vector<FreakDescriptorFeature> descriptors;
        /// The frame's descriptor file, relative to the recording folder.
        std::string descriptorPath;
        /// Where the decoded image of this camera came from, for messages:
        /// its image file, or its video and frame index (see
        /// replay::VideoInput::lastFrameSource); empty when not known.
        std::string imageSource;
    };

    struct GnssFix {
        lumorix::WgsCoordinates coordinates;
        /// The fix's own time, seconds.
        double time = 0.0;
        /// ENU position covariance, m².
        lumorix::Matrix3d covariance{};
    };

    struct ExternalPose {
        lumorix::Pose pose;
        lumorix::Matrix3d positionCovariance{};
        double orientationVariance = 0.0;
    };

    /// Seconds.
    double time = 0.0;
    /// The recorder's frame counter of a frames line; -1 when none.
    int frameNumber = -1;
    /// m/s² and rad/s.
    std::optional<lumorix::Vector3d> accelerometer;
    std::optional<lumorix::Vector3d> gyroscope;
    /// Metres.
    std::optional<float> altitude;
    std::optional<std::vector<lumorix::CameraRayTo3DMatch>> vps;
    /// Entry k describes camera k.
    std::optional<std::vector<Frame>> frames;
    /// Decoded images by camera index; only the image-reading filter fills it.
    std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
    std::optional<GnssFix> gnss;
    std::optional<util::LidarSample> lidar;
    std::optional<ExternalPose> externalPose;
    /// The text of a line carrying a pose from another source, for display.
    std::optional<std::string> jsonLine;
    /// The tag of a trigger line; -1 when none.
    int triggerTag = -1;

    /// Back to the empty record.
    void clear() { *this = InputRecord(); }
};

}  // namespace odometry

#endif
