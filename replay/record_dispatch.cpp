// The replay's record dispatch and the classification of frames records by
// the session input they go to.

#include "replay/record_dispatch.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "api/internal_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_filters.hpp"
#include "replay/internal_replay.hpp"
#include "tracker/camera/frame.hpp"
#include "util/bitmap.hpp"

namespace replay {

namespace {

/// The colour format of a frame entry whose line names none.
constexpr lumorix::ColorFormat kUnnamedFormat = lumorix::ColorFormat(5);

// Gives null alike for a record without images, an index with no image and an empty bitmap, so
// callers need one check. The index is the video's camera number, the key of record.images, which
// can differ from the position of the frame entry.
const util::Bitmap *imageOf(const odometry::InputRecord &record, int index) {
    if (!record.images) return nullptr;
    const auto found = record.images->find(index);
    if (found == record.images->end() || !found->second || found->second->empty()) return nullptr;
    return found->second.get();
}

// Null in, null out: dispatchDepthFeatures relies on this to hand over a missing second or third
// image as a null pointer.
const std::uint8_t *pixelsOf(const util::Bitmap *bitmap) {
    return bitmap ? static_cast<const std::uint8_t *>(bitmap->constData()) : nullptr;
}

// Goes by the decoded image and not by the line. Any image with more than one channel counts as
// RGB, and a single channel is told apart by its depth.
lumorix::ColorFormat imageFormatOf(const util::Bitmap &bitmap) {
    if (bitmap.channels() > 1) return lumorix::ColorFormat::RGB;
    return bitmap.getMat().depth() == CV_16U ? lumorix::ColorFormat::GRAY16 : lumorix::ColorFormat::GRAY;
}

// The throwing form of imageOf, for inputs that cannot do without the image. The reference points
// into the record, so it is good only while the record holds that image.
const util::Bitmap &requireImage(const odometry::InputRecord &record, int index) {
    const util::Bitmap *bitmap = imageOf(record, index);
    if (!bitmap) throw BadFrame("no image of camera " + std::to_string(index));
    // The inputs fed from here take a pixel pointer with a width and a height but no stride, so
    // rows with padding between them would be read shifted.
    if (!bitmap->getMat().isContinuous())
        throw BadFrame("the image of camera " + std::to_string(index) + " has padded rows");
    return *bitmap;
}

bool isDepthFormat(lumorix::ColorFormat format) {
    return format == lumorix::ColorFormat::GRAY || format == lumorix::ColorFormat::GRAY16;
}

// The depth of a depth image must be the one its format names.
void requireDepthImage(const util::Bitmap &depth, lumorix::ColorFormat format, int width, int height) {
    // Formats other than GRAY16 are compared as 8-bit.
    const int expected = format == lumorix::ColorFormat::GRAY16 ? CV_16U : CV_8U;
    if (depth.channels() != 1 || depth.getMat().depth() != expected) {
        throw BadFrame("the depth image does not have the format its line names");
    }
    // dispatchRgbd passes the image's own size, which makes this test pass there and leaves just
    // the format check. dispatchDepthFeatures passes the line's size, because the session is given
    // that one.
    if (depth.getWidth() != width || depth.getHeight() != height) {
        throw BadFrame("the depth image is " + std::to_string(depth.getWidth()) + "x" +
                       std::to_string(depth.getHeight()) + ", its line says " + std::to_string(width) + "x" +
                       std::to_string(height));
    }
}

// An 8-bit image handed over with the line's format and size must hold them.
void requireImageOf(const util::Bitmap &image, lumorix::ColorFormat format, int width, int height) {
    // A format for which eightBitChannels gives 0 fits no image, as a bitmap has at least one
    // channel.
    if (image.getMat().depth() != CV_8U || image.channels() != util::eightBitChannels(format)) {
        throw BadFrame("an image does not have the format its line names");
    }
    if (image.getWidth() != width || image.getHeight() != height) throw BadFrame("an image differs in size");
}

}  // namespace

// The texts complete the phrase "the frames are ..." in checkFrameRecord. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point out a new road
// without a name.
const char *frameRoadName(FrameRoad road) {
    switch (road) {
    case FrameRoad::MONO_FEATURES: return "tracked features of one camera";
    case FrameRoad::MONO: return "mono images";
    case FrameRoad::RGBD: return "colour and depth images";
    case FrameRoad::DEPTH_FEATURES: return "tracked features with depth images";
    case FrameRoad::STEREO: return "stereo images";
    case FrameRoad::FRAME_SET: return "frame sets";
    case FrameRoad::UNKNOWN: break;
    }
    return "an unknown combination of data and videos";
}

// Names the input a record would go to without feeding it. The tests stand in the same order as
// those that follow the stereo feature case in RecordDispatch::dispatch, so a change to one list
// needs the same change in the other.
FrameRoad frameRoadOf(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                      const odometry::Parameters &parameters, const CommandLineOptions &options) {
    if (options.useFrameSets || options.useInputFrameSets) return FrameRoad::FRAME_SET;
    if (frames.empty()) return FrameRoad::UNKNOWN;
    const odometry::InputRecord::Frame &f0 = frames[0];
    // A mono session takes just the features of a depth entry. In a stereo session the same entry
    // goes on to the depth tests below.
    if ((!parameters.tracker.useStereo && f0.isDepth) || f0.colorFormat == lumorix::ColorFormat::NONE) {
        return FrameRoad::MONO_FEATURES;
    }
    if (videoCount == 1 && !f0.isDepth) return FrameRoad::MONO;
    // Has to come before the DEPTH_FEATURES and STEREO tests, since two videos would satisfy their
    // counts too.
    if (videoCount == 2 && frames.size() >= 2 && frames[1].isDepth) return FrameRoad::RGBD;
    if (videoCount >= 1 && f0.isDepth) return FrameRoad::DEPTH_FEATURES;
    // Tested ahead of STEREO, whose count of two or more would otherwise take these records as
    // well.
    if (videoCount >= 3 && frames.size() >= 3 && parameters.tracker.useStereo) return FrameRoad::FRAME_SET;
    if (videoCount >= 2) return FrameRoad::STEREO;
    return FrameRoad::UNKNOWN;
}

// One format stands for all images beside the depth image, and entry 1 names it. An unaligned
// depth image needs two entries for that, an aligned one three: with two aligned entries the
// result is NONE.
lumorix::ColorFormat depthFeaturesImageFormat(const std::vector<odometry::InputRecord::Frame> &frames) {
    if (frames.size() < 2) return lumorix::ColorFormat::NONE;
    return frames[0].depthUnaligned || frames.size() >= 3 ? frames[1].colorFormat : lumorix::ColorFormat::NONE;
}

// Returns an empty string for a record that fits, else the reason it does not. The road has to be
// the one frameRoadOf gave for these same frames: RGBD then means at least two entries and
// DEPTH_FEATURES at least one, which the indexing below relies on.
std::string checkFrameRecord(const std::vector<odometry::InputRecord::Frame> &frames, std::size_t videoCount,
                             FrameRoad road, FrameRoad firstRoad, const odometry::Parameters &parameters) {
    if (road == FrameRoad::UNKNOWN) return "";  // skipped by the dispatch, with a warning
    // An UNKNOWN first road turns this comparison off, so it starts once a known road has been set
    // as the first.
    if (firstRoad != FrameRoad::UNKNOWN && road != firstRoad) {
        return std::string("the frames are ") + frameRoadName(road) + " but the recording began with " +
               frameRoadName(firstRoad);
    }
    const bool stereo = parameters.tracker.useStereo;
    if ((road == FrameRoad::MONO || road == FrameRoad::MONO_FEATURES) && stereo) {
        return std::string("the frames are ") + frameRoadName(road) +
               " but the session is stereo (set useStereo: false for this recording)";
    }
    if (road == FrameRoad::STEREO && !stereo) {
        return "the frames are stereo images but the session is mono (useStereo is false)";
    }
    if (road == FrameRoad::RGBD) {
        if (util::eightBitChannels(frames[0].colorFormat) == 0) return "the colour image of camera 0 has no image format";
        if (!isDepthFormat(frames[1].colorFormat)) return "the depth image of camera 1 is not grey or grey16";
    }
    if (road == FrameRoad::DEPTH_FEATURES) {
        // The depth image is entry 0 on this road, while on the RGBD road above it is entry 1.
        if (!isDepthFormat(frames[0].colorFormat)) return "the depth image of camera 0 is not grey or grey16";
        if (frames.size() >= 2 && frames[1].isDepth) return "camera 1 is a second depth image";
        // The images beside the depth image go to the session with one format.
        if (frames.size() >= 2 && videoCount >= 2 && util::eightBitChannels(depthFeaturesImageFormat(frames)) == 0) {
            return "the images beside the depth image have no image format (camera 1 needs a colour format, and an "
                   "aligned depth image needs three frame entries)";
        }
    }
    return "";
}

RecordDispatch::RecordDispatch(const CommandLineParameters &parameters, const std::vector<int> &videoCameras)
    : parameters_(parameters), videoCameras_(videoCameras) {}

// The result is never null. In Sized a null source means that the size came from the line and not
// from an image, so an image of unknown origin gets a pointer to an empty string instead. An entry
// with no video camera is looked up under its own number.
const std::string *RecordDispatch::sourceOf(const odometry::InputRecord &record, std::size_t entry) const {
    // Static because its address is returned and must outlive the call.
    static const std::string unknown;
    const int camera = entry < videoCameras_.size() ? videoCameras_[entry] : int(entry);
    if (camera < 0 || std::size_t(camera) >= record.frames->size()) return &unknown;
    return &(*record.frames)[std::size_t(camera)].imageSource;
}

// The session builds each camera for the first size it gets and, where its
// calibration gives a size, ends the process for another one: a recorded
// frame of another size (a damaged or stray file) is skipped here instead.
void RecordDispatch::requireSessionSizes(const Sized *images, std::size_t count) {
    // All images are checked before the second loop stores any size. A record refused for its
    // second camera therefore leaves no trace of its first one in sessionSizes_.
    for (std::size_t i = 0; i < count; ++i) {
        const Sized &image = images[i];
        // A camera with no stored entry has no size to keep to yet and passes.
        if (image.camera < 0 || std::size_t(image.camera) >= sessionSizes_.size()) continue;
        const std::pair<int, int> &size = sessionSizes_[std::size_t(image.camera)];
        // A side of zero or less is open and takes any value: {640, -1} accepts 640x480 and
        // 640x360 but not 320x240.
        if ((size.first <= 0 || image.width == size.first) && (size.second <= 0 || image.height == size.second)) {
            continue;
        }
        std::string takes;
        if (size.first > 0 && size.second > 0) {
            takes = std::to_string(size.first) + "x" + std::to_string(size.second) + " images";
        } else if (size.first > 0) {
            takes = "images " + std::to_string(size.first) + " pixels wide";
        } else {
            takes = "images " + std::to_string(size.second) + " pixels high";
        }
        const std::string pixels = std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
        const std::string camera = std::to_string(image.camera);
        // With no source the message blames the line's numbers. Otherwise it names the image, with
        // its source in brackets when that is known.
        if (!image.source) {
            throw BadFrame("the line gives camera " + camera + " images of " + pixels + ", but the session's camera " +
                           camera + " takes " + takes);
        }
        const std::string source = image.source->empty() ? "" : " (" + *image.source + ")";
        throw BadFrame("the image of camera " + camera + source + " is " + pixels + ", but the session's camera " +
                       camera + " takes " + takes);
    }
    // Only open sides are filled, so the first size seen for a camera stays. If the first record
    // brings camera 1 alone at 640x480, the list grows to two entries, and camera 0 keeps {-1, -1}
    // and stays open.
    for (std::size_t i = 0; i < count; ++i) {
        const Sized &image = images[i];
        if (image.camera < 0 || image.width <= 0 || image.height <= 0) continue;
        if (std::size_t(image.camera) >= sessionSizes_.size()) {
            sessionSizes_.resize(std::size_t(image.camera) + 1, {-1, -1});
        }
        std::pair<int, int> &size = sessionSizes_[std::size_t(image.camera)];
        if (size.first <= 0) size.first = image.width;
        if (size.second <= 0) size.second = image.height;
    }
}

// Sends one record to exactly one input of the session or throws BadFrame. The order of the tests
// decides, as later ones are wider than earlier ones. record.frames must not be null. Sizes are
// checked against sessionSizes_ before the session gets anything.
void RecordDispatch::dispatch(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    if (F.empty()) throw BadFrame("no frame entries");
    const odometry::Parameters &p = parameters_.parameters;
    const CommandLineOptions &options = parameters_.options;
    const std::size_t n = videoCameras_.size();
    const odometry::InputRecord::Frame &F0 = F[0];

    // The two frame set options come first and override whatever the entries and videos would
    // suggest. If both are set, the tracker frame set is used.
    if (options.useFrameSets) return dispatchTrackerFrameSet(vio, record, tag);
    if (options.useInputFrameSets) return dispatchInputFrameSet(vio, record, tag);
    // Stereo features recorded without images (addStereoFeatures): two
    // entries of the same tracks and no pixel format.
    if (p.tracker.useStereo && F.size() >= 2 && !F0.isDepth && !F[1].isDepth &&
        F0.colorFormat == kUnnamedFormat && F[1].colorFormat == kUnnamedFormat &&
        !imageOf(record, n > 0 ? videoCameras_[0] : 0)) {
        // Without videos n is 0, so none of the image cases further down could take such a record.
        // That is why it is picked out here.
        return dispatchStereoFeatures(vio, record, tag);
    }
    if ((!p.tracker.useStereo && F0.isDepth) || F0.colorFormat == lumorix::ColorFormat::NONE) {
        // No image is involved, so the size is the line's and the source is null. Only camera 0 is
        // checked because only the first entry is handed over.
        requireSessionSizes({{0, F0.width, F0.height, nullptr}});
        vio.addMonoFeatures(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(), tag);
        return;
    }
    if (n == 1 && !F0.isDepth) {
        // Size and format of the image itself are passed on, not those of the line. The image is
        // looked up by its video's camera number, but the size is kept under session camera 0.
        const util::Bitmap &image = requireImage(record, videoCameras_[0]);
        requireSessionSizes({{0, image.getWidth(), image.getHeight(), sourceOf(record, 0)}});
        vio.addMonoFrame(F0.time, image.getWidth(), image.getHeight(), pixelsOf(&image), imageFormatOf(image), tag);
        return;
    }
    // With two videos a depth image in entry 1 decides for colour and depth, before entry 0 is
    // looked at.
    if (n == 2 && F.size() >= 2 && F[1].isDepth) return dispatchRgbd(vio, record, tag);
    if (n >= 1 && F0.isDepth) return dispatchDepthFeatures(vio, record, tag);
    // Frame sets of three or more cameras (addFrameSet) were recorded as one
    // video per camera: they go back as frame sets, not as the stereo pair of
    // their first two cameras.
    if (n >= 3 && F.size() >= 3 && p.tracker.useStereo) return dispatchInputFrameSet(vio, record, tag);
    if (n >= 2) return dispatchStereo(vio, record, tag);
    throw BadFrame("Unknown data/video combination");
}

// The two entries go back to the same input, the pairs matched by id.
void RecordDispatch::dispatchStereoFeatures(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    // A feature seen on one side only is dropped, because the session takes complete pairs. The
    // pairs keep the order of the left entry.
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    const odometry::InputRecord::Frame &F0 = F[0];
    // The list is a member, so its memory is used again for the next record.
    stereoFeatureScratch_.clear();
    const std::vector<lumorix::MonocularFeature> &right = F[1].features;
    std::size_t j = 0;
    for (const lumorix::MonocularFeature &left : F0.features) {
        // Lists in the same order are walked in step without searching; on a mismatch the search
        // starts over from the front. With left ids 4, 7, 9 and right ids 4, 9, id 4 matches at
        // once, 7 is searched for and dropped, which leaves j at the end, and 9 is then found by a
        // new search at index 1.
        if (j >= right.size() || right[j].id != left.id) {
            j = 0;
            while (j < right.size() && right[j].id != left.id) ++j;
            if (j == right.size()) continue;
        }
        lumorix::StereoFeature pair;
        pair.id = left.id;
        pair.left = left.point;
        pair.right = right[j].point;
        stereoFeatureScratch_.push_back(pair);
        ++j;
    }
    // The input takes a single size for both sides, so camera 1 is checked with the size of entry
    // 0 as well.
    requireSessionSizes({{0, F0.width, F0.height, nullptr}, {1, F0.width, F0.height, nullptr}});
    vio.addStereoFeatures(F0.time, F0.width, F0.height, stereoFeatureScratch_.data(), stereoFeatureScratch_.size(),
                          tag);
}

// A colour image and a depth image.
void RecordDispatch::dispatchRgbd(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    const odometry::InputRecord::Frame &F0 = F[0];
    const odometry::InputRecord::Frame &F1 = F[1];
    const util::Bitmap &color = requireImage(record, videoCameras_[0]);
    const util::Bitmap &depth = requireImage(record, videoCameras_[1]);
    // requireDepthImage would refuse this too, but its message does not give the number of
    // channels.
    if (depth.channels() != 1) {
        throw BadFrame("the depth image has " + std::to_string(depth.channels()) + " channels, not one");
    }
    // The image's own size is passed in, so what is really checked here is the format. The session
    // is told the line's format together with the size of the bitmap.
    requireImageOf(color, F0.colorFormat, color.getWidth(), color.getHeight());
    requireDepthImage(depth, F1.colorFormat, depth.getWidth(), depth.getHeight());
    // An aligned depth image may have any size; an unaligned one is camera 1's.
    const Sized colorSize{0, color.getWidth(), color.getHeight(), sourceOf(record, 0)};
    if (F1.depthUnaligned) {
        requireSessionSizes({colorSize, {1, depth.getWidth(), depth.getHeight(), sourceOf(record, 1)}});
    } else {
        requireSessionSizes({colorSize});
    }
    // Raised after the checks and before the frame is handed over, so a colour and depth record
    // refused above does not set it.
    depthFed_.store(true);
    // The split follows the line's flag and not the sizes: an aligned depth image may still be
    // smaller than the colour image.
    if (F1.depthUnaligned) {
        vio.addUnalignedRGBDFrame(F0.time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                                  pixelsOf(&color), pixelsOf(&depth), F0.colorFormat, F1.colorFormat, F1.depthScale,
                                  tag);
    } else {
        depthAligned_.store(true);
        vio.addRGBDFrame(F0.time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                         pixelsOf(&color), pixelsOf(&depth), F0.colorFormat, F1.colorFormat, F1.depthScale, tag);
    }
}

// Tracked features with a depth image (and the images beside it).
void RecordDispatch::dispatchDepthFeatures(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    const odometry::InputRecord::Frame &F0 = F[0];
    const std::size_t n = videoCameras_.size();
    depthAsFeatures_.store(true);
    depthFed_.store(true);
    const util::Bitmap &depth = requireImage(record, videoCameras_[0]);
    // Needs both a second entry and a second video. When both are there the image is required, and
    // a missing one throws instead of being passed over.
    const util::Bitmap *second = F.size() >= 2 && n >= 2 ? &requireImage(record, videoCameras_[1]) : nullptr;
    // The session reads the images with the line's sizes and formats.
    if (F0.depthUnaligned) {
        // An unaligned depth image has its own size in the line, while an aligned one shares the
        // frame's size.
        requireDepthImage(depth, F0.colorFormat, F0.depthWidth, F0.depthHeight);
    } else {
        requireDepthImage(depth, F0.colorFormat, F0.width, F0.height);
    }
    if (second) requireImageOf(*second, depthFeaturesImageFormat(F), F0.width, F0.height);
    // The frame size of the line is enough here, since the checks above have tied the images to
    // it.
    requireSessionSizes({{0, F0.width, F0.height, nullptr}});
    if (F0.depthUnaligned) {
        // Takes one image beside the depth image. The aligned input below takes up to two.
        vio.addUnalignedStereoDepth(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(),
                                    F0.depthWidth, F0.depthHeight, pixelsOf(&depth), F0.colorFormat, F0.depthScale,
                                    pixelsOf(second), depthFeaturesImageFormat(F), tag);
    } else {
        depthAligned_.store(true);
        const util::Bitmap *third = F.size() >= 3 && n >= 3 ? &requireImage(record, videoCameras_[2]) : nullptr;
        if (third) requireImageOf(*third, depthFeaturesImageFormat(F), F0.width, F0.height);
        // Missing images go in as null through pixelsOf. Features, sizes and scale come from entry
        // 0, and the format of the images comes from depthFeaturesImageFormat.
        vio.addStereoDepthFeatures(F0.time, F0.width, F0.height, F0.features.data(), F0.features.size(),
                                   pixelsOf(&depth), F0.colorFormat, pixelsOf(second), pixelsOf(third),
                                   depthFeaturesImageFormat(F), F0.depthScale, tag);
    }
}

void RecordDispatch::dispatchStereo(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    // dispatch chooses this case by the number of videos alone, so a record with a single entry
    // can still arrive here.
    if (F.size() < 2) throw BadFrame("one frame entry for a stereo recording");
    const util::Bitmap &left = requireImage(record, videoCameras_[0]);
    const util::Bitmap &right = requireImage(record, videoCameras_[1]);
    // The session gets one size and one format for both images, taken from the left one. A right
    // image with other dimensions or channels would be read wrongly.
    if (right.getWidth() != left.getWidth() || right.getHeight() != left.getHeight() ||
        right.channels() != left.channels()) {
        const auto describe = [&](int camera, const util::Bitmap &image) {
            const std::string &source = *sourceOf(record, std::size_t(camera));
            return "camera " + std::to_string(camera) + (source.empty() ? "" : " (" + source + ")") + " " +
                   std::to_string(image.getWidth()) + "x" + std::to_string(image.getHeight()) + "x" +
                   std::to_string(image.channels());
        };
        throw BadFrame("the stereo images differ in size or format: " + describe(0, left) + ", " +
                       describe(1, right));
    }
    // Both images have the same size by now, but each camera is held to its own session size, and
    // the message can name the file at fault.
    requireSessionSizes({{0, left.getWidth(), left.getHeight(), sourceOf(record, 0)},
                         {1, right.getWidth(), right.getHeight(), sourceOf(record, 1)}});
    vio.addStereoFrame(F[0].time, left.getWidth(), left.getHeight(), pixelsOf(&left), pixelsOf(&right),
                       imageFormatOf(left), tag);
}

// Both frame set cases call this before they build anything, so a refused set leaves their scratch
// data alone. An entry is checked by its image if it has one, else by the size in its line, and
// one with neither is passed over.
void RecordDispatch::requireFrameSetSizes(const odometry::InputRecord &record) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    // A mono session takes the first frame of a set only.
    const std::size_t used = parameters_.parameters.tracker.useStereo ? F.size() : std::min<std::size_t>(F.size(), 1);
    sizedScratch_.clear();
    for (std::size_t i = 0; i < used; ++i) {
        // Depth entries may differ in size from the camera, so they neither have to match a
        // session size nor set one.
        if (F[i].isDepth) continue;
        // Position i is the session's camera number, and videoCameras_[i] is the key of the image.
        // Entries beyond the list of videos have no image.
        const util::Bitmap *image = i < videoCameras_.size() ? imageOf(record, videoCameras_[i]) : nullptr;
        if (image) {
            sizedScratch_.push_back({int(i), image->getWidth(), image->getHeight(), sourceOf(record, i)});
        } else if (F[i].width > 0 && F[i].height > 0) {
            sizedScratch_.push_back({int(i), F[i].width, F[i].height, nullptr});
        }
    }
    requireSessionSizes(sizedScratch_.data(), sizedScratch_.size());
}

// Fills the tracker's own frame type directly, so features and descriptors are copied as recorded.
// The set is a member and is used again for the next record.
void RecordDispatch::dispatchTrackerFrameSet(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    requireFrameSetSizes(record);
    tracker::FrameSet &set = scratchFrameSet_;
    // Resized first, so that there is one frame for each entry before the loop writes to them.
    set.resize(F.size());
    set.reset(F[0].time, tag, nullptr);
    for (std::size_t i = 0; i < F.size(); ++i) {
        tracker::Frame &frame = *set.frames[i];
        frame.features = F[i].features;
        frame.freakFeatures = F[i].descriptors;
        const util::Bitmap *image = i < videoCameras_.size() ? imageOf(record, videoCameras_[i]) : nullptr;
        if (image) {
            // Shares ownership of the record's bitmap and copies no pixels. at() finds the entry
            // because imageOf has just returned it. The image then goes to the depth or the colour
            // slot, as the entry says.
            std::shared_ptr<util::Bitmap> shared = record.images->at(videoCameras_[i]);
            (F[i].isDepth ? frame.depthBitmap : frame.bitmap) = std::move(shared);
        } else {
            // Without a bitmap the line is the only place that gives a size, as for a set of
            // features alone.
            frame.setWidth(F[i].width);
            frame.setHeight(F[i].height);
        }
    }
    vio.addTrackerFrameSet(set);
    // The frames stay in the scratch set after the call, so each is cleared before another record
    // can fill it.
    for (std::unique_ptr<tracker::Frame> &frame : set.frames) frame->clear();
}

// Builds the public frame set out of raw pointers into the record and the scratch members. All of
// them must stay in place until addFrameSet returns, so the scratch lists get their full length
// before the loop takes addresses in them.
void RecordDispatch::dispatchInputFrameSet(api::InternalAPI &vio, const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecord::Frame> &F = *record.frames;
    requireFrameSetSizes(record);
    // assign sets each element back to its default, so no image pointer or size of an earlier
    // record survives in an entry that has none now.
    scratchFrames_.assign(F.size(), lumorix::InputFrame());
    // Only ever grows here, which keeps the inner buffers and their memory for later records.
    if (scratchDescriptors_.size() < F.size()) scratchDescriptors_.resize(F.size());
    scratchExtra_.assign(F.size(), lumorix::InputFrame::ExtraData());
    for (std::size_t i = 0; i < F.size(); ++i) {
        lumorix::InputFrame &frame = scratchFrames_[i];
        frame.features = F[i].features.data();
        frame.featureCount = F[i].features.size();
        if (!F[i].descriptors.empty()) {
            // The buffer may still hold an earlier record's bytes and the next call appends.
            // Entries without descriptors skip this and never point to their buffer.
            scratchDescriptors_[i].clear();
            odometry::appendPublicFreakRecords(F[i].descriptors, scratchDescriptors_[i]);
            scratchExtra_[i].data = scratchDescriptors_[i].data();
            // Counts descriptors, not the size of the buffer they were written to.
            scratchExtra_[i].count = F[i].descriptors.size();
            frame.extraData = &scratchExtra_[i];
            frame.extraDataType = 7;
        }
        // The size in the line is a first value, replaced below by that of the image when there is
        // one.
        frame.width = F[i].width;
        frame.height = F[i].height;
        frame.isDepth = F[i].isDepth;
        frame.depthScale = float(F[i].depthScale);
        const util::Bitmap *image = i < videoCameras_.size() ? imageOf(record, videoCameras_[i]) : nullptr;
        if (image) {
            frame.data = image->constData();
            frame.width = image->getWidth();
            frame.height = image->getHeight();
            // OpenCV's step[0] is the length of a row in bytes, padding included. The stride is
            // handed over here, so this case needs no continuous image and uses imageOf instead of
            // requireImage.
            frame.stride = int(image->getMat().step[0]);
            frame.colorFormat = std::int32_t(image->getColorFormat());
        }
    }
    lumorix::InputFrameSet set;
    set.frames = scratchFrames_.data();
    set.frameCount = scratchFrames_.size();
    // The time of the first entry stands for the whole set, as in the other cases.
    set.time = F[0].time;
    set.tag = tag;
    vio.addFrameSet(&set);
}

}  // namespace replay
