// Thread priority. TIME_CRITICAL asks for the highest real-time priority the
// process may take; where that is refused the thread stays ordinary but
// with the smallest timer slack, so its timed sleeps still end on time.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>

#include "memlock.h"
#include "winapi.h"
#include "wintest.h"

namespace {

HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

std::atomic<bool> gRealTimeAllowed{true};
std::atomic<kwin::PriorityMode> gLastTimeCritical{kwin::PriorityMode::Normal};
thread_local kwin::PriorityMode tMode = kwin::PriorityMode::Normal;

// A real-time thread must not stall on a page fault in its own stack. Only
// that stack is locked here: the rest of the process belongs to the caller,
// and the data the thread works on is locked by its owner (memlock.h).
constexpr std::size_t kStackHeadroom = 256 * 1024;

bool SetFifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return priority > 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

kwin::PriorityMode RaiseToTimeCritical() {
    if (gRealTimeAllowed.load()) {
        // Without privilege, RLIMIT_RTPRIO may still grant a lower real-time priority.
        int max = sched_get_priority_max(SCHED_FIFO);
        rlimit limit{};
        bool ok = SetFifo(max);
        if (!ok && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur < rlim_t(max))
            ok = SetFifo(int(limit.rlim_cur));
        if (ok) {
            (void)kwin::LockThreadStack(kStackHeadroom);
            return kwin::PriorityMode::RealTime;
        }
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return kwin::PriorityMode::LowSlack;
}

void BackToNormal() {
    kwin::UnlockThreadStack();
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    (void)prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // 0: the default slack
}

}  // namespace

extern "C" {

HANDLE GetCurrentThread(void) {
    return kCurrentThread;
}

// Only the calling thread can be changed. Priorities other than
// TIME_CRITICAL all mean ordinary scheduling here.
BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThread) return 0;
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
        tMode = RaiseToTimeCritical();
        gLastTimeCritical.store(tMode);
    } else if (tMode != kwin::PriorityMode::Normal) {
        BackToNormal();
        tMode = kwin::PriorityMode::Normal;
    }
    return 1;
}

}  // extern "C"

namespace kwin {

PriorityMode ThreadPriorityMode() {
    return tMode;
}

PriorityMode LastTimeCriticalMode() {
    return gLastTimeCritical.load();
}

void SetRealTimeAllowed(bool allowed) {
    gRealTimeAllowed.store(allowed);
}

const char* PriorityModeName(PriorityMode mode) {
    switch (mode) {
    case PriorityMode::Normal: return "normal";
    case PriorityMode::LowSlack: return "normal, timer slack 1 ns";
    case PriorityMode::RealTime: return "real-time (SCHED_FIFO)";
    }
    return "?";
}

}  // namespace kwin
