// Enumerations and small value types.

#include "bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "lumorix/bitmap.hpp"
#include "lumorix/types.hpp"
#include "matrices.hpp"

namespace bindings {

// Vector3d and Quaternion are bound before Pose because pybind11 writes signature texts at
// registration: a class that is already bound appears there under its Python name.
void registerValueTypes(py::module_ &m) {
    // Without export_values() the names stay inside the enum: Python writes TrackingStatus.INIT,
    // and the module itself gains no INIT.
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

    // The shared_ptr holder lets C++ and Python share ownership of one vector. A binding that
    // passes std::shared_ptr<Vector3d> depends on it; Quaternion and Pose below keep pybind11's
    // default unique_ptr holder.
    auto vector3d = py::class_<lumorix::Vector3d, std::shared_ptr<lumorix::Vector3d>>(
        m, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a ``float``.");
    // Vector3d() and Vector3d(1, 2, 3) or its keyword form x=, y=, z= are accepted; Vector3d(1, 2)
    // matches neither overload and raises TypeError. The argument names are part of the Python
    // interface, so renaming one breaks keyword callers.
    vector3d.def(py::init<>()).def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"));
    readwrite(vector3d, "x", &lumorix::Vector3d::x);
    readwrite(vector3d, "y", &lumorix::Vector3d::y);
    readwrite(vector3d, "z", &lumorix::Vector3d::z);

    auto vector3f =
        py::class_<lumorix::Vector3f, std::shared_ptr<lumorix::Vector3f>>(m, "Vector3f", "Vector in R^3. Single precision.");
    // Python floats are doubles, so arguments are rounded to single precision on the way in: 0.1
    // is stored as about 0.10000000149.
    vector3f.def(py::init<>()).def(py::init<float, float, float>(), py::arg("x"), py::arg("y"), py::arg("z"));
    readwrite(vector3f, "x", &lumorix::Vector3f::x);
    readwrite(vector3f, "y", &lumorix::Vector3f::y);
    readwrite(vector3f, "z", &lumorix::Vector3f::z);

    // No constructor is bound, so calling Quaternion() from Python raises TypeError; instances
    // have to come from C++, for instance as the orientation of a pose.
    auto quaternion = py::class_<lumorix::Quaternion>(
        m, "Quaternion", "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.");
    readwrite(quaternion, "w", &lumorix::Quaternion::w);
    readwrite(quaternion, "x", &lumorix::Quaternion::x);
    readwrite(quaternion, "y", &lumorix::Quaternion::y);
    readwrite(quaternion, "z", &lumorix::Quaternion::z);

    auto pose = py::class_<lumorix::Pose>(m, "Pose",
                                          "Represents the pose (position & orientation) of a device at a given time. "
                                          "This typically corresponds to the pose of the IMU (configurable). See "
                                          ":class:`.CameraPose` for exact poses of the cameras. ");
    readwrite(pose, "time", &lumorix::Pose::time,
              "``float`` timestamp in seconds, synchronized with device monotonic time (not host)");
    readwrite(pose, "position", &lumorix::Pose::position, ":class:`.Vector3d` position of the IMU / camera");
    readwrite(pose, "orientation", &lumorix::Pose::orientation,
              ":class:`.Quaternion` orientation of the IMU / camera, local-to-world");
    // A lambda rather than a plain member pointer, because the C++ matrix has to go through
    // toArray before Python receives it.
    pose.def(
            "asMatrix",
            // No Pose object looks into a mapping frame (CameraPose.pose
            // gives a copy of those): no SDK thread writes the pose read here.
            [](const lumorix::Pose &pose) { return toArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        // Static: Pose.fromMatrix(time, matrix), with its parameters named.
        // std::invalid_argument (a matrix that is no rigid transform) is ValueError.
        .def_static("fromMatrix", &lumorix::Pose::fromMatrix, py::arg("time"), py::arg("matrix"),
                    "Create a pose from a timestamp and 4x4 local-to-world matrix. The position is the last column "
                    "and the orientation the unit quaternion of the upper-left 3x3 block R; the last row is not "
                    "read. Raises ValueError when an element is not finite or R is not a rotation: an element of "
                    "|R^T R - I| above 1e-3 (a scaled or sheared block) or det(R) <= 0 (a reflection).");

    auto wgs = py::class_<lumorix::WgsCoordinates>(m, "WgsCoordinates",
                                                   "WGS84 coordinates: latitude and longitude in degrees, altitude in "
                                                   "metres.");
    // Only the empty constructor exists: Python creates the object first and then assigns
    // latitude, longitude and altitude by name, which avoids mixing up their order.
    wgs.def(py::init<>());
    readwrite(wgs, "latitude", &lumorix::WgsCoordinates::latitude);
    readwrite(wgs, "longitude", &lumorix::WgsCoordinates::longitude);
    readwrite(wgs, "altitude", &lumorix::WgsCoordinates::altitude);
}

}  // namespace bindings
