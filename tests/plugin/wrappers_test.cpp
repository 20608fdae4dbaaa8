// The registered functions on the simulated bus, called through the host's
// descriptors with buffers of exactly the host's size, filled at the host's
// offsets.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

#include "plugin_fixture.h"

namespace plugintest {
namespace {

// One controller with three motors, configured through the exported setup:
// slot 0 a slow one (speeds 400 and 40), slots 1 and 2 quick ones.
class Wrappers : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        Plug(Serial, "Bench");
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(GetDeviceIndex(Serial), 0);
        const SMotorInfo motors[] = {MotorRecord(1, "SLOW", 5, 50, 2.0f), MotorRecord(2, "M1", 1, 2, 2.0f),
                                     MotorRecord(3, "M2", 1, 2, 2.0f)};
        for (const SMotorInfo& m : motors) ASSERT_GE(SM_Setup(0, -1, &m), 0);
        ASSERT_EQ(SM_GetCount(0), 3);
        // The registration is not under test here.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.calls.clear();
    }

    static std::vector<unsigned char> MoveInput(double destination, int32_t relative, const char* name) {
        std::vector<unsigned char> in(16 + P);
        Put(in, 0, destination);
        Put(in, 8, relative);
        Put(in, 12, name);
        return in;
    }
    static std::vector<unsigned char> Move2Input(double destination, int32_t relative, const std::string& name) {
        std::vector<unsigned char> in(76);
        Put(in, 0, destination);
        Put(in, 8, relative);
        PutText(in, 12, name);
        return in;
    }
    static std::vector<unsigned char> QuickInput(double destination, int32_t relative, uint32_t speed,
                                                 const std::string& name) {
        std::vector<unsigned char> in(80);
        Put(in, 0, destination);
        Put(in, 8, relative);
        Put(in, 12, speed);
        PutText(in, 16, name);
        return in;
    }

    // Waits (bounded) for a motor to stand.
    static bool WaitStopped(unsigned motor) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (SM_IsRunning(0, motor)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    double Position(const char* name) {
        std::vector<unsigned char> in = NameInput(name), out(8);
        EXPECT_EQ(Call("Motor Position", in.data(), out.data()), 0) << name;
        return Get<double>(out, 0);
    }

    static constexpr const char* Serial = "KV0001";
};

// ---- Motor Info ----------------------------------------------------------------------------

TEST_F(Wrappers, MotorInfoOutOfRangeGivesCountUnknownTextsAndZeros) {
    for (int32_t index : {-1, 3, INT32_MIN}) {
        SCOPED_TRACE(index);
        std::vector<unsigned char> in(4), out(110, 0xAA);
        Put(in, 0, index);
        EXPECT_EQ(Call("Motor Info", in.data(), out.data()), 0);
        EXPECT_EQ(Get<uint32_t>(out, 0), 3u);
        EXPECT_EQ(std::memcmp(&out[4], "???", 4), 0);
        EXPECT_EQ(std::memcmp(&out[14], "???", 4), 0);
        EXPECT_EQ(out[8], 0xAA);  // the rest of the texts is left alone
        EXPECT_EQ(out[77], 0xAA);
        for (std::size_t at : {78, 86, 94, 102}) EXPECT_EQ(Get<double>(out, at), 0.0) << at;
    }
}

TEST_F(Wrappers, MotorInfoOfAMotor) {
    std::vector<unsigned char> in(4), out(110, 0xAA);
    Put(in, 0, int32_t{0});
    EXPECT_EQ(Call("Motor Info", in.data(), out.data()), 0);
    EXPECT_EQ(Get<uint32_t>(out, 0), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&out[4]), "SLOW");
    EXPECT_STREQ(reinterpret_cast<const char*>(&out[14]), "X (4wires)");
    EXPECT_EQ(out[77], 0);
    EXPECT_EQ(Get<double>(out, 78), 0.0);
    EXPECT_EQ(Get<double>(out, 86), 0.0);
    EXPECT_EQ(Get<double>(out, 94), 400.0);  // 1000 / MinStepTime 5 * Coefficient 2
    EXPECT_EQ(Get<double>(out, 102), 40.0);  // 1000 / MaxStepTime 50 * Coefficient 2
}

TEST_F(Wrappers, PositionIsRelativeToTheZeroAndMotorInfoIsNot) {
    ASSERT_EQ(Call("Move Motor", MoveInput(5.0, 0, "M1").data(), nullptr), 0);
    ASSERT_TRUE(WaitStopped(1));
    std::vector<unsigned char> succes(4);
    ASSERT_EQ(Call("Set Zero", NameInput("M1").data(), succes.data()), 0);
    EXPECT_EQ(Get<int32_t>(succes, 0), 1);
    ASSERT_EQ(Call("Move Motor", MoveInput(2.5, 0, "M1").data(), nullptr), 0);
    ASSERT_TRUE(WaitStopped(1));

    EXPECT_EQ(Position("M1"), 2.5);
    std::vector<unsigned char> in(4), info(110);
    Put(in, 0, int32_t{1});
    ASSERT_EQ(Call("Motor Info", in.data(), info.data()), 0);
    EXPECT_EQ(Get<double>(info, 78), 7.5);  // without the zero
    EXPECT_EQ(Get<double>(info, 86), 5.0);  // the zero
}

// ---- moves ------------------------------------------------------------------------------------

TEST_F(Wrappers, MoveMotorStartsAndLogsTheRequest) {
    EXPECT_EQ(Call("Move Motor", MoveInput(12.5, 0, "M2").data(), nullptr), 0);
    EXPECT_EQ(SMN_GetTarget("M2"), 12.5);
    EXPECT_EQ(Call("Move Motor", MoveInput(12.5, 0, "NOPE").data(), nullptr), 1);
    EXPECT_EQ(Call("Move Motor", MoveInput(-1.0, 0, nullptr).data(), nullptr), 1);
    EXPECT_EQ(recorder.Logs(), (std::vector<std::string>{"MoveMotor(12.5, false, M2)=true",
                                                         "MoveMotor(12.5, false, NOPE)=false",
                                                         "MoveMotor(-1, false, )=false"}));
    EXPECT_EQ(recorder.Calls(), (std::vector<std::string>(3, "Log Kelvane 0")));
}

// Every non-zero Relative is relative; the base is the last requested destination.
TEST_F(Wrappers, RelativeIsAnyNonZeroValue) {
    ASSERT_EQ(Call("Move Motor", MoveInput(5.0, 0, "M1").data(), nullptr), 0);
    ASSERT_EQ(Call("Move2Motor", Move2Input(2.0, 2, "M1").data(), nullptr), 0);
    ASSERT_EQ(Call("QuickMoveMotor", QuickInput(1.5, -1, 7, "M1").data(), nullptr), 0);
    EXPECT_EQ(SMN_GetTarget("M1"), 8.5);
    EXPECT_EQ(recorder.Logs(), (std::vector<std::string>{"MoveMotor(5, false, M1)=true",
                                                         "MoveMotor(2, true, M1)=true",
                                                         "MoveMotor(1.5, true, M1)=true"}));
}

TEST_F(Wrappers, QuickMoveMotorMovesLikeMoveMotorWhateverItsSpeed) {
    const struct {
        uint32_t speed;
        double destination;
    } cases[] = {{0, 3.0}, {1, 4.5}, {0xFFFFFFFFu, -2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_EQ(Call("Move Motor", MoveInput(c.destination, 0, "M1").data(), nullptr), 0);
        ASSERT_EQ(Call("QuickMoveMotor", QuickInput(c.destination, 0, c.speed, "M2").data(), nullptr), 0);
        EXPECT_EQ(SMN_GetTarget("M2"), c.destination);
        ASSERT_TRUE(WaitStopped(1));
        ASSERT_TRUE(WaitStopped(2));
        EXPECT_EQ(Position("M2"), c.destination);
        EXPECT_EQ(Position("M1"), Position("M2"));
    }
    // The speed does not show in the log either.
    EXPECT_EQ(recorder.Logs(), (std::vector<std::string>{
                                   "MoveMotor(3, false, M1)=true", "MoveMotor(3, false, M2)=true",
                                   "MoveMotor(4.5, false, M1)=true", "MoveMotor(4.5, false, M2)=true",
                                   "MoveMotor(-2, false, M1)=true", "MoveMotor(-2, false, M2)=true"}));
}

// A destination that names no position (not a number, or steps outside
// 32 bits) fails every move wrapper, is logged as failed, and leaves the motor
// and its requested destination as they were.
TEST_F(Wrappers, MovesToNoPositionFailAndChangeNothing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double destinations[] = {nan, -nan, inf, -inf, 1e300, std::numeric_limits<double>::max(),
                                   1073741824.0};  // 2^31 steps at 2 per unit
    const struct {
        const char* function;
        std::function<std::vector<unsigned char>(double, int32_t)> input;
    } wrappers[] = {
        {"Move Motor", [](double d, int32_t r) { return MoveInput(d, r, "M1"); }},
        {"Move2Motor", [](double d, int32_t r) { return Move2Input(d, r, "M1"); }},
        {"QuickMoveMotor", [](double d, int32_t r) { return QuickInput(d, r, 9, "M1"); }},
    };
    ASSERT_EQ(Call("Move Motor", MoveInput(3.0, 0, "M1").data(), nullptr), 0);
    ASSERT_TRUE(WaitStopped(1));
    auto requested = [] {
        DriverGuard guard(DriverLock);
        return DeviceList.Item(0)->Motors[1].DestinationValue;
    };
    std::vector<std::string> expected{"MoveMotor(3, false, M1)=true"};
    for (const auto& w : wrappers) {
        for (double destination : destinations) {
            for (int32_t relative : {0, 1}) {
                SCOPED_TRACE(testing::Message() << w.function << " " << destination << " relative " << relative);
                EXPECT_EQ(Call(w.function, w.input(destination, relative).data(), nullptr), 1);
                EXPECT_EQ(SM_IsRunning(0, 1), 0);
                EXPECT_EQ(SMN_GetTarget("M1"), 3.0);
                EXPECT_EQ(requested(), 3.0);
                char line[128];
                std::snprintf(line, sizeof line, "MoveMotor(%g, %s, M1)=false", destination,
                              relative ? "true" : "false");
                expected.push_back(line);
            }
        }
    }
    EXPECT_EQ(recorder.Logs(), expected);
    EXPECT_EQ(Position("M1"), 3.0);
}

// A name of 64 bytes without a NUL is read as 64 characters and no further
// (the buffer ends there); it matches no motor.
TEST_F(Wrappers, InlineNamesAreBoundedByTheirField) {
    const std::string longName(64, 'A');
    EXPECT_EQ(Call("Move2Motor", Move2Input(1.0, 0, longName).data(), nullptr), 1);
    EXPECT_EQ(Call("QuickMoveMotor", QuickInput(1.0, 0, 5, longName).data(), nullptr), 1);
    EXPECT_EQ(Call("Move2Motor", Move2Input(1.0, 0, "M2").data(), nullptr), 0);
    const std::string expected = "MoveMotor(1, false, " + longName + ")=false";
    EXPECT_EQ(recorder.Logs(), (std::vector<std::string>{expected, expected, "MoveMotor(1, false, M2)=true"}));
}

// ---- state and commands by name ---------------------------------------------------------------

TEST_F(Wrappers, MotorIsRunning) {
    std::vector<unsigned char> out(4);
    EXPECT_EQ(Call("Motor Is Running", NameInput("NOPE").data(), out.data()), 0);
    EXPECT_EQ(Get<int32_t>(out, 0), -1);
    EXPECT_EQ(Call("Motor Is Running", NameInput("SLOW").data(), out.data()), 0);
    EXPECT_EQ(Get<int32_t>(out, 0), 0);
    // 1000 steps of at least 5 ms each: still running when asked at once.
    ASSERT_EQ(Call("Move Motor", MoveInput(500.0, 0, "SLOW").data(), nullptr), 0);
    EXPECT_EQ(Call("Motor Is Running", NameInput("SLOW").data(), out.data()), 0);
    EXPECT_EQ(Get<int32_t>(out, 0), 1);
    EXPECT_EQ(Call("Stop Motor", NameInput("SLOW").data(), nullptr), 0);
    ASSERT_TRUE(WaitStopped(0));
}

// Results and Succes outputs of the commands by name, for a known and an unknown motor.
TEST_F(Wrappers, CommandsByName) {
    struct Case {
        const char* function;
        const char* name;
        int32_t result;
        int32_t succes;  // -1: no output
    } cases[] = {
        {"Stop Motor", "M1", 0, -1},      {"Stop Motor", "NOPE", 1, -1},     {"Stop Motor", nullptr, 1, -1},
        {"Set Zero", "M1", 0, 1},         {"Set Zero", "NOPE", 1, 0},        {"ResetMotor", "M1", 0, 1},
        {"ResetMotor", "NOPE", 1, 0},     {"Release Motor", "M1", 0, 1},     {"Release Motor", "NOPE", 1, 0},
        {"Release Motor", nullptr, 1, 0}, {"Setup Motor", "NOPE", 0, 0},     {"Setup Motor", nullptr, 0, 0},
        {"Motor Position", "NOPE", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + (c.name ? c.name : "null"));
        std::vector<unsigned char> out(8, 0xAA);
        EXPECT_EQ(Call(c.function, NameInput(c.name).data(), out.data()), c.result);
        if (c.succes >= 0)
            EXPECT_EQ(Get<int32_t>(out, 0), c.succes);
        else
            EXPECT_EQ(Get<uint64_t>(out, 0), 0xAAAAAAAAAAAAAAAAull);  // nothing written
    }
}

TEST_F(Wrappers, NullBuffersFailWithoutTouchingAnything) {
    for (const QlxFuncDescriptor& f : PluginFunctions) {
        SCOPED_TRACE(f.FunctionName);
        EXPECT_EQ(f.Function(0, nullptr, nullptr), 1);
    }
    std::vector<unsigned char> in = NameInput("M1");
    for (const char* name : {"Motor Is Running", "Motor Position", "Set Zero", "Setup Motor"})
        EXPECT_EQ(Call(name, in.data(), nullptr), 1) << name;
    EXPECT_TRUE(recorder.Logs().empty());
}

// ---- the event and the host's exit --------------------------------------------------------------

TEST_F(Wrappers, MotorStoppedFiresWithTheSlotFromTheTickWithTheLockFree) {
    std::vector<double> positionsSeen;
    recorder.onEvent = [&](int32_t) {
        // Back into the library from inside the host's event handling.
        positionsSeen.push_back(Position("M2"));
    };
    ASSERT_EQ(Call("Move Motor", MoveInput(2.0, 0, "M2").data(), nullptr), 0);
    ASSERT_TRUE(recorder.WaitFired(1));

    std::vector<Fired> fired = recorder.FiredEvents();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, HostEventId);
    EXPECT_EQ(fired[0].value, 2);  // the slot within its controller
    EXPECT_FALSE(fired[0].onCallerThread);
    EXPECT_FALSE(fired[0].lockHeld);
    EXPECT_EQ(positionsSeen, std::vector<double>{2.0});

    // A request for the current target fires at once, on the caller's thread.
    ASSERT_EQ(Call("Move Motor", MoveInput(2.0, 0, "M2").data(), nullptr), 0);
    fired = recorder.FiredEvents();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].value, 2);
    EXPECT_TRUE(fired[1].onCallerThread);
    EXPECT_FALSE(fired[1].lockHeld);
}

TEST_F(Wrappers, HostExitSavesAndClosesEverything) {
    const std::string file = configDir_ + ConfigFileName(Serial);
    ASSERT_TRUE(fs::remove(file));  // written by the setup; the exit must write it again
    ASSERT_TRUE(ftsim::SetEeprom(Serial, std::vector<uint8_t>(12, 'Z')));
    ASSERT_TRUE(ftsim::IsHeld(Serial));

    recorder.exitCallback();

    EXPECT_EQ(fs::file_size(file), sizeof(SHwsConfig));
    std::vector<uint8_t> eeprom;
    ASSERT_TRUE(ftsim::GetEeprom(Serial, &eeprom));
    const uint8_t name[12] = {'B', 'e', 'n', 'c', 'h', 0, 0, 0, 0, 0, 'Z', 'Z'};
    EXPECT_EQ(std::vector<uint8_t>(eeprom.begin(), eeprom.begin() + 12), std::vector<uint8_t>(name, name + 12));
    EXPECT_FALSE(ftsim::IsHeld(Serial));
    EXPECT_EQ(SM_GetCountInAll(), 0u);
    // The host table stays; the functions find no motors any more.
    EXPECT_EQ(PluginHost(), &table_);
    std::vector<unsigned char> out(8);
    EXPECT_EQ(Call("Motor Position", NameInput("M1").data(), out.data()), 1);
}

}  // namespace
}  // namespace plugintest
