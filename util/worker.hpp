#ifndef LUMORIX_UTIL_WORKER_HPP
#define LUMORIX_UTIL_WORKER_HPP

// The background thread of a library object: one named thread running the
// object's loop, the lock and condition it shares with its owner, and the
// error it ends with.
//
// The owner keeps the state the thread works on (its queue, its slot, its
// flags) under the worker's lock, changes it, and calls notify; the loop
// waits with wait or waitFor, which return as soon as their condition holds or
// the worker is closed. No side polls: every change that a wait depends on is
// made under the lock and followed by notify, so no wake-up is lost.
//
// The thread starts in the constructor: an owner declares its Worker after
// the members the loop uses (so that it is also destroyed, and joined, first).
//
// An exception escaping the loop ends the thread. With OnError::CARRY it is
// kept (the first one, also one given to fail) and rethrown by rethrowError,
// which the owner calls where it reports the thread's failures; with
// OnError::FATAL it prints "Lumorix ERROR: <what>" and ends the process.
//
// close asks the loop to return, wakes every wait and joins the thread. It may
// be called any number of times, from any thread at once, and from the
// worker's own thread (a callback of the loop that closes its owner): that
// call only asks, and the thread is joined by the next close from another
// thread, or left to end by itself when the worker is destroyed on its own
// thread. The destructor closes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace util {

class Worker {
public:
    enum class OnError {
        /// Kept for the owner's rethrowError.
        CARRY,
        /// Ends the process: nothing can recover the owner's state.
        FATAL
    };

    /// The loop. Runs once on the worker's thread; it returns when closing()
    /// is true (a wait returning false says so).
    using Body = std::function<void(Worker &worker)>;

    /// Starts the thread, named `name` (cut to 15 bytes), which runs `body`.
    /// Throws std::system_error when the thread cannot be started.
    Worker(const std::string &name, Body body, OnError onError = OnError::CARRY);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    /// The lock over the state the owner shares with the loop.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(state->mutex); }

    /// Wakes every wait, of the loop and of the owner's threads. Call it after
    /// changing shared state under the lock (with the lock held or just after).
    void notify() const { state->changed.notify_all(); }

    /// Blocks until `ready()` holds, the worker is closing, or the loop has
    /// ended (returned or thrown). `lock` comes from lock() and is held.
    /// Returns true when ready() holds and the worker is not closing: false
    /// tells the loop to return, and an owner that the worker has stopped.
    template <class Ready> bool wait(std::unique_lock<std::mutex> &lock, Ready ready) const {
        state->changed.wait(lock, [&] { return ready() || state->cutsWaits(); });
        return ready() && !closing();
    }

    /// Like wait, returning at the latest after `timeout`. For a loop that must
    /// poll a source that has no wait of its own: it still wakes at once on close.
    template <class Rep, class Period, class Ready>
    bool waitFor(std::unique_lock<std::mutex> &lock, std::chrono::duration<Rep, Period> timeout, Ready ready) const {
        state->changed.wait_for(lock, timeout, [&] { return ready() || state->cutsWaits(); });
        return ready() && !closing();
    }

    /// True once close was called (or fail): the loop should return.
    bool closing() const { return state->closing.load(); }
    /// True once the loop has returned or thrown.
    bool finished() const { return state->finished.load(); }
    /// True on the worker's own thread.
    bool onWorkerThread() const { return state->threadId.load() == std::this_thread::get_id(); }

    /// fail, rethrowError, error, stop and close take the lock themselves: call them
    /// without holding it.
    ///
    /// Ends the worker with `error` (the first error is kept), as if the loop
    /// had thrown it: asks the loop to return and wakes every wait. For errors
    /// that the loop catches itself, or that reach it through a callback.
    void fail(std::exception_ptr error);
    /// Rethrows the error the worker ended with, if any; every call does.
    void rethrowError() const;
    /// The error the worker ended with; null when none.
    std::exception_ptr error() const;

    /// CPU seconds the thread has used so far; 0 where another thread's clock
    /// cannot be read. Valid until the thread is joined.
    double cpuSeconds() const;

    /// Asks the loop to return and wakes every wait; returns at once. For an
    /// owner that must see closing() before it joins (with close).
    void stop();

    /// Asks the loop to return, wakes every wait, and (except on the worker's
    /// own thread) joins the thread. A loop in the middle of its work finishes
    /// it first. Safe to call twice, from several threads, and from the loop.
    void close();

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::atomic<bool> closing{false};
        std::atomic<bool> finished{false};
        std::atomic<std::thread::id> threadId{};
        std::exception_ptr error;
        bool cutsWaits() const { return closing.load() || finished.load(); }
    };

    // Shared with the thread, which may outlive the worker when the worker is
    // destroyed on its own thread.
    std::shared_ptr<State> state;
    std::mutex joinMutex;
    clockid_t clock{};
    bool hasClock = false;
    std::thread thread;
};

}  // namespace util

#endif
