// A Qt program of its own: it makes its QApplication (before loading the
// library, or after the library made its first devices), runs Qt's event
// loop and nothing else, and never opens a window of the library. Its event
// loop alone drives the controllers' reconnect timers, and the library's
// message boxes are real Qt boxes on its thread.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fixture.h"

namespace {

class QtCaller : public ExportsTest {
protected:
    std::unique_ptr<QApplication> app;

    void MakeApplication() {
        static int argc = 1;
        static char name[] = "caller_qt_test";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override {
        ExportsTest::TearDown();  // Exit and dlclose while the application still runs
        app.reset();
    }

    // Runs Qt's event loop, and nothing else, until `done` holds; false when
    // it still does not after `seconds`.
    template <class F>
    bool RunEventsUntil(F done, double seconds = 5.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    void RunEventsFor(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // Unplugged during the move, the controller is closed by its reconnect
    // timer and saved at its destination; replugged, it is opened again with
    // the motor at that destination and every winding off.
    void UnplugAndReplug() {
        ASSERT_TRUE(ftsim::Unplug("S0"));
        EXPECT_TRUE(RunEventsUntil([&] { return !k.CheckDeviceConnection(0); })) << "closed after the unplug";
        EXPECT_EQ(k.SM_GetCount(0), 0);
        EXPECT_EQ(SavedPosition("S0", 0), 300.0f) << "saved at its destination";

        ASSERT_TRUE(ftsim::ClearLog("S0"));
        ASSERT_TRUE(ftsim::Replug("S0"));
        EXPECT_TRUE(RunEventsUntil([&] { return k.CheckDeviceConnection(0); })) << "open again after the replug";
        EXPECT_EQ(k.SM_GetCount(0), 1);
        EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
        EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 300.0);
        const ftsim::Decoded decoded = Decode("S0");
        for (int address = 1; address <= 7; ++address) EXPECT_TRUE(decoded[address].released) << address;
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "no window of the library was made";
    }
};

// The application exists when the library loads.
class AppBeforeLoad : public QtCaller {
protected:
    void SetUp() override {
        MakeApplication();
        ExportsTest::SetUp();
    }
};

// The library loads into a process without an application.
using AppAfterLoad = QtCaller;

TEST_F(AppBeforeLoad, ItsEventLoopReconnectsAControllerUnpluggedDuringAMove) {
    StartLongMoveOnS0();
    UnplugAndReplug();
}

// Devices made before the application exists get its loop at the library's next call.
TEST_F(AppAfterLoad, ItsEventLoopReconnectsControllersListedBeforeItWasMade) {
    StartLongMoveOnS0();
    MakeApplication();
    UnplugAndReplug();
}

// dlclose in the middle of a move, timers running: afterwards the program's
// event loop runs on without calling into the code that went, and the
// controller is saved and free.
TEST_F(AppBeforeLoad, UnloadLeavesTheEventLoopRunning) {
    StartLongMoveOnS0();
    k.Unload();
    RunEventsFor(700);  // past two reconnect periods
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    EXPECT_EQ(ReadFile(run / "configs" / "S0.hws").size(), 289u);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

// ---- the version check of the plug-in entry ------------------------------------------

constexpr const char* kMismatchText =
    "Plugin \"Kelvane\" was compiled with header files ver. 206, this version is 205, please recompile the plugin.";

// A host table with nothing but its version: no entry may be called.
struct HostTable {
    int32_t version = 205;
    void* entries[40] = {};
};

TEST_F(AppBeforeLoad, VersionMismatchShowsAModalWarningBoxOfNoWindow) {
    struct Seen {
        bool found = false;
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget* parent = nullptr;
        bool modal = false;
    } seen;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible()) continue;
            seen.found = true;
            seen.caption = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.parent = box->parentWidget();
            seen.modal = box->isModal() && QApplication::activeModalWidget() == box;
            watch.stop();
            box->button(QMessageBox::Ok)->click();
            return;
        }
    });
    watch.start();
    HostTable table;
    EXPECT_EQ(k.InitQlxPlugin(&table), -1);
    watch.stop();

    ASSERT_TRUE(seen.found) << "no message box was shown";
    EXPECT_EQ(seen.caption.toStdString(), "Plugin version check failed");
    EXPECT_EQ(seen.text.toStdString(), kMismatchText);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(seen.parent, nullptr);
    EXPECT_TRUE(seen.modal);
}

// Off the application's thread no box can be shown: the text goes to
// standard error and the call returns at once.
TEST_F(AppBeforeLoad, VersionMismatchOffTheApplicationsThreadGoesToStandardError) {
    const fs::path captured = root / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    ::close(file);
    int result = 0;
    std::thread([&] {
        HostTable table;
        result = k.InitQlxPlugin(&table);
    }).join();
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);

    EXPECT_EQ(result, -1);
    const std::vector<uint8_t> bytes = ReadFile(captured);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(std::string("Plugin version check failed: ") + kMismatchText), std::string::npos) << text;
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
