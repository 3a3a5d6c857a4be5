// Bitmaps as numpy arrays, and the camera frames that carry them.

#include "bindings.hpp"

#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "lumorix/bitmap.hpp"
#include "lumorix/frame.hpp"

namespace bindings {

namespace {

/// Copies the bitmap's pixels into a new C-contiguous array: (h, w) for GRAY
/// and GRAY16, (h, w, c) for RGB and RGBA, channels in storage order. Rows are
/// walked with the bitmap's own row step, so references over a region of a
/// larger image or over padded rows come out right; a bitmap without pixels
/// gives an array with no elements.
py::array bitmapToArray(const lumorix::Bitmap &bitmap) {
    const lumorix::ColorFormat format = bitmap.getColorFormat();
    int channels = 0;
    py::dtype dtype = py::dtype::of<std::uint8_t>();
    switch (format) {
        case lumorix::ColorFormat::RGB: channels = 3; break;
        case lumorix::ColorFormat::RGBA: channels = 4; break;
        case lumorix::ColorFormat::GRAY: channels = 1; break;
        case lumorix::ColorFormat::GRAY16:
            channels = 1;
            dtype = py::dtype::of<std::uint16_t>();
            break;
        default:
            throw std::runtime_error("Lumorix SDK:  error: Unsupported color format: " +
                                     std::to_string(static_cast<int>(format)));
    }
    const int width = bitmap.getWidth(), height = bitmap.getHeight();
    const bool empty = width <= 0 || height <= 0;
    std::vector<py::ssize_t> shape{empty ? 0 : height, empty ? 0 : width};
    if (channels > 1) shape.push_back(channels);
    py::array result(dtype, shape);
    if (empty) return result;

    const cv::Mat pixels = bitmap.asOpenCV();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * dtype.itemsize();
    auto *out = static_cast<std::uint8_t *>(result.mutable_data());
    if (pixels.isContinuous()) {
        std::memcpy(out, pixels.data, rowBytes * height);
    } else {
        for (int row = 0; row < height; ++row) std::memcpy(out + row * rowBytes, pixels.ptr(row), rowBytes);
    }
    return result;
}

}  // namespace

void registerBitmaps(py::module_ &m) {
    py::class_<lumorix::Bitmap, std::shared_ptr<lumorix::Bitmap>>(m, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", method(&lumorix::Bitmap::getWidth), "``int`` bitmap width")
        .def("getHeight", method(&lumorix::Bitmap::getHeight), "``int`` bitmap height")
        .def("getColorFormat", method(&lumorix::Bitmap::getColorFormat), ":class:`.ColorFormat`");

    py::class_<lumorix::Frame, std::shared_ptr<lumorix::Frame>>(m, "Frame", "A camera frame with a pose")
        .def_readonly("index", &lumorix::Frame::index, "Camera index")
        .def_readonly("cameraPose", &lumorix::Frame::cameraPose, ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly(
            "image", [](const lumorix::Frame &frame) { return std::const_pointer_cast<lumorix::Bitmap>(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace bindings
