// One table of D2XX behaviours, run against both backends on the same FT232R controllers
// of the bus: "sim", the simulated bus, and "ftdi", the real libftdi1 over our libusb-1.0
// stand-in (the library path of this test puts the stand-in in place of libusb).
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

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

    // Every byte that reached the port log, in order (how the bytes were cut into records
    // is the backend's affair).
    std::vector<uint8_t> LoggedBytes(const std::string& id) {
        std::vector<uint8_t> all;
        for (const ftsim::PortWrite& w : Log(id)) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
        return all;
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

TEST_P(D2xx, ListingRefusesBadArguments) {
    PlugChip("QARN-TEVO", "S1");
    char buf[64];
    DWORD n;
    const struct {
        const char* name;
        PVOID arg1;
        PVOID arg2;
        DWORD flags;
        FT_STATUS want;
    } cases[] = {
        {"count without pointer", nullptr, nullptr, FT_LIST_NUMBER_ONLY, FT_INVALID_PARAMETER},
        {"index without buffer", nullptr, nullptr, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER},
        {"index past the end", reinterpret_cast<PVOID>(1), buf, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER,
         FT_DEVICE_NOT_FOUND},
        {"index without what", nullptr, buf, FT_LIST_BY_INDEX, FT_INVALID_PARAMETER},
        {"index with both", nullptr, buf, FT_LIST_BY_INDEX | 3, FT_INVALID_PARAMETER},
        {"no flags", &n, nullptr, 0, FT_INVALID_PARAMETER},
        {"list all", &n, buf, FT_LIST_ALL | FT_OPEN_BY_SERIAL_NUMBER, FT_NOT_SUPPORTED},
    };
    for (const auto& c : cases) EXPECT_EQ(FT_ListDevices(c.arg1, c.arg2, c.flags), c.want) << c.name;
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

TEST_P(D2xx, FailedOpensLeaveNoHandle) {
    PlugChip("QARN-TEVO", "S1");
    const struct {
        const char* name;
        const char* key;
        DWORD flags;
        FT_STATUS want;
    } cases[] = {
        {"unknown serial", "S9", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"serial is case-sensitive", "s1", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"description is not a serial", "QARN-TEVO", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"no key", nullptr, FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER},
        {"unknown flags", "S1", 4, FT_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.key), c.flags, &h), c.want) << c.name;
        EXPECT_EQ(h, nullptr) << c.name;
    }
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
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

TEST_P(D2xx, RacingThreadsGetOneHandle) {
    PlugChip("QARN-TEVO", "S1");
    constexpr int kThreads = 8;
    std::atomic<int> opened{0};
    std::vector<FT_HANDLE> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &got[i]) == FT_OK) ++opened;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    for (FT_HANDLE h : got)
        if (h) handles_.push_back(h);
}

TEST_P(D2xx, EveryCallRefusesHandlesThatAreNotOpen) {
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE closed = Open("S1");
    ASSERT_EQ(FT_Close(closed), FT_OK);
    int local = 0;
    const FT_HANDLE bad[] = {nullptr, closed, reinterpret_cast<FT_HANDLE>(0x1234), reinterpret_cast<FT_HANDLE>(&local),
                             reinterpret_cast<FT_HANDLE>(~uintptr_t{0})};
    UCHAR data[64] = {};
    DWORD n;
    const std::vector<std::pair<const char*, std::function<FT_STATUS(FT_HANDLE)>>> calls = {
        {"Close", [](FT_HANDLE h) { return FT_Close(h); }},
        {"SetBitMode", [](FT_HANDLE h) { return FT_SetBitMode(h, 0xFF, 1); }},
        {"SetBaudRate", [](FT_HANDLE h) { return FT_SetBaudRate(h, 3000000); }},
        {"Write", [&](FT_HANDLE h) { return FT_Write(h, data, 2, &n); }},
        {"GetStatus", [&](FT_HANDLE h) { return FT_GetStatus(h, &n, &n, &n); }},
        {"EE_UARead", [&](FT_HANDLE h) { return FT_EE_UARead(h, data, 64, &n); }},
        {"EE_UAWrite", [&](FT_HANDLE h) { return FT_EE_UAWrite(h, data, 10); }},
    };
    for (FT_HANDLE h : bad)
        for (const auto& [name, call] : calls) EXPECT_EQ(call(h), FT_INVALID_HANDLE) << name << " " << h;
    EXPECT_TRUE(Log("S1").empty());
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

// --- Bit mode, rate, writes ---------------------------------------------------------------

TEST_P(D2xx, StatusOfAnIdleHandleReportsEmptyQueues) {
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    DWORD rx = 7, tx = 7, ev = 7;
    ASSERT_EQ(FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(ev, 0u);
}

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

TEST_P(D2xx, WritesArriveWholeAndInOrder) {
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    std::vector<uint8_t> large(10000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(0x80 | i % 0x7F);
    const std::vector<std::vector<uint8_t>> sent = {{0x88, 0x88, 0xF8}, {0x80, 0xF0, 0x90, 0xF0}, large, {0xA2}};
    std::vector<uint8_t> all;
    for (const auto& bytes : sent) {
        std::vector<uint8_t> copy = bytes;
        DWORD written = 12345;
        ASSERT_EQ(FT_Write(h, copy.data(), static_cast<DWORD>(copy.size()), &written), FT_OK);
        EXPECT_EQ(written, copy.size());
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(FT_Write(h, nullptr, 3, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_Close(h), FT_OK);  // everything still under way is sent first
    handles_.clear();
    EXPECT_EQ(LoggedBytes("S1"), all);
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
