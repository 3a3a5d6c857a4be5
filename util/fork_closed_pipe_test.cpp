#include "util/fork_closed_pipe.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/subprocess.hpp"
#include "util/test_support.hpp"

namespace {

using util::ForkClosedPipe;
using util::Subprocess;

// Inode numbers of the pipes this process holds.
std::vector<unsigned long> pipeInodes() {
    std::vector<unsigned long> out;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        struct stat info;
        if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISFIFO(info.st_mode)) {
            out.push_back(info.st_ino);
        }
    }
    closedir(dir);
    return out;
}

// In a forked child (system calls only): the number of pipe descriptors held
// whose inode is not in `known`.
int unknownPipesInChild(const unsigned long *known, std::size_t count) {
    int unknown = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) continue;
        bool found = false;
        for (std::size_t i = 0; i < count; ++i) found = found || known[i] == info.st_ino;
        unknown += !found;
    }
    return unknown;
}

TEST(ForkClosedPipe, EndsWorkAndCloseOnce) {
    ForkClosedPipe pipe;
    ASSERT_EQ(pipe.error(), 0);
    ASSERT_GE(pipe.readEnd(), 0);
    EXPECT_NE(fcntl(pipe.writeEnd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(pipe.writeEnd(), "ab", 2), 2);
    pipe.closeWriteEnd();
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.writeEnd(), -1);
    char got[4];
    EXPECT_EQ(read(pipe.readEnd(), got, sizeof got), 2);
    EXPECT_EQ(read(pipe.readEnd(), got, sizeof got), 0);  // no writer left anywhere
}

// A child forked while the program at the other end runs holds none of our
// ends, so that closing reaches the program at once, in both directions and
// for the error output: the child lives on until after close() has returned.
TEST(ForkClosedPipe, ForkedChildDoesNotKeepAProgramRunning) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        Subprocess::Pipe pipe;
        bool keepErrors;
        int status;
    };
    const Case cases[] = {
        {"input", {"cat"}, Subprocess::Pipe::STDIN, false, 0},
        {"input and errors", {"cat"}, Subprocess::Pipe::STDIN, true, 0},
        // The reader gone, the program meets a closed pipe.
        {"output", {"cat", "/dev/zero"}, Subprocess::Pipe::STDOUT, false, 128 + SIGPIPE},
    };
    for (const Case &c : cases) {
        Subprocess::Options options;
        options.pipe = c.pipe;
        options.keepErrorOutput = c.keepErrors;
        options.quiet = true;
        Subprocess program(c.argv, options);
        if (c.pipe == Subprocess::Pipe::STDIN) {
            ASSERT_TRUE(program.writeAll("x", 1)) << c.name;
        }
        util_test::ParkedChild child;
        EXPECT_EQ(program.close(), c.status) << c.name;
        EXPECT_TRUE(child.alive()) << c.name << ": close() waited for the forked child";
        EXPECT_TRUE(child.release()) << c.name;
    }
}

// Threads make and close pipes while another forks: whenever the fork comes,
// the child holds no end of theirs.
TEST(ForkClosedPipe, ForksAtAnyInstantLeaveNoEndInTheChild) {
    const std::vector<unsigned long> known = pipeInodes();
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&stop] {
            while (!stop.load()) {
                ForkClosedPipe pipe;
                pipe.closeReadEnd();
                std::unique_ptr<ForkClosedPipe> second(new ForkClosedPipe);
            }
        });
    }
    int bad = 0, forks = 0;
    for (; forks < 200; ++forks) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(unknownPipesInChild(known.data(), known.size()) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        bad += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    for (auto &thread : churn) thread.join();
    EXPECT_EQ(bad, 0) << "of " << forks << " forks";
}

TEST(Subprocess, ErrorOutputIsKeptAndPassedOn) {
    Subprocess::Options options;
    options.keepErrorOutput = true;
    testing::internal::CaptureStderr();
    Subprocess said({"sh", "-c", "echo oops >&2; exit 3"}, options);
    EXPECT_EQ(said.close(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops\n");
    EXPECT_EQ(said.errorOutput(), "oops\n");

    // Much error output while the input is written: neither side waits for
    // the other, and the last 64 KiB are kept. Quiet: nothing passed on.
    options.pipe = Subprocess::Pipe::STDIN;
    options.quiet = true;
    Subprocess busy({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo end >&2; cat > /dev/null"},
                    options);
    const std::vector<char> data(4 << 20, 'd');
    EXPECT_TRUE(busy.writeAll(data.data(), data.size()));
    EXPECT_EQ(busy.close(), 0);
    ASSERT_EQ(busy.errorOutput().size(), 65536u);
    EXPECT_EQ(busy.errorOutput().substr(65536 - 5), "xend\n");
}

}  // namespace
