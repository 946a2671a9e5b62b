// The automatic-differentiation library keeps the recording in progress, its error handler and its
// memory pool in process-wide, unlocked state. Every recording, tape evaluation and release of tape
// storage in the process runs while it holds this mutex, so that calls from several threads take
// turns instead of corrupting that state, even for solvers on different networks.
//
// The mutex is recursive: an operation that holds it (a solve) calls others that take it as well
// (residuals, Jacobians).
//
// A thread that finds the mutex held by another thread waits through the tape wait, which a
// program embedding the engine may set: the holder may need something the waiting thread holds to
// go on. (The Python module sets a wait that lets go of the interpreter: a solve runs Python signal
// handlers between its iterations, with the mutex held, and a handler that hands the interpreter
// to another thread must get it back to finish.) Without one, the thread simply blocks.
#pragma once

#include <atomic>
#include <mutex>

namespace meshvolt {

inline std::recursive_mutex& tape_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Blocks until the calling thread holds `mutex`.
using TapeWait = void (*)(std::recursive_mutex& mutex);

// The wait in force; null for a plain lock.
inline std::atomic<TapeWait>& tape_wait() {
    static std::atomic<TapeWait> wait{nullptr};
    return wait;
}

// Takes `mutex` at once when it is free or the calling thread holds it already, else through the
// tape wait.
inline void lock_tape(std::recursive_mutex& mutex) {
    if (mutex.try_lock()) return;
    if (const TapeWait wait = tape_wait().load()) {
        wait(mutex);
    } else {
        mutex.lock();
    }
}

// Holds the mutex from its construction to its end, taken by lock_tape.
class TapeLock {
  public:
    explicit TapeLock(std::recursive_mutex& mutex) : mutex_(mutex) { lock_tape(mutex_); }
    ~TapeLock() { mutex_.unlock(); }
    TapeLock(const TapeLock&) = delete;
    TapeLock& operator=(const TapeLock&) = delete;

  private:
    std::recursive_mutex& mutex_;
};

// The tape mutex taken by lock_tape, in a lock that its holder may let go of before its end.
inline std::unique_lock<std::recursive_mutex> hold_tape() {
    lock_tape(tape_mutex());
    return std::unique_lock<std::recursive_mutex>(tape_mutex(), std::adopt_lock);
}

}  // namespace meshvolt
