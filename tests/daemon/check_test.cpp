// The once-a-second controller check: what reaches each controller, what
// each row of the device list reads, and what the pass returns.
#include "daemon_fixture.h"
#include "ftd2xx.h"

namespace {

using namespace daemontest;

// Each test gets its own window with the timer stopped, so every pass of the check is run by
// calling CheckDevices by hand.
class CheckTest : public DaemonTest {
protected:
    TDlgRotward* f = nullptr;

    void SetUp() override {
        DaemonTest::SetUp();
        f = MakeForm();
    }

    // The rows are read back from the device list: the caption holds the serial, the first
    // sub-item the display name and the second the pass's result text.
    int Rows() const { return f->LvDevicesList->Items()->Count(); }
    std::string Serial(int row) const { return f->LvDevicesList->Items()->Item(row)->Caption(); }
    std::string Name(int row) const { return f->LvDevicesList->Items()->Item(row)->SubItems()->Get(0); }
    std::string Result(int row) const { return f->LvDevicesList->Items()->Item(row)->SubItems()->Get(1); }

    // Holds a controller open as another program would.
    static FT_HANDLE Hold(const char* serial) {
        FT_HANDLE h = nullptr;
        // This is EXPECT and not ASSERT because gtest's ASSERT macros only work in functions that
        // return void. The const_cast is there because FT_OpenEx takes a non-const pointer.
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &h), static_cast<FT_STATUS>(FT_OK));
        return h;
    }
};

TEST_F(CheckTest, FreeControllerGetsTheReleaseAllCommandInOneWriteEveryPass) {
    Plug("S1", "QARN-TEVO", Bytes("Left axis"));
    Plug("S2", "QARN-dq5");
    // Two passes show that a free controller is written to again on every pass, one more log entry
    // each time, and closed again before the pass ends.
    for (int pass = 1; pass <= 2; ++pass) {
        EXPECT_EQ(f->CheckDevices(), 2);
        for (const char* id : {"S1", "S2"}) {
            const auto log = PortLog(id);
            ASSERT_EQ(log.size(), static_cast<size_t>(pass)) << id;
            EXPECT_EQ(log.back().bytes, kReleaseAll) << id;
            EXPECT_FALSE(ftsim::IsHeld(id)) << "closed within the pass";
            uint8_t mask = 0, mode = 0;
            uint32_t baud = 0;
            ASSERT_TRUE(ftsim::LastBitMode(id, &mask, &mode));
            EXPECT_EQ(mask, 0xFF);
            EXPECT_EQ(mode, 1);
            ASSERT_TRUE(ftsim::LastBaud(id, &baud));
            EXPECT_EQ(baud, 3000000u);
        }
    }
    // 14 is the length of kReleaseAll, which shows the whole command goes out in one write.
    EXPECT_EQ(f->Command.DataLength, 14);
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Serial(0), "S1");
    EXPECT_EQ(Name(0), "Left axis");
    EXPECT_EQ(Result(0), "OK");
    EXPECT_EQ(Serial(1), "S2");
    // A controller with an empty EEPROM still gets a row, with an empty name.
    EXPECT_EQ(Name(1), "");
    EXPECT_EQ(Result(1), "OK");
}

TEST_F(CheckTest, NoDeviceOrFailedListingReturnsMinusOneAndLeavesRows) {
    // With nothing on the bus the check returns -1 and adds no row.
    EXPECT_EQ(f->CheckDevices(), -1);
    EXPECT_EQ(Rows(), 0);
    Plug("S1", "QARN-TEVO", Bytes("X"));
    ASSERT_EQ(f->CheckDevices(), 1);
    // The only FTDI device goes away: the row keeps its last result.
    ASSERT_TRUE(ftsim::Unplug("S1"));
    // The only device is gone, so the listing is empty and the pass returns -1 without touching
    // the rows. Compare the "unpluged" row at 430, where another device is still listed.
    EXPECT_EQ(f->CheckDevices(), -1);
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Result(0), "OK");
    ASSERT_TRUE(ftsim::Replug("S1"));
    ASSERT_TRUE(ftsim::SetBusListFault(true));
    EXPECT_EQ(f->CheckDevices(), -1);
    EXPECT_EQ(Result(0), "OK");
    // Neither the empty pass nor the failed listing wrote to the port, so the log still holds only
    // the first pass's write.
    EXPECT_EQ(PortLog("S1").size(), 1u);
}

TEST_F(CheckTest, OtherFtdiDevicesAreCountedButNeverOpened) {
    // Only the exact descriptions count as controllers: a trailing space, a change of case or a
    // shortened name does not. All four devices are still counted in the return value.
    Plug("N1", "QARN-TEVO ");
    Plug("N2", "qarn-tevo");
    Plug("N3", "QARN-dq");
    Plug("N4", "USB Serial");
    EXPECT_EQ(f->CheckDevices(), 4);
    EXPECT_EQ(Rows(), 0);
    for (const char* id : {"N1", "N2", "N3", "N4"}) {
        uint8_t mask, mode;
        EXPECT_FALSE(ftsim::LastBitMode(id, &mask, &mode)) << id;
        EXPECT_TRUE(PortLog(id).empty()) << id;
    }
}

TEST_F(CheckTest, TwoControllersAndAnotherDeviceCountThree) {
    Plug("B2");
    Plug("X9", "FT232R USB UART");
    Plug("A1", "QARN-dq5");
    EXPECT_EQ(f->CheckDevices(), 3);
    ASSERT_EQ(Rows(), 2);
    // Rows follow the listing order (B2 before A1), not serial order. The non-controller X9 gets
    // no row.
    EXPECT_EQ(Serial(0), "B2");
    EXPECT_EQ(Serial(1), "A1");
}

TEST_F(CheckTest, HeldControllerReadsOpenErrorUntilReleased) {
    Plug("S1", "QARN-TEVO", Bytes("Lift"));
    FT_HANDLE h = Hold("S1");
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(f->CheckDevices(), 1);
        ASSERT_EQ(Rows(), 1);
        // The name stays empty because it is only read once the port is open and set up.
        EXPECT_EQ(Name(0), "");
        EXPECT_EQ(Result(0), "open error");
    }
    EXPECT_TRUE(PortLog("S1").empty());
    FT_Close(h);
    EXPECT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(Name(0), "Lift");
    EXPECT_EQ(Result(0), "OK");
}

TEST_F(CheckTest, LaterControllerFailingToOpenShowsOpenErrorAndNoName) {
    Plug("S1", "QARN-TEVO", Bytes("One"));
    Plug("S2", "QARN-TEVO", Bytes("Two"));
    ASSERT_EQ(f->CheckDevices(), 2);
    FT_HANDLE h = Hold("S2");
    ASSERT_EQ(f->CheckDevices(), 2);
    EXPECT_EQ(Name(0), "One");
    EXPECT_EQ(Result(0), "OK");
    EXPECT_EQ(Name(1), "");
    EXPECT_EQ(Result(1), "open error");
    FT_Close(h);
}

// The name is taken from the start of the EEPROM user area. It stops at the first zero byte (so a
// leading zero gives ""), and at most 64 bytes are kept, so 80 'Q's show as 64.
TEST_F(CheckTest, DisplayNameFromTheUserArea) {
    const struct {
        std::vector<uint8_t> eeprom;
        std::string name;
    } cases[] = {
        {{}, ""},
        {{0, 'A', 'B'}, ""},
        {Bytes(std::string("Axis\0junk", 9)), "Axis"},
        {Bytes(std::string(64, 'Z')), std::string(64, 'Z')},
        {Bytes(std::string(80, 'Q')), std::string(64, 'Q')},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string id = "E" + std::to_string(i++);
        Plug(id, "QARN-TEVO", c.eeprom);
    }
    ASSERT_EQ(f->CheckDevices(), 5);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(Name(row), cases[row].name) << row;
        EXPECT_EQ(Result(row), "OK") << row;
    }
}

TEST_F(CheckTest, EachFailingCallGivesItsResultAndLeavesTheControllerFree) {
    const struct {
        ftsim::Call call;
        const char* result;
        const char* caption;
        const char* name;  // read only once the port is set up
    } cases[] = {
        {ftsim::Call::Serial, "get serialnumber error", "", ""},
        {ftsim::Call::Open, "open error", "F1", ""},
        {ftsim::Call::BitMode, "set bitbang mode error", "F2", ""},
        {ftsim::Call::Baud, "set baud rate error", "F3", ""},
        {ftsim::Call::Write, "write command error", "F4", "N"},
    };
    for (int i = 0; i < 5; ++i) {
        // With the serial read failing, the row's caption is empty, so the board gets "F0" as its
        // bus id. The other cases use their caption as the serial.
        const std::string id = (i == 0) ? "F0" : cases[i].caption;
        Plug(id, "QARN-TEVO", Bytes("N"));
        ASSERT_TRUE(ftsim::SetFault(id, cases[i].call, true));
    }
    // An EEPROM read failure is not tested: the name stays empty, the write goes on.
    Plug("F5", "QARN-TEVO", Bytes("N"));
    ASSERT_TRUE(ftsim::SetFault("F5", ftsim::Call::EeRead, true));
    ASSERT_EQ(f->CheckDevices(), 6);
    ASSERT_EQ(Rows(), 6);
    for (int i = 0; i < 5; ++i) {
        // Rows come in plug order. Only the write failure (F4) shows a name, because the EEPROM is
        // read after the baud rate is set and before the write.
        EXPECT_EQ(Serial(i), cases[i].caption) << i;
        EXPECT_EQ(Name(i), cases[i].name) << i;
        EXPECT_EQ(Result(i), cases[i].result) << i;
    }
    EXPECT_EQ(Name(5), "");
    EXPECT_EQ(Result(5), "OK");
    // Whichever call failed, every board is closed again before the pass ends.
    for (const char* id : {"F0", "F1", "F2", "F3", "F4", "F5"}) EXPECT_FALSE(ftsim::IsHeld(id)) << id;
}

TEST_F(CheckTest, UnpluggedControllerKeepsItsNameAndFindsItsRowAgain) {
    Plug("S1", "QARN-TEVO", Bytes("Stays"));
    Plug("S2", "QARN-TEVO", Bytes("Goes"));
    ASSERT_EQ(f->CheckDevices(), 2);
    ASSERT_TRUE(ftsim::Unplug("S2"));
    ASSERT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(Result(0), "OK");
    // An unplugged controller's row stays in the list with its last name and reads "unpluged".
    EXPECT_EQ(Name(1), "Goes");
    EXPECT_EQ(Result(1), "unpluged");
    ASSERT_TRUE(ftsim::SetEeprom("S2", Bytes("Back")));
    ASSERT_TRUE(ftsim::Replug("S2"));
    // When the board comes back it finds its old row by serial, and the name is read again from
    // the new EEPROM.
    ASSERT_EQ(f->CheckDevices(), 2);
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Serial(1), "S2");
    EXPECT_EQ(Name(1), "Back");
    EXPECT_EQ(Result(1), "OK");
}

TEST_F(CheckTest, FailedDescriptionReadSkipsTheControllerForThePass) {
    Plug("S1", "QARN-TEVO", Bytes("A"));
    Plug("S2");
    ASSERT_EQ(f->CheckDevices(), 2);
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Description, true));
    // A failed description read still counts the device, but the controller is not opened. Its row
    // reads "unpluged" and its name is kept.
    EXPECT_EQ(f->CheckDevices(), 2);
    EXPECT_EQ(Name(0), "A");
    EXPECT_EQ(Result(0), "unpluged");
    EXPECT_EQ(Result(1), "OK");
    EXPECT_EQ(PortLog("S1").size(), 1u);
}

TEST_F(CheckTest, SerialsEqualButForCaseShareOneRow) {
    // The last argument is the simulator's own id, which tells apart boards whose serials would
    // otherwise clash.
    Plug("ab12", "QARN-TEVO", Bytes("First"), "c1");
    Plug("AB12", "QARN-TEVO", Bytes("Second"), "c2");
    ASSERT_EQ(f->CheckDevices(), 2);
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Serial(0), "ab12") << "the caption is never changed";
    // The later board writes its name into the shared row.
    EXPECT_EQ(Name(0), "Second");
    EXPECT_EQ(Result(0), "OK");
    // Both pass the absent-row test whatever case the row has.
    ASSERT_TRUE(ftsim::Unplug("c1"));
    ASSERT_EQ(f->CheckDevices(), 1);
    EXPECT_EQ(Result(0), "OK");
}

// Cloned boards often share one serial number: each is opened by its place in the listing
// and switched off, also while another program holds the other; they share one row.
TEST_F(CheckTest, BoardsThatShareASerialAreEachSwitchedOff) {
    Plug("CLONE", "QARN-TEVO", Bytes("First"), "c1");
    Plug("CLONE", "QARN-TEVO", Bytes("Second"), "c2");
    ASSERT_EQ(f->CheckDevices(), 2);
    for (const char* id : {"c1", "c2"}) {
        const auto log = PortLog(id);
        ASSERT_EQ(log.size(), 1u) << id;
        EXPECT_EQ(log[0].bytes, kReleaseAll) << id;
        EXPECT_FALSE(ftsim::IsHeld(id)) << id;
    }
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Name(0), "Second");
    EXPECT_EQ(Result(0), "OK");

    // The first of that serial held elsewhere: the second is still reached, and the row
    // shows the later board's result.
    for (int held = 0; held < 2; ++held) {
        SCOPED_TRACE(held);
        FT_HANDLE h = nullptr;
        // FT_Open opens by place in the listing. Which board that place is gets found through
        // IsHeld.
        ASSERT_EQ(FT_Open(held, &h), static_cast<FT_STATUS>(FT_OK));
        const char* heldId = ftsim::IsHeld("c1") ? "c1" : "c2";
        // The other board of the pair is the free one.
        const char* freeId = heldId[1] == '1' ? "c2" : "c1";
        // The logs are cleared so that the sizes below count only this pass.
        ASSERT_TRUE(ftsim::ClearLog("c1") && ftsim::ClearLog("c2"));
        ASSERT_EQ(f->CheckDevices(), 2);
        EXPECT_TRUE(PortLog(heldId).empty());
        ASSERT_EQ(PortLog(freeId).size(), 1u);
        EXPECT_EQ(PortLog(freeId)[0].bytes, kReleaseAll);
        // The row shows the result of the later board in the listing. So holding place 1 shows
        // "open error", while holding place 0 still shows the second board's "OK".
        EXPECT_EQ(Result(0), held == 1 ? "open error" : "OK");
        FT_Close(h);
    }
}

}  // namespace
