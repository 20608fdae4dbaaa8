// The tray program's check, and the library beside it, on the ftdi backend: the real
// libftdi1 over our libusb-1.0 stand-in, on FT232R controllers of the bus.
#include "../bus/stderr_capture.h"
#include "Hardware.h"
#include "backend.h"
#include "daemon_fixture.h"
#include "ftdi_divisor.h"
#include "kelvane.h"

namespace {

using namespace daemontest;

class FtdiCheckTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // What the kernel would show of the bus's USB devices.
        setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
        ftd2xx::ForgetFtdiReports();
        InitClock();
    }
    void TearDown() override {
        CloseAllDevices();
        DaemonTest::TearDown();
    }
    // Plugs an FT232R board whose name is passed through Bytes. No separate id is given, so the
    // tests look up its port log and state by the serial.
    static void PlugChip(const std::string& serial, const std::string& description, const std::string& name = "") {
        Plug(serial, description, Bytes(name), {}, ftsim::Chip::Ft232r);
    }
};

// Three boards are plugged and all three are counted. Only the two whose description starts with
// "QARN" get the release bytes and a row in the list; the other cable is left untouched.
TEST_F(FtdiCheckTest, EveryFreeControllerIsSwitchedOffAndNamed) {
    PlugChip("S1", "QARN-TEVO", "Left axis");
    PlugChip("S2", "Some FTDI cable");
    PlugChip("S3", "QARN-dq5");
    TDlgRotward* f = MakeForm();
    EXPECT_EQ(f->CheckDevices(), 3);
    for (const char* id : {"S1", "S3"}) {
        const auto log = PortLog(id);
        ASSERT_EQ(log.size(), 1u) << id;
        EXPECT_EQ(log[0].bytes, kReleaseAll) << id;
        EXPECT_FALSE(ftsim::IsHeld(id)) << id;
        uint8_t mask = 0, mode = 0;
        ASSERT_TRUE(ftsim::LastBitMode(id, &mask, &mode)) << id;
        // Mask 0xFF sets all eight pins as outputs. In libftdi, mode 1 is asynchronous bit-bang.
        EXPECT_EQ(mask, 0xFF);
        EXPECT_EQ(mode, 1);
        uint16_t value = 0, index = 0;
        ASSERT_TRUE(ftsim::LastBaudDivisor(id, &value, &index)) << id;
        // The divisor the board was last given is turned back into a rate, which must be
        // 3,000,000.
        EXPECT_EQ(ftdi_baud::RateOf(false, {value, index}), 3000000.0) << id;
    }
    EXPECT_TRUE(PortLog("S2").empty());
    forms::TListItems* rows = f->LvDevicesList->Items();
    ASSERT_EQ(rows->Count(), 2);
    EXPECT_EQ(rows->Item(0)->Caption(), "S1");
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(0), "Left axis");
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(1), "OK");
    EXPECT_EQ(rows->Item(1)->Caption(), "S3");
    EXPECT_EQ(rows->Item(1)->SubItems()->Get(1), "OK");
}

// Both boards are switched off, each under its own id, even though they share the serial "CLONE".
// The list keeps a single row per serial, and that row shows the name read from the later board.
TEST_F(FtdiCheckTest, BoardsThatShareASerialAreEachSwitchedOff) {
    Plug("CLONE", "QARN-TEVO", Bytes("First"), "c1", ftsim::Chip::Ft232r);
    Plug("CLONE", "QARN-TEVO", Bytes("Second"), "c2", ftsim::Chip::Ft232r);
    TDlgRotward* f = MakeForm();
    EXPECT_EQ(f->CheckDevices(), 2);
    for (const char* id : {"c1", "c2"}) {
        const auto log = PortLog(id);
        ASSERT_EQ(log.size(), 1u) << id;
        EXPECT_EQ(log[0].bytes, kReleaseAll) << id;
        EXPECT_FALSE(ftsim::IsHeld(id)) << id;
    }
    forms::TListItems* rows = f->LvDevicesList->Items();
    ASSERT_EQ(rows->Count(), 1);
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(0), "Second");
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(1), "OK");
}

TEST_F(FtdiCheckTest, HeldByTheLibraryThenReleasedByCloseAllDevices) {
    PlugChip("S1", "QARN-TEVO", "Stage");
    TDlgRotward* f = MakeForm();
    // RefreshDevices opens the board for the library. While the library holds it, the check cannot
    // open it.
    ASSERT_EQ(RefreshDevices(), 1);
    ASSERT_TRUE(ftsim::IsHeld("S1"));
    // Clearing the log means the check's own writes are the only ones seen below.
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_EQ(f->CheckDevices(), 1);
    forms::TListItem* row = f->LvDevicesList->Items()->Item(0);
    EXPECT_EQ(row->SubItems()->Get(1), "open error");

    // Once the library has let go, the same row object gets the new status and the name.
    CloseAllDevices();
    ASSERT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(row->SubItems()->Get(1), "OK");
    EXPECT_EQ(row->SubItems()->Get(0), "Stage");
    const auto log = PortLog("S1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, kReleaseAll);
}

// A board the user may not open: the library opens nothing, the check shows "open error"
// for it, and standard error says once, over every enumeration of both, which board it is
// and what to do.
TEST_F(FtdiCheckTest, ABoardWithoutAccessShowsOpenErrorAndIsSaidOnce) {
    PlugChip("S1", "QARN-TEVO", "Stage");
    // The access fault makes every open of S1 fail. Listing the board still works.
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, true));
    TDlgRotward* f = MakeForm();
    StderrCapture err;
    for (int round = 0; round < 3; ++round) {
        // The board is listed but not opened, so the count of opened boards is 0.
        EXPECT_EQ(RefreshDevices(), 0) << round;  // listed, not opened
        EXPECT_EQ(f->CheckDevices(), 1) << round;
    }
    forms::TListItems* rows = f->LvDevicesList->Items();
    ASSERT_EQ(rows->Count(), 1);
    EXPECT_EQ(rows->Item(0)->Caption(), "S1");
    // The name stays empty because it is only read from an open board.
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(0), "");
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(1), "open error");
    EXPECT_TRUE(PortLog("S1").empty());
    const auto said = err.Lines("ftd2xx: ");
    // Three rounds of RefreshDevices and CheckDevices produced exactly one report.
    ASSERT_EQ(said.size(), 1u);
    for (const char* part : {"no access", "serial S1", "60-kelvane-ftdi.rules", "plugdev", "Real controllers"})
        EXPECT_NE(said[0].find(part), std::string::npos) << part << " in " << said[0];

    // Once the user has access, the next pass switches it off and the library opens it.
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, false));
    // With the fault cleared, the check opens the board, writes the release bytes and fills in the
    // name.
    EXPECT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(1), "OK");
    EXPECT_EQ(rows->Item(0)->SubItems()->Get(0), "Stage");
    EXPECT_EQ(RefreshDevices(), 1);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
}

}  // namespace
