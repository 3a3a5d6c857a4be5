/*
 * Gives the major.minor Python version compiled against, tests an interpreter's version text
 * against it and words the mismatch error.
 */
#include "bindings.hpp"

#include <cctype>

#include <Python.h>

namespace bindings {

std::string compiledPythonVersion() {
    return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

bool versionAccepted(const std::string &compiled, const std::string &runtime) {
    // An empty prefix would match every runtime, so it is refused first.
    if (compiled.empty() || runtime.compare(0, compiled.size(), compiled) != 0) return false;
    if (runtime.size() == compiled.size()) return true;
    // A further digit means another minor version: compiled "3.1" accepts "3.1.4" but refuses
    // "3.12.4".
    return !std::isdigit(static_cast<unsigned char>(runtime[compiled.size()]));
}

std::string versionMismatchMessage(const std::string &compiled, const std::string &runtime) {
    return "Python version mismatch: module was compiled for Python " + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace bindings
