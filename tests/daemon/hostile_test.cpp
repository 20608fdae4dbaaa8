// Another local user (uid 65534) against Rotward run as root, as when root
// starts it in a shared working folder or from a user's checkout: no file of
// the victim's is written through the other user's link or folder, their INI
// is not believed, no machine-wide autostart entry starts a user's program,
// and nothing they plant hangs the program or grows its memory. The
// attacker's files are made by chown, so these tests need root.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <thread>

#include "../bus/stderr_capture.h"
#include "daemon_fixture.h"

namespace {

using namespace daemontest;

constexpr uid_t kOther = 65534;

class HostileTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the other user's files are made with chown to uid 65534";
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        victim = root / "victim";
        WriteText(victim / "profile", kProfile);
    }

    static void Theirs(const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0) << path; }

    // configs/ of the current folder: root's and sticky (a shared folder), or
    // made by the other user and open to all.
    enum class Configs { Sticky, Private, TheirsOpen };
    void MakeConfigs(Configs kind) {
        const fs::path configs = cwd / "configs";
        fs::create_directories(configs);
        ASSERT_EQ(chmod(configs.c_str(), kind == Configs::Sticky ? 01777 : kind == Configs::Private ? 0755 : 0777), 0);
        if (kind == Configs::TheirsOpen) Theirs(configs);
    }

    // The highest resident memory of a process, in bytes.
    static long long PeakMemory(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
        return -1;
    }

    static constexpr const char* kProfile = "export PATH=/usr/bin\n";
    fs::path victim;
};

// What the other user plants before root starts the program, each seen by
// the real program in a child: it must switch the windings off within the
// deadline (no FIFO holds it, no endless file fills its memory), leave the
// victim's files alone, and say what it refused in one line.
TEST_F(HostileTest, PlantedFilesNeitherHangTheProgramNorLeadItAnywhere) {
    enum Kind {
        TheirFifo,
        OwnFifo,
        TheirLinkToZero,
        OwnLinkToZero,
        TheirIniSaysOff,
        TheirFolderWithALink,
        TheirProgram,
        RootsProgramInTheirFolder,
        TheirXdgFolderWithADanglingLink,
        TheirDanglingLinkInAStickyXdgFolder,
    };
    const fs::path ini = cwd / "configs" / "Rotward.ini";  // the real program's INI
    const std::string notRead = "Rotward: the INI file configs/Rotward.ini is not read: ";
    const struct {
        const char* what;
        Kind kind;
        std::string said;  // the one line, or none
    } cases[] = {
        {"their FIFO as the INI", TheirFifo, notRead + "the file " + ini.string() + " belongs to another user (uid 65534)"},
        {"a FIFO of root's as the INI", OwnFifo, notRead + "it is not a plain file"},
        {"their link to /dev/zero as the INI", TheirLinkToZero,
         notRead + "the link " + ini.string() + " belongs to another user (uid 65534)"},
        {"root's link to /dev/zero as the INI", OwnLinkToZero, notRead + "the file /dev/zero may be written by others"},
        {"their INI saying autorun=0", TheirIniSaysOff,
         notRead + "the file " + ini.string() + " belongs to another user (uid 65534)"},
        {"their configs folder with a link to root's file", TheirFolderWithALink,
         notRead + "the folder " + (cwd / "configs").string() + " belongs to another user (uid 65534)"},
        {"a program file of theirs", TheirProgram, ""},
        {"root's program file in a folder of theirs", RootsProgramInTheirFolder, ""},
        {"XDG_CONFIG_DIRS naming their folder, a dangling link as the entry", TheirXdgFolderWithADanglingLink, ""},
        {"their dangling link as the entry in a sticky system folder", TheirDanglingLinkInAStickyXdgFolder, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        fs::remove_all(cwd / "configs");
        fs::remove_all(userConfig);
        fs::remove_all(systemConfig);
        const fs::path shared = root / ("xdg-shared" + std::to_string(n));
        setenv("XDG_CONFIG_DIRS", (systemConfig.string() + ":/nonexistent").c_str(), 1);
        const fs::path pointed = victim / ("made-through-a-link" + std::to_string(n));
        std::string program = ROTWARD_PROGRAM;
        switch (c.kind) {
        case TheirFifo:
        case OwnFifo:
            MakeConfigs(c.kind == TheirFifo ? Configs::Sticky : Configs::Private);
            ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
            if (c.kind == TheirFifo) Theirs(ini);
            break;
        case TheirLinkToZero:
        case OwnLinkToZero:
            MakeConfigs(c.kind == TheirLinkToZero ? Configs::Sticky : Configs::Private);
            fs::create_symlink("/dev/zero", ini);
            if (c.kind == TheirLinkToZero) Theirs(ini);
            break;
        case TheirIniSaysOff:
            MakeConfigs(Configs::Sticky);
            WriteText(ini, "[Rotward]\nautorun=0\n");
            Theirs(ini);
            break;
        case TheirFolderWithALink:
            MakeConfigs(Configs::TheirsOpen);
            fs::create_symlink(victim / "profile", ini);
            Theirs(ini);
            break;
        case TheirProgram:
        case RootsProgramInTheirFolder: {
            const fs::path bin = root / ("checkout" + std::to_string(n)) / "build";
            fs::create_directories(bin);
            fs::copy_file(ROTWARD_PROGRAM, bin / "Rotward");
            Theirs(bin.parent_path());
            Theirs(bin);
            if (c.kind == TheirProgram) Theirs(bin / "Rotward");
            ASSERT_EQ(chmod((bin / "Rotward").c_str(), 0755), 0);
            program = (bin / "Rotward").string();
            break;
        }
        case TheirXdgFolderWithADanglingLink:
        case TheirDanglingLinkInAStickyXdgFolder: {
            const fs::path folder = c.kind == TheirXdgFolderWithADanglingLink ? shared : systemConfig;
            fs::create_directories(folder / "autostart");
            if (c.kind == TheirXdgFolderWithADanglingLink) {
                Theirs(folder);
                Theirs(folder / "autostart");
            } else {
                ASSERT_EQ(chmod((folder / "autostart").c_str(), 01777), 0);
            }
            fs::create_symlink(pointed, folder / "autostart" / "TEVO7_daemon.desktop");
            Theirs(folder / "autostart" / "TEVO7_daemon.desktop");
            setenv("XDG_CONFIG_DIRS", (folder.string() + ":/nonexistent").c_str(), 1);
            break;
        }
        }

        const fs::path said = root / ("stderr" + std::to_string(n) + ".txt");
        Child child;
        StartUntilReleased(child, program, "H" + std::to_string(n), said);
        EXPECT_LT(PeakMemory(child.pid), 1LL << 30);
        // The entry is written at start, before the first check.
        const std::vector<std::string> expected = c.said.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{c.said};
        EXPECT_EQ(LinesOf(said, "Rotward: "), expected);

        EXPECT_EQ(ReadText(victim / "profile"), kProfile);
        EXPECT_FALSE(fs::exists(fs::symlink_status(pointed))) << "a file was made where their link points";
        const fs::path shown = c.kind == TheirXdgFolderWithADanglingLink ? shared : systemConfig;
        const fs::path systemEntry = shown / "autostart" / "TEVO7_daemon.desktop";
        switch (c.kind) {
        case TheirProgram:
        case RootsProgramInTheirFolder:
        case TheirXdgFolderWithADanglingLink:
        case TheirDanglingLinkInAStickyXdgFolder:
            // Root's own entry starts the program, for root alone.
            EXPECT_NE(ReadText(UserRunValue()).find("\nExec=" + kwin::DesktopExec(program) + "\n"), std::string::npos)
                << ReadText(UserRunValue());
            if (c.kind == TheirProgram || c.kind == RootsProgramInTheirFolder) {
                EXPECT_FALSE(fs::exists(systemEntry)) << "every user would start their file";
            } else {
                EXPECT_TRUE(fs::is_symlink(systemEntry));
                EXPECT_EQ(fs::read_symlink(systemEntry), pointed);
            }
            break;
        default:
            // The INI they planted is not believed: autorun stays on.
            EXPECT_TRUE(fs::exists(systemEntry) || fs::exists(UserRunValue()));
            break;
        }
    }
}

// The autorun toggle with their file or link as the INI: the write is
// refused with the standard error box and a line that says why, and the
// victim's file and their link stay as they were. A link of root's own is
// followed: the file it names gets the value and the link stays.
TEST_F(HostileTest, TheToggleWritesNothingThroughTheirLinkAndKeepsRootsOwn) {
    enum Kind { TheirLinkInAStickyFolder, TheirLinkInTheirFolder, TheirFile, OwnLink };
    const fs::path ini = IniIn(cwd / "configs");
    const std::string name = "configs/" + TDlgRotward::IniFileName();
    const fs::path kept = victim / "dotfiles" / "rotward.ini";
    const struct {
        const char* what;
        Kind kind;
        std::string why;  // why it is refused; empty: not refused
    } cases[] = {
        {"their link to root's file, in a sticky folder", TheirLinkInAStickyFolder,
         "the link " + ini.string() + " belongs to another user (uid 65534)"},
        {"their link to root's file, in their open folder", TheirLinkInTheirFolder,
         "the folder " + (cwd / "configs").string() + " belongs to another user (uid 65534)"},
        {"their own file, open to all", TheirFile, "the file " + ini.string() + " belongs to another user (uid 65534)"},
        {"root's own link to its file elsewhere", OwnLink, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreeForm();
        fs::remove_all(cwd / "configs");
        WriteText(kept, "[Rotward]\nautorun=1\n");
        switch (c.kind) {
        case TheirLinkInAStickyFolder:
        case TheirLinkInTheirFolder:
            MakeConfigs(c.kind == TheirLinkInAStickyFolder ? Configs::Sticky : Configs::TheirsOpen);
            fs::create_symlink(victim / "profile", ini);
            Theirs(ini);
            break;
        case TheirFile:
            MakeConfigs(Configs::Sticky);
            WriteText(ini, "[Rotward]\nautorun=1\n");
            ASSERT_EQ(chmod(ini.c_str(), 0666), 0);
            Theirs(ini);
            break;
        case OwnLink:
            MakeConfigs(Configs::Private);
            fs::create_symlink(kept, ini);
            break;
        }
        struct stat before;
        ASSERT_EQ(lstat(ini.c_str(), &before), 0);

        BoxRecorder boxes;
        StderrCapture said;
        TDlgRotward* f = MakeForm();
        EXPECT_TRUE(f->PmAutorun->Checked());
        if (c.why.empty()) {
            EXPECT_NO_THROW(f->PmAutorun->Click());
            EXPECT_TRUE(said.Lines("Rotward: ").empty());
            EXPECT_TRUE(boxes.texts.empty());
            EXPECT_EQ(ReadText(kept), "[Rotward]\nautorun=0\n") << "the file the link names";
            EXPECT_TRUE(fs::is_symlink(ini));
            EXPECT_EQ(fs::read_symlink(ini), kept);
            continue;
        }
        f->PmAutorun->Click();
        EXPECT_EQ(boxes.texts, std::vector<std::string>{"Unable to write to " + name + "."});
        EXPECT_EQ(said.Lines("Rotward: "),
                  (std::vector<std::string>{"Rotward: the INI file " + name + " is not read: " + c.why,
                                            "Rotward: the INI file " + name + " was not written: " + c.why}));
        EXPECT_EQ(ReadText(victim / "profile"), kProfile);
        struct stat after;
        ASSERT_EQ(lstat(ini.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        EXPECT_EQ(after.st_uid, kOther);
    }
}

// Only a program file that root alone may change, in folders that root
// alone may change, gets the machine-wide entry, whoever writes it; the
// user's own entry takes any program.
TEST_F(HostileTest, TheMachineWideEntryIsOnlyForAProgramRootAloneMayChange) {
    enum Kind { Roots, TheirFile, InTheirFolder, InAnOpenFolder, InAStickyFolder, ThroughTheirLink, Missing, Relative };
    const struct {
        const char* what;
        Kind kind;
        const char* why;  // a part of the refusal; empty: written
    } cases[] = {
        {"root's file in root's folders", Roots, ""},
        {"their file", TheirFile, "belongs to another user (uid 65534)"},
        {"root's file in their folder", InTheirFolder, "belongs to another user (uid 65534)"},
        {"root's file in a folder open to all", InAnOpenFolder, "may be written by others"},
        {"root's file in a sticky folder", InAStickyFolder, "may be written by others"},
        {"root's file reached through their link", ThroughTheirLink, "belongs to another user (uid 65534)"},
        {"no file", Missing, "is not a file"},
        {"a relative path", Relative, "is not absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = root / "programs" / c.what;
        fs::create_directories(base / "bin");
        std::string program = (base / "bin" / "Rotward").string();
        if (c.kind != Missing) WriteText(program, "#!/bin/sh\n");
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        switch (c.kind) {
        case TheirFile: Theirs(program); break;
        case InTheirFolder: Theirs(base / "bin"); break;
        case InAnOpenFolder: ASSERT_EQ(chmod((base / "bin").c_str(), 0777), 0); break;
        case InAStickyFolder: ASSERT_EQ(chmod((base / "bin").c_str(), 01777), 0); break;
        case ThroughTheirLink:
            fs::create_directory_symlink(base / "bin", base / "link");
            Theirs(base / "link");
            program = (base / "link" / "Rotward").string();
            break;
        case Relative: program = "Rotward"; break;
        default: break;
        }
        for (kwin::HKEY key : {kwin::HKEY_LOCAL_MACHINE, kwin::HKEY_CURRENT_USER}) {
            kwin::TRegistry reg;
            reg.SetRootKey(key);
            ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, true));
            reg.DeleteValue("TEVO7_daemon");
            const bool refused = key == kwin::HKEY_LOCAL_MACHINE && *c.why;
            try {
                reg.WriteString("TEVO7_daemon", program);
                EXPECT_FALSE(refused) << "written";
                EXPECT_EQ(reg.ReadString("TEVO7_daemon"), program);
            } catch (const kwin::ERegistryException& e) {
                EXPECT_TRUE(refused) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
                EXPECT_FALSE(fs::exists(SystemRunValue()));
            }
            reg.DeleteValue("TEVO7_daemon");
        }
    }
}

// A user who may write the system folder still gets no machine-wide entry
// for a program file of their own: every other user would start it. Run on a
// thread with that user's credentials (the kernel keeps them per thread; the
// C library's calls would change every thread).
TEST_F(HostileTest, AUserWhoMayWriteTheSystemFolderGetsNoMachineWideEntryForTheirOwnProgram) {
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    fs::create_directories(systemConfig / "autostart");
    Theirs(systemConfig / "autostart");
    const fs::path theirs = root / "their-build" / "Rotward", roots = root / "installed" / "Rotward";
    for (const fs::path& program : {theirs, roots}) WriteText(program, "#!/bin/sh\n");
    Theirs(theirs.parent_path());
    Theirs(theirs);
    std::vector<std::string> refusals;
    std::thread user([&] {
        ASSERT_EQ(syscall(SYS_setgroups, 0, nullptr), 0);
        ASSERT_EQ(syscall(SYS_setresgid, kOther, kOther, kOther), 0);
        ASSERT_EQ(syscall(SYS_setresuid, kOther, kOther, kOther), 0);
        for (const fs::path& program : {theirs, roots}) {
            kwin::TRegistry reg;
            reg.SetRootKey(kwin::HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, true));
            try {
                reg.WriteString("TEVO7_daemon", program.string());
                refusals.emplace_back();
            } catch (const kwin::ERegistryException& e) {
                refusals.emplace_back(e.what());
            }
        }
    });
    user.join();
    prctl(PR_SET_DUMPABLE, 1);  // a change of credentials left the process undumpable
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_NE(refusals[0].find("is only for a program that root alone may change: the folder " +
                               theirs.parent_path().string() + " belongs to another user (uid 65534)"),
              std::string::npos)
        << refusals[0];
    EXPECT_EQ(refusals[1], "") << "root's program in root's folders";
    EXPECT_NE(ReadText(SystemRunValue()).find("\nExec=" + kwin::DesktopExec(roots.string()) + "\n"), std::string::npos);
}

}  // namespace
