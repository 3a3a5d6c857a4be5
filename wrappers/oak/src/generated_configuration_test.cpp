/*
 * Tests the generated configuration text in two ways: byte for byte against expected texts, and by
 * feeding it to the real parameter parser and looking at the resulting record. The second way
 * shows that each key written is known to the reader and that quoted paths survive the round trip.
 * The remaining tests cover the board switches, the keyframe interval that SLAM needs and the
 * inputs that are refused because they could add or change lines.
 */
#include "wrappers/oak/src/generated_configuration.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

// Reads the text the way the session builder does: every key and set must be
// known, every key must be used.
odometry::Parameters readConfiguration(const std::string &yaml) {
    ParameterParser parser;
    std::istringstream in(yaml);
    parser.parseYaml(in);
    odometry::Parameters parameters;
    parameters.apply(parser);
    // This has to follow apply, which is the step that hands the parsed keys to the record.
    parser.checkUnused();
    return parameters;
}

TEST(GeneratedConfiguration, ExamplesByteForByte) {
    struct Case {
        const char *name;
        Configuration config;
        const char *text;
    };
    std::vector<Case> cases;
    // No useStereo line appears because stereo is on by default, and depthErrorScale is there
    // because the feature tracker is too.
    cases.push_back({"defaults", Configuration(), "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n"});
    {
        Configuration c;
        c.useStereo = false;
        c.useFeatureTracker = false;
        cases.push_back({"mono without tracker", c, "useStereo: False\nparameterSets: [wrapper-base,oak-d,live]\n"});
    }
    {
        Configuration c;
        // The tracker is left on, so the interval is written as 0. The stride line needs both a
        // save path and "800p".
        c.useSlam = true;
        c.fastVio = true;
        c.mapSavePath = "map.bin";
        c.inputResolution = "800p";
        cases.push_back({"slam saving a map", c,
                         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: map.bin\n"
                         "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
                         "parameterSets: [wrapper-base,oak-d,live,fast-vio]\n"});
    }
    {
        Configuration c;
        c.useSlam = true;
        c.useFeatureTracker = false;
        c.aprilTagPath = "tags.json";
        c.useVioAutoExposure = true;
        // Only vioThread reaches the text; isRae is held back. With the tracker off, the interval
        // is the default of 6 frames.
        c.internalParameters = {{"isRae", "true"}, {"vioThread", "false"}};
        cases.push_back({"tags on a board switch", c,
                         "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: tags.json\naeEnabled: True\n"
                         "vioThread: false\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n"});
    }
    {
        Configuration c;  // "800P" is not "800p"; both paths: the map wins
        c.useSlam = true;
        c.mapLoadPath = "old.bin";
        c.aprilTagPath = "tags.json";
        c.mapSavePath = "new.bin";
        c.inputResolution = "800P";
        cases.push_back({"both paths", c,
                         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: old.bin\n"
                         "fixedMap: True\nmapSavePath: new.bin\ncomputeStereoPointCloud: True\n"
                         "stereoPointCloudMaxDepth: 3.0\nparameterSets: [wrapper-base,oak-d,live]\n"});
    }
    {
        Configuration c;  // paths without SLAM add nothing; N = 0 is fine then
        c.mapSavePath = "map.bin";
        c.mapLoadPath = "old.bin";
        c.keyframeCandidateEveryNthFrame = 0;
        // The parameters are given as b before a and come out sorted. The value "TRUE" does not
        // switch isRae on, yet the key is still left out of the text, as skipping goes by name
        // alone.
        c.internalParameters = {{"useRaeBackCameras", "True"}, {"b", "2"}, {"a", "1"}, {"isRae", "TRUE"}};
        cases.push_back({"no slam, sorted parameters", c,
                         "depthErrorScale: 0.1\na: 1\nb: 2\nparameterSets: [wrapper-base,oak-d,live]\n"});
    }
    for (const Case &c : cases) EXPECT_EQ(generateConfigurationYaml(c.config), c.text) << c.name;
}

TEST(GeneratedConfiguration, BoardSwitches) {
    struct Case {
        const char *value;
        bool on;
    };
    // Neither case nor blanks are forgiven: "true " with a trailing blank is off.
    for (const Case &c : {Case{"true", true}, Case{"True", true}, Case{"TRUE", false}, Case{"1", false},
                          Case{"true ", false}, Case{"", false}}) {
        Configuration config;
        config.internalParameters = {{"isRae", c.value}, {"useRaeBackCameras", c.value}};
        EXPECT_EQ(isRae(config), c.on) << c.value;
        EXPECT_EQ(useRaeBackCameras(config), c.on) << c.value;
        // No value of either switch lets its key through to the text.
        EXPECT_THAT(generateConfigurationYaml(config), ::testing::Not(::testing::HasSubstr("Rae"))) << c.value;
    }
    Configuration config;
    // The key is compared with its case, so "israe" is a different parameter.
    config.internalParameters = {{"israe", "true"}};
    EXPECT_FALSE(isRae(config));
    EXPECT_FALSE(useRaeBackCameras(Configuration()));
}

TEST(GeneratedConfiguration, SlamNeedsPositiveInterval) {
    // The last number is the smallest int, written as a subtraction because 2147483648 by itself
    // does not fit an int.
    for (int n : {0, -1, -2147483647 - 1}) {
        Configuration c;
        c.useSlam = true;
        // The tracker is on by default here, so the interval is refused even though its value
        // would not be written.
        c.keyframeCandidateEveryNthFrame = n;
        try {
            generateConfigurationYaml(c);
            // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
            ADD_FAILURE() << n;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Lumorix SDK:  error: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
    }
}

// Every mix of the switches read, the paths set or not and both resolutions:
// the reader accepts the text and the record gets what the switches mean.
TEST(GeneratedConfiguration, EveryMixReadsBackThroughTheReader) {
    // Nine bits give 512 mixes: bits 0 to 4 are switches, 5 to 7 tell which paths are set, and bit
    // 8 picks the resolution. Any nonzero result of a mask turns into true.
    for (int mask = 0; mask < (1 << 9); ++mask) {
        Configuration c;
        c.useStereo = mask & 1;
        c.useSlam = mask & 2;
        c.useFeatureTracker = mask & 4;
        c.fastVio = mask & 8;
        c.useVioAutoExposure = mask & 16;
        // The blank here and the colon in the save path below are harmless to YAML, so both paths
        // are written unquoted.
        if (mask & 32) c.mapLoadPath = "maps/old map.bin";
        if (mask & 64) c.aprilTagPath = "tags.json";
        if (mask & 128) c.mapSavePath = "C:/out/new.bin";
        c.inputResolution = (mask & 256) ? "800p" : "400p";
        // The keyframe count keeps its default, so no mix is refused for it.
        const std::string yaml = generateConfigurationYaml(c);
        SCOPED_TRACE(yaml);
        odometry::Parameters p;
        ASSERT_NO_THROW(p = readConfiguration(yaml));

        const bool load = c.useSlam && !c.mapLoadPath.empty();
        // Mirrors the precedence in the generator: tags count only when no map is loaded. Mask 98,
        // for instance, has SLAM and both paths, so load is true and tags is false.
        const bool tags = c.useSlam && c.mapLoadPath.empty() && !c.aprilTagPath.empty();
        const bool save = c.useSlam && !c.mapSavePath.empty();
        EXPECT_EQ(p.tracker.useStereo, c.useStereo);
        // The expected value is the same with the tracker off, when no such line is written.
        EXPECT_FLOAT_EQ(p.odometry.depthErrorScale, 0.1f);
        EXPECT_EQ(p.slam.useSlam, c.useSlam);
        // The 6 has two sources: the generator writes its default count when SLAM runs without the
        // tracker, and without SLAM no line is written and the reader's own value remains.
        EXPECT_EQ(p.slam.keyframeCandidateInterval, c.useSlam && c.useFeatureTracker ? 0u : 6u);
        EXPECT_EQ(p.slam.mapLoadPath, load ? c.mapLoadPath : "");
        EXPECT_EQ(p.slam.fixedMap, load);
        EXPECT_EQ(p.slam.aprilTagPath, tags ? c.aprilTagPath : "");
        // The generator writes no key for this flag; it has to follow from the april-tags set or
        // the tag path.
        EXPECT_EQ(p.slam.aprilTagEnabled, tags);
        EXPECT_EQ(p.slam.mapSavePath, save ? c.mapSavePath : "");
        EXPECT_EQ(p.tracker.stereoDepthOnKeyFrames, save);
        // 3.0 comes from the written line, and 20 is what the reader holds without it. The stride
        // below works alike, with 10 written and 5 otherwise.
        EXPECT_FLOAT_EQ(p.tracker.lidarMaxRange, save ? 3.0f : 20.0f);
        EXPECT_EQ(p.tracker.pointCloudStride, save && (mask & 256) ? 10u : 5u);
        EXPECT_EQ(p.odometry.aeEnabled, c.useVioAutoExposure);
        // fastVio adds nothing but the fast-vio set, so the change from 8 to 4 has to come from
        // that set.
        EXPECT_EQ(p.odometry.trailSparseCount, c.fastVio ? 4 : 8);
        // The expectations above do not stop the loop, so this ends it at the first failing mix
        // instead of repeating the report for up to 512.
        if (::testing::Test::HasFailure()) return;
    }
}

// Paths reach the record exactly as given, whatever YAML would make of them
// unquoted; plain ones are still written unquoted.
TEST(GeneratedConfiguration, PathsReadBackExactly) {
    // These cover leading indicators, the ": " and " #" pairs, a trailing colon, outer blanks,
    // null words, and characters that need an escape, such as the tab and the bell. The backslash
    // paths without any of these stay plain, and the UTF-8 name does too.
    const std::vector<std::string> paths = {
        "my map: #1.bin", "map.bin #old", "[map].bin", "{a}", "&anchor", "*alias", "!tag", "|x", ">x", "%x", "@x",
        "`x", "\"quoted\"", "'single'", "- item", "? key", ": x", "trailing:", " lead", "trail ", "null", "~",
        "NULL", "tab\there", "back\\slash", "C:\\maps\\a b.bin", "caf\xc3\xa9.bin", "bell\x07"};
    for (const std::string &path : paths) {
        Configuration c;
        c.useSlam = true;
        c.mapSavePath = path;
        c.mapLoadPath = path;
        odometry::Parameters p;
        ASSERT_NO_THROW(p = readConfiguration(generateConfigurationYaml(c))) << path;
        EXPECT_EQ(p.slam.mapSavePath, path);
        EXPECT_EQ(p.slam.mapLoadPath, path);
        // With a load path set the generator would drop the tag path, so it has to be cleared
        // before tags can be tested.
        c.mapLoadPath.clear();
        c.aprilTagPath = path;
        ASSERT_NO_THROW(p = readConfiguration(generateConfigurationYaml(c))) << path;
        EXPECT_EQ(p.slam.aprilTagPath, path);
    }
    // "true" and "123" look like other YAML types but still come back as text, because the field
    // they fill is a string.
    for (const std::string plain : {"map.bin", "/abs/dir/map.bin", "C:/x/y.bin", "a:b#c.bin", "with space.bin",
                                    "true", "123", "-", "a,b"}) {
        Configuration c;
        c.useSlam = true;
        c.mapSavePath = plain;
        // "-" starts with an indicator and is therefore quoted, so only its reading back is
        // checked.
        if (plain != std::string("-")) {
            EXPECT_THAT(generateConfigurationYaml(c), ::testing::HasSubstr("\nmapSavePath: " + plain + "\n"));
        }
        EXPECT_EQ(readConfiguration(generateConfigurationYaml(c)).slam.mapSavePath, plain);
    }
}

TEST(GeneratedConfiguration, RefusesWhatCouldBreakALine) {
    struct Case {
        const char *name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*edit)(Configuration &);
    };
    // Unescaped, the first value would add a mapSavePath line of its own, and the key
    // "mapSavePath: x #" would set that path and turn the rest into a comment. SLAM is off in all
    // cases, so the paths are refused although they would not be written.
    const Case cases[] = {
        {"LF in value", [](Configuration &c) { c.internalParameters["vioThread"] = "false\nmapSavePath: /tmp/x"; }},
        {"CR in value", [](Configuration &c) { c.internalParameters["vioThread"] = "false\rmapSavePath: x"; }},
        {"LF in key", [](Configuration &c) { c.internalParameters["a\nmapSavePath"] = "x"; }},
        {"colon in key", [](Configuration &c) { c.internalParameters["mapSavePath: x #"] = "1"; }},
        {"hash in key", [](Configuration &c) { c.internalParameters["a#b"] = "1"; }},
        {"blank in key", [](Configuration &c) { c.internalParameters["a b"] = "1"; }},
        {"tab in key", [](Configuration &c) { c.internalParameters["a\tb"] = "1"; }},
        {"empty key", [](Configuration &c) { c.internalParameters[""] = "1"; }},
        {"LF in save path", [](Configuration &c) { c.mapSavePath = "a\nuseSlam: False"; }},
        {"CR in load path", [](Configuration &c) { c.mapLoadPath = "a\r"; }},
        {"LF in tag path", [](Configuration &c) { c.aprilTagPath = "\n"; }},
        // Refused even where the value would not be written.
        {"LF in skipped switch", [](Configuration &c) { c.internalParameters["isRae"] = "true\nx: 1"; }},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh default configuration, so its single edit is the one thing
        // that can cause the error.
        Configuration config;
        c.edit(config);
        try {
            generateConfigurationYaml(config);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error &e) {
            // Only the common prefix is compared, since the wording differs from case to case.
            EXPECT_THAT(e.what(), ::testing::StartsWith("Lumorix SDK:  error: ")) << c.name;
        }
    }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace lumorix
