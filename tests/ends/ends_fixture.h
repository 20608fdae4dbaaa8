// Runs ends_program as a child process on a bus folder and in a working
// folder of the test's own, and reads what the child left: its exit status,
// its standard error, the saved configuration files and the controllers it
// still holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bus/spawn.h"
#include "ftsim.h"

namespace ends {

namespace fs = std::filesystem;

struct Ended {
    bool hung = false;  // still running after 20 s: killed
    int signal = 0;     // the signal that ended it, or 0
    int status = -1;    // its exit status when it exited
    std::string err;    // its standard error
};

class EndsTest : public ::testing::Test {
protected:
    fs::path root_, bus_, run_;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelvane-ends-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        bus_ = root_ / "bus";
        run_ = root_ / "run";
        for (const fs::path& p : {bus_, run_, root_ / "empty-path", root_ / "lib"}) fs::create_directories(p);
        ftsim::SetBusPath(bus_.string());
        // The program loads a copy of the library, beside which the plug-in
        // finds a stand-in of the tray program: the build's own would run on
        // after the test.
        fs::copy_file(KELVANE_LIBRARY, root_ / "lib" / KELVANE_LIBRARY_SONAME);
        const fs::path tray = root_ / "lib" / "Rotward";
        std::ofstream(tray) << "#!/bin/sh\n: > '" << TrayMark().string() << "'\n";
        fs::permissions(tray, fs::perms::owner_all);
    }

    // Made by the stand-in of the tray program when it was started.
    fs::path TrayMark() const { return root_ / "tray-started"; }

    void TearDown() override {
        ftsim::SetBusPath("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Plug(const std::string& serial) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = serial;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    // The program with the case and the status it is to end with, in the
    // working folder, with an empty PATH and the copy of the library. It
    // chooses the simulated bus itself.
    Ended Run(const std::string& kase, int status) {
        std::vector<std::string> args = {ENDS_PROGRAM, kase, std::to_string(status)};
        const char* libraryPath = getenv("LD_LIBRARY_PATH");
        const char* tsanOptions = getenv("TSAN_OPTIONS");
        const char* asanOptions = getenv("ASAN_OPTIONS");
        // The leak check that runs at exit takes the allocator's lock, which a
        // signal may have interrupted: a sanitizer's limit, not the library's.
        const bool signalled = kase.rfind("signal-", 0) == 0;
        std::vector<std::string> env = {
            "FTSIM_BUS=" + bus_.string(), "PATH=" + (root_ / "empty-path").string(), "QT_QPA_PLATFORM=offscreen",
            "LD_LIBRARY_PATH=" + (root_ / "lib").string() + (libraryPath ? std::string(":") + libraryPath : ""),
            // exit() in a signal handler is the case itself, not a fault to report.
            "TSAN_OPTIONS=" + (tsanOptions && *tsanOptions ? std::string(tsanOptions) + ":" : "") +
                "report_signal_unsafe=0",
            "ASAN_OPTIONS=" + (asanOptions && *asanOptions ? std::string(asanOptions) + ":" : "") +
                (signalled ? "detect_leaks=0" : "")};
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (name != "FTSIM_BUS" && name != "PATH" && name != "QT_QPA_PLATFORM" && name != "LD_LIBRARY_PATH" &&
                name != "TSAN_OPTIONS" && name != "ASAN_OPTIONS")
                env.push_back(var);
        }
        const std::string errFile = (root_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, run_.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Ended ended;
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, ENDS_PROGRAM, &actions, nullptr, spawn_util::Pointers(args).data(),
                                   spawn_util::Pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << ENDS_PROGRAM;
        if (rc != 0) return ended;
        int wstatus = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            ended.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        if (WIFEXITED(wstatus)) ended.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) ended.signal = WTERMSIG(wstatus);
        ended.err = spawn_util::ReadAll(errFile);
        return ended;
    }

    // Whether the program started the test's stand-in of the tray program, within a
    // deadline of seconds (it is started detached).
    bool TrayStarted() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(TrayMark()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fs::exists(TrayMark());
    }

    // The position saved for slot 0 in a controller's file; NaN without the
    // file, or when it is not whole.
    float SavedPosition(const std::string& serial) const {
        std::ifstream in(run_ / "configs" / (serial + ".hws"), std::ios::binary);
        const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
        if (file.size() != 289u) return std::nanf("");
        float position;
        std::memcpy(&position, &file[15 + 27], sizeof position);
        return position;
    }
};

// A case of ends_program and the status it is to end with.
struct EndCase {
    const char* name;
    const char* program;
    int status;
};

inline void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

inline std::string EndCaseName(const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; }

// The end as the case asked: the status it was given, no signal, no hang.
inline ::testing::AssertionResult EndedWith(const Ended& ended, int status) {
    auto failure = [&] { return ::testing::AssertionFailure() << ended.err << "\n"; };
    if (ended.hung) return failure() << "still running after 20 s";
    if (ended.signal != 0) return failure() << "ended by signal " << ended.signal;
    if (ended.status != status) return failure() << "exit status " << ended.status << ", not " << status;
    return ::testing::AssertionSuccess();
}

}  // namespace ends
