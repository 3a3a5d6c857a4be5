#include "wrappers/oak/src/interpreter_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <Python.h>

namespace interpreterGate {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable emptied;
    bool closed = false;       // mutex
    int inside = 0;            // mutex; threads inside an entry
    std::thread::id closer;    // mutex; passes the closed gate
};

// Never destroyed: threads may meet the gate during the process's exit.
State &state() {
    static State *s = new State();
    return *s;
}

std::atomic<unsigned> generation{0};

// Entries of this thread that passed (nested ones included).
thread_local int depth = 0;

// Whatever other threads held is not in a forked child: the gate's lock is
// taken across the fork, and the child counts only its own entry.
void beforeFork() { state().mutex.lock(); }
void afterForkInParent() { state().mutex.unlock(); }
void afterForkInChild() {
    State &s = state();
    s.inside = depth > 0 ? 1 : 0;
    generation.fetch_add(1);
    s.mutex.unlock();
}

struct ForkHandler {
    ForkHandler() { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); }
};
const ForkHandler forkHandler;

}  // namespace

Entry::Entry() : passed(true), counted(false) {
    if (depth > 0) {
        ++depth;
        return;
    }
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The thread that closed the gate finalizes the interpreter.
        const bool closer = s.closed && std::this_thread::get_id() == s.closer;
        if (!closer) {
            if (!Py_IsInitialized()) {
                passed = false;
                return;
            }
            if (!PyGILState_Check()) {
                if (s.closed) {
                    passed = false;
                    return;
                }
                ++s.inside;
                counted = true;
            }
        }
    }
    ++depth;
}

Entry::~Entry() {
    if (!passed) return;
    --depth;
    if (!counted) return;
    State &s = state();
    bool empty;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        empty = --s.inside <= 1;
    }
    if (empty) s.emptied.notify_all();
}

Call::Call() : counted(false) {
    if (depth > 0) {
        ++depth;
        return;
    }
    State &s = state();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        const bool closer = s.closed && std::this_thread::get_id() == s.closer;
        if (!closer) {
            if (s.closed) {
                lock.unlock();
                PyEval_SaveThread();
                park();
            }
            ++s.inside;
            counted = true;
        }
    }
    ++depth;
}

Call::~Call() {
    --depth;
    if (!counted) return;
    State &s = state();
    bool empty;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        empty = --s.inside <= 1;
    }
    if (empty) s.emptied.notify_all();
}

void close() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.closed) {
        s.closed = true;
        s.closer = std::this_thread::get_id();
    }
    // An entry of this thread (a child forked inside a callback) is not
    // waited for: it is the caller's own.
    const int own = depth > 0 ? 1 : 0;
    s.emptied.wait(lock, [&s, own] { return s.inside <= own; });
}

bool closed() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.closed;
}

void park() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

unsigned forkGeneration() { return generation.load(); }

}  // namespace interpreterGate
