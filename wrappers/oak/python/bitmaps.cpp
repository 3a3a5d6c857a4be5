// Bitmaps as numpy arrays, and the camera frames that carry them.

#include "bindings.hpp"

#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "lumorix/bitmap.hpp"
#include "lumorix/frame.hpp"
#include "util/bitmap.hpp"

namespace bindings {

namespace {

/// The numpy element type of an OpenCV depth; none for depths numpy has no
/// type for.
bool dtypeOfDepth(int depth, py::dtype &dtype) {
    switch (depth) {
        case CV_8U: dtype = py::dtype::of<std::uint8_t>(); return true;
        case CV_8S: dtype = py::dtype::of<std::int8_t>(); return true;
        case CV_16U: dtype = py::dtype::of<std::uint16_t>(); return true;
        case CV_16S: dtype = py::dtype::of<std::int16_t>(); return true;
        case CV_32S: dtype = py::dtype::of<std::int32_t>(); return true;
        case CV_32F: dtype = py::dtype::of<float>(); return true;
        case CV_64F: dtype = py::dtype::of<double>(); return true;
        case CV_16F: dtype = py::dtype("float16"); return true;
        default: return false;
    }
}

/// Copies the bitmap's pixels into a new C-contiguous array of the pixels'
/// own element type: (h, w) for one channel, (h, w, c) for more, channels in
/// storage order. GRAY gives uint8, GRAY16 uint16, RGB and RGBA uint8 with 3
/// and 4 channels; a 32-bit float image (a depth map, format 8) gives
/// float32 and a stereo disparity map (16-bit signed, format NONE) int16.
/// Rows are walked with the bitmap's own row step, so references over a
/// region of a larger image or over padded rows come out right; a bitmap
/// without pixels gives an array with no elements.
py::array bitmapToArray(const lumorix::Bitmap &bitmap) {
    const int width = bitmap.getWidth(), height = bitmap.getHeight();
    if (width <= 0 || height <= 0) {
        // No pixels to ask for their storage: the shape the format implies.
        int channels = 1;
        py::dtype dtype = py::dtype::of<std::uint8_t>();
        switch (static_cast<int>(bitmap.getColorFormat())) {
            case static_cast<int>(lumorix::ColorFormat::RGB): channels = 3; break;
            case static_cast<int>(lumorix::ColorFormat::RGBA): channels = 4; break;
            case static_cast<int>(lumorix::ColorFormat::GRAY16): dtype = py::dtype::of<std::uint16_t>(); break;
            case 8: dtype = py::dtype::of<float>(); break;
            default: break;
        }
        std::vector<py::ssize_t> shape{0, 0};
        if (channels > 1) shape.push_back(channels);
        return py::array(dtype, shape);
    }
    // The SDK's bitmaps share their matrix; another implementation of the
    // interface is read through its format, which has to name a storage.
    const int format = static_cast<int>(bitmap.getColorFormat());
    if (dynamic_cast<const util::Bitmap *>(&bitmap) == nullptr && !(format >= 1 && format <= 3) && format != 7 &&
        format != 8) {
        throw std::runtime_error("Lumorix SDK:  error: Unsupported color format: " + std::to_string(format));
    }
    const cv::Mat pixels = bitmap.asOpenCV();
    py::dtype dtype = py::dtype::of<std::uint8_t>();
    if (!dtypeOfDepth(pixels.depth(), dtype)) {
        throw std::runtime_error("Lumorix SDK:  error: Unsupported color format: " + std::to_string(format));
    }
    const int channels = pixels.channels();
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    py::array result(dtype, shape);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * pixels.elemSize();
    auto *out = static_cast<std::uint8_t *>(result.mutable_data());
    if (pixels.isContinuous()) {
        std::memcpy(out, pixels.data, rowBytes * height);
    } else {
        for (int row = 0; row < height; ++row) std::memcpy(out + row * rowBytes, pixels.ptr(row), rowBytes);
    }
    return result;
}

}  // namespace

void declareBitmaps(py::module_ &m) {
    py::class_<lumorix::Bitmap, std::shared_ptr<lumorix::Bitmap>>(m, "Bitmap", "Represents a grayscale or RGB bitmap");
    py::class_<lumorix::Frame, std::shared_ptr<lumorix::Frame>>(m, "Frame", "A camera frame with a pose");
}

void registerBitmaps(py::module_ &m) {
    declaredClass<py::class_<lumorix::Bitmap, std::shared_ptr<lumorix::Bitmap>>>(m, "Bitmap")
        .def("toArray", &bitmapToArray,
             "A new numpy array with a copy of the pixels: (height, width) for one channel, (height, width, "
             "channels) for more. GRAY and RGB(A) give uint8, GRAY16 uint16, a float depth map float32 and a stereo "
             "disparity map int16")
        .def("getWidth", method(&lumorix::Bitmap::getWidth), "``int`` bitmap width")
        .def("getHeight", method(&lumorix::Bitmap::getHeight), "``int`` bitmap height")
        .def("getColorFormat", method(&lumorix::Bitmap::getColorFormat), ":class:`.ColorFormat`");

    declaredClass<py::class_<lumorix::Frame, std::shared_ptr<lumorix::Frame>>>(m, "Frame")
        .def_readonly("index", &lumorix::Frame::index, "Camera index")
        .def_readonly("cameraPose", &lumorix::Frame::cameraPose, ":class:`.CameraPose` corresponding to this camera")
        .def_property_readonly(
            "image",
            selfGetter([](const lumorix::Frame &frame) { return std::const_pointer_cast<lumorix::Bitmap>(frame.image); }),
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace bindings
