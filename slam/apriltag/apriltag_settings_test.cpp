// The check the builder runs on the AprilTag settings and definition file:
// whatever file a user gives is either refused with a message naming it, or
// builds a detector. Damaged files are made from valid ones by seeded
// mutations: those of any text document, and changes a user could make to
// the tags themselves (duplicate ids, sizes, non-rotations, families, keys).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "slam/apriltag/apriltag.hpp"
#include "slam/loop/loop_closure.hpp"
#include "util/test_mutation.hpp"

namespace slam {
namespace {

const char *const kRotation = "[[0, -1, 0, 1.5], [1, 0, 0, -2], [0, 0, 1, 0.25], [0, 0, 0, 1]]";
const char *const kIdentity = "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";

std::string validFile() {
    std::string text = "[";
    const char *matrices[] = {kRotation, kIdentity, kRotation};
    for (int i = 0; i < 3; ++i) {
        text += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(i + 1) + ", \"size\": 0." +
                std::to_string(i + 1) + ", \"family\": \"tag16h5\", \"tagToWorld\": " + matrices[i] + "}";
    }
    return text + "]";
}

// Changes to the tags a user could make, on the parsed document.
class TagMutator {
public:
    explicit TagMutator(unsigned seed) : random_(seed) {}

    std::string mutate(const std::string &valid) {
        nlohmann::json root = nlohmann::json::parse(valid);
        const int count = 1 + int(uniform(2));
        for (int i = 0; i < count && root.is_array() && !root.empty(); ++i) mutateOnce(root);
        return root.dump();
    }

private:
    std::size_t uniform(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    void mutateOnce(nlohmann::json &root) {
        nlohmann::json &tag = root[uniform(root.size())];
        if (!tag.is_object()) return;
        switch (uniform(9)) {
        case 0: {  // another tag's id
            tag["id"] = root[uniform(root.size())].value("id", nlohmann::json(7));
            break;
        }
        case 1: {
            const nlohmann::json sizes[] = {0, -0.16, 1e39, false, true, "0.1", nullptr, 1e-50, 3.4e38};
            tag["size"] = sizes[uniform(9)];
            break;
        }
        case 2: {  // not a rotation, or not homogeneous
            nlohmann::json &m = tag["tagToWorld"];
            const std::size_t r = uniform(4), c = uniform(4);
            if (!m.is_array() || m.size() != 4 || !m[r].is_array() || m[r].size() != 4) return;
            const double values[] = {1.01, -1.0, 0.0, 1e-4, 1e300, 2.0, 0.5};
            m[r][c] = values[uniform(7)];
            break;
        }
        case 3: {  // a reflection: two rows swapped
            nlohmann::json &m = tag["tagToWorld"];
            if (m.is_array() && m.size() == 4) std::swap(m[0], m[1]);
            break;
        }
        case 4: {  // wrong shapes and entries
            const nlohmann::json shapes[] = {nlohmann::json::parse("[[1, 0, 0], [0, 1, 0], [0, 0, 1]]"),
                                             nlohmann::json::parse("[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]"),
                                             nlohmann::json::parse("[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0]]"),
                                             nlohmann::json::parse("[1, 0, 0, 0]"), "NaN", nlohmann::json::object()};
            tag["tagToWorld"] = shapes[uniform(6)];
            break;
        }
        case 5: {
            const nlohmann::json families[] = {"tag25h9", "", "tag36h12", "TAG16H5", 16, nullptr};
            tag["family"] = families[uniform(6)];
            break;
        }
        case 6: {
            const char *keys[] = {"id", "size", "family", "tagToWorld"};
            tag.erase(keys[uniform(4)]);
            break;
        }
        case 7: {
            const nlohmann::json ids[] = {-1, 2147483648.0, 3.7, true, "1", nullptr, -2147483648.0};
            tag["id"] = ids[uniform(7)];
            break;
        }
        default:  // fewer tags, down to none
            root.erase(uniform(root.size()));
            break;
        }
    }

    std::mt19937 random_;
};

bool startsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

// Every refusal starts with one of the reader's or the detector's messages
// and names the file.
::testing::AssertionResult documentedRefusal(const std::string &error, const std::string &path) {
    const std::string starts[] = {"Malformed AprilTag file " + path + ": ",
                                  "Json has no key: ",
                                  "AprilTag with id=",
                                  "AprilTag: 0 markers defined in " + path + "!",
                                  "All AprilTags must have the same family! (" + path + ": element ",
                                  "Unrecognized tag family name: "};
    bool known = false;
    for (const std::string &start : starts) known = known || startsWith(error, start);
    if (!known) return ::testing::AssertionFailure() << "undocumented message: " << error;
    if (error.find(path) == std::string::npos) return ::testing::AssertionFailure() << "file not named: " << error;
    return ::testing::AssertionSuccess();
}

// LUMORIX_APRILTAG_FILE_MUTATIONS sets the count (the default keeps the test
// at about a second; 20000 for a full run).
TEST(AprilTagSettings, MutatedFilesAreRefusedNamingTheFileOrBuildADetector) {
    int runs = 600;
    if (const char *text = std::getenv("LUMORIX_APRILTAG_FILE_MUTATIONS")) runs = std::max(1, std::atoi(text));
    const std::string valid = validFile();
    const std::string path = ::testing::TempDir() + "/apriltag_settings_mutated.json";
    odometry::Parameters p;
    p.slam.aprilTagEnabled = true;
    p.slam.aprilTagPath = path;
    // The family of tags whose family is empty (the cheapest to build).
    p.slam.aprilTagFamily = "tag16h5";
    {
        std::ofstream(path, std::ios::binary) << valid;
        ASSERT_EQ(aprilTagSettingsError(p.slam), "");
    }
    util_test::DocumentMutator text(20261215u);
    TagMutator tags(20261216u);
    int built = 0, refused = 0;
    for (int i = 0; i < runs; ++i) {
        // Tag changes, text damage, or both.
        const int kind = i % 3;
        std::string file = kind == 1 ? valid : tags.mutate(valid);
        if (kind != 0) file = text.mutate(file);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        const std::string error = aprilTagSettingsError(p.slam);
        if (error.empty()) {
            // What the check lets through, the detector takes (a fault here
            // ends the test program).
            EXPECT_NE(AprilTag::create(p, nullptr), nullptr);
            ++built;
        } else {
            EXPECT_TRUE(documentedRefusal(error, path)) << file;
            ++refused;
        }
    }
    std::printf("%d mutated files: %d built a detector, %d refused\n", runs, built, refused);
    EXPECT_GT(built, 0);
    EXPECT_GT(refused, runs / 2);
    std::remove(path.c_str());
}

TEST(AprilTagSettings, DetectionOffOrSoundSettingsPass) {
    odometry::SlamParameters slam;
    slam.aprilTagPath = "/nonexistent/tags.json";
    EXPECT_EQ(aprilTagSettingsError(slam), "");  // detection off: never read
    slam.aprilTagEnabled = true;
    EXPECT_EQ(aprilTagSettingsError(slam), "Cannot open file: /nonexistent/tags.json");
    // Without a file: the origin tag's size and family.
    slam.aprilTagPath.clear();
    slam.aprilTagSize = 0.16f;
    EXPECT_EQ(aprilTagSettingsError(slam), "");
    slam.aprilTagSize = 0.0f;
    EXPECT_EQ(aprilTagSettingsError(slam).rfind("Invalid aprilTagSize: 0.000000", 0), 0u);
    // Tags with an empty family take the parameter's.
    const std::string path = ::testing::TempDir() + "/apriltag_settings_no_family.json";
    std::ofstream(path, std::ios::binary) << "[{\"id\": 1, \"size\": 0.1, \"family\": \"\", \"tagToWorld\": " +
                                                 std::string(kIdentity) + "}]";
    slam.aprilTagPath = path;
    slam.aprilTagFamily = "tag36h11";
    EXPECT_EQ(aprilTagSettingsError(slam), "");
    slam.aprilTagFamily = "tagNone";
    EXPECT_EQ(aprilTagSettingsError(slam), "Unrecognized tag family name: tagNone. (aprilTagFamily)");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace slam
