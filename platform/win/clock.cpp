// Performance counter, tick count and Sleep over CLOCK_MONOTONIC.
#include "winapi.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace {

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

extern "C" {

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return 0;
    frequency->QuadPart = 1000000000;
    return 1;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return 0;
    count->QuadPart = MonotonicNs();
    return 1;
}

DWORD GetTickCount(void) {
    return DWORD(uint64_t(MonotonicNs() / 1000000));
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec left;
    left.tv_sec = time_t(milliseconds / 1000);
    left.tv_nsec = long(milliseconds % 1000) * 1000000L;
    // A signal cuts nanosleep short; go on with what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // extern "C"
