// The autorun setting against the autostart folders, judged by what the
// desktop would start at log-on: the first of the user's folder and the
// system folders (XDG_CONFIG_DIRS, in order) that holds the file decides, and
// a file that says Hidden=true starts nothing. Once for an ordinary user, who
// may not change the system folders, and once for a user who may (root).
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <thread>

#include "daemon_fixture.h"

namespace {

using namespace daemontest;

// Any uid that is not root's will do; this one is "nobody" almost everywhere.
constexpr uid_t kOrdinaryUser = 65534;

// An autostart file: none, this program's entry, an entry of another
// program file, or a file that hides the entries after it.
enum class File { None, Entry, Other, Hidden };

const char* Name(File f) {
    switch (f) {
    case File::None: return "none";
    case File::Entry: return "entry";
    case File::Other: return "other";
    case File::Hidden: return "hidden";
    }
    return "?";
}

class RunValueTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        secondSystem = root / "xdg2";
        setenv("XDG_CONFIG_DIRS", (systemConfig.string() + ":" + secondSystem.string()).c_str(), 1);
        form = MakeForm();
        Reset();
    }

    void TearDown() override {
        OpenSystemFolders();
        DaemonTest::TearDown();
    }

    // Empty autostart folders, open to their owner again. (The form's start
    // brought the registry in line already.)
    void Reset() {
        OpenSystemFolders();
        for (const fs::path& folder : Folders()) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }

    // The autostart folders in the desktop's order.
    std::vector<fs::path> Folders() const {
        return {userConfig / "autostart", systemConfig / "autostart", secondSystem / "autostart"};
    }
    static fs::path ValueIn(const fs::path& folder) { return folder / "TEVO7_daemon.desktop"; }
    // This program's Exec value, quoted as the entries quote it.
    static std::string Exec() { return kwin::DesktopExec(TDlgRotward::ProgramPath()); }

    void Put(const fs::path& folder, File f) {
        const std::string head = "[Desktop Entry]\nType=Application\nName=TEVO7_daemon\n";
        switch (f) {
        case File::None: fs::remove(ValueIn(folder)); break;
        case File::Entry: WriteText(ValueIn(folder), head + "Exec=" + Exec() + "\n"); break;
        case File::Other: WriteText(ValueIn(folder), head + "Exec=/opt/elsewhere/Rotward\n"); break;
        case File::Hidden: WriteText(ValueIn(folder), head + "Hidden=true\n"); break;
        }
    }

    static File Get(const fs::path& folder) {
        if (!fs::exists(ValueIn(folder))) return File::None;
        const std::string text = ReadText(ValueIn(folder));
        if (text.find("\nHidden=true\n") != std::string::npos) return File::Hidden;
        if (text.find("\nExec=" + Exec() + "\n") != std::string::npos) return File::Entry;
        return File::Other;
    }

    bool DesktopStarts() const {
        for (const fs::path& folder : Folders())
            if (fs::exists(ValueIn(folder))) return Get(folder) != File::Hidden;
        return false;
    }

    // The system folders (and the first one's parent) become read-only for
    // the ordinary user: for a runner that is not root they are its own, so
    // their mode alone takes the rights away.
    void CloseSystemFolders() { SystemFolderModes(0555); }
    void OpenSystemFolders() { SystemFolderModes(0755); }
    void SystemFolderModes(mode_t mode) {
        for (const fs::path& folder : {systemConfig / "autostart", secondSystem / "autostart", systemConfig})
            if (fs::exists(folder)) {
                ASSERT_EQ(chmod(folder.c_str(), mode), 0) << folder;
            }
    }

    // Brings the registry in line as an ordinary user. Run as root, the
    // call runs on a thread of its own with the credentials of another uid:
    // the kernel keeps credentials per thread, and the system calls are made
    // directly because the C library's would change every thread. The
    // user's folders are given to that uid first.
    void AsOrdinaryUser(bool enable) {
        if (geteuid() != 0) {
            form->BringRegistryInLine(enable);
            return;
        }
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home))
            ASSERT_EQ(lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0) << entry.path();
        ASSERT_EQ(chown(home.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
        std::thread user([&] {
            ASSERT_EQ(syscall(SYS_setgroups, 0, nullptr), 0);
            ASSERT_EQ(syscall(SYS_setresgid, kOrdinaryUser, kOrdinaryUser, kOrdinaryUser), 0);
            ASSERT_EQ(syscall(SYS_setresuid, kOrdinaryUser, kOrdinaryUser, kOrdinaryUser), 0);
            ASSERT_NE(access((systemConfig / "autostart").c_str(), W_OK), 0) << "the system folder is writable";
            form->BringRegistryInLine(enable);
        });
        user.join();
        // A change of credentials leaves the process undumpable; the rest of
        // the run should not inherit that.
        prctl(PR_SET_DUMPABLE, 1);
    }

    struct Case {
        const char* what;
        File system, second, user;
        bool enable;
        File systemAfter, userAfter;  // the second system folder never changes
    };

    // Seeds the folders, brings the registry in line as the given user and
    // judges the folders and what the desktop starts.
    void Check(const Case& c, bool ordinaryUser) {
        SCOPED_TRACE(c.what);
        Reset();
        Put(systemConfig / "autostart", c.system);
        Put(secondSystem / "autostart", c.second);
        Put(userConfig / "autostart", c.user);
        if (ordinaryUser) {
            CloseSystemFolders();
            AsOrdinaryUser(c.enable);
        } else {
            form->BringRegistryInLine(c.enable);
        }
        EXPECT_STREQ(Name(Get(systemConfig / "autostart")), Name(c.systemAfter));
        EXPECT_STREQ(Name(Get(secondSystem / "autostart")), Name(c.second));
        EXPECT_STREQ(Name(Get(userConfig / "autostart")), Name(c.userAfter));
        EXPECT_EQ(DesktopStarts(), c.enable);
    }

    TDlgRotward* form = nullptr;
    fs::path secondSystem;
};

TEST_F(RunValueTest, AnOrdinaryUserGetsTheEntryInAndOutOfTheirOwnFolder) {
    using F = File;
    const Case cases[] = {
        {"on: nothing anywhere", F::None, F::None, F::None, true, F::None, F::Entry},
        {"on: a system entry starts it already", F::Entry, F::None, F::None, true, F::Entry, F::None},
        {"on: a system entry of another path", F::Other, F::None, F::None, true, F::Other, F::None},
        {"on: the second system folder starts it", F::None, F::Entry, F::None, true, F::None, F::None},
        {"on: the user's file hid the system entry", F::Entry, F::None, F::Hidden, true, F::Entry, F::Entry},
        {"on: the user's entry of another path stays", F::None, F::None, F::Other, true, F::None, F::Other},
        {"on: a hidden system entry", F::Hidden, F::Entry, F::None, true, F::Hidden, F::Entry},
        {"off: the user's entry goes", F::None, F::None, F::Entry, false, F::None, F::None},
        {"off: the system entry is hidden", F::Entry, F::None, F::None, false, F::Entry, F::Hidden},
        {"off: both", F::Other, F::None, F::Entry, false, F::Other, F::Hidden},
        {"off: the second system folder's entry is hidden", F::None, F::Entry, F::None, false, F::None, F::Hidden},
        {"off: a hiding file with nothing left to hide goes", F::None, F::None, F::Hidden, false, F::None, F::None},
        {"off: nothing anywhere", F::None, F::None, F::None, false, F::None, F::None},
    };
    for (const Case& c : cases) Check(c, true);
}

// The system folder is missing and cannot be made: on and off both end up
// in the user's folder.
TEST_F(RunValueTest, AnOrdinaryUserWithoutASystemFolderUsesTheirOwn) {
    fs::remove_all(systemConfig / "autostart");
    CloseSystemFolders();
    AsOrdinaryUser(true);
    EXPECT_EQ(Get(userConfig / "autostart"), File::Entry);
    EXPECT_TRUE(DesktopStarts());
    AsOrdinaryUser(false);
    EXPECT_EQ(Get(userConfig / "autostart"), File::None);
    EXPECT_FALSE(DesktopStarts());
    EXPECT_FALSE(fs::exists(systemConfig / "autostart"));
}

TEST_F(RunValueTest, AUserWhoMayWriteTheSystemFolderKeepsTheEntryThere) {
    NEED_MACHINE_WIDE_PROGRAM();
    using F = File;
    const Case cases[] = {
        {"on: written in the first system folder", F::None, F::None, F::None, true, F::Entry, F::None},
        {"on: an entry of another path stays", F::Other, F::None, F::None, true, F::Other, F::None},
        {"on: the second system folder starts it", F::None, F::Entry, F::None, true, F::None, F::None},
        {"on: a hiding file there gives way", F::Hidden, F::Entry, F::None, true, F::Entry, F::None},
        {"on: the user's hiding file goes", F::Other, F::None, F::Hidden, true, F::Entry, F::None},
        {"off: the system entry goes", F::Entry, F::None, F::None, false, F::None, F::None},
        {"off: the second system folder's entry is hidden", F::None, F::Entry, F::None, false, F::Hidden, F::None},
        {"off: nothing anywhere", F::None, F::None, F::None, false, F::None, F::None},
    };
    for (const Case& c : cases) Check(c, false);
}

}  // namespace
