// DriverLock, the motor-stopped notifications it holds back, the clock, and
// the 1 ms tick timer whose thread walks every device.
//
// DriverLock is re-entrant over one atomic owner word: one atomic operation
// takes it and one gives it back, so a signal handler on the same thread
// finds it held or free, never half taken. A notification raised under it
// waits in the raising thread's queue (in locked memory on the tick thread)
// and is delivered after the outermost release, with the lock free, so that
// a host's handler may call back into the library. The tick thread raises
// its own priority at its first pass; stopping the timer takes its id away
// before it waits for the thread, which a tick thread's waits look at.
#include "TickTimer.h"

#include <new>
#include <vector>

#include "Hardware.h"
#include "Motor.h"
#include "memlock.h"
#include "threadexit.h"
#include "winapi.h"

// ---- DriverLock and the pending notifications ---------------------------------

DriverLockType DriverLock;

namespace {

thread_local int lockDepth = 0;        // this thread's holds of DriverLock
thread_local bool lockAwaited = false;  // inside lock(), waiting or not yet counted
thread_local uint32_t holderNumber = 0;
std::atomic<uint32_t> lastHolderNumber{0};

uint32_t ThisHolder() {
    if (holderNumber == 0) holderNumber = lastHolderNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    return holderNumber;
}

// Against the compiler only: a signal handler on this thread reads them.
void inOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The tick thread fills its queue in locked memory.
struct PendingNotifications {
    std::vector<int, kwin::LockedAllocator<int>> slots;
    std::size_t next = 0;
    bool delivering = false;
};

// A plain pointer per thread, ended with the thread by a thread key: a
// thread_local object would keep the library from unloading.
thread_local PendingNotifications* tPending = nullptr;

void EndPending(void* value) {
    if (tPending == value) tPending = nullptr;
    auto* p = static_cast<PendingNotifications*>(value);
    p->~PendingNotifications();
    kwin::FreeLocked(p);
}

kwin::ThreadExitKey& PendingKey() {
    static kwin::ThreadExitKey key(EndPending);
    return key;
}

PendingNotifications& Pending() {
    if (!tPending) {
        void* memory = kwin::AllocLocked(sizeof(PendingNotifications));
        if (!memory) throw std::bad_alloc();
        tPending = new (memory) PendingNotifications;
        PendingKey().Set(tPending);  // once the key is gone (unload), the queue is left behind
    }
    return *tPending;
}

// Delivers this thread's queue with the lock free. A hook that calls back into
// the library may raise more; they join the queue behind the ones not yet
// delivered, so the order raised is the order delivered.
void DeliverPending() {
    if (!tPending) return;
    PendingNotifications& p = *tPending;
    if (p.delivering || p.slots.empty()) return;
    p.delivering = true;
    while (p.next < p.slots.size()) FireMotorStopped(p.slots[p.next++]);
    p.slots.clear();
    p.next = 0;
    p.delivering = false;
}

}  // namespace

// Only the holder stores its own number, so a relaxed look tells a thread
// whether it holds the lock.
void DriverLockType::lock() {
    const uint32_t me = ThisHolder();
    if (owner_.load(std::memory_order_relaxed) != me) {
        lockAwaited = true;
        inOrder();
        uint32_t seen = 0;
        while (!owner_.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (seen != 0) owner_.wait(seen, std::memory_order_relaxed);
            seen = 0;
        }
    }
    ++lockDepth;
    inOrder();
    lockAwaited = false;
}

bool DriverLockType::try_lock() {
    const uint32_t me = ThisHolder();
    uint32_t free = 0;
    if (owner_.load(std::memory_order_relaxed) != me &&
        !owner_.compare_exchange_strong(free, me, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    ++lockDepth;
    return true;
}

// The outermost hold counts until the waiter is woken: a signal handler that
// comes before then finds the thread still holding, and neither takes the
// lock as free nor waits for a waiter that no wake will reach.
void DriverLockType::unlock() {
    if (lockDepth > 1) {
        --lockDepth;
        return;
    }
    owner_.store(0, std::memory_order_release);
    owner_.notify_one();
    inOrder();
    lockDepth = 0;
    DeliverPending();
}

bool DriverLockType::HeldOrAwaitedHere() const {
    return lockAwaited || lockDepth > 0 || owner_.load(std::memory_order_relaxed) == ThisHolder();
}

bool DriverLockType::HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == ThisHolder();
}

void RaiseMotorStopped(int slot) {
    PendingNotifications& p = Pending();
    if (lockDepth > 0 || p.delivering) {
        p.slots.push_back(slot);
        return;
    }
    FireMotorStopped(slot);
}

std::size_t PendingNotificationCount() { return tPending ? tPending->slots.size() : 0; }

void DropPendingNotifications(std::size_t count) {
    PendingNotifications* p = tPending;
    if (!p) return;
    if (count < p->next) count = p->next;  // delivered already
    if (count < p->slots.size()) p->slots.resize(count);
}

void ReservePendingNotifications(std::size_t n) { Pending().slots.reserve(n); }

void ReleasePendingNotifications() {
    if (PendingNotifications* p = tPending) {
        PendingKey().Set(nullptr);
        EndPending(p);
    }
}

// ---- motor-stopped hook ---------------------------------------------------------

namespace {
std::atomic<MotorStoppedHook> stoppedHook{nullptr};
std::atomic<void*> stoppedContext{nullptr};
}  // namespace

void SetMotorStoppedHook(MotorStoppedHook hook, void* context) {
    stoppedContext.store(context);
    stoppedHook.store(hook);
}

void FireMotorStopped(int slot) {
    if (MotorStoppedHook hook = stoppedHook.load()) hook(stoppedContext.load(), slot);
}

// ---- clock ------------------------------------------------------------------------

namespace {
std::atomic<int64_t> clockFrequency{0};
}

void InitClock() {
    LARGE_INTEGER f{};
    if (QueryPerformanceFrequency(&f)) clockFrequency.store(f.QuadPart);
}

double ClockSeconds() {
    const int64_t frequency = clockFrequency.load(std::memory_order_relaxed);
    LARGE_INTEGER c{};
    if (frequency > 0 && QueryPerformanceCounter(&c))
        return static_cast<double>(static_cast<long double>(c.QuadPart) / static_cast<long double>(frequency));
    return GetTickCount() * 0.001;
}

// ---- tick timer ------------------------------------------------------------------

namespace {

std::atomic<UINT> tickTimerId{0};

// The timer the calling thread runs for; 0 on every other thread.
thread_local UINT tickThreadTimer = 0;

void TickTimerProc(UINT id, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    // Each timer thread raises itself once, on its first call.
    thread_local bool prepared = false;
    if (!prepared) {
        prepared = true;
        tickThreadTimer = id;
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        ReservePendingNotifications(512);
    }
    TickAllDevices();
}

}  // namespace

bool StartTickTimer() {
    if (tickTimerId.load() != 0) return true;
    // What the tick touches stays in memory: the lock and the list here, the
    // list's array and the devices in memory of their own (Hardware.h).
    kwin::LockStatic(&DriverLock, sizeof DriverLock);
    kwin::LockStatic(&DeviceList, sizeof DeviceList);
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR) return false;
    timeBeginPeriod(1);
    const UINT id = timeSetEvent(1, 1, TickTimerProc, 0, TIME_PERIODIC);
    if (id == 0) {
        timeEndPeriod(1);
        return false;
    }
    tickTimerId.store(id);
    return true;
}

void StopTickTimer() {
    const UINT id = tickTimerId.exchange(0);
    if (id == 0) return;
    // The tick thread may be waiting for DriverLock. Only a finish that came
    // inside a call (exit() in a signal handler) stops the timer holding it,
    // and it cannot wait: the thread is left to the end of the process.
    if (DriverLock.HeldOrAwaitedHere())
        kwin::AbandonTimer(id);
    else
        timeKillEvent(id);
    timeEndPeriod(1);
}

bool TickTimerRunning() { return tickTimerId.load() != 0; }

bool OnTickThread() { return tickThreadTimer != 0; }

// StopTickTimer takes the id away before it waits for the thread.
bool TickThreadStopping() { return tickThreadTimer != 0 && tickTimerId.load() != tickThreadTimer; }

void TickAllDevices() { TickAllDevicesAt(ClockSeconds()); }

void TickAllDevicesAt(double now) {
    DriverGuard guard(DriverLock);
    for (uint32_t i = 0; i < DeviceList.Count; ++i) DeviceList.Item(i)->Tick(now);
}
