// Damaged configuration documents: every one read and applied in-process must
// end in a parameter record or in an exception with a message (no crash, no
// undefined behaviour; run under the sanitizers too).

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "util/sanitizers.hpp"
#include "util/test_mutation.hpp"

namespace {

// LUMORIX_MUTATION_DOCUMENTS overrides the count (longer runs by hand).
int documentCount() {
#if LUMORIX_SANITIZED
    int count = 15000;
#else
    int count = 100000;
#endif
    // std::atoi returns 0 for text that is not a number, and std::max lifts 0 and negative counts
    // to 1, so the loop runs at least once.
    if (const char *text = std::getenv("LUMORIX_MUTATION_DOCUMENTS")) count = std::max(1, std::atoi(text));
    return count;
}

const char *const kYamlSeeds[] = {
    "parameterSets: [fast-vio, live]\nvisualUpdateInterval: 2\nuseStereo: false\ntimeShift: 0.0125\n"
    "lidarExclusionSector: [10.5, 20, 3]\nfeatureDetector: GFTT\ntrackScoringMethod: uniform\n"
    "targetFrameWidth: [640, -1]\nvioOutputQueueSize: 12\n",
    "%YAML 1.2\n---\nuseSlam: true\nkeyframeCandidateInterval: 4\nmapSavePath: \"/tmp/map.bin\"\n"
    "initialGyroscopeBias: [0.001, -0.002, 0.0]\nmaskRectangles: []\nseparateOutputThreads: yes\n",
    "{useVisualUpdate: true, cameraTrailLength: 25, gravity: 9.81, pauseData: \"1-2,5-6\", "
    "parameterSets: [none]}\n",
};

// Values are JSON strings, lists included, in the same comma-separated form that the command line
// uses.
const char *const kJsonSeeds[] = {
    "{\"visualUpdateInterval\":\"2\",\"useStereo\":\"false\",\"timeShift\":\"0.0125\","
    "\"lidarExclusionSector\":\"10.5,20,3\",\"parameterSets\":\"fast-vio,live\",\"trackScoringMethod\":\"UNIFORM\"}",
    "{\"targetFrameWidth\":\"640,-1\",\"vioOutputQueueSize\":\"12\",\"featureDetector\":\"FAST\","
    "\"useSlam\":\"true\",\"mapSavePath\":\"/tmp/x\"}",
};

TEST(ParametersMutation, DamagedDocumentsEndInAValueOrAnExceptionWithAMessage) {
    const int kDocuments = documentCount();
    util_test::DocumentMutator mutator(20261212);
    int applied = 0, refused = 0;
    for (int i = 0; i < kDocuments; ++i) {
        // Every third document is JSON, at i = 2, 5, 8 and so on. Among these i % 2 runs 0, 1, 0,
        // so the two JSON seeds take turns.
        const bool json = i % 3 == 2;
        const std::string seed = json ? kJsonSeeds[i % 2] : kYamlSeeds[i % 3];
        const std::string document = mutator.mutate(seed);
        std::string message;
        try {
            ParameterParser parser;
            std::istringstream in(document);
            if (json) {
                parser.parseJson(in);
            } else {
                parser.parseYaml(in);
            }
            odometry::Parameters parameters;
            // Unused keys are not checked, so a document whose damage only turned a key into an
            // unknown one counts as applied.
            parameters.apply(parser);
            ++applied;
            // Skips the counting below the handlers, which is meant for documents that threw.
            continue;
        } catch (const YAML::Exception &e) {
            // Handlers are tried from top to bottom, so the general std::exception must stay last;
            // placed earlier, it would catch the expected types and fail the test.
            message = e.what();
        } catch (const nlohmann::json::exception &e) {
            message = e.what();
        } catch (const std::invalid_argument &e) {
            message = e.what();
        } catch (const std::out_of_range &e) {  // numbers beyond their type's range
            // Needs its own handler, like std::invalid_argument: both derive from
            // std::logic_error, which the std::runtime_error handler does not catch.
            message = e.what();
        } catch (const std::runtime_error &e) {
            message = e.what();
        } catch (const std::exception &e) {
            // Reached only by an exception type not listed above. FAIL returns from the test at
            // once, so the loop ends at the first such document.
            FAIL() << "unexpected exception " << e.what() << " for document:\n" << document;
        }
        ++refused;
        ASSERT_FALSE(message.empty()) << document;
    }
    // Both outcomes occur, so the mutations neither all break nor all miss.
    EXPECT_GT(applied, kDocuments / 20);
    // With 100000 documents each outcome must occur more than 5000 times, and with 15000 more than
    // 750 times.
    EXPECT_GT(refused, kDocuments / 20);
}

}  // namespace
