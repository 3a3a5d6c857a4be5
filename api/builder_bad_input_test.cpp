// Bad configurations and calibrations given to Vio::Builder::build: each ends
// in the exception type the header documents (std::invalid_argument for
// configuration, std::runtime_error for the calibration), whatever the
// readers underneath throw, and the process goes on.

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "lumorix/vio.hpp"

namespace {

std::string cameraOfModel(double x, const std::string &extra = "") {
    return "{\"model\":\"pinhole\",\"focalLengthX\":400,\"focalLengthY\":400,\"principalPointX\":320,"
           "\"principalPointY\":240,\"imageWidth\":640,\"imageHeight\":480,\"imuToCamera\":[[1,0,0," +
           std::to_string(x) + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]" + extra + "}";
}

const std::string kStereo = "{\"cameras\":[" + cameraOfModel(0.0) + "," + cameraOfModel(-0.1) + "]}";

enum class Thrown { NOTHING, INVALID_ARGUMENT, RUNTIME_ERROR, OTHER };

struct Outcome {
    Thrown type = Thrown::NOTHING;
    std::string message;
};

Outcome buildWith(const std::function<void(lumorix::Vio::Builder &)> &setUp) {
    lumorix::Vio::Builder builder = lumorix::Vio::builder();
    setUp(builder);
    try {
        builder.build();
    } catch (const std::invalid_argument &e) {
        return {Thrown::INVALID_ARGUMENT, e.what()};
    } catch (const std::runtime_error &e) {
        return {Thrown::RUNTIME_ERROR, e.what()};
    } catch (const std::exception &e) {
        return {Thrown::OTHER, std::string(typeid(e).name()) + ": " + e.what()};
    }
    return {};
}

TEST(VioBuilderBadInput, ConfigurationErrorsAreInvalidArguments) {
    const struct {
        const char *yaml;
        const char *json;
        const char *message;
    } cases[] = {
        {"vioThreadCpuAffinity: x", nullptr, "Invalid value for vioThreadCpuAffinity: x"},
        {"opticalFlowWindowSize: 2147483647", nullptr, "Invalid value for opticalFlowWindowSize: 2147483647"},
        {"extraPointCount: 49088314", nullptr, "Invalid value for extraPointCount: 49088314"},
        {"maxMonoTrackFraction: .nan", nullptr, "Invalid value for maxMonoTrackFraction: nan"},
        {"featureDetector: SIFT", nullptr, "Invalid value for featureDetector: SIFT"},
        {"cameraTrailLength: 3", nullptr, "Invalid values for odometry.cameraTrailLength (3)"},
        {"trackScoringMethod: best", nullptr, "Unknown parameter for trackScoringMethod: BEST"},
        {"visualUpdateInterval: [1, 2]", nullptr, "invalid integer value for visualUpdateInterval: [1, 2]"},
        {"a: [", nullptr, "Malformed configuration YAML: "},
        {nullptr, "{\"visualUpdateInterval\": ", "Malformed configuration JSON: "},
        {nullptr, "{\"gravity\": 1e999}", "Malformed configuration JSON: "},
        {nullptr, "{\"visualUpdateInterval\": 2}", "value of key visualUpdateInterval is not a string: 2"},
        {nullptr, "{\"gravity\": \"1e999\"}", "invalid double value for gravity: 1e999"},
        {"useStereo: true", "{}", "Configuration given both as YAML and as JSON"},
    };
    for (const auto &c : cases) {
        const Outcome outcome = buildWith([&](lumorix::Vio::Builder &b) {
            if (c.yaml) b.setConfigurationYAML(c.yaml);
            if (c.json) b.setConfigurationJSON(c.json);
            b.setCalibrationJSON(kStereo);
        });
        const std::string shown = c.yaml ? c.yaml : c.json;
        EXPECT_EQ(int(outcome.type), int(Thrown::INVALID_ARGUMENT)) << shown << "\n  gave: " << outcome.message;
        EXPECT_EQ(outcome.message.rfind(c.message, 0), 0u) << shown << "\n  gave: " << outcome.message;
    }
    // An unknown key stays the parser's documented std::runtime_error.
    const Outcome unknown = buildWith([](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("noSuchKey: 1");
        b.setCalibrationJSON(kStereo);
    });
    EXPECT_EQ(int(unknown.type), int(Thrown::RUNTIME_ERROR));
    EXPECT_EQ(unknown.message, "invalid parameter(s): noSuchKey");
}

TEST(VioBuilderBadInput, CalibrationErrorsAreRuntimeErrors) {
    const struct {
        std::string calibration;
        const char *message;
    } cases[] = {
        {"{\"cameras\":[" + cameraOfModel(0.0, ",\"focalLengthX\":[30]") + "]}",
         "calibration.json: `focalLengthX` of camera 0 is not a number."},
        {"{\"cameras\":[" + cameraOfModel(0.0) + ",{\"model\":\"pinhole\",\"imuToCamera\":[[0,0,0,0],[0,0,0,0],[0,0,0,0],"
                                          "[0,0,0,1]]}]}",
         "calibration.json: `imuToCamera` of camera 1: the rotation block is not orthonormal"},
        {"{\"cameras\":[" + cameraOfModel(0.0) + "," + cameraOfModel(-0.1, ",\"focalLengthY\":0") + "]}",
         "calibration.json: `focalLengthY` of camera 1 must be positive."},
        {"{\"cameras\":[]}", "No cameras defined in calibration file."},
        {"[1]", "calibration.json: the document is not an object."},
        {"", "no calibration JSON data"},
    };
    for (const auto &c : cases) {
        const Outcome outcome = buildWith([&](lumorix::Vio::Builder &b) {
            if (!c.calibration.empty()) b.setCalibrationJSON(c.calibration);
        });
        EXPECT_EQ(int(outcome.type), int(Thrown::RUNTIME_ERROR)) << c.calibration << "\n  gave: " << outcome.message;
        EXPECT_EQ(outcome.message.rfind(c.message, 0), 0u) << c.calibration << "\n  gave: " << outcome.message;
    }
    // A scaled calibration needs image sizes.
    const Outcome scaled = buildWith([](lumorix::Vio::Builder &b) {
        b.setCalibrationJSONScaled("{\"cameras\":[{\"model\":\"pinhole\",\"imuToCamera\":[[1,0,0,0],[0,1,0,0],"
                                   "[0,0,1,0],[0,0,0,1]]}]}",
                                   320, 240);
    });
    EXPECT_EQ(int(scaled.type), int(Thrown::RUNTIME_ERROR)) << scaled.message;
}

TEST(VioBuilderBadInput, SoundInputsStillBuild) {
    const Outcome outcome = buildWith([](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("useStereo: true\nvioThread: false\nopticalFlowWindowSize: 201\n");
        b.setCalibrationJSON(kStereo);
    });
    EXPECT_EQ(int(outcome.type), int(Thrown::NOTHING)) << outcome.message;
}

}  // namespace
