// The message loop and its timers, on a test clock moved by hand: a period
// counted from the last firing, changes that restart or stop it, a late loop
// that fires once and goes on from then, handlers that delete, create or
// replace timers, posted calls in order (also from a nested pass), the wake
// handler, one loop per thread, and the hook that a caller's event loop
// attaches by. The last cases run on the real clock: a post from another
// thread wakes a running loop, and a timer may be deleted on another thread.
#include "msgloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using msgloop::LoopTimer;

std::atomic<int64_t> gNow{0};
int64_t TestNow() {
    return gNow.load();
}

// Loop time is the test clock, moved by hand.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 1000;
        msgloop::SetTestClock(TestNow);
        while (msgloop::ProcessMessages() > 0) {
        }
    }
    void TearDown() override {
        msgloop::SetWakeHandler(nullptr);
        msgloop::SetTestClock(nullptr);
    }

    // Moves the clock in steps, running the loop at each step.
    void Advance(int64_t ms, int64_t step = 10) {
        for (int64_t done = 0; done < ms; done += step) {
            gNow += std::min(step, ms - done);
            msgloop::ProcessMessages();
        }
    }
    int64_t Elapsed() const { return gNow - 1000; }
};

TEST_F(LoopTest, TimerFiresOncePerInterval) {
    LoopTimer timer;
    std::vector<int64_t> fired;
    timer.SetOnTimer([&] { fired.push_back(Elapsed()); });
    timer.SetInterval(250);
    EXPECT_EQ(timer.Interval(), 250u);
    EXPECT_TRUE(timer.Enabled());
    Advance(1000);
    EXPECT_EQ(fired, (std::vector<int64_t>{250, 500, 750, 1000}));
}

TEST_F(LoopTest, DefaultIntervalIsOneSecond) {
    LoopTimer timer;
    int fired = 0;
    timer.SetOnTimer([&] { ++fired; });
    Advance(999);
    EXPECT_EQ(fired, 0);
    Advance(1);
    EXPECT_EQ(fired, 1);
}

// Each case changes the timer at 100 ms into a 250 ms period; the timer must
// then fire at the given loop times within 1200 ms.
TEST_F(LoopTest, ChangesRestartOrStopThePeriod) {
    struct Case {
        const char* name;
        void (*change)(LoopTimer&);
        std::vector<int64_t> fired;
    };
    const Case cases[] = {
        {"disabled", [](LoopTimer& t) { t.SetEnabled(false); }, {}},
        {"interval 500", [](LoopTimer& t) { t.SetInterval(500); }, {600, 1100}},
        {"interval 0", [](LoopTimer& t) { t.SetInterval(0); }, {}},
        {"same interval", [](LoopTimer& t) { t.SetInterval(250); }, {250, 500, 750, 1000}},
        {"enabled again", [](LoopTimer& t) { t.SetEnabled(false); t.SetEnabled(true); }, {350, 600, 850, 1100}},
        {"already enabled", [](LoopTimer& t) { t.SetEnabled(true); }, {250, 500, 750, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t start = gNow;
        LoopTimer timer;
        std::vector<int64_t> fired;
        timer.SetOnTimer([&] { fired.push_back(gNow - start); });
        timer.SetInterval(250);
        Advance(100);
        c.change(timer);
        Advance(1100);
        EXPECT_EQ(fired, c.fired);
    }
}

TEST_F(LoopTest, TimerWithoutHandlerStartsWhenItGetsOne) {
    LoopTimer timer;
    timer.SetInterval(250);
    EXPECT_EQ(msgloop::NextDueInMs(), -1);
    Advance(400);
    int fired = 0;
    timer.SetOnTimer([&] { ++fired; });
    EXPECT_EQ(msgloop::NextDueInMs(), 250);
    Advance(240);
    EXPECT_EQ(fired, 0);
    Advance(10);
    EXPECT_EQ(fired, 1);
}

TEST_F(LoopTest, LateLoopFiresOnceThenResumesFromNow) {
    LoopTimer timer;
    std::vector<int64_t> fired;
    timer.SetOnTimer([&] { fired.push_back(Elapsed()); });
    timer.SetInterval(250);
    gNow += 1130;  // more than four periods without a pass
    EXPECT_EQ(msgloop::ProcessMessages(), 1);
    EXPECT_EQ(msgloop::ProcessMessages(), 0);
    Advance(500);
    EXPECT_EQ(fired, (std::vector<int64_t>{1130, 1380, 1630}));
}

TEST_F(LoopTest, SlightlyLateLoopKeepsThePeriod) {
    LoopTimer timer;
    std::vector<int64_t> fired;
    timer.SetOnTimer([&] { fired.push_back(Elapsed()); });
    timer.SetInterval(250);
    Advance(1000, 40);  // passes at 40, 80, ... 240, 280, ...
    EXPECT_EQ(fired, (std::vector<int64_t>{280, 520, 760, 1000}));
}

TEST_F(LoopTest, HandlersMayDeleteAndCreateTimers) {
    auto self = std::make_unique<LoopTimer>();
    auto other = std::make_unique<LoopTimer>();
    std::unique_ptr<LoopTimer> created;
    std::vector<std::string> fired;
    // Both are due in the same pass; the first deletes itself and the other.
    self->SetInterval(100);
    self->SetOnTimer([&] {
        fired.push_back("self");
        self.reset();
        other.reset();
        created = std::make_unique<LoopTimer>();
        created->SetInterval(100);
        created->SetOnTimer([&] { fired.push_back("created"); });
    });
    other->SetInterval(100);
    other->SetOnTimer([&] { fired.push_back("other"); });
    gNow += 100;
    EXPECT_EQ(msgloop::ProcessMessages(), 1);
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"self"}));
    Advance(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"self", "created"}));
}

TEST_F(LoopTest, HandlerMayReplaceItselfWhileRunning) {
    LoopTimer timer;
    std::vector<int> fired;
    timer.SetInterval(100);
    timer.SetOnTimer([&, captured = std::string("keep me alive")] {
        fired.push_back(1);
        timer.SetOnTimer([&] { fired.push_back(2); });
        EXPECT_EQ(captured, "keep me alive");
    });
    Advance(200);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(LoopTest, PostedCallsRunInOrderOncePerPass) {
    std::vector<int> ran;
    msgloop::Post([&] { ran.push_back(1); });
    msgloop::Post([&] {
        ran.push_back(2);
        msgloop::Post([&] { ran.push_back(4); });  // waits for the next pass
    });
    msgloop::LoopRef::Current().Post([&] { ran.push_back(3); });
    EXPECT_EQ(msgloop::NextDueInMs(), 0);
    EXPECT_EQ(msgloop::ProcessMessages(), 3);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(msgloop::ProcessMessages(), 1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(msgloop::NextDueInMs(), -1);
}

// A handler that runs the loop itself (a modal window) keeps the order.
TEST_F(LoopTest, NestedPassKeepsTheOrder) {
    std::vector<int> ran;
    msgloop::Post([&] {
        ran.push_back(1);
        msgloop::ProcessMessages();
    });
    msgloop::Post([&] { ran.push_back(2); });
    msgloop::Post([&] { ran.push_back(3); });
    msgloop::ProcessMessages();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(LoopTest, NextDueInMs) {
    EXPECT_EQ(msgloop::NextDueInMs(), -1);
    LoopTimer a, b;
    a.SetOnTimer([] {});
    a.SetInterval(250);
    b.SetOnTimer([] {});
    b.SetInterval(100);
    EXPECT_EQ(msgloop::NextDueInMs(), 100);
    gNow += 60;
    EXPECT_EQ(msgloop::NextDueInMs(), 40);
    b.SetEnabled(false);
    EXPECT_EQ(msgloop::NextDueInMs(), 190);
    gNow += 500;
    EXPECT_EQ(msgloop::NextDueInMs(), 0);
}

TEST_F(LoopTest, WakeHandlerHearsOfNewWork) {
    std::atomic<int> wakes{0};
    msgloop::SetWakeHandler([&] { ++wakes; });
    msgloop::Post([] {});
    EXPECT_EQ(wakes, 1);

    msgloop::LoopRef ref = msgloop::LoopRef::Current();
    std::thread([&] {
        EXPECT_FALSE(ref.IsCurrentThread());
        ref.Post([] {});
    }).join();
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(ref.IsCurrentThread());

    int before = wakes;
    {
        LoopTimer timer;
        timer.SetOnTimer([] {});
        EXPECT_GT(wakes, before);
        before = wakes;
        timer.SetInterval(50);
        EXPECT_GT(wakes, before);
    }
    EXPECT_EQ(msgloop::ProcessMessages(), 2);
}

TEST_F(LoopTest, LoopsArePerThread) {
    LoopTimer mine;
    int mineFired = 0;
    mine.SetInterval(10);
    mine.SetOnTimer([&] { ++mineFired; });
    gNow += 100;
    int otherRan = 0;
    std::thread([&] {
        msgloop::Post([&] { ++otherRan; });
        EXPECT_EQ(msgloop::ProcessMessages(), 1);  // not the main thread's timer
    }).join();
    EXPECT_EQ(otherRan, 1);
    EXPECT_EQ(mineFired, 0);
    msgloop::ProcessMessages();
    EXPECT_EQ(mineFired, 1);
}

TEST_F(LoopTest, PostToAFinishedThreadIsDropped) {
    msgloop::LoopRef ref;
    std::thread([&] { ref = msgloop::LoopRef::Current(); }).join();
    bool ran = false;
    ref.Post([&] { ran = true; });
    msgloop::LoopRef().Post([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(msgloop::LoopRef().IsCurrentThread());
}

// The hook that lets a caller's event loop drive the loop is asked first by
// every new timer, on the timer's thread, and by AttachToEventLoop.
std::vector<std::thread::id> gAttachCalls;
void RecordAttach() { gAttachCalls.push_back(std::this_thread::get_id()); }

TEST_F(LoopTest, NewTimersAskTheAttachHookOnTheirThread) {
    gAttachCalls.clear();
    msgloop::SetAttachHook(RecordAttach);
    { LoopTimer timer; }
    std::thread::id other;
    std::thread([&] {
        other = std::this_thread::get_id();
        LoopTimer timer;
    }).join();
    msgloop::AttachToEventLoop();
    msgloop::SetAttachHook(nullptr);
    { LoopTimer timer; }
    msgloop::AttachToEventLoop();
    EXPECT_EQ(gAttachCalls, (std::vector<std::thread::id>{std::this_thread::get_id(), other,
                                                         std::this_thread::get_id()}));
}

// ---- the real clock -------------------------------------------------------

int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST(LoopRealClock, PostFromAnotherThreadWakesRunFor) {
    msgloop::LoopRef ref = msgloop::LoopRef::Current();
    int64_t t0 = SteadyMs();
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ref.Post([] { msgloop::Quit(); });
    });
    msgloop::RunFor(10000);
    poster.join();
    EXPECT_LT(SteadyMs() - t0, 5000);
}

TEST(LoopRealClock, RunUntilQuit) {
    LoopTimer timer;
    int fired = 0;
    timer.SetInterval(5);
    timer.SetOnTimer([&] {
        if (++fired == 3) msgloop::Quit();
    });
    msgloop::Run();
    EXPECT_EQ(fired, 3);
}

TEST(LoopRealClock, RunForRunsTimersForItsDuration) {
    LoopTimer timer;
    int fired = 0;
    timer.SetInterval(5);
    timer.SetOnTimer([&] { ++fired; });
    int64_t t0 = SteadyMs();
    msgloop::RunFor(30);
    EXPECT_GE(SteadyMs() - t0, 30);
    EXPECT_GE(fired, 1);
}

// Devices own timers; deleting one on another thread while its loop runs
// must be safe.
TEST(LoopRealClock, TimerDeletedOnAnotherThread) {
    auto timer = std::make_unique<LoopTimer>();
    std::atomic<int> fired{0};
    timer->SetInterval(1);
    timer->SetOnTimer([&] { ++fired; });
    std::thread deleter([&] {
        while (fired == 0) std::this_thread::yield();
        timer.reset();
    });
    msgloop::LoopRef ref = msgloop::LoopRef::Current();
    std::thread quitter([&] {
        deleter.join();
        ref.Post([] { msgloop::Quit(); });
    });
    msgloop::Run();
    quitter.join();
    EXPECT_EQ(timer, nullptr);
    int after = fired;
    msgloop::RunFor(10);
    EXPECT_EQ(fired, after);
}

}  // namespace
