// Motor commands through the exports, with the bus as the judge of what
// moved. Moves are a few dozen steps of about 1 ms each.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "fixture.h"

namespace {

class CommandTest : public ExportsTest {
protected:
    // One controller "S0" with motor "M" (address 1) in slot 0.
    void SetUp() override {
        ExportsTest::SetUp();
        if (HasFatalFailure()) return;
        Plug("S0");
        ASSERT_EQ(k.RefreshDevices(), 1);
        ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
    }

    void MoveAndWait(double position) {
        ASSERT_TRUE(k.SM_Move(0, 0, position));
        ASSERT_TRUE(WaitStopped(0, 0));
    }
};

TEST_F(CommandTest, SetupAddsAndReplacesRecordsAndSaves) {
    // The address is the key: a taken one is refused, nothing saved.
    fs::remove_all(run / "configs");
    const SMotorInfo taken = MotorRecord("Dup", 1);
    EXPECT_EQ(k.SM_Setup(0, -1, &taken), -1);
    EXPECT_EQ(k.SM_GetCount(0), 1);
    EXPECT_FALSE(fs::exists(run / "configs" / "S0.hws"));

    ASSERT_EQ(AddMotor(0, MotorRecord("Y", 2)), 1);
    ASSERT_EQ(AddMotor(0, MotorRecord("Z", 3)), 2);
    EXPECT_EQ(ReadFile(run / "configs" / "S0.hws").size(), 289u);

    // Slot 1 takes a record with its own address or a free one, not a taken one.
    SMotorInfo record = MotorRecord("Y2", 2, 20.0f);
    const SMotorInfo before = record;
    EXPECT_EQ(k.SM_Setup(0, 1, &record), 1);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "the caller's record is not changed";
    record.Address = 5;
    EXPECT_EQ(k.SM_Setup(0, 1, &record), 1);
    record.Address = 3;
    EXPECT_EQ(k.SM_Setup(0, 1, &record), -1);
    SMotorInfo info;
    ASSERT_TRUE(k.SM_GetInfo(0, 1, &info));
    EXPECT_STREQ(info.MotorName, "Y2");
    EXPECT_EQ(info.Address, 5);
    EXPECT_EQ(+info.Coefficient, 20.0f);

    // The file holds the records: slot 1 at byte 15 + 39.
    const std::vector<uint8_t> file = ReadFile(run / "configs" / "S0.hws");
    ASSERT_EQ(file.size(), 289u);
    EXPECT_EQ(file[15 + 39], 5) << "slot 1 address";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[15 + 39 + 17])), "Y2");

    // Seven motors at most.
    for (uint8_t address : {4, 6, 7}) ASSERT_GE(AddMotor(0, MotorRecord("More", address)), 0);
    ASSERT_EQ(k.SM_GetCount(0), 6);
    SMotorInfo seventh = MotorRecord("Last", 1);
    seventh.Address = 0;
    EXPECT_EQ(k.SM_Setup(0, -1, &seventh), 6);
    SMotorInfo eighth = MotorRecord("Extra", 2);
    EXPECT_EQ(k.SM_Setup(0, -1, &eighth), -1) << "an eighth motor, on the one free address";
}

TEST_F(CommandTest, WindowPathsFailWithoutTheWindows) {
#ifdef KELVANE_LIBRARY_HAS_WINDOWS
    GTEST_SKIP() << "this library has its windows";
#else
    EXPECT_EQ(k.SM_Setup(0, 0, nullptr), -1);
    EXPECT_EQ(k.SM_Setup(0, -1, nullptr), -1);
    EXPECT_FALSE(k.SMN_Setup("M"));
    EXPECT_EQ(*k.DlgMotorSetup, nullptr);
    EXPECT_EQ(k.SM_GetCount(0), 1);
    k.ShowSetupWin();
    EXPECT_EQ(k.IsSetupWinOpened(), 0);
    EXPECT_EQ(*k.DlgKelvane, nullptr);
#endif
}

TEST_F(CommandTest, RemoveShiftsLaterMotorsDownAndSaves) {
    ASSERT_EQ(AddMotor(0, MotorRecord("Y", 2)), 1);
    ASSERT_EQ(AddMotor(0, MotorRecord("Z", 3)), 2);

    // Not while the motor or a later one runs (a move of many seconds).
    ASSERT_TRUE(k.SM_Move(0, 2, 5000.0));
    EXPECT_FALSE(k.SM_Remove(0, 0));
    ASSERT_TRUE(k.SMN_Reset("Z"));

    fs::remove_all(run / "configs");
    EXPECT_TRUE(k.SM_Remove(0, 0));
    EXPECT_EQ(k.SM_GetCount(0), 2);
    SMotorInfo info;
    ASSERT_TRUE(k.SM_GetInfo(0, 0, &info));
    EXPECT_STREQ(info.MotorName, "Y");
    EXPECT_TRUE(fs::exists(run / "configs" / "S0.hws"));
    EXPECT_EQ(k.SMN_IsRunning("M"), -1);
}

TEST_F(CommandTest, MoveReachesTheTargetAndTheBus) {
    // 5 ms a step: the move lasts a second, so it still runs when asked at once.
    SMotorInfo paced = MotorRecord("M", 1);
    paced.MinStepTime = 5;
    paced.MaxStepTime = 5;
    ASSERT_EQ(k.SM_Setup(0, 0, &paced), 0);
    ASSERT_TRUE(k.SM_Move(0, 0, 20.0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 1);
    EXPECT_EQ(k.SMN_IsRunning("M"), 1);
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 20.0);
    EXPECT_EQ(k.SMN_IsRunning("M"), 0);

    MoveAndWait(1.5);
    const ftsim::ChannelMotion channel = Decode("S0")[1];
    EXPECT_EQ(channel.position, 15);
    EXPECT_EQ(channel.steps.size(), 200u + 185u);
    EXPECT_FALSE(channel.released);

    // An idle motor without an address cannot start.
    SMotorInfo unplugged = MotorRecord("Off", 0);
    ASSERT_EQ(AddMotor(0, unplugged), 1);
    EXPECT_FALSE(k.SM_Move(0, 1, 1.0));
    EXPECT_FALSE(k.SMN_Move("Off", 2.0, false, 0));
    EXPECT_EQ(k.SM_IsRunning(0, 1), 0);
    EXPECT_TRUE(k.SMN_Move("Off", 2.0, false, 0)) << "the refused target stays set: the same one is no new move";
}

TEST_F(CommandTest, RunStartsTheMotorsTogetherAndStopsAtAnUnpluggedSlot) {
    ASSERT_EQ(AddMotor(0, MotorRecord("Y", 2)), 1);
    ASSERT_EQ(AddMotor(0, MotorRecord("Off", 0)), 2);
    ASSERT_EQ(AddMotor(0, MotorRecord("W", 4)), 3);
    for (unsigned slot = 0; slot < 4; ++slot) ASSERT_TRUE(k.SM_SetDestination(0, slot, 3.0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0) << "a destination alone moves nothing";

    EXPECT_FALSE(k.Run(0));
    EXPECT_EQ(k.SM_IsRunning(0, 3), 0);
    ASSERT_TRUE(WaitStopped(0, 0));
    ASSERT_TRUE(WaitStopped(0, 1));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 3.0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 1), 3.0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 3), 0.0);

    const ftsim::Decoded decoded = Decode("S0");
    ASSERT_EQ(decoded[1].steps.size(), 30u);
    ASSERT_EQ(decoded[2].steps.size(), 30u);
    EXPECT_TRUE(decoded[4].steps.empty());
    EXPECT_EQ(decoded[1].steps.front().record, decoded[2].steps.front().record) << "first steps in one write";

    // Another tick later the device is not held back: a move starts at once.
    MoveAndWait(0.5);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 0.5);
}

// Destination holds the raw target: SM_SetDestination adds the zero, Run
// and SM_GetTarget take it off again.
TEST_F(CommandTest, DestinationCountsFromTheZero) {
    MoveAndWait(2.0);
    ASSERT_TRUE(k.SM_SetZero(0, 0));
    ASSERT_DOUBLE_EQ(k.SM_GetZero(0, 0), 2.0);

    ASSERT_TRUE(k.SM_SetDestination(0, 0, 3.0));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 3.0);
    EXPECT_DOUBLE_EQ(k.SMN_GetTarget("M"), 3.0);
    ASSERT_TRUE(k.Run(0));
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 3.0);
    EXPECT_DOUBLE_EQ(k.SM_GetRealPosition(0, 0), 5.0);

    // A Run after a move goes nowhere new, not the zero further.
    ASSERT_TRUE(k.SM_Move(0, 0, 1.0));
    ASSERT_TRUE(WaitStopped(0, 0));
    ASSERT_TRUE(k.Run(0));
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 1.0);
    EXPECT_EQ(Decode("S0")[1].position, 30);
}

TEST_F(CommandTest, RelativeMovesByNameAddToTheLastRequestedDestination) {
    ASSERT_TRUE(k.SMN_Move("M", 5.0, true, 0));
    ASSERT_TRUE(k.SMN_Move("M", 5.0, true, 0));
    EXPECT_DOUBLE_EQ(k.SMN_GetTarget("M"), 10.0);
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 10.0);
    const ftsim::ChannelMotion channel = Decode("S0")[1];
    EXPECT_EQ(channel.position, 100);
    EXPECT_EQ(channel.steps.size(), 100u) << "no reversal";

    // SM_Move leaves the requested destination where it was.
    MoveAndWait(20.0);
    ASSERT_TRUE(k.SMN_Move("M", 1.0, true, 0));
    EXPECT_DOUBLE_EQ(k.SMN_GetTarget("M"), 11.0);
    ASSERT_TRUE(WaitStopped(0, 0));
}

// A distance that names no position of the motor (not a number, or steps
// outside 32 bits) is refused by every function that turns units into steps,
// and nothing changes: no move, no target, no requested destination, no file.
TEST_F(CommandTest, DistancesThatAreNoPositionAreRefusedAndChangeNothing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double big = std::numeric_limits<double>::max();
    const double destinations[] = {nan, -nan, inf, -inf, 1e300, -1e300, big, -big,
                                   214748364.8,   // 2^31 steps at 10 per unit
                                   -214748364.9};  // -2^31 - 1 steps
    const double base = 2.0;  // the requested destination before each case
    const struct {
        const char* name;
        std::function<bool(double)> call;
    } entries[] = {
        {"SM_SetDestination", [this](double v) { return k.SM_SetDestination(0, 0, v); }},
        {"SM_Move", [this](double v) { return k.SM_Move(0, 0, v); }},
        {"SMN_Move", [this](double v) { return k.SMN_Move("M", v, false, 0); }},
        {"SMN_Move relative", [this, base](double v) { return k.SMN_Move("M", v - base, true, 0); }},
    };
    ASSERT_TRUE(k.SMN_Move("M", base, false, 0));
    ASSERT_TRUE(WaitStopped(0, 0));
    const size_t steps = Decode("S0")[1].steps.size();
    // Each rename saves the file: slot 0's position there is the requested destination.
    auto savedPosition = [&] {
        EXPECT_TRUE(k.RenameDevice(0, "S0"));
        const std::vector<uint8_t> file = ReadFile(run / "configs" / "S0.hws");
        float value = -1;
        if (file.size() == 289) std::memcpy(&value, &file[15 + 27], sizeof value);
        return value;
    };
    ASSERT_EQ(savedPosition(), 2.0f);

    for (const auto& entry : entries) {
        for (double destination : destinations) {
            SCOPED_TRACE(testing::Message() << entry.name << " " << destination);
            EXPECT_FALSE(entry.call(destination));
            EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
            EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), base);
            EXPECT_EQ(savedPosition(), 2.0f);
        }
    }
    EXPECT_EQ(Decode("S0")[1].steps.size(), steps) << "nothing moved";

    // The last counts that fit are still positions; with a zero the raw
    // target (steps plus zero) must fit too.
    EXPECT_TRUE(k.SM_SetDestination(0, 0, 214748364.7));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 214748364.7);
    EXPECT_TRUE(k.SM_SetDestination(0, 0, -214748364.8));
    ASSERT_TRUE(k.SM_SetDestination(0, 0, base));
    ASSERT_TRUE(k.SM_SetZero(0, 0));  // the zero is 20 steps
    EXPECT_FALSE(k.SM_SetDestination(0, 0, 214748364.7));
    EXPECT_FALSE(k.SM_Move(0, 0, 214748364.7));
    EXPECT_FALSE(k.SMN_Move("M", 214748364.7, false, 0));
    EXPECT_TRUE(k.SM_SetDestination(0, 0, 214748362.7));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 214748362.7);
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
}

TEST_F(CommandTest, StepMoveCountsStepsFromTheCurrentTarget) {
    SMotorInfo fine = MotorRecord("M", 1, 200.0f);
    ASSERT_EQ(k.SM_Setup(0, 0, &fine), 0);

    ASSERT_TRUE(k.SMN_StepMove("M", 2000, false));
    ASSERT_TRUE(k.SMN_StepMove("M", 50, true));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 10.25);
    // The requested destination followed: a relative move adds to 10.25.
    ASSERT_TRUE(k.SMN_Move("M", 0.25, true, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 10.5);
    EXPECT_TRUE(k.SMN_StepMove("M", 0, true)) << "the same target";
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 10.5);
    ASSERT_TRUE(k.SMN_Reset("M"));
}

TEST_F(CommandTest, SetZeroTogglesBetweenThePositionAndZero) {
    MoveAndWait(2.5);
    ASSERT_TRUE(k.SM_SetZero(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetZero(0, 0), 2.5);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(k.SM_GetRealPosition(0, 0), 2.5);

    ASSERT_TRUE(k.SMN_SetZero("M"));
    EXPECT_DOUBLE_EQ(k.SM_GetZero(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 2.5);
}

TEST_F(CommandTest, SetZeroOnARunningMotorWaitsForTheStop) {
    ASSERT_TRUE(k.SM_Move(0, 0, 1000.0));  // ten seconds of steps
    ASSERT_TRUE(WaitPast(0, 0, 0.5));

    ASSERT_TRUE(k.SM_SetZero(0, 0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    const double stop = k.SM_GetRealPosition(0, 0);
    EXPECT_GT(stop, 0.5);
    EXPECT_LT(stop, 1000.0);
    EXPECT_DOUBLE_EQ(k.SM_GetZero(0, 0), stop);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 0.0);
    EXPECT_EQ(Decode("S0")[1].position, std::lround(stop * 10));
}

TEST_F(CommandTest, ResetKeepsTheZero) {
    MoveAndWait(2.0);
    ASSERT_TRUE(k.SM_SetZero(0, 0));
    MoveAndWait(1.0);

    ASSERT_TRUE(k.SM_Reset(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetZero(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(k.SM_GetRealPosition(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), -2.0);
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), -2.0);
    EXPECT_EQ(Decode("S0")[1].position, 30) << "the reset moves nothing";
}

TEST_F(CommandTest, ResetByNameStopsARunningMotorDeadWithoutRelease) {
    SMotorInfo releasing = MotorRecord("M", 1);
    releasing.AutoRelease = 1;
    ASSERT_EQ(k.SM_Setup(0, 0, &releasing), 0);
    MoveAndWait(0.5);
    ASSERT_TRUE(Decode("S0")[1].released) << "automatic power-off after a move";

    ASSERT_TRUE(k.SM_Move(0, 0, 1000.0));
    ASSERT_TRUE(WaitPast(0, 0, 1.0));
    ASSERT_TRUE(k.SMN_Reset("M"));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 0.0);

    const size_t steps = Decode("S0")[1].steps.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const ftsim::ChannelMotion after = Decode("S0")[1];
    EXPECT_EQ(after.steps.size(), steps) << "no step after the reset";
    EXPECT_FALSE(after.released) << "the windings stay powered";
}

TEST_F(CommandTest, StopEndsTheMoveEarly) {
    ASSERT_TRUE(k.SM_Move(0, 0, 1000.0));
    ASSERT_TRUE(WaitPast(0, 0, 0.5));
    ASSERT_TRUE(k.SMN_Stop("M"));
    ASSERT_TRUE(WaitStopped(0, 0));
    const double stop = k.SM_GetPosition(0, 0);
    EXPECT_LT(stop, 1000.0);
    // The stop point became the requested destination: a relative move adds to it.
    ASSERT_TRUE(k.SMN_Move("M", 1.0, true, 0));
    EXPECT_DOUBLE_EQ(k.SMN_GetTarget("M"), stop + 1.0);
    ASSERT_TRUE(WaitStopped(0, 0));

    // StopAll and SM_Stop on a standing motor change nothing.
    k.StopAll(0);
    EXPECT_TRUE(k.SM_Stop(0, 0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), stop + 1.0);
}

TEST_F(CommandTest, InitializeDrivesOnlyBlockMotors) {
    SMotorInfo block = MotorRecord("B", 2);
    block.Type = 0xC5;  // "X block (4wires)"
    block.Length = 20;
    ASSERT_EQ(AddMotor(0, block), 1);

    EXPECT_TRUE(k.SM_Initialize(0, 0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    k.InitializeAll(0);
    ASSERT_TRUE(WaitStopped(0, 1));
    EXPECT_DOUBLE_EQ(k.SM_GetRealPosition(0, 1), 0.0) << "the drive below 0 ends at the lower end";
    EXPECT_EQ(Decode("S0")[2].steps.size(), 22u) << "1.1 travel lengths down";
    EXPECT_TRUE(Decode("S0")[1].steps.empty());
}

TEST_F(CommandTest, ReleaseWaitsThenSwitchesTheWindingsOff) {
    ASSERT_EQ(AddMotor(0, MotorRecord("Y", 2)), 1);
    ASSERT_TRUE(k.SM_Move(0, 0, 5.0));
    ASSERT_TRUE(k.SM_Release(0, 0));
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    ftsim::Decoded decoded = Decode("S0");
    EXPECT_TRUE(decoded[1].released);
    EXPECT_EQ(decoded[1].position, std::lround(k.SM_GetRealPosition(0, 0) * 10));

    MoveAndWait(1.0);
    ASSERT_TRUE(k.SMN_Release("M"));
    EXPECT_TRUE(Decode("S0")[1].released);

    ASSERT_TRUE(k.SM_ReleaseAll());
    const std::vector<ftsim::PortWrite> log = PortLog("S0");
    ASSERT_FALSE(log.empty());
    const std::vector<uint8_t> releaseAll = {0x80, 0xF0, 0x90, 0xF0, 0xA0, 0xF0, 0xB0,
                                             0xF0, 0xC0, 0xF0, 0xD0, 0xF0, 0xE0, 0xF0};
    EXPECT_EQ(log.back().bytes, releaseAll);
}

TEST_F(ExportsTest, ReleaseAllWithoutDevicesSucceeds) { EXPECT_TRUE(k.SM_ReleaseAll()); }

// The one slow test: a motor whose steps are a minute apart cannot stop
// within the 10 s that a waiting function allows.
TEST_F(CommandTest, WaitingGivesUpAfterTenSeconds) {
    SMotorInfo slow = MotorRecord("M", 1);
    slow.MinStepTime = 60000;
    slow.MaxStepTime = 60000;
    slow.Accel = 100;
    ASSERT_EQ(k.SM_Setup(0, 0, &slow), 0);
    ASSERT_TRUE(k.SM_Move(0, 0, 10.0));
    ASSERT_TRUE(WaitPast(0, 0, 0.1)) << "the first step comes at once";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(k.SM_SetZero(0, 0));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_EQ(k.SM_GetZero(0, 0), 0.0) << "the zero is unchanged";
    EXPECT_EQ(k.SM_IsRunning(0, 0), 1) << "still decelerating";
}

}  // namespace
