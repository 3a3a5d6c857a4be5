// Bad configurations and calibrations given to Vio::Builder::build: each ends
// in the exception type the header documents (std::invalid_argument for
// configuration, std::runtime_error for the calibration), whatever the
// readers underneath throw, and the process goes on. Settings that do not fit
// together are refused the same way, naming their keys.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lumorix/mapping.hpp"
#include "lumorix/vio.hpp"
#include "api/configuration_checks.hpp"
#include "parameters/parameters.hpp"
#include "util/test_support.hpp"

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

// Settings a session could not carry out (a mesh with nothing to build it
// from, a file nobody would write, a file in a folder that is not there) are
// refused by build, naming the keys, rather than ending the process or doing
// nothing; the settings that can be carried out build.
TEST(VioBuilderBadInput, SettingsASessionCannotCarryOutAreRefusedNamingTheKeys) {
    const char *base = std::getenv("TMPDIR");
    std::string folder = std::string(base ? base : "/tmp") + "/lumorix-builder-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string file = folder + "/plain-file";
    std::ofstream(file) << "x";
    const std::string missing = folder + "/missing";
    const std::string slam = "useSlam: true\n";
    const std::string stereoMesh = slam + "meshEnabled: true\nstereoDepthOnKeyFrames: true\nuseRectification: true\n";
    const struct {
        std::string yaml;
        /// Texts the message must hold (the keys); none: the session builds.
        std::vector<std::string> named;
    } cases[] = {
        {"meshEnabled: true\n", {"meshEnabled", "useSlam"}},
        {"mapSavePath: " + folder + "/map.bin\n", {"mapSavePath", "useSlam"}},
        {"debugMapPath: " + folder + "/map.jsonl\n", {"debugMapPath", "useSlam"}},
        {slam + "meshSavePath: " + folder + "/mesh.obj\n", {"meshSavePath", "meshEnabled"}},
        {"fixedMap: true\n", {"fixedMap", "mapLoadPath"}},
        {slam + "fixedMap: true\n", {"fixedMap", "mapLoadPath"}},
        {slam + "mapSavePath: " + missing + "/map.bin\n", {"mapSavePath", missing, "does not exist"}},
        {slam + "mapSavePath: " + file + "/map.ply\n", {"mapSavePath", "is not a folder"}},
        {slam + "mapSavePath: " + folder + "\n", {"mapSavePath", "it is a folder"}},
        {slam + "debugMapPath: " + missing + "/map.jsonl\n", {"debugMapPath", missing}},
        {stereoMesh + "meshSavePath: " + missing + "/mesh.obj\n", {"meshSavePath", missing}},
        // Sound: a stereo mesh with stereo depth on its key frames, a mesh
        // whose input decides (RGB-D sessions are useStereo too), save paths
        // in a folder that is there.
        {stereoMesh + "meshSavePath: " + folder + "/mesh.obj\n", {}},
        {slam + "meshEnabled: true\n", {}},
        {slam + "meshEnabled: true\nuseStereo: false\n", {}},
        {slam + "mapSavePath: " + folder + "/map.bin\ndebugMapPath: " + folder + "/map.jsonl\n", {}},
    };
    for (const auto &c : cases) {
        const Outcome outcome = buildWith([&](lumorix::Vio::Builder &b) {
            b.setConfigurationYAML(c.yaml + "vioThread: false\n");
            b.setCalibrationJSON(kStereo);
        });
        if (c.named.empty()) {
            EXPECT_EQ(int(outcome.type), int(Thrown::NOTHING)) << c.yaml << "\n  gave: " << outcome.message;
            continue;
        }
        EXPECT_EQ(int(outcome.type), int(Thrown::INVALID_ARGUMENT)) << c.yaml << "\n  gave: " << outcome.message;
        for (const std::string &text : c.named) {
            EXPECT_NE(outcome.message.find(text), std::string::npos) << c.yaml << "\n  gave: " << outcome.message;
        }
    }
    // A mapper callback switches SLAM on before the settings are checked.
    const Outcome withMapper = buildWith([&](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("vioThread: false\nmapSavePath: " + folder + "/map.bin\n");
        b.setCalibrationJSON(kStereo);
        b.setMapperCallback([](std::shared_ptr<const lumorix::mapping::MapperOutput>) {});
    });
    EXPECT_EQ(int(withMapper.type), int(Thrown::NOTHING)) << withMapper.message;
    // Nothing was written by the sessions built or refused.
    std::filesystem::remove(file);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

// The hint of a save path that cannot be written fits its case: a folder that
// is not there can be made, a folder named for the file needs a file name in
// it, and a folder that may not be written into says so with the system's
// reason. Checked as an unprivileged user (permission bits bind no root).
TEST(VioBuilderBadInput, SavePathHintsFitTheCase) {
    std::string folder = std::filesystem::temp_directory_path().string() + "/lumorix-hints-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string readOnly = folder + "/read-only", file = folder + "/plain-file";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    std::ofstream(file) << "x";
    const struct {
        std::string path;
        std::string says;
        bool createHint;
    } cases[] = {
        {folder + "/missing/map.bin", "its folder " + folder + "/missing does not exist (create the folder first)",
         true},
        {folder, "it is a folder (name a file in it)", false},
        {readOnly + "/map.bin", "its folder " + readOnly + " is not writable: Permission denied", false},
        {file + "/map.bin", "its folder " + file + " is not a folder", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string message = util_test::runInChild([&] {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid");
            odometry::Parameters parameters;
            parameters.slam.useSlam = true;
            parameters.slam.mapSavePath = c.path;
            try {
                api::checkConfiguration(parameters);
            } catch (const std::invalid_argument &e) {
                return std::string(e.what());
            }
            return std::string("accepted");
        });
        EXPECT_EQ(message, "mapSavePath: cannot write " + c.path + ": " + c.says + "\n");
        EXPECT_EQ(message.find("create the folder first") != std::string::npos, c.createHint) << message;
    }
    std::filesystem::remove_all(folder);
}

// A map to load is read whole at build: a damaged file is refused there,
// naming it, instead of ending the process at the first key frame.
TEST(VioBuilderBadInput, DamagedMapFilesAreRuntimeErrorsNamingTheFile) {
    // The empty map: the version "1.23.0" (length, then one int32 per
    // character) and four zero counts.
    std::string empty;
    const auto put = [&](std::int32_t v) {
        for (int i = 0; i < 4; ++i) empty.push_back(char(std::uint32_t(v) >> (8 * i)));
    };
    put(6);
    for (char c : std::string("1.23.0")) put(c);
    for (int i = 0; i < 4; ++i) put(0);
    const std::string dir = ::testing::TempDir();
    const std::string whole = dir + "/builder_empty.map", cut = dir + "/builder_cut.map";
    std::ofstream(whole, std::ios::binary) << empty;
    std::ofstream(cut, std::ios::binary) << empty.substr(0, 40);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {cut, "failed to read map from " + cut},
        {dir + "/builder_absent.map", "failed to open " + dir + "/builder_absent.map for reading"},
    };
    for (const auto &c : cases) {
        const Outcome outcome = buildWith([&](lumorix::Vio::Builder &b) {
            b.setConfigurationYAML("useSlam: true\nfixedMap: true\nvioThread: false\nmapLoadPath: " + c.path + "\n");
            b.setCalibrationJSON(kStereo);
        });
        EXPECT_EQ(int(outcome.type), int(Thrown::RUNTIME_ERROR)) << c.path << "\n  gave: " << outcome.message;
        EXPECT_EQ(outcome.message, c.message);
    }
    const Outcome loads = buildWith([&](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("useSlam: true\nfixedMap: true\nvioThread: false\nmapLoadPath: " + whole + "\n");
        b.setCalibrationJSON(kStereo);
    });
    EXPECT_EQ(int(loads.type), int(Thrown::NOTHING)) << loads.message;
    std::remove(whole.c_str());
    std::remove(cut.c_str());
}

// An AprilTag definition file is read at build: each of its errors, which
// would end the process when SLAM starts, is refused there with the map
// file's exception type, naming the file and the entry.
TEST(VioBuilderBadInput, DamagedTagFilesAreRuntimeErrorsNamingTheFileAndEntry) {
    const std::string dir = ::testing::TempDir();
    const std::string identity = "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";
    const auto tag = [&](const std::string &id, const std::string &family = "\"tag36h11\"",
                         const std::string &size = "0.16", const std::string &matrix = "") {
        return "{\"id\": " + id + ", \"size\": " + size + ", \"family\": " + family +
               ", \"tagToWorld\": " + (matrix.empty() ? identity : matrix) + "}";
    };
    const struct {
        const char *name;
        std::string text;
        /// The message with <file> for the file's path.
        std::string message;
    } cases[] = {
        {"syntax", "[" + tag("1"), "Malformed AprilTag file <file>: [json.exception.parse_error.101]"},
        {"overflow", "[" + tag("1e400") + "]", "Malformed AprilTag file <file>: [json.exception.parse_error.101]"},
        {"element", "[" + tag("1") + ", 5]", "Malformed AprilTag file <file>: element 1: not an object"},
        {"entry", "[" + tag("1", "\"tag36h11\"", "0.1", "[[1, 0, 0, 0], [0, 1, \"0\", 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
         "Malformed AprilTag file <file>: element 0: \"tagToWorld\" row 1 column 2 is not a number"},
        {"size", "[" + tag("1") + ", " + tag("9", "\"tag36h11\"", "-0.16") + "]",
         "AprilTag with id=9 in <file> has invalid size: -0.16 (element 1, \"size\")"},
        {"duplicate", "[" + tag("3") + ", " + tag("5") + ", " + tag("3") + "]",
         "AprilTag with id=3 is defined multiple times in <file> (element 2, \"id\")"},
        {"scaled", "[" + tag("4", "\"tag36h11\"", "0.1", "[[1.01, 0, 0, 0], [0, 1.01, 0, 0], [0, 0, 1.01, 0], [0, 0, 0, 1]]") + "]",
         "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix! (<file>: element 0, \"tagToWorld\")"},
        {"last_row", "[" + tag("4", "\"tag36h11\"", "0.1", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0000001]]") + "]",
         "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix! (<file>: element 0, \"tagToWorld\")"},
        {"no_matrix", "[{\"id\": 2, \"size\": 1, \"family\": \"tag36h11\"}]",
         "Json has no key: tagToWorld (<file>: element 0 (id=2))"},
        {"no_size", "[{\"id\": 2, \"family\": \"tag36h11\", \"tagToWorld\": " + identity + "}]",
         "Json has no key: size (<file>: element 0 (id=2))"},
        {"no_id", "[" + tag("1") + ", {\"size\": 1}]", "Json has no key: id (<file>: element 1)"},
        {"empty", "[]", "AprilTag: 0 markers defined in <file>!"},
        {"mixed", "[" + tag("1", "\"tagStandard41h12\"") + ", " + tag("2") + "]",
         "All AprilTags must have the same family! (<file>: element 1 (id=2), \"family\" \"tag36h11\" after "
         "\"tagStandard41h12\")"},
        {"family", "[" + tag("1", "\"tag36h12\"") + "]",
         "Unrecognized tag family name: tag36h12. (<file>: element 0 (id=1), \"family\")"},
    };
    const auto named = [](std::string message, const std::string &path) {
        const std::size_t at = message.find("<file>");
        return at == std::string::npos ? message : message.replace(at, 6, path);
    };
    const auto buildWithTags = [](const std::string &settings) {
        return buildWith([&](lumorix::Vio::Builder &b) {
            b.setConfigurationYAML("useSlam: true\nvioThread: false\naprilTagEnabled: true\n" + settings);
            b.setCalibrationJSON(kStereo);
        });
    };
    for (const auto &c : cases) {
        const std::string path = dir + "/builder_tags_" + c.name + ".json";
        std::ofstream(path, std::ios::binary) << c.text;
        const Outcome outcome = buildWithTags("aprilTagPath: " + path + "\n");
        EXPECT_EQ(int(outcome.type), int(Thrown::RUNTIME_ERROR)) << c.name << "\n  gave: " << outcome.message;
        EXPECT_EQ(outcome.message.rfind(named(c.message, path), 0), 0u) << c.name << "\n  gave: " << outcome.message;
        std::remove(path.c_str());
    }
    const std::string absent = dir + "/builder_tags_absent.json";
    EXPECT_EQ(buildWithTags("aprilTagPath: " + absent + "\n").message, "Cannot open file: " + absent);
    // Without a file the origin tag is made from the settings at the first
    // tag seen: settings it could not be made from are refused too.
    EXPECT_EQ(buildWithTags("aprilTagFamily: tag36h12\naprilTagSize: 0.1\n").message,
              "Unrecognized tag family name: tag36h12. (aprilTagFamily)");
    EXPECT_EQ(buildWithTags("").message.rfind("Invalid aprilTagSize: -1.000000", 0), 0u);

    // Sound files build; a file given while detection is off is not read.
    const std::string good = dir + "/builder_tags_good.json";
    std::ofstream(good, std::ios::binary) << "[" + tag("1") + ", " + tag("2") + "]";
    EXPECT_EQ(int(buildWithTags("aprilTagPath: " + good + "\n").type), int(Thrown::NOTHING));
    EXPECT_EQ(int(buildWithTags("aprilTagSize: 0.1\n").type), int(Thrown::NOTHING));
    const Outcome off = buildWith([&](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("useSlam: true\nvioThread: false\naprilTagPath: " + absent + "\n");
        b.setCalibrationJSON(kStereo);
    });
    EXPECT_EQ(int(off.type), int(Thrown::NOTHING)) << off.message;
    std::remove(good.c_str());
}

TEST(VioBuilderBadInput, SoundInputsStillBuild) {
    const Outcome outcome = buildWith([](lumorix::Vio::Builder &b) {
        b.setConfigurationYAML("useStereo: true\nvioThread: false\nopticalFlowWindowSize: 201\n");
        b.setCalibrationJSON(kStereo);
    });
    EXPECT_EQ(int(outcome.type), int(Thrown::NOTHING)) << outcome.message;
}

}  // namespace
