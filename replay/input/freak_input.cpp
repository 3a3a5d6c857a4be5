// FREAK descriptors of a recording, attached to the frame entries of the
// replay's records: the descriptor files written with the recording
// ("freakN/"), and cached detector results ("freak-binN/").
//
// Descriptor files are plain sequences of fixed-size little-endian records:
//   "64Bfffffii" (96 bytes, the legacy layout, files named by frame count):
//       64-byte descriptor, float x, y, third value, fourth value, and unread
//       fields;
//   "64BfffBB"   (78 bytes, named by each frame's "descriptorPath"):
//       64-byte descriptor, float x, y, third value, an unread byte, and the
//       fourth value as one unsigned byte;
//   detector cache (84 bytes): 64-byte descriptor, float x, y, third value,
//       four unread bytes, fifth value.
// The third value is carried bit for bit in `trackId`, the fourth becomes
// `scale`; records of the files carry the bits of -1.0f as their fifth value.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "replay/input/input_filters.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace odometry {
namespace {

constexpr std::size_t kLegacyRecordBytes = 96;
// 64 + 3 * 4 + 2 = 78 without padding, so records after the first may start at unaligned addresses
// and are read by memcpy.
constexpr std::size_t kCompactRecordBytes = 78;
constexpr std::size_t kDetectorRecordBytes = 84;

// The numbers also show in the parser's `name()`.
enum Layout : int { LEGACY = 0, COMPACT = 1 };

// Maps the "binary layout" text of info.json to a `Layout`. A text not listed here makes the
// parser's constructor throw.
const std::map<std::string, int> &layoutRegistry() {
    static const std::map<std::string, int> registry = {{"64Bfffffii", LEGACY}, {"64BfffBB", COMPACT}};
    return registry;
}

/// Reads the whole file into `bytes`; false when it cannot be opened.
bool readBinary(const std::string &path, std::vector<std::uint8_t> &bytes) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // The caller's buffer is reused from file to file; clearing drops the old content. An empty
    // file gives true and no bytes.
    bytes.clear();
    std::uint8_t chunk[16384];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    return true;
}

// Copies the bit pattern instead of converting the value: -1.0f gives 0xBF800000.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

/// Descriptor, x, y and the third value: the first 76 bytes of every layout.
void readCommon(const std::uint8_t *record, FreakDescriptorFeature &out) {
    // Plain byte copies, so the file's little-endian numbers come out right on a little-endian
    // machine.
    std::memcpy(out.descriptor.data(), record, 64);
    std::memcpy(&out.x, record + 64, 4);
    std::memcpy(&out.y, record + 68, 4);
    std::memcpy(&out.trackId, record + 72, 4);
}

// Common base of both filters: it holds the upstream filter, the recording folder, the frame
// counter that names files and a read buffer.
class FreakFilter : public InputFilter {
public:
    FreakFilter(std::shared_ptr<InputFilter> upstream, std::string folder)
        : upstream(std::move(upstream)), folder(std::move(folder)) {
        // `this->` is needed: the parameter of the same name has been moved from and is null by
        // now.
        LUMORIX_ASSERT(this->upstream != nullptr, 3201);
    }
    const InputFilter *upstreamFilter() const override { return upstream.get(); }

protected:
    std::shared_ptr<InputFilter> upstream;
    const std::string folder;
    // Counts the records that had both frames and images, from 0; other records pass through
    // without advancing it.
    std::uint64_t frameCounter = 0;
    std::vector<std::uint8_t> bytes;
};

// Reads descriptor files of either layout. The constructor settles layout and file naming once for
// the whole recording, and `next` applies them to each frame.
class FilterFreakParser final : public FreakFilter {
public:
    FilterFreakParser(std::shared_ptr<InputFilter> upstream, std::string folder)
        : FreakFilter(std::move(upstream), std::move(folder)) {
        const std::string infoPath = util::formatString("%s/info.json", this->folder.c_str());
        // Without info.json, or without a "freak1/" entry in it, the defaults stay: legacy layout
        // and files named by count.
        if (!util::fileExists(infoPath)) return;
        // The last argument turns parse exceptions off; bad text gives a discarded value, which is
        // not an object.
        const nlohmann::json info = nlohmann::json::parse(util::readFile(infoPath), nullptr, false);
        if (!info.is_object()) return;  // also a file that is not valid JSON
        const auto data = info.find("data");
        if (data == info.end() || !data->is_array()) return;
        for (const nlohmann::json &element : *data) {
            if (element.is_null()) continue;
            if (!element.is_object()) {
                throw std::runtime_error(
                    util::escapeInvalidUtf8(infoPath + ": an element of \"data\" is not an object."));
            }
            const auto name = element.find("name");
            // The entry for "freak1/" decides for all frame indices; other names are passed over.
            if (name == element.end() || !name->is_string() || name->get_ref<const std::string &>() != "freak1/") {
                continue;
            }
            const auto layoutName = element.find("binary layout");
            if (layoutName == element.end() || !layoutName->is_string()) {
                throw std::out_of_range(
                    util::escapeInvalidUtf8(infoPath + ": \"freak1/\" names no \"binary layout\"."));
            }
            const std::string &text = layoutName->get_ref<const std::string &>();
            const auto found = layoutRegistry().find(text);
            if (found == layoutRegistry().end()) {
                throw std::out_of_range(
                    util::escapeInvalidUtf8("Unknown FREAK descriptor layout `" + text + "` in " + infoPath + "."));
            }
            layout = found->second;
            // Naming is separate from layout: an entry naming "64Bfffffii" keeps the 96-byte
            // records but finds the files by `descriptorPath`.
            legacyNaming = false;
            break;
        }
    }

    std::string name() const override {
        return legacyNaming ? "FreakParser(legacy)" : util::formatString("FreakParser(layout %d)", layout);
    }

    // Fills the descriptors of each frame from its file. False comes only from upstream; records
    // lacking frames or images are handed on untouched.
    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!record.frames || !record.images) return true;
        std::vector<InputRecord::Frame> &frames = *record.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            InputRecord::Frame &frame = frames[i];
            // Cleared before the file is looked for, so a frame without a file ends up with an
            // empty list and not with earlier content.
            frame.descriptors.clear();
            std::string path;
            if (legacyNaming) {
                const std::string directory = util::formatString("%s/freak%zu", folder.c_str(), i + 1);
                // Frame index 0 with the counter at 12 gives "<folder>/freak1/00000012.bin".
                path = util::formatString("%s/%08zu.bin", directory.c_str(), std::size_t(frameCounter));
            } else {
                if (frame.descriptorPath.empty()) continue;
                path = util::formatString("%s/%s", folder.c_str(), frame.descriptorPath.c_str());
            }
            // A file that cannot be opened is no error here, unlike in the detector filter.
            if (!readBinary(path, bytes)) continue;
            const std::size_t size = layout == COMPACT ? kCompactRecordBytes : kLegacyRecordBytes;
            // Integer division ignores an incomplete record at the end: 200 bytes of 78-byte
            // records give 2, and 44 bytes are left over.
            const std::size_t count = bytes.size() / size;
            frame.descriptors.reserve(count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint8_t *in = bytes.data() + k * size;
                FreakDescriptorFeature feature;
                readCommon(in, feature);
                // Such a point is left out, so the list can be shorter than `count` and positions
                // in it need not match those in the file.
                if (!std::isfinite(feature.x) || !std::isfinite(feature.y)) {
                    util::warn("Non-finite point coordinates: [%f, %f].", double(feature.x), double(feature.y));
                    continue;
                }
                if (layout == COMPACT) {
                    // The byte is taken as a number, so 200 becomes 200.0f; byte 76 before it is
                    // not read.
                    feature.scale = float(in[77]);
                } else {
                    std::memcpy(&feature.scale, in + 76, 4);
                }
                feature.primaryCandidate = bitsOf(-1.0f);
                frame.descriptors.push_back(feature);
            }
        }
        // Advances even when no file was found, which keeps the file numbers in step with the
        // records.
        ++frameCounter;
        return true;
    }

private:
    bool legacyNaming = true;
    int layout = LEGACY;
};

// Serves detector results from cache files of 84-byte records and computes nothing itself.
class FilterFreakDetector final : public FreakFilter {
public:
    using FreakFilter::FreakFilter;

    std::string name() const override { return "FreakDetector"; }

    bool next(InputRecord &record) override {
        if (!upstream->next(record)) return false;
        if (!record.frames || !record.images) return true;
        std::vector<InputRecord::Frame> &frames = *record.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // A frame without an image needs no cache file, and descriptors it already has are
            // kept, as this comes before the clearing.
            if (record.images->find(int(i)) == record.images->end()) continue;
            InputRecord::Frame &frame = frames[i];
            frame.descriptors.clear();
            const std::string directory = util::formatString("%s/freak-bin%zu", folder.c_str(), i + 1);
            const std::string path = util::formatString("%s/%08zu.bin", directory.c_str(), std::size_t(frameCounter));
            // This build has no detector of its own: only cached results can be had.
            if (!readBinary(path, bytes)) throw std::runtime_error("Built without FREAK detector support.");
            const std::size_t count = bytes.size() / kDetectorRecordBytes;
            frame.descriptors.reserve(count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint8_t *in = bytes.data() + k * kDetectorRecordBytes;
                FreakDescriptorFeature feature;
                readCommon(in, feature);
                // The cache has no value for the scale, so -1 stands for it;
                // `appendPublicFreakRecords` passes it on as -1.
                feature.scale = -1.0f;
                // Offset 80 skips the four unread bytes after the common 76. The bits are copied
                // as they are.
                std::memcpy(&feature.primaryCandidate, in + 80, 4);
                frame.descriptors.push_back(feature);
            }
        }
        // Not reached when a cache file is missing, since the exception leaves the function first.
        ++frameCounter;
        return true;
    }
};

}  // namespace

// Appends one 84-byte record per feature and keeps what `out` already holds. The size equals that
// of a detector cache record, but offset 80 holds the scale as an integer, and `primaryCandidate`
// is not written.
void appendPublicFreakRecords(const std::vector<FreakDescriptorFeature> &features, std::vector<std::uint8_t> &out) {
    constexpr std::size_t kPublicRecordBytes = 84;
    const std::size_t start = out.size();
    // Grown once before writing, so `record` stays valid through the loop.
    out.resize(start + features.size() * kPublicRecordBytes);
    std::uint8_t *record = out.data() + start;
    for (const FreakDescriptorFeature &feature : features) {
        std::memcpy(record, feature.descriptor.data(), 64);
        std::memcpy(record + 64, &feature.x, 4);
        std::memcpy(record + 68, &feature.y, 4);
        std::memcpy(record + 72, &feature.trackId, 4);
        const std::int32_t unused = -1;
        std::memcpy(record + 76, &unused, 4);
        const float scale = feature.scale;
        // The fraction is cut towards zero, so 3.7 gives 3. NaN, infinities and values outside the
        // open range give -1, because converting a float that does not fit the integer is
        // undefined in C++.
        const std::int32_t truncated =
            std::isfinite(scale) && scale > -2147483648.0f && scale < 2147483648.0f ? std::int32_t(scale) : -1;
        std::memcpy(record + 80, &truncated, 4);
        record += kPublicRecordBytes;
    }
}

std::unique_ptr<InputFilter> InputFilter::buildFreakParser(std::shared_ptr<InputFilter> upstream,
                                                           const std::string &folder) {
    return std::make_unique<FilterFreakParser>(std::move(upstream), folder);
}

// The tracker parameters are accepted but not used.
std::unique_ptr<InputFilter> InputFilter::buildFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                             const std::string &folder, const TrackerParameters &) {
    return std::make_unique<FilterFreakDetector>(std::move(upstream), folder);
}

}  // namespace odometry
