// The operating-system stand-ins the tray program relies on: the named
// mutex, window messages between processes, the Run key and INI files.
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>

#include "daemon_fixture.h"
#include "msgloop.h"

namespace {

using namespace daemontest;

// Adds nothing to DaemonTest; every test below works in the fixture's folders (root, home, cwd,
// runtime, userConfig, systemConfig) and sets its own XDG and HOME variables.
class WinsysTest : public DaemonTest {};

TEST_F(WinsysTest, NamedMutexExistsWhileAHandleIsOpen) {
    HANDLE first = CreateMutexA(nullptr, 1, "Probe");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Creating the same name again still returns a handle, but GetLastError reports
    // ERROR_ALREADY_EXISTS instead of ERROR_SUCCESS: this is how a later copy of the program
    // learns that one already runs.
    HANDLE second = CreateMutexA(nullptr, 1, "Probe");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(second)) << "the second handle does not own it";
    EXPECT_TRUE(CloseHandle(second));
    // Closing the non-owning handle leaves the name alive because the first handle is still open;
    // a name never created reads as absent.
    EXPECT_TRUE(MutexExists("Probe"));
    EXPECT_FALSE(MutexExists("Other"));
    EXPECT_TRUE(ReleaseMutex(first));
    // Release only gives up ownership. The name disappears when the last open handle closes, and
    // closing that handle a second time fails.
    EXPECT_TRUE(MutexExists("Probe")) << "released but still open";
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(MutexExists("Probe"));
    EXPECT_FALSE(CloseHandle(first));
}

// Without XDG_RUNTIME_DIR the locks live in a folder of the user's own in
// their cache folder, made 0700 where missing (a relative XDG_CACHE_HOME
// counts as unset).
TEST_F(WinsysTest, WithoutARuntimeFolderTheLocksLiveInAPrivateFolderOfTheCache) {
    // With no runtime variable, the lock folder has to come from the cache folder; each case below
    // checks which one.
    unsetenv("XDG_RUNTIME_DIR");
    const struct {
        const char* cacheHome;
        fs::path cache;
    } cases[] = {{"", home / ".cache"}, {"relative/cache", home / ".cache"}, {nullptr, root / "cache" / "deep"}};
    for (const auto& c : cases) {
        const std::string cacheHome = c.cacheHome ? c.cacheHome : c.cache.string();
        SCOPED_TRACE(cacheHome);
        setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
        const fs::path folder = c.cache / CacheLocks();
        EXPECT_EQ(kwin::RuntimeFolder(), folder.string());
        HANDLE h = CreateMutexA(nullptr, 1, "Rotward");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_TRUE(MutexExists("Rotward"));
        // Both the lock folder and the cache folder made for it must be 0700. lstat keeps a link
        // from being followed, and the 07777 mask drops the file-type bits from st_mode.
        for (const fs::path& made : {folder, c.cache}) {
            struct stat st;
            ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
        }
        EXPECT_TRUE(fs::is_regular_file(folder / "Rotward.mutex"));
        CloseHandle(h);
        // The first two cases share home/.cache, so it is removed to let the next case make it
        // again from nothing.
        fs::remove_all(c.cache);
    }
    // The relative case must not have made anything under the current folder.
    EXPECT_FALSE(fs::exists(cwd / "relative"));
}

// A home folder shared between machines: the copy another machine runs holds
// its own lock in the cache, and this machine's copy still takes this one's.
TEST_F(WinsysTest, AnotherMachinesLockInASharedCacheHoldsNothingHere) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", (root / "shared-cache").c_str(), 1);
    // A sibling folder under the same cache, locked exclusively here, stands for the other
    // machine's copy. CreateMutexA must still succeed without ERROR_ALREADY_EXISTS, because this
    // machine's lock is under CacheLocks().
    const fs::path other = root / "shared-cache" / "kelvane-runtime" / "another-machine";
    fs::create_directories(other);
    const int held = open((other / "Rotward.mutex").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // LOCK_NB makes flock fail at once instead of waiting; it succeeds here because nothing else
    // holds the file.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    HANDLE h = CreateMutexA(nullptr, 1, "Rotward");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(kwin::RuntimeFolder(), (root / "shared-cache" / CacheLocks()).string());
    CloseHandle(h);
    close(held);
}

// Whoever controls the folder controls the locks: a folder that is not a
// real folder of this user's, closed to everyone else, is refused, with
// XDG_RUNTIME_DIR as with the cache folder. A refused (or missing)
// XDG_RUNTIME_DIR gives way to the folder in the cache; a refused cache
// folder leaves no lock at all. Nothing is made in a refused folder, and no
// window can be served or found there.
TEST_F(WinsysTest, ALockFolderThatIsNotTheUsersAloneIsRefused) {
    const bool asRoot = geteuid() == 0;
    enum Kind { Mode, OtherOwner, Link, File, Missing };
    const struct {
        const char* what;
        Kind kind;
        mode_t mode;
        // Only mode 0700 is accepted. Any group or other bit, even execute alone as in 0701 or
        // 0710, refuses the folder, and so does a link to a private folder, because the folder
        // itself must be real.
        bool refused;
    } cases[] = {
        {"0700", Mode, 0700, false},
        {"0750", Mode, 0750, true},
        {"0705", Mode, 0705, true},
        {"0701", Mode, 0701, true},
        {"0710", Mode, 0710, true},
        {"0777", Mode, 0777, true},
        {"owned by another user", OtherOwner, 0700, true},
        {"a link to a private folder", Link, 0700, true},
        {"a file", File, 0600, true},
        {"missing", Missing, 0700, true},
    };
    // Each case runs twice: once as XDG_RUNTIME_DIR, and once as the cache lock folder with
    // XDG_RUNTIME_DIR unset.
    for (bool cache : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(cache ? "cache folder, " : "XDG_RUNTIME_DIR, ") + c.what);
            if (c.kind == OtherOwner && !asRoot) continue;  // only root can give a folder away
            // A missing cache lock folder would simply be made, so that case tests nothing here.
            if (cache && c.kind == Missing) continue;      // the cache folder is made
            const fs::path base = root / "locks";
            // Clearing base keeps a folder, link or lock left by the previous case from changing
            // this one.
            fs::remove_all(base);
            fs::create_directories(base);
            const fs::path folder = cache ? base / CacheLocks() : base / "runtime";
            // A refused XDG_RUNTIME_DIR sends the locks here: the cache lock folder under
            // base/cache.
            const fs::path fallback = base / "cache" / CacheLocks();
            if (cache) {
                unsetenv("XDG_RUNTIME_DIR");
                // With XDG_CACHE_HOME set to base, folder is exactly the cache lock folder under
                // test.
                setenv("XDG_CACHE_HOME", base.c_str(), 1);
            } else {
                setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
                setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
            }
            switch (c.kind) {
            case Mode:
            case OtherOwner:
                fs::create_directories(folder);
                // chmod sets the exact mode after creation, so the umask cannot change the case.
                ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
                if (c.kind == OtherOwner) {
                    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
                }
                break;
            case Link:
                fs::create_directories(folder.parent_path());
                fs::create_directory(base / "private");
                ASSERT_EQ(chmod((base / "private").c_str(), 0700), 0);
                // The link's target is a proper 0700 folder, so only the link itself can be the
                // reason for refusal.
                fs::create_directory_symlink(base / "private", folder);
                break;
            case File: WriteText(folder, ""); break;
            case Missing: break;
            }

            HANDLE h = CreateMutexA(nullptr, 1, "Rotward");
            // The endpoint is opened under the same folder state. It can listen, and be found by
            // caption, only where some lock folder was accepted.
            kwin::WindowEndpoint endpoint("Lock test", [](UINT, WPARAM, LPARAM) { return LRESULT(1); });
            // A refused XDG_RUNTIME_DIR (cache false) still locks through the fallback, so locked
            // is true. A refused cache folder (cache true) has no fallback, so locked is false and
            // RuntimeFolder returns an empty string.
            const bool locked = !c.refused || !cache;
            EXPECT_EQ(kwin::RuntimeFolder(), !c.refused ? folder.string() : !cache ? fallback.string() : "");
            EXPECT_EQ(h != nullptr, locked);
            EXPECT_EQ(endpoint.Listening(), locked);
            EXPECT_EQ(FindWindowA(nullptr, "Lock test") != nullptr, locked);
            if (!locked) {
                // With no folder at all, CreateMutexA returns null and reports
                // ERROR_ACCESS_DENIED.
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
            if (c.refused) {
                EXPECT_FALSE(fs::exists(folder / "Rotward.mutex"));
                EXPECT_FALSE(fs::exists(base / "private" / "Rotward.mutex"));
                // The fallback gets the lock file only when the refused folder was
                // XDG_RUNTIME_DIR.
                EXPECT_EQ(fs::exists(fallback / "Rotward.mutex"), !cache);
            }
            // h is null in the refused cache cases, and then there is nothing to close.
            if (h) CloseHandle(h);
        }
    }
}

// Without HOME (or with a relative one) the home folder of the user's
// account stands in. The test gives the XDG folders itself, so that nothing
// is made in that real folder.
TEST_F(WinsysTest, WithoutHomeTheAccountsHomeFolderStandsIn) {
    // The expected home comes from the account database, not from the environment.
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;
    // Unset, empty and relative HOME each fall back to the account's home.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(kwin::HomeFolder(), accountHome);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CACHE_HOME");
        // Only the candidate list is read here, so nothing gets made in the real account home.
        EXPECT_EQ(kwin::RuntimeFolderCandidates(),
                  std::vector<std::string>{(fs::path(accountHome) / ".cache" / CacheLocks()).string()});
        // Pointing the cache at root lets a mutex actually be created without touching that home.
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        EXPECT_EQ(kwin::RuntimeFolder(), (root / "cache" / CacheLocks()).string());
        HANDLE h = CreateMutexA(nullptr, 1, "Rotward");
        EXPECT_NE(h, nullptr);
        if (h) CloseHandle(h);
    }
    // Restoring HOME checks that an absolute HOME wins again, and leaves it in place for the
    // fixture.
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(kwin::HomeFolder(), home.string());
}

// The lock file is never followed through a link: not to a file that is
// missing (which would be made elsewhere), nor to one that exists.
TEST_F(WinsysTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    const fs::path lock = runtime / "Rotward.mutex";
    for (bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "to a file" : "to nothing");
        const fs::path target = root / "target";
        fs::remove(target);
        if (targetExists) WriteText(target, "");
        fs::remove(lock);
        fs::create_symlink(target, lock);
        // The link is refused whether its target exists or not: no file is made at the missing
        // target, and the link stays as it was.
        EXPECT_EQ(CreateMutexA(nullptr, 1, "Rotward"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(fs::exists(target), targetExists);
        EXPECT_TRUE(fs::is_symlink(lock));
    }
    // Nor is anything but a plain file taken for the lock.
    fs::remove(lock);
    // A folder where the lock file should be is refused as well.
    fs::create_directory(lock);
    EXPECT_EQ(CreateMutexA(nullptr, 1, "Rotward"), nullptr);
}

TEST_F(WinsysTest, MessagesReachTheEndpointOnItsOwnLoop) {
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), nullptr);
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> got;
    // Every message the endpoint handles is recorded, and 42 goes back to the sender as the
    // result.
    auto endpoint = std::make_unique<kwin::WindowEndpoint>("Window A", [&](UINT m, WPARAM w, LPARAM l) {
        got.emplace_back(m, w, l);
        return LRESULT(42);
    });
    ASSERT_TRUE(endpoint->Listening());
    EXPECT_EQ(FindWindowA(nullptr, "Window B"), nullptr);
    HWND window = FindWindowA(nullptr, "Window A");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), window);

    // The sender waits until this thread's loop has handled the message.
    std::atomic<LRESULT> result{0};
    std::atomic<bool> sent{false};
    // SendMessageA blocks until the endpoint's loop has handled the message. That loop is pumped
    // only on this thread, so the sender has to run on another thread or the call would never
    // return.
    std::thread sender([&] {
        result = SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, -7);
        sent = SetForegroundWindow(window) != 0;
    });
    // Pumping here lets both messages arrive: the WM_SYSCOMMAND, then WM_KWIN_SETFOREGROUND
    // produced by SetForegroundWindow.
    ASSERT_TRUE(WaitFor([&] {
        msgloop::ProcessMessages();
        return got.size() == 2;
    }, 10.0));
    sender.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got[0], std::make_tuple(WM_SYSCOMMAND, WPARAM(SC_RESTORE), LPARAM(-7)));
    EXPECT_EQ(std::get<0>(got[1]), WM_KWIN_SETFOREGROUND);

    // Destroying the endpoint withdraws it. After that, lookup fails, a send to the old handle
    // returns 0, and SetForegroundWindow fails.
    endpoint.reset();
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), nullptr);
    EXPECT_EQ(SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0), 0);
    EXPECT_FALSE(SetForegroundWindow(window));
}

TEST_F(WinsysTest, RunKeyValuesAreDesktopFiles) {
    kwin::TRegistry reg;
    reg.SetRootKey(kwin::HKEY_CURRENT_USER);
    // Only kRunKey maps to an autostart folder; any other path fails even when asked to create it.
    EXPECT_FALSE(reg.OpenKey("\\Software\\Other", true));
    EXPECT_FALSE(reg.OpenKey(kwin::kRunKey, false)) << "missing, not created";
    ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, true));
    EXPECT_FALSE(reg.ValueExists("TEVO7_daemon"));
    // Spaces, quotes and a percent sign check that the path round-trips through the desktop file's
    // Exec line.
    const std::string path = "/opt/my tools/Rotward \"new\" 100%";
    reg.WriteString("TEVO7_daemon", path);
    EXPECT_TRUE(reg.ValueExists("TEVO7_daemon"));
    EXPECT_EQ(reg.ReadString("TEVO7_daemon"), path);
    EXPECT_NE(ReadText(UserRunValue()).find("[Desktop Entry]"), std::string::npos);
    EXPECT_TRUE(reg.DeleteValue("TEVO7_daemon"));
    // The second delete finds no value and returns false.
    EXPECT_FALSE(reg.DeleteValue("TEVO7_daemon"));
    reg.CloseKey();
    // Once the key is closed, writing throws instead of failing quietly.
    EXPECT_THROW(reg.WriteString("TEVO7_daemon", "/x"), kwin::ERegistryException);

    // Empty or relative XDG folders count as unset.
    for (const char* value : {"", "relative/config"}) {
        setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_CURRENT_USER), home.string() + "/.config/autostart");
        EXPECT_EQ(kwin::TIniFile("bare.ini").Path(), home.string() + "/.config/bare.ini");
    }
    // In XDG_CONFIG_DIRS, relative and empty entries are skipped, so the first absolute entry,
    // systemConfig, gives the system run folder.
    setenv("XDG_CONFIG_DIRS", ("relative/xdg::" + systemConfig.string()).c_str(), 1);
    EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_LOCAL_MACHINE), systemConfig.string() + "/autostart");
    // With no absolute entry at all, the run folder falls back to /etc/xdg/autostart.
    for (const char* value : {"", "relative/xdg:xdg2"}) {
        setenv("XDG_CONFIG_DIRS", value, 1);
        EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_LOCAL_MACHINE), "/etc/xdg/autostart");
    }
}

TEST_F(WinsysTest, IniIntegersReadAsTheProfileFunctionsReadThem) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"12", 12}, {"0x1F", 31}, {"0X10", 16}, {"-3", -3}, {"  7 apples", 7}, {"yes", 99},
                 {"", 99},   {"0x", 0},    {"0xg", 0},   {"+5", 5}};
    // The section is written as [rotward] and the keys as K0, K1 and so on, but they are read as
    // Rotward and k0. Section and key lookup ignore case, and spaces around '=' are trimmed.
    std::string text = "; comment\n[Other]\nkey=1\n[rotward]\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "K" + std::to_string(i) + " = " + cases[i].value + "\n";
    WriteText(cwd / "t.ini", text);
    const kwin::TIniFile ini("./t.ini");
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ini.ReadInteger("Rotward", "k" + std::to_string(i), 99), cases[i].expected) << cases[i].value;
    EXPECT_EQ(ini.ReadInteger("Rotward", "missing", 99), 99);
    EXPECT_EQ(ini.ReadInteger("Other", "key", 99), 1);
    // A missing file yields the default rather than an error.
    EXPECT_EQ(kwin::TIniFile("./none.ini").ReadInteger("Rotward", "autorun", 1), 1);
}

TEST_F(WinsysTest, IniWritesKeepTheRestOfTheFile) {
    WriteText(cwd / "t.ini", "[A]\nx=1\n\n[Rotward]\nautorun=1\nother=2\n");
    kwin::TIniFile ini("./t.ini");
    // A key matched regardless of case is rewritten in place, taking the new spelling AUTORUN; the
    // other lines keep their order.
    ini.WriteString("rotward", "AUTORUN", "0");
    // A new key in an existing section goes after the section's last key, before the blank line. A
    // new section is added at the end after one blank line.
    ini.WriteString("A", "y", "3");
    ini.WriteInteger("New", "n", 5);
    EXPECT_EQ(ReadText(cwd / "t.ini"), "[A]\nx=1\ny=3\n\n[Rotward]\nAUTORUN=0\nother=2\n\n[New]\nn=5\n");

    kwin::TIniFile bare("bare.ini");
    // A bare file name with no folder resolves into the user config folder.
    EXPECT_EQ(bare.Path(), userConfig.string() + "/bare.ini");
    bare.WriteString("Rotward", "autorun", "1");
    EXPECT_EQ(ReadText(userConfig / "bare.ini"), "[Rotward]\nautorun=1\n");

    // A file inside a missing folder cannot be written: WriteString throws EIniFileException
    // naming the path as given, and the folder is not created.
    kwin::TIniFile refused("nofolder/t.ini");
    try {
        refused.WriteString("Rotward", "autorun", "1");
        FAIL() << "no error raised";
    } catch (const kwin::EIniFileException& e) {
        EXPECT_STREQ(e.what(), "Unable to write to nofolder/t.ini");
    }
    EXPECT_FALSE(fs::exists(cwd / "nofolder"));
}

}  // namespace
