#ifndef LUMORIX_UTIL_FORK_CLOSED_PIPE_HPP
#define LUMORIX_UTIL_FORK_CLOSED_PIPE_HPP

// A pipe to a child program that no child made by fork() ever holds.
//
// The ends of a pipe to an encoder or a decoder are close-on-exec, which
// covers exec, not fork: a process that forks (Python's os.fork, a
// multiprocessing pool, a C++ program's fork) would give its child a copy of
// every end, and the program at the other end would never see the end of its
// input (or the loss of its reader) while that child lives, so that closing
// it waits for the child's whole life. Every end made here is listed in a
// registry that a fork handler (pthread_atfork) walks in the child, closing
// each listed end before fork() returns there: the child holds none of them,
// whatever thread of the parent made or was closing one at the time.
//
// Making and closing ends may happen on any threads at once: the registry
// takes no lock, and the child's handler only reads it and calls fstat() and
// close(). The kernel writes a new pipe's descriptors straight into its
// registry slot, so a fork at any instant after pipe2() finds them listed. A
// fork copies the descriptor table before the memory, so an end closed in
// between must still be listed in the child's memory: an end stays listed
// after its close while a fork is in progress (counted by the fork handlers),
// with its inode, which the child checks before closing a listed number, so
// that a number taken meanwhile by another file is never closed there.

namespace util {

class ForkClosedPipe {
public:
    /// The registry's entry of one pipe (its ends' numbers).
    struct Slot;

    /// Makes the pipe (both ends close-on-exec). When it cannot be made,
    /// error() is the system's errno and both ends are -1.
    ForkClosedPipe();
    /// Closes the ends still open (in the process that made the pipe only:
    /// in a forked child the ends are already closed, and their numbers may
    /// belong to something else).
    ~ForkClosedPipe();
    ForkClosedPipe(const ForkClosedPipe &) = delete;
    ForkClosedPipe &operator=(const ForkClosedPipe &) = delete;

    int error() const { return error_; }
    /// The ends, -1 once closed (or when the pipe was not made).
    int readEnd() const;
    int writeEnd() const;
    /// Closes one end; later calls do nothing.
    void closeReadEnd() { closeEnd(0); }
    void closeWriteEnd() { closeEnd(1); }

    /// True in a child made by fork() after the pipe: its ends are not here.
    bool inForkedChild() const;

private:
    void closeEnd(int end);

    Slot *slot = nullptr;
    int ends[2] = {-1, -1};
    int error_ = 0;
    long ownerPid = 0;
};

}  // namespace util

#endif
