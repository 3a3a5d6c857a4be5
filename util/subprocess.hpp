#ifndef LUMORIX_UTIL_SUBPROCESS_HPP
#define LUMORIX_UTIL_SUBPROCESS_HPP

// Starting external programs (video encoders and decoders). A program is
// started from an argument vector, searched in PATH, never through a shell, so
// arguments (file paths included) reach it byte for byte whatever they hold.
//
// At most one of the child's standard input or standard output is connected to
// a pipe held by this object; the pipe's ends are close-on-exec, so a second
// child never inherits the first one's end. The child starts with the default
// signal mask and default signal dispositions.
//
// Writing to a child that has gone away returns an error instead of raising
// SIGPIPE: the signal is blocked on the writing thread for the duration of the
// write and a pending one is consumed there; the process-wide disposition is
// never changed.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace util {

class Subprocess {
public:
    /// Which standard stream of the child is connected to this object.
    enum class Pipe { NONE, STDIN, STDOUT };

    struct Options {
        Pipe pipe = Pipe::NONE;
        /// Discard the child's standard error (and its standard output when
        /// that is not piped); otherwise it writes to this process's.
        bool quiet = false;
        /// Pipe buffer size asked for (best effort; 0 keeps the system's).
        std::size_t pipeBufferSize = 0;
    };

    /// Starts argv[0] (searched in PATH) with argv. Throws std::runtime_error
    /// naming the program when the pipe cannot be made or the program cannot
    /// be started (not found, not executable).
    Subprocess(const std::vector<std::string> &argv, const Options &options);
    /// Closes the pipe and waits for the child (see close).
    ~Subprocess();
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    /// Writes all `size` bytes to the child's standard input, retrying
    /// interrupted and partial writes. False when the child has closed its end
    /// (or any other write error); the pipe stays open for close().
    bool writeAll(const void *data, std::size_t size);

    /// Reads exactly `size` bytes from the child's standard output. False at end
    /// of output before `size` bytes (the bytes read so far are in `data`) or on
    /// a read error.
    bool readExact(void *data, std::size_t size);

    /// Reads the child's standard output to its end.
    std::string readAll();

    /// Closes the pipe (the child sees the end of its input), waits for the
    /// child and returns its exit status: 0..255 for a normal exit, 128 + the
    /// signal number when a signal ended it. Later calls return the same value.
    int close();

    pid_t pid() const { return childPid; }

private:
    pid_t childPid = -1;
    int fd = -1;
    bool reaped = false;
    int exitStatus = -1;
};

}  // namespace util

#endif
