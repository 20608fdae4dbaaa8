// What only the ftdi backend does: writes that do not wait for the USB, a handle that lets
// go of its controller as soon as it fails, and the divisor the chip receives. The real
// libftdi1 runs over our libusb-1.0 stand-in (this test's library path).
#include <cstring>

#include "../bus/bus_fixture.h"
#include "backend.h"
#include "ftdi_divisor.h"

namespace {

class FtdiBackend : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        setenv("FTSIM_BUS", bus_.c_str(), 1);  // read by the stand-in when libusb starts
        setenv("FTD2XX_BACKEND", "ftdi", 1);
        ftd2xx::ReselectBackend();
    }
};

// A transfer takes a whole USB frame here, so most writes find earlier ones still under
// way; more writes than the handle has transfers make it wait for the oldest.
TEST_F(FtdiBackend, WritesBehindTransfersUnderWayAllArriveInOrder) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    FT_HANDLE h = Open("S1");
    constexpr int kWrites = 30;
    for (int k = 0; k < kWrites; ++k) {
        ASSERT_EQ(Write(h, {static_cast<uint8_t>(0x80 | k), 0xF0}), FT_OK) << k;
        ASSERT_EQ(Status(h), FT_OK) << k;
    }
    ASSERT_EQ(FT_Close(h), FT_OK);  // waits for the last of them
    handles_.clear();
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), static_cast<size_t>(kWrites));
    for (int k = 0; k < kWrites; ++k)
        EXPECT_EQ(log[k].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(0x80 | k), 0xF0})) << k;
}

// Callers give up a handle whose probe failed without closing it; the controller must not
// stay claimed by it, or it could never be opened again.
TEST_F(FtdiBackend, AFailedHandleLetsGoOfTheControllerAtOnce) {
    struct Case {
        const char* what;
        ftsim::Call fault;
        bool writeFirst;  // the failure comes back with a write's transfer
    } cases[] = {
        {"transfer fails", ftsim::Call::Write, true},
        {"probe fails", ftsim::Call::Status, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::RemoveAll());
        PlugChip("QARN-TEVO", "S1");
        FT_HANDLE h = Open("S1");
        ASSERT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
        ASSERT_TRUE(ftsim::SetFault("S1", c.fault, true));
        // A write is accepted before its transfer has run: its failure shows at the next call.
        if (c.writeFirst) {
            EXPECT_EQ(Write(h, {0x90, 0xF0}), FT_OK);
        }
        EXPECT_EQ(Status(h), FT_IO_ERROR);
        EXPECT_FALSE(ftsim::IsHeld("S1"));
        EXPECT_EQ(Write(h, {0xA0, 0xF0}), FT_IO_ERROR);
        EXPECT_EQ(Status(h), FT_IO_ERROR);
        ASSERT_TRUE(ftsim::SetFault("S1", c.fault, false));
        FT_HANDLE again = Open("S1");  // the failed handle was never closed
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Write(again, {0xB0, 0xF0}), FT_OK);
        EXPECT_EQ(Status(again), FT_OK);
        EXPECT_EQ(FT_Close(h), FT_OK);  // late, and harmless
        EXPECT_TRUE(ftsim::IsHeld("S1"));
        const auto log = Log("S1");
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log.back().bytes, (std::vector<uint8_t>{0xB0, 0xF0}));
        for (FT_HANDLE x : handles_) FT_Close(x);
        handles_.clear();
    }
}

// Handles abandoned after an unplug are taken back when the table is full.
TEST_F(FtdiBackend, ManyAbandonedHandlesDoNotExhaustTheTable) {
    PlugChip("QARN-TEVO", "S1");
    for (int i = 0; i < 300; ++i) {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK) << i;
        ASSERT_TRUE(ftsim::Unplug("S1"));
        ASSERT_TRUE(ftsim::Replug("S1"));
    }
}

TEST_F(FtdiBackend, TheChipReceivesTheVendorDriversDivisor) {
    PlugChip("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    ASSERT_EQ(FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
    for (ULONG baud : {3000000u, 2000000u, 115200u, 9600u, 289157u}) {
        ASSERT_EQ(FT_SetBaudRate(h, baud), FT_OK) << baud;
        uint16_t value = 0, index = 0;
        ASSERT_TRUE(ftsim::LastBaudDivisor("S1", &value, &index));
        const auto want = ftdi_baud::ForRate(ftdi_baud::Clock::Fraction, 0, baud);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(value, want->value) << baud;
        EXPECT_EQ(index, want->index) << baud;
    }
}

}  // namespace
