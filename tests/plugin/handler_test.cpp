// A host's "Motor Stopped" handler calls back in on the tick thread: a wait
// made there gives up at once, leaving the stop requested, while the motors
// of every controller go on, and a window call made there is refused at once;
// a host that registers again, or writes a new event id, while motors stop
// does so without a race.
#include <atomic>
#include <chrono>

#include "../bus/stderr_capture.h"
#include "WindowHooks.h"
#include "plugin_fixture.h"

namespace plugintest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Two controllers: on the first A (quick moves), B (on a long move) and D
// (standing); on the second C (on a move of its own).
class HandlerTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        Plug("KV0201");
        Plug("KV0202");
        ASSERT_EQ(Init(), 0);
        for (const SMotorInfo& m : {MotorRecord(1, "A", 1, 1, 10.0f), MotorRecord(2, "B", 1, 1, 10.0f),
                                    MotorRecord(3, "D", 1, 1, 10.0f)})
            ASSERT_GE(SM_Setup(0, -1, &m), 0);
        const SMotorInfo c = MotorRecord(1, "C", 1, 1, 10.0f);
        ASSERT_EQ(SM_Setup(1, -1, &c), 0);
    }

public:
    // A registered function with a name input and a Succes output.
    bool Succeeds(const char* function, const char* name) {
        std::vector<unsigned char> in = NameInput(name), out(4, 0xFF);
        const int32_t result = Call(function, in.data(), out.data());
        EXPECT_EQ(result, Get<int32_t>(out, 0) ? 0 : 1) << function;
        return Get<int32_t>(out, 0) != 0;
    }

    // "Setup Motor", which returns 0 either way: its Succes output.
    bool SetupMotorSucceeds(const char* name) {
        std::vector<unsigned char> in = NameInput(name), out(4, 0xFF);
        EXPECT_EQ(Call("Setup Motor", in.data(), out.data()), 0);
        return Get<int32_t>(out, 0) != 0;
    }

protected:
    // Waits (bounded) for a motor to stand.
    static bool WaitStopped(unsigned dev, unsigned motor, int seconds = 10) {
        const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
        while (SM_IsRunning(dev, motor) == 1) {
            if (SteadyClock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

struct WaitInHandler {
    const char* name;
    bool (*wait)(HandlerTest& test);  // on B, which runs
    bool stopsC;                      // the wait covers C as well
};

void PrintTo(const WaitInHandler& c, std::ostream* os) { *os << c.name; }

const WaitInHandler kWaits[] = {
    {"ReleaseMotor", [](HandlerTest& t) { return t.Succeeds("Release Motor", "B"); }, false},
    {"SetZero", [](HandlerTest& t) { return t.Succeeds("Set Zero", "B"); }, false},
    {"SM_Release", [](HandlerTest&) { return SM_Release(0, 1); }, false},
    {"SM_ReleaseAll", [](HandlerTest&) { return SM_ReleaseAll(); }, true},
    {"SM_SetZero", [](HandlerTest&) { return SM_SetZero(0, 1); }, false},
    {"SM_Reset", [](HandlerTest&) { return SM_Reset(0, 1); }, false},
};

class WaitInHandlerTest : public HandlerTest, public ::testing::WithParamInterface<WaitInHandler> {};

// Only the tick brings B to a stop, and the handler holds the tick: the wait
// must not sleep for it.
TEST_P(WaitInHandlerTest, GivesUpAtOnceLeavingTheStopRequested) {
    ASSERT_TRUE(SMN_Move("B", 200.0, false, 0));
    ASSERT_TRUE(SMN_Move("C", 30.0, false, 0));
    std::atomic<bool> handled{false};
    bool result = true, bRunning = false;
    double seconds = -1.0;
    recorder.onEvent = [&](int32_t) {
        if (handled.load()) return;
        bRunning = SM_IsRunning(0, 1) == 1;
        const auto t0 = SteadyClock::now();
        result = GetParam().wait(*this);
        seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        handled.store(true);
    };
    ASSERT_TRUE(SMN_Move("A", 0.5, false, 0));
    // Past a wait that sleeps its 10 s, so that the handler is done either way.
    const auto end = SteadyClock::now() + std::chrono::seconds(30);
    while (!handled.load() && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(handled.load());

    ASSERT_TRUE(bRunning) << "B was to run when the handler called";
    EXPECT_FALSE(result);
    EXPECT_LT(seconds, 5.0) << "against the 10 s of a wait that sleeps";
    // The stop stays requested: B comes to a stop soon, far from 200.
    EXPECT_TRUE(WaitStopped(0, 1, 5));
    EXPECT_LT(SM_GetPosition(0, 1), 100.0);
    EXPECT_EQ(SM_GetZero(0, 1), 0.0) << "nothing applied";
    EXPECT_NE(SM_GetPosition(0, 1), 0.0) << "nothing applied";
    // C, on the other controller, went on to its destination, unless the
    // wait covered it too.
    EXPECT_TRUE(WaitStopped(1, 0));
    if (GetParam().stopsC)
        EXPECT_LT(SM_GetPosition(1, 0), 30.0);
    else
        EXPECT_EQ(SM_GetPosition(1, 0), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitInHandlerTest, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitInHandler>& info) { return std::string(info.param.name); });

// A wait on a motor that already stands has nothing to wait for: it succeeds
// in the handler as anywhere.
TEST_F(HandlerTest, AWaitOnAStandingMotorSucceeds) {
    std::atomic<bool> handled{false};
    bool released = false, zeroed = false;
    recorder.onEvent = [&](int32_t) {
        if (handled.exchange(true)) return;
        released = Succeeds("Release Motor", "D");
        zeroed = Succeeds("Set Zero", "A");
    };
    ASSERT_TRUE(SMN_Move("A", 0.5, false, 0));
    ASSERT_TRUE(recorder.WaitFired(1));
    EXPECT_TRUE(released);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(SM_GetZero(0, 0), 0.5);
}

// Counted with no ordering at all, so that nothing but the library's own
// accesses orders the tick thread with a registration.
std::atomic<int> eventsSeen{0}, wrongIds{0};

int32_t CountEvent(int32_t id, int32_t) {
    eventsSeen.fetch_add(1, std::memory_order_relaxed);
    if (id != HostEventId) wrongIds.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A second InitQlxPlugin while motors stop, with another table, registers
// nothing and answers as the first did: the events keep going to the first
// host with its id, and the ThreadSanitizer build sees no access left
// unguarded between the registrations and the tick thread.
TEST_F(HandlerTest, RegisteringAgainWhileMotorsStopChangesNothing) {
    static QlxPluginApi counting = [] {
        QlxPluginApi table = FakeHostTable(QlxInterfaceVersion);
        table.FireEvent = CountEvent;
        return table;
    }();
    eventsSeen.store(0);
    wrongIds.store(0);
    const std::size_t callsBefore = recorder.Calls().size();
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    for (int i = 0; recorder.FiredEvents().size() < 10 && SteadyClock::now() < end; ++i) {
        EXPECT_EQ(InitQlxPlugin(&counting), 0);
        // A stops a few ticks later, while the next registration comes.
        SMN_Move("A", (i % 2) * 0.3, false, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<Fired> fired = recorder.FiredEvents();
    EXPECT_GE(fired.size(), 10u);
    for (const Fired& f : fired) EXPECT_EQ(f.id, HostEventId);
    EXPECT_EQ(eventsSeen.load(), 0) << "the second table got events";
    EXPECT_EQ(recorder.Calls().size(), callsBefore) << "the host was called again";
    EXPECT_EQ(PluginHost(), &table_);
}

// The host keeps the id's address and gives the event a new id through it,
// from a thread of its own, while motors stop. Each event carries one of the
// ids written, the last one once it is written; the ThreadSanitizer build
// sees every access ordered (the host writes atomically, as the library
// reads).
TEST_F(HandlerTest, TheHostRenewsTheIdThroughItsAddressWhileMotorsStop) {
    ASSERT_EQ(recorder.eventIdAddress, &MotorStoppedEventId) << "the library's own storage";
    std::atomic_ref<int32_t> hostsId(*recorder.eventIdAddress);
    constexpr int32_t kLast = HostEventId + 20;
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    for (int32_t id = HostEventId + 1; id <= kLast && SteadyClock::now() < end; ++id) {
        hostsId.store(id);
        SMN_Move("A", (id % 2) * 0.3, false, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hostsId.load(), kLast);
    const std::size_t before = recorder.FiredEvents().size();
    ASSERT_TRUE(SMN_Move("A", 0.6, false, 0));
    ASSERT_TRUE(recorder.WaitFired(before + 1));
    const std::vector<Fired> fired = recorder.FiredEvents();
    for (const Fired& f : fired) {
        EXPECT_GE(f.id, HostEventId);
        EXPECT_LE(f.id, kLast);
    }
    EXPECT_EQ(fired.back().id, kLast);
}

// ---- window calls on the tick thread ------------------------------------------------------

// Window hooks that only note what was asked of them, and on which thread.
std::mutex windowMutex;
std::vector<std::string> windowCalls;
int fakeWindow;

void NoteWindowCall(const char* what) {
    std::lock_guard<std::mutex> lock(windowMutex);
    windowCalls.push_back(std::string(what) + (OnTickThread() ? " on the tick thread" : ""));
}
std::vector<std::string> WindowCalls() {
    std::lock_guard<std::mutex> lock(windowMutex);
    return windowCalls;
}

const WindowHooks kNotingHooks = {
    [](unsigned, int) -> void* {
        NoteWindowCall("CreateMotorSetup");
        return &fakeWindow;
    },
    [](void*) {
        NoteWindowCall("ShowModalMotorSetup");
        return 2;  // cancelled
    },
    [](void*, SMotorInfo*) { NoteWindowCall("GetMotorSetupInfo"); },
    [](void*) { NoteWindowCall("DestroyMotorSetup"); },
    []() -> void* {
        NoteWindowCall("CreateManager");
        return &fakeWindow;
    },
    [](void*) { NoteWindowCall("ShowManager"); },
    [](void*) {
        NoteWindowCall("IsManagerVisible");
        return true;
    },
    [](void*) { NoteWindowCall("DestroyManager"); },
};

struct WindowCallCase {
    const char* name;
    bool (*call)(HandlerTest& test);  // true: it did what it asks for
    const char* said;                 // the name the refusal gives
};

void PrintTo(const WindowCallCase& c, std::ostream* os) { *os << c.name; }

const WindowCallCase kWindowCalls[] = {
    {"MenuEntry",
     [](HandlerTest&) {
         recorder.menuCallback();
         return false;
     },
     "ShowSetupWin"},
    {"ShowSetupWin",
     [](HandlerTest&) {
         ShowSetupWin();
         return false;
     },
     "ShowSetupWin"},
    {"SetupMotor", [](HandlerTest& t) { return t.SetupMotorSucceeds("D"); }, "the motor setup dialog"},
    {"SMN_Setup", [](HandlerTest&) { return SMN_Setup("D"); }, "the motor setup dialog"},
    {"SM_SetupOfAMotor", [](HandlerTest&) { return SM_Setup(0, 2, nullptr) >= 0; }, "the motor setup dialog"},
    {"SM_SetupOfANewMotor", [](HandlerTest&) { return SM_Setup(0, -1, nullptr) >= 0; }, "the motor setup dialog"},
    {"CloseSetupWin",
     [](HandlerTest&) {
         CloseSetupWin();
         return IsSetupWinOpened() == 0;
     },
     "CloseSetupWin"},
    {"IsSetupWinVisible", [](HandlerTest&) { return IsSetupWinVisible(); }, "IsSetupWinVisible"},
};

class WindowCallInHandlerTest : public HandlerTest, public ::testing::WithParamInterface<WindowCallCase> {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(windowMutex);
            windowCalls.clear();
        }
        SetWindowHooks(&kNotingHooks);
        ShowSetupWin();  // the manager window, on the caller's thread
        ASSERT_EQ(WindowCalls(), (std::vector<std::string>{"CreateManager", "ShowManager"}));
    }
    void TearDown() override {
        CloseSetupWin();
        SetWindowHooks(nullptr);
        HandlerTest::TearDown();
    }
};

// Asked for twice inside the handler: refused both times, with no window
// hook reached on the tick thread and the window left as it was;
// said on standard error once (at most: the saying is once per process).
// The same call on the caller's thread reaches the windows.
TEST_P(WindowCallInHandlerTest, IsRefusedAtOnceAndNeverReachesTheWindows) {
    const WindowCallCase& c = GetParam();
    StderrCapture err;
    std::atomic<bool> handled{false};
    bool results[2] = {true, true};
    recorder.onEvent = [&](int32_t) {
        if (handled.load()) return;
        for (bool& result : results) result = c.call(*this);
        handled.store(true);
    };
    ASSERT_TRUE(SMN_Move("A", 0.5, false, 0));
    const auto end = SteadyClock::now() + std::chrono::seconds(20);
    while (!handled.load() && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(handled.load()) << "the handler did not come back";

    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    const std::vector<std::string> calls = WindowCalls();
    EXPECT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(IsSetupWinOpened(), 1) << "the window stays";
    const std::vector<std::string> said = err.Lines(std::string("Kelvane: ") + c.said + " refused on the tick thread");
    EXPECT_LE(said.size(), 1u);

    c.call(*this);
    const std::vector<std::string> after = WindowCalls();
    EXPECT_GT(after.size(), calls.size()) << "not reached on the caller's thread";
    for (const std::string& call : after) EXPECT_EQ(call.find("tick thread"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowCallInHandlerTest, ::testing::ValuesIn(kWindowCalls),
                         [](const ::testing::TestParamInfo<WindowCallCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace plugintest
