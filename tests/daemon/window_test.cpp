// The tray program's window: the autorun setting at start and on toggle,
// the splash and its hiding, show and hide, the device strip, closing.
#include <QAction>
#include <QWidget>
#include <sys/stat.h>

#include "../bus/stderr_capture.h"
#include "daemon_fixture.h"
#include "ftd2xx.h"

namespace {

using namespace daemontest;
using forms::bsDialog;
using forms::bsNone;

class AutorunTest : public DaemonTest {};

TEST_F(AutorunTest, FirstStartWithoutIniTurnsAutorunOnAndWritesNoIni) {
    NEED_MACHINE_WIDE_PROGRAM();
    TDlgRotward* f = MakeForm();
    EXPECT_TRUE(f->PmAutorun->Checked());
    ASSERT_TRUE(fs::exists(SystemRunValue()));
    EXPECT_FALSE(fs::exists(UserRunValue()));
    kwin::TRegistry reg;
    reg.SetRootKey(kwin::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, false));
    EXPECT_EQ(reg.ReadString("TEVO7_daemon"), TDlgRotward::ProgramPath());
    EXPECT_TRUE(fs::is_directory(cwd / "configs")) << "made by the folder lookup";
    EXPECT_TRUE(fs::is_empty(cwd / "configs"));
    EXPECT_FALSE(fs::exists(IniIn(userConfig)));
}

TEST_F(AutorunTest, IniValueDecidesAtEveryStart) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"0", false}, {"yes", true}, {"", true}, {"0x10", true}, {" 0 ", false}, {"-1", true}};
    for (const auto& c : cases) {
        WriteText(IniIn(cwd / "configs"), std::string("[Rotward]\nautorun=") + c.value + "\n");
        WriteText(SystemRunValue(), "[Desktop Entry]\nExec=/elsewhere/Rotward\n");
        TDlgRotward* f = MakeForm();
        EXPECT_EQ(f->PmAutorun->Checked(), c.on) << c.value;
        EXPECT_EQ(fs::exists(SystemRunValue()), c.on) << c.value;
        FreeForm();
    }
}

TEST_F(AutorunTest, ExistingValueWithAnotherPathStaysUntilAutorunIsTurnedOff) {
    NEED_MACHINE_WIDE_PROGRAM();
    WriteText(SystemRunValue(), "[Desktop Entry]\nExec=/elsewhere/Rotward\n");
    TDlgRotward* f = MakeForm();
    EXPECT_EQ(ReadText(SystemRunValue()), "[Desktop Entry]\nExec=/elsewhere/Rotward\n");

    f->PmAutorun->Click();
    EXPECT_FALSE(f->PmAutorun->Checked());
    EXPECT_FALSE(fs::exists(SystemRunValue()));
    kwin::TIniFile ini("configs/" + TDlgRotward::IniFileName());
    EXPECT_EQ(ini.ReadString("Rotward", "autorun", "?"), "0");

    f->PmAutorun->Click();
    EXPECT_TRUE(f->PmAutorun->Checked());
    EXPECT_EQ(ini.ReadString("Rotward", "autorun", "?"), "1");
    kwin::TRegistry reg;
    reg.SetRootKey(kwin::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, false));
    EXPECT_EQ(reg.ReadString("TEVO7_daemon"), TDlgRotward::ProgramPath());
}

TEST_F(AutorunTest, RefusedSystemWriteFallsBackToTheUserFolder) {
    // A dangling link in the way refuses the write, whoever runs the test.
    fs::create_directories(systemConfig / "autostart");
    fs::create_symlink(root / "missing" / "target", SystemRunValue());
    TDlgRotward* f = MakeForm();
    EXPECT_TRUE(f->PmAutorun->Checked());
    ASSERT_TRUE(fs::exists(UserRunValue()));
    EXPECT_NE(ReadText(UserRunValue()).find("\nExec=" + kwin::DesktopExec(TDlgRotward::ProgramPath()) + "\n"),
              std::string::npos);
}

// A system folder that cannot be made, for root too (its path runs through
// a file): it is an error like a refused write, so the entry goes into the
// user's folder and out of it again, and the desktop starts what the check
// mark says.
TEST_F(AutorunTest, SystemFolderThatCannotBeMadeLeavesTheEntryToTheUserFolder) {
    WriteText(root / "blocker", "a file, not a folder");
    setenv("XDG_CONFIG_DIRS", (root / "blocker" / "xdg").c_str(), 1);
    TDlgRotward* f = MakeForm();
    EXPECT_TRUE(f->PmAutorun->Checked());
    EXPECT_NE(ReadText(UserRunValue()).find("\nExec=" + kwin::DesktopExec(TDlgRotward::ProgramPath()) + "\n"),
              std::string::npos);
    f->PmAutorun->Click();
    EXPECT_FALSE(f->PmAutorun->Checked());
    EXPECT_FALSE(fs::exists(UserRunValue()));
    f->PmAutorun->Click();
    EXPECT_TRUE(fs::exists(UserRunValue()));
}

// No autostart folder takes the entry (both paths run through a file, so
// root is refused too): the mark goes off again and standard error says why,
// with each folder's reason; no box is shown. At start the INI is left as it
// is; after a toggle it says off, as the mark does.
TEST_F(AutorunTest, AnEntryThatNoFolderTakesTurnsTheMarkOffAndSaysWhy) {
    WriteText(root / "blocker", "a file, not a folder");
    setenv("XDG_CONFIG_DIRS", (root / "blocker" / "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "blocker" / "config").c_str(), 1);
    BoxRecorder boxes;
    StderrCapture atStart;
    TDlgRotward* f = MakeForm();
    const std::vector<std::string> said = atStart.Lines("Rotward: ");
    EXPECT_FALSE(f->PmAutorun->Checked());
    EXPECT_FALSE(fs::exists(IniIn(cwd / "configs")));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("Rotward: autorun is off: the autostart entry could not be written: ", 0), 0u) << said[0];
    for (const fs::path& folder : {root / "blocker" / "xdg" / "autostart", root / "blocker" / "config" / "autostart"})
        EXPECT_NE(said[0].find(folder.string() + ": Not a directory"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("the autostart folder cannot be made ("), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("Software"), std::string::npos) << "no Windows key on Linux: " << said[0];

    {
        StderrCapture onToggle;
        f->PmAutorun->Click();
        EXPECT_FALSE(f->PmAutorun->Checked());
        EXPECT_EQ(kwin::TIniFile(IniIn(cwd / "configs")).ReadString("Rotward", "autorun", "?"), "0");
        ASSERT_EQ(onToggle.Lines("Rotward: ").size(), 1u);
        EXPECT_EQ(onToggle.Lines("Rotward: ")[0].rfind("Rotward: autorun is off: ", 0), 0u);
    }
    EXPECT_TRUE(boxes.texts.empty());

    // Once a folder takes it, the toggle turns autorun on as ever.
    setenv("XDG_CONFIG_HOME", userConfig.c_str(), 1);
    StderrCapture quiet;
    f->PmAutorun->Click();
    EXPECT_TRUE(quiet.Lines("Rotward: ").empty());
    EXPECT_TRUE(f->PmAutorun->Checked());
    EXPECT_TRUE(fs::exists(UserRunValue()));
    EXPECT_EQ(kwin::TIniFile(IniIn(cwd / "configs")).ReadString("Rotward", "autorun", "?"), "1");
}

// Relative XDG folders are no folders: the entry goes to the default user
// folder and the absolute system folder, nothing under the current folder.
TEST_F(AutorunTest, RelativeXdgFoldersAreIgnored) {
    NEED_MACHINE_WIDE_PROGRAM();
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    setenv("XDG_CONFIG_DIRS", ("relative/xdg:" + systemConfig.string()).c_str(), 1);
    WriteText(cwd / "relative" / "xdg" / "autostart" / "TEVO7_daemon.desktop", "[Desktop Entry]\nExec=/x\n");
    TDlgRotward* f = MakeForm();
    EXPECT_TRUE(f->PmAutorun->Checked());
    EXPECT_TRUE(fs::exists(SystemRunValue())) << "the relative folder's entry is not the system's";
    f->PmAutorun->Click();
    EXPECT_FALSE(fs::exists(SystemRunValue()));
    EXPECT_EQ(ReadText(cwd / "relative" / "xdg" / "autostart" / "TEVO7_daemon.desktop"), "[Desktop Entry]\nExec=/x\n");
    EXPECT_FALSE(fs::exists(cwd / "relative" / "config"));
    EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_CURRENT_USER), (home / ".config" / "autostart").string());
}

// A program file replaced while the program runs (an upgrade): the kernel
// names the running file "<path> (deleted)", and the program's path is the
// one before the mark. A file whose own name ends so keeps its name.
TEST_F(AutorunTest, AProgramFileReplacedWhileItRunsKeepsItsPath) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    for (const fs::path& program : {bin / "Rotward", bin / "odd (deleted)"}) {
        SCOPED_TRACE(program.string());
        fs::copy_file("/bin/sleep", program);
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ASSERT_TRUE(WaitFor([&] { return fs::read_symlink(link) == program; }, 10.0));
        const bool upgrade = program.filename() == "Rotward";
        if (upgrade) {
            fs::copy_file("/bin/sleep", bin / "Rotward.new");
            fs::rename(bin / "Rotward.new", program);
            EXPECT_EQ(fs::read_symlink(link).string(), program.string() + " (deleted)");
        }
        EXPECT_EQ(TDlgRotward::ProgramPathOf(link), program.string());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(TDlgRotward::ProgramPathOf("/proc/self/exe"), TDlgRotward::ProgramPath());
}

TEST_F(AutorunTest, ConfigFolderOrder) {
    TDlgRotward* f = MakeForm();
    EXPECT_EQ(f->GetConfigFolder(), "configs/");
    fs::create_directories(cwd / ".." / "configs");
    fs::remove(cwd / "configs");
    EXPECT_EQ(f->GetConfigFolder(), "../configs/");
    EXPECT_FALSE(fs::exists(cwd / "configs")) << "not made while ../configs/ exists";
    FreeForm();

    // The one above wins over the one here.
    WriteText(IniIn(cwd / ".." / "configs"), "[Rotward]\nautorun=0\n");
    WriteText(IniIn(cwd / "configs"), "[Rotward]\nautorun=1\n");
    EXPECT_FALSE(MakeForm()->PmAutorun->Checked());
}

TEST_F(AutorunTest, WithoutAnyConfigFolderTheIniLivesInTheUserConfigFolder) {
    WriteText(cwd / "configs", "a file: no folder can be made here");
    WriteText(IniIn(userConfig), "[Rotward]\nautorun=0\n");
    WriteText(SystemRunValue(), "[Desktop Entry]\nExec=/x\n");
    TDlgRotward* f = MakeForm();
    EXPECT_EQ(f->GetConfigFolder(), "");
    EXPECT_FALSE(f->PmAutorun->Checked());
    EXPECT_FALSE(fs::exists(SystemRunValue()));
}

TEST_F(AutorunTest, RefusedIniWriteShowsTheStandardErrorAndLeavesTheRegistry) {
    NEED_MACHINE_WIDE_PROGRAM();
    TDlgRotward* f = MakeForm();
    ASSERT_TRUE(fs::exists(SystemRunValue()));
    fs::create_directories(IniIn(cwd / "configs"));  // a folder where the file should go
    BoxRecorder boxes;
    f->PmAutorun->Click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Unable to write to configs/" + TDlgRotward::IniFileName() + ".");
    EXPECT_FALSE(f->PmAutorun->Checked()) << "the mark is inverted all the same";
    EXPECT_TRUE(fs::exists(SystemRunValue()));
}

class WindowTest : public DaemonTest {
protected:
    static bool OnScreen(TDlgRotward* f) { return f->Widget()->isVisible(); }
    static void Ticks(TDlgRotward* f, int n) {
        for (int i = 0; i < n; ++i) f->Timer1Timer(f->Timer1);
    }
};

TEST_F(WindowTest, StartsAsBorderlessSplashWithItsMenu) {
    TDlgRotward* f = StartForm();
    EXPECT_EQ(f->BorderStyle(), bsNone);
    EXPECT_EQ(f->Caption(), "TEVO 07 Daemon");
    EXPECT_EQ(f->Color(), forms::clBtnFace);
    EXPECT_TRUE(f->Widget()->autoFillBackground());
    EXPECT_EQ(f->ClientWidth(), 400);
    EXPECT_EQ(f->ClientHeight(), 380);
    EXPECT_EQ(f->ImgSplash->Picture().Width(), 400);
    EXPECT_EQ(f->ImgSplash->Picture().Height(), 380);
    EXPECT_EQ(f->IconList->Count(), 1);
    EXPECT_TRUE(f->TrayIcon->Visible());
    EXPECT_EQ(f->TrayIcon->Hint(), "Stepper Rotward");
    EXPECT_EQ(f->Timer1->Interval(), 1000u);
    const struct {
        const char* caption;
        int tag;
    } entries[] = {{"Show...", 1}, {"-", 0}, {"Connected devices", 0}, {"Motor manager...", 0},
                   {"-", 0},       {"Autorun", 0}, {"-", 0},          {"Exit", 1}};
    ASSERT_EQ(f->PMenu->Items()->Count(), 8);
    for (int i = 0; i < 8; ++i) {
        forms::TMenuItem* entry = f->PMenu->Items()->Items(i);
        EXPECT_EQ(entry->Caption(), entries[i].caption) << i;
        EXPECT_EQ(entry->Tag(), entries[i].tag) << i;
        // A separator is a plain line: no text for the style to draw.
        const bool separator = std::string(entries[i].caption) == "-";
        EXPECT_EQ(entry->Action()->isSeparator(), separator) << i;
        if (separator) {
            EXPECT_TRUE(entry->Action()->text().isEmpty()) << i;
        }
    }
    EXPECT_FALSE(f->PmDList->Checked());
    ASSERT_EQ(f->LvDevicesList->Columns()->Count(), 3);
    EXPECT_EQ(f->LvDevicesList->Columns()->Items(2)->Caption(), "Result");
}

TEST_F(WindowTest, FourthTickHidesTheSplashAfterThreeChecks) {
    Plug("S1");
    TDlgRotward* f = StartForm();
    Ticks(f, 3);
    EXPECT_TRUE(OnScreen(f));
    EXPECT_TRUE(f->SplashPending);
    EXPECT_EQ(PortLog("S1").size(), 3u);
    Ticks(f, 1);
    EXPECT_FALSE(OnScreen(f));
    EXPECT_FALSE(f->SplashPending);
    EXPECT_EQ(PortLog("S1").size(), 4u) << "the check runs on that tick too";
    EXPECT_EQ(f->PmShow->Caption(), "Show...");
    EXPECT_EQ(f->PmShow->Tag(), 0);
    Ticks(f, 3);
    EXPECT_FALSE(OnScreen(f)) << "hidden once only";
}

TEST_F(WindowTest, SplashHiddenEarlyComesBackAsDialogOnTheFourthTick) {
    TDlgRotward* f = StartForm();
    Ticks(f, 1);
    f->PmShow->Click();
    EXPECT_FALSE(OnScreen(f));
    Ticks(f, 3);
    EXPECT_TRUE(OnScreen(f));
    EXPECT_EQ(f->BorderStyle(), bsDialog);
    EXPECT_EQ(f->ClientWidth(), 400);
    EXPECT_EQ(f->ClientHeight(), 380);
    EXPECT_EQ(f->PmShow->Caption(), "Hide to tray");
    EXPECT_EQ(f->PmShow->Tag(), 1);
    f->PmShow->Click();
    EXPECT_FALSE(OnScreen(f));
}

TEST_F(WindowTest, ConnectedDevicesGrowsAndShrinksTheWindowByHundred) {
    TDlgRotward* f = StartForm();
    f->PmDList->Click();
    EXPECT_EQ(f->ClientHeight(), 480);
    EXPECT_TRUE(f->PmDList->Checked());
    EXPECT_EQ(f->LvDevicesList->Top(), 380);
    EXPECT_EQ(f->LvDevicesList->Height(), 100);
    // The first restore sets the height back while the mark stays.
    f->TrayIcon->Restore();
    EXPECT_EQ(f->BorderStyle(), bsDialog);
    EXPECT_EQ(f->ClientHeight(), 380);
    EXPECT_TRUE(f->PmDList->Checked());
    f->PmDList->Click();
    EXPECT_EQ(f->ClientHeight(), 280);
    EXPECT_FALSE(f->PmDList->Checked());
}

TEST_F(WindowTest, ClosingOnlyHidesToTheTray) {
    TDlgRotward* f = StartForm();
    f->TrayIcon->Restore();
    ASSERT_TRUE(OnScreen(f));
    f->Close();
    EXPECT_FALSE(OnScreen(f));
    EXPECT_EQ(f->PmShow->Caption(), "Show...");
    EXPECT_EQ(f->PmShow->Tag(), 0);
    bool canClose = true;
    f->FormCloseQuery(f, canClose);
    EXPECT_FALSE(canClose);
    f->ExitRequested = true;
    f->FormCloseQuery(f, canClose);
    EXPECT_TRUE(canClose);
}

TEST_F(WindowTest, MotorManagerEntryDoesNothing) {
    TDlgRotward* f = StartForm();
    f->Motormanager1->Click();
    EXPECT_TRUE(OnScreen(f));
    EXPECT_EQ(f->BorderStyle(), bsNone);
}

// A second copy of the program finds this window by its caption, restores
// it from the tray and ends with 0.
TEST_F(WindowTest, SecondInstanceRestoresTheRunningWindowAndEnds) {
    TDlgRotward* f = StartForm();
    f->TrayIcon->Minimize();
    ASSERT_FALSE(OnScreen(f));
    HANDLE mutex = CreateMutexA(nullptr, 1, "Rotward");
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    const pid_t child = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitWhilePumping(child, 20.0), 0);
    EXPECT_TRUE(OnScreen(f));
    EXPECT_EQ(f->BorderStyle(), bsDialog);
    EXPECT_EQ(f->PmShow->Caption(), "Hide to tray");
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST_F(WindowTest, SecondInstanceWithoutAWindowEndsAsWell) {
    HANDLE mutex = CreateMutexA(nullptr, 1, "Rotward");
    const pid_t child = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitWhilePumping(child, 20.0), 0);
    CloseHandle(mutex);
}

// ---- a picture for the documentation ------------------------------------------------

// The shown window with its device strip: a controller switched off, one held
// by another program, one unplugged.
TEST_F(WindowTest, Screenshot) {
    Plug("SN0001", "QARN-TEVO", Bytes("Bench"));
    Plug("SN0002", "QARN-dq5", Bytes("Lift"));
    Plug("SN0003", "QARN-TEVO", Bytes("Spare"));
    TDlgRotward* f = StartForm();
    Ticks(f, 1);
    FT_HANDLE held = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("SN0002"), FT_OPEN_BY_SERIAL_NUMBER, &held), FT_OK);
    ASSERT_TRUE(ftsim::Unplug("SN0003"));
    Ticks(f, 1);
    f->TrayIcon->Restore();
    f->PmDList->Click();
    ASSERT_TRUE(OnScreen(f));
    const std::string path = std::string(SCREENSHOT_DIR) + "/rotward.png";
    EXPECT_TRUE(forms::SaveScreenshot(f, path));
    EXPECT_GT(fs::file_size(path), 1000u);
    FT_Close(held);
}

}  // namespace
