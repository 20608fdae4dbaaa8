// Callers on several threads: the lock over the life of the devices, and the
// gate every call from outside passes, which the finish of the library shuts.
#pragma once

#include <mutex>

// Serialises the life of the devices between the callers' threads: the
// enumeration, open, close, close-all, rename, setup and removal of motors,
// Exit, the reconnect timers, the manager window's refresh and the finish. A
// device found under it stays in place (and undeleted) while it is held.
// Re-entrant, as those nest. Always taken before DriverLock, never by the
// tick pass, never held across a modal dialog or a wait for a motor. Debug
// builds check the order: a thread holding DriverLock that takes this lock
// anew (not again, inside its own hold) ends the process with a line that
// says so.
class LifecycleLockType {
public:
    // On a tick thread (a host handling a motor-stopped event calls in) it
    // throws TickStopping once the holder stops the tick timer, which waits
    // for that thread: the call then fails instead of deadlocking.
    void lock();
    void unlock();
    // lock() for the finish, which throws nothing: false, not locked, on a
    // tick thread whose timer is being stopped. The holder is the thread
    // that stops it, and it waits for this one, which does not come back
    // (exit() in a host's handler): the finish then goes on in its stead.
    // Likewise after a second on a thread that holds DriverLock (exit() in a
    // signal handler inside a call), which a holder may be waiting for: the
    // one take in the other order, which gives up rather than wait, so the
    // order's check lets it through.
    bool LockForFinish() noexcept;

private:
    std::recursive_mutex mutex_;
};

struct TickStopping {};

extern LifecycleLockType LifecycleLock;

using LifecycleGuard = std::lock_guard<LifecycleLockType>;

// One call from outside (an exported or plug-in function, a timer of the
// library on a message loop), counted while it runs. Refused once the finish
// has begun, except on the thread that runs the finish.
class LibraryCall {
public:
    LibraryCall() noexcept;
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

// true from the start of the finish on: waits for a motor give up.
bool LibraryFinishing();

// true once the process has begun to end (exit(), or the return from main),
// before the finish runs: the finish then leaves Qt alone.
bool ProcessEnding();

// The start of the finish (unload, or the end of the process): every later
// call fails at once, waits give up, and the calls of other threads that are
// inside get up to 5 s to leave (1 s when the finish holds DriverLock, which
// they may be waiting for).
void CloseLibraryCalls();

// After fork() without exec the child holds a copy of the parent's library:
// its controllers, the locks as the parent's threads held them, a tick timer
// whose thread is not there. When the parent had listed controllers (or a
// call, a tick or a window of the library was under way), the copy is
// closed in the child: every call fails as after the finish, and the finish
// saves and closes nothing. A copy with nothing of the parent's in it stays
// usable. Registered at load; the registration goes with the library.
void WatchForks();
bool ForkedAway();
