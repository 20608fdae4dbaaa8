#include "Lifecycle.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "TickTimer.h"

LifecycleLockType LifecycleLock;

void LifecycleLockType::lock() {
    if (!OnTickThread()) {
        mutex_.lock();
        return;
    }
    while (!mutex_.try_lock()) {
        if (TickThreadStopping()) throw TickStopping();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

namespace {

std::atomic<bool> finishing{false};
std::atomic<int> threadsInside{0};  // threads inside an admitted call
thread_local int callDepth = 0;
thread_local bool finisher = false;

}  // namespace

// Counted before the look at the gate, and the finish shuts the gate before
// it counts: one of the two always sees the other.
LibraryCall::LibraryCall() noexcept {
    if (callDepth == 0) threadsInside.fetch_add(1);
    admitted_ = finisher || !finishing.load();
    if (admitted_)
        ++callDepth;
    else if (callDepth == 0)
        threadsInside.fetch_sub(1);
}

LibraryCall::~LibraryCall() {
    if (admitted_ && --callDepth == 0) threadsInside.fetch_sub(1);
}

bool LibraryFinishing() { return finishing.load(std::memory_order_relaxed); }

void CloseLibraryCalls() {
    finisher = true;
    finishing.store(true);
    // A finish run from inside a call (exit() in a host's handler) does not wait for itself.
    const int own = callDepth > 0 ? 1 : 0;
    // Beyond this, a call that does not come back (a modal dialog on another
    // thread) is left to the end of the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadsInside.load() > own && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
