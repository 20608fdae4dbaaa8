// Opening, closing and reconnecting a controller on the simulated bus: every
// failure of the open sequence, unplugging and replugging, another process
// holding the controller, and an open without a tick timer.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "../bus/stderr_capture.h"
#include "bus_fixture.h"
#include "ftdecode.h"

namespace conn {
namespace {

using ftsim::Call;

class ConnectionTest : public BusTest {};

// ---- the failure table of Open ----------------------------------------------------------

struct OpenFailure {
    const char* name;
    std::optional<Call> fault;
    bool folderInPlaceOfFile;  // the ".hws" path is a folder: the file cannot be read
    int32_t status;            // what Open leaves in Status
    const char* nameAfter;     // display name after the failure
    bool fileTaken;            // the file was loaded before the failing step
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

const OpenFailure kOpenFailures[] = {
    {"OpenEx", Call::Open, false, FT_DEVICE_NOT_OPENED, "QARN-TEVO0", false},
    {"BitMode", Call::BitMode, false, FT_OK, "QARN-TEVO0", false},
    {"BaudRate", Call::Baud, false, FT_OK, "QARN-TEVO0", false},
    {"EepromRead", Call::EeRead, false, FT_OK, "QARN-TEVO0", false},
    {"UnreadableFile", std::nullopt, true, FT_OK, "Stored", false},
    {"ReleaseWrite", Call::Write, false, FT_OK, "Stored", true},
};

class OpenFailureTest : public BusTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, FailsClosedAndTheReconnectTimerRetries) {
    const OpenFailure& c = GetParam();
    Plug("F1", "QARN-TEVO", Bytes("Stored"));
    SHwsConfig file = DefaultBlock();
    std::strcpy(file.DeviceName, "FromFile");
    file.MotorSlots[0] = SlowMotor(1, "fm");
    file.MotorSlots[0].PositionValue = 2.5f;
    const fs::path kept = Hws("F1") / "kept";
    if (c.folderInPlaceOfFile) {
        fs::create_directories(Hws("F1"));
        WriteBytes(kept, {1, 2, 3});
    } else {
        WriteHws("F1", file);
    }
    if (c.fault) {
        ASSERT_TRUE(ftsim::SetFault("F1", *c.fault, true));
    }

    USBDriver d("QARN-TEVO", "F1");
    EXPECT_FALSE(d.Open());
    EXPECT_EQ(d.Status, c.status);
    EXPECT_FALSE(d.IsOpen);
    EXPECT_EQ(d.Handle, nullptr);
    EXPECT_FALSE(ftsim::IsHeld("F1")) << "the handle was not closed";
    EXPECT_EQ(d.Name, c.nameAfter);
    if (c.fileTaken) {
        // The motors stay where the open had restored them, uncounted while
        // the controller is closed.
        EXPECT_EQ(d.MotorCount, 0u);
        EXPECT_EQ(d.Motors[0].Position, 25);
        EXPECT_EQ(d.Motors[0].Target, 25);
        EXPECT_EQ(DeviceNameOf(d.Config), "Stored");
    } else {
        EXPECT_EQ(BlockBytes(d.Config), BlockBytes(DefaultBlock()));
        EXPECT_EQ(d.MotorCount, 0u);
    }
    // Nothing was written: EEPROM and file (or the folder) as they were.
    EXPECT_EQ(EepromText("F1"), "Stored");
    if (c.folderInPlaceOfFile)
        EXPECT_EQ(ReadBytes(kept), (std::vector<uint8_t>{1, 2, 3}));
    else
        EXPECT_EQ(ReadBytes(Hws("F1")), BlockBytes(file));

    // While the cause stays, every tick tries again and leaves no handle behind.
    for (int i = 0; i < 3; ++i) {
        Advance(250);
        EXPECT_FALSE(d.IsOpen);
        EXPECT_FALSE(ftsim::IsHeld("F1"));
    }

    if (c.fault) {
        ASSERT_TRUE(ftsim::SetFault("F1", *c.fault, false));
    }
    if (c.folderInPlaceOfFile) {
        fs::remove_all(Hws("F1"));
        WriteHws("F1", file);
    }
    Advance(250);
    EXPECT_TRUE(d.IsOpen);
    EXPECT_EQ(d.Status, FT_OK);
    EXPECT_TRUE(ftsim::IsHeld("F1"));
    EXPECT_EQ(d.Name, "Stored");
    EXPECT_EQ(d.MotorCount, 1u);
    EXPECT_EQ(d.Motors[0].Position, 25);

    d.Close(false);
    EXPECT_FALSE(ftsim::IsHeld("F1"));
    EXPECT_EQ(d.Handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// An open that fails at its release counts no motors (above), so a move by
// name there is refused rather than start a motor that is not ticked; the
// next open finds the motor standing.
TEST_F(ConnectionTest, AMoveAfterAFailedOpenDoesNotHoldUpTheNextOpen) {
    Plug("F2");
    ASSERT_EQ(EnumerateDevices(), 1);
    const SMotorInfo motor = SlowMotor(1, "fm");
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(CloseDevice(0));
    ASSERT_TRUE(ftsim::SetFault("F2", Call::Write, true));
    ASSERT_FALSE(OpenDevice(0));
    ASSERT_EQ(SM_GetCount(0), 0);
    ASSERT_FALSE(SMN_Move("fm", 5.0, false, 0));
    ASSERT_EQ(SM_IsRunning(0, 0), 0);

    ASSERT_TRUE(ftsim::SetFault("F2", Call::Write, false));
    ASSERT_TRUE(ftsim::ClearLog("F2"));
    EXPECT_TRUE(OpenDevice(0));
    EXPECT_EQ(SM_IsRunning(0, 0), 0);
    EXPECT_DOUBLE_EQ(SM_GetPosition(0, 0), 0.0);
    const ftsim::Decoded decoded = ftsim::Decode(PortLog("F2"));
    for (int address = 1; address <= 7; ++address) EXPECT_TRUE(decoded[address].released) << address;
}

// ---- unplugging and replugging ----------------------------------------------------------------

TEST_F(ConnectionTest, UnplugDuringAMoveSavesTheDestinationAndReplugRestoresIt) {
    Plug("A1", "QARN-TEVO", {}, 0);
    Plug("B2", "QARN-dq5", {}, 1);
    ASSERT_EQ(EnumerateDevices(), 2);
    USBDriver* b = Listed(1);
    const SMotorInfo motor = SlowMotor(1, "bm");
    ASSERT_EQ(SM_Setup(1, -1, &motor), 0);
    ASSERT_TRUE(SMN_Move("bm", 7.5, false, 0));
    ASSERT_EQ(SM_IsRunning(1, 0), 1);
    const std::vector<uint8_t> eepromBefore = Eeprom("B2");
    ASSERT_EQ(EepromText("B2"), "QARN-dq51");

    ASSERT_TRUE(ftsim::Unplug("B2"));
    Advance(250);
    {
        DriverGuard guard(DriverLock);
        EXPECT_FALSE(b->IsOpen);
        EXPECT_EQ(b->MotorCount, 0u);
        EXPECT_EQ(b->Handle, nullptr);
        const SMotor& m = b->Motors[0];
        EXPECT_EQ(m.Position, 0);
        EXPECT_EQ(m.Target, 0);
        EXPECT_EQ(m.Destination, 0);
        EXPECT_EQ(m.Direction, 0);
        EXPECT_EQ(m.DestinationValue, 0.0);
    }
    EXPECT_EQ(PositionOf(ReadHws("B2"), 0), 7.5f);
    EXPECT_EQ(Eeprom("B2"), eepromBefore);
    EXPECT_TRUE(Listed(0)->IsOpen);

    // Away: the ticks keep failing, the enumeration keeps it at its index.
    Advance(250);
    EXPECT_FALSE(b->IsOpen);
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(FindDeviceBySerial("B2"), 1);

    ASSERT_TRUE(ftsim::ClearLog("B2"));
    ASSERT_TRUE(ftsim::Replug("B2"));
    Advance(250);
    {
        DriverGuard guard(DriverLock);
        ASSERT_TRUE(b->IsOpen);
        EXPECT_EQ(b->MotorCount, 1u);
        EXPECT_EQ(b->Name, "QARN-dq51");
        const SMotor& m = b->Motors[0];
        EXPECT_EQ(m.Position, 75);
        EXPECT_EQ(m.Target, 75);
        EXPECT_EQ(m.Direction, 0);
        EXPECT_EQ(m.DestinationValue, 7.5);
    }
    EXPECT_EQ(DeviceList.Count, 2u);
    EXPECT_EQ(Listed(1), b);

    const std::vector<ftsim::PortWrite> log = PortLog("B2");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>(std::begin(ReleaseAllCommand), std::end(ReleaseAllCommand)));
    const ftsim::Decoded decoded = ftsim::Decode(log);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    for (int address = 1; address <= 7; ++address) EXPECT_TRUE(decoded[address].released) << address;
    uint8_t mask = 0, mode = 0;
    uint32_t baud = 0;
    ASSERT_TRUE(ftsim::LastBitMode("B2", &mask, &mode));
    EXPECT_EQ(mask, 0xFF);
    EXPECT_EQ(mode, 1);
    ASSERT_TRUE(ftsim::LastBaud("B2", &baud));
    EXPECT_EQ(baud, 3000000u);
}

// ---- a failed probe while plugged ---------------------------------------------------------------

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A probe can fail while the controller stays plugged. The handle given up
// then must not keep the controller locked against the reconnect.
TEST_F(ConnectionTest, FailedProbeWhilePluggedDoesNotLockTheControllerOut) {
    Plug("P1");
    ASSERT_EQ(EnumerateDevices(), 1);
    USBDriver* d = Listed(0);
    ASSERT_TRUE(ftsim::SetFault("P1", Call::Status, true));
    Advance(250);
    ASSERT_TRUE(ftsim::SetFault("P1", Call::Status, false));
    ASSERT_TRUE(ftsim::ClearLog("P1"));
    Advance(250);
    EXPECT_TRUE(d->IsOpen);
    EXPECT_TRUE(ftsim::IsHeld("P1"));

    // Its writes reach the controller again, and a close lets it go.
    const SMotorInfo motor = SlowMotor(1, "pm");
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(SM_Release(0, 0));
    EXPECT_FALSE(PortLog("P1").empty());
    ASSERT_TRUE(CloseDevice(0));
    EXPECT_FALSE(ftsim::IsHeld("P1")) << "a handle of this process still holds it";
}

TEST_F(ConnectionTest, UnplugsLeaveNoDescriptorsBehind) {
    Plug("U1");
    ASSERT_EQ(EnumerateDevices(), 1);
    USBDriver* d = Listed(0);
    auto unplugAndBack = [&] {
        ASSERT_TRUE(ftsim::Unplug("U1"));
        Advance(250);
        ASSERT_FALSE(d->IsOpen);
        ASSERT_TRUE(ftsim::Replug("U1"));
        Advance(250);
        ASSERT_TRUE(d->IsOpen);
    };
    unplugAndBack();  // anything opened once and kept is counted from here on
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        unplugAndBack();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// ---- another process holding the controller ---------------------------------------------------

TEST_F(ConnectionTest, HeldByAnotherProcessFailsUntilItLetsGo) {
    Plug("H1");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        FT_HANDLE h = nullptr;
        char serial[] = "H1";
        const char ok = FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &h) == FT_OK ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char go;
        if (read(release[0], &go, 1) != 1) _exit(3);
        FT_Close(h);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    USBDriver d("QARN-TEVO", "H1");
    EXPECT_FALSE(d.Open());
    EXPECT_EQ(d.Status, FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(d.Handle, nullptr);
    for (int i = 0; i < 3; ++i) {
        Advance(250);
        EXPECT_FALSE(d.IsOpen);
        EXPECT_EQ(d.Status, FT_DEVICE_NOT_OPENED);
    }

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(release[1]);

    Advance(250);
    EXPECT_TRUE(d.IsOpen);
    EXPECT_TRUE(ftsim::IsHeld("H1"));
    d.Close(false);
    EXPECT_FALSE(ftsim::IsHeld("H1")) << "an earlier attempt left a handle open";
}

// ---- closing ----------------------------------------------------------------------------------

TEST_F(ConnectionTest, CloseStoresEachLastDestinationAndTheTimerReopens) {
    Plug("C1", "QARN-TEVO", Bytes("Keeper"));
    ASSERT_EQ(EnumerateDevices(), 1);
    USBDriver* d = Listed(0);
    const SMotorInfo first = SlowMotor(1, "c1m");
    const SMotorInfo second = SlowMotor(2, "c2m", 4.0f);
    ASSERT_EQ(SM_Setup(0, -1, &first), 0);
    ASSERT_EQ(SM_Setup(0, -1, &second), 1);
    // Moves and destinations without a save afterwards.
    ASSERT_TRUE(SMN_Move("c1m", 3.0, false, 0));
    ASSERT_TRUE(SM_SetDestination(0, 1, -4.5));
    {
        DriverGuard guard(DriverLock);
        d->Motors[1].Zero = 7;
    }
    ASSERT_TRUE(ftsim::SetEeprom("C1", Bytes("Other")));

    ASSERT_TRUE(CloseDevice(0));
    {
        DriverGuard guard(DriverLock);
        EXPECT_FALSE(d->IsOpen);
        EXPECT_EQ(d->Handle, nullptr);
        EXPECT_EQ(d->MotorCount, 0u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(d->Motors[i].Position, 0);
            EXPECT_EQ(d->Motors[i].Target, 0);
            EXPECT_EQ(d->Motors[i].Destination, 0);
            EXPECT_EQ(d->Motors[i].Direction, 0);
        }
        EXPECT_EQ(d->Motors[1].Zero, 7);
    }
    EXPECT_FALSE(ftsim::IsHeld("C1"));
    const SHwsConfig saved = ReadHws("C1");
    EXPECT_EQ(PositionOf(saved, 0), 3.0f);
    EXPECT_EQ(PositionOf(saved, 1), -4.5f);
    EXPECT_EQ(EepromText("C1"), "Keeper");

    Advance(250);
    DriverGuard guard(DriverLock);
    ASSERT_TRUE(d->IsOpen);
    EXPECT_EQ(d->MotorCount, 2u);
    EXPECT_EQ(d->Motors[0].Position, 30);
    EXPECT_EQ(d->Motors[1].Position, -18);
    EXPECT_EQ(d->Motors[1].Target, -18);
    EXPECT_EQ(d->Motors[1].DestinationValue, -4.5);
    EXPECT_EQ(d->Motors[1].Zero, 7);
}

TEST_F(ConnectionTest, CloseOfAClosedDeviceWritesNothing) {
    Plug("D1");
    USBDriver d("QARN-TEVO", "D1");
    ASSERT_TRUE(d.Open());
    d.Close(false);
    ASSERT_TRUE(fs::exists(Hws("D1")));
    fs::remove(Hws("D1"));
    ASSERT_TRUE(ftsim::SetEeprom("D1", Bytes("Untouched")));

    d.Close(false);
    d.Close(true);
    EXPECT_FALSE(fs::exists(Hws("D1")));
    EXPECT_EQ(EepromText("D1"), "Untouched");
    EXPECT_EQ(d.Handle, nullptr);
}

// A controller unplugged since the last probe: at a close its EEPROM write
// fails, and the file is saved all the same, with the last destination. A
// rename and a motor setup keep their results there: false and -1, with the
// file not written.
struct UnnoticedClose {
    const char* name;
    void (*close)();
};

void PrintTo(const UnnoticedClose& c, std::ostream* os) { *os << c.name; }

const UnnoticedClose kUnnoticedCloses[] = {
    {"CloseDevice", [] { CloseDevice(0); }},
    {"CloseAllDevices", CloseAllDevices},
    {"Exit", Exit},
};

class UnnoticedUnplugTest : public BusTest, public ::testing::WithParamInterface<UnnoticedClose> {};

TEST_P(UnnoticedUnplugTest, TheCloseSavesTheLastDestination) {
    Plug("U1");
    ASSERT_EQ(EnumerateDevices(), 1);
    const SMotorInfo motor = SlowMotor(1, "u1m");
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(SMN_Move("u1m", 5.0, false, 0));
    const std::vector<uint8_t> saved = ReadBytes(Hws("U1"));
    ASSERT_TRUE(ftsim::Unplug("U1"));

    EXPECT_FALSE(RenameDevice(0, "Gone"));
    EXPECT_EQ(SM_Setup(0, 0, &motor), -1);
    EXPECT_EQ(ReadBytes(Hws("U1")), saved) << "written after a failed EEPROM write";

    StderrCapture err;
    GetParam().close();
    EXPECT_FALSE(CheckDeviceConnection(0));
    EXPECT_EQ(PositionOf(ReadHws("U1"), 0), 5.0f);
    EXPECT_TRUE(err.Lines("Kelvane:").empty());
}

INSTANTIATE_TEST_SUITE_P(Closes, UnnoticedUnplugTest, ::testing::ValuesIn(kUnnoticedCloses),
                         [](const ::testing::TestParamInfo<UnnoticedClose>& info) { return std::string(info.param.name); });

// A controller that is not open can neither save nor move a motor: adding,
// changing and removing one there are refused and change nothing, also where
// an open that failed at its last step left the motors it had counted.
struct NotOpen {
    const char* name;
    bool failedOpen;  // reopened, and the open failed at its release write
};

void PrintTo(const NotOpen& c, std::ostream* os) { *os << c.name; }

const NotOpen kNotOpen[] = {
    {"Closed", false},
    {"OpenFailedAtItsRelease", true},
};

class NotOpenTest : public BusTest, public ::testing::WithParamInterface<NotOpen> {
protected:
    // Controller 0 with its motor z1m, then not open.
    void MakeNotOpen() {
        Plug("Z1");
        ASSERT_EQ(EnumerateDevices(), 1);
        const SMotorInfo first = SlowMotor(1, "z1m");
        ASSERT_EQ(SM_Setup(0, -1, &first), 0);
        ASSERT_TRUE(CloseDevice(0));
        if (GetParam().failedOpen) {
            ASSERT_TRUE(ftsim::SetFault("Z1", Call::Write, true));
            ASSERT_FALSE(OpenDevice(0));
        }
        ASSERT_FALSE(CheckDeviceConnection(0));
    }
};

TEST_P(NotOpenTest, MotorsAreNeitherAddedNorChangedNorRemoved) {
    ASSERT_NO_FATAL_FAILURE(MakeNotOpen());
    const std::vector<uint8_t> file = ReadBytes(Hws("Z1"));
    SHwsConfig config;
    uint32_t count;
    {
        DriverGuard guard(DriverLock);
        config = Listed(0)->Config;
        count = Listed(0)->MotorCount;
    }

    const SMotorInfo other = SlowMotor(2, "z2m");
    EXPECT_EQ(SM_Setup(0, -1, &other), -1);
    EXPECT_EQ(SM_Setup(0, 0, &other), -1);
    EXPECT_FALSE(SM_Remove(0, 0));
    EXPECT_FALSE(SMN_Move("z2m", 1.0, false, 0));
    EXPECT_EQ(SMN_IsRunning("z2m"), -1);
    {
        DriverGuard guard(DriverLock);
        EXPECT_EQ(BlockBytes(Listed(0)->Config), BlockBytes(config));
        EXPECT_EQ(Listed(0)->MotorCount, count);
    }
    EXPECT_EQ(ReadBytes(Hws("Z1")), file);
}

// Nor does a motor it had count or move: the tick skips the controller, so
// such a motor would run for ever and every wait for it would time out.
TEST_P(NotOpenTest, ItsMotorsNeitherCountNorMove) {
    ASSERT_NO_FATAL_FAILURE(MakeNotOpen());
    EXPECT_EQ(SM_GetCount(0), 0);
    EXPECT_EQ(SM_GetCountInAll(), 0u);
    EXPECT_FALSE(SMN_Move("z1m", 1.0, false, 0));
    EXPECT_FALSE(SM_Move(0, 0, 1.0));
    EXPECT_EQ(SM_IsRunning(0, 0), 0);
    EXPECT_FALSE(SM_SetZero(0, 0));
}

INSTANTIATE_TEST_SUITE_P(States, NotOpenTest, ::testing::ValuesIn(kNotOpen),
                         [](const ::testing::TestParamInfo<NotOpen>& info) { return std::string(info.param.name); });

// ---- no tick timer ------------------------------------------------------------------------------

struct TimerFault {
    const char* name;
    void (*set)(bool);
};

void PrintTo(const TimerFault& c, std::ostream* os) { *os << c.name; }

const TimerFault kTimerFaults[] = {
    {"DevCaps", kwin::SetTimerDevCapsFails},
    {"SetEvent", kwin::SetTimerSetEventFails},
};

class TickTimerFailureTest : public BusTest, public ::testing::WithParamInterface<TimerFault> {};

TEST_P(TickTimerFailureTest, OpensAnywayAndALaterOpenStartsTheTimer) {
    StopTickTimer();
    GetParam().set(true);
    Plug("T1");
    USBDriver d("QARN-TEVO", "T1");
    EXPECT_TRUE(d.Open());
    EXPECT_TRUE(d.IsOpen);
    EXPECT_FALSE(TickTimerRunning());
    EXPECT_EQ(kwin::TimerPeriodRefs(1), 0) << "the timer resolution was left raised";

    GetParam().set(false);
    d.Close(false);
    Advance(250);
    EXPECT_TRUE(d.IsOpen);
    EXPECT_TRUE(TickTimerRunning());
}

INSTANTIATE_TEST_SUITE_P(Hooks, TickTimerFailureTest, ::testing::ValuesIn(kTimerFaults),
                         [](const ::testing::TestParamInfo<TimerFault>& info) { return std::string(info.param.name); });

// The one real wait of the group: without ticks a running motor never stops,
// and a release gives up after the wait limit instead of hanging.
TEST_F(ConnectionTest, WithoutTickTimerAReleaseTimesOut) {
    StopTickTimer();
    kwin::SetTimerDevCapsFails(true);
    Plug("W1");
    ASSERT_EQ(EnumerateDevices(), 1);
    const SMotorInfo motor = SlowMotor(1, "wm");
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(SMN_Move("wm", 5.0, false, 0));

    StopWaitLimit = 0.3;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SM_Release(0, 0));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(5300));
    // Only the open's release reached the controller: no step, no release pair.
    EXPECT_EQ(PortLog("W1").size(), 1u);
}

}  // namespace
}  // namespace conn
