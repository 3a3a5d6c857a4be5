#ifndef LUMORIX_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP
#define LUMORIX_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP

// The complete parameter set of one run: the parameter record, the
// command-line options and the calibrated cameras.
//
// Sources, each writing only the fields whose keys it holds, later ones
// overwriting earlier ones:
//   1. defaults;
//   2. the optional file "../data/cmd.json", relative to the process's working
//      directory, a JSON object of string values holding option keys only.
//      Note that every construction reads it: a stray file there changes the
//      options of every session built from that directory, and a malformed one
//      (or one holding configuration keys) makes every construction throw;
//   3. command-line style arguments (options, and configuration keys when strict).
// The session builder and the replay then apply configuration documents to
// `parameters` and fill `cameras` before sharing the object (by shared
// pointer, read-only from then on).
//
// "-h", "-help" or "--help" (with any value) print the help table to standard
// output and END THE PROCESS with exit status 0, after every other argument
// has been applied (so invalid arguments throw first). Only command-line tools
// should pass user arguments here.
//
// Built and parsed on the caller's thread; no locks.

#include <array>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "parameters/camera_calibration.hpp"
#include "parameters/command_line_options.hpp"
#include "parameters/parameters.hpp"

struct CommandLineParameters {
    /// The parameter record with its defaults.
    odometry::Parameters parameters;
    /// The command-line options with their defaults.
    CommandLineOptions options;
    /// Calibrated cameras, empty after construction; the calibration reader fills it.
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;

    /// Defaults, then "../data/cmd.json" when it can be opened (the errors of
    /// ParameterParser::parseJson, or "invalid parameter(s): ..." for keys that
    /// are no options, propagate), then parseCommandLine(argc, argv, strict).
    /// With argc 0 no arguments are read.
    explicit CommandLineParameters(int argc = 0, char **argv = nullptr, bool strict = true);

    /// Applies the arguments argv[1] .. argv[argc - 1] ("-key=value"). Strict:
    /// configuration keys are applied to `parameters`, then options, and any
    /// argument read by neither throws std::runtime_error
    /// "invalid parameter(s): ...". Not strict: only options are applied and
    /// other arguments are ignored. Parser and value errors propagate. Prints
    /// the help and exits with status 0 when "h" or "help" is given.
    void parseCommandLine(int argc, char **argv, bool strict);

    /// One row per option, in table order: {name, alias (empty when none),
    /// default text, description}. Lives for the whole process.
    static const std::vector<std::array<std::string, 4>> &helpTable;

    /// The help exactly as -h prints it.
    static std::string helpText();
};

#endif
