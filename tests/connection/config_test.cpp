// The ".hws" file and the stored name: where the file lies, bad files, saves
// that fail, the EEPROM name against the file and the display name, and the
// operations that change the motor records.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "../bus/stderr_capture.h"
#include "bus_fixture.h"

namespace conn {
namespace {

class ConfigTest : public BusTest {
protected:
    // An open device that is not in the device list, so no tick touches it.
    std::unique_ptr<USBDriver> OpenDevice(const std::string& serial, const std::vector<uint8_t>& eeprom = {}) {
        Plug(serial, "QARN-TEVO", eeprom);
        auto d = std::make_unique<USBDriver>("QARN-TEVO", serial);
        EXPECT_TRUE(d->Open());
        return d;
    }

    std::vector<std::string> Entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- names ----------------------------------------------------------------------------------

struct EepromName {
    const char* name;
    std::vector<uint8_t> area;
    std::string expected;
};

void PrintTo(const EepromName& c, std::ostream* os) { *os << c.name; }

const EepromName kEepromNames[] = {
    {"LeadingZero", {0, 'X', 'Y', 'Z'}, "QARN-TEVO0"},
    {"Terminated", {'A', 'l', 'p', 'h', 'a', 0, 'j', 'u', 'n', 'k'}, "Alpha"},
    {"FullAreaNoZero", std::vector<uint8_t>(64, 'n'), std::string(64, 'n')},
    {"LargerAreaNoZero", std::vector<uint8_t>(100, 'w'), std::string(64, 'w')},
};

class EepromNameTest : public ConfigTest, public ::testing::WithParamInterface<EepromName> {};

TEST_P(EepromNameTest, TextUpToTheFirstZeroOfTheBytesRead) {
    const EepromName& c = GetParam();
    auto d = OpenDevice("N1", c.area);
    EXPECT_EQ(d->Name, c.expected);
    // A non-empty EEPROM name also becomes the stored name, cut to 14.
    const std::string stored = c.area[0] == 0 ? "" : c.expected.substr(0, 14);
    EXPECT_EQ(DeviceNameOf(d->Config), stored);
}

INSTANTIATE_TEST_SUITE_P(Areas, EepromNameTest, ::testing::ValuesIn(kEepromNames),
                         [](const ::testing::TestParamInfo<EepromName>& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, EepromNameWinsOverTheFile) {
    SHwsConfig file = DefaultBlock();
    std::strcpy(file.DeviceName, "FromFile");
    WriteHws("E1", file);
    WriteHws("E2", file);

    auto withName = OpenDevice("E1", Bytes("FromEeprom"));
    EXPECT_EQ(withName->Name, "FromEeprom");
    EXPECT_EQ(DeviceNameOf(withName->Config), "FromEeprom");

    // An empty EEPROM keeps the default name and the file's stored name; the
    // next save puts the stored name into the EEPROM, which names it next time.
    auto without = OpenDevice("E2");
    EXPECT_EQ(without->Name, "QARN-TEVO0");
    EXPECT_EQ(DeviceNameOf(without->Config), "FromFile");
    without->Close(false);
    EXPECT_EQ(EepromText("E2"), "FromFile");
    ASSERT_TRUE(without->Open());
    EXPECT_EQ(without->Name, "FromFile");
}

TEST_F(ConfigTest, EepromNameWithoutAFileTravelsIntoTheFile) {
    auto d = OpenDevice("E3", Bytes("Travel"));
    d->Close(false);
    EXPECT_EQ(DeviceNameOf(ReadHws("E3")), "Travel");
    EXPECT_EQ(EepromText("E3"), "Travel");
    ASSERT_TRUE(d->Open());
    EXPECT_EQ(d->Name, "Travel");
}

TEST_F(ConfigTest, TwelveCharacterRenameReadsBackAsTenPlusTheRestOfTheArea) {
    std::vector<uint8_t> area(64, 0);
    area[10] = 'x';
    area[11] = 'y';
    SHwsConfig file = DefaultBlock();
    std::memcpy(file.DeviceName, "0123456789abcd", 15);
    WriteHws("R1", file);
    auto d = OpenDevice("R1", area);
    ASSERT_TRUE(d->Rename("ABCDEFGHIJKL"));
    EXPECT_EQ(d->Name, "ABCDEFGHIJKL");
    const std::vector<uint8_t> eeprom = Eeprom("R1");
    EXPECT_EQ(std::string(eeprom.begin(), eeprom.begin() + 13), std::string("ABCDEFGHIJxy\0", 13));
    // The rename fills the first 10 bytes only.
    EXPECT_EQ(std::string(ReadHws("R1").DeviceName, 15), std::string("ABCDEFGHIJabcd\0", 15));

    d->Close(false);
    ASSERT_TRUE(d->Open());
    EXPECT_EQ(d->Name, "ABCDEFGHIJxy");
}

TEST_F(ConfigTest, RenamingAClosedDeviceChangesOnlyTheName) {
    Plug("R2", "QARN-TEVO", Bytes("Before"));
    USBDriver d("QARN-TEVO", "R2");
    EXPECT_FALSE(d.Rename("After"));
    EXPECT_EQ(d.Name, "After");
    EXPECT_EQ(EepromText("R2"), "Before");
    EXPECT_FALSE(fs::exists(cwd_ / "configs"));
}

TEST_F(ConfigTest, TwentyCharacterNameReachesTheStoredNameAtTheNextSetup) {
    auto d = OpenDevice("R3");
    ASSERT_TRUE(d->Rename("ABCDEFGHIJKLMNOPQRST"));
    EXPECT_EQ(std::string(d->Config.DeviceName, 15), std::string("ABCDEFGHIJ\0\0\0\0\0", 15));

    ASSERT_EQ(d->AddMotor(SlowMotor(1, "r3")), 0);
    EXPECT_EQ(std::string(d->Config.DeviceName, 15), std::string("ABCDEFGHIJKLMN\0", 15));
    ASSERT_TRUE(d->SaveConfig(false));
    EXPECT_EQ(std::string(ReadHws("R3").DeviceName, 15), std::string("ABCDEFGHIJKLMN\0", 15));
    EXPECT_EQ(EepromText("R3"), "ABCDEFGHIJ");
}

// ---- bad files ----------------------------------------------------------------------------------

TEST_F(ConfigTest, EmptyFileLoadsNothing) {
    fs::create_directories(cwd_ / "configs");
    WriteBytes(Hws("B1"), {});
    auto d = OpenDevice("B1");
    EXPECT_TRUE(d->IsOpen);
    EXPECT_EQ(BlockBytes(d->Config), BlockBytes(DefaultBlock()));
    d->Close(false);
    EXPECT_EQ(ReadBytes(Hws("B1")), BlockBytes(DefaultBlock()));
}

TEST_F(ConfigTest, ShortFileReplacesOnlyItsBytesOfTheBlockInMemory) {
    auto d = OpenDevice("B2");
    ASSERT_EQ(d->AddMotor(SlowMotor(3, "kept")), 0);
    d->Close(false);
    // 15 bytes: the stored name only; the motors stay as the object holds them.
    std::vector<uint8_t> nameOnly = Bytes("Short");
    nameOnly.resize(15, 0);
    WriteBytes(Hws("B2"), nameOnly);
    ASSERT_TRUE(ftsim::SetEeprom("B2", {}));  // else the EEPROM name would win

    ASSERT_TRUE(d->Open());
    EXPECT_EQ(DeviceNameOf(d->Config), "Short");
    EXPECT_EQ(d->MotorCount, 1u);
    EXPECT_EQ(d->Config.MotorSlots[0].Address, 3);
    EXPECT_STREQ(d->Config.MotorSlots[0].MotorName, "kept");
}

TEST_F(ConfigTest, LongFileGivesItsFirst289BytesAndIsCutByTheNextSave) {
    SHwsConfig block = DefaultBlock();
    std::strcpy(block.DeviceName, "LongOne");
    block.MotorSlots[0] = SlowMotor(2, "long");
    block.MotorSlots[0].PositionValue = 1.25f;
    block.Spare = 0x5A;
    std::vector<uint8_t> bytes = BlockBytes(block);
    for (int i = 0; i < 11; ++i) bytes.push_back(0xEE);
    fs::create_directories(cwd_ / "configs");
    WriteBytes(Hws("B3"), bytes);

    auto d = OpenDevice("B3");
    EXPECT_EQ(BlockBytes(d->Config), BlockBytes(block));
    EXPECT_EQ(d->MotorCount, 1u);
    EXPECT_EQ(d->Motors[0].Position, 13);  // 12.5 steps, rounded away from zero
    d->Close(false);
    EXPECT_EQ(ReadBytes(Hws("B3")), BlockBytes(block));
}

TEST_F(ConfigTest, FolderInPlaceOfTheFileIsKeptWhole) {
    auto d = OpenDevice("B4");
    fs::create_directories(Hws("B4"));
    WriteBytes(Hws("B4") / "inside", {7, 7});
    EXPECT_FALSE(d->SaveConfig(false));
    EXPECT_EQ(ReadBytes(Hws("B4") / "inside"), (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"B4.hws"});
    // Nor can it be loaded: the open fails and the folder stays.
    d->Close(false);
    EXPECT_FALSE(d->Open());
    EXPECT_EQ(ReadBytes(Hws("B4") / "inside"), (std::vector<uint8_t>{7, 7}));
}

// A file where configs/ would be: no configuration is there, and none is
// saved over it.
TEST_F(ConfigTest, FileInPlaceOfTheFolderHoldsNoConfiguration) {
    WriteBytes(cwd_ / "configs", {5, 5});
    auto d = OpenDevice("B5");
    EXPECT_TRUE(d->IsOpen);
    EXPECT_EQ(d->MotorCount, 0u);
    EXPECT_FALSE(d->SaveConfig(true));
    EXPECT_EQ(ReadBytes(cwd_ / "configs"), (std::vector<uint8_t>{5, 5}));
    EXPECT_EQ(Entries(cwd_), std::vector<std::string>{"configs"});
}

// ---- files that are not plain files ----------------------------------------------------------

struct OddFile {
    const char* name;
    // Makes the thing at the path; returns the FIFO a read could wait on.
    fs::path (*make)(const fs::path& path, const fs::path& scratch);
};

void PrintTo(const OddFile& c, std::ostream* os) { *os << c.name; }

fs::path makeFifo(const fs::path& at) {
    EXPECT_EQ(mkfifo(at.c_str(), 0600), 0);
    return at;
}

const OddFile kOddFiles[] = {
    {"Fifo", [](const fs::path& path, const fs::path&) { return makeFifo(path); }},
    {"LinkToFifo",
     [](const fs::path& path, const fs::path& scratch) {
         const fs::path fifo = makeFifo(scratch / "pipe");
         fs::create_symlink(fifo, path);
         return fifo;
     }},
    {"Folder",
     [](const fs::path& path, const fs::path&) {
         fs::create_directories(path);
         return fs::path();
     }},
    {"LinkToDevice",
     [](const fs::path& path, const fs::path&) {
         fs::create_symlink("/dev/null", path);
         return fs::path();
     }},
    {"Socket",
     [](const fs::path& path, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
         ::close(fd);  // the socket file stays
         return fs::path();
     }},
};

class OddFileTest : public ConfigTest, public ::testing::WithParamInterface<OddFile> {};

// Anything but a plain file (also behind a link) is a file that cannot be
// read: the enumeration goes on at once without the controller, which it
// leaves free, and the thing at the path stays as it was.
TEST_P(OddFileTest, CannotBeReadAndNothingWaitsOnIt) {
    Plug("O1");
    fs::create_directories(cwd_ / "configs");
    const fs::path fifo = GetParam().make(Hws("O1"), cwd_);
    const auto kind = fs::symlink_status(Hws("O1")).type();
    std::optional<FifoUnblocker> unblocker;
    if (!fifo.empty()) unblocker.emplace(fifo);

    EXPECT_EQ(EnumerateDevices(), 0);
    EXPECT_EQ(DeviceList.Count, 0u);
    EXPECT_FALSE(ftsim::IsHeld("O1"));
    EXPECT_EQ(fs::symlink_status(Hws("O1")).type(), kind);
    if (!fifo.empty()) {
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFileTest, ::testing::ValuesIn(kOddFiles),
                         [](const ::testing::TestParamInfo<OddFile>& info) { return std::string(info.param.name); });

// A link to a plain file is read through, and saved through: the target gets
// the new content, atomically in its own folder, and the link stays.
TEST_F(ConfigTest, LinkedFileIsReadAndSavedThroughToItsTarget) {
    SHwsConfig block = DefaultBlock();
    block.MotorSlots[0] = SlowMotor(2, "linked");
    block.MotorSlots[0].PositionValue = 1.5f;
    fs::create_directories(cwd_ / "elsewhere");
    WriteBytes(cwd_ / "elsewhere" / "real.cfg", BlockBytes(block));
    fs::create_directories(cwd_ / "configs");
    fs::create_symlink("../elsewhere/real.cfg", Hws("L1"));

    auto d = OpenDevice("L1");
    ASSERT_TRUE(d->IsOpen);
    EXPECT_EQ(d->MotorCount, 1u);
    EXPECT_STREQ(d->Config.MotorSlots[0].MotorName, "linked");
    d->Motors[0].DestinationValue = 4.0;
    ASSERT_TRUE(d->SaveConfig(true));

    EXPECT_TRUE(fs::is_symlink(Hws("L1")));
    EXPECT_EQ(fs::read_symlink(Hws("L1")), "../elsewhere/real.cfg");
    EXPECT_EQ(PositionOf(BlockFrom(ReadBytes(cwd_ / "elsewhere" / "real.cfg")), 0), 4.0f);
    EXPECT_EQ(Entries(cwd_ / "elsewhere"), std::vector<std::string>{"real.cfg"});
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"L1.hws"});
}

// A link that leads nowhere names no file to replace: the save fails and the
// link stays.
TEST_F(ConfigTest, DanglingLinkFailsTheSave) {
    auto d = OpenDevice("L2");
    fs::create_directories(cwd_ / "configs");
    fs::create_symlink("missing.cfg", Hws("L2"));
    EXPECT_FALSE(d->SaveConfig(true));
    EXPECT_TRUE(fs::is_symlink(Hws("L2")));
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"L2.hws"});
}

// ---- the mode and the temporary file of a save ----------------------------------------------

// A file without write permission is the user's "read-only", also for root,
// who may write anything: the save fails and the file stays whole.
TEST_F(ConfigTest, ReadOnlyFileIsNotReplaced) {
    for (const fs::perms mode : {fs::perms(0444), fs::perms(0400), fs::perms(0555)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto d = OpenDevice("R1");
        ASSERT_TRUE(d->SaveConfig(false));
        const std::vector<uint8_t> old = ReadBytes(Hws("R1"));
        fs::permissions(Hws("R1"), mode);
        d->Motors[0].DestinationValue = 2.0;
        EXPECT_FALSE(d->SaveConfig(true));
        EXPECT_FALSE(d->Rename("Other"));
        d->Close(false);
        EXPECT_EQ(ReadBytes(Hws("R1")), old);
        EXPECT_EQ(fs::status(Hws("R1")).permissions(), mode);
        EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"R1.hws"});
        fs::remove(Hws("R1"));
        ftsim::Remove("R1");
    }
}

TEST_F(ConfigTest, SaveKeepsTheModeOfTheFile) {
    auto d = OpenDevice("M1");
    ASSERT_TRUE(d->SaveConfig(false));
    // 0664 and 0666: more than a default umask lets a new file have.
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664), fs::perms(0666)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(Hws("M1"), mode);
        d->Motors[0].DestinationValue = static_cast<double>(mode);
        ASSERT_TRUE(d->SaveConfig(true));
        EXPECT_EQ(fs::status(Hws("M1")).permissions(), mode);
        EXPECT_EQ(PositionOf(ReadHws("M1"), 0), static_cast<float>(mode));
    }
}

// Whatever a killed save left under the temporary name, the next save takes
// the name again and leaves only the file. A link there is not followed.
TEST_F(ConfigTest, LeftoverTemporaryIsReplacedByTheNextSave) {
    const fs::path temp = cwd_ / "configs" / "T1.hws.new";
    const struct {
        const char* name;
        void (*make)(const fs::path& temp, const fs::path& scratch);
    } leftovers[] = {
        {"HalfWritten", [](const fs::path& t, const fs::path&) { WriteBytes(t, {1, 2, 3}); }},
        {"ReadOnly",
         [](const fs::path& t, const fs::path&) {
             WriteBytes(t, {4});
             fs::permissions(t, fs::perms(0400));
         }},
        {"Fifo", [](const fs::path& t, const fs::path&) { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); }},
        {"Link", [](const fs::path& t, const fs::path& scratch) { fs::create_symlink(scratch / "victim", t); }},
    };
    auto d = OpenDevice("T1");
    ASSERT_TRUE(d->SaveConfig(false));
    WriteBytes(cwd_ / "victim", {9, 9});
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        leftover.make(temp, cwd_);
        d->Motors[0].DestinationValue += 1.0;
        ASSERT_TRUE(d->SaveConfig(true));
        EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"T1.hws"});
        EXPECT_EQ(PositionOf(ReadHws("T1"), 0), static_cast<float>(d->Motors[0].DestinationValue));
        EXPECT_EQ(ReadBytes(cwd_ / "victim"), (std::vector<uint8_t>{9, 9}));
    }
}

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Saves killed at any moment leave the file whole and at most the one
// temporary file of the killed process beside it, which the folder's next
// save removes.
TEST_F(ConfigTest, KilledSavesLeaveAtMostTheOneTemporaryFile) {
    Plug("K1");
    SHwsConfig block = DefaultBlock();
    block.MotorSlots[0] = SlowMotor(1, "k");
    WriteHws("K1", block);
    // Nothing of the library runs here yet (no tick thread): each child starts afresh.
    ASSERT_EQ(ThreadCount(), 1);
    const std::vector<std::string> whole = {"K1.hws"};
    std::mt19937 random(12);
    std::vector<pid_t> killed;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            USBDriver d("QARN-TEVO", "K1");
            if (!d.Open()) _exit(2);
            if (write(ready[1], "r", 1) != 1) _exit(3);
            for (double v = 0;; v += 1.0) {
                d.Motors[0].DestinationValue = v;
                d.SaveConfig(true);
            }
        }
        close(ready[1]);
        char byte;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the child could not open the controller";

        // A save removes what the killed ones left before it makes its own
        // file, so one at most stands, of one of the killed children (an
        // earlier one's when the later ones were killed before their first).
        killed.push_back(child);
        const std::vector<std::string> entries = Entries(cwd_ / "configs");
        const bool leftByAKilledOne =
            entries.size() == 2 && entries[0] == "K1.hws" &&
            std::any_of(killed.begin(), killed.end(),
                        [&](pid_t p) { return entries[1] == "K1.hws.new." + std::to_string(p); });
        EXPECT_TRUE(entries == whole || leftByAKilledOne) << ::testing::PrintToString(entries);
        EXPECT_EQ(ReadBytes(Hws("K1")).size(), sizeof(SHwsConfig));
    }
    auto d = std::make_unique<USBDriver>("QARN-TEVO", "K1");
    ASSERT_TRUE(d->Open());
    EXPECT_STREQ(d->Config.MotorSlots[0].MotorName, "k");
    ASSERT_TRUE(d->SaveConfig(true));
    EXPECT_EQ(Entries(cwd_ / "configs"), whole);
}

// Two processes saving one serial's file (boards with a cloned serial, one
// home folder) while this one reads it: every read sees one whole save, and
// neither leaves a file of its own behind.
TEST_F(ConfigTest, TwoProcessesSavingOneFileNeverShowAReaderAPart) {
    ASSERT_EQ(ThreadCount(), 1);
    USBDriver first("QARN-TEVO", "C1");
    ASSERT_TRUE(first.SaveConfig(true));
    pid_t savers[2];
    for (int i = 0; i < 2; ++i) {
        savers[i] = fork();
        ASSERT_GE(savers[i], 0);
        if (savers[i] == 0) {
            USBDriver d("QARN-TEVO", "C1");
            d.Motors[0].DestinationValue = i + 1;
            for (int n = 0; n < 200; ++n)
                if (!d.SaveConfig(true)) _exit(1);
            _exit(0);
        }
    }
    int reads = 0, parts = 0, ended = 0;
    int status[2] = {};
    bool done[2] = {};
    while (ended < 2) {
        for (int i = 0; i < 2; ++i)
            if (!done[i] && waitpid(savers[i], &status[i], WNOHANG) == savers[i]) {
                done[i] = true;
                ++ended;
            }
        ++reads;
        if (ReadBytes(Hws("C1")).size() != sizeof(SHwsConfig)) ++parts;
    }
    EXPECT_EQ(parts, 0) << "of " << reads << " reads";
    for (int s : status) EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << "a save failed";
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"C1.hws"});
}

// ---- saves that fail ----------------------------------------------------------------------------

// /proc exists but takes no new files, whoever asks.
TEST_F(ConfigTest, FolderThatRefusesFilesFailsTheSaveAfterTheEepromWrite) {
    std::strcpy(ConfigDirectory, "/proc/");
    auto d = OpenDevice("S1", Bytes("Old"));
    EXPECT_FALSE(d->Rename("Renamed"));
    EXPECT_EQ(d->Name, "Renamed");
    EXPECT_EQ(EepromText("S1"), "Renamed");
    EXPECT_FALSE(fs::exists("/proc/S1.hws"));
    EXPECT_FALSE(fs::exists(cwd_ / "configs"));
    // The close goes on regardless.
    d->Close(false);
    EXPECT_FALSE(d->IsOpen);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
}

TEST_F(ConfigTest, FailedEepromWriteStopsTheSaveBeforeTheFile) {
    auto d = OpenDevice("S3", Bytes("Old"));
    ASSERT_TRUE(ftsim::SetFault("S3", ftsim::Call::EeWrite, true));
    EXPECT_FALSE(d->Rename("New"));
    EXPECT_EQ(d->Name, "New");
    EXPECT_FALSE(fs::exists(Hws("S3")));
    // Unplugged closes skip the EEPROM, so their file is still written.
    d->Close(true);
    EXPECT_TRUE(fs::exists(Hws("S3")));
    EXPECT_EQ(EepromText("S3"), "Old");
}

TEST_F(ConfigTest, WriteThatFailsHalfwayLeavesTheOldFileWhole) {
    auto d = OpenDevice("S2");
    ASSERT_EQ(d->AddMotor(SlowMotor(1, "s2")), 0);
    d->Motors[0].DestinationValue = 1.0;
    ASSERT_TRUE(d->SaveConfig(false));
    const std::vector<uint8_t> old = ReadBytes(Hws("S2"));
    ASSERT_EQ(old.size(), sizeof(SHwsConfig));

    d->Motors[0].DestinationValue = 9.0;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool result = d->SaveConfig(true);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(result);
    EXPECT_EQ(ReadBytes(Hws("S2")), old);
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{"S2.hws"}) << "a temporary file was left";
}

// A close has no result to tell of a failed save, so it says it on standard
// error: once per file and reason, naming the file by its whole path. Saves
// whose callers get a result (a rename, a setup) say nothing.
TEST_F(ConfigTest, AFailedSaveAtACloseIsSaidOncePerFileAndReason) {
    StderrCapture err;
    auto d = OpenDevice("F1");
    ASSERT_TRUE(d->SaveConfig(false));
    fs::permissions(Hws("F1"), fs::perms(0444));
    EXPECT_FALSE(d->SaveConfig(true));
    EXPECT_FALSE(d->Rename("Other"));
    EXPECT_TRUE(err.Lines("Kelvane:").empty());

    d->Close(false);
    ASSERT_TRUE(d->Open());
    d->Close(false);
    EXPECT_FALSE(ftsim::IsHeld("F1")) << "the close goes on";
    // A link that leads nowhere in its place: another reason for the same file.
    fs::remove(Hws("F1"));
    fs::create_symlink("missing/F1.hws", Hws("F1"));
    ASSERT_TRUE(d->Open());
    d->Close(false);
    ASSERT_TRUE(d->Open());
    d->Close(true);

    const std::string said = "Kelvane: the configuration file " + Hws("F1").string() + " was not saved: ";
    const std::vector<std::string> lines = err.Lines("Kelvane:");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(said, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], said + std::strerror(ENOENT));
    EXPECT_NE(lines[0], lines[1]);
}

// ---- where the file lies ------------------------------------------------------------------------

struct SerialCase {
    const char* name;
    std::string serial;
    std::string file;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

const SerialCase kSerials[] = {
    {"Plain", "AB12", "AB12.hws"},
    {"ParentPath", "../evil", "..%2Fevil.hws"},
    {"Slash", "a/b", "a%2Fb.hws"},
    {"Dot", ".", "%2E.hws"},
    {"DotDot", "..", "%2E%2E.hws"},
    {"Percent", "50%", "50%25.hws"},
};

class SerialFileTest : public ConfigTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialFileTest, FileStaysInsideTheConfigurationFolder) {
    const SerialCase& c = GetParam();
    EXPECT_EQ(ConfigFileName(c.serial), c.file);
    Plug(c.serial, "QARN-TEVO", {}, {}, "esc");
    USBDriver d("QARN-TEVO", c.serial);
    ASSERT_TRUE(d.Open());
    ASSERT_EQ(d.AddMotor(SlowMotor(4, "esc")), 0);
    d.Close(false);
    EXPECT_EQ(Entries(cwd_ / "configs"), std::vector<std::string>{c.file});
    EXPECT_EQ(Entries(cwd_), std::vector<std::string>{"configs"});
    EXPECT_EQ(Entries(root_), (std::vector<std::string>{"bus", "cwd"}));
    // And it is read back from there.
    d.InitConfig();
    ASSERT_TRUE(d.Open());
    EXPECT_EQ(d.MotorCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialFileTest, ::testing::ValuesIn(kSerials),
                         [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

TEST(ConfigFileNameTest, NulIsEscaped) {
    EXPECT_EQ(ConfigFileName(std::string("a\0b", 3)), "a%00b.hws");
    EXPECT_EQ(ConfigFileName(""), ".hws");
}

struct HostDirCase {
    const char* name;
    const char* directory;  // below the test's root; nullptr: none
    bool create;
    const char* expected;   // below the test's root; nullptr: nowhere, the save fails and says why
    bool goneBeforeClose = false;  // the folder is removed between the open and the close
    bool fillsTheBuffer = false;   // separators fill the text to its 511 bytes, as a cut would
};

void PrintTo(const HostDirCase& c, std::ostream* os) { *os << c.name; }

const HostDirCase kHostDirs[] = {
    {"TrailingSeparator", "host/", true, "host/H1.hws"},
    {"NoSeparator", "host", true, "hostH1.hws"},
    {"Missing", "missing/", false, "cwd/configs/H1.hws"},
    {"None", nullptr, false, "cwd/configs/H1.hws"},
    {"GoneWhileOpen", "host/", true, nullptr, true},
    {"FillsItsBuffer", "host/", true, nullptr, false, true},
};

class HostDirectoryTest : public ConfigTest, public ::testing::WithParamInterface<HostDirCase> {};

// A folder that has gone or whose text may have been cut is never swapped
// for another: nothing is read from one, nor saved anywhere else.
TEST_P(HostDirectoryTest, FileGoesWhereTheTextSays) {
    const HostDirCase& c = GetParam();
    if (c.create) fs::create_directories(root_ / "host");
    std::string text = c.directory ? root_.string() + "/" + c.directory : "";
    if (c.fillsTheBuffer) {
        text.resize(sizeof ConfigDirectory - 1, '/');  // still names root/host/
        SHwsConfig other = DefaultBlock();
        other.MotorSlots[0] = SlowMotor(1, "elsewhere");
        WriteBytes(root_ / "host" / "H1.hws", BlockBytes(other));
    }
    std::strcpy(ConfigDirectory, text.c_str());
    StderrCapture err;
    auto d = OpenDevice("H1");
    EXPECT_EQ(d->MotorCount, 0u) << "read from another folder";
    EXPECT_FALSE(fs::exists(cwd_ / "configs")) << "a load created the folder";
    if (c.goneBeforeClose) fs::remove_all(root_ / "host");
    const std::vector<std::string> before = Entries(root_);
    d->Close(false);
    if (c.expected) {
        EXPECT_TRUE(fs::is_regular_file(root_ / c.expected));
        EXPECT_EQ(fs::exists(cwd_ / "configs"), std::string(c.expected).rfind("cwd/", 0) == 0);
        EXPECT_TRUE(err.Lines("Kelvane:").empty());
        return;
    }
    EXPECT_EQ(Entries(root_), before);
    EXPECT_FALSE(fs::exists(cwd_ / "configs"));
    if (c.fillsTheBuffer) {
        EXPECT_EQ(Entries(root_ / "host"), std::vector<std::string>{"H1.hws"});
    }
    const std::vector<std::string> lines = err.Lines("Kelvane:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(text + "H1.hws was not saved: "), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Texts, HostDirectoryTest, ::testing::ValuesIn(kHostDirs),
                         [](const ::testing::TestParamInfo<HostDirCase>& info) { return std::string(info.param.name); });

// ---- motor records ---------------------------------------------------------------------------------

TEST_F(ConfigTest, AddMotorRefusesATakenAddressASecondUnpluggedMotorAndAnEighth) {
    auto d = OpenDevice("M1");
    ASSERT_EQ(d->AddMotor(SlowMotor(1, "one")), 0);
    ASSERT_EQ(d->AddMotor(SlowMotor(0, "loose")), 1);
    const std::vector<uint8_t> before = BlockBytes(d->Config);
    EXPECT_EQ(d->AddMotor(SlowMotor(1, "dup")), -1);
    EXPECT_EQ(d->AddMotor(SlowMotor(0, "loose2")), -1);
    EXPECT_EQ(d->MotorCount, 2u);
    EXPECT_EQ(BlockBytes(d->Config), before);

    // A motor may keep its own address when its record is changed.
    EXPECT_TRUE(d->SetMotorInfo(0, SlowMotor(1, "renamed"), true));
    EXPECT_FALSE(d->SetMotorInfo(0, SlowMotor(0, "taken"), true));

    for (uint8_t a = 2; a <= 6; ++a) ASSERT_EQ(d->AddMotor(SlowMotor(a, "more")), a);
    EXPECT_EQ(d->MotorCount, 7u);
    EXPECT_EQ(d->AddMotor(SlowMotor(7, "eighth")), -1);
    EXPECT_EQ(d->MotorCount, 7u);
}

TEST_F(ConfigTest, MotorNameIsCutToNineCharacters) {
    auto d = OpenDevice("M2");
    SMotorInfo m = SlowMotor(1, "");
    std::memcpy(m.MotorName, "0123456789", 10);  // no terminator
    ASSERT_EQ(d->AddMotor(m), 0);
    EXPECT_EQ(std::string(d->Config.MotorSlots[0].MotorName, 10), std::string("012345678\0", 10));
}

TEST_F(ConfigTest, RemovingTheMiddleOfThreeMovesRecordsAndRunTimeStateDown) {
    auto d = OpenDevice("M3");
    for (uint8_t a = 1; a <= 3; ++a) {
        const std::string name = "m" + std::to_string(a);
        ASSERT_EQ(d->AddMotor(SlowMotor(a, name.c_str())), a - 1);
        SMotor& m = d->Motors[a - 1];
        m.Position = 100 * a;
        m.Target = 100 * a + 1;
        m.Destination = 100 * a + 2;
        m.Zero = 10 * a;
        m.DestinationValue = 1.5 * a;
        m.RampState = SMotor::Cruising;
    }

    ASSERT_TRUE(d->RemoveMotor(1));
    EXPECT_EQ(d->MotorCount, 2u);
    EXPECT_STREQ(d->Config.MotorSlots[0].MotorName, "m1");
    EXPECT_STREQ(d->Config.MotorSlots[1].MotorName, "m3");
    EXPECT_EQ(d->Config.MotorSlots[1].Address, 3);
    SHwsConfig defaults = DefaultBlock();
    EXPECT_EQ(std::memcmp(&d->Config.MotorSlots[2], &defaults.MotorSlots[2], sizeof(SMotorInfo)), 0);

    const SMotor& moved = d->Motors[1];
    EXPECT_EQ(moved.Position, 300);
    EXPECT_EQ(moved.Target, 301);
    EXPECT_EQ(moved.Destination, 302);
    EXPECT_EQ(moved.Zero, 30);
    EXPECT_EQ(moved.DestinationValue, 4.5);
    EXPECT_EQ(moved.RampState, SMotor::Cruising);
    EXPECT_EQ(moved.Config, &d->Config.MotorSlots[1]);
    EXPECT_EQ(moved.Slot, 1);
    const SMotor& freed = d->Motors[2];
    EXPECT_EQ(freed.Position, 0);
    EXPECT_EQ(freed.Target, 0);
    EXPECT_EQ(freed.Destination, 0);
    EXPECT_EQ(freed.Zero, 0);
    EXPECT_EQ(freed.DestinationValue, 0.0);
    EXPECT_EQ(freed.RampState, SMotor::Idle);
    EXPECT_EQ(d->Motors[0].Position, 100);

    // The save after the removal keeps each motor's own position.
    ASSERT_TRUE(d->SaveConfig(false));
    const SHwsConfig file = ReadHws("M3");
    EXPECT_EQ(PositionOf(file, 0), 1.5f);
    EXPECT_EQ(PositionOf(file, 1), 4.5f);
    EXPECT_EQ(PositionOf(file, 2), 0.0f);
}

TEST_F(ConfigTest, RemovingWhileALaterMotorRunsChangesNothing) {
    auto d = OpenDevice("M4");
    for (uint8_t a = 1; a <= 3; ++a) ASSERT_EQ(d->AddMotor(SlowMotor(a, "run")), a - 1);
    {
        DriverGuard guard(DriverLock);
        ASSERT_TRUE(d->Motors[2].StartMove(50, false));
    }
    const std::vector<uint8_t> before = BlockBytes(d->Config);
    EXPECT_FALSE(d->RemoveMotor(1));
    EXPECT_FALSE(d->RemoveMotor(2));
    EXPECT_FALSE(d->RemoveMotor(3));
    EXPECT_EQ(d->MotorCount, 3u);
    EXPECT_EQ(BlockBytes(d->Config), before);
    EXPECT_EQ(d->Motors[2].Direction, 1);
    EXPECT_EQ(d->Motors[2].Target, 50);

    // A close stops every motor in the model; then one before the slot may run.
    d->Close(false);
    ASSERT_TRUE(d->Open());
    {
        DriverGuard guard(DriverLock);
        ASSERT_TRUE(d->Motors[0].StartMove(20, false));
    }
    EXPECT_TRUE(d->RemoveMotor(2));
    EXPECT_EQ(d->MotorCount, 2u);
}

}  // namespace
}  // namespace conn
