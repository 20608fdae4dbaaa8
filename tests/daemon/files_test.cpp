// The tray program's own files, the autostart entry and the INI, are
// written whole or not at all: at a full disk (a small tmpfs, mounted as
// root) the old file stays and the reason said is the write's own; an entry
// left empty by an earlier build's failed write is no entry to keep.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "../bus/stderr_capture.h"
#include "daemon_fixture.h"

namespace {

using namespace daemontest;

class FullDiskTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs as the full disk";
        disk = root / "disk";
        fs::create_directories(disk);
        if (mount("none", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
        mounted_ = true;
        // Every file of the program on the small disk: the INI in the
        // current folder's configs/, both autostart folders.
        setenv("XDG_CONFIG_HOME", (disk / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (disk / "xdg").c_str(), 1);
        for (const fs::path& p : {disk / "cwd" / "configs", disk / "config" / "autostart", disk / "xdg" / "autostart"})
            fs::create_directories(p);
        fs::current_path(disk / "cwd");
    }

    void TearDown() override {
        if (mounted_) {
            fs::current_path(root);
            umount2(disk.c_str(), MNT_DETACH);
        }
        DaemonTest::TearDown();
    }

    // Takes every free block of the disk.
    void Fill() {
        const int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    void Free() { fs::remove(disk / "filler"); }

    fs::path Entry(const char* folder) const { return disk / folder / "autostart" / "TEVO7_daemon.desktop"; }
    fs::path Ini() const { return disk / "cwd" / "configs" / TDlgRotward::IniFileName(); }

    fs::path disk;

private:
    bool mounted_ = false;
};

// A start at a full disk writes no entry, not even an empty one, and says
// why; the toggle then leaves the INI whole; once there is room the next
// start writes the entry whole.
TEST_F(FullDiskTest, AFullDiskLeavesEveryFileWholeAndSaysWhy) {
    const std::string iniText = "[Rotward]\nautorun=1\n\n[Other]\nkeep=1\n";
    WriteText(Ini(), iniText);
    Fill();
    {
        BoxRecorder boxes;
        StderrCapture said;
        TDlgRotward* f = MakeForm();
        EXPECT_FALSE(f->PmAutorun->Checked()) << "no folder took the entry";
        const std::vector<std::string> lines = said.Lines("Rotward: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(Entry("config").string() + ": No space left on device)"), std::string::npos)
            << lines[0];
        EXPECT_EQ(lines[0].find("Input/output error"), std::string::npos) << lines[0];
        for (const char* folder : {"config", "xdg"})
            EXPECT_TRUE(fs::is_empty(Entry(folder).parent_path())) << folder << ": no entry, no temporary file";

        f->PmAutorun->Click();
        EXPECT_EQ(boxes.texts, std::vector<std::string>{"Unable to write to configs/" + TDlgRotward::IniFileName() + "."});
        EXPECT_EQ(said.Lines("Rotward: the INI file "),
                  std::vector<std::string>{"Rotward: the INI file configs/" + TDlgRotward::IniFileName() +
                                           " was not written: No space left on device"});
        EXPECT_EQ(ReadText(Ini()), iniText);
        FreeForm();
    }

    Free();
    TDlgRotward* f = MakeForm();
    EXPECT_TRUE(f->PmAutorun->Checked());
    const fs::path written = fs::exists(Entry("xdg")) ? Entry("xdg") : Entry("config");
    EXPECT_NE(ReadText(written).find("\nExec=" + kwin::DesktopExec(TDlgRotward::ProgramPath()) + "\n"),
              std::string::npos)
        << ReadText(written);
    EXPECT_EQ(ReadText(Ini()), iniText);
}

class EntryTest : public DaemonTest {};

// What an earlier build left after a failed write (an empty file), or a file
// that starts nothing, is no existing entry: the start writes the entry over
// it. (The system folder cannot be made here, so the user's entry is the one
// written.)
TEST_F(EntryTest, AnEntryThatStartsNothingIsNoEntryToKeep) {
    WriteText(root / "blocker", "a file, not a folder");
    setenv("XDG_CONFIG_DIRS", (root / "blocker" / "xdg").c_str(), 1);
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"no Exec line", "[Desktop Entry]\nType=Application\nName=TEVO7_daemon\n"},
        {"an empty Exec", "[Desktop Entry]\nType=Application\nName=TEVO7_daemon\nExec=\n"},
        {"Exec outside the entry's group", "[Other]\nExec=/elsewhere/Rotward\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(UserRunValue(), c.text);
        TDlgRotward* f = MakeForm();
        EXPECT_TRUE(f->PmAutorun->Checked());
        EXPECT_NE(ReadText(UserRunValue()).find("\nExec=" + kwin::DesktopExec(TDlgRotward::ProgramPath()) + "\n"),
                  std::string::npos)
            << ReadText(UserRunValue());
        FreeForm();
    }
    // An entry of another path is one: it stays.
    WriteText(UserRunValue(), "[Desktop Entry]\nExec=/elsewhere/Rotward\n");
    MakeForm();
    EXPECT_EQ(ReadText(UserRunValue()), "[Desktop Entry]\nExec=/elsewhere/Rotward\n");
}

}  // namespace
