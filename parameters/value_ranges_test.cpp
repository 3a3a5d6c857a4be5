// Values outside a key's range: apply refuses them with a message naming key,
// value and range, before the field changes; values at the bounds pass.

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace {

// The message of the std::invalid_argument that applying the document throws;
// "" when it applies.
std::string refusal(const std::string &document, bool json, odometry::Parameters &p) {
    ParameterParser parser;
    std::istringstream in(document);
    // Parsing stays outside the try block below, so a parser exception reaches the test as a
    // failure instead of passing for a refusal.
    if (json) {
        parser.parseJson(in);
    } else {
        parser.parseYaml(in);
    }
    // Only std::invalid_argument counts as a refusal. Another exception type leaves this function
    // and fails the calling test.
    try {
        p.apply(parser);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

// The refusal prints the value after its conversion to the field's type, so it can differ from the
// document's text: 4294967295 rounds to 4294967296 in a float, while frameRate prints it
// unchanged. 1e300 is too large to be printed as a whole number and appears as 1e+300.
TEST(ValueRanges, OutOfRangeValuesAreRefusedNamingKeyValueAndRange) {
    // The case with cameraTrailLength 4 breaks a rule between fields, not a key's own range: 4 - 0
    // - 3 leaves 1, and at least 2 is required.
    const struct {
        // A whole YAML document, which may set several keys: trailStride 0 is refused in the last
        // case only because trailStrideCount is above 0.
        const char *document;
        // The start of the expected message. What follows is left open, so a case may stop at "is
        // outside" without spelling out the allowed values.
        const char *message;
    } cases[] = {
        // Values that ended the process in the tracker (OpenCV assertions, a
        // bad_array_new_length, stoi on the vio thread).
        {"vioThreadCpuAffinity: x", "Invalid value for vioThreadCpuAffinity: x is outside a comma-separated list of "
                                    "CPU numbers"},
        {"slamCpuAffinity: \"0,,1\"", "Invalid value for slamCpuAffinity: 0,,1 is outside"},
        {"vioThreadCpuAffinity: \"100000\"", "Invalid value for vioThreadCpuAffinity: 100000 is outside"},
        {"opticalFlowWindowSize: -1", "Invalid value for opticalFlowWindowSize: -1 is outside [3, 201]"},
        {"opticalFlowWindowSize: 2147483647", "Invalid value for opticalFlowWindowSize: 2147483647 is outside [3, 201]"},
        {"opticalFlowPyramidLevels: \"-2147483648\"",
         "Invalid value for opticalFlowPyramidLevels: -2147483648 is outside [0, 10]"},
        {"subPixelWindow: -26717", "Invalid value for subPixelWindow: -26717 is outside [1, 50]"},
        {"subPixelWindowSize: 0", "Invalid value for subPixelWindowSize: 0 is outside [1, 50]"},
        // Sizes that allocated far beyond any memory.
        {"extraPointCount: 49088314", "Invalid value for extraPointCount: 49088314 is outside [0, 1000]"},
        {"extraPointSlots: -1", "Invalid value for extraPointSlots: -1 is outside [0, 1000]"},
        {"cameraTrailLength: 1000000", "Invalid value for cameraTrailLength: 1000000 is outside [0, 200]"},
        {"vioOutputQueueSize: 2147483647", "Invalid value for vioOutputQueueSize: 2147483647 is outside [1, 10000]"},
        {"outputQueueSize: 0", "Invalid value for outputQueueSize: 0 is outside [1, 10000]"},
        {"frameRate: 4294967295", "Invalid value for frameRate: 4294967295 is outside [-1, 1000]"},
        {"trackingQualityRecoverWindow: 4294967295",
         "Invalid value for trackingQualityRecoverWindow: 4294967296 is outside [0, 600]"},
        // Values whose conversion to an integer is undefined.
        {"maxMonoTrackFraction: .nan", "Invalid value for maxMonoTrackFraction: nan is outside [0, 1]"},
        {"maxMonoTrackFraction: .inf", "Invalid value for maxMonoTrackFraction: inf is outside [0, 1]"},
        {"maxMonoTrackFraction: -.inf", "Invalid value for maxMonoTrackFraction: -inf is outside [0, 1]"},
        {"maxMonoTrackFraction: 4294967295", "Invalid value for maxMonoTrackFraction: 4294967296 is outside [0, 1]"},
        {"featureSpacingFraction: \"-2147483648\"",
         "Invalid value for featureSpacingFraction: -2147483648 is outside [0, 1]"},
        {"visualUpdateBatchRowsFactor: 1e300",
         "Invalid value for visualUpdateBatchRowsFactor: 1e+300 is outside [0, 1000]"},
        {"frameRate: .inf", "Invalid value for frameRate: inf is outside [-1, 1000]"},
        // Minutes of work per frame.
        {"rotRansacIterations: 1652082201",
         "Invalid value for rotRansacIterations: 1652082201 is outside [0, 10000]"},
        // Values the odometry checked fatally.
        {"observationSampleFraction: 1.5", "Invalid value for observationSampleFraction: 1.5 is outside [0, 1]"},
        {"cameraTrailLength: -1", "Invalid value for cameraTrailLength: -1 is outside [0, 200]"},
        {"visualUpdateInterval: 0", "Invalid value for visualUpdateInterval: 0 is outside [1, 1000]"},
        {"featureDetector: ORB", "Invalid value for featureDetector: ORB is outside one of FAST, GFTT"},
        {"aeDampingFactor: 0.05", "Invalid value for aeDampingFactor: 0.05 is outside [0.1, 1]"},
        {"stationarityWindowSize: 2", "Invalid value for stationarityWindowSize: 2 is outside [3, 100000]"},
        // Trail shapes no filter can hold.
        {"cameraTrailLength: 4", "Invalid values for odometry.cameraTrailLength (4), odometry.trailStrideCount (0) "
                                 "and odometry.trailSparseCount (3)"},
        {"trailStrideCount: 2\ntrailStride: 0", "Invalid value for odometry.trailStride: 0 must be at least 1"},
    };
    for (const auto &c : cases) {
        // Each case gets new parameters, so that a field set by one document cannot affect the
        // rules between fields in the next.
        odometry::Parameters p;
        const odometry::Parameters defaults;
        const std::string message = refusal(c.document, false, p);
        // rfind with position 0 can match only at the start, so this is a prefix test. A document
        // that applies gives "", which matches no prefix and fails here.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.document << "\n  gave: " << message;
    }
}

TEST(ValueRanges, RefusedFieldKeepsItsValueAndBoundsAreInside) {
    odometry::Parameters p;
    // 1001 is one above the upper bound. The next check shows that the field was not written
    // before the throw.
    EXPECT_NE(refusal("extraPointCount: 1001", false, p), "");
    EXPECT_EQ(p.odometry.extraPointCount, 0);
    // JSON documents give text: an unsigned "-1" reads as 4294967295.
    EXPECT_EQ(refusal(R"({"vioOutputQueueSize":"-1"})", true, p),
              "Invalid value for vioOutputQueueSize: 4294967295 is outside [1, 10000]");
    // The refused 4294967295 was not stored either; the field still has the value it had before
    // apply.
    EXPECT_EQ(p.odometry.vioOutputQueueSize, 30u);

    // Separate parameters, because p has been through two refused documents.
    odometry::Parameters bounds;
    // The numbers sit on the edge of what is allowed: 1000 and 1 are upper bounds, 0, 3 and -1
    // lower ones. cameraTrailLength 5 is the shortest trail that passes with the other trail
    // fields at 0 and 3, since 5 - 0 - 3 = 2. CPU 0 is used because the list is checked against
    // the machine that runs the test.
    EXPECT_EQ(refusal("extraPointCount: 1000\nobservationSampleFraction: 0\nmaxMonoTrackFraction: 1\n"
                      "opticalFlowWindowSize: 3\nfeatureDetector: GFTT\nvioThreadCpuAffinity: \"0\"\n"
                      "cameraTrailLength: 5\nframeRate: -1\n",
                      false, bounds),
              "");
    // Reading fields back shows that the values were stored, which the empty message alone does
    // not prove.
    EXPECT_EQ(bounds.odometry.extraPointCount, 1000);
    EXPECT_EQ(bounds.tracker.opticalFlowWindowSize, 3);
    EXPECT_EQ(bounds.tracker.featureDetector, "GFTT");
    EXPECT_EQ(bounds.odometry.vioThreadCpuAffinity, "0");
    EXPECT_EQ(bounds.odometry.cameraTrailLength, 5);
}

// One document names all five sets together, so their values also have to satisfy the rules
// between fields once combined.
TEST(ValueRanges, EveryParameterSetCombinationOfThePluginIsAccepted) {
    odometry::Parameters p;
    EXPECT_EQ(refusal("parameterSets: [wrapper-base, oak-d, live, fast-vio, april-tags]", false, p), "");
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
}

}  // namespace
