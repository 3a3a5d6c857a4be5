// Enumerations and small value types.

#include "bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "lumorix/bitmap.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/types.hpp"
#include "matrices.hpp"

namespace bindings {

void registerValueTypes(py::module_ &m) {
    py::enum_<lumorix::TrackingStatus>(m, "TrackingStatus")
        .value("INIT", lumorix::TrackingStatus::INIT)
        .value("TRACKING", lumorix::TrackingStatus::TRACKING)
        .value("LOST_TRACKING", lumorix::TrackingStatus::LOST_TRACKING);

    py::enum_<lumorix::ColorFormat>(m, "ColorFormat")
        .value("NONE", lumorix::ColorFormat::NONE)
        .value("GRAY", lumorix::ColorFormat::GRAY)
        .value("RGB", lumorix::ColorFormat::RGB)
        .value("RGBA", lumorix::ColorFormat::RGBA)
        .value("GRAY16", lumorix::ColorFormat::GRAY16);

    py::class_<lumorix::Vector3d, std::shared_ptr<lumorix::Vector3d>>(
        m, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a ``float``.")
        .def(py::init<>())
        .def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"))
        .def_readwrite("x", &lumorix::Vector3d::x)
        .def_readwrite("y", &lumorix::Vector3d::y)
        .def_readwrite("z", &lumorix::Vector3d::z);

    py::class_<lumorix::Vector3f, std::shared_ptr<lumorix::Vector3f>>(m, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init<>())
        .def(py::init<float, float, float>(), py::arg("x"), py::arg("y"), py::arg("z"))
        .def_readwrite("x", &lumorix::Vector3f::x)
        .def_readwrite("y", &lumorix::Vector3f::y)
        .def_readwrite("z", &lumorix::Vector3f::z);

    py::class_<lumorix::Quaternion>(
        m, "Quaternion", "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.")
        .def_readwrite("w", &lumorix::Quaternion::w)
        .def_readwrite("x", &lumorix::Quaternion::x)
        .def_readwrite("y", &lumorix::Quaternion::y)
        .def_readwrite("z", &lumorix::Quaternion::z);

    py::class_<lumorix::Pose>(m, "Pose",
                              "Represents the pose (position & orientation) of a device at a given time. This typically "
                              "corresponds to the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses "
                              "of the cameras. ")
        .def_readwrite("time", &lumorix::Pose::time,
                       "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_readwrite("position", &lumorix::Pose::position, ":class:`.Vector3d` position of the IMU / camera")
        .def_readwrite("orientation", &lumorix::Pose::orientation,
                       ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix",
            [](const lumorix::Pose &pose) {
                // A pose view may look into a mapping frame that the mapper
                // rewrites in place.
                lumorix::Pose now;
                {
                    std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
                    now = pose;
                }
                return toArray(now.asMatrix());
            },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        // Static: Pose.fromMatrix(time, matrix), with its parameters named.
        .def_static("fromMatrix", &lumorix::Pose::fromMatrix, py::arg("time"), py::arg("matrix"),
             "Create a pose from a timestamp and 4x4 local-to-world matrix");

    py::class_<lumorix::WgsCoordinates>(m, "WgsCoordinates",
                                        "WGS84 coordinates: latitude and longitude in degrees, altitude in metres.")
        .def(py::init<>())
        .def_readwrite("latitude", &lumorix::WgsCoordinates::latitude)
        .def_readwrite("longitude", &lumorix::WgsCoordinates::longitude)
        .def_readwrite("altitude", &lumorix::WgsCoordinates::altitude);
}

}  // namespace bindings
