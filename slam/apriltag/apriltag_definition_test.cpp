/*
 * Checks the definition reader against small JSON documents assembled as text and written to the
 * test temp directory. Fatal errors are checked with death tests that match the printed message,
 * and errors meant for the caller by catching the exception. The final test feeds mutated
 * documents straight to the parse step, which must not end the process.
 */
#include "slam/apriltag/apriltag_definition.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/test_mutation.hpp"

namespace slam {
namespace {

// The temporary stream is closed at the end of its statement, so the file is complete before the
// path is returned. A repeated name overwrites the earlier file.
std::string writeFile(const std::string &name, const std::string &text) {
    const std::string path = ::testing::TempDir() + "/apriltag_definition_" + name + ".json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Rotation about z by 90 degrees, then a translation.
const char *kMatrix = "[[0, -1, 0, 1.5], [1, 0, 0, -2], [0, 0, 1, 0.25], [0, 0, 0, 1]]";

// The arguments are raw JSON text, so a test can insert a value of the wrong type; a string value
// must bring its own quotes. The extra "note" key puts an ignored key into every element built
// here.
std::string tag(const std::string &id, const std::string &matrix = kMatrix, const std::string &size = "0.16",
                const std::string &family = "\"tag36h11\"") {
    return "{\"id\": " + id + ", \"size\": " + size + ", \"family\": " + family + ", \"tagToWorld\": " + matrix +
           ", \"note\": \"ignored\"}";
}

TEST(AprilTagDefinition, ValidFileLoadsInFileOrder) {
    const std::string path =
        writeFile("valid", "[" + tag("7") + ", " + tag("3.7", kMatrix, "true", "\"tagStandard41h12\"") + "]");
    const std::vector<AprilTagDefinition> tags = readAprilTagJson(path);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].id, 7);
    EXPECT_FLOAT_EQ(tags[0].size, 0.16f);
    EXPECT_EQ(tags[0].family, "tag36h11");
    // The rotation takes (1, 0, 0) to (0, 1, 0), and adding the translation (1.5, -2, 0.25) gives
    // (1.5, -1, 0.25).
    const Eigen::Vector3d p = tags[0].tagToWorld * Eigen::Vector3d(1, 0, 0);
    EXPECT_NEAR((p - Eigen::Vector3d(1.5, -1, 0.25)).norm(), 0.0, 1e-12);
    // A float id is truncated and a boolean size counts as 1; the family is
    // checked only by the detector.
    EXPECT_EQ(tags[1].id, 3);
    EXPECT_EQ(tags[1].size, 1.0f);
    EXPECT_EQ(tags[1].family, "tagStandard41h12");
    // An empty array is valid for the reader; it gives an empty list.
    EXPECT_TRUE(readAprilTagJson(writeFile("empty", "[]")).empty());
}

TEST(AprilTagDefinition, SmallRotationErrorsPassAndLargerOnesAreFatal) {
    // The determinant is off by 0.0001 and the orthogonality error is about 0.0002, both within
    // 0.001.
    const std::string perturbed = "[[1.0001, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";
    EXPECT_EQ(readAprilTagJson(writeFile("perturbed", "[" + tag("1", perturbed) + "]")).size(), 1u);

    const std::string invalid = "Lumorix ERROR: AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!";
    // Each matrix breaks a particular rule. The reflection is orthogonal and fails only on its
    // determinant of -1; the shear has determinant 1 and fails only on orthogonality, with an
    // error of about 0.014. The two last-row cases show that even 1e-9 is not tolerated there.
    const char *bad[] = {
        "[[1.01, 0, 0, 0], [0, 1.01, 0, 0], [0, 0, 1.01, 0], [0, 0, 0, 1]]",     // det x1.01
        "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0000001]]",      // last row
        "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1e-9, 1]]",           // last row
        "[[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",              // reflection
        "[[1, 0.01, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",           // shear, det 1
    };
    for (const char *matrix : bad) {
        SCOPED_TRACE(matrix);
        const std::string path = writeFile("bad_matrix", "[" + tag("4", matrix) + "]");
        EXPECT_DEATH(readAprilTagJson(path), invalid);
    }
}

TEST(AprilTagDefinition, FatalChecksNameTheFileAndTheTag) {
    // The repeated id is not adjacent to the first one, so the check has to remember all earlier
    // ids.
    const std::string dup = writeFile("duplicate", "[" + tag("3") + ", " + tag("5") + ", " + tag("3") + "]");
    EXPECT_DEATH(readAprilTagJson(dup), "Lumorix ERROR: AprilTag with id=3 is defined multiple times in " + dup);
    EXPECT_DEATH(readAprilTagJson("/nonexistent/tags.json"), "Lumorix ERROR: Cannot open file: /nonexistent/tags.json");

    // A tag size that is not a positive finite number would give degenerate poses.
    for (const char *size : {"0", "-0.16", "false", "1e39"}) {
        SCOPED_TRACE(size);
        // `false` counts as 0, and 1e39 is a finite double above the largest float, about 3.4e38,
        // so all four values reach the size check and fail there.
        const std::string path = writeFile("size", "[" + tag("9", kMatrix, size) + "]");
        EXPECT_DEATH(readAprilTagJson(path), "Lumorix ERROR: AprilTag with id=9 in " + path + " has invalid size");
    }
    // A missing matrix is fatal, unlike a missing "id", "size" or "family", which reaches the
    // caller as an exception.
    const std::string noMatrix = writeFile("no_matrix", "[{\"id\": 2, \"size\": 1, \"family\": \"tag36h11\"}]");
    EXPECT_DEATH(readAprilTagJson(noMatrix), "Lumorix ERROR: Json has no key: tagToWorld");
}

TEST(AprilTagDefinition, MalformedStructureIsFatalNamingTheFileAndElement) {
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    // Every text is valid JSON, so the failure comes from the structure checks and not from the
    // parser. `message` is the part after the path.
    const Case cases[] = {
        {"root_object", "{\"id\": 1}", "the root is not an array"},
        {"element_number", "[" + tag("1") + ", 5]", "element 1: not an object"},
        {"id_string", "[" + tag("\"1\"") + "]", "element 0: \"id\" is not a number"},
        {"id_huge", "[" + tag("1e300") + "]", "element 0: \"id\" is out of range"},
        {"size_null", "[" + tag("1", kMatrix, "null") + "]", "element 0: \"size\" is not a number"},
        {"family_number", "[" + tag("1", kMatrix, "0.1", "36") + "]", "element 0: \"family\" is not a string"},
        {"entry_string", "[" + tag("1", "[[1, 0, 0, 0], [0, 1, \"0\", 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
         "element 0: \"tagToWorld\" row 1 column 2 is not a number"},
        {"three_by_four", "[" + tag("1", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]") + "]",
         "element 0: \"tagToWorld\" is not an array of 4 rows"},
        {"short_row", "[" + tag("1", "[[1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
         "element 0: \"tagToWorld\" row 0 is not an array of 4 numbers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(c.name, c.text);
        EXPECT_DEATH(readAprilTagJson(path), "Lumorix ERROR: Malformed AprilTag file " + path + ": " + c.message);
        // The same text given to the parse step must throw and leave the process running.
        EXPECT_THROW(parseAprilTagDefinitions(nlohmann::json::parse(c.text), path), std::runtime_error);
    }
}

TEST(AprilTagDefinition, SyntaxErrorsAndMissingKeysReachTheCaller) {
    // The closing bracket of the array is left out.
    EXPECT_THROW(readAprilTagJson(writeFile("syntax", "[" + tag("1"))), nlohmann::json::parse_error);
    // Numbers no double holds, wherever they stand, are syntax errors too.
    for (const std::string &text : {"[" + tag("1e400") + "]", "[" + tag("1", kMatrix, "-1e400") + "]",
                                    "[" + tag("1", "[[1e999, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") +
                                        "]"}) {
        SCOPED_TRACE(text);
        try {
            readAprilTagJson(writeFile("overflow", text));
            ADD_FAILURE() << "no exception";
        } catch (const nlohmann::json::parse_error &e) {
            // The exception type has changed to a parse error, but the library's own wording must
            // survive the rewrite.
            EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
        }
    }
    for (const char *key : {"id", "size", "family"}) {
        SCOPED_TRACE(key);
        // Removing the key from a parsed element leaves the others valid, so the missing key is
        // the only possible error.
        nlohmann::json element = nlohmann::json::parse(tag("1"));
        element.erase(key);
        const std::string path = writeFile("missing", "[" + element.dump() + "]");
        try {
            readAprilTagJson(path);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            // The text is the same for all three keys. The handler names the standard type because
            // the JSON library's own out_of_range does not derive from it.
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// Mutated valid files through the parse step: each loads or throws, never
// crashes. LUMORIX_APRILTAG_MUTATIONS sets the count (1e5 for a full run).
TEST(AprilTagDefinition, MutatedFilesLoadOrThrow) {
    int runs = 2000;
    // atoi gives 0 for text that is not a number, so at least one run is made.
    if (const char *text = std::getenv("LUMORIX_APRILTAG_MUTATIONS")) runs = std::max(1, std::atoi(text));
    const std::string valid = "[" + tag("1") + ", " + tag("2", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") +
                              ", " + tag("3", kMatrix, "0.5", "\"tag36h11\"") + "]";
    util_test::DocumentMutator mutator(20261213u);
    int loaded = 0, thrown = 0;
    for (int i = 0; i < runs; ++i) {
        const std::string text = mutator.mutate(valid);
        // The three handlers cover the parser, missing keys and failed checks. An exception of
        // another type would escape and fail the test.
        try {
            const auto tags = parseAprilTagDefinitions(parseAprilTagDocument(text), "mutated.json");
            for (const AprilTagDefinition &t : tags) {
                ASSERT_TRUE(std::isfinite(t.size) && t.size > 0.0f);
                ASSERT_TRUE(t.tagToWorld.translation.allFinite());
                // The matrix check tolerates errors up to 0.001, but the stored rotation must have
                // norm 1 to within 1e-9, so the small errors may not carry over into its norm.
                ASSERT_NEAR(t.tagToWorld.rotation.norm(), 1.0, 1e-9);
            }
            ++loaded;
        } catch (const nlohmann::json::parse_error &) {
            ++thrown;
        } catch (const std::out_of_range &) {
            ++thrown;
        } catch (const std::runtime_error &) {
            ++thrown;
        }
    }
    EXPECT_EQ(loaded + thrown, runs);
    // Both outcomes must occur, or the mutations would exercise only the accepting or only the
    // refusing paths.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(thrown, 0);
}

}  // namespace
}  // namespace slam
