#ifndef LUMORIX_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP
#define LUMORIX_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP

// Some camera sources deliver the same image twice under a new time stamp.
// The check compares each frame set with the one before (skipped or not) and
// tells the session to skip a repeat, but never for more than 0.1 s of frame
// time in a row.
//
// A frame set is a repeat when any one of its cameras shows the same image as
// in the previous set: through the set's processed images when it carries
// them, else through image pyramids of its effective frames (built on demand
// and kept on the frames). Sets with different numbers of effective frames
// are never repeats.
//
// Used by the one thread that processes the session's samples.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

class DuplicateFrameCheck {
public:
    virtual ~DuplicateFrameCheck() = default;
    /// True: process the frame set; false: skip it as a repeat. The set is
    /// kept until the next call (the next comparison is against it).
    virtual bool isNew(std::shared_ptr<tracker::FrameSet> frameSet) = 0;

    /// The record must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters &parameters);
};

}  // namespace odometry

#endif
