// The tray program's check, and the library beside it, on the ftdi backend: the real
// libftdi1 over our libusb-1.0 stand-in, on FT232R controllers of the bus.
#include "Hardware.h"
#include "daemon_fixture.h"
#include "ftdi_divisor.h"
#include "kelvane.h"

namespace {

using namespace daemontest;

class FtdiCheckTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        InitClock();
    }
    void TearDown() override {
        CloseAllDevices();
        DaemonTest::TearDown();
    }
    static void PlugChip(const std::string& serial, const std::string& description, const std::string& name = "") {
        Plug(serial, description, Bytes(name), {}, ftsim::Chip::Ft232r);
    }
};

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
        EXPECT_EQ(mask, 0xFF);
        EXPECT_EQ(mode, 1);
        uint16_t value = 0, index = 0;
        ASSERT_TRUE(ftsim::LastBaudDivisor(id, &value, &index)) << id;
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

TEST_F(FtdiCheckTest, HeldByTheLibraryThenReleasedByCloseAllDevices) {
    PlugChip("S1", "QARN-TEVO", "Stage");
    TDlgRotward* f = MakeForm();
    ASSERT_EQ(RefreshDevices(), 1);
    ASSERT_TRUE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_EQ(f->CheckDevices(), 1);
    forms::TListItem* row = f->LvDevicesList->Items()->Item(0);
    EXPECT_EQ(row->SubItems()->Get(1), "open error");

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

}  // namespace
