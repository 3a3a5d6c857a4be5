#ifndef LUMORIX_TRACKER_OVERLAP_RECT_HPP
#define LUMORIX_TRACKER_OVERLAP_RECT_HPP

#include <cstdint>

namespace tracker {

/// One overlap between two frames of a frame set: the part of frame
/// `otherFrameIndex`'s image that frame `frameIndex` also sees, in frame
/// `otherFrameIndex`'s pixels, half-open (x0 <= x < x1, y0 <= y < y1).
/// There is one record per direction of an overlapping pair.
struct OverlapRect {
    std::uint64_t frameIndex = 0;
    std::uint64_t otherFrameIndex = 0;
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};

}  // namespace tracker

#endif
