#include "util/subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace util {
namespace {

std::string errorText(const std::string &what, int error) { return what + ": " + std::strerror(error); }

// Blocks SIGPIPE on this thread while alive. A SIGPIPE raised by a write in
// that time stays pending on the thread; consume() takes it before the old mask
// comes back, unless one was already pending before (then it is not ours).
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    }
    void consume() {
        if (wasPending) return;
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

private:
    sigset_t pipeSet;
    sigset_t previous;
    bool wasPending = false;
};

}  // namespace

Subprocess::Subprocess(const std::vector<std::string> &argv, const Options &options) {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("Subprocess: no program given");
    int ends[2] = {-1, -1};
    if (options.pipe != Pipe::NONE && ::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(errorText("Couldn't make a pipe for " + argv[0], errno));
    }
    // The child's end and ours.
    const int childEnd = options.pipe == Pipe::STDIN ? ends[0] : ends[1];
    const int ownEnd = options.pipe == Pipe::STDIN ? ends[1] : ends[0];
    if (options.pipe != Pipe::NONE && options.pipeBufferSize > 0) {
        // Best effort: the system may cap it.
        ::fcntl(ownEnd, F_SETPIPE_SZ, int(options.pipeBufferSize));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe != Pipe::NONE) {
        const int target = options.pipe == Pipe::STDIN ? STDIN_FILENO : STDOUT_FILENO;
        // dup2 leaves the copy without close-on-exec; the originals close at exec.
        posix_spawn_file_actions_adddup2(&actions, childEnd, target);
    }
    if (options.quiet) {
        if (options.pipe != Pipe::STDOUT) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string &word : words) pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int spawnError = ::posix_spawnp(&pid, words[0].c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (options.pipe != Pipe::NONE) ::close(childEnd);
    if (spawnError != 0) {
        if (options.pipe != Pipe::NONE) ::close(ownEnd);
        throw std::runtime_error(errorText("Couldn't start " + argv[0], spawnError));
    }
    childPid = pid;
    fd = options.pipe == Pipe::NONE ? -1 : ownEnd;
}

Subprocess::~Subprocess() { close(); }

bool Subprocess::writeAll(const void *data, std::size_t size) {
    if (fd < 0) return false;
    SigpipeGuard guard;
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) guard.consume();
            return false;
        }
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

bool Subprocess::readExact(void *data, std::size_t size) {
    if (fd < 0) return false;
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        bytes += got;
        size -= std::size_t(got);
    }
    return true;
}

std::string Subprocess::readAll() {
    std::string out;
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        out.append(buffer, std::size_t(got));
    }
    return out;
}

int Subprocess::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!reaped && childPid > 0) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(childPid, &status, 0);
        } while (result < 0 && errno == EINTR);
        reaped = true;
        if (result == childPid) {
            if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) exitStatus = 128 + WTERMSIG(status);
        }
    }
    return exitStatus;
}

}  // namespace util
