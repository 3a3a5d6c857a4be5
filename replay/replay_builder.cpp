// The replay's public builder and the helpers of its construction: the
// configuration text and the calibration's colour camera.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/internal_replay.hpp"
#include "util/string.hpp"

namespace lumorix {

// Builds a replay from a recording folder and a Vio builder, and supplies two helpers for reading
// its configuration and calibration. The builder's setters write into one shared data record,
// which build() hands to the internal replay's construction while translating some of the
// exceptions thrown there. The helpers join two configuration texts and turn the calibration's
// optional auxiliary camera into a checked size, pose matrix and intrinsics, throwing
// std::runtime_error when the entry is malformed.
Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

Replay::Builder Replay::builder(const std::string &folder, Vio::Builder vioBuilder) {
    return Builder(std::make_shared<replay::ReplayBuilderData>(folder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
    if (!data_) std::abort();
    // The downcast relies on builder() having created a ReplayBuilderData. The returned Builder is
    // a copy that shares this record, so the setting also shows through the original builder.
    static_cast<replay::ReplayBuilderData &>(*data_).ffmpeg = useFfmpeg;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    if (!data_) std::abort();
    // Only the exception types the header documents leave the builder.
    try {
        return replay::buildInternalReplay(static_cast<replay::ReplayBuilderData &>(*data_));
    } catch (const std::invalid_argument &) {
        // std::invalid_argument derives from std::logic_error, so it needs its own handler ahead
        // of that one, or its message would get the "invalid configuration" prefix.
        throw;
    } catch (const std::runtime_error &) {
        throw;
    } catch (const nlohmann::json::exception &e) {
        // The JSON library's text quotes the bytes it stopped at.
        throw std::runtime_error(util::escapeInvalidUtf8(std::string("Replay: malformed JSON: ") + e.what()));
    } catch (const std::logic_error &e) {
        throw std::invalid_argument(util::escapeInvalidUtf8(std::string("Replay: invalid configuration: ") + e.what()));
    }
}

}  // namespace lumorix

namespace replay {

namespace {

[[noreturn]] void failAuxiliary(const std::string &message) { throw std::runtime_error(message); }

lumorix::Matrix4d identityMatrix() {
    lumorix::Matrix4d m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
    return m;
}

double numberAt(const nlohmann::json &object, const char *key) {
    const auto found = object.find(key);
    if (found == object.end()) failAuxiliary(std::string("The auxiliary camera has no \"") + key + "\".");
    if (!found->is_number()) failAuxiliary(std::string("The auxiliary camera's \"") + key + "\" is not a number.");
    return found->get<double>();
}

}  // namespace

std::string combinedConfiguration(const std::string &builderYaml, const std::string &folderYaml) {
    // With no builder text the folder's text is returned unchanged, without a leading newline.
    // Otherwise the newline keeps the builder's last line from running into the folder's first.
    if (builderYaml.empty()) return folderYaml;
    return builderYaml + "\n" + folderYaml;
}

// Returns false, leaving `out` untouched, when the calibration is no object or has no "auxiliary"
// key. A key that is present but malformed throws, possibly after `out` has been partly filled.
// Only the first list entry is read.
bool readAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out) {
    if (!calibration.is_object()) return false;
    const auto list = calibration.find("auxiliary");
    if (list == calibration.end()) return false;
    if (!list->is_array()) failAuxiliary("The calibration's \"auxiliary\" is not an array.");
    if (list->empty()) failAuxiliary("The calibration's \"auxiliary\" list is empty.");
    const nlohmann::json &camera = list->front();
    if (!camera.is_object()) failAuxiliary("The auxiliary camera is not an object.");

    // Starting from identity lets a 3x3 matrix fill just the upper left block, leaving a zero
    // translation and the last row 0, 0, 0, 1.
    out.rgbToPrimary = identityMatrix();
    const auto matrix = camera.find("rgbToPrimary");
    if (matrix == camera.end()) failAuxiliary("The auxiliary camera has no \"rgbToPrimary\".");
    // A value that is not an array counts as zero rows and so fails the size check below.
    const std::size_t rows = matrix->is_array() ? matrix->size() : 0;
    if (rows != 3 && rows != 4) failAuxiliary("The auxiliary camera's \"rgbToPrimary\" must be a 3x3 or 4x4 matrix.");
    for (std::size_t i = 0; i < rows; ++i) {
        const nlohmann::json &row = (*matrix)[i];
        // Each row must be as long as the matrix is high, so three rows of four numbers are
        // refused.
        if (!row.is_array() || row.size() != rows) {
            failAuxiliary("The auxiliary camera's \"rgbToPrimary\" must be a 3x3 or 4x4 matrix.");
        }
        for (std::size_t j = 0; j < rows; ++j) {
            if (!row[j].is_number())
                failAuxiliary("The auxiliary camera's \"rgbToPrimary\" holds a value that is not a number.");
            out.rgbToPrimary[i][j] = row[j].get<double>();
        }
    }

    const double width = numberAt(camera, "imageWidth");
    const double height = numberAt(camera, "imageHeight");
    // The upper bound keeps the conversions to int in range. Fractions are cut off: 640.7 becomes
    // 640, while 0.5 is refused.
    if (!(width >= 1.0 && height >= 1.0 && width < 1e6 && height < 1e6)) {
        failAuxiliary("The auxiliary camera's image size is not positive.");
    }
    out.width = int(width);
    out.height = int(height);
    // Resetting the intrinsics also drops coefficients from an earlier use of `out`, which
    // push_back below would otherwise extend past eight.
    out.intrinsics = api::CameraIntrinsics();
    out.intrinsics.focalLengthX = numberAt(camera, "focalLengthX");
    out.intrinsics.focalLengthY = numberAt(camera, "focalLengthY");
    out.intrinsics.principalPointX = numberAt(camera, "principalPointX");
    out.intrinsics.principalPointY = numberAt(camera, "principalPointY");
    if (!(out.intrinsics.focalLengthX > 0.0 && out.intrinsics.focalLengthY > 0.0)) {
        failAuxiliary("The auxiliary camera's focal lengths are not positive.");
    }
    const auto coefficients = camera.find("distortionCoefficients");
    if (coefficients != camera.end()) {
        if (!coefficients->is_array()) failAuxiliary("The auxiliary camera's \"distortionCoefficients\" is not a list.");
        for (const nlohmann::json &c : *coefficients) {
            if (!c.is_number())
                failAuxiliary("The auxiliary camera's \"distortionCoefficients\" holds a value that is not a number.");
            out.intrinsics.distortionCoefficients.push_back(c.get<double>());
        }
        // The Brown-Conrady model takes exactly eight (the camera factory ends
        // the process on any other count).
        if (out.intrinsics.distortionCoefficients.size() != 8) {
            failAuxiliary("The auxiliary camera's \"distortionCoefficients\" must hold eight numbers.");
        }
        out.intrinsics.model = 2;
    } else {
        // Reached only when the key is absent; an empty coefficient list fails the count check
        // instead.
        out.intrinsics.model = 0;
    }
    return true;
}

}  // namespace replay
