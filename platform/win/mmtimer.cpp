// Multimedia timer: one thread per timer, sleeping to absolute deadlines on
// a grid of the timer's period. A late wake makes one call, then the timer
// goes on at the first grid deadline after the call returned; missed
// deadlines are counted, never made up in a burst.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lazy.h"
#include "unload.h"
#include "winapi.h"
#include "wintest.h"

namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;
// Longer sleeps are cut into pieces of this size (each still ending at an
// absolute time) so that a kill is noticed soon.
constexpr int64_t kStopCheckNs = 10 * 1000000;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t deadline) {
    timespec ts;
    ts.tv_sec = time_t(deadline / 1000000000);
    ts.tv_nsec = long(deadline % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Timer {
    UINT id = 0;
    int64_t periodNs = 0;
    bool periodic = false;
    LPTIMECALLBACK proc = nullptr;
    DWORD_PTR user = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ticks{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> skipped{0};
    // Joined or detached by whoever takes the timer out of the registry.
    std::thread thread;
};

// Not a static object: timer threads may outlive static destruction. It goes
// only when the library that holds this code unloads (ReleaseTimerState).
struct Registry {
    std::mutex mutex;
    std::map<UINT, std::shared_ptr<Timer>> timers;
    UINT lastId = 0;
    std::map<UINT, int> periodRefs;
};

constinit kelvane::Lazy<Registry> gRegistry;

Registry& Reg() { return gRegistry.Get(); }

std::atomic<bool> gDevCapsFails{false};
std::atomic<bool> gSetEventFails{false};

thread_local Timer* tCurrentTimer = nullptr;
thread_local int64_t tDeadlineNs = 0;

// Takes the timer out of the registry; the caller then owns its thread.
std::shared_ptr<Timer> Unregister(UINT id) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.timers.find(id);
    if (it == reg.timers.end()) return nullptr;
    std::shared_ptr<Timer> t = std::move(it->second);
    reg.timers.erase(it);
    return t;
}

void RunTimer(std::shared_ptr<Timer> t) {
    tCurrentTimer = t.get();
    const int64_t period = t->periodNs;
    int64_t deadline = NowNs() + period;
    while (!t->stop.load(std::memory_order_acquire)) {
        int64_t now = NowNs();
        if (now < deadline) {
            SleepUntilNs(deadline - now > kStopCheckNs ? now + kStopCheckNs : deadline);
            continue;
        }
        if (now - deadline >= period) t->late.fetch_add(1, std::memory_order_relaxed);
        tDeadlineNs = deadline;
        t->proc(t->id, 0, t->user, 0, 0);
        tDeadlineNs = 0;
        t->ticks.fetch_add(1, std::memory_order_relaxed);
        if (!t->periodic) break;

        // Next deadline: the first grid point after now.
        int64_t after = NowNs();
        int64_t next = deadline + period;
        if (next <= after) {
            int64_t missed = (after - deadline) / period;
            t->skipped.fetch_add(uint64_t(missed), std::memory_order_relaxed);
            next = deadline + (missed + 1) * period;
        }
        deadline = next;
    }
    tCurrentTimer = nullptr;
    // A one-shot timer that fired removes itself unless a kill got there first.
    if (!t->periodic) {
        std::shared_ptr<Timer> self = Unregister(t->id);
        if (self) self->thread.detach();
    }
}

}  // namespace

extern "C" {

MMRESULT timeGetDevCaps(TIMECAPS* ptc, UINT cbtc) {
    if (gDevCapsFails.load()) return TIMERR_NOCANDO;
    if (!ptc || cbtc != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
    ptc->wPeriodMin = kPeriodMin;
    ptc->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

// The kernel's high-resolution timers need no system-wide setting; the
// references are only counted so that unbalanced calls are refused.
MMRESULT timeBeginPeriod(UINT uPeriod) {
    if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
    try {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        ++reg.periodRefs[uPeriod];
        return TIMERR_NOERROR;
    } catch (...) {
        return TIMERR_NOCANDO;
    }
}

MMRESULT timeEndPeriod(UINT uPeriod) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.periodRefs.find(uPeriod);
    if (it == reg.periodRefs.end()) return TIMERR_NOCANDO;
    if (--it->second == 0) reg.periodRefs.erase(it);
    return TIMERR_NOERROR;
}

UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent) {
    (void)uResolution;  // every timer runs on a 1 ns clock
    if (gSetEventFails.load()) return 0;
    if (!lpTimeProc || uDelay < kPeriodMin || uDelay > kPeriodMax) return 0;
    try {
        auto t = std::make_shared<Timer>();
        t->periodNs = int64_t(uDelay) * 1000000;
        t->periodic = (fuEvent & TIME_PERIODIC) != 0;
        t->proc = lpTimeProc;
        t->user = dwUser;

        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        do {
            ++reg.lastId;
        } while (reg.lastId == 0 || reg.timers.count(reg.lastId));
        t->id = reg.lastId;
        reg.timers[t->id] = t;

        // The timer thread takes no signals meant for the process.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            t->thread = std::thread(RunTimer, t);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            reg.timers.erase(t->id);
            return 0;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t->id;
    } catch (...) {
        return 0;
    }
}

MMRESULT timeKillEvent(UINT uTimerID) {
    std::shared_ptr<Timer> t = Unregister(uTimerID);
    if (!t) return MMSYSERR_INVALPARAM;
    t->stop.store(true, std::memory_order_release);
    if (tCurrentTimer == t.get()) {
        // Killed from its own callback: the thread ends when the callback returns.
        t->thread.detach();
    } else {
        t->thread.join();
    }
    return TIMERR_NOERROR;
}

}  // extern "C"

namespace kwin {

MMRESULT AbandonTimer(UINT timerId) {
    std::shared_ptr<Timer> t = Unregister(timerId);
    if (!t) return MMSYSERR_INVALPARAM;
    t->stop.store(true, std::memory_order_release);
    t->thread.detach();  // the thread holds the timer itself
    return TIMERR_NOERROR;
}

void ReleaseTimerState() {
    Registry* reg = gRegistry.Peek();
    if (!reg) return;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        if (!reg->timers.empty()) return;  // a timer still runs: its thread needs the registry
    }
    gRegistry.Release();
}

bool GetTimerStats(UINT timerId, TimerStats* out) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.timers.find(timerId);
    if (it == reg.timers.end() || !out) return false;
    const Timer& t = *it->second;
    out->ticks = t.ticks.load(std::memory_order_relaxed);
    out->late = t.late.load(std::memory_order_relaxed);
    out->skipped = t.skipped.load(std::memory_order_relaxed);
    return true;
}

int64_t CurrentTickDeadlineNs() {
    return tDeadlineNs;
}

void SetTimerDevCapsFails(bool fails) {
    gDevCapsFails.store(fails);
}

void SetTimerSetEventFails(bool fails) {
    gSetEventFails.store(fails);
}

int TimerPeriodRefs(UINT period) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.periodRefs.find(period);
    return it == reg.periodRefs.end() ? 0 : it->second;
}

}  // namespace kwin
