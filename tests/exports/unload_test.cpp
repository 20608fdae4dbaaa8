// Loading touches no controller; dlclose, and the end of the process, save and close every open one.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fixture.h"

namespace {

using UnloadTest = ExportsTest;

TEST_F(UnloadTest, LoadingTouchesNothing) {
    Plug("S0");
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    EXPECT_TRUE(PortLog("S0").empty());
    EXPECT_EQ(k.SM_GetCountInAll(), 0u);
    EXPECT_EQ(k.IsSetupWinOpened(), 0);
    EXPECT_FALSE(k.IsSetupWinVisible());
    k.CloseSetupWin();
    for (void** variable : {k.DlgKelvane, k.DlgMotorSetup, k.DlgRename, k.DlgTable, k.DlgName})
        EXPECT_EQ(*variable, nullptr);
    EXPECT_FALSE(fs::exists(run / "configs"));
}

// Waits up to 20 s for a child; a finish that hangs must not hang the test.
::testing::AssertionResult WaitChild(pid_t child, int* status) {
    pid_t ended = 0;
    for (int i = 0; i < 2000 && ended == 0; ++i) {
        ended = waitpid(child, status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == child) return ::testing::AssertionSuccess();
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return ::testing::AssertionFailure() << "the child did not end within 20 s";
}

int TaskCount() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// dlclose unloads the library: its finish stops the tick, saves and closes
// every open device, all before the process goes on; the libraries it
// brought (Qt) stay. Loaded again, it starts afresh from the saved file.
// With the manager window open at the unload, the window goes first.
TEST_F(UnloadTest, DlcloseSavesAndFreesEveryControllerAndUnloads) {
    struct Case {
        const char* name;
        bool managerOpen;
    };
    std::vector<Case> cases = {{"plain", false}};
#ifdef KELVANE_LIBRARY_HAS_WINDOWS
    cases.push_back({"manager window open", true});
#endif
    Plug("S0");
    Plug("S1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto fail = [](int code, const char* what) {
                std::fprintf(stderr, "child: %s\n", what);
                std::fflush(stderr);
                std::_Exit(code);
            };
            const int threadsBefore = TaskCount();
            std::error_code ec;
            fs::remove_all(run / "configs", ec);  // an earlier case's
            if (k.RefreshDevices() != 2) fail(3, "two controllers listed");
            if (AddMotor(0, MotorRecord("M", 1)) != 0) fail(4, "motor added");
            if (!(k.SMN_Move("M", 2.0, false, 0) && WaitStopped(0, 0))) fail(5, "moved");
            if (!k.CloseDevice(1)) fail(6, "S1 closed");
            if (c.managerOpen) {
                k.ShowSetupWin();
                if (k.IsSetupWinOpened() != 1) fail(7, "manager window open");
            }
            fs::remove_all(run / "configs", ec);  // the setup's: the unload writes it again
            k.Unload();

            if (ftsim::IsHeld("S0")) fail(10, "the bus lock of S0 is free");
            if (SavedPosition("S0", 0) != 2.0f) fail(11, "S0.hws saved, slot 0 at its requested position");
            if (fs::exists(run / "configs" / "S1.hws")) fail(13, "a closed device saves nothing");
            const std::string path = (libDir / "libKelvane.so").string();
            if (dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) fail(14, "the library is unloaded");
#ifdef KELVANE_LIBRARY_HAS_WINDOWS
            if (!dlopen("libQt6Core.so.6", RTLD_LAZY | RTLD_NOLOAD)) fail(15, "Qt stays loaded");
#endif
            if (!c.managerOpen && TaskCount() != threadsBefore) fail(16, "no thread of the library is left");

            if (!LoadLibrary()) fail(20, "loaded again");
            if (k.RefreshDevices() != 2) fail(21, "listed again");
            if (k.GetDeviceIndex("S0") != 0 || k.SM_GetCount(0) != 1) fail(22, "the list starts afresh");
            if (k.SM_GetPosition(0, 0) != 2.0) fail(23, "the position comes back from the file");
            k.Exit();
            k.Unload();
            std::exit(0);
        }
        int status = 0;
        ASSERT_TRUE(WaitChild(child, &status));
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(ftsim::IsHeld("S0"));
    }
}

// A program that loads the library and ends without unloading it, as a host
// may: the library's finish runs at exit, saves, and the exit is clean.
TEST_F(UnloadTest, ExitWithTheLibraryStillLoadedIsClean) {
    Plug("S0");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int found = k.RefreshDevices();
        const SMotorInfo motor = MotorRecord("M", 1);
        const int slot = k.SM_Setup(0, -1, &motor);
        std::error_code ec;
        fs::remove(run / "configs" / "S0.hws", ec);  // the one from the setup
        std::exit(found == 1 && slot == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(WaitChild(child, &status));
    EXPECT_EQ(ReadFile(run / "configs" / "S0.hws").size(), 289u);
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// At the unload and at the end of the process, a controller unplugged since
// the last enumeration is saved all the same, with its last destination, and
// a save that fails is said on standard error, once.
TEST_F(UnloadTest, TheFinishSavesAnUnnoticedUnplugAndSaysAFailedSave) {
    Plug("S0");
    Plug("S1");
    const fs::path err = root / "stderr.txt";
    for (const bool unload : {true, false}) {
        SCOPED_TRACE(unload ? "dlclose" : "exit");
        std::error_code ec;
        fs::remove_all(run / "configs", ec);
        ASSERT_TRUE(ftsim::Replug("S0"));
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (k.RefreshDevices() != 2) std::_Exit(3);
            if (AddMotor(0, MotorRecord("M0", 1)) != 0 || AddMotor(1, MotorRecord("M1", 1)) != 0) std::_Exit(4);
            if (!(k.SMN_Move("M0", 5.0, false, 0) && WaitStopped(0, 0))) std::_Exit(5);
            if (!ftsim::Unplug("S0")) std::_Exit(6);
            fs::permissions(run / "configs" / "S1.hws", fs::perms(0444));
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 2) < 0) std::_Exit(7);
            if (unload) k.Unload();
            std::exit(0);
        }
        int status = 0;
        ASSERT_TRUE(WaitChild(child, &status));
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(SavedPosition("S0", 0), 5.0f);
        EXPECT_EQ(SavedPosition("S1", 0), 0.0f) << "the read-only file stays as it was";
        const std::vector<uint8_t> said = ReadFile(err);
        const std::string text(said.begin(), said.end());
        const std::string line =
            "Kelvane: the configuration file " + (run / "configs" / "S1.hws").string() + " was not saved: ";
        EXPECT_EQ(text.find(line), text.rfind("Kelvane:")) << text;
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// A second thread ends the process while the main thread opens, closes,
// moves and waits: the finish at exit runs beside those calls, and the calls
// that come after it must fail at once. Each child ends at another point of
// the main thread's work.
TEST_F(UnloadTest, ExitFromAnotherThreadDuringCallsIsClean) {
    Plug("S0");
    Plug("S1");
    for (int delayMs : {5, 20, 35, 50, 65, 80, 95, 110, 125, 140}) {
        SCOPED_TRACE(delayMs);
        std::error_code ec;
        fs::remove_all(run / "configs", ec);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (k.RefreshDevices() != 2) std::_Exit(3);
            if (AddMotor(0, MotorRecord("M0", 1)) != 0 || AddMotor(1, MotorRecord("M1", 1)) != 0) std::_Exit(4);
            std::thread([this, delayMs] {
                // A caller already: LeakSanitizer's check at exit fails on a
                // thread whose first block of the library's thread-local
                // storage is made inside the finish.
                k.SM_GetCountInAll();
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                std::exit(0);
            }).detach();
            for (unsigned i = 0;; ++i) {
                const unsigned dev = i % 2;
                k.SMN_Move(dev ? "M1" : "M0", (i % 7) * 3.0, false, 0);
                k.SM_GetPosition(dev, 0);
                if (i % 3 == 0) k.SM_SetZero(dev, 0);  // waits for the motor
                k.CloseDevice(dev);
                k.OpenDevice(dev);
                if (i % 5 == 0) k.RefreshDevices();
                if (i % 11 == 0) k.CloseAllDevices();
            }
        }
        int status = 0;
        ASSERT_TRUE(WaitChild(child, &status));
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(ftsim::IsHeld("S0"));
        EXPECT_FALSE(ftsim::IsHeld("S1"));
        for (const char* serial : {"S0", "S1"})
            EXPECT_EQ(ReadFile(run / "configs" / (std::string(serial) + ".hws")).size(), 289u) << serial;
    }
}

}  // namespace
