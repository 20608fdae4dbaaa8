// The D2XX behaviours that need the bus, run against both backends on the same FT232R
// controllers of the bus: "sim", the simulated bus, and "ftdi", the real libftdi1 over our
// libusb-1.0 stand-in (the library path of this test puts the stand-in in place of libusb).
// Several boards, their listing order, unplugging, faults, other processes and the chip's
// EEPROM are the bus's; what holds for any backend with one board is the contract's table
// (contract_test.cpp).
#include <cstring>
#include <map>
#include <optional>

#include "backend.h"
#include "bus_fixture.h"
#include "ft232r_eeprom.h"
#include "ftdi_divisor.h"
#include "spawn.h"

namespace {

class D2xx : public BusTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // The stand-in finds the bus through the environment, when libusb starts; the ftdi
        // backend lists what the kernel would show of its USB devices.
        setenv("FTSIM_BUS", bus_.c_str(), 1);
        setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
        setenv("FTD2XX_BACKEND", GetParam(), 1);
        ftd2xx::ReselectBackend();
        ASSERT_STREQ(ftd2xx::ActiveBackend().name, GetParam());
    }

    bool Sim() const { return std::strcmp(GetParam(), "sim") == 0; }

    // The rate of the chip's baud generator, which clocks the port in bit-bang mode: the
    // rate asked for on the simulated bus, the rate the received divisor gives over USB.
    std::optional<double> PortClock(const std::string& id) {
        if (Sim()) {
            uint32_t baud;
            if (!ftsim::LastBaud(id, &baud)) return std::nullopt;
            return baud;
        }
        uint16_t value, index;
        if (!ftsim::LastBaudDivisor(id, &value, &index)) return std::nullopt;
        return ftdi_baud::RateOf(false, {value, index});
    }
};

INSTANTIATE_TEST_SUITE_P(BothBackends, D2xx, ::testing::Values("sim", "ftdi"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// --- Listing ------------------------------------------------------------------------------

// The simulated bus lists by its position key; a USB host by bus number and address, which
// the bus gives at each plug: in plug order, and a controller plugged again comes last.
TEST_P(D2xx, ListingGivesCountStringsAndAStableOrder) {
    using Serials = std::vector<std::string>;
    EXPECT_EQ(Count(), 0u);
    PlugChip("QARN-TEVO", "B", "", 20);
    PlugChip("QARN-dq5", "A", "", 10);
    PlugChip("Other", "C");  // after every other controller
    const Serials order = Sim() ? Serials{"A", "B", "C"} : Serials{"B", "A", "C"};
    EXPECT_EQ(ListedSerials(), order);
    const std::map<std::string, std::string> descriptions = {{"A", "QARN-dq5"}, {"B", "QARN-TEVO"}, {"C", "Other"}};
    for (DWORD i = 0; i < 3; ++i) {
        std::string text;
        EXPECT_EQ(Listed(i, FT_OPEN_BY_DESCRIPTION, &text), FT_OK) << i;
        EXPECT_EQ(text, descriptions.at(order[i])) << i;
    }
    EXPECT_EQ(ListedSerials(), order);  // asked again

    ASSERT_TRUE(ftsim::Unplug("A"));
    EXPECT_EQ(ListedSerials(), (Serials{"B", "C"}));
    ASSERT_TRUE(ftsim::Replug("A"));
    EXPECT_EQ(ListedSerials(), Sim() ? (Serials{"A", "B", "C"}) : (Serials{"B", "C", "A"}));
}

// An FT-X (another product id) is listed too; it has no user area here.
TEST_P(D2xx, FtXChipListsOpensAndHasNoUserArea) {
    PlugChip("QARN-TEVO", "R1");
    ftsim::PlugSpec spec;
    spec.description = "QARN-dq5";
    spec.serial = "X1";
    spec.chip = ftsim::Chip::Ft230x;
    ASSERT_TRUE(ftsim::Plug(spec));
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"R1", "X1"}));
    std::string text;
    EXPECT_EQ(Listed(1, FT_OPEN_BY_DESCRIPTION, &text), FT_OK);
    EXPECT_EQ(text, "QARN-dq5");
    FT_HANDLE h = Open("X1");
    ASSERT_NE(h, nullptr);
    UCHAR buf[64];
    DWORD got = 7;
    EXPECT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_EEPROM_NOT_PRESENT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(FT_EE_UAWrite(h, buf, 10), FT_EEPROM_NOT_PRESENT);
    ASSERT_EQ(FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 3000000), FT_OK);
    EXPECT_EQ(PortClock("X1"), 3000000.0);
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    handles_.clear();
    EXPECT_EQ(LoggedBytes("X1"), (std::vector<uint8_t>{0x80, 0xF0}));
}

TEST_P(D2xx, ControllerWithoutASerialNumberListsAndOpensAsEmpty) {
    ftsim::PlugSpec spec;
    spec.description = "QARN-TEVO";
    spec.id = "noserial";
    spec.chip = ftsim::Chip::Ft232r;
    ASSERT_TRUE(ftsim::Plug(spec));
    EXPECT_EQ(ListedSerials(), std::vector<std::string>{""});
    EXPECT_NE(Open(""), nullptr);
}

// --- Open and close -----------------------------------------------------------------------

TEST_P(D2xx, OpenBySerialOrDescriptionHoldsTheControllerUntilClosed) {
    PlugChip("QARN-TEVO", "S1");
    PlugChip("QARN-dq5", "S2");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("QARN-dq5"), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_TRUE(ftsim::IsHeld("S2"));
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    EXPECT_EQ(TryOpen("S2"), FT_DEVICE_NOT_OPENED);
    FT_HANDLE other = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("QARN-dq5"), FT_OPEN_BY_DESCRIPTION, &other), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_FALSE(ftsim::IsHeld("S2"));
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
    EXPECT_EQ(TryOpen("S2"), FT_OK);
    EXPECT_NE(Open("S1"), nullptr);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
}

// Boards that share a serial number (cloned chips often do) each open by their place in the
// listing; by serial number only the first is ever reached.
TEST_P(D2xx, OpenByPlaceReachesEachOfTwoBoardsThatShareASerial) {
    for (const char* id : {"first", "second"}) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "CLONE";
        spec.id = id;
        spec.chip = ftsim::Chip::Ft232r;
        ASSERT_TRUE(ftsim::Plug(spec));
    }
    PlugChip("QARN-dq5", "S3");
    ASSERT_EQ(ListedSerials(), (std::vector<std::string>{"CLONE", "CLONE", "S3"}));
    const auto held = [] { return int(ftsim::IsHeld("first")) + int(ftsim::IsHeld("second")); };

    FT_HANDLE h[3] = {};
    ASSERT_EQ(FT_Open(0, &h[0]), FT_OK);
    handles_.push_back(h[0]);
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(TryOpen("CLONE"), FT_DEVICE_NOT_OPENED) << "the first of that serial is taken";
    ASSERT_EQ(FT_Open(1, &h[1]), FT_OK);
    handles_.push_back(h[1]);
    EXPECT_EQ(held(), 2);
    ASSERT_EQ(FT_Open(2, &h[2]), FT_OK);
    handles_.push_back(h[2]);
    EXPECT_TRUE(ftsim::IsHeld("S3"));
    for (FT_HANDLE handle : h) {
        ASSERT_EQ(FT_SetBitMode(handle, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
        EXPECT_EQ(Write(handle, {0x80, 0xF0}), FT_OK);
    }
    for (const char* id : {"first", "second", "S3"})
        EXPECT_EQ(LoggedBytes(id), (std::vector<uint8_t>{0x80, 0xF0})) << id;

    const struct {
        int index;
        FT_STATUS want;
    } refused[] = {{0, FT_DEVICE_NOT_OPENED}, {1, FT_DEVICE_NOT_OPENED}, {3, FT_DEVICE_NOT_FOUND},
                   {-1, FT_DEVICE_NOT_FOUND}};
    for (const auto& c : refused) {
        FT_HANDLE other = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_Open(c.index, &other), c.want) << c.index;
        EXPECT_EQ(other, nullptr) << c.index;
    }
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_Close(h[0]), FT_OK);
    handles_.erase(handles_.begin());
    EXPECT_EQ(held(), 1);
}

// A board whose device the user may not open is listed as any other, and its open fails
// as while another program holds it.
TEST_P(D2xx, ABoardWithoutAccessIsListedButNotOpened) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, true));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ListedSerials(), std::vector<std::string>{"S1"});
        std::string text;
        EXPECT_EQ(Listed(0, FT_OPEN_BY_DESCRIPTION, &text), FT_OK);
        EXPECT_EQ(text, "QARN-TEVO");
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_OpenEx(const_cast<char*>("QARN-TEVO"), FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
        EXPECT_FALSE(ftsim::IsHeld("S1"));
    }
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, false));
    EXPECT_NE(Open("S1"), nullptr);
}

TEST_P(D2xx, AControllerIsOpenInOneProcessAtATime) {
    PlugChip("QARN-TEVO", "S1");
    {
        spawn_util::Child probe(BUS_PROBE, bus_);
        ASSERT_TRUE(probe.started());
        ASSERT_EQ(probe.Ask("open S1"), FT_OK);
        EXPECT_TRUE(ftsim::IsHeld("S1"));
        EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
        // The probe ends without FT_Close: the claim goes with the process.
        EXPECT_EQ(probe.Finish(), 0);
    }
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    FT_HANDLE h = Open("S1");
    ASSERT_NE(h, nullptr);
    spawn_util::Child probe(BUS_PROBE, bus_);
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.Ask("open S1"), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(probe.Ask("open S1"), FT_OK);
    EXPECT_EQ(probe.Ask("write 80 F0"), FT_OK);
    EXPECT_EQ(probe.Ask("close"), FT_OK);
    EXPECT_EQ(LoggedBytes("S1"), (std::vector<uint8_t>{0x80, 0xF0}));
}

// --- Bit mode and rate; a controller that goes --------------------------------------------

TEST_P(D2xx, AsynchronousBitBangAtTheRateTheVendorDriverGives) {
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    uint8_t mask = 0, mode = 0;
    EXPECT_FALSE(ftsim::LastBitMode("S1", &mask, &mode));
    ASSERT_EQ(FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
    ASSERT_TRUE(ftsim::LastBitMode("S1", &mask, &mode));
    EXPECT_EQ(mask, 0xFF);
    EXPECT_EQ(mode, 1);

    ASSERT_EQ(FT_SetBaudRate(h, 3000000), FT_OK);
    EXPECT_EQ(PortClock("S1"), 3000000.0);
    for (ULONG bad : {0u, 3000001u}) EXPECT_EQ(FT_SetBaudRate(h, bad), FT_INVALID_BAUD_RATE) << bad;
    EXPECT_EQ(PortClock("S1"), 3000000.0);  // kept

    ASSERT_EQ(FT_SetBitMode(h, 0x0F, FT_BITMODE_RESET), FT_OK);
    ASSERT_TRUE(ftsim::LastBitMode("S1", &mask, &mode));
    EXPECT_EQ(mask, 0x0F);
    EXPECT_EQ(mode, 0);
}

TEST_P(D2xx, StatusAndEveryCallFailOnceTheControllerHasGone) {
    PlugChip("QARN-TEVO", "S0");
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE old = Open("S1");
    ASSERT_EQ(FT_SetBitMode(old, 0xFF, 1), FT_OK);
    ASSERT_EQ(Write(old, {0x80, 0xF0}), FT_OK);
    ASSERT_EQ(Status(old), FT_OK);

    ASSERT_TRUE(ftsim::Unplug("S1"));
    EXPECT_EQ(Status(old), FT_IO_ERROR);
    UCHAR buf[64];
    DWORD n;
    EXPECT_EQ(Write(old, {0x90, 0xF0}), FT_IO_ERROR);
    EXPECT_EQ(FT_SetBitMode(old, 0xFF, 1), FT_IO_ERROR);
    EXPECT_EQ(FT_SetBaudRate(old, 3000000), FT_IO_ERROR);
    EXPECT_EQ(FT_EE_UARead(old, buf, 64, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_EE_UAWrite(old, buf, 10), FT_IO_ERROR);
    EXPECT_EQ(Status(old), FT_IO_ERROR);
    EXPECT_EQ(ListedSerials(), std::vector<std::string>{"S0"});
    EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_FOUND);

    ASSERT_TRUE(ftsim::Replug("S1"));
    EXPECT_EQ(Write(old, {0xA0, 0xF0}), FT_IO_ERROR);  // still the controller that went
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    uint8_t mask, mode;
    EXPECT_FALSE(ftsim::LastBitMode("S1", &mask, &mode));  // the chip came back reset
    FT_HANDLE fresh = Open("S1");  // the old handle was never closed
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(Write(fresh, {0xB0, 0xF0}), FT_OK);
    ASSERT_EQ(Status(fresh), FT_OK);
    // Closing the abandoned handle late leaves the new one alone.
    EXPECT_EQ(FT_Close(old), FT_OK);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
    EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(LoggedBytes("S1"), (std::vector<uint8_t>{0x80, 0xF0, 0xB0, 0xF0}));
}

// --- EEPROM user area ---------------------------------------------------------------------

TEST_P(D2xx, UserAreaLiesAfterTheStringsAndWritesKeepTheChecksum) {
    // 9 + 2 + 4 characters of strings leave (48 - 15) * 2 = 66 bytes of user area.
    PlugChip("QARN-TEVO", "S1", "0123456789ABCDEF");
    FT_HANDLE h = Open("S1");
    const struct {
        DWORD asked;
        DWORD want;
    } reads[] = {{64, 64}, {10, 10}, {0, 0}, {100, 66}};
    for (const auto& r : reads) {
        std::vector<UCHAR> buf(120, 0xEE);
        DWORD got = 999;
        ASSERT_EQ(FT_EE_UARead(h, buf.data(), r.asked, &got), FT_OK) << r.asked;
        EXPECT_EQ(got, r.want) << r.asked;
        const std::string area = std::string("0123456789ABCDEF") + std::string(50, '\0');
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), area.substr(0, got)) << r.asked;
        for (size_t i = got; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << r.asked << " byte " << i;
    }

    const ft232r::Image before = EepromImage("S1");
    UCHAR name[] = {'B', 'e', 'n', 'c', 'h'};
    ASSERT_EQ(FT_EE_UAWrite(h, name, sizeof name), FT_OK);
    const ft232r::Image after = EepromImage("S1");
    EXPECT_TRUE(ft232r::ChecksumValid(after));
    ft232r::Contents c;
    ASSERT_TRUE(ft232r::Decode(after, &c));
    EXPECT_EQ(c.description, "QARN-TEVO");
    EXPECT_EQ(c.serial, "S1");
    EXPECT_EQ(std::string(c.userArea.begin(), c.userArea.begin() + 16), "Bench56789ABCDEF");
    ft232r::UserArea area;
    ASSERT_TRUE(ft232r::FindUserArea(after, &area));
    for (size_t i = 0; i < area.offset; ++i) ASSERT_EQ(after[i], before[i]) << "byte " << i;  // strings untouched

    UCHAR buf[64];
    DWORD got = 0;
    ASSERT_EQ(FT_EE_UARead(h, buf, 5, &got), FT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "Bench");

    std::vector<UCHAR> tooBig(67, 'z');
    EXPECT_EQ(FT_EE_UAWrite(h, tooBig.data(), 67), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_EE_UAWrite(h, nullptr, 3), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_EE_UAWrite(h, name, 0), FT_OK);
    EXPECT_EQ(EepromImage("S1"), after);
    std::vector<UCHAR> whole(66, 'w');
    ASSERT_EQ(FT_EE_UAWrite(h, whole.data(), 66), FT_OK);

    // The control side sees the same bytes, and its changes reach the next open (the ftdi
    // backend keeps the image it read while it holds the controller).
    std::vector<uint8_t> seen;
    ASSERT_TRUE(ftsim::GetEeprom("S1", &seen));
    EXPECT_EQ(seen, std::vector<uint8_t>(66, 'w'));
    ASSERT_TRUE(ftsim::SetEeprom("S1", {'R', 'i', 'g'}));
    ASSERT_EQ(FT_Close(h), FT_OK);
    handles_.clear();
    h = Open("S1");
    ASSERT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_OK);
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Rig");
    EXPECT_TRUE(ft232r::ChecksumValid(EepromImage("S1")));
    EXPECT_FALSE(ftsim::SetEeprom("S1", std::vector<uint8_t>(67, 1)));
}

}  // namespace
