#ifndef LUMORIX_WRAPPERS_OAK_INTERPRETER_GATE_HPP
#define LUMORIX_WRAPPERS_OAK_INTERPRETER_GATE_HPP
// The one gate through which a thread of this module enters the interpreter
// from C++: a callback into Python, the release of a Python object that C++
// holds, the interpreter lock taken back after a call that gave it up, a
// worker's turn at the device queues. The module's exit hook closes the gate
// and then waits only for the entries already inside it (their own work
// bounds that wait, and no caller in a loop can stretch it): after that no
// thread but the closing one (the interpreter's main thread, which
// finalizes) takes the lock. A thread that meets the closed gate takes no
// lock; it leaks the Python references it would drop (the process is
// ending), then returns or parks for good (park()).
//
// An entry of a thread that already holds the interpreter lock, or that is
// inside an entry already, passes without counting: its lock is safe until
// it gives it up, and the outer entry is waited for.
//
// Each extension module has its own gate (hidden symbols); the objects and
// callbacks of a module pass that module's gate, which its exit hook closes.
//
// fork: a child has only the thread that forked. Its gate counts only that
// thread's entries, and forkGeneration() tells objects made before the fork
// (whose threads the child does not have) from those the child makes.

namespace interpreterGate {

/// Passes the gate for its lifetime, when it is open (see above).
class Entry {
public:
    Entry();
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    /// False when the gate was closed: the thread must not take the lock.
    explicit operator bool() const { return passed; }

private:
    bool passed;
    bool counted;
};

/// A call of a Python thread (holding the interpreter lock) into C++ code
/// that runs Python code in turn (a depthai call, say) passes the gate
/// counted, for its lifetime: the interpreter gives up the lock now and then
/// inside that Python code, and once it finalizes it would end the thread
/// there, unwinding the C++ frames. The exit hook waits for such calls to
/// return. Past the closed gate the thread gives up the lock and parks.
class Call {
public:
    Call();
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

private:
    bool counted;
};

/// Closes the gate and waits until no entry of another thread is inside it.
/// The calling thread (which must not hold the interpreter lock) passes the
/// gate from then on. A second call only waits.
void close();

/// Whether the gate is closed.
bool closed();

/// Blocks the calling thread for the rest of the process (it holds nothing
/// that the process needs). No wake-up is ever sent.
[[noreturn]] void park();

/// Counts the forks this process descends from (0 in the first process);
/// an object made under another number was made by an ancestor.
unsigned forkGeneration();

}  // namespace interpreterGate

#endif
