/*
 * Checks how defaults, the options file and the arguments combine into one parameter set, and what
 * the help prints. Each test works in its own directory tree, because the options file is found
 * relative to the working directory. Most tests build the object in-process through make, while
 * the help test goes through runChild, since printing the help ends the process. Expected error
 * texts are compared in full, so rewording a message in the parser or the records breaks tests
 * here.
 */
#include "parameters/command_line_parameters.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameter_parser.hpp"
#include "parameters/test_support.hpp"
#include "util/test_support.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

using parameters_test::Argv;

/// Runs every test in a fresh working directory <tmp>/work, so that the
/// options file "../data/cmd.json" is <tmp>/data/cmd.json and absent unless a
/// test writes it.
class CommandLineParametersTest : public util_test::TempDirTest {
protected:
    void SetUp() override {
        util_test::TempDirTest::SetUp();
        // Saved before the directory changes, so that TearDown can return to it.
        previous_ = std::filesystem::current_path();
        root_ = root;
        std::filesystem::create_directories(root_ / "work");
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::current_path(root_ / "work");
    }
    void TearDown() override {
        // Leaves the temporary tree before the base class tears down, so the process does not
        // stand in a directory that may go away.
        std::filesystem::current_path(previous_);
        util_test::TempDirTest::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next construction reads it. Opening truncates, so each call replaces the earlier file.
    void writeOptionsFile(const std::string &text) { std::ofstream(root_ / "data" / "cmd.json") << text; }

    static std::unique_ptr<CommandLineParameters> make(std::vector<std::string> arguments, bool strict = true) {
        Argv argv(std::move(arguments));
        return std::make_unique<CommandLineParameters>(argv.argc(), argv.argv(), strict);
    }

    /// Runs the constructor with these arguments in a child process and returns
    /// its standard output; `status` receives the exit status (-1 when it did
    /// not exit normally; 70 when the constructor returned, 71 when it threw).
    static std::string runChild(const std::vector<std::string> &arguments, int &status) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return "pipe failed";
        // The child inherits unflushed stdio text. Without this flush, its exit would write that
        // text into the pipe ahead of the help and spoil the comparison.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            dup2(pipeEnds[1], STDOUT_FILENO);
            // Both ways out of this block use _exit. Otherwise the child would return into the
            // test body and run the remaining tests a second time.
            try {
                make(arguments);
            } catch (...) {
                _exit(71);
            }
            _exit(70);
        }
        // The parent must drop its write end, or read would never see the end of the output and
        // the loop would hang.
        close(pipeEnds[1]);
        // Output is drained before waitpid: a child blocked on a full pipe would never exit if the
        // parent waited first.
        std::string output;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, std::size_t(n));
        close(pipeEnds[0]);
        int wait = 0;
        waitpid(child, &wait, 0);
        status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
        return output;
    }

    std::filesystem::path previous_;
    std::filesystem::path root_;
};

TEST_F(CommandLineParametersTest, DefaultsWithoutArguments) {
    const auto made = std::make_shared<CommandLineParameters>(0, nullptr, true);
    EXPECT_TRUE(made->cameras.empty());
    EXPECT_EQ(made->options.maxFrames, -1);
    EXPECT_THAT(made->options.targetFrameWidthUpsample, ElementsAre(-1));
    EXPECT_EQ(made->parameters.odometry.maxSuccessfulVisualUpdates, odometry::Parameters().odometry.maxSuccessfulVisualUpdates);
    CommandLineParameters defaults;
    EXPECT_TRUE(defaults.options.displayVideo);
    // The cameras list takes over-aligned calibration records.
    defaults.cameras.resize(3);
    // Looks at element 1, not 0, so that the spacing between elements is checked as well as the
    // start of the allocation.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&defaults.cameras[1].imuToCamera) % 16, 0u);
    EXPECT_EQ(defaults.cameras[2].intrinsics.focalLengthX, -1.0);
}

TEST_F(CommandLineParametersTest, StrictAndNonStrict) {
    const auto strict = make({"-maxSuccessfulVisualUpdates=10", "-frames=5"});
    EXPECT_EQ(strict->parameters.odometry.maxSuccessfulVisualUpdates, 10);
    EXPECT_EQ(strict->options.maxFrames, 5);
    EXPECT_THAT([&] { make({"-noSuchKey=1"}); },
                ThrowsMessage<std::runtime_error>("invalid parameter(s): noSuchKey"));

    // Without strict, the configuration key is ignored just like the unknown one, while the option
    // alias still takes effect.
    const auto loose = make({"-maxSuccessfulVisualUpdates=10", "-noSuchKey=1", "-c=false"}, false);
    EXPECT_EQ(loose->parameters.odometry.maxSuccessfulVisualUpdates,
              odometry::Parameters().odometry.maxSuccessfulVisualUpdates);
    EXPECT_FALSE(loose->options.displayVideo);

    // Value errors propagate in both modes.
    EXPECT_THAT([&] { make({"-c=yes"}, false); },
                ThrowsMessage<std::invalid_argument>("invalid boolean value for c: yes"));
    // A key without "=" is stored with an empty value, which a boolean reads as true but an
    // integer refuses.
    EXPECT_THAT([&] { make({"-frames"}); },
                ThrowsMessage<std::invalid_argument>("invalid integer value for frames: "));
    // This message shows the value in upper case, whereas the boolean message above quotes it as
    // typed.
    EXPECT_THAT([&] { make({"-flow=bogus"}); },
                ThrowsMessage<std::invalid_argument>("Unknown parameter for flow: BOGUS"));
    // Refused by the parser itself for want of a leading dash, before any record is applied.
    EXPECT_THAT([&] { make({"frames=1"}); }, ThrowsMessage<std::runtime_error>("invalid parameter frames=1"));

    // A later parseCommandLine overrides earlier values.
    Argv more({"-frames=9", "-maxSuccessfulVisualUpdates=2"});
    // Works because each call has a fresh parser; the same key twice within one call would be
    // refused as a duplicate.
    strict->parseCommandLine(more.argc(), more.argv(), true);
    EXPECT_EQ(strict->options.maxFrames, 9);
    EXPECT_EQ(strict->parameters.odometry.maxSuccessfulVisualUpdates, 2);
}

TEST_F(CommandLineParametersTest, OptionsFile) {
    // One entry uses the full option name and the other an alias; the file accepts both.
    writeOptionsFile(R"({"maxFrames": "100", "c": "false"})");
    const auto fromFile = make({});
    EXPECT_EQ(fromFile->options.maxFrames, 100);
    EXPECT_FALSE(fromFile->options.displayVideo);
    // Arguments come after the file.
    EXPECT_EQ(make({"-frames=7"})->options.maxFrames, 7);

    // Only a file that cannot be opened is skipped; an existing empty one is parsed and fails.
    writeOptionsFile("");
    EXPECT_THROW(make({}), nlohmann::json::parse_error);

    // The file's parser is applied to the options alone, so a valid configuration key stays unread
    // and is reported.
    writeOptionsFile(R"({"maxSuccessfulVisualUpdates": "3"})");
    EXPECT_THAT([&] { make({}); },
                ThrowsMessage<std::runtime_error>("invalid parameter(s): maxSuccessfulVisualUpdates"));

    // A JSON number is refused even for an integer option, since the parser stores text only.
    writeOptionsFile(R"({"maxFrames": 100})");
    EXPECT_THAT([&] { make({}); },
                ThrowsMessage<std::invalid_argument>("value of key maxFrames is not a string: 100"));

    std::filesystem::remove(root_ / "data" / "cmd.json");
    EXPECT_EQ(make({})->options.maxFrames, -1);
}

TEST_F(CommandLineParametersTest, HelpTableRows) {
    const auto &table = CommandLineParameters::helpTable;
    // The row count, the index 15 below and the alias count change whenever an option is added,
    // removed or moved.
    ASSERT_EQ(table.size(), 52u);
    EXPECT_EQ(table.front(), (std::array<std::string, 4>{"inputPath", "i", "", "input video path"}));
    EXPECT_EQ(table[15], (std::array<std::string, 4>{"targetFrameWidthUpsample", "width", "{-1}",
                                                    "algorithm image widths (longer side), allowing upsampling. "
                                                    "overrides -targetFrameWidth"}));
    EXPECT_EQ(table.back(), (std::array<std::string, 4>{"visualizeAprilTag", "", "false",
                                                       "Visualize april tags on keyframe."}));
    int aliases = 0;
    for (const auto &row : table) aliases += row[1].empty() ? 0 : 1;
    EXPECT_EQ(aliases, 18);

    const std::string help = CommandLineParameters::helpText();
    EXPECT_THAT(help, StartsWith("Supported arguments\n"
                                 "                       -i   input video path []\n"));
    // This key has 28 characters with its dash, more than the 25-column width, so it starts at the
    // line's beginning.
    EXPECT_THAT(help, HasSubstr("\n-displayFeatureDetectionMask   show feature detection masks in -c. [false]\n"));
    // An empty description leaves four spaces: three after the key and one before the bracket.
    EXPECT_THAT(help, HasSubstr("\n                -showGrid    [true]\n"));
    EXPECT_THAT(help, HasSubstr("\n                    -flow   show optical flow. requires -c [NONE]\n"));
    EXPECT_THAT(help, ::testing::EndsWith(
                          "       -visualizeAprilTag   Visualize april tags on keyframe. [false]\n"
                          "\n ... or any of the values in codegen/parameter_definitions\n"
                          " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n"));
    // One heading, 52 rows and four line ends in the closing text; this holds only while no row
    // contains a line break.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 1 + 52 + 4);
}

// In strict mode one parser feeds both the parameter record and the options,
// so no option key may also be a configuration key: the record must neither
// read nor choke on any of them.
TEST_F(CommandLineParametersTest, OptionKeysAreNoConfigurationKeys) {
    for (const auto &row : CommandLineParameters::helpTable) {
        for (const std::string &key : {row[0], row[1]}) {
            // Rows without an alias hold an empty string there, which is no key.
            if (key.empty()) continue;
            ParameterParser parser;
            parser.set(key, "1");
            odometry::Parameters parameters;
            EXPECT_NO_THROW(parameters.apply(parser)) << key;
            // A key counts as unused until a get call looks it up, so a count of 1 shows that the
            // record did not read it.
            EXPECT_EQ(parser.unusedParameters().count(key), 1u) << key << " is read by the parameter record";
        }
    }
}

TEST_F(CommandLineParametersTest, HelpPrintsAndExitsZero) {
    const std::string expected = CommandLineParameters::helpText();
    // "--help" works because the parser strips all leading dashes, and "-help=no" because only the
    // key's presence is tested.
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"--help"}, {"-help=no"}, {"-frames=3", "-h"}}) {
        int status = 0;
        const std::string output = runChild(arguments, status);
        EXPECT_EQ(status, 0) << arguments.front();
        EXPECT_EQ(output, expected) << arguments.front();
    }
    // Invalid arguments are reported before the help is considered.
    int status = 0;
    // The empty value of "-frames" throws while the options are applied, so nothing is printed and
    // the child reports 71.
    EXPECT_EQ(runChild({"-h", "-frames"}, status), "");
    EXPECT_EQ(status, 71);
}

}  // namespace
