#ifndef LUMORIX_FRONTEND_HPP
#define LUMORIX_FRONTEND_HPP

// An image front end that the caller implements: its own corner detection and
// point tracking, used in place of the built-in ones. The session takes
// ownership of it (Vio::Builder::setFrontend) and calls it from the thread
// that processes frames, one call at a time.

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace lumorix {

class Frontend {
public:
    virtual ~Frontend() = default;

    /// Receives the session's configuration (YAML text) once, while the
    /// session is built.
    virtual void configure(const std::string &yamlConfiguration) = 0;

    /// Reserved; never called.
    virtual void reservedOperation0() {}
    virtual void reservedOperation1() {}

    /// Fills `corners` (replacing its contents) with new corners of an 8-bit
    /// grey image of width x height pixels with packed rows.
    virtual void detect(int width, int height, const unsigned char *pixels, std::vector<cv::Point2f> &corners) = 0;

    /// Tracks `previousPoints` of the previous image into the current one
    /// (both width x height, 8-bit grey, packed rows). Writes one position into
    /// `points` and one flag into `tracked` per previous point. With
    /// `useInitialGuess`, `points` holds one predicted position per previous
    /// point on entry. Entries missing from either list count as not tracked.
    virtual void track(int width, int height, const unsigned char *previous, const unsigned char *current,
                       const std::vector<cv::Point2f> &previousPoints, std::vector<cv::Point2f> &points,
                       std::vector<bool> &tracked, bool useInitialGuess) = 0;
};

}  // namespace lumorix

#endif
