// What only the ftdi backend does: a listing from the kernel's copy of the USB devices,
// whose places after a count are read one entry at a time, what it says of boards it may
// not open and of a USB listing that fails, an open that takes only the listed board,
// writes and probes that do not wait for the USB, an EEPROM image read once per open and
// writes read back and put back, a handle that lets go of its controller as soon as it
// fails, and the divisor the chip receives. The real libftdi1 runs over our libusb-1.0
// stand-in (this test's library path).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "../bus/bus_fixture.h"
#include "../bus/stderr_capture.h"
#include "backend.h"
#include "ftdi_divisor.h"

// The listings of one folder (its entries read through opendir, as the backend reads the
// kernel's folder), counted by taking this process's opendir.
std::atomic<const char*> g_countedFolder{nullptr};
std::atomic<int> g_folderListings{0};

extern "C" DIR* opendir(const char* name) {
    static const auto real = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
    const char* counted = g_countedFolder.load();
    if (counted && std::strcmp(name, counted) == 0) ++g_folderListings;
    return real(name);
}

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
    void KernelCopy(bool on) { KernelFolder(on ? ftsim::UsbSysfsPath() : bus_ + "/no-such-folder"); }

    static void KernelFolder(const std::string& folder) { setenv("FTD2XX_USB_SYSFS", folder.c_str(), 1); }

    static void WriteText(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << path;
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

    // The user area as a handle reads it, up to its first zero byte; the status otherwise.
    static std::string UserAreaText(FT_HANDLE h) {
        UCHAR buf[66] = {};
        DWORD got = 0;
        const FT_STATUS st = FT_EE_UARead(h, buf, sizeof buf - 1, &got);
        if (st != FT_OK) return "status " + std::to_string(st);
        return std::string(reinterpret_cast<char*>(buf));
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

// A stale entry of the kernel's folder names a board at an address that another board has
// now. Before it claims the device there, the open asks it for its serial number, which is
// not the listed board's: that device is left alone (not claimed, reset or given a rate),
// and the open goes on to a later entry of the board, if there is one.
TEST_F(FtdiBackend, AnOpenNeverTakesAnotherBoard) {
    const struct {
        const char* what;
        DWORD how;
        const char* key;
        bool ownEntry;  // the board's own entry is listed after the stale one
    } cases[] = {
        {"by serial number, a stale entry only", FT_OPEN_BY_SERIAL_NUMBER, "S1", false},
        {"by description, a stale entry only", FT_OPEN_BY_DESCRIPTION, "QARN-TEVO", false},
        {"by serial number, then its own entry", FT_OPEN_BY_SERIAL_NUMBER, "S1", true},
        {"by description, then its own entry", FT_OPEN_BY_DESCRIPTION, "QARN-TEVO", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewCase(true);
        PlugChip("QARN-dq5", "S2", "Other");
        PlugChip("QARN-TEVO", "S1", "Bench");
        ftsim::ControllerInfo other;
        ASSERT_TRUE(ftsim::Find("S2", &other));
        const fs::path own = KernelEntry("S1");
        const fs::path stale = own.parent_path() / "1-9";
        fs::copy(own, stale, fs::copy_options::recursive);
        WriteText(stale / "devnum", std::to_string(other.usbAddress) + "\n");
        if (!c.ownEntry) fs::remove_all(own);
        const ftsim::UsbCounts before[] = {Counts("S1"), Counts("S2")};

        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.key), c.how, &h), c.ownEntry ? FT_OK : FT_DEVICE_NOT_FOUND);
        if (h) handles_.push_back(h);
        EXPECT_FALSE(ftsim::IsHeld("S2"));
        uint16_t value, index;
        EXPECT_FALSE(ftsim::LastBaudDivisor("S2", &value, &index));
        const ftsim::UsbCounts asked = Counts("S2");
        EXPECT_EQ(asked.stringReads - before[1].stringReads, 1u);  // its serial number, once
        EXPECT_EQ(asked.synchronous - before[1].synchronous, 1u);
        EXPECT_EQ(ftsim::IsHeld("S1"), c.ownEntry);
        if (c.ownEntry) {
            EXPECT_EQ(Counts("S1").stringReads - before[0].stringReads, 1u);
            EXPECT_EQ(UserAreaText(h), "Bench");
        }
        FT_HANDLE s2 = Open("S2");
        ASSERT_NE(s2, nullptr);
        EXPECT_EQ(UserAreaText(s2), "Other");
    }
}

// Where the kernel kept no copy of a string the device has, the device is asked. A fault
// of the device's string descriptor shows which of the two was read. An open asks the
// device for its serial number whatever it is opened by: a board that cannot say it is
// not opened.
TEST_F(FtdiBackend, AStringTheKernelDidNotKeepIsReadFromTheDevice) {
    const struct {
        const char* file;
        DWORD what;
        ftsim::Call fault;
        const char* want;
        FT_STATUS openWithFault;
    } cases[] = {
        {"product", FT_OPEN_BY_DESCRIPTION, ftsim::Call::Description, "QARN-TEVO", FT_OK},
        {"serial", FT_OPEN_BY_SERIAL_NUMBER, ftsim::Call::Serial, "S1", FT_DEVICE_NOT_OPENED},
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
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.want), c.what, &h), c.openWithFault);
        if (h) {
            EXPECT_EQ(FT_Close(h), FT_OK);
        }
        EXPECT_FALSE(ftsim::IsHeld("S1"));
        ASSERT_TRUE(fs::remove(entry / c.file));
        EXPECT_EQ(Listed(0, c.what, &text), FT_IO_ERROR);
        h = nullptr;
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

// Nothing in the kernel's folder (there is none, or none is named, or it holds no USB
// device, not even a root hub) and no USB device through libusb either, as in a container
// without USB: said once. A folder without any device falls back to libusb's listing as a
// missing one does; a device there, or a folder with a root hub, says nothing.
TEST_F(FtdiBackend, NoUsbAtAllIsSaidOnce) {
    enum class Folder { Missing, NoneNamed, Empty, RootHubOnly };
    const struct {
        const char* what;
        Folder folder;
        bool plugged;
        const char* said;  // what the line says of the folder; null: no line
    } cases[] = {
        {"no folder, no device", Folder::Missing, false, "no-such-folder: No such file or directory, and"},
        {"no folder, a device", Folder::Missing, true, nullptr},
        {"none named, no device", Folder::NoneNamed, false, "visible here: libusb lists no device"},
        {"an empty folder, no device", Folder::Empty, false, "empty-folder: no USB device in it, and"},
        {"an empty folder, a device", Folder::Empty, true, nullptr},
        {"a root hub only, no device", Folder::RootHubOnly, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewCase(false);
        switch (c.folder) {
            case Folder::Missing: break;
            case Folder::NoneNamed: KernelFolder(""); break;
            case Folder::Empty:
                fs::create_directories(bus_ + "/empty-folder");
                KernelFolder(bus_ + "/empty-folder");
                break;
            case Folder::RootHubOnly:  // as on a machine with USB
                fs::create_directories(bus_ + "/hub-only/usb1");
                KernelFolder(bus_ + "/hub-only");
                break;
        }
        if (c.plugged) PlugChip("QARN-TEVO", "S1");
        StderrCapture err;
        for (int round = 0; round < 3; ++round) {
            DWORD n = 7;
            EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
            EXPECT_EQ(n, c.plugged ? 1u : 0u);
        }
        if (c.plugged) {
            EXPECT_EQ(ListedSerials(), std::vector<std::string>{"S1"});
            EXPECT_NE(Open("S1"), nullptr);
        }
        const auto said = err.Lines("ftd2xx: ");
        if (!c.said) {
            EXPECT_TRUE(said.empty()) << said[0];
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(Holds(said[0], {"no USB is visible here", c.said, "not even a root hub"})) << said[0];
    }
}

// Only the kernel's regular files are read. A FIFO in place of an attribute would hang the
// listing for good, a device would be read, and a folder or a link there is not the
// kernel's either: the device with such an attribute is listed as if it had no such file.
// The listing runs on a thread of its own; should it hang, the test fails at a deadline and
// then lets it go by opening the FIFO for writing.
TEST_F(FtdiBackend, OnlyTheKernelsRegularFilesAreRead) {
    enum class Kind { Fifo, Folder, LinkToDevice, LinkToFifo };
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Fifo, "a FIFO"},
        {Kind::Folder, "a folder"},
        {Kind::LinkToDevice, "a link to /dev/zero"},
        {Kind::LinkToFifo, "a link to a FIFO"},
    };
    const struct {
        const char* file;
        bool identifies;  // without it the entry is no device of ours; else its strings are asked of it
    } attributes[] = {
        {"idVendor", true}, {"idProduct", true}, {"busnum", true},     {"devnum", true},
        {"product", false}, {"serial", false},   {"descriptors", false},
    };
    struct Seen {
        FT_STATUS status = FT_OTHER_ERROR;  // the first listing call that failed, else FT_OK
        std::vector<std::string> descriptions, serials;
    };
    for (const auto& [kind, kindName] : kinds) {
        for (const auto& a : attributes) {
            SCOPED_TRACE(std::string(kindName) + " as " + a.file);
            NewCase(true);
            PlugChip("QARN-TEVO", "S1");
            PlugChip("QARN-dq5", "S2");
            const fs::path file = KernelEntry("S1") / a.file;
            const fs::path fifo = bus_ + "/a-fifo";
            ASSERT_TRUE(fs::remove(file));
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            switch (kind) {
                case Kind::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
                case Kind::Folder: fs::create_directory(file); break;
                case Kind::LinkToDevice: fs::create_symlink("/dev/zero", file); break;
                case Kind::LinkToFifo: fs::create_symlink(fifo, file); break;
            }

            Seen seen;
            std::atomic<bool> done{false};
            std::thread lister([&] {
                DWORD n = 0;
                seen.status = FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY);
                for (DWORD i = 0; i < n && seen.status == FT_OK; ++i) {
                    std::string description, serial;
                    seen.status = Listed(i, FT_OPEN_BY_DESCRIPTION, &description);
                    if (seen.status == FT_OK) seen.status = Listed(i, FT_OPEN_BY_SERIAL_NUMBER, &serial);
                    seen.descriptions.push_back(description);
                    seen.serials.push_back(serial);
                }
                done = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool hung = !done;
            while (!done) {  // a writer lets a reader blocked in a FIFO's open go
                for (const fs::path& f : {file, fifo}) {
                    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            lister.join();
            ASSERT_FALSE(hung) << "the listing hangs";  // one is enough: the rest would hang too

            EXPECT_EQ(seen.status, FT_OK);
            if (a.identifies) {
                EXPECT_EQ(seen.serials, std::vector<std::string>{"S2"});
                EXPECT_EQ(seen.descriptions, std::vector<std::string>{"QARN-dq5"});
            } else {
                EXPECT_EQ(seen.serials, (std::vector<std::string>{"S1", "S2"}));
                EXPECT_EQ(seen.descriptions, (std::vector<std::string>{"QARN-TEVO", "QARN-dq5"}));
            }
        }
    }
}

// The listing holds at most 256 devices: those with the lowest bus numbers and addresses,
// in whatever order the folder gives its entries.
TEST_F(FtdiBackend, PastItsLimitTheListingKeepsTheLowestBusesAndAddresses) {
    PlugChip("QARN-TEVO", "S1");  // on bus 1
    // 300 more on buses 3 to 5, 100 behind a hub on each.
    for (int k = 0; k < 300; ++k) {
        const int bus = 3 + k / 100, port = k % 100 + 1;
        const fs::path entry = fs::path(ftsim::UsbSysfsPath()) / (std::to_string(bus) + "-1." + std::to_string(port));
        ASSERT_TRUE(fs::create_directory(entry));
        char serial[16];
        std::snprintf(serial, sizeof serial, "F%03d", k);
        const std::pair<const char*, std::string> files[] = {
            {"idVendor", "0403\n"}, {"idProduct", "6001\n"},
            {"busnum", std::to_string(bus) + "\n"}, {"devnum", std::to_string(port + 1) + "\n"},
            {"product", "Other\n"}, {"serial", std::string(serial) + "\n"},
        };
        for (const auto& [name, text] : files) WriteText(entry / name, text);
    }
    EXPECT_EQ(Count(), 256u);
    const std::pair<DWORD, const char*> listed[] = {{0, "S1"}, {1, "F000"}, {100, "F099"}, {101, "F100"}, {255, "F254"}};
    for (const auto& [index, serial] : listed) {
        std::string text;
        EXPECT_EQ(Listed(index, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK) << index;
        EXPECT_EQ(text, serial) << index;
    }
    ASSERT_NE(Open("S1"), nullptr);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
}

// A caller counts, then asks each place for its texts and may open it. Each place is the
// count's: what its entry of the kernel's folder shows now (the board plugged in again at
// a new address, or another board in its port), or no board once the entry shows none,
// never the board listed there before. The places do not move until the next count, so a
// pass meets each board once, where a fresh listing puts a board plugged in again last.
TEST_F(FtdiBackend, PlacesAfterACountAreTheCountsAsTheyAreNow) {
    enum class Change { None, Unplugged, Replugged, Replaced };
    const struct {
        const char* what;
        Change change;
        const char* description;  // at place 0 now; null: no board there
        const char* serial;
    } cases[] = {
        {"nothing changed", Change::None, "QARN-TEVO", "S1"},
        {"unplugged", Change::Unplugged, nullptr, nullptr},
        {"plugged in again at a new address", Change::Replugged, "QARN-TEVO", "S1"},
        {"another board in its port", Change::Replaced, "QARN-dq5", "S9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewCase(true);
        for (const char* serial : {"S1", "S2", "S3"}) PlugChip("QARN-TEVO", serial);
        const uint8_t address = [] {
            ftsim::ControllerInfo info;
            EXPECT_TRUE(ftsim::Find("S1", &info));
            return info.usbAddress;
        }();
        ASSERT_EQ(Count(), 3u);
        switch (c.change) {
            case Change::None: break;
            case Change::Unplugged: ASSERT_TRUE(ftsim::Unplug("S1")); break;
            case Change::Replugged: ASSERT_TRUE(ftsim::Replug("S1")); break;
            case Change::Replaced:
                ASSERT_TRUE(ftsim::Remove("S1"));
                PlugChip("QARN-dq5", "S9");
                break;
        }
        if (c.serial) {
            ftsim::ControllerInfo now;
            ASSERT_TRUE(ftsim::Find(c.serial, &now));
            EXPECT_EQ(now.usbAddress != address, c.change != Change::None);
        }
        const FT_STATUS want = c.serial ? FT_OK : FT_DEVICE_NOT_FOUND;
        std::string description, serial;
        EXPECT_EQ(Listed(0, FT_OPEN_BY_DESCRIPTION, &description), want);
        EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &serial), want);
        if (c.serial) {
            EXPECT_EQ(description, c.description);
            EXPECT_EQ(serial, c.serial);
        }
        for (DWORD place : {1u, 2u}) {
            EXPECT_EQ(Listed(place, FT_OPEN_BY_SERIAL_NUMBER, &serial), FT_OK);
            EXPECT_EQ(serial, "S" + std::to_string(place + 1));
        }
        EXPECT_EQ(Listed(3, FT_OPEN_BY_SERIAL_NUMBER, &serial), FT_DEVICE_NOT_FOUND);

        // The open by place takes the board its texts named.
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(0, &h), want);
        if (h) handles_.push_back(h);
        for (const char* id : {"S1", "S2", "S3", "S9"})
            EXPECT_EQ(ftsim::IsHeld(id), c.serial && id == std::string(c.serial)) << id;

        // The next count lists anew.
        const std::vector<std::vector<std::string>> after = {
            {"S1", "S2", "S3"}, {"S2", "S3"}, {"S2", "S3", "S1"}, {"S2", "S3", "S9"}};
        EXPECT_EQ(ListedSerials(), after[static_cast<size_t>(c.change)]);
    }
}

// An enumeration of n boards (a count, then each place's description and serial number)
// lists the kernel's folder once, also when a board has gone since the count.
TEST_F(FtdiBackend, AnEnumerationListsTheKernelsFolderOnce) {
    static constexpr DWORD kBoards = 8;
    for (DWORD b = 0; b < kBoards; ++b) PlugChip("QARN-TEVO", "S" + std::to_string(b));
    const std::string folder = ftsim::UsbSysfsPath();
    g_countedFolder = folder.c_str();
    const auto listingsOfAPass = [](DWORD gone) {
        const int before = g_folderListings;
        const DWORD n = Count();
        EXPECT_EQ(n, kBoards);
        if (gone < kBoards) {
            EXPECT_TRUE(ftsim::Unplug("S" + std::to_string(gone)));
        }
        for (DWORD i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            std::string description, serial;
            const FT_STATUS want = i == gone ? FT_DEVICE_NOT_FOUND : FT_OK;
            EXPECT_EQ(Listed(i, FT_OPEN_BY_DESCRIPTION, &description), want);
            EXPECT_EQ(Listed(i, FT_OPEN_BY_SERIAL_NUMBER, &serial), want);
            if (want == FT_OK) {
                EXPECT_EQ(description, "QARN-TEVO");
                EXPECT_EQ(serial, "S" + std::to_string(i));
            }
        }
        return g_folderListings - before;
    };
    EXPECT_EQ(listingsOfAPass(kBoards), 1);
    EXPECT_EQ(listingsOfAPass(3), 1);
    g_countedFolder = nullptr;
}

// Threads enumerate while a board is plugged in again and again (each count replacing the
// listing the others' queries read): every answer is a board's own text, or no board.
TEST_F(FtdiBackend, ThreadsEnumerateWhileABoardComesAndGoes) {
    const std::set<std::string> serials = {"S1", "S2", "S3"};
    for (const std::string& serial : serials) PlugChip("QARN-TEVO", serial);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0}, wrong{0};
    const auto enumerate = [&] {
        while (!stop) {
            DWORD n = 0;
            if (FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || n > serials.size()) ++wrong;
            for (DWORD i = 0; i < n; ++i) {
                std::string description, serial;
                const FT_STATUS d = Listed(i, FT_OPEN_BY_DESCRIPTION, &description);
                const FT_STATUS s = Listed(i, FT_OPEN_BY_SERIAL_NUMBER, &serial);
                if ((d == FT_OK ? description != "QARN-TEVO" : d != FT_DEVICE_NOT_FOUND) ||
                    (s == FT_OK ? serials.count(serial) == 0 : s != FT_DEVICE_NOT_FOUND))
                    ++wrong;
            }
            ++passes;
        }
    };
    std::thread threads[3];
    for (std::thread& t : threads) t = std::thread(enumerate);
    for (int k = 0; k < 40; ++k) {
        EXPECT_TRUE(ftsim::Replug("S1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (passes < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_GE(passes, 10);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"S2", "S3", "S1"}));
}

// A board without access is named once per process, however often it is plugged in again
// (each time at a new address), and each such board once: by its serial number from the
// kernel's copy, or without that copy by its bus and port path.
TEST_F(FtdiBackend, ABoardWithoutAccessIsSaidOnceHoweverOftenItIsReplugged) {
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel's copy" : "string descriptors");
        NewCase(kernel);
        const char* const serials[] = {"S1", "S2"};
        std::string first[2];
        for (int b = 0; b < 2; ++b) {
            PlugChip("QARN-TEVO", serials[b]);
            ASSERT_TRUE(ftsim::SetFault(serials[b], ftsim::Call::Access, true));
            first[b] = BusAndAddress(serials[b]);
        }
        StderrCapture err;
        for (int replug = 0; replug <= 10; ++replug) {
            SCOPED_TRACE(replug);
            EXPECT_EQ(Count(), 2u);
            for (const char* serial : serials) {
                EXPECT_EQ(TryOpen(serial), FT_DEVICE_NOT_OPENED);
                ASSERT_TRUE(ftsim::Replug(serial));
            }
        }
        EXPECT_NE(BusAndAddress("S1"), first[0]);
        const auto said = err.Lines("ftd2xx: ");
        ASSERT_EQ(said.size(), 2u);
        for (int b = 0; b < 2; ++b) {
            EXPECT_TRUE(Holds(said[b], {"no access", first[b]})) << said[b];
            EXPECT_EQ(said[b].find(std::string("serial ") + serials[b]) != std::string::npos, kernel) << said[b];
        }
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

// The port log is bounded on this path as well: past its limit it becomes log.1 and a new
// one begins, and the readers see both as one log.
TEST_F(FtdiBackend, ThePortLogIsRotatedAtItsLimit) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetLogLimit("S1", 100));  // a record is 12 bytes of header and 3 port bytes
    FT_HANDLE h = Open("S1");
    constexpr int kWrites = 10;
    auto frame = [](int k) { return std::vector<uint8_t>{0x80, static_cast<uint8_t>(0x80 | k), 0xF0}; };
    for (int k = 0; k < kWrites; ++k) ASSERT_EQ(Write(h, frame(k)), FT_OK) << k;
    ASSERT_EQ(FT_Close(h), FT_OK);  // waits for the last of them
    handles_.clear();
    const fs::path dir = fs::path(bus_) / "c-S1";
    EXPECT_EQ(fs::file_size(dir / "log.1"), 105u);
    EXPECT_EQ(fs::file_size(dir / "log"), 45u);
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), static_cast<size_t>(kWrites));
    for (int k = 0; k < kWrites; ++k) EXPECT_EQ(log[k].bytes, frame(k)) << k;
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

// A chip that misses EEPROM requests at any step of a rename. A read-back that fails is
// asked again; a write that failed is put back whole, every pair it sent, checksum last.
// Afterwards the chip holds its old image or its new one, each under a valid checksum, the
// status says which, the handle reports what the chip holds, and a fresh open reads the
// same name.
TEST_F(FtdiBackend, ARenameThatMissesARequestEndsWholeOrUndone) {
    // FTDI, QARN-TEVO and S1 put the user area at word 30: "Bench" to "Renamed" writes the
    // pairs at 30 and 32, then the checksum's at 62, six words, each read back.
    constexpr uint32_t kWords = 6;
    struct Case {
        std::string what;
        ftsim::EepromRequest kind;
        uint32_t after;  // requests of that kind answered first
        uint32_t count;  // then failing
        bool carriedOut;
        bool renamed;  // the chip ends with the new name, and the call returns FT_OK
    };
    std::vector<Case> cases;
    for (uint32_t n = 0; n < kWords; ++n) {
        const std::string at = " at the " + std::to_string(n + 1) + ". word";
        cases.push_back({"a write refused" + at, ftsim::EepromRequest::Write, n, 1, false, false});
        cases.push_back({"a write's answer lost" + at, ftsim::EepromRequest::Write, n, 1, true, false});
        cases.push_back({"a read-back missed" + at, ftsim::EepromRequest::Read, n, 1, false, true});
        cases.push_back({"every read-back missed from the " + std::to_string(n + 1) + ". word",
                         ftsim::EepromRequest::Read, n, 1000, false, false});
    }
    UCHAR name[] = {'R', 'e', 'n', 'a', 'm', 'e', 'd'};
    ft232r::Image renamed;
    ASSERT_TRUE(ft232r::Build({"FTDI", "QARN-TEVO", "S1", {name, name + sizeof name}}, &renamed));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewCase(true);
        PlugChip("QARN-TEVO", "S1", "Bench");
        const ft232r::Image old = EepromImage("S1");
        FT_HANDLE h = Open("S1");
        ASSERT_EQ(UserAreaText(h), "Bench");
        const ftsim::UsbCounts before = Counts("S1");
        ASSERT_TRUE(ftsim::FailEepromRequests("S1", c.kind, c.after, c.count, c.carriedOut));

        EXPECT_EQ(FT_EE_UAWrite(h, name, sizeof name), c.renamed ? FT_OK : FT_EEPROM_WRITE_FAILED);
        const ft232r::Image image = EepromImage("S1");
        EXPECT_TRUE(ft232r::ChecksumValid(image));
        EXPECT_TRUE(image == (c.renamed ? renamed : old));
        if (c.renamed) {  // the one read asked again
            const ftsim::UsbCounts after = Counts("S1");
            EXPECT_EQ(after.eepromWrites - before.eepromWrites, kWords);
            EXPECT_EQ(after.eepromReads - before.eepromReads, kWords + 1);
        }
        const std::string want = c.renamed ? "Renamed" : "Bench";
        if (c.count > 1) {  // the handle does not know what the chip holds, and cannot read it
            EXPECT_EQ(UserAreaText(h), "status " + std::to_string(FT_EEPROM_READ_FAILED));
            ASSERT_TRUE(ftsim::FailEepromRequests("S1", c.kind, 0, 0));
        }
        EXPECT_EQ(UserAreaText(h), want);
        ASSERT_EQ(FT_Close(h), FT_OK);
        handles_.clear();
        EXPECT_EQ(UserAreaText(Open("S1")), want);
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
