// Callers with several threads on two controllers: one thread closes and
// opens, another enumerates, closes all and runs its message loop (so the
// reconnect timers of the devices it listed fire on it), a third queries; in
// the last rows a fourth moves, stops and releases motors and a fifth unplugs
// and replugs a controller from outside. Judged by what a caller needs
// afterwards: every controller opens again and none is held after Exit. The
// ThreadSanitizer build runs the same rows, where any unguarded access to
// shared state fails the run. Last, a host that answers the motor-stopped
// event on the tick thread by enumerating, beside a CloseAllDevices that
// stops the tick timer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "bus_fixture.h"

namespace conn {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Workload {
    const char* name;
    bool closeAll;  // CloseAllDevices beside the enumerations
    bool moves;     // a thread that moves, stops, zeroes and releases motors
    bool unplugs;   // a thread that unplugs and replugs S1
};

void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

const Workload kWorkloads[] = {
    {"CloseAndOpenBesideRefreshAndQueries", false, false, false},
    {"CloseAllBesideCloseAndOpenAndQueries", true, false, false},
    {"LifecycleQueriesMovesAndUnplugs", true, true, true},
};

// How long the threads run together: long enough for every row to have
// failed within it before the lifecycle was serialised.
constexpr auto kRunFor = std::chrono::milliseconds(1500);

class ThreadsFixture : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // Real loop time: the enumerating thread runs its reconnect timers.
        msgloop::SetTestClock(nullptr);
    }

    void TearDown() override {
        BusTest::TearDown();
        msgloop::SetTestClock(LoopNow);
    }

    // Runs each body in a loop on a thread of its own until the time is up;
    // each thread counts its passes. A thread that does not come back within
    // 30 s is a deadlock: the run ends there.
    std::vector<long> RunTogether(const std::vector<std::function<void(long)>>& bodies) {
        std::atomic<bool> stop{false};
        std::atomic<int> done{0};
        std::vector<long> passes(bodies.size(), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            threads.emplace_back([&, i] {
                for (long n = 0; !stop.load(); ++n) {
                    bodies[i](n);
                    passes[i] = n + 1;
                }
                done.fetch_add(1);
            });
        }
        std::this_thread::sleep_for(kRunFor);
        stop.store(true);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
        while (done.load() < static_cast<int>(threads.size())) {
            if (SteadyClock::now() > deadline) {
                std::fprintf(stderr, "threads still inside the library after 30 s: deadlock\n");
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::thread& t : threads) t.join();
        return passes;
    }

    // S0 and S1 listed, each with a quick motor saved with its controller
    // (so that it comes back after every CloseAllDevices): M0 and M1.
    void PlugTwoWithMotors() {
        Plug("S0", "QARN-TEVO", {}, 0);
        Plug("S1", "QARN-dq5", {}, 1);
        ASSERT_EQ(RefreshDevices(), 2);
        SMotorInfo motor = SlowMotor(1, "M0");
        motor.Accel = 2;
        motor.MinStepTime = motor.MaxStepTime = 1;
        ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
        std::strcpy(motor.MotorName, "M1");
        ASSERT_EQ(SM_Setup(1, -1, &motor), 0);
    }

    // Both plugged and found; each closes, lets go of its controller and
    // opens again; after Exit neither is held.
    static void ExpectBothOpenAgainAndFreeAfterExit() {
        ASSERT_EQ(RefreshDevices(), 2);
        for (unsigned dev = 0; dev < 2; ++dev) {
            char serial[64] = {};
            ASSERT_TRUE(GetDeviceSernum(dev, serial, sizeof serial));
            SCOPED_TRACE(serial);
            EXPECT_TRUE(OpenDevice(dev));
            EXPECT_TRUE(CheckDeviceConnection(dev));
            EXPECT_TRUE(ftsim::IsHeld(serial));
            EXPECT_TRUE(CloseDevice(dev));
            EXPECT_FALSE(ftsim::IsHeld(serial)) << "closed, yet still held";
            EXPECT_TRUE(OpenDevice(dev)) << "it must open again";
            EXPECT_TRUE(CheckDeviceConnection(dev));
            EXPECT_EQ(SM_GetCount(dev), 1);
        }
        Exit();
        EXPECT_FALSE(ftsim::IsHeld("S0"));
        EXPECT_FALSE(ftsim::IsHeld("S1"));
    }
};

class ThreadsTest : public ThreadsFixture, public ::testing::WithParamInterface<Workload> {};

void Queries(long n) {
    const unsigned dev = static_cast<unsigned>(n % 3);  // 2 is never a device
    char text[64];
    CheckDeviceConnection(dev);
    GetDeviceName(dev, text, sizeof text);
    GetDeviceSernum(dev, text, sizeof text);
    GetDeviceType(dev, text, sizeof text);
    GetDeviceIndex("S1");
    SM_GetCount(dev);
    SMotorInfo info;
    SM_GetInfo(dev, 0, &info);
    SM_GetInfoInAll(1, &info);
    SM_GetCountInAll();
    SM_GetPosition(dev, 0);
    SM_GetTarget(dev, 0);
    SM_IsRunning(dev, 0);
    unsigned d = 0, m = 0;
    SM_GetIndex(&d, &m, "M1", nullptr, -1);
    SM_GetIndex(&d, &m, "M0", "S0", -1);
    SMN_IsRunning("M0");
    SMN_GetTarget("M1");
}

void Moves(long n) {
    const char* name = n % 2 ? "M1" : "M0";
    SMN_Move(name, static_cast<double>(n % 5) * 2.0, false, 0);
    SM_Move(static_cast<unsigned>(n % 2), 0, 1.0);
    if (n % 3 == 0) SMN_Stop(name);
    if (n % 7 == 0) SMN_Release(name);  // waits for the stop
    if (n % 11 == 0) SM_SetZero(static_cast<unsigned>(n % 2), 0);
    if (n % 13 == 0) SM_ReleaseAll();
    if (n % 17 == 0) Run(static_cast<unsigned>(n % 2));
}

TEST_P(ThreadsTest, EveryControllerOpensAgainAndIsFreeAfterExit) {
    const Workload& w = GetParam();
    ASSERT_NO_FATAL_FAILURE(PlugTwoWithMotors());

    std::vector<std::function<void(long)>> bodies = {
        [](long n) {
            const unsigned dev = static_cast<unsigned>(n % 2);
            CloseDevice(dev);
            OpenDevice(dev);
        },
        [&w](long n) {
            RefreshDevices();
            if (w.closeAll && n % 4 == 3) CloseAllDevices();
            if (n % 8 == 5) GetDevicesCount();
            msgloop::ProcessMessages();
        },
        Queries,
    };
    if (w.moves) bodies.push_back(Moves);
    if (w.unplugs) {
        bodies.push_back([](long) {
            ftsim::Unplug("S1");
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ftsim::Replug("S1");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    const std::vector<long> passes = RunTogether(bodies);
    for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_GT(passes[i], 0) << "thread " << i;
    ExpectBothOpenAgainAndFreeAfterExit();
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreadsTest, ::testing::ValuesIn(kWorkloads),
                         [](const ::testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

class TickHandlerTest : public ThreadsFixture {
protected:
    void TearDown() override {
        SetMotorStoppedHook(nullptr, nullptr);
        ThreadsFixture::TearDown();
    }
};

// The handler runs on the tick thread; CloseAllDevices waits for that thread
// when it stops the tick timer. An enumeration in the handler must not wait
// for CloseAllDevices in turn: it fails instead, and the tick goes on.
TEST_F(TickHandlerTest, EnumeratingInTheStoppedEventBesideCloseAllDoesNotDeadlock) {
    ASSERT_NO_FATAL_FAILURE(PlugTwoWithMotors());
    std::atomic<long> handled{0};
    SetMotorStoppedHook(
        [](void* count, int) {
            GetDevicesCount();
            static_cast<std::atomic<long>*>(count)->fetch_add(1);
        },
        &handled);

    const std::vector<long> passes = RunTogether({
        [](long n) {
            // One unit is ten quick steps: a stop every few ticks.
            SMN_Move(n % 2 ? "M1" : "M0", static_cast<double>(n % 4 / 2), false, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [](long) {
            RefreshDevices();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CloseAllDevices();
        },
    });
    EXPECT_GT(passes[1], 0);
    EXPECT_GT(handled.load(), 0) << "no motor ever stopped";
    SetMotorStoppedHook(nullptr, nullptr);
    ExpectBothOpenAgainAndFreeAfterExit();
}

#ifndef NDEBUG
// Debug builds check the order of the two locks, so that a path taking them
// the wrong way fails every run and not only the run whose threads deadlock.
// LifecycleLock taken anew under DriverLock ends the process; the right
// order, a take again inside this thread's own hold and the finish's take
// (which gives up rather than wait) go through.
TEST(LockOrderDeathTest, LifecycleLockTakenAnewUnderDriverLockEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DriverGuard driver(DriverLock);
            LifecycleGuard lifecycle(LifecycleLock);
        },
        "LifecycleLock taken while DriverLock is held");
    {
        LifecycleGuard lifecycle(LifecycleLock);
        DriverGuard driver(DriverLock);
        LifecycleGuard again(LifecycleLock);
    }
    {
        DriverGuard driver(DriverLock);
        ASSERT_TRUE(LifecycleLock.LockForFinish());
        { LifecycleGuard again(LifecycleLock); }
        LifecycleLock.unlock();
    }
}
#endif

}  // namespace
}  // namespace conn
