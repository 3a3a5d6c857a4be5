#include "api/png.hpp"

#include <lodepng.h>

#include <cstring>
#include <vector>

#include "util/file.hpp"

namespace api {

bool writePng(const std::string &path, const cv::Mat &image, std::string *error) {
    LodePNGColorType colorType;
    switch (image.type()) {
    case CV_8UC1: colorType = LCT_GREY; break;
    case CV_8UC3: colorType = LCT_RGB; break;
    case CV_8UC4: colorType = LCT_RGBA; break;
    default:
        if (error != nullptr) *error = "PNG images must be 8-bit grey, RGB or RGBA";
        return false;
    }
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    // Whole (util::writeFileWhole): a failed or cut-short file never stands at the path.
    const std::string failure = util::writeFileWhole(path, [&](const std::string &temporary) {
        const unsigned code =
            lodepng::encode(temporary, packed.data, unsigned(packed.cols), unsigned(packed.rows), colorType, 8);
        return code != 0 ? std::string(lodepng_error_text(code)) : std::string();
    });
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
