// Loading touches no controller; the end of the process saves and closes every open one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// dlclose leaves the library loaded (it stays until the process ends); the
// finish then saves and closes every open device.
TEST_F(UnloadTest, DlcloseLeavesTheFinishToTheProcessEnd) {
    Plug("S0");
    Plug("S1");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (k.RefreshDevices() != 2) code = 3;
        if (!code && AddMotor(0, MotorRecord("M", 1)) != 0) code = 4;
        if (!code && !(k.SMN_Move("M", 2.0, false, 0) && WaitStopped(0, 0))) code = 5;
        if (!code && !k.CloseDevice(1)) code = 6;
        std::error_code ec;
        fs::remove_all(run / "configs", ec);
        k.Unload();
        if (!code && !ftsim::IsHeld("S0")) code = 7;  // still loaded, still open
        std::exit(code);
    }
    int status = 0;
    ASSERT_TRUE(WaitChild(child, &status));
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_FALSE(ftsim::IsHeld("S0")) << "the bus lock is free";
    const std::vector<uint8_t> file = ReadFile(run / "configs" / "S0.hws");
    ASSERT_EQ(file.size(), 289u) << "the configuration file is written";
    float position;
    std::memcpy(&position, &file[15 + 27], sizeof position);
    EXPECT_EQ(position, 2.0f) << "slot 0 saved at its requested position";
    EXPECT_FALSE(fs::exists(run / "configs" / "S1.hws")) << "a closed device saves nothing";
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

}  // namespace
