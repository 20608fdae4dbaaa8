// The platform clock: the performance counter counts nanoseconds and never
// goes back, the tick count keeps pace with it, and Sleep lasts its whole
// time through signals. Spans are bounded from below (a stall only makes them
// longer), and against each other where both are measured.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "winapi.h"

namespace {

int64_t Qpc() {
    LARGE_INTEGER c;
    EXPECT_TRUE(QueryPerformanceCounter(&c));
    return c.QuadPart;
}

TEST(Clock, CounterIsNanosecondsAndMonotonic) {
    LARGE_INTEGER f;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));

    int64_t prev = Qpc();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = Qpc();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

// The tick counts are read inside the counter readings, so a stall anywhere
// widens both spans alike.
TEST(Clock, TickCountFollowsTheCounter) {
    int64_t c0 = Qpc();
    DWORD t0 = GetTickCount();
    Sleep(30);
    DWORD t1 = GetTickCount();
    int64_t c1 = Qpc();
    // Unsigned difference: correct across the 2^32 wrap too.
    DWORD ticks = t1 - t0;
    EXPECT_GE(c1 - c0, 30 * 1000000);
    EXPECT_GE(ticks, 29u);
    EXPECT_LE(int64_t(ticks), (c1 - c0) / 1000000 + 1);
}

void NoOp(int) {}

// A signal must not cut the sleep short.
TEST(Clock, SleepLastsThroughSignals) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = NoOp;  // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::atomic<bool> started{false};
    int64_t slept = 0;
    std::thread sleeper([&] {
        started = true;
        int64_t t0 = Qpc();
        Sleep(60);
        slept = Qpc() - t0;
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
        Sleep(5);
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 60 * 1000000);
}

}  // namespace
