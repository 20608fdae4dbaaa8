// The library's windows over their life: the manager closed by the program
// (CloseSetupWin, Exit) while a dialog it opened runs, the manager on a
// screen smaller than itself, a window destroyed from outside, and setup
// dialogs stacked. The closes under a dialog run in a child process each,
// with a deadline, since they crashed or hung the process; each screen size
// is a child process too. A controller with the motors X and Y on a
// simulated bus in a temporary folder.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "FormsTestUtil.h"
#include "Hardware.h"
#include "Hwrename.h"
#include "Kelvanewindow.h"
#include "Msetup.h"
#include "Windows.h"
#include "ftsim.h"
#include "kelvane.h"
#include "msgloop.h"

namespace fs = std::filesystem;
using namespace forms;
using namespace formstest;

namespace {

// The message loop's clock, which the test moves on.
int64_t testNow = 0;
int64_t TestNow() {
    return testNow;
}

// A plain 4-wire motor record; only the name and the address matter here.
SMotorInfo Motor(const char* name, uint8_t address) {
    SMotorInfo m{};
    std::strncpy(m.MotorName, name, sizeof m.MotorName - 1);
    m.Address = address;
    m.Type = 0x85;
    m.Coefficient = 1.0f;
    m.MinStepTime = m.MaxStepTime = 5;
    return m;
}

// The controller WL1 with X and Y, the windows registered, the message
// loop on a test clock.
class Bench {
public:
    Bench() {
        RegisterKelvaneWindows();
        root_ = fs::temp_directory_path() / ("kelvane-window-life-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "run");
        oldCwd_ = fs::current_path();
        fs::current_path(root_ / "run");
        ftsim::SetBusPath((root_ / "bus").string());
        testNow = 1000;
        msgloop::SetTestClock(TestNow);
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "WL1";
        ready_ = ftsim::Plug(spec) && RefreshDevices() == 1;
        const SMotorInfo x = Motor("X", 1), y = Motor("Y", 2);
        ready_ = ready_ && SM_Setup(0, -1, &x) == 0 && SM_Setup(0, -1, &y) == 1;
    }
    ~Bench() {
        CloseSetupWin();
        CloseAllDevices();
        Application()->ProcessMessages();
        msgloop::SetTestClock(nullptr);
        fs::current_path(oldCwd_);
        ftsim::SetBusPath("");
        fs::remove_all(root_);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    bool Ready() const { return ready_; }

    // The manager shown and active, with its rows after one refresh.
    TDlgKelvane* ShowManager() {
        ShowSetupWin();
        auto* w = static_cast<TDlgKelvane*>(DlgKelvane);
        if (!w) return nullptr;
        w->Show();
        if (!QTest::qWaitForWindowActive(w->Widget(), 5000)) return nullptr;
        Pass();
        return w;
    }
    // Half a second of loop time: the manager's refresh.
    void Pass() {
        testNow += 500;
        Application()->ProcessMessages();
    }

private:
    fs::path root_, oldCwd_;
    bool ready_ = false;
};

QTreeWidget* Tree(TDlgKelvane* w) {
    return static_cast<QTreeWidget*>(w->LvMotorList->Widget());
}

// A point on the label of row 0, on the list's viewport.
QPoint FirstRow(TDlgKelvane* w) {
    QTreeWidget* tree = Tree(w);
    const QRect rect = tree->visualItemRect(tree->topLevelItem(0));
    return QPoint(tree->header()->sectionPosition(0) + 40, rect.center().y());
}

// The pop-up menu as a right click on row 0 opens it (its entries enabled
// and its device submenus made), closed again.
void PopupOnFirstRow(TDlgKelvane* w) {
    const QPoint at = Tree(w)->viewport()->mapToGlobal(FirstRow(w));
    w->PmMenu->Popup(at.x(), at.y());
    w->PmMenu->Menu()->hide();
}

// ---- closed under a dialog it opened -------------------------------------------------

enum class Opener { DoubleClick, CtrlS, Rename };
enum class Closer { CloseSetupWin, Exit };

const struct {
    const char* name;
    Opener opener;
    Closer closer;
} CloseCases[] = {
    {"double-click/CloseSetupWin", Opener::DoubleClick, Closer::CloseSetupWin},
    {"double-click/Exit", Opener::DoubleClick, Closer::Exit},
    {"ctrl-s/CloseSetupWin", Opener::CtrlS, Closer::CloseSetupWin},
    {"ctrl-s/Exit", Opener::CtrlS, Closer::Exit},
    {"rename/CloseSetupWin", Opener::Rename, Closer::CloseSetupWin},
    {"rename/Exit", Opener::Rename, Closer::Exit},
};

// The manager opens the dialog as the user asks, and the user types a new
// name into it; then the program closes the manager (on the windows'
// thread), and the user answers the dialog with Enter if it is still there.
// The dialog must have ended with the manager, as a Cancel, and the manager
// must be gone.
void CloseUnderDialog(Opener opener, Closer closer) {
    Bench bench;
    ASSERT_TRUE(bench.Ready());
    TDlgKelvane* w = bench.ShowManager();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->LvMotorList->Items()->Count(), 2);
    w->LvMotorList->Items()->Item(0)->SetSelected(true);
    QPointer<QWidget> manager = w->Widget();
    char nameBefore[16] = {};
    GetDeviceName(0, nameBefore, sizeof nameBefore);

    QPointer<QWidget> dialog;
    bool closed = false;
    int answered = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TForm* form = static_cast<TForm*>(opener == Opener::Rename ? DlgRename : DlgMotorSetup);
        if (!closed) {
            if (!form || !form->Modal() || QApplication::activeWindow() != form->Widget()) return;
            dialog = form->Widget();
            if (opener == Opener::Rename)
                TypeInto(static_cast<TDlgRename*>(DlgRename)->Edit1, "Bench");
            else
                TypeInto(static_cast<TDlgMotorSetup*>(DlgMotorSetup)->EBName, "Lift");
            closed = true;
            if (closer == Closer::CloseSetupWin)
                CloseSetupWin();
            else
                Exit();
            return;
        }
        if (dialog && dialog->isVisible()) {
            ++answered;
            QTest::keyClick(dialog, Qt::Key_Return);
        }
    });
    driver.start(0);
    switch (opener) {
    case Opener::DoubleClick:
        QTest::mouseDClick(Tree(w)->viewport(), Qt::LeftButton, Qt::NoModifier, FirstRow(w));
        break;
    case Opener::CtrlS:
        PopupOnFirstRow(w);
        w->LvMotorList->SetFocus();
        QTest::keyClick(Tree(w), Qt::Key_S, Qt::ControlModifier);
        break;
    case Opener::Rename:
        PopupOnFirstRow(w);
        w->PmDev->Items(0)->Find("Rename...")->Action()->trigger();
        break;
    }
    driver.stop();
    EXPECT_TRUE(closed);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(DlgKelvane, nullptr);
    EXPECT_EQ(DlgMotorSetup, nullptr);
    EXPECT_EQ(DlgRename, nullptr);
    EXPECT_TRUE(!dialog || !dialog->isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(manager.isNull());
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->windowTitle().toStdString();
    // Nothing was stored: the dialog ended as a Cancel.
    if (closer == Closer::CloseSetupWin) {
        SMotorInfo x;
        EXPECT_EQ(SM_GetCount(0), 2);
        EXPECT_TRUE(SM_GetInfo(0, 0, &x));
        EXPECT_STREQ(x.MotorName, "X");
        char name[16] = {};
        EXPECT_TRUE(GetDeviceName(0, name, sizeof name));
        EXPECT_STREQ(name, nameBefore);
    }
}

const bool registered = [] {
    for (const auto& c : CloseCases) {
        const Opener opener = c.opener;
        const Closer closer = c.closer;
        RegisterChildCase(std::string("close-under/") + c.name, [opener, closer] { CloseUnderDialog(opener, closer); });
    }
    return true;
}();

}  // namespace

TEST(WindowLife, TheManagerClosedUnderItsDialogEndsTheDialogAsACancelAndGoes) {
    ASSERT_TRUE(registered);
    for (const auto& c : CloseCases) EXPECT_EQ(RunInChild(std::string("close-under/") + c.name), "exit 0") << c.name;
}

// ---- the manager on a small screen -------------------------------------------------

namespace {

// Its outer size is 941 x 414; inside its frame that is 933 x 387.
constexpr int kClientWidth = 933, kClientHeight = 387;

const struct {
    int width, height;  // the screen
    bool keepsWidth, keepsHeight;
} Screens[] = {
    {800, 600, false, true},    // too narrow: as wide as the screen, its height kept
    {1920, 1080, true, true},   // large enough: its own size
    {600, 380, false, false},   // too low as well
};

std::string ScreenCase(int width, int height) {
    return "small-screen/" + std::to_string(width) + "x" + std::to_string(height);
}

// The manager shown on a screen of the size QT_QPA_PLATFORM gives: its
// window within the screen, centred where it fits.
void ManagerOnScreen(bool keepsWidth, bool keepsHeight) {
    Bench bench;
    ASSERT_TRUE(bench.Ready());
    TDlgKelvane* w = bench.ShowManager();
    ASSERT_NE(w, nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = w->Widget()->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    if (keepsWidth) {
        EXPECT_EQ(w->ClientWidth(), kClientWidth);
        EXPECT_NEAR(frame.center().x(), area.center().x(), 16);
    } else {
        EXPECT_GE(frame.width(), area.width() - 8);
    }
    if (keepsHeight) {
        EXPECT_EQ(w->ClientHeight(), kClientHeight);
        EXPECT_NEAR(frame.center().y(), area.center().y(), 16);
    }
}

const bool screensRegistered = [] {
    for (const auto& s : Screens) {
        const bool keepsWidth = s.keepsWidth, keepsHeight = s.keepsHeight;
        RegisterChildCase(ScreenCase(s.width, s.height),
                          [keepsWidth, keepsHeight] { ManagerOnScreen(keepsWidth, keepsHeight); });
    }
    return true;
}();

}  // namespace

TEST(WindowLife, TheManagerOpensInsideAScreenSmallerThanItKeepingTheSizeThatFits) {
    ASSERT_TRUE(screensRegistered);
    const fs::path folder = fs::temp_directory_path() / ("kelvane-screens-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const auto& s : Screens) {
        const fs::path config = folder / (std::to_string(s.width) + "x" + std::to_string(s.height) + ".json");
        FILE* f = fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": %d, "height": %d, "dpi": 96, "dpr": 1}]})",
                s.width, s.height);
        fclose(f);
        const std::string platform = "QT_QPA_PLATFORM=offscreen:configfile=" + config.string();
        EXPECT_EQ(RunInChild(ScreenCase(s.width, s.height), {platform}), "exit 0") << s.width << "x" << s.height;
    }
    fs::remove_all(folder);
}

// ---- a window destroyed from outside ---------------------------------------------------

namespace {

// What the X server tells when another client destroys the window: a
// DestroyNotify, as Qt's xcb platform hands it to the native event filters.
void DestroyedFromOutside(QWidget* window) {
    const auto id = static_cast<uint32_t>(window->windowHandle()->winId());
    struct {
        uint8_t type, pad;
        uint16_t sequence;
        uint32_t event, window;
        uint8_t rest[20];
    } notify = {17, 0, 1, id, id, {}};
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &notify, &result);
}

}  // namespace

TEST(WindowLife, AManagerWindowDestroyedFromOutsideIsNotVisibleAndTheNextShowSetupWinMakesItAnew) {
    Bench bench;
    ASSERT_TRUE(bench.Ready());
    TDlgKelvane* w = bench.ShowManager();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(IsSetupWinVisible());
    const WId before = w->Widget()->windowHandle()->winId();

    DestroyedFromOutside(w->Widget());
    Application()->ProcessMessages();
    EXPECT_FALSE(IsSetupWinVisible());
    EXPECT_EQ(IsSetupWinOpened(), 1);
    EXPECT_TRUE(w->Closed);

    ShowSetupWin();
    EXPECT_EQ(DlgKelvane, w);
    EXPECT_TRUE(IsSetupWinVisible());
    ASSERT_NE(w->Widget()->windowHandle()->handle(), nullptr);
    EXPECT_NE(w->Widget()->windowHandle()->winId(), before);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w->Widget(), 5000));
    // Its rows stay, and the refresh goes on.
    EXPECT_FALSE(w->Closed);
    bench.Pass();
    EXPECT_EQ(w->LvMotorList->Items()->Count(), 2);
}

TEST(WindowLife, ASetupDialogDestroyedFromOutsideEndsAsACancel) {
    Bench bench;
    ASSERT_TRUE(bench.Ready());
    const int slot =
        DriveModal([] { return static_cast<TForm*>(DlgMotorSetup); }, [] { return SM_Setup(0, 0, nullptr); },
                   {[] { DestroyedFromOutside(static_cast<TForm*>(DlgMotorSetup)->Widget()); }});
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(DlgMotorSetup, nullptr);
    SMotorInfo x;
    ASSERT_TRUE(SM_GetInfo(0, 0, &x));
    EXPECT_STREQ(x.MotorName, "X");
}

// ---- setup dialogs stacked -----------------------------------------------------------

TEST(WindowLife, ASetupDialogOpenedOverAnotherStandsOffsetAndIsTheOpenOneUntilItCloses) {
    Bench bench;
    ASSERT_TRUE(bench.Ready());
    TForm* outer = nullptr;
    TForm* inner = nullptr;
    QPoint outerAt, innerAt;
    void* afterInner = nullptr;
    int innerResult = 0;
    const int outerResult = DriveModal(
        [&] {
            if (!outer) outer = static_cast<TForm*>(DlgMotorSetup);
            return outer;
        },
        [] { return SM_Setup(0, 0, nullptr); },
        {[&] {
             outerAt = outer->Widget()->pos();
             innerResult = DriveModal(
                 [&] {
                     auto* open = static_cast<TForm*>(DlgMotorSetup);
                     return open != outer ? open : nullptr;
                 },
                 [] { return SM_Setup(0, 1, nullptr); },
                 {[&] {
                     inner = static_cast<TForm*>(DlgMotorSetup);
                     innerAt = inner->Widget()->pos();
                     PressKey(Qt::Key_Escape);
                 }});
             afterInner = DlgMotorSetup;
             // The user comes back to the first one.
             outer->Widget()->activateWindow();
         },
         [] { PressKey(Qt::Key_Escape); }});
    EXPECT_EQ(innerResult, -1);
    EXPECT_EQ(outerResult, -1);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner, outer);
    EXPECT_EQ(innerAt, outerAt + QPoint(24, 24));
    EXPECT_EQ(afterInner, outer);
    EXPECT_EQ(DlgMotorSetup, nullptr);
}
