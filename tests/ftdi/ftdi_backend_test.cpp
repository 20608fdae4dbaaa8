// What only the ftdi backend does: a listing from the kernel's copy of the USB devices,
// what it says of boards it may not open and of a USB listing that fails, writes and probes
// that do not wait for the USB, an EEPROM image read once per open and written words read
// back, a handle that lets go of its controller as soon as it fails, and the divisor the
// chip receives. The real libftdi1 runs over our libusb-1.0 stand-in (this test's library
// path).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../bus/bus_fixture.h"
#include "../bus/stderr_capture.h"
#include "backend.h"
#include "ftdi_divisor.h"

namespace {

namespace fs = std::filesystem;

class FtdiBackend : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        setenv("FTSIM_BUS", bus_.c_str(), 1);  // read by the stand-in when libusb starts
        setenv("FTD2XX_BACKEND", "ftdi", 1);
        ftd2xx::ReselectBackend();
        ftd2xx::ForgetFtdiReports();
        KernelCopy(true);
    }

    // The listing reads the bus's copy of the kernel's USB devices, or finds no such folder.
    void KernelCopy(bool on) {
        const std::string folder = on ? ftsim::UsbSysfsPath() : bus_ + "/no-such-folder";
        setenv("FTD2XX_USB_SYSFS", folder.c_str(), 1);
    }

    // One case of a table: an empty bus, nothing said yet, the listing with or without the
    // kernel's copy.
    void NewCase(bool kernel) {
        for (FT_HANDLE h : handles_) FT_Close(h);
        handles_.clear();
        ASSERT_TRUE(ftsim::RemoveAll());
        ftd2xx::ForgetFtdiReports();
        KernelCopy(kernel);
    }

    // The entry of the kernel's copy for the device with that serial number.
    static fs::path KernelEntry(const std::string& serial) {
        for (const fs::directory_entry& e : fs::directory_iterator(ftsim::UsbSysfsPath())) {
            std::ifstream in(e.path() / "serial");
            if (std::string(std::istreambuf_iterator<char>(in), {}) == serial + "\n") return e.path();
        }
        ADD_FAILURE() << "no entry for " << serial;
        return {};
    }

    static std::string BusAndAddress(const std::string& id) {
        ftsim::ControllerInfo info;
        EXPECT_TRUE(ftsim::Find(id, &info));
        char text[32];
        std::snprintf(text, sizeof text, "bus 001 device %03u", info.usbAddress);
        return text;
    }

    static bool Holds(const std::string& line, const std::vector<std::string>& parts) {
        for (const std::string& p : parts)
            if (line.find(p) == std::string::npos) return false;
        return true;
    }

    static ftsim::UsbCounts Counts(const std::string& id) {
        ftsim::UsbCounts c;
        EXPECT_TRUE(ftsim::GetUsbCounts(id, &c));
        return c;
    }

    // Probes until the status is no longer FT_OK or a deadline of seconds has passed; the
    // last status.
    static FT_STATUS ProbeUntilFailed(FT_HANDLE h) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        FT_STATUS st = Status(h);
        while (st == FT_OK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            st = Status(h);
        }
        return st;
    }

    // The user area as the chip holds it.
    static std::vector<uint8_t> ChipUserArea(const std::string& id) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ftsim::GetEeprom(id, &bytes));
        return bytes;
    }
};

// --- Listing ------------------------------------------------------------------------------

// The kernel lists by address, libusb in an order of its own: the open takes the device at
// the listed entry's bus number and address, also after that changed with a replug.
TEST_F(FtdiBackend, OpenTakesTheDeviceAtTheListedBusAndAddress) {
    PlugChip("QARN-TEVO", "B", "", 20);  // the lower address, after A on the stand-in's list
    PlugChip("QARN-dq5", "A", "", 10);
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"B", "A"}));
    for (const char* serial : {"A", "B"}) {
        SCOPED_TRACE(serial);
        FT_HANDLE h = Open(serial);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(ftsim::IsHeld(serial));
        EXPECT_FALSE(ftsim::IsHeld(serial == std::string("A") ? "B" : "A"));
        ASSERT_EQ(FT_Close(h), FT_OK);
        handles_.clear();
    }
    ASSERT_TRUE(ftsim::Replug("B"));
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"A", "B"}));
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("QARN-TEVO"), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    handles_.push_back(h);
    EXPECT_TRUE(ftsim::IsHeld("B"));
    EXPECT_FALSE(ftsim::IsHeld("A"));
}

// Where the kernel kept no copy of a string the device has, the device is asked. A fault
// of the device's string descriptor shows which of the two was read.
TEST_F(FtdiBackend, AStringTheKernelDidNotKeepIsReadFromTheDevice) {
    const struct {
        const char* file;
        DWORD what;
        ftsim::Call fault;
        const char* want;
    } cases[] = {
        {"product", FT_OPEN_BY_DESCRIPTION, ftsim::Call::Description, "QARN-TEVO"},
        {"serial", FT_OPEN_BY_SERIAL_NUMBER, ftsim::Call::Serial, "S1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(ftsim::RemoveAll());
        PlugChip("QARN-TEVO", "S1");
        const fs::path entry = KernelEntry("S1");
        ASSERT_TRUE(ftsim::SetFault("S1", c.fault, true));
        std::string text;
        EXPECT_EQ(Listed(0, c.what, &text), FT_OK);
        EXPECT_EQ(text, c.want);
        ASSERT_TRUE(fs::remove(entry / c.file));
        EXPECT_EQ(Listed(0, c.what, &text), FT_IO_ERROR);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.want), c.what, &h), FT_DEVICE_NOT_FOUND);
        ASSERT_TRUE(ftsim::SetFault("S1", c.fault, false));
        EXPECT_EQ(Listed(0, c.what, &text), FT_OK);
        EXPECT_EQ(text, c.want);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>(c.want), c.what, &h), FT_OK);
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
}

// The kernel holds the strings in UTF-8; they are listed as the device's ASCII string
// descriptor reads: a '?' for each character beyond ASCII.
TEST_F(FtdiBackend, TextBeyondAsciiListsAsTheDeviceGivesIt) {
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel's copy" : "string descriptors");
        NewCase(kernel);
        PlugChip("Mot\xF6r", "S1");
        ftsim::PlugSpec spec;  // an FT-X has no EEPROM to limit its strings
        spec.description = std::string(63, '\xE9');
        spec.serial = "X1";
        spec.chip = ftsim::Chip::Ft230x;
        ASSERT_TRUE(ftsim::Plug(spec));
        const std::string want[] = {"Mot?r", std::string(63, '?')};
        for (DWORD i = 0; i < 2; ++i) {
            std::string text;
            EXPECT_EQ(Listed(i, FT_OPEN_BY_DESCRIPTION, &text), FT_OK) << i;
            EXPECT_EQ(text, want[i]) << i;
        }
    }
}

// A board the user may not open (no udev rule, not in the group): listed with its strings
// from the kernel's copy, its open refused as for a held one, and one line on standard
// error, however often the caller enumerates, naming the board and the remedy. Without the
// kernel's copy the strings cannot be read, and the line still comes.
TEST_F(FtdiBackend, ABoardWithoutAccessIsSaidOnceWithTheRemedy) {
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel's copy" : "string descriptors");
        NewCase(kernel);
        PlugChip("QARN-TEVO", "S1");
        PlugChip("QARN-dq5", "S2");
        ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, true));
        StderrCapture err;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(Count(), 2u);
            for (DWORD what : {FT_OPEN_BY_SERIAL_NUMBER, FT_OPEN_BY_DESCRIPTION}) {
                std::string text;
                EXPECT_EQ(Listed(0, what, &text), kernel ? FT_OK : FT_DEVICE_NOT_OPENED);
                EXPECT_EQ(text, !kernel ? "" : what == FT_OPEN_BY_SERIAL_NUMBER ? "S1" : "QARN-TEVO");
            }
            EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
            FT_HANDLE h = nullptr;
            EXPECT_EQ(FT_OpenEx(const_cast<char*>("QARN-TEVO"), FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_OPENED);
            ASSERT_EQ(FT_OpenEx(const_cast<char*>("S2"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
            ASSERT_EQ(FT_Close(h), FT_OK);
        }
        const auto said = err.Lines("ftd2xx: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(Holds(said[0], {"no access", BusAndAddress("S1"), "(0403:6001", "60-kelvane-ftdi.rules",
                                    "plugdev", "\"Real controllers\" in the README"}))
            << said[0];
        EXPECT_EQ(said[0].find("serial S1") != std::string::npos, kernel) << said[0];
        ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, false));
        EXPECT_NE(Open("S1"), nullptr);
    }
}

// libusb cannot list the devices: said once, with libusb's reason. With the kernel's copy
// the listing needs no libusb, so only the open fails and says it.
TEST_F(FtdiBackend, AUsbListingThatFailsIsSaidOnce) {
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel's copy" : "string descriptors");
        NewCase(kernel);
        PlugChip("QARN-TEVO", "S1");
        ASSERT_TRUE(ftsim::SetBusListFault(true));
        StderrCapture err;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            DWORD n = 0;
            EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), kernel ? FT_OK : FT_IO_ERROR);
            if (kernel) {
                EXPECT_EQ(n, 1u);
                EXPECT_EQ(ListedSerials(), std::vector<std::string>{"S1"});
                if (round == 0) {
                    EXPECT_TRUE(err.Lines("ftd2xx: ").empty());
                }
            }
            EXPECT_EQ(TryOpen("S1"), FT_IO_ERROR);
        }
        const auto said = err.Lines("ftd2xx: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(Holds(said[0], {"the USB listing failed", "libusb_get_device_list", "LIBUSB_ERROR_IO"}))
            << said[0];
        ASSERT_TRUE(ftsim::SetBusListFault(false));
        EXPECT_NE(Open("S1"), nullptr);
    }
}

// No kernel folder and no USB device at all, as in a container without USB: said once. A
// bus with a device on it, or the kernel's folder, says nothing.
TEST_F(FtdiBackend, NoUsbAtAllIsSaidOnce) {
    const struct {
        const char* what;
        bool kernel;
        bool plugged;
        bool said;
    } cases[] = {
        {"no folder, no device", false, false, true},
        {"no folder, a device", false, true, false},
        {"the kernel's folder, no device", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewCase(c.kernel);
        if (c.kernel) fs::create_directories(ftsim::UsbSysfsPath());  // as on a machine with USB
        if (c.plugged) PlugChip("QARN-TEVO", "S1");
        StderrCapture err;
        for (int round = 0; round < 3; ++round) {
            DWORD n = 7;
            EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
            EXPECT_EQ(n, c.plugged ? 1u : 0u);
        }
        const auto said = err.Lines("ftd2xx: ");
        if (!c.said) {
            EXPECT_TRUE(said.empty()) << said[0];
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(Holds(said[0], {"no USB is visible here", "no-such-folder", "not even a root hub"})) << said[0];
    }
}

// --- Handles ------------------------------------------------------------------------------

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
        // Submits the transfer that fails: it is accepted before it has run, and its failure
        // shows at the next call.
        FT_STATUS (*submit)(FT_HANDLE);
    } cases[] = {
        {"transfer fails", ftsim::Call::Write, [](FT_HANDLE h) { return Write(h, {0x90, 0xF0}); }},
        {"probe fails", ftsim::Call::Status, [](FT_HANDLE h) { return Status(h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::RemoveAll());
        PlugChip("QARN-TEVO", "S1");
        FT_HANDLE h = Open("S1");
        ASSERT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
        ASSERT_TRUE(ftsim::SetFault("S1", c.fault, true));
        EXPECT_EQ(c.submit(h), FT_OK);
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

// The probe runs under the lock the tick needs, so it must never wait for the USB. Each
// transfer takes a frame here: a request it waited for would be answered by the time it
// returned.
TEST_F(FtdiBackend, TheProbeNeverWaitsForTheUsb) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    FT_HANDLE h = Open("S1");
    ASSERT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
    const ftsim::UsbCounts before = Counts("S1");
    DWORD rx = 7, tx = 7, events = 7;
    ASSERT_EQ(FT_GetStatus(h, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_LE(tx, 2u);  // the write's bytes while its transfer is under way
    EXPECT_EQ(events, 0u);
    ftsim::UsbCounts now = Counts("S1");
    EXPECT_EQ(now.modemStatus, before.modemStatus);  // submitted, not answered yet
    EXPECT_EQ(now.synchronous, before.synchronous);

    // A later probe takes the answer and asks again, still without waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Counts("S1").modemStatus == before.modemStatus && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(Status(h), FT_OK);
    }
    now = Counts("S1");
    EXPECT_GT(now.modemStatus, before.modemStatus);
    EXPECT_EQ(now.synchronous, before.synchronous);

    // Gone with a request under way: that request fails, and the handle lets go.
    ASSERT_TRUE(ftsim::Unplug("S1"));
    EXPECT_EQ(ProbeUntilFailed(h), FT_IO_ERROR);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    EXPECT_EQ(Status(h), FT_IO_ERROR);
    EXPECT_EQ(Counts("S1").synchronous, before.synchronous);
}

// A probe still under way when the handle lets go is taken back with the writes.
TEST_F(FtdiBackend, ClosingOrFailingTakesBackTheProbeUnderWay) {
    const struct {
        const char* what;
        bool close;  // else the controller goes and the next write fails
    } cases[] = {{"closed", true}, {"failed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::RemoveAll());
        PlugChip("QARN-TEVO", "S1");
        ASSERT_TRUE(ftsim::SetFramePace("S1", true));
        FT_HANDLE h = Open("S1");
        ASSERT_EQ(Status(h), FT_OK);
        if (c.close) {
            EXPECT_EQ(FT_Close(h), FT_OK);
            handles_.clear();
        } else {
            ASSERT_TRUE(ftsim::Unplug("S1"));
            EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_IO_ERROR);
            ASSERT_TRUE(ftsim::Replug("S1"));
        }
        EXPECT_FALSE(ftsim::IsHeld("S1"));
        FT_HANDLE again = Open("S1");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Status(again), FT_OK);
        for (FT_HANDLE x : handles_) FT_Close(x);
        handles_.clear();
    }
}

// The image is read once per open; a write sends the aligned pairs that change, the
// checksum's among them, and reads each word back.
TEST_F(FtdiBackend, TheImageIsReadOncePerOpenAndWritesSendOnlyWhatChanges) {
    // FTDI, QARN-TEVO and S1 put the user area at word 30.
    PlugChip("QARN-TEVO", "S1", "Bench");
    FT_HANDLE h = Open("S1");
    ASSERT_EQ(Status(h), FT_OK);
    ASSERT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
    EXPECT_EQ(Counts("S1").eepromReads, 0u);  // nothing read before it is needed
    UCHAR buf[66];
    DWORD got = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Bench");
    }
    EXPECT_EQ(Counts("S1").eepromReads, ft232r::kWordCount);

    const struct {
        const char* name;  // 10 bytes, as a rename writes them
        uint32_t words;    // written, and read back
    } writes[] = {
        {"Rig-012345", 8},             // words 30 to 34: pairs 30, 32 and 34, then the checksum's
        {"Rig-012346", 4},             // word 34 only
        {"Rig-012346", 0},             // nothing changes
        {"Rig\0\0\0\0\0\0\0", 8},  // words 31 to 34
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        const ftsim::UsbCounts before = Counts("S1");
        ASSERT_EQ(FT_EE_UAWrite(h, reinterpret_cast<PUCHAR>(const_cast<char*>(w.name)), 10), FT_OK);
        const ftsim::UsbCounts after = Counts("S1");
        EXPECT_EQ(after.eepromWrites - before.eepromWrites, w.words);
        EXPECT_EQ(after.eepromReads - before.eepromReads, w.words);
        const ft232r::Image image = EepromImage("S1");
        EXPECT_TRUE(ft232r::ChecksumValid(image));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ChipUserArea("S1").data()), 10), std::string(w.name, 10));
        ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), std::string(w.name, 10));
    }

    // The next open reads it again, once.
    ASSERT_EQ(FT_Close(h), FT_OK);
    handles_.clear();
    h = Open("S1");
    const uint32_t reads = Counts("S1").eepromReads;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Rig");
    EXPECT_EQ(Counts("S1").eepromReads, reads + ft232r::kWordCount);
}

// A write the chip did not keep fails. What it changed on the way goes back, so the chip
// keeps the image it had, checksum included; the handle reports what the chip holds, and
// the next write starts from that.
TEST_F(FtdiBackend, AnEepromWriteThatDidNotTakeFails) {
    // FTDI, QARN-TEVO and S1 put the user area at word 30: "Renamed" changes the pairs at
    // 30 and 32, then the checksum's.
    const struct {
        const char* what;
        ftsim::EepromWrites mode;
        uint16_t from;  // the words the mode applies to, from this address on
        bool refused;   // the eewrite switch: the chip refuses the request
        bool keepsOld;  // the chip holds its old image afterwards
    } cases[] = {
        {"dropped", ftsim::EepromWrites::Dropped, 0, false, true},
        {"the second pair dropped", ftsim::EepromWrites::Dropped, 32, false, true},
        {"stored wrong", ftsim::EepromWrites::Garbled, 0, false, false},
        {"refused", ftsim::EepromWrites::Stored, 0, true, true},
    };
    UCHAR name[] = {'R', 'e', 'n', 'a', 'm', 'e', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::RemoveAll());
        PlugChip("QARN-TEVO", "S1", "Bench");
        const ft232r::Image old = EepromImage("S1");
        FT_HANDLE h = Open("S1");
        UCHAR buf[66];
        DWORD got = 0;
        ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
        ASSERT_TRUE(ftsim::SetEepromWrites("S1", c.mode, c.from));
        ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::EeWrite, c.refused));
        EXPECT_EQ(FT_EE_UAWrite(h, name, sizeof name), FT_EEPROM_WRITE_FAILED);
        if (c.keepsOld) {
            EXPECT_EQ(EepromImage("S1"), old);
        }
        ASSERT_EQ(FT_EE_UARead(h, buf, sizeof buf, &got), FT_OK);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), ChipUserArea("S1"));
        EXPECT_TRUE(ftsim::IsHeld("S1"));  // the handle stays usable

        ASSERT_TRUE(ftsim::SetEepromWrites("S1", ftsim::EepromWrites::Stored));
        ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::EeWrite, false));
        ASSERT_EQ(FT_EE_UAWrite(h, name, sizeof name), FT_OK);
        ft232r::Image want;
        ASSERT_TRUE(ft232r::Build({"FTDI", "QARN-TEVO", "S1", {name, name + sizeof name}}, &want));
        EXPECT_EQ(EepromImage("S1"), want);
        for (FT_HANDLE x : handles_) FT_Close(x);
        handles_.clear();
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
