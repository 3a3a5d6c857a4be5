/*
 * Collects the settings of a session and turns them into a running one. The setters only store
 * values in a data object held through a shared pointer, so chained calls, which return the
 * builder by value, all write to the same place. Faults therefore surface in build(), which reads
 * the configuration, then the calibration, works out the image scales, records the inputs if
 * asked, checks the final parameters and creates the session.
 */
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "api/configuration_checks.hpp"
#include "api/debug_parameters.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/session_factories.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "recorder/recorder.hpp"
#include "slam/apriltag/apriltag.hpp"
#include "slam/map/map_file.hpp"
#include "util/logging.hpp"
#include "util/string.hpp"

namespace lumorix {

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

// The text is kept unparsed; a malformed document is reported by build().
Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
    api::builderData(*this).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
    api::builderData(*this).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
    api::builderData(*this).calibrationJson = json;
    return *this;
}

// The height is ignored: one factor, taken from the widths, scales both directions.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int /* height */) {
    api::BuilderData &data = api::builderData(*this);
    data.calibrationJson = json;
    data.scaledWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback &callback) {
    api::builderData(*this).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback &callback) {
    api::builderData(*this).autoExposureCallback = callback;
    return *this;
}

// Takes ownership. build() moves the front end on into the session, so one front end serves one
// successful build.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

namespace {

// Applies one configuration document. The readers' own exception types
// (yaml-cpp's, nlohmann's, std::out_of_range of number conversions) become
// the std::invalid_argument the header documents; std::runtime_error (an
// unknown key) passes unchanged.
void applyConfiguration(CommandLineParameters &record, const std::string &text, bool json) {
    const char *kind = json ? "JSON" : "YAML";
    try {
        ParameterParser parser;
        std::istringstream in(text);
        if (json) {
            parser.parseJson(in);
        } else {
            parser.parseYaml(in);
        }
        record.parameters.apply(parser);
        // Must follow apply(), since only then is it known which keys no parameter has asked for.
        parser.checkUnused();
    } catch (const std::invalid_argument &) {
        // std::invalid_argument is a std::logic_error, so without this handler the last one would
        // wrap a message that is already in its final form.
        throw;
    } catch (const YAML::Exception &e) {
        // yaml-cpp's exceptions derive from std::runtime_error, so this handler has to stand
        // before the one that passes those through.
        throw std::invalid_argument(
            util::escapeInvalidUtf8(std::string("Malformed configuration ") + kind + ": " + e.what()));
    } catch (const nlohmann::json::exception &e) {
        // The parser's text quotes the bytes it stopped at.
        throw std::invalid_argument(
            util::escapeInvalidUtf8(std::string("Malformed configuration ") + kind + ": " + e.what()));
    } catch (const std::runtime_error &) {
        throw;
    } catch (const std::logic_error &e) {
        // Reached by std::out_of_range and other logic errors, for example from a number too large
        // for its type.
        throw std::invalid_argument(
            util::escapeInvalidUtf8(std::string("Invalid configuration ") + kind + ": " + e.what()));
    }
}

/// A map to load and the AprilTag definitions are checked here, where a fault
/// can still be reported to the caller, rather than on the SLAM thread at the
/// first key frame, where it ends the process.
void checkSlamSettings(const odometry::SlamParameters &slam) {
    if (!slam.mapLoadPath.empty()) {
        if (!slam.fixedMap) throw std::runtime_error("mapLoadPath requires: -fixedMap");
        // The whole file is read: one the pipeline would refuse is refused here.
        const std::string error = slam::mapFileError(slam.mapLoadPath);
        // An empty string means that no fault was found.
        if (!error.empty()) throw std::runtime_error(util::escapeInvalidUtf8(error));
    }
    const std::string tagError = slam::aprilTagSettingsError(slam);
    if (!tagError.empty()) throw std::runtime_error(util::escapeInvalidUtf8(tagError));
}

}  // namespace

// The order of the steps matters: later ones read what earlier ones have put into the parameter
// record, and the checks run on the final values. Contradictory or malformed configuration throws
// std::invalid_argument, a missing calibration std::runtime_error.
std::unique_ptr<Vio> Vio::Builder::build() {
    api::BuilderData &data = api::builderData(*this);
    const std::string yaml = data.configurationYaml;
    const std::string json = data.configurationJson;
    if (!yaml.empty() && !json.empty()) {
        throw std::invalid_argument("Configuration given both as YAML and as JSON: set only one.");
    }
    if (data.frontend && yaml.empty()) throw std::invalid_argument("A front end needs a YAML configuration.");
    // Moved only after the checks above, so a call they refuse leaves the front end in the
    // builder. From here on it belongs to this call and is destroyed if a later step throws.
    std::unique_ptr<Frontend> frontend = std::move(data.frontend);

    // A parameter record supplied with the data takes precedence: the configuration texts are then
    // not applied to it, though they still reach the front end and the recorder.
    std::shared_ptr<CommandLineParameters> record = data.parameters;
    if (!record) {
        record = std::make_shared<CommandLineParameters>(0, nullptr, true);
        if (!yaml.empty()) {
            applyConfiguration(*record, yaml, false);
        } else if (!json.empty()) {
            applyConfiguration(*record, json, true);
        }
    }

    if (frontend) frontend->configure(yaml);

    const std::string calibration = data.calibrationJson;
    if (calibration.empty()) throw std::runtime_error("no calibration JSON data");
    {
        std::istringstream in(calibration);
        api::parseCalibrationJson(*record, in);
    }
    if (record->cameras.empty()) throw std::runtime_error("No cameras defined in calibration file.");

    api::InternalAPI::DebugParameters parameters;
    // Copies just the odometry part of the parameters. The members that DebugParameters adds are
    // filled in below, and changes made there do not flow back into the record.
    static_cast<odometry::Parameters &>(parameters) = record->parameters;

    std::vector<int> calibratedWidths;
    for (const api::CameraCalibration &camera : record->cameras) calibratedWidths.push_back(camera.imageWidth);
    parameters.cameraScales =
        api::cameraScaleFactors(calibratedWidths, data.scaledWidth, data.cameraScales, data.cameraWidths);

    parameters.recordingOnly = data.recordingOnly;
    parameters.recordingFolder = data.recordingFolder;
    if (!parameters.recordingFolder.empty()) {
        std::unique_ptr<recorder::Recorder> recorder = api::makeRecorder(parameters.recordingFolder, parameters);
        // The recorder gets the caller's own texts, not the parsed parameters, and lives only for
        // this block.
        recorder->recordCalibrationJson(calibration);
        if (!yaml.empty()) recorder->recordVioConfigYaml(yaml);
        if (!json.empty()) recorder->recordConfigurationJson(json);
    }

    parameters.mapperCallback = data.mapperCallback;
    // A mapper callback needs SLAM, so it is switched on here, ahead of the test of useSlam below;
    // otherwise the map and tag settings would go unchecked.
    if (parameters.mapperCallback) {
        parameters.slam.useSlam = true;
        parameters.slam.keepColorImages = true;
        parameters.odometry.resetOnLostTracking = false;
    }
    if (parameters.slam.useSlam) checkSlamSettings(parameters.slam);
    api::checkConfiguration(parameters);
    parameters.autoExposureCallback = data.autoExposureCallback;
    parameters.mapNotSavedCallback = data.mapNotSavedCallback;

    return std::make_unique<api::InternalAPIImplementation>(parameters, std::move(frontend), record->cameras);
}

}  // namespace lumorix

namespace api {

// Gives write access to the shared data even through a const builder. The downcast relies on
// Vio::builder() having created a BuilderData.
BuilderData &builderData(const lumorix::Vio::Builder &builder) {
    LUMORIX_CHECK(builder.data() != nullptr, "builder was moved from");
    return static_cast<BuilderData &>(*builder.data());
}

// Picks a factor per camera: an explicit target width first, then the camera's own scale, then the
// common one, else 1. With calibrated widths 1280 and 640, scaledWidth 640 and cameraWidths {320},
// the common factor is 640 / 1280 = 0.5; camera 0 gets 320 / 1280 = 0.25 and camera 1, without a
// target, gets 0.5.
std::vector<double> cameraScaleFactors(const std::vector<int> &calibratedWidths, int scaledWidth,
                                       const std::vector<double> &cameraScales, const std::vector<int> &cameraWidths) {
    // Negative means that no common scale was requested.
    double common = -1.0;
    if (scaledWidth >= 1) {
        if (calibratedWidths.empty() || calibratedWidths[0] < 1) {
            throw std::runtime_error(
                "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
                "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        }
        // The first camera alone sets the common factor, which then applies to the others whatever
        // their width.
        common = double(scaledWidth) / double(calibratedWidths[0]);
    }
    std::vector<double> scales(calibratedWidths.size(), 1.0);
    for (std::size_t i = 0; i < calibratedWidths.size(); ++i) {
        const int target = i < cameraWidths.size() ? cameraWidths[i] : -1;
        const int calibrated = calibratedWidths[i];
        if (calibrated > 0 && target > 0) {
            if (target != calibrated) scales[i] = double(target) / double(calibrated);
            // Skips the fallbacks even when the widths are equal, so an explicit target equal to
            // the calibrated width keeps the factor 1 despite a common scale.
            continue;
        }
        // A missing or negative entry falls back to the common scale; if that is negative too, the
        // initial 1.0 stays.
        double v = i < cameraScales.size() && cameraScales[i] >= 0.0 ? cameraScales[i] : common;
        if (v >= 0.0) scales[i] = v;
    }
    return scales;
}

}  // namespace api
