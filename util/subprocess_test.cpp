/*
 * Runs real programs such as printf, head, dd and cat through Subprocess and checks the bytes that
 * cross the pipe and the status that close() returns. Most tests take their options from piped(),
 * start a child, move data and then close it, because a child reading its input ends only once the
 * pipe is closed. Signal masks and open descriptors belong to the test process, so the tests about
 * them take a snapshot first and compare with it or restore it. The descriptor and mask checks
 * read /proc and therefore need Linux.
 */
#include "util/subprocess.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <csignal>
#include <iterator>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using util::Subprocess;

Subprocess::Options piped(Subprocess::Pipe pipe, bool quiet = false) {
    Subprocess::Options options;
    options.pipe = pipe;
    options.quiet = quiet;
    return options;
}

// Targets of the pipe descriptors a process holds ("pipe:[inode]").
std::set<std::string> pipesOf(const std::string &pid) {
    std::set<std::string> out;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR *dir = opendir(folder.c_str());
    // A process that is gone or may not be inspected gives an empty set, the same result as one
    // without pipes.
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        char target[256];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are no links, so readlink fails on them and they are skipped
        // here. It also adds no terminator, which is why the text is built from the returned
        // length.
        if (n <= 0) continue;
        const std::string text(target, std::size_t(n));
        if (text.rfind("pipe:", 0) == 0) out.insert(text);
    }
    closedir(dir);
    return out;
}

TEST(Subprocess, ArgumentsReachTheProgramUnchanged) {
    // No shell: quotes, blanks, $() and backquotes are plain bytes.
    const std::vector<std::string> words = {"a b", "\"q\"", "'s'", "$(echo x)", "`echo y`", "-dash", ""};
    // printf repeats its format until the arguments run out, so every word gets its own brackets
    // and the empty last one shows up as "[]".
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), words.begin(), words.end());
    Subprocess child(argv, piped(Subprocess::Pipe::STDOUT));
    EXPECT_EQ(child.readAll(), "[a b][\"q\"]['s'][$(echo x)][`echo y`][-dash][]");
    EXPECT_EQ(child.close(), 0);
    EXPECT_EQ(child.close(), 0);  // the same status again, nothing waited for twice
}

TEST(Subprocess, ReadExactStopsAtTheEndOfOutput) {
    Subprocess child({"head", "-c", "300000", "/dev/zero"}, piped(Subprocess::Pipe::STDOUT));
    // Filled with ones, so that a zero counted below can only have come from the child.
    std::vector<char> buffer(300000, 1);
    ASSERT_TRUE(child.readExact(buffer.data(), buffer.size()));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 300000);
    char one;
    EXPECT_FALSE(child.readExact(&one, 1));
    EXPECT_EQ(child.close(), 0);
}

TEST(Subprocess, WriteAllDeliversEveryByteAndCloseReturnsTheStatus) {
    char pattern[] = "/tmp/lumorix_subprocess_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<unsigned char> data(3 * 1024 * 1024 + 17);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1 = 1793, stored as 1. A lost or doubled block therefore changes the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 7 + i / 251);
    Subprocess::Options options = piped(Subprocess::Pipe::STDIN);
    options.pipeBufferSize = 1 << 16;
    Subprocess child({"dd", std::string("of=") + pattern, "bs=65536", "status=none"}, options);
    EXPECT_TRUE(child.writeAll(data.data(), data.size()));
    // Must come before the file is read back: dd finishes only at the end of its input, and
    // close() waits for that.
    EXPECT_EQ(child.close(), 0);
    std::ifstream in(pattern, std::ios::binary);
    const std::vector<unsigned char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == data);
    ::unlink(pattern);

    EXPECT_EQ(Subprocess({"sh", "-c", "exit 3"}, {}).close(), 3);
    Subprocess sleeper({"sleep", "30"}, {});
    ASSERT_EQ(::kill(sleeper.pid(), SIGKILL), 0);
    EXPECT_EQ(sleeper.close(), 128 + SIGKILL);
}

TEST(Subprocess, WritingToAChildThatLeftFailsWithoutSignal) {
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);
    Subprocess child({"head", "-c", "10"}, piped(Subprocess::Pipe::STDIN, true));
    // Far more than a pipe buffer holds, so writeAll cannot finish by filling the buffer alone.
    std::vector<char> data(8 * 1024 * 1024, 'x');
    // The child reads 10 bytes and exits; a later write meets a closed pipe.
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = child.writeAll(data.data(), data.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(child.close(), 0);
    // No SIGPIPE left pending, the disposition untouched.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_FALSE(child.writeAll("y", 1));  // closed: refused, no crash
}

TEST(Subprocess, PipeEndsStayOutOfLaterChildren) {
    // The test process may already hold pipes, for instance from whatever launched it; only those
    // added after this snapshot count as the first child's.
    const std::set<std::string> before = pipesOf("self");
    Subprocess first({"cat"}, piped(Subprocess::Pipe::STDIN, true));
    std::set<std::string> ours;
    for (const std::string &pipe : pipesOf("self")) {
        if (!before.count(pipe)) ours.insert(pipe);
    }
    ASSERT_EQ(ours.size(), 1u);
    Subprocess second({"sleep", "30"}, {});
    // The second child's descriptors exist once it has exec'ed; they never
    // include the first child's write end.
    for (const std::string &pipe : pipesOf(std::to_string(second.pid()))) EXPECT_EQ(ours.count(pipe), 0u) << pipe;
    // If the second child held a copy of the write end, cat would see no end of input and this
    // call would wait until the sleep is over.
    EXPECT_EQ(first.close(), 0);  // cat sees the end of input although `second` runs
    ::kill(second.pid(), SIGKILL);
    second.close();
}

TEST(Subprocess, ChildStartsWithAnEmptySignalMask) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    // A mask survives both fork and exec. Inherited unchanged, SIGPIPE (13) and SIGTERM (15) would
    // set bits 12 and 14, and grep would print a mask ending in 5000.
    Subprocess child({"grep", "SigBlk", "/proc/self/status"}, piped(Subprocess::Pipe::STDOUT));
    const std::string text = child.readAll();
    child.close();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\n");
}

TEST(Subprocess, MissingProgramThrowsNamingIt) {
    try {
        Subprocess child({"lumorix-no-such-program"}, piped(Subprocess::Pipe::STDIN));
        FAIL() << "started";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("lumorix-no-such-program"), std::string::npos);
    }
    // With an empty vector there is no program to name, yet the exception type is the same.
    EXPECT_THROW(Subprocess({}, {}), std::runtime_error);
}

}  // namespace
