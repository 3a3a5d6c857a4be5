#ifndef LUMORIX_REPLAY_RECORD_DISPATCH_HPP
#define LUMORIX_REPLAY_RECORD_DISPATCH_HPP

// The replay's record dispatch: the frames of a record handed to the session
// input their road names (mono or stereo images, colour and depth, tracked
// features, frame sets), the images checked against what their line says.
// Runs on the replay queue's worker.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumorix/types.hpp"
#include "replay/reader/input_record.hpp"
#include "tracker/camera/frame_set.hpp"

struct CommandLineParameters;

namespace api {
class InternalAPI;
}

namespace replay {

/// A record the dispatch cannot feed: its frames are skipped with a warning.
struct BadFrame : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordDispatch {
public:
    /// `videoCameras` (the camera of each video) is read at each record.
    RecordDispatch(const CommandLineParameters &parameters, const std::vector<int> &videoCameras);

    /// Feeds the frames of `record` to `vio` with `tag`. Throws BadFrame for
    /// frames the session cannot take, among them an image (or a line's image
    /// size, for tracked features) of another size than the session's camera
    /// takes, named by its file.
    void dispatch(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);

    /// The image size (width, height; -1 where not known) each camera of the
    /// session takes, by camera index: its calibration's, scaled as the
    /// session scales it. What is not known is taken from the first frame fed
    /// to the camera. Set before the first dispatch.
    void setSessionSizes(std::vector<std::pair<int, int>> sizes) { sessionSizes_ = std::move(sizes); }

    /// What the records fed so far held (read from any thread): a depth image,
    /// a depth image aligned with camera 0, depth images with tracked features.
    bool depthFed() const { return depthFed_.load(); }
    bool depthAligned() const { return depthAligned_.load(); }
    bool depthAsFeatures() const { return depthAsFeatures_.load(); }

private:
    /// An image of session camera `camera`: its size and where it came from.
    struct Sized {
        int camera;
        int width;
        int height;
        /// The image's file or video frame; null for a size the line gives.
        const std::string *source;
    };
    /// Throws BadFrame when one of `images` is of another size than the
    /// session's camera takes; otherwise learns the sizes not yet known.
    void requireSessionSizes(const Sized *images, std::size_t count);
    void requireSessionSizes(std::initializer_list<Sized> images) {
        requireSessionSizes(images.begin(), images.size());
    }
    /// Where the image of the record's entry `entry` came from (empty when not known).
    const std::string *sourceOf(const odometry::InputRecord &record, std::size_t entry) const;
    /// requireSessionSizes for the frames of a frame set.
    void requireFrameSetSizes(const odometry::InputRecord &record);

    void dispatchStereoFeatures(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);
    void dispatchRgbd(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);
    void dispatchDepthFeatures(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);
    void dispatchStereo(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);
    void dispatchTrackerFrameSet(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);
    void dispatchInputFrameSet(api::InternalAPI &vio, const odometry::InputRecord &record, int tag);

    const CommandLineParameters &parameters_;
    const std::vector<int> &videoCameras_;

    tracker::FrameSet scratchFrameSet_;
    std::vector<lumorix::InputFrame> scratchFrames_;
    std::vector<lumorix::StereoFeature> stereoFeatureScratch_;
    std::vector<std::vector<std::uint8_t>> scratchDescriptors_;
    std::vector<lumorix::InputFrame::ExtraData> scratchExtra_;
    std::vector<std::pair<int, int>> sessionSizes_;
    std::vector<Sized> sizedScratch_;
    std::atomic<bool> depthAsFeatures_{false};
    std::atomic<bool> depthAligned_{false};
    std::atomic<bool> depthFed_{false};
};

}  // namespace replay

#endif
