// The lock over the life of the devices, the gate of the calls from outside,
// and the library's view of the end of its process and of fork().
//
// LifecycleLock is a re-entrant mutex; on a tick thread it is taken by
// polling, so that the take gives up (TickStopping) once the thread that
// holds it stops the tick timer and waits for this one. The gate counts a
// thread in before it looks whether the finish has begun, and the finish
// shuts the gate before it counts: one of the two always sees the other. The
// finish then gives the calls inside a few seconds to leave, less when it
// holds DriverLock (exit() in a signal handler inside a call), which they
// may be waiting for.
#include "Lifecycle.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Hardware.h"
#include "TickTimer.h"
#include "kelvane.h"

// The C++ run-time's registration of an exit handler with its module.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* module) noexcept;
extern "C" void* __dso_handle;

LifecycleLockType LifecycleLock;

namespace {

#ifndef NDEBUG
// This thread's holds of LifecycleLock. Taken anew under DriverLock, it may
// wait for a thread that holds it and waits for DriverLock: the two never
// get past each other, so the wrong order ends the process at once, even
// where the other thread is not there this time. Taken again inside this
// thread's own hold, it waits for nobody.
thread_local int lifecycleHolds = 0;

void checkLockOrder() {
    if (lifecycleHolds > 0 || !DriverLock.HeldByCurrentThread()) return;
    std::fputs("Kelvane: LifecycleLock taken while DriverLock is held (the order is LifecycleLock, then DriverLock)\n",
               stderr);
    std::abort();
}

void noteHeld(int change) { lifecycleHolds += change; }
#else
void checkLockOrder() {}
void noteHeld(int) {}
#endif

}  // namespace

void LifecycleLockType::lock() {
    checkLockOrder();
    if (!OnTickThread()) {
        mutex_.lock();
    } else {
        while (!mutex_.try_lock()) {
            if (TickThreadStopping()) throw TickStopping();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    noteHeld(+1);
}

void LifecycleLockType::unlock() {
    noteHeld(-1);
    mutex_.unlock();
}

bool LifecycleLockType::LockForFinish() noexcept {
    const bool holdsDriverLock = DriverLock.HeldOrAwaitedHere();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!mutex_.try_lock()) {
        if (TickThreadStopping()) return false;
        if (holdsDriverLock && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    noteHeld(+1);
    return true;
}

namespace {

std::atomic<bool> processEnding{false};
std::atomic<bool> watchingEnd{false};

void NoteProcessEnd(void*) { processEnding.store(true); }

// exit() runs the handlers registered while the process ran before the
// loader's finish of the libraries, in which the library's own finish runs.
// One registered at load would come after it where the library is linked
// to the program, so it is registered at the first call. It is registered
// as this library's own (atexit() may make it the whole process's, as
// ThreadSanitizer's does), so that a dlclose runs it, after the finish and
// to no effect, rather than leave it to an exit that finds the code gone.
void WatchProcessEnd() noexcept {
    if (watchingEnd.load(std::memory_order_relaxed) || watchingEnd.exchange(true)) return;
    __cxa_atexit(NoteProcessEnd, nullptr, &__dso_handle);
}

std::atomic<bool> finishing{false};
std::atomic<int> threadsInside{0};  // threads inside an admitted call
thread_local int callDepth = 0;
thread_local bool finisher = false;

std::atomic<bool> forkedAway{false};

// In the child, which has only the thread that forked: plain loads and stores.
void AfterForkInChild() {
    const bool parentsState = DeviceList.Count != 0 || TickTimerRunning() || threadsInside.load() != 0 ||
                              DlgKelvane != nullptr;
    if (!parentsState) return;
    forkedAway.store(true);
    finishing.store(true);
}

}  // namespace

// Counted before the look at the gate, and the finish shuts the gate before
// it counts: one of the two always sees the other.
LibraryCall::LibraryCall() noexcept {
    if (callDepth == 0) threadsInside.fetch_add(1);
    admitted_ = finisher || !finishing.load();
    if (admitted_) {
        ++callDepth;
        WatchProcessEnd();
    } else if (callDepth == 0) {
        threadsInside.fetch_sub(1);
    }
}

LibraryCall::~LibraryCall() {
    if (admitted_ && --callDepth == 0) threadsInside.fetch_sub(1);
}

bool LibraryFinishing() { return finishing.load(std::memory_order_relaxed); }

bool ProcessEnding() { return processEnding.load(); }

void CloseLibraryCalls() {
    finisher = true;
    finishing.store(true);
    // A finish run from inside a call (exit() in a host's handler) does not wait for itself.
    const int own = callDepth > 0 ? 1 : 0;
    // Beyond this, a call that does not come back (a modal dialog on another
    // thread) is left to the end of the process. A finish that holds
    // DriverLock (exit() in a signal handler inside a call) lets the calls
    // that need it wait for good, so it gives them less.
    const auto deadline = std::chrono::steady_clock::now() +
                          (DriverLock.HeldOrAwaitedHere() ? std::chrono::seconds(1) : std::chrono::seconds(5));
    // A tick thread whose timer is being stopped waits for nobody: the thread
    // that stops it, inside a call, waits for this one (exit() in a host's
    // handler), and the calls of others wait for that one or for DriverLock.
    while (threadsInside.load() > own && !TickThreadStopping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WatchForks() { pthread_atfork(nullptr, nullptr, AfterForkInChild); }

bool ForkedAway() { return forkedAway.load(); }
