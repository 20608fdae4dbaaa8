// The library's one lock, its clock, and the 1 ms tick timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Re-entrant lock serialising the tick thread and the caller's thread over
// the device list, every device and motor, the command buffers and the USB
// handles. Motor-stopped notifications raised while it is held are delivered
// by the raising thread after its outermost release, in the order raised,
// with the lock free.
class DriverLockType {
public:
    void lock();
    void unlock();
    bool try_lock();
    bool HeldByCurrentThread() const;
    // Held by the calling thread, or being waited for by it: a thread that a
    // signal handler interrupts there must not wait for the tick thread,
    // which may be waiting for the lock itself.
    bool HeldOrAwaitedHere() const;

private:
    // The holder's number (one per thread), 0 while free. One atomic
    // operation takes the lock and one gives it back, so a signal handler
    // finds it held by its thread or not, never half taken.
    std::atomic<uint32_t> owner_{0};
};

extern DriverLockType DriverLock;

using DriverGuard = std::lock_guard<DriverLockType>;

// Raises the motor-stopped notification for a slot: queued while this thread
// holds DriverLock, else delivered at once.
void RaiseMotorStopped(int slot);

// The notifications the calling thread holds back until its release of
// DriverLock, and dropping the ones raised since that count was taken (a pass
// that is undone raises them again).
std::size_t PendingNotificationCount();
void DropPendingNotifications(std::size_t count);

// Makes sure the calling thread's notification queue can take n entries
// without allocating (the tick thread calls it once).
void ReservePendingNotifications(std::size_t n);

// Gives the calling thread's notification queue back (at unload).
void ReleasePendingNotifications();

// ---- clock --------------------------------------------------------------------

void InitClock();
double ClockSeconds();

// ---- tick timer --------------------------------------------------------------

// The timer's period: one pass over the devices each millisecond.
inline constexpr double TickPeriodSeconds = 0.001;

bool StartTickTimer();
void StopTickTimer();
bool TickTimerRunning();
// Whether the calling thread is a tick timer's thread, and whether its timer
// is being (or has been) stopped.
bool OnTickThread();
bool TickThreadStopping();
void TickAllDevices();
// One pass at a given clock time (every device and motor sees the same now).
void TickAllDevicesAt(double now);
