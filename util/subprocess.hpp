#ifndef LUMORIX_UTIL_SUBPROCESS_HPP
#define LUMORIX_UTIL_SUBPROCESS_HPP

// Starting external programs (video encoders and decoders). A program is
// started from an argument vector, searched in PATH, never through a shell, so
// arguments (file paths included) reach it byte for byte whatever they hold.
//
// At most one of the child's standard input or standard output is connected to
// a pipe held by this object, and its standard error may be too (kept for
// errorOutput). The pipes' ends are close-on-exec, so a second child never
// inherits the first one's end, and a child made by fork() closes them at once
// (util/fork_closed_pipe.hpp): closing the pipe reaches the program whatever
// children this process has forked. The child starts with the default signal
// mask and default signal dispositions.
//
// In a child made by fork() after the object, the object is inert: its pipe
// ends are not there, its program is not that child's child, and close()
// returns -1 without closing or waiting for anything.
//
// Writing to a child that has gone away returns an error instead of raising
// SIGPIPE: the signal is blocked on the writing thread for the duration of the
// write and a pending one is consumed there; the process-wide disposition is
// never changed.

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/fork_closed_pipe.hpp"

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
        /// Pipe the child's standard error through this object: it is passed on
        /// to this process's standard error (dropped when quiet) as it comes,
        /// read while writeAll, readExact and readAll wait and by close(),
        /// and its last 64 KiB are kept for errorOutput().
        bool keepErrorOutput = false;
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

    /// Closes the pipe (the child sees the end of its input), reads its error
    /// output to the end (with keepErrorOutput), waits for the child and
    /// returns its exit status: 0..255 for a normal exit, 128 + the signal
    /// number when a signal ended it. Later calls return the same value.
    int close();

    /// The last 64 KiB the child wrote to its standard error (with
    /// keepErrorOutput; complete once close() has returned).
    const std::string &errorOutput() const { return errorTail; }

    pid_t pid() const { return childPid; }

private:
    int dataEnd() const;
    int errorEnd() const;
    /// Waits until `events` are ready on the data pipe, meanwhile passing on
    /// the error output. False on a poll error other than EINTR.
    bool waitReady(short events);
    /// Reads what the error pipe holds (until it would block, or to its end
    /// when `toEnd`); closes it at its end.
    void drainErrors(bool toEnd);

    pid_t childPid = -1;
    pid_t ownerPid = -1;
    bool writesToChild = false;
    bool quiet = false;
    std::unique_ptr<ForkClosedPipe> data;
    std::unique_ptr<ForkClosedPipe> errors;
    std::string errorTail;
    bool reaped = false;
    int exitStatus = -1;
};

}  // namespace util

#endif
