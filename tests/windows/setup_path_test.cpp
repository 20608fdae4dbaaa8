// SM_Setup and SMN_Setup without a caller's record: the setup dialog runs
// modally, its record is stored and saved, and DlgMotorSetup refers to the
// dialog only while it runs. A controller on the simulated bus, so that the
// save (EEPROM name, then file) really happens.
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "FormsTestUtil.h"
#include "Hardware.h"
#include "Msetup.h"
#include "Windows.h"
#include "ftsim.h"
#include "kelvane.h"
#include "msgloop.h"

namespace fs = std::filesystem;
using namespace forms;
using namespace formstest;

namespace {

SMotorInfo Record(const char* name, uint8_t address) {
    SMotorInfo m;
    std::memset(&m, 0, sizeof m);
    std::strncpy(m.MotorName, name, 9);
    m.Address = address;
    m.Type = 0x85;
    m.Coefficient = 1.0f;
    m.Accel = 20;
    m.MinStepTime = 5;
    m.MaxStepTime = 50;
    return m;
}

class SetupPath : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterKelvaneWindows();
        root = fs::temp_directory_path() / ("kelvane-setup-path-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        oldCwd = fs::current_path();
        fs::current_path(root / "run");
        ftsim::SetBusPath((root / "bus").string());
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "SP1";
        ASSERT_TRUE(ftsim::Plug(spec));
        ASSERT_EQ(RefreshDevices(), 1);
        DeviceList.Item(0)->ReconnectTimer->SetEnabled(false);
    }
    void TearDown() override {
        CloseAllDevices();
        fs::current_path(oldCwd);
        ftsim::SetBusPath("");
        fs::remove_all(root);
    }

    static TDlgMotorSetup* Dialog() { return static_cast<TDlgMotorSetup*>(DlgMotorSetup); }

    // Runs SM_Setup(dev, motor, NULL) with the user's steps inside the dialog.
    int Setup(int motor, std::vector<Step> steps) {
        return DriveModal([] { return static_cast<TForm*>(Dialog()); },
                          [motor] { return SM_Setup(0, motor, nullptr); }, std::move(steps));
    }

    fs::path root, oldCwd;
    BoxRecorder boxes;
};

TEST_F(SetupPath, AcceptedDialogAddsTheMotorAndSaves) {
    void* seen = nullptr;
    const int slot = Setup(-1, {[&] {
                                   seen = DlgMotorSetup;
                                   TypeInto(Dialog()->EBName, "Lift");
                                   Click(Dialog()->AddressRadios[2]->Widget());
                                   PressKey(Qt::Key_Return);
                               }});
    EXPECT_EQ(slot, 0);
    EXPECT_NE(seen, nullptr) << "DlgMotorSetup refers to the dialog while it runs";
    EXPECT_EQ(DlgMotorSetup, nullptr);
    SMotorInfo info;
    ASSERT_TRUE(SM_GetInfo(0, 0, &info));
    EXPECT_STREQ(info.MotorName, "Lift");
    EXPECT_EQ(+info.Address, 3);
    EXPECT_TRUE(fs::exists(root / "run" / "configs" / "SP1.hws"));
    std::vector<uint8_t> eeprom;
    ASSERT_TRUE(ftsim::GetEeprom("SP1", &eeprom));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(eeprom.data())), "QARN-TEVO0") << "the name was saved too";
}

TEST_F(SetupPath, CancelledDialogChangesNothing) {
    EXPECT_EQ(Setup(-1, {[] { PressKey(Qt::Key_Escape); }}), -1);
    EXPECT_EQ(DlgMotorSetup, nullptr);
    EXPECT_EQ(SM_GetCount(0), 0);
    EXPECT_FALSE(fs::exists(root / "run" / "configs"));
    // A call with a caller's record deletes no dialog and runs none.
    const SMotorInfo record = Record("A", 1);
    EXPECT_EQ(SM_Setup(0, -1, &record), 0);
    EXPECT_EQ(DlgMotorSetup, nullptr);
}

TEST_F(SetupPath, SecondUnplugedMotorIsRefusedAfterTheDialogCloses) {
    const SMotorInfo unplugged = Record("Spare", 0);
    ASSERT_EQ(SM_Setup(0, -1, &unplugged), 0);
    const int slot = Setup(-1, {[] {
                                    TypeInto(Dialog()->EBName, "Other");
                                    Click(Dialog()->AddressRadios[7]->Widget());  // "U"
                                    PressKey(Qt::Key_Return);
                                }});
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(SM_GetCount(0), 1);
    EXPECT_EQ(DlgMotorSetup, nullptr);
}

TEST_F(SetupPath, SetupByNameEditsThatMotor) {
    const SMotorInfo a = Record("A", 1);
    const SMotorInfo b = Record("B", 2);
    ASSERT_EQ(SM_Setup(0, -1, &a), 0);
    ASSERT_EQ(SM_Setup(0, -1, &b), 1);
    int shownIndex = -2;
    const bool accepted =
        DriveModal([] { return static_cast<TForm*>(Dialog()); }, [] { return SMN_Setup("B") ? 1 : 0; },
                   {[&] {
                       shownIndex = Dialog()->MotorIndex;
                       TypeInto(Dialog()->EBLen, "250");
                       PressKey(Qt::Key_Return);
                   }}) == 1;
    EXPECT_TRUE(accepted);
    EXPECT_EQ(shownIndex, 1);
    SMotorInfo info;
    ASSERT_TRUE(SM_GetInfo(0, 1, &info));
    EXPECT_EQ(+info.Length, 250);
    EXPECT_FALSE(SMN_Setup("nobody"));
    EXPECT_EQ(DlgMotorSetup, nullptr);
}

// The dialog's OK goes to the motor it was opened for. When the slot holds
// another motor by then (the program removed the motor, or removed it and
// added one of the same name), SM_Setup returns -1 and changes nothing, the
// file included; an edit of the same motor meanwhile does not make it
// another one, and a controller closed and opened again reads its motors
// anew.
TEST_F(SetupPath, OkWritesOverNoMotorThatCameIntoTheSlotMeanwhile) {
    const SMotorInfo x = Record("X", 1);
    const SMotorInfo y = Record("Y", 2);
    SMotorInfo otherX = Record("X", 5);
    otherX.Length = 555;
    SMotorInfo editedX = x;
    editedX.Length = 777;
    const struct {
        const char* what;
        std::function<void()> meanwhile;
        int result;
        const char* name;  // slot 0 afterwards
        int length;
    } cases[] = {
        {"nothing", [] {}, 0, "X", 250},
        {"X removed, Y moved into its slot", [] { SM_Remove(0, 0); }, -1, "Y", 0},
        {"both removed, another X added",
         [&] {
             SM_Remove(0, 0);
             SM_Remove(0, 0);
             SM_Setup(0, -1, &otherX);
         },
         -1, "X", 555},
        {"X's record changed by a caller", [&] { SM_Setup(0, 0, &editedX); }, 0, "X", 250},
        {"the controller closed and opened again",
         [] {
             CloseDevice(0);
             OpenDevice(0);
         },
         -1, "X", 0},
    };
    const fs::path file = root / "run" / "configs" / "SP1.hws";
    auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        while (SM_GetCount(0) > 0) ASSERT_TRUE(SM_Remove(0, 0));
        ASSERT_EQ(SM_Setup(0, -1, &x), 0);
        ASSERT_EQ(SM_Setup(0, -1, &y), 1);
        std::string before;
        const int result = Setup(0, {[&] {
                                         TypeInto(Dialog()->EBLen, "250");
                                         c.meanwhile();
                                         before = bytes();
                                         PressKey(Qt::Key_Return);
                                     }});
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(DlgMotorSetup, nullptr);
        SMotorInfo info;
        ASSERT_TRUE(SM_GetInfo(0, 0, &info));
        EXPECT_STREQ(info.MotorName, c.name);
        EXPECT_EQ(+info.Length, c.length);
        if (c.result < 0) {
            EXPECT_EQ(bytes(), before) << "nothing saved";
        }
    }
}

// A new motor goes to the controller the dialog was opened for, not to one
// that has taken its place in the device list meanwhile.
TEST_F(SetupPath, ANewMotorGoesToNoOtherControllerAtTheIndex) {
    ftsim::PlugSpec spec;
    spec.description = "QARN-TEVO";
    spec.serial = "SP2";
    ASSERT_TRUE(ftsim::Plug(spec));
    const int result = Setup(-1, {[] {
                                      TypeInto(Dialog()->EBName, "New");
                                      CloseAllDevices();
                                      ftsim::Unplug("SP1");
                                      RefreshDevices();
                                      PressKey(Qt::Key_Return);
                                  }});
    EXPECT_EQ(result, -1);
    char serial[64] = {};
    ASSERT_TRUE(GetDeviceSernum(0, serial, sizeof serial));
    EXPECT_STREQ(serial, "SP2");
    EXPECT_EQ(SM_GetCount(0), 0);
}

TEST_F(SetupPath, BadIndicesOpenNoDialog) {
    EXPECT_EQ(SM_Setup(1, -1, nullptr), -1);
    EXPECT_EQ(SM_Setup(0, 0, nullptr), -1) << "slot equal to the motor count";
    EXPECT_EQ(DlgMotorSetup, nullptr);
}

}  // namespace
