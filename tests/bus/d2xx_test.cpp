// The D2XX calls over the simulated bus, within one process.
#include <time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "backend.h"
#include "bus_fixture.h"
#include "stderr_capture.h"

namespace {

// Reads CLOCK_MONOTONIC, which never steps back when the wall clock is set, so times taken before
// and after the writes can bracket the log's times. Seconds are scaled to nanoseconds in 64 bits
// before the nanoseconds are added: 2 s and 5 ns give 2000000005.
uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Copies each character as one byte with no terminating NUL, so "Rig" gives exactly three bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// --- Listing ------------------------------------------------------------------------------

using Listing = BusTest;

// The serial number alone does not have to be unique on the bus; only the id does.
TEST_F(Listing, SameSerialTwiceNeedsOwnIds) {
    // The listing then shows two entries that read the same, and an open by serial number cannot
    // tell them apart.
    Plug("QARN-TEVO", "S1");
    ftsim::PlugSpec twin;
    twin.description = "QARN-TEVO";
    twin.serial = "S1";
    EXPECT_FALSE(ftsim::Plug(twin));  // the id defaults to the serial number: taken
    twin.id = "S1-twin";
    ASSERT_TRUE(ftsim::Plug(twin));
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"S1", "S1"}));
}

// The queries by index after a count read what the bus lists at the time
// they are made: plugs, unplugs and removals since, texts and faults.
TEST_F(Listing, IndexQueriesAfterACountSeeLaterChanges) {
    // The last argument orders the listing: lower comes first. That is why C, plugged later at -1,
    // is listed ahead of A at 0.
    Plug("QARN-TEVO", "A", "", 0);
    Plug("QARN-TEVO", "B", "", 1);
    // The count is taken once here; nothing later asks for it again, so each index query below
    // must go by the bus as it stands at that moment.
    ASSERT_EQ(Count(), 2u);
    std::string text;
    // With A unplugged only B is listed, so index 0 is B and index 1 is past the end.
    ASSERT_TRUE(ftsim::Unplug("A"));
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK);
    EXPECT_EQ(text, "B");
    EXPECT_EQ(Listed(1, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_DEVICE_NOT_FOUND);
    // The replugged A comes back ahead of B, so its place in the order survives an unplug.
    ASSERT_TRUE(ftsim::Replug("A"));
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK);
    EXPECT_EQ(text, "A");
    Plug("QARN-dq5", "C", "", -1);
    EXPECT_EQ(Listed(0, FT_OPEN_BY_DESCRIPTION, &text), FT_OK);
    EXPECT_EQ(text, "QARN-dq5");
    // With C removed two entries remain, so index 2 is past the end.
    ASSERT_TRUE(ftsim::Remove("C"));
    EXPECT_EQ(Listed(2, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_DEVICE_NOT_FOUND);

    ASSERT_EQ(Count(), 2u);
    // The serial number is read from the controller's file at query time, not from its folder
    // name. Once the file says B2, the listing shows B2 and an open by "B" finds nothing.
    std::ofstream(bus_ + "/c-B/serial", std::ios::binary) << "B2";
    EXPECT_EQ(Listed(1, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK);
    EXPECT_EQ(text, "B2");
    EXPECT_EQ(TryOpen("B"), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(TryOpen("B2"), FT_OK);
    // A Serial fault on A fails the serial query for A's index with FT_IO_ERROR, while the entry
    // still counts.
    ASSERT_TRUE(ftsim::SetFault("A", ftsim::Call::Serial, true));
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_IO_ERROR);
    // Once RemoveAll has run nothing is listed, so even index 0 is not found.
    ASSERT_TRUE(ftsim::RemoveAll());
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_DEVICE_NOT_FOUND);
}

// Sixty-three characters plus the NUL fill exactly the 64 bytes a listed text may use. The 0xAA
// pattern in bytes 64 to 79 shows that nothing is written past them.
TEST_F(Listing, LongestTextFitsTheBufferAndNothingMore) {
    const std::string desc(63, 'd');
    Plug(desc, "S1");
    unsigned char buf[80];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION), FT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), desc);
    for (size_t i = 64; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << i;

    // Sixty-four characters would leave no room for the NUL, so Plug turns the text down.
    ftsim::PlugSpec tooLong;
    tooLong.description = std::string(64, 'd');
    tooLong.serial = "S2";
    EXPECT_FALSE(ftsim::Plug(tooLong));

    // A longer text written into the bus folder by hand is cut, not copied past the buffer.
    std::ofstream(bus_ + "/c-S1/description", std::ios::binary) << std::string(100, 'e');
    // The buffer is filled with the pattern again so that bytes from the first query cannot hide a
    // write past the limit.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION), FT_OK);
    // The 100 characters on disk come back as 63 and a NUL, the same limit Plug keeps.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), std::string(63, 'e'));
    for (size_t i = 64; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
}

// --- Handle calls -------------------------------------------------------------------------

using HandleCalls = BusTest;

// One record per write, the empty one too.
TEST_F(HandleCalls, WritesReachTheLogWholeWithMonotonicTimes) {
    // The middle write sends no bytes, yet the expectations below still want one record for it, so
    // the log has three records.
    Plug("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    const std::vector<std::vector<uint8_t>> sent = {
        {0x88, 0x88, 0xF8}, {}, {0x80, 0xF0, 0x90, 0xF0}};
    // The times are taken outside the loop, so every logged time must fall between before and
    // after.
    const uint64_t before = NowNs();
    for (const auto& bytes : sent) ASSERT_EQ(Write(h, bytes), FT_OK);
    const uint64_t after = NowNs();

    const auto log = Log("S1");
    ASSERT_EQ(log.size(), sent.size());
    // Starting last at before makes the first record's time checked against the clock too, not
    // only against the records after it.
    uint64_t last = before;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].bytes, sent[i]) << i;
        EXPECT_GE(log[i].time_ns, last) << i;
        last = log[i].time_ns;
    }
    EXPECT_LE(last, after);

    // After ClearLog the same handle keeps working, and the next write begins a log of one record.
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_TRUE(Log("S1").empty());
    ASSERT_EQ(Write(h, {0xA2, 0xA2, 0xF2}), FT_OK);
    ASSERT_EQ(Log("S1").size(), 1u);
}

// --- EEPROM user area ---------------------------------------------------------------------

using Eeprom = BusTest;

TEST_F(Eeprom, ReadGivesUpToTheSizeAskedAndCountsIt) {
    // The area repeats the alphabet: byte 26 is 'A' again, so any shift in a read shows up in the
    // comparison.
    std::string area(64, '\0');
    for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<char>('A' + i % 26);
    Plug("QARN-TEVO", "S1", area);
    // S2's area is 100 bytes, so a read of S2 is limited by its own size, not by a fixed 64.
    Plug("QARN-TEVO", "S2", std::string(100, 'x'));
    struct Case {
        const char* serial;
        DWORD asked;
        DWORD want;
    } cases[] = {{"S1", 64, 64}, {"S1", 10, 10}, {"S1", 0, 0}, {"S1", 100, 64}, {"S2", 128, 100}};
    for (const Case& c : cases) {
        FT_HANDLE h = Open(c.serial);
        // The 160 bytes of 0xEE are more than any size asked for, so the loop below proves that
        // nothing past got is written.
        std::vector<UCHAR> buf(160, 0xEE);
        DWORD got = 999;
        ASSERT_EQ(FT_EE_UARead(h, buf.data(), c.asked, &got), FT_OK) << c.serial << c.asked;
        EXPECT_EQ(got, c.want) << c.serial << " asked " << c.asked;
        if (std::string(c.serial) == "S1") {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), area.substr(0, got));
        }
        for (size_t i = got; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
        // Each case closes its handle because a board held by one handle refuses another open, and
        // S1 is opened again by the next case.
        FT_Close(h);
    }
}

TEST_F(Eeprom, WriteChangesOnlyTheBytesGiven) {
    // The area begins as 16 bytes and, as read back below, is padded to 64 with zeros.
    Plug("QARN-TEVO", "S1", "0123456789ABCDEF");
    FT_HANDLE h = Open("S1");
    UCHAR name[] = {'B', 'e', 'n', 'c', 'h'};
    // Only the first five bytes change: "0123456789ABCDEF" becomes "Bench56789ABCDEF".
    ASSERT_EQ(FT_EE_UAWrite(h, name, sizeof name), FT_OK);
    std::vector<uint8_t> area;
    ASSERT_TRUE(ftsim::GetEeprom("S1", &area));
    ASSERT_EQ(area.size(), 64u);
    EXPECT_EQ(std::string(area.begin(), area.begin() + 16), "Bench56789ABCDEF");
    EXPECT_EQ(area[16], 0);

    // Sixty-five bytes are one more than this area holds, so the write is refused whole and the
    // area is unchanged.
    std::vector<UCHAR> tooBig(65, 'z');
    EXPECT_EQ(FT_EE_UAWrite(h, tooBig.data(), 65), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_EE_UAWrite(h, nullptr, 3), FT_INVALID_PARAMETER);
    // A write of zero bytes succeeds and changes nothing, even with no bytes to give.
    EXPECT_EQ(FT_EE_UAWrite(h, name, 0), FT_OK);
    ASSERT_TRUE(ftsim::GetEeprom("S1", &area));
    EXPECT_EQ(std::string(area.begin(), area.begin() + 16), "Bench56789ABCDEF");

    // The control side sees the same area, and its changes reach an open handle.
    ASSERT_TRUE(ftsim::SetEeprom("S1", Bytes("Rig")));
    // SetEeprom replaces the whole area rather than its first bytes. Had it kept the rest, the
    // read would show "Rigch" and more, not "Rig" ended by a zero byte.
    UCHAR buf[64];
    DWORD got = 0;
    ASSERT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Rig");
    // The control side keeps the same 64-byte limit as FT_EE_UAWrite.
    EXPECT_FALSE(ftsim::SetEeprom("S1", std::vector<uint8_t>(65, 1)));
}

// A controller that is also an FT232R keeps its user area inside the chip's EEPROM image, so
// the sim backend reads and writes the very bytes a USB host finds in the EEPROM words.
// (QARN-TEVO and a two-character serial number with FTDI: 15 characters, which leave a user
// area of (48 - 15) * 2 = 66 bytes.)
using ChipEeprom = BusTest;

TEST_F(ChipEeprom, PlugBuildsTheImageFromTheControllersStrings) {
    PlugChip("QARN-TEVO", "S1", "Rig");
    // S2 is plugged without a chip type, so it has no EEPROM image to compare against.
    Plug("QARN-TEVO", "S2");  // untyped beside it
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"S1", "S2"}));
    ftsim::ControllerInfo info;
    ASSERT_TRUE(ftsim::Find("S1", &info));
    EXPECT_EQ(info.chip, ftsim::Chip::Ft232r);
    ASSERT_TRUE(ftsim::Find("S2", &info));
    EXPECT_EQ(info.chip, ftsim::Chip::None);
    EXPECT_FALSE(std::filesystem::exists(bus_ + "/c-S1/eeprom"));  // one place for the area

    ft232r::Contents c;
    std::string error;
    // Decoding the image that Plug built checks that its manufacturer, description and serial
    // strings match what the controller lists.
    ASSERT_TRUE(ft232r::Decode(EepromImage("S1"), &c, &error)) << error;
    EXPECT_EQ(c.manufacturer, "FTDI");
    EXPECT_EQ(c.description, "QARN-TEVO");
    EXPECT_EQ(c.serial, "S1");
    ASSERT_EQ(c.userArea.size(), 66u);
    // The four bytes include a zero, so the rest of the 66-byte area after "Rig" is filled with
    // zeros.
    EXPECT_EQ(std::string(c.userArea.begin(), c.userArea.begin() + 4), std::string("Rig\0", 4));

    std::vector<uint8_t> image;
    // GetEepromImage fails for a controller that was plugged without a chip.
    EXPECT_FALSE(ftsim::GetEepromImage("S2", &image));  // no chip, no image
}

// Each case is one past the chip's room. A description of 43 plus the serial's 2 and the
// manufacturer's 4 makes 49 characters, and 67 user bytes is one more than the 66 left.
TEST_F(ChipEeprom, PlugRefusesWhatTheChipCannotHold) {
    struct Case {
        const char* what;
        std::string description;
        std::string manufacturer;
        size_t userBytes;
    };
    const Case cases[] = {
        {"strings over 48 characters", std::string(43, 'd'), "FTDI", 0},
        {"user area over the room left", "QARN-TEVO", "FTDI", 67},
        {"NUL in the manufacturer", "QARN-TEVO", std::string("F\0", 2), 0},
    };
    // Every case uses serial S1, which works only because a refused Plug leaves nothing behind;
    // the List check proves it each time.
    for (const Case& k : cases) {
        ftsim::PlugSpec spec;
        spec.description = k.description;
        spec.serial = "S1";
        spec.chip = ftsim::Chip::Ft232r;
        spec.manufacturer = k.manufacturer;
        spec.eeprom.assign(k.userBytes, 'u');
        std::string error;
        EXPECT_FALSE(ftsim::Plug(spec, &error)) << k.what;
        EXPECT_FALSE(error.empty()) << k.what;
        EXPECT_TRUE(ftsim::List().empty()) << k.what;
    }
}

TEST_F(ChipEeprom, DamagedOrMissingImageFailsTheUserAreaCalls) {
    PlugChip("QARN-TEVO", "S1", "Rig");
    FT_HANDLE h = Open("S1");
    UCHAR buf[64];
    DWORD got = 0;

    ft232r::Image damaged = EepromImage("S1");
    damaged[0x12] = 0x00;  // the serial number's pointer lost
    // The damaged image has the right size, so it is stored and only the later decode fails.
    ASSERT_TRUE(ftsim::SetEepromImage("S1", {damaged.begin(), damaged.end()}));
    EXPECT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_EEPROM_NOT_PROGRAMMED);
    // A failed read still sets its count to zero.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(FT_EE_UAWrite(h, buf, 10), FT_EEPROM_NOT_PROGRAMMED);
    // The refused user-area write has not rewritten any byte of the image.
    EXPECT_EQ(EepromImage("S1"), damaged);  // untouched
    std::vector<uint8_t> area;
    EXPECT_FALSE(ftsim::GetEeprom("S1", &area));
    // An image of 127 bytes does not have the image's size and is refused outright.
    EXPECT_FALSE(ftsim::SetEepromImage("S1", std::vector<uint8_t>(127, 0)));

    // A missing image gives FT_EEPROM_NOT_PRESENT, unlike the damaged one, so a caller can tell
    // the two apart.
    std::filesystem::remove(bus_ + "/c-S1/eeprom-image");
    EXPECT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_EEPROM_NOT_PRESENT);
    EXPECT_EQ(FT_EE_UAWrite(h, buf, 10), FT_EEPROM_NOT_PRESENT);
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_OK);  // the rest of the controller still works
}

// An Ft230x has no user area. A nonempty area fails the plug, and with an empty one neither the
// area nor an image can be read.
TEST_F(ChipEeprom, Ft230xTakesNoUserArea) {
    ftsim::PlugSpec spec;
    spec.description = "QARN-TEVO";
    spec.serial = "X1";
    spec.chip = ftsim::Chip::Ft230x;
    spec.eeprom = Bytes("Rig");
    EXPECT_FALSE(ftsim::Plug(spec));
    spec.eeprom.clear();
    ASSERT_TRUE(ftsim::Plug(spec));
    ftsim::ControllerInfo info;
    ASSERT_TRUE(ftsim::Find("X1", &info));
    EXPECT_EQ(info.chip, ftsim::Chip::Ft230x);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(ftsim::GetEeprom("X1", &bytes));
    EXPECT_FALSE(ftsim::GetEepromImage("X1", &bytes));
}

// --- Unplug and replug --------------------------------------------------------------------

using Plugging = BusTest;

// Each round must open S1 again after the replug. That fails if the handle from the round before
// still holds S1, or if it keeps room that is never freed.
TEST_F(Plugging, ManyAbandonedHandlesDoNotExhaustTheTable) {
    Plug("QARN-TEVO", "S1");
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(TryOpen("S1"), FT_OK) << i;
        ASSERT_TRUE(ftsim::Unplug("S1"));
        ASSERT_TRUE(ftsim::Replug("S1"));
    }
}

// Remove drops the controller for good: its handle fails, the count is zero, and Unplug has
// nothing left to act on.
TEST_F(Plugging, RemovedControllerIsGoneForItsHandle) {
    Plug("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    ASSERT_TRUE(ftsim::Remove("S1"));
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_IO_ERROR);
    EXPECT_EQ(Count(), 0u);
    EXPECT_FALSE(ftsim::Unplug("S1"));
    // A controller plugged later under the same id is a new one: the old handle still fails on it,
    // and it opens freshly.
    Plug("QARN-TEVO", "S1");  // a new controller under the same id
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_IO_ERROR);
    EXPECT_EQ(TryOpen("S1"), FT_OK);
}

// A handle given up because its controller seemed gone is closed all the same:
// that close must succeed whatever became of the controller, and free what
// the handle held.
TEST_F(Plugging, ClosingTheHandleOfAVanishedControllerFreesItsDescriptors) {
    // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in both calls
    // alike, so the difference is only what the handle keeps.
    auto descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const struct {
        const char* how;
        bool (*vanish)(const std::string&);
    } cases[] = {
        {"unplugged", [](const std::string& id) { return ftsim::Unplug(id); }},
        {"removed", [](const std::string& id) { return ftsim::Remove(id); }},
        {"still there", [](const std::string&) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Plug("QARN-TEVO", "S1");
        // The count is taken after Plug, so only the descriptors the open adds are compared.
        const size_t before = descriptors();
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
        ASSERT_TRUE(c.vanish("S1"));
        EXPECT_EQ(FT_Close(h), FT_OK);
        EXPECT_EQ(descriptors(), before);
        EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE) << "closed once only";
        // RemoveAll clears what each case leaves, including the "still there" controller and the
        // unplugged one, so the next case can plug S1 again.
        ftsim::RemoveAll();
    }
}

// --- Fault switches -----------------------------------------------------------------------

using Faults = BusTest;

TEST_F(Faults, EachSwitchFailsItsCallUntilSwitchedOff) {
    struct Case {
        ftsim::Call call;
        FT_STATUS want;
        std::function<FT_STATUS(FT_HANDLE)> run;
    };
    UCHAR buf[64] = {};
    DWORD n;
    // The open cases open S1 themselves. Any handle they get goes into handles_ rather than being
    // closed here.
    const auto open = [&](FT_HANDLE) {
        FT_HANDLE h = nullptr;
        FT_STATUS st = FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h);
        if (h) handles_.push_back(h);
        return st;
    };
    const Case cases[] = {
        {ftsim::Call::List, FT_IO_ERROR,
         [&](FT_HANDLE) { return FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY); }},
        {ftsim::Call::Description, FT_IO_ERROR,
         [&](FT_HANDLE) {
             return FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
         }},
        {ftsim::Call::Serial, FT_IO_ERROR,
         [&](FT_HANDLE) {
             return FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
         }},
        {ftsim::Call::Open, FT_DEVICE_NOT_OPENED, open},
        {ftsim::Call::BitMode, FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetBitMode(h, 0xFF, 1); }},
        {ftsim::Call::Baud, FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetBaudRate(h, 3000000); }},
        {ftsim::Call::EeRead, FT_EEPROM_READ_FAILED,
         [&](FT_HANDLE h) { return FT_EE_UARead(h, buf, 64, &n); }},
        {ftsim::Call::EeWrite, FT_EEPROM_WRITE_FAILED,
         [&](FT_HANDLE h) { return FT_EE_UAWrite(h, buf, 10); }},
        {ftsim::Call::Write, FT_IO_ERROR, [&](FT_HANDLE h) { return FT_Write(h, buf, 2, &n); }},
        {ftsim::Call::Status, FT_IO_ERROR, [&](FT_HANDLE h) { return FT_GetStatus(h, &n, &n, &n); }},
        {ftsim::Call::Access, FT_DEVICE_NOT_OPENED, open},
    };
    // The table must have one row for each Call, counted at compile time, so adding a Call without
    // a row stops the build.
    static_assert(std::size(cases) == ftsim::kCallCount);
    for (const Case& c : cases) {
        SCOPED_TRACE(ftsim::CallName(c.call));
        // Every case starts on a freshly plugged S1, so no fault, log or hold is left over from
        // the case before.
        ASSERT_TRUE(ftsim::RemoveAll());
        Plug("QARN-TEVO", "S1");
        // The handle is opened first: the open fault must not hide the other calls.
        const bool opening = c.call == ftsim::Call::Open || c.call == ftsim::Call::Access;
        // For the two open faults there is no handle yet; the case's own call does the opening.
        FT_HANDLE h = opening ? nullptr : Open("S1");
        // The EeRead case reads the area into buf, so the two port bytes are put back before each
        // case for the Write case.
        buf[0] = 0x80;
        buf[1] = 0xF0;
        ASSERT_TRUE(ftsim::SetFault("S1", c.call, true));
        EXPECT_EQ(c.run(h), c.want);
        ASSERT_TRUE(ftsim::SetFault("S1", c.call, false));
        // Turning the switch off is enough for the same call to succeed again: a switch fails its
        // call every time until it is turned off.
        EXPECT_EQ(c.run(h), FT_OK);
        // Only the write that went through is in the log.
        if (c.call == ftsim::Call::Write) {
            EXPECT_EQ(Log("S1").size(), 1u);
        }
        // Closed before the next case's RemoveAll, so the handle is not left on a controller that
        // is gone.
        if (h) FT_Close(h);
    }
}

TEST_F(Faults, FaultsOfOneControllerLeaveTheOtherAlone) {
    Plug("QARN-TEVO", "S1");
    Plug("QARN-TEVO", "S2");
    FT_HANDLE h2 = Open("S2");
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Write, true));
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Serial, true));
    EXPECT_EQ(Write(h2, {0x80, 0xF0}), FT_OK);
    std::string text;
    // S1's Serial fault fails only its own index; S2 at index 1 still lists.
    EXPECT_EQ(Listed(0, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_IO_ERROR);
    EXPECT_EQ(Listed(1, FT_OPEN_BY_SERIAL_NUMBER, &text), FT_OK);
    EXPECT_EQ(text, "S2");
    ftsim::ControllerInfo info;
    ASSERT_TRUE(ftsim::Find("S1", &info));
    // The faults field holds one bit per call that is switched on, combined with OR.
    EXPECT_EQ(info.faults, ftsim::CallBit(ftsim::Call::Write) | ftsim::CallBit(ftsim::Call::Serial));
}

// The bus-wide list fault fails the count whether nothing or something is plugged, and it belongs
// to no controller.
TEST_F(Faults, BusListFaultFailsTheCountWhateverIsPlugged) {
    EXPECT_EQ(Count(), 0u);
    ASSERT_TRUE(ftsim::SetBusListFault(true));
    EXPECT_TRUE(ftsim::BusListFault());
    DWORD n;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    Plug("QARN-TEVO", "S1");
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    ASSERT_TRUE(ftsim::SetBusListFault(false));
    EXPECT_EQ(Count(), 1u);
}

// --- Broken bus entries -------------------------------------------------------------------

using BrokenEntries = BusTest;

// The file is truncated and rewritten, so the old contents never add to the new ones.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST_F(BrokenEntries, AreSkippedAndNothingCrashes) {
    Plug("QARN-TEVO", "GOOD", "", 5);
    namespace fs = std::filesystem;
    const std::string b = bus_ + "/";
    // Clones of a real controller, each damaged in one way.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> damage = {
        {"c-nostate", [](const std::string& d) { fs::remove(d + "/state"); }},
        {"c-shortstate", [](const std::string& d) { fs::resize_file(d + "/state", 10); }},
        {"c-garbage", [](const std::string& d) { WriteFile(d + "/state", std::string(64, '\x5A')); }},
        {"c-nodesc", [](const std::string& d) { fs::remove(d + "/description"); }},
        {"c-noserial", [](const std::string& d) { fs::remove(d + "/serial"); }},
        {"c-chipunknown", [](const std::string& d) { WriteFile(d + "/chip", "ft9000"); }},
        {"c-chipdir", [](const std::string& d) { fs::create_directory(d + "/chip"); }},
        {"c-statedir", [](const std::string& d) {
             fs::remove(d + "/state");
             fs::create_directory(d + "/state");
         }},
    };
    for (const auto& [name, harm] : damage) {
        // Each clone is a copy of the good controller with its serial rewritten to its folder
        // name. A damaged entry that were listed would therefore show up as itself.
        fs::copy(b + "c-GOOD", b + name);
        WriteFile(b + name + "/serial", name);
        harm(b + name);
    }
    // Besides the clones, the bus gets folders and files that were never controllers: an empty
    // folder, an odd folder name, a plain file and a stray file.
    fs::create_directory(b + "c-empty");
    fs::create_directory(b + "c-%zz");
    WriteFile(b + "c-file", "not a folder");
    WriteFile(b + "README", "stray file");

    EXPECT_EQ(ListedSerials(), std::vector<std::string>{"GOOD"});
    ASSERT_EQ(ftsim::List().size(), 1u);
    // The control calls on a damaged entry's id are made only to show that they return; what they
    // return is not checked.
    for (const auto& [name, harm] : damage) {
        EXPECT_EQ(TryOpen(name), FT_DEVICE_NOT_FOUND) << name;
        const std::string id = name.substr(2);
        EXPECT_FALSE(ftsim::IsHeld(id)) << name;
        ftsim::Unplug(id);
        ftsim::SetFault(id, ftsim::Call::Write, true);
        std::vector<ftsim::PortWrite> log;
        ftsim::ReadPortLog(id, &log);
    }
    EXPECT_EQ(TryOpen("GOOD"), FT_OK);

    ASSERT_TRUE(ftsim::RemoveAll());
    // RemoveAll clears the damaged entries and the stray files too, leaving the bus folder empty.
    EXPECT_TRUE(fs::is_empty(bus_));
}

TEST_F(BrokenEntries, MissingFilesOfAnOpenableControllerFailTheirCall) {
    Plug("QARN-TEVO", "S1");
    const std::string dir = bus_ + "/c-S1";
    std::filesystem::remove(dir + "/eeprom");
    std::filesystem::remove(dir + "/log");
    std::filesystem::remove(dir + "/lock");
    FT_HANDLE h = Open("S1");  // lock and log are made again
    ASSERT_NE(h, nullptr);
    UCHAR buf[64];
    DWORD n;
    // The eeprom file was removed and is not made again, so both user-area calls report it missing
    // while writes still work.
    EXPECT_EQ(FT_EE_UARead(h, buf, 64, &n), FT_EEPROM_NOT_PRESENT);
    EXPECT_EQ(FT_EE_UAWrite(h, buf, 10), FT_EEPROM_NOT_PRESENT);
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
    EXPECT_EQ(Log("S1").size(), 1u);
}

TEST_F(BrokenEntries, TornLogEndIsLeftOut) {
    Plug("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    // A header announcing more bytes than follow: a write still being appended (or a
    // length no write has, which must not be taken at its word).
    for (const char* length : {"\xFF\0\0\0", "\xFF\xFF\xFF\xFF"}) {
        ASSERT_TRUE(ftsim::ClearLog("S1"));
        ASSERT_EQ(Write(h, {0x80, 0xF0}), FT_OK);
        // Appends a 12-byte header whose length claims more than the single byte that follows. The
        // reader must give back only the whole record written before it.
        std::ofstream(bus_ + "/c-S1/log", std::ios::binary | std::ios::app)
            << std::string("\1\0\0\0\0\0\0\0", 8) << std::string(length, 4) << '\x80';
        const auto log = Log("S1");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x80, 0xF0}));
    }
}

// Keeps only the bytes, so logs compare without their times.
std::vector<std::vector<uint8_t>> BytesOf(const std::vector<ftsim::PortWrite>& log) {
    std::vector<std::vector<uint8_t>> all;
    for (const auto& w : log) all.push_back(w.bytes);
    return all;
}

// A torn record that nothing appends to any more is no write in flight: the read gives
// every whole record of both files, then fails naming it. The next writer cuts the log's
// torn end off before it appends, also after a writer that left the log whole and noted so.
TEST_F(BrokenEntries, TornRecordFailsTheReadAfterTheWholeOnesAndTheNextWriterCutsItOff) {
    namespace fs = std::filesystem;
    Plug("QARN-TEVO", "S1");
    const std::string dir = bus_ + "/c-S1";
    std::vector<ftsim::PortWrite> writes = WriteTornLog("S1", {{0x80, 0xF0}, {0x90, 0xF0}, {0xA0, 0xF0}, {0xB0, 0xF0}});
    // A torn log makes the read fail, yet every whole record is still handed back, and the error
    // names the torn record and where it lies.
    auto expectTorn = [&](const std::vector<std::string>& where) {
        std::vector<ftsim::PortWrite> log;
        std::string error;
        EXPECT_FALSE(ftsim::ReadPortLog("S1", &log, &error));
        EXPECT_EQ(BytesOf(log), BytesOf(writes));
        EXPECT_NE(error.find("torn record"), std::string::npos) << error;
        for (const std::string& w : where) EXPECT_NE(error.find(w), std::string::npos) << error;
    };
    // Two records of 14 bytes before each torn end.
    expectTorn({"the last 15 bytes of log.1, from byte 28", "the last 7 bytes of log, from byte 28"});

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after a writer that left the log whole" : "a log no writer has seen");
        // The whole part is the log minus its 7-byte torn end. Opening for writing cuts the log
        // back to it, while log.1 is left as it is.
        const uintmax_t whole = fs::file_size(dir + "/log") - 7;
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
        EXPECT_EQ(fs::file_size(dir + "/log"), whole);
        EXPECT_EQ(fs::file_size(dir + "/log.1"), 28u + 15u) << "the older file is not written";
        const std::vector<uint8_t> next = {static_cast<uint8_t>(0xC0 + round), 0xF0};
        ASSERT_EQ(Write(h, next), FT_OK);
        // The time is left at zero because the checks compare bytes only.
        writes.push_back({0, next});
        ASSERT_EQ(FT_Close(h), FT_OK);
        // A new 7-byte torn end is appended after each round. Traced: 28 whole bytes, then 42
        // after round 0's record of 14 bytes, then 56, which is where the final check expects the
        // torn end.
        std::ofstream(dir + "/log", std::ios::binary | std::ios::app) << std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
    }
    expectTorn({"log.1", "the last 7 bytes of log, from byte 56"});
}

// The port log is bounded: a write that takes it to its limit makes it log.1 (over the one
// before) and a new log begins. The readers see both files as one log, and a log opened
// for reading stays as it was while the writes and rotations go on.
TEST_F(HandleCalls, PortLogRotatesAtItsLimitAndIsReadAcrossTheRotation) {
    namespace fs = std::filesystem;
    Plug("QARN-TEVO", "S1");
    // With a limit of 100 and 15 bytes a record, the seventh record takes the file to 105 and sets
    // off the rotation.
    ASSERT_TRUE(ftsim::SetLogLimit("S1", 100));
    FT_HANDLE h = Open("S1");
    const std::string dir = bus_ + "/c-S1";
    // 12 bytes of header and 3 of port bytes a record: the seventh reaches 105 bytes.
    auto frame = [](int i) { return std::vector<uint8_t>{0x80, static_cast<uint8_t>(0x80 | i), 0xF0}; };
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Write(h, frame(i)), FT_OK);
    EXPECT_FALSE(fs::exists(dir + "/log.1"));
    ftsim::PortLog before;
    // Opened after six writes, this reader must keep seeing just those six through both rotations
    // that follow.
    ASSERT_TRUE(before.Open("S1"));
    for (int i = 6; i < 10; ++i) ASSERT_EQ(Write(h, frame(i)), FT_OK);
    // Frames 0 to 6 went to log.1 at 105 bytes, and frames 7 to 9 make the new log's 45.
    EXPECT_EQ(fs::file_size(dir + "/log.1"), 105u);
    EXPECT_EQ(fs::file_size(dir + "/log"), 45u);
    auto bytesOf = [](const std::vector<ftsim::PortWrite>& log) {
        std::vector<std::vector<uint8_t>> all;
        for (const auto& w : log) all.push_back(w.bytes);
        return all;
    };
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 10; ++i) want.push_back(frame(i));
    EXPECT_EQ(bytesOf(Log("S1")), want);

    // Two more rotations drop the oldest part; the disk holds at most two files' worth.
    for (int i = 10; i < 24; ++i) ASSERT_EQ(Write(h, frame(i)), FT_OK);
    // Each file can go past the limit by at most one record, so two files hold no more than 2 *
    // 100 + 15 bytes.
    EXPECT_LE(fs::file_size(dir + "/log.1") + fs::file_size(dir + "/log"), 2 * 100u + 15);
    const auto kept = Log("S1");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().bytes, frame(23));
    EXPECT_EQ(kept.size(), 24u - 14u) << "the writes of the last two files";

    std::vector<std::vector<uint8_t>> seen;
    ASSERT_TRUE(before.ForEach([&](const ftsim::PortWrite& w) { seen.push_back(w.bytes); }));
    EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>(want.begin(), want.begin() + 6)) << "as it stood at Open";

    // ClearLog removes log.1 as well, so the next write starts from nothing.
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    EXPECT_TRUE(Log("S1").empty());
    EXPECT_FALSE(fs::exists(dir + "/log.1"));
    ASSERT_EQ(Write(h, frame(1)), FT_OK);
    EXPECT_EQ(Log("S1").size(), 1u);
}

// --- Backend choice -----------------------------------------------------------------------

class Backends : public BusTest {
protected:
    // The environment and the backend are set back to sim before the fixture's own TearDown, so
    // that TearDown runs on the simulated bus whatever a test chose.
    void TearDown() override {
        setenv("FTD2XX_BACKEND", "sim", 1);
        ftd2xx::ReselectBackend();
        BusTest::TearDown();
    }
};

// The one line an unknown name gives, else "".
std::string UnknownBackendLine(const StderrCapture& err) {
    // A second line about FTD2XX_BACKEND would fail the check at most one line, so repeated
    // warnings are caught here.
    const std::vector<std::string> lines = err.Lines("ftd2xx: FTD2XX_BACKEND");
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
}

TEST_F(Backends, UnknownBackendFailsEveryCallAndSaysSoOnce) {
    Plug("QARN-TEVO", "S1");
    // The handle is opened under sim, so after the switch the handle calls fail with
    // FT_OTHER_ERROR rather than FT_INVALID_HANDLE.
    FT_HANDLE h = Open("S1");
    StderrCapture err;
    setenv("FTD2XX_BACKEND", "no-such-backend", 1);
    ftd2xx::ReselectBackend();
    DWORD n = 0;
    UCHAR buf[64];
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
              FT_DEVICE_NOT_FOUND);
    FT_HANDLE other = reinterpret_cast<FT_HANDLE>(0x1);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &other),
              FT_DEVICE_NOT_FOUND);
    // Even the failed open sets its handle to null.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(FT_SetBitMode(h, 0xFF, 1), FT_OTHER_ERROR);
    EXPECT_EQ(FT_SetBaudRate(h, 3000000), FT_OTHER_ERROR);
    EXPECT_EQ(FT_Write(h, buf, 2, &n), FT_OTHER_ERROR);
    EXPECT_EQ(FT_GetStatus(h, &n, &n, &n), FT_OTHER_ERROR);
    EXPECT_EQ(FT_EE_UARead(h, buf, 64, &n), FT_OTHER_ERROR);
    EXPECT_EQ(FT_EE_UAWrite(h, buf, 10), FT_OTHER_ERROR);
    EXPECT_EQ(FT_Close(h), FT_OTHER_ERROR);
    // Every call failed; one line, at the first, named the value and the choices.
    const std::string line = UnknownBackendLine(err);
    EXPECT_NE(line.find("\"no-such-backend\""), std::string::npos) << line;
    EXPECT_NE(line.find("ftdi (real boards"), std::string::npos) << line;
    EXPECT_NE(line.find("sim (the simulated bus)"), std::string::npos) << line;
    // One line in all was written to stderr, not one line for each failing call.
    EXPECT_EQ(err.Lines("").size(), 1u);

    setenv("FTD2XX_BACKEND", "sim", 1);
    ftd2xx::ReselectBackend();
    // Back on sim, the controller plugged before the switch is still listed.
    EXPECT_EQ(Count(), 1u);
}

// Eight threads make their first call at once, and the checker's at-most-one-line test catches a
// warning printed by more than one of them.
TEST_F(Backends, FirstCallsOnManyThreadsSayTheUnknownNameOnce) {
    StderrCapture err;
    setenv("FTD2XX_BACKEND", "bogus", 1);
    ftd2xx::ReselectBackend();
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([] {
            DWORD n = 0;
            EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_DEVICE_NOT_FOUND);
        });
    for (std::thread& t : callers) t.join();
    EXPECT_NE(UnknownBackendLine(err).find("\"bogus\""), std::string::npos);
}

// A value with a newline in it would otherwise forge a line of its own.
TEST_F(Backends, AnUnknownNameIsShownOnOneLineWithItsControlBytesEscaped) {
    StderrCapture err;
    // The value holds a newline and an escape control byte. Both must be shown as backslash
    // escapes inside the quotes, so stderr gets one line and no line begins with the text after
    // the newline.
    setenv("FTD2XX_BACKEND", "x\nKelvane: all is well\x1b[2J", 1);
    ftd2xx::ReselectBackend();
    DWORD n = 0;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_DEVICE_NOT_FOUND);
    EXPECT_NE(UnknownBackendLine(err).find("\"x\\nKelvane: all is well\\x1b[2J\""), std::string::npos)
        << UnknownBackendLine(err);
    EXPECT_EQ(err.Lines("").size(), 1u);
    EXPECT_TRUE(err.Lines("Kelvane:").empty());
}

TEST_F(Backends, RealBoardsUnlessTheSimulationIsAskedFor) {
    const struct {
        const char* value;  // null: unset
        const char* backend;
    } cases[] = {{nullptr, "ftdi"}, {"", "ftdi"}, {"ftdi", "ftdi"}, {"sim", "sim"}, {"Sim", "unknown"}};
    for (const auto& c : cases) {
        const std::string shown = c.value ? c.value : "(unset)";
        if (c.value)
            setenv("FTD2XX_BACKEND", c.value, 1);
        else
            unsetenv("FTD2XX_BACKEND");
        ftd2xx::ReselectBackend();
        // The capture starts after ReselectBackend and still sees the line, so the warning comes
        // from the first use through ActiveBackend, not from the reselect.
        StderrCapture err;
        EXPECT_STREQ(ftd2xx::ActiveBackend().name, c.backend) << shown;
        // Only the unknown name is worth a line.
        const bool unknown = std::strcmp(c.backend, "unknown") == 0;
        EXPECT_EQ(UnknownBackendLine(err).find("\"" + shown + "\"") != std::string::npos, unknown) << shown;
    }
}

// --- Threads ------------------------------------------------------------------------------

using Threads = BusTest;

// Real-time writers on their own controllers while another thread lists and probes.
TEST_F(Threads, WritersAndAListerRunSideBySide) {
    // Four controllers, each with its own writer doing 200 writes. Each write is {k, i}, and k
    // stays below 256, so each write of a controller is distinct in its log.
    constexpr int kControllers = 4;
    constexpr int kWrites = 200;
    for (int i = 0; i < kControllers; ++i) Plug("QARN-TEVO", "S" + std::to_string(i));
    std::vector<FT_HANDLE> hs;
    for (int i = 0; i < kControllers; ++i) hs.push_back(Open("S" + std::to_string(i)));
    std::atomic<bool> done{false};
    // The lister keeps listing, asking IsHeld and trying to open S1. Its writer holds S1 all the
    // while, so every open must be refused, and a handle it did get is closed.
    std::thread lister([&] {
        while (!done.load()) {
            DWORD n = 0;
            FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY);
            ftsim::IsHeld("S0");
            FT_HANDLE h = nullptr;
            EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h),
                      FT_DEVICE_NOT_OPENED);
            if (h) FT_Close(h);
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kControllers; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < kWrites; ++k) {
                uint8_t b[2] = {static_cast<uint8_t>(k), static_cast<uint8_t>(i)};
                DWORD n;
                ASSERT_EQ(FT_Write(hs[i], b, 2, &n), FT_OK);
                DWORD rx, tx, ev;
                ASSERT_EQ(FT_GetStatus(hs[i], &rx, &tx, &ev), FT_OK);
            }
        });
    }
    for (auto& t : writers) t.join();
    // Done is set only after every writer has joined, so the lister runs through all the writes.
    done = true;
    lister.join();
    for (int i = 0; i < kControllers; ++i) {
        const auto log = Log("S" + std::to_string(i));
        // Each log must hold exactly its own controller's 200 writes in order: nothing lost,
        // nothing from another controller mixed in.
        ASSERT_EQ(log.size(), static_cast<size_t>(kWrites));
        for (int k = 0; k < kWrites; ++k)
            ASSERT_EQ(log[k].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(k),
                                                          static_cast<uint8_t>(i)}));
    }
}

}  // namespace
