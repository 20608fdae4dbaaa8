// The multimedia timer: its capabilities, the counted period references, the
// fault hooks, bad arguments and ids, the callback's arguments, the absolute
// 1 ms grid a periodic timer keeps (a late call skips ticks rather than drift
// or burst), and kills from outside, from inside the callback and of a timer
// with a long period. Waits poll with a deadline of seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "winapi.h"
#include "wintest.h"

namespace {

int64_t NowNs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Polls until pred holds; false after `seconds`.
template <class Pred>
bool WaitFor(Pred pred, double seconds = 10.0) {
    const int64_t end = NowNs() + int64_t(seconds * 1e9);
    while (!pred()) {
        if (NowNs() > end) return false;
        Sleep(1);
    }
    return true;
}

TEST(MmTimer, DevCaps) {
    TIMECAPS tc{};
    ASSERT_EQ(timeGetDevCaps(&tc, sizeof tc), TIMERR_NOERROR);
    EXPECT_EQ(tc.wPeriodMin, 1u);
    EXPECT_EQ(tc.wPeriodMax, 1000000u);
    EXPECT_EQ(sizeof tc, 8u);
    EXPECT_NE(timeGetDevCaps(&tc, sizeof tc - 1), TIMERR_NOERROR);
    EXPECT_NE(timeGetDevCaps(nullptr, sizeof tc), TIMERR_NOERROR);
}

TEST(MmTimer, PeriodReferencesAreCounted) {
    ASSERT_EQ(kwin::TimerPeriodRefs(1), 0);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);  // nothing to end
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(kwin::TimerPeriodRefs(1), 2);
    EXPECT_EQ(timeEndPeriod(2), TIMERR_NOCANDO);  // never begun
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
    EXPECT_EQ(kwin::TimerPeriodRefs(1), 0);
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
}

TEST(MmTimer, FailureHooks) {
    TIMECAPS tc{};
    kwin::SetTimerDevCapsFails(true);
    EXPECT_NE(timeGetDevCaps(&tc, sizeof tc), TIMERR_NOERROR);
    kwin::SetTimerDevCapsFails(false);
    EXPECT_EQ(timeGetDevCaps(&tc, sizeof tc), TIMERR_NOERROR);

    auto proc = [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
    kwin::SetTimerSetEventFails(true);
    EXPECT_EQ(timeSetEvent(1, 1, proc, 0, TIME_PERIODIC), 0u);
    kwin::SetTimerSetEventFails(false);
    UINT id = timeSetEvent(1, 1, proc, 0, TIME_PERIODIC);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

TEST(MmTimer, BadArgumentsAndIds) {
    auto proc = [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
    EXPECT_EQ(timeSetEvent(1, 1, nullptr, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(0, 1, proc, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timeKillEvent(123456), MMSYSERR_INVALPARAM);
}

struct Calls {
    std::mutex mutex;
    std::vector<UINT> ids, msgs;
    std::vector<DWORD_PTR> users, dw1s, dw2s;
    std::vector<int64_t> deadlines;
    std::atomic<int> count{0};
};

void RecordProc(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
    Calls* c = reinterpret_cast<Calls*>(user);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->ids.push_back(id);
        c->msgs.push_back(msg);
        c->users.push_back(user);
        c->dw1s.push_back(dw1);
        c->dw2s.push_back(dw2);
        c->deadlines.push_back(kwin::CurrentTickDeadlineNs());
    }
    ++c->count;
}

TEST(MmTimer, CallbackGetsTheStandardArguments) {
    Calls calls;
    DWORD_PTR user = reinterpret_cast<DWORD_PTR>(&calls);
    UINT id = timeSetEvent(1, 1, RecordProc, user, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return calls.count >= 5; }));
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
    std::lock_guard<std::mutex> lock(calls.mutex);
    for (size_t i = 0; i < calls.ids.size(); ++i) {
        EXPECT_EQ(calls.ids[i], id);
        EXPECT_EQ(calls.msgs[i], 0u);
        EXPECT_EQ(calls.users[i], user);
        EXPECT_EQ(calls.dw1s[i], 0u);
        EXPECT_EQ(calls.dw2s[i], 0u);
        EXPECT_NE(calls.deadlines[i], 0);
    }
    EXPECT_EQ(kwin::CurrentTickDeadlineNs(), 0);  // only inside a callback
}

// Every deadline lies on the 1 ms grid, no call starts before its deadline,
// and at each call every grid point since the first has had its call or been
// counted as skipped: nothing drifts, however late the calls come.
TEST(MmTimer, PeriodicTimerKeepsToAnAbsoluteGrid) {
    struct Call {
        int64_t deadline, started;
        kwin::TimerStats stats;  // as the call finds them
    };
    struct Grid {
        std::vector<Call> calls = std::vector<Call>(150);
        std::atomic<size_t> count{0};
    } grid;
    auto proc = [](UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        Grid& g = *reinterpret_cast<Grid*>(user);
        const size_t i = g.count.load(std::memory_order_relaxed);
        if (i == g.calls.size()) return;
        Call& c = g.calls[i];
        c.started = NowNs();
        c.deadline = kwin::CurrentTickDeadlineNs();
        if (!kwin::GetTimerStats(id, &c.stats)) c.stats = {~0ull, ~0ull, ~0ull};
        g.count.store(i + 1, std::memory_order_release);
    };
    UINT id = timeSetEvent(1, 1, proc, reinterpret_cast<DWORD_PTR>(&grid), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    const bool all = WaitFor([&] { return grid.count.load(std::memory_order_acquire) == grid.calls.size(); });
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    ASSERT_TRUE(all);

    const int64_t first = grid.calls.front().deadline;
    for (size_t i = 0; i < grid.calls.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "call " << i);
        const Call& c = grid.calls[i];
        if (i > 0) {
            EXPECT_GT(c.deadline, grid.calls[i - 1].deadline);
        }
        EXPECT_EQ((c.deadline - first) % 1000000, 0);
        EXPECT_GE(c.started, c.deadline);
        EXPECT_EQ(c.stats.ticks, i);
        EXPECT_EQ(int64_t(c.stats.ticks + c.stats.skipped), (c.deadline - first) / 1000000);
    }
}

// A callback that overruns by several periods is followed by one call at the
// next grid deadline after it returned, not by a burst of catch-up calls.
TEST(MmTimer, OverrunSkipsMissedTicks) {
    struct State {
        std::atomic<int> count{0};
        int64_t firstDeadline = 0, firstReturned = 0, secondDeadline = 0, secondStarted = 0;
        kwin::TimerStats stats{};  // as the second call finds them
    } s;
    auto proc = [](UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        State* s = reinterpret_cast<State*>(user);
        int n = s->count.load();
        if (n == 0) {
            s->firstDeadline = kwin::CurrentTickDeadlineNs();
            Sleep(6);
            s->firstReturned = NowNs();
        } else if (n == 1) {
            s->secondDeadline = kwin::CurrentTickDeadlineNs();
            s->secondStarted = NowNs();
            kwin::GetTimerStats(id, &s->stats);
        }
        s->count = n + 1;
    };
    UINT id = timeSetEvent(1, 1, proc, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return s.count >= 2; }));
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);

    EXPECT_GT(s.secondDeadline, s.firstReturned);
    EXPECT_GE(s.secondStarted, s.secondDeadline);
    EXPECT_EQ((s.secondDeadline - s.firstDeadline) % 1000000, 0);
    // Every grid point between the two calls is counted as skipped.
    EXPECT_GE(s.stats.skipped, 5u);
    EXPECT_EQ(int64_t(s.stats.skipped), (s.secondDeadline - s.firstDeadline) / 1000000 - 1);
    EXPECT_EQ(s.stats.ticks, 1u);
}

TEST(MmTimer, KillWaitsForARunningCallback) {
    struct State {
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
    } s;
    auto proc = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        State* s = reinterpret_cast<State*>(user);
        ++s->calls;
        if (s->inside.exchange(true)) return;
        Sleep(30);
        s->finished = true;
    };
    UINT id = timeSetEvent(1, 1, proc, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return s.inside.load(); }));
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_TRUE(s.finished);
    int calls = s.calls;
    Sleep(10);
    EXPECT_EQ(s.calls, calls);
}

TEST(MmTimer, KillFromInsideTheCallback) {
    struct State {
        std::atomic<int> calls{0};
        std::atomic<MMRESULT> killResult{~0u};
    } s;
    auto proc = [](UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        State* s = reinterpret_cast<State*>(user);
        if (++s->calls == 3) s->killResult = timeKillEvent(id);
    };
    UINT id = timeSetEvent(1, 1, proc, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return s.killResult.load() != ~0u; }));
    EXPECT_EQ(s.killResult, TIMERR_NOERROR);
    Sleep(10);
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(MmTimer, OneShotFiresOnceAndFreesItsId) {
    Calls calls;
    UINT id = timeSetEvent(5, 1, RecordProc, reinterpret_cast<DWORD_PTR>(&calls), TIME_ONESHOT);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return calls.count >= 1; }));
    kwin::TimerStats stats{};
    ASSERT_TRUE(WaitFor([&] { return !kwin::GetTimerStats(id, &stats); }));
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
    Sleep(15);
    EXPECT_EQ(calls.count, 1);
}

// A long period still lets a kill return promptly.
TEST(MmTimer, KillOfALongPeriodTimer) {
    auto proc = [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
    UINT id = timeSetEvent(60000, 1, proc, 0, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    int64_t t0 = NowNs();
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_LT(NowNs() - t0, int64_t(5) * 1000000000);
}

}  // namespace
