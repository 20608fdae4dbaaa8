// Hooks and statistics of the operating-system services, for tests and
// benchmarks only. The library itself needs none of this.
#pragma once

#include <stdint.h>

#include "winapi.h"

namespace kwin {

// ---- multimedia timer ----------------------------------------------------
struct TimerStats {
    uint64_t ticks;    // callbacks made
    uint64_t late;     // callbacks that started after the following deadline had passed
    uint64_t skipped;  // deadlines of the grid that got no callback
};

// Stats of a timer that still exists (not killed, one-shot not yet fired).
bool GetTimerStats(UINT timerId, TimerStats* out);

// Inside a timer callback: the grid deadline this call was made for
// (CLOCK_MONOTONIC nanoseconds, as QueryPerformanceCounter). 0 elsewhere.
int64_t CurrentTickDeadlineNs();

// Make timeGetDevCaps / timeSetEvent fail, as on a system without a
// multimedia timer.
void SetTimerDevCapsFails(bool fails);
void SetTimerSetEventFails(bool fails);

// Outstanding timeBeginPeriod calls for that period.
int TimerPeriodRefs(UINT period);

// ---- thread priority -----------------------------------------------------
enum class PriorityMode {
    Normal,    // ordinary scheduling, default timer slack
    LowSlack,  // ordinary scheduling, timer slack 1 ns (real-time refused)
    RealTime,  // SCHED_FIFO at the highest priority allowed, its stack locked
};

// What SetThreadPriority obtained for the calling thread.
PriorityMode ThreadPriorityMode();

// What the most recent TIME_CRITICAL request of any thread obtained
// (Normal when there was none).
PriorityMode LastTimeCriticalMode();

// false: TIME_CRITICAL behaves as if real-time scheduling were refused.
void SetRealTimeAllowed(bool allowed);

const char* PriorityModeName(PriorityMode mode);

}  // namespace kwin
