#include "api/png.hpp"

#include <lodepng.h>

#include <cstring>
#include <vector>

#include "util/output_file.hpp"

namespace api {

bool writePng(const std::string &path, const cv::Mat &image, std::string *error) {
    LodePNGColorType colorType;
    switch (image.type()) {
    case CV_8UC1: colorType = LCT_GREY; break;
    case CV_8UC3: colorType = LCT_RGB; break;
    case CV_8UC4: colorType = LCT_RGBA; break;
    default:
        if (error != nullptr) *error = "cannot write " + path + ": PNG images must be 8-bit grey, RGB or RGBA";
        return false;
    }
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    // Encoded in memory: the library's own file output does not check its
    // writes. The file is written whole (util::writeBytesWhole): a failed or
    // cut-short file never stands at the path, and the failure names the
    // path and the system's reason.
    std::vector<unsigned char> encoded;
    const unsigned code =
        lodepng::encode(encoded, packed.data, unsigned(packed.cols), unsigned(packed.rows), colorType, 8);
    const std::string failure = code != 0 ? "cannot encode " + path + ": " + lodepng_error_text(code)
                                          : util::writeBytesWhole(path, encoded.data(), encoded.size());
    if (failure.empty()) return true;
    if (error != nullptr) *error = failure;
    return false;
}

cv::Mat readPng(const std::string &path, bool alpha, std::string *error) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    const LodePNGColorType colorType = alpha ? LCT_RGBA : LCT_RGB;
    const unsigned code = lodepng::decode(pixels, width, height, path, colorType, 8);
    if (code != 0) {
        if (error != nullptr) *error = lodepng_error_text(code);
        return {};
    }
    cv::Mat image(int(height), int(width), alpha ? CV_8UC4 : CV_8UC3);
    std::memcpy(image.data, pixels.data(), pixels.size());
    return image;
}

}  // namespace api
