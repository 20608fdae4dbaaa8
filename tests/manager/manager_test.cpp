// The motor manager window, driven as a user drives it: ShowSetupWin, the
// 500 ms refresh on the message loop's test clock, clicks on its buttons,
// the pop-up menu opened at points of the list, the modal dialogs. Message
// boxes are recorded. Controllers live on a simulated bus in a temporary
// folder, or (for cell texts that the library would not accept as a
// configuration) are put into the device list directly.
#include <QAction>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "FormsTestUtil.h"
#include "Hardware.h"
#include "Hwrename.h"
#include "Kelvanewindow.h"
#include "Msetup.h"
#include "TickTimer.h"
#include "Windows.h"
#include "ftsim.h"
#include "kelvane.h"
#include "msgloop.h"

namespace fs = std::filesystem;
using namespace forms;
using namespace formstest;

namespace {

int64_t testNow = 0;
int64_t TestNow() {
    return testNow;
}

SMotorInfo Motor(const char* name, uint8_t address, uint8_t type = 0x85, float coefficient = 10.0f) {
    SMotorInfo m;
    std::memset(&m, 0, sizeof m);
    std::strncpy(m.MotorName, name, 9);
    m.Address = address;
    m.Type = type;
    m.Length = 100000;
    m.Coefficient = coefficient;
    m.Accel = 2;
    m.MinStepTime = 1;
    m.MaxStepTime = 1;
    return m;
}

constexpr UINT ErrorIcon = MB_ICONERROR;

// Dark pixels (a caption's glyphs) in the left quarter of an entry's row of
// an open menu, as the menu draws itself.
int GlyphPixelsAtRowStart(QMenu* menu, QAction* action) {
    const QImage image = menu->grab().toImage();
    const QRect row = menu->actionGeometry(action);
    int dark = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x < row.left() + row.width() / 4; ++x)
            if (qGray(image.pixel(x, y)) < 110) ++dark;
    return dark;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterKelvaneWindows();
        root = fs::temp_directory_path() / ("kelvane-manager-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        oldCwd = fs::current_path();
        fs::current_path(root / "run");
        ftsim::SetBusPath((root / "bus").string());
        testNow = 1000;
        msgloop::SetTestClock(TestNow);
    }
    void TearDown() override {
        CloseSetupWin();
        // Controllers put in by hand have no USB handle to save through.
        {
            DriverGuard guard(DriverLock);
            for (uint32_t i = 0; i < DeviceList.Count; ++i)
                if (!DeviceList.Item(i)->Handle) DeviceList.Item(i)->IsOpen = false;
        }
        CloseAllDevices();
        msgloop::SetTestClock(nullptr);
        fs::current_path(oldCwd);
        ftsim::SetBusPath("");
        fs::remove_all(root);
    }

    // A controller on the bus, listed and opened, with these motors.
    unsigned Plug(const std::string& serial, const std::vector<SMotorInfo>& motors = {}) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = serial;
        std::string error;
        EXPECT_TRUE(ftsim::Plug(spec, &error)) << error;
        RefreshDevices();
        const int dev = GetDeviceIndex(serial.c_str());
        EXPECT_GE(dev, 0);
        for (const SMotorInfo& m : motors) EXPECT_GE(SM_Setup(static_cast<unsigned>(dev), -1, &m), 0) << m.MotorName;
        return static_cast<unsigned>(dev);
    }

    // A controller put into the device list by hand, no reconnect timer. Its
    // handle is a bus device that the enumeration does not take for a
    // controller, so that the enumeration's probe finds it there.
    USBDriver* AddFake(const std::vector<SMotorInfo>& motors, const std::string& name = "Fake") {
        const std::string serial = "F" + std::to_string(DeviceList.Count);
        ftsim::PlugSpec spec;
        spec.description = "Fake-UART";
        spec.serial = serial;
        std::string error;
        EXPECT_TRUE(ftsim::Plug(spec, &error)) << error;
        auto* device = new USBDriver("QARN-TEVO", serial);
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &device->Handle), FT_OK);
        device->ReconnectTimer->SetEnabled(false);
        device->Name = name;
        for (size_t i = 0; i < motors.size(); ++i) device->Config.MotorSlots[i] = motors[i];
        device->MotorCount = static_cast<uint32_t>(motors.size());
        device->IsOpen = true;
        DeviceList.Add(device);
        return device;
    }

    TDlgKelvane* Show() {
        ShowSetupWin();
        auto* window = static_cast<TDlgKelvane*>(DlgKelvane);
        EXPECT_NE(window, nullptr);
        if (window) ShowActive(window);
        return window;
    }

    // Half a second of loop time: the refresh (and the reconnect timers).
    void Pass() {
        testNow += 500;
        Application()->ProcessMessages();
    }

    TListItem* Row(int i) const { return W()->LvMotorList->Items()->Item(i); }
    int Rows() const { return W()->LvMotorList->Items()->Count(); }
    std::vector<std::string> Captions() const {
        std::vector<std::string> out;
        for (int i = 0; i < Rows(); ++i) out.push_back(Row(i)->Caption());
        return out;
    }
    std::string Cell(int row, const char* column) const {
        for (int c = 1; c < W()->LvMotorList->Columns()->Count(); ++c)
            if (W()->LvMotorList->Columns()->Items(c)->Caption() == column) return Row(row)->SubItems()->Get(c - 1);
        ADD_FAILURE() << "no column " << column;
        return "";
    }
    static TDlgKelvane* W() { return static_cast<TDlgKelvane*>(DlgKelvane); }

    void Select(int row) { Row(row)->SetSelected(true); }
    void Deselect() {
        if (TListItem* item = W()->LvMotorList->Selected()) item->SetSelected(false);
    }

    // The list's client point on a row: on its label (column 0 past the
    // icon) or on one of its further columns.
    TPoint RowPoint(int row, int column = 0) const {
        auto* tree = static_cast<QTreeWidget*>(W()->LvMotorList->Widget());
        const QRect rect = tree->visualItemRect(tree->topLevelItem(row));
        const int x = tree->header()->sectionPosition(column) + (column == 0 ? 40 : 5);
        const QPoint p = tree->viewport()->mapTo(tree, QPoint(x, rect.center().y()));
        return {p.x(), p.y()};
    }
    TPoint IconPoint(int row) const {
        TPoint p = RowPoint(row);
        p.X = static_cast<QTreeWidget*>(W()->LvMotorList->Widget())->viewport()->mapTo(W()->LvMotorList->Widget(), QPoint(8, 0)).x();
        return p;
    }
    TPoint BelowRows() const {
        auto* tree = static_cast<QTreeWidget*>(W()->LvMotorList->Widget());
        const QPoint p = tree->viewport()->mapTo(tree, QPoint(30, tree->viewport()->height() - 4));
        return {p.x(), p.y()};
    }
    // A right click at a client point of the list: the pop-up handler runs,
    // then the menu is closed again.
    void PopupAt(TPoint client) {
        const TPoint screen = W()->LvMotorList->ClientToScreen(client);
        W()->PmMenu->Popup(screen.X, screen.Y);
        W()->PmMenu->Menu()->hide();
    }
    std::vector<bool> MotorEntries() const {
        std::vector<bool> out;
        for (TMenuItem* e : {W()->PmSetup, W()->PmInitialize, W()->PmZero, W()->PmReset, W()->PmRelease, W()->PmRemove})
            out.push_back(e->Enabled());
        return out;
    }
    TMenuItem* DeviceEntry(int submenu, const char* caption) const {
        TMenuItem* entry = W()->PmDev->Items(submenu)->Find(caption);
        EXPECT_NE(entry, nullptr) << caption;
        return entry;
    }

    void ExpectBoxes(const std::vector<Box>& expected) {
        const auto& got = boxes.Boxes();
        ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(boxes.Texts());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, expected[i].text);
            EXPECT_EQ(got[i].caption, expected[i].caption);
            EXPECT_EQ(got[i].type, expected[i].type) << got[i].text;
            EXPECT_EQ(got[i].owner, W()->Handle()) << got[i].text;
        }
        boxes.Clear();
    }

    bool WaitStopped(unsigned dev, unsigned motor) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (SM_IsRunning(dev, motor)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    fs::path root, oldCwd;
    BoxRecorder boxes;
};

// ---- list and details --------------------------------------------------------------

TEST_F(Manager, FirstPassMakesRowsInDeviceOrderAndSelectsTheLastWithEmptyDetails) {
    Plug("SA", {Motor("X", 1), Motor("Y", 2)});
    Plug("SB", {Motor("Z", 1)});
    TDlgKelvane* w = Show();
    EXPECT_EQ(w->Caption(), "QARN - Ostrabel");
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(w->LDev->Caption(), "");
    EXPECT_EQ(w->EbDestination->Text(), "0");

    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Y", "Z"}));
    EXPECT_STREQ(static_cast<const char*>(Row(0)->Data()), "SA");
    EXPECT_STREQ(static_cast<const char*>(Row(2)->Data()), "SB");
    EXPECT_EQ(w->LvMotorList->Selected(), Row(2));
    EXPECT_EQ(w->LvMotorList->ItemFocused(), Row(2));
    EXPECT_EQ(w->LvMotorList->SelCount(), 1);
    for (TLabel* l : {w->LDev, w->LAddr, w->LTyp, w->LLen, w->LCoef, w->LOff, w->LAccel, w->LMin, w->LMax, w->LSteps,
                      w->LFix})
        EXPECT_EQ(l->Caption(), "") << l->Name();
    EXPECT_EQ(w->EbDestination->Text(), "");
    EXPECT_EQ(w->LPos->Caption(), "0");
    EXPECT_EQ(w->LPosReal->Caption(), "0");
    EXPECT_EQ(Cell(0, "Device"), "QARN-TEVO");
    EXPECT_EQ(Cell(0, "Type"), "X (4wires)");
    EXPECT_EQ(Row(0)->ImageIndex(), 1);
    EXPECT_TRUE(boxes.Boxes().empty());

    // A selection by the user copies the row into the details.
    Select(1);
    EXPECT_EQ(w->LAddr->Caption(), "2");
    EXPECT_EQ(w->LTyp->Caption(), "X (4wires)");
    EXPECT_EQ(w->EbDestination->Text(), "0");
    Pass();
    EXPECT_EQ(Rows(), 3);
}

TEST_F(Manager, CellsShowTheRecordAsTheColumnsFormatIt) {
    SMotorInfo a = Motor("A", 0, 0x85, 4.0f);
    a.Length = 1000;
    a.Accel = static_cast<int8_t>(200);
    a.MinStepTime = 65535;
    a.MaxStepTime = 7;
    a.HalfSteps = 1;
    a.StartPosition = 2.5f;
    SMotorInfo b = Motor("B", 0xF9, 0x7E, 0.0f);
    b.Length = 30;
    b.AutoRelease = 1;
    SMotorInfo c = Motor("C", 3, 0x85, 1.0f);
    SMotorInfo d = Motor("D", 4, 0x85, 2.0f);
    USBDriver* device = AddFake({a, b, c, d}, "LongDeviceName12");
    device->Motors[2].Position = 1234567;
    device->Motors[3].Position = 1;
    Show();
    Pass();
    ASSERT_EQ(Rows(), 4);
    const struct {
        int row;
        const char* column;
        const char* text;
    } cases[] = {
        {0, "Device", "LongDevic"},     {0, "Address", "Unplugged"},   {1, "Address", "-7"},
        {0, "Acceleration", "-56"},     {0, "Min step time", "65535"}, {0, "Max step time", "7"},
        {0, "Length", "250"},           {0, "Coef", "4"},              {0, "Offset", "2.5"},
        {0, "Half steps", "On"},        {0, "Auto release", "Off"},    {1, "Auto release", "On"},
        {1, "Type", "???"},             {1, "Length", "0"},            {1, "Coef", "0"},
        {2, "Position", "1.23457e+06"}, {3, "Position", "0.5"},        {3, "Destination", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Cell(c.row, c.column), c.text) << c.row << " " << c.column;
}

TEST_F(Manager, TwoMotorsOfOneNameShareARowWithTheLaterValuesAndTheFirstMotorsIcon) {
    USBDriver* device = AddFake({Motor("X", 1), Motor("X", 2)});
    device->Motors[0].Direction = 1;  // the first X runs
    Show();
    Pass();
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Cell(0, "Address"), "2");
    EXPECT_EQ(Row(0)->ImageIndex(), 2);
    device->Motors[0].Direction = 0;
}

TEST_F(Manager, MotorsOfOneNameOnTwoControllersHaveARowEach) {
    AddFake({Motor("X", 1)});
    AddFake({Motor("X", 5)});
    Show();
    Pass();
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Cell(0, "Address"), "1");
    EXPECT_EQ(Cell(1, "Address"), "5");
}

TEST_F(Manager, AClosedControllersRowsKeepTheirTextsAndTurnRedUntilItIsOpenAgain) {
    const unsigned dev = Plug("SA", {Motor("X", 1), Motor("Y", 2)});
    Show();
    Pass();
    ASSERT_EQ(Rows(), 2);
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, true));
    ASSERT_TRUE(CloseDevice(dev));
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(Cell(1, "Address"), "2");
    EXPECT_EQ(Row(0)->ImageIndex(), 0);
    EXPECT_EQ(Row(1)->ImageIndex(), 0);

    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, false));
    Pass();
    EXPECT_TRUE(CheckDeviceConnection(dev));
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(Row(0)->ImageIndex(), 1);
    EXPECT_EQ(Row(1)->ImageIndex(), 1);
}

// A row shows the image list's own icon for its state and keeps it while the
// state stays: a pass makes no icon (nor the pixmaps drawn from one) anew.
TEST_F(Manager, RowsShowTheImageListsIconsAndAPassMakesNoNewOne) {
    const unsigned dev = Plug("SA", {Motor("X", 1), Motor("Y", 2)});
    TDlgKelvane* w = Show();
    auto* tree = static_cast<QTreeWidget*>(w->LvMotorList->Widget());
    auto icons = [&] {
        std::vector<qint64> keys;
        for (int i = 0; i < Rows(); ++i) keys.push_back(tree->topLevelItem(i)->icon(0).cacheKey());
        return keys;
    };
    auto state = [&](int image) { return w->ImageList1->IconAt(image).cacheKey(); };
    Pass();
    EXPECT_EQ(icons(), (std::vector<qint64>{state(1), state(1)}));
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(icons(), (std::vector<qint64>{state(1), state(1)}));

    ASSERT_TRUE(SM_Move(dev, 0, 1000.0));
    Pass();
    EXPECT_EQ(icons(), (std::vector<qint64>{state(2), state(1)}));
    ASSERT_TRUE(SM_Stop(dev, 0));
    ASSERT_TRUE(WaitStopped(dev, 0));
    Pass();
    EXPECT_EQ(icons(), (std::vector<qint64>{state(1), state(1)}));
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, true));
    ASSERT_TRUE(CloseDevice(dev));
    Pass();
    EXPECT_EQ(icons(), (std::vector<qint64>{state(0), state(0)}));
}

TEST_F(Manager, AfterCloseAllDevicesTheNextPassFindsTheRowsAgain) {
    Plug("SA", {Motor("X", 1)});
    Plug("SB", {Motor("Z", 1)});
    Show();
    Pass();
    CloseAllDevices();
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Z"}));
    EXPECT_EQ(Row(0)->ImageIndex(), 1);
    EXPECT_EQ(Row(1)->ImageIndex(), 1);
}

TEST_F(Manager, ClosedByTheUserItHidesStopsRefreshingAndResumesWhenShownAgain) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    PressCloseBox(w);
    EXPECT_FALSE(IsSetupWinVisible());
    EXPECT_EQ(IsSetupWinOpened(), 1);
    EXPECT_TRUE(w->Closed);

    const SMotorInfo y = Motor("Y", 2);
    ASSERT_GE(SM_Setup(dev, -1, &y), 0);
    Pass();
    EXPECT_EQ(Rows(), 1);

    ShowSetupWin();
    EXPECT_EQ(DlgKelvane, w);
    EXPECT_TRUE(IsSetupWinVisible());
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Y"}));

    CloseSetupWin();
    EXPECT_EQ(DlgKelvane, nullptr);
    EXPECT_FALSE(IsSetupWinVisible());
    EXPECT_EQ(IsSetupWinOpened(), 0);
}

// ---- motor commands ----------------------------------------------------------------

TEST_F(Manager, CommandsWithoutASelectedRowShowTheirBoxAndDoNothing) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    PopupAt(RowPoint(0));  // enables the motor entries
    Deselect();
    const std::string text = "You must select motor from the list!";
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* caption;
    };
    const std::vector<Case> cases = {
        {"Set target", [&] { Click(w->BttnSet->Widget()); }, "Error"},
        {"Move abs", [&] { Click(w->BttnMoveAbs->Widget()); }, "Error"},
        {"Move rel", [&] { Click(w->BttnMoveRel->Widget()); }, "Error"},
        {"Stop", [&] { Click(w->BttnStop->Widget()); }, "Error"},
        {"Initialize", [&] { w->PmInitialize->SetEnabled(true), w->PmInitialize->Click(); }, "Error"},
        {"Set zero", [&] { w->PmZero->Click(); }, "Error"},
        {"Reset", [&] { w->PmReset->Click(); }, "Error"},
        {"Release", [&] { w->PmRelease->Click(); }, "Error"},
        {"Remove", [&] { w->PmRemove->Click(); }, "Error"},
        {"Setup", [&] { w->PmSetup->Click(); }, "Isn't selected item"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        ExpectBoxes({{nullptr, text, c.caption, ErrorIcon}});
    }
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(SM_GetCount(dev), 1);
    EXPECT_EQ(SM_IsRunning(dev, 0), 0);

    // "Zero" keeps the check box flipped, the menu's check mark unchanged.
    Click(w->ChBZero->Widget());
    ExpectBoxes({{nullptr, text, "Error", ErrorIcon}});
    EXPECT_TRUE(w->ChBZero->Checked());
    EXPECT_FALSE(w->PmZero->Checked());
    EXPECT_EQ(SM_GetZero(dev, 0), 0.0);
}

TEST_F(Manager, AnUnpluggedRowGetsTheUnpluggedBoxOfEachMoveCommand) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, true));
    CloseDevice(dev);
    Pass();
    ASSERT_EQ(Row(0)->ImageIndex(), 0);
    Select(0);
    w->EbDestination->SetText("5");
    Click(w->BttnSet->Widget());
    Click(w->BttnMoveAbs->Widget());
    Click(w->BttnMoveRel->Widget());
    Click(w->BttnStop->Widget());
    Click(w->ChBZero->Widget());
    ExpectBoxes({
        {nullptr, "Can't set destination for motor X!\nDevice is unpluged", "Error", ErrorIcon},
        {nullptr, "Can't move with motor X!\nDevice is unpluged", "Error", ErrorIcon},
        {nullptr, "Can't move with motor X!\nDevice is unpluged", "Error", ErrorIcon},
        {nullptr, "Can't stop motor X!\nDevice is unpluged", "Error", ErrorIcon},
        {nullptr, "Can't reset motor X!\nDevice is unpluged", "Error", ErrorIcon},
    });
    // The check box's state went into the menu's check mark all the same.
    EXPECT_TRUE(w->PmZero->Checked());
}

TEST_F(Manager, SetTargetStoresTheWholeNumberAndRunAllMovesThere) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    TypeInto(w->EbDestination, "12.5");
    Click(w->BttnSet->Widget());
    EXPECT_TRUE(boxes.Boxes().empty()) << ::testing::PrintToString(boxes.Texts());
    EXPECT_EQ(Cell(0, "Destination"), "12.5");
    EXPECT_EQ(SM_IsRunning(dev, 0), 0);
    EXPECT_EQ(SM_GetPosition(dev, 0), 0.0);

    Click(w->BttnRun->Widget());
    ASSERT_TRUE(WaitStopped(dev, 0));
    EXPECT_DOUBLE_EQ(SM_GetPosition(dev, 0), 12.5);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Manager, SetTargetRefusesATextThatIsNotAWholeNumber) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    const std::string before = Cell(0, "Destination");
    w->EbDestination->SetText("abc");
    ExpectBoxes({{nullptr, "Value must be number!", "Type error", ErrorIcon}});
    Click(w->BttnSet->Widget());
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "'abc' is not a valid floating point value.");
    EXPECT_EQ(boxes.Boxes()[0].type, ErrorIcon);
    boxes.Clear();
    EXPECT_EQ(Cell(0, "Destination"), before);
    // "12abc" starts with a number: the check passes, the strict conversion not.
    w->EbDestination->SetText("12abc");
    EXPECT_TRUE(boxes.Boxes().empty());
    Click(w->BttnSet->Widget());
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "'12abc' is not a valid floating point value.");
    boxes.Clear();
    Click(w->BttnRun->Widget());
    ASSERT_TRUE(WaitStopped(dev, 0));
    EXPECT_EQ(SM_GetPosition(dev, 0), 0.0);
}

TEST_F(Manager, TheDestinationCheckComplainsOnlyAboutATextWithoutANumber) {
    Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    const struct {
        const char* text;
        bool complaint;
    } cases[] = {{"", false},   {"12", false},   {"-3.5e2", false}, {"12abc", false}, {"abc", true},
                 {"-", true},   {".x", true},    {"nan", true},     {"-nan", true},   {"inf", true},
                 {"-inf", true}, {"1e39", true}};  // beyond the scan's single precision
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        w->EbDestination->SetText(c.text);
        EXPECT_EQ(boxes.Boxes().size(), c.complaint ? 1u : 0u);
        EXPECT_EQ(w->EbDestination->Text(), c.text);
        boxes.Clear();
    }
}

// A destination that is no position of the motor (not a number, or steps
// beyond 32 bits) is refused by the library; the window shows the command's
// failure box and changes nothing.
TEST_F(Manager, DestinationsThatAreNoPositionGetTheCommandsFailureBox) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    ASSERT_TRUE(SM_SetDestination(dev, 0, 1.5));
    TButton* TDlgKelvane::*const set = &TDlgKelvane::BttnSet;
    TButton* TDlgKelvane::*const abs = &TDlgKelvane::BttnMoveAbs;
    TButton* TDlgKelvane::*const rel = &TDlgKelvane::BttnMoveRel;
    const struct {
        const char* text;
        TButton* TDlgKelvane::*button;
        bool typeError;  // the destination check complains while it is typed
        const char* box;
    } cases[] = {
        {"3e9", set, false, "Can't set destination for motor X!"},
        {"-3e9", set, false, "Can't set destination for motor X!"},
        {"inf", set, true, "'inf' is not a valid floating point value."},
        {"3e9", abs, false, "Can't move with motor X!"},
        {"nan", abs, true, "Can't move with motor X!"},
        {"-inf", abs, true, "Can't move with motor X!"},
        {"1e39", abs, true, "Can't move with motor X!"},
        {"3e8", rel, false, "Can't move with motor X!"},
        {"inf", rel, true, "Can't move with motor X!"},
    };
    const std::string cell = Cell(0, "Destination");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        boxes.Clear();
        w->EbDestination->SetText(c.text);
        EXPECT_EQ(boxes.Texts(), c.typeError ? std::vector<std::string>{"Value must be number!"}
                                             : std::vector<std::string>{});
        boxes.Clear();
        Click((w->*c.button)->Widget());
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.box});
        EXPECT_EQ(Cell(0, "Destination"), cell);
        EXPECT_EQ(Row(0)->ImageIndex(), 1);
        EXPECT_EQ(SM_IsRunning(dev, 0), 0);
        EXPECT_DOUBLE_EQ(SM_GetTarget(dev, 0), 1.5);
    }
    boxes.Clear();
    // The requested destination stayed too: a relative move adds to it.
    w->EbDestination->SetText("1");
    Click(w->BttnMoveRel->Widget());
    EXPECT_TRUE(boxes.Boxes().empty()) << ::testing::PrintToString(boxes.Texts());
    EXPECT_DOUBLE_EQ(SMN_GetTarget("X"), 2.5);
    ASSERT_TRUE(WaitStopped(dev, 0));
}

TEST_F(Manager, MoveScansTheLeadingNumberAndShowsTheNewTarget) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    w->EbDestination->SetText("12abc");
    Click(w->BttnMoveAbs->Widget());
    EXPECT_EQ(Row(0)->ImageIndex(), 2);
    EXPECT_EQ(Cell(0, "Destination"), "12");
    ASSERT_TRUE(WaitStopped(dev, 0));
    EXPECT_DOUBLE_EQ(SM_GetPosition(dev, 0), 12.0);

    Click(w->BttnMoveRel->Widget());
    EXPECT_EQ(Cell(0, "Destination"), "24");
    ASSERT_TRUE(WaitStopped(dev, 0));

    w->EbDestination->SetText("abc");
    boxes.Clear();
    Click(w->BttnMoveAbs->Widget());
    ASSERT_TRUE(WaitStopped(dev, 0));
    EXPECT_EQ(SM_GetPosition(dev, 0), 0.0);
    EXPECT_TRUE(boxes.Boxes().empty());
    Pass();
    EXPECT_EQ(Row(0)->ImageIndex(), 1);
    EXPECT_EQ(Cell(0, "Position"), "0");
}

TEST_F(Manager, RunAllShowsOneBoxPerFailingController) {
    const unsigned a = Plug("SA", {Motor("A", 0)});
    const unsigned b = Plug("SB", {Motor("B", 1)});
    const unsigned c = Plug("SC", {Motor("C", 0)});
    RenameDevice(a, "Alpha");
    RenameDevice(c, "Gamma-Long-Name");
    Show();
    Pass();
    // An unplugged motor starts nowhere once it has somewhere to go.
    for (unsigned dev : {a, b, c}) ASSERT_TRUE(SM_SetDestination(dev, 0, 3));
    Click(W()->BttnRun->Widget());
    ExpectBoxes({
        {nullptr, "Can't move with motors on device Alpha", "Error", ErrorIcon},
        {nullptr, "Can't move with motors on device Gamma-Lon", "Error", ErrorIcon},
    });
    ASSERT_TRUE(WaitStopped(b, 0));
    EXPECT_DOUBLE_EQ(SM_GetPosition(b, 0), 3.0);
}

TEST_F(Manager, ZeroTogglesTheSelectedMotorsZeroAndCopiesTheCheckBoxIntoTheMenu) {
    const unsigned dev = Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    SM_Move(dev, 0, 4);
    ASSERT_TRUE(WaitStopped(dev, 0));
    Click(w->ChBZero->Widget());
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(w->PmZero->Checked());
    EXPECT_DOUBLE_EQ(SM_GetZero(dev, 0), 4.0);
    Pass();
    EXPECT_EQ(Cell(0, "Position"), "0");
    EXPECT_EQ(w->LPos->Caption(), "0");
    EXPECT_EQ(w->LPosReal->Caption(), "4");
}

TEST_F(Manager, SetupMakesTheRowAgainAtItsPlace) {
    const unsigned dev = Plug("SA", {Motor("X", 1), Motor("Y", 2), Motor("Z", 3)});
    TDlgKelvane* w = Show();
    Pass();
    Select(1);
    auto* tree = static_cast<QTreeWidget*>(w->LvMotorList->Widget());
    const TPoint at = RowPoint(1, 2);
    const QPoint onViewport = tree->viewport()->mapFrom(tree, QPoint(at.X, at.Y));
    DriveModal([] { return static_cast<TForm*>(DlgMotorSetup); },
               [&] {
                   QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, onViewport);
                   return 0;
               },
               {[] {
                   TypeInto(static_cast<TDlgMotorSetup*>(DlgMotorSetup)->EBName, "Lift");
                   PressKey(Qt::Key_Return);
               }});
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Z"}));
    EXPECT_EQ(w->InsertIndex, 1);
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Lift", "Z"}));
    EXPECT_EQ(w->LvMotorList->Selected(), Row(1));
    EXPECT_EQ(w->LAddr->Caption(), "");
    EXPECT_EQ(w->InsertIndex, -1);
    EXPECT_EQ(SM_GetCount(dev), 3);
    EXPECT_EQ(w->Serials.size(), 1u) << "the row made again shares its controller's entry";

    // Cancelled: nothing changes.
    DriveModal([] { return static_cast<TForm*>(DlgMotorSetup); },
               [&] {
                   QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, onViewport);
                   return 0;
               },
               {[] { PressKey(Qt::Key_Escape); }});
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Lift", "Z"}));
    EXPECT_EQ(w->InsertIndex, -1);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Manager, RemoveDeletesTheRowThenTheMotor) {
    const unsigned dev = Plug("SA", {Motor("X", 1), Motor("Y", 2)});
    TDlgKelvane* w = Show();
    Pass();
    PopupAt(RowPoint(0));
    Select(0);
    w->PmRemove->Click();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Y"}));
    EXPECT_EQ(SM_GetCount(dev), 1);
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Y"}));
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Manager, ReleaseAllReportsAFailure) {
    Plug("SA", {Motor("X", 1)});
    TDlgKelvane* w = Show();
    Pass();
    w->PmRelAll->Click();
    EXPECT_TRUE(boxes.Boxes().empty());
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Write, true));
    w->PmRelAll->Click();
    ExpectBoxes({{nullptr, "Can't release some motor!", "Error", ErrorIcon}});
}

// ---- pop-up menu ---------------------------------------------------------------------

TEST_F(Manager, TheMotorEntriesFollowWhatLiesUnderThePopupPoint) {
    const unsigned dev = Plug("SA", {Motor("Block", 1, 0xC7), Motor("Plain", 2, 0x85)});
    Show();
    Pass();
    const std::vector<bool> all(6, true), none(6, false), noInit = {true, false, true, true, true, true};
    EXPECT_EQ(MotorEntries(), none);

    PopupAt(RowPoint(0));
    EXPECT_EQ(MotorEntries(), all);
    PopupAt(RowPoint(1, 3));
    EXPECT_EQ(MotorEntries(), noInit);
    PopupAt(BelowRows());
    EXPECT_EQ(MotorEntries(), none);
    PopupAt(RowPoint(0, 4));
    EXPECT_EQ(MotorEntries(), all);
    // On the icon alone nothing changes.
    PopupAt(BelowRows());
    PopupAt(IconPoint(0));
    EXPECT_EQ(MotorEntries(), none);

    // A row whose motor is not found: "Initialize" keeps its state.
    PopupAt(RowPoint(0));
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, true));
    CloseDevice(dev);
    PopupAt(RowPoint(1));
    EXPECT_EQ(MotorEntries(), all);
    PopupAt(BelowRows());
    PopupAt(RowPoint(1));
    EXPECT_EQ(MotorEntries(), noInit);
}

// A separator is a plain line: the entry keeps the caption "-", its Qt
// action is a separator with no text, and nothing dark (a glyph) is drawn at
// the left end of its row, where a caption would start. The enabled rows with
// a caption show that the judge sees glyphs there.
TEST_F(Manager, SeparatorsOfThePopupAndOfTheDeviceSubmenusArePlainLines) {
    Plug("SA");
    TDlgKelvane* w = Show();
    const TPoint screen = w->LvMotorList->ClientToScreen(BelowRows());
    w->PmMenu->Popup(screen.X, screen.Y);
    ASSERT_EQ(w->PmDev->Count(), 1);
    QMenu* popup = w->PmMenu->Menu();
    QMenu* device = w->PmDev->Items(0)->SubMenu();
    device->popup(popup->pos() + QPoint(popup->width(), 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(device));

    struct Row {
        const char* what;
        QMenu* menu;
        TMenuItem* entry;
        bool separator;
    };
    std::vector<Row> rows = {{"N1", popup, w->N1, true}, {"Release all", popup, w->PmRelAll, false}};
    TMenuItem* submenu = w->PmDev->Items(0);
    for (int i = 0; i < submenu->Count(); ++i) {
        TMenuItem* entry = submenu->Items(i);
        rows.push_back({entry->Caption().c_str(), device, entry, entry->Caption() == "-"});
    }
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.separator; }), 3);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QAction* action = r.entry->Action();
        EXPECT_EQ(action->isSeparator(), r.separator);
        if (r.separator) {
            EXPECT_EQ(r.entry->Caption(), "-");
            EXPECT_TRUE(action->text().isEmpty());
            EXPECT_FALSE(r.entry->OnClick);
            EXPECT_EQ(GlyphPixelsAtRowStart(r.menu, action), 0);
        } else if (r.entry->Enabled()) {  // grey text is not dark
            EXPECT_GT(GlyphPixelsAtRowStart(r.menu, action), 0);
        }
    }
    device->hide();
    popup->hide();
}

TEST_F(Manager, DeviceSubmenusStandInListOrderKeyedBySerialAndFollowTheOpenState) {
    const unsigned a = Plug("SA", {Motor("X", 1)});
    Plug("SB");
    RenameDevice(a, "Twelve-chars");
    TDlgKelvane* w = Show();
    EXPECT_EQ(w->PmDev->Count(), 0);
    PopupAt(BelowRows());
    ASSERT_EQ(w->PmDev->Count(), 2);
    EXPECT_EQ(w->PmDev->Items(0)->Caption(), "Twelve-ch");
    EXPECT_EQ(w->PmDev->Items(0)->Name(), "SA");
    EXPECT_EQ(w->PmDev->Items(1)->Caption(), "QARN-TEVO");
    EXPECT_EQ(w->PmDev->Items(1)->Name(), "SB");
    EXPECT_EQ(w->PmDev->Items(0)->AutoHotkeys(), maManual);
    std::vector<std::string> captions;
    for (int i = 0; i < w->PmDev->Items(0)->Count(); ++i) captions.push_back(w->PmDev->Items(0)->Items(i)->Caption());
    EXPECT_EQ(captions, (std::vector<std::string>{"Open", "Close", "-", "Rename...", "-", "Add motor...",
                                                  "Release all motors"}));
    auto states = [&](int submenu) {
        std::vector<bool> out;
        for (const char* c : {"Open", "Close", "Rename...", "Add motor...", "Release all motors"})
            out.push_back(DeviceEntry(submenu, c)->Enabled());
        return out;
    };
    const std::vector<bool> open = {false, true, true, true, true}, closed = {true, false, false, false, false};
    EXPECT_EQ(states(0), open);

    // "Close" on a controller that can be opened again: the next pop-up's
    // enumeration reopens it.
    DeviceEntry(0, "Close")->Click();
    EXPECT_FALSE(CheckDeviceConnection(a));
    PopupAt(BelowRows());
    EXPECT_EQ(states(0), open);

    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, true));
    DeviceEntry(0, "Close")->Click();
    PopupAt(BelowRows());
    EXPECT_EQ(states(0), closed);
    EXPECT_EQ(states(1), open);
    DeviceEntry(0, "Open")->Click();
    EXPECT_FALSE(CheckDeviceConnection(a));
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Open, false));
    DeviceEntry(0, "Open")->Click();
    EXPECT_TRUE(CheckDeviceConnection(a));

    CloseAllDevices();
    PopupAt(BelowRows());
    EXPECT_EQ(w->PmDev->Count(), 2);
    EXPECT_EQ(w->PmDev->Items(0)->Name(), "SA");
    EXPECT_EQ(states(0), open);
}

TEST_F(Manager, ASubmenuOfAControllerNoLongerListedDoesNothing) {
    Plug("SA");
    TDlgKelvane* w = Show();
    PopupAt(BelowRows());
    ASSERT_EQ(w->PmDev->Count(), 1);
    CloseAllDevices();
    DeviceEntry(0, "Close")->Click();
    EXPECT_EQ(DeviceList.Count, 0u);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Manager, RenameRunsTheDialogAndRenamesOnlyOnOk) {
    const unsigned a = Plug("SA");
    RenameDevice(a, "Twelve-chars");
    TDlgKelvane* w = Show();
    PopupAt(BelowRows());
    auto dialog = [] { return static_cast<TDlgRename*>(DlgRename); };
    std::string caption;
    DriveModal([&] { return static_cast<TForm*>(dialog()); }, [&] { DeviceEntry(0, "Rename...")->Click(); return 0; },
               {[&] {
                   caption = dialog()->Caption();
                   EXPECT_EQ(dialog()->Edit1->Text(), "");
                   TypeInto(dialog()->Edit1, "Bench");
                   PressKey(Qt::Key_Escape);
               }});
    EXPECT_EQ(caption, "Rename Twelve-ch");
    EXPECT_EQ(DlgRename, nullptr);
    char name[64];
    GetDeviceName(a, name, sizeof name);
    EXPECT_STREQ(name, "Twelve-chars");

    DriveModal([&] { return static_cast<TForm*>(dialog()); }, [&] { DeviceEntry(0, "Rename...")->Click(); return 0; },
               {[&] {
                   TypeInto(dialog()->Edit1, "Bench");
                   PressKey(Qt::Key_Return);
               }});
    EXPECT_EQ(DlgRename, nullptr);
    GetDeviceName(a, name, sizeof name);
    EXPECT_STREQ(name, "Bench");
    PopupAt(BelowRows());
    EXPECT_EQ(w->PmDev->Items(0)->Caption(), "Bench");
    EXPECT_TRUE(boxes.Boxes().empty());
}

// The controller keeps 10 bytes of a name: the dialog cuts a longer one
// there, or before the character that would not fit whole, so that no part
// of a character is stored.
TEST_F(Manager, RenameCutsTheNameAtACharacterBoundary) {
    const struct {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"Bench", "Bench"},
        {"0123456789AB", "0123456789"},
        {"abcdefgh\u00e4", "abcdefgh\u00e4"},      // 10 bytes
        {"abcdefghi\u00e4", "abcdefghi"},          // its 10th and 11th bytes one character
        {"ab\u20ac\u20ac\u20ac", "ab\u20ac\u20ac"},  // the 9th to 11th
        {"abcdefg\U0001F600", "abcdefg"},          // the 8th to 11th
    };
    const unsigned a = Plug("SA");
    Show();
    PopupAt(BelowRows());
    auto dialog = [] { return static_cast<TDlgRename*>(DlgRename); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        DriveModal([&] { return static_cast<TForm*>(dialog()); },
                   [&] {
                       DeviceEntry(0, "Rename...")->Click();
                       return 0;
                   },
                   {[&] {
                       TypeInto(dialog()->Edit1, c.typed);
                       PressKey(Qt::Key_Return);
                   }});
        char name[64] = {};
        GetDeviceName(a, name, sizeof name);
        EXPECT_STREQ(name, c.stored);
        std::vector<uint8_t> eeprom;
        ASSERT_TRUE(ftsim::GetEeprom("SA", &eeprom));
        const char* stored = reinterpret_cast<const char*>(eeprom.data());
        EXPECT_EQ(std::string(stored, strnlen(stored, 10)), c.stored) << "in the EEPROM";
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Manager, AddMotorAppendsTheNewMotorsRow) {
    const unsigned a = Plug("SA", {Motor("X", 1), Motor("Y", 2)});
    TDlgKelvane* w = Show();
    Pass();
    w->InsertIndex = 0;
    PopupAt(BelowRows());
    DriveModal([] { return static_cast<TForm*>(DlgMotorSetup); },
               [&] { DeviceEntry(0, "Add motor...")->Click(); return 0; },
               {[] {
                   auto* d = static_cast<TDlgMotorSetup*>(DlgMotorSetup);
                   TypeInto(d->EBName, "New");
                   Click(d->AddressRadios[4]->Widget());
               },
                [] { PressKey(Qt::Key_Return); }});
    EXPECT_EQ(SM_GetCount(a), 3);
    Pass();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"X", "Y", "New"}));
}

TEST_F(Manager, ReleaseAllMotorsOfAControllerReleasesEachOfItsMotorsAndShowsNoFailure) {
    const unsigned dev = Plug("SA", {Motor("X", 1), Motor("Y", 2), Motor("Z", 3)});
    Show();
    PopupAt(BelowRows());
    ASSERT_TRUE(ftsim::ClearLog("SA"));
    DeviceEntry(0, "Release all motors")->Click();
    EXPECT_TRUE(boxes.Boxes().empty());
    std::vector<ftsim::PortWrite> log;
    ASSERT_TRUE(ftsim::ReadPortLog("SA", &log));
    std::vector<uint8_t> bytes;
    for (const auto& write : log) bytes.insert(bytes.end(), write.bytes.begin(), write.bytes.end());
    for (uint8_t channel : {0x80, 0x90, 0xA0}) {
        EXPECT_NE(std::find(bytes.begin(), bytes.end(), channel), bytes.end()) << std::hex << +channel;
    }

    // Nothing in the submenus shows a box, a failed release neither.
    ASSERT_TRUE(ftsim::SetFault("SA", ftsim::Call::Write, true));
    DeviceEntry(0, "Release all motors")->Click();
    EXPECT_TRUE(boxes.Boxes().empty()) << ::testing::PrintToString(boxes.Texts());
    EXPECT_FALSE(SM_Release(dev, 0)) << "the release does fail";
}

// ---- a picture -------------------------------------------------------------------------

TEST_F(Manager, Screenshot) {
    const unsigned a = Plug("SA", {Motor("Lift", 1, 0xC7), Motor("Arm", 2, 0x85), Motor("Turn", 3, 0x2D, 2.0f)});
    Plug("SB", {Motor("Feed", 1, 0x85, 4.0f)});
    RenameDevice(a, "Bench");
    SM_Move(a, 1, 3.2);
    ASSERT_TRUE(WaitStopped(a, 1));
    SMotorInfo slow = Motor("Slow", 4, 0x85, 1.0f);
    slow.MinStepTime = 500;
    slow.MaxStepTime = 500;
    SM_Setup(a, -1, &slow);
    SM_Move(a, 3, 100);
    TDlgKelvane* w = Show();
    Pass();
    Select(1);
    Pass();
    const std::string path = std::string(SCREENSHOT_DIR) + "/motor-manager.png";
    ASSERT_TRUE(SaveScreenshot(w, path));
    EXPECT_TRUE(fs::exists(path));
    SM_Stop(a, 3);
}

}  // namespace
