/*
 * Gives tests a temporary folder, readers for the files a recorder leaves there, a strict JSON
 * comparison, and ways to run programs and look at child processes. A test typically creates a
 * `TempFolder`, records into its `path` and reads back with `readText` or `readLines` before the
 * folder goes out of scope and is deleted. Recorded videos can be turned back into pixels with
 * `decodeVideo`, which runs ffmpeg through `runProgram`.
 */
#ifndef LUMORIX_RECORDER_RECORDER_TEST_SUPPORT_HPP
#define LUMORIX_RECORDER_RECORDER_TEST_SUPPORT_HPP

// Helpers shared by the recorder's tests (test code only).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/subprocess.hpp"

namespace recorder_test {

using nlohmann::json;

// Numbers compare by their bits (doubles) or exactly (integers); null stands for NaN.
// `where` names the place in messages.
inline ::testing::AssertionResult sameJson(const json &got, const json &want, const std::string &where = "") {
    // Must come first: NaN is a float in `want` but `null` in parsed output, which the next branch
    // would reject.
    if (want.is_number_float() && std::isnan(want.get<double>())) {
        if (got.is_null()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << where << ": want null, got " << got.dump();
    }
    if (want.is_number_float()) {
        // An integer is not accepted for a double, so 1 in place of 1.0 is a mismatch.
        if (!got.is_number_float()) return ::testing::AssertionFailure() << where << ": not a double: " << got.dump();
        const double a = got.get<double>(), b = want.get<double>();
        // Comparing bits tells -0.0 from 0.0, which `==` would treat as equal.
        if (std::memcmp(&a, &b, sizeof a) != 0) {
            return ::testing::AssertionFailure() << where << ": " << util::compactJson(got) << " != "
                                                 << util::compactJson(want);
        }
        return ::testing::AssertionSuccess();
    }
    // Handled before the type check below, because nlohmann gives signed and unsigned integers
    // different types and equal values could fail there.
    if (want.is_number_integer()) {  // signed or unsigned alike
        if (got.is_number_integer() && got.get<std::int64_t>() == want.get<std::int64_t>()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << where << ": " << got.dump() << " != " << want.dump();
    }
    if (got.type() != want.type()) {
        return ::testing::AssertionFailure() << where << ": " << got.dump() << " is not of the type of " << want.dump();
    }
    if (want.is_object()) {
        // Equal sizes plus every wanted key being present means that `got` has no extra keys.
        if (got.size() != want.size()) return ::testing::AssertionFailure() << where << ": keys differ: " << got.dump();
        for (const auto &item : want.items()) {
            if (!got.contains(item.key())) return ::testing::AssertionFailure() << where << ": no " << item.key();
            // The place grows on the way down, for example "/frames/0/number", so a message points
            // at the exact value.
            auto result = sameJson(got[item.key()], item.value(), where + "/" + item.key());
            if (!result) return result;
        }
        return ::testing::AssertionSuccess();
    }
    if (want.is_array()) {
        if (got.size() != want.size()) return ::testing::AssertionFailure() << where << ": sizes differ";
        for (std::size_t i = 0; i < want.size(); ++i) {
            auto result = sameJson(got[i], want[i], where + "/" + std::to_string(i));
            if (!result) return result;
        }
        return ::testing::AssertionSuccess();
    }
    // Strings, booleans and nulls are left.
    if (got != want) return ::testing::AssertionFailure() << where << ": " << got.dump() << " != " << want.dump();
    return ::testing::AssertionSuccess();
}


/// A fresh folder under /tmp, removed with its contents afterwards.
class TempFolder {
public:
    TempFolder() {
        // A writable array, since `mkdtemp` replaces the X characters in place.
        char pattern[] = "/tmp/lumorix_recorder_XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempFolder() {
        std::error_code error;
        // The overload with an error code reports failures without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

inline std::string readText(const std::string &path) { return util::readFile(path); }

inline std::vector<std::string> readLines(const std::string &path) {
    // A missing file gives an empty list, and a last line counts with or without its line break;
    // use `readText` where that matters.
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline odometry::Parameters rawParameters() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawFrames = true;
    return parameters;
}

/// The children of this process that are alive or not yet reaped.
inline std::set<std::string> childProcesses() {
    // Linux lists children under the thread that created them, so every thread of the process is
    // visited.
    std::set<std::string> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
        for (std::string pid; in >> pid;) out.insert(pid);
    }
    closedir(dir);
    return out;
}

/// Output of a program (argument vector, no shell); its exit status in `status`.
inline std::string runProgram(const std::vector<std::string> &argv, int *status = nullptr) {
    util::Subprocess::Options options;
    options.pipe = util::Subprocess::Pipe::STDOUT;
    options.quiet = true;
    util::Subprocess child(argv, options);
    // Output is read to its end before `close`; a child blocked on a full pipe would otherwise
    // never exit.
    std::string out = child.readAll();
    const int code = child.close();
    if (status) *status = code;
    return out;
}

/// Decodes every frame of a video into raw pixels of `pixelFormat`.
inline std::string decodeVideo(const std::string &path, const std::string &pixelFormat) {
    // The final "-" sends the frames to stdout, one after another without headers: two 16 x 16
    // frames in "gray" give 512 bytes.
    return runProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

}  // namespace recorder_test

#endif
