#ifndef LUMORIX_UTIL_TEST_SUPPORT_HPP
#define LUMORIX_UTIL_TEST_SUPPORT_HPP

// Helpers shared by the tests of util/ (test code only).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace util_test {

/// A child made by fork() that lives until released (or for a minute, should
/// the parent wait for it meanwhile): its parent checks that something it
/// closed did not wait for the child. The child makes system calls only, so
/// any process may make one.
class ParkedChild {
public:
    ParkedChild() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            ::close(ends[1]);
            char byte;
            ::_exit(::read(ends[0], &byte, 1) == 1 ? 0 : 1);
        }
        ::close(ends[0]);
        release_ = ends[1];
        if (pid < 0) throw std::runtime_error("fork failed");
    }
    ~ParkedChild() { release(); }
    /// Still running (not waited for yet).
    bool alive() const {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
    /// Lets the child end and waits for it; true when it ended on its release.
    bool release() {
        if (release_ < 0) return false;
        const bool sent = ::write(release_, "g", 1) == 1;
        ::close(release_);
        release_ = -1;
        int status = 0;
        return sent && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid = -1;
    int release_ = -1;
};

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

/// An exclusive lock on the file `path` (made if missing) for the holder's
/// lifetime: test processes that CTest starts side by side take it around a
/// shared result in testCacheDir, so that one makes it and the others wait
/// and reuse it. The kernel releases it if the holding process dies.
class CacheLock {
public:
    explicit CacheLock(const std::filesystem::path &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot lock " + path.string());
        }
    }
    ~CacheLock() { ::close(fd_); }  // closing releases the lock
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    int fd_;
};

/// How many times `needle` stands in `text` (overlapping ones too).
inline int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

inline std::string currentThreadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

/// What `work` gave in a forked child process: the text it returned, after
/// what it printed on standard error. A child that did not end by itself (a
/// signal, a crash) fails the test. Whatever `work` changes of the process
/// (limits, its user) stays in the child.
inline std::string runInChild(const std::function<std::string()> &work) {
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::string();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::dup2(channel[1], STDERR_FILENO);
        const std::string text = work() + "\n";
        ::_exit(::write(channel[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 4);
    }
    ::close(channel[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
        if (got > 0) text.append(chunk, std::size_t(got));
        else if (errno != EINTR) break;
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child did not end by itself (status " << status << "): " << text;
    }
    return text;
}

/// runInChild with the child's files limited to `limitBytes` (RLIMIT_FSIZE
/// with SIGXFSZ ignored: a write past the limit fails with "File too large",
/// the part before it written).
inline std::string writeUnderSizeLimit(rlim_t limitBytes, const std::function<std::string()> &write) {
    return runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limitBytes, limitBytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        return write();
    });
}

/// Expects a write of `path` that failed to have left the file that was there
/// byte for byte (`old`; empty: no file at all), no temporary file in its
/// folder, and `message` naming the path (not the temporary) and `reason`.
inline void expectFailedWrite(const std::string &path, const std::string &old, const std::string &message,
                              const std::string &reason = "File too large") {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    if (old.empty()) {
        EXPECT_FALSE(in.good()) << "a file was left";
    } else {
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(now == old) << "the old file changed: " << now.size() << " bytes, were " << old.size();
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "left: " << entry.path();
    }
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(message.find(".tmp"), std::string::npos) << "names the temporary file: " << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
}

// A reader of ASCII PLY and PCD point files (util/point_cloud_file.hpp),
// independent of the writer: it takes the
// count and the fields from the header and parses the lines by them.
struct ReadBack {
    std::size_t headerCount = 0;
    bool colors = false;
    bool normals = false;
    std::vector<Eigen::Vector3f> positions, normals3;
    std::vector<std::array<std::uint8_t, 3>> rgb;
};

inline ReadBack readPly(const std::string &text) {
    ReadBack r;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> properties;
    while (std::getline(in, line) && line != "end_header") {
        std::istringstream words(line);
        std::string a, b, c;
        words >> a >> b >> c;
        if (a == "element") r.headerCount = std::stoul(words.str().substr(15));
        if (a == "property") properties.push_back(c);
    }
    for (const std::string &p : properties) {
        if (p == "red") r.colors = true;
        if (p == "nx") r.normals = true;
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Eigen::Vector3f p, n;
        unsigned c[3] = {0, 0, 0};
        words >> p.x() >> p.y() >> p.z();
        if (r.colors) words >> c[0] >> c[1] >> c[2];
        if (r.normals) words >> n.x() >> n.y() >> n.z();
        EXPECT_FALSE(words.fail()) << line;
        r.positions.push_back(p);
        if (r.colors) r.rgb.push_back({std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])});
        if (r.normals) r.normals3.push_back(n);
    }
    return r;
}

inline ReadBack readPcd(const std::string &text) {
    ReadBack r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && line != "DATA ascii") {
        if (line.rfind("POINTS ", 0) == 0) r.headerCount = std::stoul(line.substr(7));
        if (line.rfind("FIELDS", 0) == 0) r.colors = line.find("rgb") != std::string::npos;
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Eigen::Vector3f p;
        words >> p.x() >> p.y() >> p.z();
        if (r.colors) {
            double packed = 0.0;
            words >> packed;
            const float f = float(packed);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            EXPECT_EQ(bits >> 24, 0u) << line;
            r.rgb.push_back({std::uint8_t(bits >> 16), std::uint8_t(bits >> 8), std::uint8_t(bits)});
        }
        EXPECT_FALSE(words.fail()) << line;
        r.positions.push_back(p);
    }
    return r;
}

}  // namespace util_test

#endif
