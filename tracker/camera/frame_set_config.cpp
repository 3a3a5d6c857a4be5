/*
 * Turns a set of frames into a reusable description: a camera record per frame position plus the
 * roles those frames play. A build appends records for positions it has not seen, refreshes sizes,
 * computes overlaps for the new records, sorts the new frames into derived and input lists, fills
 * the roles still open and finally checks the outcome against the frames. The order matters,
 * because overlaps read the sizes and the roles read the lists. State lives in the base class, so
 * cloning and comparing work on the same fields. A read-only check names a misfit beforehand.
 */
#include "tracker/camera/frame_set_config.hpp"

#include <cstdio>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera_overlap.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

FrameSetConfig::~FrameSetConfig() = default;

namespace {

bool sameRect(const OverlapRect &a, const OverlapRect &b) {
    return a.frameIndex == b.frameIndex && a.otherFrameIndex == b.otherFrameIndex && a.x0 == b.x0 && a.y0 == b.y0 &&
           a.x1 == b.x1 && a.y1 == b.y1;
}

// Exact comparison, with no tolerance: a transform that differs in its last bit makes the records
// differ, and a NaN in one makes a record unequal even to its own copy. Overlaps are compared
// position by position, so the same rectangles in another order do not match.
bool sameRecord(const FrameCameraInfo &a, const FrameCameraInfo &b) {
    // The sizes must agree before the loop, which indexes both lists with the same i.
    if (a.overlaps.size() != b.overlaps.size()) return false;
    for (std::size_t i = 0; i < a.overlaps.size(); ++i) {
        if (!sameRect(a.overlaps[i], b.overlaps[i])) return false;
    }
    return a.cameraIndex == b.cameraIndex && a.width == b.width && a.height == b.height &&
           a.imuToCamera == b.imuToCamera &&
           a.rollingShutter.shutterRollTimeSeconds == b.rollingShutter.shutterRollTimeSeconds &&
           a.rollingShutter.rollingShutterLeftToRight == b.rollingShutter.rollingShutterLeftToRight &&
           a.indexList == b.indexList && a.derived == b.derived && a.sourceFrameIndex == b.sourceFrameIndex;
}

bool sameRecords(const std::deque<FrameCameraInfo> &a, const std::deque<FrameCameraInfo> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameRecord(a[i], b[i])) return false;
    }
    return true;
}

// Bounds-checked access for the stereo pairs, where the partner index j + 1 can lie one past the
// last record. The exception is what a caller sees for an odd number of new frames; plain deque
// indexing would be undefined behaviour there.
FrameCameraInfo &record(std::deque<FrameCameraInfo> &cameras, std::size_t i) {
    if (i >= cameras.size()) throw std::out_of_range("invalid deque<T> subscript");
    return cameras[i];
}

// `frame` is the record that will hold the rectangle, `other` the frame whose pixels the
// coordinates are measured in. Swapping the two would describe an area in the wrong image as soon
// as the sizes differ.
OverlapRect rect(std::size_t frame, std::size_t other, float x0, float y0, float x1, float y1) {
    OverlapRect r;
    r.frameIndex = frame;
    r.otherFrameIndex = other;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    return r;
}

// Adds behaviour but no data members of its own, so copying the base part copies the whole
// configuration. A new field belongs in the base class, and also in matchesCameras, or differences
// in it would go unnoticed.
class FrameSetConfigImpl final : public FrameSetConfig {
public:
    FrameSetConfigImpl() = default;
    // Takes the base type because clone only knows the interface. The records are copied to new
    // addresses: frames built with `other` go on pointing at the records of `other` until a build
    // of the copy ties them to its own.
    FrameSetConfigImpl(const FrameSetConfig &other) : FrameSetConfig(other) {}

    // The flag, not the content, marks the role as taken. An empty list passed here therefore
    // still keeps assignRoles from deriving one.
    void setDerivedFrames(const std::vector<std::size_t> &frames) override {
        derivedFrames_ = frames;
        hasDerivedFrames_ = true;
    }
    void setInputFrames(const std::vector<std::size_t> &frames) override {
        inputFrames_ = frames;
        hasInputFrames_ = true;
    }
    void setDepthSetFrames(const std::vector<std::size_t> &frames) override {
        depthSetFrames_ = frames;
        hasDepthSetFrames_ = true;
    }
    // Fixes the pair and also stops the search for a primary frame, since assignRoles looks for
    // either one only while both flags are false.
    void setColorDepthPair(std::int32_t colorFrame, std::int32_t depthFrame) override {
        colorFrameIndex_ = colorFrame;
        depthFrameIndex_ = depthFrame;
        hasColorDepthPair_ = true;
    }
    void setPrimaryIndex(std::size_t frame) override {
        primaryFrameIndex_ = frame;
        hasPrimaryFrame_ = true;
    }
    void setSecondaryIndex(std::size_t frame) override {
        secondaryFrameIndex_ = frame;
        hasSecondaryFrame_ = true;
    }
    // There is no separate flag for this role: a `selectionMode_` other than NO_DESCRIPTORS is
    // what marks it as set. With kind 0 the list is stored, but a later build that finds a
    // descriptor kind in the parameters clears and refills it.
    void setSelectedFrames(const std::vector<std::size_t> &frames, std::int32_t kind) override {
        selectedFrames_ = frames;
        selectionMode_ = kind;
    }

    void build(FrameSet &set, const std::vector<Eigen::Matrix4d> &imuToCameras,
               const std::vector<RollingShutter> &timings, const odometry::Parameters &parameters) override;

    // Reads the other side through its accessors, because a derived class may not touch protected
    // members through a reference to the base. The flags are compared besides the values: an unset
    // secondary frame and one set to position 0 both hold index 0 and differ in the flag alone.
    bool matchesCameras(const FrameSetConfig &o) const override {
        return sameRecords(cameras_, o.cameras()) && hasEffectiveFrames_ == o.hasEffectiveFrames() &&
               effectiveFrames_ == o.effectiveFrames() && hasDerivedFrames_ == o.hasDerivedFrames() &&
               derivedFrames_ == o.derivedFrames() && hasInputFrames_ == o.hasInputFrames() &&
               inputFrames_ == o.inputFrames() && hasDepthSetFrames_ == o.hasDepthSetFrames() &&
               depthSetFrames_ == o.depthSetFrames() && hasColorDepthPair_ == o.hasColorDepthPair() &&
               colorFrameIndex_ == o.colorFrameIndex() && depthFrameIndex_ == o.depthFrameIndex() &&
               hasPrimaryFrame_ == o.hasPrimaryFrame() && primaryFrameIndex_ == o.primaryFrameIndex() &&
               hasSecondaryFrame_ == o.hasSecondaryFrame() && secondaryFrameIndex_ == o.secondaryFrameIndex() &&
               hasDataFrames_ == o.hasDataFrames() && dataFrames_ == o.dataFrames() &&
               selectionMode_ == o.selectionMode() && selectedFrames_ == o.selectedFrames();
    }

    void noteConfigurationChange(const FrameSetConfig &) override {}

private:
    void deriveOverlaps(FrameSet &set, std::size_t first, const odometry::TrackerParameters &parameters);
    // The steps of build.
    void addCameras(const FrameSet &set, const std::vector<Eigen::Matrix4d> &imuToCameras,
                    const std::vector<RollingShutter> &timings);
    void updateSizes(FrameSet &set);
    void classifyNewFrames(const FrameSet &set, std::size_t first, std::vector<std::size_t> &derived,
                           std::vector<std::size_t> &inputs, std::vector<std::size_t> &effective);
    void assignRoles(const FrameSet &set, const std::vector<std::size_t> &derived,
                     const std::vector<std::size_t> &inputs, const std::vector<std::size_t> &effective,
                     const odometry::TrackerParameters &tracker);
    void checkRoles(const FrameSet &set) const;
};

/// A fixed stereo pair (j, k): record j gets the left part of k's image,
/// record k the right part of j's image, each sized by the frame it lies in.
void addStereoPair(std::deque<FrameCameraInfo> &cameras, std::size_t j, std::size_t k, float fraction) {
    FrameCameraInfo &a = record(cameras, j);
    FrameCameraInfo &b = record(cameras, k);
    const float wa = float(a.width), ha = float(a.height);
    const float wb = float(b.width), hb = float(b.height);
    a.overlaps.push_back(rect(j, k, 0.0f, 0.0f, fraction * wb, hb));
    b.overlaps.push_back(rect(k, j, (1.0f - fraction) * wa, 0.0f, wa, ha));
}

// Appends rectangles for pairs that involve at least one record from `first` on; pairs of older
// records got theirs in an earlier build and would otherwise be duplicated. The tests run from the
// fixed layouts to the projected one, so the order decides: a fraction of exactly 1 means all
// pairs even in stereo mode, and projection is reached only when the fraction is not positive.
void FrameSetConfigImpl::deriveOverlaps(FrameSet &set, std::size_t first, const odometry::TrackerParameters &p) {
    const std::size_t n = set.frames.size();
    const std::int32_t mode = p.cameraOverlapMode;
    const float fraction = p.cameraOverlapFraction;
    if (mode == odometry::CameraOverlapMode::NONE || fraction == 0.0f) return;
    if (mode == odometry::CameraOverlapMode::ALL_PAIRS || fraction == 1.0f) {
        // Every ordered pair once, the whole image of the frame the rectangle lies in.
        for (std::size_t j = first; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                // Skips the frame itself and new frames before j, whose pair with j was already
                // written in both directions when they were the outer index. With first = 2 and n
                // = 4, j = 2 covers k = 0, 1, 3 and j = 3 covers only k = 0, 1.
                if (k == j || (k >= first && k < j)) continue;
                FrameCameraInfo &a = cameras_[j];
                FrameCameraInfo &b = cameras_[k];
                a.overlaps.push_back(rect(j, k, 0.0f, 0.0f, float(b.width), float(b.height)));
                b.overlaps.push_back(rect(k, j, 0.0f, 0.0f, float(a.width), float(a.height)));
            }
        }
        return;
    }
    if (mode == odometry::CameraOverlapMode::STEREO_PAIRS) {
        // A fraction outside the open range 0 to 1, such as -1, stands for the whole image here,
        // so each frame of a pair gets the full area of its partner.
        const float f = fraction > 0.0f && fraction < 1.0f ? fraction : 1.0f;
        // Pairs are counted from the first new record: (first, first + 1), (first + 2, first + 3)
        // and so on. The number of new frames must be even, otherwise the last j + 1 has no record
        // and addStereoPair throws.
        for (std::size_t j = first; j < n; j += 2) addStereoPair(cameras_, j, j + 1, f);
        return;
    }
    if (fraction > 0.0f) {
        // Chained pairs: each new frame with its predecessor when that is the
        // first camera or a copy of it.
        for (std::size_t j = first + 1; j < n; ++j) {
            const FrameCameraInfo &previous = cameras_[j - 1];
            if (previous.cameraIndex == 0 || previous.sourceFrameIndex == 0) addStereoPair(cameras_, j - 1, j, fraction);
        }
        return;
    }
    // Each new frame meets the frames before it, so a pair comes up once and is projected in both
    // directions. The two calls are independent: a direction for which no rectangle is found
    // simply adds nothing.
    for (std::size_t j = first; j < n; ++j) {
        for (std::size_t k = 0; k < j; ++k) {
            const Frame &a = *set.frames[j];
            const Frame &b = *set.frames[k];
            // Frames without a camera model (pre-tracked input) cannot be projected.
            if (!a.camera || !b.camera) continue;
            OverlapRect r;
            if (computeOverlapRect(j, k, a, b, r, p.cameraOverlapDistance)) cameras_[j].overlaps.push_back(r);
            if (computeOverlapRect(k, j, b, a, r, p.cameraOverlapDistance)) cameras_[k].overlaps.push_back(r);
        }
    }
}

void FrameSetConfigImpl::build(FrameSet &set, const std::vector<Eigen::Matrix4d> &imuToCameras,
                               const std::vector<RollingShutter> &timings, const odometry::Parameters &parameters) {
    // Must be taken before addCameras, which grows `cameras_`. Afterwards the old count could no
    // longer be told, and no frame would count as new for the overlaps and the role lists.
    const std::size_t first = cameras_.size();
    addCameras(set, imuToCameras, timings);
    updateSizes(set);
    // Needs the sizes written by updateSizes, as the fixed layouts scale the width and height
    // stored in the records.
    deriveOverlaps(set, first, parameters.tracker);
    std::vector<std::size_t> derived, inputs, effective;
    classifyNewFrames(set, first, derived, inputs, effective);
    assignRoles(set, derived, inputs, effective, parameters.tracker);
    // Runs last so that it covers roles kept from earlier builds as well as those just derived,
    // all against the frames of the present set.
    checkRoles(set);
}

/// Camera records for the frames beyond the known ones.
void FrameSetConfigImpl::addCameras(const FrameSet &set, const std::vector<Eigen::Matrix4d> &imuToCameras,
                                    const std::vector<RollingShutter> &timings) {
    const std::size_t n = set.frames.size();
    const std::size_t first = cameras_.size();
    for (std::size_t i = first; i < n; ++i) {
        const Frame &frame = *set.frames[i];
        FrameCameraInfo info;
        info.cameraIndex = i;
        info.derived = frame.isDerived();
        info.sourceFrameIndex = frame.getSourceFrameIndex();
        info.indexList = frame.getIndexList();
        const Eigen::Matrix4d &own = frame.getOwnImuToCamera();
        // A transform of exact zeros counts as absent; the tolerance of 0.0 keeps a matrix with
        // merely tiny entries from being taken for one. The calibration is looked up only in the
        // absent case, so it may be shorter than the set when the later frames bring their own
        // transform.
        info.imuToCamera = own.isZero(0.0) ? util::at(imuToCameras, i) : own;
        // Timings are optional, unlike transforms: a position beyond the list keeps the record's
        // default rolling shutter.
        if (i < timings.size()) info.rollingShutter = timings[i];
        cameras_.push_back(std::move(info));
    }
    // Fails when the set has fewer frames than there are records. The loop then adds nothing, and
    // the later steps, which index records and frames together, rely on equal counts.
    LUMORIX_ASSERT(n == cameras_.size(), __LINE__);
}

/// Each camera's image size from its frame, and the frames tied to their
/// records.
void FrameSetConfigImpl::updateSizes(FrameSet &set) {
    const std::size_t n = set.frames.size();
    for (std::size_t i = 0; i < n; ++i) {
        Frame &frame = *set.frames[i];
        FrameCameraInfo &info = cameras_[i];
        // Starts from the size already in the record, so a frame that brings neither a bitmap nor
        // its own size keeps the one known from earlier builds. Each source found below replaces
        // the previous: a 640x480 colour bitmap with a 160x120 depth bitmap gives 160x120, unless
        // the frame states its own size.
        std::int32_t w = info.width, h = info.height;
        if (frame.bitmap) {
            w = frame.bitmap->getWidth();
            h = frame.bitmap->getHeight();
        }
        if (frame.depthBitmap) {
            w = frame.depthBitmap->getWidth();
            h = frame.depthBitmap->getHeight();
        }
        if (frame.getWidth() > 0 && frame.getHeight() > 0) {
            w = frame.getWidth();
            h = frame.getHeight();
        }
        // A negative value here means that neither this frame nor an earlier build supplied a
        // size.
        if (w < 0 || h < 0) LUMORIX_FATAL("Missing bitmaps and frame dimensions in Frame.");
        // Frame sets still in the odometry read these records: the sizes are
        // written only when they change (a new camera layout), never
        // rewritten with the same values on every frame.
        if (info.width != w) info.width = w;
        if (info.height != h) info.height = h;
        // The frame stores the address of a deque element. Appending at the end of a deque leaves
        // such addresses valid; a vector could move its elements and leave frames of earlier sets
        // with dangling pointers.
        frame.setCameraInfo(&info);
    }
}

/// The new frames with images: derived ones, inputs, and the effective ones
/// (the derived frames and the inputs without a derived copy); the data
/// frames among the first two.
void FrameSetConfigImpl::classifyNewFrames(const FrameSet &set, std::size_t first, std::vector<std::size_t> &derived,
                                           std::vector<std::size_t> &inputs, std::vector<std::size_t> &effective) {
    const std::size_t n = set.frames.size();
    if (first < n) {
        for (std::size_t i = first; i < n; ++i) {
            const Frame &frame = *set.frames[i];
            // A frame without a colour bitmap joins neither list, so no role that requires one can
            // come to name it through these lists.
            if (!frame.bitmap) continue;
            (frame.isDerived() ? derived : inputs).push_back(i);
        }
        // Derived frames go first and inputs without a copy follow, so the list need not be
        // ascending. With inputs 0 and 1 and frame 2 derived from 1, derived is {2}, input 1 is
        // covered by it, and effective becomes {2, 0}.
        effective = derived;
        for (std::size_t i : inputs) {
            bool hasCopy = false;
            for (std::size_t d : derived) hasCopy = hasCopy || set.frames[d]->getSourceFrameIndex() == std::int32_t(i);
            if (!hasCopy) effective.push_back(i);
        }
        std::vector<std::size_t> data;
        // Considers new frames at positions 0 and 1 only, and reads the images attached to the set
        // rather than the bitmaps of the frames.
        for (std::size_t i = first; i < n && i < 2; ++i) {
            if (set.images[i]) data.push_back(i);
        }
        if (!data.empty()) {
            dataFrames_ = data;
            hasDataFrames_ = true;
        }
    }
}

/// The roles of the frames (effective, derived, input, secondary, primary,
/// colour and depth pair) and the descriptor selection, each set once.
void FrameSetConfigImpl::assignRoles(const FrameSet &set, const std::vector<std::size_t> &derived,
                                     const std::vector<std::size_t> &inputs, const std::vector<std::size_t> &effective,
                                     const odometry::TrackerParameters &tracker) {
    const std::size_t n = set.frames.size();
    bool depthPresent = false;
    // Looks at the whole set, not just the new frames, since one depth bitmap anywhere redirects
    // the three list roles below.
    for (const std::unique_ptr<Frame> &frame : set.frames) depthPresent = depthPresent || frame->depthBitmap != nullptr;
    // The list roles do not depend on j and are settled in the first pass; the secondary frame and
    // the colour and depth search need the walk, because they take the first frame that qualifies.
    for (std::size_t j = 0; j < n; ++j) {
        const Frame &frame = *set.frames[j];
        if (!hasSecondaryFrame_ && frame.depthBitmap && !frame.features.empty()) setSecondaryIndex(j);
        if (!hasEffectiveFrames_ && !effective.empty()) {
            // With depth present the three lists go to the same role one after another, so the
            // last non-empty one stays: the inputs if there are any, else the derived frames.
            if (depthPresent) {
                setDepthSetFrames(effective);
            } else {
                effectiveFrames_ = effective;
                hasEffectiveFrames_ = true;
            }
        }
        // The lists hold new frames only. When a later build adds a frame, a role already set
        // keeps its old list: inputs {0, 1} stay so after frame 2 arrives.
        if (!hasDerivedFrames_ && !derived.empty()) {
            if (depthPresent) setDepthSetFrames(derived);
            else setDerivedFrames(derived);
        }
        if (!hasInputFrames_ && !inputs.empty()) {
            if (depthPresent) setDepthSetFrames(inputs);
            else setInputFrames(inputs);
        }
        if (!hasColorDepthPair_ && !hasPrimaryFrame_) {
            // The first frame of each kind is remembered, even if its partner never turns up.
            // Colour in 0 and depth in 1 make the pair (0, 1). If frame 1 carries both images
            // while frame 0 has colour, the result is still the pair (0, 1), not a primary frame.
            if (colorFrameIndex_ < 0 && frame.bitmap) colorFrameIndex_ = std::int32_t(j);
            if (depthFrameIndex_ < 0 && frame.depthBitmap) depthFrameIndex_ = std::int32_t(j);
            if (colorFrameIndex_ >= 0 && depthFrameIndex_ >= 0) {
                if (colorFrameIndex_ == depthFrameIndex_) {
                    // One frame carries both images: it is the primary frame.
                    colorFrameIndex_ = -1;
                    depthFrameIndex_ = -1;
                    setPrimaryIndex(j);
                } else {
                    hasColorDepthPair_ = true;
                }
            }
        }
        if (selectionMode_ == NO_DESCRIPTORS) {
            std::int32_t kind = NO_DESCRIPTORS;
            // ORB takes precedence when both kinds are enabled. The selection then names the
            // frames present now and is not extended by later builds, as the mode is no longer
            // NO_DESCRIPTORS.
            if (tracker.useOrbDescriptors) kind = ORB_DESCRIPTORS;
            else if (tracker.useFreakInput || tracker.useFreakDetector) kind = FREAK_DESCRIPTORS;
            if (kind != NO_DESCRIPTORS) {
                selectionMode_ = kind;
                selectedFrames_.clear();
                for (std::size_t i = 0; i < n; ++i) selectedFrames_.push_back(i);
            }
        }
    }
}

void FrameSetConfigImpl::checkRoles(const FrameSet &set) const {
    const std::size_t n = set.frames.size();
    // Goes through the checked lookup because role lists may come from the setters or from an
    // earlier, larger set and can name positions this set lacks.
    const auto frameAt = [&set](std::size_t i) -> const Frame & { return *util::at(set.frames, i); };
    if (hasEffectiveFrames_) {
        for (std::size_t i : effectiveFrames_) LUMORIX_ASSERT(frameAt(i).bitmap, __LINE__);
    }
    if (hasDerivedFrames_) {
        for (std::size_t i : derivedFrames_) LUMORIX_ASSERT(frameAt(i).bitmap, __LINE__);
    }
    if (hasInputFrames_) {
        for (std::size_t i : inputFrames_) LUMORIX_ASSERT(frameAt(i).bitmap, __LINE__);
    }
    if (hasColorDepthPair_) {
        LUMORIX_ASSERT(frameAt(std::size_t(colorFrameIndex_)).bitmap, __LINE__);
        LUMORIX_ASSERT(frameAt(std::size_t(depthFrameIndex_)).depthBitmap, __LINE__);
    }
    if (hasPrimaryFrame_) {
        LUMORIX_ASSERT(frameAt(primaryFrameIndex_).bitmap, __LINE__);
        LUMORIX_ASSERT(frameAt(primaryFrameIndex_).depthBitmap, __LINE__);
    }
    // Needs no flag test, as the list stays empty until data frames are found. A later set without
    // the image at a listed position fails here.
    for (std::size_t i : dataFrames_) LUMORIX_ASSERT(util::at(set.images, i), __LINE__);
    for (std::size_t i = 0; i < n; ++i) {
        const Frame &frame = *set.frames[i];
        const FrameCameraInfo &info = cameras_[i];
        // These three values were copied when the record was made and are not refreshed
        // afterwards. A set that reuses a position for another kind of frame, say a copy where an
        // input was, is stopped here.
        LUMORIX_ASSERT(frame.isDerived() == info.derived, __LINE__);
        LUMORIX_ASSERT(frame.getSourceFrameIndex() == info.sourceFrameIndex, __LINE__);
        LUMORIX_ASSERT(frame.getIndexList() == info.indexList, __LINE__);
    }
}

bool listed(const std::vector<std::size_t> &list, std::size_t i) {
    for (std::size_t j : list)
        if (j == i) return true;
    return false;
}

}  // namespace

// Stops at the first difference, so `message` describes one camera even when several differ, and
// it is left untouched when the set fits. Records count as inputs up to the first one with a
// source frame; positions after that are not examined, which is why extra cameras and absent
// copies pass.
bool FrameSetConfig::describeLayoutChange(const FrameSet &set, char *message, std::size_t size) const {
    // The input cameras: the records before the first derived copy.
    std::size_t inputs = 0;
    while (inputs < cameras_.size() && cameras_[inputs].sourceFrameIndex < 0) ++inputs;
    const std::size_t n = set.frames.size();
    // Positions count from zero, so n itself is the first one missing: one frame against two input
    // records reports camera 1.
    if (n < inputs) {
        std::snprintf(message, size, "camera %zu is missing (the session's frame sets have %zu cameras)", n, inputs);
        return true;
    }
    for (std::size_t i = 0; i < inputs; ++i) {
        const Frame &frame = *set.frames[i];
        const FrameCameraInfo &camera = cameras_[i];
        if (!frame.bitmap) {
            // A frame that had no bitmap from the start is in none of these lists and passes. Of
            // the colour and depth pair only the colour half is asked for, as the depth half needs
            // a depth bitmap instead.
            const bool needsImage = (hasInputFrames_ && listed(inputFrames_, i)) ||
                                    (hasEffectiveFrames_ && listed(effectiveFrames_, i)) ||
                                    (hasDepthSetFrames_ && listed(depthSetFrames_, i)) ||
                                    (hasColorDepthPair_ && colorFrameIndex_ == std::int32_t(i)) ||
                                    (hasPrimaryFrame_ && primaryFrameIndex_ == i);
            if (needsImage) {
                std::snprintf(message, size, "camera %zu has no image (its frames so far had one)", i);
                return true;
            }
            continue;
        }
        // The size build would take: the bitmap's, or the frame's own when given.
        int w = frame.bitmap->getWidth(), h = frame.bitmap->getHeight();
        if (frame.getWidth() > 0 && frame.getHeight() > 0) {
            w = frame.getWidth();
            h = frame.getHeight();
        }
        if (camera.width > 0 && camera.height > 0 && (w != camera.width || h != camera.height)) {
            std::snprintf(message, size, "camera %zu has an image of %dx%d pixels, but its images so far were %dx%d", i,
                          w, h, camera.width, camera.height);
            return true;
        }
    }
    return false;
}

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() { return std::make_unique<FrameSetConfigImpl>(); }

std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &config) {
    // Copies through the base reference, which suffices because the implementation holds no
    // further data.
    return std::make_unique<FrameSetConfigImpl>(config);
}

}  // namespace tracker
