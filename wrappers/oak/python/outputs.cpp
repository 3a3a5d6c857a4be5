// VIO outputs, their global (GNSS) form, cameras and camera poses.

#include "bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "lumorix/camera.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/vio_output.hpp"
#include "matrices.hpp"

namespace bindings {

/// A Pose object made by a getter (a view or a copy), shown as lumorix.Pose
/// in the getter's signature.
struct PoseObject {
    py::object object;
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::PoseObject> {
    PYBIND11_TYPE_CASTER(bindings::PoseObject, const_name("lumorix.Pose"));
    bool load(handle, bool) { return false; }
    static handle cast(const bindings::PoseObject &pose, return_value_policy, handle) {
        return pose.object.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace bindings {

namespace {

/// The pose as it is now: camera poses of mapping frames are rewritten in
/// place by the mapper, under the frame mutex.
lumorix::Pose poseNow(const lumorix::CameraPose &cameraPose) {
    std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
    return cameraPose.pose;
}

/// Whether `self`, a CameraPose object, is the view into a mapping frame
/// (`mapping.Frame.cameraPose`): the view keeps that frame alive, so the
/// frame is among the objects it holds.
bool viewIntoMappingFrame(py::handle self) {
    const auto &patients = py::detail::get_internals().patients;
    const auto found = patients.find(self.ptr());
    if (found == patients.end()) return false;
    for (PyObject *patient : found->second) {
        if (py::isinstance<lumorix::mapping::Frame>(patient)) return true;
    }
    return false;
}

/// `CameraPose.pose`. A mapping frame's pose is rewritten by the mapper on
/// the SLAM thread, under the frame mutex, and that frame is shared by every
/// later mapper output: Python gets a copy taken under the mutex, so a read
/// never sees half a rewrite and a write changes only the copy. Every other
/// camera pose (of an output's frames, or Python's own) gives a view into it.
PoseObject cameraPosePose(const lumorix::CameraPose &cameraPose) {
    // The CameraPose object is found again by its address.
    py::object self = py::cast(&cameraPose, py::return_value_policy::reference);
    if (viewIntoMappingFrame(self)) return {py::cast(poseNow(cameraPose))};
    return {py::cast(&cameraPose.pose, py::return_value_policy::reference_internal, self)};
}

}  // namespace

void declareOutputs(py::module_ &m) {
    using lumorix::Camera;
    using lumorix::CameraPose;
    using lumorix::GnssVioOutput;
    using lumorix::VioOutput;
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(m, "GnssVioOutput", "GNSS-VIO output");
    py::class_<Camera, std::shared_ptr<Camera>>(
        m, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the camera and "
        "projection matrices correspond to the undistorted / rectified image. ");
    py::class_<CameraPose>(m, "CameraPose",
                           "Represents the pose (position & orientation) and other parameters of a particular camera.");
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(m, "VioOutput", "Main output structure");
}

void registerOutputs(py::module_ &m) {
    using lumorix::Camera;
    using lumorix::CameraPose;
    using lumorix::GnssVioOutput;
    using lumorix::VioOutput;
    declaredClass<py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>>(m, "GnssVioOutput")
        .def_readonly("coordinates", &GnssVioOutput::coordinates, "current :class:`.WgsCoordinates`")
        .def_readonly("orientation", &GnssVioOutput::orientation, "current :class:`.Quaternion`")
        .def_readonly("velocity", &GnssVioOutput::velocity, "current :class:`.Vector3d`")
        .def_readonly("enuPositionCovariance", &GnssVioOutput::enuPositionCovariance,
                      "enu position uncertainty, 3x3 covariance matrix")
        .def_readonly("velocityCovariance", &GnssVioOutput::velocityCovariance,
                      "velocity uncertainty, 3x3 covariance matrix")
        .def("getEnuCameraPose", method(&GnssVioOutput::getEnuCameraPose), py::arg("cameraIndex"), py::arg("origin"),
             "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
             "East-North-Up system, whose origin is at the given WGS84 coordinates.");

    declaredClass<py::class_<Camera, std::shared_ptr<Camera>>>(m, "Camera")
        .def(
            "getIntrinsicMatrix", [](const Camera &camera) { return toArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        .def(
            "getProjectionMatrixOpenGL",
            // The clipping distances pass through single precision, as they
            // always have for callers of this method.
            [](const Camera &camera, float nearClip, float farClip) {
                return toArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            py::arg("nearClip"), py::arg("farClip"),
            "4x4 projection matrix for OpenGL (undistorted), from the near and far clipping distances in metres");

    declaredClass<py::class_<CameraPose>>(m, "CameraPose")
        .def_property_readonly("pose", selfGetter(&cameraPosePose),
                               "latest :class:`.Pose`. Of a mapping frame's camera pose, a copy of its pose as the "
                               "map holds it now (changing it changes nothing in the map); of any other, a view into "
                               "it")
        .def_property_readonly(
            "camera", selfGetter([](const CameraPose &pose) { return std::const_pointer_cast<Camera>(pose.camera); }),
            ":class:`.Camera`: camera parameters")
        .def(
            "getWorldToCameraMatrix",
            [](const CameraPose &pose) { return toArray(CameraPose{poseNow(pose), nullptr}.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix",
            [](const CameraPose &pose) { return toArray(CameraPose{poseNow(pose), nullptr}.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def(
            "getPosition", [](const CameraPose &pose) { return CameraPose{poseNow(pose), nullptr}.getPosition(); },
            ":class:`.Vector3d` position of the camera");

    declaredClass<py::class_<VioOutput, std::shared_ptr<VioOutput>>>(m, "VioOutput")
        .def_readonly("status", &VioOutput::status, "current :class:`.TrackingStatus`")
        .def_readonly("pose", &VioOutput::pose, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance", selfGetter([](const VioOutput &output) { return toArray(output.positionCovariance); }),
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", selfGetter([](const VioOutput &output) { return toArray(output.velocityCovariance); }),
            "velocity uncertainty, 3x3 covariance matrix")
        .def_readonly("velocity", &VioOutput::velocity, "current velocity (:class:`.Vector3d`)")
        .def_readonly("angularVelocity", &VioOutput::angularVelocity,
                      "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "poseTrail", selfGetter([](const VioOutput &output) {
                // Each pose is a view into the output and keeps it alive. The
                // output's Python object is found again by its address.
                py::object self = py::cast(&output, py::return_value_policy::reference);
                py::list trail(output.poseTrail.size());
                for (std::size_t i = 0; i < output.poseTrail.size(); ++i) {
                    trail[i] = py::cast(&output.poseTrail[i], py::return_value_policy::reference_internal, self);
                }
                return trail;
            }),
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag, "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly(
            "globalPose",
            selfGetter([](const VioOutput &output) { return std::const_pointer_cast<GnssVioOutput>(output.globalPose); }),
            "Global pose, only returned if GNSS information is provided via :class:`.Session`.addGnss(...)")
        .def("getCameraPose", method(&VioOutput::getCameraPose), py::arg("cameraIndex"),
             ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
             "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def("asJson", method(&VioOutput::asJson), "a JSON representation of this object");
}

}  // namespace bindings
