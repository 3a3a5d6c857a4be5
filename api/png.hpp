#ifndef LUMORIX_API_PNG_HPP
#define LUMORIX_API_PNG_HPP

// PNG files of the views' images. The views draw red first, the way PNG stores
// pixels, so these write the channels as they are (cv::imwrite would swap red
// and blue).

#include <string>

#include <opencv2/core.hpp>

namespace api {

/// Writes an 8-bit grey, RGB or RGBA image (channels in that order), encoded
/// in memory and written whole (util::writeBytesWhole: on any failure the path
/// keeps the file it had and no temporary is left). Returns false with `error`
/// set when the image has another type or the file cannot be written, naming
/// the path ("cannot write <path>: <the system's reason>").
bool writePng(const std::string &path, const cv::Mat &image, std::string *error = nullptr);

/// Reads a PNG file as 8-bit RGB (or RGBA when `alpha`); an empty matrix with
/// `error` set when it cannot be read.
cv::Mat readPng(const std::string &path, bool alpha = false, std::string *error = nullptr);

}  // namespace api

#endif
