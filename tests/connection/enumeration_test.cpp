// The device list and the enumeration pass: which FTDI devices become
// controllers, how new ones are numbered and listed, what a failed open or a
// full list leaves, and the growth and clearing of the list itself.
#include "../bus/stderr_capture.h"
#include "bus_fixture.h"

namespace conn {
namespace {

class EnumerationTest : public BusTest {};

TEST_F(EnumerationTest, NoDeviceGivesMinusOneAndLeavesTheList) {
    ASSERT_EQ(EnumerateDevices(), -1);
    EXPECT_EQ(DeviceList.Count, 0u);

    Plug("N1");
    ASSERT_EQ(EnumerateDevices(), 1);
    ASSERT_TRUE(ftsim::Unplug("N1"));
    Advance(250);
    EXPECT_FALSE(Listed(0)->IsOpen);
    ASSERT_EQ(EnumerateDevices(), -1);
    EXPECT_EQ(DeviceList.Count, 1u);

    // A failing count query is the same as none.
    ASSERT_TRUE(ftsim::Replug("N1"));
    ASSERT_TRUE(ftsim::SetBusListFault(true));
    ASSERT_EQ(EnumerateDevices(), -1);
    ASSERT_TRUE(ftsim::SetBusListFault(false));
    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_TRUE(Listed(0)->IsOpen);
}

TEST_F(EnumerationTest, OnlyTheExactControllerDescriptionsCount) {
    const char* const nearMisses[] = {"FT232R USB UART", "qarn-tevo", "QARN-DQ5", "QARN-TEVO ",
                                      "QARN-dq5 ", " QARN-TEVO", "QARN-TEVO0", "QARN-dq"};
    int n = 0;
    for (const char* description : nearMisses) Plug("X" + std::to_string(n++), description);
    ASSERT_EQ(EnumerateDevices(), 0);
    for (int i = 0; i < n; ++i) EXPECT_FALSE(ftsim::IsHeld("X" + std::to_string(i)));

    Plug("Real", "QARN-dq5");
    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_EQ(Listed(0)->SerialNumber, "Real");
}

TEST_F(EnumerationTest, TwoNewControllersInOnePassAreNumberedZeroAndOne) {
    Plug("P0", "QARN-TEVO", {}, 0);
    Plug("P1", "QARN-dq5", {}, 1);
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(Listed(0)->Name, "QARN-TEVO0");
    EXPECT_EQ(Listed(1)->Name, "QARN-dq51");
    EXPECT_EQ(FindDeviceBySerial("P0"), 0);
    EXPECT_EQ(FindDeviceBySerial("P1"), 1);
    EXPECT_EQ(FindDeviceBySerial("p1"), -1);
    EXPECT_EQ(FindDeviceBySerial(""), -1);
}

TEST_F(EnumerationTest, FirstFailingToOpenLeavesNumberZeroToTheSecond) {
    Plug("Q0", "QARN-TEVO", Bytes("\0kept"), 0);
    Plug("Q1", "QARN-TEVO", {}, 1);
    const std::vector<uint8_t> eeprom = Eeprom("Q0");
    // The EEPROM read fails after the handle was taken.
    ASSERT_TRUE(ftsim::SetFault("Q0", ftsim::Call::EeRead, true));
    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_EQ(Listed(0)->SerialNumber, "Q1");
    EXPECT_EQ(Listed(0)->Name, "QARN-TEVO0");
    // The failed one was deleted at once, without writing anything.
    EXPECT_FALSE(ftsim::IsHeld("Q0"));
    EXPECT_EQ(Eeprom("Q0"), eeprom);
    EXPECT_FALSE(fs::exists(cwd_ / "configs"));

    // Retried as a new object at the next pass, behind the one already listed.
    ASSERT_TRUE(ftsim::SetFault("Q0", ftsim::Call::EeRead, false));
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(Listed(0)->SerialNumber, "Q1");
    EXPECT_EQ(Listed(1)->SerialNumber, "Q0");
    EXPECT_EQ(Listed(1)->Name, "QARN-TEVO1");
}

TEST_F(EnumerationTest, NewDeviceTheListCannotTakeIsClosedWithoutWriting) {
    Plug("L1", "QARN-TEVO", Bytes("Name"));
    const std::vector<uint8_t> eeprom = Eeprom("L1");
    PtrListFailNextAllocation = true;
    ASSERT_EQ(EnumerateDevices(), 0);
    EXPECT_FALSE(ftsim::IsHeld("L1"));
    EXPECT_EQ(Eeprom("L1"), eeprom);
    EXPECT_FALSE(fs::exists(cwd_ / "configs"));
    EXPECT_EQ(DeviceList.Capacity, 0u);

    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_TRUE(Listed(0)->IsOpen);
}

// Boards that share a serial number: an open by that number takes the first
// listed, so that one is driven; standard error says so once, naming both.
TEST_F(EnumerationTest, BoardsSharingASerialNumberAreSaidOnceAndTheFirstIsDriven) {
    Plug("Shared", "QARN-TEVO", {}, 0, "shared-a");
    Plug("Other", "QARN-TEVO", {}, 1);
    Plug("Shared", "QARN-dq5", {}, 2, "shared-b");
    StderrCapture err;
    ASSERT_EQ(EnumerateDevices(), 2);
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(err.Lines("Kelvane:"),
              std::vector<std::string>{"Kelvane: the controllers at places 0 and 2 of the USB listing share the serial "
                                       "number \"Shared\"; only the one at place 0 is driven"});
    EXPECT_EQ(Listed(0)->SerialNumber, "Shared");
    EXPECT_EQ(Listed(1)->SerialNumber, "Other");
    EXPECT_TRUE(ftsim::IsHeld("shared-a"));
    EXPECT_FALSE(ftsim::IsHeld("shared-b"));
}

// A serial number is the board's to choose: a newline in it shows as an
// escape, so it cannot make a line of its own.
TEST_F(EnumerationTest, ASharedSerialNumberIsShownWithItsControlBytesEscaped) {
    const std::string serial = "S\nKelvane: forged\x1b[2J";
    Plug(serial, "QARN-TEVO", {}, 0, "forged-a");
    Plug(serial, "QARN-TEVO", {}, 1, "forged-b");
    StderrCapture err;
    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_EQ(err.Lines("Kelvane:"),
              std::vector<std::string>{"Kelvane: the controllers at places 0 and 1 of the USB listing share the serial "
                                       "number \"S\\nKelvane: forged\\x1b[2J\"; only the one at place 0 is driven"});
}

// Every handle of the process taken: a new controller is not opened, and
// standard error names it once; it opens as soon as a handle is free again.
TEST_F(EnumerationTest, AControllerBeyondTheHandlesIsSaidOnceAndOpenedWhenOneIsFree) {
    constexpr int kHandles = 256;
    std::vector<FT_HANDLE> held;
    for (int i = 0; i < kHandles - 1; ++i) Plug("H" + std::to_string(i), "Other board", {}, i);
    Plug("Last", "QARN-TEVO", {}, 1000);
    Plug("Beyond", "QARN-TEVO", {}, 1001);
    DWORD listed = 0;
    ASSERT_EQ(FT_ListDevices(&listed, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    for (int i = 0; i < kHandles - 1; ++i) {
        FT_HANDLE h = nullptr;
        const std::string serial = "H" + std::to_string(i);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK) << i;
        held.push_back(h);
    }
    {
        StderrCapture err;
        ASSERT_EQ(EnumerateDevices(), 1);
        ASSERT_EQ(EnumerateDevices(), 1);
        EXPECT_EQ(err.Lines("Kelvane:"),
                  std::vector<std::string>{"Kelvane: the controller \"Beyond\" (place 256 of the USB listing) is not "
                                           "opened: no more controllers can be open at once (1 are listed)"});
    }
    EXPECT_EQ(Listed(0)->SerialNumber, "Last");
    for (FT_HANDLE h : held) FT_Close(h);
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(Listed(1)->SerialNumber, "Beyond");
}

TEST_F(EnumerationTest, OpenDevicesAreLeftAloneClosedOnesReopened) {
    Plug("O1", "QARN-TEVO", {}, 0);
    Plug("O2", "QARN-TEVO", {}, 1);
    ASSERT_EQ(EnumerateDevices(), 2);
    const SMotorInfo motor = SlowMotor(1, "o2m");
    ASSERT_EQ(SM_Setup(1, -1, &motor), 0);
    ASSERT_TRUE(SM_SetDestination(1, 0, 2.0));
    ASSERT_TRUE(CloseDevice(1));
    USBDriver* first = Listed(0);
    FT_HANDLE handle = first->Handle;
    ASSERT_TRUE(ftsim::ClearLog("O1"));
    ASSERT_TRUE(ftsim::ClearLog("O2"));

    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(Listed(0), first);
    EXPECT_EQ(first->Handle, handle);
    EXPECT_TRUE(PortLog("O1").empty()) << "an open device was opened again";

    DriverGuard guard(DriverLock);
    USBDriver* second = Listed(1);
    ASSERT_TRUE(second->IsOpen);
    EXPECT_EQ(second->MotorCount, 1u);
    EXPECT_EQ(second->Motors[0].Position, 20);
    const std::vector<ftsim::PortWrite> log = PortLog("O2");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>(std::begin(ReleaseAllCommand), std::end(ReleaseAllCommand)));
}

// Without a message loop (the loop clock never moves here) the enumeration
// itself finds a controller gone: it probes every open device first.
TEST_F(EnumerationTest, ProbesOpenDevicesFirstSoALooplessCallerSeesUnplugAndReplug) {
    Plug("W1", "QARN-TEVO", {}, 0);
    Plug("W2", "QARN-dq5", {}, 1);
    ASSERT_EQ(EnumerateDevices(), 2);
    const SMotorInfo motor = SlowMotor(1, "wm");
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(SMN_Move("wm", 4.5, false, 0));
    ASSERT_EQ(SM_IsRunning(0, 0), 1);
    USBDriver* w1 = Listed(0);

    // One gone, one still there: the listing succeeds and the probe closes the one gone.
    ASSERT_TRUE(ftsim::Unplug("W1"));
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_FALSE(w1->IsOpen);
    EXPECT_TRUE(Listed(1)->IsOpen);
    EXPECT_EQ(PositionOf(ReadHws("W1"), 0), 4.5f) << "saved at its destination";

    // Both gone: no listing at all, yet the probe has closed them.
    ASSERT_TRUE(ftsim::Unplug("W2"));
    ASSERT_EQ(EnumerateDevices(), -1);
    EXPECT_FALSE(Listed(1)->IsOpen);
    EXPECT_FALSE(CheckDeviceConnection(1));

    ASSERT_TRUE(ftsim::ClearLog("W1"));
    ASSERT_TRUE(ftsim::Replug("W1"));
    ASSERT_TRUE(ftsim::Replug("W2"));
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(Listed(0), w1);
    DriverGuard guard(DriverLock);
    ASSERT_TRUE(w1->IsOpen);
    EXPECT_TRUE(Listed(1)->IsOpen);
    EXPECT_EQ(w1->Motors[0].Position, 45) << "back at the destination it had";
    EXPECT_EQ(w1->Motors[0].Direction, 0);
    const std::vector<ftsim::PortWrite> log = PortLog("W1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>(std::begin(ReleaseAllCommand), std::end(ReleaseAllCommand)));
}

TEST_F(EnumerationTest, ClearKeepsTheCapacityAndTheNextPassStartsAtZero) {
    Plug("K0", "QARN-TEVO", {}, 0);
    Plug("K1", "QARN-TEVO", Bytes("Second"), 1);
    ASSERT_EQ(EnumerateDevices(), 2);
    EXPECT_EQ(DeviceList.Capacity, 53u);
    CloseAllDevices();
    EXPECT_EQ(DeviceList.Count, 0u);
    EXPECT_EQ(DeviceList.Capacity, 53u);
    // Each open device was saved and closed on the way.
    EXPECT_TRUE(fs::exists(Hws("K0")));
    EXPECT_TRUE(fs::exists(Hws("K1")));
    EXPECT_FALSE(ftsim::IsHeld("K0"));
    EXPECT_FALSE(ftsim::IsHeld("K1"));

    ASSERT_TRUE(ftsim::Unplug("K0"));
    ASSERT_EQ(EnumerateDevices(), 1);
    EXPECT_EQ(Listed(0)->SerialNumber, "K1");
    EXPECT_EQ(Listed(0)->Name, "Second");
    EXPECT_EQ(DeviceList.Capacity, 53u);
}

// ---- the list itself ------------------------------------------------------------------------------

TEST(PtrListTest, GrowsBy3Point5Plus50AndKeepsPositions) {
    static int items[241];
    DynPtrList<int> list;
    EXPECT_EQ(list.Items, nullptr);
    struct Step {
        uint32_t count;
        uint32_t capacity;
    };
    const Step steps[] = {{1, 53}, {53, 53}, {54, 239}, {239, 239}, {240, 890}};
    uint32_t added = 0;
    for (const Step& s : steps) {
        int** before = list.Items;
        const uint32_t capacityBefore = list.Capacity;
        while (added < s.count) ASSERT_TRUE(list.Add(&items[added++]));
        EXPECT_EQ(list.Count, s.count);
        EXPECT_EQ(list.Capacity, s.capacity);
        if (s.capacity == capacityBefore) {
            EXPECT_EQ(list.Items, before);
        }
        for (uint32_t i = 0; i < list.Count; ++i) ASSERT_EQ(list.Item(i), &items[i]) << i;
    }

    // A full list that cannot grow is left as it was.
    while (added < 890) ASSERT_TRUE(list.Add(&items[added++ % 241]));
    int** before = list.Items;
    PtrListFailNextAllocation = true;
    EXPECT_FALSE(list.Add(&items[0]));
    EXPECT_EQ(list.Count, 890u);
    EXPECT_EQ(list.Capacity, 890u);
    EXPECT_EQ(list.Items, before);
    EXPECT_EQ(list.Item(889), &items[889 % 241]);
    EXPECT_TRUE(list.Add(&items[0]));

    EXPECT_TRUE(list.SetCapacity(0));
    EXPECT_EQ(list.Items, nullptr);
    EXPECT_EQ(list.Capacity, 0u);
}

struct Probe {
    static std::vector<int>& Deleted() {
        static std::vector<int> deleted;
        return deleted;
    }
    int id;
    ~Probe() { Deleted().push_back(id); }
};

TEST(PtrListTest, ClearDeletesInIndexOrderAndKeepsTheArray) {
    Probe::Deleted().clear();
    {
        DynPtrListMgr<Probe> list;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(list.Add(new Probe{i}));
        Probe** items = list.Items;
        list.Clear();
        EXPECT_EQ(Probe::Deleted(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(list.Count, 0u);
        EXPECT_EQ(list.Capacity, 53u);
        EXPECT_EQ(list.Items, items);
        ASSERT_TRUE(list.Add(new Probe{7}));
        EXPECT_EQ(list.Items, items);
    }
    // Destroying the list deletes what it still holds.
    EXPECT_EQ(Probe::Deleted(), (std::vector<int>{0, 1, 2, 7}));
}

}  // namespace
}  // namespace conn
