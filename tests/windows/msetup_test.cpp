// The motor setup dialog, driven through its controls as a user would, with
// controllers put into the device list directly.
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "FormsTestUtil.h"
#include "Hardware.h"
#include "Msetup.h"
#include "Windows.h"
#include "msgloop.h"
#include "kelvane.h"

using namespace forms;
using namespace formstest;

namespace {

// Fields of the packed record are read through a unary plus: a copy, as a
// reference to them would be misaligned.
SMotorInfo Motor(const char* name, uint8_t address, uint8_t type = 0x88) {
    SMotorInfo m;
    // Zeroing the whole record first leaves every field this helper does not set, such as
    // StartPosition and HalfSteps, at zero, and gives a name shorter than MotorName its
    // terminating zero byte.
    std::memset(&m, 0, sizeof m);
    // At most sizeof MotorName bytes are copied and no terminator is written here, so a short name
    // ends at the zeroes left by memset.
    std::memcpy(m.MotorName, name, std::min(std::strlen(name), sizeof m.MotorName));
    m.Address = address;
    m.Type = type;
    // These defaults reappear in the expectations below: with Coefficient 1 the shown length
    // equals Length, and Accel 20, MinStepTime 5 and MaxStepTime 50 match the tags the
    // whole-number fields end with.
    m.Length = 1000;
    m.Coefficient = 1.0f;
    m.Accel = 20;
    m.MinStepTime = 5;
    m.MaxStepTime = 50;
    return m;
}

// Each test fills the global DeviceList through AddController, opens one dialog through Open and
// drives it through Run. TearDown frees whatever dialog_ still points to and empties the list, so
// a test that opens several dialogs must free and null dialog_ after each one.
class MotorSetup : public ::testing::Test {
protected:
    void TearDown() override {
        // Only the dialog still recorded is freed; the loops below null dialog_ after freeing, so
        // no dialog is freed twice.
        if (dialog_) dialog_->Free();
        // IsOpen is cleared on every listed device, undoing the true set by AddController, before
        // Clear empties the list for the next test.
        for (uint32_t i = 0; i < DeviceList.Count; ++i) DeviceList.Item(i)->IsOpen = false;
        DeviceList.Clear();
    }

    // An open controller in the device list with these motors in its slots;
    // its reconnect timer is off, so that nothing probes the missing USB.
    USBDriver* AddController(const std::vector<SMotorInfo>& motors) {
        // The second name takes the list's current count, giving T0, T1 and so on, so controllers
        // added in one test differ.
        auto* device = new USBDriver("QARN-TEVO", "T" + std::to_string(DeviceList.Count));
        device->ReconnectTimer->SetEnabled(false);
        // Slot i receives motors[i]. MotorCount says how many slots are filled: with one motor,
        // asking for slot 3 gives the load error tested below.
        for (size_t i = 0; i < motors.size(); ++i) device->Config.MotorSlots[i] = motors[i];
        device->MotorCount = static_cast<uint32_t>(motors.size());
        device->IsOpen = true;
        DeviceList.Add(device);
        return device;
    }

    // device indexes DeviceList; motor is a slot number, or -1 for a new motor, which starts from
    // the form's own defaults. The pointer is kept in dialog_ for TearDown.
    TDlgMotorSetup* Open(int device, int motor) {
        dialog_ = new TDlgMotorSetup(nullptr, device, motor);
        return dialog_;
    }
    // The steps run in order while the dialog is modal; the result is the dialog's modal result,
    // which the tests compare with mrOk or mrCancel.
    int Run(std::vector<Step> steps) { return RunModal(dialog_, std::move(steps)); }

    // A user's actions on the dialog.
    void Type(TEdit* edit, const std::string& text) { TypeInto(edit, text); }
    // Return works as the OK button but leaves the focus where it is, so the focused field's exit
    // check does not run (see EnterRunsNoExitCheckSoAccelerationZeroIsStored).
    void Ok() { PressKey(Qt::Key_Return); }
    // Picks a type by keyboard as a user would: focus the combo, Home to the first item, then Down
    // once per item up to the wanted index.
    void ChooseType(const char* name) {
        const int index = dialog_->CBTyp->Items()->IndexOf(name);
        // A name missing from the list fails here; an ASSERT in a void helper returns from
        // ChooseType only, so the calling step carries on.
        ASSERT_GE(index, 0) << name;
        dialog_->CBTyp->SetFocus();
        PressKey(Qt::Key_Home);
        for (int i = 0; i < index; ++i) PressKey(Qt::Key_Down);
        // Confirms that the key presses landed on the intended item, e.g. index 3 needs Home and
        // three Downs.
        ASSERT_EQ(dialog_->CBTyp->ItemIndex(), index);
    }

    // The texts of the recorded message boxes, in the order recorded; an empty vector means that
    // no box was shown.
    std::vector<std::string> BoxTexts() const { return boxes.Texts(); }

    // Records the message boxes the dialog raises; tests Clear it so that only the boxes of one
    // action are compared.
    BoxRecorder boxes;
    TDlgMotorSetup* dialog_ = nullptr;
};

}  // namespace

// ---- the address selector ---------------------------------------------------------

TEST_F(MotorSetup, AddressesInUseAreGreyedExceptTheEditedMotorsOwn) {
    // Left takes address 2 and Right address 5. Column c stands for address c+1, so while slot 1
    // (Right) is edited, column 1 is greyed as Left's and column 4 is checked as Right's own.
    AddController({Motor("Left", 2), Motor("Right", 5)});
    TDlgMotorSetup* d = Open(0, 1);
    EXPECT_EQ(Run({[&] {
                  for (int column = 0; column < 8; ++column) {
                      SCOPED_TRACE(column);
                      // Only column 1 is greyed: the edited motor's own address stays selectable.
                      const bool greyed = column == 1;
                      EXPECT_EQ(d->AddressRadios[column]->Enabled(), !greyed);
                      EXPECT_EQ(d->AddressLabels[column]->Enabled(), !greyed);
                      EXPECT_EQ(d->AddressRadios[column]->Checked(), column == 4);
                  }
                  // A used column's radio and panel both carry the using motor's name as their
                  // hint, and the last column's radio carries "Unplugged".
                  EXPECT_EQ(d->AddressRadios[1]->Hint(), "Left");
                  EXPECT_EQ(d->AddressPanels[1]->Hint(), "Left");
                  EXPECT_EQ(d->AddressRadios[4]->Hint(), "Right");
                  EXPECT_EQ(d->AddressPanels[4]->Hint(), "Right");
                  EXPECT_EQ(d->AddressRadios[7]->Hint(), "Unplugged");
                  // The radios' tags are the addresses they store: 1 for the first column, 0 for
                  // the last, unplugged one.
                  EXPECT_EQ(d->AddressRadios[0]->Tag(), 1);
                  EXPECT_EQ(d->AddressRadios[7]->Tag(), 0);
                  // Escape closes the dialog with mrCancel.
                  PressKey(Qt::Key_Escape);
              }}),
              mrCancel);
}

TEST_F(MotorSetup, ANewMotorOnAFullControllerCanOnlyBeUnplugged) {
    // Seven motors take addresses 1 to 7, so every addressed column is in use.
    std::vector<SMotorInfo> seven;
    for (uint8_t a = 1; a <= 7; ++a) seven.push_back(Motor(("M" + std::to_string(a)).c_str(), a));
    USBDriver* device = AddController(seven);
    device->Motors[0].Position = 300;  // no business of a new motor
    TDlgMotorSetup* d = Open(0, -1);
    EXPECT_EQ(Run({[&] {
                  // A new motor has no column of its own, so all seven addressed columns are
                  // disabled and only the unplugged column stays enabled.
                  for (int column = 0; column < 7; ++column) EXPECT_FALSE(d->AddressRadios[column]->Enabled());
                  EXPECT_TRUE(d->AddressRadios[7]->Enabled());
                  // Nothing is checked for a new motor, so OK with no choice stores address 0.
                  for (const TRadioButton* radio : d->AddressRadios) EXPECT_FALSE(radio->Checked());
                  Ok();
              }}),
              mrOk);
    // The new record takes the form's defaults rather than any slot's: type 0, an empty name,
    // coefficient 1, length 5 (the helper's records use 1000), accel 20, and step times 5 and 50.
    EXPECT_EQ(+d->Info.Address, 0);
    EXPECT_EQ(+d->Info.Type, 0);
    EXPECT_STREQ(d->Info.MotorName, "");
    EXPECT_EQ(+d->Info.Coefficient, 1.0f);
    EXPECT_EQ(+d->Info.Length, 5);
    EXPECT_EQ(+d->Info.Accel, 20);
    EXPECT_EQ(+d->Info.MinStepTime, 5);
    EXPECT_EQ(+d->Info.MaxStepTime, 50);
    // The Position of 300 given to motor 0 does not reach the new record's PositionValue.
    EXPECT_EQ(+d->Info.PositionValue, 0.0f);
    EXPECT_EQ(+d->Info.ZeroValue, 0.0f);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(MotorSetup, ChoosingAnotherColumnStoresItsAddress) {
    AddController({Motor("Left", 2)});
    // Left sits at address 2, column 1.
    TDlgMotorSetup* d = Open(0, 0);
    // Clicking column 6 stores address 7, one more than the column index.
    EXPECT_EQ(Run({[&] { Click(d->AddressRadios[6]->Widget()); },
                   [&] {
                       // The radios are exclusive: the old column is unchecked once another is
                       // clicked.
                       EXPECT_FALSE(d->AddressRadios[1]->Checked());
                       Ok();
                   }}),
              mrOk);
    EXPECT_EQ(+d->Info.Address, 7);
}

TEST_F(MotorSetup, TabWalksTheFieldsInTheFormsOrder) {
    // The address selector is one tab stop: the checked address, or for a
    // new motor the first free one. The up-downs are none; the check boxes
    // are disabled for a new motor's type "None".
    const struct {
        int motor;
        std::vector<std::string> order;
    } cases[] = {
        {0,
         {"CBTyp", "EBCoef", "EBOffset", "EBLen", "EBAccel", "EBMin", "EBMax", "Button1", "Button2", "EBName",
          "ChSteps", "ChFix", "Address3", "CBTyp"}},
        {-1,
         {"CBTyp", "EBCoef", "EBOffset", "EBLen", "EBAccel", "EBMin", "EBMax", "Button1", "Button2", "EBName",
          "Address1", "CBTyp"}},
    };
    // Lift uses address 3, so the selector's stop is Address3 while it is edited, and Address1,
    // the first free column, for a new motor.
    AddController({Motor("Lift", 3, 0x85)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motor);
        TDlgMotorSetup* d = Open(0, c.motor);
        std::vector<std::string> visited;
        EXPECT_EQ(Run({[&] {
                      // The active control is recorded before each Tab, so the first entry shows
                      // CBTyp holding the initial focus and the last one shows the wrap back to
                      // CBTyp.
                      for (size_t i = 0; i < c.order.size(); ++i) {
                          // "?" marks a moment when no control was active.
                          visited.push_back(d->ActiveControl() ? d->ActiveControl()->Name() : "?");
                          PressKey(Qt::Key_Tab);
                      }
                      PressKey(Qt::Key_Escape);
                  }}),
                  mrCancel);
        EXPECT_EQ(visited, c.order);
        // Freed and nulled here, so the next case opens a fresh dialog and TearDown does not free
        // this one again.
        dialog_->Free();
        dialog_ = nullptr;
    }
    // Walking the fields with Tab raises no message box.
    EXPECT_TRUE(boxes.Boxes().empty());
}

// The address by keyboard alone: Shift+Tab from the first field reaches the
// selector, the last stop; the arrows move among the free columns, round the
// end, and check the column they reach; Space checks the focused one.
TEST_F(MotorSetup, TheAddressIsChosenByKeyboardAlone) {
    const struct {
        const char* what;
        int motor;  // slot edited; -1: a new motor
        std::vector<Qt::Key> keys;
        const char* reached;  // the column that Shift+Tab reaches
        int address;          // stored by OK
    } cases[] = {
        {"new motor, no choice", -1, {}, "Address3", 0},
        {"new motor, Space", -1, {Qt::Key_Space}, "Address3", 3},
        {"new motor, Right over the used 4", -1, {Qt::Key_Right}, "Address3", 5},
        {"new motor, Left round the end", -1, {Qt::Key_Left, Qt::Key_Left}, "Address3", 7},
        {"new motor, Down to the last", -1, {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}, "Address3", 0},
        {"edited motor from its own column", 2, {Qt::Key_Right, Qt::Key_Right}, "Address4", 6},
        {"edited motor, Up", 2, {Qt::Key_Up}, "Address4", 3},
    };
    // Addresses 1, 2 and 4 are used; the free columns, in order, are 3, 5, 6, 7 and the unplugged
    // one, which stores 0.
    AddController({Motor("A", 1), Motor("B", 2), Motor("C", 4)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TDlgMotorSetup* d = Open(0, c.motor);
        std::string reached;
        EXPECT_EQ(Run({[&] {
                      // The focused widget is the first field, CBTyp, so Shift+Tab wraps back to
                      // the last stop, the address selector.
                      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
                      reached = d->ActiveControl() ? d->ActiveControl()->Name() : "?";
                      // Traces: for a new motor Address3 is reached unchecked, so OK alone stores
                      // 0. Right skips the used 4 and gives 5. The first Left wraps from 3 to the
                      // unplugged column and the second gives 7. Four Downs go 5, 6, 7, then
                      // unplugged. Editing C starts at its own 4: two Rights give 5 and 6, and Up
                      // gives 3.
                      for (Qt::Key key : c.keys) PressKey(key);
                      Ok();
                  }}),
                  mrOk);
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(+d->Info.Address, c.address);
        dialog_->Free();
        dialog_ = nullptr;
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

// ---- type, units and check boxes ------------------------------------------------------

TEST_F(MotorSetup, TheTypeDecidesUnitsAndWhetherTheCheckBoxesCount) {
    const struct {
        const char* type;
        bool boxes;
        const char* unit;
    } cases[] = {
        {"R (4wires)", true, "deg"},        {"X (synchron)", true, "mm"},      {"None", false, "mm"},
        {"X (2wires)", false, "mm"},        {"X block (2wires)", false, "mm"}, {"Z block (4wires)", true, "mm"},
        {"R block (synchron)", true, "deg"}, {"R (2wires)", false, "deg"},
    };
    // Arm is loaded with type 0x01, and OK at the end stores 0x01 after "X (2wires)" was chosen
    // last.
    AddController({Motor("Arm", 1, 0x01)});
    TDlgMotorSetup* d = Open(0, 0);
    std::vector<Step> steps;
    for (const auto& c : cases) {
        // Each step copies its case, because Run executes the steps after this loop. In this table
        // the R types give deg and the X, Z and "None" types give mm; the check boxes are enabled
        // only for the 4-wire and synchron types.
        steps.push_back([&, c] {
            SCOPED_TRACE(c.type);
            ChooseType(c.type);
            EXPECT_EQ(d->ChSteps->Enabled(), c.boxes);
            EXPECT_EQ(d->ChFix->Enabled(), c.boxes);
            // The coefficient label joins "step/" and the unit, e.g. "step/deg" for an R type,
            // while the start and length labels show the unit alone.
            EXPECT_EQ(d->LbCoeff->Caption(), std::string("step/") + c.unit);
            EXPECT_EQ(d->LbStart->Caption(), c.unit);
            EXPECT_EQ(d->LbLength->Caption(), c.unit);
        });
    }
    // A half-step box checked under a 4-wire type still counts under a
    // 2-wire one.
    steps.push_back([&] {
        ChooseType("X (4wires)");
        // ChSteps is checked while it is enabled; switching to a 2-wire type disables the box
        // without clearing it, and OK stores HalfSteps 1.
        Click(d->ChSteps->Widget());
        ChooseType("X (2wires)");
        EXPECT_FALSE(d->ChSteps->Enabled());
        EXPECT_TRUE(d->ChSteps->Checked());
        Ok();
    });
    EXPECT_EQ(Run(steps), mrOk);
    EXPECT_EQ(+d->Info.Type, 0x01);
    EXPECT_EQ(+d->Info.HalfSteps, 1);
}

// ---- a record shown and stored back -------------------------------------------------------

TEST_F(MotorSetup, ALoadedRecordShowsAndComesBackUnchangedByOk) {
    const struct {
        const char* what;
        int32_t length;
        float coefficient;
        uint16_t minTime, maxTime;
        const char* lengthText;
        const char* coefficientText;
        const char* minText;
        const char* maxText;
        int32_t storedLength;
        uint16_t storedMin, storedMax;
    } cases[] = {
        {"a third", 1000, 3.0f, 5, 50, "333.333", "3", "5", "50", 999, 5, 50},
        {"six digits", 1234567, 1.0f, 5, 50, "1.23457e+06", "1", "5", "50", 1234570, 5, 50},
        {"a tenth", 50, 0.1f, 5, 50, "500", "0.1", "5", "50", 50, 5, 50},
        {"step times out of range", 10, 1.0f, 0, 40000, "10", "1", "1", "1", 10, 1, 1},
        {"step times above the range", 10, 1.0f, 20000, 20000, "10", "1", "10000", "10000", 10, 10000, 10000},
    };
    // Each case adds its own controller, so Open uses the last index; the controllers of earlier
    // cases stay until TearDown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SMotorInfo m = Motor("Lift", 3, 0x85);
        m.Length = c.length;
        m.Coefficient = c.coefficient;
        m.MinStepTime = c.minTime;
        m.MaxStepTime = c.maxTime;
        m.StartPosition = -2.5f;
        m.HalfSteps = 1;
        USBDriver* device = AddController({m});
        device->Motors[0].Position = 40;
        device->Motors[0].Zero = 10;
        TDlgMotorSetup* d = Open(static_cast<int>(DeviceList.Count) - 1, 0);
        EXPECT_EQ(Run({[&] {
                      EXPECT_EQ(d->EBName->Text(), "Lift");
                      // The loaded type 0x85 is shown as "X (4wires)".
                      EXPECT_EQ(d->CBTyp->Text(), "X (4wires)");
                      // The length is shown as Length / Coefficient with six significant digits
                      // and stored back as the shown number times the coefficient, cut to an
                      // integer. 1000 / 3 shows 333.333, and 333.333 * 3 = 999.999 stores 999;
                      // 1234567 shows 1.23457e+06 and stores 1234570; 50 / 0.1 shows 500 and
                      // stores 50.
                      EXPECT_EQ(d->EBLen->Text(), c.lengthText);
                      EXPECT_EQ(d->EBCoef->Text(), c.coefficientText);
                      EXPECT_EQ(d->EBOffset->Text(), "-2.5");
                      // Step times are shown within 1 to 10000: the loaded 0 and 40000 both show
                      // 1, 20000 shows 10000, and OK stores what is shown.
                      EXPECT_EQ(d->EBMin->Text(), c.minText);
                      EXPECT_EQ(d->EBMax->Text(), c.maxText);
                      EXPECT_TRUE(d->ChSteps->Checked());
                      EXPECT_FALSE(d->ChFix->Checked());
                      Ok();
                  }}),
                  mrOk);
        EXPECT_EQ(+d->Info.Length, c.storedLength);
        EXPECT_EQ(+d->Info.Coefficient, c.coefficient);
        EXPECT_EQ(+d->Info.MinStepTime, c.storedMin);
        EXPECT_EQ(+d->Info.MaxStepTime, c.storedMax);
        EXPECT_EQ(+d->Info.StartPosition, -2.5f);
        EXPECT_EQ(+d->Info.Address, 3);
        EXPECT_EQ(+d->Info.Type, 0x85);
        EXPECT_EQ(+d->Info.HalfSteps, 1);
        // The controller's Position and Zero for this motor come back divided by the coefficient,
        // e.g. 40 / 3 and 10 / 3 for the first case.
        EXPECT_EQ(+d->Info.PositionValue, 40.0f / c.coefficient);
        EXPECT_EQ(+d->Info.ZeroValue, 10.0f / c.coefficient);
        EXPECT_TRUE(boxes.Boxes().empty());
        dialog_->Free();
        dialog_ = nullptr;
    }
}

TEST_F(MotorSetup, ARecordWithoutCoefficientShowsLengthZeroAndIsNotAcceptedSo) {
    SMotorInfo m = Motor("Zero", 1);
    m.Coefficient = 0;
    AddController({m});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] {
                       // With a zero coefficient the length is shown as 0 instead of being
                       // divided.
                       EXPECT_EQ(d->EBLen->Text(), "0");
                       EXPECT_EQ(d->EBCoef->Text(), "0");
                       Ok();
                   },
                   [&] {
                       // The refused OK has put 1 into the coefficient field, so the second OK
                       // passes.
                       EXPECT_EQ(d->EBCoef->Text(), "1");
                       Ok();
                   }}),
              mrOk);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Coefficient must be different from zero!"}));
    EXPECT_EQ(+d->Info.Coefficient, 1.0f);
}

TEST_F(MotorSetup, AnUnloadableMotorIsReportedAndTheFormsValuesStand) {
    AddController({Motor("Only", 1)});
    // Slot 3 cannot be loaded from a controller holding one motor.
    TDlgMotorSetup* d = Open(0, 3);
    EXPECT_EQ(Run({[&] {
                  // The form's defaults stand: length 5 and no address checked.
                  EXPECT_EQ(d->EBLen->Text(), "5");
                  for (const TRadioButton* radio : d->AddressRadios) EXPECT_FALSE(radio->Checked());
                  Ok();
              }}),
              mrOk);
    // Exactly one box: the load error with caption "Error", owned by the dialog's handle, with an
    // OK button and the error icon.
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Can't load motor info!");
    EXPECT_EQ(boxes.Boxes()[0].caption, "Error");
    EXPECT_EQ(boxes.Boxes()[0].owner, d->Handle());
    EXPECT_EQ(boxes.Boxes()[0].type, MB_OK | MB_ICONERROR);
    // OK stores the form's values, including address 0.
    EXPECT_EQ(+d->Info.Length, 5);
    EXPECT_EQ(+d->Info.Address, 0);
}

TEST_F(MotorSetup, CancelLeavesTheRecordAsLoaded) {
    AddController({Motor("Keep", 4)});
    TDlgMotorSetup* d = Open(0, 0);
    // Button2 is the cancel button; the typed name never reaches Info, and Accepted stays false.
    EXPECT_EQ(Run({[&] { Type(d->EBName, "Changed"); }, [&] { Click(d->Button2->Widget()); }}), mrCancel);
    EXPECT_STREQ(d->Info.MotorName, "Keep");
    EXPECT_FALSE(d->Accepted);
}

TEST_F(MotorSetup, ANameTakesNineCharactersAndItsTerminator) {
    AddController({Motor("Old", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    // Eleven letters are typed; the field stops at nine.
    EXPECT_EQ(Run({[&] { Type(d->EBName, "ABCDEFGHIJK"); },
                   [&] {
                       EXPECT_EQ(d->EBName->Text(), "ABCDEFGHI");
                       Ok();
                   }}),
              mrOk);
    // Comparing ten bytes also checks the zero stored after the ninth letter.
    EXPECT_EQ(std::string(d->Info.MotorName, 10), std::string("ABCDEFGHI\0", 10));
}

// The nine are bytes of the record: typing stops before a character whose
// UTF-8 bytes would not fit, so what the field shows is what is stored.
TEST_F(MotorSetup, ANameTypedInUtf8TakesWhatFitsInItsNineBytes) {
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"Abcdefgh\xC3\xA4", "Abcdefgh"},                          // the ninth byte would cut the a-umlaut
        {"\xE2\x82\xACuro\xE2\x82\xAC", "\xE2\x82\xACuro\xE2\x82\xAC"},  // nine bytes exactly
        {"Gr\xC3\xB6\xC3\x9F" "enma\xC3\x9F", "Gr\xC3\xB6\xC3\x9F" "enm"},      // nine characters, twelve bytes
    };
    AddController({Motor("Old", 1)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TDlgMotorSetup* d = Open(0, 0);
        // By byte count, the first case types ten bytes and keeps eight, the second types exactly
        // nine, and the third types twelve and keeps its first nine.
        EXPECT_EQ(Run({[&] { Type(d->EBName, c.typed); },
                       [&] {
                           EXPECT_EQ(d->EBName->Text(), c.kept);
                           Ok();
                       }}),
                  mrOk);
        // Info's name, read up to its terminator, holds exactly the bytes the field kept.
        EXPECT_EQ(std::string(d->Info.MotorName), c.kept);
        dialog_->Free();
        dialog_ = nullptr;
    }
}

// A name the user leaves alone is stored as it was, also where its bytes are
// no UTF-8 (shown as Latin-1, or with a mark for a cut character): the
// by-name functions still find the motor after an OK.
TEST_F(MotorSetup, ANameLeftAloneKeepsItsBytes) {
    const char* names[] = {"Pr\xFC" "fung", "Abcdefgh\xC3", "Pr\xC3\xBC" "fung"};
    // The three names fill slots 0 to 2 with addresses 1 to 3.
    AddController({Motor(names[0], 1), Motor(names[1], 2), Motor(names[2], 3)});
    for (int motor = 0; motor < 3; ++motor) {
        SCOPED_TRACE(names[motor]);
        TDlgMotorSetup* d = Open(0, motor);
        // OK without any edit must write back the loaded bytes, even those that are not UTF-8.
        EXPECT_EQ(Run({[&] { Ok(); }}), mrOk);
        EXPECT_EQ(std::string(d->Info.MotorName), names[motor]);
        dialog_->Free();
        dialog_ = nullptr;
    }
}

// ---- checks while editing ----------------------------------------------------------------

TEST_F(MotorSetup, NumberCheckOnEveryChangeOfCoefficientOffsetAndLength) {
    const struct {
        const char* typed;
        bool complaint;
    } cases[] = {{"-", true}, {".", true}, {"", false}, {"  ", false}, {"12abc", false}, {"3.5", false}};
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    std::vector<Step> steps;
    // The same six inputs go first to the length field and then to the start field; a pointer to
    // the member lets each step find the field when it runs.
    for (TEdit** edit : {&d->EBLen, &d->EBOffset}) {
        for (const auto& c : cases) {
            steps.push_back([&, edit, c] {
                SCOPED_TRACE(c.typed);
                boxes.Clear();
                d->SetActiveControl(*edit);
                // Ctrl+A and Delete empty the field; an empty field passes the change check, so no
                // box may appear.
                QTest::keyClick((*edit)->Widget(), Qt::Key_A, Qt::ControlModifier);
                QTest::keyClick((*edit)->Widget(), Qt::Key_Delete);
                EXPECT_TRUE(boxes.Boxes().empty());
                // The check runs on each change as the keys arrive: a lone "-" or "." complains,
                // while spaces and "12abc" do not, and the text stays as typed either way.
                QTest::keyClicks((*edit)->Widget(), c.typed);
                const std::vector<std::string> expected =
                    c.complaint ? std::vector<std::string>{"Value must be number!"} : std::vector<std::string>{};
                EXPECT_EQ(BoxTexts(), expected);
                if (c.complaint) {
                    // Change-check boxes have the caption "Type error" and are owned by the
                    // dialog.
                    EXPECT_EQ(boxes.Boxes()[0].caption, "Type error");
                    EXPECT_EQ(boxes.Boxes()[0].owner, d->Handle());
                }
                EXPECT_EQ((*edit)->Text(), c.typed);
            });
        }
    }
    // At OK the length "12abc" stores its leading 12 (the coefficient is 1), and an empty start
    // stores 0.
    steps.push_back([&] { Type(d->EBLen, "12abc"); });
    steps.push_back([&] { Type(d->EBOffset, ""); });
    steps.push_back([&] { Ok(); });
    EXPECT_EQ(Run(steps), mrOk);
    EXPECT_EQ(+d->Info.Length, 12);
    EXPECT_EQ(+d->Info.StartPosition, 0.0f);
}

// NaN and the infinities scan, but are no number a motor can be set up with.
TEST_F(MotorSetup, NaNAndInfinitiesAreNoNumberForTheChangeCheck) {
    const struct {
        const char* text;
        bool complaint;
    } cases[] = {{"nan", true}, {"-nan", true}, {"inf", true}, {"-infinity", true}, {"1e999", true}, {"1e38", false}};
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] {
                  // SetText triggers the same change check without any keystroke, and here the
                  // coefficient field is checked as well.
                  for (TEdit* edit : {d->EBCoef, d->EBOffset, d->EBLen}) {
                      for (const auto& c : cases) {
                          SCOPED_TRACE(testing::Message() << edit->Name() << " " << c.text);
                          boxes.Clear();
                          edit->SetText(c.text);
                          // "1e999" complains just as the infinities do, while 1e38 passes.
                          EXPECT_EQ(BoxTexts(), c.complaint ? std::vector<std::string>{"Value must be number!"}
                                                            : std::vector<std::string>{});
                          // The text is left as set, even after a complaint.
                          EXPECT_EQ(edit->Text(), c.text);
                      }
                  }
                  PressKey(Qt::Key_Escape);
              }}),
              mrCancel);
}

TEST_F(MotorSetup, LeavingAnEmptyCoefficientComplains) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    // Emptying the coefficient raises no box while typing.
    EXPECT_EQ(Run({[&] { Type(d->EBCoef, ""); },
                   [&] {
                       EXPECT_TRUE(boxes.Boxes().empty());
                       // Leaving the field by Tab runs the zero check: its box is owned by the
                       // dialog, and the field stays empty.
                       PressKey(Qt::Key_Tab);
                       EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Value must be different from zero!"}));
                       EXPECT_EQ(boxes.Boxes()[0].owner, d->Handle());
                       EXPECT_EQ(d->EBCoef->Text(), "");
                       PressKey(Qt::Key_Escape);
                   }}),
              mrCancel);
}

TEST_F(MotorSetup, WholeNumberFieldsAreResetToTheirTagWhenLeftWrong) {
    const struct {
        const char* typed;
        const char* box;  // null: no complaint
    } cases[] = {{"abc", "Value must be integer!"},
                 {"1.5", "Value must be integer!"},
                 {"", "Value must be integer!"},
                 {"0", "Value must be higher then zero!"},
                 {"-5", "Value must be higher then zero!"},
                 {"7", nullptr}};
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    std::vector<Step> steps;
    // For each whole-number field: type the value, clear the boxes so that only the leave check
    // counts, then click the name field to move the focus.
    for (TEdit** edit : {&d->EBAccel, &d->EBMin, &d->EBMax}) {
        for (const auto& c : cases) {
            steps.push_back([&, edit, c] {
                SCOPED_TRACE(std::string((*edit)->Name()) + " " + c.typed);
                Type(*edit, c.typed);
                boxes.Clear();
                Click(d->EBName->Widget());  // the focus moves on
                if (c.box) {
                    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{c.box}));
                    EXPECT_EQ(boxes.Boxes()[0].caption, "Type error");
                    EXPECT_EQ(boxes.Boxes()[0].owner, d->Handle());
                    // A refused value is replaced by the field's Tag as text. 0 and -5 are
                    // integers, but they fail the check that the value be above zero.
                    EXPECT_EQ((*edit)->Text(), IntToStr((*edit)->Tag()));
                } else {
                    EXPECT_TRUE(boxes.Boxes().empty());
                    // The accepted 7 stays as typed.
                    EXPECT_EQ((*edit)->Text(), c.typed);
                }
            });
        }
    }
    steps.push_back([&] { PressKey(Qt::Key_Escape); });
    EXPECT_EQ(Run(steps), mrCancel);
    // The tags end at 20, 5 and 50 even though 7 was accepted in each field, so accepting a typed
    // value leaves the tag unchanged.
    EXPECT_EQ(d->EBAccel->Tag(), 20);
    EXPECT_EQ(d->EBMin->Tag(), 5);
    EXPECT_EQ(d->EBMax->Tag(), 50);
}

TEST_F(MotorSetup, ANegativeStoredAccelerationShowsAndIsResetOnLeaving) {
    SMotorInfo m = Motor("M", 1);
    m.Accel = -5;
    AddController({m});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] {
                       // The loaded -5 is shown as it is; only leaving the field checks it, and
                       // the reset uses the tag 20, not the loaded value.
                       EXPECT_EQ(d->EBAccel->Text(), "-5");
                       Click(d->EBAccel->Widget());
                       Click(d->EBName->Widget());
                       EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Value must be higher then zero!"}));
                       EXPECT_EQ(d->EBAccel->Text(), "20");
                       Ok();
                   }}),
              mrOk);
    EXPECT_EQ(+d->Info.Accel, 20);
}

TEST_F(MotorSetup, TheUpDownStepsTheTypedStepTime) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] {
                       Type(d->EBMin, "999");
                       // Up adds one to the typed number: 999 becomes 1000.
                       QTest::keyClick(d->EBMin->Widget(), Qt::Key_Up);
                       EXPECT_EQ(d->EBMin->Text(), "1000");
                       Type(d->EBMax, "10000");
                       QTest::keyClick(d->EBMax->Widget(), Qt::Key_Up);
                       // At 10000, Up leaves the maximum step time unchanged.
                       EXPECT_EQ(d->EBMax->Text(), "10000");
                       Ok();
                   }}),
              mrOk);
    EXPECT_EQ(+d->Info.MinStepTime, 1000);
    EXPECT_EQ(+d->Info.MaxStepTime, 10000);
}

// ---- the OK-time check --------------------------------------------------------------------

TEST_F(MotorSetup, StepTimesAreComparedAsTypedAndStoredInSixteenBits) {
    const struct {
        const char* minText;
        const char* maxText;
        uint16_t storedMin, storedMax;
    } cases[] = {{"5", "70000", 5, 4464}, {"5", "65540", 5, 4}, {"20", "20", 20, 20}};
    AddController({Motor("M", 1)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxText);
        TDlgMotorSetup* d = Open(0, 0);
        EXPECT_EQ(Run({[&] { Type(d->EBMin, c.minText); }, [&] { Type(d->EBMax, c.maxText); }, [&] { Ok(); }}),
                  mrOk);
        EXPECT_TRUE(boxes.Boxes().empty());
        EXPECT_EQ(+d->Info.MinStepTime, c.storedMin);
        EXPECT_EQ(+d->Info.MaxStepTime, c.storedMax);
        dialog_->Free();
        dialog_ = nullptr;
    }
}

TEST_F(MotorSetup, MinAboveMaxIsRefusedWithBothTimesReset) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    // Button1 is OK; a minimum of 30 above a maximum of 20 is refused.
    EXPECT_EQ(Run({[&] { Type(d->EBMin, "30"); }, [&] { Type(d->EBMax, "20"); },
                   [&] { Click(d->Button1->Widget()); },
                   [&] {
                       // The dialog stays open with Accepted already true. Only the minimum is
                       // reset, to 1, so the next OK passes and stores 1 and 20.
                       EXPECT_TRUE(d->Widget()->isVisible());
                       EXPECT_TRUE(d->Accepted);
                       EXPECT_EQ(d->EBMin->Text(), "1");
                       EXPECT_EQ(d->EBMax->Text(), "20");
                       Ok();
                   }}),
              mrOk);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Max step time must be higher then Min step time!");
    EXPECT_EQ(boxes.Boxes()[0].caption, "Type error");
    // OK-time boxes have no owner, unlike the field checks' boxes, which the dialog owns.
    EXPECT_EQ(boxes.Boxes()[0].owner, nullptr);
    EXPECT_EQ(+d->Info.MinStepTime, 1);
    EXPECT_EQ(+d->Info.MaxStepTime, 20);
}

TEST_F(MotorSetup, AnEmptyCoefficientIsReportedBeforeTheStepTimes) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] { Type(d->EBMin, "30"); }, [&] { Type(d->EBMax, "20"); }, [&] { Type(d->EBCoef, ""); },
                   [&] { Ok(); },
                   [&] {
                       // The coefficient is checked first and alone: its box appears, the field is
                       // reset to 1, and the step times are left as typed until the next OK.
                       EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Coefficient must be different from zero!"}));
                       EXPECT_EQ(boxes.Boxes()[0].owner, nullptr);
                       EXPECT_EQ(d->EBCoef->Text(), "1");
                       EXPECT_EQ(d->EBMin->Text(), "30");
                       Ok();
                   },
                   [&] {
                       // The second OK reports the step times and resets the minimum, so the third
                       // OK closes the dialog; two boxes in all.
                       EXPECT_EQ(boxes.Boxes().back().text, "Max step time must be higher then Min step time!");
                       Ok();
                   }}),
              mrOk);
    EXPECT_EQ(boxes.Boxes().size(), 2u);
}

TEST_F(MotorSetup, EnterRunsNoExitCheckSoAccelerationZeroIsStored) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    // Accel 0 would fail the leave check, but it lies inside the OK-time range 0..127, and Enter
    // keeps the focus in the field, so no box appears.
    EXPECT_EQ(Run({[&] { Type(d->EBAccel, "0"); }, [&] { Ok(); }}), mrOk);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(+d->Info.Accel, 0);
}

TEST_F(MotorSetup, TextsTheRecordCannotHoldAreRefusedAtOk) {
    const struct {
        const char* what;
        // A pointer to member lets each case name the field it types into.
        TEdit* TDlgMotorSetup::*edit;
        const char* typed;
        const char* box;
    } cases[] = {
        {"acceleration above 127", &TDlgMotorSetup::EBAccel, "128", "Acceleration lenght must be in range 0..127!"},
        {"negative acceleration", &TDlgMotorSetup::EBAccel, "-1", "Acceleration lenght must be in range 0..127!"},
        {"length beyond 32 bits", &TDlgMotorSetup::EBLen, "3000000000", "Length is out of range!"},
        {"length below 32 bits", &TDlgMotorSetup::EBLen, "-2200000000", "Length is out of range!"},
        {"length not a number", &TDlgMotorSetup::EBLen, "nan", "Length is out of range!"},
        {"infinite length", &TDlgMotorSetup::EBLen, "inf", "Length is out of range!"},
        {"negative infinite length", &TDlgMotorSetup::EBLen, "-inf", "Length is out of range!"},
        {"start not a number", &TDlgMotorSetup::EBOffset, "nan", "Start position is out of range!"},
        {"infinite start", &TDlgMotorSetup::EBOffset, "inf", "Start position is out of range!"},
        {"negative infinite start", &TDlgMotorSetup::EBOffset, "-inf", "Start position is out of range!"},
        {"start beyond a float", &TDlgMotorSetup::EBOffset, "1e39", "Start position is out of range!"},
        {"start beyond 32 bits", &TDlgMotorSetup::EBOffset, "3000000000", "Start position is out of range!"},
        {"start below 32 bits", &TDlgMotorSetup::EBOffset, "-2200000000", "Start position is out of range!"},
    };
    AddController({Motor("M", 1)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.Clear();
        TDlgMotorSetup* d = Open(0, 0);
        EXPECT_EQ(Run({[&] { Type(d->*c.edit, c.typed); },
                       [&] {
                           boxes.Clear();  // a lone "-" typed on the way complains
                           Ok();
                       },
                       [&] {
                           // Traced ranges: acceleration must lie in 0..127. Length and start fail
                           // on NaN and infinities and on 3000000000 and -2200000000, which lie
                           // beyond the signed 32-bit range; start also fails on 1e39, beyond a
                           // float.
                           EXPECT_EQ(BoxTexts(), (std::vector<std::string>{c.box}));
                           EXPECT_EQ(boxes.Boxes()[0].caption, "Type error");
                           EXPECT_EQ(boxes.Boxes()[0].owner, nullptr);
                           // The refused text stays in the field; Escape then cancels.
                           EXPECT_EQ((d->*c.edit)->Text(), c.typed);
                           PressKey(Qt::Key_Escape);
                       }}),
                  mrCancel);
        dialog_->Free();
        dialog_ = nullptr;
    }
}

TEST_F(MotorSetup, ANonIntegerStepTimeAtCloseIsTheConversionErrorAndTheDialogStays) {
    AddController({Motor("M", 1)});
    TDlgMotorSetup* d = Open(0, 0);
    EXPECT_EQ(Run({[&] { Type(d->EBMin, "abc"); }, [&] { Ok(); },
                   [&] {
                       // Enter left the focus in the field: no exit check ran.
                       EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"'abc' is not a valid integer value."}));
                       // The conversion error comes with the application's title as its caption.
                       EXPECT_EQ(boxes.Boxes()[0].caption, Application()->Title());
                       EXPECT_EQ(d->EBMin->Text(), "abc");
                       // Accepted is set even though the dialog stays open.
                       EXPECT_TRUE(d->Accepted);
                       Type(d->EBMax, "12abc");
                   },
                   [&] {
                       // The exit check of EBMin has run meanwhile; the close box
                       // still runs the OK-time check, as OK was pressed.
                       boxes.Clear();
                       PressCloseBox(d);
                   },
                   [&] {
                       // The close box refuses just as OK would, now with EBMax's conversion
                       // error.
                       EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"'12abc' is not a valid integer value."}));
                       Type(d->EBMax, "40");
                   },
                   [&] { PressCloseBox(d); }}),
              mrCancel);
    // Although the dialog closed through the close box with mrCancel, Info holds the checked
    // values: the minimum back at 5 after EBMin's exit check replaced "abc", and the maximum at
    // 40.
    EXPECT_EQ(+d->Info.MinStepTime, 5);
    EXPECT_EQ(+d->Info.MaxStepTime, 40);
}

// ---- through the library ----------------------------------------------------------------

TEST_F(MotorSetup, SmSetupRunsTheDialogThroughTheWindowHooks) {
    char directory[] = "/tmp/msetup-XXXXXX";
    // mkdtemp replaces the X's in place with a unique name and creates the directory.
    ASSERT_NE(mkdtemp(directory), nullptr);
    // ConfigDirectory points at the temporary directory for this test only, and is cleared at its
    // end.
    std::strncpy(ConfigDirectory, directory, sizeof ConfigDirectory - 1);
    RegisterKelvaneWindows();
    USBDriver* device = AddController({Motor("First", 1), Motor("Second", 2)});
    // DriveModal finds the running dialog through the global DlgMotorSetup, cast to TForm.
    auto current = [] { return static_cast<TForm*>(static_cast<TDlgMotorSetup*>(DlgMotorSetup)); };

    // SM_Setup(0, 1, ...) edits slot 1 of controller 0; cancelled, it returns -1, and the global
    // is null again afterwards.
    EXPECT_EQ(DriveModal(current, [] { return SM_Setup(0, 1, nullptr); }, {[] { PressKey(Qt::Key_Escape); }}), -1);
    EXPECT_EQ(DlgMotorSetup, nullptr);

    DriveModal(current, [] { return SM_Setup(0, 1, nullptr); },
               {[&] {
                    auto* d = static_cast<TDlgMotorSetup*>(DlgMotorSetup);
                    EXPECT_EQ(d->EBName->Text(), "Second");
                    Type(d->EBName, "Renamed");
                },
                [] { PressKey(Qt::Key_Return); }});
    EXPECT_EQ(DlgMotorSetup, nullptr);
    // After Return, the new name sits in slot 1 of the controller's config, and slot 0 is
    // untouched.
    EXPECT_STREQ(device->Config.MotorSlots[1].MotorName, "Renamed");
    EXPECT_STREQ(device->Config.MotorSlots[0].MotorName, "First");

    // Clearing ConfigDirectory and removing the directory undo this test's setup for later tests.
    ConfigDirectory[0] = '\0';
    std::filesystem::remove_all(directory);
}

// ---- a picture for the documentation ----------------------------------------------------------

TEST_F(MotorSetup, Screenshot) {
    SMotorInfo m = Motor("Turntable", 3, 0x88);
    m.Length = 36000;
    m.Coefficient = 100.0f;
    m.Accel = 40;
    m.MinStepTime = 2;
    m.MaxStepTime = 30;
    m.HalfSteps = 1;
    m.AutoRelease = 1;
    // The middle of three motors is edited, so its non-default values fill the form in the
    // picture.
    AddController({Motor("Slide", 1, 0x85), m, Motor("Focus", 6, 0x2A)});
    TDlgMotorSetup* d = Open(0, 1);
    // The picture is written under SCREENSHOT_DIR.
    const std::string path = std::string(SCREENSHOT_DIR) + "/motor-setup.png";
    EXPECT_EQ(Run({[&] {
                  EXPECT_TRUE(SaveScreenshot(d, path));
                  PressKey(Qt::Key_Escape);
              }}),
              mrCancel);
    // A file above 1000 bytes shows that an image was written, not an empty file.
    EXPECT_TRUE(std::filesystem::file_size(path) > 1000);
}
