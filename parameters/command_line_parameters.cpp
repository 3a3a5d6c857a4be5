/*
 * Fills the option and parameter records of one run from the optional file and then the arguments,
 * and renders the help from the option table. Each source gets its own parser, so an argument may
 * repeat a key of the file without counting as a duplicate.
 */
#include "parameters/command_line_parameters.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "parameters/parameter_parser.hpp"

const std::vector<std::array<std::string, 4>> &CommandLineParameters::helpTable = CommandLineOptions::helpRows();

namespace {

constexpr char kOptionsFile[] = "../data/cmd.json";
constexpr std::size_t kHelpKeyWidth = 25;

}  // namespace

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool strict) {
    std::ifstream file(kOptionsFile);
    if (file.is_open()) {
        ParameterParser parser;
        parser.parseJson(file);
        options.apply(parser);
        parser.checkUnused();
    }
    parseCommandLine(argc, argv, strict);
}

void CommandLineParameters::parseCommandLine(int argc, char **argv, bool strict) {
    ParameterParser parser;
    parser.parseCommandLine(argc, argv);
    if (strict) parameters.apply(parser);
    options.apply(parser);
    if (parser.has("h") || parser.has("help")) {
        const std::string help = helpText();
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    // Comes after the help branch, so an unknown key given along with -h does not stop the help.
    if (strict) parser.checkUnused();
}

std::string CommandLineParameters::helpText() {
    std::string text = "Supported arguments\n";
    for (const auto &row : helpTable) {
        const std::string key = "-" + (row[1].empty() ? row[0] : row[1]);
        // Right-aligns keys: "-i" gets 23 spaces. The guard keeps the unsigned subtraction from
        // wrapping for keys longer than 25 characters.
        if (key.size() < kHelpKeyWidth) text.append(kHelpKeyWidth - key.size(), ' ');
        text += key + "   " + row[3] + " [" + row[2] + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n";
    text += "\n";
    return text;
}
