// The tray program beside the driver library in one process, as the two
// meet on a controller: while the library holds it the check cannot open
// it; once the library has let it go, the next pass switches it off.
#include "Hardware.h"
#include "daemon_fixture.h"
#include "kelvane.h"

namespace {

using namespace daemontest;

class LibraryTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        InitClock();
    }
    void TearDown() override {
        CloseAllDevices();
        DaemonTest::TearDown();
    }
};

TEST_F(LibraryTest, HeldByTheLibraryThenReleasedByCloseAllDevices) {
    Plug("S1", "QARN-TEVO", Bytes("Stage"));
    TDlgRotward* f = MakeForm();
    ASSERT_EQ(RefreshDevices(), 1);
    ASSERT_TRUE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::ClearLog("S1"));

    EXPECT_EQ(f->CheckDevices(), 1);
    forms::TListItem* row = f->LvDevicesList->Items()->Item(0);
    EXPECT_EQ(row->SubItems()->Get(0), "");
    EXPECT_EQ(row->SubItems()->Get(1), "open error");

    CloseAllDevices();
    ASSERT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(row->SubItems()->Get(1), "OK");
    EXPECT_FALSE(row->SubItems()->Get(0).empty()) << "the name the library stored";
    const auto log = PortLog("S1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, kReleaseAll);
}

}  // namespace
