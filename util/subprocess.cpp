/*
 * Starts a program with posix_spawnp, optionally with a pipe to its input or from its output and
 * another that collects its error output. The constructor sets up the pipes and spawns; writeAll,
 * readExact and readAll move data; close() ends the pipes, reaps the child and keeps its status.
 * While data moves, waitReady and drainErrors also empty the error pipe, so that a child blocked
 * on writing errors doesn't stall the transfer. Only the process that constructed the object
 * closes and waits.
 */
#include "util/subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
    // Takes the pending signal with a zero timeout, so no handler runs. Left pending, it would be
    // delivered when the destructor restores a mask that allows SIGPIPE, and its default action
    // ends the process.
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


// How much of the end of the error output is kept. While reading, the tail may grow to twice this
// before it is cut, which saves moving the bytes on every read.
constexpr std::size_t kErrorTailBytes = 64 * 1024;

}  // namespace

Subprocess::Subprocess(const std::vector<std::string> &argv, const Options &options)
    : ownerPid(::getpid()), writesToChild(options.pipe == Pipe::STDIN), quiet(options.quiet) {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("Subprocess: no program given");
    if (options.pipe != Pipe::NONE) {
        data = std::make_unique<ForkClosedPipe>();
        if (data->error()) throw std::runtime_error(errorText("Couldn't make a pipe for " + argv[0], data->error()));
    }
    if (options.keepErrorOutput) {
        errors = std::make_unique<ForkClosedPipe>();
        if (errors->error()) {
            throw std::runtime_error(errorText("Couldn't make a pipe for " + argv[0], errors->error()));
        }
        // Read between writes and reads of the data pipe: never waited on alone.
        ::fcntl(errors->readEnd(), F_SETFL, ::fcntl(errors->readEnd(), F_GETFL) | O_NONBLOCK);
    }
    // The child's end and ours.
    const int childEnd = !data ? -1 : writesToChild ? data->readEnd() : data->writeEnd();
    const int ownEnd = dataEnd();
    if (data && options.pipeBufferSize > 0) {
        // Best effort: the system may cap it.
        ::fcntl(ownEnd, F_SETPIPE_SZ, int(options.pipeBufferSize));
    }
    // Non-blocking mode applies to our end only; the child's end of the pipe keeps blocking as
    // programs expect.
    if (data && errors && writesToChild) {
        // writeAll passes the error output on while the child's input is full.
        ::fcntl(ownEnd, F_SETFL, ::fcntl(ownEnd, F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (data) {
        const int target = writesToChild ? STDIN_FILENO : STDOUT_FILENO;
        // dup2 leaves the copy without close-on-exec; the originals close at exec.
        posix_spawn_file_actions_adddup2(&actions, childEnd, target);
    }
    if (errors) posix_spawn_file_actions_adddup2(&actions, errors->writeEnd(), STDERR_FILENO);
    // A piped stdout stays with the pipe. A collected stderr does too: quiet then only stops
    // drainErrors from passing it on.
    if (options.quiet) {
        if (options.pipe != Pipe::STDOUT) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (!errors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so without these two sets the child would inherit
    // what this process blocks or ignores, SIGPIPE for example.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The argument array needs writable char pointers and a closing null; the copies provide them
    // and must outlive the spawn call.
    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string &word : words) pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. A name without a slash is looked up
    // in PATH.
    const int spawnError = ::posix_spawnp(&pid, words[0].c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends are the child's alone.
    if (data) writesToChild ? data->closeReadEnd() : data->closeWriteEnd();
    // With a write end still open here, drainErrors(true) would never see the end of the error
    // output.
    if (errors) errors->closeWriteEnd();
    if (spawnError != 0) {
        data.reset();
        errors.reset();
        throw std::runtime_error(errorText("Couldn't start " + argv[0], spawnError));
    }
    childPid = pid;
}

Subprocess::~Subprocess() { close(); }

int Subprocess::dataEnd() const {
    if (!data) return -1;
    return writesToChild ? data->writeEnd() : data->readEnd();
}

int Subprocess::errorEnd() const { return errors ? errors->readEnd() : -1; }

// Waits until the data pipe has something to report, emptying the error pipe meanwhile. A hangup
// or error on the data pipe also returns true; the read or write that follows then reports it.
bool Subprocess::waitReady(short events) {
    for (;;) {
        // Rebuilt on each round, because drainErrors may have closed the error pipe since the last
        // one.
        pollfd fds[2] = {{dataEnd(), events, 0}, {errorEnd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 2 && fds[1].revents != 0) drainErrors(false);
        if (fds[0].revents != 0) return true;
    }
}

// With toEnd false it takes what is there and returns once the pipe is empty; with toEnd true it
// waits until the child's side is closed. Reaching the end closes our read end and trims the tail
// to its final size.
void Subprocess::drainErrors(bool toEnd) {
    char buffer[4096];
    for (int fd = errorEnd(); fd >= 0;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            errorTail.append(buffer, std::size_t(got));
            // Past 128 KiB the tail is cut back to its last 64 KiB.
            if (errorTail.size() > 2 * kErrorTailBytes) errorTail.erase(0, errorTail.size() - kErrorTailBytes);
            if (!quiet) {
                // As the child would have written it itself.
                SigpipeGuard guard;
                for (ssize_t at = 0; at < got;) {
                    const ssize_t written = ::write(STDERR_FILENO, buffer + at, std::size_t(got - at));
                    if (written < 0 && errno == EINTR) continue;
                    if (written <= 0) {
                        if (errno == EPIPE) guard.consume();
                        // A failed write drops the rest of this chunk from our standard error
                        // only; the tail already has it.
                        break;
                    }
                    at += written;
                }
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!toEnd) return;
            pollfd wait = {fd, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
            continue;
        }
        break;  // the end of the child's error output (or a read error)
    }
    if (errors) errors->closeReadEnd();
    if (errorTail.size() > kErrorTailBytes) errorTail.erase(0, errorTail.size() - kErrorTailBytes);
}

// Returns false when there is no pipe to the child's input or a write fails; part of the data may
// have been sent by then.
bool Subprocess::writeAll(const void *bytesIn, std::size_t size) {
    const int fd = writesToChild ? dataEnd() : -1;
    if (fd < 0) return false;
    // Done on each call, since writes that never fill the pipe would not reach waitReady.
    if (errorEnd() >= 0) drainErrors(false);
    SigpipeGuard guard;
    const char *bytes = static_cast<const char *>(bytesIn);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(POLLOUT)) return false;
                continue;
            }
            // Must happen while the guard still blocks the signal, so the caller sees false
            // instead of a SIGPIPE.
            if (errno == EPIPE) guard.consume();
            return false;
        }
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

// False when the output ends or fails before `size` bytes; `out` may then be partly filled.
bool Subprocess::readExact(void *out, std::size_t size) {
    const int fd = writesToChild ? -1 : dataEnd();
    if (fd < 0) return false;
    char *bytes = static_cast<char *>(out);
    while (size > 0) {
        // Our data end blocks on read, so readiness is awaited first; otherwise the child could be
        // stuck on a full error pipe while we sit in read.
        if (errorEnd() >= 0 && !waitReady(POLLIN)) return false;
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

// A read error ends the text just as the end of output does, so the result may be partial.
std::string Subprocess::readAll() {
    std::string out;
    const int fd = writesToChild ? -1 : dataEnd();
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
        if (errorEnd() >= 0 && !waitReady(POLLIN)) break;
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

// The order matters: closing the data pipe gives a child reading its input the end of file,
// draining lets it finish its error output, and only then is it waited for. Waiting first could
// hang on a child blocked by a full error pipe. Later calls return the stored status.
int Subprocess::close() {
    // A forked child: the pipes are not here and the program is not its child.
    if (::getpid() != ownerPid) return exitStatus;
    if (data) {
        data->closeReadEnd();
        data->closeWriteEnd();
    }
    drainErrors(true);
    if (!reaped && childPid > 0) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(childPid, &status, 0);
        } while (result < 0 && errno == EINTR);
        // Set even when waitpid fails, so that a later call never waits on a process id that may
        // have been reused.
        reaped = true;
        if (result == childPid) {
            // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137, as shells report it.
            if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) exitStatus = 128 + WTERMSIG(status);
        }
    }
    return exitStatus;
}

}  // namespace util
