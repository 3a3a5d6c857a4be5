/*
 * Stores the images, features and settings of each camera in a frame set and refills the same
 * Frame objects from one input to the next. Data comes in through assignInput(), copyFrom() or
 * reset(); each of them replaces the configuration and detaches the frames' camera records. A new
 * record must be attached with setCameraInfo() before the getters that read from it are used,
 * since they assert that it is there. The list getters turn positions held by the configuration
 * into plain pointers to frames the set still owns, and findOverlappingPairs() matches the frames
 * of such a list by camera index.
 */
#include "tracker/camera/frame.hpp"

#include <cstring>

#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

Frame::~Frame() = default;

// Builds the pyramid on the first call and does nothing afterwards until clear(), setInput() or
// copyFrom() drops it. Code that replaces `bitmap` directly must reset `pyramid` too, or the old
// image stays in use.
void Frame::ensureBitmap(const ImagePyramid::Factory &factory) {
    if (pyramid) return;
    LUMORIX_ASSERT(bitmap != nullptr, __LINE__);
    pyramid = factory.buildFromBitmap(*bitmap);
}

namespace {

/// A FREAK record as the caller hands it (extra data of type 7).
struct FreakInputRecord {
    std::uint8_t descriptor[64];
    float x;
    float y;
    std::int32_t trackId;
    std::uint32_t unused;
    std::int32_t scale;
};
// 64 descriptor bytes and five 4-byte fields. The size is also the step between records in the
// caller's buffer, so any padding would misplace every record after the first.
static_assert(sizeof(FreakInputRecord) == 84, "FREAK input records are 84 bytes");

constexpr std::int32_t kFreakExtraData = 7;

// Keeps two sets of values apart: the frame's own settings, stored here by the setters, and those
// of the camera record, read through info(). The getOwn getters and getWidth() work without a
// record; getImuToCamera(), getRollingShutter() and the getCamera value getters do not.
class FrameImpl final : public Frame {
public:
    void setWidth(std::int32_t w) override { width = w; }
    void setHeight(std::int32_t h) override { height = h; }
    void setImuToCamera(const Eigen::Matrix4d &transform) override { imuToCamera = transform; }
    void setRollingShutter(const RollingShutter &timing) override { rollingShutter = timing; }
    void setDerived(bool value) override { derived = value; }
    void setSourceFrameIndex(std::int32_t index) override { sourceFrameIndex = index; }
    void setIndexList(const std::vector<std::size_t> &list) override { indexList = list; }

    // Empties the frame but leaves `spareBitmap` alone, so the bitmap object survives for the next
    // input.
    void clear() override {
        camera.reset();
        keepReference();
        depthBitmap.reset();
        depthFrame.reset();
        pyramid.reset();
        disparityToDepth.setZero();
        features.clear();
        orbFeatures.clear();
        freakFeatures.clear();
        resetOwnSettings();
    }

    // Takes over one input frame. Features and FREAK records are copied, but the bitmap only
    // points at the caller's pixels, so these must outlive its use. Input without pixels leaves
    // `bitmap` empty.
    void setInput(const lumorix::InputFrame &input) override {
        cameraInfo = nullptr;
        camera.reset();
        pyramid.reset();
        // Must come before referenceTo(), which can then reuse the bitmap released here for the
        // new pixels.
        keepReference();
        if (input.data != nullptr) bitmap = referenceTo(input);
        // Must come before the size is stored, because it sets width and height to -1.
        resetOwnSettings();
        width = input.width;
        height = input.height;
        depthBitmap.reset();
        depthFrame.reset();
        disparityToDepth.setZero();
        if (input.features != nullptr) {
            features.assign(input.features, input.features + input.featureCount);
        } else {
            features.clear();
        }
        orbFeatures.clear();
        freakFeatures.clear();
        if (input.extraData == nullptr) return;
        // An unknown type costs only the extra data: pixels, size and features are already in
        // place.
        if (input.extraDataType != kFreakExtraData) {
            util::warn("inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! "
                       "Ignoring it",
                       input.extraDataType);
            return;
        }
        const auto *records = static_cast<const std::uint8_t *>(input.extraData->data);
        const std::size_t count = records != nullptr ? input.extraData->count : 0;
        // The vector was cleared above, so every element is newly constructed and nothing carries
        // over from the previous input.
        freakFeatures.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            FreakInputRecord in;
            // Record i starts at byte 84 * i, the third one at 168. Copying the bytes out avoids
            // any demand on the alignment of the caller's buffer.
            std::memcpy(&in, records + i * sizeof(FreakInputRecord), sizeof(in));
            odometry::FreakDescriptorFeature &out = freakFeatures[i];
            std::memcpy(out.descriptor.data(), in.descriptor, sizeof(in.descriptor));
            out.x = in.x;
            out.y = in.y;
            out.trackId = in.trackId;
            out.scale = float(in.scale);
            const float minusOne = -1.0f;
            // Stores the bit pattern of -1.0f without converting it to the field's type. Read as a
            // 32-bit integer the same bytes would be 0xBF800000, not -1.
            std::memcpy(&out.primaryCandidate, &minusOne, sizeof(minusOne));
        }
    }

    // Shares the bitmap with the other frame and copies its features and own settings. Pyramid,
    // depth frame, camera and camera record are dropped and have to be set up again for this
    // frame.
    void copyFrom(const Frame &other) override {
        cameraInfo = nullptr;
        camera.reset();
        pyramid.reset();
        depthFrame.reset();
        // Both frames now hold the bitmap, so keepReference() in either one will not empty it
        // while the other still uses it.
        bitmap = other.bitmap;
        depthBitmap = other.depthBitmap;
        disparityToDepth.setZero();
        features = other.features;
        orbFeatures = other.orbFeatures;
        freakFeatures = other.freakFeatures;
        width = other.getWidth();
        height = other.getHeight();
        // The own values are read because getImuToCamera() and getRollingShutter() would assert if
        // the other frame has no camera record.
        imuToCamera = other.getOwnImuToCamera();
        rollingShutter = other.getOwnRollingShutter();
        derived = other.isDerived();
        sourceFrameIndex = other.getSourceFrameIndex();
        indexList = other.getIndexList();
    }

    std::int32_t getCameraIndex() const override { return std::int32_t(info().cameraIndex); }
    std::int32_t getCameraWidth() const override { return info().width; }
    std::int32_t getCameraHeight() const override { return info().height; }
    std::int32_t getWidth() const override { return width; }
    std::int32_t getHeight() const override { return height; }
    Eigen::Matrix4d getImuToCamera() const override { return info().imuToCamera; }
    RollingShutter getRollingShutter() const override { return info().rollingShutter; }
    bool isCameraDerived() const override { return info().derived; }
    std::int32_t getCameraSourceFrameIndex() const override { return info().sourceFrameIndex; }

    // The record is not owned and must outlive its use here. Null detaches it.
    void setCameraInfo(const FrameCameraInfo *record) override { cameraInfo = record; }
    bool isDerived() const override { return derived; }
    std::int32_t getSourceFrameIndex() const override { return sourceFrameIndex; }
    const Eigen::Matrix4d &getOwnImuToCamera() const override { return imuToCamera; }
    const RollingShutter &getOwnRollingShutter() const override { return rollingShutter; }
    const std::vector<std::size_t> &getIndexList() const override { return indexList; }
    const FrameCameraInfo *getCameraInfo() const override { return cameraInfo; }

private:
    const FrameCameraInfo &info() const {
        // The camera record exists once the frame-set configuration was built.
        LUMORIX_ASSERT(cameraInfo != nullptr, __LINE__);
        return *cameraInfo;
    }

    // Restores the values a new frame starts with. The transform becomes all zeros and not the
    // identity, so an unset one cannot be mistaken for a real one.
    void resetOwnSettings() {
        indexList.clear();
        cameraInfo = nullptr;
        width = -1;
        height = -1;
        imuToCamera.setZero();
        rollingShutter = RollingShutter();
        derived = false;
        sourceFrameIndex = -1;
    }

    /// Releases `bitmap`. A bitmap nobody else holds is kept, without its
    /// pixels, for the next input to point at (so a steady stream of inputs
    /// makes no new bitmap objects); a bitmap shared with others (a pooled
    /// copy, a bitmap handed on) is only released.
    void keepReference() {
        // A count of 1 means this frame is the only holder. Emptying the matrix drops the pointer
        // to the caller's old pixels; on a shared bitmap it would blank the image for the other
        // holders.
        if (bitmap && bitmap.use_count() == 1) {
            bitmap->getMat() = cv::Mat();
            spareBitmap = std::move(bitmap);
        }
        bitmap.reset();
    }

    /// A bitmap over the caller's pixels, without copying them.
    std::shared_ptr<util::Bitmap> referenceTo(const lumorix::InputFrame &input) {
        const lumorix::ColorFormat format = lumorix::ColorFormat(input.colorFormat);
        // The cast is needed because the matrix takes a non-const pointer. Writing through the
        // bitmap would change the caller's own buffer.
        void *pixels = const_cast<void *>(input.data);
        if (spareBitmap && spareBitmap.use_count() == 1 && input.width > 0 && input.height > 0) {
            const int channels = util::Bitmap::channelsOf(format);
            const int depth = util::Bitmap::cvDepthOf(util::Bitmap::dataTypeOf(format));
            const int type = CV_MAKETYPE(depth, channels);
            // Bytes in a row without padding: 640 pixels of three 8-bit channels need 1920. A
            // stride of 2048 is accepted below, while 1900 goes on to the factory.
            const std::size_t packed = std::size_t(input.width) * CV_ELEM_SIZE(type);
            if (input.stride <= 0 || std::size_t(input.stride) >= packed) {
                // A stride of zero or less means tightly packed rows.
                const std::size_t step = input.stride > 0 ? std::size_t(input.stride) : std::size_t(cv::Mat::AUTO_STEP);
                spareBitmap->getMat() = cv::Mat(input.height, input.width, type, pixels, step);
                // The move leaves the member empty. A plain return would copy the pointer, and
                // with two holders the next keepReference() would take the bitmap for a shared
                // one.
                return std::move(spareBitmap);
            }
        }
        // First input, or one the spare cannot take: the factory checks the
        // format, the size and the stride.
        return util::Bitmap::createReference(input.width, input.height, format, pixels, input.stride);
    }

    const FrameCameraInfo *cameraInfo = nullptr;
    std::int32_t width = -1;
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    bool derived = false;
    std::int32_t sourceFrameIndex = -1;
    std::vector<std::size_t> indexList;
    /// The last reference bitmap this frame held alone, kept for reuse.
    std::shared_ptr<util::Bitmap> spareBitmap;
};

// Replaces the contents of `out` with pointers in the order of `positions`. The frames stay owned
// by their set, so a pointer is valid only until resize() drops its frame.
void fill(const std::vector<std::unique_ptr<Frame>> &frames, const std::vector<std::size_t> &positions,
          std::vector<Frame *> &out) {
    out.clear();
    for (std::size_t i : positions) out.push_back(util::at(frames, i).get());
}

}  // namespace

// FrameImpl is local to this source, so other code creates frames through this call.
std::unique_ptr<Frame> Frame::create() { return std::make_unique<FrameImpl>(); }

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

// Keeps the number of frames and clears each one, so the objects and their spare bitmaps are used
// again.
void FrameSet::reset(double t, std::int32_t newTag, std::shared_ptr<const FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = t;
    tag = newTag;
    for (const std::unique_ptr<Frame> &frame : frames) frame->clear();
    images = {};
}

void FrameSet::resize(std::size_t n) {
    while (frames.size() > n) frames.pop_back();
    while (frames.size() < n) frames.push_back(Frame::create());
}

void FrameSet::assignInput(const lumorix::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> newConfig,
                           std::int32_t count) {
    config = std::move(newConfig);
    time = input.time;
    tag = input.tag;
    // A negative count takes every input frame; a count of 2 with four input frames takes the
    // first two.
    const std::size_t n = count < 0 ? input.frameCount : std::size_t(count);
    // Frames beyond the input would read past the caller's array.
    LUMORIX_CHECK(n <= input.frameCount, "Frame set input has %zu frames, %zu asked for", input.frameCount, n);
    // Frames that remain are refilled in place. Those past n are destroyed, and pointers to them
    // from the list getters end with them.
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->setInput(input.frames[i]);
    images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> newConfig,
                        std::int32_t count) {
    config = std::move(newConfig);
    time = other.time;
    tag = other.tag;
    const std::size_t n = count < 0 ? other.frames.size() : std::size_t(count);
    resize(n);
    // frames[i] is in range after resize(n), but a given count can exceed the other set's frames,
    // so that lookup goes through util::at().
    for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*util::at(other.frames, i));
    images = other.images;
}

// These four need a configuration, and its positions must refer to frames in this set.
void FrameSet::getEffectiveFrames(std::vector<Frame *> &out) const { fill(frames, config->effectiveFrames(), out); }
void FrameSet::getDerivedFrames(std::vector<Frame *> &out) const { fill(frames, config->derivedFrames(), out); }
void FrameSet::getDataFrames(std::vector<Frame *> &out) const { fill(frames, config->dataFrames(), out); }
void FrameSet::getSelectedFrames(std::vector<Frame *> &out) const { fill(frames, config->selectedFrames(), out); }

void FrameSet::getDepthSetFrames(std::vector<Frame *> &out) const {
    out.clear();
    for (std::size_t i : config->depthSetFrames()) {
        Frame *frame = util::at(frames, i).get();
        // Stops at the first frame without a bitmap instead of skipping it. With positions 0, 1, 2
        // and no bitmap in 1, the list is just frame 0. It can therefore be empty even when
        // hasDepthSetFrames() is true.
        if (!frame->bitmap) break;
        out.push_back(frame);
    }
}

// Falls back in a fixed order: the selected frames if a selection mode is set, otherwise the
// effective frames if the configuration has some, otherwise the data frames.
void FrameSet::getTrackerFrames(std::vector<Frame *> &out) const {
    if (config->selectionMode() != NO_DESCRIPTORS) {
        getSelectedFrames(out);
    } else if (config->hasEffectiveFrames()) {
        getEffectiveFrames(out);
    } else {
        getDataFrames(out);
    }
}

// This and the queries below answer from the configuration alone and do not look at the frames'
// contents.
bool FrameSet::hasEffectiveFrames() const { return config->hasEffectiveFrames(); }
bool FrameSet::hasDerivedFrames() const { return config->hasDerivedFrames(); }
bool FrameSet::hasDepthSetFrames() const { return config->hasDepthSetFrames(); }
bool FrameSet::hasDataFrames() const { return config->hasDataFrames(); }
std::int32_t FrameSet::getSelectionMode() const { return config->selectionMode(); }
bool FrameSet::hasSelectionMode() const { return config->selectionMode() != NO_DESCRIPTORS; }

// Produces directed pairs: if two cameras each record an overlap with the other, both orders
// appear. Every frame in the list needs its camera record. An overlap with a camera that is not in
// the list gives no pair.
void FrameSet::findOverlappingPairs(const std::vector<Frame *> &list, std::vector<OverlappingPair> &out) {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Frame &frame = *list[i];
        const FrameCameraInfo *info = frame.getCameraInfo();
        LUMORIX_ASSERT(info != nullptr, __LINE__);
        for (const OverlapRect &overlap : info->overlaps) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (j == i || list[j]->getCameraIndex() != std::int32_t(overlap.otherFrameIndex)) continue;
                OverlappingPair pair;
                pair.frame = &frame;
                pair.otherFrame = list[j];
                pair.x0 = overlap.x0;
                pair.y0 = overlap.y0;
                pair.x1 = overlap.x1;
                pair.y1 = overlap.y1;
                // Both indices are positions in `list`, not in the frame set. For a list with
                // cameras 2 and 5, the overlap of 2 with 5 gives index 0 and otherIndex 1.
                pair.index = i;
                pair.otherIndex = j;
                out.push_back(pair);
                // One partner per overlap: the first frame in the list with the matching camera
                // index wins.
                break;
            }
        }
    }
}

}  // namespace tracker
