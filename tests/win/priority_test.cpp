// Thread priority: the current thread's pseudo handle; TIME_CRITICAL as
// real-time FIFO scheduling where the machine allows it, else as a timer
// slack of 1 ns; NORMAL gives the thread its old scheduling and slack back.
// Each case runs on a fresh thread, so that no test thread keeps what it set.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <thread>

#include "winapi.h"
#include "wintest.h"

namespace {

struct Observed {
    BOOL result = 0;
    kwin::PriorityMode mode = kwin::PriorityMode::Normal;
    int policy = -1;
    int priority = -1;
    long slack = -1;
};

Observed Observe() {
    Observed o;
    o.mode = kwin::ThreadPriorityMode();
    sched_param param{};
    pthread_getschedparam(pthread_self(), &o.policy, &param);
    o.priority = param.sched_priority;
    o.slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return o;
}

// Runs on a thread of its own, so that no test thread keeps a changed priority.
template <class Fn>
Observed OnFreshThread(Fn fn) {
    Observed o;
    std::thread([&] {
        BOOL r = fn();
        o = Observe();
        o.result = r;
    }).join();
    return o;
}

TEST(Priority, CurrentThreadIsAPseudoHandle) {
    EXPECT_NE(GetCurrentThread(), nullptr);
    HANDLE mine = GetCurrentThread();
    HANDLE other = nullptr;
    std::thread([&] { other = GetCurrentThread(); }).join();
    EXPECT_EQ(mine, other);
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_TIME_CRITICAL));
}

TEST(Priority, TimeCriticalWhereRealTimeIsRefused) {
    kwin::SetRealTimeAllowed(false);
    Observed o = OnFreshThread([] { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); });
    kwin::SetRealTimeAllowed(true);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.mode, kwin::PriorityMode::LowSlack);
    EXPECT_EQ(o.policy, SCHED_OTHER);
    EXPECT_EQ(o.slack, 1);
    EXPECT_EQ(kwin::LastTimeCriticalMode(), kwin::PriorityMode::LowSlack);
}

TEST(Priority, TimeCriticalTakesTheBestModeOnOffer) {
    Observed o = OnFreshThread([] { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); });
    EXPECT_TRUE(o.result);
    EXPECT_EQ(kwin::LastTimeCriticalMode(), o.mode);
    if (o.mode == kwin::PriorityMode::RealTime) {
        EXPECT_EQ(o.policy, SCHED_FIFO);
        EXPECT_GT(o.priority, 0);
    } else {
        EXPECT_EQ(o.mode, kwin::PriorityMode::LowSlack);
        EXPECT_EQ(o.slack, 1);
    }
    std::printf("time-critical priority here: %s\n", kwin::PriorityModeName(o.mode));
}

TEST(Priority, NormalUndoesTimeCritical) {
    for (bool realTime : {false, true}) {
        kwin::SetRealTimeAllowed(realTime);
        Observed before = OnFreshThread([] { return BOOL(1); });
        Observed o = OnFreshThread([] {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        });
        EXPECT_TRUE(o.result);
        EXPECT_EQ(o.mode, kwin::PriorityMode::Normal);
        EXPECT_EQ(o.policy, SCHED_OTHER);
        EXPECT_EQ(o.slack, before.slack);
    }
    kwin::SetRealTimeAllowed(true);
}

}  // namespace
