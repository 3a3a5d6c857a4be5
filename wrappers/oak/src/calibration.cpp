/*
 * Turns the calibration stored on an OAK device into the VIO's JSON text, plus a record of the
 * transforms, image sizes and resolutions that go with it. buildCalibrationJson chooses the camera
 * sockets, opens the JSON and passes the writer to readDeviceCalibration, which queries the Python
 * calibration handler and writes the camera objects into the open array. Numbers from the device
 * go through floatOf, and failed checks end in refuse, which throws. One writer is shared along
 * the whole path, so the order of calls is the order of the text. Python objects are used
 * throughout, so the caller must hold the GIL.
 */
#include "wrappers/oak/src/calibration.hpp"

#include <cmath>

#include <Eigen/LU>

#include "wrappers/oak/src/depthai_access.hpp"
#include "wrappers/oak/src/device_values.hpp"
#include "wrappers/oak/src/generated_configuration.hpp"
#include "wrappers/oak/src/messages.hpp"
#include "wrappers/oak/src/resolution.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

// Expects four rows of four values: m starts uninitialised and the sizes are not checked, so a
// shorter list would leave elements undefined.
Eigen::Matrix4d rows(std::initializer_list<std::initializer_list<double>> values) {
    Eigen::Matrix4d m;
    int i = 0;
    for (const auto &row : values) {
        int j = 0;
        for (double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

// With start position 0, rfind can match only at the beginning, so the rest of the text is not
// searched. The comparison is case-sensitive.
bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Inverse of a rigid transform.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    // For y = R x + t the inverse is x = R^T y - R^T t. The transpose stands in for the inverse
    // only because R is a rotation; a scaled block would give a wrong result. With R the identity
    // and t = (0.1, 0, 0), the new translation is (-0.1, 0, 0).
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

// A focal length lies between 1/kFocalRange and kFocalRange times the image
// size along its axis (a pinhole field of view between about 0.6 and 179
// degrees), a principal point within kFocalRange image sizes of the image:
// beyond, the numbers describe no camera the VIO can use.
constexpr double kFocalRange = 100.0;

// Largest deviation of R^T R from the identity a rotation may show: the
// device's rotations are read as floats, and its rectification rotations
// are computed ones.
constexpr double kRotationTolerance = 0.05;

/// What a value describes: the camera socket(s) and the call that gave it.
std::string cameraSource(const std::string &socket, const std::string &call) { return "camera " + socket + ", " + call; }

/// Fails with "device calibration, <source>: <problem>".
[[noreturn]] void refuse(const std::string &source, const std::string &problem) {
    // Must not return: boardNameOf ends on this call without returning a value, and the checks
    // elsewhere go on to use what they have just tested.
    fail("device calibration, " + source + ": " + problem);
}

// The elements of a sequence (a list, tuple or array; not a text).
std::vector<py::object> elements(const py::handle &value, const std::string &source, const std::string &where,
                                 const std::string &expected) {
    // Python strings are sequences too, so "123" would pass as three elements without the isText
    // test. `where` must end in a space here, since "is" follows directly; floatOf adds that space
    // itself.
    if (!PySequence_Check(value.ptr()) || isText(value)) {
        refuse(source, where + "is " + shortRepr(value) + ", not " + expected);
    }
    const py::sequence sequence = py::reinterpret_borrow<py::sequence>(value);
    std::vector<py::object> out;
    const py::ssize_t n = py::len(sequence);
    out.reserve(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) out.push_back(sequence[i]);
    return out;
}

// A number the device gave, read as a float. With `finite`, NaN and the
// infinities are refused too (a value beyond the float range becomes one).
float floatOf(const py::handle &value, const std::string &source, const std::string &where, bool finite) {
    double d = 0.0;
    try {
        // Thrown inside the try so that text ends in the same refusal as an object pybind11 cannot
        // convert.
        if (isText(value)) throw py::cast_error();
        d = value.cast<double>();
    } catch (const py::cast_error &) {
        refuse(source, where + " is " + shortRepr(value) + ", not a number");
    }
    const float f = static_cast<float>(d);
    // The narrowed value is tested, not the double: 1e39 is finite as a double but infinite as a
    // float. The message then looks at the double to tell an overflow from a value that was
    // already NaN or infinite.
    if (finite && !std::isfinite(f)) {
        refuse(source, where + " is " + formatNumber(d) +
                           (std::isfinite(d) ? ", beyond the range of a float" : ", not a finite number"));
    }
    return f;
}

// Distortion coefficients: numbers, the first eight (the ones written) finite.
std::vector<float> coefficients(const py::handle &list, const std::string &source) {
    std::vector<float> values;
    const std::vector<py::object> entries = elements(list, source, "the result ", "a sequence of numbers");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A NaN beyond the eighth coefficient gets through here and is met again in
        // writeDistortionCoefficients, where it counts as not zero and causes the warning.
        values.push_back(floatOf(entries[i], source, "coefficient " + std::to_string(i), i < 8));
    }
    return values;
}

std::string sizeText(const ImageSize &size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// Spells the Python call as it was made, so that a refusal shows which socket and size were asked
// for.
std::string intrinsicsCall(const std::string &socket, const ImageSize &size) {
    return "getCameraIntrinsics(" + socket + ", " + std::to_string(size.width) + ", " + std::to_string(size.height) +
           ")";
}

// The camera matrix of `socket` at `size`, its focal lengths and principal
// point checked.
Eigen::Matrix4d intrinsicsOf(const py::object &handler, const std::string &socket, const ImageSize &size) {
    const std::string source = cameraSource(socket, intrinsicsCall(socket, size));
    // The scale must be 1 here: matrixFromList applies it to the last column above the corner,
    // which in a camera matrix holds the principal point in pixels.
    const Eigen::Matrix4d k =
        matrixFromList(handler.attr("getCameraIntrinsics")(daiValue("CameraBoardSocket." + socket), size.width,
                                                           size.height),
                       1.0f, 3, source);
    struct Field {
        const char *name;
        double value;
        double size;
        bool focal;
    };
    for (const Field &f : {Field{"focalLengthX (row 0, column 0)", k(0, 0), double(size.width), true},
                           Field{"focalLengthY (row 1, column 1)", k(1, 1), double(size.height), true},
                           Field{"principalPointX (row 0, column 2)", k(0, 2), double(size.width), false},
                           Field{"principalPointY (row 1, column 2)", k(1, 2), double(size.height), false}}) {
        // For a width of 640 a focal length must lie between 6.4 and 64000, while a principal
        // point may lie between -64000 and 64000. The lower bound for focal lengths also excludes
        // zero and negative ones.
        const double low = f.focal ? f.size / kFocalRange : -kFocalRange * f.size;
        const double high = kFocalRange * f.size;
        // Written as a negated range test so that a NaN, for which both comparisons are false,
        // would be refused as well.
        if (!(f.value >= low && f.value <= high)) {
            refuse(source, std::string(f.name) + " is " + formatNumber(f.value) + ", outside " + formatNumber(low) +
                               " to " + formatNumber(high) + " for an image of " + sizeText(size) + " pixels");
        }
    }
    return k;
}

// A rigid transform (extrinsics) or a rotation (n = 3) the device gave.
void requireRigid(const Eigen::Matrix4d &m, int n, const std::string &source) {
    // An exact comparison is enough: 0 and 1 are exact as floats, and matrixFromList does not
    // scale the last row.
    if (n == 4 && m.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)) {
        refuse(source, "the last row is not 0 0 0 1");
    }
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    // Measures how far the columns are from being orthonormal. A uniform scale of 1.02 gives
    // 1.0404 - 1 = 0.0404 and passes; 1.03 gives 0.0609 and is refused.
    const double error = (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    // The determinant is needed as well: a reflection such as diag(1, 1, -1) has an error of 0 but
    // a determinant of -1.
    if (!(error <= kRotationTolerance) || !(r.determinant() > 0.0)) {
        refuse(source, std::string(n == 4 ? "the rotation block" : "the matrix") + " is not a rotation");
    }
}

// The result maps coordinates in camera `from` to camera `to`. Its translation is converted on
// reading, so 7.5 from the device becomes 0.075 metres and can be combined with the board
// transforms.
Eigen::Matrix4d extrinsicsOf(const py::object &handler, const std::string &from, const std::string &to) {
    const std::string source =
        "cameras " + from + " and " + to + ", getCameraExtrinsics(" + from + ", " + to + ")";
    const Eigen::Matrix4d m = matrixFromList(
        handler.attr("getCameraExtrinsics")(daiValue("CameraBoardSocket." + from), daiValue("CameraBoardSocket." + to)),
        0.01f, 4, source);
    requireRigid(m, 4, source);
    return m;
}

// `call` serves both as the Python method name and as the text in refusals. The 3x3 result comes
// back inside a 4x4 identity, so it can multiply a transform directly without changing units.
Eigen::Matrix4d rectificationOf(const py::object &handler, const char *call, const std::string &socket) {
    const std::string source = cameraSource(socket, std::string(call) + "()");
    const Eigen::Matrix4d m = matrixFromList(handler.attr(call)(), 1.0f, 3, source);
    requireRigid(m, 3, source);
    return m;
}

// The board name of the device's EEPROM data; `needed` when the board table
// is consulted (no caller matrix), else a malformed name is let pass.
std::string boardNameOf(const py::object &handler, bool needed) {
    const py::object eeprom = handler.attr("eepromToJson")();
    py::dict fields;
    try {
        // Converts as Python's dict() does, so an object that is no mapping raises a Python error
        // here. If the name is not needed, that error is dropped, because boardImuToCamera returns
        // the caller's matrix before looking at the name.
        fields = py::dict(eeprom);
    } catch (const py::error_already_set &) {
        if (!needed) return std::string();
        refuse("eepromToJson()", "the result is " + shortRepr(eeprom) + ", not a mapping");
    }
    const py::object name = fields.attr("get")("boardName", "");
    if (PyUnicode_Check(name.ptr())) {
        // A Python string can still fail to convert, for instance when a lone surrogate has no
        // UTF-8 form. It then falls through to the same handling as a name that is not a string.
        try {
            return name.cast<std::string>();
        } catch (const py::cast_error &) {
        }
    }
    if (!needed) return std::string();
    refuse("eepromToJson()", "boardName is " + shortRepr(name) +
                                 ", not a text; set configuration.imuToCameraLeft to name the IMU-to-camera transform");
}

std::vector<float> distortionOf(const py::object &handler, const std::string &socket) {
    return coefficients(handler.attr("getDistortionCoefficients")(daiValue("CameraBoardSocket." + socket)),
                        cameraSource(socket, "getDistortionCoefficients(" + socket + ")"));
}

void cameraJson(CompactJson &json, const Eigen::Matrix4d &imuToCamera, const py::object &handler,
                const std::string &socket, const ImageSize &size, const std::string &model) {
    // Read at the same size that is written below as imageWidth and imageHeight. Focal lengths and
    // principal point are in pixels of that size, so the two must not be allowed to differ.
    const Eigen::Matrix4d k = intrinsicsOf(handler, socket, size);
    json.beginObject();
    json.key("focalLengthX");
    json.number(k(0, 0));
    json.key("focalLengthY");
    json.number(k(1, 1));
    json.key("principalPointX");
    json.number(k(0, 2));
    json.key("principalPointY");
    json.number(k(1, 2));
    json.key("imageWidth");
    json.integer(size.width);
    json.key("imageHeight");
    json.integer(size.height);
    json.key("imuToCamera");
    matrixJson(json, imuToCamera);
    // Rectified images have no lens distortion left, so the pinhole model is written without
    // coefficients and the device is not asked for them.
    if (model == "brown-conrady") {
        writeDistortionCoefficients(json, distortionOf(handler, socket));
    } else {
        json.key("model");
        json.string(model);
    }
    json.endObject();
}

// Works from the finished record alone, so readDeviceCalibration must have filled it. The colour
// camera is placed relative to camera 0 through rgbToPrimary instead of having an IMU transform of
// its own.
void auxiliaryCameraJson(CompactJson &json, const DeviceCalibration &c) {
    json.beginObject();
    json.key("focalLengthX");
    json.number(c.colorIntrinsics(0, 0));
    json.key("focalLengthY");
    json.number(c.colorIntrinsics(1, 1));
    json.key("principalPointX");
    json.number(c.colorIntrinsics(0, 2));
    json.key("principalPointY");
    json.number(c.colorIntrinsics(1, 2));
    json.key("imageWidth");
    json.integer(c.colorImageSize.width);
    json.key("imageHeight");
    json.integer(c.colorImageSize.height);
    json.key("rgbToPrimary");
    matrixJson(json, c.rgbToPrimary);
    writeDistortionCoefficients(json, c.colorDistortion);
    json.endObject();
}

// Writes the camera objects into the open "cameras" array; returns the record
// without its text.
DeviceCalibration readDeviceCalibration(const Configuration &config, const Matrix4 &imuToCameraLeft,
                                        const py::object &device, const std::string &primarySocket,
                                        const std::string &secondarySocket, bool stereo,
                                        const std::string &colorResolutionText, CompactJson &json) {
    DeviceCalibration out;
    const bool rae = isRae(config);
    const py::object handler = device.attr("readCalibration")();
    // Read even without stereo, since the secondary camera's IMU transform is derived from it.
    const Eigen::Matrix4d e = extrinsicsOf(handler, primarySocket, secondarySocket);
    // The board table is consulted unless the caller's matrix applies (its
    // corner not 0, NaN included).
    const std::string boardName = boardNameOf(handler, imuToCameraLeft[3][3] == 0.0);
    Eigen::Matrix4d p = boardImuToCamera(boardName, imuToCameraLeft);
    // Products apply right to left: IMU to primary, then primary to secondary. This must come
    // before the rectification below, because the device's extrinsics relate the unrectified
    // cameras and would not fit a p that is already rotated.
    Eigen::Matrix4d s = e * p;

    // forceUnrectified wins over both other flags: stereo with forceUnrectified set gives
    // unrectified cameras, while forceRectified rectifies even without stereo.
    const bool rectified = (config.useStereo || config.forceRectified) && !config.forceUnrectified;
    Eigen::Matrix4d leftRotation = Eigen::Matrix4d::Identity(), rightRotation = Eigen::Matrix4d::Identity();
    if (rectified) {
        leftRotation = rectificationOf(handler, "getStereoLeftRectificationRotation", primarySocket);
        rightRotation = rectificationOf(handler, "getStereoRightRectificationRotation", secondarySocket);
        // Multiplied from the left, the rotation acts on camera coordinates, after the step from
        // the IMU.
        p = leftRotation * p;
        s = rightRotation * s;
    }
    const std::string model = rectified ? "pinhole" : "brown-conrady";

    struct Camera {
        Eigen::Matrix4d imuToCamera, rotation;
        std::string socket, intrinsicsSocket;
    };
    // When rectified, both cameras take the secondary socket's intrinsics, so the pair shares one
    // camera matrix. Unrectified cameras each use their own.
    const Camera primary{p, leftRotation, primarySocket, rectified ? secondarySocket : primarySocket};
    const Camera secondary{s, rightRotation, secondarySocket, secondarySocket};
    // Without stereo the roles swap and the secondary socket becomes camera 0. Everything below
    // that refers to camera 0, the colour transform included, follows this choice.
    const Camera &camera0 = stereo ? primary : secondary;
    const Camera &camera1 = stereo ? secondary : primary;

    const std::string colorSocket = "CAM_A";
    Eigen::Matrix4d c;
    if (rae) {
        warn("Setting color->primary calibration to identity matrix!\n");
        c.setIdentity();
    } else {
        c = extrinsicsOf(handler, colorSocket, camera0.socket);
    }
    // Camera 0's axes were turned by rectification, so the colour transform has to end in the same
    // turned frame. camera0.rotation is the identity when nothing is rectified.
    if (rectified) c = camera0.rotation * c;
    out.rgbToPrimary = c;

    const MonoResolution mono = getMonoResolution(config.inputResolution);
    out.monoImageSize = {mono.width, mono.height};
    out.monoSensorResolution = mono.sensorResolution;
    const ColorResolution color = getColorResolution(mono.height, colorResolutionText);
    out.colorSensorSize = {color.width, color.height};
    out.colorSensorResolution = color.sensorResolution;
    // Has to be set before the colour intrinsics are read further down, since they are requested
    // at this size.
    out.colorImageSize = config.useColor ? ImageSize{color.previewWidth, color.previewHeight} : out.colorSensorSize;

    out.colorDistortion = distortionOf(handler, colorSocket);
    out.depthScale = 0.001;
    if (rae) {
        warn("Setting color camera intrinsics to identity matrix!\n");
        out.colorIntrinsics.setIdentity();
    } else {
        // Checked in every configuration: the auxiliary camera and the colour
        // camera's poses are built from it.
        out.colorIntrinsics = intrinsicsOf(handler, colorSocket, out.colorImageSize).topLeftCorner<3, 3>();
    }

    if (config.useColor) {
        // Goes from the IMU to camera 0 and back out to the colour camera. With rectification both
        // factors hold the same rotation R, and it cancels: inverse(R c) * (R p) = inverse(c) * p.
        // The colour image is not rectified, hence its fixed distortion model.
        cameraJson(json, rigidInverse(c) * camera0.imuToCamera, handler, colorSocket, out.colorImageSize,
                   "brown-conrady");
        cameraJson(json, camera0.imuToCamera, handler, camera0.intrinsicsSocket, out.monoImageSize, model);
        // Reset only in the record; the product above used the local c, which still holds the real
        // transform.
        out.rgbToPrimary.setIdentity();
    } else {
        // Both mono cameras are written even without stereo, camera 0 first.
        cameraJson(json, camera0.imuToCamera, handler, camera0.intrinsicsSocket, out.monoImageSize, model);
        cameraJson(json, camera1.imuToCamera, handler, camera1.intrinsicsSocket, out.monoImageSize, model);
    }
    return out;
}

}  // namespace

Eigen::Matrix4d boardImuToCamera(const std::string &boardName, const Matrix4 &imuToCameraLeft) {
    // The corner of a homogeneous transform is 1, so it doubles as the sign that a matrix was
    // given. NaN compares unequal to 0 and so reaches the loop, which reports its position.
    if (imuToCameraLeft[3][3] != 0.0) {  // NaN included
        Eigen::Matrix4d m;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                if (!std::isfinite(imuToCameraLeft[i][j])) {
                    fail("imuToCameraLeft holds a non-finite value at row " + std::to_string(i) + ", column " +
                         std::to_string(j));
                }
                m(i, j) = imuToCameraLeft[i][j];
            }
        }
        // Returned as given, apart from the finiteness test. It has to be a rigid transform in
        // metres, because it is multiplied with extrinsics in metres.
        return m;
    }
    // Built before the name tests because it is also the fallback at the end. Read by rows, camera
    // x = -IMU y + 0.052 and camera y = IMU x + 0.013662, so the IMU origin lands at (0.052,
    // 0.013662, 0.0025).
    const Eigen::Matrix4d bw = rows({{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}});
    if (startsWith(boardName, "BW")) return bw;
    if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) {
        // Unlike the matrix above, x follows +IMU y and z is negated. The two sign changes
        // together keep the determinant at +1, so it remains a rotation.
        return rows({{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}});
    }
    if (startsWith(boardName, "RAE")) {
        return rows({{-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
                     {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
                     {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886},
                     {0, 0, 0, 1}});
    }
    warn("unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera extrinsics "
         "(configuration.imuToCameraLeft)\n",
         boardName.c_str());
    return bw;
}

void writeDistortionCoefficients(CompactJson &json, const std::vector<float> &c) {
    const long n = static_cast<long>(c.size());
    if (n < 8) {
        warn("Expected 8 distortion coefficients, but got %ld. Appending 0s...\n", n);
    } else if (n > 8) {
        bool unsupported = false;
        // The negated equality counts NaN as not zero. Fourteen coefficients with zeros from index
        // 8 on therefore stay silent, while a single NaN or nonzero value there warns.
        for (size_t i = 8; i < c.size(); ++i) unsupported = unsupported || !(c[i] == 0.0f);
        if (unsupported) warn("Unsupported number of distortion coefficients (%ld), tracking quality is impaired!\n", n);
    }
    json.key("model");
    json.string("brown-conrady");
    json.key("distortionCoefficients");
    json.beginArray();
    // Five coefficients are written as those five followed by three zeros; an empty list gives
    // eight zeros.
    for (size_t i = 0; i < 8; ++i) json.number(i < c.size() ? static_cast<double>(c[i]) : 0.0);
    json.endArray();
}

void matrixJson(CompactJson &json, const Eigen::Matrix4d &m) {
    json.beginArray();
    for (int i = 0; i < 4; ++i) {
        json.beginArray();
        // Indexing by row and column keeps the text in row order, although Eigen stores this
        // matrix by columns.
        for (int j = 0; j < 4; ++j) json.number(m(i, j));
        json.endArray();
    }
    json.endArray();
}

Eigen::Matrix4d matrixFromList(const py::handle &list, float scale, int n, const std::string &source) {
    const std::string shape = std::to_string(n) + "x" + std::to_string(n) + " matrix";
    const std::vector<py::object> rowsOf = elements(list, source, "the result ", "a " + shape);
    // Checked before the loop, which indexes rowsOf up to n without further tests; the row length
    // below is checked for the same reason.
    if (rowsOf.size() != std::size_t(n)) {
        refuse(source, "the result has " + std::to_string(rowsOf.size()) + " rows, not those of a " + shape);
    }
    // For n = 3 the loops leave the fourth row and column untouched, so starting from the identity
    // makes the result a transform without translation.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int i = 0; i < n; ++i) {
        const std::string row = "row " + std::to_string(i);
        const std::vector<py::object> values = elements(rowsOf[i], source, row + " ", "a row of " + std::to_string(n) + " numbers");
        if (values.size() != std::size_t(n)) {
            refuse(source, row + " has " + std::to_string(values.size()) + " elements, not those of a " + shape);
        }
        for (int j = 0; j < n; ++j) {
            float v = floatOf(values[j], source, row + ", column " + std::to_string(j), true);
            // For n = 4 this scales the elements at rows 0 to 2 of column 3, the translation, and
            // leaves the corner at its own value. Scaling the corner too would make a valid last
            // row fail requireRigid.
            if (j == n - 1 && i < n - 1) v *= scale;
            m(i, j) = static_cast<double>(v);
        }
    }
    return m;
}

DeviceCalibration buildCalibrationJson(const Configuration &config, const Matrix4 &imuToCameraLeft,
                                       const py::object &device) {
    std::string primary, secondary;
    bool stereo;
    std::string colorResolution;
    if (isRae(config)) {
        const bool back = useRaeBackCameras(config);
        primary = back ? "CAM_D" : "CAM_B";
        secondary = back ? "CAM_E" : "CAM_C";
        stereo = true;
        colorResolution = "720p";
    } else {
        // The primary socket is the one the board's IMU transform leads to, and the one that takes
        // the left rectification rotation; swapping the two names would break both.
        primary = "CAM_B";
        secondary = "CAM_C";
        stereo = config.useStereo;
        colorResolution = "1080p";
    }
    CompactJson json;
    json.beginObject();
    json.key("cameras");
    json.beginArray();
    // Must run while the "cameras" array is open, and before the auxiliary block, which reads the
    // record returned here.
    DeviceCalibration out =
        readDeviceCalibration(config, imuToCameraLeft, device, primary, secondary, stereo, colorResolution, json);
    json.endArray();
    if (!config.useColor) {
        json.key("auxiliary");
        json.beginArray();
        auxiliaryCameraJson(json, out);
        json.endArray();
    }
    // An optional position: the key is left out entirely when it is not set, instead of being
    // written as zeros.
    if (config.imuToGnss) {
        json.key("imuToGnss");
        json.beginArray();
        json.number(config.imuToGnss->x);
        json.number(config.imuToGnss->y);
        json.number(config.imuToGnss->z);
        json.endArray();
    }
    json.endObject();
    // Taken only after the outermost object is closed, so the text is complete. If a check throws
    // earlier, the local writer is discarded and no partial calibration reaches the caller.
    out.calibrationJson = json.text();
    return out;
}

}  // namespace daiPlugin
}  // namespace lumorix
