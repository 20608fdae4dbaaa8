// Shared fixture of the tray program's tests: per test a fresh simulated bus,
// fresh HOME / XDG folders (configuration, autostart, runtime) and a fresh
// current directory, so nothing touches the user's real files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Kforms.h"
#include "Rotwardwin.h"
#include "ftsim.h"
#include "safefile.h"

extern char** environ;

namespace daemontest {

namespace fs = std::filesystem;

// Where the locks lie in a cache folder: one folder per machine.
inline fs::path CacheLocks() {
    char host[65] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return fs::path("kelvane-runtime") / "localhost";
    return fs::path("kelvane-runtime") / host;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

const std::vector<uint8_t> kReleaseAll = {0x80, 0xF0, 0x90, 0xF0, 0xA0, 0xF0, 0xB0, 0xF0,
                                          0xC0, 0xF0, 0xD0, 0xF0, 0xE0, 0xF0};

// Records every message box and answers OK.
class BoxRecorder {
public:
    BoxRecorder() : previous_(SetMessageBoxHandler(Record)) { current_ = this; }
    ~BoxRecorder() {
        current_ = nullptr;
        SetMessageBoxHandler(previous_);
    }
    std::vector<std::string> texts;

private:
    static int Record(HWND, const char* text, const char*, UINT) {
        if (current_) current_->texts.emplace_back(text ? text : "");
        return IDOK;
    }
    static inline BoxRecorder* current_ = nullptr;
    MessageBoxHandler previous_;
};

// Why this test program gets no machine-wide autostart entry: only a
// program file that root alone may change gets one (a build in a user's own
// checkout does not). Empty when it does.
inline std::string NoMachineWideEntry() {
    const std::string why = kwin::WhyUntrustedForRoot(TDlgRotward::ProgramPath(), kwin::TrustUse::Program);
    return why.empty() ? why : "no machine-wide autostart entry for this test program: " + why;
}

// For the tests that see this program's entry land in the system folder.
#define NEED_MACHINE_WIDE_PROGRAM()                                                  \
    do {                                                                             \
        const std::string noMachineWideEntry = ::daemontest::NoMachineWideEntry();  \
        if (!noMachineWideEntry.empty()) GTEST_SKIP() << noMachineWideEntry;         \
    } while (0)

class DaemonTest : public ::testing::Test {
protected:
    fs::path root, bus, home, userConfig, systemConfig, runtime, cwd;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rotward-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        bus = root / "bus";
        home = root / "home";
        userConfig = home / ".config";
        systemConfig = root / "xdg";
        runtime = root / "run";
        cwd = root / "work" / "cwd";
        for (const fs::path& p : {bus, home, runtime, cwd}) fs::create_directories(p);
        fs::permissions(runtime, fs::perms::owner_all);
        savedCwd_ = fs::current_path();
        fs::current_path(cwd);
        setenv("FTSIM_BUS", bus.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", userConfig.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (systemConfig.string() + ":/nonexistent").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The locks are taken in the cache folder too: the caller's would be
        // shared by every test that runs at the same time.
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ftsim::SetBusPath(bus.string());
    }

    void TearDown() override {
        FreeForm();
        fs::current_path(savedCwd_);
        ftsim::SetBusPath("");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The window as the program makes it, with its timer stopped: tests
    // run its ticks by hand.
    TDlgRotward* MakeForm() {
        form_ = new TDlgRotward(nullptr);
        form_->Timer1->SetEnabled(false);
        return form_;
    }

    void FreeForm() { forms::FreeAndNil(form_); }

    // The window as it is at start: the splash on the screen.
    TDlgRotward* StartForm() {
        TDlgRotward* f = MakeForm();
        f->Show();
        return f;
    }

    static void Plug(const std::string& serial, const std::string& description = "QARN-TEVO",
                     const std::vector<uint8_t>& eeprom = {}, const std::string& id = {},
                     ftsim::Chip chip = ftsim::Chip::None) {
        ftsim::PlugSpec spec;
        spec.description = description;
        spec.serial = serial;
        spec.eeprom = eeprom;
        spec.id = id;
        spec.chip = chip;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    static std::vector<ftsim::PortWrite> PortLog(const std::string& id) {
        std::vector<ftsim::PortWrite> log;
        EXPECT_TRUE(ftsim::ReadPortLog(id, &log));
        return log;
    }

    fs::path SystemRunValue() const { return systemConfig / "autostart" / "TEVO7_daemon.desktop"; }
    fs::path UserRunValue() const { return userConfig / "autostart" / "TEVO7_daemon.desktop"; }
    fs::path IniIn(const fs::path& folder) const { return folder / TDlgRotward::IniFileName(); }

    // Runs a program with the test's environment, its standard error into a
    // file when one is named; its pid, or -1.
    static pid_t Spawn(const std::string& program, const std::string& errorFile = "") {
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // Waits for the child while this thread's loop runs; its exit code, or
    // -1 when it did not end within the time.
    static int WaitWhilePumping(pid_t pid, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            forms::Application()->ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

    static bool WaitFor(const std::function<bool()>& condition, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    // Whether the board's port log holds the release-all command.
    static bool Released(const std::string& id) {
        std::vector<ftsim::PortWrite> log;
        if (!ftsim::ReadPortLog(id, &log)) return false;
        for (const ftsim::PortWrite& write : log)
            if (write.bytes == kReleaseAll) return true;
        return false;
    }

    // The lines of a file that start with prefix.
    static std::vector<std::string> LinesOf(const fs::path& file, const std::string& prefix) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    // A program a test started, ended with the test whatever its outcome, so
    // that none is left holding the test's output open.
    struct Child {
        pid_t pid = -1;
        Child() = default;
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        bool Running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    };

    // Plugs a board, starts the program with its standard error into a file
    // and waits until its check has switched the board's windings off; the
    // program runs on.
    static void StartUntilReleased(Child& child, const std::string& program, const std::string& serial,
                                   const fs::path& said) {
        Plug(serial);
        child.pid = Spawn(program, said.string());
        ASSERT_GT(child.pid, 0);
        EXPECT_TRUE(WaitFor([&] { return Released(serial); }, 20.0)) << "the windings were not switched off";
        EXPECT_TRUE(child.Running());
    }

    static bool MutexExists(const char* name) {
        HANDLE h = CreateMutexA(nullptr, 1, name);
        const bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
        if (h) CloseHandle(h);
        return exists;
    }

private:
    fs::path savedCwd_;
    TDlgRotward* form_ = nullptr;
};

}  // namespace daemontest
