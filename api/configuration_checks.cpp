#include "api/configuration_checks.hpp"

#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"
#include "util/file.hpp"
#include "util/string.hpp"

namespace api {
namespace {

/// What can be done about a util::fileWriteProblem text: a folder that is not
/// there can be made; a folder named as the file needs a file name in it; a
/// folder that may not be written into, or a file standing for the folder,
/// is said as it is.
std::string hintFor(const std::string &problem) {
    const std::string missing = " does not exist";
    if (problem.size() > missing.size() && problem.compare(problem.size() - missing.size(), missing.size(), missing) == 0) {
        return " (create the folder first)";
    }
    if (problem == "it is a folder") return " (name a file in it)";
    return "";
}

void checkSavePath(const char *key, const std::string &path) {
    if (path.empty()) return;
    const std::string problem = util::fileWriteProblem(path);
    if (!problem.empty()) {
        throw std::invalid_argument(util::escapeInvalidUtf8(std::string(key) + ": cannot write " + path + ": " +
                                                            problem + hintFor(problem)));
    }
}

}  // namespace

void checkConfiguration(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (slam.meshEnabled && !slam.useSlam) {
        throw std::invalid_argument("meshEnabled needs useSlam: true (the mesh is built from SLAM's key frames)");
    }
    // A save path nothing would write to.
    if (!slam.useSlam && !slam.mapSavePath.empty()) throw std::invalid_argument("mapSavePath needs useSlam: true");
    if (!slam.useSlam && !slam.debugMapPath.empty()) throw std::invalid_argument("debugMapPath needs useSlam: true");
    // A fixed map with no map to fix: the session would wait for ever to
    // align with it, delivering nothing.
    if (slam.fixedMap && slam.mapLoadPath.empty()) {
        throw std::invalid_argument("fixedMap: true needs mapLoadPath (the map file to fix the session to)");
    }
    if (!slam.meshEnabled && !slam.meshSavePath.empty()) {
        throw std::invalid_argument("meshSavePath needs meshEnabled: true");
    }
    checkSavePath("mapSavePath", slam.mapSavePath);
    checkSavePath("debugMapPath", slam.debugMapPath);
    checkSavePath("meshSavePath", slam.meshSavePath);
}

}  // namespace api
