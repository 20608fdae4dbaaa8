// The D2XX contract, one table of cases for every backend: what the calls do with their
// arguments, handles and results whatever lies behind them. Each case has one board, which
// the backend's bench makes; a backend joins the table with its bench, one call that makes
// one board it can open, and a row in the list at the end. What needs more of a board
// (several boards, a listing order, unplugging, faults, other processes, the chip) is the
// bus's table, backends_test.cpp.
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "backend.h"
#include "bus_fixture.h"

namespace {

// One board, as the cases see it.
struct Board {
    std::string serial;
    std::string description;
    // Every byte that has reached its port so far, in order.
    std::function<std::vector<uint8_t>()> portBytes;
};

// Where a backend's board comes from: made for one case, and with it goes whatever it set up.
class Bench {
public:
    virtual ~Bench() = default;
    // Makes the one board the backend lists, which it can open; it has a user area of at
    // least 64 bytes, as every controller in use has (the name lives there).
    virtual Board MakeBoard() = 0;
};

struct Target {
    const char* name;
    const ftd2xx::Backend& (*backend)();
    std::unique_ptr<Bench> (*bench)();
};

// Shown by its name in test listings, rather than as bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class D2xxContract : public D2xxTest, public ::testing::WithParamInterface<Target> {
protected:
    void SetUp() override {
        bench_ = GetParam().bench();
        ftd2xx::SelectBackend(GetParam().backend());
        board_ = bench_->MakeBoard();
    }

    void TearDown() override {
        D2xxTest::TearDown();
        bench_.reset();
        ftd2xx::ReselectBackend();
    }

    Board board_;
    std::unique_ptr<Bench> bench_;
};

TEST_P(D2xxContract, ListingRefusesBadArguments) {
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

// Listed once, the board opens by its serial number, its description and its place, each
// holding it until closed; a closed handle is closed for good.
TEST_P(D2xxContract, TheBoardListsAndOpensByEachKeyUntilClosed) {
    EXPECT_EQ(Count(), 1u);
    std::string text;
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK);
    EXPECT_EQ(text, board_.serial);
    EXPECT_EQ(Listed(0, FT_OPEN_BY_DESCRIPTION, &text), FT_OK);
    EXPECT_EQ(text, board_.description);

    const std::vector<std::pair<const char*, std::function<FT_STATUS(FT_HANDLE*)>>> opens = {
        {"serial", [&](FT_HANDLE* h) { return FT_OpenEx(board_.serial.data(), FT_OPEN_BY_SERIAL_NUMBER, h); }},
        {"description",
         [&](FT_HANDLE* h) { return FT_OpenEx(board_.description.data(), FT_OPEN_BY_DESCRIPTION, h); }},
        {"place", [](FT_HANDLE* h) { return FT_Open(0, h); }},
    };
    for (const auto& [name, open] : opens) {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(open(&h), FT_OK) << name;
        ASSERT_NE(h, nullptr) << name;
        for (const auto& [other, again] : opens) {
            FT_HANDLE second = reinterpret_cast<FT_HANDLE>(0x1);
            EXPECT_EQ(again(&second), FT_DEVICE_NOT_OPENED) << name << " then " << other;
            EXPECT_EQ(second, nullptr) << name << " then " << other;
        }
        ASSERT_EQ(FT_Close(h), FT_OK) << name;
        EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE) << name;
    }
}

TEST_P(D2xxContract, FailedOpensLeaveNoHandle) {
    std::string lower = board_.serial;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, board_.serial) << "the bench's serial number has no letter to change";
    const std::string unknown = board_.serial + "9";
    const struct {
        const char* name;
        const char* key;
        DWORD flags;
        FT_STATUS want;
    } cases[] = {
        {"unknown serial", unknown.c_str(), FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"serial is case-sensitive", lower.c_str(), FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"description is not a serial", board_.description.c_str(), FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"no key", nullptr, FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER},
        {"unknown flags", board_.serial.c_str(), 4, FT_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.key), c.flags, &h), c.want) << c.name;
        EXPECT_EQ(h, nullptr) << c.name;
    }
    for (int place : {1, -1}) {
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_Open(place, &h), FT_DEVICE_NOT_FOUND) << place;
        EXPECT_EQ(h, nullptr) << place;
    }
    EXPECT_EQ(FT_OpenEx(board_.serial.data(), FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(TryOpen(board_.serial), FT_OK) << "a failed open left the board held";
}

TEST_P(D2xxContract, RacingThreadsGetOneHandle) {
    constexpr int kThreads = 8;
    std::atomic<int> opened{0};
    std::vector<FT_HANDLE> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (FT_OpenEx(board_.serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &got[i]) == FT_OK) ++opened;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    for (FT_HANDLE h : got)
        if (h) handles_.push_back(h);
}

TEST_P(D2xxContract, EveryCallRefusesHandlesThatAreNotOpen) {
    FT_HANDLE closed = Open(board_.serial);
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
    EXPECT_TRUE(board_.portBytes().empty());
}

// A buffer the call needs must be there (but for no bytes); the counts it gives back may be
// left out.
TEST_P(D2xxContract, HandleCallsRefuseMissingBuffersAndTakeMissingCounts) {
    FT_HANDLE h = Open(board_.serial);
    ASSERT_NE(h, nullptr);
    UCHAR bytes[] = {0x80, 0xF0};
    UCHAR area[2];
    const struct {
        const char* name;
        std::function<FT_STATUS(DWORD*)> call;  // given a count set to 7 beforehand
        FT_STATUS want;
        DWORD count;  // what the count holds after
    } cases[] = {
        {"write without bytes", [&](DWORD* n) { return FT_Write(h, nullptr, 3, n); }, FT_INVALID_PARAMETER, 0},
        {"write of none", [&](DWORD* n) { return FT_Write(h, nullptr, 0, n); }, FT_OK, 0},
        {"write without count", [&](DWORD*) { return FT_Write(h, bytes, 2, nullptr); }, FT_OK, 7},
        {"status without counts", [&](DWORD*) { return FT_GetStatus(h, nullptr, nullptr, nullptr); }, FT_OK, 7},
        {"read without buffer", [&](DWORD* n) { return FT_EE_UARead(h, nullptr, 3, n); }, FT_INVALID_PARAMETER, 0},
        {"read of none", [&](DWORD* n) { return FT_EE_UARead(h, nullptr, 0, n); }, FT_OK, 0},
        {"read without count", [&](DWORD*) { return FT_EE_UARead(h, area, 2, nullptr); }, FT_OK, 7},
        {"user area write without bytes", [&](DWORD*) { return FT_EE_UAWrite(h, nullptr, 3); }, FT_INVALID_PARAMETER,
         7},
        {"user area write of none", [&](DWORD*) { return FT_EE_UAWrite(h, nullptr, 0); }, FT_OK, 7},
    };
    for (const auto& c : cases) {
        DWORD n = 7;
        EXPECT_EQ(c.call(&n), c.want) << c.name;
        EXPECT_EQ(n, c.count) << c.name;
    }
    EXPECT_EQ(board_.portBytes(), (std::vector<uint8_t>{0x80, 0xF0}));
}

TEST_P(D2xxContract, StatusOfAnIdleHandleReportsEmptyQueues) {
    FT_HANDLE h = Open(board_.serial);
    DWORD rx = 7, tx = 7, ev = 7;
    ASSERT_EQ(FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(ev, 0u);
}

TEST_P(D2xxContract, WritesArriveWholeAndInOrder) {
    FT_HANDLE h = Open(board_.serial);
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
    EXPECT_EQ(board_.portBytes(), all);
}

// What is written to the user area is read back, up to the size asked for.
TEST_P(D2xxContract, TheUserAreaGivesBackWhatWasWritten) {
    FT_HANDLE h = Open(board_.serial);
    UCHAR name[] = {'B', 'e', 'n', 'c', 'h'};
    ASSERT_EQ(FT_EE_UAWrite(h, name, sizeof name), FT_OK);
    const struct {
        DWORD asked;
        std::string want;
    } reads[] = {{5, "Bench"}, {3, "Ben"}, {0, ""}};
    for (const auto& r : reads) {
        UCHAR buf[8] = {};
        DWORD got = 99;
        ASSERT_EQ(FT_EE_UARead(h, buf, r.asked, &got), FT_OK) << r.asked;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), r.want) << r.asked;
    }
    UCHAR buf[64];
    DWORD got = 0;
    ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
    EXPECT_EQ(got, sizeof buf);
}

// --- The backends -------------------------------------------------------------------------

// sim and ftdi: an FT232R controller on a bus folder of the case's own, which the ftdi
// backend reaches as a USB device through the libusb-1.0 stand-in (this test's library path
// puts it in place of libusb).
class BusBench : public Bench {
public:
    BusBench() {
        // The stand-in finds the bus through the environment, when libusb starts; the ftdi
        // backend lists what the kernel would show of its USB devices.
        setenv("FTSIM_BUS", bus_.path().c_str(), 1);
        setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
    }

    Board MakeBoard() override {
        std::string error;
        EXPECT_TRUE(ftsim::Plug(ChipToPlug("QARN-TEVO", "S1"), &error)) << error;
        return {"S1", "QARN-TEVO", [] { return LoggedBytes("S1"); }};
    }

private:
    ScratchBus bus_;
};

template <class B>
std::unique_ptr<Bench> Make() {
    return std::make_unique<B>();
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, D2xxContract,
                         ::testing::Values(Target{"sim", ftd2xx::SimBackend, Make<BusBench>},
                                           Target{"ftdi", ftd2xx::FtdiBackend, Make<BusBench>}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
