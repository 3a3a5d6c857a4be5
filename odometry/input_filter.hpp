#ifndef LUMORIX_ODOMETRY_INPUT_FILTER_HPP
#define LUMORIX_ODOMETRY_INPUT_FILTER_HPP

// The replay's record chain: a pull chain of filters over one source. The
// replay asks the head for the next record; each link asks its upstream first
// and then edits the record in place. The source (InputI) blanks the record
// and fills it from the next line of the recording.
//
// One thread at a time pulls a chain; links keep their state without locks.

#include <memory>
#include <string>

#include "odometry/input_record.hpp"

struct CommandLineParameters;

namespace odometry {

class InputFilter {
public:
    virtual ~InputFilter() = default;
    /// Produces the next record into `record`; false when the input has ended
    /// (the record's content is then meaningless). A damaged source throws
    /// std::runtime_error.
    virtual bool next(InputRecord &record) = 0;
    /// Starts again from the first record; only the source does anything here.
    virtual void rewind() {}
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
