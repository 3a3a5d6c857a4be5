#include "api/calibration.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "util/checked.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"

namespace api {

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key) {
    LUMORIX_CHECK(object.is_object() && object.contains(key), "Json has no key: %s", key.c_str());
    const nlohmann::json &rows = object[key];
    LUMORIX_CHECK(rows.size() == 4, "calibration.json: `%s` must be a 4x4 matrix.", key.c_str());
    Eigen::Matrix4d m;
    for (std::size_t r = 0; r < 4; ++r) {
        // operator[] on an object of four members throws type_error 305.
        const nlohmann::json &row = rows[r];
        LUMORIX_CHECK(row.size() == 4, "calibration.json: `%s` must be a 4x4 matrix.", key.c_str());
        for (std::size_t c = 0; c < 4; ++c) m(int(r), int(c)) = row[c].get<double>();
    }
    return m;
}

namespace {

// Model codes of the calibration's model names; -1 for an unknown name.
int modelCode(const std::string &name) {
    if (name == "pinhole") return 0;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") return 1;
    if (name == "brown-conrady") return 2;
    if (name == "omnidir") return 4;
    return -1;
}

CameraCalibration readCamera(nlohmann::json &entry, std::size_t i, bool &forceKannalaBrandt) {
    CameraCalibration camera;
    LUMORIX_CHECK(entry.is_object() && entry.contains("imuToCamera"),
                  "calibration.json: Field `imuToCamera` is missing for camera %zu.", i);
    camera.imuToCamera = readJsonMatrix4(entry, "imuToCamera");
    LUMORIX_CHECK(entry.contains("model"),
                  "calibration.json: Field `model` missing for camera %zu. Expected `pinhole`, `kannala-brandt4` or "
                  "`brown-conrady`.",
                  i);
    const int code = modelCode(entry["model"].get<std::string>());
    camera.intrinsics.model = code < 0 ? 0 : code;
    if ((code == 1 || code == 4) && i <= 1) forceKannalaBrandt = true;

    const auto readNumber = [&entry](const char *key, double &field) {
        if (entry.contains(key)) field = entry[key].get<double>();
    };
    readNumber("focalLengthX", camera.intrinsics.focalLengthX);
    readNumber("focalLengthY", camera.intrinsics.focalLengthY);
    readNumber("principalPointX", camera.intrinsics.principalPointX);
    readNumber("principalPointY", camera.intrinsics.principalPointY);
    readNumber("shutterRollTimeSeconds", camera.shutterRollTimeSeconds);
    if (entry.contains("rollingShutterLeftToRight")) {
        camera.rollingShutterLeftToRight = entry["rollingShutterLeftToRight"].get<bool>();
    }
    if (code >= 0) {
        for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
            if (entry.contains(key)) camera.intrinsics.distortionCoefficients = entry[key].get<std::vector<double>>();
        }
    }
    if (entry.contains("imageWidth")) {
        // A fractional width is truncated; one outside the int range is refused
        // rather than converted with undefined behaviour.
        const double width = std::trunc(entry["imageWidth"].get<double>());
        LUMORIX_CHECK(width >= double(std::numeric_limits<int>::min()) &&
                          width <= double(std::numeric_limits<int>::max()),
                      "calibration.json: `imageWidth` of camera %zu is out of range.", i);
        camera.imageWidth = int(width);
    }
    return camera;
}

}  // namespace

void parseCalibrationJson(CommandLineParameters &parameters, std::istream &document) {
    nlohmann::json doc = nlohmann::json::parse(document, nullptr, false, false);
    LUMORIX_CHECK(!doc.is_discarded(), "Malformed calibration.json file.");
    odometry::Parameters &p = parameters.parameters;

    // The non-constant operator[] throws type_error 305 on a document that is
    // not an object (a null document becomes an empty object).
    nlohmann::json &cameras = doc["cameras"];
    parameters.cameras.clear();
    bool forceKannalaBrandt = false;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // type_error 305 when a non-empty "cameras" is not an array.
        parameters.cameras.push_back(readCamera(cameras[i], i, forceKannalaBrandt));
    }
    if (forceKannalaBrandt) p.tracker.forceKannalaBrandtModel = true;

    p.lidars.clear();
    if (doc.contains("lidars")) {
        nlohmann::json &lidars = doc["lidars"];
        for (std::size_t i = 0; i < lidars.size(); ++i) {
            nlohmann::json &entry = lidars.at(i);  // type_error 304 when not an array
            odometry::LidarCalibration lidar;
            lidar.imuToLidar = readJsonMatrix4(entry, "imuToLidar");
            lidar.model = util::parseLidarModel(entry["model"].get<std::string>());
            for (const odometry::LidarCalibration &other : p.lidars) {
                LUMORIX_CHECK(other.model != lidar.model, "Multiple lidars with the same model are not supported.");
            }
            p.lidars.push_back(lidar);
        }
    }

    p.imuToOutput = doc.contains("imuToOutput") ? readJsonMatrix4(doc, "imuToOutput") : Eigen::Matrix4d::Identity();

    if (doc.contains("imuToGnss")) {
        const nlohmann::json &offset = doc["imuToGnss"];
        LUMORIX_CHECK(offset.size() == 3, "calibration.json: `imuToGnss` must have exactly 3 elements.");
        for (std::size_t i = 0; i < 3; ++i) p.imuToGnss(int(i)) = offset[i].get<double>();
    }
}

namespace {

class CalibrationImpl : public Calibration {
public:
    Matrix4dList matrices;
    std::vector<Timing> timings;
    CameraCalibrationList calibrations;

    Eigen::Matrix4d getImuToCamera(std::size_t cameraIndex) const override { return util::at(matrices, cameraIndex); }
    const Matrix4dList &imuToCameras() const override { return matrices; }
    const std::vector<Timing> &cameraTimings() const override { return timings; }
    CameraCalibration getCameraCalibration(std::size_t cameraIndex) const override {
        return util::at(calibrations, cameraIndex);
    }
};

}  // namespace

std::unique_ptr<Calibration> Calibration::create(const CameraCalibrationList &cameras, const std::vector<double> &scales,
                                                 odometry::Parameters &parameters) {
    double &timeShift = parameters.odometry.timeShift;
    const double second = parameters.odometry.secondCameraTimeShift;
    if (second != 0.0) {  // NaN counts as given
        if (timeShift == 0.0) util::warn("Time shift provided only for second camera.");
        timeShift = (timeShift + second) * 0.5;
    }

    auto calibration = std::make_unique<CalibrationImpl>();
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        CameraCalibration camera = cameras[i];
        if (parameters.odometry.outputCameraPose && i == 0) parameters.imuToOutput = camera.imuToCamera;
        if (parameters.tracker.secondCameraUpsideDown && i == 1) {
            camera.imuToCamera = Eigen::Vector4d(-1.0, -1.0, 1.0, 1.0).asDiagonal() * camera.imuToCamera;
        }
        const double scale = util::at(scales, i);
        for (double *value : {&camera.intrinsics.focalLengthX, &camera.intrinsics.focalLengthY,
                              &camera.intrinsics.principalPointX, &camera.intrinsics.principalPointY}) {
            if (*value > 0.0) *value *= scale;
        }
        calibration->matrices.push_back(camera.imuToCamera);
        calibration->timings.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
        calibration->calibrations.push_back(camera);
    }
    return calibration;
}

CameraIntrinsics resolveIntrinsics(const Calibration &calibration, const CameraParameters &frame, int width,
                                   int height, std::size_t cameraIndex, const odometry::Parameters &parameters) {
    const CameraCalibration c = calibration.getCameraCalibration(cameraIndex);
    CameraIntrinsics k;
    k.focalLengthX = frame.focalLengthX < 0.0 ? c.intrinsics.focalLengthX : frame.focalLengthX;
    k.focalLengthY = frame.focalLengthY < 0.0 ? c.intrinsics.focalLengthY : frame.focalLengthY;
    k.principalPointX = frame.principalPointX < 0.0 ? c.intrinsics.principalPointX : frame.principalPointX;
    k.principalPointY = frame.principalPointY < 0.0 ? c.intrinsics.principalPointY : frame.principalPointY;
    if (k.principalPointX < 0.0) k.principalPointX = width * 0.5;
    if (k.principalPointY < 0.0) k.principalPointY = height * 0.5;
    LUMORIX_CHECK(k.focalLengthX >= 0.0 && k.focalLengthY >= 0.0,
                  "No focal lengths found. Please provide values in calibration.json.");
    if (parameters.tracker.secondCameraUpsideDown && cameraIndex == 1) {
        k.principalPointX = width - k.principalPointX;
        k.principalPointY = height - k.principalPointY;
    }
    k.model = c.intrinsics.model;
    k.distortionCoefficients = c.intrinsics.distortionCoefficients;
    return k;
}

}  // namespace api
