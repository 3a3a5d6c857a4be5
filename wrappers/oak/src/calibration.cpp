#include "wrappers/oak/src/calibration.hpp"

#include <cmath>

#include "wrappers/oak/src/depthai_access.hpp"
#include "wrappers/oak/src/generated_configuration.hpp"
#include "wrappers/oak/src/messages.hpp"
#include "wrappers/oak/src/resolution.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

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

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Inverse of a rigid transform.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

std::vector<float> floats(const py::handle &list) {
    std::vector<float> values;
    for (py::handle v : list) values.push_back(v.cast<float>());
    return values;
}

void cameraJson(CompactJson &json, const Eigen::Matrix4d &imuToCamera, const py::object &handler,
                const py::object &socket, const ImageSize &size, const std::string &model) {
    const Eigen::Matrix4d k = matrixFromList(handler.attr("getCameraIntrinsics")(socket, size.width, size.height), 1.0f, 3);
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
    if (model == "brown-conrady") {
        writeDistortionCoefficients(json, floats(handler.attr("getDistortionCoefficients")(socket)));
    } else {
        json.key("model");
        json.string(model);
    }
    json.endObject();
}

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
                                        const py::object &device, const py::object &primarySocket,
                                        const py::object &secondarySocket, bool stereo,
                                        const std::string &colorResolutionText, CompactJson &json) {
    DeviceCalibration out;
    const bool rae = isRae(config);
    const py::object handler = device.attr("readCalibration")();
    const Eigen::Matrix4d e = matrixFromList(handler.attr("getCameraExtrinsics")(primarySocket, secondarySocket), 0.01f, 4);
    const std::string boardName =
        py::dict(handler.attr("eepromToJson")()).attr("get")("boardName", "").cast<std::string>();
    Eigen::Matrix4d p = boardImuToCamera(boardName, imuToCameraLeft);
    Eigen::Matrix4d s = e * p;

    const bool rectified = (config.useStereo || config.forceRectified) && !config.forceUnrectified;
    Eigen::Matrix4d leftRotation = Eigen::Matrix4d::Identity(), rightRotation = Eigen::Matrix4d::Identity();
    if (rectified) {
        leftRotation = matrixFromList(handler.attr("getStereoLeftRectificationRotation")(), 1.0f, 3);
        rightRotation = matrixFromList(handler.attr("getStereoRightRectificationRotation")(), 1.0f, 3);
        p = leftRotation * p;
        s = rightRotation * s;
    }
    const std::string model = rectified ? "pinhole" : "brown-conrady";

    struct Camera {
        Eigen::Matrix4d imuToCamera, rotation;
        py::object socket, intrinsicsSocket;
    };
    const Camera primary{p, leftRotation, primarySocket, rectified ? secondarySocket : primarySocket};
    const Camera secondary{s, rightRotation, secondarySocket, secondarySocket};
    const Camera &camera0 = stereo ? primary : secondary;
    const Camera &camera1 = stereo ? secondary : primary;

    const py::object colorSocket = daiValue("CameraBoardSocket.CAM_A");
    Eigen::Matrix4d c;
    if (rae) {
        warn("Setting color->primary calibration to identity matrix!\n");
        c.setIdentity();
    } else {
        c = matrixFromList(handler.attr("getCameraExtrinsics")(colorSocket, camera0.socket), 0.01f, 4);
    }
    if (rectified) c = camera0.rotation * c;
    out.rgbToPrimary = c;

    const MonoResolution mono = getMonoResolution(config.inputResolution);
    out.monoImageSize = {mono.width, mono.height};
    out.monoSensorResolution = mono.sensorResolution;
    const ColorResolution color = getColorResolution(mono.height, colorResolutionText);
    out.colorSensorSize = {color.width, color.height};
    out.colorSensorResolution = color.sensorResolution;
    out.colorImageSize = config.useColor ? ImageSize{color.previewWidth, color.previewHeight} : out.colorSensorSize;

    out.colorDistortion = floats(handler.attr("getDistortionCoefficients")(colorSocket));
    out.depthScale = 0.001;
    if (rae) {
        warn("Setting color camera intrinsics to identity matrix!\n");
        out.colorIntrinsics.setIdentity();
    } else {
        out.colorIntrinsics =
            matrixFromList(handler.attr("getCameraIntrinsics")(colorSocket, out.colorImageSize.width,
                                                               out.colorImageSize.height),
                           1.0f, 3)
                .topLeftCorner<3, 3>();
    }

    if (config.useColor) {
        cameraJson(json, rigidInverse(c) * camera0.imuToCamera, handler, colorSocket, out.colorImageSize,
                   "brown-conrady");
        cameraJson(json, camera0.imuToCamera, handler, camera0.intrinsicsSocket, out.monoImageSize, model);
        out.rgbToPrimary.setIdentity();
    } else {
        cameraJson(json, camera0.imuToCamera, handler, camera0.intrinsicsSocket, out.monoImageSize, model);
        cameraJson(json, camera1.imuToCamera, handler, camera1.intrinsicsSocket, out.monoImageSize, model);
    }
    return out;
}

}  // namespace

Eigen::Matrix4d boardImuToCamera(const std::string &boardName, const Matrix4 &imuToCameraLeft) {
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
        return m;
    }
    const Eigen::Matrix4d bw = rows({{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}});
    if (startsWith(boardName, "BW")) return bw;
    if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) {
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
        for (size_t i = 8; i < c.size(); ++i) unsupported = unsupported || !(c[i] == 0.0f);
        if (unsupported) warn("Unsupported number of distortion coefficients (%ld), tracking quality is impaired!\n", n);
    }
    json.key("model");
    json.string("brown-conrady");
    json.key("distortionCoefficients");
    json.beginArray();
    for (size_t i = 0; i < 8; ++i) json.number(i < c.size() ? static_cast<double>(c[i]) : 0.0);
    json.endArray();
}

void matrixJson(CompactJson &json, const Eigen::Matrix4d &m) {
    json.beginArray();
    for (int i = 0; i < 4; ++i) {
        json.beginArray();
        for (int j = 0; j < 4; ++j) json.number(m(i, j));
        json.endArray();
    }
    json.endArray();
}

Eigen::Matrix4d matrixFromList(const py::handle &list, float scale, int n) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const py::sequence rowsOf = py::reinterpret_borrow<py::sequence>(list);
    for (int i = 0; i < n; ++i) {
        const py::sequence row = rowsOf[i];
        for (int j = 0; j < n; ++j) {
            float v = row[j].cast<float>();
            if (j == n - 1 && i < n - 1) v *= scale;
            m(i, j) = static_cast<double>(v);
        }
    }
    return m;
}

DeviceCalibration buildCalibrationJson(const Configuration &config, const Matrix4 &imuToCameraLeft,
                                       const py::object &device) {
    py::object primary, secondary;
    bool stereo;
    std::string colorResolution;
    if (isRae(config)) {
        const bool back = useRaeBackCameras(config);
        primary = daiValue(back ? "CameraBoardSocket.CAM_D" : "CameraBoardSocket.CAM_B");
        secondary = daiValue(back ? "CameraBoardSocket.CAM_E" : "CameraBoardSocket.CAM_C");
        stereo = true;
        colorResolution = "720p";
    } else {
        primary = daiValue("CameraBoardSocket.CAM_B");
        secondary = daiValue("CameraBoardSocket.CAM_C");
        stereo = config.useStereo;
        colorResolution = "1080p";
    }
    CompactJson json;
    json.beginObject();
    json.key("cameras");
    json.beginArray();
    DeviceCalibration out =
        readDeviceCalibration(config, imuToCameraLeft, device, primary, secondary, stereo, colorResolution, json);
    json.endArray();
    if (!config.useColor) {
        json.key("auxiliary");
        json.beginArray();
        auxiliaryCameraJson(json, out);
        json.endArray();
    }
    if (config.imuToGnss) {
        json.key("imuToGnss");
        json.beginArray();
        json.number(config.imuToGnss->x);
        json.number(config.imuToGnss->y);
        json.number(config.imuToGnss->z);
        json.endArray();
    }
    json.endObject();
    out.calibrationJson = json.text();
    return out;
}

}  // namespace daiPlugin
}  // namespace lumorix
