#ifndef LUMORIX_ODOMETRY_INPUT_FILTER_HPP
#define LUMORIX_ODOMETRY_INPUT_FILTER_HPP

// The replay's record chain: a pull chain of filters over one source. The
// replay asks the head for the next record; each link asks its upstream first
// and then edits the record in place. The source (InputI) blanks the record
// and fills it from the next line of the recording.
//
// One thread at a time pulls a chain; links keep their state without locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "replay/reader/input_record.hpp"

struct CommandLineParameters;

namespace replay {
struct ReplayVideoSetup;
}

namespace odometry {

struct TrackerParameters;

class InputFilter {
public:
    virtual ~InputFilter() = default;
    /// Produces the next record into `record`; false when the input has ended
    /// (the record's content is then meaningless). A damaged source throws
    /// std::runtime_error.
    virtual bool next(InputRecord &record) = 0;
    /// Starts again from the first record; only the source does anything here.
    virtual void rewind() {}
    /// A short name of this link (with its setting), for listings of a chain.
    virtual std::string name() const { return "source"; }
    /// The link this one pulls from; null for a source.
    virtual const InputFilter *upstreamFilter() const { return nullptr; }

    // The filters of the replay's chain. Each takes its upstream first, pulls it
    // at the start of every `next` and ends when it ends. Defined by the
    // odometry input library (lumorix_odometry_input), which a caller links.
    // Filters that drop content return true with the dropped parts absent.

    /// Replays the input `passes` times (0 or less: without end), rewinding the
    /// upstream, which must be the source. Later passes continue 0.0001 s after
    /// the last record, shift feature ids above every id seen so far, and keep
    /// frame numbers; triggers never pass.
    static std::unique_ptr<InputFilter> buildRepeatInput(std::shared_ptr<InputFilter> upstream, int passes);
    /// Attaches the decoded images of the cameras in `*cameras` (owned by the
    /// caller, who keeps it alive; filled from the first frame record when empty)
    /// from `videos`, or only their sizes when `readImages` is off or the
    /// cameras came from the record. A frame whose image cannot be had is
    /// dropped from its record with a warning. With `secondCameraUpsideDown`,
    /// camera 1's image is turned by 180 degrees.
    static std::unique_ptr<InputFilter> buildReadImages(std::shared_ptr<InputFilter> upstream,
                                                        std::vector<int> *cameras,
                                                        std::unique_ptr<replay::ReplayVideoSetup> videos,
                                                        bool readImages, bool secondCameraUpsideDown);
    /// Warns about a first frame number above 1 and numbers that skip or repeat.
    static std::unique_ptr<InputFilter> buildConsecutiveCheck(std::shared_ptr<InputFilter> upstream);
    /// Keeps the frames whose frame number is a multiple of `step` (>= 1).
    static std::unique_ptr<InputFilter> buildFrameSub(std::shared_ptr<InputFilter> upstream, int step);
    /// Keeps accelerometer and gyroscope samples 1, 1 + step, 1 + 2 step, ...
    /// of each stream (step >= 1).
    static std::unique_ptr<InputFilter> buildImuSub(std::shared_ptr<InputFilter> upstream, int step);
    /// Blanks streams during time windows after the first frame, given as
    /// "kind,start,end[,start,end...]:kind,..." (see parsePauseData). A
    /// malformed number throws std::invalid_argument or std::out_of_range.
    static std::unique_ptr<InputFilter> buildPauseData(std::shared_ptr<InputFilter> upstream,
                                                       const std::string &pauseData);
    /// Blanks every record until the first frame `seconds` or more after the
    /// first frame record.
    static std::unique_ptr<InputFilter> buildSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds);
    /// Ends the input at frame record `maxFrames` + 1.
    static std::unique_ptr<InputFilter> buildMaxFrames(std::shared_ptr<InputFilter> upstream,
                                                       std::uint64_t maxFrames);
    /// Turns images grey and matches their brightness: camera 1's to camera 0's
    /// (`stereo`), or camera 0's to its previous adjusted frame at the rate
    /// `matchIntensitiesRate`.
    static std::unique_ptr<InputFilter> buildMatchIntensities(std::shared_ptr<InputFilter> upstream, bool stereo,
                                                              const TrackerParameters &parameters);
    /// Attaches the FREAK descriptors recorded in `folder` to every frame entry.
    /// Throws std::out_of_range naming an unknown descriptor layout in the
    /// folder's info.json.
    static std::unique_ptr<InputFilter> buildFreakParser(std::shared_ptr<InputFilter> upstream,
                                                         const std::string &folder);
    /// Attaches cached FREAK detector results ("freak-binN/") to every frame
    /// entry with an image. A missing cache file throws std::runtime_error
    /// "Built without FREAK detector support." from `next`.
    static std::unique_ptr<InputFilter> buildFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                           const std::string &folder,
                                                           const TrackerParameters &parameters);
};

/// A source of records: the reader of a recording folder.
class InputI : public InputFilter {
public:
    /// The video file or image folder of a camera, empty when it has none;
    /// `*isImageFolder` tells which.
    virtual std::string videoPath(int cameraIndex, bool *isImageFolder) const = 0;
    /// The path of the JSON-lines file.
    virtual std::string jsonlPath() const = 0;
    /// Cameras with a video or image folder, counted once at construction:
    /// camera 0, 1, ... up to the first without one.
    virtual int videoCount() const = 0;
    /// The recording's frame rate, rounded to whole frames per second, from
    /// its second and last frame lines; false (and -1) when there are fewer
    /// than three frame lines or the differences are not positive. Never throws.
    virtual bool lastFrameInfo(double *fps) = 0;

    /// The reader of the recording folder's data.jsonl. Throws
    /// std::runtime_error "Could not open <path>." when it cannot be opened.
    /// `parameters` must outlive the reader. Defined by the replay input
    /// library (lumorix_replay_input), which a caller links.
    static std::unique_ptr<InputI> build(const std::string &folder, const CommandLineParameters &parameters);
};

}  // namespace odometry

#endif
