#ifndef LUMORIX_WRAPPERS_OAK_GENERATED_CONFIGURATION_HPP
#define LUMORIX_WRAPPERS_OAK_GENERATED_CONFIGURATION_HPP

// The VIO configuration text the plugin derives from its Configuration, and
// the two board switches carried in internalParameters.

#include <string>

#include "wrappers/oak/src/configuration.hpp"

namespace lumorix {
namespace daiPlugin {

/// A YAML text of "key: value" lines ending with
/// "parameterSets: [wrapper-base,oak-d,live...]". Plain values are written as
/// they are; a path that YAML would read differently (": ", " #", a leading
/// indicator, surrounding blanks, a null word) is written as a double-quoted
/// scalar. Throws std::runtime_error (kErrorPrefix) when useSlam is set with
/// keyframeCandidateEveryNthFrame < 1, and when a value could break out of its
/// line: a CR or LF in an internalParameters key or value or in mapLoadPath,
/// mapSavePath or aprilTagPath, or an internalParameters key that is empty or
/// holds ':', '#' or a blank.
std::string generateConfigurationYaml(const Configuration &config);

/// True when internalParameters holds "isRae" with the value "true" or "True".
bool isRae(const Configuration &config);
/// True when internalParameters holds "useRaeBackCameras" with "true" or "True".
bool useRaeBackCameras(const Configuration &config);

/// `value` as a YAML scalar that reads back as exactly `value`: unchanged when
/// a plain scalar does, else double-quoted with escapes. Values with CR or LF
/// are refused before this is called.
std::string yamlScalar(const std::string &value);

}  // namespace daiPlugin
}  // namespace lumorix

#endif
