// The ".hws" file and the stored name: where the file lies, bad files, saves
// that fail, the EEPROM name against the file and the display name, and the
// operations that change the motor records.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>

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
    const char* expected;   // below the test's root
};

void PrintTo(const HostDirCase& c, std::ostream* os) { *os << c.name; }

const HostDirCase kHostDirs[] = {
    {"TrailingSeparator", "host/", true, "host/H1.hws"},
    {"NoSeparator", "host", true, "hostH1.hws"},
    {"Missing", "missing/", false, "cwd/configs/H1.hws"},
    {"None", nullptr, false, "cwd/configs/H1.hws"},
};

class HostDirectoryTest : public ConfigTest, public ::testing::WithParamInterface<HostDirCase> {};

TEST_P(HostDirectoryTest, FileGoesWhereTheTextSays) {
    const HostDirCase& c = GetParam();
    if (c.create) fs::create_directories(root_ / "host");
    if (c.directory) std::strcpy(ConfigDirectory, (root_.string() + "/" + c.directory).c_str());
    auto d = OpenDevice("H1");
    EXPECT_FALSE(fs::exists(cwd_ / "configs")) << "a load created the folder";
    d->Close(false);
    EXPECT_TRUE(fs::is_regular_file(root_ / c.expected));
    EXPECT_EQ(fs::exists(cwd_ / "configs"), std::string(c.expected).rfind("cwd/", 0) == 0);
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
