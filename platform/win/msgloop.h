// Per-thread message loop: timers and posted calls that run only while their
// thread runs its loop (inside Qt's event loop wherever a Qt application runs
// on the thread, or through ProcessMessages / RunFor for plain callers and
// tests).
#pragma once

#include <cstdint>
#include <functional>

namespace msgloop {

// Loop time in milliseconds (monotonic, or the test clock when one is set).
int64_t NowMs();

// Replaces the loop clock of every thread (nullptr: the monotonic clock).
// With a test clock, RunFor does not sleep: tests move the clock and call
// ProcessMessages.
void SetTestClock(int64_t (*now)());

// Runs, on the calling thread, every posted call and every timer that is due
// now, each at most once. Returns the number of handlers run. Never blocks.
int ProcessMessages();

// Runs the calling thread's loop for durationMs of loop time, sleeping until
// the next timer is due or a call is posted.
void RunFor(int64_t durationMs);

// Runs the calling thread's loop until Quit() is called on this thread.
void Run();
void Quit();

// Queues fn on the calling thread's loop.
void Post(std::function<void()> fn);

// A handle to a thread's loop that other threads may post to.
class LoopRef {
public:
    static LoopRef Current();
    void Post(std::function<void()> fn) const;  // thread-safe
    bool IsCurrentThread() const;

private:
    void* loop_ = nullptr;
};

// Milliseconds until the calling thread's next timer is due (0 when due or a
// call is pending), or -1 when nothing is scheduled.
int64_t NextDueInMs();

// Called (from any thread) whenever the calling thread's loop gets new work
// or its schedule changes; the form library uses it to wake Qt's loop.
void SetWakeHandler(std::function<void()> wake);

// The form library's hook that lets an event loop running on the calling
// thread (a Qt application of the caller's own) drive this thread's loop.
// AttachToEventLoop calls it; every new LoopTimer does so first, and so does
// every exported function of the library, so a caller's application made
// after the library's first timers is picked up at the library's next call.
// The hook must be cheap once attached and must not throw.
void SetAttachHook(void (*hook)());
void AttachToEventLoop();

// A timer of the thread that creates it, like the form library's TTimer:
// enabled from creation, interval 1000 ms until changed; setting the
// interval or enabling it restarts the period. The handler runs on the
// owning thread's loop; it may delete the timer.
class LoopTimer {
public:
    LoopTimer();
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void SetInterval(uint32_t ms);
    uint32_t Interval() const;
    void SetEnabled(bool enabled);
    bool Enabled() const;
    void SetOnTimer(std::function<void()> handler);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace msgloop
