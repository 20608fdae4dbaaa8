// Enumeration and the device functions, called through the exports.
#include <cstring>

#include "fixture.h"

namespace {

using DeviceTest = ExportsTest;

TEST_F(DeviceTest, EnumerationListsControllersOnlyAndKeepsTheListWhenTheyVanish) {
    EXPECT_EQ(k.RefreshDevices(), -1) << "no device on the bus";
    EXPECT_EQ(k.GetDevicesCount(), 0u);

    Plug("S0", "QARN-TEVO");
    Plug("U1", "Some-UART");
    Plug("S1", "QARN-dq5");
    EXPECT_EQ(k.RefreshDevices(), 2);
    EXPECT_EQ(k.GetDevicesCount(), 2u);
    EXPECT_EQ(k.GetDeviceIndex("S0"), 0);
    EXPECT_EQ(k.GetDeviceIndex("S1"), 1);
    EXPECT_EQ(k.GetDeviceIndex("U1"), -1);
    EXPECT_EQ(k.GetDeviceIndex("s1"), -1) << "serial numbers compare case-sensitively";
    EXPECT_TRUE(k.CheckDeviceConnection(0));
    EXPECT_TRUE(ftsim::IsHeld("S0"));
    EXPECT_FALSE(ftsim::IsHeld("U1"));

    char text[64];
    ASSERT_TRUE(k.GetDeviceSernum(1, text, sizeof text));
    EXPECT_STREQ(text, "S1");
    ASSERT_TRUE(k.GetDeviceType(1, text, sizeof text));
    EXPECT_STREQ(text, "QARN-dq5");
    ASSERT_TRUE(k.GetDeviceName(1, text, sizeof text));
    EXPECT_STREQ(text, "QARN-dq51") << "default name: description and list position";

    // Gone from the bus: the listing fails, the list stays.
    ASSERT_TRUE(ftsim::Unplug("S0"));
    ASSERT_TRUE(ftsim::Unplug("U1"));
    ASSERT_TRUE(ftsim::Unplug("S1"));
    EXPECT_EQ(k.RefreshDevices(), -1);
    EXPECT_EQ(k.GetDevicesCount(), 2u);
    EXPECT_EQ(k.GetDeviceIndex("S1"), 1);
}

TEST_F(DeviceTest, DeviceTextsAreBoundedAndTerminated) {
    Plug("S0", "QARN-TEVO");
    ASSERT_EQ(k.RefreshDevices(), 1);

    struct Case {
        int len;
        const char* expected;
    };
    for (const Case& c : {Case{64, "QARN-TEVO0"}, Case{11, "QARN-TEVO0"}, Case{10, "QARN-TEVO"},
                          Case{2, "Q"}, Case{1, ""}}) {
        char buf[64];
        std::memset(buf, 'z', sizeof buf);
        ASSERT_TRUE(k.GetDeviceName(0, buf, c.len)) << "len " << c.len;
        EXPECT_STREQ(buf, c.expected) << "len " << c.len;
        for (int i = c.len; i < static_cast<int>(sizeof buf); ++i)
            ASSERT_EQ(buf[i], 'z') << "len " << c.len << ": byte " << i << " written";
    }

    // len below 1: false, nothing written.
    for (int len : {0, -1}) {
        char buf[4] = {'z', 'z', 'z', 'z'};
        EXPECT_FALSE(k.GetDeviceName(0, buf, len));
        EXPECT_FALSE(k.GetDeviceSernum(0, buf, len));
        EXPECT_FALSE(k.GetDeviceType(0, buf, len));
        EXPECT_EQ(std::memcmp(buf, "zzzz", 4), 0);
    }
}

TEST_F(DeviceTest, CloseDeviceSavesAndFreesTheControllerButKeepsItsIndex) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
    ASSERT_TRUE(k.SMN_Move("M", 2.0, false, 0));
    ASSERT_TRUE(WaitStopped(0, 0));
    fs::remove(run / "configs" / "S0.hws");

    EXPECT_TRUE(k.CloseDevice(0));
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    EXPECT_FALSE(k.CheckDeviceConnection(0));
    EXPECT_EQ(k.SM_GetCount(0), 0);
    EXPECT_EQ(k.SMN_IsRunning("M"), -1);
    EXPECT_EQ(ReadFile(run / "configs" / "S0.hws").size(), 289u);
    EXPECT_EQ(k.GetDeviceIndex("S0"), 0);
    EXPECT_EQ(k.GetDeviceIndex("S1"), 1);
    EXPECT_TRUE(k.CloseDevice(0)) << "already closed";

    // Reopened, the motor is back where it was asked to go.
    const size_t writes = PortLog("S0").size();
    EXPECT_TRUE(k.OpenDevice(0));
    EXPECT_TRUE(ftsim::IsHeld("S0"));
    EXPECT_GT(PortLog("S0").size(), writes) << "the open releases the windings";
    EXPECT_EQ(k.SM_GetCount(0), 1);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 2.0);

    // Open already: true, and nothing is sent.
    const size_t reopened = PortLog("S0").size();
    EXPECT_TRUE(k.OpenDevice(0));
    EXPECT_EQ(PortLog("S0").size(), reopened);

    // A closed device comes back at the next enumeration too.
    EXPECT_TRUE(k.CloseDevice(1));
    EXPECT_EQ(k.RefreshDevices(), 2);
    EXPECT_TRUE(k.CheckDeviceConnection(1));
}

TEST_F(DeviceTest, RenameDeviceStoresTheNameInTheEeprom) {
    Plug("S0");
    ASSERT_EQ(k.RefreshDevices(), 1);

    EXPECT_TRUE(k.RenameDevice(0, "Bench-left-1"));
    char name[32];
    ASSERT_TRUE(k.GetDeviceName(0, name, sizeof name));
    EXPECT_STREQ(name, "Bench-left-1");
    std::vector<uint8_t> eeprom;
    ASSERT_TRUE(ftsim::GetEeprom("S0", &eeprom));
    ASSERT_GE(eeprom.size(), 11u);
    EXPECT_EQ(std::string(eeprom.begin(), eeprom.begin() + 11), std::string("Bench-left\0", 11))
        << "the first 10 bytes of the name";
    EXPECT_EQ(ReadFile(run / "configs" / "S0.hws").size(), 289u);

    // Closed: the name in memory changes, the store fails.
    ASSERT_TRUE(k.CloseDevice(0));
    EXPECT_FALSE(k.RenameDevice(0, "Other"));
    ASSERT_TRUE(k.GetDeviceName(0, name, sizeof name));
    EXPECT_STREQ(name, "Other");
}

TEST_F(DeviceTest, CloseAllDevicesEmptiesTheListUntilTheNextEnumeration) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    ASSERT_EQ(AddMotor(1, MotorRecord("M", 3)), 0);
    fs::remove_all(run / "configs");

    k.CloseAllDevices();
    EXPECT_EQ(k.SM_GetCountInAll(), 0u);
    EXPECT_EQ(k.GetDeviceIndex("S0"), -1);
    EXPECT_FALSE(k.CheckDeviceConnection(0));
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    EXPECT_TRUE(fs::exists(run / "configs" / "S0.hws"));
    EXPECT_TRUE(fs::exists(run / "configs" / "S1.hws"));

    EXPECT_EQ(k.RefreshDevices(), 2);
    EXPECT_EQ(k.GetDeviceIndex("S1"), 1);
    EXPECT_EQ(k.SM_GetCount(1), 1) << "the motor comes back from its file";
}

// Every function on a (device, motor) pair that does not name a configured
// motor gives its failure value and changes nothing.
TEST_F(DeviceTest, BadIndicesGiveFailureValuesAndChangeNothing) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
    ASSERT_EQ(AddMotor(1, MotorRecord("N", 1)), 0);
    ASSERT_TRUE(k.SM_Move(0, 0, 1.0));
    ASSERT_TRUE(WaitStopped(0, 0));
    ASSERT_TRUE(k.CloseDevice(1));
    ASSERT_TRUE(ftsim::ClearLog("S0"));

    struct Case {
        const char* what;
        unsigned dev, motor;
        bool badDevice;
    };
    const Case cases[] = {
        {"device equal to the count", 2, 0, true},
        {"huge device index", 0xFFFFFFFFu, 0, true},
        {"slot equal to MotorCount", 0, 1, false},
        {"closed device", 1, 0, false},
    };
    const SMotorInfo record = MotorRecord("X", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[16];
        std::memset(buf, 'z', sizeof buf);
        SMotorInfo info;
        std::memset(&info, 0x5A, sizeof info);

        EXPECT_EQ(k.SM_GetPosition(c.dev, c.motor), 0.0);
        EXPECT_EQ(k.SM_GetRealPosition(c.dev, c.motor), 0.0);
        EXPECT_EQ(k.SM_GetTarget(c.dev, c.motor), 0.0);
        EXPECT_EQ(k.SM_GetZero(c.dev, c.motor), 0.0);
        EXPECT_EQ(k.SM_GetType(c.dev, c.motor, buf, sizeof buf), -1);
        EXPECT_EQ(k.SM_IsRunning(c.dev, c.motor), 0);
        EXPECT_FALSE(k.SM_GetInfo(c.dev, c.motor, &info));
        EXPECT_FALSE(k.SM_SetDestination(c.dev, c.motor, 3.0));
        EXPECT_FALSE(k.SM_SetZero(c.dev, c.motor));
        EXPECT_FALSE(k.SM_Move(c.dev, c.motor, 3.0));
        EXPECT_FALSE(k.SM_Stop(c.dev, c.motor));
        EXPECT_FALSE(k.SM_Initialize(c.dev, c.motor));
        EXPECT_FALSE(k.SM_Reset(c.dev, c.motor));
        EXPECT_FALSE(k.SM_Release(c.dev, c.motor));
        EXPECT_FALSE(k.SM_Remove(c.dev, c.motor));
        EXPECT_EQ(k.SM_Setup(c.dev, static_cast<int>(c.motor), &record), -1);
        if (c.badDevice) {
            EXPECT_FALSE(k.CheckDeviceConnection(c.dev));
            EXPECT_FALSE(k.OpenDevice(c.dev));
            EXPECT_FALSE(k.Run(c.dev));
            EXPECT_FALSE(k.CloseDevice(c.dev));
            EXPECT_FALSE(k.RenameDevice(c.dev, "R"));
            EXPECT_FALSE(k.GetDeviceSernum(c.dev, buf, sizeof buf));
            EXPECT_FALSE(k.GetDeviceType(c.dev, buf, sizeof buf));
            EXPECT_FALSE(k.GetDeviceName(c.dev, buf, sizeof buf));
            EXPECT_EQ(k.SM_GetCount(c.dev), -1);
            EXPECT_EQ(k.SM_Setup(c.dev, -1, &record), -1);
            k.InitializeAll(c.dev);
            k.StopAll(c.dev);
        }
        for (char ch : buf) ASSERT_EQ(ch, 'z') << "buffer written";
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0x5A) << "record written at " << i;
    }

    EXPECT_EQ(k.SM_GetCount(0), 1);
    EXPECT_EQ(k.SM_GetCount(1), 0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 1.0);
    EXPECT_TRUE(PortLog("S0").empty()) << "nothing was sent";
    EXPECT_EQ(k.SM_GetCountInAll(), 1u);
    // A closed device without motors: Run starts nothing and succeeds.
    EXPECT_TRUE(k.Run(1));
}

TEST_F(DeviceTest, UnknownOrMissingNamesGiveFailureValues) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
    ASSERT_EQ(AddMotor(1, MotorRecord("N", 1)), 0);
    ASSERT_TRUE(k.CloseDevice(1));

    for (const char* name : {static_cast<const char*>(nullptr), "nobody", "N", "M "}) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(k.SMN_IsRunning(name), -1);
        EXPECT_EQ(k.SMN_GetTarget(name), 0.0);
        EXPECT_FALSE(k.SMN_Move(name, 1.0, false, 0));
        EXPECT_FALSE(k.SMN_StepMove(name, 10, false));
        EXPECT_FALSE(k.SMN_Stop(name));
        EXPECT_FALSE(k.SMN_Reset(name));
        EXPECT_FALSE(k.SMN_SetZero(name));
        EXPECT_FALSE(k.SMN_Release(name));
        EXPECT_FALSE(k.SMN_Setup(name));
    }
    EXPECT_EQ(k.SMN_IsRunning("M"), 0);
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
}

TEST_F(DeviceTest, NullPointersGiveFailureValues) {
    Plug("S0");
    ASSERT_EQ(k.RefreshDevices(), 1);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);

    unsigned dev = 7, motor = 7;
    EXPECT_EQ(k.GetDeviceIndex(nullptr), -1);
    EXPECT_FALSE(k.GetDeviceSernum(0, nullptr, 10));
    EXPECT_FALSE(k.GetDeviceType(0, nullptr, 10));
    EXPECT_FALSE(k.GetDeviceName(0, nullptr, 10));
    EXPECT_FALSE(k.RenameDevice(0, nullptr));
    EXPECT_EQ(k.SM_GetIndex(nullptr, &motor, "M", nullptr, -1), 0);
    EXPECT_EQ(k.SM_GetIndex(&dev, nullptr, "M", nullptr, -1), 0);
    EXPECT_EQ(k.SM_GetIndex(&dev, &motor, nullptr, nullptr, -1), 0);
    EXPECT_EQ(dev, 7u);
    EXPECT_EQ(motor, 7u);
    EXPECT_EQ(k.SM_GetType(0, 0, nullptr, 10), -123) << "the code without its name; -1 is failure";
    EXPECT_FALSE(k.SM_GetInfo(0, 0, nullptr));
    EXPECT_FALSE(k.SM_GetInfoInAll(0, nullptr));
    EXPECT_EQ(k.INF_GetMTypeName(0x85, nullptr), 10) << "never fails";
    char name[8];
    EXPECT_TRUE(k.GetDeviceName(0, name, sizeof name)) << "the device is fine";
}

}  // namespace
