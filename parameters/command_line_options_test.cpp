/*
 * Pins down how command-line arguments become option fields: defaults, aliases, enumerated names,
 * error texts and leftover keys. Arguments are parsed into a ParameterParser first, and
 * CommandLineOptions::apply then takes the keys it knows from it. What it does not take stays
 * listed as unused, so the leftover check is meaningful only after apply.
 */
#include "parameters/command_line_options.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/test_support.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using parameters_test::Argv;

CommandLineOptions applyArguments(std::vector<std::string> arguments) {
    Argv argv(std::move(arguments));
    ParameterParser parser;
    parser.parseCommandLine(argv.argc(), argv.argv());
    CommandLineOptions options;
    options.apply(parser);
    // Has to follow apply, which is what marks keys as used; before it, valid keys would still
    // count as unused.
    parser.checkUnused();
    return options;
}

TEST(CommandLineOptions, Defaults) {
    const CommandLineOptions options;
    EXPECT_EQ(options.inputPath, "");
    EXPECT_TRUE(options.displayVideo);
    EXPECT_EQ(options.windowResolution, 1000.0);
    EXPECT_EQ(options.logLevel, 1);
    EXPECT_THAT(options.targetFrameWidthUpsample, ElementsAre(-1));
    EXPECT_EQ(options.maxFrames, -1);
    EXPECT_EQ(options.depthScaleCorrection, 1.0f);
    EXPECT_EQ(options.displayOpticalFlow, 0);
    EXPECT_EQ(options.displayStereoEpipolarCurves, 0);
    EXPECT_TRUE(options.showGrid);
    EXPECT_EQ(options.frameSize, 0.2f);
    EXPECT_EQ(options.guiJumpFilterAlpha, 0.1);
    EXPECT_EQ(CommandLineOptions::OPTION_COUNT, 52);
    // There are 18 more keys than options because some options answer to more than one key, while
    // the help has one row per option.
    EXPECT_EQ(CommandLineOptions::KEY_COUNT, 70);
    EXPECT_EQ(CommandLineOptions::helpRows().size(), 52u);
}

TEST(CommandLineOptions, AliasesSetTheSameField) {
    EXPECT_FALSE(applyArguments({"-c=false"}).displayVideo);
    EXPECT_FALSE(applyArguments({"-displayVideo=false"}).displayVideo);
    EXPECT_EQ(applyArguments({"-v=3"}).logLevel, 3);
    EXPECT_THAT(applyArguments({"-width=640,480"}).targetFrameWidthUpsample, ElementsAre(640, 480));
    // An empty list value is valid and replaces the default of one -1 entry, whereas the integer
    // option below refuses an empty value.
    EXPECT_THAT(applyArguments({"-width="}).targetFrameWidthUpsample, IsEmpty());
    EXPECT_EQ(applyArguments({"-frames=10"}).maxFrames, 10);
    // A key without a value reads as empty text, so the message ends right after the colon and
    // space.
    EXPECT_THAT([] { applyArguments({"-frames"}); },
                ThrowsMessage<std::invalid_argument>("invalid integer value for frames: "));
    EXPECT_THAT([] { applyArguments({"-c=yes"}); },
                ThrowsMessage<std::invalid_argument>("invalid boolean value for c: yes"));
    EXPECT_EQ(applyArguments({"-i=video.mp4", "-o=out.jsonl"}).inputPath, "video.mp4");
    // Both keys of one option: the alias is applied second and wins.
    EXPECT_FALSE(applyArguments({"-c=false", "-displayVideo=true"}).displayVideo);
    // Position on the command line does not matter: -v comes first here and its 4 still wins over
    // the later 2.
    EXPECT_EQ(applyArguments({"-v=4", "-logLevel=2"}).logLevel, 4);
}

TEST(CommandLineOptions, EnumeratedValuesInAnyCase) {
    EXPECT_EQ(applyArguments({"-flow=none"}).displayOpticalFlow, 0);
    EXPECT_EQ(applyArguments({"-flow=Temporal"}).displayOpticalFlow, 1);
    EXPECT_EQ(applyArguments({"-displayOpticalFlow=STEREO"}).displayOpticalFlow, 2);
    EXPECT_EQ(applyArguments({"-flow=all"}).displayOpticalFlow, 3);
    EXPECT_EQ(applyArguments({"-epipolar=tracked"}).displayStereoEpipolarCurves, 1);
    EXPECT_EQ(applyArguments({"-displayStereoEpipolarCurves=Failed"}).displayStereoEpipolarCurves, 3);
    // The message shows the value in upper case, the form left after case is folded, but names the
    // key as it was typed.
    EXPECT_THAT([] { applyArguments({"-flow=bogus"}); },
                ThrowsMessage<std::invalid_argument>("Unknown parameter for flow: BOGUS"));
    // The field stores numbers, yet the number itself is not accepted as input, even though 1 is
    // what "tracked" sets.
    EXPECT_THAT([] { applyArguments({"-displayStereoEpipolarCurves=1"}); },
                ThrowsMessage<std::invalid_argument>("Unknown parameter for displayStereoEpipolarCurves: 1"));
    EXPECT_THAT([] { applyArguments({"-flow"}); },
                ThrowsMessage<std::invalid_argument>("Unknown parameter for flow: "));
}

TEST(CommandLineOptions, UnknownKeysAreLeftForTheCaller) {
    Argv argv({"-frames=3", "-maxframes=4", "-h"});
    ParameterParser parser;
    parser.parseCommandLine(argv.argc(), argv.argv());
    CommandLineOptions options;
    options.apply(parser);
    EXPECT_EQ(options.maxFrames, 3);
    // Unknown keys do not make apply throw; the caller decides what to do with them. Case counts
    // in keys, unlike in enumerated values, so maxframes does not reach the maxFrames field, which
    // keeps the 3 from -frames.
    EXPECT_THAT(parser.unusedParameters(), ElementsAre("h", "maxframes"));
}

}  // namespace
