#ifndef LUMORIX_UTIL_TEST_SUPPORT_HPP
#define LUMORIX_UTIL_TEST_SUPPORT_HPP

// Helpers shared by the tests of util/ (test code only).

#include <pthread.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace util_test {

/// A one-shot gate: threads wait until it is opened; once open it stays open.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isOpen = true;
        }
        condition.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool isOpen = false;
};

/// Fixture: each test gets a fresh temporary directory `root` (its path, no
/// trailing slash), removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumorix-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
};

/// The name of the calling thread as the kernel holds it (at most 15 bytes).
/// A folder for results that tests make once and reuse (encoded videos,
/// recordings): LUMORIX_TEST_CACHE_DIR, which CTest points into the build
/// tree, else a folder of the system's temporary directory. Never the working
/// directory, so that a test run from the source tree leaves nothing there.
inline std::filesystem::path testCacheDir(const std::string &name) {
    const char *root = ::getenv("LUMORIX_TEST_CACHE_DIR");
    const std::filesystem::path base = root != nullptr && root[0] != '\0'
                                           ? std::filesystem::path(root)
                                           : std::filesystem::temp_directory_path() / "lumorix-test-cache";
    const std::filesystem::path dir = base / name;
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string currentThreadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace util_test

#endif
