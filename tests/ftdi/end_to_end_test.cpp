// The library through its exported functions on the ftdi backend: the real libftdi1 over our
// libusb-1.0 stand-in drives a simulated FT232R controller, and the port-log decoder judges
// what reached it. One test per process (CTest), as the library keeps its devices.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ft232r_eeprom.h"
#include "ftdecode.h"
#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvane-ftdi-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        const fs::path bus = folder_ / "bus";
        fs::create_directories(bus);
        // The stand-in reads the bus folder from the environment; this copy of the control
        // side is told directly. The listing reads the bus's copy of the kernel's USB devices.
        setenv("FTSIM_BUS", bus.c_str(), 1);
        setenv("FTD2XX_BACKEND", "ftdi", 1);
        ftsim::SetBusPath(bus.string());
        setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
        previous_ = fs::current_path();
        fs::current_path(folder_);  // configs/ goes here
    }

    void TearDown() override {
        Exit();
        fs::current_path(previous_);
        ftsim::RemoveAll();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    static void PlugChip(const std::string& description, const std::string& serial, const std::string& user) {
        ftsim::PlugSpec spec;
        spec.description = description;
        spec.serial = serial;
        spec.chip = ftsim::Chip::Ft232r;
        spec.eeprom.assign(user.begin(), user.end());
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    static ft232r::Contents Eeprom(const std::string& id) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ftsim::GetEepromImage(id, &bytes));
        ft232r::Image image{};
        if (bytes.size() == image.size()) std::copy(bytes.begin(), bytes.end(), image.begin());
        EXPECT_TRUE(ft232r::ChecksumValid(image));
        ft232r::Contents c;
        EXPECT_TRUE(ft232r::Decode(image, &c));
        return c;
    }

    static ftsim::UsbCounts Counts(const std::string& id) {
        ftsim::UsbCounts c;
        EXPECT_TRUE(ftsim::GetUsbCounts(id, &c));
        return c;
    }

    static std::vector<char> FileBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path folder_;
    fs::path previous_;
};

TEST_F(EndToEnd, MoveByNameReachesTheControllerAndDecodes) {
    PlugChip("Other FTDI", "OTHER1", "");  // an FTDI device that is not a controller
    PlugChip("QARN-TEVO", "E2E-A", "Bench");
    ASSERT_EQ(RefreshDevices(), 1);
    char text[32];
    ASSERT_TRUE(GetDeviceName(0, text, sizeof text));
    EXPECT_STREQ(text, "Bench");  // from the EEPROM user area
    EXPECT_TRUE(ftsim::IsHeld("E2E-A"));
    EXPECT_FALSE(ftsim::IsHeld("OTHER1"));
    uint8_t mask = 0, mode = 0;
    ASSERT_TRUE(ftsim::LastBitMode("E2E-A", &mask, &mode));
    EXPECT_EQ(mask, 0xFF);
    EXPECT_EQ(mode, 1);  // asynchronous bit-bang
    uint16_t value = 1, index = 1;
    ASSERT_TRUE(ftsim::LastBaudDivisor("E2E-A", &value, &index));
    EXPECT_EQ(value, 0);  // 3000000 baud: the chip's divisor 1
    EXPECT_EQ(index, 0);

    SMotorInfo info{};
    info.Address = 2;
    info.Type = 0x85;  // "X (4wires)"
    info.Length = 4000;
    info.Coefficient = 20.0f;
    info.Accel = 20;
    info.MinStepTime = 2;
    info.MaxStepTime = 5;
    info.AutoRelease = 1;
    std::snprintf(info.MotorName, sizeof info.MotorName, "X");
    ASSERT_EQ(SM_Setup(0, -1, &info), 0);
    ASSERT_TRUE(SMN_Move("X", 12.5, false, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SMN_IsRunning("X") == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(SMN_IsRunning("X"), 0);
    EXPECT_DOUBLE_EQ(SM_GetPosition(0, 0), 12.5);
    ASSERT_TRUE(RenameDevice(0, "Rig"));
    Exit();  // saves, releases the controller; everything written has reached it
    EXPECT_FALSE(ftsim::IsHeld("E2E-A"));

    std::vector<ftsim::PortWrite> log;
    std::string error;
    ASSERT_TRUE(ftsim::ReadPortLog("E2E-A", &log, &error)) << error;
    ftsim::DecodeOptions options;
    options[2].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(log, options);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    const ftsim::ChannelMotion& x = decoded[2];
    EXPECT_EQ(x.steps.size(), 250u) << ftsim::Summary(decoded);  // 12.5 mm at 20 steps/mm
    EXPECT_EQ(x.position, 250);
    EXPECT_TRUE(x.released);  // automatic power-off at the end of the move
    for (int address : {1, 3, 4, 5, 6, 7}) EXPECT_TRUE(decoded[address].steps.empty()) << address;
    std::vector<ftsim::PortWrite> other;
    ASSERT_TRUE(ftsim::ReadPortLog("OTHER1", &other));
    EXPECT_TRUE(other.empty());

    // The rename reached the user area through the USB, checksum and strings intact.
    const ft232r::Contents c = Eeprom("E2E-A");
    EXPECT_EQ(c.description, "QARN-TEVO");
    EXPECT_EQ(c.serial, "E2E-A");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.userArea.data())), "Rig");
    EXPECT_EQ(fs::file_size("configs/E2E-A.hws"), 289u);
}

// A rename holds every motor while it writes the EEPROM: it must cost only the words that
// change, the checksum and their read-back. A name the chip did not keep is a failed rename.
TEST_F(EndToEnd, RenameWritesOnlyWhatChangesAndFailsWhenTheChipDidNotKeepIt) {
    PlugChip("QARN-TEVO", "E2E-R", "Bench");
    ASSERT_EQ(RefreshDevices(), 1);
    ftsim::UsbCounts c = Counts("E2E-R");
    EXPECT_EQ(c.eepromReads, ft232r::kWordCount);  // the image, read once at the open
    EXPECT_EQ(c.eepromWrites, 0u);

    const ftsim::UsbCounts before = c;
    ASSERT_TRUE(RenameDevice(0, "Rig-0123456"));  // 10 bytes reach the EEPROM
    c = Counts("E2E-R");
    EXPECT_LE((c.eepromReads - before.eepromReads) + (c.eepromWrites - before.eepromWrites), 16u);
    EXPECT_EQ(c.eepromReads - before.eepromReads, c.eepromWrites - before.eepromWrites);  // read-back only
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Eeprom("E2E-R").userArea.data()), 10), "Rig-012345");
    const std::vector<char> saved = FileBytes("configs/E2E-R.hws");
    ASSERT_EQ(saved.size(), 289u);

    // Enumerating again probes the open controller and reads nothing more.
    ASSERT_EQ(RefreshDevices(), 1);
    EXPECT_EQ(Counts("E2E-R").eepromReads, c.eepromReads);

    ASSERT_TRUE(ftsim::SetEepromWrites("E2E-R", ftsim::EepromWrites::Dropped));
    EXPECT_FALSE(RenameDevice(0, "Lost"));
    EXPECT_EQ(FileBytes("configs/E2E-R.hws"), saved);  // the file is not written
    char text[32];
    ASSERT_TRUE(GetDeviceName(0, text, sizeof text));
    EXPECT_STREQ(text, "Lost");  // the display name stays changed
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Eeprom("E2E-R").userArea.data()), 10), "Rig-012345");

    // The close saves again, from what the chip holds.
    ASSERT_TRUE(ftsim::SetEepromWrites("E2E-R", ftsim::EepromWrites::Stored));
    Exit();
    const ft232r::Contents after = Eeprom("E2E-R");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.userArea.data()), 10), std::string("Lost\0\0\0\0\0\0", 10));
    c = Counts("E2E-R");
    EXPECT_EQ(c.eepromReads - ft232r::kWordCount, c.eepromWrites);  // one image read in the whole open
}

}  // namespace
