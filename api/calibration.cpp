#include "api/calibration.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "util/checked.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace api {

namespace {

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error("calibration.json: " + message); }

// The number of a JSON value; a refusal naming `what` for any other value.
double numberOf(const nlohmann::json &value, const std::string &what) {
    if (!value.is_number()) refuse(what + " is not a number.");
    const double v = value.get<double>();
    if (!std::isfinite(v)) refuse(what + " is not finite.");
    return v;
}

std::string cameraName(std::size_t i) { return "camera " + std::to_string(i); }

// The largest magnitude of a focal length, principal point or distortion
// coefficient. No camera has an image a million pixels wide; beyond it the
// projections overflow float and int pixel coordinates downstream.
constexpr double kMaxIntrinsic = 1e6;

// numberOf for an intrinsic: also refused when its magnitude exceeds
// kMaxIntrinsic.
double intrinsicOf(const nlohmann::json &value, const std::string &what) {
    const double v = numberOf(value, what);
    if (!(std::abs(v) <= kMaxIntrinsic)) refuse(what + " is out of range (at most 1e6 in magnitude).");
    return v;
}

// Orthonormality tolerance of a rotation block: the largest element of
// R^T R - I. Calibrations written with two or three significant digits
// (0.99, 0.707) stay well inside it; scaled, sheared and zero blocks do not.
constexpr double kRotationTolerance = 0.05;

// Refuses a transform that is not rigid: a rotation block that is not a
// rotation (not orthonormal within kRotationTolerance, or a reflection) or a
// last row other than 0 0 0 1. `what` names the field and its owner.
void requireRigid(const Eigen::Matrix4d &m, const std::string &what) {
    const Eigen::RowVector4d last = m.row(3);
    if (last != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)) refuse(what + ": the last row is not 0 0 0 1.");
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    const double error = (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    if (!(error <= kRotationTolerance)) {
        refuse(what + ": the rotation block is not orthonormal (tolerance " + std::to_string(kRotationTolerance) +
               ").");
    }
    if (!(r.determinant() > 0.0)) refuse(what + ": the rotation block is a reflection.");
}

// Lidar model names of calibration documents (util::parseLidarModel would end
// the process on any other).
bool isLidarModelName(const std::string &name) {
    for (const char *known :
         {"Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT"}) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key) {
    if (!object.is_object() || !object.contains(key)) refuse("Json has no key: " + key);
    const nlohmann::json &rows = object[key];
    if (!rows.is_array() || rows.size() != 4) refuse("`" + key + "` must be a 4x4 matrix.");
    Eigen::Matrix4d m;
    for (std::size_t r = 0; r < 4; ++r) {
        const nlohmann::json &row = rows[r];
        if (!row.is_array() || row.size() != 4) refuse("`" + key + "` must be a 4x4 matrix.");
        for (std::size_t c = 0; c < 4; ++c) m(int(r), int(c)) = numberOf(row[c], "`" + key + "`");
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

// Refuses a distortion coefficient list the camera model cannot take: the
// camera factory ends the process on any such list when the first frame
// builds the camera. `key` is the key the list came from.
void requireCoefficients(const CameraIntrinsics &k, const std::string &key, const std::string &name) {
    const std::vector<double> &c = k.distortionCoefficients;
    const std::size_t n = c.size();
    const std::string field = "`" + key + "` of " + name;
    switch (k.model) {
    case 0:  // "pinhole": radial k1 k2 k3, or eight coefficients read as Brown-Conrady
        if (n == 0 || n == 3 || n == 8 || (n == 1 && c[0] == 0.0)) return;
        refuse(field + ": a pinhole camera takes 0, 3 or 8 coefficients (or the single 0), not " +
               std::to_string(n) + ".");
    case 2:  // "brown-conrady": k1 k2 p1 p2 k3 k4 k5 k6
        if (n == 8) return;
        refuse(field + ": a brown-conrady camera takes 8 coefficients, not " + std::to_string(n) + ".");
    case 4:  // "omnidir": k1 k2 skew xi p1 p2
        if (n != 6) refuse(field + ": an omnidir camera takes 6 coefficients, not " + std::to_string(n) + ".");
        if (!(c[3] >= 0.0 && c[3] <= 1.0)) {
            refuse(field + ": the omnidir xi (the fourth coefficient) is not in [0, 1].");
        }
        return;
    default:  // Kannala-Brandt: 18 coefficients, or up to four (missing ones are 0)
        return;
    }
}

CameraCalibration readCamera(const nlohmann::json &entry, std::size_t i, bool &forceKannalaBrandt) {
    CameraCalibration camera;
    const std::string name = cameraName(i);
    if (!entry.is_object() || !entry.contains("imuToCamera")) {
        refuse("Field `imuToCamera` is missing for camera " + std::to_string(i) + ".");
    }
    camera.imuToCamera = readJsonMatrix4(entry, "imuToCamera");
    requireRigid(camera.imuToCamera, "`imuToCamera` of " + name);
    if (!entry.contains("model")) {
        refuse("Field `model` missing for camera " + std::to_string(i) +
               ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`.");
    }
    const nlohmann::json &model = entry["model"];
    if (!model.is_string()) refuse("`model` of " + name + " is not a text.");
    const std::string &modelName = model.get_ref<const std::string &>();
    const int code = modelCode(modelName);
    // A misspelt model read as some other one would give wrong geometry
    // without a word. Quoted as JSON: an empty name shows, a control character
    // stays on the line.
    if (code < 0) {
        refuse("`model` of " + name + " is the unknown model " + model.dump() +
               " (known models: pinhole, kannala-brandt4, kannala-brandt18, brown-conrady, omnidir).");
    }
    camera.intrinsics.model = code;
    if ((code == 1 || code == 4) && i <= 1) forceKannalaBrandt = true;

    const auto readNumber = [&](const char *key, double &field) {
        if (entry.contains(key)) field = numberOf(entry[key], std::string("`") + key + "` of " + name);
    };
    const auto readIntrinsic = [&](const char *key, double &field) {
        if (entry.contains(key)) field = intrinsicOf(entry[key], std::string("`") + key + "` of " + name);
    };
    readIntrinsic("focalLengthX", camera.intrinsics.focalLengthX);
    readIntrinsic("focalLengthY", camera.intrinsics.focalLengthY);
    // No frame input brings focal lengths of its own: a camera without them
    // could never be built.
    for (const auto &focal : {std::make_pair("focalLengthX", camera.intrinsics.focalLengthX),
                              std::make_pair("focalLengthY", camera.intrinsics.focalLengthY)}) {
        if (!entry.contains(focal.first)) refuse(std::string("`") + focal.first + "` of " + name + " is missing.");
        if (!(focal.second > 0.0)) refuse(std::string("`") + focal.first + "` of " + name + " must be positive.");
    }
    readIntrinsic("principalPointX", camera.intrinsics.principalPointX);
    readIntrinsic("principalPointY", camera.intrinsics.principalPointY);
    readNumber("shutterRollTimeSeconds", camera.shutterRollTimeSeconds);
    if (entry.contains("rollingShutterLeftToRight")) {
        const nlohmann::json &flag = entry["rollingShutterLeftToRight"];
        if (!flag.is_boolean()) refuse("`rollingShutterLeftToRight` of " + name + " is not a boolean.");
        camera.rollingShutterLeftToRight = flag.get<bool>();
    }
    std::string coefficientKey = "distortionCoefficients";
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (!entry.contains(key)) continue;
        const nlohmann::json &list = entry[key];
        if (!list.is_array()) refuse(std::string("`") + key + "` of " + name + " is not a list.");
        camera.intrinsics.distortionCoefficients.clear();
        for (const nlohmann::json &c : list) {
            camera.intrinsics.distortionCoefficients.push_back(intrinsicOf(c, std::string("`") + key + "` of " + name));
        }
        coefficientKey = key;
    }
    requireCoefficients(camera.intrinsics, coefficientKey, name);
    // The image size the intrinsics are for; the frame intake refuses frames
    // of another size. A fractional size is truncated; one outside the int
    // range is refused rather than converted with undefined behaviour, and
    // one below a pixel describes no image.
    for (const auto &size : {std::make_pair("imageWidth", &camera.imageWidth),
                             std::make_pair("imageHeight", &camera.imageHeight)}) {
        if (!entry.contains(size.first)) continue;
        const double value = std::trunc(numberOf(entry[size.first], std::string("`") + size.first + "` of " + name));
        if (!(value >= double(std::numeric_limits<int>::min()) && value <= double(std::numeric_limits<int>::max()))) {
            refuse(std::string("`") + size.first + "` of camera " + std::to_string(i) + " is out of range.");
        }
        if (!(value >= 1.0)) {
            refuse(std::string("`") + size.first + "` of camera " + std::to_string(i) + " must be positive.");
        }
        *size.second = int(value);
    }
    return camera;
}

}  // namespace

void parseCalibrationJson(CommandLineParameters &parameters, std::istream &document) {
    const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false, false);
    if (doc.is_discarded()) throw std::runtime_error("Malformed calibration.json file.");
    if (!doc.is_object() && !doc.is_null()) refuse("the document is not an object.");
    odometry::Parameters &p = parameters.parameters;

    // Read everything before changing the record, so that a refused document
    // leaves it as it was.
    CameraCalibrationList cameras;
    bool forceKannalaBrandt = false;
    const auto camerasItem = doc.is_object() ? doc.find("cameras") : doc.end();
    // null, [] and {} are none.
    if (camerasItem != doc.end() && !camerasItem->is_null() && !(camerasItem->is_object() && camerasItem->empty())) {
        if (!camerasItem->is_array()) refuse("`cameras` is not a list.");
        for (std::size_t i = 0; i < camerasItem->size(); ++i) {
            cameras.push_back(readCamera((*camerasItem)[i], i, forceKannalaBrandt));
        }
    }

    std::vector<odometry::LidarCalibration> lidars;
    const auto lidarsItem = doc.is_object() ? doc.find("lidars") : doc.end();
    if (lidarsItem != doc.end() && !lidarsItem->is_null() && !(lidarsItem->is_object() && lidarsItem->empty())) {
        if (!lidarsItem->is_array()) refuse("`lidars` is not a list.");
        for (const nlohmann::json &entry : *lidarsItem) {
            odometry::LidarCalibration lidar;
            lidar.imuToLidar = readJsonMatrix4(entry, "imuToLidar");
            const auto model = entry.find("model");
            if (model == entry.end() || !model->is_string()) refuse("a lidar's `model` is missing or not a text.");
            const std::string &name = model->get_ref<const std::string &>();
            if (!isLidarModelName(name)) throw std::runtime_error("Unknown lidar model `" + name + "`.");
            lidar.model = util::parseLidarModel(name);
            for (const odometry::LidarCalibration &other : lidars) {
                if (other.model == lidar.model) {
                    throw std::runtime_error("Multiple lidars with the same model are not supported.");
                }
            }
            lidars.push_back(lidar);
        }
    }

    const bool hasOutput = doc.is_object() && doc.contains("imuToOutput");
    const Eigen::Matrix4d imuToOutput = hasOutput ? readJsonMatrix4(doc, "imuToOutput") : Eigen::Matrix4d::Identity();

    Eigen::Vector3d imuToGnss = p.imuToGnss;
    if (doc.is_object() && doc.contains("imuToGnss")) {
        const nlohmann::json &offset = doc["imuToGnss"];
        if (!offset.is_array() || offset.size() != 3) refuse("`imuToGnss` must have exactly 3 elements.");
        for (std::size_t i = 0; i < 3; ++i) imuToGnss(int(i)) = numberOf(offset[i], "`imuToGnss`");
    }

    parameters.cameras = std::move(cameras);
    if (forceKannalaBrandt) p.tracker.forceKannalaBrandtModel = true;
    p.lidars = std::move(lidars);
    p.imuToOutput = imuToOutput;
    p.imuToGnss = imuToGnss;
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
        std::tie(camera.imageWidth, camera.imageHeight) = scaledImageSize(camera, scale);
        calibration->matrices.push_back(camera.imuToCamera);
        calibration->timings.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
        calibration->calibrations.push_back(camera);
    }
    return calibration;
}

std::pair<int, int> scaledImageSize(const CameraCalibration &camera, double scale) {
    if (scale == 1.0) return {camera.imageWidth, camera.imageHeight};
    // Scaled intrinsics are for images of the scaled width.
    return {camera.imageWidth > 0 ? int(std::lround(camera.imageWidth * scale)) : camera.imageWidth, -1};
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
