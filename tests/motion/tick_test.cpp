// The device tick, the release writes, the lock and its notifications, and
// the real 1 ms timer, on the simulated bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Hardware.h"
#include "Lifecycle.h"
#include "TickTimer.h"
#include "ftd2xx.h"
#include "ftdecode.h"
#include "ftsim.h"
#include "kelvane.h"
#include "winapi.h"

namespace fs = std::filesystem;

// Counts allocations made while `counting` is set, on any thread.
static std::atomic<bool> counting{false};
static std::atomic<long> allocations{0};

// malloc/free pairs are the point of a replacement; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Stop {
    int slot;
    bool lockHeldHere;
    bool lockFreeElsewhere;
};
std::mutex stopsMutex;
std::vector<Stop> stops;

void recordStop(void*, int slot) {
    Stop s{slot, DriverLock.HeldByCurrentThread(), false};
    // Another thread must be able to take the lock right now.
    std::thread([&] {
        if (DriverLock.try_lock()) {
            s.lockFreeElsewhere = true;
            DriverLock.unlock();
        }
    }).join();
    std::lock_guard<std::mutex> g(stopsMutex);
    stops.push_back(s);
}

std::vector<Stop> takeStops() {
    std::lock_guard<std::mutex> g(stopsMutex);
    return stops;
}

// A bus folder and a working folder of the test's own, one simulated
// controller, and a device bound to it.
class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kelvane-tick-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        oldCwd = fs::current_path();
        fs::current_path(root / "work");
        ftsim::SetBusPath((root / "bus").string());
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "T1";
        ASSERT_TRUE(ftsim::Plug(spec));
        {
            std::lock_guard<std::mutex> g(stopsMutex);
            stops.clear();
        }
        SetMotorStoppedHook(recordStop, nullptr);
        device = new USBDriver("QARN-TEVO", "T1");
    }

    void TearDown() override {
        StopTickTimer();
        StopWaitLimit = DefaultStopWaitLimit;
        SetMotorStoppedHook(nullptr, nullptr);
        if (listed)
            DeviceList.Clear();
        else
            delete device;
        fs::current_path(oldCwd);
        ftsim::SetBusPath("");
        fs::remove_all(root);
    }

    // Opens the handle by hand, as Open would, without the rest of Open.
    void attach() {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("T1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
        device->Handle = h;
        device->IsOpen = true;
    }

    void list() {
        ASSERT_TRUE(DeviceList.Add(device));
        listed = true;
    }

    SMotor& motor(int slot, uint8_t type, uint8_t address, int8_t accel, uint16_t minMs, bool autoRelease = false) {
        SMotorInfo& info = device->Config.MotorSlots[slot];
        info.Type = type;
        info.Address = address;
        info.Accel = accel;
        info.MinStepTime = minMs;
        info.MaxStepTime = 10;
        info.AutoRelease = autoRelease;
        if (device->MotorCount <= static_cast<uint32_t>(slot)) device->MotorCount = slot + 1;
        return device->Motors[slot];
    }

    std::vector<ftsim::PortWrite> log() {
        std::vector<ftsim::PortWrite> records;
        EXPECT_TRUE(ftsim::ReadPortLog("T1", &records));
        return records;
    }

    // Polls, under the lock, until the condition holds; false after `seconds`.
    template <class Pred>
    static bool waitFor(Pred pred, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                DriverGuard g(DriverLock);
                if (pred()) return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static bool waitIdle(SMotor& m, double seconds) {
        return waitFor([&] { return m.Direction == 0; }, seconds);
    }

    fs::path root, oldCwd;
    USBDriver* device = nullptr;
    bool listed = false;
};

using Bytes = std::vector<uint8_t>;

TEST_F(Tick, NothingDueSendsNothing) {
    attach();
    motor(0, 0x85, 1, 20, 5);
    device->Tick(1.0);
    device->Tick(1.001);
    EXPECT_TRUE(log().empty());
}

TEST_F(Tick, ClosedDeviceSendsNothingButEmptiesItsBuffer) {
    SMotor& m = motor(0, 0x85, 1, 0, 0);
    device->Commands[0] = 0x80;
    device->CommandLength = 1;
    ASSERT_TRUE(m.StartMove(5, false));
    device->Tick(1.0);
    EXPECT_EQ(device->CommandLength, 0u);
    EXPECT_EQ(m.Position, 0);
}

TEST_F(Tick, HeldDeviceSendsNothingUntilTheLastStartClearsHold) {
    attach();
    SMotor& a = motor(0, 0x85, 1, 0, 0);
    SMotor& b = motor(1, 0x85, 2, 0, 0);
    ASSERT_TRUE(a.StartMove(5, true));
    device->Tick(1.0);
    device->Tick(1.001);
    EXPECT_EQ(a.Position, 0);
    EXPECT_TRUE(log().empty());
    ASSERT_TRUE(b.StartMove(5, false));
    device->Tick(1.002);
    const auto records = log();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, (Bytes{0x84, 0x84, 0xF4, 0x94, 0x94, 0xF4})) << "both in the same write";
}

TEST_F(Tick, FramesInSlotOrderWithTheReleasePairAfterItsMotor) {
    attach();
    SMotor& a = motor(0, 0x85, 1, 0, 0);
    SMotor& b = motor(1, 0x85, 2, 0, 0, true);
    SMotor& c = motor(2, 0x85, 3, 0, 0);
    ASSERT_TRUE(a.StartMove(10, false));
    ASSERT_TRUE(b.StartMove(3, false));
    ASSERT_TRUE(c.StartMove(10, false));
    for (int i = 0; i < 3; ++i) device->Tick(1.0 + i * 0.001);
    const auto records = log();
    ASSERT_EQ(records.size(), 3u);
    // Third tick: slot 0 to position 3, slot 1 arrives at 3 and releases, slot 2 to 3.
    EXPECT_EQ(records[2].bytes,
              (Bytes{0x81, 0x81, 0xF1, 0x91, 0x91, 0xF1, 0x90, 0xF0, 0xA1, 0xA1, 0xF1}));
    EXPECT_EQ(b.Direction, 0);
}

// Passes at given clock times, 1 ms apart, as the timer would make them.
void passes(double& now, int count) {
    for (int i = 0; i < count; ++i, now += 0.001) TickAllDevicesAt(now);
}

// A pass whose write fails is undone: the motors make the same steps at the
// next pass whose write goes through, so the library counts exactly the
// steps the controller got and each coil sequence stays whole, whatever the
// motor type, in the ramp as in the cruise, the last step and its release too.
TEST_F(Tick, StepsOfAFailedWriteAreMadeAgainAtTheNextPass) {
    attach();
    list();
    struct Kind {
        uint8_t type;
        bool half;
        ftsim::Stepping stepping;
    } kinds[] = {{0x85, false, ftsim::Stepping::Full},
                 {0x86, true, ftsim::Stepping::Half},
                 {0x2A, false, ftsim::Stepping::SyncFull},
                 {0x01, false, ftsim::Stepping::TwoWire}};
    ftsim::DecodeOptions options;
    for (int slot = 0; slot < 4; ++slot) {
        SMotor& m = motor(slot, kinds[slot].type, static_cast<uint8_t>(slot + 1), 10, 1, true);
        device->Config.MotorSlots[slot].HalfSteps = kinds[slot].half;
        options[slot + 1].stepping = kinds[slot].stepping;
        ASSERT_TRUE(m.StartMove(150 + slot, false));
    }
    struct Window {
        int from, passes;  // failing passes
    } windows[] = {{0, 3}, {20, 300}, {400, 1}, {405, 2}};
    double now = 100.0;
    int pass = 0;
    for (const Window& w : windows) {
        passes(now, w.from - pass);
        MotorMotion before[4];
        for (int slot = 0; slot < 4; ++slot) before[slot] = device->Motors[slot].Motion();
        ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, true));
        passes(now, w.passes);
        ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, false));
        pass = w.from + w.passes;
        EXPECT_NE(device->Status, 0);
        EXPECT_TRUE(device->WriteFailing);
        for (int slot = 0; slot < 4; ++slot) {
            EXPECT_EQ(device->Motors[slot].Position, before[slot].Position) << slot;
            EXPECT_TRUE(device->Motors[slot].Motion() == before[slot]) << "the whole motion state, slot " << slot;
        }
    }
    for (int i = 0; i < 5000 && !std::all_of(device->Motors, device->Motors + 4, [](const SMotor& m) {
                                    return m.Direction == 0;
                                });
         ++i)
        passes(now, 1);
    EXPECT_FALSE(device->WriteFailing) << "a write went through since";

    const ftsim::Decoded decoded = ftsim::Decode(log(), options);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    for (int slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(::testing::Message() << "slot " << slot);
        const SMotor& m = device->Motors[slot];
        EXPECT_EQ(m.Direction, 0);
        EXPECT_EQ(m.Position, 150 + slot);
        EXPECT_EQ(decoded[slot + 1].position, m.Position);
        EXPECT_EQ(decoded[slot + 1].steps.size(), static_cast<size_t>(m.Position));
        EXPECT_FALSE(decoded[slot + 1].lost);
        EXPECT_TRUE(decoded[slot + 1].released);
    }
    EXPECT_EQ(decoded[4].setups.size(), 1u) << "the 2-wire set-up made once, in the pass that went through";
    EXPECT_EQ(takeStops().size(), 4u) << "each move ends once";
}

// Writes that fail for a while only hold the motors up; writes that go on
// failing for a second make the probe close the controller, as an unplug.
TEST_F(Tick, WritesThatKeepFailingMakeTheProbeCloseTheController) {
    attach();
    list();
    SMotor& m = motor(0, 0x85, 1, 0, 1);
    ASSERT_TRUE(m.StartMove(100000, false));
    auto probe = [&] {
        LifecycleGuard lifecycle(LifecycleLock);
        return device->CheckConnection();
    };
    double now = 50.0;
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, true));
    passes(now, 999);
    EXPECT_TRUE(probe()) << "not yet a second";
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, false));
    passes(now, 1);
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, true));
    passes(now, 999);
    EXPECT_TRUE(probe()) << "a write in between went through";
    passes(now, 3);
    EXPECT_FALSE(probe());
    EXPECT_FALSE(device->IsOpen);
    EXPECT_EQ(device->MotorCount, 0u);
    EXPECT_FALSE(device->WriteFailing) << "nothing carried over to the next open";
}

TEST_F(Tick, ReleaseWrites) {
    attach();
    motor(0, 0x85, 3, 20, 5);
    motor(1, 0x85, 0, 20, 5);
    EXPECT_TRUE(device->Release(USBDriver::AllMotors));
    EXPECT_TRUE(device->Release(0));
    EXPECT_TRUE(device->Release(1));
    const auto records = log();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].bytes, Bytes(ReleaseAllCommand, ReleaseAllCommand + 14));
    EXPECT_EQ(records[1].bytes, (Bytes{0xA0, 0xF0}));
    EXPECT_TRUE(records[2].bytes.empty()) << "address 0: an empty write decides";
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, true));
    EXPECT_FALSE(device->Release(USBDriver::AllMotors));
    EXPECT_NE(device->Status, 0);
}

TEST_F(Tick, ReleaseOfARunningMotorWaitsForItsStop) {
    attach();
    list();
    SMotor& m = motor(0, 0x85, 2, 10, 2);
    {
        DriverGuard g(DriverLock);
        ASSERT_TRUE(m.StartMove(100000, false));
    }
    ASSERT_TRUE(StartTickTimer());
    ASSERT_TRUE(waitFor([&] { return m.Position >= 5; }, 10.0)) << "well into its ramp";
    EXPECT_TRUE(device->Release(0));
    StopTickTimer();
    EXPECT_EQ(m.Direction, 0);
    const auto records = log();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().bytes, (Bytes{0x90, 0xF0}));
    ftsim::DecodeOptions options;
    options[2].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(records, options);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    EXPECT_EQ(decoded[2].position, m.Position);
    EXPECT_TRUE(decoded[2].released);
}

TEST_F(Tick, ReleaseGivesUpAfterTheWaitLimitAndSendsNothing) {
    attach();
    SMotor& m = motor(0, 0x85, 1, 20, 5);
    ASSERT_TRUE(m.StartMove(50, false));  // no tick runs: it never stops
    StopWaitLimit = 0.3;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->Release(0));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(waited, 0.3);
    EXPECT_LT(waited, 5.3);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(m.Target, 20) << "the stop target stays";
}

TEST(DriverLockNotifications, DeliveredInOrderAfterTheOutermostRelease) {
    static std::vector<int> seen;
    static bool heldDuringDelivery;
    seen.clear();
    heldDuringDelivery = false;
    SetMotorStoppedHook(
        [](void*, int slot) {
            heldDuringDelivery |= DriverLock.HeldByCurrentThread();
            seen.push_back(slot);
            // A hook that calls back in and raises more: they queue behind.
            if (slot == 1) {
                DriverGuard g(DriverLock);
                RaiseMotorStopped(5);
            }
        },
        nullptr);
    {
        DriverGuard outer(DriverLock);
        RaiseMotorStopped(1);
        {
            DriverGuard inner(DriverLock);
            RaiseMotorStopped(2);
        }
        EXPECT_TRUE(seen.empty()) << "nothing while the lock is still held";
        RaiseMotorStopped(3);
    }
    SetMotorStoppedHook(nullptr, nullptr);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 5}));
    EXPECT_FALSE(heldDuringDelivery);
}

// The ramp of a 300-step move with Accel 20 and a 2 ms cruise: the interval
// in ms after step k (1-based) of 300.
double RampMs(int k) {
    if (k < 20) return 40.0 / k;
    if (k <= 280) return 2.0;
    return 40.0 / (300 - k);
}

TEST_F(Tick, EndToEndMoveMatchesTheRampOnTheBus) {
    motor(0, 0x85, 3, 20, 2, true);  // configured before Open restores it
    device->Config.MotorSlots[0].HalfSteps = 0;
    list();
    ASSERT_TRUE(device->Open());
    ASSERT_EQ(device->MotorCount, 1u);
    ASSERT_TRUE(ftsim::ClearLog("T1"));
    // 300 writes of 15 bytes: the log is rotated once on the way, and read as one.
    ASSERT_TRUE(ftsim::SetLogLimit("T1", 3000));
    SMotor& m = device->Motors[0];
    {
        DriverGuard g(DriverLock);
        ASSERT_TRUE(m.StartMove(300, false));
    }
    ASSERT_TRUE(waitIdle(m, 20.0));
    StopTickTimer();
    EXPECT_TRUE(fs::exists(root / "bus" / "c-T1" / "log.1"));

    const auto records = log();
    ftsim::DecodeOptions options;
    options[3].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(records, options);
    ASSERT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    const ftsim::ChannelMotion& ch = decoded[3];
    ASSERT_EQ(ch.steps.size(), 300u);
    for (const ftsim::Step& s : ch.steps) ASSERT_EQ(s.direction, 1);
    EXPECT_EQ(ch.position, 300);
    EXPECT_TRUE(ch.released);
    for (int a : {1, 2, 4, 5, 6, 7}) EXPECT_TRUE(decoded[a].steps.empty());
    EXPECT_EQ(takeStops().size(), 1u);

    // One write per tick that had a step, one step per tick however late the
    // timer ran (missed ticks are never made up in a burst), and the release
    // in the tick of the last step.
    ASSERT_EQ(records.size(), 300u);
    for (size_t k = 0; k < ch.steps.size(); ++k) ASSERT_EQ(ch.steps[k].record, k);
    ASSERT_EQ(ch.releases.size(), 1u);
    EXPECT_EQ(ch.releases[0].record, 299u);
}

// The same ramp, with a 1 ms timer of the test's own that notes the clock
// value each tick hands to the devices. The write times on the bus lag their
// ticks and the machine stalls at times; the tick's own clock is what the
// steps are timed by, so the check holds however late a tick comes: each step
// comes in the first tick that reads the clock no earlier than half a tick
// before the whole ramp interval (in ticks, rounded up) after the step before.
TEST_F(Tick, RampIsKeptTickByTickOnTheRealTimer) {
    struct Ticks {
        USBDriver* device;
        std::vector<double> now;  // the clock of every tick
        std::vector<bool> wrote;  // whether that tick wrote to the bus
        std::atomic<size_t> count{0};
    } ticks;
    ticks.device = device;
    ticks.now.resize(60000);  // a minute of ticks: nothing allocates on the timer thread
    ticks.wrote.resize(ticks.now.size());
    auto proc = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        Ticks& t = *reinterpret_cast<Ticks*>(user);
        const size_t i = t.count.load(std::memory_order_relaxed);
        if (i == t.now.size()) return;
        DriverGuard g(DriverLock);
        const double now = ClockSeconds();
        TickAllDevicesAt(now);
        t.now[i] = now;
        t.wrote[i] = t.device->CommandLength > 0;  // a tick empties the buffer first
        t.count.store(i + 1, std::memory_order_release);
    };

    attach();
    list();
    SMotor& m = motor(0, 0x85, 3, 20, 2, true);
    InitClock();
    const UINT timer = timeSetEvent(1, 1, proc, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
    ASSERT_NE(timer, 0u);
    {
        DriverGuard g(DriverLock);
        ASSERT_TRUE(m.StartMove(300, false));
    }
    const bool idle = waitIdle(m, 20.0);
    ASSERT_EQ(timeKillEvent(timer), TIMERR_NOERROR);
    ASSERT_TRUE(idle);
    const size_t n = ticks.count.load(std::memory_order_acquire);
    ASSERT_LT(n, ticks.now.size()) << "every tick noted";

    // The i-th write on the bus is the i-th tick that wrote.
    std::vector<size_t> tickOfWrite;
    for (size_t i = 0; i < n; ++i)
        if (ticks.wrote[i]) tickOfWrite.push_back(i);
    const auto records = log();
    ASSERT_EQ(records.size(), tickOfWrite.size());
    ftsim::DecodeOptions options;
    options[3].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(records, options);
    ASSERT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    const ftsim::ChannelMotion& ch = decoded[3];
    ASSERT_EQ(ch.steps.size(), 300u);
    EXPECT_TRUE(ch.released);

    constexpr double slack = 1e-6;  // ms: rounding of the clock sums
    for (size_t k = 1; k < ch.steps.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "step " << k + 1);
        const size_t prev = tickOfWrite[ch.steps[k - 1].record], at = tickOfWrite[ch.steps[k].record];
        const double dueMs = std::ceil(RampMs(static_cast<int>(k)) - 1e-9) - 0.5;
        EXPECT_GE((ticks.now[at] - ticks.now[prev]) * 1000.0, dueMs - slack) << "a step before it was due";
        if (at - 1 > prev) {
            EXPECT_LT((ticks.now[at - 1] - ticks.now[prev]) * 1000.0, dueMs + slack)
                << "the tick before found it due and did not step";
        }
    }
}

TEST_F(Tick, NotificationsLeaveTheTickThreadWithTheLockFreeAndInOrder) {
    attach();
    list();
    SMotor& a = motor(0, 0x85, 1, 0, 0);
    SMotor& b = motor(1, 0x85, 2, 0, 0);
    motor(2, 0x85, 3, 0, 0);
    {
        DriverGuard g(DriverLock);
        ASSERT_TRUE(a.StartMove(20, true));
        ASSERT_TRUE(b.StartMove(20, false));  // same steps, same tick: both stop in one pass
    }
    ASSERT_TRUE(StartTickTimer());
    ASSERT_TRUE(waitIdle(a, 10.0));
    ASSERT_TRUE(waitIdle(b, 10.0));
    // Delivered by the tick thread once it has let the lock go; stopping the
    // timer waits for its last tick.
    StopTickTimer();
    const auto seen = takeStops();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].slot, 0);
    EXPECT_EQ(seen[1].slot, 1);
    for (const Stop& s : seen) {
        EXPECT_FALSE(s.lockHeldHere);
        EXPECT_TRUE(s.lockFreeElsewhere);
    }
}

TEST_F(Tick, TickAllocatesNothing) {
    attach();
    for (int slot = 0; slot < 7; ++slot) motor(slot, slot % 2 ? 0x85 : 0x01, slot + 1, 20, 1, true);
    for (int slot = 0; slot < 7; ++slot) ASSERT_TRUE(device->Motors[slot].StartMove(200 + slot, false));
    ReservePendingNotifications(64);
    SetMotorStoppedHook(nullptr, nullptr);
    device->Tick(1.0);  // warm-up: the bus maps its files
    allocations = 0;
    counting = true;
    for (int i = 1; i < 3000; ++i) device->Tick(1.0 + i * 0.001);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(device->Motors[6].Direction, 0) << "the moves ran to their end";
}

TEST_F(Tick, StressCallerCommandsBesideTheTickThread) {
    attach();
    list();
    for (int slot = 0; slot < 4; ++slot) motor(slot, 0x85, slot + 1, 5, 1);
    ASSERT_TRUE(StartTickTimer());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    unsigned seed = 1;
    while (std::chrono::steady_clock::now() < end) {
        {
            DriverGuard g(DriverLock);
            SMotor& m = device->Motors[(seed >> 4) % 4];
            switch (seed % 3) {
                case 0: m.StartMove(static_cast<int32_t>(seed % 400) - 200, false); break;
                case 1: m.Stop(); break;
                default: m.StartMove(m.Target + 7, false); break;
            }
        }
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (int slot = 0; slot < 4; ++slot) {
        DriverGuard g(DriverLock);
        device->Motors[slot].Stop();
    }
    for (int slot = 0; slot < 4; ++slot) EXPECT_TRUE(waitIdle(device->Motors[slot], 10.0));
    StopTickTimer();
    ftsim::DecodeOptions options;
    for (int a = 1; a <= 4; ++a) options[a].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(log(), options);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(decoded[slot + 1].position, device->Motors[slot].Position);
}

TEST_F(Tick, TimerStartsOnceAndStopIsIdempotent) {
    EXPECT_TRUE(StartTickTimer());
    EXPECT_TRUE(StartTickTimer());
    EXPECT_TRUE(TickTimerRunning());
    StopTickTimer();
    EXPECT_FALSE(TickTimerRunning());
    StopTickTimer();
    EXPECT_FALSE(TickTimerRunning());
}

// The library as a caller drives it on the real timer: the enumeration, a
// motor set up from a record (one step a unit), the exported moves and stops;
// the decoded port log judges the motion.
class Library : public Tick {
protected:
    void TearDown() override {
        CloseAllDevices();
        Tick::TearDown();
    }

    void openWithMotor(int8_t accel, uint16_t minMs) {
        ASSERT_EQ(EnumerateDevices(), 1);
        SMotorInfo info{};
        info.Address = 1;
        info.Type = 0x85;
        info.Coefficient = 1.0f;
        info.Accel = accel;
        info.MinStepTime = minMs;
        info.MaxStepTime = minMs;
        std::strcpy(info.MotorName, "M");
        ASSERT_EQ(SM_Setup(0, -1, &info), 0);
        ASSERT_TRUE(ftsim::ClearLog("T1"));
    }

    static bool waitPast(double position, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (SM_GetRealPosition(0, 0) < position) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static bool waitStopped(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (SM_IsRunning(0, 0) == 1) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Channel 1's motion since the log was cleared with the motor at `from`.
    ftsim::ChannelMotion decoded(int32_t from = 0) {
        ftsim::DecodeOptions options;
        options[1].stepping = ftsim::Stepping::Full;
        options[1].start = from;
        const ftsim::Decoded d = ftsim::Decode(log(), options);
        EXPECT_TRUE(d.ok()) << ftsim::Summary(d);
        return d[1];
    }
};

// Cruising forward, a move far behind and then a stop on the way: the motor
// decelerates as for the turn and stands where it would have turned, having
// never stepped back; the wait of a set-zero that follows succeeds.
TEST_F(Library, AStopDuringTheDecelerationOfATurnEndsTheMoveThere) {
    struct Case {
        const char* what;
        bool byName;
    } cases[] = {{"SM_Move, SM_Stop", false}, {"SMN_Move, SMN_Stop", true}};
    openWithMotor(20, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::ClearLog("T1"));
        const double from = SM_GetRealPosition(0, 0);
        ASSERT_TRUE(SM_Move(0, 0, from + 100000.0));
        ASSERT_TRUE(waitPast(from + 25.0, 10.0)) << "cruising";
        double turn;
        {
            DriverGuard g(DriverLock);  // no step between the reading and the move
            turn = SM_GetRealPosition(0, 0) + 20.0;
            ASSERT_TRUE(c.byName ? SMN_Move("M", -3000.0, false, 0) : SM_Move(0, 0, -3000.0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // decelerating (0.28 s)
        ASSERT_TRUE(c.byName ? SMN_Stop("M") : SM_Stop(0, 0));
        EXPECT_TRUE(SM_SetZero(0, 0)) << "it stops well within the wait";
        EXPECT_TRUE(SM_SetZero(0, 0)) << "and back";
        EXPECT_EQ(SM_GetRealPosition(0, 0), turn);
        const ftsim::ChannelMotion ch = decoded(static_cast<int32_t>(from));
        EXPECT_EQ(ch.position, static_cast<int32_t>(turn));
        for (const ftsim::Step& step : ch.steps) ASSERT_EQ(step.direction, 1) << "no step back";
    }
}

// Writes failing for a while in the middle of a move: the motor waits, then
// goes on, and the board gets every step, in sequence, and no more.
TEST_F(Library, AMoveOutlastsFailingWritesWithEveryStepOnTheBoard) {
    openWithMotor(10, 1);
    ASSERT_TRUE(SM_Move(0, 0, 1000.0));
    ASSERT_TRUE(waitPast(200.0, 10.0));
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double held = SM_GetRealPosition(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(SM_GetRealPosition(0, 0), held) << "no step counted while the writes fail";
    ASSERT_TRUE(ftsim::SetFault("T1", ftsim::Call::Write, false));
    EXPECT_TRUE(waitStopped(10.0));
    EXPECT_EQ(SM_GetRealPosition(0, 0), 1000.0);
    EXPECT_TRUE(CheckDeviceConnection(0));
    const ftsim::ChannelMotion ch = decoded();
    EXPECT_EQ(ch.position, 1000);
    EXPECT_FALSE(ch.lost);
}

}  // namespace
